"""Durable stores: what the server answers as stored is on the disk. An
upload's data is flushed before it takes its name and the save folder after,
a message's record before its confirmation, both before the answer's first
byte; a flush that fails is a failed store; a large upload is written behind
as it arrives, so that little of it is ever left unwritten.

The preload library fs_shim.c (built here with the system's C compiler)
records the calls in order (FS_SHIM_LOG) and makes them fail on demand
(FS_SHIM_FAULTS, a file the test rewrites between requests)."""

import os
import unittest

import harness
from harness import Lanpass

SHIM = None
SPOOL = ".lanpass-partial"
MiB = 1 << 20
# The most of one upload that may be written and not yet on its way to the
# disk, whatever its size.
UNWRITTEN_BOUND = 32 * MiB
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                   "runtime error:")


def setUpModule():
    global SHIM
    harness.check_environment()
    SHIM = harness.build_preload("fs_shim.c")


class DurableTestCase(unittest.TestCase):
    def setUp(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        self.share = os.path.join(cwd, "share")
        os.mkdir(self.share)
        self.save = os.path.join(cwd, "save")
        records = harness.make_temp_dir(self.addCleanup, "shim")
        self.calls_path = os.path.join(records, "calls")
        self.faults_path = os.path.join(records, "faults")
        env = {"LD_PRELOAD": SHIM, "ASAN_OPTIONS": "verify_asan_link_order=0",
               "FS_SHIM_LOG": self.calls_path, "FS_SHIM_FAULTS": self.faults_path}
        self.lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "share"],
                                       cwd=cwd, env=env)
        self.port = self.lanpass.port

    def tearDown(self):
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, self.lanpass.stderr)

    def set_faults(self, *lines):
        with open(self.faults_path, "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def mark(self):
        """Ends the calls recorded so far: calls() returns those after it."""
        with open(self.calls_path, "a") as f:
            f.write("mark\n")

    def calls(self):
        with open(self.calls_path) as f:
            lines = f.read().splitlines()
        return lines[len(lines) - lines[::-1].index("mark"):] if "mark" in lines else lines

    def partial_files(self):
        return [name for _, _, names in os.walk(self.save) for name in names
                if name.startswith(".upload-")]

    def assert_spool_empty(self, what):
        self.assertEqual(self.partial_files(), [], what)
        self.assertFalse(os.path.exists(os.path.join(self.save, SPOOL)), what)


def find(calls, predicate, start=0):
    """The index of the first of `calls` from `start` on that `predicate`
    takes, or None."""
    return next((i for i in range(start, len(calls)) if predicate(calls[i].split(" "))), None)


class OrderTest(DurableTestCase):
    def test_upload_flushed_before_its_name_and_folder_after_all_before_the_answer(self):
        content = os.urandom(3 * MiB)
        self.mark()
        reply = harness.upload(self.port, "photo.jpg", content)
        self.assertEqual(reply.status, 200, self.lanpass.describe())
        self.assertEqual(harness.read_bytes(os.path.join(self.save, "photo.jpg")), content)
        calls = self.calls()
        stored = os.path.join(self.save, "photo.jpg")
        inode = str(os.stat(stored).st_ino)
        folder = str(os.stat(self.save).st_ino)
        named = find(calls, lambda c: c[0] == "rename" and c[-1] == stored)
        self.assertIsNotNone(named, calls)
        self.assertEqual(calls[named].split(" ")[1], inode, calls)
        # The data of the very file that takes the name, before the name...
        flushed = find(calls, lambda c: c[:2] == ["fdatasync", inode])
        self.assertIsNotNone(flushed, calls)
        self.assertLess(flushed, named, calls)
        # ...the folder that holds the name after it...
        folder_flushed = find(calls, lambda c: c[:2] == ["fsync", folder], named)
        self.assertIsNotNone(folder_flushed, calls)
        # ...and not a byte of the answer before both.
        first_byte = find(calls, lambda c: c[0] == "sendmsg")
        self.assertIsNotNone(first_byte, calls)
        self.assertGreater(first_byte, folder_flushed, calls)

    def test_message_flushed_before_the_confirmation(self):
        log = os.path.join(self.save, "message.txt")
        self.mark()
        reply = harness.post_form(self.port, "/message", "data=kept")
        self.assertEqual(reply.status, 200, self.lanpass.describe())
        self.assertTrue(harness.read_bytes(log).endswith(b"  -->  kept\n"))
        calls = self.calls()
        inode = str(os.stat(log).st_ino)
        flushed = find(calls, lambda c: c[:2] == ["fdatasync", inode])
        self.assertIsNotNone(flushed, calls)
        first_byte = find(calls, lambda c: c[0] == "sendmsg")
        self.assertIsNotNone(first_byte, calls)
        self.assertLess(flushed, first_byte, calls)

    def test_a_log_made_again_by_a_message_flushes_its_folder(self):
        log = os.path.join(self.save, "message.txt")
        os.remove(log)
        self.mark()
        self.assertEqual(harness.post_form(self.port, "/message", "data=new").status, 200)
        calls = self.calls()
        flushed = find(calls, lambda c: c[:2] == ["fsync", str(os.stat(self.save).st_ino)])
        self.assertIsNotNone(flushed, calls)
        self.assertLess(flushed, find(calls, lambda c: c[0] == "sendmsg"), calls)


class StartFlushTest(unittest.TestCase):
    def test_folders_and_the_log_made_at_start_are_flushed_into_their_parents(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        os.mkdir(os.path.join(cwd, "share"))
        calls_path = os.path.join(harness.make_temp_dir(self.addCleanup, "shim"), "calls")
        env = {"LD_PRELOAD": SHIM, "ASAN_OPTIONS": "verify_asan_link_order=0",
               "FS_SHIM_LOG": calls_path}
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "a/b", "-s", "share"], cwd=cwd,
                                  env=env)
        with open(calls_path) as f:
            flushed = [line.split(" ")[1] for line in f.read().splitlines()
                       if line.startswith("fsync ")]
        # cwd got "a", a got "b", b got message.txt.
        for folder in [cwd, os.path.join(cwd, "a"), os.path.join(cwd, "a", "b")]:
            self.assertIn(str(os.stat(folder).st_ino), flushed, folder)
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())


class UploadFaultTest(DurableTestCase):
    # Each row: name, the faults, the status, whether the file is stored, and
    # what the request's failure line says. A failure line names the upload.
    ROWS = [
        ("data flush, I/O error", "fdatasync 5", 500, False,
         "not stored: cannot flush its data to the disk: Input/output error"),
        ("data flush, disk full", "fdatasync 28", 500, False,
         "not stored: no space left on the disk "
         "(cannot flush its data to the disk: No space left on device)"),
        ("data flush, over quota", "fdatasync 122", 500, False,
         "not stored: no space left on the disk "
         "(cannot flush its data to the disk: Disk quota exceeded)"),
        ("write-behind, I/O error", "sync_file_range 5", 500, False,
         "not stored: cannot flush its data to the disk: Input/output error"),
        ("folder flush, I/O error", "fsync 5", 500, True,
         "may not survive a power cut"),
        ("write-behind refused by the file system", "sync_file_range 22", 200, True, None),
    ]
    CONTENT = bytes(range(256)) * (40 * 1024)  # 10 MiB: past one write-behind step

    def test_a_failed_flush_is_a_failed_store(self):
        older = b"the older file\n"
        for name, faults, status, stored, line in self.ROWS:
            with self.subTest(row=name):
                target = os.path.join(self.save, "clip.mp4")
                harness.write_bytes(target, older)
                self.set_faults(faults)
                reply = harness.upload(self.port, "clip.mp4", self.CONTENT)
                self.set_faults()
                self.assertEqual(reply.status, status, self.lanpass.describe())
                self.assertEqual(harness.read_bytes(target),
                                 self.CONTENT if stored else older, name)
                self.assert_spool_empty(name)
                if line is not None:
                    self.assertTrue(harness.wait_until(
                        lambda: "upload clip.mp4 " in self.lanpass.stderr and
                        line in self.lanpass.stderr), self.lanpass.describe())
                # The next upload is served and stored.
                reply = harness.upload(self.port, "next.txt", name.encode())
                self.assertEqual(reply.status, 200, self.lanpass.describe())
                self.assertEqual(harness.read_bytes(os.path.join(self.save, "next.txt")),
                                 name.encode())

    def test_a_folder_that_cannot_be_flushed_stores_and_says_so_once(self):
        # EINVAL: the file system cannot flush folders (some network and FAT
        # mounts); not a failure.
        self.set_faults("fsync 22")
        for name in ["one.txt", "two.txt"]:
            reply = harness.upload(self.port, name, name.encode())
            self.assertEqual(reply.status, 200, self.lanpass.describe())
            self.assertEqual(harness.read_bytes(os.path.join(self.save, name)), name.encode())
        # The log is written behind: both uploads' lines are out once the
        # second one's request line is (a note comes before its request line).
        harness.wait_until(lambda: self.lanpass.stderr.count('"POST / HTTP/1.1" 200') == 2)
        self.assertEqual(self.lanpass.stderr.count("cannot flush folders"), 1,
                         self.lanpass.describe())


class MessageFaultTest(DurableTestCase):
    ROWS = [("I/O error", "fdatasync 5 message.txt", "Input/output error"),
            ("disk full", "fdatasync 28 message.txt", "No space left on device")]

    def test_a_failed_flush_makes_no_record(self):
        log = os.path.join(self.save, "message.txt")
        self.assertEqual(harness.post_form(self.port, "/message", "data=before").status, 200)
        before = harness.read_bytes(log)
        for name, faults, why in self.ROWS:
            with self.subTest(row=name):
                self.set_faults(faults)
                reply = harness.post_form(self.port, "/message", "data=lost")
                self.set_faults()
                self.assertEqual(reply.status, 500)
                self.assertEqual(harness.read_bytes(log), before)
                self.assertTrue(harness.wait_until(lambda: why in self.lanpass.stderr),
                                self.lanpass.describe())
        self.assertEqual(harness.post_form(self.port, "/message", "data=after").status, 200)
        after = harness.read_bytes(log)
        self.assertTrue(after.startswith(before) and after.endswith(b"  -->  after\n"), after)
        self.assertEqual(after.count(b"\n"), 2)


class WriteBehindTest(DurableTestCase):
    def test_a_large_upload_leaves_little_unwritten(self):
        size = 96 * MiB
        content = os.urandom(MiB) * 96
        self.mark()
        reply = harness.upload(self.port, "large.bin", content)
        self.assertEqual(reply.status, 200, self.lanpass.describe())
        stored = os.path.join(self.save, "large.bin")
        self.assertEqual(os.path.getsize(stored), size)
        inode = str(os.stat(stored).st_ino)
        calls = [c.split(" ") for c in self.calls()]
        ranges = [c for c in calls if c[:2] == ["sync_file_range", inode]]
        # Below the end of a range waited for, everything is written; the
        # size at the next call bounds what was written since.
        waited_end = 0
        most = 0
        for _, _, offset, length, flags, file_size in ranges:
            most = max(most, int(file_size) - waited_end)
            if int(flags) & 4:  # SYNC_FILE_RANGE_WAIT_AFTER
                waited_end = max(waited_end, int(offset) + int(length))
        most = max(most, size - waited_end)
        self.assertLessEqual(most, UNWRITTEN_BOUND, ranges)
        # And the rest is flushed before the name.
        flushed = [i for i, c in enumerate(calls) if c[:2] == ["fdatasync", inode]]
        named = [i for i, c in enumerate(calls) if c[0] == "rename" and c[1] == inode]
        self.assertTrue(flushed and named and flushed[0] < named[0], calls[-10:])


if __name__ == "__main__":
    unittest.main()
