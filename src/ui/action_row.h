#pragma once
// Rows of buttons that never cut a button's text.
//
// ActionRow keeps its buttons in one line, in the order they were added; those that do not fit
// the width wait, in the same order, in the "Ещё" menu at the end of the line. A button that
// other code hides stays out of both.
//
// WrapRow lays its widgets out like words of a paragraph: as many on a line as fit, the rest on
// the next lines, so every one stays in sight whatever the width.
//
// ScrollRow keeps its buttons in one line of a fixed height that scrolls sideways (the wheel
// scrolls it too) when the width is short, and brings a button into sight when it is checked.
//
// OneLineLabel is a label of one line whatever its text: a text too long for the width ends in
// "…" and shows whole in the tooltip, so the widgets below it never move when it changes.
#include <QLabel>
#include <QList>
#include <QScrollArea>
#include <QSet>
#include <QWidget>

class QLayout;
class QMenu;
class QPushButton;

namespace glasopis {

// Hides every widget of `layout` (and of the layouts inside it) but those in `kept`, for a panel
// that has nothing to show; with `shown` true, brings back exactly the widgets an earlier call hid,
// so that a widget other code hides stays hidden.
void set_layout_widgets_shown(QLayout* layout, bool shown, const QList<QWidget*>& kept);

class ActionRow : public QWidget {
  Q_OBJECT
 public:
  explicit ActionRow(QWidget* parent = nullptr);

  // Adds `button` at the end of the line: the later a button comes, the sooner it moves to the menu.
  void add_button(QPushButton* button);

  QPushButton* more_button() const { return more_; }
  // Filled with the buttons the line has no room for each time it opens.
  QMenu* more_menu() const { return menu_; }
  // The buttons that wait in the menu now.
  QList<QPushButton*> overflow() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _arrange();
  void _fill_menu();
  QList<QPushButton*> _in_use() const;
  int _height() const;

  QList<QPushButton*> buttons_;
  QSet<QPushButton*> hidden_by_row_;
  QPushButton* more_ = nullptr;
  QMenu* menu_ = nullptr;
  bool arranging_ = false;
};

class WrapRow : public QWidget {
  Q_OBJECT
 public:
  explicit WrapRow(QWidget* parent = nullptr);

  void add_widget(QWidget* widget);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Places the widgets for `width` (only measures when `place` is false); returns the height used.
  int _flow(int width, bool place) const;

  QList<QWidget*> widgets_;
};

class ScrollRow : public QScrollArea {
  Q_OBJECT
 public:
  explicit ScrollRow(QWidget* parent = nullptr);

  void add_button(QPushButton* button);
  // The row's height: one line of buttons and, when they do not fit, the scroll bar under them.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* line_ = nullptr;
  QList<QPushButton*> buttons_;
};

class OneLineLabel : public QLabel {
  Q_OBJECT
 public:
  explicit OneLineLabel(QWidget* parent = nullptr);

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace glasopis
