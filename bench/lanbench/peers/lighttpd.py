"""lighttpd: its defaults (sendfile), more connections and a longer
keep-alive."""

import os
import signal

from ..processes import Server
from ..settings import HOST

PORT = 8021


def LighttpdConf(top, data, port):
  return f"""server.document-root = "{data.root}"
server.bind = "{HOST}"
server.port = {port}
server.errorlog = "{top}/lighttpd/error.log"
server.max-connections = 4096
server.max-fds = 16384
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 300
mimetype.assign = ("" => "application/octet-stream")
"""


def Make(top, data, conf_dir):
  conf = os.path.join(conf_dir, "lighttpd.conf")
  os.makedirs(os.path.join(top, "lighttpd"))
  with open(conf, "w") as f:
    f.write(LighttpdConf(top, data, PORT))
  return Server("lighttpd", PORT, ["lighttpd", "-D", "-f", conf],
                os.path.join(top, "lighttpd"), signal.SIGTERM)
