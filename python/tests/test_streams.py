"""A download or upload gives a figure only when it measured what it was asked to:
one that moved nothing raises the ``no_data`` kind, one that ended well before its
length raises the cut-short error with the figure of the part that ran."""

from __future__ import annotations

import time
import unittest

import tarvik
from loopback_peers import HOST, fake_server, real_server


class StreamsTest(unittest.TestCase):
    def test_peers_that_send_nothing_or_a_page_raise(self) -> None:
        # (behaviour, the message's pattern, the kind). "silent_streams" answers probes
        # and holds each stream without a byte, "silent" holds every connection so,
        # "http" sends its 400 page and closes, "http_drain" sends it and holds the
        # connection, and "stall" stops its stream 0.3 s in; 2 s is long enough that
        # reports of the first half come after that, on a loaded machine too.
        cases = [
            ("http_drain", r"^the data from 127\.0\.0\.1:\d+ nearly stopped after the first "
                           r"0\.\d\d s of 2\.00 s$", "stalled"),
            ("stall", r"^the data from 127\.0\.0\.1:\d+ nearly stopped after the first "
                      r"0\.\d\d s of 2\.00 s$", "stalled"),
            ("silent_streams", r"^no data from 127\.0\.0\.1:\d+$", "no_data"),
            ("silent", r"^no data from 127\.0\.0\.1:\d+$", "no_data"),
            ("http", r"^127\.0\.0\.1:\d+ sent \d+ bytes and closed: it does not behave like "
                     r"a tarvik server$", "protocol"),
        ]
        for behaviour, message, kind in cases:
            with self.subTest(behaviour=behaviour), \
                    fake_server(behaviour, cut_after_s=0.3, blackout_s=5.0,
                                pace_bytes_s=400000) as server:
                with self.assertRaises(tarvik.TarvikError) as caught:
                    tarvik.download(HOST, server.port, 2000)
                self.assertNotIsInstance(caught.exception, tarvik.TarvikCutShort)
                self.assertEqual(caught.exception.kind, kind)
                self.assertRegex(str(caught.exception), message)
        self.assertIn("no_data", tarvik.ERROR_KINDS)

    def test_a_stream_ended_early_raises_cut_short_with_its_part(self) -> None:
        # (the server, the function, the length asked for, when the server ends it).
        # The library passes a download the server closed and fails an upload whose
        # send failed: both are cut short.
        cases = [
            ("real", tarvik.download, 3000, 1.5),
            ("real", tarvik.upload, 3000, 1.5),
            ("fake", tarvik.download, 3000, 1.0),
            ("fake", tarvik.upload, 3000, 1.0),
        ]
        for kind, function, length, after in cases:
            with self.subTest(server=kind, function=function.__name__):
                peer = (real_server("--quiet", "--max-stream-ms", str(int(after * 1000)))
                        if kind == "real" else fake_server("cut", cut_after_s=after))
                with peer as server:
                    began = time.monotonic()
                    with self.assertRaises(tarvik.TarvikError) as caught:
                        function(HOST, server.port, length)
                    took_ms = (time.monotonic() - began) * 1000.0
                error = caught.exception
                self.assertEqual(error.kind, "cut_short", error)
                self.assertIsInstance(error, tarvik.TarvikCutShort)
                assert isinstance(error, tarvik.TarvikCutShort)
                self.assertGreater(error.mbps, 0.0)
                self.assertEqual(error.duration_ms, length)
                self.assertGreater(error.ran_ms, after * 1000.0 * 0.9)
                self.assertLess(error.ran_ms, min(took_ms, 0.95 * length))
                self.assertRegex(str(error), r"^cut short: the stream ran \d\.\d\d s of 3\.00 s$")

    def test_a_stream_reset_before_any_data_keeps_the_library_message(self) -> None:
        with fake_server("reset_download") as server:
            with self.assertRaises(tarvik.TarvikError) as caught:
                tarvik.download(HOST, server.port, 1000)
        self.assertNotIsInstance(caught.exception, tarvik.TarvikCutShort)
        self.assertEqual((str(caught.exception), caught.exception.kind), ("Recv failed", "reset"))

    def test_a_stream_that_ran_its_length_returns_its_figure(self) -> None:
        with real_server("--quiet") as server:
            for function in (tarvik.download, tarvik.upload):
                with self.subTest(function=function.__name__):
                    self.assertGreater(function(HOST, server.port, 400), 0.0)


if __name__ == "__main__":
    unittest.main()
