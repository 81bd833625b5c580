"""What the cases of the packaging share: its folder, the tools they need
and the commands that must succeed (the same helpers as the Buildroot kit's,
which the emulated unit's image uses too), and the README's install step,
which the system cases run on a unit too."""
import os
import re

from cardlink_test.buildroot_kit import ROOT, need, read_text, run, write_text  # noqa: F401

PACKAGING = os.path.join(ROOT, "packaging")
README = os.path.join(ROOT, "README.md")
# The copy step is the first fenced block after this sentence of the README.
_COPY_STEP = re.compile(r"keeping\s+a\s+unit's\s+own\s+scripts\s+and\s+card\s+list:\s*"
                        r"```sh\n(.*?)```", re.S)


def readme_install_step(readme=None):
    """The README's shell text that copies /usr/share/cardlink/unit into the
    unit folder, as a field engineer types it."""
    readme = readme or README
    steps = _COPY_STEP.findall(read_text(readme))
    if len(steps) != 1:
        raise AssertionError("%s: %d copy steps after the sentence, not one" % (readme, len(steps)))
    return steps[0]
