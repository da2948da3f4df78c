#include "ui/command_line.h"

#include <QFileInfo>
#include <QUrl>

#include "build_config.h"
#include "core/errors.h"

namespace glasopis {

std::optional<QString> window_info_request(const QStringList& arguments) {
  for (const QString& arg : arguments) {
    if (arg == QLatin1String("--")) break;
    if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) return window_usage_text();
    if (arg == QLatin1String("--version") || arg == QLatin1String("-v")) return window_version_text();
  }
  return std::nullopt;
}

QStringList window_paths(const QStringList& arguments) {
  QStringList paths;
  bool options_end = false;
  for (const QString& arg : arguments) {
    if (!options_end && arg == QLatin1String("--")) {
      options_end = true;
      continue;
    }
    if (!options_end && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
      throw Error(QStringLiteral("Неизвестный параметр: %1").arg(arg));
    }
    // Some file managers hand over addresses even to a %F entry.
    const QUrl url(arg);
    const QString path = url.isLocalFile() && arg.startsWith(QLatin1String("file:")) ? url.toLocalFile() : arg;
    if (!path.isEmpty()) paths << QFileInfo(path).absoluteFilePath();
  }
  return paths;
}

const std::vector<std::pair<QString, QString>>& window_options() {
  static const std::vector<std::pair<QString, QString>> options = {
      {QStringLiteral("-h, --help"), QStringLiteral("эта справка")},
      {QStringLiteral("-v, --version"), QStringLiteral("версия программы")},
      {QStringLiteral("--"), QStringLiteral("дальше только файлы и папки, даже если имя начинается с «-»")},
  };
  return options;
}

// Broken for an 80-column terminal; a manual page fills the lines again.
QString window_description() {
  return QStringLiteral(
      "Гласопис превращает аудио- и видеозаписи в текст и учебные материалы. Названные\n"
      "файлы и папки добавляются на страницу «Новая транскрибация». Если окно Гласописа\n"
      "с той же папкой данных уже открыто, они передаются ему, и второе окно не\n"
      "открывается.");
}

QString window_usage_text() {
  QString text = QStringLiteral("Использование: glasopis [ПАРАМЕТРЫ] [ФАЙЛ или ПАПКА...]\n\n") + window_description() +
                 QStringLiteral("\n\nПараметры:\n");
  for (const auto& [term, explanation] : window_options())
    text += QStringLiteral("  %1\n      %2\n").arg(term, explanation);
  return text;
}

QString window_version_text() { return QStringLiteral("glasopis (Гласопис) " GLASOPIS_VERSION_TEXT "\n"); }

}  // namespace glasopis
