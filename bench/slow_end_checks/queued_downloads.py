"""N never-reading downloads from loopback, ended either by each client's FIN
(shutdown(SHUT_WR), the socket kept open and unread) or by SIGTERM of the server; 2 s
later ss on the server's port, the figure that counts, and /proc/net/sockstat (its inuse
is the namespace's own; its orphan and mem counts are the whole host's).

  ip netns add t-q && ip netns exec t-q ip link set lo up &&
    ip netns exec t-q python3 bench/slow_end_checks/queued_downloads.py build-bench fin 300; ip netns del t-q
"""
import collections, os, re, socket, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import server

build, how = sys.argv[1], sys.argv[2]  # how: fin | sigterm
n = int(sys.argv[3]) if len(sys.argv) > 3 else 300


def sockstat():
    return " | ".join(l.strip() for l in open("/proc/net/sockstat") if l.startswith("TCP"))


def ss_port(port):
    out = subprocess.run(["ss", "-tanmH", f"( sport = :{port} )"], capture_output=True, text=True).stdout
    states, queued, queued_bytes, held = collections.Counter(), collections.Counter(), 0, 0
    lines = out.splitlines()
    i = 0
    for line in lines:
        f = line.split()
        if len(f) >= 5 and not line[:1].isspace():
            state, sendq = f[0], int(f[2])
            if state == "LISTEN":  # a listener's Send-Q is its backlog
                continue
            states[state] += 1
            if sendq > 0:
                queued[state] += 1
                queued_bytes += sendq
        if line.startswith("LISTEN"):
            continue
        m = re.search(r"skmem:\(r(\d+),rb\d+,t(\d+),tb\d+,f\d+,w(\d+)", line)
        if m:
            held += int(m.group(3))
    return dict(states), dict(queued), queued_bytes, held


print("before:", sockstat())
srv = server(f"{build}/server/tarvik-server", "--max-per-address", "0").__enter__()
clients = []
try:
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(b"D")
        clients.append(s)
    time.sleep(1.5)
    st, q, qb, held = ss_port(srv.port)
    print(f"{n} downloads open, not read, 1.5 s in: states {st}, with Send-Q>0 {q}, "
          f"Send-Q total {qb / 1048576:.1f} MiB, skmem w total {held / 1048576:.1f} MiB")
    print("during:", sockstat())
    if how == "fin":
        for s in clients:
            s.shutdown(socket.SHUT_WR)
        ended = time.monotonic()
    else:
        ended = time.monotonic()
        srv.stop(15)
        print(f"server exited {srv.process.returncode} after {(time.monotonic() - ended) * 1000:.0f} ms")
    time.sleep(max(0.0, ended + 2.0 - time.monotonic()))
    st, q, qb, held = ss_port(srv.port)
    print(f"2 s after the {how}: states on the server's port {st}, with Send-Q>0 {q}, "
          f"Send-Q total {qb} B, skmem w total {held} B")
    print("after:", sockstat())
    if how == "fin":
        time.sleep(0.5)
        ends = collections.Counter(re.search(r"end=(\S+)", l).group(1) for l in srv.conn_lines() if "end=" in l)
        print(f"server log: {sum(ends.values())} connection lines, end words {dict(ends)}")
    else:
        ends = collections.Counter(re.search(r"end=(\S+)", l).group(1) for l in srv.conn_lines() if "end=" in l)
        print(f"server log: {sum(ends.values())} connection lines, end words {dict(ends)}; last lines: "
              + " / ".join(l.strip() for l in srv.lines[-2:]))
finally:
    for s in clients:
        s.close()
    srv.stop(15)
