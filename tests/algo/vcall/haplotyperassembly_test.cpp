// Region assembly: given-allele haplotypes, the choice of assembler and the trimmed haplotypes
// of a region whose reads carry a SNP.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/cigarutils.h"
#include "algo/vcall/haplotyperengine.h"
#include "readdata/read.h"

namespace {

const char kContig[] = "chr1";

std::string randomBases(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

struct RefHap {
  explicit RefHap(const std::string& b, int32_t start) : bases(b), hap(bases.data(), bases.size(), true) {
    hap.location.start = start;
    hap.location.end = start + static_cast<int32_t>(bases.size());
    hap.location.contigName = kContig;
    hap.cigar.add(static_cast<int32_t>(bases.size()), &CigarOperator::M);
  }
  std::string bases;
  Haplotype hap;
};

TEST(GivenHaplotypes, AlleleBecomesHaplotypeWithCigarAndEvent) {
  struct Case {
    uint32_t offset;
    const char* ref;
    const char* alt;  // empty: an allele without alternate
    const char* cigar;
    int32_t type;
  };
  const Case cases[] = {
      {10, "ACG", "A", "11M2D307M", HaplotypeEvent::DELETION},
      {0, "A", "ATT", "1M2I319M", HaplotypeEvent::INSERTION},
      {5, "C", "T", "320M", HaplotypeEvent::SNP},
      {317, "ACG", "A", "318M2D", HaplotypeEvent::DELETION},  // no empty element after the gap
      {40, "A", "", nullptr, HaplotypeEvent::DELETION},
  };
  for (const Case& c : cases) {
    std::string bases = randomBases(3, 320);
    bases.replace(c.offset, strlen(c.ref), c.ref);
    RefHap ref(bases, 900);
    Haplotyper::VarMap vm;
    vm[900 + c.offset].push_back({-1, Allele(c.ref), c.alt[0] ? Allele(c.alt) : Allele()});
    vm[1219].push_back({-1, Allele("AC"), Allele("A")});  // REF reaches past the padded end
    std::vector<char> buffer;
    std::vector<Haplotype*> haps;
    EventMap events;
    makeGivenHaplotypes(ref.hap, vm, buffer, haps, events);
    ASSERT_EQ(1u, events.size()) << c.ref << ">" << c.alt;
    EXPECT_EQ(c.type, events[0].type);
    EXPECT_EQ(static_cast<int32_t>(900 + c.offset), events[0].location.start);
    EXPECT_EQ(static_cast<int32_t>(900 + c.offset + strlen(c.ref)), events[0].location.end);
    EXPECT_EQ(strlen(c.alt), events[0].length);
    if (!c.cigar) {
      EXPECT_TRUE(haps.empty());
      EXPECT_EQ(&ref.hap, events[0].haplotype);
      continue;
    }
    ASSERT_EQ(1u, haps.size());
    const Haplotype& h = *haps[0];
    std::string expect = bases;
    expect.replace(c.offset, strlen(c.ref), c.alt);
    EXPECT_EQ(expect, std::string(h.bases, h.length));
    EXPECT_EQ(c.cigar, CigarUtils::toString(h.cigar));
    EXPECT_EQ(static_cast<int64_t>(h.length), h.cigar.getReadLength());
    EXPECT_EQ(320, h.cigar.getReferenceLength());
    EXPECT_FALSE(h.isReference);
    EXPECT_EQ(900, h.location.start);
    EXPECT_EQ(1220, h.location.end);
    EXPECT_EQ(&h, events[0].haplotype);
    for (Haplotype* p : haps) delete p;
  }
}

// A padded region [900, 1220) around [1000, 1120) with reads of 100 bases every 5 bases, twice,
// half of them carrying a SNP at 1050.
struct RegionFixture {
  explicit RegionFixture(bool withSnp) {
    const std::string ref = randomBases(11, 320);
    std::string alt = ref;
    alt[150] = ref[150] == 'A' ? 'C' : 'A';
    task.region = {kContig, 1000, 1120};
    task.padded = {kContig, 900, 1220};
    task.refBases.assign(ref.begin(), ref.end());
    task.param = &param;
    param.assemble_mode = 0;
    for (int copy = 0; copy < 2; ++copy) {
      for (uint32_t at = 0; at + 100 <= 320; at += 5) {
        const std::string& src = withSnp && copy == 1 ? alt : ref;
        bases.push_back(src.substr(at, 100));
        quals.emplace_back(100, 30);
        reads.emplace_back();
        Read& r = reads.back();
        r.name = "r";
        r.basesPtr = bases.back().data();
        r.qualsPtr = quals.back().data();
        r.length = 100;
        task.taskClips.push_back(ReadClip{&r, 0, 100, 900 + at, 1000 + at, nullptr, 0, 0, 900 + at, 1000 + at});
      }
    }
    snpHap = alt;
  }
  bool hasTrimmedSnp() const {
    for (const Haplotype* h : task.haplotypes) {
      const uint32_t off = task.window.start - 900;
      if (std::string(h->bases, h->length) == snpHap.substr(off, task.window.end - task.window.start)) return true;
    }
    return false;
  }
  Haplotyper::Param param;
  Haplotyper::AssemblyTask task;
  std::deque<std::string> bases;
  std::deque<std::vector<uint8_t>> quals;
  std::deque<Read> reads;
  std::string snpHap;
};

TEST(AssembleRegion, ReadsWithASnpGiveTrimmedReferenceAndSnpHaplotypes) {
  RegionFixture f(true);
  f.task.assembleRegion();
  EXPECT_EQ(1, f.task.state);
  ASSERT_EQ(2u, f.task.haplotypes.size());
  EXPECT_TRUE(f.hasTrimmedSnp());
  // The SNP's callable span is padded by 20 and bounded by the region.
  EXPECT_LE(1000u, f.task.callable.start);
  EXPECT_GE(1120u, f.task.callable.end);
  EXPECT_LT(f.task.callable.start, 1050u);
  EXPECT_GT(f.task.callable.end, 1050u);
  EXPECT_LE(f.task.window.start, f.task.callable.start);
  EXPECT_GE(f.task.window.end, f.task.callable.end);
  EXPECT_STREQ(kContig, f.task.callable.contig);
}

TEST(AssembleRegion, AssemblerChoice) {
  // Reference reads only: no variation, no haplotypes.
  {
    RegionFixture f(false);
    f.task.assembleRegion();
    EXPECT_TRUE(f.task.haplotypes.empty());
  }
  // A mode outside 0..3 runs no assembler: the trimmer sees no reference and returns nothing.
  {
    RegionFixture f(true);
    f.param.assemble_mode = 7;
    f.task.assembleRegion();
    EXPECT_EQ(1, f.task.state);
    EXPECT_TRUE(f.task.haplotypes.empty());
  }
  // A given allele without read support is assembled by the read-threading assembler even when
  // the mode asks for the feature-graph assembler only.
  {
    RegionFixture f(false);
    f.param.assemble_mode = 2;
    const char* r = f.task.refBases.data() + 150;
    f.task.givenText.emplace_back(r, 1);
    f.task.givenText.emplace_back(f.snpHap.substr(150, 1));
    f.task.varMap[1050].push_back({-1, Allele(f.task.givenText[0].c_str()), Allele(f.task.givenText[1].c_str())});
    f.task.assembleRegion();
    EXPECT_TRUE(f.hasTrimmedSnp());
  }
  // An empty region or a reference without bases ends the call.
  {
    RegionFixture f(true);
    f.task.refBases.clear();
    f.task.assembleRegion();
    EXPECT_EQ(1, f.task.state);
    EXPECT_TRUE(f.task.haplotypes.empty());
  }
}

}  // namespace
