"""One emulated unit: the firmware image (tests/cardlink_test/unit_image.py) booted in
qemu-system-arm on a disk of its own.

    from cardlink_test.emulated_unit import EmulatedUnit
    with EmulatedUnit() as unit:         # builds or reuses the image; nothing runs yet
        unit.boot()                      # returns once the daemon answers on its port
        unit.request(frame)              # one frame to the controller port, its reply
        unit.cardctl("set-card", "1", "1", "12345")   # build/cardctl at the unit's port
        unit.cardsim("swipe", "0000112345")           # build/cardsim at the unit's reader
        unit.sh("cat /mnt/nand1-2/kelmor/conf/rfid_auth")  # a command on the console
        unit.poweroff()                  # the guest's poweroff: init scripts stop, disk unmounts
        unit.boot()                      # the same disk again
        unit.cut()                       # kill -9 of qemu: a power cut
    # closing kills qemu and removes the unit's work folder
    EmulatedUnit(disk="ubifs")           # the unit folder on flash (or "jffs2", "ext4")

The board is qemu's virt (Cortex-A15, 256 MiB): its PL011 (ttyAMA0) is the
console, a root shell that sh() drives, logged to console_log; a PCI 16550
is the guest's /dev/ttyS0, the reader line, a pty on the host
(reader_device, for cardsim --device); port 1888 is forwarded from
127.0.0.1:port (cardctl --port), and the guest reaches no network. The
unit folder is /mnt/nand1-2/kelmor on the unit's disk (disk), a copy of the
template of its kind holding the sample unit/: ext4 on a virtio disk, or
UBIFS or JFFS2 on the board's second flash bank (the file disk is that
bank: a cut leaves it as the last program or erase command left it). The
kind is the disk argument, else $CARDLINK_UNIT_DISK, else ext4.
disk_file() reads a powered-off ext4 disk's file from the host; a file on
flash is read through the guest.

Each unit has its own work folder under BUILD/unit-image/units/, disk and
port, so units run side by side. Waits are bounded generously (qemu under
load is slow), never fixed sleeps."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

from cardlink_test import unit_image
from cardlink_test.cardlink_frames import read_frame, request_frame

BOOT_TIMEOUT = 180


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def disk_kind(disk=None):
    """The disk kind asked for: disk, else $CARDLINK_UNIT_DISK, else ext4."""
    kind = disk or os.environ.get("CARDLINK_UNIT_DISK") or "ext4"
    if kind not in unit_image.DISKS:
        raise ValueError("unknown disk kind %r: one of %s" % (kind, ", ".join(unit_image.DISKS)))
    return kind


# How each kind shows in the guest's mount table.
MOUNTED = {"ext4": "/dev/vda on /mnt/nand1-2 type ext4",
           "ubifs": "ubi0:kelmor on /mnt/nand1-2 type ubifs",
           "jffs2": "mtd0 on /mnt/nand1-2 type jffs2"}


class EmulatedUnit:
    def __init__(self, build=None, image=None, disk=None):
        self.kind = disk_kind(disk)
        self.build = unit_image.build_folder(build)
        self.image = image or unit_image.image(self.build)
        units = os.path.join(self.image.work, "units")
        os.makedirs(units, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="unit-%s-" % self.kind, dir=units)
        self.disk = os.path.join(self.work, "disk." + self.kind)
        shutil.copyfile(self.image.templates[self.kind], self.disk)
        self.console_log = os.path.join(self.work, "console.log")
        self.console_socket = os.path.join(self.work, "console.sock")
        self.qemu_log = os.path.join(self.work, "qemu.log")
        self.extra_qemu = []  # more qemu options for the next start (the benchmark's trace)
        self.proc = None
        self.console = None
        self.port = None
        self.reader_device = None
        self.boot_seconds = None
        self._marker = 0
        self._pending = b""
        self._seen = threading.Condition()
        self._console_open = False
        self._reader = None
        self._reader_hold = None

    # Starting and stopping.

    def disk_options(self):
        if self.kind == "ext4":
            return ["-drive", "file=%s,format=raw,if=none,id=disk,cache=writeback" % self.disk,
                    "-device", "virtio-blk-pci,drive=disk"]
        # Bank 0 stays without a file: the board would boot it as firmware.
        return ["-dtb", self.image.dtb,
                "-drive", "if=pflash,unit=1,format=raw,file=%s" % self.disk]

    def qemu_command(self):
        return [
            "qemu-system-arm"] + unit_image.MACHINE + [
            "-display", "none", "-monitor", "none", "-no-reboot",
            "-kernel", self.image.kernel, "-initrd", self.image.rootfs,
            "-append", "console=ttyAMA0 quiet unitdisk=" + self.kind,
            "-chardev", "socket,id=console,path=%s,server=on,wait=off" % self.console_socket,
            "-serial", "chardev:console",
            "-chardev", "pty,id=reader", "-device", "pci-serial,chardev=reader",
            "-netdev", "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:%d-:1888" % self.port,
            "-device", "virtio-net-pci,netdev=net,romfile=",
        ] + self.disk_options() + self.extra_qemu

    def start(self, console=True):
        """Starts qemu and returns once the reader's pty is known; console:
        this object reads the console (else someone must, at once)."""
        if self.proc is not None:
            raise AssertionError("the unit is already running")
        self._pending = b""
        self.port = free_port()
        log = open(self.qemu_log, "w")
        self.proc = subprocess.Popen(self.qemu_command(), stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        log.close()
        self._wait(lambda: self._reader_pty() or self.proc.poll() is not None, 30)
        self.reader_device = self._reader_pty()
        if self.proc.poll() is not None or not self.reader_device:
            self.cut()
            raise AssertionError("qemu-system-arm did not start:\n" + self.qemu_output())
        # qemu reads a pty only once it has seen it open, on a timer: a
        # cardsim that writes and closes at once would go unread. Held open
        # here, raw, so that nothing the guest sends is echoed back to it.
        self._reader_hold = os.open(self.reader_device, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        tty.setraw(self._reader_hold)
        if console:
            self._connect()

    def start_on_a_free_port(self):
        """start(), again on another port while another unit takes the one chosen."""
        for attempt in range(5):
            try:
                return self.start()
            except AssertionError:
                if attempt == 4 or "host forwarding" not in self.qemu_output():
                    raise

    def boot(self, timeout=BOOT_TIMEOUT):
        """Starts the unit and waits for the daemon's first answer."""
        start = time.monotonic()
        self.start_on_a_free_port()
        self.wait_answer(timeout)
        self.boot_seconds = time.monotonic() - start
        return self.boot_seconds

    def poweroff(self, timeout=120):
        """The guest's own poweroff; returns once qemu has ended."""
        self.sh_send("poweroff")
        if not self._wait(lambda: self.proc.poll() is not None, timeout):
            raise AssertionError("the unit did not power off in %d s:\n%s"
                                 % (timeout, self.console_tail()))
        self._ended()

    def cut(self):
        """A power cut: qemu killed, the guest's page cache lost."""
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self._ended()

    def reboot(self, timeout=BOOT_TIMEOUT):
        """poweroff, then boot on the same disk."""
        self.poweroff()
        return self.boot(timeout)

    def close(self):
        self.cut()
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is not None and os.environ.get("CARDLINK_UNIT_KEEP"):
            self.cut()
            print("unit left in " + self.work, file=sys.stderr)
            return
        self.close()

    def _ended(self):
        self.proc = None
        if self._reader_hold is not None:
            os.close(self._reader_hold)
            self._reader_hold = None
        if self.console is not None:
            self.console.close()
            self._reader.join(10)
            self.console = None

    # The controller's port.

    def request(self, frame, timeout=10):
        """Sends one frame to the controller port and returns the reply frame."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(frame)
            return read_frame(s, timeout=timeout)

    def wait_answer(self, timeout=BOOT_TIMEOUT):
        """Waits until the daemon answers an acknowledgement request (0x20).
        The forwarded port accepts before anything listens in the guest, so
        only a reply counts."""
        deadline = time.monotonic() + timeout
        while True:
            if self.proc is None or self.proc.poll() is not None:
                raise AssertionError("qemu ended while booting:\n%s\n%s"
                                     % (self.qemu_output(), self.console_tail()))
            try:
                reply = self.request(request_frame(0x20), timeout=2)
                if reply:
                    return reply
            except (OSError, AssertionError, ValueError):
                pass
            if time.monotonic() > deadline:
                raise AssertionError("no answer on port %d in %d s:\n%s"
                                     % (self.port, timeout, self.console_tail()))
            time.sleep(0.2)

    def tool(self, name):
        return os.environ.get(name.upper()) or os.path.join(self.build, name)

    def cardctl(self, *args, timeout=60, check=True):
        return self._tool("cardctl", ["--port", str(self.port)] + list(args), timeout, check)

    def cardsim(self, *args, timeout=60, check=True):
        return self._tool("cardsim", ["--device", self.reader_device] + list(args), timeout,
                          check)

    def _tool(self, name, args, timeout, check):
        result = subprocess.run([self.tool(name)] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError("%s %s failed (%d):\n%s" % (name, " ".join(args),
                                                            result.returncode, result.stdout))
        return result.stdout

    # The console.

    def _connect(self, timeout=30):
        """Connects to the console and reads it from then on: qemu's UART
        stalls the guest while nobody reads (a shutdown would hang)."""
        if self.console is not None:
            return
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
            try:
                s.connect(self.console_socket)
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.console = s
        self._console_open = True
        self._reader = threading.Thread(target=self._read_console, args=(s,), daemon=True)
        self._reader.start()

    def _read_console(self, s):
        with open(self.console_log, "ab") as log:
            while True:
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                with self._seen:
                    if not chunk:
                        self._console_open = False
                        self._seen.notify_all()
                        return
                    log.write(chunk)
                    log.flush()
                    self._pending += chunk
                    self._seen.notify_all()

    def sh_send(self, line):
        """Types one line on the console without waiting for anything."""
        self._connect()
        self.console.sendall(line.encode() + b"\n")

    def sh(self, command, timeout=60, check=True):
        """Runs command in the guest's console shell and returns its output
        (standard output and error, \\r dropped). check: fail unless it exits 0."""
        status, output = self.sh_status(command, timeout)
        if check and status != 0:
            raise AssertionError("%r exited %d in the guest:\n%s" % (command, status, output))
        return output

    def sh_status(self, command, timeout=60):
        """(exit status, output) of command in the guest."""
        self._connect()
        self._marker += 1
        tag = "%x%d" % (os.getpid(), self._marker)
        # The markers are printed in two halves, so the echoed command line
        # never matches them.
        begin, end = "CLB_%s" % tag, "CLE_%s" % tag
        line = "stty -echo 2>/dev/null; printf '%%s_%%s\\n' CLB %s; ( %s ) 2>&1; " \
               "printf '%%s_%%s:%%d\\n' CLE %s $?" % (tag, command, tag)
        self.console.sendall(line.encode() + b"\n")
        pattern = re.compile(re.escape(begin).encode() + rb"\r?\n(.*?)" + re.escape(end).encode()
                             + rb":(\d+)\r?\n", re.S)
        deadline = time.monotonic() + timeout
        with self._seen:
            while True:
                match = pattern.search(self._pending)
                if match:
                    self._pending = self._pending[match.end():]
                    text = match.group(1).decode(errors="replace").replace("\r", "")
                    return int(match.group(2)), text
                left = deadline - time.monotonic()
                if left <= 0 or not self._console_open:
                    raise AssertionError("no end of %r on the console:\n%s"
                                         % (command, self._pending.decode(errors="replace")[-2000:]))
                self._seen.wait(min(left, 1))

    def console_tail(self, size=4000):
        try:
            with open(self.console_log, "rb") as f:
                return f.read().decode(errors="replace")[-size:]
        except FileNotFoundError:
            return ""

    def qemu_output(self):
        try:
            with open(self.qemu_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _reader_pty(self):
        match = re.search(r"char device redirected to (/dev/pts/\d+) \(label reader\)",
                          self.qemu_output())
        return match.group(1) if match else None

    def _wait(self, predicate, timeout, step=0.05):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                return False
            time.sleep(step)
        return True

    # The disk, from the host, with the unit off.

    def disk_file(self, path):
        """A file of the disk (path inside it, e.g. kelmor/conf/rfid_auth), read
        with debugfs while the unit is off; ext4 only."""
        if self.proc is not None:
            raise AssertionError("the disk is read with the unit off")
        if self.kind != "ext4":
            raise AssertionError("a %s disk is read through the guest" % self.kind)
        result = subprocess.run(["debugfs", "-R", "cat /" + path.lstrip("/"), self.disk],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        return result.stdout.decode(errors="replace")


def _serve_sh(unit, path):
    """Runs each command a unit-sh client sends in the guest: one command a
    connection, answered with its status line and its output."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    server.bind(path)
    server.listen(4)

    def serve():
        while True:
            conn, _ = server.accept()
            with conn:
                command = b""
                while not command.endswith(b"\n"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    command += chunk
                try:
                    status, output = unit.sh_status(command.decode().rstrip("\n"), timeout=600)
                except AssertionError as error:
                    status, output = 255, str(error) + "\n"
                try:
                    conn.sendall(b"%d\n" % status + output.encode())
                except OSError:
                    pass
    threading.Thread(target=serve, daemon=True).start()


def _sh_client(path, command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(command.encode() + b"\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    status, _, output = data.partition(b"\n")
    sys.stdout.write(output.decode(errors="replace"))
    return int(status or 255)


WRAPPERS = {
    "cardctl": '#!/bin/sh\nexec "{cardctl}" --port "$CARDCTL_PORT" "$@"\n',
    "unit-sh": '#!/bin/sh\nPYTHONPATH="{tests}" exec "{python}" -m cardlink_test.emulated_unit --sh-client "$CARDLINK_UNIT_SH" "$*"\n',
    "unit-log": '#!/bin/sh\nexec tail -n +1 -f "$CARDLINK_UNIT_CONSOLE"\n',
}

SHELL_HELP = """An emulated unit is up (qemu-system-arm, the firmware image). Try:
  cardctl ack              cardctl set-card 1 1 12345   cardctl poll
  cardsim swipe 0000112345 (the reader's pty: $CARDSIM_DEVICE)
  unit-sh 'tail /var/log/messages'   (a command in the guest, its output)
  unit-sh 'cat /mnt/nand1-2/kelmor/conf/rfid_auth'
  unit-log                 (the guest's console as it goes)
Leave the shell to power the unit off.
"""


def ensure_host_tools(build):
    """The shell's cardctl and cardsim: those of the build folder, built there
    first (configured too, if need be) where they are missing."""
    missing = [name for name in ("cardctl", "cardsim")
               if not os.environ.get(name.upper()) and not os.path.exists(os.path.join(build, name))]
    if not missing:
        return
    print("unit: building %s into %s" % (" and ".join(missing), build), flush=True)
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-B", build, "-S", unit_image.ROOT], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2), "--target"]
                   + missing, check=True, stdout=subprocess.DEVNULL)


def main(argv):
    """tools/unit [--build DIR] [--disk KIND] [--keep] [--shell | --console | -- COMMAND...]

    Boots one emulated unit: the firmware image (built first, or reused) in
    qemu-system-arm, on a copy of the unit disk, with its controller port
    forwarded to a free port on 127.0.0.1 and its reader line a pty.

    --disk     the unit folder's file system: ext4 (a virtio disk), ubifs or
               jffs2 (the board's flash); default $CARDLINK_UNIT_DISK, else ext4

    --shell    a shell on this machine in which cardctl (at the unit's port,
               $CARDCTL_PORT) and cardsim (at its reader, $CARDSIM_DEVICE)
               reach the unit; unit-sh CMD runs a command in the guest,
               unit-log shows the guest's console. The default.
    --console  the guest's console on this terminal (a root shell; Ctrl-]
               leaves and cuts the unit's power)
    COMMAND    runs with the same environment as the shell, then the unit is
               powered off; its status is COMMAND's
    --keep     leave the unit's work folder (disk, console log) in place
    """
    import argparse
    p = argparse.ArgumentParser(prog="tools/unit", description=main.__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", help="x86-64 build folder (default: build/)")
    p.add_argument("--disk", choices=unit_image.DISKS)
    p.add_argument("--keep", action="store_true")
    p.add_argument("--shell", action="store_true")
    p.add_argument("--console", action="store_true")
    p.add_argument("--sh-client", nargs=2, help=argparse.SUPPRESS)
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args(argv)
    if args.sh_client:
        return _sh_client(*args.sh_client)
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    import unittest
    if not args.console:
        try:
            ensure_host_tools(unit_image.build_folder(args.build))
        except (OSError, subprocess.CalledProcessError) as e:
            print("tools/unit: could not build cardctl and cardsim (%s); build them with: "
                  "cmake -B build -S . && cmake --build build --target cardctl cardsim" % e,
                  file=sys.stderr)
            return 1
    try:
        unit = EmulatedUnit(args.build, disk=args.disk)
    except (unit_image.Unavailable, unittest.SkipTest, ValueError) as reason:
        print("tools/unit: %s" % reason, file=sys.stderr)
        return 1
    try:
        if args.console:
            unit.start(console=False)
            print("unit: controller port 127.0.0.1:%d, reader %s; Ctrl-] leaves"
                  % (unit.port, unit.reader_device), flush=True)
            return subprocess.call(["socat", "-,raw,echo=0,escape=0x1d",
                                    "UNIX-CONNECT:" + unit.console_socket])
        print("unit: booting on %s (console log %s)" % (unit.kind, unit.console_log), flush=True)
        seconds = unit.boot()
        print("unit: answered on 127.0.0.1:%d after %.1f s; reader %s"
              % (unit.port, seconds, unit.reader_device), flush=True)
        bin_dir = os.path.join(unit.work, "bin")
        os.mkdir(bin_dir)
        for name, text in WRAPPERS.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text.format(cardctl=unit.tool("cardctl"), python=sys.executable,
                                    tests=os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
            os.chmod(path, 0o755)
        os.symlink(unit.tool("cardsim"), os.path.join(bin_dir, "cardsim"))
        sh_path = os.path.join(unit.work, "sh.sock")
        _serve_sh(unit, sh_path)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   CARDCTL_PORT=str(unit.port), CARDSIM_DEVICE=unit.reader_device,
                   CARDLINK_UNIT_SH=sh_path, CARDLINK_UNIT_CONSOLE=unit.console_log,
                   CARDLINK_UNIT_WORK=unit.work)
        if cmd:
            status = subprocess.call(cmd, env=env)
        else:
            print(SHELL_HELP, end="", flush=True)
            subprocess.call(["bash", "--norc", "-i"], env=dict(env, PS1="unit$ "))
            status = 0
        unit.poweroff()
        return status
    finally:
        if args.keep:
            unit.cut()
            print("unit: work folder kept: " + unit.work, file=sys.stderr)
        else:
            unit.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
