"""Runs scenario groups (unittest names: module, module.Class or module.Class.test)
from the working directory and ends with one line "LABEL: N passed, N failed,
N skipped" (--label LABEL, default "system")."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.getcwd())


def main(names, label="system"):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    print(f"{label}: {passed} passed, {failed} failed, {skipped} skipped")
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--label"]:
        sys.exit(main(args[2:], args[1]))
    sys.exit(main(args))
