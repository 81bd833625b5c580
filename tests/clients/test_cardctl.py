from cardlink_test.e2e import *  # noqa: F401,F403  (gives sandbox, Unit, CARDCTL, ACK, request_frame, read_frame, unittest, ...)
from cardlink_test import e2e

import json
import os
import queue
import socket
import subprocess
import time



def spaced(frame):
    return frame.hex(" ").upper()


def with_byte(frame, index, value, refill=True):
    b = bytearray(frame)
    b[index] = value
    return fill_check_bytes(b) if refill else bytes(b)


def run_cardctl(*args, env=None):
    started = time.monotonic()
    proc = subprocess.run([CARDCTL] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=30, env=env)
    proc.elapsed = time.monotonic() - started
    return proc


class FakeUnit(FakePeer):
    """Stands in for a unit's controller port on a port of its own.

    mode: "reply"        send reply once the request is whole, keep the line open
          "reply-close"  the same, then hang up
          "trickle"      send reply a byte at a time
          "silent"       never answer
          "close"        hang up at once, unread
    A request that does not frame itself counts as whole after a short pause.
    What the client sent on each connection lands in self.received.
    """

    def __init__(self, reply=ACK, mode="reply"):
        self.reply = reply
        self.mode = mode
        self.received = queue.Queue()
        self.connections = 0
        self.listen()

    def request(self, timeout=5):
        return self.received.get(timeout=timeout)

    def _serve_one(self, conn):
        self.connections += 1
        self._answer(conn)

    def _answer(self, conn):
        if self.mode == "close":
            self.received.put(b"")
            return
        data = b""
        answered = self.mode == "silent"
        while True:
            if not answered and len(data) >= 2 and data[0] == 0x7E and len(data) >= data[1] + 2:
                answered = True
                if not self._send_reply(conn):
                    break
            conn.settimeout(0.2 if data and not answered else 10)
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                if data and not answered:
                    answered = True
                    if not self._send_reply(conn):
                        break
                    continue
                break
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        self.received.put(data)

    def _send_reply(self, conn):
        """Returns False when the connection is to end here."""
        if self.mode == "trickle":
            for i in range(len(self.reply)):
                conn.sendall(self.reply[i:i + 1])
                time.sleep(0.02)
        else:
            conn.sendall(self.reply)
        return self.mode != "reply-close"


class CardctlCase(unittest.TestCase):
    def fake(self, reply=ACK, mode="reply"):
        unit = FakeUnit(reply, mode)
        self.addCleanup(unit.close)
        return unit

    def assertOneErrorLine(self, proc, *fragments):
        lines = proc.stderr.splitlines()
        self.assertEqual(len(lines), 1, "stderr: %r" % proc.stderr)
        self.assertTrue(lines[0].startswith("cardctl: "), lines[0])
        for f in fragments:
            self.assertIn(f, lines[0])

    def assertGood(self, proc):
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stderr, "")


class AgainstTheDaemon(CardctlCase):
    """The real cardlinkd on its default address and port."""

    def setUp(self):
        self.unit = Unit()
        self.addCleanup(self.unit.close)
        self.unit.start()

    def test_ack_and_raw_get_the_acknowledgement(self):
        cases = [
            (["ack"], request_frame(0x20)),
            (["raw", "7E", "04", "01", "20", "DE", "FF"], request_frame(0x20)),
            (["raw", "7E040120DEFF"], request_frame(0x20)),
            # Codes outside the command set get the acknowledgement too.
            (["raw", spaced(request_frame(0x99, 3))], request_frame(0x99, 3)),
        ]
        for args, sent in cases:
            with self.subTest(args=args):
                proc = run_cardctl(*args)
                self.assertGood(proc)
                self.assertIn("reply: 7E 04 00 04 FB FF\n", proc.stdout)
                self.assertIn("acknowledgement", proc.stdout)
                self.assertIn("request: %s\n" % spaced(sent), proc.stdout)
        # The daemon saw each request whole, byte for byte, in one message.
        log = self.unit.flushed_log()
        for _, sent in cases:
            dump = "".join("[%d]=0x%02X, " % (i, b) for i, b in enumerate(sent))
            self.assertIn("\n" + dump + "\n", "\n" + log)

    def test_json_of_the_daemon_replies(self):
        for args, kind in [(["poll"], "ack"), (["clock"], "clock"), (["relay"], "relay")]:
            with self.subTest(args=args):
                proc = run_cardctl("--json", *args)
                self.assertGood(proc)
                lines = proc.stdout.splitlines()
                self.assertEqual(len(lines), 1, proc.stdout)
                reply = json.loads(lines[0])
                self.assertEqual((reply["command"], reply["kind"], reply["check_bytes"]),
                                 (args[0], kind, "good"))
                self.assertNotIn("error", reply)

    def test_hangs_up_after_the_reply(self):
        # The daemon never hangs up, so cardctl must, or it would keep a
        # handler thread alive on the unit after every call.
        self.assertGood(run_cardctl("ack"))
        self.unit.wait_log("Client disconnected", timeout=5)


class RequestBytes(CardctlCase):
    def test_each_command_sends_its_frame(self):
        # One of each shape; every command's bytes are in the unit tests.
        cases = [
            (["ack"], request_frame(0x20), ACK),
            (["--address", "5", "relay", "on"], bytes.fromhex("7E 05 05 21 84 5F 09"),
             RELAY_REPLY),
            (["set-card", "258", "772", "1286"],
             request_frame(0x83, payload=bytes.fromhex("0102 0304 0506")), ACK),
            (["raw", "01 02 03"], b"\x01\x02\x03", ACK),
        ]
        for args, sent, reply in cases:
            with self.subTest(args=args):
                unit = self.fake(reply)
                proc = run_cardctl("--port", unit.port, *args)
                self.assertGood(proc)
                self.assertEqual(unit.request(), sent)
                self.assertEqual(unit.connections, 1)

    def test_write_clock_sends_the_local_time(self):
        # Zones without tzdata, so that local time visibly differs from UTC.
        for tz, offset in [("UTC0", 0), ("XST-9", 9 * 3600), ("YST+5:30", -(5 * 3600 + 1800))]:
            with self.subTest(tz=tz):
                unit = self.fake()
                before = int(time.time())
                proc = run_cardctl("--port", unit.port, "write-clock",
                                   env=dict(os.environ, TZ=tz))
                after = int(time.time())
                self.assertGood(proc)
                sent = unit.request()
                self.assertEqual(sent[:4], bytes([0x7E, 0x0B, 0x01, 0x23]))
                self.assertEqual(len(sent), 13)
                self.assertEqual(fill_check_bytes(sent), sent)
                blocks = []
                # time() reads the coarse clock, which may still show the
                # second before the one time.time() has just seen.
                for t in range(before - 1, after + 1):
                    tm = time.gmtime(t + offset)
                    blocks.append(bytes([tm.tm_sec, tm.tm_min, tm.tm_hour,
                                         (tm.tm_wday + 1) % 7 + 1, tm.tm_mday, tm.tm_mon,
                                         (tm.tm_year - 2000) & 0xFF]))
                self.assertIn(sent[4:11], blocks)

    def test_host_by_name(self):
        # "localhost" may name ::1 first, where nothing listens: the next address must be tried.
        unit = self.fake()
        self.assertGood(run_cardctl("--host", "localhost", "--port", unit.port, "ack"))
        self.assertEqual(unit.request(), request_frame(0x20))

    def test_hex_port_and_option_with_equals(self):
        unit = self.fake()
        self.assertGood(run_cardctl("--port=0x%x" % unit.port, "--host=127.0.0.1",
                                    "--timeout=1.5", "ack"))
        self.assertEqual(unit.request(), request_frame(0x20))


class ReplyDecoding(CardctlCase):
    def test_bad_replies(self):
        # The exit status of each kind of bad reply; what is printed for
        # each is in the unit tests.
        cases = [
            # The wrong kind for the command, with sound check bytes.
            (["clock"], ACK, "clock reply"),
            # Right kind, wrong check bytes.
            (["ack"], with_byte(ACK, 4, 0xFA, refill=False), "check bytes"),
        ]
        for args, reply, fragment in cases:
            with self.subTest(args=args, reply=spaced(reply)):
                unit = self.fake(reply)
                proc = run_cardctl("--port", unit.port, *args)
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                # Shown in full before the verdict, to see what went wrong.
                self.assertIn("reply: %s\n" % spaced(reply), proc.stdout)
                self.assertOneErrorLine(proc, fragment)

    def test_unframed_reply_is_shown_as_it_came(self):
        unit = self.fake(b"HELLO")
        proc = run_cardctl("--port", unit.port, "raw", "7E 04 01 20 DE FF")
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("reply: 48 45 4C 4C 4F\n", proc.stdout)
        self.assertOneErrorLine(proc, "not a frame")

    def test_reply_in_pieces(self):
        for reply, args in [(ACCEPTED_EVENT, ["poll"]), (ACK, ["ack"])]:
            with self.subTest(args=args):
                unit = self.fake(reply, mode="trickle")
                proc = run_cardctl("--port", unit.port, *args)
                self.assertGood(proc)
                self.assertIn("reply: %s\n" % spaced(reply), proc.stdout)

    def test_reads_one_frame_only(self):
        # Whatever follows the frame is not part of this reply.
        unit = self.fake(ACK + CLOCK_REPLY)
        proc = run_cardctl("--port", unit.port, "ack")
        self.assertGood(proc)
        self.assertIn("reply: 7E 04 00 04 FB FF\n", proc.stdout)
        self.assertNotIn("A4 73", proc.stdout)


class NoReply(CardctlCase):
    TIMEOUT = 0.6

    def test_no_whole_reply_in_time(self):
        cases = [
            ("silent", ACK, "within 0.6 s"),
            ("reply", ACK[:3], "3 of 6"),  # a frame cut short, line left open
            ("reply", ACK[:1], "got 1 byte"),
        ]
        for mode, reply, fragment in cases:
            with self.subTest(mode=mode, reply=spaced(reply)):
                unit = self.fake(reply, mode)
                proc = run_cardctl("--port", unit.port, "--timeout", self.TIMEOUT, "ack")
                self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
                self.assertOneErrorLine(proc, fragment)
                self.assertGreater(proc.elapsed, self.TIMEOUT - 0.05)
                self.assertLess(proc.elapsed, self.TIMEOUT + 1.5)

    def test_hang_up_ends_at_once(self):
        cases = [
            ("close", ACK),
            ("reply-close", ACK[:4]),
            ("reply-close", b""),
        ]
        for mode, reply in cases:
            with self.subTest(mode=mode, reply=spaced(reply)):
                unit = self.fake(reply, mode)
                proc = run_cardctl("--port", unit.port, "--timeout", "10", "ack")
                self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
                self.assertOneErrorLine(proc)
                self.assertLess(proc.elapsed, 5)

    def test_nothing_listening(self):
        # No daemon in this namespace: the default 127.0.0.1:1888 refuses.
        for args in [["ack"], ["--host", "127.0.0.1", "--port", "1888", "clock"]]:
            with self.subTest(args=args):
                proc = run_cardctl(*args)
                self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
                self.assertOneErrorLine(proc, "127.0.0.1:1888")
                self.assertEqual(proc.stdout, "")

    def test_unknown_host(self):
        proc = run_cardctl("--host", "no-such-unit.invalid", "--timeout", "1", "ack")
        self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
        self.assertOneErrorLine(proc, "no-such-unit.invalid")


class Usage(CardctlCase):
    def test_usage_errors(self):
        # One of each place a command line can fail; every message is in
        # the unit tests.
        cases = [
            [],
            ["frobnicate"],
            ["ack", "extra"],
            ["set-card", "5", "1"],
            ["raw", "7G"],
            ["--timeout", "inf", "ack"],
            ["--bogus", "ack"],
            ["--address"],
        ]
        # Nothing may be sent on a usage error: the fake counts connections.
        unit = self.fake()
        for args in cases:
            with self.subTest(args=args):
                proc = run_cardctl("--port", unit.port, *args)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertOneErrorLine(proc)
                self.assertEqual(proc.stdout, "")
        self.assertEqual(unit.connections, 0)

    def test_help(self):
        words = ["--host", "--port", "--address", "--timeout", "--json", "--help", "ack", "relay",
                 "clock", "write-clock", "poll", "remove", "set-card", "clear", "raw", "load",
                 "--clear", "watch", "--interval"]
        unit = self.fake()
        for args in [["--port", unit.port, "--help"]]:
            with self.subTest(args=args):
                proc = run_cardctl(*args)
                self.assertGood(proc)
                for word in words:
                    self.assertIn(word, proc.stdout)
        self.assertEqual(unit.connections, 0)


class Json(CardctlCase):
    """--json: one object a line on standard output, nothing on standard error."""

    def one_object(self, proc, status):
        self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
        self.assertEqual(proc.stderr, "")
        lines = proc.stdout.splitlines()
        self.assertEqual(len(lines), 1, proc.stdout)
        return json.loads(lines[0])

    def test_each_kind_of_reply(self):
        wrong_check = with_byte(ACK, 4, 0xFA, refill=False)
        cases = [
            (["ack"], ACK, 0, {"kind": "ack", "check_bytes": "good",
                                "request": "7E 04 01 20 DE FF", "reply": spaced(ACK)}),
            (["relay", "on"], RELAY_REPLY, 0, {"kind": "relay", "request": "7E 05 01 21 84 5B 01"}),
            (["clock"], CLOCK_REPLY, 0, {"kind": "clock", "time": "2024-03-05 14:07:09",
                                          "weekday": 3, "address": 1}),
            (["poll"], ACCEPTED_EVENT, 0, {"kind": "event", "event": "accepted", "user": 5,
                                            "card": "0466022136", "time": "2024-03-05 14:07:09"}),
            (["clock"], ACK, 1, {"kind": "ack",
                                 "error": "clock expects a clock reply, got an acknowledgement"}),
            (["ack"], wrong_check, 1, {"kind": "ack", "check_bytes": "wrong",
                                       "expected_check": "FB FF", "reply": spaced(wrong_check)}),
            (["raw", "7E 04 01 20 DE FF"], b"HELLO", 1, {"kind": "not_frame",
                                                         "reply": "48 45 4C 4C 4F"}),
        ]
        for args, reply, status, fields in cases:
            with self.subTest(args=args, reply=spaced(reply)):
                unit = self.fake(reply)
                got = self.one_object(run_cardctl("--json", "--port", unit.port, *args), status)
                self.assertEqual(got["command"], args[0])
                self.assertEqual({k: got.get(k) for k in fields}, fields)
                self.assertEqual("error" in got, status != 0, got)

    def test_failures_are_error_objects(self):
        silent = self.fake(mode="silent")
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))  # bound, never listening: refused
        self.addCleanup(closed.close)
        cases = [
            (["--port", silent.port, "--timeout", "0.5", "ack"], 3, "ack", "within 0.5 s"),
            (["--port", closed.getsockname()[1], "clock"], 3, "clock", "cannot connect"),
            (["frobnicate"], 2, None, "unknown command 'frobnicate'"),
            (["set-card", "1", "2"], 2, "set-card", "set-card needs USER SITE CARD"),
        ]
        for args, status, command, fragment in cases:
            with self.subTest(args=args):
                got = self.one_object(run_cardctl("--json", *args), status)
                self.assertEqual(got.get("command"), command)
                self.assertIn(fragment, got["error"])


if __name__ == "__main__":
    e2e.main()
