#pragma once
// The window program's command line: `glasopis [ФАЙЛ или ПАПКА...]`, --help and --version.
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace glasopis {

// The options of `glasopis`, each with its explanation, in the order the help lists them.
const std::vector<std::pair<QString, QString>>& window_options();
// What the program does with the files and folders it is given.
QString window_description();

// The text --help or --version asks for (whichever comes first), or nothing. Looked at before
// Qt starts, so that both answer without a display; Qt's own options are not known yet.
std::optional<QString> window_info_request(const QStringList& arguments);

// The files and folders named on the command line (Qt's own options already taken out), as
// absolute paths; file:// addresses count as their local paths. Throws Error for an unknown
// option.
QStringList window_paths(const QStringList& arguments);

QString window_usage_text();
QString window_version_text();

}  // namespace glasopis
