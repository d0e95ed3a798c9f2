"""Memory: the client's peak during a full run (latency, download, upload), through the
library and through the tarvik command, and the server's resident size while it holds
many idle connections. (CPU per GB comes from the throughput runs.)"""

import json
import threading
import time

from clients import SLACK_S
from figures import figure, side
from processes import BenchError, free_ports, run_tool
from servers import tarvik_server

SECTION = "Cost"
HOST = "127.0.0.1"


def _client_peak(bench, port):
    plan = bench.plan
    ms = plan.run_all_ms
    run = run_tool([bench.need("library"), "run-all", HOST, str(port), str(ms)], 3 * ms / 1000 + SLACK_S)
    sides = [side("tarvik-bench-library run-all", [run.max_rss_kb / 1024], "MiB")]
    cli = bench.program("cli")
    if cli is None:
        bench.skip("the tarvik command's peak memory", "build/cli/tarvik is not built")
    else:
        try:
            cli_run = run_tool([str(cli), f"{HOST}:{port}", "--duration", f"{ms}ms", "--format", "json"],
                               3 * ms / 1000 + SLACK_S, whole_json=True)
            sides.append(side("tarvik command, full run", [cli_run.max_rss_kb / 1024], "MiB"))
        except BenchError as e:
            bench.failed("the tarvik command's full run", e)
    bench.progress.step("client peak memory: " + ", ".join(f"{s['label']} {s['median']:.1f} MiB" for s in sides))
    return figure("cost.client_peak_memory.full_run", SECTION,
                  f"client peak memory during a full run ({ms} ms per stage)", sides,
                  notes=["the whole process: the C and C++ runtimes included"])


def _server_idle(bench):
    plan = bench.plan
    count = plan.idle_connections
    (port,) = free_ports(1)
    extra = ["--max-connections", str(count + 1000), "--request-timeout-ms", str(plan.idle_hold_ms + 30000)]
    with tarvik_server(bench, "tarvik-server-idle", HOST, [port], extra=extra) as server:
        time.sleep(0.2)
        baseline_kb, _ = server.memory_kb()
        held = {}
        announced = threading.Event()

        def on_line(line):
            if line.get("event") == "holding":
                # Let the server finish accepting what is still in its backlog.
                time.sleep(min(0.5, plan.idle_hold_ms / 4000))
                held["rss_kb"], held["hwm_kb"] = server.memory_kb()
                held["open"] = line["open"]
                announced.set()

        run = run_tool([bench.need("idle_connections"), HOST, str(port), "--count", str(count),
                        "--hold-ms", str(plan.idle_hold_ms)], plan.idle_hold_ms / 1000 + 2 * SLACK_S, on_line=on_line)
        if not announced.is_set():
            raise BenchError("the idle connection holder never reported holding its connections")
        _, peak_kb = server.memory_kb()
    opened = run.data["result"]
    closed = run.data["closed_by_server"]
    per_connection = (held["rss_kb"] - baseline_kb) / opened if opened else 0.0
    notes = [f"{opened:,} open, {closed:,} closed by the server while held",
             f"{baseline_kb / 1024:.1f} MiB before, {per_connection:.2f} KiB per connection, peak {peak_kb / 1024:.1f} MiB"]
    if run.data["errors"]:
        notes.append("failed connects: " + json.dumps(run.data["errors"]))
    bench.progress.step(f"{count:,} idle connections: server {held['rss_kb'] / 1024:.1f} MiB resident")
    return figure("cost.server_idle_memory", SECTION, f"server resident memory holding {count:,} idle connections",
                  [side("tarvik-server", [held["rss_kb"] / 1024], "MiB")], notes=notes,
                  extra={"baseline_kb": baseline_kb, "per_connection_kb": per_connection, "opened": opened,
                         "closed_by_server": closed, "peak_kb": peak_kb})


def run(bench):
    bench.progress.begin(SECTION, expected_s=3 * bench.plan.run_all_ms / 1000 * 2 + bench.plan.idle_hold_ms / 1000 + 3)
    (port,) = free_ports(1)
    with tarvik_server(bench, "tarvik-server-cost", HOST, [port]):
        figures = [_client_peak(bench, port)]
    figures.append(_server_idle(bench))
    return figures
