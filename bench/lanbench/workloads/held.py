"""Many idle keep-alive connections held at once: the memory each costs, a
new client's latency meanwhile, and whether every one is served again."""

import socket
import time

from ..processes import Descendants
from ..settings import HOST, BenchError
from ..stats import Compare
from ..tools import Fetch, GetRequest, ReadResponse


def Run(bench):
  servers = bench.Need("lanpass", *bench.before, "apache", "nginx")
  results = {}
  for count in bench.sizes["held"]:
    rounds = {}
    for server in servers:
      # A fresh process: memory kept from earlier workloads would hide the cost.
      bench.Release(server.name)
      rounds[server.name] = HeldRound(bench, bench.Need(server.name)[0], count)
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


def HeldRound(bench, server, count):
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
    for _ in range(bench.sizes["probes"]):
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
