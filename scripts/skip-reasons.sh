#!/usr/bin/env bash
# Prints why each test that CTest reports as skipped was skipped, from the
# log of the last run in a build folder:
#   scripts/skip-reasons.sh BUILD_DIR
# CTest names the skipped tests but shows none of their output. GoogleTest
# puts the reason on the line after "FILE:LINE: Skipped"; the wrappers that
# exit 77 (run_isolated.sh and its kin) print "skipped: REASON".
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
     /: Skipped$/ {
       getline reason
       if (reason ~ /^\[  SKIPPED \]/) reason = "(the test gives no reason)"
       print "  skipped: " test ": " reason
     }
     /^skipped: / { print "  skipped: " test ": " substr($0, 10) }' "$log"
