#pragma once
// Page 1: the newest jobs with a line about the work in progress, and the job view. The page
// learns about progress only by polling the store; it announces jobs that newly failed or
// finished, all those of one refresh in one notice that does not stop the polling, and redraws
// only what changed. A search field above them turns the list into the jobs that match, best
// first, and shows the hits of the chosen job under its view.
#include <QHash>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "store/search.h"
#include "store/storage.h"
#include "ui/app_context.h"
#include "ui/history_display.h"

class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QListWidgetItem;
class QProgressBar;
class QShortcut;
class QSplitter;
class QTimer;

namespace glasopis {

class JobView;
class FindBar;
class HistoryRowDelegate;
struct ThemeColors;

class HistoryPage : public QWidget {
  Q_OBJECT
 public:
  // Remembers the update time of every failed and finished job among the 300 newest, so that
  // only later changes are announced. Build it after the service has failed the jobs an earlier
  // run left unfinished: those must not be announced either.
  explicit HistoryPage(AppContext& context, QWidget* parent = nullptr);

  // Re-reads the 200 newest jobs, announces, rebuilds the list when it changed and draws the
  // selected job (or the job the context names when the list has no selection).
  void refresh_history();
  // How long showing a job waits for its row to be read before the view follows later (40 ms;
  // none: the view always follows later, as a lecture's does).
  void set_row_read_wait(std::chrono::milliseconds wait) { row_read_wait_ = wait; }
  // Makes `job_id` the job shown from the next refresh on, whichever row is selected now.
  void select_job(const QString& job_id);
  // The next refresh rebuilds the list and draws the job in full.
  void forget_signatures();

  void on_job_selected(QListWidgetItem* current);
  // The list's context menu for a row: "Остановить" while its job is in progress. The caller
  // owns the menu; nullptr when the row has nothing to offer.
  QMenu* create_job_context_menu(QListWidgetItem* item);
  void update_history_activity(const std::vector<JobStateCount>& counts);
  void notify_new_errors(const std::vector<LocalJobSummary>& jobs);
  void notify_new_done_jobs(const std::vector<LocalJobSummary>& jobs);

  // Searches for what the field holds now (the field waits 200 ms after the last key for this).
  void apply_search();
  // Empties the field and shows the plain list again.
  void clear_search();
  // Opens the result tab of the hit in row `row` of the hits panel and shows it there.
  void open_search_hit(int row);

  // Shows the find bar for the open result tab, its field focused.
  void open_find_bar();
  // The result tab `step` places on (1 the next, -1 the previous), round at the ends.
  void step_result_tab(int step);
  // Asks, then deletes the selected job as the cleanup page does: its files, its row, its
  // original to the trash. A job still in progress is refused.
  void delete_current_job();

  // The colours the rows' status marks and texts are drawn in.
  void set_colors(const ThemeColors& colors);
  const ThemeColors& colors() const;

  JobView* job_view() const { return job_view_; }
  QListWidget* jobs_list() const { return jobs_list_; }
  QLabel* history_status() const { return history_status_; }
  QProgressBar* history_progress() const { return history_progress_; }
  QSplitter* splitter() const { return splitter_; }
  // The job view above the search hits.
  QSplitter* job_splitter() const { return job_splitter_; }
  FindBar* find_bar() const { return find_bar_; }
  // The bar in a running job's row: 0..100 when its progress is known, busy otherwise; none for
  // other rows.
  QProgressBar* row_progress(int row) const;
  QLineEdit* search_input() const { return search_input_; }
  // Why the search may miss the newest changes; hidden when the index is up to date.
  QLabel* search_notice() const { return search_notice_; }
  QFrame* search_panel() const { return search_panel_; }
  QListWidget* search_results() const { return search_results_; }

  // After jobs were deleted elsewhere: drops a shown job among them, forgets the signatures and
  // refreshes.
  void on_jobs_deleted(const QStringList& job_ids);

 signals:
  // Every refresh, with the jobs it read, newest first.
  void jobs_listed(const std::vector<LocalJobSummary>& jobs);
  // Jobs deleted from this page.
  void jobs_deleted(const QStringList& job_ids);

 private:
  void _fetch_more_at_end(int scrolled);
  void _rebuild_list(const std::vector<LocalJobSummary>& jobs, const std::vector<int>& hit_counts);
  // The list becomes `jobs` when it shows something else.
  void _show_list(const std::vector<LocalJobSummary>& jobs, const std::vector<int>& hit_counts);
  // The selected row's job (the one kept from before when none is selected) in the job view.
  void _show_current();
  // Shows the job in the view: at once when its row is at hand or is read in a moment, otherwise
  // once a reader beside the window has it (a lecture's row holds megabytes of words). Until
  // then the view shows what it showed.
  void _show_job(const QString& job_id);
  struct RowRead;
  // The row of `read`, if it is still the one last asked for.
  void _take_row(quint64 request, const std::shared_ptr<RowRead>& read);
  void _render(const LocalJob& job);
  // Rows for the hits from number `from` on, one page of them.
  void _add_hit_rows(int from);
  void _add_hit_row_batch(int from, int until, const std::optional<std::tuple<QString, double, SearchQuery>>& key);
  void _start_search();
  void _search_finished(const SearchQuery& query, const std::optional<std::vector<SearchResult>>& results,
                        const QString& error, const QString& stale);
  // Fills the hits panel for `job` (none: empties it); hidden while nothing is searched.
  void _show_hits(const LocalJob* job);
  void _focus_search();
  bool _focus_on_job_side() const;
  void _add_row_progress(QListWidgetItem* item, const LocalJobSummary& job);
  std::optional<QString> _current_row_job_id() const;
  int _row_of(const std::optional<QString>& job_id) const;

  AppContext& context_;
  QSplitter* splitter_ = nullptr;
  QSplitter* job_splitter_ = nullptr;
  FindBar* find_bar_ = nullptr;
  QLabel* history_status_ = nullptr;
  QProgressBar* history_progress_ = nullptr;
  QListWidget* jobs_list_ = nullptr;
  HistoryRowDelegate* row_delegate_ = nullptr;
  JobView* job_view_ = nullptr;
  QLineEdit* search_input_ = nullptr;
  QLabel* search_notice_ = nullptr;
  QTimer* search_timer_ = nullptr;
  QShortcut* find_shortcut_ = nullptr;
  QFrame* search_panel_ = nullptr;
  QListWidget* search_results_ = nullptr;
  SearchQuery search_query_;
  // The last results of the standing search, and the query they are for.
  std::optional<std::vector<SearchResult>> found_jobs_;
  bool search_running_ = false;
  bool search_again_ = false;
  int ticks_since_search_ = 0;
  std::vector<SearchHit> shown_hits_;
  // The job, its update time and the query the hits panel was filled for.
  using HitsKey = std::tuple<QString, double, SearchQuery>;
  std::optional<HitsKey> shown_hits_key_;
  // The hits found for `key`, if the panel is still for it.
  void _take_hits(const HitsKey& key, std::vector<SearchHit> hits);
  // The window's own read connection: a tick with nothing written reads nothing.
  JobListReader job_list_;
  std::optional<HistoryListSignature> history_list_signature_;
  std::vector<int> list_hit_counts_;
  QHash<QString, double> known_error_updates_;
  QHash<QString, double> known_done_updates_;
  std::chrono::milliseconds row_read_wait_{40};
  quint64 row_request_ = 0;
  std::optional<QString> row_being_read_;
  // The jobs whose rows took longer to read than the wait.
  QSet<QString> slow_rows_;
  // Last, so that it is the first to go: it waits for a read still under way.
  QThreadPool row_readers_;
};

}  // namespace glasopis
