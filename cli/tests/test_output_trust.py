"""Output that scripts can trust: a write that fails is reported, a reader that goes
away ends the run at once, units are scaled for people and fixed for programs, and the
ping figure says what it measures."""

import json
import os
import signal
import subprocess
import time
import unittest

from cli_harness import SHORT, TARVIK, command_env, run_tarvik


class output_trust(unittest.TestCase):
    def test_output_that_cannot_be_written_is_reported(self):
        for output in ("human", "json", "jsonl", "csv"):
            with self.subTest(output=output), open("/dev/full", "w") as full:
                result = subprocess.run([TARVIK, "--local", *SHORT, "-f", output], stdout=full,
                                        stderr=subprocess.PIPE, text=True, env=command_env(),
                                        stdin=subprocess.DEVNULL, timeout=60)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("tarvik: cannot write the output: No space left on device",
                          result.stderr)

    def test_a_closed_pipe_ends_the_run_promptly(self):
        process = subprocess.Popen([TARVIK, "--local", "-t", "download", "-d", "20s",
                                    "-f", "jsonl"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=command_env(),
                                   stdin=subprocess.DEVNULL)
        self.addCleanup(process.kill)
        first = process.stdout.readline()
        self.assertEqual(json.loads(first)["type"], "start")
        closed = time.monotonic()
        process.stdout.close()  # as `head -1` does after its line
        errors = process.communicate(timeout=10)[1]
        self.assertLess(time.monotonic() - closed, 3.0)
        # The status of a program that wrote into a closed pipe: killed by SIGPIPE.
        self.assertEqual(process.returncode, -signal.SIGPIPE, errors)
        process.stderr.close()

    def test_throughput_units(self):
        cases = [([], r"Download\s+[0-9.]+ [kMG]bit/s"),
                 (["--unit", "kbit"], r"Download\s+[0-9.]+ kbit/s"),
                 (["--unit", "Mbit"], r"Download\s+[0-9.]+ Mbit/s"),
                 (["--unit", "Gbit"], r"Download\s+[0-9.]+ Gbit/s")]
        for extra, pattern in cases:
            with self.subTest(extra=extra):
                result = run_tarvik("--local", *SHORT, "-t", "download", *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, pattern)
        # The table of several runs takes the unit too.
        table = run_tarvik("--local", *SHORT, "-t", "download", "-n", "2", "-q", "--unit", "kbit")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertRegex(table.stdout, r"Download \(kbit/s\)\s+[0-9.]+")
        # Programs get Mbit/s whatever the unit of the human output.
        result = run_tarvik("--local", *SHORT, "-t", "download", "--unit", "Gbit", "-f", "json")
        run = json.loads(result.stdout)
        self.assertGreater(run["download_mbps"], 0.0)
        self.assertNotIn("download_gbps", run)

    def test_the_ping_figure_says_what_it_is(self):
        result = run_tarvik("--local", *SHORT, "-t", "ping")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"Ping\s+[0-9.]+ ms\s+jitter [0-9.]+ ms\s+"
                         r"\(TCP connection set-up \+ one request and reply: ~2 round trips\)")


if __name__ == "__main__":
    unittest.main()
