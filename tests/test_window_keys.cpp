// The window from the keyboard: real key presses on the shown, active window reach its shortcuts,
// and every button with a shortcut names it in its tooltip.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include "support/history_window_fixture.h"
#include "ui/find_bar.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

// Fixture for the key tests: SetUp saves settings, opens the window, then shows and activates it.
// The ASSERT stops the test if the window never becomes active, because Qt triggers window
// shortcuts only for the active window.
class WindowKeys : public HistoryWindowTest {
 protected:
  void SetUp() override {
    save_settings();
    open_window();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  // Creates a job for a path under /media/ with the deepgram provider, then marks it done with the
  // given transcript. It returns the job as update_job gives it back, so callers hold the final
  // state.
  LocalJob done_job(const QString& name, const QString& transcript) {
    const LocalJob job = store().create_job(QStringLiteral("/media/") + name, QStringLiteral("deepgram"));
    return store().update_job(
        job.id, {{QStringLiteral("status"), QStringLiteral("done")}, {QStringLiteral("transcript"), transcript}});
  }
  // Sends one press and release to the target, so each shortcut is reached through real key events
  // rather than a direct call.
  void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(target, key, modifiers);
  }
  // The widget of the current result tab as a text browser. It is null if that tab holds another
  // kind of widget.
  QTextBrowser* open_text() const { return qobject_cast<QTextBrowser*>(view()->result_tabs()->currentWidget()); }
};

}  // namespace

TEST_F(WindowKeys, PagesFilesStartAndQuit) {
  // The pages are visited out of order, so each press moves the page. Ctrl+N must select page N-1
  // and check that page's navigation button.
  for (const auto& [key, page] :
       {std::pair{Qt::Key_2, 1}, std::pair{Qt::Key_4, 3}, std::pair{Qt::Key_3, 2}, std::pair{Qt::Key_1, 0}}) {
    press(window.get(), key, Qt::ControlModifier);
    EXPECT_EQ(window->pages()->currentIndex(), page);
    EXPECT_TRUE(window->nav_buttons()[page]->isChecked());
  }
  // From another page, Ctrl+O brings the new-transcription page with the chosen files.
  press(window.get(), Qt::Key_2, Qt::ControlModifier);
  const QString file = media(QStringLiteral("лекция.wav"));
  // The answer is queued before the key press, so the recording dialog returns this file when
  // Ctrl+O asks for files.
  dialogs->open_files_answers.push_back({file});
  press(window.get(), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(window->pages()->currentIndex(), 0);
  EXPECT_EQ(new_page()->selected_paths(), QStringList{file});
  // An empty folder answer stands for the user cancelling the folder choice. Each dialog records
  // the folder it opened in, so after the file dialog and this one the count is 2.
  dialogs->directory_answers.push_back(QString());
  press(window.get(), Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(dialogs->dirs_seen.size(), 2);

  // Ctrl+Return starts only from the page that shows what would start.
  press(window.get(), Qt::Key_4, Qt::ControlModifier);
  // Page 3 (Ctrl+4) shows nothing to start, so Ctrl+Return must create no job there.
  press(window.get(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_TRUE(store().list_job_summaries(10).empty());
  press(window.get(), Qt::Key_1, Qt::ControlModifier);
  // With a provider chosen on the new-transcription page, Ctrl+Return creates one job and moves
  // the window to page 1, the history.
  new_page()->provider_buttons().value(QStringLiteral("deepgram"))->click();
  press(window.get(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_EQ(store().list_job_summaries(10).size(), 1u);
  EXPECT_EQ(window->pages()->currentIndex(), 1);
  // Waits until the job is done before Ctrl+Q, so no job is still in progress when the window is
  // closed.
  ASSERT_TRUE(tick_until([&] { return store().list_job_summaries(10).front().status == QLatin1String("done"); }));

  press(window.get(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowKeys, ResultTabsExportRefreshAndDelete) {
  const LocalJob older = done_job(QStringLiteral("старая.mp3"), QStringLiteral("Старый текст."));
  const LocalJob newer = done_job(QStringLiteral("новая.mp3"), QStringLiteral("Новый текст."));
  press(window.get(), Qt::Key_2, Qt::ControlModifier);
  tick();
  open_text()->setFocus();
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int tab;
  };
  // The last index comes from the tab count, so the wrap-around steps hold whatever number of
  // result kinds there is.
  const int last = view()->result_tabs()->count() - 1;
  // Starting from tab 0, the steps go Ctrl+Tab to 1, Ctrl+PgDown to 2, Ctrl+PgUp to 1 and then 0,
  // Ctrl+PgUp again to the last tab, and Ctrl+Tab from the last tab back to 0.
  for (const Step& step :
       {Step{Qt::Key_Tab, Qt::ControlModifier, 1}, Step{Qt::Key_PageDown, Qt::ControlModifier, 2},
        Step{Qt::Key_PageUp, Qt::ControlModifier, 1}, Step{Qt::Key_PageUp, Qt::ControlModifier, 0},
        Step{Qt::Key_PageUp, Qt::ControlModifier, last}, Step{Qt::Key_Tab, Qt::ControlModifier, 0}}) {
    // Each key goes to whatever widget has focus at that moment, as a real key press would, since
    // focus may move when the tab changes.
    press(QApplication::focusWidget(), step.key, step.modifiers);
    EXPECT_EQ(view()->result_tabs()->currentIndex(), step.tab);
  }

  // An empty save answer is a cancelled export. The single recorded folder shows that Ctrl+E
  // opened the save dialog.
  dialogs->save_answers.push_back({});
  press(window.get(), Qt::Key_E, Qt::ControlModifier);
  EXPECT_EQ(dialogs->dirs_seen.size(), 1);

  // F5 reads the store again at once, without waiting for the timer.
  store().update_job(newer.id, {{QStringLiteral("transcript"), QStringLiteral("Исправленный текст.")}});
  press(window.get(), Qt::Key_F5);
  EXPECT_EQ(open_text()->toPlainText(), QStringLiteral("Исправленный текст."));

  // Delete asks first: Cancel keeps the job, "Удалить" removes it and shows the next one. The
  // original is trashed only when the user ticks the box, which is off at first.
  history()->jobs_list()->setFocus();
  history()->jobs_list()->setCurrentRow(0);
  // Each Delete press uses the next queued answer: nullopt is Cancel, and false is "Удалить" with
  // the trash box left unticked.
  dialogs->confirm_answers = {std::nullopt, false};
  press(history()->jobs_list(), Qt::Key_Delete);
  EXPECT_EQ(dialogs->count(QStringLiteral("confirm")), 1);
  // The recorded box must name the selected job (row 0 is the newer one) and must have started
  // with the option unticked.
  EXPECT_TRUE(dialogs->boxes.back().text.contains(QStringLiteral("новая.mp3")));
  EXPECT_EQ(dialogs->boxes.back().option_checked, std::optional<bool>(false));
  EXPECT_EQ(store().list_job_summaries(10).size(), 2u);
  press(history()->jobs_list(), Qt::Key_Delete);
  ASSERT_EQ(store().list_job_summaries(10).size(), 1u);
  EXPECT_EQ(store().list_job_summaries(10).front().id, older.id);
  EXPECT_EQ(history()->jobs_list()->count(), 1);
  // Once the newer job is gone, the only remaining job, the older one, becomes the shown job.
  EXPECT_EQ(view()->job_title()->text(), QStringLiteral("старая.mp3"));

  // A job in progress is not deleted from under its worker.
  store().update_job(older.id, {{QStringLiteral("status"), QStringLiteral("transcribing")}});
  // The tick lets the window reread the store, so the list knows the job is now in progress before
  // Delete is pressed.
  tick();
  history()->jobs_list()->setCurrentRow(0);
  // Even a confirmed delete with trashing must leave the in-progress job. The question is still
  // asked, which brings the confirm count to 2.
  dialogs->confirm_answers = {true};
  press(history()->jobs_list(), Qt::Key_Delete);
  EXPECT_EQ(store().list_job_summaries(10).size(), 1u);
  EXPECT_EQ(dialogs->count(QStringLiteral("confirm")), 2);
}

// The real question box: Enter presses "Отмена", so Delete and Enter together delete nothing.
TEST(DeleteQuestion, EnterCancelsAndTheCheckBoxIsOffered) {
  QtDialogs dialogs;
  QString default_button;
  QString option;
  bool offered = false;
  // A zero-delay timer runs once confirm_with_option's modal loop has started, so the box is the
  // active modal widget. The lambda records the default button, the option text and the initial
  // tick, then presses Return.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
    option = box->checkBox() ? box->checkBox()->text() : QString();
    offered = box->checkBox() && box->checkBox()->isChecked();
    QTest::keyClick(box, Qt::Key_Return);
  });
  // Return on the default button, Отмена, cancels, and the call returns nullopt. The last argument
  // true is expected to start the box ticked, which `offered` checks.
  EXPECT_EQ(dialogs.confirm_with_option(
                nullptr, QStringLiteral("Гласопис"), QStringLiteral("Удалить?"), QStringLiteral("Удалить"),
                QStringLiteral("Переместить исходные записи в корзину"), QStringLiteral("k"), true),
            std::nullopt);
  EXPECT_EQ(default_button, QStringLiteral("Отмена"));
  EXPECT_EQ(option, QStringLiteral("Переместить исходные записи в корзину"));
  EXPECT_TRUE(offered);

  // "Удалить" answers with the box as the user left it.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    box->checkBox()->setChecked(false);
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == QStringLiteral("Удалить")) button->click();
    }
  });
  EXPECT_EQ(dialogs.confirm_with_option(
                nullptr, QStringLiteral("Гласопис"), QStringLiteral("Удалить?"), QStringLiteral("Удалить"),
                QStringLiteral("Переместить исходные записи в корзину"), QStringLiteral("k"), true),
            std::optional<bool>(false));
}

TEST_F(WindowKeys, CtrlFFindsInTheOpenTextAndEscClosesOnlyTheFinder) {
  done_job(QStringLiteral("графы.mp3"), QStringLiteral("Граф — это вершины. Граф бывает полным.\nЕще один граф."));
  press(window.get(), Qt::Key_2, Qt::ControlModifier);
  tick();
  FindBar* bar = history()->find_bar();
  ASSERT_TRUE(bar->isHidden());
  open_text()->setFocus();
  press(open_text(), Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(bar->isVisible());
  EXPECT_TRUE(bar->field()->hasFocus());
  // Each letter is sent as text with Key_unknown, so the field receives typed characters exactly
  // as from a keyboard.
  for (const QChar c : QStringLiteral("граф")) {
    QTest::sendKeyEvent(QTest::Click, bar->field(), Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
  // The search ignores case. In the text, "Граф" starts at 0 and at 20 and "граф" follows the line
  // break, giving 3 matches.
  EXPECT_EQ(bar->match_count(), 3);
  EXPECT_EQ(open_text()->extraSelections().size(), 3);
  EXPECT_EQ(bar->count_label()->text(), QStringLiteral("3 совпадения"));
  const auto selected_at = [&] { return open_text()->textCursor().selectionStart(); };
  // The first match is selected as soon as the text is typed. F3 then moves to the second "Граф",
  // at position 20.
  EXPECT_EQ(selected_at(), 0);
  press(bar->field(), Qt::Key_F3);
  EXPECT_EQ(selected_at(), 20);
  press(bar->field(), Qt::Key_Return);
  const int third = selected_at();
  EXPECT_GT(third, 20);
  press(bar->field(), Qt::Key_F3);
  // F3 on the third match wraps to the first, and Shift+F3 from the first wraps back to the third.
  EXPECT_EQ(selected_at(), 0);  // round again from the top
  press(bar->field(), Qt::Key_F3, Qt::ShiftModifier);
  EXPECT_EQ(selected_at(), third);

  // Another tab: the finder follows it; the search of all jobs stays untouched by Esc here.
  history()->search_input()->setText(QStringLiteral("граф"));
  press(open_text(), Qt::Key_PageDown, Qt::ControlModifier);
  // After Ctrl+PgDown the finder attaches to the new tab's text browser, and the next tab's text
  // has no match here.
  EXPECT_EQ(bar->view(), open_text());
  EXPECT_EQ(bar->match_count(), 0);
  bar->field()->setFocus();
  press(bar->field(), Qt::Key_Escape);
  EXPECT_TRUE(bar->isHidden());
  EXPECT_TRUE(open_text()->extraSelections().isEmpty());
  EXPECT_EQ(history()->search_input()->text(), QStringLiteral("граф"));

  // Away from the job's side, Ctrl+F is the search of all jobs.
  history()->jobs_list()->setFocus();
  // With focus in the jobs list, Ctrl+F goes to the search of all jobs and leaves the finder
  // hidden.
  press(history()->jobs_list(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(history()->search_input()->hasFocus());
  EXPECT_TRUE(bar->isHidden());
}

TEST_F(WindowKeys, EveryShortcutIsNamedOnItsButton) {
  const auto tip = [](QWidget* widget) { return widget->toolTip().toStdString(); };
  // Finds a push button on the new-transcription page by its exact text. It returns null when
  // there is none, which the ASSERT_NE below reports.
  const auto named = [&](const QString& text) -> QPushButton* {
    for (QPushButton* button : new_page()->findChildren<QPushButton*>()) {
      if (button->text() == text) return button;
    }
    return nullptr;
  };
  struct Case {
    QWidget* widget;
    QStringList keys;
  };
  const std::vector<Case> cases = {
      {named(QStringLiteral("Выбрать файлы")), {"Ctrl+O"}},
      {named(QStringLiteral("Выбрать папку")), {"Ctrl+Shift+O"}},
      {new_page()->start_button(), {"Ctrl+Return"}},
      {window->nav_buttons()[0], {"Ctrl+1"}},
      {window->nav_buttons()[1], {"Ctrl+2", "F5"}},
      {window->nav_buttons()[2], {"Ctrl+3"}},
      {window->nav_buttons()[3], {"Ctrl+4"}},
      {view()->export_button(), {"Ctrl+E"}},
      {view()->result_tab_button(0), {"Ctrl+Tab", "Ctrl+PgDown", "Ctrl+PgUp"}},
      {history()->search_input(), {"Ctrl+K", "Ctrl+F"}},
      {history()->jobs_list(), {"Del"}},
      {history()->find_bar()->next_button(), {"F3"}},
      {history()->find_bar()->previous_button(), {"Shift+F3"}},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.widget, nullptr);
    // Every key name must appear somewhere in the tooltip. A failure prints the tooltip and the
    // missing key.
    for (const QString& keys : c.keys)
      EXPECT_TRUE(c.widget->toolTip().contains(keys)) << tip(c.widget) << " " << keys.toStdString();
  }
}
