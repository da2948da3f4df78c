#include "engines/local_whisper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/errors.h"
#include "core/text.h"
#include "engines/engine.h"
#include "engines/provider_entry.h"
#include "engines/vocabulary.h"
#include "engines/whisper_loops.h"

namespace glasopis {

using json = nlohmann::ordered_json;

namespace {

QString _path_list_separator() {
#ifdef Q_OS_WIN
  return QStringLiteral(";");
#else
  return QStringLiteral(":");
#endif
}

bool _is_regular_file(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && info.isFile();
}

class _RemoveOnExit {
 public:
  explicit _RemoveOnExit(QString path) : path_(std::move(path)) {}
  ~_RemoveOnExit() { QFile::remove(path_); }

 private:
  QString path_;
};

}  // namespace

QString whisper_worker_script(const QString& root_dir) {
  return QDir(root_dir).filePath(QStringLiteral("whisper_worker.py"));
}

QString whisper_worker_python(const QString& root_dir) {
#ifdef Q_OS_WIN
  return QDir(root_dir).filePath(QStringLiteral(".venv/Scripts/python.exe"));
#else
  return QDir(root_dir).filePath(QStringLiteral(".venv/bin/python"));
#endif
}

QStringList cuda_library_dirs(const QString& root_dir) {
  QStringList candidates = {QDir(root_dir).filePath(QStringLiteral("cuda-bin")),
                            QDir(root_dir).filePath(QStringLiteral("cuda")),
                            QDir(root_dir).filePath(QStringLiteral(".venv/Lib/site-packages/ctranslate2"))};
  const QString extra = qEnvironmentVariable("GLASOPIS_CUDA_LIBRARY_DIRS");
  for (const QString& dir : extra.split(_path_list_separator(), Qt::SkipEmptyParts)) candidates << dir;
  QStringList existing;
  for (const QString& dir : candidates) {
    if (QFileInfo(dir).isDir()) existing << dir;
  }
  return existing;
}

QString _failure_tail(const QByteArray& stderr_bytes, const QByteArray& stdout_bytes, const QString& fallback) {
  QString text = trim_unicode(decode_process_output(stderr_bytes));
  if (text.isEmpty()) text = trim_unicode(decode_process_output(stdout_bytes));
  if (text.isEmpty()) text = fallback;
  return cp_right(text, 1200);
}

TranscriptionResult _run_whisper_worker(ProcessRunner& runner, const QString& audio_path, const QString& models_dir,
                                        const QString& model_name, const QString& device, const QString& compute_type,
                                        const QString& root_dir) {
  QDir().mkpath(models_dir);
  const QString result_path = QDir(QDir::tempPath())
                                  .filePath(QStringLiteral("glasopis-whisper-%1-%2.json")
                                                .arg(QCoreApplication::applicationPid())
                                                .arg(QUuid::createUuid().toString(QUuid::Id128)));

  ProcessRequest request;
  request.program = whisper_worker_python(root_dir);
  request.arguments = {whisper_worker_script(root_dir),  audio_path,   QStringLiteral("--models-dir"),  models_dir,
                       QStringLiteral("--model-name"),   model_name,   QStringLiteral("--device"),      device,
                       QStringLiteral("--compute-type"), compute_type, QStringLiteral("--output-json"), result_path};
  request.environment = {{QStringLiteral("HF_HOME"), models_dir},
                         {QStringLiteral("HF_HUB_DISABLE_PROGRESS_BARS"), QStringLiteral("1")},
                         {QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8")}};
  const QStringList cuda_dirs = cuda_library_dirs(root_dir);
  if (!cuda_dirs.isEmpty()) {
    QString path;
    for (const QString& dir : cuda_dirs) path += dir + _path_list_separator();
    path += qEnvironmentVariable("PATH");
    request.environment.emplace_back(QStringLiteral("PATH"), path);
  }

  const ProcessResult result = runner.run(request);
  _RemoveOnExit cleanup(result_path);
  if (!result.succeeded()) {
    throw EngineError(QStringLiteral("Local Whisper worker не запустился: ") +
                      _failure_tail(result.stderr_bytes, result.stdout_bytes, QStringLiteral("unknown worker error")));
  }
  QFile file(result_path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw Error(QStringLiteral("Не удалось прочитать результат Local Whisper worker %1: %2")
                    .arg(QDir::toNativeSeparators(result_path), file.errorString()));
  }
  const QByteArray bytes = file.readAll();
  file.close();
  json parsed;
  try {
    parsed = json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const json::exception& e) {
    throw Error(QStringLiteral("Результат Local Whisper worker не является JSON: %1").arg(QString::fromUtf8(e.what())));
  }
  if (!parsed.is_object()) throw Error(QStringLiteral("Результат Local Whisper worker не является JSON-объектом."));

  TranscriptionResult out;
  if (parsed.contains("transcript") && !parsed["transcript"].is_null()) {
    const json& t = parsed["transcript"];
    out.transcript = t.is_string() ? from_utf8(t.get<std::string>()) : from_utf8(t.dump());
  }
  if (parsed.contains("words") && parsed["words"].is_array()) out.words = parsed["words"];
  if (parsed.contains("language") && !parsed["language"].is_null()) {
    const json& l = parsed["language"];
    out.language = l.is_string() ? from_utf8(l.get<std::string>()) : from_utf8(l.dump());
  }
  if (parsed.contains("language_probability") && parsed["language_probability"].is_number()) {
    out.language_probability = parsed["language_probability"].get<double>();
  }
  // The worker decodes on its own and gives no segments, so a loop cannot be decoded again
  // here; the user is told where to look instead.
  if (QString note = whisper_words_loop_note(out.words); !note.isEmpty()) out.notes << note;
  return out;
}

TranscriptionResult transcribe_whisper(const QString& audio_path, const QString& models_dir, const QString& model_name,
                                       const QString& device, const QString& compute_type, const QString& root_dir,
                                       EngineTools tools, const EngineProgressCallback& progress,
                                       const WhisperOptions& options) {
  if (_is_regular_file(whisper_worker_script(root_dir)) && _is_regular_file(whisper_worker_python(root_dir))) {
    return _run_whisper_worker(tools.runner, audio_path, models_dir, model_name, device, compute_type, root_dir);
  }
  QDir().mkpath(models_dir);
  return transcribe_whisper_in_process(audio_path, models_dir, model_name, device, compute_type, tools, progress,
                                       options);
}

namespace {

class LocalWhisperEngine : public TranscriptionEngine {
 public:
  explicit LocalWhisperEngine(EngineTools tools) : tools_(tools) {}

  QString starting_message(const LocalSettings& settings) const override {
    return QStringLiteral(
               "Скачивание модели и транскрибация Local Whisper могут идти долго. Режим: %1, вычисления: %2.")
        .arg(settings.whisper_device, settings.whisper_compute_type);
  }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback& progress, const CancelFlag& cancel) override {
    WhisperOptions options{.speed = settings.whisper_speed,
                           .earlier = std::move(journal_.earlier),
                           .on_segments = std::move(journal_.append),
                           .cancel = &cancel};
    options.prompt_terms = prompt_terms_;
    journal_ = {};
    return transcribe_whisper(audio_path, settings.models_dir, settings.whisper_model, settings.whisper_device,
                              settings.whisper_compute_type, settings.root_dir, tools_, progress, options);
  }

  void keep_segments(SegmentJournal journal) override { journal_ = std::move(journal); }
  // whisper.cpp's initial prompt; an outside whisper_worker.py has no such argument and hears none.
  void hear_terms(std::vector<GlossaryTerm> terms) override {
    // More than fit: whisper.cpp's tokenizer picks the ones that do.
    prompt_terms_ = vocabulary_within(terms, {.max_terms = 200});
  }

  // Whisper knows no speakers: the speaker stage adds them.
  bool wants_speaker_stage() const override { return true; }

 private:
  EngineTools tools_;
  SegmentJournal journal_;
  QStringList prompt_terms_;
};

}  // namespace

ProviderEntry local_whisper_provider() {
  ProviderInfo info{
      .id = QStringLiteral("local_whisper"),
      .name = QStringLiteral("Local Whisper"),
      .state = QStringLiteral("активен"),
      .active = true,
      .description = QStringLiteral("Лучшее качество локально. Модель large-v3 хранится на диске D."),
      .settings = {QStringLiteral("whisperModel"), QStringLiteral("whisperDevice"),
                   QStringLiteral("whisperComputeType"), QStringLiteral("modelsDir")},
      .chosen_note = QStringLiteral("Local Whisper может идти долго на больших видео."),
      .retry_name = QStringLiteral("Whisper"),
      .resumable = true,
      .measured_speed = true,
  };
  return {std::move(info), [](EngineTools tools) { return std::make_unique<LocalWhisperEngine>(tools); }};
}

}  // namespace glasopis
