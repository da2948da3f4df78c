// Search over a library of 2 000 finished jobs, each with a 100 KB transcript and every output:
// building the index for a database written before it existed, the index's size against the
// database, queries, the hits of one job, and what the index's triggers add to update_job.
//
// The texts are inflected Russian-like words drawn with a Zipf distribution, so that the
// stemmer and the index see a realistic mix of frequent and rare words and forms.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>
#include <random>

#include "core/transcript_outputs.h"
#include "store/search.h"
#include "store/sqlite.h"
#include "store/storage.h"

using namespace glasopis;
using json = nlohmann::ordered_json;

namespace {

constexpr int kJobs = 2000;
constexpr int kTranscriptBytes = 100 * 1024;
constexpr int kRoots = 4000;

const char* const kSyllables[] = {"ка", "ро", "ли", "ме", "ту", "на", "ви", "де", "за", "по", "ст", "пр",
                                  "ло", "ни", "ра", "ко", "те", "го", "ша", "бе", "мо", "чи", "фа", "ду"};
const char* const kEndings[] = {"а",       "ы",   "е",   "у",   "ой",   "ами", "ах",   "ость", "ение", "ения",
                                "ировать", "ует", "ают", "ный", "ного", "ным", "ские", "ов",   "ом",   "ая"};

// Word roots ranked by frequency: root 0 is the most common.
const std::vector<QString>& roots() {
  static const std::vector<QString> list = [] {
    std::vector<QString> made;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> syllable(0, std::size(kSyllables) - 1);
    std::uniform_int_distribution<int> length(2, 4);
    while (static_cast<int>(made.size()) < kRoots) {
      QString root;
      for (int i = length(random); i > 0; --i) root += QString::fromUtf8(kSyllables[syllable(random)]);
      made.push_back(root);
    }
    return made;
  }();
  return list;
}

QString word_form(int root, int ending) { return roots()[root] + QString::fromUtf8(kEndings[ending]); }

class TextMaker {
 public:
  explicit TextMaker(unsigned seed) : random_(seed) {
    std::vector<double> weights;
    for (int i = 0; i < kRoots; ++i) weights.push_back(1.0 / (i + 1));
    root_ = std::discrete_distribution<int>(weights.begin(), weights.end());
  }
  QString word() { return word_form(root_(random_), ending_(random_)); }
  // Sentences of 6 to 14 words up to `bytes` of UTF-8.
  QString text(int bytes) {
    QString out;
    int size = 0;
    while (size < bytes) {
      QString sentence = word();
      sentence[0] = sentence[0].toUpper();
      for (int i = length_(random_); i > 0; --i) sentence += QLatin1Char(' ') + word();
      sentence += QStringLiteral(". ");
      size += static_cast<int>(sentence.toUtf8().size());
      out += sentence;
    }
    return out.trimmed();
  }
  QString markdown(int bytes) {
    QString out = QStringLiteral("# ") + text(40) + QStringLiteral("\n\n");
    while (out.toUtf8().size() < bytes) out += QStringLiteral("- ") + text(160) + QLatin1Char('\n');
    return out;
  }

 private:
  std::mt19937 random_;
  std::discrete_distribution<int> root_;
  std::uniform_int_distribution<int> ending_{0, static_cast<int>(std::size(kEndings)) - 1};
  std::uniform_int_distribution<int> length_{6, 14};
};

// One job's texts: a transcript, word records 0.35 s apart with two speakers, the outputs built
// from them as the processing builds them, and the AI texts.
JobFields job_texts(int job) {
  TextMaker maker(1000 + job);
  const QString transcript = maker.text(kTranscriptBytes);
  json words = json::array();
  double at = 0;
  int index = 0;
  for (const QString& word : transcript.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    words.push_back({{"word", word.toStdString()},
                     {"start", at},
                     {"end", at + 0.3},
                     {"speaker", (index++ / 40) % 2 == 0 ? "SPEAKER_0" : "SPEAKER_1"}});
    at += 0.35;
  }
  const ProcessingOutputs outputs = create_processing_outputs(words);
  return {{"status", "done"},
          {"transcript", transcript},
          {"timestamps", outputs[u"timestamps"]},
          {"speakers", outputs[u"speakers"]},
          {"subtitles", outputs[u"subtitles"]},
          {"summary", maker.markdown(3 * 1024)},
          {"notes", maker.markdown(8 * 1024)},
          {"guide", maker.markdown(15 * 1024)},
          {"post", maker.markdown(5 * 1024)},
          {"checklist", maker.markdown(3 * 1024)},
          {"faq", maker.markdown(5 * 1024)}};
}

void drop_index(const QString& database_path) {
  sqlite::Connection connection(database_path);
  connection.execute(
      "DROP TRIGGER local_jobs_search_insert; DROP TRIGGER local_jobs_search_update; "
      "DROP TRIGGER local_jobs_search_delete; DROP TABLE local_jobs_search; DROP TABLE local_jobs_search_docs; "
      "DROP TABLE local_jobs_search_pending");
}

double megabytes(const QString& path) { return static_cast<double>(QFileInfo(path).size()) / (1024.0 * 1024.0); }

// The library, written without the index as an earlier version would have left it.
struct Library {
  QTemporaryDir dir;
  QString path = dir.filePath(QStringLiteral("library.sqlite"));
  std::unique_ptr<LocalJobStore> store;
  bool indexed = false;
  double megabytes_before = 0;
  double build_seconds = 0;

  Library() {
    // Writing 2 000 jobs takes minutes; the unindexed library is kept between runs.
    const QString cache_dir = QDir(QDir::tempPath()).filePath(QStringLiteral("glasopis-bench-search"));
    const QString cached = QDir(cache_dir).filePath(QStringLiteral("library-v1-%1.sqlite").arg(kJobs));
    if (QFile::copy(cached, path)) return;
    write();
    QDir().mkpath(cache_dir);
    QFile::copy(path, cached + QStringLiteral(".tmp"));
    QFile::rename(cached + QStringLiteral(".tmp"), cached);
  }

  void write() {
    { const LocalJobStore created(path); }
    drop_index(path);
    sqlite::Connection connection(path);
    sqlite::Transaction transaction(connection);
    for (int i = 0; i < kJobs; ++i) {
      const JobFields fields = job_texts(i);
      std::string columns = "id, source_path, original_filename, provider, created_at, updated_at";
      std::string values = "?, ?, ?, 'deepgram', ?, ?";
      for (const auto& field : fields) {
        columns += ", " + field.first.toStdString();
        values += ", ?";
      }
      sqlite::Statement insert = connection.prepare("INSERT INTO local_jobs (" + columns + ") VALUES (" + values + ")");
      insert.bind(1, QStringLiteral("job-%1").arg(i))
          .bind(2, QStringLiteral("/media/lecture-%1.mp4").arg(i))
          .bind(3, QStringLiteral("Лекция %1 %2.mp4").arg(i).arg(word_form(i % kRoots, 0)))
          .bind(4, static_cast<double>(i))
          .bind(5, static_cast<double>(i));
      int index = 6;
      for (const auto& field : fields) insert.bind(index++, field.second.text());
      insert.run();
    }
    transaction.commit();
  }

  void build_index() {
    if (indexed) return;
    megabytes_before = megabytes(path);
    QElapsedTimer clock;
    clock.start();
    store = std::make_unique<LocalJobStore>(path);
    build_seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    indexed = true;
  }
};

Library& library() {
  static Library made;
  return made;
}

void BM_MigrationBuildsTheIndex(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) lib.build_index();
  const double after = megabytes(lib.path);
  state.counters["build_s"] = lib.build_seconds;
  state.counters["db_MB_before"] = lib.megabytes_before;
  state.counters["db_MB_after"] = after;
  state.counters["index_MB"] = after - lib.megabytes_before;
  state.counters["index_share"] = (after - lib.megabytes_before) / after;
}
BENCHMARK(BM_MigrationBuildsTheIndex)->Iterations(1)->Unit(benchmark::kSecond);

// Queries from frequent words (in every job, many times) to rare ones.
const std::vector<std::pair<const char*, QString>>& queries() {
  static const std::vector<std::pair<const char*, QString>> list = {
      {"two_frequent_words", word_form(3, 5) + QLatin1Char(' ') + word_form(8, 9)},
      {"two_middling_words", word_form(300, 1) + QLatin1Char(' ') + word_form(700, 12)},
      {"two_rare_words", word_form(3500, 2) + QLatin1Char(' ') + word_form(3900, 6)},
      {"phrase", QLatin1Char('"') + word_form(3, 0) + QLatin1Char(' ') + word_form(5, 0) + QLatin1Char('"')},
      {"prefix", roots()[40] + QLatin1Char('*')},
  };
  return list;
}

void BM_SearchJobs(benchmark::State& state, const QString& text) {
  Library& lib = library();
  lib.build_index();
  const SearchQuery query = parse_search_query(text);
  std::size_t found = 0;
  for (auto _ : state) found = search_jobs(*lib.store, query, 200).size();
  state.counters["jobs_found"] = static_cast<double>(found);
}

// What the window does after a search: the hits of the chosen job, with snippets and times.
void BM_HitsOfOneJob(benchmark::State& state, const QString& text) {
  Library& lib = library();
  lib.build_index();
  const SearchQuery query = parse_search_query(text);
  const std::vector<SearchResult> results = search_jobs(*lib.store, query, 1);
  if (results.empty()) {
    state.SkipWithError("nothing found");
    return;
  }
  const LocalJob job = lib.store->get_job(results.front().job.id);
  std::size_t hits = 0;
  for (auto _ : state) hits = search_hits(job, query).size();
  state.counters["hits"] = static_cast<double>(hits);
}

// update_job on one job, on a database with the index and on one without it; every call writes
// a text other than the stored one, so the triggers always run. With the index, the index catches
// up after every call (not timed; its time is the counter catch_up_ms), so every call is a first
// change and its trigger keeps the old value.
void BM_UpdateJob(benchmark::State& state, bool with_index, bool full_outputs, const char* column) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("one.sqlite"));
  JobFields fields = job_texts(1);
  if (!full_outputs) fields.erase(fields.begin() + 2, fields.end());  // status and transcript
  QString id;
  {
    const LocalJobStore setup(path);
    id = setup.create_job(QStringLiteral("/media/a.mp4"), QStringLiteral("deepgram")).id;
    setup.update_job(id, fields);
  }
  const LocalJobStore store(path);
  // After the store is opened: opening it builds a missing index again.
  if (!with_index) drop_index(path);
  QString texts[2];
  for (const auto& field : fields) {
    if (field.first == QLatin1String(column)) texts[0] = field.second.text();
  }
  texts[1] = texts[0];
  texts[1][0] = QLatin1Char('X');
  int turn = 0;
  sqlite::Connection connection(path);
  double catch_up_seconds = 0;
  for (auto _ : state) {
    store.update_job(id, {{QString::fromLatin1(column), texts[++turn % 2]}});
    if (with_index) {
      state.PauseTiming();
      QElapsedTimer clock;
      clock.start();
      search_index::catch_up(connection);
      catch_up_seconds += static_cast<double>(clock.nsecsElapsed()) / 1e9;
      state.ResumeTiming();
    }
  }
  if (with_index) state.counters["catch_up_ms"] = catch_up_seconds * 1000 / static_cast<double>(state.iterations());
}

void register_all() {
  for (const auto& [name, text] : queries()) {
    benchmark::RegisterBenchmark((std::string("BM_SearchJobs/") + name).c_str(), BM_SearchJobs, text)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& [name, text] : queries()) {
    benchmark::RegisterBenchmark((std::string("BM_HitsOfOneJob/") + name).c_str(), BM_HitsOfOneJob, text)
        ->Unit(benchmark::kMillisecond);
  }
  for (const bool with_index : {false, true}) {
    const std::string index = with_index ? "with_index" : "without_index";
    benchmark::RegisterBenchmark(("BM_UpdateJob/transcript_only_job/transcript/" + index).c_str(), BM_UpdateJob,
                                 with_index, false, "transcript")
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_UpdateJob/full_job/transcript/" + index).c_str(), BM_UpdateJob, with_index, true,
                                 "transcript")
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_UpdateJob/full_job/summary/" + index).c_str(), BM_UpdateJob, with_index, true,
                                 "summary")
        ->Unit(benchmark::kMillisecond);
  }
}

const int registered = (register_all(), 0);

}  // namespace
