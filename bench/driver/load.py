"""The server under load: K concurrent probing clients over several ports (and over one,
to show the client side's limit there), and N concurrent downloads with how evenly they
share the total; the server's CPU time beside each, and iperf3's server where it can do
the same (one test at a time, at most 128 streams in it)."""

import statistics

from alternate import alternate, values
from clients import SLACK_S, iperf3_transfer
from figures import figure, ratio_median, side
from processes import CpuMeter, free_ports, run_tool
from servers import iperf3_server, tarvik_server

SECTION = "Server under load"
HOST = "127.0.0.1"
PROBE_GOAL_PER_S = 55000
PROBE_GOAL_P99_MS = 1.0
FAIRNESS_GOAL = 0.90


def _jain(rates):
    total, squares = sum(rates), sum(r * r for r in rates)
    return total * total / (len(rates) * squares) if squares else 0.0


def _probe_run(bench, server, ports, clients, sources=0):
    cmd = [bench.need("probe_load"), HOST, "--ports", ",".join(map(str, ports)),
           "--clients", str(clients), "--duration-ms", str(bench.plan.probe_ms), "--sources", str(sources)]
    with CpuMeter(server) as meter:
        run = run_tool(cmd, bench.plan.probe_ms / 1000 + SLACK_S)
    d = run.data
    return {"value": d["result"], "p50_ms": d["p50_ms"], "p99_ms": d["p99_ms"], "errors": d["errors"],
            "server_cpu_s": meter.seconds, "client_cpu_s": run.cpu_s, "seconds": d["seconds"],
            "threads": d["threads"]}


def _probe_figures(bench, server, ports):
    plan = bench.plan
    # On one port the client side's search for a free local port sets the figure; the
    # same load spread over several loopback source addresses shows the server's.
    configs = ([(len(ports), k, 0) for k in plan.probe_clients] + [(1, k, 0) for k in plan.one_port_clients]
               + [(1, k, plan.one_port_sources) for k in plan.one_port_clients])

    def label(n, k, sources):
        text = f"{k} clients, {n} port{'s' if n > 1 else ''}"
        return text + (f", {sources} source addresses" if sources else "")

    sides = [(label(n, k, a), (lambda n=n, k=k, a=a: _probe_run(bench, server, ports[:n], k, a)))
             for n, k, a in configs]
    runs = alternate(bench, "probes", sides, plan.probe_rounds,
                     lambda o: f"{o['value']:,.0f}/s p99 {o['p99_ms']:.3f} ms")
    figures, best = [], None
    for (n, k, sources), (name, _) in zip(configs, sides):
        outcomes = runs[name]
        p50 = statistics.median(values(outcomes, "p50_ms"))
        p99 = statistics.median(values(outcomes, "p99_ms"))
        cores = statistics.median(o["server_cpu_s"] / o["seconds"] for o in outcomes)
        client_cores = statistics.median(o["client_cpu_s"] / o["seconds"] for o in outcomes)
        errors = {}
        for o in outcomes:
            for name, count in o["errors"].items():
                errors[name] = errors.get(name, 0) + count
        notes = [f"p50 {p50:.3f} ms, p99 {p99:.3f} ms",
                 f"CPU: server {cores:.2f} cores, load generator {client_cores:.2f} cores "
                 f"({outcomes[0]['threads']} threads)"]
        if errors:
            notes.append("failed probes: " + ", ".join(f"{c} {e}" for e, c in sorted(errors.items())))
        f = figure(f"load.probes.{n}ports.{k}clients" + (f".{sources}sources" if sources else ""), SECTION,
                   f"probes/s, {label(n, k, sources).replace(', ', ' on ', 1)} ({plan.load_workers} workers)",
                   [side("tarvik-server", values(outcomes), "probes/s")], notes=notes,
                   extra={"p50_ms": values(outcomes, "p50_ms"), "p99_ms": values(outcomes, "p99_ms"),
                          "server_cores": cores, "client_cores": client_cores, "errors": errors,
                          "ports": n, "clients": k, "sources": sources})
        figures.append(f)
        if n > 1:
            rate = f["sides"][0]["median"]
            fits = p99 < PROBE_GOAL_P99_MS
            if best is None or (fits, rate) > (best[0], best[1]):
                best = (fits, rate, f, p99)
    if best is not None:
        fits, rate, f, p99 = best
        summary = figure("load.probes.goal", SECTION,
                         f"probes/s, best K with p99 < {PROBE_GOAL_P99_MS:g} ms ({len(ports)} ports)",
                         [dict(f["sides"][0], label=f"{f['extra']['clients']} clients")],
                         goal=f"≥ {PROBE_GOAL_PER_S:,}/s, p99 < {PROBE_GOAL_P99_MS:g} ms",
                         notes=[f"p99 {p99:.3f} ms"])
        summary["met"] = (fits and rate >= PROBE_GOAL_PER_S) if not plan.quick else None
        figures.append(summary)
    return figures


def _download_run(bench, server, port, streams):
    plan = bench.plan
    cmd = [bench.need("download_load"), HOST, str(port), "--streams", str(streams),
           "--duration-ms", str(plan.download_ms), "--warmup-ms", str(plan.download_warmup_ms)]
    with CpuMeter(server) as meter:
        run = run_tool(cmd, (plan.download_ms + plan.download_warmup_ms) / 1000 + 2 * SLACK_S)
    d = run.data
    return {"value": d["result"], "fairness": d["fairness"], "min_mbps": d["stream_min_mbps"],
            "max_mbps": d["stream_max_mbps"], "connected": d["connected"], "ended_early": d["ended_early"],
            "server_cpu_s": meter.seconds, "wall_s": run.wall_s}


def _iperf3_download_run(bench, iperf3, port, streams):
    plan = bench.plan
    seconds = (plan.download_ms + plan.download_warmup_ms) / 1000
    length = plan.iperf3_length(seconds)
    if not plan.quick:
        length += ["--omit", str(max(1, round(plan.download_warmup_ms / 1000)))]
    o = iperf3_transfer(bench, iperf3, "download", HOST, port, length, streams=streams)
    rates = o["stream_mbps"] or [o["value"]]
    return {"value": o["value"] / 1000, "fairness": _jain(rates), "min_mbps": min(rates), "max_mbps": max(rates),
            "connected": len(rates), "ended_early": 0, "server_cpu_s": o["server_cpu_s"], "wall_s": o["wall_s"]}


def _download_figures(bench, server, port, iperf3, iperf3_port):
    plan = bench.plan
    figures = []
    for streams in plan.download_streams:
        sides = [("tarvik-server", lambda s=streams: _download_run(bench, server, port, s))]
        with_iperf3 = iperf3 is not None and streams <= plan.iperf3_max_streams
        if with_iperf3:
            sides.append((f"iperf3 -R -P {streams}", lambda s=streams: _iperf3_download_run(bench, iperf3, iperf3_port, s)))
        runs = alternate(bench, f"{streams} downloads", sides, plan.download_rounds,
                         lambda o: f"{o['value']:.1f} Gbit/s fairness {o['fairness']:.3f}")
        figure_sides, notes = [], []
        for label, _ in sides:
            outcomes = runs[label]
            figure_sides.append(side(label, values(outcomes), "Gbit/s"))
            fairness = statistics.median(values(outcomes, "fairness"))
            low = statistics.median(values(outcomes, "min_mbps"))
            high = statistics.median(values(outcomes, "max_mbps"))
            cores = statistics.median(o["server_cpu_s"] / o["wall_s"] for o in outcomes)
            notes.append(f"{label}: fairness {fairness:.3f}, streams {low:,.0f}–{high:,.0f} Mbit/s, "
                         f"server CPU {cores:.2f} cores")
        tarvik_runs = runs["tarvik-server"]
        all_served = all(o["connected"] == streams and o["ended_early"] == 0 for o in tarvik_runs)
        if not all_served:
            notes.append("not every stream was served to the end")
        f = figure(f"load.downloads.{streams}", SECTION, f"{streams} concurrent downloads, total",
                   figure_sides, ratio=(0, 1) if with_iperf3 else None, notes=notes,
                   extra={"fairness": values(tarvik_runs, "fairness"), "streams": streams})
        if streams >= 1000:
            fairness = statistics.median(values(tarvik_runs, "fairness"))
            f["goal"] = f"shared evenly (Jain's index ≥ {FAIRNESS_GOAL:.2f}, every stream served)"
            f["met"] = (fairness >= FAIRNESS_GOAL and all_served) if not plan.quick else None
        figures.append(f)
    if iperf3 is not None and any(n > plan.iperf3_max_streams for n in plan.download_streams):
        bench.skip(f"iperf3 beside more than {plan.iperf3_max_streams} downloads",
                   f"iperf3 takes at most {plan.iperf3_max_streams} parallel streams in its one test")
    return figures


def run(bench):
    plan = bench.plan
    probe_s = (len(plan.probe_clients) + 2 * len(plan.one_port_clients)) * plan.probe_rounds * (plan.probe_ms / 1000 + 0.1)
    download_s = len(plan.download_streams) * plan.download_rounds * 2 * (
        (plan.download_ms + plan.download_warmup_ms) / 1000 + 0.5)
    bench.progress.begin(SECTION, expected_s=probe_s + download_s)
    ports = free_ports(plan.load_ports + 1)
    iperf3_port, ports = ports[0], ports[1:]
    figures = []
    with tarvik_server(bench, "tarvik-server-load", HOST, ports, workers=plan.load_workers) as server:
        figures += _probe_figures(bench, server, ports)
        iperf3 = None
        if bench.iperf3() is not None:
            iperf3 = iperf3_server(bench, HOST, iperf3_port)
            iperf3.start()
        try:
            figures += _download_figures(bench, server, ports[0], iperf3, iperf3_port)
        finally:
            if iperf3 is not None:
                iperf3.stop()
    return figures
