// The search field of the history page in the real window: jobs written into the real store,
// real key presses and clicks, the list, the hits panel and the result tabs read back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocumentFragment>

#include "store/sqlite.h"
#include "support/history_window_fixture.h"
#include "ui/find_bar.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

// Key presses for each character; QTest::keyClicks knows only Latin letters.
void type(QWidget* widget, const QString& text) {
  for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

class HistorySearch : public HistoryWindowTest {
 protected:
  LocalJob job_in(const QString& name, const JobFields& fields) {
    const LocalJob job = store().create_job(QStringLiteral("/media/") + name, QStringLiteral("deepgram"));
    return store().update_job(job.id, fields);
  }
  // The window shown and active on the history page, so that key presses reach its shortcuts.
  void open_history() {
    save_settings();
    open_window();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->show_page(1);
    tick();
  }
  QLineEdit* field() const { return history()->search_input(); }
  QStringList list_rows() const {
    QStringList rows;
    for (int i = 0; i < history()->jobs_list()->count(); ++i) rows << history()->jobs_list()->item(i)->text();
    return rows;
  }
  QStringList hit_rows() const {
    QStringList rows;
    QListWidget* hits = history()->search_results();
    for (int i = 0; i < hits->count(); ++i) {
      const auto* label = qobject_cast<QLabel*>(hits->itemWidget(hits->item(i)));
      QString row = label ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : QString();
      rows << row.replace(QChar::LineSeparator, QLatin1Char('\n'));
    }
    return rows;
  }
  // Types into the field and lets the page's timer run until the list shows `rows`.
  bool search_for(const QString& text, const QStringList& rows) {
    field()->setFocus();
    field()->selectAll();
    type(field(), text);
    return QTest::qWaitFor([&] { return list_rows() == rows; }, 10000);
  }
  void click_hit(int row) {
    QListWidget* hits = history()->search_results();
    QTest::mouseClick(hits->viewport(), Qt::LeftButton, {}, hits->visualItemRect(hits->item(row)).center());
  }
  QTextBrowser* tab(const char* key) const { return view()->view_for_result_key(QString::fromLatin1(key)); }
};

// Many lines of filler with `word` on the second line and near the end.
QString long_transcript(const QString& word) {
  QStringList lines;
  for (int i = 0; i < 200; ++i) lines << QStringLiteral("строка номер %1").arg(i);
  lines[1] += QLatin1Char(' ') + word;
  lines[190] += QLatin1Char(' ') + word;
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

TEST_F(HistorySearch, TypingListsMatchingJobsAndChoosingAHitOpensItsTabAtTheHit) {
  open_history();
  const LocalJob graphs =
      job_in(QStringLiteral("Графы.mp3"), {{QStringLiteral("transcript"), long_transcript("графах")},
                                           {QStringLiteral("summary"), "Графы и деревья"},
                                           {QStringLiteral("status"), "done"}});
  job_in(QStringLiteral("b.mp3"), {{QStringLiteral("transcript"), "про деревья"}, {QStringLiteral("status"), "done"}});
  // Of two rows of like length, the one with the word in its name and more often ranks first.
  const LocalJob mixed = job_in(
      QStringLiteral("c.mp3"),
      {{QStringLiteral("transcript"), long_transcript("") + "\nграф и дерево"}, {QStringLiteral("status"), "done"}});
  tick();
  ASSERT_EQ(list_rows(), QStringList({"c.mp3", "b.mp3", "Графы.mp3"}));
  EXPECT_TRUE(history()->search_panel()->isHidden());

  field()->setFocus();
  type(field(), QStringLiteral("графы"));
  // Nothing is searched before the typing pauses.
  EXPECT_EQ(list_rows(), QStringList({"c.mp3", "b.mp3", "Графы.mp3"}));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return list_rows() == QStringList({"Графы.mp3\n4 совпадения", "c.mp3\n1 совпадение"});
      },
      10000))
      << list_rows().join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(window->context().current_job_id, graphs.id);
  EXPECT_FALSE(history()->search_panel()->isHidden());
  EXPECT_EQ(hit_rows(),
            QStringList({"Имя файла\nГрафы.mp3",
                         "Транскрипт\nстрока номер 1 графах строка номер 2 строка номер 3 строка номер…",
                         "Транскрипт\nстрока номер 190 графах строка номер 191 строка номер 192 строка номер…",
                         "Саммари\nГрафы и деревья"}));

  // The second hit in the transcript: its tab opens, scrolled down to the selected word.
  click_hit(2);
  QTextBrowser* transcript = tab("transcript");
  EXPECT_EQ(view()->result_tabs()->currentWidget(), transcript);
  EXPECT_EQ(transcript->textCursor().selectedText(), QStringLiteral("графах"));
  EXPECT_GT(transcript->textCursor().selectionStart(), transcript->toPlainText().indexOf(QStringLiteral("графах")));
  EXPECT_EQ(transcript->extraSelections().size(), 2);
  QCoreApplication::processEvents();
  EXPECT_GT(transcript->verticalScrollBar()->value(), 0);

  click_hit(3);
  EXPECT_EQ(view()->result_tabs()->currentWidget(), tab("summary"));
  EXPECT_EQ(tab("summary")->textCursor().selectedText(), QStringLiteral("Графы"));

  // The list follows the store while the search stands.
  job_in(QStringLiteral("d.mp3"), {{QStringLiteral("guide"), "Про графы"}, {QStringLiteral("status"), "done"}});
  tick();
  // The search runs beside the window; its new results follow.
  EXPECT_TRUE(QTest::qWaitFor([&] { return list_rows().size() == 3; }, 10000));
  history()->jobs_list()->setCurrentRow(list_rows().indexOf(QStringLiteral("c.mp3\n1 совпадение")));
  EXPECT_EQ(window->context().current_job_id, mixed.id);
  EXPECT_EQ(hit_rows(), QStringList({"Транскрипт\nграф и дерево"}));
}

TEST_F(HistorySearch, AnIndexThatCannotCatchUpIsNamedAndTheOldIndexStillAnswers) {
  open_history();
  job_in(QStringLiteral("old.mp3"),
         {{QStringLiteral("transcript"), "про деревья"}, {QStringLiteral("status"), "done"}});
  ASSERT_TRUE(search_for(QStringLiteral("деревья"), {"old.mp3\n1 совпадение"})) << list_rows().join('|').toStdString();
  EXPECT_TRUE(history()->search_notice()->isHidden());
  job_in(QStringLiteral("new.mp3"),
         {{QStringLiteral("transcript"), "и снова деревья"}, {QStringLiteral("status"), "done"}});
  {
    // Another program holds the write lock longer than the store waits: the index cannot catch up.
    sqlite::Connection other(store().database_path());
    sqlite::Transaction writing(other, sqlite::Transaction::Kind::Immediate);
    tick();
    // The search runs beside the window and waits out the lock first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !history()->search_notice()->isHidden(); }, 20000));
    EXPECT_TRUE(history()->search_notice()->text().startsWith(QStringLiteral("Поисковый индекс не удалось обновить (")))
        << history()->search_notice()->text().toStdString();
    EXPECT_EQ(list_rows(), QStringList({"old.mp3\n1 совпадение"}));
  }
  // Written again once the lock is gone; a tick asks the search again.
  job_in(QStringLiteral("newer.mp3"),
         {{QStringLiteral("transcript"), "без совпадений"}, {QStringLiteral("status"), "done"}});
  tick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return list_rows().size() == 2; }, 20000)) << list_rows().join('|').toStdString();
  EXPECT_TRUE(history()->search_notice()->isHidden());
  QStringList rows = list_rows();
  rows.sort();
  EXPECT_EQ(rows, QStringList({"new.mp3\n1 совпадение", "old.mp3\n1 совпадение"}));
}

TEST_F(HistorySearch, NothingFoundSaysSoAndEscapeBringsThePlainListBack) {
  open_history();
  job_in(QStringLiteral("a.mp3"), {{QStringLiteral("transcript"), "про графы"}, {QStringLiteral("status"), "done"}});
  job_in(QStringLiteral("b.mp3"), {{QStringLiteral("transcript"), "про деревья"}, {QStringLiteral("status"), "done"}});
  tick();

  ASSERT_TRUE(search_for(QStringLiteral("носорог"), {}));
  EXPECT_EQ(view()->job_title()->text(), QStringLiteral("Ничего не найдено"));
  EXPECT_EQ(history()->search_results()->count(), 0);

  QTest::keyClick(field(), Qt::Key_Escape);
  EXPECT_TRUE(field()->text().isEmpty());
  EXPECT_EQ(list_rows(), QStringList({"b.mp3", "a.mp3"}));
  EXPECT_TRUE(history()->search_panel()->isHidden());
  EXPECT_EQ(view()->job_title()->text(), QStringLiteral("b.mp3"));
}

TEST_F(HistorySearch, CtrlKAndCtrlFFocusTheFieldButCtrlFInAResultTabFindsInIt) {
  open_history();
  job_in(QStringLiteral("a.mp3"), {{QStringLiteral("transcript"), "про графы"}, {QStringLiteral("status"), "done"}});
  tick();

  history()->jobs_list()->setFocus();
  QTest::keyClick(history()->jobs_list(), Qt::Key_K, Qt::ControlModifier);
  EXPECT_TRUE(field()->hasFocus());

  history()->jobs_list()->setFocus();
  QTest::keyClick(history()->jobs_list(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(field()->hasFocus());

  tab("transcript")->setFocus();
  QTest::keyClick(tab("transcript"), Qt::Key_F, Qt::ControlModifier);
  EXPECT_FALSE(field()->hasFocus());
  EXPECT_TRUE(history()->find_bar()->field()->hasFocus());
  tab("transcript")->setFocus();
  QTest::keyClick(tab("transcript"), Qt::Key_K, Qt::ControlModifier);
  EXPECT_TRUE(field()->hasFocus());
}

TEST_F(HistorySearch, ALectureWithHundredsOfHitsListsThemAPageAtATime) {
  open_history();
  QStringList lines;
  for (int i = 0; i < 250; ++i) {
    lines << QStringLiteral("строка %1 про графы").arg(i);
    // Far enough apart that each is a hit of its own.
    for (int filler = 0; filler < 12; ++filler) lines << QStringLiteral("ничего интересного здесь нет");
  }
  job_in(QStringLiteral("Лекция.mp3"),
         {{QStringLiteral("transcript"), lines.join(QLatin1Char('\n'))}, {QStringLiteral("status"), "done"}});
  tick();
  ASSERT_TRUE(search_for(QStringLiteral("графы"), {"Лекция.mp3\n250 совпадений"}))
      << list_rows().join(QLatin1Char('|')).toStdString();
  QListWidget* hits = history()->search_results();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hits->count() == 101; }, 10000)) << hits->count();
  EXPECT_EQ(hits->item(100)->text(), QStringLiteral("Показать еще: 100 совпадений"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !hits->item(100)->isHidden(); }, 10000));
  click_hit(100);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hits->count() == 201 && !hits->item(200)->isHidden(); }, 10000));
  EXPECT_EQ(hits->item(200)->text(), QStringLiteral("Показать еще: 50 совпадений"));
  // A hit of the second page opens like any other.
  click_hit(150);
  EXPECT_EQ(view()->result_tabs()->currentWidget(), tab("transcript"));
  EXPECT_EQ(tab("transcript")->textCursor().selectedText(), QStringLiteral("графы"));
  click_hit(200);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hits->count() == 251; }, 10000));
  EXPECT_TRUE(hits->item(250)->isHidden());
  EXPECT_EQ(hit_rows().size(), 251);
}
