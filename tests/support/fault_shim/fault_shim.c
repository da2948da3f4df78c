/* A preloaded library (LD_PRELOAD) that makes one folder behave like a full or a read-only disk,
 * for this process and every child it starts (FFmpeg, glasopis-cli), without mounting anything.
 * It does nothing until one of these variables names a folder:
 *
 *   GLASOPIS_FULL_DISK_DIR   writes into files below it fail with ENOSPC once the process has
 *                            written GLASOPIS_FULL_DISK_FREE bytes there (0 when unset); a write
 *                            that crosses the limit is cut short, as the kernel does.
 *   GLASOPIS_READ_ONLY_DIR   opening a file below it for writing, creating a file or folder in it,
 *                            renaming, linking or removing there all fail with EROFS.
 *
 * The variables are read on every call, so a test can switch the fault on and off as it runs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Tests look this symbol up to make sure the shim is really loaded. */
int glasopis_fault_shim_loaded = 1;

static long long g_written = 0;

#define REAL(name) \
  static __typeof__(name)* real_##name = NULL; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

/* True when `path` is the folder named by `variable` or lies below it. */
static int under(const char* variable, const char* path) {
  const char* dir = getenv(variable);
  if (!dir || !*dir || !path) return 0;
  char dir_real[PATH_MAX];
  if (!realpath(dir, dir_real)) return 0;
  char path_abs[PATH_MAX];
  if (path[0] != '/') {
    if (!getcwd(path_abs, sizeof path_abs)) return 0;
    size_t used = strlen(path_abs);
    if (used + 1 + strlen(path) + 1 > sizeof path_abs) return 0;
    path_abs[used] = '/';
    strcpy(path_abs + used + 1, path);
    path = path_abs;
  }
  const size_t n = strlen(dir_real);
  return strncmp(path, dir_real, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

static int fd_under(const char* variable, int fd) {
  if (!getenv(variable)) return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  return under(variable, target);
}

/* How many of `count` bytes may still be written to `fd`; -1 with errno set when none. */
static ssize_t room(int fd, size_t count) {
  if (count == 0 || !fd_under("GLASOPIS_FULL_DISK_DIR", fd)) return (ssize_t)count;
  const char* free_text = getenv("GLASOPIS_FULL_DISK_FREE");
  const long long free_bytes = free_text ? atoll(free_text) : 0;
  const long long left = free_bytes - __atomic_load_n(&g_written, __ATOMIC_SEQ_CST);
  if (left <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return (ssize_t)((long long)count < left ? (long long)count : left);
}

static void count(int fd, ssize_t done) {
  if (done > 0 && fd_under("GLASOPIS_FULL_DISK_DIR", fd)) __atomic_add_fetch(&g_written, done, __ATOMIC_SEQ_CST);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  REAL(write);
  const ssize_t allowed = room(fd, size);
  if (allowed < 0) return -1;
  const ssize_t done = real_write(fd, buffer, (size_t)allowed);
  count(fd, done);
  return done;
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  REAL(pwrite);
  const ssize_t allowed = room(fd, size);
  if (allowed < 0) return -1;
  const ssize_t done = real_pwrite(fd, buffer, (size_t)allowed, offset);
  count(fd, done);
  return done;
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  REAL(pwrite64);
  const ssize_t allowed = room(fd, size);
  if (allowed < 0) return -1;
  const ssize_t done = real_pwrite64(fd, buffer, (size_t)allowed, offset);
  count(fd, done);
  return done;
}

ssize_t writev(int fd, const struct iovec* pieces, int n) {
  REAL(writev);
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += pieces[i].iov_len;
  const ssize_t allowed = room(fd, total);
  if (allowed < 0) return -1;
  if ((size_t)allowed < total) {
    /* Only the first piece, cut to what is left: a short write the caller must handle. */
    REAL(write);
    const size_t first = pieces[0].iov_len < (size_t)allowed ? pieces[0].iov_len : (size_t)allowed;
    const ssize_t done = real_write(fd, pieces[0].iov_base, first);
    count(fd, done);
    return done;
  }
  const ssize_t done = real_writev(fd, pieces, n);
  count(fd, done);
  return done;
}

static int refused(const char* path) {
  if (under("GLASOPIS_READ_ONLY_DIR", path)) {
    errno = EROFS;
    return 1;
  }
  return 0;
}

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int open(const char* path, int flags, ...) {
  REAL(open);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (writes(flags) && refused(path)) return -1;
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (writes(flags) && refused(path)) return -1;
  return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(openat);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (writes(flags) && (dirfd == AT_FDCWD || path[0] == '/') && refused(path)) return -1;
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL(openat64);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (writes(flags) && (dirfd == AT_FDCWD || path[0] == '/') && refused(path)) return -1;
  return real_openat64(dirfd, path, flags, mode);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (refused(path)) {
    /* As the kernel: a name already there is EEXIST, read-only or not. */
    if (access(path, F_OK) == 0) errno = EEXIST;
    return -1;
  }
  return real_mkdir(path, mode);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (refused(from) || refused(to)) return -1;
  return real_rename(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  REAL(renameat2);
  if ((from_dir == AT_FDCWD && refused(from)) || (to_dir == AT_FDCWD && refused(to))) return -1;
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  REAL(link);
  if (refused(to)) return -1;
  return real_link(from, to);
}

int unlink(const char* path) {
  REAL(unlink);
  if (refused(path)) return -1;
  return real_unlink(path);
}

/* Starts the count of bytes written into the full folder over (for tests in one process). */
void glasopis_fault_shim_reset(void) { __atomic_store_n(&g_written, 0, __ATOMIC_SEQ_CST); }
