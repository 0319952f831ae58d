/* A preload library for the end-to-end tests: it makes one moment of the
 * program's life last long enough for a test to act in it, without any sleep
 * in the program itself.
 *
 *   PAUSE_AT=getaddrinfo:N  the Nth host lookup waits before it starts
 *   PAUSE_AT=stderr:TEXT    after the first write to standard error that
 *                           holds TEXT (fwrite or write)
 *   PAUSE_AT=listen         after the listening socket starts listening
 *   PAUSE_AT=_exit          before the process ends with _exit
 *   PAUSE_AT=readdir:TEXT   before the first read of a folder whose path
 *                           (as /proc/self/fd shows it) ends with TEXT, by
 *                           readdir, readdir64 or getdents64, when that call
 *                           reads the folder from its start
 *   PAUSE_MS=MILLISECONDS   how long the pause lasts (at most, with
 *                           PAUSE_UNTIL)
 *   PAUSE_UNTIL=PATH        the pause ends as soon as PATH exists (looked
 *                           for every millisecond)
 *   PAUSE_ARMED_BY=PATH     no pause happens before PATH exists: a moment
 *                           that comes earlier passes without one
 *
 * It writes "pause_shim: paused at ..." on standard error when the pause
 * begins and "pause_shim: resumed at ..." when it ends. Only one pause
 * happens per process. The variables are read once and removed from the
 * environment, so commands the program starts run without the library. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The next definition of `name` after this library, looked up once. */
#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static char pauseAt[256];
static long pauseMs;
static char pauseUntil[4096];
static char armedBy[4096];
static atomic_int lookups;
static atomic_int paused;

__attribute__((constructor)) static void ReadSettings(void) {
  const char* at = getenv("PAUSE_AT");
  const char* ms = getenv("PAUSE_MS");
  const char* until = getenv("PAUSE_UNTIL");
  const char* armed = getenv("PAUSE_ARMED_BY");
  if (at != NULL) snprintf(pauseAt, sizeof pauseAt, "%s", at);
  if (ms != NULL) pauseMs = strtol(ms, NULL, 10);
  if (until != NULL) snprintf(pauseUntil, sizeof pauseUntil, "%s", until);
  if (armed != NULL) snprintf(armedBy, sizeof armedBy, "%s", armed);
  unsetenv("PAUSE_AT");
  unsetenv("PAUSE_MS");
  unsetenv("PAUSE_UNTIL");
  unsetenv("PAUSE_ARMED_BY");
  unsetenv("LD_PRELOAD");
}

static void Say(const char* what) {
  char line[400];
  int n = snprintf(line, sizeof line, "pause_shim: %s at %s\n", what, pauseAt);
  REAL(write);
  if (n > 0) real_write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

static int Exists(const char* path) { return path[0] != '\0' && access(path, F_OK) == 0; }

/* Whether moments count yet (PAUSE_ARMED_BY). */
static int Armed(void) { return armedBy[0] == '\0' || Exists(armedBy); }

/* Pauses once, the first time it is called. */
static void Pause(void) {
  if (!Armed() || atomic_exchange(&paused, 1)) return;
  Say("paused");
  if (pauseUntil[0] == '\0') {
    struct timespec rest = {pauseMs / 1000, (pauseMs % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0) {
    }
  } else {
    struct timespec now, end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += pauseMs / 1000;
    end.tv_nsec += (pauseMs % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
      end.tv_sec += 1;
      end.tv_nsec -= 1000000000L;
    }
    for (;;) {
      if (Exists(pauseUntil)) break;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) {
        break;
      }
      struct timespec step = {0, 1000000L};
      nanosleep(&step, NULL);
    }
  }
  Say("resumed");
}

static int At(const char* point) { return strcmp(pauseAt, point) == 0; }

static int StderrText(const void* data, size_t size) {
  static const char kPrefix[] = "stderr:";
  if (strncmp(pauseAt, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* text = pauseAt + sizeof kPrefix - 1;
  return memmem(data, size, text, strlen(text)) != NULL;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
  REAL(getaddrinfo);
  int call = atomic_fetch_add(&lookups, 1) + 1;
  char point[32];
  snprintf(point, sizeof point, "getaddrinfo:%d", call);
  if (At(point)) Pause();
  return real_getaddrinfo(node, service, hints, result);
}

int listen(int fd, int backlog) {
  REAL(listen);
  int result = real_listen(fd, backlog);
  if (At("listen")) Pause();
  return result;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  REAL(fwrite);
  size_t result = real_fwrite(data, size, count, stream);
  if (stream == stderr && StderrText(data, size * count)) Pause();
  return result;
}

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write);
  ssize_t result = real_write(fd, data, size);
  if (fd == 2 && StderrText(data, size)) Pause();
  return result;
}

/* Whether the folder open on `fd` is the one PAUSE_AT=readdir:TEXT names. */
static int FolderAt(int fd) {
  static const char kPrefix[] = "readdir:";
  if (strncmp(pauseAt, kPrefix, sizeof kPrefix - 1) != 0 || atomic_load(&paused)) return 0;
  const char* text = pauseAt + sizeof kPrefix - 1;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = '\0';
  size_t wanted = strlen(text);
  return (size_t)length >= wanted && strcmp(path + length - wanted, text) == 0;
}

struct dirent* readdir(DIR* dir) {
  REAL(readdir);
  if (FolderAt(dirfd(dir)) && telldir(dir) == 0) Pause();
  return real_readdir(dir);
}

struct dirent64* readdir64(DIR* dir) {
  REAL(readdir64);
  if (FolderAt(dirfd(dir)) && telldir(dir) == 0) Pause();
  return real_readdir64(dir);
}

ssize_t getdents64(int fd, void* buffer, size_t size) {
  REAL(getdents64);
  if (FolderAt(fd) && lseek(fd, 0, SEEK_CUR) == 0) Pause();
  return real_getdents64(fd, buffer, size);
}

void _exit(int status) {
  REAL(_exit);
  if (At("_exit")) Pause();
  real__exit(status);
  abort(); /* not reached */
}
