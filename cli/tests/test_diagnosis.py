"""Errors that say why: the command adds the system's reason after the library's
message, keeps IPv6 brackets in its own texts, and words usage errors itself."""

import json
import socket
import unittest

import subprocess

from test_terminal import run_in_terminal
from cli_harness import SHORT, TARVIK, command_env, run_tarvik
from loopback_peers import fake_server, refused_port


class refused_port6(refused_port):
    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.bind(("::1", 0))
        return self.sock.getsockname()[1]


class diagnosis(unittest.TestCase):
    def test_a_refused_port_says_refused(self):
        cases = [(refused_port, "127.0.0.1:{port}", "127.0.0.1:{port}"),
                 (refused_port6, "[::1]:{port}", "[::1]:{port}")]
        for holder, form, label in cases:
            with self.subTest(form=form), holder() as port:
                human = run_tarvik(form.format(port=port), *SHORT)
                machine = run_tarvik(form.format(port=port), *SHORT, "-f", "json")
            label = label.format(port=port)
            self.assertEqual(human.returncode, 1)
            # The library's message first, then the command's reason.
            self.assertRegex(human.stderr, r"ping test failed: Connect failed to .*; " +
                             label.replace("[", r"\[").replace("]", r"\]") +
                             ": the connection was refused")
            run = json.loads(machine.stdout)
            self.assertTrue(run["error"].startswith("Connect failed to "))
            self.assertEqual(run["cause"], label + ": the connection was refused: "
                             "nothing listens on that port")

    def test_a_name_that_does_not_resolve_is_named(self):
        human = run_tarvik("no-such-host.invalid:9000", *SHORT)
        machine = run_tarvik("no-such-host.invalid:9000", *SHORT, "-f", "json")
        for result in (human, machine):
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot resolve no-such-host.invalid: ", result.stderr)
        run = json.loads(machine.stdout)
        self.assertEqual(run["error"], "DNS resolution failed")
        self.assertTrue(run["cause"].startswith("cannot resolve no-such-host.invalid"))

    def test_usage_errors_are_worded_by_the_command(self):
        cases = [
            (["--local", "--duration", "0"], "--duration: 0 s is not between 1 ms and 55 s"),
            (["--local", "--duration", "2min"], "--duration: 2 min is not between 1 ms and 55 s"),
            (["--local", "--duration", "3h"], "--duration: 'h' is not a unit of time"),
            (["--local", "--duration", "fast"], "--duration: 'fast' is not a time"),
            (["--local", "--count", "0"], "--count: 0 is not between 1 and 1000"),
            (["--local", "--count", "x"], "--count: 'x' is not a whole number"),
            (["--local", "--repeat", "101"], "--repeat: 101 is not between 1 and 100"),
            (["--local", "--tests", "ping,speed"], "--tests: 'speed' is not a test"),
            (["--local", "--format", "xml"], "--format: 'xml' is not a format"),
            (["--local", "--no-such-option"], "unknown option: --no-such-option"),
            (["--local", "--plot"], "--plot: a value is missing"),
            (["host:0"], "server 'host:0': the port must be a number from 1 to 65535"),
            ([], "name a server (HOST[:PORT]) or use --local"),
            (["-4", "-6", "host"], "-4 and -6 exclude each other"),
            (["127.0.0.1:20100:5"], "server '127.0.0.1:20100:5': not an IPv6 address; an IPv6 "
             "address with a port goes in brackets"),
            (["--servers-file", "/no/such/file"],
             "--servers-file: cannot read '/no/such/file': No such file or directory"),
            (["--servers-file", "/"], "--servers-file: cannot read '/': Is a directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_tarvik(*args)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith("tarvik: " + message), result.stderr)
                self.assertIn("--help", result.stderr)


    def test_papercuts(self):
        # --help shows no default of the flags; servers can come from stdin.
        usage = run_tarvik("--help")
        self.assertEqual(usage.returncode, 0)
        self.assertNotIn("{false}", usage.stdout)
        self.assertIn("--no-progress", usage.stdout)
        with fake_server() as server:
            listed = subprocess.run([TARVIK, "--servers-file", "-", *SHORT, "-t", "ping",
                                     "-c", "1"], input=f"# one server\n127.0.0.1:{server.port}\n",
                                    capture_output=True, text=True, env=command_env(),
                                    timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertRegex(listed.stdout, r"Ping\s+[0-9.]+ ms")
        # One probe is one probe, on the live line and in the counts.
        status, text = run_in_terminal(["--local", "-t", "ping", "-c", "1"], command_env())
        self.assertEqual(status, 0, text)
        self.assertIn("1/1 probe ", text)
        self.assertNotIn("1 probes", text)


if __name__ == "__main__":
    unittest.main()
