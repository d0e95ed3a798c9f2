"""Latency: tarvik_ping against the minimal probe loop (the floor of the protocol on this
machine), and the server's share of it: the same minimal loop against tarvik-server and
against the simplest blocking server of the protocol."""

from alternate import alternate, values
from clients import library_ping, minimal_ping
from figures import figure, ratio_median, side
from processes import free_ports
from servers import blocking_server, tarvik_server

SECTION = "Latency on loopback"
HOST = "127.0.0.1"


def run(bench):
    plan = bench.plan
    probes = plan.ping_probes
    bench.progress.begin(SECTION, expected_s=plan.latency_rounds * 2 * (probes * 0.0002 + 0.05)
                         + plan.server_share_rounds * (probes * 0.003 + 0.3))
    server_port, blocking_port = free_ports(2)
    judged = not plan.quick
    unit = "ms per probe"
    figures = []
    with tarvik_server(bench, "tarvik-server-latency", HOST, [server_port]) as server:
        runs = alternate(bench, f"{probes} probes", [
            ("tarvik_ping", lambda: library_ping(bench, server, HOST, server_port, probes)),
            ("minimal loop", lambda: minimal_ping(bench, HOST, server_port, probes)),
        ], plan.latency_rounds, lambda o: f"mean {o['value']:.4f} ms")
        f = figure("latency.ping.vs_minimal", SECTION,
                   f"mean probe time: tarvik_ping vs minimal loop ({probes} probes)",
                   [side("tarvik_ping", values(runs["tarvik_ping"]), unit),
                    side("minimal loop", values(runs["minimal loop"]), unit)], ratio=(0, 1), goal="≤ 1.10×")
        f["met"] = ratio_median(f) <= 1.10 if judged else None
        f["extra"]["jitter_ms"] = values(runs["tarvik_ping"], "jitter_ms")
        f["extra"]["minimal_p99_ms"] = values(runs["minimal loop"], "p99_ms")
        figures.append(f)

        if bench.program("blocking_server") is None:
            bench.skip("the server's share of the latency", "tarvik-blocking-server is not built")
            return figures
        # The server's share: the same minimal loop against each server in turn.
        with blocking_server(bench, HOST, blocking_port):
            runs = alternate(bench, "server's share", [
                ("tarvik-server", lambda: minimal_ping(bench, HOST, server_port, probes)),
                ("blocking server", lambda: minimal_ping(bench, HOST, blocking_port, probes)),
            ], plan.server_share_rounds, lambda o: f"mean {o['value']:.4f} ms")
    f = figure("latency.server_share", SECTION,
               f"server's share: minimal loop against tarvik-server vs the simplest blocking server",
               [side("tarvik-server", values(runs["tarvik-server"]), unit),
                side("blocking server", values(runs["blocking server"]), unit)], ratio=(0, 1), goal="≤ 1.00×")
    f["met"] = ratio_median(f) <= 1.0 if judged else None
    figures.append(f)
    return figures
