// Kmer graphs of simulated regions against a build written here from the threading rules with
// plain strings and maps (no ids, no successor cache), compared by their dot text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "algo/assembler/kmergraph.h"
#include "assemblytestutil.h"
#include "readdata/read.h"

namespace {

using GRAPH::SeqKmerGraph;

// One input sequence. Positions are offsets into bases, which holds everything from the pointer up
// to stop, so start can be above 0 and the bases before it are still there when repeats are
// counted.
struct Seq {
  const char* sample;
  std::string name;
  std::string bases;  // from the sequence's bases pointer
  int start, stop, count;
  bool isRef;
};

struct Options {
  int k;
  uint32_t capacity;
  bool onlyExisting;
  bool allowRepeats;
};

// Returns the dot text, "null" for a refused reference, or "error: <message>".
std::string independentBuild(const std::vector<Seq>& input, const Options& o) {
  const int k = o.k;
  // Groups keep the order in which samples first appear, because vertex and edge numbers follow
  // the threading order and the dot text is compared exactly. Samples are matched by pointer, not
  // by characters. A sequence spanning fewer than k bases has no k-mer and is dropped here.
  std::vector<std::pair<const char*, std::vector<const Seq*>>> groups;
  for (const Seq& s : input) {
    if (s.stop - s.start < k) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& x) { return x.first == s.sample; });
    if (g == groups.end()) g = groups.insert(groups.end(), {s.sample, {}});
    g->second.push_back(&s);
  }
  // A k-mer counts as repeated when one sequence holds it twice; the same k-mer in two different
  // reads does not. The windows start at base 0 rather than at start. Only the first sequence,
  // which the test makes the reference, decides refRepeats.
  std::map<std::string, int> repeats;
  bool first = true, refRepeats = false;
  for (auto& g : groups)
    for (const Seq* s : g.second) {
      std::map<std::string, int> seen;
      for (int i = 0; i + k <= s->stop; ++i) ++seen[s->bases.substr(i, k)];
      for (auto& [km, n] : seen)
        if (n >= 2 && s->stop - k + 1 >= 2) ++repeats[km];
      if (first) refRepeats = !repeats.empty();
      first = false;
    }
  if (refRepeats && !o.allowRepeats) return "null";
  auto unique = [&](const std::string& km) { return repeats.count(km) == 0; };

  struct V {
    std::string kmer;
    int number;
    std::vector<int> in, out;
  };
  // mult is the total over all samples and current the part of the sample being threaded. kept
  // holds the largest counts inserted so far, at most capacity of them, and its smallest is
  // printed after the slash.
  struct E {
    int src, dst;
    int64_t mult;
    bool isRef;
    uint64_t current;
    std::multiset<uint64_t> kept;
  };
  std::vector<V> vs;
  std::vector<E> es;
  std::map<std::string, int> registered;
  std::string refSourceKmer;
  bool haveRefSource = false;
  auto text = [&](int v) { return "MV_" + std::to_string(vs[v].number) + "_" + vs[v].kmer; };
  auto newVertex = [&](const std::string& km) {
    vs.push_back({km, static_cast<int>(vs.size()), {}, {}});
    return static_cast<int>(vs.size()) - 1;
  };
  auto newEdge = [&](int a, int b, bool ref, int count) {
    // The creating count goes into kept as well as into current. An edge made with count 1 and
    // crossed three times in all in one sample has kept {1, 3} afterwards: capacity 1 leaves and
    // prints 3, capacity 2 prints 1.
    es.push_back({a, b, count, ref, static_cast<uint64_t>(count), {static_cast<uint64_t>(count)}});
    vs[a].out.push_back(static_cast<int>(es.size()) - 1);
    vs[b].in.push_back(static_cast<int>(es.size()) - 1);
  };
  for (auto& g : groups) {
    for (const Seq* s : g.second) {
      auto km = [&](int i) { return s->bases.substr(i, k); };
      int start = -1;
      if (s->isRef) {
        start = 0;
      } else {
        // The last window, at stop - k, is not tried as a start. A read of exactly k bases
        // therefore adds nothing, since start stays -1.
        for (int i = s->start; i < s->stop - k && start < 0; ++i)
          if (o.onlyExisting ? registered.count(km(i)) > 0 : unique(km(i))) start = i;
      }
      if (start < 0) continue;
      int cur;
      if (registered.count(km(start))) {
        cur = registered[km(start)];
      } else {
        cur = newVertex(km(start));
        if (unique(km(start))) registered[km(start)] = cur;
      }
      // The first k-mer also covers the k - 1 bases before its last one, so edges leading to it
      // get this sequence's count too. The walk goes back while there is exactly one incoming edge
      // and the bases agree: for ACGT it wants predecessors ending in G, then C, then A.
      int v = cur;
      for (int off = k - 2; off >= 0 && vs[v].in.size() == 1; --off) {
        E& e = es[vs[v].in[0]];
        if (vs[e.src].kmer.back() != km(start)[off]) break;
        e.mult += s->count;
        e.current += s->count;
        v = e.src;
      }
      for (int i = start + 1; i <= s->stop - k; ++i) {
        const std::string next = km(i);
        // Outgoing edges are searched before the map, so a repeated k-mer is followed when the
        // path already leads to it, though it is never registered.
        int found = -1;
        for (int ei : vs[cur].out)
          if (vs[es[ei].dst].kmer == next) {
            found = ei;
            break;
          }
        if (found >= 0) {
          es[found].mult += s->count;
          es[found].current += s->count;
          cur = es[found].dst;
          continue;
        }
        int to;
        bool ref = s->isRef;
        // Once the reference is threaded, its first k-mer is not joined from another path: a read
        // that runs into it gets a separate vertex. The check before registering then keeps the
        // map pointing at the earlier vertex.
        if (!(haveRefSource && next == refSourceKmer) && registered.count(next)) {
          to = registered[next];
          if (s->isRef) return "error: unique vertex merged into the reference graph " + text(cur) + " -> " + text(to);
          ref = false;
        } else {
          to = newVertex(next);
          if (unique(next) && !registered.count(next)) registered[next] = to;
        }
        newEdge(cur, to, ref, s->count);
        cur = to;
      }
      if (s->isRef) {
        if (haveRefSource) return "error: Found two refSources!";
        haveRefSource = true;
        refSourceKmer = km(start);
      }
    }
    // Runs after each sample over the whole graph, so an edge this sample never crossed gets a 0.
    // With capacity 2, kept {3, 5} takes in the 0 and drops it again; with capacity 3 the 0 stays
    // and is printed.
    for (E& e : es) {
      e.kept.insert(e.current);
      if (e.kept.size() > o.capacity) e.kept.erase(e.kept.begin());
      e.current = 0;
    }
  }
  std::set<int> marked;
  for (auto& [km, v] : registered) marked.insert(v);
  std::string out = "digraph assemblyGraphs {\n";
  for (const E& e : es) {
    out += "\t" + text(e.src) + " -> " + text(e.dst) + " [label=\"" + std::to_string(e.mult) + "/" +
           std::to_string(*e.kept.begin()) + "\"];\n";
    if (e.isRef) out += "\t" + text(e.src) + " -> " + text(e.dst) + " [color=red];\n";
  }
  for (size_t v = 0; v < vs.size(); ++v) {
    out += "\t" + text(static_cast<int>(v)) + " [label=\"" +
           (vs[v].in.empty() ? vs[v].kmer : std::string(1, vs[v].kmer.back()));
    if (marked.count(static_cast<int>(v))) out += '+';
    out += "\",shape=box]\n";
  }
  return out + "}\n";
}

// One generator feeds every draw, so a case depends on the seed and on the order of all draws
// before it. Adding or moving a call changes the cases that follow.
class Simulator {
 public:
  explicit Simulator(uint32_t seed) : rng_(seed) {}
  int uni(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double real() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  std::string randomBases(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[uni(0, 3)];
    return s;
  }
  // A copy with a few SNPs and short indels.
  std::string mutate(const std::string& s) {
    std::string m = s;
    for (int v = uni(1, 4); v > 0; --v) {
      // Base 0 is left alone, and stopping 10 before the end means an erase of up to 6 bases stays
      // inside the string.
      int p = uni(1, static_cast<int>(m.size()) - 10);
      switch (uni(0, 2)) {
        case 0: m[p] = "ACGT"[(std::string("ACGT").find(m[p]) + uni(1, 3)) % 4]; break;
        case 1: m.insert(p, randomBases(uni(1, 6))); break;
        default: m.erase(p, uni(1, 6));
      }
    }
    return m;
  }
  // A read from hap with sequencing errors, no-calls, low qualities and the odd lower-case base.
  void read(const std::string& hap, std::string& bases, std::vector<uint8_t>& quals) {
    int len = std::min(uni(30, 150), static_cast<int>(hap.size()));
    int pos = uni(0, static_cast<int>(hap.size()) - len);
    bases = hap.substr(pos, len);
    quals.assign(len, 30);
    for (int i = 0; i < len; ++i) {
      double r = real();
      if (r < 0.01) bases[i] = "ACGT"[uni(0, 3)];
      else if (r < 0.015) bases[i] = 'N';
      else if (r < 0.017) bases[i] = static_cast<char>(std::tolower(bases[i]));
      // 0 to 9 is below the minBaseQuality of 10 that the test sets.
      if (real() < 0.03) quals[i] = static_cast<uint8_t>(uni(0, 9));
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(KmerGraphSimulated, EqualsAnIndependentBuild) {
  Simulator sim(28);
  const char* samples[] = {"S1", "S2", "S3"};
  int built = 0, refused = 0;
  for (int iter = 0; iter < 500; ++iter) {
    std::string ref = sim.randomBases(sim.uni(100, 500));
    Options o{sim.uni(10, 31), static_cast<uint32_t>(sim.uni(1, 3)), sim.uni(0, 1) == 1, false};
    if (sim.uni(0, 9) == 0) {  // a repeated stretch in the reference
      // The 35 copied bases are longer than the largest k, 31, so at least 5 k-mers repeat. The
      // copy may run past a short reference and lengthen it: 100 bases with p = 60 become 135.
      int p = sim.uni(0, 60);
      ref.replace(p + 40, 35, ref.substr(p, 35));
      o.allowRepeats = sim.uni(0, 1) == 1;
    }
    std::vector<std::string> haps = {ref, sim.mutate(ref), sim.mutate(ref)};
    const int nSamples = sim.uni(1, 3);

    KMerFactory factory;
    KmerGraphBuilder b(o.k, o.capacity, &factory, o.allowRepeats, o.onlyExisting);
    // Up to 3 below k, so that runs too short for a k-mer can reach both builds.
    b.input.minKmerSize = std::max(1, o.k - sim.uni(0, 3));
    b.input.minBaseQuality = 10;
    b.input.addSequence("ref", "XXX_UNNAMED_XXX", ref.c_str(), 0, static_cast<int>(ref.size()), 1, true);
    std::string allele = haps[1];
    if (sim.uni(0, 1))
      b.input.addSequence("activeAllele", "XXX_UNNAMED_XXX", allele.c_str(), 0, static_cast<int>(allele.size()), 1000, false);
    const int nReads = sim.uni(5, 60);
    // Sized before the loop so that the strings and quality arrays do not move while pointers into
    // them are in use.
    std::vector<std::string> readBases(nReads);
    std::vector<std::vector<uint8_t>> readQuals(nReads);
    for (int r = 0; r < nReads; ++r) {
      sim.read(haps[sim.uni(0, 2)], readBases[r], readQuals[r]);
      Read read;
      read.basesPtr = readBases[r].c_str();
      read.length = static_cast<int32_t>(readBases[r].size());
      read.name = "read";
      size_t before = b.input.sequences.size();
      int s0 = sim.uni(0, 5);
      b.input.addReadRuns(read, s0, read.length, readQuals[r].data());
      const char* sample = samples[sim.uni(0, nSamples - 1)];
      for (size_t i = before; i < b.input.sequences.size(); ++i) b.input.sequences[i].sample = sample;
    }
    std::vector<Seq> seqs;
    for (const KmerSequence& s : b.input.sequences)
      seqs.push_back({s.sample, s.name, std::string(s.bases, s.stop), s.start, s.stop, s.count, s.isReference});

    std::string expected = independentBuild(seqs, o), actual;
    int32_t counter = 0;
    try {
      std::unique_ptr<SeqKmerGraph> g(SeqKmerGraph::build(b, &counter, 0));
      if (g) {
        std::ostringstream os;
        GRAPH::writeDot(*g, os, 0, true);
        actual = os.str();
        ++built;
      } else {
        actual = "null";
        ++refused;
      }
    } catch (const std::runtime_error& e) {
      actual = std::string("error: ") + e.what();
      if (expected.rfind("error: Found two", 0) == 0) actual = actual.substr(0, expected.size());
    }
    ASSERT_EQ(expected, actual) << "iteration " << iter << " k=" << o.k;
  }
  // Equal texts alone would also pass if nearly every graph were refused, so both outcomes must
  // occur. About 50 of the 500 references get a planted repeat and half of these disallow it,
  // which gives roughly 25 refusals.
  EXPECT_GT(built, 400);
  EXPECT_GT(refused, 0);
}

TEST(KmerGraphSimulated, ThreadingDumpsAreValidGraphviz) {
  Simulator sim(7);
  std::string ref = sim.randomBases(120);
  std::string alt = sim.mutate(ref);
  KMerFactory factory;
  KmerGraphBuilder b(12, 1, &factory, false, false);
  b.input.minKmerSize = 12;
  b.input.addSequence("ref", "XXX_UNNAMED_XXX", ref.c_str(), 0, 120, 1, true);
  std::vector<std::string> reads;
  for (int i = 0; i < 6; ++i) reads.push_back((i % 2 ? alt : ref).substr(i * 7, 60));
  for (const std::string& r : reads)
    b.input.addSequence("r", "S1", r.c_str(), 0, static_cast<int>(r.size()), 1, false);
  int32_t counter = 0;
  asmtest::StderrCapture err;
  std::unique_ptr<SeqKmerGraph> g(SeqKmerGraph::build(b, &counter, 0x20));
  std::string out = err.finish();
  ASSERT_TRUE(g);
  // One dump per sequence: a title line, then the graph.
  std::vector<std::string> dumps;
  size_t pos = 0;
  for (int i = 0; i < 7; ++i) {
    std::string title = "threading_12." + std::to_string(i) + (i == 0 ? ".XXX_UNNAMED_XXX.ref_0_120.dot\n" : ".S1.r_0_60.dot\n");
    ASSERT_EQ(title, out.substr(pos, title.size()));
    pos += title.size();
    size_t end = out.find("}\n", pos) + 2;
    dumps.push_back(out.substr(pos, end - pos));
    pos = end;
  }
  EXPECT_EQ(out.size(), pos);
  for (const std::string& d : dumps) {
    size_t vertices = 0, edges = 0;
    // Starts after the digraph line and stops at the final newline. Red reference lines contain
    // the arrow too and count as edges.
    for (size_t p = d.find('\n'); p != std::string::npos && p + 1 < d.size(); p = d.find('\n', p + 1)) {
      std::string line = d.substr(p + 1, d.find('\n', p + 1) - p - 1);
      if (line.find(" -> ") != std::string::npos) ++edges;
      else if (line.find("shape=box") != std::string::npos) ++vertices;
    }
    asmtest::expectValidDot(d, vertices, edges);
  }
  // The finished graph, with its '+' marks and dotted prunable edges.
  std::ostringstream fin;
  GRAPH::writeDot(*g, fin, 2, true);
  // Each reference edge adds a second line to the dot text, so the expected edge count is the
  // graph's own plus these.
  size_t refEdges = 0;
  for (auto [it, end] = g->edgeRange(); it != end; ++it) refEdges += g->edgeData(*it).isRef;
  EXPECT_NE(std::string::npos, fin.str().find("+\",shape=box]"));
  EXPECT_NE(std::string::npos, fin.str().find("style=dotted,color=grey,"));
  asmtest::expectValidDot(fin.str(), g->numVertices(), g->numEdges() + refEdges);
}

}  // namespace
