#pragma once
// Qt's own texts (standard buttons, file dialogs, context menus) in Russian, like the rest of the
// window.
#include <QString>

class QCoreApplication;

namespace glasopis {

// Installs Qt's Russian translation from the `translations` folder beside the program (the
// portable folder carries one), else from Qt's own translations folder. False when neither has it:
// those texts then stay in English.
bool install_qt_translations(QCoreApplication& app, const QString& program_dir);

}  // namespace glasopis
