"""1 GiB download: curl to /dev/null, MB/s, and the server's CPU per GiB."""

from ..settings import GIB, MB, PEERS, BenchError
from ..stats import AddCpuNotes, Compare, Rotated
from ..tools import CpuSeconds, Curl


def Run(bench):
  bench.data.EnsureBig()
  size = bench.sizes["big"]
  servers = bench.Need("lanpass", *bench.before, *PEERS)
  rounds = {s.name: [] for s in servers}
  cpu = {s.name: [] for s in servers}
  # Round -1 warms the caches. Downloads are bound by the client's copy
  # into user space and vary from round to round: they get more rounds.
  for r in range(-1, bench.sizes["download_rounds"]):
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
