#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <memory>

#include "ui/command_line.h"
#include "ui/dialogs.h"
#include "ui/transcriber_window.h"

namespace {

void _print(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char* argv[]) {
  {
    // Answered before Qt looks for a display, so that both work on a bare terminal.
    QStringList raw;
    for (int i = 1; i < argc; ++i) raw << QString::fromLocal8Bit(argv[i]);
    if (const std::optional<QString> info = glasopis::window_info_request(raw)) {
      _print(stdout, *info);
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Гласопис"));

  QStringList paths;
  try {
    // Qt has taken its own options out of the arguments by now.
    paths = glasopis::window_paths(QCoreApplication::arguments().mid(1));
  } catch (const glasopis::Error& e) {
    _print(stderr, e.message() + QLatin1Char('\n') + glasopis::window_usage_text());
    return 2;
  }

  auto dialogs = std::make_shared<glasopis::QtDialogs>();
  std::unique_ptr<glasopis::TranscriberWindow> window;
  try {
    window = std::make_unique<glasopis::TranscriberWindow>(dialogs);
  } catch (const std::exception& e) {
    // Started from an icon, the user would otherwise see nothing at all.
    const QString reason = QString::fromUtf8(e.what());
    _print(stderr, reason + QLatin1Char('\n'));
    dialogs->critical(nullptr, QStringLiteral("Гласопис"),
                      QStringLiteral("Гласопис не может запуститься.\n\n%1").arg(reason));
    return 1;
  }
  window->show();
  if (!paths.isEmpty()) window->add_paths(paths);
  const int status = app.exec();
  // Jobs already queued keep running with no window shown; the program ends after them.
  window.reset();
  return status;
}
