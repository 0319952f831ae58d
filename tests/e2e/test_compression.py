"""Generated answers (the page, the upload answer and fragments, the message
answer, error pages) are gzip-encoded when Accept-Encoding allows gzip, and
sent as before otherwise; downloads are never encoded."""

import gzip
import http.client
import os
import unittest

import harness
from harness import HOST


def setUpModule():
    harness.check_environment()


OLD_NS = 1_600_000_000_000_000_000
NO_HEADER = None

# Each row: Accept-Encoding sent (None: no header at all), gzip expected.
ACCEPT_ROWS = [
    (NO_HEADER, False),
    ("gzip", True),
    ("gzip;q=0", False),
    ("br", False),
    ("*", True),
    ("deflate, gzip;q=0.5", True),
    ("identity", False),
    ("gzip, deflate, br, zstd", True),
]

BIG_HTML = b"<p>" + b"0123456789abcdef" * 8192 + b"</p>\n"  # above 64 KiB: sent from the descriptor


def fetch(port, method, path, accept, body=None, headers=None):
    """One request on a fresh connection, with exactly the Accept-Encoding
    given (http.client would add "identity" on its own)."""
    conn = http.client.HTTPConnection(HOST, port, timeout=harness.HTTP_TIMEOUT)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        if accept is not None:
            conn.putheader("Accept-Encoding", accept)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        return harness.Reply(response.status, response.headers, response.read())
    finally:
        conn.close()


def decoded(reply):
    if reply.headers.get("Content-Encoding") == "gzip":
        return gzip.decompress(reply.body)
    return reply.body


class CompressionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cwd = harness.make_temp_dir(cls.addClassCleanup, "cwd")
        files = {"share/f%03d/name-%04d.txt" % (i % 40, i): b"x" for i in range(400)}
        files.update({
            "share/page.html": b"<p>a page of its own</p>\n",
            "share/big.html": BIG_HTML,
            "save/up.html": b"<p>uploaded</p>\n",
            "static/s.html": b"<p>static</p>\n",
        })
        for path, content in files.items():
            harness.write_bytes(os.path.join(cls.cwd, path), content, OLD_NS)
        cls.lanpass = harness.Lanpass.serving(cls.addClassCleanup,
                                              ["-dir", "save", "-s", "share"], cwd=cls.cwd)
        cls.port = cls.lanpass.port

    def assert_coding(self, reply, gzipped, status=200):
        self.assertEqual(reply.status, status, reply)
        self.assertEqual(reply.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(reply.headers.get_all("Vary"), ["Accept-Encoding"])
        self.assertEqual(reply.headers.get("Content-Encoding"), "gzip" if gzipped else None)
        self.assertEqual(int(reply.headers["Content-Length"]), len(reply.body))

    def test_page_by_accept_encoding(self):
        share = os.path.join(self.cwd, "share")
        plain = harness.expected_page(harness.walk_order(share)).encode("utf-8")
        for accept, gzipped in ACCEPT_ROWS:
            with self.subTest(accept=accept):
                reply = fetch(self.port, "GET", "/", accept)
                self.assert_coding(reply, gzipped)
                self.assertEqual(decoded(reply), plain)
                if gzipped:
                    self.assertLess(len(reply.body) * 4, len(plain))
                # HEAD: the headers of GET (the encoded length too), no body
                head = fetch(self.port, "HEAD", "/", accept)
                self.assertEqual(head.status, 200)
                self.assertEqual(head.body, b"")
                for name in ("Content-Type", "Content-Encoding", "Vary", "Content-Length"):
                    self.assertEqual(head.headers.get_all(name), reply.headers.get_all(name),
                                     name)

    def generated_answers(self, accept):
        """(name, status, reply) for every other kind of generated answer."""
        body, content_type = harness.multipart([("file", "pic.png", b"\x89PNG image")])
        no_part, _ = harness.multipart([("other", None, b"x")])
        empty_name, _ = harness.multipart([("file", "", b"")])
        form = {"Content-Type": content_type}
        yield "upload answer", 200, fetch(self.port, "POST", "/", accept, body, form)
        yield "no file part", 200, fetch(self.port, "POST", "/", accept, no_part, form)
        yield "no selected file", 200, fetch(self.port, "POST", "/", accept, empty_name, form)
        yield "message answer", 200, fetch(
            self.port, "POST", "/message", accept, "data=hello <b>".encode(),
            {"Content-Type": "application/x-www-form-urlencoded"})
        yield "404", 404, fetch(self.port, "GET", "/nothing", accept)
        yield "404 of a download route", 404, fetch(self.port, "GET", "/files/none.txt", accept)
        yield "405", 405, fetch(self.port, "GET", "/message", accept)
        yield "400", 400, fetch(self.port, "GET", "/files/a%00b", accept)

    def test_generated_answers_by_accept_encoding(self):
        plain = {name: reply.body for name, _, reply in self.generated_answers(NO_HEADER)}
        self.assertIn("消息已发送".encode("utf-8"), plain["message answer"])
        self.assertIn(b"/uploads/pic.png", plain["upload answer"])
        for accept, gzipped in ACCEPT_ROWS:
            for name, status, reply in self.generated_answers(accept):
                with self.subTest(accept=accept, answer=name):
                    self.assert_coding(reply, gzipped, status)
                    self.assertEqual(decoded(reply), plain[name])

    def test_downloads_are_never_encoded(self):
        # Each row: target, file (relative to cwd).
        rows = [
            ("/files/page.html", "share/page.html"),
            ("/files/big.html", "share/big.html"),
            ("/uploads/up.html", "save/up.html"),
            ("/static/s.html", "static/s.html"),
        ]
        for target, path in rows:
            content = harness.read_bytes(os.path.join(self.cwd, path))
            for accept in ("gzip", "*", "gzip, deflate, br, zstd"):
                with self.subTest(target=target, accept=accept):
                    for method in ("GET", "HEAD"):
                        reply = fetch(self.port, method, target, accept)
                        self.assertEqual(reply.status, 200)
                        self.assertNotIn("Content-Encoding", reply.headers)
                        self.assertNotIn("Vary", reply.headers)
                        self.assertEqual(reply.headers["Content-Length"], str(len(content)))
                        self.assertEqual(reply.body, content if method == "GET" else b"")
                    ranged = fetch(self.port, "GET", target, accept, headers={"Range": "bytes=3-9"})
                    self.assertEqual(ranged.status, 206)
                    self.assertNotIn("Content-Encoding", ranged.headers)
                    self.assertEqual(ranged.headers["Content-Range"], "bytes 3-9/%d" % len(content))
                    self.assertEqual(ranged.body, content[3:10])


if __name__ == "__main__":
    unittest.main()
