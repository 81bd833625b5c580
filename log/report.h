// Reports on standard error, one short line each. Log lines of the unit's
// own format go to standard output and are written where they happen.
#ifndef CARDLINK_LOG_REPORT_H
#define CARDLINK_LOG_REPORT_H

// Writes "msg: <system text for err>\n" to standard error.
void ReportSystemError(const char* msg, int err);

// Writes one line to standard error: the formatted text and a line feed.
void ReportLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
