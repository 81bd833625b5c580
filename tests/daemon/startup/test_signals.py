"""What the daemon's starter hands down (signal actions, a logger on its
output) and a notification script that does not end."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import signal
import subprocess
import sys
import time

CHECK_ANSWER = unit_file("conf", "check_answer")
CONTROL_ANSWER = unit_file("conf", "control_answer")
HANG = unit_file("conf", "notify_hangs")  # present: the notification sleeps that long
BEEP = unit_file("conf", "beep")  # present: the notification starts a beep that long
BEEP_PID = unit_file("conf", "beep_pid")
EXAMPLE = bytes.fromhex("040C02200000003930010000")  # card 0000112345
KILLED = "card notification: no end within 5000 ms, killed\n"
STANDARD = (1 << 31) - 1  # signals 1 to 31; the C library keeps some above


def handed_down(**actions):
    """A prefix that starts the daemon with these signal actions, as a parent
    hands them down through exec, e.g. handed_down(SIGCHLD="SIG_IGN").
    Python ignores SIGPIPE and SIGXFSZ for itself: both default unless given."""
    actions = dict({"SIGPIPE": "SIG_DFL", "SIGXFSZ": "SIG_DFL"}, **actions)
    code = ("import os, signal, sys\n"
            "for name, action in %r:\n"
            "    signal.signal(getattr(signal, name), getattr(signal, action))\n"
            "os.execvp(sys.argv[1], sys.argv[1:])\n" % sorted(actions.items()))
    return [sys.executable, "-c", code]


def signal_masks(text):
    """SigIgn and SigBlk of a /proc/PID/status text, signals 1 to 31."""
    fields = dict(line.split(":", 1) for line in text.split("\n") if ":" in line)
    return {k: int(fields[k], 16) & STANDARD for k in ("SigIgn", "SigBlk")}


def bit(sig):
    return 1 << (sig - 1)


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def sleeping(pattern):
    return subprocess.run(["pgrep", "-f", pattern], stdout=subprocess.DEVNULL).returncode == 0


def unit_scripts():
    """Scripts that note each call: the card check accepts the numbers listed
    in rfid_auth, the reading switch answers what CONTROL_ANSWER holds (and
    notes it), the notification hangs while HANG exists and starts a long beep
    while BEEP does."""
    write_script("RFIDControl.sh", 'a=$(cat %s 2>/dev/null || echo ENABLE)\n'
                 'echo "control $1 $a" >> %s\necho "$a"\n' % (CONTROL_ANSWER, CALLS))
    write_script("CheckCard.sh", 'echo "check $1" >> %s\n'
                 'if grep -qx "$1" %s 2>/dev/null; then echo OK; else echo "Error: unknown card"; fi\n'
                 % (CALLS, AUTH))
    write_script("rfid_short.sh", 'echo "notify $1" >> %s\n'
                 'if [ -e %s ]; then sleep "$(cat %s)"; exit; fi\n'
                 'if [ -e %s ]; then sleep "$(cat %s)" >/dev/null 2>&1 & echo $! > %s; fi\n'
                 % (CALLS, HANG, HANG, BEEP, BEEP, BEEP_PID))


class SignalCase(unittest.TestCase):
    def setUp(self):
        # A folder of its own, so that cases run in one process don't share files.
        sandbox.fresh_unit_folder()
        self.addCleanup(subprocess.run, ["umount", "-l", "/mnt"], check=True)
        unit_scripts()
        self.beeps = []
        self.addCleanup(self.end_beeps)

    def end_beeps(self):
        for pid in self.beeps:
            if running(pid):
                os.kill(pid, signal.SIGKILL)

    def start(self, prefix=(), stdout=None):
        self.unit = Unit()
        self.addCleanup(self.unit.close)
        self.unit.start(prefix=prefix, stdout=stdout)
        self.unit.wait_reader_ready()
        self.sock = self.unit.connect()
        self.addCleanup(self.sock.close)
        return self.unit

    def swipe(self, frame, timeout=30):
        """Presents a frame; returns the event report and the seconds it took,
        having removed the event."""
        started = time.monotonic()
        self.unit.send_reader(frame)
        report = wait_until(lambda: polled_event(self.unit, self.sock), timeout)
        took = time.monotonic() - started
        self.assertTrue(report, "no event after %d s; calls: %r; stderr: %r"
                        % (timeout, calls(), self.unit.err()))
        self.assertEqual(self.unit.request(REMOVE, self.sock), ACK)
        return report, took

    def beep(self):
        """The pid of the last notification's beep, noted as one to end."""
        self.assertTrue(wait_until(lambda: os.path.exists(BEEP_PID)
                                   and os.path.getsize(BEEP_PID), 10))
        with open(BEEP_PID) as f:
            pid = int(f.read())
        self.beeps.append(pid)
        return pid


class DeadLogger(SignalCase):
    def test_a_logger_that_ends_leaves_the_daemon_answering_and_saving_at_its_stop(self):
        # As under the init script's LOG=syslog: the output is a pipe to a
        # logger, and SIGPIPE comes down at its default.
        r, w = os.pipe()
        unit = self.start(prefix=handed_down(), stdout=w)
        os.close(w)
        with open(unit.log_path, "ab") as log:
            logger = subprocess.Popen(["cat"], stdin=r, stdout=log)
        os.close(r)
        self.sock.close()
        unit.wait_log("Client disconnected")  # it passes lines on
        logger.kill()
        logger.wait()
        # Every disconnect writes the log out into the pipe nobody reads.
        self.assertEqual(unit.request(set_card(4, 0, 44)), ACK)
        for _ in range(3):
            self.assertEqual(unit.request(request_frame(0x20)), ACK)
        self.assertIsNone(unit.proc.poll())
        self.assertFalse(os.path.exists(AUTH))
        unit.proc.terminate()
        self.assertEqual(unit.wait_exit(), -signal.SIGTERM)
        self.assertEqual(read(AUTH), b"\n" * 4 + b"0000000044\n")


class InheritedActions(SignalCase):
    def test_an_ignored_sigchld_handed_down_leaves_the_queries_working(self):
        write(AUTH, b"0000112345\n")
        self.start(prefix=handed_down(SIGCHLD="SIG_IGN"))
        report, _ = self.swipe(EXAMPLE)
        self.assertEqual((report[3], event_user(report)), (0x0B, b"\x00\x01"))  # listed: accepted
        report, _ = self.swipe(card_frame([1, 0, 0, 0]))
        self.assertEqual(report[3], 0x03)
        # Switched off, a frame is dropped; switched on again, the next is read.
        write_text(CONTROL_ANSWER, "DISABLE\n")
        self.unit.send_reader(EXAMPLE)
        self.assertTrue(wait_until(lambda: calls()[-1:] == ["control CHECK DISABLE"], 15))
        write_text(CONTROL_ANSWER, "ENABLE\n")
        report, _ = self.swipe(card_frame([5, 0, 0, 0]))
        self.assertEqual(report[24], 5)
        self.assertEqual(calls()[-4:], ["control CHECK DISABLE", "control CHECK ENABLE",
                                        "notify 0000000005", "check 0000000005"])
        self.assertEqual(self.unit.err(), "")

    def test_scripts_start_at_default_actions_whatever_the_daemon_ignores(self):
        status = unit_file("conf", "status")
        write_script("RFIDControl.sh", "cat /proc/self/status > %s\necho ENABLE\n" % status)
        cases = [
            ("defaults handed down", {}),
            ("both ignored", {"SIGPIPE": "SIG_IGN", "SIGCHLD": "SIG_IGN"}),
        ]
        for name, actions in cases:
            with self.subTest(name):
                if os.path.exists(status):
                    os.unlink(status)
                with Unit() as unit:
                    unit.start(prefix=handed_down(**actions))
                    unit.wait_reader_ready()
                    with open("/proc/%d/status" % unit.proc.pid) as f:
                        daemon = signal_masks(f.read())
                    self.assertEqual(daemon["SigIgn"] & (bit(signal.SIGPIPE) | bit(signal.SIGCHLD)),
                                     bit(signal.SIGPIPE), daemon)
                    unit.send_reader(EXAMPLE)
                    self.assertTrue(wait_until(lambda: os.path.exists(status)
                                               and "SigBlk" in read(status).decode(), 15))
                    script = signal_masks(read(status).decode())
                    self.assertEqual((script["SigIgn"], script["SigBlk"]), (0, 0), script)


class BoundedNotification(SignalCase):
    def test_a_hanging_notification_is_killed_and_the_swipe_goes_on(self):
        write(AUTH, b"0000112345\n")
        write(HANG, b"61.71")
        self.start()
        # Polls are answered all the while: swipe() polls until the event.
        report, took = self.swipe(EXAMPLE)
        self.assertGreaterEqual(took, 4.9)  # 5 s from the script's start
        self.assertEqual(report[3], 0x0B)  # then the card check had its say
        self.assertEqual(self.unit.err(), KILLED)
        self.assertTrue(wait_until(lambda: not sleeping("sleep 61[.]71"), 5))
        # The reader is free again for the next swipe.
        os.unlink(HANG)
        report, _ = self.swipe(card_frame([2, 0, 0, 0]))
        self.assertEqual((report[3], report[24]), (0x03, 2))
        self.assertEqual(calls(), ["control CHECK ENABLE", "notify 0000112345",
                                   "check 0000112345", "control CHECK ENABLE",
                                   "notify 0000000002", "check 0000000002"])
        self.assertEqual(self.unit.err(), KILLED)

    def test_a_prompt_notifications_beep_outlives_it_and_a_later_overrun(self):
        write(BEEP, b"3598.5")
        self.start()
        self.swipe(EXAMPLE)
        first = self.beep()
        self.assertTrue(running(first))
        os.unlink(BEEP_PID)
        write(HANG, b"61.72")
        self.swipe(card_frame([3, 0, 0, 0]))
        self.assertEqual(self.unit.err(), KILLED)
        self.assertTrue(wait_until(lambda: not sleeping("sleep 61[.]72"), 5))
        self.assertTrue(running(first))


if __name__ == "__main__":
    e2e.main()
