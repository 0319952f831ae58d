"""The same page on the wire: gzip-encoded for a client that asks (curl
--compressed, which also decodes it, as a browser does), and plain for one
that does not. "gzip, kept" asks for gzip but leaves the body encoded: the
server's share of the time without the client's decoding."""

from ..settings import BenchError
from ..stats import Compare, Median, Rotated
from ..tools import Curl, Fetch


def Run(bench):
  bench.data.EnsureTree()
  (lanpass,) = bench.Need("lanpass-tree")
  url = lanpass.Url("/")
  variants = {"lanpass": ("--compressed",), "gzip, kept": ("-H", "Accept-Encoding: gzip"),
              "no gzip": ()}
  _, plain = Fetch(url)
  _, decoded = Fetch(url, extra=("--compressed",))
  if decoded != plain:
    raise BenchError("the gzip-encoded page decodes to other bytes than the plain one")
  runs = {name: [] for name in variants}
  wire = {}
  for r in range(-1, bench.sizes["gzip_rounds"]):
    for name in Rotated(list(variants), max(r, 0)):
      status, seconds, size = Curl(url, *variants[name])
      if status != 200:
        raise BenchError(f"{name} page answered {status}")
      wire[name] = size
      if r >= 0:
        runs[name].append(seconds * 1e3)
  bench.Release("lanpass-tree")
  result = Compare("gzip", "ms", runs, higher_is_better=False)
  result["wire_bytes"] = wire
  result["page_bytes"] = len(plain)
  result["servers"]["lanpass"]["note"] = f"gzip, {wire['lanpass']:,} bytes on the wire"
  result["servers"]["gzip, kept"]["note"] = "gzip, not decoded by the client"
  result["servers"]["no gzip"]["note"] = f"plain, {wire['no gzip']:,} bytes on the wire"
  # Rounds alternate the variants, so a round's pair shares the machine's
  # load: the median of the paired ratios is steadier than the ratio of
  # the medians on a busy machine (shown, not the target).
  paired = [g / p for g, p in zip(runs["lanpass"], runs["no gzip"])]
  result["paired_time_ratio"] = Median(paired)
  return result
