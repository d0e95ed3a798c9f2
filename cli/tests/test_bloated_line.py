"""A slow line whose router queue holds a second: the loaded latency sees the queue, and
the command waits for the line to empty after each stream, so that the next test or run
does not measure behind what the last one left queued.

The link is made for the test between network namespaces of its own (bench/driver's
RoutedLink: tbf on a router for the rate and the queue, wirefilter for the delay); the
test is skipped where namespaces cannot be made (no root, no vde)."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bench", "driver"))
os.environ.setdefault("TARVIK_BENCH_NETNS_PREFIX", "tarvik-cli-bloat-")
os.environ.setdefault("TARVIK_BENCH_DEV_PREFIX", "tcb")
import netns  # noqa: E402

from cli_harness import TARVIK, command_env  # noqa: E402
from shaped_line import PORT, shaped_line_test  # noqa: E402

RATE_MBPS = 1.0
RTT_MS = 20
QUEUE_MS = 1000


class bloated_line(shaped_line_test):
    RATE_MBPS = RATE_MBPS
    RTT_MS = RTT_MS
    QUEUE_MS = QUEUE_MS

    def tarvik(self, *args):
        result = subprocess.run(
            ["ip", "netns", "exec", self.link.client_ns, TARVIK, f"{netns.SERVER_ADDRESS}:{PORT}",
             *args, "--format", "json"],
            capture_output=True, text=True, timeout=120, env=command_env())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return json.loads(result.stdout)

    def test_the_loaded_figure_reads_what_icmp_reads_under_the_same_load(self):
        duration_s = 10  # the command's default: the queue keeps growing for most of it
        ping = subprocess.Popen(
            ["ip", "netns", "exec", self.link.client_ns, "ping", "-D", "-n", "-i", "0.2",
             "-w", str(duration_s + 8), netns.SERVER_ADDRESS],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        started = time.time()
        try:
            run = self.tarvik("-t", "download", "-d", f"{duration_s}s")
        finally:
            ping.terminate()
            icmp_out = ping.communicate(timeout=10)[0]
        self.assertEqual(run["status"], "ok")
        # ICMP while the stream ran, from its second second on: the idle baseline comes
        # first and takes a second.
        window = (started + 1.0 + 2.2, started + 1.0 + duration_s)
        icmp = sorted(float(ms) for at, ms in
                      re.findall(r"^\[([\d.]+)\].*time=([\d.]+) ms", icmp_out, re.M)
                      if window[0] <= float(at) <= window[1])
        self.assertGreaterEqual(len(icmp), 10, icmp_out)
        icmp_median = icmp[len(icmp) // 2]
        loaded = run["loaded_latency"]
        idle = loaded["idle"]["rtt_ms"]
        self.assertLess(idle, RTT_MS + 60)
        self.assertGreater(icmp_median, idle + 200, icmp)  # the queue did build
        download = loaded["download"]
        self.assertGreaterEqual(download["probes"] - download["failed_probes"], 5)
        self.assertGreater(download["median_ms"], 0.75 * icmp_median, icmp)
        self.assertLess(download["median_ms"], 1.35 * icmp_median, icmp)
        self.assertGreaterEqual(download["ramp"]["probes"], 1)
        self.assertEqual(download["grade"], "F")

    def test_each_stream_is_followed_by_a_wait_for_the_queue_to_drain(self):
        doc = self.tarvik("-t", "ping,download,upload", "-d", "4s", "-c", "5", "-n", "2")
        runs = doc["runs"]
        self.assertEqual([r["status"] for r in runs], ["ok", "ok"])
        first, second = runs
        idle = first["loaded_latency"]["idle"]["rtt_ms"]
        for run in runs:
            for direction in ("download", "upload"):
                with self.subTest(run=run["run"], direction=direction):
                    # The queue of the upload's direction is seen as the download's is.
                    self.assertGreater(run["loaded_latency"][direction]["median_ms"], idle + 200)
        # After every stream but the session's last, the command waited for the queue to
        # drain, long enough for what the stream left in it, and saw the line empty.
        waits = [(r["run"], w) for r in runs for w in r["line_waits"]]
        self.assertEqual([(i, w["after"]) for i, w in waits],
                         [(1, "download"), (1, "upload"), (2, "download")])
        for _, wait in waits:
            self.assertTrue(wait["emptied"], wait)
            self.assertGreater(wait["waited_ms"], 200)
            self.assertLess(wait["waited_ms"], 10000 + 3000)
        # So the second run's ping measured the idle line, as the first did.
        self.assertLess(second["ping_ms"], 1.2 * first["ping_ms"] + 10.0)

    def test_a_round_trip_longer_than_the_baseline_still_gives_one(self):
        rtt_ms = 600
        self.link.configure(rtt_ms)
        self.link.shape(RATE_MBPS, QUEUE_MS)
        try:
            run = self.tarvik("-t", "download", "-d", "5s")
        finally:
            self.link.configure(RTT_MS)
            self.link.shape(RATE_MBPS, QUEUE_MS)
        # Each probe takes more than the baseline's second; those in flight are let end.
        idle = run["loaded_latency"]["idle"]
        self.assertGreaterEqual(idle["probes"] - idle["failed_probes"], 3)
        self.assertGreater(idle["rtt_ms"], rtt_ms)
        self.assertLess(idle["rtt_ms"], rtt_ms + 300)
        self.assertIsNotNone(run["loaded_latency"]["download"]["increase_ms"])


if __name__ == "__main__":
    unittest.main()
