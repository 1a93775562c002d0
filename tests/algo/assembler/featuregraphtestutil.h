// Reads and clips for the feature-graph assembler tests: a read is given by its start, CIGAR and
// bases, and its clip lays the soft clips out on the reference next to the alignment.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/featuregraph.h"
#include "algo/assembler/haplotype.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "testutil.h"

namespace fgtest {

struct ReadSpec {
  int32_t pos;
  std::string cigar;
  std::string seq;
  std::vector<uint8_t> quals = {};  // empty: 30 everywhere
  uint8_t mapq = 60;
  bool mateOtherContig = false;
};

// Owns reads and gives their clips in the order added (one clip per read).
class ReadSet {
 public:
  const Read* add(const ReadSpec& s) {
    std::vector<uint32_t> cigar = testutil::parseCigar(s.cigar);
    std::vector<uint8_t> quals = s.quals.empty() ? std::vector<uint8_t>(s.seq.size(), 30) : s.quals;
    EXPECT_EQ(quals.size(), s.seq.size());
    std::string name = "r" + std::to_string(reads_.size());
    BamRecord rec{};
    const uint16_t flag = s.mateOtherContig ? 0x1 : 0;
    int rc = bam_record_build(&rec, name.c_str(), name.size(), flag, 0, s.pos, uint32_t(s.pos) + 1,
                              s.mapq, uint16_t(cigar.size()), cigar.data(),
                              s.mateOtherContig ? 1 : -1, s.mateOtherContig ? 500 : -1, 0,
                              int32_t(s.seq.size()), s.seq.data(), quals.data(), 0, nullptr);
    EXPECT_EQ(rc, 0);
    reads_.push_back(std::make_unique<BAMRead>(&rec, nullptr, false));
    std::free(rec.data);
    const Read* r = reads_.back().get();
    uint32_t lead = 0, trail = 0;
    for (size_t i = 0; i < cigar.size(); ++i) {
      if (bam_cigar_op(cigar[i]) != 4) continue;
      (i == 0 ? lead : trail) = bam_cigar_oplen(cigar[i]);
    }
    ReadClip c{};
    c.read = r;
    c.readStart = 0;
    c.readEnd = uint32_t(r->length);
    c.refStart = r->pos - lead;
    c.refEnd = r->end + trail;
    c.alignStart = r->pos;
    c.alignEnd = r->end;
    clips.push_back(c);
    return r;
  }
  // n copies of one read.
  void add(const ReadSpec& s, int n) {
    for (int i = 0; i < n; ++i) add(s);
  }

  std::vector<ReadClip> clips;

 private:
  std::vector<std::unique_ptr<BAMRead>> reads_;
};

// The region's reference haplotype over [start, start + ref.size()).
struct Region {
  Region(const std::string& ref, int32_t start) : bases(ref), hap(bases.c_str(), bases.size(), true) {
    hap.location.start = start;
    hap.location.end = start + int32_t(bases.size());
    hap.location.contigName = "chr1";
  }
  std::string bases;
  Haplotype hap;
};

inline std::vector<std::string> run(const Region& region, const std::vector<ReadClip>& clips,
                                    const FeatureGraphSettings& s,
                                    std::vector<const Haplotype*>* out = nullptr,
                                    AssemblyResultSet* keep = nullptr) {
  AssemblyResultSet local;
  AssemblyResultSet& set = keep ? *keep : local;
  FeatureGraphAssembler(&s, 0).assemble(region.hap, clips, set);
  std::vector<std::string> texts;
  for (const Haplotype* h : set.haplotypes) {
    texts.emplace_back(h->bases, h->length);
    if (out) out->push_back(h);
  }
  return texts;
}

// A deterministic random sequence of ACGT.
inline std::string randomBases(size_t n, uint32_t seed) {
  std::string s(n, 'A');
  uint64_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = "ACGT"[(x >> 33) & 3];
  }
  return s;
}

}  // namespace fgtest
