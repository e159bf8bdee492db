#!/usr/bin/env bash
# Whether large messages hold every other client up, one case at a time,
# each against a freshly started relay with its defaults:
#   relay         stall_probe: 60 MiB messages to readers that agreed on
#                 compression with windows of 9 to 15 bits and to plain
#                 readers, first from a plain sender, then from one that
#                 compresses; the small events' delay, the opening
#                 handshakes' time, how fast the large messages got through
#   stalled:N     hold_probe: N devices each hold part of a 64 MiB message
#   trickling:N   (stalled: what the relay takes of 60 MiB, then nothing;
#                 trickling: 1 MiB, then a byte every 2 s) while a small pair
#                 relays events and then one device sends a 60 MiB event at
#                 full speed; the small events' delay, the large one's time,
#                 how the holders were closed
# and the relay's peak resident memory in each.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bash bench/stall.sh [--no-build] [--relay-rev REV] [--messages N] [--size MiB] [CASE...]
  --no-build       use what is already built in build-bench
  --relay-rev REV  measure the relay as committed at REV (as bench/run.sh builds it)
  --messages N     relay: large messages per run (default 4)
  --size MiB       relay: size of each (default 60)
  --log-to-file    the relay's log (every relayed value) goes to a file, as to a journal,
                   rather than to /dev/null
  CASE             relay, stalled:N, trickling:N (default: relay stalled:5 stalled:200
                   stalled:1000 trickling:5 trickling:200 trickling:1000)
EOF
  exit 2
}

build_it=1
relay_rev=
messages=4
size=60
inside=0
log_to_file=0
cases=()
arguments=("$@")
while (($#)); do
  case $1 in
    --no-build) build_it=0; shift ;;
    --relay-rev) relay_rev=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --log-to-file) log_to_file=1; shift ;;
    --inside-netns) inside=1; shift ;;
    relay | stalled:[0-9]* | trickling:[0-9]*) cases+=("$1"); shift ;;
    *) usage ;;
  esac
done
((${#cases[@]})) || cases=(relay stalled:5 stalled:200 stalled:1000 trickling:5 trickling:200
  trickling:1000)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build-bench
relay=$build/marlinth/marlinth-headless
if [[ -n $relay_rev ]]; then
  relay_commit=$(git -C "$root" rev-parse --verify "$relay_rev^{commit}")
  relay_build=$build/relay-${relay_commit:0:12}
  relay=$relay_build/build/marlinth/marlinth-headless
fi
probe=$build/bench/stall_probe
hold_probe=$build/bench/hold_probe

if ((!inside)); then
  if ((build_it)); then
    if ! dpkg-query -W -f='${Status}' zlib1g-dev 2>/dev/null | grep -q "install ok installed"; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends zlib1g-dev
    fi
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLINTH_BUILD_BENCH=ON \
      -DMARLINTH_BUILD_APP=OFF -DMARLINTH_BUILD_TESTS=OFF >/dev/null
    ninja -C "$build" -j2 marlinth-headless stall_probe hold_probe
    if [[ -n $relay_rev && ! -x $relay ]]; then
      rm -rf "$relay_build"
      mkdir -p "$relay_build/src"
      git -C "$root" archive "$relay_commit" | tar -x -C "$relay_build/src"
      cmake -S "$relay_build/src" -B "$relay_build/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DMARLINTH_BUILD_BENCH=OFF -DMARLINTH_BUILD_APP=OFF -DMARLINTH_BUILD_TESTS=OFF >/dev/null
      ninja -C "$relay_build/build" -j2 marlinth-headless
    fi
  fi
  # Port 3456 in a network namespace of its own, as bench/run.sh measures.
  if unshare --net true 2>/dev/null; then
    exec unshare --net bash "${BASH_SOURCE[0]}" "${arguments[@]}" --inside-netns
  fi
  echo "stall.sh: cannot make a network namespace; measuring in this one" >&2
fi
if ((inside)); then
  ip link set lo up
fi
for binary in "$relay" "$probe" "$hold_probe"; do
  [[ -x $binary ]] || { echo "stall.sh: $binary is not built (run without --no-build)" >&2; exit 1; }
done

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

# 1,000 holders and the relay's own descriptors.
ulimit -n 4096
echo "relay: ${relay_rev:-work tree} ($relay), its log to $( ((log_to_file)) && echo a file || echo /dev/null)"
# One run: the relay started afresh on core 0 and the probe on the cores
# given (as bench/run.sh does), the relay's peak memory sampled meanwhile.
measure() {
  local cores=$1
  shift
  local log=/dev/null
  ((log_to_file)) && log=$work/relay.log
  taskset -c 0 "$relay" --channel "$work/channel.sock" >/dev/null 2>"$log" &
  relay_pid=$!
  for _ in $(seq 100); do
    ss -ltnpH "sport = :3456" 2>/dev/null | grep -q "pid=$relay_pid," && break
    sleep 0.1
  done
  taskset -c "$cores" "$@" &
  local probe_pid=$!
  local peak=0 rss
  while kill -0 "$probe_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$relay_pid/status" 2>/dev/null || echo 0)
    ((rss > peak)) && peak=$rss
    sleep 0.05
  done
  local status=0
  wait "$probe_pid" || status=$?
  echo "  relay's peak resident memory: $((peak / 1024)) MiB"
  kill -TERM "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
  ((status == 0)) || echo "  probe exited with $status"
}
for case in "${cases[@]}"; do
  case $case in
    relay)
      measure 1 "$probe" --messages "$messages" --size "$size"
      measure 1 "$probe" --messages "$messages" --size "$size" --compressed-sender
      ;;
    *)
      # The holders, the pair and the large sender each have a thread.
      measure 1-3 "$hold_probe" --holders "${case#*:}" --kind "${case%%:*}"
      ;;
  esac
done
