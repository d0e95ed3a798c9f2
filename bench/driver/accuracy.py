"""Accuracy against a known truth: a link shaped by tbf to a set rate, measured by the
library and by iperf3 side by side; and the server's own rate cap on loopback."""

import os

import delayed
import slow_end
from alternate import alternate, values
from clients import iperf3_transfer, library_transfer
from figures import figure, side
from netns import CLIENT_ADDRESS, SERVER_ADDRESS, LinkError, ShapedLink, payload_share, remove_stale
from processes import free_ports
from servers import iperf3_server, tarvik_server

SECTION = "Accuracy against a known rate"
SERVER_PORT = 9000
IPERF3_PORT = 5201
GOAL_ERROR = 0.02


def _error(measured, truth):
    return measured / truth - 1


def _shaped_runs(bench, link, server, iperf3, mode, rounds):
    plan = bench.plan
    ms = plan.accuracy_ms
    sides = [("tarvik library", lambda: library_transfer(bench, server, mode, SERVER_ADDRESS, SERVER_PORT, ms,
                                                         netns=link.client_ns))]
    if iperf3 is not None:
        sides.append(("iperf3", lambda: iperf3_transfer(bench, iperf3, mode, SERVER_ADDRESS, IPERF3_PORT,
                                                        plan.iperf3_length(ms / 1000), netns=link.client_ns)))
    what = f"{mode} at {link.rate_mbps} Mbit/s, MTU {link.mtu}"
    return sides, alternate(bench, what, sides, rounds, lambda o: f"{o['value']:,.2f} Mbit/s")


def _shaped_figure(bench, link, mode, sides, runs, judged):
    rate = link.rate_mbps
    share = payload_share(link.mtu)
    figure_sides, notes, errors = [], [], {}
    for label, _ in sides:
        s = side(label, values(runs[label]), "Mbit/s")
        figure_sides.append(s)
        errors[label] = _error(s["median"], rate)
        notes.append(f"{label} {errors[label]:+.2%}")
    notes.append(f"headers leave {share:.2%} of the rate to payload ({_error(rate * share, rate):+.2%})")
    f = figure(f"accuracy.{mode}.{rate}mbps.mtu{link.mtu}", SECTION,
               f"{mode}, link shaped to {rate} Mbit/s (tbf, MTU {link.mtu})", figure_sides,
               ratio=(0, 1) if len(figure_sides) > 1 else None, notes=notes,
               extra={"rate_mbps": rate, "mtu": link.mtu, "error": errors, "payload_share": share})
    if mode == "download" and link.mtu == bench.plan.accuracy_mtu:
        f["goal"] = f"within {GOAL_ERROR:.0%} of the rate"
        f["met"] = abs(errors["tarvik library"]) <= GOAL_ERROR if judged else None
    elif mode == "upload":
        f["goal"] = "report the error"
    return f


def _shaped_link(bench):
    plan = bench.plan
    run_id = os.environ.get("TARVIK_BENCH_RUN_ID", str(os.getpid()))
    remove_stale()
    figures = []
    with ShapedLink(run_id, plan.accuracy_mtu) as link:
        with tarvik_server(bench, "tarvik-server-shaped", SERVER_ADDRESS, [SERVER_PORT],
                           netns=link.server_ns) as server:
            iperf3 = None
            if bench.iperf3() is not None:
                iperf3 = iperf3_server(bench, SERVER_ADDRESS, IPERF3_PORT, netns=link.server_ns,
                                       name="iperf3-server-shaped")
                iperf3.start()
            try:
                for rate in plan.accuracy_rates_mbps:
                    link.shape(rate)
                    for mode in ("download", "upload"):
                        sides, runs = _shaped_runs(bench, link, server, iperf3, mode, plan.accuracy_rounds)
                        figures.append(_shaped_figure(bench, link, mode, sides, runs, not plan.quick))
                if plan.header_check_mtu and plan.accuracy_rates_mbps:
                    # The same download over standard Ethernet frames, to show what the
                    # headers take from a goodput figure.
                    link.set_mtu(plan.header_check_mtu)
                    link.shape(min(plan.accuracy_rates_mbps))
                    sides, runs = _shaped_runs(bench, link, server, iperf3, "download", 1)
                    figures.append(_shaped_figure(bench, link, "download", sides, runs, not plan.quick))
            finally:
                if iperf3 is not None:
                    iperf3.stop()
    return figures


def _rate_cap(bench):
    plan = bench.plan
    figures = []
    for cap in plan.cap_rates_mbps:
        (port,) = free_ports(1)
        with tarvik_server(bench, f"tarvik-server-cap{cap}", "127.0.0.1", [port],
                           extra=["--rate-cap-mbps", str(cap)]) as server:
            for mode in ("download", "upload"):
                label = "tarvik library"
                sides = [(label, lambda m=mode: library_transfer(bench, server, m, "127.0.0.1", port, plan.cap_ms))]
                runs = alternate(bench, f"{mode} against a cap of {cap} Mbit/s", sides, plan.cap_rounds,
                                 lambda o: f"{o['value']:,.2f} Mbit/s")
                s = side(label, values(runs[label]), "Mbit/s")
                error = _error(s["median"], cap)
                figures.append(figure(f"accuracy.cap.{mode}.{cap}mbps", SECTION,
                                      f"{mode}, server's rate cap at {cap} Mbit/s (loopback)", [s],
                                      notes=[f"error {error:+.2%}"], extra={"cap_mbps": cap, "error": error}))
    return figures


def run(bench):
    plan = bench.plan
    shaped_s = len(plan.accuracy_rates_mbps) * 2 * plan.accuracy_rounds * 2 * plan.accuracy_ms / 1000
    cap_s = len(plan.cap_rates_mbps) * 2 * plan.cap_rounds * plan.cap_ms / 1000
    bench.progress.begin(SECTION, expected_s=shaped_s + cap_s + 20)
    figures = []
    if os.environ.get("TARVIK_BENCH_LINKS"):
        # A selection of delayed and slow links: a part of the long table, run on its own.
        return delayed.run(bench) + slow_end.run(bench)
    if not plan.accuracy_rates_mbps:
        bench.skip("the shaped link", "the quick mode makes no network namespaces")
    else:
        try:
            figures += _shaped_link(bench)
        except LinkError as e:
            bench.skip("the shaped link", str(e))
    figures += _rate_cap(bench)
    figures += delayed.run(bench)
    figures += slow_end.run(bench)
    return figures
