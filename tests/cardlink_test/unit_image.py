"""The emulated unit's firmware, built as an integrator builds it.

The vendored Buildroot (CARDLINK_BUILDROOT) builds a root file system as a
cpio archive: BusyBox init with Buildroot's skeleton and init scripts, the
cardlink package, BusyBox from Debian's source package with Buildroot's
BusyBox configuration, and the overlay in packaging/unit-image/. The kernel
is Debian's linux-image-armmp (armhf), unpacked, not installed; the modules
for the disk, the network card and ext4 go into the image as a second
overlay. The unit folder is not in the image: it is on each unit's disk, an
ext4 image made from a template holding kelmor/ with the sample unit/.

Everything lands in BUILD/unit-image/, made once and shared by runs side by
side (a lock, and stamps naming what each piece was made from). Nothing is
downloaded but Debian packages, through apt."""
import glob
import hashlib
import os
import shutil
import subprocess
import time

from cardlink_test import buildroot_kit
from cardlink_test.buildroot_kit import ROOT, locked, need, read_text, run, write_text

IMAGE_SOURCE = os.path.join(ROOT, "packaging", "unit-image")
KERNEL_PACKAGE = "linux-image-armmp:armhf"
# Loaded by the overlay's S01unitdisk; modprobe brings their dependencies.
MODULES = ("virtio_pci", "virtio_blk", "virtio_net", "crc32c_generic", "ext4")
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


def unpack_kernel(folder):
    ensure_armhf()
    name = kernel_package_name()
    # The stamp is the package's version: a new one in apt makes a new kernel.
    version = run(["apt-cache", "show", "--no-all-versions", name])
    version = next(line.split(None, 1)[1] for line in version.splitlines()
                   if line.startswith("Version:"))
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
    return root, vmlinuz, os.path.basename(vmlinuz)[len("vmlinuz-"):]


def modules_overlay(folder, kernel_root, release):
    """An overlay holding the modules MODULES need, with their modules.dep."""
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
        run(["depmod", "-b", out, release])
    return buildroot_kit.fresh(folder, "%s %s and what they need" % (release, " ".join(MODULES)),
                               make)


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


def unit_template(work, out):
    """The unit disk's template: kelmor/ as the sample unit folder has it."""
    need("mkfs.ext4", "e2fsprogs")
    folder = os.path.join(work, "disk")
    key = source_key(os.path.join(ROOT, "unit"))

    def make(made):
        content = os.path.join(made, "content")
        kelmor = os.path.join(content, "kelmor")
        shutil.copytree(os.path.join(ROOT, "unit"), kelmor, symlinks=True)
        os.makedirs(os.path.join(kelmor, "conf"), exist_ok=True)
        run(["mkfs.ext4", "-q", "-F", "-L", "kelmor", "-d", content,
             os.path.join(made, "template.ext4"), "32M"])
    buildroot_kit.fresh(folder, key, make)
    return os.path.join(folder, "template.ext4")


class Image:
    """Paths of a built image."""

    def __init__(self, work, kernel, rootfs, template, build_seconds):
        self.work, self.kernel, self.rootfs = work, kernel, rootfs
        self.template, self.build_seconds = template, build_seconds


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
        kernel_root, vmlinuz, release = unpack_kernel(os.path.join(work, "kernel"))
        modules = modules_overlay(os.path.join(work, "modules"), kernel_root, release)
        busybox = busybox_source(os.path.join(work, "busybox"))
        overlay = os.path.join(IMAGE_SOURCE, "overlay")
        post_build = os.path.join(IMAGE_SOURCE, "post-build.sh")
        fragment = read_text(os.path.join(IMAGE_SOURCE, "defconfig.fragment")).splitlines()
        options = [line for line in fragment if line.startswith(("BR2_", "# BR2_"))] + [
            'BR2_ROOTFS_OVERLAY="%s %s"' % (overlay, modules),
            'BR2_ROOTFS_POST_BUILD_SCRIPT="%s"' % post_build,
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
        template = unit_template(work, out)
    return Image(work, vmlinuz, os.path.join(out, "images", "rootfs.cpio.gz"), template,
                 time.monotonic() - start)


if __name__ == "__main__":
    made = image()
    print("kernel %s\nrootfs %s\ndisk template %s\n(%.0f s)" % (
        made.kernel, made.rootfs, made.template, made.build_seconds))
