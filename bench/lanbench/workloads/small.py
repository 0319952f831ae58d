"""4 KiB file under wrk: requests/s and latency; then the system calls of
one GET repeated on a keep-alive connection (strace)."""

from ..settings import PEERS, BenchError
from ..stats import Compare, Median, Rotated
from ..tools import CallsPerGet, CpuSeconds, Wrk


def Run(bench):
  servers = bench.Need("lanpass", *bench.before, *PEERS)
  reports = {s.name: [] for s in servers}
  for server in servers:
    Wrk(server.ShareUrl("small.bin"), 1)  # warm-up
  for r in range(bench.sizes["wrk_rounds"]):
    for server in Rotated(servers, r):
      before = CpuSeconds(server)
      report = Wrk(server.ShareUrl("small.bin"), bench.sizes["wrk_seconds"])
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
  for server in servers:
    AddCalls(result["servers"][server.name], server)
  return result


def AddCalls(row, server):
  """The system calls per repeated keep-alive GET, in the row and its note
  (none for a server that closes every connection)."""
  try:
    serving, everything, calls = CallsPerGet(server, server.share_prefix + "small.bin")
  except (BenchError, OSError) as error:
    row["note"] += f", calls per GET not counted ({error})"
    return
  row["calls_per_get"] = serving
  row["calls_per_get_all_threads"] = everything
  row["calls"] = calls
  named = " ".join(f"{n} {v:g}" for n, v in sorted(calls.items(), key=lambda x: -x[1]))
  row["note"] += (f", {serving:.2f} calls per repeated GET ({named}),"
                  f" {everything:.2f} with every thread")
