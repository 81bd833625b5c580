"""The controller command set through the real daemon, and the card table's file."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import calendar
import errno
import shutil
import subprocess
import threading
import time

RELAY_REPLY = bytes.fromhex("7E09000301660100009A05")
AUTH = unit_file("conf", "rfid_auth")
OLD_AUTH = unit_file("conf", "_rfid_auth")
RELAY_COUNT = unit_file("conf", "relay.count")


POLL = request_frame(0x25)


def lines_after_cmd(log, code):
    """The log lines of the one request with the given code, after its cmd line."""
    log = without_listener(log)
    marker = "rfid cmd=%02X\n" % code
    assert log.count(marker) == 1, log
    rest = log.split(marker, 1)[1]
    out = []
    for line in rest.split("\n"):
        if line.startswith("[0]=") or line in ("Client disconnected", ""):
            break
        out.append(line)
    return out


class ConnectedUnit(unittest.TestCase):
    """A running unit and one controller connection to it."""

    unit = sock = None

    def start(self, content=None, wire="pty"):
        """Starts the daemon, with content as its authorisation file if given."""
        if content is not None:
            write(AUTH, content)
        self.unit = Unit(wire=wire)
        self.unit.start()
        self.sock = self.unit.connect()

    def tearDown(self):
        if self.sock is not None:
            self.sock.close()
        if self.unit is not None:
            self.unit.close()


class Commands(ConnectedUnit):
    def setUp(self):
        write_script("relay.sh", 'echo run >> "%s"\n' % RELAY_COUNT)
        self.start()

    def ask(self, frame):
        return self.unit.request(frame, self.sock)

    def relay_runs(self, expected):
        """How many times the relay script has run, once the expected runs
        had their chance: the script runs in the background, and a slow
        build (TSan) can take seconds to start it."""
        def count():
            try:
                return read(RELAY_COUNT).count(b"run")
            except FileNotFoundError:
                return 0
        wait_until(lambda: count() >= expected, 10)
        time.sleep(0.3)  # room for a run too many to show
        return count()

    def test_each_command_replies_and_logs(self):
        # code, payload, reply, log lines after the cmd line
        cases = [
            (0x20, b"", ACK, []),
            (0x21, b"\x00", RELAY_REPLY, ["rfid get relay control, return ack"]),
            (0x23, bytes(range(7)), ACK, ["rfid get Write real time clock, return ack"]),
            (0x37, b"", ACK, ["rfid get remove laste event, return ack"]),
            (0x86, b"", ACK, ["rfid get Reset Anti-pass-back, return ack"]),
            (0x83, bytes.fromhex("000500010002"), ACK,
             ["rfid get Setting Card Content, return ack",
              "rfid AddrH:00 L:05, SiteH:00 L:01, CardH:00 L:02",
              "rfid userID:5 Site:1 Card:2"]),
            (0x25, b"", ACK, ["rfid WriteRfidAuthFile"]),  # the set-card made it dirty
            (0x22, b"", ACK, ["rfid get default cmd:22, return ack"]),
            (0x84, b"", ACK, ["rfid get default cmd:84, return ack"]),
        ]
        for code, payload, reply, _ in cases:
            with self.subTest(code=hex(code)):
                self.assertEqual(self.ask(request_frame(code, 1, payload)), reply)
        log = self.unit.flushed_log(self.sock)
        for code, _, _, lines in cases:
            with self.subTest(code=hex(code)):
                self.assertEqual(lines_after_cmd(log, code), lines)
        self.assertEqual(self.relay_runs(0), 0)

    def test_relay_starts_the_script_only_for_0x84(self):
        for byte4, address in ((0x00, 1), (0x83, 1), (0xFF, 9), (0x84, 9), (0x84, 1)):
            with self.subTest(byte4=hex(byte4), address=address):
                self.assertEqual(self.ask(request_frame(0x21, address, bytes([byte4]))),
                                 RELAY_REPLY)
        self.assertEqual(self.ask(bytes.fromhex("7E030121")), RELAY_REPLY)  # byte 4 reads as 0
        self.assertEqual(self.relay_runs(2), 2)

    def test_relay_reply_does_not_wait_for_the_script(self):
        write_script("relay.sh", 'sleep 5\necho run >> "%s"\n' % RELAY_COUNT)
        started = time.monotonic()
        self.assertEqual(self.ask(request_frame(0x21, 1, b"\x84")), RELAY_REPLY)
        self.assertLess(time.monotonic() - started, 4)

    def test_read_clock_carries_the_request_address_and_the_time(self):
        for address in (0x05, 0x00, 0xFF):
            with self.subTest(address=address):
                reply = self.ask(request_frame(0x24, address))
                now = time.gmtime()
                self.assertEqual(len(reply), 19)
                self.assertEqual(reply[:4], bytes.fromhex("7E110003"))
                self.assertEqual(reply[4], address)
                self.assertEqual(reply[12:17], bytes.fromhex("6601010022"))
                self.assertEqual(fill_check_bytes(reply), reply)
                sec, mi, hour, wday, day, mon, year = reply[5:12]
                stamp = calendar.timegm((2000 + year, mon, day, hour, mi, sec))
                self.assertLess(abs(stamp - calendar.timegm(now)), 3)
                self.assertEqual(wday, (now.tm_wday + 1) % 7 + 1)
        self.assertIn("rfid get read real time, return ack\n", self.unit.flushed_log(self.sock))

    def test_read_clocks_on_two_connections_at_once(self):
        socks = {address: self.unit.connect() for address in range(1, 9)}
        replies = {}

        def ask(address, s):
            for _ in range(20):
                r = self.unit.request(request_frame(0x24, address), s)
                replies.setdefault(address, set()).add(r[4])

        threads = [threading.Thread(target=ask, args=item) for item in socks.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for address, seen in replies.items():
            self.assertEqual(seen, {address})
        for s in socks.values():
            s.close()


class ExactClock(unittest.TestCase):
    def test_clock_reply_from_the_examples(self):
        with Unit(faketime="2024-03-05 14:07:09", tz="UTC") as unit:
            unit.start()
            self.assertEqual(unit.request(request_frame(0x24, 0x01)), bytes.fromhex(
                "7E110003010907 0E0305031866010100 22A473".replace(" ", "")))


class TimeZone(unittest.TestCase):
    def test_a_changed_time_zone_counts_from_the_next_reply_or_the_next_start(self):
        zones = {name: "/usr/share/zoneinfo/" + name for name in ("Etc/UTC", "Asia/Tokyo")}
        if not os.path.exists("/etc/localtime") or not all(map(os.path.exists, zones.values())):
            self.skipTest("needs /etc/localtime and the tz database")
        offsets = {"Etc/UTC": 0, "Asia/Tokyo": 9 * 3600}
        # glibc reads /etc/localtime again once it has changed; musl keeps the
        # zone it read first for as long as TZ stays as it is: until a restart.
        at_once = c_library() == "glibc"
        # (zone put in place, restart after that, zone the reply is in)
        steps = (("Etc/UTC", False, "Etc/UTC"),
                 ("Asia/Tokyo", False, "Asia/Tokyo" if at_once else "Etc/UTC"),
                 ("Asia/Tokyo", True, "Asia/Tokyo"),
                 ("Etc/UTC", False, "Etc/UTC" if at_once else "Asia/Tokyo"))
        with Unit(tz=None) as unit:  # no TZ: the daemon follows /etc/localtime
            # Each zone a copy of its own, so the two are different files.
            copies = {}
            for name, path in zones.items():
                copies[name] = os.path.join(unit.work, name.replace("/", "-"))
                shutil.copyfile(path, copies[name])
            subprocess.run(["mount", "--bind", copies["Etc/UTC"], "/etc/localtime"], check=True)
            unit.start()
            s = unit.connect()
            for zone, restart, shown in steps:
                with self.subTest(zone=zone, restart=restart):
                    # Changed while the daemon runs, as the unit's settings page would.
                    subprocess.run(["mount", "--bind", copies[zone], "/etc/localtime"],
                                   check=True)
                    if restart:
                        s.close()
                        unit.stop()
                        unit.start()
                        s = unit.connect()
                    reply = unit.request(request_frame(0x24), s)
                    sec, mi, hour, _, day, mon, year = reply[5:12]
                    local = calendar.timegm((2000 + year, mon, day, hour, mi, sec))
                    self.assertLess(abs(local - offsets[shown] - time.time()), 5,
                                    "%s build: expected the reply in %s" % (c_library(), shown))
            s.close()


class CardTable(ConnectedUnit):
    def ask(self, frame):
        self.assertEqual(self.unit.request(frame, self.sock), ACK)

    def saves(self):
        return self.unit.log().count("rfid WriteRfidAuthFile\n")

    def flushed(self):
        # A second connection's close flushes the log without ending ours.
        return self.unit.flushed_log()

    def test_set_card_slots_and_bounds(self):
        self.start()
        for user, site, card in ((0, 0, 0), (9999, 1, 2), (5, 1, 2), (10000, 3, 3),
                                 (65535, 4, 4), (1, 65535, 65535)):
            self.ask(set_card(user, site, card))
        self.ask(POLL)
        table = [b""] * 10000
        table[0], table[1], table[5], table[9999] = (b"0000000000", b"6553565535", b"0000100002",
                                                     b"0000100002")
        self.assertEqual(read(AUTH), saved_file(table))
        # Out-of-range users change nothing, yet still call for a save.
        for user in (10000, 65535):
            with self.subTest(user=user):
                inode = os.stat(AUTH).st_ino
                self.ask(set_card(user, 9, 9))
                self.assertTrue(wait_until(
                    lambda: self.ask(POLL) or os.stat(AUTH).st_ino != inode, 10, 0.1))
                self.assertEqual(read(AUTH), saved_file(table))

    def test_one_save_per_change_and_none_without(self):
        self.start()
        self.ask(POLL)
        self.assertEqual(self.saves(), 0)
        self.assertFalse(os.path.exists(AUTH))
        self.ask(set_card(1, 0, 1))
        self.ask(set_card(2, 0, 2))
        self.ask(POLL)
        self.ask(POLL)
        self.assertEqual(self.flushed().count("rfid WriteRfidAuthFile\n"), 1)
        self.assertEqual(read(AUTH), b"\n0000000001\n0000000002\n")

    def test_short_set_card_request_stores_zero_in_slot_zero(self):
        self.start()
        self.ask(bytes.fromhex("7E020183"))
        self.ask(POLL)
        self.assertEqual(read(AUTH), b"0000000000\n")

    def test_clear_then_poll_leaves_an_empty_file(self):
        self.start(b"0000000001\n0000000002\n")
        self.ask(request_frame(0x86))
        self.assertEqual(read(AUTH), b"0000000001\n0000000002\n")  # not before the poll
        self.ask(POLL)
        self.assertEqual(read(AUTH), b"")

    def test_load_keeps_slots_and_a_save_drops_what_was_not_loaded(self):
        self.start(b"a\n\n0000000003\n" + b"x" * 20 + b"\n0000000007")
        self.ask(set_card(10000, 0, 0))  # no change, but a save
        self.ask(POLL)
        self.assertEqual(read(AUTH), b"a\n\n0000000003\n\n0000000007\n")
        self.assertNotIn("can't open", self.flushed())

    def test_save_replaces_the_file_and_removes_the_old_copy(self):
        self.start(b"0000000001\n")
        os.chmod(AUTH, 0o640)
        write(OLD_AUTH, b"old\n")
        inode = os.stat(AUTH).st_ino
        self.ask(set_card(1, 0, 2))
        self.ask(POLL)
        st = os.stat(AUTH)
        self.assertNotEqual(st.st_ino, inode)
        self.assertEqual(st.st_mode & 0o7777, 0o640)
        self.assertEqual(read(AUTH), b"0000000001\n0000000002\n")
        self.assertFalse(os.path.exists(OLD_AUTH))
        self.assertEqual(sorted(os.listdir(unit_file("conf"))), ["rfid_auth"])

    def test_failed_save_is_logged_and_retried_at_most_once_a_second(self):
        self.start()
        os.mkdir(AUTH)  # the rename cannot replace a folder
        write(OLD_AUTH, b"old\n")
        self.ask(set_card(3, 0, 3))
        started = time.monotonic()
        while time.monotonic() - started < 2.5:  # a controller polling ten times a second
            self.ask(POLL)
            time.sleep(0.1)
        # A save the last polls put off is made by the reader within 1.5 s.
        time.sleep(2)
        elapsed = time.monotonic() - started
        self.assertFalse(os.path.exists(OLD_AUTH))  # removed also when the save fails
        log = self.flushed()
        fail = ("rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't write file %s\n" % AUTH)
        self.assertGreaterEqual(log.count(fail), 2)  # tried again, not given up
        self.assertLessEqual(log.count(fail), int(elapsed) + 1)
        self.assertEqual(log.count("rfid WriteRfidAuthFile\n"), log.count(fail))
        self.assertFalse(os.path.exists(AUTH + ".tmp"))
        os.rmdir(AUTH)
        self.assertTrue(poll_until_saved(self.unit, self.sock, b"\n\n\n0000000003\n"))

    def test_changes_are_saved_at_most_once_a_second(self):
        self.start()
        started = time.monotonic()
        self.ask(set_card(1, 0, 1))
        self.ask(POLL)  # the first save after start is never delayed
        first = time.monotonic()
        self.assertEqual(read(AUTH), b"\n0000000001\n")
        # A change and an idle poll every 0.1 s, each of which would save
        # without the rule, for well over a second after the first save.
        users = 1
        while time.monotonic() - first < 2.5:
            time.sleep(0.1)
            users += 1
            self.ask(set_card(users, 0, users))
            self.ask(POLL)
        saves = self.flushed().count("rfid WriteRfidAuthFile\n")
        # Counted against the time since before the first save, however slow
        # this machine: at most one save in each second begun.
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(saves, 2)  # the polls after the second did save
        self.assertLessEqual(saves, int(elapsed) + 1)
        expected = b"\n" + b"".join(b"00000%05d\n" % user for user in range(1, users + 1))
        self.assertTrue(poll_until_saved(self.unit, self.sock, expected))


class OwedSaves(ConnectedUnit):
    """A change that no idle poll could save reaches the file all the same."""

    def setUp(self):
        sandbox.fresh_unit_folder()  # the file's cases share one /mnt

    def ask(self, frame):
        self.assertEqual(self.unit.request(frame, self.sock), ACK)

    def file_holds(self, expected, timeout=15):
        return wait_until(lambda: os.path.exists(AUTH) and read(AUTH) == expected, timeout)

    def test_a_replaced_card_stops_opening_the_door_without_another_poll(self):
        shutil.copy(os.path.join(ROOT, "unit", "sbin", "CheckCard.sh"), unit_file("sbin"))
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", ":\n")
        self.start()
        self.ask(set_card(0, 1, 11111))
        self.ask(POLL)  # the first save is never put off
        self.assertEqual(read(AUTH), b"0000111111\n")
        self.ask(set_card(0, 1, 22222))
        self.ask(POLL)  # within the second: put off
        self.assertTrue(self.file_holds(b"0000122222\n"), "the new card never reached the file")
        for site_card, kind in (((1, 11111), 0x03), ((1, 22222), 0x0B)):
            self.unit.send_reader(card_frame(card_id(*site_card)))
            report = wait_until(lambda: polled_event(self.unit, self.sock), 20)
            self.assertTrue(report, self.unit.err())
            self.assertEqual(report[3], kind, site_card)
            self.ask(request_frame(0x37))
        self.assertEqual(self.unit.err(), "")

    def test_an_owed_save_is_made_while_the_reader_line_is_never_quiet(self):
        write_script("RFIDControl.sh", "echo ENABLE\n")
        self.start()
        self.ask(set_card(0, 1, 11111))
        self.ask(POLL)
        self.ask(set_card(0, 1, 22222))
        self.ask(POLL)  # put off
        # Noise every 0.2 s: the reader's half-second timeout never comes.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and read(AUTH) != b"0000122222\n":
            self.unit.send_reader(b"\x55")
            time.sleep(0.2)
        self.assertEqual(read(AUTH), b"0000122222\n", "the owed save waited for a quiet line")

    def test_a_download_that_polls_after_every_card_ends_whole_in_the_file(self):
        self.start()
        cards = 3000
        for user in range(cards):
            self.ask(set_card(user, 7, user))
            self.ask(POLL)
        table = [b"00007%05d" % user for user in range(cards)]
        self.assertTrue(self.file_holds(saved_file(table)),
                        "%d of %d cards in the file" % (read(AUTH).count(b"\n"), cards))

    def test_a_change_polled_while_an_event_waits_is_saved_while_it_still_waits(self):
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", ":\n")
        write_script("CheckCard.sh", "echo OK\n")
        self.start()
        self.unit.send_reader(card_frame(card_id(1, 1)))
        self.assertTrue(wait_until(lambda: polled_event(self.unit, self.sock), 20))
        self.ask(set_card(2, 0, 2))
        # A set-card that no poll or remove follows is not owed a save.
        time.sleep(2)
        self.assertFalse(os.path.exists(AUTH))
        self.assertTrue(polled_event(self.unit, self.sock))
        self.assertTrue(self.file_holds(b"\n\n0000000002\n"), "never saved while the event waited")
        self.assertTrue(polled_event(self.unit, self.sock), "the save took the event")
        self.ask(request_frame(0x37))
        self.assertEqual(self.unit.flushed_log().count("rfid WriteRfidAuthFile\n"), 1)

    def test_a_card_held_on_a_repeating_reader_does_not_hold_off_the_save(self):
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", ":\n")
        write_script("CheckCard.sh", "echo OK\n")
        self.start(wire="socat")
        self.ask(set_card(0, 1, 11111))
        self.ask(POLL)
        self.assertEqual(read(AUTH), b"0000111111\n")
        # Held for 20 s: an event is pending at every poll and every read round.
        reader = subprocess.Popen([CARDSIM, "--device", self.unit.reader_device, "--repeat", "67",
                                   "--every", "300", "swipe", "0000500005"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(reader.wait)
        self.addCleanup(reader.kill)
        self.assertTrue(wait_until(lambda: polled_event(self.unit, self.sock), 20))
        self.ask(set_card(0, 1, 22222))
        removed = 0
        while reader.poll() is None and read(AUTH) != b"0000122222\n":
            if polled_event(self.unit, self.sock):
                self.ask(request_frame(0x37))
                removed += 1
            time.sleep(0.5)
        self.assertIsNone(reader.poll(), "the card left the reader before the save (%d events)"
                          % removed)
        self.assertEqual(read(AUTH), b"0000122222\n")


class StartupLoad(unittest.TestCase):
    def test_no_file_is_logged_and_the_first_save_creates_it(self):
        with Unit() as unit:
            unit.start()
            s = unit.connect()
            unit.request(set_card(0, 0, 9), s)
            unit.request(POLL, s)
            log = unit.flushed_log(s)
            self.assertIn("rfid ReadRfidAuthFile can't open file %s\n" % AUTH, log)
            self.assertTrue(log.startswith("rfid ReadRfidAuthFile can't open file"))
            self.assertEqual(read(AUTH), b"0000000009\n")

    def test_a_read_only_folder_at_start_loads_every_card_and_a_later_save_keeps_them(self):
        cards = b"0000000001\n\n0000000003\n"
        write(AUTH, cards)
        conf = unit_file("conf")
        subprocess.run(["mount", "--bind", conf, conf], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", conf], check=True)
        with Unit() as unit:
            unit.start()
            s = unit.connect()
            unit.request(set_card(4, 0, 4), s)
            unit.request(POLL, s)  # still read-only: fails, and stays due
            subprocess.run(["mount", "-o", "remount,bind,rw", conf], check=True)
            self.assertTrue(poll_until_saved(unit, s, cards + b"\n0000000004\n"))
            log = without_listener(unit.flushed_log(s))
            self.assertNotIn("rfid ReadRfidAuthFile can't open file", log)
            self.assertIn("rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't open file %s\n"
                          % AUTH, log)
            self.assertIn("rfid_auth save: remove temporary: %s\n" % c_error_text(errno.EROFS),
                          unit.err())
            self.assertEqual(read(AUTH), cards + b"\n0000000004\n")
        subprocess.run(["umount", conf], check=True)

    def test_empty_file_loads_silently(self):
        write(AUTH, b"")
        with Unit() as unit:
            unit.start()
            self.assertNotIn("can't open", unit.flushed_log())


if __name__ == "__main__":
    e2e.main()
