#!/usr/bin/env bash
# Where no network namespace can be made, run_isolated fails with one line saying why, and never runs
# the command unisolated. A user namespace of our own whose namespace limits are 0 is such a place.
#   check_refused.sh RUN_ISOLATED
set -euo pipefail
launcher=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
unshare --user --map-root-user sh -c '
  echo 0 > /proc/sys/user/max_user_namespaces && echo 0 > /proc/sys/user/max_net_namespaces || exit 99
  exec "$1" touch "$2/ran"' sh "$launcher" "$out" 2> "$out/stderr" || status=$?
[ "$status" -ne 99 ] || { echo "could not lower the namespace limits"; exit 1; }
[ "$status" -eq 1 ] || { echo "expected exit status 1, got $status"; exit 1; }
[ ! -e "$out/ran" ] || { echo "the command ran unisolated"; exit 1; }
[ "$(wc -l < "$out/stderr")" -eq 1 ] || { echo "expected one line, got:"; cat "$out/stderr"; exit 1; }
grep -q '^run_isolated: cannot make a network namespace for the tests (unshare: ' "$out/stderr" \
  || { echo "unclear message:"; cat "$out/stderr"; exit 1; }
echo "refused: $(cat "$out/stderr")"
