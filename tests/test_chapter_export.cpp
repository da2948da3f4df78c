// The chapters leaving the program: a copy of a real recording (made by the real ffmpeg) with the
// chapters embedded, read back with ffprobe; the original untouched; titles that FFmpeg's metadata
// format would misread; and the cases where no copy can be made.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>

#include "core/errors.h"
#include "export/chapter_export.h"
#include "export/job_export.h"
#include "platform/tools.h"
#include "store/storage.h"
#include "support/media_fixtures.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::make_sine_media;
using glasopis::testing::read_bytes;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;
using Json = nlohmann::ordered_json;

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

// Titles with every character the metadata file must escape, and words in Russian.
const char* kChapters =
    "00:00 Введение\n"
    "00:30 Формулы: a=b; c#d \\ e\n"
    "01:05 Итоги и вопросы";

LocalJob job_with(const TempDir& dir, const QString& source, const QString& chapters) {
  LocalJobStore store(dir.file(u8("jobs.sqlite")));
  const LocalJob job = store.create_job(source, u8("deepgram"));
  return store.update_job(job.id, {{u8("status"), u8("done")}, {u8("chapters"), chapters}});
}

Json ffprobe_chapters(const QString& path) {
  QProcess probe;
  probe.start(u8("ffprobe"),
              {u8("-v"), u8("error"), u8("-show_chapters"), u8("-show_streams"), u8("-of"), u8("json"), path});
  EXPECT_TRUE(probe.waitForFinished(60000));
  EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  return Json::parse(probe.readAllStandardOutput().toStdString());
}

QByteArray digest(const QString& path) {
  return QCryptographicHash::hash(read_bytes(path), QCryptographicHash::Sha256).toHex();
}

}  // namespace

TEST(ChapterExport, CopiesOfTheRecordingCarryTheChaptersAndLeaveTheOriginalAlone) {
  TempDir dir;
  const QString source = dir.file(u8("лекция.mkv"));
  make_sine_media(source, 95);
  const QByteArray before = digest(source);
  const LocalJob job = job_with(dir, source, u8(kChapters));
  ProcessRunner& runner = *shared_default_process_runner();

  for (const char* name : {"out/лекция-главы.mkv", "out/лекция-главы.mp4"}) {
    SCOPED_TRACE(name);
    const QString path = dir.file(u8(name));
    export_job_result(job, u8("chapters"), path, &runner);
    const Json probed = ffprobe_chapters(path);
    const Json& chapters = probed["chapters"];
    ASSERT_EQ(chapters.size(), 3u) << probed.dump();
    EXPECT_EQ(chapters[0]["tags"]["title"], "Введение");
    EXPECT_EQ(chapters[1]["tags"]["title"], "Формулы: a=b; c#d \\ e");
    EXPECT_EQ(chapters[2]["tags"]["title"], "Итоги и вопросы");
    EXPECT_NEAR(std::stod(chapters[1]["start_time"].get<std::string>()), 30.0, 0.01);
    EXPECT_NEAR(std::stod(chapters[2]["start_time"].get<std::string>()), 65.0, 0.01);
    // The last chapter runs to the recording's end.
    EXPECT_NEAR(std::stod(chapters[2]["end_time"].get<std::string>()), 95.0, 0.5);
    // Streams copied: the same codecs as the original, video and audio both (MP4 adds a data
    // track of its own that holds the chapters).
    const auto codecs = [](const Json& streams) {
      std::vector<std::string> names;
      for (const Json& stream : streams) {
        if (stream["codec_type"] == "video" || stream["codec_type"] == "audio") names.push_back(stream["codec_name"]);
      }
      return names;
    };
    const Json original = ffprobe_chapters(source);
    EXPECT_EQ(codecs(probed["streams"]), codecs(original["streams"]));
    EXPECT_EQ(codecs(probed["streams"]).size(), 2u);
    // No partial file left beside it.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).dir().filePath(u8(".") + QFileInfo(path).fileName() + u8(".part"))));
  }
  EXPECT_EQ(digest(source), before);
}

TEST(ChapterExport, NoCopyWithoutChaptersOrOriginalAndNeverOverTheOriginal) {
  TempDir dir;
  const QString source = dir.file(u8("запись.mkv"));
  make_sine_media(source, 40);
  const QByteArray before = digest(source);
  ProcessRunner& runner = *shared_default_process_runner();
  const struct {
    const char* name;
    QString source;
    QString chapters;
    QString target;
    const char* says;
  } cases[] = {
      {"target is the original", source, u8(kChapters), source, "не может заменить исходный файл"},
      {"no chapters", source, QString(), dir.file(u8("a.mkv")), "нет глав"},
      {"original gone", dir.file(u8("нет.mkv")), u8(kChapters), dir.file(u8("b.mkv")), "не найден"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir jobs;
    const LocalJob job = job_with(jobs, c.source, c.chapters);
    try {
      export_job_result(job, u8("chapters"), c.target, &runner);
      ADD_FAILURE() << "exported";
    } catch (const Error& e) {
      EXPECT_TRUE(e.message().contains(u8(c.says))) << e.message().toStdString();
    }
  }
  EXPECT_EQ(digest(source), before);
  EXPECT_FALSE(QFileInfo::exists(dir.file(u8("a.mkv"))));
}

TEST(ChapterExport, AFailedCopyLeavesTheEarlierFileAndNoHalfFile) {
  TempDir dir;
  // Not a recording at all: FFmpeg cannot read it.
  const QString source = dir.file(u8("сломано.mp4"));
  write_bytes(source, "not a video");
  const QString target = dir.file(u8("копия.mkv"));
  write_bytes(target, "earlier export");
  const LocalJob job = job_with(dir, source, u8(kChapters));
  EXPECT_THROW(export_job_result(job, u8("chapters"), target, shared_default_process_runner().get()), FfmpegError);
  EXPECT_EQ(read_bytes(target), QByteArray("earlier export"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(u8(".part")), QStringList());
}

TEST(ChapterExport, ThePlainListAndWebVttAreWrittenFromTheStoredChapters) {
  TempDir dir;
  LocalJobStore store(dir.file(u8("jobs.sqlite")));
  const LocalJob created = store.create_job(u8("/m/x.mp4"), u8("deepgram"));
  const LocalJob job = store.update_job(
      created.id,
      {{u8("chapters"), u8(kChapters)},
       {u8("words_json"), u8(R"([{"word": "a", "start": 0.5, "end": 1.0}, {"word": "b", "start": 99, "end": 100}])")}});
  export_job_result(job, u8("chapters"), dir.file(u8("g.txt")));
  EXPECT_EQ(read_bytes(dir.file(u8("g.txt"))).replace("\r\n", "\n"), QByteArray(kChapters) + "\n");
  export_job_result(job, u8("chapters"), dir.file(u8("g.vtt")));
  const QString vtt = QString::fromUtf8(read_bytes(dir.file(u8("g.vtt"))));
  EXPECT_TRUE(vtt.startsWith(u8("WEBVTT\n\n1\n00:00:00.000 --> 00:00:30.000\nВведение\n"))) << vtt.toStdString();
  EXPECT_TRUE(vtt.contains(u8("3\n00:01:05.000 --> 00:01:40.000\nИтоги и вопросы\n"))) << vtt.toStdString();
  // A copy of the recording needs FFmpeg, which only the window and the command line hand over.
  EXPECT_THROW(export_job_result(job, u8("chapters"), dir.file(u8("g.mkv"))), Error);
}
