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
// of a header past its first byte and the line brings more within its
// inter-byte timeout, those bytes (frame_kept of them, from kept_from) wait
// for the next read to complete them.
static uint8_t reader_frame[kReaderFrameSize];
static size_t kept_from = 0;
static size_t frame_kept = 0;

long long RestWaitMs(bool read_filled, long long read_at, long long now) {
  if (!read_filled) return -1;
  long long left = read_at + kLineQuietMs - now;
  return left > 0 ? left : 0;
}

// Whether the line brings a byte within wait_ms (-1: no wait, no byte).
static bool LineReadableWithin(long long wait_ms) {
  if (wait_ms < 0) return false;
  // At most kLineQuietMs: in 32 bits, as a 64-bit division needs libgcc_s on 32-bit ARM.
  long ms = wait_ms > kLineQuietMs ? static_cast<long>(kLineQuietMs) : static_cast<long>(wait_ms);
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(serial_fd, &read_set);
  struct timeval timeout = {static_cast<time_t>(ms / 1000),
                            static_cast<suseconds_t>(ms % 1000 * 1000)};
  return select(serial_fd + 1, &read_set, nullptr, nullptr, &timeout) > 0;
}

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

// One pass over a read: count is its result, asked what it asked for,
// read_at the moment it returned.
static void HandleRead(const uint8_t* got, int count, size_t asked, long long read_at) {
  size_t have = PlaceReaderRead(reader_frame, kept_from, frame_kept, got,
                                count > 0 ? static_cast<size_t>(count) : 0);
  frame_kept = 0;
  int size = count > 0 ? static_cast<int>(have) : count;
  size_t start = 0;
  ReaderRead what = JudgeReaderRead(reader_frame, have, &start);
  // Looked at first: anything done before would hide when the rest came.
  bool rest_in_time =
      what == ReaderRead::kHeaderStart &&
      LineReadableWithin(RestWaitMs(count == static_cast<int>(asked), read_at, MonotonicMs()));
  puts("RFID Data is available on a port  ttyS0 \r");
  const uint8_t* b = reader_frame;
  printf("size:%d data_byte:%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n", size,
         b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
  // Neither is a card, whatever the switch says: no query, which would cap
  // the line at ten reads a second. A header's start is asked about once the
  // read that completes it makes a card.
  if (what == ReaderRead::kNoise) return;
  if (what == ReaderRead::kHeaderStart) {
    // Bytes that would wait out the line's quiet stay as read: the next
    // read is a frame of its own.
    if (rest_in_time) {
      kept_from = start;
      frame_kept = have - start;
    }
    return;
  }
  if (IsRfidDisabled()) {
    memset(reader_frame, 0, sizeof reader_frame);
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
    uint8_t got[kReaderFrameSize];
    size_t asked = kReaderFrameSize - frame_kept;
    int count = static_cast<int>(read(serial_fd, got, asked));
    HandleRead(got, count, asked, MonotonicMs());
    // A line that is never quiet for half a second must not hold off a save.
    SaveWhatIsOwed();
    // A hung-up line is readable at once, for ever: one round a second.
    if (count <= 0) sleep(1);
  }
}
