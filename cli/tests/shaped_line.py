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

SERVER = os.environ.get("TARVIK_SERVER", "")
SHIM = os.environ.get("TARVIK_VDE_SHIM", "")
PORT = 9000


class shaped_line_test(unittest.TestCase):
    """The line of RATE_MBPS, RTT_MS and QUEUE_MS (the router's queue at the rate), as
    cls.link, and a quiet server on it at PORT, as cls.server."""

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
        cls.server = subprocess.Popen(
            ["ip", "netns", "exec", cls.link.server_ns, SERVER, "-l", netns.SERVER_ADDRESS,
             "-p", str(PORT), "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        cls.link.remove()
        cls.logs.cleanup()
