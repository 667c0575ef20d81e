#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The include graph of the program's folders: which folder's files include
which other folder's headers, arrows that run up a layer, and include
circles between files.

    python3 scripts/include_graph.py [--dot]

--dot prints the folder graph in Graphviz form instead.

Fails (exit status 1) on an include that runs up a layer, on files that
include each other, and on a circle between modules of one folder that no
comment explains: a "// ... circle ..." comment right above one of the
includes that tie it.
"""
import os
import re
import sys

# Lower layers first: a file may include its own folder and folders before it.
LAYERS = ["foundation", "platform", "prefs", "net", "protocols", "engine", "accounts", "ui", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(root):
    for folder in LAYERS:
        path = os.path.join(root, folder)
        for dirpath, _, files in os.walk(path):
            for f in sorted(files):
                if f.endswith((".cpp", ".h")):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    files = list(sources(root))
    edges = {}
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as h:
            edges[f] = [i for i in INCLUDE.findall(h.read()) if os.path.exists(os.path.join(root, i))]

    folder = lambda f: f.split("/")[0]
    folderEdges = {}
    upward = []
    for f, incs in edges.items():
        for i in incs:
            a, b = folder(f), folder(i)
            if a == b:
                continue
            folderEdges.setdefault((a, b), []).append((f, i))
            if LAYERS.index(b) > LAYERS.index(a):
                upward.append((f, i))

    if "--dot" in sys.argv:
        print("digraph includes {")
        for (a, b), why in sorted(folderEdges.items()):
            print(f'  "{a}" -> "{b}" [label="{len(why)}"];')
        print("}")
        return 0

    print("Folder arrows (number of includes):")
    for (a, b), why in sorted(folderEdges.items(), key=lambda e: (LAYERS.index(e[0][0]), LAYERS.index(e[0][1]))):
        print(f"  {a:10} -> {b:10} {len(why)}")
    print("Arrows up a layer:" if upward else "Arrows up a layer: none")
    for f, i in upward:
        print(f"  {f} includes {i}")

    # Circles: files that include each other (directly or through others),
    # and modules (a .cpp with its header) that do.
    def circles(graph):
        found = set()
        for a in graph:
            stack, seen = [(a, [a])], set()
            while stack:
                node, path = stack.pop()
                for n in graph.get(node, ()):
                    if n == a:
                        found.add(tuple(sorted(path)))
                    elif n not in seen and len(path) < 8:
                        seen.add(n)
                        stack.append((n, path + [n]))
        return sorted(found)

    fileCircles = circles({f: set(incs) for f, incs in edges.items()})
    module = lambda f: f.rsplit(".", 1)[0]
    modules = {}
    for f, incs in edges.items():
        modules.setdefault(module(f), set()).update(module(i) for i in incs if module(i) != module(f))
    print("Files that include each other:" if fileCircles else "Files that include each other: none")
    for c in fileCircles:
        print("  " + " <-> ".join(c))
    # A circle between modules is allowed where it is explained: one of the
    # includes that tie it has a comment block right above it that says
    # "circle".
    def explained(circle):
        for f, incs in edges.items():
            if module(f) not in circle:
                continue
            tied = {i for i in incs if module(i) in circle and module(i) != module(f)}
            with open(os.path.join(root, f), encoding="utf-8", errors="replace") as h:
                lines = h.read().split("\n")
            for n, line in enumerate(lines):
                m = INCLUDE.match(line)
                if not m or m.group(1) not in tied:
                    continue
                k = n - 1
                while k >= 0 and lines[k].strip().startswith("//"):
                    if "circle" in lines[k].lower():
                        return True
                    k -= 1
        return False

    unexplained = []
    print("Modules that use each other (within a folder):")
    for c in circles(modules):
        ok = explained(set(c))
        print("  " + " <-> ".join(c) + ("" if ok else "   (not explained where it is tied)"))
        if not ok:
            unexplained.append(c)
    return 1 if upward or fileCircles or unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
