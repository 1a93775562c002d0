/*
 * Checks the assembler's data model on small inputs built by hand, from the graph up to the set of
 * assembled haplotypes. The graph tests cover edge merging, reference ends, cycles, DOT text and
 * the node allocator beneath. The haplotype tests turn a CIGAR plus bases into events against a
 * shared 30-base reference and pin the printed form. The result set tests follow ownership:
 * results are handed over as raw pointers, haplotypes are copied, and clear or the destructor
 * releases both. Many expectations compare exact text, so a change of wording or number format in
 * the tested code shows up here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/graph.h"
#include "algo/assembler/haplotype.h"
#include "assemblytestutil.h"

namespace {

using GRAPH::MultiSampleEdge;
using GRAPH::SeqGraph;
using GRAPH::SimpleEdge;
using asmtest::addSeqVertex;
using asmtest::parseCigar;

// Renders the graph to a string so that whole DOT texts can be compared; header = false drops the
// opening and closing lines.
std::string dot(const SeqGraph& g, int pruneFactor, bool header = true) {
  std::ostringstream os;
  GRAPH::writeDot(g, os, pruneFactor, header);
  return os.str();
}

TEST(AssemblyGraph, AddEdgeMergesParallelEdgesWithoutMarkingVertices) {
  SeqGraph g(5, nullptr);
  auto a = addSeqVertex(g, "A"), b = addSeqVertex(g, "C");
  auto e1 = g.addEdge(a, b, SimpleEdge(false, 3));
  // The second call finds the a-to-b edge and folds into it: multiplicity 3 + 2 = 5, and the
  // reference flag is set if either edge had it. The vertices are left alone on this path.
  auto e2 = g.addEdge(a, b, SimpleEdge(true, 2));
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(1u, g.numEdges());
  EXPECT_EQ(5, g.edgeData(e1).multiplicity);
  EXPECT_TRUE(g.edgeData(e1).isRef);
  EXPECT_FALSE(g.data(a).isRef);
  EXPECT_FALSE(g.data(b).isRef);
  // A new reference edge marks both of its vertices.
  auto c = addSeqVertex(g, "G");
  g.addEdge(b, c, SimpleEdge(true, 1));
  EXPECT_TRUE(g.data(b).isRef && g.data(c).isRef);
}

TEST(AssemblyGraph, ReferenceEndsAndOrphans) {
  SeqGraph one(3, nullptr);
  // A lone vertex has no edges to tell its role, yet it counts as both reference source and sink
  // and must survive the orphan sweep.
  auto v = addSeqVertex(one, "ACG");
  EXPECT_EQ(v, one.findReferenceSource());
  EXPECT_EQ(v, one.findReferenceSink());
  one.removeSingletonOrphanVertices();
  EXPECT_EQ(1u, one.numVertices());

  // Found by reference edges, then by the recorded vertices; orphans other than the recorded
  // source go.
  SeqGraph g(3, nullptr);
  auto lone = addSeqVertex(g, "T");
  auto a = addSeqVertex(g, "A"), b = addSeqVertex(g, "C"), c = addSeqVertex(g, "G");
  g.addEdge(a, b, SimpleEdge(true, 1));
  g.addEdge(b, c, SimpleEdge(true, 1));
  EXPECT_EQ(a, g.findReferenceSource());
  EXPECT_EQ(c, g.findReferenceSink());
  // A recorded source wins over the one derived from edges, which would still be a.
  g.refSource = lone;
  EXPECT_EQ(lone, g.findReferenceSource());
  auto lone2 = addSeqVertex(g, "TT");
  g.removeSingletonOrphanVertices();
  // Of five vertices only lone2 goes: a, b and c have edges, and lone is kept as the recorded
  // source.
  EXPECT_EQ(4u, g.numVertices());
  EXPECT_FALSE(g.removeVertex(SeqGraph::nullVertex()));
  EXPECT_TRUE(g.removeVertex(lone));
  // The lookup does not fall back to a when the recorded vertex has been removed.
  EXPECT_EQ(SeqGraph::nullVertex(), g.findReferenceSource());  // recorded but gone
  (void)lone2;
  // Removing a vertex takes its edges along.
  EXPECT_TRUE(g.removeVertex(b));
  // b was an end of both edges, so the graph loses both and a is left without an outgoing one.
  EXPECT_EQ(0u, g.numEdges());
  EXPECT_EQ(0u, g.outDegree(a));
}

TEST(AssemblyGraph, HasCycle) {
  struct Case {
    const char* name;
    // Pairs of source and target indices into the four vertices made for each case; vertices not
    // named stay isolated.
    std::vector<std::pair<int, int>> edges;
    bool cycle;
  } cases[] = {
      {"self-loop", {{0, 0}}, true},
      {"two-vertex cycle", {{0, 1}, {1, 0}}, true},
      {"diamond", {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, false},
      {"cycle behind a chain", {{0, 1}, {1, 2}, {2, 3}, {3, 1}}, true},
      {"chain", {{0, 1}, {1, 2}, {2, 3}}, false},
  };
  for (const Case& c : cases) {
    SeqGraph g(1, nullptr);
    std::vector<SeqGraph::vertex> v;
    for (int i = 0; i < 4; ++i) v.push_back(addSeqVertex(g, "A"));
    for (auto [s, t] : c.edges) g.addEdge(v[s], v[t], SimpleEdge(false, 1));
    EXPECT_EQ(c.cycle, g.hasCycle()) << c.name;
  }
  // Deep graphs do not exhaust the stack.
  SeqGraph deep(1, nullptr);
  auto prev = addSeqVertex(deep, "A");
  // Builds a chain of 200001 vertices, which a search recursing once per vertex could not be
  // relied on to survive.
  for (int i = 0; i < 200000; ++i) {
    auto v = deep.addVertex();
    deep.addEdge(prev, v, SimpleEdge(false, 1));
    prev = v;
  }
  EXPECT_FALSE(deep.hasCycle());
}

TEST(AssemblyGraph, DotTextMarksPrunableAndReferenceEdges) {
  // The graph numbers its vertices from this outside counter and advances it: four vertices take 7
  // to 10 and leave 11.
  int counter = 7;
  SeqGraph g(3, &counter);
  auto a = addSeqVertex(g, "ACG"), b = addSeqVertex(g, "T"), c = addSeqVertex(g, "GA"),
       d = addSeqVertex(g, "");
  // The info text is added to the label, giving GA+, but not to the node name SV_9_GA.
  g.data(c).info = '+';
  // With a prune factor of 2 the multiplicities sit around the limits: 1 and 2 are drawn dotted,
  // while 3 and 0 are not. The reference edge gets a second, red line.
  g.addEdge(a, b, SimpleEdge(true, 3));
  g.addEdge(a, c, SimpleEdge(false, 2));
  g.addEdge(b, d, SimpleEdge(false, 1));
  g.addEdge(c, d, SimpleEdge(false, 0));
  EXPECT_EQ(11, counter);
  const std::string expected =
      "digraph assemblyGraphs {\n"
      "\tSV_7_ACG -> SV_8_T [label=\"3\"];\n"
      "\tSV_7_ACG -> SV_8_T [color=red];\n"
      "\tSV_7_ACG -> SV_9_GA [style=dotted,color=grey,label=\"2\"];\n"
      "\tSV_8_T -> SV_10_ [style=dotted,color=grey,label=\"1\"];\n"
      "\tSV_9_GA -> SV_10_ [label=\"0\"];\n"
      "\tSV_7_ACG [label=\"ACG\",shape=box]\n"
      "\tSV_8_T [label=\"T\",shape=box]\n"
      "\tSV_9_GA [label=\"GA+\",shape=box]\n"
      "\tSV_10_ [label=\"\",shape=box]\n"
      "}\n";
  EXPECT_EQ(expected, dot(g, 2));
  // The opening line is 25 characters with its newline and the closing brace with its newline is
  // 2, so 27 characters go in all.
  EXPECT_EQ(expected.substr(25, expected.size() - 27), dot(g, 2, false));
  // Four nodes but five edge lines, because the reference edge is written twice.
  asmtest::expectValidDot(dot(g, 2), 4, 5);
}

TEST(AssemblyGraph, EdgeTextsAndRefusals) {
  EXPECT_EQ("7/7", MultiSampleEdge(false, 7, 1).toString());
  MultiSampleEdge e(false, 5, 2);
  // The capacity of 2 keeps both sample counts, 5 from the constructor and 9 from the flush. The
  // text shows the total, 12, and then the smaller of the two kept counts.
  e.multiplicity = 12;
  e.currentSingleSampleMultiplicity = 9;
  e.flushSingleSampleMultiplicity();  // {5, 9}
  EXPECT_EQ("12/5", e.toString());
  EXPECT_EQ("4", SimpleEdge(false, 4).toString());
  try {
    MultiSampleEdge bad(false, 1, 0);
    // FAIL records the failure and returns from the test, so a constructor that does not throw
    // cannot slip through.
    FAIL();
  } catch (const std::runtime_error& x) {
    EXPECT_STREQ("singleSampleCapacity <= 0", x.what());
  }
  try {
    SeqGraph bad(0, nullptr);
    FAIL();
  } catch (const std::runtime_error& x) {
    EXPECT_STREQ("kmerSize must >= 1", x.what());
  }
}

// The reference haplotype used by the event tests: 30 bases from position 1000 on chr1.
struct EventFixture {
  // Must stay declared before ref, whose initializer reads it: members are initialized in order of
  // declaration.
  std::string refBases = "ACGTACGTTAGGCATCGATCCGATGCATGC";
  Haplotype ref{refBases.c_str(), refBases.size(), true};
  EventFixture() {
    ref.location = {0, 1000, 1030, "chr1"};
  }
};

// Graph nodes come from per-thread free lists: a freed node is the next one of its size class
// taken on the thread that freed it, whichever thread carved it; nodes are 16-byte aligned and
// never overlap while taken.
TEST(AssemblyGraph, NodeArenaReusesFreedNodesBySize) {
  GRAPH::NodeArena& arena = GRAPH::NodeArena::local();
  void* a = arena.take(24);
  void* b = arena.take(32);  // the same 32-byte class
  void* c = arena.take(100);
  EXPECT_NE(a, b);
  // Addresses at least 32 bytes apart show that two nodes of this class do not overlap, in
  // whichever order they were carved.
  EXPECT_GE(std::abs(static_cast<char*>(a) - static_cast<char*>(b)), 32);
  for (void* p : {a, b, c}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  arena.give(a, 24);
  // 17 bytes round up to the same 32-byte class as 24, so the node just freed comes back.
  EXPECT_EQ(arena.take(17), a);
  // Written by the thread and read only after join, which orders the two accesses without a lock.
  void* other = nullptr;
  std::thread([&] {
    GRAPH::NodeArena& mine = GRAPH::NodeArena::local();
    mine.give(c, 100);  // carved here, freed there: that thread's lists take it
    // Sizes 100 and 112 share a class, so this thread gets back the node it was just given.
    other = mine.take(112);
  }).join();
  EXPECT_EQ(other, c);
  EXPECT_NE(arena.take(100), c);
  // A graph built and dropped over and over reuses its nodes.
  for (int round = 0; round < 3; ++round) {
    // Destroyed at the end of each round, so later rounds build on nodes already used; the counts
    // check that nothing stale shows through.
    SeqGraph g(10, nullptr);
    SeqGraph::vertex prev = addSeqVertex(g, "A");
    for (int i = 0; i < 1000; ++i) {
      SeqGraph::vertex v = addSeqVertex(g, "C");
      g.addEdge(prev, v, SimpleEdge(false, 1));
      prev = v;
    }
    EXPECT_EQ(g.numVertices(), 1001u);
    EXPECT_EQ(g.numEdges(), 1000u);
  }
}

TEST(HaplotypeEvents, ExtractedFromCigarAndBases) {
  EventFixture f;
  struct Case {
    const char* name;
    int offset;  // haplotype start - reference start
    const char* cigar;
    std::string bases;
    // The types seen in the cases are 0 for a substitution, 1 for an insertion and 2 for a
    // deletion. Offset and length select the alternative bases in the haplotype. An indel includes
    // the base before it: 5M2I5M gives 1004-1005 with the three bases ATT from offset 4, and
    // 5M3D5M gives 1004-1008 with one base. Indels at either end of the CIGAR give no event.
    // Soft-clipped bases advance the haplotype only, so with 3S4M starting at 1002 the mismatch at
    // 1004 has offset 3 + 2 = 5.
    std::vector<std::tuple<int, int, int, int, int>> events;  // type, start, end, offset, length
  } cases[] = {
      {"identical", 0, "30M", f.refBases, {}},
      {"one SNP", 5, "10M", "CGTGAGGCAT", {{0, 1008, 1009, 3, 1}}},
      {"insertion", 0, "5M2I5M", "ACGTATTCGTTA", {{1, 1004, 1005, 4, 3}}},
      {"insertion first", 0, "2I10M", "TTACGTACGTTA", {}},
      {"insertion last", 0, "10M2I", "ACGTACGTTATT", {}},
      {"deletion", 0, "5M3D5M", "ACGTATAGGC", {{2, 1004, 1008, 4, 1}}},
      {"deletion first", 0, "3D5M", "TACGT", {}},
      {"soft clip shifts", 2, "3S4M", "GGGGTTC", {{0, 1004, 1005, 5, 1}}},
      {"SNPs in order", 0, "4M", "TCGA", {{0, 1000, 1001, 0, 1}, {0, 1003, 1004, 3, 1}}},
      {"case counts", 0, "4M", "aCGT", {{0, 1000, 1001, 0, 1}}},
  };
  for (const Case& c : cases) {
    Haplotype h(c.bases.c_str(), c.bases.size());
    // The end is a fixed 10 past the start whatever the CIGAR spans, so the expected events rest
    // on the start and the CIGAR.
    h.location = {0, 1000 + c.offset, 1000 + c.offset + 10, "chr1"};
    h.cigar = parseCigar(c.cigar);
    EventMap events;
    Haplotype::extractEvents(h, f.ref, events);
    // An assertion that stops the test, because the loop below indexes the expected list by the
    // actual size.
    ASSERT_EQ(c.events.size(), events.size()) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      auto [type, start, end, offset, length] = c.events[i];
      EXPECT_EQ(type, events[i].type) << c.name;
      EXPECT_EQ(start, events[i].location.start) << c.name;
      EXPECT_EQ(end, events[i].location.end) << c.name;
      EXPECT_EQ(static_cast<uint32_t>(offset), events[i].offset) << c.name;
      EXPECT_EQ(static_cast<uint32_t>(length), events[i].length) << c.name;
      // Events point back at the haplotype instead of copying it, so h has to outlive them.
      EXPECT_EQ(&h, events[i].haplotype);
      EXPECT_STREQ("chr1", events[i].location.contigName);
    }
  }
  // A CIGAR that runs past the reference is refused before anything is read.
  Haplotype h(f.refBases.c_str(), 30);
  // Starting 10 bases into the 30-base reference, 30M would need 40 bases.
  h.location.start = 1010;
  h.cigar = parseCigar("30M");
  EventMap events;
  EXPECT_THROW(Haplotype::extractEvents(h, f.ref, events), std::runtime_error);
  EXPECT_TRUE(events.empty());
}

TEST(HaplotypeText, FormatsLocationScoreAndEvents) {
  Haplotype h("ACGT", 4, true);
  h.location = {0, 100, 104, "chr1"};
  h.score = -1.5;
  h.cigar = parseCigar("4M");
  EXPECT_EQ("bases=ACGT,len=4,GenomeLoc=chr1:100-104,isRef=t,score=-1500*.001,cigar=4M", h.toString());
  Haplotype u("AC", 2);
  // Scores print in whole thousandths, with halves rounded away from zero: 0.0015 is 1.5
  // thousandths and prints as 2, and its negative prints as -2.
  struct {
    double score;
    const char* text;
  } scores[] = {{0.0015, "score=2*.001"}, {-0.0015, "score=-2*.001"}, {0, "score=0*.001"}};
  for (auto& s : scores) {
    u.score = s.score;
    EXPECT_EQ("bases=AC,len=2,GenomeLoc=unmapped,isRef=f," + std::string(s.text) + ",cigar=",
              u.toString());
  }
  GenomeLoc byContent;
  byContent.contigName = "";
  EXPECT_EQ("unmapped", byContent.toString());

  EventFixture f;
  Haplotype alt("ACGTATTCGTTA", 12);
  alt.location = {0, 1000, 1010, "chr1"};
  alt.cigar = parseCigar("5M2I5M");
  // The first four reference bases unchanged, which gives the empty event list.
  Haplotype same(f.refBases.c_str(), 4);
  same.location = {0, 1000, 1004, "chr1"};
  same.cigar = parseCigar("4M");
  char* buf = nullptr;
  size_t len = 0;
  // The stream allocates buf itself; buf and len are dependable only after a flush or fclose, and
  // the buffer is released with free.
  FILE* mem = open_memstream(&buf, &len);
  Haplotype::printWithEvents(mem, alt, f.ref);
  fputc('|', mem);
  Haplotype::printWithEvents(mem, same, f.ref);
  fclose(mem);
  EXPECT_EQ(alt.toString() + ",events=EventMap{chr1:1004-1005/ATT,}|" + same.toString() +
                ",events=EventMap{}",
            std::string(buf, len));
  free(buf);
}

// A sequence graph of kmer size k with one vertex, so results can be told apart by kmer size.
GRAPH::SeqGraph* graphOf(int k) {
  auto* g = new GRAPH::SeqGraph(k, nullptr);
  addSeqVertex(*g, "ACGT");
  return g;
}

TEST(AssemblyResultSet, FilesResultsByKmerSize) {
  AssemblyResultSet set;
  auto* r10 = new AssemblyResult(2, graphOf(10));
  EXPECT_TRUE(set.addAssemblyResult(r10));
  // Adding the same object again is harmless and returns false; a different object with the same
  // kmer size throws.
  EXPECT_FALSE(set.addAssemblyResult(r10));
  // Lives on the stack, which works because the set refuses it and so never takes ownership.
  AssemblyResult other(2, graphOf(10));
  try {
    set.addAssemblyResult(&other);
    FAIL();
  } catch (const std::exception& x) {
    EXPECT_STREQ("a different assembly result with the same kmerSize was already added", x.what());
  }
  // A result without a graph is filed under kmer size -1, so a second one collides just as two
  // graphs of equal size do.
  auto* none = new AssemblyResult(0, nullptr);
  EXPECT_TRUE(set.addAssemblyResult(none));
  AssemblyResult none2(0, nullptr);
  EXPECT_THROW(set.addAssemblyResult(&none2), std::exception);
  EXPECT_EQ((std::set<int>{-1, 10}), set.kmerSizes);
  try {
    set.addAssemblyResult(nullptr);
    FAIL();
  } catch (const std::exception& x) {
    EXPECT_STREQ("NULL AssemblyResult", x.what());
  }
  try {
    // Only some statuses may come without a graph: 0 was accepted above, while 1 throws in the
    // constructor.
    AssemblyResult bad(1, nullptr);
    FAIL();
  } catch (const std::exception& x) {
    EXPECT_STREQ("graph is NULL, status is 1", x.what());
  }
}

TEST(AssemblyResultSet, KeepsOneCopyPerDistinctHaplotype) {
  // Held by pointer so that the reset at the end runs the destructor inside the test.
  auto set = std::make_unique<AssemblyResultSet>();
  std::string refBases = "ACGTACGT", altBases = "ACGAACGT";
  Haplotype ref(refBases.c_str(), 8, true), alt(altBases.c_str(), 8);
  ref.location = {0, 10, 18, "chr2"};
  ref.cigar = parseCigar("8M");
  EXPECT_TRUE(set->addHaplotype(&ref));
  EXPECT_TRUE(set->addHaplotypeWithResult(&alt, new AssemblyResult(2, graphOf(25))));
  EXPECT_TRUE(set->variationPresent);
  ASSERT_EQ(2u, set->haplotypes.size());
  EXPECT_EQ(set->haplotypes[0], set->refHaplotype);
  EXPECT_NE(&ref, set->refHaplotype);  // a private copy
  // The bases are copied too, so the caller's haplotype can go away without affecting the set.
  EXPECT_NE(ref.bases, set->refHaplotype->bases);
  EXPECT_EQ(ref.toString(), set->refHaplotype->toString());

  // Equal bases are the same entry whatever else differs.
  Haplotype again(altBases.c_str(), 8, true);
  again.location = {1, 5, 13, "chr3"};
  again.score = -3;
  EXPECT_FALSE(set->addHaplotype(&again));
  asmtest::StderrCapture err;
  auto* r25 = set->results.at(25);
  EXPECT_FALSE(set->addHaplotypeWithResult(&again, r25));
  EXPECT_EQ("SW Error: this haplo has already been added\n", err.finish());
  EXPECT_EQ(2u, set->haplotypes.size());
  EXPECT_FALSE(set->haplotypes[1]->isReference);

  // A second reference with other bases is listed but does not become the reference.
  std::string ref2Bases = "ACGTACGG";
  // Differs from the first reference in its last base, so it counts as a distinct haplotype.
  Haplotype ref2(ref2Bases.c_str(), 8, true);
  EXPECT_TRUE(set->addHaplotype(&ref2));
  EXPECT_EQ(set->haplotypes[0], set->refHaplotype);
  EXPECT_EQ(3u, set->haplotypes.size());

  try {
    set->addHaplotypeWithResult(nullptr, r25);
    FAIL();
  } catch (const std::exception& x) {
    EXPECT_STREQ("input haplotype == NULL", x.what());
  }
  try {
    set->addHaplotypeWithResult(&alt, nullptr);
    FAIL();
  } catch (const std::exception& x) {
    EXPECT_STREQ("input assembly result == NULL", x.what());
  }
  EXPECT_THROW(set->addHaplotype(nullptr), std::exception);

  // clear releases everything (the leak checker of the sanitizer build sees every copy and
  // graph go) and leaves a usable set; the destructor releases what was added afterwards.
  set->clear();
  EXPECT_TRUE(set->haplotypes.empty() && set->results.empty() && !set->refHaplotype);
  EXPECT_FALSE(set->variationPresent);
  // A new result is needed here: clear has released the one r25 points at.
  EXPECT_TRUE(set->addHaplotypeWithResult(&alt, new AssemblyResult(2, graphOf(25))));
  set.reset();
}

TEST(AssemblyResultSet, CopyBases) {
  char* two = copyBases("ACGT", 2);
  // Compares three bytes so that the terminator written after the two requested bases is checked
  // as well.
  EXPECT_EQ(0, std::memcmp(two, "AC\0", 3));
  delete[] two;
  // Even a length of 0 allocates one byte for the terminator, and it still has to be released with
  // delete[].
  char* none = copyBases("ACGT", 0);
  EXPECT_EQ('\0', none[0]);
  delete[] none;
  char* shortSource = copyBases("AC\0GT", 5);
  // Copying stops at the zero byte inside the source and the rest is filled with zeros: G and T do
  // not appear, and 5 + 1 bytes are defined.
  EXPECT_EQ(0, std::memcmp(shortSource, "AC\0\0\0\0", 6));
  delete[] shortSource;
}

}  // namespace
