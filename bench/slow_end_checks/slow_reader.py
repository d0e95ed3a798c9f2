"""One download read steadily at RATE bytes a second (1000 bytes every 1000/RATE s) for
SECONDS; whether the server resets it, with the server's bytes_acked along the way.
MSS: the client's segment size (0: loopback's own, 64 KiB).

  flock /tmp/tarvik-bench.lock taskset -c 10-14 python3 bench/slow_end_checks/slow_reader.py build-bench 8000 20 [MSS]
"""
import os, re, socket, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import server

build = sys.argv[1]
rate = int(sys.argv[2]) if len(sys.argv) > 2 else 8000
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
mss = int(sys.argv[4]) if len(sys.argv) > 4 else 0  # the client's segment size; 0: loopback's own
chunk = 1000
with server(f"{build}/server/tarvik-server") as srv:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if mss:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
    s.connect(("127.0.0.1", srv.port))
    s.sendall(b"D")
    start = time.monotonic()
    got, error, k, acked = 0, None, 0, []
    while time.monotonic() - start < seconds:
        k += 1
        try:
            data = s.recv(chunk)
            if not data:
                error = "end of stream"
                break
            got += len(data)
        except OSError as e:
            error = repr(e)
            break
        if k % int(rate / chunk) == 0:  # once a second
            out = subprocess.run(["ss", "-tiH", f"( sport = :{srv.port} )"], capture_output=True, text=True).stdout
            m = re.search(r"bytes_acked:(\d+)", out)
            acked.append((round(time.monotonic() - start), int(m.group(1)) if m else None))
        time.sleep(max(0.0, start + k * chunk / rate - time.monotonic()))
    elapsed = time.monotonic() - start
    # Data the kernel already holds is still read after a reset: the server's log line
    # below says how the stream ended.
    print(f"read {got} B in {elapsed:.1f} s ({got / elapsed:.0f} B/s)" + (f"; {error}" if error else ""))
    print("server bytes_acked each second:", acked)
    try:
        s.shutdown(socket.SHUT_WR)
    except OSError as e:
        print("at the end: shutdown:", e)
    time.sleep(0.5)
    s.close()
    time.sleep(0.3)
    print("server log:", " / ".join(l.strip() for l in srv.conn_lines()))
