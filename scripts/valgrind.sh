#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck, once, on a plain build:
# every C and C++ test process (children such as the exit tests' hosts
# included; the Python-driven tests and the install check are left out).
# Passes when every test passes and no process had a memcheck error or a
# byte definitely lost. Optional and slow: not part of scripts/test.sh.
# Installs missing Debian packages first when run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
grep -v '^#' scripts/deps.txt | xargs scripts/install-deps.sh

jobs=${TELVO_JOBS:-$(nproc)}
out=${TELVO_BUILD_ROOT:-$root/build-test}/valgrind
valgrind=$(command -v valgrind)

echo "=== valgrind build ==="
cmake -S "$root" -B "$out" -DTELVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVO_STRESS_SECONDS=10 >/dev/null
cmake --build "$out" -j "$jobs"
cd "$out"
logs=$out/memcheck
rm -rf "$logs"
mkdir -p "$logs"

# One log per process. Fair scheduling: under valgrind's default one,
# threads that call the library flat out starve the one that exits. The
# allocation test's report runs addr2line, which is not ours.
options=(--tool=memcheck --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99
         --num-callers=30 --fair-sched=yes --trace-children=yes "--trace-children-skip=*addr2line"
         "--log-file=$logs/%p.log")
failed=0

echo "=== tests under memcheck ==="
ctest -T memcheck -j "$jobs" --timeout 1800 \
  -E '^(python_module|install_consumer|example_.*|demo_.*|transfer_test[.]isolated|stress)$' \
  --overwrite MemoryCheckCommand="$valgrind" \
  --overwrite MemoryCheckCommandOptions="${options[*]}" 2>&1 |
  grep -v 'DartConfiguration.tcl' || failed=1

# The tests that run inside the private namespaces: valgrind goes inside.
ca=$out/tests/certs/ca.pem
echo "=== transfer_test.isolated under memcheck ==="
status=0
"$root/tests/run_isolated.sh" "$ca" "$valgrind" "${options[@]}" tests/transfer_test \
  --gtest_filter='Isolated.*' || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || failed=1
echo "=== stress under memcheck ==="
"$root/tests/stress/isolated_if_possible.sh" "$root/tests/run_isolated.sh" "$ca" \
  "$valgrind" "${options[@]}" tests/stress/stress_test --seconds 10 || failed=1

# Every process's own summary: errors, and bytes definitely lost.
processes=0
errors=0
lost=0
for log in "$logs"/*.log; do
  n=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tr -d , | tail -1)
  [ -n "$n" ] || continue
  processes=$((processes + 1))
  errors=$((errors + n))
  n=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d , | tail -1)
  lost=$((lost + ${n:-0}))
done
echo "memcheck: $processes processes, $errors errors, $lost bytes definitely lost"
if [ "$errors" -ne 0 ] || [ "$lost" -ne 0 ]; then
  grep -l -E 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]' "$logs"/*.log
  exit 1
fi
[ "$failed" -eq 0 ] || { echo "tests failed under valgrind (see above)"; exit 1; }
echo "memcheck passed"
