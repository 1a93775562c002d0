/*
 * Phases the sites of one region by comparing which haplotypes carry each site's allele. Each
 * usable site is reduced to a bit set plus a signed record number, so that equal sets with equal
 * signs mean cis and equal sets with opposite signs mean trans. Phase sets are then built pairwise
 * over the sites in the order they were added, and written to the held records at the end.
 */
#include "algo/vcall/haplotyperphaser.h"

#include <algorithm>
#include <string>

std::unique_ptr<Phaser> Phaser::create(const std::vector<Allele>* haplotypeAlleles, std::list<VariantContext>* records,
                                       bool gvcf) {
  return std::unique_ptr<Phaser>(new BuggyPhaser(haplotypeAlleles, records, gvcf));
}

BuggyPhaser::BuggyPhaser(const std::vector<Allele>* alleles, std::list<VariantContext>* held, bool isGvcf)
    : haplotypeAlleles(alleles), records(held), gvcf(isGvcf), scratch(alleles->size(), false) {
  for (size_t h = 0; h < alleles->size(); ++h) {
    if ((*alleles)[h].tag != 0) {
      referenceIndex = static_cast<int32_t>(h);
      break;
    }
  }
}

void BuggyPhaser::addVariant(const std::vector<Allele>& siteAlleles, const std::vector<std::vector<int>>& support) {
  size_t used = 0, first = siteAlleles.size();
  for (size_t k = 0; k < siteAlleles.size(); ++k) {
    if (siteAlleles[k].length == 0) continue;
    if (used++ == 0) first = k;
  }
  // A site counts only with exactly one non-dropped allele, or two in gVCF mode, where the first
  // of them is used; its carriers sit one place later in support, after the reference's.
  if (used != (gvcf ? 2u : 1u) || first + 1 >= support.size()) return;
  const std::vector<int>& carriers = support[first + 1];
  const int lowest = referenceIndex == 0 ? 1 : 0;
  const bool lowestCarries = std::find(carriers.begin(), carriers.end(), lowest) != carriers.end();
  // With the reference at 0 and four haplotypes, carriers {1, 3} give the set {2} with a positive
  // number, and carriers {2} give the same set with a negative one: a trans pair.
  scratch.assign(haplotypeAlleles->size(), lowestCarries);
  for (int h : carriers) {
    if (h >= 0 && static_cast<size_t>(h) < scratch.size()) scratch[h] = !lowestCarries;
  }
  if (referenceIndex >= 0) scratch[referenceIndex] = false;
  membership.push_back(scratch);
  const int64_t n = static_cast<int64_t>(records->size());
  // The record must already be appended, since the list's size serves as its 1-based number.
  recordNumbers.push_back(lowestCarries ? n : -n);
}

std::string Phaser::phaseSetId(const VariantContext& lead) {
  std::string pid = std::to_string(lead.pos + 1) + "_" + std::string(lead.ref.bases, lead.ref.length) + "_";
  if (!lead.alts.empty()) pid.append(lead.alts[0].bases, lead.alts[0].length);
  return pid;
}

void BuggyPhaser::assignPhase(const char* sample) {
  scratch.assign(haplotypeAlleles->size(), false);
  const size_t n = membership.size();
  std::vector<int64_t> phaseSet(n, 0);
  int64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      // An empty set means that all non-reference haplotypes agree on the site, so it pairs as cis
      // with any other.
      const bool zeroI = membership[i] == scratch, zeroJ = membership[j] == scratch;
      const bool sameSet = membership[i] == membership[j];
      const bool sameSign = (recordNumbers[i] > 0) == (recordNumbers[j] > 0);
      bool cis;
      if ((sameSet && sameSign) || zeroI || zeroJ) {
        cis = true;
      } else if (sameSet) {
        cis = false;
      } else {
        continue;
      }
      if (phaseSet[i] != 0) {
        // The sign is relative to site i: trans to a site at -2 gives 2.
        if (phaseSet[j] == 0) phaseSet[j] = cis ? phaseSet[i] : -phaseSet[i];
      } else if (phaseSet[j] != 0) {
        return;  // a site joining an existing set from outside: the region stays unphased
      } else {
        ++count;
        phaseSet[i] = count;
        phaseSet[j] = cis ? count : -count;
      }
    }
  }
  if (count == 0) return;
  std::vector<VariantContext*> byNumber;
  byNumber.reserve(records->size());
  for (VariantContext& r : *records) byNumber.push_back(&r);
  auto recordOf = [&](size_t site) -> VariantContext* {
    const int64_t k = recordNumbers[site] < 0 ? -recordNumbers[site] : recordNumbers[site];
    return k >= 1 && static_cast<size_t>(k) <= byNumber.size() ? byNumber[static_cast<size_t>(k - 1)] : nullptr;
  };
  for (int64_t c = 1; c <= count; ++c) {
    std::string pid;
    for (size_t i = 0; i < n; ++i) {
      if (phaseSet[i] != c && phaseSet[i] != -c) continue;
      VariantContext* r = recordOf(i);
      if (!r) continue;
      // The set's first site with a record names the PID for all its members.
      if (pid.empty()) pid = phaseSetId(*r);
      r->addFormat(sample, "PID", "%s", pid.c_str());
      r->addFormat(sample, "PGT", "%s", phaseSet[i] > 0 ? "0|1" : "1|0");
    }
  }
}
