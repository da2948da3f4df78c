#include "ui/find_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include "core/display_format.h"
#include "ui/style.h"

namespace glasopis {

FindBar::FindBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("findBar"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  field_ = new QLineEdit(this);
  field_->setPlaceholderText(QStringLiteral("Найти в тексте"));
  field_->setClearButtonEnabled(true);
  count_ = new QLabel(this);
  count_->setObjectName(QStringLiteral("statusText"));
  previous_ = new QPushButton(QStringLiteral("Назад"), this);
  previous_->setToolTip(QStringLiteral("Предыдущее совпадение (Shift+F3)"));
  next_ = new QPushButton(QStringLiteral("Далее"), this);
  next_->setToolTip(QStringLiteral("Следующее совпадение (F3, Enter)"));
  close_ = new QPushButton(QStringLiteral("Закрыть"), this);
  close_->setToolTip(QStringLiteral("Закрыть поиск (Esc)"));
  layout->addWidget(field_, 1);
  layout->addWidget(count_);
  layout->addWidget(previous_);
  layout->addWidget(next_);
  layout->addWidget(close_);
  connect(field_, &QLineEdit::textChanged, this, [this] {
    // A new query starts from the top of the text.
    if (view_) view_->moveCursor(QTextCursor::Start);
    _mark();
    if (match_count_ > 0) find_next();
  });
  connect(next_, &QPushButton::clicked, this, &FindBar::find_next);
  connect(previous_, &QPushButton::clicked, this, &FindBar::find_previous);
  connect(close_, &QPushButton::clicked, this, &FindBar::close_bar);
  field_->installEventFilter(this);
  hide();
}

void FindBar::open_for(QTextBrowser* view) {
  show();
  set_view(view);
  field_->setFocus(Qt::ShortcutFocusReason);
  field_->selectAll();
}

void FindBar::set_view(QTextBrowser* view) {
  if (view_ != view) {
    if (view_) {
      view_->setExtraSelections({});
      disconnect(view_, nullptr, this, nullptr);
    }
    // A redrawn text loses its marks with its old contents.
    if (view)
      connect(view, &QTextEdit::textChanged, this, [this] {
        if (isVisible()) _mark();
      });
  }
  view_ = view;
  if (isVisible()) _mark();
}

void FindBar::close_bar() {
  if (view_) {
    view_->setExtraSelections({});
    view_->setFocus(Qt::OtherFocusReason);
  }
  hide();
}

void FindBar::_mark() {
  match_count_ = 0;
  if (!view_) return;
  QList<QTextEdit::ExtraSelection> marks;
  const QString query = field_->text();
  if (!query.isEmpty()) {
    QTextCharFormat marked;
    marked.setBackground(found_mark_background());
    marked.setForeground(found_mark_text());
    QTextCursor cursor(view_->document());
    while (true) {
      cursor = view_->document()->find(query, cursor);
      if (cursor.isNull()) break;
      marks.append({cursor, marked});
    }
  }
  match_count_ = static_cast<int>(marks.size());
  view_->setExtraSelections(marks);
  count_->setText(query.isEmpty() ? QString() : count_text(match_count_, u"совпадение", u"совпадения", u"совпадений"));
  previous_->setEnabled(match_count_ > 0);
  next_->setEnabled(match_count_ > 0);
}

void FindBar::find_next() { _step(true); }
void FindBar::find_previous() { _step(false); }

void FindBar::_step(bool forward) {
  if (!view_ || field_->text().isEmpty()) return;
  const QTextDocument::FindFlags flags = forward ? QTextDocument::FindFlags() : QTextDocument::FindBackward;
  QTextCursor found = view_->document()->find(field_->text(), view_->textCursor(), flags);
  if (found.isNull()) {
    // Past the last match: round again from the other end.
    QTextCursor from(view_->document());
    from.movePosition(forward ? QTextCursor::Start : QTextCursor::End);
    found = view_->document()->find(field_->text(), from, flags);
  }
  if (found.isNull()) return;
  view_->setTextCursor(found);
  view_->ensureCursorVisible();
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool ours = key->key() == Qt::Key_Escape || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (ours && event->type() == QEvent::ShortcutOverride) {
      // Esc here closes the bar, not the page's search; Enter steps through the matches.
      event->accept();
      return true;
    }
    if (ours) {
      if (key->key() == Qt::Key_Escape)
        close_bar();
      else if (key->modifiers() & Qt::ShiftModifier)
        find_previous();
      else
        find_next();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace glasopis
