"""A slow line is not a broken one: the stream check judges what was acknowledged and
allows for a slow start, and asks whether a tarvik server listens only when nothing
answered."""

import json
import unittest

from cli_harness import run_tarvik
from loopback_peers import fake_server, real_server

NOT_A_SERVER = "is a tarvik server listening there?"


class slow_link(unittest.TestCase):
    def test_slow_honest_streams_pass(self):
        # (behaviour, its option, test, length, the figure's lowest and highest
        # plausible Mbit/s: generous, a pace is no measurement).
        cases = [
            ("paced", {"pace_bytes_s": 8000}, "upload", "3s", 0.02, 0.5),
            ("paced", {"pace_bytes_s": 8000}, "download", "3s", 0.02, 0.5),
            ("paced", {"pace_bytes_s": 64000}, "upload", "2s", 0.2, 2.0),
            ("late_start", {"start_delay_s": 1.0}, "upload", "3s", 0.0, None),
            ("late_start", {"start_delay_s": 1.0}, "download", "3s", 0.0, None),
        ]
        for behaviour, option, test, length, low, high in cases:
            with self.subTest(behaviour=behaviour, option=option, test=test), \
                    fake_server(behaviour, **option) as server:
                result = run_tarvik(f"127.0.0.1:{server.port}", "-t", test, "-d", length,
                                    "--no-loaded-latency", "-f", "json")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                run = json.loads(result.stdout)
                self.assertEqual(run["status"], "ok")
                self.assertGreater(run[f"{test}_mbps"], low)
                if high is not None:
                    self.assertLess(run[f"{test}_mbps"], high)

    def test_a_capped_server_is_not_called_broken(self):
        with real_server("--rate-cap-mbps", "1", "--quiet") as server:
            result = run_tarvik(f"127.0.0.1:{server.port}", "-t", "upload,download", "-d", "1s",
                                "--no-loaded-latency", "-f", "json")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        run = json.loads(result.stdout)
        self.assertEqual(run["status"], "ok")
        self.assertNotIn(NOT_A_SERVER, result.stdout + result.stderr)
        for test in ("upload", "download"):
            self.assertGreater(run[f"{test}_mbps"], 0.3)


if __name__ == "__main__":
    unittest.main()
