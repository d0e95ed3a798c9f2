"""Exit statuses of the command: 0 when the tests pass, 1 when one fails with the
library's message on stderr, 2 for a usage error."""

import unittest

from cli_harness import SHORT, run_tarvik
from loopback_peers import refused_port


class exit_codes(unittest.TestCase):
    def test_local_run_passes(self):
        result = run_tarvik("--local", *SHORT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        for label in ("Server", "Ping", "Download", "Upload", "jitter"):
            self.assertIn(label, result.stdout)
        # The unit follows the figure: kbit/s, Mbit/s or Gbit/s.
        self.assertRegex(result.stdout, r"Download\s+[0-9.]+ [kMG]bit/s")

    def test_no_server_fails_with_the_library_message(self):
        with refused_port() as port:
            result = run_tarvik(f"127.0.0.1:{port}", *SHORT)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"Connect failed to 127.0.0.1:{port}", result.stderr)
        self.assertIn("ping test failed", result.stderr)
        self.assertNotIn("Download", result.stdout)

    def test_usage_errors(self):
        cases = [
            [],                                       # neither a server nor --local
            ["--local", "127.0.0.1"],                 # both
            ["host:0"], ["host:65536"], ["host:port"], ["host:"], [":9000"],
            ["[::1"], ["[::1]x"], ["[::1]:"], ["[host]:9000"], ["bad host"],
            ["--local", "--count", "0"], ["--local", "--count", "1001"],
            ["--local", "--duration", "0"], ["--local", "--duration", "10h"],
            ["--local", "--duration", "-1s"], ["--local", "--duration", "fast"],
            ["--local", "--duration", "1min"],
            ["--local", "--tests", "ping,speed"], ["--local", "--repeat", "0"],
            ["--local", "--format", "xml"], ["--local", "--no-such-option"],
            ["--local", "--plot"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run_tarvik(*args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn("--help", result.stderr)

    def test_help_and_version_pass(self):
        for flag, expected in (("--help", "HOST[:PORT]"), ("--version", "tarvik 1.")):
            with self.subTest(flag=flag):
                result = run_tarvik(flag)
                self.assertEqual(result.returncode, 0)
                self.assertIn(expected, result.stdout)


if __name__ == "__main__":
    unittest.main()
