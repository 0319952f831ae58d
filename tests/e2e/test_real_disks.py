"""The save folder and the sharing folder on real file systems: small disks
made for each test and mounted inside the suite's own mount namespace
(disks.py): tmpfs, ext4, xfs and btrfs on loop devices, exFAT and NTFS
through Debian's FUSE drivers. A kind this machine cannot mount is skipped
with the reason.

What a person who plugs in a USB disk expects, row by row:
- an upload answered as stored is in the folder the save folder's path names
  now, where the page links it; with no folder there it is a failed store
  and nothing is stored anywhere;
- nothing under either folder stays open once the answers are sent: the disk
  can be unmounted while the server runs, a deleted file's space comes back,
  and the FUSE drivers leave no hidden files behind;
- a failed store says why, in the console line and on the 500 page (a full
  disk, a read-only disk, a name the disk refuses, a save folder gone), and
  leaves nothing behind;
- the page never lists the hidden spool folder's files, even when that
  folder is made while the page's walk is under way (held there by the
  preload library pause_shim.c);
- a spool folder that cannot be used is made again at the next upload;
- and uploads, messages and the durable order work on every kind (control).
"""

import contextlib
import http.client
import os
import shutil
import threading
import unittest
import urllib.parse

import disks
import harness
from harness import HOST, Lanpass

PAUSE_SHIM = None
FS_SHIM = None
SPOOL = ".lanpass-partial"
KiB = 1 << 10
MiB = 1 << 20
# How long a request that must be answered may take here.
ANSWER_SECONDS = 5.0
# How long the console line of a failed request may take to be written.
LINE_SECONDS = 3.0

# A failed store's cause as the console line words it, and the sentence the
# 500 page shows beside the status.
CAUSES = {
    "full": ("no space left on the disk", "磁盘空间已满, 未能保存"),
    "read-only": ("the disk is read-only", "磁盘为只读, 未能保存"),
    "name": ("this disk does not allow the name", "此磁盘不允许该文件名, 未能保存"),
    "gone": ("the save folder is gone", "保存目录已不存在, 未能保存"),
}


def setUpModule():
    global PAUSE_SHIM, FS_SHIM
    harness.check_environment()
    PAUSE_SHIM = harness.build_preload("pause_shim.c")
    FS_SHIM = harness.build_preload("fs_shim.c")


def preload_env(libraries, **settings):
    # The preload libraries come before the sanitizer's runtime in the list
    # of libraries, which AddressSanitizer refuses unless told otherwise.
    env = {"LD_PRELOAD": " ".join(libraries), "ASAN_OPTIONS": "verify_asan_link_order=0"}
    env.update(settings)
    return env


def tree(folder):
    """Everything under `folder`, hidden entries included: (path relative to
    it, size or "folder"), sorted."""
    found = []
    for parent, folders, names in os.walk(folder):
        for name in folders:
            found.append((os.path.relpath(os.path.join(parent, name), folder), "folder"))
        for name in names:
            path = os.path.join(parent, name)
            found.append((os.path.relpath(path, folder), os.lstat(path).st_size))
    return sorted(found)


def partial_files(folder):
    """The spool's hidden files (".upload-...") at any depth under `folder`."""
    return [os.path.relpath(os.path.join(parent, name), folder)
            for parent, _, names in os.walk(folder) for name in names
            if name.startswith(".upload-")]


def fuse_hidden(folder):
    """The files a FUSE driver keeps for a removed file still open."""
    return [os.path.relpath(os.path.join(parent, name), folder)
            for parent, _, names in os.walk(folder) for name in names
            if name.startswith(".fuse_hidden")]


def handler_failures(lanpass, path):
    """The console lines of the handlers of POST `path` that failed."""
    prefix = "http: handler for POST %s failed: " % path
    return [line for line in lanpass.stderr.splitlines() if line.startswith(prefix)]


def answered(port, seconds, send):
    """What `send(connection)` returns on a new connection to `port` that
    waits `seconds` at most; raises AssertionError when no answer comes."""
    connection = http.client.HTTPConnection(HOST, port, timeout=seconds)
    try:
        return send(connection)
    except (OSError, http.client.HTTPException) as error:
        raise AssertionError("no answer within %ss (%s: %s)" %
                             (seconds, type(error).__name__, error))
    finally:
        connection.close()


def upload(port, name, content, seconds=ANSWER_SECONDS):
    body, content_type = harness.multipart([("file", name, content)])
    return answered(port, seconds, lambda c: harness.request(
        port, "POST", "/", body, {"Content-Type": content_type}, connection=c))


def message(port, text, seconds=ANSWER_SECONDS):
    body = "data=" + urllib.parse.quote(text)
    return answered(port, seconds, lambda c: harness.request(
        port, "POST", "/message", body.encode(),
        {"Content-Type": "application/x-www-form-urlencoded"}, connection=c))


def get(port, target, headers=None, seconds=ANSWER_SECONDS):
    return answered(port, seconds, lambda c: harness.request(port, "GET", target, headers=headers,
                                                             connection=c))


# What a sanitizer build writes on standard error when it finds a fault.
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                   "runtime error:")


def assert_no_sanitizer_report(test, lanpass):
    for mark in SANITIZER_MARKS:
        test.assertNotIn(mark, lanpass.stderr)


def start(test, cleanup, save, share, cwd=None, env=None):
    """The server on `save` and `share`; at the end of the row (through
    `cleanup`) its standard error must hold no sanitizer report."""
    lanpass = Lanpass.serving(cleanup, ["-dir", save, "-s", share], cwd=cwd, env=env)
    cleanup(assert_no_sanitizer_report, test, lanpass)
    return lanpass


class DiskTestCase(unittest.TestCase):
    def assert_not_stored(self, lanpass, send, cause, name=None, left=None):
        """Sends a store (an upload of `name`, or a message when None) with
        `send()`: it must be answered 500 and leave nothing (`left()`, when
        given, checks what is on the disk); then, apart, it must name its
        cause: the cause's sentence on the page with nothing of the request,
        and a console line naming the cause."""
        path = "/" if name is not None else "/message"
        seen = len(handler_failures(lanpass, path))
        reply = send()
        with self.subTest(check="500, nothing stored"):
            self.assertEqual(reply.status, 500, "%r\n%s" % (reply, lanpass.describe()))
            if left is not None:
                left()
        with self.subTest(check="the cause named"):
            console, sentence = CAUSES[cause]
            self.assertIn(sentence, reply.text, reply)
            if name is not None:
                self.assertNotIn(name, reply.text)
                self.assertNotIn(harness.escape_html(name), reply.text)
            harness.wait_until(lambda: len(handler_failures(lanpass, path)) > seen,
                               LINE_SECONDS)
            lines = handler_failures(lanpass, path)[seen:]
            wanted = ("upload %s not stored: %s (" % (name, console) if name is not None
                      else "message not recorded: %s (" % console)
            self.assertTrue(lines and wanted in lines[-1],
                            "the console line %r does not hold %r" % (lines, wanted))

    def assert_stored(self, lanpass, folder, name, content):
        """An upload of `name` answered 200, in `folder` byte-exact and
        served back under /uploads/."""
        reply = upload(lanpass.port, name, content)
        self.assertEqual(reply.status, 200, "%r\n%s" % (reply, lanpass.describe()))
        self.assertEqual(harness.read_bytes(os.path.join(folder, name)), content)
        served = get(lanpass.port, "/uploads/" + urllib.parse.quote(name))
        self.assertEqual((served.status, served.body), (200, content))


class MovedSaveFolderTest(DiskTestCase):
    """The save folder moved away (what a file manager's trash does) or
    removed while serving: an upload is a failed store and nothing is stored
    anywhere; a folder made again at the path is where the next one goes."""

    # Each row: the layout's name and its sharing folder (the save folder is
    # "save" in every row).
    LAYOUTS = [("separate folders", "share"), ("one folder", "save")]
    # Each row: how the folder is lost.
    LOSSES = [
        ("moved to the trash", lambda top: os.rename(os.path.join(top, "save"),
                                                     os.path.join(top, "trash"))),
        ("removed", lambda top: shutil.rmtree(os.path.join(top, "save"))),
    ]

    def test_upload_goes_to_the_folder_at_the_path_or_is_not_stored(self):
        for kind in disks.ALL:
            with self.subTest(kind=kind), contextlib.ExitStack() as stack:
                disk = disks.mount(self, kind, stack.callback)
                for layout, share in self.LAYOUTS:
                    for loss, lose in self.LOSSES:
                        with self.subTest(layout=layout, loss=loss):
                            top = os.path.join(disk.path, "%s-%s" % (
                                layout.split()[0], loss.split()[0]))
                            os.makedirs(os.path.join(top, share))
                            self.check_lost_and_made_again(stack.callback, top, share, lose)

    def check_lost_and_made_again(self, cleanup, top, share, lose):
        harness.write_bytes(os.path.join(top, "save", "older.txt"), b"older\n")
        lanpass = start(self, cleanup, "save", share, cwd=top)
        lose(top)
        before = tree(top)

        # Nothing stored anywhere: not in the moved folder, and no folder
        # made at the path behind the operator's back.
        unchanged = lambda: self.assertEqual(tree(top), before)
        self.assert_not_stored(lanpass, lambda: upload(lanpass.port, "a.txt", b"lost\n"),
                               "gone", "a.txt", unchanged)
        self.assertEqual(get(lanpass.port, "/uploads/a.txt").status, 404)
        self.assert_not_stored(lanpass, lambda: message(lanpass.port, "lost"), "gone",
                               left=unchanged)

        # The folder made again at the path is the one used.
        save = os.path.join(top, "save")
        os.mkdir(save)
        content = bytes(range(256)) * 1200  # past the spool's memory buffer
        self.assert_stored(lanpass, save, "a.txt", content)
        self.assertEqual(partial_files(top), [])
        self.assertNotIn("a.txt", [os.path.basename(p) for p, _ in tree(top)
                                   if not p.startswith("save/")])
        if share == "save":
            page = get(lanpass.port, "/")
            self.assertEqual(page.status, 200)
            self.assertIn('<a href="/files/a.txt">/a.txt</a>', page.text)
        self.assertTrue(lanpass.running(), lanpass.describe())


class NothingHeldOpenTest(DiskTestCase):
    """Once the answers are sent, the server holds nothing under the sharing
    folder or the save folder: the disk can be unmounted while it runs, a
    deleted file's space comes back, FUSE drivers keep no hidden files."""

    # Small files (answered from what the server may keep), one in a
    # sub-folder, and a big one sent from the file.
    SMALL = {"s%d.txt" % i: size for i, size in
             enumerate([1, 100, 4096, 20000, 60000, 65536, 65536, 65536])}
    BIG = 3 * MiB
    RANGES = ["bytes=0-99", "bytes=1000000-1000099", "bytes=-100"]
    ROUNDS = 3

    def make_share(self, share):
        files = {}
        for name, size in self.SMALL.items():
            files[name] = os.urandom(size)
        files["dir/d0.txt"] = b"d0\n"
        files["dir/d1.txt"] = os.urandom(30000)
        files["big.bin"] = os.urandom(self.BIG)
        for name, content in files.items():
            harness.write_bytes(os.path.join(share, name), content)
        return files

    def download_everything(self, lanpass, files):
        for _ in range(self.ROUNDS):
            for name, content in files.items():
                reply = get(lanpass.port, "/files/" + name)
                self.assertEqual((reply.status, reply.body == content), (200, True), name)
            big = files["big.bin"]
            for asked in self.RANGES:
                reply = get(lanpass.port, "/files/big.bin", {"Range": asked})
                first, last = asked[len("bytes="):].split("-")
                part = big[-int(last):] if first == "" else big[int(first):int(last) + 1]
                self.assertEqual((reply.status, reply.body == part), (206, True), asked)
        # and on one kept-alive connection
        connection = harness.connect(lanpass.port)
        try:
            for name in ["s3.txt", "s4.txt", "big.bin"]:
                reply = harness.request(lanpass.port, "GET", "/files/" + name,
                                        connection=connection)
                self.assertEqual((reply.status, reply.body == files[name]), (200, True), name)
        finally:
            connection.close()

    def assert_nothing_held(self, lanpass, folder):
        held = lambda: harness.held_files(lanpass.proc.pid, folder)
        harness.wait_until(lambda: not held(), 2.0)
        self.assertEqual(held(), [], "descriptors held under %s after the answers" % folder)

    def assert_unmounts(self, lanpass, disk):
        held = harness.held_files(lanpass.proc.pid, disk.path)
        said = disk.unmount()
        self.assertIsNone(said, "umount while serving: %s; held: %s" % (said, held))
        self.assertTrue(lanpass.running(), lanpass.describe())

    def test_sharing_folder_on_the_disk_after_downloads(self):
        for kind in disks.ALL:
            with self.subTest(kind=kind), contextlib.ExitStack() as stack:
                disk = disks.mount(self, kind, stack.callback, size=16 * MiB)
                share = os.path.join(disk.path, "share")
                files = self.make_share(share)
                save = harness.make_temp_dir(stack.callback, "save")
                lanpass = start(self, stack.callback, save, share)
                self.download_everything(lanpass, files)

                with self.subTest(check="no descriptor under the disk"):
                    self.assert_nothing_held(lanpass, disk.path)
                free = disk.free_bytes()
                removed = sum(len(content) for name, content in files.items()
                              if not name.startswith("dir/"))
                for name in files:
                    if not name.startswith("dir/"):
                        os.remove(os.path.join(share, name))
                if disk.fuse:
                    with self.subTest(check="no hidden file of a removed file"):
                        self.assertEqual(fuse_hidden(share), [])
                    with self.subTest(check="rm -r of a served folder"):
                        shutil.rmtree(os.path.join(share, "dir"))
                        self.assertFalse(os.path.exists(os.path.join(share, "dir")))
                with self.subTest(check="the removed files' space comes back"):
                    # A little less for what the file system keeps of its own.
                    self.assertTrue(harness.wait_until(
                        lambda: disk.free_bytes() >= free + removed - 64 * KiB, 3.0),
                        "free %d bytes before, %d after removing %d bytes; held: %s" %
                        (free, disk.free_bytes(), removed,
                         harness.held_files(lanpass.proc.pid, disk.path)))
                with self.subTest(check="umount while serving"):
                    self.assert_unmounts(lanpass, disk)

    def test_save_folder_on_the_disk_after_uploads(self):
        for kind in disks.ALL:
            with self.subTest(kind=kind), contextlib.ExitStack() as stack:
                disk = disks.mount(self, kind, stack.callback, size=16 * MiB)
                save = os.path.join(disk.path, "save")
                share = harness.make_temp_dir(stack.callback, "share")
                lanpass = start(self, stack.callback, save, share)
                small, big = b"small\n", os.urandom(MiB)
                self.assert_stored(lanpass, save, "small.txt", small)
                self.assert_stored(lanpass, save, "big.bin", big)
                self.assertEqual(get(lanpass.port, "/uploads/small.txt").body, small)
                self.assertEqual(message(lanpass.port, "on the disk").status, 200)

                with self.subTest(check="no descriptor under the disk"):
                    self.assert_nothing_held(lanpass, disk.path)
                with self.subTest(check="umount while serving"):
                    self.assert_unmounts(lanpass, disk)


class FailedStoreTest(DiskTestCase):
    """A store that fails names its cause in the console line and in the 500
    page's sentence, shows nothing of the request, and leaves nothing."""

    def test_full_disk(self):
        for kind in disks.ALL:
            with self.subTest(kind=kind), contextlib.ExitStack() as stack:
                disk = disks.mount(self, kind, stack.callback)
                save = os.path.join(disk.path, "save")
                share = harness.make_temp_dir(stack.callback, "share")
                lanpass = start(self, stack.callback, save, share)

                # Some room, less than the upload: its first bytes are
                # written, then the disk is full.
                filler = disk.fill(leave=512 * KiB)
                before, free = tree(save), disk.free_bytes()
                def nothing_left():
                    self.assertEqual(tree(save), before)
                    self.assertTrue(harness.wait_until(
                        lambda: disk.free_bytes() >= free - 64 * KiB, 3.0),
                        "free %d bytes before, %d after" % (free, disk.free_bytes()))
                with self.subTest(row="upload larger than the room left"):
                    self.assert_not_stored(
                        lanpass, lambda: upload(lanpass.port, "big.bin", os.urandom(2 * MiB)),
                        "full", "big.bin", nothing_left)

                # No room at all: not even the spool folder can be made.
                rest = disk.fill("filler-rest")
                before = tree(save)
                unchanged = lambda: self.assertEqual(tree(save), before)
                with self.subTest(row="upload with no room at all"):
                    self.assert_not_stored(
                        lanpass, lambda: upload(lanpass.port, "small.txt", b"s" * 20000),
                        "full", "small.txt", unchanged)
                with self.subTest(row="message with no room at all"):
                    # Longer than what NTFS keeps inside a file's record and
                    # btrfs inside its metadata, which need no free block.
                    text = "x" * (8 * KiB)
                    self.assert_not_stored(lanpass, lambda: message(lanpass.port, text), "full",
                                           left=unchanged)

                # Room again: stored as before (control).
                os.remove(rest)
                os.remove(filler)
                disks.sync_file_system(disk.path)
                with self.subTest(row="room again"):
                    self.assert_stored(lanpass, save, "after.bin", os.urandom(600 * KiB))
                    self.assertEqual(message(lanpass.port, "after").status, 200)
                    self.assertTrue(harness.read_bytes(os.path.join(save, "message.txt"))
                                    .endswith(b"  -->  after\n"))

    def test_read_only_disk(self):
        for kind in disks.ALL:
            with self.subTest(kind=kind), contextlib.ExitStack() as stack:
                disk = disks.mount(self, kind, stack.callback)
                save = os.path.join(disk.path, "save")
                share = os.path.join(disk.path, "share")
                harness.write_bytes(os.path.join(share, "shared.txt"), b"shared\n")
                lanpass = start(self, stack.callback, save, share)
                self.assert_stored(lanpass, save, "before.txt", b"before\n")
                disk.remount("ro")
                before = tree(disk.path)
                unchanged = lambda: self.assertEqual(tree(disk.path), before)

                with self.subTest(row="upload"):
                    self.assert_not_stored(
                        lanpass, lambda: upload(lanpass.port, "a.txt", b"a\n"), "read-only",
                        "a.txt", unchanged)
                with self.subTest(row="message"):
                    self.assert_not_stored(lanpass, lambda: message(lanpass.port, "ro"),
                                           "read-only", left=unchanged)
                with self.subTest(row="the page and downloads"):
                    page = get(lanpass.port, "/")
                    self.assertEqual(page.status, 200)
                    self.assertIn('<a href="/files/shared.txt">/shared.txt</a>', page.text)
                    for target, content in [("/files/shared.txt", b"shared\n"),
                                            ("/uploads/before.txt", b"before\n")]:
                        reply = get(lanpass.port, target)
                        self.assertEqual((reply.status, reply.body), (200, content), target)

    # Each row: the kind, its mount options, and the names it refuses.
    NAME_ROWS = [
        ("exfat", (), ["what?.txt", "a:b.txt", "<x>.txt"]),
        # as desktop automounters mount NTFS
        ("ntfs", ("windows_names",), ["what?.txt", "a:b.txt", "<x>.txt"]),
    ]

    def test_name_the_disk_refuses(self):
        for kind, options, names in self.NAME_ROWS:
            with self.subTest(kind=kind, options=options), contextlib.ExitStack() as stack:
                disk = disks.mount(self, kind, stack.callback, options=options)
                save = os.path.join(disk.path, "save")
                share = harness.make_temp_dir(stack.callback, "share")
                lanpass = start(self, stack.callback, save, share)
                before = tree(save)
                unchanged = lambda: self.assertEqual(tree(save), before)
                for name in names:
                    with self.subTest(name=name):
                        self.assert_not_stored(
                            lanpass, lambda: upload(lanpass.port, name, os.urandom(300 * KiB)),
                            "name", name, unchanged)
                # Other names are stored (control).
                self.assert_stored(lanpass, save, "fine.txt", b"fine\n")


class SpoolNeverListedTest(DiskTestCase):
    """The page's walk held at its first read of the folder (save and sharing
    folder in one) while an upload starts, which makes the spool folder and
    its hidden file: the page lists none of the spool's files."""

    # Each row: the kind and whether the spool's files are made with names
    # from the start through fs_shim.c (no O_TMPFILE, as on FAT and exFAT);
    # the FUSE drivers have no O_TMPFILE of their own.
    ROWS = [("tmpfs", True), ("ext4", True), ("exfat", False), ("ntfs", False)]

    def test_spool_made_during_the_walk(self):
        for kind, named in self.ROWS:
            with self.subTest(kind=kind), contextlib.ExitStack() as stack:
                disk = disks.mount(self, kind, stack.callback, size=16 * MiB)
                box = os.path.join(disk.path, "box")
                harness.write_bytes(os.path.join(box, "keep.txt"), b"keep\n")
                signals = harness.make_temp_dir(stack.callback, "signals")
                armed, go = os.path.join(signals, "armed"), os.path.join(signals, "go")
                libraries = [PAUSE_SHIM] + ([FS_SHIM] if named else [])
                settings = {"PAUSE_AT": "readdir:/box", "PAUSE_MS": "20000",
                            "PAUSE_UNTIL": go, "PAUSE_ARMED_BY": armed}
                if named:
                    settings["FS_SHIM_NO_TMPFILE"] = "1"
                lanpass = start(self, stack.callback, box, box,
                                env=preload_env(libraries, **settings))
                stack.callback(harness.write_bytes, go, b"")  # never left held

                harness.write_bytes(armed, b"")
                page = {}
                walker = threading.Thread(target=lambda: page.update(
                    reply=get(lanpass.port, "/", seconds=30)), daemon=True)
                walker.start()
                lanpass.wait_stderr_contains("pause_shim: paused at readdir:/box")
                harness.start_partial_upload(self, lanpass.port, "big.bin")
                self.assertTrue(harness.wait_until(lambda: partial_files(box)),
                                "the upload's hidden file never appeared: %s" % tree(box))
                harness.write_bytes(go, b"")
                walker.join(30)
                self.assertIn("reply", page, "no page")
                reply = page["reply"]
                self.assertEqual(reply.status, 200)
                self.assertIn('<a href="/files/keep.txt">/keep.txt</a>', reply.text)
                self.assertNotIn(SPOOL, reply.text)
                self.assertNotIn(".upload-", reply.text)


class SpoolRecoveryTest(DiskTestCase):
    """Something in the spool folder's place that is no usable folder,
    appearing while serving: the next upload is stored all the same, and
    the thing in its place is removed or set aside."""

    # Each row: what is put in the spool folder's place, and whether it
    # needs symbolic links.
    LEFTOVERS = [
        ("a plain file", lambda path: harness.write_bytes(path, b"not a folder\n"), False),
        ("a link to nowhere", lambda path: os.symlink("nowhere", path), True),
    ]

    def test_upload_after_a_broken_spool_folder(self):
        for kind in disks.ALL:
            with self.subTest(kind=kind), contextlib.ExitStack() as stack:
                disk = disks.mount(self, kind, stack.callback)
                links = disks.supports_symlinks(disk.path)
                for number, (leftover, make, needs_links) in enumerate(self.LEFTOVERS):
                    with self.subTest(leftover=leftover):
                        if needs_links and not links:
                            self.skipTest("%s: no symbolic links on this file system" % kind)
                        save = os.path.join(disk.path, "save%d" % number)
                        share = harness.make_temp_dir(stack.callback, "share")
                        lanpass = start(self, stack.callback, save, share)
                        spool = os.path.join(save, SPOOL)
                        make(spool)
                        self.assert_stored(lanpass, save, "a.txt", os.urandom(300 * KiB))
                        self.assertFalse(os.path.islink(spool) or os.path.isfile(spool),
                                         "%s is still in the spool folder's place" % leftover)
                        self.assert_stored(lanpass, save, "b.txt", b"b\n")
                        self.assertEqual(partial_files(save), [])


class OrdinaryUseTest(DiskTestCase):
    """Control: uploads, a message and the durable order on every kind (the
    save folder is the sharing folder)."""

    def test_uploads_message_and_the_durable_order(self):
        for kind in disks.ALL:
            with self.subTest(kind=kind), contextlib.ExitStack() as stack:
                disk = disks.mount(self, kind, stack.callback, size=16 * MiB)
                box = os.path.join(disk.path, "box")
                calls = os.path.join(harness.make_temp_dir(stack.callback, "calls"), "calls")
                lanpass = start(self, stack.callback, box, box,
                                env=preload_env([FS_SHIM], FS_SHIM_LOG=calls))
                small, big = b"hello disk\n", os.urandom(3 * MiB)
                self.assert_stored(lanpass, box, "small.txt", small)
                with open(calls, "a") as f:
                    f.write("mark\n")
                self.assert_stored(lanpass, box, "big.bin", big)
                self.assert_durable_order(calls, os.path.join(box, "big.bin"), box)

                reply = message(lanpass.port, "hello disk")
                self.assertEqual(reply.status, 200)
                self.assertTrue(harness.read_bytes(os.path.join(box, "message.txt"))
                                .endswith(b"  -->  hello disk\n"))
                page = get(lanpass.port, "/")
                self.assertEqual(page.status, 200)
                for name in ["small.txt", "big.bin", "message.txt"]:
                    self.assertIn('<a href="/files/%s">/%s</a>' % (name, name), page.text)
                self.assertEqual(partial_files(box), [])
                self.assertFalse(os.path.exists(os.path.join(box, SPOOL)))

    def assert_durable_order(self, calls_path, stored, folder):
        """The data flushed before the name, the folder after it, both
        before the answer's first byte."""
        with open(calls_path) as f:
            lines = f.read().splitlines()
        calls = [line.split(" ") for line in lines[len(lines) - lines[::-1].index("mark"):]]
        inode = str(os.stat(stored).st_ino)
        folder_inode = str(os.stat(folder).st_ino)

        def find(predicate, start=0):
            return next((i for i in range(start, len(calls)) if predicate(calls[i])), None)
        named = find(lambda c: c[0] == "rename" and c[-1] == os.path.realpath(stored))
        self.assertIsNotNone(named, calls)
        flushed = find(lambda c: c[:2] == ["fdatasync", calls[named][1]])
        self.assertIsNotNone(flushed, calls)
        self.assertLess(flushed, named, calls)
        self.assertEqual(calls[named][1], inode, calls)
        folder_flushed = find(lambda c: c[:2] == ["fsync", folder_inode], named)
        self.assertIsNotNone(folder_flushed, calls)
        first_byte = find(lambda c: c[0] == "sendmsg")
        self.assertIsNotNone(first_byte, calls)
        self.assertGreater(first_byte, folder_flushed, calls)


if __name__ == "__main__":
    unittest.main()
