// The reader's serial line.
#ifndef CARDLINK_READER_SERIAL_PORT_H
#define CARDLINK_READER_SERIAL_PORT_H

#include <termios.h>

// Puts a line's attributes into the reader's raw 9600 8N1 mode, changing
// only the fields that mode needs.
void ApplyReaderLineSettings(struct termios* tty);

enum class LineLock { kHeld, kInUse, kNotLockable };

// What flock(LOCK_EX | LOCK_NB) on the line says: 0, or the errno it set.
LineLock LineLockOutcome(int flock_error);

// Opens, locks (flock and the lock file) and configures the line; returns
// its blocking descriptor. When the path can't be opened, or another process
// holds the line or a live lock file, it ends the process with status 255. A
// line that can't be locked is used unlocked. Other processes that have the
// line open are named on stderr.
int OpenSerialPort(const char* path);

#endif
