/*
 * Keeps the table of annotators by field id, writes their enabled fields to header and records,
 * and gives them shared per-read helpers. An annotator registers each id of its table when
 * constructed; enabling an id declares it in the header, and the add calls drop values of ids that
 * are not enabled. The read helpers pick a read's best allele from its likelihood row and find its
 * base offset at a site, within the part of the read that its fragment covers.
 */
#include "algo/vcall/annotation.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "readdata/read.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

// Bit 1 is a one-base substitution, 2 a length change, 4 a longer same-length change. With REF
// "A", ALTs "G" and "AT" give 3; dropped alleles (length 0) add nothing.
int variantTypeBits(const Allele& ref, const std::vector<Allele>& alleles) {
  int bits = 0;
  for (const Allele& a : alleles) {
    if (a.length == 0 || a == ref) continue;
    if (a.length != ref.length) {
      bits |= 2;
    } else {
      bits |= a.length == 1 ? 1 : 4;
    }
  }
  return bits;
}

// Dereferences r and a at once, so neither may be null. The type bits are a snapshot: alleles
// dropped later do not change them.
AnnotationContext::AnnotationContext(uint32_t p, const Allele* r, std::vector<Allele>* a,
                                     std::vector<GenotypeLikelihoods>* g, std::list<Read*>* pu,
                                     std::vector<ReadClip>* c, const double* rl, const AlleleCountResult* acr,
                                     int mode, const VCFHeader* h, const AlgoContext* ctx, double q)
    : pos(p),
      ref(r),
      alleles(a),
      qual(q),
      gls(g),
      pileup(pu),
      clips(c),
      readLikelihoods(rl),
      emitMode(mode),
      variantTypeBits(::variantTypeBits(*r, *a)),
      gqMean(std::numeric_limits<double>::quiet_NaN()),
      gqStdDev(std::numeric_limits<double>::quiet_NaN()),
      alleleCountResult(acr),
      header(h),
      context(ctx) {}

std::map<std::string, Annotator*>& Annotator::registry() {
  // Built on first use, so that annotators constructed by any static initialiser find it.
  static std::map<std::string, Annotator*> map;
  return map;
}

// The table ends at a null id. An id registered twice belongs to the annotator constructed last.
Annotator::Annotator(const AnnotationField* t) : table(t) {
  for (const AnnotationField* f = table; f->id; ++f) registry()[f->id] = this;
}

// Scans the whole table, since one id may have both an INFO and a FORMAT entry.
void Annotator::enableField(const std::string& id, VCFHeader& header) {
  for (const AnnotationField* f = table; f->id; ++f) {
    if (id != f->id) continue;
    enabled.insert(id);
    if (f->kind == 1) {
      header.addInfo(f->id, f->number, f->type, f->description);
    } else {
      header.addFormat(f->id, f->number, f->type, f->description);
    }
  }
}

// Removes an INFO line already in the header first, so that this table's definition takes its
// place.
void Annotator::addHeaderLines(const char* id, VCFHeader& header) {
  header.removeInfo(id);
  enableField(id, header);
}

void Annotator::addInfo(VariantContext& record, const char* id, const char* format, ...) const {
  if (!isEnabled(id)) return;
  va_list args;
  va_start(args, format);
  record.addInfoV(id, format, args);
  va_end(args);
}

void Annotator::addInfoInt(VariantContext& record, const char* id, const int* value) const {
  if (isEnabled(id)) record.addInfoInt(id, *value);
}

void Annotator::addInfoDouble(VariantContext& record, const char* id, const double* value) const {
  if (isEnabled(id)) record.addInfoDouble(id, *value);
}

namespace {

// The row holds REF, then one value per ALT. A NaN in its first entry returns -1 and leaves margin
// unset. Row -5, -1, -3 gives index 1, margin 2; a tie keeps the lower index with margin 0, and a
// lone candidate gets infinity.
int bestOfRow(const std::vector<Allele>& alleles, const double* row, double* margin, bool presentOnly) {
  if (std::isnan(row[0])) return -1;
  int best = -1;
  double first = -std::numeric_limits<double>::infinity(), second = first;
  int taken = 0;
  for (size_t i = 0; i <= alleles.size(); ++i) {
    if (presentOnly && i > 0 && alleles[i - 1].length == 0) continue;
    double v = row[i];
    ++taken;
    if (best < 0 || v > first) {
      second = first;
      first = v;
      best = static_cast<int>(i);
    } else if (v > second) {
      second = v;
    }
  }
  *margin = taken < 2 ? std::numeric_limits<double>::infinity() : first - second;
  return best;
}

}  // namespace

int bestAlleleOfRead(const std::vector<Allele>& alleles, const double* row, double* margin) {
  return bestOfRow(alleles, row, margin, false);
}

int bestPresentAlleleOfRead(const std::vector<Allele>& alleles, const double* row, double* margin) {
  return bestOfRow(alleles, row, margin, true);
}

void clipWindowToFragment(const Read& read, uint32_t& lo, uint32_t& hi) {
  if (lo < read.pos) lo = read.pos;
  if (hi > read.end) hi = read.end;
  const int32_t isize = read.isize;
  // The comparison is signed: 300 leaves the window as is, -300 goes on to the pair checks.
  if (isize > 100 || isize == 0) return;
  // Requires a paired read with both mates mapped.
  if ((read.flag & 0xD) != 1) return;
  const bool reverse = (read.flag & 0x10) != 0;
  const bool mateReverse = (read.flag & 0x20) != 0;
  if (mateReverse == reverse) return;
  const int64_t mate = read.mpos;
  if (reverse) {
    if (static_cast<int64_t>(read.end) <= mate + 1) return;
    if (static_cast<int64_t>(lo) < mate) lo = static_cast<uint32_t>(mate);
  } else {
    if (static_cast<int64_t>(read.pos) > mate + isize) return;
    // A forward read at 1000 with isize 80 is cut at 1081, exclusive.
    int64_t limit = static_cast<int64_t>(read.pos) + std::llabs(isize) + 1;
    if (static_cast<int64_t>(hi) > limit) hi = static_cast<uint32_t>(limit);
  }
}

// The window must be narrowed before the first block is fetched. A block starting at 100 with read
// offset 5 puts site 103 at offset 8.
int readOffsetAtSite(const Read& read, uint32_t pos) {
  AlignmentIterator it;
  read.initAlignmentIterator(it, 0, UINT32_MAX, kAlignKindMatch);
  clipWindowToFragment(read, it.winStart, it.winEnd);
  if (pos < it.winStart || pos >= it.winEnd) return -1;
  while (read.nextAlignmentBlock(it)) {
    // Blocks ascend, so the site lies in a gap such as a deletion.
    if (it.blockStart > pos) return -1;
    if (pos < it.refPos) return static_cast<int>(it.blockReadStart + (pos - it.blockStart));
  }
  return -1;
}
