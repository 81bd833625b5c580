// Arbitrary authorisation files through the card table loader, the same
// bytes line by line through StoreLoadedLine, and in pieces of every size
// through FeedAuthLoad, which must give the same table and checksum: the
// file load reads 4096 bytes at a time, so most inputs would never cut a
// line there.
//
// Every slot must end up a NUL-terminated string of at most ten characters
// with only NULs behind it, holding the start of its line: line i (its line
// feed included) of at most 12 bytes gives slot i its bytes up to the line
// feed or the first NUL, ten at most; a longer line leaves the slot empty.
//
// The file is an in-memory one made once and opened through /proc by its
// path; a file made and removed on disk for every input cost most of a run.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cards/card_table.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

int file_fd = -1;
char file_path[32];
char* slot = nullptr;  // exact size, so an overrun is caught
// The table fed in pieces; only the slots a load reached are ever non-zero.
char (*pieces_table)[kCardSlotSize] = nullptr;

// Plain loops rather than strnlen and memcmp, and no sanitizer checks: it
// only reads a slot and a line, and the interceptors, the fuzzer's hooks and
// the checks of every load cost more than the few bytes compared.
__attribute__((no_sanitize("address", "undefined"))) void CheckSlot(const char* got,
                                                                    const uint8_t* line, size_t n) {
  size_t len = 0;
  while (len < kCardSlotSize && got[len] != '\0') len++;
  FUZZ_CHECK(len <= 10);
  for (size_t i = len; i < kCardSlotSize; i++) FUZZ_CHECK(got[i] == '\0');
  size_t want = 0;
  if (n <= 12) {
    size_t body = n > 0 && line[n - 1] == '\n' ? n - 1 : n;
    while (want < body && want < 10 && line[want] != '\0') want++;
  }
  FUZZ_CHECK(len == want);
  for (size_t i = 0; i < len; i++) FUZZ_CHECK(got[i] == static_cast<char>(line[i]));
}

__attribute__((no_sanitize("address", "undefined"))) bool SameBytes(const uint8_t* a, size_t a_n,
                                                                    const uint8_t* b, size_t b_n) {
  if (b == nullptr || a_n != b_n) return false;
  for (size_t i = 0; i < a_n; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void ReplaceFile(const uint8_t* data, size_t size) {
  FUZZ_CHECK(ftruncate(file_fd, static_cast<off_t>(size)) == 0);
  size_t at = 0;
  while (at < size) {
    ssize_t n = pwrite(file_fd, data + at, size - at, static_cast<off_t>(at));
    FUZZ_CHECK(n > 0);
    at += static_cast<size_t>(n);
  }
}

// Reads only inside the table, so without the sanitizers' check of every
// load: the rest of the table is most of it.
__attribute__((no_sanitize("address", "undefined"))) bool SlotsEmptyFrom(int first) {
  const char* p = card_table[first];
  const char* end = &card_table[0][0] + sizeof card_table;
  uint64_t any = 0;
  for (; p + 8 <= end; p += 8) {
    uint64_t word;
    memcpy(&word, p, 8);
    any |= word;
  }
  for (; p < end; p++) any |= static_cast<unsigned char>(*p);
  return any == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  FUZZ_CHECK(freopen("/dev/null", "w", stdout) != nullptr);
  file_fd = memfd_create("rfid_auth", MFD_CLOEXEC);
  FUZZ_CHECK(file_fd >= 0);
  snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_fd);
  FUZZ_CHECK(access(file_path, R_OK | W_OK) == 0);
  slot = new char[kCardSlotSize];
  pieces_table = new char[kCardSlots][kCardSlotSize]();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReplaceFile(data, size);
  // Stale slots from the last input must not survive a load.
  memset(card_table, 'x', sizeof card_table);
  LoadRfidAuthFrom(file_path);

  // Lines as getline cuts them: through each line feed, the rest last.
  size_t at = 0;
  int line = 0;
  const uint8_t* last = nullptr;
  size_t last_n = 0;
  while (at < size) {
    size_t n = 0;
    while (at + n < size && data[at + n] != '\n') n++;
    if (at + n < size) n++;
    const uint8_t* text = data + at;
    if (line < kCardSlots) CheckSlot(card_table[line], text, n);
    // The same line again gives the same slot: files are mostly runs of
    // one line, and the call is the cost of each.
    if (!SameBytes(text, n, last, last_n)) {
      memset(slot, 'x', kCardSlotSize);
      StoreLoadedLine(slot, reinterpret_cast<const char*>(text), n);
      CheckSlot(slot, text, n);
      last = text;
      last_n = n;
    }
    at += n;
    line++;
  }
  if (line < kCardSlots) FUZZ_CHECK(SlotsEmptyFrom(line));

  // Piece sizes from 1 to 256, taken from the input itself.
  AuthLoad load;
  StartAuthLoad(&load);
  size_t taken = 0;
  for (size_t i = 0; taken < size; i++) {
    size_t piece = 1 + static_cast<size_t>(data[i % size]);
    if (piece > size - taken) piece = size - taken;
    size_t got =
        FeedAuthLoad(&load, pieces_table, reinterpret_cast<const char*>(data) + taken, piece);
    FUZZ_CHECK(got <= piece);
    taken += got;
    if (got < piece) break;  // the table is full
  }
  EndAuthLoad(&load, pieces_table);
  FUZZ_CHECK(load.slot == (line < kCardSlots ? line : kCardSlots));
  FUZZ_CHECK(load.summed == static_cast<off_t>(taken));
  size_t reached = static_cast<size_t>(load.slot) * kCardSlotSize;
  FUZZ_CHECK(SameBytes(reinterpret_cast<const uint8_t*>(pieces_table), reached,
                       reinterpret_cast<const uint8_t*>(card_table), reached));
  memset(pieces_table, 0, reached);
  return 0;
}
