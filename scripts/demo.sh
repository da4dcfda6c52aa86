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
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVO_BUILD_TESTS=OFF \
  -DTELVO_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j "${TELVO_JOBS:-$(nproc)}" --target telvo-demo >/dev/null
exec "$build/examples/telvo-demo" "$@"
