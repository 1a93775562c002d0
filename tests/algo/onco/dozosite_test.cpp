// The per-site steps of the haplotype-based somatic caller on hand-made reads and likelihoods:
// contamination downsampling (which reads go, in both selection modes) and the site annotations
// (depths, quality sums, pair orientation and OxoG fraction, per-sample rank sums, tandem repeats).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/haplotype.h"
#include "algo/onco/Onco2Algo/dozoannotations.h"
#include "algo/onco/Onco2Algo/dozoengine.h"
#include "algo/vcall/annotators.h"
#include "algo/vcall/haplotyperrealign.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfrecord.h"
#include "testutil.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The three bits that removed() asks for together. CLIP_PASS_CONTAMINATION is not one of them, so
// a clip added with this status still has to earn that bit from contaminationDownsampleReads.
constexpr uint32_t kEligible = CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED | CLIP_COVERS_LOCUS;

// Paired-read flags: F1R2 is first-of-pair forward or second-of-pair reverse.
constexpr uint16_t kF1R2 = 0x1 | 0x40;
// Second of pair without the reverse bit 0x10, so a forward read. Adding 0x10 turns the same read
// into F1R2, which the orientation test uses.
constexpr uint16_t kF2R1 = 0x1 | 0x80;

// Fixture for one caller and its engine. A test calls start, then addRead for each read, then
// loadLikelihoods, and only then the engine's step. The vectors clips, clipstatus and rows run in
// parallel: index i is the same read in all three and in the lists of expected removals.
class DozoSite : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.mode = kModeTraversal;
    // No BAM handles are given, so the header's samples and read groups are those that start adds
    // by hand.
    reference = std::make_unique<FastaReader>(std::string(KORV_TEST_DATA) + "/ref.fa");
    cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{});
    ctx.reference = reference.get();
    ctx.readCache = cache.get();
  }

  // The caller and one engine, for a tumour T and (with `withNormal`) a normal N; earlier reads
  // and samples are dropped.
  void start(bool withNormal, std::vector<std::string> extra = {}) {
    // The engine goes before the caller that created it, the reverse of the order in which they
    // are made below.
    engine.reset();
    algo.reset();
    clips.clear();
    clipstatus.clear();
    rows.clear();
    // Emptied after clips, whose entries hold raw pointers to the reads owned here.
    owned.clear();
    cache->header.readGroups.clear();
    cache->header.samples.clear();
    // The tumour is added first and the normal second; tumor() and normal() rely on these
    // positions.
    addSample("t", "T");
    std::vector<std::string> args = {"DOzoduduvodu", "--tumor_sample", "T"};
    if (withNormal) {
      addSample("n", "N");
      args.insert(args.end(), {"--normal_sample", "N"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir.file("o.vcf"));
    std::vector<char*> argv;
    // The pointers are taken once args is complete. A later push_back could move the strings and
    // leave argv dangling.
    for (std::string& a : args) argv.push_back(&a[0]);
    algo = std::make_unique<DOzoduduvodu>(&ctx, static_cast<int>(argv.size()), argv.data());
    algo->init();
    // The cast to the concrete engine lets the tests reach members such as siteLikelihoods
    // directly, and the unique_ptr takes ownership of it.
    engine.reset(static_cast<DOzoduduvodu::Engine*>(algo->createEngine(&ctx)));
  }
  // Each sample gets exactly one read group, so the group index serves as the sample index too.
  // Adding a group can move the vector and invalidate pointers from tumor() and normal(), which is
  // why start adds every sample before any read exists.
  void addSample(const char* id, const char* sm) {
    std::vector<ReadGroupInfo>& groups = cache->header.readGroups;
    ReadGroupInfo rg;
    rg.id = id;
    rg.sample = sm;
    rg.index = static_cast<int32_t>(groups.size());
    rg.sampleIndex = rg.index;
    groups.push_back(std::move(rg));
    cache->header.samples.push_back(sm);
  }
  ReadGroupInfo* tumor() { return &cache->header.readGroups[0]; }
  // Valid only after start(true); a tumour-only start leaves a single read group and this index
  // would be out of range.
  ReadGroupInfo* normal() { return &cache->header.readGroups[1]; }

  // Appends a read of `rg` (null: no read group) at `pos` with `cigarText` and its clip (the
  // whole read), with status `status` and likelihood row `row`.
  void addRead(ReadGroupInfo* rg, const std::vector<double>& row, uint32_t status = kEligible, uint32_t pos = 1000,
               const std::string& cigarText = "20M", uint16_t flag = 0, uint8_t mapq = 60,
               std::vector<uint8_t> quals = {}) {
    owned.emplace_back();
    Owned& o = owned.back();
    o.name = "r" + std::to_string(owned.size() - 1);
    Cigar cigar;
    uint32_t len = 0, readLen = 0, leadingClip = 0;
    // Digits build up a length until a letter ends the operation. "8M4D12M" gives 8 read bases,
    // then a deletion that adds none, then 12 more: 20 read bases over 24 reference bases.
    for (char c : cigarText) {
      if (c >= '0' && c <= '9') {
        len = len * 10 + static_cast<uint32_t>(c - '0');
        continue;
      }
      const CigarOperator* op = c == 'M' ? &CigarOperator::M : c == 'I' ? &CigarOperator::I
                                : c == 'D' ? &CigarOperator::D : &CigarOperator::S;
      cigar.add(static_cast<int32_t>(len), op);
      // Only a clip that comes before any read base counts as leading: "3S27M" sets 3, whereas a
      // clip at the end of the read leaves this at 0.
      if (c == 'S' && readLen == 0) leadingClip = len;
      if (c != 'D') readLen += len;
      len = 0;
    }
    // The bases are all A whatever allele the read stands for. Support comes from the likelihood
    // row alone, so a test need not build matching sequence.
    o.bases.assign(readLen, 'A');
    // Without explicit qualities every base has 30, which is why a single reference read adds 30
    // to the expected quality sums.
    o.quals = quals.empty() ? std::vector<uint8_t>(readLen, 30) : quals;
    o.source.name = o.name.c_str();
    o.source.basesPtr = o.bases.c_str();
    o.source.qualsPtr = o.quals.data();
    o.source.length = static_cast<int32_t>(readLen);
    o.source.mapq = mapq;
    o.source.flag = flag;
    ReadClip whole{};
    whole.readEnd = readLen;
    o.read = std::make_unique<RealignedRead>(o.source, whole, cigar, pos);
    o.read->readGroup = rg;
    ReadClip clip{};
    clip.read = o.read.get();
    clip.readStart = leadingClip;  // the clip leaves out a leading soft clip
    clip.readEnd = readLen;
    clip.refStart = clip.alignStart = o.read->pos;
    clip.refEnd = clip.alignEnd = o.read->end;
    // All three vectors grow together here; pushing to one alone would shift every later read
    // against its status and likelihoods.
    clips.push_back(clip);
    clipstatus.push_back(status);
    rows.push_back(row);
  }
  // Flattens the rows into the engine's matrix, read by read, so with two alleles read i starts at
  // index 2 * i. Call it after the last addRead; all rows need one value per allele, the reference
  // first.
  void loadLikelihoods() {
    std::vector<double>& matrix = engine->siteLikelihoods;
    matrix.clear();
    for (const std::vector<double>& r : rows) matrix.insert(matrix.end(), r.begin(), r.end());
  }
  // Indices of the clips of `isTumor` (or every clip) that lost the contamination bit.
  std::vector<int> removed() const {
    std::vector<int> out;
    for (size_t i = 0; i < clips.size(); ++i) {
      if ((clipstatus[i] & kEligible) == kEligible && !(clipstatus[i] & CLIP_PASS_CONTAMINATION)) {
        out.push_back(static_cast<int>(i));
      }
    }
    return out;
  }

  struct Owned {
    std::string name, bases;
    std::vector<uint8_t> quals;
    Read source;
    std::unique_ptr<RealignedRead> read;
  };
  testutil::TempDir dir;
  AlgoContext ctx;
  std::unique_ptr<FastaReader> reference;
  std::unique_ptr<ReadCache> cache;
  std::unique_ptr<DOzoduduvodu> algo;
  // Members are destroyed in reverse order, so the engine goes before the caller, and both go
  // before the cache, the reference and the temporary directory that they were set up with.
  std::unique_ptr<DOzoduduvodu::Engine> engine;
  // A deque leaves its elements in place when one is appended. Each source holds pointers into the
  // name, bases and qualities of its own element, and a vector that moved them could break those
  // pointers.
  std::deque<Owned> owned;
  std::vector<ReadClip> clips;
  std::vector<uint32_t> clipstatus;
  std::vector<std::vector<double>> rows;
};

// Log10 likelihoods, reference column first. The gap of 5 is far beyond the margin of 0.2 at which
// a read still supports neither allele.
const std::vector<double> kRef = {0, -5};  // a clear reference read
const std::vector<double> kAlt = {-5, 0};  // a clear alternative read

// Joins the values with commas: 30 and 37 become "30,37", and an empty list gives an empty string.
std::string joined(const VariantContext::ValueList& values) {
  std::string s;
  for (const std::string& v : values) s += (s.empty() ? "" : ",") + v;
  return s;
}

}  // namespace

// Which tumour reads go for given allele layouts, fractions and modes. The mode-1 removals are
// the fixed pseudo-random draw; they were worked out independently with arbitrary-precision
// integers reduced to signed 32 bits.
TEST_F(DozoSite, DownsamplingRemovesTheReadsThatSpoilACleanPileup) {
  auto layout = [](int n, auto alleleOf) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(alleleOf(i));
    return v;
  };
  // In each expected result the reads that go leave either one allele or equal counts, unless less
  // than one whole read may go. With 40 REF and 10 ALT at 0.2, 50 * 0.2 = 10 reads may go and all
  // the ALT reads do. With 30 and 20, ten REF reads go and leave 20 and 20. Nine reads at 0.1
  // allow 0.9 of a read, so none goes.
  struct Case {
    const char* what;
    std::vector<int> alleles;  // per clip: 0 REF, 1 ALT, -1 undecided
    double fraction;
    int mode;
    std::vector<int> removed;
  } const cases[] = {
      {"40 REF 10 ALT at 0.2, first reads", layout(50, [](int i) { return i < 40 ? 0 : 1; }), 0.2, 0,
       {40, 41, 42, 43, 44, 45, 46, 47, 48, 49}},
      {"40 REF 10 ALT at 0.2, drawn: all must go", layout(50, [](int i) { return i < 40 ? 0 : 1; }), 0.2, 1,
       {40, 41, 42, 43, 44, 45, 46, 47, 48, 49}},
      {"25 REF 25 ALT at 0.1 is already clean", layout(50, [](int i) { return i % 2; }), 0.1, 1, {}},
      {"30 REF 20 ALT at 0.2, first REF reads", layout(50, [](int i) { return i % 5 == 1 || i % 5 == 3; }), 0.2, 0,
       {0, 2, 4, 5, 7, 9, 10, 12, 14, 15}},
      {"30 REF 20 ALT at 0.2, drawn REF reads", layout(50, [](int i) { return i % 5 == 1 || i % 5 == 3; }), 0.2, 1,
       {0, 2, 5, 12, 17, 19, 34, 35, 45, 47}},
      // 11 REF 9 ALT at 0.1: two REF reads go. The first draw wraps below zero and takes the first
      // REF read; without the wrap-around the draws would take reads 0 and 18.
      {"11 REF 9 ALT at 0.1, wrapped draw", layout(20, [](int i) { return i < 18 ? i % 2 : 0; }), 0.1, 1, {0, 2}},
      {"fewer than one read to remove", layout(9, [](int i) { return i < 8 ? 0 : 1; }), 0.1, 1, {}},
      {"undecided reads never go", layout(12, [](int i) { return i < 2 ? -1 : i < 10 ? 0 : 1; }), 0.2, 1, {10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh caller for each case, since the fraction and mode are passed as options.
    // std::to_string writes six decimals, so a fraction that needs more would be rounded.
    start(true, {"--tumor_contamination_frac", std::to_string(c.fraction), "--contamination_downsample_mode",
                 std::to_string(c.mode)});
    // The undecided row differs by only 0.1, under the margin, so such a read supports neither
    // allele.
    for (int a : c.alleles) addRead(tumor(), a < 0 ? std::vector<double>{-1, -1.1} : a == 0 ? kRef : kAlt);
    loadLikelihoods();
    // Each allele is given with its column in the likelihood matrix; here list order and column
    // order agree.
    engine->contaminationDownsampleReads(clips, clipstatus, {{"C", 0}, {"T", 1}}, 0);
    EXPECT_EQ(removed(), c.removed);
  }
}

// The choice among equally good targets follows the allele list (sorted by text after the
// reference), not the likelihood columns.
TEST_F(DozoSite, DownsamplingBreaksTiesInAlleleListOrder) {
  // Ten of the 50 reads may go. Dropping either alternative entirely leaves the same counts, 30
  // and 10, so only the order of the list can decide between them.
  start(true, {"--tumor_contamination_frac", "0.2", "--contamination_downsample_mode", "0"});
  for (int i = 0; i < 30; ++i) addRead(tumor(), {0, -5, -5});
  for (int i = 0; i < 10; ++i) addRead(tumor(), {-5, 0, -5});
  for (int i = 0; i < 10; ++i) addRead(tumor(), {-5, -5, 0});
  loadLikelihoods();
  engine->contaminationDownsampleReads(clips, clipstatus, {{"A", 0}, {"C", 2}, {"G", 1}}, 0);
  const std::vector<int> third = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
  EXPECT_EQ(removed(), third) << "column 2 comes first in the list, so its reads go";
}

TEST_F(DozoSite, DownsamplingTouchesOnlyTheSampleWithAFraction) {
  // Only the normal has a fraction. Its eight REF and two ALT reads allow 10 * 0.2 = 2 removals,
  // which are exactly the two ALT reads at indices 8 and 9.
  start(true, {"--normal_contamination_frac", "0.2", "--contamination_downsample_mode", "0"});
  for (int i = 0; i < 8; ++i) addRead(normal(), kRef);
  addRead(nullptr, kAlt);  // no read group: a normal read
  addRead(normal(), kAlt);
  for (int i = 0; i < 4; ++i) addRead(tumor(), kAlt);
  addRead(tumor(), kRef, CLIP_PASS_BASE_FILTER | CLIP_COVERS_LOCUS);  // not well modelled
  // A read whose two likelihoods differ by exactly the margin supports neither allele.
  addRead(normal(), {0, -0.2});
  loadLikelihoods();
  engine->contaminationDownsampleReads(clips, clipstatus, {{"C", 0}, {"T", 1}}, 0);
  EXPECT_EQ(removed(), (std::vector<int>{8, 9})) << "the two normal ALT reads, one without a read group";
  for (int i = 10; i < 14; ++i) EXPECT_TRUE(clipstatus[i] & CLIP_PASS_CONTAMINATION) << "tumour kept";
  EXPECT_FALSE(clipstatus[14] & CLIP_PASS_CONTAMINATION) << "ineligible reads get no bit";
  EXPECT_TRUE(clipstatus[15] & CLIP_PASS_CONTAMINATION);

  // Without fractions nothing is printed and every eligible read is kept.
  engine->normal_contamination_frac = 0;
  // The bit is cleared first, so an empty removed() afterwards proves that the second call set it
  // again on every eligible read.
  for (uint32_t& s : clipstatus) s &= ~CLIP_PASS_CONTAMINATION;
  testing::internal::CaptureStderr();
  engine->contaminationDownsampleReads(clips, clipstatus, {{"C", 0}, {"T", 1}}, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(removed().empty());
}

TEST_F(DozoSite, DownsamplingListingAndMatrixCheck) {
  start(false, {"--tumor_contamination_frac", "0.25"});
  for (int i = 0; i < 3; ++i) addRead(tumor(), kRef);
  // Four reads at 0.25 allow one removal, and this is the only ALT read, so the result does not
  // depend on which selection mode is the default. The insertion makes the read length, 20, differ
  // from its reference span, 18.
  addRead(tumor(), kAlt, kEligible, 1004, "5M2I13M");
  loadLikelihoods();
  testing::internal::CaptureStderr();
  engine->contaminationDownsampleReads(clips, clipstatus, {{"C", 0}, {"T", 1}}, 0x100);
  // Positions are printed 1-based, so 1004 becomes 1005. The third column is the read length, 20
  // for r3 as well, and the star marks the reference allele.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "contaminationDownsampling for sample T with frac 0.250000 nAllele=2\n"
            "reads for allele C*\nr0\t1001\t20\t20M\nr1\t1001\t20\t20M\nr2\t1001\t20\t20M\n"
            "reads for allele T\nr3\t1005\t20\t5M2I13M\n"
            "totalValidRead 4 numReadsToRemove 1\n"
            "Allele:\tC*\tT\ncounts:\t3\t1\ntarget:\t3\t0\n"
            "read filtered by contamination downsample\nr3\t1005\t20\t5M2I13M\tT\n");

  // Seven values are left for four reads of two alleles. The call has to throw on the mismatch
  // instead of reading past the end of the matrix.
  engine->siteLikelihoods.pop_back();
  EXPECT_THROW(engine->contaminationDownsampleReads(clips, clipstatus, {{"C", 0}, {"T", 1}}, 0), std::runtime_error);
}

// Annotation fixture: an SNV at 1010 (reads cover 1000-1019) with REF `refBase`.
class DozoAnnotate : public DozoSite {
 protected:
  // Call it after start, because it fills members of the current engine. The record and the engine
  // are given the same site, and refText is a member so that the characters handed to Allele
  // outlive this call.
  void site(char refBase, int refLength = 1) {
    refText.assign(static_cast<size_t>(refLength), refBase);
    record = VariantContext();
    record.pos = 1010;
    // The end is exclusive: a one-base reference at 1010 ends at 1011.
    record.end = 1010 + static_cast<uint32_t>(refLength);
    record.ref = Allele(refText.c_str(), refLength);
    record.alts = {Allele("T", 1)};
    engine->locusRef = record.ref;
    engine->siteAlleles = {Allele("T", 1)};
    engine->siteEvents = {{record.ref, Allele("T", 1)}};
    refHaplotype = std::make_unique<Haplotype>(hapText.c_str(), hapText.size(), true);
    refHaplotype->location.start = 900;
    refHaplotype->location.end = 900 + static_cast<int32_t>(hapText.size());
  }
  // Refills the engine's matrix from rows each time, so changes to rows made up to this point take
  // effect.
  void annotate() {
    loadLikelihoods();
    engine->annotateSite(record, clips, clipstatus, 0, *refHaplotype, normalAltCount, normalAltQsum, repeat);
  }
  std::string format(const char* sample, const char* key) const { return joined(record.getFormat(sample, key)); }

  // The extra bit admits a read to the annotations. A read with plain kEligible stays out of the
  // depths and orientation counts.
  static constexpr uint32_t kAnnotated = kEligible | CLIP_ANNOTATE;
  std::string refText;
  std::string hapText = std::string(300, 'G');
  std::unique_ptr<Haplotype> refHaplotype;
  VariantContext record;
  // Starting at -1, which no count or sum can be, shows whether annotateSite wrote these outputs
  // at all.
  int32_t normalAltCount = -1, normalAltQsum = -1;
  TandemRepeat repeat;
};

// Three F1R2 and one F2R1 ALT reads: FOXOG is the F2R1 share at A or C and the F1R2 share at G
// or T; reads without a pair, tumour reads of MAPQ 0 or 255 and reads outside the record count
// in no orientation.
TEST_F(DozoAnnotate, OrientationCountsAndOxoGFraction) {
  struct Case {
    char refBase;
    int refLength;
    const char* foxog;
  } const cases[] = {{'C', 1, "0.250"}, {'A', 1, "0.250"}, {'G', 1, "0.750"}, {'T', 1, "0.750"}, {'C', 2, "."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.refBase) + std::to_string(c.refLength));
    start(true);
    for (int i = 0; i < 2; ++i) addRead(tumor(), kAlt, kAnnotated, 1000, "20M", kF1R2);
    addRead(tumor(), kAlt, kAnnotated, 1000, "20M", kF2R1 | 0x10 | 0x20);  // second of pair, reverse: F1R2
    addRead(tumor(), kAlt, kAnnotated, 1000, "20M", kF2R1);
    addRead(tumor(), kRef, kAnnotated, 1000, "20M", kF2R1);
    addRead(tumor(), kAlt, kAnnotated, 1000, "20M", 0);
    addRead(tumor(), kAlt, kAnnotated, 1000, "20M", kF2R1, 0);
    addRead(tumor(), kAlt, kAnnotated, 1000, "20M", kF2R1, 255);
    // Lacks CLIP_ANNOTATE, so it adds to neither the orientation counts nor the depth: the ALT
    // depth of 7 comes from the seven other ALT reads.
    addRead(tumor(), kAlt, kEligible, 1000, "20M", kF2R1);
    site(c.refBase, c.refLength);
    annotate();
    EXPECT_EQ(format("T", "ALT_F1R2"), "3");
    EXPECT_EQ(format("T", "ALT_F2R1"), "1");
    EXPECT_EQ(format("T", "REF_F1R2"), "0");
    EXPECT_EQ(format("T", "REF_F2R1"), "1");
    EXPECT_EQ(format("T", "FOXOG"), c.foxog);
    EXPECT_EQ(format("T", "AD"), "1,7") << "depth takes every MAPQ and pairing";
    EXPECT_EQ(format("N", "ALT_F1R2"), "0");
    EXPECT_EQ(format("N", "FOXOG"), ".") << "no reads";
  }
}

TEST_F(DozoAnnotate, DepthsQualitySumsAndNormalOutputs) {
  start(true);
  std::vector<uint8_t> quals(20, 20);
  // The reads start at 1000, so index 10 is the base at 1010. Its value differs from the 20 around
  // it, so a sum taken from a neighbouring base would show.
  quals[10] = 37;  // the site's base
  addRead(tumor(), kAlt, kAnnotated, 1000, "20M", kF1R2, 60, quals);
  addRead(tumor(), kAlt, kAnnotated, 1000, "20M", kF1R2, 0, quals);   // depth only
  addRead(tumor(), kRef, kAnnotated, 1000, "20M", kF1R2, 60);
  addRead(tumor(), {0, -0.2}, kAnnotated, 1000, "20M", kF1R2, 60);    // exactly the margin: nowhere
  addRead(tumor(), {kNaN, kNaN}, kAnnotated, 1000, "20M", kF1R2, 60);  // filtered read
  // The 8M ends at 1007 and the deletion covers 1008 to 1011. The read still counts in the depth,
  // giving 3 ALT reads, but has no base at 1010 to add to the quality sum.
  addRead(tumor(), kAlt, kAnnotated, 1000, "8M4D12M", kF1R2, 60, quals);  // deletion over the site
  addRead(normal(), kAlt, kAnnotated, 1000, "20M", kF1R2, 0, quals);  // normal reads count at any MAPQ
  addRead(normal(), kAlt, kAnnotated, 1000, "20M", kF2R1, 255, quals);
  addRead(normal(), kRef, kAnnotated, 1000, "20M", kF1R2, 60);
  addRead(normal(), kAlt, kEligible, 1000, "20M", kF1R2, 60);
  site('C');
  annotate();
  EXPECT_EQ(format("T", "AD"), "1,3");
  EXPECT_EQ(format("T", "QSS"), "30,37") << "MAPQ-0 read and the read without a base at the site left out";
  EXPECT_EQ(format("N", "AD"), "1,2");
  EXPECT_EQ(format("N", "QSS"), "30,74");
  EXPECT_EQ(format("N", "ALT_F1R2"), "1");
  EXPECT_EQ(format("N", "ALT_F2R1"), "1");
  EXPECT_EQ(format("N", "FOXOG"), "0.500");
  EXPECT_EQ(normalAltCount, 2);
  EXPECT_EQ(normalAltQsum, 74);
  EXPECT_EQ(repeat.unitLength, 0) << "an SNV changes no repeat";
  EXPECT_TRUE(record.info.count("RPA") == 0 && record.info.count("STR") == 0);
  // Clip 9 is the normal read without CLIP_ANNOTATE, and each clip has two columns, so 9 * 2 is
  // the start of its row.
  EXPECT_TRUE(std::isnan(engine->siteLikelihoods[9 * 2])) << "non-annotation reads leave the annotators' view";
  EXPECT_FALSE(std::isnan(engine->siteLikelihoods[8 * 2]));
}

TEST_F(DozoAnnotate, TumourOnlyWritesOneColumnAndKeepsTheNormalOutputs) {
  start(false);
  addRead(tumor(), kAlt, kAnnotated, 1000, "20M", kF1R2);
  // A read without a read group belongs to the normal. With no normal in the run it must not slip
  // into the tumour's depth, which stays at 1.
  addRead(nullptr, kAlt, kAnnotated, 1000, "20M", kF1R2);
  site('C');
  annotate();
  EXPECT_EQ(record.samples.size(), 1u);
  EXPECT_EQ(format("T", "AD"), "0,1");
  EXPECT_EQ(normalAltCount, -1);
  EXPECT_EQ(normalAltQsum, -1);
}

// The per-sample rank sums equal the germline annotator's values over the same sample's reads.
TEST_F(DozoAnnotate, PerSampleRankSumsMatchTheGermlineRankSums) {
  start(true);
  engine->per_sample_rank_sums = true;
  // Quality, mapping quality, start, clipping and deletions all vary with i so that the rank sums
  // have something to rank. Every read still spans 1010, and no deletion reaches it.
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> quals(30, static_cast<uint8_t>(15 + i));
    const bool alt = i % 3 == 0;
    const std::string cigar = i % 4 == 1 ? "3S27M" : i % 5 == 2 ? "5M3D25M" : "30M";
    addRead(tumor(), alt ? kAlt : kRef, kAnnotated, 990 + static_cast<uint32_t>(i), cigar, kF1R2,
            static_cast<uint8_t>(30 + 2 * i), quals);
    // The normal's reads differ, so a mix-up of samples shows.
    addRead(normal(), i % 2 ? kAlt : kRef, kAnnotated, 995 + static_cast<uint32_t>(i % 7), "30M", kF2R1, 50);
  }
  addRead(tumor(), kAlt, kAnnotated, 1000, "30M", kF1R2, 0);  // MAPQ 0: not in the tumour's lists
  site('C');
  // The germline call below takes its input from these rows, not from the engine's matrix, in
  // which annotateSite blanks rows.
  const std::vector<std::vector<double>> allRows = rows;
  annotate();

  Annotator* germline = Annotator::registry().at("BaseQRankSum");
  VCFHeader header;
  const char* keys[] = {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ"};
  for (const char* k : keys) germline->enableField(k, header);
  for (ReadGroupInfo* rg : {tumor(), normal()}) {
    std::vector<ReadClip> sampleClips;
    std::vector<double> sampleRows;
    std::vector<Allele> alleles = {Allele("T", 1)};
    for (size_t i = 0; i < clips.size(); ++i) {
      // Repeats the selection the per-sample lists make: one sample, no read of MAPQ 0. The
      // normal's reads all have MAPQ 50, so for them only the sample matters.
      if (readGroupOf(clips[i].read) != rg || clips[i].read->mapq == 0) continue;
      sampleClips.push_back(clips[i]);
      sampleRows.insert(sampleRows.end(), allRows[i].begin(), allRows[i].end());
    }
    AnnotationContext c(record.pos, &record.ref, &alleles, nullptr, nullptr, &sampleClips, sampleRows.data(), nullptr,
                        0, &header, &ctx, 0);
    VariantContext expected;
    germline->annotate(expected, c);
    for (const char* k : keys) {
      SCOPED_TRACE(std::string(rg->sample) + " " + k);
      const std::string value = format(rg->sample, (std::string(k) + "PS").c_str());
      EXPECT_EQ(value, joined(expected.getInfo(k)));
      // Two missing values would compare equal above, so the value must also be present.
      EXPECT_FALSE(value.empty());
    }
  }
}

TEST(DozoTandemRepeat, UnitAndCountsOfIndels) {
  struct Case {
    // The unit is the shortest repeating piece of the inserted or deleted bases, after the shared
    // first base. TCACA to T deletes CACA, two copies of CA, so the count falls from 3 to 1.
    std::string hap;  // reference from the site on
    std::string ref, alt;
    std::string unit;  // empty: no repeat
    int refCount, altCount;
  } const cases[] = {
      {"TCACACAG", "T", "TCA", "CA", 3, 4},
      {"TCACACAG", "TCA", "T", "CA", 3, 2},
      {"TCACACAG", "TCACA", "T", "CA", 3, 1},
      {"GAAAATC", "G", "GA", "A", 4, 5},
      {"GAAAATC", "GAA", "G", "A", 4, 2},
      {"TGACTTAG", "TGA", "T", "", 0, 0},       // the unit occurs once
      {"TCACACAG", "T", "G", "", 0, 0},         // SNV
      {"TCACACAG", "TC", "GA", "", 0, 0},       // MNV
      {"TCACAG", "TCACA", "TACA", "", 0, 0},    // the alternative breaks the repeat at once
      {"TACGACGTT", "T", "TACG", "ACG", 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hap + " " + c.ref + ">" + c.alt);
    // Five leading bases put the site at index 5 of a haplotype that starts at 495, so the
    // position 500 must be turned into an offset to find the repeat.
    const std::string hap = "CCCCC" + c.hap;
    Haplotype refHaplotype(hap.c_str(), hap.size(), true);
    refHaplotype.location.start = 495;
    const TandemRepeat r = findTandemRepeat(Allele(c.ref.c_str(), static_cast<int32_t>(c.ref.size())),
                                            Allele(c.alt.c_str(), static_cast<int32_t>(c.alt.size())), refHaplotype,
                                            500);
    EXPECT_EQ(r.unit, c.unit);
    EXPECT_EQ(r.unitLength, static_cast<int32_t>(c.unit.size()));
    EXPECT_EQ(r.refCount, c.refCount);
    EXPECT_EQ(r.altCount, c.altCount);
  }
}

TEST_F(DozoAnnotate, TandemRepeatValuesGoToTheRecordAndTheCaller) {
  start(false);
  addRead(tumor(), kAlt, kAnnotated, 1000, "20M", kF1R2);
  site('C');
  hapText = std::string(110, 'G') + "TCACACAG" + std::string(100, 'G');  // the site at 1010
  // Built again because site() made its haplotype from the old text. The 110 leading bases from
  // 900 place the T of TCACACAG at 1010.
  refHaplotype = std::make_unique<Haplotype>(hapText.c_str(), hapText.size(), true);
  refHaplotype->location.start = 900;
  refText = "TCA";
  record.ref = engine->locusRef = Allele(refText.c_str(), 3);
  record.end = 1013;
  record.alts = {Allele("T", 1)};
  // The site has two alternatives but the record calls only the first, so the likelihood row needs
  // three columns. The uncalled one is expected to be emptied during annotation.
  engine->siteAlleles = {Allele("T", 1), Allele("TCACA", 5)};
  engine->siteEvents = {{record.ref, Allele("T", 1)}, {record.ref, Allele("TCACA", 5)}};
  rows = {{-5, 0, -5}};
  annotate();
  EXPECT_EQ(joined(record.getInfo("RU")), "CA");
  EXPECT_EQ(joined(record.getInfo("RPA")), "3,2");
  EXPECT_TRUE(record.info.count("STR"));
  EXPECT_EQ(repeat.unit, "CA");
  EXPECT_EQ(repeat.refCount - repeat.altCount, 1);
  EXPECT_EQ(format("T", "FOXOG"), ".") << "not an SNV";
  EXPECT_EQ(engine->siteAlleles[1].length, 0) << "the annotators see only the called allele";
}
