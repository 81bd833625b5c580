"""cardctl load: a card list from a file into the unit, checked whole first, then saved."""
from cardlink_test.e2e import *  # noqa: F401,F403
from cardlink_test import e2e

import errno
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import time

EXAMPLE_SWIPE = bytes.fromhex("040C02200000003930010000")
PENDING_NOTE = ("an event is pending: it is left for the controller, and the unit saves the"
                " list all the same")
SUMMARY = r"(list cleared, )?\d+ cards? sent in \d+\.\d s( \(connected again once\))?\n"


def site_card_file(cards):
    """A file of the header form from {user: (site, card)}."""
    return "user,site,card\n" + "".join("%d,%d,%d\n" % (u, s, c) for u, (s, c) in cards.items())


def run_load(*args, stdin=None, timeout=150):
    return subprocess.run([CARDCTL] + [str(a) for a in args], capture_output=True, text=True,
                          input=stdin, timeout=timeout)


def on_a_terminal(*args):
    """Runs cardctl with a pseudo-terminal as its standard output; returns the
    exit status, what the terminal showed and standard error."""
    master, slave = os.openpty()
    proc = subprocess.Popen([CARDCTL] + [str(a) for a in args], stdout=slave,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: cardctl has closed the terminal's last writer
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    err = proc.stderr.read().decode()
    proc.stderr.close()
    return proc.wait(60), shown.decode(), err


class CardFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cardctl-load-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.files = 0

    def card_file(self, text):
        self.files += 1
        path = os.path.join(self.dir, "cards%d.csv" % self.files)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def assertLoaded(self, proc):
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stderr, "")
        self.assertRegex(proc.stdout, "^" + SUMMARY + "$")


class IntoTheUnit(CardFiles):
    """The real daemon; its list file tells what it got."""

    def setUp(self):
        super().setUp()
        self.unit = Unit()
        self.addCleanup(self.unit.close)
        self.unit.start()

    def test_a_whole_list_arrives_slot_by_slot(self):
        rng = random.Random(1888)
        users = list(range(10000))
        rng.shuffle(users)
        table = [b""] * 10000
        lines = ["# every door of the building\n", "\n"]
        for user in users:
            site, number = rng.randrange(65536), rng.randrange(65536)
            table[user] = card(site, number)
            lines.append("%d,%s\n" % (user, table[user].decode()))
        proc = run_load("load", self.card_file("".join(lines)))
        self.assertLoaded(proc)
        self.assertTrue(proc.stdout.startswith("10000 cards sent in "), proc.stdout)
        # Saved by the final poll itself: nothing else polled this unit.
        self.assertEqual(read(AUTH_FILE), saved_file(table))

    def test_clear_empties_the_list_first(self):
        first = {user: (1, user) for user in range(10)}
        steps = [
            ([], site_card_file(first), first),
            # Without --clear the rest stays; user 3 gets a new card.
            ([], "3,0000200003\r\n12,0000200012\r\n", {**first, 3: (2, 3), 12: (2, 12)}),
            (["--clear"], "5,0000300005\n50,0000300050\n", {5: (3, 5), 50: (3, 50)}),
            (["--clear"], "user,site,card\n", {}),
        ]
        for args, text, cards in steps:
            with self.subTest(args=args, text=text):
                proc = run_load("load", *args, self.card_file(text))
                self.assertLoaded(proc)
                self.assertEqual(proc.stdout.startswith("list cleared, "), args == ["--clear"])
                table = [b""] * 10000
                for user, (site, number) in cards.items():
                    table[user] = card(site, number)
                self.assertEqual(read(AUTH_FILE), saved_file(table))

    def test_bad_files_are_refused_whole_and_send_nothing(self):
        good = "".join("%d,1,%d\n" % (user, user) for user in range(9999))
        cases = [
            ("user,site,card\n1,1,1\n10000,1,1\n", 3, "user 10000 is above 9999"),
            ("user,site,card\n1,70000,1\n", 2, "site 70000 is above 65535"),
            ("user,site,card\n1,1,70000\n", 2, "card 70000 is above 65535"),
            ("1,0000000001\n2,00000x0002\n", 2, "card number '00000x0002' is not a number"),
            ("1,123456789\n", 1, "card number 123456789 is not 10 digits"),
            ("# staff\n1,0000000001\n\n1,0000000002\n", 4, "user 1 is already on line 2"),
            ("user,site,card\n1,2\n", 2, "2 fields, expected 3 (user,site,card)"),
            ("1,0000000001,5\n", 1, "3 fields, expected 2 (user,cardnumber); user,site,card "
                                     "lines need that header"),
            # Only the last line is bad, and still nothing goes out.
            ("user,site,card\n" + good + "9999,65536,1\n", 10001, "site 65536 is above 65535"),
        ]
        for text, line, reason in cases:
            with self.subTest(text=text[:40], line=line):
                path = self.card_file(text)
                proc = run_load("load", "--clear", path)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(proc.stderr.splitlines(), [
                    "cardctl: %s line %d: %s" % (path, line, reason),
                    "cardctl: %s: 1 bad line, nothing sent" % path])
        proc = run_load("load", "-", stdin="1,0000000001\n2,70000\n")
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        self.assertIn("cardctl: standard input line 2: card number 70000 is not 10 digits\n",
                      proc.stderr)
        missing = os.path.join(self.dir, "missing.csv")
        proc = run_load("load", missing)
        # cardctl is always a host build: the host's C library words it, as it does Python's.
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (2, "", "cardctl: cannot open %s: %s\n"
                          % (missing, os.strerror(errno.ENOENT))))
        # Not even a connection: the one in the log is flushed_log's own.
        log = self.unit.flushed_log()
        self.assertEqual(log.count("Connection accepted"), 1, log)
        self.assertNotIn("rfid cmd=", log)
        self.assertFalse(os.path.exists(AUTH_FILE))

    def test_a_daemon_killed_halfway_leaves_the_download_unfinished(self):
        path = self.card_file(site_card_file({user: (7, user) for user in range(10000)}))
        proc = subprocess.Popen([CARDCTL, "load", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        # The log reaches its file a block at a time, a few dozen cards each.
        begun = wait_until(lambda: "rfid userID:" in self.unit.log(), 60, 0.01)
        self.unit.proc.kill()
        self.unit.wait_exit()
        out, err = proc.communicate(timeout=60)
        self.assertTrue(begun, "no set-card reached the daemon")
        self.assertEqual(proc.returncode, 3, out + err)
        self.assertNotIn("sent in", out)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        # The loss, the one try to connect again, and how far it got. That try
        # is refused, or reset when it came before the dying daemon's listener
        # was closed.
        self.assertRegex(lines[0], r"^cardctl: .*; connecting again for ")
        found = re.match(r"cardctl: download not finished \((\d+) of 10000 cards acknowledged\): "
                         r".*127\.0\.0\.1:1888", lines[1])
        self.assertTrue(found, lines[1])
        self.assertLessEqual(int(found.group(1)), 10000)

    def test_a_progress_bar_only_on_a_terminal(self):
        path = self.card_file(site_card_file({user: (9, user) for user in range(300)}))
        piped = run_load("load", path)
        self.assertLoaded(piped)
        self.assertNotIn("\r", piped.stdout)

        status, shown, err = on_a_terminal("load", path)
        self.assertEqual(status, 0, shown + err)
        self.assertEqual(err, "")
        # Drawn over itself from the first card to the last, then the summary
        # on a line of its own (the terminal turns each \n into \r\n).
        self.assertRegex(shown, r"^\r  0/300 \[-{20}\] +- cards/s, +- s left")
        self.assertRegex(shown, r"\r300/300 \[#{20}\] +\d+ cards/s, +0 s left\r\n"
                                r"300 cards sent in \d+\.\d s\r\n$")

    def test_an_event_pending_at_the_final_poll_is_left_for_the_controller(self):
        accepting_scripts()
        self.unit.wait_reader_ready()
        self.unit.send_reader(EXAMPLE_SWIPE)
        self.assertTrue(wait_until(lambda: polled_event(self.unit), 15), "no event")
        path = self.card_file("1,0000100001\n2,0000100002\n")

        proc = run_load("load", path)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout.splitlines()[0], PENDING_NOTE)
        self.assertRegex(proc.stdout.splitlines()[1], r"^2 cards sent in ")
        proc = run_load("--json", "load", path)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        summary = json.loads(proc.stdout)
        self.assertEqual((summary["sent"], summary["event_pending"], summary["note"]),
                         (2, True, PENDING_NOTE))

        # The event is still there, and the list is saved without waiting for it.
        report = polled_event(self.unit)
        self.assertIsNotNone(report)
        self.assertEqual(event_card(report), bytes.fromhex("00013039"))
        saved = b"\n" + card(1, 1) + b"\n" + card(1, 2) + b"\n"
        self.assertTrue(wait_until(lambda: os.path.exists(AUTH_FILE) and read(AUTH_FILE) == saved,
                                   15), "the list waited for the event")
        self.assertIsNotNone(polled_event(self.unit))


class ScriptedUnit(FakePeer):
    """A controller port whose connections end as planned.

    plans: one per connection, in turn, {message index: action}; action is
    "close" (hang up unanswered), "silent" (answer nothing more, line kept
    open) or the bytes to answer; every other message gets the
    acknowledgement. self.received: per connection, (frame, arrival) pairs.
    """

    def __init__(self, plans):
        self.plans = list(plans)
        self.received = []
        self.listen()

    def messages(self):
        """What each connection got, as "clear", "card USER" and "poll"."""
        names = {0x86: "clear", 0x25: "poll"}
        return [[names.get(f[3]) or "card %d" % (f[4] << 8 | f[5]) for f, _ in conn]
                for conn in self.received]

    def _serve_one(self, conn):
        plan = self.plans[len(self.received)] if len(self.received) < len(self.plans) else {}
        got = []
        self.received.append(got)
        self._answer(conn, plan, got)

    def _answer(self, conn, plan, got):
        silent = False
        while True:
            try:
                frame = read_frame(conn, timeout=60)
            except OSError:  # closed, reset or timed out
                return
            got.append((frame, time.monotonic()))
            action = plan.get(len(got) - 1)
            if action == "close":
                return
            silent = silent or action == "silent"
            if not silent:
                conn.sendall(action if isinstance(action, bytes) else ACK)


TEN = site_card_file({user: (1, user) for user in range(10)})
CARDS = ["card %d" % user for user in range(10)]


class AgainstAScriptedUnit(CardFiles):
    def scripted(self, *plans):
        unit = ScriptedUnit(plans)
        self.addCleanup(unit.close)
        return unit

    def test_a_lost_connection_is_made_again_once(self):
        cases = [
            # plans, options, load's words, what each connection got, the loss
            ([{3: "close"}, {}], [], [], [CARDS[:4], CARDS[3:] + ["poll"]],
             "card 4 of 10 (line 5, user 3)"),
            ([{3: "silent"}, {}], ["--timeout", "0.5"], [], [CARDS[:4], CARDS[3:] + ["poll"]],
             "card 4 of 10 (line 5, user 3)"),
            ([{0: "close"}, {}], [], ["--clear"], [["clear"], ["clear"] + CARDS + ["poll"]],
             "clear"),
            ([{10: "close"}, {}], [], [], [CARDS + ["poll"], ["poll"]], "the final poll"),
        ]
        for plans, options, words, expected, what in cases:
            with self.subTest(plans=plans, words=words):
                unit = self.scripted(*plans)
                proc = run_load("--port", unit.port, *options, "load", *words, self.card_file(TEN))
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertRegex(proc.stdout, r"^(list cleared, )?10 cards sent in \d+\.\d s "
                                              r"\(connected again once\)\n$")
                self.assertRegex(proc.stderr, r"^cardctl: [^\n]*127\.0\.0\.1:%d[^\n]*; "
                                              r"connecting again for %s\n$"
                                 % (unit.port, re.escape(what)))
                self.assertEqual(unit.messages(), expected)
                # The poll that saves comes a good second after the last card.
                last_card = max(t for conn in unit.received for f, t in conn if f[3] == 0x83)
                self.assertGreaterEqual(unit.received[-1][-1][1] - last_card, 1.05)

    def test_a_second_loss_ends_it_with_the_count(self):
        unit = self.scripted({3: "close"}, {2: "close"})
        proc = run_load("--port", unit.port, "load", self.card_file(TEN))
        self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout, "")
        lines = proc.stderr.splitlines()
        self.assertEqual(len(lines), 2, proc.stderr)
        self.assertIn("connecting again for card 4 of 10", lines[0])
        self.assertRegex(lines[1], r"^cardctl: download not finished \(5 of 10 cards "
                                   r"acknowledged\): no reply from 127\.0\.0\.1:\d+: "
                                   r"connection closed$")
        self.assertEqual(unit.messages(), [CARDS[:4], CARDS[3:6]])

    def test_a_wrong_reply_stops_it_at_once(self):
        wrong_check = bytearray(ACK)
        wrong_check[4] ^= 1
        cases = [
            ([], {2: CLOCK_REPLY}, CARDS[:3],
             "(2 of 10 cards acknowledged): card 3 of 10 (line 4, user 2): set-card expects an "
             "acknowledgement, got a clock reply (reply: %s)" % CLOCK_REPLY.hex(" ").upper()),
            ([], {5: bytes(wrong_check)}, CARDS[:6],
             "(5 of 10 cards acknowledged): card 6 of 10 (line 7, user 5): reply has wrong check "
             "bytes (reply: 7E 04 00 04 FA FF)"),
            (["--clear"], {0: ACCEPTED_EVENT}, ["clear"],
             "(0 of 10 cards acknowledged): clear: clear expects an acknowledgement, got an event "
             "report"),
            ([], {10: RELAY_REPLY}, CARDS + ["poll"],
             "(10 of 10 cards acknowledged): the final poll: poll expects an event report or an "
             "acknowledgement, got a relay reply"),
        ]
        for words, plan, expected, message in cases:
            with self.subTest(plan=plan):
                unit = self.scripted(plan)
                proc = run_load("--port", unit.port, "load", *words, self.card_file(TEN))
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn("cardctl: download not finished " + message, proc.stderr)
                self.assertEqual(unit.messages(), [expected])

    def test_json_lines(self):
        unit = self.scripted({3: "close"}, {})
        proc = run_load("--json", "--port", unit.port, "load", "--clear", self.card_file(TEN))
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stderr, "")
        warning, summary = [json.loads(line) for line in proc.stdout.splitlines()]
        self.assertEqual((warning["command"], warning["acknowledged"], warning["total"]),
                         ("load", 2, 10))
        self.assertIn("connecting again for card 3 of 10", warning["warning"])
        self.assertEqual({k: summary[k] for k in ("command", "sent", "cleared", "reconnected",
                                                  "event_pending")},
                         {"command": "load", "sent": 10, "cleared": True, "reconnected": True,
                          "event_pending": False})
        self.assertGreaterEqual(summary["seconds"], 1.1)

        path = self.card_file("user,site,card\n1,1,1\n10000,1,1\nx,1,1\n")
        proc = run_load("--json", "--port", unit.port, "load", path)
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        self.assertEqual(proc.stderr, "")
        objects = [json.loads(line) for line in proc.stdout.splitlines()]
        self.assertEqual([(o.get("line"), o.get("reason")) for o in objects],
                         [(3, "user 10000 is above 9999"), (4, "user 'x' is not a number"),
                          (None, None)])
        self.assertEqual(objects[2]["bad_lines"], 2)
        self.assertTrue(all(o["command"] == "load" and "error" in o for o in objects))
        self.assertEqual(len(unit.received), 2)  # the first run's two, none since


if __name__ == "__main__":
    e2e.main()
