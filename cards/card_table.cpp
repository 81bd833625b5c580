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

void LoadRfidAuthFrom(const char* path) {
  memset(card_table, 0, sizeof card_table);
  // Read and write access, as the unit expects of the file; never created here.
  int fd = open(path, O_RDWR | O_CLOEXEC);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "r+");
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    printf("rfid ReadRfidAuthFile can't open file %s\n", path);
    return;
  }
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  for (int i = 0; i < kCardSlots && (n = getline(&line, &capacity, f)) > 0; i++) {
    StoreLoadedLine(card_table[i], line, static_cast<size_t>(n));
  }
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

// The list goes to a temporary beside the file, is synced, and is renamed
// over it, so a power cut or a full disk leaves the old list or the new one.
int SaveRfidAuthTo(const char* path, const char* old_path) {
  puts("rfid WriteRfidAuthFile");
  remove(old_path);
  char target[PATH_MAX];
  char temp[PATH_MAX];
  if (!ResolveSaveTarget(path, target, sizeof target - 4) ||
      snprintf(temp, sizeof temp, "%s.tmp", target) >= static_cast<int>(sizeof temp)) {
    printf("rfid WriteRfidAuthFile can't open file %s\n", path);
    return 0;
  }
  struct stat old_st;
  mode_t mode = stat(target, &old_st) == 0 ? (old_st.st_mode & 07777) : 0644;
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
  if (f == nullptr) {
    if (fd >= 0) {
      close(fd);
      unlink(temp);
    }
    printf("rfid WriteRfidAuthFile can't open file %s\n", path);
    return 0;
  }
  int ok = fchmod(fd, mode) == 0;  // the umask must not narrow the old bits
  for (int i = 0; ok && i < kCardSlots; i++) {
    if (card_table[i][0] != '\0' && fprintf(f, "%s\n", card_table[i]) < 0) ok = 0;
  }
  ok = ok && fflush(f) == 0 && fsync(fd) == 0;
  ok = (fclose(f) == 0) && ok;
  ok = ok && rename(temp, target) == 0;
  ok = ok && SyncFolderOf(target);
  if (!ok) {
    unlink(temp);
    printf("rfid WriteRfidAuthFile can't write file %s\n", path);
    return 0;
  }
  return 1;
}

int WriteRfidAuthFile() { return SaveRfidAuthTo(kAuthFilePath, kOldAuthFilePath); }
