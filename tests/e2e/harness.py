"""Starts the real lanpass binary and talks to it, for the end-to-end tests.

The tests run inside the namespaces that tests/e2e/in_namespace sets up: the
host name "lanhost" resolves to 127.0.0.2 from the hosts file alone, so the
server binds 127.0.0.2 and every byte stays on the loopback interface.

What is here:
- Lanpass: one started binary with its own working directory, HOME, standard
  input (a pipe) and captured standard output and error; waits for a port,
  for console text or for the exit; interrupts; kills only its own process.
- The texts the console prints (banner, announcement, stops, failure block)
  and the page template with the rules that render it, written out here
  independently of the program's code.
- Waiting on a condition, and the descriptors a process holds.
- HTTP helpers: http.client for ordinary requests, a raw socket for requests
  http.client cannot send (and a wait until the server has read what was
  sent on one), and a multipart body builder.

Only the Python standard library is used.
"""

import errno
import fcntl
import http.client
import itertools
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

BIN = os.environ.get("LANPASS_BIN", "")
HOST = "127.0.0.2"
HOST_NAME = "lanhost"

# A zone with a quarter-hour offset (UTC+05:45), so that a time stamp written
# in UTC, or with the offset rounded to hours, shows.
TZ = "LPT-5:45"
TZ_OFFSET_SECONDS = 5 * 3600 + 45 * 60

# Bounds for everything that waits.
START_TIMEOUT = 10.0
EXIT_TIMEOUT = 10.0
HTTP_TIMEOUT = 10.0

_ports = itertools.count(18000)


def next_port():
    """A port no other test of this run has used."""
    return next(_ports)


def check_environment():
    """Fails loudly when the suite runs outside its namespace or without a binary."""
    if not BIN or not os.access(BIN, os.X_OK):
        raise RuntimeError("LANPASS_BIN must name the lanpass binary (got %r)" % BIN)
    if socket.gethostname() != HOST_NAME:
        raise RuntimeError("run the suite through tests/e2e/in_namespace "
                           "(host name is %r)" % socket.gethostname())
    if socket.gethostbyname(HOST_NAME) != HOST:
        raise RuntimeError("%s does not resolve to %s" % (HOST_NAME, HOST))


# --- Texts the program prints ------------------------------------------------

ESC = "\x1b"
HYPHENS = "-" * 75 + "\n"
PROMPT = "按 Enter 键退出..."
STOP_HINT = "终止进程以停止服务器...\n\n"
USAGE_TAIL = " [-h(查看帮助)] [-p(端口号)] [-dir(保存路径)] [-s(共享路径)]"
PORT_HELP = "HTTP 服务端口, 示例:" + ESC + "[032m -p 8001 " + ESC + "[0m"
STATIC_HELP = ("静态文件保存目录, 示例:" + ESC +
               "[032m -dir C:/Users/XXX/SaveToHere " + ESC + "[0m")
SHARING_HELP = ("共享文件夹目录, 可以不设置共享, 示例:" + ESC +
                "[032m -s C:\\Users\\XXX\\Sharing " + ESC + "[0m")

FAILURE_BLOCK = (HYPHENS +
                 ESC + "[31m无效参数, 可能原因:\n" +
                 "\t1. 端口号非正整数\n" +
                 "\t2. 文件夹路径不存在\n" +
                 "\t3. 路径分割符异常\n" +
                 ESC + "[0m\n")

LISTING_STOP = (ESC + "[31m* 无效路径" + ESC +
                "[0m: 1. 路径不存在; 2. 路径分割符存在问题")


def usage_line(argv0):
    return argv0 + USAGE_TAIL


def description(argv0):
    return (ESC + '[033m自定义参数工具(建议使用反斜杠 "/" 号)' + ESC +
            "[0m --> 使用示例:" + ESC + "[032m " + argv0 +
            " -p 8001 -s C:\\Users\\XXX\\Sharing " + ESC + "[0m")


def banner(port, sharing, static, argv0=None):
    """The 11 lines of Tips, backslashes of the folders shown as slashes."""
    argv0 = BIN if argv0 is None else argv0
    return "".join(line + "\n" for line in [
        ESC + "[033m【Morvane】" + ESC + "[0m",
        "注意事项:",
        "\t1. 确保在同一网段下, 如同一热点或 WIFI 等",
        "\t2. 涉及到路径问题, 建议使用英文反斜杠号或使用双引号",
        "\t3. 设置好的目录, 系统会自动创建文件夹, 不必人为创建",
        "\t4. 共享文件夹不易过大, 加载需要一定时间",
        "初始化默认配置:",
        "\t1. port = %d" % port,
        "\t2. sharingDirectory = " + sharing.replace("\\", "/"),
        "\t3. staticDirectory = " + static.replace("\\", "/"),
        "若更改配置, 在终端输入" + ESC + "[036m " + argv0 + " --h " + ESC +
        "[0m查看文档...",
    ])


def announcement(address, port):
    where = "%s:%d" % (address, port)
    return (ESC + "[33m服务器已开启" + ESC + "[0m, 设备浏览器输入" + ESC +
            "[33m http://" + where + " " + ESC + "[0m或" + ESC + "[33m " +
            where + " " + ESC + "[0m\n")


def sharing_stop(folder):
    return ESC + "[31m* 无效共享目录 --> " + folder + ESC + "[0m\n" + PROMPT


def loopback_stop(address):
    return (ESC + "[31m* Linux 异常 IP --> " + address +
            ' || 使用 "ifconfig" 命令检查本机 IPv4 或 IPv6 是否正常...' + ESC +
            "[0m\n" + PROMPT)


# --- The page template and its rendering --------------------------------------

INDEX_LINES = [
    '<!DOCTYPE html>',
    '<html>',
    '    <head>',
    '        <meta charset="utf-8">',
    '        <title>文件共享传输</title>',
    '    </head>',
    '    <style>',
    '        li{margin: 5px 5px; list-style-type: decimal}',
    '    </style>',
    '    <body>',
    '        <h1>传输服务已开启...</h1>',
    '            <form action="/" method="post" enctype="multipart/form-data">',
    '                <input type="file" name="file">',
    '                <input type="submit" value="上传">',
    '            </form>',
    '            {% if imageURL %}',
    '                <h3>已上传文件 --> {{ imageName }}</h3>',
    '                <img src="{{ imageURL }}" alt="无法显示" '
    'style="max-width: 800px; max-height: 350px;">',
    '            {% endif %}',
    '        <h1></h1>',
    '            <form method="POST" action="/message"><input type="text" '
    'name="data"><input type="submit" value="文本发送"></form>',
    '        <h1>共享服务器目录...</h1>',
    '        <ul>',
    '        {% for fileURL, fileName in products %}',
    '            <li><a href="{{fileURL}}">{{fileName}}</a></li>',
    '        {% endfor %}',
    '        </ul>',
    '    </body>',
    '</html>',
]
INDEX = "\n".join(INDEX_LINES)


def escape_html(text):
    """The five replacements of the page and the message answer."""
    return (text.replace("&", "&amp;").replace("<", "&lt;")
            .replace(">", "&gt;").replace('"', "&#34;").replace("'", "&#39;"))


# What a listing link carries percent-encoded: the characters that would cut
# it short or be decoded into another name, and the space and the control
# characters, which a browser drops from an address or trims from its end.
LINK_ESCAPED = set("%#? \x7f") | {chr(c) for c in range(1, 32)}


def expected_page(relative_paths, image=None):
    """The page for a list of files (paths relative to the sharing folder,
    in list order) and an optional preview (name, address).

    Each tag is replaced by nothing and the text around it stays: the if-block
    leaves a line of twelve spaces (and its two lines between two such lines
    when shown), and the for-block a line of eight spaces, then its item line
    and a line of eight spaces for every entry."""
    lines = INDEX_LINES[:15]
    lines.append(" " * 12)
    if image is not None:
        name, address = image
        lines.append(INDEX_LINES[16].replace("{{ imageName }}", escape_html(name)))
        lines.append(INDEX_LINES[17].replace("{{ imageURL }}", escape_html(address)))
        lines.append(" " * 12)
    lines += INDEX_LINES[19:23]
    lines.append(" " * 8)
    for relative in relative_paths:
        shown = "/" + relative.replace("\\", "/")
        link = "/files" + "".join("%%%02X" % ord(c) if c in LINK_ESCAPED else c
                                  for c in shown)
        lines.append('            <li><a href="%s">%s</a></li>' %
                     (escape_html(link), escape_html(shown)))
        lines.append(" " * 8)
    lines += INDEX_LINES[26:]
    return "\n".join(lines)


NO_FILE_PART = '<h2>{"No file part": "无文件..."}</h2>'
NO_SELECTED_FILE = '<h2>{"No selected file": "没有选择文件..."}</h2>'


def message_answer(text):
    return "<h3>消息已发送  -->  " + escape_html(text) + "</h3>"


def walk_order(folder):
    """Paths relative to `folder` in the order the system lists them: a
    folder's files first, then each sub-folder completely (folder links are
    neither entered nor listed)."""
    files, folders = [], []
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            if not os.path.islink(path):
                folders.append(name)
        else:
            files.append(name)
    for name in folders:
        files += [name + "/" + below for below in walk_order(os.path.join(folder, name))]
    return files


def make_chain(top, depth, files_at):
    """A chain of folders "d", `depth` levels under the new folder `top`,
    made by relative steps (its deep paths are longer than PATH_MAX), with a
    file "f" in each level listed in `files_at`. Returns the files' paths
    relative to `top`, in walk order."""
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    paths = []
    try:
        for level in range(depth):
            if level in files_at:
                file_fd = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(file_fd, str(level).encode())
                os.close(file_fd)
                paths.append("d/" * level + "f")
            if level + 1 < depth:
                os.mkdir("d", dir_fd=fd)
                child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = child
    finally:
        os.close(fd)
    return paths


def remove_tree(top):
    """Removes `top` with everything in it, at any depth, stepping down by
    name and back up through ".." (shutil.rmtree recurses once per level and
    builds whole paths). Holds two descriptors at a time."""
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
    try:
        fd = os.open(top, flags)
    except OSError:
        return
    entered = []
    try:
        while True:
            folder = None
            for entry in os.scandir(fd):
                if entry.is_dir(follow_symlinks=False):
                    folder = entry.name
                else:
                    os.unlink(entry.name, dir_fd=fd)
            if folder is not None:
                child = os.open(folder, flags, dir_fd=fd)
                os.close(fd)
                fd = child
                entered.append(folder)
                continue
            if not entered:
                break
            parent = os.open("..", flags, dir_fd=fd)
            os.close(fd)
            fd = parent
            os.rmdir(entered.pop(), dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(top)


def newest_first(folder):
    """Paths relative to `folder`, newest modification time first."""
    paths = walk_order(folder)
    return sorted(paths, key=lambda p: -os.stat(os.path.join(folder, p)).st_mtime_ns)


# --- Child environment -------------------------------------------------------

def child_env(home, extra=None):
    """A small, fixed environment: TERM=dumb makes `clear` print nothing
    (with TERM unset it complains on standard error instead)."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
        "HOME": home,
        "TERM": "dumb",
        "TZ": TZ,
        "LANG": "C.UTF-8",
    }
    env.update(extra or {})
    return env


def clear_output(env):
    """What `clear` writes to standard output in `env`."""
    return subprocess.run(["sh", "-c", "clear"], env=env, capture_output=True,
                          timeout=EXIT_TIMEOUT).stdout.decode("utf-8")


def desktop_answer(env):
    """What the system's desktop query answers in `env`, line feeds stripped
    from both ends."""
    out = subprocess.run(["sh", "-c", "xdg-user-dir DESKTOP_DIR"], env=env,
                         capture_output=True, timeout=EXIT_TIMEOUT).stdout
    return out.decode("utf-8").strip("\n")


def make_temp_dir(cleanup, prefix):
    path = tempfile.mkdtemp(prefix="lanpass-e2e-%s-" % prefix)
    cleanup(shutil.rmtree, path, True)
    return path


def make_home(cleanup):
    """A fresh HOME whose user-dirs file names $HOME/Desk as the desktop."""
    home = make_temp_dir(cleanup, "home")
    os.makedirs(os.path.join(home, ".config"))
    with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_DESKTOP_DIR="$HOME/Desk"\n')
    return home


def build_preload(source):
    """Compiles the preload library `source` (a file beside this one) into a
    temporary folder removed when the test module ends; its path."""
    folder = tempfile.mkdtemp(prefix="lanpass-e2e-preload-")
    unittest.addModuleCleanup(shutil.rmtree, folder, True)
    library = os.path.join(folder, os.path.splitext(source)[0] + ".so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), source), "-ldl"],
                   check=True, timeout=120)
    return library


# Bytes of a partial upload: past the spool's memory buffer, so a file is open.
PARTIAL_UPLOAD_BYTES = 600_000


def start_partial_upload(test, port, filename):
    """Sends the head and PARTIAL_UPLOAD_BYTES of an upload's body, which
    announces 500,000 bytes more; the connection stays open until the test
    ends. Returns the socket."""
    body, content_type = multipart([("file", filename, b"A" * PARTIAL_UPLOAD_BYTES)])
    head = ("POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\n"
            "Content-Length: %d\r\n\r\n" % (HOST, content_type, len(body) + 500_000))
    sock = socket.create_connection((HOST, port), timeout=HTTP_TIMEOUT)
    test.addCleanup(sock.close)
    sock.sendall(head.encode() + body)
    return sock


def hosts_file(cleanup, lines):
    folder = make_temp_dir(cleanup, "hosts")
    path = os.path.join(folder, "hosts")
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return path


# --- One started binary ------------------------------------------------------

class _Collector:
    """Reads one pipe to its end on a thread; waiters are woken on each chunk."""

    def __init__(self, pipe, changed):
        self.data = bytearray()
        self.ended = False
        self._pipe = pipe
        self._changed = changed
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        fd = self._pipe.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._changed:
                if chunk:
                    self.data += chunk
                else:
                    self.ended = True
                self._changed.notify_all()
            if not chunk:
                self._pipe.close()
                return

    def join(self, timeout):
        self._thread.join(timeout)


class Lanpass:
    """The binary started with `args` in a working directory (a fresh one by
    default) with a fresh HOME.

    hosts: None for the namespace's hosts file; otherwise the lines of a
    hosts file that is mounted over /etc/hosts for this process alone, in a
    mount namespace of its own (same network namespace).

    env: variables added to the process's environment (a preload library,
    sanitizer options); commands the test itself runs do not get them.

    no_proc: the process sees an empty /proc (a minimal container).

    `cleanup` is a unittest addCleanup or addClassCleanup; through it the
    process is killed (by its PID) if still running, and its folders removed.
    """

    def __init__(self, cleanup, args, cwd=None, home=None, hosts=None, port=None, env=None,
                 open_files=None, no_proc=False):
        self.port = port
        self.args = [str(a) for a in args]
        self.home = home or make_home(cleanup)
        self.cwd = cwd or make_temp_dir(cleanup, "cwd")
        self.env = child_env(self.home)
        command = [BIN] + self.args
        if open_files is not None:
            # Soft and hard limit, so that the program cannot raise it again.
            command = ["prlimit", "--nofile=%d:%d" % (open_files, open_files), "--"] + command
        if no_proc:
            # /proc covered by an empty file system, in a mount namespace of
            # this process alone. `env` sets the variables right before the
            # program, so that the wrapper's commands load no preload library.
            script = 'mount -t tmpfs none /proc && exec "$@"'
            command = (["unshare", "--mount", "sh", "-c", script, "sh", "env"] +
                       ["%s=%s" % item for item in (env or {}).items()] + command)
            env = None
        if hosts is not None:
            path = hosts_file(cleanup, hosts)
            script = 'mount --bind %s /etc/hosts && exec "$@"' % shlex.quote(path)
            command = ["unshare", "--mount", "sh", "-c", script, "sh"] + command
        self._changed = threading.Condition()
        self.proc = subprocess.Popen(command, cwd=self.cwd, env=child_env(self.home, env),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._out = _Collector(self.proc.stdout, self._changed)
        self._err = _Collector(self.proc.stderr, self._changed)
        cleanup(self.kill)

    @classmethod
    def serving(cls, cleanup, args=(), **kwargs):
        """Starts on a new port ("-p PORT" in front of `args`) and waits until
        it accepts connections."""
        port = next_port()
        lanpass = cls(cleanup, ["-p", port] + list(args), port=port, **kwargs)
        lanpass.wait_serving()
        return lanpass

    # Output ------------------------------------------------------------------

    @property
    def stdout(self):
        with self._changed:
            return bytes(self._out.data).decode("utf-8", "replace")

    @property
    def stderr(self):
        with self._changed:
            return bytes(self._err.data).decode("utf-8", "replace")

    def describe(self):
        return "stdout=%r\nstderr=%r" % (self.stdout, self.stderr[-3000:])

    def wait_stdout_endswith(self, text, timeout=START_TIMEOUT):
        """Waits until standard output ends with `text`; raises AssertionError
        when it does not within `timeout` or the stream ends first."""
        wanted = text.encode("utf-8")
        self._wait_for(self._out, lambda data: data.endswith(wanted),
                       "standard output does not end with %r" % text, timeout)

    def wait_stderr_contains(self, text, timeout=START_TIMEOUT):
        """Waits until standard error holds `text`; raises AssertionError when
        it does not within `timeout` or the stream ends first."""
        wanted = text.encode("utf-8")
        self._wait_for(self._err, lambda data: wanted in data,
                       "standard error does not hold %r" % text, timeout)

    def _wait_for(self, collector, done, failure, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not done(bytes(collector.data)):
                left = deadline - time.monotonic()
                if left <= 0 or collector.ended:
                    raise AssertionError("%s\n%s" % (failure, self.describe()))
                self._changed.wait(left)

    # Process -----------------------------------------------------------------

    def running(self):
        return self.proc.poll() is None

    def wait_serving(self, timeout=START_TIMEOUT):
        """Polls HOST:port until it accepts a connection and standard output
        holds the announcement; raises AssertionError when the process ends
        first or `timeout` passes."""
        deadline = time.monotonic() + timeout
        while True:
            if not self.running():
                raise AssertionError("lanpass ended (status %s) before serving\n%s" %
                                     (self.proc.returncode, self.describe()))
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                # The console lines come before the socket opens; let the
                # reader catch up with them.
                self.wait_stdout_endswith(STOP_HINT, timeout)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("nothing accepts on %s:%d\n%s" %
                                         (HOST, self.port, self.describe()))
                time.sleep(0.02)

    def answer(self, line="\n"):
        self.proc.stdin.write(line.encode("utf-8"))
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=EXIT_TIMEOUT):
        """The exit status; raises AssertionError (after killing it) when the
        process does not end within `timeout`."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("lanpass did not end within %ss\n%s" %
                                 (timeout, self.describe()))
        self._out.join(EXIT_TIMEOUT)
        self._err.join(EXIT_TIMEOUT)
        return status

    def stop(self):
        """Interrupts and returns the exit status."""
        self.interrupt()
        return self.wait()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(EXIT_TIMEOUT)
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    # Expected console --------------------------------------------------------

    def clear_text(self):
        return clear_output(self.env)

    def startup_text(self, sharing, static, address=HOST, port=None):
        """Everything standard output holds once serving has begun."""
        port = self.port if port is None else port
        return (self.clear_text() + "\n" + banner(port, sharing, static) + HYPHENS +
                announcement(address, port) + STOP_HINT)

    def path(self, *parts):
        return os.path.join(self.cwd, *parts)


# --- Waiting and the process's descriptors -----------------------------------

SETTLE_TIMEOUT = 10.0


def wait_until(predicate, timeout=SETTLE_TIMEOUT):
    """True once `predicate()` holds, False when `timeout` passes first."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def held_files(pid, under=None):
    """The targets of the descriptors process `pid` holds: files ("FOLDER/NAME",
    an unnamed spool file as "FOLDER/#INODE (deleted)"), "socket:[INODE]",
    "pipe:[INODE]" and the like; with `under`, only those inside that folder."""
    prefix = None if under is None else os.path.realpath(under) + "/"
    folder = "/proc/%d/fd" % pid
    targets = []
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue  # closed meanwhile
        if prefix is None or target.startswith(prefix):
            targets.append(target)
    return targets


# --- HTTP --------------------------------------------------------------------

class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return "Reply(%d, %r, %r)" % (self.status, dict(self.headers), self.body[:300])


def connect(port, source=None):
    """An http.client connection to HOST:port, from the address `source` when
    given (any 127.x address; the system picks 127.0.0.1 otherwise)."""
    return http.client.HTTPConnection(HOST, port, timeout=HTTP_TIMEOUT,
                                      source_address=(source, 0) if source else None)


def request(port, method, path, body=None, headers=None, connection=None, source=None):
    """One request through http.client; on a fresh connection unless one is
    given (kept open then, for keep-alive)."""
    conn = connection or connect(port, source)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return Reply(response.status, response.headers, response.read())
    finally:
        if connection is None:
            conn.close()


def exchange(port, data, timeout=HTTP_TIMEOUT, end_sending=True):
    """Sends `data` as is on a new connection and returns every byte received
    until the server closes it.

    With `end_sending` the sending side is shut once `data` is out, so a
    request left unfinished ends there; without it the connection stays open
    both ways, and the request must say "Connection: close" or the server
    must close by itself. A server that refuses before reading everything, or
    resets the connection, ends the exchange: what came before it counts."""
    with socket.create_connection((HOST, port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
            if end_sending:
                sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may refuse before reading everything
        except OSError as error:
            if error.errno != errno.ENOTCONN:  # refused and reset before the shutdown
                raise
        return read_to_close(sock, reset_ends=True)


def _tcp_queues(sock):
    """(bytes `sock` has sent that the peer has not acknowledged or that wait
    to be sent, bytes the peer socket has received and not read yet); the
    peer is a socket of this network namespace."""
    unsent = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ,
                                            b"\0\0\0\0"))[0]
    def hex_address(address):
        host, port = address
        return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(host))[0], port)
    peer, own = hex_address(sock.getpeername()), hex_address(sock.getsockname())
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[1] == peer and fields[2] == own:
                return unsent, int(fields[4].split(":")[1], 16)
    return unsent, 0


def wait_read_by_server(sock, timeout=SETTLE_TIMEOUT):
    """Waits until the server has read every byte sent on `sock` (none is
    left in either socket's queue); raises AssertionError after `timeout`."""
    if not wait_until(lambda: _tcp_queues(sock) == (0, 0), timeout):
        raise AssertionError("the server has not read what was sent: %r" % (_tcp_queues(sock),))


def read_to_close(sock, reset_ends=False):
    """Every byte `sock` receives until the server closes the connection (or,
    with `reset_ends`, resets it)."""
    chunks = []
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except ConnectionResetError:
        if not reset_ends:
            raise
    return b"".join(chunks)


def raw_get(port, target, method="GET"):
    """A request line with `target` exactly as given; returns (status,
    header text, body bytes)."""
    data = ("%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" %
            (method, target, HOST)).encode("latin-1")
    return split_reply(exchange(port, data, end_sending=False))


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    status_line = head.split(b"\r\n", 1)[0].decode("latin-1")
    if not status_line.startswith("HTTP/1."):
        raise AssertionError("not an HTTP answer: %r" % raw[:200])
    return int(status_line.split()[1]), head.decode("latin-1"), body


BOUNDARY = "lanpassE2EBoundary9f3a"


def multipart(parts, boundary=BOUNDARY):
    """A multipart/form-data body and its content type. Each part is
    (name, filename or None, content bytes); a None filename makes a plain
    field. File names are sent as raw UTF-8 bytes, as browsers do."""
    body = bytearray()
    for name, filename, content in parts:
        body += b"--" + boundary.encode() + b"\r\n"
        disposition = 'Content-Disposition: form-data; name="%s"' % name
        if filename is not None:
            disposition += '; filename="%s"' % filename
        body += disposition.encode("utf-8") + b"\r\n"
        if filename is not None:
            body += b"Content-Type: application/octet-stream\r\n"
        body += b"\r\n" + content + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return bytes(body), "multipart/form-data; boundary=" + boundary


def upload(port, filename, content, field="file"):
    body, content_type = multipart([(field, filename, content)])
    return request(port, "POST", "/", body, {"Content-Type": content_type})


def post_form(port, path, body, content_type="application/x-www-form-urlencoded",
              source=None):
    if isinstance(body, str):
        body = body.encode("utf-8")
    return request(port, "POST", path, body, {"Content-Type": content_type}, source=source)


def connect_refused(address, port):
    try:
        socket.create_connection((address, port), timeout=2).close()
    except ConnectionRefusedError:
        return True
    return False


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, content, mtime_ns=None):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))
