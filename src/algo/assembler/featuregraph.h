// The feature-graph assembler: candidate haplotypes for one active region built directly from
// the differences that the reads show against the reference, without a kmer graph. Made for
// deep data, where kmer graphs drown in sequencing errors.
//
// One region's road through assemble():
//   collectFeatures   every position gets the alleles its usable reads show, with counts, and
//                     the soft-clipped read ends are gathered per position;
//   extendSoftclips   (fg_extend_softclip) recurring clips are aligned outward against the
//                     reference and turned into further alleles;
//   filterFeatures    alleles without enough support go; positions left with two or more
//                     alleles are features, those left with one non-reference allele single
//                     features that every haplotype carries;
//   collectScaffolds  each read becomes its choice of allele at every feature it covers;
//   colorScaffolds    compatible scaffolds merge greedily into weighted colours;
//   buildHaplotype    one haplotype per colour (at most fg_max_haplotype), which with the
//                     reference haplotype first is sorted by compareHaplotypes into the
//                     caller's result set.
// The callers (the haplotype caller and the somatic haplotype callers) build the assembler on
// their stack per region; every working set belongs to one assemble() call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/featuregraphsettings.h"
#include "readdata/readclip.h"

class AssemblyResultSet;
class Haplotype;
class Read;

// Order of candidate haplotypes: reference first, then the higher score (compared at six
// decimals), then the shorter, then by bases. Used with a stable sort.
bool compareHaplotypes(const Haplotype* a, const Haplotype* b);

class FeatureGraphAssembler {
 public:
  struct FeatureAllele {
    // One character: the base at the position. Empty: the position is deleted. Longer: from
    // reads, inserted bases followed by the base at the position; from the soft-clip
    // extension, the base at the position followed by the inserted bases. Either way the bases
    // replace the one reference base when a haplotype is built.
    std::string bases;
    int32_t count = 0;
  };

  struct Feature {
    uint32_t pos = 0;  // 0-based reference position
    char refBase = 'N';
    int32_t depth = 0;  // number of addAllele calls: one per read and one per clip group
    std::vector<FeatureAllele> alleles;  // in order of first sight

    void addAllele(const std::string& bases, int32_t count = 1);
    // Index of the allele with these bases, or -1. A position holds a handful of alleles, so a
    // scan that compares lengths first beats any map on this per-base path.
    int32_t indexOf(const std::string& bases) const {
      for (size_t i = 0; i < alleles.size(); ++i) {
        const std::string& a = alleles[i].bases;
        if (a.size() != bases.size()) continue;
        if (a.size() <= 1 ? a.empty() || a[0] == bases[0] : a == bases) return int32_t(i);
      }
      return -1;
    }
  };

  // Longer strings first, equal lengths by bytes.
  struct LongerFirst {
    bool operator()(const std::string& a, const std::string& b) const {
      if (a.size() != b.size()) return a.size() > b.size();
      return a < b;
    }
  };
  using ClipMap = std::map<std::string, std::vector<const Read*>, LongerFirst>;

  // Soft clips that end (leading, stored reversed: the first character is the clipped base
  // next to the first aligned base) or start (trailing, in read order) at one position.
  struct SoftclipSite {
    ClipMap leading;
    ClipMap trailing;
  };

  struct GeneratedAllele {
    int32_t pos;
    std::string bases;
  };

  struct SoftclipGroup {
    std::string sequence;              // as the site stores it
    std::vector<const Read*> reads;    // sorted by pointer value, for bisection
    std::vector<GeneratedAllele> generated;  // in the order added
  };

  struct SoftclipExtension {
    std::vector<SoftclipGroup> leading;
    std::vector<SoftclipGroup> trailing;
  };

  // Scaffold order: entry by entry, -1 (feature not covered) above every allele index.
  struct ChoicesLess {
    bool operator()(const std::vector<int32_t>& a, const std::vector<int32_t>& b) const;
  };
  using ScaffoldMap = std::map<std::vector<int32_t>, int32_t, ChoicesLess>;

  struct Scaffold {
    std::vector<int32_t> choices;
    int32_t support = 0;
    int32_t firstIndex = 0;  // first entry that is not -1
    int32_t endIndex = 0;    // one past the last such entry
  };

  struct Color {
    std::vector<int32_t> choices;
    double weight = 0;
  };

  // settings is not owned and must outlive the assembler. debugFlags: bit 4 turns on the
  // verbose lines, any bit the colour table.
  FeatureGraphAssembler(const FeatureGraphSettings* settings, int32_t debugFlags)
      : settings(settings), debugFlags(debugFlags) {}
  virtual ~FeatureGraphAssembler() = default;

  // Adds the reference haplotype and the built haplotypes, in compareHaplotypes order, to
  // resultSet. The region is the reference haplotype's location and its bases are the region's
  // reference. Throws std::runtime_error on the internal consistency checks and for a reference
  // haplotype shorter than its region; nothing reaches resultSet then.
  void assemble(const Haplotype& referenceHaplotype, const std::vector<ReadClip>& clips,
                AssemblyResultSet& resultSet) const;

  // Fills rawFeatures and sites (one entry per region position) from the usable clips.
  static void collectFeatures(uint32_t start, uint32_t end, const std::vector<ReadClip>& clips,
                              const char* refBases, std::vector<Feature>& rawFeatures,
                              std::vector<SoftclipSite>& sites,
                              const FeatureGraphSettings& settings);

  // Groups the clips of every site, aligns each group outward against the reference and adds
  // the alleles of accepted alignments to rawFeatures, weighted by the group's reads.
  static void extendSoftclips(uint32_t start, uint32_t end, const char* refBases,
                              const std::vector<SoftclipSite>& sites,
                              std::vector<Feature>& rawFeatures,
                              std::vector<SoftclipExtension>& extensions, int32_t thresh);

  // Appends the positions with two or more supported alleles to features and those with one
  // supported non-reference allele to singleFeatures.
  static void filterFeatures(const std::vector<Feature>& rawFeatures,
                             std::vector<Feature>& features, std::vector<Feature>& singleFeatures,
                             const FeatureGraphSettings& settings);

  // One scaffold per read (consecutive clips of one read form one), counted by choices;
  // scaffolds below fg_min_scaffold_support are removed.
  static void collectScaffolds(uint32_t start, uint32_t end, const std::vector<ReadClip>& clips,
                               const std::vector<Feature>& features,
                               const std::vector<SoftclipExtension>& extensions,
                               ScaffoldMap& scaffoldMap, const FeatureGraphSettings& settings);

  // Greedy merge of the scaffolds into colours, heaviest first, cut to fg_max_haplotype; every
  // entry left uncovered gets its feature's default allele. Prints the colour table when
  // debugFlags is set.
  std::vector<Color> colorScaffolds(const std::vector<Feature>& features,
                                    const ScaffoldMap& scaffoldMap, const char* contig) const;

  // The region's reference with the chosen alleles and every single feature applied; the
  // caller owns the result and sets its location.
  static Haplotype* buildHaplotype(const std::vector<Feature>& features,
                                   const std::vector<int32_t>& choices,
                                   const std::vector<Feature>& singleFeatures, uint32_t start,
                                   uint32_t end, const char* refBases, bool align);

  static std::vector<int32_t> emptyScaffold(const std::vector<Feature>& features) {
    return std::vector<int32_t>(features.size(), -1);
  }

  const FeatureGraphSettings* settings;  // not owned
  int32_t debugFlags;
};
