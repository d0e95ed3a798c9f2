"""An honest download over a fast distant line beside never-read floods on the server's
own loopback: the rate of `tarvik -t download -d 10s --no-loaded-latency` from the client's
side of a netns.RoutedLink (RATE Mbit/s, RTT ms, a 100 ms router queue), quiet, beside
2000 never-read downloads from 32 loopback addresses and beside 300 from 300 (the
stress program's hold mode, in the server's namespace, against its 127.0.0.1), and
iperf3 -R on the same link as the quiet reference. One JSON line per row.

    python3 bench/driver/distant_flood.py BUILD_DIR SERVER_PROGRAM [RATE [RTT [ROUNDS [ROWS]]]]

ROWS: comma-separated of iperf, quiet, COUNTxSOURCES (default iperf,quiet,2000x32,300x300).
Root and vde are needed; run it under the benchmark lock. The namespaces are named by
TARVIK_BENCH_NETNS_PREFIX and the pid, and removed on every way out."""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

PORT = 9000
HOLD_MS = 20000  # longer than a row: the flood is stopped when the download ends


def main():
    build, server_program = sys.argv[1], sys.argv[2]
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 200.0
    rtt = float(sys.argv[4]) if len(sys.argv) > 4 else 40.0
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    rows = (sys.argv[6] if len(sys.argv) > 6 else "iperf,quiet,2000x32,300x300").split(",")
    tarvik = os.path.join(build, "cli", "tarvik")
    stress = os.path.join(build, "bench", "tarvik-bench-server-stress")
    shim = os.path.join(build, "bench", "libtarvik-bench-vde-buffers.so")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # 2000 downloads and more
    logs = tempfile.TemporaryDirectory(prefix="tarvik-distant-flood-")
    link = netns.RoutedLink(os.getpid(), shim, logs.name)
    server = None
    try:
        link.create()
        link.configure(rtt)
        link.shape(rate, 100)
        with open(os.path.join(logs.name, "server.log"), "w") as log:
            server = subprocess.Popen(
                ["ip", "netns", "exec", link.server_ns, server_program, "-l",
                 f"{netns.SERVER_ADDRESS},127.0.0.1", "-p", str(PORT), "--count-loopback", "--quiet"],
                stdout=log, stderr=log)
        time.sleep(1)
        for round_index in range(rounds):
            for row in rows:
                link.wait_until_quiet(1.0, 30)
                figure = {"row": row, "round": round_index, "rate_mbps": rate, "rtt_ms": rtt}
                if row == "iperf":
                    figure["mbps"] = iperf_download(link)
                else:
                    figure.update(honest_download(link, tarvik, stress, row))
                print(json.dumps(figure), flush=True)
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        link.remove()
        logs.cleanup()


def iperf_download(link):
    listener = subprocess.Popen(["ip", "netns", "exec", link.server_ns, "iperf3", "-s", "-1", "-p", "5201"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        result = subprocess.run(["ip", "netns", "exec", link.client_ns, "iperf3", "-c", netns.SERVER_ADDRESS,
                                 "-p", "5201", "-R", "-t", "10", "-J"], capture_output=True, text=True, timeout=60)
        return round(json.loads(result.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6, 1)
    finally:
        listener.wait(timeout=10)


def honest_download(link, tarvik, stress, row):
    flood = None
    if row != "quiet":
        count, sources = row.split("x")
        flood = subprocess.Popen(
            ["ip", "netns", "exec", link.server_ns, stress, "hold", "--port", str(PORT), "--count", count,
             "--sources", "0" if count == sources else sources, "--hold-ms", str(HOLD_MS)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(4)  # the flood in place
    try:
        result = subprocess.run(
            ["ip", "netns", "exec", link.client_ns, tarvik, f"{netns.SERVER_ADDRESS}:{PORT}", "-t", "download",
             "-d", "10s", "--no-loaded-latency", "-f", "json"], capture_output=True, text=True, timeout=60)
    finally:
        if flood is not None:
            flood.terminate()
            flood.wait(timeout=30)
    try:
        record = json.loads(result.stdout)
    except json.JSONDecodeError:
        return {"error": (result.stdout + result.stderr)[-400:]}
    return {"mbps": record.get("download_mbps"), "status": record.get("status")}


if __name__ == "__main__":
    main()
