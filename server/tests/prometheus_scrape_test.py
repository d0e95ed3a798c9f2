#!/usr/bin/env python3
"""A real Prometheus scrapes a real tarvik-server: probes, a download and an upload
on the test port, then their counts read back through Prometheus's query API.

Both run on loopback, Prometheus with a storage folder of its own and a 1 s scrape
interval; every wait is bounded, and both are stopped on every path.

    TARVIK_SERVER=PROGRAM prometheus_scrape_test.py   (CTest sets it, and PYTHONPATH)
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from loopback_peers import real_server

PROBES = 7
UPLOAD = 2 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def exchanges(port):
    for _ in range(PROBES):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(b"P12345678")
            reply = b""
            while len(reply) < 8:
                part = c.recv(8 - len(reply))
                assert part, "probe reply cut short"
                reply += part
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.sendall(b"D")
        got = 0
        while got < 1 << 20:
            part = c.recv(65536)
            assert part, "download cut short"
            got += len(part)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.sendall(b"U" + b"z" * UPLOAD)
        c.shutdown(socket.SHUT_WR)
        while c.recv(65536):
            pass


def query(api_port, expr):
    url = f"http://127.0.0.1:{api_port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.load(r)
    except OSError:
        return None
    result = body.get("data", {}).get("result", [])
    return float(result[0]["value"][1]) if result else None


def main():
    work = tempfile.mkdtemp(prefix="tarvik-prometheus-")
    server = prometheus = None
    try:
        server = real_server("--workers", "2", "--metrics", "127.0.0.1:0").start()
        port = server.port
        metrics_port = server.metrics_port()
        assert port and metrics_port, "the server did not start:\n" + server.output()

        api_port = free_port()
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: tarvik-server\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{metrics_port}']\n")
        prometheus = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={work}/data",
             f"--web.listen-address=127.0.0.1:{api_port}", "--log.level=warn"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "prometheus.log"), "w"))
        wait_for("Prometheus to scrape the server",
                 lambda: query(api_port, 'up{job="tarvik-server"}') == 1.0, 60)

        exchanges(port)
        probes = 'tarvik_server_connections_total{exchange="probe",end="done"}'
        wait_for(f"{PROBES} probes counted",
                 lambda: query(api_port, probes) == PROBES, 30)
        assert query(api_port, 'tarvik_server_connections_total{exchange="upload",end="done"}') == 1
        assert query(api_port, 'tarvik_server_bytes_total{direction="received"}') == UPLOAD
        # What the download's client acknowledged: all it read but for the last segments,
        # whose acknowledgement may still be delayed when the connection closes.
        assert query(api_port, 'tarvik_server_bytes_total{direction="sent"}') >= (1 << 20) + 8 * PROBES - (256 << 10)
        assert query(api_port, "tarvik_server_probe_seconds_count") == PROBES
        assert query(api_port, "sum(tarvik_server_connections_total{exchange=\"download\"})") == 1
        assert query(api_port, "process_open_fds") > 0
        print("Prometheus read the counts back:", PROBES, "probes, a download and an upload")
    finally:
        if prometheus is not None and prometheus.poll() is None:
            prometheus.terminate()
            try:
                prometheus.wait(timeout=10)
            except subprocess.TimeoutExpired:
                prometheus.kill()
                prometheus.wait()
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
