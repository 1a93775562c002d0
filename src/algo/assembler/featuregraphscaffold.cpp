// Scaffolds, colours and haplotypes: every read is reduced to its allele choice at each
// feature, compatible choices merge greedily into weighted colours, and each colour becomes the
// region's reference with its alleles applied.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/featuregraph.h"
#include "algo/assembler/featuregraphwalk.h"
#include "algo/assembler/haplotype.h"
#include "base/logger.h"

namespace {

Logger logger("FeatureGraphAssembler");

using Feature = FeatureGraphAssembler::Feature;
using Scaffold = FeatureGraphAssembler::Scaffold;
using Color = FeatureGraphAssembler::Color;

// Two choices clash only where both are covered and differ, so a scaffold that shares no feature
// with the colour fits as well. {0,-1,1} fits {0,1,-1} but not {1,-1,1}.
bool compatible(const Scaffold& s, const std::vector<int32_t>& colour) {
  for (int32_t j = s.firstIndex; j < s.endIndex; ++j) {
    const int32_t a = s.choices[size_t(j)], b = colour[size_t(j)];
    if (a != -1 && b != -1 && a != b) return false;
  }
  return true;
}

}  // namespace

// Builds up one read's choices in current and files them when a clip of another read arrives. This
// relies on the clips of a read standing next to each other; a read that returns later is counted
// again.
void FeatureGraphAssembler::collectScaffolds(uint32_t start, uint32_t end,
                                             const std::vector<ReadClip>& clips,
                                             const std::vector<Feature>& features,
                                             const std::vector<SoftclipExtension>& extensions,
                                             ScaffoldMap& scaffoldMap,
                                             const FeatureGraphSettings& settings) {
  if (end <= start) return;
  std::vector<int32_t> featureAt(end - start, -1);
  for (size_t k = 0; k < features.size(); ++k) {
    if (features[k].pos >= start && features[k].pos < end)
      featureAt[features[k].pos - start] = int32_t(k);
  }
  std::vector<int32_t> current = emptyScaffold(features);
  // A read that chose no listed allele is not counted. The reset keeps its choices from leaking
  // into the next read.
  auto count = [&]() {
    if (std::any_of(current.begin(), current.end(), [](int32_t c) { return c != -1; }))
      ++scaffoldMap[current];
    std::fill(current.begin(), current.end(), -1);
  };
  // Positions outside the region and alleles that the filter removed are ignored; otherwise a
  // later allele at the same feature replaces an earlier one.
  auto apply = [&](int64_t p, const std::string& bases) {
    if (p < int64_t(start) || p >= int64_t(end)) return;
    const int32_t k = featureAt[size_t(p - start)];
    if (k < 0) return;
    const int32_t a = features[size_t(k)].indexOf(bases);
    if (a >= 0) current[size_t(k)] = a;
  };
  // The first group of the site that holds the read credits its generated alleles.
  auto credit = [&](const std::vector<SoftclipGroup>& groups, const Read* r) {
    for (const SoftclipGroup& g : groups) {
      // std::less gives a total order even for pointers to unrelated objects, which the bisection
      // needs; the groups must be sorted the same way.
      if (!std::binary_search(g.reads.begin(), g.reads.end(), r, std::less<const Read*>()))
        continue;
      for (const GeneratedAllele& a : g.generated) apply(a.pos, a.bases);
      return;
    }
  };
  const bool extend = settings.fg_extend_softclip && extensions.size() >= end - start;

  std::vector<uint8_t> qualBuffer;
  featuregraph::ClipView v;
  const Read* previous = nullptr;
  for (const ReadClip& c : clips) {
    if (!featuregraph::openClip(c, start, end, settings, qualBuffer, v)) continue;
    // The finished read must be filed before the new one writes into current. Clips that openClip
    // refuses do not end a read, since previous changes only for clips that were used.
    if (previous && v.read != previous) count();
    // The order sets precedence: aligned bases overwrite what the leading clip credited at the
    // same feature, and the trailing clip overwrites both.
    if (extend && v.ws < v.as && v.as < end) credit(extensions[v.as - start].leading, v.read);
    featuregraph::walkAligned(v, end, [&](uint32_t p, const std::string& s) { apply(p, s); });
    if (extend && v.ae < v.we) credit(extensions[v.ae - start].trailing, v.read);
    previous = v.read;
  }
  if (previous) count();
  for (auto it = scaffoldMap.begin(); it != scaffoldMap.end();) {
    if (it->second < settings.fg_min_scaffold_support)
      it = scaffoldMap.erase(it);
    else
      ++it;
  }
}

// Each scaffold joins the heaviest colour it is compatible with or starts a new one. With
// {0,0}:10, {1,1}:8 and {-1,1}:3, the first two open colours of weight 10 and 8; the third clashes
// with {0,0}, joins {1,1} and lifts it to 11, which then sorts first. An empty map gives no
// colours.
std::vector<FeatureGraphAssembler::Color> FeatureGraphAssembler::colorScaffolds(
    const std::vector<Feature>& features, const ScaffoldMap& scaffoldMap,
    const char* contig) const {
  const size_t n = features.size();
  std::vector<Scaffold> records;
  records.reserve(scaffoldMap.size());
  for (const auto& [choices, support] : scaffoldMap) {
    Scaffold s{choices, support, -1, 0};
    // Choices {-1,2,-1,0} get firstIndex 1 and endIndex 4; a scaffold without covered entries
    // keeps firstIndex -1 and is dropped below.
    for (size_t j = 0; j < choices.size(); ++j) {
      if (choices[j] == -1) continue;
      if (s.firstIndex < 0) s.firstIndex = int32_t(j);
      s.endIndex = int32_t(j) + 1;
    }
    if (s.firstIndex >= 0) records.push_back(std::move(s));
  }

  std::vector<Color> colours;
  std::vector<const Scaffold*> group;
  for (size_t k = 0; k < n; ++k) {
    group.clear();
    for (const Scaffold& s : records)
      if (s.firstIndex == int32_t(k)) group.push_back(&s);
    // Heavier first; ties by choices compared as signed integers, the greater first.
    std::stable_sort(group.begin(), group.end(), [](const Scaffold* a, const Scaffold* b) {
      if (a->support != b->support) return a->support > b->support;
      return b->choices < a->choices;
    });
    for (const Scaffold* s : group) {
      Color* best = nullptr;
      // The strict comparison leaves ties with the earlier colour. best points into colours, which
      // grows only when best is null, so the pointer stays valid during the merge.
      for (Color& c : colours)
        if (compatible(*s, c.choices) && (!best || c.weight > best->weight)) best = &c;
      if (!best) {
        colours.push_back({s->choices, double(s->support)});
        continue;
      }
      for (int32_t j = s->firstIndex; j < s->endIndex; ++j) {
        const int32_t a = s->choices[size_t(j)];
        if (a == -1) continue;
        int32_t& into = best->choices[size_t(j)];
        if (into != -1 && into != a) throw std::runtime_error("coloring result is not compatiable");
        into = a;
      }
      best->weight += s->support;
    }
  }
  const ChoicesLess less;
  // On equal weight the colour that ChoicesLess puts later comes first, so {-1,0} precedes {0,0};
  // uncovered entries are still -1 at this point.
  std::stable_sort(colours.begin(), colours.end(), [&](const Color& a, const Color& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return less(b.choices, a.choices);
  });
  // A negative limit keeps every colour, 0 keeps none.
  const int32_t maxHaplotypes = settings->fg_max_haplotype;
  if (maxHaplotypes >= 0 && size_t(maxHaplotypes) < colours.size()) colours.resize(size_t(maxHaplotypes));

  // The table sums the scaffolds that fit at least one kept colour. It has to run before the
  // defaults are filled in: compatible lets -1 match anything, and filled entries would rule
  // scaffolds out.
  if (debugFlags != 0) {
    fputs("Features covered by color:\n", stderr);
    std::vector<const Scaffold*> kept;
    for (const Scaffold& s : records) {
      for (const Color& c : colours) {
        if (compatible(s, c.choices)) {
          kept.push_back(&s);
          break;
        }
      }
    }
    for (size_t k = 0; k < n; ++k) {
      const Feature& f = features[k];
      fprintf(stderr, "Features at %s:%u(%c,%d) ", contig, f.pos, f.refBase, f.depth);
      for (size_t a = 0; a < f.alleles.size(); ++a) {
        int32_t sum = 0;
        for (const Scaffold* s : kept)
          if (s->choices[k] == int32_t(a)) sum += s->support;
        if (f.alleles[a].bases.empty())
          fprintf(stderr, "-(%d) ", sum);
        else
          fprintf(stderr, "%s(%d) ", f.alleles[a].bases.c_str(), sum);
      }
      fputc('\n', stderr);
    }
  }

  // The default is the last allele with a positive count, so counts {9,4,2} give index 2. Index 0
  // is not tested because it is the fallback already.
  for (size_t k = 0; k < n; ++k) {
    int32_t fallback = 0;
    for (size_t a = features[k].alleles.size(); a-- > 1;) {
      if (features[k].alleles[a].count > 0) {
        fallback = int32_t(a);
        break;
      }
    }
    for (Color& c : colours)
      if (c.choices[k] == -1) c.choices[k] = fallback;
  }
  if (debugFlags & 4)
    logger.log(2, "%lu features, %lu scaffolds, %lu colors", (unsigned long)n,
               (unsigned long)records.size(), (unsigned long)colours.size());
  return colours;
}

// Merges two lists sorted by position, with cursor at the first reference base not yet consumed.
// For start 100, reference ACGT and a deletion chosen at 101, run copies A, the allele adds no
// base and the tail adds GT, which gives AGT with CIGAR 1M1D2M.
Haplotype* FeatureGraphAssembler::buildHaplotype(const std::vector<Feature>& features,
                                                 const std::vector<int32_t>& choices,
                                                 const std::vector<Feature>& singleFeatures,
                                                 uint32_t start, uint32_t end,
                                                 const char* refBases, bool align) {
  std::string bases;
  Cigar cigar;
  uint32_t cursor = start;
  auto run = [&](uint32_t p) {
    if (p <= cursor) return;
    bases.append(refBases + (cursor - start), p - cursor);
    cigar.add(int32_t(p - cursor), &CigarOperator::M);
  };
  // Whatever its length, an allele consumes one reference base: TTC adds three bases and 2I1M, an
  // empty one just 1D.
  auto allele = [&](const std::string& s) {
    bases += s;
    if (s.size() == 1) {
      cigar.add(1, &CigarOperator::M);
    } else if (s.empty()) {
      cigar.add(1, &CigarOperator::D);
    } else {
      cigar.add(int32_t(s.size() - 1), &CigarOperator::I);
      cigar.add(1, &CigarOperator::M);
    }
  };
  bool isReference = singleFeatures.empty();
  size_t k = 0, j = 0;
  const size_t n = std::min(features.size(), choices.size()), m = singleFeatures.size();
  while (k < n || j < m) {
    // filterFeatures places a position in one list at most, so a match means the lists do not
    // belong together.
    if (j < m && k < n && singleFeatures[j].pos == features[k].pos)
      throw std::runtime_error("p_scaffold == p_singleFeature");
    if (j < m && (k >= n || singleFeatures[j].pos < features[k].pos)) {
      const Feature& f = singleFeatures[j++];
      if (f.pos < cursor || f.pos >= end || f.alleles.empty()) continue;
      run(f.pos);
      allele(f.alleles[0].bases);
      cursor = f.pos + 1;
      continue;
    }
    const Feature& f = features[k];
    const int32_t c = choices[k++];
    // An uncovered choice is skipped and the next run copies the reference base in its place; a
    // position before cursor is skipped because it has been consumed.
    if (c < 0 || size_t(c) >= f.alleles.size() || f.pos < cursor || f.pos >= end) continue;
    const std::string& s = f.alleles[size_t(c)].bases;
    // Choosing the reference base at every feature still yields a haplotype flagged as reference,
    // provided there are no single features.
    if (!(s.size() == 1 && s[0] == f.refBase)) isReference = false;
    run(f.pos);
    allele(s);
    cursor = f.pos + 1;
  }
  run(end);

  auto* h = new Haplotype();
  h->bases = copyBases(bases.data(), bases.size());
  h->ownsBases = true;
  h->length = bases.size();
  h->isReference = isReference;
  h->score = 0;
  // Alignment writes into its own CIGAR, so a failed attempt cannot spoil the one built above.
  Cigar aligned;
  // A refused alignment leaves the CIGAR built from the alleles, which is exact by construction.
  if (align &&
      CigarUtils::alignToReference(refBases, int(end - start), h->bases, int(h->length), aligned))
    h->cigar = aligned;
  else
    h->cigar = cigar;
  return h;
}
