// Page 0 inside the real window: choosing paths by dialog and by drop, the provider grid, and
// starting jobs through the real service against a loopback Deepgram.
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QStackedWidget>
#include <QUrl>

#include "service/service.h"
#include "support/history_window_fixture.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

class NewPage : public HistoryWindowTest {
 protected:
  void SetUp() override {
    save_settings();
    open_window();
  }
  // A drop as Qt delivers it: the drag enters the window first.
  void drop(const QStringList& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &enter);
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &event);
  }
  QStringList listed() const {
    QStringList texts;
    for (int row = 0; row < new_page()->selected_files()->count(); ++row) {
      texts << new_page()->selected_files()->item(row)->text();
    }
    return texts;
  }
  std::vector<RecordingDialogs::Box> boxes_of(const QString& kind) const {
    std::vector<RecordingDialogs::Box> found;
    for (const auto& box : dialogs->boxes) {
      if (box.kind == kind) found.push_back(box);
    }
    return found;
  }
};

}  // namespace

TEST_F(NewPage, ProviderGridHasTwoChoosableCardsInTwoColumns) {
  ASSERT_EQ(new_page()->provider_buttons().size(), 10);
  int row = 0;
  int column = 0;
  for (std::size_t i = 0; i < providers().size(); ++i) {
    const ProviderInfo& provider = providers()[i];
    ProviderCard* card = new_page()->provider_buttons().value(provider.id);
    ASSERT_NE(card, nullptr) << provider.id.toStdString();
    auto* grid = qobject_cast<QGridLayout*>(card->parentWidget()->layout());
    ASSERT_NE(grid, nullptr);
    int span_rows = 0;
    int span_columns = 0;
    grid->getItemPosition(grid->indexOf(card), &row, &column, &span_rows, &span_columns);
    EXPECT_EQ(row, static_cast<int>(i) / 2);
    EXPECT_EQ(column, static_cast<int>(i) % 2);
    // The fixture saves only a Deepgram key: the Whisper API cards wait for theirs.
    const bool usable = provider.active && provider.required.isEmpty();
    const bool needs_setup = provider.active && !usable;
    EXPECT_EQ(card->text(),
              provider.name + QStringLiteral("\n") + (needs_setup ? kProviderNeedsSetup : provider.state));
    EXPECT_EQ(card->toolTip(),
              needs_setup ? provider.description + QStringLiteral("\n") + provider.setup_hint : provider.description);
    EXPECT_EQ(card->property("providerActive").toBool(), usable);
    EXPECT_EQ(card->isEnabled(), usable);
    EXPECT_EQ(card->isCheckable(), usable);
    EXPECT_EQ(card->sizeHint(), QSize(210, 62));
  }
  EXPECT_TRUE(new_page()->provider_buttons().value(QStringLiteral("local_whisper"))->isEnabled());
  EXPECT_TRUE(new_page()->provider_buttons().value(QStringLiteral("deepgram"))->isEnabled());
}

TEST_F(NewPage, ProviderChoiceFallsBackToLocalWhisperAndStaysChecked) {
  struct Case {
    const char* asked;
    const char* selected;
    const char* status;
  };
  const Case cases[] = {
      {"deepgram", "deepgram", "Выбрано: Deepgram. Это быстрый вариант через API."},
      {"rev_ai", "local_whisper", "Выбрано: Local Whisper. Local Whisper может идти долго на больших видео."},
      {"deepgram", "deepgram", "Выбрано: Deepgram. Это быстрый вариант через API."},
      {"", "local_whisper", "Выбрано: Local Whisper. Local Whisper может идти долго на больших видео."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    new_page()->_select_provider(QString::fromUtf8(c.asked));
    EXPECT_EQ(new_page()->selected_provider(), QString::fromUtf8(c.selected));
    EXPECT_EQ(new_page()->status_label()->text(), QString::fromUtf8(c.status));
    for (ProviderCard* card : new_page()->provider_buttons()) {
      EXPECT_EQ(card->isChecked(), card->provider_id() == QString::fromUtf8(c.selected))
          << card->provider_id().toStdString();
    }
  }
  // A click on the checked card leaves it checked.
  ProviderCard* deepgram_card = new_page()->provider_buttons().value(QStringLiteral("deepgram"));
  deepgram_card->click();
  deepgram_card->click();
  EXPECT_TRUE(deepgram_card->isChecked());
  EXPECT_EQ(new_page()->selected_provider(), QStringLiteral("deepgram"));
}

// A Whisper API card becomes choosable once its key or address is saved, and only then.
TEST_F(NewPage, WhisperApiCardsWaitForTheirSettings) {
  const ScopedEnv no_groq("GROQ_API_KEY", std::nullopt);
  const ScopedEnv no_openai("OPENAI_API_KEY", std::nullopt);
  const ScopedEnv no_server("WHISPER_SERVER_URL", std::nullopt);
  const struct {
    const char* provider;
    const char* key;
    const char* value;
    const char* status;
  } cases[] = {
      {"groq_whisper", "groqApiKey", "gsk-page-key",
       "Выбрано: Groq Whisper. Запись уходит на распознавание по API, длинные записи — частями."},
      {"openai_whisper", "openaiApiKey", "sk-page-key",
       "Выбрано: OpenAI Whisper. Запись уходит на распознавание по API, длинные записи — частями."},
      {"whisper_server", "whisperServerUrl", "http://gpu-box:8080/v1",
       "Выбрано: Whisper-сервер. Запись уходит на распознавание по API, длинные записи — частями."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const QString id = QString::fromUtf8(c.provider);
    ProviderCard* card = new_page()->provider_buttons().value(id);
    ASSERT_NE(card, nullptr);
    EXPECT_FALSE(card->isEnabled());
    EXPECT_TRUE(card->toolTip().endsWith(find_provider(id)->setup_hint));
    new_page()->_select_provider(id);
    EXPECT_EQ(new_page()->selected_provider(), QStringLiteral("local_whisper"));

    // Saved the way the settings page saves: the page hears of it through the default provider.
    window->context().update_settings(std::make_shared<const LocalSettings>(
        window->context().settings->save_updates({{QString::fromUtf8(c.key), QString::fromUtf8(c.value)}})));
    new_page()->_select_provider(id);
    EXPECT_TRUE(card->isEnabled());
    EXPECT_TRUE(card->isChecked());
    EXPECT_EQ(card->toolTip(), find_provider(id)->description);
    EXPECT_EQ(card->text(), find_provider(id)->name + QStringLiteral("\nактивен"));
    EXPECT_EQ(new_page()->selected_provider(), id);
    EXPECT_EQ(new_page()->status_label()->text(), QString::fromUtf8(c.status));

    // Cleared again: the card locks and the choice falls back.
    window->context().update_settings(std::make_shared<const LocalSettings>(
        window->context().settings->save_updates({{QString::fromUtf8(c.key), QString()}})));
    new_page()->_select_provider(id);
    EXPECT_FALSE(card->isEnabled());
    EXPECT_EQ(new_page()->selected_provider(), QStringLiteral("local_whisper"));
    EXPECT_TRUE(new_page()->provider_buttons().value(QStringLiteral("local_whisper"))->isChecked());
  }
}

TEST(NewPageStartup, UnknownDefaultProviderSelectsLocalWhisper) {
  TempDir tmp;
  auto credentials = std::make_shared<MemoryCredentialStore>();
  LocalSettings::load(tmp.file(QStringLiteral("root")), credentials)
      .save_updates({{QStringLiteral("defaultProvider"), QStringLiteral("rev_ai")}});
  TranscriberWindow window(std::make_shared<RecordingDialogs>(), tmp.file(QStringLiteral("root")), credentials);
  EXPECT_EQ(window.new_transcription_page()->selected_provider(), QStringLiteral("local_whisper"));
  EXPECT_TRUE(window.new_transcription_page()->provider_buttons().value(QStringLiteral("local_whisper"))->isChecked());
}

TEST_F(NewPage, FilesByDialogAndByDropAreListedOnce) {
  // Empty selection: one placeholder that cannot be selected.
  ASSERT_EQ(new_page()->selected_files()->count(), 1);
  EXPECT_EQ(new_page()->selected_files()->item(0)->text(), QStringLiteral("Файлы пока не выбраны."));
  EXPECT_EQ(new_page()->selected_files()->item(0)->flags(), Qt::NoItemFlags);

  const QString a = tmp.file(QStringLiteral("a.mp3"));
  const QString b = tmp.file(QStringLiteral("b.mkv"));
  const QString c = tmp.file(QStringLiteral("c d.wav"));
  for (const QString& file : {a, b, c}) write_bytes(file, "media");
  dialogs->open_files_answers.push_back({a, b, a});
  new_page()->choose_files();
  EXPECT_EQ(dialogs->filters_seen,
            QStringList{QStringLiteral("Медиафайлы (*.aac *.aiff *.avi *.flac *.m4a *.mkv *.mov *.mp3 *.mp4 "
                                       "*.ogg *.opus *.wav *.webm *.wma *.wmv)")});
  drop({b, c});
  EXPECT_EQ(window->pages()->currentIndex(), 0);
  EXPECT_EQ(new_page()->selected_paths(), QStringList({a, b, c}));
  EXPECT_EQ(listed(), QStringList({a, b, c}));

  // Cancelled dialogs add nothing; a chosen folder is added as one path.
  new_page()->choose_files();
  new_page()->choose_folder();
  dialogs->directory_answers.push_back(tmp.path());
  new_page()->choose_folder();
  EXPECT_EQ(new_page()->selected_paths(), QStringList({a, b, c, tmp.path()}));

  new_page()->clear_selected_paths();
  EXPECT_TRUE(new_page()->selected_paths().isEmpty());
  EXPECT_EQ(listed(), QStringList{QStringLiteral("Файлы пока не выбраны.")});
}

// Paths that cannot become jobs are named with the reason, not dropped without a word.
TEST_F(NewPage, PathsLeftOutAreNamedWithTheReason) {
  const QString gone = tmp.file(QStringLiteral("gone.mp4"));
  const QString notes = tmp.file(QStringLiteral("notes.txt"));
  write_bytes(notes, "text");
  const QString kept = media(QStringLiteral("kept.wav"));
  new_page()->add_selected_paths({gone, notes, kept, tmp.file(QStringLiteral("missing-folder"))});
  EXPECT_EQ(new_page()->selected_paths(), QStringList{kept});
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("warning"));
  EXPECT_EQ(
      dialogs->boxes[0].text,
      QStringLiteral("Не добавлено в список:\n%1 — такого файла или папки нет\n%2 — это не аудио- и не видеофайл\n"
                     "%3 — такого файла или папки нет")
          .arg(QDir::toNativeSeparators(gone), QDir::toNativeSeparators(notes),
               QDir::toNativeSeparators(tmp.file(QStringLiteral("missing-folder")))));
}

TEST_F(NewPage, StartWithNothingChosenSaysSo) {
  ASSERT_TRUE(new_page()->start_button()->isEnabled());
  new_page()->start_button()->click();
  ASSERT_EQ(boxes_of(QStringLiteral("information")).size(), 1u);
  EXPECT_EQ(dialogs->boxes.back().title, QStringLiteral("Гласопис"));
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Файлы не выбраны. Выберите файлы или папку с записями."));

  // Chosen, then gone from the disk before the start.
  const QString gone = media(QStringLiteral("gone.wav"));
  new_page()->add_selected_paths({gone});
  QFile::remove(gone);
  new_page()->start_button()->click();
  EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Сначала выберите файлы или папку."));
  EXPECT_EQ(new_page()->selected_paths().size(), 1);
  EXPECT_EQ(window->pages()->currentIndex(), 0);
  EXPECT_TRUE(store().list_jobs().empty());
}

TEST_F(NewPage, FolderWithoutMediaQueuesNothingAndSaysSo) {
  const QString folder = tmp.file(QStringLiteral("notes"));
  write_bytes(folder + QStringLiteral("/readme.txt"), "text");
  new_page()->add_selected_paths({folder});
  new_page()->start_button()->click();
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].text,
            QStringLiteral("В выбранных папках нет аудио- и видеофайлов: в очередь ничего не добавлено."));
  // Nothing started: the page and its list stay as they were.
  EXPECT_EQ(new_page()->selected_paths(), QStringList{folder});
  EXPECT_EQ(window->pages()->currentIndex(), 0);
  EXPECT_FALSE(window->context().current_job_id.has_value());
}

TEST_F(NewPage, StartSkipsVanishedFilesAndShowsTheFirstNewJob) {
  // An older job is on view before the start.
  const LocalJob older = store().create_job(media(QStringLiteral("older.wav")), QStringLiteral("deepgram"));
  store().update_job(older.id, {{"status", "done"}, {"transcript", "старый"}});
  window->show_page(1);
  ASSERT_EQ(window->context().current_job_id, std::optional<QString>(older.id));
  window->show_page(0);

  const QString first = media(QStringLiteral("a-first.wav"));
  const QString second = media(QStringLiteral("b-second.wav"));
  const QString vanished = media(QStringLiteral("c-vanished.wav"));
  new_page()->add_selected_paths({vanished, second, first});
  QFile::remove(vanished);
  new_page()->provider_buttons().value(QStringLiteral("deepgram"))->click();
  new_page()->start_button()->click();

  // The history shown at once already counts the two jobs the start queued.
  EXPECT_TRUE(new_page()->status_label()->text().contains(QStringLiteral(" из 2.")))
      << new_page()->status_label()->text().toStdString();
  EXPECT_TRUE(new_page()->selected_paths().isEmpty());
  EXPECT_EQ(window->pages()->currentIndex(), 1);
  const std::vector<LocalJob> jobs = store().list_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  // The service sorts the media it collects; the first of them is the shown job.
  const LocalJob& shown = jobs[1];
  EXPECT_EQ(shown.original_filename, QStringLiteral("a-first.wav"));
  EXPECT_EQ(jobs[0].original_filename, QStringLiteral("b-second.wav"));
  for (const LocalJob& job : {jobs[0], jobs[1]}) EXPECT_EQ(job.provider, QStringLiteral("deepgram"));
  EXPECT_EQ(window->context().current_job_id, std::optional<QString>(shown.id));
  ASSERT_NE(history()->jobs_list()->currentItem(), nullptr);
  EXPECT_EQ(history()->jobs_list()->currentItem()->text(), QStringLiteral("a-first.wav"));
  EXPECT_EQ(view()->job_title()->text(), QStringLiteral("a-first.wav"));
}

// The status line follows the jobs its start queued until they are all finished.
TEST_F(NewPage, StatusLineCountsTheFinishedJobsOfTheLastStart) {
  new_page()->add_selected_paths({media(QStringLiteral("one.wav")), media(QStringLiteral("two.wav"))});
  new_page()->provider_buttons().value(QStringLiteral("deepgram"))->click();
  new_page()->start_button()->click();
  EXPECT_TRUE(new_page()->selected_paths().isEmpty());
  ASSERT_TRUE(tick_until([&] { return new_page()->status_label()->text() == QStringLiteral("Готово 2 из 2."); }))
      << new_page()->status_label()->text().toStdString();
  // An older job finishing later is none of its business.
  const LocalJob other = store().create_job(QStringLiteral("/media/other.wav"), QStringLiteral("deepgram"));
  store().update_job(other.id, {{"status", "error"}, {"error", "сломалось"}});
  tick();
  EXPECT_EQ(new_page()->status_label()->text(), QStringLiteral("Готово 2 из 2."));
}

// The expected time: the chosen recordings' lengths (read by FFmpeg off the GUI thread) times
// the measured speed of the last run with the current model; nothing without a measurement,
// with files FFmpeg cannot read, or for another provider.
TEST_F(NewPage, ExpectedTimeComesFromTheLengthsAndTheLastMeasuredSpeed) {
  const QString model = window->context().settings->whisper_model;
  const QString two_minutes = media(QStringLiteral("lecture.wav"), 120.0);
  const QString half_minute = media(QStringLiteral("short.wav"), 30.0);
  const QString broken = tmp.file(QStringLiteral("media/broken.mp3"));
  write_bytes(broken, QByteArray("not audio"));
  struct Case {
    const char* name;
    std::optional<double> speed;
    QStringList paths;
    QString provider;
    QString shown;  // empty: hidden
  };
  const std::vector<Case> cases{
      {"never measured", std::nullopt, {two_minutes}, QStringLiteral("local_whisper"), QString()},
      {"one file", 2.5, {two_minutes}, QStringLiteral("local_whisper"), QStringLiteral("≈ 5 мин")},
      {"two files", 2.5, {two_minutes, half_minute}, QStringLiteral("local_whisper"), QStringLiteral("≈ 7 мин")},
      {"unreadable file", 2.5, {two_minutes, broken}, QStringLiteral("local_whisper"), QString()},
      {"Deepgram", 2.5, {two_minutes}, QStringLiteral("deepgram"), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.speed) store().record_transcription_speed(model, *c.speed);
    new_page()->clear_selected_paths();
    new_page()->provider_buttons().value(c.provider)->click();
    new_page()->add_selected_paths(c.paths);
    // The answer comes back through the event loop once FFmpeg has read the files.
    window->service()->wait_idle();
    QCoreApplication::processEvents();
    EXPECT_EQ(new_page()->expected_time_label()->isHidden(), c.shown.isEmpty());
    if (!c.shown.isEmpty()) {
      EXPECT_EQ(new_page()->expected_time_label()->text(), c.shown);
    }
  }
}
