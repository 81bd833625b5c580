"""The controller command set through the real daemon."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import calendar
import shutil
import subprocess
import threading
import time

OLD_AUTH = unit_file("conf", "_rfid_auth")
RELAY_COUNT = unit_file("conf", "relay.count")




def lines_after_cmd(log, code):
    """The log lines of the one request with the given code, after its cmd line."""
    log = without_listener(log)
    marker = "rfid cmd=%02X\n" % code
    assert log.count(marker) == 1, log
    rest = log.split(marker, 1)[1]
    out = []
    for line in rest.split("\n"):
        if line.startswith("[0]=") or line in ("Client disconnected", ""):
            break
        out.append(line)
    return out


class Commands(ConnectedUnit):
    def setUp(self):
        write_script("relay.sh", 'echo run >> "%s"\n' % RELAY_COUNT)
        self.start()

    def ask(self, frame):
        return self.unit.request(frame, self.sock)

    def relay_runs(self, expected):
        """How many times the relay script has run, once the expected runs
        had their chance: the script runs in the background, and a slow
        build (TSan) can take seconds to start it."""
        def count():
            try:
                return read(RELAY_COUNT).count(b"run")
            except FileNotFoundError:
                return 0
        wait_until(lambda: count() >= expected, 10)
        time.sleep(0.3)  # room for a run too many to show
        return count()

    def test_each_command_replies_and_logs(self):
        # code, payload, reply, log lines after the cmd line
        cases = [
            (0x20, b"", ACK, []),
            (0x21, b"\x00", RELAY_REPLY, ["rfid get relay control, return ack"]),
            (0x23, bytes(range(7)), ACK, ["rfid get Write real time clock, return ack"]),
            (0x37, b"", ACK, ["rfid get remove laste event, return ack"]),
            (0x86, b"", ACK, ["rfid get Reset Anti-pass-back, return ack"]),
            (0x83, bytes.fromhex("000500010002"), ACK,
             ["rfid get Setting Card Content, return ack",
              "rfid AddrH:00 L:05, SiteH:00 L:01, CardH:00 L:02",
              "rfid userID:5 Site:1 Card:2"]),
            (0x25, b"", ACK, ["rfid WriteRfidAuthFile"]),  # the set-card made it dirty
            (0x22, b"", ACK, ["rfid get default cmd:22, return ack"]),
            (0x84, b"", ACK, ["rfid get default cmd:84, return ack"]),
        ]
        for code, payload, reply, _ in cases:
            with self.subTest(code=hex(code)):
                self.assertEqual(self.ask(request_frame(code, 1, payload)), reply)
        log = self.unit.flushed_log(self.sock)
        for code, _, _, lines in cases:
            with self.subTest(code=hex(code)):
                self.assertEqual(lines_after_cmd(log, code), lines)
        self.assertEqual(self.relay_runs(0), 0)

    def test_relay_starts_the_script_only_for_0x84(self):
        for byte4, address in ((0x00, 1), (0x83, 1), (0xFF, 9), (0x84, 9), (0x84, 1)):
            with self.subTest(byte4=hex(byte4), address=address):
                self.assertEqual(self.ask(request_frame(0x21, address, bytes([byte4]))),
                                 RELAY_REPLY)
        self.assertEqual(self.ask(bytes.fromhex("7E030121")), RELAY_REPLY)  # byte 4 reads as 0
        self.assertEqual(self.relay_runs(2), 2)

    def test_relay_reply_does_not_wait_for_the_script(self):
        write_script("relay.sh", 'sleep 5\necho run >> "%s"\n' % RELAY_COUNT)
        started = time.monotonic()
        self.assertEqual(self.ask(request_frame(0x21, 1, b"\x84")), RELAY_REPLY)
        self.assertLess(time.monotonic() - started, 4)

    def test_read_clock_carries_the_request_address_and_the_time(self):
        for address in (0x05, 0x00, 0xFF):
            with self.subTest(address=address):
                reply = self.ask(request_frame(0x24, address))
                now = time.gmtime()
                self.assertEqual(len(reply), 19)
                self.assertEqual(reply[:4], bytes.fromhex("7E110003"))
                self.assertEqual(reply[4], address)
                self.assertEqual(reply[12:17], bytes.fromhex("6601010022"))
                self.assertEqual(fill_check_bytes(reply), reply)
                sec, mi, hour, wday, day, mon, year = reply[5:12]
                stamp = calendar.timegm((2000 + year, mon, day, hour, mi, sec))
                self.assertLess(abs(stamp - calendar.timegm(now)), 3)
                self.assertEqual(wday, (now.tm_wday + 1) % 7 + 1)
        self.assertIn("rfid get read real time, return ack\n", self.unit.flushed_log(self.sock))

    def test_read_clocks_on_two_connections_at_once(self):
        socks = {address: self.unit.connect() for address in range(1, 9)}
        replies = {}

        def ask(address, s):
            for _ in range(20):
                r = self.unit.request(request_frame(0x24, address), s)
                replies.setdefault(address, set()).add(r[4])

        threads = [threading.Thread(target=ask, args=item) for item in socks.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for address, seen in replies.items():
            self.assertEqual(seen, {address})
        for s in socks.values():
            s.close()


class ExactClock(unittest.TestCase):
    def test_clock_reply_from_the_examples(self):
        with Unit(faketime="2024-03-05 14:07:09", tz="UTC") as unit:
            unit.start()
            self.assertEqual(unit.request(request_frame(0x24, 0x01)), bytes.fromhex(
                "7E110003010907 0E0305031866010100 22A473".replace(" ", "")))


class TimeZone(unittest.TestCase):
    def test_a_changed_time_zone_counts_from_the_next_reply_or_the_next_start(self):
        zones = {name: "/usr/share/zoneinfo/" + name for name in ("Etc/UTC", "Asia/Tokyo")}
        if not os.path.exists("/etc/localtime") or not all(map(os.path.exists, zones.values())):
            self.skipTest("needs /etc/localtime and the tz database")
        offsets = {"Etc/UTC": 0, "Asia/Tokyo": 9 * 3600}
        # glibc reads /etc/localtime again once it has changed; musl keeps the
        # zone it read first for as long as TZ stays as it is: until a restart.
        at_once = c_library() == "glibc"
        # (zone put in place, restart after that, zone the reply is in)
        steps = (("Etc/UTC", False, "Etc/UTC"),
                 ("Asia/Tokyo", False, "Asia/Tokyo" if at_once else "Etc/UTC"),
                 ("Asia/Tokyo", True, "Asia/Tokyo"),
                 ("Etc/UTC", False, "Etc/UTC" if at_once else "Asia/Tokyo"))
        with Unit(tz=None) as unit:  # no TZ: the daemon follows /etc/localtime
            # Each zone a copy of its own, so the two are different files.
            copies = {}
            for name, path in zones.items():
                copies[name] = os.path.join(unit.work, name.replace("/", "-"))
                shutil.copyfile(path, copies[name])
            subprocess.run(["mount", "--bind", copies["Etc/UTC"], "/etc/localtime"], check=True)
            unit.start()
            s = unit.connect()
            for zone, restart, shown in steps:
                with self.subTest(zone=zone, restart=restart):
                    # Changed while the daemon runs, as the unit's settings page would.
                    subprocess.run(["mount", "--bind", copies[zone], "/etc/localtime"],
                                   check=True)
                    if restart:
                        s.close()
                        unit.stop()
                        unit.start()
                        s = unit.connect()
                    reply = unit.request(request_frame(0x24), s)
                    sec, mi, hour, _, day, mon, year = reply[5:12]
                    local = calendar.timegm((2000 + year, mon, day, hour, mi, sec))
                    self.assertLess(abs(local - offsets[shown] - time.time()), 5,
                                    "%s build: expected the reply in %s" % (c_library(), shown))
            s.close()


if __name__ == "__main__":
    e2e.main()
