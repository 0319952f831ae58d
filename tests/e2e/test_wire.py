"""The wire as RFC 9112 and RFC 9110 have it, against the running server:
empty lines before a request line, versions, Host, folded header lines,
absolute-form targets and range sets.

Each row sends its bytes on one connection (then ends its sending side) and
names every answer it must get, in order: a request refused for its framing
closes the connection, so what follows it is never answered. After each row
the server still serves, and the message log holds only what the row
records. A failure names the row."""

import collections
import os
import re
import unittest

import harness
from test_hostile import INSIDE, Site, form_post, get

Row = collections.namedtuple("Row", "label data statuses bodies record",
                             defaults=(None, None))

FILE = b"/files/inside.txt"
# A request a refused head must not let through.
BEHIND = get(FILE)


def setUpModule():
    harness.check_environment()


def answers(raw):
    """(status, head, body) of each answer in `raw`, in order; every answer
    has a Content-Length (none is to a HEAD)."""
    found = []
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        if not sep or not head.startswith(b"HTTP/1.1 "):
            raise AssertionError("not a whole answer: %r" % raw[:200])
        length = re.search(rb"\r\nContent-Length: (\d+)", head)
        size = int(length.group(1)) if length else 0
        found.append((int(head[9:12]), head, rest[:size]))
        raw = rest[size:]
    return found


def chunked_message(version, extra=b""):
    return (b"POST /message " + version + b"\r\nHost: lanhost\r\n" + extra +
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n6\r\ndata=1\r\n0\r\n\r\n")


class WireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site(cls.addClassCleanup)

    def rows(self):
        port = str(self.site.port).encode()
        return [
            # RFC 9112 §2.2: an empty line before a request line is ignored
            Row("empty line after a body, before the next request",
                form_post(b"/message", b"data=crlf") + b"\r\n" + get(FILE),
                [200, 200], [None, INSIDE], "crlf"),
            Row("empty lines before the first request", b"\r\n\r\n" + get(FILE), [200],
                [INSIDE]),
            Row("more empty lines than are ignored", b"\r\n" * 5 + get(FILE), [400]),
            # §6.1: Transfer-Encoding in HTTP/1.0 is faulty framing
            Row("HTTP/1.0 with Transfer-Encoding and keep-alive",
                chunked_message(b"HTTP/1.0", b"Connection: keep-alive\r\n") + BEHIND, [400]),
            Row("HTTP/1.1 with Transfer-Encoding", chunked_message(b"HTTP/1.1"), [200], None,
                "1"),
            # §3.2: Host once in HTTP/1.1; never twice
            Row("HTTP/1.1 without Host", b"GET " + FILE + b" HTTP/1.1\r\n\r\n" + BEHIND, [400]),
            Row("HTTP/1.0 without Host", b"GET " + FILE + b" HTTP/1.0\r\n\r\n", [200], [INSIDE]),
            Row("two Host fields", get(FILE, b"Host: lanhost\r\n") + BEHIND, [400]),
            Row("two Host fields, one foreign",
                get(FILE, b"Host: other.example\r\n") + BEHIND, [400]),
            # §3.2: a Host value that is not uri-host [":" port] is refused as
            # Host twice is; a valid one of another machine is the screen's 403
            Row("Host with user info",
                b"GET " + FILE + b" HTTP/1.1\r\nHost: user@lanhost:" + port + b"\r\n\r\n" +
                BEHIND, [400]),
            Row("Host with a path",
                b"GET " + FILE + b" HTTP/1.1\r\nHost: lanhost/x\r\n\r\n" + BEHIND, [400]),
            Row("Host of another machine",
                b"GET " + FILE + b" HTTP/1.1\r\nHost: other.example\r\n\r\n" + get(FILE),
                [403, 200], [None, INSIDE]),
            # RFC 9110 §2.5, §6.2: a higher minor version is served as HTTP/1.1
            Row("HTTP/1.2",
                b"GET " + FILE + b" HTTP/1.2\r\nHost: lanhost\r\n\r\n" + get(FILE),
                [200, 200], [INSIDE, INSIDE]),
            Row("HTTP/2.0", b"GET " + FILE + b" HTTP/2.0\r\nHost: lanhost\r\n\r\n", [505]),
            # bare LF line ends, whatever follows them
            Row("bare LF line ends with a request behind",
                b"GET " + FILE + b" HTTP/1.1\nHost: lanhost\n\n" + BEHIND, [400]),
            # RFC 9110 §14.2: a set of ranges is answered with the whole file
            Row("two satisfiable ranges", get(FILE, b"Range: bytes=0-1,3-4\r\n"), [200],
                [INSIDE]),
            Row("no satisfiable range of two", get(FILE, b"Range: bytes=100-,200-300\r\n"),
                [416]),
            # §3.2.2: an absolute-form target's authority, not Host, is screened
            Row("absolute-form of another authority",
                get(b"http://other.example:" + port + FILE) + get(FILE), [403, 200]),
            Row("absolute-form of the own name, another Host",
                b"GET http://lanhost:" + port + FILE +
                b" HTTP/1.1\r\nHost: other.example\r\n\r\n", [200], [INSIDE]),
            Row("absolute-form write of another authority",
                form_post(b"http://other.example:" + port + b"/message", b"data=1",
                          extra=b"Origin: http://lanhost\r\n"), [403]),
            # §5.2: a folded header line is refused
            Row("folded header line", get(FILE, b"X-Fold: a\r\n folded\r\n") + BEHIND, [400]),
            Row("folded Content-Length",
                form_post(b"/message", b"data=1").replace(b"Content-Length: 6",
                                                          b"Content-Length:\r\n 6") + BEHIND,
                [400]),
        ]

    def test_each_row_is_answered_as_the_rfcs_have_it(self):
        log = os.path.join(self.site.save, "message.txt")
        for row in self.rows():
            with self.subTest(row=row.label):
                before = harness.read_bytes(log) if os.path.exists(log) else b""
                raw = harness.exchange(self.site.port, row.data)
                got = answers(raw)
                self.assertEqual([status for status, _, _ in got], row.statuses,
                                 "%s: %r" % (row.label, raw[:300]))
                if row.statuses[-1] == 400:
                    self.assertIn(b"\r\nConnection: close", got[-1][1], row.label)
                for (_, _, body), expected in zip(got, row.bodies or []):
                    if expected is not None:
                        self.assertEqual(body, expected, row.label)
                after = harness.read_bytes(log) if os.path.exists(log) else b""
                added = after[len(before):]
                if row.record is None:
                    self.assertEqual(added, b"", row.label)
                else:
                    self.assertTrue(added.endswith(b"  -->  " + row.record.encode() + b"\n"),
                                    "%s: %r" % (row.label, added))
                reply = harness.request(self.site.port, "GET", FILE.decode())
                self.assertEqual((reply.status, reply.body), (200, INSIDE), row.label)


if __name__ == "__main__":
    unittest.main()
