#pragma once
// The live words of a recording: the newest stretch of speech, cut at a pause, goes to local
// Whisper on the job queue; each stretch's text comes back as a line of the draft. The draft is
// a preview only: the job made at the end goes through the whole pipeline.
//
// Stretches are cut by loudness (a pause is half a second below a fixed level), not by a voice
// detector: the cut only has to fall between words, and whisper.cpp's own voice detection
// (Silero) runs again inside each stretch's decoding.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <optional>
#include <vector>

#include "record/pieces.h"

namespace glasopis {

class LocalTranscriberService;

// Cuts mono 16-bit samples into stretches of speech at pauses.
class StretchCutter {
 public:
  struct Limits {
    double pause_seconds = 0.5;  // this much quiet ends a stretch…
    double min_seconds = 1.0;    // …once it holds this much sound
    double max_seconds = 15.0;   // a stretch never grows longer (a lecturer who never pauses)
    int quiet_level = 300;       // frames whose RMS stays below this count as quiet
  };
  explicit StretchCutter(int sample_rate);
  StretchCutter(int sample_rate, Limits limits);
  // Gives the stretches that ended within `pcm`. Quiet with no speech before it is dropped.
  std::vector<QByteArray> feed(const QByteArray& pcm);
  // What is left, when it holds speech.
  std::optional<QByteArray> flush();

 private:
  void _frame(const char* data, qsizetype size, std::vector<QByteArray>& out);

  int sample_rate_;
  Limits limits_;
  qsizetype frame_bytes_;
  QByteArray pending_;  // less than a frame
  QByteArray stretch_;
  bool speech_ = false;
  qsizetype quiet_frames_ = 0;
};

// Where the draft's lines come from: local Whisper here, or Deepgram's live API
// (record/deepgram_live.h, in builds with Qt WebSockets).
class DraftSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The recorder's samples (Recorder::sound).
  virtual void take(const QByteArray& pcm) = 0;
  // No more sound comes: what is left is sent.
  virtual void finish() = 0;
  // Every line of the sound taken so far has come (or the draft failed).
  virtual bool idle() const = 0;

 signals:
  // A stretch's text, in the order the stretches were spoken.
  void line(const QString& text);
  // The draft cannot be made (no model, no whisper.cpp, no connection): said once, the recording
  // goes on.
  void failed(const QString& message);
};

class LiveDraft : public DraftSource {
  Q_OBJECT
 public:
  LiveDraft(LocalTranscriberService& service, const PcmFormat& format, QObject* parent = nullptr);
  void take(const QByteArray& pcm) override;
  // Sends what is left as a last stretch.
  void finish() override;
  bool idle() const override { return failed_ || next_shown_ == sent_; }

 private:
  void _send(const QByteArray& stretch);
  void _arrived(int number, const QString& text, const QString& error);

  LocalTranscriberService& service_;
  PcmFormat format_;
  StretchCutter cutter_;
  QTemporaryDir dir_;
  int sent_ = 0;
  int next_shown_ = 0;
  std::map<int, QString> waiting_;
  bool failed_ = false;
};

}  // namespace glasopis
