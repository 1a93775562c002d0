/*
 * Narrows an active region to the stretch its events justify and cuts every haplotype to match.
 * The events found in the haplotypes join the given ones; those overlapping the region give a core
 * span, which is padded, limited and turned into an active region plus a wider cutting window. A
 * helper then walks each haplotype's CIGAR to map that window onto its bases. Survivors pass
 * through an ordered set before they reach the output, and the two output spans are assigned last.
 */
#include "algo/assembler/trimmer.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "algo/assembler/assemblyresultset.h"
#include "base/logger.h"

namespace {

// Made before main, like every module's named logger.
const Logger logger("Trimmer");

const Logger& trimmerLogger() { return logger; }

// Reported whatever the logger's level: the caller asked for debug output.
void logError(FILE* debug, const char* message) {
  // The debug stream serves only as a switch here; the message itself goes to the logger's engine.
  if (debug) trimmerLogger().engine->write(0, message, trimmerLogger().tag);
}

// Subtraction that stops at zero, so a span near the contig start never gets a negative position:
// minus0(10, 25) is 0.
int32_t minus0(int32_t a, int32_t b) { return b <= a ? a - b : 0; }

// The haplotype cut to the reference window [ws, we) relative to its own start, or null when
// its cut CIGAR would begin or end with an indel. Throws std::runtime_error when it cannot be cut.
Haplotype* cutHaplotype(const Haplotype& h, const GenomeLoc& w) {
  const int64_t ws = static_cast<int64_t>(w.start) - h.location.start;
  const int64_t we = static_cast<int64_t>(w.end) - h.location.start;
  if (h.cigar.empty() || we <= 0) throw std::runtime_error("aln_start < 0 || aln_end < 0");
  // r counts reference bases and q haplotype bases consumed so far; hs and he stay -1 until the
  // walk meets the window's two edges.
  int64_t r = 0, q = 0, hs = -1, he = -1;
  Cigar k;
  for (const CigarElement& el : h.cigar) {
    if (r >= we) break;
    const CigarOperator* op = el.op;
    const int64_t n = el.length;
    if (op == &CigarOperator::M || op == &CigarOperator::EQ || op == &CigarOperator::X ||
        op == &CigarOperator::D) {
      const bool del = op == &CigarOperator::D;
      const int64_t e = r + n;
      if (ws < e) {
        // lc and rc are the parts of the element outside the window. For 10M at r = 0 with ws = 3
        // and we = 8 they are 3 and 2, leaving 5M and bases 3 to 8. A deletion consumes no bases,
        // so an edge inside one maps to the unchanged q.
        int64_t lc = std::max<int64_t>(0, ws - r), rc = std::max<int64_t>(0, e - we);
        k.push_back(CigarElement{static_cast<int32_t>(n - lc - rc), op});
        if (r + lc == ws) hs = del ? q : q + lc;
        if (e - rc == we) he = del ? q : q + n - rc;
      }
      r = e;
      if (!del) q += n;
    } else if (op == &CigarOperator::I) {
      // An insertion exactly at the window start is kept and becomes the front element, which
      // makes the function return null below.
      if (r >= ws) k.push_back(el);
      q += n;
    } else {
      throw std::runtime_error("Unsupported cigar operator in trimCigar");
    }
  }
  // An edge still at -1 means the CIGAR does not cover it, for instance when the window starts
  // before the haplotype does.
  if (hs < 0 || he < 0 || he < hs || he > static_cast<int64_t>(h.length))
    throw std::runtime_error("aln_start < 0 || aln_end < 0");
  auto indel = [](const CigarElement& e) {
    return e.op == &CigarOperator::I || e.op == &CigarOperator::D;
  };
  if (k.empty() || indel(k.front()) || indel(k.back())) return nullptr;
  auto* t = new Haplotype(copyBases(h.bases + hs, he - hs), he - hs, h.isReference);
  t->ownsBases = true;
  t->location = w;
  t->cigar = k;
  return t;
}

}  // namespace

void Trimmer::trimRegionWithoutEvents(const GenomeLoc& region, int padding,
                                      const Haplotype* ref,
                                      const std::vector<Haplotype*>& haplotypes,
                                      GenomeLoc& activeRegion, GenomeLoc& extendedActiveRegion,
                                      std::vector<Haplotype*>& trimmed, bool useCallableSpan,
                                      FILE* debug) const {
  trimRegion(region, padding, ref, haplotypes, EventMap(), activeRegion, extendedActiveRegion,
             trimmed, useCallableSpan, debug);
}

void Trimmer::trimRegion(const GenomeLoc& region, int padding, const Haplotype* ref,
                         const std::vector<Haplotype*>& haplotypes, const EventMap& givenEvents,
                         GenomeLoc& activeRegion, GenomeLoc& extendedActiveRegion,
                         std::vector<Haplotype*>& trimmed, bool useCallableSpan,
                         FILE* debug) const {
  if (!ref || haplotypes.empty()) return;
  // Extraction works on a copy, so the caller's events stay unchanged.
  EventMap events = givenEvents;
  for (const Haplotype* h : haplotypes) {
    try {
      Haplotype::extractEvents(*h, *ref, events);
    } catch (const std::exception& e) {
      logError(debug, e.what());
    }
  }
  if (events.empty()) return;

  const int32_t g0 = region.start, g1 = region.end;
  const int32_t f0 = ref->location.start, f1 = ref->location.end;
  auto span = [&](int32_t start, int32_t end) {
    GenomeLoc l;
    l.contigIndex = region.contigIndex;
    l.contigName = region.contigName;
    l.start = start;
    l.end = end;
    return l;
  };
  GenomeLoc C = span(g0, g1);
  bool first = true, indel = false;
  for (const HaplotypeEvent& e : events) {
    // Both comparisons are strict: for a region 100 to 200, an event starting at 200 does not
    // count.
    if (!(e.location.start < g1 && e.location.end > g0)) continue;
    // The first overlapping event replaces the region instead of extending it; otherwise the span
    // could never shrink. With no overlapping event the whole region remains.
    if (first) {
      C.start = e.location.start;
      C.end = e.location.end;
      first = false;
    } else {
      C.start = std::min(C.start, e.location.start);
      C.end = std::max(C.end, e.location.end);
    }
    indel = indel || e.type != HaplotypeEvent::SNP;
  }
  C.start = std::max(C.start, f0);
  C.end = std::min(C.end, f1);
  const int32_t p = indel ? indelPadding : snpPadding;
  GenomeLoc M = span(std::max(minus0(g0, maxExtension), f0), std::min(g1 + maxExtension, f1));
  // Padding is capped by M but never cuts into C. With M.start 975 and p 20, a C.start of 990
  // gives 975, while 960 stays 960.
  GenomeLoc X = span(std::min(std::max(minus0(C.start, p), M.start), C.start),
                     std::max(std::min(C.end + p, M.end), C.end));
  const GenomeLoc& S = useCallableSpan ? C : X;
  GenomeLoc A = span(std::max(S.start, g0), std::min(S.end, g1));
  // One width serves both sides, the larger margin of X around A, capped by padding. If A is 1000
  // to 1253 and X 975 to 1253, a padding of 100 gives w = 25 and a window of 975 to 1278,
  // reference permitting.
  const int32_t w = std::min(padding, std::max({0, X.end - A.end, A.start - X.start}));
  GenomeLoc W = span(std::max(minus0(A.start, w), f0), std::min(A.end + w, f1));
  // A window that is empty (a region outside the reference haplotype) has nothing to cut.
  if (W.end <= W.start || A.end < A.start) return;

  std::set<Haplotype*, HaplotypeLess> kept;
  for (const Haplotype* h : haplotypes) {
    try {
      Haplotype* t = cutHaplotype(*h, W);
      if (!t) continue;
      // The set refuses a duplicate, so it must be freed here.
      if (!kept.insert(t).second) delete t;
    } catch (const std::exception& e) {
      logError(debug, e.what());
    }
  }
  // The caller's vector may already hold haplotypes; the debug output covers only those added now.
  const size_t firstOut = trimmed.size();
  trimmed.insert(trimmed.end(), kept.begin(), kept.end());

  if (debug && trimmed.size() - firstOut >= 2) {
    fputs("after trimm :\n", debug);
    fprintf(debug, "callableSpan : %s\n", C.toString().c_str());
    fprintf(debug, "padding      : %d\n", p);
    fprintf(debug, "maxSpan      : %s\n", M.toString().c_str());
    fprintf(debug, "extendedSpan : %s\n", X.toString().c_str());
    fprintf(debug, "active region %s\n", A.toString().c_str());
    fprintf(debug, "extened active region %s\n", W.toString().c_str());
    // W was clamped to f0 and f1, so this offset and length stay inside the reference bases.
    Haplotype cutRef(ref->bases + (W.start - f0), static_cast<uint64_t>(W.end - W.start), true);
    cutRef.location = W;
    cutRef.cigar.push_back(CigarElement{W.end - W.start, &CigarOperator::M});
    fputs("refHaplotype : ", debug);
    Haplotype::printWithEvents(debug, cutRef, *ref);
    fputc('\n', debug);
    for (size_t i = firstOut; i < trimmed.size(); ++i) {
      fprintf(debug, "%d : ", static_cast<int>(i - firstOut));
      Haplotype::printWithEvents(debug, *trimmed[i], *ref);
      fputc('\n', debug);
    }
  }
  // Reached even if no haplotype survived the cut, so the spans can change while trimmed gains
  // nothing.
  activeRegion = A;
  extendedActiveRegion = W;
}
