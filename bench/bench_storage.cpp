// The history page lists the 200 newest jobs every 1.8 s on the GUI thread, whole rows included;
// the cleanup page lists every job (the columns naming files only). These measure that poll on a store of 500 jobs with
// 100 KB transcripts, and one read of the shown job.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <memory>

#include "store/sqlite.h"
#include "store/storage.h"

using namespace glasopis;

namespace {

constexpr int kJobs = 500;

QString transcript_of_100_kb(int job) {
  const QByteArray sentence = "Сегодня разбираем, как устроена память компьютера и зачем нужен кэш. ";
  QByteArray text = QByteArray("Запись %1. ").replace("%1", QByteArray::number(job));
  while (text.size() < 100 * 1024) text += sentence;
  return QString::fromUtf8(text.left(100 * 1024 - 1));
}

struct Store {
  QTemporaryDir dir;
  std::unique_ptr<LocalJobStore> store;
  QString middle_job_id;
  qint64 bytes_per_job = 0;

  Store() {
    store = std::make_unique<LocalJobStore>(dir.filePath(QStringLiteral("data/jobs.sqlite")));
    for (int i = 0; i < kJobs; ++i) {
      const LocalJob job =
          store->create_job(dir.filePath(QStringLiteral("media/lecture-%1.mp4").arg(i)), QStringLiteral("deepgram"));
      const QString transcript = transcript_of_100_kb(i);
      bytes_per_job = transcript.toUtf8().size();
      store->update_job(job.id, {{"status", "done"},
                                 {"transcript", transcript},
                                 {"message", QStringLiteral("Готово.")},
                                 {"processing_seconds", 42.0}});
      if (i == kJobs / 2) middle_job_id = job.id;
    }
  }
};

Store& shared_store() {
  static Store store;
  return store;
}

}  // namespace

static void BM_list_jobs_200(benchmark::State& state) {
  Store& s = shared_store();
  for (auto _ : state) benchmark::DoNotOptimize(s.store->list_jobs(200));
  state.SetBytesProcessed(state.iterations() * 200 * s.bytes_per_job);
}
BENCHMARK(BM_list_jobs_200)->Unit(benchmark::kMillisecond);

static void BM_get_job(benchmark::State& state) {
  Store& s = shared_store();
  for (auto _ : state) benchmark::DoNotOptimize(s.store->get_job(s.middle_job_id));
}
BENCHMARK(BM_get_job)->Unit(benchmark::kMicrosecond);

static void BM_list_job_cleanup_500(benchmark::State& state) {
  Store& s = shared_store();
  for (auto _ : state) benchmark::DoNotOptimize(s.store->list_job_cleanup());
}
BENCHMARK(BM_list_job_cleanup_500)->Unit(benchmark::kMillisecond);

// For comparison only, not store operations: the same 200 rows without the long texts, i.e.
// what a history poll would cost if it read only what the job list shows. `message` and `error`
// stand after the long texts in the row, so reading them still walks each transcript's overflow
// pages; the columns before `transcript` are read from the table's leaf pages alone.
static void compare_list_200(benchmark::State& state, const char* sql) {
  Store& s = shared_store();
  for (auto _ : state) {
    sqlite::Connection connection(s.store->database_path());
    sqlite::Statement select = connection.prepare(sql);
    int rows = 0;
    while (select.step()) {
      for (int c = 0; c < select.column_count(); ++c) benchmark::DoNotOptimize(select.text(c));
      ++rows;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK_CAPTURE(compare_list_200, with_message_and_error,
                  "SELECT id, original_filename, provider, status, created_at, updated_at, error, "
                  "message FROM local_jobs ORDER BY created_at DESC LIMIT 200")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compare_list_200, columns_before_transcript_only,
                  "SELECT id, original_filename, provider, status, created_at, updated_at "
                  "FROM local_jobs ORDER BY created_at DESC LIMIT 200")
    ->Unit(benchmark::kMillisecond);

// For comparison only: the cheapest "has anything changed?" probe a poll could start with.
static void BM_compare_change_probe(benchmark::State& state) {
  Store& s = shared_store();
  for (auto _ : state) {
    sqlite::Connection connection(s.store->database_path());
    sqlite::Statement select = connection.prepare("SELECT COUNT(*), MAX(updated_at) FROM local_jobs");
    select.step();
    benchmark::DoNotOptimize(select.real(1));
  }
}
BENCHMARK(BM_compare_change_probe)->Unit(benchmark::kMicrosecond);
