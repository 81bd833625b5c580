#include "reader/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "builtin/unit_names.h"
#include "log/report.h"
#include "reader/line_lock.h"

void ApplyReaderLineSettings(struct termios* tty) {
  cfsetispeed(tty, B9600);
  cfsetospeed(tty, B9600);
  tty->c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  tty->c_cflag |= CS8;
  tty->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  tty->c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
  tty->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tty->c_cflag |= CREAD | CLOCAL;
  tty->c_iflag = 0;
  tty->c_lflag = 0;
  tty->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // A read returns a whole 12-byte frame, or 1 s after the last byte.
  tty->c_cc[VMIN] = 12;
  tty->c_cc[VTIME] = 10;
}

LineLock LineLockOutcome(int flock_error) {
  if (flock_error == 0) return LineLock::kHeld;
  if (flock_error == EWOULDBLOCK || flock_error == EAGAIN) return LineLock::kInUse;
  // ENOLCK, EINVAL and the like: refusing to run would cost more than a
  // second reader could.
  return LineLock::kNotLockable;
}

// flock, not a POSIX record lock: it belongs to this open of the line and
// ends with it, whatever else of the file the process opens and closes, and
// needs no byte range on a device. Serial tools such as picocom take it too.
// Returns 0 or the errno.
static int LockLine(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc == -1 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The report first, the text without a line end after it: in a log that
// takes both streams, each stands on a line of its own.
[[noreturn]] static void ExitInUse(const char* path) {
  fflush(stdout);
  ReportLine("serial line %s is in use by another process", path);
  printf("Error opening serial port %s... exiting", path);
  exit(-1);
}

int OpenSerialPort(const char* path) {
  printf("RFID Opening serial %s\r\n", path);
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    printf("Error opening serial port %s... exiting", path);
    exit(-1);
  }
  // Before any setting: the flush of TCSAFLUSH would take another reader's input.
  int lock_error = LockLine(fd);
  switch (LineLockOutcome(lock_error)) {
    case LineLock::kHeld:
      break;
    case LineLock::kInUse:
      ExitInUse(path);
    case LineLock::kNotLockable: {
      char what[96];
      snprintf(what, sizeof what, "serial line %s not locked", path);
      ReportSystemError(what, lock_error);
      break;
    }
  }
  // Tools that keep no flock, such as microcom, keep the lock file.
  if (TakeLineLockFile(path, kLockFolder) == LineLockFile::kInUse) ExitInUse(path);
  // A getty or another reader left on the line takes frames: named, since
  // the daemon cannot tell a harmless holder.
  ReportOtherHolders(path);
  // Clear O_NONBLOCK; close-on-exec is a descriptor flag and stays.
  fcntl(fd, F_SETFL, 0);
  struct termios tty {};
  // Without the line's own attributes there is nothing to start from.
  if (tcgetattr(fd, &tty) == 0) {
    ApplyReaderLineSettings(&tty);
    tcsetattr(fd, TCSAFLUSH, &tty);
  }
  return fd;
}
