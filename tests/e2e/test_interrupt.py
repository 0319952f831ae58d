"""The interrupt key at each moment of the program's life.

A small preload library (pause_shim.c, built here with the system's C
compiler) holds the program at one chosen moment (a host lookup, the
listening socket, the start notice, the final _exit) long enough for the test
to press Ctrl+C there; a stand-in desktop query holds it while the command
line is read, before the banner, where Ctrl+C ends it with status 130. Before
the service has started, an interrupt ends in the failure block and its
prompt, and nothing is bound afterwards; from the start on, it is the normal
stop with status 0. Under AddressSanitizer, an interrupt while keep-alive
clients keep the workers busy must not touch freed memory.
"""

import http.client
import os
import shlex
import threading
import time
import unittest

import harness
from harness import HOST, Lanpass

SHIM = None

# How long the program is held at the chosen moment.
PAUSE_MS = 3000
# Bound for each wait here: a sanitizer build on a busy machine starts slowly.
WAIT_SECONDS = 30.0


def setUpModule():
    global SHIM
    harness.check_environment()
    SHIM = harness.build_preload("pause_shim.c")


def paused_env(at, ms=PAUSE_MS, asan_options=""):
    # The preload library comes before the sanitizer's runtime in the list of
    # libraries, which AddressSanitizer refuses unless told otherwise.
    return {"LD_PRELOAD": SHIM, "PAUSE_AT": at, "PAUSE_MS": str(ms),
            "ASAN_OPTIONS": "verify_asan_link_order=0" + asan_options}


def asan_build():
    with open(harness.BIN, "rb") as f:
        return b"__asan_init" in f.read()


def assert_nothing_listens(test, port, seconds=1.0):
    """Checks, for `seconds`, that the port refuses connections on HOST."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        test.assertTrue(harness.connect_refused(HOST, port), "something listens on %d" % port)
        time.sleep(0.05)


class InterruptMomentTest(unittest.TestCase):
    ARGS = ["-dir", "save", "-s", "save"]

    # Each row: name, where the program is held, and what follows the
    # interrupt there: (the console lines before the failure block, how its
    # prompt is ended) or None for the normal stop. The host is looked up
    # five times: once for its full name (its own domain, for the Host
    # check) while the server is built, twice for the announcement, once for
    # the loopback test and once for the socket.
    ROWS = [
        ("lookup of the full name", "getaddrinfo:1", ("start", "enter")),
        ("first lookup of the announcement", "getaddrinfo:2", ("start", "interrupt")),
        ("second lookup of the announcement", "getaddrinfo:3", ("start", "close")),
        ("lookup for the loopback test", "getaddrinfo:4", ("announced", "enter")),
        ("lookup for the socket", "getaddrinfo:5", ("announced", "interrupt")),
        ("socket listening, service starting", "listen", None),
        ("service started, start notice written", "stderr:%s:{port}" % HOST, None),
    ]

    def test_interrupt_at_each_moment(self):
        for name, at, block in self.ROWS:
            with self.subTest(row=name):
                port = harness.next_port()
                at = at.format(port=port)
                lanpass = Lanpass(self.addCleanup, ["-p", port] + self.ARGS, port=port,
                                  env=paused_env(at))
                lanpass.wait_stderr_contains("pause_shim: paused at " + at, WAIT_SECONDS)
                lanpass.interrupt()
                if block is None:
                    self.assert_normal_stop(lanpass)
                else:
                    self.assert_failure_block(lanpass, at, *block)

    def assert_normal_stop(self, lanpass):
        self.assertEqual(lanpass.wait(WAIT_SECONDS), 0, lanpass.describe())
        self.assertEqual(lanpass.stdout, lanpass.startup_text("save", "save"))
        self.assertTrue(harness.connect_refused(HOST, lanpass.port))

    def assert_failure_block(self, lanpass, at, shown, ending):
        lanpass.wait_stdout_endswith(harness.PROMPT, WAIT_SECONDS)
        # The block comes at once, while the held step is still held.
        self.assertNotIn("pause_shim: resumed", lanpass.stderr)
        lanpass.wait_stderr_contains("pause_shim: resumed", PAUSE_MS / 1000 + WAIT_SECONDS)
        assert_nothing_listens(self, lanpass.port)
        self.assertTrue(lanpass.running(), lanpass.describe())
        if ending == "interrupt":
            lanpass.interrupt()
        elif ending == "enter":
            lanpass.answer("\n")
        else:
            lanpass.close_stdin()
        self.assertEqual(lanpass.wait(WAIT_SECONDS), 0, lanpass.describe())
        before = (lanpass.clear_text() + "\n" + harness.banner(lanpass.port, "save", "save") +
                  harness.HYPHENS)
        if shown == "announced":
            before += harness.announcement(HOST, lanpass.port) + harness.STOP_HINT
        self.assertEqual(lanpass.stdout, before + harness.FAILURE_BLOCK + harness.PROMPT)
        # The message log is made after the announcement; nothing after the
        # interrupt is made.
        self.assertEqual(os.path.exists(lanpass.path("save", "message.txt")),
                         shown == "announced")


STAND_IN_QUERY = """#!/bin/sh
# Stands in for the desktop query: answers at once, except at call %(hold)d,
# where it says so on standard error, lets go of that stream and waits until
# the test closes the FIFO.
count=$(( $(cat %(counter)s 2>/dev/null || echo 0) + 1 ))
echo "$count" > %(counter)s
if [ "$count" -eq %(hold)d ]; then
  echo "xdg-user-dir: holding call $count" >&2
  exec 2>/dev/null
  read -r line < %(fifo)s
fi
echo "$HOME/Desk"
"""


class InterruptBeforeTheBannerTest(unittest.TestCase):
    """While the command line is read (the desktop query runs twice, before
    the banner), Ctrl+C ends the program with status 130: no banner, no
    folder, nothing after the clear and the empty line."""

    def hold_query_at(self, call):
        """A PATH whose xdg-user-dir holds at its `call`-th run, and the
        function that lets it go."""
        folder = harness.make_temp_dir(self.addCleanup, "query")
        fifo = os.path.join(folder, "hold")
        os.mkfifo(fifo)
        # Open for reading and writing: the open does not wait, and the
        # stand-in's read waits until this descriptor closes.
        hold = [os.open(fifo, os.O_RDWR)]

        def release():
            if hold:
                os.close(hold.pop())
        self.addCleanup(release)
        script = os.path.join(folder, "xdg-user-dir")
        with open(script, "w") as f:
            f.write(STAND_IN_QUERY % {"hold": call, "fifo": shlex.quote(fifo),
                                      "counter": shlex.quote(os.path.join(folder, "count"))})
        os.chmod(script, 0o755)
        return folder + ":" + os.environ.get("PATH", "/usr/bin:/bin"), release

    def test_interrupt_while_the_options_are_read_ends_with_status_130(self):
        for call in [1, 2]:
            with self.subTest(query=call):
                port = harness.next_port()
                path, release = self.hold_query_at(call)
                lanpass = Lanpass(self.addCleanup, ["-p", port, "-dir", "save", "-s", "save"],
                                  port=port, env={"PATH": path})
                lanpass.wait_stderr_contains("xdg-user-dir: holding call %d" % call,
                                             WAIT_SECONDS)
                lanpass.interrupt()
                # The shell that runs the stand-in still holds a copy of the
                # program's standard error: let it go once the program is gone.
                try:
                    lanpass.proc.wait(WAIT_SECONDS)
                finally:
                    release()
                self.assertEqual(lanpass.wait(WAIT_SECONDS), 130, lanpass.describe())
                self.assertEqual(lanpass.stdout, lanpass.clear_text() + "\n")
                self.assertEqual(sorted(os.listdir(lanpass.cwd)), ["index.html"])
                self.assertTrue(harness.connect_refused(HOST, port))


class KeepAliveClients:
    """`count` clients, each sending GET / again and again on one keep-alive
    connection until the server goes away, `stop` is called, or a bound on
    time or requests is reached."""

    MAX_SECONDS = 60.0
    MAX_REQUESTS = 100000

    def __init__(self, port, count):
        self._port = port
        self._stopped = threading.Event()
        self._lock = threading.Lock()
        self._answered = [0] * count
        self._threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                         for i in range(count)]
        for thread in self._threads:
            thread.start()

    def _run(self, index):
        deadline = time.monotonic() + self.MAX_SECONDS
        connection = harness.connect(self._port)
        try:
            for _ in range(self.MAX_REQUESTS):
                if self._stopped.is_set() or time.monotonic() > deadline:
                    return
                reply = harness.request(self._port, "GET", "/", connection=connection)
                if reply.status != 200:
                    return
                with self._lock:
                    self._answered[index] += 1
        except (OSError, http.client.HTTPException):
            return  # the server has gone
        finally:
            connection.close()

    def wait_all_answered(self, timeout):
        """Waits until every client has had an answer; False on timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if all(self._answered):
                    return True
            time.sleep(0.02)
        return False

    def stop(self):
        self._stopped.set()
        for thread in self._threads:
            thread.join(harness.HTTP_TIMEOUT + 1)


@unittest.skipUnless(harness.BIN and os.path.exists(harness.BIN) and asan_build(),
                     "needs a binary built with AddressSanitizer (build-asan)")
class InterruptUnderLoadTest(unittest.TestCase):
    ROUNDS = 8
    CLIENTS = 30
    # The program's final _exit is held this long, so that workers still
    # serving get the time to touch anything freed on the way out.
    EXIT_PAUSE_MS = 1000

    def test_interrupt_with_busy_keep_alive_clients_touches_no_freed_memory(self):
        for round_number in range(self.ROUNDS):
            with self.subTest(round=round_number):
                reports = harness.make_temp_dir(self.addCleanup, "asan")
                env = paused_env("_exit", self.EXIT_PAUSE_MS,
                                 ":log_path=" + os.path.join(reports, "report"))
                port = harness.next_port()
                lanpass = Lanpass(self.addCleanup, ["-p", port, "-dir", "save", "-s", "save"],
                                  port=port, env=env)
                lanpass.wait_serving(WAIT_SECONDS)
                clients = KeepAliveClients(lanpass.port, self.CLIENTS)
                try:
                    self.assertTrue(clients.wait_all_answered(WAIT_SECONDS), lanpass.describe())
                    time.sleep(0.2)  # every worker busy with a stream of requests
                    lanpass.interrupt()
                    status = lanpass.wait(WAIT_SECONDS)
                finally:
                    clients.stop()
                found = {name: harness.read_bytes(os.path.join(reports, name))[:3000]
                         for name in os.listdir(reports)}
                self.assertEqual(found, {})
                self.assertEqual(status, 0, lanpass.describe())


if __name__ == "__main__":
    unittest.main()
