// cardlink-floor [--port P]: the benchmark's floor.
//
// The least a server with cardlinkd's concurrency model can do: it listens
// on the loopback, gives every connection a blocking thread of its own (the
// same stack size and receive buffer as the daemon's handlers) and answers
// every received message with the 6-byte acknowledgement in one write. What
// the daemon costs beyond this is what the benchmark reports.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtin/unit_names.h"
#include "controller/server.h"
#include "frames/frames.h"

namespace {

// The daemon's own sizes, so that only the work per message differs.
constexpr size_t kStackSize = kHandlerStackSize;
constexpr int kMessageSize = kClientMessageSize;
constexpr int kBacklog = kListenBacklog;

void* Serve(void* arg) {
  int sock = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  uint8_t message[kMessageSize];
  for (;;) {
    ssize_t n = recv(sock, message, sizeof message, 0);
    if (n <= 0) break;
    if (send(sock, ack_frame, sizeof ack_frame, MSG_NOSIGNAL) < 0) break;
  }
  close(sock);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 1889;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = static_cast<int>(strtol(argv[++i], nullptr, 10));
    } else {
      fprintf(stderr, "usage: cardlink-floor [--port P]\n");
      return 2;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, kBacklog) != 0) {
    perror("bind/listen");
    return 1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setguardsize(&attr, 4096);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) usleep(100000);
      continue;
    }
    pthread_t t;
    // The descriptor travels by value in the thread argument, as in the daemon.
    void* arg =
        reinterpret_cast<void*>(static_cast<intptr_t>(c));  // NOLINT(performance-no-int-to-ptr)
    if (pthread_create(&t, &attr, Serve, arg) != 0) {
      close(c);
    }
  }
}
