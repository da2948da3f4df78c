#pragma once
// The processing service: turns added media files into jobs and runs each job through its
// pipeline on the job queue (in the order added; local Whisper one job at a time, cloud and server
// providers up to cloudJobsAtOnce together); speaker diarization runs on a second worker. All
// progress goes through the job store, which the window polls.
#include <QElapsedTimer>
#include <QLockFile>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ai_processing.h"
#include "core/glossary.h"
#include "core/http.h"
#include "core/process.h"
#include "core/timed_words.h"
#include "core/transcription.h"
#include "service/serial_executor.h"
#include "settings/config.h"
#include "store/storage.h"

namespace glasopis {

// Another copy of the program already works with this data folder.
class ServiceLockedError : public Error {
 public:
  using Error::Error;
};

// The guide, the post and the message the AI stage leaves for the job.
struct GuideAndPost {
  QString guide;
  QString post;
  QString message;
};

// How the message of a job whose subtitles were just translated begins ("Субтитры переведены:
// Субтитры (en).").
inline const QString TRANSLATION_DONE_PREFIX = QStringLiteral("Субтитры переведены: ");

class LocalTranscriberService {
 public:
  // Takes the data folder's lock (ServiceLockedError when another running program holds it; a
  // lock left by a crashed process is taken over; Error with the operating system's reason when
  // the folder cannot be written to), marks jobs an earlier run left active as
  // failed, then starts both queues. Every request and child process of the service and its
  // engines goes through `http` and `runner`.
  LocalTranscriberService(std::shared_ptr<const LocalSettings> settings, LocalJobStore store,
                          std::shared_ptr<HttpClient> http, std::shared_ptr<ProcessRunner> runner);
  // Waits for both queues to finish their work.
  ~LocalTranscriberService();
  LocalTranscriberService(const LocalTranscriberService&) = delete;
  LocalTranscriberService& operator=(const LocalTranscriberService&) = delete;

  std::shared_ptr<const LocalSettings> settings() const { return settings_.load(); }
  // Called on the worker thread with the stored job after every update the service writes.
  // The window does not use it (it polls the store); the command-line program prints from it.
  // Set it before any work is queued.
  void set_job_observer(std::function<void(const LocalJob&)> observer);
  // One more observer beside the one set above (the window hears of changes through it instead
  // of waiting for its next poll). Called on the worker threads; add it before work is queued.
  void add_job_observer(std::function<void(const LocalJob&)> observer);
  void update_settings(std::shared_ptr<const LocalSettings> settings);
  const LocalJobStore& store() const { return store_; }

  // A job per media file found (see collect_media_paths); names that cannot be opened because
  // they are not UTF-8 go to `skipped`. Without `use_glossary` ("Без словаря") the jobs' engines
  // hear no word list and no heard form is replaced in their words.
  std::vector<LocalJob> add_paths(const QStringList& paths, const std::optional<QString>& provider = std::nullopt,
                                  QStringList* skipped = nullptr, bool use_glossary = true);
  // Starts the job over with `provider` (or its own); segments kept from an earlier run go.
  // Its result stays saved until the new run has one: a run that fails
  // (or is stopped, or is cut off by the program's end) puts it back with status "done", the
  // failure in `error` and kept_result_message().
  // With `keep_previous` the result (with the user's corrections and speaker names) stays kept after
  // the new run too, for bring_back_previous_result.
  LocalJob retry_job(const QString& job_id, const std::optional<QString>& provider = std::nullopt,
                     bool keep_previous = false);
  // The result kept by a retry with `keep_previous` goes back into the job; the newer one is
  // replaced. Throws Error when there is none.
  LocalJob bring_back_previous_result(const QString& job_id);
  // Queues the job again keeping its stored segments: local Whisper goes on after the last one.
  LocalJob resume_job(const QString& job_id);
  // Runs the job's pipeline on the calling thread (the queue calls this).
  void process_job(const QString& job_id);
  // Stops the job. A queued one is not run; a running one gives up within moments whatever it is
  // doing (FFmpeg and worker processes are killed with their children, transfers and whisper.cpp
  // are abandoned), and so does its speaker stage. The job ends in "error" with "Остановлено
  // пользователем." and "Обработка остановлена.", or, when a retry was stopped, with its earlier
  // result back (see retry_job). Gives the job as stored now: a running job is marked by its
  // worker once everything it started has ended.
  LocalJob stop_job(const QString& job_id);
  // Queues the AI stage and the word-timed outputs again on the job's stored transcript; the
  // transcription itself is kept. `ai_provider` ("codex_cli", "ollama", "groq", "openai") and
  // `model` replace the settings' choice for this run only. Error when there is no transcript.
  LocalJob rerun_ai(const QString& job_id, const std::optional<QString>& ai_provider = std::nullopt,
                    const std::optional<QString>& model = std::nullopt);
  void process_ai(const QString& job_id, const std::optional<QString>& ai_provider,
                  const std::optional<QString>& model);
  // Queues the translation of the job's subtitles into `language` (a code of
  // subtitle_languages(): "en", "de"…) through the configured AI chain. The job keeps its status;
  // its message tells the progress and the outcome, and only a translation that passed every
  // check is stored, as the output kind "subtitles_<code>". Error for an unknown language or a job
  // without subtitles (or one still being processed).
  LocalJob translate_job_subtitles(const QString& job_id, const QString& language);
  void process_translation(const QString& job_id, const QString& language);
  // How long local Whisper will take for the recordings at `paths` (files and folders, as
  // add_paths takes them): their lengths times the speed of the last run with the current
  // model. Nullopt before any run with that model or when a length cannot be read. Runs FFmpeg:
  // not on the GUI thread.
  std::optional<double> expected_local_whisper_seconds(const QStringList& paths) const;
  // The same on a queue of its own; `done` is called on that queue's thread.
  void estimate_local_whisper(const QStringList& paths, std::function<void(std::optional<double>)> done);
  // The user's correction of a finished job: `words` (a JSON list of word records) become the job's
  // words, and the transcript (its full-transcript file too), timestamps, subtitles and speakers
  // are rebuilt from them; the first correction keeps the transcribed words in
  // original_words_json. The AI texts stay as they were. Error while the job is being processed or
  // when the file cannot be written; then nothing is stored.
  LocalJob save_words(const QString& job_id, const nlohmann::ordered_json& words);
  // save_words with the stored words changed by `splices` (the corrections the window made since
  // it last read them): a lecture's whole word list need not travel for each one. Error when a
  // splice does not fit the stored words; then nothing is stored.
  // The corrections made are noted in the word list: `offers` (when given) gets those worth
  // offering as new terms (learn_from_corrections), or, when the list takes learned terms
  // without asking, they are added at once and `offers` stays empty.
  LocalJob splice_words(const QString& job_id, const std::vector<WordSplice>& splices,
                        std::vector<CorrectedForm>* offers = nullptr);
  // The transcribed words back, with everything save_words rebuilds. Error when nothing was
  // corrected.
  LocalJob restore_original_words(const QString& job_id);
  // Names by speaker number (1 = first to speak; a blank name takes the name back), kept with the
  // job and shown in the speakers view, the subtitles and so in every export and the web sync.
  LocalJob rename_speakers(const QString& job_id, const QMap<int, QString>& by_number);
  // Runs `change` (one of the three edits above, say) on a thread of the corrections' own, so
  // that rebuilding a long lecture's outputs never holds up the caller and never waits behind a
  // transcription; edits run one at a time in the order given. `done` gets the stored job, or
  // the failure's text with no job, on that thread.
  using EditDone = std::function<void(const std::optional<LocalJob>& job, const QString& error)>;
  void run_edit(std::function<LocalJob()> change, EditDone done);
  // A draft of a short stretch of sound (a WAV file) by local Whisper, for the live words of a
  // recording: decoded on the job queue, one at a time with local jobs. `done` gets the text, or
  // the failure's text with an empty one, on that thread.
  using DraftDone = std::function<void(const QString& text, const QString& error)>;
  void transcribe_draft(const QString& wav_path, DraftDone done);
  // `queued` (when given) tells whether a run was queued or the job was refused.
  LocalJob start_speaker_diarization(const QString& job_id, bool* queued = nullptr);
  void process_speakers(const QString& job_id);

  // The job queue takes no more work; queued jobs still run. Does not wait.
  void shutdown();
  // Waits until every queue is empty and idle (for the command-line program and tests).
  void wait_idle();
  // Every queue empty and no work running.
  bool is_idle() const;
  // Waits for the workers to finish everything queued and stops them; then tries once more to
  // write what could not be written (see unstored_failure).
  void join();

  // Why a job stopped, when the store could not take its state (a full disk, a database another
  // program keeps locked): the failure, the store's own reason and a note that the state is not
  // saved yet. Nothing once written. The service writes it (and a finished result first) before
  // each next job and in join().
  std::optional<QString> unstored_failure(const QString& job_id) const;
  // Tries the writes behind unstored_failure() again now.
  void store_unstored_writes();

  QString _save_full_transcript(const LocalJob& job, const QString& transcript,
                                const std::optional<QString>& language) const;

 private:
  struct JobRun;

  // Queues a run of the job, stoppable through stop_job.
  void _queue(const QString& job_id, const QString& provider_id);
  void _process(const QString& job_id, JobRun& run);
  void _process_speakers(const QString& job_id, JobRun& run);
  void _forget_run(std::map<QString, std::shared_ptr<JobRun>>& runs, const QString& job_id, const JobRun& run);
  LocalJob _mark_stopped(const QString& job_id, std::optional<double> processing_seconds);

  // The pipeline of one job, step by step.
  void _run_pipeline(const QString& job_id, const QElapsedTimer& processing_start, JobRun& run);
  QString _extract_audio(const LocalJob& job, JobRun& run);
  TranscriptionResult _transcribe(const LocalJob& job, const QString& audio_path, double* seconds, JobRun& run);
  QString _apply_glossary(const LocalJob& job, TranscriptionResult& result);
  void _store_transcript(const LocalJob& job, const TranscriptionResult& result, double transcription_seconds,
                         const QString& engine_words);
  LocalJob _store_outputs(const LocalSettings& s, const LocalJob& job, const TranscriptionResult& result,
                          const QElapsedTimer& processing_start, JobRun& run);
  // Writes the failure into the job; a stopped run (`run` cancelled) is marked stopped, a failed
  // retry gets its earlier result back.
  void _fail(const QString& job_id, const std::exception& e, const QElapsedTimer& processing_start,
             const JobRun* run = nullptr);
  void _sync(const LocalJob& done, const TranscriptionResult& result, JobRun& run);
  // `report` hears each of the six texts as it is asked for. `time_references`: the transcript
  // carries paragraph times, and the requests ask for them to be cited.
  GuideAndPost _create_guide_and_post(const LocalSettings& s, const QString& transcript, bool time_references,
                                      const QString& title, JobRun& run, const AiStepReport& report = {}) const;
  QMap<QString, QString> _create_prompted_tab_outputs(const LocalSettings& s, const QString& transcript,
                                                      bool time_references, const QString& guide, const QString& post,
                                                      const QString& title, JobRun& run,
                                                      const AiStepReport& report = {},
                                                      QString* failure = nullptr) const;

  // The job queue's lane of a provider: cloud and server engines, or the rest.
  static constexpr int kLocalLane = 0;
  static constexpr int kCloudLane = 1;
  static int _lane(const QString& provider_id);
  LocalJob _update(const QString& job_id, const JobUpdate& update);
  // The run's last write: the job has a new result, and an earlier one kept for a retry goes.
  LocalJob _finish(const QString& job_id, const JobUpdate& update);
  // _finish; when the store refuses, the update is kept to be written later, and the failure goes on.
  LocalJob _finish_or_keep(const QString& job_id, const JobUpdate& update);
  // The failed state: the earlier result back when a retry failed, else status error.
  void _write_failure(const QString& job_id, const JobUpdate& failed, const QString& failure);
  void _keep_unstored(const QString& job_id, const JobUpdate& failed, const QString& failure,
                      const QString& write_error);

  std::unique_ptr<QLockFile> lock_;
  std::atomic<std::shared_ptr<const LocalSettings>> settings_;
  LocalJobStore store_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<ProcessRunner> runner_;
  std::unique_ptr<SerialExecutor> executor_;
  std::unique_ptr<SerialExecutor> speaker_executor_;
  // Reads recording lengths for the expected time, apart from the long jobs.
  std::unique_ptr<SerialExecutor> estimate_executor_;
  // The user's corrections and renamings, apart from the long jobs.
  std::unique_ptr<SerialExecutor> edit_executor_;
  std::mutex extraction_;
  std::function<void(const LocalJob&)> observer_;
  std::vector<std::function<void(const LocalJob&)>> more_observers_;
  void _notify(const LocalJob& job) const;
  // The runs of this service's queues that have not ended, by job id.
  std::mutex runs_mutex_;
  std::map<QString, std::shared_ptr<JobRun>> job_runs_;
  std::map<QString, std::shared_ptr<JobRun>> speaker_runs_;
  // Writes the store refused, by job id: the run's result, if it had one, and its failure.
  struct UnstoredWrite {
    std::optional<JobUpdate> result;
    std::optional<JobUpdate> failure;
    QString failure_text;
    QString told;
  };
  mutable std::mutex unstored_mutex_;
  std::map<QString, UnstoredWrite> unstored_;
};

// How the message of a finished job whose speaker stage failed begins.
QString speakers_failure_prefix();

// A job the user stopped. It is stored as "error" with the stop text, so readers that know only
// the stored statuses still see a job that did not finish.
bool job_was_stopped(const QString& status, const std::optional<QString>& error);
// The status to show for a job: "stopped" for a stopped one, the stored status otherwise.
QString shown_job_status(const QString& status, const std::optional<QString>& error);

// Monotonic seconds since `start`, rounded to a tenth (ties to even), never below 0.
double _elapsed_seconds(const QElapsedTimer& start);
// The lock file that keeps a second program off the same data folder.
QString service_lock_path(const LocalSettings& settings);
// Takes that lock for as long as the result lives: ServiceLockedError when another running program
// holds it (a lock left by a crashed process is taken over), Error with the operating system's
// reason when the folder cannot be written to.
std::unique_ptr<QLockFile> take_data_folder_lock(const LocalSettings& settings);

}  // namespace glasopis
