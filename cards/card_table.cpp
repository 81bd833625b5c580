#include "cards/card_table.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Set when the file was there but could not be read whole: the first save
// keeps it aside instead of replacing a list that never reached memory.
static int auth_file_unread GUARDED_BY(state_lock) = 0;
// The list in memory came from this file or went to it; any other list at
// the path was put there behind our back and is kept, not replaced.
static AuthFileId own_file GUARDED_BY(state_lock) = {};
// The last save's rename waits for its folder's sync; the error last told.
static int folder_sync_owed GUARDED_BY(state_lock) = 0;
static int folder_sync_error GUARDED_BY(state_lock) = 0;

AuthFileId AuthFileIdOf(const struct stat& st) {
  AuthFileId id = {};
  id.known = 1;
  id.size = st.st_size;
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

// Opens what lies at path for reading without blocking (a FIFO, a terminal)
// and without taking a terminal as the daemon's own; -1 and errno EINVAL
// when it is no regular file.
static int OpenRegular(const char* path, int flags, struct stat* st) {
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int err = EINVAL;
  if (fstat(fd, st) != 0) {
    err = errno;
  } else if (S_ISREG(st->st_mode)) {
    return fd;
  }
  close(fd);
  errno = err;
  return -1;
}

// Whether the first own.summed bytes at path still sum as remembered.
static int ContentUnchanged(const char* path, const AuthFileId& own) {
  struct stat st;
  int fd = OpenRegular(path, O_RDONLY | O_NOFOLLOW, &st);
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
  // Only the bytes tell: a touch or a copy of our list is still ours, and
  // flash file systems keep whole-second times, so a list rewritten in place
  // within the second of a save keeps inode, size and time.
  if (own.known && now->st_size == own.size) return kAuthReplaceOwn;
  return kAuthKeepForeign;
}

int OldestKeptList(const KeptNameSeen seen[kKeptNames]) {
  int oldest = -1;
  for (int i = 0; i < kKeptNames; i++) {
    if (!seen[i].present || !seen[i].regular) continue;
    if (oldest < 0 || seen[i].ctime.tv_sec < seen[oldest].ctime.tv_sec ||
        (seen[i].ctime.tv_sec == seen[oldest].ctime.tv_sec &&
         seen[i].ctime.tv_nsec < seen[oldest].ctime.tv_nsec)) {
      oldest = i;
    }
  }
  return oldest;
}

int ChooseKeptName(const KeptNameSeen seen[kKeptNames], int* evict) {
  *evict = 0;
  for (int i = 0; i < kKeptNames; i++) {
    if (!seen[i].present) return i;
  }
  int oldest = OldestKeptList(seen);
  *evict = oldest >= 0;
  return oldest;
}

void StartAuthLoad(AuthLoad* load) { *load = AuthLoad{}; }

size_t FeedAuthLoad(AuthLoad* load, char (*table)[kCardSlotSize], const char* data, size_t n) {
  size_t at = 0;
  while (at < n && load->slot < kCardSlots) {
    const void* end = memchr(data + at, '\n', n - at);
    size_t part =
        end ? static_cast<size_t>(static_cast<const char*>(end) - (data + at)) + 1 : n - at;
    size_t room = sizeof load->head - load->kept;
    size_t copy = part < room ? part : room;
    memcpy(load->head + load->kept, data + at, copy);
    load->kept += copy;
    at += part;
    if (end != nullptr) {
      // A full head is a line past the limit, which StoreLoadedLine leaves
      // empty without reading it, as it would the whole line.
      StoreLoadedLine(table[load->slot], load->head, load->kept);
      load->slot++;
      load->kept = 0;
    }
  }
  load->sum = Crc32(load->sum, data, at);
  load->summed += static_cast<off_t>(at);
  return at;
}

void EndAuthLoad(AuthLoad* load, char (*table)[kCardSlotSize]) {
  if (load->kept > 0 && load->slot < kCardSlots) {
    StoreLoadedLine(table[load->slot], load->head, load->kept);
    load->slot++;
    load->kept = 0;
  }
}

static const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "no regular file";
}

// Reads the open list into the table; 0 when a read failed part of the way.
static int ReadList(int fd, AuthLoad* load) REQUIRES(state_lock) {
  char buf[4096];
  while (load->slot < kCardSlots) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) {
      EndAuthLoad(load, card_table);
      return 1;
    }
    FeedAuthLoad(load, card_table, buf, static_cast<size_t>(n));
  }
  return 1;
}

void LoadRfidAuthFrom(const char* path) {
  memset(card_table, 0, sizeof card_table);
  auth_file_unread = 0;
  own_file = AuthFileId{};
  folder_sync_owed = 0;
  folder_sync_error = 0;
  // Read and write access, as the unit expects of the file; never created
  // here, and never waited for: a FIFO or a device opens at once.
  const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path, O_RDWR | flags);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A folder still mounted read-only at boot: the list is loaded all the same.
    fd = open(path, O_RDONLY | flags);
  }
  // Through a link this is the target; the first save puts our own file
  // in the link's place.
  struct stat st = {};
  int err = 0;
  if (fd < 0) {
    err = errno;
    if (err != ENOENT) ReportSystemError("rfid_auth load: open", err);
  } else if (fstat(fd, &st) != 0) {
    err = errno;
    ReportSystemError("rfid_auth load: stat", err);
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    ReportLine("rfid_auth load: %s is %s, not a list; the table starts empty", path,
               KindOf(st.st_mode));
  }
  if (fd < 0 || err != 0) {
    if (fd >= 0) close(fd);
    printf("rfid ReadRfidAuthFile can't open file %s\n", path);
    if (err != ENOENT) auth_file_unread = 1;
    return;
  }
  // A regular file never blocks; the flag goes only for mandatory locks.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  AuthLoad load;
  StartAuthLoad(&load);
  if (ReadList(fd, &load)) {
    own_file = AuthFileIdOf(st);
    own_file.sum = load.sum;
    own_file.summed = load.summed;
  } else {
    // Only part of it reached memory: it is kept aside, never overwritten.
    ReportSystemError("rfid_auth load: read", errno);
    auth_file_unread = 1;
  }
  close(fd);
}

void ReadRfidAuthFile() { LoadRfidAuthFrom(kAuthFilePath); }

// 0 once the folder of path is synced, else the error.
static int FolderSyncError(const char* path) {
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
  if (fd < 0) return errno;
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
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
  char temp[PATH_MAX];  // the new list until it is renamed over the path
  struct stat now;      // what lstat found at the path (when present)
  AuthSaveAction action;
  char kept[PATH_MAX];  // where a list not ours is kept
  char copy[PATH_MAX];  // a copy of it until it is whole, where links are missing
  int kept_free;        // 0: every kept name holds something not a list
  int evict;            // the oldest list kept before goes to make room
  char link[128];       // where a link at the path pointed, for the report
};

static int KeptName(const char* path, int i, char* out) {
  int n = i == 0 ? snprintf(out, PATH_MAX, "%s.unread", path)
                 : snprintf(out, PATH_MAX, "%s.unread.%d", path, i);
  return n < static_cast<int>(PATH_MAX);
}

// What lies at each kept name of the list at path; name: room for one.
static void LookAtKeptNames(const char* path, KeptNameSeen seen[kKeptNames], char* name) {
  for (int i = 0; i < kKeptNames; i++) {
    struct stat st;
    KeptName(path, i, name);
    int there = lstat(name, &st) == 0;
    // Anything that cannot be looked at is passed over, as a folder is.
    seen[i].present = there || errno != ENOENT;
    seen[i].regular = there && S_ISREG(st.st_mode);
    seen[i].ctime = seen[i].regular ? st.st_ctim : timespec{};
  }
}

// Looks at the kept names and picks the one the list kept aside takes.
static void PlanKeptName(SavePlan* plan) {
  KeptNameSeen seen[kKeptNames] = {};
  LookAtKeptNames(plan->path, seen, plan->kept);
  int chosen = ChooseKeptName(seen, &plan->evict);
  plan->kept_free = chosen >= 0;
  KeptName(plan->path, chosen >= 0 ? chosen : 0, plan->kept);
}

// Looks at what lies at the path and decides what becomes of it.
static int LookAtList(SavePlan* plan, SaveFailure* failure) REQUIRES(state_lock) {
  int present = lstat(plan->path, &plan->now) == 0;
  if (!present && errno != ENOENT) return Fail(failure, "look at list", errno, "can't open");
  plan->action = DecideAuthSave(present ? &plan->now : nullptr, own_file, auth_file_unread);
  if (plan->action == kAuthReplaceOwn && !ContentUnchanged(plan->path, own_file)) {
    plan->action = kAuthKeepForeign;
  }
  plan->kept_free = 0;
  plan->evict = 0;
  if (plan->action == kAuthKeepUnread || plan->action == kAuthKeepForeign) PlanKeptName(plan);
  plan->link[0] = '\0';
  if (plan->action == kAuthReplaceLink) LinkText(plan->path, plan->link, sizeof plan->link);
  return 1;
}

// Decides: names the files and looks at what lies at the path.
static int PlanSave(const char* path, SavePlan* plan, SaveFailure* failure) REQUIRES(state_lock) {
  plan->path = path;
  if (snprintf(plan->temp, sizeof plan->temp, "%s.tmp", path) >= static_cast<int>(PATH_MAX) ||
      snprintf(plan->copy, sizeof plan->copy, "%s.unread.tmp", path) >=
          static_cast<int>(PATH_MAX) ||
      !KeptName(path, kKeptNames - 1, plan->kept)) {
    return Fail(failure, "path", ENAMETOOLONG, "can't open");
  }
  return LookAtList(plan, failure);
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
  // A copy aside that a cut left part-written holds nothing to keep.
  unlink(plan.copy);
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

static int NoHardLinks(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// A copy of the list at the path under its kept name, written and synced
// (its times too) under a name of its own first, so that a cut never leaves
// a kept name holding part of a list. On failure none is left; *unreadable
// is set when the list itself could not be read.
static int CopyAside(const SavePlan& plan, int* unreadable) {
  *unreadable = 0;
  struct stat st;
  int in = OpenRegular(plan.path, O_RDONLY | O_NOFOLLOW, &st);
  if (in < 0) {
    *unreadable = 1;
    return 0;
  }
  int out = open(plan.copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    close(in);
    errno = err;
    return 0;
  }
  // No mode bits on vfat: a failed chmod costs nothing there.
  fchmod(out, st.st_mode & 0777);
  char buf[4096];
  int err = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : 0;
      *unreadable = n < 0;
      break;
    }
    for (ssize_t at = 0; at < n && err == 0;) {
      ssize_t w = write(out, buf + at, static_cast<size_t>(n - at));
      if (w < 0 && errno != EINTR) err = errno;
      if (w == 0) err = ENOSPC;
      if (w > 0) at += w;
    }
    if (err != 0) break;
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(out, times);
  if (err == 0 && fsync(out) != 0) err = errno;
  if (close(out) != 0 && err == 0) err = errno;
  close(in);
  // The kept name was free when the save looked; a name taken since is
  // left to whoever took it.
  struct stat taken;
  if (err == 0 && lstat(plan.kept, &taken) == 0) err = EEXIST;
  if (err == 0 && rename(plan.copy, plan.kept) != 0) err = errno;
  if (err != 0) {
    unlink(plan.copy);
    errno = err;
    return 0;
  }
  // Its name too, before the rename takes the list off the path (best
  // effort: the save's own folder sync follows).
  FolderSyncError(plan.path);
  return 1;
}

// Gives what lies at the path its kept name while the path still holds it:
// a hard link, or where the file system has none, a copy (a list) or a
// rename (no list: a FIFO, a folder, or a list that cannot be read, which
// CheckCard.sh cannot read either), which the caller puts back if the new
// list cannot take its place.
static int KeepAside(const SavePlan& plan, int* renamed, SaveFailure* failure) {
  *renamed = 0;
  if (!plan.kept_free) return Fail(failure, "keep unread list", EEXIST, "can't write");
  if (plan.evict) {
    if (unlink(plan.kept) != 0) {
      return Fail(failure, "remove oldest kept list", errno, "can't write");
    }
    ReportLine("rfid_auth save: no kept name is free; the oldest kept list, %s, is removed",
               plan.kept);
  }
  if (link(plan.path, plan.kept) == 0) return 1;
  if (!NoHardLinks(errno)) return Fail(failure, "keep unread list", errno, "can't write");
  if (S_ISREG(plan.now.st_mode)) {
    int unreadable = 0;
    if (CopyAside(plan, &unreadable)) return 1;
    // Failing here for good would leave the unit on a list it cannot read.
    if (!unreadable) return Fail(failure, "copy unread list", errno, "can't write");
  }
  if (rename(plan.path, plan.kept) != 0) {
    return Fail(failure, "keep unread list", errno, "can't write");
  }
  *renamed = 1;
  return 1;
}

// The path may have changed while the new list was written and synced, which
// on flash takes a good part of a second: an edit then is no less foreign.
static int LookAgain(SavePlan* plan, SaveFailure* failure) REQUIRES(state_lock) {
  if (LookAtList(plan, failure)) return 1;
  unlink(plan->temp);
  return 0;
}

// Puts the new list in the path's place, a list not ours kept aside first;
// if the new one cannot take its place, the path keeps what it held.
static int PutInPlace(const SavePlan& plan, SaveFailure* failure) {
  int keep_aside = plan.action == kAuthKeepUnread || plan.action == kAuthKeepForeign;
  int renamed = 0;
  if (keep_aside && !KeepAside(plan, &renamed, failure)) {
    unlink(plan.temp);
    return 0;
  }
  if (rename(plan.temp, plan.path) != 0) {
    int err = errno;
    // What was kept aside stays at the path, and only there.
    if (keep_aside && (renamed ? rename(plan.kept, plan.path) : unlink(plan.kept)) != 0) {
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
    ReportLine("rfid_auth save: the list that could not be read is kept as %s", plan.kept);
  } else if (plan.action == kAuthKeepForeign) {
    ReportLine("rfid_auth save: a list put there since the last load or save is kept as %s",
               plan.kept);
  } else if (plan.action == kAuthReplaceLink) {
    ReportLine(
        "rfid_auth save: the link at %s (to %s) is replaced by the list; its target is left as "
        "it was",
        plan.path, plan.link);
  }
}

// Lists kept over the years must not keep the list itself out of a full
// folder, nor revoked cards in it: the one kept longest ago goes, so that
// the next try, a second later, may fit. name: room for one.
static void MakeRoom(const char* path, char* name) {
  KeptNameSeen seen[kKeptNames] = {};
  LookAtKeptNames(path, seen, name);
  int oldest = OldestKeptList(seen);
  if (oldest < 0) return;
  KeptName(path, oldest, name);
  if (unlink(name) != 0) {
    ReportSystemError("rfid_auth save: remove oldest kept list", errno);
    return;
  }
  ReportLine("rfid_auth save: no room for the list; the oldest kept list, %s, is removed", name);
}

static const char kFolderNotSynced[] = "rfid_auth save: list in place, its folder not synced";

// The list goes to a temporary beside the file, is synced, and is renamed
// over the path itself, so a power cut or a full disk leaves the old list or
// the new one, and a link there is replaced, never followed. old_path
// (conf/_rfid_auth) is no file of this daemon's: the unit has always had
// every save remove it, whatever put it there, also when the save then fails.
int SaveRfidAuthTo(const char* path, const char* old_path) {
  puts("rfid WriteRfidAuthFile");
  remove(old_path);
  // Three paths, kept off a handler's small stack; saves run one at a time,
  // under the state lock.
  static SavePlan plan;
  AuthFileId written = {};
  SaveFailure failure = {};
  if (!PlanSave(path, &plan, &failure) || !WriteTemporary(plan, &written, &failure) ||
      !LookAgain(&plan, &failure) || !PutInPlace(plan, &failure)) {
    SaveFailed(path, failure);
    if (failure.err == ENOSPC || failure.err == EDQUOT) MakeRoom(path, plan.kept);
    return 0;
  }
  NoteSaved(plan, written);
  // The list is in place: writing it again would not help its folder, so
  // only the sync is owed.
  int err = FolderSyncError(path);
  folder_sync_owed = err != 0;
  folder_sync_error = err;
  if (err != 0) ReportSystemError(kFolderNotSynced, err);
  return 1;
}

int SyncFolderOfListAt(const char* path) {
  if (!folder_sync_owed) return 1;
  int err = FolderSyncError(path);
  if (err == 0) {
    folder_sync_owed = 0;
    folder_sync_error = 0;
    ReportLine("rfid_auth save: its folder is synced");
    return 1;
  }
  if (err != folder_sync_error) ReportSystemError(kFolderNotSynced, err);
  folder_sync_error = err;
  return 0;
}

int FolderSyncOwed() { return folder_sync_owed; }

int WriteRfidAuthFile() { return SaveRfidAuthTo(kAuthFilePath, kOldAuthFilePath); }

int SyncRfidAuthFolder() { return SyncFolderOfListAt(kAuthFilePath); }
