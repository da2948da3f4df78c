// The word list in the window: the "Словарь" section of the settings page, "Без словаря" on the
// first page, and the notice that offers a corrected name as a term and then mends the rest of
// the job, as one step the user can undo.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QUndoStack>

#include "core/output_kinds.h"
#include "service/service.h"
#include "store/glossary.h"
#include "support/history_window_fixture.h"
#include "ui/glossary_editor.h"
#include "ui/glossary_notice.h"
#include "ui/settings_page.h"
#include "ui/timed_text.h"

using namespace glasopis;
using namespace glasopis::testing;
using Json = nlohmann::ordered_json;

namespace {

class GlossaryWindow : public HistoryWindowTest {
 protected:
  void SetUp() override {
    save_settings();
    open_window();
  }
  GlossaryStore glossary() const { return GlossaryStore(store().database_path()); }
  GlossaryEditor* editor() const { return window->settings_page()->findChild<GlossaryEditor*>(); }
  QStringList table_rows() const {
    QStringList rows;
    QTableWidget* table = editor()->table();
    for (int row = 0; row < table->rowCount(); ++row) {
      rows << table->item(row, 0)->text() + QLatin1Char('|') + table->item(row, 1)->text() + QLatin1Char('|') +
                  table->item(row, 2)->text();
    }
    return rows;
  }
};

}  // namespace

TEST_F(GlossaryWindow, TheSettingsPageAddsEditsAndRemovesTerms) {
  ASSERT_NE(editor(), nullptr);
  editor()->term_input()->setText(QStringLiteral("Коши"));
  editor()->heard_input()->setText(QStringLiteral("каши, коша"));
  editor()->add_button()->click();
  editor()->term_input()->setText(QStringLiteral("Ролль"));
  editor()->add_button()->click();
  EXPECT_TRUE(editor()->term_input()->text().isEmpty());
  EXPECT_EQ(table_rows(), QStringList({"Коши|каши, коша|0", "Ролль||0"}));

  // An edit in the table is stored as soon as it is made.
  editor()->table()->item(1, 1)->setText(QStringLiteral("роль"));
  QCoreApplication::processEvents();
  EXPECT_EQ(glossary().find(QStringLiteral("Ролль")),
            (GlossaryTerm{QStringLiteral("Ролль"), {QStringLiteral("роль")}, 0}));
  // A writing another term has is refused with the reason, and the table shows what is stored.
  editor()->table()->item(1, 0)->setText(QStringLiteral("коши"));
  QCoreApplication::processEvents();
  ASSERT_FALSE(dialogs->boxes.empty());
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("«коши» уже есть в словаре."));
  EXPECT_EQ(table_rows(), QStringList({"Коши|каши, коша|0", "Ролль|роль|0"}));

  editor()->table()->selectRow(0);
  editor()->remove_button()->click();
  EXPECT_EQ(table_rows(), QStringList({"Ролль|роль|0"}));
  EXPECT_FALSE(glossary().find(QStringLiteral("Коши")));

  editor()->always_box()->setChecked(true);
  EXPECT_TRUE(glossary().adds_without_asking());
  // Terms learned elsewhere show when the page is shown again.
  glossary().add(QStringLiteral("Лопиталь"));
  window->show();
  window->show_page(3);
  QCoreApplication::processEvents();
  EXPECT_EQ(table_rows(), QStringList({"Лопиталь||0", "Ролль|роль|0"}));
}

TEST_F(GlossaryWindow, WithoutTheListTheStartedJobsAreMarked) {
  glossary().add(QStringLiteral("Коши"));
  new_page()->add_selected_paths({media(QStringLiteral("a.wav"))});
  new_page()->provider_buttons().value(QStringLiteral("deepgram"))->click();
  new_page()->no_glossary_box()->setChecked(true);
  new_page()->start_button()->click();
  new_page()->add_selected_paths({media(QStringLiteral("b.wav"))});
  new_page()->no_glossary_box()->setChecked(false);
  new_page()->start_button()->click();
  const std::vector<LocalJob> jobs = store().list_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  for (const LocalJob& job : jobs) {
    EXPECT_EQ(glossary().job_uses_glossary(job.id), job.original_filename == QStringLiteral("b.wav"))
        << job.original_filename.toStdString();
  }
}

TEST_F(GlossaryWindow, ACorrectedNameIsOfferedAndYesMendsTheRestOfTheJob) {
  Json words = Json::array();
  double t = 0.0;
  for (const char* text : {"Теорема", "каши.", "Каши", "доказал,", "а", "каши", "ели."}) {
    words.push_back({{"word", text}, {"start", t}, {"end", t + 0.4}, {"punctuated_word", text}});
    t += 0.5;
  }
  const LocalJob job = store().create_job(media(QStringLiteral("a.wav")), QStringLiteral("deepgram"));
  store().update_job(job.id, {{QStringLiteral("status"), QStringLiteral("done")},
                              {QStringLiteral("transcript"), QStringLiteral("Теорема каши. Каши доказал, а каши ели.")},
                              {QStringLiteral("words_json"), QString::fromStdString(words.dump())}});
  window->show();
  window->show_page(1);
  tick();
  // The "Текст со временем" tab follows the result kinds.
  view()->result_tab_button(static_cast<int>(output_kinds().size()))->click();
  TimedTextView* timed = view()->timed_text();
  GlossaryNotice* notice = view()->glossary_notice();
  EXPECT_TRUE(notice->isHidden());

  QTextCursor cursor(timed->text_view()->document());
  cursor.setPosition(timed->word_position(1));
  timed->text_view()->setTextCursor(cursor);
  timed->begin_edit();
  timed->editor()->setText(QStringLiteral("Коши."));
  timed->commit_edit();
  ASSERT_TRUE(tick_until([&] { return !notice->isHidden(); }));
  EXPECT_EQ(notice->text_label()->text(), QStringLiteral("Добавить «Коши» в словарь?"));
  // The notice never takes the focus from the text.
  EXPECT_EQ(notice->yes_button()->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(dialogs->count(QStringLiteral("warning")), 0);

  notice->yes_button()->click();
  EXPECT_TRUE(notice->isHidden());
  ASSERT_TRUE(glossary().find(QStringLiteral("Коши")));
  EXPECT_EQ(glossary().find(QStringLiteral("Коши"))->heard_as, QStringList{QStringLiteral("каши")});
  // The other two become "Коши" at once, the capital and punctuation of each kept, and are saved.
  EXPECT_TRUE(timed->text_view()->toPlainText().contains(QStringLiteral("Теорема Коши. Коши доказал, а Коши ели.")))
      << timed->text_view()->toPlainText().toStdString();
  ASSERT_TRUE(tick_until([&] {
    return store().get_job(job.id).transcript.contains(QStringLiteral("Теорема Коши. Коши доказал, а Коши ели."));
  })) << store().get_job(job.id).transcript.toStdString();
  // The two runs the list mended count as corrections of the term; "Каши" is the form it knows.
  ASSERT_TRUE(tick_until([&] { return glossary().find(QStringLiteral("Коши"))->corrections == 2; }));
  EXPECT_EQ(glossary().find(QStringLiteral("Коши"))->heard_as, QStringList{QStringLiteral("каши")});
  // One step of the history undoes them.
  timed->undo_stack()->undo();
  EXPECT_TRUE(timed->text_view()->toPlainText().contains(QStringLiteral("Теорема Коши. Каши доказал, а каши ели.")))
      << timed->text_view()->toPlainText().toStdString();
}

TEST_F(GlossaryWindow, NoIsRememberedAndAlwaysStopsTheQuestions) {
  const LocalJob job = store().create_job(media(QStringLiteral("a.wav")), QStringLiteral("deepgram"));
  GlossaryNotice* notice = view()->glossary_notice();
  notice->offer(job.id, {{QStringLiteral("фурье"), QStringLiteral("Фурье")},
                         {QStringLiteral("лапласа"), QStringLiteral("Лапласа")},
                         {QStringLiteral("гауса"), QStringLiteral("Гаусса")}});
  EXPECT_EQ(notice->text_label()->text(), QStringLiteral("Добавить «Фурье» в словарь?"));
  notice->no_button()->click();
  EXPECT_TRUE(glossary().is_declined(QStringLiteral("Фурье")));
  EXPECT_EQ(notice->text_label()->text(), QStringLiteral("Добавить «Лапласа» в словарь?"));
  notice->always_button()->click();
  EXPECT_TRUE(notice->isHidden());
  EXPECT_TRUE(glossary().adds_without_asking());
  EXPECT_EQ(glossary().terms().size(), 2u);
  EXPECT_FALSE(glossary().find(QStringLiteral("Фурье")));
}
