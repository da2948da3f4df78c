// How long the window's GUI thread is busy for each thing a user does with a long lecture: the
// real window (offscreen) over a real data folder holding one job of N words (two speakers, every
// output built from the words, AI texts of a lecture's length) among a library of other jobs.
//
// For each action it prints two figures in milliseconds:
//   stall — the longest single stretch the GUI thread spent without returning to its event loop
//           (the time a user sees the window frozen), in the thread's processor time;
//   done  — from the action until its result is on screen (work on a worker thread included).
//
//   bench_window [WORDS...]     default: 5000 25000 50000
//   BENCH_WINDOW_JOBS=N         other jobs in the library (default 300)
//   BENCH_WINDOW_KEEP=1         keep each size's data folder and name it on standard error
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <QUndoStack>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/timed_words.h"
#include "platform/credential_store.h"
#include "service/service.h"
#include "settings/config.h"
#include "store/storage.h"
#include "ui/dialogs.h"
#include "ui/history_page.h"
#include "ui/history_row.h"
#include "ui/job_view.h"
#include "ui/result_actions.h"
#include "ui/timed_text.h"
#include "ui/transcriber_window.h"

using namespace glasopis;
using Json = nlohmann::ordered_json;

namespace {

// The GUI thread's processor time so far. The stall is counted in it rather than in wall time:
// on a 2-core machine shared with other work the wall time says more about the others.
qint64 _thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The longest uninterrupted delivery of one event at the outermost level: while it runs, the
// window answers nothing.
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_++ == 0) started_ns_ = _thread_cpu_ns();
    const bool result = QApplication::notify(receiver, event);
    if (--depth_ == 0) longest_ns_ = std::max(longest_ns_, _thread_cpu_ns() - started_ns_);
    return result;
  }
  void reset_longest() { longest_ns_ = 0; }
  qint64 longest_ns() const { return longest_ns_; }

 private:
  int depth_ = 0;
  qint64 started_ns_ = 0;
  qint64 longest_ns_ = 0;
};

class BenchDialogs : public Dialogs {
 public:
  QString export_path;
  void information(QWidget*, const QString&, const QString&) override {}
  void warning(QWidget*, const QString&, const QString& text) override {
    std::fprintf(stderr, "warning: %s\n", qPrintable(text));
  }
  void critical(QWidget*, const QString&, const QString& text) override {
    std::fprintf(stderr, "critical: %s\n", qPrintable(text));
  }
  bool question(QWidget*, const QString&, const QString&) override { return true; }
  std::optional<bool> confirm_with_option(QWidget*, const QString&, const QString&, const QString&, const QString&,
                                          const QString&, bool checked) override {
    return checked;
  }
  std::optional<QString> edit_line(QWidget*, const QString&, const QString&, const QString&) override {
    return QStringLiteral("Анна Петровна");
  }
  QStringList open_file_names(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  QString existing_directory(QWidget*, const QString&, const QString&) override { return {}; }
  QString save_file_name(QWidget*, const QString&, const QString&, const QString&, QString*) override {
    return export_path;
  }
  std::optional<QString> edit_text(QWidget*, const QString&, const QString&, const QString&) override {
    return QStringLiteral("Анна Петровна");
  }
  void announce(QWidget*, bool, const QString&, const QString&) override {}
  void file_saved(QWidget*, const QString&, const QString&) override {}
};

const char* const kVocabulary[] = {
    "сегодня", "мы",      "разберем", "как",       "устроена", "память", "компьютера", "и",           "зачем",
    "нужен",   "кэш",     "лекция",   "процессор", "читает",   "данные", "из",         "оперативной", "быстрее",
    "когда",   "они",     "рядом",    "это",       "важно",    "для",    "экзамена",   "пример",      "задача",
    "решение", "формула", "график",   "студенты",  "вопрос",   "ответ",  "потом",      "следующий",   "раздел"};

// A lecture of `count` words: two speakers taking turns every 60–140 words, sentences of 6–15
// words, 0.36 s a word with a pause between sentences.
Json lecture_words(int count) {
  Json words = Json::array();
  const int vocabulary = static_cast<int>(std::size(kVocabulary));
  double time = 0.5;
  int speaker = 0;
  int turn_left = 100;
  int sentence_left = 9;
  bool sentence_start = true;
  for (int i = 0; i < count; ++i) {
    QString text = QString::fromUtf8(kVocabulary[(i * 7 + i / 13) % vocabulary]);
    if (sentence_start) text[0] = text[0].toUpper();
    sentence_start = false;
    if (--sentence_left == 0) {
      text += QLatin1Char('.');
      sentence_left = 6 + (i * 5) % 10;
      sentence_start = true;
    }
    Json word;
    word["word"] = text.toLower().remove(QLatin1Char('.')).toStdString();
    word["punctuated_word"] = text.toStdString();
    word["start"] = time;
    word["end"] = time + 0.3;
    word["confidence"] = 0.5 + 0.5 * ((i * 37) % 100) / 100.0;
    word["speaker"] = speaker;
    words.push_back(std::move(word));
    time += sentence_start ? 0.8 : 0.36;
    if (--turn_left == 0) {
      speaker = 1 - speaker;
      turn_left = 60 + (i * 11) % 80;
    }
  }
  return words;
}

// An AI text of about `chars` characters: headings, lists and bold, as the AI stage writes them.
QString markdown_of(int chars, const char* title) {
  QString text = QStringLiteral("# %1\n\n").arg(QString::fromUtf8(title));
  int section = 0;
  while (text.size() < chars) {
    text += QStringLiteral("## Раздел %1\n\n**Главное:** лекция о памяти и кэше, раздел %1.\n\n").arg(++section);
    for (int i = 0; i < 6; ++i) {
      text += QStringLiteral("- Процессор читает данные из кэша быстрее, чем из оперативной памяти (%1.%2).\n")
                  .arg(section)
                  .arg(i);
    }
    text += QLatin1Char('\n');
  }
  return text;
}

// The names of the rows made up while running; they outlive each size's run.
std::deque<std::string> labels_;

struct Row {
  const char* action;
  double stall_ms;
  double done_ms;
};

class Bench {
 public:
  Bench(TimedApplication& app, int words, int other_jobs) : app_(app), word_count_(words) {
    root_ = dir_.filePath(QStringLiteral("root"));
    // BENCH_WINDOW_KEEP=1 leaves the data folder behind (its path on standard error), for trying
    // the real window on it.
    if (qEnvironmentVariableIsSet("BENCH_WINDOW_KEEP")) {
      dir_.setAutoRemove(false);
      std::fprintf(stderr, "data folder: %s\n", qPrintable(root_));
    }
    credentials_ = std::make_shared<MemoryCredentialStore>();
    const LocalSettings settings = LocalSettings::load(root_, credentials_);
    const LocalJobStore store(settings.database_path);
    for (int i = 0; i < other_jobs; ++i) {
      const LocalJob job =
          store.create_job(dir_.filePath(QStringLiteral("media/семинар-%1.mp4").arg(i)), QStringLiteral("deepgram"));
      store.update_job(job.id,
                       {{"status", "done"},
                        {"transcript", QStringLiteral("Семинар %1. Короткий разбор задач, лекция завтра.").arg(i)},
                        {"message", QStringLiteral("Готово.")}});
    }
    // The long job, oldest of all but the one the user opens.
    const LocalJob big = store.create_job(dir_.filePath(QStringLiteral("media/Лекция по архитектуре ЭВМ.mp4")),
                                          QStringLiteral("deepgram"));
    big_id_ = big.id;
    const Json all_words = lecture_words(words);
    const int chars = static_cast<int>(transcript_from_words(all_words).size());
    store.update_job(big.id, {{"status", "done"},
                              {"transcript", transcript_from_words(all_words)},
                              {"words_json", QString::fromStdString(all_words.dump())},
                              {"language", QStringLiteral("ru")},
                              {"summary", markdown_of(chars / 20, "Саммари")},
                              {"notes", markdown_of(chars / 5, "Конспект")},
                              {"guide", markdown_of(chars / 3, "Руководство")},
                              {"checklist", markdown_of(chars / 30, "Чеклист")},
                              {"faq", markdown_of(chars / 10, "FAQ")},
                              {"post", markdown_of(2000, "Пост")},
                              {"message", QStringLiteral("Готово.")}});
    // One more job on top, so that opening the long one is a choice in the list.
    const LocalJob top =
        store.create_job(dir_.filePath(QStringLiteral("media/Новая запись.mp4")), QStringLiteral("deepgram"));
    store.update_job(top.id, {{"status", "done"},
                              {"transcript", QStringLiteral("Короткая запись.")},
                              {"message", QStringLiteral("Готово.")}});
    dialogs_ = std::make_shared<BenchDialogs>();
    dialogs_->export_path = dir_.filePath(QStringLiteral("export.docx"));
    window_ = std::make_unique<TranscriberWindow>(dialogs_, root_, credentials_);
    window_->refresh_timer()->stop();
    window_->resize(1280, 800);
    window_->show();
    window_->show_page(1);
    settle([] { return true; });
    // The derived outputs (timestamps, subtitles, speakers, full transcript) as a correction
    // builds them, then the correction undone on disk so the job looks freshly transcribed.
    window_->service()->save_words(big_id_, all_words);
    store.update_job(big_id_, {{"original_words_json", QString()}, {"message", QStringLiteral("Готово.")}});
  }

  std::vector<Row> run() {
    std::vector<Row> rows;
    HistoryPage* history = window_->history_page();
    JobView* view = history->job_view();
    TimedTextView* timed = view->timed_text();
    QListWidget* list = history->jobs_list();
    history->forget_signatures();
    history->refresh_history();
    settle([] { return true; });

    // Opening: the long job chosen in the list, its text on screen.
    const int big_row = _row_of(big_id_);
    rows.push_back(measure(
        "open the job", [&] { list->setCurrentRow(big_row); },
        [&] { return _shown_text_length(view) > 0 && view->job_title()->text().contains(u"Лекция"); }));

    rows.push_back(measure("refresh tick, nothing changed", [&] { history->refresh_history(); }));

    // Every result kind in turn, as Ctrl+Tab does.
    const int tabs = view->result_tabs()->count();
    // Every result kind in turn, as Ctrl+Tab does: each the first time it is shown, then the
    // whole round as one figure (the longest stall, the time of all).
    std::vector<Row> kinds;
    for (int i = 0; i < tabs; ++i) {
      // The step passes over the hidden tabs (translations not made): the row is named after the
      // tab it reached.
      Row kind = measure(
          "", [&] { history->step_result_tab(1); },
          [&] { return view->result_tabs()->currentWidget() != timed || timed->word_position(0) >= 0; });
      labels_.push_back("  show " + view->result_tabs()->tabText(view->result_tabs()->currentIndex()).toStdString());
      kind.action = labels_.back().c_str();
      kinds.push_back(kind);
    }
    Row round{"switch through all result kinds", 0, 0};
    for (const Row& kind : kinds) {
      round.stall_ms = std::max(round.stall_ms, kind.stall_ms);
      round.done_ms += kind.done_ms;
    }
    rows.push_back(round);
    rows.insert(rows.end(), kinds.begin(), kinds.end());

    // The timed text: a word in the middle corrected with F2 and Enter.
    view->result_tabs()->setCurrentWidget(timed);
    settle([] { return true; });
    const int middle = word_count_ / 2;
    const auto word_at = [&](int index) {
      return QString::fromStdString(window_->store()->get_job(big_id_).words().at(index).value("word", ""));
    };
    rows.push_back(measure(
        "F2 correction and save",
        [&] {
          QTextCursor cursor(timed->text_view()->document());
          cursor.setPosition(timed->word_position(middle));
          timed->text_view()->setTextCursor(cursor);
          timed->begin_edit();
          timed->editor()->setText(QStringLiteral("исправлено"));
          timed->commit_edit();
        },
        [&] { return _idle() && word_at(middle) == u"исправлено"; }));
    rows.push_back(measure(
        "undo", [&] { timed->undo_stack()->undo(); }, [&] { return _idle() && word_at(middle) != u"исправлено"; }));
    rows.push_back(measure(
        "redo", [&] { timed->undo_stack()->redo(); }, [&] { return _idle() && word_at(middle) == u"исправлено"; }));
    rows.push_back(measure(
        "rename a speaker", [&] { emit timed->rename_requested(1); },
        // Done when the text shows the name: it is laid out again beside the window, and a layout
        // still to come would fall into the next row's figure.
        [&] {
          return _idle() && window_->store()->get_job(big_id_).speaker_names_json.contains(u"Анна") &&
                 timed->text_view()->document()->firstBlock().text().startsWith(u"Анна");
        }));

    // Export of the transcript tab to Word.
    view->result_tabs()->setCurrentIndex(0);
    settle([] { return true; });
    QFile::remove(dialogs_->export_path);
    rows.push_back(measure(
        "export transcript to .docx", [&] { window_->result_actions()->export_active_result(); },
        [&] { return QFile::exists(dialogs_->export_path); }));

    // A library search typed letter by letter, a key every 120 ms, until the hits are listed.
    QLineEdit* search = history->search_input();
    std::vector<std::function<void()>> keys;
    const QString query = QStringLiteral("лекция");
    for (int i = 1; i <= query.size(); ++i) keys.push_back([search, typed = query.left(i)] { search->setText(typed); });
    rows.push_back(measure(
        "type a library search (лекция)", keys,
        [&] { return history->search_panel()->isVisible() && history->search_results()->count() > 0; }, 120));
    rows.push_back(measure("refresh tick, search active", [&] { history->refresh_history(); }));
    list->setCurrentRow(_row_of(big_id_));
    settle([] { return true; });
    QFile::remove(dialogs_->export_path);
    rows.push_back(measure(
        "export while a search is active", [&] { window_->result_actions()->export_active_result(); },
        [&] { return QFile::exists(dialogs_->export_path); }));
    return rows;
  }

 private:
  // Delivers each step as an event of its own, the way a key press or a click arrives, with
  // `pause_ms` of event loop after it, then runs the loop until `done` holds (60 s at most).
  Row measure(
      const char* name, const std::vector<std::function<void()>>& steps,
      const std::function<bool()>& done = [] { return true; }, int pause_ms = 0) {
    settle([] { return true; });
    app_.reset_longest();
    QElapsedTimer clock;
    clock.start();
    for (const auto& step : steps) {
      bool ran = false;
      QTimer::singleShot(0, [&] {
        step();
        ran = true;
      });
      settle([&] { return ran; });
      if (pause_ms > 0) settle([] { return false; }, pause_ms);
    }
    settle(done, 60000);
    const double done_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    if (!done()) std::fprintf(stderr, "%s: did not finish within 60 s\n", name);
    return {name, static_cast<double>(app_.longest_ns()) / 1e6, done_ms};
  }
  Row measure(
      const char* name, const std::function<void()>& action, const std::function<bool()>& done = [] { return true; }) {
    return measure(name, std::vector<std::function<void()>>{action}, done);
  }

  // The event loop until `done` holds or `limit_ms` passed; a limit of 0 runs what is pending.
  void settle(const std::function<bool()>& done, int limit_ms = 60000) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
      // A short turn of the event loop that sleeps when nothing is pending.
      QEventLoop loop;
      QTimer::singleShot(2, &loop, &QEventLoop::quit);
      loop.exec();
      if (done() || clock.elapsed() >= limit_ms) break;
    }
  }

  bool _idle() const { return window_->service()->is_idle(); }

  int _row_of(const QString& id) const {
    QListWidget* list = window_->history_page()->jobs_list();
    for (int row = 0; row < list->count(); ++row) {
      if (list->item(row)->data(kHistoryJobIdRole).toString() == id) return row;
    }
    return -1;
  }

  static qsizetype _shown_text_length(JobView* view) {
    auto* browser = qobject_cast<QTextBrowser*>(view->result_tabs()->currentWidget());
    return browser ? browser->document()->characterCount() : 1;
  }

  TimedApplication& app_;
  int word_count_;
  QTemporaryDir dir_;
  QString root_;
  QString big_id_;
  std::shared_ptr<MemoryCredentialStore> credentials_;
  std::shared_ptr<BenchDialogs> dialogs_;
  std::unique_ptr<TranscriberWindow> window_;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int app_argc = 1;
  TimedApplication app(app_argc, argv);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {5000, 25000, 50000};
  const int other_jobs =
      qEnvironmentVariableIsSet("BENCH_WINDOW_JOBS") ? qEnvironmentVariableIntValue("BENCH_WINDOW_JOBS") : 300;
  std::vector<std::vector<Row>> results;
  for (const int words : sizes) {
    std::fprintf(stderr, "preparing %d words…\n", words);
    Bench bench(app, words, other_jobs);
    results.push_back(bench.run());
  }
  std::printf("%-34s", "action (ms: stall / done)");
  for (const int words : sizes) std::printf(" | %8d words   ", words);
  std::printf("\n");
  for (std::size_t row = 0; row < results.front().size(); ++row) {
    std::printf("%-34s", results.front()[row].action);
    for (const auto& result : results) std::printf(" | %7.0f / %7.0f", result[row].stall_ms, result[row].done_ms);
    std::printf("\n");
  }
  return 0;
}
