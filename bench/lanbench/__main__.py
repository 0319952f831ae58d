"""A run: starts the servers, measures the chosen workloads, writes
results.json and results.svg beside it, and prints the table and targets.

Usage (inside the namespace bench/run makes):
  python3 -m lanbench --lanpass BINARY --out FILE [--quick] [--only NAME...]
                      [--baseline BINARY]
"""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from . import __doc__ as PACKAGE_DOC
from .chart import WriteChart
from .data import Data
from .peers import MakeServers
from .processes import DieWithParent
from .report import Table
from .settings import FULL, HOST, QUICK, WORKLOADS, BenchError
from .targets import Targets
from .workloads import RUNS, Bench

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(BENCH_DIR)


def MemoryMib():
  """The machine's memory (MemTotal) in MiB."""
  with open("/proc/meminfo") as f:
    for line in f:
      if line.startswith("MemTotal:"):
        return int(line.split()[1]) // 1024
  return None


def Versions(lanpass):
  def First(argv):
    try:
      done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
      return (done.stdout or done.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
      return "unknown"
  root = ROOT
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
      "memory_mib": MemoryMib(),
  }


def CheckNamespace():
  name = socket.gethostname()
  address = socket.gethostbyname(name)
  if address != HOST:
    raise BenchError(f"host name {name} resolves to {address}, not {HOST}: "
                     "run through bench/run (it sets up the namespace)")


def ParseArgs(argv):
  parser = argparse.ArgumentParser(prog="lanbench",
                                   description=PACKAGE_DOC.splitlines()[0])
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
  started = time.time()
  top = tempfile.mkdtemp(prefix="lanpass-bench-")
  servers = {}
  try:
    data = Data(top, sizes)
    servers = MakeServers(top, data, os.path.abspath(args.lanpass), BENCH_DIR,
                          args.baseline and os.path.abspath(args.baseline))
    bench = Bench(sizes, data, servers)
    results = {}
    for name in WORKLOADS:
      if name in chosen:
        print(f"bench: {name}...", file=sys.stderr, flush=True)
        if name == "held":
          for count, result in RUNS[name](bench).items():
            results[f"held {count:,}"] = result
        else:
          results[name] = RUNS[name](bench)
    targets = Targets(results, sizes)
  finally:
    for server in servers.values():
      server.Stop()
    shutil.rmtree(top, ignore_errors=True)
  load = {"before": load_before, "after": os.getloadavg()[0]}
  date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(started))
  report = {"quick": args.quick, "date": date, "sizes": sizes, "load_average": load,
            "versions": Versions(args.lanpass), "results": results,
            "targets": targets}
  with open(args.out, "w") as f:
    json.dump(report, f, indent=2)
  print(Table(results, targets))
  chart = os.path.splitext(args.out)[0] + ".svg"
  try:
    WriteChart(report, chart)
  except (ImportError, OSError) as error:
    raise BenchError(f"no chart: {error}") from error
  print(f"\nload average (1 min) before the run: {load['before']:.2f}; "
        f"results: {args.out}, chart: {chart}")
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
