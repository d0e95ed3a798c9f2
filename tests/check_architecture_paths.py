#!/usr/bin/env python3
"""Checks that every file and folder docs/architecture.md names in backticks is there.

  check_architecture_paths.py [SOURCE_DIR [DOC]]

A name in backticks is taken for a path when it has no space, brackets or "::" in it
and either holds a "/" (`network/resolve.h`, `tests/support/`) or ends in a file
extension (`worker.cpp`, `install.cmake`); `name.*` stands for the name with any
extension, and a path without an extension may name one with any (`report/table_layout`).
A path with a "/" must be the tree's own (from its root) or the end of one (the map
names the command's files from `cli/`); a bare file name must be some file's name. Names
outside the tree (`/proc`, `~/.local/...`) and built files (`libtarvik.so`) are not
looked for. Prints each name not found with its line, and exits 1 if there is one."""

import fnmatch
import os
import re
import sys

EXTENSIONS = {"h", "c", "cpp", "py", "sh", "md", "cmake", "txt", "service", "timer", "map",
              "in", "toml", "json", "yaml", "svg", "png", "1", "3", "8", "*"}
# Build directories and version control are not the tree.
SKIPPED_FOLDERS = re.compile(r"^(\.git|build.*|__pycache__)$")


def tree_paths(root):
    """Every file and folder under root, relative, folders with a trailing "/"."""
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [name for name in subfolders if not SKIPPED_FOLDERS.match(name)]
        relative = os.path.relpath(folder, root)
        prefix = "" if relative == "." else relative + "/"
        found += [prefix + name + "/" for name in subfolders]
        found += [prefix + name for name in files]
    return found


def is_path(name):
    if re.search(r"[\s()\[\]]|::", name) or name.startswith(("/", "~")):
        return False
    if "/" in name:
        return True
    stem, dot, extension = name.rpartition(".")
    return bool(dot and stem) and extension in EXTENSIONS


def patterns_of(name):
    """Shell patterns a named path may match, as the tree lists it."""
    if name.endswith("/"):
        return [name]
    if name.endswith(".*"):
        return [name]
    last = name.rsplit("/", 1)[-1]
    return [name] if "." in last else [name, name + ".*", name + "/"]


def found(name, paths, names):
    for pattern in patterns_of(name):
        if "/" not in pattern.rstrip("/"):
            if pattern.endswith("/"):
                if any(path.endswith("/" + pattern) or path == pattern for path in paths):
                    return True
            elif fnmatch.filter(names, pattern):
                return True
            continue
        if any(fnmatch.fnmatch(path, pattern) or fnmatch.fnmatch(path, "*/" + pattern)
               for path in paths):
            return True
    return False


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(here)
    doc = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "architecture.md")
    paths = tree_paths(root)
    names = sorted({path.rstrip("/").rsplit("/", 1)[-1] for path in paths if not path.endswith("/")})
    missing = []
    checked = 0
    with open(doc, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            for name in re.findall(r"`([^`]+)`", line):
                if not is_path(name):
                    continue
                checked += 1
                if not found(name, paths, names):
                    missing.append(f"{doc}:{number}: `{name}` is not in the tree")
    for problem in missing:
        print(problem)
    if checked == 0:
        print(f"{doc}: no path in backticks found: nothing was checked")
        return 1
    print(f"{checked} paths named, {len(missing)} not found")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
