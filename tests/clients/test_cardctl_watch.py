"""cardctl watch: a controller's polling, each event a line and then removed."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import json
import queue
import signal
import subprocess
import threading

# Swipes in turn: the reader's identifier bytes, the card number, and what
# the check answers. A refused event carries the last accepted user.
SWIPES = [
    (bytes.fromhex("39300100"), "0000112345", "accepted", 7),
    (bytes.fromhex("02000000"), "0000000002", "refused", 7),
    (bytes.fromhex("04000300"), "0000300004", "accepted", 12),
]
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


class Watch(unittest.TestCase):
    def setUp(self):
        write_script("RFIDControl.sh", "echo ENABLE\n")
        write_script("rfid_short.sh", "")
        write_script("CheckCard.sh", 'case "$1" in\n'
                                     '  0000112345) echo 7 ;;\n'
                                     '  0000300004) echo 12 ;;\n'
                                     '  *) echo "Error: unknown card" ;;\n'
                                     'esac\n')
        self.unit = Unit()
        self.addCleanup(self.unit.close)
        self.unit.start()
        self.unit.wait_reader_ready()

    def watch(self, *options):
        """Starts cardctl watch; its lines arrive in self.lines as they come."""
        proc = subprocess.Popen([CARDCTL] + list(options) + ["watch", "--interval", "50"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()

        def pump():
            for line in proc.stdout:
                self.lines.put(line)
        self.pump = threading.Thread(target=pump, daemon=True)
        self.pump.start()

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            self.pump.join(10)
            proc.stdout.close()
            proc.stderr.close()
        self.addCleanup(end)
        return proc

    def swipe(self, id_bytes):
        """Presents a card; returns watch's line for it once the event is removed."""
        self.unit.send_reader(card_frame(id_bytes))
        line = self.lines.get(timeout=30)
        self.assertTrue(wait_until(lambda: polled_event(self.unit) is None, 15),
                        "the event was not removed")
        return line

    def removes(self):
        return self.unit.flushed_log().count("rfid get remove laste event")

    def test_each_event_is_a_line_and_removed_until_ctrl_c(self):
        for form in ("text", "json"):
            with self.subTest(form=form):
                removed_before = self.removes()
                proc = self.watch(*(["--json"] if form == "json" else []))
                for id_bytes, number, kind, user in SWIPES:
                    line = self.swipe(id_bytes)
                    if form == "text":
                        self.assertRegex(line, r"^%s %s user %d card %s\n$" % (TIME, kind, user,
                                                                               number))
                    else:
                        event = json.loads(line)
                        self.assertEqual({k: event[k] for k in ("command", "kind", "event", "user",
                                                                "card", "check_bytes")},
                                         {"command": "watch", "kind": "event", "event": kind,
                                          "user": user, "card": number, "check_bytes": "good"})
                        self.assertRegex(event["time"], "^%s$" % TIME)
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(30), 0, proc.stderr.read())
                self.assertEqual(proc.stderr.read(), "")
                end = self.lines.get(timeout=10)
                if form == "text":
                    self.assertEqual(end, "watch ended: 3 events seen\n")
                else:
                    self.assertEqual(json.loads(end), {"command": "watch", "events": 3})
                self.assertEqual(self.removes() - removed_before, 3)

    def test_a_lost_connection_ends_it(self):
        proc = self.watch()
        self.swipe(SWIPES[0][0])
        self.unit.proc.kill()
        self.unit.wait_exit()
        self.assertEqual(proc.wait(30), 3)
        self.assertRegex(proc.stderr.read(),
                         r"^cardctl: .*127\.0\.0\.1:1888.* \(1 event seen\)\n$")
        self.pump.join(10)
        self.assertEqual(list(self.lines.queue), [])  # no closing line after a loss


if __name__ == "__main__":
    e2e.main()
