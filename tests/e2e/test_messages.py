"""Text messages: the form field, the log record and its time stamp, the
answer, a log that is deleted or replaced, a save folder that vanishes, the
listing order after a message, and many messages at once."""

import datetime
import os
import re
import threading
import time
import unittest

import harness
from harness import Lanpass, post_form, request

# The address the tests' requests come from: neither the one the system
# would pick (127.0.0.1) nor the server's own.
CLIENT = "127.0.0.3"

# A record: time stamp, separator, address, separator, then the text.
STAMP = r"(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}):(\d{3})"
RECORD_HEAD = STAMP + r"  -->  127\.0\.0\.3  -->  "
ZONE = datetime.timezone(datetime.timedelta(seconds=harness.TZ_OFFSET_SECONDS))
URLENCODED = "application/x-www-form-urlencoded"


def setUpModule():
    harness.check_environment()


def stamp_ms(match):
    """Milliseconds since the epoch of a matched stamp, read in the zone the
    program was given."""
    year, month, day, hour, minute, second, millis = (int(g) for g in match.groups()[:7])
    local = datetime.datetime(year, month, day, hour, minute, second, tzinfo=ZONE)
    return int(local.timestamp()) * 1000 + millis


class MessageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cwd = harness.make_temp_dir(cls.addClassCleanup, "cwd")
        os.mkdir(os.path.join(cwd, "share"))
        cls.lanpass = Lanpass.serving(cls.addClassCleanup, ["-dir", "save", "-s", "share"],
                                      cwd=cwd)
        cls.port = cls.lanpass.port
        cls.log = cls.lanpass.path("save", "message.txt")

    def send_and_read_record(self, path, body, content_type, source=CLIENT):
        """Posts, checks that exactly one record was appended and returns
        (answer, record text after the second separator, stamp match)."""
        before = harness.read_bytes(self.log)
        reply = post_form(self.port, path, body, content_type, source)
        after = harness.read_bytes(self.log)
        self.assertTrue(after.startswith(before))
        record = after[len(before):].decode("utf-8")
        match = re.match(STAMP + "  -->  " + re.escape(source) + "  -->  ", record)
        self.assertIsNotNone(match, record)
        self.assertTrue(record.endswith("\n"), record)
        return reply, record[match.end():-1], match

    # Each row: name, request path, body, content type, the text expected.
    ROWS = [
        ("plus and escapes", "/message", "data=hello+world%21+%2B1", URLENCODED,
         "hello world! +1"),
        ("escaped Chinese", "/message", "data=%E4%BD%A0%E5%A5%BD+%E4%B8%96%E7%95%8C",
         URLENCODED, "你好 世界"),
        ("raw UTF-8", "/message", "data=中文消息", URLENCODED, "中文消息"),
        ("missing field", "/message", "other=1", URLENCODED, "None"),
        ("no body", "/message", "", URLENCODED, "None"),
        ("duplicate fields", "/message", "data=first&data=second", URLENCODED, "first"),
        ("empty text", "/message", "data=", URLENCODED, ""),
        ("markup", "/message", "data=%3Cb+class%3D%22x%22%3E%27a%27+%26amp%3B%3C%2Fb%3E",
         URLENCODED, "<b class=\"x\">'a' &amp;</b>"),
        ("line break", "/message", "data=line1%0Aline2", URLENCODED, "line1\nline2"),
        ("separator inside", "/message", "data=a++--%3E++b", URLENCODED, "a  -->  b"),
        ("query string ignored", "/message?data=query", "other=1", URLENCODED, "None"),
        ("body wins over query", "/message?data=query", "data=body", URLENCODED, "body"),
        ("multipart", "/message", harness.multipart([("data", None, "多部分 text".encode())])[0],
         harness.multipart([])[1], "多部分 text"),
        ("multipart duplicate", "/message",
         harness.multipart([("x", None, b"1"), ("data", None, b"one"),
                            ("data", None, b"two")])[0],
         harness.multipart([])[1], "one"),
        ("multipart without data", "/message", harness.multipart([("x", None, b"1")])[0],
         harness.multipart([])[1], "None"),
        ("one-character boundary", "/message",
         harness.multipart([("data", None, b"short")], boundary="z")[0],
         "multipart/form-data; boundary=z", "short"),
        ("escape left open", "/message", "data=discount+50%", URLENCODED, "discount 50%"),
        ("raw CRLF", "/message", "data=line1\r\nline2", URLENCODED, "line1\r\nline2"),
    ]

    def test_messages_are_recorded_and_confirmed(self):
        for name, path, body, content_type, text in self.ROWS:
            with self.subTest(row=name):
                reply, recorded, _ = self.send_and_read_record(path, body, content_type)
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.headers["Content-Type"], "text/html; charset=utf-8")
                self.assertEqual(recorded, text)
                self.assertEqual(reply.text, harness.message_answer(text))
        # the handler prints nothing on the console
        self.assertEqual(self.lanpass.stdout, self.lanpass.startup_text("share", "save"))

    def test_address_is_the_peer_of_the_connection(self):
        for source in ["127.0.0.2", "127.0.0.1", "127.0.0.4"]:
            with self.subTest(source=source):
                _, text, _ = self.send_and_read_record(
                    "/message", "data=from", URLENCODED, source)
                self.assertEqual(text, "from")
        # a forwarding header changes nothing
        reply = request(self.port, "POST", "/message", b"data=x",
                        {"Content-Type": URLENCODED, "X-Forwarded-For": "10.1.2.3"},
                        source=CLIENT)
        self.assertEqual(reply.status, 200)
        last = harness.read_bytes(self.log).decode("utf-8").split("\n")[-2]
        self.assertRegex(last, "^" + RECORD_HEAD + "x$")

    def test_time_stamp_is_local_time_of_the_request(self):
        for _ in range(3):
            before_ms = int(time.time() * 1000)
            _, _, match = self.send_and_read_record("/message", "data=t", URLENCODED)
            after_ms = int(time.time() * 1000)
            self.assertTrue(before_ms <= stamp_ms(match) <= after_ms,
                            (before_ms, match.group(0), after_ms))

    def test_a_deleted_log_is_created_again(self):
        os.remove(self.log)
        reply = post_form(self.port, "/message", "data=again", source=CLIENT)
        self.assertEqual(reply.status, 200)
        content = harness.read_bytes(self.log).decode("utf-8")
        self.assertRegex(content, "^" + RECORD_HEAD + "again\n$")


class LogThatIsNotARegularFileTest(unittest.TestCase):
    """A message.txt that links to /dev/null, or a FIFO another program
    reads, takes messages like a file."""

    def serve_with_log(self, make_log):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        os.mkdir(os.path.join(cwd, "share"))
        os.mkdir(os.path.join(cwd, "save"))
        make_log(os.path.join(cwd, "save", "message.txt"))
        return Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "share"], cwd=cwd)

    def test_a_link_to_dev_null(self):
        lanpass = self.serve_with_log(lambda path: os.symlink("/dev/null", path))
        reply = post_form(lanpass.port, "/message", "data=gone", source=CLIENT)
        self.assertEqual((reply.status, reply.text), (200, harness.message_answer("gone")))
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())

    def test_a_fifo_read_by_another_program(self):
        lanpass = self.serve_with_log(os.mkfifo)
        received = []
        # The reader's open waits for the server's, its read for the close.
        # A daemon thread: when the server never opens the FIFO, the test
        # fails instead of the suite waiting for the reader at its exit.
        reader = threading.Thread(target=lambda: received.append(
            harness.read_bytes(lanpass.path("save", "message.txt"))), daemon=True)
        reader.start()
        reply = post_form(lanpass.port, "/message", "data=piped", source=CLIENT)
        reader.join(harness.HTTP_TIMEOUT)
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(len(received), 1)
        self.assertRegex(received[0].decode("utf-8"), "^" + RECORD_HEAD + "piped\n$")
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())


class LogInTheListingTest(unittest.TestCase):
    def test_message_log_moves_to_the_top_after_a_message(self):
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "box", "-s", "box"])
        box = lanpass.path("box")
        for offset, name in enumerate(["a.txt", "message.txt", "b.txt"]):
            harness.write_bytes(os.path.join(box, name), b"",
                                1_500_000_000_000_000_000 + offset * 1_000_000_000)
        page = request(lanpass.port, "GET", "/").text
        self.assertEqual(page, harness.expected_page(["b.txt", "message.txt", "a.txt"]))
        self.assertEqual(post_form(lanpass.port, "/message", "data=top").status, 200)
        page = request(lanpass.port, "GET", "/").text
        self.assertEqual(page, harness.expected_page(["message.txt", "b.txt", "a.txt"]))
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())

    def test_uploaded_message_log_takes_later_records(self):
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "box", "-s", "box"])
        uploaded = "uploaded log\n".encode()
        self.assertEqual(harness.upload(lanpass.port, "message.txt", uploaded).status, 200)
        self.assertEqual(harness.read_bytes(lanpass.path("box", "message.txt")), uploaded)
        reply = post_form(lanpass.port, "/message", "data=after", source=CLIENT)
        self.assertEqual(reply.status, 200)
        content = harness.read_bytes(lanpass.path("box", "message.txt")).decode("utf-8")
        self.assertRegex(content, "^uploaded log\n" + RECORD_HEAD + "after\n$")
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())


class ConcurrentMessagesTest(unittest.TestCase):
    THREADS = 50
    PER_THREAD = 40

    def send_all(self, port, worker, failures):
        """One keep-alive connection sending PER_THREAD messages."""
        conn = harness.connect(port, CLIENT)
        try:
            for i in range(self.PER_THREAD):
                text = "worker%02d-message%02d %s" % (worker, i, "长文本" * 20)
                reply = request(port, "POST", "/message",
                                ("data=" + text).encode("utf-8"),
                                {"Content-Type": URLENCODED}, connection=conn)
                if reply.status != 200 or reply.text != harness.message_answer(text):
                    failures.append((worker, i, reply))
        except OSError as error:
            failures.append((worker, "connection", error))
        finally:
            conn.close()

    def test_concurrent_messages_stay_whole_and_are_each_recorded_once(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        os.mkdir(os.path.join(cwd, "share"))
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "share"], cwd=cwd)
        failures = []
        threads = [threading.Thread(target=self.send_all, args=(lanpass.port, w, failures),
                                    daemon=True) for w in range(self.THREADS)]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 60
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        self.assertFalse(any(t.is_alive() for t in threads), "senders did not finish")
        self.assertEqual(failures, [])
        lines = harness.read_bytes(lanpass.path("save", "message.txt")).decode().split("\n")
        self.assertEqual(lines[-1], "")
        texts = []
        for line in lines[:-1]:
            match = re.match(RECORD_HEAD + "(.*)$", line)
            self.assertIsNotNone(match, line)
            texts.append(match.group(8))
        expected = ["worker%02d-message%02d %s" % (w, i, "长文本" * 20)
                    for w in range(self.THREADS) for i in range(self.PER_THREAD)]
        self.assertEqual(sorted(texts), sorted(expected))
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())


if __name__ == "__main__":
    unittest.main()
