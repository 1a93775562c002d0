# Independent expectation of RNA read splitting for the reads that rnasim.awk makes (CIGARs of
# M, N and S only): every mapped read is cut at its N operators into pieces with hard clips
# counted in reference bases; a piece whose soft-clip-widened span overhangs a junction seen in
# any read by 1 to 40 bases (at most half its length) loses the overhang to a hard clip when
# more than one of its bases there, or at least half of them, differ from the reference.
# Mapping quality 255 of mapped reads becomes 60.
# Run: awk -f expect_split.awk ref.fa reads.sam   (reads.sam without header)
# Prints name, flag, contig, position, mapq, CIGAR, mate contig, mate position, TLEN, bases,
# qualities, tab-separated.
function cig(i,   s) {
  s = ""
  if (lh[i]) s = s lh[i] "H"
  if (ls[i]) s = s ls[i] "S"
  s = s mm[i] "M"
  if (ts[i]) s = s ts[i] "S"
  if (th[i]) s = s th[i] "H"
  return s
}
function addPiece(line, p, a, b, c, d, e, sq, ql) {
  ++np; src[np] = line; pos[np] = p; lh[np] = a; ls[np] = b; mm[np] = c; ts[np] = d; th[np] = e
  seqs[np] = sq; qls[np] = ql
}
FNR == NR && /^>/ { name = substr($1, 2); next }
FNR == NR { ref[name] = ref[name] $0; next }
{
  split($0, f, "\t")
  if (int(f[2] / 4) % 2 == 1 && f[3] == "*") { print f[1] "\t" f[2] "\t" f[3] "\t" f[4] "\t" f[5] "\t" f[6] "\t" f[7] "\t" f[8] "\t" f[9] "\t" f[10] "\t" f[11]; next }
  ++nr; line[nr] = $0; contig[nr] = f[3]
  # operators
  n = 0; c = f[6]
  while (match(c, /^[0-9]+[MNS]/)) { ++n; len[n] = substr(c, 1, RLENGTH - 1) + 0; op[n] = substr(c, RLENGTH, 1); c = substr(c, RLENGTH + 1) }
  p0 = f[4] - 1
  sl = (op[1] == "S") ? len[1] : 0
  st = (n > 1 && op[n] == "S") ? len[n] : 0
  readEnd = p0; for (i = 1; i <= n; ++i) if (op[i] != "S") readEnd += len[i]
  r = p0; q = 0; first = 1
  for (i = 1; i <= n + 1; ++i) {
    if (i <= n && op[i] != "N") continue
    # piece from operator `first` to i - 1
    ps = p0; qo = 0
    for (k = 1; k < first; ++k) { if (op[k] != "S") ps += len[k]; if (op[k] != "N") qo += len[k] }
    a = 0; b = 0; m = 0; d = 0; ql = 0
    for (k = first; k < i; ++k) {
      if (op[k] == "M") m += len[k]
      else if (k == 1) b = len[k]
      else d = len[k]
      ql += len[k]
    }
    refAfter = ps + m
    if (first > 1) a = sl + (ps - p0)
    e = (i <= n) ? st + (readEnd - refAfter) : 0
    addPiece(nr, ps, a, b, m, d, e, substr(f[10], qo + 1, ql), substr(f[11], qo + 1, ql))
    if (i <= n) { js = refAfter; je = refAfter + len[i]; splice[f[3] "\t" js "\t" je] = 1 }
    first = i + 1
  }
}
END {
  for (key in splice) { split(key, s, "\t"); ++ns; sc[ns] = s[1]; sj[ns] = s[2] + 0; se[ns] = s[3] + 0 }
  for (i = 1; i <= np; ++i) {
    cn = contig[src[i]]
    for (j = 1; j <= ns; ++j) {
      if (sc[j] != cn) continue
      us = pos[i] - ls[i]; ue = pos[i] + mm[i] + ts[i]; L = length(seqs[i])
      if (us < sj[j] && sj[j] < ue && ue < se[j]) { h = ue - sj[j]; right = 1 }
      else if (sj[j] < us && us < se[j] && se[j] < ue) { h = se[j] - us; right = 0 }
      else continue
      if (h > 40 || int(L / 2) < h) continue
      from = right ? ue - h : us; off = right ? L - h : 0; mis = 0
      for (k = 0; k < h; ++k) if (substr(seqs[i], off + k + 1, 1) != substr(ref[cn], from + k + 1, 1)) ++mis
      if (mis <= 1 && mis < int((h + 1) / 2)) continue
      if (right) {
        if (h <= ts[i]) ts[i] -= h; else { mm[i] -= h - ts[i]; ts[i] = 0 }
        th[i] += h; seqs[i] = substr(seqs[i], 1, L - h); qls[i] = substr(qls[i], 1, L - h)
      } else {
        if (h <= ls[i]) ls[i] -= h; else { pos[i] += h - ls[i]; mm[i] -= h - ls[i]; ls[i] = 0 }
        lh[i] += h; seqs[i] = substr(seqs[i], h + 1); qls[i] = substr(qls[i], h + 1)
      }
    }
    split(line[src[i]], f, "\t")
    mapq = (f[5] == 255) ? 60 : f[5]
    print f[1] "\t" f[2] "\t" f[3] "\t" pos[i] + 1 "\t" mapq "\t" cig(i) "\t" f[7] "\t" f[8] "\t" f[9] "\t" seqs[i] "\t" qls[i]
  }
}
