// The pair-HMM engines: the log10 likelihood of a read given a haplotype, the read aligned
// globally and the haplotype locally (every start column equally likely), with match,
// insertion and deletion states.
//
// Values are kept as plain products scaled by K = 2^120 instead of logarithms; the logarithm is
// taken once per read and haplotype. Consecutive haplotypes of one read share work: a forward
// sweep from the left and a backward sweep from the right meet at a split column, so a
// haplotype that shares a prefix and a suffix with the previous one only computes the columns
// between them. EngineRH stores the matrices by read row, EngineHR by haplotype column; both
// do the same arithmetic in the same grouping and give bit-identical results. The sources are
// built without floating-point contraction so that this holds under any compiler setting.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/vcall/pairhmm.h"

class PairHMM::Engine {
 public:
  virtual ~Engine() = default;
  // Sets the maximum read and haplotype lengths and the readBuffer size, growing the
  // workspace when needed, and writes the boundary values.
  virtual void resize(int maxReadLen, int maxHapLen, int bufferLength);
  // The parameters of read position pos (phred values 0 to 127). Position 0 starts a new read
  // and ends the reuse of columns.
  virtual void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                               uint8_t gcp) = 0;
  // Every position of a read at once (arrays of readLen values, one gcp for all), as
  // setReadPosition takes them one by one; an engine can take them without a call per position.
  virtual void setReadPositions(int readLen, const uint8_t* baseQual, const uint8_t* insQual,
                                const uint8_t* delQual, uint8_t gcp) {
    for (int i = 0; i < readLen; ++i) setReadPosition(readLen, i, baseQual[i], insQual[i], delQual[i], gcp);
  }
  // log10 P(read | haplotype). The previous haplotype of the same read must still be readable.
  virtual double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) = 0;

  std::vector<uint8_t> workspace;   // matrices and per-position arrays, from a 16-byte boundary
  std::vector<uint8_t> readBuffer;  // per-read scratch for the models
  int32_t maxReadLen = 0;
  int32_t maxHapLen = 0;
};

// Tables shared by every engine, built once when the first engine is made (a command that never
// runs a pair HMM never pays for them) and only read afterwards.
namespace pairhmm {
// Builds the tables below if no call has yet; thread-safe. Every EngineBase constructor calls it,
// so code inside an engine reads them freely; anything else must call it first.
void buildTables();
// 10^(-q/10) for q = 0 to 127.
extern double qualToErrorProbability[128];
extern float qualToErrorProbabilityF[128];
// At hi*(hi+1)/2 + lo for lo <= hi <= 254: 1 - (10^(-hi/10) + 10^(-lo/10)), clamped at 0.
constexpr int kMatchToMatchSize = 255 * 256 / 2;
extern double matchToMatchTable[kMatchToMatchSize];
extern float matchToMatchTableF[kMatchToMatchSize];

// One read position's parameters as the engines keep them, from its phred values (0 to 127).
template <typename T>
struct PositionParameters {
  T mm, gm, mi, ii, md, dd, pm, px;
};
template <typename T>
inline PositionParameters<T> positionParameters(uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) {
  const T* eps;
  const T* match;
  if constexpr (sizeof(T) == sizeof(float)) {
    eps = qualToErrorProbabilityF, match = matchToMatchTableF;
  } else {
    eps = qualToErrorProbability, match = matchToMatchTable;
  }
  const int lo = insQual < delQual ? insQual : delQual, hi = insQual < delQual ? delQual : insQual;
  return {match[hi * (hi + 1) / 2 + lo], T(1) - eps[gcp], eps[insQual],         eps[gcp],
          eps[delQual],                  eps[gcp],         T(1) - eps[baseQual], eps[baseQual] / T(3)};
}
}  // namespace pairhmm

// Shared state of both layouts: reuse bookkeeping and the per-position parameters.
template <typename T>
class EngineBase : public PairHMM::Engine {
 public:
  EngineBase() { pairhmm::buildTables(); }

  static T K;        // 2^120
  static T log10K;   // in T's own precision

  void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                       uint8_t gcp) override;

  // Shared prefix a and suffix b with the previous haplotype, the split s and width w. They
  // depend on the haplotypes alone, so reads run against the same haplotypes in the same order
  // split alike (the batches of pairhmmbatch.h share one split between their reads).
  void split(int hapLen, const char* hapBases, int& a, int& b, int& s, int& w);

  int32_t forwardExtent = 0;
  int32_t backwardExtent = 0;
  int32_t prevHapLen = 0;
  const char* prevHap = nullptr;

 protected:
  // Carves the workspace: per-position arrays of R entries and matrices of (R+1)*(H+1).
  void layout(int maxReadLen, int maxHapLen, int bufferLength);
  T prior(int i, char readBase, char hapBase) const {
    return readBase != hapBase && readBase != 'N' && hapBase != 'N' ? px[i] : pm[i];
  }

  T *mm = nullptr, *gm = nullptr, *mi = nullptr, *ii = nullptr, *md = nullptr, *dd = nullptr;
  T *pm = nullptr, *px = nullptr;
  T *fM = nullptr, *fY = nullptr, *fX = nullptr;    // forward M, Y; X at the last read row by column
  T *bM = nullptr, *bY = nullptr, *bX = nullptr;    // backward M, Y; rolling backward X
  T boundary = 0;                                   // K / H

  // The final sum's running value after each forward column, kept for the next haplotype of the
  // same read: valid up to column sumsExtent (0 after a new read or new parameters).
  std::vector<double> columnSums;
  int32_t sumsExtent = 0;
};

// Read-major layout: cell (row, column) at row * (H + 1) + column; backward rows from the end of
// the read (row k = read position n - k).
template <typename T>
class EngineRH : public EngineBase<T> {
 public:
  void resize(int maxReadLen, int maxHapLen, int bufferLength) override;
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;

 protected:
  // Steps after the sweeps, shared with the vector engines: the final sum, debug lines, result.
  double combineSweeps(int n, int m, int a, int s, int w, bool debug);
};

// Haplotype-major layout: cell (read position, column) at column * (R + 1) + read position.
template <typename T>
class EngineHR : public EngineBase<T> {
 public:
  void resize(int maxReadLen, int maxHapLen, int bufferLength) override;
  void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                       uint8_t gcp) override;
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;

 protected:
  // Steps after the sweeps, shared with the vector engines: the final sum, debug lines, result.
  double combineSweeps(int n, int m, int a, int s, int w, bool debug);
};
