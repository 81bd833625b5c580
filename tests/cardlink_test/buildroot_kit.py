"""Buildroot as this project drives it, for the package test and the
emulated unit's image: a Buildroot tree extracted from CARDLINK_BUILDROOT,
Debian's arm-linux-gnueabihf compiler shaped as an external toolchain, and
output folders configured for the cardlink package. Nothing is downloaded:
host packages Buildroot would fetch are stood in for by Debian's programs."""
import contextlib
import fcntl
import os
import shutil
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = os.path.join(ROOT, "packaging", "buildroot", "cardlink")
CROSS = "arm-linux-gnueabihf"
DEBIAN_SYSROOT = "/usr/" + CROSS


def need(tool, package, optional=False):
    """The tool's path. Missing: skipped, or under CI a failure unless optional."""
    path = shutil.which(tool)
    if path:
        return path
    message = "%s is not installed (apt-get install %s)" % (tool, package)
    if os.environ.get("CI") and not optional:
        raise AssertionError(message)
    raise unittest.SkipTest(message)


def run(cmd, **kw):
    kw.setdefault("timeout", 600)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s"
                             % (" ".join(cmd), result.returncode, result.stdout))
    return result.stdout


def read_text(path):
    with open(path) as f:
        return f.read()


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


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
            "ranlib", "readelf", "size", "strings", "strip", "gcc-ar", "gcc-nm", "gcc-ranlib")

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
def locked(work):
    """Cases run side by side and share the extracted tree and the toolchain."""
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, ".lock"), "w") as lock:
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


def buildroot_tree(work):
    source = buildroot_source()
    if os.path.isdir(source):
        return source
    info = os.stat(source)
    with locked(work):
        # The tarball has no top folder of its own.
        return fresh(os.path.join(work, "tree"), "%s %d %d" % (source, info.st_size, info.st_mtime),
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


def toolchain(work):
    need("%s-g++" % CROSS, "g++-%s" % CROSS)
    with locked(work):
        version = run(["%s-gcc" % CROSS, "-dumpfullversion"]).strip()
        # The tool list is part of the key: a toolchain made with fewer is made again.
        return fresh(os.path.join(work, "toolchain"), "%s %s" % (version, " ".join(BINUTILS)),
                     make_toolchain)


def external_tree(folder, package):
    """A BR2_EXTERNAL tree whose only package is the one in folder package."""
    os.makedirs(folder, exist_ok=True)
    write_text(os.path.join(folder, "external.desc"), "name: CARDLINK\n")
    write_text(os.path.join(folder, "external.mk"),
               "include %s\n" % os.path.join(package, "cardlink.mk"))
    write_text(os.path.join(folder, "Config.in"),
               'source "%s"\n' % os.path.join(package, "Config.in"))
    return folder


def output_folder(work, out, options, package=PACKAGE, stood_in=STOOD_IN, local=""):
    """out made afresh and configured for the package with options; work
    holds the shared tree and toolchain; local is more of local.mk."""
    tree, tools = buildroot_tree(work), toolchain(work)
    need("rsync", "rsync")
    need("cpio", "cpio")
    need("pkgconf", "pkgconf")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    empty = os.path.join(out, "empty")
    os.mkdir(empty)
    # (package, program) links Debian's program; a third item is the file to link.
    write_text(os.path.join(out, "local.mk"), "\n".join(
        STAND_IN.format(package=entry[0], empty=empty, program=entry[1],
                        path=entry[2] if len(entry) > 2 else shutil.which(entry[1]))
        for entry in stood_in) + local)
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


def make(tree, out, *targets, check=True, timeout=900):
    cmd = ["make", "-C", tree, "O=" + out] + list(targets)
    if check:
        return run(cmd, timeout=timeout)
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)
