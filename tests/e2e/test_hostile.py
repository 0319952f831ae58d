"""Hostile input against the running server: malformed requests sent over raw
sockets, path escapes through every download route, and upload file names that
try to leave the save folder.

After every malformed request the server must still answer an ordinary GET;
nothing outside the three folders may be read or written; a request that is
cut off or refused stores nothing. Each row names what it sends; a failure
names the row."""

import itertools
import os
import re
import socket
import time
import unittest

import harness
from harness import Lanpass

# Ports of this file, apart from the harness's own counter.
_ports = itertools.count(19000)

SECRET = b"outside the folders\n"
INSIDE = b"inside the sharing folder\n"
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                   "runtime error:")
RECORD = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}  -->  [0-9.]+  -->  .*$")


def setUpModule():
    harness.check_environment()


def status_of(raw):
    """The status of the first answer in `raw`, or None when there is none."""
    if not raw:
        return None
    return harness.split_reply(raw)[0]


def snapshot(folder):
    """Every path under `folder` with its content (None for folders)."""
    found = {}
    for where, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(where, name), folder)] = None
        for name in files:
            path = os.path.join(where, name)
            found[os.path.relpath(path, folder)] = harness.read_bytes(path)
    return found


class Site:
    """A tree with a file outside every folder at each level a climb could
    reach, and one server on it:

        root/secret.txt              outside everything
        root/cwd/secret.txt          outside the built-in "static" folder
        root/cwd/static/app.js
        root/share/inside.txt, root/share/sub/deep.txt
        root/save/                   the save folder (message.txt)
    """

    def __init__(self, cleanup):
        self.root = harness.make_temp_dir(cleanup, "hostile")
        self.cwd = os.path.join(self.root, "cwd")
        self.share = os.path.join(self.root, "share")
        self.save = os.path.join(self.root, "save")
        harness.write_bytes(os.path.join(self.root, "secret.txt"), SECRET)
        harness.write_bytes(os.path.join(self.cwd, "secret.txt"), SECRET)
        harness.write_bytes(os.path.join(self.cwd, "static", "app.js"), b"// app\n")
        harness.write_bytes(os.path.join(self.share, "inside.txt"), INSIDE)
        harness.write_bytes(os.path.join(self.share, "sub", "deep.txt"), b"deep\n")
        os.makedirs(self.save)
        self.port = next(_ports)
        self.lanpass = Lanpass(cleanup, ["-p", self.port, "-s", self.share, "-dir", self.save],
                               cwd=self.cwd, port=self.port)
        self.lanpass.wait_serving()

    def outside(self):
        """Everything in the tree but the save folder, which uploads change."""
        return {path: content for path, content in snapshot(self.root).items()
                if path != "save" and not path.startswith("save" + os.sep)}


class ServedTestCase(unittest.TestCase):
    """One server for the class; each test checks it is still whole."""

    @classmethod
    def setUpClass(cls):
        cls.site = Site(cls.addClassCleanup)

    def assert_still_serving(self, row):
        reply = harness.request(self.site.port, "GET", "/files/inside.txt")
        self.assertEqual((reply.status, reply.body), (200, INSIDE), row)
        self.assertTrue(self.site.lanpass.running(), row)

    def assert_no_sanitizer_report(self):
        stderr = self.site.lanpass.stderr
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, stderr)


def form_post(path, body, content_type=b"application/x-www-form-urlencoded",
              extra=b""):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: lanhost\r\nContent-Type: " + content_type +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


def chunked_post(chunks):
    return (b"POST /message HTTP/1.1\r\nHost: lanhost\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n" + chunks)


def get(target, headers=b""):
    return b"GET " + target + b" HTTP/1.1\r\nHost: lanhost\r\n" + headers + b"\r\n"


def multipart_upload(body, content_type, length=None):
    length = len(body) if length is None else length
    return (b"POST / HTTP/1.1\r\nHost: lanhost\r\nContent-Type: " + content_type +
            b"\r\nContent-Length: " + str(length).encode() + b"\r\n\r\n" + body)


OPEN_PART = (b"--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"open.txt\"\r\n"
             b"\r\nnever closed")

NONE = None  # closed without an answer


class MalformedRequestTest(ServedTestCase):
    # Each row: (what it is, bytes sent, statuses allowed; NONE: the server
    # may close without answering). Every row stores nothing: the save folder
    # and the message log stay as they were.
    ROWS = [
        # request lines
        ("only line ends", b"\r\n\r\n\r\n", {NONE, 400}),
        ("no spaces", b"GARBAGE\r\n\r\n", {NONE, 400}),
        ("method alone", b"GET\r\n\r\n", {NONE, 400}),
        ("unknown version", b"GET / HTTP/9.9\r\nHost: lanhost\r\n\r\n", {400, 505}),
        ("word after version", b"GET / HTTP/1.1 x\r\nHost: lanhost\r\n\r\n", {400}),
        ("control byte in method", b"G\x01T / HTTP/1.1\r\nHost: lanhost\r\n\r\n",
         {400, 405, 501}),
        ("NUL in target", get(b"/files/inside.txt\x00/../../../secret.txt"), {200, 400, 404}),
        ("target without slash", get(b"files/inside.txt"), {400, 404}),
        ("asterisk target", get(b"*"), {400, 404}),
        ("target of 200 KB", get(b"/files/" + b"a" * 200000), {400, 404, 414}),
        ("absolute-form target climbing", get(b"http://lanhost/files/../../secret.txt"),
         {400, 404}),
        # headers
        ("header of 200 KB", get(b"/", b"X-Big: " + b"a" * 200000 + b"\r\n"), {400, 413, 431}),
        ("20000 headers", get(b"/", b"X-Many: y\r\n" * 20000), {400, 413, 431}),
        ("header without colon", get(b"/", b"NoColon\r\n"), {400}),
        ("NUL in header value", get(b"/", b"X-Nul: a\x00b\r\n"), {200, 400}),
        ("folded header", get(b"/", b"X-Fold: a\r\n folded\r\n"), {400}),
        ("bare LF line ends", b"GET / HTTP/1.1\nHost: lanhost\n\n", {NONE, 200, 400}),
        # percent escapes
        ("escape of no hex digits", get(b"/files/%zz"), {404}),
        ("lone percent", get(b"/files/inside.txt%"), {404}),
        ("escape cut short", get(b"/files/inside.txt%4"), {404}),
        ("encoded NUL", get(b"/files/inside.txt%00.png"), {400}),
        ("encoded NUL then climb", get(b"/files/%00/../../secret.txt"), {400, 404}),
        ("unicode escape form", get(b"/files/%u002e%u002e/secret.txt"), {404}),
        # Content-Length
        ("Content-Length not a number", form_post(b"/message", b"data=1").replace(
            b"Content-Length: 6", b"Content-Length: abc"), {400}),
        ("Content-Length negative", form_post(b"/message", b"data=1").replace(
            b"Content-Length: 6", b"Content-Length: -1"), {400}),
        ("Content-Length of 23 digits", form_post(b"/message", b"data=1").replace(
            b"Content-Length: 6", b"Content-Length: 99999999999999999999999"), {400, 413}),
        ("Content-Length longer than the body", form_post(b"/message", b"data=1").replace(
            b"Content-Length: 6", b"Content-Length: 600"), {NONE}),
        ("multipart cut off before its length", multipart_upload(
            OPEN_PART, b"multipart/form-data; boundary=zz", length=100000), {NONE}),
        # chunked bodies
        ("chunk size not hex", chunked_post(b"zz\r\ndata=1\r\n0\r\n\r\n"), {400}),
        ("chunk size of 20 hex digits", chunked_post(b"f" * 20 + b"\r\ndata=1\r\n0\r\n\r\n"),
         {400, 413}),
        ("chunk longer than its size", chunked_post(b"2\r\ndata=1\r\n0\r\n\r\n"), {400}),
        ("no last chunk", chunked_post(b"6\r\ndata=1\r\n"), {NONE}),
        ("chunk without its line end", chunked_post(b"6\r\ndata=1"), {NONE}),
        # multipart bodies that are not whole forms
        ("multipart without boundary", multipart_upload(
            b"--zz\r\n\r\nx\r\n--zz--\r\n", b"multipart/form-data"), {200}),
        # A boundary has 1 to 70 characters (one character: test_messages.py).
        ("multipart of a 71-character boundary", multipart_upload(
            b"--" + b"z" * 71 + b"\r\nContent-Disposition: form-data; name=\"file\"; "
            b"filename=\"z.txt\"\r\n\r\nz\r\n--" + b"z" * 71 + b"--\r\n",
            b"multipart/form-data; boundary=" + b"z" * 71), {200}),
        ("multipart never closed", multipart_upload(
            OPEN_PART, b"multipart/form-data; boundary=zz"), {200}),
        ("multipart part headers of 100 KB", multipart_upload(
            b"--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"h.txt\"\r\n"
            b"X-Pad: " + b"p" * 100000 + b"\r\n\r\nh\r\n--zz--\r\n",
            b"multipart/form-data; boundary=zz"), {200, 400, 413, 500}),
        # ranges
        ("range start of 23 digits", get(b"/files/inside.txt",
                                          b"Range: bytes=99999999999999999999999-\r\n"), {416}),
        ("range end before start", get(b"/files/inside.txt", b"Range: bytes=5-1\r\n"), {200}),
        ("empty suffix range", get(b"/files/inside.txt", b"Range: bytes=-0\r\n"), {416}),
        ("20000 ranges", get(b"/files/inside.txt", b"Range: bytes=" + b"0-0," * 20000 + b"\r\n"),
         {416, 431}),
        ("dashes only", get(b"/files/inside.txt", b"Range: bytes=--\r\n"), {200}),
        ("If-Range of garbage", get(b"/files/inside.txt",
                                    b"Range: bytes=0-1\r\nIf-Range: \x80\xff\r\n"), {200}),
        ("DEL in a header value", get(b"/files/inside.txt", b"If-Range: \x7f\xff\r\n"), {400}),
    ]

    # Rows whose body is the "No file part" fragment (the form is not whole).
    NO_FILE_PART_ROWS = {"multipart without boundary", "multipart of a 71-character boundary",
                         "multipart never closed"}

    def test_each_malformed_request_is_refused_and_the_server_goes_on(self):
        site = self.site
        for label, data, allowed in self.ROWS:
            with self.subTest(row=label):
                before = snapshot(site.save)
                raw = harness.exchange(site.port, data)
                self.assertIn(status_of(raw), allowed, "%s: %r" % (label, raw[:300]))
                self.assertNotIn(SECRET, raw, label)
                if label in self.NO_FILE_PART_ROWS:
                    self.assertTrue(raw.endswith(harness.NO_FILE_PART.encode("utf-8")), label)
                self.assertEqual(snapshot(site.save), before, label)
                self.assert_still_serving(label)
        self.assert_no_sanitizer_report()

    def test_a_thousand_pipelined_requests_are_all_answered_in_order(self):
        data = get(b"/files/inside.txt") * 999 + get(b"/files/sub/deep.txt",
                                                      b"Connection: close\r\n")
        raw = harness.exchange(self.site.port, data, timeout=60)
        answers = raw.split(b"HTTP/1.1 ")[1:]
        self.assertEqual(len(answers), 1000)
        self.assertTrue(all(answer.startswith(b"200 ") for answer in answers))
        self.assertTrue(answers[-1].endswith(b"deep\n"))
        self.assert_still_serving("after pipelining")

    def test_conflicting_lengths_are_refused_and_the_connection_closed(self):
        # Two lengths leave the body's end in doubt: whatever follows the
        # first length must not be taken as a request of its own.
        smuggled = get(b"/files/inside.txt")
        rows = [
            ("two lengths", b"Content-Length: 6\r\nContent-Length: %d\r\n" % (6 + len(smuggled))),
            ("two lengths in one line", b"Content-Length: 6, %d\r\n" % (6 + len(smuggled))),
        ]
        for label, lengths in rows:
            with self.subTest(row=label):
                log_before = harness.read_bytes(os.path.join(self.site.save, "message.txt"))
                data = (b"POST /message HTTP/1.1\r\nHost: lanhost\r\n"
                        b"Content-Type: application/x-www-form-urlencoded\r\n" + lengths +
                        b"\r\ndata=1" + smuggled)
                raw = harness.exchange(self.site.port, data)
                self.assertEqual(status_of(raw), 400, "%s: %r" % (label, raw[:300]))
                self.assertNotIn(INSIDE, raw, label)
                self.assertEqual(harness.read_bytes(os.path.join(self.site.save, "message.txt")),
                                 log_before, label)
                self.assert_still_serving(label)


class PathEscapeTest(ServedTestCase):
    # Targets after a download route's prefix that try to reach a secret.txt
    # outside the route's folder: one level up for /files/ and /static/, two
    # levels up for every route. Each answers 400 or 404 and shows no secret.
    CLIMBS = [
        b"../secret.txt",
        b"../../secret.txt",
        b"%2e%2e/secret.txt",
        b"%2E%2E%2Fsecret.txt",
        b".%2e/%2e./secret.txt",
        b"%252e%252e/secret.txt",         # double encoding: decoded once only
        b"%252e%252e%252fsecret.txt",
        b"..%2f..%2fsecret.txt",
        b"..\\secret.txt",                # a backslash is an ordinary character
        b"..%5c..%5csecret.txt",
        b"%2Fetc%2Fpasswd",
        b"/etc/passwd",
        b"%2f%2e%2e/secret.txt",
        b"sub/../../secret.txt",
        b"sub/./../../../secret.txt",
        b"%c0%ae%c0%ae/secret.txt",       # over-long UTF-8 dots
        b"%e0%80%ae%e0%80%ae/secret.txt",
        b"%c0%af../secret.txt",           # over-long UTF-8 slash
        b"\xc0\xae\xc0\xae/secret.txt",
        b"..%00/secret.txt",
        b"secret.txt%00/../../secret.txt",
        b"....//secret.txt",
        b"..;/secret.txt",
        b"%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
    ]
    ROUTES = [b"/files/", b"/uploads/", b"/static/"]
    # Paths that stay inside after normalising: they must still be served.
    INSIDE_ROWS = [
        (b"/files/sub/../inside.txt", INSIDE),
        (b"/files/%2e/inside.txt", INSIDE),
        (b"/files/sub%2f..%2finside.txt", INSIDE),
        (b"/files/sub/%2e%2e/sub/deep.txt", b"deep\n"),
        (b"/static/x/../app.js", b"// app\n"),
    ]

    def test_climbs_out_of_every_download_folder_find_nothing(self):
        for route in self.ROUTES:
            for climb in self.CLIMBS:
                target = route + climb
                with self.subTest(target=target):
                    raw = harness.exchange(self.site.port, get(target, b"Connection: close\r\n"))
                    self.assertIn(status_of(raw), {400, 404}, target)
                    self.assertNotIn(SECRET, raw, target)
                    self.assertNotIn(b"root:", raw, target)
        self.assert_still_serving("after the climbs")
        self.assert_no_sanitizer_report()

    def test_paths_that_stay_inside_are_served(self):
        for target, content in self.INSIDE_ROWS:
            with self.subTest(target=target):
                raw = harness.exchange(self.site.port, get(target, b"Connection: close\r\n"))
                status, _, body = harness.split_reply(raw)
                self.assertEqual((status, body), (200, content), target)


class UploadNameTest(ServedTestCase):
    # Each row: (file name as sent in the part's headers, the name it is
    # stored under directly in the save folder, or None when nothing is
    # stored and the answer is the "No selected file" fragment).
    ROWS = [
        (b"../../escaped1.txt", b"escaped1.txt"),
        (b"..\\..\\escaped2.txt", b"escaped2.txt"),
        (b"/tmp/escaped3.txt", b"escaped3.txt"),
        (b"C:\\Windows\\escaped4.txt", b"escaped4.txt"),
        (b"%2e%2e%2fescaped5.txt", b"%2e%2e%2fescaped5.txt"),  # not decoded: a plain name
        (b"..%2F..%2Fescaped6.txt", b"..%2F..%2Fescaped6.txt"),
        (b"\xc0\xae\xc0\xae\xc0\xafescaped7.txt", b"\xc0\xae\xc0\xae\xc0\xafescaped7.txt"),
        (b"\xef\xbc\x8e\xef\xbc\x8e\xef\xbc\x8fescaped8.txt",   # full-width "../"
         b"\xef\xbc\x8e\xef\xbc\x8e\xef\xbc\x8fescaped8.txt"),
        (b"....", b"...."),
        (b"..%00", b"..%00"),
        (b"..", None),
        (b".", None),
        (b"sub/", None),
        (b"../..", None),
        (b"..\\", None),
    ]

    def upload(self, filename, content):
        body = (b"--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                b"\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                b"\r\n--zz--\r\n")
        return harness.exchange(self.site.port, multipart_upload(
            body, b"multipart/form-data; boundary=zz"))

    def test_names_are_stored_directly_in_the_save_folder(self):
        site = self.site
        outside = site.outside()
        for filename, stored in self.ROWS:
            with self.subTest(filename=filename):
                content = b"uploaded as " + filename
                before = set(os.listdir(site.save.encode()))
                raw = self.upload(filename, content)
                self.assertEqual(status_of(raw), 200, filename)
                added = set(os.listdir(site.save.encode())) - before
                if stored is None:
                    self.assertTrue(raw.endswith(harness.NO_SELECTED_FILE.encode("utf-8")),
                                    filename)
                    self.assertEqual(added, set(), filename)
                else:
                    self.assertEqual(added, {stored}, filename)
                    path = os.path.join(site.save.encode(), stored)
                    self.assertEqual(harness.read_bytes(path), content, filename)
                self.assertEqual(site.outside(), outside, filename)
        self.assert_still_serving("after the uploads")
        self.assert_no_sanitizer_report()

    # Names the file system cannot keep, over 255 bytes: a byte over, many
    # over, and 86 three-byte characters (258 bytes).
    LONG_NAMES = [b"L" * 256, b"L" * 300, "长".encode("utf-8") * 86]

    def test_names_over_255_bytes_answer_500_and_store_nothing(self):
        # A file named with the first 255 bytes of the name is there already:
        # an upload cut to fit would replace it.
        save = self.site.save.encode()
        for filename in self.LONG_NAMES:
            with self.subTest(name="%r... of %d bytes" % (filename[:6], len(filename))):
                cut = os.path.join(save, filename[:255])
                harness.write_bytes(cut, b"already here")
                try:
                    before = snapshot(save)
                    raw = self.upload(filename, b"a long name")
                    self.assertEqual(status_of(raw), 500, raw[:300])
                    self.assertEqual(snapshot(save), before)
                finally:
                    os.remove(cut)
        # 255 bytes fit: the limit is the file system's, no lower.
        filename = b"F" * 255
        self.addCleanup(os.remove, os.path.join(save, filename))
        self.assertEqual(status_of(self.upload(filename, b"fits")), 200)
        self.assertEqual(harness.read_bytes(os.path.join(save, filename)), b"fits")
        self.assert_still_serving("after the long names")
        self.assert_no_sanitizer_report()

    def test_names_with_control_bytes_store_nothing_outside(self):
        # A NUL, a line break or a quote in the name: the part may be read as
        # a file of some name in the save folder or as no file at all, but
        # nothing lands elsewhere and the server goes on.
        site = self.site
        outside = site.outside()
        for filename in [b"a\x00/../../escaped9.txt", b"escaped10.txt\x00.png",
                         b"\r\nX: y", b"a\"/../escaped11.txt", b"x" * 300]:
            with self.subTest(filename=filename):
                raw = self.upload(filename, b"control")
                self.assertIn(status_of(raw), {200, 400, 500}, filename)
                self.assertEqual(site.outside(), outside, filename)
                for name in os.listdir(site.save.encode()):
                    self.assertTrue(os.path.isfile(os.path.join(site.save.encode(), name)), name)
                self.assert_still_serving(filename)
        self.assert_no_sanitizer_report()


    def test_control_bytes_in_a_name_are_stored_as_underscores(self):
        # A NUL would cut the name short at the file system and replace
        # another file; the answer names what was stored, and its preview
        # address leads to it.
        site = self.site
        victim = os.path.join(site.save, "victim.txt")
        rows = [
            (b"victim.txt\x00.jpg", "victim.txt_.jpg", "/uploads/victim.txt_.jpg"),
            (b"tab\there\x1b[1m\x7f.txt", "tab_here_[1m_.txt", "/uploads/tab_here_%5B1m_.txt"),
        ]
        for filename, stored, address in rows:
            with self.subTest(filename=filename):
                harness.write_bytes(victim, b"keep me\n")
                content = b"uploaded as " + filename
                raw = self.upload(filename, content)
                status, _, body = harness.split_reply(raw)
                self.assertEqual(status, 200, raw[:300])
                self.assertEqual(harness.read_bytes(victim), b"keep me\n")
                self.assertEqual(harness.read_bytes(os.path.join(site.save, stored)), content)
                page = body.decode("utf-8")
                self.assertIn("<h3>已上传文件 --> %s</h3>" % stored, page)
                self.assertIn('<img src="%s"' % address, page)
                preview = harness.request(site.port, "GET", address)
                self.assertEqual((preview.status, preview.body), (200, content))
        self.assert_still_serving("after the uploads")


class MessageLogTest(ServedTestCase):
    def test_hostile_message_texts_are_recorded_one_record_each(self):
        # Each row: a form body; the record's text after decoding.
        rows = [
            (b"data=a%0Ab", "a\nb"),             # an encoded line break stays in the text
            (b"data=%00x", "\x00x"),
            (b"data=%ff%fe", "\ufffd\ufffd"),    # not UTF-8: replacement characters
            (b"data=%zz", "%zz"),                # an escape of no hex digits stays as typed
            # An escape left open, at the body's end too, stays as typed.
            (b"data=a&b=%4", "a"),
            (b"data=discount 50%", "discount 50%"),
            (b"data=100%4", "100%4"),
            (b"x=1&data=%", "%"),
            # Raw line breaks are part of the text; the record goes on over
            # the following lines.
            (b"data=line1\r\nline2\n", "line1\r\nline2\n"),
            (b"data=a\nb&x=1", "a\nb"),
            (b"data=" + b"m" * 100000, "m" * 100000),
            (b"data=first&data=second", "first"),
        ]
        log = os.path.join(self.site.save, "message.txt")
        for body, text in rows:
            with self.subTest(body=body[:40]):
                before = harness.read_bytes(log)
                raw = harness.exchange(self.site.port, form_post(b"/message", body))
                self.assertEqual(status_of(raw), 200, body[:40])
                added = harness.read_bytes(log)[len(before):]
                self.assertTrue(added.endswith(("  -->  " + text + "\n").encode("utf-8")),
                                (body[:40], added[:200]))
                self.assertTrue(RECORD.match(added.split(b"\n", 1)[0]), added[:200])
        self.assert_still_serving("after the messages")
        self.assert_no_sanitizer_report()


# --- Memory and time a client may take -----------------------------------------

_shim = []


def machine_env(**settings):
    """The environment of a server run with machine_shim.c preloaded and
    `settings` (MACHINE_SHIM_...) for it: a machine with less memory, or a
    faster steady clock. The library is built once per run of this module."""
    if not _shim:
        _shim.append(harness.build_preload("machine_shim.c"))
    # The preload library comes before the sanitizer's runtime in the list of
    # libraries, which AddressSanitizer refuses unless told otherwise.
    env = {"LD_PRELOAD": _shim[0], "ASAN_OPTIONS": "verify_asan_link_order=0"}
    env.update({key: str(value) for key, value in settings.items()})
    return env


def answer_waiting(sock, wait):
    """(the bytes the server answers on `sock`, up to its close, and the
    monotonic time the first of them came) when an answer begins within
    `wait` seconds; (b"", None) when none does (the socket stays usable)."""
    sock.settimeout(wait)
    data, first = b"", None
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            first = first or time.monotonic()
            data += chunk
            sock.settimeout(harness.HTTP_TIMEOUT)
    except (socket.timeout, ConnectionResetError):
        pass
    return data, first


def posted(port, path, body):
    """True when a form posted whole to `path` is answered 200."""
    try:
        return harness.post_form(port, path, body).status == 200
    except OSError:  # refused and closed while it was being sent
        return False


BUDGET_LINE = "http: request data in memory reached its budget (16.0 MiB)"
MESSAGE_HEAD = (b"POST /message HTTP/1.1\r\nHost: lanhost\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: %d\r\n\r\n")


class MemoryBudgetTest(unittest.TestCase):
    """A server on a machine of 256 MiB: its budget for request data is the
    floor, 16 MiB. Bodies that announce 1 MiB and stall each hold a body
    buffer of 256 KiB, so some 64 of them fill it."""

    HOLDERS = 120  # a bound: the budget is full well before

    @classmethod
    def setUpClass(cls):
        site = harness.make_temp_dir(cls.addClassCleanup, "budget")
        os.makedirs(os.path.join(site, "share"))
        cls.save = os.path.join(site, "save")
        cls.lanpass = Lanpass.serving(cls.addClassCleanup, ["-dir", cls.save, "-s",
                                                            os.path.join(site, "share")],
                                      env=machine_env(MACHINE_SHIM_MEMORY_MIB=256))

    def hold_until_refused(self):
        """Opens stalled message bodies until one is refused; returns the open
        ones and the refused one's answer (b"" when none was refused)."""
        held = []
        body = b"data=" + b"h" * 1000
        for _ in range(self.HOLDERS):
            sock = socket.create_connection((harness.HOST, self.lanpass.port),
                                            timeout=harness.HTTP_TIMEOUT)
            held.append(sock)
            sock.sendall(MESSAGE_HEAD % (1024 * 1024) + body)
            harness.wait_read_by_server(sock)
            answer, _ = answer_waiting(sock, 0.05)
            if answer:
                sock.close()
                held.pop()
                return held, answer
        return held, b""

    def test_requests_past_the_budget_are_503_and_the_page_is_served_meanwhile(self):
        log = os.path.join(self.save, "message.txt")
        before = harness.read_bytes(log)
        for episode in (1, 2):
            with self.subTest(episode=episode):
                held, refused = self.hold_until_refused()
                try:
                    self.assertTrue(refused, "no request refused after %d stalled bodies of "
                                    "1 MiB" % len(held))
                    status, head, page = harness.split_reply(refused)
                    self.assertEqual(status, 503, refused[:300])
                    self.assertIn("\r\nRetry-After: 10", head)
                    self.assertIn("\r\nConnection: close", head)
                    self.assertIn(b"503 Service Unavailable", page)
                    # the page is served while the budget is spent
                    self.assertEqual(harness.request(self.lanpass.port, "GET", "/").status, 200)
                    harness.wait_until(lambda: self.lanpass.stderr.count(BUDGET_LINE) == episode)
                    self.assertEqual(self.lanpass.stderr.count(BUDGET_LINE), episode,
                                     "one line per episode\n" + self.lanpass.stderr[-2000:])
                finally:
                    for sock in held:
                        sock.close()
                # Once the stalled bodies are gone, their memory is back: a
                # message of a million bytes is taken again.
                text = b"m" * 1_000_000
                self.assertTrue(harness.wait_until(
                    lambda: posted(self.lanpass.port, "/message", b"data=" + text)),
                                "still refused after the stalled bodies closed")
        # Nothing of the stalled or refused bodies was recorded.
        added = harness.read_bytes(log)[len(before):].decode("utf-8")
        self.assertEqual(added.count("\n"), 2, added[:300])
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, self.lanpass.stderr)


class BodyRateTest(unittest.TestCase):
    """A server whose steady clock runs ten times as fast: a body's 20 s of
    grace pass in 2 s, its 500 bytes a second are 50 a real second."""

    @classmethod
    def setUpClass(cls):
        site = harness.make_temp_dir(cls.addClassCleanup, "rate")
        os.makedirs(os.path.join(site, "share"))
        cls.save = os.path.join(site, "save")
        cls.lanpass = Lanpass.serving(cls.addClassCleanup, ["-dir", cls.save, "-s",
                                                            os.path.join(site, "share")],
                                      env=machine_env(MACHINE_SHIM_CLOCK_SPEED=10))

    def upload_head(self, filename, length):
        body, content_type = harness.multipart([("file", filename, b"")])
        part = body[:body.index(b"\r\n--" + harness.BOUNDARY.encode() + b"--")]
        head = ("POST / HTTP/1.1\r\nHost: lanhost\r\nContent-Type: %s\r\n"
                "Content-Length: %d\r\n\r\n" % (content_type, len(part) + length + 40))
        return head.encode() + part

    def test_a_trickling_upload_is_answered_408_and_stores_nothing(self):
        before = sorted(os.listdir(self.save))
        start = time.monotonic()
        answer, came = b"", None
        with socket.create_connection((harness.HOST, self.lanpass.port),
                                      timeout=harness.HTTP_TIMEOUT) as sock:
            sock.sendall(self.upload_head("trickle.bin", 100000))
            # A byte every 0.25 s: 0.4 bytes a second on the server's clock.
            while not answer and time.monotonic() - start < 15:
                try:
                    sock.sendall(b"t")
                except OSError:
                    break
                answer, came = answer_waiting(sock, 0.25)
        self.assertTrue(answer, "a trickling upload still open after %.0f s" %
                        (time.monotonic() - start))
        self.assertEqual(harness.split_reply(answer)[0], 408, answer[:300])
        self.assertIn(b"\r\nConnection: close", answer)
        took = came - start
        self.assertLess(took, 5, "answered after %.1f s (2 s of grace on this clock)" % took)
        self.assertEqual(sorted(os.listdir(self.save)), before)
        harness.wait_until(lambda: '"POST / HTTP/1.1" 408 ' in self.lanpass.stderr)
        self.assertIn('"POST / HTTP/1.1" 408 ', self.lanpass.stderr)

    def test_a_slow_honest_upload_is_stored_whole(self):
        # 64 KiB a second for 4 s: 6.4 KiB a second for 40 s on the server's
        # clock, well past the grace.
        content = os.urandom(4 * 64 * 1024)
        body, content_type = harness.multipart([("file", "slow.bin", content)])
        head = ("POST / HTTP/1.1\r\nHost: lanhost\r\nContent-Type: %s\r\nContent-Length: %d"
                "\r\nConnection: close\r\n\r\n" % (content_type, len(body))).encode()
        start = time.monotonic()
        with socket.create_connection((harness.HOST, self.lanpass.port),
                                      timeout=harness.HTTP_TIMEOUT) as sock:
            sock.sendall(head)
            for at in range(0, len(body), 8192):
                sock.sendall(body[at:at + 8192])
                lag = start + (at + 8192) / (64 * 1024) - time.monotonic()
                if lag > 0:
                    time.sleep(lag)
            status, _, _ = harness.split_reply(harness.read_to_close(sock))
        self.assertEqual(status, 200)
        self.assertEqual(harness.read_bytes(os.path.join(self.save, "slow.bin")), content)


if __name__ == "__main__":
    unittest.main()
