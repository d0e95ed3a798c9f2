"""Servers that misbehave are never shown as a success: a stream that carried nothing
fails and says why, a stream that ended early is cut short in every format, and the
figures measured before a failure stay in the output."""

import csv
import io
import json
import re
import unittest

from cli_harness import run_tarvik
from loopback_peers import fake_server, real_server
from test_terminal import run_in_terminal, command_env

NOT_A_SERVER = "is a tarvik server listening there?"


class failures(unittest.TestCase):
    def test_streams_that_carry_nothing_fail(self):
        # (behaviour, tests, length, what stderr says, what the error ends with, the
        # figure that is null). A peer that takes no upload still has its kernel
        # acknowledge a receive buffer's worth, more slowly as it fills: long enough a
        # test shows it. The server answers probes, so the check of the server passes.
        cases = [
            ("silent_streams", "download", "600ms", "no data from 127.0.0.1:{port}: " + NOT_A_SERVER,
             NOT_A_SERVER, "download_mbps"),
            ("silent_streams", "upload", "2s", "the data to 127.0.0.1:{port} nearly stopped after the first",
             "the server stopped taking it", "upload_mbps"),
        ]
        for behaviour, tests, length, message, ending, figure in cases:
            with self.subTest(behaviour=behaviour, tests=tests), fake_server(behaviour) as server:
                human = run_tarvik(f"127.0.0.1:{server.port}", "-t", tests, "-d", length)
                machine = run_tarvik(f"127.0.0.1:{server.port}", "-t", tests, "-d", length,
                                     "-f", "json")
                expected = message.format(port=server.port)
                for result in (human, machine):
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(f"{tests} test failed: {expected}", result.stderr)
                self.assertIn("failed: " + expected, human.stdout)
                run = json.loads(machine.stdout)
                self.assertEqual(run["status"], "error")
                self.assertEqual(run["failed_test"], tests)
                self.assertIsNone(run[figure])
                self.assertTrue(run["error"].endswith(ending), run["error"])

    def test_a_stream_cut_after_1s_is_cut_short_in_every_format(self):
        args = ["-t", "download", "-d", "3s"]
        with fake_server("cut", cut_after_s=1.0) as server:
            target = f"127.0.0.1:{server.port}"
            human = run_tarvik(target, *args)
            machine = run_tarvik(target, *args, "-f", "json")
            lines = run_tarvik(target, *args, "-f", "jsonl")
            table = run_tarvik(target, *args, "-f", "csv")
        for result in (human, machine, lines, table):
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertRegex(result.stderr, r"download cut short: the stream ran 1\.\d\d s of 3\.00 s")
            self.assertIn("--max-stream-ms", result.stderr)
        self.assertRegex(human.stdout, r"Download\s+[0-9.]+ [kMG]bit/s\s+cut short")
        run = json.loads(machine.stdout)
        self.assertEqual(run["status"], "incomplete")
        self.assertGreater(run["download_mbps"], 0.0)
        self.assertTrue(900 <= run["cut_short_ms"]["download"] < 2500, run["cut_short_ms"])
        [test] = [json.loads(l) for l in lines.stdout.splitlines() if '"type":"test"' in l]
        self.assertEqual(test["status"], "cut_short")
        self.assertGreater(test["download_mbps"], 0.0)
        [row] = csv.DictReader(io.StringIO(table.stdout))
        self.assertEqual(row["status"], "incomplete")
        self.assertRegex(row["error"], r"cut short: the stream ran 1\.\d\d s of 3\.00 s")
        self.assertNotEqual(row["download_mbps"], "")

    def test_figures_measured_before_a_failure_are_kept(self):
        # The real server with a short stream limit: both streams are cut short, and
        # keep the figures of the part that ran, with the ping's.
        with real_server("--max-stream-ms", "1000", "--quiet") as server:
            result = run_tarvik(f"127.0.0.1:{server.port}", "-d", "2s", "-c", "3")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"Ping\s+[0-9.]+ ms")
        self.assertRegex(result.stdout, r"Download\s+[0-9.]+ [kMG]bit/s\s+cut short")
        self.assertRegex(result.stdout, r"Upload\s+[0-9.]+ [kMG]bit/s\s+cut short")
        self.assertIn("download cut short", result.stderr)
        self.assertIn("--max-stream-ms", result.stderr)

    def test_a_reset_names_the_cause(self):
        with fake_server("reset_download") as server:
            result = run_tarvik(f"127.0.0.1:{server.port}", "-d", "1s", "-c", "2")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stdout, r"Ping\s+[0-9.]+ ms")
        self.assertRegex(result.stderr, r"Recv failed; 127\.0\.0\.1:\d+ reset the connection")

    def test_live_view_of_a_cut_stream_stops_where_it_stopped(self):
        with fake_server("cut", cut_after_s=0.5) as server:
            status, text = run_in_terminal([f"127.0.0.1:{server.port}", "-t", "download",
                                            "-d", "2s"], command_env(LANG="C.UTF-8"))
        self.assertEqual(status, 1, text)
        plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
        drawn = [int(m) for m in re.findall(r"Download\s.*?(\d+)%", plain)]
        self.assertTrue(drawn, text)
        self.assertLess(drawn[-1], 100, text)
        self.assertIn("cut short", plain)


if __name__ == "__main__":
    unittest.main()
