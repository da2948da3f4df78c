#include "ui/cleanup_page.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/display_format.h"
#include "store/storage.h"
#include "ui/action_row.h"
#include "ui/history_display.h"

namespace glasopis {

namespace {

constexpr int kJobIdRole = Qt::UserRole;

// Only the check column takes input; the other cells are read-only text.
QTableWidgetItem* _text_item(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

}  // namespace

CleanupPage::CleanupPage(AppContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(14);

  auto* title = new QLabel(QStringLiteral("Очистка"), this);
  title->setObjectName(QStringLiteral("pageTitle"));
  layout->addWidget(title);

  auto* subtitle = new QLabel(QStringLiteral("Отмеченные записи будут удалены полностью: извлеченное аудио, полный "
                                             "транскрипт, скриншоты и запись в истории. Исходные записи можно "
                                             "переместить в корзину."),
                              this);
  subtitle->setObjectName(QStringLiteral("pageSubtitle"));
  subtitle->setWordWrap(true);
  layout->addWidget(subtitle);

  // Wraps in a narrow window instead of pushing the page wider than it.
  auto* buttons = new WrapRow(this);
  layout->addWidget(buttons);
  refresh_audio_button_ = _add_button(QStringLiteral("Обновить список"), [this] { refresh_audio_cleanup(); });
  select_all_audio_button_ = _add_button(QStringLiteral("Выбрать все"), [this] { set_audio_checks(Qt::Checked); });
  unselect_all_audio_button_ = _add_button(QStringLiteral("Снять все"), [this] { set_audio_checks(Qt::Unchecked); });
  delete_selected_audio_button_ =
      _add_button(QStringLiteral("Удалить отмеченные записи"), [this] { delete_selected_audio(); });
  for (QPushButton* button :
       {refresh_audio_button_, select_all_audio_button_, unselect_all_audio_button_, delete_selected_audio_button_}) {
    buttons->add_widget(button);
  }

  audio_table_ = new QTableWidget(0, 4, this);
  audio_table_->setHorizontalHeaderLabels(
      {QStringLiteral("Удалить"), QStringLiteral("Запись"), QStringLiteral("Статус"), QStringLiteral("Файлы")});
  QHeaderView* header = audio_table_->horizontalHeader();
  header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(1, QHeaderView::Stretch);
  header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(3, QHeaderView::Stretch);
  audio_table_->verticalHeader()->setVisible(false);
  audio_table_->setAlternatingRowColors(true);
  layout->addWidget(audio_table_, 1);
}

QPushButton* CleanupPage::_add_button(const QString& label, const std::function<void()>& action) {
  auto* button = new QPushButton(label, this);
  connect(button, &QPushButton::clicked, this, [this, action] { context_.run_user_handler(action); });
  return button;
}

void CleanupPage::refresh_audio_cleanup() {
  // Read the checks first: a rebuild below starts from the remembered ids.
  remember_audio_checks();
  const std::vector<JobCleanupItem> items = context_.store->list_job_cleanup();
  CleanupSignature signature = cleanup_items_signature(items);
  if (cleanup_list_signature_ && *cleanup_list_signature_ == signature) return;

  audio_table_->setRowCount(0);
  audio_table_->setRowCount(static_cast<int>(items.size()));
  for (int row = 0; row < static_cast<int>(items.size()); ++row) {
    const CleanupRowSignature& entry = signature[static_cast<std::size_t>(row)];
    auto* check = new QTableWidgetItem();
    check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    check->setCheckState(cleanup_checked_job_ids_.contains(entry.job_id) ? Qt::Checked : Qt::Unchecked);
    check->setData(kJobIdRole, entry.job_id);
    audio_table_->setItem(row, 0, check);
    audio_table_->setItem(row, 1, _text_item(entry.original_filename));
    audio_table_->setItem(row, 2, _text_item(status_label(entry.status)));
    audio_table_->setItem(row, 3,
                          _text_item(count_text(entry.existing_files, u"файл", u"файла", u"файлов") +
                                     QStringLiteral(", ") + format_size(entry.size_bytes)));
  }
  cleanup_list_signature_ = std::move(signature);
}

void CleanupPage::set_audio_checks(Qt::CheckState state) {
  for (int row = 0; row < audio_table_->rowCount(); ++row) {
    if (QTableWidgetItem* check = audio_table_->item(row, 0)) check->setCheckState(state);
  }
  remember_audio_checks();
}

void CleanupPage::remember_audio_checks() {
  QSet<QString> checked;
  for (int row = 0; row < audio_table_->rowCount(); ++row) {
    const QTableWidgetItem* check = audio_table_->item(row, 0);
    if (check && check->checkState() == Qt::Checked) checked.insert(check->data(kJobIdRole).toString());
  }
  cleanup_checked_job_ids_ = std::move(checked);
}

void CleanupPage::delete_selected_audio() {
  remember_audio_checks();
  QStringList ids;
  for (int row = 0; row < audio_table_->rowCount(); ++row) {
    const QTableWidgetItem* check = audio_table_->item(row, 0);
    if (check && check->checkState() == Qt::Checked) ids << check->data(kJobIdRole).toString();
  }
  const QString caption = QCoreApplication::applicationName();
  if (ids.isEmpty()) {
    context_.dialogs->information(context_.window, caption, QStringLiteral("Отметьте записи, которые нужно удалить."));
    return;
  }
  const QString question = QStringLiteral(
                               "Удалить отмеченные записи полностью: %1?\n\nАудио-кэш, полные транскрипты, скриншоты и "
                               "записи из истории будут удалены. %2")
                               .arg(ids.size())
                               .arg(source_files_text(context_.store->job_source_files(ids).size()));
  const std::optional<bool> trash =
      context_.dialogs->confirm_with_option(context_.window, caption, question, QStringLiteral("Удалить"),
                                            kTrashSourcesOption.toString(), kTrashSourcesKeyCleanup.toString(), true);
  if (!trash) return;

  const DeletionTotals result = context_.store->delete_jobs_completely(ids, *trash);
  // Uncheck the deleted rows too: the refresh below reads the checks from the table before it
  // rebuilds, and would otherwise bring the deleted ids back.
  for (const QString& id : ids) cleanup_checked_job_ids_.remove(id);
  for (int row = 0; row < audio_table_->rowCount(); ++row) {
    QTableWidgetItem* check = audio_table_->item(row, 0);
    if (check && ids.contains(check->data(kJobIdRole).toString())) check->setCheckState(Qt::Unchecked);
  }
  cleanup_list_signature_.reset();
  refresh_audio_cleanup();
  // Before the box: the pages behind it must not show jobs that no longer exist.
  emit jobs_deleted(ids);
  const QString text = deletion_result_text(result);
  if (result.sources_kept.isEmpty()) {
    context_.dialogs->information(context_.window, caption, text);
  } else {
    context_.dialogs->warning(context_.window, caption, text);
  }
}

}  // namespace glasopis
