"""Shared bits for the loopback checks: a tarvik-server on a free port with its log
lines stamped, and an ss poller of one port."""
import datetime, os, re, subprocess, threading, time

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


class receipts:
    """bytes_received per peer on a server port, by ss every ~10 ms, stamped with
    time.monotonic()."""

    def __init__(self, port, poll_s=0.01):
        self.port, self.poll_s = port, poll_s
        self.readings = []
        self.lock = threading.Lock()

    def __enter__(self):
        loop = f"while :; do ss -tinH '( sport = :{self.port} )'; echo @; sleep {self.poll_s}; done"
        self.process = subprocess.Popen(["sh", "-c", loop], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        sockets, peer = {}, None
        for line in self.process.stdout:
            if line.strip() == "@":
                with self.lock:
                    self.readings.append((time.monotonic(), sockets))
                sockets, peer = {}, None
            elif line[:1].isspace():
                m = re.search(r"bytes_received:(\d+)", line)
                if peer is not None:
                    sockets[peer] = int(m.group(1)) if m else 0
            else:
                f = line.split()
                peer = f[4] if len(f) > 4 else None

    def __exit__(self, *exc):
        try:
            os.killpg(self.process.pid, 15)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=10)
        self.reader.join(timeout=5)

    def last_byte(self, after):
        with self.lock:
            readings = list(self.readings)
        totals = {}
        for _, s in readings:
            for p, c in s.items():
                totals[p] = max(totals.get(p, 0), c)
        if not totals:
            return None
        peer = max(totals, key=totals.get)
        final = totals[peer]
        reached = next(t for t, s in readings if s.get(peer) == final)
        gone = next((t for t, s in readings if t > reached and peer not in s), None)
        return {"last_ms": (reached - after) * 1000, "gone_ms": None if gone is None else (gone - after) * 1000,
                "bytes": final}
