/* A preload library for the end-to-end tests: it makes the program see a
 * machine with less memory, or a clock that runs faster, so that limits the
 * server derives from them can be reached within a test's time.
 *
 *   MACHINE_SHIM_MEMORY_MIB=N   sysconf(_SC_PHYS_PAGES) tells of N MiB of
 *                               physical memory
 *   MACHINE_SHIM_CLOCK_SPEED=K  CLOCK_MONOTONIC (the steady clock) runs K
 *                               times as fast as it does, from the moment
 *                               the library is loaded; other clocks and
 *                               the kernel's own timeouts are left alone
 *
 * The variables are read once and removed from the environment, so commands
 * the program starts run without the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* The next definition of `name` after this library, looked up once. */
#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static long memoryMib;
static long clockSpeed;
static struct timespec clockStart;

__attribute__((constructor)) static void ReadSettings(void) {
  const char* memory = getenv("MACHINE_SHIM_MEMORY_MIB");
  const char* speed = getenv("MACHINE_SHIM_CLOCK_SPEED");
  if (memory != NULL) memoryMib = strtol(memory, NULL, 10);
  if (speed != NULL) clockSpeed = strtol(speed, NULL, 10);
  if (clockSpeed > 1) {
    REAL(clock_gettime);
    real_clock_gettime(CLOCK_MONOTONIC, &clockStart);
  }
  unsetenv("MACHINE_SHIM_MEMORY_MIB");
  unsetenv("MACHINE_SHIM_CLOCK_SPEED");
  unsetenv("LD_PRELOAD");
}

long sysconf(int name) {
  REAL(sysconf);
  if (name == _SC_PHYS_PAGES && memoryMib > 0) {
    return memoryMib * (1024 * 1024 / real_sysconf(_SC_PAGESIZE));
  }
  return real_sysconf(name);
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  REAL(clock_gettime);
  int result = real_clock_gettime(clock, now);
  if (result != 0 || clock != CLOCK_MONOTONIC || clockSpeed <= 1) return result;
  long long nanos = (now->tv_sec - clockStart.tv_sec) * 1000000000LL +
                    (now->tv_nsec - clockStart.tv_nsec);
  nanos *= clockSpeed;
  now->tv_sec = clockStart.tv_sec + nanos / 1000000000LL;
  now->tv_nsec = clockStart.tv_nsec + nanos % 1000000000LL;
  if (now->tv_nsec >= 1000000000L) {
    now->tv_sec += 1;
    now->tv_nsec -= 1000000000L;
  }
  return result;
}
