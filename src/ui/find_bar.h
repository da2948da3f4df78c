#pragma once
// Finding words in the open result text: a field, previous and next, and the count of matches.
// Every match is marked; the current one is selected and scrolled into sight. The bar follows
// the text view it is given and forgets its marks when closed.
#include <QPointer>
#include <QTextBrowser>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace glasopis {

class FindBar : public QWidget {
  Q_OBJECT
 public:
  explicit FindBar(QWidget* parent = nullptr);

  // Shows the bar for `view` with the field focused and its text selected.
  void open_for(QTextBrowser* view);
  // Another text came into the view (another tab, a redraw): marks it anew, keeping the query.
  void set_view(QTextBrowser* view);
  // Hides the bar and takes its marks off the text.
  void close_bar();
  // Selects the next (previous) match after (before) the selection, wrapping at the ends.
  void find_next();
  void find_previous();

  QLineEdit* field() const { return field_; }
  QLabel* count_label() const { return count_; }
  QPushButton* next_button() const { return next_; }
  QPushButton* previous_button() const { return previous_; }
  QTextBrowser* view() const { return view_; }
  // How many times the view's text holds the query, ignoring case.
  int match_count() const { return match_count_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _mark();
  void _step(bool forward);

  QLineEdit* field_ = nullptr;
  QLabel* count_ = nullptr;
  QPushButton* previous_ = nullptr;
  QPushButton* next_ = nullptr;
  QPushButton* close_ = nullptr;
  QPointer<QTextBrowser> view_;
  int match_count_ = 0;
};

}  // namespace glasopis
