#include "service/job_progress.h"

#include "core/display_format.h"

namespace glasopis {

JobProgress::JobProgress(Write write, QString model, std::function<QString()> working_message, Clock clock)
    : write_(std::move(write)), model_(std::move(model)), working_message_(std::move(working_message)),
      clock_(std::move(clock)) {
  timer_.start();
}

void JobProgress::report(const EngineProgress& p) {
  QString text;
  const bool download = p.stage == EngineProgress::Stage::DownloadingModel;
  if (!p.message.isEmpty()) {
    // A ready message marks a step (a piece done, a wait begun); none is held back.
    last_write_ = clock_ ? clock_() : timer_.elapsed();
    write_(p.message);
    return;
  }
  if (download) {
    downloaded_ = true;
    text = QStringLiteral("Скачиваю модель %1: %2%").arg(model_).arg(p.percent);
    if (p.bytes_total > 0) text += QStringLiteral(" из ") + format_size(p.bytes_total);
  } else if (p.percent <= 0) {
    // The start of the transcription itself: say so again only after a download line.
    if (!downloaded_) return;
    downloaded_ = false;
    text = working_message_();
  } else {
    text = QStringLiteral("Транскрибация Local Whisper: %1%").arg(p.percent);
  }
  const bool final_tick = p.percent >= 100 || (!download && p.percent <= 0);
  const qint64 now = clock_ ? clock_() : timer_.elapsed();
  if (last_write_ >= 0 && now - last_write_ < 1000 && !final_tick) return;
  last_write_ = now;
  write_(text);
}

}  // namespace glasopis
