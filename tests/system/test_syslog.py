"""The log bound on the emulated unit: a hostile peer on the controller port
floods the daemon's log, which the init script hands to BusyBox's syslogd;
/var/log (RAM on the unit) stays within the rotation syslogd runs with."""
import re
import socket
import sys
import threading
import time
import unittest


from cardlink_test.cardlink_frames import ACK, read_frame, request_frame
from cardlink_test.emulated_unit import EmulatedUnit
from cardlink_test import system

MESSAGES = 100000
ANSWERED_CONNECTIONS = 16
# Each 2000-byte read of it is one dump line of 24 KB for syslogd to cut up.
GARBAGE = 512 << 10
REPLY_WAIT = 20
# syslogd rotates before a write once the file is over the size, so each file
# may pass it by one message: at most its 256-byte read buffer and a prefix.
MESSAGE_SLACK = 1024


def syslogd_rotation(command_line):
    """(bytes a file may reach before it rotates, old files kept) from
    syslogd's arguments: BusyBox's defaults are 200 KiB and one."""
    words = command_line.split()
    size, kept = 200, 1
    for i, word in enumerate(words):
        for flag in ("-s", "-b"):
            if word.startswith(flag) and (len(word) > 2 or i + 1 < len(words)):
                value = int(word[2:] or words[i + 1])
                if flag == "-s":
                    size = value
                else:
                    kept = value
    return size * 1024, kept


def log_files(listing):
    """{name: size} of the regular files in an ls -l listing."""
    files = {}
    for line in listing.splitlines():
        words = re.sub(r"\x1b\[[0-9;]*m", "", line).split()
        if len(words) >= 9 and words[0].startswith("-"):
            files[words[-1]] = int(words[4])
    return files


def answered_flood(port, count, errors, unanswered):
    """count acknowledgement requests, each sent as soon as the last is
    answered: every one a message of its own to the daemon. As a controller
    would, a request left unanswered for REPLY_WAIT is sent again, and a
    connection that ends is made again: under load qemu's user network now
    and then loses a reply or ends a connection (the daemon logs the end as
    its peer's, and no error)."""
    frame = request_frame(0x20)
    sent = 0
    while sent < count:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                while sent < count:
                    s.sendall(frame)
                    sent += 1
                    try:
                        reply = read_frame(s, timeout=REPLY_WAIT)
                    except socket.timeout:
                        unanswered.append("no reply")
                        continue
                    if reply != ACK:
                        errors.append("answered %s" % reply.hex())
                        return
        except (OSError, ConnectionError) as e:
            unanswered.append(str(e))
            if len(unanswered) > count // 100:
                errors.append("answered: %s" % e)
                return


def garbage_flood(port, size, errors):
    """size bytes of no request, as fast as the port takes them: long dumps."""
    chunk = bytes(range(1, 256)) * 16
    sent = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
            while sent < size:
                s.sendall(chunk)
                sent += len(chunk)
    except OSError as e:
        errors.append("garbage after %d bytes: %s" % (sent, e))


class LogBound(unittest.TestCase):
    def setUp(self):
        build, image = system.build_and_image()
        self.unit = EmulatedUnit(build, image)
        self.addCleanup(self.unit.close)
        self.unit.boot()

    def sizes(self):
        # A file that syslogd renames while ls lists the folder makes ls fail
        # on that file alone; the rest of its listing holds.
        return log_files(self.unit.sh("ls -l /var/log/", check=False))

    def test_flood_stays_within_rotation(self):
        unit = self.unit
        limit, kept = syslogd_rotation(unit.sh("tr '\\0' ' ' </proc/$(pidof syslogd)/cmdline"))
        self.assertGreaterEqual(kept, 1, "syslogd keeps no old file")
        bound = (kept + 1) * (limit + MESSAGE_SLACK)
        errors, unanswered = [], []
        threads = [threading.Thread(target=answered_flood, args=(
            unit.port, MESSAGES // ANSWERED_CONNECTIONS, errors, unanswered))
            for _ in range(ANSWERED_CONNECTIONS)]
        # Beside them, unanswered bytes in as few messages as the line makes.
        threads += [threading.Thread(target=garbage_flood, args=(unit.port, GARBAGE, errors))
                    for _ in range(2)]
        start = time.monotonic()
        for thread in threads:
            thread.start()
        largest = 0
        while any(thread.is_alive() for thread in threads):
            files = self.sizes()
            largest = max(largest, sum(files.values()))
            self.assertLessEqual(sum(files.values()), bound, files)
            self.assertLess(time.monotonic() - start, 600, "the flood took over 10 minutes")
            time.sleep(0.5)
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        # The daemon's last lines reach the log at the disconnects; a request
        # from another address marks the end.
        unit.request(request_frame(0x20, address=0x5A))
        marker = "[2]=0x5A"
        deadline = time.monotonic() + 120
        while marker not in unit.sh("tail -n 50 /var/log/messages", check=False):
            self.assertLess(time.monotonic(), deadline, "the flood's end never reached the log")
            time.sleep(0.5)
        files = self.sizes()
        self.assertLessEqual(sum(files.values()), bound, files)
        for name, size in files.items():
            self.assertLessEqual(size, limit + MESSAGE_SLACK, files)
        self.assertIn("messages.0", files, "the flood never rotated the log")
        # The flood's lines are what rotated it, and the daemon still answers.
        self.assertIn("cardlinkd: [0]=0x7E", unit.sh("head -n 5 /var/log/messages.0"))
        self.assertEqual(unit.request(request_frame(0x20)), ACK)
        print("flood of %d answered messages and %d KiB of garbage in %.0f s; /var/log at "
              "most %d bytes, bound %d: %s; sent again: %d (%s)"
              % (MESSAGES, 2 * GARBAGE >> 10, time.monotonic() - start, largest, bound, files,
                 len(unanswered), sorted(set(unanswered))), file=sys.stderr)


if __name__ == "__main__":
    system.main()
