"""Whole-second modification times where the unit keeps them: JFFS2 on the
board's flash. Another program that rewrites the card list in place with
as many bytes, within the second of the daemon's save, leaves its inode,
size and time as the daemon saw them: only the list's sum tells it apart,
and the next save must keep it as rfid_auth.unread."""
import os
import sys
import threading
import time
import unittest

from cardlink_test import system
from cardlink_test.cardlink_frames import card
from cardlink_test.emulated_unit import EmulatedUnit

# The kinds of unit disk these cases run on.
DISKS = ("jffs2",)

AUTH = "/mnt/nand1-2/kelmor/conf/rfid_auth"
UNREAD = AUTH + ".unread"
KEPT_AS = "rfid_auth save: a list put there since the last load or save is kept as " + UNREAD
ATTEMPTS = 6
# Rounds of the guest's wait for a save, half a minute or so (its BusyBox
# has no timeout).
WAIT_ROUNDS = 100000

# Inode, size, and modification time in seconds and with its fraction.
STAT = "stat -c '%i %s %Y %y'"


def parse_stat(line):
    """(inode, size, "seconds.nanoseconds") from a line of STAT."""
    inode, size, seconds, _, clock = line.split()[:5]
    return inode, size, "%s.%s" % (seconds, clock.partition(".")[2])


class WholeSecondTimes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        _, cls.image = system.build_and_image()

    def setUp(self):
        self.unit = EmulatedUnit(image=self.image, disk="jffs2")
        self.addCleanup(self.unit.close)
        self.unit.boot()
        self.assertIn("type jffs2", self.unit.sh("mount | grep /mnt/nand1-2"))

    def stat(self, *paths):
        """(inode, size, modification time as seconds.nanoseconds) of each path."""
        out = self.unit.sh(" ".join((STAT,) + paths))
        return [parse_stat(line) for line in out.splitlines()]

    def content(self, path):
        """path's bytes; None where there is no file."""
        status, out = self.unit.sh_status("od -An -v -tx1 " + path)
        return bytes.fromhex("".join(out.split())) if status == 0 else None

    def save_and_rewrite(self, number, foreign):
        """Has the daemon save a new list, card number in slot 0, and rewrites
        it in place in the guest as soon as it is there: foreign's bytes
        over its first ones. (the save's stat, the rewritten one's)."""
        self.unit.sh("rm -f %s %s" % (AUTH, UNREAD))
        self.unit.cardctl("set-card", "0", "9", str(number))
        out = []
        seen = os.path.getsize(self.unit.console_log)
        # The poll goes once the guest waits for the save (in two halves, so
        # that the echoed command line does not match).
        guest = threading.Thread(target=lambda: out.append(self.unit.sh(
            "printf '%s_%s\\n' save waits; "
            "n=0; until [ -s {a} ] || [ $n = {n} ]; do n=$((n + 1)); done; "
            "{s} {a} && printf %s {f} 1<>{a} && {s} {a}".format(
                a=AUTH, n=WAIT_ROUNDS, s=STAT, f=foreign.decode()), timeout=120)))
        guest.start()
        deadline = time.monotonic() + 60
        while b"save_waits" not in self.console_since(seen) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.unit.cardctl("poll")
        guest.join()
        self.assertTrue(out, "the rewrite did not run in the guest")
        saved, rewritten = [parse_stat(line) for line in out[0].splitlines()[-2:]]
        return saved, rewritten

    def console_since(self, offset):
        with open(self.unit.console_log, "rb") as f:
            f.seek(offset)
            return f.read()

    def test_a_same_size_rewrite_within_the_second_of_a_save_is_kept_aside(self):
        # The check sees sub-second times where a file system keeps them, so
        # the whole seconds below are JFFS2's.
        self.unit.sh("for i in 1 2 3 4 5; do touch /tmp/t$i; usleep 3000; done")
        tmpfs = self.stat(*("/tmp/t%d" % i for i in range(1, 6)))
        self.assertTrue(any(not t[2].endswith(".000000000") for t in tmpfs), tmpfs)

        foreign = card(0, 1)
        for attempt in range(ATTEMPTS):
            number = 10 + attempt
            saved, rewritten = self.save_and_rewrite(number, foreign)
            # Only the sum can tell the two apart: same inode, size and second.
            self.assertEqual(saved[:2], rewritten[:2], "the rewrite changed inode or size")
            self.assertTrue(saved[2].endswith(".000000000"), saved)
            self.assertTrue(rewritten[2].endswith(".000000000"), rewritten)
            print("attempt %d: saved at %s, rewritten at %s"
                  % (attempt + 1, saved[2], rewritten[2]), file=sys.stderr)
            if saved[2] == rewritten[2]:
                break
        else:
            self.fail("no rewrite within the second of its save in %d attempts" % ATTEMPTS)
        ours = card(9, number) + b"\n"
        theirs = foreign + ours[len(foreign):]
        self.assertEqual(self.content(AUTH), theirs)

        self.unit.cardctl("set-card", "1", "9", "8")
        mine = ours + card(9, 8) + b"\n"
        for _ in range(50):  # a save at most a second after the last one began
            self.unit.cardctl("poll")
            if self.content(AUTH) == mine:
                break
        self.assertEqual(self.content(AUTH), mine)
        self.assertEqual(self.content(UNREAD), theirs)
        self.assertEqual(self.stat(UNREAD)[0], rewritten)  # the same file, linked
        for _ in range(50):  # logger passes the line on to syslogd
            errors = [line.split(" cardlinkd: ", 1)[1] for line in self.unit.sh(
                "cat /var/log/messages").splitlines() if " daemon.err cardlinkd: " in line]
            if errors:
                break
        self.assertEqual(errors, [KEPT_AS])


if __name__ == "__main__":
    system.main()
