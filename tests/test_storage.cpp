// The job store on real database files in a temporary folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/files.h"
#include "store/sqlite.h"
#include "store/storage.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::sqlite::Connection;
using glasopis::sqlite::Statement;
using glasopis::testing::PrivateTrash;
using glasopis::testing::read_bytes;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;
using json = nlohmann::ordered_json;

namespace {

// On a Unix file system Wine reports a file's last change as its creation time, which the reader
// takes (as on NTFS) for the mark of a database file replaced by another: under Wine every write
// looks like a new file and the reader reads everything again.
constexpr const char* kWineCreationTime =
    "under Wine a file's creation time moves with every write (Wine on a Unix file system)";

// The tests' trash is a folder of their own (PrivateTrash); Windows' Recycle Bin cannot be
// pointed elsewhere, and under Wine 8 QFile::moveToTrash fails altogether.
constexpr const char* kNoTestTrash = "the Recycle Bin cannot be pointed at a test folder on Windows";

}  // namespace

namespace {

// The text that recovery is expected to write into both error and message of a job it fails. The
// restored-retry test checks it again.
const QString kRecoveryText = QStringLiteral(
    "Предыдущая обработка была прервана. Нажмите «Повторить через Whisper» или «Повторить через "
    "Deepgram».");

QStringList column_names(const QString& database_path) {
  Connection connection(database_path);
  Statement info = connection.prepare("PRAGMA table_info(local_jobs)");
  QStringList names;
  while (info.step()) names.append(info.text(1));
  return names;
}

// Fixture over one temporary folder. The database sits at data/local-transcriber.sqlite inside it,
// and the store opens lazily so a test can first put a broken file in place or block the folder.
class StoreTest : public ::testing::Test {
 protected:
  QString db_path() const { return dir.file(QStringLiteral("data/local-transcriber.sqlite")); }
  // Opens the store on the first call and reuses it afterwards. Tests that expect opening to fail
  // call this inside a try block. If the constructor throws, std::optional::emplace leaves store_
  // empty.
  LocalJobStore& store() {
    if (!store_) store_.emplace(db_path());
    return *store_;
  }
  // A file of `size` bytes under the temporary folder; gives its path.
  QString make_file(const QString& name, int size = 10) {
    const QString path = dir.file(name);
    write_bytes(path, QByteArray(size, 'x'));
    return path;
  }
  // Creates a local_whisper job and, if fields are given, applies them in one update. With no
  // fields the created row comes back untouched, so its updated_at still equals created_at.
  LocalJob job_with(const QString& source, const JobFields& fields) {
    const LocalJob job = store().create_job(source, QStringLiteral("local_whisper"));
    return fields.empty() ? job : store().update_job(job.id, fields);
  }
  // Builds the JSON array of paths that screenshots_json holds, e.g. ["/a/1.png","/b/2.png"].
  // dump() gives the compact form with no spaces.
  static QString screenshots_json(const QStringList& paths) {
    json list = json::array();
    for (const QString& p : paths) list.push_back(p.toStdString());
    return QString::fromStdString(list.dump());
  }

  // Declared before the trash member, which is built from it, so member order constructs it first
  // and destroys it last.
  TempDir dir;
  // Deleted sources go to the trash of this home, on the same volume as the test's files.
  PrivateTrash trash{dir};
  // The path where a file of this name is expected after it is moved to the fixture's trash.
  QString trashed(const QString& name) const { return trash.trashed(name); }

 private:
  // Empty until store() is first called. Holding it in std::optional lets a test open the store
  // only after preparing files.
  std::optional<LocalJobStore> store_;
};

}  // namespace

// ---- schema ----

TEST_F(StoreTest, CreatesFolderTableAndIndexAsDocumented) {
  // Opening alone must create the data folder and the database file.
  store();
  ASSERT_TRUE(QFileInfo(db_path()).isFile());

  // A separate connection reads the schema as SQLite reports it, apart from the store's own code.
  Connection connection(db_path());
  Statement info = connection.prepare("PRAGMA table_info(local_jobs)");
  QStringList columns;
  // table_info fields are cid, name, type, notnull, dflt_value and pk. Each row is rebuilt into
  // declaration form, e.g. notnull 1 and default '' give "transcript TEXT NOT NULL DEFAULT ''".
  while (info.step()) {
    columns.append(QStringLiteral("%1 %2%3%4%5")
                       .arg(info.text(1), info.text(2), info.integer(3) ? QStringLiteral(" NOT NULL") : QString(),
                            info.is_null(4) ? QString() : QStringLiteral(" DEFAULT ") + info.text(4),
                            info.integer(5) ? QStringLiteral(" PRIMARY KEY") : QString()));
  }
  // The whole schema of a freshly made file, in column order. Migrated tables further down hold
  // the same names in another order, because migration appends at the end.
  const QStringList expected{"id TEXT PRIMARY KEY",
                             "source_path TEXT NOT NULL",
                             "original_filename TEXT NOT NULL",
                             "provider TEXT NOT NULL",
                             "status TEXT NOT NULL",
                             "created_at REAL NOT NULL",
                             "updated_at REAL NOT NULL",
                             "audio_path TEXT",
                             "transcript TEXT NOT NULL DEFAULT ''",
                             "words_json TEXT NOT NULL DEFAULT '[]'",
                             "summary TEXT NOT NULL DEFAULT ''",
                             "notes TEXT NOT NULL DEFAULT ''",
                             "timestamps TEXT NOT NULL DEFAULT ''",
                             "speakers TEXT NOT NULL DEFAULT ''",
                             "checklist TEXT NOT NULL DEFAULT ''",
                             "faq TEXT NOT NULL DEFAULT ''",
                             "subtitles TEXT NOT NULL DEFAULT ''",
                             "guide TEXT NOT NULL DEFAULT ''",
                             "post TEXT NOT NULL DEFAULT ''",
                             "error TEXT",
                             "message TEXT",
                             "language TEXT",
                             "language_probability REAL",
                             "transcription_seconds REAL",
                             "processing_seconds REAL",
                             "full_transcript_path TEXT",
                             "screenshots_json TEXT NOT NULL DEFAULT '[]'",
                             "synced_at REAL",
                             "original_words_json TEXT NOT NULL DEFAULT ''",
                             "speaker_names_json TEXT NOT NULL DEFAULT '{}'",
                             "chapters TEXT NOT NULL DEFAULT ''",
                             "subtitles_en TEXT NOT NULL DEFAULT ''",
                             "subtitles_de TEXT NOT NULL DEFAULT ''",
                             "subtitles_fr TEXT NOT NULL DEFAULT ''",
                             "subtitles_es TEXT NOT NULL DEFAULT ''",
                             "subtitles_zh TEXT NOT NULL DEFAULT ''",
                             "subtitles_uk TEXT NOT NULL DEFAULT ''",
                             "subtitles_kk TEXT NOT NULL DEFAULT ''"};
  EXPECT_EQ(columns, expected);

  // Key column 1 of the index is its first indexed column. desc 1 means it sorts created_at
  // descending.
  Statement index =
      connection.prepare("SELECT name, desc FROM pragma_index_xinfo('local_jobs_created_idx') WHERE key = 1");
  ASSERT_TRUE(index.step());
  EXPECT_EQ(index.text(0), QStringLiteral("created_at"));
  EXPECT_EQ(index.integer(1), 1);
}

// Older versions of the program made the table without the later columns; opening such a file
// must add them at the end, in a fixed order, and keep the old rows readable.
TEST_F(StoreTest, MigratesOlderTablesAndKeepsTheirRows) {
  // Declarations only for columns the old tables had. Every name in old_columns is looked up here.
  const QMap<QString, QString> definitions{
      {"id", "id TEXT PRIMARY KEY"},
      {"source_path", "source_path TEXT NOT NULL"},
      {"original_filename", "original_filename TEXT NOT NULL"},
      {"provider", "provider TEXT NOT NULL"},
      {"status", "status TEXT NOT NULL"},
      {"created_at", "created_at REAL NOT NULL"},
      {"updated_at", "updated_at REAL NOT NULL"},
      {"audio_path", "audio_path TEXT"},
      {"transcript", "transcript TEXT NOT NULL DEFAULT ''"},
      {"guide", "guide TEXT NOT NULL DEFAULT ''"},
      {"post", "post TEXT NOT NULL DEFAULT ''"},
      {"error", "error TEXT"},
      {"message", "message TEXT"},
      {"language", "language TEXT"},
      {"language_probability", "language_probability REAL"},
      {"processing_seconds", "processing_seconds REAL"},
      {"transcription_seconds", "transcription_seconds REAL"},
      {"full_transcript_path", "full_transcript_path TEXT"},
      {"screenshots_json", "screenshots_json TEXT NOT NULL DEFAULT '[]'"},
      {"synced_at", "synced_at REAL"},
  };
  // head and tail appear in both old layouts. Migration appends the missing columns after tail,
  // not between head and tail.
  const QStringList head{"id",         "source_path", "original_filename", "provider", "status", "created_at",
                         "updated_at", "audio_path",  "transcript",        "guide",    "post",   "error"};
  const QStringList tail{"screenshots_json", "synced_at"};
  // The order in which migration must append absent columns. The expected result is old_columns
  // followed by the missing names in this order.
  const QStringList added_in_order{"message",
                                   "language",
                                   "language_probability",
                                   "processing_seconds",
                                   "transcription_seconds",
                                   "full_transcript_path",
                                   "words_json",
                                   "summary",
                                   "notes",
                                   "timestamps",
                                   "speakers",
                                   "checklist",
                                   "faq",
                                   "subtitles",
                                   "original_words_json",
                                   "speaker_names_json",
                                   "chapters",
                                   "subtitles_en",
                                   "subtitles_de",
                                   "subtitles_fr",
                                   "subtitles_es",
                                   "subtitles_zh",
                                   "subtitles_uk",
                                   "subtitles_kk"};
  struct Case {
    const char* name;
    QStringList old_columns;
    QStringList missing;
  };
  // The second case already has the first six added columns (message through
  // full_transcript_path), so only words_json onward may be added.
  const Case cases[] = {
      {"oldest table", head + tail, added_in_order},
      {"table with the message columns", head + added_in_order.mid(0, 6) + tail, added_in_order.mid(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so the two old files stay apart.
    TempDir case_dir;
    const QString path = case_dir.file(QStringLiteral("old.sqlite"));
    {
      QStringList columns;
      for (const QString& name : c.old_columns) columns.append(definitions.value(name));
      Connection old(path);
      old.execute(("CREATE TABLE local_jobs (" + columns.join(", ") + ")").toStdString());
      old.execute(
          "INSERT INTO local_jobs (id, source_path, original_filename, provider, status, "
          "created_at, updated_at, transcript, guide) VALUES ('old1', '/m/a.mp4', 'a.mp4', "
          "'deepgram', 'done', 100.5, 200.25, 'старый текст', 'гид')");
    }

    // Opening runs the migration. For the oldest table the columns after synced_at become message,
    // language, language_probability and so on.
    LocalJobStore migrated(path);
    EXPECT_EQ(column_names(path), c.old_columns + c.missing);

    const LocalJob job = migrated.get_job(QStringLiteral("old1"));
    EXPECT_EQ(job.status, QStringLiteral("done"));
    EXPECT_EQ(job.transcript, QStringLiteral("старый текст"));
    EXPECT_EQ(job.outputs[u"guide"], QStringLiteral("гид"));
    EXPECT_EQ(job.created_at, 100.5);
    EXPECT_EQ(job.updated_at, 200.25);
    // Columns added by migration hold NULL or their default in the old row. Nullable ones read as
    // absent, text ones as empty, and words_json as "[]".
    EXPECT_FALSE(job.message || job.language || job.language_probability || job.processing_seconds ||
                 job.transcription_seconds || job.full_transcript_path);
    EXPECT_EQ(job.words_json, QStringLiteral("[]"));
    EXPECT_TRUE(job.words().empty());
    for (const QString* text :
         {&job.outputs[u"summary"], &job.outputs[u"notes"], &job.outputs[u"timestamps"], &job.outputs[u"speakers"],
          &job.outputs[u"checklist"], &job.outputs[u"faq"], &job.outputs[u"subtitles"]}) {
      EXPECT_EQ(*text, QString());
    }

    // Opening again changes nothing.
    const QStringList after_first = column_names(path);
    LocalJobStore again(path);
    EXPECT_EQ(column_names(path), after_first);
    EXPECT_EQ(again.get_job(QStringLiteral("old1")), job);
  }
}

// guide is not among the columns migration adds. Opening succeeds, and the failure comes at the
// first read, whose error must name the column.
TEST_F(StoreTest, TableWithoutAColumnThatIsNeverAddedFailsOnReadWithItsName) {
  const QString path = dir.file(QStringLiteral("no-guide.sqlite"));
  {
    Connection old(path);
    old.execute(
        "CREATE TABLE local_jobs (id TEXT PRIMARY KEY, source_path TEXT NOT NULL, "
        "original_filename TEXT NOT NULL, provider TEXT NOT NULL, status TEXT NOT NULL, "
        "created_at REAL NOT NULL, updated_at REAL NOT NULL, audio_path TEXT, "
        "transcript TEXT NOT NULL DEFAULT '', error TEXT)");
  }
  LocalJobStore without_guide(path);
  try {
    without_guide.list_jobs();
    FAIL() << "a table without guide was read";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("guide"))) << e.message().toStdString();
  }
}

// A text file in the database's place must make opening fail, without the store changing or
// replacing it.
TEST_F(StoreTest, DatabaseFileThatIsNotADatabaseFailsClearlyAndStaysUntouched) {
  const QByteArray content = QByteArray("Список покупок: хлеб, молоко.\n").repeated(300);
  write_bytes(db_path(), content);
  try {
    LocalJobStore broken(db_path());
    FAIL() << "a text file was opened as the job database";
  } catch (const DatabaseError& e) {
    // The message wraps the reason together with the path in native separators, so on Windows the
    // path shows backslashes.
    EXPECT_EQ(
        e.message(),
        QStringLiteral("Не удалось открыть базу данных %1: %2.").arg(QDir::toNativeSeparators(db_path()), e.reason()));
    EXPECT_TRUE(e.reason().startsWith(QStringLiteral("файл не является базой данных SQLite")))
        << e.reason().toStdString();
  }
  // The bytes are unchanged and the folder holds only that file, so opening left no journal or
  // other side file.
  EXPECT_EQ(read_bytes(db_path()), content);
  EXPECT_EQ(QDir(QFileInfo(db_path()).path()).entryList(QDir::Files), QStringList{QFileInfo(db_path()).fileName()});
}

// A regular file named data stands where the store must create its folder, so the folder cannot be
// made.
TEST_F(StoreTest, FolderThatCannotBeCreatedFailsWithTheFileName) {
  write_bytes(dir.file("data"), "a file where the folder should be");
  try {
    store();
    FAIL() << "the store opened under a regular file";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(e.message().contains(QDir::toNativeSeparators(db_path()))) << e.message().toStdString();
  }
}

// ---- creating, reading, updating ----

TEST_F(StoreTest, NewJobIsQueuedWithDefaults) {
  // A Cyrillic folder and a space in the name check that original_filename is the last path
  // element, taken as it is.
  const QString source = QStringLiteral("/media/курс/Лекция 1.mp4");
  const LocalJob job = store().create_job(source, QStringLiteral("deepgram"));

  // 32 lowercase hex digits with 4 at position 13 and 8, 9, a or b at position 17: a version-4
  // UUID written without dashes.
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$")).match(job.id).hasMatch())
      << job.id.toStdString();
  EXPECT_EQ(job.source_path, source);
  EXPECT_EQ(job.original_filename, QStringLiteral("Лекция 1.mp4"));
  EXPECT_EQ(job.provider, QStringLiteral("deepgram"));
  EXPECT_EQ(job.status, QStringLiteral("queued"));
  // Both stamps come from one moment. The lower bound only shows it holds a current time in
  // seconds rather than zero.
  EXPECT_EQ(job.created_at, job.updated_at);
  EXPECT_GT(job.created_at, 1.6e9);
  EXPECT_FALSE(job.message || job.error || job.audio_path || job.language || job.synced_at);
  EXPECT_EQ(job.words_json, QStringLiteral("[]"));
  EXPECT_EQ(job.screenshots_json, QStringLiteral("[]"));
  EXPECT_TRUE(job.transcript.isEmpty() && job.outputs[u"guide"].isEmpty() && job.outputs[u"subtitles"].isEmpty());
  EXPECT_EQ(store().get_job(job.id), job);
  // A second job from the same source gets an id of its own, so sources are not unique keys.
  EXPECT_NE(store().create_job(source, QStringLiteral("deepgram")).id, job.id);
}

// An id of the right shape that is not stored must raise JobNotFoundError. The error carries that
// id and repeats it in its message.
TEST_F(StoreTest, UnknownIdIsNotFoundWithTheId) {
  store().create_job(QStringLiteral("/m/a.mp4"), QStringLiteral("deepgram"));
  try {
    store().get_job(QStringLiteral("0123456789abcdef0123456789abcdef"));
    FAIL();
  } catch (const JobNotFoundError& e) {
    EXPECT_EQ(e.job_id(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(e.message().contains(e.job_id()));
  }
}

TEST_F(StoreTest, UpdateWritesFieldsInOrderAndStampsUpdatedAt) {
  const LocalJob created = job_with(QStringLiteral("/m/a.mp4"), {});

  // An empty field list returns the row as it was. Unlike a non-empty update, it leaves updated_at
  // where it was.
  const LocalJob same = store().update_job(created.id, {});
  EXPECT_EQ(same, created);

  // Values of several kinds: plain strings, optional strings, a double and an optional double.
  // transcript is given twice.
  const LocalJob updated = store().update_job(created.id, {{"status", "processing"},
                                                           {"message", QStringLiteral("Готовлю результаты.")},
                                                           {"language", std::optional<QString>(QStringLiteral("ru"))},
                                                           {"language_probability", 0.97},
                                                           {"transcription_seconds", std::optional<double>(12.5)},
                                                           {"transcript", QStringLiteral("первое")},
                                                           {"transcript", QStringLiteral("второе")}});
  EXPECT_EQ(updated.status, QStringLiteral("processing"));
  EXPECT_EQ(updated.message, QStringLiteral("Готовлю результаты."));
  EXPECT_EQ(updated.language, QStringLiteral("ru"));
  EXPECT_EQ(updated.language_probability, 0.97);
  EXPECT_EQ(updated.transcription_seconds, 12.5);
  EXPECT_EQ(updated.transcript, QStringLiteral("второе"));  // the later value of a name wins
  EXPECT_EQ(updated.created_at, created.created_at);
  EXPECT_GT(updated.updated_at, created.updated_at);
  EXPECT_EQ(store().get_job(created.id), updated);

  // Absent clears a nullable column; the stamp moves even when no value changes.
  const LocalJob cleared = store().update_job(
      created.id, {{"message", std::nullopt}, {"language", std::optional<QString>()}, {"status", "processing"}});
  // An explicit nullopt and an empty optional both write NULL.
  EXPECT_FALSE(cleared.message);
  EXPECT_FALSE(cleared.language);
  // Setting status to the value it already has still counts as a write and moves updated_at.
  EXPECT_GT(cleared.updated_at, updated.updated_at);
}

// A second, existing job shows that the failed update touched no other row.
TEST_F(StoreTest, UpdateOfUnknownIdWritesNothingAndFailsNotFound) {
  const LocalJob other = job_with(QStringLiteral("/m/a.mp4"), {});
  try {
    store().update_job(QStringLiteral("missing"), {{"status", "done"}});
    FAIL();
  } catch (const JobNotFoundError& e) {
    EXPECT_EQ(e.job_id(), QStringLiteral("missing"));
  }
  const std::vector<LocalJob> jobs = store().list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], other);
}

// Column names must match exactly. An unknown name, SQL text in a name's place, a wrong-case name
// and an empty name all fail.
TEST_F(StoreTest, UpdateRejectsNamesOutsideTheTableAndWritesNothing) {
  const LocalJob job = job_with(QStringLiteral("/m/a.mp4"), {});
  const QString names[] = {
      QStringLiteral("no_such_column"),
      QStringLiteral("status = 'done', message"),
      QStringLiteral("STATUS"),
      QString(),
  };
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    // The valid message pair comes first, so the name check must run before any value is written,
    // as the next line confirms.
    EXPECT_THROW(store().update_job(job.id, {{"message", "first"}, {name, "x"}}), std::invalid_argument);
    EXPECT_EQ(store().get_job(job.id), job);
  }
}

// transcript is NOT NULL, so SQLite refuses the statement. The message written in the same call
// must not survive either.
TEST_F(StoreTest, UpdateWithNullInARequiredColumnFailsAndKeepsTheRow) {
  const LocalJob job = job_with(QStringLiteral("/m/a.mp4"), {});
  EXPECT_THROW(store().update_job(job.id, {{"message", "x"}, {"transcript", std::nullopt}}), DatabaseError);
  EXPECT_EQ(store().get_job(job.id), job);
}

TEST_F(StoreTest, WordAndScreenshotViews) {
  // The first word has a numeric speaker, and the second has a string speaker and fewer keys.
  // words() must give both back unchanged.
  const QString words = QStringLiteral(R"([{"word": "Привет", "start": 0.5, "end": 0.9, "speaker": 0, )"
                                       R"("confidence": 0.98, "punctuated_word": "Привет,"}, )"
                                       R"({"word": "мир", "start": 1, "end": 1.25, "speaker": "SPEAKER_01"}])");
  const LocalJob job = job_with(QStringLiteral("/m/a.mp4"),
                                {{"words_json", words}, {"screenshots_json", R"(["/s/1.png", "/s/2.png"])"}});
  const json parsed = job.words();
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.dump(), json::parse(words.toStdString()).dump());
  // The view keeps stored key order (word before start), which ordered_json preserves.
  EXPECT_EQ(parsed[0].begin().key(), "word");
  EXPECT_EQ((++parsed[0].begin()).key(), "start");
  EXPECT_EQ(parsed[0]["punctuated_word"], "Привет,");
  EXPECT_EQ(job.screenshots(), json::parse(R"(["/s/1.png", "/s/2.png"])"));

  struct Case {
    const char* stored;
    bool fails;
  };
  // Empty text and an empty array both read as an empty list. Broken JSON, an object and null must
  // fail.
  const Case cases[] = {{"", false}, {"[]", false}, {"[{\"word\": ", true}, {"{}", true}, {"null", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Both columns get the same stored text, so one case checks both views.
    const LocalJob stored = store().update_job(job.id, {{"words_json", c.stored}, {"screenshots_json", c.stored}});
    if (c.fails) {
      EXPECT_THROW(stored.words(), JobDataError);
      EXPECT_THROW(stored.screenshots(), JobDataError);
    } else {
      EXPECT_TRUE(stored.words().is_array() && stored.words().empty());
      EXPECT_TRUE(stored.screenshots().is_array() && stored.screenshots().empty());
    }
  }
}

// ---- transcription segments ----

// Segments of two jobs kept apart and in arrival order across batches and a reopened store;
// cleared on request, and gone with their job.
TEST_F(StoreTest, SegmentsStayWithTheirJobUntilClearedOrTheJobIsDeleted) {
  const LocalJob a = job_with(QStringLiteral("/m/a.mp4"), {});
  const LocalJob b = job_with(QStringLiteral("/m/b.mp4"), {});
  // A segment is a start, an end and a JSON text payload, e.g. 0.0 to 4.5 seconds.
  const std::vector<JobSegment> first{{0.0, 4.5, R"({"text":"Раз"})"}, {4.5, 9.25, R"({"text":"два"})"}};
  const std::vector<JobSegment> later{{12.0, 30.0, R"({"text":"три"})"}};
  store().append_job_segments(a.id, first);
  store().append_job_segments(b.id, later);
  store().append_job_segments(a.id, later);
  // Appending nothing must leave the stored segments as they are.
  store().append_job_segments(a.id, {});

  // A second store on the same file must see what the first wrote, so segments are persisted and
  // not held in memory.
  const LocalJobStore reopened(db_path());
  std::vector<JobSegment> expected = first;
  expected.push_back(later[0]);
  EXPECT_EQ(reopened.job_segments(a.id), expected);
  EXPECT_EQ(reopened.job_segments(b.id), later);

  // Clearing one job's segments leaves the other job's list whole.
  reopened.clear_job_segments(b.id);
  EXPECT_TRUE(reopened.job_segments(b.id).empty());
  EXPECT_EQ(reopened.job_segments(a.id), expected);

  // b's segments are already cleared, so a count of zero means that deleting a also removed a's
  // three segments.
  reopened.delete_jobs_completely({a.id});
  Connection connection(db_path());
  Statement count = connection.prepare("SELECT count(*) FROM local_job_segments");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 0);
}

// ---- listing and recovery ----

TEST_F(StoreTest, ListGivesNewestFirstUpToTheLimit) {
  // created_at is set after creation, so order does not depend on when rows were made: b (3000), c
  // (2000), a (1000).
  const LocalJob a = job_with(QStringLiteral("/m/a.mp4"), {{"created_at", 1000.0}});
  const LocalJob b = job_with(QStringLiteral("/m/b.mp4"), {{"created_at", 3000.0}});
  const LocalJob c = job_with(QStringLiteral("/m/c.mp4"), {{"created_at", 2000.0}});
  const std::vector<LocalJob> two = store().list_jobs(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], b);
  EXPECT_EQ(two[1], c);
  EXPECT_EQ(store().list_jobs().size(), 3u);
  // A limit of zero gives an empty list, not every row.
  EXPECT_TRUE(store().list_jobs(0).empty());
}

// The history polls the short columns alone; they must say what the full rows say, in the same
// order, with an absent text kept apart from an empty one.
TEST_F(StoreTest, SummariesAreTheShortColumnsOfTheListedRows) {
  // a is the oldest and has an error and a message. b is the newest, with an empty but present
  // message and a 50000-character transcript that summaries leave out. c lies between them.
  job_with(QStringLiteral("/m/a.mp4"),
           {{"created_at", 1000.0}, {"status", "error"}, {"error", "сбой"}, {"message", "Стоп"}});
  job_with(
      QStringLiteral("/m/b.mp4"),
      {{"created_at", 3000.0}, {"message", ""}, {"transcript", QString(50000, QChar(u'ж'))}, {"provider", "deepgram"}});
  job_with(QStringLiteral("/m/c.mp4"), {{"created_at", 2000.0}, {"status", "transcribing"}});
  // Limits 0, 2 and 100 cover an empty list, a cut list and a whole one.
  for (int limit : {0, 2, 100}) {
    SCOPED_TRACE(limit);
    const std::vector<LocalJob> full = store().list_jobs(limit);
    const std::vector<LocalJobSummary> summaries = store().list_job_summaries(limit);
    ASSERT_EQ(summaries.size(), full.size());
    for (size_t i = 0; i < full.size(); ++i) {
      const LocalJob& job = full[i];
      EXPECT_EQ(summaries[i], (LocalJobSummary{job.id, job.original_filename, job.provider, job.status, job.created_at,
                                               job.updated_at, job.error, job.message}));
    }
  }
  const std::vector<LocalJobSummary> all = store().list_job_summaries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].original_filename, QStringLiteral("b.mp4"));
  // An empty message stays present rather than turning absent.
  EXPECT_EQ(all[0].message, std::optional<QString>(QString()));
  EXPECT_FALSE(all[0].error.has_value());
  // a, the oldest, comes last and keeps its error text.
  EXPECT_EQ(all[2].error.value_or(QString()), QStringLiteral("сбой"));
  // One job's short columns, as the listing gives them.
  for (const LocalJobSummary& listed : all) EXPECT_EQ(store().get_job_summary(listed.id), listed);
  // An unknown id raises the same error as get_job.
  EXPECT_THROW(store().get_job_summary(QStringLiteral("нет-такого")), JobNotFoundError);
}

// The window's reader keeps one connection and reads only what others changed since its last
// poll. Each case changes the database behind it; the reader must then list what a fresh
// listing gives.
TEST_F(StoreTest, ListReaderFollowsEveryKindOfChangeAndReportsNoneWhenThereIsNone) {
  // Each case is a change, made through the store or a raw connection, and whether the next poll
  // must report a change.
  struct Case {
    const char* name;
    std::function<void(const LocalJobStore&, const std::vector<LocalJob>&)> change;
    bool changed;
  };
  // With four jobs at created_at 1000 to 1003 and a limit of 3, jobs[3], jobs[2] and jobs[1] are
  // listed, and jobs[0] is not.
  const std::vector<Case> cases{
      {"nothing", [](const LocalJobStore&, const std::vector<LocalJob>&) {}, false},
      {"a listed job updated",
       [](const LocalJobStore& jobs_store, const std::vector<LocalJob>& jobs) {
         // jobs[2] is inside the reader's window, so this must count as a change.
         jobs_store.update_job(jobs[2].id, {{"message", "Почти готово."}});
       },
       true},
      {"a new job pushes the oldest out",
       [](const LocalJobStore& jobs_store, const std::vector<LocalJob>&) {
         const LocalJob job = jobs_store.create_job(QStringLiteral("/m/new.mp4"), QStringLiteral("deepgram"));
         // At 9000 the new job heads the list, and jobs[1] drops out of third place.
         jobs_store.update_job(job.id, {{"created_at", 9000.0}});
       },
       true},
      {"a listed job deleted",
       [](const LocalJobStore& jobs_store, const std::vector<LocalJob>& jobs) {
         // jobs[3] is the newest listed row. Removing it lets jobs[0] into the window.
         jobs_store.delete_jobs_completely({jobs[3].id});
       },
       true},
      {"another table written",
       [](const LocalJobStore& jobs_store, const std::vector<LocalJob>&) {
         // A write to a table other than local_jobs changes the file but not the listing, so poll
         // must report nothing.
         Connection other(jobs_store.database_path());
         other.execute("CREATE TABLE IF NOT EXISTS elsewhere (x)");
         other.execute("INSERT INTO elsewhere VALUES (1)");
       },
       false},
      {"the file replaced by another database",
       [](const LocalJobStore& jobs_store, const std::vector<LocalJob>&) {
         const QString path = jobs_store.database_path();
         const QString other_path = QFileInfo(path).absolutePath() + QStringLiteral("/other.sqlite");
         // Builds a second database holding one job, then swaps it in under the same path.
         LocalJobStore(other_path).create_job(QStringLiteral("/m/elsewhere.mp4"), QStringLiteral("deepgram"));
         ASSERT_TRUE(QFile::remove(path));
         ASSERT_TRUE(QFile::rename(other_path, path));
       },
       true},
  };
  // n numbers the case folders, so each case starts from an empty database.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalJobStore jobs_store(dir.file(QStringLiteral("case%1/jobs.sqlite").arg(++n)));
#ifdef Q_OS_WIN
    // Windows cannot remove a database file that a connection holds open: no such case there.
    if (QByteArray(c.name) == "the file replaced by another database") continue;
#endif
    std::vector<LocalJob> jobs;
    for (int i = 0; i < 4; ++i) {
      const LocalJob job = jobs_store.create_job(QStringLiteral("/m/%1.mp4").arg(i), QStringLiteral("local_whisper"));
      // Each row carries a 20000-character transcript. The updated rows are kept, because their
      // updated_at differs from the created ones.
      jobs.push_back(
          jobs_store.update_job(job.id, {{"created_at", 1000.0 + i}, {"transcript", QString(20000, QChar(u'ж'))}}));
    }
    // The reader opens its own connection on the file and keeps a window of the three newest jobs.
    JobListReader reader(jobs_store.database_path(), 3);
    // The first poll reads the list and so reports a change. The next poll, with nothing done in
    // between, must report none.
    EXPECT_TRUE(reader.poll());
    EXPECT_EQ(reader.jobs(), jobs_store.list_job_summaries(3));
    EXPECT_FALSE(reader.poll());
    c.change(jobs_store, jobs);
    EXPECT_EQ(reader.poll(), c.changed);
    // Whatever the change, the reader's list must then match a fresh listing of three.
    EXPECT_EQ(reader.jobs(), jobs_store.list_job_summaries(3));
    EXPECT_FALSE(reader.poll());
  }
}

// The shown job is read again only when its listed update time moved: a write that goes around
// the store (and so leaves `updated_at` alone) stays unseen until the reader is told to forget.
TEST_F(StoreTest, ListReaderRereadsOnlyRowsWhoseUpdateTimeMoved) {
  if (glasopis::testing::under_wine()) GTEST_SKIP() << kWineCreationTime;
  const LocalJob a = job_with(QStringLiteral("/m/a.mp4"), {{"created_at", 1000.0}, {"message", "a"}});
  const LocalJob b = job_with(QStringLiteral("/m/b.mp4"), {{"created_at", 2000.0}, {"message", "b"}});
  // A limit of 10 covers both jobs.
  JobListReader reader(db_path(), 10);
  reader.poll();
  // job() gives the full row, matching what the store reads.
  EXPECT_EQ(reader.job(a.id), store().get_job(a.id));

  {
    // A raw connection changes both rows without moving updated_at, which a store update would
    // have set.
    Connection around(db_path());
    around.execute("UPDATE local_jobs SET message = 'мимо', summary = 'мимо'");
  }
  // Only b's updated_at moves, so only b may be read again.
  store().update_job(b.id, {{"message", "b2"}});
  EXPECT_TRUE(reader.poll());
  ASSERT_EQ(reader.jobs().size(), 2u);
  EXPECT_EQ(reader.jobs()[0].message, std::optional<QString>(QStringLiteral("b2")));
  // a keeps its old message although the database now holds the raw value.
  EXPECT_EQ(reader.jobs()[1].message, std::optional<QString>(QStringLiteral("a")));
  // The full row of a is likewise still the one read before.
  EXPECT_EQ(reader.job(a.id).outputs[u"summary"], QString());
  EXPECT_EQ(reader.job(b.id), store().get_job(b.id));

  // forget() drops what the reader holds, so the next poll reads every row again.
  reader.forget();
  reader.poll();
  EXPECT_EQ(reader.jobs(), store().list_job_summaries(10));
  EXPECT_EQ(reader.job(a.id).outputs[u"summary"], QStringLiteral("мимо"));
}

// A row read beside the window is kept as if the reader had read it: handed out with no read
// while the list shows the same update time, read again once that moved.
TEST_F(StoreTest, ListReaderKeepsARowReadElsewhereUntilItsUpdateTimeMoves) {
  if (glasopis::testing::under_wine()) GTEST_SKIP() << kWineCreationTime;
  const LocalJob a = job_with(QStringLiteral("/m/a.mp4"), {{"created_at", 1000.0}, {"message", "a"}});
  JobListReader reader(db_path(), 10);
  reader.poll();
  // The reader has only listed a and not yet read its full row, so fresh_job has nothing.
  EXPECT_EQ(reader.fresh_job(a.id), nullptr);
  // A row read through the store is handed to the reader as if the reader had read it.
  reader.keep_job(store().get_job(a.id));
  ASSERT_NE(reader.fresh_job(a.id), nullptr);
  {
    // Unseen by the reader: the kept row is what it hands out.
    Connection around(db_path());
    // A raw change that leaves updated_at alone.
    around.execute("UPDATE local_jobs SET summary = 'мимо'");
  }
  reader.poll();
  // The reader gives the kept row, not the summary now in the database.
  EXPECT_EQ(reader.job(a.id).outputs[u"summary"], QString());

  store().update_job(a.id, {{"message", "a2"}});
  reader.poll();
  // The store moved a's updated_at, so the kept row no longer counts as fresh.
  EXPECT_EQ(reader.fresh_job(a.id), nullptr);
  // job() reads the row again and takes in both the store's message and the earlier raw summary.
  EXPECT_EQ(reader.job(a.id).message, std::optional<QString>(QStringLiteral("a2")));
  EXPECT_EQ(reader.job(a.id).outputs[u"summary"], QStringLiteral("мимо"));
  // The row just read is now held as fresh.
  EXPECT_NE(reader.fresh_job(a.id), nullptr);
}

TEST_F(StoreTest, RecoveryFailsTheActiveJobsOnly) {
  // One job for each of six statuses. The expected count of 4 means four of them are active.
  const QStringList statuses{"queued", "extracting_audio", "transcribing", "processing", "done", "error"};
  std::vector<LocalJob> before;
  for (const QString& status : statuses) {
    before.push_back(job_with(QStringLiteral("/m/%1.mp4").arg(status),
                              {{"status", status}, {"message", QStringLiteral("было: ") + status}}));
  }

  // The return value is the number of jobs failed.
  EXPECT_EQ(store().recover_interrupted_jobs(), 4);

  for (const LocalJob& old : before) {
    SCOPED_TRACE(old.status.toStdString());
    const LocalJob now = store().get_job(old.id);
    // Only active statuses change. done and error rows must come back unchanged, updated_at
    // included.
    if (active_job_statuses().contains(old.status)) {
      EXPECT_EQ(now.status, QStringLiteral("error"));
      EXPECT_EQ(now.error, kRecoveryText);
      EXPECT_EQ(now.message, kRecoveryText);
      EXPECT_GT(now.updated_at, old.updated_at);
    } else {
      EXPECT_EQ(now, old);
    }
  }
  // A second recovery finds no active jobs left.
  EXPECT_EQ(store().recover_interrupted_jobs(), 0);
}

// ---- the result kept while a retry runs ----

TEST_F(StoreTest, ARetryKeepsTheResultUntilItsRunEnds) {
  // A finished result that fills almost every output column, so the restored row can be compared
  // whole.
  const JobFields result{{"status", "done"},
                         {"transcript", "Старый текст."},
                         {"words_json", R"([{"word": "Старый", "start": 0.0, "end": 0.4}])"},
                         {"summary", "итог"},
                         {"notes", "конспект"},
                         {"timestamps", "00:00"},
                         {"speakers", "A"},
                         {"checklist", "- пункт"},
                         {"faq", "в/о"},
                         {"subtitles", "1"},
                         {"guide", "руководство"},
                         {"post", "пост"},
                         {"language", "ru"},
                         {"language_probability", 0.9},
                         {"transcription_seconds", 1.5},
                         {"processing_seconds", 2.5},
                         {"audio_path", "/cache/a.mp3"},
                         {"full_transcript_path", "/archive/a.md"},
                         {"message", "Готово."}};
  const LocalJob done = job_with(QStringLiteral("/m/a.mp4"), result);
  // The fields a retry writes: queued status, cleared texts, another provider, no audio and a new
  // message.
  const JobFields reset{
      {"status", "queued"},     {"transcript", ""},           {"summary", ""},
      {"provider", "deepgram"}, {"audio_path", std::nullopt}, {"message", "Задание снова поставлено в очередь."}};

  // Failed: everything comes back, with the failure and the retry's message.
  store().reset_job_for_retry(done.id, reset);
  // Resetting a job that has a transcript stores a copy of the row as it was before the reset.
  EXPECT_TRUE(store().has_job_backup(done.id));
  // The retry's partial write must not leak into the restored row.
  store().update_job(done.id, {{"status", "transcribing"}, {"transcript", "наполовину"}});
  // Restoring with an error gives back the copy, plus that error and a fixed message.
  const std::optional<LocalJob> restored = store().restore_job_backup(done.id, QStringLiteral("HTTP 500"));
  ASSERT_TRUE(restored.has_value());
  LocalJob expected = done;
  expected.error = QStringLiteral("HTTP 500");
  expected.message = QStringLiteral("Повтор не удался, сохранен прежний результат.");
  // Only updated_at may move. Every other field must equal done, apart from the two just set.
  expected.updated_at = restored->updated_at;
  EXPECT_EQ(*restored, expected);
  EXPECT_FALSE(store().has_job_backup(done.id));
  // The restore uses up the copy, so a second restore finds none and returns no row.
  EXPECT_FALSE(store().restore_job_backup(done.id, QStringLiteral("again")).has_value());

  // Finished: the copy goes with the run's last write.
  store().reset_job_for_retry(done.id, reset);
  // finish_job writes the run's last fields and drops the copy in the same call.
  const LocalJob finished = store().finish_job(done.id, {{"status", "done"}, {"transcript", "Новый текст."}});
  EXPECT_EQ(finished.transcript, QStringLiteral("Новый текст."));
  EXPECT_FALSE(store().has_job_backup(done.id));

  // A job without a transcript keeps an earlier copy instead of replacing it with nothing.
  store().reset_job_for_retry(done.id, reset);
  // The first reset copied the finished row with "Новый текст." and left the transcript empty. The
  // second reset therefore keeps that copy rather than storing an empty one.
  store().reset_job_for_retry(done.id, reset);
  EXPECT_EQ(store().restore_job_backup(done.id, QStringLiteral("x"))->transcript, QStringLiteral("Новый текст."));
  // A job with no transcript gets no copy from its reset.
  const LocalJob never_done = job_with(QStringLiteral("/m/b.mp4"), {{"status", "error"}});
  store().reset_job_for_retry(never_done.id, reset);
  EXPECT_FALSE(store().has_job_backup(never_done.id));

  // Deleting the job deletes its copy.
  store().reset_job_for_retry(done.id, reset);
  // done has a pending copy here, and deletion must take it along with the row.
  store().delete_jobs_completely({done.id});
  Connection connection(db_path());
  Statement left = connection.prepare("SELECT count(*) FROM local_job_backups");
  ASSERT_TRUE(left.step());
  EXPECT_EQ(left.integer(0), 0);
}

TEST_F(StoreTest, RecoveryGivesAnInterruptedRetryItsResultBack) {
  // A done job with a transcript is reset, so it has a copy, and is then left mid-run as
  // transcribing.
  const LocalJob retried = job_with(QStringLiteral("/m/r.mp4"), {{"status", "done"}, {"transcript", "Было."}});
  store().reset_job_for_retry(retried.id, {{"status", "queued"}, {"transcript", ""}});
  store().update_job(retried.id, {{"status", "transcribing"}});
  // An active job with no copy, for comparison.
  const LocalJob fresh = job_with(QStringLiteral("/m/f.mp4"), {{"status", "processing"}});

  // Both active jobs count, whether their copy was restored or they were failed.
  EXPECT_EQ(store().recover_interrupted_jobs(), 2);
  const LocalJob back = store().get_job(retried.id);
  EXPECT_EQ(back.status, QStringLiteral("done"));
  EXPECT_EQ(back.transcript, QStringLiteral("Было."));
  EXPECT_EQ(back.error, kRecoveryText);
  // The restored job gets the recovery text as its error and the retry-failed message.
  EXPECT_EQ(back.message, QStringLiteral("Повтор не удался, сохранен прежний результат."));
  EXPECT_EQ(store().get_job(fresh.id).status, QStringLiteral("error"));
  EXPECT_FALSE(store().has_job_backup(retried.id));
}

// The window polls and both workers write at the same time, each on its own connection; the
// 5 s lock wait must serialise them without losing a write or failing one.
TEST_F(StoreTest, ThreeThreadsUpdatingTheirOwnJobsLoseNothing) {
  // A transcript of about 30000 characters makes each write large.
  const QString big = QStringLiteral("слово ").repeated(5000);
  // The jobs, and with them the lazily opened store, are made before the threads start, so the
  // threads never emplace it.
  const LocalJob jobs[3] = {job_with("/m/gui.mp4", {}), job_with("/m/job.mp4", {}), job_with("/m/speaker.mp4", {})};
  // Each thread writes in a loop for three seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::mutex failures_mutex;
  QStringList failures;
  // Each thread writes only its own element. The values are read only after join.
  int last_written[3] = {0, 0, 0};

  auto work = [&](int which) {
    try {
      int n = 0;
      while (std::chrono::steady_clock::now() < until) {
        // n gives each write a distinct mark, so the last write can be told apart from earlier
        // ones.
        ++n;
        const QString mark = QString::number(n);
        const LocalJob written = store().update_job(jobs[which].id, {{"message", mark}, {"transcript", big + mark}});
        // The returned row must be the one just written. Any mix with another thread's write or an
        // older one fails the test.
        if (written.message != mark || !written.transcript.endsWith(mark)) {
          throw std::runtime_error("update returned another value");
        }
        last_written[which] = n;
        // Only thread 0 also lists, standing in for the window's polling.
        if (which == 0 && store().list_jobs(200).size() != 3) {
          throw std::runtime_error("listing lost a job");
        }
      }
    } catch (const std::exception& e) {
      // A failure ends that thread's loop, and its text is kept under the mutex for the report.
      const std::lock_guard lock(failures_mutex);
      failures.append(QString::fromUtf8(e.what()));
    }
  };
  std::thread gui(work, 0), worker(work, 1), speaker(work, 2);
  gui.join();
  worker.join();
  speaker.join();

  EXPECT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
  for (int i = 0; i < 3; ++i) {
    // Each thread wrote at least once, and its stored row holds its last mark in both columns.
    EXPECT_GT(last_written[i], 0);
    const LocalJob stored = store().get_job(jobs[i].id);
    EXPECT_EQ(stored.message, QString::number(last_written[i]));
    EXPECT_EQ(stored.transcript, big + QString::number(last_written[i]));
  }
}

// ---- cleanup listing ----

TEST_F(StoreTest, CleanupCountsEachExistingFileOnceNewestFirst) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << "QFile::link makes a shortcut (.lnk) on Windows, a file of its own, not a second name";
#endif
  // Sizes of 100, 20 and 7 bytes add up to the expected 127.
  const QString source = make_file("media/lecture.mp4", 100);
  const QString audio = make_file("audio/lecture.mp3", 20);
  // created_at 1.0 makes this job the older one. Its full transcript points at a file that is
  // never made.
  const LocalJob first =
      job_with(source, {{"created_at", 1.0}, {"audio_path", audio}, {"full_transcript_path", dir.file("gone.md")}});
  // The screenshot lies in the folder named after the job's id.
  const QString shot = make_file(QStringLiteral("shots/%1/1.png").arg(first.id), 7);
  const QString same_source_again = dir.file("media/link.mp4");
  // A hard link to the source, listed again as a screenshot: two names for one file, which must be
  // counted once.
  ASSERT_TRUE(QFile::link(source, same_source_again));
  store().update_job(first.id, {{"screenshots_json", screenshots_json({shot, same_source_again})}});
  // A job whose source does not exist and whose audio path is empty text, leaving nothing to
  // count.
  const LocalJob empty =
      job_with(dir.file("missing.mp4"), {{"created_at", 2.0}, {"status", "error"}, {"audio_path", ""}});

  const std::vector<JobCleanupItem> items = store().list_job_cleanup();
  ASSERT_EQ(items.size(), 2u);
  const JobCleanupItem& newest = items[0];
  EXPECT_EQ(newest.job_id, empty.id);
  EXPECT_EQ(newest.status, QStringLiteral("error"));
  EXPECT_EQ(newest.existing_files, 0);
  EXPECT_EQ(newest.size_bytes, 0);
  const JobCleanupItem& older = items[1];
  EXPECT_EQ(older.job_id, first.id);
  EXPECT_EQ(older.original_filename, QStringLiteral("lecture.mp4"));
  EXPECT_EQ(older.status, QStringLiteral("queued"));
  // Three existing files: the source (its link not counted again), the audio and the screenshot.
  // The absent transcript is skipped, giving 100 + 20 + 7 = 127 bytes.
  EXPECT_EQ(older.existing_files, 3);
  EXPECT_EQ(older.size_bytes, 127);
}

TEST_F(StoreTest, CleanupFailsOnAScreenshotListThatIsNotJson) {
  // A JSON array cut off before its closing bracket.
  job_with("/m/a.mp4", {{"screenshots_json", "[\"/s/1.png\""}});
  EXPECT_THROW(store().list_job_cleanup(), JobDataError);
}

// 501 rows inserted directly in one transaction, each with created_at equal to its number.
TEST_F(StoreTest, ListingLimitsHoldOverManyJobs) {
  // Opening the store first creates the table that the raw inserts need.
  store();
  {
    Connection connection(db_path());
    sqlite::Transaction transaction(connection);
    Statement insert = connection.prepare(
        "INSERT INTO local_jobs (id, source_path, original_filename, provider, status, "
        "created_at, updated_at) VALUES (?, '/m/a.mp4', 'a.mp4', 'deepgram', 'done', ?, ?)");
    for (int i = 1; i <= 501; ++i) {
      // The statement is reset before reuse. Bind positions count from 1.
      insert.reset();
      insert.bind(1, QStringLiteral("job%1").arg(i)).bind(2, double(i)).bind(3, double(i));
      insert.run();
    }
    transaction.commit();
  }
  // With no limit given, the listing stops at 100 rows, newest first, so job501 leads.
  EXPECT_EQ(store().list_jobs().size(), 100u);
  EXPECT_EQ(store().list_jobs().front().id, QStringLiteral("job501"));
  // The cleanup list reaches every job: files of old jobs can be removed from the window too.
  const std::vector<JobCleanupItem> items = store().list_job_cleanup();
  // The cleanup list has no such cap, from job501 down to job1.
  ASSERT_EQ(items.size(), 501u);
  EXPECT_EQ(items.front().job_id, QStringLiteral("job501"));
  EXPECT_EQ(items.back().job_id, QStringLiteral("job1"));
}

// ---- complete deletion ----

TEST_F(StoreTest, DeletionTrashesASharedSourceOnceAndRemovesEveryMadeFileAndRow) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << kNoTestTrash;
#endif
  // One source file shared by two jobs.
  const QString source = make_file("media/shared.mp4");
  const LocalJob a =
      job_with(source, {{"audio_path", make_file("audio/a.mp3")}, {"full_transcript_path", make_file("archive/a.md")}});
  const LocalJob b = job_with(source, {{"audio_path", make_file("audio/b.mp3")}});
  // The shared source appears once among the source files.
  EXPECT_EQ(store().job_source_files({a.id, b.id}), QStringList{source});

  // files_removed is 3 (a.mp3, a.md and b.mp3). The shared source is trashed once and counted
  // apart.
  const DeletionTotals result = store().delete_jobs_completely({a.id, b.id});
  EXPECT_EQ(result, (DeletionTotals{
                        .files_removed = 3, .jobs_removed = 2, .sources_trashed = 1, .sources_kept = QStringList()}));
  EXPECT_EQ(deletion_result_text(result),
            QStringLiteral("Удалено файлов: 3. Удалено записей: 2.\nИсходные записи перемещены в корзину: 1."));
  EXPECT_TRUE(store().list_jobs().empty());
  for (const char* name : {"media/shared.mp4", "audio/a.mp3", "audio/b.mp3", "archive/a.md"}) {
    EXPECT_FALSE(QFileInfo::exists(dir.file(name))) << name;
  }
  // The recording itself is in the trash, whole.
  EXPECT_EQ(read_bytes(trashed("shared.mp4")), QByteArray(10, 'x'));
  // Made files are removed outright, not trashed.
  EXPECT_FALSE(QFileInfo::exists(trashed("a.mp3")));
}

TEST_F(StoreTest, ASourceTheTrashRefusesStaysAndTheJobIsStillRemoved) {
  // No trash can be made here: the data folder of this home is a file.
  write_bytes(trash.data_home(), "not a folder");
  const QString source = make_file("media/lecture.mp4");
  const LocalJob job = job_with(source, {{"audio_path", make_file("audio/l.mp3")}});
  // The audio still goes and the row is removed. The source is reported as kept, written with
  // native separators.
  const DeletionTotals result = store().delete_jobs_completely({job.id});
  EXPECT_EQ(result, (DeletionTotals{.files_removed = 1,
                                    .jobs_removed = 1,
                                    .sources_trashed = 0,
                                    .sources_kept = QStringList{QDir::toNativeSeparators(source)}}));
  // The refused source stays where it was.
  EXPECT_TRUE(QFileInfo::exists(source));
  EXPECT_FALSE(QFileInfo::exists(dir.file("audio/l.mp3")));
  EXPECT_THROW(store().get_job(job.id), JobNotFoundError);
  // The result text ends with the list of kept sources.
  EXPECT_TRUE(deletion_result_text(result).endsWith(
      QStringLiteral("\nКорзина не приняла исходные записи, они остались на месте:\n") +
      QDir::toNativeSeparators(source)));
}

TEST_F(StoreTest, DeletionTakesTheJobsScreenshotFolderWhole) {
  // The source never exists, so nothing is trashed.
  const LocalJob job = job_with(dir.file("gone.mp4"), {});
  const QString own = make_file(QStringLiteral("shots/%1/1.png").arg(job.id));
  // A file in a subfolder of the job's folder that the screenshot list does not name.
  make_file(QStringLiteral("shots/%1/sub/not-listed.txt").arg(job.id));
  // A listed screenshot outside the job's folder, beside a file that is not listed.
  const QString elsewhere = make_file("shots/other/2.png");
  const QString neighbour = make_file("shots/other/keep.txt");
  store().update_job(job.id, {{"screenshots_json", screenshots_json({own, elsewhere})}});

  const DeletionTotals result = store().delete_jobs_completely({job.id});
  // The count is 2, although the job's folder also held an unlisted file.
  EXPECT_EQ(result, (DeletionTotals{
                        .files_removed = 2, .jobs_removed = 1, .sources_trashed = 0, .sources_kept = QStringList()}));
  // The job's folder goes whole, subfolder included.
  EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("shots/%1").arg(job.id))));
  EXPECT_FALSE(QFileInfo::exists(elsewhere));
  // Only the listed file leaves the other folder.
  EXPECT_TRUE(QFileInfo::exists(neighbour));
}

TEST_F(StoreTest, DeletionStopsAtAMissingIdBeforeAnythingGoes) {
  const LocalJob first = job_with(make_file("media/first.mp4"), {});
  const LocalJob third = job_with(make_file("media/third.mp4"), {});

  try {
    // The missing id sits between two valid ones. The call must fail before touching first, which
    // comes ahead of it.
    store().delete_jobs_completely({first.id, QStringLiteral("missing"), third.id});
    FAIL() << "deleting a missing job succeeded";
  } catch (const JobNotFoundError& e) {
    EXPECT_EQ(e.job_id(), QStringLiteral("missing"));
  }
  // No job is left with its row while its original is in the trash.
  EXPECT_TRUE(QFileInfo::exists(first.source_path));
  EXPECT_FALSE(QFileInfo::exists(trashed("first.mp4")));
  EXPECT_EQ(store().get_job(first.id), first);
  EXPECT_TRUE(QFileInfo::exists(third.source_path));
  // Both rows remain.
  EXPECT_EQ(store().list_jobs().size(), 2u);
}

TEST_F(StoreTest, ADeletionCutShortIsCompletedByTheNextOne) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << kNoTestTrash;
#endif
  // What a program killed in the middle of a deletion leaves: the job marked, its original in the
  // trash, one of its files gone, its row and the other file still there.
  const LocalJob cut = job_with(make_file("media/cut.mp4"), {{"audio_path", make_file("audio/cut.mp3")},
                                                             {"full_transcript_path", make_file("archive/cut.md")}});
  // The job this deletion asks for.
  const LocalJob other = job_with(make_file("media/other.mp4"), {{"audio_path", make_file("audio/other.mp3")}});
  // A job outside both deletions that must survive.
  const LocalJob kept = job_with(make_file("media/kept.mp4"), {});
  {
    // A row in local_job_deletions marks cut as being deleted.
    sqlite::Connection db(db_path());
    db.execute("INSERT INTO local_job_deletions (job_id) VALUES ('" + cut.id.toStdString() + "')");
  }
  // Its source is already in the trash, as a cut-short deletion leaves it.
  ASSERT_TRUE(move_to_trash(cut.source_path));
  ASSERT_TRUE(QFile::remove(dir.file("audio/cut.mp3")));
  // Marking alone leaves the row unchanged.
  ASSERT_EQ(store().get_job(cut.id), cut);

  // The next deletion, of another job, completes it first.
  const DeletionTotals result = store().delete_jobs_completely({other.id});
  // 2 is the marked job finished plus the one requested.
  EXPECT_EQ(result.jobs_removed, 2);
  EXPECT_THROW(store().get_job(cut.id), JobNotFoundError);
  EXPECT_THROW(store().get_job(other.id), JobNotFoundError);
  EXPECT_FALSE(QFileInfo::exists(dir.file("archive/cut.md")));
  // cut's source stays in the trash. Completion goes on although that source is already gone from
  // its place.
  EXPECT_TRUE(QFileInfo::exists(trashed("cut.mp4")));
  EXPECT_EQ(store().get_job(kept.id), kept);
  EXPECT_TRUE(QFileInfo::exists(kept.source_path));
  // Nothing is left marked.
  EXPECT_EQ(store().complete_interrupted_deletions(), 0);

  // At start the service does the same.
  const LocalJob again = job_with(make_file("media/again.mp4"), {{"audio_path", make_file("audio/again.mp3")}});
  {
    sqlite::Connection db(db_path());
    db.execute("INSERT INTO local_job_deletions (job_id) VALUES ('" + again.id.toStdString() + "')");
  }
  // The count is the number of marked jobs finished.
  EXPECT_EQ(store().complete_interrupted_deletions(), 1);
  EXPECT_THROW(store().get_job(again.id), JobNotFoundError);
  EXPECT_FALSE(QFileInfo::exists(dir.file("audio/again.mp3")));
  // This time the source goes to the trash during completion.
  EXPECT_TRUE(QFileInfo::exists(trashed("again.mp4")));
}

TEST_F(StoreTest, DeletionEdgeCases) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << kNoTestTrash;
#endif
  // A job with no files on disk.
  const LocalJob no_files = job_with(dir.file("never-existed.mp4"), {});
  const LocalJob twice = job_with(make_file("media/twice.mp4"), {});
  const LocalJob untouched = job_with(make_file("media/keep.mp4"), {});

  // Builds totals with no kept sources.
  const auto result = [](qlonglong files, qlonglong jobs, qlonglong trashed) {
    return DeletionTotals{
        .files_removed = files, .jobs_removed = jobs, .sources_trashed = trashed, .sources_kept = QStringList()};
  };
  // An empty id list changes nothing.
  EXPECT_EQ(store().delete_jobs_completely({}), result(0, 0, 0));
  // A job whose files are all absent still loses its row.
  EXPECT_EQ(store().delete_jobs_completely({no_files.id}), result(0, 1, 0));
  // The same id given twice counts as one job and one trashed source.
  EXPECT_EQ(store().delete_jobs_completely({twice.id, twice.id}), result(0, 1, 1));
  const std::vector<LocalJob> left = store().list_jobs();
  ASSERT_EQ(left.size(), 1u);
  // Only the untouched job remains.
  EXPECT_EQ(left[0], untouched);
  EXPECT_TRUE(QFileInfo::exists(untouched.source_path));
}
