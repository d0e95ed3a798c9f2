#!/usr/bin/env python3
"""A real Prometheus scrapes a real tarvik-server: probes, a download and an upload
on the test port, then their counts read back through Prometheus's query API; and a
second, capped server whose running download Prometheus sees counted while it runs.

They run on loopback, Prometheus with a storage folder of its own and a 1 s scrape
interval; every wait is bounded, and all are stopped on every path. Without prometheus
installed the test is skipped (exit 77).

    TARVIK_SERVER=PROGRAM prometheus_scrape_test.py   (CTest sets it, and PYTHONPATH)
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from loopback_peers import real_server

PROBES = 7
UPLOAD = 2 << 20
# The capped server's rate and the growth looked for between two scrapes of its running
# download: at 80 Mbit/s, 4 MiB is under half a second of it.
CAP_MBPS = 80
GROWTH = 4 << 20
RUNNING_LIMIT_S = 30
CAPPED = 'job="tarvik-server-capped"'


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


class running_download:
    """One download read on a thread of its own until stop() (at most RUNNING_LIMIT_S)."""

    def __init__(self, port):
        self.port = port
        self.received = 0
        self.ended = None  # why the server's side ended it first, if it did
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read)

    def _read(self):
        until = time.monotonic() + RUNNING_LIMIT_S
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as c:
            c.sendall(b"D")
            while not self._stop.is_set() and time.monotonic() < until:
                try:
                    part = c.recv(65536)
                except OSError as e:
                    self.ended = str(e)
                    return
                if not part:
                    self.ended = "closed by the server"
                    return
                self.received += len(part)

    def start(self):
        self._thread.start()
        return self

    def running(self):
        return self._thread.is_alive() and self.ended is None

    def stop(self):
        self._stop.set()
        self._thread.join(RUNNING_LIMIT_S + 10)


def counted_while_running(api_port, download):
    """The capped server's sent bytes as Prometheus scraped them, once they are at least
    GROWTH above the last figure, while its one download is still running and no
    download has ended there."""
    sent = f'tarvik_server_bytes_total{{{CAPPED},direction="sent"}}'
    streams = f'tarvik_server_streams{{{CAPPED},exchange="download"}}'
    ended = f'sum(tarvik_server_connections_total{{{CAPPED},exchange="download"}})'
    figures = []

    def grown():
        value = query(api_port, sent) or 0
        assert download.running(), f"the download ended early: {download.ended}"
        if query(api_port, streams) != 1.0 or (query(api_port, ended) or 0) != 0:
            return None
        if value >= (figures[-1] if figures else 0) + GROWTH:
            return value
        return None

    for _ in range(2):
        figures.append(wait_for(f"the running download's bytes to grow past {len(figures) + 1} x {GROWTH} B",
                                grown, 20))
    return figures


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
    if shutil.which("prometheus") is None:
        print("skipped: prometheus is not installed (scripts/install-deps)")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="tarvik-prometheus-")
    server = capped = prometheus = None
    try:
        server = real_server("--workers", "2", "--metrics", "127.0.0.1:0").start()
        port = server.port
        metrics_port = server.metrics_port()
        assert port and metrics_port, "the server did not start:\n" + server.output()
        capped = real_server("--workers", "1", "--metrics", "127.0.0.1:0", "--rate-cap-mbps", str(CAP_MBPS)).start()
        capped_metrics_port = capped.metrics_port()
        assert capped.port and capped_metrics_port, "the capped server did not start:\n" + capped.output()

        api_port = free_port()
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: tarvik-server\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{metrics_port}']\n"
                    "  - job_name: tarvik-server-capped\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{capped_metrics_port}']\n")
        prometheus = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={work}/data",
             f"--web.listen-address=127.0.0.1:{api_port}", "--log.level=warn"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "prometheus.log"), "w"))
        wait_for("Prometheus to scrape both servers",
                 lambda: query(api_port, 'sum(up{job=~"tarvik-server|tarvik-server-capped"})') == 2.0, 60)

        exchanges(port)
        probes = 'tarvik_server_connections_total{job="tarvik-server",exchange="probe",end="done"}'
        wait_for(f"{PROBES} probes counted",
                 lambda: query(api_port, probes) == PROBES, 30)
        assert query(api_port, 'tarvik_server_connections_total{job="tarvik-server",exchange="upload",end="done"}') == 1
        assert query(api_port, 'tarvik_server_bytes_total{job="tarvik-server",direction="received"}') == UPLOAD
        # What the download's client acknowledged: all it read but for the last segments,
        # whose acknowledgement may still be delayed when the connection closes.
        assert query(api_port, 'tarvik_server_bytes_total{job="tarvik-server",direction="sent"}') >= (1 << 20) + 8 * PROBES - (256 << 10)
        assert query(api_port, 'tarvik_server_probe_seconds_count{job="tarvik-server"}') == PROBES
        assert query(api_port, 'sum(tarvik_server_connections_total{job="tarvik-server",exchange="download"})') == 1
        assert query(api_port, 'process_open_fds{job="tarvik-server"}') > 0
        print("Prometheus read the counts back:", PROBES, "probes, a download and an upload")

        download = running_download(capped.port).start()
        try:
            first, second = counted_while_running(api_port, download)
        finally:
            download.stop()
        # What was counted is what the client took, never more.
        assert second <= download.received, (second, download.received)
        print(f"Prometheus saw a running download counted: {first:.0f} B, then {second:.0f} B")
    finally:
        if prometheus is not None and prometheus.poll() is None:
            prometheus.terminate()
            try:
                prometheus.wait(timeout=10)
            except subprocess.TimeoutExpired:
                prometheus.kill()
                prometheus.wait()
        for s in (server, capped):
            if s is not None:
                s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
