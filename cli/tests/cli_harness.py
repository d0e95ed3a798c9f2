"""Shared helpers for the tests of the `tarvik` command: how to run it, and a small
scriptable tarvik server on loopback that can also misbehave on purpose."""

import os
import re
import socket
import struct
import subprocess
import threading
import time

TARVIK = os.environ.get("TARVIK_CLI", "")
TARVIK_SERVER = os.environ.get("TARVIK_SERVER", "")

# Short tests keep the suite fast; the command's own default is ten seconds.
SHORT = ["--duration", "300ms", "--count", "3"]

# Every subprocess gets this long at most, so a hang fails the test instead of the suite.
RUN_TIMEOUT_S = 60


def command_env(**extra):
    """The environment for the command: a terminal type that has colours and no colour
    preference from the person or the CI running the suite, unless a test sets them."""
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    env["TERM"] = "xterm-256color"
    # A thread-sanitizer build otherwise waits a second at every exit, which the bounds
    # on the time to exit after a signal would take for the command's own.
    env["TSAN_OPTIONS"] = " ".join(filter(None, [env.get("TSAN_OPTIONS"), "atexit_sleep_ms=0"]))
    env.update(extra)
    return env


# The human summary breaks a line longer than 80 columns between words and goes on after
# this many spaces (the width of the row labels and a blank).
CONTINUATION = "\n" + " " * 11


def unwrap(text):
    """The human output with its broken lines joined again, so that a test can match a
    row as one line (test_terminal checks the breaking itself)."""
    return re.sub(CONTINUATION + r"(?=\S)", " ", text)


def is_human(args):
    for i, arg in enumerate(args):
        if arg in ("-f", "--format") and i + 1 < len(args):
            return args[i + 1] == "human"
        if arg.startswith("--format="):
            return arg == "--format=human"
    return True


def run_tarvik(*args, env=None, timeout=RUN_TIMEOUT_S, wrapped=False):
    """Runs the command to its end, with output captured as text; the human output
    unwrapped unless wrapped is set."""
    result = subprocess.run([TARVIK, *args], capture_output=True, text=True,
                            env=env or command_env(), timeout=timeout, stdin=subprocess.DEVNULL)
    if is_human(args) and not wrapped:
        result.stdout = unwrap(result.stdout)
    return result


class real_server:
    """The real tarvik-server on 127.0.0.1 and a free port, with extra options, stopped
    when the `with` block ends."""

    def __init__(self, *options):
        self.options = options

    def __enter__(self):
        self.process = subprocess.Popen(
            [TARVIK_SERVER, "--listen", "127.0.0.1", "--port", "0", *self.options],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = self.process.stderr.readline()
            if not line:
                break
            if "listening on 127.0.0.1:" in line:
                self.port = int(line.rsplit(":", 1)[1])
                # The log goes on; a thread reads it so that the server never blocks.
                self.reader = threading.Thread(target=self.process.stderr.read, daemon=True)
                self.reader.start()
                return self
        self.process.kill()
        self.process.wait()
        raise RuntimeError("tarvik-server did not start")

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.reader.join(timeout=5)
        self.process.stderr.close()


class refused_port:
    """A loopback port where nothing listens, held for the life of the object: the
    socket is bound but never listens, so a connection is refused at once and no other
    program can take the port in the meantime."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


class unanswered_port:
    """A loopback port where a connection attempt waits unanswered, as one to a host
    that drops packets does: the socket listens with a backlog that is kept full and
    never accepts, so the kernel drops every further SYN."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        port = self.sock.getsockname()[1]
        self.fill = []
        for _ in range(3):
            conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            conn.setblocking(False)
            try:
                conn.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            self.fill.append(conn)
        time.sleep(0.1)
        return port

    def __exit__(self, *exc):
        for conn in self.fill:
            conn.close()
        self.sock.close()


class fake_server:
    """A tarvik server in a thread, on 127.0.0.1 or ::1 and a free port.

    behaviour "normal" answers probes, streams on download and drains on upload;
    "reset_download" answers probes and resets a download connection at once, as a
    server that crashes would; "http" answers every connection as a plain web server
    does, with a 400 page, and closes; "silent" accepts and then neither reads nor
    sends; "cut" serves normally but ends each stream after `cut_after_s` seconds, as
    a server with a short stream limit does; "slow_ping" waits 30 ms before each probe
    reply; "slow_ping_under_load" waits `probe_delay_s` before each probe reply while a
    download or upload stream is open; "refuse_ping_under_load" closes a probe
    connection without a reply while a stream is open; "reset_after" serves normally
    but resets each stream after `cut_after_s` seconds, as a server that crashes does;
    "close_after" accepts, reads nothing and closes each connection after
    `cut_after_s` seconds; "paced" sends and reads streams at `pace_bytes_s` with a
    small receive buffer, as a slow line does; "late_start" waits `start_delay_s`
    after a stream's request before it sends or reads, as a long round trip's slow
    start looks from the client. The downloads counted in `reset_downloads` (from 1) are
    reset at once, whatever the behaviour. Each connection is bounded in time, and the
    server stops and joins every thread when the `with` block ends."""

    CONNECTION_LIMIT_S = 30.0
    CHUNK = bytes(65536)

    HTTP_REPLY = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"
                  b"Content-Length: 50\r\nConnection: close\r\n\r\n"
                  b"<html><body><h1>400 Bad Request</h1></body></html>")

    def __init__(self, behaviour="normal", family=socket.AF_INET, cut_after_s=1.0,
                 probe_delay_s=0.15, reset_downloads=(), pace_bytes_s=8000, start_delay_s=1.0):
        self.behaviour = behaviour
        self.pace_bytes_s = pace_bytes_s
        self.start_delay_s = start_delay_s
        self.reset_downloads = set(reset_downloads)
        self.downloads = 0
        self.cut_after_s = cut_after_s
        self.probe_delay_s = probe_delay_s
        self.streams_open = 0
        # Each probe: whether a stream was open when it came, and whether it was answered.
        self.probes = []
        self.family = family
        self.exchanges = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []

    def __enter__(self):
        host = "::1" if self.family == socket.AF_INET6 else "127.0.0.1"
        self.listener = socket.socket(self.family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.behaviour == "paced":
            # Set before listening, so that every connection has it from its start: what
            # the kernel acknowledges then follows what the server reads.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind((host, 0))
        self.listener.listen(64)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        accepter = threading.Thread(target=self._accept_loop, daemon=True)
        accepter.start()
        self._threads.append(accepter)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        # The accepting thread first: once it has ended, no worker is added any more.
        self._threads[0].join(timeout=5)
        for thread in self._threads[1:]:
            thread.join(timeout=5)
        self.listener.close()

    PACE_PIECE = 1000

    def _paced(self, conn, deadline, sending):
        """Moves PACE_PIECE bytes at a time at pace_bytes_s until the deadline."""
        started = time.monotonic()
        moved = 0
        while time.monotonic() < deadline and not self._stop.is_set():
            due = started + moved / self.pace_bytes_s
            if time.monotonic() < due:
                time.sleep(min(0.01, due - time.monotonic()))
                continue
            try:
                if sending:
                    moved += conn.send(self.CHUNK[:self.PACE_PIECE])
                else:
                    piece = conn.recv(self.PACE_PIECE)
                    if not piece:
                        return
                    moved += len(piece)
            except socket.timeout:
                continue

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            worker = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            worker.start()
            self._threads.append(worker)

    def _serve(self, conn):
        deadline = time.monotonic() + self.CONNECTION_LIMIT_S
        conn.settimeout(0.05)
        try:
            if self.behaviour == "silent":
                while time.monotonic() < deadline and not self._stop.is_set():
                    time.sleep(0.02)
                return
            if self.behaviour == "close_after":
                end = min(deadline, time.monotonic() + self.cut_after_s)
                while time.monotonic() < end and not self._stop.is_set():
                    time.sleep(0.01)
                return
            if self.behaviour == "http":
                # A web server waits a moment for a request line, then refuses it.
                self._recv_exact(conn, 1, deadline)
                with self._lock:
                    self.exchanges.append(b"HTTP")
                conn.sendall(self.HTTP_REPLY)
                return
            request = self._recv_exact(conn, 1, deadline)
            if not request:
                return
            with self._lock:
                self.exchanges.append(request)
            if request == b"P":
                self._answer_probe(conn, deadline)
            elif request == b"D":
                with self._lock:
                    self.downloads += 1
                    reset_now = self.downloads in self.reset_downloads
                if self.behaviour == "reset_download" or reset_now:
                    self._reset(conn)
                    return
                with self._streaming():
                    self._before_stream(deadline)
                    if self.behaviour == "paced":
                        self._paced(conn, deadline, sending=True)
                    else:
                        self._stream(conn, self._stream_deadline(deadline))
                if self.behaviour == "reset_after":
                    self._reset(conn)
            elif request == b"U":
                with self._streaming():
                    self._before_stream(deadline)
                    if self.behaviour == "paced":
                        self._paced(conn, deadline, sending=False)
                    else:
                        self._drain(conn, self._stream_deadline(deadline))
                if self.behaviour == "reset_after":
                    self._reset(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def _answer_probe(self, conn, deadline):
        stamp = self._recv_exact(conn, 8, deadline)
        with self._lock:
            loaded = self.streams_open > 0
        answered = bool(stamp) and not (loaded and self.behaviour == "refuse_ping_under_load")
        with self._lock:
            self.probes.append((loaded, answered))
        if not answered:
            return
        if self.behaviour == "slow_ping":
            time.sleep(0.03)
        if self.behaviour == "slow_ping_under_load" and loaded:
            time.sleep(self.probe_delay_s)
        conn.sendall(stamp)

    def _streaming(self):
        server = self

        class open_stream:
            def __enter__(self):
                with server._lock:
                    server.streams_open += 1

            def __exit__(self, *exc):
                with server._lock:
                    server.streams_open -= 1

        return open_stream()

    def _before_stream(self, deadline):
        if self.behaviour != "late_start":
            return
        end = min(deadline, time.monotonic() + self.start_delay_s)
        while time.monotonic() < end and not self._stop.is_set():
            time.sleep(0.01)

    @staticmethod
    def _reset(conn):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def _stream_deadline(self, deadline):
        if self.behaviour not in ("cut", "reset_after"):
            return deadline
        return min(deadline, time.monotonic() + self.cut_after_s)

    def _recv_exact(self, conn, size, deadline):
        data = b""
        while len(data) < size and time.monotonic() < deadline and not self._stop.is_set():
            try:
                chunk = conn.recv(size - len(data))
            except socket.timeout:
                continue
            if not chunk:
                return b""
            data += chunk
        return data if len(data) == size else b""

    def _stream(self, conn, deadline):
        while time.monotonic() < deadline and not self._stop.is_set():
            try:
                conn.send(self.CHUNK)
            except socket.timeout:
                continue

    def _drain(self, conn, deadline):
        while time.monotonic() < deadline and not self._stop.is_set():
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                continue
