// Test-only algorithms linked into driver_testalgos, so that the phases, the help path and the
// exit statuses can be exercised through a real driver process.
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "algo/algo.h"
#include "base/optionparser.h"
#include "driver/threadcoop.h"

namespace {

const OptionDesc kTestOptions[] = {
    {"jobs", 1, 'j', "Number of pool jobs to post in init"},
    {"fail", 1, 0, "Where to fail: init, finalize, ctor, uncaught"},
    {"hidden_knob", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Runs in non-traversal mode: posts jobs to the pool from init and waits for them.
class TestAlgo : public Algo {
 public:
  TestAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask |= (1u << kModeNonTraversal) | (1u << kModeHelp);
    OptionParser parser(kTestOptions);
    if (ctx->mode == kModeHelp) {
      fprintf(stderr, "Usage: --algo %s [options]\n", argv[0]);
      parser.printUsage(stderr, "Options:");
      return;
    }
    int longIndex = 0, c;
    while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
      if (c == 'j') jobs_ = atoi(optarg);
      else if (c == 0) fail_ = optarg;
      else throw std::invalid_argument("TestAlgo: bad option");
    }
    if (optind < argc) throw std::invalid_argument(std::string("TestAlgo: unexpected argument ") + argv[optind]);
    if (fail_ == "ctor") throw std::invalid_argument("TestAlgo: failing in constructor");
  }

  void init() override {
    Algo::init();
    if (fail_ == "init") throw std::runtime_error("TestAlgo: failing in init");
    std::atomic<int> ran{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < jobs_; ++i) futures.push_back(ctx->pool->submit([&ran] { ++ran; }));
    for (auto& f : futures) ctx->pool->wait(f);
    fprintf(stderr, "TestAlgo %s init ran %d jobs\n", name.c_str(), ran.load());
  }

  void finalize() override {
    if (fail_ == "finalize") throw std::runtime_error("TestAlgo: failing in finalize");
    if (fail_ == "uncaught") throw 42;
    fprintf(stderr, "TestAlgo %s finalize\n", name.c_str());
  }

  void mergeResult(const Shard&, Result* result) override { delete result; }
  Engine* createEngine(AlgoContext*) override { return nullptr; }

 private:
  int jobs_ = 0;
  std::string fail_;
};

// Supports only traversal, the base mode.
class TraversalOnlyAlgo : public Algo {
 public:
  TraversalOnlyAlgo(AlgoContext* ctx, int, char** argv) : Algo(ctx, argv[0]) {}
  void mergeResult(const Shard&, Result* result) override { delete result; }
  Engine* createEngine(AlgoContext*) override { return nullptr; }
};

// A traversal algorithm whose engine fails inside a shard.
class ShardFailAlgo : public Algo {
 public:
  class Engine : public Algo::Engine {
   public:
    using Algo::Engine::Engine;
    void process(uint32_t, uint32_t) override { throw std::runtime_error("ShardFail: failing inside a shard"); }
    Algo::Result* end() override { return new Algo::Result; }
  };
  ShardFailAlgo(AlgoContext* ctx, int, char** argv) : Algo(ctx, argv[0]) { modeMask |= 1u << kModeSharded; }
  void mergeResult(const Shard&, Result* result) override { delete result; }
  Algo::Engine* createEngine(AlgoContext* c) override { return new Engine(c, this); }
};

TemplateAlgoBuilder<TestAlgo> testAlgoBuilder("TestAlgo");
TemplateAlgoBuilder<ShardFailAlgo, false> shardFailBuilder("ShardFail");
TemplateAlgoBuilder<TestAlgo, false> hiddenAlgoBuilder("HiddenTestAlgo");
TemplateAlgoBuilder<TraversalOnlyAlgo> traversalOnlyBuilder("TraversalOnly");

}  // namespace
