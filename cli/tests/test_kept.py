"""What ran is kept: a test stopped by Ctrl-C, SIGTERM or SIGHUP keeps the figure of
the part that ran (a stream's rate over the time it ran, the probes that finished),
marked cancelled, in every format, in the history and on the chart; a stream cut short
is drawn too, marked as such."""

import csv
import io
import json
import os
import shutil
import signal
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from cli_harness import run_tarvik, start_then_signal, unwrap
from loopback_peers import HOST, fake_server

SVG = "{http://www.w3.org/2000/svg}"


def ended_lines(path):
    """The chart's throughput lines, as (test, run, how the test ended)."""
    root = ElementTree.parse(path).getroot()
    found = []
    for group in root.iter(SVG + "g"):
        for line in group.findall(SVG + "polyline"):
            if group.get("data-test"):
                found.append((group.get("data-test"), int(line.get("data-run")), line.get("data-ended")))
    return root, found


class kept(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarvik-kept-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def interrupted(self, args, delay_s, sig):
        ended = start_then_signal(args, delay_s, sig)
        self.assertEqual(ended.status, 128 + sig, ended.errors)
        return ended.out, ended.errors

    def recorded(self, path):
        listed = run_tarvik("history", "--history-file", path, "-f", "json")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return json.loads(listed.stdout)["runs"]

    def test_a_stopped_download_keeps_its_part_everywhere(self):
        # (signal, format): every signal with the JSON document, the history and the
        # chart; the other formats once each.
        cases = [(signal.SIGINT, "json"), (signal.SIGTERM, "json"), (signal.SIGHUP, "json"),
                 (signal.SIGTERM, "csv"), (signal.SIGINT, "human")]
        for sig, output in cases:
            with self.subTest(signal=sig.name, output=output):
                history = os.path.join(self.folder, f"{sig.name}-{output}.db")
                chart = os.path.join(self.folder, f"{sig.name}-{output}.svg")
                out, _ = self.interrupted(
                    ["--local", "-t", "download", "-d", "10s", "--no-loaded-latency", "-f", output,
                     "--record", "--history-file", history, "--plot", chart], 2.0, sig)
                if output == "json":
                    run = json.loads(out)
                    self.assertEqual((run["status"], run["error_kind"], run["failed_test"]),
                                     ("cancelled", "cancelled", "download"))
                    self.assertGreater(run["download_mbps"], 0.0)
                    self.assertGreater(run["cancelled_ms"]["download"], 200.0)
                    self.assertLess(run["cancelled_ms"]["download"], 9500.0)
                elif output == "csv":
                    [row] = list(csv.DictReader(io.StringIO(out)))
                    self.assertEqual(row["status"], "cancelled")
                    self.assertGreater(float(row["download_mbps"]), 0.0)
                else:
                    self.assertRegex(unwrap(out),
                                     r"Download\s+[0-9.]+ [kMG]bit/s\s+cancelled after \d\.\d\d s")
                [stored] = self.recorded(history)
                self.assertEqual(stored["status"], "cancelled")
                self.assertGreater(stored["download_mbps"], 0.0)
                _, lines = ended_lines(chart)
                self.assertEqual(lines, [("download", 1, "cancelled")])

    def test_a_stopped_latency_test_keeps_the_probes_that_finished(self):
        # 100 probes of some 30 ms each, stopped after about one second.
        with fake_server("slow_ping") as server:
            out, _ = self.interrupted([f"{HOST}:{server.port}", "-t", "ping", "-c", "100",
                                       "-f", "json"], 1.2, signal.SIGINT)
        run = json.loads(out)
        self.assertEqual((run["status"], run["failed_test"]), ("cancelled", "ping"))
        self.assertGreater(run["ping_ms"], 25.0)
        self.assertLess(run["ping_ms"], 1000.0)
        self.assertGreaterEqual(run["jitter_ms"], 0.0)
        self.assertLess(run["cancelled_ms"]["ping"], 3000.0 * 0.9)
        answered = sum(1 for _, ok in server.probes if ok)
        self.assertLess(answered, 100)

    def test_the_chart_draws_a_stream_cut_short(self):
        chart = os.path.join(self.folder, "cut.svg")
        with fake_server("cut", cut_after_s=1.0) as server:
            result = run_tarvik(f"{HOST}:{server.port}", "-t", "download", "-d", "3s",
                                "--no-loaded-latency", "--plot", chart)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn("no plot written", result.stderr)
        root, lines = ended_lines(chart)
        self.assertEqual(lines, [("download", 1, "cut_short")])
        texts = " ".join(t.text or "" for t in root.iter(SVG + "text"))
        self.assertRegex(texts, r"download cut short after 1\.\d\d s")


if __name__ == "__main__":
    unittest.main()
