"""Starting, watching and stopping the programs that a benchmark runs.

Every program runs with a time limit. Clients are waited for with wait4, so that their
CPU time comes from the kernel, the same way for our programs and for iperf3. Their peak
memory comes from GNU time, which starts them from a small process of its own: a child
started straight from this driver would count the driver's own pages in its peak.
Servers are read through /proc while they run.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
START_LIMIT_S = 10.0
PR_SET_PDEATHSIG = 1


def _end_with_driver():
    """Runs in a server's process before it starts: the kernel sends it SIGTERM if the
    driver dies without stopping it (killed with SIGKILL, say), so no server outlives
    the run."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class BenchError(Exception):
    """A measurement could not be made: a program failed, hung or said nothing."""


@dataclass
class ToolRun:
    data: dict                 # the last JSON line the program printed
    lines: list = field(default_factory=list)  # every JSON line, in order
    cpu_s: float = 0.0         # user + system, from wait4
    max_rss_kb: int = 0        # peak resident size, from GNU time (0 without it)
    wall_s: float = 0.0


def in_netns(netns, cmd):
    """The command run inside a network namespace, or as it is when netns is None."""
    return ["ip", "netns", "exec", netns, *cmd] if netns else list(cmd)


def _parse_json_lines(text):
    lines = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                lines.append(json.loads(line))
            except json.JSONDecodeError:
                pass
    return lines


def run_tool(cmd, timeout_s, on_line=None, whole_json=False):
    """Runs a client program to its end and returns what it printed.

    on_line, if given, is called with each JSON line as soon as it is printed (the idle
    connection holder announces itself that way). whole_json takes the whole output as
    one JSON document (iperf3 --json) instead of one object per line.
    """
    started = time.monotonic()
    gnu_time = shutil.which("time", path="/usr/bin:/bin")
    with tempfile.NamedTemporaryFile("r", prefix="tarvik-bench-rss-") as rss_file:
        wrapped = [gnu_time, "--quiet", "-f", "%M", "-o", rss_file.name, *cmd] if gnu_time else list(cmd)
        result = _wait_for(wrapped, cmd, timeout_s, on_line, whole_json)
        try:
            result.max_rss_kb = int(rss_file.read().split()[-1])
        except (ValueError, IndexError):
            result.max_rss_kb = 0
    result.wall_s = time.monotonic() - started
    return result


def _wait_for(wrapped, cmd, timeout_s, on_line, whole_json):
    # A group of its own, so that a run that overstays its limit can be ended together
    # with the program that GNU time started.
    proc = subprocess.Popen(wrapped, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    out_parts, err_parts = [], []

    def read_out():
        for line in proc.stdout:
            out_parts.append(line)
            if on_line and line.lstrip().startswith("{"):
                try:
                    on_line(json.loads(line))
                except json.JSONDecodeError:
                    pass

    def read_err():
        err_parts.append(proc.stderr.read())

    readers = [threading.Thread(target=read_out, daemon=True),
               threading.Thread(target=read_err, daemon=True)]
    for r in readers:
        r.start()
    timed_out = threading.Event()

    def kill():
        timed_out.set()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    timer = threading.Timer(timeout_s, kill)
    timer.start()
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        timer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    for r in readers:
        r.join(timeout=5)
    stdout, stderr = "".join(out_parts), "".join(err_parts).strip()
    name = Path(cmd[0]).name if cmd[0] != "ip" else Path(cmd[4]).name
    if timed_out.is_set():
        raise BenchError(f"{name} did not end within {timeout_s:.0f} s")
    if whole_json:
        try:
            lines = [json.loads(stdout)]
        except json.JSONDecodeError:
            lines = []
    else:
        lines = _parse_json_lines(stdout)
    if proc.returncode != 0 or not lines:
        detail = stderr or (lines[-1].get("error") if lines else "") or stdout.strip()[-400:]
        raise BenchError(f"{name} failed (exit {proc.returncode}): {detail}")
    return ToolRun(data=lines[-1], lines=lines, cpu_s=usage.ru_utime + usage.ru_stime)


def free_ports(count):
    """Ports that nothing on loopback listens on right now, chosen by the kernel."""
    holders = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            holders.append(s)
        return [s.getsockname()[1] for s in holders]
    finally:
        for s in holders:
            s.close()


def _listening_ports(pid):
    """TCP ports in LISTEN state in the network namespace of process pid."""
    ports = set()
    for name in ("tcp", "tcp6"):
        try:
            text = Path(f"/proc/{pid}/net/{name}").read_text()
        except OSError:
            continue
        for line in text.splitlines()[1:]:
            fields = line.split()
            if len(fields) > 3 and fields[3] == "0A":
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class Server:
    """A server program started for a benchmark and stopped when it is done.

    Used as a context manager; the log goes to a file, so that a failure can be shown.
    """

    def __init__(self, name, cmd, ports, log_dir, netns=None):
        self.name = name
        self.cmd = in_netns(netns, cmd)
        self.ports = list(ports)
        self.log_path = Path(log_dir) / f"{name}.log"
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.log_path.parent.mkdir(parents=True, exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         preexec_fn=_end_with_driver)
        deadline = time.monotonic() + START_LIMIT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError(f"{self.name} exited at start: {self.log_tail()}")
            if set(self.ports) <= _listening_ports(self.proc.pid):
                return
            time.sleep(0.02)
        self.stop()
        raise BenchError(f"{self.name} did not listen on {self.ports} within {START_LIMIT_S:.0f} s")

    def restart(self):
        self.stop()
        self.start()

    def log_tail(self, chars=600):
        try:
            return self.log_path.read_text(errors="replace")[-chars:].strip()
        except OSError:
            return ""

    def cpu_seconds(self):
        """User + system time of every thread of the server so far."""
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def memory_kb(self):
        """The resident size now and its peak so far, in KiB."""
        values = {}
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
        return values.get("VmRSS", 0), values.get("VmHWM", 0)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.proc = None


class CpuMeter:
    """The CPU time a server spends while a block runs: `with CpuMeter(server) as m:`."""

    def __init__(self, server):
        self.server = server
        self.seconds = 0.0

    def __enter__(self):
        self._start = self.server.cpu_seconds()
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.seconds = self.server.cpu_seconds() - self._start
