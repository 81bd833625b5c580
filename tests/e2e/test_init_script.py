"""packaging/S50cardlinkd under BusyBox, starting and stopping the real daemon."""
from e2e import *  # noqa: F401,F403
import e2e

import re
import shutil
import signal
import subprocess
import tempfile
import time

from kit import PACKAGING, need, read_text, run, write_text

INIT_SCRIPT = os.path.join(PACKAGING, "S50cardlinkd")


def runs_daemon(pid):
    """True while pid is a live process of the built daemon (not a zombie, not reused)."""
    try:
        return os.readlink("/proc/%d/exe" % pid) == os.path.realpath(sandbox.daemon_path())
    except OSError:
        return False


class InitScript(unittest.TestCase):
    """packaging/S50cardlinkd run by BusyBox's sh with only BusyBox on the PATH."""

    def setUp(self):
        busybox = need("busybox", "busybox")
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
        self.unit = None
        self.addCleanup(self.end_daemons)

    def end_daemons(self):
        # Started in the background they are no children of ours, but they
        # live in our private mount namespace: a daemon, or a shell meant to
        # become one, there is one this test started.
        ours = os.readlink("/proc/self/ns/mnt")
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == os.getpid():
                continue
            pid = int(name)
            try:
                if os.readlink("/proc/%d/ns/mnt" % pid) != ours:
                    continue
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    shell = b"log=$1" in f.read()
            except OSError:
                continue
            if shell or runs_daemon(pid):
                os.kill(pid, signal.SIGKILL)
        if self.unit:
            self.unit.close()

    def script(self, command, **settings):
        env = {"PATH": self.bin, "HOME": "/", "TZ": "UTC", "CARDLINKD": sandbox.daemon_path(),
               "PIDFILE": self.pidfile, "LOGFILE": self.logfile,
               "CARDLINKD_DEFAULTS": self.defaults,
               # stdbuf preloads its library, which ASan builds would refuse.
               "ASAN_OPTIONS": "verify_asan_link_order=0"}
        env.update(settings)
        env = {k: v for k, v in env.items() if v is not None}
        result = subprocess.run([os.path.join(self.bin, "sh"), INIT_SCRIPT, command], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=60, cwd=self.work)
        return result

    def pid(self):
        return int(read_text(self.pidfile))

    def started_ok(self, result):
        """The pid that start reported, checked against the pidfile and the process."""
        self.assertEqual(result.returncode, 0, result.stdout)
        match = re.fullmatch(r"Starting cardlinkd: OK \(pid (\d+)\)\n", result.stdout)
        self.assertTrue(match, result.stdout)
        pid = int(match.group(1))
        self.assertEqual(self.pid(), pid)
        self.assertTrue(runs_daemon(pid))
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
        cases = [
            ({"LOGFILE": os.path.join(missing, "log")}, "cannot append to "),
            ({"PIDFILE": os.path.join(missing, "pid")}, "cannot write "),
            ({"CARDLINKD": os.path.join(missing, "cardlinkd")}, "is not an executable file"),
        ]
        for settings, message in cases:
            with self.subTest(settings=settings):
                r = self.script("start", **settings)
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
                # Settings come from the defaults file too.
                logfile = os.path.join(self.work, "case%d.log" % i)
                write_text(self.defaults, "LOGFILE=%s\n" % logfile +
                      ("LINE_BUFFERED=%s\n" % setting if setting else ""))
                pid = self.started_ok(self.script("start", LOGFILE=None))
                self.assertTrue(wait_until(lambda: sandbox.listening(1888), 20),
                                "timed out waiting for the daemon to listen")
                time.sleep(0.3)
                if by_line:
                    self.assertIn("Waiting for incoming connections...\n", self.log(logfile))
                else:
                    self.assertEqual(self.log(logfile), "")
                self.assertEqual(self.script("stop", LOGFILE=None).returncode, 0)
                self.assertFalse(runs_daemon(pid))
                self.assertTrue(wait_until(lambda: not sandbox.listening(1888), 5),
                                "timed out waiting for the port to close")

    def test_shellcheck_is_clean(self):
        shellcheck = need("shellcheck", "shellcheck")
        result = subprocess.run([shellcheck, "--shell=sh", "--severity=style", INIT_SCRIPT],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    e2e.main()
