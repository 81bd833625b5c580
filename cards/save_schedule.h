// When the card table goes to its file. The controller's idle polls save it,
// at most once a second; a save a poll had to put off, or one the controller
// asked for while an event was pending, is made by the reader thread between
// swipes once it may start, whether or not an event is pending; a stop saves
// a changed table at once. Every save goes through here. Callers hold
// state_lock (clang checks it); nothing here takes it.
#ifndef CARDLINK_CARDS_SAVE_SCHEDULE_H
#define CARDLINK_CARDS_SAVE_SCHEDULE_H

#include "locks/state_lock.h"

// A download of the whole list polls after every card; a save is one pass
// over the list with two fsyncs, so saves start at most this often.
constexpr long long kSaveIntervalMs = 1000;

// Whether a save is due, that is may start now: the list is dirty (changed
// since its last save), and no save has started within kSaveIntervalMs
// before now_ms (last_start_ms < 0: none yet). A save is owed when a poll or
// a remove asked for it before it was due.
int SaveIsDue(int table_dirty, long long now_ms, long long last_start_ms);

// Whether a folder sync owed by a save that put its list in place is to be
// tried again now: owed, no save due instead (dirty), and none tried within
// kSaveIntervalMs before now_ms (last_try_ms < 0: none yet).
int FolderSyncRetryIsDue(int owed, int dirty, long long now_ms, long long last_try_ms);

// Whether the table has changed since its last save that worked. Written
// only here.
extern int table_dirty GUARDED_BY(state_lock);

// A command changed the table.
void NoteTableChanged() REQUIRES(state_lock);

// A poll that found no event pending: saves a changed table now, or, within
// a second of the last save, leaves the save owed. With nothing changed, a
// folder sync the last save still owes is tried again, at most once a second.
void SaveOnIdlePoll(long long now_ms) REQUIRES(state_lock);
// The controller is done with the table for now (a poll that found an event
// pending, the remove command): a changed table is owed a save.
void OweSaveIfDirty() REQUIRES(state_lock);
// The reader between swipes: makes an owed save once it is due.
void MakeOwedSave(long long now_ms) REQUIRES(state_lock);
// A stop: saves a changed table now, however soon after the last save, or
// tries once more a folder sync still owed.
void SaveNowIfChanged(long long now_ms) REQUIRES(state_lock);

// Forgets when the last save started, what was owed and that the table
// changed, as at start-up (for the fuzz target, whose inputs each start as a
// fresh daemon).
void ForgetLastSave() REQUIRES(state_lock);

#endif
