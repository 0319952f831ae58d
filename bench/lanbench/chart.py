"""The picture of a run: one panel per workload, a bar per server with its
median, lanpass marked, each bar labelled with its figure and lanpass's speed
against it; the date, the commit and the machine written on top."""

import math

from .report import Describe, Machine

LANPASS = "#d9480f"  # lanpass itself
VARIANT = "#f4a77c"  # lanpass another way: another build, gzip kept, a form case
PEER = "#74869a"  # the other servers and tools
# Rows that are not lanpass (every other row is lanpass measured another way).
PEERS = ("nginx", "lighttpd", "apache", "python", "http-server", "find | sort", "cp", "sink",
         "durable sink")
COLUMNS = 3
HEADER = 0.95  # inches above the panels for the title and the machine


def Number(value):
  """A median as a bar's label: 2 significant decimals below 10."""
  if value is None:
    return "-"
  if abs(round(value, 2)) < 10:
    return f"{value:.2f}"
  if abs(round(value, 1)) < 100:
    return f"{value:.1f}"
  return f"{value:,.0f}"


def Colour(name):
  if name == "lanpass":
    return LANPASS
  return PEER if name in PEERS else VARIANT


def _Panel(axes, key, result, sizes, most):
  """One workload: a bar per row of its result, in its order, top down;
  every panel has room for most bars, so that bars are equally thick."""
  from matplotlib.ticker import FuncFormatter
  rows = [(name, row) for name, row in result["servers"].items()
          if row["median"] is not None]
  names = [name for name, _ in rows]
  values = [row["median"] for _, row in rows]
  positions = range(len(rows))
  axes.barh(positions, values, color=[Colour(n) for n in names], height=0.65)
  axes.set_yticks(list(positions), labels=names, fontsize=8.5)
  axes.set_ylim(most - 0.5, -0.5)
  axes.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:,.0f}" if x >= 10 or x == 0 else f"{x:g}"))
  for tick, name in zip(axes.get_yticklabels(), names):
    if name == "lanpass":
      tick.set_fontweight("bold")
      tick.set_color(LANPASS)
  top = max(values) if values else 1
  for y, (name, row) in enumerate(rows):
    label = Number(row["median"])
    speed = row["lanpass_speed"]
    if name != "lanpass" and speed is not None:
      label += f"   lanpass {speed:.2f}x"
    axes.text(row["median"] + top * 0.02, y, label, va="center", fontsize=8,
              color="#222222", fontweight="bold" if name == "lanpass" else "normal")
  axes.set_xlim(0, top * 1.75)
  better = "higher is better →" if result["higher_is_better"] else "← lower is better"
  axes.set_xlabel(f"{result['unit']}: {better}", fontsize=8.5)
  axes.tick_params(axis="x", labelsize=7.5)
  axes.set_title(f"{key}: {Describe(key, sizes)}", fontsize=9.5, loc="left",
                 fontweight="bold")
  for side in ("top", "right"):
    axes.spines[side].set_visible(False)
  axes.grid(axis="x", color="#dddddd", linewidth=0.6)
  axes.set_axisbelow(True)


def WriteChart(report, path):
  """Draws the run in report (the results.json content) to path (SVG, or
  PNG when path ends .png)."""
  import matplotlib
  matplotlib.use("Agg")
  import matplotlib.pyplot as plt
  plt.rcParams["svg.fonttype"] = "none"  # text stays text in the SVG
  plt.rcParams["svg.hashsalt"] = "lanpass"  # the same run gives the same file
  results = report["results"]
  count = max(len(results), 1)
  columns = min(COLUMNS, count)
  lines = math.ceil(count / columns)
  items = list(results.items())
  # Each line of panels is as tall as its longest panel needs.
  most = [max([len(r["servers"]) for _, r in items[i:i + columns]] or [1])
          for i in range(0, lines * columns, columns)]
  height = sum(1.1 + 0.3 * m for m in most) + HEADER
  figure, grid = plt.subplots(lines, columns, squeeze=False,
                              figsize=(6.2 * columns, height),
                              gridspec_kw={"height_ratios": [0.5 + 0.3 * m for m in most]})
  for index, (axes, (key, result)) in enumerate(zip(grid.flat, items)):
    _Panel(axes, key, result, report["sizes"], most[index // columns])
  for axes in list(grid.flat)[len(results):]:
    axes.set_visible(False)
  targets = report.get("targets", [])
  missed = sum(not t["met"] for t in targets)
  title = "lanpass against its peers: medians of the rounds"
  if report.get("quick"):
    title += " (QUICK RUN: a smoke test, not figures to compare)"
  figure.text(0.01, 1 - 0.15 / height, title, fontsize=13, fontweight="bold",
              va="top", ha="left")
  figure.text(0.01, 1 - 0.48 / height,
              f"{Machine(report)}; targets: {len(targets) - missed} met, {missed} missed.\n"
              "lanpass is the orange bar (pale: lanpass another way). "
              "\"lanpass Nx\": lanpass did N times as well as that bar "
              "(above 1: lanpass better).",
              fontsize=9, va="top", ha="left", color="#333333")
  figure.tight_layout(rect=(0, 0, 1, 1 - HEADER / height), h_pad=1.6, w_pad=2.0)
  figure.savefig(path, metadata={"Date": None} if path.endswith(".svg") else None)
  plt.close(figure)
