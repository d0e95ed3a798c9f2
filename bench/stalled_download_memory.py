"""What clients that stop reading cost a server: N (50) loopback clients each read 4 MiB
of a download and then stop; 1.5 s later (before --stall-timeout-ms resets them) the
server's send queues (ss skmem w) are summed. The server runs on CPUs 10-12.

  N=50 flock /tmp/tarvik-bench.lock python3 bench/stalled_download_memory.py SERVER_BINARY PORT
"""
import os, re, socket, subprocess, sys, time
binary, port, n = sys.argv[1], int(sys.argv[2]), int(os.environ.get("N", "50"))
READ = 4 << 20
srv = subprocess.Popen(["taskset", "-c", "10-12", binary, "--listen", "127.0.0.1", "--port", str(port), "--quiet",
                        "--max-per-address", "1000"] , stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(0.5)
socks = []
try:
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"D")
        got = 0
        while got < READ:
            got += len(s.recv(min(1 << 20, READ - got)))
        socks.append(s)
    time.sleep(1.5)
    out = subprocess.run(["ss", "-tmH", "state", "established", f"sport = :{port}"], capture_output=True, text=True).stdout
    ws = [int(w) for w in re.findall(r"\bw(\d+)", out)]
    tbs = [int(w) for w in re.findall(r"\btb(\d+)", out)]
    print(f"{os.path.basename(binary)}: {len(ws)} stalled downloads, send queues total {sum(ws)/1048576:.1f} MiB, "
          f"largest {max(ws)/1048576:.2f} MiB, mean {sum(ws)/len(ws)/1048576:.2f} MiB, tb max {max(tbs)/1048576:.2f} MiB")
finally:
    for s in socks: s.close()
    srv.terminate(); srv.wait()
