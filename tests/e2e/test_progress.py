"""Long transfers as the operator sees them: on a terminal, a status line
below the log, never wider than the terminal, gone when they end; on a pipe,
the log lines alone. Each transfer's log line says what moved."""

import fcntl
import os
import pty
import re
import socket
import struct
import subprocess
import termios
import threading
import time
import unicodedata
import unittest

import harness
from harness import HOST

COLUMNS = 80
RATE = 8 * 1024 * 1024          # bytes a second, each way
UPLOAD_NAME = "假期视频 from the phone.mp4"
ERASE = "\r\x1b[K"
REQUEST_LINE = re.compile(r'^127\.0\.0\.1 - - \[[^]]*\] "(\S+) (\S+) HTTP/1\.1" (\d+)(.*)$')


def setUpModule():
    harness.check_environment()


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class Screen:
    """What the terminal shows, from the bytes written to it: whole lines,
    and every status line drawn below them (text written after an erase and
    not ended by a line feed)."""

    def __init__(self, data):
        self.lines = []
        self.statuses = []
        current = ""
        for piece in re.split(r"(\r\x1b\[K|\r?\n)", data):
            if piece == ERASE:
                if current:
                    self.statuses.append(current)
                current = ""
            elif piece in ("\n", "\r\n"):
                self.lines.append(current)
                current = ""
            else:
                current += piece
        self.bottom = current  # what stays on the last line


def paced_send(sock, total, head, chunk=256 * 1024):
    """Sends `head`, then `total` bytes of a file part at about RATE."""
    sock.sendall(head)
    start = time.monotonic()
    sent = 0
    while sent < total:
        piece = min(chunk, total - sent)
        sock.sendall(b"v" * piece)
        sent += piece
        ahead = start + sent / RATE - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)  # pacing the client, not waiting for the server


def upload(port, size, name=UPLOAD_NAME):
    """A multipart upload of `size` bytes, sent at about RATE; the status."""
    boundary = harness.BOUNDARY
    before = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
    after = ("\r\n--%s--\r\n" % boundary).encode()
    head = ("POST / HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
            % (HOST, port, boundary, len(before) + size + len(after))).encode()
    with socket.create_connection((HOST, port), timeout=harness.HTTP_TIMEOUT) as sock:
        paced_send(sock, size, head + before)
        sock.sendall(after)
        return harness.split_reply(harness.read_to_close(sock))[0]  # the status


def paced_download(port, path, size):
    """Downloads `path`, reading at about RATE; the bytes of the body."""
    request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
               % (path, HOST, port)).encode()
    with socket.create_connection((HOST, port), timeout=harness.HTTP_TIMEOUT) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.sendall(request)
        data = bytearray()
        start = time.monotonic()
        while True:
            chunk = sock.recv(64 * 1024)
            if not chunk:
                break
            data.extend(chunk)
            ahead = start + len(data) / RATE - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
    return bytes(data).split(b"\r\n\r\n", 1)[1]


class ProgressTest(unittest.TestCase):
    def start(self, stderr, cwd):
        port = harness.next_port()
        home = harness.make_home(self.addCleanup)
        proc = subprocess.Popen([harness.BIN, "-p", str(port), "-dir", "save", "-s", "save"],
                                cwd=cwd, env=harness.child_env(home), stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=stderr)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait(harness.EXIT_TIMEOUT)
            proc.stdin.close()
        self.addCleanup(stop)
        self.assertTrue(harness.wait_until(lambda: self.accepts(port), harness.START_TIMEOUT))
        return proc, port

    @staticmethod
    def accepts(port):
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return True
        except OSError:
            return False

    def transfers(self, cwd, port, upload_size, download_size, between=None):
        """An upload and a download at once, both paced; the download starts
        once `between()` has returned, if given. Checks their results."""
        results = {}
        threads = [
            threading.Thread(target=lambda: results.__setitem__(
                "upload", upload(port, upload_size))),
            threading.Thread(target=lambda: results.__setitem__(
                "download", paced_download(port, "/files/movie.mkv", download_size))),
        ]
        threads[0].start()
        if between is not None:
            between()
        threads[1].start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(results["upload"], 200)
        self.assertEqual(len(results["download"]), download_size)
        self.assertEqual(os.path.getsize(os.path.join(cwd, "save", UPLOAD_NAME)), upload_size)

    def assert_request_lines(self, lines, upload_size, download_size):
        moved = {}
        for line in lines:
            match = REQUEST_LINE.match(line)
            if match:
                moved[(match.group(1), match.group(2))] = match.group(4)
        self.assertRegex(moved[("POST", "/")],
                         r"^ %.1f MiB in \d+\.\d s$" % (upload_size / 2**20))
        self.assertRegex(moved[("GET", "/files/movie.mkv")],
                         r"^ %.1f MiB in \d+\.\d s$" % (download_size / 2**20))

    def test_a_terminal_shows_a_status_line_that_fits_and_goes(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        os.mkdir(os.path.join(cwd, "save"))
        # The download outlasts the upload, so that each shows alone too.
        download_size = 80 * 2**20
        harness.write_bytes(os.path.join(cwd, "save", "movie.mkv"), b"m" * download_size)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
        proc, port = self.start(slave, cwd)
        os.close(slave)
        received = bytearray()
        done = threading.Event()

        def read_terminal():
            while not done.is_set():
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                received.extend(chunk)
        reader = threading.Thread(target=read_terminal, daemon=True)
        reader.start()

        upload_size = 64 * 2**20

        def upload_shown():
            # The upload is the longest-running transfer: the download starts
            # once the upload shows on its own.
            self.assertTrue(harness.wait_until(
                lambda: "upload 假" in bytes(received).decode("utf-8", "replace"), 10))
        self.transfers(cwd, port, upload_size, download_size, between=upload_shown)
        # The status line is erased once no transfer is left.
        self.assertTrue(harness.wait_until(
            lambda: Screen(bytes(received).decode("utf-8", "replace")).bottom == "" and
            "/files/movie.mkv" in bytes(received).decode("utf-8", "replace"), 5))
        proc.send_signal(2)
        self.assertEqual(proc.wait(harness.EXIT_TIMEOUT), 0)
        done.set()
        screen = Screen(bytes(received).decode("utf-8", "replace"))

        self.assertTrue(screen.statuses, "no status line was drawn")
        for status in screen.statuses:
            self.assertLessEqual(width(status), COLUMNS - 1, status)
            self.assertRegex(status, r"(upload|download) .*\d+%.*/s")
        both = [s for s in screen.statuses if s.startswith("2 transfers, ")]
        self.assertTrue(both, screen.statuses)
        self.assertTrue(any("upload 假" in s for s in screen.statuses), screen.statuses)
        self.assertTrue(any("download /files/movie.mkv" in s for s in screen.statuses),
                        screen.statuses)
        # Log lines are whole: none holds a status line's text.
        for line in screen.lines:
            self.assertNotIn("transfers, ", line)
            self.assertFalse(line.startswith(("upload ", "download ")), line)
        self.assert_request_lines(screen.lines, upload_size, download_size)
        self.assertEqual(screen.bottom, "")

    def test_a_pipe_gets_the_log_lines_alone(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        os.mkdir(os.path.join(cwd, "save"))
        download_size = 12 * 2**20
        harness.write_bytes(os.path.join(cwd, "save", "movie.mkv"), b"m" * download_size)
        proc, port = self.start(subprocess.PIPE, cwd)
        self.addCleanup(proc.stderr.close)
        upload_size = 16 * 2**20
        self.transfers(cwd, port, upload_size, download_size)
        proc.send_signal(2)
        self.assertEqual(proc.wait(harness.EXIT_TIMEOUT), 0)
        text = proc.stderr.read().decode("utf-8")
        self.assertNotIn("\r", text)
        self.assertNotIn("\x1b", text)
        self.assert_request_lines(text.splitlines(), upload_size, download_size)


if __name__ == "__main__":
    unittest.main()
