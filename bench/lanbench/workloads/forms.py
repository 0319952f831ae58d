"""Form bombs: a body of many one-byte file parts and one huge text field,
both past the form limits (413, connection closed), with lanpass's peak RSS;
then text fields of 1/4, 1/2 and 1 x the field limit (200), timed whole and
with lanpass's CPU per request; and form_bench, the decoder alone on the same
sizes, whose cost per byte must not grow."""

import os

from ..settings import FIELD_CAP, MIB
from ..stats import Compare
from ..tools import CpuSeconds, FormBench, PostStream, ProcStatus, ResetPeakRss


def Run(bench):
  (lanpass,) = bench.Need("lanpass")
  boundary = "benchFormBomb7c1"
  part = ('--' + boundary + '\r\nContent-Disposition: form-data; name="file"; '
          'filename="p{}.bin"\r\n\r\nx\r\n')
  parts = ("".join(part.format(i) for i in range(bench.sizes["bomb_parts"])) +
           "--" + boundary + "--\r\n").encode()
  field = bench.sizes["bomb_field"]
  piece = b"a" * MIB

  def Bomb(kind):
    if kind == "parts":
      chunks = [parts[i:i + 65536] for i in range(0, len(parts), 65536)]
      return ("/", "multipart/form-data; boundary=" + boundary, chunks, len(parts))
    chunks = [b"data="] + [piece] * (field // MIB)
    return ("/message", "application/x-www-form-urlencoded", chunks, 5 + field)

  cases = [("parts", f"{bench.sizes['bomb_parts']:,} one-byte parts", 413),
           ("field", f"{field // MIB} MiB text field", 413)]
  sizes = [FIELD_CAP // 4, FIELD_CAP // 2, FIELD_CAP]
  runs = {name: [] for name, _, _ in cases}
  runs.update({f"field {n // 1024} KiB": [] for n in sizes})
  peaks = {name: [] for name, _, _ in cases}
  cpu = {n: [] for n in sizes}
  problems = []
  for r in range(-1, bench.sizes["rounds"]):
    for name, _, want in cases:
      ResetPeakRss(lanpass.proc.pid)
      status, seconds, closed = PostStream(lanpass.port, *Bomb(name))
      peaks[name].append(ProcStatus(lanpass.proc.pid, "VmHWM"))
      if status != want or not closed:
        problems.append(f"{name}: {status}, closed {closed}")
      if r >= 0:
        runs[name].append(seconds * 1000)
    for n in sizes:
      body = b"data=" + b"z" * (n - 5 if n == FIELD_CAP else n)
      before = CpuSeconds(lanpass)
      status, seconds, _ = PostStream(lanpass.port, "/message",
                                      "application/x-www-form-urlencoded", [body],
                                      len(body))
      cpu[n].append(CpuSeconds(lanpass) - before)
      if status != 200:
        problems.append(f"field of {n} bytes: {status}")
      if r >= 0:
        runs[f"field {n // 1024} KiB"].append(seconds * 1000)
  os.truncate(os.path.join(bench.data.save, "message.txt"), 0)
  result = Compare("forms", "ms", runs, higher_is_better=False)
  for name, label, want in cases:
    row = result["servers"][name]
    row["lanpass_speed"] = None
    row["peak_rss_mib"] = max(peaks[name])
    row["note"] = f"{label}: {want}, peak RSS {max(peaks[name]):.1f} MiB"
  for n in sizes:
    row = result["servers"][f"field {n // 1024} KiB"]
    row["lanpass_speed"] = None
    # CPU ticks are coarse: the mean over the rounds
    row["cpu_ms"] = 1000 * sum(cpu[n]) / len(cpu[n])
    row["note"] = f"200, server CPU {row['cpu_ms']:.0f} ms per request"
  result["problems"] = problems
  result["decoder"] = FormBench(bench.servers["lanpass"].argv[0])
  return result
