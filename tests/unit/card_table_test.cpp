/*
 * Checks how the card table is loaded from a list file, changed and saved back, down to the exact
 * messages and the files left in the folder. The TempFolder cases put a list at a path, load it,
 * change the path behind the loader's back, save, and compare the list, the kept copies and
 * standard error. The table and what is remembered of the last load or save belong to the whole
 * process, so SetUp resets both. Where rename, link and fsync are wrapped, hooks and forced errors
 * reach into the middle of a save. Plain TEST cases call the line, checksum and decision functions
 * directly.
 */
#include "cards/card_table.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/wrapped_calls.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set from GCC's macros here or from Clang's __has_feature below; ALongLineCostsNoMemory skips
// itself when it is defined.
#define CARDLINK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CARDLINK_SANITIZED 1
#endif
#endif

#ifdef CARDLINK_WRAPPED_RENAME
// With the linker's --wrap option a call of rename lands in __wrap_rename, and __real_rename is
// the C library's own function; link and fsync go the same way. The calls made by the cases
// themselves pass through the wrappers too.
extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __real_link(const char* from, const char* to);
extern "C" int __real_fsync(int fd);
// Compared as text with the source of each rename; a match fails with EIO. Left empty, it matches
// no real path.
std::string fail_rename_from;
// The errno that every link call is to fail with, or 0 to let the real call run.
int fail_link_with = 0;
int fail_folder_fsync_with = 0;
// Counted before a forced failure is looked at, so failed syncs count too. Neither SetUp nor
// TearDown resets them: a case sets them to 0 right before the call it measures.
int file_fsyncs = 0, folder_fsyncs = 0;
// The hooks run before the forced errors are looked at, so they see the folder as it stands even
// when the call is then made to fail.
void (*before_rename)(const char* from, const char* to) = nullptr;
void (*before_link)(const char* from, const char* to) = nullptr;
void (*before_file_fsync)(int fd) = nullptr;
extern "C" int __wrap_rename(const char* from, const char* to) {
  if (before_rename != nullptr) before_rename(from, to);
  if (fail_rename_from == from) {
    errno = EIO;
    return -1;
  }
  return __real_rename(from, to);
}
extern "C" int __wrap_link(const char* from, const char* to) {
  if (before_link != nullptr) before_link(from, to);
  if (fail_link_with != 0) {
    errno = fail_link_with;
    return -1;
  }
  return __real_link(from, to);
}
extern "C" int __wrap_fsync(int fd) {
  struct stat st;
  // A descriptor that fstat fails on counts as a file and goes on to the real fsync, which then
  // reports the error.
  int folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  (folder ? folder_fsyncs : file_fsyncs)++;
  if (!folder && before_file_fsync != nullptr) before_file_fsync(fd);
  if (folder && fail_folder_fsync_with != 0) {
    errno = fail_folder_fsync_with;
    return -1;
  }
  return __real_fsync(fd);
}

#endif

namespace {

// Stops at the first NUL, so bytes left behind it do not show here; ExpectWellFormedTable looks at
// those.
std::string Slot(int i) { return std::string(card_table[i]); }

// The C library's text for an error, as the reports give it.
std::string Text(int err) { return strerror(err); }

// The process's address space now, in bytes (0 when /proc does not say).
long long AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // atoll skips the blanks after the seven characters of "VmSize:" and stops at the unit. The
    // kernel gives kB, hence the factor: "VmSize:   12345 kB" becomes 12345 * 1024 = 12641280
    // bytes.
    if (line.rfind("VmSize:", 0) == 0) return std::atoll(line.c_str() + 7) * 1024;
  }
  return 0;
}

// Every slot must hold a NUL-terminated string of at most ten characters
// with nothing behind the NUL.
void ExpectWellFormedTable() {
  // strnlen never looks past the slot: one without a NUL gives kCardSlotSize and fails the first
  // check. A failed ASSERT leaves only this helper, and the calling case goes on.
  for (int i = 0; i < kCardSlots; i++) {
    size_t len = strnlen(card_table[i], kCardSlotSize);
    ASSERT_LE(len, 10u) << "slot " << i;
    for (size_t j = len; j < kCardSlotSize; j++) ASSERT_EQ(card_table[i][j], 0) << "slot " << i;
  }
}

// Gives each case a new folder under /tmp, with the list at path_ and the second name a save is
// given at old_. The members are public because the case tables hold plain function pointers that
// reach them through a TempFolder*.
class TempFolder : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/cardlink-table-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so tmpl must be a writable array and dir_ can
    // be set only afterwards.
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
  void TearDown() override {
#ifdef CARDLINK_WRAPPED_RENAME
    // A case that ended early leaves no failure behind for the next.
    fail_rename_from.clear();
    fail_link_with = fail_folder_fsync_with = 0;
    before_rename = before_link = nullptr;
    before_file_fsync = nullptr;
#endif
    system(("rm -rf " + dir_).c_str());
  }
  // Takes a name inside dir_, while Read and Exists take a whole path. An existing file is cut to
  // nothing and rewritten in place, so it keeps its inode and mode; CopyIn is the way to get
  // another inode.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  // Gives "" for a missing file as well as for an empty one; Exists tells the two apart.
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // The names a list kept aside takes: rfid_auth.unread, then .1 to .9.
  std::string KeptAs(int i) { return path_ + ".unread" + (i == 0 ? "" : "." + std::to_string(i)); }
  // New times for the list, its bytes left alone.
  void Touch() {
    // A fixed time long past, so it surely differs from the one the file got when it was written.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  // A copy of the list, renamed over it: another inode, the same bytes.
  void CopyIn() {
    Write("copy", Read(path_));
    ASSERT_EQ(rename((dir_ + "/copy").c_str(), path_.c_str()), 0);
  }
  // Drops standard output, where a missing list is reported. Standard error is left alone, so a
  // case that compares it must capture it around the load itself.
  void Load() {
    testing::internal::CaptureStdout();
    LoadRfidAuthFrom(path_.c_str());
    testing::internal::GetCapturedStdout();
  }
  // Saves; returns what the save said on standard error.
  std::string Save(int want = 1) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // EXPECT_EQ and not ASSERT_EQ, which would return without a value and so does not compile in a
    // function that returns a string. Going on also ends both captures below; gtest allows only
    // one at a time for each stream.
    EXPECT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), want);
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
  std::string dir_, path_, old_;
};

// The length counts the line feed: up to 12 bytes give the first ten characters, 13 or more give
// an empty slot. So twelve digits are cut to ten when they end the file (12 bytes), but lost with
// a line feed behind them (13 bytes). A CR is an ordinary character: it stays after nine digits
// and is cut off after ten.
TEST(StoreLoadedLine, OneLineIntoOneSlot) {
  struct Case {
    const char* name;
    // A std::string, since a line may hold a NUL. That case passes its length, 6, because the
    // constructor would otherwise stop at the NUL, and splits the literal so that "\0" and "45"
    // are not read as one octal escape.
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
    // Filled with 'x' so that a byte the call leaves unwritten shows up in the loop below, which
    // wants zeros from the end of the string to the end of the slot.
    memset(slot, 'x', sizeof slot);
    StoreLoadedLine(slot, c.line.data(), c.line.size());
    EXPECT_STREQ(slot, c.slot) << c.name;
    for (size_t j = strlen(slot); j < kCardSlotSize; j++) EXPECT_EQ(slot[j], 0) << c.name;
  }
}

// Each half is printed as five digits, so 1 and 2 give 0000100002, and the largest halves, 65535
// twice, give exactly ten characters. 9999 is the last slot; the calls for 10000 and 65535 must
// have no effect, as they would write behind the table.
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

// The line's place in the file is its slot, so an empty or overlong line still uses one up: after
// the 13 digits of the last case, "7" lands in slot 1 and not in slot 0.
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
    // Rubbish in every slot shows that the load empties the table itself, including the slots past
    // the last line of the file.
    memset(card_table, 'x', sizeof card_table);
    LoadRfidAuthFrom(path_.c_str());
    for (size_t i = 0; i < c.slots.size(); i++) EXPECT_EQ(Slot(i), c.slots[i]) << c.name;
    for (int i = static_cast<int>(c.slots.size()); i < kCardSlots; i++)
      ASSERT_EQ(card_table[i][0], 0) << c.name << " slot " << i;
    ExpectWellFormedTable();
  }
}

// A load that fails still empties the table, so no number from before stays in it. The failure is
// told on standard output, with the path.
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
  // The lines past the last slot are not ours to keep: the list is still ours.
  EXPECT_EQ(Save(), "");
  // 10000 lines of ten digits and a line feed make 110000 bytes. The five lines after them are
  // dropped without a kept copy or a message.
  EXPECT_EQ(Read(path_), content.substr(0, 10000 * 11));
}

TEST_F(TempFolder, SaveThenReloadKeepsEverySlot) {
  StoreCardNumber(3, 0, 3);
  StoreCardNumber(7, 0, 7);
  testing::internal::CaptureStdout();
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rfid WriteRfidAuthFile\n");
  // Slot i is line i + 1: three empty lines for slots 0 to 2, the number of slot 3, three empty
  // lines for 4 to 6, the number of slot 7. The list ends with the last slot in use, so slots 8 to
  // 9999 write nothing.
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

// A save writes path.tmp first and renames it over the list. If it opened that name through the
// link, the new list would land in the file outside, so the link itself has to go.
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
  // Root inside a user namespace cannot give a file to an id that the namespace does not map; that
  // says nothing about the save, so the case is skipped.
  if (chown(path_.c_str(), 4321, 8765) != 0) GTEST_SKIP() << "ids not mapped here";
  // The load is what makes the list ours. Without it the save would find a list it does not know
  // and keep it aside instead of replacing it.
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

// The folder is there when the load runs, so the load marks it as unread.
// FailedSaveLeavesTheOldFileWhole makes its folder after the load and gets a failed save instead.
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
  // The path now holds the list that the first save wrote, so the second finds nothing unread and
  // replaces it without a word.
  ASSERT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Read(path_ + ".unread/inside"), "kept\n");
}

// Three leftovers meet one save: a list with mode 0600, an old _rfid_auth and a part-written
// temporary. Another inode afterwards proves a rename and not a rewrite in place, the mode 0600 is
// carried over to the new file, and the other two names are gone.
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
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_FALSE(Exists(old_));
  EXPECT_FALSE(Exists(path_ + ".tmp"));
}

TEST_F(TempFolder, NewFileGets0644AndAnEmptyTableAZeroByteFile) {
  // Under this mask a file created with 0644 comes out as 0600, so the save has to set the mode
  // after creating the file. The mask belongs to the whole process and is put to 022 right after
  // the save, for the cases that follow.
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

// The folder appears after SetUp's load, so it is not marked unread and the save tries to replace
// it, like "a folder" in the DecideAuthSave cases; rename then fails with EISDIR. The second half
// fails earlier, when the temporary is created in a folder that does not exist. Standard output
// tells the two apart: "can't write" for the first, "can't open" for the second.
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
  // Every slot gets its own number, so a line that moves by one slot is noticed: slot 0 holds
  // 0000010000 and slot 9999 holds 0999900001.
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

// The cases fix an order of questions. An absent path means a new list whatever is remembered;
// then a link is replaced even when the load failed; then the unread mark keeps whatever is there,
// a folder too; then anything that is not a regular file is replaced. Only for a regular file does
// the remembered size, 3 here, decide between ours and foreign.
TEST(DecideAuthSave, OnlyOurOwnListIsReplaced) {
  // What a save found at the path, against the list remembered by its size.
  struct stat ours = {};
  ours.st_mode = S_IFREG | 0644;
  ours.st_dev = 1;
  ours.st_ino = 2;
  ours.st_size = 3;
  ours.st_mtim.tv_sec = 4;
  ours.st_mtim.tv_nsec = 5;
  const AuthFileId own = AuthFileIdOf(ours);
  // All zeros is what a load that found no list leaves remembered.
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
      // Only the bytes tell (they are read back next): a touch, a copy.
      {"another inode", [](struct stat* st) { st->st_ino = 9; }, &own, 0, kAuthReplaceOwn},
      {"another file system", [](struct stat* st) { st->st_dev = 9; }, &own, 0, kAuthReplaceOwn},
      {"touched: seconds", [](struct stat* st) { st->st_mtim.tv_sec = 9; }, &own, 0,
       kAuthReplaceOwn},
      {"touched: nanoseconds", [](struct stat* st) { st->st_mtim.tv_nsec = 9; }, &own, 0,
       kAuthReplaceOwn},
      {"a file where there was none", [](struct stat*) {}, &none, 0, kAuthKeepForeign},
      {"edited: another size", [](struct stat* st) { st->st_size = 9; }, &own, 0, kAuthKeepForeign},
      {"emptied", [](struct stat* st) { st->st_size = 0; }, &own, 0, kAuthKeepForeign},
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
    // Each change touches one field of a copy of ours, so a wrong result points at that field.
    // With no change function the call gets a null stat, which stands for an absent path.
    if (c.change != nullptr) c.change(&now);
    EXPECT_EQ(DecideAuthSave(c.change ? &now : nullptr, *c.remembered, c.unread), c.want) << c.name;
  }
}

const char kForeignKept[] =
    "rfid_auth save: a list put there since the last load or save is kept as ";

// Whichever way their list got there, the outcome is the same: their bytes under .unread and ours
// at the path, with 0644 and not the 0600 of theirs. "theirs\n" is 7 bytes against the 11 loaded,
// so the size is enough to tell; ASameSizeRewriteWithinTheSecondIsKeptAside covers equal sizes.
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
    // Needed also when there is no file: it makes the process forget the list that the round
    // before saved, and empties the table.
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

// The result of one call is the start value of the next, so "1234" and then "56789" must give the
// same sum as all nine digits at once. A load depends on that, since it sums the list piece by
// piece.
TEST(Crc32, AsZlibHasIt) {
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, "", 0), 0u);
  EXPECT_EQ(Crc32(Crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

// A file system with whole-second times: a list rewritten in place with the
// same length keeps inode, size and time; the time is put back by hand here.
void RewriteKeepingTime(const std::string& path, const std::string& content) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // Opened without O_TRUNC, so the bytes are overwritten in place. The new content must be exactly
  // as long as the old, or the size check below ends the helper.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // These checks prove the setup: if inode, size or time had changed, the save could spot the
  // rewrite without looking at the bytes, and the case would show nothing.
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Both lists are 22 bytes, with inode and time unchanged, so DecideAuthSave takes the file for
// ours and only the bytes read back tell. The second round shows that a save renews what is
// remembered: the sum must be that of the list just written, not of the one loaded before it.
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
// What a path holds, or "(missing)".
std::string Holds(const std::string& path) {
  // Unlike Read, tells a missing file from an empty one, which is the difference that the cases
  // below are about.
  if (access(path.c_str(), F_OK) != 0) return "(missing)";
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The folder as a SIGKILL would leave it at the start of the rename that
// puts the new list in place.
std::string cut_list, cut_kept;  // the paths to look at
// Filled by LookAtTheCut during a save. They keep the last look, so a case empties them before the
// next save it wants to judge.
std::string list_at_cut, kept_at_cut;
void LookAtTheCut(const char* from, const char* to) {
  (void)from;
  // Renames to other names are passed over, so what gets recorded is the folder right before the
  // new list goes in.
  if (cut_list != to) return;
  list_at_cut = Holds(cut_list);
  kept_at_cut = Holds(cut_kept);
}

// Each round saves twice. In the first save the last rename fails, and all that the save added
// must be gone again; in the second it goes through. Both times the foreign list must be whole
// under both names at the moment before that rename.
TEST_F(TempFolder, AForeignListIsNeverMissingFromItsPath) {
  // A hard link keeps it at both names until the new list is renamed over
  // it; without hard links (vfat, some flash file systems) a copy is
  // written and synced aside first. A list kept before stays as it is.
  struct Case {
    const char* name;
    int link_error;
  } cases[] = {{"hard links", 0},
               {"no hard links: EPERM", EPERM},
               {"no hard links: EOPNOTSUPP", EOPNOTSUPP}};
  for (const auto& c : cases) {
    system(("rm -rf " + dir_ + "/*").c_str());
    Load();
    Write("rfid_auth", "theirs\n");
    chmod(path_.c_str(), 0640);
    // An old time and the mode 0640 mark the foreign list. A hard link carries both along by
    // itself; a copy has to be given them, and the end of the round checks the kept file for both.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
    Write("rfid_auth.unread", "kept before\n");
    StoreCardNumber(0, 0, 5);
    fail_link_with = c.link_error;
    cut_list = path_;
    cut_kept = path_ + ".unread.1";
    before_rename = LookAtTheCut;
    // The new list cannot take its place: all is as it was.
    fail_rename_from = path_ + ".tmp";
    EXPECT_EQ(Save(0), "rfid_auth save: rename: " + Text(EIO) + "\n") << c.name;
    EXPECT_EQ(list_at_cut, "theirs\n") << c.name;
    EXPECT_EQ(kept_at_cut, "theirs\n") << c.name;
    EXPECT_EQ(Read(path_), "theirs\n") << c.name;
    EXPECT_FALSE(Exists(path_ + ".unread.1")) << c.name;
    EXPECT_FALSE(Exists(path_ + ".tmp")) << c.name;
    fail_rename_from.clear();
    // Emptied so that the checks after the second save cannot pass on what the failed one
    // recorded. The sync counter is set to 0 for the same reason.
    list_at_cut = kept_at_cut = "";
    file_fsyncs = 0;
    EXPECT_EQ(Save(), kForeignKept + path_ + ".unread.1\n") << c.name;
    EXPECT_EQ(list_at_cut, "theirs\n") << c.name;
    EXPECT_EQ(kept_at_cut, "theirs\n") << c.name;
    // The copy is synced as the new list is, before the rename.
    EXPECT_EQ(file_fsyncs, c.link_error ? 2 : 1) << c.name;
    before_rename = nullptr;
    fail_link_with = 0;
    EXPECT_EQ(Read(path_), "0000000005\n") << c.name;
    EXPECT_EQ(Read(path_ + ".unread"), "kept before\n") << c.name;
    EXPECT_EQ(Read(path_ + ".unread.1"), "theirs\n") << c.name;
    struct stat kept;
    ASSERT_EQ(stat((path_ + ".unread.1").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0640u) << c.name;
    EXPECT_EQ(kept.st_mtim.tv_sec, 1000000000) << c.name;
  }
}

TEST_F(TempFolder, WithoutHardLinksAListThatCannotBeCopiedStaysInPlace) {
  // No list is renamed off the path, and the copy takes no name that is
  // taken: here one is, between the look at the names and the copy.
  Load();
  Write("rfid_auth", "theirs\n");
  StoreCardNumber(0, 0, 5);
  fail_link_with = EPERM;
  // By now the save has picked .unread as a free name. The hook takes that name, the forced EPERM
  // then sends the save on to the copy, and the copy must stop with EEXIST instead of replacing
  // the newcomer.
  before_link = [](const char* from, const char* to) {
    (void)from;
    std::ofstream(to, std::ios::binary) << "taken meanwhile\n";
  };
  // Save() throws standard output away, and here it is compared, so the save is called directly.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't write file " + path_ + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rfid_auth save: copy unread list: " + Text(EEXIST) + "\n");
  before_link = nullptr;
  fail_link_with = 0;
  EXPECT_EQ(Read(path_), "theirs\n");
  EXPECT_EQ(Read(path_ + ".unread"), "taken meanwhile\n");
  EXPECT_FALSE(Exists(path_ + ".tmp"));
  EXPECT_FALSE(Exists(path_ + ".unread.tmp"));
}

// What the first kept name holds at each sync of a file: as a power cut
// before that sync would leave it.
std::string watched_kept;
std::vector<std::string> kept_at_syncs;
// One entry for each file sync, in order, because __wrap_fsync calls this hook for files and not
// for folders.
void LookAtTheKeptName(int fd) {
  (void)fd;
  std::string held = Holds(watched_kept);
  // The size in place of the bytes keeps a failed comparison readable.
  kept_at_syncs.push_back(held == "(missing)" ? held : std::to_string(held.size()) + " bytes");
}

TEST_F(TempFolder, WithoutHardLinksAKeptNameNeverHoldsPartOfAList) {
  // The copy has a name of its own until it is whole and synced; one that a
  // cut left part-written is no kept list, and the next save removes it.
  std::string theirs;
  // 2000 lines of 11 bytes make 22000 bytes. The first 500 of them are put at .unread.tmp as the
  // copy that a cut left unfinished.
  for (int i = 0; i < 2000; i++) theirs += "00000" + std::to_string(10000 + i) + "\n";
  Load();
  Write("rfid_auth", theirs);
  Write("rfid_auth.unread.tmp", theirs.substr(0, 500));
  StoreCardNumber(0, 0, 5);
  fail_link_with = EPERM;
  watched_kept = KeptAs(0);
  kept_at_syncs.clear();
  before_file_fsync = LookAtTheKeptName;
  EXPECT_EQ(Save(), kForeignKept + KeptAs(0) + "\n");
  before_file_fsync = nullptr;
  fail_link_with = 0;
  // The new list's sync, then the copy's.
  EXPECT_EQ(kept_at_syncs, (std::vector<std::string>{"(missing)", "(missing)"}));
  EXPECT_EQ(Read(KeptAs(0)), theirs);
  EXPECT_FALSE(Exists(path_ + ".unread.tmp"));
  EXPECT_EQ(Read(path_), "0000000005\n");
}

// The list path at which an edit lands while the new list is synced, as
// an installer's script may make one on a flash whose sync takes a while.
std::string edited_list;
void EditTheListInPlace(int fd) {
  (void)fd;
  // Does its work once: the path is cleared at the end, so later syncs in the same save leave the
  // list alone.
  if (edited_list.empty()) return;
  // Append mode keeps the bytes already there and creates the file when there is none, so one hook
  // serves both cases.
  std::ofstream(edited_list, std::ios::binary | std::ios::app) << "0000400004\n";
  edited_list.clear();
}

// A save that decided only before the sync would still take the list for ours, or the path for
// empty, and its rename would wipe out the edit. So what counts is the path after the sync. In the
// first case the kept copy holds 0000000001 and the added 0000400004, while the path gets the
// table, slots 0 and 1.
TEST_F(TempFolder, AListEditedWhileTheNewOneIsSyncedIsKeptAside) {
  struct Case {
    const char* name;
    const char* at_load;  // nullptr: none, and the edit makes one
  } cases[] = {{"our own list, edited in place", "0000000001\n"},
               {"none, and one written meanwhile", nullptr}};
  for (const auto& c : cases) {
    system(("rm -rf " + dir_ + "/*").c_str());
    if (c.at_load) Write("rfid_auth", c.at_load);
    Load();
    StoreCardNumber(1, 0, 5);
    edited_list = path_;
    before_file_fsync = EditTheListInPlace;
    EXPECT_EQ(Save(), kForeignKept + KeptAs(0) + "\n") << c.name;
    before_file_fsync = nullptr;
    EXPECT_EQ(Read(KeptAs(0)), std::string(c.at_load ? c.at_load : "") + "0000400004\n") << c.name;
    EXPECT_EQ(Read(path_), c.at_load ? "0000000001\n0000000005\n" : "\n0000000005\n") << c.name;
  }
}

TEST_F(TempFolder, WithoutHardLinksAListThatCannotBeReadIsMovedAsideNotLeftToFailEverySave) {
  // The unit cannot read it either. A copy that fails at every save would
  // rewrite the new list each second and never put it in place.
  Write("rfid_auth", "theirs\n");
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  // The child may run as another user, who must still be able to create files here and rename the
  // list away.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const std::string err_path = dir_ + "/stderr";
  // Done in a child because setuid cannot be taken back. Its exit status tells the parent how it
  // went: 77 skips the case, 2 means the redirection failed, 1 that the save did, 0 that all went
  // well.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root reads any file: the child becomes a user whom the mode keeps out.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(77);
    // Checks that the mode really keeps the child out. access goes by the real user id, which
    // setuid changes along with the effective one when root calls it.
    if (access(path_.c_str(), R_OK) == 0) _exit(77);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The parent cannot see the child's memory, so the messages reach it through a file. The child
    // leaves by _exit, which runs no exit handlers and does not write out buffered output
    // inherited from the parent.
    if (err < 0 || null < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) _exit(2);
    // With no hard link and no right to read for a copy, moving the list itself is the only way
    // left to keep it. The folder's mode allows that, as a rename needs no access to the file.
    fail_link_with = EPERM;
    LoadRfidAuthFrom(path_.c_str());
    StoreCardNumber(0, 0, 5);
    _exit(SaveRfidAuthTo(path_.c_str(), old_.c_str()) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user here whom a file's mode keeps out";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(err_path), "rfid_auth load: open: " + Text(EACCES) +
                                "\nrfid_auth save: the list that could not be read is kept as " +
                                KeptAs(0) + "\n");
  EXPECT_EQ(Read(path_), "0000000005\n");
  EXPECT_EQ(Read(KeptAs(0)), "theirs\n");  // root reads it
}
#endif

// Ten folders take all ten names, and a folder may not be removed to make room. So the save fails
// and leaves their list at the path. That failure must not make the list ours either: once a name
// is free, the next save still keeps it aside.
TEST_F(TempFolder, WhenEveryKeptNameHoldsNoListTheForeignOneStays) {
  Load();
  Write("rfid_auth", "theirs\n");
  for (int i = 0; i < kKeptNames; i++) ASSERT_EQ(mkdir(KeptAs(i).c_str(), 0755), 0);
  Write("rfid_auth.unread/inside", "kept\n");
  StoreCardNumber(0, 0, 5);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't write file " + path_ + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rfid_auth save: keep unread list: " + Text(EEXIST) + "\n");
  EXPECT_EQ(Read(path_), "theirs\n");
  EXPECT_EQ(Read(path_ + ".unread/inside"), "kept\n");
  EXPECT_FALSE(Exists(path_ + ".tmp"));
  // Still not ours when a name is free.
  ASSERT_EQ(rmdir(KeptAs(4).c_str()), 0);
  EXPECT_EQ(Save(), kForeignKept + KeptAs(4) + "\n");
  EXPECT_EQ(Read(KeptAs(4)), "theirs\n");
}

TEST_F(TempFolder, AKeptListIsNeverReplaced) {
  // Each list put there behind our back takes the next free name, and a
  // name held by no list (a folder) is passed over; with all ten taken, the
  // one kept longest ago makes room, and is named.
  ASSERT_EQ(mkdir(KeptAs(2).c_str(), 0755), 0);
  Write("rfid_auth.unread.2/inside", "kept\n");
  Load();
  // The kept name that each of the eleven lists must get. 2 is missing because the folder holds
  // it, so lists 0 to 8 fill the nine other names. List 9 then pushes out the oldest, at name 0,
  // and list 10 the next oldest, at name 1.
  const int order[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 0, 1};
  for (int n = 0; n < 11; n++) {
    std::string theirs = "theirs " + std::to_string(n) + "\n";
    Write("rfid_auth", theirs);
    StoreCardNumber(0, 0, n);
    std::string name = KeptAs(order[n]);
    std::string made_room = n < 9 ? ""
                                  : "rfid_auth save: no kept name is free; the oldest kept list, " +
                                        name + ", is removed\n";
    EXPECT_EQ(Save(), made_room + kForeignKept + name + "\n") << n;
    EXPECT_EQ(Read(name), theirs) << n;
    // Each kept later than the last by the file system's clock.
    usleep(20000);
  }
  // Lists 2 to 8, at names 3 to 9, are the ones that nothing pushed out. Names 0 and 1 were last
  // checked in the loop, with lists 9 and 10.
  for (int n = 2; n < 9; n++)
    EXPECT_EQ(Read(KeptAs(order[n])), "theirs " + std::to_string(n) + "\n");
  EXPECT_EQ(Read(KeptAs(2) + "/inside"), "kept\n");
  EXPECT_EQ(Read(path_), "0000000010\n");
}

// A free name is taken first, even behind lists, and evict stays 0. With no name free the list
// with the lowest time is chosen and evict is 1. With folders alone the result is -1, which is how
// a save comes to fail.
TEST(ChooseKeptName, TheFirstFreeNameElseTheListKeptLongestAgo) {
  // The first number says whether the name is taken, the second whether a list holds it; the time
  // in seconds and nanoseconds follows.
  const KeptNameSeen free_name = {0, 0, {0, 0}};
  const KeptNameSeen folder = {1, 0, {0, 0}};
  auto list = [](long sec, long nsec) { return KeptNameSeen{1, 1, {sec, nsec}}; };
  struct Case {
    const char* name;
    std::vector<KeptNameSeen> seen;  // the first ones; the rest as the last
    int want;
    int evict;
  } cases[] = {
      {"all free", {free_name}, 0, 0},
      {"the first taken", {list(5, 0), free_name}, 1, 0},
      {"a folder is passed over", {folder, free_name}, 1, 0},
      {"a gap is filled", {list(5, 0), free_name, list(6, 0), free_name}, 1, 0},
      {"all lists: the oldest goes", {list(5, 0), list(3, 0), list(9, 0), list(4, 0)}, 1, 1},
      {"nanoseconds tell", {list(5, 7), list(5, 6), list(5, 8)}, 1, 1},
      {"a tie: the first name", {list(5, 0), list(3, 0), list(3, 0), list(9, 0)}, 1, 1},
      {"a folder never goes", {folder, list(3, 0), folder, list(2, 0), list(9, 0)}, 3, 1},
      {"no list among them", {folder}, -1, 0},
  };
  for (const auto& c : cases) {
    KeptNameSeen seen[kKeptNames];
    for (int i = 0; i < kKeptNames; i++) {
      // The index stops at the last entry given, so that entry fills the rest. With times 5, 3, 9
      // and 4, names 4 to 9 hold lists of time 4 as well: none is free, and name 1 with time 3 is
      // the oldest.
      seen[i] = c.seen[std::min<size_t>(static_cast<size_t>(i), c.seen.size() - 1)];
    }
    // Starts at -1, so a 0 found afterwards was written by the call.
    int evict = -1;
    EXPECT_EQ(ChooseKeptName(seen, &evict), c.want) << c.name;
    EXPECT_EQ(evict, c.evict) << c.name;
  }
}

// Unlike ChooseKeptName, this looks past free names: with name 0 free and lists of times 5 and 3
// behind it the answer is 2, where ChooseKeptName would give 0. With no list at all it is -1.
TEST(OldestKeptList, WhatMakesRoomIsAListWhereverTheFreeNamesAre) {
  const KeptNameSeen free_name = {0, 0, {0, 0}};
  const KeptNameSeen folder = {1, 0, {0, 0}};
  auto list = [](long sec) { return KeptNameSeen{1, 1, {sec, 0}}; };
  struct Case {
    const char* name;
    std::vector<KeptNameSeen> seen;  // the first ones; the rest free
    int want;
  } cases[] = {
      {"none kept", {}, -1},
      {"a free name comes first", {free_name, list(5), list(3)}, 2},
      {"a folder is no list", {folder, list(4)}, 1},
      {"a tie: the first name", {list(3), free_name, list(3)}, 0},
  };
  for (const auto& c : cases) {
    KeptNameSeen seen[kKeptNames];
    for (int i = 0; i < kKeptNames; i++) {
      seen[i] = static_cast<size_t>(i) < c.seen.size() ? c.seen[static_cast<size_t>(i)] : free_name;
    }
    EXPECT_EQ(OldestKeptList(seen), c.want) << c.name;
  }
}

// The other side of ASameSizeRewriteWithinTheSecondIsKeptAside: there only the bytes differ, here
// only the time or the inode. If these counted as foreign, each touch would use up a kept name for
// a copy of our own list.
TEST_F(TempFolder, OurOwnBytesAreOursWhateverTheirTimesOrInode) {
  struct Case {
    const char* name;
    bool saved;  // the list last saved, not the one loaded
    void (*change)(TempFolder*);
  } cases[] = {
      {"loaded, then touched", false, [](TempFolder* t) { t->Touch(); }},
      {"saved, then touched", true, [](TempFolder* t) { t->Touch(); }},
      {"loaded, then a copy renamed in", false, [](TempFolder* t) { t->CopyIn(); }},
      {"saved, then a copy renamed in", true, [](TempFolder* t) { t->CopyIn(); }},
  };
  for (const auto& c : cases) {
    system(("rm -rf " + dir_ + "/*").c_str());
    Write("rfid_auth", "0000000001\n");
    Load();
    if (c.saved) {
      StoreCardNumber(1, 0, 2);
      EXPECT_EQ(Save(), "") << c.name;
    }
    c.change(this);
    StoreCardNumber(2, 0, 3);
    EXPECT_EQ(Save(), "") << c.name;
    EXPECT_FALSE(Exists(path_ + ".unread")) << c.name;
    EXPECT_EQ(Read(path_),
              c.saved ? "0000000001\n0000000002\n0000000003\n" : "0000000001\n\n0000000003\n")
        << c.name;
  }
}

// Opening a FIFO for reading normally waits for a writer, /dev/zero never ends, and /dev/null
// would pass for an empty list. So the load has to find out what kind of file it has before it
// reads. The two kinds part again at the save: the FIFO is kept aside, the link is replaced.
TEST_F(TempFolder, WhatIsNoRegularFileIsNeitherWaitedForNorRead) {
  struct Case {
    const char* name;
    const char* link;  // nullptr: a FIFO at the path
    const char* kind;
  } cases[] = {
      {"a FIFO", nullptr, "a FIFO"},
      {"a link to /dev/zero", "/dev/zero", "a character device"},
      {"a link to /dev/null", "/dev/null", "a character device"},
  };
  for (const auto& c : cases) {
    system(("rm -rf " + dir_ + "/*").c_str());
    if (c.link == nullptr) {
      ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(symlink(c.link, path_.c_str()), 0);
    }
    memset(card_table, 'x', sizeof card_table);
    // A load that waits is ended here, and the case with it.
    alarm(30);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LoadRfidAuthFrom(path_.c_str());
    alarm(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "rfid ReadRfidAuthFile can't open file " + path_ + "\n")
        << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "rfid_auth load: " + path_ + " is " + c.kind +
                                                          ", not a list; the table starts empty\n")
        << c.name;
    for (int i = 0; i < kCardSlots; i++) ASSERT_EQ(card_table[i][0], 0) << c.name;
    ExpectWellFormedTable();
    StoreCardNumber(0, 0, 5);
    if (c.link == nullptr) {
      // Kept aside as a list that could not be read is.
      EXPECT_EQ(Save(),
                "rfid_auth save: the list that could not be read is kept as " + path_ + ".unread\n")
          << c.name;
      struct stat st;
      // Looked at by lstat and not by Read, which would itself wait for a writer on the FIFO.
      ASSERT_EQ(lstat((path_ + ".unread").c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.name;
    } else {
      EXPECT_EQ(Save(), "rfid_auth save: the link at " + path_ + " (to " + c.link +
                            ") is replaced by the list; its target is left as it was\n")
          << c.name;
    }
    EXPECT_EQ(Read(path_), "0000000005\n") << c.name;
  }
}

TEST_F(TempFolder, AReadErrorPartWayCountsAsUnread) {
  // A regular file whose first read fails (EIO), as a bad block's would.
  const char* bad = "/proc/self/mem";
  // The file's offset 0 is address 0 of the process, which is normally not mapped, so the first
  // read gives EIO. It is tried out first because some systems or emulators may answer otherwise.
  int fd = open(bad, O_RDONLY | O_CLOEXEC);
  char byte;
  bool fails = fd >= 0 && read(fd, &byte, 1) < 0 && errno == EIO;
  if (fd >= 0) close(fd);
  if (!fails) GTEST_SKIP() << bad << " reads here";
  Write("rfid_auth", "0000000001\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Loads from one path while the save below goes to another. The unread mark belongs to the last
  // load and not to a path, so the list at path_ is kept aside although no load has looked at it.
  LoadRfidAuthFrom(bad);
  // The open worked, so the "can't open" line does not appear; the read error goes to standard
  // error alone.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rfid_auth load: read: " + Text(EIO) + "\n");
  // Whatever the path holds at the first save is kept aside, not replaced.
  StoreCardNumber(0, 0, 5);
  EXPECT_EQ(Save(),
            "rfid_auth save: the list that could not be read is kept as " + path_ + ".unread\n");
  EXPECT_EQ(Read(path_ + ".unread"), "0000000001\n");
}

TEST_F(TempFolder, ALongLineCostsNoMemory) {
#ifdef CARDLINK_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory takes no address-space limit";
#endif
  // One card, a line of 100 MB (a hole, so no disk), then 100 cards.
  std::string cards;
  for (int i = 0; i < 100; i++) cards += std::to_string(1000000000 + i) + "\n";
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0000000001\n", 11), 11);
  ASSERT_GE(lseek(fd, 100 << 20, SEEK_CUR), 0);
  std::string rest = "\n" + cards;
  ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  close(fd);
  auto loaded_whole = []() {
    if (Slot(0) != "0000000001" || card_table[1][0] != 0) return false;
    for (int i = 0; i < 100; i++) {
      if (Slot(2 + i) != std::to_string(1000000000 + i)) return false;
    }
    return true;
  };
  // Under an address-space limit 32 MB above what the case uses already,
  // as on a small unit (ignored under qemu-user, which does not pass it on).
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A load that held the line whole would need about 100 MB and fail with 32 MB to spare. The
    // limit is set in a child, since a process without privileges cannot raise a hard limit again.
    long long room = AddressSpace() + (32LL << 20);
    struct rlimit limit = {static_cast<rlim_t>(room), static_cast<rlim_t>(room)};
    // Room for no more than the 32 MB itself means that AddressSpace gave 0. The child then ends
    // with 2 and does not load under a limit that is too low to mean anything.
    if (room <= (32LL << 20) || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    LoadRfidAuthFrom(path_.c_str());
    _exit(loaded_whole() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "cards lost under the limit";
  // It is the list loaded: the first save replaces it and keeps nothing.
  Load();
  ASSERT_TRUE(loaded_whole());
  // Slot 102 is the first one behind the 100 cards, so the new number becomes the last line of the
  // saved list.
  StoreCardNumber(102, 0, 9);
  EXPECT_EQ(Save(), "");
  // The long line is written back as the empty line of slot 1. The file at the path still counted
  // as ours, so its 100 MB are replaced and not kept.
  EXPECT_EQ(Read(path_), "0000000001\n\n" + cards + "0000000009\n");
  EXPECT_FALSE(Exists(path_ + ".unread"));
}

// A piece may end anywhere, also in the middle of a line or between CR and LF, so the load has to
// carry a line's state from one call to the next. The wanted table comes from StoreLoadedLine on
// whole lines, which ties both ways to the same rules.
TEST(AuthLoad, PiecesOfAnySizeFillTheSlotsAsWholeLinesWould) {
  const std::vector<std::string> lines = {
      "0000112345\n",
      "\n",
      "000011234\r\n",
      "0000112345\r\n",
      "00001123456\n",
      "000011234567\n",  // 13 bytes
      std::string(5000, '7') + "\n",
      "abc\n",
      std::string("12\0"
                  "45\n",
                  6),
      std::string(12, '\0') + "\n",
      "0000000009\n",
      "000011234567",  // the last, without a line feed: 12 bytes
  };
  std::string content;
  for (const auto& line : lines) content += line;
  // Static because two full tables are over 200000 bytes, a lot for a stack.
  static char want[kCardSlots][kCardSlotSize];
  static char got[kCardSlots][kCardSlotSize];
  memset(want, 0, sizeof want);
  for (size_t i = 0; i < lines.size(); i++)
    StoreLoadedLine(want[i], lines[i].data(), lines[i].size());
  // Pieces of one byte put a border everywhere. 11 to 14 lie around the length where a line
  // changes from kept to dropped, 12 against 13 bytes. The last size gives the whole file in one
  // call.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{11}, size_t{12}, size_t{13},
                       size_t{14}, size_t{4096}, content.size()}) {
    memset(got, 0, sizeof got);
    AuthLoad load;
    StartAuthLoad(&load);
    for (size_t at = 0; at < content.size(); at += piece) {
      size_t n = std::min(piece, content.size() - at);
      // Returns how many bytes were taken. Here that is each piece whole, as twelve lines come
      // nowhere near the last slot.
      ASSERT_EQ(FeedAuthLoad(&load, got, content.data() + at, n), n) << piece;
    }
    // The last line has no line feed, so feeding alone cannot tell that it is complete; this call
    // puts it into its slot.
    EndAuthLoad(&load, got);
    EXPECT_EQ(memcmp(got, want, sizeof got), 0) << "pieces of " << piece;
    // Twelve lines fill slots 0 to 11, so slot ends at 12, the next one to fill.
    EXPECT_EQ(load.slot, static_cast<int>(lines.size())) << piece;
    // The sum and its length cover every byte taken, also those that never reach a slot, such as
    // the 5000 digits of the overlong line. That is how a later change to such bytes can still be
    // noticed.
    EXPECT_EQ(load.sum, Crc32(0, content.data(), content.size())) << piece;
    EXPECT_EQ(load.summed, static_cast<off_t>(content.size())) << piece;
  }
}

TEST(AuthLoad, TakesNoByteBeyondTheLastSlotsLine) {
  struct Case {
    const char* name;
    std::string tail;  // after 10000 lines
  } cases[] = {{"more lines", "0000000001\n0000000002\n"}, {"a last line without a feed", "01"}};
  static char table[kCardSlots][kCardSlotSize];
  for (const auto& c : cases) {
    std::string slots;
    for (int i = 0; i < kCardSlots; i++) slots += "x\n";
    std::string content = slots + c.tail;
    memset(table, 0, sizeof table);
    AuthLoad load;
    StartAuthLoad(&load);
    size_t taken = 0;
    // 10000 lines of "x\n" are 20000 bytes, and 7 does not divide that: the piece that starts at
    // 19999 holds the last wanted line feed and then the tail. Just 1 byte of it may be taken, and
    // none of the pieces after it.
    for (size_t at = 0; at < content.size(); at += 7) {
      taken +=
          FeedAuthLoad(&load, table, content.data() + at, std::min<size_t>(7, content.size() - at));
    }
    EndAuthLoad(&load, table);
    EXPECT_EQ(taken, slots.size()) << c.name;
    EXPECT_EQ(load.summed, static_cast<off_t>(slots.size())) << c.name;
    EXPECT_EQ(load.sum, Crc32(0, slots.data(), slots.size())) << c.name;
    EXPECT_STREQ(table[kCardSlots - 1], "x") << c.name;
  }
}

#ifdef CARDLINK_WRAPPED_RENAME
// Once the rename is done, a failed folder sync no longer fails the save: it returns 1 and the
// debt is remembered. SyncFolderOfListAt pays it by syncing the folder alone, and returns 0 as
// long as it fails and 1 when nothing is owed.
TEST_F(TempFolder, AFolderThatCannotBeSyncedIsOwedItsSyncNotARewrite) {
  StoreCardNumber(0, 0, 5);
  fail_folder_fsync_with = EINVAL;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(SaveRfidAuthTo(path_.c_str(), old_.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rfid WriteRfidAuthFile\n");
  const std::string not_synced = "rfid_auth save: list in place, its folder not synced: ";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), not_synced + Text(EINVAL) + "\n");
  EXPECT_TRUE(FolderSyncOwed());
  EXPECT_EQ(Read(path_), "0000000005\n");
  // The rounds build on each other and on the save above. That save reported EINVAL, so the first
  // two rounds are silent; EIO is new and is told once; the sync that works at last is told too.
  struct Case {
    const char* name;
    int error;
    int done;
    std::string said;  // the same error again is not said again
  } cases[] = {
      {"still failing", EINVAL, 0, ""},
      {"again", EINVAL, 0, ""},
      {"another error", EIO, 0, not_synced + Text(EIO) + "\n"},
      {"done", 0, 1, "rfid_auth save: its folder is synced\n"},
  };
  for (const auto& c : cases) {
    fail_folder_fsync_with = c.error;
    file_fsyncs = folder_fsyncs = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SyncFolderOfListAt(path_.c_str()), c.done) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.name;
    // No file is synced, which shows that the list is not written again; one folder sync is tried
    // in each round.
    EXPECT_EQ(file_fsyncs, 0) << c.name;
    EXPECT_EQ(folder_fsyncs, 1) << c.name;
    EXPECT_EQ(FolderSyncOwed(), !c.done) << c.name;
  }
  // Nothing owed: nothing done.
  folder_fsyncs = 0;
  EXPECT_EQ(SyncFolderOfListAt(path_.c_str()), 1);
  EXPECT_EQ(folder_fsyncs, 0);
  // The next save's own folder sync pays a debt too.
  fail_folder_fsync_with = EINVAL;
  StoreCardNumber(1, 0, 6);
  Save();
  ASSERT_TRUE(FolderSyncOwed());
  fail_folder_fsync_with = 0;
  StoreCardNumber(2, 0, 7);
  // Silent, unlike the payment through SyncFolderOfListAt, which says that the folder is synced.
  EXPECT_EQ(Save(), "");
  EXPECT_FALSE(FolderSyncOwed());
}
#endif

// The load marks the folder as unread, but the mark alone must not bring up the message: at the
// save there is nothing left to set aside, so a new list is simply written.
TEST_F(TempFolder, AnUnreadListGoneBeforeTheSaveIsNotSaidToBeKept) {
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  Load();  // a folder cannot be read as a list
  ASSERT_EQ(rmdir(path_.c_str()), 0);
  StoreCardNumber(0, 0, 5);
  EXPECT_EQ(Save(), "");
  EXPECT_FALSE(Exists(path_ + ".unread"));
  EXPECT_EQ(Read(path_), "0000000005\n");
  // Gone for good: a list that appears later is a new one, not the unread one.
  Write("rfid_auth", "theirs\n");
  unlink(path_.c_str());
  EXPECT_EQ(Save(), "");
}

// In every case the link itself gives way to a regular file, and its target keeps inode, time and
// bytes. That holds also where the target has the very bytes that were loaded, as in the last
// case, and where the list was read through the link in the first place.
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
      // Our own list makes room for the link, which then takes its name behind our back.
      unlink(path_.c_str());
    }
    if (c.link == "rfid_auth.real") Write("rfid_auth.real", "0000000001\n");
    ASSERT_EQ(symlink(c.link.c_str(), path_.c_str()), 0);
    if (c.before_load) Load();
    struct stat target_before;
    // A relative link counts from the folder it lies in, not from the current one, so dir_ goes in
    // front of it.
    std::string target = c.link[0] == '/' ? c.link : dir_ + "/" + c.link;
    int had_target = stat(target.c_str(), &target_before) == 0;
    std::string content = had_target ? Read(target) : "";
    StoreCardNumber(1, 0, 2);
    EXPECT_EQ(Save(), "rfid_auth save: the link at " + path_ + " (to " + c.link +
                          ") is replaced by the list; its target is left as it was\n")
        << c.name;
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;  // not the target's 0600
    EXPECT_EQ(st.st_uid, geteuid()) << c.name;
    // The line of passwd has 30 bytes, too long for a slot, so a load through the link leaves slot
    // 0 empty. In the other cases slot 0 still holds the number loaded before the link was made.
    EXPECT_EQ(Read(path_), c.before_load ? "\n0000000002\n" : "0000000001\n0000000002\n") << c.name;
    if (had_target) {
      struct stat target_after;
      ASSERT_EQ(stat(target.c_str(), &target_after), 0);
      EXPECT_EQ(target_after.st_ino, target_before.st_ino) << c.name;
      EXPECT_EQ(target_after.st_mtim.tv_nsec, target_before.st_mtim.tv_nsec) << c.name;
      EXPECT_EQ(Read(target), content) << c.name;
    }
    // A save that followed the link would have put its temporary beside the target.
    EXPECT_FALSE(Exists(target + ".tmp")) << c.name;
    EXPECT_FALSE(Exists(path_ + ".unread")) << c.name;
    // The file in the link's place is ours from now on.
    EXPECT_EQ(Save(), "") << c.name;
  }
}

TEST_F(TempFolder, AVeryLongLinkIsNamedOnOneShortLine) {
  // The line feed would break the message in two, so it is shown as "?". The text is cut after 124
  // characters, here "x?" and 122 times "y", and "..." marks the cut.
  std::string link = "x\n" + std::string(300, 'y');
  ASSERT_EQ(symlink(link.c_str(), path_.c_str()), 0);
  std::string said = Save();
  EXPECT_EQ(said, "rfid_auth save: the link at " + path_ + " (to x?" + std::string(122, 'y') +
                      "...) is replaced by the list; its target is left as it was\n");
}

}  // namespace
