#!/usr/bin/env python3
"""Scores variant calls against a truth, both normalised alike by bcftools norm: complex
alleles decomposed into SNPs and indels (-a), then split into one ALT per record and
left-aligned against the reference (-m -any -f).

Sites match on CHROM, POS, REF and ALT. Only calls that pass (FILTER PASS or .) and whose
genotype carries the ALT count, and only sites whose REF touches no N of the reference.
Genotype concordance is over matched sites: the same number of ALT copies. Prints one line per
class:
  snp|indel tp=N fp=N fn=N precision=X recall=X f1=X gt=X
With --compare the second file is another call set: prints the sites called by both, by one
only, and the genotype agreement on the shared ones. With --list every false call follows its
class line: "  fp|fn|gt CHROM POS REF ALT truth_copies call_copies".
Usage: score_calls.py REF.fa TRUTH.vcf.gz CALLS.vcf.gz [--compare] [--list]
"""
import subprocess
import sys


def n_runs(ref):
    """Per contig, the 1-based positions of N bases, as sorted (start, end) runs."""
    runs, name, pos, start = {}, None, 0, 0
    with open(ref) as f:
        for line in f:
            if line.startswith(">"):
                if name is not None and start:
                    runs[name].append((start, pos))
                name, pos, start = line[1:].split()[0], 0, 0
                runs[name] = []
                continue
            for c in line.rstrip("\n"):
                pos += 1
                if c in "Nn":
                    start = start or pos
                elif start:
                    runs[name].append((start, pos - 1))
                    start = 0
    if name is not None and start:
        runs[name].append((start, pos))
    return runs


def touches_n(runs, chrom, pos, length):
    return any(s <= pos + length - 1 and pos <= e for s, e in runs.get(chrom, ()))


def load(ref, path, calls, runs):
    atoms = subprocess.run(["bcftools", "norm", "-a", path], check=True, capture_output=True).stdout
    norm = subprocess.run(["bcftools", "norm", "-m", "-any", "-f", ref, "-"], input=atoms, check=True,
                          capture_output=True).stdout
    q = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\t[%GT]\n", "-"],
                       input=norm, check=True, capture_output=True).stdout.decode()
    sites = {}
    for line in q.splitlines():
        chrom, pos, ref_, alt, filt, gt = line.split("\t")
        if alt in (".", "*") or alt.startswith("<"):
            continue
        if touches_n(runs, chrom, int(pos), len(ref_)):
            continue
        if calls and filt not in ("PASS", "."):
            continue
        copies = sum(1 for a in gt.replace("|", "/").split("/") if a not in ("0", "."))
        if copies == 0:
            continue
        sites[(chrom, int(pos), ref_, alt)] = copies
    return sites


def kind(key):
    return "snp" if len(key[2]) == 1 and len(key[3]) == 1 else "indel"


def main():
    ref, truth_path, calls_path = sys.argv[1:4]
    compare = "--compare" in sys.argv[4:]
    listing = "--list" in sys.argv[4:]
    runs = n_runs(ref)
    truth = load(ref, truth_path, compare, runs)
    calls = load(ref, calls_path, True, runs)
    for k in ("snp", "indel"):
        t = {s: g for s, g in truth.items() if kind(s) == k}
        c = {s: g for s, g in calls.items() if kind(s) == k}
        shared = [s for s in c if s in t]
        agree = sum(1 for s in shared if t[s] == c[s])
        tp, fp, fn = len(shared), len(c) - len(shared), len(t) - len(shared)
        if compare:
            print("%s both=%d first_only=%d second_only=%d gt_agree=%.4f" %
                  (k, tp, fn, fp, agree / tp if tp else 0))
            continue
        p = tp / (tp + fp) if tp + fp else 0
        r = tp / (tp + fn) if tp + fn else 0
        f1 = 2 * p * r / (p + r) if p + r else 0
        print("%s tp=%d fp=%d fn=%d precision=%.4f recall=%.4f f1=%.4f gt=%.4f" %
              (k, tp, fp, fn, p, r, f1, agree / tp if tp else 0))
        if listing:
            for s in sorted(set(t) | set(c)):
                what = "fp" if s not in t else "fn" if s not in c else "gt" if t[s] != c[s] else None
                if what:
                    print("  %s %s %d %s %s %d %d" % ((what,) + s + (t.get(s, 0), c.get(s, 0))))


main()
