"""What every end-to-end case file shares. Each starts and ends alike:

    from cardlink_test.e2e import *   # sandbox, Unit, request_frame, ... and unittest
    from cardlink_test import e2e
    ...
    if __name__ == "__main__":
        e2e.main()       # into a simulated unit, then the cases

Importing a case file does nothing; only main() enters the sandbox. Cases
that unittest finds some other way are skipped, as they would run outside.
"""
import contextlib
import functools
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from cardlink_test import sandbox

from cardlink_test.cardlink_frames import (  # noqa: F401
    ACCEPTED, ACCEPTED_EVENT, ACK, CLOCK_REPLY, EVENT_SIZE, EVENT_TYPE, POLL, REFUSED, RELAY_REPLY,
    REMOVE, card, card_frame, card_id, event_card, event_user, expect_silence, fill_check_bytes,
    read_frame, request_frame, set_card)
from cardlink_test.sandbox import Unit, unit_file, wait_until, write_script  # noqa: F401

ROOT = sandbox.ROOT
BUILD = os.path.join(ROOT, "build")
CARDCTL = os.environ.get("CARDCTL") or os.path.join(BUILD, "cardctl")
CARDSIM = os.environ.get("CARDSIM") or os.path.join(BUILD, "cardsim")
# Built with the daemon, by its toolchain; by hand, the one beside the daemon.
STRERROR = (os.environ.get("CARDLINK_STRERROR")
            or os.path.join(os.path.dirname(sandbox.daemon_path()), "tests", "strerror_text"))


def _run_strerror(*args):
    return subprocess.run(sandbox.emulator_prefix() + [STRERROR] + list(args),
                          capture_output=True, text=True, check=True, timeout=120)


@functools.lru_cache(maxsize=None)
def c_error_text(number):
    """The text the daemon's C library gives the error number, as the daemon's
    standard error lines have it ("message: text"). Numbers from Python's
    errno module: ARM Linux numbers errors as x86 Linux does."""
    lead = "%d: " % number
    err = _run_strerror(str(number)).stderr
    if not (err.startswith(lead) and err.endswith("\n") and err.count("\n") == 1):
        raise RuntimeError("%s %d wrote %r" % (STRERROR, number, err))
    return err[len(lead):-1]


@functools.lru_cache(maxsize=None)
def c_library():
    """"glibc" or "musl": the C library the daemon was built with."""
    name = _run_strerror("--c-library").stdout
    if name not in ("glibc\n", "musl\n"):
        raise RuntimeError("%s --c-library wrote %r" % (STRERROR, name))
    return name[:-1]


def main():
    """Runs the calling case file's cases, or those named on its command line,
    inside a namespace of their own."""
    sandbox.enter()
    result = unittest.main(module="__main__", exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # CTest shows a case that only skipped as skipped, not as passed.
    if result.skipped and len(result.skipped) >= result.testsRun:
        sys.exit(sandbox.SKIP)


def setUpModule():
    # Reaches every case file through its star import.
    if not sandbox.inside():
        raise unittest.SkipTest("outside a simulated unit: run the file itself, or CTest")


class FakePeer:
    """A stand-in unit on a free loopback port: listen() starts a thread that
    hands each connection to self._serve_one, one after the other; close()
    wakes and ends it."""

    def listen(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self._serve_one(conn)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.sock.close()


LISTENER_LINES = ("Connection accepted", "Handler assigned")


def dump_line(data):
    """The log's line for a message of these bytes."""
    return "".join("[%d]=0x%02X, " % (i, b) for i, b in enumerate(data)) + "\n"


def without_listener(log):
    """The log without the listener's lines, which the main thread writes
    while a new connection's handler may already be logging."""
    return "".join(line for line in log.splitlines(True)
                   if line.rstrip("\n") not in LISTENER_LINES)


def listener_lines(log):
    return [line for line in log.split("\n") if line in LISTENER_LINES]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def as_user(uid):
    """A command prefix that runs the rest as uid and its group, without root's rights."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"]


def user_reaches(uid, path):
    """True when uid can read and run the program at path, or search the folder."""
    # setpriv keeps root's rights up to the exec; test runs without them.
    check = ["-x", path] if os.path.isdir(path) else ["-r", path, "-a", "-x", path]
    return subprocess.run(as_user(uid) + ["test"] + check).returncode == 0


def daemon_command_for(test, uid):
    """The daemon's command line, its emulator first, for uid to run.

    A clone in a folder closed to others (mktemp -d, a 0700 home) keeps its
    build from uid, and qemu opens the daemon and its -L sysroot with the
    user's rights alone. What uid cannot reach is copied (a file) or bound
    (a folder) into the sandbox's own /dev/shm, which ends with the
    namespace. Where uid still cannot reach it the case skips; under CI it
    fails."""
    command = sandbox.emulator_prefix() + [sandbox.daemon_path()]
    paths = [len(command) - 1] + [i + 1 for i, word in enumerate(command[:-2]) if word == "-L"]
    if len(command) > 1:
        command[0] = shutil.which(command[0]) or command[0]
        paths.append(0)
    place = None
    for i in paths:
        path = command[i]
        if not os.path.exists(path) or user_reaches(uid, path):
            continue
        if place is None:
            place = tempfile.mkdtemp(prefix="cardlink-user-", dir="/dev/shm")
            os.chmod(place, 0o755)
            test.addCleanup(os.rmdir, place)
        folder = os.path.join(place, str(i))
        os.mkdir(folder)
        test.addCleanup(os.rmdir, folder)
        os.chmod(folder, 0o755)
        reached = os.path.join(folder, os.path.basename(path.rstrip("/")) or "root")
        if os.path.isdir(path):
            os.mkdir(reached)
            test.addCleanup(os.rmdir, reached)
            subprocess.run(["mount", "--bind", path, reached], check=True)
            test.addCleanup(subprocess.run, ["umount", reached], check=True)
        else:
            shutil.copyfile(path, reached)
            test.addCleanup(os.unlink, reached)
            os.chmod(reached, 0o755)
        command[i] = reached
    closed = [command[i] for i in paths if os.path.exists(command[i])
              and not user_reaches(uid, command[i])]
    if closed:
        message = "user %d cannot reach %s, even through /dev/shm" % (uid, ", ".join(closed))
        if os.environ.get("CI"):
            test.fail(message)
        test.skipTest(message)
    return command


PIDS_CGROUP = "/sys/fs/cgroup/pids"


@contextlib.contextmanager
def no_new_tasks(test, pid):
    """Holds a process at the threads it has: no further thread or process
    of it can start until the block ends. Skips the case without root and
    the cgroup pids controller."""
    if os.geteuid() != 0 or not os.access(PIDS_CGROUP, os.W_OK):
        test.skipTest("needs root and the cgroup pids controller at " + PIDS_CGROUP)
    group = os.path.join(PIDS_CGROUP, "cardlink-test-%d" % sandbox.machine_pid())
    os.mkdir(group)
    try:
        with open("/proc/%d/status" % pid) as f:
            threads = int([line for line in f if line.startswith("Threads:")][0].split()[1])
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write(str(threads))
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(pid))
        yield
    finally:
        try:
            with open(os.path.join(PIDS_CGROUP, "cgroup.procs"), "w") as f:
                f.write(str(pid))
        except OSError:
            pass  # it has ended

        def removed():
            try:
                os.rmdir(group)
                return True
            except OSError:
                return False
        wait_until(removed, 5, 0.1)


def polled_event(unit, sock=None, address=1):
    """Polls once: the event report, or None when no event is pending."""
    reply = unit.request(request_frame(0x25, address), sock)
    return reply if len(reply) == 31 else None


AUTH_FILE = unit_file("conf", "rfid_auth")
AUTH = AUTH_FILE


def accepting_scripts():
    """The swipe scripts at their plainest: reading switched on, a notification
    that does nothing, a card check that accepts every card."""
    write_script("RFIDControl.sh", "echo ENABLE\n")
    write_script("rfid_short.sh", ":\n")
    write_script("CheckCard.sh", "echo OK\n")


def poll_until_saved(unit, sock, expected, timeout=10):
    """Polls as a controller does until the unit's list file holds expected:
    a change is saved at most a second after the last save began."""
    def saved():
        unit.request(request_frame(0x25), sock)
        try:
            return read(AUTH_FILE) == expected
        except FileNotFoundError:
            return False
    return wait_until(saved, timeout, 0.1)


def saved_file(table):
    """The authorisation file a save writes for a table of slot strings: each
    slot as one line up to the last filled one, an empty slot as a bare line."""
    filled = [i for i, slot in enumerate(table) if slot]
    if not filled:
        return b""
    return b"".join(slot + b"\n" for slot in table[:filled[-1] + 1])


# Where recording scripts note their calls, one line each.
class ConnectedUnit(unittest.TestCase):
    """A running unit and one controller connection to it."""

    unit = sock = None

    def start(self, content=None, wire="pty"):
        """Starts the daemon, with content as its authorisation file if given."""
        if content is not None:
            write(AUTH_FILE, content)
        self.unit = Unit(wire=wire)
        self.unit.start()
        self.sock = self.unit.connect()

    def tearDown(self):
        if self.sock is not None:
            self.sock.close()
        if self.unit is not None:
            self.unit.close()


CALLS = unit_file("conf", "calls")


def calls():
    try:
        with open(CALLS) as f:
            return f.read().split("\n")[:-1]
    except FileNotFoundError:
        return []
