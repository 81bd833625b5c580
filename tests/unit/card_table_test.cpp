/*
 * Runs the card table's loading, editing and saving against real files in a throwaway folder, and
 * checks the table, the files left behind and the text printed. Two things outlive a call: the
 * global card_table, and what the last load or save remembered about the file at the path. The
 * second decides whether the next save replaces that file or first sets it aside as .unread, so
 * the keep-aside cases depend on the order of load, outside change and save.
 */
#include "cards/card_table.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#ifdef CARDLINK_WRAPPED_RENAME
// The unit tests link with rename and link wrapped (tests/CMakeLists.txt), so
// that a save can meet the failures a unit's flash may give it.
extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __real_link(const char* from, const char* to);
static std::string fail_rename_from;  // a rename of this path fails (EIO)
static int fail_link_with = 0;        // every link fails with this
extern "C" int __wrap_rename(const char* from, const char* to) {
  // Compares the text of the whole path, so one chosen rename fails while the others of the same
  // save go through.
  if (fail_rename_from == from) {
    errno = EIO;
    return -1;
  }
  return __real_rename(from, to);
}
extern "C" int __wrap_link(const char* from, const char* to) {
  // Zero lets links through; any other value is both the switch and the errno reported.
  if (fail_link_with != 0) {
    errno = fail_link_with;
    return -1;
  }
  return __real_link(from, to);
}

#endif

namespace {

std::string Slot(int i) { return std::string(card_table[i]); }

// Every slot must hold a NUL-terminated string of at most ten characters
// with nothing behind the NUL.
void ExpectWellFormedTable() {
  // strnlen stops at the slot's end, so a slot without a NUL gives kCardSlotSize, which is more
  // than ten and fails.
  for (int i = 0; i < kCardSlots; i++) {
    size_t len = strnlen(card_table[i], kCardSlotSize);
    ASSERT_LE(len, 10u) << "slot " << i;
    for (size_t j = len; j < kCardSlotSize; j++) ASSERT_EQ(card_table[i][j], 0) << "slot " << i;
  }
}

// Fixture with a new folder for each test; path_ is the list and old_ the second path a save
// takes. The members are public because a Case table below holds plain function pointers that get
// the fixture as an argument.
class TempFolder : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/cardlink-table-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/rfid_auth";
    old_ = dir_ + "/_rfid_auth";
    // A load that finds nothing: no list remembered from the last case.
    testing::internal::CaptureStdout();
    LoadRfidAuthFrom(path_.c_str());
    testing::internal::GetCapturedStdout();
    ClearCardTable();
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string& name, const std::string& content) {
    // Opening truncates an existing file and keeps its inode, which the rewritten-in-place case
    // needs. The stream is a temporary, closed at the end of the statement, so the content is in
    // the file before the caller goes on.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string Read(const std::string& path) {
    // A missing file reads as an empty string, just like an empty one; where the difference
    // matters, Exists or stat tells.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  void Load() {
    testing::internal::CaptureStdout();
    LoadRfidAuthFrom(path_.c_str());
    testing::internal::GetCapturedStdout();
  }
  // Saves; returns what the save said on standard error.
  std::string Save(int want = 1) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void.
    EXPECT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), want);
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
  std::string dir_, path_, old_;
};

// The length counts the line feed and decides what is kept: up to twelve bytes the line is stored
// without its line feed and cut to ten characters, from thirteen on the slot is left empty. So ten
// digits with CR LF (twelve bytes) lose the CR to the cut, nine digits with CR LF keep it as the
// tenth character, and twelve characters with a line feed (thirteen bytes) give an empty slot.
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

// Each half is printed with five digits, so the largest 16-bit value, 65535, just fits and two
// halves fill the ten characters. Slots run from 0 to 9999; 10000 and 65535 must be dropped
// without a write.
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
    // The x filling shows that a load also empties the slots no line reaches. In the last case the
    // first line has thirteen characters and a line feed, so slot 0 stays empty but is still used
    // up, and 7 lands in slot 1.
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
  // Each number has ten digits, so a line takes 11 bytes and the first 10000 lines are the first
  // 110000 bytes, which is what the save must leave.
  for (int i = 0; i < 10005; i++) content += std::to_string(1000000000 + i) + "\n";
  Write("rfid_auth", content);
  LoadRfidAuthFrom(path_.c_str());
  EXPECT_EQ(Slot(0), "1000000000");
  EXPECT_EQ(Slot(9999), "1000009999");
  // The lines past the last slot are not ours to keep: the list is still ours.
  EXPECT_EQ(Save(), "");
  EXPECT_EQ(Read(path_), content.substr(0, 10000 * 11));
}

TEST_F(TempFolder, SaveThenReloadKeepsEverySlot) {
  StoreCardNumber(3, 0, 3);
  StoreCardNumber(7, 0, 7);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rfid WriteRfidAuthFile\n");
  // A slot's number is its line: three bare line feeds for slots 0 to 2, then slot 3, three more
  // for slots 4 to 6, then slot 7. Nothing follows the last filled slot.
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

// The new list is a new file, which would belong to whoever saves, so a save has to carry owner
// and group over. The load comes after chown and makes the file the save's own to replace;
// otherwise it would be set aside.
TEST_F(TempFolder, OwnerAndGroupOfTheOldFileAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  Write("rfid_auth", "0000000001\n");
  if (chown(path_.c_str(), 4321, 8765) != 0) GTEST_SKIP() << "ids not mapped here";
  Load();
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
  // A file cannot be renamed over a folder, so the save has to move the folder out of path_ before
  // its own list can take the name.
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
  Load();
  StoreCardNumber(0, 1, 2);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  stat(path_.c_str(), &after);
  EXPECT_EQ(Read(path_), "0000100002\n");
  // A different inode shows a new file under the name, not the old one rewritten. Its mode still
  // comes from the old one, since Load had made that the table's own list.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_FALSE(Exists(old_));
  EXPECT_FALSE(Exists(path_ + ".tmp"));
}

TEST_F(TempFolder, NewFileGets0644AndAnEmptyTableAZeroByteFile) {
  // This mask would cut a create with 0644 down to 0600, so finding 0644 below means the save sets
  // the mode itself.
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

TEST_F(TempFolder, FailedSaveLeavesTheOldFileWhole) {
  // Made after SetUp's load, so the folder was not met as an unreadable list and is not moved
  // aside.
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
  // The temporary cannot be created in a folder that does not exist. This failure is printed as
  // can't open, while one after the create, like the rename above, is printed as can't write.
  EXPECT_EQ(SaveRfidAuthTo(missing.c_str(), old_.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't open file " + missing + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rfid_auth save: create: No such file or directory\n");
}

TEST_F(TempFolder, FullTableSavesAndReloads) {
  // The halves run in opposite directions, so a shifted line would show: slot 0 holds 0000010000,
  // slot 9999 holds 0999900001.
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

// The cases fix the order of the questions. An absent path is written new whatever was remembered;
// a link is replaced even if the load could not read it; then an unread list is kept, even with
// our numbers; then a folder or fifo counts as other. What remains, a regular file, is compared by
// device, inode, size and modification time, while its mode may change freely.
TEST(DecideAuthSave, OnlyOurOwnListIsReplaced) {
  struct stat ours = {};
  ours.st_mode = S_IFREG | 0644;
  ours.st_dev = 1;
  ours.st_ino = 2;
  ours.st_size = 3;
  ours.st_mtim.tv_sec = 4;
  ours.st_mtim.tv_nsec = 5;
  const AuthFileId own = AuthFileIdOf(ours);
  const AuthFileId none = {};
  struct Case {
    const char* name;
    void (*change)(struct stat*);  // nullptr: the path is absent
    const AuthFileId* remembered;
    int unread;
    AuthSaveAction want;
  } cases[] = {
      {"nothing there", nullptr, &own, 0, kAuthWriteNew},
      {"nothing there, the unread one gone", nullptr, &none, 1, kAuthWriteNew},
      {"the file we loaded or wrote", [](struct stat*) {}, &own, 0, kAuthReplaceOwn},
      {"its mode changed since", [](struct stat* st) { st->st_mode = S_IFREG | 0600; }, &own, 0,
       kAuthReplaceOwn},
      {"a file where there was none", [](struct stat*) {}, &none, 0, kAuthKeepForeign},
      {"another inode", [](struct stat* st) { st->st_ino = 9; }, &own, 0, kAuthKeepForeign},
      {"another file system", [](struct stat* st) { st->st_dev = 9; }, &own, 0, kAuthKeepForeign},
      {"edited in place: size", [](struct stat* st) { st->st_size = 9; }, &own, 0,
       kAuthKeepForeign},
      {"edited in place: seconds", [](struct stat* st) { st->st_mtim.tv_sec = 9; }, &own, 0,
       kAuthKeepForeign},
      {"edited in place: nanoseconds", [](struct stat* st) { st->st_mtim.tv_nsec = 9; }, &own, 0,
       kAuthKeepForeign},
      {"unread at load", [](struct stat*) {}, &own, 1, kAuthKeepUnread},
      {"unread at load, a folder", [](struct stat* st) { st->st_mode = S_IFDIR | 0700; }, &none, 1,
       kAuthKeepUnread},
      {"a link", [](struct stat* st) { st->st_mode = S_IFLNK | 0777; }, &none, 0, kAuthReplaceLink},
      // lstat of a link never matches what a load through it remembered.
      {"a link with our numbers", [](struct stat* st) { st->st_mode = S_IFLNK | 0777; }, &own, 0,
       kAuthReplaceLink},
      {"a link, unread at load", [](struct stat* st) { st->st_mode = S_IFLNK | 0777; }, &none, 1,
       kAuthReplaceLink},
      {"a folder", [](struct stat* st) { st->st_mode = S_IFDIR | 0755; }, &none, 0,
       kAuthReplaceOther},
      {"a fifo with our numbers", [](struct stat* st) { st->st_mode = S_IFIFO | 0644; }, &own, 0,
       kAuthReplaceOther},
  };
  for (const auto& c : cases) {
    struct stat now = ours;
    if (c.change != nullptr) c.change(&now);
    EXPECT_EQ(DecideAuthSave(c.change ? &now : nullptr, *c.remembered, c.unread), c.want) << c.name;
  }
}

const char kForeignKept[] =
    "rfid_auth save: a list put there since the last load or save is kept as ";

TEST_F(TempFolder, AListPutThereBehindOurBackIsKeptAside) {
  struct Case {
    const char* name;
    const char* at_load;  // nullptr: no file
    void (*change)(TempFolder*);
  } cases[] = {
      {"appears after a load that found none", nullptr,
       [](TempFolder* t) { t->Write("rfid_auth", "theirs\n"); }},
      {"renamed over the loaded one", "0000000001\n",
       [](TempFolder* t) {
         t->Write("new", "theirs\n");
         ASSERT_EQ(rename((t->dir_ + "/new").c_str(), t->path_.c_str()), 0);
       }},
      {"the loaded one rewritten in place", "0000000001\n",
       [](TempFolder* t) { t->Write("rfid_auth", "theirs\n"); }},
  };
  for (const auto& c : cases) {
    system(("rm -rf " + dir_ + "/*").c_str());
    if (c.at_load) Write("rfid_auth", c.at_load);
    Load();
    c.change(this);
    chmod(path_.c_str(), 0600);  // not passed on to ours
    StoreCardNumber(0, 0, 5);
    EXPECT_EQ(Save(), kForeignKept + path_ + ".unread\n") << c.name;
    EXPECT_EQ(Read(path_ + ".unread"), "theirs\n") << c.name;
    EXPECT_EQ(Read(path_), "0000000005\n") << c.name;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
    // What we wrote is ours: the next saves say nothing and keep nothing.
    ASSERT_EQ(unlink((path_ + ".unread").c_str()), 0);
    StoreCardNumber(1, 0, 6);
    EXPECT_EQ(Save(), "") << c.name;
    EXPECT_EQ(Save(), "") << c.name;
    EXPECT_FALSE(Exists(path_ + ".unread")) << c.name;
    EXPECT_EQ(Read(path_), "0000000005\n0000000006\n") << c.name;
  }
}

TEST(Crc32, AsZlibHasIt) {
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, "", 0), 0u);
  // The result of one call is the start value of the next, so a text summed in pieces gives the
  // same value as in one go.
  EXPECT_EQ(Crc32(Crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

// A file system with whole-second times: a list rewritten in place with the
// same length keeps inode, size and time; the time is put back by hand here.
void RewriteKeepingTime(const std::string& path, const std::string& content) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // Opened without O_TRUNC: equal-length content then overwrites the bytes in place, leaving inode
  // and size alone. The times are put back after the write, as writing sets a new modification
  // time.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // If one of these had changed, the save could notice the rewrite without looking at the content,
  // and the test using this would prove nothing.
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Both lists are 22 bytes long, and inode, size and time match what was remembered, so the content
// alone gives the rewrite away. The save must have something of the content to compare with,
// whether the list came from a load or from its own write.
TEST_F(TempFolder, ASameSizeRewriteWithinTheSecondIsKeptAside) {
  struct Case {
    const char* name;
    bool loaded;  // the list came from the load, not from a save
  } cases[] = {{"after the load", true}, {"after a save", false}};
  for (const auto& c : cases) {
    system(("rm -rf " + dir_ + "/*").c_str());
    Write("rfid_auth", "0000000001\n0000000002\n");
    Load();
    if (!c.loaded) {
      StoreCardNumber(1, 0, 3);
      EXPECT_EQ(Save(), "") << c.name;
      ASSERT_EQ(Read(path_), "0000000001\n0000000003\n") << c.name;
    }
    RewriteKeepingTime(path_, "0000000009\n0000000008\n");
    StoreCardNumber(0, 0, 5);
    EXPECT_EQ(Save(), kForeignKept + path_ + ".unread\n") << c.name;
    EXPECT_EQ(Read(path_ + ".unread"), "0000000009\n0000000008\n") << c.name;
    EXPECT_EQ(Read(path_), c.loaded ? "0000000005\n0000000002\n" : "0000000005\n0000000003\n")
        << c.name;
  }
}

#ifdef CARDLINK_WRAPPED_RENAME
TEST_F(TempFolder, AForeignListIsNeverMissingFromItsPath) {
  // A hard link keeps it at both names until the new list is renamed over
  // it; without hard links it is renamed aside and put back.
  struct Case {
    const char* name;
    int link_error;
  } cases[] = {{"hard links", 0}, {"no hard links", EPERM}};
  for (const auto& c : cases) {
    system(("rm -rf " + dir_ + "/*").c_str());
    Load();
    Write("rfid_auth", "theirs\n");
    Write("rfid_auth.unread", "kept before\n");
    StoreCardNumber(0, 0, 5);
    fail_link_with = c.link_error;
    // Just the last step fails, the rename of the finished list. Renames that move the foreign
    // list aside and back start from other paths and go through.
    fail_rename_from = path_ + ".tmp";
    std::string err = Save(0);
    EXPECT_EQ(err, "rfid_auth save: rename: Input/output error\n") << c.name;
    EXPECT_EQ(Read(path_), "theirs\n") << c.name;
    EXPECT_FALSE(Exists(path_ + ".tmp")) << c.name;
    fail_rename_from.clear();
    // The link error is still set, so the retry takes the same route as the failed save.
    EXPECT_EQ(Save(), kForeignKept + path_ + ".unread\n") << c.name;
    // Both switches are globals and would otherwise act on later saves too.
    fail_link_with = 0;
    EXPECT_EQ(Read(path_), "0000000005\n") << c.name;
    EXPECT_EQ(Read(path_ + ".unread"), "theirs\n") << c.name;
  }
}
#endif

TEST_F(TempFolder, AListThatCannotBeKeptAsideIsNotReplaced) {
  Load();
  Write("rfid_auth", "theirs\n");
  // A folder with something in it holds the .unread name, so the foreign list has nowhere to go
  // and the save must give up before touching path_.
  ASSERT_EQ(mkdir((path_ + ".unread").c_str(), 0755), 0);
  Write("rfid_auth.unread/inside", "kept\n");
  StoreCardNumber(0, 0, 5);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't write file " + path_ + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rfid_auth save: keep unread list: Is a directory\n");
  EXPECT_EQ(Read(path_), "theirs\n");
  EXPECT_EQ(Read(path_ + ".unread/inside"), "kept\n");
  EXPECT_FALSE(Exists(path_ + ".tmp"));
  // Still not ours when the way is clear.
  system(("rm -rf " + path_ + ".unread").c_str());
  // The failed save must not have taken the list at path_ for its own, or this one would overwrite
  // it without a copy.
  EXPECT_EQ(Save(), kForeignKept + path_ + ".unread\n");
  EXPECT_EQ(Read(path_ + ".unread"), "theirs\n");
}

TEST_F(TempFolder, AnUnreadListGoneBeforeTheSaveIsNotSaidToBeKept) {
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  Load();  // a folder cannot be read as a list
  ASSERT_EQ(rmdir(path_.c_str()), 0);
  StoreCardNumber(0, 0, 5);
  // The load had marked the list as unread, but an absent path comes first in the decision: a new
  // list is written, with no .unread and no message about one.
  EXPECT_EQ(Save(), "");
  EXPECT_FALSE(Exists(path_ + ".unread"));
  EXPECT_EQ(Read(path_), "0000000005\n");
  // Gone for good: a list that appears later is a new one, not the unread one.
  Write("rfid_auth", "theirs\n");
  unlink(path_.c_str());
  EXPECT_EQ(Save(), "");
}

TEST_F(TempFolder, ALinkAtTheListIsReplacedNeverFollowed) {
  std::string outside = dir_ + "/outside";
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  struct Case {
    const char* name;
    std::string link;
    bool before_load;
    bool dangling;
  } cases[] = {
      {"absolute, before the load", outside + "/passwd", true, false},
      {"absolute, after the load", outside + "/passwd", false, false},
      {"relative, after the load", "outside/passwd", false, false},
      {"dangling", outside + "/none", false, true},
      {"to our own list's new name", "rfid_auth.real", false, false},
  };
  for (const auto& c : cases) {
    system(("rm -rf " + dir_ + "/*").c_str());
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    Write("outside/passwd", passwd);
    chmod((outside + "/passwd").c_str(), 0600);
    if (!c.before_load) {
      Write("rfid_auth", "0000000001\n");
      Load();
      unlink(path_.c_str());
    }
    // The target has the same content as the loaded list, so a save that looked through the link
    // might take it for its own. The link alone must decide.
    if (c.link == "rfid_auth.real") Write("rfid_auth.real", "0000000001\n");
    ASSERT_EQ(symlink(c.link.c_str(), path_.c_str()), 0);
    if (c.before_load) Load();
    struct stat target_before;
    std::string target = c.link[0] == '/' ? c.link : dir_ + "/" + c.link;
    int had_target = stat(target.c_str(), &target_before) == 0;
    std::string content = had_target ? Read(target) : "";
    StoreCardNumber(1, 0, 2);
    EXPECT_EQ(Save(), "rfid_auth save: the link at " + path_ + " (to " + c.link +
                          ") is replaced by the list; its target is left as it was\n")
        << c.name;
    // lstat looks at the name itself; stat would follow a link that was still there and see a
    // regular file.
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;  // not the target's 0600
    EXPECT_EQ(st.st_uid, geteuid()) << c.name;
    // Loaded through the link, the 30-byte passwd line is past the twelve-byte limit and leaves
    // slot 0 empty, hence the blank first line. In the other cases slot 0 comes from the list
    // loaded before the link was made.
    EXPECT_EQ(Read(path_), c.before_load ? "\n0000000002\n" : "0000000001\n0000000002\n") << c.name;
    if (had_target) {
      struct stat target_after;
      ASSERT_EQ(stat(target.c_str(), &target_after), 0);
      EXPECT_EQ(target_after.st_ino, target_before.st_ino) << c.name;
      EXPECT_EQ(target_after.st_mtim.tv_nsec, target_before.st_mtim.tv_nsec) << c.name;
      EXPECT_EQ(Read(target), content) << c.name;
    }
    EXPECT_FALSE(Exists(target + ".tmp")) << c.name;
    EXPECT_FALSE(Exists(path_ + ".unread")) << c.name;
    // The file in the link's place is ours from now on.
    EXPECT_EQ(Save(), "") << c.name;
  }
}

TEST_F(TempFolder, AVeryLongLinkIsNamedOnOneShortLine) {
  // The target has 302 characters with a line feed among them. The message shows its first 124, x,
  // a ? for the line feed and 122 y, and ends in three dots, so it stays on one line.
  std::string link = "x\n" + std::string(300, 'y');
  ASSERT_EQ(symlink(link.c_str(), path_.c_str()), 0);
  std::string said = Save();
  EXPECT_EQ(said, "rfid_auth save: the link at " + path_ + " (to x?" + std::string(122, 'y') +
                      "...) is replaced by the list; its target is left as it was\n");
}

}  // namespace
