#pragma once
// Page 1: the newest jobs with a line about the work in progress, and the job view. The page
// learns about progress only by polling the store; it announces jobs that newly failed or
// finished and redraws only what changed.
#include <QHash>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "ui/history_display.h"
#include "store/storage.h"
#include "ui/app_context.h"

class QLabel;
class QListWidget;
class QMenu;
class QListWidgetItem;
class QProgressBar;
class QSplitter;

namespace glasopis {

class JobView;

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
  // Makes `job_id` the job shown from the next refresh on, whichever row is selected now.
  void select_job(const QString& job_id);
  // The next refresh rebuilds the list and draws the job in full.
  void forget_signatures();

  void on_job_selected(QListWidgetItem* current);
  // The list's context menu for a row: "Остановить" while its job is in progress. The caller
  // owns the menu; nullptr when the row has nothing to offer.
  QMenu* create_job_context_menu(QListWidgetItem* item);
  void update_history_activity(const std::vector<LocalJobSummary>& jobs);
  void notify_new_errors(const std::vector<LocalJobSummary>& jobs);
  void notify_new_done_jobs(const std::vector<LocalJobSummary>& jobs);

  JobView* job_view() const { return job_view_; }
  QListWidget* jobs_list() const { return jobs_list_; }
  QLabel* history_status() const { return history_status_; }
  QProgressBar* history_progress() const { return history_progress_; }
  QSplitter* splitter() const { return splitter_; }

  // After jobs were deleted elsewhere: drops a shown job among them, forgets the signatures and
  // refreshes.
  void on_jobs_deleted(const QStringList& job_ids);

 private:
  void _rebuild_list(const std::vector<LocalJobSummary>& jobs);
  std::optional<QString> _current_row_job_id() const;
  int _row_of(const std::optional<QString>& job_id) const;

  AppContext& context_;
  QSplitter* splitter_ = nullptr;
  QLabel* history_status_ = nullptr;
  QProgressBar* history_progress_ = nullptr;
  QListWidget* jobs_list_ = nullptr;
  JobView* job_view_ = nullptr;
  std::optional<HistoryListSignature> history_list_signature_;
  QHash<QString, double> known_error_updates_;
  QHash<QString, double> known_done_updates_;
};

}  // namespace glasopis
