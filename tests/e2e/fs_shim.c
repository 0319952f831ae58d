/* A preload library for the end-to-end tests: it makes the program see a
 * file system, or a kernel, that lacks what the upload spool prefers or
 * fails where a disk can fail, and it records the calls that make a store
 * durable in the order the program makes them.
 *
 *   FS_SHIM_NO_TMPFILE=1     open and openat refuse O_TMPFILE with EOPNOTSUPP,
 *                            as the kernel does on vfat, exFAT and many FUSE
 *                            file systems
 *   FS_SHIM_NO_EMPTY_PATH=1  linkat refuses AT_EMPTY_PATH with ENOENT, as
 *                            kernels before 6.10 do for a process without
 *                            CAP_DAC_READ_SEARCH; each refusal writes
 *                            "fs_shim: linkat AT_EMPTY_PATH refused" on
 *                            standard error
 *   FS_SHIM_LOG=PATH         appends one line per call to PATH, in the order
 *                            of the calls:
 *                              fdatasync INODE PATH
 *                              fsync INODE PATH
 *                              sync_file_range INODE OFFSET BYTES FLAGS SIZE
 *                              rename INODE FROM TO
 *                              sendmsg
 *                            (the inode and, for sync_file_range, the size of
 *                            the file at the call; a rename names the inode
 *                            it moves; sendmsg is an answer's bytes leaving)
 *   FS_SHIM_FAULTS=PATH      a file read at every fdatasync, fsync and
 *                            sync_file_range: each line "CALL ERRNO [TEXT]"
 *                            makes CALL fail with ERRNO (a number), for every
 *                            file whose path holds TEXT when given; the
 *                            file may change or vanish between calls
 *
 * The variables are read once and removed from the environment, so commands
 * the program starts run without the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* The next definition of `name` after this library, looked up once. */
#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int noTmpfile;
static int noEmptyPath;
static int logFd = -1;
static char faultsPath[4096];

__attribute__((constructor)) static void ReadSettings(void) {
  const char* tmpfile = getenv("FS_SHIM_NO_TMPFILE");
  const char* emptyPath = getenv("FS_SHIM_NO_EMPTY_PATH");
  const char* log = getenv("FS_SHIM_LOG");
  const char* faults = getenv("FS_SHIM_FAULTS");
  noTmpfile = tmpfile != NULL && strcmp(tmpfile, "1") == 0;
  noEmptyPath = emptyPath != NULL && strcmp(emptyPath, "1") == 0;
  if (log != NULL) {
    REAL(open);
    logFd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  if (faults != NULL) snprintf(faultsPath, sizeof faultsPath, "%s", faults);
  unsetenv("FS_SHIM_NO_TMPFILE");
  unsetenv("FS_SHIM_NO_EMPTY_PATH");
  unsetenv("FS_SHIM_LOG");
  unsetenv("FS_SHIM_FAULTS");
  unsetenv("LD_PRELOAD");
}

/* Appends one line to the log, in one write. */
static void Record(const char* format, ...) {
  if (logFd < 0) return;
  char line[8192];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0) return;
  if (length > (int)sizeof line - 2) length = sizeof line - 2;
  line[length++] = '\n';
  REAL(write);
  int saved = errno;
  real_write(logFd, line, length);
  errno = saved;
}

/* The path `fd` is open on ("?" when unknown). */
static void FdPath(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, size - 1);
  if (length < 0) length = snprintf(path, size, "?");
  path[length] = '\0';
}

/* The path `name` names relative to the folder open on `dirFd`. */
static void AtPath(int dirFd, const char* name, char* path, size_t size) {
  if (name[0] == '/' || dirFd == AT_FDCWD) {
    snprintf(path, size, "%s", name);
    return;
  }
  char folder[4096];
  FdPath(dirFd, folder, sizeof folder);
  snprintf(path, size, "%s/%s", folder, name);
}

static unsigned long long Inode(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

/* The errno the faults file gives `call` on the file at `path`, or 0. */
static int Fault(const char* call, const char* path) {
  if (faultsPath[0] == '\0') return 0;
  REAL(open);
  int fd = real_open(faultsPath, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  char text[4096];
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  char* rest = NULL;
  for (char* line = strtok_r(text, "\n", &rest); line != NULL; line = strtok_r(NULL, "\n", &rest)) {
    char name[64] = "", part[4096] = "";
    int error = 0;
    if (sscanf(line, "%63s %d %4095s", name, &error, part) < 2) continue;
    if (strcmp(name, call) == 0 && (part[0] == '\0' || strstr(path, part) != NULL)) return error;
  }
  return 0;
}

/* Records a flush of `fd` by `call` and says whether it is to fail. */
static int FlushFault(const char* call, int fd) {
  char path[4096];
  FdPath(fd, path, sizeof path);
  Record("%s %llu %s", call, Inode(fd), path);
  return Fault(call, path);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  int error = FlushFault("fdatasync", fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real_fdatasync(fd);
}

int fsync(int fd) {
  REAL(fsync);
  int error = FlushFault("fsync", fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real_fsync(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
  REAL(sync_file_range);
  char path[4096];
  FdPath(fd, path, sizeof path);
  struct stat st;
  memset(&st, 0, sizeof st);
  long long size = fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
  Record("sync_file_range %llu %lld %lld %u %lld", (unsigned long long)st.st_ino,
         (long long)offset, (long long)bytes, flags, size);
  int error = Fault("sync_file_range", path);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real_sync_file_range(fd, offset, bytes, flags);
}

/* Records a rename of what `from` names (relative to `fromDir`). */
static void RecordRename(int fromDir, const char* from, int toDir, const char* to) {
  if (logFd < 0) return;
  char fromPath[4096], toPath[4096];
  AtPath(fromDir, from, fromPath, sizeof fromPath);
  AtPath(toDir, to, toPath, sizeof toPath);
  struct stat st;
  unsigned long long inode = lstat(fromPath, &st) == 0 ? (unsigned long long)st.st_ino : 0;
  Record("rename %llu %s %s", inode, fromPath, toPath);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  RecordRename(AT_FDCWD, from, AT_FDCWD, to);
  return real_rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  REAL(renameat);
  RecordRename(fromDir, from, toDir, to);
  return real_renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  REAL(renameat2);
  RecordRename(fromDir, from, toDir, to);
  return real_renameat2(fromDir, from, toDir, to, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  REAL(sendmsg);
  Record("sendmsg");
  return real_sendmsg(fd, message, flags);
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
