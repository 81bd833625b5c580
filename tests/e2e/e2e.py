"""Shared start of every end-to-end case file: enter the sandbox, then test.

    from e2e import *   # sandbox, Unit, request_frame, ... and unittest
"""
import contextlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import sandbox  # noqa: E402

sandbox.enter()

import unittest  # noqa: E402,F401

from sandbox import (Unit, expect_silence, fill_check_bytes, read_frame,  # noqa: E402,F401
                     request_frame, unit_file, write_script)

ROOT = sandbox.ROOT
BUILD = os.path.join(ROOT, "build")
CARDCTL = os.environ.get("CARDCTL") or os.path.join(BUILD, "cardctl")
CARDSIM = os.environ.get("CARDSIM") or os.path.join(BUILD, "cardsim")
ACK = bytes.fromhex("7E040004FBFF")


LISTENER_LINES = ("Connection accepted", "Handler assigned")


def without_listener(log):
    """The log without the listener's lines, which the main thread writes
    while a new connection's handler may already be logging."""
    return "".join(line for line in log.splitlines(True)
                   if line.rstrip("\n") not in LISTENER_LINES)


def listener_lines(log):
    return [line for line in log.split("\n") if line in LISTENER_LINES]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def set_card(user, site, card, address=1):
    """A set-card request: the user's slot gets site and card as its number."""
    return request_frame(0x83, address, bytes([user >> 8, user & 0xFF, site >> 8, site & 0xFF,
                                               card >> 8, card & 0xFF]))


PIDS_CGROUP = "/sys/fs/cgroup/pids"


@contextlib.contextmanager
def no_new_tasks(test, pid):
    """Holds a process at the threads it has: no further thread or process
    of it can start until the block ends. Skips the case without root and
    the cgroup pids controller."""
    if os.geteuid() != 0 or not os.access(PIDS_CGROUP, os.W_OK):
        test.skipTest("needs root and the cgroup pids controller at " + PIDS_CGROUP)
    group = os.path.join(PIDS_CGROUP, "cardlink-test-%d" % os.getpid())
    os.mkdir(group)
    try:
        with open("/proc/%d/status" % pid) as f:
            threads = int([line for line in f if line.startswith("Threads:")][0].split()[1])
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write(str(threads))
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(pid))
        yield
    finally:
        try:
            with open(os.path.join(PIDS_CGROUP, "cgroup.procs"), "w") as f:
                f.write(str(pid))
        except OSError:
            pass  # it has ended
        for _ in range(50):
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.1)


def saved_file(table):
    """The authorisation file a save writes for a table of slot strings: each
    slot as one line up to the last filled one, an empty slot as a bare line."""
    filled = [i for i, slot in enumerate(table) if slot]
    if not filled:
        return b""
    return b"".join(slot + b"\n" for slot in table[:filled[-1] + 1])


# Where recording scripts note their calls, one line each.
CALLS = unit_file("conf", "calls")


def calls():
    try:
        with open(CALLS) as f:
            return f.read().split("\n")[:-1]
    except FileNotFoundError:
        return []
