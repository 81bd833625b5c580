// cardlinkd: joins the unit's RFID reader and its access controller.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cards/card_table.h"
#include "controller/server.h"
#include "daemon/shared_state.h"
#include "daemon/unit_paths.h"
#include "reader/reader_thread.h"
#include "reader/serial_port.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  ReadRfidAuthFile();
  serial_fd = OpenSerialPort(kSerialDevice);
  pthread_mutex_init(&state_lock, nullptr);
  pthread_t reader;
  int rc = pthread_create(&reader, nullptr, SerialReaderThread, nullptr);
  if (rc != 0) {
    // Without the reader the unit is useless; there is nothing to wait for.
    ReportSystemError("could not create thread", rc);
    exit(-1);
  }
  sleep(1);
  ControllerServer(kControllerPort);
  pthread_join(reader, nullptr);
  puts("RFID end... \r");
  close(serial_fd);
  return 0;
}
