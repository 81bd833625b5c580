"""The install rules against the real build: the firmware tree they lay out, the
paths Buildroot and Yocto expect of it, and the README's step that copies the
installed samples into a unit's folder."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import re
import shutil
import stat
import subprocess
import tempfile

from cardlink_test.kit import PACKAGING, need, read_text, readme_install_step, run, write_text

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


OWN_CHECK = "#!/bin/sh\n# this unit's own: user 42 for a listed card\n" \
    'grep -Fxq -e "$1" /mnt/nand1-2/kelmor/conf/rfid_auth && echo 42 || echo Error\n'
LISTED_CARD = "0000112345"
LISTED_FRAME = bytes.fromhex("040C02200000003930010000")  # card 0000112345
SAMPLE_USER = 1  # what the daemon makes of the sample check's "OK"
UNIT_DIR = sandbox.UNIT_DIR


def _own_check_and_list():
    os.makedirs(unit_file("sbin"))
    os.makedirs(unit_file("conf"))
    write_text(unit_file("sbin", "CheckCard.sh"), OWN_CHECK)
    os.chmod(unit_file("sbin", "CheckCard.sh"), 0o700)
    write_text(AUTH_FILE, "0000999999\n%s\n" % LISTED_CARD)


def _own_link_no_conf():
    # A link to a script on a partition not mounted yet, and no conf/ at all.
    os.makedirs(unit_file("sbin"))
    os.symlink("/mnt/nand1-3/relay.sh", unit_file("sbin", "relay.sh"))


# What the unit folder holds before the step: name, how to lay it out, the
# user number a swipe of the listed card reports after it.
FOLDERS_BEFORE = (
    ("no unit folder", lambda: None, SAMPLE_USER),
    ("an empty unit folder", lambda: os.mkdir(UNIT_DIR), SAMPLE_USER),
    ("the unit's own check and list", _own_check_and_list, 42),
    ("the unit's own link, no conf", _own_link_no_conf, SAMPLE_USER),
)


def snapshot(top):
    """{relative path: (mode, link target or content)} of everything below top."""
    found = {}
    for path, mode in tree(top).items():
        full = os.path.join(top, path)
        if os.path.islink(full):
            found[path] = (mode, "-> " + os.readlink(full))
        elif os.path.isdir(full):
            found[path] = (mode, None)
        else:
            with open(full, "rb") as f:
                found[path] = (mode, f.read())
    return found


class UnitFolderCopy(unittest.TestCase):
    """The README's copy step run as written, with BusyBox's tools and with
    GNU's, over each kind of unit folder; then the daemon runs with the result."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="cardlink-copy-")
        # The samples as the install lays them out (test_firmware_install_layout).
        cls.installed = os.path.join(cls.work, "unit")
        os.makedirs(os.path.join(cls.installed, "sbin"))
        os.mkdir(os.path.join(cls.installed, "conf"))
        for name in UNIT_SCRIPTS:
            target = os.path.join(cls.installed, "sbin", name)
            shutil.copyfile(os.path.join(ROOT, "unit", "sbin", name), target)
            os.chmod(target, 0o755)
        os.chmod(os.path.join(cls.installed, "conf"), 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def run_step(self, shell):
        """Runs the step with the samples at /usr/share/cardlink/unit, seen by
        the step alone through a mount namespace of its own."""
        wrapper = ('mount -t tmpfs -o mode=755 tmpfs /usr/share && mkdir /usr/share/cardlink'
                   ' && cp -a "$1" /usr/share/cardlink/unit && shift && cd / && exec "$@"')
        result = subprocess.run(
            ["unshare", "-m", "sh", "-c", wrapper, "wrapper", self.installed] + shell
            + [readme_install_step()], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout, "")

    def check_copies(self, shell):
        samples = snapshot(self.installed)
        for name, lay_out, user in FOLDERS_BEFORE:
            with self.subTest(before=name):
                sandbox.fresh_unit_folder()
                shutil.rmtree(UNIT_DIR)
                lay_out()
                own = snapshot(UNIT_DIR) if os.path.isdir(UNIT_DIR) else {}
                self.run_step(shell)
                self.assertEqual(snapshot(UNIT_DIR), dict(samples, **own))
                if not os.path.exists(AUTH_FILE):
                    write_text(AUTH_FILE, LISTED_CARD + "\n")  # the unit's list
                with Unit() as unit:
                    unit.start()
                    unit.wait_reader_ready()
                    with unit.connect() as sock:
                        unit.send_reader(LISTED_FRAME)
                        report = wait_until(lambda: polled_event(unit, sock), 30)
                        if not report:
                            self.fail("no event; the log:\n" + unit.flushed_log(sock))
                        self.assertEqual((report[3], event_user(report)),
                                         (0x0B, user.to_bytes(2, "big")), unit.err())

    def test_busybox_copies_into_every_unit_folder(self):
        busybox = need("busybox", "busybox")
        applets = os.path.join(self.work, "busybox")
        if not os.path.isdir(applets):
            os.mkdir(applets)
            run([busybox, "--install", "-s", applets])
        # BusyBox's cp, find and mkdir first on the path, under its own sh.
        self.check_copies(["env", "PATH=%s:/usr/sbin:/usr/bin:/sbin:/bin" % applets,
                           busybox, "sh", "-c"])

    def test_gnu_copies_into_every_unit_folder(self):
        self.check_copies(["env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "sh", "-c"])


if __name__ == "__main__":
    e2e.main()
