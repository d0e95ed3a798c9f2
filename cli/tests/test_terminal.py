"""The human output: a live line redrawn in place on a terminal, and no escape codes
when stdout is not a terminal or NO_COLOR is set."""

import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from cli_harness import SHORT, TARVIK, command_env, run_tarvik, unwrap

ESCAPE = "\x1b"


def run_in_terminal(args, env, timeout=60, columns=80, stdout=None):
    """Runs the command with stdin, stdout and stderr on a new pseudo-terminal of the
    given width (stdout on a file instead when given) and returns everything it wrote
    to the terminal."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    try:
        process = subprocess.Popen([TARVIK, *args], stdin=slave,
                                   stdout=slave if stdout is None else stdout, stderr=slave,
                                   env=env, close_fds=True)
    finally:
        os.close(slave)
    chunks = []
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the terminal is gone once the command has ended
                    break
                if not data:
                    break
                chunks.append(data)
            elif process.poll() is not None:
                break
    finally:
        os.close(master)
        process.wait(timeout=10)
    return process.returncode, b"".join(chunks).decode("utf-8", "replace")


def download_redraws(text):
    """The percents of the download line, in the order it was drawn."""
    percents = []
    for segment in text.split("\r"):
        plain = re.sub(r"\x1b\[[0-9;]*m", "", segment)
        match = re.match(r"\s*Download\s.*?(\d+)%", plain)
        if match:
            percents.append(int(match.group(1)))
    return percents


def screen_pieces(text):
    """Every piece of text drawn between two carriage returns or line feeds, without
    escape codes: what one row of the terminal shows at a time."""
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return [piece for piece in re.split(r"[\r\n]", plain) if piece.strip()]


class terminal(unittest.TestCase):
    def test_every_line_fits_the_width(self):
        # The live line leaves the last column free, so that it never wraps; the
        # summary breaks its lines between words to fit the width (80 at most).
        for columns in (20, 40, 80):
            with self.subTest(columns=columns):
                status, text = run_in_terminal(["--local", *SHORT, "--duration", "600ms"],
                                               command_env(LANG="C.UTF-8"), columns=columns)
                self.assertEqual(status, 0, text)
                pieces = screen_pieces(text)
                live = [p for p in pieces if re.search(r"\d+%", p)]
                self.assertTrue(any(re.match(r"\s*(Down|Download)\s", p) for p in live), text)
                for piece in pieces:
                    limit = columns - 1 if piece in live else columns
                    self.assertLessEqual(len(piece), limit, repr(piece))
                # Shorter labels first, then no bar.
                bars = [p for p in live if "█" in p or "░" in p or "━" in p]
                self.assertEqual(bool(bars), columns >= 40, live)
                self.assertEqual(any(p.lstrip().startswith("Download") for p in live),
                                 columns >= 80, live)

    def test_live_line_goes_to_a_terminal_on_stderr(self):
        # stdout on a file and stderr on the terminal: the live view on stderr, the
        # summary alone in the file; --no-progress turns the live view off.
        for extra, shown in (((), True), (("--no-progress",), False)):
            with self.subTest(extra=extra), tempfile.TemporaryFile("w+") as summary:
                status, text = run_in_terminal(["--local", *SHORT, *extra],
                                               command_env(LANG="C.UTF-8"), stdout=summary)
                self.assertEqual(status, 0, text)
                summary.seek(0)
                written = summary.read()
                self.assertNotIn("\r", written)
                self.assertNotIn(ESCAPE, written)
                self.assertRegex(written, r"Download\s+[0-9.]+ [kMG]bit/s")
                self.assertEqual(bool(re.search(r"Download\s.*\d+%", text)), shown, text)
                self.assertEqual("Idle" in text, shown, text)
    def test_live_line_is_redrawn_in_a_terminal(self):
        status, text = run_in_terminal(["--local", *SHORT, "--duration", "600ms"],
                                       command_env(LANG="C.UTF-8"))
        self.assertEqual(status, 0, text)
        percents = download_redraws(text)
        self.assertGreaterEqual(len(percents), 4, text)
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(percents[-1], 100)
        self.assertGreater(len(set(percents)), 2)
        self.assertIn(ESCAPE, text)  # colours are on by default on a terminal
        self.assertIn("█", text)
        self.assertRegex(text, r"Upload\s.*Mbit/s")
        # Between the streams, the wait for the line to empty is shown.
        waiting = text.index("for the line to empty")
        self.assertRegex(text, r"Waiting\s.*0%\s+for the line to empty\r")
        self.assertLess(text.index("Download"), waiting)
        self.assertLess(waiting, text.index("Upload"))

    def test_no_color_keeps_the_live_line_without_escape_codes(self):
        status, text = run_in_terminal(["--local", *SHORT], command_env(NO_COLOR="1", LANG="C"))
        self.assertEqual(status, 0, text)
        self.assertNotIn(ESCAPE, text)
        self.assertGreaterEqual(len(download_redraws(text)), 2, text)
        self.assertIn("#", text)

    def test_quiet_prints_the_summary_alone(self):
        status, text = run_in_terminal(["--local", *SHORT, "--quiet"], command_env())
        self.assertEqual(status, 0, text)
        self.assertNotIn("\r", text.replace("\r\n", "\n"))
        lines = [l for l in unwrap(text.replace("\r\n", "\n")).splitlines() if l.strip()]
        self.assertEqual([re.sub(r"\x1b\[[0-9;]*m", "", l).split()[0] for l in lines],
                         ["Server", "Ping", "Download", "Upload", "Latency", "Idle", "Download",
                          "Upload", "Grade"])

    def test_no_escape_codes_without_a_terminal(self):
        cases = [("human", ()), ("human", ("--repeat", "2")), ("human", ("--quiet",)),
                 ("json", ()), ("jsonl", ()), ("csv", ())]
        for output, extra in cases:
            with self.subTest(output=output, extra=extra):
                result = run_tarvik("--local", *SHORT, "--format", output, *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn(ESCAPE, result.stdout)
                self.assertNotIn("\r", result.stdout)
                self.assertNotIn(ESCAPE, result.stderr)

    def test_repeat_shows_a_table(self):
        result = run_tarvik("--local", *SHORT, "--repeat", "3", "--quiet")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[1].split(), ["median", "min", "max"])
        rows = {line.split(" (")[0]: line.split()[-3:] for line in lines[2:]}
        self.assertEqual(list(rows), ["Ping", "Jitter", "Download", "Upload"])
        for name, (median, low, high) in rows.items():
            with self.subTest(row=name):
                self.assertLessEqual(float(low), float(median))
                self.assertLessEqual(float(median), float(high))


if __name__ == "__main__":
    unittest.main()
