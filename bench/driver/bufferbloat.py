"""Latency under load on a shaped link with a deep queue and with a short one: the
`tarvik` command's idle and loaded round trips against an ICMP ping from the client's
namespace over the same seconds, and its throughput with and without the prober,
alternately. The link is the delayed link of the accuracy section (netns.DelayedLink:
the round trip from the delay element, tbf before it), with the tbf queue set here to
hold the given number of milliseconds at the rate.
"""

import os
import re
import statistics
import subprocess
import threading
import time
import json

from figures import figure, side
from netns import SERVER_ADDRESS, DelayedLink, LinkError, remove_stale
from processes import BenchError, in_netns
from servers import tarvik_server

SECTION = "Latency under load"
SERVER_PORT = 9000
SHIM = "bench/libtarvik-bench-vde-buffers.so"
LATENCY_GOAL = 0.10
LATENCY_FLOOR_MS = 5.0
IDLE_GOAL_MS = 1.0
THROUGHPUT_GOAL = 0.01
PING_LINE = re.compile(r"^\[(\d+\.\d+)\].*time=([\d.]+) ms")


class icmp_ping:
    """ping -D from the client's namespace, ten a second, for as long as the block runs:
    every reply with the time it arrived."""

    def __init__(self, netns):
        self.netns = netns
        self.replies = []

    def __enter__(self):
        self.process = subprocess.Popen(
            in_netns(self.netns, ["ping", "-D", "-n", "-i", "0.1", "-W", "2", SERVER_ADDRESS]),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        for line in self.process.stdout:
            found = PING_LINE.match(line)
            if found:
                self.replies.append((float(found.group(1)), float(found.group(2))))

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.reader.join(timeout=5)

    def median_between(self, start, end):
        times = [rtt for at, rtt in self.replies if start <= at <= end]
        return (statistics.median(times), len(times)) if times else (None, 0)


def shape_queue(link, rate_mbps, queue_ms):
    """tbf at rate_mbps on both ends, with a queue of queue_ms at that rate."""
    for ns, dev in ((link.server_ns, link.server_dev), (link.client_ns, link.client_dev)):
        burst = max(32768, int(rate_mbps * 1e6 / 8 * 0.002))
        link._tc(ns, "qdisc", "replace", "dev", dev, "root", "tbf", "rate", f"{rate_mbps}mbit",
                 "burst", str(burst), "latency", f"{queue_ms}ms")
    link.rate_mbps = rate_mbps


def run_command(bench, link, ms, probing, plot=None):
    """One run of the command in the client's namespace, its JSON lines stamped with the
    wall time they arrived at; with plot, the run's chart is written there too."""
    cmd = [bench.need("cli"), f"{SERVER_ADDRESS}:{SERVER_PORT}", "--tests", "download,upload",
           "--duration", f"{ms}ms", "--format", "jsonl"]
    if not probing:
        cmd.append("--no-loaded-latency")
    if plot:
        cmd += ["--plot", str(plot)]
    with icmp_ping(link.client_ns) as ping:
        process = subprocess.Popen(in_netns(link.client_ns, cmd), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        lines = []
        try:
            for line in process.stdout:
                lines.append((time.time(), json.loads(line)))
            process.wait(timeout=ms / 1000 * 2 + 30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        time.sleep(0.3)
    if process.returncode != 0:
        raise BenchError(f"tarvik ended with {process.returncode}: {process.stderr.read()[-300:]}")
    result = lines[-1][1]
    outcome = {"download": result["download_mbps"], "upload": result["upload_mbps"]}
    if not probing:
        return outcome
    loaded = result["loaded_latency"]
    for phase in ("idle", "download", "upload"):
        stamped = [(at, e) for at, e in lines if e["type"] == "latency" and e["phase"] == phase]
        if not stamped:
            continue
        first_at, first = stamped[0]
        start = first_at - (first.get("connect_ms", 0) + first.get("reply_ms", 0)) / 1000
        icmp, count = ping.median_between(start, stamped[-1][0])
        outcome[f"{phase}_icmp_ms"] = icmp
        outcome[f"{phase}_icmp_n"] = count
    outcome["idle_ms"] = loaded["idle"]["rtt_ms"]
    for direction in ("download", "upload"):
        outcome[f"{direction}_loaded_ms"] = loaded[direction]["median_ms"]
        outcome[f"{direction}_p90_ms"] = loaded[direction]["p90_ms"]
        outcome[f"{direction}_grade"] = loaded[direction]["grade"]
        outcome[f"{direction}_failed"] = loaded[direction]["failed_probes"]
        outcome[f"{direction}_probes"] = loaded[direction]["probes"]
    return outcome


def _near(value, truth, tolerance, floor):
    return value is not None and truth is not None and abs(value - truth) <= max(truth * tolerance, floor)


def _queue_figures(bench, link, queue_ms):
    plan = bench.plan
    rate, rtt, ms = plan.bufferbloat_rate_mbps, plan.bufferbloat_rtt_ms, plan.bufferbloat_ms
    shape_queue(link, rate, queue_ms)
    name = f"{rate} Mbit/s, {rtt} ms RTT, {queue_ms} ms queue"
    key = f"{rate}mbit.{rtt}ms.queue{queue_ms}ms"
    with_prober, without = [], []
    for r in range(plan.bufferbloat_rounds):
        order = [True, False] if r % 2 == 0 else [False, True]
        for probing in order:
            # The chart of the last run with the prober, for the docs.
            last = probing and r >= plan.bufferbloat_rounds - 2
            plot = bench.build_dir / "bench" / f"loaded-latency-queue{queue_ms}ms.svg" if last else None
            outcome = run_command(bench, link, ms, probing, plot)
            (with_prober if probing else without).append(outcome)
            text = f"download {outcome['download']:.2f}, upload {outcome['upload']:.2f} Mbit/s"
            if probing:
                text += (f"; idle {outcome['idle_ms']:.2f} (ICMP {outcome.get('idle_icmp_ms')}), "
                         f"loaded {outcome['download_loaded_ms']:.1f}/{outcome['upload_loaded_ms']:.1f} ms "
                         f"(ICMP {outcome.get('download_icmp_ms')}/{outcome.get('upload_icmp_ms')})")
            bench.progress.step(f"{name} {r + 1}/{plan.bufferbloat_rounds}, "
                                f"{'with' if probing else 'without'} the prober: {text}")
    figures = []
    lib = side("tarvik idle round trip", [o["idle_ms"] for o in with_prober], "ms")
    icmp = side("ICMP ping", [o["idle_icmp_ms"] for o in with_prober if o.get("idle_icmp_ms")], "ms")
    f = figure(f"bufferbloat.idle.{key}", SECTION, f"idle round trip, {name}", [lib, icmp], ratio=(0, 1),
               notes=[f"ICMP replies in the idle window: {[o.get('idle_icmp_n') for o in with_prober]}"],
               extra={"rate_mbps": rate, "rtt_ms": rtt, "queue_ms": queue_ms})
    f["goal"] = f"within {IDLE_GOAL_MS:g} ms of ICMP"
    f["met"] = all(_near(o["idle_ms"], o.get("idle_icmp_ms"), 0.0, IDLE_GOAL_MS) for o in with_prober)
    figures.append(f)
    for direction in ("download", "upload"):
        lib = side("tarvik loaded round trip", [o[f"{direction}_loaded_ms"] for o in with_prober], "ms")
        icmp = side("ICMP ping", [o[f"{direction}_icmp_ms"] for o in with_prober
                                  if o.get(f"{direction}_icmp_ms")], "ms")
        notes = [f"p90 {[round(o[f'{direction}_p90_ms'], 1) for o in with_prober]} ms, "
                 f"grades {[o[f'{direction}_grade'] for o in with_prober]}, "
                 f"probes {[o[f'{direction}_probes'] for o in with_prober]}, "
                 f"failed {[o[f'{direction}_failed'] for o in with_prober]}"]
        f = figure(f"bufferbloat.loaded.{direction}.{key}", SECTION, f"{direction} loaded round trip, {name}",
                   [lib, icmp], ratio=(0, 1), notes=notes,
                   extra={"rate_mbps": rate, "rtt_ms": rtt, "queue_ms": queue_ms, "runs": with_prober})
        f["goal"] = f"within {LATENCY_GOAL:.0%} or {LATENCY_FLOOR_MS:g} ms of ICMP over the same seconds"
        f["met"] = all(_near(o[f"{direction}_loaded_ms"], o.get(f"{direction}_icmp_ms"), LATENCY_GOAL,
                             LATENCY_FLOOR_MS) for o in with_prober)
        figures.append(f)
        on = side("with the prober", [o[direction] for o in with_prober], "Mbit/s")
        off = side("without", [o[direction] for o in without], "Mbit/s")
        f = figure(f"bufferbloat.throughput.{direction}.{key}", SECTION,
                   f"{direction} throughput with and without the prober, {name}", [on, off], ratio=(0, 1),
                   extra={"rate_mbps": rate, "rtt_ms": rtt, "queue_ms": queue_ms})
        f["goal"] = f"within {THROUGHPUT_GOAL:.0%}"
        f["met"] = bool(on["n"] and off["n"]) and abs(on["median"] / off["median"] - 1) <= THROUGHPUT_GOAL
        figures.append(f)
    return figures


def run(bench):
    plan = bench.plan
    if not plan.bufferbloat_queues_ms:
        bench.skip("the bufferbloat links", "the quick mode makes no delay element")
        return []
    rounds = plan.bufferbloat_rounds * 2 * len(plan.bufferbloat_queues_ms)
    bench.progress.begin(SECTION, expected_s=rounds * (2 * plan.bufferbloat_ms / 1000 + 4))
    run_id = os.environ.get("TARVIK_BENCH_RUN_ID", str(os.getpid()))
    remove_stale()
    figures = []
    try:
        with DelayedLink(run_id, bench.build_dir / SHIM, bench.log_dir) as link:
            link.configure(plan.bufferbloat_rtt_ms)
            with tarvik_server(bench, "tarvik-server-bufferbloat", SERVER_ADDRESS, [SERVER_PORT],
                               netns=link.server_ns):
                for queue_ms in plan.bufferbloat_queues_ms:
                    figures += _queue_figures(bench, link, queue_ms)
    except LinkError as e:
        bench.skip("the bufferbloat links", str(e))
    except BenchError as e:
        bench.failed("the bufferbloat links", e)
    return figures
