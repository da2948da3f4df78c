#pragma once
// The right panel of the history page: one job's title, meta line and AI model line, the model
// choice for the next processing, one line of result actions (led by the stop button while a job
// is in progress) and the ten result tabs.
#include <QFrame>
#include <QHash>
#include <QString>
#include <QStringView>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "core/timed_words.h"
#include "store/search.h"
#include "store/storage.h"
#include "ui/app_context.h"
#include "ui/glossary_notice.h"
#include "ui/history_display.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTextBrowser;
class QVBoxLayout;

namespace glasopis {

class ActionRow;
class Player;
class TimedTextView;
class ScrollRow;

// One choice of the AI model selector.
// What the selector offers for `settings`: the AI providers' fixed items, then each cloud provider
// with the settings' model of it when its key is set (core/ai_providers.h).
struct AiChoice {
  QString label;
  QString provider;
  QString model;
  bool operator==(const AiChoice&) const = default;
};
std::vector<AiChoice> ai_model_choices(const LocalSettings& settings);

class JobView : public QFrame {
  Q_OBJECT
 signals:
  // The user's edit of the shown job was stored: `job` as it is now (no news of a finished job).
  void edit_saved(const LocalJob& job);

 public:
  explicit JobView(AppContext& context, QWidget* parent = nullptr);

  // Draws `job`. When nothing the view shows has changed since the last call, only the AI model
  // line and the retry and speaker buttons are set again. The open tab and every tab's scroll
  // position stay where the user left them.
  void render_job(const LocalJob& job);
  // "История пуста", empty tabs, every action disabled.
  void render_empty_job();
  // The next render_job draws in full.
  void forget_rendered_job() { rendered_job_signature_.reset(); }

  // The line about the AI model, for the shown job or, with none, for the next processing.
  void update_ai_model_status(const LocalJob* job);
  // The user picked another model: saves it for the next processing.
  void on_ai_model_changed();
  void set_result_buttons_enabled(bool enabled);

  // Tab key → vertical scroll position of its view.
  QHash<QString, int> save_view_scroll_positions() const;
  // Every view gets its remembered position, 0 when none was remembered.
  void restore_view_scroll_positions(const QHash<QString, int>& positions);

  // The view's own context menu with "Копировать всё" added, run at `position` (viewport
  // coordinates) until the user closes it.
  void show_text_context_menu(QTextBrowser* view, const QPoint& position);
  // The menu that show_text_context_menu runs; the caller owns it.
  QMenu* create_text_context_menu(QTextBrowser* view, const QPoint& position);

  // Opens the tab of `field`, marks every word of `query` in it and selects the words of its hit
  // number `occurrence` (the last one when the shown text has fewer), scrolled into sight. A
  // field without a tab (the file name) opens nothing.
  void show_search_hit(const QString& field, int occurrence, const SearchQuery& query);
  // `widget` is one of the result tabs' text views or inside one.
  bool holds_result_view(const QWidget* widget) const;

  // A correction, undo, redo, renaming or restore of job `job_id` is being saved.
  bool edit_in_flight(const QString& job_id) const { return edits_in_flight_ > 0 && shown_job_id_ == job_id; }

  QTabWidget* result_tabs() const { return result_tabs_; }
  // The line of result kinds that stands for the tab widget's own (hidden) tab bar.
  ScrollRow* result_tab_strip() const { return tab_strip_; }
  // The index after the result kinds' is the "Текст со временем" tab's.
  QPushButton* result_tab_button(int index) const {
    return index == static_cast<int>(tab_buttons_.size()) ? timed_text_button_
                                                          : tab_buttons_.at(static_cast<std::size_t>(index));
  }
  ActionRow* action_row() const { return action_row_; }
  QTextBrowser* view_for_result_key(QStringView key) const;
  QPushButton* export_button() const { return export_button_; }
  // "Повторить через…": its menu holds one action per provider an engine runs, in the order of
  // the new-transcription page ("Повторить через Whisper", "Повторить через Deepgram", ...), the
  // provider id as the action's data; an action is enabled for a finished job while that
  // provider's settings are complete.
  QPushButton* retry_button() const { return retry_button_; }
  QMenu* retry_menu() const { return retry_menu_; }
  // The menu's action for `provider_id`; nullptr when no engine runs it.
  QAction* retry_action(const QString& provider_id) const;
  QPushButton* prompt_button() const { return prompt_button_; }
  QPushButton* speakers_button() const { return speakers_button_; }
  QPushButton* stop_button() const { return stop_button_; }
  QPushButton* retry_ai_button() const { return retry_ai_button_; }
  // "Перевести субтитры…": its menu holds one action per language of subtitle_languages(), the
  // language code as the action's data; enabled for a finished job with subtitles.
  QPushButton* translate_button() const { return translate_button_; }
  QMenu* translate_menu() const { return translate_menu_; }
  QPushButton* resume_button() const { return resume_button_; }
  // "Вернуть прежний результат": in the line only while a retry kept the earlier result.
  QPushButton* previous_result_button() const { return previous_result_button_; }
  QComboBox* ai_model_input() const { return ai_model_input_; }
  QLabel* job_title() const { return job_title_; }
  QLabel* job_meta() const { return job_meta_; }
  QLabel* ai_model_status() const { return ai_model_status_; }
  QProgressBar* job_progress() const { return job_progress_; }
  // The "Текст со временем" tab (after the ten result tabs) and the player under the tabs.
  TimedTextView* timed_text() const { return timed_text_; }
  QPushButton* timed_text_button() const { return timed_text_button_; }
  Player* player() const { return player_; }
  // "Добавить «Коши» в словарь?" after a correction.
  GlossaryNotice* glossary_notice() const { return glossary_notice_; }

 private:
  // The timed text and the player, wired to each other and to the service.
  void _add_listening(QVBoxLayout* layout, QButtonGroup* tab_group);
  // Runs `change` on the shown job on the service's corrections thread and shows the job it gives
  // back; `revision` is the timed text's edit that the change stores.
  // `saved` (when given) hears the stored job after a change that succeeded.
  void _change_shown_job(std::function<LocalJob(const QString&)> change, std::optional<int> revision = std::nullopt,
                         std::function<void(const LocalJob&)> saved = {});
  void _edit_finished(const QString& id, std::optional<int> revision, const std::optional<LocalJob>& job,
                      const QString& error);
  void _fill_ai_model_input();
  void _set_action_states(const LocalJob& job);
  void _schedule_scroll_restore(const QHash<QString, int>& positions);

  AppContext& context_;
  QLabel* job_title_ = nullptr;
  QLabel* job_meta_ = nullptr;
  QLabel* ai_model_status_ = nullptr;
  QProgressBar* job_progress_ = nullptr;
  QComboBox* ai_model_input_ = nullptr;
  std::vector<AiChoice> ai_choices_;
  QPushButton* export_button_ = nullptr;
  QPushButton* retry_button_ = nullptr;
  QMenu* retry_menu_ = nullptr;
  QPushButton* prompt_button_ = nullptr;
  QPushButton* speakers_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QPushButton* retry_ai_button_ = nullptr;
  QPushButton* translate_button_ = nullptr;
  QMenu* translate_menu_ = nullptr;
  void _set_prompt_state();
  QPushButton* resume_button_ = nullptr;
  QPushButton* previous_result_button_ = nullptr;
  QTabWidget* result_tabs_ = nullptr;
  ActionRow* action_row_ = nullptr;
  ScrollRow* tab_strip_ = nullptr;
  // One view and one tab button per output kind, in table order.
  std::vector<QTextBrowser*> views_;
  std::vector<QPushButton*> tab_buttons_;
  // What each result view is to show, and whether it still shows something older.
  struct ViewContent {
    QString text;
    bool markdown = false;
    // An AI text: its time references become links into the recording.
    bool time_links = false;
    bool operator==(const ViewContent&) const = default;
  };
  // What the time links of the shown job read: its words, as of the words JSON they came from.
  // The words the time links of the result texts point at: read at once for a short job, beside
  // the window for a lecture; the newest request is taken.
  void _read_link_words(const QString& words_json);
  void _take_link_words(std::vector<TimedWord> words, quint64 request);
  quint64 link_words_request_ = 0;
  QString link_words_json_;
  std::vector<TimedWord> link_words_;
  double link_recording_ = 0.0;
  void _set_view_content(std::size_t index, ViewContent content);
  void _fill_view(std::size_t index);
  void _fill_current_view();
  std::vector<ViewContent> contents_ = std::vector<ViewContent>(output_kinds().size());
  std::vector<bool> stale_ = std::vector<bool>(output_kinds().size());
  // The job the timed text is to show once its tab is opened.
  std::optional<LocalJob> pending_timed_job_;
  int edits_in_flight_ = 0;
  std::optional<JobRenderSignature> rendered_job_signature_;
  std::optional<QString> shown_job_id_;
  TimedTextView* timed_text_ = nullptr;
  QPushButton* timed_text_button_ = nullptr;
  Player* player_ = nullptr;
  GlossaryNotice* glossary_notice_ = nullptr;
  // Positions still to be restored by the scheduled restore; a second render before it runs
  // keeps these instead of the zeros its own filling left.
  std::optional<QHash<QString, int>> pending_scroll_positions_;
};

}  // namespace glasopis
