#!/usr/bin/env python3
"""The server's systemd units: both pass `systemd-analyze verify` without a word of
advice, and the template's command line, expanded from an instance's environment file
as systemd expands it, starts two instances side by side, each on its own ports, each
answering its own /health.

Usage: check-server-units.py SERVER_FOLDER BUILT_SERVER
Every server runs on loopback, on ports the kernel picks.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from typing import Dict, List

INSTALLED = "/usr/sbin/tarvik-server"
UNITS = ("tarvik-server.service", "tarvik-server@.service")
START_S = 10


def fail(message: str) -> None:
    print(f"FAIL {message}", file=sys.stderr)
    sys.exit(1)


def unit_lines(text: str, key: str) -> List[str]:
    return [line[len(key) + 1:] for line in text.splitlines() if line.startswith(key + "=")]


def verify(folder: str, built: str, scratch: str) -> None:
    if shutil.which("systemd-analyze") is None:
        fail("systemd-analyze is not installed (scripts/install-deps)")
    copies = []
    for name in UNITS:
        with open(os.path.join(folder, name), encoding="utf-8") as unit:
            text = unit.read()
        if INSTALLED not in text:
            fail(f"{name} does not start {INSTALLED}")
        # verify wants the program to exist: the one built here stands in for it.
        copy = os.path.join(scratch, name)
        with open(copy, "w", encoding="utf-8") as out:
            out.write(text.replace(INSTALLED, built))
        copies.append(copy)
    done = subprocess.run(["systemd-analyze", "verify", "--man=no", *copies], capture_output=True,
                          text=True, timeout=60, check=False)
    said = (done.stdout + done.stderr).strip()
    if done.returncode != 0 or said:
        fail(f"systemd-analyze verify: status {done.returncode}: {said}")
    print(f"ok   systemd-analyze verify {' '.join(UNITS)}")


def expand(command: str, env: Dict[str, str]) -> List[str]:
    """ExecStart= as systemd expands it: ${NAME} as one word, $NAME split at spaces;
    an unset name is empty (and a $NAME that is empty gives no word at all)."""
    words: List[str] = []
    for word in command.split():
        whole = re.fullmatch(r"\$\{(\w+)\}", word)
        split = re.fullmatch(r"\$(\w+)", word)
        if whole:
            words.append(env.get(whole.group(1), ""))
        elif split:
            words.extend(env.get(split.group(1), "").split())
        else:
            words.append(word)
    return words


def read_env(path: str) -> Dict[str, str]:
    env = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, value = line.partition("=")
                env[name] = value
    return env


def start_instance(command: List[str], log_path: str) -> "tuple[subprocess.Popen[bytes], int, int]":
    log = open(log_path, "wb")
    process = subprocess.Popen(command, stderr=log, stdin=subprocess.DEVNULL)
    log.close()
    ports: Dict[str, int] = {}
    for _ in range(START_S * 20):
        with open(log_path, encoding="utf-8", errors="replace") as text:
            found = text.read()
        for key, pattern in (("test", r"listening on 127\.0\.0\.1:(\d+)"),
                             ("metrics", r"metrics on http://127\.0\.0\.1:(\d+)")):
            match = re.search(pattern, found)
            if match:
                ports[key] = int(match.group(1))
        if len(ports) == 2 or process.poll() is not None:
            break
        time.sleep(0.05)
    if len(ports) != 2:
        process.kill()
        process.wait()
        fail(f"the instance did not start: {' '.join(command)}: {open(log_path).read()}")
    return process, ports["test"], ports["metrics"]


def run_instances(folder: str, built: str, scratch: str) -> None:
    with open(os.path.join(folder, "tarvik-server@.service"), encoding="utf-8") as unit:
        text = unit.read()
    [command] = unit_lines(text, "ExecStart")
    [env_file] = unit_lines(text, "EnvironmentFile")
    [asserted] = unit_lines(text, "AssertPathExists")
    if env_file != "/etc/tarvik-server/%i.env" or asserted != env_file:
        fail(f"the template reads {env_file} and asserts {asserted}, not /etc/tarvik-server/%i.env")
    running = []
    try:
        for name in ("one", "two"):
            path = os.path.join(scratch, f"{name}.env")
            with open(path, "w", encoding="utf-8") as out:
                out.write("# written as an operator writes it\n"
                          "TARVIK_PORT=0\nTARVIK_METRICS=127.0.0.1:0\n"
                          "TARVIK_OPTIONS=--listen 127.0.0.1 --workers 1 --quiet\n")
            words = expand(command, read_env(path))
            if words[0] != INSTALLED:
                fail(f"ExecStart starts {words[0]}")
            words[0] = built
            process, port, metrics = start_instance(words, os.path.join(scratch, f"{name}.log"))
            running.append((name, process, port, metrics))
        ports = [port for _, _, port, _ in running] + [metrics for _, _, _, metrics in running]
        if len(set(ports)) != len(ports):
            fail(f"the instances share a port: {ports}")
        for name, _, _, metrics in running:
            with urllib.request.urlopen(f"http://127.0.0.1:{metrics}/health", timeout=5) as reply:
                if reply.status != 200 or reply.read() != b"serving\n":
                    fail(f"instance {name}: /health answered {reply.status}")
            print(f"ok   instance {name} serves, its health at 127.0.0.1:{metrics}/health")
    finally:
        for name, process, _, _ in running:
            process.send_signal(signal.SIGTERM)
            try:
                status = process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                status = -1
            if status != 0:
                fail(f"instance {name} did not stop cleanly: status {status}")
    print(f"ok   two instances from {shlex.quote(command)}")


def main() -> None:
    folder, built = sys.argv[1], os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="tarvik-units-") as scratch:
        verify(folder, built, scratch)
        run_instances(folder, built, scratch)


if __name__ == "__main__":
    main()
