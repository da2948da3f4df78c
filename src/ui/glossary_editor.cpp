#include "ui/glossary_editor.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <set>

#include "store/glossary.h"
#include "store/storage.h"

namespace glasopis {

namespace {

constexpr int kTermColumn = 0;
constexpr int kHeardColumn = 1;
constexpr int kCountColumn = 2;

}  // namespace

GlossaryEditor::GlossaryEditor(AppContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setObjectName(QStringLiteral("glossaryEditor"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("card"));
  outer->addWidget(card);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(20, 18, 20, 18);
  layout->setSpacing(10);
  auto* title = new QLabel(QStringLiteral("Словарь"), card);
  title->setObjectName(QStringLiteral("sectionTitle"));
  layout->addWidget(title);
  auto* note = new QLabel(QStringLiteral("Имена и термины курса. Их получает каждый движок; слова, которые движок "
                                         "пишет вместо них («как слышится», через запятую), в новых заданиях "
                                         "исправляются сами, и «Вернуть исходный текст» их возвращает."),
                          card);
  note->setObjectName(QStringLiteral("smallHint"));
  note->setWordWrap(true);
  layout->addWidget(note);

  auto* add_row = new QHBoxLayout();
  term_input_ = new QLineEdit(card);
  term_input_->setObjectName(QStringLiteral("glossaryTerm"));
  term_input_->setPlaceholderText(QStringLiteral("Слово или фраза, например Коши"));
  heard_input_ = new QLineEdit(card);
  heard_input_->setObjectName(QStringLiteral("glossaryHeard"));
  heard_input_->setPlaceholderText(QStringLiteral("Как слышится, например каши"));
  add_button_ = new QPushButton(QStringLiteral("Добавить"), card);
  add_button_->setObjectName(QStringLiteral("glossaryAdd"));
  add_row->addWidget(term_input_, 2);
  add_row->addWidget(heard_input_, 2);
  add_row->addWidget(add_button_);
  layout->addLayout(add_row);

  table_ = new QTableWidget(0, 3, card);
  table_->setObjectName(QStringLiteral("glossaryTable"));
  table_->setHorizontalHeaderLabels(
      {QStringLiteral("Слово или фраза"), QStringLiteral("Как слышится"), QStringLiteral("Исправлено")});
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setSectionResizeMode(kTermColumn, QHeaderView::Stretch);
  table_->horizontalHeader()->setSectionResizeMode(kHeardColumn, QHeaderView::Stretch);
  table_->horizontalHeader()->setSectionResizeMode(kCountColumn, QHeaderView::ResizeToContents);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  table_->setMinimumHeight(160);
  layout->addWidget(table_);

  auto* bottom = new QHBoxLayout();
  always_box_ = new QCheckBox(QStringLiteral("Добавлять слова из исправлений без вопроса"), card);
  always_box_->setObjectName(QStringLiteral("glossaryAlways"));
  remove_button_ = new QPushButton(QStringLiteral("Удалить"), card);
  remove_button_->setObjectName(QStringLiteral("glossaryRemove"));
  bottom->addWidget(always_box_, 1);
  bottom->addWidget(remove_button_);
  layout->addLayout(bottom);

  connect(add_button_, &QPushButton::clicked, this,
          [this] { context_.run_user_handler([this] { add_from_inputs(); }); });
  connect(term_input_, &QLineEdit::returnPressed, add_button_, &QPushButton::click);
  connect(heard_input_, &QLineEdit::returnPressed, add_button_, &QPushButton::click);
  connect(remove_button_, &QPushButton::clicked, this,
          [this] { context_.run_user_handler([this] { remove_selected(); }); });
  connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (loading_) return;
    context_.run_user_handler([this, item] { _edited(item); });
  });
  connect(always_box_, &QCheckBox::toggled, this, [this](bool always) {
    if (loading_ || !context_.store) return;
    context_.run_user_handler(
        [this, always] { GlossaryStore(context_.store->database_path()).set_adds_without_asking(always); });
  });
  setEnabled(context_.store != nullptr);
  if (context_.store) {
    AppContext::run_timer_handler([this] { reload(); });
  }
}

void GlossaryEditor::reload() {
  if (!context_.store) return;
  const GlossaryStore glossary(context_.store->database_path());
  const std::vector<GlossaryTerm> terms = glossary.terms();
  const bool always = glossary.adds_without_asking();
  loading_ = true;
  table_->setRowCount(0);
  for (const GlossaryTerm& term : terms) {
    const int row = table_->rowCount();
    table_->insertRow(row);
    auto* term_item = new QTableWidgetItem(term.term);
    term_item->setData(Qt::UserRole, term.term);
    table_->setItem(row, kTermColumn, term_item);
    table_->setItem(row, kHeardColumn, new QTableWidgetItem(heard_forms_text(term.heard_as)));
    auto* count = new QTableWidgetItem(QString::number(term.corrections));
    count->setFlags(count->flags() & ~Qt::ItemIsEditable);
    table_->setItem(row, kCountColumn, count);
  }
  always_box_->setChecked(always);
  loading_ = false;
}

void GlossaryEditor::add_from_inputs() {
  if (!context_.store) return;
  GlossaryStore(context_.store->database_path()).add(term_input_->text(), parse_heard_forms(heard_input_->text()));
  term_input_->clear();
  heard_input_->clear();
  reload();
}

void GlossaryEditor::remove_selected() {
  if (!context_.store) return;
  std::set<int> rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.insert(index.row());
  if (rows.empty() && table_->currentRow() >= 0) rows.insert(table_->currentRow());
  const GlossaryStore glossary(context_.store->database_path());
  for (const int row : rows) {
    if (const QTableWidgetItem* item = table_->item(row, kTermColumn))
      glossary.remove(item->data(Qt::UserRole).toString());
  }
  reload();
}

void GlossaryEditor::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  AppContext::run_timer_handler([this] { reload(); });
}

void GlossaryEditor::_edited(QTableWidgetItem* item) {
  if (!context_.store || !item || item->column() == kCountColumn) return;
  const int row = item->row();
  const QTableWidgetItem* term = table_->item(row, kTermColumn);
  const QTableWidgetItem* heard = table_->item(row, kHeardColumn);
  if (!term || !heard) return;
  // The table is read again once the edit is over (its items must outlive this signal), also
  // after a failure, so that it never shows what was not stored.
  QMetaObject::invokeMethod(
      this, [this] { AppContext::run_timer_handler([this] { reload(); }); }, Qt::QueuedConnection);
  GlossaryStore(context_.store->database_path())
      .update(term->data(Qt::UserRole).toString(), term->text(), parse_heard_forms(heard->text()));
}

}  // namespace glasopis
