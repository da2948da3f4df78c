// Corrections and speaker names through the service, as the window and the command line make
// them: a Deepgram job run for real against a loopback server, then corrected, renamed, restored.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/text.h"
#include "core/timed_words.h"
#include "platform/http_client.h"
#include "platform/tools.h"
#include "service/sync.h"
#include "support/deepgram_fixture.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/process_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"

using namespace glasopis;
using namespace glasopis::testing;
using json = nlohmann::ordered_json;

namespace {

class Corrections : public ::testing::Test {
 protected:
  TempDir tmp;
  // Every request to this server gets the same Deepgram fixture answer, so each job the fixture
  // runs ends with the same words.
  LoopbackServer deepgram{[](const RecordedRequest&) { return LoopbackReply::json(deepgram_fixture_json()); }};
  // Members are built in declaration order, so the server already exists when its base URL is read
  // here, and the engine's requests go to it instead of the real service.
  ScopedEnv api_url{"DEEPGRAM_API_URL", QByteArray(deepgram.base_url().c_str())};
  std::shared_ptr<const LocalSettings> settings = make_settings(
      tmp.file(QStringLiteral("root")), {{QStringLiteral("deepgramApiKey"), QStringLiteral("dg-secret")},
                                         {QStringLiteral("textAiProvider"), QStringLiteral("local_template")}});
  // The store opens the database named by the settings just above. The service shares the default
  // HTTP client and process runner.
  std::unique_ptr<LocalTranscriberService> service = std::make_unique<LocalTranscriberService>(
      settings, LocalJobStore(settings->database_path), shared_default_http_client(), shared_default_process_runner());

  // Waiting on the service here, before the members are destroyed, keeps its work from outliving
  // the loopback server and the temporary root.
  void TearDown() override { service->join(); }

  // Makes a one-second sine recording, queues it for the deepgram engine and waits until the
  // service is idle. It then rereads the job from the store, so the caller sees what was stored.
  LocalJob done_job() {
    const QString media = tmp.file(QStringLiteral("media/a.wav"));
    // The media folder under the temporary root does not exist yet, so it is created before the
    // recording is written into it.
    QDir().mkpath(QFileInfo(media).absolutePath());
    make_sine_media(media, 1.0);
    const auto jobs = service->add_paths({media}, QStringLiteral("deepgram"));
    service->wait_idle();
    LocalJob job = service->store().get_job(jobs.at(0).id);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(job.status, QStringLiteral("done"));
    return job;
  }
};

}  // namespace

TEST_F(Corrections, ACorrectionRebuildsEverythingMadeFromWordsAndKeepsTheOriginalOnce) {
  LocalJob job = done_job();
  // An AI text that must survive the correction untouched.
  job = service->store().update_job(job.id, {{QStringLiteral("summary"), QStringLiteral("# Саммари\n\nпрежнее")}});
  const json transcribed = job.words();
  // The word indices below depend on the fixture's first words. With "Добрый" at index 0, the run
  // 0..1 is "Добрый день,", as the restored transcript confirms.
  ASSERT_EQ(transcribed.at(0).value("punctuated_word", ""), "Добрый");

  // Ranges are inclusive: replacing words 0 through 1 with the three-token text turns the opening
  // "Добрый день, коллеги." into "Добрый вечер, коллеги.".
  const json first = replace_word_run(transcribed, 0, 1, QStringLiteral("Добрый вечер,"));
  const LocalJob corrected = service->save_words(job.id, first);
  EXPECT_EQ(corrected.words(), first);
  // The first save keeps a copy of the words as the engine gave them.
  EXPECT_EQ(json::parse(corrected.original_words_json.toStdString()), transcribed);
  EXPECT_TRUE(corrected.transcript.startsWith(QStringLiteral("Добрый вечер, коллеги.")))
      << corrected.transcript.toStdString();
  // The timestamps, subtitles and speakers texts are all built from words, so each must show the
  // new word and lose the old one.
  for (const QString* text :
       {&corrected.outputs[u"timestamps"], &corrected.outputs[u"subtitles"], &corrected.outputs[u"speakers"]}) {
    EXPECT_TRUE(text->contains(QStringLiteral("вечер,"))) << text->toStdString();
    EXPECT_FALSE(text->contains(QStringLiteral("день,"))) << text->toStdString();
  }
  EXPECT_EQ(corrected.outputs[u"summary"], job.outputs[u"summary"]);
  ASSERT_TRUE(corrected.full_transcript_path.has_value());
  // The same full-transcript file is rewritten in place, not replaced by a new path.
  EXPECT_EQ(corrected.full_transcript_path, job.full_transcript_path);
  EXPECT_TRUE(QString::fromUtf8(read_bytes(*corrected.full_transcript_path))
                  .contains(QStringLiteral("Добрый вечер, коллеги.")));
  // The returned message points the user at rerunning the AI step, since the kept summary was made
  // from the old words.
  EXPECT_TRUE(corrected.message.value_or(QString()).contains(QStringLiteral("Повторить AI-обработку")));

  // A second correction keeps the words as transcribed, not the first correction.
  const LocalJob second = service->save_words(job.id, replace_word_run(first, 2, 2, QStringLiteral("друзья.")));
  // Even after a second save, the kept copy is still the engine's words, not the first correction.
  EXPECT_EQ(json::parse(second.original_words_json.toStdString()), transcribed);

  const LocalJob restored = service->restore_original_words(job.id);
  EXPECT_EQ(restored.words(), transcribed);
  // Restoring clears the kept copy, so a second restore has nothing to go back to and throws.
  EXPECT_TRUE(restored.original_words_json.isEmpty());
  EXPECT_TRUE(restored.transcript.startsWith(QStringLiteral("Добрый день, коллеги.")))
      << restored.transcript.toStdString();
  EXPECT_TRUE(
      QString::fromUtf8(read_bytes(*restored.full_transcript_path)).contains(QStringLiteral("Добрый день, коллеги.")));
  EXPECT_THROW(service->restore_original_words(job.id), Error);
}

TEST_F(Corrections, NamesReachTheStoredOutputsAndTheWebSyncText) {
  const LocalJob job = done_job();
  // Speaker numbers given here start at 1 and are stored 0-based as strings: 1 is saved under "0"
  // and 2 under "1".
  const LocalJob named = service->rename_speakers(job.id, {{1, QStringLiteral("Анна")}, {2, QStringLiteral("Борис")}});
  EXPECT_EQ(parse_speaker_names(named.speaker_names_json), (SpeakerNames{{"0", "Анна"}, {"1", "Борис"}}));
  EXPECT_TRUE(named.outputs[u"speakers"].startsWith(QStringLiteral("# Спикеры\n\n## Анна [00:00]\n")))
      << named.outputs[u"speakers"].toStdString();
  EXPECT_TRUE(named.outputs[u"speakers"].contains(QStringLiteral("\n## Борис [")))
      << named.outputs[u"speakers"].toStdString();
  EXPECT_TRUE(named.outputs[u"subtitles"].contains(QStringLiteral("\nАнна: Добрый день,")))
      << named.outputs[u"subtitles"].toStdString();
  EXPECT_TRUE(named.outputs[u"subtitles"].contains(QStringLiteral("\nБорис: ")))
      << named.outputs[u"subtitles"].toStdString();

  // A correction keeps the names.
  const LocalJob corrected =
      service->save_words(job.id, replace_word_run(named.words(), 0, 0, QStringLiteral("Добрейший")));
  EXPECT_TRUE(
      corrected.outputs[u"speakers"].startsWith(QStringLiteral("# Спикеры\n\n## Анна [00:00]\nДобрейший день,")));

  // The web sync sends the speakers text with the names, under its usual key.
  LoopbackServer web{[](const RecordedRequest&) { return LoopbackReply::json(R"({"ok": true})"); }};
  const LocalSettings with_sync = settings->save_updates(
      {{QStringLiteral("syncUrl"), web.base_qurl()}, {QStringLiteral("syncToken"), QStringLiteral("t")}});
  // The sync gets the updated settings directly and sends one request whose body carries the
  // already-named texts.
  sync_job_to_server(corrected, with_sync, corrected.words(), default_http_client());
  ASSERT_EQ(web.request_count(), 1u);
  const json body = json::parse(web.requests().at(0).body);
  EXPECT_EQ(body["speakers"], to_utf8(corrected.outputs[u"speakers"]));
  EXPECT_EQ(body["subtitles"], to_utf8(corrected.outputs[u"subtitles"]));
  EXPECT_FALSE(body.contains("speaker_names"));

  // A blank name takes it back.
  const LocalJob unnamed = service->rename_speakers(job.id, {{1, QString()}});
  EXPECT_TRUE(unnamed.outputs[u"speakers"].startsWith(QStringLiteral("# Спикеры\n\n## Спикер 1 [00:00]\n")));
}

TEST_F(Corrections, RefusedCorrectionsStoreNothing) {
  const LocalJob job = done_job();
  const json words = job.words();
  const json edited = replace_word_run(words, 0, 0, QStringLiteral("Злой"));

  // The job runs again: its words are not the user's to change now.
  service->store().update_job(job.id, {{QStringLiteral("status"), QStringLiteral("processing")}});
  EXPECT_THROW(service->save_words(job.id, edited), Error);
  service->store().update_job(job.id, {{QStringLiteral("status"), QStringLiteral("done")}});

  // The full-transcript file cannot be written: the job keeps its text and its file together.
  ASSERT_TRUE(job.full_transcript_path.has_value());
  ASSERT_TRUE(QFile::remove(*job.full_transcript_path));
  // A directory now sits at the transcript's path, so writing the file there fails.
  ASSERT_TRUE(QDir().mkpath(*job.full_transcript_path));
  EXPECT_THROW(service->save_words(job.id, edited), Error);

  // A JSON object rather than an array of words is also refused.
  EXPECT_THROW(service->save_words(job.id, json::object()), Error);
  // None of the three refused saves changed the stored words or transcript, and none left a kept
  // copy behind.
  const LocalJob after = service->store().get_job(job.id);
  EXPECT_EQ(after.words_json, job.words_json);
  EXPECT_EQ(after.transcript, job.transcript);
  EXPECT_TRUE(after.original_words_json.isEmpty());
}

TEST(CorrectionColumns, AnOlderTableGainsThemAndKeepsItsRows) {
  TempDir tmp;
  const QString database = tmp.file(QStringLiteral("jobs.sqlite3"));
  QString id;
  {
    // Inside this block the store and the raw connection are closed before the database is
    // reopened below.
    LocalJobStore store(database);
    id = store.create_job(QStringLiteral("/media/a.wav"), QStringLiteral("deepgram")).id;
    store.update_job(id, {{QStringLiteral("transcript"), QStringLiteral("текст")}});
    sqlite::Connection db(database);
    // Dropping both columns leaves the table as it was before these columns existed, with its one
    // row still in it.
    db.execute("ALTER TABLE local_jobs DROP COLUMN original_words_json");
    db.execute("ALTER TABLE local_jobs DROP COLUMN speaker_names_json");
  }
  // Opening a new store on that file adds the columns back. The old row reads as an empty kept
  // copy and an empty name map "{}".
  const LocalJob job = LocalJobStore(database).get_job(id);
  EXPECT_EQ(job.transcript, QStringLiteral("текст"));
  EXPECT_EQ(job.original_words_json, QString());
  EXPECT_EQ(job.speaker_names_json, QStringLiteral("{}"));
  const LocalJob named = LocalJobStore(database).update_job(
      id, {{QStringLiteral("speaker_names_json"), QStringLiteral(R"({"0": "Анна"})")}});
  EXPECT_EQ(named.speaker_names_json, QStringLiteral(R"({"0": "Анна"})"));
}
