/*
 * Writes each report to standard error as one line, its text taken from an error number or from a
 * printf-style format.
 */
#include "log/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void ReportSystemError(const char* msg, int err) {
  char text[128];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU strerror_r returns the text, which need not be in the buffer.
  const char* s = strerror_r(err, text, sizeof text);
#else
  const char* s = text;
  if (strerror_r(err, text, sizeof text) != 0) snprintf(text, sizeof text, "Unknown error %d", err);
#endif
  fprintf(stderr, "%s: %s\n", msg, s);
}

void ReportLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  flockfile(stderr);  // the line and its end together
  vfprintf(stderr, format, args);
  putc_unlocked('\n', stderr);
  funlockfile(stderr);
  va_end(args);
}
