#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "core/cancel.h"
#include "core/errors.h"
#include "engines/whisper_inprocess.h"
#include "engines/whisper_models.h"
#include "platform/tools.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"
#include "support/whisper_inprocess_fixture.h"
#include "support/whisper_inprocess_hub.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

const QString kNotInstalled = QStringLiteral(
    "Local Whisper не установлен. Запустите desktop-приложение из готовой portable-сборки или установите "
    "whisper.cpp в локальное окружение.");
const QString kCudaMessage = QStringLiteral(
    "Local Whisper попытался использовать CUDA/NVIDIA, но нужные библиотеки не найдены. Выберите режим Whisper: CPU "
    "и тип вычислений int8.");
const QString kStartPrefix = QStringLiteral("Local Whisper не запустился: ");

QString engine_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& e) {
    return e.message();
  }
  return QStringLiteral("<no EngineError>");
}

}  // namespace

// The speed setting against the model's width (768 small, 1024 medium, 1280 large) and device.
TEST(WhisperSpeed, SettingPicksBeamSearchOrGreedy) {
  struct Case {
    const char* speed;
    int width;
    bool gpu;
    bool beam;
  };
  const Case cases[] = {
      {"accurate", 1280, false, true}, {"accurate", 384, false, true}, {"fast", 384, false, false},
      {"fast", 1280, true, false},     {"auto", 768, false, true},     {"auto", 1024, false, false},
      {"auto", 1280, false, false},    {"auto", 1280, true, true},     {"", 1024, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.speed) + " " + std::to_string(c.width) + (c.gpu ? " gpu" : " cpu"));
    EXPECT_EQ(whisper_uses_beam_search(QString::fromLatin1(c.speed), c.width, c.gpu), c.beam);
  }
}

// Cores counted from a sysfs tree laid out as Linux lays it out: one sibling list per core,
// offline processors left out; a tree that tells nothing gives 0.
TEST(WhisperSpeed, PhysicalCoresAreTheDistinctSiblingListsOfOnlineProcessors) {
  struct Cpu {
    const char* siblings;  // nullptr: no topology folder
    const char* online;    // nullptr: no online file (cpu0 usually has none)
  };
  struct Case {
    const char* name;
    std::vector<Cpu> cpus;
    int cores;
  };
  const std::vector<Case> cases{
      {"two cores with two threads each", {{"0,2", nullptr}, {"1,3", "1"}, {"0,2", "1"}, {"1,3", "1"}}, 2},
      {"ranges as written by newer kernels", {{"0-1", nullptr}, {"0-1", "1"}, {"2-3", "1"}, {"2-3", "1"}}, 2},
      {"no second threads", {{"0", nullptr}, {"1", "1"}, {"2", "1"}}, 3},
      {"an offline core", {{"0", nullptr}, {"1", "0"}}, 1},
      {"no topology", {{nullptr, nullptr}, {nullptr, "1"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (std::size_t i = 0; i < c.cpus.size(); ++i) {
      const QString cpu = dir.file(QStringLiteral("cpu%1").arg(i));
      QDir().mkpath(cpu);
      if (c.cpus[i].siblings) {
        write_bytes(cpu + QStringLiteral("/topology/core_cpus_list"), QByteArray(c.cpus[i].siblings) + "\n");
      }
      if (c.cpus[i].online) write_bytes(cpu + QStringLiteral("/online"), QByteArray(c.cpus[i].online) + "\n");
    }
    QDir().mkpath(dir.file(QStringLiteral("cpufreq")));
    EXPECT_EQ(physical_cores_from_sysfs(dir.path()), c.cores);
  }
}

#if !GLASOPIS_WITH_WHISPER

TEST(WhisperInProcess, BuildWithoutWhisperCppReportsNotInstalled) {
  TempDir dir;
  EXPECT_EQ(engine_error([&] {
              transcribe_whisper_in_process(dir.file("a.mp3"), dir.path(), "base", "cpu", "int8",
                                            default_engine_tools());
            }),
            kNotInstalled);
}

#else

// One set of models and one recording for the whole suite: a one-layer random-weight Whisper
// model, the hand-set VAD model, and espeak-ng speech with a two-second pause in the middle. The
// models sit in the suite's models folder as "ggml-tiny.bin" and the VAD file; a stand-in hub
// serves copies for downloads.
class WhisperInProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
    dir_ = std::make_unique<TempDir>();
    models_ = dir_->file(QStringLiteral("models"));
    QDir().mkpath(models_);
    make_whisper_test_model(QStringLiteral("whisper"), model_file());
    make_whisper_test_model(QStringLiteral("vad"), vad_file());
    speech_ = make_speech_mp3(dir_->path());
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // (A skip in SetUpTestSuite does not keep the tests themselves from running.)
  void SetUp() override {
    if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  }

  static QString model_file() { return QDir(models_).filePath(QStringLiteral("ggml-tiny.bin")); }
  static QString vad_file() { return QDir(models_).filePath(QString::fromLatin1(kWhisperVadFileName)); }

  ModelHubServer hub_;
  ScopedEnv endpoint_{"HF_ENDPOINT", QByteArray::fromStdString(hub_.base_url())};

  static inline std::unique_ptr<TempDir> dir_;
  static inline QString models_;
  static inline SpeechSample speech_;
};

TEST_F(WhisperInProcess, DownloadsTheModelsAndTranscribesSpeechOnTheRecordingsTimeline) {
  hub_.add(kWhisperModelRepository, "ggml-tiny-q8_0.bin", {read_bytes(model_file()).toStdString()});
  hub_.add(kWhisperVadRepository, kWhisperVadFileName, {read_bytes(vad_file()).toStdString()});
  TempDir empty;
  const QString models = empty.file(QStringLiteral("models/whisper"));  // made on the way
  std::vector<EngineProgress> progress;
  const TranscriptionResult result = transcribe_whisper_in_process(
      speech_.path, models, QStringLiteral("tiny"), QStringLiteral("cpu"), QStringLiteral("int8"),
      default_engine_tools(), [&](const EngineProgress& p) { progress.push_back(p); });

  EXPECT_EQ(read_bytes(QDir(models).filePath(QStringLiteral("ggml-tiny-q8_0.bin"))), read_bytes(model_file()));
  EXPECT_EQ(read_bytes(QDir(models).filePath(QString::fromLatin1(kWhisperVadFileName))), read_bytes(vad_file()));

  EXPECT_FALSE(result.transcript.isEmpty());
  EXPECT_EQ(result.transcript, result.transcript.trimmed());
  ASSERT_TRUE(result.words.is_array());
  ASSERT_GE(result.words.size(), 2u);
  // The pause between the phrases, less the padding voice-activity detection keeps around speech.
  const double pause_from = speech_.first_end + 0.6;
  const double pause_to = speech_.second_start - 0.6;
  for (const auto& word : result.words) {
    ASSERT_EQ(word.size(), 3u) << word.dump();
    const std::string text = word.at("word").get<std::string>();
    const double start = word.at("start").get<double>();
    const double end = word.at("end").get<double>();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(QString::fromUtf8(text.data(), text.size()).toUtf8().toStdString(), text) << "not valid UTF-8";
    EXPECT_EQ(QString::fromUtf8(text.data(), text.size()).trimmed().toUtf8().toStdString(), text);
    EXPECT_LE(0.0, start);
    EXPECT_LE(start, end) << word.dump();
    EXPECT_LE(end, speech_.duration + 0.1) << word.dump();
    // Words are placed on the recording's own timeline: no word starts or ends inside the pause,
    // where words of the second phrase left on the packed (pause-free) timeline would land.
    EXPECT_FALSE(start > pause_from && start < pause_to) << word.dump();
    EXPECT_FALSE(end > pause_from && end < pause_to) << word.dump();
  }
  ASSERT_TRUE(result.language.has_value());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z]{2,3}$")).match(*result.language).hasMatch())
      << result.language->toStdString();
  ASSERT_TRUE(result.language_probability.has_value());
  EXPECT_GT(*result.language_probability, 0.0);
  EXPECT_LE(*result.language_probability, 1.0);
  // Download progress for both files, then the transcription's own percentages up to 100.
  std::vector<QString> downloaded;
  std::vector<int> percents;
  for (const auto& p : progress) {
    if (p.stage == EngineProgress::Stage::DownloadingModel) {
      EXPECT_TRUE(percents.empty()) << "download progress after the transcription started";
      if (downloaded.empty() || downloaded.back() != p.file_name) downloaded.push_back(p.file_name);
    } else {
      percents.push_back(p.percent);
    }
  }
  EXPECT_EQ(downloaded,
            (std::vector<QString>{QStringLiteral("ggml-tiny-q8_0.bin"), QString::fromLatin1(kWhisperVadFileName)}));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
}

// A run stopped about half way has handed out the segments it finished, exactly as an
// uninterrupted run makes them; the continued run goes on after the last of them, so the result
// begins with them unchanged and no word of the new part starts before their end (none doubled),
// while the new part reaches on to the end of the recording (none lost).
TEST_F(WhisperInProcess, StoppedRunContinuesAfterItsStoredSegments) {
  TempDir lecture_dir;
  const SpeechSample lecture = make_speech_mp3(lecture_dir.path(), 2.0, 8);
  auto run = [&](const WhisperOptions& options) {
    return transcribe_whisper_in_process(lecture.path, models_, model_file(), QStringLiteral("cpu"),
                                         QStringLiteral("int8"), default_engine_tools(), {}, options);
  };
  auto collect_into = [](std::vector<JobSegment>& into) {
    return [&into](const std::vector<JobSegment>& batch) { into.insert(into.end(), batch.begin(), batch.end()); };
  };

  std::vector<JobSegment> all;
  WhisperOptions whole;
  whole.on_segments = collect_into(all);
  const TranscriptionResult uninterrupted = run(whole);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(join_whisper_segments(all).transcript, uninterrupted.transcript);
  EXPECT_EQ(join_whisper_segments(all).words, uninterrupted.words);

  std::atomic<bool> stop{false};
  std::vector<JobSegment> kept;
  WhisperOptions first;
  first.cancel = &stop;
  first.on_segments = [&](const std::vector<JobSegment>& batch) {
    kept.insert(kept.end(), batch.begin(), batch.end());
    // whisper.cpp notices before it encodes the next 30 s window: on this recording of about a
    // minute of speech, about half way.
    stop = true;
  };
  EXPECT_THROW(run(first), CancelledError);
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), all.size());
  EXPECT_EQ(kept, std::vector<JobSegment>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept.size())));

  std::vector<JobSegment> added;
  WhisperOptions rest;
  rest.earlier = kept;
  rest.on_segments = collect_into(added);
  const TranscriptionResult resumed = run(rest);
  const double cut = kept.back().end;
  const TranscriptionResult before_cut = join_whisper_segments(kept);
  ASSERT_FALSE(added.empty());
  EXPECT_GE(added.front().start, cut);
  EXPECT_TRUE(resumed.transcript.startsWith(before_cut.transcript + QLatin1Char(' ')));
  EXPECT_EQ(resumed.language, uninterrupted.language);
  ASSERT_GT(resumed.words.size(), before_cut.words.size());
  for (std::size_t i = 0; i < before_cut.words.size(); ++i) EXPECT_EQ(resumed.words[i], uninterrupted.words[i]);
  double previous = cut;
  for (std::size_t i = before_cut.words.size(); i < resumed.words.size(); ++i) {
    const double start = resumed.words[i].at("start").get<double>();
    EXPECT_GE(start, previous) << resumed.words[i].dump();
    previous = start;
  }
  EXPECT_GT(resumed.words.back().at("end").get<double>(), uninterrupted.words.back().at("end").get<double>() - 5.0);
}

// A model of real width writes the same sentence in every 30-second window, whatever it hears
// (see whisper_inprocess_models.py): from the second window on, every segment repeats the one
// before, the loop Whisper falls into on long recordings. Each such window is decoded once more on
// its own, and what the run hands out segment by segment is exactly its result, on the
// recording's timeline whichever decoding was kept.
TEST_F(WhisperInProcess, AWindowThatRepeatsTheOneBeforeIsDecodedAgain) {
  TempDir lecture_dir;
  const SpeechSample lecture = make_speech_mp3(lecture_dir.path(), 2.0, 8);
  const QString repeating_model = lecture_dir.file(QStringLiteral("ggml-repeating.bin"));
  make_whisper_test_model(QStringLiteral("whisper"), repeating_model, QStringLiteral("tiny"));
  std::vector<JobSegment> handed;
  WhisperOptions options;
  options.speed = QStringLiteral("fast");
  options.on_segments = [&](const std::vector<JobSegment>& batch) {
    handed.insert(handed.end(), batch.begin(), batch.end());
  };
  const TranscriptionResult result =
      transcribe_whisper_in_process(lecture.path, models_, repeating_model, QStringLiteral("cpu"),
                                    QStringLiteral("float32"), default_engine_tools(), {}, options);

  ASSERT_GE(handed.size(), 2u);
  EXPECT_EQ(join_whisper_segments(handed).transcript, result.transcript);
  EXPECT_EQ(join_whisper_segments(handed).words, result.words);
  const TranscriptionResult first = join_whisper_segments({handed.front()});
  for (const JobSegment& segment : handed) {
    EXPECT_EQ(join_whisper_segments({segment}).transcript, first.transcript);
    for (const auto& word : join_whisper_segments({segment}).words) {
      EXPECT_GE(word.at("start").get<double>(), segment.start - 0.001) << word.dump();
      EXPECT_LE(word.at("end").get<double>(), segment.end + 0.001) << word.dump();
    }
  }
  const QString expected = QStringLiteral("Local Whisper повторял одно и то же: окон записи распознано заново — %1, ")
                               .arg(handed.size() - 1);
  EXPECT_TRUE(result.notes.join(u' ').startsWith(expected)) << result.notes.join(u' ').toStdString();
}

// The word list goes to whisper.cpp as its initial prompt, carried into every window; the run
// still ends with words on the recording's timeline (the random-weight model cannot show what
// the prompt does to the text, only that the prompt travels through every window safely).
TEST_F(WhisperInProcess, AnInitialPromptIsCarriedThroughTheRun) {
  WhisperOptions options;
  // More terms than 224 tokens hold: those that fit are chosen by the model's tokenizer.
  for (int i = 0; i < 200; ++i) options.prompt_terms << QStringLiteral("теорема Ролля %1").arg(i);
  const TranscriptionResult result =
      transcribe_whisper_in_process(speech_.path, models_, model_file(), QStringLiteral("cpu"), QStringLiteral("int8"),
                                    default_engine_tools(), {}, options);
  ASSERT_TRUE(result.words.is_array());
  for (const auto& word : result.words) {
    const std::string text = word.at("word").get<std::string>();
    EXPECT_EQ(QString::fromUtf8(text.data(), text.size()).toUtf8().toStdString(), text) << "not valid UTF-8";
    EXPECT_LE(word.at("end").get<double>(), speech_.duration + 0.1) << word.dump();
  }
  EXPECT_FALSE(result.transcript.contains(QStringLiteral("Ролля 1")))
      << "the prompt itself must not come back as text: " << result.transcript.toStdString();
}

TEST_F(WhisperInProcess, SilenceGivesAnEmptyTranscriptWithoutFailing) {
  const QString silence = dir_->file(QStringLiteral("silence.mp3"));
  run_tool(QStringLiteral("ffmpeg"), {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-t", "3", "-i",
                                      "anullsrc=r=16000:cl=mono", "-b:a", "32k", silence});
  const TranscriptionResult result = transcribe_whisper_in_process(
      silence, models_, model_file(), QStringLiteral("cpu"), QStringLiteral("int8"), default_engine_tools());
  EXPECT_TRUE(result.transcript.isEmpty());
  EXPECT_TRUE(result.words.empty());
  EXPECT_FALSE(result.language.has_value());
}

TEST_F(WhisperInProcess, DamagedModelFilesEndInEngineErrors) {
  const QByteArray model = read_bytes(model_file());
  const QByteArray vad = read_bytes(vad_file());
  ASSERT_GT(model.size(), 100000);
  QByteArray garbage(model.size(), '\0');
  for (qsizetype i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  QByteArray bad_magic = model;
  bad_magic[0] = 'x';
  QByteArray huge_vocab = model;  // n_vocab field far beyond any real model
  huge_vocab[4] = '\xff';
  huge_vocab[5] = '\xff';
  huge_vocab[6] = '\xff';
  huge_vocab[7] = '\x7f';
  QByteArray trailing = model + QByteArray(5, '\x01');

  struct Case {
    const char* name;
    QByteArray model;
    QByteArray vad;
  };
  const std::vector<Case> cases = {
      {"empty model", {}, vad},
      {"model cut in its header", model.left(30), vad},
      {"model cut in its vocabulary", model.left(40000), vad},
      {"model cut inside a tensor", model.left(model.size() / 2), vad},
      {"model missing its last byte", model.left(model.size() - 1), vad},
      {"model with bytes after the last tensor", trailing, vad},
      {"model of noise", garbage, vad},
      {"model with a wrong magic", bad_magic, vad},
      {"model with an impossible vocabulary size", huge_vocab, vad},
      {"VAD model cut short", model, vad.left(vad.size() - 100)},
      {"VAD model cut in its header", model, vad.left(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir models;
    write_bytes(models.file(QStringLiteral("ggml-base.bin")), c.model);
    write_bytes(models.file(QString::fromLatin1(kWhisperVadFileName)), c.vad);
    const QString message = engine_error([&] {
      transcribe_whisper_in_process(speech_.path, models.path(), QStringLiteral("base"), QStringLiteral("cpu"),
                                    QStringLiteral("float16"), default_engine_tools());
    });
    EXPECT_TRUE(message.startsWith(kStartPrefix + QStringLiteral("файл модели повреждён"))) << message.toStdString();
  }
}

TEST_F(WhisperInProcess, APageInsteadOfAModelIsFetchedOnceMoreAndNeverKept) {
  const std::string page = "<!doctype html><html><body>Service unavailable</body></html>";
  hub_.add(kWhisperModelRepository, "ggml-tiny-q8_0.bin", {page});
  hub_.add(kWhisperVadRepository, kWhisperVadFileName, {read_bytes(vad_file()).toStdString()});
  TempDir models;
  const auto transcribe = [&] {
    return engine_error([&] {
      transcribe_whisper_in_process(speech_.path, models.path(), QStringLiteral("tiny"), QStringLiteral("cpu"),
                                    QStringLiteral("int8"), default_engine_tools());
    });
  };
  EXPECT_EQ(transcribe(), kStartPrefix + QStringLiteral("не удалось скачать модель «tiny» (ggml-tiny-q8_0.bin): "
                                                        "сервер дважды прислал не файл модели"));
  EXPECT_TRUE(QDir(models.path()).entryList(QDir::Files).isEmpty());
  // The next run asks the hub again instead of refusing a kept page.
  const size_t asked = hub_.requests().size();
  transcribe();
  EXPECT_GT(hub_.requests().size(), asked);
}

TEST_F(WhisperInProcess, AStopEndsTheRunAsStoppedNotAsAStartFailure) {
  std::atomic<bool> stop{false};
  // Stopped as soon as whisper.cpp starts on the speech.
  EXPECT_THROW(transcribe_whisper_in_process(
                   speech_.path, models_, QStringLiteral("tiny"), QStringLiteral("cpu"), QStringLiteral("float32"),
                   default_engine_tools(),
                   [&](const EngineProgress& p) {
                     if (p.stage == EngineProgress::Stage::Transcribing) stop = true;
                   },
                   WhisperOptions{.cancel = &stop}),
               CancelledError);
  // Stopped before it began: not even FFmpeg runs.
  EXPECT_THROW(transcribe_whisper_in_process(dir_->file(QStringLiteral("missing.mp3")), models_, QStringLiteral("tiny"),
                                             QStringLiteral("cpu"), QStringLiteral("float32"), default_engine_tools(),
                                             {}, WhisperOptions{.cancel = &stop}),
               CancelledError);
}

TEST_F(WhisperInProcess, StartFailuresAreMappedToTheProgramsMessages) {
  const QString text_file = dir_->file(QStringLiteral("notes.mp3"));
  write_bytes(text_file, "this is not audio");
  struct Case {
    const char* name;
    QString audio;
    QString model;
    QString device;
    QString expected_start;
  };
  const std::vector<Case> cases = {
      // This build has no GPU backend.
      {"cuda on a CPU-only build", speech_.path, QStringLiteral("tiny"), QStringLiteral("cuda"), kCudaMessage},
      {"unknown device", speech_.path, QStringLiteral("tiny"), QStringLiteral("tpu"),
       kStartPrefix + QStringLiteral("неизвестное устройство Whisper: «tpu»")},
      {"model neither in the models folder nor on the hub", speech_.path, QStringLiteral("medium"),
       QStringLiteral("cpu"),
       kStartPrefix + QStringLiteral("модель «medium» не найдена: в репозитории ggerganov/whisper.cpp нет файла "
                                     "ggml-medium.bin (HTTP 404)")},
      {"model name that is a path", speech_.path, QStringLiteral("../tiny"), QStringLiteral("cpu"),
       kStartPrefix + QStringLiteral("недопустимое имя модели Whisper: «../tiny»")},
      {"absolute path to a missing file", speech_.path, dir_->file(QStringLiteral("none.bin")), QStringLiteral("cpu"),
       kStartPrefix + QStringLiteral("файл модели не найден: ")},
      {"audio FFmpeg cannot read", text_file, QStringLiteral("tiny"), QStringLiteral("cpu"),
       kStartPrefix + QStringLiteral("FFmpeg не смог прочитать аудио: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString message = engine_error([&] {
      transcribe_whisper_in_process(c.audio, models_, c.model, c.device, QStringLiteral("float32"),
                                    default_engine_tools());
    });
    EXPECT_TRUE(message.startsWith(c.expected_start)) << message.toStdString();
  }
}

#endif
