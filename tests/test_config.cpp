/*
 * Exercises the loading and saving of LocalSettings under a temporary root. Secrets go to a memory
 * credential store, and every environment variable the settings read is emptied first. Each test
 * writes data/settings.json under that root, calls LocalSettings::load, and checks the resulting
 * fields, warnings or thrown SettingsError. Save tests read the file back as ordered JSON to check
 * key order and exact format. Free helpers for paths, the default root and the default prompts are
 * called directly and checked against worked cases.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

#include "core/ai_processing.h"
#include "core/processing.h"
#include "core/text.h"
#include "settings/config.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::read_bytes;
using glasopis::testing::ScopedEnv;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;

namespace {

// Every environment variable that settings read, cleared for the test's life.
struct CleanEnvironment {
  // Storing pointers means the vector never copies or moves a ScopedEnv as it grows, so the guard
  // type needs no move support.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanEnvironment() {
    for (const char* name :
         {"DEEPGRAM_API_KEY",     "GROQ_API_KEY",       "OPENAI_API_KEY",         "HF_TOKEN",
          "HUGGINGFACE_TOKEN",    "WHISPER_DEVICE",     "WHISPER_COMPUTE_TYPE",   "DEEPGRAM_MODEL",
          "GROQ_MODEL",           "OPENAI_MODEL",       "OLLAMA_MODEL",           "WHISPER_MODEL",
          "TEXT_AI_PROVIDER",     "LOCAL_SYNC_URL",     "LOCAL_SYNC_TOKEN",       "GROQ_WHISPER_MODEL",
          "OPENAI_WHISPER_MODEL", "WHISPER_SERVER_URL", "WHISPER_SERVER_API_KEY", "WHISPER_SERVER_MODEL"}) {
      // Passing std::nullopt clears the variable for the test's life, so a value from the
      // developer's shell cannot change the defaults the tests expect.
      vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
};

// Each test gets a fresh temporary folder, a fresh memory store and a cleared environment; root()
// names a Glasopis folder inside it that load creates on demand.
class Settings : public ::testing::Test {
 protected:
  // Declared first, so members are built in this order: the environment is cleared before the
  // folder and store exist, and it is put back last.
  CleanEnvironment env;
  TempDir tmp;
  // Handed to every load, so secrets are read from and written to memory; tests also call read,
  // write and set_unavailable on it directly.
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  QString root() const { return tmp.file(QStringLiteral("Glasopis")); }
  QString settings_file() const { return root() + QStringLiteral("/data/settings.json"); }
  void write_settings(const QByteArray& json) { write_bytes(settings_file(), json); }
  // Each call reads the file from disk again, so one test body may rewrite the settings between
  // loads to try many cases.
  LocalSettings load() { return LocalSettings::load(root(), store); }
  // ordered_json keeps keys in file order, so items() can be compared against settings_keys() in
  // the save test.
  nlohmann::ordered_json saved_json() {
    const QByteArray bytes = read_bytes(settings_file());
    return nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
  }
};

}  // namespace

// Without a settings file every field comes from built-in defaults, the folder tree is created,
// and no file is written.
TEST_F(Settings, WithoutFileEverythingComesFromDefaultsAndFoldersAreCreated) {
  const LocalSettings s = load();
  // root_dir is the canonical path of the root, which exists once load has created it.
  EXPECT_EQ(s.root_dir, QFileInfo(root()).canonicalFilePath());
  EXPECT_EQ(s.database_path, s.root_dir + QStringLiteral("/data/local-transcriber.sqlite"));
  EXPECT_EQ(s.exports_dir, s.root_dir + QStringLiteral("/Архив транскрипций"));
  EXPECT_EQ(s.deepgram_model, QStringLiteral("nova-3"));
  EXPECT_EQ(s.groq_model, QStringLiteral("llama-3.3-70b-versatile"));
  EXPECT_EQ(s.openai_model, QStringLiteral("gpt-4o-mini"));
  EXPECT_EQ(s.ollama_model, QStringLiteral("gemma3:12b"));
  EXPECT_EQ(s.whisper_model, QStringLiteral("large-v3"));
  EXPECT_EQ(s.whisper_device, QStringLiteral("cpu"));
  EXPECT_EQ(s.whisper_compute_type, QStringLiteral("int8"));
  EXPECT_EQ(s.default_provider, QStringLiteral("local_whisper"));
  EXPECT_EQ(s.text_ai_provider, QStringLiteral("codex_cli"));
  EXPECT_EQ(s.prompts.value(QStringLiteral("guide")), LEARNING_GUIDE_PROMPT);
  EXPECT_EQ(s.prompts.value(QStringLiteral("faq")), DEFAULT_FAQ_PROMPT);
  EXPECT_FALSE(s.deepgram_api_key.has_value());
  EXPECT_FALSE(s.sync_token.has_value());
  // The default sync URL already follows the rule that SyncUrlLosesEveryTrailingSlash checks for
  // stored values.
  EXPECT_FALSE(s.sync_url.endsWith(QLatin1Char('/')));
  EXPECT_TRUE(s.sync_url.startsWith(QStringLiteral("https://")));
  for (const QString& dir : {s.root_dir, s.root_dir + QStringLiteral("/data"), s.audio_cache_dir, s.screenshots_dir,
                             s.exports_dir, s.models_dir}) {
    EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
  }
  // Loading alone never creates the file; only save_updates writes it.
  EXPECT_FALSE(QFileInfo::exists(settings_file()));
}

// A UTF-8 byte-order mark at the very start is dropped before parsing, so a file saved with one
// yields the same values as one without.
TEST_F(Settings, ByteOrderMarkIsSkipped) {
  const QByteArray body = R"({"deepgramModel": "nova-2", "whisperModel": "small"})";
  write_settings(body);
  const LocalSettings plain = load();
  write_settings("\xEF\xBB\xBF" + body);
  const LocalSettings with_bom = load();
  EXPECT_EQ(with_bom.deepgram_model, QStringLiteral("nova-2"));
  // The expected value comes from the plain load rather than a literal, so the check is that both
  // files parsed the same way past the mark.
  EXPECT_EQ(with_bom.whisper_model, plain.whisper_model);
}

// An empty string, null, false or 0 in the file does not count as a value. Such a key falls
// through to its environment variable and then to its default. whisperModel and openaiModel go
// straight to defaults because their variables were cleared.
TEST_F(Settings, EmptyValuesFallBackToEnvironmentThenDefault) {
  ScopedEnv model("DEEPGRAM_MODEL", QByteArray("nova-env"));
  ScopedEnv device("WHISPER_DEVICE", QByteArray(""));
  ScopedEnv key("DEEPGRAM_API_KEY", QByteArray("env-key"));
  ScopedEnv groq("GROQ_API_KEY", QByteArray(""));
  write_settings(R"({"deepgramModel": "", "deepgramApiKey": "", "groqApiKey": null, "guidePrompt": "",
                     "whisperModel": false, "openaiModel": 0})");
  const LocalSettings s = load();
  // The file's empty deepgramModel is skipped and DEEPGRAM_MODEL supplies "nova-env".
  EXPECT_EQ(s.deepgram_model, QStringLiteral("nova-env"));
  // An empty environment value still counts for plain values (Windows keeps no empty variable:
  // setting one to "" removes it)...
#ifndef Q_OS_WIN
  EXPECT_EQ(s.whisper_device, QString());
#endif
  // ...but a secret never loads as an empty text.
  EXPECT_EQ(s.deepgram_api_key, std::optional<QString>(QStringLiteral("env-key")));
  // groqApiKey is null in the file and GROQ_API_KEY is empty, so the secret has no value at all
  // rather than an empty text.
  EXPECT_FALSE(s.groq_api_key.has_value());
  EXPECT_EQ(s.prompts.value(QStringLiteral("guide")), LEARNING_GUIDE_PROMPT);
  EXPECT_EQ(s.whisper_model, QStringLiteral("large-v3"));
  EXPECT_EQ(s.openai_model, QStringLiteral("gpt-4o-mini"));
}

// A secret is taken from the credential store first, then the file, then the environment. For groq
// the store beats the file. For the second key the store is empty, so the file beats
// OPENAI_API_KEY. The token has neither store nor file entry, so HUGGINGFACE_TOKEN supplies it.
TEST_F(Settings, SecretsPreferCredentialStoreThenFileThenEnvironment) {
  // Unset on purpose, so only the second variable name can supply the token.
  ScopedEnv hf("HF_TOKEN", std::nullopt);
  ScopedEnv hf2("HUGGINGFACE_TOKEN", QByteArray("hf-second"));
  ScopedEnv openai("OPENAI_API_KEY", QByteArray("env-openai"));
  store->write(QStringLiteral("groqApiKey"), QStringLiteral("stored-groq"));
  write_settings(R"({"groqApiKey": "file-groq", "openaiApiKey": "file-openai"})");
  const LocalSettings s = load();
  EXPECT_EQ(s.groq_api_key.value_or(QString()), QStringLiteral("stored-groq"));
  EXPECT_EQ(s.openai_api_key.value_or(QString()), QStringLiteral("file-openai"));
  EXPECT_EQ(s.huggingface_token.value_or(QString()), QStringLiteral("hf-second"));
}

TEST_F(Settings, WhisperApiSettingsAndTheCloudJobLimit) {
  {
    const LocalSettings s = load();
    EXPECT_EQ(s.groq_whisper_model, QStringLiteral("whisper-large-v3-turbo"));
    EXPECT_EQ(s.openai_whisper_model, QStringLiteral("whisper-1"));
    EXPECT_EQ(s.whisper_server_model, QStringLiteral("whisper-1"));
    EXPECT_TRUE(s.whisper_server_url.isEmpty());
    EXPECT_FALSE(s.whisper_server_api_key.has_value());
    // Without a stored value, three cloud jobs may run at once.
    EXPECT_EQ(s.cloud_jobs_limit(), 3);
  }
  {
    ScopedEnv url("WHISPER_SERVER_URL", QByteArray("http://gpu-box:8080/v1"));
    ScopedEnv key("WHISPER_SERVER_API_KEY", QByteArray("server-env-key"));
    ScopedEnv model("GROQ_WHISPER_MODEL", QByteArray("whisper-large-v3"));
    const LocalSettings s = load();
    EXPECT_EQ(s.whisper_server_url, QStringLiteral("http://gpu-box:8080/v1"));
    EXPECT_EQ(s.whisper_server_api_key, std::optional<QString>(QStringLiteral("server-env-key")));
    EXPECT_EQ(s.groq_whisper_model, QStringLiteral("whisper-large-v3"));
    // The server key is listed as a secret, so saving keeps it out of the file like the other
    // secret keys.
    EXPECT_TRUE(secret_settings_keys().contains(QStringLiteral("whisperServerApiKey")));
  }
  // The limit stays within 1 to 8. For example, "9" is cut down to 8, while "0" and "-2" are
  // raised to 1. " 4 " is trimmed to 4. A word or "2.5" is not a whole number, so the default 3
  // applies.
  const struct {
    const char* stored;
    int limit;
  } cases[] = {{"1", 1}, {"5", 5}, {"8", 8}, {"9", 8}, {"0", 1}, {"-2", 1}, {" 4 ", 4}, {"много", 3}, {"2.5", 3}};
  for (const auto& c : cases) {
    // The value is stored here as a JSON string; numeric and array JSON values are covered in the
    // warnings test.
    write_settings(QStringLiteral(R"({"cloudJobsAtOnce": "%1"})").arg(QString::fromUtf8(c.stored)).toUtf8());
    EXPECT_EQ(load().cloud_jobs_limit(), c.limit) << c.stored;
  }
}

// The threshold is trimmed and clamped to the range 0 to 1, so "3" gives 1.0. Text that does not
// parse gives kLowConfidenceDefault.
TEST_F(Settings, LowConfidenceThresholdIsANumberFromZeroToOne) {
  const struct {
    const char* stored;
    double below;
  } cases[] = {{"0.25", 0.25}, {" 0.7 ", 0.7}, {"0", 0.0}, {"1", 1.0}, {"3", 1.0}, {"много", kLowConfidenceDefault}};
  for (const auto& c : cases) {
    write_settings(QStringLiteral(R"({"lowConfidenceThreshold": "%1"})").arg(QString::fromUtf8(c.stored)).toUtf8());
    // DOUBLE_EQ allows the rounding that parsing "0.7" or "0.25" can introduce.
    EXPECT_DOUBLE_EQ(load().low_confidence_below(), c.below) << c.stored;
  }
}

// Each case checks the value value_for_key reports and the single warning. 12 is a valid integer
// out of range, so it is clamped to 8. 99999999999 is refused outright and takes the default 3,
// rather than being clamped like 12. An array, an object or a number where text is required, or a
// name outside the allowed set, falls back to its default. Valid values such as 4, " 4 " or "dark"
// must give no warning.
TEST_F(Settings, ValuesOfTheWrongTypeOrOutOfRangeFallBackWithAWarningNamingTheKey) {
  const struct {
    const char* file;
    const char* key;
    const char* value;    // what the record holds
    const char* warning;  // a part of the one warning; nullptr: none
  } cases[] = {
      {R"({"cloudJobsAtOnce": 99999999999})", "cloudJobsAtOnce", "3",
       "«99999999999» не подходит; взято значение по умолчанию «3»"},
      {R"({"cloudJobsAtOnce": "99999999999"})", "cloudJobsAtOnce", "3", "не подходит"},
      {R"({"cloudJobsAtOnce": [4]})", "cloudJobsAtOnce", "3", "не подходит"},
      {R"({"cloudJobsAtOnce": 12})", "cloudJobsAtOnce", "8", "вне допустимых пределов; взято «8»"},
      {R"({"cloudJobsAtOnce": "много"})", "cloudJobsAtOnce", "3", "не подходит"},
      {R"({"cloudJobsAtOnce": 4})", "cloudJobsAtOnce", "4", nullptr},
      {R"({"cloudJobsAtOnce": " 4 "})", "cloudJobsAtOnce", "4", nullptr},
      {R"({"defaultProvider": ["x"]})", "defaultProvider", "local_whisper", "должно быть текстом"},
      {R"({"deepgramModel": {"name": "nova-2"}})", "deepgramModel", "nova-3", "должно быть текстом"},
      {R"({"guidePrompt": 42})", "guidePrompt", nullptr, "взято значение по умолчанию."},
      {R"({"textAiProvider": "chatgpt"})", "textAiProvider", "codex_cli", "«chatgpt» не подходит"},
      {R"({"appearance": "purple"})", "appearance", "system", "не подходит"},
      {R"({"appearance": "dark"})", "appearance", "dark", nullptr},
      {R"({"whisperSpeed": true})", "whisperSpeed", "auto", "не подходит"},
      {R"({"whisperDevice": "gpu"})", "whisperDevice", "cpu", "не подходит"},
      {R"({})", "lowConfidenceThreshold", "0.6", nullptr},
      {R"({"lowConfidenceThreshold": "0.35"})", "lowConfidenceThreshold", "0.35", nullptr},
      {R"({"lowConfidenceThreshold": 0.8})", "lowConfidenceThreshold", "0.8", nullptr},
      {R"({"lowConfidenceThreshold": "1.5"})", "lowConfidenceThreshold", "1", "вне допустимых пределов; взято «1»"},
      {R"({"lowConfidenceThreshold": "-0.2"})", "lowConfidenceThreshold", "0", "вне допустимых пределов; взято «0»"},
      {R"({"lowConfidenceThreshold": "низкий"})", "lowConfidenceThreshold", "0.6",
       "«низкий» не подходит; взято значение по умолчанию «0.6»"},
      {R"({"lowConfidenceThreshold": "nan"})", "lowConfidenceThreshold", "0.6", "не подходит"},
  };
  // SCOPED_TRACE tags every failure inside the loop with the file text of the case that produced
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_settings(c.file);
    const LocalSettings s = load();
    const QString key = QString::fromLatin1(c.key);
    // A null value skips the value check, as for guidePrompt, whose default text is compared
    // separately after the loop.
    if (c.value) {
      EXPECT_EQ(s.value_for_key(key), QString::fromUtf8(c.value));
    }
    // A valid value must load with no warnings; any stray one is printed in the failure message.
    if (!c.warning) {
      EXPECT_TRUE(s.warnings.isEmpty()) << s.warnings.join('\n').toStdString();
      continue;
    }
    // A fatal assertion returns from the whole test, skipping later cases, so warnings[0] is never
    // read from an empty list.
    ASSERT_EQ(s.warnings.size(), 1);
    EXPECT_TRUE(s.warnings[0].startsWith(QStringLiteral("Настройка %1").arg(key))) << s.warnings[0].toStdString();
    EXPECT_TRUE(s.warnings[0].contains(QString::fromUtf8(c.warning))) << s.warnings[0].toStdString();
    // Each warning is a single line.
    EXPECT_FALSE(s.warnings[0].contains(QLatin1Char('\n')));
  }
  // The prompt fell back to its default text, which the warning does not quote in full.
  write_settings(R"({"guidePrompt": 42})");
  EXPECT_EQ(load().prompts.value(QStringLiteral("guide")), LEARNING_GUIDE_PROMPT);

  // The environment is checked too, and the warning names the variable.
  ScopedEnv provider("TEXT_AI_PROVIDER", QByteArray("gpt"));
  write_settings("{}");
  const LocalSettings s = load();
  EXPECT_EQ(s.text_ai_provider, QStringLiteral("codex_cli"));
  // The exact text pins the format: key, source variable, the rejected value and the default, both
  // quoted.
  EXPECT_EQ(s.warnings,
            QStringList{QStringLiteral("Настройка textAiProvider (переменная окружения TEXT_AI_PROVIDER): "
                                       "значение «gpt» не подходит; взято значение по умолчанию «codex_cli».")});
}

// A secret of the wrong type is dropped and named in a warning, but its value is never quoted, so
// it cannot leak through warnings. Other secrets in the same file still load.
TEST_F(Settings, ASecretOfTheWrongTypeIsNamedButNeverQuoted) {
  write_settings(R"({"deepgramApiKey": ["dg-secret-value"], "groqApiKey": "gsk-ok"})");
  const LocalSettings s = load();
  EXPECT_FALSE(s.deepgram_api_key.has_value());
  EXPECT_EQ(s.groq_api_key.value_or(QString()), QStringLiteral("gsk-ok"));
  ASSERT_EQ(s.warnings.size(), 1);
  EXPECT_TRUE(s.warnings[0].startsWith(QStringLiteral("Настройка deepgramApiKey: "))) << s.warnings[0].toStdString();
  EXPECT_FALSE(s.warnings[0].contains(QStringLiteral("dg-secret-value")));
}

// Traced from the cases: int8_float16 becomes float16 on both cpu and cuda, and int8 becomes
// float16 on cuda but stays int8 on cpu and auto. float32 is kept as stored.
TEST_F(Settings, ComputeTypeRule) {
  struct Case {
    const char* device;
    const char* compute;
    const char* expected;
  };
  const Case cases[] = {{"cpu", "int8_float16", "float16"}, {"cuda", "int8_float16", "float16"},
                        {"cuda", "int8", "float16"},        {"cpu", "int8", "int8"},
                        {"cuda", "float32", "float32"},     {"auto", "int8", "int8"}};
  for (const Case& c : cases) {
    write_settings(QStringLiteral(R"({"whisperDevice": "%1", "whisperComputeType": "%2"})")
                       .arg(QString::fromLatin1(c.device), QString::fromLatin1(c.compute))
                       .toUtf8());
    EXPECT_EQ(load().whisper_compute_type, QString::fromLatin1(c.expected)) << c.device << " " << c.compute;
  }
}

// Every trailing slash is removed, not just one, so "app///" becomes "app".
TEST_F(Settings, SyncUrlLosesEveryTrailingSlash) {
  write_settings(R"({"syncUrl": "https://example.org/app///"})");
  EXPECT_EQ(load().sync_url, QStringLiteral("https://example.org/app"));
}

// _load_path moves a path inside a sibling folder named Transcriber, next to the root, to the same
// place under the root, and drops a trailing slash. A sibling with another name such as
// Transcriber2, or any relative path, is returned unchanged.
TEST_F(Settings, PathRules) {
  const QString r = QDir(tmp.path()).filePath(QStringLiteral("Glasopis"));
  const QString parent = tmp.path();
  struct Case {
    QString stored;
    QString expected;
  };
  const Case cases[] = {
      {parent + QStringLiteral("/Transcriber/models"), r + QStringLiteral("/models")},
      {parent + QStringLiteral("/Transcriber"), r},
      {parent + QStringLiteral("/Transcriber2/models"), parent + QStringLiteral("/Transcriber2/models")},
      {parent + QStringLiteral("/Transcriber/a/b/"), r + QStringLiteral("/a/b")},
      {QStringLiteral("models-here"), QStringLiteral("models-here")},
      {QStringLiteral("Transcriber/models"), QStringLiteral("Transcriber/models")},
  };
  for (const Case& c : cases) {
    // (A moved path comes back in the system's own separators.)
    EXPECT_EQ(QDir::fromNativeSeparators(_load_path(c.stored, QStringLiteral("default"), r)), c.expected)
        << c.stored.toStdString();
  }
  // With no stored value the default is returned as given.
  EXPECT_EQ(_load_path(std::nullopt, QStringLiteral("default"), r), QStringLiteral("default"));
  // A root folder without a final name leaves every path alone.
  EXPECT_EQ(_migrate_legacy_sibling_path(QStringLiteral("/Transcriber/x"), QStringLiteral("/")),
            QStringLiteral("/Transcriber/x"));
  // A stored exports folder named exports, either under the root or under the old sibling, is
  // replaced by the root's archive folder; any other folder name is kept.
  EXPECT_EQ(QDir::fromNativeSeparators(_load_exports_dir(r + QStringLiteral("/exports/"), r)),
            r + QStringLiteral("/Архив транскрипций"));
  EXPECT_EQ(QDir::fromNativeSeparators(_load_exports_dir(parent + QStringLiteral("/Transcriber/exports"), r)),
            r + QStringLiteral("/Архив транскрипций"));
  EXPECT_EQ(QDir::fromNativeSeparators(_load_exports_dir(r + QStringLiteral("/my-exports"), r)),
            r + QStringLiteral("/my-exports"));
}

// Each bad file makes load throw SettingsError: text that is not JSON, a top-level array, a UTF-16
// mark, or a doubled UTF-8 mark. A databasePath of the wrong type also throws, unlike the keys
// that only warn.
TEST_F(Settings, BadFilesFailWithoutWriting) {
  // A second byte-order mark is not skipped the way the first one is.
  const QList<QByteArray> bad = {"{not json", "[1, 2]", "\xff\xfe{}", R"({"databasePath": 5})",
                                 "\xEF\xBB\xBF\xEF\xBB\xBF{}"};
  for (const QByteArray& content : bad) {
    write_settings(content);
    EXPECT_THROW(load(), SettingsError) << content.toStdString();
    // A failed load leaves the file exactly as it was, byte for byte.
    EXPECT_EQ(read_bytes(settings_file()), content);
  }
}

// default_root_dir treats an empty LOCAL_TRANSCRIBER_ROOT like an unset one, and returns a
// non-empty value unchanged.
TEST_F(Settings, AnEmptyRootVariableMeansTheDefaultRoot) {
  ScopedEnv empty("LOCAL_TRANSCRIBER_ROOT", QByteArray(""));
#ifdef Q_OS_WIN
  EXPECT_EQ(default_root_dir(), QStringLiteral("D:\\Glasopis"));  // a development build's root on Windows
#else
  EXPECT_EQ(default_root_dir(), QDir(QDir::homePath()).filePath(QStringLiteral("Glasopis")));
#endif
  ScopedEnv set("LOCAL_TRANSCRIBER_ROOT", root().toUtf8());
  EXPECT_EQ(default_root_dir(), root());
}

// The root does not exist yet but its path runs through a symbolic link. The first load resolves
// it to the link target's canonical path, and a second load of the same path gives the same root
// and database path.
TEST_F(Settings, LinksInARootThatDoesNotExistYetAreResolvedOnTheFirstRun) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << "QFile::link makes a shortcut (.lnk) on Windows, which paths do not pass through";
#endif
  const QString target = tmp.file(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QDir().mkpath(target));
  const QString link = tmp.file(QStringLiteral("link"));
  ASSERT_TRUE(QFile::link(target, link));
  const QString canonical_target = QFileInfo(target).canonicalFilePath();
  const QString fresh = link + QStringLiteral("/fresh/root");
  const LocalSettings first = LocalSettings::load(fresh, store);
  EXPECT_EQ(first.root_dir, canonical_target + QStringLiteral("/fresh/root"));
  const LocalSettings second = LocalSettings::load(fresh, store);
  EXPECT_EQ(second.root_dir, first.root_dir);
  EXPECT_EQ(second.database_path, first.database_path);
}

// A plain file where the models folder must be created makes load throw instead of going on.
TEST_F(Settings, FolderBlockedByAFileFailsToLoad) {
  write_bytes(root() + QStringLiteral("/models"), "in the way");
  EXPECT_THROW(load(), SettingsError);
}

// Saving writes keys in settings_keys() order with secret keys left out, then appends unknown keys
// from the updates. The file has two-space indents, no byte-order mark, no final newline and no
// trailing spaces. A nullopt update keeps the current value; for ollamaModel that is its default.
// An empty text is written as "".
TEST_F(Settings, SaveWritesEveryKeyInOrderInTheExactFormat) {
  const LocalSettings s = load();
  const LocalSettings saved = s.save_updates({{QStringLiteral("whisperDevice"), QStringLiteral("cuda")},
                                              {QStringLiteral("whisperComputeType"), QStringLiteral("int8")},
                                              {QStringLiteral("ollamaModel"), std::nullopt},
                                              {QStringLiteral("groqModel"), QStringLiteral("")},
                                              {QStringLiteral("deepgramApiKey"), QStringLiteral("secret-dg")},
                                              {QStringLiteral("extraKey"), QStringLiteral("Привет")}});
  QByteArray bytes = read_bytes(settings_file());
#ifdef Q_OS_WIN
  // Written with the system's line endings, CR LF, every one of them.
  EXPECT_EQ(bytes.count("\r\n"), bytes.count('\n'));
  // Normalised so the checks below hold on every platform.
  bytes.replace("\r\n", "\n");
#endif
  EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
  EXPECT_FALSE(bytes.endsWith("\n"));
  EXPECT_TRUE(bytes.startsWith("{\n  \"databasePath\": \""));
  EXPECT_TRUE(bytes.contains("\"extraKey\": \"Привет\"\n}"));
  EXPECT_FALSE(bytes.contains("secret-dg"));
  EXPECT_FALSE(bytes.contains("deepgramApiKey"));
  EXPECT_FALSE(bytes.contains(" \n"));
  const auto json = saved_json();
  QStringList keys;
  for (const auto& [k, v] : json.items()) keys << QString::fromStdString(k);
  QStringList expected = settings_keys();
  for (const QString& secret : secret_settings_keys()) expected.removeAll(secret);
  expected << QStringLiteral("extraKey");
  EXPECT_EQ(keys, expected);
  // cuda with int8 was saved as float16, so the compute-type rule runs before the file is written.
  EXPECT_EQ(json["whisperComputeType"], "float16");
  EXPECT_EQ(json["whisperDevice"], "cuda");
  EXPECT_EQ(json["ollamaModel"], "gemma3:12b");
  EXPECT_EQ(json["groqModel"], "");
  EXPECT_EQ(json["guidePrompt"], to_utf8(LEARNING_GUIDE_PROMPT));
  // The empty text stored for groqModel loads as the default again.
  EXPECT_EQ(saved.groq_model, QStringLiteral("llama-3.3-70b-versatile"));
  // The secret reaches both the returned record and the credential store, though not the file.
  EXPECT_EQ(saved.deepgram_api_key.value_or(QString()), QStringLiteral("secret-dg"));
  EXPECT_EQ(store->read(QStringLiteral("deepgramApiKey")).value_or(QString()), QStringLiteral("secret-dg"));
  // The record the save was called on does not change.
  EXPECT_EQ(s.whisper_device, QStringLiteral("cpu"));
  // Unknown keys of the old file are not carried over by the next save.
  const LocalSettings again = saved.save_updates({});
  EXPECT_FALSE(saved_json().contains("extraKey"));
  // The second save is made only for its effect on the file.
  Q_UNUSED(again);
}

// A secret found in plain text in the file moves to the credential store on the next save and
// leaves the file. The returned record still holds it.
TEST_F(Settings, PlainSecretMovesToCredentialStoreOnSave) {
  write_settings(R"({"deepgramApiKey": "plain-key"})");
  const LocalSettings s = load();
  EXPECT_EQ(s.deepgram_api_key.value_or(QString()), QStringLiteral("plain-key"));
  const LocalSettings saved = s.save_updates({});
  EXPECT_FALSE(read_bytes(settings_file()).contains("plain-key"));
  EXPECT_EQ(store->read(QStringLiteral("deepgramApiKey")).value_or(QString()), QStringLiteral("plain-key"));
  EXPECT_EQ(saved.deepgram_api_key.value_or(QString()), QStringLiteral("plain-key"));
  // An empty value removes the entry.
  const LocalSettings cleared = saved.save_updates({{QStringLiteral("deepgramApiKey"), QString()}});
  EXPECT_FALSE(store->read(QStringLiteral("deepgramApiKey")).has_value());
  EXPECT_FALSE(cleared.deepgram_api_key.has_value());
}

// When the store is unavailable, a new secret is neither stored nor written to the file. The old
// plain secret stays in the file, so nothing is lost. Both keys are reported through unstored, and
// non-secret updates still apply.
TEST_F(Settings, WithoutCredentialStorageNothingSecretIsWrittenInTheClear) {
  write_settings(R"({"groqApiKey": "old-plain", "whisperModel": "small"})");
  store->set_unavailable(true);
  const LocalSettings s = load();
  EXPECT_EQ(s.groq_api_key.value_or(QString()), QStringLiteral("old-plain"));
  QStringList unstored;
  const LocalSettings saved = s.save_updates({{QStringLiteral("openaiApiKey"), QStringLiteral("new-secret")},
                                              {QStringLiteral("whisperModel"), QStringLiteral("medium")}},
                                             &unstored);
  const QByteArray bytes = read_bytes(settings_file());
  EXPECT_FALSE(bytes.contains("new-secret"));
  EXPECT_TRUE(bytes.contains("\"groqApiKey\": \"old-plain\""));  // kept where it was, nothing lost
  EXPECT_EQ(saved.whisper_model, QStringLiteral("medium"));
  EXPECT_TRUE(unstored.contains(QStringLiteral("openaiApiKey")));
  EXPECT_TRUE(unstored.contains(QStringLiteral("groqApiKey")));
  // Maps a secret key to the environment variable the loader also reads for it.
  EXPECT_EQ(secret_environment_variable(QStringLiteral("openaiApiKey")), QStringLiteral("OPENAI_API_KEY"));
}

// The data folder is made read-only, so the save must throw SettingsError and leave the old file's
// bytes unchanged.
TEST_F(Settings, FailedWriteKeepsTheOldFile) {
  write_settings(R"({"whisperModel": "small"})");
  const LocalSettings s = load();
  // Owner may read and enter the folder but not write to it.
  QFile::setPermissions(root() + QStringLiteral("/data"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  // If the folder is still writable, as for the superuser, permissions are put back before
  // skipping.
  if (QFileInfo(root() + QStringLiteral("/data")).isWritable()) {
    QFile::setPermissions(root() + QStringLiteral("/data"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    GTEST_SKIP() << "running as root: folder permissions do not stop writes";
  }
  EXPECT_THROW(s.save_updates({{QStringLiteral("whisperModel"), QStringLiteral("medium")}}), SettingsError);
  // Write permission is restored before the read-back; files in a folder without it cannot be
  // deleted afterwards.
  QFile::setPermissions(root() + QStringLiteral("/data"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  EXPECT_EQ(read_bytes(settings_file()), QByteArray(R"({"whisperModel": "small"})"));
}

// Pins each default prompt by its newline count and by the character count cp_length reports. Each
// prompt must end with a newline and have no spaces before a line break, so editing any prompt
// text means updating these numbers.
TEST(DefaultPrompts, MatchTheirLineAndCharacterCounts) {
  struct Case {
    const QString* text;
    int lines;
    int chars;
  };
  const Case cases[] = {{&LEARNING_GUIDE_PROMPT, 44, 2738},  {&DEFAULT_POST_PROMPT, 8, 272},
                        {&DEFAULT_SUMMARY_PROMPT, 7, 222},   {&DEFAULT_NOTES_PROMPT, 8, 274},
                        {&DEFAULT_CHECKLIST_PROMPT, 7, 195}, {&DEFAULT_FAQ_PROMPT, 8, 290}};
  for (const Case& c : cases) {
    EXPECT_EQ(cp_length(*c.text), c.chars);
    EXPECT_EQ(c.text->count(QLatin1Char('\n')), c.lines);
    EXPECT_TRUE(c.text->endsWith(QLatin1Char('\n')));
    EXPECT_FALSE(c.text->contains(QStringLiteral(" \n")));
  }
  // Spot checks of fixed phrases guard the prompts' wording where the counts alone could match
  // different text.
  EXPECT_TRUE(LEARNING_GUIDE_PROMPT.contains(QStringLiteral("\n# {Название материала} - конспект\n")));
  EXPECT_TRUE(
      DEFAULT_POST_PROMPT.startsWith(QStringLiteral("На основе готового конспекта сделай пост для Telegram.\n\n")));
  EXPECT_TRUE(DEFAULT_FAQ_PROMPT.endsWith(QStringLiteral("- Верни только готовый Markdown.\n")));
}
