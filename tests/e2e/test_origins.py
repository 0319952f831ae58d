"""Requests a page of another site can make a visitor's browser send: a name
of its own rebound to the server's address (any route), and a form of its
own page posted to the server. Both are refused with the 403 page before any
of the body is used: the upload that would replace a file and the message
that would be recorded change nothing. The host name under a domain of the
internet ("lanhost.anything.example") is such a rebound name. Every way a
device of the network reaches the server (the address, the host name in any
case, the host name under the machine's own domain or under a domain nobody
can register, no Host at all, its own page's forms, links from elsewhere) is
served as before. Each row names what it sends; a failure names the row."""

import itertools
import os
import re
import unittest

import harness
from harness import Lanpass
from test_hostile import snapshot, status_of

_ports = itertools.count(19500)

REFUSAL = "请在设备浏览器输入服务器启动时显示的地址".encode("utf-8")
KEPT = b"the photo that was here first\n"
REPLACED = b"bytes a foreign page would store\n"
SHARED = b"a shared file\n"
BOUNDARY = b"originsBoundary"
# The server's hosts file: its full name is lanhost.fritz.box (as Debian
# writes it), so fritz.box is the machine's own domain.
HOSTS = ["127.0.0.1 localhost", "127.0.0.2 lanhost.fritz.box lanhost",
         "127.0.0.2 rebind.example"]


def setUpModule():
    harness.check_environment()


def upload_body(name=b"photo.jpg", content=REPLACED):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            name + b"\"\r\nContent-Type: image/jpeg\r\n\r\n" + content + b"\r\n--" + BOUNDARY +
            b"--\r\n")


UPLOAD = ("POST", "/", b"multipart/form-data; boundary=" + BOUNDARY, upload_body())
MESSAGE = ("POST", "/message", b"application/x-www-form-urlencoded", b"data=from+elsewhere")


def raw_request(method, target, headers, content_type=None, body=b"", version="HTTP/1.1",
                close=True):
    """The bytes of one request; `headers` a list of (name, value) sent as given."""
    lines = ["%s %s %s" % (method, target, version)]
    lines += ["%s: %s" % header for header in headers]
    if content_type is not None:
        lines.append("Content-Type: " + content_type.decode())
        lines.append("Content-Length: %d" % len(body))
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class OriginsTest(unittest.TestCase):
    """One server for the class, its save folder holding photo.jpg and the
    message log, its full name lanhost.fritz.box."""

    @classmethod
    def setUpClass(cls):
        cls.root = harness.make_temp_dir(cls.addClassCleanup, "origins")
        cls.share = os.path.join(cls.root, "share")
        cls.save = os.path.join(cls.root, "save")
        harness.write_bytes(os.path.join(cls.share, "shared.txt"), SHARED)
        harness.write_bytes(os.path.join(cls.save, "photo.jpg"), KEPT)
        cls.port = next(_ports)
        cls.lanpass = Lanpass(cls.addClassCleanup,
                              ["-p", cls.port, "-s", cls.share, "-dir", cls.save],
                              hosts=HOSTS, port=cls.port)
        cls.lanpass.wait_serving()

    def setUp(self):
        # Each test starts from the first photo and an empty log.
        harness.write_bytes(os.path.join(self.save, "photo.jpg"), KEPT)
        harness.write_bytes(os.path.join(self.save, "message.txt"), b"")

    def here(self, name):
        return "%s:%d" % (name, self.port)

    def send(self, data):
        raw = harness.exchange(self.port, data)
        return status_of(raw), raw

    def assert_refused(self, label, data):
        with self.subTest(row=label):
            self.check_refused(label, data)

    def check_refused(self, label, data):
        before = snapshot(self.save)
        status, raw = self.send(data)
        self.assertEqual(status, 403, "%s: %r" % (label, raw[:300]))
        self.assertIn(REFUSAL, raw, label)
        self.assertNotIn(b"rebind", raw.partition(b"\r\n\r\n")[2], label + ": Host shown")
        self.assertEqual(snapshot(self.save), before, label + ": the save folder changed")

    def test_rebound_names_are_refused_on_every_route(self):
        rows = [
            ("page", "GET", "/"),
            ("page, HEAD", "HEAD", "/"),
            ("shared file", "GET", "/files/shared.txt"),
            ("uploaded file", "GET", "/uploads/photo.jpg"),
            ("built-in static folder", "GET", "/static/app.js"),
            ("no route", "GET", "/nothing"),
            ("OPTIONS", "OPTIONS", "/"),
        ]
        for host in [self.here("rebind.example"), "rebind.attacker.example", self.here("localhost"),
                     self.here("lanhost2"), self.here("lanhost..local")]:
            for label, method, target in rows:
                row = "%s %s, Host: %s" % (method, label, host)
                with self.subTest(row=row):
                    before = snapshot(self.save)
                    status, raw = self.send(raw_request(method, target, [("Host", host)]))
                    self.assertEqual(status, 403, "%s: %r" % (row, raw[:300]))
                    if method != "HEAD":
                        self.assertIn(REFUSAL, raw, row)
                    self.assertNotIn(KEPT, raw, row)
                    self.assertNotIn(SHARED, raw, row)
                    self.assertEqual(snapshot(self.save), before, row)

    def test_writes_with_a_rebound_name_store_and_record_nothing(self):
        for host in [self.here("rebind.example"), "REBIND.EXAMPLE."]:
            for method, target, content_type, body in [UPLOAD, MESSAGE]:
                headers = [("Host", host), ("Origin", "http://" + host),
                           ("Sec-Fetch-Site", "same-origin")]
                self.assert_refused("%s %s, Host: %s" % (method, target, host),
                                    raw_request(method, target, headers, content_type, body))

    def test_the_host_name_under_a_foreign_domain_is_refused(self):
        # A page at lanhost.anything.example rebinds its own name to the
        # server's address: it reads nothing, and its writes store and
        # record nothing, whether the browser sends its name as Host or the
        # server's own.
        rebound = self.here("lanhost.anything.example")
        for host in [rebound, "LANHOST.ANYTHING.EXAMPLE.", self.here("lanhost.local.evil.example"),
                     self.here("lanhost.x.fritz.box")]:
            for target in ["/", "/files/shared.txt", "/uploads/photo.jpg"]:
                row = "GET %s, Host: %s" % (target, host)
                with self.subTest(row=row):
                    status, raw = self.send(raw_request("GET", target, [("Host", host)]))
                    self.assertEqual(status, 403, "%s: %r" % (row, raw[:300]))
                    self.assertNotIn(KEPT, raw, row)
                    self.assertNotIn(SHARED, raw, row)
        for host in [rebound, self.here("lanhost"), self.here("lanhost.local")]:
            for method, target, content_type, body in [UPLOAD, MESSAGE]:
                headers = [("Host", host), ("Origin", "http://" + rebound),
                           ("Sec-Fetch-Site", "same-origin")]
                self.assert_refused("%s %s, Host: %s, Origin: http://%s" %
                                    (method, target, host, rebound),
                                    raw_request(method, target, headers, content_type, body))

    def test_writes_sent_from_other_sites_store_and_record_nothing(self):
        own = self.here("127.0.0.2")
        rows = [
            ("foreign origin", [("Host", own), ("Origin", "http://attacker.example")]),
            ("other loopback origin", [("Host", own), ("Origin", "http://127.0.0.3:8000")]),
            ("same address, other port", [("Host", own), ("Origin", "http://127.0.0.2:1")]),
            ("https origin", [("Host", own), ("Origin", "https://" + own)]),
            ("null origin", [("Host", own), ("Origin", "null")]),
            ("origin without Host", [("Origin", "http://" + own)]),
            ("cross-site", [("Host", own), ("Sec-Fetch-Site", "cross-site")]),
            ("same-site", [("Host", self.here("lanhost")), ("Sec-Fetch-Site", "same-site")]),
            ("own origin but cross-site",
             [("Host", own), ("Origin", "http://" + own), ("Sec-Fetch-Site", "cross-site")]),
        ]
        for label, headers in rows:
            for method, target, content_type, body in [UPLOAD, MESSAGE]:
                version = "HTTP/1.0" if label == "origin without Host" else "HTTP/1.1"
                self.assert_refused("%s %s: %s" % (method, target, label),
                                    raw_request(method, target, headers, content_type, body,
                                                version=version))

    def test_a_refused_write_with_a_body_closes_its_connection(self):
        # No "Connection: close": the server closes by itself, so whatever
        # follows the unread body is never taken as a request.
        headers = [("Host", self.here("127.0.0.2")), ("Origin", "http://attacker.example")]
        for method, target, content_type, body in [UPLOAD, MESSAGE]:
            with self.subTest(row=target):
                data = raw_request(method, target, headers, content_type, body, close=False)
                follow = raw_request("GET", "/files/shared.txt", [("Host", "lanhost")], close=False)
                raw = harness.exchange(self.port, data + follow, end_sending=False)
                self.assertEqual(status_of(raw), 403, target)
                self.assertIn(b"Connection: close", raw.partition(b"\r\n\r\n")[0], target)
                self.assertEqual(raw.count(b"HTTP/1.1 "), 1, target)
                self.assertEqual(harness.read_bytes(os.path.join(self.save, "photo.jpg")), KEPT)

    def test_chunked_refused_write_records_nothing(self):
        data = (b"POST /message HTTP/1.1\r\nHost: lanhost\r\nOrigin: http://attacker.example\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n6\r\ndata=1\r\n0\r\n\r\n")
        self.assert_refused("chunked message", data)

    def test_each_refusal_is_logged_as_a_request(self):
        target = "/files/refusal-logged-%d.txt" % self.port
        self.send(raw_request("GET", target, [("Host", "rebind.example")]))
        self.lanpass.wait_stderr_contains('"GET %s HTTP/1.1" 403' % target)

    def test_the_ways_devices_reach_the_server_are_served(self):
        rows = [
            ("address and port", [("Host", self.here("127.0.0.2"))], "HTTP/1.1"),
            ("address", [("Host", "127.0.0.2")], "HTTP/1.1"),
            ("host name", [("Host", "lanhost")], "HTTP/1.1"),
            ("host name in capitals, trailing dot", [("Host", "LANHOST.")], "HTTP/1.1"),
            ("host name and domain", [("Host", self.here("lanhost.local"))], "HTTP/1.1"),
            ("host name and the full name's domain", [("Host", "LanHost.fritz.box.")],
             "HTTP/1.1"),
            ("host name and a domain nobody can register",
             [("Host", self.here("LANHOST.home.arpa"))], "HTTP/1.1"),
            ("no Host", [], "HTTP/1.0"),
            ("own page by address", [("Host", self.here("127.0.0.2")),
                                     ("Origin", "http://" + self.here("127.0.0.2")),
                                     ("Sec-Fetch-Site", "same-origin")], "HTTP/1.1"),
            ("own page by name", [("Host", self.here("lanhost")),
                                  ("Origin", "http://" + self.here("lanhost")),
                                  ("Sec-Fetch-Site", "same-origin")], "HTTP/1.1"),
            ("own page by name and .local", [("Host", self.here("lanhost.local")),
                                             ("Origin", "http://" + self.here("lanhost.local")),
                                             ("Sec-Fetch-Site", "same-origin")], "HTTP/1.1"),
            ("own page by the full name", [("Host", self.here("lanhost.fritz.box")),
                                           ("Origin", "http://" + self.here("lanhost.fritz.box")),
                                           ("Sec-Fetch-Site", "same-origin")], "HTTP/1.1"),
            ("typed address", [("Host", "lanhost"), ("Sec-Fetch-Site", "none")], "HTTP/1.1"),
        ]
        record = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}  -->  127\.0\.0\.1  -->  "
                            rb"(.*)\n$")
        for number, (label, headers, version) in enumerate(rows):
            with self.subTest(row=label):
                self.setUp()
                content = b"stored through %d\n" % number
                status, raw = self.send(raw_request("POST", "/", headers, UPLOAD[2],
                                                    upload_body(content=content), version))
                self.assertEqual(status, 200, "%s: %r" % (label, raw[:300]))
                self.assertEqual(harness.read_bytes(os.path.join(self.save, "photo.jpg")),
                                 content, label)
                status, raw = self.send(raw_request("POST", "/message", headers, MESSAGE[2],
                                                    b"data=row%d" % number, version))
                self.assertEqual(status, 200, label)
                log = harness.read_bytes(os.path.join(self.save, "message.txt"))
                match = record.match(log)
                self.assertIsNotNone(match, "%s: %r" % (label, log))
                self.assertEqual(match.group(1), b"row%d" % number, label)
                status, raw = self.send(raw_request("GET", "/files/shared.txt", headers,
                                                    version=version))
                self.assertEqual(status, 200, label)
                self.assertTrue(raw.endswith(SHARED), label)

    def test_reading_stays_linkable_from_anywhere(self):
        own = self.here("127.0.0.2")
        rows = [
            ("link from elsewhere", [("Host", own), ("Sec-Fetch-Site", "cross-site"),
                                     ("Referer", "http://attacker.example/")]),
            ("image from elsewhere", [("Host", own), ("Sec-Fetch-Site", "cross-site"),
                                      ("Origin", "http://attacker.example")]),
            ("null origin", [("Host", "lanhost"), ("Origin", "null")]),
            ("same-site", [("Host", "lanhost"), ("Sec-Fetch-Site", "same-site")]),
        ]
        for label, headers in rows:
            for target, content in [("/files/shared.txt", SHARED), ("/uploads/photo.jpg", KEPT)]:
                with self.subTest(row="%s %s" % (label, target)):
                    status, raw = self.send(raw_request("GET", target, headers))
                    self.assertEqual(status, 200, "%s: %r" % (label, raw[:300]))
                    self.assertTrue(raw.endswith(content), label)
            status, raw = self.send(raw_request("GET", "/", headers))
            self.assertEqual(status, 200, label)


if __name__ == "__main__":
    unittest.main()
