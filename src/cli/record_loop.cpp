#include "cli/record_loop.h"

#include <QEventLoop>
#include <QTimer>

namespace glasopis::cli {

TerminalRecording record_in_terminal(std::shared_ptr<const LocalSettings> settings, const Recorder::Options& options,
                                     const std::atomic<int>& interrupts,
                                     const std::function<void(const QString&)>& say) {
  Recorder recorder(std::move(settings));
  QEventLoop loop;
  TerminalRecording result;
  QObject::connect(&recorder, &Recorder::ended, &loop, [&](const QString& problem) {
    result.problem = problem;
    loop.quit();
  });
  recorder.start(options);
  say(QStringLiteral("Идет запись с устройства «%1». Ctrl+C — остановить и сохранить.").arg(recorder.device_name()));
  // Ctrl+C only raises a counter (a signal handler can do no more); the loop looks at it often.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (interrupts.load() > 0) loop.quit();
  });
  poll.start(100);
  loop.exec();
  result.recording = recorder.stop();
  const double seconds = result.recording ? result.recording->seconds : 0.0;
  say(QStringLiteral("Запись остановлена: %1 с звука.").arg(QString::number(seconds, 'f', 1)));
  return result;
}

}  // namespace glasopis::cli
