/*
 * Checks the decisions a TCP server takes about its messages and connections, mostly as functions
 * of plain values; only the keepalive test opens a socket. A message is judged by its start byte
 * and length, and must also hold its command byte to count as activity. StepsSince measures ages
 * on a 32-bit counter that wraps, and PickIdlestConnection compares ages to choose one connection.
 * Other tables cover the number of connections allowed, the handling of accept errors, the text
 * dump of a message and the handler's stack size.
 */
#include "controller/server.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log/message_log.h"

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
    // The zeros matter for the lone 7E: its length byte reads as 0, and 1 byte received is more
    // than 0, so it is accepted. With a length of 4, 4 bytes are short and 5 are enough.
    uint8_t buf[kClientMessageSize] = {};
    std::copy(c.bytes.begin(), c.bytes.end(), buf);
    EXPECT_EQ(ClassifyMessage(buf, static_cast<int>(c.bytes.size())), c.kind)
        << "first bytes " << int(c.bytes[0]) << " size " << c.bytes.size();
  }
}

// Builds the expected text one item at a time with snprintf, as the reference for FormatDumpItems.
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
  // As 37 is odd, the bytes run through all 256 values before they repeat.
  for (int i = 0; i < kClientMessageSize; i++) message[i] = static_cast<uint8_t>(i * 37 + 11);
  // An item with a four-digit index, such as [1999]=0xFF with its comma and space, takes 13
  // characters; the 2 extra bytes leave room for the closing line feed.
  std::vector<char> out(kClientMessageSize * 13 + 2);
  // The sizes lie around the points where the index gains a digit: 10 items end at [9], 11 bring
  // in [10].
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
    // Slices of 256, 256 and 88 items. Indexes count from the start of the message, not of the
    // slice, and only the last slice may add the line feed.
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
  // Out of descriptors or memory: the waiting connection stays in the queue, so trying again
  // without a pause would spin.
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_FALSE(AcceptErrorIsFatal(err)) << err;
    EXPECT_TRUE(AcceptErrorNeedsPause(err)) << err;
  }
  // These neither end the listener nor call for a pause, so the next accept can follow at once.
  for (int err : {ECONNABORTED, EINTR, EPROTO, EPERM, ENETDOWN, EHOSTUNREACH}) {
    EXPECT_FALSE(AcceptErrorIsFatal(err)) << err;
    EXPECT_FALSE(AcceptErrorNeedsPause(err)) << err;
  }
}

TEST(ConnectionCap, SixtyFourAtMostAndFewerWhereALimitRequires) {
  constexpr unsigned long long kNone = ~0ull;
  struct Case {
    unsigned long long files, tasks;
    // Each limit gives a bound of its own and the lower one holds, but never less than 1, even for
    // a limit of 0. With 40 and 40, the files are halved to 20, which is below what the tasks
    // leave after their reserve.
    int cap;
  } cases[] = {
      {1024, kNone, kMaxConnections},
      {4096, kNone, kMaxConnections},    // the usual hard limit
      {524288, kNone, kMaxConnections},  // systemd's
      {kNone, kNone, kMaxConnections},   // no limit at all
      {96, kNone, kMaxConnections},
      {95, kNone, 95 - kDescriptorReserve},
      {65, kNone, 65 - kDescriptorReserve},
      {64, kNone, 32},  // a tiny limit is shared half and half
      {32, kNone, 16},
      {1, kNone, 1},
      {0, kNone, 1},
      // A process limit keeps tasks back for the daemon's threads and scripts.
      {4096, 40, 40 - kTaskReserve},
      {4096, kMaxConnections + kTaskReserve, kMaxConnections},
      {4096, kMaxConnections + kTaskReserve - 1, kMaxConnections - 1},
      {40, 30, 30 - kTaskReserve},  // the smaller of the two
      {40, 40, 40 / 2},
      {4096, kTaskReserve, 1},
      {4096, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCap(c.files, c.tasks), c.cap) << c.files << " " << c.tasks;
  }
}

TEST(PickIdlestConnection, NeverRepliedFirstOldestFirstThenLongestSinceReply) {
  struct Case {
    const char* what;
    // In order: whether it may be picked, whether it has had a reply, the steps since that reply
    // and the steps since it was accepted. A larger count means longer ago.
    std::vector<ConnectionAge> ages;
    int pick;
  } cases[] = {
      {"longest since its reply",
       {{1, 1, 500, 9}, {1, 1, 100, 8}, {1, 1, 900, 7}, {1, 1, 900, 6}},
       2},
      {"replies in one step: the older accept",
       {{1, 1, 900, 3}, {1, 1, 900, 8}, {1, 1, 900, 5}},
       1},
      {"a full tie goes to the first", {{1, 1, 7, 4}, {1, 1, 7, 4}}, 0},
      {"a silent newcomer before a controller that polls", {{1, 1, 10, 100}, {1, 0, 0, 0}}, 1},
      {"the oldest silent one first, however recently a controller replied",
       {{1, 0, 0, 3}, {1, 1, 4000000000u, 900}, {1, 0, 0, 7}, {1, 0, 0, 5}},
       2},
      {"counters that wrapped count back from now", {{1, 1, 2, 0}, {1, 1, 0xFFFFFFF0u, 0}}, 1},
      {"only candidates", {{0, 0, 0, 50}, {1, 1, 3, 0}, {0, 1, 9, 0}}, 1},
      {"none", {{0, 0, 0, 1}, {0, 1, 5, 1}}, -1},
  };
  for (const auto& c : cases) {
    // The result is an index into the array, or -1 when no entry may be picked.
    EXPECT_EQ(PickIdlestConnection(c.ages.data(), static_cast<int>(c.ages.size())), c.pick)
        << c.what;
  }
}

TEST(CountsAsActivity, OnlyARequestThatHoldsItsCommandByte) {
  struct Case {
    std::vector<uint8_t> bytes;
    // Takes an accepted message of at least 4 bytes, as the command is byte 3. 7E 01 01 is
    // accepted, with 3 bytes against a length of 1, but ends before the command; 7E 04 01 25 holds
    // one but is short.
    int active;
  } cases[] = {
      {{0x7E, 0x04, 0x01, 0x25, 0xDE, 0xFF}, 1},
      {{0x7E, 0x04, 0x01, 0x25, 0xDE}, 1},  // answered without its sum byte: a request
      {{0x7E}, 0},                          // answered, from the cleared buffer
      {{0x7E, 0x00}, 0},
      {{0x7E, 0x01, 0x01}, 0},
      {{0x7E, 0x00, 0x00, 0x00}, 1},  // a command byte, if code 00
      {{0x7E, 0x04, 0x01, 0x25}, 0},  // short: no reply
      {{0x00, 0x7E, 0x04, 0x01, 0x25, 0xDE}, 0},
  };
  for (const auto& c : cases) {
    uint8_t buf[kClientMessageSize] = {};
    std::copy(c.bytes.begin(), c.bytes.end(), buf);
    EXPECT_EQ(CountsAsActivity(buf, static_cast<int>(c.bytes.size())), c.active)
        << "size " << c.bytes.size();
  }
}

TEST(StepsSince, CountsBackOverTheWrapAndNeverFromTheFuture) {
  struct Case {
    // Unsigned subtraction carries over the wrap: 5 - 0xFFFFFFFB gives 10. For 100 and 101 it
    // would give 0xFFFFFFFF, which is taken as a time still to come and becomes 0, while a
    // distance of 0x80000000 is still counted in full.
    uint32_t now, then, steps;
  } cases[] = {
      {100, 40, 60},
      {100, 100, 0},
      {100, 101, 0},  // stored after now was read
      {5, 0xFFFFFFFBu, 10},
      {0xFFFFFFF0u, 0xFFFFFFF4u, 0},
      {0x80000000u, 0, 0x80000000u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StepsSince(c.now, c.then), c.steps) << c.now << " " << c.then;
}

TEST(HandlerStackSize, NeverBelowTheSystemMinimum) {
  // The argument is the system's minimum, and the larger of the two sizes wins;
  // pthread_attr_setstacksize refuses a size below that minimum with EINVAL.
  EXPECT_EQ(HandlerStackSize(16384), kHandlerStackSize);
  EXPECT_EQ(HandlerStackSize(kHandlerStackSize), kHandlerStackSize);
  EXPECT_EQ(HandlerStackSize(131072), 131072u);  // glibc on 64-bit ARM
}

TEST(SetConnectionKeepalive, ProbesAfterAMinuteEveryTenSecondsSixTimes) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  // The socket need not be connected, as these options can be set and read back before that.
  SetConnectionKeepalive(sock);
  // Together they give up on a silent peer after about two minutes: 60 seconds idle, then 6 probes
  // 10 seconds apart.
  struct Option {
    int level, name, value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, 60},
      {IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {IPPROTO_TCP, TCP_KEEPCNT, 6},
  };
  for (const auto& o : options) {
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(sock, o.level, o.name, &value, &len), 0);
    EXPECT_EQ(value, o.value) << "option " << o.name;
  }
  close(sock);
}

}  // namespace
