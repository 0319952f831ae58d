"""Downloads under /files/ and /uploads/ (and the built-in /static/): headers,
HEAD, conditional and range answers, paths that must not lead anywhere, and
the route table's 404, 405 and OPTIONS answers."""

import email.utils
import gzip
import os
import re
import time
import unittest
import urllib.parse

import harness
from harness import Lanpass, raw_get, request


def setUpModule():
    harness.check_environment()


OLD_NS = 1_600_000_000_250_000_000
BINARY = bytes(range(256)) * 40
TEXT = "第一行 first line\n第二行\n".encode("utf-8")
SECRET = b"outside the sharing folder\n"
GZIPPED = gzip.compress(b"compressed text " * 100, mtime=0)

# Relative to the working directory: (path, content).
FIXTURE = [
    ("share/a.txt", TEXT),
    ("share/page.html", b"<p>hi</p>\n"),
    ("share/data.bin", BINARY),
    ("share/empty.txt", b""),
    ("share/arch.gz", GZIPPED),
    ("share/..notes.txt", b"two dots\n"),
    ("share/back\\slash.txt", b"backslash\n"),
    ("share/图 片.txt", "中文名".encode("utf-8")),
    ("share/sub/deep/b.txt", b"deep\n"),
    ("save/up.txt", b"uploaded before\n"),
    ("secret.txt", SECRET),
    ("static/s.css", b"body{}\n"),
]


def quote(path):
    return urllib.parse.quote(path)


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cwd = harness.make_temp_dir(cls.addClassCleanup, "cwd")
        for path, content in FIXTURE:
            harness.write_bytes(os.path.join(cwd, path), content, OLD_NS)
        os.symlink(os.path.join(cwd, "secret.txt"), os.path.join(cwd, "share", "link.txt"))
        cls.lanpass = Lanpass.serving(cls.addClassCleanup, ["-dir", "save", "-s", "share"],
                                      cwd=cwd)
        cls.port = cls.lanpass.port

    def get(self, path, headers=None, method="GET"):
        return request(self.port, method, path, headers=headers)

    # Each row: target, file on disk (relative to cwd), content type.
    FILE_ROWS = [
        ("/files/a.txt", "share/a.txt", "text/plain; charset=utf-8"),
        ("/files/page.html", "share/page.html", "text/html; charset=utf-8"),
        ("/files/data.bin", "share/data.bin", "application/octet-stream"),
        ("/files/empty.txt", "share/empty.txt", "text/plain; charset=utf-8"),
        ("/files/..notes.txt", "share/..notes.txt", "text/plain; charset=utf-8"),
        ("/files/back%5Cslash.txt", "share/back\\slash.txt", "text/plain; charset=utf-8"),
        ("/files/" + quote("图 片.txt"), "share/图 片.txt", "text/plain; charset=utf-8"),
        ("/files/sub/deep/b.txt", "share/sub/deep/b.txt", "text/plain; charset=utf-8"),
        ("/files/sub%2Fdeep%2Fb.txt", "share/sub/deep/b.txt", "text/plain; charset=utf-8"),
        ("/files/sub/./deep//b.txt", "share/sub/deep/b.txt", "text/plain; charset=utf-8"),
        ("/files/sub/../a.txt", "share/a.txt", "text/plain; charset=utf-8"),
        ("/files/link.txt", "secret.txt", "text/plain; charset=utf-8"),
        ("/uploads/up.txt", "save/up.txt", "text/plain; charset=utf-8"),
        ("/static/s.css", "static/s.css", "text/css; charset=utf-8"),
    ]

    def test_files_are_sent_with_their_headers(self):
        for target, path, content_type in self.FILE_ROWS:
            with self.subTest(target=target):
                reply = raw_get(self.port, target)
                status, head, body = reply
                on_disk = self.lanpass.path(path)
                self.assertEqual(status, 200, reply)
                self.assertEqual(body, harness.read_bytes(on_disk))
                headers = email.message_from_string(head.split("\r\n", 1)[1])
                self.assertEqual(headers["Content-Type"], content_type)
                self.assertEqual(headers["Content-Length"], str(len(body)))
                self.assertEqual(headers["Cache-Control"], "no-cache")
                self.assertEqual(headers["Last-Modified"],
                                 email.utils.formatdate(os.stat(on_disk).st_mtime, usegmt=True))
                self.assertTrue(headers["ETag"], head)
                self.assert_disposition_names(
                    headers["Content-Disposition"],
                    os.path.basename(urllib.parse.unquote(target)))
                self.assertIsNone(headers["Content-Encoding"])

    def assert_disposition_names(self, disposition, name):
        """The disposition is "inline" and names the file, plainly or in its
        UTF-8 extended form."""
        self.assertTrue(disposition and disposition.startswith("inline"), disposition)
        plain = re.search(r'filename="([^"]*)"', disposition)
        extended = re.search(r"filename\*=UTF-8''([^;\s]+)", disposition, re.IGNORECASE)
        names = []
        if plain:
            names.append(plain.group(1))
        if extended:
            names.append(urllib.parse.unquote(extended.group(1)))
        self.assertIn(name, names, disposition)

    def test_a_compressed_file_is_sent_as_stored(self):
        reply = self.get("/files/arch.gz", {"Accept-Encoding": "gzip"})
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, GZIPPED)
        self.assertIsNone(reply.headers["Content-Encoding"])

    def test_head_sends_the_headers_without_the_body(self):
        for target, path in [("/files/data.bin", "share/data.bin"),
                             ("/uploads/up.txt", "save/up.txt")]:
            with self.subTest(target=target):
                get_status, get_head, _ = raw_get(self.port, target)
                status, head, body = raw_get(self.port, target, method="HEAD")
                self.assertEqual((status, get_status), (200, 200))
                self.assertEqual(body, b"")
                headers = email.message_from_string(head.split("\r\n", 1)[1])
                get_headers = email.message_from_string(get_head.split("\r\n", 1)[1])
                for name in ("Content-Type", "Content-Length", "ETag", "Last-Modified",
                             "Content-Disposition", "Cache-Control"):
                    self.assertEqual(headers[name], get_headers[name], name)
                self.assertEqual(headers["Content-Length"],
                                 str(len(harness.read_bytes(self.lanpass.path(path)))))

    def test_conditional_requests(self):
        first = self.get("/files/a.txt")
        etag, modified = first.headers["ETag"], first.headers["Last-Modified"]
        older = email.utils.formatdate(OLD_NS / 1e9 - 3600, usegmt=True)
        # Each row: request headers, expected status.
        rows = [
            ({"If-None-Match": etag}, 304),
            ({"If-None-Match": '"other", ' + etag}, 304),
            ({"If-None-Match": '"other"'}, 200),
            ({"If-Modified-Since": modified}, 304),
            ({"If-Modified-Since": older}, 200),
        ]
        for headers, expected in rows:
            with self.subTest(headers=headers):
                reply = self.get("/files/a.txt", headers)
                self.assertEqual(reply.status, expected, reply)
                self.assertEqual(reply.body, b"" if expected == 304 else TEXT)

    def test_entity_tag_follows_time_and_size(self):
        cwd_file = self.lanpass.path("share", "changing.txt")
        harness.write_bytes(cwd_file, b"12345", OLD_NS)
        tags = [self.get("/files/changing.txt").headers["ETag"]]
        os.utime(cwd_file, ns=(OLD_NS + 1_000_000_000, OLD_NS + 1_000_000_000))
        tags.append(self.get("/files/changing.txt").headers["ETag"])
        harness.write_bytes(cwd_file, b"123456", OLD_NS + 1_000_000_000)
        tags.append(self.get("/files/changing.txt").headers["ETag"])
        self.assertEqual(len(set(tags)), 3, tags)

    def test_ranges(self):
        size = len(BINARY)
        etag = self.get("/files/data.bin").headers["ETag"]
        # Each row: request headers, status, (first, last) of the bytes sent.
        rows = [
            ({"Range": "bytes=0-9"}, 206, (0, 9)),
            ({"Range": "bytes=100-"}, 206, (100, size - 1)),
            ({"Range": "bytes=-5"}, 206, (size - 5, size - 1)),
            ({"Range": "bytes=5000-999999"}, 206, (5000, size - 1)),
            ({"Range": "bytes=%d-" % size}, 416, None),
            ({"Range": "bytes=0-1,5-6"}, 200, (0, size - 1)),  # a set: the whole file
            ({"Range": "bytes=%d-,-0" % size}, 416, None),
            ({"Range": "bytes=3-4", "If-Range": etag}, 206, (3, 4)),
            ({"Range": "bytes=3-4", "If-Range": '"stale"'}, 200, (0, size - 1)),
        ]
        for headers, status, span in rows:
            with self.subTest(headers=headers):
                reply = self.get("/files/data.bin", headers)
                self.assertEqual(reply.status, status, reply)
                if status == 416:
                    continue
                first, last = span
                self.assertEqual(reply.body, BINARY[first:last + 1])
                self.assertEqual(reply.headers["Content-Length"], str(last - first + 1))
                if status == 206:
                    self.assertEqual(reply.headers["Content-Range"],
                                     "bytes %d-%d/%d" % (first, last, size))

    # How long a small file must stay unchanged before its bytes are kept in
    # memory, and a margin.
    SETTLE_SECONDS = 2.2

    def test_a_small_file_changed_on_disk_is_served_new(self):
        cwd = self.lanpass.cwd
        old = b"kept in memory " * 20

        def in_place(path, content):
            with open(path, "r+b") as f:
                f.write(content)
            os.utime(path, ns=(OLD_NS, OLD_NS))

        def renamed(path, content):
            harness.write_bytes(path + ".new", content, OLD_NS)
            os.rename(path + ".new", path)

        # Each row: how the file changes; the new content has the old size
        # and modification time.
        for name, change in (("rewritten in place", in_place), ("replaced by a rename", renamed)):
            with self.subTest(row=name):
                path = os.path.join(cwd, "share", "changing.txt")
                harness.write_bytes(path, old, OLD_NS)
                time.sleep(self.SETTLE_SECONDS)
                conn = harness.connect(self.port)
                self.addCleanup(conn.close)
                for _ in range(3):  # read, then kept
                    reply = request(self.port, "GET", "/files/changing.txt", connection=conn)
                    self.assertEqual(reply.body, old)
                reply = request(self.port, "GET", "/files/changing.txt",
                                headers={"Range": "bytes=5-11"}, connection=conn)
                self.assertEqual((reply.status, reply.body), (206, old[5:12]))
                new = old.upper()
                change(path, new)
                reply = request(self.port, "GET", "/files/changing.txt", connection=conn)
                self.assertEqual(reply.body, new)
                reply = request(self.port, "GET", "/files/changing.txt",
                                headers={"Range": "bytes=5-11"}, connection=conn)
                self.assertEqual((reply.status, reply.body), (206, new[5:12]))

    # Each row: a target that names no file the routes may send.
    NOT_FOUND_ROWS = [
        "/files/",
        "/files/missing.txt",
        "/files/sub",
        "/files/sub/",
        "/files/../secret.txt",
        "/files/%2e%2e/secret.txt",
        "/files/sub/../../secret.txt",
        "/files/..%2fsecret.txt",
        "/files/sub/deep/../../../secret.txt",
        "/files//etc/hostname",
        "/files/%2Fetc/hostname",
        "/uploads/",
        "/uploads/nothing.txt",
        "/uploads/..%2Fsecret.txt",
        "/uploads/..",
        "/uploads/%2e%2e",
        "/static/missing.css",
        "/static/../secret.txt",
        "/nothing",
        "/index.html",
    ]

    def test_targets_that_lead_nowhere_answer_404(self):
        for target in self.NOT_FOUND_ROWS:
            with self.subTest(target=target):
                status, _, body = raw_get(self.port, target)
                self.assertEqual(status, 404, target)
                self.assertNotIn(SECRET, body)

    def test_encoded_nul_is_refused_and_the_server_goes_on(self):
        for target in ["/files/a.txt%00.bin", "/files/a%00", "/uploads/up.txt%00"]:
            with self.subTest(target=target):
                status, _, body = raw_get(self.port, target)
                self.assertTrue(400 <= status < 500, status)
                self.assertNotEqual(body, TEXT)
                self.assertEqual(self.get("/files/a.txt").body, TEXT)

    def test_message_log_through_uploads(self):
        log = self.lanpass.path("save", "message.txt")
        harness.write_bytes(log, "2020-01-01 00:00:00:000  -->  1.2.3.4  -->  记录\n".encode())
        reply = self.get("/uploads/message.txt")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, harness.read_bytes(log))
        self.assertEqual(reply.headers["Content-Type"], "text/plain; charset=utf-8")

    def test_methods_and_options(self):
        log = self.lanpass.path("save", "message.txt")
        before = harness.read_bytes(log)
        # Each row: method, target, status, methods the Allow header must list
        # (None: no Allow header is checked).
        rows = [
            ("GET", "/message", 405, {"OPTIONS", "POST"}),
            ("OPTIONS", "/message", 200, {"OPTIONS", "POST"}),
            ("OPTIONS", "/", 200, {"GET", "POST", "OPTIONS"}),
            ("OPTIONS", "/files/a.txt", 200, {"GET", "OPTIONS"}),
            ("PUT", "/", 405, {"GET", "POST", "OPTIONS"}),
            ("POST", "/files/a.txt", 405, {"GET", "OPTIONS"}),
            ("DELETE", "/uploads/up.txt", 405, {"GET", "OPTIONS"}),
        ]
        for method, target, status, allowed in rows:
            with self.subTest(method=method, target=target):
                reply = request(self.port, method, target)
                self.assertEqual(reply.status, status, reply)
                allow = {m.strip() for m in (reply.headers["Allow"] or "").split(",")}
                self.assertTrue(allowed <= allow, reply.headers["Allow"])
                self.assertFalse(allow & {"PUT", "DELETE", "PATCH"}, reply.headers["Allow"])
                if method == "OPTIONS":
                    self.assertEqual(reply.body, b"")
        exact = request(self.port, "GET", "/message").headers["Allow"]
        self.assertEqual(exact, "OPTIONS, POST")
        self.assertEqual(harness.read_bytes(log), before)


class SharingFolderIsAFileTest(unittest.TestCase):
    def test_page_lists_nothing_and_downloads_answer_404(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        harness.write_bytes(os.path.join(cwd, "plain"), b"not a folder\n")
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "plain"], cwd=cwd)
        page = request(lanpass.port, "GET", "/")
        self.assertEqual(page.status, 200)
        self.assertEqual(page.text, harness.expected_page([]))
        for target in ["/files/plain", "/files/x", "/files/."]:
            with self.subTest(target=target):
                self.assertEqual(raw_get(lanpass.port, target)[0], 404)
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())


if __name__ == "__main__":
    unittest.main()
