#!/usr/bin/env bash
# The end-to-end benchmark in one command: our relay against two peer relays
# (Node's ws and uWebSockets.js), every scenario, several rounds, one table.
# See bench/README.md. Loopback only; every run is bounded in time.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bash bench/run.sh [--rounds N] [--scenarios a,b,...] [--servers a,b,...]
                         [--duration S] [--warmup S] [--no-ceiling] [--no-build]
                         [--results FILE] [--nice N]
  --rounds N       rounds of every scenario on every server (default 3)
  --scenarios LIST fanout,fanout-deep,all-to-all,latency,latency-200,connections,
                   deflate,large (default: all)
  --servers LIST   ours,ws,uws (default: all three)
  --duration S     seconds measured per run (default 2.5), after --warmup S (default 0.5)
  --no-ceiling     skip loadgen's ceiling against the trivial sender
  --no-build       use what is already built in build-bench
  --results FILE   JSON lines of every run (default build-bench/bench-results/<time>.jsonl)
  --nice N         run servers and loadgen at this niceness (e.g. -10 on a busy machine; default 0)
  --realtime       run servers and loadgen under SCHED_FIFO 1 (chrt): on a machine busy with
                   other work they then run as soon as they wake; others wait meanwhile
  --no-netns       measure in this network namespace, not in a private one
  --relay-rev REV  measure the relay as committed at REV (built apart, in build-bench/relay-REV),
                   not the work tree; e.g. --relay-rev HEAD~3 to see what a change gained
EOF
}

rounds=3
scenarios=fanout,fanout-deep,all-to-all,latency,latency-200,connections,deflate,large
servers=ours,ws,uws
duration=2.5
warmup=0.5
ceiling=1
build_it=1
results=
niceness=0
netns=1
realtime=0
inside=0
relay_rev=
arguments=("$@")
while (($#)); do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --no-ceiling) ceiling=0; shift ;;
    --no-build) build_it=0; shift ;;
    --results) results=$2; shift 2 ;;
    --nice) niceness=$2; shift 2 ;;
    --no-netns) netns=0; shift ;;
    --realtime) realtime=1; shift ;;
    --relay-rev) relay_rev=$2; shift 2 ;;
    --inside-netns) inside=1; shift ;;  # the second half of a run, see below
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build-bench
ours_port=3456     # fixed in the relay
peer_port=3457
trivial_port=3460
server_core=0
loadgen_core=1

peers=$here/peers
relay=$build/marlinth/marlinth-headless
if [[ -n $relay_rev ]]; then
  relay_commit=$(git -C "$root" rev-parse --verify "$relay_rev^{commit}")
  relay_build=$build/relay-${relay_commit:0:12}
  relay=$relay_build/build/marlinth/marlinth-headless
fi
loadgen=$build/bench/loadgen
trivial=$build/bench/trivial_sender

if ((!inside)); then
# --- what the benchmark needs beyond the project's build ----------------------
needed=(nodejs npm zlib1g-dev libbenchmark-dev python3 iproute2 util-linux)
missing=()
for package in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
# A Node that did not come from Debian counts as installed.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}")
  missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if (($(nproc) < 2)); then
  echo "run.sh: needs two cores (server and loadgen are pinned apart)" >&2
  exit 1
fi

# --- the peers, from the lock file ---------------------------------------------
if [[ ! -f $peers/node_modules/.package-lock.json ||
      $peers/package-lock.json -nt $peers/node_modules/.package-lock.json ]]; then
  echo "Installing the peer relays (npm ci)"
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
fi

# --- build ------------------------------------------------------------------------
if ((build_it)); then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLINTH_BUILD_BENCH=ON \
    -DMARLINTH_BUILD_APP=OFF -DMARLINTH_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 marlinth-headless loadgen trivial_sender envelope_bench
  if [[ -n $relay_rev ]]; then
    # The committed sources alone, built apart from the work tree.
    if [[ ! -x $relay ]]; then
      rm -rf "$relay_build"
      mkdir -p "$relay_build/src"
      git -C "$root" archive "$relay_commit" | tar -x -C "$relay_build/src"
    fi
    cmake -S "$relay_build/src" -B "$relay_build/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DMARLINTH_BUILD_BENCH=OFF -DMARLINTH_BUILD_APP=OFF -DMARLINTH_BUILD_TESTS=OFF >/dev/null
    ninja -C "$relay_build/build" -j2 marlinth-headless
  fi
fi

# The measuring half runs in a network namespace of its own: its loopback
# and its port 3456 are nobody else's (tests that bind 3456 may run beside
# it), and the kernel is the same.
if ((netns)); then
  if unshare --net true 2>/dev/null; then
    exec unshare --net bash "${BASH_SOURCE[0]}" "${arguments[@]}" --inside-netns
  fi
  echo "run.sh: cannot make a network namespace; measuring in this one" >&2
fi
fi  # !inside

if ((inside)); then
  ip link set lo up
fi
for binary in "$relay" "$loadgen" "$trivial"; do
  [[ -x $binary ]] || { echo "run.sh: $binary is not built (run without --no-build)" >&2; exit 1; }
done

# --- bookkeeping ------------------------------------------------------------------
ulimit -n "$(ulimit -Hn)"  # 10,000 connections on each side
mkdir -p "$build/bench-results"
results=${results:-$build/bench-results/$(date +%Y%m%d-%H%M%S).jsonl}
: >"$results"
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -n $relay_rev ]]; then
  commit=$relay_commit
  dirty=0
else
  commit=$(git -C "$root" rev-parse HEAD)
  dirty=$(git -C "$root" status --porcelain -- vesk_server marlinth CMakeLists.txt | wc -l)
fi
node_version=$(node --version)
printf '{"meta":{"commit":"%s","relay_sources_modified":%d,"private_netns":%d,"rounds":%d,"duration":%s,"warmup":%s,"node":"%s","kernel":"%s","congestion_control":"%s","server_core":%d,"loadgen_core":%d,"nice":%d,"realtime":%d}}\n' \
  "$commit" "$dirty" "$inside" "$rounds" "$duration" "$warmup" "$node_version" "$(uname -r)" \
  "$(sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null || echo unknown)" \
  "$server_core" "$loadgen_core" "$niceness" "$realtime" >>"$results"

# Replaces the (sub)shell that calls it, so that "pinned ... &" leaves the
# server's own pid in $!; call it in a subshell for a foreground run.
pinned() {  # core, command...
  local core=$1
  shift
  if ((realtime)); then
    exec chrt -f 1 taskset -c "$core" "$@"
  fi
  exec nice -n "$niceness" taskset -c "$core" "$@"
}

port_of() {
  [[ $1 == ours ]] && echo "$ours_port" || echo "$peer_port"
}

# Waits until the listener on the port belongs to the process.
await_listener() {  # pid port
  local pid=$1 port=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    ss -ltnpH "sport = :$port" 2>/dev/null | grep -q "pid=$pid," && return 0
    sleep 0.1
  done
  return 1
}

start_server() {  # name
  local name=$1 port
  port=$(port_of "$name")
  if ss -ltnH "sport = :$port" | grep -q .; then
    echo "run.sh: port $port is already taken; stop whatever listens there first" >&2
    exit 1
  fi
  case $name in
    # The relay's developer log (a line per relayed event) goes to /dev/null.
    ours) pinned "$server_core" "$relay" --channel "$work/channel.sock" \
            >>"$work/ours.stdout" 2>/dev/null & ;;
    ws) pinned "$server_core" node "$peers/ws_relay.js" "$port" >/dev/null 2>>"$work/peers.log" & ;;
    uws) pinned "$server_core" node "$peers/uws_relay.js" "$port" >/dev/null 2>>"$work/peers.log" & ;;
    *) echo "run.sh: unknown server $name" >&2; exit 2 ;;
  esac
  server_pid=$!
  if ! await_listener "$server_pid" "$port"; then
    echo "run.sh: $name did not start listening on $port" >&2
    tail -5 "$work/peers.log" >&2 2>/dev/null || true
    exit 1
  fi
}

stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# At 200 events/s a run of the usual length sends a few hundred events, and a
# handful of them, caught by a pause of the machine, would make the p99:
# that scenario measures four times as long.
duration_of() {
  if [[ $1 == latency-200 ]]; then
    awk -v d="$duration" 'BEGIN { print d * 4 }'
  else
    echo "$duration"
  fi
}

run_loadgen() {  # scenario label port pid [extra...]
  local scenario=$1 label=$2 port=$3 pid=$4
  shift 4
  local status=0
  (pinned "$loadgen_core" "$loadgen" --scenario "$scenario" --server "$label" --port "$port" \
    --server-pid "$pid" --warmup "$warmup" --duration "$duration" "$@") \
    >"$work/line.json" || status=$?
  if [[ -s $work/line.json ]]; then
    cat "$work/line.json" >>"$results"
  else
    printf '{"scenario":"%s","server":"%s","ok":false,"metrics":{},"errors":["loadgen exited with %d"]}\n' \
      "$scenario" "$label" "$status" >>"$results"
  fi
}

# --- the loadgen's own ceiling ----------------------------------------------------
if ((ceiling)); then
  echo "== ceiling: loadgen against the trivial sender"
  pinned "$server_core" "$trivial" --port "$trivial_port" --clients 100 --seconds 30 2>/dev/null &
  server_pid=$!
  await_listener "$server_pid" "$trivial_port" || { echo "run.sh: trivial_sender did not start" >&2; exit 1; }
  run_loadgen ceiling trivial "$trivial_port" "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
fi

# --- the rounds -------------------------------------------------------------------
IFS=, read -r -a scenario_list <<<"$scenarios"
IFS=, read -r -a server_list <<<"$servers"
for ((round = 1; round <= rounds; ++round)); do
  echo "== round $round of $rounds"
  for scenario in "${scenario_list[@]}"; do
    # Each round starts with another server, so that none is always first.
    for ((i = 0; i < ${#server_list[@]}; ++i)); do
      name=${server_list[$(((i + round - 1) % ${#server_list[@]}))]}
      start_server "$name"
      run_loadgen "$scenario" "$name" "$(port_of "$name")" "$server_pid" \
        --duration "$(duration_of "$scenario")"
      stop_server
    done
  done
done

if [[ -s $work/ours.stdout ]]; then
  echo "note: the relay wrote $(wc -l <"$work/ours.stdout") line(s) on standard output, e.g.:"
  head -3 "$work/ours.stdout"
fi
echo
python3 "$here/summarize.py" "$results"
echo
echo "All runs: $results"
