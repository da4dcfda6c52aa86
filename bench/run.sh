#!/usr/bin/env bash
# Builds the benchmark, serves its files from a private nginx on 127.0.0.1
# (an ordinary process with its own config, pid and log files in a temporary
# directory), runs it and stops the server again.
#
#   bench/run.sh [--quick]
#
# TELVO_BENCH_BUILD  build directory (default: build-bench in the project root)
# TELVO_BENCH_CPUS   CPU list for taskset, e.g. "0,1" to measure on two cores
# TELVO_BENCH_LARGE_MIB  size of the large body (default 256)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TELVO_BENCH_BUILD:-$root/build-bench}
large_mib=${TELVO_BENCH_LARGE_MIB:-256}

"$root/scripts/install-deps.sh" build-essential cmake pkg-config curl nginx \
  libcurl4-openssl-dev libcpp-httplib-dev
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$root" -B "$build" -DTELVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target telvo_bench -j "${TELVO_JOBS:-$(nproc)}"

pin=()
[ -n "${TELVO_BENCH_CPUS:-}" ] && pin=(taskset -c "$TELVO_BENCH_CPUS")

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c 100 /dev/urandom >"$work/www/small.bin"
head -c 16384 /dev/urandom >"$work/www/medium.bin"
head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$work/www/large.bin"
chmod 644 "$work"/www/*.bin

start_nginx() {
  local port=$1
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp-body;
  proxy_temp_path $work/tmp-proxy;
  fastcgi_temp_path $work/tmp-fastcgi;
  uwsgi_temp_path $work/tmp-uwsgi;
  scgi_temp_path $work/tmp-scgi;
  types { application/octet-stream bin; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 600s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
  "${pin[@]}" "$nginx_bin" -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    if curl -sf -o /dev/null "http://127.0.0.1:$port/small.bin"; then return 0; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  return 1
}

port=""
for _ in $(seq 20); do
  candidate=$((20000 + RANDOM % 20000))
  if start_nginx "$candidate"; then
    port=$candidate
    break
  fi
done
if [ -z "$port" ]; then
  echo "could not start nginx; its log:" >&2
  cat "$work/error.log" >&2 || true
  exit 1
fi

if command -v git >/dev/null && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  echo "telvo_bench: source $(git -C "$root" describe --always --dirty)"
fi
"${pin[@]}" "$build/bench/telvo_bench" --port "$port" --large-size $((large_mib * 1024 * 1024)) "$@"
