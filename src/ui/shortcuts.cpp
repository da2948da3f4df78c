/*
 * Builds a tooltip that appends a control's shortcuts to its text, in the platform's native key
 * spelling, and sets that tooltip on a widget.
 */
#include "ui/shortcuts.h"

#include <QStringList>
#include <QWidget>

namespace glasopis {

QString shortcut_tooltip(const QString& text, const QList<QKeySequence>& keys) {
  QStringList names;
  for (const QKeySequence& sequence : keys) names << sequence.toString(QKeySequence::NativeText);
  // An empty key list gives "text ()".
  return QStringLiteral("%1 (%2)").arg(text, names.join(QStringLiteral(", ")));
}

void set_shortcut_tooltip(QWidget* widget, const QString& text, const QList<QKeySequence>& keys) {
  widget->setToolTip(shortcut_tooltip(text, keys));
}

}  // namespace glasopis
