#!/usr/bin/env python3
"""Scores structural-variant calls against make_sv_planted.sh's truth.tsv, by type.

Usage: score_sv.py TRUTH.tsv somatic|germline CALLS.vcf|.bcf [TOLERANCE]

A deletion, inversion or duplication is found by a PASS call of its type at 50 % reciprocal
overlap ("±50" asks POS and END within 50 bases instead); an insertion by a PASS INS record
within TOLERANCE (default 50) bases; a translocation when a PASS breakend joins its two ends
(within TOLERANCE; "±50" asks for a breakend record at each end, as a BND pair has, and
precision counts every record of a pair). Precision counts the PASS calls of these
types that match any planted event (somatic or germline) the same way. Events within 500 bases
of a 1,000,000-base chunk edge list the number of PASS records that match them.
"""
import subprocess
import sys

truth_path, kind, path = sys.argv[1:4]
tol = int(sys.argv[4]) if len(sys.argv) > 4 else 50
rows = [l.rstrip("\n").split("\t") for l in open(truth_path) if l.strip()]
events = [dict(kind=r[0], type=r[1], contig=r[2], start=int(r[3]), end=int(r[4]),
               contig2=r[6] if r[1] == "TRA" else None, pos2=int(r[7]) if r[1] == "TRA" else None) for r in rows]

text = subprocess.run(["bcftools", "view", "-H", path], capture_output=True, text=True, check=True).stdout
calls = []
for line in text.splitlines():
    f = line.split("\t")
    info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in f[7].split(";"))
    pos = int(f[1])
    end = int(info["END"]) if "END" in info else pos
    partner = None
    if info.get("SVTYPE") == "BND":
        inner = f[4].strip("ACGTNacgtn")[1:-1]
        if ":" in inner:
            partner = (inner.split(":")[0], int(inner.split(":")[1]))
        elif "CHR2" in info:
            partner = (info["CHR2"], int(info.get("POS2", end)))
    calls.append(dict(contig=f[0], pos=pos, end=end, filter=f[6], type=info.get("SVTYPE"), partner=partner))
passing = [c for c in calls if c["filter"] == "PASS" and c["type"] in ("DEL", "INV", "DUP", "INS", "BND")]


def near(a, b):
    return abs(a - b) <= tol


def matches(e, c, strict=False):
    if e["type"] == "TRA":
        if c["type"] != "BND" or not c["partner"]:
            return False
        ends = [(e["contig"], e["start"], e["contig2"], e["pos2"]), (e["contig2"], e["pos2"], e["contig"], e["start"])]
        return any(c["contig"] == a and near(c["pos"], p) and c["partner"][0] == b and near(c["partner"][1], q)
                   for a, p, b, q in ends)
    if c["type"] != e["type"] or c["contig"] != e["contig"]:
        return False
    if e["type"] == "INS":
        return near(c["pos"], e["start"])
    if strict:
        return abs(c["pos"] - e["start"]) <= 50 and abs(c["end"] - e["end"]) <= 50
    o = min(e["end"], c["end"]) - max(e["start"], c["pos"]) + 1
    return o >= 0.5 * (e["end"] - e["start"] + 1) and o >= 0.5 * (c["end"] - c["pos"] + 1)


def found(e, strict=False):
    hits = [c for c in passing if matches(e, c, strict)]
    if e["type"] != "TRA" or not strict:
        return bool(hits)
    return any(c["contig"] == e["contig"] for c in hits) and any(c["contig"] == e["contig2"] for c in hits)


name = path.split("/")[-1]
for t, ctype in (("DEL", "DEL"), ("INV", "INV"), ("DUP", "DUP"), ("INS", "INS"), ("TRA", "BND")):
    mine = [e for e in events if e["kind"] == kind and e["type"] == t]
    called = [c for c in passing if c["type"] == ctype]
    good = sum(any(matches(e, c) for e in events if e["type"] == t) for c in called)
    n = sum(found(e) for e in mine)
    s = sum(found(e, True) for e in mine)
    print("%s\t%s\t%s\trecall %d/%d\t±50 %d/%d\tprecision %d/%d" % (name, kind, t, n, len(mine), s, len(mine), good,
                                                                   len(called)))
    for e in mine:
        if not found(e):
            # A same-contig breakend pair at both ends names the junction without the type.
            as_bnd = e["type"] in ("DEL", "INV", "DUP") and all(
                any(c["type"] == "BND" and c["contig"] == e["contig"] and abs(c["pos"] - p) <= 50 and c["partner"]
                    and c["partner"][0] == e["contig"] and abs(c["partner"][1] - q) <= 50 for c in passing)
                for p, q in ((e["start"], e["end"]), (e["end"], e["start"])))
            print("  missed %s %s:%d-%d%s" % (t, e["contig"], e["start"], e["end"], " (as a BND pair)" if as_bnd else ""))
for e in events:
    if e["kind"] != kind:
        continue
    points = [e["start"], e["end"]] + ([e["pos2"]] if e["pos2"] else [])
    if any(abs(p - k * 1000000) <= 500 for p in points for k in range(1, 300)):
        print("  chunk edge %s %s:%d-%d: %d matching PASS records" %
              (e["type"], e["contig"], e["start"], e["end"], sum(matches(e, c) for c in passing)))
