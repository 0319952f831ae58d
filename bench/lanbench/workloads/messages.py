"""2,000 messages from 50 clients: rate, and every record whole."""

import os
import re
import socket
import threading
import time

from ..settings import HOST, BenchError
from ..stats import Compare
from ..tools import ReadResponse


def Run(bench):
  (lanpass,) = bench.Need("lanpass")
  log = os.path.join(bench.data.save, "message.txt")
  runs, checks = [], []
  for _ in range(bench.sizes["wrk_rounds"]):
    os.truncate(log, 0)
    seconds, answered = SendMessages(bench, lanpass)
    runs.append(bench.sizes["messages"] / seconds)
    checks.append(CheckLog(bench, log, answered))
  result = Compare("messages", "messages/s", {"lanpass": runs},
                   higher_is_better=True)
  want = bench.sizes["messages"]
  bad = [c for c in checks if not MessageCheckPasses(c, want)]
  worst = bad[0] if bad else checks[0]
  result["check"] = worst
  result["checks"] = checks
  result["servers"]["lanpass"]["note"] = (
      f"{worst['answered']} answered, {worst['records']} records, "
      f"{worst['whole']} whole, {worst['distinct']} distinct "
      f"({'worst' if bad else 'every'} round)")
  return result


def SendMessages(bench, lanpass):
  """Each client sends its share on one keep-alive connection; returns
  (seconds from the common start to the last answer, answers that confirm)."""
  clients, total = bench.sizes["clients"], bench.sizes["messages"]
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


def CheckLog(bench, log, answered):
  with open(log, "rb") as f:
    return CheckMessageLog(f.read(), answered, bench.sizes["clients"],
                           bench.sizes["messages"] // bench.sizes["clients"])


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


def MessageCheckPasses(check, want):
  return (check["records"] == check["whole"] == check["distinct"] ==
          check["answered"] == want and check["ends_with_newline"])
