"""A 24 kbit/s line behind a router queue of 5 s: the first window overflows the queue,
the sender backs off, and the download's count stands still for seconds before the
bytes that fill the hole come through. The command passes such a download with a note,
while a download whose path is cut for good part way through still fails as nearly
stopped. An upload over the same line is not reset by a server whose stall check
runs every 2 s: its segments keep arriving out of order behind the hole.

The link is the class's own (shaped_line); the test is skipped where namespaces cannot
be made."""

import json
import os
import subprocess
import threading
import time
import unittest

os.environ.setdefault("TARVIK_BENCH_NETNS_PREFIX", "h35s-cli-")
os.environ.setdefault("TARVIK_BENCH_DEV_PREFIX", "h35d")
from shaped_line import PORT, shaped_line_test  # noqa: E402

RATE_MBPS = 0.024
RTT_MS = 80
QUEUE_MS = 5000


class deep_queue(shaped_line_test):
    RATE_MBPS = RATE_MBPS
    RTT_MS = RTT_MS
    QUEUE_MS = QUEUE_MS

    def download(self, test="download", port=PORT):
        result = self.run_tarvik("-t", test, "-d", "10s", port=port)
        return result, json.loads(result.stdout)

    def set_router(self, state):
        subprocess.run(["ip", "-n", self.link.router_ns, "link", "set", self.link.router_dev, state],
                       check=True, timeout=10)

    def test_1_a_deep_queue_passes_with_its_figure_and_a_note(self):
        result, run = self.download()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(run["status"], "ok")
        # What the line carried over the test: above nothing, below the line's rate.
        self.assertGreater(run["download_mbps"], 0.004)
        self.assertLess(run["download_mbps"], RATE_MBPS)
        self.assertRegex(run["notes"]["download"],
                         r"^no data for \d+\.\d\d s from \d+\.\d\d s, then it moved again")

    def test_2_a_path_cut_part_way_still_fails(self):
        # The router's link to the client goes down 3 s into the download and comes back
        # only after the command has ended: no byte after that point, the server
        # unreachable.
        cut = threading.Timer(3.0, self.set_router, ("down",))
        cut.start()
        try:
            result, run = self.download()
        finally:
            cut.cancel()
            self.set_router("up")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual((run["status"], run["error_kind"]), ("error", "stalled"), run)
        self.assertRegex(run["error"], r"nearly stopped after the first \d\.\d\d s of 10\.00 s")
        self.assertNotIn("notes", run)

    def test_3_an_upload_behind_the_hole_is_not_reset_as_stalled(self):
        # A stall check every 2 s: the quiet span of about 5 s spans whole checks, with
        # less than the floor read in them.
        log_path = os.path.join(self.logs.name, "checked-server.log")
        with open(log_path, "w") as log:
            checked = self.start_server(PORT + 1, "--stall-timeout-ms", "2000", stdout=log,
                                        stderr=log)
            try:
                time.sleep(0.5)
                result, run = self.download("upload", PORT + 1)
                time.sleep(1.0)  # the server's record of the upload
            finally:
                checked.terminate()
                checked.wait(timeout=10)
        with open(log_path) as log:
            uploads = [line for line in log if "exchange=upload" in line]
        self.assertEqual(len(uploads), 1, uploads)
        self.assertNotIn("end=stalled", uploads[0])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(run["status"], "ok")
        self.assertLess(run["upload_mbps"], RATE_MBPS)


if __name__ == "__main__":
    unittest.main()
