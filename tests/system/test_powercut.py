"""Power cuts on the emulated unit, on the disk kind $CARDLINK_UNIT_DISK
names: qemu killed at random moments of a download with a poll after each
card, of a poweroff with a due list, and of a start, the unit booted again
on its disk.
The list must be whole, a state the download passed through, and hold every
card saved before the cut; tests/cardlink_test/powercut.py has the rules and the timing
by which the host counts a card as saved."""
import os
import sys
import tempfile
import unittest


from cardlink_test import powercut
from cardlink_test.emulated_unit import EmulatedUnit
from cardlink_test import system

CUTS = 20
UNITS = 4


class Judge(unittest.TestCase):
    """The verdicts, on lists a cut could leave."""

    def test_verdicts(self):
        old = {1: powercut.round_card(1, 1), 2: powercut.round_card(1, 2),
               3: powercut.round_card(1, 3)}
        new = [powercut.round_card(2, user) for user in (1, 2, 3, 4)]
        cases = [
            # text, cards sent, saved: verdict, k
            ("", 0, 0, {}, "whole", 0),
            ("\n%s\n%s\n%s\n" % tuple(old[i] for i in (1, 2, 3)), 3, 0, old, "whole", 0),
            ("\n%s\n%s\n%s\n" % (new[0], new[1], old[3]), 3, 2, old, "whole", 2),
            ("\n%s\n%s\n%s\n%s\n" % tuple(new), 4, 4, old, "whole", 4),
            ("\n%s\n%s\n%s\n" % (new[0], old[2], old[3]), 3, 2, old, "lost", 1),
            ("\n%s\n%s\n%s\n" % (new[0], old[2], new[2]), 3, 0, old, "torn", 1),
            ("\n%s\n%s\n" % (new[0], new[1]), 3, 0, old, "torn", 2),
            ("\n%s\n%s" % (new[0], new[1][:4]), 2, 0, {}, "torn", 0),
            ("\n%s\n\0\0\0\n" % new[0], 2, 0, {}, "torn", 0),
        ]
        for text, sent, saved, before, verdict, k in cases:
            with self.subTest(text=text):
                got = powercut.judge(text, before, 2, sent, saved)
                self.assertEqual(got[:2], (verdict, k), got)


class Results(unittest.TestCase):
    """The campaign's table in bench/results.md: a row a kind, the rest kept."""

    def test_a_kind_replaces_its_own_row_and_keeps_the_rest(self):
        tally = powercut.Tally()
        for verdict, mode in (("whole", "download"), ("whole", "start"), ("lost", "poweroff")):
            tally.add(verdict, None, mode, recovered=mode == "start")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "results.md")
            with open(path, "w") as f:
                f.write("# Benchmark\n\nfigures\n\n## Other\n\nkept\n")
            powercut.write_results(path, "jffs2", "| jffs2 | old |\n")
            powercut.write_results(path, "ubifs", powercut.results_row("ubifs", tally, 2, 30))
            powercut.write_results(path, "jffs2", "| jffs2 | new |\n")
            with open(path) as f:
                text = f.read()
        self.assertTrue(text.startswith("# Benchmark\n\nfigures\n\n"), text)
        self.assertIn("## Other\n\nkept\n", text)
        self.assertEqual(text.count(powercut.SECTION), 1, text)
        self.assertNotIn("| jffs2 | old |", text)
        self.assertIn("| jffs2 | new |", text)
        # cuts (download, poweroff, start), units, torn, lost, mounts failed, whole, recovered
        self.assertIn("| ubifs | 3 (1, 1, 1) | 2 | 0 | 1 | 0 | 2 | 1 | 30 s | 20.0 unit-s |",
                      text)


class UnmountableDisk(unittest.TestCase):
    """A disk the kernel cannot mount (all zeros) is said to have failed, and
    the campaign sees it unmounted: it would count a failed mount, not a
    list lost or torn."""

    def test_a_disk_of_zeros_fails_its_mount_and_the_daemon_still_answers(self):
        build, image = system.build_and_image()
        with EmulatedUnit(build, image) as unit:
            with open(unit.disk, "r+b") as f:
                f.write(bytes(os.path.getsize(unit.disk)))
            unit.boot()
            self.assertFalse(powercut.mounted(unit))
            console = unit.console_tail(20000)
            line = next((line for line in console.splitlines()
                         if "Mounting the unit disk (%s)" % unit.kind in line), "")
            self.assertTrue(line, console[-3000:])
            self.assertIn("FAIL", console[console.index(line):], console[-3000:])


class PowerCuts(unittest.TestCase):
    def test_cuts_during_download(self):
        build, image = system.build_and_image()
        units = max(1, min(UNITS, (os.cpu_count() or 2) // 3))
        tally, seconds = powercut.campaign(CUTS, units, lambda: EmulatedUnit(build, image),
                                           log=lambda text: print(text, file=sys.stderr))
        print("%d cuts (%s) on %d units in %.0f s: torn %d, lost-after-save %d, mounts failed "
              "%d, recovered %d" % (tally.cuts, tally.modes, units, seconds, tally.torn,
                                    tally.lost, tally.mounts_failed, tally.recovered),
              file=sys.stderr)
        self.assertEqual(tally.faults, [])
        self.assertEqual((tally.cuts, tally.whole), (CUTS, CUTS))
        self.assertTrue(all(tally.modes.values()), tally.modes)


if __name__ == "__main__":
    system.main()
