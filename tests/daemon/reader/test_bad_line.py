"""Noise, short frames and bursts on the reader line; the unit must come out
whole (see cardlink_test/survival.py)."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import random
import time

from cardlink_test.survival import Survival, card_number

HEADER = bytes.fromhex("040C022000")
READ_LINE = "RFID Data is available on a port  ttyS0 \r\n"


class ReaderModel:
    """The calls the reader thread makes for what the line brings: reads of 12
    bytes while they come, a short read of the rest; each read overwrites the
    start of a frame kept across reads, and a frame that passes the header
    test is checked and then cleared. A frame that fails it but holds a
    header's start past its first byte, in a whole read, keeps those bytes
    while the line brings more within a second: the next read asks only for
    the rest and, given all of it, puts them at its front. A read that makes
    no card asks nothing. Between writes the line is quiet."""

    def __init__(self):
        self.frame = bytearray(12)
        self.kept = None  # (from, count) of a header's start
        self.calls = []
        self.reads = 0

    def feed(self, data):
        at = 0
        while at < len(data):
            start, count = self.kept or (0, 0)
            asked = 12 - count
            chunk = data[at:at + asked]
            at += len(chunk)
            self.kept = None
            self.reads += 1
            if count and len(chunk) == asked:
                self.frame = self.frame[start:start + count] + chunk
                have = 12
            else:
                self.frame[:len(chunk)] = chunk
                have = len(chunk)
            if self.frame[:5] == HEADER:
                number = card_number(self.frame[7:11])
                self.calls += ["control CHECK", "notify " + number, "check " + number]
                self.frame = bytearray(12)
                continue
            for begin in range(1, have):
                if self.frame[begin:have][:5] == HEADER[:have - begin]:
                    if len(chunk) == asked and at < len(data):
                        self.kept = (begin, have - begin)
                    break


class ReaderLine(Survival):
    def test_noise_short_frames_and_bursts(self):
        self.start_unit()
        rng = random.Random(7)
        # each written at once, and taken whole before the next
        writes = [
            bytes(rng.getrandbits(8) for _ in range(7)),
            bytes(rng.getrandbits(8) for _ in range(100)),
            card_frame([5, 5, 5, 5])[:5],
            card_frame([5, 5, 5, 5])[:11],
            bytes.fromhex("040C02200100000505050500"),  # a failed header
            bytes.fromhex("040C022000"),  # the failed frame's card bytes behind it
            card_frame([0x21, 0x43, 0x65, 0x87]),
            bytes.fromhex("040C022000"),  # a checked frame was cleared: card zero
            b"\x00" * 12 + b"\xFF" * 12,
            b"".join(card_frame([i, 0x10 + i, 0, i]) for i in range(8)),  # back to back
            bytes(rng.getrandbits(8) for _ in range(30)) + card_frame([6, 6, 6, 6]),
            b"\x55" + card_frame([7, 7, 7, 7]),  # one stray byte: the card all the same
            b"\x04\x0c" * 7 + card_frame([8, 8, 8, 8]),
        ]
        model = ReaderModel()
        for data in writes:
            model.feed(data)
            self.unit.send_reader(data)
            wait_until(lambda: calls() == model.calls
                       and self.unit.flushed_log().count(READ_LINE) == model.reads, 20, 0.1)
            self.assertEqual(calls(), model.calls, data.hex())
            self.assertEqual(self.unit.flushed_log().count(READ_LINE), model.reads, data.hex())
        self.assertIn("check " + card_number([7, 0x17, 0, 7]), model.calls)
        for id_bytes in ([6, 6, 6, 6], [7, 7, 7, 7], [8, 8, 8, 8]):
            self.assertIn("check " + card_number(id_bytes), model.calls)
        time.sleep(1.5)  # and nothing more comes
        self.assertEqual(calls(), model.calls)
        self.check_survived()


if __name__ == "__main__":
    e2e.main()
