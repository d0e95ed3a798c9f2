"""--plot writes a well-formed SVG chart with both throughput series, axes and a legend
that holds the results."""

import json
import os
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from cli_harness import SHORT, run_tarvik
from loopback_peers import refused_port

SVG = "{http://www.w3.org/2000/svg}"


def polyline_points(element):
    return [tuple(float(v) for v in pair.split(",")) for pair in element.get("points").split()]


class plot(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "run.svg")

    def tearDown(self):
        self.folder.cleanup()

    def test_chart_holds_both_series_and_the_results(self):
        result = run_tarvik("--local", *SHORT, "--duration", "600ms", "--format", "json",
                            "--plot", self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        run = json.loads(result.stdout)
        root = ElementTree.parse(self.path).getroot()
        self.assertEqual(root.tag, SVG + "svg")
        groups = {g.get("data-test"): g for g in root.iter(SVG + "g") if g.get("data-test")}
        self.assertEqual(set(groups), {"download", "upload"})
        for test, group in groups.items():
            with self.subTest(test=test):
                [line] = group.findall(SVG + "polyline")
                points = polyline_points(line)
                self.assertGreaterEqual(len(points), 3)
                xs = [x for x, _ in points]
                self.assertEqual(xs, sorted(xs))
        texts = [t.text or "" for t in root.iter(SVG + "text")]
        self.assertIn("Time since the start of the test (s)", texts)
        [axis_title] = [t for t in texts if t.startswith("Throughput (")]
        unit = axis_title[len("Throughput ("):-1]
        self.assertIn(unit, ("Mbit/s", "Gbit/s"))
        # The legend says each figure in the unit of the axis beside it.
        legend = " ".join(texts)
        for key in ("download_mbps", "upload_mbps"):
            value = run[key] / (1000 if unit == "Gbit/s" else 1)
            decimals = 3 if value < 1 else 2 if value < 100 else 1
            self.assertIn(f"{value:.{decimals}f} {unit}", legend)
        self.assertIn(run["server"].split(":")[0], legend)

    def test_no_plot_when_no_run_passed(self):
        with refused_port() as port:
            result = run_tarvik(f"127.0.0.1:{port}", *SHORT, "--plot", self.path)
        self.assertEqual(result.returncode, 1)
        self.assertFalse(os.path.exists(self.path))
        self.assertIn("no plot written", result.stderr)

    def test_unwritable_path_is_reported(self):
        # A path that can be checked beforehand but not written: a folder by that name.
        os.mkdir(self.path)
        result = run_tarvik("--local", *SHORT, "--tests", "download", "--plot", self.path)
        self.assertIn("cannot write the plot", result.stderr)
        self.assertEqual(result.returncode, 1)

    def test_plot_is_checked_before_any_test(self):
        missing = os.path.join(self.folder.name, "missing", "run.svg")
        cases = [
            (["--plot", missing], "--plot: the folder '" + os.path.dirname(missing) +
             "' does not exist"),
            (["--plot", os.path.join(self.folder.name, "run.png")], "does not end in .svg"),
            (["--tests", "ping", "--plot", self.path], "needs a download or upload test"),
        ]
        for args, message in cases:
            with self.subTest(args=args), refused_port() as port:
                # A server that refuses would fail the first test; a usage error comes first.
                result = run_tarvik(f"127.0.0.1:{port}", *SHORT, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.startswith("tarvik: --plot: "), result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertNotIn("Connect failed", result.stderr)


if __name__ == "__main__":
    unittest.main()
