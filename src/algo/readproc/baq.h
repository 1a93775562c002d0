// Base alignment quality (BAQ): for every base of a read, how sure it is that the base sits
// where its CIGAR puts it. A banded glocal pair hidden Markov model aligns all of the read's
// aligned bases (the query) against a reference window; the posterior of each query base's best
// state gives its BAQ. Recalibration runs it on reads with a mismatch or an indel to find the
// bases whose errors it should spread over their neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class Baq {
 public:
  static constexpr double kGapOpen = 0.0001;  // Phred 40
  static constexpr double kGapExtend = 0.1;
  static constexpr int kBandWidth = 7;
  static constexpr uint8_t kMinBaq = 4;
  static constexpr int kMaxQuality = 93;  // highest quality of the emission table

  // A query base's state: 4 * k for a match to reference index k (0-based in the window),
  // 4 * k + 1 for an insertion after index k, kNoState when its band is empty.
  static constexpr int32_t kNoState = -1;

  Baq();
  ~Baq();
  Baq(const Baq&) = delete;
  Baq& operator=(const Baq&) = delete;

  // Aligns the query (n = queryLength bases, qualities `quals`) to the reference window (r
  // bases) and writes n states and n BAQ values (kMinBaq to 100, 99 for anything above 100).
  // Bases are letters; anything but A, C, G, T in either case is an N, which matches anything.
  // Qualities above kMaxQuality emit as kMaxQuality. Reuses its working memory across calls.
  // Returns 0.
  int computeBaq(const char* ref, int refLength, const char* query, int queryLength,
                 const uint8_t* quals, int32_t* states, uint8_t* baq);

  // Lower-case 'a', 'c', 'g' or 't', else 'n'.
  static char foldBase(char c) {
    switch (c) {
      case 'A': case 'a': return 'a';
      case 'C': case 'c': return 'c';
      case 'G': case 'g': return 'g';
      case 'T': case 't': return 't';
      default: return 'n';
    }
  }

  // Emission of a match of quality q: {mismatch, match}.
  const double* emission(int q) const { return emission_[q]; }

 private:
  void buildEmissionTable();
  void reserve(size_t rowDoubles, int queryLength, int refLength);

  double emission_[kMaxQuality + 1][2];
  // One block: forward and backward rows, the two deletion rows of the forward pass, the
  // scaling factors and the folded reference.
  std::unique_ptr<double[]> work_;
  size_t workDoubles_ = 0;
};
