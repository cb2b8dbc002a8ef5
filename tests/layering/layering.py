#!/usr/bin/env python3
"""The layering of src/: which folder may include the headers of which.

Reads the #include lines of every source and header under src/ and server/
and fails, naming the file, the line and the include, when one reaches a
folder its own folder may not stand on, when a folder is not in the table
below, or when a file outside src/dll and the server includes all the IPC
families.

usage: layering.py TOP   (TOP: the top of the source tree)
"""
import os
import re
import sys

# Folder -> the folders below it whose headers it may include (its own
# folder always). The ground floor first; each floor stands on those above.
ON_FRAME = {"base", "diag", "lock", "frame"}
SERVICES = ON_FRAME | {"sys", "signal"}  # services the families may use
ALLOWED = {
    "base": set(),
    "diag": {"base"},
    "lock": {"base"},
    "frame": {"base", "diag", "lock"},
    "sys": ON_FRAME,
    "signal": ON_FRAME | {"sys"},
    "ipc": SERVICES,                # what the IPC families share
    "msg": SERVICES | {"ipc"},
    "sem": SERVICES | {"ipc"},
    "shm": SERVICES | {"ipc"},
    "key": SERVICES | {"ipc"},
    "dll": None,                    # the top: it plugs every subsystem in
}
# The IPC families: none includes another's headers; what they share is ipc.
FAMILIES = {"msg", "sem", "shm", "key"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(path, src):
    """The src/ folder a path lies in, or None outside src/."""
    rel = os.path.relpath(path, src)
    if rel.startswith(".."):
        return None
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def resolve(name, kind, here, src):
    """The file an include names: beside the includer first (quotes only),
    then on the src/ include path. None when it is not under src/."""
    if kind == '"':
        p = os.path.normpath(os.path.join(here, name))
        if os.path.isfile(p):
            return p
    p = os.path.normpath(os.path.join(src, name))
    return p if os.path.isfile(p) else None


def main():
    top = os.path.abspath(sys.argv[1])
    src = os.path.join(top, "src")
    faults = []
    for root_name in ("src", "server"):
        for dirpath, _, files in os.walk(os.path.join(top, root_name)):
            for f in sorted(files):
                if not f.endswith((".h", ".cpp", ".c", ".inc")):
                    continue
                path = os.path.join(dirpath, f)
                shown = os.path.relpath(path, top)
                mine = folder_of(path, src) if root_name == "src" else "server"
                if mine is None:
                    continue                # src/ itself: no sources there
                if mine != "server" and mine not in ALLOWED:
                    faults.append(f"{shown}: folder src/{mine} has no place in the layering table")
                    continue
                allowed = ALLOWED.get(mine)
                families = set()
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for n, line in enumerate(fh, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(m.group(2), m.group(1), dirpath, src)
                        if target is None:
                            continue        # system, public or generated header
                        theirs = folder_of(target, src)
                        if theirs is None or theirs == mine:
                            continue
                        if theirs in FAMILIES:
                            families.add(theirs)
                        if mine == "server" or allowed is None:
                            continue
                        header = os.path.relpath(target, src).replace(os.sep, "/")
                        if theirs in allowed:
                            continue
                        faults.append(f"{shown}:{n}: src/{mine} may not include {header} "
                                      f"(src/{mine} stands on {', '.join(sorted(allowed)) or 'nothing'})")
                if mine not in ("server", "dll") and (families | ({mine} & FAMILIES)) >= FAMILIES:
                    faults.append(f"{shown}: includes every IPC family; only src/dll and the server may")
    for line in faults:
        print(line)
    if faults:
        print(f"layering: {len(faults)} broken rule(s)")
        return 1
    print("layering: every include keeps to its floor")
    return 0


if __name__ == "__main__":
    sys.exit(main())
