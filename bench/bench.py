"""cardlinkd beside the loopback floor, in one run on one machine.

Run as tools/bench [--quick] [options]; see --help. It builds the daemon and
the benchmark's programs into build-bench/, then, inside a simulated unit
(tests/cardlink_test/sandbox.py: the real daemon in a private mount and network
namespace), measures:

  - round trips on one connection (0x20, 0x25 with and without an event
    pending, 0x24), the daemon and the floor taking turns batch by batch;
  - requests per second with 1, 16 and 64 (the daemon's cap) connections
    polling at once,
    taking turns phase by phase;
  - a download of the whole card list (10000 set-cards) with a poll after
    each card, against the same download with one poll at the end, on a
    folder of the build tree (disk-backed, so fsync costs what it costs);
  - the time from a reader frame's last byte to the event reaching a polling
    controller, with empty and with the unit's sample scripts, and where the
    time above the two 100 ms waits goes;
  - 64 controller connections (the cap) open at once, on this build and on
    the ARM build under qemu, and the daemon's resident memory per connection;
  - the daemon's size (text, data, bss) on both builds;
  - each ARM build of the daemon (glibc armhf and ARMv5, static musl): its
    stripped size, the libraries it needs, and its idle RSS under qemu-arm.

The floor (bench/floor_server.cpp) has the daemon's concurrency model, a
blocking thread per connection, and answers every message with the 6-byte
acknowledgement in one write. The table goes to standard output and to
bench/results.md. Nothing here is a test: no figure fails a run.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

from cardlink_test import sandbox
from cardlink_test.cardlink_frames import read_frame, request_frame, set_card

BUILD = os.path.join(ROOT, "build-bench")
FLOOR_PORT = 1889
DAEMON = "127.0.0.1:%d" % sandbox.PORT
FLOOR = "127.0.0.1:%d" % FLOOR_PORT
CARD_ID = "39300100"          # the reader's four identifier bytes: card 0000112345
CARD_NUMBER = "0000112345"
QUERY_WAIT_MS = 100.0         # kQueryDelayUs, once per query script
SWIPE_FLOOR_MS = 2 * QUERY_WAIT_MS
DEFAULT_EMULATOR = "qemu-arm -L /usr/arm-linux-gnueabihf"
# The ARM builds tools/check makes: (name, build folder, emulator, C library).
ARM_BUILDS = (
    ("armhf", "build-armhf", DEFAULT_EMULATOR, "glibc, dynamic"),
    ("ARMv5TE", "build-armv5", "qemu-arm -cpu arm926 -L /usr/arm-linux-gnueabi", "glibc, dynamic"),
    ("armhf musl", "build-musl", "qemu-arm", "musl, static"),
)
# Goals of the stripped daemon: (build, most bytes, the libraries it may need).
ARM_SIZE_GOALS = {"armhf": (32 * 1024, ["libc.so.6"]), "armhf musl": (96 * 1024, [])}

# The scripts that leave the daemon nothing to wait for: reading stays on
# (no answer), every card is accepted.
EMPTY_SCRIPTS = {
    "RFIDControl.sh": "exit 0\n",
    "CheckCard.sh": "echo OK\n",
    "rfid_short.sh": "exit 0\n",
    "relay.sh": "exit 0\n",
}

# Sizes of a full run and of --quick.
FULL = dict(rtt_rounds=20, rtt_batch=5000, rps_phases=8, rps_phase_ms=500, swipes=40,
            spawns=200, naps=40, scale=64)
QUICK = dict(rtt_rounds=6, rtt_batch=2000, rps_phases=4, rps_phase_ms=250, swipes=12,
             spawns=50, naps=12, scale=64)

# The daemon's size before its connection table shrank from 16448 entries to
# 80 slots (source adec64d, built as tools/bench builds), for comparison.
SIZE_BEFORE_CAP = {"x86-64": (27926, 1471, 571064), "arm": (19201, 831, 570824)}


def log(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ build
def build(jobs):
    """Builds cardlinkd as the unit ships it (no test library) and the bench
    programs; returns nothing, tools() finds them."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DBUILD_TESTING=OFF",
                    "-DCARDLINK_BENCH=ON", "--no-warn-unused-cli"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(jobs), "--target", "cardlinkd",
                    "cardlink-load", "cardlink-floor"], check=True, stdout=subprocess.DEVNULL)


def tools():
    d = os.path.join(BUILD, "bench")
    load, floor = os.path.join(d, "cardlink-load"), os.path.join(d, "cardlink-floor")
    if os.path.exists(load) and os.path.exists(floor):
        return load, floor
    sys.exit("bench: cardlink-load and cardlink-floor are not built; run without --no-build")


# ------------------------------------------------------------------ the daemon's command lines
def daemon_commands():
    """The three swipe scripts' command lines exactly as the daemon runs them."""
    return {
        "RFIDControl.sh": sandbox.READER_CONTROL_COMMAND,
        "rfid_short.sh": sandbox.NOTIFY_FORMAT % CARD_NUMBER,
        "CheckCard.sh": sandbox.CHECK_CARD_FORMAT.replace("%s", CARD_NUMBER),
    }


# ------------------------------------------------------------------ inside the sandbox
class Bench:
    def __init__(self, args, sizes):
        self.args = args
        self.s = sizes
        self.load, self.floor_bin = tools()
        self.floor = None
        self.results = {}

    def client(self, *argv, pass_fds=(), prefix=()):
        out = subprocess.run(list(prefix) + [self.load] + [str(a) for a in argv], check=True,
                             stdout=subprocess.PIPE, pass_fds=pass_fds).stdout
        return json.loads(out)

    def start_floor(self):
        self.floor = subprocess.Popen([self.floor_bin, "--port", str(FLOOR_PORT)])
        deadline = time.time() + 10
        while not sandbox.listening(FLOOR_PORT):
            if time.time() > deadline or self.floor.poll() is not None:
                raise RuntimeError("the floor server did not start")
            time.sleep(0.02)

    def stop_floor(self):
        if self.floor and self.floor.poll() is None:
            self.floor.kill()
            self.floor.wait()

    def unit(self, scripts=None, sample=False, daemon=None, emulator="", prefix=()):
        """A fresh unit folder, its scripts and a running daemon on a pty line."""
        sandbox.fresh_unit_folder(os.path.join(ROOT, "unit") if sample else None)
        for name, body in (scripts or {}).items():
            sandbox.write_script(name, body)
        # The sample card check accepts the bench's card.
        with open(sandbox.unit_file("conf", "rfid_auth"), "w") as f:
            f.write(CARD_NUMBER + "\n")
        os.environ["CARDLINKD"] = daemon or self.args.daemon
        os.environ["CARDLINKD_EMULATOR"] = emulator
        u = sandbox.Unit(wire="pty")
        u.start(prefix=list(prefix))
        u.wait_reader_ready(timeout=60)
        return u

    @staticmethod
    def close_unit(u):
        u.close()
        shutil.rmtree(u.work, ignore_errors=True)

    # -- round trips and throughput ------------------------------------
    def round_trips(self, u):
        s = self.s
        out = {}
        figures = [("0x20", 0x20), ("0x25 none pending", 0x25), ("0x24", 0x24)]
        for name, cmd in figures:
            log("round trip " + name)
            out[name] = self.client("rtt", "--target", DAEMON, "--target", FLOOR, "--cmd", cmd,
                                    "--rounds", s["rtt_rounds"], "--batch", s["rtt_batch"])
        log("round trip 0x25 event pending")
        # One swipe leaves an event that stays until removed.
        u.send_reader(bytes.fromhex("040C0220000000" + CARD_ID + "00"))
        self.wait_event(u)
        out["0x25 event pending"] = self.client(
            "rtt", "--target", DAEMON, "--target", FLOOR, "--cmd", 0x25,
            "--rounds", s["rtt_rounds"], "--batch", s["rtt_batch"])
        lengths = out["0x25 event pending"]["targets"][0]["reply_lengths"]
        if set(lengths) != {"31"}:
            raise RuntimeError("the pending event was not reported every time: %r" % lengths)
        with u.connect() as c:
            u.request(request_frame(0x37), c)
        self.results["rtt"] = out

    @staticmethod
    def wait_event(u):
        with u.connect() as c:
            deadline = time.time() + 20
            while time.time() < deadline:
                c.sendall(request_frame(0x25))
                if len(read_frame(c)) == 31:
                    return
                time.sleep(0.01)
        raise RuntimeError("no event after a swipe")

    def throughput(self):
        s = self.s
        out = {}
        for n in (1, 16, 64):
            log("polling with %d connection%s" % (n, "s" if n > 1 else ""))
            out[n] = self.client("rps", "--target", DAEMON, "--target", FLOOR, "--cmd", 0x25,
                                 "--conns", n, "--phases", s["rps_phases"],
                                 "--phase-ms", s["rps_phase_ms"])
        self.results["rps"] = out


    # -- a download of the whole list ----------------------------------------
    def download(self):
        """10000 set-cards on one connection, with a poll after each (as a
        controller that keeps polling does) or with one poll at the end, the
        unit's conf/ on disk."""
        cards = 10000
        out = {}
        disk = os.path.join(BUILD, "download-conf")
        for how in ("one poll at the end", "a poll after each card",
                    "a clock read after each card", "a poll after each card, an event pending"):
            log("download of %d cards, %s" % (cards, how))
            u = self.unit(EMPTY_SCRIPTS)
            shutil.rmtree(disk, ignore_errors=True)
            os.makedirs(disk)
            conf = sandbox.unit_file("conf")
            subprocess.run(["mount", "--bind", disk, conf], check=True)
            try:
                pending = how.endswith("an event pending")
                if pending:
                    # Polls then report the event, and the reader makes the
                    # saves they leave owed.
                    u.send_reader(bytes.fromhex("040C0220000000" + CARD_ID + "00"))
                    self.wait_event(u)
                requests = [set_card(i, i % 65536, (7 * i) % 65536) for i in range(cards)]
                poll = request_frame(0x25)
                # A clock read is the same round trip as a poll, and never saves.
                after_each = request_frame(0x24) if how.startswith("a clock read") else poll
                with u.connect() as c:
                    started = time.monotonic()
                    for r in requests:
                        c.sendall(r)
                        read_frame(c)
                        if how != "one poll at the end":
                            c.sendall(after_each)
                            read_frame(c)
                    c.sendall(poll)
                    read_frame(c)
                    seconds = time.monotonic() - started
                    if pending:
                        c.sendall(request_frame(0x37))
                        read_frame(c)
                    # A controller that keeps polling gets the rest saved
                    # within the second; not part of the download's time.
                    time.sleep(1.1)
                    c.sendall(poll)
                    read_frame(c)
                text = u.flushed_log()
                size = os.path.getsize(os.path.join(conf, "rfid_auth"))
                saves = text.count("rfid WriteRfidAuthFile\n")
                out[how] = dict(seconds=seconds, saves=saves, file_bytes=size,
                                written=saves * size)
            finally:
                subprocess.run(["umount", conf], check=False)
                self.close_unit(u)
                shutil.rmtree(disk, ignore_errors=True)
        self.results["download"] = out

    # -- swipes ------------------------------------------------------------
    def swipes(self, u, kind):
        s = self.s
        log("swipes, %s scripts" % kind)
        lat = self.client("swipe", "--target", DAEMON, "--reader-fd", u.master, "--id", CARD_ID,
                          "--count", s["swipes"], "--poll-us", 1000, "--gap-ms", 50,
                          pass_fds=(u.master,))
        parts = {"sh -c true": self.client("spawn", "--command", "true", "--count", s["spawns"])}
        for name, command in daemon_commands().items():
            extra = ["--pipe"] if name != "rfid_short.sh" else []
            parts[name] = self.client("spawn", "--command", command, "--count", s["spawns"], *extra)
        self.results.setdefault("swipe", {})[kind] = {"latency": lat, "parts": parts}

    def naps(self):
        log("100 ms waits")
        self.results["nap"] = self.client("nap", "--us", int(QUERY_WAIT_MS * 1000),
                                          "--count", self.s["naps"])

    # -- the ARM builds at rest -------------------------------------------------
    def arm_builds(self):
        out = {}
        for name, folder, emulator, _ in ARM_BUILDS:
            daemon = os.path.join(ROOT, folder, "cardlinkd")
            if not os.path.exists(daemon):
                out[name] = dict(skipped="%s is not built" % os.path.relpath(daemon, ROOT))
                continue
            log("idle RSS of the %s daemon under qemu" % name)
            u = self.unit(EMPTY_SCRIPTS, daemon=daemon, emulator=emulator)
            try:
                time.sleep(1)
                out[name] = dict(rss_idle_kib=vm_rss_kib(u.proc.pid))
            finally:
                self.close_unit(u)
        self.results["arm_builds"] = out

    # -- scale ---------------------------------------------------------------
    def scale_unit(self, name, how):
        try:
            u = self.unit(EMPTY_SCRIPTS, **how)
        except RuntimeError as e:
            # Such as a descriptor limit that a normal user may not raise.
            self.results.setdefault("scale", {})[name] = dict(skipped=str(e).split("\n")[0])
            return
        try:
            self.scale(name, u.proc.pid)
        finally:
            self.close_unit(u)

    def scale(self, name, pid, target=DAEMON):
        """Opens the connections against the server at target (process pid)."""
        n = self.s["scale"]
        log("scale: %d connections to %s" % (n, name))
        # A few connections come and go first, so that what one connection
        # costs once (thread stack cache, buffers) is in the baseline.
        warm = self.client("rps", "--target", target, "--cmd", 0x20, "--conns", 4,
                           "--phases", 1, "--phase-ms", 50)
        del warm
        time.sleep(0.3)
        before = vm_rss_kib(pid)
        p = subprocess.Popen([self.load, "scale", "--target", target, "--conns", str(n),
                              "--window", "3", "--cmd", "0x20", "--timeout-s", "300"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        opened = json.loads(p.stdout.readline())
        time.sleep(0.5)
        threads = proc_threads(pid)
        at_open = vm_rss_kib(pid)
        p.stdin.write("go\n")
        p.stdin.flush()
        answered = json.loads(p.stdout.readline())
        with_all = vm_rss_kib(pid)
        p.stdin.write("close\n")
        p.stdin.flush()
        p.stdout.readline()
        p.wait()
        alive = True
        try:
            os.kill(pid, 0)
        except OSError:
            alive = False
        self.results.setdefault("scale", {})[name] = dict(
            wanted=n, open=opened, answer=answered, rss_before_kib=before,
            rss_open_kib=max(at_open, with_all), threads=threads, alive=alive)


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proc_threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def tune_namespace():
    """The namespace's own loopback limits: many ephemeral ports (10000
    connections, and the ones in TIME_WAIT from an earlier run). Returns what
    is in force."""
    seen = {}
    for path, want in (("/proc/sys/net/ipv4/ip_local_port_range", "10000\t65000"),):
        try:
            with open(path, "w") as f:
                f.write(want)
        except OSError:
            pass
    for path in ("/proc/sys/net/core/somaxconn", "/proc/sys/net/ipv4/ip_local_port_range"):
        try:
            with open(path) as f:
                seen[os.path.basename(path)] = f.read().split()
        except OSError:
            seen[os.path.basename(path)] = "?"
    return seen


def run_inside(args):
    sizes = dict(QUICK if args.quick else FULL)
    if args.scale:
        sizes["scale"] = args.scale
    b = Bench(args, sizes)
    started = time.time()
    b.results["namespace"] = tune_namespace()
    b.start_floor()
    try:
        if not args.only_scale:
            u = b.unit(EMPTY_SCRIPTS)
            try:
                b.round_trips(u)
                b.throughput()
                b.swipes(u, "empty")
            finally:
                b.close_unit(u)
            b.naps()
            b.download()
            u = b.unit(sample=True)
            try:
                b.swipes(u, "sample")
            finally:
                b.close_unit(u)
        if not args.only_scale:
            b.arm_builds()
        if not args.no_scale:
            limit = ["prlimit", "--nofile=%d" % (sizes["scale"] + 1024)]
            b.scale_unit("x86-64", dict(prefix=limit))
            b.scale("floor", b.floor.pid, target=FLOOR)
            arm = os.path.abspath(args.arm_daemon)
            emu = args.arm_emulator.split()
            if not os.path.exists(arm):
                b.results.setdefault("scale", {})["arm"] = dict(skipped="%s is not built" % arm)
            elif emu and not shutil.which(emu[0]):
                b.results.setdefault("scale", {})["arm"] = dict(skipped="%s is not installed" % emu[0])
            else:
                b.scale_unit("arm", dict(daemon=arm, emulator=args.arm_emulator, prefix=limit))
    finally:
        b.stop_floor()
    b.results["seconds"] = round(time.time() - started)
    return b.results


# ------------------------------------------------------------------ the table
def us(ns):
    return "%.1f µs" % (ns / 1000.0)


def ms(ns):
    return "%.1f ms" % (ns / 1e6)


def ratio(a, b):
    return a / b if b else float("nan")


def verdict(ok):
    if ok is None:
        return "not run"
    return "met" if ok else "**missed**"


def table(results, args, sizes):
    lines = []
    add = lines.append
    now = datetime.datetime.now().astimezone()
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    add("# cardlinkd benchmark")
    add("")
    add("- date: %s" % now.strftime("%Y-%m-%d %H:%M %Z"))
    add("- machine: %s, %d cores (%s), Linux %s" % (platform.machine(), os.cpu_count() or 0, cpu,
                                                    platform.release()))
    add("- load average at the end: %s" % " ".join("%.1f" % x for x in os.getloadavg()))
    add("- daemon: `%s`, source %s; run: `tools/bench%s`, %d s" % (
        os.path.relpath(args.daemon, ROOT), source_version(), " --quick" if args.quick else "",
        results.get("seconds", 0)))
    add("- ratio = daemon / floor, both measured in this run, taking turns "
        "(batches of %d exchanges, phases of %d ms)" % (sizes["rtt_batch"], sizes["rps_phase_ms"]))
    add("")
    goals = []
    if "rtt" in results:
        add("## Round trip on one connection")
        add("")
        add("| request | exchanges | daemon median | daemon p99 | floor median | floor p99 "
            "| ratio median | ratio p99 |")
        add("|---|---|---|---|---|---|---|---|")
        for name, r in results["rtt"].items():
            d, f = r["targets"][0]["latency"], r["targets"][1]["latency"]
            rm = ratio(d["median_ns"], f["median_ns"])
            add("| %s | %d | %s | %s | %s | %s | %.2f | %.2f |" % (
                name, d["n"], us(d["median_ns"]), us(d["p99_ns"]), us(f["median_ns"]),
                us(f["p99_ns"]), rm, ratio(d["p99_ns"], f["p99_ns"])))
            if name.startswith(("0x20", "0x25")):
                goals.append(("%s round trip within 1.3 × the floor at the median" % name,
                              "%.2f ×" % rm, rm <= 1.3))
        add("")
    if "rps" in results:
        add("## Connections polling at once (0x25, none pending)")
        add("")
        add("| connections | daemon req/s | floor req/s | ratio | daemon latency median / p99 "
            "| floor latency median / p99 |")
        add("|---|---|---|---|---|---|")
        for n, r in results["rps"].items():
            d, f = r["targets"]
            rr = ratio(d["rps_median"], f["rps_median"])
            add("| %s | %.0f | %.0f | %.2f | %s / %s | %s / %s |" % (
                n, d["rps_median"], f["rps_median"], rr, us(d["latency"]["median_ns"]),
                us(d["latency"]["p99_ns"]), us(f["latency"]["median_ns"]),
                us(f["latency"]["p99_ns"])))
            if str(n) == "16":
                goals.append(("16 connections: at least 80 % of the floor's requests/s",
                              "%.0f %%" % (100 * rr), rr >= 0.8))
        add("")
        add("req/s: median of the phases; latency: every exchange of every phase.")
        add("")
    if "download" in results:
        add("## Card list download")
        add("")
        add("10000 set-cards on one connection, the unit's `conf/` a folder of the build "
            "tree on disk. Time: from the first set-card to the reply of the last poll; "
            "then a poll 1.1 s later has the rest saved (not in the time). Written: "
            "saves × the list's size.")
        add("")
        add("| download | time | saves | written |")
        add("|---|---|---|---|")
        d = results["download"]
        for how, r in d.items():
            add("| %s | %.2f s | %d | %.2f MB |" % (how, r["seconds"], r["saves"],
                                                   r["written"] / 1e6))
        add("")
        one, each = d.get("one poll at the end"), d.get("a poll after each card")
        quiet = d.get("a clock read after each card")
        if one and each:
            rr = ratio(each["seconds"], one["seconds"])
            add("A poll after each card doubles the exchanges, and each is a whole round "
                "trip: that alone costs about as much as the set-cards. A clock read after "
                "each card is the same exchanges without any save, so what the saves add "
                "is the difference between the second and third rows. With an event "
                "pending the polls leave the saves to the reader thread, which makes them "
                "a second apart all the same (last row).")
            add("")
            goals.append(("download with a poll after each card within 1.5 × one poll at "
                          "the end", "%.2f ×" % rr, rr <= 1.5))
            if quiet:
                rq = ratio(each["seconds"], quiet["seconds"])
                goals.append(("download with a poll after each card within 1.5 × the same "
                              "exchanges without saves", "%.2f ×" % rq, rq <= 1.5))
            # One save as the download starts, then at most one a second; the
            # poll after it adds the last.
            allowed = 1 + int(each["seconds"]) + 1
            goals.append(("at most 1 save a second of download",
                          "%d saves in %.2f s" % (each["saves"], each["seconds"]),
                          each["saves"] <= allowed))
            goals.append(("a download with a poll after each card writes under 2 MB",
                          "%.2f MB" % (each["written"] / 1e6), each["written"] < 2e6))
    if "swipe" in results:
        nap = results["nap"]["latency"]
        add("## Reader frame to reported event")
        add("")
        add("From the frame's last byte written to the line until a controller polling "
            "every 1 ms gets the event; the floor is the two %d ms waits of the card "
            "queries, %d ms." % (QUERY_WAIT_MS, SWIPE_FLOOR_MS))
        add("")
        add("| scripts | swipes | median | p99 | above %d ms: median | above %d ms: p99 |"
            % (SWIPE_FLOOR_MS, SWIPE_FLOOR_MS))
        add("|---|---|---|---|---|---|")
        for kind, r in results["swipe"].items():
            lat = r["latency"]["latency"]
            over = lat["median_ns"] / 1e6 - SWIPE_FLOOR_MS
            add("| %s | %d | %s | %s | %.1f ms | %.1f ms |" % (
                kind, lat["n"], ms(lat["median_ns"]), ms(lat["p99_ns"]), over,
                lat["p99_ns"] / 1e6 - SWIPE_FLOOR_MS))
            if kind == "empty":
                goals.append(("swipe overhead above 200 ms under 30 ms, empty scripts",
                              "%.1f ms" % over, over < 30))
        add("")
        add("Where it goes (medians; the query scripts run inside their 100 ms wait, so "
            "they add only what they take beyond it; the notification script is waited "
            "for in full):")
        add("")
        kinds = list(results["swipe"])
        add("| part | " + " | ".join("%s scripts" % k for k in kinds) + " |")
        add("|---" * (len(kinds) + 1) + "|")
        add("| a %d ms wait, slept beyond it (there are two) | " % QUERY_WAIT_MS +
            " | ".join("+%.2f ms" % ((nap["median_ns"] - QUERY_WAIT_MS * 1e6) / 1e6)
                       for _ in kinds) + " |")
        rows = [("shell start and end, `sh -c true`", "sh -c true", "run"),
                ("posix_spawn of a query shell (×2, before each wait)", "RFIDControl.sh", "spawn"),
                ("RFIDControl.sh CHECK run", "RFIDControl.sh", "run"),
                ("rfid_short.sh run (waited for in full)", "rfid_short.sh", "run"),
                ("CheckCard.sh run", "CheckCard.sh", "run")]
        for label, key, what in rows:
            cells = []
            for k in kinds:
                p = results["swipe"][k]["parts"][key]
                v = p["spawn_call"]["median_ns"] if what == "spawn" else p["latency"]["median_ns"]
                cells.append(ms(v))
            add("| %s | %s |" % (label, " | ".join(cells)))
        sums, rests = [], []
        for k in kinds:
            m = swipe_model(results["swipe"][k], nap)
            over = results["swipe"][k]["latency"]["latency"]["median_ns"] / 1e6 - SWIPE_FLOOR_MS
            sums.append("%.1f ms" % m)
            rests.append("%+.1f ms" % (over - m))
        add("| the daemon's path from these: 2 waits' excess, 2 spawns, the notification, "
            "any query beyond its wait | %s |" % " | ".join(sums))
        add("| rest of the measured overhead (frame through the line, wake-ups, reaping) | %s |"
            % " | ".join(rests))
        add("")
        add("A poll that comes during the card check waits for the daemon's state lock and "
            "is answered as the event is stored, so polling every 1 ms adds next to nothing. "
            "The scripts' times are measured alone, started as the daemon starts them.")
        add("")
    if "scale" in results:
        add("## Controllers connected at once")
        add("")
        ns = results["namespace"]
        add("Connected in waves of at most 3 unanswered (the listen backlog), each answered "
            "once on connecting, then all asked at once while all are open. Namespace: "
            "somaxconn %s, ephemeral ports %s." % (
                " ".join(ns.get("somaxconn", "?")), "-".join(ns.get("ip_local_port_range", "?"))))
        add("")
        add("| server | open at once | answered at once | time to open | threads | "
            "VmRSS before / all open | per connection |")
        add("|---|---|---|---|---|---|---|")
        for name, r in results["scale"].items():
            label = {"x86-64": "cardlinkd, x86-64", "arm": "cardlinkd, ARM under qemu",
                     "floor": "floor"}.get(name, name)
            if "skipped" in r:
                add("| %s | skipped: %s | | | | | |" % (label, r["skipped"]))
                if name in ("x86-64", "arm"):
                    goals.append(("%d connections open and answered, %s"
                                  % (args.scale or sizes["scale"], label),
                                  "not run: " + r["skipped"], None))
                continue
            per = (r["rss_open_kib"] - r["rss_before_kib"]) / max(1, r["open"]["opened"])
            add("| %s | %d / %d | %d | %.1f s | %d | %.1f / %.1f MiB | %.1f KiB |" % (
                label, r["open"]["opened"], r["wanted"], r["answer"]["answered"],
                r["open"]["ms"] / 1000.0, r["threads"], r["rss_before_kib"] / 1024.0,
                r["rss_open_kib"] / 1024.0, per))
            served = r["open"]["opened"] == r["wanted"] and r["answer"]["answered"] == r["wanted"]
            if name in ("x86-64", "arm"):
                goals.append(("%d connections open and answered, %s" % (r["wanted"], label),
                              "%d / %d" % (r["answer"]["answered"], r["wanted"]), served))
            if name == "x86-64":
                goals.append(("resident memory per open connection under 100 KiB (x86-64)",
                              "%.1f KiB" % per, per < 100))
        add("")
        if "arm" in results["scale"] and "skipped" not in results["scale"]["arm"]:
            add("Under qemu the resident memory is qemu's, with its own per-thread state.")
            add("")
    if "size" in results:
        add("## Size")
        add("")
        add("`size` of the daemon: the bss holds the card table (110000 bytes) and the "
            "connection table, which shrank from one entry per possible descriptor "
            "(16448) to a slot per connection (64, and 16 closing).")
        add("")
        add("| daemon | text | data | bss |")
        add("|---|---|---|---|")
        for name in ("x86-64", "arm"):
            label = {"x86-64": "x86-64", "arm": "armhf"}[name]
            add("| %s, before (source adec64d) | %d | %d | %d |"
                % ((label,) + SIZE_BEFORE_CAP[name]))
            now_size = results["size"].get(name)
            if now_size:
                add("| %s, this build | %d | %d | %d |" % ((label,) + tuple(now_size)))
        add("")
    if results.get("arm_builds"):
        add("## ARM builds: C library, size and memory")
        add("")
        add("The daemon of each ARM build of `tools/check`, stripped as it is installed; "
            "idle RSS under qemu-arm, which includes qemu's own memory.")
        add("")
        add("| build | C library | needs | stripped | idle RSS under qemu |")
        add("|---|---|---|---|---|")
        for name, _, _, libc in ARM_BUILDS:
            r = results["arm_builds"].get(name, {})
            if "stripped" not in r:
                add("| %s | %s | skipped: %s | | |" % (name, libc, r.get("skipped", "not built")))
                continue
            rss = ("%.1f MiB" % (r["rss_idle_kib"] / 1024.0) if "rss_idle_kib" in r
                   else r.get("skipped", "not measured"))
            add("| %s | %s | %s | %d bytes | %s |" % (
                name, libc, ", ".join("`%s`" % n for n in r["needed"]) or "nothing (static)",
                r["stripped"], rss))
            if name in ARM_SIZE_GOALS:
                most, libraries = ARM_SIZE_GOALS[name]
                goals.append(("%s daemon at most %d KB stripped, needing %s" % (
                    name, most // 1024, " ".join(libraries) or "nothing"),
                    "%.1f KB, %s" % (r["stripped"] / 1024.0, " ".join(r["needed"]) or "static"),
                    r["stripped"] <= most and r["needed"] == libraries))
        add("")
    if goals:
        add("## Goals")
        add("")
        add("| goal | figure | |")
        add("|---|---|---|")
        for g, fig, ok in goals:
            add("| %s | %s | %s |" % (g, fig, verdict(ok)))
        add("")
    return "\n".join(lines)


def stripped_size(path):
    """Bytes of the program once stripped, as it would be installed."""
    strip = shutil.which("arm-linux-gnueabihf-strip") or shutil.which("strip")
    if not os.path.exists(path) or not strip:
        return None
    out = path + ".stripped"
    subprocess.run([strip, "-o", out, path], check=True)
    try:
        return os.path.getsize(out)
    finally:
        os.unlink(out)


def needed_libraries(path):
    """The NEEDED entries of an ELF file ([] for a static one)."""
    text = subprocess.run(["readelf", "-d", path], stdout=subprocess.PIPE, text=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in text.splitlines() if "(NEEDED)" in line]


def elf_size(tool, path):
    """(text, data, bss) of a program as binutils' size gives them, or None."""
    if not os.path.exists(path) or not shutil.which(tool):
        return None
    out = subprocess.run([tool, path], stdout=subprocess.PIPE, text=True).stdout.splitlines()
    return tuple(int(x) for x in out[1].split()[:3]) if len(out) > 1 else None


def source_version():
    def git(*a):
        return subprocess.run(["git", "-C", ROOT] + list(a), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD") or "?"
    dirty = git("status", "--porcelain", "--untracked-files=no", "--", "controller", "reader",
                "scripts", "daemon", "cards")
    return head + (" with changes" if dirty else "")


def swipe_model(r, nap):
    """What the daemon's swipe path spends beyond the two waits, from the
    separately measured parts."""
    p = r["parts"]
    wait_ns = QUERY_WAIT_MS * 1e6
    over_wait = 2 * (nap["median_ns"] - wait_ns)
    spawns = p["RFIDControl.sh"]["spawn_call"]["median_ns"] + p["CheckCard.sh"]["spawn_call"]["median_ns"]
    beyond = sum(max(0.0, p[k]["latency"]["median_ns"] - p[k]["spawn_call"]["median_ns"] - wait_ns)
                 for k in ("RFIDControl.sh", "CheckCard.sh"))
    return (over_wait + spawns + beyond + p["rfid_short.sh"]["latency"]["median_ns"]) / 1e6


# ------------------------------------------------------------------ main
# Sections the emulated unit's runs write (tools/unit powercut by hand,
# tools/unit footprint itself): this benchmark measures neither, so a new
# run of it keeps them.
UNIT_SECTIONS = ("## Power cuts", "## The emulated unit")


def unit_sections(text):
    """The sections of text whose headings start with one of UNIT_SECTIONS,
    in their order, each up to the next heading of its level."""
    parts = ("\n" + text).split("\n## ")
    kept = ["## " + part.rstrip("\n") for part in parts[1:]
            if ("## " + part).startswith(UNIT_SECTIONS)]
    return "\n\n".join(kept)


def parse(argv):
    p = argparse.ArgumentParser(prog="tools/bench", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="fewer exchanges and swipes (under 2 minutes)")
    p.add_argument("--daemon", default=os.path.join(BUILD, "cardlinkd"),
                   help="the x86-64 cardlinkd to measure (default: build-bench/cardlinkd, built here)")
    p.add_argument("--arm-daemon", default=os.path.join(ROOT, "build-armhf", "cardlinkd"),
                   help="the ARM cardlinkd for the scale run (default: build-armhf/cardlinkd)")
    p.add_argument("--arm-emulator", default=os.environ.get("CARDLINKD_EMULATOR") or DEFAULT_EMULATOR,
                   help="prefix that runs the ARM daemon (default: '%s')" % DEFAULT_EMULATOR)
    p.add_argument("--scale", type=int, help="connections of the scale run (default 64)")
    p.add_argument("--no-scale", action="store_true", help="leave out the scale run")
    p.add_argument("--only-scale", action="store_true", help="only the scale run")
    p.add_argument("--no-build", action="store_true", help="use what build-bench/ holds")
    p.add_argument("--out", default=os.path.join(HERE, "results.md"), help="where the table goes")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv):
    args = parse(argv)
    args.daemon = os.path.abspath(args.daemon)
    if not args.inside:
        if not args.no_build:
            log("building into %s" % os.path.relpath(BUILD, ROOT))
            build(os.cpu_count() or 2)
        tools()
        if not os.path.exists(args.daemon):
            sys.exit("bench: no daemon at %s" % args.daemon)
        raw = os.path.join(BUILD, "bench-results.json")
        if os.path.exists(raw):
            os.unlink(raw)
        inner = [sys.executable, os.path.abspath(__file__)] + argv + ["--inside", "--no-build"]
        # The measuring half runs in a namespace of its own; this half builds
        # and writes the table.
        rc = subprocess.call(inner)
        if rc != 0 or not os.path.exists(raw):
            sys.exit(rc or 1)
        with open(raw) as f:
            results = json.load(f)
        for name, folder, _, _ in ARM_BUILDS:
            daemon = os.path.join(ROOT, folder, "cardlinkd")
            if os.path.exists(daemon):
                entry = results.setdefault("arm_builds", {}).setdefault(name, {})
                entry.update(stripped=stripped_size(daemon), needed=needed_libraries(daemon))
        results["size"] = {"x86-64": elf_size("size", args.daemon),
                           "arm": elf_size("arm-linux-gnueabihf-size",
                                           os.path.abspath(args.arm_daemon))}
        sizes = dict(QUICK if args.quick else FULL)
        text = table(results, args, sizes)
        print(text)
        if os.path.exists(args.out):
            with open(args.out) as f:
                kept = unit_sections(f.read())
            if kept:
                text += "\n" + kept
        with open(args.out, "w") as f:
            f.write(text + "\n")
        log("table written to %s" % os.path.relpath(args.out, ROOT))
        return 0
    sandbox.enter()
    results = run_inside(args)
    with open(os.path.join(BUILD, "bench-results.json"), "w") as f:
        json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
