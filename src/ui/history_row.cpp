#include "ui/history_row.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QStringList>
#include <algorithm>

namespace glasopis {

namespace {

constexpr int kPadding = 8;
constexpr int kGap = 8;

int _mark_size(const QFontMetrics& metrics) { return std::max(8, metrics.height() * 6 / 10); }

bool _running(const QModelIndex& index) { return is_active_status(index.data(kHistoryStatusRole).toString()); }

// The file name on one line, or on two when it is wider than `width`: broken after the last space,
// dash or underscore that fits (or wherever the width ends), the rest cut in its middle.
QStringList _name_lines(const QFontMetrics& metrics, const QString& name, int width) {
  if (width <= 0 || metrics.horizontalAdvance(name) <= width) return {name};
  qsizetype fits = 0;
  while (fits < name.size() && metrics.horizontalAdvance(name.left(fits + 1)) <= width) ++fits;
  // Any break point will do, however early: "Новая" over "запись.mp4" reads better than
  // "Новая запись.mp" over "4".
  qsizetype cut = fits;
  for (qsizetype i = fits; i > 1; --i) {
    const QChar c = name.at(i - 1);
    if (c.isSpace() || c == u'-' || c == u'_') {
      cut = i;
      break;
    }
  }
  cut = std::max<qsizetype>(cut, 1);
  return {name.left(cut).trimmed(), metrics.elidedText(name.mid(cut).trimmed(), Qt::ElideMiddle, width)};
}

// The date and the state on one line, or, where the list is too narrow for both, each on a line of
// its own: the state ("ошибка", "AI-обработка не удалась") is never the part that is cut away.
QStringList _details_lines(const QFontMetrics& metrics, const QString& details, int width) {
  const QString separator = QStringLiteral(" · ");
  const qsizetype at = details.indexOf(separator);
  if (width <= 0 || at < 0 || metrics.horizontalAdvance(details) <= width) return {details};
  QStringList lines{details.left(at), details.mid(at + separator.size())};
  // Narrower still, the date and the time part too.
  if (const qsizetype space = lines.first().lastIndexOf(u' ');
      space > 0 && metrics.horizontalAdvance(lines.first()) > width) {
    lines.insert(1, lines.first().mid(space + 1));
    lines.first().truncate(space);
  }
  return lines;
}

// The width a row's texts have in `option`'s list: the list's own width, less the mark.
int _text_width(const QStyleOptionViewItem& option, const QFontMetrics& metrics) {
  const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
  int row = view ? view->viewport()->width() : option.rect.width();
  // As if the scroll bar were always there: rows measured while it comes or goes (a list drawn
  // anew) must not be drawn with another width than they were measured with.
  if (view && !view->verticalScrollBar()->isVisible()) row -= view->verticalScrollBar()->sizeHint().width();
  // One padding more than the row's own: the list's style keeps a margin around its rows.
  return row - 3 * kPadding - _mark_size(metrics) - kGap;
}

}  // namespace

QColor status_mark_color(StatusMark mark, const ThemeColors& colors) {
  switch (mark) {
    case StatusMark::queued:
      return colors.status_queued;
    case StatusMark::running:
      return colors.status_running;
    case StatusMark::done:
      return colors.status_done;
    case StatusMark::warning:
      return colors.status_warning;
    case StatusMark::stopped:
      return colors.status_stopped;
    case StatusMark::failed:
      return colors.status_failed;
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
  QStringList lines = name.split(QLatin1Char('\n'));
  // The name takes a second line only where the row was measured with room for it (the list's
  // style may leave the row narrower than sizeHint assumed); otherwise it is shortened on one.
  const int free_lines =
      (option.rect.height() - kPadding - 4 - (_running(index) ? kHistoryRowBarHeight : 0)) / metrics.lineSpacing();
  const QString file_name = lines.takeFirst();
  // Lines are broken for the width the row was measured with, so that the drawing fills the height
  // sizeHint gave it.
  const int measured = std::min(width, _text_width(option, metrics));
  QStringList name_lines = _name_lines(metrics, file_name, measured);
  const QString details = index.data(kHistoryDetailsRole).toString();
  QStringList details_lines = _details_lines(metrics, details, measured);
  const auto needed = [&] { return static_cast<int>(name_lines.size() + lines.size() + details_lines.size()); };
  if (details_lines.size() > 1 && free_lines < needed()) details_lines = {details};
  if (name_lines.size() > 1 && free_lines < needed()) {
    name_lines = {metrics.elidedText(file_name, Qt::ElideMiddle, width)};
  }
  lines = name_lines + lines;
  for (int i = 0; i < lines.size(); ++i) {
    // The file name in the text colour; the hit count under it reads like the details.
    painter->setPen(i < name_lines.size() ? text : muted);
    painter->drawText(QRect(left, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(lines[i], Qt::ElideMiddle, width));
    y += metrics.lineSpacing();
  }
  painter->setPen(muted);
  for (const QString& line : details_lines) {
    painter->drawText(QRect(left, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(line, Qt::ElideRight, width));
    y += metrics.lineSpacing();
  }
  painter->restore();
}

QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QFontMetrics metrics(option.font);
  QStringList lines = index.data(Qt::DisplayRole).toString().split(QLatin1Char('\n'));
  int widest = metrics.horizontalAdvance(index.data(kHistoryDetailsRole).toString());
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  // A long name takes a second line in a narrow list rather than shrinking to a few letters.
  const int width = _text_width(option, metrics);
  const qsizetype name_lines = _name_lines(metrics, lines.first(), width).size();
  const qsizetype details_lines = _details_lines(metrics, index.data(kHistoryDetailsRole).toString(), width).size();
  const int height = static_cast<int>(lines.size() - 1 + name_lines + details_lines) * metrics.lineSpacing() +
                     kPadding + 4 + (_running(index) ? kHistoryRowBarHeight : 0);
  return {2 * kPadding + _mark_size(metrics) + kGap + widest, height};
}

}  // namespace glasopis
