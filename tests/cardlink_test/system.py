"""What every system case shares: the image, or a skip where it cannot be
made (a failure under CI), and a main that shows a case that only skipped as
skipped to CTest."""
import os
import shutil
import sys
import unittest


from cardlink_test import unit_image

SKIP = 77  # CTest's skip status


def unavailable(message):
    if os.environ.get("CI"):
        raise AssertionError(message)
    raise unittest.SkipTest(message)


def build_and_image():
    """(build folder, image) for the cases, made once and shared."""
    if not shutil.which("qemu-system-arm"):
        unavailable("qemu-system-arm is not installed (apt-get install qemu-system-arm)")
    build = unit_image.build_folder()
    try:
        return build, unit_image.image(build)
    except unit_image.Unavailable as reason:
        unavailable(str(reason))


def main():
    result = unittest.main(module="__main__", exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) >= result.testsRun:
        sys.exit(SKIP)
