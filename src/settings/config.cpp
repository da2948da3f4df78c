#include "settings/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "core/ai_processing.h"
#include "core/output_kinds.h"
#include "core/processing.h"
#include "core/providers.h"
#include "core/text.h"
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
// false and 0 count as not set. Other values are taken in their JSON form, and `not_text` (when
// given) tells that the value was not a JSON text.
std::optional<QString> _file_value(const json& object, const QString& key, bool path_key, bool* not_text = nullptr) {
  const std::string k = to_utf8(key);
  if (not_text) *not_text = false;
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
  if (not_text) *not_text = true;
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
  // One leading byte-order mark is allowed (editors on Windows write it); the JSON parser would
  // skip a second one too, so that one is refused here.
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  if (bytes.startsWith("\xEF\xBB\xBF")) {
    throw SettingsError(
        QStringLiteral("Файл настроек %1 не является корректным JSON: второй маркер порядка байтов в начале файла.")
            .arg(QDir::toNativeSeparators(path)));
  }
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = decoder.decode(bytes);
  if (decoder.hasError()) {
    throw SettingsError(QStringLiteral("Файл настроек %1 не в кодировке UTF-8.").arg(QDir::toNativeSeparators(path)));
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
    throw SettingsError(
        QStringLiteral("Файл настроек %1 должен содержать JSON-объект.").arg(QDir::toNativeSeparators(path)));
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

QString _secret_value(const std::shared_ptr<CredentialStore>& store, const json& object, const QString& key,
                      const QStringList& environment, QStringList& warnings) {
  try {
    if (auto stored = store->read(key); stored && !stored->isEmpty()) return *stored;
  } catch (const CredentialStoreError&) {
    // No credential storage here: fall back to the file and the environment.
  }
  bool not_text = false;
  if (auto value = _file_value(object, key, false, &not_text)) {
    // The value itself is never quoted: it may be the secret.
    if (!not_text) return *value;
    warnings
        << QStringLiteral("Настройка %1: значение в файле настроек должно быть текстом; не использовано.").arg(key);
  }
  for (const QString& var : environment) {
    bool set = false;
    const QString value = _env(var.toUtf8().constData(), &set);
    if (set && !value.isEmpty()) return value;
  }
  return QString();
}

// A value as a warning quotes it: on one line, and not the length of a prompt.
QString _quoted(const QString& value) {
  QString line = value.simplified();
  if (cp_length(line) > 60) line = cp_left(line, 57) + QStringLiteral("...");
  return QStringLiteral("«%1»").arg(line);
}

// An environment variable that is set counts, even when empty. A value the row's check refuses,
// or a file value that is not a JSON text where the row wants one, gives way to the default and
// adds a warning.
QString _plain_value(const json& object, const SettingRow& row, QStringList& warnings) {
  QString value = row.default_value;
  QString source;
  bool not_text = false;
  if (auto stored = _file_value(object, row.key, false, &not_text)) {
    value = *stored;
  } else {
    for (const QString& var : row.environment) {
      bool set = false;
      const QString env_value = _env(var.toUtf8().constData(), &set);
      if (!set) continue;
      value = env_value;
      source = QStringLiteral(" (переменная окружения %1)").arg(var);
      break;
    }
  }
  const QString fallback = row.default_value.isEmpty() ? QStringLiteral("пустое значение")
                           : cp_length(row.default_value) > 60
                               ? QStringLiteral("значение по умолчанию")
                               : QStringLiteral("значение по умолчанию %1").arg(_quoted(row.default_value));
  // A number or a flag is fine where the check takes its text ("cloudJobsAtOnce": 4); elsewhere
  // only a text is.
  if (not_text && !row.check) {
    warnings << QStringLiteral("Настройка %1: значение %2 должно быть текстом; взято %3.")
                    .arg(row.key, _quoted(value), fallback);
    return row.default_value;
  }
  if (!row.check || value.isEmpty()) return value;
  const std::optional<QString> checked = row.check(value);
  if (!checked) {
    warnings << QStringLiteral("Настройка %1%2: значение %3 не подходит; взято %4.")
                    .arg(row.key, source, _quoted(value), fallback);
    return row.default_value;
  }
  if (*checked != trim_unicode(value)) {
    warnings << QStringLiteral("Настройка %1%2: значение %3 вне допустимых пределов; взято %4.")
                    .arg(row.key, source, _quoted(value), _quoted(*checked));
  }
  return *checked;
}

// Checks for the settings table: one of a few words, a whole number within bounds. An unknown
// provider id or a bad address stays as given: the new-transcription page and the engines
// already name those plainly, and a sync address must never turn into another server.
std::function<std::optional<QString>(const QString&)> _one_of(QStringList choices) {
  return [choices = std::move(choices)](const QString& value) -> std::optional<QString> {
    const QString word = trim_unicode(value);
    if (choices.contains(word)) return word;
    return std::nullopt;
  };
}

std::function<std::optional<QString>(const QString&)> _whole_number(int min, int max) {
  return [min, max](const QString& value) -> std::optional<QString> {
    bool ok = false;
    const qlonglong number = trim_unicode(value).toLongLong(&ok);
    // Beyond what anyone would type, a number is a mistake rather than "as many as allowed".
    if (!ok || number < -1000000 || number > 1000000) return std::nullopt;
    return QString::number(std::clamp<qlonglong>(number, min, max));
  };
}

std::function<std::optional<QString>(const QString&)> _fraction(double min, double max) {
  return [min, max](const QString& value) -> std::optional<QString> {
    const QString text = trim_unicode(value);
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number) || number < -1000000 || number > 1000000) return std::nullopt;
    // A number within the bounds stays as written ("0.60" is no reason for a warning).
    if (number >= min && number <= max) return text;
    return QString::number(std::clamp(number, min, max));
  };
}

// The fields of the settings page, by widget kind.
SettingField _text_field(const QString& label, const QString& group, const QString& placeholder = QString()) {
  SettingField field;
  field.label = label;
  field.widget = SettingWidget::Text;
  field.group = group;
  field.placeholder = placeholder;
  return field;
}

SettingField _address_field(const QString& label, const QString& group, const QString& placeholder = QString()) {
  SettingField field = _text_field(label, group, placeholder);
  field.address = true;
  return field;
}

// `name`: how messages name the secret when that differs from the label.
SettingField _secret_field(const QString& label, const QString& group, const QString& name = QString(),
                           const QString& placeholder = QString()) {
  SettingField field = _text_field(label, group, placeholder);
  field.widget = SettingWidget::Secret;
  field.name = name;
  return field;
}

SettingField _choice_field(const QString& label, const QString& group, std::vector<SettingChoice> items) {
  SettingField field = _text_field(label, group);
  field.widget = SettingWidget::Choice;
  field.choices = [items = std::move(items)] { return items; };
  return field;
}

SettingField _number_field(const QString& label, const QString& group, double minimum, double maximum, double step,
                           int decimals, const QString& refusal) {
  SettingField field = _text_field(label, group);
  field.widget = SettingWidget::Number;
  field.minimum = minimum;
  field.maximum = maximum;
  field.step = step;
  field.decimals = decimals;
  field.refusal = refusal;
  return field;
}

// The values of a choice's items, for its check.
QStringList _values(const std::vector<SettingChoice>& items) {
  QStringList values;
  for (const SettingChoice& item : items) values << item.value;
  return values;
}

// The groups of the settings page. They are not headed on the page; they keep a provider's rows
// together wherever its rows stand in the file.
const QString kGroupRecognition = QStringLiteral("Распознавание");
const QString kGroupSync = QStringLiteral("Синхронизация");
const QString kGroupGroq = QStringLiteral("Groq");
const QString kGroupOpenai = QStringLiteral("OpenAI");
const QString kGroupWhisperServer = QStringLiteral("Whisper-сервер");
const QString kGroupElevenlabs = QStringLiteral("ElevenLabs");
const QString kGroupAssemblyai = QStringLiteral("AssemblyAI");
const QString kGroupSpeechmatics = QStringLiteral("Speechmatics");
const QString kGroupGladia = QStringLiteral("Gladia");
const QString kGroupSonix = QStringLiteral("Sonix");
const QString kGroupJobs = QStringLiteral("Задания");
const QString kGroupWindow = QStringLiteral("Окно");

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

// Links resolved in the longest part of the path that exists, the rest appended as it is: the
// root is the same path on the first run, before its folders exist, as on every later one.
QString _resolve_existing_part(const QString& absolute_path) {
  QString existing = QDir::cleanPath(absolute_path);
  QStringList rest;
  QString canonical = QFileInfo(existing).canonicalFilePath();
  while (canonical.isEmpty()) {
    const QFileInfo info(existing);
    const QString parent = info.path();
    if (parent == existing) return QDir::cleanPath(absolute_path);  // nothing of it exists
    rest.prepend(info.fileName());
    existing = parent;
    canonical = QFileInfo(existing).canonicalFilePath();
  }
  QString result = canonical;
  for (const QString& part : rest) result = _join(result, part);
  return QDir::cleanPath(result);
}

}  // namespace

namespace {

// Built once: value_for_key looks rows up on every call.
// The prompt of every AI output kind, one row each, after the text provider's row and in the order
// the AI stage runs them: a new output kind brings its prompt setting with it.
std::vector<SettingRow> _with_prompt_rows(std::vector<SettingRow> rows) {
  std::vector<SettingRow> prompts;
  for (const OutputKind* kind : ai_steps()) {
    SettingRow row{
        QString::fromLatin1(kind->prompt_setting), SettingKind::Plain, nullptr, nullptr, {}, *kind->default_prompt};
    row.prompt_of = kind->key_text();
    prompts.push_back(std::move(row));
  }
  const auto after = std::find_if(rows.begin(), rows.end(),
                                  [](const SettingRow& row) { return row.key == QLatin1String("textAiProvider"); });
  rows.insert(after == rows.end() ? after : after + 1, prompts.begin(), prompts.end());
  return rows;
}

std::vector<SettingRow> _settings_rows() {
  using S = LocalSettings;
  using Check = std::function<std::optional<QString>(const QString&)>;
  auto plain = [](const char* key, QString S::*member, QStringList env, QString default_value, Check check = {},
                  SettingField field = {}) {
    return SettingRow{QString::fromLatin1(key), SettingKind::Plain,       member,           nullptr,
                      std::move(env),           std::move(default_value), std::move(check), std::move(field)};
  };
  auto path = [](const char* key, QString S::*member, QString default_relative) {
    return SettingRow{QString::fromLatin1(key), SettingKind::Path, member, nullptr, {}, std::move(default_relative)};
  };
  auto secret = [](const char* key, std::optional<QString> S::*member, QStringList env, SettingField field = {}) {
    return SettingRow{QString::fromLatin1(key), SettingKind::Secret, nullptr, member,
                      std::move(env),           QString(),           {},      std::move(field)};
  };
  auto env = [](std::initializer_list<const char*> names) {
    QStringList list;
    for (const char* name : names) list << QString::fromLatin1(name);
    return list;
  };
  const std::vector<SettingChoice> devices = {{QStringLiteral("CPU"), QStringLiteral("cpu")},
                                              {QStringLiteral("CUDA/NVIDIA"), QStringLiteral("cuda")},
                                              {QStringLiteral("Auto"), QStringLiteral("auto")}};
  const std::vector<SettingChoice> compute_types = {{QStringLiteral("int8"), QStringLiteral("int8")},
                                                    {QStringLiteral("float32"), QStringLiteral("float32")},
                                                    {QStringLiteral("float16"), QStringLiteral("float16")},
                                                    {QStringLiteral("auto"), QStringLiteral("auto")}};
  const std::vector<SettingChoice> speeds = {{QStringLiteral("авто"), QStringLiteral("auto")},
                                             {QStringLiteral("быстрее"), QStringLiteral("fast")},
                                             {QStringLiteral("точнее"), QStringLiteral("accurate")}};
  const std::vector<SettingChoice> looks = {{QStringLiteral("как в системе"), QStringLiteral("system")},
                                            {QStringLiteral("светлое"), QStringLiteral("light")},
                                            {QStringLiteral("темное"), QStringLiteral("dark")}};
  // The providers an engine runs, by their cards' names: the engines live above this layer, so the
  // page fills the list from their registry (provider_choices); a provider no engine runs shows
  // Deepgram, as the form always did for anything but local Whisper.
  SettingField default_provider = _text_field(QStringLiteral("Нейросеть по умолчанию"), kGroupRecognition);
  default_provider.widget = SettingWidget::Choice;
  default_provider.unknown_choice = QStringLiteral("deepgram");
  SettingField look = _choice_field(QStringLiteral("Оформление"), kGroupWindow, looks);
  look.saved_at_once = true;
  return {
      path("databasePath", &S::database_path, QStringLiteral("data/local-transcriber.sqlite")),
      path("audioCacheDir", &S::audio_cache_dir, QStringLiteral("audio-cache")),
      path("screenshotsDir", &S::screenshots_dir, QStringLiteral("screenshots")),
      path("exportsDir", &S::exports_dir, kExportsDefaultName),
      path("modelsDir", &S::models_dir, QStringLiteral("models")),
      secret("deepgramApiKey", &S::deepgram_api_key, env({"DEEPGRAM_API_KEY"}),
             _secret_field(QStringLiteral("Ключ Deepgram API"), kGroupRecognition, QStringLiteral("Ключ Deepgram"))),
      secret("groqApiKey", &S::groq_api_key, env({"GROQ_API_KEY"}),
             _secret_field(QStringLiteral("Ключ Groq API"), kGroupGroq, QStringLiteral("Ключ Groq"))),
      secret("openaiApiKey", &S::openai_api_key, env({"OPENAI_API_KEY"}),
             _secret_field(QStringLiteral("Ключ OpenAI API"), kGroupOpenai, QStringLiteral("Ключ OpenAI"))),
      secret("huggingFaceToken", &S::huggingface_token, env({"HF_TOKEN", "HUGGINGFACE_TOKEN"}),
             _secret_field(QStringLiteral("Токен Hugging Face для спикеров"), kGroupRecognition,
                           QStringLiteral("Токен Hugging Face"))),
      plain("deepgramModel", &S::deepgram_model, env({"DEEPGRAM_MODEL"}), QStringLiteral("nova-3"), {},
            _text_field(QStringLiteral("Модель Deepgram"), kGroupRecognition)),
      plain("groqModel", &S::groq_model, env({"GROQ_MODEL"}), QStringLiteral("llama-3.3-70b-versatile")),
      plain("openaiModel", &S::openai_model, env({"OPENAI_MODEL"}), QStringLiteral("gpt-4o-mini")),
      plain("ollamaModel", &S::ollama_model, env({"OLLAMA_MODEL"}), QStringLiteral("gemma3:12b")),
      plain("whisperModel", &S::whisper_model, env({"WHISPER_MODEL"}), QStringLiteral("large-v3"), {},
            _text_field(QStringLiteral("Модель Whisper"), kGroupRecognition)),
      plain("whisperDevice", &S::whisper_device, env({"WHISPER_DEVICE"}), QStringLiteral("cpu"),
            _one_of(_values(devices)), _choice_field(QStringLiteral("Режим Whisper"), kGroupRecognition, devices)),
      // Unchecked: a compute type the list lacks is kept as stored (the page shows the first item).
      plain("whisperComputeType", &S::whisper_compute_type, env({"WHISPER_COMPUTE_TYPE"}), QStringLiteral("int8"), {},
            _choice_field(QStringLiteral("Вычисления Whisper"), kGroupRecognition, compute_types)),
      plain("whisperSpeed", &S::whisper_speed, env({"WHISPER_SPEED"}), QStringLiteral("auto"), _one_of(_values(speeds)),
            _choice_field(QStringLiteral("Скорость и точность"), kGroupRecognition, speeds)),
      plain("defaultProvider", &S::default_provider, {}, QStringLiteral("local_whisper"), {}, default_provider),
      plain("appearance", &S::appearance, {}, QStringLiteral("system"), _one_of(_values(looks)), look),
      plain("textAiProvider", &S::text_ai_provider, env({"TEXT_AI_PROVIDER"}), QStringLiteral("codex_cli"),
            _one_of({QStringLiteral("codex_cli"), QStringLiteral("ollama"), QStringLiteral("groq"),
                     QStringLiteral("openai"), QStringLiteral("local_template")})),
      plain("syncUrl", &S::sync_url, env({"LOCAL_SYNC_URL"}), default_sync_url(), {},
            _address_field(QStringLiteral("Адрес синхронизации"), kGroupSync)),
      secret("syncToken", &S::sync_token, env({"LOCAL_SYNC_TOKEN"}),
             _secret_field(QStringLiteral("Токен синхронизации"), kGroupSync)),
      plain("groqWhisperModel", &S::groq_whisper_model, env({"GROQ_WHISPER_MODEL"}),
            QStringLiteral("whisper-large-v3-turbo"), {},
            _text_field(QStringLiteral("Модель Groq Whisper"), kGroupGroq)),
      plain("openaiWhisperModel", &S::openai_whisper_model, env({"OPENAI_WHISPER_MODEL"}), QStringLiteral("whisper-1"),
            {}, _text_field(QStringLiteral("Модель OpenAI Whisper"), kGroupOpenai)),
      plain("whisperServerUrl", &S::whisper_server_url, env({"WHISPER_SERVER_URL"}), QString(), {},
            _address_field(QStringLiteral("Адрес Whisper-сервера"), kGroupWhisperServer,
                           QStringLiteral("http://gpu-box:8080/v1"))),
      secret("whisperServerApiKey", &S::whisper_server_api_key, env({"WHISPER_SERVER_API_KEY"}),
             _secret_field(QStringLiteral("Ключ Whisper-сервера"), kGroupWhisperServer, QString(),
                           QStringLiteral("если сервер требует ключ"))),
      plain("whisperServerModel", &S::whisper_server_model, env({"WHISPER_SERVER_MODEL"}), QStringLiteral("whisper-1"),
            {}, _text_field(QStringLiteral("Модель Whisper-сервера"), kGroupWhisperServer)),
      secret("elevenlabsApiKey", &S::elevenlabs_api_key, env({"ELEVENLABS_API_KEY"}),
             _secret_field(QStringLiteral("Ключ ElevenLabs"), kGroupElevenlabs)),
      plain("elevenlabsModel", &S::elevenlabs_model, env({"ELEVENLABS_MODEL"}), QStringLiteral("scribe_v2"), {},
            _text_field(QStringLiteral("Модель ElevenLabs Scribe"), kGroupElevenlabs)),
      secret("assemblyaiApiKey", &S::assemblyai_api_key, env({"ASSEMBLYAI_API_KEY"}),
             _secret_field(QStringLiteral("Ключ AssemblyAI"), kGroupAssemblyai)),
      plain("assemblyaiModel", &S::assemblyai_model, env({"ASSEMBLYAI_MODEL"}), QString(), {},
            _text_field(QStringLiteral("Модель AssemblyAI (пусто — выбор сервиса)"), kGroupAssemblyai)),
      secret("speechmaticsApiKey", &S::speechmatics_api_key, env({"SPEECHMATICS_API_KEY"}),
             _secret_field(QStringLiteral("Ключ Speechmatics"), kGroupSpeechmatics)),
      plain("speechmaticsModel", &S::speechmatics_model, env({"SPEECHMATICS_MODEL"}), QStringLiteral("enhanced"), {},
            _text_field(QStringLiteral("Режим Speechmatics (enhanced или standard)"), kGroupSpeechmatics)),
      plain("speechmaticsLanguages", &S::speechmatics_languages, env({"SPEECHMATICS_LANGUAGES"}),
            QStringLiteral("ru, en")),
      secret("gladiaApiKey", &S::gladia_api_key, env({"GLADIA_API_KEY"}),
             _secret_field(QStringLiteral("Ключ Gladia"), kGroupGladia)),
      secret("sonixApiKey", &S::sonix_api_key, env({"SONIX_API_KEY"}),
             _secret_field(QStringLiteral("Ключ Sonix"), kGroupSonix)),
      plain("sonixLanguage", &S::sonix_language, env({"SONIX_LANGUAGE"}), QStringLiteral("ru"), {},
            _text_field(QStringLiteral("Язык записей для Sonix"), kGroupSonix)),
      plain(
          "cloudJobsAtOnce", &S::cloud_jobs_at_once, {}, QString::number(kCloudJobsDefault),
          _whole_number(kCloudJobsMin, kCloudJobsMax),
          _number_field(QStringLiteral("Облачных заданий одновременно"), kGroupJobs, kCloudJobsMin, kCloudJobsMax, 1, 0,
                        QStringLiteral("Облачных заданий одновременно: введите целое число от %1 до %2.")
                            .arg(kCloudJobsMin)
                            .arg(kCloudJobsMax))),
      plain("lowConfidenceThreshold", &S::low_confidence_threshold, {}, QString::number(kLowConfidenceDefault),
            _fraction(0, 1),
            _number_field(QStringLiteral("Порог низкой уверенности"), kGroupWindow, 0, 1, 0.05, 2,
                          QStringLiteral("Порог низкой уверенности: введите число от 0 до 1."))),
      // Chosen beside the record button, which remembers it here.
      plain("recordingDevice", &S::recording_device, {}, QString()),
  };
}

}  // namespace

const std::vector<SettingRow>& settings_table() {
  static const std::vector<SettingRow> table = _with_prompt_rows(_settings_rows());
  return table;
}

const QStringList& settings_groups() {
  static const QStringList groups = {kGroupRecognition,   kGroupSync,       kGroupGroq,       kGroupOpenai,
                                     kGroupWhisperServer, kGroupElevenlabs, kGroupAssemblyai, kGroupSpeechmatics,
                                     kGroupGladia,        kGroupSonix,      kGroupJobs,       kGroupWindow};
  return groups;
}

const QStringList& settings_keys() {
  static const QStringList keys = [] {
    QStringList list;
    for (const SettingRow& row : settings_table()) list << row.key;
    return list;
  }();
  return keys;
}

const QStringList& secret_settings_keys() {
  static const QStringList keys = [] {
    QStringList list;
    for (const SettingRow& row : settings_table()) {
      if (row.kind == SettingKind::Secret) list << row.key;
    }
    return list;
  }();
  return keys;
}

namespace {

const SettingRow* _find_setting(const QString& key) {
  for (const SettingRow& row : settings_table()) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

}  // namespace

QString secret_environment_variable(const QString& key) {
  const SettingRow* row = _find_setting(key);
  if (!row || row->kind != SettingKind::Secret || row->environment.isEmpty()) return QString();
  return row->environment.first();
}

QString default_sync_url() { return QStringLiteral(GLASOPIS_DEFAULT_SYNC_URL); }

QString default_root_dir() {
#if GLASOPIS_PACKAGED
  const QString exe = QCoreApplication::applicationFilePath();
  const QString resolved = QFileInfo(exe).canonicalFilePath();
  return QFileInfo(resolved.isEmpty() ? exe : resolved).absolutePath();
#else
  bool set = false;
  // An emptied variable counts as not set.
  const QString env = _env("LOCAL_TRANSCRIBER_ROOT", &set);
  if (set && !env.isEmpty()) return env;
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

QString _load_path(const std::optional<QString>& stored, const QString& default_path, const QString& root_dir) {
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
  root = _resolve_existing_part(root);

  LocalSettings s;
  s.credentials_ = credentials;
  s.root_dir = root;
  const QString data_dir = _join(root, QStringLiteral("data"));
  s.settings_path = _join(data_dir, QStringLiteral("settings.json"));
  const json object = _read_settings_object(s.settings_path);

  for (const SettingRow& row : settings_table()) {
    switch (row.kind) {
      case SettingKind::Path: {
        const std::optional<QString> stored = _file_value(object, row.key, true);
        s.*row.text = row.key == QLatin1String("exportsDir") ? _load_exports_dir(stored, root)
                                                             : _load_path(stored, _join(root, row.default_value), root);
        break;
      }
      case SettingKind::Secret:
        s.*row.secret = _optional(_secret_value(credentials, object, row.key, row.environment, s.warnings));
        break;
      case SettingKind::Plain:
        (row.prompt_of.isEmpty() ? s.*row.text : s.prompts[row.prompt_of]) = _plain_value(object, row, s.warnings);
        break;
    }
  }
  s.whisper_compute_type = _normalize_whisper_compute_type(s.whisper_device, s.whisper_compute_type);
  while (s.sync_url.endsWith(QLatin1Char('/'))) s.sync_url.chop(1);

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

double LocalSettings::low_confidence_below() const {
  bool ok = false;
  const double value = trim_unicode(low_confidence_threshold).toDouble(&ok);
  if (!ok || !std::isfinite(value)) return kLowConfidenceDefault;
  return std::clamp(value, 0.0, 1.0);
}

int LocalSettings::cloud_jobs_limit() const {
  bool ok = false;
  const int value = trim_unicode(cloud_jobs_at_once).toInt(&ok);
  if (!ok) return kCloudJobsDefault;
  return std::clamp(value, kCloudJobsMin, kCloudJobsMax);
}

QString LocalSettings::value_for_key(const QString& key) const {
  const SettingRow* row = _find_setting(key);
  if (!row) return QString();
  if (row->kind == SettingKind::Secret) return (this->*(row->secret)).value_or(QString());
  return row->prompt_of.isEmpty() ? this->*(row->text) : prompts.value(row->prompt_of);
}

LocalSettings LocalSettings::save_updates(const SettingsUpdates& updates, QStringList* unstored_secrets) const {
  // 1. Current values in key order; 2. merge the updates (unknown keys go after the others).
  std::vector<std::pair<QString, QString>> values;
  for (const QString& key : settings_keys()) values.emplace_back(key, value_for_key(key));
  for (const auto& [key, value] : updates) {
    if (!value) continue;
    auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != values.end())
      it->second = *value;
    else
      values.emplace_back(key, *value);
  }
  auto value_of = [&](const QString& key) -> QString& {
    return std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; })->second;
  };
  // 3. The compute-type rule once more.
  const QString device = value_of(QStringLiteral("whisperDevice"));
  QString& compute = value_of(QStringLiteral("whisperComputeType"));
  compute = _normalize_whisper_compute_type(device.isEmpty() ? QStringLiteral("cpu") : device,
                                            compute.isEmpty() ? QStringLiteral("int8") : compute);

  // 4. The settings file first, so that a file that cannot be written (a full disk) leaves
  // every secret as it was. Secrets are never written in the clear; a plain value the old file
  // already held stays there until the credential storage holds the secret, so nothing is lost.
  json old_file = json::object();
  try {
    old_file = _read_settings_object(settings_path);
  } catch (const SettingsError&) {
  }
  std::vector<std::pair<QString, QString>> held_plain_secrets;
  for (const QString& key : secret_settings_keys()) {
    if (auto old = _file_value(old_file, key, false)) held_plain_secrets.emplace_back(key, *old);
  }
  const auto write_file = [&](const std::vector<std::pair<QString, QString>>& plain_secrets) {
    json out = json::object();
    for (const auto& [key, value] : values) {
      if (secret_settings_keys().contains(key)) {
        auto kept =
            std::find_if(plain_secrets.begin(), plain_secrets.end(), [&](const auto& kv) { return kv.first == key; });
        if (kept != plain_secrets.end()) out[to_utf8(key)] = to_utf8(kept->second);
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
  };
  write_file(held_plain_secrets);

  // 5. Then the secrets, into the credential storage.
  QStringList unstored;
  for (const QString& key : secret_settings_keys()) {
    const QString& value = value_of(key);
    try {
      if (value.isEmpty())
        credentials_->remove(key);
      else
        credentials_->write(key, value);
    } catch (const CredentialStoreError&) {
      unstored << key;
    }
  }
  // A plain secret the storage now holds leaves the file.
  std::vector<std::pair<QString, QString>> still_plain;
  for (const auto& held : held_plain_secrets) {
    if (unstored.contains(held.first)) still_plain.push_back(held);
  }
  if (still_plain.size() != held_plain_secrets.size()) write_file(still_plain);
  if (unstored_secrets) *unstored_secrets = unstored;
  // 6. Read everything back.
  return load(root_dir, credentials_);
}

}  // namespace glasopis
