#!/usr/bin/env python3
"""Runs a full tarvik test against a server and prints the figures.

Usage: speedtest.py HOST PORT [--duration-ms MS] [--json]

Progress goes to standard error as one line that rewrites itself; the
results go to standard output. Ctrl-C stops the test.
"""

from __future__ import annotations

import argparse
import json
import sys

import tarvik


def show_progress(phase: str, percent: int, value: float) -> None:
    rate = f"{value:10.2f} Mbit/s" if phase in ("download", "upload") else ""
    print(f"\r{phase:>8} {percent:3d}% {rate:<18}", end="", file=sys.stderr, flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description="Measure the path to a tarvik test server.")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--duration-ms", type=int, default=5000,
                        help="length of the download and of the upload stage (default 5000)")
    parser.add_argument("--json", action="store_true", help="print the result snapshot as JSON")
    args = parser.parse_args()

    try:
        result = tarvik.run_all(args.host, args.port, args.duration_ms, progress=show_progress)
    except tarvik.TarvikError as error:
        print(f"\ntest failed: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
    print(file=sys.stderr)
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
