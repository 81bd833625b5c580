// The fuzz targets' assertion: a failed check is a crash libFuzzer keeps.
#ifndef CARDLINK_TESTS_FUZZ_FUZZ_CHECK_H
#define CARDLINK_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

// Evaluates cond once and, when it is false, prints the file, line and text of the condition
// before abort(). The do/while shell makes it one statement, so it can follow an unbraced if.
#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

#endif
