// The job view's five actions, driven through the real window with a real store and service;
// every dialog is answered through the recording dialogs.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "export/job_export.h"
#include "service/providers.h"
#include "service/service.h"
#include "store/storage.h"
#include "support/deepgram_fixture.h"
#include "support/export_files_docx_reader.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/recording_dialogs.h"
#include "support/temp_root.h"
#include "ui/history_page.h"
#include "ui/job_view.h"
#include "ui/result_actions.h"
#include "ui/transcriber_window.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

class Actions : public ::testing::Test {
 protected:
  TempDir tmp;
  LoopbackServer deepgram{[](const RecordedRequest&) { return LoopbackReply::json(deepgram_fixture_json()); }};
  std::unique_ptr<ScopedEnv> api_url;
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<TranscriberWindow> window;
  QString job_id;

  void SetUp() override {
    api_url = std::make_unique<ScopedEnv>("DEEPGRAM_API_URL", QByteArray(deepgram.base_url().c_str()));
    window = std::make_unique<TranscriberWindow>(dialogs, tmp.file(QStringLiteral("root")), credentials);
    const QString source = tmp.file(QStringLiteral("media/урок.mp4"));
    QDir().mkpath(tmp.file(QStringLiteral("media")));
    make_sine_media(source, 1.0);
    LocalJobStore& store = *window->store();
    const LocalJob job = store.create_job(source, QStringLiteral("local_whisper"));
    job_id = job.id;
    store.update_job(job_id,
                     {{QStringLiteral("status"), QStringLiteral("done")},
                      {QStringLiteral("transcript"), QStringLiteral("  Текст записи.\n\n")},
                      {QStringLiteral("timestamps"), QStringLiteral("# Таймкоды\n\n- 00:00 Начало\n")},
                      {QStringLiteral("subtitles"), QStringLiteral("1\n00:00:00,000 --> 00:00:01,000\nТекст\n")},
                      {QStringLiteral("summary"), QStringLiteral("## Итог\n\n**Главное**: всё.\n")}});
    window->context().current_job_id = job_id;
  }
  void TearDown() override { window.reset(); }

  ResultActions& actions() { return *window->result_actions(); }
  void open_tab(const QString& key) { window->job_view()->result_tabs()->setCurrentIndex(result_keys().indexOf(key)); }
  LocalJob job() { return window->store()->get_job(job_id); }
};

}  // namespace

TEST_F(Actions, ExportWritesTheStoredTextInTheChosenFormat) {
  open_tab(QStringLiteral("timestamps"));
  dialogs->save_answers.push_back({tmp.file(QStringLiteral("out/ts")), QStringLiteral("Markdown (*.md)")});
  actions().export_active_result();
  EXPECT_EQ(read_bytes(tmp.file(QStringLiteral("out/ts.md"))), QByteArray("# Таймкоды\n\n- 00:00 Начало\n"));
  EXPECT_EQ(dialogs->filters_seen.last(),
            QStringLiteral("Markdown (*.md);;Word (*.docx);;Текст (*.txt);;JSON (*.json)"));
  // Where the file went, told with the button that opens its folder.
  EXPECT_EQ(dialogs->boxes.back().kind, QStringLiteral("saved"));
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Файл сохранен: ") + tmp.file(QStringLiteral("out/ts.md")));

  open_tab(QStringLiteral("transcript"));
  dialogs->save_answers.push_back({tmp.file(QStringLiteral("out/t.md")), QStringLiteral("Markdown (*.md)")});
  actions().export_active_result();
  EXPECT_EQ(QString::fromUtf8(read_bytes(tmp.file(QStringLiteral("out/t.md")))),
            QStringLiteral("# Полная транскрибация\n\nТекст записи.\n"));

  open_tab(QStringLiteral("subtitles"));
  dialogs->save_answers.push_back({QString(), QString()});  // cancelled
  actions().export_active_result();
  EXPECT_EQ(
      dialogs->filters_seen.last(),
      QStringLiteral("Субтитры SubRip (*.srt);;Субтитры WebVTT (*.vtt);;Текст (*.txt);;Word (*.docx);;JSON (*.json)"));
  EXPECT_EQ(QDir(tmp.file(QStringLiteral("out"))).entryList(QDir::Files).size(), 2);
  dialogs->save_answers.push_back({tmp.file(QStringLiteral("out/subs")), QStringLiteral("Субтитры WebVTT (*.vtt)")});
  actions().export_active_result();
  EXPECT_TRUE(read_bytes(tmp.file(QStringLiteral("out/subs.vtt"))).startsWith("WEBVTT\n\n"));

  open_tab(QStringLiteral("summary"));
  dialogs->save_answers.push_back({tmp.file(QStringLiteral("out/summary")), QStringLiteral("Word (*.docx)")});
  actions().export_active_result();
  const auto doc = read_docx_with_python(tmp.file(QStringLiteral("out/summary.docx")));
  ASSERT_FALSE(doc.is_null());
  EXPECT_NE(doc.dump().find("Итог"), std::string::npos) << doc.dump().substr(0, 300);

  open_tab(QStringLiteral("faq"));  // empty tab
  actions().export_active_result();
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("В активной вкладке пока нет текста."));
}

// A copy of the recording with its chapters is written beside the window (FFmpeg copies a long
// lecture for seconds); a second one waits for the first.
TEST_F(Actions, ARecordingWithChaptersIsWrittenBesideTheWindow) {
  window->store()->update_job(job_id, {{QStringLiteral("chapters"), QStringLiteral("00:00 Начало\n")}});
  open_tab(QStringLiteral("chapters"));
  const QString copy = tmp.file(QStringLiteral("out/урок с главами.mkv"));
  dialogs->save_answers.push_back({copy, QString()});
  actions().export_active_result();
  dialogs->save_answers.push_back({tmp.file(QStringLiteral("out/ещё.mkv")), QString()});
  actions().export_active_result();
  ASSERT_FALSE(dialogs->boxes.empty());
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Экспорт записи с главами еще идет; дождитесь его окончания."));
  QElapsedTimer waited;
  waited.start();
  while (dialogs->count(QStringLiteral("saved")) == 0 && dialogs->count(QStringLiteral("warning")) == 0 &&
         waited.elapsed() < 60000) {
    QCoreApplication::processEvents();
    QThread::msleep(10);
  }
  ASSERT_EQ(dialogs->count(QStringLiteral("saved")), 1) << dialogs->boxes.back().text.toStdString();
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Файл сохранен: ") + copy);
  EXPECT_GT(QFileInfo(copy).size(), 0);
  EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("out/ещё.mkv"))));
}

// The name typed in the dialog is the file written, whatever filter was left selected; a file the
// dialog did not ask about is never replaced unasked.
TEST_F(Actions, TheTypedNameIsWrittenAndNothingIsReplacedUnasked) {
  open_tab(QStringLiteral("subtitles"));
  const QString srt = tmp.file(QStringLiteral("out/subs.srt"));
  write_bytes(srt, "earlier");
  // The suggestion is Russian: the stem and the tab's name.
  dialogs->save_answers.push_back(
      {tmp.file(QStringLiteral("out/subs.vtt")), QStringLiteral("Субтитры SubRip (*.srt)")});
  actions().export_active_result();
  EXPECT_EQ(QFileInfo(dialogs->dirs_seen.last()).fileName(), QStringLiteral("урок-субтитры"));
  EXPECT_TRUE(read_bytes(tmp.file(QStringLiteral("out/subs.vtt"))).startsWith("WEBVTT\n\n"));
  EXPECT_EQ(read_bytes(srt), QByteArray("earlier"));
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Файл сохранен: ") + tmp.file(QStringLiteral("out/subs.vtt")));

  dialogs->save_answers.push_back(
      {tmp.file(QStringLiteral("out/big.docx")), QStringLiteral("Субтитры SubRip (*.srt)")});
  actions().export_active_result();
  EXPECT_FALSE(read_docx_with_python(tmp.file(QStringLiteral("out/big.docx"))).is_null());
  EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("out/big.srt"))));

  // An extension the tab cannot be written as: refused, with the ones that fit.
  const std::size_t before = dialogs->boxes.size();
  dialogs->save_answers.push_back({tmp.file(QStringLiteral("out/subs.md")), QStringLiteral("Субтитры SubRip (*.srt)")});
  actions().export_active_result();
  ASSERT_EQ(dialogs->boxes.size(), before + 1);
  EXPECT_EQ(dialogs->boxes.back().kind, QStringLiteral("warning"));
  EXPECT_EQ(dialogs->boxes.back().text,
            QStringLiteral("Эту вкладку нельзя сохранить как .md. Подходят файлы .srt, .vtt, .txt, .docx, .json."));
  EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("out/subs.md"))));

  // No extension: the filter's. The dialog saw "subs", not "subs.srt": asked here, No keeps it.
  dialogs->save_answers.push_back({tmp.file(QStringLiteral("out/subs")), QStringLiteral("Субтитры SubRip (*.srt)")});
  actions().export_active_result();
  EXPECT_EQ(dialogs->boxes.back().kind, QStringLiteral("question"));
  EXPECT_TRUE(dialogs->boxes.back().text.contains(srt)) << dialogs->boxes.back().text.toStdString();
  EXPECT_EQ(read_bytes(srt), QByteArray("earlier"));
  dialogs->question_answers.push_back(true);
  dialogs->save_answers.push_back({tmp.file(QStringLiteral("out/subs")), QStringLiteral("Субтитры SubRip (*.srt)")});
  actions().export_active_result();
  EXPECT_TRUE(read_bytes(srt).startsWith("1\n00:00:00,000"));
}

// Qt's own save dialog: a name typed without an extension comes back with the chosen filter's, so
// the dialog's own question about an existing file is about the file that gets written.
TEST(SaveDialog, ANameWithoutExtensionGetsTheChosenFiltersOne) {
  TempDir tmp;
  QtDialogs dialogs;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(types, nullptr);
    types->setCurrentIndex(1);  // the user picks WebVTT
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("subs"));
    static_cast<QDialog*>(dialog)->accept();  // as the dialog's own button does
  });
  QString filter;
  const QString chosen =
      dialogs.save_file_name(nullptr, QStringLiteral("Экспорт"), tmp.file(QStringLiteral("урок-субтитры")),
                             export_filters(QStringLiteral("subtitles")), &filter);
  EXPECT_EQ(filter, QStringLiteral("Субтитры WebVTT (*.vtt)"));
  EXPECT_EQ(QFileInfo(chosen).fileName(), QStringLiteral("subs.vtt"));
}

TEST_F(Actions, PromptEditorSavesTrimmedPromptsAndRefusesBlankOnes) {
  open_tab(QStringLiteral("speakers"));
  actions().edit_active_prompt();
  EXPECT_TRUE(dialogs->boxes.back().text.startsWith(QStringLiteral("У этой вкладки нет агентского промпта")));

  open_tab(QStringLiteral("faq"));
  const QString before = window->context().settings->prompts.value(QStringLiteral("faq"));
  dialogs->edit_answers.push_back(QStringLiteral(" \n\t\n"));
  actions().edit_active_prompt();
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Промпт не может быть пустым."));
  EXPECT_EQ(window->context().settings->prompts.value(QStringLiteral("faq")), before);

  dialogs->edit_answers.push_back(QStringLiteral("\n\nНовый FAQ-промпт.\nВторая строка.\n\n"));
  actions().edit_active_prompt();
  EXPECT_EQ(window->context().settings->prompts.value(QStringLiteral("faq")),
            QStringLiteral("Новый FAQ-промпт.\nВторая строка."));
  EXPECT_EQ(window->service()->settings()->prompts.value(QStringLiteral("faq")),
            QStringLiteral("Новый FAQ-промпт.\nВторая строка."));
  EXPECT_TRUE(QString::fromUtf8(read_bytes(window->context().settings->settings_path))
                  .contains(QStringLiteral("\"faqPrompt\": \"Новый FAQ-промпт.\\nВторая строка.\"")));
  EXPECT_TRUE(dialogs->boxes.back().text.startsWith(QStringLiteral("Промпт сохранен.")));

  dialogs->edit_answers.push_back(std::nullopt);  // cancelled: nothing happens
  const size_t boxes = dialogs->boxes.size();
  actions().edit_active_prompt();
  EXPECT_EQ(dialogs->boxes.size(), boxes);
}

TEST_F(Actions, RetryWithDeepgramNeedsAKeyThenRunsAgain) {
  actions().retry_current_job_with(QStringLiteral("deepgram"));
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Сначала сохраните ключ Deepgram API в настройках."));
  EXPECT_EQ(job().status, QStringLiteral("done"));
  EXPECT_EQ(job().provider, QStringLiteral("local_whisper"));

  window->context().update_settings(std::make_shared<const LocalSettings>(
      window->context().settings->save_updates({{QStringLiteral("deepgramApiKey"), QStringLiteral("dg")}})));
  dialogs->question_answers.push_back(true);
  actions().retry_current_job_with(QStringLiteral("deepgram"));
  window->service()->wait_idle();
  const LocalJob again = job();
  EXPECT_EQ(again.status, QStringLiteral("done")) << again.error.value_or(QString()).toStdString();
  EXPECT_EQ(again.provider, QStringLiteral("deepgram"));
  EXPECT_EQ(again.transcript, deepgram_fixture_transcript());
  EXPECT_EQ(deepgram.request_count(), 1u);
}

TEST_F(Actions, ARetryOfAJobWithAResultAsksFirstAndAFailedOneKeepsTheResult) {
  window->context().update_settings(std::make_shared<const LocalSettings>(
      window->context().settings->save_updates({{QStringLiteral("deepgramApiKey"), QStringLiteral("dg")}})));
  const LocalJob before = job();
  const QString question = QStringLiteral("Текущий результат останется, пока новый не будет готов. Повторить?");

  // No: nothing happens.
  actions().retry_current_job_with(QStringLiteral("local_whisper"));
  ASSERT_EQ(dialogs->boxes.back().kind, QStringLiteral("question"));
  EXPECT_EQ(dialogs->boxes.back().text, question);
  EXPECT_EQ(job(), before);

  // Yes, and the service answers 500: the job keeps what it had and the window says so.
  window->history_page()->refresh_history();
  deepgram.set_handler([](const RecordedRequest&) { return LoopbackReply::json(R"({"err_msg": "down"})", 500); });
  dialogs->question_answers.push_back(true);
  actions().retry_current_job_with(QStringLiteral("deepgram"));
  window->service()->wait_idle();
  const LocalJob kept = job();
  EXPECT_EQ(kept.status, QStringLiteral("done"));
  EXPECT_EQ(kept.transcript, before.transcript);
  EXPECT_EQ(kept.outputs[u"summary"], before.outputs[u"summary"]);
  EXPECT_EQ(kept.provider, QStringLiteral("local_whisper"));
  EXPECT_EQ(kept.message.value_or(QString()), QStringLiteral("Повтор не удался, сохранен прежний результат."));
  EXPECT_TRUE(kept.error.value_or(QString()).contains(QStringLiteral("500")))
      << kept.error.value_or(QString()).toStdString();
  window->history_page()->refresh_history();
  ASSERT_EQ(dialogs->boxes.back().kind, QStringLiteral("warning"));
  EXPECT_EQ(dialogs->boxes.back().title, QStringLiteral("Окно ошибки"));
  EXPECT_EQ(dialogs->boxes.back().text,
            QStringLiteral("урок.mp4\n\n%1\n\nПовтор не удался, сохранен прежний результат.").arg(*kept.error));

  // A job without a transcript is retried without a question.
  window->store()->update_job(
      job_id, {{QStringLiteral("transcript"), QString()}, {QStringLiteral("status"), QStringLiteral("error")}});
  const size_t boxes = dialogs->boxes.size();
  deepgram.set_handler([](const RecordedRequest&) { return LoopbackReply::json(deepgram_fixture_json()); });
  actions().retry_current_job_with(QStringLiteral("deepgram"));
  window->service()->wait_idle();
  EXPECT_EQ(dialogs->boxes.size(), boxes);
  EXPECT_EQ(job().transcript, deepgram_fixture_transcript());
}

// A retry would lose the user's corrections and speaker names with the old words: the question
// says so and offers to keep the old result, which "Вернуть прежний результат" brings back.
TEST_F(Actions, ARetryKeepsTheCorrectedResultToBringBack) {
  window->context().update_settings(std::make_shared<const LocalSettings>(
      window->context().settings->save_updates({{QStringLiteral("deepgramApiKey"), QStringLiteral("dg")}})));
  const QString corrected = QStringLiteral(R"([{"word":"Текст","start":0.0,"end":0.5,"speaker":0}])");
  const QString recognised = QStringLiteral(R"([{"word":"Тест","start":0.0,"end":0.5,"speaker":0}])");
  window->store()->update_job(job_id, {{"words_json", corrected},
                                       {"original_words_json", recognised},
                                       {"speaker_names_json", QStringLiteral(R"({"0":"Анна"})")}});
  const LocalJob before = job();
  JobView* view = window->job_view();
  view->render_job(before);
  EXPECT_TRUE(view->previous_result_button()->isHidden());

  // Cancelled: nothing happens.
  actions().retry_current_job_with(QStringLiteral("deepgram"));
  ASSERT_EQ(dialogs->boxes.back().kind, QStringLiteral("confirm"));
  EXPECT_TRUE(
      dialogs->boxes.back().text.startsWith(QStringLiteral("В этом задании есть исправления текста и имена спикеров.")))
      << dialogs->boxes.back().text.toStdString();
  EXPECT_EQ(dialogs->boxes.back().action, QStringLiteral("Повторить"));
  EXPECT_EQ(dialogs->boxes.back().option_checked, std::optional<bool>(true));
  EXPECT_EQ(job(), before);

  dialogs->confirm_answers.push_back(true);
  actions().retry_current_job_with(QStringLiteral("deepgram"));
  window->service()->wait_idle();
  const LocalJob again = job();
  ASSERT_EQ(again.status, QStringLiteral("done")) << again.error.value_or(QString()).toStdString();
  EXPECT_EQ(again.transcript, deepgram_fixture_transcript());
  EXPECT_NE(again.words_json, corrected);
  EXPECT_TRUE(again.original_words_json.isEmpty());
  EXPECT_TRUE(window->store()->has_kept_result(job_id));
  view->render_job(again);
  ASSERT_FALSE(view->previous_result_button()->isHidden());

  // Brought back after a question: the corrected words, the recognised ones and the names.
  dialogs->question_answers.push_back(true);
  view->previous_result_button()->click();
  const LocalJob back = job();
  EXPECT_EQ(back.status, QStringLiteral("done"));
  EXPECT_EQ(back.transcript, before.transcript);
  EXPECT_EQ(back.words_json, corrected);
  EXPECT_EQ(back.original_words_json, recognised);
  EXPECT_EQ(back.speaker_names_json, before.speaker_names_json);
  EXPECT_EQ(back.provider, QStringLiteral("local_whisper"));
  EXPECT_FALSE(window->store()->has_kept_result(job_id));
  view->render_job(back);
  EXPECT_TRUE(view->previous_result_button()->isHidden());

  // Unticked: the retry goes on and nothing is kept after it.
  dialogs->confirm_answers.push_back(false);
  actions().retry_current_job_with(QStringLiteral("deepgram"));
  window->service()->wait_idle();
  EXPECT_EQ(job().transcript, deepgram_fixture_transcript());
  EXPECT_FALSE(window->store()->has_kept_result(job_id));
}

TEST_F(Actions, AJobInProgressIsStoppedFromTheViewOrTheListsMenu) {
  // Left active by no run of this service: a stop marks it at once.
  window->store()->update_job(job_id, {{QStringLiteral("status"), QStringLiteral("transcribing")}});
  window->history_page()->refresh_history();
  QPushButton* stop = window->job_view()->stop_button();
  EXPECT_FALSE(stop->isHidden());
  EXPECT_EQ(stop->text(), QStringLiteral("Остановить"));
  stop->click();
  EXPECT_EQ(job().status, QStringLiteral("error"));
  EXPECT_EQ(job().error.value_or(QString()), QStringLiteral("Остановлено пользователем."));
  EXPECT_EQ(job().message.value_or(QString()), QStringLiteral("Обработка остановлена."));
  window->history_page()->refresh_history();
  EXPECT_TRUE(stop->isHidden());

  // The same from the history list's menu; a finished job's row offers nothing.
  const LocalJob queued =
      window->store()->create_job(tmp.file(QStringLiteral("media/урок.mp4")), QStringLiteral("deepgram"));
  window->history_page()->refresh_history();
  QListWidget* list = window->history_page()->jobs_list();
  QListWidgetItem* queued_row = nullptr;
  QListWidgetItem* stopped_row = nullptr;
  for (int row = 0; row < list->count(); ++row) {
    const QString id = list->item(row)->data(Qt::UserRole).toString();
    if (id == queued.id) queued_row = list->item(row);
    if (id == job_id) stopped_row = list->item(row);
  }
  ASSERT_TRUE(queued_row && stopped_row);
  EXPECT_EQ(std::unique_ptr<QMenu>(window->history_page()->create_job_context_menu(stopped_row)), nullptr);
  const std::unique_ptr<QMenu> menu(window->history_page()->create_job_context_menu(queued_row));
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Остановить"));
  menu->actions()[0]->trigger();
  EXPECT_EQ(window->store()->get_job(queued.id).status, QStringLiteral("error"));
}

// "Повторить через…" holds one item per provider an engine runs, in the page's order; the items
// that stored job messages name («Повторить через Whisper», «Повторить через Deepgram») keep
// those words, and an item retries through its own provider.
TEST_F(Actions, TheRetryMenuOffersEveryProviderAnEngineRuns) {
  JobView* view = window->job_view();
  view->render_job(job());
  EXPECT_EQ(view->retry_button()->text(), QStringLiteral("Повторить через…"));
  QStringList ids;
  QStringList texts;
  for (QAction* action : view->retry_menu()->actions()) {
    ids << action->data().toString();
    texts << action->text();
  }
  EXPECT_EQ(ids, active_provider_ids());
  EXPECT_EQ(QSet<QString>(texts.begin(), texts.end()).size(), texts.size()) << texts.join(u'|').toStdString();
  for (const QString& named : {QStringLiteral("Повторить через Whisper"), QStringLiteral("Повторить через Deepgram")}) {
    EXPECT_TRUE(texts.contains(named)) << named.toStdString();
  }
  // Deepgram's item waits for its key, and says so.
  QAction* deepgram_action = view->retry_action(QStringLiteral("deepgram"));
  ASSERT_NE(deepgram_action, nullptr);
  EXPECT_EQ(deepgram_action->text(), QStringLiteral("Повторить через Deepgram"));
  EXPECT_FALSE(deepgram_action->isEnabled());
  EXPECT_EQ(deepgram_action->toolTip(), QStringLiteral("Сначала сохраните ключ Deepgram API в настройках."));

  window->context().update_settings(std::make_shared<const LocalSettings>(
      window->context().settings->save_updates({{QStringLiteral("deepgramApiKey"), QStringLiteral("dg")}})));
  view->render_job(job());
  ASSERT_TRUE(deepgram_action->isEnabled());
  dialogs->question_answers.push_back(true);
  deepgram_action->trigger();
  window->service()->wait_idle();
  EXPECT_EQ(job().provider, QStringLiteral("deepgram"));
  EXPECT_EQ(deepgram.request_count(), 1u);
}

// The retry menu's Whisper API and cloud providers: an action waits for its provider's settings,
// and a chosen one transcribes the job again through that provider.
TEST_F(Actions, RetryThroughAWhisperApiProviderNeedsItsSettings) {
  const ScopedEnv no_key("GROQ_API_KEY", std::nullopt);
  LoopbackServer groq([](const RecordedRequest&) {
    return LoopbackReply::json(
        R"({"text":"Снова.","language":"russian","words":[{"word":"Снова","start":0.2,"end":0.6}]})");
  });
  const ScopedEnv base("GROQ_BASE_URL", groq.base_qurl().toUtf8());
  JobView* view = window->job_view();
  view->render_job(job());
  QStringList names;
  // After Whisper and Deepgram, the providers that wait for a key or an address.
  for (QAction* action : view->retry_menu()->actions().mid(2)) {
    names << action->text();
    EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
  }
  EXPECT_EQ(names, QStringList({"Повторить через Groq Whisper", "Повторить через OpenAI Whisper",
                                "Повторить через Whisper-сервер", "Повторить через Sonix", "Повторить через AssemblyAI",
                                "Повторить через ElevenLabs Scribe", "Повторить через Gladia",
                                "Повторить через Speechmatics"}));
  EXPECT_TRUE(view->retry_button()->isEnabled());

  actions().retry_current_job_with(QStringLiteral("groq_whisper"));
  EXPECT_EQ(dialogs->boxes.back().text, find_provider(QStringLiteral("groq_whisper"))->setup_hint);
  EXPECT_EQ(job().provider, QStringLiteral("local_whisper"));

  window->context().update_settings(std::make_shared<const LocalSettings>(
      window->context().settings->save_updates({{QStringLiteral("groqApiKey"), QStringLiteral("gsk-actions-key")}})));
  view->render_job(job());
  QAction* groq_action = view->retry_action(QStringLiteral("groq_whisper"));
  ASSERT_NE(groq_action, nullptr);
  EXPECT_TRUE(groq_action->isEnabled());
  // The job has a transcript: the retry asks first.
  dialogs->question_answers.push_back(true);
  groq_action->trigger();
  window->service()->wait_idle();
  const LocalJob again = job();
  EXPECT_EQ(again.status, QStringLiteral("done")) << again.error.value_or(QString()).toStdString();
  EXPECT_EQ(again.provider, QStringLiteral("groq_whisper"));
  EXPECT_EQ(again.transcript, QStringLiteral("Снова."));
  // (The AI stage may ask Groq for chat completions on the same server.)
  const auto requests = groq.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const RecordedRequest& r) { return r.path == "/openai/v1/audio/transcriptions"; }),
            1);
}

// A job the speaker stage cannot take is refused with the reason, and the job is not written, so
// nothing announces it again as if it had just finished.
TEST_F(Actions, SpeakersOnAJobThatCannotTakeThemSayWhy) {
  struct Case {
    const char* label;
    JobFields fields;
    QString reason;
  };
  const Case cases[] = {
      {"no transcript", {{"transcript", ""}}, QStringLiteral("Сначала нужна готовая транскрибация.")},
      {"no audio",
       {{"transcript", "Текст."}, {"audio_path", "/nowhere/lost.mp3"}},
       QStringLiteral("Аудио для разделения спикеров не найдено.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    window->store()->update_job(job_id, c.fields);
    const double before = job().updated_at;
    const size_t boxes = dialogs->boxes.size();
    actions().generate_current_speakers();
    ASSERT_EQ(dialogs->boxes.size(), boxes + 1);
    EXPECT_EQ(dialogs->boxes.back().text, c.reason);
    EXPECT_EQ(job().updated_at, before);
  }
}
