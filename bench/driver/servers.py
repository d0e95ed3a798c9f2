"""Command lines of the servers that the benchmarks run: tarvik-server, the simplest
blocking server of the same protocol, and iperf3's server."""

from processes import Server


def tarvik_server(bench, name, host, ports, workers=None, extra=(), netns=None):
    cmd = [bench.need("server"), "--listen", host, "--port", ",".join(map(str, ports)), "--quiet"]
    if workers is not None:
        cmd += ["--workers", str(workers)]
    cmd += list(extra)
    return Server(name, cmd, ports, bench.log_dir, netns=netns)


def blocking_server(bench, host, port):
    cmd = [bench.need("blocking_server"), "--listen", host, "--port", str(port)]
    return Server("tarvik-blocking-server", cmd, [port], bench.log_dir)


def iperf3_server(bench, host, port, netns=None, name="iperf3-server"):
    # One server serves one test at a time and stays up for the next one.
    cmd = [bench.iperf3(), "--server", "--bind", host, "--port", str(port)]
    return Server(name, cmd, [port], bench.log_dir, netns=netns)
