/*
 * Checks how a region is trimmed around the events of its haplotypes: which active span and wider
 * window come out, and which haplotypes survive the cut, in what order. A fixture builds a seeded
 * random reference and derives haplotypes from it by substitution, deletion or insertion, in
 * reference coordinates. These go through one trimming call whose spans, new haplotypes and debug
 * text are gathered for the assertions. Inputs belong to the fixture and outputs to the outcome,
 * so the two sets must not share a pointer.
 */
#include "algo/assembler/trimmer.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>

#include "algo/assembler/cigarutils.h"
#include "assemblytestutil.h"

namespace {

const char kContig[] = "chr1";

GenomeLoc loc(int start, int end) {
  GenomeLoc l;
  l.contigName = kContig;
  l.start = start;
  l.end = end;
  return l;
}

// Region [1000, 1100) assembled over a reference haplotype [900, 1200).
struct Fixture {
  Fixture() {
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) refBases += "ACGT"[rng() % 4];
    ref = make(refBases, "300M", 900);
    ref->isReference = true;
  }
  // A haplotype with the given bases, CIGAR and start.
  Haplotype* make(const std::string& bases, const std::string& cigar, int start) {
    storage.push_back(bases);
    auto* h = new Haplotype(storage.back().data(), storage.back().size());
    h->cigar = asmtest::parseCigar(cigar);
    // The end follows from the CIGAR, not from the base count: a one-base deletion at 1050 is
    // 150M1D149M, 299 bases that still cover [900, 1200).
    h->location = loc(start, start + static_cast<int>(h->cigar.getReferenceLength()));
    owned.emplace_back(h);
    return h;
  }
  Haplotype* snp(std::vector<int> positions) {
    std::string b = refBases;
    // The base always changes, and equally for equal positions, so two haplotypes sharing a SNP
    // agree there.
    for (int p : positions) b[p - 900] = b[p - 900] == 'A' ? 'C' : 'A';
    return make(b, "300M", 900);
  }
  // Deletes `len` reference bases from position pos.
  Haplotype* del(int pos, int len) {
    std::string b = refBases;
    b.erase(pos - 900, len);
    int before = pos - 900;
    return make(b, std::to_string(before) + "M" + std::to_string(len) + "D" +
                       std::to_string(300 - before - len) + "M",
                900);
  }
  Haplotype* ins(int pos, const std::string& s) {
    std::string b = refBases;
    b.insert(pos - 900, s);
    int before = pos - 900;
    return make(b, std::to_string(before) + "M" + std::to_string(s.size()) + "I" +
                       std::to_string(300 - before) + "M",
                900);
  }

  std::string refBases;
  // A deque keeps its elements in place on push_back, so the data pointers given to earlier
  // haplotypes stay valid. Declared before the owners, it is also destroyed after them.
  std::deque<std::string> storage;
  std::vector<std::unique_ptr<Haplotype>> owned;
  Haplotype* ref;
};

struct Outcome {
  // Starts of -1 lie outside the tested coordinates, so a test can tell that the spans were never
  // written.
  GenomeLoc active = loc(-1, -1), extended = loc(-1, -1);
  std::vector<Haplotype*> out;
  std::string debug;
  ~Outcome() {
    for (Haplotype* h : out) delete h;
  }
};

void run(Fixture& f, const std::vector<Haplotype*>& haps, bool callable, Outcome& o) {
  Trimmer t;
  char* text = nullptr;
  size_t size = 0;
  FILE* dbg = open_memstream(&text, &size);
  t.trimRegionWithoutEvents(loc(1000, 1100), 100, f.ref, haps, o.active, o.extended, o.out,
                            callable, dbg);
  // The stream's buffer and size are only dependable after a flush or close, hence the copy
  // afterwards; the buffer is then the caller's to free.
  fclose(dbg);
  o.debug.assign(text, size);
  free(text);
}

TEST(Trimmer, SpansForRegion1000To1100) {
  struct Case {
    const char* name;
    std::function<std::vector<Haplotype*>(Fixture&)> haps;
    bool callable;
    int a0, a1, w0, w1;
    size_t trimmed;  // the haplotypes that differ inside the window
  };
  // For the substitution the window is the event [1050, 1051) with 20 bases on either side, [1030,
  // 1071). The deletion expects the whole region widened by 25, and an event outside the region
  // expects it widened by 20, where both haplotypes read alike and one remains.
  const Case cases[] = {
      {"substitution", [](Fixture& f) { return std::vector<Haplotype*>{f.ref, f.snp({1050})}; },
       false, 1030, 1071, 1030, 1071, 2},
      {"substitution, callable span",
       [](Fixture& f) { return std::vector<Haplotype*>{f.ref, f.snp({1050})}; }, true, 1050, 1051,
       1030, 1071, 2},
      {"one-base deletion", [](Fixture& f) { return std::vector<Haplotype*>{f.ref, f.del(1050, 1)}; },
       false, 1000, 1100, 975, 1125, 2},
      {"events outside the region",
       [](Fixture& f) { return std::vector<Haplotype*>{f.ref, f.snp({950})}; }, false, 1000, 1100,
       980, 1120, 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    Outcome o;
    run(f, c.haps(f), c.callable, o);
    EXPECT_EQ(loc(c.a0, c.a1).toString(), o.active.toString()) << c.name;
    EXPECT_EQ(loc(c.w0, c.w1).toString(), o.extended.toString()) << c.name;
    ASSERT_EQ(c.trimmed, o.out.size()) << c.name;
    for (Haplotype* h : o.out) {
      EXPECT_EQ(c.w1 - c.w0, h->cigar.getReferenceLength()) << c.name;
      EXPECT_EQ(o.extended.toString(), h->location.toString());
      EXPECT_EQ(h->cigar.getReadLength(), static_cast<int64_t>(h->length));
    }
    // A find result of 0 means the text starts with the header, which must hold exactly when more
    // than one haplotype is left.
    EXPECT_EQ(c.trimmed > 1, o.debug.find("after trimm :\ncallableSpan : ") == 0) << c.name;
  }
}

TEST(Trimmer, CutsOrdersAndDropsHaplotypes) {
  Fixture f;
  Outcome o;
  // W = [975, 1125): the insertion sits at W's start, the deletion crosses W's end, the late
  // haplotype starts inside W, and the two SNP haplotypes differ only outside W.
  Haplotype* late = f.make(f.refBases.substr(140, 60), "60M", 1040);
  std::vector<Haplotype*> haps{f.ref,        f.del(1050, 1), f.ins(975, "GG"), f.del(1124, 2),
                               late,         f.snp({1060}), f.snp({1060, 1150})};
  run(f, haps, false, o);
  EXPECT_EQ("chr1:975-1125", o.extended.toString());
  // The three are the one-base deletion, the reference and a single entry for the two SNP
  // haplotypes, which are equal inside W.
  ASSERT_EQ(3u, o.out.size());
  EXPECT_EQ(149u, o.out[0]->length);  // the deletion, shorter, comes first
  // W starts 75 bases before the deletion at 1050 and 74 bases remain from 1051 to 1125.
  EXPECT_EQ("75M1D74M", CigarUtils::toString(o.out[0]->cigar));
  EXPECT_EQ(150u, o.out[1]->length);
  EXPECT_EQ(150u, o.out[2]->length);
  std::string cutRef = f.refBases.substr(75, 150);
  EXPECT_TRUE(std::string(o.out[1]->bases, 150) == cutRef ||
              std::string(o.out[2]->bases, 150) == cutRef);
  // Equal lengths are ordered by bases. Whether the reference or the SNP comes first depends on
  // the random base at 1060, so either place is accepted above; the strict comparison also rules
  // out a duplicate.
  EXPECT_LT(std::string(o.out[1]->bases, 150), std::string(o.out[2]->bases, 150));
}

TEST(Trimmer, LeavesOutputsAloneWithoutEventsOrInput) {
  Fixture f;
  struct Case {
    const char* name;
    bool withRef;
    std::vector<Haplotype*> haps;
  };
  const Case cases[] = {{"only the reference", true, {f.ref}},
                        {"no haplotypes", true, {}},
                        {"no reference haplotype", false, {f.ref, f.snp({1050})}}};
  for (const Case& c : cases) {
    Outcome o;
    Trimmer t;
    // The last case passes a null reference although the list still holds that haplotype, so being
    // listed does not make up for the missing argument.
    t.trimRegionWithoutEvents(loc(1000, 1100), 100, c.withRef ? f.ref : nullptr, c.haps, o.active,
                              o.extended, o.out, false, nullptr);
    EXPECT_EQ(-1, o.active.start) << c.name;
    EXPECT_EQ(-1, o.extended.start) << c.name;
    EXPECT_TRUE(o.out.empty()) << c.name;
  }
  // A region beside the reference haplotype leaves an empty window: nothing to cut.
  Outcome o;
  Trimmer t;
  t.trimRegionWithoutEvents(loc(5000, 5100), 100, f.ref, {f.ref, f.snp({1050})}, o.active,
                            o.extended, o.out, false, nullptr);
  EXPECT_TRUE(o.out.empty());
  EXPECT_EQ(-1, o.extended.start);
}

TEST(Trimmer, DebugTextNeedsTwoTrimmedHaplotypes) {
  Fixture f;
  Outcome o;
  // The reference is passed separately but not listed, and it is not added to the output: one
  // haplotype comes out and no text is written.
  run(f, {f.snp({1050})}, false, o);
  EXPECT_EQ(1u, o.out.size());
  EXPECT_EQ("", o.debug);
}

}  // namespace
