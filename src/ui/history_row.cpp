#include "ui/history_row.h"

#include <QApplication>
#include <QPainter>
#include <QStringList>
#include <algorithm>

namespace glasopis {

namespace {

constexpr int kPadding = 8;
constexpr int kGap = 8;

int _mark_size(const QFontMetrics& metrics) { return std::max(8, metrics.height() * 6 / 10); }

bool _running(const QModelIndex& index) {
  return is_active_status(index.data(kHistoryStatusRole).toString());
}

}  // namespace

QColor status_mark_color(StatusMark mark, const ThemeColors& colors) {
  switch (mark) {
    case StatusMark::queued: return colors.status_queued;
    case StatusMark::running: return colors.status_running;
    case StatusMark::done: return colors.status_done;
    case StatusMark::warning:
      return colors.status_warning;
    case StatusMark::stopped:
      return colors.status_stopped;
    case StatusMark::failed: return colors.status_failed;
  }
  return colors.status_failed;
}

void HistoryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem panel = option;
  initStyleOption(&panel, index);
  const QString name = panel.text;
  panel.text.clear();
  panel.icon = QIcon();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  // The selection and hover background as the list's style draws them; the rest is ours.
  style->drawControl(QStyle::CE_ItemViewItem, &panel, painter, widget);

  const bool selected = option.state & QStyle::State_Selected;
  const QFontMetrics metrics(option.font);
  const QRect area = option.rect.adjusted(kPadding, kPadding / 2 + 2, -kPadding, -kPadding / 2);
  const int mark = _mark_size(metrics);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(selected ? QPen(colors_.on_accent, 1.5) : Qt::NoPen);
  const QVariant mark_data = index.data(kHistoryMarkRole);
  const StatusMark state = mark_data.isValid() ? static_cast<StatusMark>(mark_data.toInt())
                                               : status_mark(index.data(kHistoryStatusRole).toString());
  painter->setBrush(status_mark_color(state, colors_));
  painter->drawEllipse(QRect(area.left(), area.top() + (metrics.height() - mark) / 2, mark, mark));

  const int left = area.left() + mark + kGap;
  const int width = std::max(0, area.right() - left);
  const QColor text = selected ? colors_.on_accent : colors_.text;
  const QColor muted = selected ? colors_.on_accent : colors_.muted;
  int y = area.top();
  painter->setFont(option.font);
  const QStringList lines = name.split(QLatin1Char('\n'));
  for (int i = 0; i < lines.size(); ++i) {
    // The file name in the text colour; the hit count under it reads like the details.
    painter->setPen(i == 0 ? text : muted);
    painter->drawText(QRect(left, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(lines[i], Qt::ElideMiddle, width));
    y += metrics.lineSpacing();
  }
  painter->setPen(muted);
  painter->drawText(QRect(left, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    metrics.elidedText(index.data(kHistoryDetailsRole).toString(), Qt::ElideRight, width));
  painter->restore();
}

QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QFontMetrics metrics(option.font);
  const QStringList lines = index.data(Qt::DisplayRole).toString().split(QLatin1Char('\n'));
  int widest = metrics.horizontalAdvance(index.data(kHistoryDetailsRole).toString());
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  const int height = static_cast<int>(lines.size() + 1) * metrics.lineSpacing() + kPadding + 4 +
                     (_running(index) ? kHistoryRowBarHeight : 0);
  return {2 * kPadding + _mark_size(metrics) + kGap + widest, height};
}

}  // namespace glasopis
