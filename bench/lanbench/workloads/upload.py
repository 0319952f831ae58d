"""1 GiB multipart upload: lanpass stores the file, on the disk before it
answers; beside it the floors (a sink that drops the body, a durable sink
that writes it and calls fsync before answering), nginx writing the raw body
(it answers before the data is on the disk) and cp."""

import os

from ..peers import sink
from ..settings import GIB, MB, BenchError
from ..stats import AddCpuNotes, Compare, Rotated
from ..tools import CpuSeconds, Curl, ProcStatus, ResetPeakRss, TimedCommand


def Run(bench):
  bench.data.EnsureBig()
  size = bench.sizes["big"]
  lanpass, nginx, dropper, durable = bench.Need("lanpass", "nginx", "sink", "durable sink")
  body_dir = os.path.join(os.path.dirname(nginx.workdir), "nginx", "body")
  floor_dir = sink.Folder(os.path.dirname(durable.workdir), durable.name)
  copy = os.path.join(bench.data.top, "copy.bin")
  form = ["-F", f"file=@{bench.data.big}"]
  runs = {"lanpass": [], "durable sink": [], "sink": [], "nginx": [], "cp": []}
  cpu = {"lanpass": [], "nginx": []}
  peaks = []
  peaks_before = []

  def UploadTo(server, save, cpu_runs, peak_runs):
    ResetPeakRss(server.proc.pid)
    before = CpuSeconds(server)
    status, seconds, _ = Curl(server.Url("/"), *form)
    cpu_runs.append((CpuSeconds(server) - before) * GIB / size)
    peak_runs.append(ProcStatus(server.proc.pid, "VmHWM"))
    stored_at = os.path.join(save, "big.bin")
    if status != 200 or os.path.getsize(stored_at) != size:
      raise BenchError(f"{server.name} upload gave {status}")
    os.unlink(stored_at)
    return seconds

  def UploadLanpass():
    return UploadTo(lanpass, bench.data.save, cpu["lanpass"], peaks)

  def UploadNginx():
    before = CpuSeconds(nginx)
    status, seconds, _ = Curl(nginx.Url("/upload"), *form)
    cpu["nginx"].append((CpuSeconds(nginx) - before) * GIB / size)
    bodies = [os.path.join(body_dir, n) for n in os.listdir(body_dir)]
    if status != 200 or len(bodies) != 1 or os.path.getsize(bodies[0]) < size:
      raise BenchError(f"nginx upload gave {status}, files {bodies}")
    os.unlink(bodies[0])
    return seconds

  def UploadSink(server, folder):
    status, seconds, _ = Curl(server.Url("/"), *form)
    if status != 200:
      raise BenchError(f"{server.name} upload gave {status}")
    if folder:
      stored_at = os.path.join(folder, "body.bin")
      if os.path.getsize(stored_at) < size:
        raise BenchError(f"{server.name} stored {os.path.getsize(stored_at)} bytes")
      os.unlink(stored_at)
    return seconds

  def Copy():
    seconds = TimedCommand(["cp", bench.data.big, copy])
    os.unlink(copy)
    return seconds

  steps = [("lanpass", UploadLanpass), ("durable sink", lambda: UploadSink(durable, floor_dir)),
           ("sink", lambda: UploadSink(dropper, None)), ("nginx", UploadNginx), ("cp", Copy)]
  for name in bench.before:
    (earlier,) = bench.Need(name)
    runs[name], cpu[name] = [], []
    steps.insert(1, (name, lambda s=earlier, n=name: UploadTo(
        s, s.argv[s.argv.index("-dir") + 1], cpu[n], peaks_before)))
  for r in range(-1, bench.sizes["rounds"]):
    for name, step in Rotated(steps, max(r, 0)):
      os.sync()  # no write-back of an earlier round inside this one
      seconds = step()
      if r >= 0:
        runs[name].append(size / seconds / MB)
  result = Compare("upload", "MB/s", runs, higher_is_better=True)
  AddCpuNotes(result, cpu, "server CPU {:.2f} s/GiB")
  result["lanpass_peak_rss_mib"] = max(peaks)
  result["servers"]["lanpass"]["note"] += f", peak RSS {max(peaks):.1f} MiB"
  result["servers"]["lanpass"]["note"] += ", on the disk when answered"
  result["servers"]["durable sink"]["note"] = "body to a file, fsync, answer (floor)"
  result["servers"]["sink"]["note"] = "body read and dropped (floor)"
  result["servers"]["nginx"]["note"] += ", raw body to a file, answered before it is on the disk"
  result["servers"]["cp"]["note"] = "cp of the file (floor)"
  for name in bench.before:
    result["servers"][name]["note"] += f", peak RSS {max(peaks_before):.1f} MiB"
  return result
