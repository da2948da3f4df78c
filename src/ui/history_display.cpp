#include "ui/history_display.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

#include "core/ai_processing.h"
#include "core/display_format.h"
#include "core/text.h"
#include "service/providers.h"
#include "service/service.h"

namespace glasopis {

const std::array<StatusLabel, 6> STATUS_LABELS{{
    {u"queued", u"в очереди"},
    {u"extracting_audio", u"извлекается аудио"},
    {u"transcribing", u"идет транскрибация"},
    {u"processing", u"готовятся результаты"},
    {u"done", u"готово"},
    {u"error", u"ошибка"},
}};

namespace {

bool _has_text(const std::optional<QString>& text) { return text && !text->isEmpty(); }

bool _is_regular_file(const std::optional<QString>& path) { return _has_text(path) && QFileInfo(*path).isFile(); }

}  // namespace

QString status_label(const QString& status) {
  for (const StatusLabel& row : STATUS_LABELS) {
    if (row.status == status) return row.label.toString();
  }
  return status;
}

bool is_active_status(const QString& status) { return active_job_statuses().contains(status); }

StatusMark status_mark(const QString& status) {
  if (status == QLatin1String("queued")) return StatusMark::queued;
  if (is_active_status(status)) return StatusMark::running;
  if (status == QLatin1String("done")) return StatusMark::done;
  return StatusMark::failed;
}

namespace {

bool _ai_failed(const LocalJobSummary& job) {
  return job.status == QLatin1String("done") && job.message && job.message->startsWith(AI_FAILURE_PREFIX);
}

}  // namespace

StatusMark job_status_mark(const LocalJobSummary& job) {
  if (job_was_stopped(job.status, job.error)) return StatusMark::stopped;
  if (_ai_failed(job) || kept_previous_result(job)) return StatusMark::warning;
  return status_mark(job.status);
}

QString job_state_label(const LocalJobSummary& job) {
  if (job_was_stopped(job.status, job.error)) return QStringLiteral("остановлено");
  if (_ai_failed(job)) return QStringLiteral("готово, AI-обработка не удалась");
  if (kept_previous_result(job)) return QStringLiteral("готово, повтор не удался");
  return status_label(job.status);
}

QString history_row_details(const LocalJobSummary& job) {
  const QString when = format_timestamp(job.created_at);
  return when.isEmpty() ? job_state_label(job) : when + QStringLiteral(" · ") + job_state_label(job);
}

QString format_history_item_text(const LocalJobSummary& job) { return job.original_filename; }

QString history_item_tooltip(const LocalJobSummary& job, double now) {
  return QStringLiteral("%1 · %2 · обновлено %3 назад")
      .arg(format_provider(job.provider), job_state_label(job), format_age(now - job.updated_at));
}

HistoryActivity history_activity(const std::vector<LocalJobSummary>& jobs) {
  std::vector<JobStateCount> counts;
  for (const LocalJobSummary& job : jobs) counts.push_back({job.status, job.provider, job.error, 1});
  return history_activity(counts);
}

HistoryActivity history_activity(const std::vector<JobStateCount>& counts) {
  int running = 0;
  int queued = 0;
  int done = 0;
  int errors = 0;
  int stopped = 0;
  bool local_whisper = false;
  for (const JobStateCount& job : counts) {
    if (is_active_status(job.status)) {
      (job.status == QLatin1String("queued") ? queued : running) += job.count;
      local_whisper = local_whisper || provider_measures_speed(job.provider);
    } else if (job.status == QLatin1String("done")) {
      done += job.count;
    } else if (job_was_stopped(job.status, job.error)) {
      stopped += job.count;  // the user's own choice, no failure
    } else if (job.status == QLatin1String("error")) {
      errors += job.count;
    }
  }
  if (running + queued == 0) {
    if (done == 0 && errors == 0 && stopped == 0) return {QStringLiteral("Активных задач нет."), false};
    QString text = QStringLiteral("Активных задач нет. Готово: %1. Ошибок: %2.").arg(done).arg(errors);
    if (stopped > 0) text += QStringLiteral(" Остановлено: %1.").arg(stopped);
    return {text, false};
  }
  const QString extra = local_whisper ? QStringLiteral("Скачивание модели Local Whisper может идти долго.")
                                      : QStringLiteral("Идет обработка через выбранный сервис.");
  return {QStringLiteral("Идет обработка: %1. В очереди: %2. %3").arg(running).arg(queued).arg(extra), true};
}

QString error_announcement_text(const LocalJobSummary& job) {
  QString reason = job.error.value_or(QString());
  if (reason.isEmpty()) reason = job.message.value_or(QString());
  if (reason.isEmpty()) reason = QStringLiteral("Обработка остановилась с ошибкой.");
  return job.original_filename + QStringLiteral("\n\n") + reason;
}

std::optional<int> job_progress_percent(const LocalJobSummary& job) {
  if (!is_active_status(job.status) || !job.message) return std::nullopt;
  // The progress lines of the job worker put the percentage right after their first colon.
  static const QRegularExpression percent(QStringLiteral(R"(^[^:]*: (\d{1,3})%)"));
  const QRegularExpressionMatch match = percent.match(*job.message);
  if (!match.hasMatch()) return std::nullopt;
  return std::min(100, match.captured(1).toInt());
}

QString done_announcement_text(const LocalJobSummary& job) {
  if (job.message && job.message->startsWith(AI_FAILURE_PREFIX)) {
    return job.original_filename + QStringLiteral("\n\nТранскрипт готов. ") + *job.message;
  }
  // A later stage that failed on a finished job: that is the news, not the transcript.
  if (job.message && job.message->startsWith(speakers_failure_prefix())) {
    return job.original_filename + QStringLiteral("\n\n") + *job.message;
  }
  return job.original_filename + QStringLiteral("\n\nТранскрипт и результаты обработки готовы.");
}

bool kept_previous_result(const LocalJobSummary& job) {
  return job.status == QLatin1String("done") && job.message == kept_result_message();
}

QString kept_result_announcement_text(const LocalJobSummary& job) {
  QString text = job.original_filename + QStringLiteral("\n\n");
  if (_has_text(job.error)) text += *job.error + QStringLiteral("\n\n");
  return text + kept_result_message();
}

QString job_meta_line(const LocalJob& job) {
  const LocalJobSummary row{job.id,         job.original_filename, job.provider, job.status,
                            job.created_at, job.updated_at,        job.error,    job.message};
  QStringList parts{
      format_provider(job.provider), job_state_label(row),
      QStringLiteral("обновлено ") + format_timestamp(job.updated_at),
      _is_regular_file(job.audio_path) ? QStringLiteral("аудио сохранено") : QStringLiteral("аудио не сохранено")};
  if (_has_text(job.language)) parts << format_language(*job.language, job.language_probability);
  for (const QString& duration :
       {format_transcription_duration(job.transcription_seconds), format_processing_duration(job.processing_seconds)}) {
    if (!duration.isEmpty()) parts << duration;
  }
  const bool active = is_active_status(job.status);
  if (active && _has_text(job.message)) {
    parts << *job.message;
  } else if (provider_measures_speed(job.provider) &&
             (job.status == QLatin1String("queued") || job.status == QLatin1String("transcribing") ||
              job.status == QLatin1String("extracting_audio"))) {
    parts << QStringLiteral("Local Whisper может идти долго. Для быстрой проверки лучше повторить через Deepgram.");
  }
  if (_has_text(job.error)) parts << *job.error;
  return parts.join(QStringLiteral(" · "));
}

std::optional<QString> stage_actor(const LocalJob& job, const QString& ai_model) {
  if (job.status == QLatin1String("extracting_audio")) return QStringLiteral("FFmpeg");
  if (job.status == QLatin1String("transcribing")) return format_provider(job.provider);
  if (job.status != QLatin1String("processing")) return std::nullopt;
  const std::optional<QString> asked = job.message ? ai_step_provider(*job.message) : std::nullopt;
  return asked.value_or(ai_model);
}

QString source_files_text(qsizetype sources) {
  if (sources <= 0) return QStringLiteral("Исходных записей на диске нет.");
  return QStringLiteral("На диске есть %1.")
      .arg(count_text(sources, u"исходная запись", u"исходные записи", u"исходных записей"));
}

bool can_run_speaker_diarization(const LocalJob& job) {
  return !is_blank(job.transcript) && _is_regular_file(job.audio_path);
}

HistoryListSignature history_list_signature(const std::vector<LocalJobSummary>& jobs) {
  HistoryListSignature signature;
  signature.reserve(jobs.size());
  for (const LocalJobSummary& job : jobs) {
    signature.emplace_back(job.id, job.original_filename, job.provider, job.status, job.updated_at, job.error,
                           job.message);
  }
  return signature;
}

JobRenderSignature job_render_signature(const LocalJob& job) {
  return {job.id,
          job.original_filename,
          job.provider,
          job.status,
          job.updated_at,
          job.audio_path,
          job.transcript,
          job.outputs,
          job.error,
          job.message,
          job.language,
          job.language_probability,
          job.transcription_seconds,
          job.processing_seconds,
          job.full_transcript_path,
          job.screenshots_json,
          job.synced_at,
          job.words_json,
          job.original_words_json,
          job.speaker_names_json};
}

}  // namespace glasopis
