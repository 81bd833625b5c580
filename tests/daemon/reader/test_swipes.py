"""Card swipes from the serial line to the controller, with the unit's scripts deciding."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import errno
import random
import socket
import subprocess
import threading
import time

CHECK_ANSWER = unit_file("conf", "check_answer")
CONTROL_ANSWER = unit_file("conf", "control_answer")
EXAMPLE = bytes.fromhex("040C0220000000393001 0000".replace(" ", ""))
HEADER = EXAMPLE[:5]
READ_LINE = "RFID Data is available on a port  ttyS0 \r\n"


def reader_lines(log):
    """The reader thread's own lines; other threads' lines may come between them."""
    return [line for line in log.split("\n") if line.startswith(("RFID ", "size:"))
            and not line.startswith("RFID Opening")]


def recording_scripts(check_body=None):
    """Scripts that note each call; the answers come from files the test writes."""
    write_script("RFIDControl.sh",
                 'echo "control $1" >> %s\ncat %s 2>/dev/null || echo ENABLE\n'
                 % (CALLS, CONTROL_ANSWER))
    write_script("rfid_short.sh", 'echo "notify $1" >> %s\n' % CALLS)
    write_script("CheckCard.sh", check_body or
                 'echo "check $1" >> %s\ncat %s 2>/dev/null\n' % (CALLS, CHECK_ANSWER))


class SwipeCase(unittest.TestCase):
    """A running unit with recording scripts, its reader line up, one connection."""

    def setUp(self):
        recording_scripts()
        self.unit = Unit()
        self.unit.start()
        self.unit.wait_reader_ready()
        self.sock = self.unit.connect()

    def tearDown(self):
        self.sock.close()
        self.unit.close()

    def swipe(self, frame, answer=None, wait=True):
        """Presents a frame; returns the event report once it is recorded."""
        if answer is not None:
            write(CHECK_ANSWER, answer.encode())
        before = len(calls())
        self.unit.send_reader(frame)
        if not wait:
            return None
        return self.wait_event(before)

    def wait_event(self, calls_before=0, timeout=15):
        report = wait_until(lambda: polled_event(self.unit, self.sock), timeout)
        if report:
            return report
        self.fail("no event after %d s; calls: %r" % (timeout, calls()[calls_before:]))

    def wait_calls(self, count, timeout=10):
        wait_until(lambda: len(calls()) >= count, timeout, 0.02)
        time.sleep(0.3)  # and nothing more comes
        return calls()

    def remove(self):
        self.assertEqual(self.unit.request(REMOVE, self.sock), ACK)

    def wait_line_read(self, timeout=120):
        """Waits until the daemon has read all that was sent on the line. The
        pseudo-terminal hands bytes on a moment after they are written, so
        the queue must stay empty a while."""
        def empty_a_while():
            return self.unit.line_queue() == 0 and (time.sleep(0.3) or self.unit.line_queue() == 0)
        self.assertTrue(wait_until(empty_a_while, timeout), "the daemon stopped reading its line")

    def wait_reads(self, count, timeout=20):
        """The log once it shows count reads of the line (each read is
        logged, noise too, whether or not a script is asked)."""
        def logged():
            log = self.unit.flushed_log()
            return log if log.count(READ_LINE) >= count else None
        log = wait_until(logged, timeout, 0.1)
        if log:
            return log
        self.fail("%d reads logged, not %d" % (self.unit.flushed_log().count(READ_LINE), count))


class Swipes(SwipeCase):
    def test_example_frame_from_reader_to_controller(self):
        report = self.swipe(EXAMPLE, "OK\n")
        self.assertEqual(calls(), ["control CHECK", "notify 0000112345", "check 0000112345"])
        self.assertEqual(event_card(report), bytes.fromhex("00013039"))
        self.assertEqual(report[3], 0x0B)
        self.assertEqual(event_user(report), b"\x00\x01")
        self.assertEqual((report[4], report[12], report[21]), (1, 1, 1))
        self.assertEqual(fill_check_bytes(report), report)
        log = self.unit.flushed_log()
        self.assertEqual(reader_lines(log), [
            "RFID Waiting for data on serial ports\r",
            "RFID Data is available on a port  ttyS0 \r",
            "size:12 data_byte:04 0c 02 20 00 00 00 39 30 01 00 00",
            "RFID mq40 get UUID:0000112345",
            "RFID mq40 exec:/mnt/nand1-2/kelmor/sbin/rfid_short.sh 0000112345 >> /dev/null"])
        self.assertIn("rfid cmd=25\nrfid get report last event, repost last event\n", log)

    def test_user_numbers_and_event_types(self):
        # answer of the card check, expected type byte, user bytes 13 and 14
        cases = [
            ("Error: unknown card\n", 0x03, "0003"),  # nothing accepted yet
            ("258\n", 0x0B, "0102"),
            ("Error\n", 0x03, "0102"),  # a refusal keeps the last accepted user
            ("", 0x03, "0102"),
            ("70000\n", 0x0B, "1170"),
            ("-1\n", 0x0B, "FFFF"),
            ("hello\n", 0x0B, "0000"),  # accepted without a number
            ("5:door\n", 0x0B, "0005"),
        ]
        for i, (answer, kind, user) in enumerate(cases):
            with self.subTest(answer=answer):
                report = self.swipe(card_frame([i, 0, 0, 0]), answer)
                self.assertEqual(report[3], kind)
                self.assertEqual(event_user(report), bytes.fromhex(user))
                self.assertEqual(report[24], i)
                self.remove()

    def test_report_stays_until_removed(self):
        first = self.swipe(EXAMPLE, "OK\n")
        time.sleep(1.1)
        second = self.unit.request(request_frame(0x25, 0x07), self.sock)
        differ = [i for i in range(31) if first[i] != second[i]]
        self.assertTrue(set(differ) <= {4, 12, 21, 29, 30} | set(range(5, 12)), differ)
        self.assertEqual((second[4], second[12], second[21]), (7, 7, 7))
        self.remove()
        self.assertEqual(self.unit.request(POLL, self.sock), ACK)
        # An event recorded and removed before any report is never seen.
        self.swipe(card_frame([9, 9, 9, 9]), "OK\n", wait=False)
        self.wait_calls(6)
        self.remove()
        self.assertEqual(self.unit.request(POLL, self.sock), ACK)

    def test_second_swipe_replaces_the_first(self):
        self.swipe(card_frame([1, 0, 0, 0]), "OK\n", wait=False)
        self.wait_calls(3)
        report = self.swipe(card_frame([2, 0, 0, 0]), "Error\n", wait=False)
        self.wait_calls(6)
        report = self.wait_event()
        self.assertEqual(report[24], 2)
        self.assertEqual(report[3], 0x03)
        self.assertEqual(calls()[3:], ["control CHECK", "notify 0000000002",
                                       "check 0000000002"])

    def test_failed_header_records_nothing_and_keeps_its_bytes(self):
        bad = bytes.fromhex("040C02200100003930010000")
        self.unit.send_reader(bad)
        self.wait_reads(1)
        # No byte of it can begin a frame: noise, whatever the switch says.
        self.assertEqual(calls(), [])
        self.assertEqual(self.unit.request(POLL, self.sock), ACK)
        # A short read overwrites only the start: the old card bytes stay behind it.
        write(CHECK_ANSWER, b"OK\n")
        self.unit.send_reader(bytes.fromhex("040C022000"))
        report = self.wait_event()
        self.assertEqual(event_card(report), bytes.fromhex("00013039"))
        lines = reader_lines(self.unit.flushed_log())
        self.assertEqual(lines[2], "size:12 data_byte:04 0c 02 20 01 00 00 39 30 01 00 00")
        self.assertEqual(lines[4:6], ["size:5 data_byte:04 0c 02 20 00 00 00 39 30 01 00 00",
                                      "RFID mq40 get UUID:0000112345"])

    def test_short_read_of_the_header_records_card_zero(self):
        write(CHECK_ANSWER, b"OK\n")
        self.unit.send_reader(bytes.fromhex("040C0220000000"))
        report = self.wait_event()
        self.assertEqual(report[19:25], bytes.fromhex("000001800000"))
        self.assertEqual(calls()[1:], ["notify 0000000000", "check 0000000000"])

    def test_reading_switched_off_drops_the_frame_and_clears_it(self):
        write(CONTROL_ANSWER, b"DISABLE\n")
        self.unit.send_reader(EXAMPLE)
        self.assertEqual(self.wait_calls(1), ["control CHECK"])
        self.assertEqual(self.unit.request(POLL, self.sock), ACK)
        write(CONTROL_ANSWER, b"ENABLE\n")
        # The dropped frame was cleared: five header bytes now give card zero.
        report = self.swipe(bytes.fromhex("040C022000"), "OK\n")
        self.assertEqual(event_card(report), bytes(4))

    def test_reports_on_two_connections_carry_their_own_address(self):
        self.swipe(EXAMPLE, "OK\n")
        bad = []

        def poll(address):
            with self.unit.connect() as s:
                for _ in range(30):
                    r = self.unit.request(request_frame(0x25, address), s)
                    if (r[4], r[12], r[21]) != (address,) * 3 or fill_check_bytes(r) != r:
                        bad.append((address, r.hex()))

        threads = [threading.Thread(target=poll, args=(a,)) for a in (0x11, 0x22, 0x33, 0x44)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(bad, [])


def running(pattern):
    return subprocess.run(["pgrep", "-f", pattern], stdout=subprocess.DEVNULL).returncode == 0


class LineNoise(SwipeCase):
    """Noise on the line (a reader's power-up, a loose cable) shifts what a
    read of 12 bytes takes; the reader must find its frames again."""

    def test_stray_bytes_before_a_card_do_not_lose_it(self):
        write(CHECK_ANSWER, b"OK\n")
        for noise in (b"\x55", b"\x04", b"\x04\x0c", b"\x00\x00\x00", b"\x7e", b"\x04\x0c\x02\x20"):
            with self.subTest(noise=noise.hex()):
                # One frame only: no second frame and no quiet second to help.
                report = self.swipe(noise + EXAMPLE)
                self.assertEqual(event_card(report), bytes.fromhex("00013039"))
                self.remove()
        lines = reader_lines(self.unit.flushed_log())
        self.assertEqual(lines.count("RFID mq40 get UUID:0000112345"), 6, lines)
        self.assertIn("size:12 data_byte:55 04 0c 02 20 00 00 00 39 30 01 00", lines)
        # The shifted frame's start is kept, and the next read completes it.
        self.assertIn("size:12 data_byte:04 0c 02 20 00 00 00 39 30 01 00 00", lines)


class NoisyRepeatingReader(unittest.TestCase):
    def test_a_held_card_is_read_once_a_burst_of_noise_has_been_read(self):
        recording_scripts()
        write(CHECK_ANSWER, b"OK\n")
        unit = Unit(wire="socat")
        self.addCleanup(unit.close)
        unit.start()
        sock = unit.connect()
        self.addCleanup(sock.close)
        # 1201 = 100 frames and one byte: every later read is shifted by one,
        # and frames every 0.3 s never leave the line quiet for a second.
        reader = subprocess.Popen([CARDSIM, "--device", unit.reader_device, "--noise", "1201",
                                   "--repeat", "400", "--every", "300", "swipe", "0000112345"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(reader.wait)
        self.addCleanup(reader.kill)
        report = wait_until(lambda: polled_event(unit, sock), 110)
        self.assertTrue(report, "the held card was never read; cardsim: %s" % (
            "running" if reader.poll() is None else reader.stderr.read()))
        self.assertEqual(event_card(report), bytes.fromhex("00013039"))


class KeptBytes(SwipeCase):
    """The start of a header that a read keeps for the next one waits for the
    rest of its frame no longer than the line's inter-byte timeout (1 s)."""

    def setUp(self):
        recording_scripts()
        write(CHECK_ANSWER, b"OK\n")
        self.unit = Unit(wire="socat")
        self.unit.start()
        self.sock = self.unit.connect()

    def cardsim(self, *args):
        result = subprocess.run([CARDSIM, "--device", self.unit.reader_device] + list(args),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)

    def assert_read_right(self, before):
        """The card comes from its own first frame, and no other card came."""
        report = self.wait_event(before)
        self.assertEqual(event_card(report), bytes.fromhex("00013039"))
        self.assertEqual([c for c in calls()[before:] if not c.startswith("control")],
                         ["notify 0000112345", "check 0000112345"])
        self.remove()

    def test_noise_that_ends_in_a_headers_start_joins_no_later_card(self):
        cases = [
            # The last read short: it returned once the line had been quiet 1 s.
            ("55 55 04 0C 02 20 00, a card 10 s later", ["--noise", "7"], "10000"),
            # The last read whole, the header's start at its end: a timed wait.
            ("a whole read", ["--noise", "12"], "3000"),
            # The header's start split between a whole read and a short one.
            ("split over two reads", ["--noise", "100"], "3000"),
        ]
        for name, noise, gap in cases:
            with self.subTest(name):
                before = len(calls())
                self.cardsim(*noise + ["--noise-byte", "55", "--noise-header", "5",
                                       "--gap", gap, "swipe", "0000112345"])
                self.assert_read_right(before)

    def test_noise_that_waits_in_the_line_while_a_card_is_checked_joins_no_later_card(self):
        # The noise and, after 1.5 s of quiet, the next card both come while
        # the first card's check runs: the quiet is on the line, not in what
        # the reader sees once it reads again.
        write_script("CheckCard.sh", 'echo "check $1" >> %s\nsleep 3\necho OK\n' % CALLS)
        self.cardsim("swipe", "0000000001")
        time.sleep(0.3)
        self.cardsim("raw", "55 55 55 55 55 55 55 04 0C 02 20 00")
        time.sleep(1.5)
        self.cardsim("swipe", "0000112345")
        self.wait_calls(6, timeout=30)
        self.assertEqual([c for c in calls() if not c.startswith("control")],
                         ["notify 0000000001", "check 0000000001",
                          "notify 0000112345", "check 0000112345"])

    def test_a_stray_byte_and_a_cut_frame_leave_the_next_card_whole(self):
        self.cardsim("--noise", "1", "--noise-byte", "55", "--cut", "7", "swipe", "0000112345")
        time.sleep(3)
        self.assertEqual(self.unit.request(POLL, self.sock), ACK)
        self.cardsim("swipe", "0000112345")
        self.assert_read_right(0)

    def test_a_card_less_than_a_second_behind_a_stray_byte_is_read(self):
        # The line is not quiet for a second: the read takes both.
        self.cardsim("--noise", "1", "--noise-byte", "55", "--gap", "300", "swipe", "0000112345")
        self.assert_read_right(0)

    def test_a_slow_switch_does_not_make_the_rest_of_a_frame_late(self):
        # The rest comes at once, while the query about the first read runs
        # longer than the line's timeout, as on a slow core.
        write_script("RFIDControl.sh", 'echo "control $1" >> %s\nsleep 1.5\necho ENABLE\n'
                     % CALLS)
        self.cardsim("--noise", "1", "--noise-byte", "55", "swipe", "0000112345")
        self.assert_read_right(0)
        self.assertEqual(calls()[0], "control CHECK")


class HeaderByteNoise(SwipeCase):
    def test_bursts_that_end_in_a_header_make_no_phantom_card(self):
        rng = random.Random(28)
        bursts = []
        while len(bursts) < 6:
            # A header's bytes, never one whole, then the header and up to two more.
            body = bytes(rng.choice(HEADER) for _ in range(rng.randrange(1, 5)))
            burst = body + HEADER + bytes(rng.choice(HEADER) for _ in range(rng.randrange(3)))
            if burst.find(HEADER) == len(body):
                bursts.append(burst)
        for i, burst in enumerate(bursts):
            self.unit.send_reader(burst)
            self.wait_reads(i + 1)
        write(CHECK_ANSWER, b"OK\n")
        self.unit.send_reader(EXAMPLE)
        report = self.wait_event()
        self.assertEqual(event_card(report), bytes.fromhex("00013039"))
        # Each burst holds a header's start; none is a card, and none is asked about.
        self.assertEqual(calls(), ["control CHECK", "notify 0000112345", "check 0000112345"])


class NoiseCostsNoQuery(SwipeCase):
    """A read that holds no header's start is noise whatever the switch says."""

    def test_three_seconds_of_noise_ask_nothing_and_the_card_behind_is_read(self):
        rng = random.Random(2892)
        # 2892 bytes, 3 s of the line at 9600 baud; no 04, so no byte can begin a frame.
        noise = bytes(rng.choice([b for b in range(256) if b != 0x04]) for _ in range(2892))
        write(CHECK_ANSWER, b"OK\n")
        for pace in ("at once", "at the line's pace"):
            with self.subTest(pace):
                before = len(calls())
                if pace == "at once":
                    self.unit.send_reader(noise + EXAMPLE)
                else:
                    for at in range(0, len(noise), 96):
                        self.unit.send_reader(noise[at:at + 96])
                        time.sleep(0.1)
                    self.unit.send_reader(EXAMPLE)
                report = self.wait_event(before, timeout=60)
                self.assertEqual(event_card(report), bytes.fromhex("00013039"))
                self.assertEqual(calls()[before:], ["control CHECK", "notify 0000112345",
                                                    "check 0000112345"])
                self.remove()
        # Every read is logged all the same.
        self.assertEqual(self.wait_reads(2 * 242).count(READ_LINE), 2 * 242)

    def test_noise_of_header_starts_asks_nothing_and_the_card_behind_is_read(self):
        # Each read of these ends in a header's start, which waits for the
        # next read; none is a card, so none may cost a query, or the line
        # is read at ten reads a second for as long as the noise lasts. The
        # card comes once the noise is read: a reader that lags more than a
        # second behind the line can't tell its quiet, and keeps no start.
        rng = random.Random(960)
        others = [b for b in range(256) if b != 0x04]
        cases = [
            ("the header's first byte over and over", b"\x04" * 2892),
            ("all the header but its last byte over and over", HEADER[:4] * 723),
            ("random bytes, a third of them the header's first",
             bytes(0x04 if rng.random() < 1 / 3 else rng.choice(others) for _ in range(2892))),
        ]
        write(CHECK_ANSWER, b"OK\n")
        for name, noise in cases:
            with self.subTest(name):
                self.assertEqual(noise.find(HEADER), -1)
                before = len(calls())
                self.unit.send_reader(noise)
                self.wait_line_read()
                self.unit.send_reader(EXAMPLE)
                report = self.wait_event(before, timeout=60)
                self.remove()
                self.assertEqual(event_card(report), bytes.fromhex("00013039"))
                self.assertEqual(calls()[before:], ["control CHECK", "notify 0000112345",
                                                    "check 0000112345"])


class HangingCardCheck(SwipeCase):
    def test_a_hanging_check_refuses_the_card_and_leaves_nothing(self):
        # This process's id in the fraction: another run's sleeps are not ours.
        nap = "sleep 61.30%d" % os.getpid()
        for body in (nap, "echo OK; " + nap):
            with self.subTest(script=body):
                write_script("CheckCard.sh", 'echo "check $1" >> %s\n%s\n' % (CALLS, body))
                started = time.time()
                report = self.swipe(EXAMPLE)
                self.assertLess(time.time() - started, 15)
                self.assertEqual(report[3], 0x03)
                self.assertEqual(self.unit.request(request_frame(0x24), self.sock)[3], 0x03)
                # SIGKILL has been sent to the script's group; give the kernel a
                # moment to end the processes, then none may be left.
                wait_until(lambda: not running(nap.replace(".", "[.]")), 3)
                self.assertFalse(running(nap.replace(".", "[.]")))
                self.remove()
        self.assertIn("card check: no end within 5000 ms, killed\n", self.unit.err())


class ScriptFaults(SwipeCase):
    def test_what_a_check_leaves_in_the_background_is_ended_with_it(self):
        write_script("CheckCard.sh", 'echo "check $1" >> %s\nsleep 3599.25 &\necho OK\n' % CALLS)
        report = self.swipe(EXAMPLE)
        self.assertEqual(report[3], 0x0B)
        wait_until(lambda: not running("sleep 3599[.]25"), 5)
        self.assertFalse(running("sleep 3599[.]25"))
        self.assertEqual(self.unit.err(), "")

    def test_a_query_that_cannot_start_is_reported_and_refuses_the_card(self):
        write(CHECK_ANSWER, b"OK\n")
        # No room for one more process or thread: neither query can start.
        with no_new_tasks(self, self.unit.proc.pid):
            report = self.swipe(EXAMPLE)
        self.assertEqual(report[3], 0x03)  # refused, though the script would accept it
        self.assertEqual(calls(), [])
        err = self.unit.err()
        for query in ("reading switch", "card check"):
            with self.subTest(query=query):
                self.assertIn("%s: could not start the script: %s\n"
                              % (query, c_error_text(errno.EAGAIN)), err)


class HungUpLine(SwipeCase):
    def test_a_hung_up_line_is_polled_about_once_a_second(self):
        os.close(self.unit.master)  # the cable is cut
        self.unit.master = None
        time.sleep(1)
        before = self.unit.flushed_log().count(READ_LINE)
        time.sleep(3)
        runs = self.unit.flushed_log().count(READ_LINE) - before
        self.assertGreaterEqual(runs, 1)  # it still logs, as for any read
        self.assertLessEqual(runs, 4)
        self.assertEqual(calls(), [])  # a read of nothing holds no card
        self.assertIsNone(self.unit.proc.poll())


class StartupSwipes(unittest.TestCase):
    def test_swipe_in_the_first_second_is_recorded(self):
        recording_scripts()
        write(CHECK_ANSWER, b"OK\n")
        with Unit() as unit:
            unit.start(wait=False)
            unit.wait_reader_ready()
            unit.send_reader(EXAMPLE)
            unit.wait_listening()
            reply = wait_until(lambda: polled_event(unit), 15)
            self.assertTrue(reply, "no event")
            self.assertEqual(event_card(reply), bytes.fromhex("00013039"))

    def test_exact_event_report_from_the_examples(self):
        recording_scripts()
        write(CHECK_ANSWER, b"5\n")
        with Unit(faketime="2024-03-05 14:07:09", tz="UTC") as unit:
            unit.start()
            unit.wait_reader_ready()
            unit.send_reader(card_frame([0x78, 0x56, 0x34, 0x12]))
            reply = wait_until(lambda: polled_event(unit, address=0x01), 15)
            self.assertTrue(reply, "no event")
            self.assertEqual(reply, bytes.fromhex(
                "7E1D000B010907 0E0305031801000500000000123401805678000000 00654D"
                .replace(" ", "")))

    def test_cards_are_read_while_the_port_is_taken(self):
        recording_scripts()
        holder = socket.socket()
        holder.bind(("0.0.0.0", 1888))
        holder.listen(1)
        with Unit() as unit:
            unit.start(wait=False)
            unit.wait_reader_ready()
            unit.send_reader(EXAMPLE)
            started = time.monotonic()
            wait_until(lambda: len(calls()) >= 3, 15)
            self.assertEqual(calls(), ["control CHECK", "notify 0000112345",
                                       "check 0000112345"])
            # Both within the same 15 s.
            wait_until(lambda: "bind failed" in unit.err(), 15 - (time.monotonic() - started))
            self.assertEqual(unit.err(),
                             "bind failed. Error: %s\n" % c_error_text(errno.EADDRINUSE))
            self.assertIsNone(unit.proc.poll())
        holder.close()


class ScriptCommandLines(unittest.TestCase):
    def test_the_daemon_builds_in_the_command_lines_the_harness_knows(self):
        # The benchmark times each script started by these very lines.
        with open(sandbox.daemon_path(), "rb") as f:
            daemon = f.read()
        for line in (sandbox.RELAY_COMMAND, sandbox.CHECK_CARD_FORMAT,
                     sandbox.READER_CONTROL_COMMAND, sandbox.NOTIFY_FORMAT):
            with self.subTest(line=line):
                self.assertIn(line.encode() + b"\0", daemon)


class ScriptDescriptors(unittest.TestCase):
    def test_scripts_inherit_no_descriptor_of_the_daemon(self):
        listing = unit_file("conf", "fds")
        write_script("relay.sh", "ls -l /proc/self/fd > %s.relay\n" % listing)
        write_script("CheckCard.sh", "ls -l /proc/self/fd > %s.check\necho OK\n" % listing)
        write(unit_file("conf", "rfid_auth"), b"0000000001\n")
        with Unit() as unit:
            unit.start()
            unit.wait_reader_ready()
            s = unit.connect()
            unit.request(request_frame(0x21, 1, b"\x84"), s)
            unit.send_reader(EXAMPLE)
            self.assertTrue(wait_until(lambda: os.path.exists(listing + ".relay")
                                       and os.path.exists(listing + ".check"), 15))
            time.sleep(0.2)
            for name in ("relay", "check"):
                with open("%s.%s" % (listing, name)) as f:
                    text = f.read()
                for needle in ("socket:", "pts", "ttyS0", "rfid_auth"):
                    with self.subTest(script=name, needle=needle):
                        self.assertNotIn(needle, text)
            s.close()

    def test_scripts_start_with_no_signal_blocked_or_ignored(self):
        # The daemon blocks its stop signals for their own thread; a script
        # must still be stoppable by them.
        status = unit_file("conf", "signals")
        write_script("RFIDControl.sh", "grep -E '^Sig(Blk|Ign)' /proc/self/status > %s\n"
                     "echo ENABLE\n" % status)
        with Unit() as unit:
            unit.start()
            unit.wait_reader_ready()
            unit.send_reader(EXAMPLE)
            self.assertTrue(wait_until(lambda: os.path.exists(status)
                                       and os.path.getsize(status) > 0, 15))
            time.sleep(0.1)
            with open(status) as f:
                masks = dict(line.split(":") for line in f.read().split("\n") if line)
            standard = (1 << 31) - 1  # signals 1 to 31; the C library keeps some above
            self.assertEqual(int(masks["SigBlk"], 16) & standard, 0, masks)
            self.assertEqual(int(masks["SigIgn"], 16) & standard, 0, masks)


if __name__ == "__main__":
    e2e.main()
