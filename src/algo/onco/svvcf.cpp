/*
 * Formats structural-variant calls as VCF text and sends them to one stdio stream. The
 * candidate-list writers and writeDelDupCall turn breakpoints into an interval, drop it if its
 * size is out of range and pass it to writeImpreciseSV; breakend pairs and insertions print their
 * own lines. writeHeader has to come before the records, because it sets the flag that decides
 * whether they carry a normal column, and useReference has to come before them too if REF is to be
 * read from the FASTA file. A failed write throws at once, but buffered data may fail only in
 * close().
 */
#include "algo/onco/svvcf.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "base/runoutputs.h"
#include "readdata/fastareader.h"

// These pointers are const and would be local to this file by default; the extern declarations in
// the header give them external linkage.
const char* const kSVTypeDEL = "DEL";
const char* const kSVTypeINV = "INV";
const char* const kSVTypeDUP = "DUP";
const char* const kSVTypeFUS = "FUS";
const char* const kSVTypeBND = "BND";
const char* const kSVTypeINS = "INS";

std::string svVcfHeaderText(const std::vector<Contig>& contigs) {
  std::string h =
      "##fileformat=VCFv4.1\n"
      "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
      "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
      "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
      "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
      "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
      "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
      "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
      "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
      "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order "
      "listed\">\n"
      "##ALT=<ID=INV,Description=\"Inversion\">\n"
      "##ALT=<ID=DUP,Description=\"Duplication\">\n"
      "##ALT=<ID=DEL,Description=\"Deletion\">\n"
      "##ALT=<ID=INS,Description=\"Insertion\">\n"
      "##FILTER=<ID=q30,Description=\"Quality below 30\">\n";
  for (const Contig& c : contigs) {
    h += "##contig=<ID=";
    h += c.name;
    h += ",length=" + std::to_string(c.length) + ">\n";
  }
  // Left without a line end so that writeHeader can append the sample names to the same line.
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  return h;
}

// Rounds half up for scores of 0 or more: 29.5 gives 30 and 29.4 gives 29. The cast truncates
// toward zero, so a negative score would not round the same way.
int32_t svQual(double score) { return static_cast<int32_t>(score + 0.5); }

// Both sides are compared after rounding, so FILTER agrees with the printed QUAL. With threshold
// 30, a score of 29.5 passes and 29.4 gives "q30".
std::string svFilter(double score, double threshold) {
  int32_t t = static_cast<int32_t>(threshold + 0.5);
  if (svQual(score) >= t) return "PASS";
  return "q" + std::to_string(t);
}

SVVcfWriter::SVVcfWriter(const std::string& path) : path_(path) {
  file_ = fopen(path.c_str(), "w");
  if (!file_)
    throw std::runtime_error("Failed to create structural-variant VCF " + runoutputs::finalName(path) + ": " +
                             std::strerror(errno));
}

SVVcfWriter::~SVVcfWriter() {
  if (file_) fclose(file_);
}

void SVVcfWriter::useReference(const std::string& fastaPath) {
  reference_ = std::make_unique<FastaReader>(fastaPath);
}

char SVVcfWriter::refBase(const std::string& contig, int32_t pos, char fallback) {
  // Positions below 1 must stop here: the unsigned subtraction below would turn position 0 into a
  // huge offset.
  if (!reference_ || pos < 1) return fallback;
  std::lock_guard<std::mutex> lock(referenceMutex_);
  char base;
  // VCF positions are 1-based while the fetch takes a 0-based half-open range, so position 100
  // asks for [99, 100).
  const uint32_t at = static_cast<uint32_t>(pos) - 1;
  return reference_->fetch(contig.c_str(), at, at + 1, &base) == 1 ? base : fallback;
}

// An error of 0 is reported as EIO, so the message never gives "Success" as its cause.
void SVVcfWriter::failed(int error) {
  throw std::runtime_error("Failed to write structural-variant VCF " + runoutputs::finalName(path_) + ": " +
                           std::strerror(error ? error : EIO));
}

void SVVcfWriter::emit(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vfprintf(file_, format, args);
  va_end(args);
  if (n < 0) failed(errno);
}

void SVVcfWriter::writeLine(const char* text, size_t length) {
  if (fwrite(text, 1, length, file_) != length) failed(errno);
}

void SVVcfWriter::writeHeader(const char* tumor, const char* normal, const std::vector<Contig>& contigs) {
  normal_ = normal != nullptr;
  std::string header = svVcfHeaderText(contigs);
  if (normal_)
    emit("%s\t%s\t%s\n", header.c_str(), tumor, normal);
  else
    emit("%s\t%s\n", header.c_str(), tumor);
}

void SVVcfWriter::writeImpreciseSV(const char* type, const std::string& contig, int32_t a, int32_t b,
                                   int32_t& svCount, char refBase) {
  // The breakpoints may come in either order. For a = 100 and b = 199 the record has POS 100, END
  // 200 and SVLEN 100, or -100 for a deletion.
  int32_t pos = a < b ? a : b;
  int32_t end = (a < b ? b : a) + 1;
  // A deletion shortens the sequence, so its length difference is negative.
  int32_t svlen = std::strcmp(type, kSVTypeDEL) == 0 ? -(end - pos) : end - pos;
  emit("%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t./.%s\n",
         contig.c_str(), pos, this->refBase(contig, pos, refBase), type, 100, -100, 100, type, svlen, -100, 100, end,
         normalSuffixGT());
  // Reached only if the line was written, since emit throws on failure; the count therefore
  // matches the records sent.
  ++svCount;
}

void SVVcfWriter::writeDelDupCall(const std::string& contig, int32_t p, int32_t q, int32_t d, int32_t& svCount,
                                  int32_t minSize, int32_t maxSize, char refBase) {
  // The junction shift d moves only q. With p = 1000, q = 1500 and d = 10, r is 1491 and the
  // length 491, giving a deletion with POS 1000, END 1491 and SVLEN -491.
  int32_t r = q - d + 1;
  int32_t length = r > p ? r - p : p - r;
  if (length < minSize || length > maxSize) return;
  // The type depends on the unshifted q, not on r. The -1 cancels the +1 that writeImpreciseSV
  // adds to the larger end, so SVLEN has the same magnitude as the length tested above.
  writeImpreciseSV(q > p ? kSVTypeDEL : kSVTypeDUP, contig, r < p ? r : p, (r < p ? p : r) - 1, svCount, refBase);
}

void SVVcfWriter::writeInversionCandidates(const std::vector<RealignCandidate>& list, const char* type,
                                           int32_t& svCount, int32_t minSize, int32_t maxSize) {
  for (const RealignCandidate& c : list) {
    int32_t lo = c.pos1 < c.pos2 ? c.pos1 : c.pos2;
    int32_t hi = c.pos1 < c.pos2 ? c.pos2 : c.pos1;
    // Counts both ends, which equals the SVLEN that writeImpreciseSV will print: 1000 and 1149
    // give 150. Both size limits are inclusive.
    int32_t length = hi - lo + 1;
    if (length >= minSize && length <= maxSize) writeImpreciseSV(type, c.contig, lo, hi, svCount, c.refBase);
  }
}

void SVVcfWriter::writeDelDupCandidates(const std::vector<RealignCandidate>& list, int32_t& svCount,
                                        int32_t minSize, int32_t maxSize) {
  for (const RealignCandidate& c : list) {
    // The direction decides which position plays p and which q, and so the type: pos1 = 1500 and
    // pos2 = 1000 give a deletion, or a duplication when direction is 1. From here the arithmetic
    // is that of writeDelDupCall, with junction1 as the shift.
    int32_t p = c.pos2, q = c.pos1;
    if (c.direction == 1) std::swap(p, q);
    int32_t r = q - c.junction1 + 1;
    int32_t length = r > p ? r - p : p - r;
    if (length < minSize || length > maxSize) continue;
    writeImpreciseSV(q > p ? kSVTypeDEL : kSVTypeDUP, c.contig, r < p ? r : p, (r < p ? p : r) - 1, svCount,
                     c.refBase);
  }
}

void SVVcfWriter::writeBreakendPair(bool leftClip1, bool rightClip2, const std::string& seq1,
                                    const std::string& seq2, const std::string& contig1, const std::string& contig2,
                                    int32_t pos1, int32_t pos2, char base1, char base2, int32_t reads1,
                                    int32_t depth1, int32_t reads2, int32_t depth2, double score,
                                    double threshold) {
  int32_t qual = svQual(score);
  std::string filter = svFilter(score, threshold);
  char alt[1024];
  // In VCF breakend notation the bracket describes the mate: ']' joins the piece extending left of
  // the mate position, '[' the piece extending right. A mate clipped on the right is anchored on
  // its left, hence ']'.
  char bracket = rightClip2 ? ']' : '[';
  if (leftClip1)
    snprintf(alt, sizeof alt, "%c%s:%d%c%s%c", bracket, contig2.c_str(), pos2, bracket, seq1.c_str(), base1);
  else
    snprintf(alt, sizeof alt, "%c%s%c%s:%d%c", base1, seq1.c_str(), bracket, contig2.c_str(), pos2, bracket);
  // AD needs reference reads, taken as depth minus supporting reads: depth 50 with 12 reads gives
  // 38,12. It stops at 0 when the support exceeds the depth.
  int32_t ref1 = depth1 > reads1 ? depth1 - reads1 : 0;
  emit("%s\t%d\t.\t%c\t%s\t%d\t%s\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig1.c_str(), pos1,
       refBase(contig1, pos1, base1), alt, qual,
         filter.c_str(), ref1, reads1, normalSuffixAD());
  // The second record mirrors the first, so its bracket follows the first end's clipping. With
  // neither leftClip1 nor rightClip2 set, the first ALT has the form G[chr5:2000[ and the second
  // ]chr1:1000]T.
  bracket = leftClip1 ? '[' : ']';
  if (rightClip2)
    snprintf(alt, sizeof alt, "%c%s%c%s:%d%c", base2, seq2.c_str(), bracket, contig1.c_str(), pos1, bracket);
  else
    snprintf(alt, sizeof alt, "%c%s:%d%c%s%c", bracket, contig1.c_str(), pos1, bracket, seq2.c_str(), base2);
  int32_t ref2 = depth2 > reads2 ? depth2 - reads2 : 0;
  emit("%s\t%d\t.\t%c\t%s\t%d\t%s\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig2.c_str(), pos2,
       refBase(contig2, pos2, base2), alt, qual,
         filter.c_str(), ref2, reads2, normalSuffixAD());
}

void SVVcfWriter::writeInsertion(char alleleBase, const std::string& contig, int32_t pos, char refBase,
                                 int32_t reads1, int32_t depth1, int32_t reads2, int32_t depth2,
                                 int32_t& insertionCount, double score, double threshold) {
  // The two sides are pooled into one AD: 5 + 6 reads at depths 30 + 28 give 47,11.
  int32_t reads = reads1 + reads2;
  int32_t other = depth1 + depth2 - reads;
  if (other < 0) other = 0;
  emit("%s\t%d\t.\t%c\t%c<ctg%d>\t%d\t%s\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig.c_str(), pos,
       this->refBase(contig, pos, refBase),
         alleleBase, insertionCount, svQual(score), svFilter(score, threshold).c_str(), other, reads,
         normalSuffixAD());
  // The number in <ctgN> is the count before this increment, so a counter starting at 0 names its
  // first insertion ctg0.
  ++insertionCount;
}

void SVVcfWriter::close() {
  if (!file_) return;
  FILE* f = file_;
  // Cleared before anything can throw, so the destructor does not close the stream again and a
  // second close() does nothing.
  file_ = nullptr;
  // ferror reports an earlier write failure without setting errno; starting from 0 keeps a stale
  // value out of the message.
  errno = 0;
  bool bad = fflush(f) != 0 || ferror(f);
  int error = errno;
  // The stream is closed even after a failed flush, but fclose supplies the error only when
  // nothing failed before it, so the first cause is kept.
  if (fclose(f) != 0 && !bad) {
    bad = true;
    error = errno;
  }
  if (bad) failed(error);
}
