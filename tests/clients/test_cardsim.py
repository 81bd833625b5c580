from cardlink_test.e2e import *  # noqa: F401,F403  (gives unittest, CARDSIM, ROOT, ...)
from cardlink_test import e2e

import os
import select
import subprocess
import termios
import threading
import time

HEADER = "04 0C 02 20 00 00 00"


def frame(identifier):
    return bytes.fromhex(HEADER + identifier + "00")


class Pty:
    """A pseudo-terminal: cardsim gets the slave's path, the test reads the master."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def close(self):
        os.close(self.master)
        os.close(self.slave)

    def read(self, count, timeout=5.0):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                data += os.read(self.master, 4096)
        return data

    def pending(self, seconds=0.2):
        """Whatever else arrives within a short while (nothing, when all is well)."""
        data = b""
        while True:
            ready, _, _ = select.select([self.master], [], [], seconds)
            if not ready:
                return data
            data += os.read(self.master, 4096)


def run_cardsim(args, env_device=None, unset_env=True):
    env = dict(os.environ)
    if unset_env:
        env.pop("CARDSIM_DEVICE", None)
    if env_device is not None:
        env["CARDSIM_DEVICE"] = env_device
    return subprocess.run([CARDSIM] + list(args), env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=20)


def hex_spaced(data):
    return " ".join("%02X" % b for b in data)


class CardsimCase(unittest.TestCase):
    def setUp(self):
        self.pty = Pty()
        self.addCleanup(self.pty.close)

    def send(self, args, expected):
        """Runs cardsim on the pty; checks the exact bytes and the report line."""
        result = run_cardsim(["--device", self.pty.path] + list(args))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        got = self.pty.read(len(expected))
        self.assertEqual(got.hex(" "), expected.hex(" "))
        self.assertEqual(self.pty.pending(), b"", "bytes beyond those asked for")
        self.assertEqual(result.stdout, "cardsim: wrote %d bytes to %s: %s\n"
                         % (len(expected), self.pty.path, hex_spaced(expected)))


class SwipeFrames(CardsimCase):
    def test_card_numbers_make_the_readers_frame(self):
        cases = [
            ("0000112345", "39 30 01 00"),
            ("6553565535", "FF FF FF FF"),
            ("0000000000", "00 00 00 00"),
            ("0000100000", "00 00 01 00"),   # high half alone
            ("0000065535", "FF FF 00 00"),   # low half alone
            ("6553500000", "00 00 FF FF"),
            ("1234505678", "2E 16 39 30"),   # each half read as decimal, not octal
            ("0002500010", "0A 00 19 00"),   # 0A must pass the line untouched
        ]
        for number, identifier in cases:
            with self.subTest(number=number):
                self.send(["swipe", number], frame(identifier))

    def test_id_takes_the_wire_bytes_as_given(self):
        cases = [
            (["78563412"], "78 56 34 12"),
            (["78 56 34 12"], "78 56 34 12"),
            (["78", "56", "34", "12"], "78 56 34 12"),
            (["deadBEEF"], "DE AD BE EF"),
            (["0A0D1113"], "0A 0D 11 13"),
        ]
        for words, identifier in cases:
            with self.subTest(words=words):
                self.send(["swipe", "--id"] + words, frame(identifier))

    def test_swipes_in_a_row_arrive_in_order(self):
        for number, identifier in (("0000112345", "39 30 01 00"), ("0000000001", "01 00 00 00")):
            self.send(["swipe", number], frame(identifier))


class RawBytes(CardsimCase):
    def test_raw_writes_exactly_the_bytes_given(self):
        burst = frame("39 30 01 00") * 3
        cases = [
            (["00"], b"\x00"),
            (["0a 0d 11 13 7f 03 1c"], bytes.fromhex("0A0D11137F031C")),  # no line discipline
            (["04", "0C02", "20 00"], bytes.fromhex("040C022000")),        # a short frame
            ([burst.hex()], burst),
            (["\t04\t0C "], bytes.fromhex("040C")),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.send(["raw"] + words, expected)

    def test_a_long_burst_is_not_cut(self):
        data = bytes(range(256)) * 16
        result = {}

        def run():
            result["run"] = run_cardsim(["--device", self.pty.path, "raw", data.hex()])

        # Read while it writes: a pty holds only so much.
        writer = threading.Thread(target=run)
        writer.start()
        got = self.pty.read(len(data), timeout=15)
        writer.join(30)
        self.assertEqual(result["run"].returncode, 0, result["run"].stderr)
        self.assertEqual(got, data)
        self.assertEqual(self.pty.pending(), b"")


class LineSettings(CardsimCase):
    def test_the_line_is_set_raw_9600_8n1_without_flow_control(self):
        attrs = termios.tcgetattr(self.pty.slave)
        # Start from a line set every way wrong.
        attrs[0] |= termios.IXON | termios.IXOFF | termios.ICRNL | termios.ISTRIP
        attrs[1] |= termios.OPOST | termios.ONLCR
        attrs[2] = (attrs[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB | \
            termios.CSTOPB | termios.CRTSCTS
        attrs[3] |= termios.ICANON | termios.ECHO | termios.ISIG
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(self.pty.slave, termios.TCSANOW, attrs)

        self.send(["swipe", "0002500010"], frame("0A 00 19 00"))

        iflag, oflag, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(self.pty.slave)
        self.assertEqual((ispeed, ospeed), (termios.B9600, termios.B9600))
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        for name in ("PARENB", "CSTOPB", "CRTSCTS"):
            with self.subTest(flag=name):
                self.assertFalse(cflag & getattr(termios, name))
        for name in ("IXON", "IXOFF", "ICRNL", "ISTRIP"):
            with self.subTest(flag=name):
                self.assertFalse(iflag & getattr(termios, name))
        with self.subTest(flag="OPOST"):
            self.assertFalse(oflag & termios.OPOST)
        for name in ("ICANON", "ECHO", "ISIG"):
            with self.subTest(flag=name):
                self.assertFalse(lflag & getattr(termios, name))


class DeviceChoice(CardsimCase):
    def test_the_environment_names_the_device_when_no_option_does(self):
        result = run_cardsim(["swipe", "0000112345"], env_device=self.pty.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.pty.read(12), frame("39 30 01 00"))
        self.assertIn(self.pty.path, result.stdout)

    def test_the_option_wins_over_the_environment(self):
        missing = "/nonexistent/cardsim-env-device"
        result = run_cardsim(["--device", self.pty.path, "swipe", "0000112345"],
                             env_device=missing)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.pty.read(12), frame("39 30 01 00"))

    def test_without_either_it_uses_ttyusb0(self):
        # The namespace's /dev is a fresh tmpfs: there is no ttyUSB0 to find.
        self.assertFalse(os.path.exists("/dev/ttyUSB0"))
        result = run_cardsim(["swipe", "0000112345"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("/dev/ttyUSB0", result.stderr)


class HeldCardsAndNoise(CardsimCase):
    """What real readers do: repeat the frame while a card is held, and send
    noise (power-up, a loose cable) before a frame."""

    def test_a_held_card_repeats_its_frame_at_the_pace_given(self):
        card = frame("39 30 01 00")
        arrivals = []
        result = {}

        def run():
            result["run"] = run_cardsim(["--device", self.pty.path, "--repeat", "4",
                                         "--every", "150", "swipe", "0000112345"])
        writer = threading.Thread(target=run)
        writer.start()
        got = b""
        while len(got) < 4 * len(card):
            piece = self.pty.read(len(card))
            if not piece:
                break
            got += piece
            arrivals.append(time.monotonic())
        writer.join(30)
        self.assertEqual(result["run"].returncode, 0, result["run"].stderr)
        self.assertEqual(got, card * 4)
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        self.assertTrue(all(gap >= 0.1 for gap in gaps), gaps)
        self.assertEqual(self.pty.pending(), b"")
        self.assertEqual(result["run"].stdout, "cardsim: wrote 12 bytes to %s 4 times, every 150 ms: %s\n"
                         % (self.pty.path, hex_spaced(card)))

    def test_noise_comes_before_the_frame(self):
        card = frame("39 30 01 00")
        cases = [
            (["--noise", "1", "--noise-byte", "AA"], b"\xaa"),
            (["--noise", "5", "--noise-byte", "04"], b"\x04" * 5),
            (["--noise", "0"], b""),
        ]
        for options, noise in cases:
            with self.subTest(options=options):
                result = run_cardsim(["--device", self.pty.path] + options + ["swipe", "0000112345"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.pty.read(len(noise + card)), noise + card)
                self.assertEqual(self.pty.pending(), b"")

    def test_noise_can_end_in_a_headers_start(self):
        card = frame("39 30 01 00")
        cases = [
            (["--noise", "7", "--noise-byte", "55", "--noise-header", "5"],
             bytes.fromhex("55 55 04 0C 02 20 00")),
            (["--noise", "1", "--noise-header", "1"], b"\x04"),
            (["--noise", "3", "--noise-byte", "AA", "--noise-header", "2"],
             bytes.fromhex("AA 04 0C")),
        ]
        for options, noise in cases:
            with self.subTest(options=options):
                result = run_cardsim(["--device", self.pty.path] + options + ["swipe", "0000112345"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.pty.read(len(noise + card)), noise + card)
                self.assertEqual(self.pty.pending(), b"")
        # Random noise keeps its count, the header's start within it.
        result = run_cardsim(["--device", self.pty.path, "--noise", "300", "--noise-header", "4",
                              "swipe", "0000112345"])
        self.assertEqual(result.returncode, 0, result.stderr)
        got = self.pty.read(300 + len(card))
        self.assertEqual((len(got), got[296:300], got[300:]),
                         (300 + len(card), bytes.fromhex("04 0C 02 20"), card))
        self.assertGreater(len(set(got[:296])), 16, "noise that is not random")

    def test_a_frame_cut_short(self):
        cases = [
            (["--cut", "7", "swipe", "0000112345"], frame("39 30 01 00")[:7]),
            (["--cut", "1", "swipe", "--id", "78563412"], b"\x04"),
            (["--cut", "11", "swipe", "0000112345"], frame("39 30 01 00")[:11]),
            (["--cut", "3", "raw", "04 0C 02 20 00"], bytes.fromhex("040C02")),
            (["--cut", "11", "raw", "04 0C"], bytes.fromhex("040C")),  # shorter already
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.send(args, expected)
        # A stray byte and a cut frame: what a loose cable makes of a swipe.
        result = run_cardsim(["--device", self.pty.path, "--noise", "1", "--noise-byte", "55",
                              "--cut", "7", "--repeat", "2", "--every", "0",
                              "swipe", "0000112345"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.pty.read(15).hex(" "),
                         "55 04 0c 02 20 00 00 00 04 0c 02 20 00 00 00")
        self.assertEqual(self.pty.pending(), b"")

    def test_the_gap_keeps_the_line_quiet_between_noise_and_frame(self):
        card = frame("39 30 01 00")
        result = {}

        def run():
            started = time.monotonic()
            result["run"] = run_cardsim(["--device", self.pty.path, "--noise", "5",
                                         "--noise-header", "5", "--gap", "2000",
                                         "swipe", "0000112345"])
            result["took"] = time.monotonic() - started
        writer = threading.Thread(target=run)
        writer.start()
        noise = self.pty.read(5)
        quiet = self.pty.pending(0.5)  # the gap has 1.5 s more to go
        got = self.pty.read(len(card))
        writer.join(30)
        self.assertEqual(result["run"].returncode, 0, result["run"].stderr)
        self.assertEqual((noise, quiet, got), (bytes.fromhex("040C022000"), b"", card))
        self.assertGreaterEqual(result["took"], 2.0)

    def test_random_noise_has_the_count_given(self):
        card = frame("39 30 01 00")
        result = run_cardsim(["--device", self.pty.path, "--noise", "1201", "swipe", "0000112345"])
        self.assertEqual(result.returncode, 0, result.stderr)
        got = self.pty.read(1201 + len(card))
        self.assertEqual(len(got), 1201 + len(card))
        self.assertEqual(got[-len(card):], card)
        self.assertGreater(len(set(got[:1201])), 16, "noise that is not random")
        self.assertTrue(result.stdout.startswith(
            "cardsim: wrote 1201 bytes of noise to %s\n" % self.pty.path), result.stdout)


class Errors(CardsimCase):
    def assert_one_line(self, text):
        self.assertEqual(text.count("\n"), 1, repr(text))
        self.assertTrue(text.startswith("cardsim: "), repr(text))
        self.assertTrue(text.endswith("\n"), repr(text))

    def test_bad_input_is_a_usage_error_and_sends_nothing(self):
        cases = [
            [],
            ["swipe"],
            ["swipe", ""],
            ["swipe", "112345"],
            ["swipe", "00001123456"],
            ["swipe", "000011234a"],
            ["swipe", "0000112345x"],
            ["swipe", "-000112345"],
            ["swipe", "+000112345"],
            ["swipe", " 0000112345"],
            ["swipe", "0000165536"],   # low half over 65535
            ["swipe", "6553600000"],   # high half over 65535
            ["swipe", "9999999999"],
            ["swipe", "0000112345", "0000112345"],
            ["swipe", "--id"],
            ["swipe", "--id", "785634"],
            ["swipe", "--id", "7856341200"],
            ["swipe", "--id", "7856341"],
            ["swipe", "--id", "zz563412"],
            ["raw"],
            ["raw", ""],
            ["raw", "0"],
            ["raw", "0G"],
            ["raw", "04 0C 0"],
            ["raw", "0 4"],
            ["raw", "0x04"],
            ["raw", "04", "-1"],
            ["jump", "0000112345"],
            ["--speed", "9600", "swipe", "0000112345"],
            ["--repeat", "0", "swipe", "0000112345"],
            ["--repeat", "x", "swipe", "0000112345"],
            ["--repeat", "-1", "swipe", "0000112345"],
            ["--repeat"],
            ["--every", "60001", "swipe", "0000112345"],
            ["--noise", "4097", "swipe", "0000112345"],
            ["--noise-byte", "ZZ", "swipe", "0000112345"],
            ["--noise-byte", "0A0B", "swipe", "0000112345"],
            ["--noise", "9", "--noise-header", "0", "swipe", "0000112345"],
            ["--noise", "9", "--noise-header", "6", "swipe", "0000112345"],
            ["--noise", "2", "--noise-header", "3", "swipe", "0000112345"],
            ["--noise-header", "1", "swipe", "0000112345"],  # no noise to end
            ["--gap", "60001", "swipe", "0000112345"],
            ["--gap", "x", "swipe", "0000112345"],
            ["--cut", "0", "swipe", "0000112345"],
            ["--cut", "12", "swipe", "0000112345"],
            ["--cut", "7", "swipe", "0000165536"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run_cardsim(["--device", self.pty.path] + args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assert_one_line(result.stderr)
                self.assertEqual(self.pty.pending(0.05), b"")

    def test_device_option_without_a_path(self):
        result = run_cardsim(["--device"])
        self.assertEqual(result.returncode, 2)
        self.assert_one_line(result.stderr)

    def test_a_device_that_cannot_be_opened(self):
        for path in ("/nonexistent/ttyUSB9", "/"):
            with self.subTest(path=path):
                result = run_cardsim(["--device", path, "swipe", "0000112345"])
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assert_one_line(result.stderr)
                self.assertIn(path, result.stderr)

    def test_a_write_that_fails(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full here to fail a write")
        result = run_cardsim(["--device", "/dev/full", "raw", "04"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assert_one_line(result.stderr)

    def test_help_goes_to_stdout_and_sends_nothing(self):
        for args in (["--help"], ["--device", self.pty.path, "--help"],
                     ["--device", self.pty.path, "swipe", "--help"]):
            with self.subTest(args=args):
                result = run_cardsim(args)
                self.assertEqual(result.returncode, 0)
                self.assertIn("swipe", result.stdout)
                self.assertIn("raw", result.stdout)
                self.assertEqual(self.pty.pending(0.05), b"")


if __name__ == "__main__":
    e2e.main()
