/*
 * Turns the reads of one region into candidate haplotypes and hands them over sorted. assemble()
 * drives the steps in a fixed order: alleles are counted per position, clip extension may add more
 * to the same raw list, and filtering splits the survivors into choices to be made and changes
 * that apply throughout. How many choices remain decides whether haplotypes come straight from the
 * alleles or from coloured scaffolds. Results gather in a local set, so the caller's set is filled
 * only after all haplotypes are built.
 */
#include "algo/assembler/featuregraph.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/featuregraphwalk.h"
#include "algo/assembler/haplotype.h"
#include "base/strictparse.h"

// A repeat of known bases raises that allele's count, yet depth grows by one per call whatever the
// count. Adding A, A and then AT with count 5 gives A 2, AT 5 and depth 3, so a weighted count can
// exceed the depth.
void FeatureGraphAssembler::Feature::addAllele(const std::string& bases, int32_t count) {
  const int32_t i = indexOf(bases);
  if (i >= 0)
    alleles[size_t(i)].count += count;
  else
    alleles.push_back({bases, count});
  ++depth;
}

// The strict order that the scaffold map needs: the first differing entry decides, so {0,-1} comes
// before {-1,0}, and a vector that is a prefix of the other comes first.
bool FeatureGraphAssembler::ChoicesLess::operator()(const std::vector<int32_t>& a,
                                                    const std::vector<int32_t>& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // Uncovered features sort after every allele, so scaffolds come by their first feature.
    if (a[i] == -1) return false;
    if (b[i] == -1) return true;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

bool compareHaplotypes(const Haplotype* a, const Haplotype* b) {
  if (a->isReference != b->isReference) return a->isReference;
  // Scores are compared at six decimals. The truncation is kept in 64 bits: colour weights of
  // deep regions exceed what 32 bits hold at this scale.
  const double sa = std::trunc(a->score * 1e6), sb = std::trunc(b->score * 1e6);
  // Scores of 2.0000001 and 2.0000004 both truncate to 2000000 and count as equal here, leaving
  // length and bases to decide.
  if (sa != sb) return sa > sb;
  if (a == b) return false;
  if (a->length != b->length) return a->length < b->length;
  if (a->bases == b->bases) return false;
  return std::memcmp(a->bases, b->bases, a->length) < 0;
}

void FeatureGraphAssembler::collectFeatures(uint32_t start, uint32_t end,
                                            const std::vector<ReadClip>& clips,
                                            const char* refBases,
                                            std::vector<Feature>& rawFeatures,
                                            std::vector<SoftclipSite>& sites,
                                            const FeatureGraphSettings& settings) {
  rawFeatures.clear();
  sites.clear();
  // The outputs stay empty for an empty or reversed region; for a reversed one the unsigned end -
  // start below would wrap.
  if (end <= start) return;
  rawFeatures.resize(end - start);
  for (uint32_t k = 0; k < end - start; ++k) {
    rawFeatures[k].pos = start + k;
    rawFeatures[k].refBase = refBases[k];
  }
  sites.resize(end - start);
  std::vector<uint8_t> qualBuffer;
  std::string key;
  featuregraph::ClipView v;
  for (const ReadClip& c : clips) {
    if (!featuregraph::openClip(c, start, end, settings, qualBuffer, v)) continue;
    // The test against end keeps the site index inside the list. The maps store bare read
    // pointers, which collectScaffolds later matches by address, so both passes must see the same
    // Read objects.
    if (settings.fg_extend_softclip && v.ws < v.as && v.as < end && featuregraph::leadingKey(v, key))
      sites[v.as - start].leading[key].push_back(v.read);
    featuregraph::walkAligned(v, end, [&](uint32_t p, const std::string& s) {
      rawFeatures[p - start].addAllele(s);
    });
    if (settings.fg_extend_softclip && v.ae < v.we && featuregraph::trailingKey(v, key))
      sites[v.ae - start].trailing[key].push_back(v.read);
  }
}

// Walks the raw positions in order, so both outputs ascend by position, as buildHaplotype
// requires, and no position lands in both.
void FeatureGraphAssembler::filterFeatures(const std::vector<Feature>& rawFeatures,
                                           std::vector<Feature>& features,
                                           std::vector<Feature>& singleFeatures,
                                           const FeatureGraphSettings& settings) {
  for (const Feature& raw : rawFeatures) {
    if (raw.depth < settings.fg_min_depth) continue;
    Feature f;
    f.pos = raw.pos;
    f.refBase = raw.refBase;
    f.depth = raw.depth;
    for (const FeatureAllele& a : raw.alleles) {
      // Length one includes the reference base itself, which must pass the SNP limits like any
      // other base; a deletion (empty) or a longer string is held to the indel limits. With depth
      // 40 and a ratio of 0.25, a count of 10 passes the ratio test and 9 fails.
      const bool snp = a.bases.size() == 1;
      const int32_t support = snp ? settings.fg_min_snp_support : settings.fg_min_indel_support;
      const double ratio = snp ? settings.fg_min_snp_ratio : settings.fg_min_indel_ratio;
      if (a.count >= support && double(a.count) >= double(raw.depth) * ratio)
        f.addAllele(a.bases, a.count);
    }
    // The reference base need not be among the alleles: with reference A, surviving C and G make a
    // feature of two choices. A position where nothing or only the reference base survives is
    // dropped.
    if (f.alleles.size() >= 2) {
      features.push_back(std::move(f));
    } else if (f.alleles.size() == 1 &&
               !(f.alleles[0].bases.size() == 1 && f.alleles[0].bases[0] == f.refBase)) {
      singleFeatures.push_back(std::move(f));
    }
  }
}

namespace {

void printFeature(const char* label, const char* contig, const FeatureGraphAssembler::Feature& f) {
  fprintf(stderr, "%s%s:%u(%c,%d) ", label, contig, f.pos, f.refBase, f.depth);
  for (const auto& a : f.alleles) {
    if (a.bases.empty())
      fprintf(stderr, "-(%d) ", a.count);
    else
      fprintf(stderr, "%s(%d) ", a.bases.c_str(), a.count);
  }
  fputc('\n', stderr);
}

void printGroups(const char* label, const char* contig, uint32_t anchor,
                 const std::vector<FeatureGraphAssembler::SoftclipGroup>& groups) {
  for (const auto& g : groups) {
    fprintf(stderr, "%s softclip at %s:%u %s generates ", label, contig, anchor,
            g.sequence.c_str());
    for (const auto& a : g.generated) fprintf(stderr, "%d:%s ", a.pos, a.bases.c_str());
    fputc('\n', stderr);
  }
}

}  // namespace

void FeatureGraphAssembler::assemble(const Haplotype& referenceHaplotype,
                                     const std::vector<ReadClip>& clips,
                                     AssemblyResultSet& resultSet) const {
  const FeatureGraphSettings& s = *settings;
  const bool verbose = (debugFlags & 4) != 0;
  const GenomeLoc& loc = referenceHaplotype.location;
  // Negative bounds are raised to 0 and an end before the start becomes the start: -5..100 gives
  // 0..100, and 10..4 gives the empty region 10..10.
  const uint32_t start = uint32_t(std::max(loc.start, 0));
  const uint32_t end = std::max(uint32_t(std::max(loc.end, 0)), start);
  const char* contig = loc.contigName ? loc.contigName : "";
  // Later steps read refBases across the entire region, so a shorter buffer is refused up front. A
  // longer one is accepted, and null bases pass only for an empty region.
  if (referenceHaplotype.length < end - start || (end > start && !referenceHaplotype.bases))
    throw std::runtime_error("reference haplotype " + loc.toString() + " holds " +
                             std::to_string(referenceHaplotype.length) +
                             " bases, fewer than its region");
  const char* refBases = referenceHaplotype.bases;

  AssemblyResultSet local;
  local.addHaplotype(&referenceHaplotype);

  std::vector<Feature> rawFeatures, features, singleFeatures;
  std::vector<SoftclipSite> sites;
  std::vector<SoftclipExtension> extensions;
  collectFeatures(start, end, clips, refBases, rawFeatures, sites, s);
  // Extension writes its alleles into rawFeatures, so it has to run before the filter, where they
  // face the same support limits as alleles from reads.
  if (s.fg_extend_softclip) {
    extendSoftclips(start, end, refBases, sites, rawFeatures, extensions, s.fg_extend_softclip_thresh);
    if (verbose) {
      for (size_t i = 0; i < extensions.size(); ++i) {
        printGroups("leading", contig, start + uint32_t(i), extensions[i].leading);
        printGroups("trailing", contig, start + uint32_t(i), extensions[i].trailing);
      }
    }
  }
  filterFeatures(rawFeatures, features, singleFeatures, s);
  rawFeatures.clear();
  sites.clear();
  if (verbose) {
    for (const Feature& f : features) printFeature("Features at ", contig, f);
    for (const Feature& f : singleFeatures) printFeature("Single Features at ", contig, f);
  }

  // buildHaplotype leaves the score at 0 and the location to its caller, so both are set before
  // the haplotype is added. The built object is freed when the lambda returns.
  auto add = [&](const std::vector<int32_t>& choices, double score) {
    std::unique_ptr<Haplotype> h(
        buildHaplotype(features, choices, singleFeatures, start, end, refBases, s.fg_align_haplotypes));
    h->score = score;
    h->location.contigIndex = 0;
    h->location.start = int32_t(start);
    h->location.end = int32_t(end);
    h->location.contigName = loc.contigName;
    if (verbose) fprintf(stderr, "haplotype: %s \n", h->toString().c_str());
    local.addHaplotype(h.get());
  };
  // Without features the one haplotype built is the reference plus any single features. With one
  // feature each allele gives a haplotype of score 0, and neither the scaffold support limit nor
  // fg_max_haplotype applies. From two features on, it matters which alleles occur together in a
  // read, hence the scaffolds.
  const size_t n = features.size();
  if (n == 0) {
    add(emptyScaffold(features), 0);
  } else if (n == 1) {
    for (size_t a = 0; a < features[0].alleles.size(); ++a) add({int32_t(a)}, 0);
  } else {
    ScaffoldMap scaffolds;
    collectScaffolds(start, end, clips, features, extensions, scaffolds, s);
    if (verbose) {
      for (const auto& [choices, support] : scaffolds) {
        std::string text;
        for (size_t k = 0; k < n; ++k) {
          if (choices[k] == -1) continue;
          const std::string& b = features[k].alleles[size_t(choices[k])].bases;
          // Builds text such as 0:105_A+2:130_-+ for allele A at feature 0 and a deletion at
          // feature 2, with the uncovered feature 1 left out.
          text += std::to_string(k) + ":" + std::to_string(features[k].pos) + "_" +
                  (b.empty() ? std::string("-") : b) + "+";
        }
        fprintf(stderr, "%s(%d)\n", text.c_str(), support);
      }
    }
    for (const Color& c : colorScaffolds(features, scaffolds, contig)) add(c.choices, c.weight);
  }

  if (verbose) fprintf(stderr, "total haplotype: %d \n", int(local.haplotypes.size()));
  // Sorting a copy of the pointer list leaves local as it was, and the stable sort keeps full ties
  // in their existing order. No earlier step touches resultSet, so an exception from one leaves it
  // unchanged.
  std::vector<Haplotype*> ordered(local.haplotypes);
  std::stable_sort(ordered.begin(), ordered.end(), compareHaplotypes);
  for (const Haplotype* h : ordered) resultSet.addHaplotype(h);
  if (verbose) {
    fprintf(stderr, "select %d haplotypes\n", int(resultSet.haplotypes.size()));
    for (size_t i = 0; i < resultSet.haplotypes.size(); ++i)
      fprintf(stderr, "haplotype %d : %s \n", int(i), resultSet.haplotypes[i]->toString().c_str());
  }
}

bool operator==(const FeatureGraphSettings& a, const FeatureGraphSettings& b) {
  // A setting added to the block must be added here too, or two blocks that differ in it would
  // pass for one, and a part made with it for a part made without.
  return a.fg_min_clip_length == b.fg_min_clip_length && a.fg_min_map_qual == b.fg_min_map_qual &&
         a.fg_min_base_qual == b.fg_min_base_qual && a.fg_min_depth == b.fg_min_depth &&
         a.fg_min_indel_support == b.fg_min_indel_support && a.fg_min_indel_ratio == b.fg_min_indel_ratio &&
         a.fg_min_snp_support == b.fg_min_snp_support && a.fg_min_snp_ratio == b.fg_min_snp_ratio &&
         a.fg_min_scaffold_support == b.fg_min_scaffold_support && a.fg_max_haplotype == b.fg_max_haplotype &&
         a.fg_align_haplotypes == b.fg_align_haplotypes && a.fg_extend_softclip == b.fg_extend_softclip &&
         a.fg_extend_softclip_thresh == b.fg_extend_softclip_thresh;
}

// Sets the one field named by key and returns true, or returns false with fg untouched when no
// branch matches. fg_min_clip_length, fg_min_map_qual and fg_align_haplotypes have no branch here,
// so they return false too.
bool applyFeatureGraphOption(FeatureGraphSettings& fg, std::string_view caller, const std::string& key,
                             const char* value) {
  using strictparse::option_integer;
  using strictparse::option_real;
  const int32_t kMax = INT32_MAX;
  if (key == "fg_min_base_qual") {
    fg.fg_min_base_qual = option_integer<int32_t>(caller, key, value, 0, 255);
  } else if (key == "fg_min_depth") {
    fg.fg_min_depth = option_integer<int32_t>(caller, key, value, 0, kMax);
  } else if (key == "fg_min_indel_support") {
    fg.fg_min_indel_support = option_integer<int32_t>(caller, key, value, 0, kMax);
  } else if (key == "fg_min_indel_ratio") {
    fg.fg_min_indel_ratio = option_real(caller, key, value, 0, 1);
  } else if (key == "fg_min_snp_support") {
    fg.fg_min_snp_support = option_integer<int32_t>(caller, key, value, 0, kMax);
  } else if (key == "fg_min_snp_ratio") {
    fg.fg_min_snp_ratio = option_real(caller, key, value, 0, 1);
  } else if (key == "fg_min_scaffold_support") {
    fg.fg_min_scaffold_support = option_integer<int32_t>(caller, key, value, 0, kMax);
  } else if (key == "fg_max_haplotype") {
    fg.fg_max_haplotype = option_integer<int32_t>(caller, key, value);  // negative: all
  } else if (key == "fg_extend_softclip") {
    fg.fg_extend_softclip = option_integer<int32_t>(caller, key, value, 0, 1) == 1;
  } else if (key == "fg_extend_softclip_thresh") {
    fg.fg_extend_softclip_thresh = option_integer<int32_t>(caller, key, value);
  } else {
    return false;
  }
  return true;
}
