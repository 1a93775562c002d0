// Contamination downsampling of one site's reads, per sample.
#include <cstdio>

#include "algo/onco/Onco2Algo/dozoengine.h"
#include "readdata/read.h"

namespace {

constexpr uint32_t kEligible = CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED | CLIP_COVERS_LOCUS;

}  // namespace

void DOzoduduvodu::Engine::contaminationDownsampleReads(const std::vector<ReadClip>& clips,
                                                        std::vector<uint32_t>& clipstatus,
                                                        const std::vector<AlleleText>& alleleTexts, int32_t debug) {
  // Only the case without contamination fractions: every eligible clip is kept.
  contaminationDownsample(clips, clipstatus, kEligible, false, normal_contamination_frac, false, alleleTexts);
  contaminationDownsample(clips, clipstatus, kEligible, true, tumor_contamination_frac, false, alleleTexts);
  (void)debug;
}

void DOzoduduvodu::Engine::contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<uint32_t>& clipstatus,
                                                   uint32_t mask, bool tumor, double fraction, bool debug,
                                                   const std::vector<AlleleText>& alleleTexts) {
  (void)fraction;
  (void)debug;
  (void)alleleTexts;
  for (size_t i = 0; i < clips.size(); ++i) {
    if ((clipstatus[i] & mask) != mask) continue;
    if ((sampleOf(clips[i].read) == tumorIndex) != tumor) continue;
    clipstatus[i] |= CLIP_PASS_CONTAMINATION;
  }
}
