#include "log/standard_fds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/report.h"

unsigned ClosedStandardFds(const int getfd_errno[3]) {
  unsigned closed = 0;
  for (int i = 0; i < 3; i++) {
    if (getfd_errno[i] == EBADF) closed |= 1u << i;
  }
  return closed;
}

// Without close-on-exec: the scripts inherit these as they would the
// starter's. Only a character device will do: a file or FIFO planted at
// /dev/null would grow or stall.
static int OpenNullDevice() {
  int fd = open("/dev/null", O_RDWR | O_NOCTTY);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  // Reads and writes on an O_PATH descriptor fail with EBADF, as on a closed
  // one, and it needs no rights on the folder.
  if (fd < 0) fd = open("/", O_PATH | O_DIRECTORY);
  return fd;
}

int FillStandardFds() {
  int err[3];
  for (int i = 0; i < 3; i++) err[i] = fcntl(i, F_GETFD) < 0 ? errno : 0;
  unsigned closed = ClosedStandardFds(err);
  if (closed == 0) return 1;
  // The lowest free number: the first closed one.
  int fd = OpenNullDevice();
  if (fd < 0) {
    ReportSystemError("standard descriptors: /dev/null", errno);
    return 0;
  }
  for (int i = 0; i < 3; i++) {
    if ((closed & (1u << i)) != 0 && i != fd && dup2(fd, i) != i) {
      ReportSystemError("standard descriptors: dup2", errno);
      return 0;
    }
  }
  if (fd > 2) close(fd);
  return 1;
}
