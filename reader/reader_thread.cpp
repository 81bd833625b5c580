#include "reader/reader_thread.h"

#include <pthread.h>
#include <sys/ioctl.h>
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

long long RestWaitMs(bool read_filled, long long came_from, long long now) {
  if (!read_filled || came_from < 0) return -1;
  long long left = came_from + kLineQuietMs - now;
  return left >= 0 ? left : -1;
}

void SeeDrained(LineSeen* seen, long long at) {
  seen->drained_at = at;
  seen->ahead_at = -1;
}

void SeeRead(LineSeen* seen, int count, int queued_after, long long read_at) {
  if (seen->ahead_at >= 0) {
    seen->ahead_left -= count > 0 ? count : 0;
    if (seen->ahead_left <= 0) SeeDrained(seen, seen->ahead_at);
  }
  if (queued_after == 0) {
    SeeDrained(seen, read_at);
  } else if (queued_after > 0 && (seen->ahead_at < 0 || queued_after <= seen->ahead_left)) {
    seen->ahead_at = read_at;
    seen->ahead_left = queued_after;
  }
}

long long LastByteCameFrom(const LineSeen& seen, int queued, size_t asked, long long read_at) {
  if (queued < 0 || static_cast<size_t>(queued) < asked) return read_at;
  if (seen.ahead_at >= 0 && static_cast<size_t>(seen.ahead_left) < asked) return seen.ahead_at;
  return seen.drained_at;
}

static LineSeen line_seen;

// Bytes in the line's input queue, -1 when it can't tell.
static int QueuedBytes() {
  int queued = 0;
  return ioctl(serial_fd, FIONREAD, &queued) == 0 ? queued : -1;
}

// A select on the line alone for up to ms. One that begins with the queue
// empty ends as the first byte comes, if one does.
static int WaitForLine(fd_set* read_set, long ms) {
  bool queue_was_empty = QueuedBytes() == 0;
  FD_ZERO(read_set);
  FD_SET(serial_fd, read_set);
  struct timeval timeout = {static_cast<time_t>(ms / 1000),
                            static_cast<suseconds_t>(ms % 1000 * 1000)};
  int ready = select(serial_fd + 1, read_set, nullptr, nullptr, &timeout);
  if (queue_was_empty) SeeDrained(&line_seen, MonotonicMs());
  return ready;
}

// Whether the line brings a byte within wait_ms (-1: no wait, no byte).
static bool LineReadableWithin(long long wait_ms) {
  if (wait_ms < 0) return false;
  // At most kLineQuietMs: in 32 bits, as a 64-bit division needs libgcc_s on 32-bit ARM.
  long ms = wait_ms > kLineQuietMs ? static_cast<long>(kLineQuietMs) : static_cast<long>(wait_ms);
  fd_set read_set;
  return WaitForLine(&read_set, ms) > 0;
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
// came_from the earliest its last byte can have come (-1: not known).
static void HandleRead(const uint8_t* got, int count, size_t asked, long long came_from) {
  size_t have = PlaceReaderRead(reader_frame, kept_from, frame_kept, got,
                                count > 0 ? static_cast<size_t>(count) : 0);
  frame_kept = 0;
  int size = count > 0 ? static_cast<int>(have) : count;
  size_t start = 0;
  ReaderRead what = JudgeReaderRead(reader_frame, have, &start);
  // Looked at first: anything done before would hide when the rest came.
  bool rest_in_time =
      what == ReaderRead::kHeaderStart &&
      LineReadableWithin(RestWaitMs(count == static_cast<int>(asked), came_from, MonotonicMs()));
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
    int ready = WaitForLine(&read_set, 500);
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
    int queued = QueuedBytes();
    int count = static_cast<int>(read(serial_fd, got, asked));
    long long read_at = MonotonicMs();
    long long came_from = LastByteCameFrom(line_seen, queued, asked, read_at);
    // What comes while this pass runs its scripts comes after this.
    SeeRead(&line_seen, count, QueuedBytes(), read_at);
    HandleRead(got, count, asked, came_from);
    // A line that is never quiet for half a second must not hold off a save.
    SaveWhatIsOwed();
    // A hung-up line is readable at once, for ever: one round a second.
    if (count <= 0) sleep(1);
  }
}
