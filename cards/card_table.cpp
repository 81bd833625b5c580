#include "cards/card_table.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/unit_paths.h"
#include "log/report.h"

char card_table[kCardSlots][kCardSlotSize];
int table_dirty = 0;

void StoreCardNumber(unsigned slot, unsigned high, unsigned low) {
  if (slot >= static_cast<unsigned>(kCardSlots)) return;
  snprintf(card_table[slot], kCardSlotSize, "%05u%05u", high & 0xFFFF, low & 0xFFFF);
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
static int auth_file_unread = 0;

void LoadRfidAuthFrom(const char* path) {
  memset(card_table, 0, sizeof card_table);
  auth_file_unread = 0;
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
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  for (int i = 0; i < kCardSlots && (n = getline(&line, &capacity, f)) > 0; i++) {
    StoreLoadedLine(card_table[i], line, static_cast<size_t>(n));
  }
  if (ferror(f)) auth_file_unread = 1;  // only part of it reached memory
  free(line);
  fclose(f);
}

void ReadRfidAuthFile() { LoadRfidAuthFrom(kAuthFilePath); }

// Where a save really goes: a symbolic link stays, and the file it points to
// is replaced in its own folder. Returns 0 when the path is too long.
static int ResolveSaveTarget(const char* path, char* target, size_t size) {
  if (strlen(path) >= size) return 0;
  strcpy(target, path);
  for (int hops = 0; hops < 40; hops++) {
    char link[PATH_MAX];
    ssize_t n = readlink(target, link, sizeof link - 1);
    if (n < 0) return 1;  // not a link (or absent): this is the file
    link[n] = '\0';
    if (link[0] == '/') {
      if (static_cast<size_t>(n) >= size) return 0;
      strcpy(target, link);
    } else {
      char* slash = strrchr(target, '/');
      size_t dir_len = slash ? static_cast<size_t>(slash - target + 1) : 0;
      if (dir_len + static_cast<size_t>(n) >= size) return 0;
      memcpy(target + dir_len, link, static_cast<size_t>(n) + 1);
    }
  }
  return 1;
}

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

static int SaveFailed(const char* path, const char* step, int err, const char* line) {
  char msg[64];
  snprintf(msg, sizeof msg, "rfid_auth save: %s", step);
  ReportSystemError(msg, err);
  printf("rfid WriteRfidAuthFile %s file %s\n", line, path);
  return 0;
}

// Slots 0 up to the last filled one, an empty slot as a bare line feed, so
// that every card is back in its own slot after a reload.
static int WriteSlots(FILE* f) {
  int last = kCardSlots - 1;
  while (last >= 0 && card_table[last][0] == '\0') last--;
  for (int i = 0; i <= last; i++) {
    if (fputs(card_table[i], f) == EOF || putc('\n', f) == EOF) return 0;
  }
  return 1;
}

// The list goes to a temporary beside the file, is synced, and is renamed
// over it, so a power cut or a full disk leaves the old list or the new one.
int SaveRfidAuthTo(const char* path, const char* old_path) {
  puts("rfid WriteRfidAuthFile");
  remove(old_path);
  char target[PATH_MAX];
  char temp[PATH_MAX];
  char unread[PATH_MAX];
  if (!ResolveSaveTarget(path, target, sizeof target - 8) ||
      snprintf(temp, sizeof temp, "%s.tmp", target) >= static_cast<int>(sizeof temp) ||
      snprintf(unread, sizeof unread, "%s.unread", target) >= static_cast<int>(sizeof unread)) {
    return SaveFailed(path, "path", ENAMETOOLONG, "can't open");
  }
  struct stat old_st;
  // A list kept aside unread passes on neither its mode nor its owner: they
  // may be why it could not be read, and the next start must read ours.
  int have_old = !auth_file_unread && stat(target, &old_st) == 0;
  mode_t mode = have_old ? (old_st.st_mode & 07777) : 0644;
  // The temporary is ours alone: a leftover, or a link planted in its place,
  // goes first, and the new one is never opened through a link.
  if (unlink(temp) != 0 && errno != ENOENT)
    return SaveFailed(path, "remove temporary", errno, "can't open");
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
  if (f == nullptr) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
      unlink(temp);
    }
    return SaveFailed(path, "create", err, "can't open");
  }
  const char* step = nullptr;
  int err = 0;
  // The umask must not narrow the old bits, and the owner stays who it was.
  if (fchmod(fd, mode) != 0) {
    step = "chmod";
  } else if (have_old && fchown(fd, old_st.st_uid, old_st.st_gid) != 0 && geteuid() == 0) {
    step = "chown";
  } else if (!WriteSlots(f) || fflush(f) != 0) {
    step = "write";
  } else if (fsync(fd) != 0) {
    step = "fsync";
  }
  if (step != nullptr) err = errno;
  if (fclose(f) != 0 && step == nullptr) {
    step = "close";
    err = errno;
  }
  if (step == nullptr && auth_file_unread) {
    if (rename(target, unread) != 0 && errno != ENOENT) {
      step = "keep unread list";
      err = errno;
    } else {
      auth_file_unread = 0;
      ReportLine("rfid_auth save: the list that could not be read is kept as %s", unread);
    }
  }
  if (step == nullptr && rename(temp, target) != 0) {
    step = "rename";
    err = errno;
  }
  if (step == nullptr && !SyncFolderOf(target)) {
    step = "sync folder";
    err = errno;
  }
  if (step != nullptr) {
    unlink(temp);
    return SaveFailed(path, step, err, "can't write");
  }
  return 1;
}

int WriteRfidAuthFile() { return SaveRfidAuthTo(kAuthFilePath, kOldAuthFilePath); }
