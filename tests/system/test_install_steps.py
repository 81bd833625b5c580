"""The README's install steps as a unit's own BusyBox runs them: the samples
copied into a unit folder that is already there, the unit's own card list
kept, and the unit then working."""
import time
import unittest


from cardlink_test.cardlink_frames import request_frame
from cardlink_test.emulated_unit import EmulatedUnit
from cardlink_test.kit import readme_install_step
from cardlink_test import system

KELMOR = "/mnt/nand1-2/kelmor"
CARD = "0000112345"


class InstallSteps(unittest.TestCase):
    def test_the_readme_steps_leave_a_working_unit(self):
        build, image = system.build_and_image()
        with EmulatedUnit(build, image) as unit:
            unit.boot()
            # A unit folder that is there already, holding only the unit's
            # own list: the case where a no-clobber copy skipped everything.
            unit.sh("/etc/init.d/S50cardlinkd stop")
            unit.sh("rm -rf %s && mkdir -p %s/conf && echo %s > %s/conf/rfid_auth"
                    % (KELMOR, KELMOR, CARD, KELMOR))
            unit.sh(readme_install_step())
            listing = unit.sh("cd %s && find . | sort" % KELMOR)
            for name in ("CheckCard.sh", "RFIDControl.sh", "relay.sh", "rfid_short.sh"):
                self.assertIn("./sbin/" + name, listing.split("\n"), listing)
            self.assertEqual(unit.sh("cat %s/conf/rfid_auth" % KELMOR), CARD + "\n")
            self.assertEqual(unit.sh("test -x %s/sbin/CheckCard.sh && echo x" % KELMOR), "x\n")

            unit.sh("/etc/init.d/S50cardlinkd start")
            unit.wait_answer()
            unit.cardsim("swipe", CARD)
            deadline = time.monotonic() + 60
            report = b""
            while len(report) != 31 and time.monotonic() < deadline:
                report = unit.request(request_frame(0x25))
                time.sleep(0.2)
            self.assertEqual(len(report), 31, unit.sh("tail -40 /var/log/messages"))
            self.assertEqual(report[3], 0x0B, "the listed card was refused")


if __name__ == "__main__":
    system.main()
