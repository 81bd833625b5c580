#include "controller/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "controller/commands.h"
#include "controller/frames.h"
#include "daemon/unit_paths.h"

MessageKind ClassifyMessage(const uint8_t* message, int read_size) {
  if (message[0] != kFrameStart) return kMessageDropped;
  int cmd_size = message[1];
  return read_size > cmd_size ? kMessageAccepted : kMessageShort;
}

size_t FormatDumpItems(const uint8_t* message, int first, int count, bool last, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  char* p = out;
  for (int i = first; i < first + count; i++) {
    // "[%d]=0x%02X, " without a printf call per byte
    *p++ = '[';
    char digits[12];
    int nd = 0;
    unsigned v = static_cast<unsigned>(i);
    do {
      digits[nd++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (nd > 0) *p++ = digits[--nd];
    *p++ = ']';
    *p++ = '=';
    *p++ = '0';
    *p++ = 'x';
    *p++ = kHex[message[i] >> 4];
    *p++ = kHex[message[i] & 0x0F];
    *p++ = ',';
    *p++ = ' ';
  }
  if (last) *p++ = '\n';
  return static_cast<size_t>(p - out);
}

void ReportSystemError(const char* msg, int err) {
  char text[128];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* s = strerror_r(err, text, sizeof text);
#else
  const char* s = text;
  if (strerror_r(err, text, sizeof text) != 0) snprintf(text, sizeof text, "Unknown error %d", err);
#endif
  fprintf(stderr, "%s: %s\n", msg, s);
}

int AcceptErrorIsFatal(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

int AcceptErrorNeedsPause(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

static void DumpMessage(const uint8_t* message, int read_size) {
  // Bounded stack use: the dump is written in slices of at most 256 items.
  constexpr int kSlice = 256;
  char text[kSlice * 13 + 2];
  for (int first = 0; first < read_size; first += kSlice) {
    int count = read_size - first < kSlice ? read_size - first : kSlice;
    bool last = first + count == read_size;
    size_t len = FormatDumpItems(message, first, count, last, text);
    fwrite(text, 1, len, stdout);
  }
}

void HandleMessage(int sock, const uint8_t* client_message, int read_size) {
  DumpMessage(client_message, read_size);
  printf("rfid client_message[0]=0x%02X\n", client_message[0]);
  switch (ClassifyMessage(client_message, read_size)) {
    case kMessageDropped:
      break;
    case kMessageAccepted: {
      uint8_t request_address = client_message[2];
      uint8_t cmd = client_message[3];
      printf("rfid cmd=%02X\n", cmd);
      if (HandleControllerCommand(sock, client_message, read_size, request_address) == 0) {
        printf("rfid get default cmd:%02X, return ack\n", cmd);
        SendReply(sock, ack_frame, sizeof ack_frame);
      }
      break;
    }
    case kMessageShort:
      printf("rfid warning: read_size:%d < cmd_size:%d\n", read_size, client_message[1]);
      break;
  }
}

void* ClientHandlerThread(void* socket) {
  int sock = static_cast<int>(reinterpret_cast<intptr_t>(socket));
  uint8_t client_message[kClientMessageSize];
  memset(client_message, 0, sizeof client_message);
  int read_size;
  for (;;) {
    read_size = static_cast<int>(recv(sock, client_message, sizeof client_message, 0));
    if (read_size <= 0) break;
    HandleMessage(sock, client_message, read_size);
    memset(client_message, 0, sizeof client_message);
  }
  if (read_size == 0) {
    puts("Client disconnected");
    fflush(stdout);
  } else {
    ReportSystemError("recv failed", errno);
  }
  close(sock);
  return nullptr;
}

int ControllerServer(int port) {
  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd == -1) {
    fputs("Could not create socket", stdout);
    return 1;
  }
  puts("Socket created");
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in server {};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_ANY);
  server.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd, reinterpret_cast<struct sockaddr*>(&server), sizeof server) < 0) {
    ReportSystemError("bind failed. Error", errno);
    return 1;
  }
  puts("bind done");
  listen(listen_fd, kListenBacklog);
  puts("Waiting for incoming connections...");
  // A small fixed stack with a guard page below it; see kHandlerStackSize.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHandlerStackSize);
  pthread_attr_setguardsize(&attr, 4096);
  for (;;) {
    struct sockaddr_in peer {};
    socklen_t peer_len = sizeof peer;
    int client = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len,
                         SOCK_CLOEXEC);
    if (client < 0) {
      int err = errno;
      ReportSystemError("accept failed", err);
      if (AcceptErrorIsFatal(err)) {
        pthread_attr_destroy(&attr);
        return 1;
      }
      // Out of descriptors or memory: give closing connections a moment
      // instead of spinning on the same failure.
      if (AcceptErrorNeedsPause(err)) usleep(100000);
      continue;
    }
    puts("Connection accepted");
    pthread_t thread;
    // The descriptor travels by value in the thread argument.
    int rc = pthread_create(&thread, &attr, ClientHandlerThread,
                            reinterpret_cast<void*>(static_cast<intptr_t>(client)));  // NOLINT(performance-no-int-to-ptr)
    if (rc != 0) {
      ReportSystemError("could not create thread", rc);
      close(client);
      continue;
    }
    pthread_detach(thread);
    puts("Handler assigned");
  }
}
