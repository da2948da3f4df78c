#pragma once
// What the libraries must be told before they are first used: called first thing in main() of
// every program (the window, glasopis-cli, the test programs).
#include <QtGlobal>

namespace glasopis {

inline void prepare_runtime() {
#if defined(Q_OS_WIN) && defined(Q_CC_MINGW)
  // Qt keeps PCRE2's JIT stack in a thread_local of Qt6Core.dll. With MinGW-w64's emulated TLS
  // its destructor runs after the ending thread's TLS block is freed, so every std::thread that
  // had matched a QRegularExpression (the jobs' threads) brought the whole program down as it
  // ended. Without the JIT that stack is never made. Matching is slower, not different.
  if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT")) qputenv("QT_ENABLE_REGEXP_JIT", "0");
#endif
}

}  // namespace glasopis
