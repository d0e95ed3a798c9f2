"""tarvik_upload against a capped tarvik-server on loopback: the figure against the cap,
and how long the server went on receiving after the call returned (ss, and the time of
the server's log line).

  flock /tmp/tarvik-bench.lock taskset -c 10-14 python3 bench/slow_end_checks/capped_upload.py build-bench 1 10
"""
import json, os, re, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import server, receipts, log_time, WALL_MINUS_MONO

build = sys.argv[1]
caps = [float(c) for c in (sys.argv[2:] or ["1", "10"])]
for cap in caps:
    with server(f"{build}/server/tarvik-server", "--rate-cap-mbps", f"{cap:g}") as srv:
        for ms in (1000, 2000):
            for run in range(3):
                time.sleep(0.5)
                before = len(srv.conn_lines())
                with receipts(srv.port) as rec:
                    out = subprocess.run([f"{build}/bench/tarvik-bench-library", "upload", "127.0.0.1",
                                          str(srv.port), str(ms)], capture_output=True, text=True).stdout
                    r = json.loads(out)
                    returned = r["returned_at_s"]
                    deadline = time.monotonic() + 15
                    found = None
                    while time.monotonic() < deadline:
                        found = rec.last_byte(returned)
                        if found and found["gone_ms"] is not None and len(srv.conn_lines()) > before:
                            break
                        time.sleep(0.05)
                lines = srv.conn_lines()[before:]
                line = lines[-1] if lines else ""
                log_after = (log_time(line) - (returned + WALL_MINUS_MONO)) * 1000 if line else None
                m = re.search(r"bytes=(\d+) duration_ms=([\d.]+) end=(\S+)", line)
                counted = r["result"] * 1e6 / 8 * ms / 1000
                print(f"cap {cap:g} Mbit/s, {ms} ms, run {run + 1}: {r['result']:.4f} Mbit/s "
                      f"({(r['result'] / cap - 1) * 100:+.1f}% of the cap); "
                      f"counted {counted:.0f} B, server log bytes={m.group(1) if m else '?'} "
                      f"duration_ms={m.group(2) if m else '?'} end={m.group(3) if m else '?'}; "
                      f"ss last byte {found['last_ms']:+.0f} ms, socket gone {found['gone_ms'] if found['gone_ms'] is None else round(found['gone_ms'])} ms, "
                      f"log line {log_after:+.0f} ms after the return" if found and line else f"run {run+1}: {r} {line}",
                      flush=True)
