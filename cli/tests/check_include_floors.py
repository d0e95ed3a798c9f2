#!/usr/bin/env python3
"""Checks that the command's folders include each other in one direction only.

  check_include_floors.py [CLI_DIR]

Each folder of cli/ stands on a floor (FLOORS, bottom first). A source may include the
headers of its own folder and of the folders on the floors below its own, never those of
a folder on its floor or above: so no two folders include each other, directly or round
a circle. main.cpp stands above every folder. A quoted include is looked for where the
compiler looks first, beside the including file, then from cli/; an include that is
neither (the library's, the server core's, client_net/'s) is not the command's and is
not checked. The tests (cli/tests/) stand above everything and are not checked. A folder
that is on no floor is an error too, so that a new folder is given its place. Prints
each include that goes sideways or up, with its file and line, and exits 1 if there is
one."""

import os
import re
import sys

# Bottom first. A folder includes only its own floor's headers and those below.
FLOORS = [
    # The run's data model (what a run is, measured, recorded and reported, its
    # settings and exit statuses), the process's signals and background calls, and the
    # SVG toolkit: they include nothing else of the command.
    ["record", "process", "chart"],
    ["figures"],
    ["network"],
    ["report"],
    ["history"],
    ["command_line"],
    ["session"],
]
TOP = "main.cpp"
UNCHECKED = {"tests"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE = re.compile(r"\.(h|hpp|c|cpp)$")


def floor_of(folder):
    for level, folders in enumerate(FLOORS):
        if folder in folders:
            return level
    return None


def label(folder):
    return folder if folder == TOP else folder + "/"


def folder_of(cli_dir, path):
    """The top folder of cli/ that path (absolute) is in, or TOP for main.cpp."""
    relative = os.path.relpath(path, cli_dir)
    parts = relative.split(os.sep)
    return TOP if len(parts) == 1 else parts[0]


def included_file(cli_dir, source, name):
    """The command's file an include names, or None when it is not the command's."""
    for base in (os.path.dirname(source), cli_dir):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate) and candidate.startswith(cli_dir + os.sep):
            return candidate
    return None


def problems(cli_dir):
    cli_dir = os.path.abspath(cli_dir)
    found = []
    for folder, subfolders, files in os.walk(cli_dir):
        if folder == cli_dir:
            subfolders[:] = sorted(name for name in subfolders if name not in UNCHECKED)
            for name in subfolders:
                if floor_of(name) is None:
                    found.append(f"cli/{name}/: a folder on no floor")
        else:
            subfolders.sort()
        for name in sorted(files):
            if not SOURCE.search(name):
                continue
            source = os.path.join(folder, name)
            found += source_problems(cli_dir, source)
    return found


def source_problems(cli_dir, source):
    own = folder_of(cli_dir, source)
    own_floor = len(FLOORS) if own == TOP else floor_of(own)
    shown = "cli/" + os.path.relpath(source, cli_dir)
    found = []
    with open(source, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = included_file(cli_dir, source, match.group(1))
            if target is None:
                continue
            theirs = folder_of(cli_dir, target)
            if theirs == own or own_floor is None:
                continue
            their_floor = len(FLOORS) if theirs == TOP else floor_of(theirs)
            if their_floor is None or their_floor >= own_floor:
                where = "on no floor" if their_floor is None else (
                    "on the same floor" if their_floor == own_floor else "a floor above")
                found.append(f"{shown}:{number}: {label(own)} includes {label(theirs)} "
                             f"({where}): {line.strip()}")
    return found


def main(argv):
    cli_dir = argv[1] if len(argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), os.pardir)
    found = problems(os.path.normpath(cli_dir))
    for problem in found:
        print(problem)
    if found:
        print(f"{len(found)} include(s) against the floors: "
              + " < ".join(" ".join(label(f) for f in floor) for floor in FLOORS))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
