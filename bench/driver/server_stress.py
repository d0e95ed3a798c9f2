"""The accounting of the server's resources under hostile load, from
bench/server_stress.sh's accounting rows: 2000 downloads from 32 loopback addresses
that are never read (the host's peak TCP memory against tcp_mem's first figure, an
honest download and probes beside them), never-read downloads that come back at once
whenever refused (the honest downloads served beside them), the connection cap held
by silent clients that reconnect at once (the share of honest probes answered), and a
probe whose request comes at 4.9 s and that never closes (when its slot is free)."""

from pathlib import Path

from figures import figure, side
from processes import BenchError, run_tool

SECTION = "Server resources under hostile load"
ROOT = Path(__file__).resolve().parents[2]
DOWNLOAD_SHARE_GOAL = 0.80
ANSWERED_GOAL = 0.99
PROBE_P99_GOAL_MS = 2.0
LATE_FREED_GOAL_MS = 6000


def _rows(bench):
    hold_ms = 1000 if bench.plan.quick else 6000
    cmd = ["bash", str(ROOT / "bench" / "server_stress.sh"), bench.need("server"), bench.need("server_stress"),
           str(hold_ms), "accounting"]
    run = run_tool(cmd, 300)
    rows = {line.get("mode"): line for line in run.lines}
    missing = [m for m in ("stalled", "flood", "silent", "late") if m not in rows]
    if missing:
        raise BenchError(f"server_stress.sh printed no {', '.join(missing)} row")
    return rows


def _judged(bench, ok):
    return None if bench.plan.quick else bool(ok)


def run(bench):
    bench.progress.begin(SECTION, expected_s=60)
    rows = _rows(bench)
    figures = []
    stalled = rows["stalled"]
    figures.append(figure(
        "stress.never_read.tcp_memory", SECTION, "2000 downloads never read, 32 addresses: peak host TCP memory",
        [side("peak", [stalled["tcp_mem_most_mib"]], "MiB"), side("tcp_mem[0]", [stalled["tcp_mem_low_mib"]], "MiB")],
        goal="below tcp_mem[0]", met=_judged(bench, stalled["tcp_mem_most_mib"] < stalled["tcp_mem_low_mib"])))
    quiet, beside = stalled["quiet_download_gbps"], stalled["download_gbps"]
    figures.append(figure(
        "stress.never_read.download", SECTION, "an honest download beside them",
        [side("beside", [beside], "Gbit/s"), side("quiet", [quiet], "Gbit/s")], ratio=(0, 1),
        goal=f"at least {DOWNLOAD_SHARE_GOAL:.0%} of the quiet rate",
        met=_judged(bench, quiet > 0 and beside >= DOWNLOAD_SHARE_GOAL * quiet)))
    figures.append(figure(
        "stress.never_read.probes", SECTION, "honest probes beside them: p99",
        [side("p99", [stalled["p99_ms"]], "ms")], goal=f"p99 within {PROBE_P99_GOAL_MS:g} ms, none failed",
        met=_judged(bench, stalled["p99_ms"] <= PROBE_P99_GOAL_MS and stalled["failures"] == 0)))
    flood = rows["flood"]
    figures.append(figure(
        "stress.flood.served", SECTION,
        "2000 never-read downloads that come back at once, 32 MiB budget: honest downloads served",
        [side("served", [flood["served"]], f"of {flood['honest']}"),
         side("rate", [flood["download_gbps"]], "Gbit/s")],
        goal="every one served", met=_judged(bench, flood["served"] == flood["honest"])))
    silent = rows["silent"]
    figures.append(figure(
        "stress.silent.answered", SECTION, "cap of 200 held by 220 silent reconnecting clients: honest probes",
        [side("answered", [silent["answered_share"] * 100], "%"), side("p99", [silent["p99_ms"]], "ms")],
        goal=f"at least {ANSWERED_GOAL:.0%} answered, p99 within {PROBE_P99_GOAL_MS:g} ms",
        met=_judged(bench, silent["answered_share"] >= ANSWERED_GOAL and silent["p99_ms"] <= PROBE_P99_GOAL_MS)))
    late = rows["late"]
    freed = late.get("freed_after_ms", 0)
    figures.append(figure(
        "stress.late_probe", SECTION, "a probe answered at 4.9 s that never closes: slot freed after accept",
        [side("freed", [freed], "ms")], goal=f"within {LATE_FREED_GOAL_MS} ms",
        met=_judged(bench, late["answered"] and freed <= LATE_FREED_GOAL_MS)))
    return figures
