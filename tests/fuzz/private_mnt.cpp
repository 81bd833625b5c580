/*
 * Cuts the process off from the machine's mounts: it takes a mount namespace, makes the mounts in
 * it private, puts a tmpfs over /mnt and builds an empty folder tree on it. The order matters, and
 * *what names the coming step before it is tried, so a failure can be told by name.
 * TryEnterPrivateMnt hands a failure back to the caller; EnterPrivateMnt turns it into an abort.
 */
#include "tests/fuzz/private_mnt.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

static const char* who_ = "fuzz";

[[noreturn]] static void Refuse(const char* what, int err) {
  fprintf(stderr, "%s: %s%s%s; not running, so as to leave the machine's /mnt alone\n", who_, what,
          err ? ": " : "", err ? strerror(err) : "");
  abort();
}

static bool WriteProcFile(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t n = strlen(text);
  bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
  close(fd);
  return ok;
}

// Root needs no user namespace; a normal user becomes root inside one.
static bool Unshare() {
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) return true;
  // Read before the second unshare: in a new user namespace the ids show as the overflow id until
  // the maps are written.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  char map[64];
  // Older kernels have no setgroups file; the gid map then works without it.
  WriteProcFile("/proc/self/setgroups", "deny");
  snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
  if (!WriteProcFile("/proc/self/uid_map", map)) return false;
  snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
  return WriteProcFile("/proc/self/gid_map", map);
}

bool TryEnterPrivateMnt(const char** what) {
  *what = "no private mount namespace";
  if (!Unshare()) return false;
  *what = "cannot make / private";
  // With / still shared, the tmpfs mount below would spread to the machine's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  *what = "cannot mount a tmpfs over /mnt";
  if (mount("tmpfs", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) return false;
  // Nothing is created before /mnt is known to be the fresh tmpfs.
  struct statfs fs;
  *what = "cannot look at /mnt";
  if (statfs("/mnt", &fs) != 0) return false;
  *what = "/mnt is not the new tmpfs";
  if (fs.f_type != TMPFS_MAGIC) {
    // statfs succeeded, so errno says nothing here; with 0, Refuse prints no error text.
    errno = 0;
    return false;
  }
  for (const char* dir : {"/mnt/nand1-2", "/mnt/nand1-2/kelmor", "/mnt/nand1-2/kelmor/conf"}) {
    *what = dir;
    if (mkdir(dir, 0755) != 0) return false;
  }
  return true;
}

void EnterPrivateMnt(const char* who) {
  who_ = who;
  const char* what = nullptr;
  if (!TryEnterPrivateMnt(&what)) Refuse(what, errno);
}
