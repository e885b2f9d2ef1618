#!/usr/bin/env python3
"""Checks that the program's folders include only from their own layer and the layers below.

Usage: check_layers.py SRC_FOLDER

Prints every include that reaches up and exits 1 when there is one. The layers, bottom first, are
the ones desktop/CMakeLists.txt lists above the core library; folders inside one layer may include
each other.
"""
import pathlib
import re
import sys

LAYERS = [
    {"text"},
    {"url", "os", "runtime", "network"},
    {"webshell"},
    {"configuration", "state"},
    {"launcher", "platform", "local"},
    {"app"},
]
LEVEL = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}
TOP = len(LAYERS)  # main.cpp
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def level_of(relative):
    parts = pathlib.PurePosixPath(relative).parts
    return TOP if len(parts) == 1 else LEVEL.get(parts[0])


def main():
    src = pathlib.Path(sys.argv[1])
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or "page_api" in path.parts:
            continue
        relative = path.relative_to(src).as_posix()
        own = level_of(relative)
        if own is None:
            faults.append(f"{relative}: in a folder that belongs to no layer")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not (src / included).exists():
                continue  # a generated or neighbouring header
            theirs = level_of(included)
            if theirs is None or theirs > own:
                faults.append(f"{relative}: includes {included} from a layer above")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
