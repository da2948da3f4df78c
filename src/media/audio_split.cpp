#include "media/audio_split.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "media/ffmpeg_tools.h"

namespace glasopis {

namespace {

// How far before the size limit a cut may move to find a pause.
constexpr double kPauseSearchSeconds = 60.0;
// What counts as a pause: quieter than this for at least that long.
const QString kSilenceFilter = QStringLiteral("silencedetect=noise=-35dB:duration=0.2");
// Room left in every piece for the frame a cut may round up to and the container's header.
constexpr qint64 kPieceHeaderBytes = 64 * 1024;
constexpr double kPieceSizeMargin = 0.97;
// Shorter pieces would mean a request every few seconds of audio.
constexpr double kShortestPieceSeconds = 10.0;

double _seconds_of(const QString& hours, const QString& minutes, const QString& seconds) {
  return hours.toDouble() * 3600.0 + minutes.toDouble() * 60.0 + seconds.toDouble();
}

QString _decimal(double seconds) { return QString::number(seconds, 'f', 3); }

QString _ffmpeg_text(const ProcessResult& result) { return decode_process_output(result.stderr_bytes); }

}  // namespace

AudioFileFacts probe_audio_file(ProcessRunner& runner, const QString& path) {
  // Copying the stream to nowhere reads only the container, which is quick even for hours.
  const ProcessResult result = run_ffmpeg(
      runner, {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-i"),
               ffmpeg_file_argument(path), QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-c"),
               QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
  const QString text = _ffmpeg_text(result);
  static const QRegularExpression header(
      QStringLiteral(R"(Duration: (\d+):(\d+):(\d+(?:\.\d+)?)(?:, start: (-?\d+(?:\.\d+)?))?)"));
  AudioFileFacts facts;
  const QRegularExpressionMatch match = header.match(text);
  if (match.hasMatch()) {
    facts.duration = _seconds_of(match.captured(1), match.captured(2), match.captured(3));
    facts.start = std::max(0.0, match.captured(4).toDouble());
  }
  if (facts.duration <= 0) {
    // No length in the header: the last progress line tells how far the copy went.
    static const QRegularExpression progress(QStringLiteral(R"(time=(\d+):(\d+):(\d+(?:\.\d+)?))"));
    for (auto it = progress.globalMatch(text); it.hasNext();) {
      const QRegularExpressionMatch m = it.next();
      facts.duration = _seconds_of(m.captured(1), m.captured(2), m.captured(3));
    }
  }
  if (facts.duration <= 0) {
    throw FfmpegError(QStringLiteral("FFmpeg не определил длительность аудио %1.").arg(QDir::toNativeSeparators(path)));
  }
  return facts;
}

std::vector<std::pair<double, double>> find_silences(ProcessRunner& runner, const QString& path, double from,
                                                     double length) {
  from = std::max(0.0, from);
  const ProcessResult result =
      run_ffmpeg(runner, {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-ss"),
                          _decimal(from), QStringLiteral("-t"), _decimal(length), QStringLiteral("-i"),
                          ffmpeg_file_argument(path), QStringLiteral("-af"), kSilenceFilter, QStringLiteral("-f"),
                          QStringLiteral("null"), QStringLiteral("-")});
  // The filter counts from the point FFmpeg seeked to.
  static const QRegularExpression mark(QStringLiteral(R"(silence_(start|end): (-?\d+(?:\.\d+)?))"));
  std::vector<std::pair<double, double>> silences;
  std::optional<double> open_start;
  for (auto it = mark.globalMatch(_ffmpeg_text(result)); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    const double at = std::clamp(m.captured(2).toDouble(), 0.0, length);
    if (m.captured(1) == QLatin1String("start")) {
      open_start = at;
    } else {
      silences.emplace_back(from + open_start.value_or(0.0), from + at);
      open_start.reset();
    }
  }
  if (open_start) silences.emplace_back(from + *open_start, from + length);
  return silences;
}

std::vector<AudioPiece> split_audio(ProcessRunner& runner, const QString& audio_path, const QString& out_dir,
                                    qint64 max_bytes) {
  const qint64 size = QFileInfo(audio_path).size();
  if (size <= max_bytes) return {AudioPiece{audio_path, 0.0, 0.0}};

  const AudioFileFacts facts = probe_audio_file(runner, audio_path);
  const double bytes_per_second = static_cast<double>(size) / facts.duration;
  const double piece_seconds = static_cast<double>(max_bytes - kPieceHeaderBytes) * kPieceSizeMargin / bytes_per_second;
  if (piece_seconds < kShortestPieceSeconds) {
    throw Error(QStringLiteral("Ограничение размера части (%1 байт) слишком мало для разбиения аудио.").arg(max_bytes));
  }

  // Each cut in the longest pause of the stretch before the point where the piece would be full;
  // the next piece is measured from that cut, so no piece outgrows the limit.
  const double search = std::min(kPauseSearchSeconds, piece_seconds / 2.0);
  QStringList cuts;
  for (double cut = 0.0; facts.duration - cut > piece_seconds;) {
    const double full = cut + piece_seconds;
    double next = full;
    double longest = 0.0;
    for (const auto& [start, end] : find_silences(runner, audio_path, full - search, search)) {
      if (end - start > longest) {
        longest = end - start;
        next = (start + end) / 2.0;
      }
    }
    cut = next;
    cuts << _decimal(cut);
  }

  const QString list_path = QDir(out_dir).filePath(QStringLiteral("pieces.csv"));
  // Pieces get no gapless header: copied from the middle of a stream, its delay figures would be
  // wrong, and decoders that believe them would drop or shift the piece's first fraction of a
  // second. Without one, every decoder starts a piece at its first frame.
  run_ffmpeg(runner, {QStringLiteral("-nostdin"),
                      QStringLiteral("-hide_banner"),
                      QStringLiteral("-y"),
                      QStringLiteral("-i"),
                      ffmpeg_file_argument(audio_path),
                      QStringLiteral("-map"),
                      QStringLiteral("0:a:0"),
                      QStringLiteral("-c"),
                      QStringLiteral("copy"),
                      QStringLiteral("-f"),
                      QStringLiteral("segment"),
                      QStringLiteral("-segment_times"),
                      cuts.join(QLatin1Char(',')),
                      QStringLiteral("-segment_format_options"),
                      QStringLiteral("write_xing=0"),
                      QStringLiteral("-reset_timestamps"),
                      QStringLiteral("1"),
                      QStringLiteral("-segment_list"),
                      ffmpeg_file_argument(list_path),
                      QStringLiteral("-segment_list_type"),
                      QStringLiteral("csv"),
                      ffmpeg_file_argument(QDir(out_dir).filePath(QStringLiteral("piece-%03d.mp3")))});

  QFile list(list_path);
  if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
    throw FfmpegError(QStringLiteral("FFmpeg не записал список частей аудио: %1").arg(list.errorString()));
  }
  std::vector<AudioPiece> pieces;
  for (const QString& line : QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // name,start,end — the times of the first and past-the-last frame in the recording's stream.
    const QStringList fields = line.trimmed().split(QLatin1Char(','));
    if (fields.size() < 3) continue;
    AudioPiece piece;
    piece.path = QDir(out_dir).filePath(fields.at(0));
    const double start = fields.at(1).toDouble();
    // The recording's own decoder skips its encoder delay; a piece's decoder skips nothing, so
    // the piece's time 0 lies that much before its first frame's time in the recording.
    piece.offset = start - facts.start;
    piece.duration = fields.at(2).toDouble() - start;
    if (QFileInfo(piece.path).size() > max_bytes) {
      throw FfmpegError(QStringLiteral("Часть аудио %1 получилась больше допустимого размера.").arg(fields.at(0)));
    }
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) throw FfmpegError(QStringLiteral("FFmpeg не разрезал аудио на части."));
  return pieces;
}

}  // namespace glasopis
