"""One measurement by each client: the library, the minimal clients and iperf3. Each
returns a dict with "value" (the figure the client reports) and what the cost figures
need: the bytes moved and the CPU time of client and server."""

from processes import BenchError, CpuMeter, in_netns, run_tool

MBIT = 1e6
SLACK_S = 15.0  # Time limit of a client run beyond its own length.


def _transfer_outcome(value_mbps, bytes_moved, client, meter):
    return {
        "value": value_mbps,
        "bytes": bytes_moved,
        "client_cpu_s": client.cpu_s,
        "client_max_rss_kb": client.max_rss_kb,
        "server_cpu_s": meter.seconds,
        "wall_s": client.wall_s,
    }


def library_transfer(bench, server, mode, host, port, duration_ms, netns=None):
    """tarvik_download or tarvik_upload through the library."""
    cmd = in_netns(netns, [bench.need("library"), mode, host, str(port), str(duration_ms)])
    with CpuMeter(server) as meter:
        run = run_tool(cmd, duration_ms / 1000 + SLACK_S)
    mbps = run.data["result"]
    outcome = _transfer_outcome(mbps, mbps * MBIT / 8 * duration_ms / 1000, run, meter)
    # When the call returned, on the clock of time.monotonic().
    outcome["returned_at_s"] = run.data.get("returned_at_s")
    return outcome


def minimal_transfer(bench, server, mode, host, port, duration_ms, buffer_bytes=None):
    cmd = [bench.need("minimal_transfer"), mode, host, str(port), str(duration_ms)]
    if buffer_bytes is not None:
        cmd += ["--buffer", str(buffer_bytes)]
    with CpuMeter(server) as meter:
        run = run_tool(cmd, duration_ms / 1000 + SLACK_S)
    return _transfer_outcome(run.data["result"], run.data["bytes"], run, meter)


def iperf3_transfer(bench, server, mode, host, port, length_args, streams=1, netns=None):
    """One iperf3 test; "download" is iperf3 -R (the server sends). The figure is the
    receiver's, as iperf3 prints it on its "receiver" line."""
    cmd = [bench.iperf3(), "--client", host, "--port", str(port), *length_args, "--json",
           "--connect-timeout", "3000"]
    if mode == "download":
        cmd.append("--reverse")
    if streams > 1:
        cmd += ["--parallel", str(streams)]
    seconds = float(length_args[1]) if length_args[0] == "-t" else 5.0
    try:
        with CpuMeter(server) as meter:
            run = run_tool(in_netns(netns, cmd), seconds + SLACK_S, whole_json=True)
    except BenchError:
        # A failed test can leave iperf3's server waiting for it; start it afresh so
        # that a second try finds it free.
        server.restart()
        raise
    if "error" in run.data:
        server.restart()
        raise BenchError(f"iperf3: {run.data['error']}")
    end = run.data["end"]
    received = end["sum_received"]
    outcome = _transfer_outcome(received["bits_per_second"] / MBIT, received["bytes"], run, meter)
    outcome["sender_mbps"] = end["sum_sent"]["bits_per_second"] / MBIT
    outcome["stream_mbps"] = [s["receiver"]["bits_per_second"] / MBIT for s in end.get("streams", [])]
    return outcome


def library_ping(bench, server, host, port, probes):
    cmd = [bench.need("library"), "ping", host, str(port), str(probes)]
    run = run_tool(cmd, probes * 0.1 + SLACK_S)
    return {"value": run.data["result"], "jitter_ms": run.data["snapshot"].get("jitter_ms")}


def minimal_ping(bench, host, port, probes):
    run = run_tool([bench.need("minimal_probe"), host, str(port), str(probes)], probes * 0.1 + SLACK_S)
    return {"value": run.data["result"], "p50_ms": run.data["p50_ms"], "p99_ms": run.data["p99_ms"]}
