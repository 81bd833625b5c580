"""A simulated unit: the real cardlinkd, unchanged, in a private namespace.

The daemon's paths are built in (/dev/ttyS0, /mnt/nand1-2/kelmor, port 1888),
so it runs inside a private mount and network namespace where those paths are
ours: a tmpfs over /dev with a pseudo-terminal bound as /dev/ttyS0, a tmpfs
over /mnt with a fresh unit folder, an empty lock folder (/var/lock) for the
line's lock file, and a loopback of its own. Nothing of the machine's real
/dev/ttyS0, /mnt or /var/lock is ever touched.

Used three ways:
  - end-to-end tests call enter() from their main (tests/cardlink_test/e2e.py), then
    drive Unit objects;
  - tools/demo and the benchmarks run `tools/sandbox [options] -- COMMAND`;
  - anything else may import it the same way.
Importing it does nothing: only enter() makes or sets up a namespace.
"""

import fcntl
import glob
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

from cardlink_test.cardlink_frames import read_frame

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT_DIR = "/mnt/nand1-2/kelmor"
PORT = 1888
# The scripts' command lines as builtin/unit_names.h builds them into the daemon.
RELAY_COMMAND = UNIT_DIR + "/sbin/relay.sh & >> /dev/null"
CHECK_CARD_FORMAT = UNIT_DIR + '/sbin/CheckCard.sh "%s"'
READER_CONTROL_COMMAND = UNIT_DIR + "/sbin/RFIDControl.sh CHECK"
NOTIFY_FORMAT = UNIT_DIR + "/sbin/rfid_short.sh %s >> /dev/null"
SKIP = 77  # CTest's skip status
FAKETIME_LIB = (glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1") or [""])[0]

_MARK = "CARDLINK_SANDBOX_INSIDE"
_MACHINE_PID = "CARDLINK_SANDBOX_PID"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:")


def _run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def wait_until(predicate, timeout, step=0.05):
    """Calls predicate every step seconds until it gives something true, and
    returns that; returns False once timeout seconds have passed without."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


# A PID namespace too, so that all a run starts ends with it, even what it
# could not stop (a daemon, socat, a script's child re-parented to the
# namespace's first process): the kernel kills the rest when that process
# ends, and --kill-child ends it when unshare is killed (CTest's timeout).
# /proc is mounted anew, so the pids it shows are the namespace's.
_PID_NAMESPACE = ["-p", "--fork", "--kill-child", "--mount-proc"]


def _unshare_forms():
    # Root (as CI runs) needs no user namespace; a normal user needs one.
    # Without PID namespaces the cases still run, as before they had one.
    forms = [["unshare", "-mn"]] if os.geteuid() == 0 else []
    forms.append(["unshare", "-rmn"])
    return [f + _PID_NAMESPACE for f in forms] + forms


def _reap_namespace():
    """In the PID namespace's first process: forks, and returns in the child,
    which goes on with the program. The first process reaps every orphan of
    the namespace until that child ends, then exits with its status, and so
    ends whatever is left."""
    sys.stdout.flush()
    sys.stderr.flush()
    child = os.fork()
    if child == 0:
        return
    # A terminal's Ctrl-C reaches the child itself; a kill of this process
    # is passed on.
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    def forward(signum, _frame):
        try:
            os.kill(child, signum)
        except ProcessLookupError:
            pass
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(signum, forward)
    while True:
        pid, status = os.wait()
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            os._exit(code if code >= 0 else 128 - code)


def machine_pid():
    """An id of this run that no other run on the machine has at the same
    time: the pid, as the machine sees it, of the process that made the
    namespace and lives as long as it. Pids inside all start at 1."""
    return int(os.environ.get(_MACHINE_PID) or os.getpid())


def inside():
    """True in a process that enter() has set up, and in its children."""
    return os.environ.get(_MARK, "setup") != "setup"


def _require_inside():
    # Outside, these paths are the machine's own.
    if not inside():
        raise RuntimeError("not inside a simulated unit: call sandbox.enter() first")


def enter(argv=None):
    """Re-executes the calling program (argv, by default this one's command
    line) inside a fresh namespace, once.

    Returns inside the namespace with /dev, /mnt and lo set up. Where no form
    of unshare works it exits with the skip status, or fails when CI is set.
    """
    if os.environ.get(_MARK) == "setup":
        # The re-executed program: the namespace is new and still bare.
        if os.getpid() == 1:
            _reap_namespace()
        os.environ[_MARK] = str(os.getpid())
        _setup_inside()
        return
    if os.environ.get(_MARK):
        # Set up already, or a child of a sandboxed process that lives inside.
        return
    argv = argv if argv is not None else [sys.executable] + sys.argv
    for form in _unshare_forms():
        probe = subprocess.run(form + ["true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            env = dict(os.environ)
            env[_MARK] = "setup"
            # unshare execs in place: this pid is unshare's.
            env[_MACHINE_PID] = str(os.getpid())
            sys.stdout.flush()
            sys.stderr.flush()
            os.execvpe(form[0], form + ["--"] + argv, env)
    msg = ("sandbox: neither 'unshare -mn' (root) nor 'unshare -rmn' (user "
           "namespaces) works here; end-to-end runs need one of them")
    print(msg, file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") else SKIP)


def _setup_inside():
    """Makes this namespace's /dev, /mnt and loopback; runs once per namespace."""
    _run("mount", "--make-rprivate", "/")
    # The machine's /dev stays reachable under a staging point while the new
    # one is filled; a user namespace may bind from it but not move mounts.
    old = tempfile.mkdtemp(prefix="cardlink-dev-")
    _run("mount", "--rbind", "/dev", old)
    _run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
    for name in ("null", "zero", "urandom", "random", "full", "tty"):
        if os.path.exists(os.path.join(old, name)):
            open("/dev/" + name, "w").close()
            _run("mount", "--bind", os.path.join(old, name), "/dev/" + name)
    _run("umount", "-l", old)
    os.rmdir(old)
    os.mkdir("/dev/pts")
    os.mkdir("/dev/shm")
    _run("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620",
         "devpts", "/dev/pts")
    os.symlink("pts/ptmx", "/dev/ptmx")
    os.symlink("/proc/self/fd", "/dev/fd")
    for i, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink("/proc/self/fd/%d" % i, "/dev/" + name)
    _run("mount", "-t", "tmpfs", "tmpfs", "/dev/shm")
    private_lock_folder()
    _run("ip", "link", "set", "lo", "up")
    fresh_unit_folder()


LOCK_FOLDER = "/var/lock"
LINE_LOCK = LOCK_FOLDER + "/LCK..ttyS0"


def private_lock_folder():
    """Lays an empty tmpfs over /var/lock (or, where the machine has none, over
    /var), as a unit's /run/lock is: the daemon's lock file and every other
    run's stay apart, and none is left on the machine. Open to all, as
    Debian's is, so a daemon run as a user of its own makes its file too."""
    _require_inside()
    if os.path.isdir(LOCK_FOLDER):
        # Mounted where a link such as /var/lock -> /run/lock leads.
        _run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", os.path.realpath(LOCK_FOLDER))
    else:
        _run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/var")
        os.mkdir(LOCK_FOLDER, 0o1777)
        os.chmod(LOCK_FOLDER, 0o1777)


def fresh_unit_folder(source=None):
    """Lays a new tmpfs over /mnt holding an empty unit folder, or a copy of source."""
    _require_inside()
    _run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/mnt")
    if source:
        shutil.copytree(source, UNIT_DIR, symlinks=True)
    for sub in ("sbin", "conf"):
        os.makedirs(os.path.join(UNIT_DIR, sub), exist_ok=True)


def daemon_path():
    return os.environ.get("CARDLINKD") or os.path.join(ROOT, "build", "cardlinkd")


def emulator_prefix():
    words = os.environ.get("CARDLINKD_EMULATOR", "").split()
    if words and os.path.basename(words[0]).startswith("qemu-"):
        # qemu-user before 8.0 allocates through glib's slice allocator, whose
        # lock a fork may copy while another thread holds it: the forked
        # child of a threaded guest (posix_spawn's for a script) then hangs
        # before its exec (QEMU issue 285). Plain malloc is fork-safe; -U
        # keeps the setting out of the daemon's own environment.
        return ["env", "G_SLICE=always-malloc", words[0], "-U", "G_SLICE"] + words[1:]
    return words


def write_script(name, body, mode=0o755):
    """Writes a unit script into sbin/; body is the shell text after the #! line."""
    _require_inside()
    path = os.path.join(UNIT_DIR, "sbin", name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, mode)
    return path


def unit_file(*parts):
    return os.path.join(UNIT_DIR, *parts)


class Unit:
    """One simulated unit: its serial line, its daemon, its log files.

    wire: "pty"   the test holds the line's master as self.master;
          "socat" a virtual null-modem cable, the reader's end at self.reader_device;
          None    no /dev/ttyS0 at all.
    """

    def __init__(self, wire="pty", tz="UTC", faketime=None, env=None):
        """faketime: a wall-clock time the daemon sees, frozen ("2024-03-05 14:07:09");
        tz None: no TZ at all, so the daemon follows /etc/localtime."""
        _require_inside()
        self.wire = wire
        self.tz = tz
        self.faketime = faketime
        self.extra_env = env or {}
        self.proc = None
        self.command = None
        self.master = None
        self._slave = None
        self._socat = None
        self._reader_hold = None
        self.reader_device = None
        self.work = tempfile.mkdtemp(prefix="cardlink-unit-")
        self.log_path = os.path.join(self.work, "stdout")
        self.err_path = os.path.join(self.work, "stderr")
        if os.path.lexists("/dev/ttyS0"):
            subprocess.run(["umount", "/dev/ttyS0"], stderr=subprocess.DEVNULL)
            os.unlink("/dev/ttyS0")
        if wire == "pty":
            self.master, self._slave = os.openpty()
            os.set_inheritable(self.master, False)
            os.set_inheritable(self._slave, False)
            self._bind_tty(os.ttyname(self._slave))
        elif wire == "socat":
            self._start_socat()

    @staticmethod
    def _bind_tty(target):
        open("/dev/ttyS0", "w").close()
        _run("mount", "--bind", target, "/dev/ttyS0")

    def _start_socat(self):
        unit_end = os.path.join(self.work, "unit-end")
        self.reader_device = os.path.join(self.work, "reader")
        self._socat = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + unit_end,
             "pty,raw,echo=0,link=" + self.reader_device],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def cable():
            return os.path.exists(unit_end) and os.path.exists(self.reader_device)
        wait_until(lambda: cable() or self._socat.poll() is not None, 10, 0.02)
        if not cable():
            raise RuntimeError("socat did not make the null-modem cable")
        # Held open so that socat keeps the cable up when a writer closes its end.
        self._reader_hold = os.open(self.reader_device, os.O_RDWR | os.O_NOCTTY)
        self._bind_tty(os.path.realpath(unit_end))

    # -- the daemon -----------------------------------------------------
    def start(self, wait=True, prefix=(), command=None, stdout=None):
        """Runs the daemon; prefix wraps it (prlimit, faketime...) outside any
        emulator; command runs another build of it in place of this one's
        (with its own emulator, if it needs one); stdout, a descriptor, takes
        the place of the log file as its standard output."""
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/"}
        if self.tz is not None:
            env["TZ"] = self.tz
        env.update(self.extra_env)
        if self.faketime:
            # The library itself rather than the faketime wrapper, which would
            # stand between us and the daemon's pid. Frozen wall clock; the
            # monotonic clock stays real so waits and bounds keep working.
            env.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME=self.faketime,
                       FAKETIME_DONT_FAKE_MONOTONIC="1")
            # AddressSanitizer wants to be the first library; this one is harmless.
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        cmd = list(prefix) + (list(command) if command else emulator_prefix() + [daemon_path()])
        self.command = cmd
        self._out = open(self.log_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=self._out if stdout is None else stdout,
                                     stderr=self._err,
                                     stdin=subprocess.DEVNULL, cwd="/", env=env)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=20):
        wait_until(lambda: self.proc.poll() is not None or listening(PORT), timeout)
        if self.proc.poll() is not None:
            raise RuntimeError(self.report())
        if not listening(PORT):
            raise RuntimeError("cardlinkd is not listening on %d" % PORT)

    def wait_reader_ready(self, timeout=20):
        """Waits until the daemon has configured the line (VMIN 12)."""
        if not wait_until(lambda: termios.tcgetattr(self.master)[6][termios.VMIN] == 12,
                          timeout, 0.02):
            raise RuntimeError("the daemon never configured /dev/ttyS0")

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout)

    def stop(self):
        """Ends the daemon as init would: SIGTERM, then SIGKILL if it lingers
        (under valgrind the first gives the leak summary a chance)."""
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in ("_out", "_err"):
            if hasattr(self, f):
                getattr(self, f).close()

    def close(self):
        self.stop()
        # Sanitizer builds report to standard error and carry on: any report
        # fails the case that made it.
        if self.proc is not None:
            text = self.err()
            found = [m for m in SANITIZER_MARKS if m in text]
            if found:
                self._close_rest()
                raise AssertionError("cardlinkd reported %s:\n%s" % (", ".join(found), text))
        self._close_rest()

    def _close_rest(self):
        if self._socat and self._socat.poll() is None:
            self._socat.kill()
            self._socat.wait()
        for fd in (self.master, self._slave, self._reader_hold):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.master = self._slave = self._reader_hold = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- its output ------------------------------------------------------
    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def report(self):
        """How the daemon runs or ended, and all it printed: for failure messages.
        An emulator that cannot open the daemon may end it without a word."""
        if self.proc is None:
            return "cardlinkd was never started"
        status = self.proc.poll()
        state = "is running" if status is None else "ended with status %d" % status
        said = ["%s:%s" % (name, "\n" + text if text else " (nothing)")
                for name, text in (("stdout", self.log()), ("stderr", self.err()))]
        return "\n".join(["cardlinkd %s: %s" % (state, " ".join(self.command))] + said)

    def wait_log(self, text, timeout=15):
        """Waits for text in the log. The log is block-buffered: only use this
        after a point that flushes it (a closed connection, the exit)."""
        if wait_until(lambda: text in self.log(), timeout):
            return self.log()
        raise AssertionError("%r never reached the log:\n%s" % (text, self.log()))

    def flushed_log(self, sock=None):
        """Closes sock (or a connection of its own) so that the daemon flushes
        its log, and returns the log once the flush has come."""
        before = self.log().count("Client disconnected")
        (sock or self.connect()).close()

        def flushed():
            text = self.log()
            return text if text.count("Client disconnected") > before else None
        text = wait_until(flushed, 15, 0.02)
        if text:
            return text
        raise AssertionError("the daemon never flushed its log:\n" + self.log())

    # -- the controller side ------------------------------------------------
    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def request(self, data, sock=None, expect=None, timeout=10):
        """Sends one message and returns the reply (expect bytes, or a whole frame)."""
        own = sock is None
        s = sock or self.connect(timeout)
        try:
            s.sendall(data)
            return read_frame(s, expect, timeout)
        finally:
            if own:
                s.close()

    # -- the reader side ---------------------------------------------------
    def send_reader(self, data):
        os.write(self.master, bytes(data))

    def line_queue(self):
        """How many bytes sent on the line the daemon has yet to read."""
        return struct.unpack("i", fcntl.ioctl(self._slave, termios.FIONREAD, bytes(4)))[0]


def listening(port):
    """True when this namespace has a TCP socket listening on the port.
    Read from /proc, so that waiting leaves no connection in the daemon's log."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                return True
    return False


def main(argv):
    """tools/sandbox [--unit DIR] [--daemon PATH] [--emulator PREFIX] [--tz TZ]
                     [--wire socat|none] [--no-daemon] -- COMMAND...

    Runs COMMAND inside a simulated unit. COMMAND sees CARDLINK_LOG and
    CARDLINK_ERR (the daemon's output files), CARDLINK_PID, CARDSIM_DEVICE
    (the reader's end of the cable) and CARDLINK_UNIT (the unit folder).
    """
    import argparse
    p = argparse.ArgumentParser(prog="tools/sandbox", description=main.__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--unit", help="folder copied as the unit's folder")
    p.add_argument("--daemon", help="cardlinkd to run (default: build/cardlinkd)")
    p.add_argument("--emulator", help="prefix for the daemon, such as 'qemu-arm -L ...'")
    p.add_argument("--tz", default=os.environ.get("TZ", "UTC"))
    p.add_argument("--wire", choices=("socat", "none"), default="socat")
    p.add_argument("--no-daemon", action="store_true")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args(argv)
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not cmd:
        p.error("no COMMAND given")
    if args.daemon:
        os.environ["CARDLINKD"] = os.path.abspath(args.daemon)
    if args.emulator is not None:
        os.environ["CARDLINKD_EMULATOR"] = args.emulator
    enter([sys.executable, "-m", "cardlink_test.sandbox"] + argv)
    if args.unit:
        fresh_unit_folder(args.unit)
    unit = Unit(wire=None if args.wire == "none" else "socat", tz=args.tz)
    env = dict(os.environ, CARDLINK_LOG=unit.log_path, CARDLINK_ERR=unit.err_path,
               CARDLINK_UNIT=UNIT_DIR)
    env.pop(_MARK, None)
    env[_MARK] = "child"
    if unit.reader_device:
        env["CARDSIM_DEVICE"] = unit.reader_device
    try:
        if not args.no_daemon:
            unit.start()
            env["CARDLINK_PID"] = str(unit.proc.pid)
        return subprocess.call(cmd, env=env)
    finally:
        unit.close()
        shutil.rmtree(unit.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
