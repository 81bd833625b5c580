// The controller command set.
#ifndef CARDLINK_CONTROLLER_COMMANDS_H
#define CARDLINK_CONTROLLER_COMMANDS_H

#include <cstddef>
#include <cstdint>

// Writes one reply; a closed or reset connection drops it and never raises SIGPIPE.
void SendReply(int sock, const uint8_t* frame, size_t n);

// Acts on byte 3 of the request and writes its one reply to sock. Returns 1
// when the code is one of the command set's, 0 (nothing logged, nothing
// written) for any other. Payload bytes at read_size and beyond read as 0,
// whatever the buffer holds there.
int HandleControllerCommand(int sock, const uint8_t* client_message, int read_size,
                            uint8_t request_address);

#endif
