// The daemon's standard descriptors: fds 0, 1 and 2 that the starter left
// closed would be taken by the next opens, and the log, its reports and the
// scripts' output would go onto the reader's line or into a controller's
// connection. They are the log's, so log/ fills them; it calls nothing, so
// the daemon can do so before anything else.
#ifndef CARDLINK_LOG_STANDARD_FDS_H
#define CARDLINK_LOG_STANDARD_FDS_H

// Which of fds 0, 1 and 2 are closed, bit i for fd i, from the errno that
// fcntl(i, F_GETFD) gave each (0: it succeeded).
unsigned ClosedStandardFds(const int getfd_errno[3]);

// Puts /dev/null on each of fds 0, 1 and 2 that is closed (where /dev/null
// cannot be had, a descriptor on which every read and write fails, as on a
// closed one). Must come before any open. Returns 0, with a report, when
// neither could be had: the daemon must not go on.
int FillStandardFds();

#endif
