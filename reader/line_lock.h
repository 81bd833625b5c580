// The serial line's lock file, as serial tools on BusyBox units share it
// (microcom makes one): LCK.. and the device's base name in the lock folder,
// holding its owner's pid as ten right-aligned digits and a line feed. Also
// who else has the line open.
#ifndef CARDLINK_READER_LINE_LOCK_H
#define CARDLINK_READER_LINE_LOCK_H

#include <stddef.h>

// The kernel never gives a larger pid (PID_MAX_LIMIT).
constexpr int kMaxPid = 4194304;
// "%10d\n" of any pid up to kMaxPid.
constexpr size_t kLockFileSize = 11;

// The pid a lock file's bytes name: ASCII digits, padded with spaces in
// front and whitespace after (as "%10d\n" writes them), or the older form,
// a 4-byte int in the machine's byte order. 0 when they name none.
int ParseLockFilePid(const unsigned char* bytes, size_t n);

// Writes the lock file's bytes for pid ("%10d\n", no NUL) into out.
void FormatLockFile(int pid, char out[kLockFileSize]);

// The fields of /proc/PID/stat the lock needs.
struct ProcessStat {
  char state;                      // 'Z': a zombie, which holds nothing
  long threads;                    // an ended first thread among them
  unsigned long long start_ticks;  // clock ticks after boot
};

// Reads the text of /proc/PID/stat; false when it is not such a text.
bool ParseProcessStat(const char* text, size_t n, ProcessStat* out);

// Whether the process has ended. A first thread that has ended shows as a
// zombie while the others run on.
bool ProcessEnded(const ProcessStat& stat);

enum class Known { kNo, kYes, kUnknown };

// What is known of the process a lock file names.
struct LockFileFacts {
  int pid;           // ParseLockFilePid's result
  bool second_look;  // the bytes were read again, a moment after the first
  int own_pid;
  bool exists;  // kill(pid, 0) gave 0 or EPERM
  bool zombie;
  Known holds_line;  // it has the line open
  // Milliseconds after boot: when the process started (-1: not known) and
  // when the file was last written.
  long long started_ms;
  long long written_ms;
};

// kLookAgain: the bytes name no pid yet (a tool may be writing them).
enum class LockFileVerdict { kInUse, kStale, kLookAgain };

// Honours a live owner. Stale: no pid on a second look, our own pid (an
// earlier run of ours), a process gone or a zombie, or one that began well
// after the file was written and has not the line open (its pid was reused).
LockFileVerdict DecideLockFile(const LockFileFacts& facts);

enum class LineLockFile { kTaken, kInUse, kWithout };

// Makes the line's lock file in folder for this process, atomically, after
// removing a stale one; registers its removal at exit. kInUse: a live one is
// there. kWithout: none could be made or judged (reported on stderr); the
// line is used with its flock alone.
LineLockFile TakeLineLockFile(const char* device, const char* folder);

// Removes the lock file TakeLineLockFile made, if it still names this
// process. Any thread, at most once in effect.
void ReleaseLineLockFile();

// One line on stderr for each other process that has the device open.
void ReportOtherHolders(const char* device);

#endif
