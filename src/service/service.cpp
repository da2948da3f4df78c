#include "service/service.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <cmath>

#include "core/ai_processing.h"
#include "core/cancel.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/transcript_outputs.h"
#include "engines/diarization.h"
#include "engines/engine.h"
#include "media/ffmpeg_tools.h"
#include "media/media.h"
#include "service/sync.h"
#include "platform/files.h"
#include "service/job_progress.h"

namespace glasopis {

using json = nlohmann::ordered_json;

namespace {

bool _is_regular_file(const std::optional<QString>& path) {
  if (!path || path->isEmpty()) return false;
  const QFileInfo info(*path);
  return info.exists() && info.isFile();
}

double _now() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

const QString kStoppedMessage = QStringLiteral("Обработка остановлена.");

}  // namespace

// One run of one job (or of its speaker stage): the flag that stops it, and the HTTP client and
// process runner that hand the flag to every request and child process of the run.
struct LocalTranscriberService::JobRun {
  JobRun(HttpClient& inner_http, ProcessRunner& inner_runner) : http(inner_http, cancel), runner(inner_runner, cancel) {}
  EngineTools tools() { return {http, runner}; }
  // Sleeps between AI requests end early when the run is stopped.
  Sleeper sleeper() {
    return [this](double seconds) { sleep_unless_cancelled(seconds, &cancel); };
  }

  CancelFlag cancel{false};
  bool started = false;  // guarded by runs_mutex_
  CancellableHttpClient http;
  CancellableProcessRunner runner;
};

QString service_lock_path(const LocalSettings& settings) {
  return QFileInfo(settings.settings_path).absoluteDir().filePath(QStringLiteral("glasopis.lock"));
}

LocalTranscriberService::LocalTranscriberService(std::shared_ptr<const LocalSettings> settings, LocalJobStore store,
                                                 std::shared_ptr<HttpClient> http,
                                                 std::shared_ptr<ProcessRunner> runner)
    : settings_(std::move(settings)), store_(std::move(store)), http_(std::move(http)), runner_(std::move(runner)) {
  const auto current = settings_.load();
  QDir().mkpath(QFileInfo(current->settings_path).absolutePath());
  lock_ = std::make_unique<QLockFile>(service_lock_path(*current));
  // A running program holds its lock for hours: only a dead owner makes a lock stale.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    // A folder the program cannot write to (read-only, no permission) is not "in use": say what
    // the operating system says. (A lock left by a dead program in such a folder cannot be
    // taken over either, so this comes first.)
    const QString folder = QFileInfo(service_lock_path(*current)).absolutePath();
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".glasopis-write-check-XXXXXX")));
    if (!probe.open()) {
      throw Error(QStringLiteral("Папка данных %1 недоступна для записи: %2")
                      .arg(QDir::toNativeSeparators(folder), probe.errorString()));
    }
    probe.close();
    if (lock_->error() == QLockFile::LockFailedError) {
      throw ServiceLockedError(QStringLiteral("Гласопис уже запущен с этой папкой данных: %1")
                                   .arg(QDir::toNativeSeparators(current->root_dir)));
    }
    throw Error(QStringLiteral("Не удалось занять папку данных %1 (файл блокировки %2).")
                    .arg(QDir::toNativeSeparators(current->root_dir),
                         QDir::toNativeSeparators(service_lock_path(*current))));
  }
  store_.recover_interrupted_jobs();
  executor_ = std::make_unique<SerialExecutor>();
  speaker_executor_ = std::make_unique<SerialExecutor>();
}

LocalTranscriberService::~LocalTranscriberService() { join(); }

void LocalTranscriberService::set_job_observer(std::function<void(const LocalJob&)> observer) {
  observer_ = std::move(observer);
}

LocalJob LocalTranscriberService::_update(const QString& job_id, const JobUpdate& update) {
  LocalJob job = store_.update_job(job_id, update.fields());
  if (observer_) observer_(job);
  return job;
}

LocalJob LocalTranscriberService::_finish(const QString& job_id, const JobUpdate& update) {
  LocalJob job = store_.finish_job(job_id, update.fields());
  if (observer_) observer_(job);
  return job;
}

void LocalTranscriberService::update_settings(std::shared_ptr<const LocalSettings> settings) {
  settings_.store(std::move(settings));
}

std::vector<LocalJob> LocalTranscriberService::add_paths(const QStringList& paths,
                                                         const std::optional<QString>& provider,
                                                         QStringList* skipped) {
  QStringList kept;
  for (const QString& path : paths) {
    if (!is_blank(path)) kept << path;
  }
  const QStringList media = collect_media_paths(kept, skipped);
  const QString chosen = provider && !provider->isEmpty() ? *provider : settings()->default_provider;
  std::vector<LocalJob> jobs;
  for (const QString& path : media) jobs.push_back(store_.create_job(path, chosen));
  for (const LocalJob& job : jobs) _queue(job.id);
  return jobs;
}

void LocalTranscriberService::_queue(const QString& job_id) {
  auto run = std::make_shared<JobRun>(*http_, *runner_);
  {
    std::lock_guard lock(runs_mutex_);
    job_runs_[job_id] = run;
  }
  executor_->submit([this, job_id, run] { _process(job_id, *run); });
}

void LocalTranscriberService::_forget_run(std::map<QString, std::shared_ptr<JobRun>>& runs, const QString& job_id,
                                          const JobRun& run) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs.find(job_id);
  if (it != runs.end() && it->second.get() == &run) runs.erase(it);
}

LocalJob LocalTranscriberService::retry_job(const QString& job_id, const std::optional<QString>& provider) {
  JobUpdate update;
  update.set(column::status, job_status::queued)
      .set(column::error, std::nullopt)
      .set(column::message, QStringLiteral("Задание снова поставлено в очередь."))
      .set(column::transcript, QString())
      .set(column::words_json, QStringLiteral("[]"));
  for (const JobColumn& output : kOutputColumns) update.set(output, QString());
  update.set(column::transcription_seconds, std::nullopt).set(column::processing_seconds, std::nullopt);
  if (provider && !provider->isEmpty()) update.set(column::provider, *provider);
  // The result stays saved until the new run has one of its own.
  LocalJob job = store_.reset_job_for_retry(job_id, update.fields());
  if (observer_) observer_(job);
  _queue(job_id);
  return job;
}

void LocalTranscriberService::process_job(const QString& job_id) {
  JobRun run(*http_, *runner_);
  _process(job_id, run);
}

LocalJob LocalTranscriberService::stop_job(const QString& job_id) {
  bool running = false;
  {
    std::lock_guard lock(runs_mutex_);
    if (const auto it = job_runs_.find(job_id); it != job_runs_.end()) {
      it->second->cancel = true;
      running = it->second->started;
    }
    if (const auto it = speaker_runs_.find(job_id); it != speaker_runs_.end()) it->second->cancel = true;
  }
  const LocalJob job = store_.get_job(job_id);
  // A running job is marked by its own worker once everything it started has ended.
  if (running || !active_job_statuses().contains(job.status)) return job;
  // Queued (its turn is skipped), or left active by no one.
  return _mark_stopped(job_id, std::nullopt);
}

LocalJob LocalTranscriberService::_mark_stopped(const QString& job_id, std::optional<double> processing_seconds) {
  const QString stopped = CancelledError().message();
  if (const auto restored = store_.restore_job_backup(job_id, stopped)) {
    if (observer_) observer_(*restored);
    return *restored;
  }
  JobUpdate update;
  update.set(column::status, job_status::error).set(column::error, stopped).set(column::message, kStoppedMessage);
  if (processing_seconds) update.set(column::processing_seconds, *processing_seconds);
  return _update(job_id, update);
}

void LocalTranscriberService::_process(const QString& job_id, JobRun& run) {
  bool stopped_while_waiting = false;
  {
    std::lock_guard lock(runs_mutex_);
    stopped_while_waiting = run.cancel;
    run.started = !stopped_while_waiting;
  }
  // stop_job has marked it already.
  if (stopped_while_waiting) {
    _forget_run(job_runs_, job_id, run);
    return;
  }
  QElapsedTimer processing_start;
  processing_start.start();
  try {
    _run_pipeline(job_id, processing_start, run);
  } catch (const std::exception& e) {
    try {
      // Whatever a stop made fail (a killed FFmpeg, an aborted upload), the job was stopped.
      if (run.cancel) {
        _mark_stopped(job_id, _elapsed_seconds(processing_start));
        _forget_run(job_runs_, job_id, run);
        return;
      }
      const QString failure = QString::fromUtf8(e.what());
      // A retry that failed gives the job its earlier result back.
      if (const auto restored = store_.restore_job_backup(job_id, failure)) {
        if (observer_) observer_(*restored);
        return;
      }
      _update(job_id, JobUpdate()
                          .set(column::status, job_status::error)
                          .set(column::error, failure)
                          .set(column::message, QStringLiteral("Обработка остановилась с ошибкой."))
                          .set(column::processing_seconds, _elapsed_seconds(processing_start)));
    } catch (...) {
      // The job was deleted meanwhile or the database stays locked: nothing more to write.
    }
  }
  _forget_run(job_runs_, job_id, run);
}

void LocalTranscriberService::_run_pipeline(const QString& job_id, const QElapsedTimer& processing_start, JobRun& run) {
  const LocalJob job = store_.get_job(job_id);
  const QString audio_path = _extract_audio(job, run);
  double transcription_seconds = 0;
  const TranscriptionResult result = _transcribe(job, audio_path, &transcription_seconds, run);
  throw_if_cancelled(&run.cancel);
  _store_transcript(job, result, transcription_seconds);
  const LocalJob done = _store_outputs(job, result, processing_start, run);
  _sync(done, result, run);
  const auto engine = make_engine(job.provider, run.tools());
  if (engine && engine->wants_speaker_stage()) start_speaker_diarization(job_id);
}

// The MP3 of an earlier run is used again; otherwise FFmpeg makes one in the audio cache.
QString LocalTranscriberService::_extract_audio(const LocalJob& job, JobRun& run) {
  _update(job.id, JobUpdate()
                      .set(column::status, job_status::extracting_audio)
                      .set(column::error, std::nullopt)
                      .set(column::message, QStringLiteral("Извлекаю MP3 из исходного файла.")));
  if (_is_regular_file(job.audio_path)) return *job.audio_path;
  if (!_is_regular_file(job.source_path)) throw Error(QStringLiteral("Файл не найден: %1").arg(job.source_path));
  const QString audio_path = QDir(settings()->audio_cache_dir).filePath(safe_audio_name(job.id, job.source_path));
  extract_audio_mp3(run.runner, job.source_path, audio_path);
  return audio_path;
}

TranscriptionResult LocalTranscriberService::_transcribe(const LocalJob& job, const QString& audio_path,
                                                         double* seconds, JobRun& run) {
  const std::unique_ptr<TranscriptionEngine> engine = make_engine(job.provider, run.tools());
  if (!engine) throw Error(QStringLiteral("Провайдер пока не подключен: %1").arg(job.provider));
  const auto s = settings();
  _update(job.id, JobUpdate()
                      .set(column::status, job_status::transcribing)
                      .set(column::audio_path, audio_path)
                      .set(column::message, engine->starting_message(*s)));

  QElapsedTimer transcription_start;
  transcription_start.start();
  const QString job_id = job.id;
  JobProgress progress([this, job_id](const QString& text) { _update(job_id, JobUpdate().set(column::message, text)); },
                       s->whisper_model, [this, &engine] { return engine->starting_message(*settings()); });
  TranscriptionResult result = engine->transcribe(
      audio_path, *s, [&progress](const EngineProgress& p) { progress.report(p); }, run.cancel);
  *seconds = _elapsed_seconds(transcription_start);
  if (result.transcript.isEmpty()) throw Error(QStringLiteral("Модель вернула пустую транскрибацию."));
  return result;
}

void LocalTranscriberService::_store_transcript(const LocalJob& job, const TranscriptionResult& result,
                                                double transcription_seconds) {
  const QString full_path = _save_full_transcript(job, result.transcript, result.language);
  const QString language_message = result.language && !result.language->isEmpty()
                                       ? QStringLiteral("Язык определен автоматически: %1.").arg(*result.language)
                                       : QStringLiteral("Язык определяется автоматически.");
  _update(job.id, JobUpdate()
                      .set(column::status, job_status::processing)
                      .set(column::transcript, result.transcript)
                      .set(column::words_json, spaced_json_text(result.words))
                      .set(column::language, result.language)
                      .set(column::language_probability, result.language_probability)
                      .set(column::transcription_seconds, transcription_seconds)
                      .set(column::full_transcript_path, full_path)
                      .set(column::message, language_message + QStringLiteral(" Готовлю результаты обработки.")));
}

// The AI stage and the word-timed outputs; the AI stage never fails the job.
LocalJob LocalTranscriberService::_store_outputs(const LocalJob& job, const TranscriptionResult& result,
                                                 const QElapsedTimer& processing_start, JobRun& run) {
  const GuideAndPost ai = _create_guide_and_post(result.transcript, job.original_filename, run);
  const QMap<QString, QString> tabs =
      _create_prompted_tab_outputs(result.transcript, ai.guide, ai.post, job.original_filename, run);
  // The AI stage turns every failure into a message, a stop too: asked here.
  throw_if_cancelled(&run.cancel);
  const ProcessingOutputs outputs = create_processing_outputs(result.words, json::array(), tabs);
  return _finish(job.id, JobUpdate()
                             .set(column::status, job_status::done)
                             .set(column::guide, ai.guide)
                             .set(column::post, ai.post)
                             .set(column::summary, outputs.summary)
                             .set(column::notes, outputs.notes)
                             .set(column::timestamps, outputs.timestamps)
                             .set(column::speakers, outputs.speakers)
                             .set(column::checklist, outputs.checklist)
                             .set(column::faq, outputs.faq)
                             .set(column::subtitles, outputs.subtitles)
                             .set(column::error, std::nullopt)
                             .set(column::message, ai.message)
                             .set(column::processing_seconds, _elapsed_seconds(processing_start)));
}

// Only with a sync token; a failed sync leaves the job done and says why. So does a stop: the
// job already has its result.
void LocalTranscriberService::_sync(const LocalJob& done, const TranscriptionResult& result, JobRun& run) {
  const auto s = settings();
  if (!s->sync_token) return;
  try {
    sync_job_to_server(done, *s, result.words, run.http);
    _update(done.id, JobUpdate()
                         .set(column::synced_at, _now())
                         .set(column::message, QStringLiteral("Готово и синхронизировано с веб-версией.")));
  } catch (const SyncError& e) {
    _update(done.id, JobUpdate().set(column::error, QStringLiteral("Синхронизация не выполнена: ") + e.message()));
  } catch (const CancelledError& e) {
    _update(done.id, JobUpdate().set(column::error, QStringLiteral("Синхронизация не выполнена: ") + e.message()));
  }
}

QString LocalTranscriberService::_save_full_transcript(const LocalJob& job, const QString& transcript,
                                                       const std::optional<QString>& language) const {
  const QString exports_dir = settings()->exports_dir;
  if (!QDir().mkpath(exports_dir)) {
    throw Error(QStringLiteral("Не удалось создать папку %1.").arg(QDir::toNativeSeparators(exports_dir)));
  }
  const QString suffix = QStringLiteral("-%1-full-transcript.md").arg(job.id.left(8));
  const QString stem = utf8_left(_safe_export_stem(_name_without_last_extension(job.original_filename)),
                                 kMaxFileNameBytes - suffix.size());
  const QString path = QDir(exports_dir).filePath(stem + suffix);
  QString content = QStringLiteral("# Полная транскрибация\n\nИсходный файл: %1\n").arg(job.original_filename);
  content += QStringLiteral("Определенный язык: %1\n\n")
                 .arg(language && !language->isEmpty() ? *language : QStringLiteral("авто"));
  content += trim_unicode(transcript) + QLatin1Char('\n');
  write_file_atomically(path, to_platform_line_endings(content));
  return path;
}

namespace {

const QString kLocalTemplate = QStringLiteral("local_template");

AiTextConfig _ai_config(const LocalSettings& s) {
  AiTextConfig config;
  config.provider = s.text_ai_provider;
  config.groq_api_key = s.groq_api_key;
  config.groq_model = s.groq_model;
  config.openai_api_key = s.openai_api_key;
  config.openai_model = s.openai_model;
  config.ollama_model = s.ollama_model;
  config.guide_prompt = s.guide_prompt;
  config.post_prompt = s.post_prompt;
  config.summary_prompt = s.summary_prompt;
  config.notes_prompt = s.notes_prompt;
  config.checklist_prompt = s.checklist_prompt;
  config.faq_prompt = s.faq_prompt;
  return config;
}

}  // namespace

GuideAndPost LocalTranscriberService::_create_guide_and_post(const QString& transcript, const QString& title,
                                                             JobRun& run) const {
  const auto s = settings();
  if (s->text_ai_provider == kLocalTemplate) {
    return {QString(), QString(),
            QStringLiteral("Локальный шаблон отключен. Выберите Codex CLI или Ollama для AI-обработки.")};
  }
  try {
    const AiTextResult result =
        generate_ai_guide_and_post(transcript, title, _ai_config(*s), http_chat_complete(run.http, run.sleeper()),
                                   codex_cli_complete(run.runner), run.sleeper());
    return {result.guide, result.post, QStringLiteral("Готово через %1 (%2).").arg(result.provider, result.model)};
  } catch (const std::exception& e) {
    return {QString(), QString(), QStringLiteral("AI-обработка не сработала: ") + QString::fromUtf8(e.what())};
  }
}

QMap<QString, QString> LocalTranscriberService::_create_prompted_tab_outputs(const QString& transcript,
                                                                            const QString& guide, const QString& post,
                                                                            const QString& title, JobRun& run) const {
  const auto s = settings();
  if (s->text_ai_provider == kLocalTemplate) return {};
  try {
    QMap<QString, QString> outputs;
    for (const auto& [key, text] : generate_ai_tab_outputs(transcript, guide, post, title, _ai_config(*s),
                                                           http_chat_complete(run.http, run.sleeper()),
                                                           codex_cli_complete(run.runner))) {
      outputs.insert(key, text);
    }
    return outputs;
  } catch (const std::exception&) {
    return {};
  }
}

LocalJob LocalTranscriberService::start_speaker_diarization(const QString& job_id, bool* queued) {
  if (queued) *queued = false;
  const LocalJob job = store_.get_job(job_id);
  if (is_blank(job.transcript)) {
    return _update(job_id, JobUpdate().set(column::message, QStringLiteral("Сначала нужна готовая транскрибация.")));
  }
  if (!_is_regular_file(job.audio_path)) {
    return _update(job_id, JobUpdate()
                               .set(column::speakers, QString())
                               .set(column::message, QStringLiteral("Аудио для разделения спикеров не найдено.")));
  }
  // No stale speakers view while the stage runs.
  LocalJob cleared = _update(job_id, JobUpdate().set(column::speakers, QString()));
  auto run = std::make_shared<JobRun>(*http_, *runner_);
  {
    std::lock_guard lock(runs_mutex_);
    speaker_runs_[job_id] = run;
  }
  const bool submitted = speaker_executor_->submit([this, job_id, run] {
    _process_speakers(job_id, *run);
    _forget_run(speaker_runs_, job_id, *run);
  });
  if (queued) *queued = submitted;
  return cleared;
}

void LocalTranscriberService::process_speakers(const QString& job_id) {
  JobRun run(*http_, *runner_);
  _process_speakers(job_id, run);
}

void LocalTranscriberService::_process_speakers(const QString& job_id, JobRun& run) {
  try {
    throw_if_cancelled(&run.cancel);
    const LocalJob job = store_.get_job(job_id);
    if (!job.audio_path || job.audio_path->isEmpty()) {
      _update(job_id, JobUpdate().set(column::speakers, QString()));
      return;
    }
    const auto s = settings();
    const DiarizationResult diarized =
        diarize_audio_locally(run.runner, *job.audio_path, s->huggingface_token, s->whisper_device, s->root_dir);
    const QMap<QString, QString> prompted = {{QStringLiteral("summary"), job.summary},
                                             {QStringLiteral("notes"), job.notes},
                                             {QStringLiteral("checklist"), job.checklist},
                                             {QStringLiteral("faq"), job.faq}};
    const ProcessingOutputs outputs = create_processing_outputs(job.words(), diarized.segments, prompted);
    _update(job_id, JobUpdate().set(column::speakers, outputs.speakers));
  } catch (...) {
    try {
      _update(job_id, JobUpdate().set(column::speakers, QString()));
    } catch (...) {
      // Deleted meanwhile or the database stays locked: the worker goes on with the next job.
    }
  }
}

void LocalTranscriberService::shutdown() { executor_->shutdown(); }

void LocalTranscriberService::wait_idle() {
  // A finished job may hand work to the speaker queue, so wait until both are idle together.
  for (;;) {
    executor_->wait_idle();
    speaker_executor_->wait_idle();
    if (executor_->is_idle() && speaker_executor_->is_idle()) return;
  }
}

bool LocalTranscriberService::is_idle() const {
  return executor_->is_idle() && speaker_executor_->is_idle();
}

void LocalTranscriberService::join() {
  if (!executor_) return;
  executor_->join();
  speaker_executor_->join();
}

QString _safe_export_stem(const QString& text) {
  static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]+"));
  QString stem = trim_unicode(text);
  stem.replace(unsafe, QStringLiteral("-"));
  qsizetype start = 0;
  qsizetype end = stem.size();
  auto strip = [](QChar c) { return c == QLatin1Char('.') || c == QLatin1Char('-'); };
  while (start < end && strip(stem.at(start))) ++start;
  while (end > start && strip(stem.at(end - 1))) --end;
  stem = stem.mid(start, end - start);
  return stem.isEmpty() ? QStringLiteral("transcript") : stem;
}

QString _name_without_last_extension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == name.size() - 1) return name;
  return name.left(dot);
}

double _elapsed_seconds(const QElapsedTimer& start) {
  const double seconds = static_cast<double>(start.nsecsElapsed()) / 1e9;
  const double rounded = std::nearbyint(seconds * 10.0) / 10.0;
  return rounded < 0.0 ? 0.0 : rounded;
}

}  // namespace glasopis
