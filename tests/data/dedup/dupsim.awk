# Simulated reads for duplicate marking, as SAM text on standard output (header first, records
# unsorted). Variables: seed, pairs (molecules of read pairs), frags (molecules of unpaired reads).
#
# Two libraries over three read groups (libA: A1, A2; libB: B1). Planted:
#   - PCR duplicates of pairs (mates near, mates thousands of bases away on the same contig, and
#     mates on another contig), with soft clips at the 5' end of some copies (same unclipped 5'),
#   - optical duplicates: copies on the same tile of the same read group within a few pixels,
#   - duplicates of unpaired reads, and unpaired reads on the 5' end of a pair,
#   - pairs with an unmapped mate placed beside the mapped read, with duplicates,
#   - secondary alignments and pairs without coordinates.
# Every copy of a molecule gets a different sum of base qualities, so that the copy to keep is
# never decided by a tie. Read names end in tile:x:y (seven ':'-separated fields). A fixed-seed
# generator keeps the output identical under mawk and gawk.
function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
function rint(n) { return int(rnd() * n) }
function bases(n,   i, s) { s = ""; for (i = 0; i < n; i++) s = s substr("ACGT", rint(4) + 1, 1); return s }
# Qualities 2..41; sets QSUM to the sum of those of 15 or more.
function quals(n,   i, q, v) {
  q = ""; QSUM = 0
  for (i = 0; i < n; i++) { v = 2 + rint(40); q = q substr(QC, v + 1, 1); if (v >= 15) QSUM += v }
  return q
}
function pickContig(   r) { r = rnd(); return r < 0.5 ? "chr1" : (r < 0.85 ? "chr2" : "chrM") }
function libraryGroup(lib) { return lib == "B" ? "B1" : (rnd() < 0.5 ? "A1" : "A2") }
function newName(rg, tile, x, y) {
  ++serial
  return sprintf("M%05d:7:FC%s:1:%d:%d:%d", serial, rg, tile, x, y)
}
# Location of a copy: optical (same read group and tile as the first copy, a few pixels away) or
# anywhere on the flow cell of its library. Sets CRG and CNAME.
function placeCopy(lib, k, optical) {
  if (k == 0) {
    CRG = libraryGroup(lib); T0 = 1101 + rint(16) + 1000 * rint(2); X0 = 1000 + rint(30000); Y0 = 1000 + rint(30000)
    CNAME = newName(CRG, T0, X0, Y0)
  } else if (optical) {
    CRG = RG0; CNAME = newName(CRG, T0, X0 + rint(41) - 20, Y0 + rint(41) - 20)
  } else {
    CRG = libraryGroup(lib)
    CNAME = newName(CRG, 1101 + rint(16) + 1000 * rint(2), 1000 + rint(30000), 1000 + rint(30000))
  }
  if (k == 0) RG0 = CRG
}
# One aligned read of 101 bases whose unclipped 5' end is fixed: a forward read starts at p5
# (1-based), a reverse read ends there. clip > 0 soft-clips that many bases at the 5' end.
# Sets APOS (alignment start) and ACIG.
function align(p5, rev, clip) {
  if (!rev) { APOS = p5 + clip; ACIG = clip > 0 ? clip "S" (L - clip) "M" : L "M" }
  else { APOS = p5 - L + 1; ACIG = clip > 0 ? (L - clip) "M" clip "S" : L "M" }
}
function emit(name, flag, ctg, pos, cigar, mctg, mpos, tlen, seq, qual, rg) {
  if (mctg == ctg && ctg != "*") mctg = "="
  print name "\t" flag "\t" ctg "\t" pos "\t60\t" cigar "\t" mctg "\t" mpos "\t" tlen "\t" seq "\t" qual "\tRG:Z:" rg
}
# Number of extra copies of a molecule: most have none.
function copies(   r) { r = rnd(); return r < 0.82 ? 0 : (r < 0.93 ? 1 : (r < 0.98 ? 2 : 3)) }
# Quality strings for one copy with a pair (or single read) sum not used before in this set.
function distinctQuals(two,   s) {
  do { Q1 = quals(L); s = QSUM; if (two) { Q2 = quals(L); s += QSUM } } while (s in used)
  used[s] = 1
}
BEGIN {
  QC = "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJ"
  state = seed; L = 101
  LEN["chr1"] = 60000; LEN["chr2"] = 40000; LEN["chrM"] = 16569
  print "@HD\tVN:1.6\tSO:coordinate"
  print "@SQ\tSN:chr1\tLN:60000"; print "@SQ\tSN:chr2\tLN:40000"; print "@SQ\tSN:chrM\tLN:16569"
  print "@RG\tID:A1\tSM:s1\tLB:libA\tPL:ILLUMINA"
  print "@RG\tID:A2\tSM:s1\tLB:libA\tPL:ILLUMINA"
  print "@RG\tID:B1\tSM:s1\tLB:libB\tPL:ILLUMINA"

  for (m = 0; m < pairs; m++) {
    lib = rnd() < 0.6 ? "A" : "B"
    kind = rnd()
    c1 = pickContig(); c2 = c1
    if (kind < 0.75) gap = 200 + rint(300)
    else if (kind < 0.93) gap = 1500 + rint(7500)
    else { do c2 = pickContig(); while (c2 == c1); gap = -1 }
    # 5' ends: the left end forward, the right end reverse (a few same-strand pairs too).
    if (gap > 0) {
      if (gap > LEN[c1] - 400) gap = 300
      a5 = 200 + rint(LEN[c1] - gap - 400); b5 = a5 + gap
      arev = 0; brev = 1
      if (rnd() < 0.05) { arev = rint(2); brev = arev; if (arev) { a5 += L - 1 } else { b5 -= L - 1 } }
    } else {
      a5 = 200 + rint(LEN[c1] - 400); b5 = 200 + rint(LEN[c2] - 400); arev = rint(2); brev = rint(2)
    }
    aFirst = rnd() < 0.5
    n = copies(); split("", used)
    sa = bases(L); sb = bases(L)
    for (k = 0; k <= n; k++) {
      placeCopy(lib, k, k > 0 && rnd() < 0.5)
      distinctQuals(1)
      align(a5, arev, rnd() < 0.2 ? 1 + rint(8) : 0); apos = APOS; acig = ACIG
      align(b5, brev, rnd() < 0.2 ? 1 + rint(8) : 0); bpos = APOS; bcig = ACIG
      fa = 1 + 16 * arev + 32 * brev + (aFirst ? 64 : 128)
      fb = 1 + 16 * brev + 32 * arev + (aFirst ? 128 : 64)
      tl = c1 == c2 ? (bpos + L) - apos : 0
      emit(CNAME, fa, c1, apos, acig, c2, bpos, tl, sa, Q1, CRG)
      emit(CNAME, fb, c2, bpos, bcig, c1, apos, -tl, sb, Q2, CRG)
      if (k == 0 && rnd() < 0.02) {   # a secondary alignment of the first read elsewhere
        emit(CNAME, or256(fa), c1, 200 + rint(LEN[c1] - 400), L "M", c2, bpos, 0, sa, Q1, CRG)
      }
    }
    if (rnd() < 0.04) {               # an unpaired read on the left end, scoring higher
      placeCopy(lib, 0, 0)
      q = ""; for (i = 0; i < L; i++) q = q substr(QC, 36 + rint(6), 1)
      align(a5, arev, 0)
      emit(CNAME, 16 * arev, c1, APOS, ACIG, "*", 0, 0, sa, q, CRG)
    }
  }

  for (m = 0; m < frags; m++) {
    lib = rnd() < 0.6 ? "A" : "B"
    c1 = pickContig(); a5 = 200 + rint(LEN[c1] - 400); arev = rint(2)
    n = copies(); split("", used); sa = bases(L)
    for (k = 0; k <= n; k++) {
      placeCopy(lib, k, k > 0 && rnd() < 0.5)
      distinctQuals(0)
      align(a5, arev, rnd() < 0.2 ? 1 + rint(8) : 0)
      emit(CNAME, 16 * arev, c1, APOS, ACIG, "*", 0, 0, sa, Q1, CRG)
    }
  }

  for (m = 0; m < frags / 4; m++) {   # a mapped read whose mate did not map, placed beside it
    lib = rnd() < 0.6 ? "A" : "B"
    c1 = pickContig(); a5 = 200 + rint(LEN[c1] - 400); arev = rint(2)
    n = copies(); split("", used); sa = bases(L); sb = bases(L)
    for (k = 0; k <= n; k++) {
      placeCopy(lib, k, 0)
      distinctQuals(0); Q2 = quals(L)
      align(a5, arev, 0)
      emit(CNAME, 1 + 8 + 16 * arev + 64, c1, APOS, ACIG, c1, APOS, 0, sa, Q1, CRG)
      emit(CNAME, 1 + 4 + 32 * arev + 128, c1, APOS, "*", c1, APOS, 0, sb, Q2, CRG)
    }
  }

  for (m = 0; m < 20; m++) {          # pairs without coordinates
    placeCopy("A", 0, 0)
    emit(CNAME, 77, "*", 0, "*", "*", 0, 0, bases(L), quals(L), CRG)
    emit(CNAME, 141, "*", 0, "*", "*", 0, 0, bases(L), quals(L), CRG)
  }
}
function or256(f) { return f + 256 }
