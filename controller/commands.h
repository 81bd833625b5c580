// The controller command set.
#ifndef CARDLINK_CONTROLLER_COMMANDS_H
#define CARDLINK_CONTROLLER_COMMANDS_H

#include <cstddef>
#include <cstdint>

// Writes one reply; a closed or reset connection drops it and never raises SIGPIPE.
void SendReply(int sock, const uint8_t* frame, size_t n);

// A download of the whole list polls after every card; a save is one pass
// over the list with two fsyncs, so saves start at most this often.
constexpr long long kSaveIntervalMs = 1000;

// Whether an idle poll saves now: the list has changed, and no save has
// started within kSaveIntervalMs before now_ms (last_start_ms < 0: none yet).
int SaveIsDue(int table_dirty, long long now_ms, long long last_start_ms);

// Forgets when the last save started, as at start-up (for the fuzz target,
// whose inputs each start as a fresh daemon).
void ForgetLastSave();

// Acts on byte 3 of the request and writes its one reply to sock. Returns 1
// when the code is one of the command set's, 0 (nothing logged, nothing
// written) for any other. Bytes at read_size and beyond read as 0.
int HandleControllerCommand(int sock, const uint8_t* client_message, int read_size,
                            uint8_t request_address);

#endif
