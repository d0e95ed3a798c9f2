"""What machine the figures come from, for the table's heading and the JSON."""

import os
import platform
import shutil
import subprocess
from pathlib import Path


def _first(path, key):
    try:
        for line in Path(path).read_text().splitlines():
            if line.startswith(key):
                separator = "=" if key.endswith("=") else ":"
                return line.split(separator, 1)[1].strip().strip('"')
    except OSError:
        pass
    return "unknown"


def _iperf3_version():
    if shutil.which("iperf3") is None:
        return "not installed"
    out = subprocess.run(["iperf3", "--version"], capture_output=True, text=True, timeout=10).stdout
    return out.split()[1] if len(out.split()) > 1 else "unknown"


def describe():
    memory_kb = int(_first("/proc/meminfo", "MemTotal").split()[0] or 0)
    return {
        "cpu": _first("/proc/cpuinfo", "model name"),
        "cores": os.cpu_count(),
        "memory_gib": memory_kb / 1024 / 1024,
        "kernel": platform.release(),
        "os": _first("/etc/os-release", "PRETTY_NAME="),
        "iperf3": _iperf3_version(),
        "python": platform.python_version(),
    }
