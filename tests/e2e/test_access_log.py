"""The per-request log line on standard error: request text from the client
(method, target, version) shows control bytes, bytes outside ASCII and the
backslash as \\xHH, so that no client can move the operator's cursor, change
colours, ring the bell or forge a line."""

import unittest

import harness
from harness import Lanpass


def setUpModule():
    harness.check_environment()


class AccessLogEscapeTest(unittest.TestCase):
    # Each row: the request line as sent; the request text and status its log
    # line shows, written out here byte for byte. An engine may refuse a
    # request line with control bytes as malformed (400) before reading it
    # whole; then only the last check below applies to it.
    ROWS = [
        (b"GET /files/\x1b[2J\x1b[31mred\x07 HTTP/1.1",
         '"GET /files/\\x1b[2J\\x1b[31mred\\x07 HTTP/1.1" 404'),
        (b"GET /files/caf\xc3\xa9\x7f\x01 HTTP/1.1",
         '"GET /files/caf\\xc3\\xa9\\x7f\\x01 HTTP/1.1" 404'),
        (b"GET /files/a\\x1b HTTP/1.0", '"GET /files/a\\x5cx1b HTTP/1.0" 404'),
        (b"G\x1b]0;title\x07T / HTTP/1.1", '"G\\x1b]0;title\\x07T / HTTP/1.1" 405'),
        (b"\xc3\xa9GET\\ / HTTP/1.1", '"\\xc3\\xa9GET\\x5c / HTTP/1.1" 405'),
    ]
    # Request lines whose version is not HTTP's: the service may refuse them
    # before they are read whole, but whatever it logs shows no raw byte.
    BAD_VERSIONS = [b"GET / HTTP/1.1\x1b[2J", b"GET / HTTP/1.\x07", b"GET / HTTP/\xc3\xa9"]

    def test_request_text_is_escaped_and_no_control_byte_reaches_standard_error(self):
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "save"])
        for line, shown in self.ROWS:
            with self.subTest(line=line):
                status, _, _ = harness.split_reply(harness.exchange(
                    lanpass.port, line + b"\r\nHost: lanhost\r\nConnection: close\r\n\r\n",
                    end_sending=False))
                self.assertIn(status, {int(shown[-3:]), 400})
                if status != 400:
                    lanpass.wait_stderr_contains("] " + shown + "\n")
        for line in self.BAD_VERSIONS:
            with self.subTest(line=line):
                status, _, _ = harness.split_reply(harness.exchange(
                    lanpass.port, line + b"\r\nHost: lanhost\r\nConnection: close\r\n\r\n",
                    end_sending=False))
                self.assertIn(status, {400, 505})
        # A last request: once its line is there, the lines before it are too.
        self.assertEqual(harness.request(lanpass.port, "GET", "/files/last").status, 404)
        lanpass.wait_stderr_contains('"GET /files/last HTTP/1.1" 404\n')
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())
        # Every byte the service wrote is printable ASCII or a line end.
        raw = [c for c in lanpass.stderr if c != "\n" and not " " <= c <= "~"]
        self.assertEqual(raw, [], lanpass.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()
