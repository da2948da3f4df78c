/*
 * Tests for the settings page of the transcriber window. Each test builds a window on a temporary
 * data root, with an in-memory credential store and recording dialogs, and may write a settings
 * file first. It then edits fields found by their setting keys and clicks save. Afterwards it
 * checks the settings file, the credential store, the settings record shared by the window context
 * and the service, the boxes shown, and the provider-changed signals. Some tests build a second
 * page from the standard row table plus extra rows, to check rows that exist only in the table.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <nlohmann/json.hpp>

#include "service/service.h"
#include "support/recording_dialogs.h"
#include "support/temp_root.h"
#include "ui/job_view.h"
#include "ui/new_transcription_page.h"
#include "ui/settings_page.h"
#include "ui/timed_text.h"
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

  // Holds the data root, so every test starts from an empty folder with no settings file unless
  // start() writes one.
  TempDir tmp;
  // Records every message box instead of showing it, and answers folder dialogs from a queue the
  // test fills.
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  // Secrets are read from and written to this store; tests write it before start() to seed keys,
  // or mark it unavailable to force the fallback message.
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  // Created only by start(), so a test can prepare the file, the store and the environment first.
  std::unique_ptr<TranscriberWindow> window;
  // Owned by the window; valid only while the window lives.
  SettingsPage* page = nullptr;
  // Each default_provider_changed emission appends the id, so the tests can count successful saves
  // and check which provider they announced.
  QStringList selected_providers;

  // The settings file sits under root/data, the layout the window reads at construction.
  QString root() const { return tmp.file(QStringLiteral("root")); }
  QString settings_file() const { return tmp.file(QStringLiteral("root/data/settings.json")); }

  // The file has to exist before the window is built, because the window loads it at start-up; an
  // empty argument writes no file and leaves the defaults. The signal is connected after
  // construction, so only emissions from later saves are recorded.
  void start(const QByteArray& settings_json = QByteArray()) {
    if (!settings_json.isEmpty()) write_bytes(settings_file(), settings_json);
    window = std::make_unique<TranscriberWindow>(dialogs, root(), credentials);
    page = window->settings_page();
    QObject::connect(page, &SettingsPage::default_provider_changed, page,
                     [this](const QString& id) { selected_providers << id; });
  }

  // Re-reads the whole file on each call, so it always reflects the latest save; a file that is
  // not valid JSON makes parse throw.
  nlohmann::ordered_json saved_file() const {
    const QByteArray bytes = read_bytes(settings_file());
    return nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
  }
  // Reads every value as a string, so the checks rely on the file storing numbers and flags as
  // text such as "5" or "true". An absent key gives "<missing>", which is how tests show that a
  // secret never reached the file.
  std::string saved(const char* key) const { return saved_file().value(key, std::string("<missing>")); }

  // The fields, found by their settings keys.
  template <class Widget>
  Widget* field_as(const char* key) const {
    // qobject_cast yields null both when no field has that key and when the field is another
    // widget type. Either case records a non-fatal failure naming the key.
    auto* widget = qobject_cast<Widget*>(page->field(QString::fromLatin1(key)));
    EXPECT_NE(widget, nullptr) << key;
    return widget;
  }
  QLineEdit* line(const char* key) const { return field_as<QLineEdit>(key); }
  QComboBox* combo(const char* key) const { return field_as<QComboBox>(key); }
  QSpinBox* spin(const char* key) const { return field_as<QSpinBox>(key); }

  // findText returns -1 for an unknown label. The assertion then ends only this helper, not the
  // calling test, and the combo box is left unchanged.
  void choose(QComboBox* combo, const QString& label) {
    const int index = combo->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    combo->setCurrentIndex(index);
  }
  // Clicking runs the page's save path synchronously, which is why every test checks the file and
  // the record right after this call.
  void save() { page->save_settings_button()->click(); }
};

}  // namespace

// Secrets come from the credential store and not the file. Stored ids pick combo items by id,
// while the items show labels. deepgramModel, absent from the file, shows its default.
TEST_F(SettingsPageTest, FieldsStartFromTheRecordAndSecretsAreMasked) {
  credentials->write(QStringLiteral("deepgramApiKey"), QStringLiteral("dg-secret"));
  credentials->write(QStringLiteral("syncToken"), QStringLiteral("sync-secret"));
  start(R"({"whisperModel": "medium", "whisperDevice": "cuda", "whisperComputeType": "int8_float16",
            "defaultProvider": "deepgram", "syncUrl": "https://sync.example.org/"})");

  // Zero-width spaces are removed before comparing, so the label may contain them without changing
  // the path it shows.
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("rootValue"))->text().remove(QChar(0x200B)),
            QDir::toNativeSeparators(window->context().settings->root_dir));
  EXPECT_EQ(line("deepgramApiKey")->text(), QStringLiteral("dg-secret"));
  EXPECT_EQ(line("syncToken")->text(), QStringLiteral("sync-secret"));
  EXPECT_EQ(line("huggingFaceToken")->text(), QString());
  // Secrets are masked even when empty; huggingFaceToken has no stored value yet is still a
  // password field.
  for (QLineEdit* secret : {line("deepgramApiKey"), line("huggingFaceToken"), line("syncToken")}) {
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  }
  EXPECT_FALSE(line("deepgramApiKey")->displayText().contains(QStringLiteral("secret")));
  for (QLineEdit* plain : {line("deepgramModel"), line("whisperModel"), line("syncUrl")}) {
    EXPECT_EQ(plain->echoMode(), QLineEdit::Normal);
  }
  EXPECT_EQ(line("deepgramModel")->text(), QStringLiteral("nova-3"));
  EXPECT_EQ(line("whisperModel")->text(), QStringLiteral("medium"));
  EXPECT_EQ(combo("whisperDevice")->currentText(), QStringLiteral("CUDA/NVIDIA"));
  // int8_float16 loads as float16.
  EXPECT_EQ(combo("whisperComputeType")->currentText(), QStringLiteral("float16"));
  EXPECT_EQ(combo("defaultProvider")->currentText(), QStringLiteral("Deepgram"));
  // The stored URL's trailing slash is dropped on load.
  EXPECT_EQ(line("syncUrl")->text(), QStringLiteral("https://sync.example.org"));

  // Item texts are collected in order, so these checks also pin the order of the choices.
  QStringList device_items, compute_items, speed_items, provider_items;
  for (int i = 0; i < combo("whisperSpeed")->count(); ++i) speed_items << combo("whisperSpeed")->itemText(i);
  for (int i = 0; i < combo("whisperDevice")->count(); ++i) device_items << combo("whisperDevice")->itemText(i);
  for (int i = 0; i < combo("whisperComputeType")->count(); ++i)
    compute_items << combo("whisperComputeType")->itemText(i);
  for (int i = 0; i < combo("defaultProvider")->count(); ++i) provider_items << combo("defaultProvider")->itemText(i);
  EXPECT_EQ(device_items, QStringList({"CPU", "CUDA/NVIDIA", "Auto"}));
  EXPECT_EQ(compute_items, QStringList({"int8", "float32", "float16", "auto"}));
  EXPECT_EQ(speed_items, QStringList({"авто", "быстрее", "точнее"}));
  EXPECT_EQ(combo("whisperSpeed")->currentText(), QStringLiteral("авто"));
  EXPECT_EQ(provider_items,
            QStringList({"Local Whisper", "Deepgram", "Groq Whisper", "OpenAI Whisper", "Whisper-сервер", "Sonix",
                         "AssemblyAI", "ElevenLabs Scribe", "Gladia", "Speechmatics"}));
}

// An unknown stored id selects the first item, and saving then writes that item's id back. Here
// "rocm" gives "cpu" and "bfloat16" gives "int8". The provider falls to the second item, since the
// first is local Whisper.
TEST_F(SettingsPageTest, UnknownStoredValuesShowTheFirstItemsAndSaveThem) {
  start(R"({"whisperDevice": "rocm", "whisperComputeType": "bfloat16", "defaultProvider": "rev_ai"})");
  EXPECT_EQ(combo("whisperDevice")->currentText(), QStringLiteral("CPU"));
  EXPECT_EQ(combo("whisperComputeType")->currentText(), QStringLiteral("int8"));
  // Anything but local Whisper shows the second provider.
  EXPECT_EQ(combo("defaultProvider")->currentText(), QStringLiteral("Deepgram"));
  save();
  EXPECT_EQ(saved("whisperDevice"), "cpu");
  EXPECT_EQ(saved("whisperComputeType"), "int8");
  EXPECT_EQ(saved("defaultProvider"), "deepgram");
}

// Checks that saving trims whitespace, including U+00A0 and U+2003, moves the key to the
// credential store and swaps in a new settings record. An int8 choice on CUDA is stored as
// float16, while the form keeps showing int8.
TEST_F(SettingsPageTest, SavesTheNineValuesAndHandsTheRecordOn) {
  start();
  // Holds the record's pointer so the test can show that a save replaces the record rather than
  // editing it in place.
  const auto before = window->context().settings;
  line("deepgramModel")->setText(QStringLiteral("  nova-2 \t"));
  line("whisperModel")->setText(QStringLiteral("\u00a0small\u2003"));
  choose(combo("whisperDevice"), QStringLiteral("CUDA/NVIDIA"));
  choose(combo("whisperComputeType"), QStringLiteral("int8"));
  choose(combo("whisperSpeed"), QStringLiteral("точнее"));
  choose(combo("defaultProvider"), QStringLiteral("Deepgram"));
  line("deepgramApiKey")->setText(QStringLiteral("  dg-key  "));
  save();

  // A successful save shows exactly one information box with the confirmation text.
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
  // The trimmed key must appear only in the credential store; the raw file bytes are searched so
  // that no key or field can hide it.
  EXPECT_FALSE(read_bytes(settings_file()).contains("dg-key"));
  EXPECT_EQ(credentials->read(QStringLiteral("deepgramApiKey")), std::optional<QString>(QStringLiteral("dg-key")));

  const auto after = window->context().settings;
  // A new shared pointer means readers that keep the old record still see the old values, and the
  // service receives the same new object as the window context.
  ASSERT_NE(after, before);
  EXPECT_EQ(window->service()->settings(), after);
  EXPECT_EQ(after->whisper_compute_type, QStringLiteral("float16"));
  EXPECT_EQ(after->deepgram_api_key, std::optional<QString>(QStringLiteral("dg-key")));
  // The provider signal fires once per save, carrying the stored id, not the label.
  EXPECT_EQ(selected_providers, QStringList({QStringLiteral("deepgram")}));
  // The form keeps what the user chose and typed.
  EXPECT_EQ(combo("whisperComputeType")->currentText(), QStringLiteral("int8"));
  EXPECT_EQ(line("deepgramModel")->text(), QStringLiteral("  nova-2 \t"));
}

// Rows for the Whisper-compatible APIs. A stored "12" for cloudJobsAtOnce loads as 8, the most the
// spin box shows. The server URL is saved trimmed, with its trailing slash removed. An emptied
// OpenAI model saves its default.
TEST_F(SettingsPageTest, WhisperApiRowsStartFromTheRecordAndSave) {
  credentials->write(QStringLiteral("groqApiKey"), QStringLiteral("gsk-stored"));
  start(R"({"whisperServerModel": "large-v3", "cloudJobsAtOnce": "12", "defaultProvider": "whisper_server"})");
  EXPECT_EQ(line("groqApiKey")->text(), QStringLiteral("gsk-stored"));
  for (QLineEdit* secret : {line("groqApiKey"), line("openaiApiKey"), line("whisperServerApiKey")}) {
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  }
  EXPECT_EQ(line("groqWhisperModel")->text(), QStringLiteral("whisper-large-v3-turbo"));
  EXPECT_EQ(line("openaiWhisperModel")->text(), QStringLiteral("whisper-1"));
  EXPECT_EQ(line("whisperServerModel")->text(), QStringLiteral("large-v3"));
  EXPECT_TRUE(line("whisperServerUrl")->text().isEmpty());
  // More than the most allowed shows the most.
  EXPECT_EQ(spin("cloudJobsAtOnce")->value(), 8);
  EXPECT_EQ(combo("defaultProvider")->currentText(), QStringLiteral("Whisper-сервер"));

  line("whisperServerUrl")->setText(QStringLiteral(" http://gpu-box:8080/v1/ "));
  line("whisperServerApiKey")->setText(QStringLiteral("server-secret"));
  line("openaiWhisperModel")->clear();
  spin("cloudJobsAtOnce")->setValue(5);
  save();
  // Leading and trailing spaces and the final slash are removed before storing.
  EXPECT_EQ(saved("whisperServerUrl"), "http://gpu-box:8080/v1");
  EXPECT_EQ(saved("openaiWhisperModel"), "whisper-1");
  // The spin box value is stored as text; the record's cloud_jobs_limit() then reads back 5.
  EXPECT_EQ(saved("cloudJobsAtOnce"), "5");
  EXPECT_EQ(saved("whisperServerApiKey"), "<missing>");
  EXPECT_FALSE(read_bytes(settings_file()).contains("secret"));
  EXPECT_EQ(credentials->read(QStringLiteral("whisperServerApiKey")),
            std::optional<QString>(QStringLiteral("server-secret")));
  EXPECT_EQ(window->context().settings->cloud_jobs_limit(), 5);
  EXPECT_EQ(window->service()->settings()->whisper_server_url, QStringLiteral("http://gpu-box:8080/v1"));
  // The card that needed the address can be chosen now.
  EXPECT_TRUE(
      window->new_transcription_page()->provider_buttons().value(QStringLiteral("whisper_server"))->isEnabled());
  EXPECT_EQ(window->new_transcription_page()->selected_provider(), QStringLiteral("whisper_server"));
}

// Each case reuses the one window, started on the first pass, so every save overwrites the
// previous one. A URL made only of spaces or slashes saves the default sync URL, while a real URL
// loses its trailing slashes and surrounding spaces.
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
    line("syncUrl")->setText(c.sync_url);
    line("deepgramModel")->setText(QStringLiteral("  "));
    line("whisperModel")->clear();
    // Blank model fields save their defaults, nova-3 and large-v3, yet the field itself stays
    // empty after saving.
    save();
    EXPECT_EQ(saved("syncUrl"), c.saved_sync_url);
    EXPECT_EQ(saved("deepgramModel"), "nova-3");
    EXPECT_EQ(saved("whisperModel"), "large-v3");
    EXPECT_TRUE(line("whisperModel")->text().isEmpty());
  }
}

// The variable is set after start-up, so the stored key is what loads first. Clearing the field
// removes the stored key, and the rebuilt record then takes the key from the environment. The
// ScopedEnv restores the variable when the test ends.
TEST_F(SettingsPageTest, EmptiedKeyIsRemovedAndTheEnvironmentTakesOver) {
  credentials->write(QStringLiteral("deepgramApiKey"), QStringLiteral("stored-key"));
  start();
  ScopedEnv env{"DEEPGRAM_API_KEY", QByteArray("env-key")};
  line("deepgramApiKey")->clear();
  save();
  EXPECT_FALSE(credentials->read(QStringLiteral("deepgramApiKey")).has_value());
  EXPECT_EQ(window->context().settings->deepgram_api_key, std::optional<QString>(QStringLiteral("env-key")));
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Настройки сохранены."));
}

// The store is made unavailable only after start-up, so loading still works and only the save sees
// the failure. The save still succeeds for the file, and the confirmation lists, one line each,
// the secrets that were typed but could not be kept, with their environment variables.
TEST_F(SettingsPageTest, WithoutCredentialStorageTheConfirmationNamesTheVariables) {
  start();
  credentials->set_unavailable(true);
  line("deepgramApiKey")->setText(QStringLiteral("dg-typed-secret"));
  line("syncToken")->setText(QStringLiteral("sync-typed-secret"));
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
  // The typed key is not kept anywhere, so the record has no Deepgram key; the provider signal
  // still fires once because the save succeeded.
  EXPECT_FALSE(window->context().settings->deepgram_api_key.has_value());
  EXPECT_EQ(selected_providers.size(), 1);
}

// A token that comes from the environment fills its field. Saving it back while the store is
// unavailable loses nothing, so the plain confirmation is shown and the record keeps the
// environment value.
TEST_F(SettingsPageTest, WithoutCredentialStorageASecretTheEnvironmentGivesIsNotReported) {
  ScopedEnv env{"HF_TOKEN", QByteArray("hf-from-env")};
  start();
  credentials->set_unavailable(true);
  EXPECT_EQ(line("huggingFaceToken")->text(), QStringLiteral("hf-from-env"));
  save();
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Настройки сохранены."));
  EXPECT_EQ(window->context().settings->huggingface_token, std::optional<QString>(QStringLiteral("hf-from-env")));
}

// A folder at the settings path makes the save fail. The page must show a warning without echoing
// the typed secret, keep the previous record in both the context and the service, and emit no
// provider change.
TEST_F(SettingsPageTest, FailedSaveKeepsThePreviousSettings) {
  start(R"({"whisperModel": "small"})");
  const auto before = window->context().settings;
  // A folder where the settings file should be: the file cannot be replaced.
  QFile::remove(settings_file());
  ASSERT_TRUE(QDir().mkpath(settings_file()));

  line("whisperModel")->setText(QStringLiteral("medium"));
  line("syncToken")->setText(QStringLiteral("never-shown-secret"));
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
  // shown is what the field starts with, typed is what the test enters, and saved is the file
  // value afterwards. For example, sonixLanguage starts as "en" from the file, takes " ", trims to
  // empty and saves the default "ru". Gladia's stored key is retyped unchanged and stays in the
  // store.
  const struct {
    const char* key;
    const char* shown;
    bool secret;
    const char* typed;
    const char* saved;  // in the settings file; "<missing>" for a secret
  } rows[] = {
      {"elevenlabsApiKey", "", true, "xi-typed", "<missing>"},
      {"elevenlabsModel", "scribe_v2", false, "", "scribe_v2"},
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
    QLineEdit* input = qobject_cast<QLineEdit*>(page->field(QString::fromLatin1(row.key)));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->text(), QString::fromUtf8(row.shown));
    EXPECT_EQ(input->echoMode() == QLineEdit::Password, row.secret);
    // Every row is edited before the single save below, so one save writes them all.
    input->setText(QString::fromUtf8(row.typed));
  }
  // A row edited elsewhere has no field here.
  EXPECT_EQ(page->field(QStringLiteral("textAiProvider")), nullptr);
  // The AssemblyAI card starts disabled because no key is stored; after the save it is enabled.
  // Sonix stays disabled because its key was left empty, and Gladia is enabled by its stored key.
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

// The form is the settings table: the data folder, then one field per shown row, named by its
// key, labelled as the page has always labelled it, in the order it has always had.
TEST_F(SettingsPageTest, EveryShownRowHasItsFieldFoundByKey) {
  start();
  // The form is a grid inside the frame named "card"; column 0 holds the labels and column 1 the
  // fields.
  const auto* grid = qobject_cast<QGridLayout*>(page->findChild<QFrame*>(QStringLiteral("card"))->layout());
  ASSERT_NE(grid, nullptr);
  QStringList labels;
  QStringList keys;
  for (int r = 0; r < grid->rowCount(); ++r) {
    QLayoutItem* label = grid->itemAtPosition(r, 0);
    QLayoutItem* cell = grid->itemAtPosition(r, 1);
    // Grid rows without both a label and a field are skipped, so only form rows are counted.
    if (!label || !cell) continue;
    labels << qobject_cast<QLabel*>(label->widget())->text();
    keys << cell->widget()->objectName();
  }
  EXPECT_EQ(labels, QStringList({"Папка данных",
                                 "Ключ Deepgram API",
                                 "Токен Hugging Face для спикеров",
                                 "Модель Deepgram",
                                 "Модель Whisper",
                                 "Режим Whisper",
                                 "Вычисления Whisper",
                                 "Скорость и точность",
                                 "Нейросеть по умолчанию",
                                 "Адрес синхронизации",
                                 "Токен синхронизации",
                                 "Ключ Groq API",
                                 "Модель Groq Whisper",
                                 "Ключ OpenAI API",
                                 "Модель OpenAI Whisper",
                                 "Адрес Whisper-сервера",
                                 "Ключ Whisper-сервера",
                                 "Модель Whisper-сервера",
                                 "Ключ ElevenLabs",
                                 "Модель ElevenLabs Scribe",
                                 "Ключ AssemblyAI",
                                 "Модель AssemblyAI (пусто — выбор сервиса)",
                                 "Ключ Speechmatics",
                                 "Режим Speechmatics (enhanced или standard)",
                                 "Ключ Gladia",
                                 "Ключ Sonix",
                                 "Язык записей для Sonix",
                                 "Облачных заданий одновременно",
                                 "Оформление",
                                 "Порог низкой уверенности"}));
  // The first form row is the data folder label, which is not a settings row; hence shown + 1
  // equals the label count below.
  EXPECT_EQ(keys.first(), QStringLiteral("rootValue"));
  EXPECT_EQ(qobject_cast<QLabel*>(grid->itemAtPosition(0, 0)->widget())->objectName(), QStringLiteral("formLabel"));

  int shown = 0;
  // Hidden rows must have no field. Each shown row's label must sit at the same position as its
  // key, tying every label to the field beside it.
  for (const SettingRow& row : settings_table()) {
    SCOPED_TRACE(row.key.toStdString());
    QWidget* field = page->field(row.key);
    if (row.field.widget == SettingWidget::Hidden) {
      EXPECT_EQ(field, nullptr);
      continue;
    }
    ++shown;
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->objectName(), row.key);
    EXPECT_EQ(labels.indexOf(row.field.label), keys.indexOf(row.key));
    if (row.kind == SettingKind::Secret) {
      ASSERT_NE(qobject_cast<QLineEdit*>(field), nullptr);
      EXPECT_EQ(qobject_cast<QLineEdit*>(field)->echoMode(), QLineEdit::Password);
    }
  }
  EXPECT_EQ(shown + 1, labels.size());
  EXPECT_EQ(line("whisperServerUrl")->placeholderText(), QStringLiteral("http://gpu-box:8080/v1"));
  EXPECT_EQ(line("whisperServerApiKey")->placeholderText(), QStringLiteral("если сервер требует ключ"));
}

// Every field edited and saved lands in the record and the file under its key; every secret
// lands in the credential store and never in the file.
TEST_F(SettingsPageTest, EditsOfEveryFieldLandInTheStoredSettings) {
  // Drives every field by its widget type, records the value each should store, then checks the
  // record, the file and the credential store in one pass.
  start();
  std::vector<std::pair<QString, QString>> expected;  // key, the value stored
  for (const SettingRow& row : settings_table()) {
    QWidget* field = page->field(row.key);
    if (!field) continue;
    QString value;
    if (auto* edit = qobject_cast<QLineEdit*>(field)) {
      value = (row.kind == SettingKind::Secret ? QStringLiteral("secret-") : QStringLiteral("typed-")) + row.key;
      // Address rows get "//" appended and every value gets two leading spaces. For example,
      // syncUrl is typed as "  typed-syncUrl//" and is expected back as "typed-syncUrl".
      edit->setText(QStringLiteral("  ") + value + (row.field.address ? QStringLiteral("//") : QString()));
    } else if (auto* choice = qobject_cast<QComboBox*>(field)) {
      // The last item is chosen, and the expected value is its item data, the stored id, not the
      // visible label.
      choice->setCurrentIndex(choice->count() - 1);
      value = choice->currentData().toString();
    } else if (auto* box = qobject_cast<QSpinBox*>(field)) {
      // One below the maximum. If the maximum is 8, the box is set to 7 and "7" is expected.
      box->setValue(box->maximum() - 1);
      value = QString::number(box->maximum() - 1);
    } else if (auto* box = qobject_cast<QDoubleSpinBox*>(field)) {
      box->setValue(0.35);
      value = QStringLiteral("0.35");
    } else {
      // A widget type with no edit here fails the test rather than being skipped.
      ADD_FAILURE() << "no edit for " << row.key.toStdString();
    }
    expected.emplace_back(row.key, value);
  }
  save();
  ASSERT_EQ(dialogs->boxes.back().text, QStringLiteral("Настройки сохранены."));
  const QByteArray file = read_bytes(settings_file());
  EXPECT_FALSE(file.contains("secret-"));
  const auto record = window->context().settings;
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key.toStdString());
    EXPECT_EQ(record->value_for_key(key), value);
    // secret_settings_keys() decides where a value must live: secrets only in the store,
    // everything else in the file.
    if (secret_settings_keys().contains(key)) {
      EXPECT_EQ(saved(key.toLatin1().constData()), "<missing>");
      EXPECT_EQ(credentials->read(key), std::optional<QString>(value));
    } else {
      EXPECT_EQ(saved(key.toLatin1().constData()), value.toStdString());
    }
  }
  // The window underlines by the saved threshold.
  EXPECT_DOUBLE_EQ(window->job_view()->timed_text()->low_confidence_below(), 0.35);
}

// The threshold loads from the file into both the spin box and the timed text view. Editing the
// box changes nothing until save; saving writes "0.8" and applies it.
TEST_F(SettingsPageTest, TheThresholdStartsFromTheFileAndIsApplied) {
  start(R"({"lowConfidenceThreshold": "0.45"})");
  auto* box = field_as<QDoubleSpinBox>("lowConfidenceThreshold");
  EXPECT_DOUBLE_EQ(box->value(), 0.45);
  EXPECT_DOUBLE_EQ(window->job_view()->timed_text()->low_confidence_below(), 0.45);
  box->setValue(0.8);
  // Nothing changes until the form is saved.
  EXPECT_DOUBLE_EQ(window->job_view()->timed_text()->low_confidence_below(), 0.45);
  save();
  EXPECT_EQ(saved("lowConfidenceThreshold"), "0.8");
  EXPECT_DOUBLE_EQ(window->job_view()->timed_text()->low_confidence_below(), 0.8);
}

// A new setting is one row: a page given one more row shows its field, refuses a value its
// check refuses with the row's own message and saves nothing, and saves a good value.
TEST_F(SettingsPageTest, AValueTheRowRefusesIsNotSavedAndTheRowSaysWhy) {
  start(R"({"whisperModel": "small"})");
  // Starts from the standard table and appends one row, so the extra page shows every usual field
  // plus the new one.
  std::vector<SettingRow> rows = settings_table();
  SettingRow retries;
  retries.key = QStringLiteral("retriesAtMost");
  retries.default_value = QStringLiteral("2");
  // Returning nullopt refuses a value, and the page then shows the row's refusal text; returning a
  // value accepts it. For example, "9" parses but is above 5, so it is refused.
  retries.check = [](const QString& value) -> std::optional<QString> {
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok || number < 1 || number > 5) return std::nullopt;
    return value;
  };
  retries.field.label = QStringLiteral("Повторов не больше");
  retries.field.widget = SettingWidget::Text;
  retries.field.group = QStringLiteral("Задания");
  retries.field.refusal = QStringLiteral("Повторов не больше: введите целое число от 1 до 5.");
  rows.push_back(retries);
  // The extra page shares the window's context, so its saves replace the same record and write the
  // same file as the window's own page.
  SettingsPage extra(window->context(), rows);
  auto* input = qobject_cast<QLineEdit*>(extra.field(retries.key));
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->objectName(), retries.key);

  const auto before = window->context().settings;
  const QByteArray file_before = read_bytes(settings_file());
  // whisperModel is also edited, to show that a refusal saves none of the other edits either: both
  // the record pointer and the file bytes must stay unchanged.
  qobject_cast<QLineEdit*>(extra.field(QStringLiteral("whisperModel")))->setText(QStringLiteral("medium"));
  for (const char* bad : {"много", "9"}) {
    SCOPED_TRACE(bad);
    input->setText(QString::fromUtf8(bad));
    extra.save_settings_button()->click();
    ASSERT_FALSE(dialogs->boxes.empty());
    EXPECT_EQ(dialogs->boxes.back().kind, QStringLiteral("warning"));
    EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Повторов не больше: введите целое число от 1 до 5."));
    EXPECT_EQ(window->context().settings, before);
    EXPECT_EQ(read_bytes(settings_file()), file_before);
  }
  // With the spaces, the accepted value is saved as "4", and the pending whisperModel edit is
  // saved with it.
  input->setText(QStringLiteral(" 4 "));
  extra.save_settings_button()->click();
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Настройки сохранены."));
  EXPECT_EQ(saved("retriesAtMost"), "4");
  EXPECT_EQ(saved("whisperModel"), "medium");
}

// The folder and check kinds, on rows a page is given: a folder is picked through the folder
// dialog and saved as the path; a check box saves "true" or "false".
TEST_F(SettingsPageTest, FolderAndCheckFieldsSaveWhatWasChosen) {
  start();
  std::vector<SettingRow> rows = settings_table();
  // The exportsDir row is switched to a folder field, giving it a label and group so the page
  // shows it.
  for (SettingRow& row : rows) {
    if (row.key != QLatin1String("exportsDir")) continue;
    row.field.label = QStringLiteral("Папка экспорта");
    row.field.widget = SettingWidget::Folder;
    row.field.group = QStringLiteral("Задания");
  }
  // The new row sets no default value, and its check box starts unchecked.
  SettingRow flag;
  flag.key = QStringLiteral("askBeforeDeleting");
  flag.field.label = QStringLiteral("Спрашивать перед удалением");
  flag.field.widget = SettingWidget::Check;
  flag.field.group = QStringLiteral("Задания");
  rows.push_back(flag);
  SettingsPage extra(window->context(), rows);

  auto* folder = qobject_cast<QLineEdit*>(extra.field(QStringLiteral("exportsDir")));
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->text(), QDir::toNativeSeparators(window->context().settings->exports_dir));
  const QString chosen = tmp.file(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QDir().mkpath(chosen));
  // The recording dialogs answer the next folder dialog with this path.
  dialogs->directory_answers.push_back(chosen);
  // The pick button is looked up inside the folder field's parent widget.
  auto* pick = folder->parentWidget()->findChild<QPushButton*>();
  ASSERT_NE(pick, nullptr);
  pick->click();
  EXPECT_EQ(folder->text(), QDir::toNativeSeparators(chosen));

  auto* check = qobject_cast<QCheckBox*>(extra.field(flag.key));
  ASSERT_NE(check, nullptr);
  EXPECT_FALSE(check->isChecked());
  check->setChecked(true);
  extra.save_settings_button()->click();
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Настройки сохранены."));
  // The chosen folder is saved with native separators, the same form the field shows.
  EXPECT_EQ(saved("exportsDir"), QDir::toNativeSeparators(chosen).toStdString());
  EXPECT_EQ(window->context().settings->exports_dir, QDir::toNativeSeparators(chosen));
  EXPECT_EQ(saved("askBeforeDeleting"), "true");
  // Unchecking and saving again overwrites the flag with "false".
  check->setChecked(false);
  extra.save_settings_button()->click();
  EXPECT_EQ(saved("askBeforeDeleting"), "false");
}
