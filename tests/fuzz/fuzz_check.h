// FUZZ_CHECK: a property the code under fuzzing must keep. A broken property
// aborts, so libFuzzer saves the input as a crash like any sanitizer report.
#ifndef TESTS_FUZZ_FUZZ_CHECK_H_
#define TESTS_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, \
                   #condition);                                                     \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif  // TESTS_FUZZ_FUZZ_CHECK_H_
