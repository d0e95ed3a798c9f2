"""Latency under load: the prober's figures follow a server that answers probes late
while a stream runs, refused probes are counted and shown while the run goes on, Ctrl-C
stops the prober with the test, and every output format carries the figures."""

import csv
import io
import json
import re
import signal
import subprocess
import tempfile
import time
import unittest
import os

from cli_harness import SHORT, TARVIK, command_env, run_tarvik, unwrap
from loopback_peers import fake_server

# The grades and the increase over idle that each stays below, as the man page gives them.
GRADES = [("A+", 5.0), ("A", 30.0), ("B", 60.0), ("C", 200.0), ("D", 400.0)]


def grade_of(increase_ms):
    for grade, below in GRADES:
        if increase_ms < below:
            return grade
    return "F"


class loaded_figures(unittest.TestCase):
    def test_replies_delayed_under_load_raise_the_loaded_figure(self):
        delay_ms = 150.0
        with fake_server("slow_ping_under_load", probe_delay_s=delay_ms / 1000) as server:
            result = run_tarvik(f"127.0.0.1:{server.port}", "--tests", "download,upload",
                                "--duration", "1500ms", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        loaded = json.loads(result.stdout)["loaded_latency"]
        # The idle baseline met a quiet server on loopback.
        self.assertLess(loaded["idle"]["rtt_ms"], 50.0)
        self.assertGreaterEqual(loaded["idle"]["probes"], 5)
        for direction in ("download", "upload"):
            with self.subTest(direction=direction):
                figures = loaded[direction]
                self.assertEqual(figures["failed_probes"], 0)
                self.assertGreaterEqual(figures["probes"], 3)
                self.assertGreaterEqual(figures["median_ms"], delay_ms)
                self.assertLess(figures["median_ms"], delay_ms + 250.0)
                self.assertGreaterEqual(figures["p90_ms"], figures["median_ms"])
                self.assertAlmostEqual(figures["increase_ms"],
                                       figures["median_ms"] - loaded["idle"]["rtt_ms"])
                self.assertAlmostEqual(figures["rpm"], 60000.0 / figures["median_ms"])
                self.assertEqual(figures["grade"], grade_of(figures["increase_ms"]))
                # The set-up is the kernel's and is not delayed: the two are kept apart.
                self.assertLess(figures["connect_median_ms"], delay_ms)
        self.assertIn(loaded["grade"], [loaded["download"]["grade"], loaded["upload"]["grade"]])

    def test_refused_probes_are_counted_shown_and_the_run_goes_on(self):
        with fake_server("refuse_ping_under_load") as server:
            as_json = run_tarvik(f"127.0.0.1:{server.port}", "--tests", "download",
                                 "--duration", "1s", "--format", "json")
            refused = sum(1 for loaded, answered in server.probes if loaded and not answered)
            human = run_tarvik(f"127.0.0.1:{server.port}", "--tests", "download",
                               "--duration", "1s")
        self.assertEqual(as_json.returncode, 0, as_json.stderr)
        run = json.loads(as_json.stdout)
        self.assertEqual(run["status"], "ok")
        self.assertGreater(run["download_mbps"], 0.0)
        figures = run["loaded_latency"]["download"]
        self.assertGreaterEqual(figures["failed_probes"], 1)
        self.assertLessEqual(figures["failed_probes"], refused)
        # Each failed probe is kept in the series with what went wrong.
        failed = [s for s in run["latency_series"]["download"] if not s["ok"]]
        self.assertEqual(len(failed), figures["failed_probes"] + figures["ramp"]["failed_probes"])
        self.assertTrue(all(s["error"] for s in failed))
        self.assertEqual(human.returncode, 0, human.stderr)
        self.assertRegex(human.stdout, r"Download .*\(\d+ probes, [1-9]\d* failed\)")


    def test_a_peer_that_completes_connections_itself_adds_nothing_to_the_grade(self):
        # Connections stand at once (the kernel's), every reply waits 30 ms, loaded or
        # idle: as behind a proxy that completes the handshakes for a server 30 ms away.
        with fake_server("slow_ping") as server:
            as_json = run_tarvik(f"127.0.0.1:{server.port}", "--tests", "download",
                                 "--duration", "1s", "--format", "json")
            human = run_tarvik(f"127.0.0.1:{server.port}", "--tests", "download",
                               "--duration", "1s")
        self.assertEqual(as_json.returncode, 0, as_json.stderr)
        loaded = json.loads(as_json.stdout)["loaded_latency"]
        self.assertGreaterEqual(loaded["idle"]["rtt_ms"], 30.0)
        self.assertLess(loaded["idle"]["connect_median_ms"], 15.0)
        self.assertTrue(loaded["idle"]["setup_apart"])
        self.assertLess(abs(loaded["download"]["increase_ms"]), 15.0)
        self.assertEqual(human.returncode, 0, human.stderr)
        self.assertIn("something on the path (a proxy?) completes them", unwrap(human.stdout))


class interrupt_while_loaded(unittest.TestCase):
    def test_sigint_during_the_loaded_download_stops_the_prober_and_ends_with_130(self):
        process = subprocess.Popen(
            [TARVIK, "--local", "--duration", "30s", "--tests", "download", "--format", "jsonl"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=command_env(),
            stdin=subprocess.DEVNULL)
        self.addCleanup(process.kill)
        lines, deadline = [], time.monotonic() + 20
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            lines.append(json.loads(line))
            if lines[-1]["type"] == "latency" and lines[-1]["phase"] == "download":
                break
        else:
            self.fail(f"no loaded probe: {lines}")
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        rest, errors = process.communicate(timeout=10)
        self.assertEqual(process.returncode, 130, errors)
        self.assertLess(time.monotonic() - sent, 1.0)
        events = lines + [json.loads(line) for line in rest.splitlines()]
        types = [e["type"] for e in events]
        test_at = types.index("test")
        # The prober was stopped before the test's end was told: no probe comes after it.
        self.assertNotIn("latency", types[test_at:])
        self.assertEqual(events[test_at]["status"], "cancelled")
        result = events[-1]
        self.assertEqual((result["type"], result["status"]), ("result", "cancelled"))
        download = result["loaded_latency"]["download"]
        self.assertGreaterEqual(download["probes"] + download["ramp"]["probes"], 1)


class formats(unittest.TestCase):
    def test_json_has_the_figures_and_with_a_plot_the_series(self):
        with tempfile.TemporaryDirectory() as folder:
            plot = os.path.join(folder, "run.svg")
            result = run_tarvik("--local", *SHORT, "--duration", "600ms", "--format", "json",
                                "--plot", plot)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(plot, encoding="utf-8") as f:
                svg = f.read()
        run = json.loads(result.stdout)
        loaded = run["loaded_latency"]
        self.assertEqual(sorted(loaded), ["download", "grade", "idle", "upload"])
        series = run["latency_series"]
        self.assertEqual(sorted(series), ["download", "idle", "upload"])
        self.assertEqual(len(series["idle"]), loaded["idle"]["probes"])
        for direction in ("download", "upload"):
            samples = series[direction]
            # The probes of the ramp are in the series, marked, and counted apart.
            ramp = [s for s in samples if s.get("ramp")]
            self.assertEqual(len(ramp), loaded[direction]["ramp"]["probes"])
            self.assertEqual(len(samples) - len(ramp), loaded[direction]["probes"])
            self.assertGreaterEqual(len(samples) - len(ramp), 2)
            times = [s["elapsed_ms"] for s in samples]
            self.assertEqual(times, sorted(times))
            self.assertEqual(samples[:len(ramp)], ramp)
            # One start every 100 ms at most.
            for earlier, later in zip(times, times[1:]):
                self.assertGreaterEqual(later - earlier, 99.0)
            self.assertTrue(all(s["ok"] and s["connect_ms"] > 0 and s["reply_ms"] > 0
                                for s in samples))
            # The panel draws every probe of the direction under the throughput.
            match = re.search(r'<g class="latency %s".*?data-probes="(\d+)" points="([^"]*)"'
                              % direction, svg, re.S)
            self.assertIsNotNone(match, svg)
            self.assertEqual(int(match.group(1)), len(samples))
            self.assertEqual(len(match.group(2).split()), len(samples))
        self.assertIn('height="760.0"', svg)

    def test_jsonl_streams_each_probe_in_its_phase(self):
        result = run_tarvik("--local", *SHORT, "--duration", "600ms", "--format", "jsonl")
        self.assertEqual(result.returncode, 0, result.stderr)
        events = [json.loads(line) for line in result.stdout.splitlines()]
        order = [(e["type"], e.get("phase") or e.get("test")) for e in events
                 if e["type"] in ("latency", "test")]
        phases = [name for kind, name in order]
        # idle probes, then download probes before the download result, then upload.
        collapsed = [p for i, p in enumerate(phases) if i == 0 or p != phases[i - 1]]
        self.assertEqual(collapsed, ["ping", "idle", "download", "upload"])
        ends = [i for i, (kind, _) in enumerate(order) if kind == "test"]
        self.assertEqual([order[i][1] for i in ends], ["ping", "download", "upload"])
        result_line = events[-1]
        probes = [e for e in events if e["type"] == "latency" and e["phase"] == "download"]
        download = result_line["loaded_latency"]["download"]
        self.assertEqual(download["probes"] + download["ramp"]["probes"], len(probes))
        self.assertEqual(download["ramp"]["probes"], sum(1 for e in probes if e.get("ramp")))

    def test_csv_has_the_columns_and_the_human_summary_the_block(self):
        as_csv = run_tarvik("--local", *SHORT, "--format", "csv")
        self.assertEqual(as_csv.returncode, 0, as_csv.stderr)
        rows = list(csv.DictReader(io.StringIO(as_csv.stdout)))
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertGreater(float(row["idle_rtt_ms"]), 0.0)
        for key in ("download_loaded_ms", "download_loaded_p90_ms", "upload_loaded_ms",
                    "upload_loaded_p90_ms"):
            self.assertGreater(float(row[key]), 0.0, key)
        self.assertIn(row["bufferbloat_grade"], ["A+", "A", "B", "C", "D", "F"])
        self.assertGreater(int(row["loaded_probes"]), 0)
        self.assertEqual(row["loaded_probes_failed"], "0")

        human = run_tarvik("--local", *SHORT, "--duration", "600ms")
        self.assertEqual(human.returncode, 0, human.stderr)
        block = human.stdout[human.stdout.index("Latency under load"):]
        self.assertRegex(block, r"Idle +[\d.]+ ms")
        self.assertRegex(block, r"Download +[\d.]+ ms +p90 [\d.]+ ms +[+-][\d.]+ ms +\d+ RPM +grade ")
        self.assertRegex(block, r"Upload +[\d.]+ ms")
        self.assertRegex(block, r"Grade +(A\+|A|B|C|D|F)")

    def test_it_follows_the_tests_and_turns_off(self):
        cases = [
            (["--tests", "download"], ["download", "grade", "idle"]),
            (["--tests", "upload"], ["grade", "idle", "upload"]),
            (["--tests", "ping"], None),
            (["--no-loaded-latency"], None),
        ]
        for args, keys in cases:
            with self.subTest(args=args), fake_server() as server:
                result = run_tarvik(f"127.0.0.1:{server.port}", *SHORT, *args, "--format", "json")
                self.assertEqual(result.returncode, 0, result.stderr)
                run = json.loads(result.stdout)
                if keys is None:
                    self.assertNotIn("loaded_latency", run)
                    # Only the check of the server's echo, the latency test's own
                    # probes and those of the waits for the line to empty between the
                    # tests reached the server (one of the waits' probes may have been
                    # left in flight when the wait ended).
                    expected = 1 + (3 if "ping" in args or "--no-loaded-latency" in args else 0)
                    waited = sum(w["probes"] for w in run["line_waits"])
                    self.assertEqual(len(run["line_waits"]), 1 if "--no-loaded-latency" in args else 0)
                    self.assertLessEqual(expected, server.exchanges.count(b"P") - waited)
                    self.assertLessEqual(server.exchanges.count(b"P") - waited, expected + 1)
                else:
                    self.assertEqual(sorted(run["loaded_latency"]), keys)
                    self.assertGreater(server.exchanges.count(b"P"), 3)
        # Without the prober a CSV row still has every column of the header, left empty.
        as_csv = run_tarvik("--local", *SHORT, "--no-loaded-latency", "--format", "csv")
        self.assertEqual(as_csv.returncode, 0, as_csv.stderr)
        header, row = list(csv.reader(io.StringIO(as_csv.stdout)))
        self.assertEqual(len(row), len(header))
        loaded = slice(header.index("idle_rtt_ms"), header.index("loaded_probes_failed") + 1)
        self.assertEqual(row[loaded], [""] * 8)


if __name__ == "__main__":
    unittest.main()
