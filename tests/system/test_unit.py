"""The firmware image on an emulated unit (tests/cardlink_test/emulated_unit.py): the
daemon as Buildroot built it, started by its init script under BusyBox init,
its reader line a 16550 UART, its unit folder on the disk kind
$CARDLINK_UNIT_DISK names (ext4, or UBIFS or JFFS2 on flash).

Runs where qemu-system-arm is installed and CARDLINK_BUILDROOT names the
vendored Buildroot; else skips (status 77), or fails under CI=1."""
import json
import os
import sys
import tempfile
import time
import unittest

from cardlink_test import system
from cardlink_test.cardlink_frames import ACK, request_frame
from cardlink_test.emulated_unit import MOUNTED, EmulatedUnit

KELMOR = "/mnt/nand1-2/kelmor"
AUTH = KELMOR + "/conf/rfid_auth"


def wait_until(predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


class UnitCase(unittest.TestCase):
    """Each case gets a unit of its own, booted."""

    @classmethod
    def setUpClass(cls):
        _, cls.image = system.build_and_image()

    def setUp(self):
        self.unit = EmulatedUnit(image=self.image)
        self.addCleanup(self.unit.close)
        self.unit.boot()

    def cardctl(self, *args):
        return json.loads(self.unit.cardctl("--json", *args).splitlines()[-1])

    def next_event(self, timeout=60):
        """Polls until an event is pending, removes it and returns it."""
        event = wait_until(lambda: (lambda r: r if r["kind"] == "event" else None)(
            self.cardctl("poll")), timeout)
        self.assertTrue(event, "no event came in %d s" % timeout)
        self.cardctl("remove")
        return event

    def auth_lines(self):
        return self.unit.sh("cat %s 2>/dev/null" % AUTH, check=False).splitlines()


class Boot(UnitCase):
    def test_boots_to_the_first_answer_with_the_line_and_the_disk_in_place(self):
        self.assertEqual(self.unit.request(request_frame(0x20)), ACK)
        # The daemon holds the 16550's line, not the console's.
        fds = self.unit.sh("ls -l /proc/$(cat /var/run/cardlinkd.pid)/fd")
        self.assertIn("/dev/ttyS0", fds)
        # Its lock file where the unit's serial tools look (/var/lock -> /run/lock).
        pid = self.unit.sh("cat /var/run/cardlinkd.pid").strip()
        self.assertEqual(self.unit.sh("cat /var/lock/LCK..ttyS0"), "%10s\n" % pid)
        self.assertIn("16550A", self.unit.sh("cat /proc/tty/driver/serial"))
        self.assertIn(MOUNTED[self.unit.kind], self.unit.sh("mount"))
        # Started by its init script, its output through syslogd.
        log = self.unit.sh("cat /var/log/messages")
        self.assertIn("cardlinkd: Waiting for incoming connections...", log)
        # Every init script finds what it runs.
        with open(self.unit.console_log, "rb") as f:
            console = f.read().decode(errors="replace")
        self.assertEqual([line for line in console.splitlines()
                          if "/etc/init.d/" in line and "not found" in line], [])
        print("boot to first answer: %.1f s" % self.unit.boot_seconds, file=sys.stderr)


class Controller(UnitCase):
    def test_ack_poll_set_card_clock_and_relay(self):
        self.assertEqual(self.cardctl("ack")["kind"], "ack")
        self.assertEqual(self.cardctl("poll")["kind"], "ack")  # nothing pending
        self.assertEqual(self.cardctl("set-card", "3", "7", "4242")["kind"], "ack")
        self.cardctl("poll")  # the idle poll saves the list
        self.assertEqual(wait_until(lambda: self.auth_lines()[3:4], 30), ["0000704242"])

        clock = self.cardctl("clock")
        self.assertEqual(clock["kind"], "clock")
        guest = int(self.unit.sh("date -u +%s"))
        shown = time.mktime(time.strptime(clock["time"], "%Y-%m-%d %H:%M:%S"))
        # The guest's clock is the host's (the board's RTC); the unit shows local time, UTC here.
        self.assertLess(abs(shown - time.timezone - guest), 120, clock)

        self.assertEqual(self.cardctl("relay", "on")["kind"], "relay")
        self.assertTrue(wait_until(lambda: "relay pulse" in self.unit.sh(
            "cat %s/conf/relay.log 2>/dev/null" % KELMOR, check=False), 30))

    def test_load_of_a_thousand_cards_lands_in_the_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".csv", delete=False) as f:
            f.write("user,site,card\n")
            for user in range(1000):
                f.write("%d,%d,%d\n" % (user, user % 7 + 1, 10000 + user))
        self.addCleanup(os.unlink, f.name)
        start = time.monotonic()
        self.unit.cardctl("load", f.name, timeout=600)
        print("cardctl load of 1000 cards: %.1f s" % (time.monotonic() - start), file=sys.stderr)
        want = ["%05d%05d" % (user % 7 + 1, 10000 + user) for user in range(1000)]
        lines = wait_until(lambda: (lambda got: got if got[:1000] == want else None)(
            self.auth_lines()), 60)
        self.assertEqual((lines or self.auth_lines())[:1000], want)


class Swipes(UnitCase):
    def test_listed_card_accepted_unknown_refused_disabled_reader_drops(self):
        self.cardctl("set-card", "1", "1", "12345")
        self.cardctl("poll")  # saved, so CheckCard.sh finds it
        wait_until(lambda: self.auth_lines()[1:2] == ["0000112345"], 30)

        cases = [("0000112345", "accepted"), ("0000954321", "refused")]
        for card, verdict in cases:
            with self.subTest(card=card):
                self.unit.cardsim("swipe", card)
                event = self.next_event()
                self.assertEqual((event["card"], event["event"]), (card, verdict))

        self.unit.sh(KELMOR + "/sbin/RFIDControl.sh DISABLE")
        self.unit.cardsim("swipe", "0000112345")
        # Switched on again, the next swipe is the first event: the one
        # before it was dropped, not held back.
        self.unit.sh(KELMOR + "/sbin/RFIDControl.sh ENABLE")
        self.unit.cardsim("swipe", "0000954321")
        event = self.next_event()
        self.assertEqual((event["card"], event["event"]), ("0000954321", "refused"))
        self.assertEqual(self.cardctl("poll")["kind"], "ack")


class Power(UnitCase):
    def test_poweroff_saves_a_due_list_and_the_next_boot_loads_it(self):
        self.cardctl("set-card", "2", "1", "12345")  # due: no idle poll has come
        self.assertEqual(self.auth_lines()[2:3], [])
        start = time.monotonic()
        self.unit.poweroff()
        print("poweroff: %.1f s" % (time.monotonic() - start), file=sys.stderr)
        if self.unit.kind == "ext4":  # else only the guest reads the flash
            self.assertEqual(self.unit.disk_file("kelmor/conf/rfid_auth").splitlines()[2:3],
                             ["0000112345"])
        self.unit.boot()
        self.assertEqual(self.auth_lines()[2:3], ["0000112345"])
        self.unit.cardsim("swipe", "0000112345")
        event = self.next_event()
        self.assertEqual((event["card"], event["event"]), ("0000112345", "accepted"))


if __name__ == "__main__":
    system.main()
