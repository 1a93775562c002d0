// The steps of region calling that need no engine: candidate alleles from the haplotypes'
// events, the alleles of one site, allele pruning and the cutting of read rows into jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/vcall/haplotyper.h"
#include "driver/threadcoop.h"

class thread_coop;

// The `alt` tag of a candidate from an insertion or deletion event before its site is built.
constexpr int32_t kIndelMark = INT32_MIN;

// Enters every haplotype's events as candidates of `varMap` (only at positions already present
// when `givenOnly`) and appends one allele per haplotype (tag 1 for the reference) to
// `haplotypeAlleles`. Events with bases other than A, C, G, T are dropped; two events of one
// haplotype at one start become one candidate of the larger lengths.
void collectCandidates(const std::vector<Haplotype*>& haplotypes, const Haplotype& ref, bool givenOnly,
                       Haplotyper::VarMap& varMap, std::vector<Allele>& haplotypeAlleles);

// The bytes the rewritten alternates of the candidates inside [from, to) need.
size_t rewrittenAlleleBytes(const Haplotyper::VarMap& varMap, uint32_t from, uint32_t to, bool givenOnly);

// The alleles of one site from its candidates: every alternate extended to span the longest
// REF (its tag the extension count), `support[0]` the haplotypes without a candidate there and
// `support[k + 1]` those carrying siteAlleles[k]. `refAtP` are the reference bases from the
// site on; rewritten alleles are placed in `alleleBases` from `used` on. Returns that longest
// REF length; `allSnp` tells whether every allele taken came from a one-base substitution.
int32_t buildSiteAlleles(std::vector<Haplotyper::Var>& candidates, const char* refAtP, bool givenOnly,
                         size_t numHaplotypes, std::vector<char>& alleleBases, size_t& used,
                         std::vector<Allele>& siteAlleles, std::vector<std::vector<int>>& support, bool& allSnp);

// The alternate alleles kept when at most m of the n alleles whose n + 1 scores (the reference
// first) are given may stay: the highest scores, the first ones in order on a tie.
std::vector<size_t> keptAlleles(const std::vector<double>& scores, int32_t m);

// Rows per pair-HMM job for `chunkCells` read x haplotype cells, or 0 when one call on the
// calling thread does it all.
size_t pairhmmChunkRows(int32_t chunkCells, size_t reads, size_t haplotypes, bool pool);

// The kinds of region job the test hook below can fail.
enum RegionJobKind { kFailPairHMM = 0, kFailRealign = 1 };

// Test hook for the failure path of region jobs: with the environment variable
// haplotyper_fail_chunk set to "pairhmm:N" or "realign:N", the N-th job of that kind of the run
// (counted from 1, in the order jobs start) throws std::runtime_error. Costs one load otherwise.
void failChunkForTest(RegionJobKind kind);
