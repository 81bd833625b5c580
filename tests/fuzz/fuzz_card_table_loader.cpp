// Arbitrary authorisation files through the card table loader, and the same
// bytes line by line through StoreLoadedLine.
//
// Every slot must end up a NUL-terminated string of at most ten characters
// with only NULs behind it, holding the start of its line: line i (its line
// feed included) of at most 12 bytes gives slot i its bytes up to the line
// feed or the first NUL, ten at most; a longer line leaves the slot empty.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cards/card_table.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void CheckSlot(const char* slot, const uint8_t* line, size_t n) {
  size_t len = strnlen(slot, kCardSlotSize);
  FUZZ_CHECK(len <= 10);
  for (size_t i = len; i < kCardSlotSize; i++) FUZZ_CHECK(slot[i] == '\0');
  size_t want = 0;
  if (n <= 12) {
    size_t body = n > 0 && line[n - 1] == '\n' ? n - 1 : n;
    while (want < body && want < 10 && line[want] != '\0') want++;
  }
  FUZZ_CHECK(len == want);
  FUZZ_CHECK(memcmp(slot, line, len) == 0);
}

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    FUZZ_CHECK(n > 0);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  FUZZ_CHECK(freopen("/dev/null", "w", stdout) != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/cardlink-fuzz-auth-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  WriteAll(fd, data, size);
  FUZZ_CHECK(close(fd) == 0);
  // Stale slots from the last input must not survive a load.
  memset(card_table, 'x', sizeof card_table);
  LoadRfidAuthFrom(path);
  unlink(path);

  // Lines as getline cuts them: through each line feed, the rest last.
  size_t at = 0;
  int line = 0;
  char* slot = new char[kCardSlotSize];  // exact size, so an overrun is caught
  while (at < size) {
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data + at, '\n', size - at));
    size_t n = end ? static_cast<size_t>(end - (data + at)) + 1 : size - at;
    if (line < kCardSlots) CheckSlot(card_table[line], data + at, n);
    memset(slot, 'x', kCardSlotSize);
    StoreLoadedLine(slot, reinterpret_cast<const char*>(data + at), n);
    CheckSlot(slot, data + at, n);
    at += n;
    line++;
  }
  delete[] slot;
  static const char kEmpty[kCardSlots][kCardSlotSize] = {};
  if (line < kCardSlots) {
    size_t rest = static_cast<size_t>(kCardSlots - line) * kCardSlotSize;
    FUZZ_CHECK(memcmp(card_table[line], kEmpty, rest) == 0);
  }
  return 0;
}
