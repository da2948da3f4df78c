#include "ui/action_row.h"

#include <QLayout>
#include <QVariant>

#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>

namespace glasopis {

namespace {

int _spacing(const QWidget* widget) {
  // Follows the font rather than a pixel count, so a larger font spaces the buttons apart too.
  return std::max(6, widget->fontMetrics().averageCharWidth());
}

}  // namespace

ActionRow::ActionRow(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  more_ = new QPushButton(QStringLiteral("Ещё"), this);
  more_->setObjectName(QStringLiteral("moreButton"));
  menu_ = new QMenu(more_);
  menu_->setToolTipsVisible(true);
  more_->setMenu(menu_);
  more_->hide();
  connect(menu_, &QMenu::aboutToShow, this, &ActionRow::_fill_menu);
}

void ActionRow::add_button(QPushButton* button) {
  button->setParent(this);
  buttons_.append(button);
  button->installEventFilter(this);
  updateGeometry();
  _arrange();
}

QList<QPushButton*> ActionRow::overflow() const {
  QList<QPushButton*> waiting;
  for (QPushButton* button : buttons_) {
    if (hidden_by_row_.contains(button)) waiting.append(button);
  }
  return waiting;
}

QList<QPushButton*> ActionRow::_in_use() const {
  QList<QPushButton*> used;
  for (QPushButton* button : buttons_) {
    if (!button->isHidden() || hidden_by_row_.contains(button)) used.append(button);
  }
  return used;
}

int ActionRow::_height() const {
  int height = more_->sizeHint().height();
  for (QPushButton* button : buttons_) height = std::max(height, button->sizeHint().height());
  return height;
}

QSize ActionRow::sizeHint() const {
  const QList<QPushButton*> used = _in_use();
  int width = 0;
  for (QPushButton* button : used) width += button->sizeHint().width();
  if (!used.isEmpty()) width += _spacing(this) * (static_cast<int>(used.size()) - 1);
  return {width, _height()};
}

QSize ActionRow::minimumSizeHint() const {
  // The first button and the menu: everything else can wait in the menu.
  const QList<QPushButton*> used = _in_use();
  int width = more_->sizeHint().width();
  if (!used.isEmpty()) width += _spacing(this) + used.front()->sizeHint().width();
  return {width, _height()};
}

bool ActionRow::event(QEvent* event) {
  // A button's text or font changed its size.
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::StyleChange ||
      event->type() == QEvent::FontChange) {
    updateGeometry();
    _arrange();
  }
  return QWidget::event(event);
}

bool ActionRow::eventFilter(QObject* watched, QEvent* event) {
  // Other code showed or hid one of the buttons: that is its will from now on.
  if (!arranging_ && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)) {
    hidden_by_row_.remove(static_cast<QPushButton*>(watched));
    updateGeometry();
    QMetaObject::invokeMethod(this, &ActionRow::_arrange, Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

void ActionRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _arrange();
}

void ActionRow::_arrange() {
  arranging_ = true;
  const QList<QPushButton*> used = _in_use();
  const int spacing = _spacing(this);
  const int height = std::max(_height(), 1);
  int total = 0;
  for (QPushButton* button : used) total += button->sizeHint().width();
  if (!used.isEmpty()) total += spacing * (static_cast<int>(used.size()) - 1);
  const bool all_fit = total <= width();
  const int room = all_fit ? width() : width() - more_->sizeHint().width() - spacing;
  int x = 0;
  bool full = false;
  for (QPushButton* button : used) {
    const int w = button->sizeHint().width();
    // Once one button waits, the later ones wait too: the order of the line is kept.
    if (!full && x + w <= room) {
      button->setGeometry(x, 0, w, height);
      hidden_by_row_.remove(button);
      button->show();
      x += w + spacing;
    } else {
      full = true;
      hidden_by_row_.insert(button);
      button->hide();
    }
  }
  if (all_fit) {
    more_->hide();
  } else {
    more_->setGeometry(std::max(0, std::min(x, width() - more_->sizeHint().width())), 0, more_->sizeHint().width(),
                       height);
    more_->show();
  }
  arranging_ = false;
}

void ActionRow::_fill_menu() {
  menu_->clear();
  for (QPushButton* button : overflow()) {
    if (QMenu* own = button->menu()) {
      // A button that opens a menu of its own becomes that menu here.
      own->setTitle(button->text());
      QAction* action = menu_->addMenu(own);
      action->setEnabled(button->isEnabled());
      action->setToolTip(button->toolTip());
      continue;
    }
    QAction* action = menu_->addAction(button->text());
    action->setEnabled(button->isEnabled());
    action->setToolTip(button->toolTip());
    connect(action, &QAction::triggered, button, &QPushButton::click);
  }
}

WrapRow::WrapRow(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void WrapRow::add_widget(QWidget* widget) {
  widget->setParent(this);
  widgets_.append(widget);
  updateGeometry();
}

int WrapRow::_flow(int width, bool place) const {
  const int spacing = _spacing(this);
  int x = 0;
  int y = 0;
  int line_height = 0;
  for (QWidget* widget : widgets_) {
    if (widget->isHidden()) continue;
    const QSize hint = widget->sizeHint();
    if (x > 0 && x + hint.width() > width) {
      x = 0;
      y += line_height + spacing;
      line_height = 0;
    }
    if (place) widget->setGeometry(x, y, std::min(hint.width(), std::max(width, 1)), hint.height());
    x += hint.width() + spacing;
    line_height = std::max(line_height, hint.height());
  }
  return y + line_height;
}

int WrapRow::heightForWidth(int width) const { return _flow(width, false); }

QSize WrapRow::sizeHint() const {
  int width = 0;
  int height = 0;
  for (QWidget* widget : widgets_) {
    if (widget->isHidden()) continue;
    if (width > 0) width += _spacing(this);
    width += widget->sizeHint().width();
    height = std::max(height, widget->sizeHint().height());
  }
  return {width, height};
}

QSize WrapRow::minimumSizeHint() const {
  // The height a width needs comes from heightForWidth; a tall minimum here would only make the
  // whole page taller than its window.
  int width = 0;
  int height = 0;
  for (QWidget* widget : widgets_) {
    if (widget->isHidden()) continue;
    width = std::max(width, widget->sizeHint().width());
    height = std::max(height, widget->sizeHint().height());
  }
  return {width, height};
}

bool WrapRow::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::StyleChange ||
      event->type() == QEvent::FontChange) {
    updateGeometry();
    _flow(width(), true);
  }
  return QWidget::event(event);
}

void WrapRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A layout squeezed for height would otherwise give fewer lines than the width needs.
  const int needed = _flow(width(), true);
  if (minimumHeight() != needed) setMinimumHeight(needed);
}

void set_layout_widgets_shown(QLayout* layout, bool shown, const QList<QWidget*>& kept) {
  static const char* const kHiddenHere = "glasopisHiddenWhileEmpty";
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QLayout* inner = item->layout()) {
      set_layout_widgets_shown(inner, shown, kept);
      continue;
    }
    QWidget* widget = item->widget();
    if (!widget || kept.contains(widget)) continue;
    if (!shown && !widget->isHidden()) {
      widget->setProperty(kHiddenHere, true);
      widget->hide();
    } else if (shown && widget->property(kHiddenHere).toBool()) {
      widget->setProperty(kHiddenHere, QVariant());
      widget->show();
    }
  }
}

ScrollRow::ScrollRow(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  line_ = new QWidget(this);
  line_->setObjectName(QStringLiteral("scrollRowLine"));
  auto* layout = new QHBoxLayout(line_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(_spacing(this));
  layout->addStretch(1);
  setWidget(line_);
  viewport()->setAutoFillBackground(false);
  line_->setAutoFillBackground(false);
}

void ScrollRow::add_button(QPushButton* button) {
  auto* layout = static_cast<QHBoxLayout*>(line_->layout());
  layout->insertWidget(layout->count() - 1, button);
  buttons_.append(button);
  connect(button, &QPushButton::toggled, this, [this, button](bool on) {
    if (on) ensureWidgetVisible(button, _spacing(this), 0);
  });
  updateGeometry();
}

QSize ScrollRow::sizeHint() const {
  int height = 0;
  for (const QPushButton* button : buttons_) height = std::max(height, button->sizeHint().height());
  // The scroll bar's room is kept whether it shows or not: the text below never moves.
  height += horizontalScrollBar()->sizeHint().height();
  return {line_->sizeHint().width(), height};
}

QSize ScrollRow::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ScrollRow::wheelEvent(QWheelEvent* event) {
  // A mouse without a sideways wheel scrolls the row with its ordinary one.
  const QPoint delta = event->angleDelta();
  const int steps = delta.x() != 0 ? delta.x() : delta.y();
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() - steps);
  event->accept();
}

void ScrollRow::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  for (QPushButton* button : buttons_) {
    if (button->isChecked()) ensureWidgetVisible(button, _spacing(this), 0);
  }
}

OneLineLabel::OneLineLabel(QWidget* parent) : QLabel(parent) {
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize OneLineLabel::minimumSizeHint() const {
  return {0, fontMetrics().height() + contentsMargins().top() + contentsMargins().bottom()};
}

QSize OneLineLabel::sizeHint() const { return {QLabel::sizeHint().width(), minimumSizeHint().height()}; }

void OneLineLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  const QString tip = shown == text() ? QString() : text();
  if (toolTip() != tip) setToolTip(tip);
  style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

}  // namespace glasopis
