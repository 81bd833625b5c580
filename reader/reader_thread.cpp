#include "reader/reader_thread.h"

#include <unistd.h>

void* SerialReaderThread(void* unused) {
  (void)unused;
  for (;;) pause();
}
