#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <map>

#include "export/job_export.h"
#include "store/storage.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::read_bytes;
using glasopis::testing::TempDir;
using Json = nlohmann::ordered_json;

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

// A finished job in a real database file, with every kind of value set.
LocalJob finished_job(const TempDir& dir) {
  LocalJobStore store(dir.file(QStringLiteral("jobs.sqlite")));
  const LocalJob job = store.create_job(u8("/media/Лекция 1.mp4"), u8("deepgram"));
  return store.update_job(
      job.id,
      {
          {u8("status"), u8("done")},
          {u8("transcript"), u8("Здравствуйте, коллеги.")},
          {u8("words_json"),
           u8(R"([{"word": "здравствуйте", "start": 0.5, "end": 1.0, "punctuated_word": "Здравствуйте,", "speaker": 0}, {"word": "коллеги", "start": 1.1, "end": 1.6, "punctuated_word": "коллеги.", "speaker": 0}])")},
          {u8("summary"), u8("# Кратко\n\n| a | b |\n|---|---|\n| 1 | 2 |\n")},
          {u8("timestamps"), u8("# Таймкоды\n\n- [00:00] Здравствуйте, коллеги.\n")},
          {u8("subtitles"), u8("1\n00:00:00,500 --> 00:00:01,600\nЗдравствуйте, коллеги.\n")},
          {u8("language"), u8("ru")},
          {u8("language_probability"), 0.97},
          {u8("transcription_seconds"), 12.5},
          {u8("processing_seconds"), 20.0},
          {u8("error"), u8("ИИ-обработка не выполнена: нет ключа.")},
          {u8("message"), u8("Готово.")},
          {u8("audio_path"), u8("/data/audio/Лекция 1.mp3")},
          {u8("full_transcript_path"), u8("/data/transcripts/Лекция 1-full-transcript.md")},
          {u8("screenshots_json"), u8(R"(["/data/shots/1.png"])")},
          {u8("original_words_json"), u8(R"([{"word": "здраствуйте", "start": 0.5, "end": 1.0}])")},
          {u8("speaker_names_json"), u8(R"({"0": "Анна"})")},
      });
}

}  // namespace

TEST(JobExport, JsonHoldsTheWholeJob) {
  TempDir dir;
  const LocalJob job = finished_job(dir);
  const QString path = dir.file(u8("out/задание.json"));
  export_job_result(job, u8("summary"), path);
  const QByteArray bytes = read_bytes(path);
  const Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size());

  EXPECT_EQ(j["id"], job.id.toStdString());
  EXPECT_EQ(j["file"], "Лекция 1.mp4");
  EXPECT_EQ(j["source_path"], "/media/Лекция 1.mp4");
  EXPECT_EQ(j["provider"], "deepgram");
  EXPECT_EQ(j["status"], "done");
  EXPECT_EQ(j["language"], "ru");
  EXPECT_EQ(j["language_probability"], 0.97);
  EXPECT_EQ(j["transcription_seconds"], 12.5);
  EXPECT_EQ(j["processing_seconds"], 20.0);
  EXPECT_TRUE(j["synced_at"].is_null());
  for (const auto& [key, seconds] :
       {std::pair{"created_at", job.created_at}, std::pair{"updated_at", job.updated_at}}) {
    SCOPED_TRACE(key);
    const QDateTime moment =
        QDateTime::fromString(QString::fromStdString(j[key].get<std::string>()), Qt::ISODateWithMs);
    ASSERT_TRUE(moment.isValid());
    EXPECT_EQ(moment.timeSpec(), Qt::UTC);
    EXPECT_NEAR(moment.toMSecsSinceEpoch() / 1000.0, seconds, 0.001);
  }
  // The word records exactly as stored, keys in their order.
  EXPECT_EQ(j["words"], job.words());
  EXPECT_EQ(j["words"][0].begin().key(), "word");
  // Every text result under its column name, empty ones included.
  std::vector<std::string> keys;
  for (const auto& [key, value] : j["outputs"].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"transcript", "summary", "notes", "guide", "timestamps", "speakers", "checklist",
                                      "faq", "subtitles", "post", "chapters", "subtitles_en", "subtitles_de",
                                      "subtitles_fr", "subtitles_es", "subtitles_zh", "subtitles_uk", "subtitles_kk"}));
  for (const QString& key : result_keys()) {
    EXPECT_EQ(j["outputs"][key.toStdString()], job_result_text(job, key)->toStdString()) << key.toStdString();
  }
  // The fields a reader needs to tell what happened and where the files are.
  EXPECT_EQ(j["error"], "ИИ-обработка не выполнена: нет ключа.");
  EXPECT_EQ(j["message"], "Готово.");
  EXPECT_EQ(j["audio_path"], "/data/audio/Лекция 1.mp3");
  EXPECT_EQ(j["full_transcript_path"], "/data/transcripts/Лекция 1-full-transcript.md");
  EXPECT_EQ(j["screenshots"], Json::parse(R"(["/data/shots/1.png"])"));
  EXPECT_EQ(j["original_words"], Json::parse(R"([{"word": "здраствуйте", "start": 0.5, "end": 1.0}])"));
  EXPECT_EQ(j["speaker_names"], Json::parse(R"({"0": "Анна"})"));
}

// Every stored field reaches the file: each column of the job record is in the export under its
// own name, under the name the export shows it by, or among the outputs.
TEST(JobExport, JsonLeavesNoStoredFieldOut) {
  TempDir dir;
  const LocalJob job = finished_job(dir);
  const QByteArray bytes = job_json(job);
  const Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
  const std::map<std::string, std::string> shown_as{{"original_filename", "file"},
                                                    {"words_json", "words"},
                                                    {"speaker_names_json", "speaker_names"},
                                                    {"screenshots_json", "screenshots"},
                                                    {"original_words_json", "original_words"}};
  const Json record = job_record_json(job);
  ASSERT_GE(record.size(), 30u);
  for (const auto& [column, value] : record.items()) {
    SCOPED_TRACE(column);
    if (result_keys().contains(QString::fromStdString(column))) {
      EXPECT_EQ(j["outputs"][column], value);
      continue;
    }
    const auto renamed = shown_as.find(column);
    const std::string key = renamed == shown_as.end() ? column : renamed->second;
    ASSERT_TRUE(j.contains(key));
    if (value.is_null()) {
      EXPECT_TRUE(j[key].is_null());
    }
  }
  // Nothing corrected yet: no engine words apart from the words.
  LocalJob fresh = job;
  fresh.original_words_json.clear();
  const QByteArray fresh_bytes = job_json(fresh);
  EXPECT_TRUE(
      Json::parse(fresh_bytes.constData(), fresh_bytes.constData() + fresh_bytes.size())["original_words"].is_null());
}

// A file is written only in a format the result can have: the subtitle formats only for the
// subtitles, and no Markdown dressed up as PDF, HTML or anything else. The refusal names the
// formats the result allows; a name without an extension gets the result's first format.
TEST(JobExport, FormatsTheResultCannotHaveAreRefused) {
  TempDir dir;
  const LocalJob job = finished_job(dir);
  const QString text_formats = u8(".md, .docx, .txt, .json");
  for (const QString& key : result_keys()) {
    // The translations are subtitles too.
    const bool subtitles = key == u8("subtitles") || key.startsWith(u8("subtitles_"));
    // The chapters go as a list, as WebVTT chapters or inside a copy of the recording.
    const bool chapters = key == u8("chapters");
    for (const char* file : {"x.srt", "x.vtt", "x.pdf", "x.html", "x.odt", "x.rtf", "x.md"}) {
      const QString suffix = QString::fromUtf8(file).mid(1);
      const bool allowed = subtitles  ? suffix == u8(".srt") || suffix == u8(".vtt")
                           : chapters ? suffix == u8(".vtt")
                                      : suffix == u8(".md");
      SCOPED_TRACE(key.toStdString() + " " + file);
      const QString path = dir.file(key + QLatin1Char('-') + QString::fromUtf8(file));
      if (allowed) {
        EXPECT_NO_THROW(export_job_result(job, key, path));
        continue;
      }
      try {
        export_job_result(job, key, path);
        ADD_FAILURE() << "written";
      } catch (const Error& e) {
        EXPECT_TRUE(e.message().contains(subtitles  ? u8(".srt, .vtt, .txt, .docx, .json")
                                         : chapters ? u8(".txt, .vtt, .mkv, .mp4, .json")
                                                    : text_formats))
            << e.message().toStdString();
      }
      EXPECT_FALSE(QFileInfo::exists(path));
    }
  }
  EXPECT_EQ(export_path_with_format(u8("timestamps"), u8("/out/ts")), u8("/out/ts.md"));
  EXPECT_EQ(export_path_with_format(u8("subtitles"), u8("/out/s")), u8("/out/s.srt"));
  EXPECT_EQ(export_path_with_format(u8("summary"), u8("/out/s.PDF")), u8("/out/s.PDF"));
}

TEST(JobExport, EachTabInTheFormatTheExtensionNames) {
  TempDir dir;
  const LocalJob job = finished_job(dir);
  struct Case {
    const char* key;
    const char* file;
    const char* expected;
  };
  const Case cases[] = {
      {"subtitles", "s.vtt", "WEBVTT\n\n1\n00:00:00.500 --> 00:00:01.600\nЗдравствуйте, коллеги.\n"},
      {"subtitles", "s.txt", "1\n00:00:00,500 --> 00:00:01,600\nЗдравствуйте, коллеги.\n"},
      {"timestamps", "t.txt", "Таймкоды\n\n- [00:00] Здравствуйте, коллеги.\n"},
      {"summary", "m.txt", "Кратко\n\na   | b\n----+----\n1   | 2\n"},
      {"transcript", "t.md", "# Полная транскрибация\n\nЗдравствуйте, коллеги.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    export_job_result(job, u8(c.key), dir.file(u8(c.file)));
    QByteArray expected(c.expected);
#ifdef Q_OS_WIN
    expected.replace("\n", "\r\n");
#endif
    EXPECT_EQ(read_bytes(dir.file(u8(c.file))).toStdString(), expected.toStdString());
  }
  EXPECT_THROW(export_job_result(job, u8("summary"), dir.file(u8("m.vtt"))), Error);
  EXPECT_FALSE(QFileInfo::exists(dir.file(u8("m.vtt"))));
}

TEST(JobExport, DamagedWordListIsReportedAndNothingIsWritten) {
  TempDir dir;
  LocalJobStore store(dir.file(QStringLiteral("jobs.sqlite")));
  const LocalJob job =
      store.update_job(store.create_job(u8("/a.mp3"), u8("deepgram")).id, {{u8("words_json"), u8("{oops")}});
  EXPECT_THROW(export_job_result(job, u8("transcript"), dir.file(u8("j.json"))), JobDataError);
  EXPECT_FALSE(QFileInfo::exists(dir.file(u8("j.json"))));
}

// The typed name wins: its extension picks the format where the tab allows it, a name without
// one takes the filter's, and any other extension is refused with the ones that fit.
TEST(JobExport, TheTypedNameDecidesWhereTheExportGoes) {
  const struct {
    const char* key;
    const char* typed;
    const char* filter;
    const char* path;  // empty: refused
  } cases[] = {
      {"subtitles", "/o/subs.vtt", "Субтитры SubRip (*.srt)", "/o/subs.vtt"},
      {"subtitles", "/o/big.docx", "Субтитры SubRip (*.srt)", "/o/big.docx"},
      {"subtitles", "/o/subs.SRT", "Текст (*.txt)", "/o/subs.SRT"},
      {"subtitles", "/o/subs", "Субтитры WebVTT (*.vtt)", "/o/subs.vtt"},
      {"subtitles", "/o/subs", "", "/o/subs.srt"},
      {"subtitles", "/o/subs.md", "Субтитры SubRip (*.srt)", ""},
      {"summary", "/o/итог.pdf", "Markdown (*.md)", ""},
      {"summary", "/o/итог", "Word (*.docx)", "/o/итог.docx"},
      {"summary", "/o/Лекция 3.1", "Markdown (*.md)", "/o/Лекция 3.1.md"},
      {"summary", "/o/Лекция 3.1.txt", "Markdown (*.md)", "/o/Лекция 3.1.txt"},
      {"summary", "/o/job.json", "Markdown (*.md)", "/o/job.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const ExportTarget target = export_target(u8(c.key), u8(c.typed), u8(c.filter));
    EXPECT_EQ(target.path, u8(c.path));
    EXPECT_EQ(target.refusal.isEmpty(), !target.path.isEmpty());
  }
  EXPECT_EQ(export_target(u8("subtitles"), u8("/o/subs.md"), QString()).refusal,
            u8("Эту вкладку нельзя сохранить как .md. Подходят файлы .srt, .vtt, .txt, .docx, .json."));
  EXPECT_EQ(export_suffixes(u8("summary")), QStringList({u8(".md"), u8(".docx"), u8(".txt"), u8(".json")}));
}

TEST(JobExport, ProposedNamesKeepTheirLettersWithinTheLimit) {
  LocalJob job;
  job.original_filename = u8("заметка.mp3");
  EXPECT_EQ(proposed_export_path(job, u8("summary"), u8("/exports")), u8("/exports/заметка-саммари"));
  job.original_filename = u8("д").repeated(300) + u8(".mp4");
  const QString name = QFileInfo(proposed_export_path(job, u8("checklist"), u8("/exports"))).fileName() + u8(".docx");
  EXPECT_LE(name.toUtf8().size(), 200);
  EXPECT_TRUE(name.endsWith(u8("д-чеклист.docx")));
}

// The AI texts' time references leave the program as the text they are: Markdown and plain text
// keep "[00:02]", Word gets a plain run (no link that would lead nowhere), and the JSON export
// lists the references within the recording per output, each with the sentence said there.
TEST(JobExport, TimeReferencesStayTextAndTheJsonListsThem) {
  TempDir dir;
  LocalJobStore store(dir.file(QStringLiteral("jobs.sqlite")));
  const LocalJob created = store.create_job(u8("/media/ссылки.mp4"), u8("deepgram"));
  const LocalJob job = store.update_job(
      created.id,
      {{u8("status"), u8("done")},
       {u8("words_json"),
        u8(R"([{"word": "Начнём.", "start": 0.5, "end": 1.0}, {"word": "Главное", "start": 2.0, "end": 2.5}, {"word": "здесь.", "start": 2.6, "end": 3.0}])")},
       {u8("guide"), u8("# Итог\n\nГлавное [00:02], а [99:99:99] и [00:09] — нет.\n")}});
  export_job_result(job, u8("guide"), dir.file(u8("g.md")));
  export_job_result(job, u8("guide"), dir.file(u8("g.txt")));
  export_job_result(job, u8("guide"), dir.file(u8("g.docx")));
  EXPECT_TRUE(read_bytes(dir.file(u8("g.md"))).contains("Главное [00:02], а [99:99:99]"));
  EXPECT_TRUE(read_bytes(dir.file(u8("g.txt"))).contains("Главное [00:02], а [99:99:99]"));
#ifdef Q_OS_WIN
  // Windows has no unzip as a rule; the Word part is then left to the machines that have one.
  const bool can_unzip = !QStandardPaths::findExecutable(u8("unzip")).isEmpty();
#else
  const bool can_unzip = true;
#endif
  if (can_unzip) {
    QProcess unzip;
    unzip.start(u8("unzip"), {u8("-p"), dir.file(u8("g.docx")), u8("word/document.xml")});
    ASSERT_TRUE(unzip.waitForFinished(30000));
    const QByteArray document = unzip.readAllStandardOutput();
    EXPECT_TRUE(document.contains("[00:02]")) << document.toStdString();
    EXPECT_FALSE(document.contains("hyperlink"));
  }

  export_job_result(job, u8("guide"), dir.file(u8("g.json")));
  const QByteArray bytes = read_bytes(dir.file(u8("g.json")));
  const Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
  EXPECT_EQ(j["time_references"]["guide"],
            Json::parse(R"([{"time": "00:02", "seconds": 2.0, "quote": "Главное здесь."}])"));
  EXPECT_EQ(j["time_references"]["summary"], Json::array());
}
