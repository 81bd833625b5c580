// Tells the end-to-end cases what this build's C library says, built by the
// daemon's own toolchain and run under its emulator.
//
//   strerror_text N...       "N: <text>\n" on standard error for each error
//                            number, written by the daemon's own ReportSystemError
//   strerror_text --c-library   "glibc" or "musl" on standard output
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/report.h"

namespace {

const char* CLibrary() {
#if defined(__GLIBC__)
  return "glibc";
#else
  return "musl";  // the daemon's only other library, which names itself by no macro
#endif
}

bool ParseNumber(const char* text, int* out) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 0 || n > 4095) return false;
  *out = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--c-library") == 0) {
    printf("%s\n", CLibrary());
    return 0;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: strerror_text ERRNO... | --c-library\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    int n = 0;
    if (!ParseNumber(argv[i], &n)) {
      fprintf(stderr, "strerror_text: not an error number: %s\n", argv[i]);
      return 2;
    }
    ReportSystemError(argv[i], n);
  }
  return 0;
}
