"""Server lifecycle: the announcement, the message log at start, the
interrupt, the console stops (missing sharing folder, loopback host address)
and the failure block (unresolvable host name, socket failures, a save folder
that cannot be created), and prompts that end without a line."""

import os
import socket
import subprocess
import unittest

import harness
from harness import HOST, Lanpass


def setUpModule():
    harness.check_environment()


def prefix(lanpass, sharing, static, port=None):
    """Standard output up to and with the hyphen line."""
    port = lanpass.port if port is None else port
    return (lanpass.clear_text() + "\n" + harness.banner(port, sharing, static) +
            harness.HYPHENS)


def start_on_new_port(cleanup, args, **kwargs):
    port = harness.next_port()
    return Lanpass(cleanup, ["-p", port] + list(args), port=port, **kwargs)


class ServingTest(unittest.TestCase):
    def test_announces_creates_the_log_and_ends_with_status_0_on_interrupt(self):
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save/inner", "-s", "."])
        startup = lanpass.startup_text(".", "save/inner")
        self.assertEqual(lanpass.stdout, startup)
        self.assertEqual(harness.read_bytes(lanpass.path("save/inner/message.txt")), b"")
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())
        self.assertEqual(lanpass.stdout, startup)  # no failure block, nothing more
        self.assertTrue(harness.connect_refused(HOST, lanpass.port))

    def test_an_existing_message_log_is_kept(self):
        cwd = harness.make_temp_dir(self.addCleanup, "cwd")
        harness.write_bytes(os.path.join(cwd, "save", "message.txt"), b"earlier record\n")
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "save"], cwd=cwd)
        self.assertEqual(harness.read_bytes(lanpass.path("save", "message.txt")),
                         b"earlier record\n")
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())

    def test_only_the_host_address_is_bound(self):
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "save"])
        self.assertTrue(harness.connect_refused("127.0.0.1", lanpass.port))
        socket.create_connection((HOST, lanpass.port), timeout=2).close()
        self.assertEqual(lanpass.stop(), 0, lanpass.describe())


class SharingFolderStopTest(unittest.TestCase):
    # Each row: name, the sharing folder argument (None: not given, so the
    # desktop default, which nothing creates), and what the cwd holds first.
    ROWS = [
        ("missing folder", "nonexistent", None),
        ("empty text", "", None),
        ("broken symbolic link", "dangling", "link"),
        ("default while -dir is given", None, None),
    ]

    def test_missing_sharing_folder_stops_after_the_save_folder_is_created(self):
        for name, sharing, setup in self.ROWS:
            with self.subTest(row=name):
                cwd = harness.make_temp_dir(self.addCleanup, "cwd")
                if setup == "link":
                    os.symlink("nowhere", os.path.join(cwd, sharing))
                args = ["-dir", "save"] + ([] if sharing is None else ["-s", sharing])
                lanpass = start_on_new_port(self.addCleanup, args, cwd=cwd)
                if sharing is None:
                    sharing = harness.desktop_answer(lanpass.env) + "/SaveToHere"
                lanpass.wait_stdout_endswith(harness.PROMPT)
                self.assertEqual(lanpass.stdout, prefix(lanpass, sharing, "save") +
                                 harness.sharing_stop(sharing))
                self.assertTrue(lanpass.running())
                self.assertEqual(os.listdir(lanpass.path("save")), [])
                lanpass.answer("\n")
                self.assertEqual(lanpass.wait(), 0, lanpass.describe())


class LoopbackStopTest(unittest.TestCase):
    # Each row: the address the host name resolves to.
    ROWS = ["127.0.1.1", "127.0.0.1", "127.1.1.1"]

    def test_loopback_host_address_stops_after_the_announcement(self):
        for address in self.ROWS:
            with self.subTest(address=address):
                hosts = ["127.0.0.1 localhost", "%s lanhost" % address]
                lanpass = start_on_new_port(self.addCleanup, ["-dir", "save", "-s", "save"],
                                            hosts=hosts)
                lanpass.wait_stdout_endswith(harness.PROMPT)
                self.assertEqual(lanpass.stdout,
                                 prefix(lanpass, "save", "save") +
                                 harness.announcement(address, lanpass.port) +
                                 harness.STOP_HINT + harness.loopback_stop(address))
                self.assertEqual(harness.read_bytes(lanpass.path("save", "message.txt")), b"")
                self.assertTrue(harness.connect_refused(address, lanpass.port))
                self.assertTrue(harness.connect_refused(HOST, lanpass.port))
                lanpass.answer("\n")
                self.assertEqual(lanpass.wait(), 0, lanpass.describe())


def add_lan_interface(cleanup):
    """A veth pair in the test namespace whose end "lan9" carries the
    documentation address 192.0.2.10/24; nothing is ever sent to it."""
    subprocess.run(["ip", "link", "add", "lan9", "type", "veth", "peer", "name", "lan9b"],
                   check=True)
    cleanup(subprocess.run, ["ip", "link", "del", "lan9"], check=True)
    subprocess.run(["ip", "addr", "add", "192.0.2.10/24", "dev", "lan9"], check=True)
    subprocess.run(["ip", "link", "set", "lan9", "up"], check=True)
    subprocess.run(["ip", "link", "set", "lan9b", "up"], check=True)


class AddressHintTest(unittest.TestCase):
    """The loopback stop and the unresolved host name come with a hint on
    standard error; standard output stays as it was."""

    LOOPBACK_HOSTS = ["127.0.0.1 localhost", "127.0.1.1 lanhost"]
    FIX = ["192.0.2.10  lan9\n", "192.0.2.10 lanhost\n", 'getent ahostsv4 "$(hostname)"\n']

    def stop_at_loopback(self):
        lanpass = start_on_new_port(self.addCleanup, ["-dir", "save", "-s", "save"],
                                    hosts=self.LOOPBACK_HOSTS)
        lanpass.wait_stdout_endswith(harness.PROMPT)
        self.assertEqual(lanpass.stdout,
                         prefix(lanpass, "save", "save") +
                         harness.announcement("127.0.1.1", lanpass.port) +
                         harness.STOP_HINT + harness.loopback_stop("127.0.1.1"))
        return lanpass

    def assert_ends(self, lanpass):
        lanpass.answer("\n")
        self.assertEqual(lanpass.wait(), 0, lanpass.describe())
        self.assertNotIn("\x1b", lanpass.stderr, "no colours on a pipe")

    def test_loopback_stop_names_the_lan_address_and_the_hosts_line(self):
        add_lan_interface(self.addCleanup)
        lanpass = self.stop_at_loopback()
        self.assertIn('"lanhost" resolves to 127.0.1.1', lanpass.stderr)
        for line in self.FIX:
            self.assertIn(line, lanpass.stderr)
        self.assert_ends(lanpass)

    def test_loopback_stop_without_a_lan_address_says_so(self):
        lanpass = self.stop_at_loopback()
        self.assertIn('"lanhost" resolves to 127.0.1.1', lanpass.stderr)
        self.assertIn("No LAN address was found", lanpass.stderr)
        self.assertNotIn("/etc/hosts", lanpass.stderr)
        self.assert_ends(lanpass)

    def test_unresolved_host_name_gets_the_hint_with_the_failure_block(self):
        add_lan_interface(self.addCleanup)
        lanpass = start_on_new_port(self.addCleanup, ["-dir", "save", "-s", "save"],
                                    hosts=["127.0.0.1 localhost", "127.0.0.2 otherhost"])
        lanpass.wait_stdout_endswith(harness.PROMPT)
        self.assertEqual(lanpass.stdout, prefix(lanpass, "save", "save") +
                         harness.FAILURE_BLOCK + harness.PROMPT)
        self.assertIn('"lanhost" has no IPv4 address', lanpass.stderr)
        for line in self.FIX:
            self.assertIn(line, lanpass.stderr)
        self.assert_ends(lanpass)

    def test_a_served_address_prints_no_hint(self):
        add_lan_interface(self.addCleanup)
        lanpass = Lanpass.serving(self.addCleanup, ["-dir", "save", "-s", "save"])
        lanpass.stop()
        self.assertNotIn("lanhost\"", lanpass.stderr)
        self.assertNotIn("/etc/hosts", lanpass.stderr)


class FailureBlockTest(unittest.TestCase):
    def assert_failure_block(self, lanpass, before_block):
        lanpass.wait_stdout_endswith(harness.PROMPT)
        self.assertEqual(lanpass.stdout,
                         before_block + harness.FAILURE_BLOCK + harness.PROMPT)
        self.assertTrue(lanpass.running())
        lanpass.answer("\n")
        self.assertEqual(lanpass.wait(), 0, lanpass.describe())

    def test_unresolvable_host_name(self):
        lanpass = start_on_new_port(self.addCleanup, ["-dir", "save", "-s", "save"],
                                    hosts=["127.0.0.1 localhost", "127.0.0.2 otherhost"])
        self.assert_failure_block(lanpass, prefix(lanpass, "save", "save"))
        # the save folder was made by construction; the log only by Run
        self.assertEqual(os.listdir(lanpass.path("save")), [])

    def test_port_in_use(self):
        port = harness.next_port()
        with socket.socket() as taken:
            taken.bind((HOST, port))
            taken.listen()
            lanpass = Lanpass(self.addCleanup, ["-p", port, "-dir", "save", "-s", "save"],
                              port=port)
            self.assert_failure_block(lanpass,
                                      prefix(lanpass, "save", "save") +
                                      harness.announcement(HOST, port) + harness.STOP_HINT)
        self.assertIn("Address already in use", lanpass.stderr)
        self.assertEqual(harness.read_bytes(lanpass.path("save", "message.txt")), b"")

    # Each row: a port the parser takes but no socket can use.
    PORT_ROWS = [0, 70000, -5]

    def test_port_outside_the_range(self):
        for port in self.PORT_ROWS:
            with self.subTest(port=port):
                lanpass = Lanpass(self.addCleanup,
                                  ["-p", port, "-dir", "save", "-s", "save"], port=port)
                self.assert_failure_block(lanpass,
                                          prefix(lanpass, "save", "save") +
                                          harness.announcement(HOST, port) +
                                          harness.STOP_HINT)

    # Each row: name, save folder argument, what the cwd holds first.
    SAVE_ROWS = [
        ("empty text", "", None),
        ("a file in the way", "taken", "file"),
        ("a file in the way of a parent", "taken/inner", "file"),
    ]

    def test_save_folder_that_cannot_be_created(self):
        for name, save, setup in self.SAVE_ROWS:
            with self.subTest(row=name):
                cwd = harness.make_temp_dir(self.addCleanup, "cwd")
                os.mkdir(os.path.join(cwd, "share"))
                if setup == "file":
                    harness.write_bytes(os.path.join(cwd, "taken"), b"a file")
                lanpass = start_on_new_port(self.addCleanup, ["-dir", save, "-s", "share"],
                                            cwd=cwd)
                self.assert_failure_block(lanpass, prefix(lanpass, "share", save))
                if setup == "file":
                    self.assertEqual(harness.read_bytes(os.path.join(cwd, "taken")),
                                     b"a file")


class PromptEndTest(unittest.TestCase):
    # Each row: name, arguments that lead to a prompt, how the prompt ends.
    ROWS = [
        ("failure block, stdin closed", ["-p", 0, "-dir", "save", "-s", "save"], "close"),
        ("sharing stop, stdin closed", ["-dir", "save", "-s", "nonexistent"], "close"),
        ("failure block, interrupt", ["-p", 0, "-dir", "save", "-s", "save"], "interrupt"),
        ("sharing stop, interrupt", ["-dir", "save", "-s", "nonexistent"], "interrupt"),
    ]

    def test_a_prompt_without_a_line_still_ends_the_program(self):
        for name, args, how in self.ROWS:
            with self.subTest(row=name):
                lanpass = Lanpass(self.addCleanup, args)
                lanpass.wait_stdout_endswith(harness.PROMPT)
                if how == "close":
                    lanpass.close_stdin()
                else:
                    lanpass.interrupt()
                lanpass.wait()  # raises when the program does not end


if __name__ == "__main__":
    unittest.main()
