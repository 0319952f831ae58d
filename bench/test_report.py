"""Tests of the report: the README's generated table and the chart.

  PYTHONPATH=bench /usr/bin/python3 -m unittest discover -s bench -p 'test_*.py'
"""

import os
import re
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from lanbench import report
from lanbench.settings import QUICK
from lanbench.stats import Compare

PROSE_BEFORE = "## Benchmarks\n\nHow the figures are made.\n\n"
PROSE_AFTER = "\n\nWhere the small-file figure stops: ...\n"


def Fixture():
  """A small run: a rate, a time with a tool whose name has a '|', and a
  workload of lanpass alone, with one target met and one missed."""
  results = {
      "download": Compare("download", "MB/s",
                          {"lanpass": [900, 1000, 1100], "nginx": [800],
                           "lighttpd": [2000]}, higher_is_better=True),
      "listing": Compare("listing", "ms", {"lanpass": [50.0], "find | sort": [100.0]},
                         higher_is_better=False),
      "forms": Compare("forms", "ms", {"parts": [8.0], "field": [240.0]},
                       higher_is_better=False),
  }
  results["download"]["servers"]["lanpass"]["note"] = "server CPU 0.42 s/GiB"
  targets = [
      {"target": "download: lanpass / best of nginx, lighttpd", "value": 0.5,
       "value_text": "0.50", "goal": ">= 1.0", "met": False},
      {"target": "listing: lanpass time / find|sort time", "value": 0.5,
       "value_text": "0.50", "goal": "<= 1.0", "met": True},
  ]
  return {"quick": False, "date": "2026-12-16 10:00 UTC", "sizes": QUICK,
          "load_average": {"before": 0.5, "after": 1.5},
          "versions": {"lanpass_commit": "abc1234", "cpus": 2, "memory_mib": 4096},
          "results": results, "targets": targets}


def Readme(table):
  return PROSE_BEFORE + report.BEGIN + "\n" + table + "\n" + report.END + PROSE_AFTER


class ReadmeTableTest(unittest.TestCase):

  def testReplacesOnlyWhatLiesBetweenTheMarkers(self):
    old = Readme("| old | table |\n|---|---|\n| typed | by hand |")
    new = report.ReplaceBetweenMarkers(old, "GENERATED")
    self.assertEqual(new, Readme("GENERATED"))
    # A second run replaces its own output, nothing more.
    self.assertEqual(report.ReplaceBetweenMarkers(new, "AGAIN"), Readme("AGAIN"))

  def testRefusesAReadmeWithoutBothMarkers(self):
    for text in ("no markers", PROSE_BEFORE + report.BEGIN + PROSE_AFTER,
                 report.END + "\n" + report.BEGIN):
      with self.subTest(text=text):
        with self.assertRaises(ValueError):
          report.ReplaceBetweenMarkers(text, "GENERATED")

  def testTableHasARowPerWorkloadAndTarget(self):
    text = report.MarkdownTables(Fixture())
    rows = [line for line in text.splitlines() if line.startswith("|")]
    # Every row has as many cells as its header: a '|' in a name is escaped.
    for row in rows:
      cells = re.split(r"(?<!\\)\|", row)[1:-1]
      self.assertIn(len(cells), (3, 4), row)
    self.assertIn("| 64 MiB download (curl) | 1,000 MB/s; server CPU 0.42 s/GiB | "
                  "1.25 x nginx (800 MB/s), 0.50 x lighttpd (2,000 MB/s) |", rows)
    self.assertIn("2.00 x find \\| sort (100 ms)", text)
    # A workload without a lanpass row lists its cases as lanpass's.
    self.assertIn("parts: 8.0 ms<br>field: 240 ms", text)
    self.assertIn("| download: lanpass / best of nginx, lighttpd | 0.50 | >= 1.0 | "
                  "**missed** |", rows)
    self.assertIn("| 0.50 | <= 1.0 | met |", text)
    self.assertIn("2026-12-16 10:00 UTC, commit abc1234, 2 cores, 4.0 GiB memory",
                  text)
    self.assertNotIn("quick run", text)

  def testQuickRunIsSaid(self):
    run = Fixture()
    run["quick"] = True
    self.assertIn("a quick run", report.MarkdownTables(run))


class ChartTest(unittest.TestCase):

  def testChartShowsEveryWorkloadTheMachineAndTheRatios(self):
    with tempfile.TemporaryDirectory() as folder:
      path = os.path.join(folder, "results.svg")
      from lanbench.chart import WriteChart
      WriteChart(Fixture(), path)
      root = ElementTree.parse(path).getroot()
    texts = ["".join(t.itertext()) for t in root.iter("{http://www.w3.org/2000/svg}text")]
    titles = [t for t in texts if re.match(r"(download|listing|forms): ", t)]
    self.assertEqual(len(titles), 3, texts)
    self.assertIn("1,000", texts)  # lanpass's bar
    self.assertIn("800   lanpass 1.25x", texts)
    self.assertIn("100   lanpass 2.00x", texts)
    self.assertIn("MB/s: higher is better →", texts)
    self.assertIn("ms: ← lower is better", texts)
    header = " ".join(texts)
    self.assertIn("2026-12-16 10:00 UTC, commit abc1234, 2 cores, 4.0 GiB memory", header)
    self.assertIn("1 met, 1 missed", header)


class ReportCommandTest(unittest.TestCase):

  def testWritesReadmeTableAndChartFromOneResultsFile(self):
    import json
    with tempfile.TemporaryDirectory() as folder:
      results = os.path.join(folder, "results.json")
      readme = os.path.join(folder, "README.md")
      chart = os.path.join(folder, "docs", "benchmark.svg")
      with open(results, "w") as f:
        json.dump(Fixture(), f)
      with open(readme, "w") as f:
        f.write(Readme("typed by hand"))
      self.assertEqual(report.main([results, "--readme", readme, "--chart", chart]), 0)
      with open(readme) as f:
        self.assertEqual(f.read(), Readme(report.MarkdownTables(Fixture())))
      self.assertTrue(os.path.getsize(chart) > 0)


if __name__ == "__main__":
  unittest.main()
