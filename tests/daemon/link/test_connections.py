"""Controller connections: a flood of idle ones, keepalive, a controller that vanished."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import errno
import math
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

PORT = sandbox.PORT
CAP = 64  # controllers at once, whatever the limits
LIMIT_LINE = "connection limit %d reached: closed the longest idle connection" % CAP
THREAD_LINE = "no handler thread for a new connection: closed the longest idle connection"


def reports_card(reply, id_bytes):
    return len(reply) == 31 and event_card(reply) == bytes(reversed(id_bytes))


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def accept_queue():
    """Connections waiting for the daemon's accept: a listener's rx_queue in
    /proc/net/tcp, where listeners come first."""
    with open("/proc/net/tcp", "rb", buffering=0) as f:
        head = f.read(4096)
    for line in head.split(b"\n")[1:]:
        fields = line.split()
        if len(fields) > 4 and fields[3] == b"0A" and fields[1].endswith(b":%04X" % PORT):
            return int(fields[4].split(b":")[1], 16)
    raise AssertionError("nothing listens on %d" % PORT)


def ss_seconds(text):
    """A time as ss prints it: "1min4sec", "59sec", "4.628ms" (4.628 s), "512ms"."""
    m = re.fullmatch(r"(?:(\d+)min)?(?:(\d+)(sec|\.))?(?:(\d+)ms)?", text)
    if not m:
        raise AssertionError("unreadable ss time %r" % text)
    minutes, secs, _, ms = m.groups()
    return int(minutes or 0) * 60 + int(secs or 0) + int(ms or 0) / 1000


def daemon_side_timers():
    """(kind, seconds) of the timer of each established connection on the port's side."""
    out = subprocess.run(["ss", "-tnoH", "state", "established", "( sport = :%d )" % PORT],
                         stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
    timers = []
    for line in out.splitlines():
        m = re.search(r"timer:\((\w+),([^,]*),\d+\)", line)
        timers.append((m.group(1), ss_seconds(m.group(2))) if m else (None, None))
    return timers


class Flood(unittest.TestCase):
    FLOOD = 1100
    # The first ones, then a pause.
    EARLY = 200

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = self.FLOOD + 200
        if soft < need:
            if hard != resource.RLIM_INFINITY and hard < need:
                self.skipTest("the flood needs %d descriptors in the test; the hard limit is %d"
                              % (need, hard))
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_idle_flood_locks_out_neither_controller_nor_cards(self):
        accepting_scripts()
        unit = Unit()
        self.addCleanup(shutil.rmtree, unit.work, ignore_errors=True)
        self.addCleanup(unit.close)
        unit.start(prefix=["prlimit", "--nofile=1024"])
        unit.wait_reader_ready()
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])

        # The controller in service polls all along and never removes the
        # event, so a report it fetches is still there for the others.
        active = unit.connect()
        socks.append(active)
        stop = threading.Event()
        replies, trouble = [], []

        def poll_all_along():
            try:
                while not stop.is_set():
                    replies.append((time.monotonic(), unit.request(POLL, active, timeout=15)))
                    stop.wait(0.2)
            except Exception as e:  # reported by the case, not lost with the thread
                trouble.append(repr(e))

        poller = threading.Thread(target=poll_all_along)
        poller.start()
        self.addCleanup(poller.join)
        self.addCleanup(stop.set)

        started = time.monotonic()
        flood = []
        for i in range(self.FLOOD):
            if i == self.EARLY:
                time.sleep(1)
            # The backlog is 3: a connect that finds it full has its SYN
            # dropped and sent again only a second later.
            if not wait_until(lambda: accept_queue() < 2, 30, 0.001):
                self.fail("the daemon stopped accepting after %d; stderr:\n%s" % (i, unit.err()))
            s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
            socks.append(s)
            s.sendall(b"\x00")  # one byte that gets no answer, then nothing
            flood.append(s)
        flood_time = time.monotonic() - started

        # Before the cap the descriptors ran out during the flood, and from
        # then on a new controller sat in the backlog, never answered. A
        # second is what it may take; emulated and sanitized builds get more.
        controller = unit.connect(timeout=30)
        socks.append(controller)
        self.assertEqual(unit.request(request_frame(0x20), controller, len(ACK), timeout=5), ACK)

        id_bytes = [0x5A, 0x4B, 0x3C, 0x2D]
        unit.send_reader(card_frame(id_bytes))

        def report_of_the_swipe():
            reply = unit.request(POLL, controller, timeout=15)
            return reply if reports_card(reply, id_bytes) else None
        report = wait_until(report_of_the_swipe, 20)
        self.assertTrue(report, "no report of the swipe; stderr:\n" + unit.err())
        self.assertEqual(report[3], 0x0B)  # the card check had its descriptors
        self.assertTrue(wait_until(lambda: any(reports_card(r, id_bytes) for _, r in replies), 15),
                        "the polling controller never saw the report")

        # Each connection past the cap pushed out the oldest of those that
        # never had a reply, never the controllers.
        pushed_out = 1 + self.FLOOD + 1 - CAP

        def closed():
            ready = select.poll()
            for s in flood:
                ready.register(s, select.POLLIN)
            fds = {fd for fd, _ in ready.poll(0)}
            return [i for i, s in enumerate(flood) if s.fileno() in fds and ended(s)]

        wait_until(lambda: len(closed()) >= pushed_out, 15)
        time.sleep(0.2)  # and no more
        shut = closed()
        self.assertEqual(shut, list(range(pushed_out)))

        stop.set()
        poller.join()
        self.assertEqual(trouble, [])
        self.assertTrue([t for t, _ in replies if started < t < started + flood_time],
                        "the polling controller got no answer during the flood")
        self.assertEqual([r for _, r in replies if r != ACK and not reports_card(r, id_bytes)], [])
        last = unit.request(POLL, active, timeout=15)
        self.assertTrue(reports_card(last, id_bytes) and last[3] == 0x0B, last.hex())

        err = unit.err()
        elapsed = time.monotonic() - started
        lines = err.splitlines()
        self.assertIn(LIMIT_LINE, lines)
        self.assertEqual(set(lines), {LIMIT_LINE}, err)  # no "accept failed" either
        # At most one line a second, however many connections it closed.
        self.assertLessEqual(len(lines), math.ceil(elapsed) + 1, err)
        self.assertIsNone(unit.proc.poll())


def burst(count, socks=None, first=b"\x00", reply=0):
    """count connections opened one after the other as fast as they go, each
    sending first (by default one byte that is no request), reading a reply
    of that many bytes, and then nothing. (A connection that sends nothing at
    all may never reach the daemon: past the backlog of 3 the kernel answers
    with a SYN cookie and, its queue full, drops the handshake's last packet,
    which only data sends again.) They go into socks as they are opened."""
    socks = [] if socks is None else socks
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(first)
        if reply:
            read_frame(s, reply, 30)
        socks.append(s)
    return socks


def ended(s):
    """Whether the daemon closed s (a socket with a timeout would wait in recv)."""
    ready = select.poll()
    ready.register(s, select.POLLIN)
    if not ready.poll(0):
        return False
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except ConnectionError:
        return True


class Burst(unittest.TestCase):
    SILENT = 80

    def test_a_burst_of_connections_without_requests_never_closes_a_polling_controller(self):
        # Newcomers that send nothing more, newcomers whose chatter is
        # fresher than any poll but never a request, and newcomers whose
        # framing starts with 7E (HDLC, PPP): a lone 7E is answered from the
        # cleared buffer, but is no request.
        for chatter, first, reply in ((None, b"\x00", 0), (0.1, b"\x00", 0),
                                      (None, b"\x7e", len(ACK))):
            with self.subTest(chatter=chatter, first=first):
                self.burst_beside_a_polling_controller(chatter, first, reply)

    def start_at_the_cap(self, prefix=()):
        unit = Unit()
        self.addCleanup(shutil.rmtree, unit.work, ignore_errors=True)
        # The cap also where the descriptor limit sets it.
        unit.start(prefix=list(prefix) + ["prlimit", "--nofile=%d" % (CAP + 32)])
        return unit

    def test_answered_newcomers_go_oldest_first(self):
        # Each newcomer is answered and stays: the one just answered must
        # never rank as never answered. On one core, as a unit has, the
        # reply wakes the newcomer's side before its handler goes on.
        cpu = min(os.sched_getaffinity(0))
        self.addCleanup(os.sched_setaffinity, 0, os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpu})
        unit = self.start_at_the_cap(["taskset", "-c", str(cpu)])
        socks = []
        try:
            burst(self.SILENT, socks, POLL, len(ACK))
            pushed_out = self.SILENT - CAP
            self.assertTrue(wait_until(lambda: sum(map(ended, socks)) >= pushed_out, 90),
                            "closed: %d; stderr:\n%s" % (sum(map(ended, socks)), unit.err()))
            time.sleep(0.2)  # and no more
            self.assertEqual([i for i, s in enumerate(socks) if ended(s)], list(range(pushed_out)))
        finally:
            for s in socks:
                s.close()
        unit.close()
        self.assertEqual(set(unit.err().splitlines()), {LIMIT_LINE}, unit.err())

    def burst_beside_a_polling_controller(self, chatter, first, reply):
        unit = self.start_at_the_cap()
        controller = unit.connect()
        self.assertEqual(unit.request(POLL, controller, len(ACK)), ACK)
        stop = threading.Event()
        trouble = []

        def poll_every_half_second():
            try:
                while not stop.wait(0.5):
                    reply = unit.request(POLL, controller, timeout=15)
                    if reply != ACK:
                        trouble.append(reply.hex())
            except Exception as e:  # reported by the case, not lost with the thread
                trouble.append(repr(e))
        silent = []

        def chatter_all_along():
            while not stop.wait(chatter):
                for s in list(silent):
                    try:
                        s.send(b"\x00")
                    except OSError:
                        pass
        helpers = [threading.Thread(target=poll_every_half_second)]
        if chatter:
            helpers.append(threading.Thread(target=chatter_all_along))
        try:
            for t in helpers:
                t.start()
            burst(self.SILENT, silent, first, reply)
            pushed_out = 1 + self.SILENT - CAP
            self.assertTrue(wait_until(lambda: sum(map(ended, silent)) >= pushed_out, 90),
                            "closed: %d; stderr:\n%s" % (sum(map(ended, silent)), unit.err()))
            time.sleep(0.2)  # and no more
            self.assertEqual([i for i, s in enumerate(silent) if ended(s)],
                             list(range(pushed_out)))
        finally:
            stop.set()
            for t in helpers:
                t.join()
            for s in silent:
                s.close()
        self.assertEqual(trouble, [])
        self.assertEqual(unit.request(POLL, controller, len(ACK)), ACK)
        controller.close()
        unit.close()
        lines = set(unit.err().splitlines())
        self.assertIn(LIMIT_LINE, lines, unit.err())
        # Chatter that reaches a connection shut down for room may reset it
        # before its thread reads the end.
        reset = "recv failed: %s" % c_error_text(errno.ECONNRESET)
        self.assertEqual(lines - {LIMIT_LINE, reset if chatter else LIMIT_LINE}, set(), unit.err())


# An unprivileged daemon's threads and scripts count against its user's
# process limit, across the machine: each case has a user of its own.
UID = 40000 + sandbox.machine_pid() % 20000


class ThreadLimit(unittest.TestCase):
    NPROC = 40

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("running the daemon as another user needs root")
        for tool in ("setpriv", "prlimit"):
            if not shutil.which(tool):
                self.fail(tool + " is not installed (util-linux)")
        os.chown(unit_file("conf"), UID, UID)
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", ":\n")
        write_script("CheckCard.sh", 'grep -qx "$1" %s && echo OK || echo Error\n'
                     % unit_file("conf", "rfid_auth"))

    def start(self):
        """The daemon as the case's user under the process limit, and a
        controller connected to it."""
        # Before the unit's cleanup, so that the daemon ends first.
        command = e2e.daemon_command_for(self, UID)
        unit = Unit()
        self.addCleanup(shutil.rmtree, unit.work, ignore_errors=True)
        self.addCleanup(unit.close)
        os.chown(os.ttyname(unit._slave), UID, UID)
        unit.start(prefix=["prlimit", "--nproc=%d" % self.NPROC] + e2e.as_user(UID),
                   command=command)
        unit.wait_reader_ready()
        controller = unit.connect()
        self.addCleanup(controller.close)
        return unit, controller

    def hold_tasks(self, count):
        """count processes of the daemon's user, until the case ends."""
        held = [subprocess.Popen(e2e.as_user(UID) + ["sleep", "600"]) for _ in range(count)]
        for p in held:
            self.addCleanup(p.wait)
            self.addCleanup(p.kill)

    def serve_after_silent_connections(self, unit, count):
        silent = burst(count)
        self.addCleanup(lambda: [s.close() for s in silent])
        controller = unit.connect(timeout=30)
        self.addCleanup(controller.close)
        self.assertEqual(unit.request(request_frame(0x20), controller, len(ACK), timeout=15), ACK,
                         unit.report())
        return controller

    def test_a_process_limit_caps_connections_and_leaves_room_for_the_scripts(self):
        unit, controller = self.start()
        self.assertEqual(unit.request(set_card(5, 1, 12345), controller, len(ACK)), ACK)
        saved = wait_until(lambda: unit.request(POLL, controller, len(ACK)) == ACK and
                           os.path.exists(unit_file("conf", "rfid_auth")), 15, 0.3)
        self.assertTrue(saved, unit.report())

        self.serve_after_silent_connections(unit, 60)
        unit.send_reader(card_frame([0x39, 0x30, 0x01, 0x00]))  # 00001 12345
        report = wait_until(lambda: (lambda r: r if len(r) == 31 else None)(
            unit.request(POLL, controller, timeout=15)), 20)
        self.assertTrue(report, unit.report())
        self.assertEqual(report[3], 0x0B, "the listed card was refused\n" + unit.report())
        self.assertEqual(set(unit.err().splitlines()),
                         {"connection limit %d reached: closed the longest idle connection"
                          % (self.NPROC - 16)}, unit.report())

    def test_threads_that_run_out_below_the_cap_close_the_idlest_connection(self):
        # Others of the user's processes leave fewer threads than the cap.
        self.hold_tasks(15)
        unit, controller = self.start()
        self.assertEqual(unit.request(POLL, controller, len(ACK)), ACK)
        late = self.serve_after_silent_connections(unit, 40)
        self.assertEqual(unit.request(POLL, controller, len(ACK), timeout=15), ACK)
        self.assertEqual(unit.request(POLL, late, len(ACK), timeout=15), ACK)
        self.assertIn(THREAD_LINE, unit.err().splitlines(), unit.report())
        self.assertIsNone(unit.proc.poll(), unit.report())


class Keepalive(unittest.TestCase):
    def test_daemon_side_of_a_connection_probes_within_a_minute(self):
        with Unit() as unit:
            self.addCleanup(shutil.rmtree, unit.work, ignore_errors=True)
            unit.start()
            with unit.connect() as s:
                self.assertEqual(unit.request(request_frame(0x20), s, len(ACK)), ACK)
                # Until our side acknowledges the reply the retransmission
                # timer shows instead.
                def keepalive_shown():
                    timers = daemon_side_timers()
                    return timers if timers and timers[0][0] == "keepalive" else None
                timers = wait_until(keepalive_shown, 5) or daemon_side_timers()
                self.assertEqual(len(timers), 1, timers)
                kind, seconds = timers[0]
                self.assertEqual(kind, "keepalive")
                self.assertLessEqual(seconds, 60)  # the system default is two hours


# The controller's end, in a network namespace of its own behind a veth pair:
# on loopback the kernel itself would answer the daemon's probes.
PEER = r"""
import socket, subprocess, sys, time

def ip(*args):
    subprocess.run(("ip",) + args, check=True)

print("ready", flush=True)  # unshared by now: the veth end may be moved here
sys.stdin.readline()
ip("addr", "add", "10.77.0.2/24", "dev", "cl1")
ip("link", "set", "cl1", "up")
ip("link", "set", "lo", "up")
s = socket.create_connection(("10.77.0.1", %d), timeout=30)
s.sendall(bytes.fromhex(sys.argv[1]))
reply = b""
while len(reply) < 6:
    chunk = s.recv(6 - len(reply))
    if not chunk:
        sys.exit("closed after " + reply.hex())
    reply += chunk
print("connected " + reply.hex(), flush=True)
sys.stdin.readline()
# Probes now arrive and are dropped without a word. A link taken down would
# drop them on the daemon's side, where the kernel does not count them.
ip("addr", "del", "10.77.0.2/24", "dev", "cl1")
print("gone", flush=True)
time.sleep(3600)
""" % PORT


def quick_keepalive_daemon():
    """The daemon built with probes after 1 s idle, 1 s apart, 2 of them."""
    return os.environ.get("CARDLINKD_QUICK_KEEPALIVE") or os.path.join(
        os.path.dirname(sandbox.daemon_path()), "cardlinkd-quick-keepalive")


class Vanished(unittest.TestCase):
    def start_quick_unit(self):
        daemon = quick_keepalive_daemon()
        self.assertTrue(os.path.exists(daemon), daemon + " is not built")
        unit = Unit()
        self.addCleanup(shutil.rmtree, unit.work, ignore_errors=True)
        self.addCleanup(unit.close)
        saved = os.environ.get("CARDLINKD")
        os.environ["CARDLINKD"] = daemon  # what Unit.start runs, under any emulator
        try:
            unit.start()
        finally:
            if saved is None:
                del os.environ["CARDLINKD"]
            else:
                os.environ["CARDLINKD"] = saved
        return unit

    def start_peer(self):
        peer = subprocess.Popen(["unshare", "-n", sys.executable, "-c", PEER,
                                 request_frame(0x20).hex()],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                universal_newlines=True)
        self.addCleanup(peer.stdout.close)
        self.addCleanup(peer.stdin.close)
        self.addCleanup(peer.wait)
        self.addCleanup(peer.kill)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "cl0"], stderr=subprocess.DEVNULL)
        self.assertEqual(peer.stdout.readline(), "ready\n")
        for cmd in (["link", "add", "cl0", "type", "veth", "peer", "name", "cl1",
                     "netns", str(peer.pid)],
                    ["addr", "add", "10.77.0.1/24", "dev", "cl0"],
                    ["link", "set", "cl0", "up"]):
            subprocess.run(["ip"] + cmd, check=True)
        return peer

    def tell(self, peer, expected):
        peer.stdin.write("\n")
        peer.stdin.flush()
        self.assertEqual(peer.stdout.readline(), expected)

    def test_vanished_controller_is_dropped_with_its_thread_and_descriptor(self):
        unit = self.start_quick_unit()
        pid = unit.proc.pid
        unit.wait_reader_ready()
        threads, fds = thread_count(pid), descriptor_count(pid)
        peer = self.start_peer()
        self.tell(peer, "connected %s\n" % ACK.hex())
        self.assertTrue(wait_until(lambda: thread_count(pid) == threads + 1, 15))
        self.assertEqual(descriptor_count(pid), fds + 1)

        # A peer that answers the probes keeps its idle connection.
        time.sleep(4)
        self.assertEqual(thread_count(pid), threads + 1)
        self.assertEqual(unit.err(), "")

        self.tell(peer, "gone\n")
        timed_out = "recv failed: %s\n" % c_error_text(errno.ETIMEDOUT)
        self.assertTrue(wait_until(lambda: timed_out in unit.err(), 20),
                        "no time-out; stderr:\n" + unit.err())
        self.assertTrue(wait_until(lambda: thread_count(pid) == threads, 15),
                        "threads: %d, before: %d" % (thread_count(pid), threads))
        self.assertTrue(wait_until(lambda: descriptor_count(pid) == fds, 15),
                        "descriptors: %d, before: %d" % (descriptor_count(pid), fds))
        self.assertEqual(unit.err(), timed_out)
        self.assertIsNone(unit.proc.poll())


if __name__ == "__main__":
    e2e.main()
