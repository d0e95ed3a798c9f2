"""Throughput on loopback: the library's download and upload against tarvik-server, set
beside iperf3's single stream in the same direction and beside the minimal client of the
same exchange against the same server. The same runs give the CPU cost per GB."""

from alternate import alternate, values
from clients import iperf3_transfer, library_transfer, minimal_transfer
from figures import figure, ratio_median, side
from processes import free_ports
from servers import iperf3_server, tarvik_server

SECTION = "Throughput on loopback"
HOST = "127.0.0.1"
GB = 1e9


def _cpu_per_gb(outcomes, key):
    return [o[key] / (o["bytes"] / GB) for o in outcomes if o["bytes"] > 0]


def _direction(bench, mode, server, iperf3, server_port, iperf3_port):
    plan = bench.plan
    ms = plan.transfer_ms
    sides = [
        ("tarvik library", lambda: library_transfer(bench, server, mode, HOST, server_port, ms)),
        ("minimal client", lambda: minimal_transfer(bench, server, mode, HOST, server_port, ms)),
    ]
    reference = "iperf3 -R" if mode == "download" else "iperf3"
    if iperf3 is not None:
        sides.append((reference, lambda: iperf3_transfer(bench, iperf3, mode, HOST, iperf3_port,
                                                         plan.iperf3_length(ms / 1000))))
    runs = alternate(bench, mode, sides, plan.transfer_rounds, lambda o: f"{o['value']:,.0f} Mbit/s")

    judged = not plan.quick
    unit = "Mbit/s"
    lib = side("tarvik library", values(runs["tarvik library"]), unit)
    minimal = side("minimal client", values(runs["minimal client"]), unit)
    out = []
    if iperf3 is not None:
        ref = side(reference, values(runs[reference]), unit)
        f = figure(f"throughput.{mode}.vs_iperf3", SECTION, f"{mode}: library vs {reference} (one stream)",
                   [lib, ref], ratio=(0, 1), goal="≥ 1.20×")
        f["met"] = ratio_median(f) >= 1.2 if judged else None
        f["extra"]["iperf3_sender_mbps"] = values(runs[reference], "sender_mbps")
        out.append(f)
    f = figure(f"throughput.{mode}.vs_minimal", SECTION, f"{mode}: library vs minimal client, same server",
               [lib, minimal], ratio=(0, 1), goal="≥ 0.90× (within 10%)")
    f["met"] = ratio_median(f) >= 0.9 if judged else None
    out.append(f)

    # Cost per GB moved, from the same runs.
    client_sides = [side("tarvik library", _cpu_per_gb(runs["tarvik library"], "client_cpu_s"), "CPU s/GB"),
                    side("minimal client", _cpu_per_gb(runs["minimal client"], "client_cpu_s"), "CPU s/GB")]
    server_sides = [side("tarvik-server", _cpu_per_gb(runs["tarvik library"], "server_cpu_s"), "CPU s/GB")]
    if iperf3 is not None:
        client_sides.append(side(f"{reference} client", _cpu_per_gb(runs[reference], "client_cpu_s"), "CPU s/GB"))
        server_sides.append(side("iperf3 server", _cpu_per_gb(runs[reference], "server_cpu_s"), "CPU s/GB"))
    out.append(figure(f"cost.{mode}.client_cpu_per_gb", "Cost", f"{mode}: client CPU per GB moved",
                      client_sides, ratio=(0, 2) if iperf3 is not None else (0, 1)))
    out.append(figure(f"cost.{mode}.server_cpu_per_gb", "Cost", f"{mode}: server CPU per GB moved",
                      server_sides, ratio=(0, 1) if iperf3 is not None else None))
    peak = [o["client_max_rss_kb"] / 1024 for o in runs["tarvik library"]]
    out.append(figure(f"cost.{mode}.client_peak_memory", "Cost", f"{mode}: client peak memory (whole process)",
                      [side("tarvik library", peak, "MiB")] +
                      ([side(f"{reference} client", [o["client_max_rss_kb"] / 1024 for o in runs[reference]], "MiB")]
                       if iperf3 is not None else [])))
    return out


def run(bench):
    plan = bench.plan
    rounds = plan.transfer_rounds
    bench.progress.begin(SECTION, expected_s=2 * rounds * 3 * (plan.transfer_ms / 1000 + 0.2))
    server_port, iperf3_port = free_ports(2)
    figures = []
    with tarvik_server(bench, "tarvik-server-throughput", HOST, [server_port]) as server:
        iperf3 = None
        if bench.iperf3() is None:
            bench.skip("iperf3 comparisons", "iperf3 is not installed (bash scripts/install-deps bench)")
        else:
            iperf3 = iperf3_server(bench, HOST, iperf3_port)
            iperf3.start()
        try:
            for mode in ("download", "upload"):
                figures += _direction(bench, mode, server, iperf3, server_port, iperf3_port)
        finally:
            if iperf3 is not None:
                iperf3.stop()
    return figures
