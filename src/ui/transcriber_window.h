#pragma once
// The main window: a dark sidebar with four navigation buttons and the stack of four pages.
#include <QList>
#include <QMainWindow>
#include <memory>
#include <optional>

#include "ui/app_context.h"
#include "ui/style.h"
#include "ui/window_state.h"

class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;

namespace glasopis {

class LocalJobStore;
class LocalTranscriberService;
class JobView;
class NewTranscriptionPage;
class ResultActions;
class HistoryPage;
class CleanupPage;
class SettingsPage;

class TranscriberWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Loads the settings (from `root_dir`, or the default root when none is given), opens the job
  // store, starts the processing service and builds the window. Throws when the settings or the
  // database cannot be opened, or another running program holds the data folder.
  explicit TranscriberWindow(std::shared_ptr<Dialogs> dialogs, const std::optional<QString>& root_dir = std::nullopt,
                             std::shared_ptr<CredentialStore> credentials = nullptr);
  ~TranscriberWindow() override;

  void show_page(int index);
  void refresh_all();
  // Adds files and folders to the new-transcription page and shows it (a drop, the command line).
  void add_paths(const QStringList& paths);

  AppContext& context() { return context_; }
  LocalTranscriberService* service() const { return service_.get(); }
  LocalJobStore* store() const { return store_.get(); }
  QStackedWidget* pages() const { return pages_; }
  const QList<QPushButton*>& nav_buttons() const { return nav_buttons_; }
  QTimer* refresh_timer() const { return refresh_timer_; }
  NewTranscriptionPage* new_transcription_page() const { return new_page_; }
  HistoryPage* history_page() const { return history_page_; }
  CleanupPage* cleanup_page() const { return cleanup_page_; }
  SettingsPage* settings_page() const { return settings_page_; }
  JobView* job_view() const;
  ResultActions* result_actions() const { return result_actions_; }
  // The colours in use now.
  const ThemeColors& theme() const { return theme_; }
  // Picks the colours for the current "appearance" setting and the system's palette, and
  // repaints with them.
  void apply_theme();
  // Applies what the window shows of the current settings: the look and the job view's
  // low-confidence threshold.
  void apply_settings();
  // Writes data/window-state.json; a failure goes to standard error, the window goes on.
  void save_window_state_file();
  const WindowState& window_state() const { return state_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _build_sidebar();
  void _add_shortcuts();
  void _restore_state();
  QScrollArea* _wrap_scroll(QWidget* page);

  std::shared_ptr<Dialogs> dialogs_;
  QString state_path_;
  WindowState state_;
  ThemeColors theme_;
  QWidget* central_ = nullptr;
  // Declared before the pages so that they outlive them; the service's destructor waits for
  // both queues to finish.
  std::unique_ptr<LocalJobStore> store_;
  std::unique_ptr<LocalTranscriberService> service_;
  AppContext context_;
  QStackedWidget* pages_ = nullptr;
  QList<QPushButton*> nav_buttons_;
  QTimer* refresh_timer_ = nullptr;
  NewTranscriptionPage* new_page_ = nullptr;
  HistoryPage* history_page_ = nullptr;
  CleanupPage* cleanup_page_ = nullptr;
  SettingsPage* settings_page_ = nullptr;
  ResultActions* result_actions_ = nullptr;
};

}  // namespace glasopis
