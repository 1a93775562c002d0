// The algorithm framework: mode checks, shard file names, the registry and its listing.
#include "algo/algo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "base/runoutputs.h"
#include "testutil.h"

namespace {

// The smallest concrete Algo: the name comes from argv[0], mergeResult takes ownership of the
// result and deletes it, and createEngine gives no engine, so the tests stay with construction,
// init and destroyEngine.
class NullAlgo : public Algo {
 public:
  NullAlgo(AlgoContext* ctx, int, char** argv) : Algo(ctx, argv[0]) {}
  void mergeResult(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(AlgoContext*) override { return nullptr; }
};

class NullEngine : public Algo::Engine {
 public:
  using Engine::Engine;
  void process(uint32_t, uint32_t) override {}
  Algo::Result* end() override { return new Algo::Result; }
};

// Constructing these namespace-scope objects is what registers the two names, before main starts
// the tests. The false argument keeps a name out of listAlgos while createAlgo still accepts it.
TemplateAlgoBuilder<NullAlgo> listedBuilder("ZzListedTestAlgo");
TemplateAlgoBuilder<NullAlgo, false> unlistedBuilder("ZzUnlistedTestAlgo");

TEST(Algo, InitRefusesModesOutsideTheMask) {
  // A null error means that init must succeed.
  struct Case { int mode; uint32_t extraBits; const char* error; };
  // Sharded mode appears twice: refused with the default mask, accepted once its bit, 1 shifted
  // left by the mode, is added.
  const Case cases[] = {
      {kModeTraversal, 0, nullptr},
      {kModeSharded, 0, "Algo Null does not support sharded traversal mode"},
      {kModeNonTraversal, 0, "Algo Null does not support non-traversal mode"},
      {kModeSharded, 1u << kModeSharded, nullptr},
      {kModeHelp, 0, "Algo Null unknown mode 31"},
      {7, 0, "Algo Null unknown mode 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    AlgoContext ctx;
    ctx.mode = c.mode;
    char name[] = "Null";
    char* argv[] = {name};
    NullAlgo algo(&ctx, 1, argv);
    // The mask is widened before init, because init is the call that checks the mode against it.
    algo.modeMask |= c.extraBits;
    if (c.error) {
      try {
        algo.init();
        // Reached only when init returns; without it a missing exception would pass unnoticed.
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_NO_THROW(algo.init());
    }
  }
}

TEST(Algo, EngineWindowAndShardFileName) {
  AlgoContext ctx;
  ctx.shard.start = 100;
  ctx.shard.end = 200;
  ctx.shard.shardNumber = 12;
  // Construction leaves the window at 0 even though the shard is already set; begin copies the
  // shard bounds into it.
  NullEngine engine(&ctx, nullptr);
  EXPECT_EQ(engine.windowStart, 0u);
  engine.begin();
  EXPECT_EQ(engine.windowStart, 100u);
  EXPECT_EQ(engine.windowEnd, 200u);
  {
    testutil::TempDir dir;
    const runoutputs::Output out("Null", dir.file("out.vcf"));
    const std::string part = engine.shardFileName(out);
    EXPECT_EQ(part, out.part(12));
    EXPECT_EQ(part.substr(part.rfind('/') + 1), "out.vcf_12");
    // Keeps everything up to and including the last slash, so the compare below is a starts-with
    // test on the directory.
    const std::string staging = out.writePath().substr(0, out.writePath().rfind('/') + 1);
    EXPECT_EQ(part.compare(0, staging.size(), staging), 0) << "the parts are staged with their output";
    EXPECT_NE(out.writePath(), dir.file("out.vcf"));
    runoutputs::removeAll();
  }
  char name[] = "Null";
  char* argv[] = {name};
  NullAlgo algo(&ctx, 1, argv);
  algo.destroyEngine(nullptr);  // the base takes a null engine without complaint
}

TEST(Algo, RegistryCreatesListedAndUnlistedAlgorithms) {
  std::vector<std::string> names = listAlgos();
  EXPECT_NE(std::find(names.begin(), names.end(), "ZzListedTestAlgo"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "ZzUnlistedTestAlgo"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  AlgoContext ctx;
  char hidden[] = "ZzUnlistedTestAlgo";
  char* argv[] = {hidden};
  std::unique_ptr<Algo> a(createAlgo(&ctx, 1, argv));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "ZzUnlistedTestAlgo");

  // An unknown name is refused with the listed names, or with the one it misspells in case.
  std::string list;
  // Joining the live listing keeps the expected message right whatever other algorithms are linked
  // into the test.
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  const struct {
    std::string name, err;
  } unknowns[] = {
      {"NoSuchAlgo", "Unknown algo NoSuchAlgo: the algorithms are " + list + "\n"},
      {"zzlistedtestalgo",
       "Unknown algo zzlistedtestalgo: algorithm names are case-sensitive; did you mean ZzListedTestAlgo?\n"},
  };
  for (const auto& u : unknowns) {
    // argv needs writable characters, so each name is copied into a string that outlives the call.
    std::string word = u.name;
    char* argv2[] = {&word[0]};
    // The capture has to be closed by GetCapturedStderr before the next round, since gtest allows
    // one stderr capture at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(createAlgo(&ctx, 1, argv2), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), u.err);
  }
}

}  // namespace
