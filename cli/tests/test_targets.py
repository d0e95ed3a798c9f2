"""The server argument: names, IPv4 and IPv6 addresses, with and without brackets, all
reach the server they name."""

import json
import socket
import unittest

from cli_harness import SHORT, run_tarvik
from loopback_peers import fake_server


class targets(unittest.TestCase):
    def test_forms_of_the_server_argument(self):
        cases = [
            (socket.AF_INET, "127.0.0.1:{port}", "127.0.0.1"),
            (socket.AF_INET, "localhost:{port}", "localhost"),
            (socket.AF_INET6, "[::1]:{port}", "::1"),
        ]
        for family, form, host in cases:
            with self.subTest(form=form), fake_server(family=family) as server:
                # Without the prober, so that only the tests' own exchanges reach the server.
                result = run_tarvik(form.format(port=server.port), *SHORT, "--no-loaded-latency",
                                    "--format", "json")
                self.assertEqual(result.returncode, 0, result.stderr)
                run = json.loads(result.stdout)
                self.assertEqual(run["host"], host)
                self.assertEqual(run["port"], server.port)
                self.assertEqual(run["server"], f"{host}:{server.port}")
                self.assertGreater(run["download_mbps"], 0.0)
                # The check of the server's echo, three probes, one download and one
                # upload reached this server, and the probes of the wait for the line
                # to empty between the two streams (one of them may have been left in
                # flight when the wait ended).
                streams = [e for e in server.exchanges if e != b"P"]
                self.assertEqual(sorted(streams), [b"D", b"U"])
                waited = sum(w["probes"] for w in run["line_waits"])
                self.assertIn(server.exchanges.count(b"P") - waited, (4, 5))


if __name__ == "__main__":
    unittest.main()
