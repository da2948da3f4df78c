#pragma once
// Page 3: the settings a user changes most, and the button that saves them. The form is built
// from the settings table: each row with a field on the page gets one, found by its key.
#include <QWidget>
#include <vector>

#include "settings/config.h"
#include "ui/app_context.h"

class QPushButton;

namespace glasopis {

class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  // Fills the fields once from the current settings record.
  explicit SettingsPage(AppContext& context, QWidget* parent = nullptr);
  // The same with other rows than the settings table's (a row the table does not hold yet).
  SettingsPage(AppContext& context, std::vector<SettingRow> rows, QWidget* parent = nullptr);

  // Saves the values of the form, hands the new record to the service and preselects its
  // default provider on the new-transcription page. Throws when a field holds a value its row
  // refuses (nothing is saved then) or when the settings cannot be written.
  void save_settings();

  // The field of a settings key, named by it (objectName); nullptr for a key the page does not
  // show. The data folder is the label named "rootValue".
  QWidget* field(const QString& key) const;
  QPushButton* save_settings_button() const { return save_settings_button_; }

 signals:
  // Settings were saved with this default provider.
  void default_provider_changed(const QString& provider_id);
  // A new record is current: the button saved the form, or a field saved at once (the look).
  void settings_saved();

 private:
  AppContext& context_;
  // The rows the page shows, top to bottom, and their fields.
  std::vector<SettingRow> rows_;
  std::vector<QWidget*> fields_;
  QPushButton* save_settings_button_ = nullptr;

  // The text the field of `row` saves, checked by the row; throws SettingsError with the row's
  // message when its check refuses the value.
  QString _value_of(const SettingRow& row, const QWidget* field) const;
};

}  // namespace glasopis
