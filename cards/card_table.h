// The card table: 10000 slots of card numbers, and the authorisation file
// that carries them to the rest of the unit. Callers hold state_lock (clang
// checks it); nothing here takes it.
#ifndef CARDLINK_CARDS_CARD_TABLE_H
#define CARDLINK_CARDS_CARD_TABLE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "locks/state_lock.h"

constexpr int kCardSlots = 10000;
constexpr int kCardSlotSize = 11;      // ten characters and the NUL
constexpr size_t kCardLineLimit = 12;  // longer lines leave their slot empty

extern char card_table[kCardSlots][kCardSlotSize] GUARDED_BY(state_lock);

// Loads the table from the authorisation file at start-up: line i into slot
// i. A file that can only be read is loaded all the same; one that is there
// but cannot be read whole (no regular file, a read error) is kept aside by
// the first save. The load never blocks and holds no more than a fixed
// buffer, however long a line.
void ReadRfidAuthFile() REQUIRES(state_lock);
// Saves the table, slot i as line i (an empty slot as a bare line feed, up to
// the last filled slot). Returns 1 when the new list is in place, 0 when the
// save failed and the previous file is left whole; a failure names its step
// and the system's error on standard error. Only the list this daemon loaded
// or last wrote is replaced: another one found at the path is first kept
// aside, under the first free name of rfid_auth.unread, rfid_auth.unread.1 …
// rfid_auth.unread.9, once the new list is ready to take its place, and the
// path never lacks a list that can be read. A symbolic link at the path is replaced itself.
// A save that finds no room for the new list removes the oldest kept list,
// so that the next one may fit.
// A folder sync that fails once the list is in place is owed, not a failed
// save (FolderSyncOwed).
int WriteRfidAuthFile() REQUIRES(state_lock);
// Whether the last save's rename still waits for its folder's sync.
int FolderSyncOwed() REQUIRES(state_lock);
// Syncs the folder again for a save that could not; 1 once it is done (or
// none was owed). Only a change of the error, or the end of it, is reported.
int SyncRfidAuthFolder() REQUIRES(state_lock);
// Writes the card number of high and low into the slot; slots past 9999 are ignored.
void StoreCardNumber(unsigned slot, unsigned high, unsigned low) REQUIRES(state_lock);
// Empties every slot.
void ClearCardTable() REQUIRES(state_lock);

// What one line of the file puts into its slot: line holds n bytes, its line
// feed included when it has one.
void StoreLoadedLine(char* slot, const char* line, size_t n);

// A load that takes the file's bytes in pieces of any size. Only a line's
// first kCardLineLimit + 1 bytes are kept: enough to tell what its slot
// gets, so a line of any length costs no memory.
struct AuthLoad {
  int slot;  // of the line being read; kCardSlots once the table is full
  char head[kCardLineLimit + 1];
  size_t kept;   // bytes in head; a full head stands for a longer line
  uint32_t sum;  // CRC-32 of the bytes taken
  off_t summed;  // bytes taken: every line up to the last slot
};
void StartAuthLoad(AuthLoad* load);
// Takes bytes up to the end of the last slot's line into table; returns how
// many it took (fewer than n only once the table is full).
size_t FeedAuthLoad(AuthLoad* load, char (*table)[kCardSlotSize], const char* data, size_t n);
// The end of the file: a last line without a line feed gets its slot.
void EndAuthLoad(AuthLoad* load, char (*table)[kCardSlotSize]);

// The list this daemon loaded or last wrote, known by its bytes: a file of
// this size whose first summed bytes have the checksum sum is that list,
// whatever its inode or times say (a touch, a copy of it restored).
struct AuthFileId {
  int known;  // 0: there was none
  off_t size;
  uint32_t sum;
  off_t summed;  // the load reads no further than the last slot
};
AuthFileId AuthFileIdOf(const struct stat& st);
// CRC-32 (as zlib's crc32) of n more bytes, going on from crc (0 to start).
uint32_t Crc32(uint32_t crc, const void* data, size_t n);

// What a save does with what lstat finds at the path now.
enum AuthSaveAction {
  kAuthWriteNew,      // nothing there
  kAuthReplaceOwn,    // our own list (if its bytes agree): its mode and owner pass on
  kAuthKeepUnread,    // the one that could not be read at load: kept aside first
  kAuthKeepForeign,   // a list we neither read nor wrote: kept aside first
  kAuthReplaceLink,   // a symbolic link: replaced itself, its target left alone
  kAuthReplaceOther,  // no list (a folder, a device): the rename has its say
};
// now: lstat's result, or nullptr when the path is absent; own: the list
// remembered; unread: whether the load found a list it could not read.
AuthSaveAction DecideAuthSave(const struct stat* now, const AuthFileId& own, int unread);

// The names a list kept aside may take: rfid_auth.unread, then .1 to .9.
constexpr int kKeptNames = 10;
// What lstat found at one of them.
struct KeptNameSeen {
  int present;
  int regular;            // a list kept before; anything else is passed over
  struct timespec ctime;  // when it was put there (link, copy, rename)
};
// The name the next list kept aside takes: the first free one; with none
// free, the regular file kept longest ago (*evict set: it goes first).
// -1 when every name holds something else.
int ChooseKeptName(const KeptNameSeen seen[kKeptNames], int* evict);
// The regular file kept longest ago (a tie: the first name); -1 for none. It
// also makes room when a save finds no space for the new list.
int OldestKeptList(const KeptNameSeen seen[kKeptNames]);

// The same load and save on given paths; the daemon uses the built-in ones.
void LoadRfidAuthFrom(const char* path) REQUIRES(state_lock);
int SaveRfidAuthTo(const char* path, const char* old_path) REQUIRES(state_lock);
int SyncFolderOfListAt(const char* path) REQUIRES(state_lock);

#endif
