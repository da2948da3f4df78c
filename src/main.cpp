#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/runtime_setup.h"
#include "service/service.h"
#include "settings/config.h"
#include "ui/command_line.h"
#include "ui/dialogs.h"
#include "ui/qt_translations.h"
#include "ui/single_instance.h"
#include "ui/transcriber_window.h"

namespace {

void _print(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fflush(stream);
}

// Started from an icon, the user would otherwise see nothing at all.
int _cannot_start(glasopis::Dialogs& dialogs, const QString& reason) {
  _print(stderr, reason + QLatin1Char('\n'));
  dialogs.critical(nullptr, QStringLiteral("Гласопис"),
                   QStringLiteral("Гласопис не может запуститься.\n\n%1").arg(reason));
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  glasopis::prepare_runtime();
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
  // Lets the desktop match the window to the menu entry glasopis.desktop and its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("glasopis"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/glasopis/icon.png")));
  glasopis::install_qt_translations(app, QCoreApplication::applicationDirPath());

  QStringList paths;
  try {
    // Qt has taken its own options out of the arguments by now.
    paths = glasopis::window_paths(QCoreApplication::arguments().mid(1));
  } catch (const glasopis::Error& e) {
    _print(stderr, e.message() + QLatin1Char('\n') + glasopis::window_usage_text());
    return 2;
  }

  auto dialogs = std::make_shared<glasopis::QtDialogs>();
  const QString root = glasopis::default_root_dir();
  const auto no_answer = [&] {
    return _cannot_start(*dialogs, QStringLiteral("Гласопис уже открыт с этой папкой данных (%1), но его окно не "
                                                  "ответило. Файлы не переданы.")
                                       .arg(QDir::toNativeSeparators(root)));
  };
  const glasopis::HandOver handed = glasopis::hand_over_to_running_window(root, paths);
  if (handed == glasopis::HandOver::Delivered) return 0;
  if (handed == glasopis::HandOver::NoAnswer) return no_answer();

  std::unique_ptr<glasopis::TranscriberWindow> window;
  try {
    window = std::make_unique<glasopis::TranscriberWindow>(dialogs);
  } catch (const glasopis::ServiceLockedError& e) {
    // Another start at the same moment may still be building its window, or glasopis-cli holds
    // the folder; only a window ever answers.
    const glasopis::HandOver later = glasopis::hand_over_to_running_window(root, paths, std::chrono::seconds(5));
    if (later == glasopis::HandOver::Delivered) return 0;
    if (later == glasopis::HandOver::NoAnswer) return no_answer();
    return _cannot_start(*dialogs, e.message());
  } catch (const std::exception& e) {
    return _cannot_start(*dialogs, QString::fromUtf8(e.what()));
  }
  new glasopis::InstanceServer(*window);
  window->show();
  if (!paths.isEmpty()) window->add_paths(paths);
  const int status = app.exec();
  // Jobs already queued keep running with no window shown; the program ends after them.
  window.reset();
  return status;
}
