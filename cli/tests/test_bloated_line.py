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
import time
import unittest

os.environ.setdefault("TARVIK_BENCH_NETNS_PREFIX", "tarvik-cli-bloat-")
os.environ.setdefault("TARVIK_BENCH_DEV_PREFIX", "tcb")
from shaped_line import SERVER_ADDRESS, shaped_line_test  # noqa: E402

RATE_MBPS = 1.0
RTT_MS = 20
QUEUE_MS = 1000


class bloated_line(shaped_line_test):
    RATE_MBPS = RATE_MBPS
    RTT_MS = RTT_MS
    QUEUE_MS = QUEUE_MS

    def tarvik(self, *args):
        result = self.run_tarvik(*args)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return json.loads(result.stdout)

    def tarvik_under_icmp(self, duration_s, *args):
        """The command's run of args with ICMP every 0.2 s beside it: its JSON, the time
        it started and every echo's (time of the reply, ms)."""
        ping = subprocess.Popen(
            self.in_client("ping", "-D", "-n", "-i", "0.2", "-w", str(duration_s + 8),
                           SERVER_ADDRESS),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        started = time.time()
        try:
            run = self.tarvik(*args, "-d", f"{duration_s}s")
        finally:
            ping.terminate()
            icmp_out = ping.communicate(timeout=10)[0]
        replies = [(float(at), float(ms)) for at, ms in
                   re.findall(r"^\[([\d.]+)\].*time=([\d.]+) ms", icmp_out, re.M)]
        return run, started, replies

    def test_the_loaded_figure_reads_what_icmp_reads_under_the_same_load(self):
        duration_s = 10  # the command's default: the queue keeps growing for most of it
        run, started, replies = self.tarvik_under_icmp(duration_s, "-t", "download")
        self.assertEqual(run["status"], "ok")
        # ICMP while the stream ran, from its second second on: the idle baseline comes
        # first and takes a second.
        window = (started + 1.0 + 2.2, started + 1.0 + duration_s)
        icmp = sorted(ms for at, ms in replies if window[0] <= at <= window[1])
        self.assertGreaterEqual(len(icmp), 10, replies)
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

    def test_an_upload_is_probed_to_its_end_where_its_queue_is_deepest(self):
        # On an upload the queue is the router's towards the server: each probe's request
        # waits in it, as ICMP's echo request does. The stream fills it for most of the
        # test, so the last seconds matter most.
        duration_s = 10
        run, started, replies = self.tarvik_under_icmp(duration_s, "-t", "upload")
        self.assertEqual(run["status"], "ok")
        end_ms = duration_s * 1000
        probes = [p for p in run["latency_series"]["upload"] if not p.get("ramp")]
        passed = [p for p in probes if p["ok"]]
        self.assertGreaterEqual(len(passed), 5, probes)
        # Every loaded probe started while the stream still ran (the library's call ends
        # within a second or so of the test's length), and sent its request then, or,
        # late, had its set-up wait behind the queue instead ...
        for p in passed:
            self.assertLess(p["elapsed_ms"], end_ms + 2000, p)
            if not p.get("late"):
                self.assertLess(p["elapsed_ms"] + p["connect_ms"], end_ms + 2000, p)
        # ... probes kept starting up to the stream's end (one every 0.3 s or so) ...
        self.assertGreater(max(p["elapsed_ms"] for p in passed), end_ms - 800, passed)
        # ... and the last ones were let end although their replies came after the end.
        last = max(p["elapsed_ms"] + p["connect_ms"] + p["reply_ms"] for p in passed)
        self.assertGreater(last, end_ms + 300, passed)
        # ICMP sent over the same part of the test (the idle baseline's second first;
        # each echo stamped when it was sent): the loaded median reads the same queue.
        window = (started + 1.0 + 2.0, started + 1.0 + duration_s)
        icmp = sorted(ms for at, ms in replies if window[0] <= at - ms / 1000 <= window[1])
        self.assertGreaterEqual(len(icmp), 10, replies)
        icmp_median = icmp[len(icmp) // 2]
        upload = run["loaded_latency"]["upload"]
        self.assertGreater(icmp_median, run["loaded_latency"]["idle"]["rtt_ms"] + 200, icmp)
        self.assertGreater(upload["median_ms"], 0.8 * icmp_median, icmp)
        self.assertLess(upload["median_ms"], 1.35 * icmp_median, icmp)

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
        # drain and saw the line empty. The loaded probes in flight at the stream's end
        # are let end first, and the queue drains meanwhile, so the wait itself may be
        # short: its probes are what tells.
        waits = [(r["run"], w) for r in runs for w in r["line_waits"]]
        self.assertEqual([(i, w["after"]) for i, w in waits],
                         [(1, "download"), (1, "upload"), (2, "download")])
        for _, wait in waits:
            self.assertTrue(wait["emptied"], wait)
            self.assertGreaterEqual(wait["probes"] - wait["failed_probes"], 1, wait)
            self.assertLess(wait["waited_ms"], 10000 + 3000)
        # So the second run's ping measured the idle line, as the first did.
        self.assertLess(second["ping_ms"], 1.2 * first["ping_ms"] + 10.0)

    def time_wait_ports(self):
        """The client's local ports of its connections to the server in TIME_WAIT."""
        out = subprocess.run(
            self.in_client("ss", "-Htan", "state", "time-wait", "dst", SERVER_ADDRESS),
            capture_output=True, text=True, timeout=10).stdout
        return {line.split()[-2] for line in out.splitlines() if line.strip()}

    def test_a_probe_ends_its_connection_without_a_close_of_its_own(self):
        # A probe's connection ends with a reset after the reply: no FIN and no last ACK
        # join the stream's queue, none comes back, and no port is held in TIME_WAIT.
        # What the library's own stream leaves is one connection or two.
        before = self.time_wait_ports()
        run = self.tarvik("-t", "download", "-d", "2s")
        new = self.time_wait_ports() - before
        idle = run["loaded_latency"]["idle"]
        passed = idle["probes"] - idle["failed_probes"]
        download = run["loaded_latency"]["download"]
        passed += download["probes"] - download["failed_probes"]
        self.assertGreaterEqual(passed, 8, run["loaded_latency"])
        self.assertLessEqual(len(new), 2, (sorted(new), run["loaded_latency"]))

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
