"""Only a tarvik server is believed: before the first test the command checks that a
probe comes back as the server's echo, so that a web server, a peer that answers with
other bytes, or a silent one fails the run at once, with what came back, and is
recorded as a failed run; a server at one of its limits that answered before is named
as turning the connection away."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from cli_harness import RUN_TIMEOUT_S, TARVIK, command_env, run_tarvik
from loopback_peers import (HOST, fake_server, handshake_proxy, held_downloads, real_server,
                            web_server)

WEB_SERVER = r'answers as a web server \(HTTP\) does: "HTTP/1\.1 400 Bad Request": it is not a tarvik server'
FIGURES = {"ping": "ping_ms", "download": "download_mbps", "upload": "upload_mbps"}


class untrusted_peers(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarvik-peers-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def recorded(self, path):
        listed = run_tarvik("history", "--history-file", path, "-f", "json")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return json.loads(listed.stdout)["runs"]

    def test_peers_that_are_not_a_tarvik_server_fail_at_once(self):
        # (behaviour, tests, the kind, what the cause says as a pattern). Each case with
        # the idle baseline of the loaded-latency figures and without it.
        cases = [
            ("http_drain", "ping", "protocol", WEB_SERVER),
            ("http_drain", "upload", "protocol", WEB_SERVER),
            ("http_drain", "ping,upload", "protocol", WEB_SERVER),
            ("http", "download", "protocol", WEB_SERVER),
            ("echoless", "ping,download", "protocol",
             r'its reply is not the echo of the probe: ".{8,32}" came back: it is not a tarvik server'),
            ("silent", "download", "timeout", r"no reply within 2 s: .*is a tarvik server listening there\?"),
            ("close_after", "ping", "reset", r"reset the connection after 1\d{3} ms without a reply"),
        ]
        for behaviour, tests, kind, said in cases:
            for extra in ([], ["--no-loaded-latency"]):
                path = os.path.join(self.folder, f"{behaviour}-{tests}-{len(extra)}.db")
                with self.subTest(behaviour=behaviour, tests=tests, extra=extra), \
                        fake_server(behaviour) as server:
                    result = run_tarvik(f"{HOST}:{server.port}", "-t", tests, "-d", "1s", "-c", "3",
                                        *extra, "-f", "json", "--record", "--history-file", path)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    run = json.loads(result.stdout)
                    self.assertEqual((run["status"], run["error_kind"], run["failed_test"]),
                                     ("error", kind, tests.split(",")[0]), run)
                    self.assertEqual(run["error"], f"no tarvik server answered at {HOST}:{server.port}")
                    self.assertRegex(run["cause"], said)
                    for test in tests.split(","):
                        self.assertIsNone(run[FIGURES[test]], run)
                    # No test reached the library: the server saw only the check.
                    self.assertNotIn(b"D", server.exchanges)
                    self.assertNotIn(b"U", server.exchanges)
                    self.assertLessEqual(server.exchanges.count(b"P"), 1)
                    stored = self.recorded(path)
                    self.assertEqual([(r["status"], r["error_kind"]) for r in stored],
                                     [("error", kind)])
                    self.assertRegex(stored[0]["cause"], said)

    def test_the_human_output_names_the_peer(self):
        with fake_server("http_drain") as server:
            result = run_tarvik(f"{HOST}:{server.port}", "-t", "ping")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"Ping +failed: no tarvik server answered at ")
        self.assertNotRegex(result.stdout, r"Ping +[\d.]+ ms")
        self.assertRegex(result.stderr, r"ping test failed: no tarvik server answered at .*; .*" + WEB_SERVER)

    def test_a_tarvik_server_passes_the_check(self):
        # The real server, the fake one that serves every exchange and the real one
        # behind a relay that completes the handshake itself all answer the check; so
        # does a run of several.
        with real_server("--quiet") as real, fake_server() as fake, \
                handshake_proxy(real.port, delay_s=0.04) as proxy:
            for port in (real.port, fake.port, proxy.port):
                with self.subTest(port=port):
                    result = run_tarvik(f"{HOST}:{port}", "-t", "ping", "-c", "2", "-n", "2",
                                        "-f", "json")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    document = json.loads(result.stdout)
                    self.assertEqual([r["status"] for r in document["runs"]], ["ok", "ok"])
    def test_a_real_web_server_is_named(self):
        # nginx answers the probe with its 400 page and reads what else comes.
        with web_server() as nginx:
            for tests in ("ping", "upload", "ping,upload"):
                with self.subTest(tests=tests):
                    path = os.path.join(self.folder, f"nginx-{tests}.db")
                    result = run_tarvik(f"{HOST}:{nginx.port}", "-t", tests, "-d", "1s",
                                        "-f", "json", "--record", "--history-file", path)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    run = json.loads(result.stdout)
                    self.assertEqual((run["status"], run["error_kind"]), ("error", "protocol"))
                    self.assertRegex(run["cause"], r'answers as a web server \(HTTP\) does: '
                                                   r'"HTTP/1\.1 400 Bad Request": it is not a tarvik server')
                    self.assertEqual([(r["status"], r["error_kind"]) for r in self.recorded(path)],
                                     [("error", "protocol")])


class refusals(unittest.TestCase):
    def test_a_server_that_answered_and_then_is_at_its_limit_turns_the_run_away(self):
        # The server answered the first run's check; while its latency test runs, two
        # downloads fill the server's per-address limit. From then on every probe is
        # turned away at once: the test that meets it and each later run fail, named
        # as turned away, never as a question whether a tarvik server listens there.
        with real_server("--max-per-address", "2", "--count-loopback") as server:
            process = subprocess.Popen(
                [TARVIK, f"{HOST}:{server.port}", "-t", "ping", "-c", "1000", "-n", "3",
                 "-f", "jsonl"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=command_env(),
                stdin=subprocess.DEVNULL)
            self.addCleanup(process.kill)
            holders = held_downloads(server.port, count=2)
            events = []
            try:
                for _ in range(100000):
                    line = process.stdout.readline()
                    if not line:
                        break
                    events.append(json.loads(line))
                    if holders.held == 0 and events[-1]["type"] == "progress":
                        holders.start()
                errors = process.communicate(timeout=RUN_TIMEOUT_S)[1]
            finally:
                holders.stop()
            log = server.output()
        self.assertEqual(process.returncode, 1, errors)
        runs = [event for event in events if event["type"] == "result"]
        statuses = [run["status"] for run in runs]
        self.assertEqual(len(runs), 3, events[-3:])
        # Zero or more runs passed before the limit was full, and none after.
        self.assertEqual(statuses, sorted(statuses, key=lambda s: s != "ok"), statuses)
        self.assertEqual(statuses[-1], "error", runs)
        for run in runs:
            if run["status"] == "ok":
                continue
            self.assertEqual(run["error_kind"], "turned_away", (run["error"], run["cause"]))
            self.assertIn("turned the connection away at once: the server is at one of its "
                          "limits (busy) or refuses this address", run["cause"])
            self.assertNotIn("is a tarvik server listening there?", run["cause"])
        self.assertIn("per-address limit reached", log)

    def test_a_server_full_before_the_run_is_not_called_something_else(self):
        # Never answered this command: the cause names the refusal beside the question.
        with real_server("--max-per-address", "2", "--count-loopback") as server, \
                held_downloads(server.port, count=2):
            result = run_tarvik(f"{HOST}:{server.port}", "-t", "ping", "-f", "json")
            log = server.output()
        self.assertEqual(result.returncode, 1, result.stderr)
        run = json.loads(result.stdout)
        # The server refuses with a plain close: the client reads a reset when its request
        # was already there, a clean end when the close came first.
        self.assertEqual(run["status"], "error", run)
        self.assertIn(run["error_kind"], ("reset", "closed"), run)
        self.assertRegex(run["cause"], r"without a reply: turned away at once \(a tarvik server at "
                                       r"one of its limits does that\), or is a tarvik server")
        self.assertIn("per-address limit reached", log)


if __name__ == "__main__":
    unittest.main()
