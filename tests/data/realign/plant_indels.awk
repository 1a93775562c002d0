# Plants insertions and deletions of 1-20 bases into the contigs of a FASTA reference, about one
# every `spacing` bases; every other one sits in a homopolymer or a 2-4 base tandem repeat. A
# fixed Park-Miller generator keeps the result the same under every awk.
# Writes hap1.fa (every indel), hap2.fa (homozygous ones only), truth.tsv (contig, kind D or I,
# length, first and last CIGAR position the indel may take in its repeat, 0-based) and the
# VCF body lines of the truth (all.body) with the genotype.
# Usage: awk -v seed=N -v spacing=B -f plant_indels.awk ref.fa
function rnd(n) { state = (state * 16807) % 2147483647; return state % n }
function base() { return substr("ACGT", rnd(4) + 1, 1) }
# Repeat unit length (1-4) of the repeat that covers position p (1-based) in s, 0 when none:
# a homopolymer of at least 4 bases or at least 3 copies of a 2-4 base unit starting at p.
function unitAt(s, p,    u, k, n) {
  for (u = 1; u <= 4; u++) {
    n = 1
    while (substr(s, p + n * u, u) == substr(s, p, u) && n < 10) n++
    if ((u == 1 && n >= 4) || (u > 1 && n >= 3)) return u
  }
  return 0
}
function emit(name, s,    hap1, hap2, pos, last, p, u, len, kind, ins, hom, q, lo, hi, anchor, i, out1, out2) {
  out1 = ""; out2 = ""; last = 1
  for (pos = spacing; pos + 200 < length(s); pos += spacing) {
    p = pos; u = 0
    if (++count % 2 == 0) {
      for (q = pos; q < pos + 400 && !u; q++) { u = unitAt(s, q); if (u) p = q }
      if (!u) continue
      len = u * (1 + rnd(u == 1 ? 3 : 2))
    } else {
      len = 1 + rnd(20)
    }
    kind = rnd(2) ? "D" : "I"
    hom = rnd(5) < 2
    if (kind == "D") {
      # Delete [p, p + len) (1-based); the deletion may slide while the bases agree.
      lo = p; while (lo > 2 && substr(s, lo - 1, 1) == substr(s, lo + len - 1, 1)) lo--
      hi = p; while (substr(s, hi, 1) == substr(s, hi + len, 1)) hi++
      anchor = substr(s, p - 1, 1)
      vline = name "\t" (p - 1) "\t.\t" anchor substr(s, p, len) "\t" anchor
      piece = substr(s, last, p - last); skip = len
    } else {
      # Insert before p: a copy of the repeat unit(s) there, or random bases.
      if (u) ins = substr(s, p, len); else { ins = ""; for (i = 0; i < len; i++) ins = ins base() }
      rot = ins; lo = p; while (lo > 2 && substr(s, lo - 1, 1) == substr(rot, len, 1)) { rot = substr(s, lo - 1, 1) substr(rot, 1, len - 1); lo-- }
      rot = ins; hi = p; while (substr(s, hi, 1) == substr(rot, 1, 1)) { rot = substr(rot, 2) substr(s, hi, 1); hi++ }
      anchor = substr(s, p - 1, 1)
      vline = name "\t" (p - 1) "\t.\t" anchor "\t" anchor ins
      piece = substr(s, last, p - last) ins; skip = 0
    }
    # CIGAR positions are 0-based reference positions of the first deleted base, or of the
    # base after the insertion.
    print name "\t" kind "\t" len "\t" (lo - 1) "\t" (hi - 1) >> "truth.tsv"
    print vline "\t.\tPASS\t.\tGT\t" (hom ? "1/1" : "0/1") >> "all.body"
    out1 = out1 piece
    out2 = out2 substr(s, last, p - last) (hom ? (kind == "I" ? ins : "") : (kind == "D" ? substr(s, p, len) : ""))
    last = p + skip
    if (p + len > pos) pos = p + len
  }
  out1 = out1 substr(s, last); out2 = out2 substr(s, last)
  printf ">%s\n", name > "hap1.fa"; for (i = 1; i <= length(out1); i += 60) print substr(out1, i, 60) > "hap1.fa"
  printf ">%s\n", name > "hap2.fa"; for (i = 1; i <= length(out2); i += 60) print substr(out2, i, 60) > "hap2.fa"
}
BEGIN { state = seed + 0; if (state <= 0) state = 1 }
/^>/ { if (name != "") emit(name, seq); name = substr($1, 2); seq = ""; next }
{ seq = seq $0 }
END { if (name != "") emit(name, seq) }
