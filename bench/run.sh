#!/usr/bin/env bash
# Builds the benchmark, serves its files from a private nginx on 127.0.0.1
# (an ordinary process with its own config, pid and log files in a temporary
# directory), runs it and stops the server again.
#
#   bench/run.sh [--quick] [--only GROUP] [other options of telvo_bench]
#
# TELVO_BENCH_BUILD  build directory (default: build-bench in the project root)
# TELVO_BENCH_CPUS   CPU list for taskset, e.g. "0,1" to measure on two cores
# TELVO_BENCH_LARGE_MIB  size of the large body (default 256)
# TELVO_BENCH_HUGE_MIB   size of the body taken through a window (default 1024)
# TELVO_BENCH_LIBRARY    a libtelvo.so.1 to measure instead of the one built
#                        (an older build, for before and after)
#
# nginx serves plain HTTP, HTTPS with HTTP/2 and HTTPS with HTTP/1.1 only,
# the two with a certificate of the benchmark's own (made with openssl, for
# 127.0.0.1). As root, where a private mount namespace can be made, the
# benchmark runs in one in which the trusted store holds only the
# benchmark's certificate authority; elsewhere the HTTPS rows are skipped.
# A second nginx, 4 worker processes under a master, serves the same files
# over plain HTTP for the head-of-line group (--hol-port). With
# TELVO_BENCH_CPUS every nginx process and the benchmark (and the processes
# it starts) run on those CPUs, which is checked before the benchmark runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TELVO_BENCH_BUILD:-$root/build-bench}
large_mib=${TELVO_BENCH_LARGE_MIB:-256}
huge_mib=${TELVO_BENCH_HUGE_MIB:-1024}

"$root/scripts/install-deps.sh" build-essential cmake pkg-config curl nginx openssl gzip \
  brotli zstd python3 util-linux mount libcurl4-openssl-dev libcpp-httplib-dev
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$root" -B "$build" -DTELVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target telvo_bench -j "${TELVO_JOBS:-$(nproc)}"

pin=()
[ -n "${TELVO_BENCH_CPUS:-}" ] && pin=(taskset -c "$TELVO_BENCH_CPUS")

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=""
hol_pid=""
cleanup() {
  # The 4-process server's master stops its workers on TERM (fast shutdown)
  # before it exits.
  for pid in "$nginx_pid" "$hol_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The large files take a while to make; they are kept in the build
# directory for the next run, by size.
files="$build/bench-files"
mkdir -p "$files"
make_file() {  # name bytes command...
  local name=$1 bytes=$2
  shift 2
  if [ ! -f "$files/$name" ] || [ "$(stat -c %s "$files/$name")" != "$bytes" ]; then
    echo "run.sh: making $name ($bytes bytes)" >&2
    ("$@" || true) | head -c "$bytes" >"$files/$name.tmp"
    mv "$files/$name.tmp" "$files/$name"
    rm -f "$files/$name.gz"
  fi
}
make_file large.bin $((large_mib << 20)) cat /dev/urandom
make_file huge.bin $((huge_mib << 20)) cat /dev/urandom
# Text that compresses about as base64 does (to three quarters).
make_file text.bin $((large_mib << 20)) sh -c 'base64 -w 76 /dev/urandom'
[ -f "$files/text.bin.gz" ] || gzip -k -6 "$files/text.bin"
# JSON text for the decoded bodies: records of one document's shape whose
# values vary, as an API's listing; encoded with each coding as servers
# commonly send it.
make_json() {
  python3 -c '
import random, sys
rng = random.Random(29)
words = "alpha beta gamma delta omega north south river stone cloud".split()
out = sys.stdout
while True:
    out.write("{\"id\":%d,\"user\":\"%s-%d\",\"score\":%.3f,\"active\":%s,\"tags\":[\"%s\",\"%s\"],\"text\":\"%s\"}\n" % (
        rng.randrange(10**9), rng.choice(words), rng.randrange(10**4), rng.random() * 100,
        rng.choice(["true", "false"]), rng.choice(words), rng.choice(words),
        " ".join(rng.choice(words) for _ in range(rng.randrange(4, 16)))))
' 2>/dev/null
}
make_file json.bin $((large_mib << 20)) make_json
if [ ! -f "$files/json.bin.zst" ] || [ "$files/json.bin.zst" -ot "$files/json.bin" ]; then
  echo "run.sh: encoding json.bin" >&2
  gzip -c -6 "$files/json.bin" >"$files/json.bin.gz"
  python3 -c 'import sys, zlib
c = zlib.compressobj(6)
for b in iter(lambda: sys.stdin.buffer.read(1 << 20), b""): sys.stdout.buffer.write(c.compress(b))
sys.stdout.buffer.write(c.flush())' <"$files/json.bin" >"$files/json.bin.zz"
  brotli -c -q 6 -w 19 "$files/json.bin" >"$files/json.bin.br"
  zstd -q -c -3 --zstd=wlog=19 "$files/json.bin" >"$files/json.bin.zst.tmp"
  mv "$files/json.bin.zst.tmp" "$files/json.bin.zst"
fi
if [ ! -f "$files/tls/server.pem" ]; then
  mkdir -p "$files/tls"
  (
    cd "$files/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=telvo bench CA" \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key \
      -out server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile ext.cnf -out server.pem 2>/dev/null
  )
fi

mkdir -p "$work/www"
head -c 100 /dev/urandom >"$work/www/small.bin"
head -c 16384 /dev/urandom >"$work/www/medium.bin"
for name in large.bin huge.bin text.bin text.bin.gz json.bin.gz json.bin.zz json.bin.br \
  json.bin.zst; do
  ln -s "$files/$name" "$work/www/$name"
done
chmod 644 "$work"/www/small.bin "$work"/www/medium.bin

# answers PID URL...: waits up to 5 s for the server PID to answer every
# URL (the first fetched, the others asked for their headers); stops it and
# fails when it does not, or when it has gone.
answers() {
  local pid=$1 first=$2
  shift 2
  for _ in $(seq 50); do
    if curl -sf -o /dev/null "$first"; then
      local url all=1
      for url in "$@"; do curl -sfI -o /dev/null "$url" || all=0; done
      [ "$all" = 1 ] && return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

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
  gzip_static on;
  ssl_certificate $files/tls/server.pem;
  ssl_certificate_key $files/tls/server.key;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location = /status { stub_status; }
    location = /json-gzip { alias $work/www/json.bin.gz; add_header Content-Encoding gzip; }
    location = /json-deflate { alias $work/www/json.bin.zz; add_header Content-Encoding deflate; }
    location = /json-br { alias $work/www/json.bin.br; add_header Content-Encoding br; }
    location = /json-zstd { alias $work/www/json.bin.zst; add_header Content-Encoding zstd; }
  }
  server {
    listen 127.0.0.1:$((port + 1)) ssl http2;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$((port + 2)) ssl;
    root $work/www;
  }
}
CONF
  "${pin[@]}" "$nginx_bin" -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  answers "$nginx_pid" "http://127.0.0.1:$port/small.bin" && return 0
  nginx_pid=""
  return 1
}

# The head-of-line group's server: the same files over plain HTTP from 4
# worker processes under a master (still in the foreground), so that the
# small GET need not share one process with the 7 downloads beside it.
# `reuseport` gives each worker a socket of its own, on which the kernel
# places connections by their ports; closing a connection after 50 requests
# moves the small GETs' connections across the workers during a round, for
# telvo and raw libcurl alike.
start_hol_nginx() {
  local port=$1
  mkdir -p "$work/hol"
  cat >"$work/hol/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 4;
pid $work/hol/nginx.pid;
error_log $work/hol/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/hol/tmp-body;
  proxy_temp_path $work/hol/tmp-proxy;
  fastcgi_temp_path $work/hol/tmp-fastcgi;
  uwsgi_temp_path $work/hol/tmp-uwsgi;
  scgi_temp_path $work/hol/tmp-scgi;
  types { application/octet-stream bin; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 600s;
  keepalive_requests 50;
  server {
    listen 127.0.0.1:$port reuseport;
    root $work/www;
  }
}
CONF
  "${pin[@]}" "$nginx_bin" -p "$work/hol/" -c "$work/hol/nginx.conf" -e "$work/hol/error.log" &
  hol_pid=$!
  # The large file too: the workers run as nginx's unprivileged user when
  # the master is root, and must be able to read it.
  answers "$hol_pid" "http://127.0.0.1:$port/small.bin" "http://127.0.0.1:$port/large.bin" &&
    return 0
  hol_pid=""
  return 1
}

# free_port START_FUNCTION TAKEN: starts a server on a random port outside
# TAKEN..TAKEN+2 (0: none taken), in this shell (its pid variables are
# kept), and sets found_port; fails after 20 tries.
free_port() {
  local candidate
  found_port=""
  for _ in $(seq 20); do
    candidate=$((20000 + RANDOM % 20000))
    [ "$2" -ne 0 ] && [ "$candidate" -ge "$2" ] && [ "$candidate" -le $(($2 + 2)) ] && continue
    if "$1" "$candidate"; then
      found_port=$candidate
      return 0
    fi
  done
  return 1
}

if ! free_port start_nginx 0; then
  echo "could not start nginx; its log:" >&2
  cat "$work/error.log" >&2 || true
  exit 1
fi
port=$found_port
if ! free_port start_hol_nginx "$port"; then
  echo "could not start the 4-process nginx; its log:" >&2
  cat "$work/hol/error.log" >&2 || true
  exit 1
fi
hol_port=$found_port

# Every server process must run where the benchmark runs: the master and
# workers inherit taskset's CPU list; checked, so that a 2-core figure is one.
if [ -n "${TELVO_BENCH_CPUS:-}" ]; then
  want=$("${pin[@]}" sh -c 'taskset -c -p $$' | sed 's/.*: //')
  count=0
  for pid in "$nginx_pid" "$hol_pid" $(pgrep -P "$hol_pid" || true); do
    got=$(taskset -c -p "$pid" | sed 's/.*: //')
    if [ "$got" != "$want" ]; then
      echo "run.sh: nginx process $pid runs on CPUs $got, not $want" >&2
      exit 1
    fi
    count=$((count + 1))
  done
  echo "telvo_bench: $count nginx processes and the benchmark on CPUs $want"
fi

if command -v git >/dev/null && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  echo "telvo_bench: source $(git -C "$root" describe --always --dirty)"
fi
bench=("$build/bench/telvo_bench" --port "$port" --large-size $((large_mib << 20))
  --huge-size $((huge_mib << 20)) --hol-port "$hol_port")
if [ -n "${TELVO_BENCH_LIBRARY:-}" ]; then
  TELVO_BENCH_LIBRARY=$(realpath "$TELVO_BENCH_LIBRARY")
  export TELVO_BENCH_LIBRARY LD_LIBRARY_PATH=$(dirname "$TELVO_BENCH_LIBRARY")
  echo "telvo_bench: library $TELVO_BENCH_LIBRARY"
fi
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  mkdir "$work/certs"
  cp "$files/tls/ca.pem" "$work/certs/ca-certificates.crt"
  "${pin[@]}" unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" /etc/ssl/certs &&
    exec "$@"' "$work/certs" "${bench[@]}" --tls-port $((port + 1)) --tls11-port $((port + 2)) "$@"
else
  "${pin[@]}" "${bench[@]}" "$@"
fi
