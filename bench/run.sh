#!/usr/bin/env bash
# The end-to-end benchmark in one command: our relay against two peer relays
# (Node's ws and uWebSockets.js), every scenario, several rounds, one table.
# See bench/README.md. Loopback only; every run is bounded in time.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bash bench/run.sh [--rounds N] [--scenarios a,b,...] [--tls] [--servers a,b,...]
                         [--duration S] [--warmup S] [--no-ceiling] [--no-build]
                         [--results FILE] [--nice N]
  --rounds N       rounds of every scenario on every server (default 3)
  --scenarios LIST fanout,fanout-deep,all-to-all,latency,latency-200,connections,
                   deflate,large (default: all of these), and over TLS (wss://)
                   tls-fanout,tls-latency,tls-latency-200,tls-large,tls-connections
                   (tls-NAME is NAME over TLS; any of the above may take the prefix)
  --tls            add the five TLS scenarios above to the list (about 1.5 minutes more
                   per round with three servers); without it and without a tls- name,
                   none runs
  --servers LIST   ours,ws,uws (default: all three); ours runs the TLS scenarios only
                   when marlinth-headless --help lists --tls-cert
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
tls_scenarios=tls-fanout,tls-latency,tls-latency-200,tls-large,tls-connections
add_tls=0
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
    --tls) add_tls=1; shift ;;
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

if ((add_tls)); then
  scenarios=$scenarios,$tls_scenarios
fi
any_tls=0
[[ ,$scenarios, == *,tls-* ]] && any_tls=1

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build-bench
# A throwaway CA and a certificate for localhost and 127.0.0.1 that it
# signed, made for each run that has TLS scenarios (see make_certificate).
tls_dir=$build/tls
tls_ca=$tls_dir/ca.pem
tls_cert=$tls_dir/server.pem
tls_key=$tls_dir/server.key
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
needed=(nodejs npm zlib1g-dev libbenchmark-dev libssl-dev openssl python3 python3-cryptography iproute2
  util-linux)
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

# --- the certificate for the TLS scenarios -------------------------------------
# ECDSA P-256 keys; the CA signs the server's certificate (for localhost and
# 127.0.0.1, TLS servers only) and its key is then deleted. Valid for two
# days; never committed (build-bench is not), remade by every run.
make_certificate() {
  rm -rf "$tls_dir"
  mkdir -p "$tls_dir"
  (
    cd "$tls_dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout ca.key -out ca.pem -days 2 -subj "/CN=Marlinth benchmark CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj "/CN=localhost"
    printf '%s\n' basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature \
      extendedKeyUsage=serverAuth subjectAltName=DNS:localhost,IP:127.0.0.1 >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
      -days 2 -extfile server.ext -out server.pem
    openssl verify -CAfile ca.pem -verify_hostname localhost server.pem
    rm ca.key server.csr server.ext  # the CA signs nothing else
  ) >"$build/tls.log" 2>&1 || { cat "$build/tls.log" >&2; echo "run.sh: cannot make the certificate" >&2; exit 1; }
  echo "TLS: a throwaway CA and a certificate for localhost, 127.0.0.1 in $tls_dir"
}
if ((any_tls)); then
  make_certificate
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
if ((any_tls)); then
  for file in "$tls_ca" "$tls_cert" "$tls_key"; do
    [[ -s $file ]] || { echo "run.sh: $file is missing" >&2; exit 1; }
  done
fi
# Our relay serves TLS once its --help lists --tls-cert; until then the TLS
# scenarios run against the peers alone.
ours_tls=0
if "$relay" --help 2>&1 | grep -q -- '--tls-cert'; then
  ours_tls=1
fi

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

is_tls() {  # scenario
  [[ $1 == tls-* ]]
}

start_server() {  # name tls(0|1)
  local name=$1 tls=$2 port
  local ours_tls_args=() peer_tls_args=()
  if ((tls)); then
    ours_tls_args=(--tls-cert "$tls_cert" --tls-key "$tls_key")
    peer_tls_args=(--tls "$tls_cert" "$tls_key")
  fi
  port=$(port_of "$name")
  if ss -ltnH "sport = :$port" | grep -q .; then
    echo "run.sh: port $port is already taken; stop whatever listens there first" >&2
    exit 1
  fi
  case $name in
    # The relay's developer log (a line per relayed event) goes to /dev/null.
    ours) pinned "$server_core" "$relay" --channel "$work/channel.sock" "${ours_tls_args[@]}" \
            >>"$work/ours.stdout" 2>/dev/null & ;;
    ws) pinned "$server_core" node "$peers/ws_relay.js" "$port" "${peer_tls_args[@]}" \
          >/dev/null 2>>"$work/peers.log" & ;;
    uws) pinned "$server_core" node "$peers/uws_relay.js" "$port" "${peer_tls_args[@]}" \
           >/dev/null 2>>"$work/peers.log" & ;;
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
  if [[ $1 == latency-200 || $1 == tls-latency-200 ]]; then
    awk -v d="$duration" 'BEGIN { print d * 4 }'
  else
    echo "$duration"
  fi
}

run_loadgen() {  # scenario label port pid [extra...]
  local scenario=$1 label=$2 port=$3 pid=$4
  shift 4
  local status=0 tls_args=()
  if is_tls "$scenario"; then
    tls_args=(--tls-ca "$tls_ca")
  fi
  (pinned "$loadgen_core" "$loadgen" --scenario "$scenario" --server "$label" --port "$port" \
    --server-pid "$pid" --warmup "$warmup" --duration "$duration" "${tls_args[@]}" "$@") \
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
  ceilings=(ceiling)
  ((any_tls)) && ceilings+=(tls-ceiling)
  for scenario in "${ceilings[@]}"; do
    echo "== $scenario: loadgen against the trivial sender"
    trivial_tls=()
    is_tls "$scenario" && trivial_tls=(--tls "$tls_cert" "$tls_key")
    pinned "$server_core" "$trivial" --port "$trivial_port" --clients 100 --seconds 30 \
      "${trivial_tls[@]}" 2>/dev/null &
    server_pid=$!
    await_listener "$server_pid" "$trivial_port" || { echo "run.sh: trivial_sender did not start" >&2; exit 1; }
    run_loadgen "$scenario" trivial "$trivial_port" "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  done
fi

# --- the rounds -------------------------------------------------------------------
IFS=, read -r -a scenario_list <<<"$scenarios"
IFS=, read -r -a server_list <<<"$servers"
if ((any_tls && !ours_tls)) && [[ ,$servers, == *,ours,* ]]; then
  why="marlinth-headless --help lists no --tls-cert"
  echo "run.sh: our relay is left out of the TLS scenarios: $why ($relay)"
  printf '{"skipped":{"server":"ours","scenarios":"tls-*","why":"%s"}}\n' "$why" >>"$results"
fi
for ((round = 1; round <= rounds; ++round)); do
  echo "== round $round of $rounds"
  for scenario in "${scenario_list[@]}"; do
    # Each round starts with another server, so that none is always first.
    for ((i = 0; i < ${#server_list[@]}; ++i)); do
      name=${server_list[$(((i + round - 1) % ${#server_list[@]}))]}
      tls=0
      is_tls "$scenario" && tls=1
      if ((tls && !ours_tls)) && [[ $name == ours ]]; then
        continue
      fi
      start_server "$name" "$tls"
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
