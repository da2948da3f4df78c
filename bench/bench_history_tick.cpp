// One refresh of the history page, as the window's timer runs it every 1.8 s on the GUI thread:
// the real window over a store of 200 finished jobs whose transcripts are 100 KB each, the
// newest one on view.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "platform/credential_store.h"
#include "settings/config.h"
#include "store/storage.h"
#include "ui/dialogs.h"
#include "ui/history_display.h"
#include "ui/history_page.h"
#include "ui/job_view.h"
#include "ui/transcriber_window.h"

using namespace glasopis;

namespace {

constexpr int kJobs = 200;

// No box may open in a benchmark; a refresh that wanted one would be measured wrongly anyway.
class NoDialogs : public Dialogs {
 public:
  void information(QWidget*, const QString&, const QString&) override {}
  void warning(QWidget*, const QString&, const QString&) override {}
  void critical(QWidget*, const QString&, const QString&) override {}
  bool question(QWidget*, const QString&, const QString&) override { return false; }
  std::optional<bool> confirm_with_option(QWidget*, const QString&, const QString&, const QString&, const QString&,
                                          const QString&, bool) override {
    return std::nullopt;
  }
  std::optional<QString> edit_line(QWidget*, const QString&, const QString&, const QString&) override {
    return std::nullopt;
  }
  QStringList open_file_names(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  QString existing_directory(QWidget*, const QString&, const QString&) override { return {}; }
  QString save_file_name(QWidget*, const QString&, const QString&, const QString&, QString*) override { return {}; }
  std::optional<QString> edit_text(QWidget*, const QString&, const QString&, const QString&) override {
    return std::nullopt;
  }
  void announce(QWidget*, bool, const QString&, const QString&) override {}
  void file_saved(QWidget*, const QString&, const QString&) override {}
};

QString transcript_of_100_kb(int job) {
  const QByteArray sentence = "Сегодня разбираем, как устроена память компьютера и зачем нужен кэш. ";
  QByteArray text = QByteArray("Запись %1. ").replace("%1", QByteArray::number(job));
  while (text.size() < 100 * 1024) text += sentence;
  return QString::fromUtf8(text.left(100 * 1024 - 1));
}

struct Fixture {
  QTemporaryDir dir;
  std::unique_ptr<TranscriberWindow> window;

  Fixture() {
    static int argc = 1;
    static char name[] = "bench_history_tick";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);

    const QString root = dir.filePath(QStringLiteral("root"));
    auto credentials = std::make_shared<MemoryCredentialStore>();
    const LocalSettings settings = LocalSettings::load(root, credentials);
    const LocalJobStore store(settings.database_path);
    for (int i = 0; i < kJobs; ++i) {
      const LocalJob job =
          store.create_job(dir.filePath(QStringLiteral("media/lecture-%1.mp4").arg(i)), QStringLiteral("deepgram"));
      store.update_job(job.id, {{"status", "done"},
                                {"transcript", transcript_of_100_kb(i)},
                                {"summary", QStringLiteral("# Итог\n\n- пункт %1").arg(i)},
                                {"message", QStringLiteral("Готово.")},
                                {"processing_seconds", 42.0}});
    }
    window = std::make_unique<TranscriberWindow>(std::make_shared<NoDialogs>(), root, credentials);
    window->refresh_timer()->stop();
    QCoreApplication::processEvents();
  }
  HistoryPage* history() const { return window->history_page(); }
  LocalJobStore& store() const { return *window->store(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

// The common tick: nothing changed since the last one.
static void BM_history_tick_unchanged(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.history()->refresh_history();
}
BENCHMARK(BM_history_tick_unchanged)->Unit(benchmark::kMillisecond);

// The shown job was written since the last tick: the list is rebuilt and the job drawn in full.
static void BM_history_tick_shown_job_changed(benchmark::State& state) {
  Fixture& f = fixture();
  const QString shown = *f.window->context().current_job_id;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.store().update_job(shown, {{"message", QStringLiteral("Готово. %1").arg(++n)}});
    state.ResumeTiming();
    f.history()->refresh_history();
    QCoreApplication::processEvents();  // the scheduled scroll restore
  }
}
BENCHMARK(BM_history_tick_shown_job_changed)->Unit(benchmark::kMillisecond);

// Another job was written since the last tick (a worker's progress line): only its row is read.
static void BM_history_tick_other_job_changed(benchmark::State& state) {
  Fixture& f = fixture();
  const QString other = f.store().list_job_summaries(kJobs).back().id;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.store().update_job(other, {{"message", QStringLiteral("Готово. %1").arg(++n)}});
    state.ResumeTiming();
    f.history()->refresh_history();
  }
}
BENCHMARK(BM_history_tick_other_job_changed)->Unit(benchmark::kMillisecond);

// The parts of an unchanged tick, to see where its time goes.
static void BM_part_list_job_summaries_200(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store().list_job_summaries(kJobs));
}
BENCHMARK(BM_part_list_job_summaries_200)->Unit(benchmark::kMillisecond);

static void BM_part_get_shown_job(benchmark::State& state) {
  Fixture& f = fixture();
  const QString shown = *f.window->context().current_job_id;
  for (auto _ : state) benchmark::DoNotOptimize(f.store().get_job(shown));
}
BENCHMARK(BM_part_get_shown_job)->Unit(benchmark::kMillisecond);

static void BM_part_render_unchanged_job(benchmark::State& state) {
  Fixture& f = fixture();
  const LocalJob job = f.store().get_job(*f.window->context().current_job_id);
  f.history()->job_view()->render_job(job);
  for (auto _ : state) f.history()->job_view()->render_job(job);
}
BENCHMARK(BM_part_render_unchanged_job)->Unit(benchmark::kMillisecond);

// For comparison: the read a tick made when it listed whole rows.
static void BM_compare_list_jobs_200(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store().list_jobs(kJobs));
}
BENCHMARK(BM_compare_list_jobs_200)->Unit(benchmark::kMillisecond);
