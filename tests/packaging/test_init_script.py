"""packaging/S50cardlinkd under BusyBox, starting and stopping the real daemon."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import contextlib
import errno
import fcntl
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time

from cardlink_test.kit import PACKAGING, need, read_text, run, write_text

INIT_SCRIPT = os.path.join(PACKAGING, "S50cardlinkd")


def exe_of(pid):
    """What pid runs, None once it has ended (a zombie has no exe)."""
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def runs_daemon(pid, path=None):
    """True while pid is a live process of the daemon at path, the build's by
    default (not a zombie, not reused)."""
    return exe_of(pid) == os.path.realpath(path or sandbox.daemon_path())


def alive(pid):
    return exe_of(pid) is not None


def has_line(pid):
    """True while pid holds the unit's serial line open."""
    line = os.stat("/dev/ttyS0").st_rdev
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            st = os.stat(os.path.join(fds, fd))
        except OSError:
            continue
        if stat.S_ISCHR(st.st_mode) and st.st_rdev == line:
            return True
    return False


def thread_masks(pid):
    """Each thread's blocked signals (SigBlk in /proc/PID/task/TID/status);
    None once pid has ended."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    found = []
    for tid in tasks:
        try:
            text = read_text("/proc/%d/task/%s/status" % (pid, tid))
        except OSError:
            continue
        found.append(int(re.search(r"^SigBlk:\s+(\S+)", text, re.M).group(1), 16))
    return found


STOP_SIGNALS = 1 << (signal.SIGTERM - 1) | 1 << (signal.SIGINT - 1)


def took_stop_signal(pid):
    """True once no thread of daemon pid waits for a stop signal: every
    thread blocks them but one in sigwait, which unblocks them while it
    waits (on any kernel, whether it names waits or not). So its stop thread
    has taken one, and the daemon is in its stop (or has ended)."""
    return all(mask & STOP_SIGNALS == STOP_SIGNALS for mask in thread_masks(pid) or [])


def hide_waits(pid, work):
    """Shows "0" in each thread's /proc/PID/task/TID/wchan, as a kernel
    without its symbols does (or one read by a user not allowed to see
    them); False where this namespace may not bind files over /proc."""
    blank = os.path.join(work, "wchan")
    write_text(blank, "0")
    for tid in os.listdir("/proc/%d/task" % pid):
        if subprocess.run(["mount", "--bind", blank, "/proc/%d/task/%s/wchan" % (pid, tid)],
                          stderr=subprocess.DEVNULL).returncode != 0:
            return False
    return True


def process_state(pid):
    """The state letter in /proc/PID/status (S, R, T ...), None once pid has ended."""
    try:
        return re.search(r"^State:\s+(\S)", read_text("/proc/%d/status" % pid), re.M).group(1)
    except OSError:
        return None


def ignores(pid, signum):
    try:
        mask = re.search(r"^SigIgn:\s+(\S+)", read_text("/proc/%d/status" % pid), re.M).group(1)
    except OSError:
        return False
    return bool(int(mask, 16) >> (signum - 1) & 1)


# How an upgrade may put a new daemon in place. A running program's file
# cannot be written over (ETXTBSY), so each leaves the old file deleted.
UPGRADES = (
    "renamed over",  # dpkg, opkg, rpm: a new file under a temporary name
    "removed, written anew",  # install(1), rm and cp
    "its link moved on",  # a link to versioned files, the old one removed
)


def put_daemon(path, upgrade, version):
    """Installs the build's daemon at path as the given version, the way
    upgrade names; returns the file that the path now runs."""
    if upgrade == "its link moved on":
        target = "%s-%d" % (path, version)
        shutil.copy2(sandbox.daemon_path(), target)
        os.symlink(os.path.basename(target), path + ".new")
        os.rename(path + ".new", path)
        old = "%s-%d" % (path, version - 1)
        if os.path.exists(old):
            os.unlink(old)
        return target
    if upgrade == "removed, written anew":
        if os.path.exists(path):
            os.unlink(path)
        shutil.copy2(sandbox.daemon_path(), path)
        return path
    shutil.copy2(sandbox.daemon_path(), path + ".new")
    os.rename(path + ".new", path)
    return path


class InitScript(unittest.TestCase):
    """packaging/S50cardlinkd run by BusyBox's sh with only BusyBox on the PATH."""

    def setUp(self):
        self.busybox = busybox = need("busybox", "busybox")
        if sandbox.emulator_prefix():
            self.skipTest("the init script starts the daemon itself, without an emulator")
        self.work = tempfile.mkdtemp(prefix="cardlink-init-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        for applet in run([busybox, "--list"]).split():
            os.symlink(busybox, os.path.join(self.bin, applet))
        self.pidfile = os.path.join(self.work, "cardlinkd.pid")
        self.logfile = os.path.join(self.work, "cardlinkd.log")
        self.defaults = os.path.join(self.work, "defaults")
        # What /etc/default/cardlinkd says; each run of the script writes it.
        self.settings = {"CARDLINKD": sandbox.daemon_path(), "PIDFILE": self.pidfile,
                         "LOG": "file", "LOGFILE": self.logfile}
        self.around = []  # a command the script runs under
        self.unit = None
        self.addCleanup(self.end_daemons)

    def left_behind(self):
        """What the script started and left running. Started in the
        background they are no children of ours, but they live in our
        private mount namespace: a daemon, a shell meant to become one, or a
        BusyBox applet (its logger) there is one this test started."""
        ours = os.readlink("/proc/self/ns/mnt")
        busybox = os.path.realpath(self.busybox)
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == os.getpid():
                continue
            pid = int(name)
            try:
                if os.readlink("/proc/%d/ns/mnt" % pid) != ours:
                    continue
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
                exe = os.readlink("/proc/%d/exe" % pid)
            except OSError:
                continue
            if (b"cardlinkd-start" in cmdline or runs_daemon(pid)
                    or exe.startswith(self.work + os.sep)  # copies, deleted or not
                    or (exe == busybox and b"syslogd" not in cmdline)):
                found.append((pid, cmdline.replace(b"\0", b" ").decode("latin-1")))
        return found

    def end_daemons(self):
        self.kill_left_behind()
        if self.unit:
            self.unit.close()

    def kill_left_behind(self):
        for pid, _ in self.left_behind():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not self.left_behind(), 10)

    @contextlib.contextmanager
    def case(self, *args, **params):
        """A subtest that leaves nothing running for the next, even when it fails."""
        with self.subTest(*args, **params):
            try:
                yield
            finally:
                self.kill_left_behind()

    def script(self, command, **settings):
        """Runs the init script with self.settings, changed by settings (None
        leaves one out), as its defaults file."""
        return self.scripts_at_once([command], **settings)[0]

    def launch(self, command, **settings):
        """Starts the init script with command and returns at once."""
        return self.launch_all([command], **settings)[0]

    def launch_all(self, commands, **settings):
        """Starts the init script once for each command, all at once, with one
        defaults file; returns the processes."""
        chosen = dict(self.settings, **settings)
        write_text(self.defaults, "".join("%s='%s'\n" % (k, v) for k, v in chosen.items()
                                          if v is not None))
        env = {"PATH": self.bin, "HOME": "/", "TZ": "UTC", "CARDLINKD_DEFAULTS": self.defaults,
               # stdbuf preloads its library, which ASan builds would refuse.
               "ASAN_OPTIONS": "verify_asan_link_order=0"}
        return [subprocess.Popen(self.around + [os.path.join(self.bin, "sh"), INIT_SCRIPT, command],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, cwd=self.work) for command in commands]

    def scripts_at_once(self, commands, **settings):
        """Runs the init script once for each command, all at the same time;
        returns their results in that order."""
        procs = self.launch_all(commands, **settings)
        results = []
        for proc, command in zip(procs, commands):
            try:
                out = proc.communicate(timeout=60)[0]
            except subprocess.TimeoutExpired:
                for p in procs:
                    p.kill()
                raise
            results.append(subprocess.CompletedProcess([INIT_SCRIPT, command], proc.returncode, out))
        return results

    def pid(self):
        return int(read_text(self.pidfile))

    def started_ok(self, result):
        """The pid that start reported, checked against the pidfile and the process."""
        self.assertEqual(result.returncode, 0, result.stdout)
        match = re.fullmatch(r"Starting cardlinkd: OK \(pid (\d+)\)\n", result.stdout)
        self.assertTrue(match, result.stdout)
        pid = int(match.group(1))
        self.assertEqual(self.pid(), pid)
        self.assertTrue(runs_daemon(pid, self.settings["CARDLINKD"]))
        return pid

    def log(self, path=None):
        with open(path or self.logfile, "rb") as f:
            return f.read().decode("latin-1")

    def served(self, disconnects):
        """Asks the daemon for an acknowledgement; its close flushes the log."""
        self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                        "timed out waiting for the daemon to listen")
        self.assertEqual(self.unit.request(request_frame(0x20)), ACK)
        self.assertTrue(wait_until(lambda: self.log().count("Client disconnected\n") == disconnects,
                                   15), "timed out waiting for the log to be flushed")
        return self.log()

    def test_start_status_restart_stop(self):
        self.unit = Unit()
        r = self.script("status")
        self.assertEqual((r.returncode, r.stdout), (3, "cardlinkd is not running\n"))

        first = self.started_ok(self.script("start"))
        log = self.served(1)
        self.assertTrue(log.startswith("rfid ReadRfidAuthFile can't open file"), log)
        self.assertIn("Socket created\nbind done\nWaiting for incoming connections...\n", log)
        self.assertIn("rfid cmd=20\n", log)

        r = self.script("start")
        self.assertEqual((r.returncode, r.stdout),
                         (0, "cardlinkd is already running (pid %d)\n" % first))
        self.assertEqual(self.pid(), first)
        r = self.script("status")
        self.assertEqual((r.returncode, r.stdout), (0, "cardlinkd is running (pid %d)\n" % first))

        r = self.script("restart")
        self.assertEqual(r.returncode, 0, r.stdout)
        stopped, started = r.stdout.split("\n", 1)
        self.assertEqual(stopped, "Stopping cardlinkd: OK")
        second = self.started_ok(subprocess.CompletedProcess([], 0, started))
        self.assertNotEqual(second, first)
        self.assertFalse(runs_daemon(first))
        log = self.served(2)
        self.assertEqual(log.count("Socket created\n"), 2)  # appended, not replaced

        r = self.script("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "Stopping cardlinkd: OK\n"))
        self.assertFalse(runs_daemon(second))  # gone when stop returns
        self.assertFalse(os.path.exists(self.pidfile))
        self.assertTrue(wait_until(lambda: not sandbox.listening(1888), 5),
                        "timed out waiting for the port to close")
        r = self.script("status")
        self.assertEqual(r.returncode, 3, r.stdout)
        r = self.script("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "cardlinkd is not running\n"))

    def test_start_without_serial_line_fails_and_shows_the_log(self):
        self.unit = Unit(wire=None)
        r = self.script("start")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertTrue(r.stdout.startswith("Starting cardlinkd: FAIL, see %s:\n" % self.logfile),
                        r.stdout)
        self.assertIn("Error opening serial port /dev/ttyS0... exiting", r.stdout)
        r = self.script("status")
        self.assertEqual((r.returncode, r.stdout),
                         (1, "cardlinkd is not running, but %s is left\n" % self.pidfile))
        r = self.script("stop")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertFalse(os.path.exists(self.pidfile))

    def test_start_refuses_what_it_could_not_report_from_the_background(self):
        self.unit = Unit()
        missing = os.path.join(self.work, "no such folder")
        logger = os.path.join(self.bin, "logger")
        cases = [  # settings, an applet the unit lacks, what start says
            ({"LOGFILE": os.path.join(missing, "log")}, None, "cannot append to "),
            ({"PIDFILE": os.path.join(missing, "pid")}, None, "cannot write "),
            ({"CARDLINKD": os.path.join(missing, "cardlinkd")}, None, "is not an executable file"),
            ({"LOG": "syslog"}, logger, "no logger for LOG=syslog"),
            ({"LOG": "syslog", "TMPDIR": missing}, None, "cannot make the pipes to logger"),
            ({"TMPDIR": missing}, None, "cannot make a folder in " + missing),
            ({"LOG": "console"}, None, 'LOG is syslog or file, not "console"'),
        ]
        for settings, lacking, message in cases:
            with self.subTest(settings=settings, lacking=lacking):
                if lacking:
                    os.rename(lacking, lacking + ".gone")
                try:
                    r = self.script("start", **settings)
                finally:
                    if lacking:
                        os.rename(lacking + ".gone", lacking)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stdout)
                self.assertNotIn("Starting", r.stdout)
                time.sleep(1.5)  # a daemon would listen by now
                self.assertFalse(sandbox.listening(1888))

    def test_stale_pidfile_never_gets_another_program_stopped(self):
        self.unit = Unit()
        other = subprocess.Popen(["sleep", "60"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        write_text(self.pidfile, "%d\n" % other.pid)
        r = self.script("status")
        self.assertEqual(r.returncode, 1, r.stdout)
        r = self.script("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "cardlinkd is not running\n"))
        self.assertIsNone(other.poll())
        write_text(self.pidfile, "%d\n" % other.pid)
        pid = self.started_ok(self.script("start"))
        self.assertNotEqual(pid, other.pid)
        self.assertEqual(self.script("stop").returncode, 0)
        self.assertIsNone(other.poll())

    # -- upgrades: the daemon's file replaced under it ------------------------
    def daemon_folder(self, name):
        """A folder of its own for a copy of the daemon, which the script runs."""
        folder = os.path.join(self.work, name.replace(" ", "-").replace(",", ""))
        os.mkdir(folder)
        self.settings["CARDLINKD"] = os.path.join(folder, "cardlinkd")
        return folder

    def running_from(self, folder):
        """The live processes whose program is (or was, before it was deleted) in folder."""
        return sorted(pid for pid, _ in self.left_behind()
                      if (exe_of(pid) or "").startswith(folder + os.sep))

    def own_unit_folder(self):
        """A fresh unit folder, and another for any case after this one."""
        sandbox.fresh_unit_folder()
        self.addCleanup(sandbox.fresh_unit_folder)

    def no_sanitizer_report(self):
        log = self.log()
        self.assertEqual([m for m in sandbox.SANITIZER_MARKS if m in log], [], log)

    def test_restart_after_an_upgrade_leaves_only_the_new_daemon(self):
        self.own_unit_folder()
        self.unit = Unit()
        for i, upgrade in enumerate(UPGRADES):
            with self.subTest(upgrade=upgrade):
                folder = self.daemon_folder(upgrade)
                path = self.settings["CARDLINKD"]
                old_file = os.path.realpath(put_daemon(path, upgrade, 1))
                old = self.started_ok(self.script("start"))
                self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                "timed out waiting for the daemon to listen")
                with self.unit.connect() as s:
                    self.assertEqual(self.unit.request(set_card(i, 0, 50 + i), s), ACK)
                new_file = put_daemon(path, upgrade, 2)
                self.assertEqual(exe_of(old), old_file + " (deleted)")

                r = self.script("restart")
                self.assertEqual(r.returncode, 0, r.stdout)
                stopped, started = r.stdout.split("\n", 1)
                self.assertEqual(stopped, "Stopping cardlinkd: OK")
                new = self.started_ok(subprocess.CompletedProcess([], 0, started))
                self.assertEqual(self.running_from(folder), [new])
                self.assertEqual(exe_of(new), new_file)
                self.assertEqual(os.stat("/proc/%d/exe" % new).st_ino, os.stat(new_file).st_ino)
                # The old one saved the change it had acknowledged before it ended.
                self.assertEqual(read(AUTH_FILE).split(b"\n")[i], b"%05d%05d" % (0, 50 + i))
                self.assertTrue(wait_until(lambda: has_line(new), 20), "the new daemon has no line")
                self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                "timed out waiting for the new daemon to listen")
                self.assertEqual(self.unit.request(request_frame(0x20)), ACK)

                self.assertEqual(self.script("stop").stdout, "Stopping cardlinkd: OK\n")
                self.assertEqual(self.running_from(folder), [])
                self.assertTrue(wait_until(lambda: not sandbox.listening(1888), 5),
                                "timed out waiting for the port to close")
        self.no_sanitizer_report()

    def test_status_start_and_stop_still_see_a_replaced_daemon(self):
        self.own_unit_folder()
        self.unit = Unit()
        folder = self.daemon_folder("replaced")
        path = self.settings["CARDLINKD"]
        put_daemon(path, "renamed over", 1)
        pid = self.started_ok(self.script("start"))
        self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                        "timed out waiting for the daemon to listen")
        with self.unit.connect() as s:
            self.assertEqual(self.unit.request(set_card(5, 0, 55), s), ACK)
        self.assertFalse(os.path.exists(AUTH_FILE))  # due, not saved yet
        put_daemon(path, "renamed over", 2)

        r = self.script("status")
        self.assertEqual((r.returncode, r.stdout), (0, "cardlinkd is running (pid %d)\n" % pid))
        r = self.script("start")
        self.assertEqual((r.returncode, r.stdout),
                         (0, "cardlinkd is already running (pid %d)\n" % pid))
        self.assertEqual(self.running_from(folder), [pid])
        r = self.script("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "Stopping cardlinkd: OK\n"))
        self.assertFalse(alive(pid))  # gone when stop returns, its list saved
        self.assertEqual(read(AUTH_FILE), b"\n" * 5 + b"0000000055\n")
        self.assertFalse(os.path.exists(self.pidfile))
        r = self.script("status")
        self.assertEqual((r.returncode, r.stdout), (3, "cardlinkd is not running\n"))
        self.no_sanitizer_report()

    def test_stale_pidfile_stops_a_replaced_daemon_but_no_other_program(self):
        self.unit = Unit()
        self.daemon_folder("daemon")
        path = self.settings["CARDLINKD"]
        others = os.path.join(self.work, "others")
        os.mkdir(others)
        sleep = shutil.which("sleep")

        def replaced_daemon():
            put_daemon(path, "renamed over", 1)
            pid = self.started_ok(self.script("start"))
            put_daemon(path, "renamed over", 2)
            return pid

        def renamed_daemon():
            put_daemon(path, "renamed over", 1)
            pid = self.started_ok(self.script("start"))
            os.rename(path, path + ".old")
            put_daemon(path, "renamed over", 2)
            return pid

        def other(name, argv0=None, deleted=True):
            """sleep, copied to others/name (and deleted there), run as argv0."""
            copy = os.path.join(others, name)
            shutil.copy2(sleep, copy)
            proc = subprocess.Popen([argv0 or copy, "60"], executable=copy)
            self.addCleanup(proc.wait)
            self.addCleanup(proc.kill)
            if deleted:
                os.unlink(copy)
            return proc.pid

        cases = [  # what the pidfile names, whether it is the daemon
            ("the daemon, its file replaced", replaced_daemon, True),
            ("the daemon, its file renamed and a new one put in its place", renamed_daemon, True),
            ("a deleted program of another name", lambda: other("sleep"), False),
            ("a deleted program started under the daemon's path",
             lambda: other("sleeper", argv0=path), False),
            ("a deleted program of the daemon's name elsewhere",
             lambda: other("cardlinkd"), False),
            ("a program started under the daemon's path, not deleted",
             lambda: other("waiter", argv0=path, deleted=False), False),
        ]
        for what, make, is_daemon in cases:
            with self.subTest(what):
                pid = make()
                write_text(self.pidfile, "%d\n" % pid)
                r = self.script("status")
                self.assertEqual(r.returncode, 0 if is_daemon else 1, r.stdout)
                r = self.script("stop")
                self.assertEqual(r.stdout, "Stopping cardlinkd: OK\n" if is_daemon
                                 else "cardlinkd is not running\n")
                self.assertEqual(r.returncode, 0)
                self.assertEqual(alive(pid), not is_daemon)
                self.assertFalse(os.path.exists(self.pidfile))
        self.no_sanitizer_report()

    # -- one daemon per reader line ------------------------------------------
    def daemons(self):
        """The live processes of the build's daemon that the script started."""
        return sorted(pid for pid, _ in self.left_behind() if runs_daemon(pid))

    def port_closes(self):
        self.assertTrue(wait_until(lambda: not sandbox.listening(1888), 5),
                        "timed out waiting for the port to close")

    def test_a_daemon_renamed_by_hand_is_stopped_and_replaced(self):
        self.own_unit_folder()
        self.unit = Unit()
        folder = self.daemon_folder("by hand")
        path = self.settings["CARDLINKD"]
        new_file = os.path.join(self.work, "new-cardlinkd")
        shutil.copy2(sandbox.daemon_path(), new_file)
        upgrade = 'mv cardlinkd cardlinkd.old && cp "$NEW" cardlinkd'
        cases = [  # what a hand does in the daemon's folder with BusyBox, then the command
            (upgrade, "restart"),
            (upgrade, "stop"),
            ("mv cardlinkd cardlinkd.old", "stop"),
        ]
        for hand, command in cases:
            with self.subTest(hand=hand, command=command):
                for name in os.listdir(folder):
                    os.unlink(os.path.join(folder, name))
                shutil.copy2(sandbox.daemon_path(), path)
                old = self.started_ok(self.script("start"))
                self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                "timed out waiting for the daemon to listen")
                run([os.path.join(self.bin, "sh"), "-c", hand], cwd=folder,
                    env={"PATH": self.bin, "NEW": new_file})
                self.assertEqual(exe_of(old), path + ".old")
                r = self.script("status")
                self.assertEqual((r.returncode, r.stdout),
                                 (0, "cardlinkd is running (pid %d)\n" % old))

                r = self.script(command)
                self.assertEqual(r.returncode, 0, r.stdout)
                stopped, started = r.stdout.split("\n", 1)
                self.assertEqual(stopped, "Stopping cardlinkd: OK")
                self.assertFalse(alive(old))
                if command == "restart":
                    new = self.started_ok(subprocess.CompletedProcess([], 0, started))
                    self.assertEqual(self.running_from(folder), [new])
                    self.assertEqual(exe_of(new), path)
                    self.assertTrue(has_line(new))
                    self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                    "timed out waiting for the new daemon to listen")
                    self.assertEqual(self.unit.request(request_frame(0x20)), ACK)
                    self.assertEqual(self.script("stop").stdout, "Stopping cardlinkd: OK\n")
                else:
                    self.assertEqual(started, "")
                self.assertEqual(self.running_from(folder), [])
                self.assertFalse(os.path.exists(self.pidfile))
                self.port_closes()
        self.no_sanitizer_report()

    def test_two_starts_at_once_leave_one_daemon(self):
        self.unit = Unit()
        for round in range(3):
            with self.subTest(round=round):
                results = self.scripts_at_once(["start", "start"])
                daemons = self.daemons()
                self.assertEqual(len(daemons), 1, [r.stdout for r in results])
                pid = daemons[0]
                self.assertEqual(self.pid(), pid)
                self.assertTrue(has_line(pid))
                ok = "Starting cardlinkd: OK (pid %d)\n" % pid
                self.assertEqual(sorted(r.stdout == ok for r in results), [False, True],
                                 [r.stdout for r in results])
                other = [r for r in results if r.stdout != ok][0]
                if other.returncode == 0:
                    self.assertEqual(other.stdout, "cardlinkd is already running (pid %d)\n" % pid)
                else:
                    # Its daemon found the line held and ended.
                    self.assertEqual(other.returncode, 1, other.stdout)
                    self.assertTrue(other.stdout.startswith(
                        "Starting cardlinkd: FAIL, see %s:\n" % self.logfile), other.stdout)
                    self.assertIn("serial line /dev/ttyS0 is in use by another process\n",
                                  other.stdout)
                self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                "timed out waiting for the daemon to listen")
                self.assertEqual(self.unit.request(request_frame(0x20)), ACK)
                r = self.script("stop")
                self.assertEqual((r.returncode, r.stdout), (0, "Stopping cardlinkd: OK\n"))
                self.assertEqual(self.daemons(), [])
                self.port_closes()
        self.no_sanitizer_report()

    def test_start_fails_when_the_daemon_ends_in_its_first_second(self):
        self.unit = Unit()
        # Another reader holds the line: the daemon opens it and ends at once.
        holder = os.open("/dev/ttyS0", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = self.script("start")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertTrue(r.stdout.startswith("Starting cardlinkd: FAIL, see %s:\n" % self.logfile),
                        r.stdout)
        self.assertIn("Error opening serial port /dev/ttyS0... exiting", r.stdout)
        self.assertIn("serial line /dev/ttyS0 is in use by another process\n", r.stdout)
        self.assertEqual(self.daemons(), [])
        r = self.script("status")
        self.assertEqual((r.returncode, r.stdout),
                         (1, "cardlinkd is not running, but %s is left\n" % self.pidfile))

        fcntl.flock(holder, fcntl.LOCK_UN)
        pid = self.started_ok(self.script("start"))
        self.assertTrue(has_line(pid))
        self.assertEqual(self.script("stop").returncode, 0)
        self.assertEqual(self.daemons(), [])

    # -- daemons that the pidfile does not name --------------------------------
    def by_hand(self, argv0, cwd="/"):
        """Starts the daemon that the settings name as a hand would, without
        the script (so without a pidfile), under argv0 in folder cwd; returns
        it once it listens. Its output goes to the log file, for the
        sanitizer check."""
        with open(self.logfile, "ab") as log:
            proc = subprocess.Popen([argv0], executable=self.settings["CARDLINKD"],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=cwd,
                                    env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/",
                                         "TZ": "UTC"}, start_new_session=True)
        self.addCleanup(self.reap, proc)
        self.assertTrue(wait_until(lambda: proc.poll() is not None or sandbox.listening(1888),
                                   20), "timed out waiting for the daemon to listen")
        self.assertIsNone(proc.poll(), self.log())
        return proc

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def test_a_daemon_started_by_hand_is_seen_stopped_and_replaced(self):
        self.own_unit_folder()
        self.unit = Unit()
        cases = [  # argv[0] the hand gave it, how an upgrade then replaced its file, the command
            ("its path", None, "stop"),
            ("its name", None, "stop"),
            ("its path", None, "restart"),
            ("its name", "renamed over", "restart"),
            ("its path", "removed, written anew", "restart"),
            ("its path", "its link moved on", "restart"),
            ("its name", "its link moved on", "restart"),
            ("a path from its folder", None, "stop"),
            ("a path from its folder", "renamed over", "restart"),
            ("a path from its folder", "its link moved on", "stop"),
        ]
        for i, (argv0, upgrade, command) in enumerate(cases):
            with self.case(argv0=argv0, upgrade=upgrade, command=command):
                if os.path.exists(self.pidfile):  # left by a case that failed
                    os.unlink(self.pidfile)
                folder = self.daemon_folder("by hand %d" % i)
                path = self.settings["CARDLINKD"]
                put_daemon(path, upgrade or "renamed over", 1)
                if argv0 == "a path from its folder":
                    old = self.by_hand("./cardlinkd", cwd=folder).pid
                else:
                    old = self.by_hand(path if argv0 == "its path" else "cardlinkd").pid
                self.assertFalse(os.path.exists(self.pidfile))
                r = self.script("status")
                self.assertEqual((r.returncode, r.stdout),
                                 (0, "cardlinkd is running (pid %d)\n" % old))
                r = self.script("start")
                self.assertEqual((r.returncode, r.stdout),
                                 (0, "cardlinkd is already running (pid %d)\n" % old))
                new_file = os.path.realpath(put_daemon(path, upgrade, 2) if upgrade else path)

                r = self.script(command)
                self.assertEqual(r.returncode, 0, r.stdout)
                stopped, started = r.stdout.split("\n", 1)
                self.assertEqual(stopped, "Stopping cardlinkd: OK")
                self.assertFalse(alive(old))
                if command == "restart":
                    new = self.started_ok(subprocess.CompletedProcess([], 0, started))
                    self.assertNotEqual(new, old)
                    self.assertEqual(self.running_from(folder), [new])
                    self.assertEqual(exe_of(new), new_file)
                    self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                    "timed out waiting for the new daemon to listen")
                    self.assertEqual(self.unit.request(request_frame(0x20)), ACK)
                    self.assertEqual(self.script("stop").stdout, "Stopping cardlinkd: OK\n")
                else:
                    self.assertEqual(started, "")
                self.assertEqual(self.running_from(folder), [])
                self.port_closes()
                r = self.script("status")
                self.assertEqual((r.returncode, r.stdout), (3, "cardlinkd is not running\n"))
        self.no_sanitizer_report()

    def test_stop_ends_the_daemon_and_never_another_holder_of_the_line(self):
        self.unit = Unit()
        self.daemon_folder("daemon")
        path = self.settings["CARDLINKD"]
        shutil.copy2(sandbox.daemon_path(), path)
        sleep = shutil.which("sleep")

        def holder(folder, name, argv0, deleted):
            """sleep, copied to folder/name, run as argv0 with the line as its
            standard input, as a getty has it."""
            os.mkdir(folder)
            copy = os.path.join(folder, name)
            shutil.copy2(sleep, copy)
            line = os.open("/dev/ttyS0", os.O_RDWR | os.O_NOCTTY)
            try:
                proc = subprocess.Popen([argv0 or copy, "60"], executable=copy, stdin=line,
                                        start_new_session=True)
            finally:
                os.close(line)
            self.addCleanup(self.reap, proc)
            if deleted:
                os.unlink(copy)
            self.assertTrue(wait_until(lambda: has_line(proc.pid), 10))
            return proc

        cases = [  # what else has the line open: its file's name, its argv[0], deleted
            ("a getty left in inittab", "getty", "getty", False),
            ("microcom", "microcom", "microcom", False),
            ("a program of the daemon's name elsewhere", "cardlinkd", None, False),
            ("the same, deleted", "cardlinkd", None, True),
            ("one started through the PATH as cardlinkd", "cardlinkd", "cardlinkd", False),
            ("the same, deleted", "cardlinkd", "cardlinkd", True),
        ]
        for i, (what, name, argv0, deleted) in enumerate(cases):
            with self.case(what, deleted=deleted):
                other = holder(os.path.join(self.work, "other%d" % i), name, argv0, deleted)
                r = self.script("status")
                self.assertEqual((r.returncode, r.stdout), (3, "cardlinkd is not running\n"))
                r = self.script("stop")
                self.assertEqual((r.returncode, r.stdout), (0, "cardlinkd is not running\n"))
                self.assertIsNone(other.poll())

                daemon = self.by_hand(path)
                self.assertTrue(has_line(daemon.pid))
                r = self.script("status")
                self.assertEqual((r.returncode, r.stdout),
                                 (0, "cardlinkd is running (pid %d)\n" % daemon.pid))
                r = self.script("stop")
                self.assertEqual((r.returncode, r.stdout), (0, "Stopping cardlinkd: OK\n"))
                self.assertFalse(alive(daemon.pid))
                self.assertIsNone(other.poll())
                self.assertTrue(has_line(other.pid))
                self.port_closes()
                self.reap(other)
        self.no_sanitizer_report()

    # -- a stop in progress ----------------------------------------------------
    def test_start_during_a_slow_stop_waits_it_out_and_leaves_one_daemon(self):
        self.own_unit_folder()
        self.unit = Unit()
        checking = unit_file("conf", "checking")
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", ":\n")
        # The check holds the daemon's lock, so its stop waits out the check's 5 s bound.
        write_script("CheckCard.sh", "touch %s\nexec sleep 30\n" % checking)
        cases = [  # who stops the daemon, whether what its threads wait in is hidden
            ("the script's stop", False),
            ("SIGTERM by hand", False),
            ("SIGINT by hand", False),
            ("the script's stop", True),
            ("SIGTERM by hand", True),
        ]
        for how, hidden in cases:
            with self.case(how, waits_hidden=hidden):
                if os.path.exists(checking):
                    os.unlink(checking)
                old = self.started_ok(self.script("start"))
                self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                "timed out waiting for the daemon to listen")
                self.unit.wait_reader_ready()
                self.unit.send_reader(card_frame(card_id(0, 12345)))
                self.assertTrue(wait_until(lambda: os.path.exists(checking), 15),
                                "the card check never started")
                if hidden and not hide_waits(old, self.work):
                    self.skipTest("no bind mounts over /proc here")
                stopper = None
                if how == "the script's stop":
                    stopper = self.launch("stop")
                else:
                    os.kill(old, signal.SIGTERM if how == "SIGTERM by hand" else signal.SIGINT)
                self.assertTrue(wait_until(lambda: took_stop_signal(old), 15),
                                "the daemon never took its stop signal")
                during = self.script("status")
                stopping = alive(old)  # the stop has taken no more than its 5 s so far

                new = self.started_ok(self.script("start"))
                self.assertNotEqual(new, old)
                if stopping:
                    self.assertEqual((during.returncode, during.stdout),
                                     (0, "cardlinkd is stopping (pid %d)\n" % old))
                self.assertFalse(alive(old))
                if stopper:
                    out = stopper.communicate(timeout=60)[0]
                    self.assertEqual((stopper.returncode, out), (0, "Stopping cardlinkd: OK\n"))
                self.assertEqual(self.daemons(), [new])
                self.assertEqual(self.pid(), new)  # the stop has not removed the new pidfile
                self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                "timed out waiting for the new daemon to listen")
                self.assertEqual(self.unit.request(request_frame(0x20)), ACK)
                r = self.script("status")
                self.assertEqual((r.returncode, r.stdout),
                                 (0, "cardlinkd is running (pid %d)\n" % new))
                r = self.script("stop")
                self.assertEqual((r.returncode, r.stdout), (0, "Stopping cardlinkd: OK\n"))
                self.assertEqual(self.daemons(), [])
                self.port_closes()
        self.no_sanitizer_report()

    def test_a_daemon_stopped_by_a_signal_is_continued_to_its_stop(self):
        self.own_unit_folder()
        self.unit = Unit()
        cases = [  # the command, whether a stop signal already waits for the stopped daemon
            ("restart", False),
            ("restart", True),
            ("stop", False),
        ]
        for i, (command, pending) in enumerate(cases):
            with self.case(command=command, stop_signal_pending=pending):
                old = self.started_ok(self.script("start"))
                self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                "timed out waiting for the daemon to listen")
                with self.unit.connect() as s:
                    self.assertEqual(self.unit.request(set_card(i, 0, 70 + i), s), ACK)
                os.kill(old, signal.SIGSTOP)
                self.assertTrue(wait_until(lambda: process_state(old) == "T", 10))
                if pending:
                    os.kill(old, signal.SIGTERM)
                else:
                    r = self.script("start")
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn("cardlinkd: pid %d is stopped by a signal" % old, r.stdout)
                    self.assertEqual(self.daemons(), [old])

                r = self.script(command)
                self.assertEqual(r.returncode, 0, r.stdout)
                stopped, started = r.stdout.split("\n", 1)
                self.assertEqual(stopped, "Stopping cardlinkd: OK")
                self.assertFalse(alive(old))
                # Ended by its stop signal, not killed: it saved what it had acknowledged.
                self.assertEqual(read(AUTH_FILE).split(b"\n")[i], card(0, 70 + i))
                if command == "restart":
                    new = self.started_ok(subprocess.CompletedProcess([], 0, started))
                    self.assertEqual(self.daemons(), [new])
                    self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                    "timed out waiting for the new daemon to listen")
                    self.assertEqual(self.unit.request(request_frame(0x20)), ACK)
                    self.assertEqual(self.script("stop").stdout, "Stopping cardlinkd: OK\n")
                self.assertEqual(self.daemons(), [])
                self.port_closes()
        self.no_sanitizer_report()

    def test_stop_kills_a_daemon_that_its_stop_signals_do_not_end(self):
        self.unit = Unit()
        folder = self.daemon_folder("deaf")
        # A copy of BusyBox as the daemon's file, so the script takes it for the
        # daemon: a shell that ignores SIGTERM and SIGINT and holds the line.
        shutil.copy2(os.path.realpath(self.busybox), self.settings["CARDLINKD"])
        for how in ("by the pidfile", "by the line"):
            with self.case(found=how):
                line = os.open("/dev/ttyS0", os.O_RDWR | os.O_NOCTTY)
                try:
                    deaf = subprocess.Popen(
                        ["sh", "-c", "trap '' TERM INT; while :; do read -r _; done"],
                        executable=self.settings["CARDLINKD"], stdin=subprocess.PIPE,
                        stdout=line, start_new_session=True)
                finally:
                    os.close(line)
                self.addCleanup(self.reap, deaf)
                self.assertTrue(wait_until(lambda: ignores(deaf.pid, signal.SIGINT), 10))
                if how == "by the pidfile":
                    write_text(self.pidfile, "%d\n" % deaf.pid)
                r = self.script("status")
                self.assertEqual(r.returncode, 0, r.stdout)
                # No thread of it waits for a stop signal, as the daemon's does:
                # stopping, where the kernel names what threads wait in.
                self.assertRegex(r.stdout, r"^cardlinkd is (running|stopping) \(pid %d\)\n$"
                                 % deaf.pid)
                r = self.script("stop")
                self.assertEqual((r.returncode, r.stdout), (0, "Stopping cardlinkd: OK\n"))
                self.assertEqual(deaf.wait(5), -signal.SIGKILL)
                self.assertEqual(self.running_from(folder), [])
                self.assertFalse(os.path.exists(self.pidfile))

    def test_log_is_line_buffered_where_stdbuf_is(self):
        stdbuf = need("stdbuf", "coreutils")
        # stdbuf on the PATH, LINE_BUFFERED in the defaults file, lines before any flush
        cases = [(True, None, True), (True, "no", False), (False, None, False)]
        self.unit = Unit()
        for i, (with_stdbuf, setting, by_line) in enumerate(cases):
            with self.subTest(stdbuf=with_stdbuf, LINE_BUFFERED=setting):
                link = os.path.join(self.bin, "stdbuf")
                if with_stdbuf and not os.path.exists(link):
                    os.symlink(stdbuf, link)
                elif not with_stdbuf and os.path.exists(link):
                    os.unlink(link)
                logfile = os.path.join(self.work, "case%d.log" % i)
                self.settings.update(LOGFILE=logfile, LINE_BUFFERED=setting)
                pid = self.started_ok(self.script("start"))
                self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                "timed out waiting for the daemon to listen")
                time.sleep(0.3)
                if by_line:
                    self.assertIn("Waiting for incoming connections...\n", self.log(logfile))
                else:
                    self.assertEqual(self.log(logfile), "")
                self.assertEqual(self.script("stop").returncode, 0)
                self.assertFalse(runs_daemon(pid))
                self.assertTrue(wait_until(lambda: not sandbox.listening(1888), 5),
                                "timed out waiting for the port to close")

    # -- LOG=syslog, the default ---------------------------------------------
    def system_log(self):
        """Starts BusyBox's syslogd and has the script log to it. Debian's
        BusyBox builds syslogd without file rotation (-s, -b), so the bound
        here is its other one: a 64 KiB ring in shared memory (-C), read with
        logread. The ring's key is fixed, so syslogd gets an IPC namespace of
        its own, and the script and logread run in it. Returns a function
        that gives the daemon's lines as (priority, text) pairs, and the
        ring's size in bytes."""
        busybox = self.busybox
        syslogd = subprocess.Popen(["unshare", "--ipc", busybox, "syslogd", "-n", "-C64"])
        self.addCleanup(syslogd.wait)
        self.addCleanup(syslogd.kill)
        self.assertTrue(wait_until(lambda: os.path.exists("/dev/log"), 10),
                        "syslogd never made /dev/log")
        self.around = ["nsenter", "--ipc=/proc/%d/ns/ipc" % syslogd.pid]
        self.settings.update(LOG="syslog", LOGFILE=None)

        def lines():
            ring = run(self.around + [busybox, "logread"])
            found = re.findall(r"^\S+ +\d+ [\d:]+ \S+ (\S+) cardlinkd: (.*)$", ring, re.M)
            return found, len(ring.encode("latin-1", "replace"))
        return lines

    def nothing_left_behind(self):
        self.assertTrue(wait_until(lambda: not self.left_behind(), 5), self.left_behind())

    def test_system_log_stays_bounded_and_keeps_the_last_lines(self):
        lines = self.system_log()
        self.unit = Unit()
        self.started_ok(self.script("start"))
        self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                        "timed out waiting for the daemon to listen")
        # Its close flushes the start-up lines.
        self.assertEqual(self.unit.request(request_frame(0x20)), ACK)
        self.assertTrue(wait_until(lambda: ("daemon.info", "Client disconnected") in lines()[0],
                                   15), lines())
        start_up = [("daemon.info", t) for t in
                    ("Socket created", "bind done", "Waiting for incoming connections...")]
        found = lines()[0]
        at = found.index(start_up[0])
        self.assertEqual(found[at:at + 3], start_up)

        # A hostile peer: 10^5 messages, some 7 MB of log, far past the ring.
        flood = socket.create_connection(("127.0.0.1", 1888), timeout=60)
        replies = threading.Thread(target=lambda: [None for _ in iter(lambda: flood.recv(65536),
                                                                      b"")])
        replies.start()
        frame = request_frame(0x20)
        for _ in range(1000):
            flood.sendall(frame * 100)
        flood.shutdown(socket.SHUT_WR)
        replies.join(120)  # the daemon has taken it all once it closes its end
        flood.close()
        last = request_frame(0x86, 0x5A)
        self.assertEqual(self.unit.request(last), ACK)

        last_lines = [("daemon.info", text) for text in
                      (dump_line(last).rstrip("\n"), "rfid client_message[0]=0x7E",
                       "rfid cmd=86", "rfid get Reset Anti-pass-back, return ack",
                       "Client disconnected")]

        def handler_lines():
            # The listener's lines may come before or among the handler's.
            return [line for line in lines()[0] if line[1] not in LISTENER_LINES]
        self.assertTrue(wait_until(lambda: handler_lines()[-5:] == last_lines, 60), lines())
        size = lines()[1]
        self.assertGreater(size, 60 * 1024)  # the flood filled the ring
        self.assertLess(size, 64 * 1024 + 1024)  # and no more than a line past it

        r = self.script("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "Stopping cardlinkd: OK\n"))
        self.nothing_left_behind()
        self.assertFalse(os.path.exists(self.pidfile))

    def test_system_log_takes_standard_error_at_error_priority(self):
        lines = self.system_log()
        self.unit = Unit()
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", 1888))
        holder.listen(1)
        self.started_ok(self.script("start"))
        self.assertTrue(wait_until(lambda: ("daemon.err",
                                            "bind failed. Error: "
                                            + c_error_text(errno.EADDRINUSE))
                                   in lines()[0], 15), lines())
        self.assertEqual(self.script("stop").returncode, 0)
        self.nothing_left_behind()

    def test_failed_start_shows_the_system_log(self):
        self.system_log()
        self.unit = Unit(wire=None)
        r = self.script("start")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertTrue(r.stdout.startswith("Starting cardlinkd: FAIL, see the system log:\n"),
                        r.stdout)
        self.assertIn("cardlinkd: Error opening serial port /dev/ttyS0... exiting", r.stdout)
        self.nothing_left_behind()

    def test_shellcheck_is_clean(self):
        shellcheck = need("shellcheck", "shellcheck")
        result = subprocess.run([shellcheck, "--shell=sh", "--severity=style", INIT_SCRIPT],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    e2e.main()
