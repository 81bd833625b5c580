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

static unsigned Word(const uint8_t* m, int at) { return m[at] * 256u + m[at + 1]; }

static void RelayCommand(int sock, const uint8_t* m) {
  puts("rfid get relay control, return ack");
  // The shell starts the script in the background and ends at once.
  if (m[4] == kRelayOn) RunScript(kRelayCommand);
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
  FillCheckBytes(reply, sizeof reply);
  SendReply(sock, reply, sizeof reply);
}

static void ReportCommand(int sock, uint8_t request_address) {
  uint8_t report[kEventFrameSize];
  LockState();
  if (!event_pending) {
    SaveOnIdlePoll(MonotonicMs());
    UnlockState();
    SendReply(sock, ack_frame, sizeof ack_frame);
    return;
  }
  WantSaveWhenChanged();
  FillTimeBlock(event_frame);
  event_frame[kEventAddress1] = request_address;
  event_frame[kEventAddress2] = request_address;
  event_frame[kEventAddress3] = request_address;
  FillCheckBytes(event_frame, kEventFrameSize);
  memcpy(report, event_frame, sizeof report);
  UnlockState();
  puts("rfid get report last event, repost last event");
  SendReply(sock, report, sizeof report);
}

static void RemoveCommand(int sock) {
  puts("rfid get remove laste event, return ack");
  LockState();
  event_pending = 0;
  WantSaveWhenChanged();
  UnlockState();
  SendReply(sock, ack_frame, sizeof ack_frame);
}

static void SetCardCommand(int sock, const uint8_t* m) {
  puts("rfid get Setting Card Content, return ack");
  printf("rfid AddrH:%02X L:%02X, SiteH:%02X L:%02X, CardH:%02X L:%02X\n", m[4], m[5], m[6], m[7],
         m[8], m[9]);
  unsigned user = Word(m, 4), high = Word(m, 6), low = Word(m, 8);
  printf("rfid userID:%u Site:%u Card:%u\n", user, high, low);
  LockState();
  StoreCardNumber(user, high, low);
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
  // The receive loop leaves every byte past read_size at 0, so the fixed
  // payload places below are always inside the 2000-byte buffer.
  (void)read_size;
  const uint8_t* m = client_message;
  switch (m[3]) {
    case kCmdAck:
      SendReply(sock, ack_frame, sizeof ack_frame);
      return 1;
    case kCmdRelay:
      RelayCommand(sock, m);
      return 1;
    case kCmdWriteClock:
      puts("rfid get Write real time clock, return ack");
      SendReply(sock, ack_frame, sizeof ack_frame);
      return 1;
    case kCmdReadClock:
      ReadClockCommand(sock, request_address);
      return 1;
    case kCmdReport:
      ReportCommand(sock, request_address);
      return 1;
    case kCmdRemove:
      RemoveCommand(sock);
      return 1;
    case kCmdSetCard:
      SetCardCommand(sock, m);
      return 1;
    case kCmdClear:
      ClearCommand(sock);
      return 1;
    default:
      return 0;
  }
}
