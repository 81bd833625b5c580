// The card table: 10000 slots of card numbers, and the authorisation file
// that carries them to the rest of the unit. Callers hold state_lock after
// start-up; nothing here takes it.
#ifndef CARDLINK_CARDS_CARD_TABLE_H
#define CARDLINK_CARDS_CARD_TABLE_H

#include <cstddef>

constexpr int kCardSlots = 10000;
constexpr int kCardSlotSize = 11;      // ten characters and the NUL
constexpr size_t kCardLineLimit = 12;  // longer lines leave their slot empty

extern char card_table[kCardSlots][kCardSlotSize];
extern int table_dirty;

// Loads the table from the authorisation file at start-up: line i into slot
// i. A file that can only be read is loaded all the same; one that is there
// but cannot be read is kept aside as rfid_auth.unread by the first save.
void ReadRfidAuthFile();
// Saves the table, slot i as line i (an empty slot as a bare line feed, up to
// the last filled slot). Returns 1 when the new list is in place, 0 when the
// save failed and the previous file is left whole; a failure names its step
// and the system's error on standard error.
int WriteRfidAuthFile();
// Writes the card number of high and low into the slot; slots past 9999 are ignored.
void StoreCardNumber(unsigned slot, unsigned high, unsigned low);
// Empties every slot.
void ClearCardTable();

// What one line of the file puts into its slot: line holds n bytes, its line
// feed included when it has one.
void StoreLoadedLine(char* slot, const char* line, size_t n);

// The same load and save on given paths; the daemon uses the built-in ones.
void LoadRfidAuthFrom(const char* path);
int SaveRfidAuthTo(const char* path, const char* old_path);

#endif
