// cardsim: plays the RFID reader on a serial line, so a unit can be driven
// from a bench PC (a USB serial adapter wired to the unit's /dev/ttyS0) or
// from a test holding the other end of a pseudo-terminal.

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frames/frames.h"
#include "hex/hex.h"

namespace {

constexpr size_t kMaxBytes = 4096;
// The parsers get the error buffer as a bare pointer and write up to this many bytes, so a
// caller's buffer must be at least this long.
constexpr size_t kErrorLength = 160;
constexpr const char* kDefaultDevice = "/dev/ttyUSB0";

// kRun means the request is filled in and can be sent; kUsage means the error buffer holds the
// reason.
enum class Parse { kRun, kHelp, kUsage };

constexpr long kMaxRepeat = 100000;
// SleepUntil also uses this as the longest single nap, so changing it changes both.
constexpr long kMaxEveryMs = 60000;

struct Request {
  const char* device;
  uint8_t bytes[kMaxBytes];
  size_t length;
  long repeat;          // the bytes are sent this many times: a card held on a reader
  long every_ms;        // from the start of one sending to the next
  size_t noise;         // bytes of line noise before the first sending
  int noise_byte;       // each noise byte; -1: random
  size_t noise_header;  // the noise's last bytes: this many of the header's first
  long gap_ms;          // quiet between the noise and the first sending
  size_t cut;           // each sending's first bytes only; 0: all of them
};

const char kUsage[] =
    "usage: cardsim [OPTIONS] swipe CARDNUMBER\n"
    "       cardsim [OPTIONS] swipe --id HEX\n"
    "       cardsim [OPTIONS] raw HEX...\n"
    "       cardsim --help\n"
    "\n"
    "Writes what the RFID reader would send to the serial line PATH\n"
    "(default: $CARDSIM_DEVICE, else /dev/ttyUSB0), set raw 9600 8N1.\n"
    "\n"
    "  --device PATH     the serial line\n"
    "  --repeat N        send it N times, as a reader repeats its frame while\n"
    "                    a card is held (default 1)\n"
    "  --every MS        milliseconds from one sending to the next (300)\n"
    "  --noise N         N bytes of line noise first, random unless\n"
    "  --noise-byte HH   gives the byte\n"
    "  --noise-header K  the noise's last K bytes are the header's first K\n"
    "                    (1 to 5): noise that ends where a frame begins\n"
    "  --gap MS          milliseconds of quiet after the noise (0)\n"
    "  --cut N           send only the first N bytes (1 to 11): a frame cut short\n"
    "\n"
    "  swipe CARDNUMBER  one 12-byte frame for a 10-digit card number, as\n"
    "                    the unit shows it (high 16 bits, low 16 bits, 5\n"
    "                    digits each), e.g. 0000112345\n"
    "  swipe --id HEX    one frame whose identifier bytes (7..10) are the\n"
    "                    4 bytes given, in wire order, e.g. 78563412\n"
    "  raw HEX...        exactly the bytes given, e.g. 04 0C 02 or 040C02\n";

// Leaves the decoding to ParseHexWords and turns its result into a message. The index in bad picks
// the word to quote for the two digit errors; an empty result falls out of the switch to the last
// message.
bool ParseHexBytes(char* const* words, int count, uint8_t* out, size_t capacity, size_t* length,
                   char* error) {
  int bad = 0;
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

// Reads exactly five characters without checking them, so the caller must already know they are
// digits. Five digits reach 99999, hence the 16-bit check; value is written even when that fails.
bool ParseHalf(const char* digits, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < 5; i++) v = v * 10 + static_cast<uint32_t>(digits[i] - '0');
  *value = v;
  return v <= 0xFFFF;
}

// The inverse of the unit's FormatCardNumber: high and low 16 bits, five digits each.
bool ParseCardNumber(const char* text, uint32_t* id, char* error) {
  size_t n = 0;
  while (text[n] >= '0' && text[n] <= '9') n++;
  // The count stops at the first character that is no digit, so this one test refuses short
  // numbers, long ones and trailing text.
  if (n != 10 || text[n] != '\0') {
    snprintf(error, kErrorLength, "card number '%s' is not 10 digits", text);
    return false;
  }
  // For 0000112345 the halves are 00001 and 12345, which give high 1, low 0x3039 and the
  // identifier 0x00013039.
  uint32_t high = 0;
  uint32_t low = 0;
  if (!ParseHalf(text, &high) || !ParseHalf(text + 5, &low)) {
    snprintf(error, kErrorLength, "card number '%s': each 5-digit half must be at most 65535",
             text);
    return false;
  }
  *id = high << 16 | low;
  return true;
}

// Lowest byte first: 0x00013039 becomes 39 30 01 00. The bytes of swipe --id skip this step, as
// they are given in wire order already.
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
    // Far larger than the four bytes wanted, so that five bytes still parse and get the message
    // about the exact length below instead of one about capacity.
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
  // Both forms meet here with four bytes in wire order, so the frame is built the same way
  // whichever was given.
  BuildCardFrame(id_bytes, request->bytes);
  request->length = kReaderFrameSize;
  return Parse::kRun;
}

// A whole decimal number from 0 to most.
bool ParseCount(const char* text, long most, long* value) {
  long v = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Testing after each digit keeps v at or below most before the next multiplication, so a very
    // long number is refused before it can overflow. With most 100000, the text 100001 fails at
    // its sixth digit.
    if (v > most) return false;
  }
  *value = v;
  return true;
}

// The value of option arg, a whole number from least to most.
bool ParseBounded(const char* arg, const char* text, long least, long most, long* value,
                  char* error) {
  // A number below least has already been stored in value when this fails, so callers must not use
  // value after false.
  if (ParseCount(text, most, value) && *value >= least) return true;
  snprintf(error, kErrorLength, "%s: '%s' is not a number from %ld to %ld", arg, text, least, most);
  return false;
}

// The options that take a value other than a device; returns 0 when arg is
// none of them, 1 when it was taken (with its value, i advanced), -1 on an
// error.
int ParseNumberOption(int argc, char* const* argv, int* i, Request* request, char* error) {
  const char* arg = argv[*i];
  bool known = strcmp(arg, "--repeat") == 0 || strcmp(arg, "--every") == 0 ||
               strcmp(arg, "--noise") == 0 || strcmp(arg, "--noise-byte") == 0 ||
               strcmp(arg, "--noise-header") == 0 || strcmp(arg, "--gap") == 0 ||
               strcmp(arg, "--cut") == 0;
  if (!known) return 0;
  if (*i + 1 >= argc) {
    snprintf(error, kErrorLength, "%s: missing value", arg);
    return -1;
  }
  char* text = argv[++*i];
  long value = 0;
  if (strcmp(arg, "--noise-byte") == 0) {
    uint8_t b = 0;
    size_t n = 0;
    if (!ParseHexBytes(&text, 1, &b, 1, &n, error)) return -1;
    request->noise_byte = b;
  } else if (strcmp(arg, "--repeat") == 0) {
    if (!ParseBounded(arg, text, 1, kMaxRepeat, &value, error)) return -1;
    request->repeat = value;
  } else if (strcmp(arg, "--every") == 0) {
    if (!ParseBounded(arg, text, 0, kMaxEveryMs, &value, error)) return -1;
    request->every_ms = value;
  } else if (strcmp(arg, "--gap") == 0) {
    if (!ParseBounded(arg, text, 0, kMaxEveryMs, &value, error)) return -1;
    request->gap_ms = value;
  } else if (strcmp(arg, "--noise-header") == 0) {
    if (!ParseBounded(arg, text, 1, static_cast<long>(kReaderHeaderSize), &value, error)) {
      return -1;
    }
    request->noise_header = static_cast<size_t>(value);
  } else if (strcmp(arg, "--cut") == 0) {
    if (!ParseBounded(arg, text, 1, static_cast<long>(kReaderFrameSize) - 1, &value, error)) {
      return -1;
    }
    request->cut = static_cast<size_t>(value);
  } else {
    if (!ParseBounded(arg, text, 0, static_cast<long>(kMaxBytes), &value, error)) return -1;
    request->noise = static_cast<size_t>(value);
  }
  return 1;
}

// Pure: turns the command line into the bytes to send; touches no device.
Parse ParseArguments(int argc, char* const* argv, const char* default_device, Request* request,
                     char* error) {
  request->device = default_device;
  request->length = 0;
  request->repeat = 1;
  request->every_ms = 300;
  request->noise = 0;
  request->noise_byte = -1;
  request->noise_header = 0;
  request->gap_ms = 0;
  request->cut = 0;
  int i = 1;
  for (; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return Parse::kHelp;
    int taken = ParseNumberOption(argc, argv, &i, request, error);
    if (taken < 0) return Parse::kUsage;
    if (taken > 0) continue;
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
  for (int j = i + 1; j < argc; j++) {
    if (strcmp(argv[j], "--help") == 0) return Parse::kHelp;
  }
  const char* command = argv[i];
  char* const* rest = argv + i + 1;
  int rest_count = argc - i - 1;
  if (request->device[0] == '\0') {
    snprintf(error, kErrorLength, "empty device path");
    return Parse::kUsage;
  }
  if (request->noise_header > request->noise) {
    snprintf(error, kErrorLength, "--noise-header: %zu bytes, but --noise gives %zu",
             request->noise_header, request->noise);
    return Parse::kUsage;
  }
  Parse parse = Parse::kRun;
  if (strcmp(command, "swipe") == 0) {
    parse = ParseSwipe(rest, rest_count, request, error);
  } else if (strcmp(command, "raw") == 0) {
    if (rest_count < 1) {
      snprintf(error, kErrorLength, "raw: missing HEX");
      return Parse::kUsage;
    }
    if (!ParseHexBytes(rest, rest_count, request->bytes, kMaxBytes, &request->length, error)) {
      return Parse::kUsage;
    }
  } else {
    snprintf(error, kErrorLength, "unknown command '%s' (swipe or raw; see --help)", command);
    return Parse::kUsage;
  }
  if (parse == Parse::kRun && request->cut > 0 && request->cut < request->length) {
    request->length = request->cut;
  }
  return parse;
}

// The reader's line: 9600 8N1, raw, no flow control of either kind.
bool SetReaderLine(int fd) {
  struct termios tty {};
  if (tcgetattr(fd, &tty) != 0) return false;
  cfmakeraw(&tty);
  // cfmakeraw does not touch the stop bits or hardware flow control, so settings left by an
  // earlier user of the line are cleared here.
  tty.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | PARODD | CRTSCTS);
  // CLOCAL makes the line ignore the modem control signals, so a plain adapter without carrier can
  // be written to.
  tty.c_cflag |= CS8 | CLOCAL | CREAD;
  tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  cfsetispeed(&tty, B9600);
  cfsetospeed(&tty, B9600);
  return tcsetattr(fd, TCSANOW, &tty) == 0;
}

// Reads errno when it prints, so callers that close the descriptor first save errno and restore
// it. The result is the exit status.
int Fail(const char* what, const char* device) {
  fprintf(stderr, "cardsim: %s %s: %s\n", what, device, strerror(errno));
  return 1;
}

// Writes all the bytes, then waits until a tty has sent them.
bool WriteAll(int fd, bool tty, const uint8_t* bytes, size_t length) {
  // One write keeps a frame together on the wire; a short one only finishes it.
  size_t done = 0;
  // Resumes after a short write at the first byte not yet taken, and repeats a write that a signal
  // interrupted.
  while (done < length) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for the message Fail prints.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // tcdrain fails on anything but a terminal, so a file or pipe skips it. A signal merely restarts
  // the wait.
  while (tty && tcdrain(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void FillNoise(const Request& request, uint8_t* noise) {
  // Checked by the parse: the header's start fits in the noise.
  memcpy(noise + request.noise - request.noise_header, kReaderHeader, request.noise_header);
  size_t fill = request.noise - request.noise_header;
  if (request.noise_byte >= 0) {
    memset(noise, request.noise_byte, fill);
    return;
  }
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t done = 0;
  while (fd >= 0 && done < fill) {
    ssize_t n = read(fd, noise + done, fill - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  // Without the system's source, any mixed bytes will do for noise.
  for (unsigned x = 2463534242u; done < fill; done++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise[done] = static_cast<uint8_t>(x);
  }
}

// The monotonic clock has an arbitrary start, so only differences between two calls mean anything,
// but setting the system's time does not disturb the intervals.
long long NowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepUntil(long long deadline_ms) {
  // The time left is worked out anew after each nap, so a nap cut short by a signal is followed by
  // another, and a deadline already past returns at once.
  for (long long left = deadline_ms - NowMs(); left > 0; left = deadline_ms - NowMs()) {
    // At most a minute a nap, in 32 bits: a 64-bit division would need
    // libgcc_s on 32-bit ARM.
    long ms = left > kMaxEveryMs ? kMaxEveryMs : static_cast<long>(left);
    // 1500 ms becomes 1 s and 500000000 ns, keeping the nanoseconds below the one second that
    // nanosleep accepts.
    struct timespec ts = {static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
  }
}

int Send(const Request& request) {
  // O_NONBLOCK only so that opening a modem line does not wait for carrier.
  int fd = open(request.device, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail("cannot open", request.device);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return Fail("cannot set blocking mode on", request.device);
  }
  bool tty = isatty(fd) != 0;
  if (tty && !SetReaderLine(fd)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return Fail("cannot set 9600 8N1 raw on", request.device);
  }
  if (request.noise > 0) {
    static uint8_t noise[kMaxBytes];
    FillNoise(request, noise);
    if (!WriteAll(fd, tty, noise, request.noise)) {
      int saved = errno;
      close(fd);
      errno = saved;
      return Fail("cannot write to", request.device);
    }
    printf("cardsim: wrote %zu bytes of noise to %s\n", request.noise, request.device);
    fflush(stdout);
  }
  if (request.gap_ms > 0) SleepUntil(NowMs() + request.gap_ms);
  long long start = NowMs();
  for (long r = 0; r < request.repeat; r++) {
    if (r > 0) SleepUntil(start + r * request.every_ms);
    if (!WriteAll(fd, tty, request.bytes, request.length)) {
      int saved = errno;
      close(fd);
      errno = saved;
      return Fail("cannot write to", request.device);
    }
  }
  if (close(fd) != 0 && errno != EINTR) return Fail("cannot close", request.device);
  static char hex[kMaxBytes * 3];
  size_t used = 0;
  AppendHex(hex, sizeof hex, &used, request.bytes, request.length);
  if (request.repeat > 1) {
    printf("cardsim: wrote %zu bytes to %s %ld times, every %ld ms: %s\n", request.length,
           request.device, request.repeat, request.every_ms, hex);
  } else {
    printf("cardsim: wrote %zu bytes to %s: %s\n", request.length, request.device, hex);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* device = getenv("CARDSIM_DEVICE");
  // A variable that is set but empty counts as unset.
  if (device == nullptr || device[0] == '\0') device = kDefaultDevice;
  // Static because the structure holds over 4 KB of bytes, which stay off the stack.
  static Request request;
  char error[kErrorLength] = "";
  // Exit status 2 marks a bad command line, found before any device is opened; status 1 comes from
  // Send when the line itself fails.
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
