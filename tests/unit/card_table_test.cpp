#include "cards/card_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Slot(int i) { return std::string(card_table[i]); }

// Every slot must hold a NUL-terminated string of at most ten characters
// with nothing behind the NUL.
void ExpectWellFormedTable() {
  for (int i = 0; i < kCardSlots; i++) {
    size_t len = strnlen(card_table[i], kCardSlotSize);
    ASSERT_LE(len, 10u) << "slot " << i;
    for (size_t j = len; j < kCardSlotSize; j++) ASSERT_EQ(card_table[i][j], 0) << "slot " << i;
  }
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cardlink-table-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/rfid_auth";
    old_ = dir_ + "/_rfid_auth";
    ClearCardTable();
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  std::string dir_, path_, old_;
};

TEST(StoreLoadedLine, OneLineIntoOneSlot) {
  struct Case {
    const char* name;
    std::string line;
    const char* slot;
  } cases[] = {
      {"ten digits and a line feed", "0000112345\n", "0000112345"},
      {"last line of ten digits, no line feed", "0000112345", "0000112345"},
      {"only a line feed", "\n", ""},
      {"nine digits, CR LF", "000011234\r\n", "000011234\r"},
      {"ten digits, CR LF", "0000112345\r\n", "0000112345"},
      {"eleven characters and a line feed", "00001123456\n", "0000112345"},
      {"twelve characters, no line feed", "000011234567", "0000112345"},
      {"twelve characters and a line feed", "000011234567\n", ""},
      {"thirteen characters, no line feed", "0000112345678", ""},
      {"text is taken as it is", "abc\n", "abc"},
      {"a NUL ends the string",
       std::string("12\0"
                   "45\n",
                   6),
       "12"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    char slot[kCardSlotSize];
    memset(slot, 'x', sizeof slot);
    StoreLoadedLine(slot, c.line.data(), c.line.size());
    EXPECT_STREQ(slot, c.slot) << c.name;
    for (size_t j = strlen(slot); j < kCardSlotSize; j++) EXPECT_EQ(slot[j], 0) << c.name;
  }
}

TEST(StoreCardNumber, FormatsBothHalvesAndIgnoresSlotsPastTheEnd) {
  ClearCardTable();
  StoreCardNumber(5, 1, 2);
  StoreCardNumber(1, 65535, 65535);
  StoreCardNumber(0, 0, 0);
  StoreCardNumber(9999, 12, 34);
  StoreCardNumber(10000, 9, 9);
  StoreCardNumber(65535, 9, 9);
  EXPECT_EQ(Slot(5), "0000100002");
  EXPECT_EQ(Slot(1), "6553565535");
  EXPECT_EQ(Slot(0), "0000000000");
  EXPECT_EQ(Slot(9999), "0001200034");
  StoreCardNumber(1, 3, 4);  // replaces the old number whole
  EXPECT_EQ(Slot(1), "0000300004");
  ExpectWellFormedTable();
  ClearCardTable();
  for (int i = 0; i < kCardSlots; i++) ASSERT_EQ(card_table[i][0], 0);
}

TEST_F(TempFolder, LoadsFixtureFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> slots;  // the first slots; all others empty
  } cases[] = {
      {"empty file", "", {}},
      {"blank lines keep their slots",
       "\n0000000001\n\n0000000003\n",
       {"", "0000000001", "", "0000000003"}},
      {"last line with a line feed", "0000000001\n0000000002\n", {"0000000001", "0000000002"}},
      {"last line without one", "0000000001\n0000000002", {"0000000001", "0000000002"}},
      {"CR LF lines", "000000001\r\n0000000002\r\n", {"000000001\r", "0000000002"}},
      {"long lines leave their slot empty", "0000000000123\n7\n", {"", "7"}},
  };
  for (const auto& c : cases) {
    Write("rfid_auth", c.content);
    memset(card_table, 'x', sizeof card_table);
    LoadRfidAuthFrom(path_.c_str());
    for (size_t i = 0; i < c.slots.size(); i++) EXPECT_EQ(Slot(i), c.slots[i]) << c.name;
    for (int i = static_cast<int>(c.slots.size()); i < kCardSlots; i++)
      ASSERT_EQ(card_table[i][0], 0) << c.name << " slot " << i;
    ExpectWellFormedTable();
  }
}

TEST_F(TempFolder, MissingFileGivesAnEmptyTable) {
  memset(card_table, 'x', sizeof card_table);
  testing::internal::CaptureStdout();
  LoadRfidAuthFrom(path_.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid ReadRfidAuthFile can't open file " + path_ + "\n");
  for (int i = 0; i < kCardSlots; i++) ASSERT_EQ(card_table[i][0], 0);
}

TEST_F(TempFolder, OnlyTheFirst10000LinesAreRead) {
  std::string content;
  for (int i = 0; i < 10005; i++) content += std::to_string(1000000000 + i) + "\n";
  Write("rfid_auth", content);
  LoadRfidAuthFrom(path_.c_str());
  EXPECT_EQ(Slot(0), "1000000000");
  EXPECT_EQ(Slot(9999), "1000009999");
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Read(path_), content.substr(0, 10000 * 11));
}

TEST_F(TempFolder, SaveThenReloadKeepsEverySlot) {
  StoreCardNumber(3, 0, 3);
  StoreCardNumber(7, 0, 7);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rfid WriteRfidAuthFile\n");
  EXPECT_EQ(Read(path_), "\n\n\n0000000003\n\n\n\n0000000007\n");
  ClearCardTable();
  LoadRfidAuthFrom(path_.c_str());
  EXPECT_EQ(Slot(3), "0000000003");
  EXPECT_EQ(Slot(7), "0000000007");
  for (int i = 0; i < kCardSlots; i++) {
    if (i != 3 && i != 7) {
      ASSERT_EQ(Slot(i), "") << "slot " << i;
    }
  }
  // The last slot alone still gives every line before it.
  ClearCardTable();
  StoreCardNumber(9999, 1, 1);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Read(path_), std::string(9999, '\n') + "0000100001\n");
}

TEST_F(TempFolder, ALinkAtTheTemporaryIsRemovedNotFollowed) {
  Write("outside", "not ours\n");
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (path_ + ".tmp").c_str()), 0);
  StoreCardNumber(0, 0, 1);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Read(dir_ + "/outside"), "not ours\n");
  EXPECT_EQ(Read(path_), "0000000001\n");
  EXPECT_FALSE(Exists(path_ + ".tmp"));
}

TEST_F(TempFolder, OwnerAndGroupOfTheOldFileAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  Write("rfid_auth", "0000000001\n");
  if (chown(path_.c_str(), 4321, 8765) != 0) GTEST_SKIP() << "ids not mapped here";
  StoreCardNumber(1, 0, 2);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
}

TEST_F(TempFolder, AListThatCouldNotBeReadIsKeptAsideByTheFirstSave) {
  // A folder in the file's place cannot be read as a list; what it holds
  // must survive the save.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  Write("rfid_auth/inside", "kept\n");
  testing::internal::CaptureStdout();
  LoadRfidAuthFrom(path_.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid ReadRfidAuthFile can't open file " + path_ + "\n");
  StoreCardNumber(0, 0, 5);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rfid_auth save: the list that could not be read is kept as " + path_ + ".unread\n");
  EXPECT_EQ(Read(path_ + ".unread/inside"), "kept\n");
  EXPECT_EQ(Read(path_), "0000000005\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // not the unread one's 0700
  // Only the first save does it.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Read(path_ + ".unread/inside"), "kept\n");
}

TEST_F(TempFolder, SaveReplacesTheFileByRename) {
  Write("rfid_auth", "old\n");
  Write("_rfid_auth", "stale\n");
  Write("rfid_auth.tmp", "left by a power cut\n");
  chmod(path_.c_str(), 0600);
  struct stat before, after;
  stat(path_.c_str(), &before);
  StoreCardNumber(0, 1, 2);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  stat(path_.c_str(), &after);
  EXPECT_EQ(Read(path_), "0000100002\n");
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_FALSE(Exists(old_));
  EXPECT_FALSE(Exists(path_ + ".tmp"));
}

TEST_F(TempFolder, NewFileGets0644AndAnEmptyTableAZeroByteFile) {
  umask(077);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  umask(022);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(TempFolder, SymbolicLinkStaysAndItsTargetIsReplaced) {
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  Write("real/list", "old\n");
  ASSERT_EQ(symlink("real/list", path_.c_str()), 0);
  StoreCardNumber(0, 7, 7);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(dir_ + "/real/list"), "0000700007\n");
  EXPECT_FALSE(Exists(dir_ + "/real/list.tmp"));
}

TEST_F(TempFolder, FailedSaveLeavesTheOldFileWhole) {
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);  // rename over a folder fails
  StoreCardNumber(0, 1, 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't write file " + path_ + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rfid_auth save: rename: Is a directory\n");
  EXPECT_FALSE(Exists(path_ + ".tmp"));
  rmdir(path_.c_str());

  Write("rfid_auth", "0000000001\n");
  std::string missing = dir_ + "/no-such-folder/rfid_auth";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(SaveRfidAuthTo(missing.c_str(), old_.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't open file " + missing + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rfid_auth save: create: No such file or directory\n");
}

TEST_F(TempFolder, FullTableSavesAndReloads) {
  for (int i = 0; i < kCardSlots; i++) StoreCardNumber(i, i, kCardSlots - i);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  ClearCardTable();
  LoadRfidAuthFrom(path_.c_str());
  for (int i = 0; i < kCardSlots; i++) {
    char want[kCardSlotSize];
    snprintf(want, sizeof want, "%05d%05d", i, kCardSlots - i);
    ASSERT_EQ(Slot(i), want);
  }
}

}  // namespace
