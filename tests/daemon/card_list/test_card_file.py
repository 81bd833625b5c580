"""The card list's file across restarts, stops and a faulty folder."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import ctypes
import errno
import fcntl
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time

UNREAD = AUTH + ".unread"


class CardFileCase(unittest.TestCase):
    def setUp(self):
        self.units = []
        self.fresh_folder()

    def fresh_folder(self):
        """Each case (and subtest) its own unit folder: files, links and mounts
        left in conf/ by one would change what the next one loads. A daemon
        still running from the last subtest ends first."""
        for unit in self.units:
            unit.close()
        sandbox.fresh_unit_folder()
        self.addCleanup(subprocess.run, ["umount", "-l", "/mnt"], check=True)

    def start(self, prefix=(), **kwargs):
        unit = Unit(**kwargs)
        self.addCleanup(unit.close)
        self.units.append(unit)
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
    def test_a_change_while_an_event_is_pending_is_saved_after_its_removal_without_a_poll(self):
        accepting_scripts()
        unit = self.start()
        unit.wait_reader_ready()
        with unit.connect() as s:
            unit.send_reader(bytes.fromhex("040C0220000000393001 0000".replace(" ", "")))
            self.assertTrue(wait_until(lambda: polled_event(unit, s), 15), "no event")
            self.ask(unit, s, set_card(2, 0, 22))
            time.sleep(1.5)  # a set-card alone is owed nothing
            self.assertFalse(os.path.exists(AUTH))
            self.ask(unit, s, REMOVE)
            self.assertTrue(wait_until(lambda: os.path.exists(AUTH), 15), "never saved")
            self.assertEqual(read(AUTH), b"\n\n" + card(0, 22) + b"\n")


class FaultyFolder(CardFileCase):
    def small_conf(self, size):
        """conf/ on a tmpfs of the given size, for the case's life."""
        conf = unit_file("conf")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", conf], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", conf])
        return conf

    def test_a_list_that_cannot_be_read_is_kept_aside_not_replaced(self):
        cards = b"".join(card(0, i) + b"\n" for i in range(1, 101))
        write(AUTH, cards)
        write(UNREAD, b"an older one\n")  # kept too: the next name is taken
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
        self.assertEqual(unit.err(), "rfid_auth load: open: %s\n"
                                     "rfid_auth save: the list that could not be read is kept "
                                     "as %s.1\n" % (c_error_text(errno.EACCES), UNREAD))
        self.assertEqual(read(UNREAD), b"an older one\n")
        self.assertEqual(read(UNREAD + ".1"), cards)
        self.assertEqual(read(AUTH), card(9, 9) + b"\n" + card(9, 9) + b"\n")
        self.assertEqual(os.stat(AUTH).st_mode & 0o7777, 0o644)

    def test_no_regular_file_at_the_list_holds_up_the_start(self):
        # A FIFO's read would wait for a writer for good; /dev/zero would
        # fill memory with one endless line.
        cases = [
            ("a FIFO", lambda: os.mkfifo(AUTH), "a FIFO"),
            ("a link to /dev/zero", lambda: os.symlink("/dev/zero", AUTH), "a character device"),
        ]
        for name, make, kind in cases:
            with self.subTest(name):
                self.fresh_folder()
                make()
                unit = self.start()  # listens, or fails here
                with unit.connect() as s:
                    self.ask(unit, s, set_card(0, 9, 9))
                    self.assertTrue(poll_until_saved(unit, s, card(9, 9) + b"\n"))
                self.assertIn("rfid ReadRfidAuthFile can't open file %s\n" % AUTH,
                              unit.flushed_log())
                said = unit.err().splitlines()
                self.assertEqual(said[0], "rfid_auth load: %s is %s, not a list; the table "
                                          "starts empty" % (AUTH, kind))
                if kind == "a FIFO":
                    # Kept aside at the first save, as an unreadable list is.
                    self.assertEqual(said[1:], ["rfid_auth save: the list that could not be "
                                                "read is kept as %s" % UNREAD])
                    self.assertTrue(stat.S_ISFIFO(os.lstat(UNREAD).st_mode))
                unit.proc.terminate()
                self.assertEqual(unit.wait_exit(), -signal.SIGTERM)

    def test_a_line_of_100_mb_costs_no_cards_under_a_64_mb_address_space_limit(self):
        if emulated_or_sanitized():
            self.skipTest("qemu-user and the sanitizers take no address-space limit")
        cards = b"".join(card(0, i) + b"\n" for i in range(1, 101))
        with open(AUTH, "wb") as f:
            f.write(card(1, 1) + b"\n")
            f.seek(100 << 20, os.SEEK_CUR)  # a hole: 100 MB of NUL bytes, no memory
            f.write(b"\n" + cards)
        unit = self.start(prefix=["prlimit", "--as=%d" % (64 << 20), "--"])
        with unit.connect() as s:
            self.ask(unit, s, set_card(200, 9, 9))
            ours = card(1, 1) + b"\n\n" + cards + b"\n" * 98 + card(9, 9) + b"\n"
            self.assertTrue(poll_until_saved(unit, s, ours), read(AUTH)[:200])
        self.assertEqual(unit.err(), "")  # the list loaded, replaced by the next
        self.assertFalse(os.path.lexists(UNREAD))

    def test_a_link_at_the_temporary_is_not_followed(self):
        outside = os.path.join(outside_folder(self), "outside")
        write(outside, b"not the unit's\n")
        os.symlink(outside, AUTH + ".tmp")
        unit = self.start()
        with unit.connect() as s:
            self.ask(unit, s, set_card(0, 0, 1))
            self.ask(unit, s, POLL)
        self.assertEqual(read(outside), b"not the unit's\n")
        self.assertEqual(read(AUTH), card(0, 1) + b"\n")
        self.assertFalse(os.path.lexists(AUTH + ".tmp"))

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
        conf = self.small_conf("64k")
        old = b"0000000001\n0000000002\n"
        write(AUTH, old)
        fill(conf)
        unit = self.start()
        with unit.connect() as s:
            self.ask(unit, s, set_card(9999, 0, 9))  # a 110000-byte list
            self.ask(unit, s, POLL)
        self.assertIn("rfid WriteRfidAuthFile can't write file %s\n" % AUTH, unit.flushed_log())
        self.assertIn("rfid_auth save: write: %s\n" % c_error_text(errno.ENOSPC), unit.err())
        self.assertEqual(read(AUTH), old)
        self.assertFalse(os.path.exists(AUTH + ".tmp"))

    def test_kept_lists_make_room_when_the_list_no_longer_fits(self):
        # Lists kept over the years fill conf/: the oldest goes, so that a
        # revoked card still leaves the file.
        conf = self.small_conf("512k")
        full = b"".join(card(1, i % 60000) + b"\n" for i in range(10000))
        write(AUTH, full)
        kept = [UNREAD, UNREAD + ".1", UNREAD + ".2"]
        for i, name in enumerate(kept):
            write(name, full.replace(card(1, 0), card(3, i)))
            time.sleep(0.01)
        fill(conf)
        unit = self.start()
        with unit.connect() as s:
            self.ask(unit, s, set_card(0, 7, 7))  # user 0's card replaced
            self.assertTrue(poll_until_saved(unit, s, card(7, 7) + b"\n" + full[11:]),
                            unit.err())
        self.assertEqual(unit.err(), "rfid_auth save: write: %s\nrfid_auth save: no room for the "
                                     "list; the oldest kept list, %s, is removed\n"
                         % (c_error_text(errno.ENOSPC), UNREAD))
        self.assertFalse(os.path.exists(UNREAD))
        for i in (1, 2):
            self.assertEqual(read(kept[i]), full.replace(card(1, 0), card(3, i)))


LIST = b"".join(card(0, i) + b"\n" for i in range(1, 501))
KEPT_AS = "rfid_auth save: a list put there since the last load or save is kept as %s\n" % UNREAD


def fill(folder):
    """Takes every byte the folder's file system has left."""
    try:
        with open(os.path.join(folder, "filler"), "wb") as f:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
    except OSError:
        pass


def lstat_of(path):
    st = os.lstat(path)
    return (st.st_mode, st.st_uid, st.st_gid, st.st_ino, st.st_size)


IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO = 0x100, 0x200, 0x40, 0x80


class FolderWatch:
    """What happens to the names in a folder, from inotify, in order."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, folder.encode(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + folder)

    def events(self):
        """(mask, name) of what happened since the last call."""
        out = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return out
            at = 0
            while at < len(data):
                _, mask, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
                out.append((mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), name))
                at += 16 + size

    def close(self):
        os.close(self.fd)


LOOP_CTL_GET_FREE = 0x4C82


def loop_device(test):
    """A free loop device, its node made in the sandbox's own /dev, which
    holds only what the daemon needs."""
    if not os.path.exists("/dev/loop-control"):
        os.mknod("/dev/loop-control", 0o600 | stat.S_IFCHR, os.makedev(10, 237))
    fd = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
    try:
        number = fcntl.ioctl(fd, LOOP_CTL_GET_FREE)
    finally:
        os.close(fd)
    path = "/dev/loop%d" % number
    if not os.path.exists(path):
        os.mknod(path, 0o600 | stat.S_IFBLK, os.makedev(7, number))
    return path


def mount_whole_second_folder(test, folder):
    """An ext4 image with 128-byte inodes over folder: whole-second file times,
    as JFFS2, YAFFS2 and ext2/3 keep them."""
    image = tempfile.NamedTemporaryFile(prefix="cardlink-ext4-", delete=False)
    test.addCleanup(os.unlink, image.name)
    image.truncate(8 << 20)
    image.close()
    subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", image.name], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        device = loop_device(test)
        attached = subprocess.run(["losetup", device, image.name], stderr=subprocess.PIPE,
                                  universal_newlines=True)
        why = attached.stderr
        if attached.returncode == 0:
            test.addCleanup(subprocess.run, ["losetup", "-d", device])
            mounted = subprocess.run(["mount", "-t", "ext4", device, folder],
                                     stderr=subprocess.PIPE, universal_newlines=True)
            why = mounted.stderr if mounted.returncode != 0 else None
    except OSError as e:
        why = str(e)
    if why is not None:
        if os.environ.get("CI"):
            test.fail("cannot mount an ext4 image: " + why)
        test.skipTest("cannot mount an ext4 image here: " + why.strip())
    test.addCleanup(subprocess.run, ["umount", "-l", folder])


class ListsNotOurs(CardFileCase):
    """Only the list the daemon loaded or last wrote is ever replaced."""

    def mount_conf_with_the_list(self):
        conf = unit_file("conf")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", conf], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", conf])
        write(AUTH, LIST)

    def restore_by_rename(self):
        write(AUTH + ".new", LIST)
        os.rename(AUTH + ".new", AUTH)

    def append_in_place(self):
        with open(AUTH, "ab") as f:
            f.write(card(7, 7) + b"\n")

    def test_a_list_put_there_while_running_is_kept_aside_and_ours_written(self):
        # (list at start-up, what happens to conf/ after it, what was in memory)
        cases = [
            ("written into an empty conf/", None, lambda: write(AUTH, LIST), b""),
            ("conf/ mounted late", None, self.mount_conf_with_the_list, b""),
            ("renamed over the loaded list", b"0000000001\n", self.restore_by_rename,
             b"0000000001\n"),
            ("the loaded list edited in place", LIST, self.append_in_place, LIST),
        ]
        for name, at_start, change, loaded in cases:
            with self.subTest(name):
                self.fresh_folder()
                if at_start is not None:
                    write(AUTH, at_start)
                unit = self.start()
                change()
                foreign = read(AUTH)
                with unit.connect() as s:
                    self.ask(unit, s, set_card(600, 9, 9))
                    ours = loaded + b"\n" * (600 - loaded.count(b"\n")) + card(9, 9) + b"\n"
                    self.assertTrue(poll_until_saved(unit, s, ours), read(AUTH)[:100])
                self.assertEqual(read(UNREAD), foreign)
                self.assertEqual(unit.err(), KEPT_AS)

    def test_a_same_size_rewrite_within_the_second_of_a_save_is_kept_aside(self):
        # Rewritten in place with the same slots filled: inode and size stay,
        # and with whole-second times so does the time within that second
        # (put back by hand, so that the second never turns meanwhile).
        for whole_seconds in (True, False):
            with self.subTest(whole_seconds=whole_seconds):
                self.fresh_folder()
                if whole_seconds:
                    mount_whole_second_folder(self, unit_file("conf"))
                write(AUTH, LIST)
                unit = self.start()
                with unit.connect() as s:
                    self.ask(unit, s, set_card(0, 9, 9))
                    self.ask(unit, s, POLL)
                    ours = card(9, 9) + b"\n" + LIST[11:]
                    self.assertEqual(read(AUTH), ours)
                    before = os.stat(AUTH)
                    if whole_seconds:
                        self.assertEqual(before.st_mtime_ns % 10**9, 0)
                    foreign = card(0, 1) + b"\n" + LIST[11:]
                    with open(AUTH, "r+b") as f:
                        f.write(foreign[:11])
                    os.utime(AUTH, ns=(before.st_atime_ns, before.st_mtime_ns))
                    after = os.stat(AUTH)
                    self.assertEqual((after.st_ino, after.st_size, after.st_mtime_ns),
                                     (before.st_ino, before.st_size, before.st_mtime_ns))
                    self.ask(unit, s, set_card(1, 9, 8))
                    mine = card(9, 9) + b"\n" + card(9, 8) + b"\n" + LIST[22:]
                    self.assertTrue(poll_until_saved(unit, s, mine), read(AUTH)[:100])
                self.assertEqual(read(UNREAD), foreign)
                self.assertEqual(unit.err(), KEPT_AS)

    def test_a_list_kept_aside_never_leaves_its_path_without_a_list(self):
        unit = self.start()
        watch = FolderWatch(unit_file("conf"))
        self.addCleanup(watch.close)
        write(AUTH, LIST)
        with unit.connect() as s:
            self.ask(unit, s, set_card(0, 9, 9))
            self.assertTrue(poll_until_saved(unit, s, card(9, 9) + b"\n"))
        self.assertEqual(read(UNREAD), LIST)
        gone = [(mask, name) for mask, name in watch.events()
                if name == "rfid_auth" and mask & (IN_DELETE | IN_MOVED_FROM)]
        self.assertEqual(gone, [], "rfid_auth was without a list for a moment")

    def test_our_own_saves_raise_no_alarm(self):
        outside = os.path.join(outside_folder(self), "list")
        listed = LIST.split(b"\n")[:-1] + [b""] * 100
        cases = [
            ("no list at start-up", lambda: None, [b""] * 600, ""),
            ("a list at start-up", lambda: write(AUTH, LIST), listed, ""),
            # The first save puts our own file in the link's place, once.
            ("a link at start-up", lambda: (write(outside, LIST), os.symlink(outside, AUTH)),
             listed, "rfid_auth save: the link at %s (to %s) is replaced by the list; its "
             "target is left as it was\n" % (AUTH, outside)),
        ]
        for name, arrange, loaded, err in cases:
            with self.subTest(name):
                self.fresh_folder()
                arrange()
                table = list(loaded)
                unit = self.start()
                with unit.connect() as s:
                    for i in range(3):
                        self.ask(unit, s, set_card(500 + i, 8, i))
                        table[500 + i] = card(8, i)
                        self.assertTrue(poll_until_saved(unit, s, saved_file(table)))
                self.assertEqual(unit.err(), err)
                unit.close()
                unit = self.start()  # and after a restart, with what it wrote
                with unit.connect() as s:
                    self.ask(unit, s, set_card(0, 8, 8))
                    table[0] = card(8, 8)
                    self.assertTrue(poll_until_saved(unit, s, saved_file(table)))
                self.assertEqual(unit.err(), "")
                self.assertFalse(os.path.lexists(UNREAD))

    def test_a_link_at_the_list_is_replaced_not_followed(self):
        passwd = b"root:x:0:0:root:/root:/bin/sh\nguard:x:1000:1000::/home/guard:/bin/sh\n"
        cases = [
            ("planted before start-up", True, lambda target: target),
            ("planted while running", False, lambda target: target),
            ("planted while running, relative", False,
             lambda target: os.path.relpath(target, unit_file("conf"))),
        ]
        for name, before, link_text in cases:
            with self.subTest(name):
                self.fresh_folder()
                target = os.path.join(outside_folder(self), "passwd")
                write(target, passwd)
                os.chmod(target, 0o644)
                before_target = lstat_of(target)
                if before:
                    os.symlink(link_text(target), AUTH)
                unit = self.start()
                if not before:
                    os.symlink(link_text(target), AUTH)
                with unit.connect() as s:
                    self.ask(unit, s, set_card(1, 0, 2))
                    self.assertTrue(poll_until_saved(unit, s, b"\n" + card(0, 2) + b"\n"))
                self.assertEqual(read(target), passwd)
                self.assertEqual(lstat_of(target), before_target)
                st = os.lstat(AUTH)
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual((st.st_mode & 0o7777, st.st_uid), (0o644, os.geteuid()))
                self.assertEqual(read(AUTH), b"\n" + card(0, 2) + b"\n")
                self.assertEqual(unit.err(), "rfid_auth save: the link at %s (to %s) is replaced "
                                             "by the list; its target is left as it was\n"
                                 % (AUTH, link_text(target)))
                self.assertFalse(os.path.lexists(UNREAD))

    def test_a_kept_list_is_never_replaced(self):
        # A 30-card list kept before, a folder where the next would go: the
        # 40-card list put there next takes the name after them.
        older = b"".join(card(3, i) + b"\n" for i in range(30))
        theirs = b"".join(card(4, i) + b"\n" for i in range(40))
        write(UNREAD, older)
        os.mkdir(UNREAD + ".1")
        write(AUTH, b"0000000001\n")
        unit = self.start()
        write(AUTH + ".new", theirs)
        os.rename(AUTH + ".new", AUTH)
        with unit.connect() as s:
            self.ask(unit, s, set_card(0, 9, 9))
            self.assertTrue(poll_until_saved(unit, s, card(9, 9) + b"\n"))
        self.assertEqual(unit.err(), "rfid_auth save: a list put there since the last load or "
                                     "save is kept as %s.2\n" % UNREAD)
        self.assertEqual(read(UNREAD), older)
        self.assertEqual(read(UNREAD + ".2"), theirs)

    def test_a_touch_or_a_copy_of_our_own_list_is_still_ours(self):
        def touch():
            os.utime(AUTH, (1000000000, 1000000000))

        def copy_in():
            write(AUTH + ".copy", read(AUTH))
            os.rename(AUTH + ".copy", AUTH)

        for name, change in (("touched", touch), ("a copy renamed in", copy_in)):
            with self.subTest(name):
                self.fresh_folder()
                write(AUTH, LIST)
                unit = self.start()
                with unit.connect() as s:
                    change()  # the list loaded
                    self.ask(unit, s, set_card(0, 9, 9))
                    ours = card(9, 9) + b"\n" + LIST[11:]
                    self.assertTrue(poll_until_saved(unit, s, ours))
                    change()  # the list saved
                    self.ask(unit, s, set_card(1, 9, 8))
                    ours = card(9, 9) + b"\n" + card(9, 8) + b"\n" + LIST[22:]
                    self.assertTrue(poll_until_saved(unit, s, ours))
                self.assertEqual(unit.err(), "")
                self.assertFalse(os.path.lexists(UNREAD))

    def test_a_list_that_cannot_be_kept_aside_is_left_in_place(self):
        # Every kept name holds a folder: none is a list to make room.
        write(AUTH, b"0000000001\n")
        unit = self.start()
        self.restore_by_rename()
        kept = [UNREAD] + ["%s.%d" % (UNREAD, i) for i in range(1, 10)]
        for name in kept:
            os.mkdir(name)
        write(os.path.join(UNREAD, "inside"), b"kept\n")
        with unit.connect() as s:
            self.ask(unit, s, set_card(1, 0, 2))
            self.assertTrue(wait_until(
                lambda: self.ask(unit, s, POLL) or "keep unread list" in unit.err(), 10, 0.1))
            log = unit.flushed_log(s)
        self.assertIn("rfid WriteRfidAuthFile can't write file %s\n" % AUTH, log)
        self.assertIn("rfid_auth save: keep unread list: %s\n" % c_error_text(errno.EEXIST),
                      unit.err())
        self.assertNotIn("kept as", unit.err())
        self.assertEqual(read(AUTH), LIST)
        self.assertEqual(read(os.path.join(UNREAD, "inside")), b"kept\n")
        self.assertFalse(os.path.lexists(AUTH + ".tmp"))
        # Tried again once a name is free.
        os.rmdir(kept[7])
        with unit.connect() as s:
            self.assertTrue(poll_until_saved(unit, s, b"0000000001\n0000000002\n"))
        self.assertEqual(read(kept[7]), LIST)
        self.assertTrue(unit.err().endswith(
            "rfid_auth save: a list put there since the last load or save is kept as %s\n"
            % kept[7]), unit.err())

    def test_an_unread_list_gone_before_the_save_is_not_said_to_be_kept(self):
        write(AUTH, LIST)
        os.chmod(AUTH, 0)
        no_override = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]
        unit = self.start(prefix=no_override)
        os.unlink(AUTH)
        with unit.connect() as s:
            self.ask(unit, s, set_card(0, 9, 9))
            self.assertTrue(poll_until_saved(unit, s, card(9, 9) + b"\n"))
        self.assertNotIn("kept as", unit.err())
        self.assertFalse(os.path.lexists(UNREAD))


def outside_folder(case):
    folder = tempfile.mkdtemp(prefix="cardlink-outside-")
    case.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def emulated_or_sanitized():
    return bool(sandbox.emulator_prefix() or os.environ.get("CARDLINK_SANITIZE"))


if __name__ == "__main__":
    e2e.main()
