/*
 * Turns a region's reads into candidate haplotypes aligned to the reference. addReads gathers the
 * sequences, and assemble then tries the kmer sizes, each giving a kmer graph that becomes a
 * cleaned sequence graph with a status. Graphs of status 2 that still spell the reference go on to
 * the path search, whose haplotypes are aligned and filed in the result set together with the
 * result they came from. An exception in one kmer size or one graph is swallowed, so the others
 * still count. The vertex counters and the alignment scratch block are members carried from call
 * to call, so calls on one object must not overlap.
 */
#include "algo/assembler/readthreadingassembler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/kmerfactory.h"
#include "algo/assembler/seqgraphclean.h"
#include "algo/assembler/seqgraphutil.h"
#include "base/logger.h"
#include "base/profile.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;

namespace {

// Sequences are grouped by sample pointer, so the reference and the given alleles share one group
// by using this same array.
const char kUnnamedSample[] = "XXX_UNNAMED_XXX";

// Made before main, like every module's named logger.
const Logger logger("HCAssembler");

const Logger& assemblerLogger() { return logger; }

// Returns a pointer into the read's own header data or to the shared placeholder, so there is
// nothing to free.
const char* sampleOf(const Read& read) {
  if (auto* br = dynamic_cast<const BAMRead*>(&read); br && br->readGroup && br->readGroup->sample)
    return br->readGroup->sample;
  return kmerGraphNoSample;
}

}  // namespace

ReadThreadingAssembler::~ReadThreadingAssembler() { std::free(scratchBlock); }

// Exceptions caught per kmer size and per graph end here; with debug at 0 they leave no trace.
void ReadThreadingAssembler::logSwallowed(const std::exception& e) const {
  if (debug == 0) return;
  // Logged whatever the logger's level: the caller asked for debugging.
  assemblerLogger().engine->write(0, e.what(), assemblerLogger().tag);
}

template <typename G>
void ReadThreadingAssembler::printGraph(const G& graph, const std::string& name) const {
  if (!(debug & 4)) return;
  std::cerr << name << '\n';
  GRAPH::writeDot(graph, std::cerr, pruneFactor, true);
  std::cerr.flush();
}

// The template body lives in this source file, so the graph types it serves are instantiated here
// by name.
template void ReadThreadingAssembler::printGraph(const SeqGraph&, const std::string&) const;
template void ReadThreadingAssembler::printGraph(const SeqKmerGraph&, const std::string&) const;

// The caller owns the returned input. Its sequences point at the bases of the reference, the
// alleles and the reads, which must outlive it. kmerSizes must not be empty, since its smallest
// element is read straight away.
KmerGraphInput* ReadThreadingAssembler::addReads(const std::vector<ReadClip>& clips,
                                                 const Haplotype& ref,
                                                 const std::vector<Haplotype*>& givenAlleles,
                                                 FILE* dbg) {
  PROFILE_SCOPE("\"assemble_addRead\"");
  auto input = std::make_unique<KmerGraphInput>();
  // The smallest size sets the limit because one input serves all sizes: with sizes 10 and 25, a
  // run of 12 bases is still of use to the first.
  input->minKmerSize = *std::min_element(kmerSizes.begin(), kmerSizes.end());
  input->minBaseQuality = minBaseQuality;
  input->addSequence("ref", kUnnamedSample, ref.bases, 0, static_cast<int32_t>(ref.length), 1,
                     true);
  for (const Haplotype* h : givenAlleles)
    input->addSequence("activeAllele", kUnnamedSample, h->bases, 0,
                       static_cast<int32_t>(h->length), 1000, false);
  if (dbg) fputs("sorted read clips : \n", dbg);
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& c = clips[i];
    const Read& read = *c.read;
    // Qualities indexed like the read's bases; overlapping mates get their shared bases capped
    // (or zeroed where they disagree) in a copy.
    const uint8_t* quals = read.quals();
    if (c.mate) {
      // The copy starts at position 0, not at readStart, so that it shares the index of the bases,
      // and it leaves the read's own qualities untouched. The buffer can be reused for the next
      // clip because a KmerSequence holds no pointer to qualities.
      buffer.assign(read.quals(), read.quals() + c.readEnd);
      ReadClip::getQuals(buffer.data() + c.readStart, c);
      quals = buffer.data();
    }
    if (dbg) {
      fprintf(dbg, "%s %d:%u:%s\n", sampleOf(read), static_cast<int>(i), c.refStart + 1,
              read.name ? read.name : "");
      fwrite(read.bases() + c.readStart, 1, c.readEnd - c.readStart, dbg);
      fputs(" Q:", dbg);
      for (uint32_t j = c.readStart; j < c.readEnd; ++j) fputc(quals[j] + 33, dbg);
      fputc('\n', dbg);
    }
    input->addReadRuns(read, static_cast<int32_t>(c.readStart), static_cast<int32_t>(c.readEnd),
                       quals);
  }
  return input.release();
}

// Results that end up filed in the set stay alive with it; the rest are deleted at the end.
void ReadThreadingAssembler::assemble(const KmerGraphInput& input, const Haplotype& ref,
                                      AssemblyResultSet& set) {
  // Added before any graph is built, so the set has the reference even when no kmer size succeeds.
  set.addHaplotype(&ref);
  std::vector<AssemblyResult*> results;
  {
    PROFILE_SCOPE("\"assemble\"");
    results = assembleAllKmerSizes(input, ref);
  }
  std::vector<SeqGraph*> graphs;
  std::vector<AssemblyResult*> resultOfGraph;
  {
    PROFILE_SCOPE("\"checkGraph\"");
    for (AssemblyResult* r : results) {
      // Status 0 comes with a null graph and status 1 with a graph lacking a reference end, so the
      // graph may be dereferenced only after this test.
      if (r->status != 2) continue;
      try {
        checkGraph(*r->graph, ref);
        // The two lists run in parallel: entry i of one belongs to entry i of the other. Both are
        // filled only after checkGraph has returned without throwing.
        graphs.push_back(r->graph);
        resultOfGraph.push_back(r);
      } catch (const std::exception& e) {
        logSwallowed(e);
      }
    }
  }
  {
    PROFILE_SCOPE("\"findHaplotype\"");
    findHaplotypes(graphs, resultOfGraph, set, ref);
  }
  for (AssemblyResult* r : results) {
    bool adopted = false;
    // One result can be filed under several haplotypes or none, so ownership is settled by looking
    // for its pointer among the filed ones.
    for (auto& [k, filed] : set.results) adopted = adopted || filed == r;
    if (!adopted) delete r;
  }
}

std::vector<AssemblyResult*> ReadThreadingAssembler::assembleAllKmerSizes(
    const KmerGraphInput& input, const Haplotype& ref) {
  std::vector<AssemblyResult*> results;
  // A null result and an exception both mean that this size gave nothing; relaxed switches off the
  // low-complexity test and allows repeated reference kmers together.
  auto attempt = [&](int32_t k, bool relaxed) {
    try {
      if (AssemblyResult* r = assembleKmerSize(k, relaxed, relaxed, input, ref))
        results.push_back(r);
    } catch (const std::exception& e) {
      logSwallowed(e);
    }
  };
  for (int32_t k : kmerSizes) attempt(k, false);
  // Any result counts here, even one of status 0 or 1, and keeps the larger sizes from being
  // tried.
  if (!results.empty()) return results;
  int32_t largest = *std::max_element(kmerSizes.begin(), kmerSizes.end());
  // With a largest size of 25 this tries 35, 45 and so on up to 85, stopping at the first result;
  // only the last try is relaxed.
  for (int n = 1; n <= 6 && results.empty(); ++n) attempt(largest + 10 * n, n == 6);
  return results;
}

// Returns null when this size is unsuitable, which lets assembleAllKmerSizes move on to larger
// ones, and otherwise a new result owned by the caller.
AssemblyResult* ReadThreadingAssembler::assembleKmerSize(int32_t k, bool allowLowComplexity,
                                                         bool allowNonUniqueKmersInRef,
                                                         const KmerGraphInput& input,
                                                         const Haplotype& ref) {
  if (ref.length < static_cast<uint64_t>(k)) return new AssemblyResult(0, nullptr);
  if (k < 1) throw std::runtime_error("bad minkKmerSize");
  // Declared before the kmer graph, so it is destroyed after it even when an exception leaves the
  // function.
  KMerFactory factory;
  KmerGraphBuilder builder(k, static_cast<uint32_t>(numPruningSamples), &factory,
                           allowNonUniqueKmersInRef, !recoverDanglingBranches);
  // Shared rather than copied, since the same input is threaded again for each kmer size.
  builder.sharedInput = &input;
  // Graph names are spelt only for the dumps that print them.
  auto name = [&](const char* step) {
    if (!(debug & 4)) return std::string();
    return ref.location.toString() + "-sequenceGraph." + std::to_string(k) + "." + step + ".dot";
  };

  std::unique_ptr<SeqKmerGraph> kg;
  {
    PROFILE_SCOPE("\"assemble_buildGraph\"");
    kg.reset(SeqKmerGraph::build(builder, &kmerVertexCounter, debug));
    if (kg) printGraph(*kg, name("0.0.raw_readthreading_graph"));
  }
  {
    PROFILE_SCOPE("\"assemble_kg_op1\"");
    // The build yields null when the reference repeats a kmer and that is not allowed. A cycle
    // rejects the size even on the relaxed try.
    if (!kg || kg->hasCycle()) return nullptr;
    if (!allowLowComplexity) {
      size_t nonUnique = 0, registered = 0;
      for (uint32_t c : builder.nonUniqueCounts) nonUnique += c != 0;
      for (void* v : builder.vertexByKmerId) registered += v != nullptr;
      // Rejects the size when there are fewer than four registered kmers for each repeated one:
      // 100 registered pass with 25 repeated, but not with 26.
      if (registered < 4 * nonUnique) return nullptr;
    }
    if (pruneFactor >= 1) SeqGraphClean::pruneGraph(*kg, pruneFactor);
    printGraph(*kg, name("0.0.pruneLowWeightChains"));
  }
  {
    PROFILE_SCOPE("\"assemble_kg_op2\"");
    if (recoverDanglingBranches) {
      kg->recoverDanglingTails(pruneFactor, minDanglingBranchLength, factory);
      printGraph(*kg, name("0.0.recoverDanglingTails"));
      // Heads come second and so walk a graph that already holds the edges added for tails.
      kg->recoverDanglingHeads(pruneFactor, minDanglingBranchLength, factory);
      printGraph(*kg, name("0.0.recoverDanglingHeads"));
    }
  }
  {
    PROFILE_SCOPE("\"assemble_kg_op3\"");
    SeqGraphClean::removeVerticesOffReference(*kg);
    printGraph(*kg, name("0.1.cleaned_readthreading_graph"));
  }
  std::unique_ptr<SeqGraph> seq;
  {
    PROFILE_SCOPE("\"assemble_sg_create\"");
    seq.reset(SeqGraphClean::toSequenceGraph(*kg, &seqVertexCounter));
    printGraph(*seq, name("0.1.initial_seqgraph"));
  }
  int status;
  {
    PROFILE_SCOPE("\"assemble_sg_clean\"");
    printGraph(*seq, name("0.2.initial_seqgraph"));
    SeqGraphClean::trimNonReferenceEnds(*seq);
    status = cleanSeqGraph(*seq);
  }
  // The kmer graph points into the factory's records: it goes first.
  kg.reset();
  return new AssemblyResult(status, seq.release());
}

// Returns 2 for a graph that has both reference ends and 1 when either is missing.
int ReadThreadingAssembler::cleanSeqGraph(SeqGraph& g) {
  const std::string prefix = "sequenceGraph." + std::to_string(g.kmerSize) + ".";
  const bool dump = (debug & 4) != 0;
  printGraph(g, prefix + "1.dot");
  SeqGraphUtil::zipChains(g);
  printGraph(g, prefix + "2.zipped.dot");
  g.removeSingletonOrphanVertices();
  printGraph(g, prefix + "3.removeSingletonOrphanVertices.dot");

  // Keep the component of the reference source, walking edges both ways.
  SeqGraph::vertex source = g.findReferenceSource();
  // The emptied graph has no reference ends, so the check further down returns 1.
  if (!source) {
    g.clear();
  } else {
    for (auto [it, end] = g.vertexRange(); it != end; ++it) g.color(*it) = boost::white_color;
    std::vector<SeqGraph::vertex> stack;
    stack.reserve(std::max<size_t>(1, g.numVertices() / 2));
    stack.push_back(source);
    g.color(source) = boost::gray_color;
    // White means unseen, gray stacked and black finished. Colouring at the push, not at the pop,
    // keeps a vertex with several neighbours from being stacked twice.
    auto push = [&](SeqGraph::vertex t) {
      if (g.color(t) != boost::white_color) return;
      g.color(t) = boost::gray_color;
      stack.push_back(t);
    };
    while (!stack.empty()) {
      SeqGraph::vertex v = stack.back();
      stack.pop_back();
      for (auto [it, end] = g.outEdges(v); it != end; ++it) push(g.target(*it));
      for (auto [it, end] = g.inEdges(v); it != end; ++it) push(g.source(*it));
      g.color(v) = boost::black_color;
    }
    // Collected first and removed afterwards, because removing a vertex would upset the iteration
    // over the vertex range.
    std::vector<SeqGraph::vertex> off;
    for (auto [it, end] = g.vertexRange(); it != end; ++it)
      if (g.color(*it) != boost::black_color) off.push_back(*it);
    for (auto v : off) g.removeVertex(v);
  }
  printGraph(g, prefix + "3.pruned.dot");

  SeqGraphUtil::simplifyGraph(dump, g, prefix + "1_", 2147483647);
  printGraph(g, prefix + "4.merged.dot");
  if (!g.findReferenceSource() || !g.findReferenceSink()) return 1;
  SeqGraphClean::removeVerticesOffReference(g);
  SeqGraphUtil::simplifyGraph(dump, g, prefix + "2_", 2147483647);
  if (g.numVertices() == 1) {
    // A distinct reference sink for a graph that collapsed into one vertex.
    SeqGraph::vertex only = *g.vertexRange().first;
    SeqGraph::vertex sink = g.addVertex();
    g.data(sink).number = g.nextNumber();
    // Marked as a reference edge so that the walk in checkGraph reaches the new sink.
    g.addEdge(only, sink, GRAPH::SimpleEdge(true, 0));
  }
  printGraph(g, prefix + "5.final.dot");
  return 2;
}

// Reports failure by throwing; assemble then leaves the graph out of the path search.
void ReadThreadingAssembler::checkGraph(const SeqGraph& g, const Haplotype& ref) const {
  SeqGraph::vertex source = g.findReferenceSource();
  if (!source) throw std::runtime_error("reference source vertex is NULL_Vertex");
  SeqGraph::vertex sink = g.findReferenceSink();
  if (!sink) throw std::runtime_error("reference sink vertex is NULL_Vertex");
  std::string text = g.data(source).sequence;
  // More steps than vertices would mean a cycle of reference edges: the walk ends there.
  size_t steps = 0;
  for (SeqGraph::vertex v = source; ++steps <= g.numVertices();) {
    SeqGraph::vertex next = nullptr;
    for (auto [it, end] = g.outEdges(v); it != end; ++it)
      if (g.edgeData(*it).isRef) {
        next = g.target(*it);
        break;
      }
    if (!next) break;
    text += g.data(next).sequence;
    if (next == sink) break;
    v = next;
  }
  std::string refBases(ref.bases, ref.length);
  // The reference haplotype has to be a prefix of the walked text: for ACGT, a walk spelling ACGTA
  // passes and one spelling ACG fails.
  if (text.compare(0, refBases.size(), refBases) != 0)
    throw std::runtime_error(
        "Mismatch between the reference haplotype and the reference path. for graph "
        "SeqBaseGraph_kmerSize=" +
        std::to_string(g.kmerSize) + "_ graph = " + text + " haplotype = " + refBases);
}

void ReadThreadingAssembler::findHaplotypes(const std::vector<SeqGraph*>& graphs,
                                            const std::vector<AssemblyResult*>& resultOfGraph,
                                            AssemblyResultSet& set, const Haplotype& ref) {
  if (ref.length == 0) {
    const Logger& log = assemblerLogger();
    if (log.level >= 1) log.log(1, "Warning in Smith-Waterman: zero ref length");
    return;
  }
  std::vector<GRAPH::GraphPath> paths;
  for (size_t i = 0; i < graphs.size(); ++i) {
    try {
      paths.clear();
      GRAPH::findBestPaths(*graphs[i], maxGraphPaths, paths, (debug & 4) != 0);
      PROFILE_SCOPE("\"assemble_computecigar\"");
      // If this throws, haplotypes already added from the graph stay in the set and the loop goes
      // on with the next graph.
      addHaplotype(resultOfGraph[i], paths, set, ref);
    } catch (const std::exception& e) {
      logSwallowed(e);
    }
  }
}

void ReadThreadingAssembler::addHaplotype(AssemblyResult* result,
                                          const std::vector<GRAPH::GraphPath>& paths,
                                          AssemblyResultSet& set, const Haplotype& ref) {
  constexpr int pad = swPaddingLength;
  const int R = static_cast<int>(ref.length);
  std::vector<std::unique_ptr<Haplotype>> made;
  std::set<Haplotype*, HaplotypeLess> seen;
  std::vector<Haplotype*> candidates;
  for (const GRAPH::GraphPath& p : paths) {
    auto h = std::make_unique<Haplotype>(p.bases.data(), p.bases.size(), p.isReference);
    // Drops duplicates before the costly alignment, whether they were filed from an earlier graph
    // or met on an earlier path of this one.
    if (set.haplotypeSet.count(h.get()) || seen.count(h.get())) continue;
    seen.insert(h.get());
    h->score = p.score;
    h->location = ref.location;
    if (p.isReference) {
      h->cigar.push_back(CigarElement{R, &CigarOperator::M});
      set.addHaplotypeWithResult(h.get(), result);
      continue;
    }
    candidates.push_back(h.get());
    // Keeps the candidate alive for the raw pointer just stored, through sorting and alignment.
    made.push_back(std::move(h));
  }
  auto accept = [&](Haplotype* h, bool aligned) {
    if (!aligned || h->cigar.empty()) return false;
    for (const CigarElement& e : h->cigar)
      if (e.op == &CigarOperator::N) return false;
    int64_t refLen = h->cigar.getReferenceLength();
    // The alignment must span the whole reference. With R = 300, 100M2D198M passes because it
    // consumes 300 reference bases, while 290M fails; a reference under 30 bases rejects every
    // candidate.
    if (refLen < 30 || refLen != R) return false;
    set.addHaplotypeWithResult(h, result);
    return true;
  };
  const size_t n = candidates.size();
  // A few candidates are aligned one by one, without setting up the shared work areas; an empty
  // list ends here as well.
  if (n <= static_cast<size_t>(maxHaplotypesAlignedSingly)) {
    for (Haplotype* h : candidates)
      accept(h, CigarUtils::alignToReference(ref.bases, R, h->bases, static_cast<int>(h->length),
                                             h->cigar));
    return;
  }
  int A = 0;
  // The longest candidate and the reference length size work areas that serve the whole batch.
  for (Haplotype* h : candidates) A = std::max(A, static_cast<int>(h->length));
  SWBatchWorkAreas areas;
  CigarUtils::allocSWBuffers(scratchCapacity, scratchBlock, R, A, areas);
  // Sorting by bases puts haplotypes with long common prefixes next to each other; where one is a
  // prefix of another, the shorter goes first.
  std::sort(candidates.begin(), candidates.end(), [](const Haplotype* a, const Haplotype* b) {
    int c = std::memcmp(a->bases, b->bases, std::min(a->length, b->length));
    return c != 0 ? c < 0 : a->length < b->length;
  });
  // Shared prefix and suffix lengths of neighbours, so the batch aligner reuses their rows.
  auto shared = [&](size_t i, int* prefix, int* suffix) {
    const Haplotype &a = *candidates[i], &b = *candidates[i + 1];
    int m = static_cast<int>(std::min(a.length, b.length));
    int p = 0;
    while (p < m && a.bases[p] == b.bases[p]) ++p;
    // Keeps p + pad + s below the shorter length, so the reused prefix and suffix never overlap.
    // With m = 100, p = 60 and a pad of 10, at most 29 suffix bases count.
    int limit = std::max(0, m - 1 - pad - p);
    int s = 0;
    while (s < limit && a.bases[a.length - 1 - s] == b.bases[b.length - 1 - s]) ++s;
    *prefix = p;
    *suffix = s;
  };
  bool prevAdded = false;
  int prevP = 0, prevS = 0;
  for (size_t i = 0; i < n; ++i) {
    Haplotype* h = candidates[i];
    const int L = static_cast<int>(h->length);
    const bool last = i + 1 == n;
    int P = 0, S = 0;
    if (!last) shared(i, &P, &S);
    // Rows are reused only after an accepted neighbour; after a rejected one both valid counts
    // fall back to their starting values, 0 forward and 1 backward.
    int fwdValid = prevAdded ? pad + prevP : 0;
    // Forward and backward rows add up to L + 2 * pad. With L = 100, S = 20 and a pad of 10, the
    // forward part ends at 90 and the backward part has 30 rows. The last candidate has no
    // successor to share a suffix with, so it runs forward all the way.
    int fwdEnd = last ? L + 2 * pad : L + pad - S;
    int bwdValid = prevAdded ? pad + prevS : 1;
    int bwdRows = last ? 0 : pad + S;
    bool aligned = CigarUtils::alignToReferenceWithOverhang(ref.bases, R, h->bases, L, fwdValid,
                                                            fwdEnd, bwdValid, bwdRows, A, h->cigar,
                                                            areas);
    // Updated only after the alignment, since the call above needs the values shared with the
    // previous candidate, not those shared with the next.
    prevAdded = accept(h, aligned);
    prevP = P;
    prevS = S;
  }
}
