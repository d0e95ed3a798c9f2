"""What every benchmark section needs: the plan, where the programs are, progress lines,
and the list of what was skipped and why."""

import shutil
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

PROGRAMS = {
    "server": "server/tarvik-server",
    "blocking_server": "bench/tarvik-blocking-server",
    "library": "bench/tarvik-bench-library",
    "minimal_transfer": "bench/tarvik-bench-minimal-transfer",
    "minimal_probe": "bench/tarvik-bench-minimal-probe",
    "probe_load": "bench/tarvik-bench-probe-load",
    "download_load": "bench/tarvik-bench-download-load",
    "upload_load": "bench/tarvik-bench-upload-load",
    "idle_connections": "bench/tarvik-bench-idle-connections",
    "server_stress": "bench/tarvik-bench-server-stress",
    "cli": "cli/tarvik",
}


class Progress:
    """One line on stderr per step, with the time since the start, so that a long run
    shows where it is."""

    def __init__(self, stream=sys.stderr):
        self.stream = stream
        self.started = time.monotonic()
        self.section = ""

    def _elapsed(self):
        seconds = int(time.monotonic() - self.started)
        return f"{seconds // 60:2d}:{seconds % 60:02d}"

    def begin(self, section, expected_s=None):
        self.section = section
        hint = f" (about {expected_s:.0f} s)" if expected_s else ""
        print(f"[{self._elapsed()}] == {section}{hint}", file=self.stream, flush=True)

    def step(self, text):
        print(f"[{self._elapsed()}]    {self.section}: {text}", file=self.stream, flush=True)


@dataclass
class Bench:
    plan: object
    build_dir: Path
    log_dir: Path
    progress: Progress = field(default_factory=Progress)
    skipped: list = field(default_factory=list)
    errors: list = field(default_factory=list)

    def program(self, name):
        """Path of one of the project's programs, or None when it was not built."""
        path = self.build_dir / PROGRAMS[name]
        return path if path.is_file() else None

    def need(self, name):
        path = self.program(name)
        if path is None:
            raise FileNotFoundError(f"{self.build_dir / PROGRAMS[name]} is not built")
        return str(path)

    @staticmethod
    def iperf3():
        return shutil.which("iperf3")

    def skip(self, what, why):
        self.skipped.append({"what": what, "why": why})
        self.progress.step(f"skipped {what}: {why}")

    def failed(self, what, error):
        self.errors.append({"what": what, "error": str(error)})
        self.progress.step(f"FAILED {what}: {error}")
