# Simulated 2x150 read pairs over ref.fa (read from the current directory) as r1.fq and r2.fq,
# with the cases the metric tables must tell apart: pairs in both orientations with errors and
# no-calls, short fragments read into the adapter, chimeric reads joined from two contigs,
# pairs whose mates land on different contigs, pairs with one mate or both unmapped (some of
# them adapter), duplicate pairs (names starting "dup") and QC-failed pairs (names starting
# "qcf"). Variables: seed, pairs. A fixed-seed generator keeps it deterministic under mawk and
# gawk alike.
function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
function rint(n) { return int(rnd() * n) }
function revcomp(s,   i, r, c) {
  r = ""
  for (i = length(s); i > 0; i--) {
    c = substr(s, i, 1)
    r = r (c == "A" ? "T" : c == "C" ? "G" : c == "G" ? "C" : c == "T" ? "A" : "N")
  }
  return r
}
function randomSeq(n,   i, s) { s = ""; for (i = 0; i < n; i++) s = s substr("ACGT", rint(4) + 1, 1); return s }
# Sequencing errors, no-calls and qualities that fall along the read.
function sequence(s,   i, out, c, q, r) {
  out = ""; QUAL = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    r = rnd()
    if (r < 0.004) c = "N"
    else if (r < 0.014 + i / 15000) c = substr("ACGT", rint(4) + 1, 1)
    q = 40 - int(i / 10) - rint(12)
    if (q < 2) q = 2
    if (c == "N") q = 2
    out = out c
    QUAL = QUAL substr(PHRED, q + 1, 1)
  }
  return out
}
function fragment(ctg, pos, len) { return substr(REF[ctg], pos, len) }
function pickContig(  r) { r = rnd(); return r < 0.5 ? "chr1" : (r < 0.85 ? "chr2" : "chrM") }
function emit(name, a, b,   qa, sa) {
  sa = sequence(a); qa = QUAL
  print "@" name "\n" sa "\n+\n" qa > "r1.fq"
  sa = sequence(b); qa = QUAL
  print "@" name "\n" sa "\n+\n" qa > "r2.fq"
}
BEGIN {
  PHRED = "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
  ADAPTER1 = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACATCACGATCTCGTATGCCGTCTTCTGCTTG"
  ADAPTER2 = "AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGTAGATCTCGGTGGTCGCCGTATCATT"
  state = seed
  while ((getline line < "ref.fa") > 0) {
    if (substr(line, 1, 1) == ">") { split(substr(line, 2), w, " "); name = w[1]; continue }
    REF[name] = REF[name] toupper(line)
  }
  L = 150
  for (p = 0; p < pairs; p++) {
    kind = rnd()
    prefix = "p"
    if (kind < 0.03) prefix = "dup"
    else if (kind < 0.05) prefix = "qcf"
    qname = sprintf("%s%05d", prefix, p)
    ctg = pickContig()
    r = rnd()
    if (r < 0.03) {                      # both unmapped, some adapter dimers
      a = rnd() < 0.5 ? substr(ADAPTER1 ADAPTER1 ADAPTER1, 1 + rint(3), L) : randomSeq(L)
      b = rnd() < 0.5 ? substr(ADAPTER2 ADAPTER2 ADAPTER2, 1 + rint(3), L) : randomSeq(L)
    } else if (r < 0.06) {               # one mate unmapped
      ins = 300 + rint(200)
      pos = 1 + rint(length(REF[ctg]) - ins - 1)
      a = fragment(ctg, pos, L); b = randomSeq(L)
    } else if (r < 0.09) {               # chimeric first read: half from another contig
      ins = 300 + rint(200)
      pos = 1 + rint(length(REF[ctg]) - ins - 1)
      other = ctg == "chr1" ? "chr2" : "chr1"
      a = fragment(ctg, pos, 80) fragment(other, 1 + rint(length(REF[other]) - 100), L - 80)
      b = revcomp(fragment(ctg, pos + ins - L, L))
    } else if (r < 0.11) {               # mates on different contigs
      other = ctg == "chr1" ? "chr2" : "chr1"
      a = fragment(ctg, 1 + rint(length(REF[ctg]) - L - 1), L)
      b = revcomp(fragment(other, 1 + rint(length(REF[other]) - L - 1), L))
    } else if (r < 0.14) {               # short fragment read through into the adapter
      ins = 60 + rint(80)
      pos = 1 + rint(length(REF[ctg]) - ins - 1)
      f = fragment(ctg, pos, ins)
      a = substr(f ADAPTER1 ADAPTER1 ADAPTER1, 1, L)
      b = substr(revcomp(f) ADAPTER2 ADAPTER2 ADAPTER2, 1, L)
    } else {                             # an ordinary pair: FR, a few RF and tandem
      ins = 250 + rint(300)
      pos = 1 + rint(length(REF[ctg]) - ins - 1)
      a = fragment(ctg, pos, L); b = fragment(ctg, pos + ins - L, L)
      o = rnd()
      if (o < 0.06) a = revcomp(a)
      else if (o > 0.03) b = revcomp(b)
    }
    if (rnd() < 0.5) { t = a; a = b; b = t }
    emit(qname, a, b)
    if (prefix == "dup") emit("dup" sprintf("%05dx", p), a, b)
  }
}
