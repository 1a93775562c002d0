# Checks the qualities of reads recalibrated with a table against what the table predicts,
# computed here from the table text alone (with estimate.awk), independently of the program.
# Usage: awk -v indel=1 -f estimate.awk -f expected_quals.awk TABLE IN.sam OUT.sam
#   indel=1: base, insertion and deletion qualities are recalibrated, and every output record
#            carries BI and BD tags; indel=0: base qualities only, and no BI or BD tag appears.
# The reads come from read groups of platform ILLUMINA (cycles run 1 .. n, negated for the
# second read of a pair). Prints "checked N reads, M differences" and the first differences.

function quantize(v, o) {
  v = roundHalf(v)
  if (v < 1) v = 1
  if (v > 93) v = 93
  return v + o
}

# Expected recalibrated byte of quality byte b (Phred+33 for I and D) of event ev in read group
# rg, with context string ctx ("" when none) and cycle cyc ("" when none).
function expected(rg, ev, b, ctx, cyc,   base1, shift, o) {
  o = ev == "M" ? 0 : 33
  if (b < 6) return b
  if (!((rg, ev) in base0)) return b
  if (!((rg, ev) in lo) || b < lo[rg, ev] || b > hi[rg, ev]) return quantize(base0[rg, ev], o)
  base1 = ((rg, ev, b) in emp1) ? emp1[rg, ev, b] : base0[rg, ev]
  if (cyc != "" && (rg, ev, b, cyc) in cycEmp) {
    shift = cycEmp[rg, ev, b, cyc] - base1
    if (ctx != "" && (rg, ev, b, ctx) in ctxEmp) shift += ctxEmp[rg, ev, b, ctx] - base1
    return quantize(base1 + shift, o)
  }
  if (ctx != "" && (rg, ev, b, ctx) in ctxEmp) return quantize(ctxEmp[rg, ev, b, ctx], o)
  return quantize(base1, o)
}

function widen(rg, ev, s) {
  if (!((rg, ev) in lo) || s < lo[rg, ev]) lo[rg, ev] = s
  if (!((rg, ev) in hi) || s > hi[rg, ev]) hi[rg, ev] = s
}

# Context of k bases ending at position i (1-based) in sequencing order, "" when it leaves the
# read or holds a base other than A, C, G, T.
function contextAt(seq, n, i, k, reverse,   s, j, c) {
  if (!reverse) {
    if (i - k + 1 < 1) return ""
    s = substr(seq, i - k + 1, k)
  } else {
    if (i + k - 1 > n) return ""
    s = ""
    for (j = i + k - 1; j >= i; j--) {
      c = substr(seq, j, 1)
      s = s (c == "A" ? "T" : c == "C" ? "G" : c == "G" ? "C" : c == "T" ? "A" : "N")
    }
  }
  return s ~ /^[ACGT]+$/ ? s : ""
}

function tag(line, name,   parts, n, j) {
  n = split(line, parts, "\t")
  for (j = 12; j <= n; j++) if (substr(parts[j], 1, 5) == name ":Z:") return substr(parts[j], 6)
  return ""
}

function report(msg) {
  if (++differences <= 20) print msg
}

BEGIN {
  FS = "\t"
  for (c = 33; c < 127; c++) ord[sprintf("%c", c)] = c
}

FILENAME == ARGV[1] {
  if ($0 ~ /^#:KORVALIN_QCAL_TABLE:/) {
    split($0, h, ":")
    if (h[3] ~ /^RecalTable/) section = h[3]
    next
  }
  if ($0 == "" || $1 == "ReadGroup") next
  if (section == "RecalTable0") {
    est[$1, $2] = $4; obs0[$1, $2] = $5; err0[$1, $2] = $6
  } else if (section == "RecalTable1") {
    s = $2 + ($3 == "M" ? 0 : 33)
    r1obs[$1, $3, s] = $5; r1err[$1, $3, s] = $6; widen($1, $3, s)
  } else if (section == "RecalTable2") {
    s = $2 + ($5 == "M" ? 0 : 33)
    widen($1, $5, s)
    if ($4 == "Context") { ctxObs[$1, $5, s, $3] = $7; ctxErr[$1, $5, s, $3] = $8 }
    else { cycObs[$1, $5, s, $3 + 0] = $7; cycErr[$1, $5, s, $3 + 0] = $8 }
  }
  next
}

FILENAME == ARGV[2] && !tablesReady {
  # The table is read: estimate every level once.
  for (key in est) base0[key] = estimate(obs0[key], err0[key], est[key])
  for (key in r1obs) {
    split(key, kk, SUBSEP)
    emp1[key] = estimate(r1obs[key], r1err[key], base0[kk[1], kk[2]])
  }
  for (key in ctxObs) {
    split(key, kk, SUBSEP)
    b1 = ((kk[1], kk[2], kk[3]) in emp1) ? emp1[kk[1], kk[2], kk[3]] : base0[kk[1], kk[2]]
    ctxEmp[key] = estimate(ctxObs[key], ctxErr[key], b1)
  }
  for (key in cycObs) {
    split(key, kk, SUBSEP)
    b1 = ((kk[1], kk[2], kk[3]) in emp1) ? emp1[kk[1], kk[2], kk[3]] : base0[kk[1], kk[2]]
    cycEmp[key] = estimate(cycObs[key], cycErr[key], b1)
  }
  tablesReady = 1
}

FILENAME == ARGV[2] {
  id = $1 SUBSEP $2
  inSeq[id] = $10; inQual[id] = $11; inBI[id] = tag($0, "BI"); inBD[id] = tag($0, "BD"); inRG[id] = tag($0, "RG")
  next
}

{
  id = $1 SUBSEP $2
  if (!(id in inSeq)) { report("read " $1 " flag " $2 " is not in the input"); next }
  checked++
  seq = inSeq[id]; n = length(seq); rg = inRG[id]; flag = $2
  reverse = int(flag / 16) % 2
  second = (flag % 2) && int(flag / 128) % 2
  # The context span runs between the first and the last base of quality above 2.
  first = 1; last = n
  while (first <= n && ord[substr(inQual[id], first, 1)] - 33 <= 2) first++
  while (last >= first && ord[substr(inQual[id], last, 1)] - 33 <= 2) last--
  want = ""; wantBI = ""; wantBD = ""
  for (i = 1; i <= n; i++) {
    cyc = reverse ? n - i + 1 : i
    if (second) cyc = -cyc
    inSpan = i >= first && i <= last
    ctxM = ""; ctxID = ""
    if (inSpan) {
      # Only bases of the span may form a context.
      ctxM = contextAt(substr(seq, first, last - first + 1), last - first + 1, i - first + 1, 2, reverse)
      ctxID = contextAt(substr(seq, first, last - first + 1), last - first + 1, i - first + 1, 3, reverse)
    }
    want = want sprintf("%c", expected(rg, "M", ord[substr(inQual[id], i, 1)] - 33, ctxM, cyc) + 33)
    cycID = (n > 8 && i > 4 && i <= n - 4) ? cyc : ""
    bi = inBI[id] != "" ? ord[substr(inBI[id], i, 1)] : 78
    bd = inBD[id] != "" ? ord[substr(inBD[id], i, 1)] : 78
    wantBI = wantBI sprintf("%c", expected(rg, "I", bi, ctxID, cycID))
    wantBD = wantBD sprintf("%c", expected(rg, "D", bd, ctxID, cycID))
  }
  if ($11 != want) report($1 " flag " $2 ": qualities " $11 " expected " want)
  gotBI = tag($0, "BI"); gotBD = tag($0, "BD")
  if (indel) {
    if (gotBI != wantBI) report($1 " flag " $2 ": BI " gotBI " expected " wantBI)
    if (gotBD != wantBD) report($1 " flag " $2 ": BD " gotBD " expected " wantBD)
  } else if (gotBI != "" || gotBD != "") {
    report($1 " flag " $2 ": has BI/BD tags")
  }
}

END { print "checked " checked " reads, " differences + 0 " differences" }
