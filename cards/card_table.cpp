#include "cards/card_table.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtin/unit_names.h"
#include "frames/frames.h"
#include "log/report.h"

char card_table[kCardSlots][kCardSlotSize];

void StoreCardNumber(unsigned slot, unsigned high, unsigned low) {
  if (slot >= static_cast<unsigned>(kCardSlots)) return;
  FormatCardNumber(high, low, card_table[slot]);
}

void ClearCardTable() { memset(card_table, 0, sizeof card_table); }

void StoreLoadedLine(char* slot, const char* line, size_t n) {
  memset(slot, 0, kCardSlotSize);
  if (n > kCardLineLimit) return;
  size_t len = n;
  if (len > 0 && line[len - 1] == '\n') len--;
  // Ten characters at most, so the slot always keeps its NUL.
  for (size_t i = 0; i < len && i < kCardSlotSize - 1 && line[i] != '\0'; i++) slot[i] = line[i];
}

// Set when the file was there but could not be read: the first save keeps
// it aside instead of replacing a list that never reached memory.
static int auth_file_unread GUARDED_BY(state_lock) = 0;
// The list in memory came from this file or went to it; any other list at
// the path was put there behind our back and is kept, not replaced.
static AuthFileId own_file GUARDED_BY(state_lock) = {};

AuthFileId AuthFileIdOf(const struct stat& st) {
  AuthFileId id = {};
  id.known = 1;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  return id;
}

// The table zlib builds for the reflected polynomial 0xEDB88320.
struct CrcTable {
  uint32_t entry[256];
};
static constexpr CrcTable MakeCrcTable() {
  CrcTable t = {};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t.entry[i] = c;
  }
  return t;
}
static constexpr CrcTable kCrcTable = MakeCrcTable();

uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (size_t i = 0; i < n; i++) crc = kCrcTable.entry[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Whether the first own.summed bytes at path still sum as remembered.
static int ContentUnchanged(const char* path, const AuthFileId& own) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  uint32_t crc = 0;
  off_t left = own.summed;
  char buf[4096];
  while (left > 0) {
    size_t want = left < static_cast<off_t>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    crc = Crc32(crc, buf, static_cast<size_t>(n));
    left -= n;
  }
  close(fd);
  return left == 0 && crc == own.sum;
}

AuthSaveAction DecideAuthSave(const struct stat* now, const AuthFileId& own, int unread) {
  if (now == nullptr) return kAuthWriteNew;
  // The rename replaces the link, so whatever it points to is safe as it is.
  if (S_ISLNK(now->st_mode)) return kAuthReplaceLink;
  if (unread) return kAuthKeepUnread;
  if (!S_ISREG(now->st_mode)) return kAuthReplaceOther;
  // Size and time too: an inode number freed and given again, or a list
  // edited in place, is not the one in memory.
  AuthFileId seen = AuthFileIdOf(*now);
  if (own.known && seen.dev == own.dev && seen.ino == own.ino && seen.size == own.size &&
      seen.mtime.tv_sec == own.mtime.tv_sec && seen.mtime.tv_nsec == own.mtime.tv_nsec) {
    return kAuthReplaceOwn;
  }
  return kAuthKeepForeign;
}

void LoadRfidAuthFrom(const char* path) {
  memset(card_table, 0, sizeof card_table);
  auth_file_unread = 0;
  own_file = AuthFileId{};
  // Read and write access, as the unit expects of the file; never created here.
  int fd = open(path, O_RDWR | O_CLOEXEC);
  const char* mode = "r+";
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A folder still mounted read-only at boot: the list is loaded all the same.
    fd = open(path, O_RDONLY | O_CLOEXEC);
    mode = "r";
  }
  FILE* f = fd < 0 ? nullptr : fdopen(fd, mode);
  if (f == nullptr) {
    int err = errno;
    if (fd >= 0) close(fd);
    printf("rfid ReadRfidAuthFile can't open file %s\n", path);
    if (err != ENOENT) auth_file_unread = 1;
    return;
  }
  // Through a link this is the target; the first save puts our own file
  // in the link's place.
  struct stat st;
  int identified = fstat(fd, &st) == 0;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  uint32_t sum = 0;
  off_t summed = 0;
  for (int i = 0; i < kCardSlots && (n = getline(&line, &capacity, f)) > 0; i++) {
    StoreLoadedLine(card_table[i], line, static_cast<size_t>(n));
    sum = Crc32(sum, line, static_cast<size_t>(n));
    summed += n;
  }
  if (identified) {
    own_file = AuthFileIdOf(st);
    own_file.sum = sum;
    own_file.summed = summed;
  }
  if (ferror(f)) auth_file_unread = 1;  // only part of it reached memory
  free(line);
  fclose(f);
}

void ReadRfidAuthFile() { LoadRfidAuthFrom(kAuthFilePath); }

static int SyncFolderOf(const char* path) {
  char dir[PATH_MAX];
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else {
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(dir, path, len);
    dir[len] = '\0';
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Where a save failed: its step, the system's error, and whether the new
// list was ever opened ("can't open") or not put in place ("can't write").
struct SaveFailure {
  const char* step;
  int err;
  const char* line;
};

static int Fail(SaveFailure* failure, const char* step, int err, const char* line) {
  *failure = SaveFailure{step, err, line};
  return 0;
}

static int SaveFailed(const char* path, const SaveFailure& failure) {
  char msg[64];
  snprintf(msg, sizeof msg, "rfid_auth save: %s", failure.step);
  ReportSystemError(msg, failure.err);
  printf("rfid WriteRfidAuthFile %s file %s\n", failure.line, path);
  return 0;
}

// Slots 0 up to the last filled one, an empty slot as a bare line feed, so
// that every card is back in its own slot after a reload. Sums what it writes.
static int WriteSlots(FILE* f, uint32_t* sum) REQUIRES(state_lock) {
  int last = kCardSlots - 1;
  while (last >= 0 && card_table[last][0] == '\0') last--;
  static const char kLineFeed = '\n';
  *sum = 0;
  for (int i = 0; i <= last; i++) {
    if (fputs(card_table[i], f) == EOF || putc(kLineFeed, f) == EOF) return 0;
    *sum = Crc32(*sum, card_table[i], strlen(card_table[i]));
    *sum = Crc32(*sum, &kLineFeed, 1);
  }
  return 1;
}

// Gives the list at path the second name unread while the path still holds
// it. Where the file system has no hard links it is renamed instead
// (*renamed set), and the caller puts it back if the new list cannot take
// its place. A list kept aside before is replaced, as a rename would.
static int KeepAside(const char* path, const char* unread, int* renamed) {
  *renamed = 0;
  if (unlink(unread) != 0 && errno != ENOENT) return 0;
  if (link(path, unread) == 0) return 1;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return 0;
  if (rename(path, unread) != 0) return 0;
  *renamed = 1;
  return 1;
}

// Where a link pointed, fit for one short line of standard error.
static void LinkText(const char* path, char* out, size_t size) {
  char link[PATH_MAX];
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n < 0) n = 0;
  size_t keep = static_cast<size_t>(n) < size - 4 ? static_cast<size_t>(n) : size - 4;
  for (size_t i = 0; i < keep; i++) {
    unsigned char c = static_cast<unsigned char>(link[i]);
    out[i] = c < 0x20 || c == 0x7F ? '?' : link[i];
  }
  strcpy(out + keep, static_cast<size_t>(n) > keep ? "..." : "");
}

// What a save found at the path and means to do with it.
struct SavePlan {
  const char* path;
  char temp[PATH_MAX];    // the new list until it is renamed over the path
  char unread[PATH_MAX];  // where a list not ours is kept
  struct stat now;        // what lstat found at the path (when present)
  AuthSaveAction action;
  char link[128];  // where a link at the path pointed, for the report
};

// Decides: names the files and looks at what lies at the path.
static int PlanSave(const char* path, SavePlan* plan, SaveFailure* failure) REQUIRES(state_lock) {
  plan->path = path;
  if (snprintf(plan->temp, sizeof plan->temp, "%s.tmp", path) >= static_cast<int>(PATH_MAX) ||
      snprintf(plan->unread, sizeof plan->unread, "%s.unread", path) >=
          static_cast<int>(PATH_MAX)) {
    return Fail(failure, "path", ENAMETOOLONG, "can't open");
  }
  int present = lstat(path, &plan->now) == 0;
  if (!present && errno != ENOENT) return Fail(failure, "look at list", errno, "can't open");
  plan->action = DecideAuthSave(present ? &plan->now : nullptr, own_file, auth_file_unread);
  if (plan->action == kAuthReplaceOwn && !ContentUnchanged(path, own_file)) {
    plan->action = kAuthKeepForeign;
  }
  plan->link[0] = '\0';
  if (plan->action == kAuthReplaceLink) LinkText(path, plan->link, sizeof plan->link);
  return 1;
}

// Writes the table to the temporary and syncs it; *written is what the file
// system then says of it, with its sum. On failure no temporary is left.
static int WriteTemporary(const SavePlan& plan, AuthFileId* written, SaveFailure* failure)
    REQUIRES(state_lock) {
  // Only our own list passes on its mode and owner: a list kept aside may
  // not be read for those very reasons, and a link's target is not ours.
  int keep_owner = plan.action == kAuthReplaceOwn;
  mode_t mode = keep_owner ? (plan.now.st_mode & 07777) : 0644;
  // The temporary is ours alone: a leftover, or a link planted in its place,
  // goes first, and the new one is never opened through a link.
  if (unlink(plan.temp) != 0 && errno != ENOENT) {
    return Fail(failure, "remove temporary", errno, "can't open");
  }
  int fd = open(plan.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
  if (f == nullptr) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
      unlink(plan.temp);
    }
    return Fail(failure, "create", err, "can't open");
  }
  const char* step = nullptr;
  struct stat st = {};
  uint32_t sum = 0;
  // The umask must not narrow the old bits, and the owner stays who it was.
  if (fchmod(fd, mode) != 0) {
    step = "chmod";
  } else if (keep_owner && fchown(fd, plan.now.st_uid, plan.now.st_gid) != 0 && geteuid() == 0) {
    step = "chown";
  } else if (!WriteSlots(f, &sum) || fflush(f) != 0) {
    step = "write";
  } else if (fsync(fd) != 0) {
    step = "fsync";
  } else if (fstat(fd, &st) != 0) {
    step = "stat";
  }
  int err = errno;
  if (fclose(f) != 0 && step == nullptr) {
    step = "close";
    err = errno;
  }
  if (step != nullptr) {
    unlink(plan.temp);
    return Fail(failure, step, err, "can't write");
  }
  *written = AuthFileIdOf(st);
  written->sum = sum;
  written->summed = st.st_size;
  return 1;
}

// Puts the new list in the path's place, a list not ours kept aside first;
// if the new one cannot take its place, the path keeps what it held.
static int PutInPlace(const SavePlan& plan, SaveFailure* failure) {
  int keep_aside = plan.action == kAuthKeepUnread || plan.action == kAuthKeepForeign;
  int renamed = 0;
  if (keep_aside && !KeepAside(plan.path, plan.unread, &renamed)) {
    int err = errno;
    unlink(plan.temp);
    return Fail(failure, "keep unread list", err, "can't write");
  }
  if (rename(plan.temp, plan.path) != 0) {
    int err = errno;
    // The list kept aside stays where CheckCard.sh reads it.
    if (keep_aside && (renamed ? rename(plan.unread, plan.path) : unlink(plan.unread)) != 0) {
      ReportSystemError("rfid_auth save: put back the list kept aside", errno);
    }
    unlink(plan.temp);
    return Fail(failure, "rename", err, "can't write");
  }
  return 1;
}

// The new list is in place: it is ours from now on, and what happened to the
// one it replaced is said.
static void NoteSaved(const SavePlan& plan, const AuthFileId& written) REQUIRES(state_lock) {
  own_file = written;
  auth_file_unread = 0;
  if (plan.action == kAuthKeepUnread) {
    ReportLine("rfid_auth save: the list that could not be read is kept as %s", plan.unread);
  } else if (plan.action == kAuthKeepForeign) {
    ReportLine("rfid_auth save: a list put there since the last load or save is kept as %s",
               plan.unread);
  } else if (plan.action == kAuthReplaceLink) {
    ReportLine(
        "rfid_auth save: the link at %s (to %s) is replaced by the list; its target is left as "
        "it was",
        plan.path, plan.link);
  }
}

// The list goes to a temporary beside the file, is synced, and is renamed
// over the path itself, so a power cut or a full disk leaves the old list or
// the new one, and a link there is replaced, never followed. old_path
// (conf/_rfid_auth) is no file of this daemon's: the unit has always had
// every save remove it, whatever put it there, also when the save then fails.
int SaveRfidAuthTo(const char* path, const char* old_path) {
  puts("rfid WriteRfidAuthFile");
  remove(old_path);
  // Two paths, kept off a handler's small stack; saves run one at a time,
  // under the state lock.
  static SavePlan plan;
  AuthFileId written = {};
  SaveFailure failure = {};
  if (!PlanSave(path, &plan, &failure) || !WriteTemporary(plan, &written, &failure) ||
      !PutInPlace(plan, &failure)) {
    return SaveFailed(path, failure);
  }
  NoteSaved(plan, written);
  if (!SyncFolderOf(path))
    return SaveFailed(path, SaveFailure{"sync folder", errno, "can't write"});
  return 1;
}

int WriteRfidAuthFile() { return SaveRfidAuthTo(kAuthFilePath, kOldAuthFilePath); }
