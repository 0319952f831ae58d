"""Benchmarks lanpass side by side with peer servers, in one run.

Runs inside the namespace that bench/run sets up (host name -> 127.0.0.2);
every server listens on 127.0.0.2 and every request goes there. Servers are
started by this package and stopped by their process id. Each workload runs
several rounds, alternating between the servers, and reports medians and
ratios. See bench/README.md.

Modules: settings (sizes, names), processes (a server we start and stop),
tools (the measuring tools: curl, wrk, sockets, CPU and memory readings),
stats (medians, ratios), data (the files served), peers (one module per
server), workloads (one module per workload), targets, report (the text
table and the README's table), chart (the picture), __main__ (a run).
"""
