"""A test class's own shaped line between network namespaces, with the real server at
its far end: bench/driver's RoutedLink (tbf on a router for the rate and the queue,
wirefilter for the delay), made before the class's tests and removed after them; the
class is skipped where namespaces cannot be made (no root, no vde). The test module
names its namespaces and devices (TARVIK_BENCH_NETNS_PREFIX, TARVIK_BENCH_DEV_PREFIX)
before it imports this one."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bench", "driver"))
import netns  # noqa: E402

from cli_harness import TARVIK, command_env  # noqa: E402

SERVER = os.environ.get("TARVIK_SERVER", "")
SHIM = os.environ.get("TARVIK_VDE_SHIM", "")
PORT = 9000
SERVER_ADDRESS = netns.SERVER_ADDRESS  # the server's side of the line


class shaped_line_test(unittest.TestCase):
    """The line of RATE_MBPS, RTT_MS and QUEUE_MS (the router's queue at the rate), as
    cls.link, and a quiet server on it at PORT, as cls.server; the command is run on
    the client's side of it."""

    RATE_MBPS = None
    RTT_MS = None
    QUEUE_MS = None

    @classmethod
    def setUpClass(cls):
        cls.logs = tempfile.TemporaryDirectory()
        cls.link = netns.RoutedLink(os.getpid(), SHIM, cls.logs.name)
        try:
            cls.link.create()
            cls.link.configure(cls.RTT_MS)
            cls.link.shape(cls.RATE_MBPS, cls.QUEUE_MS)
        except netns.LinkError as e:
            cls.link.remove()
            cls.logs.cleanup()
            raise unittest.SkipTest(f"no shaped link here: {e}")
        cls.server = cls.start_server(PORT, "--quiet", stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        cls.link.remove()
        cls.logs.cleanup()

    @classmethod
    def start_server(cls, port, *args, **popen):
        """The server on the server's side of the line at port, with args: its Popen."""
        return subprocess.Popen(
            ["ip", "netns", "exec", cls.link.server_ns, SERVER, "-l", SERVER_ADDRESS,
             "-p", str(port), *args], **popen)

    def in_client(self, *argv):
        """argv run in the client's namespace."""
        return ["ip", "netns", "exec", self.link.client_ns, *argv]

    def run_tarvik(self, *args, port=PORT):
        """The command's run of args against the server at port, its output as JSON."""
        return subprocess.run(
            self.in_client(TARVIK, f"{SERVER_ADDRESS}:{port}", *args, "--format", "json"),
            capture_output=True, text=True, timeout=120, env=command_env())
