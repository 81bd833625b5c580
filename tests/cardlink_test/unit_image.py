"""The emulated unit's firmware, built as an integrator builds it.

The vendored Buildroot (CARDLINK_BUILDROOT) builds a root file system as a
cpio archive: BusyBox init with Buildroot's skeleton and init scripts, the
cardlink package, BusyBox from Debian's source package with Buildroot's
BusyBox configuration, and the overlay in packaging/unit-image/. The kernel
is Debian's linux-image-armmp (armhf), unpacked, not installed; the modules
for the disk, the network card and ext4 go into the image as a second
overlay. The unit folder is not in the image: it is on each unit's disk, made
from a template holding kelmor/ with the sample unit/, of one of three kinds
(DISKS): ext4 on a virtio disk, or UBIFS (on UBI) or JFFS2 on the virt
board's second CFI flash bank, 64 MiB of NOR with one partition "nand1-2",
as units of this kind carry raw flash. Debian's kernel lacks the CFI drivers
and physmap's device-tree binding: flash_modules() builds them from Debian's
kernel source against its headers, and flash_dtb() gives the board a device
tree that lists that one bank and its partition.

Everything lands in BUILD/unit-image/, made once and shared by runs side by
side (a lock, and stamps naming what each piece was made from). Nothing is
downloaded but Debian packages, through apt."""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import time

from cardlink_test import buildroot_kit
from cardlink_test.buildroot_kit import ROOT, locked, need, read_text, run, write_text

IMAGE_SOURCE = os.path.join(ROOT, "packaging", "unit-image")
KERNEL_PACKAGE = "linux-image-armmp:armhf"
# Loaded by the overlay's S01unitdisk; modprobe brings their dependencies.
MODULES = ("virtio_pci", "virtio_blk", "virtio_net", "crc32c_generic", "ext4", "ofpart", "ubi",
           "ubifs", "jffs2", "zstd", "deflate")
# The unit folder's file system: ext4 on a virtio disk, or one on flash.
DISKS = ("ext4", "ubifs", "jffs2")
FLASH_BYTES = 64 << 20  # one of the virt board's banks, exactly
ERASE_BLOCK = 256 << 10
# qemu's board, as every unit boots it and as its device tree is dumped.
MACHINE = ["-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "256", "-smp", "1"]
# What flash_modules() takes from the kernel's source: drivers/mtd/ files.
FLASH_SOURCES = ("chips/cfi_probe.c", "chips/gen_probe.c", "chips/cfi_util.c",
                 "chips/cfi_cmdset_0001.c", "chips/cfi_cmdset_0002.c", "chips/fwh_lock.h",
                 "maps/physmap-core.c", "maps/physmap-versatile.h", "maps/physmap-gemini.h",
                 "maps/physmap-ixp4xx.h", "maps/physmap-bt1-rom.h")
# Buildroot would download these host packages; Debian's programs stand in.
STOOD_IN = buildroot_kit.STOOD_IN + (("HOST_FAKEROOT", "fakeroot"), ("HOST_CPIO", "cpio"))
# Debian's fakeroot needs neither its libraries nor autoreconf (autoconf,
# automake, libtool, m4).
NOTHING = """{package}_OVERRIDE_SRCDIR = {empty}
{package}_CONFIGURE_CMDS = true
{package}_BUILD_CMDS = true
{package}_INSTALL_CMDS = true
"""
NOT_NEEDED = ("HOST_ACL", "HOST_ATTR")
DEB_SRC_FILE = "/etc/apt/sources.list.d/cardlink-deb-src.sources"


class Unavailable(Exception):
    """The image cannot be made on this machine; the text says what to do."""


def log(text):
    print("unit-image: " + text, flush=True)


def apt_root_step(what, commands):
    """Runs commands as root, or says what root must run."""
    if os.geteuid() != 0:
        raise Unavailable("%s: as root, run:\n  %s" % (what, "\n  ".join(
            " ".join(c) for c in commands)))
    for command in commands:
        log(" ".join(command))
        run(command, timeout=900)


def ensure_armhf():
    foreign = run(["dpkg", "--print-foreign-architectures"]).split()
    if "armhf" not in foreign:
        apt_root_step("apt knows no armhf packages (for the kernel)",
                      [["dpkg", "--add-architecture", "armhf"], ["apt-get", "update"]])


def deb_src_stanzas():
    """The system's deb822 Debian sources, as deb-src entries."""
    stanzas = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        if path == DEB_SRC_FILE:
            continue
        for stanza in read_text(path).split("\n\n"):
            lines = [line for line in stanza.splitlines() if line and not line.startswith("#")]
            fields = dict(line.split(":", 1) for line in lines if ":" in line)
            if fields.get("Types", "").split() == ["deb"] and "debian" in fields.get("URIs", ""):
                stanzas.append("\n".join("Types: deb-src" if line.startswith("Types:") else line
                                         for line in lines))
    return "\n\n".join(stanzas) + "\n"


def ensure_deb_src():
    result = subprocess.run(["apt-cache", "showsrc", "busybox"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    if "Package: busybox" in result.stdout:
        return
    text = deb_src_stanzas()
    if not text.strip():
        raise Unavailable("no deb822 Debian source in /etc/apt/sources.list.d/ to copy as "
                          "deb-src: add a deb-src entry for Debian by hand")
    if os.geteuid() != 0:
        raise Unavailable("apt has no source packages: as root, write %s with:\n%s"
                          "and run apt-get update" % (DEB_SRC_FILE, text))
    log("writing " + DEB_SRC_FILE)
    write_text(DEB_SRC_FILE, text)
    run(["apt-get", "update"], timeout=900)


def kernel_package_name():
    """The versioned package linux-image-armmp:armhf stands for."""
    out = run(["apt-cache", "depends", KERNEL_PACKAGE])
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Depends: linux-image-"):
            return line.split()[1]
    raise AssertionError("no kernel package behind %s:\n%s" % (KERNEL_PACKAGE, out))


def package_version(name):
    shown = run(["apt-cache", "show", "--no-all-versions", name])
    return next(line.split(None, 1)[1] for line in shown.splitlines()
                if line.startswith("Version:"))


def unpack_kernel(folder):
    """(unpacked root, vmlinuz, release, package version) of Debian's kernel."""
    ensure_armhf()
    name = kernel_package_name()
    # The stamp is the package's version: a new one in apt makes a new kernel.
    version = package_version(name)
    key = "%s %s" % (name, version)

    def make(out):
        log("downloading and unpacking " + key)
        run(["apt-get", "download", name], cwd=out)
        deb = glob.glob(os.path.join(out, "*.deb"))[0]
        run(["dpkg-deb", "-x", deb, os.path.join(out, "root")])
        os.unlink(deb)
    buildroot_kit.fresh(folder, key, make)
    root = os.path.join(folder, "root")
    vmlinuz = glob.glob(os.path.join(root, "boot", "vmlinuz-*"))[0]
    return root, vmlinuz, os.path.basename(vmlinuz)[len("vmlinuz-"):], version


def flash_modules(folder, release, version):
    """The modules of flash-modules/Kbuild, built for the kernel release of
    package version version: Debian's kernel source, headers and kbuild of
    that version are fetched with apt-get download and unpacked, not
    installed (the headers are armhf, kbuild this machine's)."""
    need("arm-linux-gnueabihf-gcc-12", "gcc-12-arm-linux-gnueabihf")
    kbuild = os.path.join(IMAGE_SOURCE, "flash-modules", "Kbuild")
    flavour = release.split("-")[-1]
    common = release[:-len(flavour)] + "common"
    series = release.split(".")[0] + "." + release.split(".")[1]
    packages = ["linux-headers-%s:armhf" % release, "linux-headers-%s" % common,
                "linux-kbuild-%s" % series, "linux-source-%s" % series]

    def make(out):
        log("downloading the kernel's source and headers (%s)" % version)
        debs = os.path.join(out, "debs")
        os.makedirs(debs)
        run(["apt-get", "download"] + ["%s=%s" % (p, version) for p in packages], cwd=debs,
            timeout=900)
        root = os.path.join(out, "root")
        for deb in sorted(glob.glob(os.path.join(debs, "*.deb"))):
            run(["dpkg-deb", "-x", deb, root])
        shutil.rmtree(debs)
        src = os.path.join(root, "usr", "src")
        tarball = os.path.join(src, "linux-source-%s.tar.xz" % series)
        top = "linux-source-%s/drivers/mtd/" % series
        run(["tar", "-xJf", tarball, "-C", out] + [top + name for name in FLASH_SOURCES],
            timeout=900)
        os.unlink(tarball)
        module = os.path.join(out, "module")
        os.makedirs(module)
        for name in FLASH_SOURCES:
            target = os.path.join(module, os.path.basename(name))
            if name == "maps/physmap-core.c":
                target = os.path.join(module, "physmap_of.c")
            text = read_text(os.path.join(out, top, name))
            # The amd64 modpost sizes of_device_id for this machine, not
            # for ARM: no module table, physmap_of is loaded by name.
            text = text.replace("MODULE_DEVICE_TABLE(of, of_flash_match);\n", "")
            write_text(target, text)
        shutil.copy(kbuild, os.path.join(module, "Kbuild"))
        headers = os.path.join(src, "linux-headers-" + release)
        # Its common half is included by an absolute path, in /usr/src.
        makefile = os.path.join(headers, "Makefile")
        write_text(makefile, read_text(makefile).replace("include /usr/src/",
                                                         "include %s/" % src))
        run(["make", "-C", headers, "M=" + module, "ARCH=arm",
             "CROSS_COMPILE=arm-linux-gnueabihf-", "CC=arm-linux-gnueabihf-gcc-12",
             "-j%d" % (os.cpu_count() or 2), "modules"], timeout=900)
        made = os.path.join(out, "made")
        os.makedirs(made)
        for ko in glob.glob(os.path.join(module, "*.ko")):
            shutil.move(ko, made)
        shutil.rmtree(root)
        shutil.rmtree(os.path.join(out, "linux-source-%s" % series))
    buildroot_kit.fresh(folder, "%s %s %s" % (release, version, read_text(kbuild)), make)
    return os.path.join(folder, "made")


def flash_dtb(folder):
    """The virt board's device tree with its flash cut to the second bank,
    holding one fixed partition "nand1-2": UBI refuses a device of several
    regions, and the first bank, empty, must stay there (the board would
    boot a file in it as firmware)."""
    need("dtc", "device-tree-compiler")
    qemu = run(["qemu-system-arm", "--version"]).splitlines()[0]

    def make(out):
        dumped = os.path.join(out, "virt.dtb")
        run(["qemu-system-arm", MACHINE[0], MACHINE[1] + ",dumpdtb=" + dumped] + MACHINE[2:] + [
            "-display", "none", "-nic", "none"])
        source = run(["dtc", "-q", "-I", "dtb", "-O", "dts", dumped])
        bank = FLASH_BYTES  # the second bank starts where the first ends
        node = ("\tflash@%x {\n\t\tbank-width = <0x04>;\n"
                "\t\treg = <0x00 0x%x 0x00 0x%x>;\n\t\tcompatible = \"cfi-flash\";\n"
                "\t\tpartitions {\n\t\t\tcompatible = \"fixed-partitions\";\n"
                "\t\t\t#address-cells = <0x01>;\n\t\t\t#size-cells = <0x01>;\n"
                "\t\t\tpartition@0 {\n\t\t\t\tlabel = \"nand1-2\";\n"
                "\t\t\t\treg = <0x00 0x%x>;\n\t\t\t};\n\t\t};\n\t};\n"
                % (bank, bank, FLASH_BYTES, FLASH_BYTES))
        cut, count = re.subn(r"\tflash@0 \{\n.*?\n\t\};\n", lambda m: node, source, flags=re.S)
        if count != 1 or "0x4000000 0x00 0x4000000>" not in source:
            raise AssertionError("qemu's virt board has no two-bank flash node of 64 MiB banks:\n"
                                 + source)
        write_text(os.path.join(out, "flash.dts"), cut)
        run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", os.path.join(out, "flash.dtb"),
             os.path.join(out, "flash.dts")])
    buildroot_kit.fresh(folder, "%s %s" % (qemu, " ".join(MACHINE)), make)
    return os.path.join(folder, "flash.dtb")


def modules_overlay(folder, kernel_root, release, built):
    """An overlay holding the modules MODULES need and those in the folder
    built (as extra/), with their modules.dep."""
    def make(out):
        need("depmod", "kmod")
        run(["depmod", "-b", kernel_root, release])
        shown = run(["modprobe", "-d", kernel_root, "-S", release, "--show-depends", "-a"]
                    + list(MODULES))
        modules = os.path.join(kernel_root, "lib", "modules", release)
        target = os.path.join(out, "lib", "modules", release)
        for line in shown.splitlines():
            words = line.split()
            if words[:1] != ["insmod"]:
                continue  # builtin
            path = os.path.relpath(words[1], modules)
            os.makedirs(os.path.join(target, os.path.dirname(path)), exist_ok=True)
            shutil.copy(words[1], os.path.join(target, path))
        for name in ("modules.order", "modules.builtin"):
            shutil.copy(os.path.join(modules, name), target)
        extra = os.path.join(target, "extra")
        os.makedirs(extra)
        for ko in sorted(glob.glob(os.path.join(built, "*.ko"))):
            shutil.copy(ko, extra)
        run(["depmod", "-b", out, release])
    built_key = source_key(built)
    return buildroot_kit.fresh(folder, "%s %s and what they need, %s" % (
        release, " ".join(MODULES), built_key), make)


def busybox_source(folder):
    """Debian's BusyBox source, its patches applied."""
    ensure_deb_src()
    need("dpkg-source", "dpkg-dev")
    shown = run(["apt-cache", "showsrc", "--only-source", "busybox"])
    version = next(line.split(None, 1)[1] for line in shown.splitlines()
                   if line.startswith("Version:"))

    def make(out):
        log("apt-get source busybox (%s)" % version)
        run(["apt-get", "source", "busybox=" + version], cwd=out, timeout=900)
    buildroot_kit.fresh(folder, version, make)
    return next(path for path in glob.glob(os.path.join(folder, "busybox-*"))
                if os.path.isdir(path))


def tree_key(root):
    """Names and times of the files the package's rsync copies."""
    try:
        files = run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"]).splitlines()
    except (AssertionError, OSError):
        return "no git: rebuilt each time %f" % time.time()
    digest = hashlib.sha256()
    for name in sorted(files):
        try:
            info = os.stat(os.path.join(root, name))
        except FileNotFoundError:
            continue
        digest.update(("%s %d %d\n" % (name, info.st_size, info.st_mtime_ns)).encode())
    return digest.hexdigest()


def source_key(*paths):
    digest = hashlib.sha256()
    for top in paths:
        for folder, dirs, files in sorted(os.walk(top)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                digest.update(path.encode() + b"\0")
                with open(path, "rb") as f:
                    digest.update(f.read())
                digest.update(b"%o" % os.stat(path).st_mode)
    return digest.hexdigest()


def pad_flash(path):
    """The image grown to the whole bank with erased bytes, as blank NOR reads."""
    size = os.path.getsize(path)
    if size > FLASH_BYTES:
        raise AssertionError("%s is larger than the flash: %d bytes" % (path, size))
    with open(path, "ab") as f:
        f.write(b"\xff" * (FLASH_BYTES - size))


UBINIZE = """[kelmor]
mode=ubi
image={image}
vol_id=0
vol_type=dynamic
vol_name=kelmor
vol_flags=autoresize
"""


def unit_templates(work):
    """The unit disk's templates, one a kind of DISKS (template.KIND): kelmor/
    as the sample unit folder has it. The flash ones are whole banks: UBI
    with one volume "kelmor" that grows to the flash on its first attach
    (NOR: 1-byte writes, so UBI's headers take 128 bytes of each 256 KiB
    block, and UBIFS writes at least 8 bytes), or JFFS2 with 256 KiB erase
    blocks."""
    need("mkfs.ext4", "e2fsprogs")
    need("mkfs.ubifs", "mtd-utils")
    folder = os.path.join(work, "disk")
    key = source_key(os.path.join(ROOT, "unit")) + " " + " ".join(DISKS)

    def make(made):
        content = os.path.join(made, "content")
        kelmor = os.path.join(content, "kelmor")
        shutil.copytree(os.path.join(ROOT, "unit"), kelmor, symlinks=True)
        os.makedirs(os.path.join(kelmor, "conf"), exist_ok=True)
        run(["mkfs.ext4", "-q", "-F", "-L", "kelmor", "-d", content,
             os.path.join(made, "template.ext4"), "32M"])
        leb = ERASE_BLOCK - 128
        volume = os.path.join(made, "kelmor.ubifs")
        run(["mkfs.ubifs", "-U", "-m", "8", "-e", str(leb), "-c", str(FLASH_BYTES // ERASE_BLOCK),
             "-r", content, "-o", volume])
        ini = os.path.join(made, "ubinize.ini")
        write_text(ini, UBINIZE.format(image=volume))
        ubi = os.path.join(made, "template.ubifs")
        run(["ubinize", "-o", ubi, "-m", "1", "-p", str(ERASE_BLOCK), ini])
        os.unlink(volume)
        pad_flash(ubi)
        jffs2 = os.path.join(made, "template.jffs2")
        run(["mkfs.jffs2", "-U", "-l", "-p", "-e", str(ERASE_BLOCK), "-r", content,
             "-o", jffs2])
        pad_flash(jffs2)
    buildroot_kit.fresh(folder, key, make)
    return {kind: os.path.join(folder, "template." + kind) for kind in DISKS}


class Image:
    """Paths of a built image."""

    def __init__(self, work, kernel, rootfs, templates, dtb, build_seconds):
        self.work, self.kernel, self.rootfs = work, kernel, rootfs
        self.templates, self.dtb, self.build_seconds = templates, dtb, build_seconds


def build_folder(build=None):
    return os.path.abspath(build or os.environ.get("CARDLINK_BUILD") or
                           os.path.join(ROOT, "build"))


def image(build=None):
    """The image for the build folder build, made or brought up to date.
    Raises Unavailable, or unittest.SkipTest from the kit, where it can't be."""
    build = build_folder(build)
    work = os.path.join(build, "unit-image")
    shared = os.path.join(build, "buildroot")  # the tree and toolchain test_buildroot uses
    start = time.monotonic()
    os.makedirs(work, exist_ok=True)
    with locked(work):
        need("fakeroot", "fakeroot")
        kernel_root, vmlinuz, release, version = unpack_kernel(os.path.join(work, "kernel"))
        built = flash_modules(os.path.join(work, "flash-modules"), release, version)
        modules = modules_overlay(os.path.join(work, "modules"), kernel_root, release, built)
        dtb = flash_dtb(os.path.join(work, "dtb"))
        busybox = busybox_source(os.path.join(work, "busybox"))
        overlay = os.path.join(IMAGE_SOURCE, "overlay")
        post_build = os.path.join(IMAGE_SOURCE, "post-build.sh")
        fragment = read_text(os.path.join(IMAGE_SOURCE, "defconfig.fragment")).splitlines()
        options = [line for line in fragment if line.startswith(("BR2_", "# BR2_"))] + [
            'BR2_ROOTFS_OVERLAY="%s %s"' % (overlay, modules),
            'BR2_ROOTFS_POST_BUILD_SCRIPT="%s"' % post_build,
            'BR2_PACKAGE_BUSYBOX_CONFIG_FRAGMENT_FILES="%s"'
            % os.path.join(IMAGE_SOURCE, "busybox.fragment"),
        ]
        empty = os.path.join(work, "empty")
        os.makedirs(empty, exist_ok=True)
        local = "".join(NOTHING.format(package=p, empty=empty) for p in NOT_NEEDED) + (
            "HOST_FAKEROOT_AUTORECONF = NO\n"
            "BUSYBOX_OVERRIDE_SRCDIR = %s\n" % busybox)
        stood_in = STOOD_IN + (
            ("HOST_PATCHELF", "patchelf", os.path.join(IMAGE_SOURCE, "patchelf-stand-in")),)
        out = os.path.join(work, "out")
        config_key = hashlib.sha256("\n".join(options + [
            local, release, read_text(os.path.join(modules, ".made-for")),
            source_key(IMAGE_SOURCE)]).encode()).hexdigest()
        stamp = os.path.join(out, ".made-for")
        package_stamp = os.path.join(out, ".cardlink-for")
        tree = buildroot_kit.buildroot_tree(shared)
        jobs = "-j%d" % (os.cpu_count() or 2)
        package = tree_key(ROOT)
        if not (os.path.exists(stamp) and read_text(stamp) == config_key):
            log("configuring " + out)
            buildroot_kit.output_folder(shared, out, options, stood_in=stood_in, local=local)
            log("building (a few minutes)")
            buildroot_kit.make(tree, out, jobs, timeout=1800)
            write_text(stamp, config_key)
            write_text(package_stamp, package)
        elif read_text(package_stamp) != package:
            log("the source tree changed: rebuilding the cardlink package")
            buildroot_kit.make(tree, out, "cardlink-rebuild", timeout=1800)
            buildroot_kit.make(tree, out, jobs, timeout=1800)
            write_text(package_stamp, package)
        downloads = os.listdir(os.path.join(out, "downloads"))
        if downloads:
            raise AssertionError("Buildroot downloaded %s" % downloads)
        templates = unit_templates(work)
    return Image(work, vmlinuz, os.path.join(out, "images", "rootfs.cpio.gz"), templates, dtb,
                 time.monotonic() - start)


if __name__ == "__main__":
    made = image()
    print("kernel %s\nrootfs %s\ndisk templates %s\nflash device tree %s\n(%.0f s)" % (
        made.kernel, made.rootfs, " ".join(sorted(made.templates.values())), made.dtb,
        made.build_seconds))
