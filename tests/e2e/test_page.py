"""The main page: the rendered listing (walk order, newest first), uploads and
their answer page, the two fragments, file names with folder parts, the page
template read once, cut-off uploads, and folders that vanish while serving."""

import html
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
from harness import HOST, Lanpass, request, upload


def setUpModule():
    harness.check_environment()


OLD_NS = 1_500_000_000_000_000_000
HTML_TYPE = "text/html; charset=utf-8"


def get_page(port):
    return request(port, "GET", "/")


def set_mtimes(folder, offsets_ns):
    """Sets each file's modification time to OLD_NS plus its offset."""
    for relative, offset in offsets_ns.items():
        path = os.path.join(folder, relative)
        os.utime(path, ns=(OLD_NS + offset, OLD_NS + offset), follow_symlinks=False)


class ListingPageTest(unittest.TestCase):
    def assert_page(self, lanpass, relative_paths):
        reply = get_page(lanpass.port)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.headers["Content-Type"], HTML_TYPE)
        self.assertEqual(reply.text, harness.expected_page(relative_paths))

    def test_empty_sharing_folders(self):
        # Each row: name, folders to create under the sharing folder.
        rows = [("empty", []), ("only empty sub-folders", ["a", "b/c"])]
        for name, folders in rows:
            with self.subTest(row=name):
                cwd = harness.make_temp_dir(self.addCleanup, "cwd")
                for folder in ["share"] + ["share/" + f for f in folders]:
                    os.makedirs(os.path.join(cwd, folder), exist_ok=True)
                lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "share"],
                                          cwd=cwd)
                self.assert_page(lanpass, [])
                # the handler prints nothing on the console
                self.assertEqual(lanpass.stdout, lanpass.startup_text("share", "save"))
                self.assertEqual(lanpass.stop(), 0, lanpass.describe())

    def make_tree(self, share):
        files = ["a.txt", "it's & <b>\"q\".txt", ".hidden", "空 格.txt", "back\\slash.txt",
                 "sub/b.txt", "sub/inner/c.txt", "sub/z.bin", "other/d.txt"]
        for relative in files:
            harness.write_bytes(os.path.join(share, relative), relative.encode())
        os.makedirs(os.path.join(share, "emptydir"))
        os.symlink("a.txt", os.path.join(share, "filelink"))
        os.symlink("nowhere", os.path.join(share, "broken"))
        os.symlink("sub", os.path.join(share, "dirlink"))

    def test_walk_order_when_the_folder_texts_differ(self):
        # Each row: the sharing folder and the save folder as typed; none are
        # the same text, so the listing keeps the walk order.
        rows = [("share", "save"), ("share/", "save"), ("./share", "save"),
                ("./share", "share")]
        for sharing, save in rows:
            with self.subTest(sharing=sharing, save=save):
                cwd = harness.make_temp_dir(self.addCleanup, "cwd")
                self.make_tree(os.path.join(cwd, "share"))
                lanpass = Lanpass.serving(self.addCleanup, ["-dir", save, "-s", sharing],
                                          cwd=cwd)
                expected = harness.walk_order(lanpass.path("share"))
                # newest last, so that sorting by time would reverse the list
                set_mtimes(lanpass.path("share"),
                           {path: i * 1_000_000 for i, path in enumerate(expected)})
                self.assertIn("sub/inner/c.txt", expected)
                self.assertNotIn("dirlink/b.txt", expected)
                self.assert_page(lanpass, expected)
                self.assertEqual(lanpass.stop(), 0, lanpass.describe())

    # Known product deviation, reported: the listing percent-encodes "%",
    # "#", "?", the space and the control characters in its links, where a
    # link is "/files/" and the relative path with only HTML escaping applied.
    def test_links_encode_only_what_would_break_them(self):
        # "%", "#" and "?" would be decoded, cut off as a fragment or taken as
        # a query; the shown name keeps them and the link still downloads.
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        name = "100% #1 ?.txt"
        harness.write_bytes(os.path.join(cwd, "share", name), b"percent")
        harness.write_bytes(os.path.join(cwd, "share", "100A #1 .txt"), b"decoy")
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "share"], cwd=cwd)
        self.assert_page(lanpass, harness.walk_order(os.path.join(cwd, "share")))
        reply = harness.request(lanpass.port, "GET", "/files/100%25%20%231%20%3F.txt")
        self.assertEqual((reply.status, reply.body), (200, b"percent"))
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())

    def test_every_link_downloads_as_a_browser_resolves_it(self):
        # Names a browser would change on its way from the link to the
        # request: tabs and line breaks are dropped, the end is trimmed.
        names = ["tab\there.txt", "cr\rname.txt", "lf\nname.txt", "crlf\r\n.txt",
                 "trailing .txt ", " leading.txt", "sp ace/in folder .txt", "ctl\x01\x1f\x7f.txt",
                 "100% #1 ?.txt", "空 格.txt", "quote\"<>`{}.txt"]
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        share = os.path.join(cwd, "share")
        for decoy in ["tabhere.txt", "crname.txt", "lfname.txt", "crlf.txt", "trailing .txt"]:
            harness.write_bytes(os.path.join(share, decoy), b"decoy")
        for i, name in enumerate(names):
            harness.write_bytes(os.path.join(share, name), b"file %d" % i)
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "share"], cwd=cwd)
        listed = harness.walk_order(share)
        page = get_page(lanpass.port)
        self.assertEqual(page.text, harness.expected_page(listed))
        # Each link as the page holds it, resolved by Node's URL parser (the
        # WHATWG one browsers use) against the page's address.
        hrefs = [html.unescape(h) for h in re.findall(r'<a href="([^"]*)">', page.text)]
        self.assertEqual(len(hrefs), len(listed))
        base = "http://%s:%d/" % (HOST, lanpass.port)
        script = ("const [base, ...hrefs] = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
                  "console.log(JSON.stringify(hrefs.map(h => {"
                  " const u = new URL(h, base); return u.pathname + u.search; })));")
        resolved = json.loads(subprocess.run(
            ["node", "-e", script], input=json.dumps([base] + hrefs).encode(),
            capture_output=True, check=True, timeout=60).stdout)
        for relative, target in zip(listed, resolved):
            with self.subTest(name=relative, target=target):
                reply = harness.request(lanpass.port, "GET", target)
                expected = harness.read_bytes(os.path.join(share, relative))
                self.assertEqual((reply.status, reply.body), (200, expected))
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())

    def test_newest_first_when_the_folder_texts_are_equal(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        share = os.path.join(cwd, "box")
        for relative in ["a.txt", "b.txt", "c.txt", "d.txt", "sub/e.txt", "sub/f.txt"]:
            harness.write_bytes(os.path.join(share, relative), b"x")
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "box", "-s", "box"], cwd=cwd)
        # Offsets in nanoseconds: sub-second and sub-millisecond differences
        # count; b and d are equal and keep their walk order.
        set_mtimes(share, {"a.txt": 5_000, "b.txt": 3_000_000_000, "c.txt": 5_001,
                           "d.txt": 3_000_000_000, "sub/e.txt": 9_000_000_000,
                           "sub/f.txt": 1, "message.txt": 4_000_000_000})
        expected = harness.newest_first(share)
        self.assertEqual(expected[0], "sub/e.txt")
        self.assertEqual(expected[1], "message.txt")
        self.assertEqual(expected[-3:], ["c.txt", "a.txt", "sub/f.txt"])
        self.assert_page(lanpass, expected)
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())


class DeepSharingFolderTest(unittest.TestCase):
    """Sharing folders thousands of levels deep: the page lists every file
    in walk order and the server goes on, whatever the depth."""

    def make_deep_share(self, depth, files_at):
        # In memory where the system has it: removing thousands of nested
        # folders one by one from a disk takes minutes.
        parent = "/dev/shm" if os.path.isdir("/dev/shm") else None
        folder = tempfile.mkdtemp(prefix="lanpass-e2e-deep-", dir=parent)
        self.addCleanup(os.rmdir, folder)
        share = os.path.join(folder, "share")
        self.addCleanup(harness.remove_tree, share)
        return share, harness.make_chain(share, depth, files_at)

    def test_every_level_is_listed_and_the_server_goes_on(self):
        # Each row: depth, the levels holding a file, the open-file limit
        # (None: the system's).
        rows = [(10_000, {0, 1, 2, 500, 5_000, 9_998, 9_999}, None),
                (20_000, {0, 7, 10_000, 19_999}, None),
                (20_000, {0, 3, 19_999}, 256)]
        for depth, files_at, open_files in rows:
            with self.subTest(depth=depth, open_files=open_files):
                share, expected = self.make_deep_share(depth, files_at)
                self.assertEqual(len(expected), len(files_at))
                lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", share],
                                          open_files=open_files)
                for _ in range(2):
                    reply = get_page(lanpass.port)
                    self.assertEqual(reply.status, 200, lanpass.describe())
                    self.assertEqual(reply.text, harness.expected_page(expected))
                self.assertTrue(lanpass.running())
                self.assertEqual(lanpass.stop(), 0, lanpass.describe())


# One URL path segment: characters allowed there, or percent escapes.
PCHAR = r"[A-Za-z0-9\-._~!$&'()*+,;=:@]"
URL_SEGMENT = re.compile(r"^(%s|%%[0-9A-Fa-f]{2})+$" % PCHAR)


class UploadTest(unittest.TestCase):
    """One server whose save folder is its sharing folder (the same text)."""

    @classmethod
    def setUpClass(cls):
        cls.lanpass = Lanpass.serving(cls.addClassCleanup, ["-dir", "box", "-s", "box"])
        cls.port = cls.lanpass.port
        cls.box = cls.lanpass.path("box")

    def setUp(self):
        self.age_the_box()

    def age_the_box(self):
        """Makes everything there older than the next upload. Two uploads
        within one tick of the file system's clock get the same time, so
        each upload that must head the list comes after this."""
        for name in os.listdir(self.box):
            os.utime(os.path.join(self.box, name), ns=(OLD_NS, OLD_NS))

    def preview_address(self, page):
        found = re.search(r'<img src="([^"]*)"', page)
        self.assertIsNotNone(found, page)
        return html.unescape(found.group(1))

    def assert_uploaded(self, reply, name, content):
        """The file is stored, heads the list, and the answer is the page
        with its preview; the preview address leads back to the file."""
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.headers["Content-Type"], HTML_TYPE)
        self.assertEqual(harness.read_bytes(os.path.join(self.box, name)), content)
        address = self.preview_address(reply.text)
        self.assertTrue(address.startswith("/uploads/"), address)
        segment = address[len("/uploads/"):]
        self.assertRegex(segment, URL_SEGMENT)
        self.assertEqual(urllib.parse.unquote(segment, errors="strict"), name)
        listing = harness.newest_first(self.box)
        self.assertEqual(listing[0], name)
        self.assertEqual(reply.text, harness.expected_page(listing, image=(name, address)))
        self.assertIn("<h3>已上传文件 --> %s</h3>" % harness.escape_html(name), reply.text)
        self.assertEqual(request(self.port, "GET", address).body, content)

    def test_upload_is_stored_and_previewed(self):
        # Each row: file name, content.
        rows = [
            ("photo.png", bytes(range(256)) * 3),
            ("图 片&1 <x>.jpg", "非图片".encode()),
            ("empty.bin", b""),
            ("large.bin", os.urandom(3 * 1024 * 1024 + 17)),
            ("a+b;c=d@e!$'(1).txt", b"name with URL characters"),
        ]
        for name, content in rows:
            with self.subTest(name=name):
                self.age_the_box()
                self.assert_uploaded(upload(self.port, name, content), name, content)
                # the preview is only on the answer to the upload
                self.assertEqual(request(self.port, "GET", "/").text,
                                 harness.expected_page(harness.newest_first(self.box)))

    def test_upload_replaces_a_file_of_that_name(self):
        harness.write_bytes(os.path.join(self.box, "same.txt"), b"the older, longer content")
        reply = upload(self.port, "same.txt", b"new")
        self.assert_uploaded(reply, "same.txt", b"new")

    def test_the_first_file_part_named_file_counts(self):
        body, content_type = harness.multipart([
            ("file", None, b"a plain field named file"),
            ("other", "other.txt", b"another field's file"),
            ("file", "first.txt", b"first file part"),
            ("file", "second.txt", b"second file part"),
        ])
        reply = request(self.port, "POST", "/", body, {"Content-Type": content_type})
        self.assert_uploaded(reply, "first.txt", b"first file part")
        self.assertFalse(os.path.exists(os.path.join(self.box, "second.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.box, "other.txt")))

    # Each row: name, body, content type; none has a file part named "file".
    NO_FILE_PART_ROWS = [
        ("URL-encoded", b"file=abc.txt", "application/x-www-form-urlencoded"),
        ("multipart without file", harness.multipart([("other", "x.txt", b"x")])[0],
         harness.multipart([])[1]),
        ("multipart field named file", harness.multipart([("file", None, b"x.txt")])[0],
         harness.multipart([])[1]),
        ("plain text", b"file=abc.txt", "text/plain"),
        ("no body", b"", "application/x-www-form-urlencoded"),
        ("broken multipart", b"--nothing here--", harness.multipart([])[1]),
    ]

    def test_no_file_part(self):
        for name, body, content_type in self.NO_FILE_PART_ROWS:
            with self.subTest(row=name):
                before = sorted(os.listdir(self.box))
                reply = request(self.port, "POST", "/", body, {"Content-Type": content_type})
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.headers["Content-Type"], HTML_TYPE)
                self.assertEqual(reply.text, harness.NO_FILE_PART)
                self.assertEqual(sorted(os.listdir(self.box)), before)

    # Each row: the file name sent; none leaves a name to store.
    NO_SELECTED_ROWS = ["", "folder/", "..", ".", "a/..", "C:\\"]

    def test_no_selected_file(self):
        for filename in self.NO_SELECTED_ROWS:
            with self.subTest(filename=filename):
                before = sorted(os.listdir(self.box))
                reply = upload(self.port, filename, b"content")
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.headers["Content-Type"], HTML_TYPE)
                self.assertEqual(reply.text, harness.NO_SELECTED_FILE)
                self.assertEqual(sorted(os.listdir(self.box)), before)

    # Each row: the file name sent, the name stored, a path that must not
    # appear (relative to the working directory, or absolute).
    FOLDER_PART_ROWS = [
        ("../../evil.txt", "evil.txt", "../evil.txt"),
        ("C:\\x\\y.txt", "y.txt", "box/C:\\x\\y.txt"),
        ("/etc/lanpass-e2e-z", "lanpass-e2e-z", "/etc/lanpass-e2e-z"),
        ("a/b\\c.txt", "c.txt", "box/a"),
        ("sub/../dot.txt", "dot.txt", "box/sub"),
    ]

    def test_folder_parts_are_dropped_from_the_name(self):
        for sent, stored, elsewhere in self.FOLDER_PART_ROWS:
            with self.subTest(filename=sent):
                self.age_the_box()
                content = ("content of " + sent).encode()
                self.assert_uploaded(upload(self.port, sent, content), stored, content)
                self.assertFalse(os.path.exists(self.lanpass.path(elsewhere)), elsewhere)


class TemplateReadOnceTest(unittest.TestCase):
    def test_upload_of_index_html_into_the_working_directory(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        os.mkdir(os.path.join(cwd, "share"))
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", ".", "-s", "share"], cwd=cwd)
        self.assertEqual(get_page(lanpass.port).text, harness.expected_page([]))
        new_template = b"<p>{{ imageName }} replaced</p>\n"
        reply = upload(lanpass.port, "index.html", new_template)
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(harness.read_bytes(lanpass.path("index.html")), new_template)
        self.assertIn("<h3>已上传文件 --> index.html</h3>", reply.text)
        self.assertEqual(get_page(lanpass.port).text, harness.expected_page([]))
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())
        # the next start restores the file
        again = Lanpass(self.addCleanup, ["-h"], cwd=lanpass.cwd)
        self.assertEqual(again.wait(), 0, again.describe())
        self.assertEqual(harness.read_bytes(lanpass.path("index.html")),
                         harness.INDEX.encode("utf-8"))


class CutOffUploadTest(unittest.TestCase):
    def wait_for(self, condition, what):
        self.assertTrue(harness.wait_until(condition), what)

    def test_a_cut_off_upload_stores_nothing(self):
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "save"])
        save = lanpass.path("save")
        harness.write_bytes(os.path.join(save, "keep.txt"), b"intact")
        before = sorted(os.listdir(save))
        for name in ["keep.txt", "partial.bin"]:
            with self.subTest(filename=name):
                sock = harness.start_partial_upload(self, lanpass.port, name)
                self.wait_for(lambda: harness.held_files(lanpass.proc.pid, save),
                              "the upload is not being spooled into the save folder")
                sock.close()
                # Once the server sees the connection closed, it lets go of
                # the spool file: its descriptor and its space.
                self.wait_for(lambda: not harness.held_files(lanpass.proc.pid, save),
                              "the spool file is still held: %s" %
                              harness.held_files(lanpass.proc.pid, save))
                self.assertEqual(get_page(lanpass.port).status, 200)
                self.assertEqual(harness.read_bytes(os.path.join(save, "keep.txt")), b"intact")
                self.assertEqual(sorted(os.listdir(save)), before)
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())


class VanishingFolderTest(unittest.TestCase):
    def test_sharing_folder_removed_while_serving_stops_the_program(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        harness.write_bytes(os.path.join(cwd, "share", "s.txt"), b"shared")
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "share"], cwd=cwd)
        self.assertEqual(get_page(lanpass.port).text, harness.expected_page(["s.txt"]))
        shutil.rmtree(lanpass.path("share"))
        with socket.create_connection((HOST, lanpass.port),
                                      timeout=harness.HTTP_TIMEOUT) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: lanhost\r\n\r\n")
            lanpass.wait_stdout_endswith(harness.PROMPT)
        self.assertEqual(lanpass.stdout, lanpass.startup_text("share", "save") +
                         harness.LISTING_STOP + "\n" + harness.PROMPT)
        lanpass.answer("\n")
        self.assertEqual(lanpass.wait(), 0, lanpass.describe())


if __name__ == "__main__":
    unittest.main()
