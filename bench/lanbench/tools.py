"""The measuring tools: curl, wrk, raw HTTP over sockets, form_bench, and
the server's CPU time and memory read from /proc."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time

from .processes import Descendants, KillWithParent
from .settings import HOST, BenchError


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


def CallsPerGet(server, path, count=2000, limit=120):
  """System calls per GET of `path` repeated on one keep-alive connection,
  counted with `strace -f` on the server's processes and every thread:
  returns (calls per GET of the threads that served the connection, calls
  per GET of all of them, the serving threads' calls by name per GET). The
  first includes nothing a server does beside the requests (lanpass's log
  thread, which writes the lines in batches, is counted in the second; under
  strace the requests are slower, so its share per GET is larger than at
  full speed)."""
  pids = [server.proc.pid] + Descendants(server.proc.pid)
  with tempfile.TemporaryDirectory() as folder:
    trace = os.path.join(folder, "trace")
    argv = ["strace", "-f", "-qq", "-o", trace]
    for pid in pids:
      argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              preexec_fn=KillWithParent)
    try:
      time.sleep(1.0)  # attached
      done = _RepeatedGets(server.port, path, count, limit)
      time.sleep(0.3)  # the log's last batch
    finally:
      tracer.send_signal(signal.SIGINT)
      tracer.wait(timeout=30)
    by_thread = {}
    with open(trace, errors="replace") as f:
      for line in f:
        found = re.match(r"(\d+)\s+(\w+)\(", line)
        if found:
          calls = by_thread.setdefault(found.group(1), {})
          calls[found.group(2)] = calls.get(found.group(2), 0) + 1
  serving = {}
  for calls in by_thread.values():
    if sum(calls.get(n, 0) for n in ("recvfrom", "read", "recvmsg")) >= done // 2:
      for name, n in calls.items():
        serving[name] = serving.get(name, 0) + n
  everything = sum(sum(c.values()) for c in by_thread.values())
  return (sum(serving.values()) / done, everything / done,
          {n: round(v / done, 3) for n, v in serving.items() if v >= done // 10})


def _RepeatedGets(port, path, count, limit):
  """GETs `path` `count` times on one connection (for `limit` seconds at
  most); returns how many were answered."""
  end = time.monotonic() + limit
  done = 0
  with socket.create_connection((HOST, port), timeout=10) as sock:
    rest = b""
    while done < count and time.monotonic() < end:
      sock.sendall(GetRequest(path))
      status, _, rest = ReadResponse(sock, rest)
      if status != 200:
        raise BenchError(f"GET {path}: {status}")
      done += 1
  return max(done, 1)
