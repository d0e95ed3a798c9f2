#!/usr/bin/env python3
"""Runs a full tarvik test against a server and prints the figures.

Usage: speedtest.py HOST PORT [--duration-ms MS] [--json]

Progress goes to standard error: on a terminal as one line that rewrites
itself, elsewhere (a pipe, a file, a journal) as one line for each stage when
it is over. The results go to standard output. Exit status: 0 when the test passed, 1 when it
failed (with the library's message and its kind), 2 for a usage error, 130
after Ctrl-C, which stops the test at once.
"""

from __future__ import annotations

import argparse
import json
import sys

import tarvik

# What to suggest for the kinds of failure where the user can do something.
HINTS = {
    "refused": "is a tarvik-server listening there?",
    "resolve": "check the host name",
    "timeout": "the server or the path to it does not answer",
    "closed": "the server ended the connection",
    "reset": "the server reset the connection",
}


class ProgressLine:
    """Progress on standard error: on a terminal one line that rewrites itself,
    ended once when needed; elsewhere the last report of each stage as a line of
    its own, since a carriage return means nothing in a file."""

    def __init__(self) -> None:
        self.live = sys.stderr.isatty()
        self.shown = False
        # Not on a terminal: the latest report of the stage under way, and its phase.
        self.pending = ""
        self.phase = ""

    def __call__(self, phase: str, percent: int, value: float) -> None:
        rate = f"{value:10.2f} Mbit/s" if phase in ("download", "upload") else ""
        if self.live:
            print(f"\r{phase:>8} {percent:3d}% {rate:<18}", end="", file=sys.stderr, flush=True)
            self.shown = True
            return
        if phase != self.phase:
            self.end()
        self.phase = phase
        self.pending = f"{phase:>8} {percent:3d}% {rate}".rstrip()

    def end(self) -> None:
        if self.shown:
            print(file=sys.stderr)
            self.shown = False
        if self.pending:
            print(self.pending, file=sys.stderr, flush=True)
            self.pending = ""


def number_in(low: int, high: int):
    """An argparse type: an integer from low to high, else a usage error."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be from {low} to {high}, got {value}")
        return value

    return parse


def main() -> int:
    parser = argparse.ArgumentParser(description="Measure the path to a tarvik test server.")
    parser.add_argument("host")
    parser.add_argument("port", type=number_in(1, 65535))
    parser.add_argument("--duration-ms", type=number_in(1, 2**31 - 1), default=5000,
                        help="length of the download and of the upload stage (default 5000)")
    parser.add_argument("--json", action="store_true", help="print the result snapshot as JSON")
    args = parser.parse_args()

    line = ProgressLine()
    try:
        result = tarvik.run_all(args.host, args.port, args.duration_ms, progress=line)
    except ValueError as error:
        # The binding refuses an argument before any connection: a usage error.
        parser.error(str(error))
    except tarvik.TarvikError as error:
        line.end()
        hint = HINTS.get(error.kind)
        print(f"test failed ({error.kind}): {error}" + (f"; {hint}" if hint else ""),
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        line.end()
        print("interrupted", file=sys.stderr)
        return 130
    line.end()
    if args.json:
        print(json.dumps(result))
    else:
        print(f"server    {result['server']}")
        print(f"latency   {result['ping_ms']:.3f} ms (jitter {result['jitter_ms']:.3f} ms)")
        print(f"download  {result['download_mbps']:.2f} Mbit/s")
        print(f"upload    {result['upload_mbps']:.2f} Mbit/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
