"""A daemon started with standard input, output or error closed: the line,
the card list and the controllers' sockets never take fd 0, 1 or 2, so no
log line or report reaches the reader or a controller."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import os
import select
import signal
import socket
import struct

EXAMPLE = bytes.fromhex("040C02200000003930010000")  # card 0000112345, listed
FDS = unit_file("conf", "script_fds")
# What the starter closes (a shell's "exec 1>&-"), and the fds that then are.
CLOSED = [
    ("standard input", "0<&-", (0,)),
    ("standard output", "1>&-", (1,)),
    ("standard error", "2>&-", (2,)),
    ("all three", "0<&- 1>&- 2>&-", (0, 1, 2)),
]


def line_bytes(master):
    """What the daemon has written onto the reader's line."""
    got = b""
    while select.select([master], [], [], 0.3)[0]:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        got += data
    return got


# The stand-in is a folder: "/", which qemu-user maps into its -L sysroot.
FOLDER = "a folder"


def fd_target(pid, fd):
    path = "/proc/%d/fd/%d" % (pid, fd)
    try:
        return FOLDER if os.path.isdir(path) else os.readlink(path)
    except OSError as e:
        return "closed (%s)" % e.strerror


class ClosedAtStart(unittest.TestCase):
    def setUp(self):
        sandbox.fresh_unit_folder()
        self.addCleanup(subprocess.run, ["umount", "-l", "/mnt"], check=True)
        write(AUTH, b"0000112345\n")
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", ":\n")
        # Notes the fds the card check inherits (fd 1 is its answer's pipe).
        write_script("CheckCard.sh",
                     'for fd in 0 2; do f=/proc/$$/fd/$fd\n'
                     '  if [ -d $f ]; then echo "$fd %s"; else echo "$fd $(readlink $f)"; fi\n'
                     'done >> %s\n'
                     'echo OK\n' % (FOLDER, FDS))

    def test_no_log_line_or_report_reaches_the_line_or_a_controller(self):
        for name, redirect, closed in CLOSED:
            with self.subTest(name):
                try:
                    self.case(["sh", "-c", 'exec "$@" ' + redirect, "sh"], closed, "/dev/null")
                finally:
                    self.doCleanups()
                    self.setUp()

    def test_without_a_null_device_a_descriptor_that_takes_nothing_stands_in(self):
        """Something else planted at /dev/null, in a mount namespace of the
        daemon's own: it is neither written to nor read from."""
        for kind in ("regular file", "FIFO"):
            with self.subTest(kind):
                try:
                    planted = os.path.join(unit_file("conf"), "planted")
                    if kind == "FIFO":
                        os.mkfifo(planted)
                    else:
                        write(planted, b"")
                    self.case(["unshare", "-m", "sh", "-c",
                               'mount --bind "$0" /dev/null && exec "$@" ' + CLOSED[-1][1],
                               planted], CLOSED[-1][2], FOLDER)
                    if kind == "regular file":
                        self.assertEqual(read(planted), b"")
                finally:
                    self.doCleanups()
                    self.setUp()

    def case(self, prefix, closed, null):
        """null: what fds the starter closed are then, and the card check's
        fd 0 (the sandbox hands the daemon /dev/null as standard input)."""
        unit = Unit()
        self.addCleanup(unit.close)
        unit.start(prefix=prefix)
        unit.wait_reader_ready()
        # The first controller, then one that resets: its "recv failed" is
        # a report on standard error.
        with unit.connect() as first:
            with unit.connect() as reset:
                self.assertEqual(unit.request(POLL, reset), ACK)
                reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            for _ in range(3):
                self.assertEqual(unit.request(POLL, first), ACK)
            unit.send_reader(EXAMPLE)
            report = wait_until(lambda: polled_event(unit, first), 30)
            self.assertTrue(report, "no event")
            self.assertEqual((report[3], event_user(report)), (ACCEPTED, b"\x00\x01"))
            self.assertEqual(unit.request(REMOVE, first), ACK)
            self.assertEqual(unit.request(POLL, first), ACK)
            self.assertEqual(expect_silence(first), b"")
        self.assertEqual(line_bytes(unit.master), b"")
        for fd in closed:
            self.assertEqual(fd_target(unit.proc.pid, fd), null, "fd %d" % fd)
        # The scripts inherit /dev/null where the starter gave nothing.
        with open(FDS) as f:
            fds = dict(line.split(" ", 1) for line in f.read().splitlines())
        self.assertEqual(fds["0"], null if 0 in closed else "/dev/null")
        self.assertEqual(fds["2"], null if 2 in closed else unit.err_path)
        unit.proc.terminate()
        self.assertEqual(unit.wait_exit(20), -signal.SIGTERM)


if __name__ == "__main__":
    e2e.main()
