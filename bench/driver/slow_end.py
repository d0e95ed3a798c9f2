"""Accuracy at the slow end: links of 64 kbit/s to 10 Mbit/s at 20, 80 and 600 ms round
trip, where many people really are (a mobile line, a 1 Mbit/s uplink, a satellite path).

The link is routed (netns.RoutedLink): server, delay element, router, client. The
router's tbf sets the rate of each direction, with a queue of plan.slow_queue_ms at the
rate (at least two frames) and a bucket of one frame: a bucket of 2 ms or two frames
would let the first 3 kB of a test pass at once, a tenth of all that a 2 s test moves at
64 kbit/s. Per link and length, the library's download and upload and iperf3's single
stream (-R for the download) run alternately, each after the router's queues have gone
quiet; the truth is the payload share of the rate.

Every upload is also timed at the server: ss in the server's namespace reads the
connection's bytes_received about every 25 ms, and the figure is the time from the
call's return (the library's client stamps it on the shared monotonic clock) to the
first reading that shows the server's last byte. Then the command runs
`-t ping,upload -d 3s -c 5 -n 3` on the 1 Mbit/s link: the pings of runs 2 and 3 must
not measure behind run 1's upload (within 1.2 times run 1's and 10 ms, the margin of the
command's wait for the line to empty).

The bloated rows (their own block, BLOATED_SECTION): links whose router queue holds a
second or more at the rate, where the command's default run must pass, its loaded
latency read what ICMP reads under iperf3's load over the same part of a 10 s test (the
echoes sent from its second second on), and its throughput stay within 5 % of `--no-loaded-latency`'s;
keys slow.bloat.RATEmbit.RTTms.QUEUEms. The short queue of 100 ms is among them at 1 and
10 Mbit/s, and on the links of plan.bloated_back_to_back the command's back-to-back runs
follow, as above (keys slow.bloat.RATEmbit.RTTms.QUEUEms.b2b).

TARVIK_BENCH_LINKS, a regular expression, selects links by key as for the delayed links
("^slow\\.1mbit", "^slow\\..*600ms"); the keys are slow.RATEmbit.RTTms, and
slow.b2b.RATEmbit.RTTms for the command's back-to-back runs. TARVIK_BENCH_SLOW_MS (lengths in ms, comma-
separated) replaces the plan's lengths.
"""

import json
import math
import os
import re
import subprocess
import threading
import time

import delayed
from alternate import alternate, values
from clients import iperf3_transfer, library_transfer
from figures import figure, side
from netns import ELEMENT_MTU, ETHERNET_HEADER, SERVER_ADDRESS, LinkError, RoutedLink, payload_share, remove_stale
from processes import BenchError, in_netns
from servers import iperf3_server, tarvik_server

SECTION = "Accuracy at the slow end"
BLOATED_SECTION = "The bloated slow line"
SERVER_PORT = 9000
IPERF3_PORT = 5201
SHIM = "bench/libtarvik-bench-vde-buffers.so"
GOAL = 0.05
END_GOAL_MS = 100.0          # the server's last byte within one round trip and this
PING_GOAL_FACTOR = 1.2       # back-to-back pings within this times run 1's
PING_GOAL_FLOOR_MS = 10.0    # ... plus this
BUCKET_BYTES = ELEMENT_MTU + ETHERNET_HEADER + 86  # one frame, with room for tbf's rounding
MSS = ELEMENT_MTU - 52
INITIAL_WINDOW = 10
POLL_S = 0.02
SETTLE_QUIET_S = 1.0
SETTLE_LIMIT_S = 60.0


def link_key(rate, rtt):
    return f"slow.{rate:g}mbit.{rtt}ms"


def b2b_key(rate, rtt):
    return f"slow.b2b.{rate:g}mbit.{rtt}ms"


def bloat_key(rate, rtt, queue_ms):
    return f"slow.bloat.{rate:g}mbit.{rtt}ms.{queue_ms}ms"


BLOAT_LENGTH_S = 10          # the command's default length
BLOAT_SKIP_S = 2.0           # the ramp: ICMP from the test's second second on
BLOAT_LATENCY_GOAL = 0.15    # the loaded median within this of ICMP's
ICMP_INTERVAL_S = 0.2


def _icmp_during(link, run):
    """ICMP from the client's namespace every ICMP_INTERVAL_S while run() runs: the
    outcome of run() and the (wall time, ms) of every reply."""
    count = int((BLOAT_LENGTH_S + 60) / ICMP_INTERVAL_S)
    ping = subprocess.Popen(in_netns(link.client_ns, ["ping", "-D", "-n", "-i", f"{ICMP_INTERVAL_S:g}",
                                                      "-c", str(count), SERVER_ADDRESS]),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        outcome = run()
    finally:
        ping.terminate()
        out = ping.communicate(timeout=10)[0]
    replies = [(float(at), float(ms)) for at, ms in re.findall(r"^\[([\d.]+)\].*time=([\d.]+) ms", out, re.M)]
    return outcome, replies


def _median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else None


def _icmp_under_iperf3(bench, link, iperf3, mode):
    """ICMP's median under iperf3's load of mode: of the echoes sent from BLOAT_SKIP_S
    after its start to its end, iperf3's Mbit/s, and the median of the replies that came
    back in that window instead. An echo measures the queue it joined when it was sent,
    so the window is by the sending time: by the time of the reply, the echoes sent in
    the last second or so of the load, where a bloated queue is deepest, come back after
    the window and are left out, and those of the ramp come in."""
    _ready(bench, link)
    started = time.time()
    outcome, replies = _icmp_during(link, lambda: iperf3_transfer(
        bench, iperf3, mode, SERVER_ADDRESS, IPERF3_PORT, ["-t", str(BLOAT_LENGTH_S)], netns=link.client_ns))
    window = (started + BLOAT_SKIP_S, started + BLOAT_LENGTH_S)
    sent = _median([ms for at, ms in replies if window[0] <= at - ms / 1000 <= window[1]])
    by_reply = _median([ms for at, ms in replies if window[0] <= at <= window[1]])
    series = [[round(at - ms / 1000 - started, 3), ms] for at, ms in replies]
    return sent, outcome["value"], by_reply, series


def _command_run(bench, link, *args):
    """The command's default run (ping, download, upload of 10 s) with args: its JSON."""
    _ready(bench, link)
    cmd = [bench.need("cli"), f"{SERVER_ADDRESS}:{SERVER_PORT}", "-f", "json", *args]
    done = subprocess.run(in_netns(link.client_ns, cmd), capture_output=True, text=True, timeout=180)
    try:
        run = json.loads(done.stdout)
    except ValueError as e:
        raise BenchError(f"tarvik printed no JSON (exit {done.returncode}): {done.stderr[-300:]}") from e
    run["exit"] = done.returncode
    return run


def _bloated_figures(bench, link, iperf3, rate, rtt, queue_ms):
    link.configure(rtt)
    link.shape(rate, queue_ms, min_burst=BUCKET_BYTES)
    key = bloat_key(rate, rtt, queue_ms)
    where = f"{rate:g} Mbit/s, {rtt} ms RTT, {queue_ms} ms queue"
    icmp = {mode: _icmp_under_iperf3(bench, link, iperf3, mode) for mode in ("download", "upload")}
    run = _command_run(bench, link)
    plain = _command_run(bench, link, "--no-loaded-latency")
    loaded = run.get("loaded_latency") or {}
    idle = (loaded.get("idle") or {}).get("rtt_ms")
    waits = [f"{w['after']} {w['waited_ms']:.0f} ms{'' if w['emptied'] else ' (limit)'}"
             for w in run.get("line_waits", [])]
    figures = []
    for mode in ("download", "upload"):
        direction = loaded.get(mode) or {}
        median, (icmp_ms, iperf3_mbps, icmp_by_reply, icmp_series) = direction.get("median_ms"), icmp[mode]
        sides = [side("tarvik loaded", [median] if median is not None else [], "ms"),
                 side("ICMP under iperf3", [icmp_ms] if icmp_ms is not None else [], "ms")]
        f = figure(f"accuracy.{key}.{mode}_latency", BLOATED_SECTION,
                   f"latency under a {mode}'s load, {where}", sides, ratio=(0, 1),
                   notes=[f"status {run.get('status')}, exit {run['exit']}, error {run.get('error')}",
                          f"idle {idle} ms, grade {direction.get('grade')}, probes {direction.get('probes')} "
                          f"({direction.get('failed_probes')} failed), ramp {direction.get('ramp')}",
                          f"{mode} {run.get(mode + '_mbps')} Mbit/s, --no-loaded-latency "
                          f"{plain.get(mode + '_mbps')}, iperf3 {iperf3_mbps:.4g}",
                          f"waits for the line to empty: {', '.join(waits) or 'none'}",
                          f"ICMP by the time of the reply: {icmp_by_reply} ms"],
                   extra={"run": {k: run.get(k) for k in ("status", "error", "ping_ms", "download_mbps",
                                                          "upload_mbps", "loaded_latency", "line_waits",
                                                          "elapsed_ms", "latency_series")},
                          "plain": {k: plain.get(k) for k in ("status", "error", "download_mbps", "upload_mbps")},
                          "icmp_ms": icmp_ms, "icmp_by_reply_ms": icmp_by_reply, "iperf3_mbps": iperf3_mbps,
                          "icmp_series": icmp_series})
        f["goal"] = f"run passes; within {BLOAT_LATENCY_GOAL:.0%} of ICMP; throughput within {GOAL:.0%} of "                     "--no-loaded-latency's"
        ours, without = run.get(mode + "_mbps"), plain.get(mode + "_mbps")
        f["met"] = (run.get("status") == "ok" and median is not None and icmp_ms is not None
                    and abs(median / icmp_ms - 1) <= BLOAT_LATENCY_GOAL
                    and ours is not None and without is not None and abs(ours / without - 1) <= GOAL)
        figures.append(f)
    bench.progress.step(f"bloated {key}: " + "; ".join(f["notes"][0] for f in figures[:1]))
    return figures


def _lengths(plan):
    chosen = os.environ.get("TARVIK_BENCH_SLOW_MS")
    return tuple(int(ms) for ms in chosen.split(",")) if chosen else plan.slow_lengths_ms


def start_cost_s(rate_mbps, rtt_ms, queue_ms):
    """What the start of a test costs a perfect single stream, in seconds at the full
    rate: the first round trip, in which nothing arrives (the request, or the first
    data and its acknowledgement), and slow start from ten segments up to the window
    that fills the link and its queue, each round trip short by what the window lacks."""
    rate = rate_mbps * 1e6 / 8
    rtt = rtt_ms / 1000
    needed = rate * (rtt + queue_ms / 1000)
    cost, window = rtt, INITIAL_WINDOW * MSS
    while window < needed and rtt > 0:
        cost += max(0.0, rtt - window / rate)
        window *= 2
    return cost


class server_receipts:
    """bytes_received of every connection on a port of the server's namespace, read by
    ss about every POLL_S for as long as the block runs, each reading stamped with
    time.monotonic()."""

    # The poller's own bound: it is stopped when the block ends, and ends by itself
    # after this long whatever happens to the block.
    LIMIT_S = 600

    def __init__(self, netns, port, poll_s=POLL_S):
        self.netns, self.port, self.poll_s = netns, port, poll_s
        self.readings = []  # (time, {peer: bytes_received})
        self.lock = threading.Lock()

    def __enter__(self):
        count = int(self.LIMIT_S / self.poll_s)
        loop = (f"i=0; while [ $i -lt {count} ]; do i=$((i+1)); "
                f"ss -tinH '( sport = :{self.port} )'; echo @; sleep {self.poll_s}; done")
        self.process = subprocess.Popen(in_netns(self.netns, ["sh", "-c", loop]), stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        sockets, peer = {}, None
        for line in self.process.stdout:
            if line.strip() == "@":
                with self.lock:
                    self.readings.append((time.monotonic(), sockets))
                sockets, peer = {}, None
            elif line[:1].isspace():
                found = re.search(r"bytes_received:(\d+)", line)
                if peer is not None:
                    sockets[peer] = int(found.group(1)) if found else 0
            else:
                fields = line.split()
                peer = fields[4] if len(fields) > 4 else None

    def __exit__(self, *exc):
        try:
            os.killpg(self.process.pid, 15)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=10)
        self.reader.join(timeout=5)

    def _snapshot(self):
        with self.lock:
            return list(self.readings)

    def settle(self, after):
        """Waits until the stream that moved most is gone, or has stood still for
        SETTLE_QUIET_S, in readings taken after `after`; at most SETTLE_LIMIT_S."""
        deadline = time.monotonic() + SETTLE_LIMIT_S
        while time.monotonic() < deadline:
            found = self.last_byte(after)
            if found and (found["gone_s"] is not None or
                          time.monotonic() - (after + found["last_s"]) >= SETTLE_QUIET_S):
                return found
            time.sleep(POLL_S)
        return self.last_byte(after)

    def last_byte(self, after):
        """For the connection that received most: the first reading that showed its
        final count and the first one without it after that, in seconds after `after`."""
        readings = self._snapshot()
        totals = {}
        for _, sockets in readings:
            for peer, count in sockets.items():
                totals[peer] = max(totals.get(peer, 0), count)
        if not totals:
            return None
        peer = max(totals, key=totals.get)
        final = totals[peer]
        reached = next(t for t, sockets in readings if sockets.get(peer) == final)
        gone = next((t for t, sockets in readings if t > reached and peer not in sockets), None)
        return {"last_s": reached - after, "gone_s": None if gone is None else gone - after, "bytes": final}


def _timed_upload(link, port, run):
    """Runs one upload with the server's readings around it; the outcome gets the time
    from its return to the server's last byte."""
    with server_receipts(link.server_ns, port) as receipts:
        outcome = run()
        returned = outcome.get("returned_at_s") or time.monotonic()
        found = receipts.settle(returned)
    outcome["server_last_byte_ms"] = None if found is None else found["last_s"] * 1000
    outcome["server_gone_ms"] = None if not found or found["gone_s"] is None else found["gone_s"] * 1000
    return outcome


def _ready(bench, link):
    delayed.wait_for_tcp_memory(bench)
    if link.wait_until_quiet(quiet_s=0.5) is None:
        raise BenchError("the router's queues did not drain within a minute")


def _measure(bench, link, server, iperf3, mode, ms, rounds):
    def library():
        _ready(bench, link)
        run = lambda: library_transfer(bench, server, mode, SERVER_ADDRESS, SERVER_PORT, ms, netns=link.client_ns)
        return _timed_upload(link, SERVER_PORT, run) if mode == "upload" else run()

    def reference():
        _ready(bench, link)

        def run():
            outcome = iperf3_transfer(bench, iperf3, mode, SERVER_ADDRESS, IPERF3_PORT,
                                      ["-t", str(max(1, round(ms / 1000)))], netns=link.client_ns)
            outcome["returned_at_s"] = time.monotonic()
            return outcome
        return _timed_upload(link, IPERF3_PORT, run) if mode == "upload" else run()

    label = "iperf3 -R" if mode == "download" else "iperf3"
    sides = [("tarvik library", library), (label, reference)]
    what = f"{mode} of {ms / 1000:g} s, {link_key(link.rate_mbps, link.rtt_ms)}"
    return alternate(bench, what, sides, rounds, _describe), label


def _describe(outcome):
    text = f"{outcome['value']:,.4g} Mbit/s"
    if outcome.get("server_last_byte_ms") is not None:
        text += f", server's last byte {outcome['server_last_byte_ms']:+.0f} ms after the return"
    return text


def _ms_list(outcomes, key):
    return "[" + ", ".join("—" if o.get(key) is None else f"{o[key]:+.0f}" for o in outcomes) + "]"


def _row(bench, link, mode, ms, runs, label):
    plan = bench.plan
    rate, rtt = link.rate_mbps, link.rtt_ms
    truth = rate * payload_share(ELEMENT_MTU)
    lib = side("tarvik library", values(runs["tarvik library"]), "Mbit/s")
    ref = side(label, values(runs[label]), "Mbit/s")
    cost = start_cost_s(rate, rtt, plan.slow_queue_ms)
    room = cost <= GOAL * ms / 1000
    bucket_share = BUCKET_BYTES * 8 / (rate * 1e6 * ms / 1000)
    notes = [f"payload share of the rate {truth:.4g} Mbit/s",
             f"tarvik {lib['median'] / truth - 1:+.1%}, {label} {ref['median'] / truth - 1:+.1%} of it",
             f"first round trip and slow start cost about {cost / (ms / 1000):.0%} of the test",
             f"the bucket's one frame adds {bucket_share:.1%}"]
    if mode == "upload":
        notes.append("server's last byte after the return (ms): tarvik "
                     f"{_ms_list(runs['tarvik library'], 'server_last_byte_ms')}, {label} "
                     f"{_ms_list(runs[label], 'server_last_byte_ms')}")
    key = f"{link_key(rate, rtt)}.{mode}.{ms // 1000}s"
    f = figure(f"accuracy.{key}", SECTION, f"{mode} of {ms / 1000:g} s, {rate:g} Mbit/s, {rtt} ms RTT",
               [lib, ref], ratio=(0, 1), notes=notes,
               extra={"rate_mbps": rate, "rtt_ms": rtt, "duration_ms": ms, "truth_mbps": truth,
                      "queue_ms": plan.slow_queue_ms, "start_cost_s": cost, "room_for_slow_start": room,
                      "runs": {k: v for k, v in runs.items()}})
    if not (lib["n"] and ref["n"]):
        f["goal"], f["met"] = f"within {GOAL:.0%} of {label}", False
    elif room:
        f["goal"] = f"within {GOAL:.0%} of {label} and of the payload share"
        f["met"] = abs(lib["median"] / ref["median"] - 1) <= GOAL and abs(lib["median"] / truth - 1) <= GOAL
    else:
        # The start alone takes more than the tolerance: neither tool can read the
        # payload share, and the comparison with iperf3 is the figure that counts.
        f["goal"] = f"within {GOAL:.0%} of {label} (no room for slow start)"
        f["met"] = abs(lib["median"] / ref["median"] - 1) <= GOAL
    return f


def _end_figure(link, uploads):
    """Every library upload of the link: the server's last byte after the return."""
    rate, rtt = link.rate_mbps, link.rtt_ms
    times = [o["server_last_byte_ms"] for o in uploads if o.get("server_last_byte_ms") is not None]
    limit = rtt + END_GOAL_MS
    frame_ms = (ELEMENT_MTU + ETHERNET_HEADER) * 8 / (rate * 1e3)
    queue_ms = max(2 * frame_ms, link.queue_ms)
    f = figure(f"accuracy.{link_key(rate, rtt)}.upload_end", SECTION,
               f"server's last byte after an upload's return, {rate:g} Mbit/s, {rtt} ms RTT",
               [side("tarvik library", times, "ms")],
               notes=[f"readings every {POLL_S * 1000:.0f} ms or so; the connection was gone after "
                      f"{_ms_list(uploads, 'server_gone_ms')} ms",
                      f"the router's queue holds {queue_ms:.0f} ms, one frame takes {frame_ms:.1f} ms"],
               extra={"rate_mbps": rate, "rtt_ms": rtt, "limit_ms": limit})
    f["goal"] = f"≤ one round trip + {END_GOAL_MS:g} ms ({limit:g} ms)"
    f["met"] = bool(times) and len(times) == len(uploads) and max(times) <= limit
    return f


def bloat_b2b_key(rate, rtt, queue_ms):
    return bloat_key(rate, rtt, queue_ms) + ".b2b"


def _back_to_back(bench, link, rtt, key=None, section=SECTION):
    """The command's three runs back to back, with the pings of runs 2 and 3 against
    run 1's; key and section name the figure (by default the slow end's row of the
    link)."""
    cmd = [bench.need("cli"), f"{SERVER_ADDRESS}:{SERVER_PORT}", "-t", "ping,upload", "-d", "3s", "-c", "5",
           "-n", "3", "-f", "json"]
    _ready(bench, link)
    done = subprocess.run(in_netns(link.client_ns, cmd), capture_output=True, text=True, timeout=180)
    try:
        runs = json.loads(done.stdout)["runs"]
    except (ValueError, KeyError) as e:
        raise BenchError(f"tarvik -n 3 printed no runs (exit {done.returncode}): {done.stderr[-300:]}") from e
    pings = [r.get("ping_ms") for r in runs]
    rate = link.rate_mbps
    first = side("run 1 ping", [p for p in pings[:1] if p is not None], "ms")
    later = side("runs 2–3 ping", [p for p in pings[1:] if p is not None], "ms")
    limit = PING_GOAL_FACTOR * pings[0] + PING_GOAL_FLOOR_MS if pings and pings[0] is not None else None
    statuses = [r.get("status") for r in runs]
    uploads = ["—" if r.get("upload_mbps") is None else f"{r['upload_mbps']:.3g}" for r in runs]
    where = f"{rate:g} Mbit/s, {rtt} ms RTT" + ("" if key is None else f", {link.queue_ms} ms queue")
    f = figure(f"accuracy.{key or b2b_key(rate, rtt)}", section,
               f"`tarvik -t ping,upload -d 3s -c 5 -n 3`, {where}", [first, later],
               ratio=None,
               notes=[f"pings {[None if p is None else round(p, 1) for p in pings]} ms",
                      f"statuses {statuses}, uploads {uploads} Mbit/s, exit {done.returncode}"],
               extra={"rate_mbps": rate, "rtt_ms": rtt, "pings_ms": pings, "statuses": statuses,
                      "exit": done.returncode})
    f["goal"] = f"runs 2–3 within {PING_GOAL_FACTOR:g}× run 1's + {PING_GOAL_FLOOR_MS:g} ms"
    f["met"] = limit is not None and len(pings) == 3 and all(p is not None and p <= limit for p in pings[1:])
    bench.progress.step(f"back to back at {key or link_key(rate, rtt)}: pings {f['notes'][0]}, {f['notes'][1]}")
    return f


def _links(plan):
    for rate in plan.slow_rates_mbps:
        for rtt in plan.slow_rtts_ms:
            yield rate, rtt


def _link_figures(bench, link, server, iperf3, rate, rtt):
    plan = bench.plan
    link.configure(rtt)
    link.shape(rate, plan.slow_queue_ms, min_burst=BUCKET_BYTES)
    figures, uploads = [], []
    for ms in _lengths(plan):
        for mode in ("download", "upload"):
            try:
                runs, label = _measure(bench, link, server, iperf3, mode, ms, plan.slow_rounds)
            except BenchError as e:
                bench.failed(f"{mode} of {ms} ms at {link_key(rate, rtt)}", e)
                continue
            figures.append(_row(bench, link, mode, ms, runs, label))
            if mode == "upload":
                uploads += runs["tarvik library"]
    if uploads:
        figures.append(_end_figure(link, uploads))
    return figures


def expected_s(plan):
    links = [key for key in (link_key(r, d) for r, d in _links(plan)) if delayed._selected(key)]
    per_link = sum(2 * 2 * (ms / 1000 + 4) for ms in _lengths(plan)) * plan.slow_rounds
    b2b = sum(1 for rtt in plan.slow_rtts_ms if delayed._selected(b2b_key(plan.back_to_back_rate_mbps, rtt))) * 40
    bloated = sum(1 for link in plan.bloated_links if delayed._selected(bloat_key(*link))) * 90
    bloated += sum(1 for link in plan.bloated_back_to_back if delayed._selected(bloat_b2b_key(*link))) * 40
    return len(links) * per_link + (b2b if plan.back_to_back_rate_mbps else 0) + bloated


def run(bench):
    plan = bench.plan
    if not plan.slow_rates_mbps:
        bench.skip("the slow links", "the quick mode makes no delay element")
        return []
    if bench.iperf3() is None:
        bench.skip("the slow links", "iperf3 is not installed")
        return []
    bench.progress.begin(SECTION, expected_s=expected_s(plan))
    started = time.monotonic()
    run_id = os.environ.get("TARVIK_BENCH_RUN_ID", str(os.getpid()))
    remove_stale()
    figures = []
    try:
        with RoutedLink(run_id, bench.build_dir / SHIM, bench.log_dir) as link:
            with tarvik_server(bench, "tarvik-server-slow", SERVER_ADDRESS, [SERVER_PORT],
                               netns=link.server_ns) as server:
                iperf3 = iperf3_server(bench, SERVER_ADDRESS, IPERF3_PORT, netns=link.server_ns,
                                       name="iperf3-server-slow")
                iperf3.start()
                try:
                    for rate, rtt in _links(plan):
                        if delayed._selected(link_key(rate, rtt)):
                            figures += _link_figures(bench, link, server, iperf3, rate, rtt)
                    rate = plan.back_to_back_rate_mbps
                    for rtt in plan.slow_rtts_ms if rate else ():
                        if not delayed._selected(b2b_key(rate, rtt)):
                            continue
                        link.configure(rtt)
                        link.shape(rate, plan.slow_queue_ms, min_burst=BUCKET_BYTES)
                        try:
                            figures.append(_back_to_back(bench, link, rtt))
                        except (BenchError, subprocess.TimeoutExpired) as e:
                            bench.failed(f"back to back at {link_key(rate, rtt)}", e)
                    for rate, rtt, queue_ms in plan.bloated_links:
                        if delayed._selected(bloat_key(rate, rtt, queue_ms)):
                            try:
                                figures += _bloated_figures(bench, link, iperf3, rate, rtt, queue_ms)
                            except (BenchError, subprocess.TimeoutExpired) as e:
                                bench.failed(f"bloated {bloat_key(rate, rtt, queue_ms)}", e)
                        key = bloat_b2b_key(rate, rtt, queue_ms)
                        if (rate, rtt, queue_ms) in plan.bloated_back_to_back and delayed._selected(key):
                            link.configure(rtt)
                            link.shape(rate, queue_ms, min_burst=BUCKET_BYTES)
                            try:
                                figures.append(_back_to_back(bench, link, rtt, key, BLOATED_SECTION))
                            except (BenchError, subprocess.TimeoutExpired) as e:
                                bench.failed(f"back to back at {key}", e)
                finally:
                    iperf3.stop()
    except LinkError as e:
        bench.skip("the slow links", str(e))
    except BenchError as e:
        bench.failed("the slow links", e)
    # The settings belong to the slow end's block: a run of the bloated rows alone
    # leaves that block as it is.
    if any(f["section"] == SECTION for f in figures):
        figures.insert(0, _settings_figure(plan, time.monotonic() - started))
    return figures


def _settings_figure(plan, seconds):
    pattern = os.environ.get("TARVIK_BENCH_LINKS")
    notes = [f"router: tbf with a queue of {plan.slow_queue_ms} ms at the rate (at least two frames) and a bucket "
             f"of {BUCKET_BYTES} bytes; delay element as for the delayed links; cubic",
             f"lengths {', '.join(f'{ms / 1000:g} s' for ms in _lengths(plan))}, {plan.slow_rounds} round(s) "
             f"of each tool, alternately; ss readings every {POLL_S * 1000:.0f} ms",
             f"links selected: {pattern or 'all'}; this section took {seconds / 60:.1f} minutes"]
    return figure("accuracy.slow.settings", SECTION, "settings of the slow links", [side("settings", [], "")],
                  notes=notes, extra={"seconds": seconds, "links": pattern})
