// Arbitrary first lines of the card-check and reader-control scripts through
// their interpretation. The bytes are cut and NUL-terminated as the queries
// read them (255 and 127 bytes at most) into buffers of exactly the queries'
// sizes, so a read past the answer is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scripts/queries.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr int kUntouched = 0x5A5A5A5A;

char* Answer(const uint8_t* data, size_t size, size_t buffer_size) {
  char* answer = new char[buffer_size];
  memset(answer, 0, buffer_size);
  memcpy(answer, data, size < buffer_size - 1 ? size : buffer_size - 1);
  return answer;
}

void CardAnswer(const uint8_t* data, size_t size) {
  char* answer = Answer(data, size, kCardAnswerSize);
  int user = kUntouched;
  int accepted = InterpretCardAnswer(answer, &user);
  FUZZ_CHECK(accepted == 0 || accepted == 1);
  if (accepted == 0) FUZZ_CHECK(user == kUntouched);
  if (strncmp(answer, "OK", 2) == 0) FUZZ_CHECK(accepted == 1 && user == 1);
  if (strncmp(answer, "Error", 5) == 0 || strlen(answer) <= 1) FUZZ_CHECK(accepted == 0);
  // The same answer always means the same.
  int again = kUntouched;
  FUZZ_CHECK(InterpretCardAnswer(answer, &again) == accepted && again == user);
  delete[] answer;
}

void ControlAnswer(const uint8_t* data, size_t size) {
  char* answer = Answer(data, size, kControlAnswerSize);
  int off = InterpretControlAnswer(answer);
  FUZZ_CHECK(off == 0 || off == 1);
  if (strncmp(answer, "ENABLE", 6) == 0) FUZZ_CHECK(off == 0);
  if (strncmp(answer, "DISABLE", 7) == 0) FUZZ_CHECK(off == 1);
  delete[] answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CardAnswer(data, size);
  ControlAnswer(data, size);
  return 0;
}
