#!/bin/sh
# run_isolated.sh CA_PEM COMMAND...
# Runs COMMAND in private mount and network namespaces: the system trust
# store holds only CA_PEM, the resolver points at 127.0.0.1 and only the
# loopback interface exists. HTTPS to the tests' own servers then verifies,
# and a name lookup fails at once without a query leaving the machine. The
# hosts file is the system's plus the tests' own names on 127.0.0.1 (the
# punycode form of an international name).
# Exits 77 (skipped) where such namespaces cannot be made.
set -eu
ca=$1
shift
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "a private mount namespace needs root"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"
unshare -m -n true 2>/dev/null || skip "this machine refuses new namespaces"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir "$dir/certs"
cp "$ca" "$dir/certs/ca-certificates.crt"
# As Debian's /etc/ssl/certs holds them, by subject hash too: OpenSSL finds
# them there beside a host's own trusted certificates.
if command -v openssl >/dev/null 2>&1; then
  ln -s ca-certificates.crt "$dir/certs/$(openssl x509 -hash -noout -in "$ca").0"
fi
echo "nameserver 127.0.0.1" >"$dir/resolv.conf"
echo "hosts: files dns" >"$dir/nsswitch.conf"
{ cat /etc/hosts 2>/dev/null || true; echo "127.0.0.1 xn--bcher-kva.test"; } >"$dir/hosts"
status=0
unshare -m -n sh -c '
  set -e
  dir=$1; shift
  mount --make-rprivate /
  mount --bind "$dir/certs" /etc/ssl/certs
  mount --bind "$dir/resolv.conf" /etc/resolv.conf
  mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf
  mount --bind "$dir/hosts" /etc/hosts
  ip link set lo up
  TELVO_TEST_ISOLATED=1 exec "$@"' sh "$dir" "$@" || status=$?
exit $status
