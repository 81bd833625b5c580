/*
 * Answers one controller request: HandleControllerCommand picks a branch by byte 3, and each known
 * code sends exactly one reply, either the fixed ack_frame or a frame completed in a local buffer.
 * Request bounds the payload reads by the received size. Handlers that touch the pending event or
 * the card table do so between LockState and UnlockState and send only after unlocking, so a slow
 * peer does not hold up other threads waiting for the state.
 */
#include "controller/commands.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "builtin/unit_names.h"
#include "cards/card_table.h"
#include "cards/save_schedule.h"
#include "clock/monotonic.h"
#include "frames/frames.h"
#include "scripts/runner.h"
#include "state/shared_state.h"

void SendReply(int sock, const uint8_t* frame, size_t n) {
  // The result is not looked at: a lost reply shows as a closed connection
  // at the next receive.
  (void)!send(sock, frame, n, MSG_NOSIGNAL);
}

// A request's bytes: those past its size read as 0, as for a frame cut short.
struct Request {
  const uint8_t* bytes;
  int size;
};

static uint8_t At(const Request& r, int at) { return at < r.size ? r.bytes[at] : 0; }
// High byte first: 01 02 gives 258, and 01 with its second byte cut off gives 256.
static unsigned Word(const Request& r, int at) { return At(r, at) * 256u + At(r, at + 1); }

static void RelayCommand(int sock, const Request& r) {
  puts("rfid get relay control, return ack");
  // The shell starts the script in the background and ends at once.
  if (At(r, 4) == kRelayOn) RunScript(kRelayCommand);
  // Filled in on the stack, so the shared template stays as it is for other connections' threads.
  uint8_t reply[kRelayReplySize];
  memcpy(reply, relay_reply_frame, sizeof reply);
  FillCheckBytes(reply, sizeof reply);
  SendReply(sock, reply, sizeof reply);
}

static void ReadClockCommand(int sock, uint8_t request_address) {
  puts("rfid get read real time, return ack");
  uint8_t reply[kClockReplySize];
  memcpy(reply, clock_reply_frame, sizeof reply);
  FillTimeBlock(reply);
  reply[4] = request_address;
  // Comes last, once the time and the address are in place.
  FillCheckBytes(reply, sizeof reply);
  SendReply(sock, reply, sizeof reply);
}

static void PollCommand(int sock, uint8_t request_address) {
  uint8_t report[kEventFrameSize];
  LockState();
  // With nothing to report, the poll is used as a quiet moment for a save and gets a plain ack.
  if (!event_pending) {
    SaveOnIdlePoll(MonotonicMs());
    UnlockState();
    SendReply(sock, ack_frame, sizeof ack_frame);
    return;
  }
  OweSaveIfDirty();
  FillTimeBlock(event_frame);
  event_frame[kEventAddress1] = request_address;
  event_frame[kEventAddress2] = request_address;
  event_frame[kEventAddress3] = request_address;
  FillCheckBytes(event_frame, kEventFrameSize);
  // Copied under the lock: once it is released, another thread may change event_frame while this
  // reply is being sent.
  memcpy(report, event_frame, sizeof report);
  UnlockState();
  puts("rfid get report last event, repost last event");
  SendReply(sock, report, sizeof report);
}

static void RemoveCommand(int sock) {
  puts("rfid get remove laste event, return ack");
  LockState();
  // PollCommand leaves the flag set, so an event whose report was lost can be reported again until
  // this command clears it.
  event_pending = 0;
  OweSaveIfDirty();
  UnlockState();
  SendReply(sock, ack_frame, sizeof ack_frame);
}

static void SetCardCommand(int sock, const Request& r) {
  puts("rfid get Setting Card Content, return ack");
  printf("rfid AddrH:%02X L:%02X, SiteH:%02X L:%02X, CardH:%02X L:%02X\n", At(r, 4), At(r, 5),
         At(r, 6), At(r, 7), At(r, 8), At(r, 9));
  // Bytes 4 to 9 of 00 05 00 0C 30 39 give user 5, high 12 and low 12345.
  unsigned user = Word(r, 4), high = Word(r, 6), low = Word(r, 8);
  printf("rfid userID:%u Site:%u Card:%u\n", user, high, low);
  LockState();
  StoreCardNumber(user, high, low);
  // Noted under the same lock as the change, so no other holder of the lock sees one without the
  // other.
  NoteTableChanged();
  UnlockState();
  SendReply(sock, ack_frame, sizeof ack_frame);
}

static void ClearCommand(int sock) {
  puts("rfid get Reset Anti-pass-back, return ack");
  LockState();
  ClearCardTable();
  NoteTableChanged();
  UnlockState();
  SendReply(sock, ack_frame, sizeof ack_frame);
}

int HandleControllerCommand(int sock, const uint8_t* client_message, int read_size,
                            uint8_t request_address) {
  const Request r = {client_message, read_size};
  switch (At(r, 3)) {
    case kCmdAck:
      SendReply(sock, ack_frame, sizeof ack_frame);
      return 1;
    case kCmdRelay:
      RelayCommand(sock, r);
      return 1;
    case kCmdWriteClock:
      puts("rfid get Write real time clock, return ack");
      SendReply(sock, ack_frame, sizeof ack_frame);
      return 1;
    case kCmdReadClock:
      ReadClockCommand(sock, request_address);
      return 1;
    case kCmdPoll:
      PollCommand(sock, request_address);
      return 1;
    case kCmdRemove:
      RemoveCommand(sock);
      return 1;
    case kCmdSetCard:
      SetCardCommand(sock, r);
      return 1;
    case kCmdClear:
      ClearCommand(sock);
      return 1;
    default:
      // Nothing has been sent here; HandleMessage takes the 0 as its cue to log the code and send
      // the ack itself.
      return 0;
  }
}
