# Simulated read pairs over ref.fa (read from the current directory), as SAM text split into
# header.sam and body.sam. Variables: seed, pairs, readlen (101 unless given) and bylength (1:
# pairs fall on the contigs in proportion to their lengths, as over a real genome; otherwise
# chr1 55 %, chr2 35 %, chrM 10 %, which piles the reads of the bundled reference up on chrM).
# A fixed-seed generator keeps it deterministic under mawk and gawk alike.
function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
function rint(n) { return int(rnd() * n) }
function revcomp(s,   i, r, c) {
  r = ""
  for (i = length(s); i > 0; i--) {
    c = substr(s, i, 1)
    r = r (c == "A" ? "T" : c == "C" ? "G" : c == "G" ? "C" : "A")
  }
  return r
}
function quals(n,   i, q) { q = ""; for (i = 0; i < n; i++) q = q substr(QC, 20 + rint(22), 1); return q }
function mutate(s,   i, out, c) {
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (rnd() < 0.01) c = substr("ACGT", rint(4) + 1, 1)
    out = out c
  }
  return out
}
# Builds one aligned read starting at 1-based pos: sets SEQ and CIGAR.
function makeRead(ctg, pos, len,   kind, k, s) {
  kind = rnd()
  if (kind < 0.05) {            # deletion of 1-3 bases in the middle
    k = 1 + rint(3)
    SEQ = substr(REF[ctg], pos, 50) substr(REF[ctg], pos + 50 + k, len - 50)
    CIGAR = "50M" k "D" (len - 50) "M"
  } else if (kind < 0.10) {     # insertion of 2 bases
    SEQ = substr(REF[ctg], pos, 40) "TT" substr(REF[ctg], pos + 40, len - 42)
    CIGAR = "40M2I" (len - 42) "M"
  } else if (kind < 0.15) {     # soft clip at the start
    SEQ = "GGGGG" substr(REF[ctg], pos, len - 5)
    CIGAR = "5S" (len - 5) "M"
  } else {
    SEQ = substr(REF[ctg], pos, len)
    CIGAR = len "M"
  }
  SEQ = mutate(SEQ)
}
BEGIN {
  QC = "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJ"
  state = seed
  while ((getline line < "ref.fa") > 0) {
    if (substr(line, 1, 1) == ">") { split(substr(line, 2), w, " "); name = w[1]; order[++nc] = name; continue }
    REF[name] = REF[name] line
  }
  for (i = 1; i <= nc; i++) { LEN[order[i]] = length(REF[order[i]]); TOTAL += LEN[order[i]] }
  print "@HD\tVN:1.6\tSO:coordinate" > "header.sam"
  for (i = 1; i <= nc; i++) print "@SQ\tSN:" order[i] "\tLN:" LEN[order[i]] > "header.sam"
  print "@RG\tID:rg1\tSM:sample1\tLB:lib1\tPL:ILLUMINA" > "header.sam"
  print "@RG\tID:rg2\tSM:sample1\tLB:lib2\tPL:ILLUMINA" > "header.sam"
  L = readlen > 0 ? readlen : 101
  for (p = 0; p < pairs; p++) {
    r = rnd()
    if (bylength) ctg = r < LEN["chr1"] / TOTAL ? "chr1" : (r < (LEN["chr1"] + LEN["chr2"]) / TOTAL ? "chr2" : "chrM")
    else ctg = r < 0.55 ? "chr1" : (r < 0.9 ? "chr2" : "chrM")
    # Fragments stay longer than both mates, whatever the read length.
    ins = (L + 100 > 250 ? L + 100 : 250) + rint(150)
    pos1 = 1 + rint(LEN[ctg] - ins - 5)
    pos2 = pos1 + ins - L
    rg = rnd() < 0.5 ? "rg1" : "rg2"
    qname = sprintf("pair%05d", p)
    mq1 = 60 - rint(3) * 10; mq2 = 60
    if (rnd() < 0.5) { f1 = 99; f2 = 147 } else { f1 = 163; f2 = 83 }
    makeRead(ctg, pos1, L); s1 = SEQ; c1 = CIGAR
    makeRead(ctg, pos2, L); s2 = revcomp(revcomp(SEQ)); c2 = CIGAR
    q1 = quals(L); q2 = quals(L)
    emit(qname, f1, ctg, pos1, mq1, c1, pos2, ins, s1, q1, rg)
    emit(qname, f2, ctg, pos2, mq2, c2, pos1, -ins, s2, q2, rg)
    if (rnd() < 0.03) {          # an optical/PCR duplicate of the pair
      emit(qname "d", f1, ctg, pos1, mq1, c1, pos2, ins, s1, quals(L), rg)
      emit(qname "d", f2, ctg, pos2, mq2, c2, pos1, -ins, s2, quals(L), rg)
    }
  }
  for (p = 0; p < 40; p++) {      # pairs without coordinates
    qname = sprintf("unmapped%03d", p)
    s = mutate(substr(REF["chr2"], 1 + rint(30000), L))
    print qname "\t77\t*\t0\t0\t*\t*\t0\t0\t" s "\t" quals(L) "\tRG:Z:rg1" > "body.sam"
    print qname "\t141\t*\t0\t0\t*\t*\t0\t0\t" revcomp(s) "\t" quals(L) "\tRG:Z:rg1" > "body.sam"
  }
}
function emit(qname, flag, ctg, pos, mq, cigar, mpos, tlen, seq, qual, rg) {
  print qname "\t" flag "\t" ctg "\t" pos "\t" mq "\t" cigar "\t=\t" mpos "\t" tlen "\t" seq "\t" qual "\tRG:Z:" rg "\tNM:i:0" > "body.sam"
}
