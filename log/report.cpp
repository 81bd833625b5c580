#include "log/report.h"

#include <cstdio>
#include <cstring>

void ReportSystemError(const char* msg, int err) {
  char text[128];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* s = strerror_r(err, text, sizeof text);
#else
  const char* s = text;
  if (strerror_r(err, text, sizeof text) != 0) snprintf(text, sizeof text, "Unknown error %d", err);
#endif
  fprintf(stderr, "%s: %s\n", msg, s);
}
