"""Arguments refused before any connection: ports outside 1 to 65535; and a
cancellation told apart from other failures by its class."""

from __future__ import annotations

import socket
import threading
import unittest

import tarvik
from support import HOST, TestServer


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

    def test_cancellation_has_its_own_class(self) -> None:
        server = TestServer().start()
        try:
            def cancel_soon(phase: str, percent: int, value: float) -> None:
                if percent > 0:
                    threading.Thread(target=tarvik.cancel).start()

            with self.assertRaises(tarvik.TarvikCancelled) as caught:
                tarvik.download(HOST, server.port, 10000, progress=cancel_soon)
            self.assertIsInstance(caught.exception, tarvik.TarvikError)
            self.assertEqual(caught.exception.message, "Cancelled by user")
            # Another failure is not a cancellation.
            with self.assertRaises(tarvik.TarvikError) as other:
                tarvik.ping(HOST, 1, 1)
            self.assertNotIsInstance(other.exception, tarvik.TarvikCancelled)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
