#!/usr/bin/env python3
"""The C++ sources for clang-tidy to look at, one a line.
  lint_units.py COMPILE_COMMANDS [BASE]
Without BASE: every tracked source the build compiles. With BASE (a git ref): the compiled
sources changed since BASE and, for each changed header, the first compiled source that includes
it (through other headers when no source includes it directly)."""
import json, os, re, subprocess, sys

# Sources the clang of the checks cannot compile: std::source_location needs clang 15.
CANNOT_PARSE = {"src/main/app/startup.cpp"}

top = os.getcwd()
compiled = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(top + os.sep):
        compiled.add(os.path.relpath(path, top))
compiled -= CANNOT_PARSE
kinds = ["*.cpp", "*.cc", "*.hpp", "*.h"]
tracked = subprocess.run(["git", "ls-files", "--"] + kinds, capture_output=True, text=True,
                         check=True).stdout.split()
base = sys.argv[2] if len(sys.argv) > 2 else ""
if not base:
    print("\n".join(f for f in tracked if f in compiled))
    sys.exit(0)

changed = subprocess.run(["git", "diff", "--name-only", "--diff-filter=d", base, "--"] + kinds,
                         capture_output=True, text=True, check=True).stdout.split()
known = set(tracked)
include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
includers = {}  # header -> the files that include it
for f in tracked:
    with open(f, errors="replace") as text:
        for name in include.findall(text.read()):
            for candidate in (os.path.join(os.path.dirname(f), name), "src/" + name, "tests/" + name, name):
                candidate = os.path.normpath(candidate)
                if candidate in known:
                    includers.setdefault(candidate, []).append(f)
                    break

def unit_for(header):
    seen, queue = {header}, [header]
    while queue:
        users = sorted(includers.get(queue.pop(0), []))
        for user in users:
            if user in compiled:
                return user
        for user in users:
            if user not in seen:
                seen.add(user)
                queue.append(user)
    return None

units = set()
for f in changed:
    unit = f if f in compiled else unit_for(f)
    if unit:
        units.add(unit)
print("\n".join(sorted(units)))
