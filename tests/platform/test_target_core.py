"""The ARM daemon under test is built for no newer core than the one qemu
plays, and an ARMv5 daemon is run on an ARMv5 core: qemu's default core
would run ARMv6 and ARMv7 instructions that the oldest units lack. The
suite's runs only prove the paths they take; the build attributes cover
the rest of the binary."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import re

from cardlink_test.kit import need, run

# readelf's names of the architectures an ARMv5 core runs.
ARMV5_AND_OLDER = {"v4", "v4T", "v5T", "v5TE", "v5TEJ"}

# qemu's -cpu name: (architectures the daemon may be built for, has an FPU)
CORES = {
    "arm926": (ARMV5_AND_OLDER, False),  # ARM926EJ-S: ARMv5TEJ, no FPU
}

DAEMONS = ("CARDLINKD", "CARDLINKD_QUICK_KEEPALIVE")


def emulated_core():
    """The -cpu of the daemon's emulator, or None."""
    words = sandbox.emulator_prefix()
    for i, word in enumerate(words[:-1]):
        if word == "-cpu":
            return words[i + 1]
    return None


def attributes(path):
    """(e_flags text, {tag: value}) of an ELF file, as readelf shows them."""
    readelf = need("readelf", "binutils")
    header = run([readelf, "-h", path])
    flags = re.search(r"^\s*Flags:\s*(.*)$", header, re.M).group(1)
    tags = dict(re.findall(r"^\s*(Tag_\w+):\s*(.*?)\s*$", run([readelf, "-A", path]), re.M))
    return header, flags, tags


class TargetCore(unittest.TestCase):
    def test_daemon_fits_the_emulated_core(self):
        core = emulated_core()
        checked = 0
        for name in DAEMONS:
            path = os.environ.get(name)
            if not path:
                continue
            header, flags, tags = attributes(path)
            if not re.search(r"Machine:\s*ARM$", header, re.M):
                continue
            arch = tags.get("Tag_CPU_arch")
            with self.subTest(daemon=name, arch=arch, core=core):
                checked += 1
                if arch in ARMV5_AND_OLDER:
                    self.assertIn(core, CORES, "an ARMv5 daemon run on qemu's default core: "
                                  "set the emulator's -cpu to an ARMv5 one")
                if core not in CORES:
                    continue
                allowed, fpu = CORES[core]
                self.assertIn(arch, allowed)
                if not fpu:
                    self.assertIn("soft-float ABI", flags)
                    self.assertNotIn("Tag_ABI_VFP_args", tags)
                    self.assertNotIn("Tag_FP_arch", tags)
        if not checked:
            self.skipTest("the daemon under test is not an ARM build")


if __name__ == "__main__":
    e2e.main()
