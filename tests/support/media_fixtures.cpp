/*
 * Builds small real media files for tests and reads facts back from them, running ffmpeg or
 * ffprobe through the default process runner. Each function builds an argument list and hands it
 * to _run_tool, which returns only successful results and otherwise throws std::runtime_error with
 * the tool's decoded stderr. make_sine_media chooses its inputs and encoders from the path's
 * extension. make_word_pattern_mp3 renders one gated tone period, loops it into an MP3 and returns
 * where the words fall. sounding_stretches turns silencedetect's marks into sounding intervals,
 * and probe_media parses ffprobe's JSON.
 */
#include "support/media_fixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <optional>
#include <stdexcept>

#include "core/process.h"
#include "core/text.h"
#include "platform/process_runner.h"

namespace glasopis::testing {

namespace {

// Callers read stdout or stderr only from a run that succeeded, because any failure leaves through
// the exception instead.
ProcessResult _run_tool(const QString& tool, const QStringList& arguments) {
  ProcessRequest request;
  request.program = tool;
  request.arguments = arguments;
  ProcessResult result = default_process_runner().run(request);
  if (!result.succeeded()) {
    throw std::runtime_error(to_utf8(tool + QStringLiteral(" failed: ") + decode_process_output(result.stderr_bytes)));
  }
  return result;
}

}  // namespace

void make_sine_media(const QString& path, double seconds, int frequency_hz) {
  const QString suffix = QFileInfo(path).suffix().toLower();
  const QString duration = QString::number(seconds);
  QStringList args = {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                      QStringLiteral("-y")};
  // The suffix was lower-cased, so "CLIP.MP4" counts as video too. Other extensions get only the
  // audio input, and ffmpeg picks their container from the extension.
  const bool video = suffix == QLatin1String("mp4") || suffix == QLatin1String("mkv") ||
                     suffix == QLatin1String("mov") || suffix == QLatin1String("avi") ||
                     suffix == QLatin1String("webm");
  // When present, the test pattern is input 0 and the sine is input 1. Both inputs last `seconds`.
  if (video) {
    args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
         << QStringLiteral("testsrc=size=64x48:rate=10:duration=%1").arg(duration);
  }
  args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
       << QStringLiteral("sine=frequency=%1:sample_rate=44100:duration=%2").arg(frequency_hz).arg(duration);
  // Encoders that every ffmpeg build has and that are quick for tiny files.
  if (video) {
    // WebM gets VP8 video and Opus audio. The other video containers get mpeg4 video and AAC
    // audio.
    const bool webm = suffix == QLatin1String("webm");
    args << QStringLiteral("-c:v") << (webm ? QStringLiteral("libvpx") : QStringLiteral("mpeg4"));
    args << QStringLiteral("-c:a") << (webm ? QStringLiteral("libopus") : QStringLiteral("aac"));
  } else if (suffix == QLatin1String("ogg")) {
#ifdef Q_OS_WIN
    // The tests' FFmpeg for Windows (scripts/windows-toolchain.sh) has only FFmpeg's own
    // encoders: its experimental Vorbis, which takes two channels.
    args << QStringLiteral("-c:a") << QStringLiteral("vorbis") << QStringLiteral("-strict") << QStringLiteral("-2")
         << QStringLiteral("-ac") << QStringLiteral("2");
#else
    args << QStringLiteral("-c:a") << QStringLiteral("libvorbis");
#endif
  }
  // -shortest ends the output with its shorter stream, so video and audio stop together.
  args << QStringLiteral("-shortest") << path;
  _run_tool(QStringLiteral("ffmpeg"), args);
}

// The generator starts from a fixed seed, so every call yields the same word pattern and callers
// can compare runs.
std::vector<std::pair<double, double>> make_word_pattern_mp3(const QString& path, double seconds) {
  constexpr double period = 37.1;
  std::vector<std::pair<double, double>> pattern;
  unsigned state = 12345;
  const auto next = [&state](int range) {
    // This is a linear congruential step that keeps bits 16 and up, reduced modulo `range`. For
    // example, next(4) gives 0 to 3, so a sentence has 3 to 6 words and a word lasts 0.2 to 0.5 s.
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) % static_cast<unsigned>(range));
  };
  // New sentences start only while t is below 34.1 s (period minus 3). A sentence that starts just
  // before that point keeps adding words beyond it.
  for (double t = 0.4; t < period - 3.0;) {
    const int words = 3 + next(4);
    for (int i = 0; i < words; ++i) {
      const double length = 0.2 + 0.1 * next(4);
      pattern.emplace_back(t, t + length);
      t += length + 0.1;
    }
    // This adds 0.4 to 1.1 s to the 0.1 s gap already added after the last word, so pauses between
    // sentences run from 0.5 to 1.2 s.
    t += 0.4 + 0.1 * next(8);
  }
  QStringList gates;
  // Words never overlap, so the sum of the between() terms is 1 inside a word and 0 elsewhere.
  // Multiplying the sine by that sum gates the tone.
  for (const auto& [start, end] : pattern) gates << QStringLiteral("between(t,%1,%2)").arg(start).arg(end);
  const QString one_period = path + QStringLiteral(".period.wav");
  _run_tool(
      QStringLiteral("ffmpeg"),
      {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
       QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
       QStringLiteral("aevalsrc='0.5*sin(2*PI*440*t)*(%1)':s=16000:d=%2").arg(gates.join(QLatin1Char('+'))).arg(period),
       one_period});
  // -stream_loop -1 repeats the one-period WAV without end, and -t cuts the result at `seconds`.
  _run_tool(QStringLiteral("ffmpeg"),
            {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
             QStringLiteral("-stream_loop"), QStringLiteral("-1"), QStringLiteral("-i"), one_period,
             QStringLiteral("-t"), QString::number(seconds), QStringLiteral("-ac"), QStringLiteral("1"),
             QStringLiteral("-ar"), QStringLiteral("16000"), QStringLiteral("-b:a"), QStringLiteral("96k"), path});
  QFile::remove(one_period);
  std::vector<std::pair<double, double>> words;
  // The pattern is replayed at each multiple of the period, keeping only words that end before
  // `seconds`. For example, with seconds = 40, the second pass keeps a word at (0.4, 0.6) as
  // (37.5, 37.7).
  for (double base = 0.0; base < seconds; base += period) {
    for (const auto& [start, end] : pattern) {
      if (base + end < seconds) words.emplace_back(base + start, base + end);
    }
  }
  return words;
}

std::vector<std::pair<double, double>> sounding_stretches(const QString& path) {
  const ProcessResult result = _run_tool(
      QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-i"), path,
                                 QStringLiteral("-af"), QStringLiteral("silencedetect=noise=-35dB:duration=0.05"),
                                 QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
  static const QRegularExpression mark(QStringLiteral(R"(silence_(start|end): (-?\d+(?:\.\d+)?))"));
  std::vector<std::pair<double, double>> stretches;
  std::optional<double> sounding_from = 0.0;  // a file may begin with sound
  for (auto it = mark.globalMatch(decode_process_output(result.stderr_bytes)); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    const double at = m.captured(2).toDouble();
    // A silence_end opens a stretch, and the next silence_start closes it. Sound that runs to the
    // end of the file gets no closing mark and is not returned.
    if (m.captured(1) == QLatin1String("end")) {
      sounding_from = at;
    } else if (sounding_from) {
      if (at > *sounding_from) stretches.emplace_back(*sounding_from, at);
      sounding_from.reset();
    }
  }
  return stretches;
}

MediaProbe probe_media(const QString& path) {
  const ProcessResult result =
      _run_tool(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-print_format"), QStringLiteral("json"),
                 QStringLiteral("-show_format"), QStringLiteral("-show_streams"), path});
  // If the output cannot be parsed, this yields an empty object, and every MediaProbe field keeps
  // its default.
  const QJsonObject root = QJsonDocument::fromJson(result.stdout_bytes).object();
  MediaProbe probe;
  const QJsonObject format = root.value(QStringLiteral("format")).toObject();
  probe.format_name = format.value(QStringLiteral("format_name")).toString();
  // ffprobe reports duration and sample_rate as JSON strings, so both are read as text and then
  // converted. channels is read as a plain number.
  probe.duration_seconds = format.value(QStringLiteral("duration")).toString().toDouble();
  for (const QJsonValue& value : root.value(QStringLiteral("streams")).toArray()) {
    const QJsonObject stream = value.toObject();
    const QString type = stream.value(QStringLiteral("codec_type")).toString();
    if (type == QLatin1String("video")) {
      probe.has_video = true;
    } else if (type == QLatin1String("audio") && probe.audio_codec.isEmpty()) {
      probe.audio_codec = stream.value(QStringLiteral("codec_name")).toString();
      probe.channels = stream.value(QStringLiteral("channels")).toInt();
      probe.sample_rate = stream.value(QStringLiteral("sample_rate")).toString().toInt();
    }
  }
  return probe;
}

}  // namespace glasopis::testing
