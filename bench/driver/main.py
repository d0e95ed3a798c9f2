"""The benchmark driver: runs every section, prints the table, writes the JSON and, in
the full mode, the results block of docs/benchmarks.md.

    python3 bench/driver/main.py [--quick] --build-dir build-bench

bench/run.sh installs what it needs, builds, and then calls this; the test suite calls
it with --quick on its own build.
"""

import argparse
import datetime
import json
import os
import resource
import signal
import sys
import time
from pathlib import Path

import accuracy
import bufferbloat
import cost
import latency
import load
import machine
import paths
import prometheus_rate
import report
import server_stress
import slow_end
import throughput
from context import Bench
from plan import full_plan, quick_plan
from processes import BenchError

SECTIONS = {
    "throughput": throughput.run,
    "latency": latency.run,
    "load": load.run,
    "paths": paths.run,
    "metrics": prometheus_rate.run,
    "accuracy": accuracy.run,
    "bufferbloat": bufferbloat.run,
    "cost": cost.run,
    "stress": server_stress.run,
}
ROOT = Path(__file__).resolve().parents[2]


def _parse(argv):
    parser = argparse.ArgumentParser(description="tarvik benchmarks")
    parser.add_argument("--quick", action="store_true",
                        help="a few seconds: check that every measurement runs, judge nothing")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build-bench")
    parser.add_argument("--json", type=Path, help="where to write the figures (default: BUILD/bench/results.json)")
    parser.add_argument("--docs", type=Path, default=ROOT / "docs" / "benchmarks.md",
                        help="the document whose results block a full run rewrites")
    parser.add_argument("--no-docs", action="store_true", help="leave docs/benchmarks.md alone")
    parser.add_argument("--only", action="append", choices=sorted(SECTIONS),
                        help="run only this section (repeatable); the docs are then left alone")
    parser.add_argument("--render", type=Path, metavar="RESULTS_JSON", nargs="+",
                        help="measure nothing: print the table of earlier runs (several: their figures together, "
                             "as pieces of one run) and rewrite the docs from them")
    return parser.parse_args(argv)


# Sections whose figures have a block of their own in docs/benchmarks.md, rewritten by
# every run that measured them, alone or in the full run: (section title, block name).
OWN_BLOCKS = [(paths.SECTION, "bench-paths"), (prometheus_rate.SECTION, "bench-metrics"),
              (slow_end.SECTION, "bench-slow-end"), (slow_end.BLOATED_SECTION, "bench-slow-end-bloated")]


def _update_own_blocks(args, document):
    for section, name in OWN_BLOCKS:
        figures = [f for f in document["figures"] if f["section"] == section]
        if figures and document["mode"] == "full" and not args.no_docs:
            report.update_section_block(args.docs, name, document, figures)
            print(f"block {name} of {args.docs} rewritten")


def _command_text(argv):
    """How this run was started, for the docs: bench/run.sh with its arguments and the
    selections that the sections read from the environment."""
    chosen = [f"{name}={os.environ[name]}" for name in
              ("TARVIK_BENCH_LINKS", "TARVIK_BENCH_PATH_DIRECTIONS", "TARVIK_BENCH_SLOW_MS", "TARVIK_BENCH_BLOAT_QUEUES", "TARVIK_BENCH_BLOAT_ROUNDS")
              if os.environ.get(name)]
    shown, skip = [], False
    for a in argv:
        # The build directory is run.sh's own choice, not part of how the run was asked for.
        if skip or a.startswith("--build-dir"):
            skip = a == "--build-dir"
            continue
        shown.append(a)
    return " ".join(chosen + ["bench/run.sh"] + shown)


def _merged(files):
    """Several runs read as one: a long section run in pieces (a selection of links
    each) renders as if it had run at once."""
    documents = [json.loads(p.read_text()) for p in files]
    document = dict(documents[-1])
    if len(documents) > 1:
        document["figures"] = [f for d in documents for f in d["figures"]]
        document["errors"] = [e for d in documents for e in d["errors"]]
        document["skipped"] = [s for d in documents for s in d["skipped"]]
        document["command"] = "; ".join(d["command"] for d in documents)
        document["wall_s"] = sum(d["wall_s"] for d in documents)
        document["finished"] = max(d["finished"] for d in documents)
    return document


def _render(args):
    document = _merged(args.render)
    table = report.table(document["figures"])
    print(table)
    print(report.goals_summary(document["figures"]))
    if document["mode"] == "full" and not args.no_docs and not document.get("only"):
        report.update_docs(args.docs, document, table)
        print(f"results block of {args.docs} rewritten")
    _update_own_blocks(args, document)
    return 0


def _stop_on_signals():
    """SIGTERM and SIGHUP end the run the way Ctrl-C does, so that every server is
    stopped and every namespace removed on the way out."""
    def handler(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGHUP, handler)


def _raise_descriptor_limit():
    # The servers started from here inherit it: 10,000 idle connections need it.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main(argv=None):
    args = _parse(argv if argv is not None else sys.argv[1:])
    if args.render:
        return _render(args)
    _stop_on_signals()
    _raise_descriptor_limit()
    plan = quick_plan() if args.quick else full_plan()
    build_dir = args.build_dir.resolve()
    out_dir = build_dir / "bench"
    bench = Bench(plan=plan, build_dir=build_dir, log_dir=out_dir / "logs")
    mode = "quick" if args.quick else "full"
    bench.progress.begin(f"tarvik benchmarks, {mode} mode, programs from {build_dir}")
    started, started_at = time.monotonic(), datetime.datetime.now(datetime.timezone.utc)

    figures = []
    for name, run in SECTIONS.items():
        if args.only and name not in args.only:
            continue
        try:
            figures += run(bench)
        except (BenchError, FileNotFoundError, OSError) as e:
            bench.failed(f"section {name}", e)

    document = {
        "mode": mode,
        "command": _command_text(argv if argv is not None else sys.argv[1:]),
        "only": args.only or [],
        "started": started_at.isoformat(timespec="seconds"),
        "finished": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "wall_s": time.monotonic() - started,
        "machine": machine.describe(),
        "plan": plan.as_dict(),
        "figures": figures,
        "skipped": bench.skipped,
        "errors": bench.errors,
    }
    json_path = args.json or out_dir / ("results-quick.json" if args.quick else "results.json")
    report.write_json(json_path, document)
    table = report.table(figures)
    print(table)
    print(report.goals_summary(figures))
    for s in bench.skipped:
        print(f"skipped {s['what']}: {s['why']}")
    for e in bench.errors:
        print(f"FAILED {e['what']}: {e['error']}")
    print(f"figures written to {json_path}")
    if not args.quick and not args.only and not args.no_docs:
        report.update_docs(args.docs, document, table)
        print(f"results block of {args.docs} rewritten")
    _update_own_blocks(args, document)
    return 1 if bench.errors else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # Every server has been stopped and every namespace removed on the way here.
        print("interrupted", file=sys.stderr)
        sys.exit(130)
