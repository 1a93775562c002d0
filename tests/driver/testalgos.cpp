// Test-only algorithms linked into driver_testalgos, so that the phases, the help path and the
// exit statuses can be exercised through a real driver process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/variantcallalgo.h"
#include "base/optionparser.h"
#include "driver/threadcoop.h"
#include "readdata/fastareader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {

// The parser returns 'j' for jobs and 0 for an option without a short letter. The entry with a
// null name ends the table.
const OptionDesc kTestOptions[] = {
    {"jobs", 1, 'j', "Number of pool jobs to post in init"},
    {"fail", 1, 0, "Where to fail: init, finalize, ctor, uncaught"},
    {"hidden_knob", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Runs in non-traversal mode: posts jobs to the pool from init and waits for them.
class TestAlgo : public Algo {
 public:
  // The mode bits are set before anything can return. Help mode prints the usage and leaves
  // without parsing, so asking for help needs no valid arguments.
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
    // optind is the first argument the parser did not consume; this algorithm takes no positional
    // arguments.
    if (optind < argc) throw std::invalid_argument(std::string("TestAlgo: unexpected argument ") + argv[optind]);
    // Thrown only after parsing, since the place to fail is itself an option.
    if (fail_ == "ctor") throw std::invalid_argument("TestAlgo: failing in constructor");
  }

  void init() override {
    Algo::init();
    if (fail_ == "init") throw std::runtime_error("TestAlgo: failing in init");
    std::atomic<int> ran{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < jobs_; ++i) futures.push_back(ctx->pool->submit([&ran] { ++ran; }));
    // The jobs hold a reference to the local counter, so init must not return before all of them
    // have finished.
    for (auto& f : futures) ctx->pool->wait(f);
    fprintf(stderr, "TestAlgo %s init ran %d jobs\n", name.c_str(), ran.load());
  }

  void finalize() override {
    if (fail_ == "finalize") throw std::runtime_error("TestAlgo: failing in finalize");
    // An int is not derived from std::exception, so a handler for that type lets it pass, unlike
    // the failure above.
    if (fail_ == "uncaught") throw 42;
    fprintf(stderr, "TestAlgo %s finalize\n", name.c_str());
  }

  // The merging side owns the result, so it has to be deleted here even though nothing is done
  // with it.
  void mergeResult(const Shard&, Result* result) override { delete result; }
  Engine* createEngine(AlgoContext*) override { return nullptr; }

 private:
  int jobs_ = 0;
  std::string fail_;
};

// Supports only traversal, the base mode.
class TraversalOnlyAlgo : public Algo {
 public:
  // Leaves modeMask as the base class set it, which is what makes a request for another mode fail.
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
    // Fails on the first step, whatever its range.
    void process(uint32_t, uint32_t) override { throw std::runtime_error("ShardFail: failing inside a shard"); }
    Algo::Result* end() override { return new Algo::Result; }
  };
  ShardFailAlgo(AlgoContext* ctx, int, char** argv) : Algo(ctx, argv[0]) { modeMask |= 1u << kModeSharded; }
  void mergeResult(const Shard&, Result* result) override { delete result; }
  Algo::Engine* createEngine(AlgoContext* c) override { return new Engine(c, this); }
};

// A traversal algorithm whose engine posts a pool job over the step's reads and then fails: the
// job goes on reading them, and the engine's context, after the run has stopped, as a region job
// that was already running does. Every read and the context must outlive it.
class JobFailAlgo : public Algo {
 public:
  class Engine : public Algo::Engine {
   public:
    using Algo::Engine::Engine;
    // The job uses this engine's members through `this`, so they must not be destroyed while it
    // runs. The future is not valid if no job was posted, and waiting on it then would be an
    // error.
    ~Engine() override {
      if (job_.valid()) job_.wait();
    }
    void process(uint32_t start, uint32_t end) override {
      ctx->readCache->getReads(start, end, 0, reads_);
      // Posts one job per engine; replacing job_ would lose track of the first one, and the
      // destructor could no longer wait for it.
      if (!job_.valid()) {
        thread_coop* pool = ctx->pool;
        job_ = pool->submit([this, pool] {
          // Waits until the pool is stopping, but for ten seconds at most, so the job ends even if
          // the stop never comes.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!pool->stopping() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          // Gives the failed run time to start tearing down before the reads are touched.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          // These accesses are the point of the job: each read and the engine's context must still
          // exist. The sum goes into a member so that the loads have a use.
          for (const Read* r : reads_) touched_ += r->pos + ctx->shard.start;
        });
      }
      // Thrown after the job is posted, so the failure travels up while the job still runs.
      throw std::runtime_error("JobFail: failing while a job reads the shard");
    }
    Algo::Result* end() override { return new Algo::Result; }

   private:
    std::list<Read*> reads_;
    std::future<void> job_;
    uint64_t touched_ = 0;
  };
  JobFailAlgo(AlgoContext* ctx, int, char** argv) : Algo(ctx, argv[0]) {}
  void mergeResult(const Shard&, Result* result) override { delete result; }
  Algo::Engine* createEngine(AlgoContext* c) override { return new Engine(c, this); }
};

// A variant caller that computes nothing: it emits the sites and reference stretches of a small
// text table through the caller base, so that headers, records, gVCF blocks, shard parts and
// partial-file merges are exercised through the real driver. Table lines, positions 1-based:
//   ref  CONTIG START END DEPTH PLOIDY L0,L1,...   reference stretch [START, END], gVCF mode only
//   call CONTIG POS REF ALT[,ALT] snp|indel GL...  site through the allele-count step
//   emit CONTIG POS REF ALT[,ALT] QUAL GL...       site emitted as given ("-" = dropped ALT)
// where each GL is "PLOIDY:v,v,..." in genotype order ("PLOIDY:" = no data).
const OptionDesc kCallerOptions[] = {
    {"table", 1, 0, "Site table"},
    {"sample", 1, 0, "Sample name (repeatable)"},
    {"emit_mode", 1, 0, "variant, confident, all or gvcf"},
    {"call_conf", 1, 0, "Call confidence"},
    {"emit_conf", 1, 0, "Emit confidence"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"gq_bands", 1, 0, "GQ bands"},
    {"annotation", 1, 0, "Annotations to add, or remove with a leading '!'"},
    {"no_annotations", 0, 0, "Switch every annotation off"},
    {"merge", 0, 0, "Join the partial outputs given after the output"},
    {nullptr, 0, 0, nullptr},
};

// The constructor parses the options and fills `tables`, which do not change afterwards, so
// engines look them up without a lock. Each engine turns the table entries of its step into
// records and blocks, or a merge run joins partial files in init instead.
class TestCaller : public VariantCallAlgo {
 public:
  struct Site {
    uint32_t pos;  // 0-based
    // True if quality and alleles go through calcAlleleFrequency; false if `qual` and the alleles
    // are emitted as read from the table.
    bool call;
    bool isSnp;
    double qual;
    Allele ref;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
  };
  struct RefStretch {
    uint32_t start, end;  // 0-based, end exclusive
    int depth;
    int ploidy;
    // Likelihoods of a single position, repeated for each base of the stretch when a block is
    // added.
    std::vector<double> lik;
  };
  struct ContigTable {
    std::vector<Site> sites;
    std::vector<RefStretch> stretches;
  };

  class Engine : public VariantCallAlgo::Engine {
   public:
    Engine(AlgoContext* c, TestCaller* a) : VariantCallAlgo::Engine(c, a), caller(a) {}

    // Handles [start, end) from left to right, filling the space between sites with reference
    // stretches. For a step [100, 200) and a site at 150, the stretches cover [100, 150) and [151,
    // 200) if the site gives a record, or [100, 150) and [150, 200) if not.
    void process(uint32_t start, uint32_t end) override {
      auto it = caller->tables.find(ctx->shard.contig);
      if (it == caller->tables.end()) return;
      const ContigTable& t = it->second;
      if (dbsnp) {
        dbsnp->advance(start, end);
        // Emptied first so that records of the previous step do not stay in the list.
        dbsnpRecords.clear();
        dbsnp->getRecords(start, end, dbsnpRecords);
      }
      // First position not yet covered. It never moves back: a second site at position 150 finds
      // it at 151, and the call for the gap returns at once.
      uint32_t cur = start;
      // The binary search relies on loadTable having sorted the sites by position.
      auto site = std::lower_bound(t.sites.begin(), t.sites.end(), start,
                                   [](const Site& s, uint32_t p) { return s.pos < p; });
      for (; site != t.sites.end() && site->pos < end; ++site) {
        addStretches(t, cur, site->pos);
        // A site that gives no record stays reference, covered by the stretches.
        if (emitSite(*site)) cur = std::max(cur, site->pos + 1);
        else cur = std::max(cur, site->pos);
      }
      addStretches(t, cur, end);
    }

   private:
    void addStretches(const ContigTable& t, uint32_t from, uint32_t to) {
      if (emitMode != kEmitGVCF || from >= to) return;
      // Finds the first stretch that ends after `from`. This needs ends in ascending order, which
      // holds because loadTable leaves the stretches sorted and without overlap. For [10, 20) and
      // [20, 30), from = 20 selects the second.
      auto first = std::lower_bound(t.stretches.begin(), t.stretches.end(), from,
                                    [](const RefStretch& r, uint32_t p) { return r.end <= p; });
      for (auto r = first; r != t.stretches.end() && r->start < to; ++r) {
        uint32_t lo = std::max(from, r->start), hi = std::min(to, r->end);
        if (lo >= hi) continue;
        bases.resize(hi - lo);
        if (ctx->reference->fetch(ctx->shard.contig, lo, hi, bases.data()) != static_cast<int>(hi - lo)) {
          throw std::runtime_error("TestCaller: reference too short for the table");
        }
        depths.assign(hi - lo, r->depth);
        lik.clear();
        // Lays the values out position after position: three bases with three likelihoods each
        // give nine entries.
        for (uint32_t p = lo; p < hi; ++p) lik.insert(lik.end(), r->lik.begin(), r->lik.end());
        addReferenceBlock(lo, hi, bases.data(), depths.data(), lik.data(), r->ploidy);
      }
    }

    // Works on copies, because the allele-count step takes these values by non-const reference
    // while the table is shared by all engines. Returns false if the site gave no record.
    bool emitSite(const Site& s) {
      std::vector<Allele> alts = s.alts;
      std::vector<GenotypeLikelihoods> gls = s.gls;
      // One entry per sample: samples the table line leaves out get an empty default, and surplus
      // ones are dropped.
      gls.resize(header->samples.size());
      double qual = s.qual;
      // For sites emitted as given, the first operand is false and the calculation is skipped.
      if (s.call && calcAlleleFrequency(alts, gls, qual, emitMode, s.isSnp, callConf, emitConf) == 0) return false;
      emitVariant(s.pos, s.ref, alts, &gls, nullptr, nullptr, nullptr, qual);
      return true;
    }

    TestCaller* caller;
    std::vector<char> bases;
    std::vector<int> depths;
    std::vector<double> lik;
  };

  TestCaller(AlgoContext* c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
    OptionParser parser(kCallerOptions);
    // Returns before an output is demanded, so help works without arguments.
    if (ctx->mode == kModeHelp) {
      parser.printUsage(stderr, "Options:");
      return;
    }
    addCommandLineHeader(argc, argv);
    int longIndex = 0, opt;
    // Only remembered during parsing, because a later merge option decides whether the table is
    // read at all.
    std::string table;
    while ((opt = parser.getopt(argc, argv, &longIndex)) != -1) {
      // Brings the short and long spellings to one name. Any other return value becomes an empty
      // string and ends in the invalid option error.
      std::string o = opt == 'd' ? "dbsnp" : opt == 0 ? kCallerOptions[longIndex].name : "";
      if (o == "table") table = optarg;
      else if (o == "sample") header.addSample(optarg);
      else if (o == "emit_mode") {
        emitMode = parseEmitMode(optarg);
        if (emitMode < 0) throw std::invalid_argument(name + ": invalid emit_mode " + optarg);
      } else if (o == "call_conf") callConf = atof(optarg);
      else if (o == "emit_conf") emitConf = atof(optarg);
      else if (o == "dbsnp") dbsnpPath = optarg;
      else if (o == "gq_bands") {
        if (!parseGQBands(gqBands, optarg)) throw std::invalid_argument(name + ": invalid gq_bands " + optarg);
      } else if (o == "annotation") {
        std::stringstream items(optarg);
        std::string item;
        // Items apply from left to right: "A,!B" adds A and then removes B.
        while (std::getline(items, item, ',')) {
          if (!item.empty() && item[0] == '!') removeAnnotation(item.c_str() + 1);
          else addAnnotation(item.c_str());
        }
      } else if (o == "no_annotations") annotationNames.clear();
      else if (o == "merge") merge = true;
      else throw std::invalid_argument(name + ": invalid option");
    }
    // The first argument after the options is the output; what follows it are the partial files.
    if (optind >= argc) throw std::invalid_argument(name + ": no output given");
    output = addVcfOutput(argv[optind++]);
    for (; optind < argc; ++optind) partials.push_back(argv[optind]);
    // A merge run supports the non-traversal mode and never loads a table; the other kind adds the
    // sharded mode.
    if (merge) {
      modeMask |= 1u << kModeNonTraversal;
    } else {
      modeMask |= 1u << kModeSharded;
      if (!table.empty()) loadTable(table);
    }
  }

  void init() override {
    // Stands in for the coverage annotator's definition, which annotations switched off
    // leave out, so that block records stay readable without warnings.
    if (emitMode == kEmitGVCF) header.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
    VariantCallAlgo::init();
    if (merge && ctx->mode == kModeNonTraversal) {
      std::vector<char*> argv;
      // mergePartialFiles wants an argv-style array, so these point straight into the strings of
      // `partials`, which must not change during the call.
      for (std::string& p : partials) argv.push_back(&p[0]);
      mergePartialFiles(static_cast<int>(argv.size()), argv.data());
    }
  }

  Algo::Engine* createEngine(AlgoContext* c) override { return new Engine(c, this); }

 private:
  // Gives allele text an address that stays valid as long as the algorithm. A vector could move
  // its strings when growing, and short strings keep their bytes inside the object.
  const char* keep(const std::string& text) {
    texts.push_back(text);
    return texts.back().c_str();
  }

  // "2:-1,0,-3" gives ploidy 2 and three values. "2:" gives ploidy 2 and no values, because
  // reading from the empty remainder fails at once. Text without a colon is refused.
  GenotypeLikelihoods parseGL(const std::string& text) {
    GenotypeLikelihoods g;
    size_t colon = text.find(':');
    if (colon == std::string::npos) throw std::invalid_argument(name + ": bad likelihoods " + text);
    g.ploidy = atoi(text.substr(0, colon).c_str());
    std::stringstream values(text.substr(colon + 1));
    std::string v;
    while (std::getline(values, v, ',')) g.log10Likelihoods.push_back(atof(v.c_str()));
    return g;
  }

  void loadTable(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument(name + ": cannot open table " + path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string kind, contig;
      // Skips blank lines, lines with a single word, and comments.
      if (!(f >> kind >> contig) || kind[0] == '#') continue;
      ContigTable& t = tables[contig];
      if (kind == "ref") {
        RefStretch r;
        std::string lik;
        f >> r.start >> r.end >> r.depth >> r.ploidy >> lik;
        // From 1-based inclusive to 0-based with exclusive end: 101 to 200 becomes [100, 200), so
        // only the start changes.
        --r.start;
        // The "0:" prefix is there just to satisfy parseGL; its ploidy is dropped, as the stretch
        // has read its own.
        r.lik = parseGL("0:" + lik).log10Likelihoods;
        t.stretches.push_back(r);
        continue;
      }
      Site s;
      std::string ref, alts, third, gl;
      f >> s.pos >> ref >> alts >> third;
      --s.pos;
      s.call = kind == "call";
      s.isSnp = third == "snp";
      // The fourth column after the kind is a type word for call lines and a quality for emit
      // lines, so it is converted only for the latter.
      s.qual = s.call ? 0 : atof(third.c_str());
      s.ref = Allele(keep(ref));
      std::stringstream altList(alts);
      std::string alt;
      while (std::getline(altList, alt, ',')) {
        Allele a(keep(alt));
        // Zero length marks a dropped ALT, which still keeps its place in the list so that the
        // genotype order holds.
        if (alt == "-") a.length = 0;
        s.alts.push_back(a);
      }
      while (f >> gl) s.gls.push_back(parseGL(gl));
      t.sites.push_back(s);
    }
    for (auto& kv : tables) {
      std::sort(kv.second.sites.begin(), kv.second.sites.end(),
                [](const Site& a, const Site& b) { return a.pos < b.pos; });
      // Stretches are looked up by position: sorted, and an overlapped one cut to its part
      // after the stretches before it.
      std::vector<RefStretch>& st = kv.second.stretches;
      // The stable sort keeps stretches with equal starts in table order, so the one listed first
      // keeps its full range.
      std::stable_sort(st.begin(), st.end(), [](const RefStretch& a, const RefStretch& b) { return a.start < b.start; });
      uint32_t covered = 0;
      std::vector<RefStretch> kept;
      // Example: [0, 100), [50, 150) and [60, 90) become [0, 100) and [100, 150); the third would
      // start at 150, past its end, and is left out.
      for (RefStretch r : st) {
        r.start = std::max(r.start, covered);
        if (r.start >= r.end) continue;
        covered = r.end;
        kept.push_back(r);
      }
      st.swap(kept);
    }
  }

  std::map<std::string, ContigTable> tables;
  std::deque<std::string> texts;  // allele bytes; a deque never moves them
  std::vector<std::string> partials;
  bool merge = false;
};

// These objects are constructed during static initialisation. TestAlgo is built under two names,
// and its messages print the name so that the instances can be told apart.
TemplateAlgoBuilder<TestAlgo> testAlgoBuilder("TestAlgo");
TemplateAlgoBuilder<TestCaller, false> testCallerBuilder("TestCaller");
TemplateAlgoBuilder<ShardFailAlgo, false> shardFailBuilder("ShardFail");
TemplateAlgoBuilder<JobFailAlgo, false> jobFailBuilder("JobFail");
TemplateAlgoBuilder<TestAlgo, false> hiddenAlgoBuilder("HiddenTestAlgo");
TemplateAlgoBuilder<TraversalOnlyAlgo> traversalOnlyBuilder("TraversalOnly");

}  // namespace
