// Texts of the history page and the signatures that decide what a refresh redraws.
#include <gtest/gtest.h>

#include <QDateTime>
#include <functional>

#include "core/cancel.h"
#include "core/display_format.h"
#include "support/temp_root.h"
#include "ui/history_display.h"

using namespace glasopis;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;

namespace {

LocalJobSummary summary(const char* status, const char* provider = "deepgram") {
  return {.id = QStringLiteral("id-1"),
          .original_filename = QStringLiteral("Лекция.mp4"),
          .provider = QString::fromUtf8(provider),
          .status = QString::fromUtf8(status),
          .created_at = 10,
          .updated_at = 20};
}

LocalJobSummary stopped() {
  LocalJobSummary job = summary("error");
  job.error = CancelledError().message();
  return job;
}

}  // namespace

TEST(HistoryDisplay, StatusLabelsAndUnknownStatuses) {
  EXPECT_EQ(status_label(QStringLiteral("extracting_audio")), QStringLiteral("извлекается аудио"));
  EXPECT_EQ(status_label(QStringLiteral("processing")), QStringLiteral("готовятся результаты"));
  EXPECT_EQ(status_label(QStringLiteral("paused")), QStringLiteral("paused"));
  EXPECT_FALSE(is_active_status(QStringLiteral("paused")));
  EXPECT_TRUE(is_active_status(QStringLiteral("queued")));

  LocalJobSummary job = summary("paused", "rev_ai");
  EXPECT_EQ(history_item_tooltip(job, 20 + 3 * 3600 + 5), QStringLiteral("rev_ai · paused · обновлено 3 ч назад"));
  job.provider = QStringLiteral("local_whisper");
  job.status = QStringLiteral("done");
  EXPECT_EQ(history_item_tooltip(job, 0), QStringLiteral("Local Whisper · готово · обновлено меньше минуты назад"));
  EXPECT_EQ(format_history_item_text(job), QStringLiteral("Лекция.mp4"));
}

// Each row's mark and second line: four states at a glance, the day and time the job was added.
TEST(HistoryDisplay, RowMarkAndDetails) {
  struct Case {
    const char* status;
    StatusMark mark;
    const char* label;
  };
  const Case cases[] = {
      {"queued", StatusMark::queued, "в очереди"},
      {"extracting_audio", StatusMark::running, "извлекается аудио"},
      {"transcribing", StatusMark::running, "идет транскрибация"},
      {"processing", StatusMark::running, "готовятся результаты"},
      {"done", StatusMark::done, "готово"},
      {"error", StatusMark::failed, "ошибка"},
      {"paused", StatusMark::failed, "paused"},  // a status this program never writes
  };
  const double added = QDateTime(QDate(2025, 3, 7), QTime(9, 5)).toSecsSinceEpoch();
  for (const Case& c : cases) {
    LocalJobSummary job = summary(c.status);
    job.created_at = added;
    job.updated_at = added + 7200;  // the row tells when the job came, not when it last moved
    EXPECT_EQ(status_mark(job.status), c.mark) << c.status;
    EXPECT_EQ(history_row_details(job), QStringLiteral("07.03.2025 09:05 · ") + QString::fromUtf8(c.label)) << c.status;
  }
  LocalJobSummary timeless = summary("done");
  timeless.created_at = 0;
  EXPECT_EQ(history_row_details(timeless), QStringLiteral("готово"));

  // How a job ended counts too: the user's stop, and a finish with something missing.
  struct Ending {
    LocalJobSummary job;
    StatusMark mark;
    const char* label;
  };
  LocalJobSummary ai_failed = summary("done");
  ai_failed.message = QStringLiteral("AI-обработка не сработала: нет ответа");
  LocalJobSummary kept = summary("done");
  kept.message = kept_result_message();
  LocalJobSummary failed = summary("error");
  failed.error = QStringLiteral("Нет сети.");
  const Ending endings[] = {{stopped(), StatusMark::stopped, "остановлено"},
                            {ai_failed, StatusMark::warning, "готово, AI-обработка не удалась"},
                            {kept, StatusMark::warning, "готово, повтор не удался"},
                            {failed, StatusMark::failed, "ошибка"}};
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.label);
    EXPECT_EQ(job_status_mark(e.job), e.mark);
    EXPECT_EQ(job_state_label(e.job), QString::fromUtf8(e.label));
    EXPECT_TRUE(history_item_tooltip(e.job, 20).contains(QStringLiteral(" · ") + QString::fromUtf8(e.label) +
                                                         QStringLiteral(" · ")));
  }
}

TEST(HistoryDisplay, ActivityLine) {
  struct Case {
    std::vector<LocalJobSummary> jobs;
    const char* text;
    bool busy;
  };
  const Case cases[] = {
      {{}, "Активных задач нет.", false},
      {{summary("paused")}, "Активных задач нет.", false},
      {{summary("done"), summary("error"), summary("done"), summary("paused")},
       "Активных задач нет. Готово: 2. Ошибок: 1.",
       false},
      {{summary("queued"), summary("transcribing"), summary("processing"), summary("done")},
       "Идет обработка: 2. В очереди: 1. Идет обработка через выбранный сервис.",
       true},
      {{summary("queued"), summary("queued", "local_whisper"), summary("error")},
       "Идет обработка: 0. В очереди: 2. Скачивание модели Local Whisper может идти долго.",
       true},
      // A job the user stopped is no failure.
      {{summary("done"), stopped()}, "Активных задач нет. Готово: 1. Ошибок: 0. Остановлено: 1.", false},
      // A finished local Whisper job does not make the line talk about model downloads.
      {{summary("extracting_audio"), summary("done", "local_whisper")},
       "Идет обработка: 1. В очереди: 0. Идет обработка через выбранный сервис.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const HistoryActivity activity = history_activity(c.jobs);
    EXPECT_EQ(activity.text, QString::fromUtf8(c.text));
    EXPECT_EQ(activity.busy, c.busy);
  }
}

TEST(HistoryDisplay, AnnouncementTexts) {
  LocalJobSummary job = summary("error");
  EXPECT_EQ(error_announcement_text(job), QStringLiteral("Лекция.mp4\n\nОбработка остановилась с ошибкой."));
  job.error = QString();
  job.message = QStringLiteral("Сообщение");
  EXPECT_EQ(error_announcement_text(job), QStringLiteral("Лекция.mp4\n\nСообщение"));
  job.error = QStringLiteral("FFmpeg не найден.");
  EXPECT_EQ(error_announcement_text(job), QStringLiteral("Лекция.mp4\n\nFFmpeg не найден."));
  EXPECT_EQ(done_announcement_text(job), QStringLiteral("Лекция.mp4\n\nТранскрипт и результаты обработки готовы."));
}

TEST(HistoryDisplay, MetaLine) {
  TempDir tmp;
  const QString audio = tmp.file(QStringLiteral("a.mp3"));
  write_bytes(audio, "mp3");
  const double updated = QDateTime(QDate(2025, 3, 7), QTime(9, 5)).toSecsSinceEpoch();
  const QString head = QStringLiteral(" · обновлено 07.03.2025 09:05 · ");
  const QString whisper_hint =
      QStringLiteral("Local Whisper может идти долго. Для быстрой проверки лучше повторить через Deepgram.");

  struct Case {
    const char* name;
    std::function<void(LocalJob&)> change;
    QString expected;
  };
  const Case cases[] = {
      {"everything",
       [&](LocalJob& j) {
         j.status = QStringLiteral("done");
         j.audio_path = audio;
         j.language = QStringLiteral("ru");
         j.language_probability = 0.987;
         j.transcription_seconds = 65;
         j.processing_seconds = 3725;
         j.message = QStringLiteral("Готово.");
         j.error = QStringLiteral("Синхронизация не удалась.");
       },
       QStringLiteral("Deepgram · готово") + head +
           QStringLiteral("аудио сохранено · язык: русский, уверенность 99% · транскрибация: 1 мин 5 сек · "
                          "вся обработка: 1 ч 2 мин · Синхронизация не удалась.")},
      {"active with a message",
       [&](LocalJob& j) {
         j.status = QStringLiteral("transcribing");
         j.message = QStringLiteral("Отправляю аудио.");
         j.audio_path = tmp.file(QStringLiteral("missing.mp3"));
       },
       QStringLiteral("Deepgram · идет транскрибация") + head +
           QStringLiteral("аудио не сохранено · Отправляю аудио.")},
      {"local whisper queued without a message",
       [&](LocalJob& j) {
         j.provider = QStringLiteral("local_whisper");
         j.status = QStringLiteral("queued");
         j.message = QString();
       },
       QStringLiteral("Local Whisper · в очереди") + head + QStringLiteral("аудио не сохранено · ") + whisper_hint},
      {"local whisper processing gets no hint",
       [&](LocalJob& j) {
         j.provider = QStringLiteral("local_whisper");
         j.status = QStringLiteral("processing");
         j.language = QString();
         j.processing_seconds = 0;
       },
       QStringLiteral("Local Whisper · готовятся результаты") + head +
           QStringLiteral("аудио не сохранено · вся обработка: 0 сек")},
      {"unknown status, audio path is a folder",
       [&](LocalJob& j) {
         j.status = QStringLiteral("paused");
         j.audio_path = tmp.path();
         j.message = QStringLiteral("не показывается");
         j.language = QStringLiteral("xx");
       },
       QStringLiteral("Deepgram · paused") + head + QStringLiteral("аудио не сохранено · язык: xx")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalJob job;
    job.provider = QStringLiteral("deepgram");
    job.updated_at = updated;
    c.change(job);
    EXPECT_EQ(job_meta_line(job), c.expected);
  }
}

TEST(HistoryDisplay, SpeakerSeparationNeedsTextAndAudioOnDisk) {
  TempDir tmp;
  const QString audio = tmp.file(QStringLiteral("a.mp3"));
  write_bytes(audio, "mp3");
  LocalJob job;
  job.transcript = QStringLiteral("текст");
  EXPECT_FALSE(can_run_speaker_diarization(job));
  job.audio_path = audio;
  EXPECT_TRUE(can_run_speaker_diarization(job));
  job.transcript = QStringLiteral("\u3000\n ");
  EXPECT_FALSE(can_run_speaker_diarization(job));
  job.transcript = QStringLiteral("текст");
  job.audio_path = tmp.path();
  EXPECT_FALSE(can_run_speaker_diarization(job));
}

// Each field a signature holds must change it; fields it leaves out must not.
TEST(HistoryDisplay, SignaturesTrackExactlyTheirFields) {
  const LocalJobSummary base = summary("done");
  const std::vector<std::function<void(LocalJobSummary&)>> list_changes = {
      [](LocalJobSummary& j) { j.id = QStringLiteral("id-2"); },
      [](LocalJobSummary& j) { j.original_filename = QStringLiteral("b.mp4"); },
      [](LocalJobSummary& j) { j.provider = QStringLiteral("local_whisper"); },
      [](LocalJobSummary& j) { j.status = QStringLiteral("error"); },
      [](LocalJobSummary& j) { j.updated_at += 0.000001; },
      [](LocalJobSummary& j) { j.error = QString(); },
      [](LocalJobSummary& j) { j.message = QStringLiteral("м"); },
  };
  for (std::size_t i = 0; i < list_changes.size(); ++i) {
    LocalJobSummary changed = base;
    list_changes[i](changed);
    EXPECT_NE(history_list_signature({base, base}), history_list_signature({base, changed})) << i;
  }
  LocalJobSummary created_later = base;
  created_later.created_at += 5;
  EXPECT_EQ(history_list_signature({base}), history_list_signature({created_later}));
  EXPECT_NE(history_list_signature({base}), history_list_signature({base, base}));

  LocalJob job;
  job.id = QStringLiteral("id");
  const std::vector<std::function<void(LocalJob&)>> render_changes = {
      [](LocalJob& j) { j.original_filename = QStringLiteral("x"); },
      [](LocalJob& j) { j.provider = QStringLiteral("x"); },
      [](LocalJob& j) { j.status = QStringLiteral("x"); },
      [](LocalJob& j) { j.updated_at = 1; },
      [](LocalJob& j) { j.audio_path = QString(); },
      [](LocalJob& j) { j.transcript = QStringLiteral("x"); },
      [](LocalJob& j) { j.outputs[u"summary"] = QStringLiteral("x"); },
      [](LocalJob& j) { j.outputs[u"notes"] = QStringLiteral("x"); },
      [](LocalJob& j) { j.outputs[u"timestamps"] = QStringLiteral("x"); },
      [](LocalJob& j) { j.outputs[u"speakers"] = QStringLiteral("x"); },
      [](LocalJob& j) { j.outputs[u"checklist"] = QStringLiteral("x"); },
      [](LocalJob& j) { j.outputs[u"faq"] = QStringLiteral("x"); },
      [](LocalJob& j) { j.outputs[u"subtitles"] = QStringLiteral("x"); },
      [](LocalJob& j) { j.outputs[u"guide"] = QStringLiteral("x"); },
      [](LocalJob& j) { j.outputs[u"post"] = QStringLiteral("x"); },
      [](LocalJob& j) { j.error = QStringLiteral("x"); },
      [](LocalJob& j) { j.message = QStringLiteral("x"); },
      [](LocalJob& j) { j.language = QStringLiteral("x"); },
      [](LocalJob& j) { j.language_probability = 0.0; },
      [](LocalJob& j) { j.transcription_seconds = 0.0; },
      [](LocalJob& j) { j.processing_seconds = 0.0; },
      [](LocalJob& j) { j.full_transcript_path = QStringLiteral("x"); },
      [](LocalJob& j) { j.screenshots_json = QStringLiteral("[\"x\"]"); },
      [](LocalJob& j) { j.synced_at = 0.0; },
      [](LocalJob& j) { j.words_json = QStringLiteral("[{\"word\": \"x\"}]"); },
      [](LocalJob& j) { j.original_words_json = QStringLiteral("[]"); },
      [](LocalJob& j) { j.speaker_names_json = QStringLiteral("{\"0\": \"x\"}"); },
  };
  for (std::size_t i = 0; i < render_changes.size(); ++i) {
    LocalJob changed = job;
    render_changes[i](changed);
    EXPECT_NE(job_render_signature(job), job_render_signature(changed)) << i;
  }
  LocalJob unseen = job;
  unseen.source_path = QStringLiteral("/elsewhere.mp4");
  unseen.created_at = 99;
  EXPECT_EQ(job_render_signature(job), job_render_signature(unseen));
}
