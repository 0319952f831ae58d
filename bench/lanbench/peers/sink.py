"""The floors of the upload: receivers that do the least a server can. The
sink reads a request's body and drops it (no parsing, no file); the durable
sink writes the body to a file and calls fsync before it answers, which is
what a store that is on the disk when answered costs. One connection at a
time, Content-Length bodies only (what curl -F sends), 100-continue
answered."""

import os
import signal
import sys

from ..processes import Server
from ..settings import HOST

PORTS = {"sink": 8061, "durable sink": 8062}


def Make(top, name, durable=False):
  """The durable sink writes each body to WORKDIR/body/body.bin (Folder)."""
  folder = Folder(top, name) if durable else None
  if folder:
    os.makedirs(folder, exist_ok=True)
  receiver = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sink_receiver.py")
  argv = [sys.executable, receiver, HOST, str(PORTS[name]), folder or "-"]
  return Server(name, PORTS[name], argv, _Workdir(top, name), signal.SIGTERM)


def _Workdir(top, name):
  return os.path.join(top, name.replace(" ", "-"))


def Folder(top, name):
  """Where the durable sink named `name` writes its bodies."""
  return os.path.join(_Workdir(top, name), "body")
