/* A preload library for the end-to-end tests: it makes the program see a
 * file system, or a kernel, that lacks what the upload spool prefers.
 *
 *   FS_SHIM_NO_TMPFILE=1     open and openat refuse O_TMPFILE with EOPNOTSUPP,
 *                            as the kernel does on vfat, exFAT and many FUSE
 *                            file systems
 *   FS_SHIM_NO_EMPTY_PATH=1  linkat refuses AT_EMPTY_PATH with ENOENT, as
 *                            kernels before 6.10 do for a process without
 *                            CAP_DAC_READ_SEARCH; each refusal writes
 *                            "fs_shim: linkat AT_EMPTY_PATH refused" on
 *                            standard error
 *
 * The variables are read once and removed from the environment, so commands
 * the program starts run without the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The next definition of `name` after this library, looked up once. */
#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int noTmpfile;
static int noEmptyPath;

__attribute__((constructor)) static void ReadSettings(void) {
  const char* tmpfile = getenv("FS_SHIM_NO_TMPFILE");
  const char* emptyPath = getenv("FS_SHIM_NO_EMPTY_PATH");
  noTmpfile = tmpfile != NULL && strcmp(tmpfile, "1") == 0;
  noEmptyPath = emptyPath != NULL && strcmp(emptyPath, "1") == 0;
  unsetenv("FS_SHIM_NO_TMPFILE");
  unsetenv("FS_SHIM_NO_EMPTY_PATH");
  unsetenv("LD_PRELOAD");
}

static int Refused(int flags) {
  if (!noTmpfile || (flags & O_TMPFILE) != O_TMPFILE) return 0;
  errno = EOPNOTSUPP;
  return 1;
}

static mode_t ModeArgument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Refused(flags) ? -1 : real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Refused(flags) ? -1 : real_open64(path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...) {
  REAL(openat);
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Refused(flags) ? -1 : real_openat(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...) {
  REAL(openat64);
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Refused(flags) ? -1 : real_openat64(dirFd, path, flags, mode);
}

int linkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags) {
  REAL(linkat);
  if (noEmptyPath && (flags & AT_EMPTY_PATH)) {
    static const char kSaid[] = "fs_shim: linkat AT_EMPTY_PATH refused\n";
    REAL(write);
    real_write(2, kSaid, sizeof kSaid - 1);
    errno = ENOENT;
    return -1;
  }
  return real_linkat(oldDirFd, oldPath, newDirFd, newPath, flags);
}
