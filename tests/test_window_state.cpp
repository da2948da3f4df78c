// What the window remembers between starts lives in data/window-state.json: a damaged file opens
// the window as new, and the window comes back as it was closed, dialog folders included.
#include <gtest/gtest.h>

#include <QFile>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>

#include "platform/files.h"
#include "support/history_window_fixture.h"
#include "ui/result_actions.h"
#include "ui/window_state.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

void write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

QByteArray read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

TEST(WindowStateFile, ComesBackAsWrittenAndABadFileGivesTheDefaults) {
  TempDir tmp;
  const QString path = tmp.file(QStringLiteral("window-state.json"));
  WindowState state;
  state.geometry = QByteArray("\x01\x02\xff geometry", 12);
  state.splitters.insert(QStringLiteral("history"), {230, 680});
  state.page = 2;
  state.result_tab = QStringLiteral("notes");
  state.folders.insert(QStringLiteral("Выбрать файлы"), QStringLiteral("/home/анна/Лекции"));
  state.choices.insert(QStringLiteral("trashSourcesOnDelete"), true);
  state.choices.insert(QStringLiteral("keepCorrectedResult"), false);
  save_window_state(path, state);
  EXPECT_EQ(load_window_state(path), state);

  struct Case {
    const char* what;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"not JSON", "{\"page\": 2,"},
      {"not an object", "[1, 2]"},
      {"wrong kinds", R"({"geometry": 5, "splitters": {"history": ["a", 3]}, "page": "2", "resultTab": [],
                          "folders": {"Выбрать файлы": 7}, "choices": {"trashSourcesOnDelete": "yes"}})"},
      {"sizes out of range", R"({"splitters": {"history": [-5, 300]}, "page": -3})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    write(path, c.bytes);
    EXPECT_EQ(load_window_state(path), WindowState()) << c.what;
  }
  EXPECT_EQ(load_window_state(tmp.file(QStringLiteral("missing.json"))), WindowState());

  // A folder in the way of the file: the write fails and says why, nothing else is touched.
  const QString blocked = tmp.file(QStringLiteral("blocked"));
  QDir().mkpath(blocked);
  EXPECT_THROW(save_window_state(blocked, state), FileWriteError);
}

class WindowMemory : public HistoryWindowTest {};

TEST_F(WindowMemory, TheWindowReturnsAsItWasClosedAndNotThroughTheSettings) {
  save_settings();
  const QString lectures = tmp.file(QStringLiteral("Лекции"));
  const QString exports = tmp.file(QStringLiteral("Выгрузки"));
  QDir().mkpath(lectures);
  QDir().mkpath(exports);
  open_window();
  const LocalJob job = store().create_job(QStringLiteral("/media/лекция.mp3"), QStringLiteral("deepgram"));
  store().update_job(job.id, {{QStringLiteral("status"), QStringLiteral("done")},
                              {QStringLiteral("transcript"), QStringLiteral("Текст.")},
                              {QStringLiteral("notes"), QStringLiteral("Конспект.")}});
  window->show();
  window->resize(1100, 800);
  // Each file dialog remembers its own folder.
  dialogs->open_files_answers.push_back({QDir(lectures).filePath(QStringLiteral("a.mp3"))});
  new_page()->choose_files();
  window->show_page(1);
  tick();
  view()->result_tabs()->setCurrentIndex(2);
  dialogs->save_answers.push_back({QDir(exports).filePath(QStringLiteral("конспект.md")), QString()});
  window->result_actions()->export_active_result();
  QCoreApplication::processEvents();
  history()->splitter()->setSizes({300, 700});
  const QList<int> splitter = history()->splitter()->sizes();
  window->show_page(3);
  window->close();

  const QString state_file = QDir(root()).filePath(QStringLiteral("data/window-state.json"));
  ASSERT_TRUE(QFileInfo::exists(state_file));
  EXPECT_FALSE(read(settings_on_disk().settings_path).contains("geometry"));
  EXPECT_FALSE(read(settings_on_disk().settings_path).contains(lectures.toUtf8()));

  window.reset();
  dialogs->dirs_seen.clear();
  open_window();
  window->show();
  EXPECT_EQ(window->pages()->currentIndex(), 3);
  EXPECT_EQ(window->size(), QSize(1100, 800));
  EXPECT_EQ(view()->result_tabs()->currentIndex(), 2);
  // The splitter gets its sizes once its page is shown at full width.
  window->show_page(1);
  QCoreApplication::processEvents();
  EXPECT_EQ(history()->splitter()->sizes(), splitter);
  dialogs->open_files_answers.push_back({});
  new_page()->choose_files();
  window->show_page(1);
  tick();
  dialogs->save_answers.push_back({});
  window->result_actions()->export_active_result();
  ASSERT_EQ(dialogs->dirs_seen.size(), 2);
  EXPECT_EQ(dialogs->dirs_seen[0], lectures);
  // The export keeps its proposed file name, in the folder used last.
  EXPECT_EQ(QFileInfo(dialogs->dirs_seen[1]).absolutePath(), exports);
  EXPECT_FALSE(QFileInfo(dialogs->dirs_seen[1]).fileName().isEmpty());

  // A damaged state file: the window opens as new, and closing writes a good one again.
  window.reset();
  write(state_file, "\xff\xfe not json");
  open_window();
  window->show();
  EXPECT_EQ(window->pages()->currentIndex(), 0);
  window->close();
  EXPECT_EQ(load_window_state(state_file).page, 0);
  EXPECT_FALSE(load_window_state(state_file).geometry.isEmpty());
}
