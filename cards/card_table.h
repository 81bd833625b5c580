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
// but cannot be read is kept aside as rfid_auth.unread by the first save.
void ReadRfidAuthFile() REQUIRES(state_lock);
// Saves the table, slot i as line i (an empty slot as a bare line feed, up to
// the last filled slot). Returns 1 when the new list is in place, 0 when the
// save failed and the previous file is left whole; a failure names its step
// and the system's error on standard error. Only the list this daemon loaded
// or last wrote is replaced: another one found at the path is first kept
// aside as rfid_auth.unread, once the new list is ready to take its place,
// and the path never lacks a list. A symbolic link at the path is replaced
// itself.
int WriteRfidAuthFile() REQUIRES(state_lock);
// Writes the card number of high and low into the slot; slots past 9999 are ignored.
void StoreCardNumber(unsigned slot, unsigned high, unsigned low) REQUIRES(state_lock);
// Empties every slot.
void ClearCardTable() REQUIRES(state_lock);

// What one line of the file puts into its slot: line holds n bytes, its line
// feed included when it has one.
void StoreLoadedLine(char* slot, const char* line, size_t n);

// The list this daemon loaded or last wrote, as the file system saw it then:
// the same file, unchanged since, has all four, and its first summed bytes
// still have the checksum sum. Flash file systems keep whole-second times,
// so a list rewritten in place within the second of a save, with the same
// slots filled, matches on all four: only the bytes tell.
struct AuthFileId {
  int known;  // 0: there was none
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  uint32_t sum;
  off_t summed;  // the load reads no further than the last slot
};
AuthFileId AuthFileIdOf(const struct stat& st);
// CRC-32 (as zlib's crc32) of n more bytes, going on from crc (0 to start).
uint32_t Crc32(uint32_t crc, const void* data, size_t n);

// What a save does with what lstat finds at the path now.
enum AuthSaveAction {
  kAuthWriteNew,      // nothing there
  kAuthReplaceOwn,    // our own list: its mode and owner pass on
  kAuthKeepUnread,    // the one that could not be read at load: kept aside first
  kAuthKeepForeign,   // a list we neither read nor wrote: kept aside first
  kAuthReplaceLink,   // a symbolic link: replaced itself, its target left alone
  kAuthReplaceOther,  // no list (a folder, a device): the rename has its say
};
// now: lstat's result, or nullptr when the path is absent; own: the list
// remembered; unread: whether the load found a list it could not read.
AuthSaveAction DecideAuthSave(const struct stat* now, const AuthFileId& own, int unread);

// The same load and save on given paths; the daemon uses the built-in ones.
void LoadRfidAuthFrom(const char* path) REQUIRES(state_lock);
int SaveRfidAuthTo(const char* path, const char* old_path) REQUIRES(state_lock);

#endif
