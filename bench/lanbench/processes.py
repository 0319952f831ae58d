"""The processes the benchmark starts: a server, how to reach it, how to stop
it, and the process tree below it."""

import ctypes
import os
import signal
import socket
import subprocess
import time

from .settings import HOST, BenchError


def Descendants(pid):
  """Process ids below pid (children, grandchildren...), read from /proc."""
  found, todo = [], [pid]
  while todo:
    current = todo.pop()
    try:
      tasks = os.listdir(f"/proc/{current}/task")
    except OSError:
      continue
    for task in tasks:
      try:
        with open(f"/proc/{current}/task/{task}/children") as f:
          kids = [int(k) for k in f.read().split()]
      except OSError:
        continue
      found += kids
      todo += kids
  return found


_PR_SET_PDEATHSIG = 1


def DieWithParent(signum):
  """Asks the kernel to send signum to this process when its parent ends,
  so nothing we started outlives a killed run."""
  libc = ctypes.CDLL(None, use_errno=True)
  libc.prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0)


def KillWithParent():
  DieWithParent(signal.SIGKILL)


def Alive(pid):
  try:
    os.kill(pid, 0)
    return True
  except OSError:
    return False


class Server:
  """One server process we started: how to reach it and how to stop it."""

  def __init__(self, name, port, argv, workdir, stop_signal, env=None,
               share_prefix="/share/"):
    self.name = name
    self.port = port
    self.argv = argv
    self.workdir = workdir
    self.stop_signal = stop_signal
    self.env = env
    self.share_prefix = share_prefix
    self.proc = None

  def Url(self, path):
    return f"http://{HOST}:{self.port}{path}"

  def ShareUrl(self, rel):
    return self.Url(self.share_prefix + rel)

  def Start(self):
    os.makedirs(self.workdir, exist_ok=True)
    out = open(os.path.join(self.workdir, "stdout.log"), "ab")
    err = open(os.path.join(self.workdir, "stderr.log"), "ab")
    self.proc = subprocess.Popen(
        self.argv, cwd=self.workdir, env=self.env, stdin=subprocess.PIPE,
        stdout=out, stderr=err,
        preexec_fn=lambda: DieWithParent(self.stop_signal))
    out.close()
    err.close()
    self._WaitListening(20.0)

  def _WaitListening(self, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
      if self.proc.poll() is not None:
        raise BenchError(f"{self.name} exited with {self.proc.returncode}; "
                         f"see {self.workdir}/stderr.log:\n{self.LogTail()}")
      try:
        socket.create_connection((HOST, self.port), timeout=1).close()
        return
      except OSError:
        time.sleep(0.05)
    raise BenchError(f"{self.name} does not listen on {HOST}:{self.port}")

  def LogTail(self):
    text = ""
    for log in ("stdout.log", "stderr.log"):
      try:
        with open(os.path.join(self.workdir, log), "rb") as f:
          text += f.read()[-2000:].decode("utf-8", "replace")
      except OSError:
        pass
    return text

  def Stop(self):
    if self.proc is None or self.proc.poll() is not None:
      return
    below = Descendants(self.proc.pid)
    self.proc.send_signal(self.stop_signal)
    try:
      self.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
      self.proc.kill()
      self.proc.wait(timeout=10)
    for pid in below:
      if Alive(pid):
        os.kill(pid, signal.SIGKILL)
    if self.proc.stdin:
      self.proc.stdin.close()
