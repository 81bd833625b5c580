#include "controller/commands.h"

#include <sys/socket.h>

void SendReply(int sock, const uint8_t* frame, size_t n) {
  (void)!send(sock, frame, n, MSG_NOSIGNAL);
}

int HandleControllerCommand(int sock, const uint8_t* client_message, int read_size,
                            uint8_t request_address) {
  (void)sock;
  (void)client_message;
  (void)read_size;
  (void)request_address;
  return 0;
}
