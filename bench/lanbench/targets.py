"""The design's targets, each checked against a run's results."""

from .stats import Ratio
from .workloads.messages import MessageCheckPasses


def Targets(results, sizes):
  """The design's goals, each as (what, value text, goal text, met)."""
  out = []

  def Add(what, value, text, goal, met):
    out.append({"target": what, "value": value, "value_text": text,
                "goal": goal, "met": bool(met)})

  def Med(workload, server):
    return results[workload]["servers"][server]["median"]

  if "download" in results:
    best = max(Med("download", "nginx"), Med("download", "lighttpd"))
    ratio = Med("download", "lanpass") / best
    Add("download: lanpass / best of nginx, lighttpd", ratio, f"{ratio:.2f}",
        ">= 1.0", ratio >= 1.0)
  if "small" in results:
    ratio = Med("small", "lanpass") / Med("small", "apache")
    Add("4 KiB: lanpass / apache (worker) requests/s", ratio, f"{ratio:.2f}",
        ">= 1.2", ratio >= 1.2)
    ratio = Med("small", "lanpass") / Med("small", "nginx")
    Add("4 KiB: lanpass / nginx requests/s", ratio, f"{ratio:.2f}", ">= 1.0",
        ratio >= 1.0)
    light = Med("small", "lanpass") / Med("small", "lighttpd")
    Add("4 KiB: lanpass / lighttpd requests/s", light, f"{light:.2f}",
        ">= 0.75", light >= 0.75)
    own = results["small"]["servers"]["lanpass"]
    nginx = results["small"]["servers"]["nginx"]
    cpu = own["cpu_us_per_request"] / nginx["cpu_us_per_request"]
    Add("4 KiB: lanpass / nginx server CPU per request", cpu, f"{cpu:.2f}",
        "<= 1.0", cpu <= 1.0)
    p99 = own["p99_ms"] / nginx["p99_ms"]
    Add("4 KiB: lanpass / nginx p99", p99, f"{p99:.2f}", "<= 1.0", p99 <= 1.0)
    if "calls_per_get" in own:
      calls = own["calls_per_get"]
      Add("4 KiB: lanpass system calls per repeated GET", calls, f"{calls:.2f}",
          "<= 3.0", round(calls, 1) <= 3.0)
    p99 = results["small"]["servers"]["lanpass"]["p99_ms"]
    Add("4 KiB: lanpass p99 (median of rounds)", p99, f"{p99:.2f} ms",
        "< 10 ms", p99 < 10)
    worst = results["small"]["servers"]["lanpass"]["p99_worst_ms"]
    Add("4 KiB: lanpass p99 (worst round)", worst, f"{worst:.2f} ms",
        "< 10 ms", worst < 10)
  if "upload" in results:
    ratio = Med("upload", "lanpass") / Med("upload", "durable sink")
    Add("upload: lanpass durable / durable sink (body, fsync)", ratio, f"{ratio:.2f}",
        ">= 0.95", ratio >= 0.95)
    for floor in ("sink", "nginx"):
      ratio = Med("upload", "lanpass") / Med("upload", floor)
      Add(f"upload: lanpass durable / {floor}", ratio, f"{ratio:.2f}", "(shown)", True)
    rss = results["upload"]["lanpass_peak_rss_mib"]
    Add("upload: lanpass peak RSS", rss, f"{rss:.1f} MiB", "< 32 MiB", rss < 32)
  if "listing" in results:
    ratio = Med("listing", "lanpass") / Med("listing", "find | sort")
    Add("listing: lanpass time / find|sort time", ratio, f"{ratio:.2f}",
        "<= 1.0", ratio <= 1.0)
    entries = results["listing"]["entries"]
    want = sizes["tree_files"] + 1  # and message.txt
    Add("listing: entries on the page", entries, str(entries), f"= {want}",
        entries == want)
  if "gzip" in results:
    wire = results["gzip"]["wire_bytes"]
    fewer = Ratio(wire["no gzip"], wire["lanpass"])
    Add("page: bytes plain / bytes gzip", fewer, f"{fewer:.1f}", ">= 8",
        fewer >= 8)
    ratio = Med("gzip", "lanpass") / Med("gzip", "no gzip")
    Add("page: time gzip / time plain", ratio, f"{ratio:.2f}", "<= 1.15",
        ratio <= 1.15)
    paired = results["gzip"]["paired_time_ratio"]
    Add("page: same, median of paired rounds", paired, f"{paired:.2f}", "(shown)", True)
  if "flat" in results:
    ratio = Med("flat", "lanpass") / Med("flat", "nginx")
    Add("one folder: lanpass time / nginx autoindex", ratio, f"{ratio:.2f}",
        "(shown)", True)
  if "idle" in results:
    row = results["idle"]["servers"]["lanpass"]
    n = sizes["idle_conns"]
    Add("idle: errors", row["errors"], str(row["errors"]), "= 0",
        row["errors"] == 0)
    Add("idle: connections still answering", row["still_answering_min"],
        f"{row['still_answering_min']}/{n}", f"= {n}",
        row["still_answering_min"] == n)
    Add("idle: stream p99 (median of rounds)", row["p99_ms"],
        f"{row['p99_ms']:.2f} ms", "< 10 ms", row["p99_ms"] < 10)
  for count in sizes.get("held", ()):
    key = f"held {count:,}"
    if key not in results:
      continue
    row = results[key]["servers"]["lanpass"]
    Add(f"{key}: lanpass memory per connection", row["kib_each"],
        f"{row['kib_each']:.1f} KiB", "<= 32 KiB", row["kib_each"] <= 32)
    Add(f"{key}: held and served again", row["reserved"],
        f"{row['reserved']}/{count}", f"= {count}",
        row["opened"] == row["reserved"] == count)
    Add(f"{key}: new client p99 meanwhile", row["probe_p99_ms"],
        f"{row['probe_p99_ms']:.2f} ms", "< 10 ms", row["probe_p99_ms"] < 10)
  if "messages" in results:
    check = results["messages"]["check"]
    n = sizes["messages"]
    Add("messages: whole distinct records (worst round)", check["distinct"],
        f"{check['distinct']}/{check['records']}", f"= {n}",
        MessageCheckPasses(check, n))
  if "forms" in results:
    forms = results["forms"]
    rss = max(forms["servers"][n]["peak_rss_mib"] for n in ("parts", "field"))
    Add("form bombs: 413, connection closed", len(forms["problems"]),
        "; ".join(forms["problems"]) or "all", "all", not forms["problems"])
    Add("form bombs: lanpass peak RSS", rss, f"{rss:.1f} MiB", "< 32 MiB", rss < 32)
    if forms["decoder"] is not None:
      growth = forms["decoder"]["growth"]
      Add("form decoder: cost per byte, 1 x / 1/4 x the limit", growth,
          f"{growth:.2f}", "<= 2 (1: linear)", growth <= 2)
  return out
