#pragma once
// Turns an engine's progress reports into the job's message: at most one write a second, so a
// long download, upload or transcription shows it is alive without flooding the database. A
// transcription past 5% adds the time left, reckoned from its pace so far.
#include <QElapsedTimer>
#include <QString>
#include <functional>

#include "core/transcription.h"

namespace glasopis {

class JobProgress {
 public:
  using Write = std::function<void(const QString& message)>;
  using Clock = std::function<qint64()>;  // monotonic milliseconds

  // `model` names the model being downloaded; `working_message` is what the job says again once
  // a download is over. `clock` is for tests; by default a monotonic timer.
  JobProgress(Write write, QString model, std::function<QString()> working_message, Clock clock = {});

  void report(const EngineProgress& progress);

 private:
  Write write_;
  QString model_;
  std::function<QString()> working_message_;
  Clock clock_;
  QElapsedTimer timer_;
  qint64 last_write_ = -1;
  bool downloaded_ = false;
  // When the transcription itself began, for the time left.
  qint64 transcription_start_ = -1;
};

}  // namespace glasopis
