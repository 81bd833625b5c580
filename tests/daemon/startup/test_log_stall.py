"""A logger in front of the daemon's standard output and error that stops
reading, or goes: it costs log lines, never a reply, a swipe or a stop."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import errno
import fcntl
import re
import select
import signal
import struct
import termios
import sys
import threading
import time

EXAMPLE = bytes.fromhex("040C02200000003930010000")  # card 0000112345, listed
RELAY_ON = request_frame(0x21, 1, b"\x84")
# An acknowledged request whose receive is 2000 bytes: a 25 KB dump line.
BIG = request_frame(0x20).ljust(2000, b"\0")
BIG_REQUESTS = 8  # 200 KB of log: more than the logger's pipe and the daemon hold
LOST = re.compile(r"log: (\d+) lines? of standard output lost while it was not read\n")
# The daemon's output as its starter hands it down: "$o" and "$e" are FIFOs.
LAYOUTS = [
    ("standard output on a pipe", 'exec "$@" >"$o"'),
    ("each on a pipe of its own", 'exec "$@" >"$o" 2>"$e"'),
    ("both on one pipe", 'exec "$@" >"$o" 2>&1'),
]


def unit_scripts():
    """The card check and the relay write to standard error (and the relay
    to standard output) before they answer or note that they ran on."""
    write_script("RFIDControl.sh", "echo ENABLE\n")
    write_script("rfid_short.sh", ":\n")
    write_script("CheckCard.sh", 'echo "checking $1" >&2\n'
                 'if grep -qx "$1" %s; then echo OK; else echo "Error: unknown card"; fi\n' % AUTH)
    write_script("relay.sh", 'echo "relay pulse"\necho "relay note" >&2\necho "relay ran on" >> %s\n'
                 % CALLS)


class Logger:
    """A reader of the FIFOs the daemon writes to, which reads nothing until
    resumed and can die (close its read ends)."""

    def __init__(self, work, redirect):
        self.redirect = redirect
        self.paths = {k: os.path.join(work, k) for k in ("o", "e")}
        self.fds = {}
        for k, path in self.paths.items():
            if '"$%s"' % k in redirect:
                os.mkfifo(path, 0o600)
                self.fds[k] = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.read = {k: bytearray() for k in self.fds}
        self.threads = []
        self.slow = set()

    def prefix(self):
        return ["sh", "-c", 'o=$1 e=$2; shift 2; ' + self.redirect, "sh",
                self.paths["o"], self.paths["e"]]

    def resume(self, slow=()):
        """Reads from now on; the FIFOs named in slow a line a second, until
        speed_up()."""
        self.slow = set(slow)
        for k, fd in self.fds.items():
            fcntl.fcntl(fd, fcntl.F_SETFL, 0)
            t = threading.Thread(target=self._drain, args=(k, fd), daemon=True)
            t.start()
            self.threads.append(t)

    def speed_up(self):
        self.slow = set()

    def _drain(self, k, fd):
        while True:
            slow = k in self.slow
            data = os.read(fd, 1 if slow else 65536)
            if not data:
                return
            self.read[k] += data
            if slow and data == b"\n":
                time.sleep(1)

    def finish(self):
        """Once the daemon has ended: everything it passed on."""
        for t in self.threads:
            t.join(10)
        return {k: bytes(v).decode("latin-1") for k, v in self.read.items()}

    def die(self):
        for fd in self.fds.values():
            os.close(fd)
        self.fds = {}

    def close(self):
        self.die()


class LogCase(unittest.TestCase):
    def setUp(self):
        sandbox.fresh_unit_folder()
        self.addCleanup(subprocess.run, ["umount", "-l", "/mnt"], check=True)
        unit_scripts()
        write(AUTH, b"0000112345\n")

    def start(self, redirect):
        self.unit = Unit()
        self.addCleanup(self.unit.close)
        self.logger = Logger(self.unit.work, redirect)
        self.addCleanup(self.logger.close)
        self.unit.start(prefix=self.logger.prefix())
        self.unit.wait_reader_ready()
        return self.unit

    def swipe(self):
        """A listed card's swipe, polled and removed on new connections."""
        unit = self.unit
        unit.send_reader(EXAMPLE)
        report = wait_until(lambda: polled_event(unit), 30)
        self.assertTrue(report, "no event; calls: %r" % calls())
        self.assertEqual((report[3], event_user(report)), (0x0B, b"\x00\x01"))  # accepted
        self.assertEqual(unit.request(REMOVE), ACK)

    def stop(self, expected_file):
        """SIGTERM: the daemon ends by it, the due list saved."""
        self.unit.proc.terminate()
        self.assertEqual(self.unit.wait_exit(20), -signal.SIGTERM)
        self.assertEqual(read(AUTH), expected_file)

    def each_layout(self, case):
        """Runs case(redirect) for each layout, on a fresh unit folder."""
        for name, redirect in LAYOUTS:
            with self.subTest(name):
                try:
                    case(redirect)
                finally:
                    self.doCleanups()
                    self.setUp()

    def assert_no_sanitizer_report(self, text):
        found = [m for m in sandbox.SANITIZER_MARKS if m in text]
        self.assertFalse(found, text)

    def resume_then_stop_saved(self, term, wanted):
        """Once resumed the held log comes through; stopped again, a stop
        still saves the card just set and ends within its bound."""
        term.resume()
        self.assertTrue(wait_until(lambda: all(w in term.text() for w in wanted), 15),
                        "%r not all in %r" % (wanted, term.text()[-2000:]))
        term.stop()
        with self.unit.connect() as s:
            self.assertEqual(self.unit.request(set_card(4, 0, 44), s), ACK)
            started = time.monotonic()
            self.stop(SAVED)
        # The stop's wait for the log is bounded at a second and a half.
        self.assertLess(time.monotonic() - started, 10)
        self.assert_no_sanitizer_report(term.text() + self.unit.err())


# Slot 0 as loaded, slot 4 as set before the stop.
SAVED = saved_file([b"0000112345", b"", b"", b"", b"0000000044"])


class StalledLogger(LogCase):
    def stall(self):
        """Fills the logger's pipe and the daemon's hold with the dumps of
        large requests, each acknowledged; a reset connection adds a line on
        standard error. Then polls on new connections, and a swipe."""
        unit = self.unit
        with unit.connect() as s:
            for _ in range(BIG_REQUESTS):
                self.assertEqual(unit.request(BIG, s), ACK)
        with unit.connect() as s:
            self.assertEqual(unit.request(request_frame(0x20), s), ACK)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        for _ in range(3):
            self.assertIsNone(polled_event(unit))
        self.swipe()

    def test_a_stalled_logger_leaves_replies_swipes_and_the_stop_with_its_save(self):
        def case(redirect):
            self.start(redirect)
            self.stall()
            with self.unit.connect() as s:
                self.assertEqual(self.unit.request(set_card(4, 0, 44), s), ACK)
                self.stop(SAVED)
            self.logger.resume()
            self.assert_no_sanitizer_report("".join(self.logger.finish().values())
                                            + self.unit.err())
        self.each_layout(case)

    def test_once_the_logger_reads_again_whole_lines_flow_and_the_loss_is_counted(self):
        reset = "recv failed: %s\n" % e2e.c_error_text(errno.ECONNRESET)
        big_dump = dump_line(BIG)

        def case(redirect):
            unit = self.start(redirect)
            self.stall()
            self.logger.resume()
            got = self.logger.read

            def stderr_text():
                if "e" in got:
                    return bytes(got["e"]).decode("latin-1")
                return bytes(got["o"]).decode("latin-1") if "2>&1" in redirect else unit.err()
            self.assertTrue(wait_until(lambda: LOST.search(stderr_text()), 20),
                            "no report of lost lines: %r" % stderr_text()[-500:])
            with unit.connect() as s:
                # Logged, unflushed, as the stop comes: the stop passes it on.
                self.assertEqual(unit.request(set_card(4, 0, 44), s), ACK)
                self.stop(SAVED)
            out = self.logger.finish()
            err = out.get("e", out["o"] if "2>&1" in redirect else unit.err())
            log = out["o"]
            self.assert_no_sanitizer_report(log + err)
            # Told a second after the loss, and again for losses after that.
            reports = LOST.findall(err)
            self.assertTrue(reports, err[-2000:])
            self.assertIn(reset, err)
            self.assertIn("checking 0000112345\n", err)
            # Every line whole: a dump is one whole message's, and no line
            # runs into another.
            self.assertTrue(log.endswith("\n"), log[-200:])
            lines = log.splitlines(True)
            dumps = [line for line in lines if line.startswith("[0]=")]
            for line in lines:
                if line not in dumps:
                    self.assertNotIn(", [", line, line[:200])
            sent = {dump_line(m) for m in (BIG, POLL, REMOVE, set_card(4, 0, 44),
                                           request_frame(0x20))}
            for line in dumps:
                self.assertIn(line, sent, line[:200])
            seen = dumps.count(big_dump)
            self.assertLess(seen, BIG_REQUESTS)
            self.assertGreaterEqual(sum(int(n) for n in reports), BIG_REQUESTS - seen)
            # What came after the loss, the stop's last lines included.
            self.assertIn("RFID mq40 get UUID", log)
            self.assertEqual(without_listener(log).splitlines(True)[-7:], [
                dump_line(set_card(4, 0, 44)), "rfid client_message[0]=0x7E\n",
                "rfid cmd=83\n", "rfid get Setting Card Content, return ack\n",
                "rfid AddrH:00 L:04, SiteH:00 L:00, CardH:00 L:2C\n",
                "rfid userID:4 Site:0 Card:44\n", "rfid WriteRfidAuthFile\n"])
        self.each_layout(case)


class SlowLogger(LogCase):
    def test_a_loss_is_told_within_seconds_while_the_logger_is_slow_and_the_rest_at_the_stop(self):
        """Standard output's logger takes a line a second, standard error's
        keeps up (the init script's two loggers). Polls on one connection,
        3 lines each, flood it until the count comes; more, then the stop.
        Every line the daemon wrote is passed on or counted."""
        unit = self.start('exec "$@" >"$o" 2>"$e"')
        self.logger.resume(slow=("o",))
        got = self.logger.read

        def counts():
            return [int(n) for n in LOST.findall(bytes(got["e"]).decode("latin-1"))]
        polls = 0
        with unit.connect() as s:
            began = time.monotonic()
            # Generous: only a count that never comes fails.
            while not counts() and time.monotonic() - began < 60:
                self.assertEqual(unit.request(POLL, s), ACK)
                polls += 1
            delay = time.monotonic() - began
            self.assertTrue(counts(), "no count in %.0f s of %d polls" % (delay, polls))
            told = len(got["e"])
            sys.stderr.write("first count (%d lines) %.2f s after the flood began\n"
                             % (counts()[0], delay))
            for _ in range(1000):
                self.assertEqual(unit.request(POLL, s), ACK)
                polls += 1
            unit.proc.terminate()
            self.assertEqual(unit.wait_exit(20), -signal.SIGTERM)
        self.logger.speed_up()
        out = self.logger.finish()
        self.assert_no_sanitizer_report(out["o"] + out["e"] + unit.err())
        self.assertTrue(LOST.search(out["e"][told:]), "no count at the stop: %r" % out["e"])
        for line in out["e"].splitlines(True):
            self.assertTrue(LOST.fullmatch(line), line)
        lines = out["o"].splitlines(True)
        start_up = lines.index("Connection accepted\n")
        written = start_up + 2 + 3 * polls  # with "Handler assigned"; never disconnected
        self.assertEqual(out["o"].count("\n") + sum(counts()), written)


class Terminal:
    """A pseudo-terminal for the daemon's output, read as it comes, whose
    output a user stops with Ctrl-S (IXON) or a program with tcflow."""

    def __init__(self, ctrl_s):
        self.ctrl_s = ctrl_s
        self.master, self.slave = os.openpty()
        for fd in (self.master, self.slave):
            os.set_inheritable(fd, False)
        attrs = termios.tcgetattr(self.slave)
        attrs[0] = termios.IXON  # flow control only: every other byte as it is
        attrs[1] = 0
        attrs[3] &= ~(termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN)
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.read = bytearray()
        self.closing = False
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        while not self.closing:
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            self.read += data

    def text(self):
        return bytes(self.read).decode("latin-1")

    def _stopped(self):
        # A write that finds the output stopped takes nothing; otherwise it
        # adds a bare line end to what is read.
        fd = os.open(os.ttyname(self.slave), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
        try:
            os.write(fd, b"\n")
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    def stop(self):
        if self.ctrl_s:
            os.write(self.master, b"\x13")
        else:
            termios.tcflow(self.slave, termios.TCOOFF)
        if not wait_until(self._stopped, 10):
            raise RuntimeError("the terminal's output never stopped")

    def resume(self):
        if self.ctrl_s:
            os.write(self.master, b"\x11")
        else:
            termios.tcflow(self.slave, termios.TCOON)

    def hang_up(self):
        """Closes the master side, as a terminal emulator or ssh that ends."""
        self.closing = True
        self.thread.join(5)
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def close(self):
        self.hang_up()
        os.close(self.slave)


# The daemon's output on a terminal, as a shell started it there, and what
# of the log that was written while it was stopped comes through once resumed.
SWIPE_LOG = ["RFID mq40 get UUID:0000112345\n", dump_line(REMOVE), "Client disconnected\n"]
CHECK_LOG = ["checking 0000112345\n"]  # the card check's standard error
TERMINAL_LAYOUTS = [
    ("standard output on a terminal", (), SWIPE_LOG),
    ("standard output and error on one terminal", ("sh", "-c", 'exec "$@" 2>&1', "sh"),
     SWIPE_LOG + CHECK_LOG),
    ("standard error on a terminal", ("sh", "-c", 'exec "$@" 2>&1 >/dev/null', "sh"), CHECK_LOG),
]


class StoppedTerminal(LogCase):
    def test_a_stopped_terminal_costs_no_reply_swipe_or_stop_and_gets_its_log_once_resumed(self):
        for layout, prefix, wanted in TERMINAL_LAYOUTS:
            for how in ("Ctrl-S", "tcflow"):
                with self.subTest(layout=layout, stopped_by=how):
                    try:
                        self.case(prefix, wanted, how == "Ctrl-S")
                    finally:
                        self.doCleanups()
                        self.setUp()

    def case(self, prefix, wanted, ctrl_s):
        term = Terminal(ctrl_s)
        self.addCleanup(term.close)
        self.unit = unit = Unit()
        self.addCleanup(unit.close)
        unit.start(prefix=prefix, stdout=term.slave)
        unit.wait_reader_ready()
        if SWIPE_LOG[0] in wanted:
            # Line by line on a terminal, as before the pump: no disconnect
            # needed to flush.
            with unit.connect() as s:
                self.assertEqual(unit.request(POLL, s), ACK)
                self.assertTrue(wait_until(lambda: "rfid cmd=25\n" in term.text(), 15),
                                term.text())
        term.stop()
        for _ in range(3):
            self.assertIsNone(polled_event(unit))
        self.swipe()
        self.assertIsNone(polled_event(unit))
        self.resume_then_stop_saved(term, wanted)


OPENING = "RFID Opening serial /dev/ttyS0\r\n"
IN_USE = "serial line /dev/ttyS0 is in use by another process\n"
EXITING = "Error opening serial port /dev/ttyS0... exiting"


class TerminalStoppedAtStart(LogCase):
    """The terminal is stopped before the daemon starts: its first lines,
    written before the line is opened, hold up nothing either."""

    def each_terminal(self, case, states=("stopped",)):
        for layout, prefix, _ in TERMINAL_LAYOUTS:
            for how in ("Ctrl-S", "tcflow"):
                for state in states:
                    if state == "running" and how != "Ctrl-S":
                        continue  # the same terminal
                    with self.subTest(layout=layout, stopped_by=how, terminal=state):
                        try:
                            case(layout, prefix, how == "Ctrl-S", state == "stopped")
                        finally:
                            self.doCleanups()
                            self.setUp()

    def unit_that_may_hang(self):
        """A unit whose daemon, if it hangs with the stop signal pending, is
        killed at the case's end."""
        unit = Unit()
        self.addCleanup(unit.close)
        self.addCleanup(lambda: unit.proc and unit.proc.poll() is None and unit.proc.kill())
        return unit

    def test_the_daemon_serves_and_stops_and_its_first_lines_come_once_resumed(self):
        def case(layout, prefix, ctrl_s, stopped):
            # A stale lock file, so that standard error has a line before the line is open.
            gone = subprocess.Popen(["true"])
            gone.wait()
            write(sandbox.LINE_LOCK, b"%10d\n" % gone.pid)
            self.addCleanup(lambda: os.path.exists(sandbox.LINE_LOCK)
                            and os.unlink(sandbox.LINE_LOCK))
            early = {"standard output on a terminal": [OPENING],
                     "standard output and error on one terminal": [OPENING],
                     "standard error on a terminal": []}[layout]
            if "error" in layout:
                early.append("removed stale lock file %s of process %d\n"
                             % (sandbox.LINE_LOCK, gone.pid))
            term = Terminal(ctrl_s)
            self.addCleanup(term.close)
            term.stop()
            self.unit = unit = self.unit_that_may_hang()
            unit.start(prefix=prefix, stdout=term.slave)
            unit.wait_reader_ready()
            for _ in range(3):
                self.assertIsNone(polled_event(unit))
            self.swipe()
            self.resume_then_stop_saved(term, early)
        self.each_terminal(case)

    def test_with_the_line_in_use_the_daemon_ends_and_a_running_terminal_gets_every_word(self):
        """What a second daemon writes before it ends: on a stopped terminal it
        gives up within a bound; on one that runs, every byte in its order."""
        def case(layout, prefix, ctrl_s, stopped):
            term = Terminal(ctrl_s)
            self.addCleanup(term.close)
            if stopped:
                term.stop()
            unit = self.unit_that_may_hang()
            # Another program's lock on the unit's line.
            holder = os.open("/dev/ttyS0", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            self.addCleanup(os.close, holder)
            fcntl.flock(holder, fcntl.LOCK_EX)
            began = time.monotonic()
            unit.start(wait=False, prefix=prefix, stdout=term.slave)
            self.assertEqual(unit.wait_exit(15), 255)
            sys.stderr.write("%s, %s, line in use: ended in %.2f s\n"
                             % (layout, "stopped" if stopped else "running",
                                time.monotonic() - began))
            if stopped:
                return
            wanted = {"standard output on a terminal": OPENING + EXITING,
                      "standard output and error on one terminal": OPENING + IN_USE + EXITING,
                      "standard error on a terminal": IN_USE}[layout]
            self.assertTrue(wait_until(lambda: term.text() == wanted, 10), term.text())
            self.assertEqual(unit.err(), "" if "error" in layout else IN_USE)
            self.assert_no_sanitizer_report(term.text() + unit.err())
        self.each_terminal(case, ("stopped", "running"))


def lines_whole(test, text):
    """Every line a whole line of a log of polls: a poll's whole dump, or
    a line of text."""
    for line in text.splitlines(True):
        test.assertTrue(line.endswith("\n"), line[:200])
        if line.startswith("[") or ", [" in line:
            test.assertEqual(line, dump_line(POLL))


class ReturningReader(LogCase):
    """A reader that can come back after it has gone: a named FIFO's next
    logger, a log host behind a datagram socket that comes up. The lines
    written while none was there are lost and counted; the next reader gets
    whole lines from then on."""

    def polls(self, n=3):
        for _ in range(n):
            with self.unit.connect() as s:  # each disconnect flushes stdout
                self.assertEqual(self.unit.request(POLL, s), ACK)

    def poll_until(self, done, timeout):
        """Polls, a connection each, until done(). A poll's reply comes before
        its lines are passed on: only more polls make sure that some lines
        meet the reader's state of now."""
        return wait_until(lambda: self.polls(1) or done(), timeout)

    def assert_lost_while_gone(self):
        """Lines lost for certain before the reader comes back: the daemon
        has told their count."""
        self.assertTrue(self.poll_until(lambda: LOST.search(self.unit.err()), 30),
                        "no count of lines lost while no reader was there: %r" % self.unit.err())

    def assert_back(self, received):
        # A datagram socket's first send after the host came up can still
        # be refused for an earlier datagram: polls go on until lines come.
        self.assertTrue(self.poll_until(lambda: "Client disconnected\n" in received(), 30),
                        "nothing reached the reader that came back: %r" % self.unit.err())
        lines_whole(self, received())
        self.unit.proc.terminate()
        self.assertEqual(self.unit.wait_exit(20), -signal.SIGTERM)
        err = self.unit.err()
        self.assert_no_sanitizer_report(err)
        # Nothing but counts, each a whole line.
        for line in err.splitlines(True):
            self.assertTrue(LOST.fullmatch(line), err)

    def test_a_fifo_s_next_logger_gets_the_log(self):
        for when in ("after the start", "before the daemon runs"):
            with self.subTest(the_logger_dies=when):
                try:
                    self.fifo_case(when == "after the start")
                finally:
                    self.doCleanups()
                    self.setUp()

    def fifo_case(self, after_start):
        self.unit = unit = Unit()
        self.addCleanup(unit.close)
        fifo = os.path.join(unit.work, "log")
        os.mkfifo(fifo)
        first = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        if after_start:
            unit.start(prefix=["sh", "-c", 'exec "$@" >"$0"', fifo])
        else:
            # The starter opens the FIFO while its logger is there, and
            # starts the daemon once it has gone.
            unit.start(wait=False, prefix=["sh", "-c", 'exec >"$0"; echo opened\n'
                                           'while [ ! -e "$0.go" ]; do sleep 0.05; done\n'
                                           'exec "$@"', fifo])
            self.assertTrue(wait_until(lambda: select.select([first], [], [], 0)[0], 15))
            self.assertEqual(os.read(first, 100), b"opened\n")
            os.close(first)
            write(fifo + ".go", b"")
            unit.wait_listening()
        unit.wait_reader_ready()
        self.polls()
        if after_start:
            os.close(first)  # the logger dies
        self.assert_lost_while_gone()
        second = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, second)
        got = bytearray()

        def received():
            while select.select([second], [], [], 0)[0]:
                data = os.read(second, 65536)
                if not data:
                    break
                got.extend(data)
            return got.decode("latin-1")
        self.polls()
        self.assert_back(received)

    def test_a_log_host_that_comes_up_after_the_start_gets_the_log(self):
        """Standard output a connected datagram socket, as a shell's
        >/dev/udp/HOST/PORT makes it, to a port nobody receives on yet."""
        host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(host.close)
        host.bind(("127.0.0.1", 0))
        port = host.getsockname()[1]
        host.close()
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(out.close)
        out.connect(("127.0.0.1", port))
        self.unit = unit = Unit()
        self.addCleanup(unit.close)
        unit.start(stdout=out.fileno())
        unit.wait_reader_ready()
        self.assert_lost_while_gone()
        host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(host.close)
        host.bind(("127.0.0.1", port))
        host.setblocking(False)
        got = bytearray()

        def received():
            try:
                while True:
                    got.extend(host.recv(65536))
            except BlockingIOError:
                pass
            return got.decode("latin-1")
        self.polls()
        self.assert_back(received)


class ManyLinesBeforeTheLine(LogCase):
    def test_more_than_a_pipe_holds_before_the_line_is_open_holds_up_nothing(self):
        """1200 other processes have the line open: their lines on standard
        error, written before the pump's thread runs, are more than the
        internal pipe holds."""
        self.unit = unit = Unit()
        self.addCleanup(unit.close)
        holders = subprocess.Popen(["sh", "-c", 'exec 3</dev/ttyS0\n'
                                    'for i in $(seq 1200); do sleep 600 <&3 & done\n'
                                    'exec 3<&-; wait'], stdout=subprocess.DEVNULL,
                                   start_new_session=True)

        def end_holders():
            os.killpg(holders.pid, signal.SIGKILL)
            holders.wait()
        self.addCleanup(end_holders)
        self.assertTrue(wait_until(lambda: subprocess.run(
            ["pgrep", "-c", "-g", str(holders.pid), "sleep"], capture_output=True,
            text=True).stdout.strip() == "1200", 60))
        self.logger = Logger(unit.work, 'exec "$@" 2>"$e"')
        self.addCleanup(self.logger.close)
        unit.start(prefix=self.logger.prefix())
        self.logger.resume()
        unit.wait_reader_ready()
        self.swipe()
        self.unit.proc.terminate()
        self.assertEqual(self.unit.wait_exit(20), -signal.SIGTERM)
        err = self.logger.finish()["e"]
        self.assertGreater(err.count(" is also open in process "), 500)
        self.assert_no_sanitizer_report(err)


class NoThread(LogCase):
    def test_a_daemon_that_can_start_no_thread_ends_with_its_log_passed_on(self):
        """Held at one task from its start: the pump's thread fails, the
        log goes on as it was, and the stopper's failure ends the daemon."""
        if os.geteuid() != 0 or not os.access(e2e.PIDS_CGROUP, os.W_OK):
            self.skipTest("needs root and the cgroup pids controller at " + e2e.PIDS_CGROUP)
        if sandbox.emulator_prefix():
            self.skipTest("qemu-user needs a thread of its own to start")
        if os.environ.get("CARDLINK_SANITIZE") == "address":
            self.skipTest("LeakSanitizer needs a thread of its own at the exit")
        group = os.path.join(e2e.PIDS_CGROUP, "cardlink-test-%d" % sandbox.machine_pid())
        os.mkdir(group)
        self.addCleanup(os.rmdir, group)
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write("1")
        self.unit = unit = Unit()
        self.addCleanup(unit.close)
        self.logger = Logger(unit.work, 'exec "$@" >"$o" 2>&1')
        self.addCleanup(self.logger.close)
        join = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group]
        unit.start(wait=False, prefix=join + self.logger.prefix())
        self.assertEqual(unit.wait_exit(30), 255)
        self.logger.resume()
        no_thread = "could not create thread: %s\n" % e2e.c_error_text(errno.EAGAIN)
        self.assertEqual(self.logger.finish()["o"], OPENING + "log pump: " + no_thread + no_thread)


# A shell on a terminal, as far as the daemon sees one: the session leader,
# the terminal its controlling terminal (its standard input), the daemon a
# job in a process group of its own, in the foreground or not. At a hang-up
# it passes SIGHUP on to the job, as shells do, and ends. Otherwise it ends
# as the daemon ends: 128 + the signal that ended it.
SESSION = r"""
import fcntl, os, signal, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.dup2(0, 1)
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execvp(sys.argv[2], sys.argv[2:])
os.setpgid(pid, pid)
if sys.argv[1] == "foreground":
    os.tcsetpgrp(0, pid)
def hang_up(*_):
    os.killpg(pid, signal.SIGHUP)
    os.killpg(pid, signal.SIGCONT)
    os._exit(128 + signal.SIGHUP)
signal.signal(signal.SIGHUP, hang_up)
print(pid, flush=True)
_, status = os.waitpid(pid, 0)
os._exit(128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))
"""


class TerminalSession(LogCase):
    """Started by hand from a shell on a terminal: the log's terminal is
    the daemon's controlling terminal, and the daemon a job of its session."""

    def session(self, job, tostop=False):
        """The daemon as the job ("foreground" or "background") of a session
        on a new terminal; returns the terminal and the daemon's pid."""
        # The daemon outlives its session leader: then it is ours to wait for.
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
        term = Terminal(ctrl_s=False)
        self.addCleanup(term.close)
        if tostop:
            attrs = termios.tcgetattr(term.slave)
            attrs[3] |= termios.TOSTOP  # a background job's write stops it
            termios.tcsetattr(term.slave, termios.TCSANOW, attrs)
        self.unit = unit = Unit()
        self.addCleanup(unit.close)
        with open(unit.err_path, "wb") as err:
            unit.proc = subprocess.Popen(
                [sys.executable, "-c", SESSION, job] + sandbox.emulator_prefix()
                + [sandbox.daemon_path()], stdin=term.slave, stdout=subprocess.PIPE, stderr=err,
                start_new_session=True, cwd="/", env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                                                      "HOME": "/", "TZ": "UTC"})
        self.addCleanup(unit.proc.stdout.close)
        pid = int(unit.proc.stdout.readline())

        def end():
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        self.addCleanup(end)
        unit.wait_reader_ready()
        unit.wait_listening()
        return term, pid

    def serves(self):
        for _ in range(3):
            self.assertIsNone(polled_event(self.unit))
        self.swipe()
        with self.unit.connect() as s:
            self.assertEqual(self.unit.request(set_card(4, 0, 44), s), ACK)

    def test_a_background_job_on_a_terminal_that_stops_such_jobs_at_a_write(self):
        term, pid = self.session("background", tostop=True)
        self.serves()
        self.assertTrue(wait_until(lambda: SWIPE_LOG[0] in term.text(), 15), term.text())
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.unit.proc.wait(20), 128 + signal.SIGTERM)
        self.assertEqual(read(AUTH), SAVED)
        self.assert_no_sanitizer_report(term.text() + self.unit.err())

    def test_a_hang_up_of_its_terminal_leaves_the_daemon_serving(self):
        for job in ("foreground", "background"):
            with self.subTest(job):
                try:
                    term, pid = self.session(job)
                    self.assertTrue(wait_until(lambda: OPENING in term.text(), 15))
                    term.hang_up()
                    self.assertEqual(self.unit.proc.wait(20), 128 + signal.SIGHUP)
                    # The log has nowhere to go; the door goes on.
                    self.serves()
                    os.kill(pid, signal.SIGTERM)
                    _, status = os.waitpid(pid, 0)
                    self.assertEqual(os.WTERMSIG(status) if os.WIFSIGNALED(status) else None,
                                     signal.SIGTERM)
                    self.assertEqual(read(AUTH), SAVED)
                    self.assert_no_sanitizer_report(self.unit.err())
                finally:
                    self.doCleanups()
                    self.setUp()


class FullLogFile(LogCase):
    def test_a_log_file_that_takes_no_more_costs_lines_only(self):
        """Standard output appends to a file on a full file system, or one
        at the starter's file size limit (ulimit -f)."""
        for case in ("full file system", "file size limit"):
            with self.subTest(case):
                try:
                    self.unit = unit = Unit()
                    self.addCleanup(unit.close)
                    folder = os.path.join(unit.work, "log")
                    os.mkdir(folder)
                    log = os.path.join(folder, "cardlinkd.log")
                    prefix = []
                    if case == "full file system":
                        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", folder],
                                       check=True)
                        self.addCleanup(subprocess.run, ["umount", "-l", folder], check=True)
                        filler = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT)
                        try:
                            while os.write(filler, b"x" * 4096):
                                pass
                        except OSError as e:
                            self.assertEqual(e.errno, errno.ENOSPC)
                        finally:
                            os.close(filler)
                    else:
                        write(log, b"x" * 4096)
                        prefix = ["prlimit", "--fsize=4096"]
                    with open(log, "ab") as out:
                        unit.start(prefix=prefix, stdout=out.fileno())
                    unit.wait_reader_ready()
                    for _ in range(20):
                        with unit.connect() as s:
                            self.assertEqual(unit.request(POLL, s), ACK)
                    self.swipe()
                    with unit.connect() as s:
                        self.assertEqual(unit.request(set_card(4, 0, 44), s), ACK)
                        self.stop(SAVED)
                finally:
                    self.doCleanups()
                    self.setUp()


class GoneLogger(LogCase):
    def test_scripts_of_a_daemon_whose_logger_has_gone_run_to_their_end(self):
        def case(redirect):
            unit = self.start(redirect)
            self.logger.die()
            # Log lines go out into the pipe nobody reads any more.
            unit.connect().close()
            self.swipe()
            self.assertEqual(unit.request(RELAY_ON), RELAY_REPLY)
            self.assertTrue(wait_until(lambda: "relay ran on" in calls(), 15), calls())
            self.assertIsNone(polled_event(unit))
            with unit.connect() as s:
                self.assertEqual(unit.request(set_card(4, 0, 44), s), ACK)
                self.stop(SAVED)
            self.assert_no_sanitizer_report(unit.err())
        self.each_layout(case)


if __name__ == "__main__":
    e2e.main()
