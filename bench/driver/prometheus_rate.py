"""What an operator's Prometheus sees of a long download: tarvik-server with its metrics
page and a rate cap, a real Prometheus scraping it every few seconds, one capped
download on loopback; then rate(tarvik_server_bytes_total[WINDOW]) read through
Prometheus's query API at each second of the download, beside the download's own rate
as its client counted it.

Two comparisons: with what the client received over the same window (what rate() can
at best follow: a counter that moves as the bytes do reads within a few per cent of it
at every second), and with the download's rate over its whole length (which rate()
reaches once its window lies inside the download).
"""

import json
import os
import shutil
import socket
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from figures import figure, side
from paths import cpu_split
from processes import BenchError, Server, free_ports
from servers import tarvik_server

SECTION = "Metrics during a stream"
HOST = "127.0.0.1"
WITHIN = 0.10
SAMPLE_S = 0.05  # how often the client notes what it has received


def _get(api_port, path, params):
    url = f"http://{HOST}:{api_port}/api/v1/{path}?" + urllib.parse.urlencode(params)
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.load(r)
    except (OSError, ValueError):
        return None
    return body.get("data", {}).get("result", [])


def _wait_up(api_port, limit_s):
    until = time.monotonic() + limit_s
    while time.monotonic() < until:
        result = _get(api_port, "query", {"query": 'up{job="tarvik-server"}'})
        if result and float(result[0]["value"][1]) == 1.0:
            return
        time.sleep(0.2)
    raise BenchError(f"Prometheus did not scrape the server within {limit_s:.0f} s")


def _download(port, seconds, samples):
    """Receives one download for `seconds` and notes (wall time, bytes so far)."""
    with socket.create_connection((HOST, port), timeout=5) as c:
        c.settimeout(2)
        c.sendall(b"D")
        got = 0
        started = time.time()
        samples.append((started, 0))
        until, next_note = started + seconds, started + SAMPLE_S
        while True:
            now = time.time()
            if now >= until:
                break
            part = c.recv(1 << 20)
            if not part:
                break
            got += len(part)
            if now >= next_note:
                samples.append((now, got))
                next_note = now + SAMPLE_S
        samples.append((time.time(), got))


def _bytes_at(samples, t):
    """What the client had received at wall time t (0 before the download)."""
    if t <= samples[0][0]:
        return 0.0
    for (t0, b0), (t1, b1) in zip(samples, samples[1:]):
        if t0 <= t <= t1:
            return b0 + (b1 - b0) * (t - t0) / (t1 - t0) if t1 > t0 else b1
    return float(samples[-1][1])


def _measure(bench, rate_mbps, seconds, scrape_s, window_s):
    server_cpus, _ = cpu_split()
    work = tempfile.mkdtemp(prefix="tarvik-bench-prometheus-")
    port, metrics_port, api_port = free_ports(3)
    server = tarvik_server(bench, "tarvik-server-metrics", HOST, [port], workers=2,
                           extra=["--metrics", f"{HOST}:{metrics_port}", "--rate-cap-mbps", str(rate_mbps)])
    server.cmd = ["taskset", "-c", server_cpus, *server.cmd]
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write(f"global:\n  scrape_interval: {scrape_s}s\n  scrape_timeout: {scrape_s}s\n"
                "scrape_configs:\n  - job_name: tarvik-server\n"
                f"    static_configs:\n      - targets: ['{HOST}:{metrics_port}']\n")
    prometheus = Server("prometheus", [shutil.which("prometheus"), f"--config.file={config}",
                                       f"--storage.tsdb.path={work}/data", f"--web.listen-address={HOST}:{api_port}",
                                       "--log.level=warn"], [api_port], bench.log_dir)
    samples = []
    try:
        server.start()
        prometheus.start()
        _wait_up(api_port, 30 + 2 * scrape_s)
        client = threading.Thread(target=_download, args=(port, seconds, samples))
        client.start()
        client.join(seconds + 10)
        if client.is_alive() or len(samples) < 3:
            raise BenchError("the download did not run to its end")
        # Two scrapes past the end, so that every step's window has its samples.
        time.sleep(2 * scrape_s + 1)
        start = samples[0][0]
        expr = f'rate(tarvik_server_bytes_total{{direction="sent"}}[{window_s}s]) * 8 / 1e6'
        result = _get(api_port, "query_range", {"query": expr, "start": f"{start + 1:.3f}",
                                                 "end": f"{start + seconds:.3f}", "step": "1"})
        if not result:
            raise BenchError("Prometheus answered no rate")
        read = [(float(t), float(v)) for t, v in result[0]["values"]]
    finally:
        prometheus.stop()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    start, end = samples[0][0], samples[-1][0]
    whole_mbps = samples[-1][1] * 8 / 1e6 / (end - start)
    steps = []
    for t, mbps in read:
        own = (_bytes_at(samples, t) - _bytes_at(samples, t - window_s)) * 8 / 1e6 / window_s
        steps.append({"second": round(t - start), "prometheus_mbps": mbps, "own_window_mbps": own})
    return steps, whole_mbps


def run(bench):
    plan = bench.plan
    if not plan.metrics_download_s:
        return []
    if shutil.which("prometheus") is None:
        bench.skip("Prometheus's rate() of a download", "prometheus is not installed (scripts/install-deps bench)")
        return []
    seconds, scrape_s, window_s = plan.metrics_download_s, plan.metrics_scrape_s, plan.metrics_window_s
    from_s = plan.metrics_from_s
    bench.progress.begin(SECTION, expected_s=seconds + 4 * scrape_s + 5)
    steps, whole = _measure(bench, plan.metrics_rate_mbps, seconds, scrape_s, window_s)
    judged = [s for s in steps if s["second"] >= from_s]
    for s in steps:
        bench.progress.step(f"second {s['second']}: rate() {s['prometheus_mbps']:.1f} Mbit/s, "
                            f"the client's over the same {window_s} s {s['own_window_mbps']:.1f}")
    # From which second on rate() stays within 10 % of the download's own rate.
    settled = None
    for s in reversed(steps):
        if abs(s["prometheus_mbps"] / whole - 1) > WITHIN:
            break
        settled = s["second"]
    title = (f"rate(tarvik_server_bytes_total[{window_s}s]) of a {seconds} s download capped at "
             f"{plan.metrics_rate_mbps} Mbit/s, scraped every {scrape_s} s, seconds {from_s}-{seconds}")
    extra = {"steps": steps, "download_mbps": whole, "settled_from_s": settled}
    same = figure("metrics.rate.same_window", SECTION, title + ", against the client's bytes over the same window",
                  [side("Prometheus rate()", [s["prometheus_mbps"] for s in judged], "Mbit/s"),
                   side(f"the client, over the same {window_s} s", [s["own_window_mbps"] for s in judged], "Mbit/s")],
                  ratio=(0, 1), goal=f"every second within {WITHIN:.0%}",
                  notes=[f"the ratio's range is over the {len(judged)} seconds"], extra=extra)
    if not plan.quick and same["ratio"]["n"]:
        same["met"] = same["ratio"]["min"] >= 1 - WITHIN and same["ratio"]["max"] <= 1 + WITHIN
    whole_fig = figure("metrics.rate.download", SECTION, title + ", against the download's rate over its length",
                       [side("Prometheus rate()", [s["prometheus_mbps"] for s in judged], "Mbit/s"),
                        side("the download", [whole], "Mbit/s")],
                       goal=f"within {WITHIN:.0%} from second {from_s}",
                       notes=[f"within {WITHIN:.0%} from second {settled}" if settled is not None
                              else f"never within {WITHIN:.0%}",
                              f"rate()'s window of {window_s} s lies inside the download from second {window_s}"],
                       extra=extra)
    if not plan.quick:
        whole_fig["met"] = settled is not None and settled <= from_s
    return [same, whole_fig]
