#!/usr/bin/env python3
"""Fails when a source file includes a folder above its own in the layer order.

The order runs from the bottom up; a folder may include itself and the folders listed before it.
tools/, tests/ and bench/ stand on top of everything. Prints every offending include.
"""
import pathlib
import re
import subprocess
import sys

# (folder in the tree, the prefix its headers are included by), bottom first.
LAYERS = [
    ("vemro-graph/src/core", "core"),
    ("vemro-graph/src/graph", "graph"),
    ("vemro-graph/src/api", "api"),
    ("vemro-graph/src/tools", "tools"),
    ("vemro-graph/src/storage", "storage"),
    ("vemro-graph/src/runtime", "runtime"),
    ("src/command", "command"),
    ("src/process", "process"),
    ("src/db", "db"),
    ("src/pty", "pty"),
    ("src/ssh", "ssh"),
    ("src/workflow_engine", "workflow_engine"),
    ("src/app", "app"),
    ("manifest", "manifest"),
    ("src/shell", "shell"),
]
TOP = ("tools/", "tests/", "bench/")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/')


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    rank_of_prefix = {prefix: i for i, (_, prefix) in enumerate(LAYERS)}
    bad = 0
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "--cached", "--others", "--exclude-standard",
                             "*.cpp", "*.hpp", "*.h"], check=True, capture_output=True, text=True).stdout
    for rel in sorted(listed.splitlines()):
        path = root / rel
        if rel.startswith(TOP) or not path.is_file():
            continue
        own = next((i for i, (folder, _) in enumerate(LAYERS) if rel.startswith(folder + "/")), None)
        if own is None:
            continue
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) not in rank_of_prefix:
                continue
            if rank_of_prefix[m.group(1)] > own:
                print(f"{rel}:{n}: {LAYERS[own][1]}/ includes {m.group(1)}/ above it: {line.strip()}")
                bad += 1
    if bad:
        print(f"layer check: {bad} include(s) of a folder above the including one", file=sys.stderr)
        return 1
    print("layer check: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
