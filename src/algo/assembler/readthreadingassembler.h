// The read-threading assembler: one active region's reads become candidate haplotypes.
//
// Along one region's road (one assembler object per region job, on one thread):
//   addReads        reference haplotype, given alleles and the reads' usable runs -> KmerGraphInput
//   assemble        the reference haplotype joins the result set, then per kmer size
//     assembleKmerSize  SeqKmerGraph::build; refuse cycles and low complexity; prune weak chains;
//                       recover dangling tails and heads; keep the reference's span;
//                       toSequenceGraph; trimNonReferenceEnds; cleanSeqGraph (zip, simplify)
//     (no kmer size gave a result: retry with six larger sizes, the last one relaxed)
//     checkGraph        the reference path of each usable graph spells the reference haplotype
//     findHaplotypes    best paths of each graph -> addHaplotype: new paths aligned to the
//                       reference window, those covering it whole join the result set
// The caller then trims the region (trimmer.h). Graph failures are runtime errors caught per
// kmer size or per graph, which drop that size or graph; with a non-zero debug word they are
// logged at ERROR.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/graph.h"
#include "algo/assembler/graphpaths.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/kmergraph.h"

struct ReadClip;

// The largest k-mer size worth configuring: no reference window a caller hands over is longer
// (an active region of at most 300 bases padded by 100 on each side), and a window shorter than
// the k-mer size gives no graph.
constexpr int32_t kMaxKmerSize = 500;

class ReadThreadingAssembler {
 public:
  ReadThreadingAssembler() = default;
  ~ReadThreadingAssembler();
  ReadThreadingAssembler(const ReadThreadingAssembler&) = delete;
  ReadThreadingAssembler& operator=(const ReadThreadingAssembler&) = delete;

  // A new input (owned by the caller) holding the reference haplotype, the given alleles (weight
  // 1000) and the usable runs of every clip; with a debug stream the clips are listed on it.
  // The bases are not copied: the haplotypes and reads must outlive the input.
  KmerGraphInput* addReads(const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
                           const std::vector<Haplotype*>& givenAlleles, FILE* debugStream);
  // Fills the result set with the reference haplotype and the candidate haplotypes of every
  // kmer size. No exception of the graph work leaves it.
  void assemble(const KmerGraphInput& input, const Haplotype& refHaplotype,
                AssemblyResultSet& resultSet);

  // The steps of assemble, public for their tests.
  std::vector<AssemblyResult*> assembleAllKmerSizes(const KmerGraphInput& input,
                                                    const Haplotype& refHaplotype);
  // Null when the kmer size gives no graph (a cycle, low complexity, a repeated reference kmer).
  AssemblyResult* assembleKmerSize(int32_t k, bool allowLowComplexity,
                                   bool allowNonUniqueKmersInRef, const KmerGraphInput& input,
                                   const Haplotype& refHaplotype);
  // Throws std::runtime_error when the graph's reference path does not spell the reference.
  void checkGraph(const GRAPH::SeqGraph& graph, const Haplotype& refHaplotype) const;
  void findHaplotypes(const std::vector<GRAPH::SeqGraph*>& graphs,
                      const std::vector<AssemblyResult*>& resultOfGraph,
                      AssemblyResultSet& resultSet, const Haplotype& refHaplotype);
  void addHaplotype(AssemblyResult* result, const std::vector<GRAPH::GraphPath>& paths,
                    AssemblyResultSet& resultSet, const Haplotype& refHaplotype);
  // Zips, keeps the reference's component, simplifies, keeps the reference's span and simplifies
  // again: 1 when the reference source or sink was lost, else 2.
  int cleanSeqGraph(GRAPH::SeqGraph& graph);

  template <typename G>
  void printGraph(const G& graph, const std::string& name) const;

  // Settings; the defaults are those of the germline haplotype caller.
  void* scratchBlock = nullptr;  // Smith-Waterman scratch block, owned, grows only
  uint32_t scratchCapacity = 0;
  int32_t maxHaplotypesAlignedSingly = 16;
  int32_t debug = 0;  // 4: graph dumps on standard error; 0x20: kmer threading; any: log errors
  int32_t maxGraphPaths = 128;
  bool recoverDanglingBranches = true;
  int32_t minDanglingBranchLength = 4;
  int8_t minBaseQuality = 10;
  int32_t pruneFactor = 2;
  std::vector<int32_t> kmerSizes{10, 25};  // tried in this order; never empty
  int32_t numPruningSamples = 1;
  int32_t kmerVertexCounter = 0;  // both counters run on across the kmer sizes of a region
  int32_t seqVertexCounter = 0;

 private:
  void logSwallowed(const std::exception& e) const;
};
