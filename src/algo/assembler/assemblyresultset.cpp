/*
 * Stores assembly results by kmer size and candidate haplotypes without duplicates. Results are
 * taken over by pointer, while haplotypes are copied, and each copy is held by both haplotypeSet,
 * which finds equals, and haplotypes, through which clear() deletes it.
 */
#include "algo/assembler/assemblyresultset.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

AssemblyResult::AssemblyResult(int32_t s, GRAPH::SeqGraph* g) : status(s), graph(g) {
  if (!g && s != 0)
    throw std::invalid_argument("graph is NULL, status is " + std::to_string(s));
}

bool HaplotypeLess::operator()(const Haplotype* a, const Haplotype* b) const {
  if (a == b) return false;
  // Length decides first, so the bases are compared only between haplotypes of equal length.
  if (a->length != b->length) return a->length < b->length;
  // Byte order up to the length, stopping at a NUL.
  return std::strncmp(a->bases, b->bases, a->length) < 0;
}

bool AssemblyResultSet::addAssemblyResult(AssemblyResult* result) {
  if (!result) throw std::invalid_argument("NULL AssemblyResult");
  // Results without a graph share the key -1, so a second, different one is refused like a
  // repeated kmer size.
  const int key = result->graph ? result->graph->kmerSize : -1;
  auto it = results.find(key);
  if (it != results.end()) {
    if (it->second != result)
      throw std::invalid_argument("a different assembly result with the same kmerSize was already added");
    return false;
  }
  results.emplace(key, result);
  kmerSizes.insert(key);
  return true;
}

bool AssemblyResultSet::addHaplotype(const Haplotype* h) {
  if (!h) throw std::invalid_argument("input haplotype == NULL");
  if (haplotypeSet.count(const_cast<Haplotype*>(h))) return false;
  Haplotype* copy = new Haplotype();
  copy->bases = copyBases(h->bases, h->length);
  copy->ownsBases = true;
  copy->length = h->length;
  copy->location = h->location;
  copy->isReference = h->isReference;
  copy->score = h->score;
  copy->cigar = h->cigar;
  haplotypeSet.insert(copy);
  haplotypes.push_back(copy);
  // A later reference haplotype with other bases is kept, but does not replace this pointer.
  if (copy->isReference && !refHaplotype) refHaplotype = copy;
  return true;
}

bool AssemblyResultSet::addHaplotypeWithResult(const Haplotype* h, AssemblyResult* result) {
  if (!h) throw std::invalid_argument("input haplotype == NULL");
  if (!result) throw std::invalid_argument("input assembly result == NULL");
  // Filing comes first: if it throws, the haplotype is not added.
  const bool filed = addAssemblyResult(result);
  if (!haplotypeSet.count(const_cast<Haplotype*>(h))) {
    addHaplotype(h);
    if (!h->isReference) variationPresent = true;
    return true;
  }
  fputs("SW Error: this haplo has already been added\n", stderr);
  fflush(stderr);
  return filed;
}

void AssemblyResultSet::clear() {
  for (auto& [k, r] : results) delete r;
  results.clear();
  for (Haplotype* h : haplotypes) delete h;
  haplotypes.clear();
  // The set now holds dangling pointers, which is harmless because clearing it never calls the
  // comparator.
  haplotypeSet.clear();
  refHaplotype = nullptr;
  kmerSizes.clear();
  variationPresent = false;
}
