#!/usr/bin/env bash
# Builds telvo and its demo host, then runs the demo with the arguments
# given: URLs to fetch, or none to fetch from a local server of its own.
#   scripts/demo.sh [--timeout SECONDS] [URL...]
# Installs missing Debian packages first when run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build-essential cmake pkg-config libcurl4-openssl-dev \
  libcpp-httplib-dev ca-certificates

build=${TELVO_DEMO_BUILD_DIR:-$root/build-demo}
# The build's own output is hidden (its errors are not): say what the wait is.
started=$(date +%s)
echo "demo.sh: building the library and telvo-demo in $build" \
  "(about 10 s the first time, less after)..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVO_BUILD_TESTS=OFF \
  -DTELVO_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j "${TELVO_JOBS:-$(nproc)}" --target telvo-demo >/dev/null
echo "demo.sh: built in $(($(date +%s) - started)) s; running $build/examples/telvo-demo${*:+ $*}"
exec "$build/examples/telvo-demo" "$@"
