#include "cards/save_schedule.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cards/card_table.h"
#include "tests/fuzz/private_mnt.h"
#include "tests/unit/wrapped_calls.h"

namespace {

TEST(SaveIsDue, AtMostOneSaveStartASecond) {
  struct Case {
    const char* name;
    int dirty;
    // In milliseconds; -1 means no save yet and needs its own rule, as 0 - (-1) = 1 would
    // otherwise look like a save started 1 ms ago.
    long long now, last_start;
    int due;
  } cases[] = {
      {"nothing changed", 0, 5000, -1, 0},
      {"nothing changed, long after a save", 0, 50000, 1000, 0},
      {"the first save after start is never delayed", 1, 0, -1, 1},
      {"a change right after a save waits", 1, 1200, 1000, 0},
      {"one millisecond short of the second", 1, 1999, 1000, 0},
      {"a second after the last start", 1, 2000, 1000, 1},
      {"long after", 1, 90000, 1000, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(SaveIsDue(c.dirty, c.now, c.last_start), c.due) << c.name;
}

TEST(FolderSyncRetryIsDue, OnlyTheSyncAtMostOnceASecondAndNotInPlaceOfASave) {
  struct Case {
    const char* name;
    int owed, dirty;
    long long now, last_try;
    int due;
  } cases[] = {
      {"nothing owed", 0, 0, 5000, 1000, 0},
      {"owed, a second after the save", 1, 0, 2000, 1000, 1},
      {"owed, within the second", 1, 0, 1999, 1000, 0},
      {"owed, never tried", 1, 0, 0, -1, 1},
      {"owed, but a save is due and syncs it", 1, 1, 5000, 1000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderSyncRetryIsDue(c.owed, c.dirty, c.now, c.last_try), c.due) << c.name;
  }
}

#ifdef CARDLINK_WRAPPED_RENAME
// What a run of idle polls cost with a folder whose fsync fails: the
// schedule's real saves, to /mnt/nand1-2/kelmor/conf/rfid_auth in a private
// namespace, counted through the wrapped fsync. In a child of its own.
struct SyncRun {
  int list_syncs;    // one per rewrite of the list
  int folder_syncs;  // the save's, then each retry
  int folder_syncs_within_the_second;
  int folder_syncs_once_done;
  int list_syncs_at_the_end;
};

TEST(SaveSchedule, AFolderThatCannotBeSyncedCostsNoRewrites) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[0]);
    const char* what = nullptr;
    if (!TryEnterPrivateMnt(&what)) _exit(77);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    ReadRfidAuthFile();
    ForgetLastSave();
    SyncRun run = {};
    fail_folder_fsync_with = EINVAL;
    file_fsyncs = folder_fsyncs = 0;
    StoreCardNumber(0, 0, 5);
    NoteTableChanged();
    // Five idle polls a second apart, as the controller makes them.
    for (long long t = 0; t <= 4000; t += 1000) SaveOnIdlePoll(t);
    run.list_syncs = file_fsyncs;
    run.folder_syncs = folder_fsyncs;
    SaveOnIdlePoll(4300);
    SaveOnIdlePoll(4600);
    run.folder_syncs_within_the_second = folder_fsyncs - run.folder_syncs;
    fail_folder_fsync_with = 0;
    SaveOnIdlePoll(5000);
    int before = folder_fsyncs;
    SaveOnIdlePoll(6000);
    SaveNowIfChanged(6100);
    run.folder_syncs_once_done = folder_fsyncs - before;
    run.list_syncs_at_the_end = file_fsyncs;
    _exit(write(pipe_fds[1], &run, sizeof run) == static_cast<ssize_t>(sizeof run) ? 0 : 1);
  }
  close(pipe_fds[1]);
  SyncRun run = {};
  ssize_t got = read(pipe_fds[0], &run, sizeof run);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof run));
  EXPECT_EQ(run.list_syncs, 1) << "the list was rewritten";
  EXPECT_EQ(run.folder_syncs, 5) << "the save's, then one retry a poll";
  EXPECT_EQ(run.folder_syncs_within_the_second, 0);
  EXPECT_EQ(run.folder_syncs_once_done, 0);
  EXPECT_EQ(run.list_syncs_at_the_end, 1);
}
#endif

}  // namespace
