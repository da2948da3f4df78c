#include "settings/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <nlohmann/json.hpp>

#include "core/ai_processing.h"
#include "core/processing.h"
#include "core/text.h"
#include "build_config.h"
#include "platform/files.h"

namespace glasopis {

using json = nlohmann::ordered_json;

namespace {

const QString kLegacySiblingName = QStringLiteral("Transcriber");
const QString kExportsDefaultName = QStringLiteral("Архив транскрипций");

QString _env(const char* name, bool* is_set) {
  *is_set = qEnvironmentVariableIsSet(name);
  return *is_set ? qEnvironmentVariable(name) : QString();
}

QString _join(const QString& dir, const QString& name) { return QDir(dir).filePath(name); }

// A key counts as set when its value is a non-empty text; a missing key, null, an empty text,
// false and 0 count as not set. Other values are taken in their JSON form.
std::optional<QString> _file_value(const json& object, const QString& key, bool path_key) {
  const std::string k = to_utf8(key);
  if (!object.contains(k)) return std::nullopt;
  const json& v = object.at(k);
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    return from_utf8(s);
  }
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean() && !v.get<bool>()) return std::nullopt;
  if (v.is_number() && v.get<double>() == 0.0) return std::nullopt;
  if ((v.is_array() || v.is_object()) && v.empty()) return std::nullopt;
  if (path_key) {
    throw SettingsError(QStringLiteral("Значение %1 в файле настроек должно быть текстом.").arg(key));
  }
  return from_utf8(v.dump());
}

json _read_settings_object(const QString& path) {
  QFileInfo info(path);
  if (!info.exists() || !info.isFile()) return json::object();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw SettingsError(QStringLiteral("Не удалось прочитать файл настроек %1: %2")
                            .arg(QDir::toNativeSeparators(path), file.errorString()));
  }
  QByteArray bytes = file.readAll();
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = decoder.decode(bytes);
  if (decoder.hasError()) {
    throw SettingsError(QStringLiteral("Файл настроек %1 не в кодировке UTF-8.")
                            .arg(QDir::toNativeSeparators(path)));
  }
  Q_UNUSED(decoded);
  json parsed;
  try {
    parsed = json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const json::exception& e) {
    throw SettingsError(QStringLiteral("Файл настроек %1 не является корректным JSON: %2")
                            .arg(QDir::toNativeSeparators(path), QString::fromUtf8(e.what())));
  }
  if (!parsed.is_object()) {
    throw SettingsError(QStringLiteral("Файл настроек %1 должен содержать JSON-объект.")
                            .arg(QDir::toNativeSeparators(path)));
  }
  return parsed;
}

QStringList _path_components(const QString& path) {
  QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
  QStringList parts = clean.split(QLatin1Char('/'));
  // Keep a leading empty part for "/..." so absolute POSIX paths compare correctly.
  QStringList result;
  for (int i = 0; i < parts.size(); ++i) {
    if (parts[i].isEmpty() && i != 0) continue;
    result << parts[i];
  }
  return result;
}

Qt::CaseSensitivity _path_case() {
#ifdef Q_OS_WIN
  return Qt::CaseInsensitive;
#else
  return Qt::CaseSensitive;
#endif
}

bool _same_path(const QString& a, const QString& b) {
  const QStringList pa = _path_components(a);
  const QStringList pb = _path_components(b);
  if (pa.size() != pb.size()) return false;
  for (int i = 0; i < pa.size(); ++i) {
    if (QString::compare(pa[i], pb[i], _path_case()) != 0) return false;
  }
  return true;
}

QString _secret_value(const std::shared_ptr<CredentialStore>& store, const json& object,
                      const QString& key) {
  try {
    if (auto stored = store->read(key); stored && !stored->isEmpty()) return *stored;
  } catch (const CredentialStoreError&) {
    // No credential storage here: fall back to the file and the environment.
  }
  if (auto value = _file_value(object, key, false)) return *value;
  const QStringList vars = key == QLatin1String("huggingFaceToken")
                               ? QStringList{QStringLiteral("HF_TOKEN"), QStringLiteral("HUGGINGFACE_TOKEN")}
                               : QStringList{secret_environment_variable(key)};
  for (const QString& var : vars) {
    bool set = false;
    const QString value = _env(var.toUtf8().constData(), &set);
    if (set && !value.isEmpty()) return value;
  }
  return QString();
}

QString _plain_value(const json& object, const QString& key, const char* env_var,
                     const QString& default_value) {
  if (auto value = _file_value(object, key, false)) return *value;
  if (env_var) {
    bool set = false;
    const QString value = _env(env_var, &set);
    if (set) return value;
  }
  return default_value;
}

std::optional<QString> _optional(const QString& value) {
  if (value.isEmpty()) return std::nullopt;
  return value;
}

void _make_dir(const QString& path) {
  QFileInfo info(path);
  if (info.exists() && info.isDir()) return;
  if (info.exists() || !QDir().mkpath(path)) {
    throw SettingsError(QStringLiteral("Не удалось создать папку %1.").arg(QDir::toNativeSeparators(path)));
  }
}

QString _parent_dir(const QString& file_path) { return QFileInfo(file_path).absolutePath(); }

}  // namespace

const QStringList& settings_keys() {
  static const QStringList keys = {
      QStringLiteral("databasePath"),    QStringLiteral("audioCacheDir"),
      QStringLiteral("screenshotsDir"),  QStringLiteral("exportsDir"),
      QStringLiteral("modelsDir"),       QStringLiteral("deepgramApiKey"),
      QStringLiteral("groqApiKey"),      QStringLiteral("openaiApiKey"),
      QStringLiteral("huggingFaceToken"), QStringLiteral("deepgramModel"),
      QStringLiteral("groqModel"),       QStringLiteral("openaiModel"),
      QStringLiteral("ollamaModel"),     QStringLiteral("whisperModel"),
      QStringLiteral("whisperDevice"),   QStringLiteral("whisperComputeType"),
      QStringLiteral("defaultProvider"), QStringLiteral("textAiProvider"),
      QStringLiteral("guidePrompt"),     QStringLiteral("postPrompt"),
      QStringLiteral("summaryPrompt"),   QStringLiteral("notesPrompt"),
      QStringLiteral("checklistPrompt"), QStringLiteral("faqPrompt"),
      QStringLiteral("syncUrl"),         QStringLiteral("syncToken"),
  };
  return keys;
}

const QStringList& secret_settings_keys() {
  static const QStringList keys = {QStringLiteral("deepgramApiKey"), QStringLiteral("groqApiKey"),
                                   QStringLiteral("openaiApiKey"), QStringLiteral("huggingFaceToken"),
                                   QStringLiteral("syncToken")};
  return keys;
}

QString secret_environment_variable(const QString& key) {
  if (key == QLatin1String("deepgramApiKey")) return QStringLiteral("DEEPGRAM_API_KEY");
  if (key == QLatin1String("groqApiKey")) return QStringLiteral("GROQ_API_KEY");
  if (key == QLatin1String("openaiApiKey")) return QStringLiteral("OPENAI_API_KEY");
  if (key == QLatin1String("huggingFaceToken")) return QStringLiteral("HF_TOKEN");
  if (key == QLatin1String("syncToken")) return QStringLiteral("LOCAL_SYNC_TOKEN");
  return QString();
}

QString default_sync_url() { return QStringLiteral(GLASOPIS_DEFAULT_SYNC_URL); }

QString default_root_dir() {
#if GLASOPIS_PACKAGED
  const QString exe = QCoreApplication::applicationFilePath();
  const QString resolved = QFileInfo(exe).canonicalFilePath();
  return QFileInfo(resolved.isEmpty() ? exe : resolved).absolutePath();
#else
  bool set = false;
  const QString env = _env("LOCAL_TRANSCRIBER_ROOT", &set);
  if (set) return env;
#ifdef Q_OS_WIN
  return QStringLiteral("D:\\Glasopis");
#else
  return QDir(QDir::homePath()).filePath(QStringLiteral("Glasopis"));
#endif
#endif
}

QString _migrate_legacy_sibling_path(const QString& path, const QString& root_dir) {
  if (!QDir::isAbsolutePath(path)) return path;
  const QStringList root = _path_components(root_dir);
  if (root.isEmpty() || root.last().isEmpty() || (root.size() == 1)) return path;
#ifdef Q_OS_WIN
  if (root.size() == 1 || root.last().endsWith(QLatin1Char(':'))) return path;
#endif
  QStringList legacy = root;
  legacy.last() = kLegacySiblingName;
  const QStringList parts = _path_components(path);
  if (parts.size() < legacy.size()) return path;
  for (int i = 0; i < legacy.size(); ++i) {
    if (QString::compare(parts[i], legacy[i], _path_case()) != 0) return path;
  }
  QString result = root_dir;
  for (int i = legacy.size(); i < parts.size(); ++i) result = _join(result, parts[i]);
  return QDir::toNativeSeparators(QDir::cleanPath(QDir::fromNativeSeparators(result)));
}

QString _load_path(const std::optional<QString>& stored, const QString& default_path,
                   const QString& root_dir) {
  if (!stored || stored->isEmpty()) return default_path;
  return _migrate_legacy_sibling_path(*stored, root_dir);
}

QString _load_exports_dir(const std::optional<QString>& stored, const QString& root_dir) {
  const QString default_dir = _join(root_dir, kExportsDefaultName);
  if (!stored || stored->isEmpty()) return default_dir;
  const QString migrated = _migrate_legacy_sibling_path(*stored, root_dir);
  if (QDir::isAbsolutePath(migrated) && _same_path(migrated, _join(root_dir, QStringLiteral("exports")))) {
    return default_dir;
  }
  return migrated;
}

QString _normalize_whisper_compute_type(const QString& device, const QString& compute_type) {
  if (compute_type == QLatin1String("int8_float16")) return QStringLiteral("float16");
  if (compute_type == QLatin1String("int8") && device == QLatin1String("cuda")) return QStringLiteral("float16");
  return compute_type;
}

LocalSettings LocalSettings::load(const std::optional<QString>& root_dir,
                                  std::shared_ptr<CredentialStore> credentials) {
  if (!credentials) credentials = default_credential_store();
  QString root = root_dir ? *root_dir : default_root_dir();
  root = QFileInfo(root).absoluteFilePath();
  // Resolve links in the part of the path that already exists.
  if (const QString canonical = QFileInfo(root).canonicalFilePath(); !canonical.isEmpty()) root = canonical;
  root = QDir::cleanPath(root);

  LocalSettings s;
  s.credentials_ = credentials;
  s.root_dir = root;
  const QString data_dir = _join(root, QStringLiteral("data"));
  s.settings_path = _join(data_dir, QStringLiteral("settings.json"));
  const json object = _read_settings_object(s.settings_path);

  auto path_of = [&](const char* key) { return _file_value(object, QString::fromLatin1(key), true); };
  s.database_path = _load_path(path_of("databasePath"), _join(data_dir, QStringLiteral("local-transcriber.sqlite")), root);
  s.audio_cache_dir = _load_path(path_of("audioCacheDir"), _join(root, QStringLiteral("audio-cache")), root);
  s.screenshots_dir = _load_path(path_of("screenshotsDir"), _join(root, QStringLiteral("screenshots")), root);
  s.exports_dir = _load_exports_dir(path_of("exportsDir"), root);
  s.models_dir = _load_path(path_of("modelsDir"), _join(root, QStringLiteral("models")), root);

  s.deepgram_api_key = _optional(_secret_value(credentials, object, QStringLiteral("deepgramApiKey")));
  s.groq_api_key = _optional(_secret_value(credentials, object, QStringLiteral("groqApiKey")));
  s.openai_api_key = _optional(_secret_value(credentials, object, QStringLiteral("openaiApiKey")));
  s.huggingface_token = _optional(_secret_value(credentials, object, QStringLiteral("huggingFaceToken")));
  s.sync_token = _optional(_secret_value(credentials, object, QStringLiteral("syncToken")));

  s.deepgram_model = _plain_value(object, QStringLiteral("deepgramModel"), "DEEPGRAM_MODEL", QStringLiteral("nova-3"));
  s.groq_model = _plain_value(object, QStringLiteral("groqModel"), "GROQ_MODEL", QStringLiteral("llama-3.3-70b-versatile"));
  s.openai_model = _plain_value(object, QStringLiteral("openaiModel"), "OPENAI_MODEL", QStringLiteral("gpt-4o-mini"));
  s.ollama_model = _plain_value(object, QStringLiteral("ollamaModel"), "OLLAMA_MODEL", QStringLiteral("gemma3:12b"));
  s.whisper_model = _plain_value(object, QStringLiteral("whisperModel"), "WHISPER_MODEL", QStringLiteral("large-v3"));
  s.whisper_device = _plain_value(object, QStringLiteral("whisperDevice"), "WHISPER_DEVICE", QStringLiteral("cpu"));
  s.whisper_compute_type = _normalize_whisper_compute_type(
      s.whisper_device,
      _plain_value(object, QStringLiteral("whisperComputeType"), "WHISPER_COMPUTE_TYPE", QStringLiteral("int8")));
  s.default_provider = _plain_value(object, QStringLiteral("defaultProvider"), nullptr, QStringLiteral("local_whisper"));
  s.text_ai_provider = _plain_value(object, QStringLiteral("textAiProvider"), "TEXT_AI_PROVIDER", QStringLiteral("codex_cli"));
  s.guide_prompt = _plain_value(object, QStringLiteral("guidePrompt"), nullptr, LEARNING_GUIDE_PROMPT);
  s.post_prompt = _plain_value(object, QStringLiteral("postPrompt"), nullptr, DEFAULT_POST_PROMPT);
  s.summary_prompt = _plain_value(object, QStringLiteral("summaryPrompt"), nullptr, DEFAULT_SUMMARY_PROMPT);
  s.notes_prompt = _plain_value(object, QStringLiteral("notesPrompt"), nullptr, DEFAULT_NOTES_PROMPT);
  s.checklist_prompt = _plain_value(object, QStringLiteral("checklistPrompt"), nullptr, DEFAULT_CHECKLIST_PROMPT);
  s.faq_prompt = _plain_value(object, QStringLiteral("faqPrompt"), nullptr, DEFAULT_FAQ_PROMPT);
  QString sync = _plain_value(object, QStringLiteral("syncUrl"), "LOCAL_SYNC_URL", default_sync_url());
  while (sync.endsWith(QLatin1Char('/'))) sync.chop(1);
  s.sync_url = sync;

  s.ensure_dirs();
  return s;
}

void LocalSettings::ensure_dirs() const {
  _make_dir(root_dir);
  _make_dir(_parent_dir(database_path));
  _make_dir(audio_cache_dir);
  _make_dir(screenshots_dir);
  _make_dir(exports_dir);
  _make_dir(models_dir);
  _make_dir(_parent_dir(settings_path));
}

QString LocalSettings::value_for_key(const QString& key) const {
  static const QHash<QString, QString LocalSettings::*> plain = {
      {QStringLiteral("databasePath"), &LocalSettings::database_path},
      {QStringLiteral("audioCacheDir"), &LocalSettings::audio_cache_dir},
      {QStringLiteral("screenshotsDir"), &LocalSettings::screenshots_dir},
      {QStringLiteral("exportsDir"), &LocalSettings::exports_dir},
      {QStringLiteral("modelsDir"), &LocalSettings::models_dir},
      {QStringLiteral("deepgramModel"), &LocalSettings::deepgram_model},
      {QStringLiteral("groqModel"), &LocalSettings::groq_model},
      {QStringLiteral("openaiModel"), &LocalSettings::openai_model},
      {QStringLiteral("ollamaModel"), &LocalSettings::ollama_model},
      {QStringLiteral("whisperModel"), &LocalSettings::whisper_model},
      {QStringLiteral("whisperDevice"), &LocalSettings::whisper_device},
      {QStringLiteral("whisperComputeType"), &LocalSettings::whisper_compute_type},
      {QStringLiteral("defaultProvider"), &LocalSettings::default_provider},
      {QStringLiteral("textAiProvider"), &LocalSettings::text_ai_provider},
      {QStringLiteral("guidePrompt"), &LocalSettings::guide_prompt},
      {QStringLiteral("postPrompt"), &LocalSettings::post_prompt},
      {QStringLiteral("summaryPrompt"), &LocalSettings::summary_prompt},
      {QStringLiteral("notesPrompt"), &LocalSettings::notes_prompt},
      {QStringLiteral("checklistPrompt"), &LocalSettings::checklist_prompt},
      {QStringLiteral("faqPrompt"), &LocalSettings::faq_prompt},
      {QStringLiteral("syncUrl"), &LocalSettings::sync_url},
  };
  static const QHash<QString, std::optional<QString> LocalSettings::*> secret = {
      {QStringLiteral("deepgramApiKey"), &LocalSettings::deepgram_api_key},
      {QStringLiteral("groqApiKey"), &LocalSettings::groq_api_key},
      {QStringLiteral("openaiApiKey"), &LocalSettings::openai_api_key},
      {QStringLiteral("huggingFaceToken"), &LocalSettings::huggingface_token},
      {QStringLiteral("syncToken"), &LocalSettings::sync_token},
  };
  if (auto it = plain.constFind(key); it != plain.constEnd()) return this->*(*it);
  if (auto it = secret.constFind(key); it != secret.constEnd()) return (this->*(*it)).value_or(QString());
  return QString();
}

LocalSettings LocalSettings::save_updates(const SettingsUpdates& updates, QStringList* unstored_secrets) const {
  // 1. Current values in key order; 2. merge the updates (unknown keys go after the others).
  std::vector<std::pair<QString, QString>> values;
  for (const QString& key : settings_keys()) values.emplace_back(key, value_for_key(key));
  for (const auto& [key, value] : updates) {
    if (!value) continue;
    auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != values.end()) it->second = *value;
    else values.emplace_back(key, *value);
  }
  auto value_of = [&](const QString& key) -> QString& {
    return std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; })->second;
  };
  // 3. The compute-type rule once more.
  const QString device = value_of(QStringLiteral("whisperDevice"));
  QString& compute = value_of(QStringLiteral("whisperComputeType"));
  compute = _normalize_whisper_compute_type(device.isEmpty() ? QStringLiteral("cpu") : device,
                                            compute.isEmpty() ? QStringLiteral("int8") : compute);

  // 4. Secrets go to the credential storage. Where it cannot take one, nothing is written in
  // the clear; a plain value the old file already held stays there so that nothing is lost.
  json old_file = json::object();
  try {
    old_file = _read_settings_object(settings_path);
  } catch (const SettingsError&) {
  }
  QStringList unstored;
  std::vector<std::pair<QString, QString>> kept_plain_secrets;
  for (const QString& key : secret_settings_keys()) {
    const QString& value = value_of(key);
    try {
      if (value.isEmpty()) credentials_->remove(key);
      else credentials_->write(key, value);
    } catch (const CredentialStoreError&) {
      unstored << key;
      if (auto old = _file_value(old_file, key, false)) kept_plain_secrets.emplace_back(key, *old);
    }
  }

  // 5. The settings file, replaced whole.
  json out = json::object();
  for (const auto& [key, value] : values) {
    if (secret_settings_keys().contains(key)) {
      auto kept = std::find_if(kept_plain_secrets.begin(), kept_plain_secrets.end(),
                               [&](const auto& kv) { return kv.first == key; });
      if (kept == kept_plain_secrets.end()) continue;
      out[to_utf8(key)] = to_utf8(kept->second);
      continue;
    }
    out[to_utf8(key)] = to_utf8(value);
  }
  const std::string text = out.dump(2, ' ', false, json::error_handler_t::replace);
  _make_dir(_parent_dir(settings_path));
  try {
    write_file_atomically(settings_path, to_platform_line_endings(from_utf8(text)));
  } catch (const FileWriteError& e) {
    throw SettingsError(e.message());
  }
  if (unstored_secrets) *unstored_secrets = unstored;
  // 6. Read everything back.
  return load(root_dir, credentials_);
}

}  // namespace glasopis
