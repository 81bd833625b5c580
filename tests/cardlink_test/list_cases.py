"""Prints "FILE Class.test_method" for every test case of the given files.
With CARDLINK_LIST_DISK set, a file whose module names its disk kinds
(DISKS) lists its cases only if that kind is one of them."""
import importlib.util
import os
import sys
import unittest


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


def main(paths):
    sys.dont_write_bytecode = True  # run at configure time: nothing into the source tree
    loader = unittest.TestLoader()
    disk = os.environ.get("CARDLINK_LIST_DISK")
    for path in paths:
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
        if disk and disk not in getattr(module, "DISKS", (disk,)):
            continue
        for test in cases(loader.loadTestsFromModule(module)):
            print("%s %s.%s" % (path, type(test).__name__, test._testMethodName))
    if loader.errors:
        sys.exit("\n".join(loader.errors))


if __name__ == "__main__":
    main(sys.argv[1:])
