"""What the cases of the packaging share: its folder, the tools they need
and the commands that must succeed (the same helpers as the Buildroot kit's,
which the emulated unit's image uses too)."""
import os

from e2e import ROOT
from buildroot_kit import need, read_text, run, write_text  # noqa: F401

PACKAGING = os.path.join(ROOT, "packaging")
