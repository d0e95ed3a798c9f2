"""The machine formats: JSON, JSON lines and CSV parse, carry the measured values, and
report a failure in the format as well as in the exit status."""

import csv
import io
import json
import unittest

from cli_harness import SHORT, run_tarvik
from loopback_peers import fake_server, refused_port

FIGURES = ("ping_ms", "jitter_ms", "download_mbps", "upload_mbps")


def json_documents(text):
    """Every JSON document in text, one after another."""
    decoder = json.JSONDecoder()
    documents, position = [], 0
    text = text.strip()
    while position < len(text):
        document, end = decoder.raw_decode(text, position)
        documents.append(document)
        position = end
        while position < len(text) and text[position].isspace():
            position += 1
    return documents


class json_format(unittest.TestCase):
    def test_one_document_with_the_runs_and_a_summary(self):
        result = run_tarvik("--local", *SHORT, "--repeat", "2", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        # One document for the whole command, as any JSON reader wants it.
        document = json.loads(result.stdout)
        runs, summary = document["runs"], document["summary"]
        self.assertEqual(len(runs), 2)
        for number, run in enumerate(runs, start=1):
            self.assertEqual(run["run"], number)
            self.assertEqual(run["status"], "ok")
            self.assertEqual(run["phase"], "complete")
            self.assertTrue(run["server"].startswith("127.0.0.1:"))
            self.assertEqual(run["duration_ms"], 300)
            self.assertGreater(run["ping_ms"], 0.0)
            self.assertGreaterEqual(run["jitter_ms"], 0.0)
            self.assertGreater(run["download_mbps"], 0.0)
            self.assertGreater(run["upload_mbps"], 0.0)
            self.assertLess(run["started"], run["finished"])
            # The reports of each test: every probe, then ticks that end at 100.
            self.assertEqual([t["percent"] for t in run["series"]["ping"]], [33, 66, 100])
            for test in ("download", "upload"):
                series = run["series"][test]
                self.assertGreaterEqual(len(series), 2)
                self.assertEqual(series[-1]["percent"], 100)
                self.assertEqual(series[-1]["mbps"], run[f"{test}_mbps"])
                times = [t["elapsed_ms"] for t in series]
                self.assertEqual(times, sorted(times))
        self.assertEqual(summary["runs"], 2)
        for key in FIGURES:
            values = [run[key] for run in runs]
            self.assertEqual(summary[key]["min"], min(values))
            self.assertEqual(summary[key]["max"], max(values))
            self.assertAlmostEqual(summary[key]["median"], sum(values) / 2)

    def test_only_selected_tests_carry_figures(self):
        result = run_tarvik("--local", *SHORT, "--tests", "download", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        [run] = json_documents(result.stdout)
        self.assertEqual(run["tests"], ["download"])
        self.assertGreater(run["download_mbps"], 0.0)
        for key in ("ping_ms", "jitter_ms", "upload_mbps"):
            self.assertIsNone(run[key])
        self.assertEqual(list(run["series"]), ["download"])

    def test_failures_are_documents(self):
        with refused_port() as port:
            refused = run_tarvik(f"127.0.0.1:{port}", *SHORT, "--format", "json")
        with fake_server("reset_download") as server:
            reset = run_tarvik(f"127.0.0.1:{server.port}", *SHORT, "--format", "json")
        cases = [
            (refused, "ping", f"Connect failed to 127.0.0.1:{port}", ()),
            (reset, "download", "Recv failed", ("ping_ms", "jitter_ms")),
        ]
        for result, failed, message, measured in cases:
            with self.subTest(failed=failed):
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                [run] = json_documents(result.stdout)
                self.assertEqual(run["status"], "error")
                self.assertEqual(run["phase"], "error")
                self.assertEqual(run["failed_test"], failed)
                self.assertEqual(run["error"], message)
                for key in FIGURES:
                    if key in measured:
                        self.assertGreater(run[key], 0.0)
                    else:
                        self.assertIsNone(run[key])


class jsonl_format(unittest.TestCase):
    def test_events_stream_in_order(self):
        result = run_tarvik("--local", *SHORT, "--format", "jsonl")
        self.assertEqual(result.returncode, 0, result.stderr)
        events = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(events[0]["type"], "start")
        self.assertEqual(events[-1]["type"], "result")
        tests = [e for e in events if e["type"] == "test"]
        self.assertEqual([t["test"] for t in tests], ["ping", "download", "upload"])
        self.assertTrue(all(t["status"] == "ok" for t in tests))
        progress = [e for e in events if e["type"] == "progress"]
        self.assertEqual({p["test"] for p in progress}, {"ping", "download", "upload"})
        # A test's reports all come before its result, and before the next test starts.
        order = [e["test"] for e in events if e["type"] in ("progress", "test")]
        self.assertEqual(order, sorted(order, key=["ping", "download", "upload"].index))
        final = events[-1]
        self.assertNotIn("series", final)
        self.assertEqual(final["download_mbps"], tests[1]["download_mbps"])
        self.assertEqual(final["upload_mbps"], tests[2]["upload_mbps"])
        self.assertEqual(final["ping_ms"], tests[0]["ping_ms"])

    def test_failure_is_an_object(self):
        with refused_port() as port:
            result = run_tarvik(f"127.0.0.1:{port}", *SHORT, "--format", "jsonl")
        self.assertEqual(result.returncode, 1)
        events = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([e["type"] for e in events], ["start", "test", "result"])
        self.assertEqual(events[1]["status"], "error")
        self.assertEqual(events[1]["error"], f"Connect failed to 127.0.0.1:{port}")
        self.assertEqual(events[2]["status"], "error")


class csv_format(unittest.TestCase):
    def test_header_and_one_row_per_run(self):
        result = run_tarvik("--local", *SHORT, "--repeat", "2", "--format", "csv")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = list(csv.DictReader(io.StringIO(result.stdout)))
        self.assertEqual([row["run"] for row in rows], ["1", "2"])
        for row in rows:
            self.assertEqual(row["status"], "ok")
            self.assertEqual(row["error"], "")
            self.assertEqual(row["duration_ms"], "300")
            self.assertEqual(row["ping_count"], "3")
            for key in FIGURES:
                self.assertGreaterEqual(float(row[key]), 0.0)
            self.assertGreater(float(row["download_mbps"]), 0.0)

    def test_failure_is_a_row(self):
        with refused_port() as port:
            result = run_tarvik(f"127.0.0.1:{port}", *SHORT, "--format", "csv")
        self.assertEqual(result.returncode, 1)
        [row] = list(csv.DictReader(io.StringIO(result.stdout)))
        self.assertEqual(row["status"], "error")
        self.assertEqual(row["error"], f"Connect failed to 127.0.0.1:{port}")
        self.assertEqual(row["ping_ms"], "")
        self.assertIn("refused", row["cause"])
        self.assertEqual(row["error_kind"], "refused")


if __name__ == "__main__":
    unittest.main()
