#!/bin/sh
# isolated_if_possible.sh RUN_ISOLATED CA_PEM COMMAND...
# Runs COMMAND through run_isolated.sh, or as it is where the private
# namespaces cannot be made (run_isolated.sh then exits 77 at once).
runner=$1
ca=$2
shift 2
"$runner" "$ca" "$@"
status=$?
if [ "$status" -eq 77 ]; then
  echo "running without the private namespaces"
  exec "$@"
fi
exit "$status"
