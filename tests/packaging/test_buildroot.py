"""The Buildroot package built by a real Buildroot tree, used in place from
this source tree, with Debian's arm-linux-gnueabihf compiler as an external
toolchain; and Buildroot's own check of the package's files.

CARDLINK_BUILDROOT names a Buildroot source tarball or an extracted tree
(.ci/run sets it). Nothing is downloaded: the sandbox has no network."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import shutil
import stat
import struct
import subprocess
import threading

from cardlink_test import buildroot_kit
from cardlink_test.buildroot_kit import PACKAGE, buildroot_source
from cardlink_test.kit import PACKAGING, need, read_text, run

# Beside the build's other outputs; the package's rsync leaves build folders out.
WORK = os.path.join(os.path.dirname(os.path.abspath(sandbox.daemon_path())), "buildroot")
UNIT_SCRIPTS = ("CheckCard.sh", "RFIDControl.sh", "relay.sh", "rfid_short.sh")


def buildroot_tree():
    return buildroot_kit.buildroot_tree(WORK)


def output_folder(name, options, package=PACKAGE):
    """A fresh output folder configured for the package with options."""
    return buildroot_kit.output_folder(WORK, os.path.join(WORK, name), options, package)


def make(out, *targets, check=True):
    return buildroot_kit.make(buildroot_tree(), out, *targets, check=check)


def elf_header(path):
    """(class, data, machine, flags) of an ELF file."""
    with open(path, "rb") as f:
        head = f.read(52)
    if head[:4] != b"\x7fELF":
        raise AssertionError("%s is not an ELF file" % path)
    machine, = struct.unpack_from("<H", head, 18)
    flags, = struct.unpack_from("<I", head, 36)
    return head[4], head[5], machine, flags


class BuildrootPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every case skips (or fails under CI) before any work without a tree.
        buildroot_source()

    # The three ways Config.in lets a unit take the package.
    CONFIGS = {
        "sysv": [],
        "systemd": ["BR2_INIT_SYSTEMD=y"],
        "unit-folder": ["BR2_PACKAGE_CARDLINK_UNIT_FOLDER=y"],
    }

    def test_make_cardlink_builds_and_installs_where_config_in_says(self):
        outs, failures, logs = {}, {}, {}
        jobs = str(max(2, (os.cpu_count() or 2) // len(self.CONFIGS)))

        def build(name, options):
            try:
                out = output_folder("out-" + name, options)
                logs[name] = make(out, "-j" + jobs, "cardlink")
                outs[name] = out
            except unittest.SkipTest as skip:  # a missing tool skips the case, not fails it
                failures[name] = skip
            except Exception as error:  # reported below, with its configuration
                failures[name] = error
        threads = [threading.Thread(target=build, args=item) for item in self.CONFIGS.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for skip in failures.values():
            if isinstance(skip, unittest.SkipTest):
                raise skip
        self.assertEqual(failures, {})

        for name, out in outs.items():
            target = os.path.join(out, "target")
            with self.subTest(config=name):
                self.assertEqual(os.listdir(os.path.join(out, "downloads")), [])
                # A firmware build builds what it installs: no link checks, no tests.
                self.assertIn("Built target cardlinkd", logs[name])
                self.assertNotIn("arrows_", logs[name])
                self.assertNotIn("unit_tests", logs[name])
                daemon = os.path.join(target, "usr", "sbin", "cardlinkd")
                elf_class, data, machine, flags = elf_header(daemon)
                self.assertEqual((elf_class, data, machine), (1, 1, 40))  # 32-bit, LE, ARM
                self.assertEqual(flags & 0xFF000000, 0x05000000)  # EABI version 5
                self.assertTrue(flags & 0x400, "not hard-float (EF_ARM_ABI_FLOAT_HARD)")
                self.assertIn("Tag_ABI_VFP_args: VFP registers", run(["readelf", "-A", daemon]))
                for program in ("cardctl", "cardsim"):
                    self.assertTrue(os.access(os.path.join(target, "usr", "bin", program),
                                              os.X_OK))
                samples = os.path.join(target, "usr", "share", "cardlink", "unit")
                self.assertTrue(os.path.isdir(os.path.join(samples, "conf")))

                init_script = os.path.join(target, "etc", "init.d", "S50cardlinkd")
                service = os.path.join(target, "usr", "lib", "systemd", "system",
                                       "cardlinkd.service")
                if name == "systemd":
                    self.assertFalse(os.path.exists(init_script))
                    self.assertEqual(read_text(service),
                                     read_text(os.path.join(PACKAGING, "cardlinkd.service")))
                else:
                    self.assertFalse(os.path.exists(service))
                    self.assertEqual(stat.S_IMODE(os.stat(init_script).st_mode), 0o755)
                    self.assertEqual(read_text(init_script),
                                     read_text(os.path.join(PACKAGING, "S50cardlinkd")))

                unit_folder = os.path.join(target, "mnt", "nand1-2", "kelmor")
                if name == "unit-folder":
                    self.assertTrue(os.path.isdir(os.path.join(unit_folder, "conf")))
                    for script in UNIT_SCRIPTS:
                        path = os.path.join(unit_folder, "sbin", script)
                        self.assertEqual(read_text(path),
                                         read_text(os.path.join(ROOT, "unit", "sbin", script)))
                        self.assertTrue(os.access(path, os.X_OK))
                else:
                    self.assertFalse(os.path.exists(unit_folder))

        # The target folder holds what the daemon needs to run.
        need("qemu-arm", "qemu-user")
        target = os.path.join(outs["sysv"], "target")
        with Unit() as unit:
            unit.start(command=["qemu-arm", "-L", target,
                                os.path.join(target, "usr", "sbin", "cardlinkd")])
            self.assertEqual(unit.request(request_frame(0x20)), ACK)
            log = unit.flushed_log()
        self.assertTrue(log.startswith("rfid ReadRfidAuthFile can't open file"), log)
        self.assertIn("Socket created\nbind done\nWaiting for incoming connections...\n", log)

    def test_check_package_finds_nothing(self):
        tree = buildroot_tree()
        need("shellcheck", "shellcheck")
        # Debian's python3 has python3-magic; another one first on the PATH may not.
        python = next((p for p in ("python3", "/usr/bin/python3")
                       if subprocess.run([p, "-c", "import magic"],
                                         stderr=subprocess.DEVNULL).returncode == 0), None)
        if python is None:
            need("python3-magic", "python3-magic")
        files = sorted(os.path.relpath(os.path.join(PACKAGE, name), ROOT)
                       for name in os.listdir(PACKAGE))
        files.append(os.path.relpath(os.path.join(PACKAGING, "S50cardlinkd"), ROOT))
        # -b: files of an external tree, outside Buildroot's own.
        output = run([python, os.path.join(tree, "utils", "check-package"), "-b"] + files,
                     cwd=ROOT)
        self.assertTrue(output.endswith("\n0 warnings generated\n"), output)

    def test_a_copy_without_its_source_tree_stops_with_a_clear_error(self):
        # Three folders up from the copy there is no source tree.
        holder = os.path.join(WORK, "copy-holder")
        shutil.rmtree(holder, ignore_errors=True)
        copy = os.path.join(holder, "external", "package", "cardlink")
        shutil.copytree(PACKAGE, copy)
        out = output_folder("copy", [], package=copy)
        result = make(out, "cardlink", check=False)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("cardlink: no source tree at %s: a cardlink.mk copied out of the cardlink "
                      "tree needs CARDLINK_OVERRIDE_SRCDIR in local.mk, set to that tree"
                      % holder, result.stdout)
        self.assertNotIn(">>> cardlink", result.stdout)  # stopped before anything was done

        # Pointed at the tree, the copy is taken.
        with open(os.path.join(out, "local.mk"), "a") as f:
            f.write("CARDLINK_OVERRIDE_SRCDIR = %s\n" % ROOT)
        shown = make(out, "printvars", "VARS=CARDLINK_OVERRIDE_SRCDIR")
        self.assertIn("CARDLINK_OVERRIDE_SRCDIR=%s\n" % ROOT, shown)


if __name__ == "__main__":
    e2e.main()
