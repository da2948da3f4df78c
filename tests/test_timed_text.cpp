// The "Текст со временем" tab and the player, driven offscreen: words lit as the recording plays,
// corrections with undo and redo, and the player on a generated MP3 where this machine has a sound
// output (the test command starts a PulseAudio null sink), or its disabled state where it has not.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QAudioDevice>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>
#include <QUndoStack>
#include <algorithm>
#include <memory>

#include "core/output_kinds.h"
#include "support/history_window_fixture.h"
#include "support/media_fixtures.h"
#include "support/temp_root.h"
#include "ui/history_page.h"
#include "ui/job_view.h"
#include "ui/player.h"
#include "ui/timed_text.h"

using namespace glasopis;
using namespace glasopis::testing;
using json = nlohmann::ordered_json;

namespace {

LocalJob job_with_words(const char* words, const QString& names = QStringLiteral("{}")) {
  LocalJob job;
  job.id = QStringLiteral("job-1");
  job.status = QStringLiteral("done");
  job.words_json = QString::fromUtf8(words);
  job.speaker_names_json = names;
  return job;
}

const char* kTwoSpeakers = R"([
  {"word": "Добрый", "start": 0.5, "end": 0.9, "speaker": 0},
  {"word": "день,", "start": 1.0, "end": 1.4, "speaker": 0},
  {"word": "коллеги.", "start": 1.5, "end": 2.0, "speaker": 0},
  {"word": "Здравствуйте.", "start": 2.5, "end": 3.2, "speaker": 1}
])";

// Runs the event loop until `done` holds or `ms` pass; the answer of `done` at the end.
template <typename F>
bool wait_for(F done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(20);
  return done();
}

}  // namespace

TEST(TimedText, ShowsTurnsWithNamesAndLightsThePlayingWord) {
  TimedTextView view;
  view.resize(600, 300);
  view.set_job(job_with_words(kTwoSpeakers, QStringLiteral(R"({"1": "Борис"})")));
  EXPECT_EQ(view.text_view()->toPlainText().toStdString(),
            "Спикер 1 [00:00]\nДобрый день, коллеги.\nБорис [00:02]\nЗдравствуйте.");

  const struct {
    double seconds;
    int word;
    const char* lit;
  } cases[] = {{0.2, -1, ""}, {0.5, 0, "Добрый"}, {1.45, 1, "день,"}, {2.2, 2, "коллеги."}, {9.0, 3, "Здравствуйте."}};
  for (const auto& c : cases) {
    view.set_playing_time(c.seconds);
    EXPECT_EQ(view.highlighted_word(), c.word) << c.seconds;
    const auto lit = view.text_view()->extraSelections();
    EXPECT_EQ(lit.isEmpty() ? std::string() : lit.front().cursor.selectedText().toStdString(), c.lit) << c.seconds;
  }
  // Every word is found again at each position inside it.
  for (int word = 0; word < 4; ++word) {
    const int at = view.word_position(word);
    EXPECT_EQ(view.word_at_position(at), word);
    EXPECT_EQ(view.word_at_position(at + 1), word);
  }
  EXPECT_EQ(view.speaker_number_at(view.word_position(3)), 2);
  EXPECT_EQ(view.speaker_number_at(0), 1);
}

// A lecture is laid out beside the window behind a loading note; its text then goes into the
// document a piece at a time, never in one change the window would wait for.
TEST(TimedText, ALecturesTextReplacesTheLoadingNoteAPieceAtATime) {
  json words = json::array();
  for (int i = 0; i < 12000; ++i) {
    words.push_back(
        {{"word", QStringLiteral("слово%1").arg(i).toStdString()}, {"start", i * 0.5}, {"end", i * 0.5 + 0.4}});
  }
  const std::string dumped = words.dump();
  ASSERT_GE(QString::fromStdString(dumped).size(), kReadBesideWindowChars);
  TimedTextView view;
  view.resize(600, 300);
  view.set_job(job_with_words(dumped.c_str()));
  EXPECT_EQ(view.text_view()->toPlainText(), QStringLiteral("Загружаю текст со временем…"));

  int largest_change = 0;
  QObject::connect(view.text_view()->document(), &QTextDocument::contentsChange,
                   [&](int, int, int added) { largest_change = std::max(largest_change, added); });
  ASSERT_TRUE(wait_for(
      [&] { return view.word_position(11999) >= 0 && view.text_view()->toPlainText().endsWith(u"слово11999"); }));
  const int whole = static_cast<int>(view.text_view()->toPlainText().size());
  EXPECT_GT(whole, 100000);
  EXPECT_LT(largest_change, whole / 2);
  EXPECT_EQ(view.word_at_position(view.word_position(6000)), 6000);
}

TEST(TimedText, AClickedWordAsksToPlayFromItsStart) {
  TimedTextView view;
  view.resize(600, 300);
  view.show();
  view.set_job(job_with_words(kTwoSpeakers));
  QSignalSpy seeks(&view, &TimedTextView::seek_requested);
  QTextCursor cursor(view.text_view()->document());
  cursor.setPosition(view.word_position(2) + 2);
  const QPoint point = view.text_view()->cursorRect(cursor).center();
  QTest::mouseClick(view.text_view()->viewport(), Qt::LeftButton, {}, point);
  ASSERT_EQ(seeks.size(), 1);
  EXPECT_DOUBLE_EQ(seeks.at(0).at(0).toDouble(), 1.5);
}

TEST(TimedText, CorrectionsGoOutWholeAndUndoRedoRestoreThem) {
  TimedTextView view;
  view.resize(600, 300);
  view.show();
  const LocalJob job = job_with_words(kTwoSpeakers);
  view.set_job(job);
  QSignalSpy edits(&view, &TimedTextView::words_edited);

  // Select "день, коллеги." and split it differently: two words become three.
  QTextCursor cursor(view.text_view()->document());
  cursor.setPosition(view.word_position(1));
  cursor.setPosition(view.word_position(2) + 3, QTextCursor::KeepAnchor);
  view.text_view()->setTextCursor(cursor);
  view.begin_edit();
  ASSERT_TRUE(view.editor()->isVisible());
  EXPECT_EQ(view.editor()->text(), QStringLiteral("день, коллеги."));
  view.editor()->setText(QStringLiteral("вечер, дорогие коллеги."));
  QTest::keyClick(view.editor(), Qt::Key_Return);
  EXPECT_FALSE(view.editor()->isVisible());
  ASSERT_EQ(edits.size(), 1);
  const json edited = edits.at(0).at(0).value<json>();
  ASSERT_EQ(edited.size(), 5u);
  EXPECT_EQ(edited[1]["word"], "вечер,");
  EXPECT_DOUBLE_EQ(edited[1]["start"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(edited[3]["end"].get<double>(), 2.0);
  EXPECT_TRUE(view.text_view()->toPlainText().contains(QStringLiteral("Добрый вечер, дорогие коллеги.")));

  // Esc leaves everything as it was.
  cursor.setPosition(view.word_position(0));
  view.text_view()->setTextCursor(cursor);
  view.begin_edit();
  view.editor()->setText(QStringLiteral("Злой"));
  QTest::keyClick(view.editor(), Qt::Key_Escape);
  EXPECT_EQ(edits.size(), 1);

  view.undo_stack()->undo();
  ASSERT_EQ(edits.size(), 2);
  EXPECT_EQ(edits.at(1).at(0).value<json>(), job.words());
  view.undo_stack()->redo();
  ASSERT_EQ(edits.size(), 3);
  EXPECT_EQ(edits.at(2).at(0).value<json>(), edited);

  // The saved words coming back keep the history; words changed elsewhere start a new one.
  LocalJob saved = job;
  saved.words_json = QString::fromStdString(edited.dump());
  view.set_job(saved);
  EXPECT_TRUE(view.undo_stack()->canUndo());
  view.set_job(job);
  EXPECT_FALSE(view.undo_stack()->canUndo());
}

TEST(TimedText, ReplaceAllChangesWholeWordsKeepingCaseAndPunctuationInOneUndoStep) {
  TimedTextView view;
  view.resize(600, 300);
  const LocalJob job = job_with_words(R"([
    {"word": "Теорема", "start": 0.0, "end": 0.4},
    {"word": "каши,", "start": 0.5, "end": 0.9},
    {"word": "Каши.", "start": 1.0, "end": 1.4},
    {"word": "Кашица", "start": 1.5, "end": 1.9},
    {"word": "ноль", "start": 2.0, "end": 2.3},
    {"word": "пять", "start": 2.4, "end": 2.8},
    {"word": "и", "start": 2.9, "end": 3.0},
    {"word": "каши", "start": 3.1, "end": 3.5}
  ])");
  view.set_job(job);
  QSignalSpy edits(&view, &TimedTextView::words_edited);

  EXPECT_EQ(view.replace_all(QStringLiteral("каши"), QStringLiteral("Коши")), 3);
  ASSERT_EQ(edits.size(), 1);
  EXPECT_EQ(view.text_view()->toPlainText(), QStringLiteral("Теорема Коши, Коши. Кашица ноль пять и Коши"));
  // A phrase of two words becomes one, its time the run's.
  EXPECT_EQ(view.replace_all(QStringLiteral("ноль пять"), QStringLiteral("0,5")), 1);
  const json words = edits.at(1).at(0).value<json>();
  ASSERT_EQ(words.size(), 7u);
  EXPECT_EQ(words[4]["word"], "0,5");
  EXPECT_DOUBLE_EQ(words[4]["start"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(words[4]["end"].get<double>(), 2.8);
  EXPECT_EQ(view.replace_all(QStringLiteral("носорог"), QStringLiteral("слон")), 0);
  EXPECT_EQ(view.replace_all(QStringLiteral(" ,. "), QStringLiteral("слон")), 0);
  EXPECT_EQ(edits.size(), 2);

  // Each replacement is one step back.
  view.undo_stack()->undo();
  EXPECT_EQ(view.text_view()->toPlainText(), QStringLiteral("Теорема Коши, Коши. Кашица ноль пять и Коши"));
  view.undo_stack()->undo();
  EXPECT_EQ(edits.last().at(0).value<json>(), job.words());
  view.undo_stack()->redo();
  view.undo_stack()->redo();
  EXPECT_EQ(edits.last().at(0).value<json>(), words);
}

TEST(TimedText, WordsTheEngineWasUnsureOfAreUnderlinedAndF8StepsThroughThem) {
  TimedTextView view;
  view.resize(600, 300);
  view.show();
  view.set_job(job_with_words(R"([
    {"word": "Сегодня", "start": 0.0, "end": 0.4, "confidence": 0.98},
    {"word": "разберем", "start": 0.5, "end": 0.9, "confidence": 0.41},
    {"word": "интеграл", "start": 1.0, "end": 1.4},
    {"word": "Коши.", "start": 1.5, "end": 1.9, "confidence": 0.2},
    {"word": "Далее", "start": 2.0, "end": 2.3, "confidence": 0.6}
  ])"));
  EXPECT_EQ(view.low_confidence_words(), std::vector<int>({1, 3}));
  // The marks are drawn over the laid-out text, not written into it.
  const auto underlined = [&](int word) {
    const int at = view.word_position(word);
    const QTextBlock block = view.text_view()->document()->findBlock(at);
    const auto formats = block.layout()->formats();
    return std::any_of(formats.begin(), formats.end(), [&](const QTextLayout::FormatRange& range) {
      return range.format.underlineStyle() != QTextCharFormat::NoUnderline && at - block.position() >= range.start &&
             at - block.position() < range.start + range.length;
    });
  };
  EXPECT_TRUE(underlined(1));
  EXPECT_TRUE(underlined(3));
  EXPECT_FALSE(underlined(0));
  EXPECT_FALSE(underlined(4));

  QSignalSpy seeks(&view, &TimedTextView::seek_requested);
  view.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  view.text_view()->setFocus();
  QTest::keyClick(view.text_view(), Qt::Key_F8);
  EXPECT_EQ(view.text_view()->textCursor().selectedText(), QStringLiteral("разберем"));
  QTest::keyClick(view.text_view(), Qt::Key_F8);
  EXPECT_EQ(view.text_view()->textCursor().selectedText(), QStringLiteral("Коши."));
  QTest::keyClick(view.text_view(), Qt::Key_F8);
  EXPECT_EQ(view.text_view()->textCursor().selectedText(), QStringLiteral("разберем"));
  QTest::keyClick(view.text_view(), Qt::Key_F8, Qt::ShiftModifier);
  EXPECT_EQ(view.text_view()->textCursor().selectedText(), QStringLiteral("Коши."));
  ASSERT_EQ(seeks.size(), 4);
  EXPECT_DOUBLE_EQ(seeks.last().at(0).toDouble(), 1.5);

  // A correction elsewhere keeps the marks where they belong.
  view.set_low_confidence_below(0.5);
  EXPECT_EQ(view.low_confidence_words(), std::vector<int>({1, 3}));
  view.set_low_confidence_below(0.3);
  EXPECT_EQ(view.low_confidence_words(), std::vector<int>({3}));
  EXPECT_FALSE(underlined(1));
}

TEST(Player, WithoutAnMp3ItIsDisabledAndSaysWhy) {
  Player player;
  const bool has_output = !QMediaDevices::audioOutputs().isEmpty();
  player.set_audio(std::nullopt);
  EXPECT_FALSE(player.available());
  EXPECT_FALSE(player.play_button()->isEnabled());
  ASSERT_TRUE(player.unavailable_reason().has_value());
  if (!has_output) {
    EXPECT_EQ(*player.unavailable_reason(),
              QStringLiteral("Проигрыватель недоступен: на этом компьютере нет устройства вывода звука."));
    GTEST_SKIP() << "no sound output here: only the disabled state is checked";
  }
  EXPECT_EQ(*player.unavailable_reason(), QStringLiteral("Проигрыватель недоступен: у задания нет аудиофайла."));
  player.set_audio(QStringLiteral("/nonexistent/cleaned.mp3"));
  EXPECT_EQ(player.status_label()->text(),
            QStringLiteral("Проигрыватель недоступен: аудиофайл задания удален (cleaned.mp3)."));
  // Asking it to play does nothing.
  player.seek_and_play(1.0);
  EXPECT_FALSE(player.playing());
}

TEST(Player, PlaysAGeneratedRecordingSeeksAndSkips) {
  if (QMediaDevices::audioOutputs().isEmpty()) GTEST_SKIP() << "no sound output on this machine";
  TempDir tmp;
  const QString mp3 = tmp.file(QStringLiteral("job.mp3"));
  make_sine_media(mp3, 12.0);
  Player player;
  QSignalSpy positions(&player, &Player::position_changed);
  player.set_audio(mp3);
  ASSERT_TRUE(player.available());
  EXPECT_TRUE(player.play_button()->isEnabled());

  player.seek_and_play(4.0);
  ASSERT_TRUE(wait_for([&] { return player.playing() && player.position_seconds() > 4.2; }))
      << player.position_seconds() << " " << player.media_player()->errorString().toStdString();
  EXPECT_FALSE(positions.isEmpty());
  EXPECT_EQ(player.position_slider()->maximum(), static_cast<int>(player.media_player()->duration()));
  EXPECT_GT(player.media_player()->duration(), 11000);

  player.skip(5.0);
  ASSERT_TRUE(wait_for([&] { return player.position_seconds() > 9.0; })) << player.position_seconds();
  player.skip(-5.0);
  ASSERT_TRUE(wait_for([&] { return player.position_seconds() < 8.0; })) << player.position_seconds();
  player.speed_input()->setCurrentIndex(player.speed_input()->findData(2.0));
  EXPECT_DOUBLE_EQ(player.media_player()->playbackRate(), 2.0);
  player.toggle_play();
  EXPECT_TRUE(wait_for([&] { return !player.playing(); }));
}

// The first plain "Играть" after a file is opened: the time moves with the sound from the start,
// even where the backend reports no position for a while.
TEST(Player, TheTimeFollowsAPlainStartFromTheFirstSecond) {
  if (QMediaDevices::audioOutputs().isEmpty()) GTEST_SKIP() << "no sound output on this machine";
  TempDir tmp;
  const QString mp3 = tmp.file(QStringLiteral("job.mp3"));
  make_sine_media(mp3, 12.0);
  Player player;
  player.set_audio(mp3);
  ASSERT_TRUE(player.available());
  player.toggle_play();
  ASSERT_TRUE(wait_for([&] { return player.playing(); })) << player.media_player()->errorString().toStdString();
  EXPECT_TRUE(wait_for([&] { return player.time_label()->text().startsWith(QStringLiteral("00:02")); }, 4000))
      << player.time_label()->text().toStdString();
  EXPECT_GE(player.position_slider()->value(), 2000);
  player.toggle_play();
}

// The whole road in the window: the job view saves a correction, a name and the restore through
// the service, and a click on a time in another tab asks the player to play from it.
class ListenInWindow : public HistoryWindowTest {
 protected:
  // The window on its history, the newest job's "Руководство" open.
  QTextBrowser* open_guide_of_newest_job() {
    open_window();
    window->show();
    window->show_page(1);
    tick();
    const auto guide =
        std::find_if(output_kinds().begin(), output_kinds().end(), [](const OutputKind& k) { return k.is(u"guide"); });
    view()->result_tab_button(static_cast<int>(guide - output_kinds().begin()))->click();
    return view()->view_for_result_key(u"guide");
  }
};

TEST_F(ListenInWindow, CorrectionsNamesAndRestoreAreSavedFromTheJobView) {
  save_settings();
  QString id;
  {
    LocalJobStore store = database();
    id = store.create_job(tmp.file(QStringLiteral("a.wav")), QStringLiteral("deepgram")).id;
    store.update_job(id, {{QStringLiteral("status"), QStringLiteral("done")},
                          {QStringLiteral("transcript"), QStringLiteral("Добрый день, коллеги. Здравствуйте.")},
                          {QStringLiteral("words_json"), QString::fromUtf8(kTwoSpeakers)}});
  }
  open_window();
  window->show();
  window->show_page(1);
  tick();
  view()->result_tab_button(static_cast<int>(output_kinds().size()))->click();
  TimedTextView* timed = view()->timed_text();
  ASSERT_TRUE(timed->text_view()->toPlainText().startsWith(QStringLiteral("Спикер 1 [00:00]")));

  const int text_top = timed->text_view()->mapTo(window.get(), QPoint(0, 0)).y();
  QTextCursor cursor(timed->text_view()->document());
  cursor.setPosition(timed->word_position(1));
  timed->text_view()->setTextCursor(cursor);
  timed->begin_edit();
  timed->editor()->setText(QStringLiteral("вечер,"));
  timed->commit_edit();
  // The text shows the correction at once; the job's outputs are rebuilt beside the window.
  EXPECT_TRUE(timed->text_view()->toPlainText().contains(QStringLiteral("Добрый вечер,")));
  EXPECT_EQ(timed->text_view()->textCursor().position(), timed->word_position(1));
  ASSERT_TRUE(wait_for([&] { return timed->restore_button()->isEnabled(); }));
  EXPECT_EQ(timed->findChild<QLabel*>(QStringLiteral("statusText"))->text(), QStringLiteral("Исправление сохранено"));
  // The status takes the hint's one line: the text being corrected stays where it was.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(timed->text_view()->mapTo(window.get(), QPoint(0, 0)).y(), text_top);
  for (const auto& box : dialogs->boxes) ADD_FAILURE() << box.text.toStdString();
  LocalJob stored = store().get_job(id);
  EXPECT_EQ(stored.words().at(1)["word"], "вечер,");
  EXPECT_TRUE(stored.transcript.startsWith(QStringLiteral("Добрый вечер, коллеги.")))
      << stored.transcript.toStdString();
  EXPECT_TRUE(stored.outputs[u"subtitles"].contains(QStringLiteral("Спикер 1: Добрый вечер,")))
      << stored.outputs[u"subtitles"].toStdString();
  EXPECT_TRUE(view()->retry_ai_button()->isEnabled());
  // The menu names the step to undo as a sentence does, in lower case after the verb.
  {
    std::unique_ptr<QMenu> menu(timed->create_context_menu(timed->word_position(1)));
    QStringList texts;
    for (const QAction* action : menu->actions()) texts << action->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Отменить исправление текста"))) << texts.join(u'|').toStdString();
  }

  dialogs->edit_answers.push_back(QStringLiteral("Анна"));
  emit timed->rename_requested(1);
  ASSERT_TRUE(wait_for([&] { return timed->text_view()->toPlainText().startsWith(QStringLiteral("Анна [00:00]")); }));
  // A name is one line: the small line editor, not the prompt editor.
  EXPECT_EQ(dialogs->line_editors, QStringList{QStringLiteral("Переименовать спикера")});
  stored = store().get_job(id);
  EXPECT_TRUE(stored.outputs[u"speakers"].startsWith(QStringLiteral("# Спикеры\n\n## Анна [00:00]")))
      << stored.outputs[u"speakers"].toStdString();
  EXPECT_TRUE(timed->text_view()->toPlainText().startsWith(QStringLiteral("Анна [00:00]")));

  ASSERT_TRUE(timed->restore_button()->isEnabled());
  dialogs->question_answers.push_back(true);
  timed->restore_button()->click();
  ASSERT_TRUE(wait_for([&] { return !timed->restore_button()->isEnabled(); }));
  stored = store().get_job(id);
  EXPECT_EQ(stored.words(), json::parse(kTwoSpeakers));
  EXPECT_FALSE(timed->restore_button()->isEnabled());
  EXPECT_TRUE(timed->text_view()->toPlainText().contains(QStringLiteral("Добрый день,")));
  // The job has no MP3: the player says so and the rest works.
  EXPECT_FALSE(view()->player()->available());
  EXPECT_TRUE(view()->player()->unavailable_reason().has_value());
}

// An AI text's time references in the window: a time within the recording is a link whose tooltip
// quotes the sentence said there and whose click plays the job's recording from that time; a time
// past the end, a time in another form and a link the text dressed as a time stay what they are.
TEST_F(ListenInWindow, TimeReferencesInAnAiTabPlayTheRecordingFromThere) {
  save_settings();
  const QString mp3 = tmp.file(QStringLiteral("job.mp3"));
  make_sine_media(mp3, 12.0);
  QString id;
  {
    LocalJobStore store = database();
    id = store.create_job(tmp.file(QStringLiteral("a.wav")), QStringLiteral("deepgram")).id;
    store.update_job(
        id, {{QStringLiteral("status"), QStringLiteral("done")},
             {QStringLiteral("transcript"), QStringLiteral("Добрый день, коллеги. Здравствуйте.")},
             {QStringLiteral("words_json"), QString::fromUtf8(kTwoSpeakers)},
             {QStringLiteral("audio_path"), mp3},
             {QStringLiteral("guide"),
              QStringLiteral(
                  "# Руководство\n\nПриветствие [00:02]; позже [00:09]; `[00:01]` и [00:01](http://x.example).")}});
  }
  QTextBrowser* guide = open_guide_of_newest_job();
  const QString shown = guide->toPlainText();
  const auto format_at = [&](qsizetype at) {
    EXPECT_GE(at, 0);
    QTextCursor cursor(guide->document());
    cursor.setPosition(static_cast<int>(at) + 2);
    return cursor.charFormat();
  };
  // The words end at 3.2 s: [00:02] is a link, [00:09] lies past them; code and the text's own
  // link keep their meaning.
  const QTextCharFormat linked = format_at(shown.indexOf(QStringLiteral("[00:02]")));
  ASSERT_TRUE(linked.isAnchor());
  EXPECT_TRUE(linked.anchorHref().startsWith(QStringLiteral("glasopis-time:"))) << linked.anchorHref().toStdString();
  EXPECT_EQ(linked.toolTip(), QStringLiteral("Добрый день, коллеги."));
  EXPECT_FALSE(format_at(shown.indexOf(QStringLiteral("[00:09]"))).isAnchor());
  EXPECT_FALSE(format_at(shown.indexOf(QStringLiteral("[00:01]"))).isAnchor());
  EXPECT_EQ(format_at(shown.lastIndexOf(QStringLiteral("00:01"))).anchorHref(), QStringLiteral("http://x.example"));

  if (QMediaDevices::audioOutputs().isEmpty()) GTEST_SKIP() << "no sound output here: the click is not played";
  ASSERT_TRUE(view()->player()->available())
      << view()->player()->unavailable_reason().value_or(QString()).toStdString();
  // A real click on the link.
  QTextCursor cursor(guide->document());
  cursor.setPosition(static_cast<int>(shown.indexOf(QStringLiteral("[00:02]"))) + 3);
  const QPoint point = guide->cursorRect(cursor).center();
  QTest::mouseClick(guide->viewport(), Qt::LeftButton, Qt::NoModifier, point);
  ASSERT_TRUE(wait_for([&] { return view()->player()->playing() && view()->player()->position_seconds() >= 2.0; }))
      << view()->player()->position_seconds();
  view()->player()->toggle_play();
}

// A lecture's words are read beside the window; its time links come when they are in, and point
// at its own sentences. The job opened next never borrows them.
TEST_F(ListenInWindow, ALecturesTimeLinksComeFromItsOwnWordsOnceTheyAreRead) {
  save_settings();
  json words = json::array();
  for (int i = 0; i < 4000; ++i) {
    const QString word = QStringLiteral("слово%1").arg(i);
    words.push_back({{"word", word.toStdString()},
                     {"start", i * 0.5},
                     {"end", i * 0.5 + 0.4},
                     {"confidence", 0.97},
                     {"punctuated_word", (i % 5 == 4 ? word + QLatin1Char('.') : word).toStdString()}});
  }
  const QString lecture_words = QString::fromStdString(words.dump());
  ASSERT_GE(lecture_words.size(), kReadBesideWindowChars);
  const QString guide = QStringLiteral("# Руководство\n\nГлавное на [01:00].");
  QString short_id;
  {
    LocalJobStore store = database();
    short_id = store.create_job(tmp.file(QStringLiteral("short.wav")), QStringLiteral("deepgram")).id;
    store.update_job(short_id, {{QStringLiteral("status"), QStringLiteral("done")},
                                {QStringLiteral("transcript"), QStringLiteral("Добрый день, коллеги.")},
                                {QStringLiteral("words_json"), QString::fromUtf8(kTwoSpeakers)},
                                {QStringLiteral("guide"), guide}});
    const QString id = store.create_job(tmp.file(QStringLiteral("lecture.wav")), QStringLiteral("deepgram")).id;
    store.update_job(id, {{QStringLiteral("status"), QStringLiteral("done")},
                          {QStringLiteral("transcript"), QStringLiteral("Лекция.")},
                          {QStringLiteral("words_json"), lecture_words},
                          {QStringLiteral("guide"), guide}});
  }
  QTextBrowser* shown = open_guide_of_newest_job();
  const auto link_at_minute = [&] {
    QTextCursor cursor(shown->document());
    cursor.setPosition(static_cast<int>(shown->toPlainText().indexOf(QStringLiteral("[01:00]"))) + 2);
    return cursor.charFormat();
  };
  ASSERT_TRUE(view()->job_title()->text().startsWith(QStringLiteral("lecture")));
  ASSERT_TRUE(wait_for([&] { return link_at_minute().isAnchor(); }));
  EXPECT_EQ(link_at_minute().toolTip(), QStringLiteral("слово120 слово121 слово122 слово123 слово124."));

  // The short job's words end at 3.2 s: a minute is past them, whatever the lecture had.
  window->history_page()->jobs_list()->setCurrentRow(1);
  tick();
  ASSERT_TRUE(view()->job_title()->text().startsWith(QStringLiteral("short")));
  EXPECT_FALSE(link_at_minute().isAnchor());
}
