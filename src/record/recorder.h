#pragma once
// Recording from a microphone: Qt Multimedia's audio input writes into the pieces of a recording
// folder (record/pieces.h) as the sound comes. Lives on a thread with an event loop (the GUI
// thread, or the command line's own loop); the sound reaches the disk there too, a few
// kilobytes at a time.
#include <QAudioDevice>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "record/pieces.h"

class QAudioSource;

namespace glasopis {

class LocalSettings;

// The system's sound inputs; the default one first.
QList<QAudioDevice> audio_inputs();
// The input whose name (description) or id is `name`, the default one when `name` is empty;
// nothing when there is no such input (or none at all).
std::optional<QAudioDevice> find_audio_input(const QString& name);
// What the window and the command line say when the system has no sound input.
QString no_audio_input_text();

class Recorder : public QObject {
  Q_OBJECT

 public:
  struct Options {
    QString device;    // name or id; empty: the default input
    QString provider;  // kept in the marker for a recording saved after a crash
    int piece_seconds = kPieceSeconds;
    // Ends the recording on its own after this much sound (the command line's --seconds).
    std::optional<double> max_seconds;
  };

  explicit Recorder(std::shared_ptr<const LocalSettings> settings, QObject* parent = nullptr);
  ~Recorder() override;

  // Opens the input and the recording folder and starts. Throws RecordingError: no input, no
  // such input, less room on the disk than an hour of sound, a folder that cannot be made.
  void start(const Options& options);
  void pause();
  void resume();
  bool is_recording() const { return writer_ != nullptr; }
  bool is_paused() const { return paused_; }
  // Sound written so far, in seconds (pauses not counted).
  double seconds() const;
  QString device_name() const { return device_name_; }
  const PcmFormat& format() const { return format_; }

  // Stops (when still recording) and gives the recording's folder for save_recording_as_job;
  // nothing when nothing was recorded. Also after the recording ended on its own.
  std::optional<UnfinishedRecording> stop();

 signals:
  // The loudest sample of the latest stretch, 0 to 1.
  void level_changed(double peak);
  // The samples as they are written (mono or not, 16-bit), for a live draft.
  void sound(const QByteArray& pcm);
  // The recording ended on its own: `problem` says why (a full disk, the input gone), empty when
  // max_seconds was reached. What was written stays; stop() gives it.
  void ended(const QString& problem);

 private:
  class Sink;
  void _take(const char* data, qint64 size);
  void _end(const QString& problem);
  void _finish_files();

  std::shared_ptr<const LocalSettings> settings_;
  std::unique_ptr<QAudioSource> source_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<PieceWriter> writer_;
  OpenRecording open_;
  PcmFormat format_;
  bool float_input_ = false;
  bool paused_ = false;
  bool ending_ = false;
  std::optional<qint64> max_bytes_;
  QString device_name_;
};

}  // namespace glasopis
