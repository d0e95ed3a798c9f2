"""The binding's mirror of the library's failure catalogue, checked against the
header ``tarvik.h`` itself, and its words checked against the command's."""

from __future__ import annotations

import json
import os
import re
import subprocess
import unittest
from pathlib import Path
from typing import Dict

import tarvik
from tarvik import _error_kinds
from loopback_peers import HOST, fake_server, refused_port
from support import PYTHON_DIR

_HEADER = Path(os.environ.get("TARVIK_HEADER", PYTHON_DIR.parent / "include" / "tarvik.h"))
_DEFINE = re.compile(r"^#define\s+(TARVIK_ERR_\w+)\s+(.*?)\s*(?:/\*.*)?$")
_TOKEN = re.compile(r'\s*(?:"((?:[^"\\]|\\.)*)"|([A-Za-z_]\w*))')
_RUN_LIMIT_S = 60


def header_catalogue() -> Dict[str, str]:
    """Every TARVIK_ERR_ macro of the header with its text: adjacent string
    literals joined and earlier macros of the catalogue put in, as a C compiler
    does."""
    catalogue: Dict[str, str] = {}
    for line in _HEADER.read_text(encoding="utf-8").splitlines():
        found = _DEFINE.match(line)
        if not found:
            continue
        name, body = found.groups()
        text, at = "", 0
        while at < len(body):
            token = _TOKEN.match(body, at)
            if token is None:
                raise AssertionError(f"{name}: cannot read {body[at:]!r}")
            literal, macro = token.groups()
            if literal is not None:
                if "\\" in literal:
                    raise AssertionError(f"{name}: escapes are not expected in {literal!r}")
                text += literal
            else:
                text += catalogue[macro]
            at = token.end()
        catalogue[name] = text
    return catalogue


class CatalogueTest(unittest.TestCase):
    def test_the_mirror_is_the_header(self) -> None:
        from_header = header_catalogue()
        self.assertGreaterEqual(len(from_header), 10, _HEADER)
        self.assertEqual(_error_kinds.CATALOGUE, from_header)

    def test_every_message_of_the_header_has_its_word(self) -> None:
        from_header = header_catalogue()
        filled = {"%s": "example.net", "%d": "9000"}
        long_host = "h" * 300
        for name, text in from_header.items():
            if name.endswith("_PREFIX"):
                continue
            with self.subTest(name=name):
                prefix = from_header.get(name + "_PREFIX")
                if "%" in text:
                    self.assertIsNotNone(prefix, f"{name} is formatted and has no _PREFIX")
                    self.assertTrue(text.startswith(prefix), name)
                message = re.sub(r"%[sd]", lambda m: filled[m.group(0)], text)
                # The library cuts its messages at 255 characters.
                cut = re.sub(r"%s", long_host, text, count=1)[:255]
                for each in (message, cut):
                    self.assertNotEqual(tarvik.TarvikError(each).kind, "other", each)
                    self.assertIn(tarvik.TarvikError(each).kind, tarvik.ERROR_KINDS)

    def test_a_near_miss_is_no_message(self) -> None:
        for text in ("", "Ping timeout ", "recv failed", "Connect", "no server answered"):
            with self.subTest(text=text):
                self.assertEqual(tarvik.TarvikError(text).kind, "other")


@unittest.skipUnless(os.environ.get("TARVIK_FIRST_KINDS"),
                     "TARVIK_FIRST_KINDS is not set: the command's helper was not built")
class SameRuleAsTheCommandTest(unittest.TestCase):
    """The binding's rule from message to word is the command's: for each message
    of the catalogue, the word the command gives it before it looks again."""

    def command_rule(self) -> Dict[str, str]:
        result = subprocess.run(
            [os.environ["TARVIK_FIRST_KINDS"]], capture_output=True, text=True,
            timeout=_RUN_LIMIT_S, stdin=subprocess.DEVNULL, check=True)
        rule: Dict[str, str] = {}
        for line in result.stdout.splitlines():
            name, word = line.split(" ")
            self.assertNotIn(name, rule, line)
            rule[name] = word
        return rule

    def test_every_message_has_the_commands_word(self) -> None:
        rule = self.command_rule()
        self.assertGreaterEqual(len(rule), 10, rule)
        for name in rule:
            self.assertIn(name, _error_kinds.CATALOGUE)
        self.assertEqual(dict(_error_kinds._MESSAGE_KINDS), rule)
        self.assertEqual(len(_error_kinds._MESSAGE_KINDS), len(rule))


@unittest.skipUnless(os.environ.get("TARVIK_CLI"), "TARVIK_CLI is not set: the command was not built")
class SameWordsAsTheCommandTest(unittest.TestCase):
    """Where the library's message says all there is (the command, looking again,
    finds nothing to add), the binding and the command give the same word."""

    def command_kind(self, port: int, test: str) -> str:
        result = subprocess.run(
            [os.environ["TARVIK_CLI"], f"{HOST}:{port}", "-t", test, "-d", "1s", "-c", "1",
             "--no-loaded-latency", "-f", "json"],
            capture_output=True, text=True, timeout=_RUN_LIMIT_S, stdin=subprocess.DEVNULL,
            check=False)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        return str(json.loads(result.stdout)["error_kind"])

    def test_refused_and_reset(self) -> None:
        with refused_port() as refusing, fake_server("reset") as resetting:
            cases = [
                # (function, port, the command's test, the word)
                (tarvik.ping, refusing, "ping", "refused"),
                (tarvik.download, resetting.port, "download", "reset"),
            ]
            for function, port, test, word in cases:
                with self.subTest(test=test, word=word):
                    with self.assertRaises(tarvik.TarvikError) as caught:
                        function(HOST, port, 1 if test == "ping" else 1000)
                    self.assertEqual(caught.exception.kind, word)
                    self.assertEqual(self.command_kind(port, test), word)


if __name__ == "__main__":
    unittest.main()
