"""Latency under load on a shaped link with a deep queue and with a short one: the
`tarvik` command's idle and loaded round trips against an ICMP ping from the client's
namespace over the same seconds, and its throughput with and without the prober,
alternately. The link is routed (netns.RoutedLink): the round trip comes from the delay
element between the server and a router namespace, and the bottleneck is tbf on the
router's egress device of each direction, with a queue of the given number of
milliseconds at the rate. A queue on a host's own device would stay nearly empty: the
host's TCP keeps each socket's share of a local queue to about a millisecond of data.
The router's backlog is sampled during every run, so that the table shows the queue
the figures were taken over.

TARVIK_BENCH_BLOAT_QUEUES (queue depths in ms, comma-separated) and
TARVIK_BENCH_BLOAT_ROUNDS replace the plan's, so that one queue can be run alone or with
more rounds.
"""

import os
import re
import statistics
import subprocess
import threading
import time
import json

from figures import figure, side
from netns import SERVER_ADDRESS, LinkError, RoutedLink, remove_stale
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
BACKLOG_INTERVAL_S = 0.25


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


class backlog_sampler:
    """The router's backlog of each direction, four times a second, with the wall time
    of each reading, for as long as the block runs."""

    def __init__(self, link):
        self.link = link
        self.readings = []
        self.done = threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def _sample(self):
        while not self.done.wait(BACKLOG_INTERVAL_S):
            self.readings.append((time.time(), self.link.backlog()))

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(timeout=30)

    def between(self, direction, start, end):
        """Median and largest backlog in bytes over the window, and the drops in it."""
        inside = [b[direction] for at, b in self.readings if start <= at <= end and b[direction]]
        if not inside:
            return None
        sizes = [b["bytes"] for b in inside]
        return {"median_bytes": statistics.median(sizes), "max_bytes": max(sizes),
                "dropped": inside[-1]["dropped"] - inside[0]["dropped"]}


def run_command(bench, link, ms, probing, plot=None):
    """One run of the command in the client's namespace, its JSON lines stamped with the
    wall time they arrived at; with plot, the run's chart is written there too."""
    cmd = [bench.need("cli"), f"{SERVER_ADDRESS}:{SERVER_PORT}", "--tests", "download,upload",
           "--duration", f"{ms}ms", "--format", "jsonl"]
    if not probing:
        cmd.append("--no-loaded-latency")
    if plot:
        cmd += ["--plot", str(plot)]
    waited = link.wait_until_quiet()
    if waited is None:
        raise BenchError("the router's queues did not drain within a minute")
    with icmp_ping(link.client_ns) as ping, backlog_sampler(link) as queue:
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
    # Every JSON line of every run, stamped, for reading a run again later.
    bench.log_dir.mkdir(parents=True, exist_ok=True)
    with open(bench.log_dir / "bufferbloat-runs.jsonl", "a") as log:
        for at, line in lines:
            log.write(json.dumps({"at": at, **line}) + "\n")
    if process.returncode != 0:
        raise BenchError(f"tarvik ended with {process.returncode}: {process.stderr.read()[-300:]}")
    result = lines[-1][1]
    outcome = {"download": result["download_mbps"], "upload": result["upload_mbps"], "drain_wait_s": waited}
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
        if phase != "idle":
            outcome[f"{phase}_queue"] = queue.between(phase, start, stamped[-1][0])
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


def _ms(value):
    return "—" if value is None else f"{value:.1f}"


def _kb(queue):
    return "—" if not queue else f"{queue['median_bytes'] / 1e3:.0f}"


def _queue_note(runs, direction, rate_mbps):
    """The router's queue over each run's loaded phase, in kB and in ms at the rate."""
    parts = []
    for o in runs:
        q = o.get(f"{direction}_queue")
        if not q:
            parts.append("—")
            continue
        ms = q["median_bytes"] * 8 / (rate_mbps * 1e3)
        parts.append(f"{q['median_bytes'] / 1e3:.0f} kB ({ms:.0f} ms, max {q['max_bytes'] / 1e3:.0f} kB, "
                     f"{q['dropped']} dropped)")
    return "router queue, median over the phase: " + "; ".join(parts)


def _rounds(plan):
    chosen = os.environ.get("TARVIK_BENCH_BLOAT_ROUNDS")
    return int(chosen) if chosen else plan.bufferbloat_rounds


def _queues(plan):
    chosen = os.environ.get("TARVIK_BENCH_BLOAT_QUEUES")
    return tuple(int(q) for q in chosen.split(",")) if chosen else plan.bufferbloat_queues_ms


def _queue_figures(bench, link, queue_ms):
    plan = bench.plan
    rate, rtt, ms = plan.bufferbloat_rate_mbps, plan.bufferbloat_rtt_ms, plan.bufferbloat_ms
    rounds = _rounds(plan)
    link.shape(rate, queue_ms)
    name = f"{rate} Mbit/s, {rtt} ms RTT, {queue_ms} ms queue"
    key = f"{rate}mbit.{rtt}ms.queue{queue_ms}ms"
    with_prober, without = [], []
    for r in range(rounds):
        order = [True, False] if r % 2 == 0 else [False, True]
        for probing in order:
            # The chart of the last run with the prober, for the docs.
            last = probing and r >= rounds - 2
            plot = bench.build_dir / "bench" / f"loaded-latency-queue{queue_ms}ms.svg" if last else None
            outcome = run_command(bench, link, ms, probing, plot)
            (with_prober if probing else without).append(outcome)
            text = (f"download {outcome['download']:.2f}, upload {outcome['upload']:.2f} Mbit/s "
                    f"(after {outcome['drain_wait_s']:.1f} s of draining)")
            if probing:
                text += (f"; idle {_ms(outcome['idle_ms'])} (ICMP {_ms(outcome.get('idle_icmp_ms'))}), "
                         f"loaded {_ms(outcome['download_loaded_ms'])}/{_ms(outcome['upload_loaded_ms'])} ms "
                         f"(ICMP {_ms(outcome.get('download_icmp_ms'))}/{_ms(outcome.get('upload_icmp_ms'))}); "
                         f"router queue {_kb(outcome.get('download_queue'))}/{_kb(outcome.get('upload_queue'))} kB")
            bench.progress.step(f"{name} {r + 1}/{rounds}, "
                                f"{'with' if probing else 'without'} the prober: {text}")
    figures = []
    lib = side("tarvik idle round trip", [o["idle_ms"] for o in with_prober if o["idle_ms"] is not None],
               "ms")
    icmp = side("ICMP ping", [o["idle_icmp_ms"] for o in with_prober if o.get("idle_icmp_ms")], "ms")
    f = figure(f"bufferbloat.idle.{key}", SECTION, f"idle round trip, {name}", [lib, icmp], ratio=(0, 1),
               notes=[f"ICMP replies in the idle window: {[o.get('idle_icmp_n') for o in with_prober]}"],
               extra={"rate_mbps": rate, "rtt_ms": rtt, "queue_ms": queue_ms})
    f["goal"] = f"within {IDLE_GOAL_MS:g} ms of ICMP"
    f["met"] = all(_near(o["idle_ms"], o.get("idle_icmp_ms"), 0.0, IDLE_GOAL_MS) for o in with_prober)
    figures.append(f)
    for direction in ("download", "upload"):
        lib = side("tarvik loaded round trip", [o[f"{direction}_loaded_ms"] for o in with_prober
                                                 if o[f"{direction}_loaded_ms"] is not None], "ms")
        icmp = side("ICMP ping", [o[f"{direction}_icmp_ms"] for o in with_prober
                                  if o.get(f"{direction}_icmp_ms")], "ms")
        notes = [f"p90 {[o[f'{direction}_p90_ms'] and round(o[f'{direction}_p90_ms'], 1) for o in with_prober]} ms, "
                 f"grades {[o[f'{direction}_grade'] for o in with_prober]}, "
                 f"probes {[o[f'{direction}_probes'] for o in with_prober]}, "
                 f"failed {[o[f'{direction}_failed'] for o in with_prober]}",
                 _queue_note(with_prober, direction, rate)]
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
    queues = _queues(plan)
    rounds = _rounds(plan) * 2 * len(queues)
    bench.progress.begin(SECTION, expected_s=rounds * (2 * plan.bufferbloat_ms / 1000 + 4))
    run_id = os.environ.get("TARVIK_BENCH_RUN_ID", str(os.getpid()))
    (bench.log_dir / "bufferbloat-runs.jsonl").unlink(missing_ok=True)
    remove_stale()
    figures = []
    try:
        with RoutedLink(run_id, bench.build_dir / SHIM, bench.log_dir) as link:
            link.configure(plan.bufferbloat_rtt_ms)
            with tarvik_server(bench, "tarvik-server-bufferbloat", SERVER_ADDRESS, [SERVER_PORT],
                               netns=link.server_ns):
                for queue_ms in queues:
                    figures += _queue_figures(bench, link, queue_ms)
    except LinkError as e:
        bench.skip("the bufferbloat links", str(e))
    except BenchError as e:
        bench.failed("the bufferbloat links", e)
    return figures
