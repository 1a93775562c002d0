# Dense duplicate set for duplicate marking at full size, as SAM text on standard output (header
# first, records unsorted). Variables: seed, pairs (molecules of read pairs; duplicates come on
# top), scale (contig lengths in bases per molecule, default 10).
#
# Two libraries: libA over read groups A1 (lane 1) and A2 (lane 2), libB over B1 (lane 3); 2x150
# reads named instrument:run:flowcell:lane:tile:x:y over 48 tiles. Planted:
#   - PCR duplicates of pairs, mostly with mates a few hundred bases apart, some thousands of
#     bases apart or on the other contig, a few with both ends on one strand, some with a soft
#     clip at the 5' end (same unclipped 5');
#   - copies at the same positions whose first read lies on the left end in some and on the
#     right end in others;
#   - optical clusters: copies on the tile of an earlier copy of the same read group, often in
#     chains in which neighbours lie within 100 pixels but the chain's ends do not, with offsets
#     right on the 100-pixel border and just past it; large sets of up to 30 copies;
#   - copies on the same tile and spot but in the other read group of the library (never one
#     optical cluster), and copies in the other library on the same spot (never one group);
#   - unpaired reads with duplicates, and pairs whose mate did not map.
# Copies of one molecule never tie on the sum of their base qualities, so the copy to keep is
# never decided by a tie. Coordinates stay between about 1,500 and 31,000, so that the set can be
# judged against picard, which keeps x and y in 16 bits (points beyond 32767 wrap there, and
# clusters across the wrap are not found). A fixed-seed generator keeps the output identical
# under mawk and gawk.
function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
function rint(n) { return int(rnd() * n) }
function lane(rg) { return rg == "A1" ? 1 : (rg == "A2" ? 2 : 3) }
function libraryGroup(lib) { return lib == "B" ? "B1" : (rnd() < 0.5 ? "A1" : "A2") }
function otherGroup(rg) { return rg == "A1" ? "A2" : (rg == "A2" ? "A1" : "") }
function randomTile() { return 1101 + rint(24) + 1000 * rint(2) }
function name(rg, tile, x, y) { ++serial; return sprintf("D%07d:42:HDENSE:%d:%d:%d:%d", serial, lane(rg), tile, x, y) }
# An offset of up to 100 pixels; now and then right on the border or just past it.
function offset(   r) {
  r = rnd()
  if (r < 0.1) return rnd() < 0.5 ? -100 : 100
  if (r < 0.15) return rnd() < 0.5 ? -101 : 101
  if (r < 0.6) return (rnd() < 0.5 ? -1 : 1) * (60 + rint(41))   # chain step: the ends drift apart
  return rint(201) - 100
}
# Where copy k of a molecule lies. Sets RG[k], TILE[k], X[k], Y[k], R1LEFT[k].
function place(lib, k,   r, j) {
  r = rnd()
  if (k > 0 && r < 0.5) {            # optical: beside the previous copy (a chain) or an earlier one
    j = rnd() < 0.7 ? k - 1 : rint(k)
    RG[k] = RG[j]; TILE[k] = TILE[j]; X[k] = X[j] + offset(); Y[k] = Y[j] + offset()
    R1LEFT[k] = rnd() < 0.85 ? R1LEFT[j] : 1 - R1LEFT[j]
  } else if (k > 0 && r < 0.56 && otherGroup(RG[0]) != "") {   # same spot, other read group
    RG[k] = otherGroup(RG[0]); TILE[k] = TILE[0]; X[k] = X[0] + rint(21) - 10; Y[k] = Y[0] + rint(21) - 10
    R1LEFT[k] = R1LEFT[0]
  } else if (k > 0 && r < 0.6) {     # the molecule in the other library, on the same spot
    RG[k] = lib == "A" ? "B1" : (rnd() < 0.5 ? "A1" : "A2"); TILE[k] = TILE[0]; X[k] = X[0] + rint(21) - 10; Y[k] = Y[0] + rint(21) - 10
    R1LEFT[k] = R1LEFT[0]
  } else {
    RG[k] = libraryGroup(lib); TILE[k] = randomTile(); X[k] = 2000 + rint(28000); Y[k] = 2000 + rint(28000)
    R1LEFT[k] = rint(2)
  }
}
function copies(   r) {
  r = rnd()
  if (r < 0.80) return 0
  if (r < 0.92) return 1
  if (r < 0.97) return 2
  if (r < 0.995) return 3 + rint(4)
  return 8 + rint(23)
}
# One aligned read of L bases whose unclipped 5' end is p5 (1-based): a forward read starts
# there, a reverse read ends there. Sets APOS and ACIG.
function align(p5, rev, clipped) {
  if (!rev) { APOS = p5 + clipped; ACIG = clipped > 0 ? clipped "S" (L - clipped) "M" : L "M" }
  else { APOS = p5 - L + 1; ACIG = clipped > 0 ? (L - clipped) "M" clipped "S" : L "M" }
}
function clip() { return rnd() < 0.1 ? 1 + rint(10) : 0 }
function emit(nm, flag, ctg, pos, cigar, mctg, mpos, tlen, s, q, rg) {
  if (mctg == ctg && ctg != "*") mctg = "="
  print nm "\t" flag "\t" ctg "\t" pos "\t60\t" cigar "\t" mctg "\t" mpos "\t" tlen "\t" SEQ[s] "\t" QUAL[q] "\tRG:Z:" rg
}
# Quality strings for one copy whose (pair) score no other copy of the molecule has. Sets Q1, Q2.
function distinctQuals(two,   s) {
  do { Q1 = rint(NQ); Q2 = rint(NQ); s = QSUM[Q1] + (two ? QSUM[Q2] : 0) } while (s in used)
  used[s] = 1
}
BEGIN {
  QC = "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJ"
  state = seed ? seed : 777; L = 150; NQ = 1024; NS = 64
  if (!scale) scale = 10
  LEN["chr1"] = int(pairs * scale * 0.6) + 2000; LEN["chr2"] = int(pairs * scale * 0.4) + 2000
  for (i = 0; i < NQ; i++) {          # a pool of quality strings, with their scores
    q = ""; s = 0
    for (j = 0; j < L; j++) { v = 2 + rint(40); q = q substr(QC, v + 1, 1); if (v >= 15) s += v }
    QUAL[i] = q; QSUM[i] = s
  }
  for (i = 0; i < NS; i++) { q = ""; for (j = 0; j < L; j++) q = q substr("ACGT", rint(4) + 1, 1); SEQ[i] = q }
  print "@HD\tVN:1.6\tSO:coordinate"
  print "@SQ\tSN:chr1\tLN:" LEN["chr1"]; print "@SQ\tSN:chr2\tLN:" LEN["chr2"]
  print "@RG\tID:A1\tSM:s1\tLB:libA\tPL:ILLUMINA\tPU:HDENSE.1"
  print "@RG\tID:A2\tSM:s1\tLB:libA\tPL:ILLUMINA\tPU:HDENSE.2"
  print "@RG\tID:B1\tSM:s1\tLB:libB\tPL:ILLUMINA\tPU:HDENSE.3"

  for (m = 0; m < pairs; m++) {
    lib = rnd() < 0.6 ? "A" : "B"
    c1 = rnd() < 0.6 ? "chr1" : "chr2"; c2 = c1
    kind = rnd()
    if (kind < 0.80) gap = 150 + rint(450)
    else if (kind < 0.93) gap = 1000 + rint(19000)
    else { c2 = c1 == "chr1" ? "chr2" : "chr1"; gap = -1 }
    arev = 0; brev = 1
    if (gap > 0) {
      a5 = 1000 + rint(LEN[c1] - gap - 2000); b5 = a5 + gap
      if (rnd() < 0.03) { arev = rint(2); brev = arev }
    } else {
      a5 = 1000 + rint(LEN[c1] - 2000); b5 = 1000 + rint(LEN[c2] - 2000); arev = rint(2); brev = rint(2)
    }
    n = copies(); split("", used); sa = rint(NS); sb = rint(NS)
    for (k = 0; k <= n; k++) {
      if (k == 0) { RG[0] = libraryGroup(lib); TILE[0] = randomTile(); X[0] = 2000 + rint(28000); Y[0] = 2000 + rint(28000); R1LEFT[0] = rint(2) }
      else place(lib, k)
      nm = name(RG[k], TILE[k], X[k], Y[k])
      distinctQuals(1)
      align(a5, arev, clip()); apos = APOS; acig = ACIG
      align(b5, brev, clip()); bpos = APOS; bcig = ACIG
      fa = 1 + 16 * arev + 32 * brev + (R1LEFT[k] ? 64 : 128)
      fb = 1 + 16 * brev + 32 * arev + (R1LEFT[k] ? 128 : 64)
      if (c1 == c2) { fa += 2; fb += 2 }
      tl = c1 == c2 ? (bpos + L) - apos : 0
      emit(nm, fa, c1, apos, acig, c2, bpos, tl, sa, Q1, RG[k])
      emit(nm, fb, c2, bpos, bcig, c1, apos, -tl, sb, Q2, RG[k])
    }
  }

  for (m = 0; m < pairs / 50; m++) {   # unpaired reads, and pairs whose mate did not map
    lib = rnd() < 0.6 ? "A" : "B"
    c1 = rnd() < 0.6 ? "chr1" : "chr2"; a5 = 1000 + rint(LEN[c1] - 2000); arev = rint(2)
    mateless = rnd() < 0.3
    n = copies(); if (n > 3) n = 3
    split("", used); sa = rint(NS)
    for (k = 0; k <= n; k++) {
      if (k == 0) { RG[0] = libraryGroup(lib); TILE[0] = randomTile(); X[0] = 2000 + rint(28000); Y[0] = 2000 + rint(28000); R1LEFT[0] = 1 }
      else place(lib, k)
      nm = name(RG[k], TILE[k], X[k], Y[k])
      distinctQuals(0)
      align(a5, arev, clip())
      if (mateless) {
        emit(nm, 1 + 8 + 16 * arev + 64, c1, APOS, ACIG, c1, APOS, 0, sa, Q1, RG[k])
        emit(nm, 1 + 4 + 32 * arev + 128, c1, APOS, "*", c1, APOS, 0, sa, Q2, RG[k])
      } else {
        emit(nm, 16 * arev, c1, APOS, ACIG, "*", 0, 0, sa, Q1, RG[k])
      }
    }
  }
}
