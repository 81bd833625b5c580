"""The Buildroot package built by a real Buildroot tree, used in place from
this source tree, with Debian's arm-linux-gnueabihf compiler as an external
toolchain; and Buildroot's own check of the package's files.

CARDLINK_BUILDROOT names a Buildroot source tarball or an extracted tree
(.ci/run sets it). Nothing is downloaded: the sandbox has no network."""
from e2e import *  # noqa: F401,F403
import e2e

import contextlib
import fcntl
import shutil
import stat
import struct
import subprocess
import threading

from kit import PACKAGING, need, read_text, run, write_text

PACKAGE = os.path.join(PACKAGING, "buildroot", "cardlink")
CROSS = "arm-linux-gnueabihf"
DEBIAN_SYSROOT = "/usr/" + CROSS
# Beside the build's other outputs; the package's rsync leaves build folders out.
WORK = os.path.join(os.path.dirname(os.path.abspath(sandbox.daemon_path())), "buildroot")
UNIT_SCRIPTS = ("CheckCard.sh", "RFIDControl.sh", "relay.sh", "rfid_short.sh")

TARGET = """BR2_arm=y
BR2_cortex_a7=y
BR2_ARM_EABIHF=y
BR2_ARM_FPU_NEON_VFPV4=y
BR2_TOOLCHAIN_EXTERNAL=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM=y
BR2_TOOLCHAIN_EXTERNAL_PREINSTALLED=y
BR2_TOOLCHAIN_EXTERNAL_PATH="{toolchain}"
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_PREFIX="{cross}"
BR2_TOOLCHAIN_EXTERNAL_GCC_12=y
BR2_TOOLCHAIN_EXTERNAL_HEADERS_6_1=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_GLIBC=y
# BR2_TOOLCHAIN_EXTERNAL_INET_RPC is not set
BR2_TOOLCHAIN_EXTERNAL_CXX=y
BR2_TOOLCHAIN_EXTERNAL_OPENMP=y
BR2_DL_DIR="{downloads}"
BR2_PACKAGE_CARDLINK=y
"""

# Debian's compiler is a distribution toolchain: Buildroot refuses one whose
# "gcc -v" says --with-sysroot=/, and finds the sysroot from where libc.a is,
# wanting usr/include and usr/lib under it. This one answers -v with the
# sysroot it is given, and uses that sysroot where Buildroot's own wrapper
# passes none (its checks); -B puts the sysroot's start files first.
COMPILER = """#!/bin/sh
real=/usr/bin/{cross}-{tool}
if [ "$*" = -v ]; then
	"$real" -v 2>&1 | sed 's| --with-sysroot=/ | --with-sysroot={sysroot} |' >&2
	exit 0
fi
case " $* " in
*" --sysroot"*) exec "$real" "$@" ;;
esac
exec "$real" --sysroot={sysroot} -B{sysroot}/usr/lib/ "$@"
"""
BINUTILS = ("addr2line", "ar", "as", "c++filt", "ld", "ld.bfd", "nm", "objcopy", "objdump",
            "ranlib", "readelf", "size", "strings", "strip")

# Every cmake-package needs host-pkgconf, and host-tar comes in as Debian's
# tar is older than Buildroot wants; both would be downloaded. An empty
# source folder (no download, no patches) and commands that link Debian's
# programs stand in for them. local.mk is read before any package file.
STAND_IN = """{package}_OVERRIDE_SRCDIR = {empty}
{package}_CONFIGURE_CMDS = true
{package}_BUILD_CMDS = true
define {package}_INSTALL_CMDS
	mkdir -p $(HOST_DIR)/bin
	ln -sf {path} $(HOST_DIR)/bin/{program}
endef
"""
STOOD_IN = (("HOST_TAR", "tar"), ("HOST_PKGCONF", "pkgconf"))


def buildroot_source():
    path = os.environ.get("CARDLINK_BUILDROOT")
    if path:
        if not os.path.exists(path):
            raise AssertionError("CARDLINK_BUILDROOT names nothing: %s" % path)
        return os.path.abspath(path)
    message = ("CARDLINK_BUILDROOT is not set: point it at a Buildroot tree or its source "
               "tarball (2026.08 or later) to build the package in Buildroot")
    if os.environ.get("CI"):
        raise AssertionError(message)
    raise unittest.SkipTest(message)


@contextlib.contextmanager
def locked():
    """Cases run side by side and share the extracted tree and the toolchain."""
    os.makedirs(WORK, exist_ok=True)
    with open(os.path.join(WORK, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def fresh(folder, key, make):
    """folder as make(folder) left it, made again unless it was made for key."""
    stamp = os.path.join(folder, ".made-for")
    if os.path.exists(stamp) and read_text(stamp) == key:
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    make(folder)
    write_text(stamp, key)
    return folder


def buildroot_tree():
    source = buildroot_source()
    if os.path.isdir(source):
        return source
    info = os.stat(source)
    with locked():
        # The tarball has no top folder of its own.
        return fresh(os.path.join(WORK, "tree"), "%s %d %d" % (source, info.st_size, info.st_mtime),
                     lambda folder: run(["tar", "-xf", source, "-C", folder]))


def copy_folder(source, destination):
    """Hard links where the file system allows, else copies."""
    if subprocess.run(["cp", "-al", source, destination], stderr=subprocess.DEVNULL).returncode:
        shutil.rmtree(destination, ignore_errors=True)
        run(["cp", "-a", source, destination])


def make_toolchain(folder):
    sysroot = os.path.join(folder, "sysroot")
    os.makedirs(os.path.join(sysroot, "usr"))
    os.makedirs(os.path.join(sysroot, "lib"))
    copy_folder(os.path.join(DEBIAN_SYSROOT, "include"), os.path.join(sysroot, "usr", "include"))
    copy_folder(os.path.join(DEBIAN_SYSROOT, "lib"), os.path.join(sysroot, "usr", "lib"))
    lib = os.path.join(sysroot, "usr", "lib")
    # Else Buildroot takes the compiler's whole library folder for libstdc++.
    gcc_lib = os.path.dirname(run(["%s-gcc" % CROSS, "-print-libgcc-file-name"]).strip())
    shutil.copy(os.path.join(gcc_lib, "libstdc++.a"), lib)
    # Linker scripts name Debian's folder, which ld looks for in the sysroot.
    # Written anew, so that a hard link to Debian's file is not written through.
    for name in os.listdir(lib):
        path = os.path.join(lib, name)
        if name.endswith(".so") and not os.path.islink(path) and os.path.getsize(path) < 4096:
            with open(path, "rb") as f:
                text = f.read()
            if b"GROUP" in text:
                os.unlink(path)
                with open(path, "wb") as f:
                    f.write(text.replace(DEBIAN_SYSROOT.encode() + b"/lib/", b"/usr/lib/"))
    # Programs look for their loader in /lib.
    shutil.copy(os.path.join(lib, "ld-linux-armhf.so.3"), os.path.join(sysroot, "lib"))
    bin_dir = os.path.join(folder, "bin")
    os.mkdir(bin_dir)
    for tool in ("gcc", "g++", "cpp"):
        path = os.path.join(bin_dir, "%s-%s" % (CROSS, tool))
        write_text(path, COMPILER.format(cross=CROSS, tool=tool, sysroot=sysroot))
        os.chmod(path, 0o755)
    for tool in BINUTILS:
        os.symlink("/usr/bin/%s-%s" % (CROSS, tool), os.path.join(bin_dir, "%s-%s" % (CROSS, tool)))


def toolchain():
    need("%s-g++" % CROSS, "g++-%s" % CROSS)
    with locked():
        version = run(["%s-gcc" % CROSS, "-dumpfullversion"]).strip()
        return fresh(os.path.join(WORK, "toolchain"), version, make_toolchain)


def external_tree(folder, package):
    """A BR2_EXTERNAL tree whose only package is the one in folder package."""
    os.makedirs(folder, exist_ok=True)
    write_text(os.path.join(folder, "external.desc"), "name: CARDLINK\n")
    write_text(os.path.join(folder, "external.mk"),
               "include %s\n" % os.path.join(package, "cardlink.mk"))
    write_text(os.path.join(folder, "Config.in"),
               'source "%s"\n' % os.path.join(package, "Config.in"))
    return folder


def output_folder(name, options, package=PACKAGE):
    """A fresh output folder configured for the package with options."""
    tree, tools = buildroot_tree(), toolchain()
    need("rsync", "rsync")
    need("cpio", "cpio")
    need("pkgconf", "pkgconf")
    out = os.path.join(WORK, name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    empty = os.path.join(out, "empty")
    os.mkdir(empty)
    write_text(os.path.join(out, "local.mk"), "\n".join(
        STAND_IN.format(package=package, empty=empty, path=shutil.which(program), program=program)
        for package, program in STOOD_IN))
    downloads = os.path.join(out, "downloads")
    os.mkdir(downloads)
    fragment = os.path.join(out, "cardlink_defconfig")
    write_text(fragment, TARGET.format(toolchain=tools, cross=CROSS, downloads=downloads)
               + "".join(line + "\n" for line in options))
    external = external_tree(os.path.join(out, "external"), package)
    run(["make", "-C", tree, "O=" + out, "BR2_EXTERNAL=" + external,
         "BR2_DEFCONFIG=" + fragment, "defconfig"])
    config = read_text(os.path.join(out, ".config")).splitlines()
    for option in options + ["BR2_PACKAGE_CARDLINK=y"]:
        if option not in config:
            raise AssertionError("%s did not stay in the configuration" % option)
    return out


def make(out, *targets, check=True):
    cmd = ["make", "-C", buildroot_tree(), "O=" + out] + list(targets)
    if check:
        return run(cmd, timeout=900)
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=900)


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
