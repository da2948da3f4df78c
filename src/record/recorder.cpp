#include "record/recorder.h"

#include <QAudioSource>
#include <QDir>
#include <QMediaDevices>
#include <QStorageInfo>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "settings/config.h"

namespace glasopis {

namespace {

// What Whisper reads and what a lecture needs; a device that cannot give it is recorded in its own
// rate, and FFmpeg converts it with the rest of the pipeline.
constexpr int kWantedRate = 16000;

}  // namespace

// Takes what the input gives and hands it to the recorder; never refuses a write, so that a
// failure is the recorder's to report rather than the audio backend's.
class Recorder::Sink : public QIODevice {
 public:
  explicit Sink(Recorder& recorder) : recorder_(recorder) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    recorder_._take(data, size);
    return size;
  }

 private:
  Recorder& recorder_;
};

QList<QAudioDevice> audio_inputs() {
  QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
  const QAudioDevice fallback = QMediaDevices::defaultAudioInput();
  std::stable_partition(inputs.begin(), inputs.end(),
                        [&](const QAudioDevice& d) { return !fallback.isNull() && d.id() == fallback.id(); });
  return inputs;
}

std::optional<QAudioDevice> find_audio_input(const QString& name) {
  const QList<QAudioDevice> inputs = audio_inputs();
  if (inputs.isEmpty()) return std::nullopt;
  if (name.isEmpty()) return inputs.first();
  for (const QAudioDevice& d : inputs) {
    if (d.description() == name || QString::fromUtf8(d.id()) == name) return d;
  }
  return std::nullopt;
}

QString no_audio_input_text() {
  return QStringLiteral("Микрофон не найден: в системе нет ни одного устройства записи звука.");
}

Recorder::Recorder(std::shared_ptr<const LocalSettings> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {}

Recorder::~Recorder() { stop(); }

void Recorder::start(const Options& options) {
  if (writer_) return;
  if (audio_inputs().isEmpty()) throw RecordingError(no_audio_input_text());
  const std::optional<QAudioDevice> device = find_audio_input(options.device);
  if (!device) {
    throw RecordingError(QStringLiteral("Нет устройства записи «%1». Список устройств: glasopis-cli record "
                                        "--list-devices.")
                             .arg(options.device));
  }
  QAudioFormat format;
  format.setSampleRate(kWantedRate);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  if (!device->isFormatSupported(format)) {
    format = device->preferredFormat();
    format.setChannelCount(std::min(2, std::max(1, format.channelCount())));
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device->isFormatSupported(format)) format.setSampleFormat(QAudioFormat::Float);
  }
  format_ = {format.sampleRate(), format.channelCount()};
  float_input_ = format.sampleFormat() == QAudioFormat::Float;

  const QString folder = recordings_dir(*settings_);
  if (!QDir().mkpath(folder)) {
    throw RecordingError(QStringLiteral("Не удалось создать папку записей %1.").arg(QDir::toNativeSeparators(folder)));
  }
  const QStorageInfo storage(folder);
  if (const auto refusal = free_space_refusal(storage.isValid() ? storage.bytesAvailable() : -1, format_)) {
    throw RecordingError(*refusal);
  }
  open_ = begin_recording_folder(*settings_, QDateTime::currentDateTime(), options.provider, device->description(),
                                 format_);
  writer_ = std::make_unique<PieceWriter>(open_.folder.dir, format_, options.piece_seconds);
  max_bytes_.reset();
  if (options.max_seconds) {
    const qint64 frames = std::llround(*options.max_seconds * format_.sample_rate);
    max_bytes_ = std::max<qint64>(0, frames) * format_.bytes_per_frame();
  }
  device_name_ = device->description();
  paused_ = false;
  ending_ = false;
  sink_ = std::make_unique<Sink>(*this);
  source_ = std::make_unique<QAudioSource>(*device, format);
  connect(source_.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
    if (state == QAudio::StoppedState && source_ && source_->error() != QAudio::NoError && writer_) {
      _end(QStringLiteral("Устройство записи перестало отвечать: запись остановлена, записанное сохранено."));
    }
  });
  source_->start(sink_.get());
  if (source_->error() != QAudio::NoError) {
    source_.reset();
    sink_.reset();
    writer_.reset();
    open_.lock.reset();
    remove_recording_folder(open_.folder.dir);
    throw RecordingError(QStringLiteral("Не удалось начать запись с устройства «%1».").arg(device_name_));
  }
}

void Recorder::_take(const char* data, qint64 size) {
  if (!writer_ || paused_ || ending_ || size <= 0) return;
  QByteArray samples;
  if (float_input_) {
    const qint64 count = size / qint64(sizeof(float));
    samples.resize(count * 2);
    auto* out = reinterpret_cast<qint16*>(samples.data());
    for (qint64 i = 0; i < count; ++i) {
      float v = 0;
      std::memcpy(&v, data + i * sizeof(float), sizeof v);
      out[i] = static_cast<qint16>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    }
  } else {
    samples = QByteArray(data, size - size % 2);
  }
  bool reached_end = false;
  if (max_bytes_) {
    const qint64 left = *max_bytes_ - writer_->data_bytes();
    if (samples.size() >= left) {
      samples.truncate(std::max<qint64>(0, left));
      reached_end = true;
    }
  }
  const auto* values = reinterpret_cast<const qint16*>(samples.constData());
  int peak = 0;
  for (qsizetype i = 0; i < samples.size() / 2; ++i) peak = std::max(peak, std::abs(int(values[i])));
  if (!samples.isEmpty() && !writer_->append(samples.constData(), samples.size())) {
    const QString problem = QStringLiteral("Запись остановлена: %1. Записанное (%2 с) сохранено.")
                                .arg(writer_->error())
                                .arg(QString::number(writer_->seconds(), 'f', 1));
    ending_ = true;
    QMetaObject::invokeMethod(
        this, [this, problem] { _end(problem); }, Qt::QueuedConnection);
    return;
  }
  emit level_changed(std::min(1.0, peak / 32767.0));
  if (!samples.isEmpty()) emit sound(samples);
  if (reached_end) {
    ending_ = true;
    QMetaObject::invokeMethod(
        this, [this] { _end(QString()); }, Qt::QueuedConnection);
  }
}

void Recorder::_end(const QString& problem) {
  if (!writer_ || !source_) return;
  _finish_files();
  emit ended(problem);
}

void Recorder::_finish_files() {
  if (source_) {
    // The backend may still call the sink while it stops.
    ending_ = true;
    source_->stop();
    source_.reset();
  }
  sink_.reset();
  if (writer_) writer_->close();
}

void Recorder::pause() {
  if (!source_ || paused_) return;
  paused_ = true;
  source_->suspend();
}

void Recorder::resume() {
  if (!source_ || !paused_) return;
  paused_ = false;
  source_->resume();
}

double Recorder::seconds() const { return writer_ ? writer_->seconds() : 0.0; }

std::optional<UnfinishedRecording> Recorder::stop() {
  if (!writer_) return std::nullopt;
  _finish_files();
  writer_.reset();
  // Released before saving: the folder goes with the job, lock file and all.
  open_.lock.reset();
  UnfinishedRecording recording = read_recording_folder(open_.folder);
  if (recording.pieces.isEmpty()) {
    remove_recording_folder(open_.folder.dir);
    return std::nullopt;
  }
  return recording;
}

}  // namespace glasopis
