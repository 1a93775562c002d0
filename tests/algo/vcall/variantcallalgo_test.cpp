/*
 * Tests the parts of the caller base class that need no reads: the GQ band and emit mode parsers,
 * the contig lines of the header, and what init does to annotations, filters and the sample count.
 * The parsers are static and called directly, while the other tests build a small concrete caller
 * and look at its header and annotationNames. Samples, mode, thresholds, output and annotation
 * removals are set before init, because init is the step that adapts the caller to them.
 */
#include "algo/vcall/variantcallalgo.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

// Makes the base class concrete. Its createEngine returns null, so a test can construct, init,
// merge and finalize it but cannot process a shard.
class BareCaller : public VariantCallAlgo {
 public:
  BareCaller(AlgoContext* c) : VariantCallAlgo(c, "BareCaller") {}
  Algo::Engine* createEngine(AlgoContext*) override { return nullptr; }
};

TEST(VariantCallAlgoBands, ParsesBandListsAndRefusesBadOnes) {
  std::vector<int> bands;
  // A range leaves out its upper end: 1-60 gives 1 to 59 at indices 0 to 58, 60-99/10 gives 60,
  // 70, 80 and 90, then follow 99 and the closing INT_MAX, so 59 + 4 + 1 + 1 = 65.
  ASSERT_TRUE(VariantCallAlgo::parseGQBands(bands, "1-60,60-99/10,99"));
  ASSERT_EQ(bands.size(), 65u);
  EXPECT_EQ(bands[58], 59);
  EXPECT_EQ(std::vector<int>(bands.begin() + 59, bands.end()), (std::vector<int>{60, 70, 80, 90, 99, INT_MAX}));
  ASSERT_TRUE(VariantCallAlgo::parseGQBands(bands, "10"));
  EXPECT_EQ(bands, (std::vector<int>{10, INT_MAX}));
  // 100 is still accepted as a bound, while 101 is refused below: 99 range values, 100 and INT_MAX
  // make 101 entries.
  ASSERT_TRUE(VariantCallAlgo::parseGQBands(bands, "1-100/1,100"));
  EXPECT_EQ(bands.size(), 101u);
  ASSERT_TRUE(VariantCallAlgo::parseGQBands(bands, nullptr));
  EXPECT_EQ(bands, std::vector<int>{INT_MAX});
  for (const char* bad : {"0-10", "5,5", "10-5", "1-10/0", "x", "10x", "1-60junk", "1-60/", "5/2", "1-60/10x", "",
                          "1,,5", "2147483647",
                          // Bounds past every GQ: each band is a header line and a list entry.
                          "1-2147483647/1", "1-100000000/1", "101", "1-60,60-101/10"}) {
    EXPECT_FALSE(VariantCallAlgo::parseGQBands(bands, bad)) << bad;
  }
  EXPECT_EQ(VariantCallAlgo::parseEmitMode("GVCF"), 3);
  EXPECT_EQ(VariantCallAlgo::parseEmitMode("Confident"), 1);
  EXPECT_EQ(VariantCallAlgo::parseEmitMode("some"), -1);
}

TEST(VariantCallAlgoHeader, NamesTheAssemblyAfterTheReferencePath) {
  testutil::TempDir dir;
  struct Case {
    const char* file;
    const char* assembly;
  } cases[] = {{"ref_hg19_b37.fa", "hg19"}, {"grch_h38.fa", "hg38"}, {"plain.fa", "unknown"}, {"x.v37.fa", "b37"}};
  // The first name contains both hg19 and b37, and hg19 wins.
  for (const Case& c : cases) {
    std::string path = dir.file(c.file);
    testutil::check(std::string("cp ") + KORV_TEST_DATA + "/ref.fa " + path + " && cp " + KORV_TEST_DATA +
                    "/ref.fa.fai " + path + ".fai");
    FastaReader reference(path);
    AlgoContext ctx;
    ctx.mode = kModeTraversal;
    ctx.reference = &reference;
    BareCaller caller(&ctx);
    size_t cursor = 0;
    // init has not run here, so the contig entries must already come from the constructor.
    VCFHeader::Entry* e = caller.header.findEntry("contig", "chrM", &cursor);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attributes, (std::vector<std::string>{"length=16569", std::string("assembly=") + c.assembly}));
  }
}

TEST(VariantCallAlgoInit, AdaptsAnnotationsAndFiltersToTheEmitMode) {
  testutil::TempDir dir;
  AlgoContext ctx;
  ctx.mode = kModeTraversal;
  // The first two rows differ only in the removed names: once FS, DP and MQ are removed too, SB,
  // MIN_DP and RAW_MQ no longer appear. LowQual is expected where the emit threshold is below the
  // call threshold (10 < 30), and in mode 2 even with both at 30.
  struct Case {
    int mode;
    double call, emit;
    std::set<std::string> remove;
    bool lowQual;
    std::set<std::string> expectIn, expectOut;
  } cases[] = {
      {3, 30, 30, {"SOR"}, false, {"SB", "MIN_DP", "RAW_MQ"}, {"FS", "SOR", "MQ"}},
      {3, 30, 30, {"FS", "SOR", "DP", "MQ"}, false, {}, {"SB", "MIN_DP", "RAW_MQ"}},
      {0, 30, 10, {}, true, {"FS", "SOR", "MQ"}, {"SB"}},
      {2, 30, 30, {}, true, {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    BareCaller caller(&ctx);
    caller.header.addSample("S1");
    caller.emitMode = c.mode;
    caller.callConf = c.call;
    caller.emitConf = c.emit;
    caller.output = runoutputs::Output("Test", dir.file("out" + std::to_string(n++) + ".vcf"));
    for (const std::string& id : c.remove) caller.removeAnnotation(id.c_str());
    testing::internal::CaptureStderr();
    caller.init();
    std::string err = testing::internal::GetCapturedStderr();
    caller.finalize();
    for (const std::string& id : c.expectIn) EXPECT_EQ(caller.annotationNames.count(id), 1u) << id;
    for (const std::string& id : c.expectOut) EXPECT_EQ(caller.annotationNames.count(id), 0u) << id;
    size_t cursor = 0;
    EXPECT_EQ(caller.header.findEntry("FILTER", "LowQual", &cursor) != nullptr, c.lowQual) << c.mode;
    // Names no annotator owns are reported once each and left out of the header.
    if (caller.annotationNames.count("ExcessHet") && !Annotator::registry().count("ExcessHet")) {
      EXPECT_NE(err.find("Unknown annotation ExcessHet\n"), std::string::npos);
      cursor = 0;
      EXPECT_EQ(caller.header.findEntry("INFO", "ExcessHet", &cursor), nullptr);
    }
    // Nothing is asserted after this: merging a null result must simply return.
    caller.mergeResult(Shard(), nullptr);
  }

  BareCaller two(&ctx);
  two.header.addSample("A");
  two.header.addSample("B");
  two.emitMode = 3;
  two.output = runoutputs::Output("Test", dir.file("two.g.vcf"));
  // The second sample is refused by init, not by addSample; catching the exception here allows its
  // text to be compared.
  try {
    two.init();
    FAIL() << "two samples accepted in gVCF mode";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BareCaller: Only a single sample is allowed in GVCF emit mode");
  }
}

}  // namespace
