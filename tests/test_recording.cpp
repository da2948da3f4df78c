// Recording a lecture: the pieces on disk and their joining with the real FFmpeg, and
// glasopis-cli record as a user runs it, recording from a PulseAudio null sink's monitor while
// paplay speaks espeak-ng's speech into the sink (scripts/dev.sh test starts that sound server).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <cmath>
#ifndef Q_OS_WIN
#include <csignal>
#endif
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "engines/whisper_models.h"
#include "media/ffmpeg_tools.h"
#include "platform/process_runner.h"
#include "platform/tools.h"
#include "record/live_draft.h"
#include "record/pieces.h"
#include "service/service.h"
#include "settings/config.h"
#include "store/storage.h"
#include "support/deepgram_fixture.h"
#include "support/loopback_server.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"
#include "support/whisper_inprocess_fixture.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

// `seconds` of a 440 Hz tone as 16-bit samples in `format`.
QByteArray tone(const PcmFormat& format, double seconds) {
  // Rounded to whole frames: for example, 2.5 s at 16000 Hz is 40,000 frames.
  const qint64 frames = std::llround(seconds * format.sample_rate);
  // Sized by `bytes_per_frame`, then filled as one `qint16` per channel, so the format must use
  // two bytes per channel sample.
  QByteArray bytes(frames * format.bytes_per_frame(), '\0');
  auto* out = reinterpret_cast<qint16*>(bytes.data());
  for (qint64 i = 0; i < frames; ++i) {
    // An amplitude of 8000 keeps the tone well inside the 16-bit range and clearly above silence
    // for pause detection.
    const auto v = static_cast<qint16>(8000 * std::sin(2 * M_PI * 440 * double(i) / format.sample_rate));
    for (int c = 0; c < format.channels; ++c) out[i * format.channels + c] = v;
  }
  return bytes;
}

double duration_of(const QString& path) {
  // A duration that cannot be read becomes -1, so the `EXPECT_NEAR` checks fail instead of passing
  // silently.
  return media_duration_seconds(default_process_runner(), path).value_or(-1.0);
}

LocalSettings settings_at(const QString& root) { return LocalSettings::load(root); }

}  // namespace

// Takes the third argument of `PieceWriter` as the piece length in seconds, which the expected
// piece durations bear out.
TEST(RecordingPieces, EachPieceIsPlayableOnItsOwnAndTheJoinHasTheirSum) {
  TempDir tmp;
  const PcmFormat format{16000, 1};
  {
    // The writer lives in its own scope, so its destructor runs before the files are listed and
    // measured.
    PieceWriter writer(tmp.path(), format, 1);
    // Odd chunk sizes, so that pieces end inside a chunk.
    const QByteArray sound = tone(format, 2.5);
    // 3338-byte chunks do not divide a second of sound, so piece boundaries fall in the middle of
    // an append.
    for (qsizetype at = 0; at < sound.size(); at += 3338) {
      ASSERT_TRUE(writer.append(sound.constData() + at, std::min<qsizetype>(3338, sound.size() - at)));
    }
    // `seconds()` counts everything appended across all pieces: 2.5, not the 0.5 of the last
    // piece.
    EXPECT_DOUBLE_EQ(writer.seconds(), 2.5);
  }
  const QStringList names = QDir(tmp.path()).entryList({QStringLiteral("piece-*.wav")}, QDir::Files, QDir::Name);
  // Names are zero-padded and numbered from 1, so sorting by name also sorts the pieces in
  // recording order.
  ASSERT_EQ(names, (QStringList{"piece-0001.wav", "piece-0002.wav", "piece-0003.wav"}));
  const double expected[] = {1.0, 1.0, 0.5};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(duration_of(tmp.file(names[i])), expected[i], 0.01) << names[i].toStdString();
}

TEST(RecordingPieces, FreeSpaceBelowAnHourOfSoundIsRefused) {
  // Table cases: -1 is not refused, zero and one byte short of an hour are refused, exactly an
  // hour and a very large amount pass.
  const PcmFormat mono{16000, 1};
  struct Case {
    qint64 available;
    bool refused;
  } cases[] = {{-1, false},
               {0, true},
               {mono.bytes_per_second() * 3600 - 1, true},
               {mono.bytes_per_second() * 3600, false},
               {qint64(1) << 40, false}};
  // Refused cases must carry a message naming the size of an hour of recording in this format.
  for (const Case& c : cases) {
    const auto refusal = free_space_refusal(c.available, mono);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.available;
    if (refusal) {
      EXPECT_TRUE(refusal->contains(QStringLiteral("час записи занимает 116 МБ"))) << refusal->toStdString();
    }
  }
}

TEST(RecordingPieces, ARecordingStillHeldIsNotOfferedOneLeftBehindIs) {
  TempDir tmp;
  const LocalSettings settings = settings_at(tmp.file(QStringLiteral("root")));
  const QDateTime started(QDate(2026, 3, 2), QTime(14, 2, 10));
  // Creating the folder also takes a lock (`open.lock`); while the lock is held, a search does not
  // report the folder.
  OpenRecording open =
      begin_recording_folder(settings, started, QStringLiteral("deepgram"), QStringLiteral("Микрофон"), PcmFormat{});
  {
    PieceWriter writer(open.folder.dir, PcmFormat{}, 1);
    const QByteArray sound = tone(PcmFormat{}, 1.5);
    ASSERT_TRUE(writer.append(sound.constData(), sound.size()));
  }
  // The recording is still locked here, so a running recording is never offered for recovery.
  EXPECT_TRUE(find_unfinished_recordings(settings).empty());
  // Releasing the lock is what a recorder that exits without finishing leaves behind, after which
  // the folder is found.
  open.lock.reset();
  const std::vector<UnfinishedRecording> found = find_unfinished_recordings(settings);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].folder.provider, QStringLiteral("deepgram"));
  EXPECT_EQ(found[0].folder.started, started);
  EXPECT_DOUBLE_EQ(found[0].seconds, 1.5);
  UnfinishedRecording shown = found[0];
  shown.ended = QDateTime(QDate(2026, 3, 2), QTime(15, 31, 5));
  // When the day passed in is the recording's own day, the question shows only the start and end
  // times.
  EXPECT_EQ(unfinished_recording_question(shown, QDate(2026, 3, 2)),
            QStringLiteral("Найдена незавершенная запись 14:02–15:31. Сохранить?"));
  // On a later day the span text adds the date in front of the times.
  EXPECT_EQ(recording_span_text(shown, QDate(2026, 3, 3)), QStringLiteral("02.03.2026 14:02–15:31"));

  // Joins the pieces with FFmpeg into a FLAC file whose name is built from the recording's start
  // time.
  const QString joined = join_recording_pieces(default_process_runner(), found[0]);
  EXPECT_EQ(QFileInfo(joined).fileName(), QStringLiteral("Запись 2026-03-02 14-02-10.flac"));
  EXPECT_NEAR(duration_of(joined), 1.5, 0.02);
  // A second join of the same start takes a free name, never the first file's.
  EXPECT_EQ(QFileInfo(join_recording_pieces(default_process_runner(), found[0])).fileName(),
            QStringLiteral("Запись 2026-03-02 14-02-10 (2).flac"));
}

TEST(RecordingPieces, APieceLeftWithOpenSizesIsJoinedWhole) {
  TempDir tmp;
  const LocalSettings settings = settings_at(tmp.file(QStringLiteral("root")));
  OpenRecording open =
      begin_recording_folder(settings, QDateTime::currentDateTime(), QString(), QString(), PcmFormat{});
  // What a killed recorder leaves: a header with open sizes and the samples after it.
  QByteArray piece = wav_header(PcmFormat{}, std::nullopt) + tone(PcmFormat{}, 0.8);
  // Written directly without `PieceWriter`, so the WAV header's size fields stay open as a killed
  // recorder leaves them.
  write_bytes(QDir(open.folder.dir).filePath(QStringLiteral("piece-0001.wav")), piece);
  open.lock.reset();
  const auto found = find_unfinished_recordings(settings);
  ASSERT_EQ(found.size(), 1u);
  // The joined file has the full 0.8 s, so the samples after an open-size header are not dropped.
  EXPECT_NEAR(duration_of(join_recording_pieces(default_process_runner(), found[0])), 0.8, 0.02);
  // After the join, the piece itself must still read as 0.8 s.
  EXPECT_NEAR(duration_of(found[0].pieces[0]), 0.8, 0.02);
}

TEST(RecordingPieces, NothingToJoinIsSaidSo) {
  // A default `UnfinishedRecording` has no pieces; only the times are set so the error message can
  // be formed.
  UnfinishedRecording empty;
  empty.folder.started = QDateTime::currentDateTime();
  empty.ended = empty.folder.started;
  try {
    // Joining no pieces must throw `RecordingError`, not produce an empty file.
    join_recording_pieces(default_process_runner(), empty);
    FAIL() << "joined nothing";
  } catch (const RecordingError& e) {
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("В записи "))) << e.message().toStdString();
  }
}

TEST(StretchCutter, CutsAtPausesAndNeverHoldsMoreThanItsLongest) {
  const PcmFormat mono{16000, 1};
  // 0.6 s of zero samples, used as the pause between phrases.
  const QByteArray quiet(static_cast<qsizetype>(0.6 * mono.bytes_per_second()), '\0');
  struct Case {
    const char* name;
    QByteArray sound;
    std::vector<double> stretches;  // seconds, as cut while feeding
    // The remainder `flush()` returns after all feeding; a case with nothing left gives no value,
    // counted as 0.
    double left;                    // seconds flush() gives, 0 for nothing
  } cases[] = {
      // Each cut half a second into the pause; the rest of the pause leads the next stretch.
      {"two phrases and pauses", tone(mono, 1.2) + quiet + tone(mono, 2.0) + quiet, {1.7, 2.6}, 0},
      // A pause before the speech is cut to half a second rather than sent.
      {"quiet first", quiet + quiet + tone(mono, 1.5) + quiet, {2.5}, 0},
      {"a short phrase waits for the shortest stretch", tone(mono, 0.4) + quiet + tone(mono, 0.5), {1.0}, 0.5},
      {"only quiet", quiet + quiet, {}, 0},
      {"no pause at all", tone(mono, 20.0), {15.0}, 5.0},
  };
  // `two phrases`: 1.2 s of tone plus 0.5 s into the pause gives 1.7; the remaining 0.1 s of
  // pause, 2.0 s of tone and 0.5 s give 2.6. `quiet first`: 1.2 s of leading quiet is cut to 0.5,
  // then 1.5 + 0.5 gives 2.5. `no pause`: 20 s of tone is cut at 15 s and leaves 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cutter for each case, so no held sound carries over from one case to the next.
    StretchCutter cutter(mono.sample_rate);
    std::vector<double> cut;
    // Fed in the uneven chunks an audio input gives.
    for (qsizetype at = 0; at < c.sound.size(); at += 1234) {
      // `feed` can return several stretches or none for one chunk; each is converted to seconds as
      // it comes out.
      for (const QByteArray& stretch : cutter.feed(c.sound.mid(at, 1234))) {
        cut.push_back(double(stretch.size()) / mono.bytes_per_second());
      }
    }
    ASSERT_EQ(cut.size(), c.stretches.size());
    for (std::size_t i = 0; i < cut.size(); ++i) EXPECT_NEAR(cut[i], c.stretches[i], 0.03) << i;
    // Whatever is still held after the last chunk, given once at the end.
    const auto left = cutter.flush();
    EXPECT_NEAR(left ? double(left->size()) / mono.bytes_per_second() : 0.0, c.left, 0.03);
  }
}

#if GLASOPIS_WITH_WHISPER
TEST(LiveDraft, LocalWhisperWritesALineForAStretchOfSpeech) {
  // Skipped rather than failed when the Python the Whisper engine needs is not available.
  if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  TempDir tmp;
  // Settings saved with the `tiny` model, so the model file names below match what the engine
  // looks for.
  auto settings = std::make_shared<const LocalSettings>(
      LocalSettings::load(tmp.file(QStringLiteral("root")))
          .save_updates({{QStringLiteral("whisperModel"), QStringLiteral("tiny")}}));
  // The tests' one-layer Whisper and VAD models, where the engine looks for them: no download.
  QDir().mkpath(settings->models_dir);
  make_whisper_test_model(QStringLiteral("whisper"), QDir(settings->models_dir)
                                                         .filePath(whisper_model_file_name(
                                                             QStringLiteral("tiny"), settings->whisper_compute_type)));
  make_whisper_test_model(QStringLiteral("vad"),
                          QDir(settings->models_dir).filePath(QString::fromLatin1(kWhisperVadFileName)));
  // espeak-ng's speech as the recorder would give it: 16 kHz mono samples.
  const QString wav = tmp.file(QStringLiteral("speech.wav"));
  run_tool(QStringLiteral("espeak-ng"), {"-v", "ru", "-w", wav, "Сегодня мы поговорим о теории вероятностей."});
  const QString raw = tmp.file(QStringLiteral("speech.raw"));
  run_tool(QStringLiteral("ffmpeg"),
           {"-nostdin", "-v", "error", "-i", wav, "-ac", "1", "-ar", "16000", "-f", "s16le", raw});
  const QByteArray speech = read_bytes(raw);
  // At least one second of 16-bit mono samples, so there is real speech to cut into a stretch.
  ASSERT_GT(speech.size(), 16000 * 2);

  LocalTranscriberService service(settings, LocalJobStore(settings->database_path), shared_default_http_client(),
                                  shared_default_process_runner());
  // The draft gets its sound through `take` and reports back through the `line` and `failed`
  // signals connected below.
  LiveDraft draft(service, PcmFormat{16000, 1});
  QStringList lines;
  QString failure;
  QObject::connect(&draft, &LiveDraft::line, [&](const QString& text) { lines << text; });
  QObject::connect(&draft, &LiveDraft::failed, [&](const QString& message) { failure = message; });
  // Speech alone does not end a stretch; the second `take` adds one second of silence (32,000
  // bytes) to make the pause that closes it.
  draft.take(speech);
  draft.take(QByteArray(16000 * 2, '\0'));
  // Signals from the engine are delivered through the event loop, so it is pumped every 50 ms, up
  // to 1200 times (60 s), until a line or a failure arrives.
  for (int i = 0; i < 1200 && lines.isEmpty() && failure.isEmpty(); ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(50);
  }
  EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_FALSE(lines[0].trimmed().isEmpty());
  // Waits for the service's background work before the temporary folder and models are removed.
  service.join();
}
#endif

namespace {

// The name of the PulseAudio input the test environment provides; `SetUp` skips the tests when the
// CLI does not list it.
constexpr auto kTestInput = "glasopis_test_mic";

// `status` stays -1 when the CLI did not exit normally, so a crash never looks like an exit code.
struct CliRun {
  int status = -1;
  QString out;
  QString err;
};

// glasopis-cli record over a data root of the test's own, with Deepgram stood in for.
class RecordCli : public ::testing::Test {
 protected:
  TempDir tmp;
  // A local HTTP server that answers every request with the Deepgram fixture JSON and records the
  // requests for later checks.
  LoopbackServer deepgram{[](const RecordedRequest&) { return LoopbackReply::json(deepgram_fixture_json()); }};
  QProcess speaker;

  // The data root handed to the CLI through `LOCAL_TRANSCRIBER_ROOT`.
  QString root() const { return tmp.file(QStringLiteral("root")); }
  // The recordings folder inside the root, where piece folders and joined files are expected.
  QString records() const { return root() + QStringLiteral("/Записи"); }

  // Listing devices goes through the same CLI as the tests, so a missing sound server shows up
  // here; `GTEST_SKIP` in `SetUp` also skips the test body.
  void SetUp() override {
    const CliRun devices = run({QStringLiteral("record"), QStringLiteral("--list-devices")});
    if (!devices.out.contains(QLatin1String(kTestInput))) {
      GTEST_SKIP() << "no PulseAudio with the test input (scripts/dev.sh test starts it): "
                   << devices.err.toStdString();
    }
  }
  // The speaker loops for as long as playback succeeds, so it has to be killed or it would outlive
  // the test.
  void TearDown() override {
    if (speaker.state() != QProcess::NotRunning) {
      speaker.kill();
      speaker.waitForFinished(5000);
    }
  }

  // Speech played into the null sink the test input listens to, over and over.
  void speak() {
    // The speech is produced once per test into the test's own temporary folder.
    const QString wav = tmp.file(QStringLiteral("speech.wav"));
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("ru"), QStringLiteral("-w"), wav,
                                               QStringLiteral("Сегодня мы поговорим о теории вероятностей.")});
    ASSERT_TRUE(espeak.waitForFinished(30000));
    ASSERT_EQ(espeak.exitCode(), 0);
    // With `bash -c`, the first argument after the script becomes `$0`, so `"$0"` is the WAV path;
    // the loop stops at the first failed playback.
    speaker.start(QStringLiteral("bash"),
                  {QStringLiteral("-c"), QStringLiteral("while paplay --device=null \"$0\"; do :; done"), wav});
    ASSERT_TRUE(speaker.waitForStarted(5000));
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root());
    // Deepgram requests go to the loopback server instead of the real service.
    env.insert(QStringLiteral("DEEPGRAM_API_URL"), deepgram.base_qurl());
    // A made-up key that the Deepgram test later checks does not appear in the CLI's error output.
    env.insert(QStringLiteral("DEEPGRAM_API_KEY"), QStringLiteral("dg-record-key"));
    env.insert(QStringLiteral("TEXT_AI_PROVIDER"), QStringLiteral("local_template"));
    return env;
  }

  // Uses the built CLI from `GLASOPIS_BINARY_DIR`; only waits for it to start, so a caller can act
  // on the process while it runs.
  void start(QProcess& p, const QStringList& args, const QProcessEnvironment& env) {
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli"), args);
    ASSERT_TRUE(p.waitForStarted(10000));
  }

  // Waits up to three minutes, which covers recording, joining and the transcription job.
  CliRun run(const QStringList& args, const QProcessEnvironment& env) {
    QProcess p;
    start(p, args, env);
    EXPECT_TRUE(p.waitForFinished(180000));
    // Both streams pass through `console_text` before UTF-8 decoding, so messages compare the same
    // on every platform.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(glasopis::testing::console_text(p.readAllStandardOutput())),
            QString::fromUtf8(glasopis::testing::console_text(p.readAllStandardError()))};
  }
  CliRun run(const QStringList& args) { return run(args, environment()); }

  // Reads the jobs straight from the database under the test root; every test here expects exactly
  // one.
  LocalJob only_job() {
    const std::vector<LocalJob> jobs = LocalJobStore(settings_at(root()).database_path).list_jobs(10);
    EXPECT_EQ(jobs.size(), 1u);
    // Gives an empty job when there is none, so the test continues to its field checks instead of
    // indexing an empty list.
    return jobs.empty() ? LocalJob{} : jobs.front();
  }

  // Waits (up to 15 s) until the recording's pieces hold `seconds` of sound; gives what they hold.
  double wait_for_sound(double seconds) const {
    // Piece size minus the WAV header, divided by the bytes of one second in the default format,
    // gives the seconds held.
    double held = 0;
    for (int i = 0; i < 300 && held < seconds; ++i) {
      QThread::msleep(50);
      for (const QString& folder : piece_folders()) {
        for (const QFileInfo& piece : QDir(records() + QLatin1Char('/') + folder).entryInfoList({"piece-*.wav"})) {
          // Each piece file found overwrites `held`, so the value comes from the last piece
          // listed.
          held = double(piece.size() - kWavHeaderBytes) / PcmFormat{}.bytes_per_second();
        }
      }
    }
    return held;
  }

  // Piece folders are the subfolders starting with `Части `; none may remain once a recording has
  // become a job.
  QStringList piece_folders() const {
    return QDir(records()).entryList({QStringLiteral("Части *")}, QDir::Dirs | QDir::NoDotAndDotDot);
  }
};

}  // namespace

TEST_F(RecordCli, ARecordingOfKnownLengthBecomesAJobOfThatLength) {
  speak();
  const CliRun r =
      run({QStringLiteral("record"), QStringLiteral("--device"), QLatin1String(kTestInput), QStringLiteral("--seconds"),
           QStringLiteral("4"), QStringLiteral("--provider"), QStringLiteral("deepgram")});
  // Both streams are printed on failure, because the CLI reports problems on either one.
  ASSERT_EQ(r.status, 0) << r.err.toStdString() << r.out.toStdString();
  const LocalJob job = only_job();
  EXPECT_EQ(job.status, QStringLiteral("done"));
  EXPECT_EQ(job.provider, QStringLiteral("deepgram"));
  EXPECT_TRUE(job.original_filename.startsWith(QStringLiteral("Запись "))) << job.original_filename.toStdString();
  // A tolerance of half a second allows for the time the recording input takes to start and stop.
  EXPECT_NEAR(duration_of(job.source_path), 4.0, 0.5);
  // The joined recording went through the chosen engine once (the other request is the live
  // draft's WebSocket upgrade, which this plain HTTP stand-in refuses).
  int posted = 0;
  // Only POST requests count; the recorded requests also include the live draft's WebSocket
  // upgrade attempt.
  for (const RecordedRequest& request : deepgram.requests()) posted += request.method == "POST" ? 1 : 0;
  EXPECT_EQ(posted, 1);
#if GLASOPIS_WITH_WEBSOCKETS
  EXPECT_TRUE(r.err.contains(QStringLiteral("Черновик Deepgram недоступен: "))) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains(QStringLiteral("dg-record-key")));
#endif
  // A successful job removes its piece folder, so nothing is left to recover later.
  EXPECT_TRUE(piece_folders().isEmpty()) << piece_folders().join(' ').toStdString();
}

#if GLASOPIS_WITH_WHISPER
TEST_F(RecordCli, WithLocalWhisperTheDraftLinesComeBeforeTheJob) {
  // The tests' one-layer Whisper and VAD models where the engine looks for them: no download.
  const LocalSettings settings =
      settings_at(root()).save_updates({{QStringLiteral("whisperModel"), QStringLiteral("tiny")}});
  QDir().mkpath(settings.models_dir);
  make_whisper_test_model(QStringLiteral("whisper"), QDir(settings.models_dir)
                                                         .filePath(whisper_model_file_name(
                                                             QStringLiteral("tiny"), settings.whisper_compute_type)));
  make_whisper_test_model(QStringLiteral("vad"),
                          QDir(settings.models_dir).filePath(QString::fromLatin1(kWhisperVadFileName)));
  speak();
  const CliRun r =
      run({QStringLiteral("record"), QStringLiteral("--device"), QLatin1String(kTestInput), QStringLiteral("--seconds"),
           QStringLiteral("5"), QStringLiteral("--provider"), QStringLiteral("local_whisper")});
  // With local Whisper, the draft comes from the in-process engine using the test models placed
  // just above.
  ASSERT_EQ(r.status, 0) << r.err.toStdString();
  const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  // The first non-empty line of standard output must be a draft line, written before anything
  // about the finished job.
  EXPECT_TRUE(lines.first().startsWith(QStringLiteral("черновик\t"))) << r.out.toStdString();
  EXPECT_EQ(only_job().status, QStringLiteral("done"));
}
#endif

TEST_F(RecordCli, AKilledRecordingIsSavedAsAJobByTheNextStart) {
  speak();
  QProcess recording;
  // Started without `--seconds`, so it records until it is stopped from outside.
  start(recording, {QStringLiteral("record"), QStringLiteral("--device"), QLatin1String(kTestInput)}, environment());
  // Killed once two seconds of sound are on the disk.
  ASSERT_GE(wait_for_sound(2.0), 2.0) << recording.readAllStandardError().toStdString();
  recording.kill();  // SIGKILL: nothing of the program runs after it
  // After SIGKILL the process gets no chance to clean up, so its piece folder and samples are what
  // recovery has to work with.
  ASSERT_TRUE(recording.waitForFinished(10000));
  // Exactly one folder is left, and its lock was released when the process died, so the search
  // below finds it.
  ASSERT_EQ(piece_folders().size(), 1);
  UnfinishedRecording left;
  {
    const auto found = find_unfinished_recordings(settings_at(root()));
    ASSERT_EQ(found.size(), 1u);
    left = found[0];
  }

  // `--recover` finds the left-behind folder, tells the user about it on stderr, and turns it into
  // a job.
  const CliRun r = run({QStringLiteral("record"), QStringLiteral("--recover"), QStringLiteral("--provider"),
                        QStringLiteral("deepgram")});
  ASSERT_EQ(r.status, 0) << r.err.toStdString();
  // The recovery question is the first thing written to stderr.
  EXPECT_TRUE(r.err.startsWith(QStringLiteral("Найдена незавершенная запись "))) << r.err.toStdString();
  const LocalJob job = only_job();
  EXPECT_EQ(job.status, QStringLiteral("done"));
  // The job's source must last as long as the pieces said, so the join kept all recorded sound.
  EXPECT_NEAR(duration_of(job.source_path), left.seconds, 0.5);
  EXPECT_TRUE(piece_folders().isEmpty());
  // Nothing is left to offer a second time.
  const CliRun again = run({QStringLiteral("record"), QStringLiteral("--recover")});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, QStringLiteral("Незавершенных записей нет.\n"));
}

#ifndef Q_OS_WIN
TEST_F(RecordCli, CtrlCStopsTheRecordingAndKeepsIt) {
  speak();
  QProcess recording;
  start(recording,
        {QStringLiteral("record"), QStringLiteral("--device"), QLatin1String(kTestInput), QStringLiteral("--provider"),
         QStringLiteral("deepgram")},
        environment());
  // Waits until 1.5 s of sound is on disk, so the job below has something to check.
  ASSERT_GE(wait_for_sound(1.5), 1.5) << recording.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(recording.processId()), SIGINT);
  // After SIGINT the CLI still joins and transcribes, which is why the wait is long.
  ASSERT_TRUE(recording.waitForFinished(120000));
  const QString err = QString::fromUtf8(recording.readAllStandardError());
  // Ctrl+C must be handled as a normal stop: a normal exit with code 0, not death by the signal.
  EXPECT_EQ(recording.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(recording.exitCode(), 0) << err.toStdString();
  const LocalJob job = only_job();
  EXPECT_EQ(job.status, QStringLiteral("done")) << err.toStdString();
  EXPECT_GE(duration_of(job.source_path), 1.5);
  EXPECT_TRUE(piece_folders().isEmpty());
}

TEST_F(RecordCli, AFullDiskStopsTheRecordingAndKeepsWhatWasWritten) {
  const QString shim = qEnvironmentVariable("GLASOPIS_FAULT_SHIM");
  // The fault shim is optional in a build, so its absence skips the test instead of failing it.
  if (shim.isEmpty()) GTEST_SKIP() << "no fault shim in this build";
  speak();
  QDir().mkpath(records());
  QProcessEnvironment env = environment();
  // Preloaded into the CLI so the shim can reduce the free space seen in `GLASOPIS_FULL_DISK_DIR`
  // to the amount given below.
  env.insert(QStringLiteral("LD_PRELOAD"), shim);
  env.insert(QStringLiteral("GLASOPIS_FULL_DISK_DIR"), records());
  // Room for the marker and about two seconds of sound.
  env.insert(QStringLiteral("GLASOPIS_FULL_DISK_FREE"), QString::number(2 * PcmFormat{}.bytes_per_second() + 4000));
  const CliRun r =
      run({QStringLiteral("record"), QStringLiteral("--device"), QLatin1String(kTestInput), QStringLiteral("--seconds"),
           QStringLiteral("20"), QStringLiteral("--provider"), QStringLiteral("deepgram")},
          env);
  ASSERT_EQ(r.status, 0) << r.err.toStdString();
  // The write failure stops the recording with a message on stderr, yet the run still ends with 0
  // because what was written is kept.
  EXPECT_TRUE(r.err.contains(QStringLiteral("Запись остановлена: Не удалось записать "))) << r.err.toStdString();
  const LocalJob job = only_job();
  EXPECT_EQ(job.status, QStringLiteral("done"));
  // The job covers the two seconds that fitted on disk, even though 20 were asked for.
  EXPECT_NEAR(duration_of(job.source_path), 2.0, 0.5);
}
#endif

// Runs without `RecordCli`, so it needs no sound server and is never skipped.
TEST(RecordCliWithoutInput, TheCommandSaysSoAndTheRestWorks) {
  TempDir tmp;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), tmp.file(QStringLiteral("root")));
  // A sound server that is not there: no input at all.
  env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + tmp.file(QStringLiteral("no-pulse")));
  // A local runner using this test's environment, which `RecordCli` cannot provide here.
  const auto run = [&](const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli"), args);
    EXPECT_TRUE(p.waitForFinished(60000));
    // Unlike `RecordCli::run`, the exit code is taken without checking for a crash; the expected
    // status of 1 still needs a normal exit.
    return CliRun{p.exitCode(), QString::fromUtf8(glasopis::testing::console_text(p.readAllStandardOutput())),
                  QString::fromUtf8(glasopis::testing::console_text(p.readAllStandardError()))};
  };
  // Both listing devices and recording must fail with status 1 and the same "no microphone"
  // message.
  for (const QStringList& args : {QStringList{"record", "--list-devices"}, QStringList{"record", "--seconds", "2"}}) {
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 1) << args.join(' ').toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("Микрофон не найден: в системе нет ни одного устройства записи звука.")))
        << r.err.toStdString();
  }
  // Commands that need no microphone still work with no sound server present.
  EXPECT_EQ(run({QStringLiteral("list")}).status, 0);
  // A failed start creates no piece folder under `Записи`, so nothing is offered for recovery
  // later.
  EXPECT_TRUE(QDir(tmp.file(QStringLiteral("root/Записи"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}
