"""The install rules against the real build: the firmware tree they lay out, and
the paths Buildroot and Yocto expect of it."""
from e2e import *  # noqa: F401,F403
import e2e

import re
import shutil
import stat
import tempfile

from kit import PACKAGING, read_text, run

BUILDROOT_MK = os.path.join(PACKAGING, "buildroot", "cardlink", "cardlink.mk")
YOCTO_RECIPE = os.path.join(PACKAGING, "yocto", "cardlink_git.bb")
UNIT_SCRIPTS = ("CheckCard.sh", "RFIDControl.sh", "relay.sh", "rfid_short.sh")


def tree(top):
    """{relative path: mode} of every file and folder below top."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, top)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


class InstallRules(unittest.TestCase):
    def test_firmware_install_layout(self):
        # One configure and build without tests, installed twice.
        work = tempfile.mkdtemp(prefix="cardlink-install-")
        self.addCleanup(shutil.rmtree, work, True)
        build = os.path.join(work, "build")
        run(["cmake", "-S", ROOT, "-B", build, "-DBUILD_TESTING=OFF",
             "-DCMAKE_INSTALL_SYSCONFDIR=/etc"])
        run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2)])
        firmware = os.path.join(work, "firmware")
        run(["cmake", "--install", build, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=firmware))

        programs, data, folders = 0o755, 0o644, 0o755
        expected = {
            "usr/sbin/cardlinkd": programs,
            "usr/bin/cardctl": programs,
            "usr/bin/cardsim": programs,
            "usr/share/cardlink/unit/conf": folders,
            "etc/init.d/S50cardlinkd": programs,
            "usr/lib/systemd/system/cardlinkd.service": data,
            "usr/share/cardlink/wireshark/cardlink.lua": data,
        }
        expected.update(("usr/share/cardlink/unit/sbin/" + name, programs) for name in UNIT_SCRIPTS)
        for path in list(expected):
            parent = os.path.dirname(path)
            while parent:
                expected.setdefault(parent, folders)
                parent = os.path.dirname(parent)
        found = tree(firmware)
        self.assertEqual(sorted(found), sorted(expected))
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertEqual(oct(found[path]), oct(mode))
        for name in UNIT_SCRIPTS:
            with self.subTest(script=name):
                installed = os.path.join(firmware, "usr/share/cardlink/unit/sbin", name)
                self.assertEqual(read_text(installed),
                                 read_text(os.path.join(ROOT, "unit", "sbin", name)))

        # Nothing of the tests was built, nor their library looked for.
        self.assertFalse(os.path.exists(os.path.join(build, "tests")))
        self.assertNotIn("GTEST", read_text(os.path.join(build, "CMakeCache.txt")).upper())
        help_text = run([os.path.join(firmware, "usr/bin/cardctl"), "--help"])
        self.assertIn("usage: cardctl", help_text)

        # The init script and the unit name the daemon where it was installed.
        elsewhere = os.path.join(work, "elsewhere")
        run(["cmake", "--install", build, "--prefix", "/opt/cardlink"],
            env=dict(os.environ, DESTDIR=elsewhere))
        for top, sbin, unit_dir in ((firmware, "/usr/sbin", "usr/lib/systemd/system"),
                                    (elsewhere, "/opt/cardlink/sbin", "opt/cardlink/lib/systemd/system")):
            with self.subTest(prefix=sbin):
                self.assertTrue(os.path.exists(os.path.join(top, sbin[1:], "cardlinkd")))
                init = read_text(os.path.join(top, "etc/init.d/S50cardlinkd"))
                self.assertIn("\nCARDLINKD=\"%s/cardlinkd\"\n" % sbin, init)
                service = read_text(os.path.join(top, unit_dir, "cardlinkd.service"))
                self.assertIn("\nExecStart=%s/cardlinkd\n" % sbin, service)

        # Buildroot's and Yocto's files name what the install rules lay out.
        mk = read_text(BUILDROOT_MK)
        targets = re.findall(r"\$\(TARGET_DIR\)(/(?:etc|usr)/[\w./-]+)", mk)
        sources = re.findall(r"\$\(@D\)/([\w./-]+)", mk)
        self.assertTrue(targets and sources)
        for path in targets:
            with self.subTest(buildroot=path):
                self.assertIn(path.rstrip("/.")[1:], found)
        for path in sources:
            with self.subTest(buildroot_source=path):
                self.assertTrue(os.path.exists(os.path.join(ROOT, path)), path)
        yocto_dirs = {"sysconfdir": "/etc", "sbindir": "/usr/sbin", "bindir": "/usr/bin",
                      "datadir": "/usr/share"}
        recipe = read_text(YOCTO_RECIPE)
        named = re.findall(r"\bmv \$\{D\}(\S+) ", recipe)  # what it renames must be there
        named += re.findall(r"FILES:\$\{PN\}[^\"]*\"([^\"]*)\"", recipe)[0].split()
        self.assertTrue(named)
        for path in named:
            real = re.sub(r"\$\{(\w+)\}", lambda m: yocto_dirs[m.group(1)], path)
            with self.subTest(yocto=path):
                self.assertIn(real[1:], found)


if __name__ == "__main__":
    e2e.main()
