"""python3 -m http.server: its defaults (HTTP/1.0, a connection per
request)."""

import os
import signal
import sys

from ..processes import Server
from ..settings import HOST

PORT = 8031


def Make(top, data):
  return Server("python", PORT, [sys.executable, "-m", "http.server",
                                 str(PORT), "--bind", HOST,
                                 "--directory", data.root],
                os.path.join(top, "python"), signal.SIGTERM)
