from cardlink_test.e2e import *  # noqa: F401,F403  (gives unittest, CARDSIM, ROOT, ...)
from cardlink_test import e2e

import datetime
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

SOURCE = os.path.join(ROOT, "unit")
SCRIPTS = ("CheckCard.sh", "RFIDControl.sh", "rfid_short.sh", "relay.sh")
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


class UnitCopy:
    """A private copy of unit/, in a folder whose name has a blank in it."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="cardlink-unit-")
        self.dir = os.path.join(self.top, "unit copy")
        shutil.copytree(SOURCE, self.dir, symlinks=True)
        self.conf = os.path.join(self.dir, "conf")

    def close(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def script(self, name):
        return os.path.join(self.dir, "sbin", name)

    def path(self, name):
        return os.path.join(self.conf, name)

    def write(self, name, text):
        os.makedirs(self.conf, exist_ok=True)
        with open(self.path(name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def run(self, name, *args, env=None, cwd=None, timeout=20):
        return subprocess.run([self.script(name)] + list(args), capture_output=True,
                              text=True, env=env, cwd=cwd or self.top,
                              stdin=subprocess.DEVNULL, timeout=timeout)

    def start(self, name, *args, env=None):
        return subprocess.Popen([self.script(name)] + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                text=True, env=env, cwd=self.top)


def local_now(env_tz):
    """Now in the zone TZ names, for zones written as a POSIX TZ string."""
    old = os.environ.get("TZ")
    os.environ["TZ"] = env_tz
    time.tzset()
    try:
        return datetime.datetime.fromtimestamp(time.time())
    finally:
        if old is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = old
        time.tzset()


class UnitCase(unittest.TestCase):
    def setUp(self):
        self.unit = UnitCopy()
        self.addCleanup(self.unit.close)

    def fresh_unit(self):
        unit = UnitCopy()
        self.addCleanup(unit.close)
        return unit

    def assert_recent(self, stamp, tz, slack=120):
        when = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
        self.assertLess(abs((when - local_now(tz)).total_seconds()), slack, stamp)


class CheckCard(UnitCase):
    AUTH = "0000112345\n0000099999\n\n6553565535\n0000012345 \nlast-without-newline"

    def test_only_whole_listed_lines_are_ok(self):
        self.unit.write("rfid_auth", self.AUTH)
        cases = [
            ("0000112345", True),
            ("0000099999", True),
            ("6553565535", True),
            ("last-without-newline", True),
            ("0000012345 ", True),     # a whole line, blank and all
            ("0000012345", False),
            ("000011234", False),      # a prefix
            ("00001123455", False),
            ("1123", False),           # a part inside
            (" 0000112345", False),
            ("0000112346", False),
            ("", False),               # must not match the blank line
            # Arguments that would match as patterns or options.
            (".*", False),
            ("000011234.", False),
            ("0000[0-9]12345", False),
            ("^0000112345$", False),
            ("*", False),
            ("-v", False),
            ("-x", False),
            ("-e", False),
            ("--", False),
            ("-", False),
            ("\\", False),
            ("junk\n0000112345", False),   # grep would read two numbers
            ("0000112345\n", False),
            ("\n", False),
            ("$(touch owned)", False),
            ("0000112345; echo OK", False),
        ]
        for card, listed in cases:
            with self.subTest(card=card):
                result = self.unit.run("CheckCard.sh", card)
                self.assertEqual(result.stdout, "OK\n" if listed else "Error: unknown card\n")
        self.assertFalse(os.path.exists(os.path.join(self.unit.top, "owned")))

    def test_no_list_means_no_card(self):
        cases = [
            ("no conf folder at all", None),
            ("no rfid_auth file", {}),
            ("an empty rfid_auth", {"rfid_auth": ""}),
            ("rfid_auth is a folder", "dir"),
        ]
        for label, layout in cases:
            with self.subTest(label):
                unit = self.fresh_unit()
                shutil.rmtree(unit.conf, ignore_errors=True)
                if layout is not None:
                    os.makedirs(unit.conf)
                if layout == "dir":
                    os.makedirs(unit.path("rfid_auth"))
                elif layout:
                    for name, text in layout.items():
                        unit.write(name, text)
                for card in ("0000112345", ""):
                    result = unit.run("CheckCard.sh", card)
                    self.assertEqual(result.stdout, "Error: unknown card\n")

    def test_no_argument_at_all(self):
        self.unit.write("rfid_auth", self.AUTH)
        self.assertEqual(self.unit.run("CheckCard.sh").stdout, "Error: unknown card\n")

    def test_the_list_is_found_from_the_scripts_own_place(self):
        self.unit.write("rfid_auth", "0000112345\n")
        # A decoy unit folder around the working directory lists a different card.
        decoy = os.path.join(self.unit.top, "decoy")
        os.makedirs(os.path.join(decoy, "sbin"))
        os.makedirs(os.path.join(decoy, "conf"))
        with open(os.path.join(decoy, "conf", "rfid_auth"), "w") as f:
            f.write("0000099999\n")
        cwd = os.path.join(decoy, "sbin")
        for card, want in (("0000112345", "OK\n"), ("0000099999", "Error: unknown card\n")):
            with self.subTest(card=card):
                self.assertEqual(self.unit.run("CheckCard.sh", card, cwd=cwd).stdout, want)

    def test_run_as_the_daemon_runs_it(self):
        self.unit.write("rfid_auth", "0000112345\n")
        line = "'%s' 0000112345" % self.unit.script("CheckCard.sh")
        result = subprocess.run(["/bin/sh", "-c", line], capture_output=True, text=True,
                                cwd="/", timeout=20)
        self.assertEqual(result.stdout, "OK\n")

    def test_it_ends_at_once_with_stdin_left_open(self):
        self.unit.write("rfid_auth", "0000112345\n")
        proc = subprocess.Popen([self.unit.script("CheckCard.sh"), "0000112345"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            proc.wait(timeout=5)
            self.assertEqual(proc.stdout.read(), "OK\n")
        finally:
            proc.stdin.close()
            proc.stdout.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()


class RFIDControl(UnitCase):
    def control(self, word, unit=None):
        result = (unit or self.unit).run("RFIDControl.sh", word)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_check_reads_the_stored_state(self):
        cases = [
            (None, "ENABLE\n"),
            ("DISABLE\n", "DISABLE\n"),
            ("DISABLE", "DISABLE\n"),
            ("DISABLE\nENABLE\n", "DISABLE\n"),
            ("ENABLE\n", "ENABLE\n"),
            ("", "ENABLE\n"),
            ("disable\n", "ENABLE\n"),
            ("DISABLED\n", "ENABLE\n"),
            ("ENABLE\nDISABLE\n", "ENABLE\n"),
            ("garbage\n", "ENABLE\n"),
        ]
        for content, want in cases:
            with self.subTest(content=content):
                unit = self.fresh_unit()
                if content is not None:
                    unit.write("rfid_state", content)
                self.assertEqual(self.control("CHECK", unit), want)

    def test_the_state_persists_between_runs(self):
        steps = [
            ("CHECK", "ENABLE"),
            ("DISABLE", "DISABLE"),
            ("CHECK", "DISABLE"),
            ("CHECK", "DISABLE"),
            ("DISABLE", "DISABLE"),
            ("ENABLE", "ENABLE"),
            ("CHECK", "ENABLE"),
            ("DISABLE", "DISABLE"),
            ("CHECK", "DISABLE"),
        ]
        for i, (word, want) in enumerate(steps):
            with self.subTest(step=i, word=word):
                self.assertEqual(self.control(word), want + "\n")
                if word != "CHECK":
                    self.assertEqual(self.unit.read("rfid_state").splitlines()[0], word)
        # No temporary file is left beside it.
        left = [n for n in os.listdir(self.unit.conf) if n != ".gitkeep"]
        self.assertEqual(left, ["rfid_state"])  # no temporary left behind

    def test_a_change_replaces_the_file_whole(self):
        self.unit.write("rfid_state", "ENABLE\n")
        # A second name for the old file: rewriting in place would show through it.
        old = os.path.join(self.unit.top, "old_state")
        os.link(self.unit.path("rfid_state"), old)
        self.assertEqual(self.control("DISABLE"), "DISABLE\n")
        with open(old) as f:
            self.assertEqual(f.read(), "ENABLE\n")
        self.assertNotEqual(os.stat(old).st_ino, os.stat(self.unit.path("rfid_state")).st_ino)

    def test_a_unit_without_conf_gets_one(self):
        shutil.rmtree(self.unit.conf, ignore_errors=True)
        self.assertEqual(self.control("DISABLE"), "DISABLE\n")
        self.assertEqual(self.control("CHECK"), "DISABLE\n")

    def test_anything_else_is_a_usage_error(self):
        cases = [[], ["check"], ["enable"], ["disable"], [""], ["STATUS"], ["CHECK", "x"],
                 ["DISABLE", "now"], [" CHECK"], ["-h"]]
        for args in cases:
            with self.subTest(args=args):
                result = self.unit.run("RFIDControl.sh", *args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn("usage", result.stderr.lower())
                self.assertFalse(os.path.exists(self.unit.path("rfid_state")))


class SwipeLog(UnitCase):
    def test_each_swipe_appends_a_dated_line(self):
        for tz in ("UTC0", "XST-9", "YST5"):
            with self.subTest(tz=tz):
                unit = self.fresh_unit()
                env = dict(os.environ, TZ=tz)
                for card in ("0000112345", "6553565535"):
                    result = unit.run("rfid_short.sh", card, env=env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, "")
                lines = unit.read("swipes.log").split("\n")
                self.assertEqual(lines[-1], "", "the log must end with a newline")
                self.assertEqual(len(lines), 3, lines)
                for line, card in zip(lines, ("0000112345", "6553565535")):
                    match = re.fullmatch("(%s) (.*)" % STAMP, line)
                    self.assertIsNotNone(match, line)
                    self.assertEqual(match.group(2), card)
                    self.assert_recent(match.group(1), tz)

    def test_earlier_lines_are_kept(self):
        self.unit.write("swipes.log", "2020-01-01 00:00:00 0000000001\n")
        self.unit.run("rfid_short.sh", "0000112345")
        lines = self.unit.read("swipes.log").splitlines()
        self.assertEqual(lines[0], "2020-01-01 00:00:00 0000000001")
        self.assertRegex(lines[1], "^%s 0000112345$" % STAMP)

    def test_an_odd_argument_still_makes_one_line(self):
        for card in ("a\nb", "x\r\ny", "$(touch owned)", "-n", "%s%d"):
            with self.subTest(card=card):
                unit = self.fresh_unit()
                unit.run("rfid_short.sh", card)
                self.assertEqual(unit.read("swipes.log").count("\n"), 1)
                self.assertFalse(os.path.exists(os.path.join(unit.top, "owned")))
                if "\n" not in card and "\r" not in card:
                    self.assertRegex(unit.read("swipes.log"), "^%s %s\n$" % (STAMP, re.escape(card)))

    def test_a_unit_without_conf_gets_one(self):
        shutil.rmtree(self.unit.conf, ignore_errors=True)
        self.unit.run("rfid_short.sh", "0000112345")
        self.assertRegex(self.unit.read("swipes.log"), "^%s 0000112345\n$" % STAMP)


class LogBound(UnitCase):
    """conf/ holds the card list: the samples' own logs must not fill it."""

    def run_with(self, shell, unit, name, *args):
        return subprocess.run(shell + [unit.script(name)] + list(args), capture_output=True,
                              text=True, cwd=unit.top, stdin=subprocess.DEVNULL, timeout=20)

    def test_a_log_at_64_kib_becomes_the_one_older_copy(self):
        shells = [["/bin/sh"]] + ([["busybox", "sh"]] if shutil.which("busybox") else [])
        logs = [("rfid_short.sh", "swipes.log", ["0000112345"], "0000112345"),
                ("relay.sh", "relay.log", [], "relay pulse")]
        old_line = "2020-01-01 00:00:00 x\n"
        for shell in shells:
            for name, log, args, text in logs:
                # (size before, rotated)
                for size, rotated in ((65535, False), (65536, True), (200000, True)):
                    with self.subTest(shell=shell[0], script=name, size=size):
                        unit = self.fresh_unit()
                        unit.write("relay_seconds", "0\n")
                        before = (old_line * (size // len(old_line) + 1))[:size]
                        unit.write(log, before)
                        unit.write(log + ".1", "the older copy\n")
                        result = self.run_with(shell, unit, name, *args)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(result.stderr, "")
                        now = unit.read(log)
                        if rotated:
                            self.assertEqual(unit.read(log + ".1"), before)
                            self.assertRegex(now, "^%s %s\n$" % (STAMP, text))
                        else:
                            self.assertEqual(unit.read(log + ".1"), "the older copy\n")
                            self.assertTrue(now.startswith(before))
                            self.assertRegex(now[size:], "^%s %s\n$" % (STAMP, text))

    def test_a_busy_door_stays_within_the_bound(self):
        unit = self.unit
        line = len("2026-01-01 00:00:00 0000112345\n")
        unit.write("swipes.log", "x" * 65000)
        for _ in range(60):
            self.assertEqual(unit.run("rfid_short.sh", "0000112345").returncode, 0)
        self.assertLessEqual(os.path.getsize(unit.path("swipes.log")), 65536 + line)
        self.assertLessEqual(os.path.getsize(unit.path("swipes.log.1")), 65536 + line)
        self.assertEqual(sorted(set(os.listdir(unit.conf)) - {".gitkeep"}),
                         ["swipes.log", "swipes.log.1"])


class Relay(UnitCase):
    def gpio(self, unit=None, first_line=None):
        unit = unit or self.unit
        value = os.path.join(unit.top, "gpio-value")
        with open(value, "w") as f:
            f.write("0\n")
        unit.write("relay_gpio", (first_line or value) + "\nignored\n")
        return value

    def read_value(self, path):
        with open(path) as f:
            return f.read().strip()

    def test_without_a_gpio_it_logs_the_pulse(self):
        cases = [
            ("no relay_gpio", None),
            ("empty relay_gpio", ""),
            ("relay_gpio names no file", "/nonexistent/gpio/value\n"),
        ]
        for label, content in cases:
            with self.subTest(label):
                unit = self.fresh_unit()
                if content is not None:
                    unit.write("relay_gpio", content)
                env = dict(os.environ, TZ="XST-9")
                for _ in range(2):
                    result = unit.run("relay.sh", env=env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, "")
                lines = unit.read("relay.log").splitlines()
                self.assertEqual(len(lines), 2, lines)
                for line in lines:
                    match = re.fullmatch("(%s) relay pulse" % STAMP, line)
                    self.assertIsNotNone(match, line)
                    self.assert_recent(match.group(1), "XST-9")

    def test_a_unit_without_conf_gets_one(self):
        shutil.rmtree(self.unit.conf, ignore_errors=True)
        self.unit.run("relay.sh")
        self.assertRegex(self.unit.read("relay.log"), "^%s relay pulse\n$" % STAMP)

    def test_a_pulse_ends_with_the_gpio_at_0(self):
        value = self.gpio()
        self.unit.write("relay_seconds", "0\n")
        started = time.monotonic()
        result = self.unit.run("relay.sh")
        self.assertLess(time.monotonic() - started, 2.5)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(self.read_value(value), "0")
        self.assertFalse(os.path.exists(self.unit.path("relay.log")))

    def test_the_gpio_holds_1_during_the_pulse(self):
        value = self.gpio()
        self.unit.write("relay_seconds", "1\n")
        proc = self.unit.start("relay.sh")
        self.addCleanup(proc.communicate)
        started = time.monotonic()
        self.assertTrue(wait_until(lambda: self.read_value(value) == "1", 0.8, 0.02),
                        "never saw the relay energised")
        time.sleep(max(0.0, 0.5 - (time.monotonic() - started)))
        self.assertEqual(self.read_value(value), "1", "let go too early")
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertEqual(self.read_value(value), "0")

    def test_the_pulse_length_comes_from_relay_seconds(self):
        cases = [
            (None, 3),
            ("0\n", 0),
            ("2\n", 2),
            ("2", 2),
            ("1\n9\n", 1),
            ("", 3),
            ("abc\n", 3),
            ("-1\n", 3),
            ("+1\n", 3),
            ("1.5\n", 3),
            ("1e0\n", 3),
            ("2x\n", 3),
            ("$(echo 0)\n", 3),
        ]
        # All at once, each in its own unit, so the 3 s defaults add up only once.
        runs = []
        for content, want in cases:
            unit = self.fresh_unit()
            value = self.gpio(unit)
            if content is not None:
                unit.write("relay_seconds", content)
            runs.append((content, want, value, time.monotonic(), unit.start("relay.sh")))
        ended = {}

        def all_ended():
            for i, run in enumerate(runs):
                if i not in ended and run[4].poll() is not None:
                    ended[i] = time.monotonic()
            return len(ended) == len(runs)
        wait_until(all_ended, 30, 0.01)
        for i, (content, want, value, started, proc) in enumerate(runs):
            with self.subTest(relay_seconds=content):
                out, err = proc.communicate(timeout=30)
                self.assertIn(i, ended, "still pulsing")
                took = ended[i] - started
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(out, "")
                self.assertGreaterEqual(took, want - 0.2)
                self.assertLess(took, want + 1.5)
                self.assertEqual(self.read_value(value), "0")

    def test_a_stopped_pulse_still_locks_the_door(self):
        value = self.gpio()
        self.unit.write("relay_seconds", "30\n")
        proc = self.unit.start("relay.sh")
        self.addCleanup(proc.communicate)
        wait_until(lambda: self.read_value(value) == "1", 5, 0.02)
        self.assertEqual(self.read_value(value), "1")
        time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        started = time.monotonic()
        proc.wait(timeout=10)
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(self.read_value(value), "0")

    def without_flock(self, unit):
        """A PATH with every program of this one but flock."""
        folder = os.path.join(unit.top, "bin")
        os.mkdir(folder)
        for where in os.environ["PATH"].split(os.pathsep):
            if not os.path.isdir(where):
                continue
            for name in os.listdir(where):
                link = os.path.join(folder, name)
                if name != "flock" and not os.path.lexists(link):
                    os.symlink(os.path.join(where, name), link)
        return folder

    def test_a_pulse_during_a_pulse_keeps_the_door_open_to_its_own_end(self):
        for lock in ("flock", "mkdir"):
            with self.subTest(lock=lock):
                unit = self.fresh_unit()
                value = self.gpio(unit)
                unit.write("relay_seconds", "3\n")
                env = None
                if lock == "mkdir":
                    env = dict(os.environ, PATH=self.without_flock(unit))
                first = unit.start("relay.sh", env=env)
                self.addCleanup(first.communicate)
                self.assertTrue(wait_until(lambda: self.read_value(value) == "1", 5, 0.02))
                time.sleep(1)
                second = unit.start("relay.sh", env=env)
                self.addCleanup(second.communicate)
                started = time.monotonic()
                self.assertEqual(first.wait(timeout=10), 0)
                self.assertEqual(self.read_value(value), "1", "the first pulse's end relocked")
                self.assertEqual(second.wait(timeout=10), 0)
                self.assertGreaterEqual(time.monotonic() - started, 3 - 0.2)
                self.assertEqual(self.read_value(value), "0")
                self.assertFalse(os.path.exists(unit.path("relay.lock.d")), "a lock left behind")

    def test_it_ignores_arguments(self):
        value = self.gpio()
        self.unit.write("relay_seconds", "0\n")
        result = self.unit.run("relay.sh", "0000112345", "extra")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read_value(value), "0")


class Shipping(unittest.TestCase):
    def test_the_four_scripts_are_executable_sh_with_a_header(self):
        for name in SCRIPTS:
            with self.subTest(script=name):
                path = os.path.join(SOURCE, "sbin", name)
                mode = os.stat(path).st_mode
                self.assertTrue(mode & stat.S_IXUSR and mode & stat.S_IXGRP and mode & stat.S_IXOTH,
                                oct(mode))
                with open(path) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[0], "#!/bin/sh")
                self.assertTrue(lines[1].startswith("# " + name), lines[1])

    def test_shellcheck_is_clean(self):
        shellcheck = shutil.which("shellcheck")
        if not shellcheck:
            if os.environ.get("CI"):
                self.fail("shellcheck is not installed (apt-get install shellcheck)")
            self.skipTest("shellcheck is not installed; apt-get install shellcheck to run this")
        sbin = os.path.join(SOURCE, "sbin")
        paths = sorted(os.path.join(sbin, name) for name in os.listdir(sbin))
        self.assertTrue(paths)
        result = subprocess.run([shellcheck, "--shell=sh", "--severity=style"] + paths,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    e2e.main()
