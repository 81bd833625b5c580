"""The line's lock file, as serial tools such as microcom keep it, and the
other processes that have the line open."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import errno
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import termios
import time

from cardlink_test import sandbox

LOCK = sandbox.LINE_LOCK
NO_LIST = "rfid ReadRfidAuthFile can't open file /mnt/nand1-2/kelmor/conf/rfid_auth\n"
IN_USE_LOG = NO_LIST + ("RFID Opening serial /dev/ttyS0\r\n"
                        "Error opening serial port /dev/ttyS0... exiting")
IN_USE = "serial line /dev/ttyS0 is in use by another process\n"
HOUR = 3600


def ascii_form(pid):
    return b"%10d\n" % pid


def binary_form(pid):
    return struct.pack("=i", pid)


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def opened(pid, path="/dev/ttyS0"):
    """True once process pid has path open."""
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except FileNotFoundError:
        return False
    for name in names:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)) == path:
                return True
        except OSError:
            pass
    return False


def read_lock():
    with open(LOCK, "rb") as f:
        return f.read()


def configured(unit):
    return termios.tcgetattr(unit.master)[6][termios.VMIN] == 12


class LockFileCase(unittest.TestCase):
    def setUp(self):
        self.addCleanup(self.clear_lock_folder)

    @staticmethod
    def clear_lock_folder():
        for name in os.listdir(sandbox.LOCK_FOLDER):
            path = os.path.join(sandbox.LOCK_FOLDER, name)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.unlink(path)

    def process(self, command, **kwargs):
        """A process of the test, ended with the case."""
        proc = subprocess.Popen(command, stdin=kwargs.pop("stdin", subprocess.DEVNULL),
                                stdout=subprocess.DEVNULL, **kwargs)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def ended_pid(self):
        proc = subprocess.Popen(["true"])
        proc.wait()
        return proc.pid

    def holder(self, command=("sh", "-c", "exec sleep 600 </dev/ttyS0")):
        """A process with the line open, as microcom or a getty has it (by
        default one that reads nothing)."""
        proc = self.process(list(command))
        self.assertTrue(wait_until(lambda: opened(proc.pid), 10), "%s never opened the line"
                        % " ".join(command))
        return proc

    def unit(self):
        unit = Unit()
        self.addCleanup(unit.close)
        return unit

    def write_lock(self, data, age=0):
        with open(LOCK, "wb") as f:
            f.write(data)
        if age:
            then = time.time() - age
            os.utime(LOCK, (then, then))

    def assert_kept_off(self, unit, lock):
        """The daemon ended as a second daemon on the line does, and took
        nothing: the line's settings and its waiting input, the lock file."""
        before = termios.tcgetattr(unit.master)
        unit.send_reader(b"sent before the daemon\n")
        unit.start(wait=False)
        self.assertEqual(unit.wait_exit(), 255, unit.report())
        self.assertEqual(unit.log(), IN_USE_LOG)
        self.assertEqual(unit.err(), IN_USE)
        self.assertEqual(termios.tcgetattr(unit.master), before)
        self.assertEqual(read_lock(), lock)
        line = os.open("/dev/ttyS0", os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            self.assertEqual(os.read(line, 100), b"sent before the daemon\n")
        finally:
            os.close(line)
        self.assertFalse(sandbox.listening(sandbox.PORT))

    def assert_runs_with_its_own_lock(self, unit, err=""):
        unit.start()
        self.assertTrue(wait_until(lambda: configured(unit), 10))
        self.assertEqual(read_lock(), ascii_form(unit.proc.pid))
        self.assertEqual(os.stat(LOCK).st_mode & 0o777, 0o644)
        self.assertEqual(unit.err(), err)
        self.assertEqual(os.listdir(sandbox.LOCK_FOLDER), ["LCK..ttyS0"])


class LiveLockFile(LockFileCase):
    def test_a_live_lock_file_of_another_process_keeps_the_daemon_off_the_line(self):
        # A live owner off the line as well: a tool between its lock and its open.
        for name, form in (("ascii", ascii_form), ("binary", binary_form)):
            with self.subTest(form=name), Unit() as unit:
                owner = self.process(["sleep", "600"])
                self.write_lock(form(owner.pid))
                self.assert_kept_off(unit, form(owner.pid))
                self.clear_lock_folder()

    def test_a_microcom_on_the_line_with_its_lock_keeps_the_daemon_off(self):
        # Its file an hour old, as if its pid were reused: on the line, it is honoured.
        for age in (0, HOUR):
            with self.subTest(age=age), Unit() as unit:
                microcom = self.holder()
                self.write_lock(ascii_form(microcom.pid), age)
                self.assert_kept_off(unit, ascii_form(microcom.pid))
                microcom.kill()
                microcom.wait()
                self.clear_lock_folder()

    def test_a_live_lock_file_is_honoured_where_the_daemon_can_make_none(self):
        # The tool made its file before the folder filled up or went read-only.
        folder = os.path.realpath(sandbox.LOCK_FOLDER)
        filler = os.path.join(folder, "filler")

        def remount(options):
            return lambda: subprocess.run(["mount", "-o", "remount," + options, folder],
                                          check=True)

        def fill():
            remount("size=16k")()
            with open(filler, "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"x" * 4096)
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)

        def unfill():
            os.unlink(filler)
            remount("size=50%")()
        for name, make, undo in (("read-only", remount("ro"), remount("rw")),
                                 ("full", fill, unfill)):
            with self.subTest(name), Unit() as unit:
                microcom = self.holder()
                try:
                    self.write_lock(ascii_form(microcom.pid))
                    make()
                    try:
                        self.assert_kept_off(unit, ascii_form(microcom.pid))
                    finally:
                        undo()
                finally:
                    microcom.kill()
                    microcom.wait()
                    self.clear_lock_folder()


    def test_a_process_whose_first_thread_has_ended_lives_on_the_line(self):
        # /proc shows its first thread as a zombie; the others keep the line.
        first_thread_ends = ("import ctypes, os, threading, time\n"
                             "os.open('/dev/ttyS0', os.O_RDONLY | os.O_NOCTTY)\n"
                             "threading.Thread(target=time.sleep, args=(600,)).start()\n"
                             "ctypes.CDLL(None).pthread_exit(None)\n")
        for lock_file in (True, False):
            with self.subTest(lock_file=lock_file), Unit() as unit:
                tool = self.process([sys.executable, "-c", first_thread_ends])
                try:
                    self.assertTrue(wait_until(lambda: state(tool.pid) == "Z", 10))
                    if lock_file:
                        self.write_lock(ascii_form(tool.pid))
                        self.assert_kept_off(unit, ascii_form(tool.pid))
                    else:
                        with open("/proc/%d/comm" % tool.pid) as f:
                            name = f.read().strip()
                        self.assert_runs_with_its_own_lock(
                            unit, "serial line /dev/ttyS0 is also open in process %d (%s)\n"
                            % (tool.pid, name))
                finally:
                    tool.kill()
                    tool.wait()
                    unit.stop()
                    self.clear_lock_folder()


class StaleLockFile(LockFileCase):
    def test_a_stale_lock_file_is_removed_and_the_daemon_makes_its_own(self):
        removed = "removed stale lock file %s of process %%d\n" % LOCK
        nameless = "removed stale lock file %s, which names no process\n" % LOCK
        zombie = subprocess.Popen(["true"])  # never waited for, until the end
        self.addCleanup(zombie.wait)
        self.assertTrue(wait_until(lambda: state(zombie.pid) == "Z", 10))
        # Its process began an hour after the file was written: its pid was reused.
        reused = self.process(["sleep", "600"])
        gone = self.ended_pid()
        cases = [
            ("ended, ascii", ascii_form(gone), 0, removed % gone),
            ("ended, binary", binary_form(gone), 0, removed % gone),
            ("ended, unpadded", b"%d" % gone, 0, removed % gone),
            ("a zombie", ascii_form(zombie.pid), 0, removed % zombie.pid),
            ("a reused pid", ascii_form(reused.pid), HOUR, removed % reused.pid),
            ("empty", b"", 0, nameless),
            ("garbage", b"not a pid\n", 0, nameless),
            ("negative", b"        -7\n", 0, nameless),
            ("huge", b"99999999999\n", 0, nameless),
        ]
        for name, data, age, err in cases:
            with self.subTest(name), Unit() as unit:
                self.write_lock(data, age)
                self.assert_runs_with_its_own_lock(unit, err)
                unit.stop()
                self.assertFalse(os.path.exists(LOCK))

    def test_a_daemon_killed_leaves_its_lock_file_and_the_next_removes_it(self):
        first = self.unit()
        self.assert_runs_with_its_own_lock(first)
        first.proc.kill()
        self.assertEqual(first.wait_exit(), -signal.SIGKILL)
        self.assertEqual(read_lock(), ascii_form(first.proc.pid))
        first.close()
        second = self.unit()
        self.assert_runs_with_its_own_lock(
            second, "removed stale lock file %s of process %d\n" % (LOCK, first.proc.pid))


class OwnLockFile(LockFileCase):
    def test_the_daemon_removes_its_lock_file_at_a_stop_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig), Unit() as unit:
                self.assert_runs_with_its_own_lock(unit)
                os.kill(unit.proc.pid, sig)
                self.assertEqual(unit.wait_exit(), -sig)
                self.assertEqual(os.listdir(sandbox.LOCK_FOLDER), [])

    def test_a_lock_file_that_names_another_process_is_not_removed_at_the_stop(self):
        # Someone took it away while the daemon ran, and a tool made its own.
        unit = self.unit()
        self.assert_runs_with_its_own_lock(unit)
        owner = self.process(["sleep", "600"])
        os.unlink(LOCK)
        self.write_lock(ascii_form(owner.pid))
        unit.stop()
        self.assertEqual(read_lock(), ascii_form(owner.pid))


    def test_microcom_started_after_the_daemon_finds_its_file_and_keeps_off(self):
        # BusyBox's microcom makes its file with O_EXCL and gives up if one is there.
        busybox = shutil.which("busybox")
        if busybox is None:
            self.skipTest("no busybox")
        unit = self.unit()
        self.assert_runs_with_its_own_lock(unit)
        before = termios.tcgetattr(unit.master)
        tool = subprocess.run([busybox, "microcom", "-s", "115200", "/dev/ttyS0"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(tool.returncode, 1, tool.stderr)
        self.assertIn(b"File exists", tool.stderr)
        self.assertEqual(termios.tcgetattr(unit.master), before)
        self.assertEqual(read_lock(), ascii_form(unit.proc.pid))
        self.assertIsNone(unit.proc.poll())

    def test_a_link_put_at_its_name_is_not_followed_at_the_stop(self):
        # Where others may write the folder: through a link the stop would open
        # (as root) whatever it leads to, a device too. Here, a file naming the daemon.
        unit = self.unit()
        self.assert_runs_with_its_own_lock(unit)
        elsewhere = os.path.join(unit.work, "elsewhere")
        with open(elsewhere, "wb") as f:
            f.write(ascii_form(unit.proc.pid))
        os.unlink(LOCK)
        os.symlink(elsewhere, LOCK)
        unit.stop()
        self.assertEqual(os.readlink(LOCK), elsewhere)


class LockFolder(LockFileCase):
    def test_without_a_usable_lock_folder_the_daemon_says_so_once_and_reads_cards(self):
        accepting_scripts()
        folder = os.path.realpath(sandbox.LOCK_FOLDER)
        parent = os.path.dirname(folder)  # whether /var/lock is a folder or a link into /run

        def run(*command):
            return lambda: subprocess.run(command, check=True)

        def nothing():
            pass
        stale = ascii_form(self.ended_pid())

        def stale_then(make):
            return lambda: (self.write_lock(stale), make())
        cannot = "could not make lock file %s: %%s\n" % LOCK
        not_a_lock = "%s is not a lock file\n" % LOCK
        # What is made, what undoes it, what stays at the lock file's name, stderr.
        cases = [
            ("no folder", run("mount", "-t", "tmpfs", "tmpfs", parent), run("umount", parent),
             lambda: not os.path.lexists(LOCK), cannot % c_error_text(errno.ENOENT)),
            ("read-only", run("mount", "-o", "remount,ro", folder),
             run("mount", "-o", "remount,rw", folder), lambda: not os.path.lexists(LOCK),
             cannot % c_error_text(errno.EROFS)),
            ("read-only, a stale file in it", stale_then(run("mount", "-o", "remount,ro", folder)),
             run("mount", "-o", "remount,rw", folder), lambda: read_lock() == stale,
             "could not remove stale lock file %s: %s\n" % (LOCK, c_error_text(errno.EROFS))),
            ("a folder at its name", lambda: os.mkdir(LOCK), nothing,
             lambda: os.path.isdir(LOCK), not_a_lock),
            ("a FIFO at its name", lambda: os.mkfifo(LOCK), nothing,
             lambda: stat.S_ISFIFO(os.lstat(LOCK).st_mode), not_a_lock),
            ("a link at its name", lambda: os.symlink("LCK..ttyS1", LOCK), nothing,
             lambda: os.readlink(LOCK) == "LCK..ttyS1",
             "could not read lock file %s: %s\n" % (LOCK, c_error_text(errno.ELOOP))),
        ]
        for name, make, undo, left, err in cases:
            with self.subTest(name), Unit() as unit:
                make()
                try:
                    try:
                        unit.start()
                        unit.wait_reader_ready()
                        sock = unit.connect()
                        unit.send_reader(card_frame([1, 2, 3, 4]))
                        report = wait_until(lambda: polled_event(unit, sock), 15)
                        sock.close()
                        self.assertTrue(report, unit.report())
                        self.assertEqual(unit.err(), err)
                    finally:
                        unit.stop()
                        undo()
                    self.assertTrue(left())
                    self.assertEqual(os.listdir(sandbox.LOCK_FOLDER),
                                     ["LCK..ttyS0"] if os.path.lexists(LOCK) else [])
                finally:
                    self.clear_lock_folder()


class OtherHolders(LockFileCase):
    def test_other_processes_on_the_line_are_named_and_the_daemon_runs(self):
        unit = self.unit()
        cat = self.holder(["cat", "/dev/ttyS0"])
        sleeper = self.holder()
        unit.start()
        self.assertTrue(wait_until(lambda: configured(unit), 10))
        self.assertEqual(sorted(unit.err().splitlines(True)), sorted([
            "serial line /dev/ttyS0 is also open in process %d (cat)\n" % cat.pid,
            "serial line /dev/ttyS0 is also open in process %d (sleep)\n" % sleeper.pid]))
        self.assertEqual(read_lock(), ascii_form(unit.proc.pid))
        self.assertIsNone(unit.proc.poll())


if __name__ == "__main__":
    e2e.main()
