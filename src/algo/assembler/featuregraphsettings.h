// Settings of the feature-graph assembler, filled by the haplotype callers' options and handed
// to the assembler as one block: the callers keep it inside their own option blocks and pass
// its address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct FeatureGraphSettings {
  int32_t fg_min_clip_length = 10;       // a clip counts only when it covers this many read bases
  int32_t fg_min_map_qual = 20;          // minimum mapping quality of a used read
  int32_t fg_min_base_qual = 15;         // a base counts when its quality is strictly above this
  int32_t fg_min_depth = 0;              // positions of lower depth are not considered
  int32_t fg_min_indel_support = 2;      // minimum count of an insertion or deletion allele
  double fg_min_indel_ratio = 0.01;      // ... and as a fraction of the depth
  int32_t fg_min_snp_support = 2;        // minimum count of a one-base allele (reference too)
  double fg_min_snp_ratio = 0.01;        // ... and as a fraction of the depth
  int32_t fg_min_scaffold_support = 0;   // minimum number of reads behind one scaffold
  int32_t fg_max_haplotype = 128;        // colours turned into haplotypes; negative: all
  bool fg_align_haplotypes = true;       // haplotype CIGARs from an alignment to the reference
  bool fg_extend_softclip = true;        // gather soft clips and extend them
  int32_t fg_extend_softclip_thresh = -10;  // minimum alignment score per clipped base
};

// Whether two blocks hold the same settings, every one of them: a part made with the defaults
// spelled out is told from one made with other settings by it.
bool operator==(const FeatureGraphSettings& a, const FeatureGraphSettings& b);

// Applies one `fg_*` option of a haplotype caller, with one range per option for every caller.
// False when `key` names no such option; a value that is not wholly a number of the option's
// range throws std::invalid_argument "<caller>: invalid <key> <value>".
bool applyFeatureGraphOption(FeatureGraphSettings& fg, std::string_view caller, const std::string& key,
                             const char* value);
