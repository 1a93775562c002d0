// The assembly outcome of one active region: one AssemblyResult per kmer size and a private
// copy of every distinct candidate haplotype, the reference haplotype among them. Filled by the
// assemblers, read and then cleared by the haplotype caller; lives inside one region job.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "algo/assembler/graph.h"
#include "algo/assembler/haplotype.h"

// The outcome of one kmer size: status 0 means no graph was produced.
struct AssemblyResult {
  // Owns graph. Throws std::invalid_argument "graph is NULL, status is <status>" for a non-zero
  // status without graph.
  AssemblyResult(int32_t status, GRAPH::SeqGraph* graph);
  ~AssemblyResult() { delete graph; }
  AssemblyResult(const AssemblyResult&) = delete;
  AssemblyResult& operator=(const AssemblyResult&) = delete;

  int32_t status;
  GRAPH::SeqGraph* graph;
};

// Haplotypes of equal length and bases are one entry, whatever else differs.
struct HaplotypeLess {
  bool operator()(const Haplotype* a, const Haplotype* b) const;
};

class AssemblyResultSet {
 public:
  AssemblyResultSet() = default;
  ~AssemblyResultSet() { clear(); }
  AssemblyResultSet(const AssemblyResultSet&) = delete;
  AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;

  // Files a result under its graph's kmer size (-1 without graph) and takes ownership: true
  // when filed, false when that very result is filed already. Throws std::invalid_argument
  // "NULL AssemblyResult" and "a different assembly result with the same kmerSize was already
  // added" (the set is unchanged then).
  bool addAssemblyResult(AssemblyResult* result);
  // Adds a private copy of h unless an equal haplotype is present. Throws
  // std::invalid_argument "input haplotype == NULL".
  bool addHaplotype(const Haplotype* h);
  // Files the result, then adds h and marks variation present when h is not the reference.
  // A duplicate haplotype is reported on standard error and gives the filing's answer. Throws
  // "input haplotype == NULL" and "input assembly result == NULL" before changing anything.
  bool addHaplotypeWithResult(const Haplotype* h, AssemblyResult* result);
  // Releases every result (with its graph) and every haplotype copy; the set is empty and
  // reusable.
  void clear();

  std::map<int, AssemblyResult*> results;
  std::set<Haplotype*, HaplotypeLess> haplotypeSet;
  std::vector<Haplotype*> haplotypes;  // the copies in the order added
  Haplotype* refHaplotype = nullptr;   // the first reference copy; one of haplotypes
  std::set<int> kmerSizes;
  bool variationPresent = false;
};
