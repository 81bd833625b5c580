// Questions the daemon asks the unit's scripts, what their answers mean, and
// the swipe notification.
#ifndef CARDLINK_SCRIPTS_QUERIES_H
#define CARDLINK_SCRIPTS_QUERIES_H

constexpr unsigned kQueryDelayUs = 100000;  // the scripts get 100 ms before we read
constexpr int kCardAnswerSize = 256;
constexpr int kControlAnswerSize = 128;

// The card-check answer: 1 accepts the card. user_number is written only
// when the answer gives one ("OK" gives 1).
int InterpretCardAnswer(const char* answer, int* user_number);
// The reader-control answer: 1 when card reading is switched off.
int InterpretControlAnswer(const char* answer);

// Runs the card-check script for a card number of decimal digits. Returns 1
// when the card is accepted; 0 when it is refused, the script can't be
// started or does not end in time (user_number untouched then).
int CheckRfidCard(const char* card_number, int* user_number);
// Runs the reader-control script with CHECK. Returns 1 when reading is off;
// 0 when it is on or the script fails, so that reading goes on.
int IsRfidDisabled();

// Runs the swipe notification's command line for at most kScriptTimeoutMs
// from its start; a fault is said on standard error, and the swipe goes on.
void RunCardNotification(const char* command);

#endif
