"""The systemd unit: what systemd makes of it, and what its hardening leaves the daemon."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import shutil
import subprocess
import tempfile

from cardlink_test.kit import PACKAGING, need, read_text, write_text

SERVICE = os.path.join(PACKAGING, "cardlinkd.service")


def unit_settings(path):
    """The [Service] settings of a systemd unit file: {key: [values]}."""
    settings, section = {}, None
    for line in read_text(path).splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


class SystemdUnit(unittest.TestCase):
    def test_systemd_analyze_verify(self):
        analyze = need("systemd-analyze", "systemd", optional=True)
        work = tempfile.mkdtemp(prefix="cardlink-unit-file-")
        self.addCleanup(shutil.rmtree, work, True)
        # verify wants the ExecStart program to exist.
        copy = os.path.join(work, "cardlinkd.service")
        write_text(copy, read_text(SERVICE).replace("/usr/sbin/cardlinkd", sandbox.daemon_path()))
        result = subprocess.run([analyze, "verify", copy], capture_output=True, text=True,
                                timeout=120)
        # Unknown keys and bad values are only warnings, with the file's name.
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("cardlinkd.service", result.stdout + result.stderr)

    def test_hardening_leaves_the_unit_its_line_port_folder_lock_folder_and_gpio(self):
        settings = unit_settings(SERVICE)
        self.assertEqual(settings.get("ExecStart"), ["/usr/sbin/cardlinkd"])
        self.assertEqual(settings.get("Restart"), ["on-failure"])
        # setting: values that cut the daemon off from what it needs
        cutting = {
            "PrivateDevices": {"yes", "true", "on", "1"},          # /dev/ttyS0
            "DevicePolicy": {"closed", "strict"},
            "DeviceAllow": None,                                    # any: a device list
            "ProtectClock": {"yes", "true", "on", "1"},            # implies a device list
            "ProtectKernelTunables": {"yes", "true", "on", "1"},   # /sys/class/gpio
            "PrivateNetwork": {"yes", "true", "on", "1"},          # port 1888
            "IPAddressDeny": None,
            "PrivateUsers": {"yes", "true", "on", "1"},            # root's files
            "InaccessiblePaths": None,
            "ReadOnlyPaths": None,
        }
        for key, bad in cutting.items():
            with self.subTest(setting=key):
                values = settings.get(key, [])
                self.assertFalse(values and (bad is None or set(values) & bad), values)
        families = " ".join(settings.get("RestrictAddressFamilies", ["AF_INET"])).split()
        self.assertIn("AF_INET", families)
        if settings.get("ProtectSystem") == ["strict"]:
            writable = " ".join(settings.get("ReadWritePaths", [])).split()
            self.assertIn("/mnt/nand1-2/kelmor", writable)
            # The line's lock file, or a unit reports every start that it has none.
            self.assertTrue({"/run/lock", "-/run/lock"} & set(writable), writable)


if __name__ == "__main__":
    e2e.main()
