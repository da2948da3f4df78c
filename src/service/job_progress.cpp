#include "service/job_progress.h"

#include "core/display_format.h"

namespace glasopis {

JobProgress::JobProgress(Write write, QString model, std::function<QString()> working_message, Clock clock)
    : write_(std::move(write)),
      model_(std::move(model)),
      working_message_(std::move(working_message)),
      clock_(std::move(clock)) {
  timer_.start();
}

namespace {

// "осталось ~4 мин", or "осталось меньше минуты".
QString _time_left(qint64 elapsed_ms, int percent) {
  const double left_seconds = static_cast<double>(elapsed_ms) / 1000.0 * (100 - percent) / percent;
  if (left_seconds < 60.0) return QStringLiteral("осталось меньше минуты");
  return QStringLiteral("осталось ~%1 мин").arg(qRound(left_seconds / 60.0));
}

}  // namespace

void JobProgress::report(const EngineProgress& p) {
  QString text;
  const qint64 now = clock_ ? clock_() : timer_.elapsed();
  const bool download = p.stage == EngineProgress::Stage::DownloadingModel;
  if (!p.message.isEmpty()) {
    // A ready message marks a step (a piece done, a wait begun); none is held back.
    last_write_ = now;
    write_(p.message);
    return;
  }
  const bool upload = p.stage == EngineProgress::Stage::Uploading;
  if (!download && !upload && transcription_start_ < 0) transcription_start_ = now;
  if (download) {
    transcription_start_ = -1;
    downloaded_ = true;
    // The model may need more than its own file (the speech detector's): each is named for what it is.
    text = p.file_name.isEmpty() || p.file_name.contains(model_)
               ? QStringLiteral("Скачиваю модель %1: %2%").arg(model_).arg(p.percent)
               : QStringLiteral("Скачиваю файл %1: %2%").arg(p.file_name).arg(p.percent);
    if (p.bytes_total > 0) text += QStringLiteral(" из ") + format_size(p.bytes_total);
  } else if (upload && p.percent >= 100) {
    text = QStringLiteral("Аудио отправлено в %1, жду ответа.").arg(p.service);
  } else if (upload) {
    text = QStringLiteral("Отправляю аудио в %1: %2%").arg(p.service).arg(p.percent);
  } else if (p.percent <= 0) {
    // The start of the transcription itself: say so again only after a download line.
    if (!downloaded_) return;
    downloaded_ = false;
    text = working_message_();
  } else {
    text = QStringLiteral("Транскрибация Local Whisper: %1%").arg(p.percent);
    if (p.percent >= 5 && p.percent < 100)
      text += QStringLiteral(", ") + _time_left(now - transcription_start_, p.percent);
  }
  const bool final_tick = p.percent >= 100 || (!download && !upload && p.percent <= 0);
  if (last_write_ >= 0 && now - last_write_ < 1000 && !final_tick) return;
  last_write_ = now;
  write_(text);
}

}  // namespace glasopis
