"""nginx: sendfile, autoindex for /flat/, and /upload reading the request's
raw body into a file that a second server block then answers 200 for."""

import os
import signal
import subprocess

from ..processes import Server
from ..settings import HOST

PORT = 8011


def NginxConf(top, data, port):
  temp = os.path.join(top, "nginx")
  for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
    os.makedirs(os.path.join(temp, sub), exist_ok=True)
  built = subprocess.run(["nginx", "-V"], capture_output=True, text=True).stderr
  extra_temp = "".join(
      f"  {m}_temp_path {temp}/{m};\n" for m in ("fastcgi", "uwsgi", "scgi")
      if f"--without-http_{m}_module" not in built)
  return f"""worker_processes auto;
user root;
pid {temp}/nginx.pid;
error_log {temp}/error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 300s;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
{extra_temp}  server {{
    listen {HOST}:{port};
    root {data.root};
    location /flat/ {{ autoindex on; }}
    location = /upload {{
      client_max_body_size 0;
      client_body_in_file_only on;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Expect "";
      proxy_set_header X-Body-File $request_body_file;
      proxy_pass http://{HOST}:{port + 1}/stored;
    }}
  }}
  server {{
    listen {HOST}:{port + 1};
    location / {{ return 200 "stored\\n"; }}
  }}
}}
"""


def Make(top, data, conf_dir):
  conf = os.path.join(conf_dir, "nginx.conf")
  with open(conf, "w") as f:
    f.write(NginxConf(top, data, PORT))
  return Server("nginx", PORT, ["nginx", "-e", f"{top}/nginx/error.log",
                                "-c", conf, "-g", "daemon off;"],
                os.path.join(top, "nginx"), signal.SIGTERM)
