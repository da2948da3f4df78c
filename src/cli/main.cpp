// glasopis-cli: the headless companion of the window, over the same settings, data folder,
// database and processing service.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QThread>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "platform/runtime_setup.h"

int main(int argc, char* argv[]) {
  glasopis::prepare_runtime();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Гласопис"));
  QStringList args = QCoreApplication::arguments();
  args.removeFirst();
  return glasopis::cli::run_command(args);
}
