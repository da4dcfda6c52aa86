#!/bin/sh
# run_gtest.sh COMMAND...
# Runs COMMAND, a GoogleTest program (or a script that runs one), as one
# CTest entry. GoogleTest exits 0 when tests were skipped, so the entry
# would read as passed: then this names every skipped test with its reason
# and exits 77, which the entry takes for a skip. Any other exit status is
# passed on, so a failure is never hidden behind a skip.
set -u
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
echo 1 >"$dir/status"
{
  "$@"
  echo $? >"$dir/status"
} 2>&1 | tee "$dir/output"
status=$(cat "$dir/status")
[ "$status" -eq 0 ] || exit "$status"
grep -q '^\[  SKIPPED \] ' "$dir/output" || exit 0
# A skip prints "FILE:LINE: Skipped", its message, then "[  SKIPPED ] NAME".
awk '
  { sub(/\r$/, "") }
  /^\[ RUN      \] / { name = substr($0, 14); reason = ""; taking = 0; next }
  /^\[       OK \] / || /^\[  FAILED  \] / { name = ""; taking = 0; next }
  /^\[  SKIPPED \] / {
    if (name != "") {
      if (reason == "") reason = "no reason given"
      print "skipped: " name ": " reason
      skipped++
    }
    name = ""; taking = 0; next
  }
  name != "" && /: Skipped$/ { taking = 1; next }
  taking && $0 != "" { reason = reason (reason == "" ? "" : " ") $0 }
  END { if (skipped == 0) print "skipped: see the SKIPPED lines above" }
' "$dir/output"
exit 77
