"""A link of known rate: two network namespaces made for the run (one for the servers,
one for the clients), joined by a veth pair whose two ends are shaped by the kernel's
token bucket filter (tbf). The server end shapes downloads, the client end uploads.

A delayed link (DelayedLink) joins the same two namespaces through a delay element
instead: a vde_switch in the server's namespace and a wirefilter in the client's, each
with a tap device, and tbf on both taps before the delay.

A routed link (RoutedLink) puts a third namespace, a router, between the two: the delay
element joins the server to the router, a veth pair the router to the client, and the
queue of the bottleneck is the router's, on its egress device of each direction, where
a home router keeps it.

Both namespaces are removed when the link is closed, and a run that was killed before
it could remove its own is cleaned up by the next run. TARVIK_BENCH_NETNS_PREFIX and
TARVIK_BENCH_DEV_PREFIX change the names of the namespaces and devices (for a machine
on which each user of namespaces keeps to a prefix of their own).
"""

import ctypes
import os
import re
import signal
import subprocess
import tempfile
import time
from pathlib import Path

PREFIX = os.environ.get("TARVIK_BENCH_NETNS_PREFIX", "tarvik-bench-")
DEV_PREFIX = os.environ.get("TARVIK_BENCH_DEV_PREFIX", "tvb")
SERVER_ADDRESS = "192.0.2.1"  # TEST-NET-1: only ever between our two namespaces.
CLIENT_ADDRESS = "192.0.2.2"
ETHERNET_HEADER = 14  # Counted by tbf: it sees the frame, not only the IP packet.
TCP_IP_HEADERS = 52   # IPv4 20 + TCP 20 + the timestamp option 12.


class LinkError(Exception):
    """The shaped link cannot be made here (no root, no namespaces, no tbf)."""


def _ip(*args, check=True):
    result = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)
    if check and result.returncode != 0:
        raise LinkError(f"ip {' '.join(args)}: {result.stderr.strip()}")
    return result


def payload_share(mtu):
    """The share of a shaped rate left for TCP payload: what a perfect goodput
    measurement reads on this link."""
    return (mtu - TCP_IP_HEADERS) / (mtu + ETHERNET_HEADER)


def remove_stale():
    """Removes namespaces left by benchmark runs whose process is gone."""
    listing = _ip("netns", "list", check=False).stdout
    for name in re.findall(rf"^({re.escape(PREFIX)}(\d+)-[scr])\b", listing, re.M):
        ns, pid = name
        if not os.path.exists(f"/proc/{pid}"):
            _ip("netns", "del", ns, check=False)


class _ScopedLink:
    """A link made on entering a with-block and removed on leaving it; a link that fails
    half-way through create() is removed as well."""

    def __enter__(self):
        try:
            self.create()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()


class ShapedLink(_ScopedLink):
    def __init__(self, run_id, mtu):
        self.server_ns = f"{PREFIX}{run_id}-s"
        self.client_ns = f"{PREFIX}{run_id}-c"
        suffix = str(run_id)[-8:]
        self.server_dev = f"{DEV_PREFIX}{suffix}s"
        self.client_dev = f"{DEV_PREFIX}{suffix}c"
        self.mtu = mtu
        self.rate_mbps = None

    def create(self):
        if os.geteuid() != 0:
            raise LinkError("network namespaces need root")
        _ip("netns", "add", self.server_ns)
        _ip("netns", "add", self.client_ns)
        _ip("link", "add", self.server_dev, "netns", self.server_ns, "type", "veth",
            "peer", "name", self.client_dev, "netns", self.client_ns)
        for ns, dev, address in ((self.server_ns, self.server_dev, SERVER_ADDRESS),
                                 (self.client_ns, self.client_dev, CLIENT_ADDRESS)):
            _ip("-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            _ip("-n", ns, "link", "set", dev, "mtu", str(self.mtu), "up")
            _ip("-n", ns, "link", "set", "lo", "up")

    def set_mtu(self, mtu):
        for ns, dev in ((self.server_ns, self.server_dev), (self.client_ns, self.client_dev)):
            _ip("-n", ns, "link", "set", dev, "mtu", str(mtu))
        self.mtu = mtu

    def shape(self, rate_mbps):
        """Both directions to rate_mbps. The bucket holds 2 ms at the rate (at least
        32 KiB, so a jumbo frame fits) and the queue 20 ms: enough not to starve TCP,
        small next to a test of seconds."""
        burst = max(32768, int(rate_mbps * 1e6 / 8 * 0.002))
        for ns, dev in ((self.server_ns, self.server_dev), (self.client_ns, self.client_dev)):
            result = subprocess.run(
                ["ip", "netns", "exec", ns, "tc", "qdisc", "replace", "dev", dev, "root", "tbf",
                 "rate", f"{rate_mbps}mbit", "burst", str(burst), "latency", "20ms"],
                capture_output=True, text=True, timeout=20)
            if result.returncode != 0:
                raise LinkError(f"tc tbf is not available: {result.stderr.strip()}")
        self.rate_mbps = rate_mbps

    def remove(self):
        # Removing a namespace removes the veth end inside it, and with it the peer.
        for ns in (self.server_ns, self.client_ns):
            _ip("netns", "del", ns, check=False)


ELEMENT_MTU = 1500  # vde carries Ethernet frames of at most 1514 bytes.
TAP_QUEUE = 5000    # packets; the default 1000 overflows while the element is descheduled.
UNIX_QUEUE = 4096   # datagrams queued on one unix socket of the element (default 10).
PR_SET_PDEATHSIG = 1


def _end_with_driver():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def element_cpus():
    """The two CPUs that vde_switch and wirefilter are pinned to: when either moves
    between CPUs, packets pass each other and arrive out of order."""
    chosen = os.environ.get("TARVIK_BENCH_ELEMENT_CPUS")
    if chosen:
        return chosen.split(",")[:2]
    count = os.cpu_count() or 2
    return [str(max(0, count - 2)), str(count - 1)]


class DelayedLink(_ScopedLink):
    """Rate, round trip and loss of a link, set with configure(). The delay element is
    restarted for every configuration; the taps are persistent, so addresses and
    routes stay."""

    def __init__(self, run_id, shim, log_dir):
        self.server_ns = f"{PREFIX}{run_id}-s"
        self.client_ns = f"{PREFIX}{run_id}-c"
        suffix = str(run_id)[-8:]
        self.server_dev = f"{DEV_PREFIX}{suffix}a"
        self.client_dev = f"{DEV_PREFIX}{suffix}b"
        self.shim = str(shim)
        self.log_dir = Path(log_dir)
        self.mtu = ELEMENT_MTU
        self.unix_queue = UNIX_QUEUE
        self.tap_queue = TAP_QUEUE
        self.cpus = element_cpus()
        self.switch_dir = None
        self.switch = None
        self.filter = None
        self.rate_mbps = None
        self.rtt_ms = None
        self.loss_percent = 0.0
        self.congestion = None

    def create(self):
        if os.geteuid() != 0:
            raise LinkError("network namespaces need root")
        for tool in ("vde_switch", "wirefilter", "taskset"):
            if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
                raise LinkError(f"{tool} is not installed (scripts/install-deps bench)")
        if not os.path.isfile(self.shim):
            raise LinkError(f"{self.shim} is not built")
        self.switch_dir = tempfile.mkdtemp(prefix="tarvik-bench-vde-")
        for ns, dev, address in ((self.server_ns, self.server_dev, SERVER_ADDRESS),
                                 (self.client_ns, self.client_dev, CLIENT_ADDRESS)):
            _ip("netns", "add", ns)
            _ip("-n", ns, "link", "set", "lo", "up")
            self._sysctl(ns, "net.unix.max_dgram_qlen", UNIX_QUEUE)
            # One row's losses must not shape the next: without this the kernel keeps the
            # slow-start threshold of a lossy row for the next connections to the address.
            self._sysctl(ns, "net.ipv4.tcp_no_metrics_save", 1)
            _ip("-n", ns, "tuntap", "add", "dev", dev, "mode", "tap")
            _ip("-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            _ip("-n", ns, "link", "set", dev, "mtu", str(self.mtu), "txqueuelen", str(TAP_QUEUE), "up")
        self.switch = self._start("vde-switch", self.server_ns, self.cpus[0],
                                  ["vde_switch", "--hub", "--tap", self.server_dev, "--sock", self.switch_dir])
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.switch_dir, "ctl")):
            if time.monotonic() > deadline or self.switch.poll() is not None:
                raise LinkError("vde_switch did not start: " + self._log_tail("vde-switch"))
            time.sleep(0.05)

    @staticmethod
    def _sysctl(ns, key, value):
        result = subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", f"{key}={value}"],
                                capture_output=True, text=True, timeout=20)
        if result.returncode != 0:
            raise LinkError(f"sysctl {key} in {ns}: {result.stderr.strip()}")

    def _start(self, name, ns, cpu, cmd):
        self.log_dir.mkdir(parents=True, exist_ok=True)
        with open(self.log_dir / f"{name}.log", "ab") as log:
            # Both read commands from standard input and end at its end: it stays open.
            return subprocess.Popen(
                ["ip", "netns", "exec", ns, "taskset", "-c", cpu, "env", f"LD_PRELOAD={self.shim}", *cmd],
                stdin=subprocess.PIPE, stdout=log, stderr=log, preexec_fn=_end_with_driver)

    def _log_tail(self, name):
        try:
            return (self.log_dir / f"{name}.log").read_text(errors="replace")[-400:].strip()
        except OSError:
            return ""

    @staticmethod
    def _stop(proc):
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)

    def configure(self, rtt_ms, loss_percent=0.0, congestion="cubic"):
        """Half the round trip of delay in each direction, the loss in each direction,
        and the congestion control of both ends on the link's route (a namespace other
        than the first may only default to some of them). Leaves the link unshaped."""
        self._stop(self.filter)
        cmd = ["wirefilter", "-v", f"{self.switch_dir}:tap://{self.client_dev}"]
        if rtt_ms:
            cmd += ["-d", f"{rtt_ms / 2:g}"]
        if loss_percent:
            cmd += ["-l", f"{loss_percent:g}"]
        self.filter = self._start("wirefilter", self.client_ns, self.cpus[1], cmd)
        self._wait_for_filter()
        for ns, dev in ((self.server_ns, self.server_dev), (self.client_ns, self.client_dev)):
            _ip("-n", ns, "route", "replace", "192.0.2.0/24", "dev", dev, "congctl", congestion)
        self.shape(None)
        self.rtt_ms, self.loss_percent, self.congestion = rtt_ms, loss_percent, congestion

    def shape(self, rate_mbps):
        """Both directions to rate_mbps with tbf before the delay (None: unshaped). The
        bucket holds 2 ms at the rate and the queue 20 ms, as on the veth link."""
        for ns, dev in ((self.server_ns, self.server_dev), (self.client_ns, self.client_dev)):
            if rate_mbps:
                burst = max(32768, int(rate_mbps * 1e6 / 8 * 0.002))
                self._tc(ns, "qdisc", "replace", "dev", dev, "root", "tbf", "rate", f"{rate_mbps}mbit",
                         "burst", str(burst), "latency", "20ms")
            else:
                self._tc(ns, "qdisc", "replace", "dev", dev, "root", "pfifo_fast")
        self.rate_mbps = rate_mbps

    def _wait_for_filter(self):
        # The filter's tap has carrier only while wirefilter holds it open.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.filter.poll() is not None:
                raise LinkError("wirefilter ended at start: " + self._log_tail("wirefilter"))
            carrier = subprocess.run(["ip", "netns", "exec", self.client_ns, "cat",
                                      f"/sys/class/net/{self.client_dev}/carrier"],
                                     capture_output=True, text=True, timeout=20).stdout.strip()
            if carrier == "1":
                return
            time.sleep(0.05)
        raise LinkError("wirefilter did not open its tap")

    @staticmethod
    def _tc(ns, *args):
        result = subprocess.run(["ip", "netns", "exec", ns, "tc", *args], capture_output=True, text=True, timeout=20)
        if result.returncode != 0:
            raise LinkError(f"tc {' '.join(args)}: {result.stderr.strip()}")

    def remove(self):
        self._stop(self.filter)
        self._stop(self.switch)
        self.filter = self.switch = None
        for ns in (self.server_ns, self.client_ns):
            _ip("netns", "del", ns, check=False)
        if self.switch_dir:
            subprocess.run(["rm", "-rf", self.switch_dir], check=False)
            self.switch_dir = None


CLIENT_NET_ROUTER = "198.51.100.1"  # TEST-NET-2: the router's side of the client's veth.
CLIENT_NET_ADDRESS = "198.51.100.2"
CLIENT_NET = "198.51.100.0/24"
SERVER_NET = "192.0.2.0/24"


def tbf_queue(ns, dev, rate_mbps, queue_ms, min_burst=2 * (ELEMENT_MTU + ETHERNET_HEADER)):
    """tbf at rate_mbps on dev whose queue holds queue_ms at the rate. The limit is set in
    bytes rather than by tbf's latency, which adds the bucket to the queue; the bucket
    holds 2 ms at the rate, and at least min_burst bytes (two full frames unless told:
    it must hold one)."""
    rate = rate_mbps * 1e6 / 8
    burst = max(min_burst, int(rate * 0.002))
    limit = max(2 * (ELEMENT_MTU + ETHERNET_HEADER), int(rate * queue_ms / 1000))
    DelayedLink._tc(ns, "qdisc", "replace", "dev", dev, "root", "tbf", "rate", f"{rate_mbps}mbit",
                    "burst", str(burst), "limit", str(limit))
    return limit


def qdisc_backlog(ns, dev):
    """The bytes and packets waiting in dev's root qdisc now, and its drops so far."""
    out = subprocess.run(["ip", "netns", "exec", ns, "tc", "-s", "qdisc", "show", "dev", dev, "root"],
                         capture_output=True, text=True, timeout=20).stdout
    backlog = re.search(r"backlog (\d+)([KM]?)b (\d+)p", out)
    dropped = re.search(r"dropped (\d+)", out)
    if not backlog:
        return None
    scale = {"": 1, "K": 1000, "M": 1000000}[backlog.group(2)]
    return {"bytes": int(backlog.group(1)) * scale, "packets": int(backlog.group(3)),
            "dropped": int(dropped.group(1)) if dropped else 0}


class RoutedLink(_ScopedLink):
    """server (tap, vde_switch) -- delay element -- (tap, wirefilter) router (veth) --
    (veth) client. The server keeps SERVER_ADDRESS; the client is CLIENT_NET_ADDRESS on a
    network of its own, with the router as its default route, so that every packet of
    either direction is forwarded by the router. The round trip comes from the element
    (configure()); the bottleneck is tbf on the router (shape()): on its veth for what
    flows to the client, on its tap for what flows to the server. The hosts' own devices
    stay unshaped, so no queue of theirs is held short by their own sockets."""

    def __init__(self, run_id, shim, log_dir):
        # The element's far end sits in the router's namespace.
        self.element = DelayedLink(run_id, shim, log_dir)
        self.element.client_ns = f"{PREFIX}{run_id}-r"
        self.server_ns = self.element.server_ns
        self.router_ns = self.element.client_ns
        self.client_ns = f"{PREFIX}{run_id}-c"
        suffix = str(run_id)[-8:]
        self.router_dev = f"{DEV_PREFIX}{suffix}r"  # the router's veth, towards the client
        self.client_dev = f"{DEV_PREFIX}{suffix}c"
        self.router_tap = self.element.client_dev    # the router's tap, towards the server
        self.rate_mbps = None
        self.queue_ms = None
        self.rtt_ms = None

    def create(self):
        self.element.create()
        DelayedLink._sysctl(self.router_ns, "net.ipv4.ip_forward", 1)
        _ip("netns", "add", self.client_ns)
        _ip("-n", self.client_ns, "link", "set", "lo", "up")
        _ip("link", "add", self.router_dev, "netns", self.router_ns, "type", "veth",
            "peer", "name", self.client_dev, "netns", self.client_ns)
        for ns, dev, address in ((self.router_ns, self.router_dev, CLIENT_NET_ROUTER),
                                 (self.client_ns, self.client_dev, CLIENT_NET_ADDRESS)):
            _ip("-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            _ip("-n", ns, "link", "set", dev, "mtu", str(ELEMENT_MTU), "up")

    def configure(self, rtt_ms, congestion="cubic"):
        """The round trip of the element, the congestion control of both hosts, and no
        shaping."""
        self.element.configure(rtt_ms, 0.0, congestion)
        _ip("-n", self.server_ns, "route", "replace", CLIENT_NET, "via", CLIENT_ADDRESS,
            "dev", self.element.server_dev, "congctl", congestion)
        _ip("-n", self.client_ns, "route", "replace", "default", "via", CLIENT_NET_ROUTER,
            "dev", self.client_dev, "congctl", congestion)
        self.shape(None, None)
        self.rtt_ms = rtt_ms

    def shape(self, rate_mbps, queue_ms, **bucket):
        """Both directions to rate_mbps at the router, each with a queue of queue_ms at
        the rate (None: unshaped); bucket: min_burst for tbf_queue."""
        for dev in (self.router_dev, self.router_tap):
            if rate_mbps:
                tbf_queue(self.router_ns, dev, rate_mbps, queue_ms, **bucket)
            else:
                DelayedLink._tc(self.router_ns, "qdisc", "replace", "dev", dev, "root", "pfifo_fast")
        self.rate_mbps, self.queue_ms = rate_mbps, queue_ms

    def backlog(self):
        """What waits in the router's queue of each direction now."""
        return {"download": qdisc_backlog(self.router_ns, self.router_dev),
                "upload": qdisc_backlog(self.router_ns, self.router_tap)}

    def wait_until_quiet(self, quiet_s=1.0, limit_s=60.0):
        """Waits until both of the router's queues have stayed empty for quiet_s (at most
        limit_s): what a test leaves queued, or still in its sender's buffer, drains at
        the rate after the test has ended, and would otherwise hold back the next one.
        Returns the seconds waited, or None when the queues never went quiet."""
        started = time.monotonic()
        quiet_since = None
        while time.monotonic() - started < limit_s:
            now = time.monotonic()
            if all(b is not None and b["bytes"] == 0 for b in self.backlog().values()):
                quiet_since = quiet_since or now
                if now - quiet_since >= quiet_s:
                    return now - started
            else:
                quiet_since = None
            time.sleep(0.05)
        return None

    def remove(self):
        _ip("netns", "del", self.client_ns, check=False)
        self.element.remove()
