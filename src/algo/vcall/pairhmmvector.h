// The vector pair-HMM engines: the scalar engines of pairhmmengine.h with their sweeps computed
// on 4 to 8 lanes (SSE4.1: 4 float or 2 double lanes; AVX: 8 float or 4 double lanes). They keep
// the scalar engine's data, resize and setReadPosition, and replace compute. The constructor
// refuses a processor without the instructions. compute runs with flush-to-zero and restores
// the thread's floating-point control state before it returns, so that nothing else the thread
// computes depends on which engine ran there before.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <vector>

#include "algo/vcall/pairhmmengine.h"
#include "base/cpufeatures.h"

// Flush-to-zero for the life of one computation; the previous control state comes back after.
class FlushToZero {
 public:
  FlushToZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8000u); }
  ~FlushToZero() { _mm_setcsr(saved); }
  FlushToZero(const FlushToZero&) = delete;
  FlushToZero& operator=(const FlushToZero&) = delete;

 private:
  unsigned saved;
};

enum class PairHmmIsa { kSse41, kAvx };

template <template <typename> class Layout, typename T, PairHmmIsa Isa>
class VectorEngine : public Layout<T> {
 public:
  // Throws std::runtime_error "SSE4.1 instructions are not supported" or "AVX instructions are
  // not supported" when `features` lack what the engine uses.
  explicit VectorEngine(const CpuFeatures& features = cpuFeatures());
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
  void resize(int maxReadLen, int maxHapLen, int bufferLength) override;
  void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                       uint8_t gcp) override;

 private:
  std::vector<uint8_t> scratch;  // the sweeps' working memory, grown with the haplotype length
  // The read whose position arrays the scratch holds, and which sweeps have laid them out; a
  // read runs against many haplotypes, so they are laid out once per read, not per haplotype.
  std::vector<char> builtRead;
  int32_t positionsBuilt[2] = {0, 0};
};

template <typename T>
using EngineRHSSE = VectorEngine<EngineRH, T, PairHmmIsa::kSse41>;
template <typename T>
using EngineHRSSE = VectorEngine<EngineHR, T, PairHmmIsa::kSse41>;
template <typename T>
using EngineRHAVX = VectorEngine<EngineRH, T, PairHmmIsa::kAvx>;
template <typename T>
using EngineHRAVX = VectorEngine<EngineHR, T, PairHmmIsa::kAvx>;
