"""100,000 files in one folder: lanpass "/" against nginx's autoindex."""

from ..settings import BenchError
from ..stats import Compare, Rotated
from ..tools import Curl


def Run(bench):
  bench.data.EnsureFlat()
  lanpass, nginx = bench.Need("lanpass-flat", "nginx")
  pages = {"lanpass": lanpass.Url("/"), "nginx": nginx.Url("/flat/")}
  counts = {"lanpass": bench.CountEntries(pages["lanpass"], b'href="/files/'),
            "nginx": bench.CountEntries(pages["nginx"], b'<a href="f')}
  runs = {"lanpass": [], "nginx": []}
  for r in range(-1, bench.sizes["rounds"]):
    for name in Rotated(list(pages), max(r, 0)):
      status, seconds, _ = Curl(pages[name])
      if status != 200:
        raise BenchError(f"{name} listing answered {status}")
      if r >= 0:
        runs[name].append(seconds * 1e3)
  bench.Release("lanpass-flat")
  result = Compare("flat", "ms", runs, higher_is_better=False)
  for name, count in counts.items():
    result["servers"][name]["note"] = f"{count} entries"
  result["entries"] = counts
  return result
