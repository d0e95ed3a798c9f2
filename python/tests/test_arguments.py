"""Arguments refused before any connection: TypeError for a wrong type,
ValueError for a value out of range; and a cancellation told apart from other
failures by its class and its kind."""

from __future__ import annotations

import socket
import threading
import unittest

import tarvik
from loopback_peers import HOST
from support import start_server


class ArgumentTest(unittest.TestCase):
    def test_ports_out_of_range_are_value_errors_before_any_connection(self) -> None:
        # A listener on the port the library would reach for 0 or 65536 mod 2**16
        # would see a connection; none may be attempted at all.
        with socket.socket() as listener:
            listener.bind((HOST, 0))
            listener.listen(8)
            listener.settimeout(0.2)
            for port in (0, -1, 65536, 65536 + listener.getsockname()[1]):
                for function in (tarvik.ping, tarvik.download, tarvik.upload, tarvik.run_all):
                    with self.subTest(port=port, function=function.__name__):
                        with self.assertRaises(ValueError) as caught:
                            function(HOST, port, 100)
                        self.assertIn("1 to 65535", str(caught.exception))
            with self.assertRaises(socket.timeout):
                listener.accept()

    def test_every_argument_is_checked_before_the_library_runs(self) -> None:
        server = start_server()
        self.addCleanup(server.stop)
        tarvik.ping(HOST, server.port, 1)
        before = tarvik.result()
        with socket.socket() as listener:
            listener.bind((HOST, 0))
            listener.listen(8)
            listener.settimeout(0.2)
            port = listener.getsockname()[1]
            cases = [
                # (function, host, port, count or length, extra, exception, named)
                (tarvik.ping, None, port, 1, {}, TypeError, "host"),
                (tarvik.ping, HOST.encode(), port, 1, {}, TypeError, "host"),
                (tarvik.download, "", port, 100, {}, ValueError, "host"),
                (tarvik.ping, HOST + "\0junk", port, 1, {}, ValueError, "host"),
                (tarvik.upload, "\udcff", port, 100, {}, ValueError, "host"),
                (tarvik.ping, HOST, str(port), 1, {}, TypeError, "port"),
                (tarvik.upload, HOST, float(port), 100, {}, TypeError, "port"),
                # A bool is an int to Python, and True would be port 1.
                (tarvik.ping, HOST, True, 1, {}, TypeError, "port"),
                (tarvik.run_all, HOST, False, 100, {}, TypeError, "port"),
                (tarvik.ping, HOST, port, True, {}, TypeError, "count"),
                (tarvik.download, HOST, port, True, {}, TypeError, "duration_ms"),
                (tarvik.download, HOST, 2**31 + port, 100, {}, ValueError, "port"),
                (tarvik.ping, HOST, port, 0, {}, ValueError, "count"),
                (tarvik.ping, HOST, port, -3, {}, ValueError, "count"),
                (tarvik.ping, HOST, port, 1001, {}, ValueError, "count"),
                (tarvik.ping, HOST, port, 2.0, {}, TypeError, "count"),
                (tarvik.download, HOST, port, -1, {}, ValueError, "duration_ms"),
                (tarvik.upload, HOST, port, -5, {}, ValueError, "duration_ms"),
                (tarvik.run_all, HOST, port, 0, {}, ValueError, "duration_ms"),
                (tarvik.download, HOST, port, 2**31, {}, ValueError, "duration_ms"),
                (tarvik.upload, HOST, port, "100", {}, TypeError, "duration_ms"),
                (tarvik.run_all, HOST, port, 1.5, {}, TypeError, "duration_ms"),
                (tarvik.ping, HOST, port, 1, {"progress": 5}, TypeError, "progress"),
            ]
            for function, host, case_port, number, extra, error, named in cases:
                with self.subTest(function=function.__name__, host=host, port=case_port,
                                  number=number, extra=extra):
                    with self.assertRaises(error) as caught:
                        function(host, case_port, number, **extra)
                    self.assertTrue(str(caught.exception).startswith(named),
                                    str(caught.exception))
            # Nothing reached the library: no connection, the record as it was.
            with self.assertRaises(socket.timeout):
                listener.accept()
        self.assertEqual(tarvik.result(), before)

    def test_cancellation_has_its_own_class(self) -> None:
        server = start_server()
        try:
            def cancel_soon(phase: str, percent: int, value: float) -> None:
                if percent > 0:
                    threading.Thread(target=tarvik.cancel).start()

            with self.assertRaises(tarvik.TarvikCancelled) as caught:
                tarvik.download(HOST, server.port, 10000, progress=cancel_soon)
            self.assertIsInstance(caught.exception, tarvik.TarvikError)
            self.assertEqual(caught.exception.message, "Cancelled by user")
            self.assertEqual(caught.exception.kind, "cancelled")
            # Another failure is not a cancellation.
            with self.assertRaises(tarvik.TarvikError) as other:
                tarvik.ping(HOST, 1, 1)
            self.assertNotIsInstance(other.exception, tarvik.TarvikCancelled)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
