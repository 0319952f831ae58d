"""1,000 idle keep-alive connections, then a request stream."""

import socket

from ..settings import HOST, BenchError
from ..stats import Compare, Median, Rotated
from ..tools import GetRequest, ProcStatus, ReadResponse, Wrk


def Run(bench):
  servers = bench.Need("lanpass", "nginx", "lighttpd")
  reports = {s.name: [] for s in servers}
  for r in range(bench.sizes["wrk_rounds"]):
    for server in Rotated(servers, r):
      reports[server.name].append(IdleRound(bench, server))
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
                   f"{row['still_answering_min']}/{bench.sizes['idle_conns']}"
                   " still answer")
    if name == "lanpass":
      row["threads_max"] = max(x["threads"] for x in runs)
      row["note"] += f", {row['threads_max']} threads"
  return result


def IdleRound(bench, server):
  count = bench.sizes["idle_conns"]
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
    stream = Wrk(server.ShareUrl("small.bin"), bench.sizes["wrk_seconds"],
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
