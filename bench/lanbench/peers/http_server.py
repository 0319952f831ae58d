"""http-server from npm (bench/node_modules, pinned by package-lock.json):
quiet, no caching."""

import os
import signal

from ..processes import Server
from ..settings import HOST

PORT = 8041


def Make(top, data, bench_dir):
  program = os.path.join(bench_dir, "node_modules", "http-server", "bin",
                         "http-server")
  return Server("http-server", PORT,
                ["node", program, data.root, "-a", HOST, "-p", str(PORT), "-s", "-c-1"],
                os.path.join(top, "http-server"), signal.SIGTERM)
