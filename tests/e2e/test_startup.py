"""Start-up and command line: help, option errors, accepted port spellings,
the banner and the hyphen line, and the page template file index.html."""

import os
import subprocess
import unittest

import harness
from harness import Lanpass


def setUpModule():
    harness.check_environment()


def entries(folder):
    return sorted(os.listdir(folder))


class HelpTest(unittest.TestCase):
    # Each row: the arguments. All show the help and end with status 0.
    ROWS = [
        ["-h"],
        ["--h"],
        ["--help"],
        ["-h", "-p", "80x"],  # the first help request ends the parsing
    ]

    def test_help_is_shown_after_index_html_and_before_anything_else(self):
        for args in self.ROWS:
            with self.subTest(args=args):
                lanpass = Lanpass(self.addCleanup, args)
                status = lanpass.wait()
                out = lanpass.stdout
                self.assertEqual(status, 0, lanpass.describe())
                self.assertTrue(out.startswith(lanpass.clear_text() + "\n"), out)
                self.assertIn(harness.usage_line(harness.BIN) + "\n", out)
                self.assertIn(harness.description(harness.BIN), out)
                for help_text in (harness.PORT_HELP, harness.STATIC_HELP,
                                  harness.SHARING_HELP):
                    self.assertIn(help_text, out)
                for placeholder in ("PORT", "STATICDIRECTORY", "SHARINGDIRECTORY"):
                    self.assertIn(placeholder, out)
                self.assertNotIn("【Morvane】", out)
                self.assertNotIn(harness.HYPHENS, out)
                self.assertNotIn(harness.usage_line(harness.BIN), lanpass.stderr)
                # index.html written; nothing else created
                self.assertEqual(entries(lanpass.cwd), ["index.html"])
                self.assertEqual(harness.read_bytes(lanpass.path("index.html")),
                                 harness.INDEX.encode("utf-8"))
                self.assertEqual(entries(lanpass.home), [".config"])


class OptionErrorTest(unittest.TestCase):
    # Each row: arguments that the parser must refuse.
    ROWS = [
        ["-p", "80x"],          # trailing letters
        ["-p", "0x10"],         # hexadecimal form
        ["-p", "1.5"],          # fraction
        ["-p", ""],             # empty text
        ["-p"],                 # missing value
        ["-po"],                # "-p" with value "o", or a prefix of "-port"
        ["-x"],                 # unknown option
        ["extra"],              # positional argument
        ["-p", "8001", "extra"],
        ["-dir", "-s", "x"],    # a value that looks like an option is not taken
        ["-p", "80x", "-h"],    # the error comes first
    ]

    def test_error_goes_to_stderr_with_status_2_and_nothing_created(self):
        for args in self.ROWS:
            with self.subTest(args=args):
                lanpass = Lanpass(self.addCleanup, args)
                status = lanpass.wait()
                self.assertEqual(status, 2, lanpass.describe())
                # only the clear and the empty line come before the parsing
                self.assertEqual(lanpass.stdout, lanpass.clear_text() + "\n")
                lines = lanpass.stderr.splitlines()
                usage = harness.usage_line(harness.BIN)
                self.assertTrue(any(usage in line for line in lines), lanpass.stderr)
                others = [line for line in lines if line.strip() and usage not in line]
                self.assertTrue(others, "no error line: %r" % lanpass.stderr)
                self.assertEqual(entries(lanpass.cwd), ["index.html"])
                self.assertEqual(entries(lanpass.home), [".config"])


def fullwidth(text):
    return "".join(chr(ord(c) - ord("0") + 0xFF10) for c in text)


class AcceptedPortTest(unittest.TestCase):
    # Each row: a name and how the port is written on the command line.
    ROWS = [
        ("separate value", lambda p: ["-p", str(p)]),
        ("spaces around", lambda p: ["-p", " %d " % p]),
        ("leading zero, equals sign", lambda p: ["-p=0%d" % p]),
        ("plus sign", lambda p: ["--port", "+%d" % p]),
        ("glued to -p", lambda p: ["-p%d" % p]),
        ("prefix --po", lambda p: ["--po", str(p)]),
        ("underscore", lambda p: ["--p", "%s_%s" % (str(p)[:2], str(p)[2:])]),
        ("full-width digits", lambda p: ["-port", fullwidth(str(p))]),
        ("last one wins", lambda p: ["-p", "1", "-p", str(p)]),
    ]

    def test_port_spellings_serve_on_that_port(self):
        for name, spell in self.ROWS:
            with self.subTest(row=name):
                port = harness.next_port()
                args = spell(port) + ["-dir", "save", "-s", "save"]
                lanpass = Lanpass(self.addCleanup, args, port=port)
                lanpass.wait_serving()
                self.assertIn("\t1. port = %d\n" % port, lanpass.stdout)
                self.assertEqual(lanpass.stdout, lanpass.startup_text("save", "save"))
                self.assertEqual(lanpass.stop(), 0, lanpass.describe())


class BannerTest(unittest.TestCase):
    def test_default_options_use_the_desktop_query(self):
        lanpass = Lanpass(self.addCleanup, [], port=8001)
        lanpass.wait_serving()
        folder = harness.desktop_answer(lanpass.env) + "/SaveToHere"
        self.assertEqual(lanpass.stdout, lanpass.startup_text(folder, folder))
        self.assertTrue(os.path.isdir(folder))
        self.assertEqual(harness.read_bytes(os.path.join(folder, "message.txt")), b"")
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())

    def test_backslashes_are_shown_as_slashes_and_used_as_typed(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        os.mkdir(os.path.join(cwd, "sh\\are"))
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "sa\\ve\\in", "-s", "sh\\are"],
                                  cwd=cwd)
        expected = (lanpass.clear_text() + "\n" +
                    harness.banner(lanpass.port, "sh\\are", "sa\\ve\\in") +
                    harness.HYPHENS + harness.announcement(harness.HOST, lanpass.port) +
                    harness.STOP_HINT)
        self.assertEqual(lanpass.stdout, expected)
        self.assertIn("\t2. sharingDirectory = sh/are\n", lanpass.stdout)
        self.assertIn("\t3. staticDirectory = sa/ve/in\n", lanpass.stdout)
        # the folder is one name holding backslashes, not a nest of folders
        self.assertEqual(entries(cwd), ["index.html", "sa\\ve\\in", "sh\\are"])
        self.assertEqual(entries(lanpass.path("sa\\ve\\in")), ["message.txt"])
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())


OLD_MTIME_NS = 1_000_000_000_123_456_789


class IndexFileTest(unittest.TestCase):
    # Each row: name, content of index.html before the start (None: missing),
    # whether the start must rewrite it.
    ROWS = [
        ("missing", None, True),
        ("other content", b"<html>old page</html>\n", True),
        ("empty", b"", True),
        ("extra line feed at the end", (harness.INDEX + "\n").encode(), True),
        ("byte-order mark", b"\xef\xbb\xbf" + harness.INDEX.encode(), True),
        ("equal", harness.INDEX.encode(), False),
        ("CRLF line ends", harness.INDEX.replace("\n", "\r\n").encode(), False),
        ("lone CR line ends", harness.INDEX.replace("\n", "\r").encode(), False),
    ]

    def test_index_html_is_brought_up_to_date(self):
        for name, content, rewritten in self.ROWS:
            with self.subTest(row=name):
                cwd = harness.make_temp_dir(self.addCleanup, "cwd")
                path = os.path.join(cwd, "index.html")
                stored_mtime_ns = None
                if content is not None:
                    harness.write_bytes(path, content, OLD_MTIME_NS)
                    # what the file system keeps of it (its clock may be coarser)
                    stored_mtime_ns = os.stat(path).st_mtime_ns
                lanpass = Lanpass(self.addCleanup, ["-h"], cwd=cwd)
                self.assertEqual(lanpass.wait(), 0, lanpass.describe())
                if rewritten:
                    self.assertEqual(harness.read_bytes(path), harness.INDEX.encode("utf-8"))
                    self.assertNotEqual(os.stat(path).st_mtime_ns, stored_mtime_ns)
                else:
                    self.assertEqual(harness.read_bytes(path), content)
                    self.assertEqual(os.stat(path).st_mtime_ns, stored_mtime_ns)

    @staticmethod
    def read_only(cleanup, cwd):
        """Makes `cwd` a read-only mount of itself (in the suite's own mount
        namespace): not even root can write there."""
        subprocess.run(["mount", "--bind", cwd, cwd], check=True)
        cleanup(subprocess.run, ["umount", "-l", cwd])
        subprocess.run(["mount", "-o", "remount,bind,ro", cwd], check=True)

    # Each row: name, how the working directory is prepared, the system's
    # account of the failure, what the working directory holds afterwards.
    UNWRITABLE_ROWS = [
        ("a folder of that name", lambda test, cwd: os.mkdir(os.path.join(cwd, "index.html")),
         "Is a directory", ["index.html"]),
        ("a link into a missing folder",
         lambda test, cwd: os.symlink("missing/index.html", os.path.join(cwd, "index.html")),
         "No such file or directory", ["index.html"]),
        ("a read-only working directory", lambda test, cwd: test.read_only(test.addCleanup, cwd),
         "Read-only file system", []),
    ]

    def test_an_index_html_that_cannot_be_written_ends_the_start_with_status_1(self):
        for name, prepare, cause, left in self.UNWRITABLE_ROWS:
            with self.subTest(row=name):
                cwd = harness.make_temp_dir(self.addCleanup, "cwd")
                prepare(self, cwd)
                port = harness.next_port()
                lanpass = Lanpass(self.addCleanup, ["-p", port, "-dir", "save", "-s", "save"],
                                  cwd=cwd, port=port)
                self.assertEqual(lanpass.wait(), 1, lanpass.describe())
                # A red line naming the file on standard error; after the
                # clear, nothing on standard output: no banner, no options read.
                self.assertEqual(lanpass.stderr, harness.ESC + "[31m* 无法写入页面模板 "
                                 "./index.html: " + cause + harness.ESC + "[0m\n")
                self.assertEqual(lanpass.stdout, lanpass.clear_text())
                # No folder made, not even the desktop's default.
                self.assertEqual(entries(cwd), left)
                self.assertEqual(entries(lanpass.home), [".config"])


if __name__ == "__main__":
    unittest.main()
