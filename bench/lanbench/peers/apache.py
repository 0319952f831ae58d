"""Apache httpd (Debian apache2) with the worker MPM: a thread per
connection, like lanpass, the like-for-like peer."""

import os
import signal

from ..processes import Server
from ..settings import HOST

PORT = 8051


def ApacheConf(top, data, port):
  """Apache httpd with the worker MPM: a thread per connection, like lanpass.
  Its workers run as www-data, so the data folder is made world-readable."""
  modules = "/usr/lib/apache2/modules"
  run = os.path.join(top, "apache")
  return f"""ServerRoot {run}
DefaultRuntimeDir {run}
PidFile {run}/httpd.pid
Mutex file:{run} default
LoadModule mpm_worker_module {modules}/mod_mpm_worker.so
LoadModule authz_core_module {modules}/mod_authz_core.so
Listen {HOST}:{port}
ServerName {HOST}
User www-data
Group www-data
ErrorLog {run}/error.log
LogLevel warn
DocumentRoot {data.root}
<Directory />
  Require all denied
</Directory>
<Directory {data.root}>
  Require all granted
</Directory>
EnableSendfile On
EnableMMAP On
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 300
Timeout 300
StartServers 2
ServerLimit 48
ThreadLimit 256
ThreadsPerChild 256
MaxRequestWorkers 12288
MinSpareThreads 64
MaxSpareThreads 12288
MaxConnectionsPerChild 0
"""


def Make(top, data, conf_dir):
  os.makedirs(os.path.join(top, "apache"))
  conf = os.path.join(conf_dir, "apache.conf")
  with open(conf, "w") as f:
    f.write(ApacheConf(top, data, PORT))
  # www-data reads the data: every folder on the way is opened to all.
  for folder in (top, data.root, data.share):
    os.chmod(folder, 0o755)
  return Server("apache", PORT, ["apache2", "-f", conf, "-DFOREGROUND"],
                os.path.join(top, "apache"), signal.SIGTERM,
                env=dict(os.environ, APACHE_LOG_DIR=os.path.join(top, "apache")))
