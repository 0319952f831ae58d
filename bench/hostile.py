"""Hostile clients against lanpass alone: what stalled form bodies hold, and
how trickling and slow honest uploads end.

Run through bench/hostile (as root, inside the namespace that
tests/e2e/in_namespace makes). Three measurements, each on a fresh server:

  stalled  N connections (1,000 by default) each post to /message a
           URL-encoded body that announces 4 MiB + 64 KiB, send four text
           fields of 1,000,000 bytes and then stall. Reported: the server's
           resident memory (VmRSS) with them held, how many the server
           answered (and with which status) or still holds, and the answer
           time of the page "/" for new clients meanwhile.
  trickle  an upload to "/" that announces 1,000,000 bytes and sends one
           byte every 2 s: how long until the server closes it, and its
           answer.
  slow     an upload to "/" at 64 KiB/s for 40 s: whether it is stored whole
           and answered 200.

trickle and slow run at the same time. Every loop is bounded in count and
time; traffic goes to 127.0.0.2 only. Prints a table and writes JSON.
"""

import argparse
import json
import os
import resource
import socket
import statistics
import sys
import tempfile
import threading
import time

from lanbench.processes import Server
from lanbench.settings import HOST

MIB = 1 << 20
PORT = 18555
FIELD = 1_000_000
ANNOUNCED = 4 * MIB + 64 * 1024
TRICKLE_LIMIT = 90.0
SLOW_RATE = 64 * 1024
SLOW_SECONDS = 40
BOUNDARY = "hostileBenchBoundary"


def StartServer(binary, root, name):
  workdir = os.path.join(root, name)
  os.makedirs(os.path.join(workdir, "share"))
  env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": workdir, "TERM": "dumb",
         "LANG": "C.UTF-8"}
  server = Server("lanpass", PORT, [binary, "-p", str(PORT), "-dir", "save", "-s", "share"],
                  workdir, 2, env=env)
  server.Start()
  return server


def Rss(pid):
  """Resident memory of `pid` in MiB."""
  with open(f"/proc/{pid}/status") as f:
    for line in f:
      if line.startswith("VmRSS:"):
        return int(line.split()[1]) / 1024
  return 0.0


def Status(sock, wait):
  """The status of an answer waiting on `sock` within `wait` seconds, "closed"
  when the server closed without one, or None while it stays open."""
  sock.settimeout(wait)
  try:
    data = sock.recv(64)
  except socket.timeout:
    return None
  except OSError:
    return "reset"
  if not data:
    return "closed"
  fields = data.split(b" ", 2)
  return fields[1].decode() if len(fields) > 1 else "?"


def PageTime():
  """Seconds until the page "/" has been answered whole on a new connection,
  and its status."""
  start = time.perf_counter()
  with socket.create_connection((HOST, PORT), timeout=10) as sock:
    sock.sendall(b"GET / HTTP/1.1\r\nHost: lanhost\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
      chunk = sock.recv(65536)
      if not chunk:
        break
      data += chunk
  status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/1.1 ") else "none"
  return time.perf_counter() - start, status


def Stalled(binary, root, count):
  server = StartServer(binary, root, "stalled")
  try:
    PageTime()
    time.sleep(0.5)
    base = Rss(server.proc.pid)
    head = (b"POST /message HTTP/1.1\r\nHost: lanhost\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n\r\n" % ANNOUNCED)
    fields = [b"%s=" % name + b"x" * FIELD for name in (b"a", b"b", b"c", b"d")]
    body = b"&".join(fields)
    socks, refused_early = [], 0
    deadline = time.monotonic() + 300
    for _ in range(count):
      if time.monotonic() > deadline:
        break
      sock = socket.create_connection((HOST, PORT), timeout=30)
      socks.append(sock)
      try:
        sock.sendall(head + body)
      except OSError:
        refused_early += 1  # answered and closed before the body was all sent
    time.sleep(2.0)
    held = Rss(server.proc.pid)
    probes = [PageTime() for _ in range(20)]
    outcomes = {}
    for sock in socks:
      status = Status(sock, 0.01)
      key = "held open" if status is None else status
      outcomes[key] = outcomes.get(key, 0) + 1
    for sock in socks:
      sock.close()
    times = sorted(t * 1e3 for t, _ in probes)
    return {"connections": len(socks), "rss_base_mib": round(base, 1),
            "rss_held_mib": round(held, 1), "rss_growth_mib": round(held - base, 1),
            "kib_each": round((held - base) * 1024 / max(len(socks), 1), 1),
            "outcomes": outcomes, "send_refused": refused_early,
            "page_statuses": sorted({s for _, s in probes}),
            "page_median_ms": round(statistics.median(times), 2),
            "page_max_ms": round(times[-1], 2)}
  finally:
    server.Stop()


def UploadHead(length):
  return (b"POST / HTTP/1.1\r\nHost: lanhost\r\nContent-Type: multipart/form-data; boundary=" +
          BOUNDARY.encode() + b"\r\nContent-Length: %d\r\n\r\n" % length)


def PartHead(filename):
  return (b"--" + BOUNDARY.encode() + b"\r\nContent-Disposition: form-data; name=\"file\"; "
          b"filename=\"" + filename + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n")


def Trickle(result):
  """One byte every 2 s until the server closes the connection."""
  start = time.monotonic()
  sent, status = 0, None
  with socket.create_connection((HOST, PORT), timeout=10) as sock:
    sock.sendall(UploadHead(1_000_000) + PartHead(b"trickle.bin"))
    while time.monotonic() - start < TRICKLE_LIMIT:
      status = Status(sock, 2.0)
      if status is not None:
        break
      try:
        sock.sendall(b"t")
        sent += 1
      except OSError:
        status = "reset"
        break
  result["trickle"] = {"closed_after_s": round(time.monotonic() - start, 1)
                       if status is not None else None,
                       "answer": status, "bytes_sent": sent, "limit_s": TRICKLE_LIMIT}


def Slow(result, save):
  """64 KiB/s for 40 s in pieces of 8 KiB, then the closing delimiter."""
  size = SLOW_RATE * SLOW_SECONDS
  tail = b"\r\n--" + BOUNDARY.encode() + b"--\r\n"
  part = PartHead(b"slow.bin")
  start = time.monotonic()
  piece = b"s" * 8192
  sent, status = 0, None
  with socket.create_connection((HOST, PORT), timeout=30) as sock:
    sock.sendall(UploadHead(len(part) + size + len(tail)) + part)
    try:
      while sent < size:
        sock.sendall(piece)
        sent += len(piece)
        lag = start + sent / SLOW_RATE - time.monotonic()
        if lag > 0:
          time.sleep(lag)
      sock.sendall(tail)
      status = Status(sock, 30.0)
    except OSError:
      status = "reset after %d bytes" % sent
  path = os.path.join(save, "slow.bin")
  stored = os.path.getsize(path) if os.path.exists(path) else None
  result["slow"] = {"seconds": round(time.monotonic() - start, 1), "answer": status,
                    "bytes_sent": sent, "stored_bytes": stored, "expected_bytes": size}


def Uploads(binary, root):
  server = StartServer(binary, root, "uploads")
  result = {}
  try:
    threads = [threading.Thread(target=Trickle, args=(result,)),
               threading.Thread(target=Slow, args=(result, os.path.join(server.workdir, "save")))]
    for thread in threads:
      thread.start()
    for thread in threads:
      thread.join(TRICKLE_LIMIT + SLOW_SECONDS + 60)
  finally:
    server.Stop()
  return result


def main():
  parser = argparse.ArgumentParser()
  parser.add_argument("binary")
  parser.add_argument("--connections", type=int, default=1000)
  parser.add_argument("--only", nargs="*", default=["stalled", "uploads"])
  parser.add_argument("--out", default="")
  args = parser.parse_args()
  soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
  resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
  results = {"binary": args.binary}
  with tempfile.TemporaryDirectory(prefix="lanpass-hostile-") as root:
    if "stalled" in args.only:
      results["stalled"] = Stalled(args.binary, root, args.connections)
    if "uploads" in args.only:
      results.update(Uploads(args.binary, root))
  text = json.dumps(results, indent=2)
  print(text)
  if args.out:
    with open(args.out, "w") as f:
      f.write(text + "\n")


if __name__ == "__main__":
  sys.exit(main())
