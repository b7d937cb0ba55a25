# SPDX-License-Identifier: MIT
"""The include graph of src/ against its layers: every include names a header
of its own folder or of a lower one, the shortcut engine is reached from
outside its folder through its one public header only, a header named
*_internal.h is included from its own folder only, and no chain of
includes between files comes back to where it started.

Usage: include_layers.py SRC_DIR
"""
import os
import re
import sys

# The stages in the order the data passes; a folder may include its own
# headers and those of the folders before it.
LAYERS = ["base", "load", "format", "stories", "shortcuts", "scan", "page", "run", "api", "cli"]
# What the folders above the engine may include of it.
ENGINE_FOLDER = "shortcuts"
ENGINE_HEADERS = {"shortcuts/shortcuts.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def sources(src):
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if name.endswith((".h", ".cpp")):
                yield folder + "/" + name


def includes(src, name):
    with open(os.path.join(src, name), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def cycle_from(graph, start):
    """A chain of includes from start back to start, or None."""
    stack = [(start, iter(graph.get(start, ())))]
    path = [start]
    seen = {start}
    while stack:
        node, children = stack[-1]
        for child in children:
            if child == start:
                return path + [start]
            if child not in seen:
                seen.add(child)
                stack.append((child, iter(graph.get(child, ()))))
                path.append(child)
                break
        else:
            stack.pop()
            path.pop()
    return None


def main():
    src = sys.argv[1]
    faults = []
    graph = {}
    files = list(sources(src))
    for name in files:
        folder = name.split("/")[0]
        if folder not in LAYERS:
            faults.append(f"{name}: folder {folder} has no layer")
            continue
        for number, header in includes(src, name):
            if header == "xpstories.h":
                continue
            target = header.split("/")[0]
            where = f"src/{name}:{number}: {header}"
            if "/" not in header or target not in LAYERS:
                faults.append(f"{where}: not a header of a folder of src/")
                continue
            if not os.path.exists(os.path.join(src, header)):
                faults.append(f"{where}: no such header")
                continue
            if LAYERS.index(target) > LAYERS.index(folder):
                faults.append(f"{where}: {folder} includes the higher {target}")
            if target == ENGINE_FOLDER and folder != ENGINE_FOLDER and header not in ENGINE_HEADERS:
                faults.append(f"{where}: the engine's inside, reached from {folder}")
            if header.endswith("_internal.h") and target != folder:
                faults.append(f"{where}: another folder's inside, reached from {folder}")
            if folder == "cli" and target != "cli":
                faults.append(f"{where}: the program uses the public header only")
            graph.setdefault(name, []).append(header)
    for name in files:
        cycle = cycle_from(graph, name)
        if cycle is not None and cycle[0] == min(cycle[:-1]):
            faults.append("circle: " + " -> ".join(cycle))
    for fault in faults:
        print(fault)
    edges = sum(len(v) for v in graph.values())
    print(f"{len(files)} files, {edges} includes, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
