// The aligners against independent results: a small dynamic programme of the same recurrence,
// tie order and traceback written in Python, and parasail's scores, both produced by
// sw_reference.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/swprefix.h"
#include "algo/assembler/swtestutil.h"

using namespace SMITHWATERMAN;

namespace {

const SWParameters kParams[3] = {defaultSWParameters, {25, -50, -110, -6}, {10, -9, -12, -12}};

struct Result {
  std::string cigar;
  int offset, score, refEnd, readEnd;
  bool operator==(const Result& o) const {
    return cigar == o.cigar && offset == o.offset && score == o.score && refEnd == o.refEnd &&
           readEnd == o.readEnd;
  }
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << r.cigar << " at " << r.offset << " score " << r.score << " end (" << r.refEnd
            << ", " << r.readEnd << ")";
}

// The fills of align: the plain scalar one, 128-bit lanes and, on a processor with AVX2 or
// AVX-512, 256-bit and 512-bit lanes.
enum Fill { kScalar, kSse2, kAvx2, kAvx512 };

std::vector<Fill> fills() {
  std::vector<Fill> f = {kScalar, kSse2};
  if (avx2Fill()) f.push_back(kAvx2);
  if (avx512Fill()) f.push_back(kAvx512);
  return f;
}

const char* fillName(Fill f) {
  return f == kScalar ? " scalar" : f == kSse2 ? " sse2" : f == kAvx2 ? " avx2" : " avx512";
}

Result alignOnce(SWPairwiseAlignment& a, Fill fill, const std::string& ref,
                 const std::string& read, const SWParameters& p) {
  Cigar c;
  SWAlignmentResult r(&c);
  const bool avx2 = a.useAvx2, avx512 = a.useAvx512;
  a.useAvx2 = fill == kAvx2 || fill == kAvx512;
  a.useAvx512 = fill == kAvx512;
  if (fill == kScalar)
    a.alignScalar(r, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()), p);
  else
    a.align(r, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()), p);
  a.useAvx2 = avx2;
  a.useAvx512 = avx512;
  return {CigarUtils::toString(c), r.alignmentOffset, r.maxScore, r.refEnd, r.readEnd};
}

// The score of an alignment given as CIGAR and offset; with OVERHANG_IGNORED the read bases that
// lie outside the reference are left out.
int64_t rescore(const std::string& ref, const std::string& read, const Cigar& c, int offset,
                const SWParameters& p) {
  // Read bases that an OVERHANG_IGNORED alignment left out of its CIGAR lead the read.
  int64_t score = 0, i = offset, j = int64_t(read.size()) - c.getReadLength();
  for (const CigarElement& e : c) {
    if (e.op == &CigarOperator::S) {
      j += e.length;
    } else if (e.op == &CigarOperator::M) {
      for (int k = 0; k < e.length; ++k, ++i, ++j)
        if (i >= 0 && i < int64_t(ref.size()))
          score += ref[i] == read[j] ? p.match : p.mismatch;
    } else if (e.op == &CigarOperator::I) {
      score += p.gapOpen + int64_t(e.length - 1) * p.gapExtend;
      j += e.length;
    } else {
      // An OVERHANG_IGNORED alignment that opens with a deletion counts the overhanging read
      // bases into it, before the reference start.
      int64_t inside = std::min<int64_t>(i + e.length, ref.size()) - std::max<int64_t>(i, 0);
      if (inside > 0) score += p.gapOpen + (inside - 1) * p.gapExtend;
      i += e.length;
    }
  }
  return score;
}

TEST(SmithWatermanDifferential, MatchesReferenceProgrammeAndParasail) {
  std::string out = swtest::runReference("7 " + std::to_string(swtest::scaled(2000)) + " " +
                                         std::to_string(swtest::scaled(20000)));
  std::istringstream in(out);
  std::string kind, ref, read;
  int ps;
  size_t nR = 0, nP = 0;
  SWPairwiseAlignment aligners[4] = {SWPairwiseAlignment(SOFTCLIP),
                                     SWPairwiseAlignment(OVERHANG_AS_INDEL),
                                     SWPairwiseAlignment(LEADING_OVERHANG_AS_INDEL),
                                     SWPairwiseAlignment(OVERHANG_IGNORED)};
  while (in >> kind >> ps >> ref >> read) {
    const SWParameters& p = kParams[ps];
    if (kind == "R") {
      int strategy;
      Result want;
      in >> strategy >> want.cigar >> want.offset >> want.score >> want.refEnd >> want.readEnd;
      for (Fill fill : fills()) {
        Result got = alignOnce(aligners[strategy], fill, ref, read, p);
        ASSERT_EQ(want, got) << read << " on " << ref << " strategy " << strategy << " params "
                             << ps << fillName(fill);
      }
      ++nR;
      continue;
    }
    ASSERT_EQ("P", kind);
    int64_t nw, sg, sgDe;
    in >> nw >> sg >> sgDe;
    const int64_t m = int64_t(read.size());
    const int64_t expected[4] = {std::max<int64_t>(sg, 0), nw,
                                 std::max<int64_t>(sgDe, p.gapOpen + (m - 1) * p.gapExtend),
                                 std::max<int64_t>(sg, 0)};
    for (int strategy = 0; strategy < 4; ++strategy) {
      Cigar c;
      SWAlignmentResult r(&c);
      aligners[strategy].align(r, ref.data(), int32_t(ref.size()), read.data(), int32_t(m), p);
      const std::string what = read + " on " + ref + " strategy " + std::to_string(strategy) +
                               " params " + std::to_string(ps) + ": " + CigarUtils::toString(c);
      ASSERT_EQ(expected[strategy], r.maxScore) << what;
      // An end cell on the matrix border scores the border, not the CIGAR.
      bool border = (strategy == SOFTCLIP || strategy == OVERHANG_IGNORED) &&
                    (r.refEnd == 0 || r.readEnd == 0);
      if (!border) {
        ASSERT_EQ(r.maxScore, rescore(ref, read, c, r.alignmentOffset, p)) << what;
      }
      if (strategy != OVERHANG_IGNORED) {
        ASSERT_EQ(m, c.getReadLength()) << what;
        int64_t refBases = 0;
        for (const CigarElement& e : c)
          if (e.op == &CigarOperator::M || e.op == &CigarOperator::D) refBases += e.length;
        ASSERT_EQ(r.refEnd, r.alignmentOffset + refBases) << what;
      }
      if (nP < 3000) {  // the other fills on a share of the large pairs as well
        Result vec{CigarUtils::toString(c), r.alignmentOffset, r.maxScore, r.refEnd, r.readEnd};
        for (Fill fill : fills()) ASSERT_EQ(vec, alignOnce(aligners[strategy], fill, ref, read, p)) << what << fillName(fill);
      }
    }
    ++nP;
  }
  EXPECT_EQ(size_t(swtest::scaled(2000)) * 4, nR);
  EXPECT_EQ(size_t(swtest::scaled(20000)), nP);
}

// The alternate-path aligner's vector fill against its plain fill: CIGAR, offset, end cell, score
// and the alternate-path flag, for every strategy, on random pairs and on pairs built for ties
// (repeats, runs, N and other bytes, indels at either end), with lengths around the lane widths.
TEST(SmithWatermanDifferential, AlternatePathVectorFillMatchesPlainFill) {
  std::vector<int> fills;  // 1: AVX2 rows, 2: AVX-512 rows
  if (avx2Fill()) fills.push_back(1);
  if (avx512Fill()) fills.push_back(2);
  if (fills.empty()) GTEST_SKIP() << "no vector fill on this processor";
  const SWParameters params[] = {defaultSWParameters, {25, -50, -110, -6}, {10, -9, -12, -12}, {10, -9, -3, -8}};
  std::mt19937 rng(20261214);
  auto bases = [&](int n, const char* alphabet, int k) {
    std::string s;
    for (int i = 0; i < n; ++i) s += alphabet[rng() % k];
    return s;
  };
  // A read from the reference: a window with substitutions and indels, some at its very ends.
  auto derive = [&](const std::string& ref) {
    const int from = int(rng() % (ref.size() / 3 + 1));
    std::string read = ref.substr(from, 1 + rng() % (ref.size() - from));
    for (int k = int(rng() % 4); k > 0 && !read.empty(); --k) {
      const size_t at = rng() % 3 == 0 ? (rng() % 2 ? 0 : read.size() - 1) : rng() % read.size();
      switch (rng() % 4) {
        case 0: read[at] = "ACGTN"[rng() % 5]; break;
        case 1: read.erase(at, 1 + rng() % 6); break;
        default: read.insert(at, bases(1 + int(rng() % 6), "ACGT", 4)); break;
      }
    }
    return read.empty() ? std::string("A") : read;
  };
  struct Case {
    std::string ref, read;
  };
  std::vector<Case> cases = {{"A", "A"},
                             {"A", "C"},
                             {"ACGTACGGTCAT", "ACGTACCGGTCAT"},
                             {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                             {"ACACACACACACACACACACACACACACACACACAC", "ACACACACACACAC"},
                             {"NNNNNNNNNNACGTNNNNNNNNNN", "NNNNNNNNNNACGGTNNNNNNNNNN"},
                             {"ACGTRYACGTXX", "ACGTXXACGT"}};
  for (int i = 0; i < swtest::scaled(3000); ++i) {
    const int n = 1 + int(rng() % (i % 3 == 0 ? 40 : 140));
    std::string ref;
    switch (rng() % 4) {
      case 0: ref = bases(n, "ACGT", 4); break;
      case 1: ref = bases(n, "AC", 2); break;  // repeats: many ties
      case 2: {
        const std::string unit = bases(1 + int(rng() % 4), "ACGT", 4);
        while (int(ref.size()) < n) ref += unit;
        break;
      }
      default: ref = bases(n, "ACGTNX", 6); break;
    }
    cases.push_back({ref, rng() % 5 == 0 ? bases(1 + int(rng() % 60), "ACGT", 4) : derive(ref)});
    if (rng() % 4 == 0) cases.push_back({cases.back().read, cases.back().ref});
  }
  size_t marked = 0;
  for (const Case& c : cases) {
    for (const SWParameters& p : params) {
      for (int strategy = 0; strategy < 4; ++strategy) {
        auto once = [&](int fill) {
          SWPairwiseAlignmentWithAlterPath a(strategy);
          a.useAvx2 = fill > 0;
          a.useAvx512 = fill > 1;
          Cigar cigar;
          SWAlignmentResult r(&cigar);
          a.align(r, c.ref.data(), int32_t(c.ref.size()), c.read.data(), int32_t(c.read.size()), p);
          return std::make_pair(Result{CigarUtils::toString(cigar), r.alignmentOffset, r.maxScore, r.refEnd, r.readEnd},
                                r.alterPath);
        };
        const auto want = once(0);
        marked += want.second;
        for (int fill : fills)
          ASSERT_EQ(want, once(fill)) << c.read << " on " << c.ref << " strategy " << strategy << " scores "
                                      << p.match << " " << p.mismatch << " " << p.gapOpen << " " << p.gapExtend
                                      << " fill " << fill;
      }
    }
  }
  EXPECT_GT(marked, cases.size());  // both flag values are exercised
}

}  // namespace
