"""Shared bits for the loopback checks: a tarvik-server on a free port with its log
lines stamped, and an ss poller of one port."""
import datetime, os, re, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "driver"))
from slow_end import server_receipts  # noqa: E402  (the slow-end rows' poller of ss)

WALL_MINUS_MONO = time.time() - time.monotonic()


def log_time(line):
    # 2026-12-25T21:51:03.297Z ... -> seconds since the epoch
    stamp = line.split()[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class server:
    def __init__(self, binary, *args, netns=None):
        cmd = [binary, "-l", "127.0.0.1", "-p", "0", *args]
        if netns:
            cmd = ["ip", "netns", "exec", netns, *cmd]
        self.cmd = cmd
        self.lines = []
        self.lock = threading.Lock()

    def __enter__(self):
        self.process = subprocess.Popen(self.cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 5
        self.port = None
        while time.monotonic() < deadline and self.port is None:
            with self.lock:
                for line in self.lines:
                    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
                    if m:
                        self.port = int(m.group(1))
            time.sleep(0.02)
        if self.port is None:
            raise RuntimeError("server did not start: " + "".join(self.lines))
        return self

    def _read(self):
        for line in self.process.stderr:
            with self.lock:
                self.lines.append(line)

    def conn_lines(self):
        with self.lock:
            return [l for l in self.lines if "client=" in l]

    def stop(self, sig=15):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=5)

    def __exit__(self, *exc):
        self.stop()


class receipts(server_receipts):
    """bytes_received per peer on a server port of this namespace, by ss every ~10 ms,
    stamped with time.monotonic(); the driver's poller, with its times in ms."""

    def __init__(self, port, poll_s=0.01):
        super().__init__(None, port, poll_s)

    def last_byte(self, after):
        found = super().last_byte(after)
        if found is None:
            return None
        return {"last_ms": found["last_s"] * 1000,
                "gone_ms": None if found["gone_s"] is None else found["gone_s"] * 1000,
                "bytes": found["bytes"]}


