"""Shared start of every end-to-end case file: enter the sandbox, then test.

    from e2e import *   # sandbox, Unit, request_frame, ... and unittest
"""
import os
import sys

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
