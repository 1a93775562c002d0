// The haplotype-based somatic caller on hand-made inputs: its options and sample checks, the
// activity statistics of tumour reads, the base filter and the choice between overlapping mates,
// pair-HMM job cutting, and the calling decision's thresholds, distances and filters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/onco/Onco2Algo/dozoengine.h"
#include "algo/vcall/haplotyperrealign.h"
#include "algo/vcall/haplotyperregion.h"
#include "algo/vcall/pairhmm.h"
#include "base/runoutputs.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfrecord.h"
#include "testutil.h"

namespace {

// Marks a likelihood that must not be used. NaN compares unequal even to itself, so the tests look
// for it with std::isnan, not with EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives each test a fresh context with two samples, T and N, and no alignment files: the header is
// filled by addSample and reads are built in memory. Tests of options call make or error; tests of
// the engine call startEngine first and then run single engine methods on hand-made reads, clips
// and likelihood tables.
class Dozo : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.mode = kModeTraversal;
    reference = std::make_unique<FastaReader>(std::string(KORV_TEST_DATA) + "/ref.fa");
    cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{});
    ctx.reference = reference.get();
    ctx.readCache = cache.get();
    // The order matters: T gets index 0 and N index 1, which tumor(), normal() and the expected
    // tumorIndex and normalIndex rely on.
    addSample("t", "T");
    addSample("n", "N");
    std::vector<char> bases(3000);
    // fetch returns the number of bases it delivered, and ref is cut to that. The test reads lie
    // between 1000 and 1250, so the contig has to be at least that long.
    const int n = reference->fetch("chr1", 0, 3000, bases.data());
    ref.assign(bases.data(), static_cast<size_t>(n));
  }
  void addSample(const char* id, const char* sm) {
    std::vector<ReadGroupInfo>& groups = cache->header.readGroups;
    ReadGroupInfo rg;
    rg.id = id;
    rg.sample = sm;
    rg.index = static_cast<int32_t>(groups.size());
    // Treats each read group as a sample of its own. A test that wants two read groups in one
    // sample must set sampleIndex back afterwards.
    rg.sampleIndex = rg.index;
    groups.push_back(std::move(rg));
    cache->header.samples.push_back(sm);
  }
  // The algorithm from option words; the output path is appended unless `output` is false.
  std::unique_ptr<DOzoduduvodu> make(std::vector<std::string> args, bool output = true) {
    runoutputs::removeAll();  // each construction stands for a run of its own
    args.insert(args.begin(), "DOzoduduvodu");
    if (output) args.push_back(dir.file("o.vcf"));
    // The pointers lead into the strings of args, so they are collected after the last insert or
    // push_back; growing args later would leave them dangling.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    return std::make_unique<DOzoduduvodu>(&ctx, static_cast<int>(argv.size()), argv.data());
  }
  // Returns the constructor's message, or an empty string if construction succeeds. Exceptions of
  // other types are not caught here and fail the test.
  std::string error(const std::vector<std::string>& args, bool output = true) {
    try {
      make(args, output);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }
  void startEngine(const std::vector<std::string>& args) {
    algo = make(args);
    algo->init();
    engine.reset(static_cast<DOzoduduvodu::Engine*>(algo->createEngine(&ctx)));
    // The window is the whole of ref starting at 0, so an offset in the window equals a position
    // on chr1 and the tests can use plain positions.
    engine->refWindow.assign(ref.begin(), ref.end());
    engine->refWindowStart = 0;
    engine->refWindowEnd = static_cast<uint32_t>(ref.size());
  }

  // A read of one sample matching the reference under `cigarText` (inserted bases 'A').
  struct SampleRead {
    SampleRead(const std::string& refText, ReadGroupInfo* rg, uint32_t pos, const std::string& cigarText,
               uint8_t qual = 30) {
      words = testutil::parseCigar(cigarText);
      // p walks along the reference while bases grows along the read. For 40M2I40M at 1000 the
      // read has 82 bases and ends at 1080; for 40M5D40M it has 80 bases and ends at 1085, with
      // 1040 to 1044 deleted.
      uint32_t p = pos;
      for (uint32_t w : words) {
        const uint32_t op = w & 0xf, len = w >> 4;
        if (op == 0) bases += refText.substr(p, len);
        if (op == 1 || op == 4) bases += std::string(len, 'A');
        if (op == 0 || op == 2) p += len;
        // Indexed by the operation code in the low four bits of a cigar word. Code 3 has no
        // operator here, so cigarText must stay within M, I, D and S.
        const CigarOperator* const ops[] = {&CigarOperator::M, &CigarOperator::I, &CigarOperator::D, nullptr,
                                            &CigarOperator::S};
        cigar.add(static_cast<int32_t>(len), ops[op]);
      }
      quals.assign(bases.size(), qual);
      source.name = "r";
      // source points into bases, quals and words of this same object. They have to be complete
      // before this point and stay unchanged and in place while the read is in use.
      source.basesPtr = bases.c_str();
      source.qualsPtr = quals.data();
      source.length = static_cast<int32_t>(bases.size());
      source.mapq = 60;
      source.pos = pos;
      source.end = p;
      source.cigar = words.data();
      source.nCigar = static_cast<int32_t>(words.size());
      // Value-initialised, so readStart is 0; with readEnd at the full length, nothing of the read
      // is clipped.
      ReadClip whole{};
      whole.readEnd = static_cast<uint32_t>(bases.size());
      read = std::make_unique<RealignedRead>(source, whole, cigar, pos);
      read->readGroup = rg;
    }
    // Narrows the range within the read, while refStart and refEnd stay those of the whole read.
    // Shortening a clip therefore changes its length but not the reference span it reports.
    ReadClip clip(uint32_t readStart, uint32_t readEnd) const {
      ReadClip c{};
      c.read = read.get();
      c.readStart = readStart;
      c.readEnd = readEnd;
      c.refStart = read->pos;
      c.refEnd = read->end;
      return c;
    }
    std::string bases;
    std::vector<uint8_t> quals;
    std::vector<uint32_t> words;
    Cigar cigar;
    Read source;
    std::unique_ptr<RealignedRead> read;
  };
  // Points into a vector that addSample extends, so a pointer taken before another addSample call
  // may dangle.
  ReadGroupInfo* tumor() { return &cache->header.readGroups[0]; }
  ReadGroupInfo* normal() { return &cache->header.readGroups[1]; }

  // Members are destroyed in reverse order: the engine goes before the algorithm, and both go
  // before the cache, reference and context they were built from. Keep that order when adding
  // fields.
  testutil::TempDir dir;
  AlgoContext ctx;
  std::unique_ptr<FastaReader> reference;
  std::unique_ptr<ReadCache> cache;
  std::string ref;
  std::unique_ptr<DOzoduduvodu> algo;
  std::unique_ptr<DOzoduduvodu::Engine> engine;
};

}  // namespace

TEST_F(Dozo, OptionValuesAndDefaults) {
  struct Case {
    std::string value;
    // A leading plus adds to the sizes 10 and 25, while a plain list replaces them. Leading zeros
    // stay decimal, so 016 is 16 and not octal 14, and one trailing comma is accepted.
    std::vector<int32_t> sizes;
  } const kmers[] = {{"+30", {10, 25, 30}}, {"30", {30}}, {"016", {16}}, {"10,", {10}}, {"010,500", {10, 500}}};
  for (const Case& c : kmers) {
    auto a = make({"--tumor_sample", "T", "--normal_sample", "N", "--kmer_sizes", c.value});
    EXPECT_EQ(a->param.kmer_sizes, c.sizes) << c.value;
  }
  // The files an option names must exist when the algorithm is set up.
  const std::string c1 = dir.file("c1.vcf"), c2 = dir.file("c2.vcf");
  for (const std::string& f : {c1, c2}) fclose(fopen(f.c_str(), "w"));
  auto a = make({"--tumor_sample", "T", "--normal_sample", "N", "--min_base_qual", "255", "--cosmic", c1,
                 "--cosmic", c2});
  EXPECT_EQ(a->param.min_base_qual, 255);
  // No option sets this field here, yet it is expected to be 255 like min_base_qual.
  EXPECT_EQ(a->param.assembly_min_base_qual, 255);
  EXPECT_EQ(a->param.pcr_indel_model, 1) << "hostile unless asked";
  // The field holds a float constant widened to double, about 2.2000000477, so an exact comparison
  // with the double 2.2 would fail.
  EXPECT_EQ(a->param.min_normal_lod, static_cast<double>(2.2f));
  EXPECT_EQ(a->cosmicPaths, (std::vector<std::string>{c1, c2})) << "every COSMIC file is used";
  EXPECT_EQ(a->tumorIndex, 0);
  EXPECT_EQ(a->normalIndex, 1);
  // The cast is unchecked and holds only while the pair HMM's model is a TumorNormalModel.
  auto model = [](const DOzoduduvodu& d) { return static_cast<const TumorNormalModel*>(d.pairHMM->getModel()); };
  EXPECT_EQ(model(*a)->tumor.mapQualCap, 0);
  auto capped = make({"--tumor_sample", "T", "--normal_sample", "N", "--no_mapq_cap", "1"});
  EXPECT_EQ(model(*capped)->tumor.mapQualCap, 60);
  // --no_mapq_cap changes the tumour's cap from 0 to 60. The normal's cap is compared with that of
  // the run without the option, so its value need not be known here.
  EXPECT_EQ(model(*capped)->normal.mapQualCap, model(*a)->normal.mapQualCap);
}

TEST_F(Dozo, OptionAndSampleErrors) {
  const std::vector<std::string> pair = {"--tumor_sample", "T", "--normal_sample", "N"};
  // Extra words follow the two sample options and come before the output path that make appends.
  // That is why 'a.vcf' is taken as the output and the appended path is reported as the extra
  // argument.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = pair;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    bool output;
    std::string message;
  } const cases[] = {
      {with({"--kmer_sizes", "10,x"}), true, "DOzoduduvodu: kmer size list 10,x"},
      {with({"--kmer_sizes", "0x10"}), true, "DOzoduduvodu: kmer size list 0x10"},
      // A size of 0 or one longer than any assembled window would silently give no graph.
      {with({"--kmer_sizes", "10,,20"}), true, "DOzoduduvodu: kmer size list 10,,20"},
      {with({"--kmer_sizes", "2000"}), true, "DOzoduduvodu: kmer size list 2000"},
      {with({"--min_base_qual", "256"}), true, "DOzoduduvodu: invalid min_base_qual 256 (must be an integer from 0 to 255)"},
      {with({"--fg_min_base_qual", "256"}), true, "DOzoduduvodu: invalid fg_min_base_qual 256 (must be an integer from 0 to 255)"},
      {with({"--pcr_indel_model", "loose"}), true, "DOzoduduvodu: invalid pcr_indel_model loose (must be one of none, hostile, aggressive, conservative)"},
      {with({"--output_original_names"}), true, "DOzoduduvodu: unknown option"},
      {with({"--no_such_option", "1"}), true, "DOzoduduvodu: unknown option --no_such_option"},
      {pair, false, "DOzoduduvodu: missing output file"},
      {with({"a.vcf"}), true,
       "DOzoduduvodu: extra argument after output: '" + dir.file("o.vcf") +
           "' follows the output 'a.vcf'; DOzoduduvodu takes one output, named last: remove the word, or give it "
           "after the option it belongs to"},
      {{"--tumor_sample", "X", "--normal_sample", "N"}, true,
       "DOzoduduvodu: tumor sample SM tag is not present in the bam file: --tumor_sample 'X', the inputs hold 'T', "
       "'N'"},
      {{"--tumor_sample", "T", "--normal_sample", "X"}, true,
       "DOzoduduvodu: normal sample SM tag is not present in the bam file: --normal_sample 'X', the inputs hold 'T', "
       "'N'"},
      {{"--tumor_sample", "T"}, true,
       "DOzoduduvodu: the input bam file has SM tags that are not being used: sample 'N' is not --tumor_sample 'T': "
       "name it with --normal_sample if it is the normal, or leave its reads out"},
      {{"--detect_pon"}, true,
       "DOzoduduvodu: multiple tumor sample id: --detect_pon takes the reads of one sample, and the inputs hold 'T', "
       "'N'"},
      // One sample named as both: the cause is said, not "not present".
      {{"--tumor_sample", "T", "--normal_sample", "T"}, true,
       "DOzoduduvodu: --tumor_sample and --normal_sample both name 'T': the normal is another sample; give its name "
       "to --normal_sample (the inputs hold 'T', 'N')"},
      {{"--normal_sample", "N"}, true,
       "DOzoduduvodu: missing option --tumor_sample: name the tumour's sample (the inputs hold 'T', 'N')"},
  };
  // Messages are compared whole, so a change of wording in the constructor has to be repeated in
  // the table.
  for (const Case& c : cases) EXPECT_EQ(error(c.args, c.output), c.message);
  // A read group of a third sample; two read groups of one sample are one sample.
  addSample("t2", "T");
  // addSample gave this group index 2; setting it to 0 makes it a second read group of T. The
  // steps from here on share one header and build on each other, so their order cannot be changed.
  cache->header.readGroups.back().sampleIndex = 0;
  EXPECT_EQ(error(pair), "");
  // A header that left one SM name under two sample indices.
  addSample("n2", "N");
  // The new group keeps its own index 3, so the name N now stands under the indices 1 and 3.
  EXPECT_EQ(error(pair), "DOzoduduvodu: multiple normal sample id");
  // Repairs the duplicate N first, so that the unused sample X is the one problem left to report.
  cache->header.readGroups.back().sampleIndex = 1;
  addSample("x", "X");
  EXPECT_EQ(error(pair), "DOzoduduvodu: the input bam file has SM tags that are not being used: sample 'X' is "
                         "neither --tumor_sample 'T' nor --normal_sample 'N': give only the tumour's and the normal's "
                         "reads");
  // The inputs are taken away one at a time: cache alone, then both, then the reference alone once
  // the cache is put back. Each state has its own message.
  ctx.readCache = nullptr;
  EXPECT_EQ(error(pair), "DOzoduduvodu: missing bam input");
  ctx.reference = nullptr;
  EXPECT_EQ(error(pair), "DOzoduduvodu: missing reference and bam input");
  ctx.readCache = cache.get();
  EXPECT_EQ(error(pair), "DOzoduduvodu: missing reference");
}

TEST_F(Dozo, TumourCountsTreatIndelNeighboursAndDeletionsByQuality) {
  // The insertion sits between 1039 and 1040, so both neighbours count as non-reference although
  // their bases match, while 1038 counts as reference. Position 1042 is inside the deletion: its
  // quality of 30 must exceed min_base_qual, so 29 counts it and 30 does not, but depth is 1
  // either way.
  struct Case {
    const char* cigar;
    int32_t minBaseQual;
    uint32_t at;
    uint32_t depth, refCount, nonRef;
  } const cases[] = {
      {"40M2I40M", 10, 1038, 1, 1, 0},
      {"40M2I40M", 10, 1039, 1, 0, 1},  // a reference base beside an insertion
      {"40M2I40M", 10, 1040, 1, 0, 1},
      {"40M5D40M", 10, 1042, 1, 0, 1},  // a deletion counts as quality 30
      {"40M5D40M", 30, 1042, 1, 0, 0},
      {"40M5D40M", 29, 1042, 1, 0, 1},
  };
  for (const Case& c : cases) {
    startEngine({"--tumor_sample", "T", "--normal_sample", "N", "--min_base_qual", std::to_string(c.minBaseQual)});
    SampleRead r(ref, tumor(), 1000, c.cigar);
    std::list<Read*> reads{r.read.get()};
    // One slot per position of the window 950 to 1150; position 1042 is slot 92.
    engine->loci.assign(200, DozoLocus());
    engine->lociCalcSingleRead1(950, 1150, reads);
    const DozoLocus& l = engine->loci[c.at - 950];
    EXPECT_EQ(l.depth, c.depth) << c.cigar << " " << c.at;
    EXPECT_EQ(l.tumorRef, c.refCount) << c.cigar << " " << c.at;
    EXPECT_EQ(l.tumorNonRef, c.nonRef) << c.cigar << " " << c.at << " mbq " << c.minBaseQual;
  }
  // Deleted candidates add likelihood terms only below quality 30.
  for (int32_t mbq : {29, 30}) {
    startEngine({"--tumor_sample", "T", "--normal_sample", "N", "--min_base_qual", std::to_string(mbq)});
    SampleRead r(ref, tumor(), 1000, "40M5D40M");
    std::list<Read*> reads{r.read.get()};
    engine->loci.assign(200, DozoLocus());
    // The second pass works from an allele fraction, which is set by hand because the first pass
    // is not run here.
    engine->loci[1042 - 950].tumorAlleleFrac = 0.5;
    // prefix[k] is the number of candidate positions before slot k: 0 up to slot 92, and 1 from 93
    // on. It needs one entry more than there are slots. list holds the candidate 1042, followed by
    // the window's end.
    std::vector<uint32_t> prefix(201, 0), list{1042, 1150};
    for (uint32_t k = 1042 - 950; k < 200; ++k) prefix[k + 1] = 1;
    engine->lociCalcSingleRead2(950, 1150, reads, prefix, list);
    // At 30 the deleted base is not above the minimum quality, so the likelihood has to keep its
    // initial 0.
    EXPECT_EQ(engine->loci[1042 - 950].tumorLikelihoodRef != 0, mbq == 29) << mbq;
  }
}

TEST_F(Dozo, ShortFragmentIsCountedOnlyInsideItsTemplate) {
  startEngine({"--tumor_sample", "T", "--normal_sample", "N"});
  SampleRead r(ref, tumor(), 1000, "100M");
  // The read covers 1000 to 1099, but its template length is 80. The last position counted is 1000
  // + 80 = 1080, and the read's bases from 1081 on add no depth.
  r.read->flag = 0x1 | 0x20;  // paired, mate reverse
  r.read->isize = 80;
  r.read->mpos = 980;
  std::list<Read*> reads{r.read.get()};
  engine->loci.assign(200, DozoLocus());
  engine->lociCalcSingleRead1(950, 1150, reads);
  EXPECT_EQ(engine->loci[1080 - 950].depth, 1u);
  EXPECT_EQ(engine->loci[1081 - 950].depth, 0u);
}

TEST_F(Dozo, BaseFilterTreatsTumourAndNormalDifferently) {
  startEngine({"--tumor_sample", "T", "--normal_sample", "N"});
  // Both samples need 30 clipped bases. Mapping quality 0 and a mate on another contig remove a
  // tumour read but not a normal one, and quality 20 is enough for the tumour.
  struct Case {
    bool isNormal;
    uint32_t length;
    uint8_t mapq;
    bool mateElsewhere;
    bool pass;
  } const cases[] = {
      {false, 30, 60, false, true}, {false, 29, 60, false, false}, {true, 29, 60, false, false},
      {true, 30, 0, false, true},   {false, 30, 0, false, false},  {false, 30, 20, false, true},
      {false, 30, 60, true, false}, {true, 30, 60, true, true},
  };
  // Clips hold pointers to the reads inside these objects. With unique_ptr the objects stay in
  // place when the vector grows.
  std::vector<std::unique_ptr<SampleRead>> reads;
  std::vector<ReadClip> clips;
  for (const Case& c : cases) {
    reads.emplace_back(new SampleRead(ref, c.isNormal ? normal() : tumor(), 1000, "50M"));
    reads.back()->read->mapq = c.mapq;
    reads.back()->read->readClass = c.mateElsewhere ? kReadClassMateOtherContig : 0;
    clips.push_back(reads.back()->clip(0, c.length));
  }
  std::vector<uint32_t> status(clips.size(), 0);
  // Two alleles per clip, so the row of clip i starts at 2 * i. The value -1.0 shows which cells
  // the filter left alone.
  std::vector<double> likelihoods(clips.size() * 2, -1.0);
  engine->filterReads(std::vector<Allele>(2), clips, status, likelihoods);
  for (size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(status[i] == CLIP_PASS_BASE_FILTER, cases[i].pass) << i;
    EXPECT_EQ(std::isnan(likelihoods[2 * i]), !cases[i].pass) << i;
    EXPECT_EQ(likelihoods[2 * i + 1], -1.0) << "only column 0 marks a filtered clip";
  }
}

TEST_F(Dozo, OverlappingMatesKeepOneReadPerSite) {
  startEngine({"--tumor_sample", "T", "--normal_sample", "N"});
  // A mate supports the allele with its higher likelihood. In the last row the first mate's values
  // differ by just 0.0005, too little to decide, so the mates are compared by their best values
  // and -1 beats -3.
  struct Case {
    bool isNormal;
    double first[2];   // reference, alternative of the earlier mate
    double second[2];  // of the later mate
    bool keepFirst, keepSecond;
  } const cases[] = {
      {false, {-1, -5}, {-5, -1}, false, false},  // tumour mates disagree: both leave
      {true, {-1, -5}, {-5, -1}, false, true},    // normal: the alternative-supporting mate stays
      {true, {-5, -1}, {-1, -5}, true, false},
      {false, {-1, -5}, {-2, -5}, true, false},   // agreeing: the higher likelihood stays
      {false, {-2, -5}, {-1, -5}, false, true},
      {false, {-1, -5}, {-1, -5}, false, true},   // a tie: the earlier one leaves
      {false, {-1, -1.0005}, {-3, -5}, true, false},  // undecided: the higher own best stays
  };
  for (const Case& c : cases) {
    SampleRead a(ref, c.isNormal ? normal() : tumor(), 1000, "50M");
    SampleRead b(ref, c.isNormal ? normal() : tumor(), 1010, "50M");
    // The mates cover 1000 to 1049 and 1010 to 1059, so site 1020 lies in both and one fragment
    // would otherwise be counted twice.
    std::vector<ReadClip> clips{a.clip(0, 50), b.clip(0, 50)};
    engine->siteAlleles.assign(1, Allele("C", 1));
    // Laid out by clip and then by allele: reference and alternative of the first mate, then of
    // the second.
    engine->siteLikelihoods = {c.first[0], c.first[1], c.second[0], c.second[1]};
    std::vector<uint32_t> status(2, 15);
    // mate[i] is the index of the other read of clip i's pair. The call has to leave this table as
    // it was.
    std::vector<int> mate{1, 0};
    engine->call_region_removeOverlap(1020, clips, 0, mate, status);
    EXPECT_EQ((status[0] & CLIP_ALLELE_PASS_OVERLAP) != 0, c.keepFirst) << c.first[0] << " " << c.second[0];
    EXPECT_EQ((status[1] & CLIP_ALLELE_PASS_OVERLAP) != 0, c.keepSecond) << c.first[0] << " " << c.second[0];
    EXPECT_EQ(mate, (std::vector<int>{1, 0}));
  }
  // A site outside one mate keeps both.
  SampleRead a(ref, tumor(), 1000, "50M");
  SampleRead b(ref, tumor(), 1030, "50M");
  std::vector<ReadClip> clips{a.clip(0, 50), b.clip(0, 50)};
  // These values disagree as in the first case, where both tumour mates leave. The second mate
  // starts at 1030, so the site at 1020 has no overlap to resolve and both stay.
  engine->siteLikelihoods = {-1, -5, -5, -1};
  std::vector<uint32_t> status(2, 15);
  std::vector<int> mate{1, 0};
  engine->call_region_removeOverlap(1020, clips, 0, mate, status);
  EXPECT_EQ(status, (std::vector<uint32_t>(2, 15 | CLIP_ALLELE_PASS_OVERLAP)));
}

TEST_F(Dozo, AlleleLikelihoodsTakeTheBestCarrierAndSkipFilteredReads) {
  startEngine({"--tumor_sample", "T", "--normal_sample", "N"});
  const uint32_t p = 1020;
  const char* at = ref.c_str() + p;
  // Picks a base that differs from the reference whatever stands there: T, or G where the
  // reference has T.
  const std::string snv(1, at[0] == 'T' ? 'G' : 'T');
  const std::string ins = std::string(1, at[0]) + "C";
  // at points into the long reference string, so an allele ends by its length n and not by a
  // terminator. The checks below pass explicit lengths for the same reason.
  auto allele = [](const char* b, int32_t n, int32_t tag) {
    Allele a(b, n);
    a.tag = tag;
    return a;
  };
  // Haplotype 0 is the reference; 1 and 2 carry the same SNV, 3 an insertion, 4 a deletion of
  // two bases.
  std::vector<Haplotyper::Var> events = {
      {1, allele(at, 1, 0), allele(snv.c_str(), 1, 0)},
      {2, allele(at, 1, 0), allele(snv.c_str(), 1, 0)},
      {3, allele(at, 1, 0), allele(ins.c_str(), 2, kIndelMark)},
      {4, allele(at, 3, 0), allele(at, 1, kIndelMark)},
  };
  // The method is called directly, so the buffer for allele text and its fill mark are prepared by
  // hand.
  engine->alleleText.assign(64, 0);
  engine->alleleTextUsed = 0;
  SampleRead near(ref, tumor(), 1000, "50M"), far(ref, tumor(), 1200, "50M");
  std::vector<ReadClip> clips{near.clip(0, 50), near.clip(0, 50), far.clip(0, 50)};
  // Three situations: a clip that covers the site and passed the filters, one that covers it with
  // no status bits set, and one that starts at 1200 and misses it. The first two gain
  // CLIP_COVERS_LOCUS, but just the first gets likelihoods.
  std::vector<uint32_t> status{3, 0, 3};
  const size_t H = 5;
  // One row of five haplotypes per clip. The second row starts with NaN, the mark of a filtered
  // clip.
  const std::vector<double> hap = {-9, -1, -2, -3, -4, kNaN, -1, -1, -1, -1, -9, -1, -1, -1, -1};
  EXPECT_TRUE(engine->readLikelihoodsPerAllele(p, clips, hap, H, events, 0, status));
  // siteAlleles holds the alternatives alone, so its index is one lower than in siteHaplotypes and
  // alleleTexts, where entry 0 is the reference.
  ASSERT_EQ(engine->siteAlleles.size(), 3u);
  EXPECT_EQ(engine->siteHaplotypes, (std::vector<std::vector<int>>{{0}, {1, 2}, {3}, {4}}));
  EXPECT_EQ(engine->locusRef.length, 3);
  // Alternatives are extended over the longest REF; the tag counts the reference bases added.
  EXPECT_EQ(std::string(engine->siteAlleles[0].bases, 3), snv + std::string(at + 1, 2));
  EXPECT_EQ(engine->siteAlleles[0].tag, 2);
  EXPECT_EQ(std::string(engine->siteAlleles[1].bases, 4), ins + std::string(at + 1, 2));
  EXPECT_EQ(engine->siteAlleles[1].tag, 2);
  EXPECT_EQ(std::string(engine->siteAlleles[2].bases, 1), std::string(at, 1));
  EXPECT_EQ(engine->siteAlleles[2].tag, 0);
  EXPECT_EQ(engine->siteEvents[2].first.length, 3) << "the event's own REF";
  const std::vector<double>& L = engine->siteLikelihoods;
  // Each allele takes the best of its carriers: the SNV on haplotypes 1 and 2 gets max(-1, -2) =
  // -1, and the others have one carrier each.
  EXPECT_EQ(std::vector<double>(L.begin(), L.begin() + 4), (std::vector<double>{-9, -1, -3, -4}));
  for (size_t k = 4; k < 12; ++k) EXPECT_TRUE(std::isnan(L[k])) << k;
  EXPECT_EQ(status, (std::vector<uint32_t>{3 | CLIP_COVERS_LOCUS, CLIP_COVERS_LOCUS, 3}));
  ASSERT_EQ(engine->alleleTexts.size(), 4u);
  EXPECT_EQ(engine->alleleTexts[0], (DOzoduduvodu::Engine::AlleleText{std::string(at, 3), 0}));
}

TEST(DozoCalling, PairHmmJobsHoldWholeReadsOfAtLeastTheChunkSize) {
  // The chunk size is divided by the haplotype count to give reads per job: 12800 / 10 = 1280, so
  // 3000 reads make three jobs. With 4 haplotypes it is 3200, more than there are reads, so one
  // job. A chunk of 0 or less also means one job.
  struct Case {
    int32_t chunk;
    size_t reads, haplotypes, jobs;
  } const cases[] = {{12800, 3000, 10, 3}, {12800, 3000, 4, 1}, {0, 3000, 10, 1}, {-5, 3000, 10, 1}};
  for (const Case& c : cases) {
    const size_t rows = pairhmmChunkRows(c.chunk, c.reads, c.haplotypes, true);
    EXPECT_EQ(chunkRanges(c.reads, rows).size(), c.jobs) << c.chunk << " " << c.haplotypes;
    if (c.jobs == 3) {
      EXPECT_EQ(rows, 1280u);
    }
  }
}

TEST(DozoCalling, AlleleChoiceAndSiteFilters) {
  DOzoduduvodu::Param p;
  int called = 0;
  // Two passing alleles: the higher-indexed one is called.
  EXPECT_EQ(dozoChooseAllele({0, 7, 9, 3}, {0, 1, 1, 1}, true, p, called), 2);
  // called counts the alternatives that pass, here those with TLOD 7 and 9; the one with 3 is too
  // low. Entry 0 stands for the reference, and a result of 0 means no allele was chosen.
  EXPECT_EQ(called, 2);
  EXPECT_EQ(dozoChooseAllele({0, 7, kNaN}, {0, 0.4, 1}, true, p, called), 0) << "NLOD below 0.5, NaN TLOD";
  EXPECT_EQ(dozoChooseAllele({0, 7}, {0, -9}, false, p, called), 1) << "no normal: TLOD alone";

  // The normal's quality sum must exceed 20 to matter: 21 sets the filter and 20 does not. A panel
  // hit and the normal's evidence are both ignored with detect_pon. The repeat filter needs a unit
  // longer than one base and a loss of units, so CA from 4 to 3 is caught, but A from 4 to 3 or CA
  // from 3 to 4 is not.
  struct Case {
    double tlod;
    double tumorFrac, normalFrac;
    int32_t normalAlt, normalQsum;
    bool pon, detectPon;
    TandemRepeat repeat;
    std::string filters;
  } const cases[] = {
      {6.3, 0.2, 0, 0, 0, false, false, {}, "t_lod_fstar"},  // 6.3f widened lies above 6.3
      {6.31, 0.2, 0, 0, 0, false, false, {}, ""},
      {10, 0.2, 0.05, 1, 21, false, false, {}, "alt_allele_in_normal"},
      {10, 0.2, 0.05, 1, 20, false, false, {}, ""},
      {10, 0.2, 0, 2, 30, true, false, {}, "alt_allele_in_normal;panel_of_normals"},
      {10, 0.2, 0, 2, 30, true, true, {}, ""},
      {10, 0.2, 0, 0, 0, false, false, {2, "CA", 4, 3}, "str_contraction"},
      {10, 0.2, 0, 0, 0, false, false, {1, "A", 4, 3}, ""},
      {10, 0.2, 0, 0, 0, false, false, {2, "CA", 3, 4}, ""},
  };
  for (const Case& c : cases) {
    DOzoduduvodu::Param q;
    q.detect_pon = c.detectPon;
    TNCallInfo info;
    info.tumorAlleleFrac = c.tumorFrac;
    info.normalAlleleFrac = c.normalFrac;
    info.normalAltCount = c.normalAlt;
    info.normalAltQsum = c.normalQsum;
    info.repeat = c.repeat;
    dozoSiteFilters(q, c.tlod, c.pon, info);
    std::string joined;
    for (const std::string& f : info.filters) joined += (joined.empty() ? "" : ";") + f;
    EXPECT_EQ(joined, c.filters) << c.tlod;
  }
  DOzoduduvodu::Param low;
  low.filter_t_alt_frac = 0.1;
  TNCallInfo info;
  info.tumorAlleleFrac = 0.05;
  dozoSiteFilters(low, 10, false, info);
  // Looks for this one name, so other filters on the same call would not fail the check.
  EXPECT_EQ(info.filters.count("low_t_alt_frac"), 1u);
}

TEST(DozoCalling, RegionDistancesAndMultiEventFilters) {
  struct Distance {
    std::vector<uint32_t> positions;
    // Distances are measured from the first event, not between neighbours: 100, 110, 112 gives 10
    // and 12, and the gap of 2 at the end does not appear. A single event has no distance and
    // gives -1 for both.
    int64_t minEd, maxEd;
  } const distances[] = {{{100}, -1, -1}, {{100, 102}, 2, 2}, {{100, 103}, 3, 3}, {{100, 110, 112}, 10, 12}};
  for (const Distance& d : distances) {
    // Starting at 0 shows that the call itself writes the -1 of a single event.
    int64_t lo = 0, hi = 0;
    dozoEventDistances(d.positions, lo, hi);
    EXPECT_EQ(lo, d.minEd);
    EXPECT_EQ(hi, d.maxEd);
  }
  // Two clustered events get one filter, and three add homologous_mapping_event. With three events
  // and reads in the normal the multi-event filter is set instead, unless alt_allele_in_normal is
  // already there. With detectPon nothing is added, and earlier filters stay.
  struct Case {
    size_t n;
    bool clustered, detectPon;
    int32_t normalAlt;
    std::vector<std::string> before;
    std::string filters;
  } const cases[] = {
      {1, false, false, 0, {}, ""},
      {2, false, false, 0, {}, ""},
      {2, true, false, 0, {}, "clustered_events"},
      {3, true, false, 0, {}, "clustered_events;homologous_mapping_event"},
      {3, false, false, 1, {}, "multi_event_alt_allele_in_normal"},
      {3, true, false, 1, {"alt_allele_in_normal"}, "alt_allele_in_normal;clustered_events"},
      {3, true, true, 1, {"germline_risk"}, "germline_risk"},
  };
  for (const Case& c : cases) {
    TNCallInfo info;
    info.normalAltCount = c.normalAlt;
    info.filters.insert(c.before.begin(), c.before.end());
    dozoRegionFilters(c.n, c.clustered, c.detectPon, info);
    VariantContext record;
    for (const std::string& f : info.filters) record.addFilter(f.c_str());
    EXPECT_EQ(record.filter, c.filters) << c.n;
  }
}
