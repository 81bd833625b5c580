// When the card table goes to its file. The controller's idle polls save it,
// at most once a second; a save a poll had to put off, or one the controller
// asked for while an event was pending, is made by the reader thread between
// swipes once it may start, whether or not an event is pending. Callers hold state_lock; nothing here takes it.
#ifndef CARDLINK_CARDS_SAVE_SCHEDULE_H
#define CARDLINK_CARDS_SAVE_SCHEDULE_H

// A download of the whole list polls after every card; a save is one pass
// over the list with two fsyncs, so saves start at most this often.
constexpr long long kSaveIntervalMs = 1000;

// Whether a save may start now: the list has changed, and no save has
// started within kSaveIntervalMs before now_ms (last_start_ms < 0: none yet).
int SaveIsDue(int table_dirty, long long now_ms, long long last_start_ms);

// A poll that found no event pending: saves a changed table now, or, within
// a second of the last save, leaves it wanted.
void SaveOnIdlePoll(long long now_ms);
// The controller is done with the table for now (a poll that found an event
// pending, the remove command): a changed table is wanted in the file.
void WantSaveWhenChanged();
// The reader between swipes: makes a wanted save once it may start.
void SaveWhenWanted(long long now_ms);

// Forgets when the last save started and what was wanted, as at start-up
// (for the fuzz target, whose inputs each start as a fresh daemon).
void ForgetLastSave();

#endif
