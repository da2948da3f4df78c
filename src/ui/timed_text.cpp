#include "ui/timed_text.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QUndoCommand>
#include <QUndoStack>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "core/text.h"

namespace glasopis {

using Json = nlohmann::ordered_json;

// One correction: the whole word list before and after, so that undo and redo are exact.
class _EditWords : public QUndoCommand {
 public:
  _EditWords(TimedTextView* view, Json before, Json after)
      : QUndoCommand(QStringLiteral("исправление текста")), view_(view), before_(std::move(before)),
        after_(std::move(after)) {}
  void undo() override { view_->_apply_edit(before_); }
  void redo() override { view_->_apply_edit(after_); }

 private:
  TimedTextView* view_;
  Json before_;
  Json after_;
};

namespace {

bool _attaches_to_previous(const QString& text) {
  if (text.isEmpty()) return false;
  switch (text.front().unicode()) {
    case ',': case '.': case '!': case '?': case ';': case ':':
      return true;
    default:
      return false;
  }
}

// Watches a text view's viewport for clicks on written times.
class _TimeClicks : public QObject {
 public:
  _TimeClicks(QTextBrowser* view, std::function<void(double)> seek)
      : QObject(view), view_(view), seek_(std::move(seek)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != view_->viewport() || event->type() != QEvent::MouseButtonRelease) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || view_->textCursor().hasSelection()) return false;
    const QPoint in_document = mouse->position().toPoint() + QPoint(view_->horizontalScrollBar()->value(),
                                                                    view_->verticalScrollBar()->value());
    const int position = view_->document()->documentLayout()->hitTest(in_document, Qt::ExactHit);
    if (position < 0) return false;
    const QTextBlock block = view_->document()->findBlock(position);
    if (const std::optional<double> seconds = clock_time_at(block.text(), position - block.position())) seek_(*seconds);
    return false;
  }

 private:
  QTextBrowser* view_;
  std::function<void(double)> seek_;
};

}  // namespace

void make_times_clickable(QTextBrowser* view, std::function<void(double)> seek) {
  view->viewport()->installEventFilter(new _TimeClicks(view, std::move(seek)));
}

TimedTextView::TimedTextView(QWidget* parent) : QWidget(parent) {
  // By the name the signal spells, for queued connections and signal spies.
  qRegisterMetaType<nlohmann::ordered_json>("nlohmann::ordered_json");
  clock_.start();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* row = new QHBoxLayout();
  hint_ = new QLabel(QStringLiteral("Щелчок по слову — слушать с него; двойной щелчок или F2 — исправить."), this);
  hint_->setObjectName(QStringLiteral("statusText"));
  hint_->setWordWrap(true);
  restore_button_ = new QPushButton(QStringLiteral("Вернуть исходный текст"), this);
  restore_button_->setEnabled(false);
  row->addWidget(hint_, 1);
  row->addWidget(restore_button_);
  layout->addLayout(row);
  text_ = new QTextBrowser(this);
  text_->setObjectName(QStringLiteral("timedText"));
  text_->setOpenLinks(false);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setMinimumHeight(120);
  text_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(text_, 1);
  text_->viewport()->installEventFilter(this);
  text_->installEventFilter(this);
  editor_ = new QLineEdit(text_->viewport());
  editor_->hide();
  editor_->installEventFilter(this);
  undo_stack_ = new QUndoStack(this);

  connect(restore_button_, &QPushButton::clicked, this, &TimedTextView::restore_requested);
  connect(text_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    if (!scrolling_) last_user_scroll_ms_ = clock_.elapsed();
  });
  connect(text_, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
    const int position = text_->cursorForPosition(point).position();
    const std::unique_ptr<QMenu> menu(create_context_menu(position));
    menu->exec(text_->viewport()->mapToGlobal(point));
  });
  auto* edit = new QShortcut(QKeySequence(Qt::Key_F2), text_, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(edit, &QShortcut::activated, this, &TimedTextView::begin_edit);
  auto* undo = new QShortcut(QKeySequence::Undo, text_, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(undo, &QShortcut::activated, undo_stack_, &QUndoStack::undo);
  auto* redo = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), text_, nullptr, nullptr,
                             Qt::WidgetWithChildrenShortcut);
  connect(redo, &QShortcut::activated, undo_stack_, &QUndoStack::redo);
  clear();
}

void TimedTextView::clear() {
  job_id_.reset();
  undo_stack_->clear();
  names_.clear();
  restore_button_->setEnabled(false);
  _show(Json::array());
}

void TimedTextView::set_job(const LocalJob& job) {
  Json words;
  try {
    words = job.words();
  } catch (const JobDataError&) {
    words = Json::array();
  }
  const SpeakerNames names = parse_speaker_names(job.speaker_names_json);
  restore_button_->setEnabled(!job.original_words_json.isEmpty());
  if (job_id_ == job.id && words == words_ && names == names_) return;
  if (job_id_ != job.id || words != words_) {
    undo_stack_->clear();
    last_user_scroll_ms_.reset();
  }
  job_id_ = job.id;
  names_ = names;
  cancel_edit();
  const int scroll = text_->verticalScrollBar()->value();
  _show(words);
  scrolling_ = true;
  text_->verticalScrollBar()->setValue(scroll);
  scrolling_ = false;
}

void TimedTextView::_show(const Json& words) {
  // Refilling the document moves the scroll bar; that is no scrolling of the user's.
  const bool was_scrolling = scrolling_;
  scrolling_ = true;
  _fill(words);
  scrolling_ = was_scrolling;
}

void TimedTextView::_fill(const Json& words) {
  words_ = words.is_array() ? words : Json::array();
  timed_ = timed_words(words_);
  speaker_labels_ = speaker_labels(words_);
  spans_.assign(timed_.size(), {-1, 0});
  shown_.clear();
  headings_.clear();
  const int lit = highlighted_;
  highlighted_ = -1;

  QTextDocument* document = text_->document();
  document->clear();
  QTextCursor cursor(document);
  QTextCharFormat plain;
  QTextCharFormat heading;
  heading.setFontWeight(QFont::Bold);
  const std::vector<TimedParagraph> paragraphs = timed_paragraphs(timed_);
  if (paragraphs.empty()) {
    cursor.insertText(QStringLiteral("У этого задания нет слов со временем."), plain);
  }
  bool first_block = true;
  for (const TimedParagraph& paragraph : paragraphs) {
    if (!paragraph.speaker.isEmpty()) {
      if (!first_block) cursor.insertBlock();
      first_block = false;
      headings_.insert(cursor.blockNumber(), paragraph.speaker);
      const double start = timed_[static_cast<std::size_t>(paragraph.words.front())].start;
      cursor.insertText(speaker_display_name(paragraph.speaker, speaker_labels_, names_) + QStringLiteral(" [") +
                            _format_clock(start) + QLatin1Char(']'),
                        heading);
    }
    if (!first_block) cursor.insertBlock();
    first_block = false;
    bool first_word = true;
    for (const int index : paragraph.words) {
      const QString& text = timed_[static_cast<std::size_t>(index)].text;
      if (!first_word && !_attaches_to_previous(text)) cursor.insertText(QStringLiteral(" "), plain);
      first_word = false;
      spans_[static_cast<std::size_t>(index)] = {cursor.position(), static_cast<int>(text.size())};
      shown_.push_back(index);
      cursor.insertText(text, plain);
    }
  }
  if (lit >= 0 && lit < static_cast<int>(timed_.size())) {
    // The same moment lights the word that now stands there.
    highlighted_ = -2;
    set_playing_time(timed_[static_cast<std::size_t>(lit)].start);
  } else {
    text_->setExtraSelections({});
  }
}

int TimedTextView::word_at_position(int position) const {
  // shown_ runs in document order: the last word starting at or before the position.
  const auto later = std::upper_bound(shown_.begin(), shown_.end(), position, [this](int p, int index) {
    return p < spans_[static_cast<std::size_t>(index)].first;
  });
  if (later == shown_.begin()) return -1;
  const int index = *(later - 1);
  const auto [start, length] = spans_[static_cast<std::size_t>(index)];
  return position < start + length ? index : -1;
}

int TimedTextView::word_position(int index) const {
  if (index < 0 || index >= static_cast<int>(spans_.size())) return -1;
  return spans_[static_cast<std::size_t>(index)].first;
}

int TimedTextView::_word_under(const QPoint& viewport_point) const {
  const QPoint in_document = viewport_point + QPoint(text_->horizontalScrollBar()->value(),
                                                     text_->verticalScrollBar()->value());
  const int position = text_->document()->documentLayout()->hitTest(in_document, Qt::ExactHit);
  return position < 0 ? -1 : word_at_position(position);
}

void TimedTextView::set_playing_time(double seconds) {
  const int index = word_at_time(timed_, seconds);
  if (index == highlighted_) return;
  highlighted_ = index;
  if (index < 0 || spans_[static_cast<std::size_t>(index)].first < 0) {
    text_->setExtraSelections({});
    return;
  }
  const auto [start, length] = spans_[static_cast<std::size_t>(index)];
  QTextCursor cursor(text_->document());
  cursor.setPosition(start);
  cursor.setPosition(start + length, QTextCursor::KeepAnchor);
  QTextCharFormat lit;
  lit.setBackground(QColor(0xff, 0xe5, 0x8a));
  text_->setExtraSelections({{cursor, lit}});
  if (follows_playback(clock_.elapsed(), last_user_scroll_ms_)) _scroll_to_word(index);
}

void TimedTextView::_scroll_to_word(int index) {
  QTextCursor cursor(text_->document());
  cursor.setPosition(spans_[static_cast<std::size_t>(index)].first);
  const QRect rect = text_->cursorRect(cursor);
  const int height = text_->viewport()->height();
  if (rect.top() >= 0 && rect.bottom() <= height) return;
  const bool was_scrolling = scrolling_;
  scrolling_ = true;
  // The word goes to the upper third, with what follows it in sight.
  QScrollBar* bar = text_->verticalScrollBar();
  bar->setValue(bar->value() + rect.top() - height / 3);
  scrolling_ = was_scrolling;
}

void TimedTextView::begin_edit() {
  if (!job_id_) return;
  const QTextCursor cursor = text_->textCursor();
  int first = -1;
  int last = -1;
  if (cursor.hasSelection()) {
    for (const int index : shown_) {
      const auto [start, length] = spans_[static_cast<std::size_t>(index)];
      if (start + length <= cursor.selectionStart() || start >= cursor.selectionEnd()) continue;
      if (first < 0) first = index;
      last = index;
    }
  } else {
    first = word_at_position(cursor.position());
    if (first < 0) first = word_at_position(cursor.position() - 1);
    last = first;
  }
  if (first < 0) return;
  edit_first_ = first;
  edit_last_ = last;
  QStringList texts;
  for (int i = first; i <= last; ++i) {
    if (!timed_[static_cast<std::size_t>(i)].text.isEmpty()) texts << timed_[static_cast<std::size_t>(i)].text;
  }
  QTextCursor at(text_->document());
  at.setPosition(spans_[static_cast<std::size_t>(first)].first);
  const QRect rect = text_->cursorRect(at);
  editor_->setText(texts.join(QLatin1Char(' ')));
  editor_->selectAll();
  const int width = std::max(160, editor_->fontMetrics().horizontalAdvance(editor_->text()) + 40);
  editor_->setGeometry(std::max(0, std::min(rect.left(), text_->viewport()->width() - width)), rect.top(),
                       std::min(width, text_->viewport()->width()), editor_->sizeHint().height());
  editor_->show();
  editor_->setFocus();
}

void TimedTextView::commit_edit() {
  if (edit_first_ < 0) return;
  const Json edited = replace_word_run(words_, edit_first_, edit_last_, editor_->text());
  cancel_edit();
  if (edited == words_) return;
  undo_stack_->push(new _EditWords(this, words_, edited));
}

void TimedTextView::cancel_edit() {
  const bool was_editing = edit_first_ >= 0;
  edit_first_ = edit_last_ = -1;
  editor_->hide();
  if (was_editing) text_->setFocus();
}

void TimedTextView::_apply_edit(const Json& words) {
  const int scroll = text_->verticalScrollBar()->value();
  _show(words);
  scrolling_ = true;
  text_->verticalScrollBar()->setValue(scroll);
  scrolling_ = false;
  emit words_edited(words_);
}

std::optional<int> TimedTextView::speaker_number_at(int position) const {
  const QTextBlock block = text_->document()->findBlock(position);
  QString label = headings_.value(block.blockNumber());
  if (label.isEmpty()) {
    int index = word_at_position(position);
    // In a paragraph, off a word: the paragraph's first word tells the speaker.
    if (index < 0) index = word_at_position(block.position());
    if (index >= 0) label = timed_[static_cast<std::size_t>(index)].speaker;
  }
  const qsizetype number = speaker_labels_.indexOf(label);
  if (label.isEmpty() || number < 0) return std::nullopt;
  return static_cast<int>(number) + 1;
}

QMenu* TimedTextView::create_context_menu(int position) {
  auto* menu = new QMenu(this);
  const int word = word_at_position(position);
  if (word >= 0 && !text_->textCursor().hasSelection()) {
    QTextCursor cursor(text_->document());
    cursor.setPosition(position);
    text_->setTextCursor(cursor);
  }
  QAction* edit = menu->addAction(QStringLiteral("Исправить…"), this, &TimedTextView::begin_edit);
  edit->setShortcut(QKeySequence(Qt::Key_F2));
  edit->setEnabled(word >= 0 || text_->textCursor().hasSelection());
  if (const std::optional<int> number = speaker_number_at(position)) {
    menu->addAction(QStringLiteral("Переименовать спикера…"), this,
                    [this, n = *number] { emit rename_requested(n); });
  }
  menu->addSeparator();
  QAction* undo = undo_stack_->createUndoAction(menu, QStringLiteral("Отменить"));
  undo->setShortcut(QKeySequence::Undo);
  QAction* redo = undo_stack_->createRedoAction(menu, QStringLiteral("Повторить"));
  redo->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
  menu->addAction(undo);
  menu->addAction(redo);
  menu->addSeparator();
  menu->addAction(QStringLiteral("Копировать всё"), this,
                  [this] { QGuiApplication::clipboard()->setText(text_->toPlainText()); });
  return menu;
}

bool TimedTextView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      commit_edit();
      return true;
    }
    if (key->key() == Qt::Key_Escape) {
      cancel_edit();
      return true;
    }
  }
  if (watched == editor_ && event->type() == QEvent::FocusOut && edit_first_ >= 0) {
    // Clicking elsewhere leaves the word as it was: only Enter saves.
    cancel_edit();
  }
  if (watched == text_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const int word = _word_under(mouse->position().toPoint());
    if (word >= 0) {
      QTextCursor cursor(text_->document());
      cursor.setPosition(spans_[static_cast<std::size_t>(word)].first);
      text_->setTextCursor(cursor);
      begin_edit();
      return true;
    }
  }
  if (watched == text_->viewport() && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && !text_->textCursor().hasSelection()) {
      const int word = _word_under(mouse->position().toPoint());
      if (word >= 0) emit seek_requested(timed_[static_cast<std::size_t>(word)].start);
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace glasopis
