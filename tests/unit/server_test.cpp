#include "controller/server.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(ClassifyMessage, HeaderTest) {
  struct Case {
    std::vector<uint8_t> bytes;
    MessageKind kind;
  } cases[] = {
      {{0x7E, 0x04, 0x01, 0x20, 0xDE, 0xFF}, kMessageAccepted},
      {{0x7E, 0x04, 0x01, 0x20, 0xDE}, kMessageAccepted},  // sum byte not yet here
      {{0x7E, 0x04, 0x01, 0x20}, kMessageShort},           // equal counts as short
      {{0x7E, 0x05, 0x01, 0x20}, kMessageShort},
      {{0x7E}, kMessageAccepted},  // length byte past the message reads as 0
      {{0x41, 0x42, 0x43}, kMessageDropped},
      {{0x7E, 0xFF, 0x01, 0x20, 0x00, 0x00}, kMessageShort},
  };
  for (const auto& c : cases) {
    uint8_t buf[kClientMessageSize] = {};
    std::copy(c.bytes.begin(), c.bytes.end(), buf);
    EXPECT_EQ(ClassifyMessage(buf, static_cast<int>(c.bytes.size())), c.kind)
        << "first bytes " << int(c.bytes[0]) << " size " << c.bytes.size();
  }
}

std::string PrintfDump(const uint8_t* m, int n) {
  std::string out;
  char item[32];
  for (int i = 0; i < n; i++) {
    snprintf(item, sizeof item, "[%d]=0x%02X, ", i, m[i]);
    out += item;
  }
  return out + "\n";
}

TEST(FormatDumpItems, MatchesThePrintfFormatAtEverySize) {
  uint8_t message[kClientMessageSize];
  for (int i = 0; i < kClientMessageSize; i++) message[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<char> out(kClientMessageSize * 13 + 2);
  for (int n : {1, 6, 9, 10, 11, 99, 100, 101, 999, 1000, 1999, 2000}) {
    size_t len = FormatDumpItems(message, 0, n, true, out.data());
    EXPECT_EQ(std::string(out.data(), len), PrintfDump(message, n)) << n;
  }
}

TEST(FormatDumpItems, SlicesJoinToTheWholeLine) {
  uint8_t message[600];
  for (int i = 0; i < 600; i++) message[i] = static_cast<uint8_t>(255 - i);
  std::vector<char> out(600 * 13 + 2);
  std::string joined;
  for (int first = 0; first < 600; first += 256) {
    int count = std::min(256, 600 - first);
    size_t len = FormatDumpItems(message, first, count, first + count == 600, out.data());
    joined.append(out.data(), len);
  }
  EXPECT_EQ(joined, PrintfDump(message, 600));
}

TEST(AcceptErrors, FatalOnlyWhenTheListenerItselfIsUnusable) {
  for (int err : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP, EFAULT}) {
    EXPECT_TRUE(AcceptErrorIsFatal(err)) << err;
    EXPECT_FALSE(AcceptErrorNeedsPause(err)) << err;
  }
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_FALSE(AcceptErrorIsFatal(err)) << err;
    EXPECT_TRUE(AcceptErrorNeedsPause(err)) << err;
  }
  for (int err : {ECONNABORTED, EINTR, EPROTO, EPERM, ENETDOWN, EHOSTUNREACH}) {
    EXPECT_FALSE(AcceptErrorIsFatal(err)) << err;
    EXPECT_FALSE(AcceptErrorNeedsPause(err)) << err;
  }
}

}  // namespace
