// The card table and its authorisation file.
#ifndef CARDLINK_CARDS_CARD_TABLE_H
#define CARDLINK_CARDS_CARD_TABLE_H

// Loads the table from the authorisation file at start-up.
void ReadRfidAuthFile();

#endif
