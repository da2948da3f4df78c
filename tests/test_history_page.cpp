// The history page and its job view in the real window: real store, real service, a loopback
// Deepgram. Jobs either run through the service or are written into the store directly, the way
// the workers write them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>

#include "core/cancel.h"
#include "service/service.h"
#include "store/sqlite.h"
#include "support/ai_chat_server.h"
#include "support/history_window_fixture.h"
#include "ui/action_row.h"
#include "ui/history_row.h"
#include "ui/player.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

// Helpers over the window fixture that read the history page's job view and the recorded dialogs,
// so each test states what the user would see instead of repeating widget lookups.
class History : public HistoryWindowTest {
 protected:
  // Keeps the recorded boxes of one kind in the order they were raised; returns an empty vector
  // when none of that kind appeared, which the failing-job test polls for.
  std::vector<RecordingDialogs::Box> boxes_of(const QString& kind) const {
    std::vector<RecordingDialogs::Box> found;
    for (const auto& box : dialogs->boxes) {
      if (box.kind == kind) found.push_back(box);
    }
    return found;
  }
  // The four job-level buttons. Tests loop over them to check that all are off on an empty history
  // and that all but the prompt button are on for a finished job.
  QList<QPushButton*> action_buttons() const {
    return {view()->export_button(), view()->retry_button(), view()->prompt_button(), view()->speakers_button()};
  }
  // Creates a job for a file under /media/ with the deepgram provider, then applies all given
  // fields in one update and returns the row that update yields. Passing another store writes
  // through a separate handle on the same library, which is how start-up state is seeded before
  // the window exists.
  LocalJob job_in(const QString& name, const JobFields& fields, LocalJobStore* on = nullptr) {
    // Falls back to the fixture's store when no store is passed; binding a reference lets both
    // cases share the same calls.
    const LocalJobStore& target = on ? *on : store();
    const LocalJob job = target.create_job(QStringLiteral("/media/") + name, QStringLiteral("deepgram"));
    return target.update_job(job.id, fields);
  }
  // The job view's meta line. The assertions below read it as parts joined by " · ": provider,
  // status label, update time, then details and the latest message.
  QString meta() const { return view()->job_meta()->text(); }
  // Plain text of the tab bound to a result key such as "transcript" or "summary". For Markdown
  // tabs this is the rendered text, not the stored source.
  QString shown_text(const char* key) const {
    return view()->view_for_result_key(QString::fromLatin1(key))->toPlainText();
  }
};

// Many short lines, so that a view of ordinary height scrolls a long way.
QString long_text(const QString& word, int lines) {
  // Lines are joined by a blank line, so a Markdown view renders each one as its own paragraph.
  // With 400 lines the scroll range passes the 600 px that the scroll test asserts.
  QStringList out;
  for (int i = 0; i < lines; ++i) out << QStringLiteral("%1 %2").arg(word).arg(i);
  return out.join(QStringLiteral("\n\n"));
}

// Vertical offset in pixels of a text view, used to check that a refresh or a job switch keeps the
// reader's place.
int scroll_of(QTextBrowser* view) { return view->verticalScrollBar()->value(); }

}  // namespace

// Before any job exists the view shows only a title and a hint, every job action and retry entry
// is off, and no progress bar shows.
TEST_F(History, EmptyHistoryShowsThePlaceholderWithEveryActionOff) {
  save_settings();
  open_window();
  EXPECT_EQ(view()->job_title()->text(), QStringLiteral("История пуста"));
  EXPECT_EQ(meta(), QStringLiteral("Запустите транскрибацию, и результаты появятся здесь."));
  for (QPushButton* button : action_buttons()) EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
  for (QAction* action : view()->retry_menu()->actions())
    EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
  EXPECT_TRUE(view()->job_progress()->isHidden());
  EXPECT_EQ(history()->history_status()->text(), QStringLiteral("Активных задач нет."));
  EXPECT_TRUE(history()->history_progress()->isHidden());
  // The default settings name a provider that the selector does not list (the last selector test
  // shows "local_template" on disk), so the line names the selector's first item.
  EXPECT_EQ(view()->ai_model_status()->text(), QStringLiteral("Следующая AI-обработка: Codex CLI"));
  // Nothing is selected, so code that needs the current job must cope with its absence.
  EXPECT_FALSE(window->context().current_job_id.has_value());
  const int kinds = static_cast<int>(output_kinds().size());
  // One tab per output kind plus a trailing timestamped-text tab. With N kinds there are N+1 tabs,
  // and the extra one sits at index N.
  ASSERT_EQ(view()->result_tabs()->count(), kinds + 1);
  for (int i = 0; i < kinds; ++i)
    EXPECT_EQ(view()->result_tabs()->tabText(i), output_kinds()[static_cast<std::size_t>(i)].label_text());
  EXPECT_EQ(view()->result_tabs()->tabText(kinds), QStringLiteral("Текст со временем"));

  // No job: the panel is the two lines above, not an empty text with a player for no audio.
  for (QWidget* part :
       std::initializer_list<QWidget*>{view()->result_tabs(), view()->result_tab_strip(), view()->player(),
                                       view()->action_row(), view()->ai_model_input(), view()->ai_model_status()}) {
    EXPECT_TRUE(part->isHidden()) << part->metaObject()->className();
  }
  // Title and hint stay visible, because together they are the whole empty panel.
  EXPECT_FALSE(view()->job_title()->isHidden());
  EXPECT_FALSE(view()->job_meta()->isHidden());
  // The first job brings the whole panel back, and deleting it brings the empty state again.
  const LocalJob job = job_in(QStringLiteral("первая.mp4"), {{"status", "done"}, {"transcript", "Текст."}});
  tick();
  EXPECT_EQ(view()->job_title()->text(), QStringLiteral("первая.mp4"));
  for (QWidget* part : std::initializer_list<QWidget*>{view()->result_tabs(), view()->result_tab_strip(),
                                                       view()->player(), view()->action_row()}) {
    EXPECT_FALSE(part->isHidden()) << part->metaObject()->className();
  }
  EXPECT_TRUE(view()->job_progress()->isHidden());
  // Deleting from the store is not enough on its own. The page is told through on_jobs_deleted,
  // and with no jobs left it returns to the empty state without a tick.
  store().delete_jobs_completely({job.id});
  history()->on_jobs_deleted({job.id});
  EXPECT_EQ(view()->job_title()->text(), QStringLiteral("История пуста"));
  EXPECT_TRUE(view()->result_tabs()->isHidden());
}

// The whole road: a dropped file, started with Deepgram, watched through its statuses, read.
TEST_F(History, DeepgramJobMovesThroughItsStatusesAndIsAnnouncedOnce) {
  save_settings();
  open_window();
  // With the server closed it holds the upload (holding() is polled below). That keeps the job in
  // its transcribing state until open() releases it.
  deepgram.close();
  const QString source = media(QStringLiteral("лекция 1.mp4"));
  // The same steps a user takes: add the file, pick the Deepgram provider button, press start.
  // Starting switches the window to page 1, the history page.
  new_page()->add_selected_paths({source});
  new_page()->provider_buttons().value(QStringLiteral("deepgram"))->click();
  new_page()->start_button()->click();
  ASSERT_EQ(window->pages()->currentIndex(), 1);
  ASSERT_EQ(history()->jobs_list()->count(), 1);
  EXPECT_EQ(history()->jobs_list()->item(0)->text(), QStringLiteral("лекция 1.mp4"));
  EXPECT_EQ(view()->job_title()->text(), QStringLiteral("лекция 1.mp4"));

  // Held at Deepgram with the whole file sent: the job is transcribing.
  ASSERT_TRUE(tick_until([&] {
    // Polls until the server holds the request and the meta line ends with the upload-finished
    // message. The message comes after the status and time parts.
    return deepgram.holding() && meta().contains(QStringLiteral("идет транскрибация")) &&
           meta().endsWith(QStringLiteral("Аудио отправлено в Deepgram, жду ответа."));
  })) << meta().toStdString();
  EXPECT_TRUE(meta().startsWith(QStringLiteral("Deepgram · идет транскрибация · обновлено "))) << meta().toStdString();
  EXPECT_TRUE(meta().contains(QStringLiteral(" · аудио сохранено · ")));
  // The row tooltip is the file name, a newline, then the provider, status and update time. The
  // time is given in words rather than as a clock time, and the message is left out.
  EXPECT_EQ(history()->jobs_list()->item(0)->toolTip(),
            QStringLiteral("лекция 1.mp4\nDeepgram · идет транскрибация · обновлено меньше минуты назад"));
  EXPECT_EQ(history()->history_status()->text(),
            QStringLiteral("Идет обработка: 1. В очереди: 0. Идет обработка через выбранный сервис."));
  EXPECT_FALSE(history()->history_progress()->isHidden());
  // A QProgressBar whose range is 0..0 shows its busy indicator instead of a percentage.
  EXPECT_EQ(history()->history_progress()->maximum(), 0);
  EXPECT_FALSE(view()->job_progress()->isHidden());
  EXPECT_EQ(view()->job_progress()->format(), QStringLiteral("Идет обработка"));
  // Deepgram holds the job, not the AI provider that comes after it.
  EXPECT_EQ(view()->ai_model_status()->text(), QStringLiteral("Сейчас обрабатывает: Deepgram"));
  // Export works during the run, while both retry entries stay off as long as the job is active.
  EXPECT_TRUE(view()->export_button()->isEnabled());
  EXPECT_FALSE(view()->retry_action(QStringLiteral("local_whisper"))->isEnabled());
  EXPECT_FALSE(view()->retry_action(QStringLiteral("deepgram"))->isEnabled());
  // No box appears during the run; the only announcement comes when the job finishes.
  EXPECT_TRUE(dialogs->boxes.empty());

  // Releasing the server lets the transcript arrive, and the job reaches done.
  deepgram.open();
  ASSERT_TRUE(tick_until([&] { return meta().startsWith(QStringLiteral("Deepgram · готово · ")); }))
      << meta().toStdString();
  // Three more ticks give a duplicate announcement the chance to appear; the size check after them
  // shows the job was announced once.
  for (int i = 0; i < 3; ++i) tick();
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("information"));
  EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("Транскрибация готова"));
  EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("лекция 1.mp4\n\nТранскрипт и результаты обработки готовы."));

  EXPECT_EQ(history()->history_status()->text(), QStringLiteral("Активных задач нет. Готово: 1. Ошибок: 0."));
  EXPECT_TRUE(history()->history_progress()->isHidden());
  EXPECT_TRUE(view()->job_progress()->isHidden());
  // Once done, the meta line gains the detected language with its confidence and the stage
  // timings.
  EXPECT_TRUE(meta().contains(QStringLiteral(" · язык: русский, уверенность 97% · транскрибация: ")))
      << meta().toStdString();
  EXPECT_TRUE(meta().contains(QStringLiteral(" · вся обработка: ")));
  // Every tab holds what the job row holds.
  const LocalJob job = store().get_job(*window->context().current_job_id);
  EXPECT_EQ(shown_text("transcript"), deepgram_fixture_transcript());
  for (const OutputKind& kind : output_kinds()) {
    const QString stored = job.text(kind.key_text());
    QTextBrowser* shown = view()->view_for_result_key(kind.key_text());
    // Only emptiness is compared, because Markdown tabs render their text and would not match the
    // stored source character for character.
    EXPECT_EQ(shown->toPlainText().isEmpty(), stored.isEmpty()) << kind.key;
  }
  // Timestamps, speakers and subtitles must all have content after the Deepgram run.
  for (const char* key : {"timestamps", "speakers", "subtitles"}) EXPECT_FALSE(shown_text(key).isEmpty()) << key;
  EXPECT_EQ(shown_text("subtitles"), job.outputs[u"subtitles"]);  // plain: the SubRip text exactly
  for (QPushButton* button : action_buttons()) {
    // The transcript is open, and it has no prompt to edit.
    if (button != view()->prompt_button()) {
      EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
    }
  }
  for (const char* id : {"local_whisper", "deepgram"}) {
    EXPECT_TRUE(view()->retry_action(QString::fromLatin1(id))->isEnabled()) << id;
  }
  // The prompt button follows the open tab and is re-evaluated on each tab change, with no new
  // render of the job.
  EXPECT_FALSE(view()->prompt_button()->isEnabled());
  view()->result_tabs()->setCurrentIndex(1);  // "Саммари"
  EXPECT_TRUE(view()->prompt_button()->isEnabled());
  view()->result_tabs()->setCurrentIndex(4);  // "Таймкоды"
  EXPECT_FALSE(view()->prompt_button()->isEnabled());
}

TEST_F(History, FailingJobGivesOneErrorBox) {
  save_settings();
  open_window();
  // A 401 with a JSON error body makes the Deepgram call fail. The job ends in error, and its
  // error text reaches both the box and the meta line.
  deepgram.set_reply(LoopbackReply::json(R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."})", 401));
  new_page()->add_selected_paths({media(QStringLiteral("broken key.wav"))});
  new_page()->provider_buttons().value(QStringLiteral("deepgram"))->click();
  new_page()->start_button()->click();
  // The test waits on the warning box rather than on the status, since the box is raised by the
  // refresh that sees the error.
  ASSERT_TRUE(tick_until([&] { return !boxes_of(QStringLiteral("warning")).empty(); }));
  for (int i = 0; i < 3; ++i) tick();
  const LocalJob job = store().list_jobs().at(0);
  ASSERT_EQ(job.status, QStringLiteral("error"));
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("Окно ошибки"));
  // The box text is the file name, a blank line, then the stored error; value_or covers an error
  // field left unset.
  EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("broken key.wav\n\n") + job.error.value_or(QString()));
  EXPECT_TRUE(meta().startsWith(QStringLiteral("Deepgram · ошибка · ")));
  EXPECT_TRUE(meta().endsWith(job.error.value_or(QStringLiteral("?"))));
  EXPECT_EQ(history()->history_status()->text(), QStringLiteral("Активных задач нет. Готово: 0. Ошибок: 1."));
}

TEST_F(History, OneNoticeOfEachKindPerRefreshListsEveryJobErrorFirst) {
  save_settings();
  open_window();
  // Three jobs written before one tick. The refresh that sees them groups them by kind.
  const LocalJob a = job_in(QStringLiteral("a.mp4"), {{"status", "done"}});
  job_in(QStringLiteral("b.mp4"), {{"status", "done"}});
  job_in(QStringLiteral("c.mp4"), {{"status", "error"}, {"error", "сломалось"}});
  tick();
  // Two boxes, not three. The error comes first in its own warning box, and both finished jobs
  // share one information box.
  ASSERT_EQ(dialogs->boxes.size(), 2u);
  EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("Окно ошибки"));
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("warning"));
  EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("c.mp4\n\nсломалось"));
  // Both finished jobs in one notice, the newest created first.
  EXPECT_EQ(dialogs->boxes[1].title, QStringLiteral("Транскрибация готова"));
  EXPECT_EQ(dialogs->boxes[1].text, QStringLiteral("b.mp4\n\nТранскрипт и результаты обработки готовы.\n\n"
                                                   "a.mp4\n\nТранскрипт и результаты обработки готовы."));
  // Every box raised by a refresh carries the announcement flag.
  for (const auto& box : dialogs->boxes) EXPECT_TRUE(box.announcement) << box.title.toStdString();
  // A second tick with nothing changed repeats neither notice.
  tick();
  EXPECT_EQ(dialogs->boxes.size(), 2u);

  // A finished job written again (the speaker stage rewriting its speakers) is announced again.
  store().update_job(a.id, {{"speakers", "**Спикер 1**"}});
  // The update changes the row, so the refresh treats it as news. A third box names a.mp4 at its
  // start.
  tick();
  ASSERT_EQ(dialogs->boxes.size(), 3u);
  EXPECT_TRUE(dialogs->boxes[2].text.startsWith(QStringLiteral("a.mp4\n\n")));
  tick();
  EXPECT_EQ(dialogs->boxes.size(), 3u);
}

// With the real boxes and the window's own timer: while an announcement stands open, the list
// and the job view keep following the store, and the next news joins the open box.
TEST_F(History, AnnouncementStaysOpenWhileTheWindowKeepsRefreshing) {
  save_settings();
  // Real dialogs replace the recording ones, and the window is built directly, so only its own
  // timer drives the refreshes.
  window = std::make_unique<TranscriberWindow>(std::make_shared<QtDialogs>(), root(), credentials);
  // Both jobs are written after the window exists, so they reach it as changes. Jobs that are
  // already final at start-up are not announced.
  const LocalJob a = job_in(QStringLiteral("a.mp4"), {{"status", "transcribing"}});
  const LocalJob b = job_in(QStringLiteral("b.mp4"), {{"status", "queued"}});
  // Returns the first visible QMessageBox among the top-level widgets, or nullptr while none is
  // shown.
  const auto open_box = []() -> QMessageBox* {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box && box->isVisible()) return box;
    }
    return nullptr;
  };
  // Only the timer refreshes here, never the test.
  const auto wait_until = [](const std::function<bool()>& done) {
    // Pumps events for up to 60 seconds, checking the condition after each pass and sleeping 20 ms
    // between passes so the window's timer can fire. It returns false on timeout, so the ASSERT
    // reports it.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      if (done()) return true;
      QThread::msleep(20);
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return history()->jobs_list()->count() == 2; }));
  store().update_job(b.id, {{"status", "done"}});
  ASSERT_TRUE(wait_until([&] { return open_box() != nullptr; }));
  // A QPointer becomes null if the box is deleted, so the later isNull check catches a box that a
  // refresh closed and destroyed.
  const QPointer<QMessageBox> box = open_box();
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Транскрибация готова"));
  EXPECT_EQ(box->text(), QStringLiteral("b.mp4\n\nТранскрипт и результаты обработки готовы."));
  // The box is not modal, so the window keeps handling events and its timer keeps firing while the
  // box is open.
  EXPECT_FALSE(box->isModal());

  // Two changes while the box is open: a newly finished job that should join the box, and a
  // speakers rewrite that the view must show.
  store().update_job(a.id, {{"status", "done"}});
  store().update_job(b.id, {{"speakers", "**Спикер 1**"}});
  ASSERT_TRUE(wait_until([&] {
    // Row 1 is a.mp4, which was created before b.mp4, and the list shows the newest first.
    return history()->jobs_list()->item(1)->toolTip().contains(QStringLiteral("готово")) &&
           shown_text("speakers").contains(QStringLiteral("Спикер 1"));
  }));
  ASSERT_FALSE(box.isNull());
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(box->text().contains(QStringLiteral("a.mp4\n\nТранскрипт и результаты обработки готовы.")))
      << box->text().toStdString();
  // Still the same top-level box: the new news was added to its text rather than raised in a box
  // of its own.
  EXPECT_EQ(open_box(), box.data());
}

// A refresh that runs while a box is open (a timer tick inside the box's event loop) must not
// announce the same job again; it announces the other kind on top of the open box.
TEST_F(History, RefreshInsideAnOpenBoxAnnouncesEachJobOnce) {
  save_settings();
  open_window();
  job_in(QStringLiteral("done.mp4"), {{"status", "done"}});
  job_in(QStringLiteral("failed.mp4"), {{"status", "error"}, {"message", "Сообщение"}});
  // Each recorded box now runs a nested tick before it returns, the way a timer fires inside a
  // box's event loop.
  dialogs->while_open = [this] { tick(); };
  tick();
  // One box per job, whichever refresh raised it: the error box first, then the finished one.
  ASSERT_EQ(dialogs->boxes.size(), 2u);
  EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("Окно ошибки"));
  // With no error field set, the error box shows the job's message instead.
  EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("failed.mp4\n\nСообщение"));
  EXPECT_EQ(dialogs->boxes[1].title, QStringLiteral("Транскрибация готова"));
  tick();
  EXPECT_EQ(dialogs->boxes.size(), 2u);
}

// A finished job whose AI stage failed says so in its announcement, its model line and its empty
// AI tabs; "Повторить AI-обработку" fills them from the stored transcript.
TEST_F(History, FailedAiStageIsToldAsFailureAndCanBeRunAgain) {
  // A local chat server, reached through OLLAMA_HOST for the scope of this test, answers the
  // retry.
  ChatCompletionServer ollama;
  ScopedEnv host{"OLLAMA_HOST", ollama.ollama_host()};
  save_settings({{QStringLiteral("textAiProvider"), QStringLiteral("ollama")}});
  open_window();
  const QString failure = QStringLiteral("AI-обработка не сработала: Ollama ответил ошибкой 500: boom");
  // A done job whose message carries the AI failure: the transcript exists, but no AI tab has
  // text.
  job_in(QStringLiteral("урок.mp4"), {{"status", "done"}, {"transcript", "Текст урока."}, {"message", failure}});
  tick();
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("Транскрибация готова"));
  // The announcement says that only the transcript is ready and appends the failure, instead of
  // saying all results are ready.
  EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("урок.mp4\n\nТранскрипт готов. ") + failure);
  EXPECT_EQ(view()->ai_model_status()->text(), failure);
  for (const char* key : {"summary", "notes", "guide", "checklist", "faq", "post"}) {
    // Each empty AI tab repeats the failure and points to the retry button.
    EXPECT_EQ(shown_text(key), QStringLiteral("Вкладка пуста: ") + failure +
                                   QStringLiteral("\n\nЕё можно заполнить кнопкой «Повторить AI-обработку»."))
        << key;
  }
  // The timestamps tab gets no such notice and stays empty.
  EXPECT_TRUE(shown_text("timestamps").isEmpty());
  EXPECT_EQ(shown_text("transcript"), QStringLiteral("Текст урока."));

  ASSERT_TRUE(view()->retry_ai_button()->isEnabled());
  // The retry runs the AI stage again from the stored transcript; the test polls until the guide
  // tab shows the server's reply.
  view()->retry_ai_button()->click();
  ASSERT_TRUE(tick_until([&] { return shown_text("guide") == QStringLiteral("ответ"); })) << meta().toStdString();
  // The stand-in's "ответ" is no chapter list: the message says the chapters were not kept.
  EXPECT_EQ(view()->ai_model_status()->text(),
            QStringLiteral("Результат создан: Готово через Ollama (gemma3:12b). Главы не сохранены: в ответе AI нет "
                           "строк «мм:сс Название»."));
  EXPECT_EQ(shown_text("faq"), QStringLiteral("ответ"));
  // The AI retry leaves the transcript as it was.
  EXPECT_EQ(shown_text("transcript"), QStringLiteral("Текст урока."));
}

// A running job's row carries a bar: a measured one when its message gives a percentage, the
// busy one otherwise; finished rows have none.
TEST_F(History, RunningRowsShowTheirProgress) {
  save_settings();
  open_window();
  struct Row {
    const char* name;
    const char* status;
    const char* message;
    int maximum;  // -1: no bar
    int value;
  };
  // A percentage in the message gives a 0..100 bar at that value, so "…Deepgram: 45%" gives 45.
  // The queued row and the AI-stage row have no percentage and get the busy bar, since a step
  // count like (2/6) is not read as progress. The done row gets no bar.
  const Row rows[] = {
      {"done.mp4", "done", "Готово через Ollama (gemma3:12b).", -1, 0},
      {"queued.mp4", "queued", "Задание снова поставлено в очередь.", 0, 0},
      {"upload.mp4", "transcribing", "Отправляю аудио в Deepgram: 45%", 100, 45},
      {"whisper.mp4", "transcribing", "Транскрибация Local Whisper: 37%, осталось ~4 мин", 100, 37},
      {"ai.mp4", "processing", "AI-обработка: пост (2/6)", 0, 0},
  };
  for (const Row& row : rows) {
    job_in(QString::fromUtf8(row.name), {{"status", row.status}, {"message", QString::fromUtf8(row.message)}});
  }
  tick();
  const int count = static_cast<int>(std::size(rows));
  ASSERT_EQ(history()->jobs_list()->count(), count);
  for (int i = 0; i < count; ++i) {
    const Row& row = rows[count - 1 - i];  // newest first
    SCOPED_TRACE(row.name);
    ASSERT_EQ(history()->jobs_list()->item(i)->text(), QString::fromUtf8(row.name));
    // row_progress returns nullptr for a row without a bar.
    QProgressBar* bar = history()->row_progress(i);
    if (row.maximum < 0) {
      EXPECT_EQ(bar, nullptr);
      continue;
    }
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->maximum(), row.maximum);
    // A busy bar has no meaningful value, so only measured bars have their value checked.
    if (row.maximum > 0) {
      EXPECT_EQ(bar->value(), row.value);
    }
  }
}

// Each row shows its state by the colour of its mark, drawn in the window's current look.
TEST_F(History, RowsCarryAMarkInTheColourOfTheirState) {
  save_settings({{QStringLiteral("appearance"), QStringLiteral("dark")}});
  open_window();
  // The window is shown and on the history page so the list has a real viewport to grab pixels
  // from.
  window->show();
  window->show_page(1);
  struct Row {
    const char* name;
    JobFields fields;
    StatusMark mark;
    const char* state;
  };
  const std::vector<Row> rows = {
      {"done", {{"status", "done"}}, StatusMark::done, "готово"},
      {"error", {{"status", "error"}, {"error", "Нет сети."}}, StatusMark::failed, "ошибка"},
      {"queued", {{"status", "queued"}}, StatusMark::queued, "в очереди"},
      {"transcribing", {{"status", "transcribing"}}, StatusMark::running, "идет транскрибация"},
      // Stored as a failure for older readers, shown as what it is.
      {"stopped", {{"status", "error"}, {"error", CancelledError().message()}}, StatusMark::stopped, "остановлено"},
      {"ai",
       {{"status", "done"}, {"message", "AI-обработка не сработала: Ollama молчит"}},
       StatusMark::warning,
       "готово, AI-обработка не удалась"},
  };
  for (const Row& r : rows) job_in(QString::fromUtf8(r.name) + QStringLiteral(".mp4"), r.fields);
  tick();
  // Lets pending layout and paint events run before the grab.
  QCoreApplication::processEvents();
  QListWidget* list = history()->jobs_list();
  ASSERT_EQ(list->count(), static_cast<int>(rows.size()));
  // With no current row, a selection highlight cannot change the colour under any mark.
  list->setCurrentRow(-1);
  const QImage image = list->viewport()->grab().toImage();
  const QFontMetrics metrics(list->font());
  // The mark's size follows the font: 60% of the line height, and never less than 8 px. A 20 px
  // line gives 12 px.
  const int size = std::max(8, metrics.height() * 6 / 10);
  for (int i = 0; i < list->count(); ++i) {
    const Row& r = rows[rows.size() - 1 - static_cast<std::size_t>(i)];  // newest first
    SCOPED_TRACE(r.name);
    // The details role ends with the state label. The stopped job reads "остановлено" although it
    // is stored with status error.
    EXPECT_TRUE(list->item(i)->data(kHistoryDetailsRole).toString().endsWith(QString::fromUtf8(r.state)))
        << list->item(i)->data(kHistoryDetailsRole).toString().toStdString();
    // The middle of the mark: 8 px in, level with the name's line.
    const QRect row = list->visualItemRect(list->item(i));
    // For a row at top 100 with 20 px lines and a 12 px mark, the sampled point is (left + 14,
    // 116).
    const QPoint middle(row.left() + 8 + size / 2, row.top() + 6 + metrics.height() / 2);
    EXPECT_EQ(image.pixelColor(middle), status_mark_color(r.mark, dark_theme()));
  }
  // A stop is nobody's failure: no error box, and the activity line counts it apart.
  EXPECT_EQ(dialogs->count(QStringLiteral("warning")), 1);
  EXPECT_EQ(history()->history_status()->text(),
            QStringLiteral("Идет обработка: 1. В очереди: 1. Идет обработка через выбранный сервис."));
}

TEST_F(History, JobsFinalAtStartUpAreNotAnnounced) {
  save_settings();
  QString done_id;
  {
    // A separate handle writes the jobs before the window exists. It is scoped so it goes away
    // before the window opens.
    LocalJobStore db = database();
    done_id = job_in(QStringLiteral("old-done.mp4"), {{"status", "done"}}, &db).id;
    job_in(QStringLiteral("old-error.mp4"), {{"status", "error"}, {"error", "давно"}}, &db);
    // Left running by a run that was killed: start-up fails it.
    job_in(QStringLiteral("interrupted.mp4"), {{"status", "transcribing"}}, &db);
  }
  open_window();
  // Two ticks and no box, because rows that were already final at start-up are not news.
  tick();
  tick();
  EXPECT_TRUE(dialogs->boxes.empty());
  // The interrupted job, the newest, now reads error.
  EXPECT_EQ(store().list_jobs().at(0).status, QStringLiteral("error"));
  // So the counts are one done and two errors, the interrupted job among them.
  EXPECT_EQ(history()->history_status()->text(), QStringLiteral("Активных задач нет. Готово: 1. Ошибок: 2."));

  // Any later write to a final job counts as news, even a sync timestamp, and it brings an
  // announcement.
  store().update_job(done_id, {{"synced_at", 1.0}});
  tick();
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("Транскрибация готова"));
}

TEST_F(History, TheListFetchesOlderJobsAtItsEndAndCountsTheWholeLibrary) {
  save_settings();
  {
    LocalJobStore db = database();
    // Inserts 450 rows directly through SQL in one transaction. created_at and updated_at equal
    // the row's number, so job450 is the newest and job1, the only error, is the oldest.
    sqlite::Connection connection(db.database_path());
    sqlite::Transaction transaction(connection);
    sqlite::Statement insert = connection.prepare(
        "INSERT INTO local_jobs (id, source_path, original_filename, provider, status, created_at, updated_at) "
        "VALUES (?, '/m/a.mp4', ?, 'deepgram', ?, ?, ?)");
    for (int i = 1; i <= 450; ++i) {
      insert.reset();
      insert.bind(1, QStringLiteral("job%1").arg(i))
          .bind(2, QStringLiteral("file-%1.mp4").arg(i))
          .bind(3, i == 1 ? QStringLiteral("error") : QStringLiteral("done"))
          .bind(4, double(i))
          .bind(5, double(i));
      insert.run();
    }
    transaction.commit();
  }
  open_window();
  QListWidget* list = history()->jobs_list();
  // The first page holds 200 rows, file-450 down to file-251 (450 − 199).
  ASSERT_EQ(list->count(), 200);
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("file-450.mp4"));
  EXPECT_EQ(list->item(199)->text(), QStringLiteral("file-251.mp4"));
  // The counts are the library's, not the listed rows'.
  EXPECT_EQ(history()->history_status()->text(), QStringLiteral("Активных задач нет. Готово: 449. Ошибок: 1."));
  // The newest job is selected when the window opens.
  EXPECT_EQ(window->context().current_job_id, std::optional<QString>(QStringLiteral("job450")));

  // Scrolled to the end, the list fetches the next rows and stays where it was.
  window->show();
  window->show_page(1);
  QApplication::processEvents();
  QScrollBar* bar = list->verticalScrollBar();
  // The list needs a scroll range, or scrolling to the end would not mean anything.
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  const int at_end = bar->value();
  // Reaching the maximum loads the next 200 rows before setValue returns: 400 rows, ending at
  // file-51 (450 − 399).
  ASSERT_EQ(list->count(), 400);
  EXPECT_EQ(list->item(399)->text(), QStringLiteral("file-51.mp4"));
  QApplication::processEvents();
  // Rows added below do not move the scroll value, so the view stays where the user left it.
  EXPECT_EQ(bar->value(), at_end);
  // The selection stays on the newest job across the load.
  EXPECT_EQ(list->currentItem()->text(), QStringLiteral("file-450.mp4"));
  bar->setValue(bar->maximum());
  // The last load brings only the 50 rows that remain.
  ASSERT_EQ(list->count(), 450);
  EXPECT_EQ(list->item(449)->text(), QStringLiteral("file-1.mp4"));
  // Every job is listed: the end asks for nothing more, and a tick keeps the rows.
  bar->setValue(bar->maximum());
  tick();
  // The tick keeps all 450 rows listed, and the selection stays on job450.
  EXPECT_EQ(list->count(), 450);
  EXPECT_EQ(window->context().current_job_id, std::optional<QString>(QStringLiteral("job450")));
}

TEST_F(History, TickWithNothingChangedLeavesListAndViewsAlone) {
  save_settings();
  open_window();
  job_in(QStringLiteral("a.mp4"), {{"status", "done"}, {"transcript", "текст"}, {"summary", "# Итог"}});
  job_in(QStringLiteral("b.mp4"), {{"status", "processing"}, {"message", "Готовлю результаты."}});
  tick();
  QCoreApplication::processEvents();
  const QListWidgetItem* first_item = history()->jobs_list()->item(0);
  int list_rows_inserted = 0;
  int document_changes = 0;
  // Counting row insertions and document changes shows whether a tick rebuilt the list or set a
  // view's text again.
  QObject::connect(history()->jobs_list()->model(), &QAbstractItemModel::rowsInserted, [&] { ++list_rows_inserted; });
  for (const OutputKind& kind : output_kinds()) {
    QObject::connect(view()->view_for_result_key(kind.key_text())->document(), &QTextDocument::contentsChanged,
                     [&] { ++document_changes; });
  }
  const QString meta_before = meta();
  for (int i = 0; i < 3; ++i) tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(list_rows_inserted, 0);
  EXPECT_EQ(document_changes, 0);
  // Getting the same item object back shows that the row was kept, not created again.
  EXPECT_EQ(history()->jobs_list()->item(0), first_item);
  EXPECT_EQ(meta(), meta_before);

  // A change of the shown job redraws what changed: its line, its row where it is; the message is
  // the text of no result kind, so no view is laid out again.
  store().update_job(*window->context().current_job_id, {{"message", "Почти готово."}});
  tick();
  EXPECT_EQ(document_changes, 0);
  EXPECT_EQ(list_rows_inserted, 0);
  EXPECT_EQ(history()->jobs_list()->item(0), first_item);
  EXPECT_TRUE(meta().endsWith(QStringLiteral("Почти готово.")));
}

// A job whose row is not read in a moment (a lecture's) is shown once a reader beside the window
// has it, the view showing the job before until then; a job chosen meanwhile wins over a late row.
TEST_F(History, AJobReadBesideTheWindowIsShownWhenInAndTheNewestChoiceWins) {
  save_settings();
  open_window();
  const LocalJob a = job_in(QStringLiteral("a.mp4"), {{"status", "done"}, {"transcript", "текст А"}});
  job_in(QStringLiteral("b.mp4"), {{"status", "done"}, {"transcript", "текст Б"}});
  tick();
  ASSERT_EQ(shown_text("transcript"), QStringLiteral("текст Б"));
  // With no wait allowed, a selected job's row is read beside the window instead of in place.
  history()->set_row_read_wait(std::chrono::milliseconds(0));
  QListWidget* list = history()->jobs_list();

  // Selecting a.mp4 leaves b's text on screen until a's row comes in.
  list->setCurrentRow(1);
  EXPECT_EQ(shown_text("transcript"), QStringLiteral("текст Б"));
  ASSERT_TRUE(tick_until([&] { return shown_text("transcript") == QStringLiteral("текст А"); }));
  EXPECT_EQ(window->context().current_job_id, std::optional<QString>(a.id));

  // Back to b, and on to a again before b's row is in: a's row is at hand and shown at once, and
  // b's, coming later, is left unshown.
  list->setCurrentRow(0);
  list->setCurrentRow(1);
  EXPECT_EQ(shown_text("transcript"), QStringLiteral("текст А"));
  // About half a second of events, enough time for b's late row to arrive and be dropped.
  for (int i = 0; i < 25; ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
  tick();
  EXPECT_EQ(shown_text("transcript"), QStringLiteral("текст А"));
  // The list keeps the user's latest choice.
  EXPECT_EQ(list->currentRow(), 1);
}

TEST_F(History, TabAndScrollStayPutWhileTheShownJobChangesAndAcrossJobs) {
  save_settings();
  open_window();
  const LocalJob older =
      job_in(QStringLiteral("older.mp4"),
             {{"status", "done"}, {"transcript", long_text("старый", 400)}, {"summary", long_text("- пункт", 400)}});
  job_in(QStringLiteral("short.mp4"), {{"status", "done"}, {"transcript", "коротко"}, {"summary", "кратко"}});
  const LocalJob shown = job_in(QStringLiteral("shown.mp4"), {{"status", "processing"},
                                                              {"message", "Этап 1"},
                                                              {"transcript", long_text("слово", 400)},
                                                              {"summary", long_text("* тезис", 400)}});
  // The window is shown on the history page so the views have real sizes, and with them real
  // scroll ranges.
  window->show();
  window->show_page(1);
  QCoreApplication::processEvents();
  ASSERT_EQ(view()->job_title()->text(), QStringLiteral("shown.mp4"));
  QTextBrowser* transcript = view()->view_for_result_key(u"transcript");
  QTextBrowser* summary = view()->view_for_result_key(u"summary");
  view()->result_tabs()->setCurrentIndex(1);
  QCoreApplication::processEvents();
  // Both ranges exceed 600 px, so the offsets 500 and 300 can be reached.
  ASSERT_GT(summary->verticalScrollBar()->maximum(), 600);
  ASSERT_GT(transcript->verticalScrollBar()->maximum(), 600);
  summary->verticalScrollBar()->setValue(500);
  transcript->verticalScrollBar()->setValue(300);

  // Only the message changes here, so the open tab and both offsets must survive the refresh.
  store().update_job(shown.id, {{"message", "Этап 2"}});
  tick();
  QCoreApplication::processEvents();
  EXPECT_TRUE(meta().endsWith(QStringLiteral("Этап 2")));
  EXPECT_EQ(view()->result_tabs()->currentIndex(), 1);
  EXPECT_EQ(scroll_of(summary), 500);
  EXPECT_EQ(scroll_of(transcript), 300);

  // Another job: the same tab, each view's offset carried over as far as the text reaches.
  history()->jobs_list()->setCurrentRow(2);
  QCoreApplication::processEvents();
  ASSERT_EQ(view()->job_title()->text(), QStringLiteral("older.mp4"));
  EXPECT_EQ(window->context().current_job_id, std::optional<QString>(older.id));
  EXPECT_EQ(view()->result_tabs()->currentIndex(), 1);
  EXPECT_EQ(scroll_of(summary), 500);
  EXPECT_EQ(scroll_of(transcript), 300);

  history()->jobs_list()->setCurrentRow(1);
  QCoreApplication::processEvents();
  ASSERT_EQ(view()->job_title()->text(), QStringLiteral("short.mp4"));
  EXPECT_EQ(view()->result_tabs()->currentIndex(), 1);
  // short.mp4's summary cannot scroll to 500, so its offset stops at the summary's maximum.
  EXPECT_EQ(scroll_of(summary), summary->verticalScrollBar()->maximum());
  EXPECT_LT(scroll_of(summary), 500);

  // The user's row survives the list being rebuilt by another job's update.
  store().update_job(shown.id, {{"status", "done"}});
  tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(view()->job_title()->text(), QStringLiteral("short.mp4"));
  EXPECT_EQ(history()->jobs_list()->currentRow(), 1);
}

TEST_F(History, CopyAllPutsTheWholeViewOnTheClipboard) {
  save_settings();
  open_window();
  job_in(QStringLiteral("a.mp4"),
         {{"status", "done"}, {"transcript", "**не жирный** текст"}, {"summary", "# Итог\n\n**жирный** вывод"}});
  tick();
  // Plain tabs show the stored text as it is; Markdown tabs render it.
  EXPECT_EQ(shown_text("transcript"), QStringLiteral("**не жирный** текст"));
  // Markdown rendering removes the asterisks in the summary tab; the transcript tab keeps them.
  EXPECT_FALSE(shown_text("summary").contains(QStringLiteral("**")));
  for (const char* key : {"transcript", "summary"}) {
    SCOPED_TRACE(key);
    QTextBrowser* target = view()->view_for_result_key(QString::fromLatin1(key));
    // The menu is held in a unique_ptr, so it is deleted at the end of each pass.
    std::unique_ptr<QMenu> menu(view()->create_text_context_menu(target, QPoint(2, 2)));
    const QList<QAction*> actions = menu->actions();
    ASSERT_GE(actions.size(), 3);
    // "Копировать всё" is the last entry, after a separator.
    EXPECT_EQ(actions.last()->text(), QStringLiteral("Копировать всё"));
    EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());
    QGuiApplication::clipboard()->clear();
    actions.last()->trigger();
    // The clipboard gets the view's plain text, which for Markdown tabs is the rendered text
    // rather than the stored source.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), target->toPlainText());
  }
}

TEST_F(History, SelectorShowsCodexForAnotherProviderAndSavesOnlyWhenPicked) {
  // groq is stored without a key, so the selector does not list it and shows its first item.
  save_settings({{QStringLiteral("textAiProvider"), QStringLiteral("groq")}});
  open_window();
  QComboBox* selector = view()->ai_model_input();
  ASSERT_EQ(selector->count(), 3);
  EXPECT_EQ(selector->currentText(), QStringLiteral("Codex CLI"));
  EXPECT_EQ(view()->ai_model_status()->text(), QStringLiteral("Следующая AI-обработка: Codex CLI"));
  // Showing a different item does not rewrite the setting: after a tick, both memory and disk
  // still say groq.
  tick();
  EXPECT_EQ(window->context().settings->text_ai_provider, QStringLiteral("groq"));
  EXPECT_EQ(settings_on_disk().text_ai_provider, QStringLiteral("groq"));

  // Picking index 2 saves the provider and model in three places at once: the context, the service
  // and the file on disk.
  selector->setCurrentIndex(2);
  EXPECT_EQ(view()->ai_model_status()->text(), QStringLiteral("Следующая AI-обработка: Ollama: Qwen3 14B"));
  for (const LocalSettings& s : {*window->context().settings, *window->service()->settings(), settings_on_disk()}) {
    EXPECT_EQ(s.text_ai_provider, QStringLiteral("ollama"));
    EXPECT_EQ(s.ollama_model, QStringLiteral("qwen3:14b"));
    // Saving the pick leaves the other fields alone, the Deepgram key among them.
    EXPECT_EQ(s.deepgram_api_key.value_or(QString()), QStringLiteral("dg-test-key"));
  }
  // Codex CLI leaves the Ollama model as it was.
  selector->setCurrentIndex(0);
  // Picking the first item changes the provider only.
  EXPECT_EQ(settings_on_disk().text_ai_provider, QStringLiteral("codex_cli"));
  EXPECT_EQ(settings_on_disk().ollama_model, QStringLiteral("qwen3:14b"));
  EXPECT_TRUE(dialogs->boxes.empty());
}

// Guide and post made, two tabs not: those two say why they are empty, the others show their text.
TEST_F(History, TabsTheAiStageDidNotMakeSayWhy) {
  save_settings();
  open_window();
  // The message lists the tabs that were not created. Those two show it as their notice, and the
  // tabs that have text show that text.
  const QString message = QStringLiteral(
      "Готово через Ollama (gemma3:12b). Не созданы вкладки: саммари, FAQ (Ollama ответил ошибкой 500).");
  job_in(QStringLiteral("урок.mp4"), {{"status", "done"},
                                      {"transcript", "Текст."},
                                      {"guide", "Руководство"},
                                      {"post", "Пост"},
                                      {"notes", "Конспект"},
                                      {"checklist", "Чеклист"},
                                      {"message", message}});
  tick();
  for (const char* key : {"summary", "faq"}) {
    EXPECT_TRUE(shown_text(key).startsWith(QStringLiteral("Вкладка пуста: ") + message)) << key;
  }
  EXPECT_EQ(shown_text("notes"), QStringLiteral("Конспект"));
  EXPECT_EQ(view()->ai_model_status()->text(), QStringLiteral("Результат создан: ") + message);
}

// Groq and OpenAI join the selector once their key is saved, named with their model, and a pick
// of one is saved like any other.
TEST_F(History, SelectorOffersTheCloudProvidersWhoseKeyIsSet) {
  save_settings({{QStringLiteral("textAiProvider"), QStringLiteral("openai")}});
  open_window();
  QComboBox* selector = view()->ai_model_input();
  EXPECT_EQ(selector->count(), 3);
  // The keys are saved through the settings object and pushed into the context. The selector shows
  // them after the next refresh.
  const LocalSettings with_keys =
      window->context().settings->save_updates({{QStringLiteral("groqApiKey"), QStringLiteral("gsk-test")},
                                                {QStringLiteral("openaiApiKey"), QStringLiteral("sk-test")}});
  window->context().update_settings(std::make_shared<const LocalSettings>(with_keys));
  job_in(QStringLiteral("a.mp4"), {{"status", "done"}, {"transcript", "текст"}});
  tick();
  // Two more items, each named by its provider and that provider's configured model.
  ASSERT_EQ(selector->count(), 5);
  EXPECT_EQ(selector->itemText(3), QStringLiteral("Groq: ") + with_keys.groq_model);
  EXPECT_EQ(selector->itemText(4), QStringLiteral("OpenAI: ") + with_keys.openai_model);
  // The stored provider openai is now listed, so it becomes the current item.
  EXPECT_EQ(selector->currentText(), selector->itemText(4));
  selector->setCurrentIndex(3);
  EXPECT_EQ(settings_on_disk().text_ai_provider, QStringLiteral("groq"));
  EXPECT_EQ(view()->ai_model_status()->text(), QStringLiteral("Следующая AI-обработка: Groq: ") + with_keys.groq_model);
}

TEST_F(History, SelectorStartsOnTheItemTheSettingsName) {
  struct Case {
    const char* provider;
    const char* ollama_model;
    const char* shown;
  };
  // An Ollama model the selector does not list (llama3:8b) falls back to the first item. So does
  // openai, which has no saved key here.
  const Case cases[] = {
      {"codex_cli", "qwen3:14b", "Codex CLI"},      {"ollama", "gemma3:12b", "Ollama: Gemma 3 12B"},
      {"ollama", "qwen3:14b", "Ollama: Qwen3 14B"}, {"ollama", "llama3:8b", "Codex CLI"},
      {"openai", "qwen3:14b", "Codex CLI"},
  };
  save_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    LocalSettings settings = settings_on_disk();
    settings.text_ai_provider = QString::fromUtf8(c.provider);
    settings.ollama_model = QString::fromUtf8(c.ollama_model);
    // Each case builds a bare JobView on a context of its own, without a window.
    AppContext context;
    context.settings = std::make_shared<const LocalSettings>(settings);
    context.dialogs = dialogs.get();
    JobView job_view(context);
    EXPECT_EQ(job_view.ai_model_input()->currentText(), QString::fromUtf8(c.shown));
    // Building the view leaves the provider in memory unchanged.
    EXPECT_EQ(context.settings->text_ai_provider, QString::fromUtf8(c.provider));
  }
  EXPECT_TRUE(dialogs->boxes.empty());
  // The file on disk also keeps the default provider.
  EXPECT_EQ(settings_on_disk().text_ai_provider, QStringLiteral("local_template"));
}

// The model line and the action buttons, for jobs in every state, on a view of its own.
TEST_F(History, ModelLineAndActionsFollowTheJob) {
  save_settings();
  // A real audio file, so that cases with an audio_path can offer speaker work.
  const QString audio = tmp.file(QStringLiteral("cache/a.mp3"));
  write_bytes(audio, "mp3");
  LocalSettings without_key = settings_on_disk();
  // With no Deepgram key, the deepgram retry stays off in every case.
  without_key.deepgram_api_key.reset();
  AppContext context;
  context.settings = std::make_shared<const LocalSettings>(without_key);
  context.dialogs = dialogs.get();
  JobView job_view(context);

  struct Case {
    const char* status;
    const char* message;
    const char* transcript;
    bool audio;
    const char* line;
    bool retry;
    bool speakers;
  };
  // The local_whisper retry is on only for done and error jobs. Speakers needs audio and a
  // non-blank transcript, so the " \n " case has audio but no speakers. A done job's message
  // becomes the model line only when it reads as a result; otherwise the next AI stage is named.
  const Case cases[] = {
      {"done", "Готово: Codex CLI.", "текст", true, "Результат создан: Готово: Codex CLI.", true, true},
      {"done", "????", "текст", true, "Следующая AI-обработка: Codex CLI", true, true},
      {"done", "", " \n ", true, "Следующая AI-обработка: Codex CLI", true, false},
      {"error", "Стоп", "текст", false, "Следующая AI-обработка: Codex CLI", true, false},
      // Each stage names its own worker: FFmpeg, the transcription service, the AI provider.
      {"extracting_audio", "Извлекаю аудио", "", true, "Сейчас обрабатывает: FFmpeg", false, false},
      {"transcribing", "Идет", "", true, "Сейчас обрабатывает: Deepgram", false, false},
      {"queued", "", "текст", true, "Следующая AI-обработка: Codex CLI", false, true},
      {"processing", "Пишу результаты", "текст", true, "Сейчас обрабатывает: Codex CLI", false, true},
      {"processing", "AI-обработка: пост (2/6) — Groq", "текст", true, "Сейчас обрабатывает: Groq", false, true},
      {"paused", "", "текст", true, "Следующая AI-обработка: Codex CLI", false, true},
  };
  // Each case carries a later updated_at than the one before, so no two renders share a timestamp.
  double updated_at = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.message);
    LocalJob job;
    job.id = QStringLiteral("job");
    job.original_filename = QStringLiteral("a.mp4");
    job.provider = QStringLiteral("deepgram");
    job.status = QString::fromUtf8(c.status);
    job.updated_at = ++updated_at;
    job.message = QString::fromUtf8(c.message);
    job.transcript = QString::fromUtf8(c.transcript);
    if (c.audio) job.audio_path = audio;
    job_view.render_job(job);
    EXPECT_EQ(job_view.ai_model_status()->text(), QString::fromUtf8(c.line));
    EXPECT_EQ(job_view.retry_action(QStringLiteral("local_whisper"))->isEnabled(), c.retry);
    EXPECT_FALSE(job_view.retry_action(QStringLiteral("deepgram"))->isEnabled());
    EXPECT_EQ(job_view.speakers_button()->isEnabled(), c.speakers);
    EXPECT_TRUE(job_view.export_button()->isEnabled());
    // The open tab is the transcript, which has no prompt.
    EXPECT_FALSE(job_view.prompt_button()->isEnabled());
    // The job's progress bar shows only for active statuses.
    EXPECT_EQ(job_view.job_progress()->isHidden(), !is_active_status(job.status));
    EXPECT_TRUE(job_view.job_meta()->text().contains(status_label(job.status)));

    // Unchanged job, changed world: a saved Deepgram key and a deleted audio file show at once.
    if (job.status == QLatin1String("done") && c.audio && QString::fromUtf8(c.message) == QStringLiteral("????")) {
      // Replacing the settings pointer on the context is seen at the next render, with no change
      // to the job.
      context.settings = std::make_shared<const LocalSettings>(settings_on_disk());
      job_view.render_job(job);
      EXPECT_TRUE(job_view.retry_action(QStringLiteral("deepgram"))->isEnabled());
      // Moving the audio away turns speakers off although the job is unchanged.
      QFile::rename(audio, audio + QStringLiteral(".moved"));
      job_view.render_job(job);
      EXPECT_FALSE(job_view.speakers_button()->isEnabled());
      // Restoring the file and the keyless settings lets the remaining cases start from the same
      // state.
      QFile::rename(audio + QStringLiteral(".moved"), audio);
      context.settings = std::make_shared<const LocalSettings>(without_key);
    }
  }
  // render_empty_job turns every action off again after jobs were shown.
  job_view.render_empty_job();
  for (QPushButton* button :
       {job_view.export_button(), job_view.retry_button(), job_view.prompt_button(), job_view.speakers_button()}) {
    EXPECT_FALSE(button->isEnabled());
  }
  for (QAction* action : job_view.retry_menu()->actions()) EXPECT_FALSE(action->isEnabled());
}
