#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <nlohmann/json.hpp>

#include "service/service.h"
#include "support/recording_dialogs.h"
#include "support/temp_root.h"
#include "ui/new_transcription_page.h"
#include "ui/settings_page.h"
#include "ui/transcriber_window.h"

using namespace glasopis;
using glasopis::testing::read_bytes;
using glasopis::testing::RecordingDialogs;
using glasopis::testing::ScopedEnv;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;

namespace {

// A window on a fresh data root, optionally with a settings file written before start-up.
class SettingsPageTest : public ::testing::Test {
 protected:
  // The environment must not leak keys or models into what the page shows.
  ScopedEnv deepgram_key{"DEEPGRAM_API_KEY", std::nullopt};
  ScopedEnv hf_token{"HF_TOKEN", std::nullopt};
  ScopedEnv hf_token2{"HUGGINGFACE_TOKEN", std::nullopt};
  ScopedEnv sync_token{"LOCAL_SYNC_TOKEN", std::nullopt};
  ScopedEnv sync_url{"LOCAL_SYNC_URL", std::nullopt};
  ScopedEnv device{"WHISPER_DEVICE", std::nullopt};
  ScopedEnv compute{"WHISPER_COMPUTE_TYPE", std::nullopt};
  ScopedEnv deepgram_model{"DEEPGRAM_MODEL", std::nullopt};
  ScopedEnv whisper_model{"WHISPER_MODEL", std::nullopt};
  ScopedEnv groq_key{"GROQ_API_KEY", std::nullopt};
  ScopedEnv openai_key{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv groq_whisper_model{"GROQ_WHISPER_MODEL", std::nullopt};
  ScopedEnv openai_whisper_model{"OPENAI_WHISPER_MODEL", std::nullopt};
  ScopedEnv server_url{"WHISPER_SERVER_URL", std::nullopt};
  ScopedEnv server_key{"WHISPER_SERVER_API_KEY", std::nullopt};
  ScopedEnv server_model{"WHISPER_SERVER_MODEL", std::nullopt};
  ScopedEnv elevenlabs_key{"ELEVENLABS_API_KEY", std::nullopt};
  ScopedEnv elevenlabs_model{"ELEVENLABS_MODEL", std::nullopt};
  ScopedEnv assemblyai_key{"ASSEMBLYAI_API_KEY", std::nullopt};
  ScopedEnv speechmatics_key{"SPEECHMATICS_API_KEY", std::nullopt};
  ScopedEnv speechmatics_model{"SPEECHMATICS_MODEL", std::nullopt};
  ScopedEnv gladia_key{"GLADIA_API_KEY", std::nullopt};
  ScopedEnv sonix_key{"SONIX_API_KEY", std::nullopt};
  ScopedEnv sonix_language{"SONIX_LANGUAGE", std::nullopt};

  TempDir tmp;
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<TranscriberWindow> window;
  SettingsPage* page = nullptr;
  QStringList selected_providers;

  QString root() const { return tmp.file(QStringLiteral("root")); }
  QString settings_file() const { return tmp.file(QStringLiteral("root/data/settings.json")); }

  void start(const QByteArray& settings_json = QByteArray()) {
    if (!settings_json.isEmpty()) write_bytes(settings_file(), settings_json);
    window = std::make_unique<TranscriberWindow>(dialogs, root(), credentials);
    page = window->settings_page();
    QObject::connect(page, &SettingsPage::default_provider_changed, page,
                     [this](const QString& id) { selected_providers << id; });
  }

  nlohmann::ordered_json saved_file() const {
    const QByteArray bytes = read_bytes(settings_file());
    return nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
  }
  std::string saved(const char* key) const { return saved_file().value(key, std::string("<missing>")); }

  void choose(QComboBox* combo, const QString& label) {
    const int index = combo->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    combo->setCurrentIndex(index);
  }
  void save() { page->save_settings_button()->click(); }
};

}  // namespace

TEST_F(SettingsPageTest, FieldsStartFromTheRecordAndSecretsAreMasked) {
  credentials->write(QStringLiteral("deepgramApiKey"), QStringLiteral("dg-secret"));
  credentials->write(QStringLiteral("syncToken"), QStringLiteral("sync-secret"));
  start(R"({"whisperModel": "medium", "whisperDevice": "cuda", "whisperComputeType": "int8_float16",
            "defaultProvider": "deepgram", "syncUrl": "https://sync.example.org/"})");

  EXPECT_EQ(page->root_value()->text().remove(QChar(0x200B)), QDir::toNativeSeparators(window->context().settings->root_dir));
  EXPECT_EQ(page->deepgram_key_input()->text(), QStringLiteral("dg-secret"));
  EXPECT_EQ(page->sync_token_input()->text(), QStringLiteral("sync-secret"));
  EXPECT_EQ(page->huggingface_token_input()->text(), QString());
  for (QLineEdit* secret : {page->deepgram_key_input(), page->huggingface_token_input(), page->sync_token_input()}) {
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  }
  EXPECT_FALSE(page->deepgram_key_input()->displayText().contains(QStringLiteral("secret")));
  for (QLineEdit* plain : {page->deepgram_model_input(), page->whisper_model_input(), page->sync_url_input()}) {
    EXPECT_EQ(plain->echoMode(), QLineEdit::Normal);
  }
  EXPECT_EQ(page->deepgram_model_input()->text(), QStringLiteral("nova-3"));
  EXPECT_EQ(page->whisper_model_input()->text(), QStringLiteral("medium"));
  EXPECT_EQ(page->whisper_device_input()->currentText(), QStringLiteral("CUDA/NVIDIA"));
  // int8_float16 loads as float16.
  EXPECT_EQ(page->whisper_compute_input()->currentText(), QStringLiteral("float16"));
  EXPECT_EQ(page->default_provider_input()->currentText(), QStringLiteral("Deepgram"));
  EXPECT_EQ(page->sync_url_input()->text(), QStringLiteral("https://sync.example.org"));

  QStringList device_items, compute_items, speed_items, provider_items;
  for (int i = 0; i < page->whisper_speed_input()->count(); ++i) speed_items << page->whisper_speed_input()->itemText(i);
  for (int i = 0; i < page->whisper_device_input()->count(); ++i) device_items << page->whisper_device_input()->itemText(i);
  for (int i = 0; i < page->whisper_compute_input()->count(); ++i) compute_items << page->whisper_compute_input()->itemText(i);
  for (int i = 0; i < page->default_provider_input()->count(); ++i) provider_items << page->default_provider_input()->itemText(i);
  EXPECT_EQ(device_items, QStringList({"CPU", "CUDA/NVIDIA", "Auto"}));
  EXPECT_EQ(compute_items, QStringList({"int8", "float32", "float16", "auto"}));
  EXPECT_EQ(speed_items, QStringList({"авто", "быстрее", "точнее"}));
  EXPECT_EQ(page->whisper_speed_input()->currentText(), QStringLiteral("авто"));
  EXPECT_EQ(provider_items, QStringList({"Local Whisper", "Deepgram", "Groq Whisper", "OpenAI Whisper", "Whisper-сервер", "Sonix",
                                            "AssemblyAI", "ElevenLabs Scribe", "Gladia", "Speechmatics"}));
}

TEST_F(SettingsPageTest, UnknownStoredValuesShowTheFirstItemsAndSaveThem) {
  start(R"({"whisperDevice": "rocm", "whisperComputeType": "bfloat16", "defaultProvider": "rev_ai"})");
  EXPECT_EQ(page->whisper_device_input()->currentText(), QStringLiteral("CPU"));
  EXPECT_EQ(page->whisper_compute_input()->currentText(), QStringLiteral("int8"));
  // Anything but local Whisper shows the second provider.
  EXPECT_EQ(page->default_provider_input()->currentText(), QStringLiteral("Deepgram"));
  save();
  EXPECT_EQ(saved("whisperDevice"), "cpu");
  EXPECT_EQ(saved("whisperComputeType"), "int8");
  EXPECT_EQ(saved("defaultProvider"), "deepgram");
}

TEST_F(SettingsPageTest, SavesTheNineValuesAndHandsTheRecordOn) {
  start();
  const auto before = window->context().settings;
  page->deepgram_model_input()->setText(QStringLiteral("  nova-2 \t"));
  page->whisper_model_input()->setText(QStringLiteral("\u00a0small\u2003"));
  choose(page->whisper_device_input(), QStringLiteral("CUDA/NVIDIA"));
  choose(page->whisper_compute_input(), QStringLiteral("int8"));
  choose(page->whisper_speed_input(), QStringLiteral("точнее"));
  choose(page->default_provider_input(), QStringLiteral("Deepgram"));
  page->deepgram_key_input()->setText(QStringLiteral("  dg-key  "));
  save();

  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("information"));
  EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("Гласопис"));
  EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("Настройки сохранены."));

  EXPECT_EQ(saved("deepgramModel"), "nova-2");
  EXPECT_EQ(saved("whisperModel"), "small");
  EXPECT_EQ(saved("whisperDevice"), "cuda");
  EXPECT_EQ(saved("whisperComputeType"), "float16");  // int8 on CUDA
  EXPECT_EQ(saved("whisperSpeed"), "accurate");
  EXPECT_EQ(saved("defaultProvider"), "deepgram");
  EXPECT_FALSE(read_bytes(settings_file()).contains("dg-key"));
  EXPECT_EQ(credentials->read(QStringLiteral("deepgramApiKey")), std::optional<QString>(QStringLiteral("dg-key")));

  const auto after = window->context().settings;
  ASSERT_NE(after, before);
  EXPECT_EQ(window->service()->settings(), after);
  EXPECT_EQ(after->whisper_compute_type, QStringLiteral("float16"));
  EXPECT_EQ(after->deepgram_api_key, std::optional<QString>(QStringLiteral("dg-key")));
  EXPECT_EQ(selected_providers, QStringList({QStringLiteral("deepgram")}));
  // The form keeps what the user chose and typed.
  EXPECT_EQ(page->whisper_compute_input()->currentText(), QStringLiteral("int8"));
  EXPECT_EQ(page->deepgram_model_input()->text(), QStringLiteral("  nova-2 \t"));
}

TEST_F(SettingsPageTest, WhisperApiRowsStartFromTheRecordAndSave) {
  credentials->write(QStringLiteral("groqApiKey"), QStringLiteral("gsk-stored"));
  start(R"({"whisperServerModel": "large-v3", "cloudJobsAtOnce": "12", "defaultProvider": "whisper_server"})");
  EXPECT_EQ(page->groq_key_input()->text(), QStringLiteral("gsk-stored"));
  for (QLineEdit* secret : {page->groq_key_input(), page->openai_key_input(), page->whisper_server_key_input()}) {
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  }
  EXPECT_EQ(page->groq_whisper_model_input()->text(), QStringLiteral("whisper-large-v3-turbo"));
  EXPECT_EQ(page->openai_whisper_model_input()->text(), QStringLiteral("whisper-1"));
  EXPECT_EQ(page->whisper_server_model_input()->text(), QStringLiteral("large-v3"));
  EXPECT_TRUE(page->whisper_server_url_input()->text().isEmpty());
  // More than the most allowed shows the most.
  EXPECT_EQ(page->cloud_jobs_input()->value(), 8);
  EXPECT_EQ(page->default_provider_input()->currentText(), QStringLiteral("Whisper-сервер"));

  page->whisper_server_url_input()->setText(QStringLiteral(" http://gpu-box:8080/v1/ "));
  page->whisper_server_key_input()->setText(QStringLiteral("server-secret"));
  page->openai_whisper_model_input()->clear();
  page->cloud_jobs_input()->setValue(5);
  save();
  EXPECT_EQ(saved("whisperServerUrl"), "http://gpu-box:8080/v1");
  EXPECT_EQ(saved("openaiWhisperModel"), "whisper-1");
  EXPECT_EQ(saved("cloudJobsAtOnce"), "5");
  EXPECT_EQ(saved("whisperServerApiKey"), "<missing>");
  EXPECT_FALSE(read_bytes(settings_file()).contains("secret"));
  EXPECT_EQ(credentials->read(QStringLiteral("whisperServerApiKey")), std::optional<QString>(QStringLiteral("server-secret")));
  EXPECT_EQ(window->context().settings->cloud_jobs_limit(), 5);
  EXPECT_EQ(window->service()->settings()->whisper_server_url, QStringLiteral("http://gpu-box:8080/v1"));
  // The card that needed the address can be chosen now.
  EXPECT_TRUE(window->new_transcription_page()->provider_buttons().value(QStringLiteral("whisper_server"))->isEnabled());
  EXPECT_EQ(window->new_transcription_page()->selected_provider(), QStringLiteral("whisper_server"));
}

TEST_F(SettingsPageTest, EmptyFieldsSaveTheirDefaults) {
  struct Case {
    QString sync_url;
    std::string saved_sync_url;
  };
  for (const Case& c : {Case{QString(), default_sync_url().toStdString()},
                        Case{QStringLiteral("   "), default_sync_url().toStdString()},
                        Case{QStringLiteral("///"), default_sync_url().toStdString()},
                        Case{QStringLiteral(" https://sync.example.org/api/// "), "https://sync.example.org/api"}}) {
    SCOPED_TRACE(c.sync_url.toStdString());
    if (!window) start();
    page->sync_url_input()->setText(c.sync_url);
    page->deepgram_model_input()->setText(QStringLiteral("  "));
    page->whisper_model_input()->clear();
    save();
    EXPECT_EQ(saved("syncUrl"), c.saved_sync_url);
    EXPECT_EQ(saved("deepgramModel"), "nova-3");
    EXPECT_EQ(saved("whisperModel"), "large-v3");
    EXPECT_TRUE(page->whisper_model_input()->text().isEmpty());
  }
}

TEST_F(SettingsPageTest, EmptiedKeyIsRemovedAndTheEnvironmentTakesOver) {
  credentials->write(QStringLiteral("deepgramApiKey"), QStringLiteral("stored-key"));
  start();
  ScopedEnv env{"DEEPGRAM_API_KEY", QByteArray("env-key")};
  page->deepgram_key_input()->clear();
  save();
  EXPECT_FALSE(credentials->read(QStringLiteral("deepgramApiKey")).has_value());
  EXPECT_EQ(window->context().settings->deepgram_api_key, std::optional<QString>(QStringLiteral("env-key")));
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Настройки сохранены."));
}

TEST_F(SettingsPageTest, WithoutCredentialStorageTheConfirmationNamesTheVariables) {
  start();
  credentials->set_unavailable(true);
  page->deepgram_key_input()->setText(QStringLiteral("dg-typed-secret"));
  page->sync_token_input()->setText(QStringLiteral("sync-typed-secret"));
  save();

  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("information"));
  // Only the two typed secrets are named; the empty ones lose nothing.
  EXPECT_EQ(dialogs->boxes[0].text,
            QStringLiteral("Настройки сохранены, но хранилище учётных данных недоступно.\n"
                           "Ключ Deepgram не сохранён: задайте его через переменную окружения DEEPGRAM_API_KEY.\n"
                           "Токен синхронизации не сохранён: задайте его через переменную окружения "
                           "LOCAL_SYNC_TOKEN."));
  const QByteArray file = read_bytes(settings_file());
  EXPECT_FALSE(file.contains("typed-secret"));
  EXPECT_FALSE(window->context().settings->deepgram_api_key.has_value());
  EXPECT_EQ(selected_providers.size(), 1);
}

TEST_F(SettingsPageTest, WithoutCredentialStorageASecretTheEnvironmentGivesIsNotReported) {
  ScopedEnv env{"HF_TOKEN", QByteArray("hf-from-env")};
  start();
  credentials->set_unavailable(true);
  EXPECT_EQ(page->huggingface_token_input()->text(), QStringLiteral("hf-from-env"));
  save();
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Настройки сохранены."));
  EXPECT_EQ(window->context().settings->huggingface_token, std::optional<QString>(QStringLiteral("hf-from-env")));
}

TEST_F(SettingsPageTest, FailedSaveKeepsThePreviousSettings) {
  start(R"({"whisperModel": "small"})");
  const auto before = window->context().settings;
  // A folder where the settings file should be: the file cannot be replaced.
  QFile::remove(settings_file());
  ASSERT_TRUE(QDir().mkpath(settings_file()));

  page->whisper_model_input()->setText(QStringLiteral("medium"));
  page->sync_token_input()->setText(QStringLiteral("never-shown-secret"));
  save();
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("warning"));
  EXPECT_FALSE(dialogs->boxes[0].text.contains(QStringLiteral("never-shown-secret")));
  EXPECT_EQ(window->context().settings, before);
  EXPECT_EQ(window->service()->settings(), before);
  EXPECT_TRUE(selected_providers.isEmpty());
}

// The rows of the five cloud services: keys hidden and kept in the credential store, an emptied
// model or language field saving the default, and a card usable once its key is saved.
TEST_F(SettingsPageTest, CloudServiceRowsKeepKeysInTheCredentialStore) {
  credentials->write(QStringLiteral("gladiaApiKey"), QStringLiteral("gladia-stored"));
  start(R"({"sonixLanguage": "en"})");
  const struct {
    const char* key;
    const char* shown;
    bool secret;
    const char* typed;
    const char* saved;  // in the settings file; "<missing>" for a secret
  } rows[] = {
      {"elevenlabsApiKey", "", true, "xi-typed", "<missing>"},
      {"elevenlabsModel", "scribe_v2", false, "", "scribe_v1"},
      {"assemblyaiApiKey", "", true, "aai-typed", "<missing>"},
      {"assemblyaiModel", "", false, "universal", "universal"},
      {"speechmaticsApiKey", "", true, "", "<missing>"},
      {"speechmaticsModel", "enhanced", false, "standard", "standard"},
      {"gladiaApiKey", "gladia-stored", true, "gladia-stored", "<missing>"},
      {"sonixApiKey", "", true, "", "<missing>"},
      {"sonixLanguage", "en", false, " ", "ru"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    QLineEdit* input = page->cloud_service_input(QString::fromLatin1(row.key));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->text(), QString::fromUtf8(row.shown));
    EXPECT_EQ(input->echoMode() == QLineEdit::Password, row.secret);
    input->setText(QString::fromUtf8(row.typed));
  }
  EXPECT_EQ(page->cloud_service_input(QStringLiteral("groqApiKey")), nullptr);
  EXPECT_FALSE(window->new_transcription_page()->provider_buttons().value(QStringLiteral("assemblyai"))->isEnabled());
  save();
  for (const auto& row : rows) EXPECT_EQ(saved(row.key), row.saved) << row.key;
  EXPECT_FALSE(read_bytes(settings_file()).contains("typed"));
  EXPECT_EQ(credentials->read(QStringLiteral("assemblyaiApiKey")), std::optional<QString>(QStringLiteral("aai-typed")));
  EXPECT_EQ(window->service()->settings()->elevenlabs_api_key, std::optional<QString>(QStringLiteral("xi-typed")));
  EXPECT_TRUE(window->new_transcription_page()->provider_buttons().value(QStringLiteral("assemblyai"))->isEnabled());
  EXPECT_TRUE(window->new_transcription_page()->provider_buttons().value(QStringLiteral("gladia"))->isEnabled());
  EXPECT_FALSE(window->new_transcription_page()->provider_buttons().value(QStringLiteral("sonix"))->isEnabled());
}
