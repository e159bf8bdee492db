#!/usr/bin/env bash
# Checks tests/receive_admission.pml with spin: no state in which devices wait
# for room with none able to move, and the served property under weak
# fairness. Prints spin's verdicts; fails on any error.
set -euo pipefail
model=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/receive_admission.pml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
spin -a "$model" >/dev/null
cc -w -O2 -DNOCLAIM -o safety pan.c
cc -w -O2 -o served pan.c
status=0
check() {
  local out
  out=$("$@" 2>&1)
  grep -E "errors:|states, stored" <<<"$out" | sed 's/^/  /'
  grep -q "errors: 0" <<<"$out" || { echo "$out"; status=1; }
}
echo "no circular wait:"
check ./safety -m100000
echo "served (weak fairness):"
check ./served -a -f -N served -m100000
exit $status
