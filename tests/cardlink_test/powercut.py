"""Power cuts during downloads on emulated units (tests/cardlink_test/emulated_unit.py).

Each unit is booted on a disk of its own and, cut after cut, given a
download: one connection sending set-card then poll (0x25) for users 1, 2,
3, ... in order, every card of round r numbered site r, card USER. At a
random moment qemu is killed (a power cut); the unit is booted again on the
same disk and its conf/rfid_auth is read on the console. Then it must be:

- whole: every line a 10-digit card number or blank, line i for user i;
- a state the download passed through: the first k users hold this round's
  cards, every other user what the disk held before the round (the
  download is sequential, so the table only ever is "the first k cards");
- holding every card saved before the cut. From the host a card counts as
  saved once the poll after its set-card was answered more than SAVED_AFTER
  seconds before the cut: the daemon saves at most once a second and makes
  a put-off save within 1.5 s of the poll, syncing the file and its folder
  before the rename; the second more covers the sync and a slow guest. Its
  own "rfid WriteRfidAuthFile" line is no help: it goes through syslog to a
  RAM folder and may be unflushed at the cut.

    tools/unit powercut N [--units U]
prints the torn, lost-after-save and recovered counts and the time."""
import argparse
import os
import random
import re
import socket
import sys
import threading
import time

from cardlink_test.cardlink_frames import ACK, read_frame, request_frame, set_card

LIST = "/mnt/nand1-2/kelmor/conf/rfid_auth"
SAVED_AFTER = 2.5
# Cut moments after the first set-card; a download of this length is a few
# thousand cards at most, inside the 10000 slots.
CUT_AFTER = (0.2, 6.0)
USERS = 9999
CARD_LINE = re.compile(r"^\d{10}$")


def card_number(site, card):
    return "%05d%05d" % (site, card)


def round_card(round_number, user):
    """The number round round_number sends for user."""
    return card_number(round_number % 65536, user)


def parse_list(text):
    """(slots, problem): the list's lines by slot (None for blank), or a
    problem naming the first line that is neither a card nor blank."""
    if text == "":
        return {}, None
    if not text.endswith("\n"):
        return None, "the last line has no end: %r" % text[-40:]
    slots = {}
    for index, line in enumerate(text[:-1].split("\n")):
        if line == "":
            continue
        if not CARD_LINE.match(line):
            return None, "line %d is %r" % (index + 1, line[:40])
        slots[index] = line
    return slots, None


def judge(text, before, round_number, sent, saved):
    """Judges the list read after a cut.

    before: the slots the disk held when the round began; sent: how many
    set-cards the round had sent (users 1..sent); saved: the highest user
    whose card counts as saved before the cut (0: none).
    Returns (verdict, k, problem, slots): verdict "whole", "torn" or "lost";
    k the number of users the list holds of this round."""
    slots, problem = parse_list(text)
    if slots is None:
        return "torn", 0, problem, None
    k = 0
    while k < sent and slots.get(k + 1) == round_card(round_number, k + 1):
        k += 1
    for slot in sorted(set(slots) | set(before)):
        if 1 <= slot <= k:
            continue
        if slots.get(slot) != before.get(slot):
            return "torn", k, "slot %d holds %r: neither this round's first %d cards nor " \
                "the list before (%r)" % (slot, slots.get(slot), k, before.get(slot)), slots
    if k < saved:
        return "lost", k, "the list holds this round's first %d cards, %d were saved" \
            % (k, saved), slots
    return "whole", k, None, slots


class Download:
    """One round's download on its own thread: set-card then poll, user by
    user, until the connection fails (the cut) or USERS are sent."""

    def __init__(self, port, round_number):
        self.port, self.round_number = port, round_number
        self.sent = 0          # set-cards sent (the last one maybe unanswered)
        self.polled = []       # monotonic time each user's poll was answered
        self.error = None
        self.started = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                self.started.set()
                for user in range(1, USERS + 1):
                    site = self.round_number % 65536
                    self.sent = user
                    s.sendall(set_card(user, site, user))
                    reply = read_frame(s, timeout=30)
                    if reply != ACK:
                        self.error = "set-card %d answered %s" % (user, reply.hex())
                        return
                    s.sendall(request_frame(0x25))
                    read_frame(s, timeout=30)
                    self.polled.append(time.monotonic())
        except (OSError, ConnectionError) as e:
            self.error = str(e)
        finally:
            self.started.set()

    def saved_before(self, cut_time):
        """The highest user counted as saved at cut_time."""
        return sum(1 for t in self.polled if t < cut_time - SAVED_AFTER)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.cuts = self.torn = self.lost = self.recovered = 0
        self.faults = []

    def add(self, verdict, detail):
        with self.lock:
            self.cuts += 1
            if verdict == "whole":
                self.recovered += 1
            elif verdict == "torn":
                self.torn += 1
            elif verdict == "lost":
                self.lost += 1
            if detail:
                self.faults.append(detail)


def read_list(unit):
    status, out = unit.sh_status("cat %s" % LIST, timeout=120)
    if status != 0:
        return "" if "No such file" in out else None, out
    return out, None


def unit_cuts(make_unit, cuts, seed, tally, log):
    """cuts power cuts on one unit, each judged into tally."""
    rng = random.Random(seed)
    with make_unit() as unit:
        unit.boot()
        text, error = read_list(unit)
        before, problem = parse_list(text or "")
        if text is None or before is None:
            tally.add("down", "unit %s: the list before the first cut: %s"
                      % (unit.work, error or problem))
            return
        for round_number in range(1, cuts + 1):
            download = Download(unit.port, round_number)
            download.started.wait(60)
            time.sleep(rng.uniform(*CUT_AFTER))
            cut_time = time.monotonic()
            unit.cut()
            download.thread.join(60)
            saved = download.saved_before(cut_time)
            try:
                unit.boot()
                text, error = read_list(unit)
            except AssertionError as e:
                tally.add("down", "unit %s, cut %d: did not come back: %s"
                          % (unit.work, round_number, str(e)[-1500:]))
                return
            if text is None:
                tally.add("down", "unit %s, cut %d: the list cannot be read: %s"
                          % (unit.work, round_number, error))
                return
            verdict, k, problem, slots = judge(text, before, round_number, download.sent, saved)
            detail = None
            if verdict != "whole":
                detail = "unit %s, cut %d (%.2f s into the download, %d set-cards sent, %d " \
                    "polls answered, %d saved): %s: %s\n--- the list on the disk:\n%s---" % (
                        unit.work, round_number, cut_time - download.polled[0]
                        if download.polled else 0, download.sent, len(download.polled),
                        saved, verdict, problem, text)
            tally.add(verdict, detail)
            log("cut %d: %d sent, %d saved, %d on the disk: %s"
                % (round_number, download.sent, saved, k, verdict))
            if slots is None:
                return  # the next round has no state to start from
            before = slots


def campaign(cuts, units, make_unit, seed=None, log=None):
    """cuts power cuts shared out over units units side by side; returns the
    Tally and the seconds taken."""
    seed = random.randrange(1 << 30) if seed is None else seed
    tally = Tally()
    start = time.monotonic()
    threads = []
    for index in range(units):
        share = cuts // units + (1 if index < cuts % units else 0)
        if share == 0:
            continue

        def unit_log(text, index=index):
            if log:
                log("unit %d %s" % (index, text))
        thread = threading.Thread(target=unit_cuts, args=(make_unit, share, seed + index,
                                                           tally, unit_log))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    return tally, time.monotonic() - start


def default_units():
    return max(1, min(12, (os.cpu_count() or 2) - 2))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tools/unit powercut",
                                     description="Power cuts during downloads on emulated units.")
    parser.add_argument("cuts", type=int)
    parser.add_argument("--units", type=int, default=default_units(),
                        help="units side by side (default %(default)s)")
    parser.add_argument("--build", help="build folder (default $CARDLINK_BUILD, else build/)")
    parser.add_argument("--seed", type=int)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    from cardlink_test import unit_image
    from cardlink_test.emulated_unit import EmulatedUnit
    import unittest
    build = unit_image.build_folder(args.build)
    try:
        image = unit_image.image(build)
    except (unit_image.Unavailable, unittest.SkipTest) as reason:
        print("tools/unit powercut: %s" % reason, file=sys.stderr)
        return 1

    def make_unit():
        return EmulatedUnit(build, image)

    def log(text):
        if args.verbose:
            print(text, flush=True)
    tally, seconds = campaign(args.cuts, args.units, make_unit, args.seed, log)
    for fault in tally.faults:
        print(fault)
    print("cuts %d (of %d), units %d side by side, torn %d, lost-after-save %d, recovered %d, "
          "%.0f s" % (tally.cuts, args.cuts, args.units, tally.torn, tally.lost,
                      tally.recovered, seconds))
    return 0 if tally.recovered == args.cuts else 1


if __name__ == "__main__":
    sys.exit(main())
