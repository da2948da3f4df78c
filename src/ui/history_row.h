#pragma once
// How a row of the history list is drawn: a coloured mark for the job's state, the file name
// (and the search's hit count under it), then the date and state in the muted colour. A running
// row leaves room at its bottom for the progress bar the page puts there.
#include <QStyledItemDelegate>

#include "ui/history_display.h"
#include "ui/style.h"

namespace glasopis {

// Item data the history page sets on each row.
inline constexpr int kHistoryJobIdRole = Qt::UserRole;
inline constexpr int kHistoryStatusRole = Qt::UserRole + 1;   // the job's status
inline constexpr int kHistoryDetailsRole = Qt::UserRole + 2;  // history_row_details()
// job_status_mark() as an int; a row without it is marked by its status alone.
inline constexpr int kHistoryMarkRole = Qt::UserRole + 3;

// The room under a running row's text that its progress bar takes.
inline constexpr int kHistoryRowBarHeight = 14;

QColor status_mark_color(StatusMark mark, const ThemeColors& colors);

class HistoryRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit HistoryRowDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}

  void set_colors(const ThemeColors& colors) { colors_ = colors; }
  const ThemeColors& colors() const { return colors_; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  ThemeColors colors_ = light_theme();
};

}  // namespace glasopis
