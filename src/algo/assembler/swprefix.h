// The alternate-path and prefix aligners.
//
// SWPairwiseAlignmentWithAlterPath runs the alignment of SWPairwiseAlignment with an explicit
// backtrack matrix whose fill marks the cells where an insertion was taken or a diagonal move
// tied with the best gap; the result tells whether the traced path crossed such a cell.
//
// SWPairwiseAlignmentPrefix aligns an assembled haplotype to its reference window: both arrive
// padded with N and usually differ only in a short middle stretch, so the longest common prefix
// and suffix are taken as exact matches and only the middle is aligned.
#pragma once

#include "algo/assembler/smithwaterman.h"

namespace SMITHWATERMAN {

class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
 public:
  explicit SWPairwiseAlignmentWithAlterPath(int strategy = SOFTCLIP) : SWPairwiseAlignment(strategy) {}
  // Scores by plain byte equality. Sets alterPath (and never kernelFlag or weakAlterPath, which
  // no fill here can trigger).
  // Fills in vector lanes when useAvx2 is set and a gap opens at no better score than it
  // extends; the results are those of the plain fill.
  void align(SWAlignmentResult& result, const char* reference, int32_t refLength, const char* read,
             int32_t readLength, const SWParameters& parameters) override;

 private:
  void alignVector(SWAlignmentResult& result, const char* reference, int32_t refLength,
                   const char* read, int32_t readLength, const SWParameters& parameters);
};

class SWPairwiseAlignmentPrefix : public SmithWaterman {
 public:
  // The default state is the one haplotype alignment uses.
  SWPairwiseAlignmentPrefix() = default;

  // Throws like every aligner for an empty reference or read.
  void align(SWAlignmentResult& result, const char* reference, int32_t refLength, const char* read,
             int32_t readLength, const SWParameters& parameters) override;

  int overhangStrategy = SOFTCLIP;
  bool alterPathSwitches[3] = {true, true, true};  // any set: the middle goes to the alternate-path aligner
  bool realignIfAmbiguous = false;
  bool limitPrefixByLengthDifference = true;

 private:
  bool useAlterPath() const {
    return alterPathSwitches[0] || alterPathSwitches[1] || alterPathSwitches[2];
  }
  void alignMiddle(SWAlignmentResult& result, int strategy, const char* reference, int32_t refLength,
                   const char* read, int32_t readLength, const SWParameters& parameters) const;
};

}  // namespace SMITHWATERMAN
