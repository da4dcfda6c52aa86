#!/usr/bin/env bash
# Builds telvo and runs every test: a plain build (warnings as errors, the
# benchmark built too), then the same suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# Installs missing Debian packages first when run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
grep -v '^#' scripts/deps.txt | xargs scripts/install-deps.sh

jobs=${TELVO_JOBS:-$(nproc)}
out=${TELVO_BUILD_ROOT:-$root/build-test}
configs=${TELVO_CONFIGS:-"plain asan tsan"}

run_config() {
  local name=$1; shift
  echo "=== $name build ==="
  cmake -S "$root" -B "$out/$name" -DTELVO_WERROR=ON "$@" >/dev/null
  cmake --build "$out/$name" -j "$jobs"
  echo "=== $name tests ==="
  (cd "$out/$name" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

for config in $configs; do
  case $config in
    plain) run_config plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVO_BUILD_BENCH=ON ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_config asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DTELVO_SANITIZE=address,undefined ;;
    tsan)
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0" \
        run_config tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DTELVO_SANITIZE=thread ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
done
echo "all test configurations passed: $configs"
