"""Power cuts where the card list lives, on emulated units
(tests/cardlink_test/emulated_unit.py), on a disk kind of their own (ext4, or
UBIFS or JFFS2 on flash; UBIFS by default, the unit's own kind).

Each unit is booted on a disk of its own and, cut after cut, given a
download: one connection sending set-card then poll (0x25) for users 1, 2,
3, ... in order, every card of round r numbered site r, card USER. At a
random moment qemu is killed (a power cut); the unit is booted again on the
same disk and its conf/rfid_auth is read on the console. The rounds take
turns at three moments (MODES):

- download: the cut comes during the download;
- poweroff: a download of a few hundred cards ends with a few set-cards that
  no poll follows (the list is due: only the daemon's stop saves it), then
  the guest's poweroff, cut at a random moment of it (a poweroff that ends
  first must have saved every card);
- start: the unit, cut while idle, boots on that unclean disk (the file
  system's own recovery runs in its mount), the download starts at the
  daemon's first answer (its first save comes within its first second), and
  the cut comes either during the boot or in the 3 s after that answer.

Then the list must be:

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

A boot whose unit folder is not mounted counts as a failed mount; a boot
whose kernel log shows the file system's recovery counts as recovered.

    tools/unit powercut N [--units U] [--disk KIND]
prints the torn, lost-after-save, failed-mount and recovered counts and the
time."""
import argparse
import os
import random
import re
import socket
import sys
import threading
import time
import traceback

from cardlink_test import unit_image
from cardlink_test.cardlink_frames import ACK, card, read_frame, request_frame, set_card

LIST = "/mnt/nand1-2/kelmor/conf/rfid_auth"
MODES = ("download", "poweroff", "start")
# Kernel lines that show the file system recovering after a cut: UBIFS's
# journal replay or UBI mending a block, ext4's journal, JFFS2 discarding
# what a cut left half written (it has no journal; a clean mount logs only
# its xattr notice).
RECOVERY = {
    "ubifs": re.compile(r"UBIFS \(ubi0:0\): recovery needed|ubi0 warning:"),
    "ext4": re.compile(r"EXT4-fs \(vda\): recovery complete"),
    "jffs2": re.compile(r"jffs2: (warning|notice): (?!\(\d+\) jffs2_build_xattr_subsystem)"),
}
POWEROFF_CUT = (0.0, 6.0)
BOOT_WAIT = 180
START_AFTER_ANSWER = 3.0
SAVED_AFTER = 2.5
# Cut moments after the first set-card; a download of this length is a few
# thousand cards at most, inside the 10000 slots.
CUT_AFTER = (0.2, 6.0)
USERS = 9999
CARD_LINE = re.compile(r"^\d{10}$")


def round_card(round_number, user):
    """The number round round_number sends for user."""
    return card(round_number % 65536, user).decode()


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
    user, until the connection fails (the cut) or polled users are sent,
    then unpolled set-cards alone. unit: wait for its daemon's first answer
    first (the port is unit.port once it answers)."""

    def __init__(self, port, round_number, polled=USERS, unpolled=0, unit=None):
        self.port, self.round_number, self.unit = port, round_number, unit
        self.polls, self.unpolled = polled, unpolled
        self.sent = 0          # set-cards sent (the last one maybe unanswered)
        self.polled = []       # monotonic time each user's poll was answered
        self.error = None
        self.started = threading.Event()
        self.done = False      # every set-card sent and answered
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            if self.unit is not None:
                self.unit.wait_answer()
                self.port = self.unit.port
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                self.started.set()
                site = self.round_number % 65536
                for user in range(1, self.polls + self.unpolled + 1):
                    self.sent = user
                    s.sendall(set_card(user, site, user))
                    reply = read_frame(s, timeout=30)
                    if reply != ACK:
                        self.error = "set-card %d answered %s" % (user, reply.hex())
                        return
                    if user <= self.polls:
                        s.sendall(request_frame(0x25))
                        read_frame(s, timeout=30)
                        self.polled.append(time.monotonic())
                self.done = True
        except (OSError, ConnectionError, AssertionError) as e:
            self.error = str(e)
        finally:
            self.started.set()

    def saved_before(self, cut_time):
        """The highest user counted as saved at cut_time."""
        return sum(1 for t in self.polled if t < cut_time - SAVED_AFTER)


class Tally:
    """Counts of a campaign: cuts judged, by verdict (whole, torn, lost),
    by mode, failed mounts, boots whose kernel log showed the file system's
    recovery, and the faults' details."""

    def __init__(self):
        self.lock = threading.Lock()
        self.cuts = self.whole = self.torn = self.lost = 0
        self.mounts_failed = self.recovered = 0
        self.modes = dict.fromkeys(MODES, 0)
        self.faults = []

    def add(self, verdict, detail, mode=None, recovered=False):
        with self.lock:
            self.cuts += 1
            if mode:
                self.modes[mode] += 1
            self.recovered += bool(recovered)
            if verdict == "whole":
                self.whole += 1
            elif verdict == "torn":
                self.torn += 1
            elif verdict == "lost":
                self.lost += 1
            elif verdict == "mount":
                self.mounts_failed += 1
            if detail:
                self.faults.append(detail)


def read_list(unit):
    status, out = unit.sh_status("cat %s" % LIST, timeout=120)
    if status != 0:
        return "" if "No such file" in out else None, out
    return out, None


def mounted(unit):
    return unit.sh_status("grep -q ' /mnt/nand1-2 ' /proc/mounts", timeout=120)[0] == 0


def recovered(unit):
    """Whether the kernel log of this boot shows the file system's recovery."""
    log = unit.sh("dmesg", timeout=120, check=False)
    return bool(RECOVERY[unit.kind].search(log))


def download_round(unit, round_number, rng):
    download = Download(unit.port, round_number)
    download.started.wait(60)
    time.sleep(rng.uniform(*CUT_AFTER))
    return download, time.monotonic(), False


def poweroff_round(unit, round_number, rng):
    download = Download(unit.port, round_number, polled=rng.randint(1, 600),
                        unpolled=rng.randint(1, 40))
    download.thread.join(300)
    unit.sh_send("poweroff")
    deadline = time.monotonic() + rng.uniform(*POWEROFF_CUT)
    while time.monotonic() < deadline and unit.proc.poll() is None:
        time.sleep(0.01)
    # A poweroff that ended first saved every card the download sent.
    return download, time.monotonic(), unit.proc.poll() is not None and download.done


def start_round(unit, round_number, rng):
    estimate = unit.boot_seconds or 30
    unit.cut()  # idle since its list was read: this boot starts on an unclean disk
    unit.start_on_a_free_port()
    download = Download(None, round_number, unit=unit)
    if rng.random() < 0.5:  # during the boot: the mount, the file system's recovery
        time.sleep(rng.uniform(0, estimate))
    else:  # in the daemon's first seconds: its first saves
        download.started.wait(BOOT_WAIT)
        time.sleep(rng.uniform(0, START_AFTER_ANSWER))
    return download, time.monotonic(), False


# Each round returns its download, the moment of the cut, and whether the
# unit had powered off by itself before it.
ROUNDS = {"download": download_round, "poweroff": poweroff_round, "start": start_round}


def unit_cuts(make_unit, cuts, seed, tally, log, modes=MODES):
    """cuts power cuts on one unit, each judged into tally; rounds take the
    modes in turn. A failure of the harness itself is a fault too."""
    try:
        cut_rounds(make_unit, cuts, seed, tally, log, modes)
    except Exception:  # noqa: BLE001 - reported as the unit's fault
        tally.add("down", "unit thread %d: %s" % (seed, traceback.format_exc()))


def cut_rounds(make_unit, cuts, seed, tally, log, modes):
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
            mode = modes[(round_number + seed) % len(modes)]
            download, cut_time, powered_off = ROUNDS[mode](unit, round_number, rng)
            unit.cut()
            download.thread.join(60)
            saved = download.sent if powered_off else download.saved_before(cut_time)
            try:
                unit.boot()
                if not mounted(unit):
                    tally.add("mount", "unit %s, cut %d (%s): the unit folder is not mounted:\n%s"
                              % (unit.work, round_number, mode, unit.console_tail()), mode)
                    return
                fs_recovered = recovered(unit)
                text, error = read_list(unit)
            except AssertionError as e:
                tally.add("down", "unit %s, cut %d (%s): did not come back: %s"
                          % (unit.work, round_number, mode, str(e)[-1500:]), mode)
                return
            if text is None:
                tally.add("down", "unit %s, cut %d (%s): the list cannot be read: %s"
                          % (unit.work, round_number, mode, error), mode)
                return
            verdict, k, problem, slots = judge(text, before, round_number, download.sent, saved)
            detail = None
            if verdict != "whole":
                detail = "unit %s, cut %d (%s, %.2f s into the download, %d set-cards sent, " \
                    "%d polls answered, %d saved): %s: %s\n--- the list on the disk:\n%s---" % (
                        unit.work, round_number, mode, cut_time - download.polled[0]
                        if download.polled else 0, download.sent,
                        len(download.polled), saved, verdict, problem, text)
            tally.add(verdict, detail, mode, fs_recovered)
            log("cut %d (%s): %d sent, %d saved, %d on the disk, %s: %s"
                % (round_number, mode, download.sent, saved, k,
                   "recovered" if fs_recovered else "no recovery logged", verdict))
            if slots is None:
                return  # the next round has no state to start from
            before = slots


def campaign(cuts, units, make_unit, seed=None, log=None, modes=MODES):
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
                                                           tally, unit_log, modes))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    return tally, time.monotonic() - start


def default_units():
    return max(1, min(12, (os.cpu_count() or 2) - 2))


SECTION = "## Power cuts on the emulated unit"
INTRO = """`tools/unit powercut N --disk KIND --results bench/results.md`: power cuts
(qemu killed) on emulated units side by side, each booted again on its own
disk after each cut and its list read on the console. The rounds take turns:
a cut 0.2 to 6 s into a download with a poll after each card (set-card,
0x25, one connection); a cut 0 to 6 s into the guest's poweroff after a
download whose last set-cards no poll followed (the stop saves them); a cut
of a boot on the disk that an idle cut left unclean, half of them before the
daemon's first answer (the mount, the file system's recovery), half within
3 s after it, a download starting at that answer (the daemon's first
saves). A list is torn unless every line is a card or blank
and it holds this round's first k cards with every other slot as before the
round; a card is lost when it was polled more than 2.5 s before the cut (or
when a poweroff ended before the cut) and is not on the disk. Mounts failed:
boots whose unit folder was not mounted. Recovered: boots whose kernel log
shows the file system's recovery (UBIFS: "recovery needed"; ext4: "recovery
complete"; JFFS2, which has no journal: any notice or warning of its scan
but its xattr one). A cut's cost is the wall time of the campaign times its
units, over the cuts; campaigns of two kinds may run side by side, each on
its own units.

| disk | cuts (download, poweroff, start) | units side by side | torn | lost after save | mounts failed | list whole | recovered | time | a cut costs | date |
|---|---|---|---|---|---|---|---|---|---|---|
"""


# The unit's own kinds first.
ROW_ORDER = ("ubifs", "jffs2", "ext4")


def results_row(kind, tally, units, seconds):
    return "| %s | %d (%s) | %d | %d | %d | %d | %d | %d | %.0f s | %.1f unit-s | %s |\n" % (
        kind, tally.cuts, ", ".join(str(tally.modes[m]) for m in MODES), units, tally.torn,
        tally.lost, tally.mounts_failed, tally.whole, tally.recovered, seconds,
        seconds * units / max(1, tally.cuts), time.strftime("%Y-%m-%d"))


def write_results(path, kind, row):
    """The campaigns' section of path with this kind's row in place of its
    last one; the other kinds' rows and every other section kept."""
    text = ""
    if os.path.exists(path):
        with open(path) as f:
            text = f.read()
    rows = {}
    head, section, tail = text, "", ""
    if SECTION in text:
        head = text[:text.index(SECTION)]
        rest = text[text.index(SECTION) + len(SECTION):]
        end = rest.find("\n## ")
        section, tail = (rest, "") if end < 0 else (rest[:end + 1], rest[end + 1:])
        for line in section.splitlines():
            cells = line.split("|")
            if len(cells) > 2 and cells[1].strip() in unit_image.DISKS:
                rows[cells[1].strip()] = line + "\n"
    rows[kind] = row
    section = SECTION + "\n\n" + INTRO + "".join(rows[k] for k in ROW_ORDER if k in rows)
    if head and not head.endswith("\n\n"):
        head = head.rstrip("\n") + "\n\n"
    with open(path, "w") as f:
        f.write(head + section + ("\n" + tail if tail else ""))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tools/unit powercut",
                                     description="Power cuts where the card list lives, on "
                                     "emulated units.")
    parser.add_argument("cuts", type=int)
    parser.add_argument("--units", type=int, default=default_units(),
                        help="units side by side (default %(default)s)")
    parser.add_argument("--disk", choices=unit_image.DISKS,
                        default=os.environ.get("CARDLINK_UNIT_DISK") or "ubifs",
                        help="the unit folder's file system (default %(default)s)")
    parser.add_argument("--modes", default=",".join(MODES),
                        help="rounds, in turn (default %(default)s)")
    parser.add_argument("--build", help="build folder (default $CARDLINK_BUILD, else build/)")
    parser.add_argument("--results", help="write the counts into this file's power-cut table")
    parser.add_argument("--seed", type=int)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    modes = tuple(args.modes.split(","))
    if not modes or any(mode not in MODES for mode in modes):
        parser.error("--modes: a list of %s" % ", ".join(MODES))
    from cardlink_test.emulated_unit import EmulatedUnit
    import unittest
    build = unit_image.build_folder(args.build)
    try:
        image = unit_image.image(build)
    except (unit_image.Unavailable, unittest.SkipTest) as reason:
        print("tools/unit powercut: %s" % reason, file=sys.stderr)
        return 1

    def make_unit():
        return EmulatedUnit(build, image, disk=args.disk)

    def log(text):
        if args.verbose:
            print(text, flush=True)
    tally, seconds = campaign(args.cuts, args.units, make_unit, args.seed, log, modes)
    for fault in tally.faults:
        print(fault)
    print("%s: cuts %d (of %d: %s), units %d side by side, torn %d, lost-after-save %d, "
          "mounts failed %d, whole %d, recovered %d, %.0f s" % (
              args.disk, tally.cuts, args.cuts, ", ".join(
                  "%s %d" % (m, tally.modes[m]) for m in MODES), args.units, tally.torn,
              tally.lost, tally.mounts_failed, tally.whole, tally.recovered, seconds))
    if args.results:
        write_results(args.results, args.disk, results_row(args.disk, tally, args.units, seconds))
    return 0 if tally.whole == args.cuts else 1


if __name__ == "__main__":
    sys.exit(main())
