"""Boot and footprint of the emulated unit, per disk kind.

Run as tools/unit footprint [--disk KIND ...] [--build DIR] [--out FILE]; see
--help. For each kind (tests/cardlink_test/emulated_unit.py: ext4 on a virtio
disk, UBIFS or JFFS2 on the virt board's NOR flash bank) one unit on a fresh
disk is booted BOOTS times:

  1. a full list (every slot a card, one poll at the end) is saved; the
     file system's used space (df, after sync) is read before and after it,
     and once more with a copy of the list beside it, which stands for the
     temporary a save writes before its rename;
  2. a download of CARDS cards, a poll after each, on one connection, on top
     of the full list: what reaches the disk between a sync before and a
     sync once the last card is on the disk, per card; then the daemon's
     memory (VmRSS, and Rss and Pss of its smaps);
  3. and on: the list is checked, nothing more.

Every boot is timed to the daemon's first answer and every poweroff to
qemu's end. The counters: on flash, qemu's own pflash trace (program
commands' bytes and block erases), and for UBIFS also UBI's erase counters
read from the bank with the unit off; on ext4, the guest's
/sys/block/vda/stat. The section goes to bench/results.md, replacing its
earlier version. Nothing here is a test: no figure fails a run."""
import argparse
import datetime
import glob
import os
import platform
import re
import socket
import statistics
import sys
import time

from cardlink_test import unit_image
from cardlink_test.cardlink_frames import ACK, card, read_frame, request_frame, set_card
from cardlink_test.emulated_unit import EmulatedUnit

HERE = os.path.dirname(os.path.abspath(__file__))

SECTION = "## The emulated unit: boot and footprint per disk kind"
MOUNT = "/mnt/nand1-2"
LIST = MOUNT + "/kelmor/conf/rfid_auth"
# A copy of the full list under a name of its own: the daemon's temporary
# (cards/card_table.cpp: the list's name and ".tmp") is left to the daemon.
COPY = LIST + ".bench-copy"
SLOTS = 10000
FULL_SITE, DOWNLOAD_SITE = 1, 2
# qemu's pflash events that change the bank: words programmed (one at a
# time, or through the write buffer), buffers given up, blocks erased.
TRACE_EVENTS = ("pflash_data_write", "pflash_data_write_block", "pflash_write_block_abort",
                "pflash_write_block_erase")
# One event of the second bank (the first is the board's firmware), as the
# log backend prints it, maybe after a "pid@time:" stamp.
TRACE_LINE = re.compile(r"^(?:\d+@[\d.]+:)?(pflash_\w+) virt\.flash1: .*?(?:size:(\d+).*)?$",
                        re.M)


def log(text):
    print("unit footprint: " + text, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ the guest
def guest_int(unit, command):
    out = unit.sh(command).strip()
    if not out.isdigit():
        raise AssertionError("%r gave %r" % (command, out))
    return int(out)


def df_used_kb(unit):
    """Used space of the unit's file system, after a sync (UBIFS commits
    then, so its figure is close)."""
    return guest_int(unit, "sync; df -kP %s | tail -n 1 | awk '{print $3}'" % MOUNT)


def list_line(unit, slot):
    return unit.sh("sed -n '%dp' %s 2>/dev/null; true" % (slot + 1, LIST)).strip()


def wait_saved(unit, slot, number, timeout=60):
    """Waits until the list on the disk holds number at slot: the daemon
    makes a put-off save by itself within a second or so."""
    deadline = time.monotonic() + timeout
    while list_line(unit, slot) != number:
        if time.monotonic() > deadline:
            raise AssertionError("slot %d is not %s on the disk after %d s"
                                 % (slot, number, timeout))
        time.sleep(0.2)


def memory_kb(unit):
    """The daemon's VmRSS, and Rss and Pss of its smaps_rollup (kB). The
    kernel brings VmRSS up to date lazily (a fresh daemon reads a few
    hundred kB while its smaps count over a megabyte); smaps walk the
    page tables."""
    out = unit.sh("p=$(pidof cardlinkd); grep '^VmRSS:' /proc/$p/status; "
                  "grep -E '^(Rss|Pss):' /proc/$p/smaps_rollup")
    figures = dict(re.findall(r"^(\w+):\s+(\d+) kB$", out, re.M))
    if set(figures) != {"VmRSS", "Rss", "Pss"}:
        raise AssertionError("the daemon's memory: %r" % out)
    return {name: int(value) for name, value in figures.items()}


def download(unit, slots, site, poll_each):
    """Set-cards for slots 0..slots-1 on one connection, each followed by a
    poll (poll_each) or one poll at the end; returns the seconds taken."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", unit.port), timeout=60) as s:
        for slot in range(slots):
            s.sendall(set_card(slot, site, slot))
            if read_frame(s, timeout=60) != ACK:
                raise AssertionError("set-card %d not acknowledged" % slot)
            if poll_each or slot == slots - 1:
                s.sendall(request_frame(0x25))
                read_frame(s, timeout=60)
    return time.monotonic() - start


# ------------------------------------------------------------------ counters
class FlashTrace:
    """qemu's pflash trace of the flash bank, a file per boot. qemu flushes
    its log after each event, so once a sync has returned in the guest,
    the file's size marks that moment."""

    def __init__(self, unit):
        self.unit = unit
        self.events = os.path.join(unit.work, "trace-events")
        with open(self.events, "w") as f:
            f.write("\n".join(TRACE_EVENTS) + "\n")
        self.path = None
        self.boots = 0

    def arm(self):
        """The next boot's trace, in a file of its own."""
        self.boots += 1
        self.path = os.path.join(self.unit.work, "pflash-%d.trace" % self.boots)
        self.unit.extra_qemu = ["-trace", "events=" + self.events, "-D", self.path]

    def mark(self):
        self.unit.sh("sync")
        return os.path.getsize(self.path)

    def count(self, start=0, end=None):
        """{"programmed": bytes, "erased": blocks, "aborted": buffers} between
        two marks (the whole boot by default)."""
        with open(self.path, "rb") as f:
            f.seek(start)
            text = f.read(None if end is None else end - start).decode(errors="replace")
        counts = {"programmed": 0, "erased": 0, "aborted": 0}
        for name, size in TRACE_LINE.findall(text):
            if name in ("pflash_data_write", "pflash_data_write_block"):
                counts["programmed"] += int(size)
            elif name == "pflash_write_block_erase":
                counts["erased"] += 1
            elif name == "pflash_write_block_abort":
                counts["aborted"] += 1
        return counts


def sectors_written(unit):
    """Sectors (512 bytes) the guest has written to the virtio disk, after a sync."""
    return guest_int(unit, "sync; awk '{print $7}' /sys/block/vda/stat")


def ubi_erase_counters(path):
    """{block: erase count} of the blocks of the bank that carry UBI's
    erase-counter header (magic UBI#, the count a big-endian 64-bit word at
    offset 8); read from the host with the unit off."""
    counters = {}
    with open(path, "rb") as f:
        block = 0
        while True:
            head = f.read(16)
            if len(head) < 16:
                return counters
            if head[:4] == b"UBI#":
                counters[block] = int.from_bytes(head[8:16], "big")
            block += 1
            f.seek(block * unit_image.ERASE_BLOCK)


def ubi_erases(before, after):
    """Erases between two readings: a block's count going up, and a block
    given its first header (formatted: one erase)."""
    return sum(after[b] - before[b] if b in before else 1 for b in after)


# ------------------------------------------------------------------ one kind
def timed(action):
    start = time.monotonic()
    action()
    return time.monotonic() - start


def measure(kind, build, image, cards, boots):
    unit = EmulatedUnit(build, image, disk=kind)
    with unit:
        r = {"kind": kind, "boot": [], "poweroff": [], "cards": cards}
        trace = FlashTrace(unit) if kind != "ext4" else None

        def boot():
            if trace:
                trace.arm()
            r["boot"].append(unit.boot())
            log("%s: booted in %.1f s" % (kind, r["boot"][-1]))

        # 1. The full list, and the room it takes.
        boot()
        r["idle"] = memory_kb(unit)
        r["before_kb"] = df_used_kb(unit)
        r["full_seconds"] = download(unit, SLOTS, FULL_SITE, poll_each=False)
        wait_saved(unit, SLOTS - 1, card(FULL_SITE, SLOTS - 1).decode())
        r["list_kb"] = df_used_kb(unit)
        r["file_bytes"] = guest_int(unit, "wc -c < %s" % LIST)
        r["du_kb"] = guest_int(unit, "du -k %s | awk '{print $1}'" % LIST)
        unit.sh("cp %s %s" % (LIST, COPY))
        r["with_copy_kb"] = df_used_kb(unit)
        unit.sh("rm %s; sync" % COPY)
        r["poweroff"].append(timed(unit.poweroff))
        counters = ubi_erase_counters(unit.disk) if kind == "ubifs" else None

        # 2. The download, what it writes, and the daemon's memory after it.
        boot()
        before = trace.mark() if trace else sectors_written(unit)
        r["download_seconds"] = download(unit, cards, DOWNLOAD_SITE, poll_each=True)
        wait_saved(unit, cards - 1, card(DOWNLOAD_SITE, cards - 1).decode())
        if trace:
            r["wear"] = trace.count(before, trace.mark())
        else:
            r["wear"] = {"programmed": (sectors_written(unit) - before) * 512}
        r["memory"] = memory_kb(unit)
        r["poweroff"].append(timed(unit.poweroff))
        if trace:
            r["session"] = trace.count()
        if counters is not None:
            r["ubi_erases"] = ubi_erases(counters, ubi_erase_counters(unit.disk))

        # 3. Further boots: the list is the one the download left.
        for _ in range(boots - 2):
            boot()
            for slot, site in ((0, DOWNLOAD_SITE), (cards - 1, DOWNLOAD_SITE),
                               (SLOTS - 1, FULL_SITE)):
                if list_line(unit, slot) != card(site, slot).decode():
                    raise AssertionError("%s: slot %d lost after a reboot" % (kind, slot))
            r["poweroff"].append(timed(unit.poweroff))
        return r


# ------------------------------------------------------------------ the section
def median_range(values):
    return "%.1f s (%.1f–%.1f)" % (statistics.median(values), min(values), max(values))


def row(r):
    wear = r["wear"]
    per_card = "%.0f B" % (wear["programmed"] / r["cards"])
    if r["kind"] == "ext4":
        per_card += " (vda sectors written)"
    else:
        per_card += " (pflash program bytes); erases in all: %d" % wear["erased"]
    memory = "VmRSS %d kB; Rss %d kB, Pss %d kB; idle: Rss %d kB, VmRSS %d kB" % (
        r["memory"]["VmRSS"], r["memory"]["Rss"], r["memory"]["Pss"], r["idle"]["Rss"],
        r["idle"]["VmRSS"])
    return "| %s | %s | %s | %s | +%d kB (file %d B, du %d kB) | +%d kB | %s |" % (
        r["kind"], median_range(r["boot"]), median_range(r["poweroff"]), memory,
        r["list_kb"] - r["before_kb"], r["file_bytes"], r["du_kb"],
        r["with_copy_kb"] - r["before_kb"], per_card)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            match = re.search(r"^model name\s*:\s*(.+)$", f.read(), re.M)
            model = match.group(1).strip() if match else ""
    except OSError:
        pass
    return "%s, %d cores%s" % (platform.machine(), os.cpu_count() or 0,
                               " (%s)" % model if model else "")


def section(results, args, loads, seconds):
    boots = args.boots
    lines = [
        SECTION, "",
        "`tools/unit footprint%s`, %s, %s, load average %s at the start and %s at the end "
        "(other emulated units may have run meanwhile: boot and poweroff times are noisy), "
        "%.0f s. Each kind: one unit on a fresh disk booted %d times; boot: qemu started to "
        "the daemon's first answer, poweroff: the guest's poweroff to qemu's end, median "
        "(least–most) of the %d. The flash kinds ran with qemu's pflash trace on."
        % (" --disk " + " ".join(args.disk) if args.disk != list(unit_image.DISKS) else "",
           datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           machine(), loads[0], loads[1], seconds, boots, boots),
        "",
        "| kind | boot to first answer | poweroff | daemon RSS | list on disk | "
        "list + temporary | bytes written per card |",
        "|---|---|---|---|---|---|---|",
    ] + [row(r) for r in results] + [
        "",
        "- daemon RSS: of cardlinkd after the download, from /proc in the guest: VmRSS "
        "(status) and Rss and Pss (smaps_rollup); idle: the same on the first boot, before "
        "any card. The kernel brings VmRSS up to date lazily, so a fresh daemon's figure "
        "reads low; smaps walk the page tables. Most of Rss is the C library's pages, shared, "
        "which Pss divides among the processes that map them.",
        "- list on disk: the file system's used space (`df -kP` after `sync`) with a full "
        "list of %d slots saved, less before it (no list); file: its size; du: `du -k` of it, "
        "which on UBIFS and JFFS2 counts the file's length, not what its compressed nodes "
        "take." % SLOTS,
        "- list + temporary: the same with a copy of the full list beside it, as a save "
        "holds the old list and its temporary until the rename.",
        "- bytes written per card: a download of %d cards (set-card, then a poll, on one "
        "connection) over the full list, each save writing the whole list; from a `sync` "
        "before it to a `sync` once its last card is on the disk, divided by %d. "
        "ext4: sectors written to the virtio disk (/sys/block/vda/stat, field 7) × 512. "
        "UBIFS and JFFS2: qemu's pflash trace of the bank: bytes of the program commands "
        "(pflash_data_write, pflash_data_write_block) and block erases "
        "(pflash_write_block_erase, 256 KiB each)." % (results[0]["cards"], results[0]["cards"]),
    ]
    for r in results:
        extra = "%s: boots %s s, the first on the fresh disk; the full list took %.1f s, " \
            "the download %.1f s (the daemon saves at most once a second, so a slower " \
            "download saves more often)" % (r["kind"], ", ".join("%.1f" % b for b in r["boot"]),
                                            r["full_seconds"], r["download_seconds"])
        if "session" in r:
            s = r["session"]
            extra += "; its whole boot (mount to unmount) programmed %d bytes and erased %d " \
                "blocks" % (s["programmed"], s["erased"])
            if s["aborted"]:
                extra += ", %d write buffers given up" % s["aborted"]
        if "ubi_erases" in r:
            extra += "; UBI's erase counters, read from the bank before and after that " \
                "boot, went up by %d" % r["ubi_erases"]
        lines.append("- " + extra + ".")
    return "\n".join(lines) + "\n"


def write_section(path, text):
    """Puts the section in path, in place of an earlier one (up to the next
    heading of its level), else at the end; the rest stays as it is."""
    old = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    earlier = re.search(r"^%s$.*?(?=^## |\Z)" % re.escape(SECTION), old, re.M | re.S)
    if earlier:
        rest = old[earlier.end():]
        new = old[:earlier.start()] + text + ("\n" + rest if rest else "")
    else:
        new = old.rstrip("\n") + "\n\n" + text if old else text
    with open(path, "w") as f:
        f.write(new)


# ------------------------------------------------------------------ main
def as_built(build):
    """The image the build folder holds, taken as it is: no stamp is checked,
    nothing rebuilt (an image made from another tree)."""
    work = os.path.join(build, "unit-image")
    kernels = sorted(glob.glob(os.path.join(work, "kernel", "root", "boot", "vmlinuz-*")))
    paths = {"rootfs": os.path.join(work, "out", "images", "rootfs.cpio.gz"),
             "dtb": os.path.join(work, "dtb", "flash.dtb")}
    templates = {kind: os.path.join(work, "disk", "template." + kind) for kind in unit_image.DISKS}
    missing = [p for p in list(paths.values()) + list(templates.values()) if not os.path.exists(p)]
    if not kernels or missing:
        sys.exit("unit footprint: no whole image in %s (missing: %s)"
                 % (work, ", ".join(missing) or "the kernel"))
    return unit_image.Image(work, kernels[-1], paths["rootfs"], templates, paths["dtb"], 0)


def parse(argv):
    p = argparse.ArgumentParser(prog="tools/unit footprint", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--disk", nargs="+", choices=unit_image.DISKS, default=list(unit_image.DISKS),
                   help="the kinds to measure (default: all)")
    p.add_argument("--build", help="build folder (default $CARDLINK_BUILD, else build/)")
    p.add_argument("--no-build", action="store_true",
                   help="take the image BUILD/unit-image holds as it is, without bringing it "
                   "up to date")
    p.add_argument("--boots", type=int, default=3, help="boots per kind, at least 2 (default 3)")
    p.add_argument("--cards", type=int, default=1000,
                   help="cards of the download whose writes are counted (default 1000)")
    p.add_argument("--out", default=os.path.join(HERE, "results.md"),
                   help="the file the section goes to (default bench/results.md)")
    args = p.parse_args(argv)
    if args.boots < 2 or not 1 <= args.cards <= SLOTS:
        p.error("--boots must be at least 2 and --cards within 1..%d" % SLOTS)
    return args


def main(argv):
    args = parse(argv)
    build = unit_image.build_folder(args.build)
    if args.no_build:
        image = as_built(build)
    else:
        import unittest
        try:
            image = unit_image.image(build)
        except (unit_image.Unavailable, unittest.SkipTest) as reason:
            sys.exit("unit footprint: %s" % reason)
    start = time.monotonic()
    loads = ["%.1f" % os.getloadavg()[0]]
    results = []
    for kind in args.disk:
        log("%s: measuring" % kind)
        results.append(measure(kind, build, image, args.cards, args.boots))
    loads.append("%.1f" % os.getloadavg()[0])
    text = section(results, args, loads, time.monotonic() - start)
    print(text)
    write_section(args.out, text)
    log("section written to %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
