#!/usr/bin/env bash
# Makes recal.table, a recalibration table text file as a counting run over 51-base read pairs
# of the read groups rg1 and rg2 (platform ILLUMINA) of sample.bam would write it, from
# simulated counts: binned base qualities 12, 23 and 37, insertion and deletion qualities 45
# and 35, error rates that drift with the read group, the sequence context and the cycle, and
# fractional errors as alignment uncertainty spreads them. Every derived column (estimated and
# empirical qualities, the quantization map) is computed here, independently of the C++ writer,
# so that a byte-identical rewrite by the program also checks the writer's arithmetic.
# Deterministic: a fixed-seed generator in awk.
# Usage: make_table.sh [output]   (default: recal.table beside this script)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/recal.table}"

awk -v seed=4242 -f "$here/estimate.awk" -f /dev/stdin > "$out" <<'AWK'
function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
function pick(list,   parts, n) { n = split(list, parts, " "); return parts[int(rnd() * n) + 1] }
function context(k,   s, i) { s = ""; for (i = 0; i < k; i++) s = s substr("ACGT", int(rnd() * 4) + 1, 1); return s }

# One base of event ev ("M", "I" or "D") at quality slot s (plain quality q), context ctx ("" when
# the position has none), cycle cyc; counts an error of weight w.
function observe(rg, ev, q, ctx, cyc, w) {
  obs[rg, ev]++; err[rg, ev] += w
  qobs[rg, ev, q]++; qerr[rg, ev, q] += w; seenQ[rg, ev, q] = 1
  if (ctx != "") { cobs[rg, ev, q, ctx]++; cerr[rg, ev, q, ctx] += w; seenC[rg, ev, q, ctx] = 1 }
  if (cyc != "") { yobs[rg, ev, q, cyc]++; yerr[rg, ev, q, cyc] += w; seenY[rg, ev, q, cyc] = 1 }
}

function errorWeight() {
  if (rnd() < 0.7) return 1
  return 1 / pick("2 3 4 6")
}

function simulate(rg, bases, rgShift,   b, q, ctx, pos, cyc, second, shift, p, ev, evShift) {
  for (b = 0; b < bases; b++) {
    second = rnd() < 0.5
    pos = int(rnd() * 51)               # position in sequencing order, 0 .. 50
    cyc = second ? -(pos + 1) : pos + 1
    # M: the context needs one base before it.
    q = rnd() < 0.1 ? 12 : (rnd() < 0.28 ? 23 : 37)
    ctx = pos >= 1 ? context(2) : ""
    shift = rgShift - pos / 12 - (second ? 1 : 0)
    if (ctx == "GG") shift -= 6
    else if (ctx == "TG") shift -= 3
    else if (ctx == "CA") shift += 2
    p = 10 ^ (-(q + shift) / 10)
    observe(rg, "M", q, ctx, cyc, rnd() < p ? errorWeight() : 0)
    # I and D: no cycle for the first and last four positions, contexts of three bases.
    for (ev = 1; ev <= 2; ev++) {
      q = rnd() < 0.06 ? 35 : 45
      ctx = pos >= 2 ? context(3) : ""
      evShift = (ev == 1 ? -9 : -7) + rgShift
      if (ctx == "AAA" || ctx == "TTT") evShift -= 14
      p = 10 ^ (-(q + evShift) / 10)
      observe(rg, ev == 1 ? "I" : "D", q + 33, ctx, (pos >= 4 && pos <= 46) ? cyc : "", rnd() < p ? errorWeight() : 0)
    }
  }
}

# The quantizer: neighbouring quality intervals are merged, cheapest first, until 16 remain.
function quantize(   b, i, j, best, bestPen, pen, n, e, lr, u, cnt, a, last) {
  cnt = 0
  for (b = 0; b <= 93; b++) {
    cnt++
    st[cnt] = b; en[cnt] = b; nn[cnt] = hist[b]
    ee[cnt] = int(hist[b] * 10 ^ (-b / 10))
    rb[b] = log10(10 ^ (-b / 10)); lrate[cnt] = rb[b]
  }
  while (cnt > 16) {
    best = 0
    for (i = 1; i < cnt; i++) {
      n = nn[i] + nn[i + 1]; e = ee[i] + ee[i + 1]; pen = 0; lr = 0
      if (n > 0) {
        lr = log10((e + 1) / (n + 1))
        a = st[i] > 7 ? st[i] : 7
        for (u = a; u <= en[i + 1]; u++) { d = rb[u] - lr; pen += hist[u] * (d < 0 ? -d : d) }
      }
      if (best == 0 || pen < bestPen) { best = i; bestPen = pen; bn = n; be = e; blr = lr }
    }
    en[best] = en[best + 1]; nn[best] = bn; ee[best] = be; lrate[best] = blr
    for (j = best + 1; j < cnt; j++) { st[j] = st[j + 1]; en[j] = en[j + 1]; nn[j] = nn[j + 1]; ee[j] = ee[j + 1]; lrate[j] = lrate[j + 1] }
    cnt--
  }
  for (i = 1; i <= cnt; i++) {
    if (st[i] == en[i]) v = st[i]
    else if (nn[i] == 0) v = 93
    else { v = roundHalf(-10 * lrate[i]); if (v < 1) v = 1; if (v > 93) v = 93 }
    for (b = st[i]; b <= en[i]; b++) level[b] = v
  }
}

# The text of an error sum as the file holds it, and its value read back.
function errText(x) { return sprintf("%.2f", x) }

BEGIN {
  state = seed
  simulate("rg1", 300000, -2)
  simulate("rg2", 100000, 1)
  nrg = split("rg1 rg2", rgs, " ")
  split("M I D", evs, " ")
  off["M"] = 0; off["I"] = 33; off["D"] = 33
  split("A C G T", letters, " ")
  for (b = 0; b <= 93; b++) hist[b] = 0

  # Estimates, and the histogram of the cells' empirical qualities.
  for (g = 1; g <= nrg; g++) for (ei = 1; ei <= 3; ei++) {
    rg = rgs[g]; ev = evs[ei]
    if (!((rg, ev) in obs)) continue
    wsum = 0; nsum = 0
    for (s = 0; s <= 93; s++) if ((rg, ev, s) in seenQ) {
      q = s - off[ev]
      wsum += qobs[rg, ev, s] * 10 ^ (-q / 10); nsum += qobs[rg, ev, s]
      emp = estimate(qobs[rg, ev, s], errText(qerr[rg, ev, s]) + 0, q)
      qemp[rg, ev, s] = emp
      hist[roundHalf(emp)] += qobs[rg, ev, s]
    }
    reported[rg, ev] = -10 * log10(wsum / nsum)
    total[rg, ev] = estimate(obs[rg, ev], errText(err[rg, ev]) + 0, reported[rg, ev])
  }
  quantize()

  print "#:KORVALIN_QCAL_TABLE.V1:5"
  print "#:KORVALIN_QCAL_TABLE:2:17;"
  print "#:KORVALIN_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run"
  print "Argument\tValue"
  print "binary_tag_name\tnull"
  print "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate"
  print "default_platform\tnull"
  print "deletions_default_quality\t45"
  print "force_platform\tnull"
  print "indels_context_size\t3"
  print "insertions_default_quality\t45"
  print "low_quality_tail\t2"
  print "maximum_cycle_value\t500"
  print "mismatches_context_size\t2"
  print "mismatches_default_quality\t-1"
  print "no_standard_covs\tfalse"
  print "quantizing_levels\t16"
  print "recalibration_report\tnull"
  print "run_without_dbsnp\tfalse"
  print "solid_nocall_strategy\tTHROW_EXCEPTION"
  print "solid_recal_mode\tSET_Q_ZERO"
  print ""
  print "#:KORVALIN_QCAL_TABLE:3:94"
  print "#:KORVALIN_QCAL_TABLE:Quantized:Quality quantization map"
  print "QualityScore\tCount\tQuantizedScore"
  for (b = 0; b <= 93; b++) printf "%d\t%d\t%d\n", b, hist[b], level[b]
  print ""

  n0 = 0; n1 = 0; n2 = 0; t0 = ""; t1 = ""; tc = ""; ty = ""
  for (g = 1; g <= nrg; g++) for (ei = 1; ei <= 3; ei++) {
    rg = rgs[g]; ev = evs[ei]; k = ev == "M" ? 2 : 3
    if (!((rg, ev) in obs)) continue
    t0 = t0 sprintf("%s\t%s\t%.4f\t%.4f\t%d\t%s\n", rg, ev, total[rg, ev], reported[rg, ev], obs[rg, ev], errText(err[rg, ev])); n0++
    for (s = 0; s <= 93; s++) if ((rg, ev, s) in seenQ) {
      t1 = t1 sprintf("%s\t%d\t%s\t%.2f\t%d\t%s\n", rg, s - off[ev], ev, qemp[rg, ev, s], qobs[rg, ev, s], errText(qerr[rg, ev, s])); n1++
    }
    # Contexts in key order: the first letter is the lowest two bits.
    for (s = 0; s <= 93; s++) for (key = 0; key < 4 ^ k; key++) {
      ctx = ""; for (j = 0; j < k; j++) ctx = ctx letters[int(key / 4 ^ j) % 4 + 1]
      if (!((rg, ev, s, ctx) in seenC)) continue
      q = s - off[ev]
      tc = tc sprintf("%s\t%d\t%s\tContext\t%s\t%.2f\t%d\t%s\n", rg, q, ctx, ev, estimate(cobs[rg, ev, s, ctx], errText(cerr[rg, ev, s, ctx]) + 0, q), cobs[rg, ev, s, ctx], errText(cerr[rg, ev, s, ctx])); n2++
    }
    for (s = 0; s <= 93; s++) for (cyc = -500; cyc <= 500; cyc++) {
      if (!((rg, ev, s, cyc) in seenY)) continue
      q = s - off[ev]
      ty = ty sprintf("%s\t%d\t%d\tCycle\t%s\t%.2f\t%d\t%s\n", rg, q, cyc, ev, estimate(yobs[rg, ev, s, cyc], errText(yerr[rg, ev, s, cyc]) + 0, q), yobs[rg, ev, s, cyc], errText(yerr[rg, ev, s, cyc])); n2++
    }
  }
  printf "#:KORVALIN_QCAL_TABLE:6:%d\n#:KORVALIN_QCAL_TABLE:RecalTable0:\n", n0
  print "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors"
  printf "%s\n", t0
  printf "#:KORVALIN_QCAL_TABLE:6:%d\n#:KORVALIN_QCAL_TABLE:RecalTable1:\n", n1
  print "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors"
  printf "%s\n", t1
  printf "#:KORVALIN_QCAL_TABLE:8:%d\n#:KORVALIN_QCAL_TABLE:RecalTable2:\n", n2
  print "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors"
  printf "%s%s\n", tc, ty
}
AWK
echo "wrote $out"
