#include "cards/save_schedule.h"

#include "cards/card_table.h"

// When the last save started (monotonic ms; -1 before the first), and
// whether a save is owed to a poll or a remove.
static long long last_save_start_ms GUARDED_BY(state_lock) = -1;
static int save_owed GUARDED_BY(state_lock) = 0;
// When the last save or folder sync retry started (-1 before the first).
static long long last_sync_try_ms GUARDED_BY(state_lock) = -1;
int table_dirty = 0;

int SaveIsDue(int dirty, long long now_ms, long long last_start_ms) {
  return dirty && (last_start_ms < 0 || now_ms - last_start_ms >= kSaveIntervalMs);
}

int FolderSyncRetryIsDue(int owed, int dirty, long long now_ms, long long last_try_ms) {
  return owed && !dirty && (last_try_ms < 0 || now_ms - last_try_ms >= kSaveIntervalMs);
}

static void SaveNow(long long now_ms) REQUIRES(state_lock) {
  table_dirty = 0;
  save_owed = 0;
  last_save_start_ms = now_ms;
  last_sync_try_ms = now_ms;
  // A failed save stays due for the next idle poll, which tries again; the
  // reader does not retry on its own, so a broken folder is reported no
  // more often than the controller polls.
  if (!WriteRfidAuthFile()) table_dirty = 1;
}

void NoteTableChanged() { table_dirty = 1; }

void SaveOnIdlePoll(long long now_ms) {
  if (SaveIsDue(table_dirty, now_ms, last_save_start_ms)) {
    SaveNow(now_ms);
  } else if (table_dirty) {
    save_owed = 1;
  } else if (FolderSyncRetryIsDue(FolderSyncOwed(), table_dirty, now_ms, last_sync_try_ms)) {
    // The list is in place already: rewriting it would not sync its folder.
    last_sync_try_ms = now_ms;
    SyncRfidAuthFolder();
  }
}

void OweSaveIfDirty() {
  if (table_dirty) save_owed = 1;
}

void MakeOwedSave(long long now_ms) {
  if (!table_dirty) save_owed = 0;
  if (save_owed && SaveIsDue(table_dirty, now_ms, last_save_start_ms)) SaveNow(now_ms);
}

void SaveNowIfChanged(long long now_ms) {
  if (table_dirty) {
    SaveNow(now_ms);
  } else if (FolderSyncOwed()) {
    SyncRfidAuthFolder();
  }
}

void ForgetLastSave() {
  last_save_start_ms = -1;
  last_sync_try_ms = -1;
  save_owed = 0;
  table_dirty = 0;
}
