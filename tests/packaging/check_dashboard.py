#!/usr/bin/env python3
"""Checks the Grafana dashboard without a Grafana.

  check_dashboard.py DASHBOARD.json SCRAPE.txt

DASHBOARD.json must parse, have a schemaVersion and a data source input that
every panel and query uses; every query must pass `promtool check rules`
when written as a recording rule (Grafana's variables given plain values),
and every metric it names must appear among the samples of SCRAPE.txt, a
live scrape of the service's /metrics. Prints each fault and exits 1 when
there is one.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

# What Grafana puts in place of its variables before the query is sent.
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$__interval": "1m", "$__range": "1h"}

# PromQL words that look like metric names but are not.
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless",
            "bool", "offset", "inf", "nan"}


def queries(panels):
    """Every (panel title, panel, target) of the panels, rows' panels included."""
    for panel in panels:
        yield from queries(panel.get("panels", []))
        for target in panel.get("targets", []):
            yield panel.get("title", "?"), panel, target


def with_values(expr):
    for name, value in GRAFANA_VARIABLES.items():
        expr = expr.replace(name, value)
    return expr


def metric_names(expr):
    """The metric names an expression reads: identifiers that are neither
    functions (followed by "("), label names (inside {...} or a by (...)
    list), strings, durations nor keywords."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)          # strings
    text = re.sub(r"\{[^}]*\}", " ", text)                    # label matchers
    text = re.sub(r"\[[^\]]*\]", " ", text)                   # ranges
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    names = set()
    for match in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", text):
        word = match.group(0)
        rest = text[match.end():].lstrip()
        if rest.startswith("("):
            continue  # a function or an aggregation
        if word.lower() in KEYWORDS:
            continue
        if match.start() > 0 and (text[match.start() - 1].isdigit() or text[match.start() - 1] == "."):
            continue  # the exponent or unit of a number
        names.add(word)
    return names


def scraped_names(scrape_text):
    names = set()
    for line in scrape_text.splitlines():
        if line and not line.startswith("#"):
            names.add(re.match(r"[A-Za-z_:][A-Za-z0-9_:]*", line).group(0))
    return names


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    faults = []
    with open(argv[1], encoding="utf-8") as f:
        try:
            dashboard = json.load(f)
        except json.JSONDecodeError as e:
            print(f"{argv[1]}: not JSON: {e}")
            return 1
    with open(argv[2], encoding="utf-8") as f:
        scraped = scraped_names(f.read())
    if not scraped:
        faults.append(f"{argv[2]}: no sample in the scrape")

    if not isinstance(dashboard.get("schemaVersion"), int):
        faults.append("no schemaVersion")
    inputs = [i for i in dashboard.get("__inputs", [])
              if i.get("type") == "datasource" and i.get("pluginId") == "prometheus"]
    if len(inputs) != 1:
        faults.append("__inputs must hold one Prometheus data source input")
        source = None
    else:
        source = "${" + inputs[0]["name"] + "}"

    found = list(queries(dashboard.get("panels", [])))
    if not found:
        faults.append("no panel has a query")
    rules = []
    for k, (title, panel, target) in enumerate(found):
        for what, owner in (("panel", panel), ("query", target)):
            uid = (owner.get("datasource") or {}).get("uid")
            if uid != source:
                faults.append(f"{title}: the {what}'s data source is {uid!r}, not the input {source}")
        expr = target.get("expr", "")
        if not expr.strip():
            faults.append(f"{title}: a query without an expression")
            continue
        expr = with_values(expr)
        rules.append((title, expr))
        unknown = sorted(n for n in metric_names(expr) if n not in scraped)
        if unknown:
            faults.append(f"{title}: {', '.join(unknown)} not in the live scrape: {expr}")

    # One recording rule per query; JSON strings are YAML strings.
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "dashboard-rules.yml")
        with open(path, "w", encoding="utf-8") as f:
            f.write("groups:\n  - name: dashboard\n    rules:\n")
            for k, (title, expr) in enumerate(rules):
                f.write(f"      - record: dashboard:query_{k}\n        expr: {json.dumps(expr)}\n")
        check = subprocess.run(["promtool", "check", "rules", path], capture_output=True, text=True,
                               timeout=60)
        if check.returncode != 0:
            faults.append("promtool check rules failed on the queries:\n" + check.stdout + check.stderr)

    for fault in faults:
        print("dashboard: " + fault)
    print(f"dashboard: {len(rules)} queries in {len(set(t for t, _ in rules))} panels, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
