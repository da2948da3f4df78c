#include <gtest/gtest.h>

#include <algorithm>

#include <QFile>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>

#include "store/storage.h"
#include "support/recording_dialogs.h"
#include "support/temp_root.h"
#include "ui/cleanup_page.h"
#include "ui/cleanup_signature.h"
#include "ui/transcriber_window.h"

using namespace glasopis;
using glasopis::testing::PrivateTrash;
using glasopis::testing::read_bytes;
using glasopis::testing::RecordingDialogs;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;

namespace {

// A window on a fresh data root whose jobs are made straight in its store, with real files.
class CleanupPageTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Deleted sources go to the trash of this home, on the same volume as the test's files.
  PrivateTrash trash{tmp};
  QString trashed(const QString& name) const { return trash.trashed(name); }
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  std::unique_ptr<TranscriberWindow> window;
  CleanupPage* page = nullptr;

  void SetUp() override {
    window = std::make_unique<TranscriberWindow>(dialogs, tmp.file(QStringLiteral("root")),
                                                 std::make_shared<MemoryCredentialStore>());
    page = window->cleanup_page();
  }

  const LocalJobStore& store() const { return *window->store(); }
  QTableWidget* table() const { return page->audio_table(); }

  // A job with a source file and, when `with_outputs`, an audio file and a full transcript;
  // each file holds `file_size` bytes. Gives the job id and the paths of its files.
  QString make_job(const QString& name, bool with_outputs, QStringList* paths = nullptr, int file_size = 512) {
    const QString source = tmp.file(QStringLiteral("media/") + name);
    write_bytes(source, QByteArray(file_size, 'v'));
    const LocalJob job = store().create_job(source, QStringLiteral("local_whisper"));
    QStringList files{source};
    if (with_outputs) {
      const QString audio = tmp.file(QStringLiteral("root/audio-cache/%1.mp3").arg(job.id));
      const QString transcript = tmp.file(QStringLiteral("root/Архив транскрипций/%1.md").arg(job.id));
      write_bytes(audio, QByteArray(file_size, 'a'));
      write_bytes(transcript, QByteArray(file_size, 't'));
      store().update_job(job.id, {{QStringLiteral("audio_path"), audio},
                                  {QStringLiteral("full_transcript_path"), transcript},
                                  {QStringLiteral("status"), "done"}});
      files << audio << transcript;
    }
    if (paths) *paths = files;
    return job.id;
  }

  int row_of(const QString& job_id) const {
    for (int row = 0; row < table()->rowCount(); ++row) {
      if (table()->item(row, 0)->data(Qt::UserRole).toString() == job_id) return row;
    }
    return -1;
  }
  QTableWidgetItem* check_of(const QString& job_id) const {
    const int row = row_of(job_id);
    return row < 0 ? nullptr : table()->item(row, 0);
  }
  bool is_checked(const QString& job_id) const {
    QTableWidgetItem* item = check_of(job_id);
    return item && item->checkState() == Qt::Checked;
  }
  QString cell(const QString& job_id, int column) const {
    const int row = row_of(job_id);
    return row < 0 ? QString() : table()->item(row, column)->text();
  }
};

}  // namespace

TEST_F(CleanupPageTest, TableStaysEmptyUntilShownThenListsEveryJobWithItsFiles) {
  const QString done = make_job(QStringLiteral("lecture.mp4"), true);
  const QString queued = make_job(QStringLiteral("queued.mp4"), false);
  window->refresh_all();
  EXPECT_EQ(table()->rowCount(), 0);

  window->show_page(2);
  ASSERT_EQ(table()->rowCount(), 2);
  EXPECT_EQ(table()->horizontalHeaderItem(0)->text(), QStringLiteral("Удалить"));
  EXPECT_EQ(table()->horizontalHeaderItem(3)->text(), QStringLiteral("Файлы"));
  EXPECT_EQ(cell(done, 1), QStringLiteral("lecture.mp4"));
  EXPECT_EQ(cell(done, 2), QStringLiteral("готово"));
  EXPECT_EQ(cell(done, 3), QStringLiteral("3 файла, 1.5 КБ"));
  EXPECT_EQ(cell(queued, 2), QStringLiteral("в очереди"));
  EXPECT_EQ(cell(queued, 3), QStringLiteral("1 файл, 512 Б"));

  // The check column takes a check and nothing else.
  const Qt::ItemFlags flags = check_of(done)->flags();
  EXPECT_TRUE(flags.testFlag(Qt::ItemIsUserCheckable));
  EXPECT_TRUE(flags.testFlag(Qt::ItemIsEnabled));
  EXPECT_FALSE(flags.testFlag(Qt::ItemIsSelectable));
  EXPECT_FALSE(flags.testFlag(Qt::ItemIsEditable));
  EXPECT_EQ(check_of(done)->text(), QString());
}

TEST_F(CleanupPageTest, JobWithoutFilesShowsZero) {
  QStringList paths;
  const QString id = make_job(QStringLiteral("gone.mp4"), true, &paths);
  for (const QString& path : paths) QFile::remove(path);
  window->show_page(2);
  EXPECT_EQ(cell(id, 3), QStringLiteral("0 файлов, 0 Б"));
}

TEST_F(CleanupPageTest, ChecksSurviveARebuildAndUnchangedListingLeavesTheTableAlone) {
  const QString a = make_job(QStringLiteral("a.mp4"), true);
  const QString b = make_job(QStringLiteral("b.mp4"), false);
  const QString c = make_job(QStringLiteral("c.mp4"), false);
  window->show_page(2);
  check_of(a)->setCheckState(Qt::Checked);
  check_of(c)->setCheckState(Qt::Checked);

  // Nothing changed: the same items stay in place (a mark on an item shows whether it is still
  // the same one).
  constexpr int kMark = Qt::UserRole + 7;
  check_of(a)->setData(kMark, true);
  page->refresh_audio_button()->click();
  EXPECT_TRUE(check_of(a)->data(kMark).toBool());

  // A job changes; the next tick rebuilds the table with both checks.
  store().update_job(b, {{QStringLiteral("status"), "transcribing"}});
  window->refresh_all();
  EXPECT_FALSE(check_of(a)->data(kMark).toBool());
  EXPECT_EQ(cell(b, 2), QStringLiteral("идет транскрибация"));
  EXPECT_TRUE(is_checked(a));
  EXPECT_FALSE(is_checked(b));
  EXPECT_TRUE(is_checked(c));
  EXPECT_EQ(page->cleanup_checked_job_ids(), (QSet<QString>{a, c}));

  // A job that leaves the table leaves the remembered checks too.
  store().delete_jobs_completely({c});
  window->refresh_all();
  EXPECT_EQ(row_of(c), -1);
  window->refresh_all();
  EXPECT_EQ(page->cleanup_checked_job_ids(), (QSet<QString>{a}));
}

TEST_F(CleanupPageTest, SelectAllThenNoDeletesNothingAndKeepsEveryCheck) {
  QStringList paths_a, paths_b;
  const QString a = make_job(QStringLiteral("a.mp4"), true, &paths_a);
  const QString b = make_job(QStringLiteral("b.mp4"), false, &paths_b);
  window->show_page(2);
  page->select_all_audio_button()->click();
  page->delete_selected_audio_button()->click();  // cancelled

  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("confirm"));
  EXPECT_EQ(dialogs->boxes[0].title, QStringLiteral("Гласопис"));
  EXPECT_EQ(dialogs->boxes[0].text,
            QStringLiteral("Удалить отмеченные записи полностью: 2?\n\nАудио-кэш, полные транскрипты, скриншоты и "
                           "записи из истории будут удалены. На диске есть 2 исходные записи."));
  // Cleaning up many jobs offers to trash their originals, as the page says.
  EXPECT_EQ(dialogs->boxes[0].option_checked, std::optional<bool>(true));
  EXPECT_EQ(dialogs->confirm_options, QStringList{QStringLiteral("Переместить исходные записи в корзину")});
  EXPECT_EQ(store().list_jobs().size(), 2u);
  for (const QString& path : paths_a + paths_b) EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
  EXPECT_TRUE(is_checked(a));
  EXPECT_TRUE(is_checked(b));

  page->unselect_all_audio_button()->click();
  EXPECT_FALSE(is_checked(a));
  EXPECT_TRUE(page->cleanup_checked_job_ids().isEmpty());
}

TEST_F(CleanupPageTest, NothingCheckedAsksToCheckFirst) {
  make_job(QStringLiteral("a.mp4"), false);
  window->show_page(2);
  page->delete_selected_audio_button()->click();
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("information"));
  EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("Отметьте записи, которые нужно удалить."));
  EXPECT_EQ(store().list_jobs().size(), 1u);
}

TEST_F(CleanupPageTest, DeletionRemovesFilesAndRowsReportsCountsAndMovesTheHistoryOn) {
  QStringList paths_a, paths_b, paths_c;
  const QString a = make_job(QStringLiteral("a.mp4"), true, &paths_a);
  const QString b = make_job(QStringLiteral("b.mp4"), false, &paths_b);
  const QString c = make_job(QStringLiteral("c.mp4"), true, &paths_c);
  QFile::remove(paths_b[0]);  // a job with no file left still goes
  window->show_page(2);
  check_of(a)->setCheckState(Qt::Checked);
  check_of(b)->setCheckState(Qt::Checked);

  // The history page shows job a; what it is told after the deletion, and in which order.
  AppContext& context = window->context();
  context.current_job_id = a;
  QStringList calls;
  QObject::connect(page, &CleanupPage::jobs_deleted, page, [&](const QStringList& ids) {
    const bool result_shown = std::any_of(dialogs->boxes.begin(), dialogs->boxes.end(), [](const auto& box) {
      return box.text.startsWith(QStringLiteral("Удалено файлов"));
    });
    calls << QStringLiteral("deleted %1 with %2 rows, result %3")
                 .arg(ids.size())
                 .arg(table()->rowCount())
                 .arg(result_shown ? QStringLiteral("shown") : QStringLiteral("not shown"));
    EXPECT_NE(context.current_job_id, std::optional<QString>(a));
  });

  dialogs->confirm_answers.push_back(true);
  page->delete_selected_audio_button()->click();

  // The result comes last; the refreshed history may announce the remaining finished job first.
  ASSERT_GE(dialogs->boxes.size(), 2u);
  EXPECT_EQ(dialogs->boxes.back().kind, QStringLiteral("information"));
  EXPECT_EQ(dialogs->boxes.back().title, QStringLiteral("Гласопис"));
  EXPECT_EQ(dialogs->boxes.back().text,
            QStringLiteral("Удалено файлов: 2. Удалено записей: 2.\nИсходные записи перемещены в корзину: 1."));
  for (const QString& path : paths_a) EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
  EXPECT_EQ(read_bytes(trashed(QStringLiteral("a.mp4"))), QByteArray(512, 'v'));
  for (const QString& path : paths_c) EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
  ASSERT_EQ(store().list_jobs().size(), 1u);
  EXPECT_EQ(store().list_jobs()[0].id, c);
  EXPECT_EQ(table()->rowCount(), 1);
  EXPECT_EQ(row_of(c), 0);
  // Told once, after the tables were rebuilt and before the result box.
  EXPECT_EQ(calls, QStringList({QStringLiteral("deleted 2 with 1 rows, result not shown")}));
  // The history moved on to the newest remaining job.
  EXPECT_EQ(context.current_job_id, std::optional<QString>(c));
  EXPECT_TRUE(page->cleanup_checked_job_ids().isEmpty());
}

// The originals stay where they are when the user unticks the box, and the next question offers
// the box as it was left.
TEST_F(CleanupPageTest, UntickedOriginalsStayAndTheChoiceIsRemembered) {
  QStringList paths_a;
  QStringList paths_b;
  const QString a = make_job(QStringLiteral("a.mp4"), true, &paths_a);
  const QString b = make_job(QStringLiteral("b.mp4"), true, &paths_b);
  window->show_page(2);
  check_of(a)->setCheckState(Qt::Checked);
  dialogs->confirm_answers.push_back(false);
  page->delete_selected_audio_button()->click();
  EXPECT_EQ(row_of(a), -1);
  EXPECT_TRUE(QFile::exists(paths_a[0])) << paths_a[0].toStdString();
  EXPECT_FALSE(QFile::exists(trashed(QStringLiteral("a.mp4"))));

  check_of(b)->setCheckState(Qt::Checked);
  page->delete_selected_audio_button()->click();  // cancelled
  EXPECT_EQ(dialogs->boxes.back().kind, QStringLiteral("confirm"));
  EXPECT_EQ(dialogs->boxes.back().option_checked, std::optional<bool>(false));
  EXPECT_NE(row_of(b), -1);
}

TEST_F(CleanupPageTest, DeletingAJobNotShownKeepsTheShownOne) {
  const QString a = make_job(QStringLiteral("a.mp4"), false);
  const QString b = make_job(QStringLiteral("b.mp4"), false);
  window->show_page(2);
  window->context().current_job_id = b;
  check_of(a)->setCheckState(Qt::Checked);
  dialogs->confirm_answers.push_back(true);
  page->delete_selected_audio_button()->click();
  EXPECT_EQ(window->context().current_job_id, std::optional<QString>(b));
  EXPECT_EQ(row_of(a), -1);
}

TEST_F(CleanupPageTest, FailedDeletionShowsTheFailureAndKeepsTheRemainingJobChecked) {
  QStringList paths_a;
  const QString a = make_job(QStringLiteral("a.mp4"), true, &paths_a);
  const QString b = make_job(QStringLiteral("b.mp4"), false);
  // Job a is listed first, so its files go before the deletion stumbles over job b.
  store().update_job(a, {{QStringLiteral("created_at"), 4.0e9}});
  window->show_page(2);
  ASSERT_EQ(row_of(a), 0);
  check_of(a)->setCheckState(Qt::Checked);
  check_of(b)->setCheckState(Qt::Checked);
  // Job b goes before the user presses the button (another run of the program deleted it).
  store().delete_jobs_completely({b});

  dialogs->confirm_answers.push_back(true);
  page->delete_selected_audio_button()->click();
  ASSERT_EQ(dialogs->boxes.size(), 2u);
  EXPECT_EQ(dialogs->boxes[1].kind, QStringLiteral("warning"));
  EXPECT_EQ(dialogs->count(QStringLiteral("information")), 0);
  // Every job is looked up before anything goes: the call that names the missing one deletes
  // nothing, so job a is listed with all its files and still checked for a retry.
  for (const QString& path : paths_a) EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
  ASSERT_EQ(store().list_jobs().size(), 1u);
  window->refresh_all();
  EXPECT_EQ(row_of(b), -1);
  EXPECT_NE(cell(a, 3), QStringLiteral("0 файлов, 0 Б"));
  EXPECT_TRUE(is_checked(a));

  dialogs->confirm_answers.push_back(true);
  page->delete_selected_audio_button()->click();
  EXPECT_EQ(dialogs->boxes.back().text,
            QStringLiteral("Удалено файлов: 2. Удалено записей: 1.\nИсходные записи перемещены в корзину: 1."))
      << dialogs->boxes.back().text.toStdString();
  EXPECT_TRUE(store().list_jobs().empty());
  EXPECT_EQ(table()->rowCount(), 0);
}

TEST_F(CleanupPageTest, ASourceTheTrashRefusesIsNamedAndLeftInPlace) {
  write_bytes(trash.data_home(), "not a folder: no trash can be made");
  QStringList paths;
  const QString a = make_job(QStringLiteral("урок.mp4"), true, &paths);
  window->show_page(2);
  check_of(a)->setCheckState(Qt::Checked);
  dialogs->confirm_answers.push_back(true);
  page->delete_selected_audio_button()->click();
  EXPECT_EQ(dialogs->boxes.back().kind, QStringLiteral("warning"));
  EXPECT_EQ(dialogs->boxes.back().text,
            QStringLiteral("Удалено файлов: 2. Удалено записей: 1.\nИсходные записи перемещены в корзину: 0.\n"
                           "Корзина не приняла исходные записи, они остались на месте:\n") +
                QDir::toNativeSeparators(paths[0]));
  EXPECT_TRUE(QFile::exists(paths[0]));
  EXPECT_TRUE(store().list_jobs().empty());
}

TEST(CleanupSignature, EveryShownValueCounts) {
  const JobCleanupItem base{.job_id = QStringLiteral("j1"),
                            .original_filename = QStringLiteral("a.mp4"),
                            .status = QStringLiteral("done"),
                            .existing_files = 2,
                            .size_bytes = 10};
  const CleanupSignature reference = cleanup_items_signature({base});
  EXPECT_EQ(cleanup_items_signature({base}), reference);
  for (const auto& [key, change] : std::vector<std::pair<const char*, std::function<void(JobCleanupItem&)>>>{
           {"job_id", [](JobCleanupItem& item) { item.job_id = QStringLiteral("j2"); }},
           {"original_filename", [](JobCleanupItem& item) { item.original_filename = QStringLiteral("b.mp4"); }},
           {"status", [](JobCleanupItem& item) { item.status = QStringLiteral("error"); }},
           {"existing_files", [](JobCleanupItem& item) { item.existing_files = 1; }},
           {"size_bytes", [](JobCleanupItem& item) { item.size_bytes = 11; }}}) {
    JobCleanupItem changed = base;
    change(changed);
    EXPECT_NE(cleanup_items_signature({changed}), reference) << key;
  }
  EXPECT_NE(cleanup_items_signature({base, base}), reference);
}
