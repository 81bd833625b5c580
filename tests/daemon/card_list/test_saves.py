"""The card list through the controller: set and clear, the file it is saved
to and when (at most once a second, owed saves the reader makes), and the
load at start-up."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import errno
import shutil
import subprocess
import time

OLD_AUTH = unit_file("conf", "_rfid_auth")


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
        # The reader's owed save logs while this connection's polls do: the
        # failure's line need not follow the save's.
        fail = "rfid WriteRfidAuthFile can't write file %s\n" % AUTH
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
        accepting_scripts()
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
        accepting_scripts()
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
