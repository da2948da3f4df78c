#include "record/live_draft.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <cmath>

#include "core/text.h"
#include "service/service.h"

namespace glasopis {

namespace {

constexpr double kFrameSeconds = 0.02;

double _rms(const char* data, qsizetype size) {
  const auto* samples = reinterpret_cast<const qint16*>(data);
  const qsizetype n = size / 2;
  if (n == 0) return 0;
  double sum = 0;
  for (qsizetype i = 0; i < n; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(n));
}

}  // namespace

StretchCutter::StretchCutter(int sample_rate) : StretchCutter(sample_rate, Limits{}) {}

StretchCutter::StretchCutter(int sample_rate, Limits limits)
    : sample_rate_(sample_rate),
      limits_(limits),
      frame_bytes_(std::max<qsizetype>(2, qsizetype(std::lround(sample_rate * kFrameSeconds)) * 2)) {}

std::vector<QByteArray> StretchCutter::feed(const QByteArray& pcm) {
  std::vector<QByteArray> out;
  pending_ += pcm;
  qsizetype at = 0;
  for (; at + frame_bytes_ <= pending_.size(); at += frame_bytes_) _frame(pending_.constData() + at, frame_bytes_, out);
  pending_.remove(0, at);
  return out;
}

void StretchCutter::_frame(const char* data, qsizetype size, std::vector<QByteArray>& out) {
  const bool quiet = _rms(data, size) < limits_.quiet_level;
  stretch_.append(data, size);
  quiet_frames_ = quiet ? quiet_frames_ + 1 : 0;
  if (!quiet) speech_ = true;
  const double seconds = double(stretch_.size()) / (2.0 * sample_rate_);
  const double quiet_seconds = double(quiet_frames_) * size / (2.0 * sample_rate_);
  if (!speech_) {
    // Only quiet so far: keep the last pause's worth, so a stretch starts just before its speech.
    const qsizetype keep = qsizetype(limits_.pause_seconds * sample_rate_) * 2;
    if (stretch_.size() > keep) stretch_.remove(0, stretch_.size() - keep);
    return;
  }
  if ((quiet_seconds >= limits_.pause_seconds && seconds >= limits_.min_seconds) || seconds >= limits_.max_seconds) {
    out.push_back(stretch_);
    stretch_.clear();
    speech_ = false;
    quiet_frames_ = 0;
  }
}

std::optional<QByteArray> StretchCutter::flush() {
  stretch_ += pending_;
  pending_.clear();
  std::optional<QByteArray> last;
  if (speech_ && !stretch_.isEmpty()) last = stretch_;
  stretch_.clear();
  speech_ = false;
  quiet_frames_ = 0;
  return last;
}

LiveDraft::LiveDraft(LocalTranscriberService& service, const PcmFormat& format, QObject* parent)
    : DraftSource(parent), service_(service), format_(format), cutter_(format.sample_rate) {}

void LiveDraft::take(const QByteArray& pcm) {
  if (failed_) return;
  QByteArray mono = pcm;
  if (format_.channels > 1) {
    // Whisper hears one channel: the channels' mean.
    const auto* in = reinterpret_cast<const qint16*>(pcm.constData());
    const qsizetype frames = pcm.size() / format_.bytes_per_frame();
    mono.resize(frames * 2);
    auto* out = reinterpret_cast<qint16*>(mono.data());
    for (qsizetype f = 0; f < frames; ++f) {
      int sum = 0;
      for (int c = 0; c < format_.channels; ++c) sum += in[f * format_.channels + c];
      out[f] = static_cast<qint16>(sum / format_.channels);
    }
  }
  for (const QByteArray& stretch : cutter_.feed(mono)) _send(stretch);
}

void LiveDraft::finish() {
  if (const auto last = cutter_.flush(); last && !failed_) _send(*last);
}

void LiveDraft::_send(const QByteArray& stretch) {
  if (!dir_.isValid()) {
    failed_ = true;
    emit failed(QStringLiteral("Черновик недоступен: не удалось создать временную папку."));
    return;
  }
  const int number = sent_++;
  const QString path = QDir(dir_.path()).filePath(QStringLiteral("stretch-%1.wav").arg(number));
  QFile file(path);
  const PcmFormat mono{format_.sample_rate, 1};
  if (!file.open(QIODevice::WriteOnly) || file.write(wav_header(mono, stretch.size()) + stretch) < 0 || !file.flush()) {
    _arrived(number, QString(), QString());  // a stretch lost to the disk leaves a gap, no more
    return;
  }
  file.close();
  QPointer<LiveDraft> self(this);
  service_.transcribe_draft(path, [self, number, path](const QString& text, const QString& error) {
    QFile::remove(path);
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, number, text, error] {
          if (self) self->_arrived(number, text, error);
        },
        Qt::QueuedConnection);
  });
}

void LiveDraft::_arrived(int number, const QString& text, const QString& error) {
  if (!error.isEmpty() && !failed_) {
    failed_ = true;
    emit failed(QStringLiteral("Черновик недоступен: ") + error);
  }
  waiting_[number] = trim_unicode(text);
  // Lines keep the order the stretches were spoken in.
  for (auto it = waiting_.find(next_shown_); it != waiting_.end(); it = waiting_.find(next_shown_)) {
    if (!it->second.isEmpty()) emit line(it->second);
    waiting_.erase(it);
    ++next_shown_;
  }
}

}  // namespace glasopis
