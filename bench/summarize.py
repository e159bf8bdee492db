#!/usr/bin/env python3
"""Prints the benchmark table from the JSON lines that bench/run.sh collects.

    python3 bench/summarize.py RESULTS.jsonl

Per scenario, metric and server: the median over the rounds and the range
(min-max); then our relay against the best peer. A run whose checks failed
counts in no median; it is listed below the table.
"""
import json
import statistics
import sys

PLAIN_SCENARIOS = [
    "fanout", "fanout-deep", "all-to-all", "latency", "latency-200", "connections", "deflate", "large"
]
# The same over TLS (wss://), after the plain ones.
SCENARIOS = PLAIN_SCENARIOS + ["tls-" + s for s in PLAIN_SCENARIOS]
SERVERS = ["ours", "ws", "uws"]
# metric: (label, lower is better)
METRICS = {
    "deliveries_per_s": ("deliveries/s", False),
    "mib_per_s": ("MiB/s delivered", False),
    "p50_ms": ("latency p50 ms", True),
    "p99_ms": ("latency p99 ms", True),
    "max_ms": ("latency max ms", True),
    "first_p50_ms": ("first recipient p50 ms", True),
    "spread_p50_ms": ("first to last p50 ms", True),
    "spread_p99_ms": ("first to last p99 ms", True),
    "open_ms": ("open {clients} ms", True),
    "opens_per_s": ("opened per s", False),
    "open_server_cpu_ms": ("server CPU ms to open", True),
    "open_server_cpu_us": ("server CPU µs per open", True),
    "kib_per_conn": ("KiB per idle conn", True),
    "broadcast_ms": ("broadcast to all ms", True),
}


def human(value):
    if value is None:
        return "-"
    magnitude = abs(value)
    if magnitude >= 1e6:
        return f"{value / 1e6:.2f}M"
    if magnitude >= 1e4:
        return f"{value / 1e3:.0f}k"
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def count(n):
    """10000 -> 10k, 5000 -> 5k, 750 -> 750."""
    if n >= 1000 and n % 1000 == 0:
        return f"{n // 1000}k"
    return str(n)


def cell(values):
    if not values:
        return "-"
    median = statistics.median(values)
    if len(values) == 1:
        return human(median)
    return f"{human(median)} ({human(min(values))}–{human(max(values))})"


def main(path):
    meta, runs, skipped = {}, [], []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            record = json.loads(line)
            if "meta" in record:
                meta = record["meta"]
            elif "skipped" in record:
                skipped.append(record["skipped"])
            else:
                runs.append(record)

    ceiling = [r for r in runs if r.get("scenario") in ("ceiling", "tls-ceiling")]
    runs = [r for r in runs if r.get("scenario") not in ("ceiling", "tls-ceiling")]
    servers = [s for s in SERVERS if any(r.get("server") == s for r in runs)]
    servers += sorted({r.get("server") for r in runs} - set(servers))
    scenarios = [s for s in SCENARIOS if any(r.get("scenario") == s for r in runs)]

    commit = meta.get("commit", "?")
    print(f"Relay commit {commit[:12]}"
          + (" (relay sources modified)" if meta.get("relay_sources_modified") else "")
          + f"; {meta.get('rounds', '?')} rounds of {meta.get('duration', '?')} s measured "
          f"after {meta.get('warmup', '?')} s; Node {meta.get('node', '?')}; "
          f"kernel {meta.get('kernel', '?')}, TCP {meta.get('congestion_control', '?')}.")
    priority = "SCHED_FIFO 1" if meta.get("realtime") else f"niceness {meta.get('nice', 0)}"
    print(f"Server pinned to core {meta.get('server_core', 0)}, loadgen to core "
          f"{meta.get('loadgen_core', 1)}; {priority}. "
          "Our relay's developer log (stderr) went to /dev/null.")
    for r in ceiling:
        rate = r.get("metrics", {}).get("deliveries_per_s")
        state = "" if r.get("ok") else " (FAILED)"
        over = " over TLS" if r.get("scenario") == "tls-ceiling" else ""
        print(f"Loadgen ceiling against the trivial sender{over} (100 clients, 256-byte data): "
              f"{human(rate)} deliveries/s{state}.")
    for s in skipped:
        print(f"Not measured: {s.get('server')} in the {s.get('scenarios')} scenarios "
              f"({s.get('why')}).")
    print("Cells: median (min–max) over the rounds. Ratio: ours / best peer median; "
          "above 1 is better for rates, below 1 for times and memory.")
    print()

    header = ["scenario", "metric"] + servers + ["ours/best peer"]
    rows = []
    failed = []
    for scenario in scenarios:
        scenario_runs = [r for r in runs if r.get("scenario") == scenario]
        failed += [r for r in scenario_runs if not r.get("ok")]
        good = [r for r in scenario_runs if r.get("ok")]
        names = [m for m in METRICS if any(m in r.get("metrics", {}) for r in good)]
        clients = sorted({r.get("clients") for r in good if r.get("clients")})
        for metric in names:
            label, lower_better = METRICS[metric]
            label = label.format(clients="/".join(count(c) for c in clients) or "all")
            values = {s: [r["metrics"][metric] for r in good
                          if r.get("server") == s and metric in r.get("metrics", {})]
                      for s in servers}
            medians = {s: statistics.median(v) for s, v in values.items() if v}
            peers = {s: m for s, m in medians.items() if s != "ours"}
            ratio = "-"
            if "ours" in medians and peers:
                best_name, best = (min if lower_better else max)(peers.items(), key=lambda kv: kv[1])
                if best:
                    ratio = f"{medians['ours'] / best:.2f}× vs {best_name}"
            rows.append([scenario, label] + [cell(values[s]) for s in servers] + [ratio])
    print_table(header, rows)

    # Who was busy: each process's share of its core (and the kernel's part of
    # it), and how busy the core was altogether: the difference is other work
    # on the same core, ours (softirq) or not.
    print()
    print("CPU during the measured span (medians, % of one core): process, of which in the "
          "kernel, and how busy its core was altogether.")
    cpu_rows = []
    for scenario in scenarios:
        for server in servers:
            good = [r for r in runs if r.get("scenario") == scenario and r.get("server") == server
                    and r.get("ok") and "cpu" in r]
            if not good:
                continue

            def med(key):
                values = [r["cpu"].get(key) for r in good]
                values = [v for v in values if v is not None and v >= 0]
                return f"{statistics.median(values):.0f}" if values else "-"

            cpu_rows.append([scenario, server, med("server"), med("server_system"),
                             med("server_core_busy"), med("loadgen"), med("loadgen_system"),
                             med("loadgen_core_busy")])
    print_table(["scenario", "server", "relay", "kernel", "core", "loadgen", "kernel", "core"],
                cpu_rows)

    efficiency_rows = []
    for scenario in scenarios:
        row = [scenario]
        any_value = False
        for server in servers:
            values = [r["metrics"]["deliveries_per_server_cpu_s"] for r in runs
                      if r.get("scenario") == scenario and r.get("server") == server
                      and r.get("ok") and "deliveries_per_server_cpu_s" in r.get("metrics", {})]
            any_value |= bool(values)
            row.append(cell(values))
        if any_value:
            efficiency_rows.append(row)
    if efficiency_rows:
        print()
        print("Deliveries per second of relay CPU (less sensitive to other work on the machine):")
        print_table(["scenario"] + servers, efficiency_rows)

    tls_rows = []
    for scenario in scenarios:
        if not scenario.startswith("tls-"):
            continue
        for server in servers:
            good = [r for r in runs if r.get("scenario") == scenario and r.get("server") == server
                    and r.get("ok") and "tls" in r]
            if not good:
                continue
            t = good[0]["tls"]
            records = [r["metrics"]["tls_record_bytes"] for r in good
                       if "tls_record_bytes" in r.get("metrics", {})]
            tls_rows.append([scenario, server, t.get("version", "?"), t.get("suite", "?"),
                             t.get("group", "?"), t.get("alpn") or "none",
                             "yes" if t.get("verified") else "no",
                             f"{statistics.median(records):.0f}" if records else "-"])
    if tls_rows:
        print()
        print("TLS as negotiated, and the server's records: median plain-text bytes per record "
              "that loadgen read.")
        print_table(["scenario", "server", "version", "suite", "group", "ALPN", "verified",
                     "bytes/record"], tls_rows)

    if failed:
        print()
        print(f"{len(failed)} run(s) failed their checks and count in no median:")
        for r in failed:
            errors = "; ".join(r.get("errors", [])[:2]) or "no detail"
            print(f"  {r.get('scenario')}/{r.get('server')}: {errors}")


def print_table(header, rows):
    widths = [max(len(str(x)) for x in column) for column in zip(header, *rows)]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line)
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(str(x).ljust(w) for x, w in zip(row, widths)))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: summarize.py RESULTS.jsonl")
    main(sys.argv[1])
