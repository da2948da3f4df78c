#pragma once
// Page 3: the settings a user changes most, and the button that saves them.
#include <QWidget>
#include <utility>
#include <vector>

#include "ui/app_context.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace glasopis {

class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  // Fills the fields once from the current settings record.
  explicit SettingsPage(AppContext& context, QWidget* parent = nullptr);

  // Saves the values of the form, hands the new record to the service and preselects its
  // default provider on the new-transcription page. Throws when the settings cannot be written.
  void save_settings();

  QLabel* root_value() const { return root_value_; }
  QLineEdit* deepgram_key_input() const { return deepgram_key_input_; }
  QLineEdit* huggingface_token_input() const { return huggingface_token_input_; }
  QLineEdit* deepgram_model_input() const { return deepgram_model_input_; }
  QLineEdit* whisper_model_input() const { return whisper_model_input_; }
  QComboBox* whisper_device_input() const { return whisper_device_input_; }
  QComboBox* whisper_compute_input() const { return whisper_compute_input_; }
  QComboBox* whisper_speed_input() const { return whisper_speed_input_; }
  QComboBox* default_provider_input() const { return default_provider_input_; }
  QLineEdit* sync_url_input() const { return sync_url_input_; }
  QLineEdit* sync_token_input() const { return sync_token_input_; }
  QLineEdit* groq_key_input() const { return groq_key_input_; }
  QLineEdit* openai_key_input() const { return openai_key_input_; }
  QLineEdit* groq_whisper_model_input() const { return groq_whisper_model_input_; }
  QLineEdit* openai_whisper_model_input() const { return openai_whisper_model_input_; }
  QLineEdit* whisper_server_url_input() const { return whisper_server_url_input_; }
  QLineEdit* whisper_server_key_input() const { return whisper_server_key_input_; }
  QLineEdit* whisper_server_model_input() const { return whisper_server_model_input_; }
  // The field of a cloud service's setting ("assemblyaiApiKey"); nullptr for another key.
  QLineEdit* cloud_service_input(const QString& key) const;
  QSpinBox* cloud_jobs_input() const { return cloud_jobs_input_; }
  QComboBox* appearance_input() const { return appearance_input_; }
  QPushButton* save_settings_button() const { return save_settings_button_; }

 signals:
  // Settings were saved with this default provider.
  void default_provider_changed(const QString& provider_id);
  // The user chose another look ("system", "light" or "dark"); it is saved already.
  void appearance_changed(const QString& appearance);

 private:
  AppContext& context_;
  QLabel* root_value_ = nullptr;
  QLineEdit* deepgram_key_input_ = nullptr;
  QLineEdit* huggingface_token_input_ = nullptr;
  QLineEdit* deepgram_model_input_ = nullptr;
  QLineEdit* whisper_model_input_ = nullptr;
  QComboBox* whisper_device_input_ = nullptr;
  QComboBox* whisper_compute_input_ = nullptr;
  QComboBox* whisper_speed_input_ = nullptr;
  QComboBox* default_provider_input_ = nullptr;
  QLineEdit* sync_url_input_ = nullptr;
  QLineEdit* sync_token_input_ = nullptr;
  QLineEdit* groq_key_input_ = nullptr;
  QLineEdit* openai_key_input_ = nullptr;
  QLineEdit* groq_whisper_model_input_ = nullptr;
  QLineEdit* openai_whisper_model_input_ = nullptr;
  QLineEdit* whisper_server_url_input_ = nullptr;
  QLineEdit* whisper_server_key_input_ = nullptr;
  QLineEdit* whisper_server_model_input_ = nullptr;
  std::vector<std::pair<QString, QLineEdit*>> cloud_service_inputs_;  // settings key, field
  QSpinBox* cloud_jobs_input_ = nullptr;
  QComboBox* appearance_input_ = nullptr;
  QPushButton* save_settings_button_ = nullptr;
};

}  // namespace glasopis
