/*
 * Phases the records of one region by comparing which haplotypes carry them. Each reported variant
 * is reduced to a set of haplotypes and a signed record number, kept in parallel vectors until the
 * region ends. Equal sets then form groups, a non-anchor group may be merged into a close anchor
 * group, and PID and PGT go into groups of two or more records. A variant has to be reported right
 * after its record is appended, and the places in the record list must not shift until the phase
 * is written.
 */
#include "algo/onco/Onco2Algo/tnphaser.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "algo/vcall/haplotyperphaser.h"

std::unique_ptr<TNPhaser> TNPhaser::create(const std::vector<Allele>* haplotypes, std::list<VariantContext>* records,
                                           const std::vector<uint32_t>* selected) {
  return std::unique_ptr<TNPhaser>(new BuggyTNPhaser(haplotypes, records, selected));
}

BuggyTNPhaser::BuggyTNPhaser(const std::vector<Allele>* haps, std::list<VariantContext>* held,
                             const std::vector<uint32_t>* flags)
    : haplotypes(haps), records(held), selected(flags), scratch(haps->size(), false) {}

void BuggyTNPhaser::addVariant(const std::vector<Allele>& siteAlleles, const std::vector<std::vector<int>>& support,
                               bool anchor) {
  const size_t h = haplotypes->size();
  auto isSelected = [&](size_t k) { return k < selected->size() && (*selected)[k] != 0; };

  // Only the first allele of non-zero length decides the set: with lengths {0, 1, 2}, first is 1
  // and its carriers are support[2].
  size_t counted = 0, first = siteAlleles.size();
  for (size_t k = 0; k < siteAlleles.size(); ++k) {
    if (siteAlleles[k].length == 0) continue;
    if (counted++ == 0) first = k;
  }
  if (counted == 0 || (anchor && counted != 1) || first + 1 >= support.size()) return;

  size_t r = 0;
  while (r < h && (static_cast<int32_t>(r) == referenceIndex || !isSelected(r))) ++r;
  const std::vector<int>& carriers = support[first + 1];
  const bool carried = r < h && std::find(carriers.begin(), carriers.end(), static_cast<int>(r)) != carriers.end();

  // The selected haplotypes whose carrier status differs from r's.
  scratch.assign(h, carried);
  // With haplotypes 0 to 3, of which 1 to 3 are selected, r is 1. Carriers {1, 3} leave {0, 2}
  // here and {2} once the unselected haplotype 0 is cleared below; carriers {2} give {2} as well.
  // The two variants share a set but get numbers of opposite sign.
  for (int c : carriers) {
    if (c >= 0 && static_cast<size_t>(c) < h) scratch[static_cast<size_t>(c)] = !carried;
  }
  for (size_t k = 0; k < h; ++k) {
    if (!isSelected(k)) scratch[k] = false;
  }
  membership.push_back(scratch);
  const int64_t n = static_cast<int64_t>(records->size());
  recordNumbers.push_back(carried ? n : -n);
  anchors.push_back(anchor);
}

namespace {

struct Group {
  const std::vector<bool>* set;
  std::vector<int64_t> numbers;  // signed record numbers in variant order
  bool absorbed = false;         // anchor group: has taken a group in; other group: has joined one
};

size_t differing(const std::vector<bool>& a, const std::vector<bool>& b) {
  size_t d = 0;
  for (size_t k = 0; k < a.size(); ++k) d += a[k] != b[k];
  return d;
}

bool contains(const std::vector<bool>& outer, const std::vector<bool>& inner) {
  for (size_t k = 0; k < inner.size(); ++k) {
    if (inner[k] && !outer[k]) return false;
  }
  return true;
}

}  // namespace

void BuggyTNPhaser::assignPhase(const char* sample) {
  scratch.assign(haplotypes->size(), false);
  // std::vector<bool>'s order is the set order: bit by bit from haplotype 0, clear before set.
  std::map<std::vector<bool>, Group> anchorGroups, otherGroups;
  for (size_t v = 0; v < membership.size(); ++v) {
    // An empty set means that the selected haplotypes all agree with r, so the variant tells none
    // of them apart and gets no phase.
    if (membership[v] == scratch) continue;
    auto& groups = anchors[v] ? anchorGroups : otherGroups;
    auto it = groups.find(membership[v]);
    if (it == groups.end()) {
      it = groups.emplace(membership[v], Group{nullptr, {}}).first;
      // Map nodes do not move, so this pointer to the key survives later insertions; the final
      // sort reads it.
      it->second.set = &it->first;
    }
    it->second.numbers.push_back(recordNumbers[v]);
  }

  struct Pair {
    Group* anchor;
    Group* other;
    size_t d;
  };
  std::vector<Pair> pairs;
  for (auto& k : otherGroups) {
    for (auto& j : anchorGroups) {
      const auto& a = j.first;
      const auto& b = k.first;
      if (contains(a, b) || contains(b, a)) pairs.push_back({&j.second, &k.second, differing(a, b)});
    }
  }
  // A non-anchor group with the same set as an anchor group has distance 0 and so is paired before
  // groups that are merely contained; ties keep map order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.d < y.d; });
  // A group joins one anchor group at most, so that no record carries two phase sets.
  for (const Pair& p : pairs) {
    if (p.anchor->absorbed || p.other->absorbed) continue;
    // Appending behind the anchor's numbers keeps an anchor record in front, and the front record
    // supplies the phase set id.
    p.anchor->numbers.insert(p.anchor->numbers.end(), p.other->numbers.begin(), p.other->numbers.end());
    p.anchor->absorbed = true;
    p.other->absorbed = true;
  }

  std::vector<const Group*> written;
  for (const auto& j : anchorGroups) written.push_back(&j.second);
  for (const auto& k : otherGroups) {
    if (!k.second.absorbed && !anchorGroups.count(k.first)) written.push_back(&k.second);
  }
  std::stable_sort(written.begin(), written.end(), [](const Group* x, const Group* y) { return *x->set < *y->set; });

  std::vector<VariantContext*> byNumber;
  byNumber.reserve(records->size());
  for (VariantContext& r : *records) byNumber.push_back(&r);
  auto recordOf = [&](int64_t s) -> VariantContext* {
    const int64_t k = s < 0 ? -s : s;
    return k >= 1 && static_cast<size_t>(k) <= byNumber.size() ? byNumber[static_cast<size_t>(k - 1)] : nullptr;
  };
  for (const Group* g : written) {
    if (g->numbers.size() < 2) continue;
    const int64_t s0 = g->numbers[0];
    const VariantContext* lead = recordOf(s0);
    if (!lead) continue;
    const std::string pid = Phaser::phaseSetId(*lead);
    for (int64_t s : g->numbers) {
      VariantContext* r = recordOf(s);
      if (!r) continue;
      r->addFormat(sample, "PID", "%s", pid.c_str());
      // The phase is relative to the lead: numbers {3, -5} give record 3 the genotype 0|1 and
      // record 5 the genotype 1|0.
      r->addFormat(sample, "PGT", "%s", (s > 0) == (s0 > 0) ? "0|1" : "1|0");
    }
  }
}
