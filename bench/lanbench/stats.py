"""Medians, ratios and the result of a workload: each server's median and
lanpass's speed relative to it."""

import statistics


def Median(values):
  return statistics.median(values) if values else None


def Rotated(items, round_index):
  """Round r starts with item r: no server is always first after a pause."""
  shift = round_index % len(items)
  return items[shift:] + items[:shift]


def Ratio(numerator, denominator):
  if numerator is None or not denominator:
    return None
  return numerator / denominator



def AddCpuNotes(result, cpu, form):
  """Puts each server's median CPU cost into the result and its note."""
  for name, values in cpu.items():
    row = result["servers"][name]
    row["cpu"] = Median(values)
    row["note"] = form.format(row["cpu"])



def Compare(name, unit, runs, higher_is_better):
  """Medians per server and lanpass's speed relative to each (>1: lanpass faster)."""
  medians = {n: Median(v) for n, v in runs.items()}
  base = medians.get("lanpass")
  servers = {}
  for n, v in runs.items():
    if higher_is_better:
      speed = Ratio(base, medians[n])
    else:
      speed = Ratio(medians[n], base)
    servers[n] = {"median": medians[n], "rounds": v, "lanpass_speed": speed,
                  "note": ""}
  return {"workload": name, "unit": unit, "higher_is_better": higher_is_better,
          "servers": servers}
