// The reader's serial line.
#ifndef CARDLINK_READER_SERIAL_PORT_H
#define CARDLINK_READER_SERIAL_PORT_H

#include <termios.h>

// Puts a line's attributes into the reader's raw 9600 8N1 mode, changing
// only the fields that mode needs.
void ApplyReaderLineSettings(struct termios* tty);

// Opens and configures the line; returns its blocking descriptor. When the
// path can't be opened it ends the process with status 255.
int OpenSerialPort(const char* path);

#endif
