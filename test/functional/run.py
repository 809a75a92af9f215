#!/usr/bin/python3
"""Runs the functional tests: every test_*.py here, as unittest cases, against
real quillmere processes on loopback.

    /usr/bin/python3 test/functional/run.py --build build [-k PATTERN] [--keep]

--build: the build directory holding bin/quillmere. -k: only tests whose id
contains PATTERN. --keep: keep the node directories and logs (they are kept
anyway when a test fails).
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def iter_tests(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from iter_tests(item)
        else:
            yield item


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("-k", dest="pattern", default=None)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    binary = os.path.abspath(os.path.join(args.build, "bin", "quillmere"))
    if not os.access(binary, os.X_OK):
        print("no executable at %s: build first" % binary)
        return 2
    os.environ["QM_BINARY"] = binary
    tmp = tempfile.mkdtemp(prefix="qm-functional-")
    os.environ["QM_FUNC_TMP"] = tmp

    loaded = unittest.defaultTestLoader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    tests = [t for t in iter_tests(loaded) if not args.pattern or args.pattern in t.id()]
    suite = unittest.TestSuite(tests)
    started = time.monotonic()
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    failed = len(result.failures) + len(result.errors)
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    if failed == 0 and not args.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print("node directories and logs kept in %s" % tmp)
    print("functional tests took %.0f s" % (time.monotonic() - started))
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
