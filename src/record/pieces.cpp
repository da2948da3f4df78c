#include "record/pieces.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "media/ffmpeg_tools.h"
#include "platform/files.h"
#include "settings/config.h"

namespace glasopis {

using json = nlohmann::ordered_json;

namespace {

const QString kMarkerName = QStringLiteral("recording.json");
const QString kLockName = QStringLiteral("recording.lock");
const QString kPiecePattern = QStringLiteral("piece-%1.wav");

QString _piece_name(int index) { return kPiecePattern.arg(index, 4, 10, QLatin1Char('0')); }

QString _native(const QString& path) { return QDir::toNativeSeparators(path); }

// "2026-12-17 14-02-05": no colons, which Windows does not allow in a name.
QString _stamp(const QDateTime& when) { return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")); }

QString _megabytes(qint64 bytes) { return QString::number((bytes + 999999) / 1000000); }

void _put_le32(QByteArray& bytes, int at, quint32 value) { qToLittleEndian(value, bytes.data() + at); }

// The sizes a WAV header gives for `data_bytes` of samples.
void _set_sizes(QByteArray& header, std::optional<qint64> data_bytes) {
  const quint32 data =
      data_bytes ? static_cast<quint32>(std::min<qint64>(*data_bytes, 0xFFFFFFFFLL - 36)) : 0xFFFFFFFFu;
  _put_le32(header, 4, data_bytes ? data + 36 : 0xFFFFFFFFu);
  _put_le32(header, 40, data);
}

// Writes the true sizes into the header of a piece of `file_bytes` bytes; false when the
// file cannot be written.
bool _fix_header(QFile& file, qint64 file_bytes) {
  QByteArray sizes(4, '\0');
  const qint64 data = std::max<qint64>(0, file_bytes - kWavHeaderBytes);
  const quint32 data32 = static_cast<quint32>(std::min<qint64>(data, 0xFFFFFFFFLL - 36));
  qToLittleEndian(data32 + 36, sizes.data());
  if (!file.seek(4) || !write_fully(file, sizes.constData(), 4)) return false;
  qToLittleEndian(data32, sizes.data());
  if (!file.seek(40) || !write_fully(file, sizes.constData(), 4)) return false;
  return file.flush();
}

std::optional<RecordingFolder> _read_marker(const QString& dir) {
  QFile file(QDir(dir).filePath(kMarkerName));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  const json marker = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!marker.is_object()) return std::nullopt;
  RecordingFolder folder;
  folder.dir = dir;
  const auto text = [&](const char* key) {
    const auto it = marker.find(key);
    return it != marker.end() && it->is_string() ? from_utf8(it->get<std::string>()) : QString();
  };
  folder.started = QDateTime::fromString(text("started"), Qt::ISODate);
  folder.provider = text("provider");
  folder.device = text("device");
  const auto number = [&](const char* key, int fallback) {
    const auto it = marker.find(key);
    return it != marker.end() && it->is_number_integer() ? it->get<int>() : fallback;
  };
  folder.format.sample_rate = std::clamp(number("sampleRate", 16000), 1000, 384000);
  folder.format.channels = std::clamp(number("channels", 1), 1, 8);
  // A marker whose start cannot be read still names a recording: its folder's time stands in.
  if (!folder.started.isValid()) folder.started = QFileInfo(dir).birthTime();
  if (!folder.started.isValid()) folder.started = QFileInfo(file).lastModified();
  return folder;
}

// A free name "<stem>.flac", "<stem> (2).flac"… in `dir`.
QString _free_name(const QString& dir, const QString& stem) {
  QString path = QDir(dir).filePath(stem + QStringLiteral(".flac"));
  for (int n = 2; QFileInfo::exists(path); ++n) {
    path = QDir(dir).filePath(QStringLiteral("%1 (%2).flac").arg(stem).arg(n));
  }
  return path;
}

}  // namespace

QString recordings_dir(const LocalSettings& settings) {
  return QDir(settings.root_dir).filePath(QStringLiteral("Записи"));
}

std::optional<QString> free_space_refusal(qint64 available_bytes, const PcmFormat& format) {
  const qint64 hour = format.bytes_per_second() * 3600;
  if (available_bytes < 0 || available_bytes >= hour) return std::nullopt;
  return QStringLiteral(
             "Недостаточно места на диске для записи: свободно %1 МБ, а час записи занимает %2 МБ. "
             "Освободите место и начните запись снова.")
      .arg(QString::number(available_bytes / 1000000), _megabytes(hour));
}

QByteArray wav_header(const PcmFormat& format, std::optional<qint64> data_bytes) {
  QByteArray header(kWavHeaderBytes, '\0');
  char* h = header.data();
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  qToLittleEndian<quint32>(16, h + 16);
  qToLittleEndian<quint16>(1, h + 20);  // PCM
  qToLittleEndian<quint16>(static_cast<quint16>(format.channels), h + 22);
  qToLittleEndian<quint32>(static_cast<quint32>(format.sample_rate), h + 24);
  qToLittleEndian<quint32>(static_cast<quint32>(format.bytes_per_second()), h + 28);
  qToLittleEndian<quint16>(static_cast<quint16>(format.bytes_per_frame()), h + 32);
  qToLittleEndian<quint16>(16, h + 34);
  std::memcpy(h + 36, "data", 4);
  _set_sizes(header, data_bytes);
  return header;
}

PieceWriter::PieceWriter(QString folder, PcmFormat format, int piece_seconds)
    : folder_(std::move(folder)),
      format_(format),
      piece_bytes_(std::max(1, piece_seconds) * format.bytes_per_second()) {}

PieceWriter::~PieceWriter() { close(); }

bool PieceWriter::_write(const char* data, qint64 size) {
  if (write_fully(*file_, data, size) && file_->flush()) return true;
  error_ = QStringLiteral("Не удалось записать %1: %2").arg(_native(file_->fileName()), file_->errorString());
  return false;
}

bool PieceWriter::_open_next() {
  close();
  file_ = std::make_unique<QFile>(QDir(folder_).filePath(_piece_name(++index_)));
  // Unbuffered: what the input gave is on the disk when append returns.
  if (!file_->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
    error_ = QStringLiteral("Не удалось создать %1: %2").arg(_native(file_->fileName()), file_->errorString());
    file_.reset();
    return false;
  }
  piece_written_ = 0;
  const QByteArray header = wav_header(format_, std::nullopt);
  return _write(header.constData(), header.size());
}

bool PieceWriter::append(const char* data, qint64 size) {
  if (failed()) return false;
  while (size > 0) {
    if (!file_ || piece_written_ >= piece_bytes_) {
      if (!_open_next()) return false;
    }
    const qint64 chunk = std::min(size, piece_bytes_ - piece_written_);
    if (!_write(data, chunk)) {
      // What did reach the file counts: the piece is read up to its end.
      const qint64 reached = std::max<qint64>(0, file_->size() - kWavHeaderBytes - piece_written_);
      total_ += std::min(reached, chunk);
      piece_written_ += std::min(reached, chunk);
      return false;
    }
    piece_written_ += chunk;
    total_ += chunk;
    data += chunk;
    size -= chunk;
  }
  return true;
}

void PieceWriter::close() {
  if (!file_) return;
  _fix_header(*file_, file_->size());
  file_->close();
  file_.reset();
}

OpenRecording begin_recording_folder(const LocalSettings& settings, const QDateTime& started, const QString& provider,
                                     const QString& device, const PcmFormat& format) {
  const QString parent = recordings_dir(settings);
  QString dir = QDir(parent).filePath(QStringLiteral("Части ") + _stamp(started));
  for (int n = 2; QFileInfo::exists(dir); ++n) {
    dir = QDir(parent).filePath(QStringLiteral("Части %1 (%2)").arg(_stamp(started)).arg(n));
  }
  if (!QDir().mkpath(dir)) {
    throw RecordingError(QStringLiteral("Не удалось создать папку записи %1.").arg(_native(dir)));
  }
  OpenRecording open;
  open.lock = std::make_unique<QLockFile>(QDir(dir).filePath(kLockName));
  open.lock->setStaleLockTime(0);
  if (!open.lock->tryLock(0)) {
    throw RecordingError(QStringLiteral("Не удалось начать запись в папке %1.").arg(_native(dir)));
  }
  json marker = json::object();
  marker["started"] = to_utf8(started.toOffsetFromUtc(started.offsetFromUtc()).toString(Qt::ISODate));
  marker["provider"] = to_utf8(provider);
  marker["device"] = to_utf8(device);
  marker["sampleRate"] = format.sample_rate;
  marker["channels"] = format.channels;
  try {
    write_file_atomically(QDir(dir).filePath(kMarkerName), QByteArray::fromStdString(marker.dump(2)));
  } catch (const FileWriteError& e) {
    open.lock.reset();
    QDir(dir).removeRecursively();
    throw RecordingError(e.message());
  }
  open.folder = {dir, started, provider, device, format};
  return open;
}

UnfinishedRecording read_recording_folder(const RecordingFolder& folder) {
  UnfinishedRecording recording;
  recording.folder = folder;
  QDir dir(folder.dir);
  const QFileInfoList pieces =
      dir.entryInfoList({QStringLiteral("piece-*.wav")}, QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
  qint64 data = 0;
  recording.ended = folder.started;
  for (const QFileInfo& piece : pieces) {
    if (piece.size() <= kWavHeaderBytes) continue;
    recording.pieces << piece.absoluteFilePath();
    data += piece.size() - kWavHeaderBytes;
    if (piece.lastModified() > recording.ended) recording.ended = piece.lastModified();
  }
  recording.seconds = static_cast<double>(data) / folder.format.bytes_per_second();
  return recording;
}

std::vector<UnfinishedRecording> find_unfinished_recordings(const LocalSettings& settings) {
  std::vector<UnfinishedRecording> found;
  const QDir parent(recordings_dir(settings));
  for (const QFileInfo& entry : parent.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString dir = entry.absoluteFilePath();
    if (!QFileInfo::exists(QDir(dir).filePath(kMarkerName))) continue;
    // A recording still being made holds its lock; one whose program died left a stale lock,
    // which tryLock takes over.
    QLockFile lock(QDir(dir).filePath(kLockName));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) continue;
    lock.unlock();
    if (const auto folder = _read_marker(dir)) found.push_back(read_recording_folder(*folder));
  }
  return found;
}

QString recording_span_text(const UnfinishedRecording& recording, const QDate& today) {
  const QDateTime start = recording.folder.started.toLocalTime();
  const QDateTime end = recording.ended.toLocalTime();
  QString text = start.date() == today ? QString() : start.toString(QStringLiteral("dd.MM.yyyy "));
  text += start.toString(QStringLiteral("HH:mm")) + QChar(0x2013);
  if (end.date() != start.date()) text += end.toString(QStringLiteral("dd.MM.yyyy "));
  return text + end.toString(QStringLiteral("HH:mm"));
}

QString unfinished_recording_question(const UnfinishedRecording& recording, const QDate& today) {
  return QStringLiteral("Найдена незавершенная запись %1. Сохранить?").arg(recording_span_text(recording, today));
}

QString join_recording_pieces(ProcessRunner& runner, const UnfinishedRecording& recording) {
  if (recording.pieces.isEmpty()) {
    throw RecordingError(QStringLiteral("В записи %1 нет звука.").arg(recording_span_text(recording, QDate())));
  }
  // A piece a crash interrupted still has the open sizes it began with; FFmpeg would read it
  // anyway, but other players need the true ones. A piece that cannot be fixed is joined as it is.
  for (const QString& path : recording.pieces) {
    QFile piece(path);
    if (piece.open(QIODevice::ReadWrite)) _fix_header(piece, piece.size());
  }
  const QString parent = QFileInfo(recording.folder.dir).absolutePath();
  const QString target = _free_name(parent, QStringLiteral("Запись ") + _stamp(recording.folder.started));
  const QString partial = target + QStringLiteral(".part");
  // The pieces are named relative to the folder FFmpeg works in: short arguments however long the
  // recording, and names of this program's own making that FFmpeg never reads as options.
  QStringList arguments = {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                           QStringLiteral("level+error"), QStringLiteral("-y")};
  QString inputs;
  for (qsizetype i = 0; i < recording.pieces.size(); ++i) {
    arguments << QStringLiteral("-i") << QStringLiteral("file:") + QFileInfo(recording.pieces[i]).fileName();
    inputs += QStringLiteral("[%1:a]").arg(i);
  }
  arguments << QStringLiteral("-filter_complex")
            << inputs + QStringLiteral("concat=n=%1:v=0:a=1[joined]").arg(recording.pieces.size())
            << QStringLiteral("-map") << QStringLiteral("[joined]") << QStringLiteral("-c:a") << QStringLiteral("flac")
            << QStringLiteral("-f") << QStringLiteral("flac") << ffmpeg_file_argument(partial);
  try {
    run_ffmpeg(runner, arguments, recording.folder.dir);
  } catch (...) {
    QFile::remove(partial);
    throw;
  }
  if (QFileInfo(partial).size() <= 0 || !QFile::rename(partial, target)) {
    QFile::remove(partial);
    throw FfmpegError(QStringLiteral("Не удалось сохранить запись в %1.").arg(_native(target)));
  }
  return target;
}

void remove_recording_folder(const QString& dir) { QDir(dir).removeRecursively(); }

}  // namespace glasopis
