#!/usr/bin/env python3
"""Checks the documents (README.md, docs/*.md): every relative link names a
file of the repository and every #anchor a heading of its target, as GitHub
makes anchors of headings (links to other sites are not followed); and the
README's quick start is its first section, whose first code block holds
exactly two commands, each a script of the repository that may be run.
Prints every fault and exits 1 when there is one.

    scripts/doc-check.py [ROOT]     (default: the repository this script is in)
"""
import os
import re
import sys

LINK = re.compile(r"(?<!!)\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^()\s]+)\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(text):
    """The lines outside fenced code blocks, with inline code blanked."""
    inside = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, re.sub(r"`[^`]*`", lambda m: " " * len(m.group(0)), line)


def slug(heading):
    """GitHub's anchor of a heading's text."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found, seen = set(), {}
    inside = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                inside = not inside
                continue
            m = None if inside else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            base = slug(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
    return found


def documents(root):
    yield os.path.join(root, "README.md")
    docs = os.path.join(root, "docs")
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            yield os.path.join(docs, name)


def quick_start_faults(root):
    """What is wrong with the README's quick start, as lines."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    sections = [i for i, line in enumerate(lines) if line.startswith("## ")]
    if not sections or lines[sections[0]] != "## Quick start":
        return ["README.md: the first section is not \"## Quick start\""]
    end = sections[1] if len(sections) > 1 else len(lines)
    opens = [i for i in range(sections[0], end) if FENCE.match(lines[i])]
    if len(opens) < 2:
        return ["README.md: the quick start has no code block"]
    commands = [line for line in lines[opens[0] + 1:opens[1]] if line.strip()]
    faults = []
    if len(commands) != 2:
        faults.append(f"README.md: the quick start's first block holds {len(commands)} commands, not 2")
    for command in commands:
        script = os.path.join(root, command.split()[0])
        if not (os.path.isfile(script) and os.access(script, os.X_OK)):
            faults.append(f"README.md: the quick start's {command!r} names no script that may be run")
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    broken = checked = 0
    cache = {}
    for doc in documents(root):
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        for number, line in prose_lines(text):
            for m in LINK.finditer(line):
                target = m.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue
                checked += 1
                path, _, anchor = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                where = f"{os.path.relpath(doc, root)}:{number}: {target}"
                if not os.path.exists(full):
                    print(f"{where}: no such file")
                    broken += 1
                    continue
                if anchor:
                    if not full.endswith(".md"):
                        print(f"{where}: an anchor into a file that is not a document")
                        broken += 1
                    elif anchor not in cache.setdefault(full, anchors(full)):
                        print(f"{where}: no heading with this anchor")
                        broken += 1
    for fault in quick_start_faults(root):
        print(fault)
        broken += 1
    print(f"doc-check: {checked} relative links and the quick start checked, {broken} faults")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
