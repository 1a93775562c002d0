# Simulates spliced RNA reads as SAM text over the bundled reference. Bases are cut from the
# reference along gene models; a few reads are deliberately misaligned across a junction end or
# retain an intron. Run: awk -v seed=N -f rnasim.awk ref.fa > reads.sam
function rc(s,   i, o, c) {
  o = ""
  for (i = length(s); i >= 1; --i) { c = substr(s, i, 1); o = o comp[c] }
  return o
}
function rnd(n) { return int(rand() * n) }
function randbases(n,   s, i) { s = ""; for (i = 0; i < n; ++i) s = s substr("ACGT", rnd(4) + 1, 1); return s }
function quals(n,   s, i) { s = ""; for (i = 0; i < n; ++i) s = s substr("5?DI", rnd(4) + 1, 1); return s }
function ref(c, p, n) { return substr(seq[c], p + 1, n) }
# Emits one record; pos is 0-based.
function emit(name, flag, c, pos, mapq, cigar, bases, mc, mp, tl) {
  print name "\t" flag "\t" c "\t" pos + 1 "\t" mapq "\t" cigar "\t" mc "\t" (mp < 0 ? 0 : mp + 1) "\t" tl "\t" bases "\t" quals(length(bases)) "\tRG:Z:rna"
}
# Maps transcript offset t of gene g (read length L) to a CIGAR, position and bases.
function place(g, t, L,   e, off, need, take, cig, bases, p0, prevEnd, first) {
  cig = ""; bases = ""; need = L; first = 1
  for (e = 1; e <= nex[g]; ++e) {
    len = exEnd[g, e] - exStart[g, e]
    if (t >= len) { t -= len; continue }
    off = exStart[g, e] + t
    take = (len - t < need) ? len - t : need
    if (first) { p0 = off; first = 0 } else cig = cig (off - prevEnd) "N"
    cig = cig take "M"; bases = bases ref(gc[g], off, take)
    need -= take; prevEnd = off + take; t = 0
    if (need == 0) break
  }
  P = p0; C = cig; B = bases
  return need == 0
}
BEGIN { srand(seed) }
/^>/ { name = substr($1, 2); next }
{ seq[name] = seq[name] $0 }
END {
  comp["A"] = "T"; comp["C"] = "G"; comp["G"] = "C"; comp["T"] = "A"; comp["N"] = "N"
  print "@HD\tVN:1.6\tSO:unsorted"
  print "@SQ\tSN:chr1\tLN:" length(seq["chr1"])
  print "@SQ\tSN:chr2\tLN:" length(seq["chr2"])
  print "@SQ\tSN:chrM\tLN:" length(seq["chrM"])
  print "@RG\tID:rna\tSM:s1\tPL:ILLUMINA"
  # Gene models: contig and exons [start, end), 0-based. The second one crosses the 5,000 mark.
  ng = 3
  gc[1] = "chr1"; nex[1] = 3; exStart[1,1] = 1000; exEnd[1,1] = 1100; exStart[1,2] = 1500; exEnd[1,2] = 1600; exStart[1,3] = 2000; exEnd[1,3] = 2300
  gc[2] = "chr1"; nex[2] = 3; exStart[2,1] = 4900; exEnd[2,1] = 5020; exStart[2,2] = 5600; exEnd[2,2] = 5700; exStart[2,3] = 6100; exEnd[2,3] = 6400
  gc[3] = "chr2"; nex[3] = 3; exStart[3,1] = 10000; exEnd[3,1] = 10150; exStart[3,2] = 12000; exEnd[3,2] = 12080; exStart[3,3] = 12500; exEnd[3,3] = 12700
  # More gene models for large simulations: 3 to 5 exons of 80 to 300 bases, introns of 200 to
  # 2,000, each starting somewhere on chr1 or chr2.
  for (g = ng + 1; g <= genes; ++g) {
    gc[g] = rnd(2) ? "chr1" : "chr2"; nex[g] = 3 + rnd(3)
    p = rnd(length(seq[gc[g]]) - 9000)
    for (e = 1; e <= nex[g]; ++e) { exStart[g, e] = p; p += 80 + rnd(221); exEnd[g, e] = p; p += 200 + rnd(1801) }
  }
  if (genes > ng) ng = genes
  for (g = 1; g <= ng; ++g) { tx[g] = 0; for (e = 1; e <= nex[g]; ++e) tx[g] += exEnd[g, e] - exStart[g, e] }

  # Correctly spliced reads, some with soft clips, some paired.
  n = 0
  if (reads == "") reads = 600
  for (i = 0; i < reads; ++i) {
    g = 1 + rnd(ng); L = (rnd(2) ? 76 : 100)
    if (!place(g, rnd(tx[g] - L + 1), L)) continue
    cig = C; bases = B; pos = P
    r = rnd(10)
    if (r == 0) { k = 1 + rnd(8); sub(/^[0-9]+M/, "", cig); m = substr(C, 1, match(C, /M/) - 1) - k
      if (m > 0) { cig = k "S" m "M" cig; bases = randbases(k) substr(B, k + 1); pos = P + k } else cig = C }
    else if (r == 1) { k = 1 + rnd(8); m = C; sub(/[0-9]+M$/, "", m); last = substr(C, length(m) + 1); last = substr(last, 1, length(last) - 1) - k
      if (last > 0) { cig = m last "M" k "S"; bases = substr(B, 1, L - k) randbases(k) } }
    # A sequencing error in some reads, so that pieces have edit distances of their own.
    if (rnd(3) == 0) { k = 1 + rnd(L); b = substr(bases, k, 1); bases = substr(bases, 1, k - 1) (b == "A" ? "C" : "A") substr(bases, k + 1) }
    mapq = (cig ~ /N/) ? 255 : (rnd(3) ? 60 : 255)
    flag = rnd(2) ? 0 : 16
    name = sprintf("s%04d", n++)
    if (rnd(5) == 0) {
      # A pair: the mate is a plain read 300 bases on, on the same contig.
      mpos = pos + 300
      emit(name, 99, gc[g], pos, mapq, cig, bases, "=", mpos, 376)
      emit(name, 147, gc[g], mpos, 60, "76M", ref(gc[g], mpos, 76), "=", pos, -376)
    } else emit(name, flag, gc[g], pos, mapq, cig, bases, "*", -1, 0)
  }

  # Misaligned across a junction end: the last (or first) h bases come from the next (previous)
  # exon but are aligned into the intron, h from 4 to 20, at most half the read.
  for (i = 0; i < 24; ++i) {
    g = 1 + rnd(ng); e = 1 + rnd(nex[g] - 1); h = 4 + rnd(17); L = 60
    if (i % 2 == 0) {
      pos = exEnd[g, e] - (L - h)
      bases = ref(gc[g], pos, L - h) ref(gc[g], exStart[g, e + 1], h)
    } else {
      pos = exStart[g, e + 1] - h
      bases = ref(gc[g], exEnd[g, e] - h, h) ref(gc[g], exStart[g, e + 1], L - h)
    }
    emit(sprintf("mis%02d", i), rnd(2) ? 0 : 16, gc[g], pos, 255, L "M", bases, "*", -1, 0)
  }
  # The same, but over more than 40 bases or more than half the read: left as they are.
  for (i = 0; i < 6; ++i) {
    g = 1 + rnd(ng); e = 1 + rnd(nex[g] - 1)
    if (i % 2 == 0) { L = 100; h = 45 } else { L = 40; h = 25 }
    pos = exEnd[g, e] - (L - h)
    bases = ref(gc[g], pos, L - h) ref(gc[g], exStart[g, e + 1], h)
    emit(sprintf("long%02d", i), 0, gc[g], pos, 255, L "M", bases, "*", -1, 0)
  }
  # Intron retention: the read matches the reference into the intron, 1 to 30 bases deep.
  for (i = 0; i < 12; ++i) {
    g = 1 + rnd(ng); e = 1 + rnd(nex[g] - 1); h = 1 + rnd(30); L = 76
    if (i % 2 == 0) pos = exEnd[g, e] - (L - h); else pos = exStart[g, e + 1] - h
    emit(sprintf("ret%02d", i), 16, gc[g], pos, 255, L "M", ref(gc[g], pos, L), "*", -1, 0)
  }
  # Unmapped reads without coordinates.
  for (i = 0; i < 10; ++i) print sprintf("un%02d", i) "\t4\t*\t0\t255\t*\t*\t0\t0\t" randbases(50) "\t" quals(50) "\tRG:Z:rna"
}
