#!/usr/bin/env python3
"""Benchmarks lanpass side by side with peer servers, in one run.

Runs inside the namespace that bench/run sets up (host name -> 127.0.0.2);
every server listens on 127.0.0.2 and every request goes there. Servers are
started by this script and stopped by their process id. Each workload runs
several rounds, alternating between the servers, and reports medians and
ratios. See bench/README.md.
"""

import argparse
import ctypes
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.2"
MIB = 1 << 20
GIB = 1 << 30
MB = 1e6
PEERS = ("nginx", "lighttpd", "apache", "python", "http-server")

# Sizes and counts: the full run, and a smaller smoke run (--quick).
FULL = dict(big=1024 * MIB, rounds=5, download_rounds=9, gzip_rounds=9, wrk_rounds=3, wrk_seconds=10,
            tree_files=100_000, tree_dirs=1_000, flat_files=100_000,
            idle_conns=1_000, messages=2_000, clients=50, held=(1_000, 10_000),
            probes=200, bomb_parts=20_000, bomb_field=300 * MIB)
QUICK = dict(big=64 * MIB, rounds=2, download_rounds=2, gzip_rounds=2, wrk_rounds=2, wrk_seconds=3,
             tree_files=10_000, tree_dirs=100, flat_files=10_000,
             idle_conns=1_000, messages=2_000, clients=50, held=(1_000,),
             probes=100, bomb_parts=20_000, bomb_field=64 * MIB)
# lanpass's form limit for one text field (README, "Form limits").
FIELD_CAP = MIB

WORKLOADS = ("download", "small", "upload", "listing", "gzip", "flat", "idle", "held",
             "messages", "forms")


class BenchError(Exception):
  """A server or a workload failed in a way that makes its numbers void."""


# ---------------------------------------------------------------- processes


def Descendants(pid):
  """Process ids below pid (children, grandchildren...), read from /proc."""
  found, todo = [], [pid]
  while todo:
    current = todo.pop()
    try:
      tasks = os.listdir(f"/proc/{current}/task")
    except OSError:
      continue
    for task in tasks:
      try:
        with open(f"/proc/{current}/task/{task}/children") as f:
          kids = [int(k) for k in f.read().split()]
      except OSError:
        continue
      found += kids
      todo += kids
  return found


_PR_SET_PDEATHSIG = 1


def DieWithParent(signum):
  """Asks the kernel to send signum to this process when its parent ends,
  so nothing we started outlives a killed run."""
  libc = ctypes.CDLL(None, use_errno=True)
  libc.prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0)


def KillWithParent():
  DieWithParent(signal.SIGKILL)


def Alive(pid):
  try:
    os.kill(pid, 0)
    return True
  except OSError:
    return False


class Server:
  """One server process we started: how to reach it and how to stop it."""

  def __init__(self, name, port, argv, workdir, stop_signal, env=None,
               share_prefix="/share/"):
    self.name = name
    self.port = port
    self.argv = argv
    self.workdir = workdir
    self.stop_signal = stop_signal
    self.env = env
    self.share_prefix = share_prefix
    self.proc = None

  def Url(self, path):
    return f"http://{HOST}:{self.port}{path}"

  def ShareUrl(self, rel):
    return self.Url(self.share_prefix + rel)

  def Start(self):
    os.makedirs(self.workdir, exist_ok=True)
    out = open(os.path.join(self.workdir, "stdout.log"), "ab")
    err = open(os.path.join(self.workdir, "stderr.log"), "ab")
    self.proc = subprocess.Popen(
        self.argv, cwd=self.workdir, env=self.env, stdin=subprocess.PIPE,
        stdout=out, stderr=err,
        preexec_fn=lambda: DieWithParent(self.stop_signal))
    out.close()
    err.close()
    self._WaitListening(20.0)

  def _WaitListening(self, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
      if self.proc.poll() is not None:
        raise BenchError(f"{self.name} exited with {self.proc.returncode}; "
                         f"see {self.workdir}/stderr.log:\n{self.LogTail()}")
      try:
        socket.create_connection((HOST, self.port), timeout=1).close()
        return
      except OSError:
        time.sleep(0.05)
    raise BenchError(f"{self.name} does not listen on {HOST}:{self.port}")

  def LogTail(self):
    text = ""
    for log in ("stdout.log", "stderr.log"):
      try:
        with open(os.path.join(self.workdir, log), "rb") as f:
          text += f.read()[-2000:].decode("utf-8", "replace")
      except OSError:
        pass
    return text

  def Stop(self):
    if self.proc is None or self.proc.poll() is not None:
      return
    below = Descendants(self.proc.pid)
    self.proc.send_signal(self.stop_signal)
    try:
      self.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
      self.proc.kill()
      self.proc.wait(timeout=10)
    for pid in below:
      if Alive(pid):
        os.kill(pid, signal.SIGKILL)
    if self.proc.stdin:
      self.proc.stdin.close()


def ResetPeakRss(pid):
  """Starts a new peak-RSS window for pid; False when the kernel refuses."""
  try:
    with open(f"/proc/{pid}/clear_refs", "w") as f:
      f.write("5")
    return True
  except OSError:
    return False


def ProcStatus(pid, key):
  """A kB field of /proc/PID/status (VmHWM, VmRSS) in MiB, or Threads."""
  with open(f"/proc/{pid}/status") as f:
    for line in f:
      if line.startswith(key + ":"):
        value = int(line.split()[1])
        return value if key == "Threads" else value / 1024
  raise BenchError(f"no {key} in /proc/{pid}/status")


def CpuSeconds(server):
  """User plus system CPU seconds of a server and its live descendants."""
  total = 0
  for pid in [server.proc.pid] + Descendants(server.proc.pid):
    try:
      with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    except OSError:
      continue
    total += int(fields[11]) + int(fields[12])
  return total / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- clients


def Curl(url, *extra, limit=300):
  """Runs curl once; returns (status, seconds, bytes downloaded)."""
  argv = ["curl", "-s", "-o", "/dev/null", "--max-time", str(limit),
          "-w", "%{http_code} %{time_total} %{size_download}", *extra, url]
  done = subprocess.run(argv, capture_output=True, text=True, timeout=limit + 30,
                        preexec_fn=KillWithParent)
  fields = done.stdout.split()
  if done.returncode != 0 or len(fields) != 3:
    raise BenchError(f"curl {url} failed ({done.returncode}): {done.stderr}")
  return int(fields[0]), float(fields[1]), int(fields[2])


def Fetch(url, limit=300, extra=()):
  argv = ["curl", "-s", "--max-time", str(limit), "-w", "\n%{http_code}", *extra, url]
  done = subprocess.run(argv, capture_output=True, timeout=limit + 30,
                        preexec_fn=KillWithParent)
  body, _, code = done.stdout.rpartition(b"\n")
  return int(code or 0), body


def TimedCommand(argv, limit=600, shell=False):
  """Wall time of one command; raises when it fails."""
  start = time.perf_counter()
  done = subprocess.run(argv, shell=shell, stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, timeout=limit,
                        preexec_fn=KillWithParent)
  elapsed = time.perf_counter() - start
  if done.returncode != 0:
    raise BenchError(f"{argv} failed: {done.stderr.decode(errors='replace')}")
  return elapsed


_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}


def _Millis(text):
  match = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
  if not match:
    raise BenchError(f"unreadable wrk latency {text!r}")
  return float(match.group(1)) * _UNITS[match.group(2)]


def ParseWrk(text):
  """Requests/s, latency percentiles (ms) and error counts from wrk's report."""
  result = {"non2xx": 0, "socket_errors": 0}
  for line in text.splitlines():
    words = line.split()
    if re.fullmatch(r"(50|75|90|99)%", words[0] if words else ""):
      result["p" + words[0][:-1]] = _Millis(words[1])
    elif line.startswith("Requests/sec:"):
      result["rps"] = float(words[1])
    elif line.startswith("Socket errors:"):
      result["socket_errors"] = sum(int(n) for n in re.findall(r"\d+", line))
    elif "Non-2xx or 3xx responses:" in line:
      result["non2xx"] = int(words[-1])
    elif re.match(r"\s*\d+ requests in", line):
      result["requests"] = int(words[0])
  if "rps" not in result or "p99" not in result:
    raise BenchError("unreadable wrk report:\n" + text)
  return result


def Wrk(url, seconds, conns=50, threads=2):
  argv = ["wrk", "--latency", f"-t{threads}", f"-c{conns}", f"-d{seconds}s",
          "--timeout", "5s", url]
  done = subprocess.run(argv, capture_output=True, text=True,
                        timeout=seconds + 60, preexec_fn=KillWithParent)
  if done.returncode != 0:
    raise BenchError(f"wrk failed: {done.stderr}")
  return ParseWrk(done.stdout)


def ReadResponse(sock, buffer=b""):
  """Reads one HTTP/1.1 answer with a Content-Length; returns (status, body, rest)."""
  while b"\r\n\r\n" not in buffer:
    chunk = sock.recv(65536)
    if not chunk:
      raise BenchError("connection closed before an answer")
    buffer += chunk
  head, _, buffer = buffer.partition(b"\r\n\r\n")
  lines = head.split(b"\r\n")
  status = int(lines[0].split()[1])
  length = 0
  for line in lines[1:]:
    name, _, value = line.partition(b":")
    if name.strip().lower() == b"content-length":
      length = int(value)
  while len(buffer) < length:
    chunk = sock.recv(65536)
    if not chunk:
      raise BenchError("connection closed inside an answer")
    buffer += chunk
  return status, buffer[:length], buffer[length:]


def PostStream(port, path, content_type, pieces, length, limit=120):
  """Posts a body produced piece by piece (never held whole); returns
  (status, seconds until the answer was whole, whether the server then
  closed the connection)."""
  start = time.monotonic()
  with socket.create_connection((HOST, port), timeout=limit) as sock:
    sock.sendall(f"POST {path} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: {content_type}"
                 f"\r\nContent-Length: {length}\r\n\r\n".encode())
    for piece in pieces:
      sock.sendall(piece)
    status, _, rest = ReadResponse(sock)
    seconds = time.monotonic() - start
    sock.settimeout(5)
    try:
      closed = rest == b"" and sock.recv(1) == b""
    except socket.timeout:
      closed = False
  return status, seconds, closed


def FormBench(lanpass):
  """Runs form_bench (built beside the lanpass binary): the decoder alone on
  fields of 1/4, 1/2 and 1 x the limit. Returns its lines and the growth of
  its cost per byte, or None when it is not there."""
  program = os.path.join(os.path.dirname(os.path.abspath(lanpass)), "form_bench")
  if not os.access(program, os.X_OK):
    return None
  done = subprocess.run([program], capture_output=True, text=True, timeout=300)
  found = re.search(r"at 1/4 of it: ([0-9.]+)", done.stdout)
  if not found:
    raise BenchError(f"form_bench: {done.stdout} {done.stderr}")
  return {"lines": done.stdout.splitlines(), "growth": float(found.group(1))}


def GetRequest(path):
  return f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()


# ---------------------------------------------------------------- statistics


def Median(values):
  return statistics.median(values) if values else None


def Rotated(items, round_index):
  """Round r starts with item r: no server is always first after a pause."""
  shift = round_index % len(items)
  return items[shift:] + items[:shift]


def Ratio(numerator, denominator):
  if numerator is None or not denominator:
    return None
  return numerator / denominator


# ---------------------------------------------------------------- data


def WriteBigFile(path, size):
  """A non-sparse file of size bytes (a random MiB repeated)."""
  block = os.urandom(MIB)
  with open(path, "wb") as f:
    left = size
    while left > 0:
      left -= f.write(block[:min(left, MIB)])


def MakeTree(root, files, dirs):
  """files empty files spread evenly over dirs folders under root."""
  os.makedirs(root, exist_ok=True)
  for d in range(dirs):
    folder = os.path.join(root, f"d{d:04d}")
    os.mkdir(folder)
    for i in range(d, files, dirs):
      os.close(os.open(os.path.join(folder, f"f{i:06d}.txt"),
                       os.O_CREAT | os.O_WRONLY, 0o644))


def MakeFlat(root, files):
  os.makedirs(root, exist_ok=True)
  for i in range(files):
    os.close(os.open(os.path.join(root, f"f{i:06d}.txt"),
                     os.O_CREAT | os.O_WRONLY, 0o644))


class Data:
  """The files served, created once per run in the temporary folder."""

  def __init__(self, top, sizes):
    self.top = top
    self.sizes = sizes
    self.root = os.path.join(top, "data")
    self.share = os.path.join(self.root, "share")
    self.save = os.path.join(top, "save")
    self.tree = os.path.join(self.root, "tree")
    self.flat = os.path.join(self.root, "flat")
    self.big = os.path.join(self.share, "big.bin")
    os.makedirs(self.share)
    os.makedirs(self.save)
    with open(os.path.join(self.share, "small.bin"), "wb") as f:
      f.write(os.urandom(4096))

  def EnsureBig(self):
    if not os.path.exists(self.big):
      WriteBigFile(self.big, self.sizes["big"])

  def EnsureTree(self):
    if not os.path.exists(self.tree):
      MakeTree(self.tree, self.sizes["tree_files"], self.sizes["tree_dirs"])

  def EnsureFlat(self):
    if not os.path.exists(self.flat):
      MakeFlat(self.flat, self.sizes["flat_files"])


# ---------------------------------------------------------------- servers


def NginxConf(top, data, port):
  temp = os.path.join(top, "nginx")
  for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
    os.makedirs(os.path.join(temp, sub), exist_ok=True)
  built = subprocess.run(["nginx", "-V"], capture_output=True, text=True).stderr
  extra_temp = "".join(
      f"  {m}_temp_path {temp}/{m};\n" for m in ("fastcgi", "uwsgi", "scgi")
      if f"--without-http_{m}_module" not in built)
  return f"""worker_processes auto;
user root;
pid {temp}/nginx.pid;
error_log {temp}/error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 300s;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
{extra_temp}  server {{
    listen {HOST}:{port};
    root {data.root};
    location /flat/ {{ autoindex on; }}
    location = /upload {{
      client_max_body_size 0;
      client_body_in_file_only on;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Expect "";
      proxy_set_header X-Body-File $request_body_file;
      proxy_pass http://{HOST}:{port + 1}/stored;
    }}
  }}
  server {{
    listen {HOST}:{port + 1};
    location / {{ return 200 "stored\\n"; }}
  }}
}}
"""


def LighttpdConf(top, data, port):
  return f"""server.document-root = "{data.root}"
server.bind = "{HOST}"
server.port = {port}
server.errorlog = "{top}/lighttpd/error.log"
server.max-connections = 4096
server.max-fds = 16384
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 300
mimetype.assign = ("" => "application/octet-stream")
"""


def ApacheConf(top, data, port):
  """Apache httpd with the worker MPM: a thread per connection, like lanpass.
  Its workers run as www-data, so the data folder is made world-readable."""
  modules = "/usr/lib/apache2/modules"
  run = os.path.join(top, "apache")
  return f"""ServerRoot {run}
DefaultRuntimeDir {run}
PidFile {run}/httpd.pid
Mutex file:{run} default
LoadModule mpm_worker_module {modules}/mod_mpm_worker.so
LoadModule authz_core_module {modules}/mod_authz_core.so
Listen {HOST}:{port}
ServerName {HOST}
User www-data
Group www-data
ErrorLog {run}/error.log
LogLevel warn
DocumentRoot {data.root}
<Directory />
  Require all denied
</Directory>
<Directory {data.root}>
  Require all granted
</Directory>
EnableSendfile On
EnableMMAP On
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 300
Timeout 300
StartServers 2
ServerLimit 48
ThreadLimit 256
ThreadsPerChild 256
MaxRequestWorkers 12288
MinSpareThreads 64
MaxSpareThreads 12288
MaxConnectionsPerChild 0
"""


def MakeServers(top, data, lanpass, bench_dir, baseline=None):
  """Every server the run may use, keyed by name, none started yet."""
  env = dict(os.environ, TERM="dumb")

  def Lanpass(name, port, save, share):
    return Server(name, port, [lanpass, "-p", str(port), "-dir", save, "-s", share],
                  os.path.join(top, name), signal.SIGINT, env=env,
                  share_prefix="/files/")

  conf_dir = os.path.join(top, "conf")
  os.makedirs(conf_dir)
  nginx_conf = os.path.join(conf_dir, "nginx.conf")
  with open(nginx_conf, "w") as f:
    f.write(NginxConf(top, data, 8011))
  light_conf = os.path.join(conf_dir, "lighttpd.conf")
  os.makedirs(os.path.join(top, "lighttpd"))
  with open(light_conf, "w") as f:
    f.write(LighttpdConf(top, data, 8021))
  os.makedirs(os.path.join(top, "apache"))
  apache_conf = os.path.join(conf_dir, "apache.conf")
  with open(apache_conf, "w") as f:
    f.write(ApacheConf(top, data, 8051))
  # www-data reads the data: every folder on the way is opened to all.
  for folder in (top, data.root, data.share):
    os.chmod(folder, 0o755)
  http_server = os.path.join(bench_dir, "node_modules", "http-server", "bin",
                             "http-server")
  servers = {
      "lanpass": Lanpass("lanpass", 8001, data.save, data.share),
      "lanpass-tree": Lanpass("lanpass-tree", 8002, data.tree, data.tree),
      "lanpass-flat": Lanpass("lanpass-flat", 8003, data.flat, data.flat),
      "nginx": Server("nginx", 8011, ["nginx", "-e", f"{top}/nginx/error.log",
                                      "-c", nginx_conf, "-g", "daemon off;"],
                      os.path.join(top, "nginx"), signal.SIGTERM),
      "lighttpd": Server("lighttpd", 8021, ["lighttpd", "-D", "-f", light_conf],
                         os.path.join(top, "lighttpd"), signal.SIGTERM),
      "python": Server("python", 8031, [sys.executable, "-m", "http.server",
                                        "8031", "--bind", HOST,
                                        "--directory", data.root],
                       os.path.join(top, "python"), signal.SIGTERM),
      "http-server": Server("http-server", 8041,
                            ["node", http_server, data.root, "-a", HOST,
                             "-p", "8041", "-s", "-c-1"],
                            os.path.join(top, "http-server"), signal.SIGTERM),
      "apache": Server("apache", 8051, ["apache2", "-f", apache_conf,
                                        "-DFOREGROUND"],
                       os.path.join(top, "apache"), signal.SIGTERM,
                       env=dict(os.environ, APACHE_LOG_DIR=os.path.join(top, "apache"))),
  }
  if baseline:
    # Another lanpass build, measured beside this one (before and after).
    save = os.path.join(top, "save-before")
    os.makedirs(save)
    servers["lanpass-before"] = Server(
        "lanpass-before", 8004, [baseline, "-p", "8004", "-dir", save, "-s", data.share],
        os.path.join(top, "lanpass-before"), signal.SIGINT, env=env,
        share_prefix="/files/")
  return servers


# ---------------------------------------------------------------- workloads


class Bench:
  """Holds the run's settings, data and servers; one method per workload."""

  def __init__(self, sizes, data, servers):
    self.sizes = sizes
    self.data = data
    self.servers = servers
    # Another lanpass build run beside this one (--baseline), where it applies.
    self.before = [n for n in ("lanpass-before",) if n in servers]

  def Need(self, *names):
    for name in names:
      server = self.servers[name]
      if server.proc is None or server.proc.poll() is not None:  # never started, or released
        server.Start()
    return [self.servers[n] for n in names]

  def Release(self, *names):
    for name in names:
      self.servers[name].Stop()
      self.servers[name].proc = None  # Need starts it again

  # 1 GiB download: curl to /dev/null, MB/s, and the server's CPU per GiB.
  def Download(self):
    self.data.EnsureBig()
    size = self.sizes["big"]
    servers = self.Need("lanpass", *self.before, *PEERS)
    rounds = {s.name: [] for s in servers}
    cpu = {s.name: [] for s in servers}
    # Round -1 warms the caches. Downloads are bound by the client's copy
    # into user space and vary from round to round: they get more rounds.
    for r in range(-1, self.sizes["download_rounds"]):
      for server in Rotated(servers, max(r, 0)):
        before = CpuSeconds(server)
        status, seconds, got = Curl(server.ShareUrl("big.bin"))
        if status != 200 or got != size:
          raise BenchError(f"{server.name}: download gave {status}, {got} bytes")
        if r >= 0:
          rounds[server.name].append(size / seconds / MB)
          cpu[server.name].append((CpuSeconds(server) - before) * GIB / size)
    result = Compare("download", "MB/s", rounds, higher_is_better=True)
    AddCpuNotes(result, cpu, "server CPU {:.2f} s/GiB")
    return result

  # 4 KiB file under wrk: requests/s and latency.
  def Small(self):
    servers = self.Need("lanpass", *self.before, *PEERS)
    reports = {s.name: [] for s in servers}
    for server in servers:
      Wrk(server.ShareUrl("small.bin"), 1)  # warm-up
    for r in range(self.sizes["wrk_rounds"]):
      for server in Rotated(servers, r):
        before = CpuSeconds(server)
        report = Wrk(server.ShareUrl("small.bin"), self.sizes["wrk_seconds"])
        report["cpu_us"] = ((CpuSeconds(server) - before) * 1e6 /
                            max(report.get("requests", 1), 1))
        reports[server.name].append(report)
    result = Compare("small", "requests/s",
                     {n: [x["rps"] for x in v] for n, v in reports.items()},
                     higher_is_better=True)
    for name, runs in reports.items():
      row = result["servers"][name]
      row["p50_ms"] = Median([x["p50"] for x in runs])
      row["p99_ms"] = Median([x["p99"] for x in runs])
      row["p99_worst_ms"] = max(x["p99"] for x in runs)
      row["errors"] = sum(x["socket_errors"] + x["non2xx"] for x in runs)
      row["cpu_us_per_request"] = Median([x["cpu_us"] for x in runs])
      row["note"] = (f"p50 {row['p50_ms']:.2f} ms, p99 {row['p99_ms']:.2f} ms"
                     f" (worst {row['p99_worst_ms']:.2f}), errors {row['errors']}"
                     f", server CPU {row['cpu_us_per_request']:.0f} us/request")
    return result

  # 1 GiB multipart upload: lanpass stores the file, nginx the raw body.
  def Upload(self):
    self.data.EnsureBig()
    size = self.sizes["big"]
    lanpass, nginx = self.Need("lanpass", "nginx")
    stored = os.path.join(self.data.save, "big.bin")
    body_dir = os.path.join(os.path.dirname(nginx.workdir), "nginx", "body")
    copy = os.path.join(self.data.top, "copy.bin")
    form = ["-F", f"file=@{self.data.big}"]
    runs = {"lanpass": [], "nginx": [], "cp": []}
    cpu = {"lanpass": [], "nginx": []}
    peaks = []
    peaks_before = []

    def UploadTo(server, save, cpu_runs, peak_runs):
      ResetPeakRss(server.proc.pid)
      before = CpuSeconds(server)
      status, seconds, _ = Curl(server.Url("/"), *form)
      cpu_runs.append((CpuSeconds(server) - before) * GIB / size)
      peak_runs.append(ProcStatus(server.proc.pid, "VmHWM"))
      stored_at = os.path.join(save, "big.bin")
      if status != 200 or os.path.getsize(stored_at) != size:
        raise BenchError(f"{server.name} upload gave {status}")
      os.unlink(stored_at)
      return seconds

    def UploadLanpass():
      return UploadTo(lanpass, self.data.save, cpu["lanpass"], peaks)

    def UploadNginx():
      before = CpuSeconds(nginx)
      status, seconds, _ = Curl(nginx.Url("/upload"), *form)
      cpu["nginx"].append((CpuSeconds(nginx) - before) * GIB / size)
      bodies = [os.path.join(body_dir, n) for n in os.listdir(body_dir)]
      if status != 200 or len(bodies) != 1 or os.path.getsize(bodies[0]) < size:
        raise BenchError(f"nginx upload gave {status}, files {bodies}")
      os.unlink(bodies[0])
      return seconds

    def Copy():
      seconds = TimedCommand(["cp", self.data.big, copy])
      os.unlink(copy)
      return seconds

    steps = [("lanpass", UploadLanpass), ("nginx", UploadNginx), ("cp", Copy)]
    for name in self.before:
      (earlier,) = self.Need(name)
      runs[name], cpu[name] = [], []
      steps.insert(1, (name, lambda s=earlier, n=name: UploadTo(
          s, s.argv[s.argv.index("-dir") + 1], cpu[n], peaks_before)))
    for r in range(-1, self.sizes["rounds"]):
      for name, step in Rotated(steps, max(r, 0)):
        os.sync()  # no write-back of an earlier round inside this one
        seconds = step()
        if r >= 0:
          runs[name].append(size / seconds / MB)
    result = Compare("upload", "MB/s", runs, higher_is_better=True)
    AddCpuNotes(result, cpu, "server CPU {:.2f} s/GiB")
    result["lanpass_peak_rss_mib"] = max(peaks)
    result["servers"]["lanpass"]["note"] += f", peak RSS {max(peaks):.1f} MiB"
    result["servers"]["nginx"]["note"] += ", raw body to a file"
    result["servers"]["cp"]["note"] = "cp of the file (floor)"
    for name in self.before:
      result["servers"][name]["note"] += f", peak RSS {max(peaks_before):.1f} MiB"
    return result

  # Listing page of 100,000 files in 1,000 folders, newest first.
  def Listing(self):
    self.data.EnsureTree()
    (lanpass,) = self.Need("lanpass-tree")
    find = ("find " + self.data.tree +
            " -type f -printf '%T@ %p\\n' | sort -rn")
    entries = self._CountEntries(lanpass.Url("/"), b'href="/files/')
    runs = {"lanpass": [], "find | sort": []}
    peaks = []

    def Page():
      ResetPeakRss(lanpass.proc.pid)
      seconds = TimedCommand(["curl", "-sf", "-o", "/dev/null", "--max-time",
                              "300", lanpass.Url("/")])
      peaks.append(ProcStatus(lanpass.proc.pid, "VmHWM"))
      return seconds

    steps = [("lanpass", Page),
             ("find | sort", lambda: TimedCommand(find, shell=True))]
    for r in range(-1, self.sizes["rounds"]):
      for name, step in Rotated(steps, max(r, 0)):
        seconds = step()
        if r >= 0:
          runs[name].append(seconds * 1e3)
    self.Release("lanpass-tree")
    result = Compare("listing", "ms", runs, higher_is_better=False)
    result["lanpass_peak_rss_mib"] = max(peaks)
    result["entries"] = entries
    result["servers"]["lanpass"]["note"] = (
        f"{entries} entries, peak RSS {max(peaks):.1f} MiB")
    return result

  # The same page on the wire: gzip-encoded for a client that asks (curl
  # --compressed, which also decodes it, as a browser does), and plain for
  # one that does not. "gzip, kept" asks for gzip but leaves the body encoded:
  # the server's share of the time without the client's decoding.
  def Gzip(self):
    self.data.EnsureTree()
    (lanpass,) = self.Need("lanpass-tree")
    url = lanpass.Url("/")
    variants = {"lanpass": ("--compressed",), "gzip, kept": ("-H", "Accept-Encoding: gzip"),
                "no gzip": ()}
    _, plain = Fetch(url)
    _, decoded = Fetch(url, extra=("--compressed",))
    if decoded != plain:
      raise BenchError("the gzip-encoded page decodes to other bytes than the plain one")
    runs = {name: [] for name in variants}
    wire = {}
    for r in range(-1, self.sizes["gzip_rounds"]):
      for name in Rotated(list(variants), max(r, 0)):
        status, seconds, size = Curl(url, *variants[name])
        if status != 200:
          raise BenchError(f"{name} page answered {status}")
        wire[name] = size
        if r >= 0:
          runs[name].append(seconds * 1e3)
    self.Release("lanpass-tree")
    result = Compare("gzip", "ms", runs, higher_is_better=False)
    result["wire_bytes"] = wire
    result["page_bytes"] = len(plain)
    result["servers"]["lanpass"]["note"] = f"gzip, {wire['lanpass']:,} bytes on the wire"
    result["servers"]["gzip, kept"]["note"] = "gzip, not decoded by the client"
    result["servers"]["no gzip"]["note"] = f"plain, {wire['no gzip']:,} bytes on the wire"
    # Rounds alternate the variants, so a round's pair shares the machine's
    # load: the median of the paired ratios is steadier than the ratio of
    # the medians on a busy machine (shown, not the target).
    paired = [g / p for g, p in zip(runs["lanpass"], runs["no gzip"])]
    result["paired_time_ratio"] = Median(paired)
    return result

  def _CountEntries(self, url, marker):
    status, body = Fetch(url)
    if status != 200:
      raise BenchError(f"{url} answered {status}")
    return body.count(marker)

  # 100,000 files in one folder: lanpass "/" against nginx's autoindex.
  def Flat(self):
    self.data.EnsureFlat()
    lanpass, nginx = self.Need("lanpass-flat", "nginx")
    pages = {"lanpass": lanpass.Url("/"), "nginx": nginx.Url("/flat/")}
    counts = {"lanpass": self._CountEntries(pages["lanpass"], b'href="/files/'),
              "nginx": self._CountEntries(pages["nginx"], b'<a href="f')}
    runs = {"lanpass": [], "nginx": []}
    for r in range(-1, self.sizes["rounds"]):
      for name in Rotated(list(pages), max(r, 0)):
        status, seconds, _ = Curl(pages[name])
        if status != 200:
          raise BenchError(f"{name} listing answered {status}")
        if r >= 0:
          runs[name].append(seconds * 1e3)
    self.Release("lanpass-flat")
    result = Compare("flat", "ms", runs, higher_is_better=False)
    for name, count in counts.items():
      result["servers"][name]["note"] = f"{count} entries"
    result["entries"] = counts
    return result

  # 1,000 idle keep-alive connections, then a request stream.
  def Idle(self):
    servers = self.Need("lanpass", "nginx", "lighttpd")
    reports = {s.name: [] for s in servers}
    for r in range(self.sizes["wrk_rounds"]):
      for server in Rotated(servers, r):
        reports[server.name].append(self._IdleRound(server))
    result = Compare("idle", "stream requests/s",
                     {n: [x["rps"] for x in v] for n, v in reports.items()},
                     higher_is_better=True)
    for name, runs in reports.items():
      row = result["servers"][name]
      row["p99_ms"] = Median([x["p99"] for x in runs])
      row["p99_worst_ms"] = max(x["p99"] for x in runs)
      row["errors"] = sum(x["errors"] for x in runs)
      row["still_answering_min"] = min(x["still_answering"] for x in runs)
      row["opened_min"] = min(x["opened"] for x in runs)
      row["note"] = (f"p99 {row['p99_ms']:.2f} ms (worst "
                     f"{row['p99_worst_ms']:.2f}), errors {row['errors']}, "
                     f"{row['still_answering_min']}/{self.sizes['idle_conns']}"
                     " still answer")
      if name == "lanpass":
        row["threads_max"] = max(x["threads"] for x in runs)
        row["note"] += f", {row['threads_max']} threads"
    return result

  def _IdleRound(self, server):
    count = self.sizes["idle_conns"]
    request = GetRequest(server.share_prefix + "small.bin")
    socks, failures = [], 0
    try:
      for _ in range(count):
        try:
          sock = socket.create_connection((HOST, server.port), timeout=10)
          socks.append(sock)
          sock.sendall(request)
          if ReadResponse(sock)[0] != 200:
            failures += 1
        except (OSError, BenchError):
          failures += 1
      threads = (ProcStatus(server.proc.pid, "Threads")
                 if server.name == "lanpass" else 0)
      stream = Wrk(server.ShareUrl("small.bin"), self.sizes["wrk_seconds"],
                   conns=10)
      answering = 0
      for sock in socks:
        try:
          sock.sendall(request)
          answering += ReadResponse(sock)[0] == 200
        except (OSError, BenchError):
          pass
    finally:
      for sock in socks:
        sock.close()
    return {"rps": stream["rps"], "p99": stream["p99"],
            "errors": failures + stream["socket_errors"] + stream["non2xx"],
            "opened": count - failures, "still_answering": answering,
            "threads": threads}

  # Many idle keep-alive connections held at once: the memory each costs, a
  # new client's latency meanwhile, and whether every one is served again.
  def Held(self):
    servers = self.Need("lanpass", *self.before, "apache", "nginx")
    results = {}
    for count in self.sizes["held"]:
      rounds = {}
      for server in servers:
        # A fresh process: memory kept from earlier workloads would hide the cost.
        self.Release(server.name)
        rounds[server.name] = self._HeldRound(self.Need(server.name)[0], count)
      result = Compare(f"held {count:,}", "KiB/connection",
                       {n: [r["kib_each"]] for n, r in rounds.items()},
                       higher_is_better=False)
      for name, r in rounds.items():
        row = result["servers"][name]
        row.update(r)
        row["note"] = (f"{r['opened']}/{count} held, {r['reserved']}/{count} served again, "
                       f"new client p99 {r['probe_p99_ms']:.2f} ms (max "
                       f"{r['probe_max_ms']:.2f}), memory {r['pss_mib']:.0f} MiB")
      results[count] = result
    return results

  def _HeldRound(self, server, count):
    request = GetRequest(server.share_prefix + "small.bin")

    def Memory():
      """Proportional set size of the server and its children, in KiB."""
      total = 0
      for pid in [server.proc.pid] + Descendants(server.proc.pid):
        try:
          with open(f"/proc/{pid}/smaps_rollup") as f:
            total += sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except OSError:
          pass
      return total

    Fetch(server.ShareUrl("small.bin"))  # warm
    time.sleep(0.5)
    base = Memory()
    socks, opened = [], 0
    deadline = time.monotonic() + 300
    try:
      for _ in range(count):
        if time.monotonic() > deadline:
          break
        try:
          sock = socket.create_connection((HOST, server.port), timeout=10)
          socks.append(sock)
          sock.sendall(request)
          opened += ReadResponse(sock)[0] == 200
        except (OSError, BenchError):
          pass
      time.sleep(1.0)
      held = Memory()
      latencies = []
      for _ in range(self.sizes["probes"]):
        start = time.perf_counter()
        try:
          with socket.create_connection((HOST, server.port), timeout=10) as probe:
            probe.sendall(request)
            ok = ReadResponse(probe)[0] == 200
        except (OSError, BenchError):
          ok = False
        latencies.append((time.perf_counter() - start) * 1e3 if ok else 10e3)
      reserved = 0
      for sock in socks:
        try:
          sock.sendall(request)
          reserved += ReadResponse(sock)[0] == 200
        except (OSError, BenchError):
          pass
    finally:
      for sock in socks:
        sock.close()
    latencies.sort()
    time.sleep(1.0)  # let the closed connections' threads end before the next
    return {"kib_each": (held - base) / max(opened, 1), "opened": opened,
            "reserved": reserved, "pss_mib": held / 1024,
            "probe_p99_ms": latencies[int(len(latencies) * 0.99) - 1],
            "probe_max_ms": latencies[-1]}

  # 2,000 messages from 50 clients: rate, and every record whole.
  def Messages(self):
    (lanpass,) = self.Need("lanpass")
    log = os.path.join(self.data.save, "message.txt")
    runs, checks = [], []
    for _ in range(self.sizes["wrk_rounds"]):
      os.truncate(log, 0)
      seconds, answered = self._SendMessages(lanpass)
      runs.append(self.sizes["messages"] / seconds)
      checks.append(self._CheckLog(log, answered))
    result = Compare("messages", "messages/s", {"lanpass": runs},
                     higher_is_better=True)
    want = self.sizes["messages"]
    bad = [c for c in checks if not MessageCheckPasses(c, want)]
    worst = bad[0] if bad else checks[0]
    result["check"] = worst
    result["checks"] = checks
    result["servers"]["lanpass"]["note"] = (
        f"{worst['answered']} answered, {worst['records']} records, "
        f"{worst['whole']} whole, {worst['distinct']} distinct "
        f"({'worst' if bad else 'every'} round)")
    return result

  # Form bombs: a body of many one-byte file parts and one huge text field,
  # both past the form limits (413, connection closed), with lanpass's peak
  # RSS; then text fields of 1/4, 1/2 and 1 x the field limit (200), timed
  # whole and with lanpass's CPU per request; and form_bench, the decoder
  # alone on the same sizes, whose cost per byte must not grow.
  def Forms(self):
    (lanpass,) = self.Need("lanpass")
    boundary = "benchFormBomb7c1"
    part = ('--' + boundary + '\r\nContent-Disposition: form-data; name="file"; '
            'filename="p{}.bin"\r\n\r\nx\r\n')
    parts = ("".join(part.format(i) for i in range(self.sizes["bomb_parts"])) +
             "--" + boundary + "--\r\n").encode()
    field = self.sizes["bomb_field"]
    piece = b"a" * MIB

    def Bomb(kind):
      if kind == "parts":
        chunks = [parts[i:i + 65536] for i in range(0, len(parts), 65536)]
        return ("/", "multipart/form-data; boundary=" + boundary, chunks, len(parts))
      chunks = [b"data="] + [piece] * (field // MIB)
      return ("/message", "application/x-www-form-urlencoded", chunks, 5 + field)

    cases = [("parts", f"{self.sizes['bomb_parts']:,} one-byte parts", 413),
             ("field", f"{field // MIB} MiB text field", 413)]
    sizes = [FIELD_CAP // 4, FIELD_CAP // 2, FIELD_CAP]
    runs = {name: [] for name, _, _ in cases}
    runs.update({f"field {n // 1024} KiB": [] for n in sizes})
    peaks = {name: [] for name, _, _ in cases}
    cpu = {n: [] for n in sizes}
    problems = []
    for r in range(-1, self.sizes["rounds"]):
      for name, _, want in cases:
        ResetPeakRss(lanpass.proc.pid)
        status, seconds, closed = PostStream(lanpass.port, *Bomb(name))
        peaks[name].append(ProcStatus(lanpass.proc.pid, "VmHWM"))
        if status != want or not closed:
          problems.append(f"{name}: {status}, closed {closed}")
        if r >= 0:
          runs[name].append(seconds * 1000)
      for n in sizes:
        body = b"data=" + b"z" * (n - 5 if n == FIELD_CAP else n)
        before = CpuSeconds(lanpass)
        status, seconds, _ = PostStream(lanpass.port, "/message",
                                        "application/x-www-form-urlencoded", [body],
                                        len(body))
        cpu[n].append(CpuSeconds(lanpass) - before)
        if status != 200:
          problems.append(f"field of {n} bytes: {status}")
        if r >= 0:
          runs[f"field {n // 1024} KiB"].append(seconds * 1000)
    os.truncate(os.path.join(self.data.save, "message.txt"), 0)
    result = Compare("forms", "ms", runs, higher_is_better=False)
    for name, label, want in cases:
      row = result["servers"][name]
      row["lanpass_speed"] = None
      row["peak_rss_mib"] = max(peaks[name])
      row["note"] = f"{label}: {want}, peak RSS {max(peaks[name]):.1f} MiB"
    for n in sizes:
      row = result["servers"][f"field {n // 1024} KiB"]
      row["lanpass_speed"] = None
      # CPU ticks are coarse: the mean over the rounds
      row["cpu_ms"] = 1000 * sum(cpu[n]) / len(cpu[n])
      row["note"] = f"200, server CPU {row['cpu_ms']:.0f} ms per request"
    result["problems"] = problems
    result["decoder"] = FormBench(self.servers["lanpass"].argv[0])
    return result

  def _SendMessages(self, lanpass):
    """Each client sends its share on one keep-alive connection; returns
    (seconds from the common start to the last answer, answers that confirm)."""
    clients, total = self.sizes["clients"], self.sizes["messages"]
    per_client = total // clients
    answered = [0] * clients
    failures = []
    start = threading.Event()
    socks = [socket.create_connection((HOST, lanpass.port), timeout=30)
             for _ in range(clients)]

    def Client(c):
      rest = b""
      try:
        start.wait()
        for m in range(per_client):
          socks[c].sendall(MessageRequest(c, m))
          status, reply, rest = ReadResponse(socks[c], rest)
          answered[c] += status == 200 and "消息已发送".encode() in reply
      except (OSError, BenchError) as error:
        failures.append(f"client {c}: {error}")

    threads = [threading.Thread(target=Client, args=(c,)) for c in range(clients)]
    try:
      for thread in threads:
        thread.start()
      began = time.perf_counter()
      start.set()
      for thread in threads:
        thread.join(timeout=120)
      elapsed = time.perf_counter() - began
    finally:
      for sock in socks:
        sock.close()
    if failures:
      raise BenchError("messages: " + "; ".join(failures[:5]))
    return elapsed, sum(answered)

  def _CheckLog(self, log, answered):
    with open(log, "rb") as f:
      return CheckMessageLog(f.read(), answered, self.sizes["clients"],
                             self.sizes["messages"] // self.sizes["clients"])


MESSAGE_PAD = "x" * 200
MESSAGE_RECORD = re.compile(
    rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}  -->  \d+\.\d+\.\d+\.\d+  -->  "
    rb"(bench-c\d\d-m\d\d)-" + MESSAGE_PAD.encode())


def MessageRequest(client, index):
  body = f"data=bench-c{client:02d}-m{index:02d}-{MESSAGE_PAD}".encode()
  return (f"POST /message HTTP/1.1\r\nHost: {HOST}\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\n"
          f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def CheckMessageLog(content, answered, clients, per_client):
  """Counts the log's records, those that are whole, and the distinct texts
  among them that were sent (client c, message m)."""
  lines = content.split(b"\n")
  ended = lines[-1] == b""
  records = lines[:-1] if ended else lines
  keys = [m.group(1) for m in map(MESSAGE_RECORD.fullmatch, records) if m]
  sent = {f"bench-c{c:02d}-m{m:02d}".encode()
          for c in range(clients) for m in range(per_client)}
  return {"records": len(records), "whole": len(keys),
          "distinct": len(set(keys) & sent),
          "answered": answered, "ends_with_newline": ended}


def AddCpuNotes(result, cpu, form):
  """Puts each server's median CPU cost into the result and its note."""
  for name, values in cpu.items():
    row = result["servers"][name]
    row["cpu"] = Median(values)
    row["note"] = form.format(row["cpu"])


def MessageCheckPasses(check, want):
  return (check["records"] == check["whole"] == check["distinct"] ==
          check["answered"] == want and check["ends_with_newline"])


def Compare(name, unit, runs, higher_is_better):
  """Medians per server and lanpass's speed relative to each (>1: lanpass faster)."""
  medians = {n: Median(v) for n, v in runs.items()}
  base = medians.get("lanpass")
  servers = {}
  for n, v in runs.items():
    if higher_is_better:
      speed = Ratio(base, medians[n])
    else:
      speed = Ratio(medians[n], base)
    servers[n] = {"median": medians[n], "rounds": v, "lanpass_speed": speed,
                  "note": ""}
  return {"workload": name, "unit": unit, "higher_is_better": higher_is_better,
          "servers": servers}


# ---------------------------------------------------------------- targets


def Targets(results, sizes):
  """The design's goals, each as (what, value text, goal text, met)."""
  out = []

  def Add(what, value, text, goal, met):
    out.append({"target": what, "value": value, "value_text": text,
                "goal": goal, "met": bool(met)})

  def Med(workload, server):
    return results[workload]["servers"][server]["median"]

  if "download" in results:
    best = max(Med("download", "nginx"), Med("download", "lighttpd"))
    ratio = Med("download", "lanpass") / best
    Add("download: lanpass / best of nginx, lighttpd", ratio, f"{ratio:.2f}",
        ">= 1.0", ratio >= 1.0)
  if "small" in results:
    ratio = Med("small", "lanpass") / Med("small", "apache")
    Add("4 KiB: lanpass / apache (worker) requests/s", ratio, f"{ratio:.2f}",
        ">= 1.2", ratio >= 1.2)
    ratio = Med("small", "lanpass") / Med("small", "nginx")
    Add("4 KiB: lanpass / nginx requests/s", ratio, f"{ratio:.2f}", "(shown)",
        True)
    light = Med("small", "lanpass") / Med("small", "lighttpd")
    Add("4 KiB: lanpass / lighttpd requests/s", light, f"{light:.2f}",
        "(shown)", True)
    p99 = results["small"]["servers"]["lanpass"]["p99_ms"]
    Add("4 KiB: lanpass p99 (median of rounds)", p99, f"{p99:.2f} ms",
        "< 10 ms", p99 < 10)
    worst = results["small"]["servers"]["lanpass"]["p99_worst_ms"]
    Add("4 KiB: lanpass p99 (worst round)", worst, f"{worst:.2f} ms",
        "< 10 ms", worst < 10)
  if "upload" in results:
    ratio = Med("upload", "lanpass") / Med("upload", "nginx")
    Add("upload: lanpass / nginx body to file", ratio, f"{ratio:.2f}",
        ">= 1.0", ratio >= 1.0)
    rss = results["upload"]["lanpass_peak_rss_mib"]
    Add("upload: lanpass peak RSS", rss, f"{rss:.1f} MiB", "< 32 MiB", rss < 32)
  if "listing" in results:
    ratio = Med("listing", "lanpass") / Med("listing", "find | sort")
    Add("listing: lanpass time / find|sort time", ratio, f"{ratio:.2f}",
        "<= 1.0", ratio <= 1.0)
    entries = results["listing"]["entries"]
    want = sizes["tree_files"] + 1  # and message.txt
    Add("listing: entries on the page", entries, str(entries), f"= {want}",
        entries == want)
  if "gzip" in results:
    wire = results["gzip"]["wire_bytes"]
    fewer = Ratio(wire["no gzip"], wire["lanpass"])
    Add("page: bytes plain / bytes gzip", fewer, f"{fewer:.1f}", ">= 8",
        fewer >= 8)
    ratio = Med("gzip", "lanpass") / Med("gzip", "no gzip")
    Add("page: time gzip / time plain", ratio, f"{ratio:.2f}", "<= 1.15",
        ratio <= 1.15)
    paired = results["gzip"]["paired_time_ratio"]
    Add("page: same, median of paired rounds", paired, f"{paired:.2f}", "(shown)", True)
  if "flat" in results:
    ratio = Med("flat", "lanpass") / Med("flat", "nginx")
    Add("one folder: lanpass time / nginx autoindex", ratio, f"{ratio:.2f}",
        "(shown)", True)
  if "idle" in results:
    row = results["idle"]["servers"]["lanpass"]
    n = sizes["idle_conns"]
    Add("idle: errors", row["errors"], str(row["errors"]), "= 0",
        row["errors"] == 0)
    Add("idle: connections still answering", row["still_answering_min"],
        f"{row['still_answering_min']}/{n}", f"= {n}",
        row["still_answering_min"] == n)
    Add("idle: stream p99 (median of rounds)", row["p99_ms"],
        f"{row['p99_ms']:.2f} ms", "< 10 ms", row["p99_ms"] < 10)
  for count in sizes.get("held", ()):
    key = f"held {count:,}"
    if key not in results:
      continue
    row = results[key]["servers"]["lanpass"]
    Add(f"{key}: lanpass memory per connection", row["kib_each"],
        f"{row['kib_each']:.1f} KiB", "<= 32 KiB", row["kib_each"] <= 32)
    Add(f"{key}: held and served again", row["reserved"],
        f"{row['reserved']}/{count}", f"= {count}",
        row["opened"] == row["reserved"] == count)
    Add(f"{key}: new client p99 meanwhile", row["probe_p99_ms"],
        f"{row['probe_p99_ms']:.2f} ms", "< 10 ms", row["probe_p99_ms"] < 10)
  if "messages" in results:
    check = results["messages"]["check"]
    n = sizes["messages"]
    Add("messages: whole distinct records (worst round)", check["distinct"],
        f"{check['distinct']}/{check['records']}", f"= {n}",
        MessageCheckPasses(check, n))
  if "forms" in results:
    forms = results["forms"]
    rss = max(forms["servers"][n]["peak_rss_mib"] for n in ("parts", "field"))
    Add("form bombs: 413, connection closed", len(forms["problems"]),
        "; ".join(forms["problems"]) or "all", "all", not forms["problems"])
    Add("form bombs: lanpass peak RSS", rss, f"{rss:.1f} MiB", "< 32 MiB", rss < 32)
    if forms["decoder"] is not None:
      growth = forms["decoder"]["growth"]
      Add("form decoder: cost per byte, 1 x / 1/4 x the limit", growth,
          f"{growth:.2f}", "<= 2 (1: linear)", growth <= 2)
  return out


# ---------------------------------------------------------------- report


def FormatNumber(value, unit):
  if value is None:
    return "-"
  if unit == "ms" and value < 100:
    return f"{value:.1f} {unit}"
  return f"{value:,.0f} {unit}"


def Table(results, targets):
  lines = [f"{'workload':<10} {'server':<12} {'median':>22}  "
           f"{'lanpass speed':>13}  notes"]
  for result in results.values():
    first = True
    for name, row in result["servers"].items():
      speed = row["lanpass_speed"]
      speed_text = "-" if name == "lanpass" or speed is None else f"{speed:.2f}x"
      lines.append(f"{result['workload'] if first else '':<10} {name:<12} "
                   f"{FormatNumber(row['median'], result['unit']):>22}  "
                   f"{speed_text:>13}  {row['note']}")
      first = False
  lines.append("")
  lines.append(f"{'target':<48} {'value':>12}  {'goal':<10} result")
  for t in targets:
    lines.append(f"{t['target']:<48} {t['value_text']:>12}  {t['goal']:<10} "
                 f"{'met' if t['met'] else 'MISSED'}")
  return "\n".join(lines)


def Versions(lanpass):
  def First(argv):
    try:
      done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
      return (done.stdout or done.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
      return "unknown"
  root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
  commit = First(["git", "-C", root, "rev-parse", "--short", "HEAD"])
  changed = subprocess.run(["git", "-C", root, "status", "--porcelain", "--",
                            "src", "CMakeLists.txt"],
                           capture_output=True, text=True).stdout.strip()
  return {
      "lanpass_commit": commit + ("+uncommitted" if changed else ""),
      "lanpass_binary": os.path.relpath(lanpass, root),
      "nginx": First(["nginx", "-v"]),
      "lighttpd": First(["lighttpd", "-v"]),
      "apache": First(["apache2", "-v"]),
      "python": sys.version.split()[0],
      "node": First(["node", "--version"]),
      "wrk": First(["wrk", "-v"]),
      "curl": First(["curl", "--version"]),
      "kernel": os.uname().release,
      "cpus": os.cpu_count(),
  }


# ---------------------------------------------------------------- main


def CheckNamespace():
  name = socket.gethostname()
  address = socket.gethostbyname(name)
  if address != HOST:
    raise BenchError(f"host name {name} resolves to {address}, not {HOST}: "
                     "run through bench/run (it sets up the namespace)")


def ParseArgs(argv):
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument("--quick", action="store_true",
                      help="smaller sizes and fewer rounds: a smoke run")
  parser.add_argument("--only", nargs="+", choices=WORKLOADS, metavar="NAME",
                      help="run only these workloads: " + ", ".join(WORKLOADS))
  parser.add_argument("--out", required=True, help="where results.json goes")
  parser.add_argument("--lanpass", required=True, help="the lanpass binary")
  parser.add_argument("--baseline", help="another lanpass binary to measure beside it")
  return parser.parse_args(argv)


def RaiseOnSignal(signum, _frame):
  raise KeyboardInterrupt(f"signal {signum}")


def Run(args):
  sizes = QUICK if args.quick else FULL
  chosen = args.only or list(WORKLOADS)
  soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
  resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
  load_before = os.getloadavg()[0]
  if load_before > 1.0:
    print(f"bench: load average {load_before:.2f}: other work is running; "
          "expect noisy numbers", file=sys.stderr)
  top = tempfile.mkdtemp(prefix="lanpass-bench-")
  bench_dir = os.path.dirname(os.path.abspath(__file__))
  servers = {}
  try:
    data = Data(top, sizes)
    servers = MakeServers(top, data, os.path.abspath(args.lanpass), bench_dir,
                          args.baseline and os.path.abspath(args.baseline))
    bench = Bench(sizes, data, servers)
    methods = {"download": bench.Download, "small": bench.Small,
               "upload": bench.Upload, "listing": bench.Listing, "gzip": bench.Gzip,
               "flat": bench.Flat, "idle": bench.Idle, "held": bench.Held,
               "messages": bench.Messages, "forms": bench.Forms}
    results = {}
    for name in WORKLOADS:
      if name in chosen:
        print(f"bench: {name}...", file=sys.stderr, flush=True)
        if name == "held":
          for count, result in methods[name]().items():
            results[f"held {count:,}"] = result
        else:
          results[name] = methods[name]()
    targets = Targets(results, sizes)
  finally:
    for server in servers.values():
      server.Stop()
    shutil.rmtree(top, ignore_errors=True)
  load = {"before": load_before, "after": os.getloadavg()[0]}
  report = {"quick": args.quick, "sizes": sizes, "load_average": load,
            "versions": Versions(args.lanpass), "results": results,
            "targets": targets}
  with open(args.out, "w") as f:
    json.dump(report, f, indent=2)
  print(Table(results, targets))
  print(f"\nload average (1 min) before the run: {load['before']:.2f}; "
        f"results: {args.out}")
  return 0 if all(t["met"] for t in targets) else 1


def main(argv):
  args = ParseArgs(argv)
  signal.signal(signal.SIGTERM, RaiseOnSignal)
  DieWithParent(signal.SIGTERM)
  try:
    CheckNamespace()
    return Run(args)
  except BenchError as error:
    print(f"bench: {error}", file=sys.stderr)
    return 2
  except KeyboardInterrupt:
    print("bench: interrupted; servers stopped", file=sys.stderr)
    return 130


if __name__ == "__main__":
  sys.exit(main(sys.argv[1:]))
