/* Forced into whisper.cpp's CPU backend when it is built with MinGW-w64 older than 11: those
   Windows headers know ThreadPowerThrottling but not the structure and flags that go with it,
   which ggml uses to keep Windows 11 from parking the cores its threads run on. The values are
   the Windows SDK's (processthreadsapi.h). */
#ifndef GLASOPIS_MINGW_GGML_COMPAT_H
#define GLASOPIS_MINGW_GGML_COMPAT_H
#include <_mingw.h>
#if defined(__MINGW64_VERSION_MAJOR) && __MINGW64_VERSION_MAJOR < 11 && !defined(THREAD_POWER_THROTTLING_CURRENT_VERSION)
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
#define THREAD_POWER_THROTTLING_VALID_FLAGS (THREAD_POWER_THROTTLING_EXECUTION_SPEED)
typedef struct _THREAD_POWER_THROTTLING_STATE {
  unsigned long Version;
  unsigned long ControlMask;
  unsigned long StateMask;
} THREAD_POWER_THROTTLING_STATE;
#endif
#endif
