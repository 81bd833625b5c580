/*
 * Checks the path of a card list from file text to the unit: ParseCardFile turns text into entries
 * or a list of bad lines, SetCardRequest turns one entry into a frame, and the Format functions
 * report progress and outcome. The parser tests share one static CardFile, so each parse has to
 * start afresh. Line numbers are checked throughout, because the bad-line and duplicate messages
 * point the user back into the file. The formatters are compared as whole strings, in plain text
 * and, where they have it, JSON.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cardctl/args.h"
#include "cardctl/card_file.h"
#include "cardctl/load.h"
#include "tests/unit/test_bytes.h"

namespace {

// The tests reuse this object from case to case. Entries or bad lines left over from an earlier
// parse would show up in the next comparison, so ParseCardFile must reset both counts itself.
CardFile parsed;  // too big for the stack

// "user:site:card@line", space separated, in file order.
std::string Entries(const CardFile& f) {
  std::string out;
  for (size_t i = 0; i < f.count; i++) {
    const CardEntry& e = f.entries[i];
    // Even four ten-digit numbers fit: with the leading space, three separators and the NUL they
    // need 45 bytes.
    char one[48];
    snprintf(one, sizeof one, "%s%u:%u:%u@%u", i ? " " : "", e.user, e.site, e.card, e.line);
    out += one;
  }
  return out;
}

// The header picks the layout. After user,site,card a line has three fields; with user,cardnumber
// or no header it has two, and the ten digits split into five for the site and five for the card,
// so 0000112345 is site 1, card 12345. Leading zeros are accepted in the three-field layout, as
// 065535 shows.
TEST(CardFile, GoodFiles) {
  struct Case {
    std::string text;
    // The number after @ counts physical lines from 1, with comments, blank lines and the header
    // included.
    const char* entries;
  } cases[] = {
      {"user,site,card\n1,2,3\n5,0,12345\n", "1:2:3@2 5:0:12345@3"},
      {"7,0000112345\n8,6553565535\n", "7:1:12345@1 8:65535:65535@2"},
      {"user,cardnumber\n3,0000100001\n", "3:1:1@2"},
      // Comments and blank lines anywhere, the header's line among them.
      {"# door 1\n\n  \t\nuser,site,card\n# staff\n0,0,0\n\n9999,65535,65535",
       "0:0:0@6 9999:65535:65535@8"},
      {"  # indented\n4,0000000004\n#5,0000000005\n", "4:0:4@2"},
      {"user,site,card\r\n1,2,3\r\n\r\n# x\r\n4,5,6\r\n", "1:2:3@2 4:5:6@5"},
      {"1,0000000001\r\n2,0000000002", "1:0:1@1 2:0:2@2"},
      {" User , SITE ,card \n 4 , 5 , 6 \n\t7\t,\t8\t,\t9\t\n", "4:5:6@2 7:8:9@3"},
      {"\xEF\xBB\xBFuser,site,card\n1,1,1\n", "1:1:1@2"},
      {"\xEF\xBB\xBF"
       "9,0000000009\n",
       "9:0:9@1"},
      {"user,site,card\n0007,00001,065535\n", "7:1:65535@2"},
      {"0,0000000000\n", "0:0:0@1"},
      // Order as in the file, not by user.
      {"9,0000000009\n1,0000000001\n5,0000000005\n", "9:0:9@1 1:0:1@2 5:0:5@3"},
      // Nothing to send is no error: load --clear of it empties the unit.
      {"", ""},
      {"\n\n", ""},
      {"# none yet\n", ""},
      {"user,site,card\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The size goes along with the data, so the last line may end without a newline. The streamed
    // text shows the first reason when a parse fails unexpectedly.
    EXPECT_TRUE(ParseCardFile(c.text.data(), c.text.size(), &parsed))
        << (parsed.bad_count ? parsed.bad[0].reason : "");
    EXPECT_EQ(Entries(parsed), c.entries);
    EXPECT_EQ(parsed.bad_count, 0u);
  }
}

// Each file has exactly one bad line, and only one reason is given for it. Fields are judged from
// left to right: 9999999999 has both halves above 65535, yet only site 99999 is named. A header is
// recognised only before the first data line; later it is read as data and fails.
TEST(CardFile, BadFiles) {
  const std::string head = "user,site,card\n";
  struct Case {
    std::string text;
    unsigned line;
    const char* reason;
  } cases[] = {
      {head + "10000,1,1\n", 2, "user 10000 is above 9999"},
      {head + "1,65536,1\n", 2, "site 65536 is above 65535"},
      {head + "1,1,65536\n", 2, "card 65536 is above 65535"},
      {head + "1,1,99999999999999999999\n", 2, "card 99999999999999999999 is above 65535"},
      {head + "x,1,1\n", 2, "user 'x' is not a number"},
      {head + "1,-1,1\n", 2, "site '-1' is not a number"},
      {head + "1,+1,1\n", 2, "site '+1' is not a number"},
      {head + "1,,1\n", 2, "site '' is not a number"},
      {head + "1,0x10,1\n", 2, "site '0x10' is not a number"},
      {head + "1,1.5,1\n", 2, "site '1.5' is not a number"},
      {head + "1,1,1 2\n", 2, "card '1 2' is not a number"},
      {head + "1,2\n", 2, "2 fields, expected 3 (user,site,card)"},
      {head + "1,2,3,4\n", 2, "4 fields, expected 3 (user,site,card)"},
      {head + "1\n", 2, "1 field, expected 3 (user,site,card)"},
      {head + "user,site,card\n", 2, "user 'user' is not a number"},
      {head + "1,1,1\n2,2,2\n1,3,3\n", 4, "user 1 is already on line 2"},
      {"# a\n\n" + head + "\n5,1,1\n# b\n5,1,1\n", 7, "user 5 is already on line 5"},
      {"user,site,card\r\n1,2\r\n", 2, "2 fields, expected 3 (user,site,card)"},
      {"1,000011234\n", 1, "card number 000011234 is not 10 digits"},
      {"1,00001123456\n", 1, "card number 00001123456 is not 10 digits"},
      {"1,\n", 1, "card number '' is not a number"},
      {"1,00001l2345\n", 1, "card number '00001l2345' is not a number"},
      {"1,7000000001\n", 1, "card number 7000000001: site 70000 is above 65535"},
      {"1,0000170000\n", 1, "card number 0000170000: card 70000 is above 65535"},
      {"1,9999999999\n", 1, "card number 9999999999: site 99999 is above 65535"},
      {"10000,0000000001\n", 1, "user 10000 is above 9999"},
      {"1,2,3\n", 1,
       "3 fields, expected 2 (user,cardnumber); user,site,card lines need that header"},
      {"user,cardnumber\n1,2,3\n", 2, "3 fields, expected 2 (user,cardnumber)"},
      {"1,0000000001\nuser,site,card\n", 2,
       "3 fields, expected 2 (user,cardnumber); user,site,card lines need that header"},
      {"1\n", 1, "1 field, expected 2 (user,cardnumber)"},
      {"1,0000000001\n1,0000000002\n", 2, "user 1 is already on line 1"},
      {std::string("1,00000\0"
                   "0001\n",
                   13),
       1, "card number '00000' is not a number"},
      {"user,site,card\n" + std::string(30, 'x') + ",1,1\n", 2,
       "user 'xxxxxxxxxxxxxxxxxxxxxxxx' is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(ParseCardFile(c.text.data(), c.text.size(), &parsed));
    // An ASSERT, because bad[0] means nothing for this case unless a bad line was recorded.
    ASSERT_EQ(parsed.bad_count, 1u);
    EXPECT_EQ(parsed.bad[0].line, c.line);
    EXPECT_STREQ(parsed.bad[0].reason, c.reason);
  }
}

TEST(CardFile, EveryBadLineIsCountedAndTheFirstKept) {
  std::string text = "user,site,card\n1,1,1\n";
  for (int i = 0; i < 25; i++) text += "70000,1,1\n";
  text += "2,2,2\n1,1,1\n";
  EXPECT_FALSE(ParseCardFile(text.data(), text.size(), &parsed));
  EXPECT_EQ(parsed.bad_count, 26u);
  for (size_t i = 0; i < kBadLinesKept; i++) EXPECT_EQ(parsed.bad[i].line, 3 + i);
  // Good lines among them are still taken, so duplicates are still seen.
  EXPECT_EQ(Entries(parsed), "1:1:1@2 2:2:2@28");
}

TEST(CardFile, AllTenThousandUsers) {
  std::string text;
  for (int user = kCardUsers - 1; user >= 0; user--) {
    char line[32];
    // Both halves are padded to five digits to make a ten-digit card number; user 42 gives
    // 42,0004200042. Counting down makes file order differ from user order, so a parser that
    // sorted or indexed by user would fail below.
    snprintf(line, sizeof line, "%d,%05d%05d\n", user, user % 65536, user);
    text += line;
  }
  ASSERT_TRUE(ParseCardFile(text.data(), text.size(), &parsed));
  ASSERT_EQ(parsed.count, kCardUsers);
  EXPECT_EQ(parsed.entries[0].user, kCardUsers - 1);
  EXPECT_EQ(parsed.entries[kCardUsers - 1].user, 0);
  EXPECT_EQ(parsed.entries[kCardUsers - 1].line, kCardUsers);
}

// Numbers go high byte first, in the order user, site, card; the entry's line is not sent. The
// second case gives each byte its own value, 258 being 01 02, 772 being 03 04 and 1286 being 05
// 06, so swapped bytes or fields show. The length 0A counts the ten bytes after it, check bytes
// included.
TEST(CardctlLoad, SetCardRequest) {
  struct Case {
    CardEntry card;
    unsigned address;
    const char* request;
  } cases[] = {
      {{5, 1, 2, 1}, 1, "7E 0A 01 83 00 05 00 01 00 02 7B 07"},
      {{258, 772, 1286, 1}, 1, "7E 0A 01 83 01 02 03 04 05 06 7A 13"},
      {{9999, 65535, 65535, 1}, 255, "7E 0A FF 83 27 0F FF FF FF FF AB 5F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    uint8_t out[32];
    // SetCardRequest is not told the size of out, so the caller must provide room for the whole
    // 12-byte frame.
    size_t n = SetCardRequest(static_cast<uint8_t>(c.address), c.card, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), Bytes(c.request));
  }
}

TEST(CardctlLoad, Progress) {
  struct Case {
    size_t done, total;
    double seconds;
    const char* line;
  } cases[] = {
      {0, 10000, 0, "\r    0/10000 [--------------------]      - cards/s,     - s left"},
      {4711, 10000, 1.2, "\r 4711/10000 [#########-----------]   3926 cards/s,     1 s left"},
      {10000, 10000, 2.5, "\r10000/10000 [####################]   4000 cards/s,     0 s left"},
      {1, 3, 10, "\r1/3 [######--------------]      0 cards/s,    20 s left"},
      {2, 2, 0, "\r2/2 [####################]      - cards/s,     - s left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char out[256];
    FormatProgress(c.done, c.total, c.seconds, out, sizeof out);
    EXPECT_STREQ(out, c.line);
  }
}

TEST(CardctlLoad, Lines) {
  const BadLine bad = {7, "user 10000 is above 9999"};
  LoadOutcome done;
  done.acknowledged = done.total = 10000;
  // Plain text shows one decimal, 2.4, and JSON three, 2.440.
  done.seconds = 2.44;
  // Copied only after done is filled in, so both share the same counts and seconds and differ just
  // in the two flags.
  LoadOutcome pending = done;
  pending.event_pending = true;
  pending.cleared = true;
  LoadOutcome one;
  one.acknowledged = one.total = 1;
  one.reconnected = true;
  one.seconds = 1.1;
  LoadOutcome halfway;
  halfway.acknowledged = 4711;
  halfway.total = 10000;
  using Render = std::function<void(bool json, char* out, size_t size)>;
  struct Case {
    // The lambdas give formatters with different arguments one signature. Those capturing by
    // reference use the locals above, which outlive the table.
    Render render;
    const char* text;
    const char* json;
  } cases[] = {
      {[&](bool json, char* out, size_t size) { FormatBadLine("cards.csv", bad, json, out, size); },
       "cards.csv line 7: user 10000 is above 9999",
       "{\"command\":\"load\",\"error\":\"cards.csv line 7: user 10000 is above 9999\","
       "\"file\":\"cards.csv\",\"line\":7,\"reason\":\"user 10000 is above 9999\"}\n"},
      {[](bool json, char* out, size_t size) { FormatBadCount("cards.csv", 1, json, out, size); },
       "cards.csv: 1 bad line, nothing sent",
       "{\"command\":\"load\",\"error\":\"cards.csv: 1 bad line, nothing sent\","
       "\"file\":\"cards.csv\",\"bad_lines\":1}\n"},
      {[](bool json, char* out, size_t size) { FormatBadCount("cards.csv", 480, json, out, size); },
       "cards.csv: 480 bad lines (the first 20 shown), nothing sent",
       "{\"command\":\"load\",\"error\":\"cards.csv: 480 bad lines (the first 20 shown), nothing "
       "sent\",\"file\":\"cards.csv\",\"bad_lines\":480}\n"},
      {[&](bool json, char* out, size_t size) {
         // The JSON error repeats the whole plain sentence, and the counts follow as separate
         // members so a program need not parse them out of it.
         FormatLoadStopped(halfway, "cannot connect", json, out, size);
       },
       "download not finished (4711 of 10000 cards acknowledged): cannot connect",
       "{\"command\":\"load\",\"error\":\"download not finished (4711 of 10000 cards "
       "acknowledged): cannot "
       "connect\",\"acknowledged\":4711,\"total\":10000,\"cleared\":false}\n"},
      {[&](bool json, char* out, size_t size) {
         // With 4711 acknowledged, the card to go on with is 4712. The JSON member is warning
         // rather than error.
         FormatReconnect(halfway, "no reply", "card 4712 of 10000", json, out, size);
       },
       "no reply; connecting again for card 4712 of 10000",
       "{\"command\":\"load\",\"warning\":\"no reply; connecting again for card 4712 of 10000\","
       "\"acknowledged\":4711,\"total\":10000}\n"},
      {[&](bool json, char* out, size_t size) { FormatLoadDone(done, json, out, size); },
       "10000 cards sent in 2.4 s\n",
       "{\"command\":\"load\",\"sent\":10000,\"cleared\":false,\"reconnected\":false,"
       "\"event_pending\":false,\"seconds\":2.440}\n"},
      {[&](bool json, char* out, size_t size) { FormatLoadDone(pending, json, out, size); },
       "an event is pending: it is left for the controller, and the unit saves the list all the "
       "same\nlist cleared, 10000 cards sent in 2.4 s\n",
       "{\"command\":\"load\",\"sent\":10000,\"cleared\":true,\"reconnected\":false,"
       "\"event_pending\":true,\"note\":\"an event is pending: it is left for the controller, "
       "and the unit saves the list all the same\",\"seconds\":2.440}\n"},
      {[&](bool json, char* out, size_t size) { FormatLoadDone(one, json, out, size); },
       "1 card sent in 1.1 s (connected again once)\n",
       "{\"command\":\"load\",\"sent\":1,\"cleared\":false,\"reconnected\":true,"
       "\"event_pending\":false,\"seconds\":1.100}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[2048];
    // Both forms go into the same buffer, so each call has to write from its start. The plain
    // error and warning texts end without a newline, while the finished-load text and the JSON
    // lines include one.
    c.render(false, out, sizeof out);
    EXPECT_STREQ(out, c.text);
    c.render(true, out, sizeof out);
    EXPECT_STREQ(out, c.json);
  }
}

}  // namespace
