#pragma once
// A recording on disk while it is made: a folder of one-minute WAV pieces under "Записи" in the
// data root, with a marker file that says the recording is not saved as a job yet. A crash or a
// power cut loses at most what was not written yet; the next start finds the folder by its
// marker and offers to save it. At the end FFmpeg joins the pieces into one FLAC file named after
// the date and time.
#include <QDateTime>
#include <QFile>
#include <QLockFile>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/process.h"

namespace glasopis {

class LocalSettings;

// A recording that cannot start, or whose pieces cannot be saved.
class RecordingError : public Error {
 public:
  using Error::Error;
};

// Signed 16-bit little-endian samples: what every input gives through Qt and what Whisper reads.
struct PcmFormat {
  int sample_rate = 16000;
  int channels = 1;
  int bytes_per_frame() const { return channels * 2; }
  qint64 bytes_per_second() const { return static_cast<qint64>(sample_rate) * bytes_per_frame(); }
};

inline constexpr int kPieceSeconds = 60;
inline constexpr qint64 kWavHeaderBytes = 44;

// "<data root>/Записи": the pieces of recordings being made and the joined recordings.
QString recordings_dir(const LocalSettings& settings);

// The refusal to start when the disk holding `folder` has less room than an hour of sound in
// `format` needs; nothing when there is room. `available_bytes` < 0: unknown, no refusal.
std::optional<QString> free_space_refusal(qint64 available_bytes, const PcmFormat& format);

// The 44-byte header of a WAV file holding `data_bytes` of samples; 0xFFFFFFFF as the sizes of a
// piece still being written, which FFmpeg reads to the end of the file.
QByteArray wav_header(const PcmFormat& format, std::optional<qint64> data_bytes);

// Writes the samples into piece-0001.wav, piece-0002.wav… of one folder, a new piece every
// `piece_seconds`; each finished piece gets its true sizes in its header, so each plays on its
// own. Every append reaches the file at once (no buffer that a crash would lose).
class PieceWriter {
 public:
  PieceWriter(QString folder, PcmFormat format, int piece_seconds = kPieceSeconds);
  ~PieceWriter();
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // False when the disk refused (full, gone): error() names why; what was written stays, and
  // every later append is refused too.
  bool append(const char* data, qint64 size);
  // Finishes the current piece's header. A header that cannot be written any more (a full disk)
  // stays as it was; FFmpeg still reads the piece.
  void close();
  // Samples written, in bytes, over all pieces.
  qint64 data_bytes() const { return total_; }
  double seconds() const { return static_cast<double>(total_) / format_.bytes_per_second(); }
  const QString& error() const { return error_; }
  bool failed() const { return !error_.isEmpty(); }

 private:
  bool _open_next();
  bool _write(const char* data, qint64 size);

  QString folder_;
  PcmFormat format_;
  qint64 piece_bytes_;
  int index_ = 0;
  std::unique_ptr<QFile> file_;
  qint64 piece_written_ = 0;
  qint64 total_ = 0;
  QString error_;
};

// A recording being made or left unsaved: its folder of pieces and its marker's contents.
struct RecordingFolder {
  QString dir;
  QDateTime started;
  QString provider;  // empty: the default provider
  QString device;
  PcmFormat format;
};

// Creates the recording's folder under recordings_dir with its marker and takes the folder's
// lock (held by the returned object), so that another start of the program does not take a
// recording still being made for an unfinished one. Throws RecordingError.
struct OpenRecording {
  RecordingFolder folder;
  std::unique_ptr<QLockFile> lock;
};
OpenRecording begin_recording_folder(const LocalSettings& settings, const QDateTime& started, const QString& provider,
                                     const QString& device, const PcmFormat& format);

// A recording folder with a marker whose lock no running program holds: what the last run left.
struct UnfinishedRecording {
  RecordingFolder folder;
  QDateTime ended;  // when its newest piece was last written
  double seconds = 0;
  QStringList pieces;  // file paths in order
};
std::vector<UnfinishedRecording> find_unfinished_recordings(const LocalSettings& settings);
// The pieces of a recording folder in order and their length in seconds.
UnfinishedRecording read_recording_folder(const RecordingFolder& folder);

// "Найдена незавершенная запись 14:02–15:31. Сохранить?" (the date too when it is not today's).
QString unfinished_recording_question(const UnfinishedRecording& recording, const QDate& today);
// "14:02–15:31" as the question and the command line name the recording.
QString recording_span_text(const UnfinishedRecording& recording, const QDate& today);

// Joins the folder's pieces with FFmpeg into "Запись <yyyy-MM-dd HH-mm-ss>.flac" beside the
// folder (a free name: " (2)" and so on when it is taken) and gives its path; the pieces stay.
// Pieces a crash left with open sizes get their true ones first. Throws RecordingError when
// there is nothing to join, FfmpegError when FFmpeg fails (no file is left then).
QString join_recording_pieces(ProcessRunner& runner, const UnfinishedRecording& recording);

// Removes the recording's folder (its pieces and marker) once a job holds the joined file.
void remove_recording_folder(const QString& dir);

}  // namespace glasopis
