"""The server's paths at 1, 100 and 1000 streams: downloads and uploads by tarvik-server
as built and with --no-splice, beside iperf3's servers on the same cores, with the
server's CPU seconds per Gbit/s and Jain's fairness over the streams.

The server gets the first two CPUs this run may use, the senders and receivers the next
two (under `taskset -c 10-14`: the server on 10-11, the clients on 12-13). The download
rows come from bench/download_paths.sh; the upload rows are measured here the same way:
each server runs for the whole section, as a deployed one does, the rounds take the
paths in turn, and the CPU time is read over the counted window only (after 1 s of
warm-up). iperf3 serves one test per thread, so there are several iperf3 servers, one
per 125 streams and at least one per server CPU, the clients spread over them.
"""

import json
import os
import statistics
import subprocess
import time
from pathlib import Path

from figures import figure, side
from processes import BenchError, Server, free_ports
from servers import tarvik_server

SECTION = "The server's paths at many streams"
HOST = "127.0.0.1"
WARMUP_MS = 1000  # as bench/download_paths.sh's
STREAMS_PER_IPERF3 = 125
FAIRNESS_GOAL = 0.95
ROOT = Path(__file__).resolve().parents[2]
# The tarvik-server options of each path; the labels are the table's.
PATHS = {"default": ("tarvik-server", []), "plain": ("tarvik-server --no-splice", ["--no-splice"])}
IPERF3_LABEL = "iperf3 servers"


def cpu_split():
    """(server CPUs, client CPUs) as taskset lists, from the CPUs this process may use;
    with fewer than four, both share what there is."""
    cpus = sorted(os.sched_getaffinity(0))
    server = cpus[:2]
    client = cpus[2:4] or server
    return ",".join(map(str, server)), ",".join(map(str, client))


def iperf3_servers(streams):
    servers = -(-streams // STREAMS_PER_IPERF3)
    return max(servers, 2) if streams >= 2 else 1


def _window_cpu(servers, ms):
    """The CPU seconds per second the servers spend over a window that opens after the
    warm-up; the clients run meanwhile."""
    time.sleep(WARMUP_MS / 1000)
    before = sum(s.cpu_seconds() for s in servers)
    time.sleep(ms / 1000)
    return (sum(s.cpu_seconds() for s in servers) - before) / (ms / 1000)


def _wait(proc, limit_s, name):
    try:
        out, err = proc.communicate(timeout=limit_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise BenchError(f"{name} did not end within {limit_s:.0f} s")
    # Kept for the caller's error: the pipe is closed once communicate() has read it.
    proc.error_text = err or ""
    return out


def _row(path, streams, round_, gbps, fairness, busy, **more):
    return {"path": path, "streams": streams, "round": round_, "gbps": gbps, "fairness": fairness,
            "server_cpus_busy": busy, "cpu_s_per_gbps": busy / gbps if gbps else None, **more}


def _tarvik_upload(bench, server, streams, round_, ms, client_cpus):
    cmd = ["taskset", "-c", client_cpus, bench.need("upload_load"), HOST, str(server.ports[0]),
           "--streams", str(streams), "--duration-ms", str(ms), "--warmup-ms", str(WARMUP_MS),
           "--threads", str(min(streams, 8))]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        busy = _window_cpu([server], ms)
    finally:
        out = _wait(proc, 30 + streams / 50, "tarvik-bench-upload-load")
    lines = [line for line in out.splitlines() if line.startswith("{")]
    if not lines:
        raise BenchError(f"tarvik-bench-upload-load said nothing (exit {proc.returncode})")
    d = json.loads(lines[-1])
    # The server closes what the senders left before the next run.
    time.sleep(0.5)
    return _row(server.name, streams, round_, d["result"], d["fairness"], busy,
                connected=d["connected"], ended_early=d["ended_early"])


def _iperf3_upload(bench, streams, round_, ms, server_cpus, client_cpus):
    count = iperf3_servers(streams)
    ports = free_ports(count)
    servers = [Server(f"iperf3-upload-{i}", ["taskset", "-c", server_cpus, bench.iperf3(), "-s", "-1", "-B", HOST,
                                              "-p", str(p)], [p], bench.log_dir)
               for i, p in enumerate(ports)]
    clients = []
    try:
        for s in servers:
            s.start()
        total_s = (WARMUP_MS + ms) // 1000 + 1
        for i, s in enumerate(servers):
            share = streams // count + (1 if i < streams % count else 0)
            cmd = ["taskset", "-c", client_cpus, bench.iperf3(), "-c", HOST, "-p", str(s.ports[0]), "-P", str(share),
                   "-t", str(total_s), "-O", str(WARMUP_MS // 1000), "-J"]
            clients.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL, text=True))
        busy = _window_cpu(servers, ms)
        rates = []
        for c in clients:
            doc = json.loads(_wait(c, total_s + 30, "iperf3") or "{}")
            if "error" in doc or "end" not in doc:
                raise BenchError(f"iperf3: {doc.get('error', 'no result')}")
            rates += [st["receiver"]["bits_per_second"] / 1e6 for st in doc["end"]["streams"]]
    finally:
        for c in clients:
            if c.poll() is None:
                c.kill()
                c.communicate()
        for s in servers:
            s.stop()
    total, squares = sum(rates), sum(r * r for r in rates)
    return _row("iperf3", streams, round_, total / 1e3, total * total / (len(rates) * squares) if squares else 0.0,
                busy, servers=count)


def _uploads(bench, streams_list, rounds, ms, server_cpus, client_cpus):
    ports = free_ports(len(PATHS))
    servers = {}
    rows = []
    try:
        for (path, (_, options)), port in zip(PATHS.items(), ports):
            s = tarvik_server(bench, path, HOST, [port], workers=2,
                              extra=["--max-connections", "5000", "--max-per-address", "2000", *options])
            s.cmd = ["taskset", "-c", server_cpus, *s.cmd]
            s.start()
            servers[path] = s
        for round_ in range(1, rounds + 1):
            for streams in streams_list:
                for path in [*PATHS, "iperf3"] if bench.iperf3() else list(PATHS):
                    try:
                        row = (_iperf3_upload(bench, streams, round_, ms, server_cpus, client_cpus) if path == "iperf3"
                               else _tarvik_upload(bench, servers[path], streams, round_, ms, client_cpus))
                    except BenchError as e:
                        row = {"path": path, "streams": streams, "round": round_, "error": str(e)}
                    rows.append(row)
                    bench.progress.step(f"{streams} uploads {round_}/{rounds}: {path} {_describe(row)}")
    finally:
        for s in servers.values():
            s.stop()
    return rows


def _downloads(bench, streams_list, rounds, ms, server_cpus, client_cpus):
    env = dict(os.environ, SERVER_CPUS=server_cpus, CLIENT_CPUS=client_cpus, STREAMS=" ".join(map(str, streams_list)),
               PATHS="default plain" + (" iperf3" if bench.iperf3() else ""))
    limit_s = rounds * len(streams_list) * 3 * ((WARMUP_MS + ms) / 1000 + 5) + 60
    proc = subprocess.Popen(["bash", str(ROOT / "bench" / "download_paths.sh"), str(bench.build_dir), str(rounds), str(ms)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    rows = []
    try:
        for line in proc.stdout:
            if line.startswith("{"):
                row = json.loads(line)
                rows.append(row)
                bench.progress.step(f"{row['streams']} downloads {row['round']}/{rounds}: {row['path']} {_describe(row)}")
    finally:
        _wait(proc, limit_s, "bench/download_paths.sh")
    if proc.returncode != 0:
        raise BenchError(f"bench/download_paths.sh failed (exit {proc.returncode}): {proc.error_text}")
    return rows


def _describe(row):
    if "error" in row:
        return f"FAILED: {row['error']}"
    return f"{row['gbps']:.1f} Gbit/s, {row['cpu_s_per_gbps'] or 0:.4f} CPU s per Gbit/s, fairness {row['fairness']:.3f}"


def _figures(bench, direction, rows, streams_list, server_cpus):
    plan = bench.plan
    labels = {path: label for path, (label, _) in PATHS.items()}
    labels["iperf3"] = IPERF3_LABEL
    figures = []
    for streams in streams_list:
        mine = [r for r in rows if r["streams"] == streams]
        for r in mine:
            if "error" in r:
                bench.failed(f"{streams} {direction}s, {r['path']}, round {r['round']}", r["error"])
        paths = [p for p in labels if any(r["path"] == p for r in mine)]
        # Only the rounds in which every path measured, so that the ratios pair runs
        # that ran side by side.
        whole = sorted({r["round"] for r in mine} - {r["round"] for r in mine if "error" in r})
        by = {(r["path"], r["round"]): r for r in mine}
        sides, notes, extra = [], [], {"streams": streams, "server_cpus": server_cpus}
        for p in paths:
            got = [by[(p, k)] for k in whole if (p, k) in by]
            if not got:
                continue
            sides.append(side(labels[p], [r["gbps"] for r in got], "Gbit/s"))
            cost = statistics.median(r["cpu_s_per_gbps"] or 0 for r in got)
            fairness = statistics.median(r["fairness"] for r in got)
            text = f"{labels[p]}: {cost:.4f} CPU s per Gbit/s, fairness {fairness:.3f}"
            if p == "iperf3" and streams >= 2:
                text += f" ({iperf3_servers(streams)} servers)"
            if any(r.get("connected", streams) != streams or r.get("ended_early", 0) for r in got):
                text += ", not every stream served to the end"
            notes.append(text)
            extra[p] = {"cpu_s_per_gbps": cost, "fairness": fairness,
                        "cpu_s_per_gbps_samples": [r["cpu_s_per_gbps"] for r in got],
                        "fairness_samples": [r["fairness"] for r in got]}
        if not sides:
            continue
        with_iperf3 = sides[-1]["label"] == IPERF3_LABEL and len(sides) > 1
        f = figure(f"paths.{direction}s.{streams}", SECTION,
                   f"{streams} {direction}{'s' if streams > 1 else ''}, server on CPUs {server_cpus}",
                   sides, ratio=(0, len(sides) - 1) if with_iperf3 else None, notes=notes, extra=extra)
        if direction == "download" and streams >= 100 and with_iperf3:
            f["goal"] = f"≥ 1.0× iperf3's servers, fairness ≥ {FAIRNESS_GOAL:.2f}"
            if not plan.quick and f["ratio"]["n"] and "default" in extra:
                f["met"] = f["ratio"]["median"] >= 1.0 and extra["default"]["fairness"] >= FAIRNESS_GOAL
        figures.append(f)
    return figures


def run(bench):
    plan = bench.plan
    streams_list = list(plan.path_streams)
    if not streams_list:
        return []
    directions = os.environ.get("TARVIK_BENCH_PATH_DIRECTIONS", "download upload").split()
    server_cpus, client_cpus = cpu_split()
    per_run_s = (WARMUP_MS + plan.path_ms) / 1000 + 1
    bench.progress.begin(SECTION, expected_s=len(directions) * plan.path_rounds * len(streams_list) * 3 * per_run_s)
    figures = []
    for direction in directions:
        measure = {"download": _downloads, "upload": _uploads}[direction]
        try:
            rows = measure(bench, streams_list, plan.path_rounds, plan.path_ms, server_cpus, client_cpus)
        except BenchError as e:
            bench.failed(f"{direction}s at many streams", e)
            continue
        figures += _figures(bench, direction, rows, streams_list, server_cpus)
    return figures
