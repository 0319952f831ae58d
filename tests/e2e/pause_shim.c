/* A preload library for the end-to-end tests: it makes one moment of the
 * program's life last long enough for a test to act in it, without any sleep
 * in the program itself.
 *
 *   PAUSE_AT=getaddrinfo:N  the Nth host lookup waits before it starts
 *   PAUSE_AT=stderr:TEXT    after the first write to standard error that
 *                           holds TEXT (fwrite or write)
 *   PAUSE_AT=listen         after the listening socket starts listening
 *   PAUSE_AT=_exit          before the process ends with _exit
 *   PAUSE_MS=MILLISECONDS   how long the pause lasts
 *
 * It writes "pause_shim: paused at ..." on standard error when the pause
 * begins and "pause_shim: resumed at ..." when it ends. Only one pause
 * happens per process. The variables are read once and removed from the
 * environment, so commands the program starts run without the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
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
static atomic_int lookups;
static atomic_int paused;

__attribute__((constructor)) static void ReadSettings(void) {
  const char* at = getenv("PAUSE_AT");
  const char* ms = getenv("PAUSE_MS");
  if (at != NULL) snprintf(pauseAt, sizeof pauseAt, "%s", at);
  if (ms != NULL) pauseMs = strtol(ms, NULL, 10);
  unsetenv("PAUSE_AT");
  unsetenv("PAUSE_MS");
  unsetenv("LD_PRELOAD");
}

static void Say(const char* what) {
  char line[400];
  int n = snprintf(line, sizeof line, "pause_shim: %s at %s\n", what, pauseAt);
  REAL(write);
  if (n > 0) real_write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

/* Pauses once, the first time it is called. */
static void Pause(void) {
  if (atomic_exchange(&paused, 1)) return;
  Say("paused");
  struct timespec rest = {pauseMs / 1000, (pauseMs % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0) {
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

void _exit(int status) {
  REAL(_exit);
  if (At("_exit")) Pause();
  real__exit(status);
  abort(); /* not reached */
}
