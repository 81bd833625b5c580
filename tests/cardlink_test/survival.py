"""What the bad-input cases share: a unit whose every way in is abused, and
the checks that it came out whole.

Each case saves cards, abuses one way in, and then checks the same things:
the daemon is up, answers an ack and a clock request, turns a swipe into an
event report, still holds every saved card (and saves again), and has left
no process behind.
"""
from cardlink_test.e2e import *  # noqa: F401,F403

import calendar
import shutil
import socket
import struct
import threading
import time

PORT = sandbox.PORT
RELAY_COUNT = unit_file("conf", "relay.count")
REPLY_SIZES = (6, 11, 19, 31)
# Saved before the abuse: slot -> (site, card). Slot 9999 stays as loaded.
SAVED = {0: (1, 2), 17: (65535, 65535), 9998: (0, 7)}


def card_number(id_bytes):
    return "%05d%05d" % (id_bytes[3] * 256 + id_bytes[2], id_bytes[1] * 256 + id_bytes[0])


def loaded_table(data):
    """The slots a load of data gives: line i (line feed included) of at most
    12 bytes fills slot i up to its line feed or first NUL, ten bytes at most."""
    parts = data.split(b"\n")
    lines = [p + b"\n" for p in parts[:-1]] + ([parts[-1]] if parts[-1] else [])
    table = [b""] * 10000
    for i, line in enumerate(lines[:10000]):
        if len(line) <= 12:
            body = line[:-1] if line.endswith(b"\n") else line
            table[i] = body.split(b"\0")[0][:10]
    return table


def well_formed(frame):
    return (frame[0] == 0x7E and len(frame) in REPLY_SIZES and frame[1] == len(frame) - 2
            and frame[2] == 0 and fill_check_bytes(frame) == frame)


def split_replies(buf):
    """Whole frames at the start of buf, and what is left of it."""
    frames = []
    while len(buf) >= 2 and len(buf) >= buf[1] + 2:
        n = buf[1] + 2
        frames.append(buf[:n])
        buf = buf[n:]
    return frames, buf


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# Nothing in the abuse may set or clear cards, wherever a receive happens to
# begin: the two command bytes never appear in it.
_HARMLESS = bytes(0x55 if b in (0x83, 0x86) else b for b in range(256))


def abusive_message(rng):
    kind = rng.randrange(6)
    cmd = rng.choice((0x20, 0x21, 0x23, 0x24, 0x25, 0x37, 0x99, 0x00, 0xFF))
    payload = bytes(rng.getrandbits(8) for _ in range(rng.randrange(8)))
    frame = request_frame(cmd, rng.randrange(256), payload)
    if kind == 0:  # noise, often with the start byte
        m = bytes([0x7E] if rng.random() < 0.5 else []) + bytes(
            rng.getrandbits(8) for _ in range(rng.randrange(1, 300)))
    elif kind == 1:  # a request cut short
        m = frame[:rng.randrange(1, len(frame))]
    elif kind == 2:  # wrong check bytes
        m = frame[:-2] + bytes([frame[-2] ^ 0x5A, rng.getrandbits(8)])
    elif kind == 3:  # a length byte past what comes
        m = bytes([0x7E, rng.randrange(len(frame), 256)]) + frame[2:]
    elif kind == 4:  # more than one receive holds
        m = bytes([0x7E]) + bytes(rng.getrandbits(8) for _ in range(rng.randrange(2000, 4500)))
    else:  # a request with junk behind it
        m = frame + bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 50)))
    return m.translate(_HARMLESS)


# The listen backlog is 3: a burst of more connects than that can overflow the
# accept queue, and the kernel then resets some of them. Controllers on a
# real link are not that synchronised, so connect a few at a time, each
# shown accepted by an answered request before the next may connect.
_connecting = threading.BoundedSemaphore(3)


def connect_accepted(unit):
    with _connecting:
        s = unit.connect()
        try:
            if unit.request(request_frame(0x20), s) != ACK:
                raise AssertionError("no acknowledgement on a new connection")
        except BaseException:
            s.close()
            raise
        return s


def run_clients(client, count):
    """Runs client(0) .. client(count - 1) at once; returns what they raised."""
    raised = []

    def run(seed):
        try:
            client(seed)
        except Exception as e:  # reported by the case, not lost with its thread
            raised.append((seed, repr(e)))

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return raised


def processes():
    """(pid, ppid, state, command line) of every process."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("latin-1").strip()
        except OSError:
            continue  # ended meanwhile
        out.append((int(entry), int(fields[1]), fields[0], cmdline))
    return out


def in_our_namespace(pid, ours):
    try:
        return os.readlink("/proc/%d/ns/mnt" % pid) == ours
    except OSError:
        return False  # ended, a zombie, or not ours to look at


class Survival(unittest.TestCase):
    """A unit with recording scripts and saved cards; check_survived() after the abuse."""

    def start_unit(self, prefix=(), auth=None):
        if getattr(self, "unit", None):
            self.unit.close()  # the last subtest's, should it have failed
        sandbox.fresh_unit_folder()
        write_script("RFIDControl.sh", 'echo "control $1" >> %s\necho ENABLE\n' % CALLS)
        write_script("rfid_short.sh", 'echo "notify $1" >> %s\n' % CALLS)
        write_script("CheckCard.sh", 'echo "check $1" >> %s\necho OK\n' % CALLS)
        write_script("relay.sh", 'echo run >> %s\n' % RELAY_COUNT)
        self.table = [b""] * 10000
        if auth is not None:
            with open(AUTH, "wb") as f:
                f.write(auth)
            self.table = loaded_table(auth)
        self.unit = Unit()
        self.addCleanup(shutil.rmtree, self.unit.work, ignore_errors=True)
        self.addCleanup(self.unit.close)
        self.unit.start(prefix=prefix)
        self.unit.wait_reader_ready()
        with self.unit.connect() as s:
            for slot, (site, card) in SAVED.items():
                self.set_card(s, slot, site, card)
            self.assertEqual(self.unit.request(POLL, s), ACK)
        self.assertEqual(read(AUTH), self.saved_file())

    def set_card(self, sock, slot, site, card):
        self.assertEqual(self.unit.request(set_card(slot, site, card), sock), ACK)
        self.table[slot] = b"%05d%05d" % (site, card)

    def saved_file(self):
        return saved_file(self.table)

    def wait_event(self, sock, id_bytes, timeout=15):
        def report():
            reply = self.unit.request(POLL, sock)
            if len(reply) == 31 and event_card(reply) == bytes(reversed(id_bytes)):
                return reply
            return None
        found = wait_until(report, timeout)
        if found:
            return found
        self.fail("no report of %s; calls: %r" % (card_number(id_bytes), calls()[-6:]))

    def assert_no_process_left(self, timeout=10):
        pid = self.unit.proc.pid
        ours = os.readlink("/proc/self/ns/mnt")

        def left():
            # Children of the daemon (a zombie among them), and anything else
            # of this namespace but the sandbox's reaper, this case's parent:
            # a script that outlived its shell.
            return [p for p in processes() if p[0] not in (os.getpid(), os.getppid(), pid)
                    and (p[1] == pid or in_our_namespace(p[0], ours))]
        wait_until(lambda: not left(), timeout, 0.1)
        self.assertEqual(left(), [])

    def check_survived(self):
        unit = self.unit
        self.assertIsNone(unit.proc.poll(), unit.err())
        with unit.connect() as s:
            self.assertEqual(unit.request(request_frame(0x20), s), ACK)
            clock = unit.request(request_frame(0x24, 0x5C), s)
            self.assertEqual(len(clock), 19)
            self.assertEqual(clock[:5], bytes.fromhex("7E1100035C"))
            self.assertEqual(clock[12:17], bytes.fromhex("6601010022"))
            self.assertEqual(fill_check_bytes(clock), clock)
            sec, mi, hour, _, day, mon, year = clock[5:12]
            stamp = calendar.timegm((2000 + year, mon, day, hour, mi, sec))
            self.assertLess(abs(stamp - time.time()), 5)

            self.assertEqual(read(AUTH), self.saved_file())
            self.assertEqual(unit.request(REMOVE, s), ACK)  # a save waits for no event
            self.set_card(s, 42, 4242, 4242)
            self.assertTrue(poll_until_saved(unit, s, self.saved_file()), read(AUTH)[:200])

            id_bytes = [0x4D, 0x3C, 0x2B, 0x1A]
            unit.send_reader(card_frame(id_bytes))
            report = self.wait_event(s, id_bytes)
            self.assertEqual(report[3], 0x0B)
            self.assertEqual(event_user(report), b"\x00\x01")
            self.assertTrue(well_formed(report), report.hex())
            self.assertIn("check " + card_number(id_bytes), calls())
            self.assertEqual(unit.request(REMOVE, s), ACK)
        self.assert_no_process_left()
        self.assertIsNone(unit.proc.poll(), unit.err())

    def assert_only_errors(self, *allowed):
        for line in self.unit.err().splitlines():
            with self.subTest(stderr=line):
                self.assertIn(line, allowed)
