"""The Wireshark dissector over captures of the controller link."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from cardlink_test.kit import PACKAGING, need, read_text

DISSECTOR = os.path.join(PACKAGING, "wireshark", "cardlink.lua")
# As the unit's reader sends a card: 0000112345, and 0000200007.
LISTED_SWIPE = bytes.fromhex("040C022000000039300100 00".replace(" ", ""))
UNLISTED_SWIPE = bytes.fromhex("040C022000000007000200 00".replace(" ", ""))
FAKE_NOW = "2024-03-05 14:07:09"  # a Tuesday


def decoder_prefix():
    """A command prefix that runs tshark as a user other than root, which
    loads Lua scripts: setpriv where we are real root, else a nested user
    namespace in which we are uid 65534."""
    forms = [["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
             ["unshare", "--user", "--map-user=65534", "--map-group=65534"]]
    for form in forms:
        probe = subprocess.run(form + ["id", "-u"], capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == "65534":
            return form
    message = "cannot run tshark as a user other than root here (setpriv, unshare --user)"
    if os.environ.get("CI"):
        raise AssertionError(message)
    raise unittest.SkipTest(message)


# Every field the assertions read, in the order tshark prints them.
FIELDS = ["tcp.stream", "tcp.dstport", "cardlink.start", "cardlink.length", "cardlink.address",
          "cardlink.cmd", "cardlink.type", "cardlink.kind", "cardlink.relay", "cardlink.relay.on",
          "cardlink.user", "cardlink.site", "cardlink.card", "cardlink.card_number",
          "cardlink.request_address", "cardlink.time", "cardlink.time.weekday",
          "cardlink.time.month", "cardlink.event", "cardlink.xor", "cardlink.xor.status",
          "cardlink.sum", "cardlink.sum.status", "cardlink.junk", "_ws.expert.message",
          "_ws.col.Info"]


class Capture:
    """dumpcap on the sandbox's loopback, and tshark with the dissector."""

    def __init__(self, test):
        self.test = test
        self.dumpcap = need("dumpcap", "tshark")
        self.tshark = need("tshark", "tshark")
        self.prefix = decoder_prefix()
        self.work = tempfile.mkdtemp(prefix="cardlink-capture-")
        test.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        self.home = os.path.join(self.work, "home")
        os.mkdir(self.home)
        os.chmod(self.home, 0o777)
        self.script = os.path.join(self.work, "cardlink.lua")
        shutil.copyfile(DISSECTOR, self.script)
        os.chmod(self.script, 0o644)
        self.file = os.path.join(self.work, "link.pcapng")
        self.proc = None

    def __enter__(self):
        self.err = open(os.path.join(self.work, "dumpcap.err"), "w+")
        self.proc = subprocess.Popen([self.dumpcap, "-q", "-i", "lo", "-f", "tcp port 1888",
                                      "-w", self.file], stdout=subprocess.DEVNULL, stderr=self.err)
        self.test.addCleanup(self._end)
        # dumpcap names its file once it captures.
        self.test.assertTrue(wait_until(lambda: "File: " in read_text(self.err.name)
                                        or self.proc.poll() is not None, 30),
                             "timed out waiting for dumpcap to start")
        self.test.assertIsNone(self.proc.poll(), read_text(self.err.name))
        return self

    def __exit__(self, *exc):
        time.sleep(0.3)  # the last packets reach the file
        self._end()
        os.chmod(self.file, 0o644)

    def _end(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(30)
        self.err.close()

    def decode(self, *options):
        """One dict per packet the dissector decoded: field -> value, several joined by |."""
        cmd = self.prefix + [self.tshark, "-r", self.file, "-X", "lua_script:" + self.script,
                             "-Y", "cardlink", "-T", "fields", "-E", "aggregator=|",
                             "-E", "occurrence=a"]
        for option in options:
            cmd += ["-o", option]
        for field in FIELDS:
            cmd += ["-e", field]
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.home)
        result = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120,
                                cwd=self.work)
        self.test.assertEqual(result.returncode, 0, result.stderr)
        self.test.assertEqual(result.stderr, "")
        errors = [line for line in result.stdout.splitlines() if "Lua Error" in line]
        self.test.assertEqual(errors[:3], [])
        rows = []
        for line in result.stdout.splitlines():
            values = line.split("\t")
            rows.append({k: v for k, v in zip(FIELDS, values) if v != ""})
        self.test.assertTrue(rows, "the dissector decoded nothing")
        return rows


def streams(rows):
    """{tcp stream: (request rows, reply rows)}."""
    out = {}
    for row in rows:
        requests, replies = out.setdefault(int(row["tcp.stream"]), ([], []))
        (requests if row["tcp.dstport"] == "1888" else replies).append(row)
    return out


def cardctl(*args):
    return subprocess.run([CARDCTL] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=30)


class Dissector(unittest.TestCase):
    def assertFields(self, row, expected):
        self.assertEqual({k: row.get(k) for k in expected}, expected, row)

    def test_controller_session_field_by_field(self):
        capture = Capture(self)
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", "true\n")
        write_script("relay.sh", "true\n")
        write_script("CheckCard.sh",
                     'case $1 in 0000112345) echo 258 ;; *) echo "Error: unknown card" ;; esac\n')
        write_clock = request_frame(0x23, 1, bytes([59, 58, 23, 7, 31, 12, 99]))
        two_frames = request_frame(0x20) + request_frame(0x24)
        # cardctl arguments, its exit status; one connection each, in this order
        session = [
            (["ack"], 0),
            (["relay", "on"], 0),
            (["--address", "7", "clock"], 0),
            (["raw", write_clock.hex()], 0),
            (["set-card", "258", "1", "2"], 0),
            (["clear"], 0),
            (["remove"], 0),
            (["relay"], 0),
            (["raw", "7E040120DE00"], 0),  # a wrong sum byte, and the unit answers
            (["raw", two_frames.hex()], 0),
            (["raw", "7E04019966"], 0),  # no sum byte, a wrong XOR byte
            (["--timeout", "0.3", "raw", "7E0401"], 3),  # too short: no reply
            (["--timeout", "0.3", "raw", "414243"], 3),  # no frame: no reply
        ]
        with Unit(faketime=FAKE_NOW) as unit:
            unit.start()
            unit.wait_reader_ready()
            with capture:
                for args, status in session:
                    with self.subTest(cardctl=args):
                        self.assertEqual(cardctl(*args).returncode, status)
                # Both swipes' events polled on one more connection, address 5.
                sock = unit.connect()
                for swipe in (LISTED_SWIPE, UNLISTED_SWIPE):
                    unit.send_reader(swipe)
                    self.assertTrue(wait_until(lambda: polled_event(unit, sock, 5), 15), "no event")
                    self.assertEqual(unit.request(request_frame(0x37, 5), sock), ACK)
                sock.close()
        by_stream = streams(capture.decode())
        self.assertEqual(sorted(by_stream), list(range(len(session) + 1)), by_stream)

        good = {"cardlink.xor.status": "1", "cardlink.sum.status": "1"}
        ack = dict(good, **{"cardlink.start": "0x7e", "cardlink.length": "4",
                            "cardlink.address": "0", "cardlink.type": "0x04",
                            "cardlink.kind": "Acknowledgement", "cardlink.xor": "0xfb",
                            "cardlink.sum": "0xff"})
        clock_time = {"cardlink.time": FAKE_NOW, "cardlink.time.weekday": "3",
                      "cardlink.time.month": "3"}
        # stream: request fields, reply fields (None: no reply)
        expected = {
            0: (dict(good, **{"cardlink.start": "0x7e", "cardlink.length": "4",
                              "cardlink.address": "1", "cardlink.cmd": "0x20",
                              "cardlink.kind": "Acknowledge", "cardlink.xor": "0xde",
                              "cardlink.sum": "0xff", "_ws.col.Info": "Request: Acknowledge"}),
                dict(ack, **{"_ws.col.Info": "Reply: Acknowledgement"})),
            1: (dict(good, **{"cardlink.cmd": "0x21", "cardlink.relay": "0x84",
                              "cardlink.relay.on": "1", "cardlink.kind": "Relay on"}),
                dict(good, **{"cardlink.type": "0x03", "cardlink.length": "9",
                              "cardlink.kind": "Relay reply"})),
            2: (dict(good, **{"cardlink.cmd": "0x24", "cardlink.address": "7",
                              "cardlink.kind": "Read clock"}),
                dict(good, **clock_time, **{"cardlink.type": "0x03", "cardlink.length": "17",
                                            "cardlink.request_address": "7",
                                            "cardlink.kind": "Clock reply " + FAKE_NOW,
                                            "_ws.col.Info": "Reply: Clock reply " + FAKE_NOW})),
            3: (dict(good, **{"cardlink.cmd": "0x23", "cardlink.time": "2099-12-31 23:58:59",
                              "cardlink.time.weekday": "7", "cardlink.time.month": "12",
                              "cardlink.kind": "Write clock 2099-12-31 23:58:59"}), ack),
            4: (dict(good, **{"cardlink.cmd": "0x83", "cardlink.user": "258",
                              "cardlink.site": "1", "cardlink.card": "2",
                              "cardlink.card_number": "0000100002",
                              "cardlink.kind": "Set card user 258 card 0000100002"}), ack),
            5: (dict(good, **{"cardlink.cmd": "0x86", "cardlink.kind": "Clear card table"}), ack),
            6: (dict(good, **{"cardlink.cmd": "0x37", "cardlink.kind": "Remove last event"}), ack),
            7: (dict(good, **{"cardlink.cmd": "0x21", "cardlink.relay": "0x00",
                              "cardlink.relay.on": "0", "cardlink.kind": "Relay off"}),
                {"cardlink.kind": "Relay reply"}),
            8: ({"cardlink.cmd": "0x20", "cardlink.xor.status": "1", "cardlink.sum": "0x00",
                 "cardlink.sum.status": "0",
                 "_ws.expert.message": "Wrong sum byte 0x00, should be 0xFF; "
                                       "the unit does not check it"}, ack),
            9: ({"cardlink.cmd": "0x20|0x24", "cardlink.kind": "Acknowledge|Read clock",
                 "cardlink.xor.status": "1|1", "cardlink.sum.status": "1|1",
                 "_ws.expert.message": "The unit ignores this frame: it acts on the first "
                                       "frame of a receive only",
                 "_ws.col.Info": "Request: Acknowledge; Read clock"}, ack),
            10: ({"cardlink.cmd": "0x99", "cardlink.xor": "0x66", "cardlink.xor.status": "0",
                  "cardlink.sum": None, "cardlink.sum.status": "3",
                  "_ws.expert.message": "Unknown command 0x99: the unit replies with an "
                                        "acknowledgement|Wrong XOR byte 0x66, should be 0x67; "
                                        "the unit does not check it|Truncated: 5 of 6 bytes, "
                                        "the last one missing; the unit acts on it all the same"},
                 ack),
            11: ({"cardlink.length": "4", "cardlink.address": "1", "cardlink.cmd": None,
                  "cardlink.kind": "Truncated frame",
                  "_ws.expert.message": "Truncated: 3 of 6 bytes; the unit ignores a message "
                                        "shorter than its length byte + 1|The unit ignores "
                                        "this frame"}, None),
            12: ({"cardlink.start": None, "cardlink.junk": "414243",
                  "_ws.expert.message": "Bytes outside a frame: the unit drops the whole message",
                  "_ws.col.Info": "Request: Not a frame"}, None),
        }
        for stream, (request, reply) in expected.items():
            with self.subTest(stream=stream, cardctl=session[stream][0]):
                requests, replies = by_stream[stream]
                self.assertEqual(len(requests), 1, requests)
                self.assertFields(requests[0], request)
                if reply is None:
                    self.assertEqual(replies, [])
                else:
                    self.assertEqual(len(replies), 1, replies)
                    self.assertFields(replies[0], reply)

        polls, replies = by_stream[len(session)]
        self.assertEqual({row["cardlink.kind"] for row in polls},
                         {"Report last event", "Remove last event"})
        self.assertEqual({row["cardlink.address"] for row in polls}, {"5"})
        events = [row for row in replies if "cardlink.event" in row]
        event = dict(good, **clock_time, **{"cardlink.length": "29", "cardlink.address": "0",
                                            "cardlink.request_address": "5|5|5",
                                            "cardlink.user": "258"})
        self.assertEqual(len(events), 2, replies)
        self.assertFields(events[0], dict(event, **{
            "cardlink.type": "0x0b", "cardlink.event": "0x0b", "cardlink.site": "1",
            "cardlink.card": "12345", "cardlink.card_number": "0000112345",
            "cardlink.kind": "Event accepted user 258 card 0000112345 " + FAKE_NOW}))
        self.assertFields(events[1], dict(event, **{
            "cardlink.type": "0x03", "cardlink.event": "0x03", "cardlink.site": "2",
            "cardlink.card": "7", "cardlink.card_number": "0000200007",
            "cardlink.kind": "Event refused user 258 card 0000200007 " + FAKE_NOW}))

    def test_frames_split_over_segments(self):
        capture = Capture(self)
        event = bytes.fromhex("7E 1D 00 0B 01 09 07 0E 03 05 03 18 01 00 05 00 00 00 00"
                              " 12 34 01 80 56 78 00 00 00 00 65 4D")
        set_card = request_frame(0x83, 1, bytes.fromhex("000500010002"))
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 1888))
        listener.listen(1)
        self.addCleanup(listener.close)

        def send_in_pieces(sock, data, cuts):
            for start, end in zip((0,) + cuts, cuts + (len(data),)):
                sock.sendall(data[start:end])
                time.sleep(0.1)  # each piece a segment of its own

        with capture:
            client = socket.create_connection(("127.0.0.1", 1888), timeout=10)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            server, _ = listener.accept()
            server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            send_in_pieces(client, set_card, (5,))
            self.assertEqual(read_frame(server, len(set_card)), set_card)
            # The start byte alone, then past the length byte, then the rest
            # and an acknowledgement.
            send_in_pieces(server, event + ACK, (1, 10))
            self.assertEqual(read_frame(client, len(event + ACK)), event + ACK)
            client.close()
            server.close()

        # As the unit takes them: two receives, neither a whole request.
        requests, replies = streams(capture.decode())[0]
        self.assertEqual(len(requests), 2, requests)
        self.assertFields(requests[0], {"cardlink.cmd": "0x83", "cardlink.kind": "Set card (short)"})
        self.assertIn("Truncated: 5 of 12 bytes; the unit ignores", requests[0]["_ws.expert.message"])
        self.assertFields(requests[1], {"cardlink.start": None,
                                        "cardlink.junk": set_card[5:].hex()})
        # Replies are reassembled, as the controller reads them.
        report = "Event accepted user 5 card 0466022136 2024-03-05 14:07:09"
        self.assertEqual(len(replies), 1, replies)
        self.assertFields(replies[0], {
            "cardlink.kind": report + "|Acknowledgement",
            "cardlink.user": "5", "cardlink.site": "4660", "cardlink.card": "22136",
            "cardlink.xor.status": "1|1", "cardlink.sum.status": "1|1",
            "_ws.expert.message": None, "_ws.col.Info": "Reply: %s; Acknowledgement" % report})

        # Asked to, it reassembles requests as well.
        requests, replies = streams(capture.decode("cardlink.desegment_requests:TRUE"))[0]
        self.assertEqual(len(requests), 1, requests)
        self.assertFields(requests[0], {"cardlink.kind": "Set card user 5 card 0000100002",
                                        "cardlink.xor.status": "1", "cardlink.sum.status": "1",
                                        "_ws.expert.message": None})
        self.assertEqual(len(replies), 1, replies)

    def test_odd_bytes_never_break_the_dissector(self):
        capture = Capture(self)
        rng = random.Random(1888)

        def some(n):
            return bytes(rng.randrange(256) for _ in range(n))

        def odd_message():
            kind = rng.randrange(4)
            if kind == 0:
                return some(rng.randint(1, 40))
            if kind == 1:  # a request of any code, perhaps cut short
                code = rng.choice([0x20, 0x21, 0x23, 0x24, 0x25, 0x37, 0x83, 0x86,
                                   rng.randrange(256)])
                frame = request_frame(code, rng.randrange(256), some(rng.randint(0, 12)))
                return frame[:rng.randint(1, len(frame))]
            if kind == 2:  # a start byte, any length byte, anything after
                return bytes([0x7E, rng.randrange(256)]) + some(rng.randint(0, 30))
            length = rng.choice([0, 1, 2, 3, 4, 9, 0x11, 0x1D])  # a reply's shape
            frame = fill_check_bytes(bytes([0x7E, length, 0, rng.choice([3, 4, 0x0B])])
                                     + some(max(length - 2, 0)))
            return frame[:rng.randint(1, len(frame))] if rng.random() < 0.3 else frame

        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 1888))
        listener.listen(1)
        self.addCleanup(listener.close)
        with capture:
            client = socket.create_connection(("127.0.0.1", 1888), timeout=10)
            server, _ = listener.accept()
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(150):
                client.sendall(odd_message())
                server.sendall(odd_message())
                time.sleep(0.002)
            client.close()
            server.close()
        # decode() fails on any Lua error; each way of reassembling once.
        for options in ((), ("cardlink.desegment_requests:TRUE",),
                        ("tcp.desegment_tcp_streams:FALSE",)):
            with self.subTest(options=options):
                rows = capture.decode(*options)
                self.assertTrue(any(row["tcp.dstport"] == "1888" for row in rows))
                self.assertTrue(any(row["tcp.dstport"] != "1888" for row in rows))


if __name__ == "__main__":
    e2e.main()
