/*
 * Checks how Whisper model names and compute types map to repository file names, how download URLs
 * follow HF_ENDPOINT, and how download_model_file fetches a model from an in-process hub. The
 * WhisperModelDownload fixture starts a ModelHubServer, points HF_ENDPOINT at it, and downloads
 * into a fresh temporary directory through a curl client. Each download test registers files on
 * the hub, then inspects the returned path, the directory listing, progress reports and the hub's
 * recorded requests. Between them they cover the redirect, resuming a .part file with a Range
 * header, servers that ignore ranges or have nothing left to send, announced sizes that do not
 * match, missing files, unreachable hosts, a content check with one retry, and cancellation.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "core/cancel.h"
#include "core/http.h"
#include "engines/whisper_models.h"
#include "platform/http_client.h"
#include "support/temp_root.h"
#include "support/whisper_inprocess_hub.h"

using namespace glasopis;
using namespace glasopis::testing;

// The table shows the rules together: int8-like compute types pick a quantized file where the
// repository has one (q8_0, else a q5 variant), float and auto types pick the plain file, the
// compute type's case does not matter, surrounding spaces in the model name are trimmed, and an
// empty compute type gives the plain file.
TEST(WhisperModelFileName, MapsNamesAndComputeTypesToRepositoryFiles) {
  struct Case {
    const char* model;
    const char* compute;
    const char* file;
  };
  const std::vector<Case> cases = {
      {"large-v3", "float16", "ggml-large-v3.bin"},
      {"large-v3", "int8", "ggml-large-v3-q5_0.bin"},  // the repository has no q8_0 of large-v3
      {"large-v3", "int8_float32", "ggml-large-v3-q5_0.bin"},
      {"large", "float32", "ggml-large-v3.bin"},
      {"turbo", "int8", "ggml-large-v3-turbo-q8_0.bin"},
      {"large-v3-turbo", "auto", "ggml-large-v3-turbo.bin"},
      {"large-v2", "int8", "ggml-large-v2-q8_0.bin"},
      {"large-v1", "int8", "ggml-large-v1.bin"},  // no quantized file at all
      {"medium", "int8", "ggml-medium-q8_0.bin"},
      {"medium.en", "int8", "ggml-medium.en-q5_0.bin"},
      {"small", "int8", "ggml-small-q8_0.bin"},
      {"small.en", "INT8", "ggml-small.en-q5_1.bin"},
      {"base.en", "int8", "ggml-base.en-q5_1.bin"},
      {"tiny", "int8", "ggml-tiny-q8_0.bin"},
      {"tiny", "float16", "ggml-tiny.bin"},
      {" base ", "", "ggml-base.bin"},
      // Names that already say which file they mean are used as they are.
      {"base-q5_1", "int8", "ggml-base-q5_1.bin"},
      {"base-q8_0", "float32", "ggml-base-q8_0.bin"},
      {"ggml-small.bin", "int8", "ggml-small.bin"},
      {"ggml-medium-q5_0", "float16", "ggml-medium-q5_0.bin"},
      {"small.en-tdrz", "int8", "ggml-small.en-tdrz.bin"},
      {"distil-large-v3", "int8", "ggml-distil-large-v3.bin"},  // not in the repository: its download fails by name
  };
  // The streamed model and compute type name the failing row, since the loop alone would not show
  // which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(whisper_model_file_name(QString::fromUtf8(c.model), QString::fromUtf8(c.compute)),
              QString::fromUtf8(c.file))
        << c.model << " / " << c.compute;
  }
}

// Unset and empty HF_ENDPOINT both fall back to the public hub, and a mirror's trailing slash is
// not doubled. The URL is built as endpoint/repo/resolve/main/file.
TEST(WhisperModelFileName, DownloadsComeFromHfEndpointOrTheHub) {
  {
    // std::nullopt leaves the variable unset while this block runs.
    ScopedEnv endpoint("HF_ENDPOINT", std::nullopt);
    EXPECT_EQ(huggingface_file_url("ggerganov/whisper.cpp", "ggml-base.bin"),
              QStringLiteral("https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin"));
  }
  {
    ScopedEnv endpoint("HF_ENDPOINT", QByteArray(""));
    EXPECT_EQ(huggingface_endpoint(), QStringLiteral("https://huggingface.co"));
  }
  {
    ScopedEnv endpoint("HF_ENDPOINT", QByteArray("https://hf-mirror.example/"));
    EXPECT_EQ(huggingface_file_url("ggml-org/whisper-vad", "ggml-silero-v6.2.0.bin"),
              QStringLiteral("https://hf-mirror.example/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin"));
  }
}

namespace {

// Appears in the hub's request paths, which the tests compare against literal strings.
const std::string kRepo = "ggerganov/whisper.cpp";

// Each byte depends on its position, so data appended at the wrong offset by a resumed download
// fails the final byte comparison.
std::string file_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) % 256);
  return bytes;
}

// Gives each test its own hub, HF_ENDPOINT setting, HTTP client and empty models directory.
class WhisperModelDownload : public ::testing::Test {
 protected:
  // Downloads into the fixture's directory under the model label "base", which is the name the
  // error messages quote. When progress is given, every report is appended to it, and the final
  // path is returned.
  QString download(const QString& file_name, std::vector<EngineProgress>* progress = nullptr) {
    return download_model_file(http_, models_.path(), QString::fromStdString(kRepo), file_name, QStringLiteral("base"),
                               [progress](const EngineProgress& p) {
                                 if (progress) progress->push_back(p);
                               });
  }
  // Returns the ModelDownloadError text. A download that succeeds returns a marker that no
  // expected message matches, so the caller's assertion fails. Other exception types propagate out
  // of the test.
  QString error_of(const QString& file_name) {
    try {
      download(file_name);
    } catch (const ModelDownloadError& e) {
      return e.message();
    }
    return QStringLiteral("<no ModelDownloadError>");
  }
  // Only regular files are listed, so a leftover .part file shows up beside or instead of the
  // finished one.
  QStringList files() const { return QDir(models_.path()).entryList(QDir::Files); }

  // Declared before endpoint_, so it is constructed first and its URL exists when endpoint_ is
  // initialised.
  ModelHubServer hub_;
  // Every download in the fixture therefore goes to the in-process hub for as long as the fixture
  // lives.
  ScopedEnv endpoint_{"HF_ENDPOINT", QByteArray::fromStdString(hub_.base_url())};
  CurlHttpClient http_;
  TempDir models_;
};

}  // namespace

// The hub answers the resolve URL with a redirect to a /files/ path, so one download makes two
// requests. The file must appear under its final name with no .part left behind, and progress must
// end at the full size and 100 percent.
TEST_F(WhisperModelDownload, FollowsTheRedirectAndRenamesOnlyTheCompleteFile) {
  const std::string bytes = file_bytes(300 * 1024);
  hub_.add(kRepo, "ggml-base.bin", {bytes});
  std::vector<EngineProgress> progress;
  const QString path = download(QStringLiteral("ggml-base.bin"), &progress);

  EXPECT_EQ(path, QDir(models_.path()).filePath(QStringLiteral("ggml-base.bin")));
  EXPECT_EQ(read_bytes(path).toStdString(), bytes);
  EXPECT_EQ(files(), QStringList{QStringLiteral("ggml-base.bin")});
  const auto requests = hub_.requests();
  // Two requests in order: the resolve URL, then the redirect target.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/ggerganov/whisper.cpp/resolve/main/ggml-base.bin");
  EXPECT_EQ(requests[1].path, "/files/ggerganov/whisper.cpp/ggml-base.bin");
  // With no .part present, the first file request carries no Range header and starts at byte zero.
  EXPECT_EQ(requests[1].range, "");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) {
    EXPECT_EQ(p.stage, EngineProgress::Stage::DownloadingModel);
    EXPECT_EQ(p.file_name, QStringLiteral("ggml-base.bin"));
  }
  EXPECT_EQ(progress.back().bytes_done, static_cast<qint64>(bytes.size()));
  EXPECT_EQ(progress.back().bytes_total, static_cast<qint64>(bytes.size()));
  EXPECT_EQ(progress.back().percent, 100);

  // Present now: no second download.
  EXPECT_EQ(download(QStringLiteral("ggml-base.bin")), path);
  // The count stays at 2, which shows that the second call never contacted the hub.
  EXPECT_EQ(hub_.requests().size(), 2u);
}

// The hub cuts the first transfer after 100 KiB. The downloader goes through the resolve URL again
// and asks for the rest from 100 * 1024 = 102400, the offset expected in the fourth request.
TEST_F(WhisperModelDownload, ResumesABrokenTransferWithARangeRequest) {
  const std::string bytes = file_bytes(256 * 1024);
  HubFile file{bytes};
  file.break_after = 100 * 1024;
  hub_.add(kRepo, "ggml-base.bin", file);
  const QString path = download(QStringLiteral("ggml-base.bin"));

  EXPECT_EQ(read_bytes(path).toStdString(), bytes);
  EXPECT_EQ(files(), QStringList{QStringLiteral("ggml-base.bin")});
  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].range, "");
  EXPECT_EQ(requests[2].path, "/ggerganov/whisper.cpp/resolve/main/ggml-base.bin");
  EXPECT_EQ(requests[3].range, "bytes=102400-");
}

// A 5000-byte .part from an earlier run makes the request ask for bytes=5000-, and the finished
// file replaces the part.
TEST_F(WhisperModelDownload, PicksUpAPartLeftByAnEarlierRun) {
  const std::string bytes = file_bytes(64 * 1024);
  hub_.add(kRepo, "ggml-base.bin", {bytes});
  write_bytes(models_.file(QStringLiteral("ggml-base.bin.part")), QByteArray::fromStdString(bytes.substr(0, 5000)));
  EXPECT_EQ(read_bytes(download(QStringLiteral("ggml-base.bin"))).toStdString(), bytes);
  EXPECT_EQ(hub_.requests().back().range, "bytes=5000-");
  EXPECT_EQ(files(), QStringList{QStringLiteral("ggml-base.bin")});
}

// Each case gets a fresh TempDir and a newly added hub file, so no case sees another case's part
// or server settings.
TEST_F(WhisperModelDownload, CopesWithServersThatCannotResume) {
  struct Case {
    const char* name;
    std::string part;  // left by an earlier run
    bool ignore_range;
  };
  const std::string bytes = file_bytes(50 * 1024);
  const std::vector<Case> cases = {
      // The whole file comes back although only its end was asked for: taken again from the start.
      {"range ignored", bytes.substr(0, 7000), true},
      // The part is already the whole file: the server has nothing more (416) and it is kept.
      {"part complete", bytes, false},
      // A part longer than the file (another file's leftover): 416, then a fresh download.
      {"part too long", bytes + "tail", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir models;
    HubFile file{bytes};
    file.ignore_range = c.ignore_range;
    hub_.add(kRepo, "ggml-base.bin", file);
    write_bytes(models.file(QStringLiteral("ggml-base.bin.part")), QByteArray::fromStdString(c.part));
    // This call passes no progress callback.
    const QString path = download_model_file(http_, models.path(), QString::fromStdString(kRepo),
                                             QStringLiteral("ggml-base.bin"), QStringLiteral("base"));
    EXPECT_EQ(read_bytes(path).toStdString(), bytes);
    EXPECT_EQ(QDir(models.path()).entryList(QDir::Files), QStringList{QStringLiteral("ggml-base.bin")});
  }
}

// The hub announces 20000 and then 5000 bytes for a 10000-byte body, once too many and once too
// few. Either way the call fails, the message names the announced size, and neither the file nor a
// .part remains.
TEST_F(WhisperModelDownload, ASizeThatDoesNotAddUpLeavesNothingBehind) {
  for (const size_t announced : {size_t{20000}, size_t{5000}}) {
    SCOPED_TRACE(announced);
    HubFile file{file_bytes(10000)};
    file.announced_size = announced;
    hub_.add(kRepo, "ggml-base.bin", file);
    const QString message = error_of(QStringLiteral("ggml-base.bin"));
    EXPECT_TRUE(
        message.startsWith(QStringLiteral("не удалось скачать модель «base» (ggml-base.bin): сервер объявил размер")))
        << message.toStdString();
    EXPECT_TRUE(files().isEmpty()) << files().join(' ').toStdString();
  }
}

// A 404 from the hub yields a message naming the model label, the repository and the file, and no
// file is created.
TEST_F(WhisperModelDownload, AMissingFileIsReportedByTheModelsName) {
  const QString message = error_of(QStringLiteral("ggml-large-v9.bin"));
  EXPECT_EQ(message, QStringLiteral("модель «base» не найдена: в репозитории ggerganov/whisper.cpp нет файла "
                                    "ggml-large-v9.bin (HTTP 404)"));
  EXPECT_TRUE(files().isEmpty());
}

// Nothing listens on loopback port 1, so connecting fails. The message is the model prefix
// followed by the HTTP client's own reason text.
TEST_F(WhisperModelDownload, AnUnreachableHubFailsWithTheClientsReason) {
  ScopedEnv endpoint("HF_ENDPOINT", QByteArray("http://127.0.0.1:1"));
  const QString message = error_of(QStringLiteral("ggml-base.bin"));
  EXPECT_TRUE(
      message.startsWith(QStringLiteral("не удалось скачать модель «base» (ggml-base.bin): Не удалось подключиться")))
      << message.toStdString();
  EXPECT_TRUE(files().isEmpty());
}

namespace {

// A stand-in for the engine's header check: model files here start with "lmgg".
void check_magic(const QString& path) {
  // Passed to download_model_file as its ModelFileCheck below. A throw here marks the fetched file
  // as unusable.
  if (!read_bytes(path).startsWith("lmgg")) throw std::runtime_error("not a model file");
}

// Served in place of a model, so check_magic rejects it.
const std::string kHtml = "<!doctype html><html><body>Temporarily unavailable</body></html>";

}  // namespace

// When the check throws, the downloader fetches the file once more. If the second copy fails too,
// it raises ModelDownloadError and nothing is kept under the model's name.
TEST_F(WhisperModelDownload, AFileThatIsNotAModelIsFetchedOnceMoreAndNeverKept) {
  const std::string model = "lmgg" + file_bytes(20000);
  // Wrong twice: the call fails, and nothing takes the model's name.
  hub_.add(kRepo, "ggml-base.bin", {kHtml});
  // The empty braces pass no progress callback, so only the check differs between the two calls.
  const auto download = [&](const ModelFileCheck& check) {
    return download_model_file(http_, models_.path(), QString::fromStdString(kRepo), QStringLiteral("ggml-base.bin"),
                               QStringLiteral("base"), {}, check);
  };
  try {
    download(check_magic);
    ADD_FAILURE() << "an HTML page was taken for a model";
  } catch (const ModelDownloadError& e) {
    EXPECT_EQ(e.message(),
              QStringLiteral("не удалось скачать модель «base» (ggml-base.bin): сервер дважды прислал не файл модели"));
  }
  EXPECT_TRUE(files().isEmpty());
  // Four requests, made up of a resolve plus a file request for each of the two rounds.
  EXPECT_EQ(hub_.requests().size(), 4u);  // two rounds of redirect and file

  // Wrong once: the second round brings the model.
  const size_t before = hub_.requests().size();
  // On first seeing the HTML, the check puts the real model on the hub and then rejects the HTML.
  // The retry therefore fetches the model, and the check passes.
  const QString path = download([&](const QString& p) {
    if (!read_bytes(p).startsWith("lmgg")) hub_.add(kRepo, "ggml-base.bin", {model});
    check_magic(p);
  });
  EXPECT_EQ(read_bytes(path).toStdString(), model);
  // Counted from before, this is again two rounds of two requests.
  EXPECT_EQ(hub_.requests().size() - before, 4u);
  EXPECT_EQ(files(), QStringList{QStringLiteral("ggml-base.bin")});
}

// An 8 MiB file keeps the transfer running long enough for the first progress report with bytes to
// set stop. CancellableHttpClient wraps http_ with that flag, and the download is expected to end
// in CancelledError.
TEST_F(WhisperModelDownload, AStoppedDownloadKeepsItsPartAndTheNextOneResumes) {
  const std::string bytes = file_bytes(8 * 1024 * 1024);
  hub_.add(kRepo, "ggml-base.bin", {bytes});
  std::atomic<bool> stop{false};
  CancellableHttpClient stoppable(http_, stop);
  EXPECT_THROW(download_model_file(stoppable, models_.path(), QString::fromStdString(kRepo),
                                   QStringLiteral("ggml-base.bin"), QStringLiteral("base"),
                                   [&](const EngineProgress& p) {
                                     if (p.bytes_done > 0) stop = true;
                                   }),
               CancelledError);
  // Cancelling keeps the .part and does not rename it. Its contents must be a true prefix of the
  // file.
  EXPECT_EQ(files(), QStringList{QStringLiteral("ggml-base.bin.part")});
  const std::string part = read_bytes(models_.file(QStringLiteral("ggml-base.bin.part"))).toStdString();
  ASSERT_FALSE(part.empty());
  ASSERT_LT(part.size(), bytes.size());
  EXPECT_EQ(part, bytes.substr(0, part.size()));

  EXPECT_EQ(read_bytes(download(QStringLiteral("ggml-base.bin"))).toStdString(), bytes);
  // The follow-up download resumes exactly at the part's length.
  EXPECT_EQ(hub_.requests().back().range, "bytes=" + std::to_string(part.size()) + "-");
}
