"""Download senders, one after another in rounds, over one delayed link (netns.DelayedLink,
tbf at RATE Mbit/s, RTT ms round trip, congestion control CC), each received by the
library (tarvik-bench-library download) except iperf3 -R's own client; `ss -tinm` on the
server side every 0.1 s gives the queued bytes (skmem w), the bytes in flight (unacked x
MSS) and sndbuf_limited. Each sender is NAME=SERVER_BINARY (any tarvik-server build or
wrapper) or NAME=iperf3. Run as root under flock /tmp/tarvik-bench.lock:

  RTT=80 ROUNDS=3 python3 bench/sender_compare.py BUILD_DIR new=BUILD_DIR/server/tarvik-server iperf3=iperf3

RATE (1000), RTT (80), CC (cubic), ROUNDS (3), SECS (10), STOCK=1 (net.core.rmem_max and
wmem_max at the stock 212992 for the run, restored after), BUFFER_MAX (bytes: the
tcp_wmem and tcp_rmem maxima of both namespaces), LOG (a file that collects
the lines), TARVIK_BENCH_NETNS_PREFIX / TARVIK_BENCH_DEV_PREFIX as for bench/run.sh.
Servers and clients run on CPUs 10-12, the delay element on its own two.
"""
import json, os, re, signal, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "driver"))
import netns
from netns import DelayedLink, SERVER_ADDRESS

B = os.path.abspath(sys.argv[1])
rate = int(os.environ.get("RATE", "1000")); rtt = int(os.environ.get("RTT", "80"))
cc = os.environ.get("CC", "cubic"); rounds = int(os.environ.get("ROUNDS", "3"))
secs = int(os.environ.get("SECS", "10")); stock = os.environ.get("STOCK") == "1"
senders = [a.split("=", 1) for a in sys.argv[2:]]
log = open(os.environ.get("LOG", os.devnull), "a")
def out(*a):
    s = " ".join(str(x) for x in a); print(s, flush=True); log.write(s + "\n"); log.flush()

def tcp_pages():
    for line in open("/proc/net/sockstat"):
        if line.startswith("TCP:"):
            return int(line.split()[-1])
def wait_mem():
    low = int(open("/proc/sys/net/ipv4/tcp_mem").read().split()[0])
    d = time.monotonic() + 60
    while tcp_pages() >= low and time.monotonic() < d:
        time.sleep(0.5)

def ns(n, cmd, cpus="10-12"):
    return ["ip", "netns", "exec", n, "taskset", "-c", cpus] + cmd

def sample(link, port, stop_at, rows):
    while time.monotonic() < stop_at:
        r = subprocess.run(["ip", "netns", "exec", link.server_ns, "ss", "-tinmH", "state", "established",
                            f"sport = :{port}"], capture_output=True, text=True).stdout
        best = None
        for blk in re.split(r"\n(?=\S)", r.strip()):
            m = re.search(r"skmem:\(([^)]*)\)", blk)
            if not m: continue
            sk = dict(re.findall(r"([a-z]+)(\d+)", m.group(1)))
            w = int(sk.get("w", 0))
            if best is None or w > best["w"]:
                un = re.search(r"unacked:(\d+)", blk); mss = re.search(r"\bmss:(\d+)", blk)
                ns_ = re.search(r"notsent:(\d+)", blk); sl = re.search(r"sndbuf_limited:(\d+)ms\(([\d.]+)%\)", blk)
                best = {"w": w, "tb": int(sk.get("tb", 0)),
                        "fl": int(un.group(1)) * int(mss.group(1)) if un and mss else 0,
                        "ns": int(ns_.group(1)) if ns_ else 0, "sl": float(sl.group(2)) if sl else None}
        if best: rows.append(best)
        time.sleep(0.1)

def run_one(link, name, what):
    port = 9000 if what != "iperf3" else 5201
    srv = None
    if what != "iperf3":
        srv = subprocess.Popen(ns(link.server_ns, [what, "--listen", SERVER_ADDRESS, "--port", str(port), "--quiet"]),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        cmd = ns(link.client_ns, [B + "/bench/tarvik-bench-library", "download", SERVER_ADDRESS, str(port), str(secs * 1000)])
    else:
        cmd = ns(link.client_ns, ["iperf3", "-c", SERVER_ADDRESS, "-p", str(port), "-R", "-t", str(secs), "--json"])
    wait_mem()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rows = []
    time.sleep(2)
    sample(link, port, time.monotonic() + secs - 2.5, rows)
    o, e = p.communicate(timeout=secs + 30)
    if srv: srv.send_signal(signal.SIGTERM); srv.wait(timeout=10)
    if what == "iperf3":
        mbps = json.loads(o)["end"]["sum_received"]["bits_per_second"] / 1e6
    else:
        mbps = json.loads(o.strip().splitlines()[-1])["result"]
    med = lambda k: statistics.median([r[k] for r in rows]) / 1048576 if rows else 0
    sl = [r["sl"] for r in rows if r["sl"] is not None]
    q = sorted(r['w'] for r in rows) or [0]
    qs = f"q10 {q[len(q)//10]/1048576:.2f} q90 {q[len(q)*9//10]/1048576:.2f}"
    out(f"{name:12s} {mbps:8.1f} Mbit/s  {qs} queued {med('w'):.2f} MiB  flight {med('fl'):.2f}  notsent {med('ns'):.2f}  tb {med('tb'):.2f}  sndbuf_limited {sl[-1] if sl else '-'}%  n={len(rows)}")
    return mbps

netns.remove_stale()
res = {n: [] for n, _ in senders}
orig = {k: open(f"/proc/sys/net/core/{k}").read() for k in ("rmem_max", "wmem_max")}
with DelayedLink(os.getpid(), B + "/bench/libtarvik-bench-vde-buffers.so", tempfile.mkdtemp(prefix="sender-compare-")) as link:
    link.configure(rtt, 0, cc); link.shape(rate)
    if os.environ.get("BUFFER_MAX"):  # per namespace: tcp_wmem and tcp_rmem maxima raised to it
        for n in (link.server_ns, link.client_ns):
            for k, low in (("tcp_wmem", "4096 16384"), ("tcp_rmem", "4096 131072")):
                subprocess.run(["ip", "netns", "exec", n, "sysctl", "-qw", f"net.ipv4.{k}={low} {os.environ['BUFFER_MAX']}"], check=True)
    ip3 = subprocess.Popen(ns(link.server_ns, ["iperf3", "-s", "-B", SERVER_ADDRESS, "-p", "5201"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        if stock:
            for k in orig: open(f"/proc/sys/net/core/{k}", "w").write("212992\n")
        out(f"== {time.strftime('%H:%M:%S', time.gmtime())} {rate} Mbit/s {rtt} ms {cc} stock={stock} buffer_max={os.environ.get('BUFFER_MAX', '-')} load {os.getloadavg()[0]:.1f}")
        for r in range(rounds):
            for n, w in senders:
                res[n].append(run_one(link, n, w))
        for n in res:
            v = res[n]; out(f"  {n:12s} median {statistics.median(v):.1f} ({min(v):.1f}-{max(v):.1f}) {['%.1f' % x for x in v]}")
        out(f"== end {time.strftime('%H:%M:%S', time.gmtime())} load {os.getloadavg()[0]:.1f}")
    finally:
        for k, v in orig.items(): open(f"/proc/sys/net/core/{k}", "w").write(v)
        ip3.terminate(); ip3.wait()
