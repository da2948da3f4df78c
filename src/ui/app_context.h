#pragma once
// What the pages of the main window share: the current settings record, the dialogs, and the
// window's own navigation and failure reporting.
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "settings/config.h"
#include "ui/dialogs.h"

namespace glasopis {
class LocalJobStore;
class LocalTranscriberService;
}  // namespace glasopis

class QWidget;

namespace glasopis {

struct AppContext {
  // The current settings record; replaced as a whole by the record every save returns.
  std::shared_ptr<const LocalSettings> settings;
  Dialogs* dialogs = nullptr;
  QWidget* window = nullptr;
  LocalJobStore* store = nullptr;
  LocalTranscriberService* service = nullptr;
  // The job shown in the job view of the history page, when there is one.
  std::optional<QString> current_job_id;

  // An engine runs the provider and its required settings hold values in the current record.
  bool provider_usable(const QString& provider_id) const;
  // What the user must set before a job goes again through the provider (its card's or its
  // retry's hint); nothing when it may go. An unknown provider needs nothing said.
  std::optional<QString> retry_setup_missing(const QString& provider_id) const;

  // Makes `settings` the current record and hands it to the service.
  void update_settings(std::shared_ptr<const LocalSettings> new_settings);

  // Runs a handler the user started (a button, a dialog, a drop). A failure is written to the
  // standard error stream and shown in a warning box; the window goes on.
  void run_user_handler(const std::function<void()>& handler) const;
  // Runs a handler of the refresh timer: a failure goes to standard error only, so a broken
  // database does not open a box every tick.
  static void run_timer_handler(const std::function<void()>& handler);
};

}  // namespace glasopis
