/*
 * Runs the pair-HMM sweeps through SSE4.1 or AVX kernels while the scalar layout class keeps the
 * matrices, the parameters and the final sum. Each compute call splits the haplotype against the
 * previous one, describes the work in a job, hands it to the kernel and lets combineSweeps turn
 * the result into a likelihood. Scratch memory persists between calls, so position arrays laid out
 * for one read serve its later haplotypes until the read, its parameters or the buffer change.
 */
#include "algo/vcall/pairhmmvector.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "algo/vcall/pairhmm_kernel.h"

template <template <typename> class Layout, typename T, PairHmmIsa Isa>
VectorEngine<Layout, T, Isa>::VectorEngine(const CpuFeatures& f) {
  // Checked once here, so compute calls its kernel without testing the processor again.
  if constexpr (Isa == PairHmmIsa::kAvx) {
    if (!f.avx()) throw std::runtime_error("AVX instructions are not supported");
  } else {
    // The byte shuffles are SSSE3; every processor with SSE4.1 has it, an emulator need not.
    if (!f.sse41() || !f.ssse3()) throw std::runtime_error("SSE4.1 instructions are not supported");
  }
}

template <template <typename> class Layout, typename T, PairHmmIsa Isa>
void VectorEngine<Layout, T, Isa>::resize(int maxReadLen, int maxHapLen, int bufferLength) {
  positionsBuilt[0] = positionsBuilt[1] = 0;
  Layout<T>::resize(maxReadLen, maxHapLen, bufferLength);
}

template <template <typename> class Layout, typename T, PairHmmIsa Isa>
void VectorEngine<Layout, T, Isa>::setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual,
                                                   uint8_t delQual, uint8_t gcp) {
  // New qualities can come with unchanged bases, which the comparison in compute would not notice,
  // so the flags are cleared here.
  positionsBuilt[0] = positionsBuilt[1] = 0;
  Layout<T>::setReadPosition(readLen, pos, baseQual, insQual, delQual, gcp);
}

template <template <typename> class Layout, typename T, PairHmmIsa Isa>
double VectorEngine<Layout, T, Isa>::compute(int n, const char* read, int m, const char* hap, bool debug) {
  // Stays in force through combineSweeps; the destructor restores the control state on return or
  // on an exception.
  FlushToZero ftz;
  int a, b, s, w;
  this->split(m, hap, a, b, s, w);
  constexpr bool readMajor = std::is_same_v<Layout<T>, EngineRH<T>>;
  constexpr bool isFloat = std::is_same_v<T, float>;
  PairHmmSweeps job;
  job.kind = readMajor ? (isFloat ? PairHmmSweeps::kFloatRH : PairHmmSweeps::kDoubleRH)
                       : (isFloat ? PairHmmSweeps::kFloatHR : PairHmmSweeps::kDoubleHR);
  job.n = n;
  job.m = m;
  job.a = a;
  job.b = b;
  job.s = s;
  job.w = w;
  // Strides come from the maximum lengths, not n or m: with maxHapLen 300, read-major rows lie 301
  // cells apart even for a 200-base haplotype, so reused columns keep their place.
  job.stride = readMajor ? this->maxHapLen + 1 : this->maxReadLen + 1;
  job.read = read;
  job.hap = hap;
  job.mm = this->mm;
  job.gm = this->gm;
  job.mi = this->mi;
  job.ii = this->ii;
  job.md = this->md;
  job.dd = this->dd;
  job.pm = this->pm;
  job.px = this->px;
  job.fM = this->fM;
  job.fY = this->fY;
  job.fX = this->fX;
  job.bM = this->bM;
  job.bY = this->bY;
  job.bX = this->bX;
  job.boundary = this->boundary;
  // The lane numbers, twice ten position arrays of n + 2 kPairHmmStripe elements and two haplotype
  // lines of m + 3 kPairHmmStripe (both rounded up to whole vectors) and eleven lane rows, from
  // a 32-byte boundary.
  const size_t positionElements = (static_cast<size_t>(n) + 2 * kPairHmmStripe + 7) & ~static_cast<size_t>(7);
  const size_t lineElements = (static_cast<size_t>(m) + 3 * kPairHmmStripe + 7) & ~static_cast<size_t>(7);
  const size_t bytes =
      (12 * kPairHmmStripe + 20 * positionElements + 2 * lineElements) * sizeof(T) + 32;
  if (scratch.size() < bytes) {
    // Growing may move the buffer and shift its aligned start, so earlier position arrays cannot
    // be relied on.
    scratch.resize(bytes);
    positionsBuilt[0] = positionsBuilt[1] = 0;
  }
  // The arrays hold the read's bases too: a different read (or length) lays them out anew.
  if (builtRead.size() != static_cast<size_t>(n) || !std::equal(builtRead.begin(), builtRead.end(), read)) {
    // Keeps a copy, so the check compares contents rather than the caller's pointer.
    builtRead.assign(read, read + n);
    positionsBuilt[0] = positionsBuilt[1] = 0;
  }
  job.positionsBuilt = positionsBuilt;
  // Rounds up to a multiple of 32, for example 1000 to 1024; the 32 spare bytes in the size cover
  // the skipped ones.
  job.scratch = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(scratch.data()) + 31) & ~static_cast<uintptr_t>(31));
  if constexpr (Isa == PairHmmIsa::kAvx) {
    pairhmm_avx(job);
  } else {
    pairhmm_sse41(job);
  }
  return this->combineSweeps(n, m, a, s, w, debug);
}

// The member templates are defined in this source file, so a combination used elsewhere needs its
// instantiation here to link.
template class VectorEngine<EngineRH, float, PairHmmIsa::kSse41>;
template class VectorEngine<EngineRH, double, PairHmmIsa::kSse41>;
template class VectorEngine<EngineHR, float, PairHmmIsa::kSse41>;
template class VectorEngine<EngineHR, double, PairHmmIsa::kSse41>;
template class VectorEngine<EngineRH, float, PairHmmIsa::kAvx>;
template class VectorEngine<EngineRH, double, PairHmmIsa::kAvx>;
template class VectorEngine<EngineHR, float, PairHmmIsa::kAvx>;
template class VectorEngine<EngineHR, double, PairHmmIsa::kAvx>;
