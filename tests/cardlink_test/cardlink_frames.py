"""Frames of the controller link: 7E, length, address, code or type, payload,
then an XOR and a sum byte. What tests, the sandbox and the benchmark send
and read."""

import socket

# The unit's acknowledgement: address 0, type 04.
ACK = bytes.fromhex("7E040004FBFF")


def fill_check_bytes(frame):
    """The frame with its last two bytes set: the XOR, from 0xFF, of address to
    payload, and the sum of address to XOR byte."""
    frame = bytearray(frame)
    x = 0xFF
    for b in frame[2:-2]:
        x ^= b
    frame[-2] = x
    frame[-1] = sum(frame[2:-1]) & 0xFF
    return bytes(frame)


def request_frame(cmd, address=1, payload=b""):
    body = bytes([address, cmd]) + bytes(payload)
    return fill_check_bytes(bytes([0x7E, len(body) + 2]) + body + b"\0\0")


def set_card(user, site, card, address=1):
    """A set-card request: the user's slot gets site and card as its number."""
    return request_frame(0x83, address, bytes([user >> 8, user & 0xFF, site >> 8, site & 0xFF,
                                               card >> 8, card & 0xFF]))


# The event report, 31 bytes, as frames/frames.h draws it.
EVENT_SIZE = 31
EVENT_TYPE = 3
ACCEPTED = 0x0B
REFUSED = 0x03


def event_card(report):
    """The card identifier an event report names: idHH idHL idLH idLL, the
    reverse of the reader's identifier bytes."""
    return bytes(report[19:21] + report[23:25])


def event_user(report):
    """The user number's low 16 bits an event report names, high byte first."""
    return bytes(report[13:15])


def card(site, number):
    """A card's ten digits as the card list file holds them: what
    set_card(user, site, number) puts in the user's line."""
    return b"%05d%05d" % (site, number)


def card_id(site, card):
    """The reader's identifier bytes (low byte first) of the card that
    set_card(user, site, card) lists."""
    return bytes([card & 0xFF, card >> 8, site & 0xFF, site >> 8])


def card_frame(id_bytes):
    """The reader's frame of a card: its four identifier bytes, low byte first."""
    return bytes.fromhex("040C0220000000") + bytes(id_bytes) + b"\0"


# Requests a controller sends most: poll for the last event, remove it.
POLL = request_frame(0x25)
REMOVE = request_frame(0x37)
# The relay reply, the same for every pulse.
RELAY_REPLY = bytes.fromhex("7E 09 00 03 01 66 01 00 00 9A 05")
# Replies of a unit at 2024-03-05 14:07:09 (a Tuesday), with check bytes:
# to a clock read, and an event report of the card whose identifier halves
# are 1234 and 5678 (hex), accepted as user 5.
CLOCK_REPLY = bytes.fromhex("7E 11 00 03 01 09 07 0E 03 05 03 18 66 01 01 00 22 A4 73")
ACCEPTED_EVENT = bytes.fromhex("7E 1D 00 0B 01 09 07 0E 03 05 03 18 01 00 05 00 00 00 00"
                               " 12 34 01 80 56 78 00 00 00 00 65 4D")


def read_frame(sock, expect=None, timeout=10):
    """Reads one reply: expect bytes when given, else one whole frame by its length byte."""
    sock.settimeout(timeout)
    buf = b""
    while True:
        want = expect if expect is not None else (buf[1] + 2 if len(buf) >= 2 else 2)
        if len(buf) >= want:
            return buf
        chunk = sock.recv(want - len(buf))
        if not chunk:
            raise ConnectionError("connection closed after %r" % buf)
        buf += chunk


def expect_silence(sock, seconds=0.5):
    """Returns what arrives within the time (b"" when nothing does)."""
    sock.settimeout(seconds)
    try:
        return sock.recv(4096)
    except socket.timeout:
        return b""
