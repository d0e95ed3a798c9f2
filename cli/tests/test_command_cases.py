"""The documented sessions of the command (command_cases.py), each run as the page shows
it, against the real tarvik-server and the fake servers on loopback: each must end with
its expected status and print what its patterns say, in their order."""

import copy
import os
import tempfile
import unittest

import command_cases
from cli_harness import TARVIK
from loopback_peers import real_server, server_program


class command_cases_hold(unittest.TestCase):
    def test_every_documented_session(self):
        with tempfile.TemporaryDirectory() as folder, real_server() as server, \
                command_cases.peers(server.port) as ports:
            env = command_cases.session_env(
                [os.path.dirname(TARVIK), os.path.dirname(server_program())], folder)
            for case in command_cases.sessions():
                command = command_cases.command_of(case, ports)
                with self.subTest(command=command):
                    lines, status = command_cases.run_session(command, env, folder)
                    self.assertEqual(command_cases.problems(case, lines, status, ports), [],
                                     "\n".join(lines))

    def test_a_wrong_case_is_caught(self):
        # The usage error with a wrong status, a pattern that never comes, and its own two
        # patterns the wrong way round: the runner must name each.
        usage = next(case for case in command_cases.sessions() if case["status"] == 2)
        with tempfile.TemporaryDirectory() as folder:
            env = command_cases.session_env([os.path.dirname(TARVIK)], folder)
            lines, status = command_cases.run_session(command_cases.command_of(usage, {}),
                                                      env, folder)
            self.assertEqual(command_cases.problems(usage, lines, status, {}), [])
            wrong_status = dict(usage, status=0)
            self.assertEqual(command_cases.problems(wrong_status, lines, status, {}),
                             ["exit status 2, expected 0"])
            never = copy.deepcopy(usage)
            never["expect"].append(r"^Download ")
            found = command_cases.problems(never, lines, status, {})
            self.assertEqual(len(found), 1)
            self.assertIn("'^Download '", found[0])
            reversed_order = dict(usage, expect=list(reversed(usage["expect"])))
            found = command_cases.problems(reversed_order, lines, status, {})
            self.assertEqual(len(found), 1)
            self.assertIn("no match for", found[0])

    def test_a_case_names_the_peers_it_uses(self):
        refused = next(case for case in command_cases.sessions() if case["peers"] == ["refused"])
        with self.assertRaises(KeyError):
            command_cases.command_of(dict(refused, peers=[]), {"refused": 1})


if __name__ == "__main__":
    unittest.main()
