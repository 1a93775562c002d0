// Soft-clip extension: reads that carry a variant near one end are often soft-clipped there, so
// the variant never shows in their aligned part. Recurring clips of one position are grouped,
// aligned outward against the reference and turned into alleles weighted by their reads.
#include <algorithm>
#include <functional>
#include <stdexcept>

#include "algo/assembler/featuregraph.h"
#include "algo/assembler/swprefix.h"

namespace {

// Short mismatches and gaps are cheap next to matches: a clip is mostly trusted when it agrees
// with the reference around the anchor.
constexpr SWParameters kClipParameters{25, -50, -110, -6};

using Group = FeatureGraphAssembler::SoftclipGroup;

void groupClips(const FeatureGraphAssembler::ClipMap& map, std::vector<Group>& out) {
  // Map order is longer first, so a shorter clip meets every longer candidate before it.
  for (const auto& [q, reads] : map) {
    Group* into = nullptr;
    for (Group& g : out) {
      if (g.sequence.size() > q.size() && g.sequence.compare(0, q.size(), q) == 0) {
        into = &g;
        break;
      }
    }
    if (into) {
      into->reads.insert(into->reads.end(), reads.begin(), reads.end());
    } else {
      out.push_back({q, reads, {}});
    }
  }
  for (Group& g : out) std::sort(g.reads.begin(), g.reads.end(), std::less<const Read*>());
}

// Turns an accepted alignment into alleles. clip is in read order; walk is the CIGAR in
// reference order starting at p.
void generate(Group& g, const std::string& clip, const std::vector<CigarElement>& walk, int64_t p,
              uint32_t start, uint32_t end, const char* refBases,
              std::vector<FeatureGraphAssembler::Feature>& rawFeatures, int64_t& finalPos) {
  bool pending = false;
  int64_t pp = 0;
  std::string s;
  size_t next = 0;  // next clip base
  const int32_t weight = int32_t(g.reads.size());
  auto flush = [&]() {
    if (!pending) return;
    if (pp < int64_t(start) || pp >= int64_t(end))
      throw std::runtime_error("soft-clip allele outside the region");
    rawFeatures[size_t(pp - start)].addAllele(s, weight);
    g.generated.push_back({int32_t(pp), s});
    pending = false;
  };
  for (const CigarElement& e : walk) {
    if (e.op == &CigarOperator::M || e.op == &CigarOperator::D) {
      for (int32_t k = 0; k < e.length; ++k) {
        flush();
        pending = true;
        pp = p;
        if (e.op == &CigarOperator::M) {
          if (next >= clip.size()) throw std::runtime_error("soft-clip alignment longer than its clip");
          s.assign(1, clip[next++]);
        } else {
          s.clear();
        }
        ++p;
      }
    } else if (e.op == &CigarOperator::I) {
      if (!pending) {
        pending = true;
        if (p > int64_t(start)) {
          pp = p - 1;
          s.assign(1, refBases[p - 1 - start]);
        } else {
          pp = p;
          s.clear();
        }
      }
      if (next + size_t(e.length) > clip.size())
        throw std::runtime_error("soft-clip alignment longer than its clip");
      s.append(clip, next, size_t(e.length));
      next += size_t(e.length);
    } else {
      throw std::runtime_error(std::string("invalid cigar op ") + e.op->name);
    }
  }
  flush();
  finalPos = p;
}

}  // namespace

void FeatureGraphAssembler::extendSoftclips(uint32_t start, uint32_t end, const char* refBases,
                                            const std::vector<SoftclipSite>& sites,
                                            std::vector<Feature>& rawFeatures,
                                            std::vector<SoftclipExtension>& extensions,
                                            int32_t thresh) {
  extensions.clear();
  if (end <= start) return;
  const uint32_t len = end - start;
  extensions.resize(len);
  if (sites.size() < len || rawFeatures.size() < len)
    throw std::runtime_error("soft-clip sites do not cover the region");
  std::string reversedRef(refBases, len);
  std::reverse(reversedRef.begin(), reversedRef.end());
  std::vector<CigarElement> walk;
  for (uint32_t i = 0; i < len; ++i) {
    const uint32_t a = start + i;
    for (int side = 0; side < 2; ++side) {
      const bool leading = side == 0;
      const ClipMap& map = leading ? sites[i].leading : sites[i].trailing;
      if (map.empty()) continue;
      // Leading clips need reference to the left of the anchor, trailing ones from the anchor.
      if (leading && i == 0) continue;
      std::vector<Group>& groups = leading ? extensions[i].leading : extensions[i].trailing;
      groupClips(map, groups);
      for (Group& g : groups) {
        const char* ref = leading ? reversedRef.data() + (len - i) : refBases + i;
        const int32_t refLength = int32_t(leading ? i : len - i);
        Cigar cigar;
        SWAlignmentResult result(&cigar);
        {
          SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath aligner(LEADING_OVERHANG_AS_INDEL);
          aligner.align(result, ref, refLength, g.sequence.data(), int32_t(g.sequence.size()),
                        kClipParameters);
        }
        if (cigar.empty() ||
            int64_t(result.maxScore) < int64_t(thresh) * int64_t(g.sequence.size()))
          continue;
        walk.assign(cigar.begin(), cigar.end());
        int64_t p = a, finalPos = 0;
        std::string clip = g.sequence;
        if (leading) {
          std::reverse(clip.begin(), clip.end());
          std::reverse(walk.begin(), walk.end());
          p = int64_t(a) - cigar.getReferenceLength();
        }
        generate(g, clip, walk, p, start, end, refBases, rawFeatures, finalPos);
        if (leading && finalPos != int64_t(a)) throw std::runtime_error("pos != s + i");
      }
    }
  }
}
