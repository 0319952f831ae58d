"""4 KiB file under wrk: requests/s and latency."""

from ..settings import PEERS
from ..stats import Compare, Median, Rotated
from ..tools import CpuSeconds, Wrk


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
  return result
