// Settings of the feature-graph assembler, filled by the haplotype callers' options and handed
// to the assembler as one block.
#pragma once

#include <cstdint>

struct FeatureGraphSettings {
  int32_t fg_min_clip_length = 10;
  int32_t fg_min_map_qual = 20;
  int32_t fg_min_base_qual = 15;
  int32_t fg_min_depth = 0;
  int32_t fg_min_indel_support = 2;
  double fg_min_indel_ratio = 0.01;
  int32_t fg_min_snp_support = 2;
  double fg_min_snp_ratio = 0.01;
  int32_t fg_min_scaffold_support = 0;
  int32_t fg_max_haplotype = 128;
  bool fg_align_haplotypes = true;
  bool fg_extend_softclip = true;
  int32_t fg_extend_softclip_thresh = -10;
};
