"""The integration kit against the real build: the install rules, the init
script under BusyBox, the systemd unit, the packaging's paths, and the
Wireshark dissector over captures of the controller link."""
from e2e import *  # noqa: F401,F403

import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

PACKAGING = os.path.join(ROOT, "packaging")
INIT_SCRIPT = os.path.join(PACKAGING, "S50cardlinkd")
SERVICE = os.path.join(PACKAGING, "cardlinkd.service")
DISSECTOR = os.path.join(PACKAGING, "wireshark", "cardlink.lua")
BUILDROOT_MK = os.path.join(PACKAGING, "buildroot", "cardlink", "cardlink.mk")
YOCTO_RECIPE = os.path.join(PACKAGING, "yocto", "cardlink_git.bb")
UNIT_SCRIPTS = ("CheckCard.sh", "RFIDControl.sh", "relay.sh", "rfid_short.sh")
# As the unit's reader sends a card: 0000112345, and 0000200007.
LISTED_SWIPE = bytes.fromhex("040C022000000039300100 00".replace(" ", ""))
UNLISTED_SWIPE = bytes.fromhex("040C022000000007000200 00".replace(" ", ""))
FAKE_NOW = "2024-03-05 14:07:09"  # a Tuesday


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
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(cmd), result.returncode,
                                                        result.stdout))
    return result.stdout


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def tree(top):
    """{relative path: mode} of every file and folder below top."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, top)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def runs_daemon(pid):
    """True while pid is a live process of the built daemon (not a zombie, not reused)."""
    try:
        return os.readlink("/proc/%d/exe" % pid) == os.path.realpath(sandbox.daemon_path())
    except OSError:
        return False


def wait_until(predicate, timeout=15, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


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
                self.assertEqual(read(os.path.join(firmware, "usr/share/cardlink/unit/sbin", name)),
                                 read(os.path.join(ROOT, "unit", "sbin", name)))

        # Nothing of the tests was built, nor their library looked for.
        self.assertFalse(os.path.exists(os.path.join(build, "tests")))
        self.assertNotIn("GTEST", read(os.path.join(build, "CMakeCache.txt")).upper())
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
                init = read(os.path.join(top, "etc/init.d/S50cardlinkd"))
                self.assertIn("CARDLINKD=${CARDLINKD:-%s/cardlinkd}\n" % sbin, init)
                service = read(os.path.join(top, unit_dir, "cardlinkd.service"))
                self.assertIn("\nExecStart=%s/cardlinkd\n" % sbin, service)

        # Buildroot's and Yocto's files name what the install rules lay out.
        mk = read(BUILDROOT_MK)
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
        recipe = read(YOCTO_RECIPE)
        named = re.findall(r"\bmv \$\{D\}(\S+) ", recipe)  # what it renames must be there
        named += re.findall(r"FILES:\$\{PN\}[^\"]*\"([^\"]*)\"", recipe)[0].split()
        self.assertTrue(named)
        for path in named:
            real = re.sub(r"\$\{(\w+)\}", lambda m: yocto_dirs[m.group(1)], path)
            with self.subTest(yocto=path):
                self.assertIn(real[1:], found)


class InitScript(unittest.TestCase):
    """packaging/S50cardlinkd run by BusyBox's sh with only BusyBox on the PATH."""

    def setUp(self):
        busybox = need("busybox", "busybox")
        if sandbox.emulator_prefix():
            self.skipTest("the init script starts the daemon itself, without an emulator")
        self.work = tempfile.mkdtemp(prefix="cardlink-init-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        for applet in run([busybox, "--list"]).split():
            os.symlink(busybox, os.path.join(self.bin, applet))
        self.pidfile = os.path.join(self.work, "cardlinkd.pid")
        self.logfile = os.path.join(self.work, "cardlinkd.log")
        self.defaults = os.path.join(self.work, "defaults")
        self.unit = None
        self.addCleanup(self.end_daemons)

    def end_daemons(self):
        # Started in the background they are no children of ours, but they
        # live in our private mount namespace: a daemon, or a shell meant to
        # become one, there is one this test started.
        ours = os.readlink("/proc/self/ns/mnt")
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == os.getpid():
                continue
            pid = int(name)
            try:
                if os.readlink("/proc/%d/ns/mnt" % pid) != ours:
                    continue
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    shell = b"log=$1" in f.read()
            except OSError:
                continue
            if shell or runs_daemon(pid):
                os.kill(pid, signal.SIGKILL)
        if self.unit:
            self.unit.close()

    def script(self, command, **settings):
        env = {"PATH": self.bin, "HOME": "/", "TZ": "UTC", "CARDLINKD": sandbox.daemon_path(),
               "PIDFILE": self.pidfile, "LOGFILE": self.logfile,
               "CARDLINKD_DEFAULTS": self.defaults,
               # stdbuf preloads its library, which ASan builds would refuse.
               "ASAN_OPTIONS": "verify_asan_link_order=0"}
        env.update(settings)
        env = {k: v for k, v in env.items() if v is not None}
        result = subprocess.run([os.path.join(self.bin, "sh"), INIT_SCRIPT, command], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=60, cwd=self.work)
        return result

    def pid(self):
        return int(read(self.pidfile))

    def started_ok(self, result):
        """The pid that start reported, checked against the pidfile and the process."""
        self.assertEqual(result.returncode, 0, result.stdout)
        match = re.fullmatch(r"Starting cardlinkd: OK \(pid (\d+)\)\n", result.stdout)
        self.assertTrue(match, result.stdout)
        pid = int(match.group(1))
        self.assertEqual(self.pid(), pid)
        self.assertTrue(runs_daemon(pid))
        return pid

    def log(self, path=None):
        with open(path or self.logfile, "rb") as f:
            return f.read().decode("latin-1")

    def served(self, disconnects):
        """Asks the daemon for an acknowledgement; its close flushes the log."""
        wait_until(lambda: sandbox.listening(1888), 20, "the daemon to listen")
        self.assertEqual(self.unit.request(request_frame(0x20)), ACK)
        wait_until(lambda: self.log().count("Client disconnected\n") == disconnects, 15,
                   "the log to be flushed")
        return self.log()

    def test_start_status_restart_stop(self):
        self.unit = Unit()
        r = self.script("status")
        self.assertEqual((r.returncode, r.stdout), (3, "cardlinkd is not running\n"))

        first = self.started_ok(self.script("start"))
        log = self.served(1)
        self.assertTrue(log.startswith("rfid ReadRfidAuthFile can't open file"), log)
        self.assertIn("Socket created\nbind done\nWaiting for incoming connections...\n", log)
        self.assertIn("rfid cmd=20\n", log)

        r = self.script("start")
        self.assertEqual((r.returncode, r.stdout),
                         (0, "cardlinkd is already running (pid %d)\n" % first))
        self.assertEqual(self.pid(), first)
        r = self.script("status")
        self.assertEqual((r.returncode, r.stdout), (0, "cardlinkd is running (pid %d)\n" % first))

        r = self.script("restart")
        self.assertEqual(r.returncode, 0, r.stdout)
        stopped, started = r.stdout.split("\n", 1)
        self.assertEqual(stopped, "Stopping cardlinkd: OK")
        second = self.started_ok(subprocess.CompletedProcess([], 0, started))
        self.assertNotEqual(second, first)
        self.assertFalse(runs_daemon(first))
        log = self.served(2)
        self.assertEqual(log.count("Socket created\n"), 2)  # appended, not replaced

        r = self.script("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "Stopping cardlinkd: OK\n"))
        self.assertFalse(runs_daemon(second))  # gone when stop returns
        self.assertFalse(os.path.exists(self.pidfile))
        wait_until(lambda: not sandbox.listening(1888), 5, "the port to close")
        r = self.script("status")
        self.assertEqual(r.returncode, 3, r.stdout)
        r = self.script("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "cardlinkd is not running\n"))

    def test_start_without_serial_line_fails_and_shows_the_log(self):
        self.unit = Unit(wire=None)
        r = self.script("start")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertTrue(r.stdout.startswith("Starting cardlinkd: FAIL, see %s:\n" % self.logfile),
                        r.stdout)
        self.assertIn("Error opening serial port /dev/ttyS0... exiting", r.stdout)
        r = self.script("status")
        self.assertEqual((r.returncode, r.stdout),
                         (1, "cardlinkd is not running, but %s is left\n" % self.pidfile))
        r = self.script("stop")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertFalse(os.path.exists(self.pidfile))

    def test_start_refuses_what_it_could_not_report_from_the_background(self):
        self.unit = Unit()
        missing = os.path.join(self.work, "no such folder")
        cases = [
            ({"LOGFILE": os.path.join(missing, "log")}, "cannot append to "),
            ({"PIDFILE": os.path.join(missing, "pid")}, "cannot write "),
            ({"CARDLINKD": os.path.join(missing, "cardlinkd")}, "is not an executable file"),
        ]
        for settings, message in cases:
            with self.subTest(settings=settings):
                r = self.script("start", **settings)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stdout)
                self.assertNotIn("Starting", r.stdout)
                time.sleep(1.5)  # a daemon would listen by now
                self.assertFalse(sandbox.listening(1888))

    def test_stale_pidfile_never_gets_another_program_stopped(self):
        self.unit = Unit()
        other = subprocess.Popen(["sleep", "60"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        write(self.pidfile, "%d\n" % other.pid)
        r = self.script("status")
        self.assertEqual(r.returncode, 1, r.stdout)
        r = self.script("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "cardlinkd is not running\n"))
        self.assertIsNone(other.poll())
        write(self.pidfile, "%d\n" % other.pid)
        pid = self.started_ok(self.script("start"))
        self.assertNotEqual(pid, other.pid)
        self.assertEqual(self.script("stop").returncode, 0)
        self.assertIsNone(other.poll())

    def test_log_is_line_buffered_where_stdbuf_is(self):
        stdbuf = need("stdbuf", "coreutils")
        # stdbuf on the PATH, LINE_BUFFERED in the defaults file, lines before any flush
        cases = [(True, None, True), (True, "no", False), (False, None, False)]
        self.unit = Unit()
        for i, (with_stdbuf, setting, by_line) in enumerate(cases):
            with self.subTest(stdbuf=with_stdbuf, LINE_BUFFERED=setting):
                link = os.path.join(self.bin, "stdbuf")
                if with_stdbuf and not os.path.exists(link):
                    os.symlink(stdbuf, link)
                elif not with_stdbuf and os.path.exists(link):
                    os.unlink(link)
                # Settings come from the defaults file too.
                logfile = os.path.join(self.work, "case%d.log" % i)
                write(self.defaults, "LOGFILE=%s\n" % logfile +
                      ("LINE_BUFFERED=%s\n" % setting if setting else ""))
                pid = self.started_ok(self.script("start", LOGFILE=None))
                wait_until(lambda: sandbox.listening(1888), 20, "the daemon to listen")
                time.sleep(0.3)
                if by_line:
                    self.assertIn("Waiting for incoming connections...\n", self.log(logfile))
                else:
                    self.assertEqual(self.log(logfile), "")
                self.assertEqual(self.script("stop", LOGFILE=None).returncode, 0)
                self.assertFalse(runs_daemon(pid))
                wait_until(lambda: not sandbox.listening(1888), 5, "the port to close")

    def test_shellcheck_is_clean(self):
        shellcheck = need("shellcheck", "shellcheck")
        result = subprocess.run([shellcheck, "--shell=sh", "--severity=style", INIT_SCRIPT],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


def unit_settings(path):
    """The [Service] settings of a systemd unit file: {key: [values]}."""
    settings, section = {}, None
    for line in read(path).splitlines():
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
        write(copy, read(SERVICE).replace("/usr/sbin/cardlinkd", sandbox.daemon_path()))
        result = subprocess.run([analyze, "verify", copy], capture_output=True, text=True,
                                timeout=120)
        # Unknown keys and bad values are only warnings, with the file's name.
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("cardlinkd.service", result.stdout + result.stderr)

    def test_hardening_leaves_the_unit_its_line_port_folder_and_gpio(self):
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


def decoder_prefix():
    """A command prefix that runs tshark as a user other than root, which
    loads Lua scripts: setpriv where we are real root, else a nested user
    namespace in which we are uid 65534."""
    forms = [["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
             ["unshare", "--user", "--map-user=65534", "--map-group=65534"]]
    for form in forms:
        probe = subprocess.run(form + ["id", "-u"], capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == "65534":
            return form
    message = "cannot run tshark as a user other than root here (setpriv, unshare --user)"
    if os.environ.get("CI"):
        raise AssertionError(message)
    raise unittest.SkipTest(message)


# Every field the assertions read, in the order tshark prints them.
FIELDS = ["tcp.stream", "tcp.dstport", "cardlink.start", "cardlink.length", "cardlink.address",
          "cardlink.cmd", "cardlink.type", "cardlink.kind", "cardlink.relay", "cardlink.relay.on",
          "cardlink.user", "cardlink.site", "cardlink.card", "cardlink.card_number",
          "cardlink.request_address", "cardlink.time", "cardlink.time.weekday",
          "cardlink.time.month", "cardlink.event", "cardlink.xor", "cardlink.xor.status",
          "cardlink.sum", "cardlink.sum.status", "cardlink.junk", "_ws.expert.message",
          "_ws.col.Info"]


class Capture:
    """dumpcap on the sandbox's loopback, and tshark with the dissector."""

    def __init__(self, test):
        self.test = test
        self.dumpcap = need("dumpcap", "tshark")
        self.tshark = need("tshark", "tshark")
        self.prefix = decoder_prefix()
        self.work = tempfile.mkdtemp(prefix="cardlink-capture-")
        test.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        self.home = os.path.join(self.work, "home")
        os.mkdir(self.home)
        os.chmod(self.home, 0o777)
        self.script = os.path.join(self.work, "cardlink.lua")
        shutil.copyfile(DISSECTOR, self.script)
        os.chmod(self.script, 0o644)
        self.file = os.path.join(self.work, "link.pcapng")
        self.proc = None

    def __enter__(self):
        self.err = open(os.path.join(self.work, "dumpcap.err"), "w+")
        self.proc = subprocess.Popen([self.dumpcap, "-q", "-i", "lo", "-f", "tcp port 1888",
                                      "-w", self.file], stdout=subprocess.DEVNULL, stderr=self.err)
        self.test.addCleanup(self._end)
        # dumpcap names its file once it captures.
        wait_until(lambda: "File: " in read(self.err.name) or self.proc.poll() is not None,
                   30, "dumpcap to start")
        self.test.assertIsNone(self.proc.poll(), read(self.err.name))
        return self

    def __exit__(self, *exc):
        time.sleep(0.3)  # the last packets reach the file
        self._end()
        os.chmod(self.file, 0o644)

    def _end(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(30)
        self.err.close()

    def decode(self, *options):
        """One dict per packet the dissector decoded: field -> value, several joined by |."""
        cmd = self.prefix + [self.tshark, "-r", self.file, "-X", "lua_script:" + self.script,
                             "-Y", "cardlink", "-T", "fields", "-E", "aggregator=|",
                             "-E", "occurrence=a"]
        for option in options:
            cmd += ["-o", option]
        for field in FIELDS:
            cmd += ["-e", field]
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.home)
        result = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120,
                                cwd=self.work)
        self.test.assertEqual(result.returncode, 0, result.stderr)
        self.test.assertEqual(result.stderr, "")
        errors = [line for line in result.stdout.splitlines() if "Lua Error" in line]
        self.test.assertEqual(errors[:3], [])
        rows = []
        for line in result.stdout.splitlines():
            values = line.split("\t")
            rows.append({k: v for k, v in zip(FIELDS, values) if v != ""})
        self.test.assertTrue(rows, "the dissector decoded nothing")
        return rows


def streams(rows):
    """{tcp stream: (request rows, reply rows)}."""
    out = {}
    for row in rows:
        requests, replies = out.setdefault(int(row["tcp.stream"]), ([], []))
        (requests if row["tcp.dstport"] == "1888" else replies).append(row)
    return out


def cardctl(*args):
    return subprocess.run([CARDCTL] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=30)


class Dissector(unittest.TestCase):
    def assertFields(self, row, expected):
        self.assertEqual({k: row.get(k) for k in expected}, expected, row)

    def test_controller_session_field_by_field(self):
        capture = Capture(self)
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", "true\n")
        write_script("relay.sh", "true\n")
        write_script("CheckCard.sh",
                     'case $1 in 0000112345) echo 258 ;; *) echo "Error: unknown card" ;; esac\n')
        write_clock = request_frame(0x23, 1, bytes([59, 58, 23, 7, 31, 12, 99]))
        two_frames = request_frame(0x20) + request_frame(0x24)
        # cardctl arguments, its exit status; one connection each, in this order
        session = [
            (["ack"], 0),
            (["relay", "on"], 0),
            (["--address", "7", "clock"], 0),
            (["raw", write_clock.hex()], 0),
            (["set-card", "258", "1", "2"], 0),
            (["clear"], 0),
            (["remove"], 0),
            (["relay"], 0),
            (["raw", "7E040120DE00"], 0),  # a wrong sum byte, and the unit answers
            (["raw", two_frames.hex()], 0),
            (["raw", "7E04019966"], 0),  # no sum byte, a wrong XOR byte
            (["--timeout", "0.3", "raw", "7E0401"], 3),  # too short: no reply
            (["--timeout", "0.3", "raw", "414243"], 3),  # no frame: no reply
        ]
        with Unit(faketime=FAKE_NOW) as unit:
            unit.start()
            unit.wait_reader_ready()
            with capture:
                for args, status in session:
                    with self.subTest(cardctl=args):
                        self.assertEqual(cardctl(*args).returncode, status)
                # Both swipes' events polled on one more connection, address 5.
                sock = unit.connect()
                for swipe in (LISTED_SWIPE, UNLISTED_SWIPE):
                    unit.send_reader(swipe)
                    deadline = time.time() + 15
                    while len(unit.request(request_frame(0x25, 5), sock)) != 31:
                        self.assertLess(time.time(), deadline, "no event")
                        time.sleep(0.05)
                    self.assertEqual(unit.request(request_frame(0x37, 5), sock), ACK)
                sock.close()
        by_stream = streams(capture.decode())
        self.assertEqual(sorted(by_stream), list(range(len(session) + 1)), by_stream)

        good = {"cardlink.xor.status": "1", "cardlink.sum.status": "1"}
        ack = dict(good, **{"cardlink.start": "0x7e", "cardlink.length": "4",
                            "cardlink.address": "0", "cardlink.type": "0x04",
                            "cardlink.kind": "Acknowledgement", "cardlink.xor": "0xfb",
                            "cardlink.sum": "0xff"})
        clock_time = {"cardlink.time": FAKE_NOW, "cardlink.time.weekday": "3",
                      "cardlink.time.month": "3"}
        # stream: request fields, reply fields (None: no reply)
        expected = {
            0: (dict(good, **{"cardlink.start": "0x7e", "cardlink.length": "4",
                              "cardlink.address": "1", "cardlink.cmd": "0x20",
                              "cardlink.kind": "Acknowledge", "cardlink.xor": "0xde",
                              "cardlink.sum": "0xff", "_ws.col.Info": "Request: Acknowledge"}),
                dict(ack, **{"_ws.col.Info": "Reply: Acknowledgement"})),
            1: (dict(good, **{"cardlink.cmd": "0x21", "cardlink.relay": "0x84",
                              "cardlink.relay.on": "1", "cardlink.kind": "Relay on"}),
                dict(good, **{"cardlink.type": "0x03", "cardlink.length": "9",
                              "cardlink.kind": "Relay reply"})),
            2: (dict(good, **{"cardlink.cmd": "0x24", "cardlink.address": "7",
                              "cardlink.kind": "Read clock"}),
                dict(good, **clock_time, **{"cardlink.type": "0x03", "cardlink.length": "17",
                                            "cardlink.request_address": "7",
                                            "cardlink.kind": "Clock reply " + FAKE_NOW,
                                            "_ws.col.Info": "Reply: Clock reply " + FAKE_NOW})),
            3: (dict(good, **{"cardlink.cmd": "0x23", "cardlink.time": "2099-12-31 23:58:59",
                              "cardlink.time.weekday": "7", "cardlink.time.month": "12",
                              "cardlink.kind": "Write clock 2099-12-31 23:58:59"}), ack),
            4: (dict(good, **{"cardlink.cmd": "0x83", "cardlink.user": "258",
                              "cardlink.site": "1", "cardlink.card": "2",
                              "cardlink.card_number": "0000100002",
                              "cardlink.kind": "Set card user 258 card 0000100002"}), ack),
            5: (dict(good, **{"cardlink.cmd": "0x86", "cardlink.kind": "Clear card table"}), ack),
            6: (dict(good, **{"cardlink.cmd": "0x37", "cardlink.kind": "Remove last event"}), ack),
            7: (dict(good, **{"cardlink.cmd": "0x21", "cardlink.relay": "0x00",
                              "cardlink.relay.on": "0", "cardlink.kind": "Relay off"}),
                {"cardlink.kind": "Relay reply"}),
            8: ({"cardlink.cmd": "0x20", "cardlink.xor.status": "1", "cardlink.sum": "0x00",
                 "cardlink.sum.status": "0",
                 "_ws.expert.message": "Wrong sum byte 0x00, should be 0xFF; "
                                       "the unit does not check it"}, ack),
            9: ({"cardlink.cmd": "0x20|0x24", "cardlink.kind": "Acknowledge|Read clock",
                 "cardlink.xor.status": "1|1", "cardlink.sum.status": "1|1",
                 "_ws.expert.message": "The unit ignores this frame: it acts on the first "
                                       "frame of a receive only",
                 "_ws.col.Info": "Request: Acknowledge; Read clock"}, ack),
            10: ({"cardlink.cmd": "0x99", "cardlink.xor": "0x66", "cardlink.xor.status": "0",
                  "cardlink.sum": None, "cardlink.sum.status": "3",
                  "_ws.expert.message": "Unknown command 0x99: the unit replies with an "
                                        "acknowledgement|Wrong XOR byte 0x66, should be 0x67; "
                                        "the unit does not check it|Truncated: 5 of 6 bytes, "
                                        "the last one missing; the unit acts on it all the same"},
                 ack),
            11: ({"cardlink.length": "4", "cardlink.address": "1", "cardlink.cmd": None,
                  "cardlink.kind": "Truncated frame",
                  "_ws.expert.message": "Truncated: 3 of 6 bytes; the unit ignores a message "
                                        "shorter than its length byte + 1|The unit ignores "
                                        "this frame"}, None),
            12: ({"cardlink.start": None, "cardlink.junk": "414243",
                  "_ws.expert.message": "Bytes outside a frame: the unit drops the whole message",
                  "_ws.col.Info": "Request: Not a frame"}, None),
        }
        for stream, (request, reply) in expected.items():
            with self.subTest(stream=stream, cardctl=session[stream][0]):
                requests, replies = by_stream[stream]
                self.assertEqual(len(requests), 1, requests)
                self.assertFields(requests[0], request)
                if reply is None:
                    self.assertEqual(replies, [])
                else:
                    self.assertEqual(len(replies), 1, replies)
                    self.assertFields(replies[0], reply)

        polls, replies = by_stream[len(session)]
        self.assertEqual({row["cardlink.kind"] for row in polls},
                         {"Report last event", "Remove last event"})
        self.assertEqual({row["cardlink.address"] for row in polls}, {"5"})
        events = [row for row in replies if "cardlink.event" in row]
        event = dict(good, **clock_time, **{"cardlink.length": "29", "cardlink.address": "0",
                                            "cardlink.request_address": "5|5|5",
                                            "cardlink.user": "258"})
        self.assertEqual(len(events), 2, replies)
        self.assertFields(events[0], dict(event, **{
            "cardlink.type": "0x0b", "cardlink.event": "0x0b", "cardlink.site": "1",
            "cardlink.card": "12345", "cardlink.card_number": "0000112345",
            "cardlink.kind": "Event accepted user 258 card 0000112345 " + FAKE_NOW}))
        self.assertFields(events[1], dict(event, **{
            "cardlink.type": "0x03", "cardlink.event": "0x03", "cardlink.site": "2",
            "cardlink.card": "7", "cardlink.card_number": "0000200007",
            "cardlink.kind": "Event refused user 258 card 0000200007 " + FAKE_NOW}))

    def test_frames_split_over_segments(self):
        capture = Capture(self)
        event = bytes.fromhex("7E 1D 00 0B 01 09 07 0E 03 05 03 18 01 00 05 00 00 00 00"
                              " 12 34 01 80 56 78 00 00 00 00 65 4D")
        set_card = request_frame(0x83, 1, bytes.fromhex("000500010002"))
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 1888))
        listener.listen(1)
        self.addCleanup(listener.close)

        def send_in_pieces(sock, data, cuts):
            for start, end in zip((0,) + cuts, cuts + (len(data),)):
                sock.sendall(data[start:end])
                time.sleep(0.1)  # each piece a segment of its own

        with capture:
            client = socket.create_connection(("127.0.0.1", 1888), timeout=10)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            server, _ = listener.accept()
            server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            send_in_pieces(client, set_card, (5,))
            self.assertEqual(read_frame(server, len(set_card)), set_card)
            # The start byte alone, then past the length byte, then the rest
            # and an acknowledgement.
            send_in_pieces(server, event + ACK, (1, 10))
            self.assertEqual(read_frame(client, len(event + ACK)), event + ACK)
            client.close()
            server.close()

        # As the unit takes them: two receives, neither a whole request.
        requests, replies = streams(capture.decode())[0]
        self.assertEqual(len(requests), 2, requests)
        self.assertFields(requests[0], {"cardlink.cmd": "0x83", "cardlink.kind": "Set card (short)"})
        self.assertIn("Truncated: 5 of 12 bytes; the unit ignores", requests[0]["_ws.expert.message"])
        self.assertFields(requests[1], {"cardlink.start": None,
                                        "cardlink.junk": set_card[5:].hex()})
        # Replies are reassembled, as the controller reads them.
        report = "Event accepted user 5 card 0466022136 2024-03-05 14:07:09"
        self.assertEqual(len(replies), 1, replies)
        self.assertFields(replies[0], {
            "cardlink.kind": report + "|Acknowledgement",
            "cardlink.user": "5", "cardlink.site": "4660", "cardlink.card": "22136",
            "cardlink.xor.status": "1|1", "cardlink.sum.status": "1|1",
            "_ws.expert.message": None, "_ws.col.Info": "Reply: %s; Acknowledgement" % report})

        # Asked to, it reassembles requests as well.
        requests, replies = streams(capture.decode("cardlink.desegment_requests:TRUE"))[0]
        self.assertEqual(len(requests), 1, requests)
        self.assertFields(requests[0], {"cardlink.kind": "Set card user 5 card 0000100002",
                                        "cardlink.xor.status": "1", "cardlink.sum.status": "1",
                                        "_ws.expert.message": None})
        self.assertEqual(len(replies), 1, replies)

    def test_odd_bytes_never_break_the_dissector(self):
        capture = Capture(self)
        rng = random.Random(1888)

        def some(n):
            return bytes(rng.randrange(256) for _ in range(n))

        def odd_message():
            kind = rng.randrange(4)
            if kind == 0:
                return some(rng.randint(1, 40))
            if kind == 1:  # a request of any code, perhaps cut short
                code = rng.choice([0x20, 0x21, 0x23, 0x24, 0x25, 0x37, 0x83, 0x86,
                                   rng.randrange(256)])
                frame = request_frame(code, rng.randrange(256), some(rng.randint(0, 12)))
                return frame[:rng.randint(1, len(frame))]
            if kind == 2:  # a start byte, any length byte, anything after
                return bytes([0x7E, rng.randrange(256)]) + some(rng.randint(0, 30))
            length = rng.choice([0, 1, 2, 3, 4, 9, 0x11, 0x1D])  # a reply's shape
            frame = fill_check_bytes(bytes([0x7E, length, 0, rng.choice([3, 4, 0x0B])])
                                     + some(max(length - 2, 0)))
            return frame[:rng.randint(1, len(frame))] if rng.random() < 0.3 else frame

        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 1888))
        listener.listen(1)
        self.addCleanup(listener.close)
        with capture:
            client = socket.create_connection(("127.0.0.1", 1888), timeout=10)
            server, _ = listener.accept()
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(150):
                client.sendall(odd_message())
                server.sendall(odd_message())
                time.sleep(0.002)
            client.close()
            server.close()
        # decode() fails on any Lua error; each way of reassembling once.
        for options in ((), ("cardlink.desegment_requests:TRUE",),
                        ("tcp.desegment_tcp_streams:FALSE",)):
            with self.subTest(options=options):
                rows = capture.decode(*options)
                self.assertTrue(any(row["tcp.dstport"] == "1888" for row in rows))
                self.assertTrue(any(row["tcp.dstport"] != "1888" for row in rows))


if __name__ == "__main__":
    unittest.main()
