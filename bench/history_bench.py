#!/usr/bin/env python3
"""The cost of the command's history: what --record adds to a run, and how long
`tarvik history` takes over a history of 100,000 runs that this script makes.

    flock /tmp/tarvik-bench.lock taskset -c 10-14 \\
        python3 bench/history_bench.py --build-dir build-bench [--rows 100000]

Prints a Markdown table (the one in docs/benchmarks.md, "The history of runs") and
leaves nothing behind: the files live in a temporary folder.
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

REPEATS = 11
RECORD_RUNS = 300
# One run every five minutes: 100,000 runs are about a year, which the chart draws per day.
SPACING_S = 300


def record_cost(build, path):
    """Times of open, add one run, close, as one `tarvik --record` does, per run."""
    out = subprocess.run([str(build / "bench" / "tarvik-bench-history-record"), "--file", str(path),
                          "--runs", str(RECORD_RUNS)],
                         check=True, capture_output=True, text=True, timeout=600).stdout
    return json.loads(out)


def fill(path, rows):
    """rows runs before the one in the file, with bound values: figures that wander
    over the day, one run in fifty failed."""
    db = sqlite3.connect(path)
    template = db.execute("SELECT server, host, port, address, version FROM runs "
                          "LIMIT 1").fetchone()
    record = db.execute("SELECT record FROM records LIMIT 1").fetchone()[0]
    # The run that gave the template goes, so that the file is in the order of time, as
    # a history that a timer fills is.
    with db:
        db.execute("DELETE FROM records")
        db.execute("DELETE FROM runs")
    start = time.time() - (rows + 1) * SPACING_S
    rng = random.Random(25)

    def one(i):
        when = start + i * SPACING_S
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(when)) + ".000Z"
        evening = 0.6 if 18 <= time.gmtime(when).tm_hour <= 22 else 1.0
        failed = rng.random() < 0.02
        down = None if failed else 93 * evening * rng.uniform(0.9, 1.02)
        up = None if failed else 18.5 * rng.uniform(0.95, 1.01)
        idle = rng.uniform(9, 12)
        return (stamp, stamp, *template[:4], "error" if failed else "ok",
                rng.uniform(20, 24), rng.uniform(0.2, 1.5), down, up, idle,
                None if failed else idle + rng.uniform(5, 80) / evening,
                None if failed else idle + rng.uniform(5, 30), "B", template[4])

    with db:
        db.executemany(
            "INSERT INTO runs (time, finished, server, host, port, address, local, run, runs, "
            "status, ping_ms, jitter_ms, download_mbps, upload_mbps, idle_rtt_ms, "
            "download_loaded_ms, upload_loaded_ms, grade, version) "
            "VALUES (?, ?, ?, ?, ?, ?, 0, 1, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (one(i) for i in range(rows)))
        # Each run with a record as large as a real one.
        db.execute("INSERT INTO records (id, record) SELECT id, ? FROM runs", (record,))
    db.close()


def time_history(tarvik, path, args):
    times = []
    for i in range(REPEATS + 1):
        start = time.perf_counter()
        subprocess.run([str(tarvik), "history", "--history-file", str(path), *args],
                       check=True, stdout=subprocess.DEVNULL, timeout=600)
        if i > 0:  # the first one warms the page cache
            times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), max(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=Path("build-bench"))
    parser.add_argument("--rows", type=int, default=100000)
    options = parser.parse_args()
    build = options.build_dir.resolve()
    tarvik = build / "cli" / "tarvik"
    folder = Path(tempfile.mkdtemp(prefix="tarvik-history-bench-"))
    try:
        empty = record_cost(build, folder / "new.db")
        big = folder / "big.db"
        shutil.copy(folder / "new.db", big)
        fill(big, options.rows - RECORD_RUNS)  # then record_cost adds the newest runs
        full = record_cost(build, big)
        rows = sqlite3.connect(big).execute("SELECT count(*) FROM runs").fetchone()[0]
        size = os.path.getsize(big) / 2**20
        print(f"| measurement | median | max | notes |")
        print(f"|---|---|---|---|")
        print(f"| `--record`: one run added to a new history | {empty['median_ms']:.2f} ms | "
              f"{empty['max_ms']:.2f} ms | p90 {empty['p90_ms']:.2f} ms over {RECORD_RUNS} runs; "
              f"open, check, add, close |")
        print(f"| `--record`: one run added to a history of {rows - RECORD_RUNS:,} runs | "
              f"{full['median_ms']:.2f} ms | {full['max_ms']:.2f} ms | p90 {full['p90_ms']:.2f} ms "
              f"over {RECORD_RUNS} runs |")
        cases = [
            ([], "table and summary of every run"),
            (["-f", "json"], "JSON of every run"),
            (["-f", "csv"], "CSV of every run"),
            (["--since", "7d"], "the last 7 days"),
            (["--limit", "20"], "the newest 20"),
            (["--plot", str(folder / "chart.svg")], "table and chart (median per day)"),
        ]
        for args, what in cases:
            median, worst = time_history(tarvik, big, args)
            shown = " ".join(a if "/" not in a else "chart.svg" for a in args)
            command = f"tarvik history {shown}".rstrip()
            print(f"| `{command}` over {rows:,} runs | {median:.0f} ms | {worst:.0f} ms | "
                  f"{what}; {REPEATS} runs, file {size:.0f} MiB |")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
