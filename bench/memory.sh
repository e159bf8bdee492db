#!/usr/bin/env bash
# What the relay holds under the traffic that grows it most, and whether it
# gives it back: memory_probe against our relay with its defaults, one case
# at a time, each against a freshly started relay. Prints, per case, the
# relay's resident memory when idle, at its peak, and 1, 3 and 5 s after
# the traffic ended.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bash bench/memory.sh [--no-build] [--relay-rev REV] [CASE...]
  --no-build       use what is already built in build-bench
  --relay-rev REV  measure the relay as committed at REV (as bench/run.sh builds it)
  CASE             stalled:N, staggered, bomb:MiB (default: stalled:50 stalled:200
                   stalled:1000 staggered bomb:70 bomb:1024)
USAGE
  exit 2
}

build_it=1
relay_rev=
inside=0
cases=()
arguments=("$@")
while (($#)); do
  case $1 in
    --no-build) build_it=0; shift ;;
    --relay-rev) relay_rev=$2; shift 2 ;;
    --inside-netns) inside=1; shift ;;
    stalled:* | staggered | bomb:*) cases+=("$1"); shift ;;
    *) usage ;;
  esac
done
((${#cases[@]})) || cases=(stalled:50 stalled:200 stalled:1000 staggered bomb:70 bomb:1024)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build-bench
relay=$build/marlinth/marlinth-headless
if [[ -n $relay_rev ]]; then
  relay_commit=$(git -C "$root" rev-parse --verify "$relay_rev^{commit}")
  relay=$build/relay-${relay_commit:0:12}/build/marlinth/marlinth-headless
fi
probe=$build/bench/memory_probe

if ((!inside)); then
  if ((build_it)); then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLINTH_BUILD_BENCH=ON \
      -DMARLINTH_BUILD_APP=OFF -DMARLINTH_BUILD_TESTS=OFF >/dev/null
    ninja -C "$build" -j2 marlinth-headless memory_probe
  fi
  # Port 3456 in a network namespace of its own, as bench/run.sh measures.
  if unshare --net true 2>/dev/null; then
    exec unshare --net bash "${BASH_SOURCE[0]}" "${arguments[@]}" --inside-netns
  fi
  echo "memory.sh: cannot make a network namespace; measuring in this one" >&2
fi
if ((inside)); then
  ip link set lo up
fi
for binary in "$relay" "$probe"; do
  [[ -x $binary ]] || { echo "memory.sh: $binary is not built (run without --no-build)" >&2; exit 1; }
done

# 1,000 devices and the relay's own descriptors: the limit this run sets.
ulimit -n 4096
work=$(mktemp -d)
relay_pid=
cleanup() {
  if [[ -n $relay_pid ]] && kill -0 "$relay_pid" 2>/dev/null; then
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "relay: ${relay_rev:-work tree} ($relay), descriptor limit $(ulimit -n)"
for case in "${cases[@]}"; do
  "$relay" --channel "$work/channel.sock" >/dev/null 2>&1 &
  relay_pid=$!
  for _ in $(seq 100); do
    ss -ltnpH "sport = :3456" 2>/dev/null | grep -q "pid=$relay_pid," && break
    sleep 0.1
  done
  "$probe" --relay-pid "$relay_pid" "$case" || echo "memory_probe exited with $?"
  kill -TERM "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
done
