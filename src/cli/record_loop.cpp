#include "cli/record_loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace glasopis::cli {

TerminalRecording record_in_terminal(std::shared_ptr<const LocalSettings> settings, const Recorder::Options& options,
                                     const std::atomic<int>& interrupts, const std::function<void(const QString&)>& say,
                                     const DraftMaker& make_draft,
                                     const std::function<void(const QString&)>& draft_line) {
  Recorder recorder(std::move(settings));
  QEventLoop loop;
  TerminalRecording result;
  QObject::connect(&recorder, &Recorder::ended, &loop, [&](const QString& problem) {
    result.problem = problem;
    loop.quit();
  });
  recorder.start(options);
  say(QStringLiteral("Идет запись с устройства «%1». Ctrl+C — остановить и сохранить.").arg(recorder.device_name()));
  std::unique_ptr<DraftSource> draft = make_draft ? make_draft(recorder.format()) : nullptr;
  int lines = 0;
  if (draft) {
    QObject::connect(&recorder, &Recorder::sound, draft.get(), &DraftSource::take);
    QObject::connect(draft.get(), &DraftSource::line, [&](const QString& text) {
      ++lines;
      if (draft_line) draft_line(text);
    });
    QObject::connect(draft.get(), &DraftSource::failed, [&](const QString& message) { say(message); });
  }
  // Ctrl+C only raises a counter (a signal handler can do no more); the loop looks at it often.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (interrupts.load() > 0) loop.quit();
  });
  poll.start(100);
  loop.exec();
  result.recording = recorder.stop();
  if (draft && result.recording) {
    // The lines of the last stretches, for a minute at most: the job's own transcript follows
    // anyway (and local Whisper's job would wait behind those stretches on the job queue). A
    // second Ctrl+C ends the program at once, as everywhere.
    draft->finish();
    QElapsedTimer waited;
    waited.start();
    while (!draft->idle() && waited.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
      QThread::msleep(20);
    }
  }
  const double seconds = result.recording ? result.recording->seconds : 0.0;
  say(QStringLiteral("Запись остановлена: %1 с звука.").arg(QString::number(seconds, 'f', 1)));
  return result;
}

}  // namespace glasopis::cli
