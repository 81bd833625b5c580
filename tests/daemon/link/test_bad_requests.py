"""Bytes outside every example on the controller port; the unit must come out
whole (see cardlink_test/survival.py)."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import random
import socket
import time

from cardlink_test.survival import (PORT, Survival, abusive_message, connect_accepted, reset,
                                     run_clients, split_replies, well_formed)


class ControllerLink(Survival):
    def test_random_bytes_and_truncated_frames_on_many_connections(self):
        self.start_unit()
        problems = []

        def client(seed):
            rng = random.Random(seed)
            for round_ in range(3):
                with connect_accepted(self.unit) as s:
                    sent = 0
                    for _ in range(40):
                        s.sendall(abusive_message(rng))
                        sent += 1
                    # A clock request with an address of this connection's own
                    # comes back after every reply to the abuse; resent in case
                    # it arrived in the same receive as the last message.
                    address = (seed * 3 + round_) & 0xFF
                    buf, frames, done = b"", [], False
                    for _ in range(10):
                        s.sendall(request_frame(0x24, address))
                        sent += 1
                        s.settimeout(1)
                        try:
                            while not done:
                                chunk = s.recv(4096)
                                if not chunk:
                                    break
                                got, buf = split_replies(buf + chunk)
                                frames += got
                                done = any(len(f) == 19 and f[4] == address for f in got)
                        except socket.timeout:
                            pass
                        if done:
                            break
                    bad = [f.hex() for f in frames if not well_formed(f)]
                    if not done or bad or len(frames) > sent:
                        problems.append((seed, round_, done, bad, len(frames), sent))

        self.assertEqual(run_clients(client, 16), [])
        self.assertEqual(problems, [])
        self.check_survived()
        self.assert_only_errors()

    def test_connections_reset_mid_message_and_before_their_reply(self):
        self.start_unit()
        with self.unit.connect() as s:
            # An event is pending, so polls get the longest reply.
            self.unit.send_reader(card_frame([1, 2, 3, 4]))
            self.wait_event(s, [1, 2, 3, 4])
        # what is sent before the reset
        abuse = [
            request_frame(0x24)[:3],                     # a request cut short
            bytes.fromhex("7E20010102"),                 # a length byte past what comes
            b"\x7E" + bytes(range(256)) * 20,            # mid-way through a long message
            request_frame(0x24),                         # its reply not read
            POLL,
            request_frame(0x21, 1, b"\x00"),
            (POLL + request_frame(0x24)) * 50,          # many requests in one receive
            # Receives still to come when the reset lands: each gets its reply
            # after it, and the second such reply raises SIGPIPE unless the
            # daemon writes without it.
            (request_frame(0x24)[:4]).ljust(2000, b"\x00") * 30,
        ]

        def client(seed):
            rng = random.Random(seed)
            for _ in range(25):
                s = self.unit.connect()
                s.sendall(rng.choice(abuse))
                if rng.random() < 0.3:
                    time.sleep(0.01)
                reset(s)

        self.assertEqual(run_clients(client, 8), [])
        self.check_survived()
        self.assert_only_errors("recv failed: Connection reset by peer")

    def test_connection_flood_past_the_descriptor_limit(self):
        # 64 descriptors leave room for 32 connections; the rest of the flood
        # pushes the idlest out and never the daemon off its descriptors.
        self.start_unit(prefix=["prlimit", "--nofile=64"])
        socks = []
        try:
            # One at a time while it takes them (a burst would mostly be
            # dropped by the tiny backlog and come back only after seconds)...
            for _ in range(150):
                s = socket.socket()
                s.settimeout(0.3)
                try:
                    s.connect(("127.0.0.1", PORT))
                except OSError:
                    pass
                socks.append(s)
            # ...then many more at once.
            for _ in range(100):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PORT))
                socks.append(s)
            self.unit.send_reader(card_frame([9, 8, 7, 6]))
            for s in socks:
                try:
                    s.send(request_frame(0x24))
                    s.send(POLL)
                except OSError:
                    pass
            time.sleep(1)
        finally:
            for i, s in enumerate(socks):
                if i % 2:
                    reset(s)
                else:
                    s.close()
        with self.unit.connect(timeout=15) as s:
            report = self.wait_event(s, [9, 8, 7, 6])
            self.assertEqual(report[3], 0x0B)  # the card check had its descriptors
        self.check_survived()
        self.assertIn("connection limit 32 reached: closed the longest idle connection\n",
                      self.unit.err())
        self.assert_only_errors("connection limit 32 reached: closed the longest idle connection",
                                "recv failed: Connection reset by peer")


if __name__ == "__main__":
    e2e.main()
