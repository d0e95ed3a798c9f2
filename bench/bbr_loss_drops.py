#!/usr/bin/env python3
"""Downloads over the delayed link at 100 Mbit/s, 80 ms, 1 % loss each way, BBR: what
the link's download queue (the tbf before the delay element) drops for a tarvik-server
that has already served many downloads ("used"), for one started just before the run
("fresh") and for iperf3 -R. Needs root; the link (bench/driver/netns.py's DelayedLink)
is made here and removed at the end.

    flock /tmp/tarvik-bench.lock taskset -c 10-14 bench/bbr_loss_drops.py [BUILD_DIR] [ROUNDS] [SECONDS]

USED_DOWNLOADS (default 400) short downloads of 20 at a time go to the used server
first, over the same link without delay, loss or shaping; BUFFER sets the
receiver's socket buffers and QUEUE_MS the download queue (below). One JSON line per server and
round: Mbit/s, the queue's drops, and the server's `ss -tin` line at mid-run.
"""

import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "driver"))
import netns  # noqa: E402

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
used_downloads = int(os.environ.get("USED_DOWNLOADS", "400"))
# The receiver's socket buffers: 0 (the default) leaves them to the kernel's autotuning,
# as iperf3's client has them; 1048576 is what the library asks for on loopback.
buffer = int(os.environ.get("BUFFER", "0"))
# The queue of the link's download direction in ms at the rate (the link's own: 20).
queue_ms = float(os.environ.get("QUEUE_MS", "20"))
RATE, RTT_MS, LOSS = 100, 80, 1.0
server_bin = build / "server/tarvik-server"
load_bin = build / "bench/tarvik-bench-download-load"
shim = build / "bench/libtarvik-bench-vde-buffers.so"
ADDRESS = netns.SERVER_ADDRESS


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *map(str, cmd)]


def tap_drops(link):
    out = subprocess.run(in_ns(link.server_ns, "tc", "-s", "qdisc", "show", "dev", link.server_dev),
                         capture_output=True, text=True, timeout=20).stdout
    found = re.search(r"dropped (\d+)", out)
    return int(found.group(1)) if found else 0


def start_server(link, port, log):
    proc = subprocess.Popen(in_ns(link.server_ns, server_bin, "--listen", ADDRESS, "--port", port,
                                  "--workers", 1, "--quiet"), stdout=log, stderr=log)
    for _ in range(100):
        if subprocess.run(in_ns(link.server_ns, "ss", "-Hltn", f"sport = :{port}"),
                          capture_output=True, text=True, timeout=20).stdout.strip():
            return proc
        time.sleep(0.05)
    raise SystemExit(f"the server on port {port} did not start")


def run(link, name, round_, port):
    drops_before = tap_drops(link)
    server = None
    if name == "iperf3":
        server = subprocess.Popen(in_ns(link.server_ns, "iperf3", "-s", "-1", "-B", ADDRESS, "-p", port),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.run(in_ns(link.server_ns, "ss", "-Hltn", f"sport = :{port}"),
                              capture_output=True, text=True, timeout=20).stdout.strip():
                break
            time.sleep(0.05)
        cmd = in_ns(link.client_ns, "iperf3", "-c", ADDRESS, "-p", port, "-R", "-t", seconds, "-J")
    else:
        cmd = in_ns(link.client_ns, load_bin, ADDRESS, port, "--streams", 1,
                    "--duration-ms", seconds * 1000, "--warmup-ms", 0, "--buffer", buffer)
    client = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    time.sleep(seconds / 2)
    ss = subprocess.run(in_ns(link.server_ns, "ss", "-Htin", f"sport = :{port}"),
                        capture_output=True, text=True, timeout=20).stdout
    out, _ = client.communicate(timeout=seconds + 60)
    if server is not None:
        server.wait(timeout=30)
    if name == "iperf3":
        mbps = json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6
    else:
        mbps = json.loads(out.strip().splitlines()[-1])["result"] * 1e3
    drops = tap_drops(link) - drops_before
    ss = " ".join(ss.split())
    fields = {k: v for k, v in re.findall(r"\b(pacing_rate|delivery_rate|cwnd|notsent|send|"
                                          r"snd_wnd|unacked|retrans|rtt|bbr|minrtt)[: ]([^ ]+)", ss)}
    print(json.dumps({"server": name, "round": round_, "mbps": round(mbps, 2), "drops": drops,
                      "ss": fields}), flush=True)
    time.sleep(2)  # what is still queued drains at the rate


def main():
    log = open("/tmp/bbr_loss_drops.%d.log" % os.getpid(), "ab")
    run_id = f"{os.getpid()}"
    with netns.DelayedLink(run_id, shim, "/tmp/bbr_loss_drops.%d" % os.getpid()) as link:
        procs = []
        try:
            link.configure(0, 0.0, "bbr")
            used = start_server(link, 9100, log)
            procs.append(used)
            for _ in range(max(1, used_downloads // 20)):
                subprocess.run(in_ns(link.client_ns, load_bin, ADDRESS, 9100, "--streams", 20,
                                     "--duration-ms", 300, "--warmup-ms", 0),
                               stdout=subprocess.DEVNULL, timeout=60, check=False)
            link.configure(RTT_MS, LOSS, "bbr")
            link.shape(RATE)
            burst = max(32768, int(RATE * 1e6 / 8 * 0.002))
            link._tc(link.server_ns, "qdisc", "replace", "dev", link.server_dev, "root", "tbf",
                     "rate", f"{RATE}mbit", "burst", str(burst), "latency", f"{queue_ms:g}ms")
            for round_ in range(1, rounds + 1):
                run(link, "used", round_, 9100)
                fresh = start_server(link, 9200 + round_, log)
                procs.append(fresh)
                run(link, "fresh", round_, 9200 + round_)
                run(link, "iperf3", round_, 9300 + round_)
        finally:
            for p in procs:
                p.terminate()
            for p in procs:
                p.wait(timeout=10)


if __name__ == "__main__":
    main()
