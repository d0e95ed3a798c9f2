"""tarvik_upload against a capped tarvik-server on loopback: the figure against the cap,
how long the server went on receiving after the call returned (ss, and the time of the
server's log line), and per row of cap and length how many runs were within 2 % of the
cap.

  flock /tmp/tarvik-bench.lock taskset -c 10-14 python3 bench/slow_end_checks/capped_upload.py build-bench 1 10 100
  ... capped_upload.py --runs 20 --lengths 2000,5000 build-bench 10

A run's start is also shown: what the server had acknowledged 100 and 200 ms after the
library sent its request (ss every 10 ms), as a share of the cap's bytes by then. A
stream that lost its first window waits for the client's retransmission time-out and
shows it there. The poller itself changes the timing on loopback (a reading of ss
every 10 ms takes the sockets' locks): --no-ss leaves it out and shows the figures
alone.
"""
import argparse, contextlib, json, os, re, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import server, receipts, log_time, WALL_MINUS_MONO

parser = argparse.ArgumentParser()
parser.add_argument("build")
parser.add_argument("caps", nargs="*", type=float, default=[1.0, 10.0, 100.0])
parser.add_argument("--runs", type=int, default=20)
parser.add_argument("--lengths", default="2000,5000", help="test lengths in ms, comma-separated")
parser.add_argument("--quiet", action="store_true", help="the rows' summaries only")
parser.add_argument("--no-ss", action="store_true", help="no ss poller beside the runs")
args = parser.parse_args()
lengths = [int(ms) for ms in args.lengths.split(",")]
# The bound of every run, whatever the server does.
RUN_LIMIT_S = 60


def received_by(rec, peer_port, at):
    """bytes_received of the library's connection in the last ss reading taken by `at`
    (time.monotonic()), 0 before the first."""
    found = 0
    for stamp, sockets in rec._snapshot():
        if stamp > at:
            break
        for peer, got in sockets.items():
            if peer.endswith(f":{peer_port}"):
                found = got
    return found


summary = []
for cap in args.caps:
    with server(f"{args.build}/server/tarvik-server", "--rate-cap-mbps", f"{cap:g}") as srv:
        for ms in lengths:
            figures = []
            for run in range(args.runs):
                time.sleep(0.5)
                before = len(srv.conn_lines())
                with (contextlib.nullcontext() if args.no_ss else receipts(srv.port)) as rec:
                    started = time.monotonic()
                    out = subprocess.run([f"{args.build}/bench/tarvik-bench-library", "upload", "127.0.0.1",
                                          str(srv.port), str(ms)], capture_output=True, text=True,
                                         timeout=RUN_LIMIT_S).stdout
                    r = json.loads(out)
                    returned = r["returned_at_s"]
                    deadline = time.monotonic() + 15
                    found = None
                    while time.monotonic() < deadline:
                        found = rec.last_byte(returned) if rec is not None else None
                        if (rec is None or found and found["gone_ms"] is not None) and len(srv.conn_lines()) > before:
                            break
                        time.sleep(0.05)
                lines = srv.conn_lines()[before:]
                line = lines[-1] if lines else ""
                figures.append(r["result"])
                if args.quiet:
                    continue
                if rec is None:
                    print(f"cap {cap:g} Mbit/s, {ms} ms, run {run + 1}: {r['result']:.4f} Mbit/s "
                          f"({(r['result'] / cap - 1) * 100:+.1f}% of the cap)", flush=True)
                    continue
                log_after = (log_time(line) - (returned + WALL_MINUS_MONO)) * 1000 if line else None
                m = re.search(r"client=\S+:(\d+) .*bytes=(\d+) duration_ms=([\d.]+) end=(\S+)", line)
                start_share = ""
                if m:
                    per_ms = cap * 1e6 / 8 / 1000
                    shares = [received_by(rec, m.group(1), started + at / 1000) / (per_ms * at) * 100
                              for at in (100, 200)]
                    start_share = f"; start {shares[0]:.0f}% / {shares[1]:.0f}% of the cap's bytes at 100 / 200 ms"
                counted = r["result"] * 1e6 / 8 * ms / 1000
                print(f"cap {cap:g} Mbit/s, {ms} ms, run {run + 1}: {r['result']:.4f} Mbit/s "
                      f"({(r['result'] / cap - 1) * 100:+.1f}% of the cap){start_share}; "
                      f"counted {counted:.0f} B, server log bytes={m.group(2) if m else '?'} "
                      f"duration_ms={m.group(3) if m else '?'} end={m.group(4) if m else '?'}; "
                      f"ss last byte {found['last_ms']:+.0f} ms, socket gone {found['gone_ms'] if found['gone_ms'] is None else round(found['gone_ms'])} ms, "
                      f"log line {log_after:+.0f} ms after the return" if found and line else f"run {run+1}: {r} {line}",
                      flush=True)
            within = sum(1 for f in figures if f >= 0 and abs(f / cap - 1) <= 0.02)
            row = (f"cap {cap:g} Mbit/s, {ms} ms: {within} of {len(figures)} within 2 % of the cap; "
                   f"{min(figures):.4f}-{max(figures):.4f} Mbit/s "
                   f"({(min(figures) / cap - 1) * 100:+.1f} to {(max(figures) / cap - 1) * 100:+.1f} %)")
            summary.append(row)
            print(row, flush=True)
print("\n".join(summary))
