#include "reader/serial_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

int OpenSerialPort(const char* path) {
  printf("RFID Opening serial %s\r\n", path);
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    printf("Error opening serial port %s... exiting", path);
    exit(-1);
  }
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
