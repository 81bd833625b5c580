"""The card list's file across restarts, stops and a faulty folder."""
from e2e import *  # noqa: F401,F403
import e2e

import shutil
import signal
import subprocess
import tempfile
import time

AUTH = unit_file("conf", "rfid_auth")
UNREAD = AUTH + ".unread"
POLL = request_frame(0x25)
REMOVE = request_frame(0x37)


def card(site, number):
    return b"%05d%05d" % (site, number)


class CardFileCase(unittest.TestCase):
    def setUp(self):
        self.fresh_folder()

    def fresh_folder(self):
        """Each case (and subtest) its own unit folder: files, links and mounts
        left in conf/ by one would change what the next one loads."""
        sandbox.fresh_unit_folder()
        self.addCleanup(subprocess.run, ["umount", "-l", "/mnt"], check=True)

    def start(self, prefix=(), **kwargs):
        unit = Unit(**kwargs)
        self.addCleanup(unit.close)
        unit.start(prefix=prefix)
        return unit

    def ask(self, unit, sock, frame):
        self.assertEqual(unit.request(frame, sock), ACK)


class SlotsSurvive(CardFileCase):
    def test_a_replaced_card_is_gone_after_a_restart(self):
        unit = self.start()
        with unit.connect() as s:
            self.ask(unit, s, set_card(3, 1, 3))
            self.ask(unit, s, set_card(7, 1, 7))
            self.ask(unit, s, POLL)
        self.assertEqual(read(AUTH), b"\n" * 3 + card(1, 3) + b"\n" + b"\n" * 3 + card(1, 7) + b"\n")
        unit.close()

        unit = self.start()
        with unit.connect() as s:
            self.ask(unit, s, set_card(3, 2, 33))  # user 3's badge is replaced
            self.ask(unit, s, POLL)
        saved = read(AUTH)
        self.assertNotIn(card(1, 3), saved)  # the revoked badge opens nothing
        self.assertEqual(saved.split(b"\n")[3], card(2, 33))
        self.assertEqual(saved.split(b"\n")[7], card(1, 7))


class GracefulStop(CardFileCase):
    def test_a_stop_keeps_an_acknowledged_change_and_ends_by_its_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.fresh_folder()
                unit = self.start()
                with unit.connect() as s:
                    self.ask(unit, s, set_card(5, 0, 55))
                unit.proc.send_signal(sig)
                self.assertEqual(unit.wait_exit(), -sig)
                self.assertEqual(read(AUTH), b"\n" * 5 + card(0, 55) + b"\n")
                self.assertNotIn("RFID end", unit.log())
                self.assertIn("rfid WriteRfidAuthFile\n", unit.log())  # flushed on the way out

    def test_a_stop_with_nothing_due_writes_nothing(self):
        write(AUTH, b"0000000001\n")
        inode = os.stat(AUTH).st_ino
        unit = self.start()
        unit.proc.terminate()
        self.assertEqual(unit.wait_exit(), -signal.SIGTERM)
        self.assertEqual(os.stat(AUTH).st_ino, inode)
        self.assertNotIn("rfid WriteRfidAuthFile", unit.log())

    def test_a_kill_saves_nothing(self):
        unit = self.start()
        with unit.connect() as s:
            self.ask(unit, s, set_card(5, 0, 55))
        unit.proc.kill()
        self.assertEqual(unit.wait_exit(), -signal.SIGKILL)
        self.assertFalse(os.path.exists(AUTH))

    def test_a_stop_during_a_hanging_card_check_waits_for_it_then_saves(self):
        started = unit_file("conf", "check-started")
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", "")
        write_script("CheckCard.sh", "touch %s\nexec sleep 30\n" % started)
        unit = self.start()
        unit.wait_reader_ready()
        with unit.connect() as s:
            self.ask(unit, s, set_card(1, 0, 11))
        unit.send_reader(bytes.fromhex("040C0220000000393001 0000".replace(" ", "")))
        self.assertTrue(wait_until(lambda: os.path.exists(started), 15, 0.02),
                        "the card check never started")
        begun = time.monotonic()
        unit.proc.terminate()
        # The check holds the lock for at most its 5 s bound.
        self.assertEqual(unit.wait_exit(timeout=30), -signal.SIGTERM)
        self.assertLess(time.monotonic() - begun, 6 * (3 if emulated_or_sanitized() else 1))
        self.assertEqual(read(AUTH), b"\n" + card(0, 11) + b"\n")


class PendingEvent(CardFileCase):
    def test_a_change_while_an_event_is_pending_is_saved_only_after_its_removal(self):
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", "")
        write_script("CheckCard.sh", "echo OK\n")
        unit = self.start()
        unit.wait_reader_ready()
        with unit.connect() as s:
            unit.send_reader(bytes.fromhex("040C0220000000393001 0000".replace(" ", "")))
            self.assertTrue(wait_until(lambda: polled_event(unit, s), 15), "no event")
            self.ask(unit, s, set_card(2, 0, 22))
            for _ in range(3):
                self.assertEqual(len(unit.request(POLL, s)), 31)
            self.assertFalse(os.path.exists(AUTH))
            self.ask(unit, s, REMOVE)
            self.assertFalse(os.path.exists(AUTH))
            self.ask(unit, s, POLL)
            self.assertEqual(read(AUTH), b"\n\n" + card(0, 22) + b"\n")


class FaultyFolder(CardFileCase):
    def test_a_list_that_cannot_be_read_is_kept_aside_not_replaced(self):
        cards = b"".join(card(0, i) + b"\n" for i in range(1, 101))
        write(AUTH, cards)
        write(UNREAD, b"an older one\n")
        os.chmod(AUTH, 0)
        # Root reads any file; without the override it obeys the mode, like
        # a daemon meeting a permission fault or a bad block.
        no_override = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]
        unit = self.start(prefix=no_override)
        with unit.connect() as s:
            self.ask(unit, s, set_card(0, 9, 9))
            self.ask(unit, s, POLL)
            self.ask(unit, s, set_card(1, 9, 9))
            self.assertTrue(poll_until_saved(unit, s, card(9, 9) + b"\n" + card(9, 9) + b"\n"))
        log = unit.flushed_log()
        self.assertIn("rfid ReadRfidAuthFile can't open file %s\n" % AUTH, log)
        self.assertEqual(unit.err(), "rfid_auth save: the list that could not be read is kept "
                                     "as %s\n" % UNREAD)
        self.assertEqual(read(UNREAD), cards)
        self.assertEqual(read(AUTH), card(9, 9) + b"\n" + card(9, 9) + b"\n")
        self.assertEqual(os.stat(AUTH).st_mode & 0o7777, 0o644)

    def test_a_link_at_the_temporary_is_not_followed(self):
        outside = os.path.join(self.start_folder(), "outside")
        write(outside, b"not the unit's\n")
        os.symlink(outside, AUTH + ".tmp")
        unit = self.start()
        with unit.connect() as s:
            self.ask(unit, s, set_card(0, 0, 1))
            self.ask(unit, s, POLL)
        self.assertEqual(read(outside), b"not the unit's\n")
        self.assertEqual(read(AUTH), card(0, 1) + b"\n")
        self.assertFalse(os.path.lexists(AUTH + ".tmp"))

    def start_folder(self):
        folder = tempfile.mkdtemp(prefix="cardlink-outside-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def test_owner_group_and_mode_are_kept(self):
        write(AUTH, b"0000000001\n")
        try:
            os.chown(AUTH, 4321, 8765)
        except OSError:
            self.skipTest("no other user ids in this namespace")
        os.chmod(AUTH, 0o640)
        unit = self.start()
        with unit.connect() as s:
            self.ask(unit, s, set_card(1, 0, 2))
            self.ask(unit, s, POLL)
        st = os.stat(AUTH)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (4321, 8765, 0o640))
        self.assertEqual(read(AUTH), b"0000000001\n0000000002\n")

    def test_a_full_disk_is_named_and_the_old_list_stays_whole(self):
        conf = unit_file("conf")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", conf], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", conf])
        old = b"0000000001\n0000000002\n"
        write(AUTH, old)
        try:
            with open(os.path.join(conf, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        unit = self.start()
        with unit.connect() as s:
            self.ask(unit, s, set_card(9999, 0, 9))  # a 110000-byte list
            self.ask(unit, s, POLL)
        self.assertIn("rfid WriteRfidAuthFile can't write file %s\n" % AUTH, unit.flushed_log())
        self.assertIn("rfid_auth save: write: No space left on device\n", unit.err())
        self.assertEqual(read(AUTH), old)
        self.assertFalse(os.path.exists(AUTH + ".tmp"))


def emulated_or_sanitized():
    return bool(sandbox.emulator_prefix() or os.environ.get("CARDLINK_SANITIZE"))


if __name__ == "__main__":
    e2e.main()
