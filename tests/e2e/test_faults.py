"""Faults around the running server: a full disk under an upload and under a
message, clients that vanish mid-upload, a save folder removed while serving,
connections that send nothing or trickle, and the interrupt key during a long
download.

The small disks are tmpfs mounts made inside the suite's own mount namespace
(tests/e2e/in_namespace), so they are gone with it."""

import itertools
import os
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

import harness
from harness import Lanpass

# Ports of this file, apart from the harness's own counter and test_hostile's.
_ports = itertools.count(19500)

RECORD = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}  -->  [0-9.]+  -->  .*$")
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                   "runtime error:")


def setUpModule():
    harness.check_environment()


def mount_tmpfs(cleanup, size):
    """A fresh tmpfs of `size` (as mount's size= option) on a temporary folder."""
    folder = harness.make_temp_dir(cleanup, "tmpfs")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder], check=True)
    cleanup(subprocess.run, ["umount", "-l", folder])
    return folder


def free_blocks(folder):
    return os.statvfs(folder).f_bfree


def fill(folder):
    """Writes a filler file until the file system is full; returns its path."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)
    return path


def upload_head(filename, length, boundary=b"zz"):
    """The request head and the part's head of a one-file multipart upload
    whose body is `length` bytes in all."""
    head = (b"POST / HTTP/1.1\r\nHost: lanhost\r\nContent-Type: multipart/form-data; boundary=" +
            boundary + b"\r\nContent-Length: " + str(length).encode() + b"\r\n\r\n")
    part = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            filename + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n")
    return head, part


def upload_request(filename, content, boundary=b"zz"):
    tail = b"\r\n--" + boundary + b"--\r\n"
    _, part = upload_head(filename, 0, boundary)
    head, part = upload_head(filename, len(part) + len(content) + len(tail), boundary)
    return head + part + content + tail


def send_and_read(port, data, timeout=harness.HTTP_TIMEOUT):
    """Sends a whole request with "Connection: close" semantics (the sending
    side is shut) and returns (status, body)."""
    status, _, body = harness.split_reply(harness.exchange(port, data, timeout))
    return status, body


def start(cleanup, share, save, cwd=None, **kwargs):
    port = next(_ports)
    lanpass = Lanpass(cleanup, ["-p", port, "-s", share, "-dir", save], cwd=cwd, port=port,
                      **kwargs)
    lanpass.wait_serving()
    return lanpass


class FaultTestCase(unittest.TestCase):
    def assert_serving(self, lanpass, what):
        reply = harness.request(lanpass.port, "GET", "/")
        self.assertEqual(reply.status, 200, what)
        self.assertTrue(lanpass.running(), what)

    def assert_no_sanitizer_report(self, lanpass):
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, lanpass.stderr)


class FullDiskTest(FaultTestCase):
    def setUp(self):
        self.share = harness.make_temp_dir(self.addCleanup, "share")
        self.save = mount_tmpfs(self.addCleanup, "1m")

    def test_upload_larger_than_the_disk_fails_and_keeps_the_older_file(self):
        older = bytes(range(256)) * 400  # 100 KiB
        harness.write_bytes(os.path.join(self.save, "big.bin"), older)
        lanpass = start(self.addCleanup, self.share, self.save)
        entries = sorted(os.listdir(self.save))
        free = free_blocks(self.save)

        status, _ = send_and_read(lanpass.port, upload_request(b"big.bin", b"\xab" * (2 << 20)))
        self.assertEqual(status, 500)
        self.assertEqual(harness.read_bytes(os.path.join(self.save, "big.bin")), older)
        self.assertEqual(sorted(os.listdir(self.save)), entries)
        # The unnamed spool file is gone with its blocks.
        self.assertTrue(harness.wait_until(lambda: free_blocks(self.save) == free),
                        (free_blocks(self.save), free))
        # The server goes on, and a file that fits is stored.
        self.assert_serving(lanpass, "after the full disk")
        reply = harness.upload(lanpass.port, "small.txt", b"fits\n")
        self.assertEqual(reply.status, 200)
        self.assertEqual(harness.read_bytes(os.path.join(self.save, "small.txt")), b"fits\n")
        self.assert_no_sanitizer_report(lanpass)

    def test_message_on_a_full_disk_fails_and_leaves_the_log_whole(self):
        lanpass = start(self.addCleanup, self.share, self.save)
        log = os.path.join(self.save, "message.txt")
        self.assertEqual(harness.post_form(lanpass.port, "/message", "data=before").status, 200)
        before = harness.read_bytes(log)
        filler = fill(self.save)

        # Longer than a page: it cannot fit in what is left of the log's last one.
        reply = harness.post_form(lanpass.port, "/message", "data=" + "full" * 2500)
        self.assertEqual(reply.status, 500)
        self.assertEqual(harness.read_bytes(log), before)

        os.remove(filler)
        self.assertEqual(harness.post_form(lanpass.port, "/message", "data=after").status, 200)
        lines = harness.read_bytes(log).split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines), 3)
        self.assertTrue(all(RECORD.match(line) for line in lines[:-1]), lines)
        self.assertTrue(lines[-2].endswith(b"  -->  after"))
        self.assert_no_sanitizer_report(lanpass)


class AbortedUploadTest(FaultTestCase):
    # Each row: (where the client stops, bytes of the file part sent before
    # it disconnects). The request announces 1 MiB of content in every row.
    ROWS = [
        ("within the request head", None),
        ("after the part's head", 0),
        ("within the content", 300 * 1024),
        ("just before the closing boundary", 1 << 20),
    ]

    def test_a_client_that_disconnects_mid_upload_stores_nothing(self):
        share = harness.make_temp_dir(self.addCleanup, "share")
        save = mount_tmpfs(self.addCleanup, "8m")
        older = b"the file before\n"
        harness.write_bytes(os.path.join(save, "cut.bin"), older)
        lanpass = start(self.addCleanup, share, save)
        entries = sorted(os.listdir(save))
        free = free_blocks(save)
        content = b"\xcd" * (1 << 20)
        request = upload_request(b"cut.bin", content)
        head, part = upload_head(b"cut.bin", 0)
        for label, sent in self.ROWS:
            with self.subTest(row=label):
                cut = len(head) // 2 if sent is None else len(head) + len(part) + sent
                with socket.create_connection((harness.HOST, lanpass.port), timeout=5) as sock:
                    sock.sendall(request[:cut])
                    harness.wait_read_by_server(sock)
                    # A reset, not an orderly end: the client is simply gone.
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.assertTrue(harness.wait_until(lambda: free_blocks(save) == free), label)
                self.assertEqual(sorted(os.listdir(save)), entries, label)
                self.assertEqual(harness.read_bytes(os.path.join(save, "cut.bin")), older, label)
                self.assertTrue(harness.wait_until(
                    lambda: not harness.held_files(lanpass.proc.pid, save)),
                    (label, harness.held_files(lanpass.proc.pid, save)))
                self.assert_serving(lanpass, label)
        self.assert_no_sanitizer_report(lanpass)

    def test_descriptors_return_to_their_count_after_many_aborted_uploads(self):
        share = harness.make_temp_dir(self.addCleanup, "share")
        save = harness.make_temp_dir(self.addCleanup, "save")
        lanpass = start(self.addCleanup, share, save)
        self.assert_serving(lanpass, "first")
        baseline = len(harness.held_files(lanpass.proc.pid))
        request = upload_request(b"many.bin", b"\xee" * (512 * 1024))
        for i in range(40):
            with socket.create_connection((harness.HOST, lanpass.port), timeout=5) as sock:
                sock.sendall(request[:len(request) - 1000 - i * 5000])
        self.assertTrue(
            harness.wait_until(lambda: len(harness.held_files(lanpass.proc.pid)) <= baseline),
            harness.held_files(lanpass.proc.pid))
        self.assertEqual(sorted(os.listdir(save)), ["message.txt"])
        self.assert_serving(lanpass, "after the aborted uploads")


class RemovedSaveFolderTest(FaultTestCase):
    # Each row: a request that needs the save folder; the file it leaves there
    # once the folder is made again, and that file's whole content (a pattern).
    NEEDS_THE_FOLDER = [
        ("an upload", lambda port: harness.upload(port, "new.txt", b"new\n"),
         "new.txt", re.escape(b"new\n")),
        ("a message", lambda port: harness.post_form(port, "/message", "data=back"),
         "message.txt", rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}  -->  [0-9.]+  -->  back\n"),
    ]

    def test_requests_that_need_the_save_folder_fail_until_it_is_made_again(self):
        share = harness.make_temp_dir(self.addCleanup, "share")
        harness.write_bytes(os.path.join(share, "shared.txt"), b"shared\n")
        parent = harness.make_temp_dir(self.addCleanup, "parent")
        save = os.path.join(parent, "save")
        lanpass = start(self.addCleanup, share, save)
        harness.write_bytes(os.path.join(save, "kept.txt"), b"kept\n")
        shutil.rmtree(save)

        # 500, and the folder is not made again behind the operator's back.
        for name, send, _, _ in self.NEEDS_THE_FOLDER:
            with self.subTest(row=name, folder="removed"):
                self.assertEqual(send(lanpass.port).status, 500)
                self.assertEqual(os.listdir(parent), [])
        # The rest goes on: the page, the sharing folder; the save folder's
        # files are simply not there.
        self.assertEqual(harness.request(lanpass.port, "GET", "/uploads/kept.txt").status, 404)
        reply = harness.request(lanpass.port, "GET", "/files/shared.txt")
        self.assertEqual((reply.status, reply.body), (200, b"shared\n"))
        reply = harness.request(lanpass.port, "GET", "/")
        self.assertEqual((reply.status, reply.text), (200, harness.expected_page(["shared.txt"])))
        self.assertEqual(os.listdir(parent), [])

        # The folder made again by hand is used again.
        os.makedirs(save)
        for name, send, path, content in self.NEEDS_THE_FOLDER:
            with self.subTest(row=name, folder="made again"):
                self.assertEqual(send(lanpass.port).status, 200)
                stored = harness.read_bytes(os.path.join(save, path))
                self.assertTrue(re.fullmatch(content, stored), stored)
        self.assertEqual(sorted(os.listdir(save)), ["message.txt", "new.txt"])
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())
        self.assert_no_sanitizer_report(lanpass)

    def test_folder_removed_during_an_upload_stores_nothing_anywhere(self):
        share = harness.make_temp_dir(self.addCleanup, "share")
        parent = harness.make_temp_dir(self.addCleanup, "parent")
        save = os.path.join(parent, "save")
        lanpass = start(self.addCleanup, share, save)
        request = upload_request(b"during.bin", b"\x11" * (1 << 20))
        half = len(request) // 2
        with socket.create_connection((harness.HOST, lanpass.port), timeout=10) as sock:
            sock.sendall(request[:half])
            # The upload is under way: its spool file is open in the folder.
            self.assertTrue(harness.wait_until(lambda: harness.held_files(lanpass.proc.pid, save)))
            shutil.rmtree(save)
            sock.sendall(request[half:])
            sock.shutdown(socket.SHUT_WR)
            reply = sock.makefile("rb").read()
        self.assertEqual(harness.split_reply(reply)[0], 500)
        self.assertEqual(os.listdir(parent), [])
        self.assert_serving(lanpass, "after the upload")

    def test_a_download_in_progress_survives_the_folder_removal(self):
        share = harness.make_temp_dir(self.addCleanup, "share")
        parent = harness.make_temp_dir(self.addCleanup, "parent")
        save = os.path.join(parent, "save")
        lanpass = start(self.addCleanup, share, save)
        content = os.urandom(32 << 20)
        harness.write_bytes(os.path.join(save, "long.bin"), content)
        with socket.create_connection((harness.HOST, lanpass.port), timeout=10) as sock:
            sock.sendall(b"GET /uploads/long.bin HTTP/1.1\r\nHost: lanhost\r\n"
                         b"Connection: close\r\n\r\n")
            reader = sock.makefile("rb")
            first = reader.read(65536)
            shutil.rmtree(save)
            raw = first + reader.read()
        status, _, body = harness.split_reply(raw)
        self.assertEqual(status, 200)
        self.assertTrue(body == content, "body of %d bytes differs" % len(body))
        self.assert_serving(lanpass, "after the download")


class SlowClientTest(FaultTestCase):
    IDLE = 300     # connections that send nothing at all
    TRICKLE = 30   # connections that send one byte of a request each second
    # The product closes a connection silent for 120 seconds. How the service
    # closes on inactivity is tested at its own level with a short timeout;
    # here the silent connections must outlast HOLD seconds (a short timeout
    # fails that), and the long test, run when LANPASS_LONG_TESTS=1, waits out
    # the real 120 seconds.
    IDLE_TIMEOUT = 120
    HOLD = 10

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def connect_many(self, port, count):
        sockets = []
        for _ in range(count):
            sock = socket.create_connection((harness.HOST, port), timeout=10)
            self.addCleanup(sock.close)
            sockets.append(sock)
        return sockets

    def start_trickling(self, sockets):
        """Sends one byte of a never-ending request head to each socket every
        second until the test ends."""
        stop = threading.Event()
        self.addCleanup(stop.set)
        request = b"GET /files/a.txt HTTP/1.1\r\nHost: lanhost\r\nX-Slow: " + b"s" * 10000

        def trickle_bytes():
            for byte in itertools.cycle(request[i:i + 1] for i in range(len(request))):
                for sock in sockets:
                    try:
                        sock.send(byte)
                    except OSError:
                        pass
                if stop.wait(1.0):
                    return
        threading.Thread(target=trickle_bytes, daemon=True).start()
        return stop

    def closed_by_server(self, sockets, wait):
        """The sockets among `sockets` the server has closed, waiting up to
        `wait` seconds for the first; the server never sends them data."""
        readable, _, _ = select.select(sockets, [], [], wait)
        for sock in readable:
            try:
                ended = sock.recv(1) == b""
            except ConnectionResetError:
                ended = True
            self.assertTrue(ended, "a silent connection received data")
        return readable

    def serve_while_held(self, lanpass, idle, seconds):
        """Requests files until `seconds` have passed or every connection in
        `idle` is closed; returns how many were served and the connections
        still open."""
        deadline = time.monotonic() + seconds
        served = 0
        open_idle = list(idle)
        while open_idle and time.monotonic() < deadline:
            reply = harness.request(lanpass.port, "GET", "/files/a.txt")
            self.assertEqual((reply.status, reply.body), (200, b"a\n"))
            served += 1
            for sock in self.closed_by_server(open_idle, 0.5):
                open_idle.remove(sock)
        return served, open_idle

    def finish(self, lanpass, trickle, stop, served, what):
        """No trickling connection was closed, clients were served, and the
        server still serves and reports nothing."""
        self.assertEqual(self.closed_by_server(trickle, 0), [],
                         "a trickling connection was closed")
        stop.set()
        self.assertGreater(served, 0)
        self.assert_serving(lanpass, what)
        self.assert_no_sanitizer_report(lanpass)

    def start_sharing_a_file(self):
        share = harness.make_temp_dir(self.addCleanup, "share")
        harness.write_bytes(os.path.join(share, "a.txt"), b"a\n")
        save = harness.make_temp_dir(self.addCleanup, "save")
        return start(self.addCleanup, share, save)

    def test_silent_and_trickling_connections_do_not_stop_new_clients(self):
        lanpass = self.start_sharing_a_file()
        idle = self.connect_many(lanpass.port, self.IDLE)
        trickle = self.connect_many(lanpass.port, self.TRICKLE)
        stop = self.start_trickling(trickle)
        # While they are all held, new clients are served; none of the silent
        # connections is closed this early.
        served, open_idle = self.serve_while_held(lanpass, idle, self.HOLD)
        self.assertEqual(len(open_idle), self.IDLE,
                         "silent connections closed within %ds" % self.HOLD)
        self.finish(lanpass, trickle, stop, served, "after the slow clients")

    @unittest.skipUnless(os.environ.get("LANPASS_LONG_TESTS") == "1",
                         "waits out the 120 s idle timeout; set LANPASS_LONG_TESTS=1")
    def test_silent_connections_are_closed_after_120_seconds(self):
        lanpass = self.start_sharing_a_file()
        idle = self.connect_many(lanpass.port, 10)
        trickle = self.connect_many(lanpass.port, 2)
        stop = self.start_trickling(trickle)
        early = self.IDLE_TIMEOUT - 5
        served, open_idle = self.serve_while_held(lanpass, idle, early)
        self.assertEqual(len(open_idle), len(idle), "silent connections closed within %ds" % early)
        more, open_idle = self.serve_while_held(lanpass, idle, 35)
        served += more
        self.assertEqual(open_idle, [], "silent connections still open after %ds" %
                         (self.IDLE_TIMEOUT + 30))
        self.finish(lanpass, trickle, stop, served, "after the idle timeout")


class ConnectionBoundTest(FaultTestCase):
    """With few descriptors the bound on connections is reached in a few
    hundred: the connections taken go on being served (a download needs a
    descriptor of its own), the others are refused, the log says so once per
    episode, and the server takes new connections again when some close."""

    OPEN_FILES = 256
    ATTEMPTS = 300          # more connections than the process has descriptors
    BIG = 200 * 1024        # over the size answered from memory: sent from the file
    BOUND_LINE = "new connections are refused"

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def get(self, sock, path):
        """One keep-alive GET on `sock`: (status, body), or None when the
        connection was closed or reset without an answer."""
        try:
            sock.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: lanhost\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    return None
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
            while len(body) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    return None
                body += chunk
            return int(head.split()[1]), body
        except (ConnectionResetError, BrokenPipeError):
            return None

    def fill(self, port, count):
        """Opens `count` connections one after the other, one GET each;
        returns the answered ones and, in order, whether each was answered
        (False: closed or reset without an answer)."""
        answered, outcomes = [], []
        for _ in range(count):
            sock = socket.create_connection((harness.HOST, port), timeout=5)
            self.addCleanup(sock.close)
            reply = self.get(sock, b"/files/a.txt")
            outcomes.append(reply is not None)
            if reply is None:
                sock.close()
            else:
                self.assertEqual(reply, (200, b"a\n"))
                answered.append(sock)
        return answered, outcomes

    def open_connections(self, lanpass):
        """The sockets the server holds, its listening socket left out."""
        return len([target for target in harness.held_files(lanpass.proc.pid)
                    if target.startswith("socket:")]) - 1

    def bound_lines(self, lanpass):
        return [line for line in lanpass.stderr.splitlines() if self.BOUND_LINE in line]

    def test_at_the_bound_taken_connections_are_served_and_new_ones_refused(self):
        share = harness.make_temp_dir(self.addCleanup, "share")
        harness.write_bytes(os.path.join(share, "a.txt"), b"a\n")
        big = bytes(range(256)) * (self.BIG // 256)
        harness.write_bytes(os.path.join(share, "big.bin"), big)
        save = harness.make_temp_dir(self.addCleanup, "save")
        lanpass = start(self.addCleanup, share, save, open_files=self.OPEN_FILES)

        held, outcomes = self.fill(lanpass.port, self.ATTEMPTS)
        bound = len(held)
        self.assertTrue(10 < bound < self.OPEN_FILES, bound)
        # Refusals begin at the bound, and only there: every connection
        # before it is answered, every one after it refused.
        self.assertEqual(outcomes, [True] * bound + [False] * (self.ATTEMPTS - bound))
        # The line names the bound and what set it (the log is written a
        # moment after the refusal: wait for it, then hold the count).
        harness.wait_until(lambda: self.bound_lines(lanpass))
        lines = self.bound_lines(lanpass)
        self.assertEqual(len(lines), 1, lanpass.describe())
        self.assertIn("(bound %d, set by the open-file limit)" % bound, lines[0])
        # Every connection taken is served again, with a file sent from its
        # own descriptor.
        for index, sock in enumerate(held):
            self.assertEqual(self.get(sock, b"/files/big.bin"), (200, big), "connection %d" % index)
        self.assertEqual(len(self.bound_lines(lanpass)), 1, lanpass.describe())
        self.assertNotIn("Too many open files", lanpass.stderr)

        # Half of them close: once the server has let go of them, new
        # connections are taken again, by themselves, up to the bound.
        for sock in held[:bound // 2]:
            sock.close()
        left = bound - bound // 2
        self.assertTrue(harness.wait_until(lambda: self.open_connections(lanpass) == left),
                        (self.open_connections(lanpass), left))

        # Reaching the bound again is a new episode, with a line of its own.
        more, outcomes = self.fill(lanpass.port, bound)
        # The library counts a connection out a moment after closing its
        # socket, so a refusal may come early; the count taken is exact.
        self.assertEqual(len(more), bound // 2, outcomes)
        harness.wait_until(lambda: len(self.bound_lines(lanpass)) >= 2)
        self.assertEqual(len(self.bound_lines(lanpass)), 2, lanpass.describe())
        for sock in held[bound // 2:] + more:
            self.assertEqual(self.get(sock, b"/files/a.txt"), (200, b"a\n"))
        self.assertTrue(lanpass.running())
        self.assert_no_sanitizer_report(lanpass)


class InterruptDuringDownloadTest(FaultTestCase):
    def test_interrupt_during_a_stalled_download_exits_0_at_once(self):
        share = harness.make_temp_dir(self.addCleanup, "share")
        big = os.path.join(share, "big.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)  # 1 GiB, sparse
        save = harness.make_temp_dir(self.addCleanup, "save")
        lanpass = start(self.addCleanup, share, save)
        with socket.create_connection((harness.HOST, lanpass.port), timeout=10) as sock:
            sock.sendall(b"GET /files/big.bin HTTP/1.1\r\nHost: lanhost\r\n\r\n")
            self.assertTrue(sock.recv(65536).startswith(b"HTTP/1.1 200 "))
            # The client stops reading: the download stalls in the middle.
            lanpass.interrupt()
            # Held up by nothing: the stalled download would never end alone.
            self.assertEqual(lanpass.wait(), 0)
        self.assertTrue(harness.connect_refused(harness.HOST, lanpass.port))
        self.assert_no_sanitizer_report(lanpass)


if __name__ == "__main__":
    unittest.main()
