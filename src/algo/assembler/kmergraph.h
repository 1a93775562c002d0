// The kmer graph of one kmer size and its construction from a region's reference haplotype,
// given alleles and read runs, with per-sample edge counts; and the recovery of dangling heads
// and tails that turns a variant near a read end into a bubble.
//
// Along one region's road: the read-threading assembler fills a KmerGraphInput (reference
// first, then given alleles, then the usable runs of every read), builds a SeqKmerGraph per
// kmer size with SeqKmerGraph::build, prunes it, calls recoverDanglingTails and
// recoverDanglingHeads, and converts it to a sequence graph whose best paths (graphpaths.h)
// become haplotypes. The KMerFactory and the input sequences must outlive the kmer graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/graph.h"
#include "algo/assembler/kmerfactory.h"

class Read;

// One sequence to thread; bases are not copied.
struct KmerSequence {
  const char* sample;  // sequences are grouped by this pointer, not by its text
  const char* name;
  const char* bases;   // positions below are offsets into this
  int32_t start;       // first usable position
  int32_t stop;        // one past the last usable position
  int32_t count;       // weight added to every edge the sequence crosses
  bool isReference;
};

// The sample of reads that carry no read group or no sample name.
extern const char kmerGraphNoSample[];

struct KmerGraphInput {
  int32_t minKmerSize = 1;     // shorter read runs are dropped
  int32_t minBaseQuality = 0;  // compared with each quality byte taken as signed 8-bit
  std::vector<KmerSequence> sequences;

  void addSequence(const char* name, const char* sample, const char* bases, int32_t start,
                   int32_t stop, int32_t count, bool isReference);
  // Adds the runs of read positions [start, stop) whose bases are not 'N' and whose qualities
  // reach the minimum, when at least minKmerSize long. quals are indexed like the read's bases.
  void addReadRuns(const Read& read, int32_t start, int32_t stop, const uint8_t* quals);
};

namespace GRAPH {
class SeqKmerGraph;
}

// The state of one kmer graph build.
struct KmerGraphBuilder {
  KmerGraphBuilder(int32_t k, uint32_t capacity, KMerFactory* f, bool allowNonUniqueInRef,
                   bool startOnlyAtExisting)
      : kmerSize(k),
        sampleCapacity(capacity),
        factory(f),
        allowNonUniqueKmersInRef(allowNonUniqueInRef),
        startOnlyAtExistingVertex(startOnlyAtExisting) {}

  int32_t kmerSize;
  uint32_t sampleCapacity;
  KMerFactory* factory;  // not owned; must outlive the graph
  bool built = false;
  int32_t dumpCounter = 0;
  KmerGraphInput input;
  // When set, threaded instead of `input`, without a copy; the caller keeps it alive.
  const KmerGraphInput* sharedInput = nullptr;
  std::vector<uint32_t> nonUniqueCounts;  // by kmer id
  std::vector<void*> vertexByKmerId;      // registered (unique) vertices by kmer id
  int32_t refSourceId = -1;
  bool allowNonUniqueKmersInRef;
  bool startOnlyAtExistingVertex;
};

namespace GRAPH {

// The vertex data of the kmer graph.
struct MultiSampleKmerVertex {
  const Kmer* kmer = nullptr;
  char info = 0;  // '+' for a kmer unique at the end of the build
  bool isRef = false;
  int32_t number = -1;
  int32_t kmerId = -1;

  std::string text() const {
    return "MV_" + std::to_string(number) + "_" +
           (kmer ? std::string(kmer->bases, kmer->length) : std::string());
  }
  // The whole kmer for a vertex without incoming edges, else its last base.
  std::string label(bool hasIncoming) const {
    if (!kmer) return std::string();
    return hasIncoming ? std::string(1, kmer->bases[kmer->length - 1])
                       : std::string(kmer->bases, kmer->length);
  }
};

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
 public:
  SeqKmerGraph(int32_t k, int32_t* counter, uint32_t capacity)
      : SeqBaseGraph(k, counter), sampleCapacity(capacity) {}

  // Threads the builder's input into a new graph (owned by the caller). Null when the
  // reference repeats a kmer and the builder does not allow it. Bit 0x20 of debugFlags dumps
  // the graph to standard error after each sequence. Throws std::runtime_error for a kmer size
  // below 1, a sample capacity of 0, a reference that runs into a registered vertex and a
  // second reference sequence.
  static SeqKmerGraph* build(KmerGraphBuilder& builder, int32_t* vertexCounter, int debugFlags);

  // A new edge with per-sample counts {multiplicity}; throws std::runtime_error
  // "singleSampleCapacity <= 0" for a capacity of 0.
  virtual MultiSampleEdge createEdge(bool isReference, int32_t multiplicity) const {
    return MultiSampleEdge(isReference, multiplicity, sampleCapacity);
  }
  // A new numbered vertex for kmer id of the factory.
  vertex addKmerVertex(const KMerFactory& factory, uint64_t id);

  // Dangling-end recovery (DanglingBranchRecovery) with the factory of this graph's kmers.
  void recoverDanglingTails(int pruneFactor, int minDanglingBranchLength, KMerFactory& factory);
  void recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength, KMerFactory& factory);

  uint32_t sampleCapacity;
};

// Joins dangling branches of a kmer graph back to its reference path where a Smith-Waterman
// alignment of the branch against the neighbouring reference stretch is simple enough.
struct DanglingBranchRecovery {
  int32_t maxMismatchesInDanglingHead = -1;  // below 1: derived from the branch length
  KMerFactory* factory;
  SeqKmerGraph* graph;

  using vertex = SeqKmerGraph::vertex;

  void recoverDanglingTails(int pruneFactor, int minDanglingBranchLength);
  void recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength);

  // Alignments simple enough to merge: one to three elements, ending (tails) or starting
  // (heads) with M.
  static bool tailCigarAccepted(const Cigar& c) {
    return !c.empty() && c.size() <= 3 && c.back().op == &CigarOperator::M;
  }
  static bool headCigarAccepted(const Cigar& c) {
    return !c.empty() && c.size() <= 3 && c.front().op == &CigarOperator::M;
  }

  // The branch from its branch point down to the dangling vertex v (empty: no branch point).
  std::vector<vertex> findBranchPathUpwards(vertex v, int pruneFactor) const;
  // The branch from the reference vertex it reaches up to the dangling vertex v.
  std::vector<vertex> findBranchPathDownwards(vertex v, int pruneFactor) const;
  std::vector<vertex> referencePathDownwards(vertex start, vertex excludedTarget) const;
  std::vector<vertex> referencePathUpwards(vertex start) const;
  // Each returns true when it added an edge (or the edge existed already).
  bool mergeTailIntoReference(const std::vector<vertex>& branch, const std::vector<vertex>& ref,
                              const std::string& branchBases, const std::string& refBases,
                              const Cigar& cigar);
  bool mergeHeadIntoReference(std::vector<vertex>& branch, const std::vector<vertex>& ref,
                              const std::string& branchBases, const std::string& refBases,
                              const Cigar& cigar);
  bool extendHeadAlongReference(std::vector<vertex>& branch, const std::vector<vertex>& ref,
                                int n);
};

}  // namespace GRAPH
