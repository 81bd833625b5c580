"""The daemon and cardsim of the build under test need the C library alone at
run time: a unit carries no C++ runtime for them. A dynamic build names
libc.so.6 and nothing else; a static one names nothing."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import re

from cardlink_test.kit import need, run


def needed(path):
    """The NEEDED entries of an ELF file, and whether it has a program interpreter."""
    readelf = need("readelf", "binutils")
    dynamic = run([readelf, "-d", path])
    interp = "Requesting program interpreter" in run([readelf, "-l", path])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic), interp


class RuntimeLibraries(unittest.TestCase):
    def test_the_daemon_and_cardsim_need_the_c_library_alone(self):
        if os.environ.get("CARDLINK_SANITIZE"):
            self.skipTest("a sanitizer build links its runtime")
        daemon = sandbox.daemon_path()
        # cardsim of the same build: in a cross build the cases drive the host's.
        programs = [daemon, os.environ.get("CARDLINKD_QUICK_KEEPALIVE"),
                    os.path.join(os.path.dirname(daemon), "cardsim")]
        for path in filter(None, programs):
            with self.subTest(program=os.path.basename(path)):
                self.assertTrue(os.path.exists(path), path)
                libraries, interp = needed(path)
                self.assertEqual(libraries, ["libc.so.6"] if interp else [])


if __name__ == "__main__":
    e2e.main()
