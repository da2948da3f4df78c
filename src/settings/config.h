#pragma once
// The settings record: data root, derived folders, provider keys and models, prompts, sync.
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/credential_store.h"

namespace glasopis {

class LocalSettings;

// What a settings key holds: a plain text, a secret (kept in the credential storage), or a path
// (relative paths and the legacy sibling folder are resolved against the root).
enum class SettingKind { Plain, Secret, Path };

// How the settings page shows a row: not at all, a line of text, a masked line, a list to
// choose from, a number box, a check box, or a folder path with a button to pick it.
enum class SettingWidget { Hidden, Text, Secret, Choice, Number, Check, Folder };

// One item of a choice: what the list shows, and what the settings file holds.
struct SettingChoice {
  QString label;
  QString value;
};

// A row's field on the settings page.
struct SettingField {
  QString label;  // Russian, as the page shows it
  SettingWidget widget = SettingWidget::Hidden;
  // Rows of one group stand together on the page; the groups follow settings_groups().
  QString group;
  // Choice: the items in order. A function, since some lists (the providers an engine runs) are
  // known only once the program runs.
  std::function<std::vector<SettingChoice>()> choices;
  // Choice: the item shown for a stored value that no item has; empty: the first item.
  QString unknown_choice;
  // Number: the bounds and the step of the box; a whole step gives a box of whole numbers.
  double minimum = 0;
  double maximum = 0;
  double step = 1;
  int decimals = 0;
  QString placeholder;
  // Text: an address, saved without trailing slashes.
  bool address = false;
  // Saved as soon as it changes, not with the button (the look of the window).
  bool saved_at_once = false;
  // How messages name the setting ("Ключ Deepgram"); the label when empty.
  QString name;
  // The message when the row's check refuses a typed value.
  QString refusal;
};

// One row of the settings table. Loading, value_for_key, save_updates, the key lists and the
// settings page are all driven by this table: a new setting is one row.
struct SettingRow {
  QString key;  // as the settings file holds it
  SettingKind kind = SettingKind::Plain;
  QString LocalSettings::*text = nullptr;                   // Plain and Path
  std::optional<QString> LocalSettings::*secret = nullptr;  // Secret
  QStringList environment;  // variables that supply the value when the file does not; first set wins
  QString default_value;    // Plain: the value; Path: the path under the root folder
  // Plain: the value to use for a given (non-empty) one, or nothing when the program cannot use
  // it; unset: any text. A refused value gives way to the default, and a value of the wrong JSON
  // type to the default as well; either adds a warning naming the key (LocalSettings::warnings).
  std::function<std::optional<QString>(const QString&)> check;
  // Where and how the settings page shows it; a hidden row is edited elsewhere or not at all.
  SettingField field;
  // The prompt of this output kind (its key, "summary"): a Plain row whose value lives in
  // LocalSettings::prompts; `text` is then null.
  QString prompt_of;
};

// Every setting in the order the settings file holds them.
const std::vector<SettingRow>& settings_table();
// The groups of the settings page, top to bottom. A group not named here follows them.
const QStringList& settings_groups();

// The settings keys in the order the settings file holds them.
const QStringList& settings_keys();
// The keys whose values live in the credential storage.
const QStringList& secret_settings_keys();
// The environment variable that can supply a secret key's value ("HF_TOKEN" for the token).
QString secret_environment_variable(const QString& key);

// Ordered updates for save_updates: key → new text, or nothing to leave the key as it is.
using SettingsUpdates = std::vector<std::pair<QString, std::optional<QString>>>;

class LocalSettings {
 public:
  QString root_dir;
  QString database_path;
  QString audio_cache_dir;
  QString screenshots_dir;
  QString exports_dir;
  QString models_dir;
  QString settings_path;
  std::optional<QString> deepgram_api_key;
  std::optional<QString> groq_api_key;
  std::optional<QString> openai_api_key;
  std::optional<QString> huggingface_token;
  QString deepgram_model;
  QString groq_model;
  QString openai_model;
  QString ollama_model;
  QString whisper_model;
  QString whisper_device;
  QString whisper_compute_type;
  // "accurate" (beam search), "fast" (greedy decoding) or "auto".
  QString whisper_speed;
  QString default_provider;
  QString text_ai_provider;
  // The prompt of each AI output kind, by its key ("summary"); one row per kind, made from the
  // output kinds' table.
  QMap<QString, QString> prompts;
  QString sync_url;
  std::optional<QString> sync_token;
  QString groq_whisper_model;
  QString openai_whisper_model;
  QString whisper_server_url;
  std::optional<QString> whisper_server_api_key;
  QString whisper_server_model;
  std::optional<QString> elevenlabs_api_key;
  QString elevenlabs_model;
  std::optional<QString> assemblyai_api_key;
  // AssemblyAI's speech_model; empty: the service's own choice.
  QString assemblyai_model;
  std::optional<QString> speechmatics_api_key;
  // Speechmatics' operating point: "enhanced" or "standard".
  QString speechmatics_model;
  // The languages Speechmatics chooses among when it identifies the language ("ru, en").
  QString speechmatics_languages;
  std::optional<QString> gladia_api_key;
  std::optional<QString> sonix_api_key;
  // Sonix does not find the language itself: the code it is told ("ru").
  QString sonix_language;
  QString cloud_jobs_at_once;
  // The window's look: "system" (follow the system's colour scheme), "light" or "dark".
  QString appearance;
  // The job view underlines words whose confidence is below this (0 to 1).
  QString low_confidence_threshold;
  // The microphone the window records from (its name as the system gives it); empty: the default.
  QString recording_device;
  // Values the settings file or the environment gave that could not be used, one Russian line
  // per key, each naming it and the value taken instead. The command line prints them on its
  // error stream; the window shows them.
  QStringList warnings;

  // cloudJobsAtOnce as a number: how many jobs of cloud and server providers may run at once,
  // 1 to 8; 3 when the value is not a number.
  int cloud_jobs_limit() const;
  // lowConfidenceThreshold as a number from 0 to 1; the default when the value is not a number.
  double low_confidence_below() const;

  // Builds the record from the settings file, the environment and the defaults, and creates
  // the data folders. Throws SettingsError.
  static LocalSettings load(const std::optional<QString>& root_dir = std::nullopt,
                            std::shared_ptr<CredentialStore> credentials = nullptr);

  void ensure_dirs() const;

  // Writes the settings with `updates` merged in and gives the newly loaded record; this record
  // does not change. Secrets the credential storage could not take are listed in
  // `unstored_secrets` (their keys) and are not written in the clear.
  LocalSettings save_updates(const SettingsUpdates& updates, QStringList* unstored_secrets = nullptr) const;

  // The value of a settings key as save_updates would write it (secrets: text or empty).
  QString value_for_key(const QString& key) const;

  const std::shared_ptr<CredentialStore>& credentials() const { return credentials_; }

 private:
  std::shared_ptr<CredentialStore> credentials_;
};

// The bounds and the default of cloudJobsAtOnce.
inline constexpr int kCloudJobsMin = 1;
inline constexpr int kCloudJobsMax = 8;
inline constexpr int kCloudJobsDefault = 3;
// The default of lowConfidenceThreshold.
inline constexpr double kLowConfidenceDefault = 0.6;

QString default_root_dir();
QString default_sync_url();

QString _load_path(const std::optional<QString>& stored, const QString& default_path, const QString& root_dir);
QString _load_exports_dir(const std::optional<QString>& stored, const QString& root_dir);
QString _migrate_legacy_sibling_path(const QString& path, const QString& root_dir);
QString _normalize_whisper_compute_type(const QString& device, const QString& compute_type);

}  // namespace glasopis
