#!/usr/bin/env python3
"""Builds the message catalogue and the message table from src/diag/catalogue.txt.

  gen_messages.py CATALOGUE INC_OUT BIN_OUT

INC_OUT: the initialisers of the library's catalogue array, one record per
message number in ascending order: {number, event id, output mode, argument
count, insertion format}. messages.cpp includes it inside the array and adds
the terminating all-zero record.

BIN_OUT: the MESSAGETABLE resource data of kivwinntmsg.dll (the layout that
FormatMessage reads): a block count, blocks {low id, high id, offset of the
first entry} over runs of consecutive ids in ascending order, then per id an
entry {WORD length, WORD flags (0: ANSI text), text, NUL, padding to four}.
The event ids keep their severity and customer bits, which is why the table
is written here and not by a message compiler that would drop them.

Every check fails the build with the catalogue's line number: an overlapping
or descending number, a wrong record count, a text that names an insertion
string the record does not have, a stray "%" that FormatMessage would read as
an insert.
"""
import re
import struct
import sys

FORMATS = {"s": "%s!", "d": "%d!", "x": "%08x!", "u": "%lu!"}
SEVERITY = {"I": 1, "W": 2, "E": 3}
MAX_PIECES = 15  # insertion strings 3 ... 17: the library's string array


def event_id(severity, number):
    return (severity << 30) | 0x20000000 | 0x00010000 | number


class CatalogueError(Exception):
    pass


def split_text(line):
    """Returns (fields, text or None); the text runs from the first to the last double quote."""
    first = line.find('"')
    if first < 0:
        return line.split(), None
    last = line.rfind('"')
    if last == first:
        raise CatalogueError("unterminated text")
    return line[:first].split(), line[first + 1:last]


def check_text(text, count):
    """The inserts a text may use: %1 ... %(count + 2), "%%" and FormatMessage's own escapes."""
    i = 0
    while i < len(text):
        if text[i] != "%":
            i += 1
            continue
        m = re.match(r"%([1-9][0-9]?)", text[i:])
        if m:
            n = int(m.group(1))
            if n > count + 2:
                raise CatalogueError("text uses %%%d, the record has only %d strings" % (n, count + 2))
            i += len(m.group(0))
        elif text[i:i + 2] in ("%%", "%n", "%t", "%r", "%.", "%!"):
            i += 2
        else:
            raise CatalogueError("stray %% in text at column %d" % i)
    if "\r" in text or "\n" in text:
        raise CatalogueError("texts carry no line end")


def parse(path):
    generic, words, records = {}, {}, []
    expected = None
    with open(path, encoding="ascii") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            try:
                fields, text = split_text(line)
                if fields[0] == "generic":
                    generic[SEVERITY[fields[1]]] = text
                elif fields[0] == "word":
                    words[int(fields[1], 16)] = text
                elif fields[0] == "records":
                    expected = int(fields[1])
                else:
                    records.extend(parse_record(fields, text))
            except (CatalogueError, KeyError, ValueError, IndexError) as e:
                raise SystemExit("%s:%d: %s" % (path, lineno, e or "malformed line"))
    for a, b in zip(records, records[1:]):
        if b["number"] <= a["number"]:
            raise SystemExit("%s: message %d follows %d" % (path, b["number"], a["number"]))
    if expected is None or len(records) != expected:
        raise SystemExit("%s: %d records, the catalogue says %s" % (path, len(records), expected))
    if set(generic) != set(SEVERITY.values()) or len(words) != 3:
        raise SystemExit("%s: generic texts or severity words missing" % path)
    for r in records:
        if r["text"] is None:
            inserts = ", ".join("%%%d" % (i + 3) for i in range(r["count"]))
            args = " (" + inserts + ")" if inserts else ""
            r["text"] = generic[r["severity"]].replace("{no}", str(r["number"])).replace("{args}", args)
        try:
            check_text(r["text"], r["count"])
        except CatalogueError as e:
            raise SystemExit("%s: message %d: %s" % (path, r["number"], e))
    return records, words


def parse_record(fields, text):
    first, _, last = fields[0].partition("-")
    first = int(first)
    last = int(last) if last else first
    if last < first:
        raise CatalogueError("descending range")
    if text is not None and last != first:
        raise CatalogueError("a text belongs to one number, not a range")
    sev, _, mode = fields[1].partition("/")
    severity = SEVERITY[sev]
    mode = {"": 5, "m4": 4, "m1": 1}[mode]
    letters, count = "", None
    for f in fields[2:]:
        if f.startswith("args="):
            count = int(f[5:])
        elif not letters and all(c in FORMATS for c in f):
            letters = f
        else:
            raise CatalogueError("unknown field %r" % f)
    if count is None:
        count = len(letters)
    if count > MAX_PIECES or count > len(letters):
        raise CatalogueError("argument count %d does not fit the format" % count)
    fmt = "".join(FORMATS[c] for c in letters)
    return [dict(number=n, severity=severity, mode=mode, count=count, format=fmt, text=text)
            for n in range(first, last + 1)]


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_inc(records, path):
    lines = ["/* Generated by tools/gen_messages.py from src/diag/catalogue.txt: do not edit. */"]
    for r in records:
        lines.append("{%d, 0x%08Xu, %d, %d, %s}," % (
            r["number"], event_id(r["severity"], r["number"]), r["mode"], r["count"], c_string(r["format"])))
    with open(path, "wb") as f:
        f.write(("\n".join(lines) + "\n").encode("ascii"))


def write_bin(records, words, path):
    texts = dict(words)
    for r in records:
        texts[event_id(r["severity"], r["number"])] = r["text"]
    ids = sorted(texts)
    runs = []
    for i in ids:
        if runs and runs[-1][1] == i - 1:
            runs[-1][1] = i
        else:
            runs.append([i, i])
    offset = 4 + 12 * len(runs)
    head = struct.pack("<I", len(runs))
    body = b""
    for low, high in runs:
        head += struct.pack("<III", low, high, offset + len(body))
        for i in range(low, high + 1):
            text = texts[i].encode("ascii") + b"\0"
            text += b"\0" * (-len(text) % 4)
            if len(text) + 4 > 0xFFFF:
                raise SystemExit("message 0x%08X: text too long" % i)
            body += struct.pack("<HH", len(text) + 4, 0) + text
    with open(path, "wb") as f:
        f.write(head + body)


def main(argv):
    if len(argv) != 4:
        raise SystemExit(__doc__)
    records, words = parse(argv[1])
    write_inc(records, argv[2])
    write_bin(records, words, argv[3])


if __name__ == "__main__":
    main(sys.argv)
