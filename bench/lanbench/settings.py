"""Names, addresses and sizes shared by every module of the benchmark."""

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
# lanpass's form limit for one text field (docs/BEHAVIOUR.md, "Form limits").
FIELD_CAP = MIB

WORKLOADS = ("download", "small", "upload", "listing", "gzip", "flat", "idle", "held",
             "messages", "forms")


class BenchError(Exception):
  """A server or a workload failed in a way that makes its numbers void."""
