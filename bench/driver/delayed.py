"""Accuracy on delayed links: the library and iperf3's single stream, alternately, over
links of a set rate, round trip and loss between two network namespaces (a delay
element of vde_switch and wirefilter, tbf before it; see netns.DelayedLink). The truth
is the payload share of the configured rate. Before every test the run waits until the
machine's TCP memory is below tcp_mem[0], so that the load of others on the machine
does not push the windows into memory pressure.

TARVIK_BENCH_LINKS, a regular expression, selects the links by key (for example
"1000mbit" or "loss|short"), so that a long table can be run in parts.
"""

import json
import os
import re
import subprocess
import time
from pathlib import Path

from alternate import alternate, values
from clients import iperf3_transfer, library_transfer
from figures import figure, side
from netns import CLIENT_ADDRESS, SERVER_ADDRESS, DelayedLink, LinkError, payload_share, remove_stale
from processes import BenchError, in_netns
from servers import iperf3_server, tarvik_server

SECTION = "Accuracy on delayed links"
SERVER_PORT = 9000
IPERF3_PORT = 5201
CHECK_PORT = 5202
GOAL = 0.03
SHORT_GOAL = 0.05
STOCK_BUFFER_MAX = 212992
SHIM = "bench/libtarvik-bench-vde-buffers.so"
MEMORY_WAIT_S = 60
SYSCTLS = ("net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem", "net.core.rmem_max", "net.core.wmem_max",
           "net.ipv4.tcp_mem", "net.core.default_qdisc", "net.ipv4.tcp_available_congestion_control")


def link_key(rate, rtt, loss, congestion, stock=False):
    key = f"{rate}mbit.{rtt}ms"
    if loss:
        key += f".loss{loss:g}"
    key += f".{congestion}"
    if stock:
        key += ".stockbuf"
    return key


def _selected(key):
    pattern = os.environ.get("TARVIK_BENCH_LINKS")
    return pattern is None or re.search(pattern, key) is not None


def _read(path):
    return Path(path).read_text().strip()


def sysctls():
    return {name: " ".join(_read("/proc/sys/" + name.replace(".", "/")).split()) for name in SYSCTLS}


def _tcp_memory_pages():
    for line in _read("/proc/net/sockstat").splitlines():
        if line.startswith("TCP:"):
            fields = line.split()
            return int(fields[fields.index("mem") + 1])
    return 0


def wait_for_tcp_memory(bench):
    """Waits, at most MEMORY_WAIT_S, until the machine's TCP memory is below tcp_mem[0]."""
    low = int(_read("/proc/sys/net/ipv4/tcp_mem").split()[0])
    deadline = time.monotonic() + MEMORY_WAIT_S
    while _tcp_memory_pages() >= low:
        if time.monotonic() > deadline:
            bench.progress.step(f"TCP memory still at {_tcp_memory_pages()} pages (tcp_mem[0] {low})")
            return False
        time.sleep(0.5)
    return True


def _check_element(bench, link, rate, check):
    """UDP at 1.4 times the rate through the unshaped element, both ways, and the ping
    round trip: the element must carry more than the link and delay as configured."""
    notes, extra = [], {}
    link.shape(None)
    udp_rate = rate * 1.4
    for direction, flag in (("up", []), ("down", ["--reverse"])):
        cmd = [bench.iperf3(), "--client", SERVER_ADDRESS, "--port", str(CHECK_PORT), "--udp",
               "--bitrate", f"{udp_rate:g}M", "--length", "1448", "--window", "4M", "--time", "2",
               "--json", *flag]
        try:
            out = subprocess.run(in_netns(link.client_ns, cmd), capture_output=True, text=True, timeout=30)
            summary = json.loads(out.stdout)["end"]["sum"]
            extra[f"udp_{direction}_loss_percent"] = summary["lost_percent"]
            extra[f"udp_{direction}_mbps"] = summary["bits_per_second"] / 1e6
        except (ValueError, KeyError, subprocess.TimeoutExpired) as e:
            check.restart()
            extra[f"udp_{direction}_loss_percent"] = None
            notes.append(f"UDP check {direction} failed: {e}")
    ping = subprocess.run(in_netns(link.client_ns, ["ping", "-q", "-c", "10", "-i", "0.2", SERVER_ADDRESS]),
                          capture_output=True, text=True, timeout=30).stdout
    found = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/", ping)
    extra["ping_ms"] = float(found.group(2)) if found else None
    loss_text = "/".join("—" if extra[f"udp_{d}_loss_percent"] is None else f"{extra[f'udp_{d}_loss_percent']:.2f} %"
                         for d in ("up", "down"))
    notes.append(f"element: UDP at {udp_rate:g} Mbit/s lost {loss_text} (up/down), "
                 f"ping {extra['ping_ms'] if extra['ping_ms'] is not None else '—'} ms")
    link.shape(rate)
    return notes, extra


def _window_bounds(rtt_ms):
    """What the largest buffers that autotuning may reach allow one stream over the round
    trip: buffer x 8 / RTT (an upper bound; the kernel keeps part of a buffer for
    overhead)."""
    if not rtt_ms:
        return {}
    rmem = int(_read("/proc/sys/net/ipv4/tcp_rmem").split()[2])
    wmem = int(_read("/proc/sys/net/ipv4/tcp_wmem").split()[2])
    return {"receive": rmem * 8 / (rtt_ms / 1000) / 1e6, "send": wmem * 8 / (rtt_ms / 1000) / 1e6}


def window_notes(bounds, truth):
    """Which buffer maximum holds one stream below the payload share, in either
    direction: the sender's send buffer (tcp_wmem) and the receiver's receive buffer
    (tcp_rmem) both bound the window."""
    if not bounds:
        return []
    name, limit = min((("tcp_wmem", bounds["send"]), ("tcp_rmem", bounds["receive"])), key=lambda b: b[1])
    if limit >= truth:
        return []
    return [f"held by the buffers: {name} max / RTT allows at most {limit:,.0f} Mbit/s"]


def _measure(bench, link, server, iperf3, mode, ms, rounds, with_iperf3=True):
    def library():
        wait_for_tcp_memory(bench)
        return library_transfer(bench, server, mode, SERVER_ADDRESS, SERVER_PORT, ms, netns=link.client_ns)

    def reference():
        wait_for_tcp_memory(bench)
        return iperf3_transfer(bench, iperf3, mode, SERVER_ADDRESS, IPERF3_PORT,
                               ["-t", str(max(1, round(ms / 1000)))], netns=link.client_ns)

    sides = [("tarvik library", library)]
    label = "iperf3 -R" if mode == "download" else "iperf3"
    if with_iperf3:
        sides.append((label, reference))
    what = f"{mode}, {link_key(link.rate_mbps, link.rtt_ms, link.loss_percent, link.congestion)}"
    return alternate(bench, what, sides, rounds, lambda o: f"{o['value']:,.2f} Mbit/s"), label


def _judge(lib, ref, truth, tolerance):
    """Within tolerance of iperf3's receiver figure or above it; and within tolerance of
    the payload share of the rate wherever iperf3 is."""
    met = lib >= ref * (1 - tolerance)
    if abs(ref / truth - 1) <= tolerance:
        met = met and abs(lib / truth - 1) <= tolerance
    return met


def _link_figures(bench, link, server, iperf3, stock, element_notes, element_extra):
    plan = bench.plan
    rate, rtt = link.rate_mbps, link.rtt_ms
    truth = rate * payload_share(link.mtu)
    key = link_key(rate, rtt, link.loss_percent, link.congestion, stock)
    bounds = _window_bounds(rtt)
    figures = []
    for mode in ("download", "upload"):
        runs, label = _measure(bench, link, server, iperf3, mode, plan.delayed_ms, plan.delayed_rounds)
        lib = side("tarvik library", values(runs["tarvik library"]), "Mbit/s")
        ref = side(label, values(runs[label]), "Mbit/s")
        notes = [f"payload share of the rate {truth:.1f} Mbit/s",
                 f"tarvik {lib['median'] / truth - 1:+.1%}, {label} {ref['median'] / truth - 1:+.1%} of it"]
        notes += window_notes(bounds, truth)
        if stock:
            notes.append(f"net.core.rmem_max/wmem_max at {STOCK_BUFFER_MAX}")
        if mode == "download":
            notes += element_notes
        loss = f", {link.loss_percent:g} % loss" if link.loss_percent else ""
        title = (f"{mode}, {rate} Mbit/s, {rtt} ms RTT{loss}, {link.congestion}"
                 + (", stock rmem_max/wmem_max" if stock else ""))
        f = figure(f"accuracy.delayed.{mode}.{key}", SECTION, title, [lib, ref], ratio=(0, 1), notes=notes,
                   extra={"rate_mbps": rate, "rtt_ms": rtt, "loss_percent": link.loss_percent,
                          "congestion": link.congestion, "stock_buffers": stock, "truth_mbps": truth,
                          "window_bounds_mbps": bounds, **element_extra})
        f["goal"] = f"≥ iperf3 − {GOAL:.0%}; within {GOAL:.0%} of the payload share where iperf3 is"
        f["met"] = _judge(lib["median"], ref["median"], truth, GOAL) if lib["n"] and ref["n"] else False
        figures.append(f)
    return figures


def _links(plan):
    for rate, rtt, loss, congestion in plan.delayed_links:
        yield rate, rtt, loss, congestion, False
    for rate, rtt, loss, congestion in plan.stock_buffer_links:
        yield rate, rtt, loss, congestion, True


def _set_buffer_max(value):
    for name in ("rmem_max", "wmem_max"):
        Path(f"/proc/sys/net/core/{name}").write_text(f"{value}\n")


def _run_links(bench, link, server, iperf3, check):
    figures = []
    checked = {}
    original = {name: _read(f"/proc/sys/net/core/{name}") for name in ("rmem_max", "wmem_max")}
    for rate, rtt, loss, congestion, stock in _links(bench.plan):
        key = link_key(rate, rtt, loss, congestion, stock)
        if not _selected(key):
            continue
        link.configure(rtt, loss, congestion)
        element = (rate, rtt, loss)
        if element not in checked:
            checked[element] = _check_element(bench, link, rate, check)
        link.shape(rate)
        try:
            if stock:
                _set_buffer_max(STOCK_BUFFER_MAX)
            figures += _link_figures(bench, link, server, iperf3, stock, *checked[element])
        finally:
            if stock:
                for name, value in original.items():
                    Path(f"/proc/sys/net/core/{name}").write_text(value + "\n")
    return figures


def _short_uploads(bench, link, server):
    plan = bench.plan
    figures = []
    rate, rtt = plan.short_upload_rate_mbps, plan.short_upload_rtt_ms
    keys = [(ms, f"short.{rate}mbit.{rtt}ms.{ms}ms") for ms in plan.short_upload_ms]
    keys = [(ms, key) for ms, key in keys if _selected(key)]
    if not keys:
        return figures
    link.configure(rtt, 0, "cubic")
    link.shape(rate)
    truth = rate * payload_share(link.mtu)
    for ms, key in keys:
        runs, _ = _measure(bench, link, server, None, "upload", ms, plan.short_upload_rounds, with_iperf3=False)
        lib = side("tarvik library", values(runs["tarvik library"]), "Mbit/s")
        f = figure(f"accuracy.delayed.{key}", SECTION, f"upload of {ms / 1000:g} s, {rate} Mbit/s, {rtt} ms RTT",
                   [lib], notes=[f"payload share of the rate {truth:.2f} Mbit/s",
                                 f"tarvik {lib['median'] / truth - 1:+.1%} of it"],
                   extra={"rate_mbps": rate, "rtt_ms": rtt, "duration_ms": ms, "truth_mbps": truth})
        f["goal"] = f"within {SHORT_GOAL:.0%} of the payload share"
        f["met"] = abs(lib["median"] / truth - 1) <= SHORT_GOAL
        figures.append(f)
    return figures


def _settings_figure(link):
    notes = [f"{name} = {value}" for name, value in sysctls().items()]
    notes.append(f"in the namespaces: net.unix.max_dgram_qlen = {link.unix_queue}, tap txqueuelen {link.tap_queue}, "
                 f"MTU {link.mtu}; vde_switch on CPU {link.cpus[0]}, wirefilter on CPU {link.cpus[1]}")
    return figure("accuracy.delayed.settings", SECTION, "settings in force for the delayed links",
                  [side("sysctls", [], "")], notes=notes, extra=sysctls())


def run(bench):
    plan = bench.plan
    if not plan.delayed_links and not plan.short_upload_ms:
        bench.skip("the delayed links", "the quick mode makes no delay element")
        return []
    if bench.iperf3() is None:
        bench.skip("the delayed links", "iperf3 is not installed")
        return []
    links = sum(1 for link in _links(plan) if _selected(link_key(*link)))
    shorts = sum(1 for ms in plan.short_upload_ms
                 if _selected(f"short.{plan.short_upload_rate_mbps}mbit.{plan.short_upload_rtt_ms}ms.{ms}ms"))
    if not links and not shorts:
        return []  # A selection of other links (the slow ones) only.
    bench.progress.begin(SECTION, expected_s=links * 2 * plan.delayed_rounds * 2 * (plan.delayed_ms / 1000 + 2))
    run_id = os.environ.get("TARVIK_BENCH_RUN_ID", str(os.getpid()))
    remove_stale()
    figures = []
    try:
        with DelayedLink(run_id, bench.build_dir / SHIM, bench.log_dir) as link:
            figures.append(_settings_figure(link))
            bench.progress.step("; ".join(figures[0]["notes"]))
            with tarvik_server(bench, "tarvik-server-delayed", SERVER_ADDRESS, [SERVER_PORT],
                               netns=link.server_ns) as server:
                iperf3 = iperf3_server(bench, SERVER_ADDRESS, IPERF3_PORT, netns=link.server_ns,
                                       name="iperf3-server-delayed")
                check = iperf3_server(bench, SERVER_ADDRESS, CHECK_PORT, netns=link.server_ns,
                                      name="iperf3-server-element-check")
                iperf3.start()
                check.start()
                try:
                    figures += _run_links(bench, link, server, iperf3, check)
                    figures += _short_uploads(bench, link, server)
                finally:
                    iperf3.stop()
                    check.stop()
    except LinkError as e:
        bench.skip("the delayed links", str(e))
    except BenchError as e:
        bench.failed("the delayed links", e)
    return figures
