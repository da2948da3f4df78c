// Search over the job store on real database files: the index the triggers keep, word forms,
// phrases, ranking, the migration of a database written before the index, and the hits of a job.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include <map>

#include "core/transcript_outputs.h"
#include "store/search.h"
#include "store/sqlite.h"
#include "store/storage.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::sqlite::Connection;
using glasopis::sqlite::Statement;
using glasopis::testing::TempDir;
using json = nlohmann::ordered_json;

namespace {

class SearchTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Path of the database file inside the temporary directory; the store, the raw Connection
  // objects and the Python script all open this same file.
  QString db_path() const { return dir.file(QStringLiteral("data/local-transcriber.sqlite")); }
  // Opens the store on the first call and reuses it afterwards. Opening is what builds a missing
  // or outdated index, so a test that reshapes the database by hand must do so before the first
  // call here.
  LocalJobStore& store() {
    if (!store_) store_.emplace(db_path());
    return *store_;
  }
  // Creates a job whose source path is /media/ plus the name, so the name becomes the searchable
  // file name (Синтаксис.mp3 is found by синтаксиса). Then applies the fields and returns the
  // updated job, so search_hits sees the stored transcript and outputs.
  LocalJob job_with(const QString& name, const JobFields& fields) {
    const LocalJob job = store().create_job(QStringLiteral("/media/") + name, QStringLiteral("deepgram"));
    return store().update_job(job.id, fields);
  }
  // Parses the typed text and searches the fixture's store; the limit caps the number of results,
  // 50 unless given.
  std::vector<SearchResult> find(const QString& query, int limit = 50) {
    return search_jobs(store(), parse_search_query(query), limit);
  }
  // Job ids in result order, so comparing the list checks the ranking as well as which jobs were
  // found.
  QStringList found_ids(const QString& query) {
    QStringList ids;
    for (const SearchResult& result : find(query)) ids << result.job.id;
    return ids;
  }

 private:
  // Kept empty until store() first runs, which lets a test edit the database file before the store
  // opens it.
  std::optional<LocalJobStore> store_;
};

// Builds a word-record array in the shape words_json holds: each word has a start and an end 0.3 s
// later, e.g. {"лекция", 7.25} gives start 7.25 and end 7.55.
QString words_json(const std::vector<std::pair<const char*, double>>& words) {
  json list = json::array();
  for (const auto& [word, start] : words) list.push_back({{"word", word}, {"start", start}, {"end", start + 0.3}});
  return QString::fromStdString(list.dump());
}

// Cuts each highlighted span out of the snippet by its start and length, so tests compare the
// marked words rather than offsets.
QStringList highlighted(const SearchHit& hit) {
  QStringList words;
  for (const HitSpan& span : hit.highlights) words << hit.snippet.mid(span.start, span.length);
  return words;
}

}  // namespace

// Each phrase is a list of lower-cased words plus a flag set by a trailing *, which marks the last
// word, or the whole quoted phrase, as a prefix.
TEST(SearchQueryParsing, SplitsWordsPhrasesAndPrefixes) {
  struct Case {
    const char* typed;
    std::vector<SearchPhrase> phrases;
  };
  // The cases show several rules. Runs of spaces collapse and ё becomes е. Punctuation splits a
  // word, so covid-19 becomes a two-word phrase. An unclosed quote still makes a phrase. Operator
  // words such as AND, OR and NEAR( become plain lower-case words. Input made only of punctuation
  // and an empty quote gives no phrase.
  const std::vector<Case> cases = {
      {"Лекции  ЁЛКА", {{{"лекции"}, false}, {{"елка"}, false}}},
      {"\"Машинное обучение\" данн*", {{{"машинное", "обучение"}, false}, {{"данн"}, true}}},
      {"covid-19", {{{"covid", "19"}, false}}},
      {"\"незакрытая фраза", {{{"незакрытая", "фраза"}, false}}},
      {"\"фраза целиком\"* конец", {{{"фраза", "целиком"}, true}, {{"конец"}, false}}},
      {"AND OR NEAR(x", {{{"and"}, false}, {{"or"}, false}, {{"near", "x"}, false}}},
      {"!!! -- \"\" *", {}},
      // Accents are no part of a word: a stress mark or a diacritic goes, a breve makes "й".
      {"ле\u0301кция Café", {{{"лекция"}, false}, {{"cafe"}, false}}},
      {"и\u0306од", {{{"йод"}, false}}},
  };
  for (const Case& c : cases) {
    const SearchQuery query = parse_search_query(QString::fromUtf8(c.typed));
    EXPECT_EQ(query.phrases, c.phrases) << c.typed;
  }
}

// Every row: a transcript, a query, whether the job is found. The same query must find the same
// hits outside SQLite, and the index must count as many as it finds.
TEST_F(SearchTest, WordFormsPhrasesAndPrefixesMatchAsTheIndexSays) {
  struct Case {
    const char* transcript;
    const char* query;
    bool found;
  };
  // Word forms match through a shared stem: лекции finds лекция and recognitions finds
  // recognition. A bare fragment such as лекц matches nothing, while лекци* does. Quoted words
  // must stand next to each other in the typed order, and every unquoted word must appear
  // somewhere in the job.
  const std::vector<Case> cases = {
      {"Сегодняшняя лекция про дроби", "лекции", true},
      {"Сегодняшняя лекция про дроби", "лекцию", true},
      {"Сегодняшняя лекция про дроби", "лекциями", true},
      {"Мы говорили о лекциях вчера", "лекция", true},
      {"ЛЕКЦИЯ ПО ХИМИИ", "Лекция химия", true},
      {"Лекция про дроби", "лекция кошка", false},
      {"Лекция про дроби", "лектор", false},
      {"В лесу росла ёлка", "елки", true},
      {"В лесу росла елка", "ЁЛКУ", true},
      {"This talk is about speech recognition", "recognitions", true},
      {"We recognized the pattern", "recognize", true},
      {"She was running late", "runs", true},
      {"Лекционный зал открыт", "лекц", false},
      {"Лекционный зал открыт", "лекци*", true},
      {"Распознавание речи", "распозн*", true},
      {"Введение в машинное обучение и данные", "\"машинного обучения\"", true},
      {"Введение в машинное обучение и данные", "\"обучение машинное\"", false},
      {"Введение в машинное обучение и данные", "машинное данные", true},
      {"Введение в машинное обучение и данные", "\"машинное данные\"", false},
      {"Введение в машинное обучение и данные", "\"в машин\"*", true},
      {"Версия covid-19 и прочее", "covid-19", true},
      {"Версия covid 21 и прочее", "covid-19", false},
      // A prefix matches what was typed, not the stem made of it.
      {"Студенты пришли", "студенто*", false},
      {"Студенты пришли", "студент*", true},
      {"Студенты пришли", "студенты*", true},
      {"Лекционный зал открыт", "\"лекционный з\"*", true},
      {"Лекционный зал открыт", "\"лекционного з\"*", true},
      {"Лекционный зал открыт", "\"лекционный о\"*", false},
      // Stress marks and diacritics neither block nor make a match; "й" stays a letter of its own.
      {"Сегодняшняя лекция про дроби", "ле\u0301кция", true},
      {"Сегодняшняя ле\u0301кция про дроби", "лекции", true},
      {"Сегодняшняя ле\u0301кция про дроби", "ле\u0301кц*", true},
      {"Сегодняшняя лѐкция про дроби", "лекцию", true},
      {"Мы пьём йогурт", "и\u0306огурт", true},
      {"Мы пьём иогурт", "йогурт", false},
      {"Un café noir", "cafe", true},
      {"Un cafe noir", "CAFÉ", true},
  };
  // Each case makes a fresh job and checks both paths: search_jobs over the database, with a limit
  // of 1000 so the job is never cut off, and search_hits on the job alone.
  for (const Case& c : cases) {
    const LocalJob job = job_with(QStringLiteral("job.mp3"), {{QStringLiteral("transcript"), c.transcript}});
    const SearchQuery query = parse_search_query(QString::fromUtf8(c.query));
    const std::vector<SearchResult> results = search_jobs(store(), query, 1000);
    const auto result =
        std::find_if(results.begin(), results.end(), [&](const SearchResult& r) { return r.job.id == job.id; });
    EXPECT_EQ(result != results.end(), c.found) << c.transcript << " / " << c.query;
    const std::vector<SearchHit> hits = search_hits(job, query);
    EXPECT_EQ(!hits.empty(), c.found) << c.transcript << " / " << c.query;
    if (result != results.end()) {
      // The count the index reports for a job must equal the number of hits search_hits builds, so
      // the result list and the job's own view agree.
      EXPECT_EQ(result->hit_count, static_cast<int>(hits.size())) << c.transcript << " / " << c.query;
    }
    // Each case stands alone.
    store().delete_jobs_completely({job.id});
  }
}

// The index must follow jobs created, updated and deleted through the store, and rows changed by
// plain SQL on a separate connection.
TEST_F(SearchTest, TriggersFollowEveryWriteIncludingOnesMadeOutsideTheStore) {
  const LocalJob job = job_with(QStringLiteral("Вводная.mp3"), {{QStringLiteral("transcript"), "про дроби"}});
  const LocalJob other = job_with(QStringLiteral("other.mp3"), {{QStringLiteral("transcript"), "про графы"}});
  // вводной matches only through the file name Вводная.mp3, since neither transcript contains the
  // word.
  EXPECT_EQ(found_ids(QStringLiteral("вводной")), QStringList{job.id});
  EXPECT_EQ(found_ids(QStringLiteral("дробь")), QStringList{job.id});

  // A status change leaves the index alone; a new transcript replaces the old words.
  store().update_job(job.id, {{QStringLiteral("status"), "done"}});
  // The old transcript's words leave the index. The next query needs интегралов from the
  // transcript and ряд from the faq, so the words of one query may match in different fields of
  // the same job.
  store().update_job(job.id,
                     {{QStringLiteral("transcript"), "про интегралы"}, {QStringLiteral("faq"), "Вопрос о рядах"}});
  EXPECT_TRUE(found_ids(QStringLiteral("дробь")).isEmpty());
  EXPECT_EQ(found_ids(QStringLiteral("интегралов ряд")), QStringList{job.id});

  // Another program writing plain SQL is indexed all the same.
  {
    // A connection of its own, outside the store, so only the database triggers can index these
    // writes; it closes at the end of the block.
    Connection connection(db_path());
    Statement update = connection.prepare("UPDATE local_jobs SET guide = ? WHERE id = ?");
    update.bind(1, QStringLiteral("Руководство по матрицам")).bind(2, other.id);
    update.run();
    Statement insert = connection.prepare(
        "INSERT INTO local_jobs (id, source_path, original_filename, provider, status, created_at, updated_at, "
        "transcript) VALUES ('outside', '/x.mp3', 'x.mp3', 'deepgram', 'done', 1, 1, 'матрица поворота')");
    insert.run();
  }
  // One match comes from the guide that was set on other (матрицам), the other from the transcript
  // of the inserted row (матрица).
  EXPECT_EQ(found_ids(QStringLiteral("матрицы")).size(), 2);

  // The store deletes the row it never created as well; the deleted rows' words go, while job
  // keeps its own.
  store().delete_jobs_completely({other.id, QStringLiteral("outside")});
  EXPECT_TRUE(found_ids(QStringLiteral("матрицы")).isEmpty());
  EXPECT_EQ(found_ids(QStringLiteral("интегралы")), QStringList{job.id});
}

// Python's sqlite3 knows nothing of the program's tokenizer: its writes must go in all the same,
// and the index must drop exactly the words it held, however often a field changed in between.
TEST_F(SearchTest, AProgramWithoutTheTokenizerWritesFreelyAndTheIndexCatchesUp) {
  // Skipped when no Python interpreter is available.
  if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  // kept also has a summary, so that the script's emptying of it is checked too.
  const LocalJob kept = job_with(QStringLiteral("kept.mp3"), {{QStringLiteral("transcript"), "про дроби"},
                                                              {QStringLiteral("summary"), "итоги про корни"}});
  const LocalJob gone = job_with(QStringLiteral("gone.mp3"), {{QStringLiteral("transcript"), "про графы"}});
  ASSERT_EQ(found_ids(QStringLiteral("дробь")), QStringList{kept.id});

  // In one transaction the script updates kept twice (the second time also emptying the summary),
  // deletes gone, inserts outside and updates it at once. Only the last value of each field may
  // remain searchable.
  const char* script = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE local_jobs SET transcript = 'про степени' WHERE id = ?", (sys.argv[2],))
db.execute("UPDATE local_jobs SET transcript = 'про логарифмы', summary = '' WHERE id = ?", (sys.argv[2],))
db.execute("DELETE FROM local_jobs WHERE id = ?", (sys.argv[3],))
db.execute("INSERT INTO local_jobs (id, source_path, original_filename, provider, status, created_at, "
           "updated_at, transcript) VALUES ('outside', '/x.mp3', 'x.mp3', 'deepgram', 'done', 1, 1, 'про графы')")
db.execute("UPDATE local_jobs SET transcript = 'про матрицы' WHERE id = 'outside'")
db.commit()
)py";
  QProcess python;
  // Merges stderr into stdout, so a Python traceback shows in the failure message below.
  python.setProcessChannelMode(QProcess::MergedChannels);
  // The script reads the database path, kept's id and gone's id as sys.argv[1], [2] and [3].
  python.start(QStringLiteral("python3"),
               {QStringLiteral("-c"), QString::fromUtf8(script), db_path(), kept.id, gone.id});
  // Waits up to 30 s; a timeout or a non-zero exit stops the test, since the checks below would
  // mean nothing.
  ASSERT_TRUE(python.waitForFinished(30000));
  ASSERT_EQ(python.exitCode(), 0) << python.readAll().toStdString();

  // Every value that was overwritten or deleted: дроби and степени from kept's transcripts, корни
  // from its emptied summary, графы from the deleted job and from outside's first transcript.
  for (const char* word : {"дробь", "степень", "корни", "графы"}) {
    EXPECT_TRUE(found_ids(QString::fromUtf8(word)).isEmpty()) << word;
  }
  EXPECT_EQ(found_ids(QStringLiteral("логарифм")), QStringList{kept.id});
  EXPECT_EQ(found_ids(QStringLiteral("матрицы")), QStringList{QStringLiteral("outside")});
  // Nothing is left to catch up.
  Connection connection(db_path());
  // step() is false when the query yields no row, so no queued change is left in the pending
  // table.
  EXPECT_FALSE(connection.prepare("SELECT 1 FROM local_jobs_search_pending").step());
}

TEST_F(SearchTest, OpeningADatabaseWithoutTheIndexBuildsItAndLeavesTheJobTableAsItWas) {
  // The stored CREATE TABLE text of the job table, read before and after the migration to show it
  // is untouched.
  const char* table_sql = "SELECT sql FROM sqlite_schema WHERE name = 'local_jobs'";
  QString before;
  {
    // A database as an earlier version left it: the table and its rows, no index.
    { const LocalJobStore created(db_path()); }
    // Drops the three triggers and all three index tables, leaving only local_jobs and its rows.
    Connection connection(db_path());
    connection.execute(
        "DROP TRIGGER local_jobs_search_insert; DROP TRIGGER local_jobs_search_update; "
        "DROP TRIGGER local_jobs_search_delete; DROP TABLE local_jobs_search; DROP TABLE local_jobs_search_docs; "
        "DROP TABLE local_jobs_search_pending");
    // Three rows written while no trigger exists, so only the build on opening can index them.
    // Their ids are old-0 to old-2, their file names Лекция 0.mp3 to Лекция 2.mp3, their
    // transcripts mention деревья, and each summary is Итоги.
    for (int i = 0; i < 3; ++i) {
      Statement insert = connection.prepare(
          "INSERT INTO local_jobs (id, source_path, original_filename, provider, status, created_at, updated_at, "
          "transcript, summary) VALUES (?, '/m.mp3', ?, 'deepgram', 'done', ?, ?, ?, 'Итоги')");
      insert.bind(1, QStringLiteral("old-%1").arg(i))
          .bind(2, QStringLiteral("Лекция %1.mp3").arg(i))
          .bind(3, i)
          .bind(4, i)
          .bind(5, QStringLiteral("Рассказ номер %1 про деревья").arg(i));
      insert.run();
    }
    Statement table = connection.prepare(table_sql);
    ASSERT_TRUE(table.step());
    before = table.text(0);
  }

  // The first store() call opens the store here and must index all three rows written without
  // triggers.
  EXPECT_EQ(found_ids(QStringLiteral("дерево")).size(), 3);
  // The query matches лекции in the file name and итог in the summary, across two fields of each
  // row.
  EXPECT_EQ(find(QStringLiteral("лекции итог")).size(), 3);
  // Opening again neither builds nor counts twice.
  LocalJobStore again(db_path());
  // A second store opened on the same file. Each row says деревья once, in its transcript, so a
  // hit_count of 1 shows the rows were not indexed twice.
  const std::vector<SearchResult> results = search_jobs(again, parse_search_query(QStringLiteral("деревья")), 10);
  ASSERT_EQ(results.size(), 3u);
  for (const SearchResult& result : results) EXPECT_EQ(result.hit_count, 1);

  Connection connection(db_path());
  Statement table = connection.prepare(table_sql);
  ASSERT_TRUE(table.step());
  EXPECT_EQ(table.text(0), before);
}

TEST_F(SearchTest, FileNameAndTranscriptRankAboveTheOutputs) {
  // Forty filler words in both fields give every job fields of about the same length, so only the
  // field holding синтаксис decides the order.
  const QString filler = QStringLiteral("слово ").repeated(40);
  const LocalJob in_summary = job_with(QStringLiteral("a.mp3"), {{QStringLiteral("transcript"), filler},
                                                                 {QStringLiteral("summary"), filler + "синтаксис"}});
  const LocalJob in_transcript =
      job_with(QStringLiteral("b.mp3"),
               {{QStringLiteral("transcript"), filler + "синтаксис"}, {QStringLiteral("summary"), filler}});
  const LocalJob in_name = job_with(QStringLiteral("Синтаксис.mp3"),
                                    {{QStringLiteral("transcript"), filler}, {QStringLiteral("summary"), filler}});
  // The order is the file name first, then the transcript, then the summary.
  EXPECT_EQ(found_ids(QStringLiteral("синтаксиса")), QStringList({in_name.id, in_transcript.id, in_summary.id}));
  // A limit of 2 cuts the three matching jobs to two.
  EXPECT_EQ(find(QStringLiteral("синтаксис"), 2).size(), 2u);
  // An empty query gives no results at all.
  EXPECT_TRUE(find(QString()).empty());
}

// The search ranks with its own bm25, which reads the index's position lists directly; it must
// give what SQLite's bm25() gives with the same weights, for words, phrases and prefixes spread
// over several fields and far into long texts.
TEST_F(SearchTest, TheRankIsSqliteBm25) {
  // Three hundred filler words push the matches far into the texts.
  const QString filler = QStringLiteral("слово ").repeated(300);
  job_with(QStringLiteral("Лекция о деревьях.mp3"),
           {{QStringLiteral("transcript"), filler + "деревья растут " + filler + "дерево растет"},
            {QStringLiteral("faq"), "Почему растут деревья?"},
            {QStringLiteral("subtitles"), filler.repeated(3) + "деревьям"}});
  job_with(QStringLiteral("b.mp3"), {{QStringLiteral("transcript"), "деревья растут"}});
  job_with(QStringLiteral("c.mp3"), {{QStringLiteral("post"), filler + "дерево " + filler + "растет деревом"}});
  job_with(QStringLiteral("d.mp3"), {{QStringLiteral("summary"), "ничего общего"}});
  // Eleven weights, one for each column of the index: 10 for the file name, 5 for the transcript,
  // 1 for each other field.
  const std::string weights = "10, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1";
  Connection connection(db_path());
  // Run before the index is queried directly, since this query does not go through search_jobs.
  search_index::catch_up(connection);
  for (const char* expression :
       {"\"деревья\"", "\"деревья\" AND \"растут\"", "\"деревья растут\"", "\"дер\"*", "\"слово\""}) {
    Statement both =
        connection.prepare("SELECT bm25(local_jobs_search, " + weights + "), glasopis_rank(local_jobs_search, " +
                           weights + ") FROM local_jobs_search WHERE local_jobs_search MATCH ?1");
    both.bind(1, QString::fromUtf8(expression));
    int rows = 0;
    while (both.step()) {
      ++rows;
      // The tolerance is relative to SQLite's score; std::abs is needed because FTS5's bm25 gives
      // values below zero. For example, a score of -2.5 allows a difference of up to 2.5e-9.
      EXPECT_NEAR(both.real(1), both.real(0), 1e-9 * std::abs(both.real(0))) << expression;
    }
    // Guards against a pass with no rows, when an expression matched nothing and no score was
    // compared.
    EXPECT_GT(rows, 0) << expression;
  }
}

// Each field holds лекция or лекции in its own format: word records for the transcript, [m:ss] and
// [h:mm:ss] lines, SRT blocks, speaker headings with times, and a plain summary.
TEST_F(SearchTest, HitsCarrySnippetsHighlightsAndTimes) {
  const LocalJob job = job_with(
      QStringLiteral("Лекция.mp3"),
      {{QStringLiteral("transcript"), "Это было в 2024 году,\nи лекция началась."},
       {QStringLiteral("words_json"), words_json({{"это", 0.5},
                                                  {"было", 0.9},
                                                  {"в", 1.2},
                                                  {"две", 1.4},
                                                  {"тысячи", 1.7},
                                                  {"двадцать", 2.0},
                                                  {"четвёртом", 2.4},
                                                  {"году", 2.9},
                                                  {"и", 3.3},
                                                  {"лекция", 7.25},
                                                  {"началась", 7.8}})},
       {QStringLiteral("timestamps"), "# Таймкоды\n\n- [00:05] вступление\n- [1:02:03] лекция о данных\n"},
       {QStringLiteral("subtitles"),
        "1\n00:00:01,000 --> 00:00:03,000\nпривет\n\n2\n00:01:10,500 --> 00:01:12,000\nэто лекция\nо данных\n"},
       {QStringLiteral("speakers"),
        "# Спикеры\n\n## SPEAKER_0 [00:00]\nпривет\n\n## SPEAKER_1 [02:15]\nсегодня лекция\n"},
       {QStringLiteral("summary"), "Кратко: лекции о данных."}});
  struct Expected {
    const char* field;
    std::optional<double> start;
    const char* snippet;
  };
  // A snippet starts no earlier than the hit's line and ends with its paragraph.
  const std::vector<Expected> expected = {
      {"original_filename", std::nullopt, "Лекция.mp3"},
      {"transcript", 7.25, "и лекция началась."},
      {"summary", std::nullopt, "Кратко: лекции о данных."},
      {"timestamps", 3723.0, "- [1:02:03] лекция о данных"},
      {"speakers", 135.0, "сегодня лекция"},
      {"subtitles", 70.5, "это лекция о данных"},
  };
  // лекцию shares a stem with both лекция and лекции, so every field matches.
  const std::vector<SearchHit> hits = search_hits(job, parse_search_query(QStringLiteral("лекцию")));
  ASSERT_EQ(hits.size(), expected.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].field, QLatin1String(expected[i].field));
    EXPECT_EQ(hits[i].start, expected[i].start) << expected[i].field;
    EXPECT_EQ(hits[i].snippet, QString::fromUtf8(expected[i].snippet)) << expected[i].field;
    // Each field has one occurrence, numbered from 0.
    EXPECT_EQ(hits[i].occurrence, 0);
    // Lower-cased because the file name writes Лекция; the summary holds the form лекции.
    EXPECT_EQ(highlighted(hits[i]).join(QLatin1Char('|')).toLower(),
              hits[i].field == QLatin1String("summary") ? QStringLiteral("лекции") : QStringLiteral("лекция"))
        << expected[i].field;
  }
  // Wraps each highlighted span of the summary snippet in the given opening and closing strings.
  EXPECT_EQ(mark_highlights(hits[2].snippet, hits[2].highlights, QStringLiteral("["), QStringLiteral("]")),
            QStringLiteral("Кратко: [лекции] о данных."));
}

TEST_F(SearchTest, NearbyOccurrencesMakeOneHitAndDistantOnesTwo) {
  QStringList words;
  json records = json::array();
  // Sixty words, one second apart; граф stands at positions 2, 5 and 40, so its starts are 2.0,
  // 5.0 and 40.0.
  for (int i = 0; i < 60; ++i) {
    const QString word = (i == 2 || i == 5 || i == 40) ? QStringLiteral("граф") : QStringLiteral("слово%1").arg(i);
    words << word;
    records.push_back({{"word", word.toStdString()}, {"start", i * 1.0}});
  }
  const LocalJob job =
      job_with(QStringLiteral("x.mp3"), {{QStringLiteral("transcript"), words.join(' ')},
                                         {QStringLiteral("words_json"), QString::fromStdString(records.dump())}});
  // The occurrences at 2 and 5 lie three words apart and make one hit with two highlights, at the
  // first one's time. The one at 40 makes a second hit with occurrence 1.
  const std::vector<SearchHit> hits = search_hits(job, parse_search_query(QStringLiteral("графы")));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(highlighted(hits[0]), QStringList({"граф", "граф"}));
  EXPECT_EQ(hits[0].start, 2.0);
  EXPECT_EQ(hits[1].occurrence, 1);
  EXPECT_EQ(hits[1].start, 40.0);
  // The snippet of the distant hit is cut on both sides and marked with ellipses; here it has six
  // words before граф and eight after.
  EXPECT_EQ(hits[1].snippet, QStringLiteral("…слово34 слово35 слово36 слово37 слово38 слово39 граф слово41 слово42 "
                                            "слово43 слово44 слово45 слово46 слово47 слово48…"));
  ASSERT_EQ(find(QStringLiteral("граф")).size(), 1u);
  // hit_count counts hits, 2, not the three occurrences.
  EXPECT_EQ(find(QStringLiteral("граф")).front().hit_count, 2);

  // The view finds the same hits in the same text.
  const std::vector<std::vector<HitSpan>> spans =
      find_search_hits(job.transcript, parse_search_query(QStringLiteral("граф")));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].size(), 2u);
  EXPECT_EQ(job.transcript.mid(spans[1][0].start, spans[1][0].length), QStringLiteral("граф"));
}

// A job that names the word in its file name ranks above one that only says it, however often.
TEST_F(SearchTest, AFileNameHitOutranksManyMentions) {
  const LocalJob said =
      job_with(QStringLiteral("b.mp3"),
               {{QStringLiteral("transcript"), QStringLiteral("тессеракт и снова тессеракт. ").repeated(3)}});
  const LocalJob named = job_with(QStringLiteral("Тессеракт.mp3"), {{QStringLiteral("transcript"), "про кубы"}});
  EXPECT_EQ(found_ids(QStringLiteral("тессеракт")), QStringList({named.id, said.id}));
  // A prefix query gives the same order.
  EXPECT_EQ(found_ids(QStringLiteral("тессер*")), QStringList({named.id, said.id}));
}

// An index made by an earlier tokenizer is built again when the database opens: its tokens would
// miss what the current one finds.
TEST_F(SearchTest, AnIndexOfAnEarlierTokenizerIsBuiltAgain) {
  // The stress mark must be stripped by the rebuilt index for лекция to match.
  const LocalJob job =
      job_with(QStringLiteral("a.mp3"), {{QStringLiteral("transcript"), "Ле\u0301кция для студентов"}});
  {
    Connection connection(db_path());
    // Replaces the index with empty tables of the earlier definition, while the job row stays.
    connection.execute(
        "DROP TRIGGER local_jobs_search_insert; DROP TRIGGER local_jobs_search_update; "
        "DROP TRIGGER local_jobs_search_delete; DROP TABLE local_jobs_search; DROP TABLE local_jobs_search_docs; "
        "DROP TABLE local_jobs_search_pending");
    // The earlier definition, here with nothing in it: a search that used it would find nothing.
    connection.execute(
        "CREATE TABLE local_jobs_search_docs (docid INTEGER PRIMARY KEY, job_id TEXT NOT NULL UNIQUE); "
        "CREATE TABLE local_jobs_search_pending (job_id TEXT NOT NULL, field TEXT NOT NULL, old_value TEXT, "
        "UNIQUE (job_id, field)); "
        "CREATE VIRTUAL TABLE local_jobs_search USING fts5(original_filename, transcript, summary, notes, guide, "
        "timestamps, speakers, checklist, faq, subtitles, post, content='', tokenize='glasopis_stem')");
  }
  // Opening must notice the earlier definition and build the index again. The three queries check
  // a stem, a prefix and a stress mark inside the query.
  LocalJobStore reopened(db_path());
  for (const char* query : {"лекция", "студент*", "ле\u0301кции"}) {
    const std::vector<SearchResult> results = search_jobs(reopened, parse_search_query(QString::fromUtf8(query)), 10);
    ASSERT_EQ(results.size(), 1u) << query;
    EXPECT_EQ(results[0].job.id, job.id);
  }
  // The rebuilt index follows writes again.
  reopened.update_job(job.id, {{QStringLiteral("transcript"), "про графы"}});
  // After the rebuild, a write through the store adds its new words and removes the old ones.
  EXPECT_EQ(search_jobs(reopened, parse_search_query(QStringLiteral("граф")), 10).size(), 1u);
  EXPECT_TRUE(search_jobs(reopened, parse_search_query(QStringLiteral("лекция")), 10).empty());
}

// A hit in the timestamps, the speakers or the subtitles is at its word's time, read from the
// word records, not at the time written on its line (the start of the line's first word, cut to
// whole seconds); without records, the line's time, whatever the number of hours.
TEST_F(SearchTest, HitTimesInTimedTextsAreTheWordsTimes) {
  // Word records with speaker labels, turned by create_processing_outputs into the timestamps,
  // speakers and subtitles texts.
  json words = json::array();
  const auto say = [&words](const QString& word, double start, const char* speaker) {
    words.push_back({{"word", word.toStdString()}, {"start", start}, {"end", start + 0.4}, {"speaker", speaker}});
  };
  // Fifteen words at one-second steps after from, spacing each фонарь away from the next one.
  const auto filler = [&](double from, const char* speaker) {
    for (int i = 1; i <= 15; ++i) say(QStringLiteral("слово%1").arg(i), from + i, speaker);
  };
  // Three occurrences of фонарь: at 3602.0 near the one-hour mark, at 3725.25 after the speaker
  // changes, and at 360001.0, which is 100 h 0 min 1 s and so has a three-digit hour.
  say(QStringLiteral("Вот"), 3600.0, "0");
  say(QStringLiteral("он"), 3600.5, "0");
  say(QStringLiteral("стоит"), 3601.0, "0");
  say(QStringLiteral("фонарь."), 3602.0, "0");
  filler(3602.0, "0");
  say(QStringLiteral("Фонарь"), 3725.25, "1");
  say(QStringLiteral("горит."), 3725.75, "1");
  filler(3726.0, "1");
  say(QStringLiteral("фонарь"), 360001.0, "0");
  say(QStringLiteral("светит."), 360001.5, "0");
  const ProcessingOutputs outputs = create_processing_outputs(words);
  // Only the word records differ between the two cases; the three timed texts are the same.
  const auto job_for = [&](const QString& words_text) {
    return job_with(QStringLiteral("x.mp3"), {{QStringLiteral("timestamps"), outputs[u"timestamps"]},
                                              {QStringLiteral("speakers"), outputs[u"speakers"]},
                                              {QStringLiteral("subtitles"), outputs[u"subtitles"]},
                                              {QStringLiteral("words_json"), words_text}});
  };
  // With records, each hit takes its word's start. Without them, timestamps and speakers take the
  // line's time in whole seconds: 3600 from Вот and 3725 from 3725.25. Subtitles keep
  // milliseconds, so they give 3725.25.
  const struct {
    const char* name;
    QString words_text;
    std::map<QString, std::vector<double>> expected;
  } cases[] = {
      {"with word records",
       QString::fromStdString(words.dump()),
       {{QStringLiteral("timestamps"), {3602.0, 3725.25, 360001.0}},
        {QStringLiteral("speakers"), {3602.0, 3725.25, 360001.0}},
        {QStringLiteral("subtitles"), {3602.0, 3725.25, 360001.0}}}},
      {"without word records",
       QStringLiteral("[]"),
       {{QStringLiteral("timestamps"), {3600.0, 3725.0, 360001.0}},
        {QStringLiteral("speakers"), {3600.0, 3725.0, 360001.0}},
        {QStringLiteral("subtitles"), {3600.0, 3725.25, 360001.0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<QString, std::vector<double>> starts;
    // Collects the times of each field in the order search_hits returns the hits.
    for (const SearchHit& hit : search_hits(job_for(c.words_text), parse_search_query(QStringLiteral("фонарь")))) {
      // Every hit in these timed fields must carry a time, with or without word records.
      ASSERT_TRUE(hit.start.has_value()) << hit.field.toStdString();
      starts[hit.field].push_back(*hit.start);
    }
    EXPECT_EQ(starts, c.expected);
  }
}

TEST_F(SearchTest, AWordListThatIsNotJsonGivesHitsWithoutTimes) {
  // The words_json text cannot be parsed, yet the transcript hit must still be found.
  const LocalJob job = job_with(QStringLiteral("x.mp3"), {{QStringLiteral("transcript"), "про дроби"},
                                                          {QStringLiteral("words_json"), "{not json"}});
  const std::vector<SearchHit> hits = search_hits(job, parse_search_query(QStringLiteral("дробь")));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].field, QStringLiteral("transcript"));
  // With unreadable word records, the hit has no time.
  EXPECT_FALSE(hits[0].start.has_value());
}
