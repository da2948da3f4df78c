// The record section of the first page inside the real window: recording from the PulseAudio
// test input (scripts/dev.sh test starts it) into a job, the question about a recording a crash
// left, and a system without any input (a second run of this program with no sound server).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>

#include "record/pieces.h"
#include "record/recorder.h"
#include "support/history_window_fixture.h"
#include "ui/new_transcription_page.h"
#include "ui/recording_panel.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

class RecordSection : public HistoryWindowTest {
 protected:
  RecordingPanel* panel() const { return new_page()->recording_panel(); }
  QStringList piece_folders() const {
    return QDir(root() + QStringLiteral("/Записи")).entryList({QStringLiteral("Части *")}, QDir::Dirs);
  }
  std::vector<LocalJobSummary> jobs() { return store().list_job_summaries(10); }

  // A recording of `seconds` of tone that a killed program left, begun at `started`.
  void leave_unfinished(const QDateTime& started, double seconds) {
    OpenRecording open = begin_recording_folder(settings_on_disk(), started, QStringLiteral("deepgram"),
                                                QStringLiteral("Микрофон"), PcmFormat{});
    PieceWriter writer(open.folder.dir, PcmFormat{});
    QByteArray sound(static_cast<qsizetype>(seconds * PcmFormat{}.bytes_per_second()), '\0');
    auto* samples = reinterpret_cast<qint16*>(sound.data());
    for (qsizetype i = 0; i < sound.size() / 2; ++i) samples[i] = static_cast<qint16>(6000 * std::sin(i * 0.17));
    ASSERT_TRUE(writer.append(sound.constData(), sound.size()));
  }
};

}  // namespace

TEST_F(RecordSection, ARecordingACrashLeftIsOfferedAndAYesMakesItAJob) {
  save_settings({{QStringLiteral("defaultProvider"), QStringLiteral("deepgram")}});
  const QDateTime started(QDate::currentDate(), QTime(14, 2, 0));
  leave_unfinished(started, 1.5);
  // The first start is answered No: the pieces stay for the next one.
  dialogs->question_answers = {false};
  open_window();
  ASSERT_TRUE(tick_until([&] { return !dialogs->boxes.empty(); }));
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("question"));
  EXPECT_TRUE(dialogs->boxes[0].text.startsWith(QStringLiteral("Найдена незавершенная запись 14:02–")))
      << dialogs->boxes[0].text.toStdString();
  EXPECT_TRUE(dialogs->boxes[0].text.endsWith(QStringLiteral(". Сохранить?")));
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(piece_folders().size(), 1);
  window.reset();

  dialogs->boxes.clear();
  dialogs->question_answers = {true};
  open_window();
  ASSERT_TRUE(tick_until([&] { return !jobs().empty(); }));
  EXPECT_TRUE(jobs().front().original_filename.startsWith(QStringLiteral("Запись ")))
      << jobs().front().original_filename.toStdString();
  EXPECT_EQ(jobs().front().provider, QStringLiteral("deepgram"));
  // The pieces go once the job holds the joined recording (the job is listed a moment before).
  EXPECT_TRUE(tick_until([&] { return piece_folders().isEmpty(); })) << piece_folders().join(u' ').toStdString();
}

TEST_F(RecordSection, RecordsFromTheChosenInputPausesAndSavesAJob) {
  save_settings({{QStringLiteral("defaultProvider"), QStringLiteral("deepgram")}});
  open_window();
  const int input = panel()->input_choice()->findData(QStringLiteral("glasopis_test_mic"));
  if (input < 0) GTEST_SKIP() << "no PulseAudio with the test input (scripts/dev.sh test starts it)";
  panel()->input_choice()->setCurrentIndex(input);
  QProcess speaker;
  const QString wav = tmp.file(QStringLiteral("speech.wav"));
  ASSERT_EQ(
      QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("ru"), QStringLiteral("-w"),
                                                      wav, QStringLiteral("Лекция номер один.")}),
      0);
  speaker.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), QStringLiteral("while paplay --device=null \"$0\"; do :; done"), wav});

  panel()->record_button()->click();
  ASSERT_TRUE(panel()->is_recording()) << panel()->status_label()->text().toStdString();
  EXPECT_FALSE(panel()->record_button()->isEnabled());
  EXPECT_FALSE(panel()->input_choice()->isEnabled());
  int loudest = 0;
  ASSERT_TRUE(tick_until([&] {
    loudest = std::max(loudest, panel()->level_meter()->value());
    return loudest > 0;
  }));
  panel()->pause_button()->click();
  EXPECT_EQ(panel()->pause_button()->text(), QStringLiteral("Продолжить"));
  panel()->pause_button()->click();
  EXPECT_EQ(panel()->pause_button()->text(), QStringLiteral("Пауза"));
  panel()->stop_button()->click();
  EXPECT_FALSE(panel()->is_recording());
  ASSERT_TRUE(tick_until([&] { return !jobs().empty(); })) << panel()->status_label()->text().toStdString();
  EXPECT_EQ(jobs().front().provider, QStringLiteral("deepgram"));
  EXPECT_TRUE(piece_folders().isEmpty());
  // The microphone is remembered for the next recording.
  EXPECT_EQ(settings_on_disk().recording_device, panel()->input_choice()->itemText(input));
  speaker.kill();
  speaker.waitForFinished(5000);
}

TEST_F(RecordSection, WithoutAnyInputTheActionSaysSoAndFilesStillGo) {
  save_settings({{QStringLiteral("defaultProvider"), QStringLiteral("deepgram")}});
  open_window();
  if (!audio_inputs().isEmpty()) GTEST_SKIP() << "this system has a sound input (the .no_input run has none)";
  EXPECT_FALSE(panel()->input_choice()->isEnabled());
  panel()->record_button()->click();
  EXPECT_FALSE(panel()->is_recording());
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("warning"));
  EXPECT_EQ(dialogs->boxes[0].text, no_audio_input_text());
  EXPECT_EQ(panel()->status_label()->text(), no_audio_input_text());
  new_page()->add_selected_paths({media(QStringLiteral("lecture.wav"))});
  new_page()->start_transcription();
  EXPECT_EQ(jobs().size(), 1u);
}
