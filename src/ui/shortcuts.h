#pragma once
// The window's keyboard shortcuts as the user reads them: every control that has one says so in
// its tooltip, "Экспорт (Ctrl+E)".
#include <QKeySequence>
#include <QList>
#include <QString>

class QWidget;

namespace glasopis {

// "{text} ({keys}, {keys}…)", the keys as this system writes them.
QString shortcut_tooltip(const QString& text, const QList<QKeySequence>& keys);
void set_shortcut_tooltip(QWidget* widget, const QString& text, const QList<QKeySequence>& keys);

}  // namespace glasopis
