#!/usr/bin/env python3
"""Turns Wine's server trace of a kivbench counting pass into request counts.

    count.py TRACE OUT

TRACE is the wineserver's output under WINEDEBUG=+server: a line per request
("0024: select( flags=2, ... )") and per reply ("0024: select() = 0 { ... }"),
each with the id of the thread that made it. kivbench's processes mark it by
opening events that never exist (counting.cpp): "process ROLE" says which
process is which, "process server PID" which one is the emulation server, "case NAME"
which row runs, and "begin" / "end OPS" the window of the row's ops. Every
request of every process between begin and end counts for the row: the
bench's processes, the processes they start, the emulation server; those of
Wine's own processes (services, explorer) are shown apart and not counted.

OUT gets a line per row: "NAME<TAB>requests per op<TAB>detail", which
kivbench prints beside its times.
"""
import re
import sys
from collections import Counter, defaultdict

# The Win32 call behind each request the library's operations make.
WIN32 = {
    "select": "Wait*",
    "event_op": "SetEvent/ResetEvent",
    "release_mutex": "ReleaseMutex",
    "release_semaphore": "ReleaseSemaphore",
    "close_handle": "CloseHandle",
    "create_mapping": "CreateFileMapping",
    "open_mapping": "OpenFileMapping",
    "map_view": "MapViewOfFile",
    "unmap_view": "UnmapViewOfFile",
    "get_mapping_info": "MapViewOfFile",
    "create_event": "CreateEvent",
    "open_event": "OpenEvent",
    "create_mutex": "CreateMutex",
    "open_mutex": "OpenMutex",
    "create_semaphore": "CreateSemaphore",
    "open_semaphore": "OpenSemaphore",
    "open_process": "OpenProcess",
    "read_process_memory": "ReadProcessMemory",
    "dup_handle": "DuplicateHandle",
    "new_thread": "CreateThread",
    "new_process": "CreateProcess",
    "get_process_info": "GetExitCodeProcess",
    "terminate_thread": "ExitThread/TerminateThread",
    "terminate_process": "ExitProcess/TerminateProcess",
}

LINE = re.compile(r"^([0-9a-f]{4,8}): ([a-z_]+)\((.*)$")
MARK = re.compile(r'name=L"[^"]*kivbench-mark ([^"]*)"')


def main(trace, out):
    pid_of = {}      # thread id -> process id (both as the trace writes them)
    role = {}        # process id -> "main", "child", "server"
    parent = {}      # process id -> the process that created it
    pending = {}     # thread id -> request awaiting its reply, for new_thread / new_process
    current = None   # the row that runs
    open_window = False
    counts = defaultdict(Counter)   # row -> (class, request) -> n
    ops = Counter()
    order = []

    def klass(tid):
        pid = pid_of.get(tid)
        seen = set()
        p = pid
        while p is not None and p not in seen:
            if p in role:
                r = role[p]
                return "server" if r == "server" else ("main" if r == "main" and p == pid else "child")
            seen.add(p)
            p = parent.get(p)
        return "wine"

    with open(trace, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            tid, req, rest = m.groups()
            reply = rest.startswith(") = ")
            if reply:
                if req == "init_first_thread":
                    r = re.search(r"pid=([0-9a-f]+), tid=([0-9a-f]+)", rest)
                    if r:
                        pid_of[r.group(2)] = r.group(1)
                elif req == "new_thread" and pending.get(tid) == "self":
                    r = re.search(r"tid=([0-9a-f]+)", rest)
                    if r and tid in pid_of:
                        pid_of[r.group(1)] = pid_of[tid]
                elif req == "new_process":
                    r = re.search(r"pid=([0-9a-f]+)", rest)
                    if r and tid in pid_of:
                        parent[r.group(1)] = pid_of[tid]
                continue
            if req == "new_thread":
                pending[tid] = "self" if "process=ffffffff" in rest else "other"
            mk = MARK.search(rest) if req == "open_event" else None
            if mk:
                text = mk.group(1)
                pid = pid_of.get(tid)
                if text.startswith("process server "):
                    role["%04x" % int(text.split()[2])] = "server"
                elif text.startswith("process "):
                    if pid is not None:
                        role[pid] = "main" if text == "process main" else "child"
                elif text.startswith("case "):
                    current = text[5:]
                    if current not in order:
                        order.append(current)
                elif text == "begin":
                    open_window = current is not None
                elif text.startswith("end ") and open_window:
                    ops[current] += int(text.split()[1])
                    open_window = False
                continue
            if open_window:
                counts[current][(klass(tid), req)] += 1

    with open(out, "w") as o:
        for row in order:
            n = ops[row]
            if n <= 0:
                continue
            c = counts[row]
            ours = Counter()
            by_class = Counter()
            for (k, req), v in c.items():
                by_class[k] += v
                if k != "wine":
                    ours[req] += v
            total = sum(ours.values())
            parts = []
            for req, v in ours.most_common():
                if v / n < 0.05:
                    continue
                w = WIN32.get(req)
                parts.append("%s%s %.1f" % (req, " (%s)" % w if w else "", v / n))
            procs = ", ".join("%s %.1f" % (k, by_class[k] / n) for k in ("main", "child", "server") if by_class[k])
            detail = "%s; by process: %s" % (", ".join(parts) or "none", procs or "none")
            if by_class["wine"]:
                detail += "; Wine's own processes %.1f, not counted" % (by_class["wine"] / n)
            o.write("%s\t%.1f\t%s\n" % (row, total / n, detail))
            print("%-52s %8.1f  %s" % (row, total / n, detail))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
