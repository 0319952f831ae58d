"""Listing page of 100,000 files in 1,000 folders, newest first."""

from ..stats import Compare, Rotated
from ..tools import ProcStatus, ResetPeakRss, TimedCommand


def Run(bench):
  bench.data.EnsureTree()
  (lanpass,) = bench.Need("lanpass-tree")
  find = ("find " + bench.data.tree +
          " -type f -printf '%T@ %p\\n' | sort -rn")
  entries = bench.CountEntries(lanpass.Url("/"), b'href="/files/')
  runs = {"lanpass": [], "find | sort": []}
  peaks = []

  def Page():
    ResetPeakRss(lanpass.proc.pid)
    seconds = TimedCommand(["curl", "-sf", "-o", "/dev/null", "--max-time",
                            "300", lanpass.Url("/")])
    peaks.append(ProcStatus(lanpass.proc.pid, "VmHWM"))
    return seconds

  steps = [("lanpass", Page),
           ("find | sort", lambda: TimedCommand(find, shell=True))]
  for r in range(-1, bench.sizes["rounds"]):
    for name, step in Rotated(steps, max(r, 0)):
      seconds = step()
      if r >= 0:
        runs[name].append(seconds * 1e3)
  bench.Release("lanpass-tree")
  result = Compare("listing", "ms", runs, higher_is_better=False)
  result["lanpass_peak_rss_mib"] = max(peaks)
  result["entries"] = entries
  result["servers"]["lanpass"]["note"] = (
      f"{entries} entries, peak RSS {max(peaks):.1f} MiB")
  return result
