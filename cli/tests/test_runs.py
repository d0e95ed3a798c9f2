"""-n makes every run even when one fails, records each with its status, summarises
the runs that passed and ends with 1 when any failed; the JSON document has one shape
for every -n."""

import csv
import io
import json
import unittest

from cli_harness import SHORT, run_tarvik
from loopback_peers import fake_server

FIGURES = ("ping_ms", "jitter_ms", "download_mbps", "upload_mbps")


class runs(unittest.TestCase):
    def test_a_failed_run_does_not_stop_the_others(self):
        # The second of three downloads is reset by the server.
        args = [*SHORT, "-n", "3", "--no-loaded-latency"]
        outputs = {}
        for fmt in ("json", "jsonl", "csv", "human"):
            with fake_server(reset_downloads=(2,)) as server:
                outputs[fmt] = run_tarvik(f"127.0.0.1:{server.port}", *args, "-f", fmt)
        for fmt, result in outputs.items():
            with self.subTest(format=fmt):
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("run 2: download test failed", result.stderr)

        document = json.loads(outputs["json"].stdout)
        self.assertEqual([r["status"] for r in document["runs"]], ["ok", "error", "ok"])
        self.assertEqual(document["runs"][1]["error_kind"], "reset")
        self.assertEqual((document["status"], document["error_kind"], document["failed_run"]),
                         ("error", "reset", 2))
        self.assertEqual((document["run_count"], document["passed_runs"]), (3, 2))
        passed = [document["runs"][0], document["runs"][2]]
        for key in FIGURES:
            # The median of two is their mean.
            self.assertAlmostEqual(document[key], sum(r[key] for r in passed) / 2)
            self.assertEqual(document["summary"][key]["min"], min(r[key] for r in passed))

        lines = [json.loads(line) for line in outputs["jsonl"].stdout.splitlines()]
        results = [line["status"] for line in lines if line["type"] == "result"]
        self.assertEqual(results, ["ok", "error", "ok"])
        self.assertEqual(lines[-1]["type"], "summary")
        self.assertEqual((lines[-1]["runs"], lines[-1]["status"]), (2, "error"))

        rows = list(csv.DictReader(io.StringIO(outputs["csv"].stdout)))
        self.assertEqual([row["status"] for row in rows], ["ok", "error", "ok"])

        human = outputs["human"].stdout
        self.assertIn("3 runs, 2 passed", human)
        self.assertRegex(human, r"Run 2: .*download failed: Recv failed")
        self.assertRegex(human, r"Download \(\w+/s\)\s+[0-9.]+")

    def test_one_shape_for_every_repeat(self):
        for repeat in ("1", "2"):
            with self.subTest(repeat=repeat):
                result = run_tarvik("--local", *SHORT, "-n", repeat, "-f", "json")
                self.assertEqual(result.returncode, 0, result.stderr)
                document = json.loads(result.stdout)
                self.assertEqual(document["schema_version"], 2)
                self.assertEqual(document["status"], "ok")
                self.assertEqual(len(document["runs"]), int(repeat))
                for key in FIGURES:
                    self.assertGreaterEqual(document[key], 0.0)
                self.assertGreater(document["download_mbps"], 0.0)


if __name__ == "__main__":
    unittest.main()
