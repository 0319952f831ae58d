"""The workloads, one module each with a Run(bench) that measures it and
returns its result (held returns one result per number of connections)."""

from ..settings import BenchError
from ..tools import Fetch
from . import (download, flat, forms, gzip_page, held, idle, listing, messages,
               small, upload)

# In the order of a run (settings.WORKLOADS).
RUNS = {"download": download.Run, "small": small.Run, "upload": upload.Run,
        "listing": listing.Run, "gzip": gzip_page.Run, "flat": flat.Run,
        "idle": idle.Run, "held": held.Run, "messages": messages.Run,
        "forms": forms.Run}


class Bench:
  """Holds the run's settings, data and servers, and starts and stops
  them for the workloads."""

  def __init__(self, sizes, data, servers):
    self.sizes = sizes
    self.data = data
    self.servers = servers
    # Another lanpass build run beside this one (--baseline), where it applies.
    self.before = [n for n in ("lanpass-before",) if n in servers]

  def Need(self, *names):
    for name in names:
      server = self.servers[name]
      if server.proc is None or server.proc.poll() is not None:  # never started, or released
        server.Start()
    return [self.servers[n] for n in names]

  def Release(self, *names):
    for name in names:
      self.servers[name].Stop()
      self.servers[name].proc = None  # Need starts it again

  def CountEntries(self, url, marker):
    status, body = Fetch(url)
    if status != 200:
      raise BenchError(f"{url} answered {status}")
    return body.count(marker)
