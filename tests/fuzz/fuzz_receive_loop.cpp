// Arbitrary messages through the receive loop's entry and the command set,
// with the real card table save going to a private tmpfs over /mnt.
//
// Input: byte 0 holds flags (bit 0: an event is pending before the first
// message). Then messages, each a two-byte big-endian L followed by its
// bytes: the message gets L % 2000 + 1 of them, fewer where the input ends.
//
// Every reply is read back and checked against the frame rule and against a
// small model of what each request must do (event pending, card slots, save
// due, relay start), independent of the daemon's own constants.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cards/card_table.h"
#include "cards/save_schedule.h"
#include "controller/commands.h"
#include "controller/server.h"
#include "state/shared_state.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/private_mnt.h"
#include "tests/fuzz/stub_runner.h"

namespace {

constexpr size_t kMessageSize = 2000;
constexpr const char* kAuth = "/mnt/nand1-2/kelmor/conf/rfid_auth";

int daemon_end = -1;  // what HandleMessage writes to
int our_end = -1;     // where the replies are read back
// Exactly 2000 bytes on the heap, so a read past the buffer is caught; made
// once, as a fresh one for every input cost a page fault.
uint8_t* buffer = nullptr;

char model_table[10000][11];
bool model_pending = false;
bool model_dirty = false;
bool model_saved_once = false;

// Room for far more than one reply: more is a fault in itself. A short read
// took all that was queued; the queue's end is checked once per input,
// which saves a call per message.
char reply_buf[4096];

size_t ReadAllReplies() {
  ssize_t n = recv(our_end, reply_buf, sizeof reply_buf, MSG_DONTWAIT);
  if (n < 0) {
    FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK);
    return 0;
  }
  FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < sizeof reply_buf);
  return static_cast<size_t>(n);
}

void CheckNoReplyLeft() {
  char byte;
  ssize_t n = recv(our_end, &byte, 1, MSG_DONTWAIT);
  FUZZ_CHECK(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// The whole list fits: 10000 slots of ten characters and a line feed.
char file_buf[10000 * 11 + 1];

size_t ReadFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t size = 0;
  ssize_t n;
  while ((n = read(fd, file_buf + size, sizeof file_buf - size)) > 0) {
    size += static_cast<size_t>(n);
  }
  FUZZ_CHECK(n == 0);
  FUZZ_CHECK(size < sizeof file_buf);  // anything past the last slot is a fault
  close(fd);
  return size;
}

// The frame rule: 7E, length byte n-2, address 0, a known type, XOR and sum.
void CheckFrame(const uint8_t* r, size_t n) {
  FUZZ_CHECK(n == 6 || n == 11 || n == 19 || n == 31);
  FUZZ_CHECK(r[0] == 0x7E);
  FUZZ_CHECK(r[1] == n - 2);
  FUZZ_CHECK(r[2] == 0x00);
  FUZZ_CHECK(r[3] == 0x03 || r[3] == 0x04 || r[3] == 0x0B);
  uint8_t x = 0xFF;
  for (size_t i = 2; i < n - 2; i++) x ^= r[i];
  FUZZ_CHECK(r[n - 2] == x);
  unsigned sum = 0;
  for (size_t i = 2; i < n - 1; i++) sum += r[i];
  FUZZ_CHECK(r[n - 1] == (sum & 0xFF));
}

void CheckTimeBlock(const uint8_t* r) {
  FUZZ_CHECK(r[5] < 60 && r[6] < 60 && r[7] < 24);
  FUZZ_CHECK(r[8] >= 1 && r[8] <= 7);
  FUZZ_CHECK(r[9] >= 1 && r[9] <= 31);
  FUZZ_CHECK(r[10] >= 1 && r[10] <= 12);
}

// The one reply an accepted request must get, by its command byte.
void CheckReply(const uint8_t* m, const char* reply, size_t n, bool pending) {
  static const uint8_t kAck[] = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};
  static const uint8_t kRelay[] = {0x7E, 0x09, 0x00, 0x03, 0x01, 0x66,
                                   0x01, 0x00, 0x00, 0x9A, 0x05};
  const uint8_t* r = reinterpret_cast<const uint8_t*>(reply);
  FUZZ_CHECK(n >= 2 && n == static_cast<size_t>(r[1]) + 2u);  // exactly one frame
  CheckFrame(r, n);
  uint8_t address = m[2];
  switch (m[3]) {
    case 0x21:
      FUZZ_CHECK(n == sizeof kRelay && memcmp(r, kRelay, n) == 0);
      break;
    case 0x24:
      FUZZ_CHECK(n == 19 && r[3] == 0x03 && r[4] == address);
      FUZZ_CHECK(memcmp(r + 12, "\x66\x01\x01\x00\x22", 5) == 0);
      CheckTimeBlock(r);
      break;
    case 0x25:
      if (pending) {
        FUZZ_CHECK(n == 31 && (r[3] == 0x03 || r[3] == 0x0B));
        FUZZ_CHECK(r[4] == address && r[12] == address && r[21] == address);
        CheckTimeBlock(r);
        break;
      }
      FUZZ_CHECK(n == sizeof kAck && memcmp(r, kAck, n) == 0);
      break;
    default:
      FUZZ_CHECK(n == sizeof kAck && memcmp(r, kAck, n) == 0);
      break;
  }
}

// What an accepted request does to the state besides its reply.
// saved: the request was an idle poll that saved the list.
void ApplyToModel(const uint8_t* m, bool saved) {
  switch (m[3]) {
    case 0x25:
      if (saved) model_dirty = false;
      break;
    case 0x37:
      model_pending = false;
      break;
    case 0x83: {
      unsigned user = m[4] * 256u + m[5];
      if (user < 10000) {
        snprintf(model_table[user], sizeof model_table[user], "%05u%05u", m[6] * 256u + m[7],
                 m[8] * 256u + m[9]);
      }
      model_dirty = true;
      break;
    }
    case 0x86:
      memset(model_table, 0, sizeof model_table);
      model_dirty = true;
      break;
    default:
      break;
  }
}

// memcmp without the sanitizer's interceptor and the fuzzer's hook: called
// for every slot of a save and for the whole table, on memory known whole.
__attribute__((no_sanitize("address", "undefined"))) bool SameBytes(const void* a, const void* b,
                                                                    size_t n) {
  const char* p = static_cast<const char*>(a);
  const char* q = static_cast<const char*>(b);
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, p + i, 8);
    memcpy(&y, q + i, 8);
    diff |= x ^ y;
  }
  for (; i < n; i++) diff |= static_cast<unsigned char>(p[i] ^ q[i]);
  return diff == 0;
}

void CheckSavedFile() {
  // Every slot up to the last filled one, an empty one as a bare line feed.
  int last = 9999;
  while (last >= 0 && model_table[last][0] == '\0') last--;
  size_t size = ReadFile(kAuth);
  size_t at = 0;
  for (int i = 0; i <= last; i++) {
    size_t len = strlen(model_table[i]);
    FUZZ_CHECK(size - at >= len + 1);
    FUZZ_CHECK(SameBytes(file_buf + at, model_table[i], len) && file_buf[at + len] == '\n');
    at += len + 1;
  }
  FUZZ_CHECK(at == size);
  FUZZ_CHECK(access("/mnt/nand1-2/kelmor/conf/rfid_auth.tmp", F_OK) != 0);
  FUZZ_CHECK(access("/mnt/nand1-2/kelmor/conf/_rfid_auth", F_OK) != 0);
}

void RunOneMessage(const uint8_t* data, size_t n) {
  memset(buffer, 0, kMessageSize);
  memcpy(buffer, data, n);
  int read_size = static_cast<int>(n);
  bool accepted = buffer[0] == 0x7E && read_size > buffer[1];
  bool relay_due = accepted && buffer[3] == 0x21 && buffer[4] == 0x84;
  bool saving = accepted && buffer[3] == 0x25 && !model_pending && model_dirty;
  // Saves start at most once a second, and these messages come far faster:
  // only the first save of an input is sure to happen at once.
  bool must_save = saving && !model_saved_once;
  int relays_before = stub_run_script_calls;

  HandleMessage(daemon_end, buffer, read_size);

  bool saved = saving && table_dirty == 0;
  FUZZ_CHECK(saved || !must_save);
  if (saved) model_saved_once = true;
  size_t reply_size = ReadAllReplies();
  if (accepted) {
    CheckReply(buffer, reply_buf, reply_size, model_pending);
    ApplyToModel(buffer, saved);
  } else {
    FUZZ_CHECK(reply_size == 0);
  }
  FUZZ_CHECK(stub_run_script_calls == relays_before + (relay_due ? 1 : 0));
  FUZZ_CHECK(stub_run_script_for_line_calls == 0);
  FUZZ_CHECK((event_pending != 0) == model_pending);
  FUZZ_CHECK((table_dirty != 0) == model_dirty);
  if (accepted && buffer[3] == 0x83) {
    unsigned user = buffer[4] * 256u + buffer[5];
    if (user < 10000) FUZZ_CHECK(memcmp(card_table[user], model_table[user], 11) == 0);
  }
  if (saved) CheckSavedFile();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  EnterPrivateMnt("fuzz_receive_loop");
  // The daemon logs every byte it receives.
  FUZZ_CHECK(freopen("/dev/null", "w", stdout) != nullptr);
  static char log_buf[1 << 16];
  FUZZ_CHECK(setvbuf(stdout, log_buf, _IOFBF, sizeof log_buf) == 0);
  pthread_mutex_init(&state_lock.mutex, nullptr);
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  daemon_end = sv[0];
  our_end = sv[1];
  buffer = new uint8_t[kMessageSize];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Each input starts from an empty table, nothing due and no old file.
  ClearCardTable();
  memset(model_table, 0, sizeof model_table);
  model_dirty = false;
  model_saved_once = false;
  ForgetLastSave();
  unlink(kAuth);
  LockState();
  event_pending = (data[0] & 0x01) ? 1 : 0;
  UnlockState();
  model_pending = event_pending != 0;

  size_t at = 1;
  while (at + 2 < size) {
    size_t want = ((data[at] << 8 | data[at + 1]) % kMessageSize) + 1;
    at += 2;
    size_t n = size - at < want ? size - at : want;
    RunOneMessage(data + at, n);
    at += n;
  }
  CheckNoReplyLeft();
  // Once per input: no slot changed that no request named.
  FUZZ_CHECK(SameBytes(card_table, model_table, sizeof model_table));
  return 0;
}
