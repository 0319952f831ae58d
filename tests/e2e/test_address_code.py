"""The QR code of the address under the HTTP service's start notice: drawn
only when standard error is a terminal, and readable by a QR decoder
(zbarimg) from an image rebuilt from the printed half blocks."""

import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import time
import unittest
import zlib

import harness
from harness import HOST


def setUpModule():
    harness.check_environment()


COLOURS = "\x1b[30;107m"  # black on bright white, set by the block itself
RESET = "\x1b[0m"
# Each character cell: (upper module dark, lower module dark).
CELLS = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}
QUIET_ZONE = 2
PIXELS = 8             # per module in the rebuilt image
TERMINAL_MARGIN = 6    # modules of dark terminal background around the block
NOTICE = re.compile(r"http: serving on (http://\S+) \(press Ctrl\+C to stop\)")

ARTIFACTS = os.environ.get("LANPASS_ARTIFACTS") or os.path.join(
    os.path.dirname(os.path.abspath(harness.BIN or ".")), "e2e")


def read_until(fd, wanted, timeout=harness.START_TIMEOUT):
    """Bytes read from `fd` until they contain `wanted` (a compiled bytes
    pattern); AssertionError after `timeout`."""
    data = b""
    deadline = time.monotonic() + timeout
    while not wanted.search(data):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no %r within %ss in %r" % (wanted.pattern, timeout, data))
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the other side closed
                chunk = b""
            if not chunk:
                raise AssertionError("terminal closed before %r in %r" % (wanted.pattern, data))
            data += chunk
    return data


def block_modules(lines):
    """The module rows drawn by half-block lines (two rows per line)."""
    rows = []
    for line in lines:
        if not (line.startswith(COLOURS) and line.endswith(RESET)):
            raise AssertionError("not a block line: %r" % line)
        cells = line[len(COLOURS):-len(RESET)]
        unknown = set(cells) - set(CELLS)
        if unknown:
            raise AssertionError("unexpected characters %r in %r" % (unknown, line))
        rows.append([CELLS[c][0] for c in cells])
        rows.append([CELLS[c][1] for c in cells])
    return rows


def write_png(path, modules, margin):
    """A greyscale PNG: each module PIXELS square, dark modules black on
    white, inside `margin` modules of dark grey (a dark terminal theme)."""
    width = len(modules[0]) + 2 * margin
    height = len(modules) + 2 * margin
    raw = bytearray()
    for y in range(height):
        row = bytearray()
        for x in range(width):
            inside = margin <= y < height - margin and margin <= x < width - margin
            if inside:
                value = 0 if modules[y - margin][x - margin] else 255
            else:
                value = 40
            row += bytes([value]) * PIXELS
        for _ in range(PIXELS):
            raw += b"\x00" + row

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width * PIXELS, height * PIXELS, 8, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))


class AddressCodeTest(unittest.TestCase):
    def start(self, stdout, stderr):
        """The binary serving on a new port, standard input a pipe."""
        port = harness.next_port()
        home = harness.make_home(self.addCleanup)
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        proc = subprocess.Popen([harness.BIN, "-p", str(port), "-dir", "save", "-s", "save"], cwd=cwd,
                                env=harness.child_env(home), stdin=subprocess.PIPE,
                                stdout=stdout, stderr=stderr)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait(harness.EXIT_TIMEOUT)
            proc.stdin.close()
            if proc.stdout is not None:
                proc.stdout.close()
        self.addCleanup(stop)
        return proc, port

    def wait_and_request(self, proc, port):
        """Waits for the port, then makes one request, so that its log line
        follows whatever the start notice printed."""
        deadline = time.monotonic() + harness.START_TIMEOUT
        while True:
            self.assertIsNone(proc.poll(), "lanpass ended before serving")
            try:
                socket.create_connection((HOST, port), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "nothing accepts on port %d" % port)
                time.sleep(0.02)
        self.assertEqual(harness.request(port, "GET", "/").status, 200)

    def stop(self, proc):
        proc.send_signal(2)
        self.assertEqual(proc.wait(harness.EXIT_TIMEOUT), 0)

    def test_code_on_a_terminal_decodes_to_the_address(self):
        zbarimg = shutil.which("zbarimg")
        self.assertIsNotNone(zbarimg, "zbarimg (zbar-tools) is needed")
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc, port = self.start(subprocess.PIPE, slave)
        os.close(slave)
        self.wait_and_request(proc, port)
        text = read_until(master, re.compile(rb'"GET / HTTP/1.1" 200')).decode("utf-8")
        self.stop(proc)
        # standard output is what it always is
        env = harness.child_env("unused")
        self.assertEqual(proc.stdout.read().decode("utf-8"),
                         harness.clear_output(env) + "\n" + harness.banner(port, "save", "save") +
                         harness.HYPHENS + harness.announcement(HOST, port) + harness.STOP_HINT)
        lines = text.replace("\r\n", "\n").split("\n")

        # the notice, then the block, then the request's line
        notice = NOTICE.fullmatch(lines[0])
        self.assertIsNotNone(notice, lines[0])
        address = notice.group(1)
        self.assertEqual(address, "http://%s:%d/" % (HOST, port))
        block = [line for line in lines[1:] if line.startswith(COLOURS)]
        self.assertEqual(lines[1:1 + len(block)], block)
        self.assertRegex(lines[1 + len(block)], r'^127\.0\.0\.1 - - \[.*\] "GET / HTTP/1.1" 200$')

        modules = block_modules(block)
        size = len(modules[0])
        self.assertTrue(all(len(row) == size for row in modules))
        # a square symbol of 21 + 4k modules inside its quiet zone; an odd
        # height leaves one light row below
        symbol = size - 2 * QUIET_ZONE
        self.assertEqual((symbol - 21) % 4, 0, symbol)
        self.assertIn(len(modules), (size, size + 1))
        for y, row in enumerate(modules):
            outside = y < QUIET_ZONE or y >= QUIET_ZONE + symbol
            light = row if outside else row[:QUIET_ZONE] + row[-QUIET_ZONE:]
            self.assertFalse(any(light), "quiet zone row %d" % y)

        os.makedirs(ARTIFACTS, exist_ok=True)
        image = os.path.join(ARTIFACTS, "address-qr.png")
        write_png(image, modules, TERMINAL_MARGIN)
        result = subprocess.run([zbarimg, "--raw", "-q", image], capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode("utf-8"), address + "\n")

    def test_no_code_when_standard_error_is_a_file(self):
        # standard input and output on a terminal, standard error in a file
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        folder = harness.make_temp_dir(self.addCleanup, "log")
        log = os.path.join(folder, "stderr.txt")
        with open(log, "wb") as stderr:
            proc, port = self.start(slave, stderr)
        os.close(slave)
        self.wait_and_request(proc, port)
        read_until(master, re.compile(re.escape(harness.STOP_HINT.replace("\n", "\r\n").encode())))
        deadline = time.monotonic() + harness.HTTP_TIMEOUT
        while b'"GET / HTTP/1.1" 200' not in harness.read_bytes(log):
            self.assertLess(time.monotonic(), deadline, harness.read_bytes(log))
            time.sleep(0.02)
        self.stop(proc)
        lines = harness.read_bytes(log).decode("utf-8").split("\n")
        self.assertEqual(lines[0], "http: serving on http://%s:%d/ (press Ctrl+C to stop)" %
                         (HOST, port))
        self.assertRegex(lines[1], r'^127\.0\.0\.1 - - \[.*\] "GET / HTTP/1.1" 200$')
        self.assertEqual(lines[2:], [""])


if __name__ == "__main__":
    unittest.main()
