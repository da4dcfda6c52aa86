#!/usr/bin/env python3
"""Prints why each test that CTest skipped was skipped.

    scripts/skip-reasons.py RESULTS.xml

RESULTS.xml is what `ctest --output-junit RESULTS.xml` wrote. CTest names
the skipped tests but shows none of their output. GoogleTest puts the
reason on the line after "FILE:LINE: Skipped"; the wrappers that exit 77
(run_isolated.sh and its kin) print "skipped: REASON". A skipped test
without either is named as giving no reason.
"""

import os
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("skipped: "):
            return line[len("skipped: "):]
        if line.endswith(": Skipped") and i + 1 < len(lines) \
                and not lines[i + 1].startswith("[  SKIPPED ]"):
            return lines[i + 1]
    return "(the test gives no reason)"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not os.path.exists(sys.argv[1]):
        return 0
    for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
        if case.get("status") == "notrun" or case.find("skipped") is not None:
            print("  skipped: %s: %s" % (case.get("name"), reason(case.findtext("system-out") or "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
