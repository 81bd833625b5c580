// cardsim: plays the RFID reader on a serial line, so a unit can be driven
// from a bench PC (a USB serial adapter wired to the unit's /dev/ttyS0) or
// from a test holding the other end of a pseudo-terminal.

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/hex.h"

namespace {

// Builds the bytes a card reader would send, or takes them as typed, and writes them to a serial
// line without reading anything back. ParseArguments settles the whole request before a device is
// touched and answers with a Parse value, on which main prints help, reports the usage error or
// goes on to Send. Send owns the descriptor from open to close; on a terminal it also sets up the
// line first and waits for the output to drain. Exit status is 0 after a write or help, 1 for a
// device failure and 2 for a usage error.
constexpr size_t kFrameLength = 12;
constexpr size_t kMaxBytes = 4096;
// Size of the error buffer that main owns. The parsers take a bare char* and may write this many
// bytes, so a smaller buffer must not be passed.
constexpr size_t kErrorLength = 160;
constexpr const char* kDefaultDevice = "/dev/ttyUSB0";

enum class Parse { kRun, kHelp, kUsage };

// device is borrowed from argv, the environment or kDefaultDevice, not copied. Only the first
// length bytes count.
struct Request {
  const char* device;
  uint8_t bytes[kMaxBytes];
  size_t length;
};

const char kUsage[] =
    "usage: cardsim [--device PATH] swipe CARDNUMBER\n"
    "       cardsim [--device PATH] swipe --id HEX\n"
    "       cardsim [--device PATH] raw HEX...\n"
    "       cardsim --help\n"
    "\n"
    "Writes what the RFID reader would send to the serial line PATH\n"
    "(default: $CARDSIM_DEVICE, else /dev/ttyUSB0), set raw 9600 8N1.\n"
    "\n"
    "  swipe CARDNUMBER  one 12-byte frame for a 10-digit card number, as\n"
    "                    the unit shows it (high 16 bits, low 16 bits, 5\n"
    "                    digits each), e.g. 0000112345\n"
    "  swipe --id HEX    one frame whose identifier bytes (7..10) are the\n"
    "                    4 bytes given, in wire order, e.g. 78563412\n"
    "  raw HEX...        exactly the bytes given, e.g. 04 0C 02 or 040C02\n";

bool ParseHexBytes(char* const* words, int count, uint8_t* out, size_t capacity, size_t* length,
                   char* error) {
  int bad = 0;
  // Gives the result codes of ParseHexWords their sentences; bad is the index of the word to
  // quote. kHexEmpty leaves the switch and shares the ending below.
  switch (ParseHexWords(words, count, out, capacity, length, &bad)) {
    case kHexOk:
      return true;
    case kHexOddDigits:
      snprintf(error, kErrorLength, "odd number of hex digits in '%s'", words[bad]);
      return false;
    case kHexBadDigit:
      snprintf(error, kErrorLength, "bad hex byte in '%s' (want pairs such as 04 0C)", words[bad]);
      return false;
    case kHexTooMany:
      snprintf(error, kErrorLength, "more than %zu bytes", capacity);
      return false;
    case kHexEmpty:
      break;
  }
  snprintf(error, kErrorLength, "no bytes given");
  return false;
}

bool ParseHalf(const char* digits, uint32_t* value) {
  uint32_t v = 0;
  // Reads five characters and relies on the caller having checked that they are digits. Five
  // digits reach at most 99999, which fits v, so the 16-bit limit can be tested at the end.
  for (int i = 0; i < 5; i++) v = v * 10 + static_cast<uint32_t>(digits[i] - '0');
  *value = v;
  return v <= 0xFFFF;
}

// The unit prints an identifier as "%05u%05u" of its high and low 16 bits.
bool ParseCardNumber(const char* text, uint32_t* id, char* error) {
  size_t n = 0;
  while (text[n] >= '0' && text[n] <= '9') n++;
  // Exactly ten digits make the fixed offsets below valid. Shorter numbers are refused, not padded
  // with zeros.
  if (n != 10 || text[n] != '\0') {
    snprintf(error, kErrorLength, "card number '%s' is not 10 digits", text);
    return false;
  }
  uint32_t high = 0;
  uint32_t low = 0;
  // 0000112345 splits into 00001 and 12345, so high is 1, low is 12345 (0x3039) and the identifier
  // 0x00013039.
  if (!ParseHalf(text, &high) || !ParseHalf(text + 5, &low)) {
    snprintf(error, kErrorLength, "card number '%s': each 5-digit half must be at most 65535",
             text);
    return false;
  }
  *id = high << 16 | low;
  return true;
}

// The header fills bytes 0..4 and the identifier 7..10. Bytes 5, 6 and 11 are zero from the
// memset, whatever frame held before.
void BuildFrame(const uint8_t id_bytes[4], uint8_t frame[kFrameLength]) {
  static const uint8_t kHeader[5] = {0x04, 0x0C, 0x02, 0x20, 0x00};
  memset(frame, 0, kFrameLength);
  memcpy(frame, kHeader, sizeof kHeader);
  memcpy(frame + 7, id_bytes, 4);
}

// Lowest byte first: card 0466022136 is identifier 0x12345678 and goes out as 78 56 34 12, the
// order that swipe --id takes directly.
void IdToWireBytes(uint32_t id, uint8_t out[4]) {
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(id >> (8 * i));
}

Parse ParseSwipe(char* const* args, int count, Request* request, char* error) {
  uint8_t id_bytes[4];
  if (count >= 1 && strcmp(args[0], "--id") == 0) {
    if (count < 2) {
      snprintf(error, kErrorLength, "swipe --id: missing HEX");
      return Parse::kUsage;
    }
    // Has room for far more than 4 bytes, so that a list slightly too long gets the message about
    // wanting exactly 4. The words after --id are parsed together, so the bytes may be separate
    // arguments.
    uint8_t given[kMaxBytes];
    size_t n = 0;
    if (!ParseHexBytes(args + 1, count - 1, given, sizeof given, &n, error)) {
      return Parse::kUsage;
    }
    if (n != sizeof id_bytes) {
      snprintf(error, kErrorLength, "swipe --id: want exactly 4 bytes, as 8 hex digits");
      return Parse::kUsage;
    }
    memcpy(id_bytes, given, sizeof id_bytes);
  } else {
    if (count < 1) {
      snprintf(error, kErrorLength, "swipe: missing CARDNUMBER");
      return Parse::kUsage;
    }
    if (count > 1) {
      snprintf(error, kErrorLength, "swipe: unexpected argument '%s'", args[1]);
      return Parse::kUsage;
    }
    uint32_t id = 0;
    if (!ParseCardNumber(args[0], &id, error)) return Parse::kUsage;
    IdToWireBytes(id, id_bytes);
  }
  BuildFrame(id_bytes, request->bytes);
  request->length = kFrameLength;
  return Parse::kRun;
}

// Pure: turns the command line into the bytes to send; touches no device.
Parse ParseArguments(int argc, char* const* argv, const char* default_device, Request* request,
                     char* error) {
  request->device = default_device;
  request->length = 0;
  int i = 1;
  // Options end at the first word without a leading dash. If --device is repeated, the last one
  // counts.
  for (; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return Parse::kHelp;
    if (strcmp(arg, "--device") == 0) {
      if (i + 1 >= argc) {
        snprintf(error, kErrorLength, "--device: missing PATH");
        return Parse::kUsage;
      }
      request->device = argv[++i];
    } else if (strncmp(arg, "--device=", 9) == 0) {
      request->device = arg + 9;
    } else if (arg[0] == '-') {
      snprintf(error, kErrorLength, "unknown option '%s'", arg);
      return Parse::kUsage;
    } else {
      break;
    }
  }
  if (i >= argc) {
    snprintf(error, kErrorLength, "missing command (swipe or raw; see --help)");
    return Parse::kUsage;
  }
  // --help also works after the command, and is looked for before the device path and the command
  // are checked.
  for (int j = i + 1; j < argc; j++) {
    if (strcmp(argv[j], "--help") == 0) return Parse::kHelp;
  }
  const char* command = argv[i];
  char* const* rest = argv + i + 1;
  int rest_count = argc - i - 1;
  // Catches "--device=" and an empty argument after --device; main has already replaced an empty
  // default.
  if (request->device[0] == '\0') {
    snprintf(error, kErrorLength, "empty device path");
    return Parse::kUsage;
  }
  if (strcmp(command, "swipe") == 0) return ParseSwipe(rest, rest_count, request, error);
  if (strcmp(command, "raw") == 0) {
    if (rest_count < 1) {
      snprintf(error, kErrorLength, "raw: missing HEX");
      return Parse::kUsage;
    }
    if (!ParseHexBytes(rest, rest_count, request->bytes, kMaxBytes, &request->length, error)) {
      return Parse::kUsage;
    }
    return Parse::kRun;
  }
  snprintf(error, kErrorLength, "unknown command '%s' (swipe or raw; see --help)", command);
  return Parse::kUsage;
}

// The reader's line: 9600 8N1, raw, no flow control of either kind.
bool SetReaderLine(int fd) {
  struct termios tty {};
  // Starts from the current settings, because tcsetattr writes the whole structure and fields not
  // changed here should keep their values.
  if (tcgetattr(fd, &tty) != 0) return false;
  cfmakeraw(&tty);
  // cfmakeraw leaves the stop bits and hardware flow control as they were, so a line last used
  // with other settings needs them cleared here.
  tty.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | PARODD | CRTSCTS);
  tty.c_cflag |= CS8 | CLOCAL | CREAD;
  tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  cfsetispeed(&tty, B9600);
  cfsetospeed(&tty, B9600);
  return tcsetattr(fd, TCSANOW, &tty) == 0;
}

int Fail(const char* what, const char* device) {
  // errno must still be that of the failed call, so callers that close the descriptor first save
  // it and put it back. The result, 1, serves as the exit status.
  fprintf(stderr, "cardsim: %s %s: %s\n", what, device, strerror(errno));
  return 1;
}

int Send(const Request& request) {
  // O_NONBLOCK only so that opening a modem line does not wait for carrier.
  int fd = open(request.device, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail("cannot open", request.device);
  int flags = fcntl(fd, F_GETFL);
  // Back to blocking, so that write waits for room instead of failing with EAGAIN, which the loop
  // below treats as an error.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return Fail("cannot set blocking mode on", request.device);
  }
  // Line settings and draining apply to terminals, pseudo-terminals included. A plain file or a
  // pipe just receives the bytes.
  bool tty = isatty(fd) != 0;
  if (tty && !SetReaderLine(fd)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return Fail("cannot set 9600 8N1 raw on", request.device);
  }
  // One write keeps a frame together on the wire; a short one only finishes it.
  size_t done = 0;
  while (done < request.length) {
    ssize_t n = write(fd, request.bytes + done, request.length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      close(fd);
      // A write that returns 0 sets no errno, so EIO gives the message a cause.
      errno = n == 0 ? EIO : saved;
      return Fail("cannot write to", request.device);
    }
    done += static_cast<size_t>(n);
  }
  if (tty) {
    // write can return while bytes are still queued; tcdrain waits until they have been
    // transmitted, so success is not printed early. A signal just restarts the wait.
    while (tcdrain(fd) != 0) {
      if (errno != EINTR) {
        int saved = errno;
        close(fd);
        errno = saved;
        return Fail("cannot drain", request.device);
      }
    }
  }
  // On Linux the descriptor is released even when close is interrupted, so EINTR calls for neither
  // a failure nor a second close.
  if (close(fd) != 0 && errno != EINTR) return Fail("cannot close", request.device);
  static char hex[kMaxBytes * 3];
  size_t used = 0;
  AppendHex(hex, sizeof hex, &used, request.bytes, request.length);
  printf("cardsim: wrote %zu bytes to %s: %s\n", request.length, request.device, hex);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* device = getenv("CARDSIM_DEVICE");
  // A variable set to nothing counts as unset. The choice made here is a default that --device
  // overrides.
  if (device == nullptr || device[0] == '\0') device = kDefaultDevice;
  static Request request;
  char error[kErrorLength] = "";
  switch (ParseArguments(argc, argv, device, &request, error)) {
    case Parse::kHelp:
      fputs(kUsage, stdout);
      return 0;
    case Parse::kUsage:
      fprintf(stderr, "cardsim: %s\n", error);
      return 2;
    case Parse::kRun:
      break;
  }
  return Send(request);
}
