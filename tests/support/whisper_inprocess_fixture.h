#pragma once
// Test material for the in-process Whisper engine: model files with made-up weights (written by
// whisper_inprocess_models.py) and real speech from espeak-ng. Header-only, so the benchmark can
// use it too; failures throw std::runtime_error.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace glasopis::testing {

inline QString whisper_source_dir() {
#ifdef GLASOPIS_SOURCE_DIR
  if (qEnvironmentVariableIsEmpty("GLASOPIS_SOURCE_DIR")) return QStringLiteral(GLASOPIS_SOURCE_DIR);
#endif
  return qEnvironmentVariable("GLASOPIS_SOURCE_DIR");
}

inline void run_tool(const QString& program, const QStringList& arguments) {
  const QString exe = QStandardPaths::findExecutable(program);
  if (exe.isEmpty()) throw std::runtime_error(("not on PATH: " + program).toStdString());
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(exe, arguments);
  if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    throw std::runtime_error(
        (program + " " + arguments.join(' ') + " failed: " + QString::fromUtf8(process.readAll())).toStdString());
  }
}

// kind "whisper" (dims "test", "base" or "small") or "vad".
inline void make_whisper_test_model(const QString& kind, const QString& path,
                                    const QString& dims = QStringLiteral("test")) {
  const QString script =
      QDir(whisper_source_dir()).filePath(QStringLiteral("tests/support/whisper_inprocess_models.py"));
  QStringList arguments{script, kind, path};
  if (kind == QLatin1String("whisper")) arguments << QStringLiteral("--dims") << dims;
  run_tool(QStringLiteral("python3"), arguments);
}

// Russian speech, `gap_seconds` of digital silence, English speech: a 16 kHz mono MP3.
struct SpeechSample {
  QString path;
  double first_end = 0;     // end of the first phrase
  double second_start = 0;  // start of the second phrase
  double duration = 0;
};

inline double _wav_seconds(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
  const qint64 data = f.size() - 44;  // espeak-ng writes a plain 44-byte header, 22050 Hz, 16-bit mono
  return static_cast<double>(data) / (22050.0 * 2);
}

inline SpeechSample make_speech_mp3(const QString& dir, double gap_seconds = 2.0, int repeats = 1) {
  const QString first = QDir(dir).filePath(QStringLiteral("first.wav"));
  const QString second = QDir(dir).filePath(QStringLiteral("second.wav"));
  QString ru = QStringLiteral("Привет, мир. Это проверка распознавания речи на русском языке.");
  QString en = QStringLiteral("Hello world, this is a speech recognition test.");
  for (int i = 1; i < repeats; ++i) {
    ru += QStringLiteral(" Съешь же ещё этих мягких французских булок, да выпей чаю.");
    en += QStringLiteral(" The quick brown fox jumps over the lazy dog.");
  }
  run_tool(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("ru"), QStringLiteral("-w"), first, ru});
  run_tool(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en"), QStringLiteral("-w"), second, en});
  SpeechSample sample;
  sample.path = QDir(dir).filePath(QStringLiteral("speech.mp3"));
  sample.first_end = _wav_seconds(first);
  sample.second_start = sample.first_end + gap_seconds;
  sample.duration = sample.second_start + _wav_seconds(second);
  run_tool(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"),
                                      QStringLiteral("-loglevel"),
                                      QStringLiteral("error"),
                                      QStringLiteral("-y"),
                                      QStringLiteral("-i"),
                                      first,
                                      QStringLiteral("-f"),
                                      QStringLiteral("lavfi"),
                                      QStringLiteral("-t"),
                                      QString::number(gap_seconds),
                                      QStringLiteral("-i"),
                                      QStringLiteral("anullsrc=r=22050:cl=mono"),
                                      QStringLiteral("-i"),
                                      second,
                                      QStringLiteral("-filter_complex"),
                                      QStringLiteral("[0:a][1:a][2:a]concat=n=3:v=0:a=1"),
                                      QStringLiteral("-ac"),
                                      QStringLiteral("1"),
                                      QStringLiteral("-ar"),
                                      QStringLiteral("16000"),
                                      QStringLiteral("-b:a"),
                                      QStringLiteral("64k"),
                                      sample.path});
  return sample;
}

}  // namespace glasopis::testing
