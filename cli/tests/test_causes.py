"""Causes say what happened: the server closed or reset the connection (after how
long), is not a tarvik server, or has stopped; the advice about a limit on stream
length only where a stream ended where such a limit ends it; and a stream cut short
keeps the figure of the part that ran in both directions."""

import json
import signal
import threading
import time
import unittest

from cli_harness import run_tarvik
from loopback_peers import fake_server, real_server

LIMIT_ADVICE = "--max-stream-ms"


class causes(unittest.TestCase):
    def test_streams_ended_by_the_server(self):
        # (behaviour, seconds before it ends the stream, test, length, what the cause
        # says, whether the advice about a stream limit belongs there).
        cases = [
            ("cut", 1.5, "download", "4s", "closed the connection after 1.5", False),
            ("cut", 1.0, "download", "3s", "closed the connection after 1.0", True),
            ("reset_after", 1.5, "download", "4s", "reset the connection after 1.5", False),
            ("cut", 1.5, "upload", "4s", "closed the connection after 1.5", False),
            ("reset_after", 1.0, "upload", "3s", "closed the connection after 1.0", True),
        ]
        for behaviour, after, test, length, said, advice in cases:
            with self.subTest(behaviour=behaviour, after=after, test=test), \
                    fake_server(behaviour, cut_after_s=after) as server:
                result = run_tarvik(f"127.0.0.1:{server.port}", "-t", test, "-d", length,
                                    "--no-loaded-latency", "-f", "json")
                self.assertEqual(result.returncode, 1, result.stderr)
                run = json.loads(result.stdout)
                self.assertEqual(run["status"], "incomplete")
                self.assertEqual(run["error_kind"], "cut_short")
                self.assertGreater(run[f"{test}_mbps"], 0.0)
                self.assertIn(said, run["cause"])
                self.assertEqual(LIMIT_ADVICE in run["cause"], advice, run["cause"])
                self.assertIn(f"{test} cut short", result.stderr)

    def test_failures_that_are_no_stream(self):
        # (behaviour, tests, what the cause says as a pattern, the kind, a text it
        # must not have). The server that closes after 1 s without reading resets.
        cases = [
            ("close_after", "ping", r"reset the connection after 1\d{3} ms without a reply",
             "reset", "within 2 s"),
            ("http", "download", r"answers as a web server \(HTTP\)", "protocol", LIMIT_ADVICE),
            ("reset_download", "download", r"reset the connection after 0\.\d+ s", "reset",
             LIMIT_ADVICE),
        ]
        for behaviour, test, said, kind, never in cases:
            with self.subTest(behaviour=behaviour), fake_server(behaviour) as server:
                result = run_tarvik(f"127.0.0.1:{server.port}", "-t", test, "-d", "1s", "-c",
                                    "2", "--no-loaded-latency", "-f", "json")
                self.assertEqual(result.returncode, 1, result.stderr)
                run = json.loads(result.stdout)
                self.assertEqual(run["error_kind"], kind, run)
                self.assertRegex(run["cause"], said)
                self.assertNotIn(never, run["cause"] + result.stderr)

    def test_a_stream_that_stops_with_its_connection_open(self):
        # The stream stops 0.6 s into a 4 s download and stays stopped past its end; a
        # slow stream, so that the little its second half may seem to carry (the
        # figures are read from reports a few ms apart) stays far below a real one.
        # (behaviour, options, what the message ends with): probes unanswered meanwhile
        # and answered after name the path; probes answered throughout name the server;
        # without probes meanwhile the command cannot tell.
        # A blackout of 6.9 s outlasts the stream by more than a probe's reply limit,
        # as a deep queue that the stream filled stays full after it: the first probe
        # after the stream fails too, and a later one is answered.
        path = ("the path stopped carrying data (the probes made meanwhile went "
                "unanswered, and the server answers probes again)")
        cases = [
            ("blackout", 3.9, [], path),
            ("blackout", 6.9, [], path),
            ("stall", 3.9, [], "the server stopped sending"),
            ("blackout", 3.9, ["--no-loaded-latency"],
             "the server stopped sending, or the path stopped carrying data (the server "
             "answers probes now)"),
        ]
        for behaviour, blackout_s, extra, ending in cases:
            with self.subTest(behaviour=behaviour, blackout_s=blackout_s, extra=extra), \
                    fake_server(behaviour, cut_after_s=0.6, blackout_s=blackout_s,
                                pace_bytes_s=400000) as server:
                result = run_tarvik(f"127.0.0.1:{server.port}", "-t", "download", "-d", "4s",
                                    *extra, "-f", "json")
                self.assertEqual(result.returncode, 1, result.stderr)
                run = json.loads(result.stdout)
                self.assertEqual((run["status"], run["error_kind"]), ("error", "stalled"), run)
                self.assertRegex(run["error"], r"nearly stopped after the first [01]\.\d\d s of 4\.00 s")
                self.assertTrue(run["error"].endswith(": " + ending), run["error"])

    def test_a_server_that_dies_is_named_stopped(self):
        # The real server killed 1.5 s into a 4 s download: the part that ran keeps its
        # figure, and the command finds nothing listening any more.
        with real_server("--quiet") as server:
            killer = threading.Timer(1.5, server.process.send_signal, (signal.SIGKILL,))
            killer.start()
            try:
                result = run_tarvik(f"127.0.0.1:{server.port}", "-t", "download", "-d", "4s",
                                    "--no-loaded-latency", "-f", "json")
            finally:
                killer.cancel()
        self.assertEqual(result.returncode, 1, result.stderr)
        run = json.loads(result.stdout)
        self.assertEqual(run["error_kind"], "cut_short")
        self.assertGreater(run["download_mbps"], 0.0)
        self.assertRegex(run["cause"], r"(closed|reset) the connection after 1\.[4-9]\d s")
        self.assertIn("nothing listens there now", run["cause"])
        self.assertNotIn(LIMIT_ADVICE, run["cause"])


if __name__ == "__main__":
    unittest.main()
