"""lanpass: the binary under test (and, with --baseline, another build of
it). TERM=dumb, standard input an open pipe, stopped with SIGINT."""

import os
import signal

from ..processes import Server


def Make(top, name, port, binary, save, share):
  """A lanpass serving share, storing uploads and messages in save."""
  env = dict(os.environ, TERM="dumb")
  return Server(name, port, [binary, "-p", str(port), "-dir", save, "-s", share],
                os.path.join(top, name), signal.SIGINT, env=env,
                share_prefix="/files/")
