#!/usr/bin/env python3
"""Reads a variant evaluation report back, cell by cell, and checks its layout: the table count
of the first line, each table's column and row counts against its header and its rows, and
every cell against its column's format. Prints one line per cell:
  table TAB comp TAB eval TAB expression TAB novelty TAB row TAB column TAB value
where row counts the rows of one stratum from 0. Exits 1 with a message on the first fault."""
import re
import sys


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def cell_pattern(fmt):
    if fmt == "%d":
        return r"-?\d+"
    if fmt == "%s":
        return r"[^\t]+"
    m = re.fullmatch(r"%\.(\d+)([fe])", fmt)
    if not m:
        fail("unknown column format " + fmt)
    digits = int(m.group(1))
    fraction = r"\.\d{%d}" % digits if digits else ""
    return r"-?\d+" + fraction + (r"e[+-]\d\d+" if m.group(2) == "e" else "")


def main(path):
    with open(path, encoding="ascii") as f:
        lines = f.read().split("\n")
    m = re.fullmatch(r"#:GATKReport\.v1\.1:(\d+)", lines[0])
    if not m:
        fail("bad first line: " + lines[0])
    tables = int(m.group(1))
    at = 1
    out = []
    for _ in range(tables):
        head = lines[at].split(":")
        if head[:2] != ["#", "GATKTable"] or head[-1] != ";":
            fail("bad table format line: " + lines[at])
        ncols, nrows = int(head[2]), int(head[3])
        formats = head[4:-1]
        if len(formats) != ncols:
            fail("%d formats for %d columns: %s" % (len(formats), ncols, lines[at]))
        name_line = lines[at + 1].split(":", 3)
        if name_line[:2] != ["#", "GATKTable"]:
            fail("bad table name line: " + lines[at + 1])
        name = name_line[2]
        header = lines[at + 2].split("\t")
        if len(header) != ncols or header[0] != name:
            fail("header of %s has %d columns, not %d" % (name, len(header), ncols))
        patterns = [re.compile(cell_pattern(f)) for f in formats]
        at += 3
        rows = 0
        last, index = None, 0
        while lines[at] != "":
            cells = lines[at].split("\t")
            if len(cells) != ncols:
                fail("row of %s has %d cells, not %d: %s" % (name, len(cells), ncols, lines[at]))
            for pattern, cell, column in zip(patterns, cells, header):
                if not pattern.fullmatch(cell):
                    fail("cell %r of column %s in %s does not fit its format" % (cell, column, name))
            stratum = tuple(cells[1:5])
            index = index + 1 if stratum == last else 0
            last = stratum
            for column, cell in zip(header[5:], cells[5:]):
                out.append("\t".join((name,) + stratum + (str(index), column, cell)))
            rows += 1
            at += 1
        if rows != nrows:
            fail("%s declares %d rows and has %d" % (name, nrows, rows))
        at += 1
    if at != len(lines) - 1 or lines[at] != "":
        fail("text after the last table")
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main(sys.argv[1])
