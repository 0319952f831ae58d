"""Form bodies through the real binary: the first field and the first file
part win even when empty, bodies split at awkward places, bodies past the form
limits (answered 413 with memory kept small, nothing stored, the connection
closed), file parts on a route that keeps none, and the access log line."""

import itertools
import os
import re
import socket
import time
import unittest

import harness
from harness import Lanpass

# Ports of this file, apart from the harness's and the other files' counters.
_ports = itertools.count(19800)

URLENCODED = "application/x-www-form-urlencoded"
MULTIPART = harness.multipart([])[1]
B = harness.BOUNDARY.encode()
# The form limits docs/BEHAVIOUR.md states.
FIELD_CAP = 1024 * 1024
PART_CAP = 1000
# Bounds: a refused body must be answered well within these.
ANSWER_TIMEOUT = 60.0
PEAK_RSS_KIB = 32 * 1024


def setUpModule():
    harness.check_environment()


def part(name, filename, content):
    """One multipart part with its leading delimiter."""
    head = b'--' + B + b'\r\nContent-Disposition: form-data; name="' + name + b'"'
    if filename is not None:
        head += b'; filename="' + filename + b'"'
    return head + b"\r\n\r\n" + content + b"\r\n"


CLOSE = b"--" + B + b"--\r\n"


def request_head(path, content_type, length):
    return ("POST %s HTTP/1.1\r\nHost: lanhost\r\nContent-Type: %s\r\n"
            "Content-Length: %d\r\n\r\n" % (path, content_type, length)).encode()


def send_pieces(port, path, content_type, pieces):
    """Sends one request whose body goes out in `pieces`, each sent once the
    server has read everything before it, and returns (status, body)."""
    body_length = sum(len(p) for p in pieces)
    with socket.create_connection((harness.HOST, port), timeout=harness.HTTP_TIMEOUT) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(request_head(path, content_type, body_length)[:-2] +
                     b"Connection: close\r\n\r\n")
        for piece in pieces:
            harness.wait_read_by_server(sock)
            sock.sendall(piece)
        reply = harness.read_to_close(sock)
    status, _, body = harness.split_reply(reply)
    return status, body


class Served(unittest.TestCase):
    """One server per class; save folder "save", sharing folder "share"."""

    @classmethod
    def setUpClass(cls):
        cwd = harness.make_temp_dir(cls.addClassCleanup, "cwd")
        os.mkdir(os.path.join(cwd, "share"))
        port = next(_ports)
        cls.lanpass = Lanpass(cls.addClassCleanup, ["-p", port, "-dir", "save", "-s", "share"],
                              cwd=cwd, port=port)
        cls.lanpass.wait_serving()
        cls.port = port
        cls.save = cls.lanpass.path("save")
        cls.log = cls.lanpass.path("save", "message.txt")

    def last_record_text(self):
        lines = harness.read_bytes(self.log).decode("utf-8").split("\n")
        self.assertEqual(lines[-1], "")
        return lines[-2].split("  -->  ", 2)[2]


class FirstWinsTest(Served):
    # Each row: name, body, content type, the text recorded and answered.
    MESSAGE_ROWS = [
        ("empty first URL-encoded value", b"data=&data=x", URLENCODED, ""),
        ("name without a value first", b"data&data=x", URLENCODED, ""),
        ("empty first multipart field",
         part(b"data", None, b"") + part(b"data", None, b"x") + CLOSE, MULTIPART, ""),
        ("a file part named data is no text field",
         part(b"data", b"d.txt", b"file") + part(b"data", None, b"text") + CLOSE, MULTIPART,
         "text"),
    ]

    def test_the_first_value_of_a_field_counts_even_when_empty(self):
        for name, body, content_type, text in self.MESSAGE_ROWS:
            with self.subTest(row=name):
                reply = harness.post_form(self.port, "/message", body, content_type)
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.text, harness.message_answer(text))
                self.assertEqual(self.last_record_text(), text)

    def test_the_first_file_part_counts_even_when_empty(self):
        body = (part(b"file", b"a.txt", b"") + part(b"file", b"a.txt", b"second") + CLOSE)
        reply = harness.request(self.port, "POST", "/", body, {"Content-Type": MULTIPART})
        self.assertEqual(reply.status, 200, reply)
        self.assertIn("<h3>已上传文件 --> a.txt</h3>", reply.text)
        self.assertEqual(harness.read_bytes(os.path.join(self.save, "a.txt")), b"")


class SplitBodyTest(Served):
    """Bodies whose pieces end where a decoder must remember where it is:
    the parts stay whole and distinct parts stay distinct."""

    MESSAGE_ROWS = [
        ("escape split after %", [b"data=%", b"41"], URLENCODED, "A"),
        ("escape split after %4", [b"data=%4", b"1b"], URLENCODED, "Ab"),
        ("empty value, then a second one", [b"data=&", b"data=x"], URLENCODED, ""),
        ("multipart value split after its head",
         [part(b"data", None, b"")[:-2], b"va", b"lue\r\n" + CLOSE], MULTIPART, "value"),
        ("multipart empty part, then a second one",
         [part(b"data", None, b"") + b"--" + B, b"\r\n" + part(b"data", None, b"x")[len(B) + 4:] +
          CLOSE], MULTIPART, ""),
        ("delimiter split in the middle",
         [part(b"data", None, b"abc")[:-2] + b"\r\n--" + B[:5], B[5:] + b"--\r\n"], MULTIPART,
         "abc"),
        ("look-alike of the delimiter inside the value",
         [part(b"data", None, b"x\r\n--" + B[:-1] + b"y")[:-2], b"\r\n" + CLOSE], MULTIPART,
         "x\r\n--" + harness.BOUNDARY[:-1] + "y"),
    ]

    def test_split_bodies_decode_as_whole_ones(self):
        for name, pieces, content_type, text in self.MESSAGE_ROWS:
            with self.subTest(row=name):
                status, body = send_pieces(self.port, "/message", content_type, pieces)
                self.assertEqual(status, 200, body)
                self.assertEqual(body.decode("utf-8"), harness.message_answer(text))
                log = harness.read_bytes(self.log).decode("utf-8")
                self.assertTrue(log.endswith("  -->  " + text + "\n"), log[-300:])

    def test_upload_split_inside_its_first_bytes(self):
        head = part(b"file", b"split.bin", b"")[:-2]
        status, body = send_pieces(self.port, "/", MULTIPART,
                                   [head, b"se", b"cond\r\n" + CLOSE])
        self.assertEqual(status, 200, body)
        self.assertEqual(harness.read_bytes(os.path.join(self.save, "split.bin")), b"second")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def peak_rss_bound_kib(pid):
    """The peak RSS allowed. Under AddressSanitizer freed memory waits in
    quarantine and shadow memory comes on top, so its peak is not the
    program's own: there the bound only guards against unbounded growth."""
    with open("/proc/%d/maps" % pid) as f:
        sanitized = "libasan" in f.read()
    return PEAK_RSS_KIB * (4 if sanitized else 1)


def reset_peak_rss(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


class LimitTest(Served):
    """Bodies past the limits: 413, peak memory small, nothing stored, the
    log untouched, the connection closed after the answer."""

    def stream(self, path, content_type, pieces, length):
        """Sends a request whose body is produced piece by piece (never held
        whole) without asking for the connection to close; returns (status,
        body, seconds, whether the server closed after the answer)."""
        started = time.monotonic()
        with socket.create_connection((harness.HOST, self.port), timeout=ANSWER_TIMEOUT) as sock:
            sock.sendall(request_head(path, content_type, length))
            sent = 0
            try:
                for piece in pieces:
                    sock.sendall(piece)
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertEqual(sent, length)
            data = b""
            closed = False
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    closed = True
                    break
                data += chunk
                head, _, rest = data.partition(b"\r\n\r\n")
                found = re.search(rb"Content-Length: (\d+)", head, re.I)
                if found and len(rest) >= int(found.group(1)):
                    # the answer is whole: the server must now close
                    sock.settimeout(5)
                    try:
                        closed = sock.recv(1) == b""
                    except socket.timeout:
                        closed = False
                    break
        status, _, body = harness.split_reply(data)
        return status, body, time.monotonic() - started, closed

    def check_refused(self, path, content_type, pieces, length):
        pid = self.lanpass.proc.pid
        before = sorted(os.listdir(self.save))
        log = harness.read_bytes(self.log)
        reset_peak_rss(pid)
        status, body, seconds, closed = self.stream(path, content_type, pieces, length)
        self.assertEqual(status, 413, body[:200])
        self.assertIn(b"413", body)
        self.assertLess(seconds, ANSWER_TIMEOUT)
        self.assertTrue(closed, "the connection stays open after the 413")
        self.assertLess(peak_rss_kib(pid), peak_rss_bound_kib(pid))
        self.assertEqual(sorted(os.listdir(self.save)), before)
        self.assertEqual(harness.read_bytes(self.log), log)
        self.assertEqual(harness.request(self.port, "GET", "/").status, 200)
        return seconds

    def test_a_huge_url_encoded_field_is_refused(self):
        size = 300 * 1024 * 1024
        piece = b"a" * (1024 * 1024)
        pieces = itertools.chain([b"data="], itertools.repeat(piece, size // len(piece)))
        self.check_refused("/message", URLENCODED, pieces, 5 + size)

    def test_a_huge_multipart_field_is_refused(self):
        size = 64 * 1024 * 1024
        piece = b"m" * (1024 * 1024)
        head = part(b"data", None, b"")[:-2]
        pieces = itertools.chain([head], itertools.repeat(piece, size // len(piece)),
                                 [b"\r\n" + CLOSE])
        self.check_refused("/message", MULTIPART, pieces, len(head) + size + 2 + len(CLOSE))

    def test_twenty_thousand_one_byte_parts_are_refused(self):
        parts = [part(b"file", b"p%d.bin" % i, b"x") for i in range(20000)] + [CLOSE]
        body = b"".join(parts)
        pieces = [body[i:i + 65536] for i in range(0, len(body), 65536)]
        self.check_refused("/", MULTIPART, pieces, len(body))

    def test_twenty_thousand_url_encoded_fields_are_refused(self):
        body = b"&".join(b"f%d=x" % i for i in range(20000))
        self.check_refused("/message", URLENCODED, [body], len(body))

    # Each row: name, path, body, content type; every one just under a cap.
    UNDER_ROWS = [
        ("a field of the largest size", "/message",
         b"data=" + b"z" * FIELD_CAP, URLENCODED),
        ("as many parts as allowed", "/",
         b"".join(part(b"file", b"u%d.bin" % i, b"x") for i in range(PART_CAP)) + CLOSE,
         MULTIPART),
    ]

    def test_bodies_under_the_limits_are_served(self):
        for name, path, body, content_type in self.UNDER_ROWS:
            with self.subTest(row=name):
                reply = harness.request(self.port, "POST", path, body,
                                        {"Content-Type": content_type})
                self.assertEqual(reply.status, 200, reply)
        self.assertEqual(self.last_record_text(), "z" * FIELD_CAP)
        self.assertEqual(harness.read_bytes(os.path.join(self.save, "u0.bin")), b"x")
        self.assertFalse(os.path.exists(os.path.join(self.save, "u1.bin")))


class NoSpoolTest(Served):
    def spooled_files(self):
        """Files the server holds open under its working directory (an
        unnamed spool file shows as "folder/#inode (deleted)"), but for the
        save folder itself, held from the start for its flushes."""
        pid = self.lanpass.proc.pid
        # and a hidden name at the root: a spool folder name left empty
        held = (harness.held_files(pid, self.lanpass.cwd) +
                [target for target in harness.held_files(pid) if target.startswith("/.")])
        return [target for target in held if target != os.path.realpath(self.save)]

    def test_a_file_part_posted_to_message_touches_no_disk(self):
        content = os.urandom(3 * 1024 * 1024)
        body = part(b"data", None, b"with a file") + part(b"file", b"f.bin", content) + CLOSE
        with socket.create_connection((harness.HOST, self.port),
                                      timeout=harness.HTTP_TIMEOUT) as sock:
            sock.sendall(request_head("/message", MULTIPART, len(body)))
            sock.sendall(body[:-len(CLOSE) - 10])
            harness.wait_read_by_server(sock)
            # the whole file part has arrived; nothing may hold it on disk
            self.assertEqual(self.spooled_files(), [])
            sock.sendall(body[-len(CLOSE) - 10:])
            reply = b""
            while not reply.endswith(b"</h3>"):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                reply += chunk
        status, _, answer = harness.split_reply(reply)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer.decode("utf-8"), harness.message_answer("with a file"))
        self.assertEqual(sorted(os.listdir(self.lanpass.cwd)), ["index.html", "save", "share"])
        self.assertEqual(sorted(os.listdir(self.save)), ["message.txt"])


class AccessLogTest(Served):
    def test_the_log_line_shows_the_target_as_sent(self):
        # Each row: the target sent; the status.
        rows = [("/files/a%20b.txt?x=%41", 404), ("/%2e%2e/x", 404), ("/message?y=1", 405)]
        for target, status in rows:
            with self.subTest(target=target):
                got, _, _ = harness.raw_get(self.port, target)
                self.assertEqual(got, status)
                self.lanpass.wait_stderr_contains('"GET %s HTTP/1.1" %d' % (target, status))


if __name__ == "__main__":
    unittest.main()
