# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (GCC, posix threads: std::thread and
# std::jthread need them). Used both for the Windows libraries built by scripts/windows-toolchain.sh
# and for the program itself (scripts/dev.sh windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR /usr/bin/${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_mingw}-ranlib CACHE FILEPATH "")

# Libraries and headers come only from MinGW's own tree and the prefix the Windows libraries were
# installed into, never from the Linux system; programs (moc, rcc, tclsh) are the host's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(DEFINED ENV{GLASOPIS_WINDOWS_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{GLASOPIS_WINDOWS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must look at the Windows .pc files only.
if(DEFINED ENV{GLASOPIS_WINDOWS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} "$ENV{GLASOPIS_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${_mingw}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
