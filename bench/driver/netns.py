"""A link of known rate: two network namespaces made for the run (one for the servers,
one for the clients), joined by a veth pair whose two ends are shaped by the kernel's
token bucket filter (tbf). The server end shapes downloads, the client end uploads.

Both namespaces are removed when the link is closed, and a run that was killed before
it could remove its own is cleaned up by the next run.
"""

import os
import re
import subprocess

PREFIX = "tarvik-bench-"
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
    for name in re.findall(rf"^({re.escape(PREFIX)}(\d+)-[sc])\b", listing, re.M):
        ns, pid = name
        if not os.path.exists(f"/proc/{pid}"):
            _ip("netns", "del", ns, check=False)


class ShapedLink:
    def __init__(self, run_id, mtu):
        self.server_ns = f"{PREFIX}{run_id}-s"
        self.client_ns = f"{PREFIX}{run_id}-c"
        suffix = str(run_id)[-8:]
        self.server_dev = f"tvb{suffix}s"
        self.client_dev = f"tvb{suffix}c"
        self.mtu = mtu
        self.rate_mbps = None

    def __enter__(self):
        try:
            self.create()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()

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
