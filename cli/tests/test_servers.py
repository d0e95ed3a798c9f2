"""The server named once: the command resolves it, shows and records the address it
tests, honours -4 and -6, and with several servers tests the one with the lowest
latency, showing the others."""

import json
import os
import socket
import tempfile
import unittest

from cli_harness import SHORT, run_tarvik
from loopback_peers import fake_server, refused_port


class servers(unittest.TestCase):
    def test_the_address_is_resolved_once_and_shown(self):
        with fake_server() as server:
            human = run_tarvik(f"localhost:{server.port}", *SHORT)
            machine = run_tarvik(f"localhost:{server.port}", *SHORT, "-f", "json")
        self.assertEqual(human.returncode, 0, human.stderr)
        self.assertIn(f"localhost:{server.port} (127.0.0.1)", human.stdout)
        run = json.loads(machine.stdout)
        self.assertEqual((run["host"], run["address"]), ("localhost", "127.0.0.1"))

    def test_families(self):
        with fake_server(family=socket.AF_INET6) as server:
            v6 = run_tarvik(f"[::1]:{server.port}", "-6", *SHORT, "-f", "json")
            v4 = run_tarvik(f"[::1]:{server.port}", "-4", *SHORT, "-f", "json")
        self.assertEqual(v6.returncode, 0, v6.stderr)
        self.assertEqual(json.loads(v6.stdout)["address"], "::1")
        self.assertEqual(v4.returncode, 1)
        self.assertIn("cannot resolve ::1: ", v4.stderr)
        self.assertIn("family", v4.stderr)

    def test_several_servers_the_lowest_latency_is_tested(self):
        with fake_server("slow_ping") as slow, fake_server() as fast, refused_port() as dead:
            names = [f"127.0.0.1:{slow.port}", f"localhost:{fast.port}", f"127.0.0.1:{dead}"]
            machine = run_tarvik(*names, *SHORT, "-f", "json")
            human = run_tarvik(*names, *SHORT)
            with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as listing:
                listing.write("# test servers\n" + "\n".join(names) + "\n\n")
            self.addCleanup(os.unlink, listing.name)
            listed = run_tarvik("--servers-file", listing.name, *SHORT, "-f", "json")
        for result in (machine, human, listed):
            self.assertEqual(result.returncode, 0, result.stderr)
        for document in (machine, listed):
            run = json.loads(document.stdout)
            self.assertEqual(run["server"], f"localhost:{fast.port}")
            candidates = run["candidates"]
            self.assertEqual([c["server"] for c in candidates], names)
            self.assertEqual([c["chosen"] for c in candidates], [False, True, False])
            self.assertGreater(candidates[0]["ping_ms"], candidates[1]["ping_ms"])
            self.assertIsNone(candidates[2]["ping_ms"])
            self.assertIn("the connection was refused", candidates[2]["error"])
            self.assertEqual(candidates[2]["error_kind"], "refused")
        self.assertRegex(human.stdout, rf"\* localhost:{fast.port} \(127.0.0.1\)\s+ping [0-9.]+ ms"
                         r"\s+chosen: lowest latency")
        self.assertIn(f"127.0.0.1:{dead}  the connection was refused", human.stdout)

    def test_no_server_answers(self):
        with refused_port() as a, refused_port() as b:
            result = run_tarvik(f"127.0.0.1:{a}", f"127.0.0.1:{b}", *SHORT, "-f", "json")
        self.assertEqual(result.returncode, 1)
        self.assertIn("none of the 2 servers answered a probe", result.stderr)
        run = json.loads(result.stdout)
        self.assertEqual(run["status"], "error")
        self.assertEqual(len(run["candidates"]), 2)


if __name__ == "__main__":
    unittest.main()
