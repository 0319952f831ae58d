"""Uploads where the save folder's file system, or the system, lacks what the
spool prefers: no O_TMPFILE (vfat, exFAT, many FUSE file systems), no /proc
(minimal containers, chroots), a kernel that refuses linkat(AT_EMPTY_PATH)
(before Linux 6.10, without CAP_DAC_READ_SEARCH).

A small preload library (fs_shim.c, built here with the system's C compiler)
plays the file system and the kernel; a mount namespace of the server's own
hides /proc. Partial uploads must never be listed or downloadable, what an
ended process left must be gone at the next start, and every upload must be
stored whole.
"""

import os
import socket
import time
import unittest
import urllib.parse

import harness
from harness import HOST, Lanpass

SHIM = None
REFUSED = "fs_shim: linkat AT_EMPTY_PATH refused"


def setUpModule():
    global SHIM
    harness.check_environment()
    SHIM = harness.build_preload("fs_shim.c")


def shim_env(**flags):
    # The preload library comes before the sanitizer's runtime in the list of
    # libraries, which AddressSanitizer refuses unless told otherwise.
    env = {"LD_PRELOAD": SHIM, "ASAN_OPTIONS": "verify_asan_link_order=0"}
    env.update(flags)
    return env


# What a sanitizer build writes on standard error when it finds a fault.
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                   "runtime error:")


def assert_no_sanitizer_report(test, lanpass):
    for mark in SANITIZER_MARKS:
        test.assertNotIn(mark, lanpass.stderr)


def asan_build():
    with open(harness.BIN, "rb") as f:
        return b"__asan_init" in f.read()


def partial_files(folder):
    """The paths, relative to `folder`, of the spool's hidden files at any
    depth under it."""
    found = []
    for parent, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(parent, name), folder)
                  for name in names if name.startswith(".upload-")]
    return found


def wait_for(test, condition, what):
    deadline = time.monotonic() + 10
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    test.assertTrue(condition(), what)


class PartialUploadTest(unittest.TestCase):
    ARGS = ["-dir", "box", "-s", "box"]  # the save folder is the sharing folder

    def test_never_shown_and_removed_at_the_next_start(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        box = os.path.join(cwd, "box")
        env = shim_env(FS_SHIM_NO_TMPFILE="1")
        lanpass = Lanpass.serving(self.addCleanup, self.ARGS, cwd=cwd, env=env)
        harness.write_bytes(os.path.join(box, "keep.txt"), b"keep")
        harness.start_partial_upload(self, lanpass.port, "big.bin")
        wait_for(self, lambda: partial_files(box), "no partial upload under the save folder")
        [partial] = partial_files(box)

        # Neither listed nor downloadable while it arrives.
        page = harness.request(lanpass.port, "GET", "/")
        self.assertEqual(page.status, 200)
        self.assertIn("/keep.txt", page.text)
        self.assertNotIn(".upload-", page.text)
        name = os.path.basename(partial)
        for target in ["/files/" + partial, "/uploads/" + name]:
            with self.subTest(target=target):
                reply = harness.request(lanpass.port, "GET", urllib.parse.quote(target))
                self.assertEqual(reply.status, 404)

        # Ctrl+C ends the process without destructors: the file stays...
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())
        assert_no_sanitizer_report(self, lanpass)
        self.assertEqual(partial_files(box), [partial])
        # ...until the next start, which removes it and nothing else.
        again = Lanpass.serving(self.addCleanup, self.ARGS, cwd=cwd, env=env)
        self.assertEqual(partial_files(box), [])
        self.assertEqual(harness.read_bytes(os.path.join(box, "keep.txt")), b"keep")

        # A whole upload is stored and leaves nothing behind.
        content = bytes(range(256)) * 3000
        reply = harness.upload(again.port, "done.bin", content)
        self.assertEqual(reply.status, 200, again.describe())
        self.assertEqual(harness.read_bytes(os.path.join(box, "done.bin")), content)
        self.assertEqual(partial_files(box), [])
        self.assertEqual(again.stop(), 0, again.describe())
        assert_no_sanitizer_report(self, again)


class StoreWithoutTheUsualMeansTest(unittest.TestCase):
    # Each row: name, /proc hidden, the preload library's settings (None:
    # none). Where linkat refuses AT_EMPTY_PATH, the spool tries it once per
    # process, not once per upload.
    ROWS = [
        ("no /proc", True, None),
        ("linkat refuses AT_EMPTY_PATH", False, {"FS_SHIM_NO_EMPTY_PATH": "1"}),
        ("neither /proc nor AT_EMPTY_PATH", True, {"FS_SHIM_NO_EMPTY_PATH": "1"}),
        ("no O_TMPFILE, no /proc", True, {"FS_SHIM_NO_TMPFILE": "1"}),
    ]
    UPLOADS = [("small.txt", b"small"), ("big.bin", b"B" * 700_000), ("small.txt", b"again")]

    def test_every_upload_is_stored_whole(self):
        for name, no_proc, flags in self.ROWS:
            with self.subTest(row=name):
                if no_proc and flags and asan_build():
                    # AddressSanitizer reads its options from /proc: without
                    # it, it refuses a preload library listed before it.
                    self.skipTest("a preload library without /proc under AddressSanitizer")
                cwd = harness.make_temp_dir(self.addCleanup, "cwd")
                box = os.path.join(cwd, "box")
                env = shim_env(**flags) if flags else None
                lanpass = Lanpass.serving(self.addCleanup, ["-dir", "box", "-s", "box"],
                                          cwd=cwd, env=env, no_proc=no_proc)
                for filename, content in self.UPLOADS:
                    reply = harness.upload(lanpass.port, filename, content)
                    self.assertEqual(reply.status, 200, lanpass.describe())
                    self.assertEqual(harness.read_bytes(os.path.join(box, filename)), content)
                self.assertEqual(partial_files(box), [])
                page = harness.request(lanpass.port, "GET", "/")
                self.assertNotIn(".upload-", page.text)
                refused = 1 if flags and "FS_SHIM_NO_EMPTY_PATH" in flags else 0
                self.assertEqual(lanpass.stderr.count(REFUSED), refused, lanpass.describe())
                self.assertEqual(lanpass.stop(), 0, lanpass.describe())
                assert_no_sanitizer_report(self, lanpass)


if __name__ == "__main__":
    unittest.main()
