"""What the cases of the packaging share: its folder, the tools they need
and the commands that must succeed."""
import os
import shutil
import subprocess
import unittest

from e2e import ROOT

PACKAGING = os.path.join(ROOT, "packaging")


def need(tool, package, optional=False):
    """The tool's path. Missing: skipped, or under CI a failure unless optional."""
    path = shutil.which(tool)
    if path:
        return path
    message = "%s is not installed (apt-get install %s)" % (tool, package)
    if os.environ.get("CI") and not optional:
        raise AssertionError(message)
    raise unittest.SkipTest(message)


def run(cmd, **kw):
    kw.setdefault("timeout", 600)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(cmd), result.returncode,
                                                        result.stdout))
    return result.stdout


def read_text(path):
    with open(path) as f:
        return f.read()


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)
