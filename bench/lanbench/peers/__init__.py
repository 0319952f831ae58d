"""The servers of a run, one module each: its configuration and how it
starts. Each listens on its own port of 127.0.0.2."""

import os

from . import apache, http_server, lanpass, lighttpd, nginx, python, sink


def MakeServers(top, data, binary, bench_dir, baseline=None):
  """Every server the run may use, keyed by name, none started yet."""
  conf_dir = os.path.join(top, "conf")
  os.makedirs(conf_dir)
  servers = {
      "lanpass": lanpass.Make(top, "lanpass", 8001, binary, data.save, data.share),
      "lanpass-tree": lanpass.Make(top, "lanpass-tree", 8002, binary, data.tree, data.tree),
      "lanpass-flat": lanpass.Make(top, "lanpass-flat", 8003, binary, data.flat, data.flat),
      "nginx": nginx.Make(top, data, conf_dir),
      "lighttpd": lighttpd.Make(top, data, conf_dir),
      "python": python.Make(top, data),
      "http-server": http_server.Make(top, data, bench_dir),
      "apache": apache.Make(top, data, conf_dir),
      "sink": sink.Make(top, "sink"),
      "durable sink": sink.Make(top, "durable sink", durable=True),
  }
  if baseline:
    # Another lanpass build, measured beside this one (before and after).
    save = os.path.join(top, "save-before")
    os.makedirs(save)
    servers["lanpass-before"] = lanpass.Make(top, "lanpass-before", 8004, baseline,
                                             save, data.share)
  return servers
