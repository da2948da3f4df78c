// One QApplication for every widget test program: widgets and QtKeychain's event loops work.
#include <gtest/gtest.h>

#include <cstdio>

#include <QApplication>

#include "platform/runtime_setup.h"

int main(int argc, char** argv) {
  glasopis::prepare_runtime();
  // Unbuffered: a test that ctest ends at its time limit still shows the failures it printed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The source tree (worker scripts, fixtures) and the build tree (glasopis-cli) for the tests.
  if (qEnvironmentVariableIsEmpty("GLASOPIS_SOURCE_DIR")) qputenv("GLASOPIS_SOURCE_DIR", GLASOPIS_TEST_SOURCE_DIR);
  if (qEnvironmentVariableIsEmpty("GLASOPIS_BINARY_DIR")) qputenv("GLASOPIS_BINARY_DIR", GLASOPIS_TEST_BINARY_DIR);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Гласопис"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
