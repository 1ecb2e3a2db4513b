#!/usr/bin/env python3
"""What scripts/soak.sh counts once its run is over.

  soak-check.py lines URL INDEX TOPIC:PREFIX:COUNT... [--slices N] [--limit S]
      reads every document of INDEX (a sliced scroll, the line and the
      document's version only) and checks each topic's lines "PREFIX n",
      n from 0 to COUNT - 1: one line "topic T produced P stored S lines L
      missing M doubled D replayed R rewrites W" a topic and one "total ...
      foreign F seconds S" line. lines: the distinct lines found; doubled: documents
      that hold a line another document holds too; replayed: documents
      written more than once (their _version is above 1: the same id sent
      again); rewrites: the writes beyond the first, summed; foreign:
      documents of no such line. Gives up after S seconds (600), status 1.

  soak-check.py figures SAMPLES EVENTS --total S --baseline S --window S
                --bound B --recover S [--growth PERCENT]
      the figures of the samples (the CSV soak.sh writes every 10 s) and
      the faults (EVENTS: "seconds,event" lines): start, baseline and end
      levels of RSS, descriptors and threads (medians of the samples of
      WINDOW seconds from the baseline on, from RECOVER seconds after the
      last fault's end on, and of the last WINDOW seconds), their peaks, the
      CPU time per line at the baseline and at the end,
      each fault's peak lag and how long after its end the lag was back
      under BOUND. Prints a Markdown table and one "FAIL ..." line per rule
      broken (status 1): an end level more than PERCENT (10) above its
      baseline, or a fault after whose end the lag stayed at BOUND or above
      for RECOVER seconds.

The standard library only: the soak runs where the tests run.
"""

import argparse
import csv
import json
import statistics
import sys
import threading
import time
import urllib.request


def ask(url, path, body, limit):
    request = urllib.request.Request(
        url.rstrip("/") + path,
        data=json.dumps(body).encode(),
        headers={"Content-Type": "application/json"},
        method="POST",
    )
    with urllib.request.urlopen(request, timeout=limit) as answer:
        return json.loads(answer.read())


class Lines:
    """Each topic's lines seen, one count a sequence number (at most 255)."""

    def __init__(self, topics):
        self.prefixes = {}  # "PREFIX " -> topic
        self.seen = {}
        self.documents = {}
        self.replayed = {}
        self.rewrites = {}
        self.produced = {}
        for topic, prefix, count in topics:
            self.prefixes[prefix + " "] = topic
            self.seen[topic] = bytearray(count)
            self.produced[topic] = count
            self.documents[topic] = 0
            self.replayed[topic] = 0
            self.rewrites[topic] = 0
        self.foreign = 0
        self.lock = threading.Lock()

    def take(self, hits):
        with self.lock:
            for hit in hits:
                self.take_one(hit)

    def take_one(self, hit):
        message = hit.get("_source", {}).get("message", "")
        space = message.rfind(" ")
        topic = self.prefixes.get(message[: space + 1]) if space > 0 else None
        digits = message[space + 1 :]
        seen = self.seen.get(topic)
        if seen is None or not digits.isdigit() or int(digits) >= len(seen):
            self.foreign += 1
            return
        n = int(digits)
        if seen[n] < 255:
            seen[n] += 1
        self.documents[topic] += 1
        version = hit.get("_version", 1)
        if version > 1:
            self.replayed[topic] += 1
            self.rewrites[topic] += version - 1


def scroll_slice(url, index, slice_id, slices, lines, deadline, errors):
    body = {
        "size": 5000,
        "sort": ["_doc"],
        "_source": ["message"],
        "version": True,
    }
    if slices > 1:
        body["slice"] = {"id": slice_id, "max": slices}
    scroll_id = None
    try:
        page = ask(url, "/" + index + "/_search?scroll=2m", body, 120)
        # Bounded: a page of 5,000 each time, until a page comes back empty
        # or the time is up.
        for _ in range(100000):
            scroll_id = page.get("_scroll_id")
            hits = page["hits"]["hits"]
            if not hits:
                return
            lines.take(hits)
            if time.monotonic() > deadline:
                errors.append("gave up: the scan took longer than its limit")
                return
            page = ask(url, "/_search/scroll", {"scroll": "2m", "scroll_id": scroll_id}, 120)
        errors.append("gave up: more pages than any run produces")
    except Exception as error:  # noqa: BLE001 - any failure ends the scan with its text
        errors.append("slice %d: %s" % (slice_id, error))
    finally:
        if scroll_id:
            try:
                request = urllib.request.Request(
                    url.rstrip("/") + "/_search/scroll",
                    data=json.dumps({"scroll_id": scroll_id}).encode(),
                    headers={"Content-Type": "application/json"},
                    method="DELETE",
                )
                urllib.request.urlopen(request, timeout=30).read()
            except Exception:  # noqa: BLE001 - the node drops it after 2 minutes anyway
                pass


def lines_command(args):
    topics = []
    for entry in args.topics:
        topic, prefix, count = entry.rsplit(":", 2)
        topics.append((topic, prefix, int(count)))
    lines = Lines(topics)
    deadline = time.monotonic() + args.limit
    errors = []
    began = time.monotonic()
    workers = [
        threading.Thread(
            target=scroll_slice,
            args=(args.url, args.index, k, args.slices, lines, deadline, errors),
        )
        for k in range(args.slices)
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if errors:
        for error in errors:
            print("scan: " + error, file=sys.stderr)
        return 1
    totals = dict.fromkeys(
        ["produced", "stored", "lines", "missing", "doubled", "replayed", "rewrites"], 0
    )
    for topic, _, count in topics:
        seen = lines.seen[topic]
        found = count - seen.count(0)
        figures = {
            "produced": count,
            "stored": lines.documents[topic],
            "lines": found,
            "missing": count - found,
            "doubled": lines.documents[topic] - found,
            "replayed": lines.replayed[topic],
            "rewrites": lines.rewrites[topic],
        }
        for key, value in figures.items():
            totals[key] += value
        print("topic " + topic + " " + " ".join("%s %d" % item for item in figures.items()))
    print(
        "total "
        + " ".join("%s %d" % item for item in totals.items())
        + " foreign %d seconds %.1f" % (lines.foreign, time.monotonic() - began)
    )
    return 0


# --- figures -------------------------------------------------------------


def read_samples(path):
    with open(path, newline="") as file:
        rows = list(csv.DictReader(file))
    samples = []
    for row in rows:
        sample = {}
        for key, value in row.items():
            try:
                sample[key] = float(value)
            except (TypeError, ValueError):
                sample[key] = None
        samples.append(sample)
    return samples


def read_events(path):
    events = []
    with open(path) as file:
        for line in file:
            seconds, _, event = line.strip().partition(",")
            if event:
                events.append((float(seconds), event))
    return events


def level(samples, key, begin, end):
    """The median of `key` over the samples from `begin` up to `end` seconds."""
    values = [s[key] for s in samples if begin <= s["t_s"] < end and s[key] is not None]
    return statistics.median(values) if values else None


def faults_of(events):
    """(name, start, end) of each fault: from its stop to the peer ready again."""
    faults = []
    begun = {}
    for seconds, event in events:
        what, _, step = event.rpartition("-")
        if step == "stop":
            begun[what] = seconds
        elif step == "ready" and what in begun:
            faults.append((what, begun.pop(what), seconds))
    return faults


def recovery(samples, start, end, bound, limit):
    """The fault's peak lag, and the seconds from its end to the first sample
    under `bound` (None: not within `limit`)."""
    peak = 0
    for s in samples:
        if s["t_s"] < start or s["lag"] is None:
            continue
        peak = max(peak, s["lag"])
        if s["t_s"] >= end and s["lag"] < bound:
            return peak, s["t_s"] - end
        if s["t_s"] > end + limit:
            return peak, None
    return peak, None


def cpu_per_lines(samples, begin, end):
    """The service's CPU seconds per 100,000 lines read between two times."""
    inside = [s for s in samples if begin <= s["t_s"] < end and s.get("cpu_s") is not None and s.get("read") is not None]
    if len(inside) < 2 or inside[-1]["read"] <= inside[0]["read"]:
        return "?"
    cpu = inside[-1]["cpu_s"] - inside[0]["cpu_s"]
    return "%.3f" % (cpu / (inside[-1]["read"] - inside[0]["read"]) * 100000)


def mib(kib):
    return "%.1f MiB" % (kib / 1024) if kib is not None else "?"


def count(value):
    return "%d" % value if value is not None else "?"


def figures_command(args):
    samples = [s for s in read_samples(args.samples) if s.get("t_s") is not None]
    events = read_events(args.events)
    failures = []
    if not samples:
        print("FAIL no samples")
        return 1
    end_from = args.total - args.window
    faults = faults_of(events)
    # After the faults: once the last one has had its time to recover.
    settled = faults[-1][2] + args.recover if faults else None
    print(
        "| | start | after %s | peak | after the faults | end | end / level |"
        % duration(args.baseline)
    )
    print("|---|---|---|---|---|---|---|")
    for key, name, show in (
        ("rss_kib", "RSS", mib),
        ("fds", "descriptors", count),
        ("threads", "threads", count),
    ):
        start = samples[0][key]
        base = level(samples, key, args.baseline, args.baseline + args.window)
        peak = max((s[key] for s in samples if s[key] is not None), default=None)
        after = level(samples, key, settled, settled + args.window) if settled else None
        end = level(samples, key, end_from, args.total + 1)
        # A fault leaves two steps that are not growth: the heaps keep the
        # pages of what an outage of the node held (the allocator gives few
        # of them back), and the catch-up after it raises the adaptive
        # workers' limit, each worker keeping its connection to the node.
        # What must not happen is growth from there, so RSS and descriptors
        # at the end are held to the higher of their two levels.
        reference = base
        if key != "threads" and after is not None and base is not None:
            reference = max(base, after)
        ratio = end / reference if reference and end is not None else None
        print(
            "| %s | %s | %s | %s | %s | %s | %s |"
            % (
                name,
                show(start),
                show(base),
                show(peak),
                show(after),
                show(end),
                "%.3f" % ratio if ratio else "?",
            )
        )
        if ratio is None:
            failures.append("%s: no samples at the baseline or at the end" % name)
        elif ratio > 1 + args.growth / 100:
            failures.append(
                "%s grew: %s at the end, %s after %s%s (more than %d %% above)"
                % (
                    name,
                    show(end),
                    show(base),
                    duration(args.baseline),
                    ", %s after the faults" % show(after) if reference != base else "",
                    args.growth,
                )
            )
    print()
    print(
        "CPU: %s s per 100,000 lines read after %s, %s s over the last %d s."
        % (
            cpu_per_lines(samples, args.baseline, args.baseline + args.window),
            duration(args.baseline),
            cpu_per_lines(samples, end_from, args.total + 1),
            args.window,
        )
    )
    print()
    print("| fault | from | to | lag before | peak lag | back under %d |" % args.bound)
    print("|---|---|---|---|---|---|")
    for name, start, end in faults:
        before = level(samples, "lag", start - 60, start)
        peak, back = recovery(samples, start, end, args.bound, args.recover)
        print(
            "| %s | %.0f s | %.0f s | %s | %s | %s |"
            % (
                name,
                start,
                end,
                count(before),
                count(peak),
                "%.0f s after" % back if back is not None else "not within %d s" % args.recover,
            )
        )
        if back is None:
            failures.append(
                "the lag stayed at %d or above for %d s after the %s fault ended"
                % (args.bound, args.recover, name)
            )
    if len(faults) != 2:
        failures.append("%d faults ended, expected 2 (events: %s)" % (len(faults), args.events))
    print()
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


def duration(seconds):
    return "%d min" % (seconds // 60) if seconds % 60 == 0 else "%d s" % seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    lines = commands.add_parser("lines")
    lines.add_argument("url")
    lines.add_argument("index")
    lines.add_argument("topics", nargs="+")
    lines.add_argument("--slices", type=int, default=4)
    lines.add_argument("--limit", type=float, default=600)
    figures = commands.add_parser("figures")
    figures.add_argument("samples")
    figures.add_argument("events")
    for option in ("--total", "--baseline", "--window", "--bound", "--recover"):
        figures.add_argument(option, type=int, required=True)
    figures.add_argument("--growth", type=int, default=10)
    args = parser.parse_args()
    if args.command == "lines":
        return lines_command(args)
    return figures_command(args)


if __name__ == "__main__":
    sys.exit(main())
