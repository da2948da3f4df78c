#include "service/service.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <cmath>

#include "core/ai_processing.h"
#include "core/ai_providers.h"
#include "core/cancel.h"
#include "core/chapters.h"
#include "core/display_format.h"
#include "core/json_text.h"
#include "core/subtitle_translation.h"
#include "core/text.h"
#include "core/time_references.h"
#include "core/timed_words.h"
#include "core/transcript_outputs.h"
#include "engines/diarization.h"
#include "engines/engine.h"
#include "media/ffmpeg_tools.h"
#include "media/media.h"
#include "platform/files.h"
#include "service/job_progress.h"
#include "service/providers.h"
#include "service/sync.h"
#include "store/glossary.h"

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
  JobRun(HttpClient& inner_http, ProcessRunner& inner_runner)
      : http(inner_http, cancel), runner(inner_runner, cancel) {}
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

QString speakers_failure_prefix() { return diarization_not_done_prefix(); }

bool job_was_stopped(const QString& status, const std::optional<QString>& error) {
  return status == job_status::error && error == CancelledError().message();
}

QString shown_job_status(const QString& status, const std::optional<QString>& error) {
  return job_was_stopped(status, error) ? QStringLiteral("stopped") : status;
}

QString service_lock_path(const LocalSettings& settings) {
  return QFileInfo(settings.settings_path).absoluteDir().filePath(QStringLiteral("glasopis.lock"));
}

std::unique_ptr<QLockFile> take_data_folder_lock(const LocalSettings& settings) {
  QDir().mkpath(QFileInfo(settings.settings_path).absolutePath());
  auto lock = std::make_unique<QLockFile>(service_lock_path(settings));
  // A running program holds its lock for hours: only a dead owner makes a lock stale.
  lock->setStaleLockTime(0);
  if (lock->tryLock(0)) return lock;
  // A folder the program cannot write to (read-only, no permission, a full disk) is not "in
  // use": say what the operating system says. (A lock left by a dead program in such a folder
  // cannot be taken over either, so this comes first.) QLockFile keeps the system's reason to
  // itself, so a file of a few bytes tries the same.
  const QString folder = QFileInfo(service_lock_path(settings)).absolutePath();
  const QString lock_failed =
      QStringLiteral("Не удалось занять папку данных %1 (файл блокировки %2)")
          .arg(QDir::toNativeSeparators(settings.root_dir), QDir::toNativeSeparators(service_lock_path(settings)));
  QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".glasopis-write-check-XXXXXX")));
  if (!probe.open()) {
    throw Error(QStringLiteral("Папка данных %1 недоступна для записи: %2")
                    .arg(QDir::toNativeSeparators(folder), probe.errorString()));
  }
  if (probe.write(QByteArrayLiteral("12345\n")) < 0 || !probe.flush()) {
    throw Error(lock_failed + QStringLiteral(": ") + probe.errorString());
  }
  probe.close();
  if (lock->error() == QLockFile::LockFailedError) {
    throw ServiceLockedError(QStringLiteral("Гласопис уже запущен с этой папкой данных: %1")
                                 .arg(QDir::toNativeSeparators(settings.root_dir)));
  }
  throw Error(lock_failed + QLatin1Char('.'));
}

LocalTranscriberService::LocalTranscriberService(std::shared_ptr<const LocalSettings> settings, LocalJobStore store,
                                                 std::shared_ptr<HttpClient> http,
                                                 std::shared_ptr<ProcessRunner> runner)
    : settings_(std::move(settings)), store_(std::move(store)), http_(std::move(http)), runner_(std::move(runner)) {
  lock_ = take_data_folder_lock(*settings_.load());
  store_.recover_interrupted_jobs();
  try {
    store_.complete_interrupted_deletions();
  } catch (const std::exception&) {
    // A file that still cannot be removed: the job stays listed, and deleting it again says why.
  }
  // Cloud and server jobs mostly wait for the network, so several may run; local Whisper needs
  // the whole machine and runs alone.
  executor_ = std::make_unique<SerialExecutor>(
      2, [this](int lane) { return lane == kCloudLane ? this->settings()->cloud_jobs_limit() : 1; }, 1 + kCloudJobsMax);
  speaker_executor_ = std::make_unique<SerialExecutor>();
  estimate_executor_ = std::make_unique<SerialExecutor>();
  edit_executor_ = std::make_unique<SerialExecutor>();
}

LocalTranscriberService::~LocalTranscriberService() { join(); }

void LocalTranscriberService::set_job_observer(std::function<void(const LocalJob&)> observer) {
  observer_ = std::move(observer);
}

void LocalTranscriberService::add_job_observer(std::function<void(const LocalJob&)> observer) {
  more_observers_.push_back(std::move(observer));
}

void LocalTranscriberService::_notify(const LocalJob& job) const {
  if (observer_) observer_(job);
  for (const auto& observer : more_observers_) observer(job);
}

LocalJob LocalTranscriberService::_update(const QString& job_id, const JobUpdate& update) {
  LocalJob job = store_.update_job(job_id, update.fields());
  _notify(job);
  return job;
}

LocalJob LocalTranscriberService::_finish(const QString& job_id, const JobUpdate& update) {
  LocalJob job = store_.finish_job(job_id, update.fields());
  _notify(job);
  return job;
}

void LocalTranscriberService::run_edit(std::function<LocalJob()> change, EditDone done) {
  const bool queued = edit_executor_->submit([change = std::move(change), done] {
    std::optional<LocalJob> job;
    QString error;
    try {
      job = change();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    done(job, error);
  });
  if (!queued) done(std::nullopt, QStringLiteral("Программа закрывается: исправление не сохранено."));
}

void LocalTranscriberService::transcribe_draft(const QString& wav_path, DraftDone done) {
  const bool queued = executor_->submit(
      [this, wav_path, done] {
        QString text;
        QString error;
        try {
          const std::shared_ptr<const LocalSettings> s = settings();
          const auto engine = make_engine(QStringLiteral("local_whisper"), EngineTools{*http_, *runner_});
          const CancelFlag never;
          if (!engine) throw EngineError(QStringLiteral("Local Whisper недоступен в этой сборке."));
          text = engine->transcribe(wav_path, *s, {}, never).transcript;
        } catch (const std::exception& e) {
          error = QString::fromUtf8(e.what());
        }
        done(text, error);
      },
      kLocalLane);
  if (!queued) done(QString(), QStringLiteral("Программа закрывается."));
}

LocalJob LocalTranscriberService::_finish_or_keep(const QString& job_id, const JobUpdate& update) {
  try {
    return _finish(job_id, update);
  } catch (const sqlite::DatabaseError&) {
    // The AI texts may have cost minutes and money: they wait here for the store to take them.
    std::lock_guard lock(unstored_mutex_);
    unstored_[job_id].result = update;
    throw;
  }
}

void LocalTranscriberService::update_settings(std::shared_ptr<const LocalSettings> settings) {
  settings_.store(std::move(settings));
  executor_->limits_changed();
}

int LocalTranscriberService::_lane(const QString& provider_id) {
  const ProviderInfo* info = find_provider(provider_id);
  return info && info->remote ? kCloudLane : kLocalLane;
}

std::vector<LocalJob> LocalTranscriberService::add_paths(const QStringList& paths,
                                                         const std::optional<QString>& provider, QStringList* skipped,
                                                         bool use_glossary) {
  QStringList kept;
  for (const QString& path : paths) {
    if (!is_blank(path)) kept << path;
  }
  const QStringList media = collect_media_paths(kept, skipped);
  const QString chosen = provider && !provider->isEmpty() ? *provider : settings()->default_provider;
  std::vector<LocalJob> jobs;
  for (const QString& path : media) jobs.push_back(store_.create_job(path, chosen));
  // Marked before the job is queued, so its run always sees the choice.
  if (!use_glossary) {
    const GlossaryStore glossary(store_.database_path());
    for (const LocalJob& job : jobs) glossary.set_job_uses_glossary(job.id, false);
  }
  for (const LocalJob& job : jobs) _queue(job.id, job.provider);
  return jobs;
}

void LocalTranscriberService::_queue(const QString& job_id, const QString& provider_id) {
  {
    // A new run: what an earlier one could not write is no longer this job's state.
    std::lock_guard lock(unstored_mutex_);
    unstored_.erase(job_id);
  }
  auto run = std::make_shared<JobRun>(*http_, *runner_);
  {
    std::lock_guard lock(runs_mutex_);
    job_runs_[job_id] = run;
  }
  executor_->submit([this, job_id, run] { _process(job_id, *run); }, _lane(provider_id));
}

void LocalTranscriberService::_forget_run(std::map<QString, std::shared_ptr<JobRun>>& runs, const QString& job_id,
                                          const JobRun& run) {
  std::lock_guard lock(runs_mutex_);
  const auto it = runs.find(job_id);
  if (it != runs.end() && it->second.get() == &run) runs.erase(it);
}

LocalJob LocalTranscriberService::retry_job(const QString& job_id, const std::optional<QString>& provider,
                                            bool keep_previous) {
  JobUpdate update;
  update.set(column::status, job_status::queued)
      .set(column::error, std::nullopt)
      .set(column::message, QStringLiteral("Задание снова поставлено в очередь."))
      .set(column::transcript, QString())
      .set(column::words_json, QStringLiteral("[]"));
  for (const OutputKind& kind : output_kinds()) {
    if (kind.maker != OutputMaker::transcription) update.set(kind, QString());
  }
  update.set(column::transcription_seconds, std::nullopt).set(column::processing_seconds, std::nullopt);
  if (provider && !provider->isEmpty()) update.set(column::provider, *provider);
  // A retry starts over: what an earlier run kept to continue from goes. The result stays saved
  // until the new run has one of its own.
  store_.clear_job_segments(job_id);
  LocalJob job = store_.reset_job_for_retry(job_id, update.fields(), keep_previous);
  _notify(job);
  _queue(job_id, job.provider);
  return job;
}

LocalJob LocalTranscriberService::bring_back_previous_result(const QString& job_id) {
  const LocalJob job = store_.get_job(job_id);
  if (active_job_statuses().contains(job.status)) {
    throw Error(QStringLiteral("Задание еще идет. Остановите его, а потом верните прежний результат."));
  }
  const auto restored = store_.restore_kept_result(job_id, QStringLiteral("Возвращен прежний результат."));
  if (!restored) throw Error(QStringLiteral("Прежнего результата нет: возвращать нечего."));
  _notify(*restored);
  return *restored;
}

LocalJob LocalTranscriberService::resume_job(const QString& job_id) {
  // The stored segments stay: the engine goes on after the last of them.
  LocalJob job = _update(job_id, JobUpdate()
                                     .set(column::status, job_status::queued)
                                     .set(column::error, std::nullopt)
                                     .set(column::message, QStringLiteral("Задание продолжится с места остановки.")));
  _queue(job_id, job.provider);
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
    _notify(*restored);
    return *restored;
  }
  JobUpdate update;
  update.set(column::status, job_status::error).set(column::error, stopped).set(column::message, kStoppedMessage);
  if (processing_seconds) update.set(column::processing_seconds, *processing_seconds);
  return _update(job_id, update);
}

void LocalTranscriberService::_process(const QString& job_id, JobRun& run) {
  // Writes an earlier job could not make (a full disk, a database kept locked) are tried again
  // first: there may be room now.
  store_unstored_writes();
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
    _fail(job_id, e, processing_start, &run);
  }
  _forget_run(job_runs_, job_id, run);
}

void LocalTranscriberService::_fail(const QString& job_id, const std::exception& e,
                                    const QElapsedTimer& processing_start, const JobRun* run) {
  try {
    // Whatever a stop made fail (a killed FFmpeg, an aborted upload), the job was stopped.
    if (run && run->cancel) {
      _mark_stopped(job_id, _elapsed_seconds(processing_start));
      return;
    }
    const QString failure = QString::fromUtf8(e.what());
    const JobUpdate failed = JobUpdate()
                                 .set(column::status, job_status::error)
                                 .set(column::error, failure)
                                 .set(column::message, QStringLiteral("Обработка остановилась с ошибкой."))
                                 .set(column::processing_seconds, _elapsed_seconds(processing_start));
    try {
      _write_failure(job_id, failed, failure);
      // A result the store refused a moment ago stays kept: written later, it makes the job done.
      std::lock_guard lock(unstored_mutex_);
      if (const auto it = unstored_.find(job_id); it != unstored_.end()) {
        it->second.failure.reset();
        if (!it->second.result) unstored_.erase(it);
      }
    } catch (const JobNotFoundError&) {
      // Deleted meanwhile: nobody waits for its state.
    } catch (const std::exception& write_error) {
      // A full disk or a database another program keeps locked: the job's state cannot be
      // written now. It is kept here and written when the store takes writes again (before the
      // next job, at the end); until then whoever follows the job hears why it stopped.
      _keep_unstored(job_id, failed, failure, QString::fromUtf8(write_error.what()));
    }
  } catch (...) {
    // Deleted meanwhile: nothing more to write.
  }
}

void LocalTranscriberService::_write_failure(const QString& job_id, const JobUpdate& failed, const QString& failure) {
  // A retry that failed gives the job its earlier result back.
  if (const auto restored = store_.restore_job_backup(job_id, failure)) {
    _notify(*restored);
    return;
  }
  _update(job_id, failed);
}

void LocalTranscriberService::_keep_unstored(const QString& job_id, const JobUpdate& failed, const QString& failure,
                                             const QString& write_error) {
  QString told = failure;
  if (write_error != failure) told += QStringLiteral("\n") + write_error;
  told +=
      QStringLiteral("\nСостояние задания не сохранено: Гласопис запишет его, когда база данных снова примет запись.");
  {
    std::lock_guard lock(unstored_mutex_);
    UnstoredWrite& kept = unstored_[job_id];
    kept.failure = failed;
    kept.failure_text = failure;
    kept.told = told;
  }
  LocalJob job;
  try {
    job = store_.get_job(job_id);
  } catch (const std::exception&) {
    // Not even readable (another program keeps the database locked): whoever follows the job
    // still hears how it ended, from what the service itself knows.
    job = LocalJob();
    job.id = job_id;
  }
  job.status = job_status::error;
  job.error = told;
  job.message = QStringLiteral("Обработка остановилась с ошибкой.");
  _notify(job);
}

std::optional<QString> LocalTranscriberService::unstored_failure(const QString& job_id) const {
  std::lock_guard lock(unstored_mutex_);
  const auto it = unstored_.find(job_id);
  if (it == unstored_.end() || !it->second.failure) return std::nullopt;
  return it->second.told;
}

void LocalTranscriberService::store_unstored_writes() {
  std::map<QString, UnstoredWrite> pending;
  {
    std::lock_guard lock(unstored_mutex_);
    pending = unstored_;
  }
  // Gives whether the write went through (or the job is gone, so nothing waits for it).
  const auto write = [&](const QString& job_id, const UnstoredWrite& kept, bool finish) {
    try {
      if (finish)
        _finish(job_id, *kept.result);
      else
        _write_failure(job_id, *kept.failure, kept.failure_text);
      return true;
    } catch (const JobNotFoundError&) {
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  for (const auto& [job_id, kept] : pending) {
    // The result first: with it stored nothing of the run is lost after all.
    bool done = kept.result && write(job_id, kept, true);
    if (!done && kept.failure && write(job_id, kept, false)) {
      std::lock_guard lock(unstored_mutex_);
      if (const auto it = unstored_.find(job_id); it != unstored_.end()) it->second.failure.reset();
      done = !kept.result;
    }
    if (done) {
      std::lock_guard lock(unstored_mutex_);
      unstored_.erase(job_id);
    }
  }
}

LocalJob LocalTranscriberService::rerun_ai(const QString& job_id, const std::optional<QString>& ai_provider,
                                           const std::optional<QString>& model) {
  const LocalJob job = store_.get_job(job_id);
  if (is_blank(job.transcript)) throw Error(QStringLiteral("Сначала нужна готовая транскрибация."));
  LocalJob queued = _update(job_id, JobUpdate()
                                        .set(column::status, job_status::queued)
                                        .set(column::error, std::nullopt)
                                        .set(column::message, QStringLiteral("AI-обработка поставлена в очередь.")));
  // The AI stage may be Codex CLI or Ollama on this machine: it waits its turn with local Whisper.
  executor_->submit([this, job_id, ai_provider, model] { process_ai(job_id, ai_provider, model); }, kLocalLane);
  return queued;
}

namespace {

// The model asked for one run, in the setting of the run's AI provider; the Codex CLI has none.
void _set_ai_model(LocalSettings& s, const QString& model) {
  const AiProviderEntry* entry = find_ai_provider(s.text_ai_provider);
  if (!entry || entry->model_setting.isEmpty()) return;
  for (const SettingRow& row : settings_table()) {
    if (row.key == entry->model_setting && row.text) s.*(row.text) = model;
  }
}

}  // namespace

void LocalTranscriberService::process_ai(const QString& job_id, const std::optional<QString>& ai_provider,
                                         const std::optional<QString>& model) {
  QElapsedTimer processing_start;
  processing_start.start();
  try {
    LocalSettings s = *settings();
    if (ai_provider && !ai_provider->isEmpty()) s.text_ai_provider = *ai_provider;
    if (model && !model->isEmpty()) {
      _set_ai_model(s, *model);
    }
    const LocalJob job = _update(job_id, JobUpdate()
                                             .set(column::status, job_status::processing)
                                             .set(column::message, QStringLiteral("Готовлю результаты обработки.")));
    TranscriptionResult stored;
    stored.transcript = job.transcript;
    stored.words = job.words();
    stored.language = job.language;
    JobRun run(*http_, *runner_);
    _store_outputs(s, job, stored, processing_start, run);
  } catch (const std::exception& e) {
    _fail(job_id, e, processing_start);
  }
}

namespace {
AiTextConfig _ai_config(const LocalSettings& s, bool time_references);
}  // namespace

LocalJob LocalTranscriberService::translate_job_subtitles(const QString& job_id, const QString& language) {
  const SubtitleLanguage* target = find_subtitle_language(language);
  if (!target) {
    QStringList codes;
    for (const SubtitleLanguage& known : subtitle_languages()) codes << QString::fromLatin1(known.code);
    throw Error(
        QStringLiteral("Неизвестный язык перевода: %1. Доступны: %2.").arg(language, codes.join(QStringLiteral(", "))));
  }
  const LocalJob job = store_.get_job(job_id);
  if (active_job_statuses().contains(job.status))
    throw Error(QStringLiteral("Задание сейчас обрабатывается: перевести субтитры можно, когда обработка закончится."));
  if (is_blank(job.text(u"subtitles"))) throw Error(QStringLiteral("У записи нет субтитров для перевода."));
  // "local_template" is the setting that turns the AI off.
  if (settings()->text_ai_provider == QLatin1String("local_template"))
    throw Error(QStringLiteral("AI-обработка отключена: выберите Codex CLI, Ollama, Groq или OpenAI в настройках."));
  const QString code = QString::fromLatin1(target->code);
  LocalJob queued = _update(
      job_id,
      JobUpdate().set(column::message, QStringLiteral("Перевод субтитров (%1) поставлен в очередь.").arg(code)));
  // Codex CLI or Ollama may do it on this machine: it waits its turn with local Whisper.
  executor_->submit([this, job_id, code] { process_translation(job_id, code); }, kLocalLane);
  return queued;
}

void LocalTranscriberService::process_translation(const QString& job_id, const QString& language) {
  try {
    const SubtitleLanguage* target = find_subtitle_language(language);
    const OutputKind* kind = find_output_kind(QStringLiteral("subtitles_") + language);
    if (!target || !kind) throw Error(QStringLiteral("Неизвестный язык перевода: %1.").arg(language));
    const LocalJob job = store_.get_job(job_id);
    const auto s = settings();
    JobRun run(*http_, *runner_);
    const QString translated = translate_subtitles(
        job.text(u"subtitles"), *target, _ai_config(*s, false), http_chat_complete(run.http, run.sleeper()),
        codex_cli_complete(run.runner), [this, job_id, language](int done, int total) {
          _update(job_id, JobUpdate().set(
                              column::message,
                              QStringLiteral("Перевожу субтитры (%1): %2 из %3.").arg(language).arg(done).arg(total)));
        });
    _update(job_id, JobUpdate()
                        .set(*kind, translated)
                        .set(column::message, TRANSLATION_DONE_PREFIX + kind->label_text() + QLatin1Char('.')));
  } catch (const JobNotFoundError&) {
    // Deleted meanwhile: nothing to tell.
  } catch (const std::exception& e) {
    // The job's result stays as it was; only its message tells why nothing was added.
    try {
      _update(job_id, JobUpdate().set(column::message, QString::fromUtf8(e.what())));
    } catch (const std::exception&) {
    }
  }
}

void LocalTranscriberService::_run_pipeline(const QString& job_id, const QElapsedTimer& processing_start, JobRun& run) {
  const LocalJob job = store_.get_job(job_id);
  const QString audio_path = _extract_audio(job, run);
  double transcription_seconds = 0;
  TranscriptionResult result = _transcribe(job, audio_path, &transcription_seconds, run);
  throw_if_cancelled(&run.cancel);
  const QString engine_words = _apply_glossary(job, result);
  _store_transcript(job, result, transcription_seconds, engine_words);
  const LocalJob done = _store_outputs(*settings(), job, result, processing_start, run);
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
  // One extraction at a time, however many jobs run: FFmpeg keeps a core busy on its own.
  const std::lock_guard one_at_a_time(extraction_);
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
  // A model download is no part of the speed the next estimate uses.
  double downloading_until = 0;
  // Every finished segment is stored as it arrives, so a stop or a crash loses none of them.
  engine->keep_segments({store_.job_segments(job_id), [this, job_id](const std::vector<JobSegment>& batch) {
                           store_.append_job_segments(job_id, batch);
                         }});
  if (const GlossaryStore glossary(store_.database_path()); glossary.job_uses_glossary(job_id)) {
    engine->hear_terms(glossary.terms());
  }
  TranscriptionResult result = engine->transcribe(
      audio_path, *s,
      [&](const EngineProgress& p) {
        if (p.stage == EngineProgress::Stage::DownloadingModel)
          downloading_until = _elapsed_seconds(transcription_start);
        progress.report(p);
      },
      run.cancel);
  *seconds = _elapsed_seconds(transcription_start);
  if (provider_measures_speed(job.provider) && result.audio_seconds && *result.audio_seconds >= 1.0) {
    store_.record_transcription_speed(s->whisper_model, (*seconds - downloading_until) / *result.audio_seconds);
  }
  if (result.transcript.isEmpty()) throw Error(QStringLiteral("Модель вернула пустую транскрибацию."));
  return result;
}

// The word list's heard forms put right in the engine's words, as corrections: the engine's
// words are given back (for original_words_json) when something changed, else nothing.
QString LocalTranscriberService::_apply_glossary(const LocalJob& job, TranscriptionResult& result) {
  const GlossaryStore glossary(store_.database_path());
  if (!glossary.job_uses_glossary(job.id)) return {};
  const GlossaryApplied applied = apply_glossary(result.words, glossary.terms());
  if (applied.replaced == 0) return {};
  const QString engine_words = spaced_json_text(result.words);
  result.words = applied.words;
  result.transcript = transcript_from_words(result.words);
  result.notes << glossary_message(applied.replaced);
  glossary.count_uses(applied.counts);
  return engine_words;
}

void LocalTranscriberService::_store_transcript(const LocalJob& job, const TranscriptionResult& result,
                                                double transcription_seconds, const QString& engine_words) {
  const QString full_path = _save_full_transcript(job, result.transcript, result.language);
  const QString language_message = result.language && !result.language->isEmpty()
                                       ? QStringLiteral("Язык определен автоматически: %1.").arg(*result.language)
                                       : QStringLiteral("Язык определяется автоматически.");
  const QString note = result.notes.isEmpty() ? QString() : QLatin1Char(' ') + result.notes.join(u' ');
  _update(job.id,
          JobUpdate()
              .set(column::status, job_status::processing)
              .set(column::transcript, result.transcript)
              .set(column::words_json, spaced_json_text(result.words))
              .set(column::original_words_json, engine_words)
              .set(column::language, result.language)
              .set(column::language_probability, result.language_probability)
              .set(column::transcription_seconds, transcription_seconds)
              .set(column::full_transcript_path, full_path)
              .set(column::message, language_message + note + QStringLiteral(" Готовлю результаты обработки.")));
  // The transcript holds them all now.
  store_.clear_job_segments(job.id);
}

// The AI stage and the word-timed outputs; the AI stage never fails the job.
LocalJob LocalTranscriberService::_store_outputs(const LocalSettings& s, const LocalJob& job,
                                                 const TranscriptionResult& result,
                                                 const QElapsedTimer& processing_start, JobRun& run) {
  const QString job_id = job.id;
  const AiStepReport report = [this, job_id](int step, const QString& provider) {
    _update(job_id, JobUpdate().set(column::message, ai_step_message(step, provider)));
  };
  // With word records the AI reads the transcript marked with paragraph times, and may cite them.
  const QString timed = timed_ai_transcript(result.words);
  const bool time_references = !timed.isEmpty();
  const QString& ai_transcript = time_references ? timed : result.transcript;
  const GuideAndPost ai = _create_guide_and_post(s, ai_transcript, time_references, job.original_filename, run, report);
  QString tabs_failure;
  QMap<QString, QString> tabs = _create_prompted_tab_outputs(s, ai_transcript, time_references, ai.guide, ai.post,
                                                             job.original_filename, run, report, &tabs_failure);
  // The AI stage turns every failure into a message, a stop too: asked here.
  throw_if_cancelled(&run.cancel);
  QString message = ai.message;
  // What the engine said about its result (words dropped, pieces sent) stays in the final message.
  if (!result.notes.isEmpty()) message = result.notes.join(u' ') + u' ' + message;
  if (!ai.guide.isEmpty()) {
    // Guide and post were made: a tab that was not is named, so an empty tab is never a mystery.
    QStringList missing;
    for (const OutputKind* tab : kinds_made_by(OutputMaker::ai_tab)) {
      if (!tabs.contains(tab->key_text())) missing << tab->name_text();
    }
    if (!missing.isEmpty()) {
      message += QLatin1Char(' ') + AI_TABS_MISSING_MARK + missing.join(QStringLiteral(", ")) +
                 (tabs_failure.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(tabs_failure)) + QLatin1Char('.');
    }
  }
  // The chapters are outside input like any reply, but they become a list the player and the
  // exports rely on: what fails the check is dropped and said; a reply that is no chapter list
  // leaves the chapters the job had.
  const QString chapters_key = QStringLiteral("chapters");
  if (tabs.contains(chapters_key)) {
    const ChapterCheck check = check_chapters(tabs.value(chapters_key), recording_seconds(timed_words(result.words)));
    if (check.refusal.isEmpty())
      tabs.insert(chapters_key, chapters_text(check.chapters));
    else
      tabs.insert(chapters_key, job.text(chapters_key));
    const QString said = chapter_check_message(check);
    if (!said.isEmpty()) message += QLatin1Char(' ') + said;
  }
  QMap<QString, QString> ai_texts = tabs;
  ai_texts.insert(QStringLiteral("guide"), ai.guide);
  ai_texts.insert(QStringLiteral("post"), ai.post);
  const ProcessingOutputs outputs =
      create_processing_outputs(result.words, json::array(), ai_texts, parse_speaker_names(job.speaker_names_json));
  JobUpdate update;
  update.set(column::status, job_status::done);
  for (const OutputKind& kind : output_kinds()) {
    // Translations were asked for on their own and stay with the subtitles they came from.
    if (kind.maker != OutputMaker::transcription && kind.maker != OutputMaker::translation)
      update.set(kind, outputs[kind.key_text()]);
  }
  return _finish_or_keep(job.id, update.set(column::error, std::nullopt)
                                     .set(column::message, message)
                                     .set(column::processing_seconds, _elapsed_seconds(processing_start)));
}

// Only with a sync token; a failed sync leaves the job done and says why, whatever failed: the
// server's status, no network, a name that does not resolve, a reply that is not JSON, a stop.
// The job already has its result, and failing it would cost the user another transcription.
void LocalTranscriberService::_sync(const LocalJob& done, const TranscriptionResult& result, JobRun& run) {
  const auto s = settings();
  if (!s->sync_token) return;
  QString failure;
  try {
    sync_job_to_server(done, *s, result.words, run.http);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure.isEmpty()) {
    _update(done.id, JobUpdate()
                         .set(column::synced_at, _now())
                         .set(column::message, QStringLiteral("Готово и синхронизировано с веб-версией.")));
  } else {
    _update(done.id, JobUpdate().set(column::error, QStringLiteral("Синхронизация не выполнена: ") + failure));
  }
}

QString LocalTranscriberService::_save_full_transcript(const LocalJob& job, const QString& transcript,
                                                       const std::optional<QString>& language) const {
  const QString exports_dir = settings()->exports_dir;
  if (!QDir().mkpath(exports_dir)) {
    throw Error(QStringLiteral("Не удалось создать папку %1.").arg(QDir::toNativeSeparators(exports_dir)));
  }
  // A job that already has its file keeps that name, whichever rule made it.
  const QString name = job.full_transcript_path && !job.full_transcript_path->isEmpty()
                           ? QFileInfo(*job.full_transcript_path).fileName()
                           : full_transcript_file_name(job.original_filename, job.id);
  const QString path = QDir(exports_dir).filePath(name);
  // The transcript's own heading, as its export writes it.
  QString content = QString::fromUtf16(find_output_kind(u"transcript")->export_heading) +
                    QStringLiteral("\n\nИсходный файл: %1\n").arg(job.original_filename);
  content += QStringLiteral("Определенный язык: %1\n\n")
                 .arg(language && !language->isEmpty() ? *language : QStringLiteral("авто"));
  content += trim_unicode(transcript) + QLatin1Char('\n');
  write_file_atomically(path, to_platform_line_endings(content));
  return path;
}

namespace {

const QString kLocalTemplate = QStringLiteral("local_template");

AiTextConfig _ai_config(const LocalSettings& s, bool time_references) {
  AiTextConfig config;
  config.time_references = time_references;
  config.provider = s.text_ai_provider;
  config.groq_api_key = s.groq_api_key;
  config.groq_model = s.groq_model;
  config.openai_api_key = s.openai_api_key;
  config.openai_model = s.openai_model;
  config.ollama_model = s.ollama_model;
  for (const OutputKind* kind : ai_steps()) {
    config.prompts.insert(kind->key_text(), s.value_for_key(QLatin1String(kind->prompt_setting)));
  }
  return config;
}

}  // namespace

GuideAndPost LocalTranscriberService::_create_guide_and_post(const LocalSettings& s, const QString& transcript,
                                                             bool time_references, const QString& title, JobRun& run,
                                                             const AiStepReport& report) const {
  if (s.text_ai_provider == kLocalTemplate) {
    return {QString(), QString(),
            QStringLiteral("Локальный шаблон отключен. Выберите Codex CLI или Ollama для AI-обработки.")};
  }
  try {
    const AiTextResult result = generate_ai_guide_and_post(transcript, title, _ai_config(s, time_references),
                                                           http_chat_complete(run.http, run.sleeper()),
                                                           codex_cli_complete(run.runner), run.sleeper(), report);
    return {result.guide, result.post,
            QStringLiteral("Готово через %1 (%2).").arg(ai_provider_label(result.provider), result.model)};
  } catch (const std::exception& e) {
    const QString reason = QString::fromUtf8(e.what());
    return {QString(), QString(), reason.startsWith(AI_FAILURE_PREFIX) ? reason : AI_FAILURE_PREFIX + reason};
  }
}

QMap<QString, QString> LocalTranscriberService::_create_prompted_tab_outputs(
    const LocalSettings& s, const QString& transcript, bool time_references, const QString& guide, const QString& post,
    const QString& title, JobRun& run, const AiStepReport& report, QString* failure) const {
  if (s.text_ai_provider == kLocalTemplate) return {};
  try {
    QMap<QString, QString> outputs;
    for (const auto& [key, text] : generate_ai_tab_outputs(
             transcript, guide, post, title, _ai_config(s, time_references),
             http_chat_complete(run.http, run.sleeper()), codex_cli_complete(run.runner), report, failure)) {
      outputs.insert(key, text);
    }
    return outputs;
  } catch (const std::exception& e) {
    if (failure) {
      const QString reason = QString::fromUtf8(e.what());
      *failure = reason.startsWith(AI_TABS_FAILURE_PREFIX) ? reason.mid(AI_TABS_FAILURE_PREFIX.size()) : reason;
    }
    return {};
  }
}

namespace {

// The outputs made from word timings. Speakers that an older speaker stage left only in its text
// (the words carry none) are kept as they are.
JobUpdate _word_outputs_update(const json& words, const SpeakerNames& names) {
  const ProcessingOutputs outputs = create_processing_outputs(words, json::array(), {}, names);
  JobUpdate update;
  for (const OutputKind* kind : kinds_made_by(OutputMaker::words)) {
    // Speakers that an older speaker stage left only in its text stay.
    if (kind->is(u"speakers") && speaker_labels(words).isEmpty()) continue;
    update.set(*kind, outputs[kind->key_text()]);
  }
  return update;
}

void _refuse_while_active(const LocalJob& job) {
  if (active_job_statuses().contains(job.status)) {
    throw Error(QStringLiteral("Задание сейчас обрабатывается: исправить текст можно, когда обработка закончится."));
  }
}

}  // namespace

LocalJob LocalTranscriberService::save_words(const QString& job_id, const json& words) {
  if (!words.is_array()) throw Error(QStringLiteral("Исправленный текст не сохранен: список слов поврежден."));
  const LocalJob job = store_.get_job(job_id);
  _refuse_while_active(job);
  if (is_blank(job.transcript)) throw Error(QStringLiteral("Сначала нужна готовая транскрибация."));
  const QString transcript = transcript_from_words(words);
  JobUpdate update = _word_outputs_update(words, parse_speaker_names(job.speaker_names_json));
  update.set(column::words_json, spaced_json_text(words)).set(column::transcript, transcript);
  if (job.original_words_json.isEmpty()) update.set(column::original_words_json, job.words_json);
  // The file first: when it cannot be written, the job keeps its text and its file together.
  update.set(column::full_transcript_path, _save_full_transcript(job, transcript, job.language));
  update.set(column::message, QStringLiteral("Текст исправлен. AI-тексты остались прежними: «Повторить AI-обработку» "
                                             "построит их по исправленному тексту."));
  return _update(job_id, update);
}

LocalJob LocalTranscriberService::splice_words(const QString& job_id, const std::vector<WordSplice>& splices,
                                               std::vector<CorrectedForm>* offers) {
  json words = store_.get_job(job_id).words();
  std::vector<CorrectedForm> forms;
  try {
    forms = apply_word_splices_noting_forms(words, splices);
  } catch (const std::out_of_range&) {
    throw Error(QStringLiteral("Исправление не сохранено: текст задания изменился, пока оно сохранялось."));
  }
  LocalJob saved = save_words(job_id, words);
  std::vector<CorrectedForm> learned;
  try {
    const GlossaryStore glossary(store_.database_path());
    learned = learn_from_corrections(glossary, forms);
    if (glossary.adds_without_asking()) {
      for (const CorrectedForm& form : learned) glossary.add(form.written, {form.heard});
      learned.clear();
    }
  } catch (const std::exception&) {
    // The correction is stored, which is what the user asked for; the list learns from the next
    // one rather than the save being reported as failed.
    learned.clear();
  }
  if (offers) *offers = std::move(learned);
  return saved;
}

LocalJob LocalTranscriberService::restore_original_words(const QString& job_id) {
  const LocalJob job = store_.get_job(job_id);
  _refuse_while_active(job);
  if (job.original_words_json.isEmpty()) throw Error(QStringLiteral("Текст не исправлялся: возвращать нечего."));
  LocalJob original = job;
  original.words_json = job.original_words_json;
  const json words = original.words();
  const QString transcript = transcript_from_words(words);
  JobUpdate update = _word_outputs_update(words, parse_speaker_names(job.speaker_names_json));
  update.set(column::words_json, job.original_words_json)
      .set(column::transcript, transcript)
      .set(column::original_words_json, QString())
      .set(column::full_transcript_path, _save_full_transcript(job, transcript, job.language))
      .set(column::message, QStringLiteral("Возвращен исходный текст."));
  return _update(job_id, update);
}

LocalJob LocalTranscriberService::rename_speakers(const QString& job_id, const QMap<int, QString>& by_number) {
  const LocalJob job = store_.get_job(job_id);
  _refuse_while_active(job);
  const json words = job.words();
  const SpeakerNames names = renamed_speakers(words, parse_speaker_names(job.speaker_names_json), by_number);
  JobUpdate update = _word_outputs_update(words, names);
  update.set(column::speaker_names_json, speaker_names_json_text(names));
  return _update(job_id, update);
}

LocalJob LocalTranscriberService::start_speaker_diarization(const QString& job_id, bool* queued) {
  if (queued) *queued = false;
  const LocalJob job = store_.get_job(job_id);
  if (is_blank(job.transcript)) {
    return _update(job_id, JobUpdate().set(column::message, QStringLiteral("Сначала нужна готовая транскрибация.")));
  }
  if (!_is_regular_file(job.audio_path)) {
    return _update(job_id, JobUpdate()
                               .set_output(u"speakers", QString())
                               .set(column::message, QStringLiteral("Аудио для разделения спикеров не найдено.")));
  }
  // No stale speakers view while the stage runs.
  LocalJob cleared = _update(job_id, JobUpdate().set_output(u"speakers", QString()));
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
      _update(job_id, JobUpdate().set_output(u"speakers", QString()));
      return;
    }
    const auto s = settings();
    const DiarizationResult diarized =
        diarize_audio_locally(run.runner, *job.audio_path, s->huggingface_token, s->whisper_device, s->root_dir);
    JobUpdate update;
    // Read again: the words may have been corrected while the worker listened.
    json words = store_.get_job(job_id).words();
    if (!diarized.segments.empty()) {
      // The turns go into the word records, so that corrections and names keep them. A new run
      // replaces the speakers an earlier one gave.
      for (json& word : words) {
        if (word.is_object()) word.erase("speaker");
      }
      words = _assign_speakers_to_words(words, diarized.segments);
      update.set(column::words_json, spaced_json_text(words));
    }
    const ProcessingOutputs outputs =
        create_processing_outputs(words, json::array(), {}, parse_speaker_names(job.speaker_names_json));
    update.set_output(u"speakers", outputs[u"speakers"]);
    if (!diarized.segments.empty()) update.set_output(u"subtitles", outputs[u"subtitles"]);
    // No turns: the message says why (no token, pyannote.audio not installed, the worker failed).
    if (diarized.segments.empty() && diarized.message.startsWith(speakers_failure_prefix())) {
      update.set(column::message, diarized.message);
    }
    _update(job_id, update);
  } catch (const std::exception& e) {
    // The job stays done; its message says why the speakers view stayed empty.
    try {
      _update(job_id, JobUpdate()
                          .set_output(u"speakers", QString())
                          .set(column::message, speakers_failure_prefix() + QString::fromUtf8(e.what())));
    } catch (...) {
      // Deleted meanwhile or the database stays locked: the worker goes on with the next job.
    }
  } catch (...) {
    try {
      _update(job_id, JobUpdate().set_output(u"speakers", QString()));
    } catch (...) {
      // Deleted meanwhile or the database stays locked: the worker goes on with the next job.
    }
  }
}

std::optional<double> LocalTranscriberService::expected_local_whisper_seconds(const QStringList& paths) const {
  const std::optional<double> speed = store_.transcription_speed(settings()->whisper_model);
  if (!speed) return std::nullopt;
  double recording = 0;
  for (const QString& path : collect_media_paths(paths)) {
    const std::optional<double> seconds = media_duration_seconds(*runner_, path);
    if (!seconds) return std::nullopt;
    recording += *seconds;
  }
  if (recording <= 0) return std::nullopt;
  return recording * *speed;
}

void LocalTranscriberService::estimate_local_whisper(const QStringList& paths,
                                                     std::function<void(std::optional<double>)> done) {
  estimate_executor_->submit([this, paths, done = std::move(done)] {
    std::optional<double> seconds;
    try {
      seconds = expected_local_whisper_seconds(paths);
    } catch (const std::exception&) {
      // No estimate is shown for files FFmpeg cannot read; the job itself will say why.
    }
    done(seconds);
  });
}

void LocalTranscriberService::shutdown() { executor_->shutdown(); }

void LocalTranscriberService::wait_idle() {
  // A finished job may hand work to the speaker queue, so wait until both are idle together.
  for (;;) {
    executor_->wait_idle();
    speaker_executor_->wait_idle();
    estimate_executor_->wait_idle();
    edit_executor_->wait_idle();
    if (is_idle()) return;
  }
}

bool LocalTranscriberService::is_idle() const {
  return executor_->is_idle() && speaker_executor_->is_idle() && estimate_executor_->is_idle() &&
         edit_executor_->is_idle();
}

void LocalTranscriberService::join() {
  if (!executor_) return;
  executor_->join();
  speaker_executor_->join();
  estimate_executor_->join();
  edit_executor_->join();
  store_unstored_writes();
}

double _elapsed_seconds(const QElapsedTimer& start) {
  const double seconds = static_cast<double>(start.nsecsElapsed()) / 1e9;
  const double rounded = std::nearbyint(seconds * 10.0) / 10.0;
  return rounded < 0.0 ? 0.0 : rounded;
}

}  // namespace glasopis
