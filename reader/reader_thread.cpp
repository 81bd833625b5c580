#include "reader/reader_thread.h"

#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtin/unit_names.h"
#include "cards/save_schedule.h"
#include "clock/monotonic.h"
#include "frames/frames.h"
#include "scripts/queries.h"
#include "scripts/runner.h"
#include "state/shared_state.h"

// Kept across passes: a frame that fails the header test stays, and a
// short read overwrites only its start. When what was read holds the start
// of a header past its first byte, those bytes move to the front and are
// kept (frame_kept of them) for the next read to complete.
static uint8_t reader_frame[kReaderFrameSize];
static size_t frame_kept = 0;

static void HandleCardFrame() {
  char card_number[kCardNumberSize];
  FormatCardNumber(CardHigh(reader_frame), CardLow(reader_frame), card_number);
  printf("RFID mq40 get UUID:%s\n", card_number);
  char command[128] = {};
  snprintf(command, sizeof command, kNotifyFormat, card_number);
  printf("RFID mq40 exec:%s\n", command);
  // Outside the lock: polls are answered while it runs.
  RunCardNotification(command);

  LockState();
  StoreSwipeCard(event_frame, CardHigh(reader_frame), CardLow(reader_frame));
  int user_number = 0;
  // The card check runs under the lock, so a report sees the whole new
  // event or the previous one.
  if (CheckRfidCard(card_number, &user_number) == 1) StoreAcceptedUser(event_frame, user_number);
  event_pending = 1;
  UnlockState();
}

// One pass over what a read put into reader_frame behind the kept bytes;
// count is the read's result.
static void HandleRead(int count) {
  size_t kept = frame_kept;
  frame_kept = 0;
  int size = count > 0 ? count + static_cast<int>(kept) : count;
  puts("RFID Data is available on a port  ttyS0 \r");
  const uint8_t* b = reader_frame;
  printf("size:%d data_byte:%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n", size,
         b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
  if (IsRfidDisabled()) {
    memset(reader_frame, 0, sizeof reader_frame);
    return;
  }
  if (!IsCardFrame(reader_frame)) {
    size_t have = size > 0 ? static_cast<size_t>(size) : 0;
    size_t at = HeaderStartAfter(reader_frame, have);
    if (at > 0) {
      memmove(reader_frame, reader_frame + at, have - at);
      memset(reader_frame + have - at, 0, sizeof reader_frame - (have - at));
      frame_kept = have - at;
    }
    return;
  }
  HandleCardFrame();
  memset(reader_frame, 0, sizeof reader_frame);
}

// The reader's rounds are the daemon's only clock: a save that a poll put
// off is made here once it may start, so a replaced card stops opening the
// door without another poll. Also while an event is pending: a card held on
// a reader that repeats its frame keeps one pending for as long as it lies
// there. Between swipes, never inside one.
static void SaveWhatIsOwed() {
  LockState();
  MakeOwedSave(MonotonicMs());
  UnlockState();
}

void* SerialReaderThread(void* unused) {
  (void)unused;
  puts("RFID Waiting for data on serial ports\r");
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(serial_fd, &read_set);
    struct timeval timeout = {0, 500000};
    int ready = select(serial_fd + 1, &read_set, nullptr, nullptr, &timeout);
    if (ready < 0) {
      puts("RFID A select error occured.. exiting\r");
      exit(-1);
    }
    if (ready == 0) {
      SaveWhatIsOwed();
      continue;
    }
    if (!FD_ISSET(serial_fd, &read_set)) {
      puts("RFID Unexpected fd from select... exiting\r");
      exit(-1);
    }
    int count =
        static_cast<int>(read(serial_fd, reader_frame + frame_kept, kReaderFrameSize - frame_kept));
    HandleRead(count);
    // A line that is never quiet for half a second must not hold off a save.
    SaveWhatIsOwed();
    // A hung-up line is readable at once, for ever: one round a second.
    if (count <= 0) sleep(1);
  }
}
