"""The peers that the Python tests talk to, for the command's tests (cli/tests) and the
binding's (python/tests) alike: the real tarvik-server on a port of its own choosing,
a port that refuses, a port that never answers, and a scriptable tarvik server in a
thread that misbehaves on purpose. Everything listens on loopback only, and every
loop and wait here is bounded.

CTest puts this folder on PYTHONPATH; scripts/make-command-doc adds it itself."""

import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

HOST = "127.0.0.1"

# How long the real server may take to say where it listens.
STARTUP_LIMIT_S = 10.0


def server_program():
    """The tarvik-server program that the build made, as CTest passes it, or skips the
    calling test."""
    path = os.environ.get("TARVIK_SERVER")
    if not path:
        raise unittest.SkipTest("TARVIK_SERVER is not set: the tarvik-server program was not built")
    return path


class real_server:
    """The real tarvik-server on 127.0.0.1 and a port that the kernel chose, with extra
    options; start() (or a `with` block) starts it and reads its port once from its
    "listening on 127.0.0.1:PORT" line, stop() (or the end of the block) stops it.

    Its log goes to a temporary file, so the server never waits for a reader and
    output() can show it whole."""

    def __init__(self, *options):
        self.options = options
        self.port = 0
        self.process = None
        self._log = None

    def start(self):
        program = server_program()
        self._log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [program, "--listen", HOST, "--port", "0", *self.options],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        self.port = self._port_after("listening on ")
        if self.port:
            return self
        output = self.output()
        self.stop()
        raise RuntimeError(f"{program} did not report a port on {HOST}:\n{output}")

    def metrics_port(self):
        """The port of its metrics page (with the option --metrics 127.0.0.1:0), from its
        "metrics on http://127.0.0.1:PORT/metrics" line; 0 if it wrote none in time."""
        return self._port_after("metrics on http://")

    def _port_after(self, words):
        deadline = time.monotonic() + STARTUP_LIMIT_S
        pattern = re.escape(words + HOST + ":") + r"(\d+)"
        while time.monotonic() < deadline:
            # Only a whole line: the port's digits may still be on their way.
            found = re.search(pattern + r".*\n", self.output())
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                return 0
            time.sleep(0.02)
        return 0

    def output(self):
        """What the server wrote so far (its first MiB)."""
        # pread leaves the file offset alone: the server writes through a descriptor
        # that shares it.
        return os.pread(self._log.fileno(), 1 << 20, 0).decode("utf-8", "replace")

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait(timeout=10)
            self.process = None
        if self._log is not None:
            self._log.close()
            self._log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class refused_port:
    """A loopback port where nothing listens, held for the life of the object: the
    socket is bound but never listens, so a connection is refused at once and no other
    program can take the port in the meantime. A `with` block gives the port number."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind((HOST, 0))
        self.port = int(self._socket.getsockname()[1])

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self.port

    def __exit__(self, *exc):
        self.close()


class unanswered_port:
    """A loopback port where a connection attempt waits unanswered, as one to a host
    that drops packets does: the socket listens with a backlog that is kept full and
    never accepts, so the kernel drops every further SYN. A `with` block gives the port
    number."""

    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((HOST, 0))
        self._listener.listen(0)
        self.port = int(self._listener.getsockname()[1])
        # A backlog of 0 still queues one connection; the others are there in case the
        # kernel rounds the backlog up.
        self._fill = []
        for _ in range(3):
            conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            conn.setblocking(False)
            conn.connect_ex((HOST, self.port))
            self._fill.append(conn)
        time.sleep(0.1)

    def close(self):
        for conn in self._fill:
            conn.close()
        self._listener.close()

    def __enter__(self):
        return self.port

    def __exit__(self, *exc):
        self.close()


class _threaded_listener:
    """What the peers that serve on a thread of their own share: a listener on a free
    port of `_host()`, an accepting thread (`_accept_loop`, polling `_stop` every 50 ms,
    at most MAX_CONNECTIONS counted in `accepted`, each handed to `_take`) and the
    threads it starts in `_threads`, all joined by stop(); start() (or a `with` block)
    starts it."""

    family = socket.AF_INET

    def _host(self):
        return "::1" if self.family == socket.AF_INET6 else "127.0.0.1"

    def _prepare(self, listener):
        """Options every accepted connection takes from the listener."""

    def _take(self, conn):
        """What a peer does with a connection it accepted; counts it in `accepted`."""
        raise NotImplementedError

    def _accept_loop(self):
        while not self._stop.is_set() and self.accepted < self.MAX_CONNECTIONS:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._take(conn)

    def start(self):
        self.listener = socket.socket(self.family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._prepare(self.listener)
        self.listener.bind((self._host(), 0))
        self.listener.listen(64)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        accepter = threading.Thread(target=self._accept_loop, daemon=True)
        accepter.start()
        self._threads.append(accepter)
        return self

    def stop(self):
        self._stop.set()
        # The accepting thread first: once it has ended, no worker is added any more.
        self._threads[0].join(timeout=5)
        for thread in self._threads[1:]:
            thread.join(timeout=5)
        self.listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class fake_server(_threaded_listener):
    """A tarvik server in a thread, on 127.0.0.1 or ::1 and a free port; start() (or a
    `with` block) starts it, stop() (or the end of the block) stops it and joins every
    thread.

    behaviour "normal" answers probes, streams on download and drains on upload;
    "reset_download" answers probes and resets a download connection at once, as a
    server that crashes would; "reset" takes the first byte of every request and then
    resets the connection, so that a probe, a download and an upload each fail the one
    way they can; "http" answers every connection as a plain web server does, with a
    400 page, and closes; "silent" accepts and then neither reads nor sends, holding
    each connection until release() or the end; "http_drain" answers as "http" does and
    then reads and drops what comes, as a web server that keeps the connection does;
    "echoless" answers each probe with 8 bytes that are not its timestamp and serves
    streams normally; "silent_streams" answers probes and holds each stream without a
    byte either way; "cut" serves normally but ends each
    stream after `cut_after_s` seconds, as a server with a short stream limit does;
    "slow_ping" waits 30 ms before each probe reply; "slow_ping_under_load" waits
    `probe_delay_s` before each probe reply while a download or upload stream is open;
    "refuse_ping_under_load" closes a probe connection without a reply while a stream
    is open; "reset_after" serves normally but resets each stream after `cut_after_s`
    seconds, as a server that crashes does; "close_after" accepts, reads nothing and
    closes each connection after `cut_after_s` seconds; "paced" sends and reads streams
    at `pace_bytes_s` with a small receive buffer, as a slow line does; "late_start"
    waits `start_delay_s` after a stream's request before it sends or reads, as a long
    round trip's slow start looks from the client; "blackout" serves normally but, from
    `cut_after_s` after the first stream began and for `blackout_s`, neither sends
    stream data (a download is sent at `pace_bytes_s`) nor answers probes (each waits until the end), as when the path
    between stops carrying anything with every connection open; "stall" does the same
    to its streams only and answers probes throughout, as a server that stops sending
    does. The downloads counted in
    `reset_downloads` (from 1) are reset at once, whatever the behaviour.

    `accepted` counts the connections accepted, `exchanges` the requests read (b"HTTP"
    for the web server), `probes` whether a stream was open when each probe came and
    whether it was answered. Each connection is bounded in time."""

    CONNECTION_LIMIT_S = 30.0
    MAX_CONNECTIONS = 10000
    # How long "reset" waits for a request's first byte before it resets anyway.
    REQUEST_WAIT_S = 5.0
    CHUNK = bytes(65536)

    HTTP_REPLY = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"
                  b"Content-Length: 50\r\nConnection: close\r\n\r\n"
                  b"<html><body><h1>400 Bad Request</h1></body></html>")

    def __init__(self, behaviour="normal", family=socket.AF_INET, cut_after_s=1.0,
                 probe_delay_s=0.15, reset_downloads=(), pace_bytes_s=8000, start_delay_s=1.0,
                 blackout_s=3.0):
        self.behaviour = behaviour
        self.blackout_s = blackout_s
        # When the blackout begins and ends (monotonic), once the first stream began.
        self._blackout = None
        self.pace_bytes_s = pace_bytes_s
        self.start_delay_s = start_delay_s
        self.reset_downloads = set(reset_downloads)
        self.downloads = 0
        self.cut_after_s = cut_after_s
        self.probe_delay_s = probe_delay_s
        self.streams_open = 0
        self.accepted = 0
        self.probes = []
        self.family = family
        self.exchanges = []
        self._lock = threading.Lock()
        self._accepted_changed = threading.Condition(self._lock)
        # Each release() ends the silent connections accepted before it.
        self._releases = 0
        self._stop = threading.Event()
        self._threads = []

    def _prepare(self, listener):
        if self.behaviour == "paced":
            # Set before listening, so that every connection has it from its start: what
            # the kernel acknowledges then follows what the server reads.
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)

    def wait_accepted(self, count, timeout):
        """Waits until `count` connections have been accepted in all; whether they were."""
        with self._accepted_changed:
            return self._accepted_changed.wait_for(lambda: self.accepted >= count, timeout)

    def release(self):
        """Ends the silent connections held so far; the client sees them close."""
        with self._lock:
            self._releases += 1

    PACE_PIECE = 1000

    def _paced(self, conn, deadline, sending):
        """Moves PACE_PIECE bytes at a time at pace_bytes_s until the deadline."""
        started = time.monotonic()
        moved = 0
        if self.behaviour in ("blackout", "stall"):
            self._begin_blackout()
        while time.monotonic() < deadline and not self._stop.is_set():
            # What the pace fell behind during a blackout is sent at once after it.
            self._wait_out_blackout(deadline)
            due = started + moved / self.pace_bytes_s
            ahead = due - time.monotonic()
            if ahead > 0:
                # Read once: a second reading may already be past the due time.
                time.sleep(min(0.01, ahead))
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

    def _take(self, conn):
        with self._accepted_changed:
            self.accepted += 1
            releases = self._releases
            self._accepted_changed.notify_all()
        worker = threading.Thread(target=self._serve, args=(conn, releases), daemon=True)
        worker.start()
        self._threads.append(worker)

    def _held(self, releases):
        with self._lock:
            return self._releases == releases

    def _serve(self, conn, releases):
        deadline = time.monotonic() + self.CONNECTION_LIMIT_S
        conn.settimeout(0.05)
        try:
            if self.behaviour == "silent":
                while time.monotonic() < deadline and not self._stop.is_set() and self._held(releases):
                    time.sleep(0.02)
                return
            if self.behaviour == "close_after":
                end = min(deadline, time.monotonic() + self.cut_after_s)
                while time.monotonic() < end and not self._stop.is_set():
                    time.sleep(0.01)
                return
            if self.behaviour == "reset":
                # Reading the request first makes the client's side certain: it has
                # sent its request and waits for the reply or sends its stream when the
                # reset arrives. A plain close before the request arrived would race the
                # request's send against the end of stream.
                self._recv_exact(conn, 1, min(deadline, time.monotonic() + self.REQUEST_WAIT_S))
                self._reset(conn)
                return
            if self.behaviour == "http_drain":
                # A web server that keeps the connection: it answers the first bytes with
                # its 400 page, then reads and drops whatever else comes.
                self._recv_exact(conn, 1, deadline)
                with self._lock:
                    self.exchanges.append(b"HTTP")
                conn.sendall(self.HTTP_REPLY)
                self._drain(conn, deadline)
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
            elif self.behaviour == "silent_streams":
                # Probes answered, streams held without a byte either way.
                while time.monotonic() < deadline and not self._stop.is_set():
                    time.sleep(0.02)
            elif request == b"D":
                with self._lock:
                    self.downloads += 1
                    reset_now = self.downloads in self.reset_downloads
                if self.behaviour == "reset_download" or reset_now:
                    self._reset(conn)
                    return
                with self._streaming():
                    self._before_stream(deadline)
                    if self.behaviour in ("paced", "blackout", "stall"):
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
        if self.behaviour == "blackout":
            self._wait_out_blackout(deadline)
        if self.behaviour == "echoless":
            # Eight bytes of its own: the size of a reply, not the echo.
            stamp = bytes(b ^ 0xFF for b in stamp)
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

    def _wait_out_blackout(self, deadline):
        if self.behaviour not in ("blackout", "stall"):
            return
        with self._lock:
            window = self._blackout
        if window is None:
            return
        while window[0] <= time.monotonic() < min(window[1], deadline) and not self._stop.is_set():
            time.sleep(0.01)

    def _begin_blackout(self):
        with self._lock:
            if self._blackout is None:
                begins = time.monotonic() + self.cut_after_s
                self._blackout = (begins, begins + self.blackout_s)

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


class held_downloads:
    """`count` downloads from a server, each on a connection of its own that a thread
    drains, held from start() (or the start of a `with` block) until stop() (or its
    end), `limit_s` at most: what fills a server's per-address limit with streams that
    it cannot evict. A connection that the server turns away is tried again until
    `count` streams are held or `admit_s` has passed; `held` says how many are."""

    ATTEMPTS = 500

    def __init__(self, port, count=2, limit_s=20.0, admit_s=5.0):
        self.port = port
        self.count = count
        self.limit_s = limit_s
        self.admit_s = admit_s
        self._stop = threading.Event()
        self._sockets = []
        self._threads = []

    @property
    def held(self):
        return len(self._sockets)

    def _open_one(self):
        """A download whose first data came, or None when the server ended it first."""
        conn = socket.create_connection((HOST, self.port), timeout=5)
        try:
            conn.sendall(b"D")
            conn.settimeout(1.0)
            if conn.recv(1 << 16):
                return conn
        except OSError:
            pass
        conn.close()
        return None

    def start(self):
        deadline = time.monotonic() + self.admit_s
        for _ in range(self.ATTEMPTS):
            if self.held == self.count or time.monotonic() >= deadline:
                break
            conn = self._open_one()
            if conn is None:
                time.sleep(0.01)
                continue
            conn.settimeout(0.05)
            self._sockets.append(conn)
            thread = threading.Thread(target=self._drain, args=(conn,), daemon=True)
            thread.start()
            self._threads.append(thread)
        return self

    def _drain(self, conn):
        deadline = time.monotonic() + self.limit_s
        while time.monotonic() < deadline and not self._stop.is_set():
            try:
                if not conn.recv(1 << 16):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(timeout=5)
        for conn in self._sockets:
            conn.close()
        self._sockets, self._threads = [], []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class handshake_proxy(_threaded_listener):
    """A relay on 127.0.0.1 that completes each TCP handshake itself, as a proxy or a
    link accelerator does, and passes the bytes on to 127.0.0.1:`target_port` and back,
    each piece `delay_s` late in each direction: the connection's set-up takes a
    loopback round trip, every exchange over it two delays more. start() (or a `with`
    block) starts it, stop() joins every thread."""

    MAX_CONNECTIONS = 1000
    CONNECTION_LIMIT_S = 60.0

    def __init__(self, target_port, delay_s=0.04):
        self.target_port = target_port
        self.delay_s = delay_s
        self.accepted = 0
        self._stop = threading.Event()
        self._threads = []

    def _take(self, client):
        self.accepted += 1
        try:
            upstream = socket.create_connection((HOST, self.target_port), timeout=5)
        except OSError:
            client.close()
            return
        pair = {"ended": 0, "lock": threading.Lock()}
        for source, sink in ((client, upstream), (upstream, client)):
            thread = threading.Thread(target=self._relay, args=(source, sink, pair),
                                      daemon=True)
            thread.start()
            self._threads.append(thread)

    def _relay(self, source, sink, pair):
        """Passes what source sends to sink, each piece delay_s after it came; ends
        the other way's writes when source ends, and closes both when both have."""
        deadline = time.monotonic() + self.CONNECTION_LIMIT_S
        source.settimeout(0.05)
        pending = []  # (when it is due, bytes), in order
        ended = False
        try:
            while time.monotonic() < deadline and not self._stop.is_set():
                now = time.monotonic()
                while pending and pending[0][0] <= now:
                    sink.sendall(pending.pop(0)[1])
                if ended and not pending:
                    sink.shutdown(socket.SHUT_WR)
                    return
                if ended:
                    time.sleep(min(0.01, max(0.0, pending[0][0] - now)))
                    continue
                try:
                    piece = source.recv(1 << 16)
                except socket.timeout:
                    continue
                if not piece:
                    ended = True
                    continue
                pending.append((time.monotonic() + self.delay_s, piece))
        except OSError:
            pass
        finally:
            # The second relay of the pair to end closes both sockets.
            with pair["lock"]:
                pair["ended"] += 1
                if pair["ended"] == 2:
                    source.close()
                    sink.close()


class web_server:
    """The distribution's nginx on 127.0.0.1 and a free port, as a user's own web server
    would answer on a port where a tarvik server was expected: started in the
    foreground from a configuration in a temporary folder (no daemon, no system
    files), stopped and its folder removed by stop() (or the end of a `with` block).
    Skips the calling test when nginx is not installed."""

    PROGRAM = "/usr/sbin/nginx"

    def start(self):
        import shutil
        program = shutil.which("nginx") or (self.PROGRAM if os.path.exists(self.PROGRAM) else None)
        if program is None:
            raise unittest.SkipTest("nginx is not installed (Debian's nginx-light)")
        self._folder = tempfile.TemporaryDirectory(prefix="tarvik-nginx-")
        folder = self._folder.name
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind((HOST, 0))
            self.port = probe.getsockname()[1]
        temp = "\n".join(f"  {kind}_temp_path {folder}/{kind};"
                          for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"""worker_processes 1;
error_log {folder}/error.log warn;
pid {folder}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
{temp}
  server {{
    listen {HOST}:{self.port};
    location / {{ return 200 "hello\\n"; }}
  }}
}}
""")
        self.process = subprocess.Popen(
            [program, "-p", folder, "-c", config, "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + STARTUP_LIMIT_S
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection((HOST, self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.05)
        errors = self.process.stderr.read().decode("utf-8", "replace") if self.process.poll() is not None else ""
        self.stop()
        raise RuntimeError(f"nginx did not listen on {HOST}:{self.port}: {errors}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.process.stderr.close()
        self._folder.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
