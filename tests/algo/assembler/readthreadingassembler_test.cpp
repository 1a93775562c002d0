/*
 * Runs the assembler on small synthetic regions and checks the haplotypes, CIGARs, kmer sizes,
 * debug dumps and retries that come out. A region owns the reference, the read texts, the input
 * and the result set; reads go in as ready-made sequences or, where quality and mate overlap
 * matter, through addReads. The dump tests capture standard error and rebuild the order of the
 * assembler's steps from the titles. Others call assembleAllKmerSizes or addHaplotype directly,
 * and then the test frees the results that no set has taken.
 */
#include "algo/assembler/readthreadingassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "algo/assembler/cigarutils.h"
#include "assemblytestutil.h"
#include "base/profile.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace {

const char kContig[] = "chr20";
const char kSample[] = "S1";

// Each call seeds its own generator, so a text depends only on seed and length; different seeds
// keep the parts of a reference unrelated.
std::string randomBases(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

// A region's reference haplotype and reads, handed to the assembler as input sequences.
struct Region {
  // ref is moved in first because the haplotype and the input are then given pointers into it. It
  // must not change afterwards.
  explicit Region(std::string refBases) : ref(std::move(refBases)) {
    refHap = std::make_unique<Haplotype>(ref.data(), ref.size(), true);
    refHap->location.contigName = kContig;
    refHap->location.start = 1000;
    refHap->location.end = 1000 + static_cast<int>(ref.size());
    refHap->cigar.push_back(CigarElement{static_cast<int32_t>(ref.size()), &CigarOperator::M});
    input.minKmerSize = 10;
    input.minBaseQuality = 10;
    input.addSequence("ref", "XXX_UNNAMED_XXX", ref.data(), 0, static_cast<int>(ref.size()), 1,
                      true);
  }
  // Reads of `len` bases every `step` bases along hap, `copies` times each.
  void tile(const std::string& hap, int len, int step, int copies) {
    // A deque leaves its elements in place when it grows, so the pointers handed out for earlier
    // texts stay valid.
    texts.push_back(hap);
    const std::string& h = texts.back();
    for (int c = 0; c < copies; ++c)
      for (int at = 0; at + len <= static_cast<int>(h.size()); at += step)
        input.addSequence("read", kSample, h.data(), at, at + len, 1, false);
  }
  // The haplotypes of the set as "bases cigar" texts, reference first.
  std::vector<std::string> assemble(ReadThreadingAssembler& a) {
    // The set is emptied but the input is kept, so one region can be assembled several times.
    set.clear();
    a.assemble(input, *refHap, set);
    std::vector<std::string> out;
    for (Haplotype* h : set.haplotypes) out.push_back(h->toString());
    return out;
  }
  bool has(const std::string& bases, std::string* cigar = nullptr) const {
    for (Haplotype* h : set.haplotypes)
      if (std::string(h->bases, h->length) == bases) {
        if (cigar) *cigar = CigarUtils::toString(h->cigar);
        return true;
      }
    return false;
  }

  std::string ref;
  std::unique_ptr<Haplotype> refHap;
  std::deque<std::string> texts;
  KmerGraphInput input;
  AssemblyResultSet set;
};

// Reference with a SNP haplotype and a 5-base deletion haplotype.
struct TwoVariants : Region {
  // The deletion removes bases 100 to 104 and the substitution is at 150. They sit on separate
  // haplotypes, so the reads come from two texts that differ from the reference in one place each.
  TwoVariants() : Region(randomBases(11, 300)) {
    snp = ref;
    snp[150] = snp[150] == 'A' ? 'G' : 'A';
    del = ref;
    del.erase(100, 5);
    tile(snp, 100, 7, 2);
    tile(del, 100, 7, 2);
  }
  std::string snp, del;
};

TEST(ReadThreadingAssembler, FindsTheHaplotypesOfTheReads) {
  TwoVariants r;
  ReadThreadingAssembler a;
  std::vector<std::string> first = r.assemble(a);
  std::string cigar;
  ASSERT_TRUE(r.has(r.snp, &cigar));
  EXPECT_EQ("300M", cigar);
  ASSERT_TRUE(r.has(r.del, &cigar));
  // Only the text length and the 5D are compared, so the exact run lengths are left open.
  EXPECT_EQ(CigarUtils::toString(asmtest::parseCigar("100M5D195M")).size(), cigar.size());
  EXPECT_NE(std::string::npos, cigar.find("5D"));
  EXPECT_EQ(r.refHap.get()->length, r.set.refHaplotype->length);
  EXPECT_TRUE(r.set.variationPresent);
  // Size 25 finds nothing new, so only size 10's result is kept.
  EXPECT_EQ((std::set<int>{10}), r.set.kmerSizes);

  // A second assembler on the same input gives the same haplotypes, scores and CIGARs.
  ReadThreadingAssembler b;
  EXPECT_EQ(first, r.assemble(b));
}

TEST(ReadThreadingAssembler, WithoutReadsOnlyTheReferenceIsLeft) {
  Region r(randomBases(12, 120));
  ReadThreadingAssembler a;
  r.assemble(a);
  ASSERT_EQ(1u, r.set.haplotypes.size());
  EXPECT_TRUE(r.set.haplotypes[0]->isReference);
  EXPECT_TRUE(r.set.results.empty());
  EXPECT_FALSE(r.set.variationPresent);
}

TEST(ReadThreadingAssembler, ShortReferenceGivesStatusZeroWithoutRetries) {
  // Both halves are ACGTACGTAC, and the 20 bases are too short for size 25 and above.
  Region r("ACGTACGTACACGTACGTAC");  // repeats a 10-mer: size 10 gives nothing
  ReadThreadingAssembler a;
  std::vector<AssemblyResult*> results = a.assembleAllKmerSizes(r.input, *r.refHap);
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0]->status);
  EXPECT_EQ(nullptr, results[0]->graph);
  // These results came straight from assembleAllKmerSizes and no set took them, so the test
  // deletes them.
  for (AssemblyResult* res : results) delete res;
}

// Names of the dumps on standard error with the dot text that follows each.
std::vector<std::pair<std::string, std::string>> dumps(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 4 && line.compare(line.size() - 4, 4, ".dot") == 0 && line[0] != '\t') {
      out.push_back({line, ""});
    } else if (!out.empty() && (out.back().second.empty() ? line == "digraph assemblyGraphs {"
                                                         : out.back().second.back() != '\x01')) {
      out.back().second += line + "\n";
      if (line == "}") out.back().second += '\x01';
    }
  }
  for (auto& d : out)
    if (!d.second.empty() && d.second.back() == '\x01') d.second.pop_back();
  return out;
}

TEST(ReadThreadingAssembler, CyclesAtEverySizeRunTheRetryLadder) {
  // Reads from a copy of the window with two 100-base segments swapped make a cycle at every
  // kmer size up to 100.
  Region r(randomBases(13, 400));
  // The reference runs from the first segment into the second and the reads from the second into
  // the first, which closes the loop. Reads of 150 bases are long enough to cross the joins even
  // with the largest kmers.
  std::string swapped = r.ref.substr(0, 100) + r.ref.substr(200, 100) + r.ref.substr(100, 100) +
                        r.ref.substr(300);
  r.tile(swapped, 150, 10, 2);
  ReadThreadingAssembler a;
  a.debug = 4;
  asmtest::StderrCapture cap;
  r.assemble(a);
  std::string err = cap.finish();
  std::vector<std::string> tried;
  for (auto& [name, text] : dumps(err)) {
    size_t at = name.find("raw_readthreading_graph");
    if (at == std::string::npos) continue;
    // 15 is the length of "-sequenceGraph.", so k points at the digits: "-sequenceGraph.35.0.0."
    // gives 35.
    size_t k = name.find("-sequenceGraph.") + 15;
    tried.push_back(name.substr(k, name.find('.', k) - k));
  }
  // Sizes 10 and 25 come first, then six retries, each 10 larger.
  EXPECT_EQ((std::vector<std::string>{"10", "25", "35", "45", "55", "65", "75", "85"}), tried);
  ASSERT_EQ(1u, r.set.haplotypes.size());
  EXPECT_TRUE(r.set.haplotypes[0]->isReference);
}

TEST(ReadThreadingAssembler, LastRetryAllowsRepeatedReferenceKmers) {
  // A 90-base segment twice in the reference: every size up to 85 sees repeated reference kmers,
  // and only the relaxed last attempt builds a graph.
  const std::string seg = randomBases(31, 90);
  // At size 85 the 90-base segment still holds 6 kmers, each found twice. The refused sizes leave
  // no raw graph dump, so 85 is the only one in the list.
  Region r(randomBases(32, 100) + seg + randomBases(33, 60) + seg + randomBases(34, 100));
  ReadThreadingAssembler a;
  a.debug = 4;
  asmtest::StderrCapture cap;
  std::vector<AssemblyResult*> results = a.assembleAllKmerSizes(r.input, *r.refHap);
  std::string err = cap.finish();
  std::vector<std::string> built;
  for (auto& [name, text] : dumps(err))
    if (name.find("raw_readthreading_graph") != std::string::npos)
      built.push_back(name.substr(name.find("-sequenceGraph.") + 15, 2));
  EXPECT_EQ((std::vector<std::string>{"85"}), built);
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(85, results[0]->graph ? results[0]->graph->kmerSize : 0);
  for (AssemblyResult* res : results) delete res;
}

TEST(ReadThreadingAssembler, DebugFourDumpsEveryStepInOrder) {
  TwoVariants r;
  ReadThreadingAssembler a;
  a.debug = 4;
  a.kmerSizes = {25};
  asmtest::StderrCapture cap;
  r.assemble(a);
  std::string err = cap.finish();
  std::vector<std::string> names;
  auto all = dumps(err);
  for (auto& [name, text] : all)
    if (name.find("simplifyGraph.") == std::string::npos) names.push_back(name);
  const std::string region = "chr20:1000-1300-sequenceGraph.25.";
  EXPECT_EQ((std::vector<std::string>{
                region + "0.0.raw_readthreading_graph.dot", region + "0.0.pruneLowWeightChains.dot",
                region + "0.0.recoverDanglingTails.dot", region + "0.0.recoverDanglingHeads.dot",
                region + "0.1.cleaned_readthreading_graph.dot", region + "0.1.initial_seqgraph.dot",
                region + "0.2.initial_seqgraph.dot", "sequenceGraph.25.1.dot",
                "sequenceGraph.25.2.zipped.dot", "sequenceGraph.25.3.removeSingletonOrphanVertices.dot",
                "sequenceGraph.25.3.pruned.dot", "sequenceGraph.25.4.merged.dot",
                "sequenceGraph.25.5.final.dot"}),
            names);
  EXPECT_GT(all.size(), names.size());  // the simplification cycles dump too
  // The order of the steps is already checked, so a missing dot program skips only the syntax
  // check.
  if (!asmtest::haveDot()) GTEST_SKIP() << "Graphviz dot is not installed";
  // One dot run over every dump: dot lays out each graph of a file.
  std::string texts;
  for (auto& [name, text] : all) {
    EXPECT_EQ(0u, text.find("digraph assemblyGraphs {\n")) << name;
    texts += text;
  }
  int status = 0;
  std::string dotErr;
  asmtest::runDot(texts, "svg", &status, &dotErr);
  EXPECT_EQ(0, status);
  EXPECT_EQ("", dotErr);
}

TEST(ReadThreadingAssembler, SwallowedErrorsAreSilentOnlyWithoutDebug) {
  // A failed build leaves the reference as the only haplotype, with or without debug; debug
  // decides only whether the error is written.
  for (int debug : {0, 1}) {
    TwoVariants r;
    ReadThreadingAssembler a;
    a.numPruningSamples = 0;  // every build fails
    a.debug = debug;
    asmtest::StderrCapture cap;
    r.assemble(a);
    std::string err = cap.finish();
    ASSERT_EQ(1u, r.set.haplotypes.size());
    if (debug == 0) {
      EXPECT_EQ("", err);
    } else {
      EXPECT_NE(std::string::npos, err.find("HCAssembler ERROR")) << err;
    }
  }
  // A successful assembly without debug writes nothing either.
  TwoVariants r;
  ReadThreadingAssembler a;
  asmtest::StderrCapture cap;
  r.assemble(a);
  EXPECT_EQ("", cap.finish());
  EXPECT_GT(r.set.haplotypes.size(), 1u);
}

TEST(ReadThreadingAssembler, ManyCandidatesAlignInOneScratchBlockAsSinglyAligned) {
  const std::string ref = randomBases(14, 200);
  std::vector<GRAPH::GraphPath> paths;
  for (int i = 0; i < 17; ++i) {
    // Each path has its own substitution at 20 + 9i; a quarter of them also lose two bases and
    // another quarter gain TT. Path 5 changes base 65 and drops 70 and 71. The scores fall with i.
    GRAPH::GraphPath p;
    p.bases = ref;
    p.bases[20 + 9 * i] = p.bases[20 + 9 * i] == 'A' ? 'C' : 'A';
    if (i % 4 == 1) p.bases.erase(30 + 8 * i, 2);
    if (i % 4 == 2) p.bases.insert(30 + 8 * i, "TT");
    p.score = -i;
    paths.push_back(p);
  }
  Haplotype refHap(ref.data(), ref.size(), true);
  // Aligns the first n paths under the given limit on single alignment and returns the sorted
  // texts. Equal lists for both limits show that the batch gives the same haplotypes as one
  // alignment at a time.
  auto run = [&](int singly, size_t n) {
    ReadThreadingAssembler a;
    a.maxHaplotypesAlignedSingly = singly;
    AssemblyResultSet set;
    set.addHaplotype(&refHap);
    int32_t counter = 0;
    auto* result = new AssemblyResult(2, new GRAPH::SeqGraph(25, &counter));
    a.addHaplotype(result, std::vector<GRAPH::GraphPath>(paths.begin(), paths.begin() + n), set,
                   refHap);
    // The set keeps the result when it accepts a haplotype; otherwise it is still the caller's to
    // free.
    if (set.results.empty()) delete result;
    std::vector<std::string> out;
    for (Haplotype* h : set.haplotypes) out.push_back(h->toString());
    EXPECT_EQ(n + 1, out.size());
    std::sort(out.begin(), out.end());  // the batch adds them in sorted order
    return out;
  };
  EXPECT_EQ(run(100, 17), run(16, 17));  // 17 go through the scratch block
  EXPECT_EQ(run(100, 16), run(16, 16));
}

TEST(ReadThreadingAssembler, CandidatesMustCoverThirtyReferenceBases) {
  // The two lengths sit on either side of the limit. With 29 bases the candidate is turned down
  // and the set keeps only the reference; with 30 it joins it.
  for (size_t len : {29u, 30u}) {
    const std::string ref = randomBases(15, len);
    GRAPH::GraphPath p;
    p.bases = ref;
    p.bases[12] = p.bases[12] == 'A' ? 'C' : 'A';
    Haplotype refHap(ref.data(), ref.size(), true);
    ReadThreadingAssembler a;
    AssemblyResultSet set;
    set.addHaplotype(&refHap);
    int32_t counter = 0;
    auto* result = new AssemblyResult(2, new GRAPH::SeqGraph(10, &counter));
    a.addHaplotype(result, {p}, set, refHap);
    EXPECT_EQ(len == 30 ? 2u : 1u, set.haplotypes.size()) << len;
    if (set.results.empty()) delete result;
  }
}

TEST(ReadThreadingAssembler, ReadsGiveTheirUsableRuns) {
  const std::string ref = randomBases(16, 60);
  Haplotype refHap(ref.data(), ref.size(), true);
  const std::string allele = ref.substr(0, 30) + "A" + ref.substr(31);
  Haplotype given(allele.data(), allele.size());
  // Two overlapping mates; the first has a low-quality base, and they disagree at one shared base.
  std::string b1 = ref.substr(0, 40), b2 = ref.substr(20, 40);
  b2[15] = b2[15] == 'A' ? 'C' : 'A';  // reference position 35
  std::vector<uint8_t> q1(40, 30), q2(40, 30);
  q1[5] = 2;
  Read r1, r2;
  r1.name = "m1";
  r2.name = "m2";
  r1.basesPtr = b1.data();
  r2.basesPtr = b2.data();
  r1.qualsPtr = q1.data();
  r2.qualsPtr = q2.data();
  r1.length = r2.length = 40;
  // Made with both elements at once because the clips point at each other; growing the vector
  // later would move them.
  std::vector<ReadClip> clips(2);
  clips[0] = ReadClip{&r1, 0, 40, 0, 40, &clips[1], 20, 20, 0, 40};
  clips[1] = ReadClip{&r2, 0, 40, 20, 60, &clips[0], 0, 20, 20, 60};
  ReadThreadingAssembler a;
  char* text = nullptr;
  size_t size = 0;
  FILE* dbg = open_memstream(&text, &size);
  std::unique_ptr<KmerGraphInput> in(a.addReads(clips, refHap, {&given}, dbg));
  // text and size are only valid after the stream is flushed or closed, and the buffer is then the
  // caller's to free.
  fclose(dbg);
  std::string out(text, size);
  free(text);
  ASSERT_GE(in->sequences.size(), 2u);
  EXPECT_STREQ("ref", in->sequences[0].name);
  EXPECT_TRUE(in->sequences[0].isReference);
  EXPECT_STREQ("activeAllele", in->sequences[1].name);
  EXPECT_EQ(1000, in->sequences[1].count);
  // Half-open offsets within each read, so {6, 35} is 29 bases. The rest of m1 is too short on
  // both sides: 5 bases before and 4 after.
  std::vector<std::pair<int, int>> runs;
  for (size_t i = 2; i < in->sequences.size(); ++i)
    runs.push_back({in->sequences[i].start, in->sequences[i].stop});
  // m1 loses base 5 (quality 2) and base 35 (disagrees with its mate), which leaves a run too
  // short for the smallest kmer; m2 loses base 15.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{6, 35}, {0, 15}, {16, 40}}), runs)
      << out;
  EXPECT_EQ(0u, out.find("sorted read clips : \n"));
  // The line gives the clip's index, its 1-based start on the reference and the read name; m2
  // starts at offset 20 and shows 21.
  EXPECT_NE(std::string::npos, out.find(" 0:1:m1\n" + b1 + " Q:"));
  EXPECT_NE(std::string::npos, out.find(" 1:21:m2\n" + b2 + " Q:"));
}

}  // namespace

namespace {

// Windows that make kmer graphs hard: every assemble call returns with the reference in the set
// and gives up after the sixth retry at the latest.
TEST(ReadThreadingAssembler, PathologicalRegionsTerminate) {
  auto repeat = [](const std::string& unit, size_t n) {
    std::string s;
    while (s.size() < n) s += unit;
    return s.substr(0, n);
  };
  const std::string flankL = randomBases(21, 100), flankR = randomBases(22, 100);
  const std::string segment = randomBases(23, 150), unit40 = randomBases(24, 40);
  const std::string plain = randomBases(25, 400);
  struct Case {
    const char* name;
    std::string ref;
    int reads;         // reads of 150 bases at random places, with 0.5 % errors
    bool swapped;      // reads from the window with two 100-base segments swapped
    uint8_t quality;   // base quality of the reads
  };
  const Case cases[] = {
      {"poly-A", flankL + std::string(200, 'A') + flankR, 300, false, 30},
      {"(AC)n", flankL + repeat("AC", 200) + flankR, 300, false, 30},
      {"(AGC)n", flankL + repeat("AGC", 200) + flankR, 300, false, 30},
      {"40-base unit ten times", flankL + repeat(unit40, 400) + flankR, 300, false, 30},
      {"150-base segment twice", flankL + segment + randomBases(26, 50) + segment + flankR, 300,
       false, 30},
      {"all N", std::string(400, 'N'), 300, false, 30},
      {"cycle at every kmer size", plain, 300, true, 30},
      {"quality 2 only", plain, 300, false, 2},
      {"5,000 reads in 600 bases", randomBases(27, 600), 5000, false, 30},
  };
  ProfileCounter* builds = getProfileCounter("\"assemble_buildGraph\"");
  for (const Case& c : cases) {
    Region r(c.ref);
    std::string source = c.ref;
    if (c.swapped)
      source = c.ref.substr(0, 100) + c.ref.substr(200, 100) + c.ref.substr(100, 100) +
               c.ref.substr(300);
    // Seeded per case, so the reads do not depend on which cases ran before.
    std::mt19937 rng(7);
    // Reads point into bases and quals and clips point at reads, so all three are deques, whose
    // elements stay put as more are added.
    std::deque<std::string> bases;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    for (int i = 0; i < c.reads; ++i) {
      size_t at = rng() % (source.size() - 150 + 1);
      std::string b = source.substr(at, 150);
      for (char& ch : b)
        if (rng() % 200 == 0) ch = "ACGT"[rng() % 4];
      bases.push_back(b);
      quals.emplace_back(150, c.quality);
      reads.emplace_back();
      Read& rd = reads.back();
      rd.name = "r";
      rd.basesPtr = bases.back().data();
      rd.qualsPtr = quals.back().data();
      rd.length = 150;
      clips.push_back(ReadClip{&rd, 0, 150, static_cast<uint32_t>(at), static_cast<uint32_t>(at + 150),
                               nullptr, 0, 0, static_cast<uint32_t>(at),
                               static_cast<uint32_t>(at + 150)});
    }
    ReadThreadingAssembler a;
    std::unique_ptr<KmerGraphInput> in(a.addReads(clips, *r.refHap, {}, nullptr));
    // The counter keeps counting across cases and tests, so only the difference is compared. Eight
    // covers the two standard sizes and six retries.
    uint64_t before = builds->calls;
    asmtest::StderrCapture cap;
    // Checked without stopping, so one throwing case does not hide the others.
    EXPECT_NO_THROW(a.assemble(*in, *r.refHap, r.set)) << c.name;
    EXPECT_EQ("", cap.finish()) << c.name;  // without debug, failures stay silent
    EXPECT_LE(builds->calls - before, 8u) << c.name;
    ASSERT_NE(nullptr, r.set.refHaplotype) << c.name;
    EXPECT_EQ(c.ref, std::string(r.set.refHaplotype->bases, r.set.refHaplotype->length));
  }
}

}  // namespace
