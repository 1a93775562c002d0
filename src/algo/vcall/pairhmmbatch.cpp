#include "algo/vcall/pairhmmbatch.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "algo/vcall/pairhmmengine.h"
#include "algo/vcall/pairhmmvector.h"
#include "base/cpufeatures.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace {

constexpr int kMaxLanes = kPairHmmBatchLanes;
// Each instruction set's kernel entries and the lanes of its lines.
constexpr PairHmmBatch::Kernel kAvx2Kernel = {pairhmmBatchParametersAvx2, pairhmmBatchAvx2, pairhmmBatchPriorsAvx2,
                                              pairhmmBatchSumsAvx2, 8};
constexpr PairHmmBatch::Kernel kAvx512Kernel = {pairhmmBatchParametersAvx512, pairhmmBatchAvx512,
                                                pairhmmBatchPriorsAvx512, pairhmmBatchSumsAvx512, kPairHmmBatchLanes};
constexpr int kParamArrays = 16;  // eight forward, eight backward
constexpr int kPriorArrays = 12;  // A, C, G and T forward and backward, four of scratch
constexpr int kCodeArrays = 4;    // forward and backward codes, block and start masks

}  // namespace

PairHmmBatch::PairHmmBatch() : PairHmmBatch(cpuFeatures()) {}

PairHmmBatch::PairHmmBatch(const CpuFeatures& features)
    : kernel(features.avx512f() ? kAvx512Kernel : kAvx2Kernel) {}

bool PairHmmBatch::handles(const PairHMM::Engine* engine) {
  static const bool avx2 = cpuFeatures().avx2();
  return avx2 && engine != nullptr && typeid(*engine) == typeid(EngineHRAVX<float>);
}

void PairHmmBatch::reserve(int maxRead, int maxHap) {
  if (maxRead <= heldRead && maxHap <= heldHap) return;
  // Some room beyond the request, so that slowly growing regions do not reallocate each time.
  // The areas need no initial values: every cell is written before it is read.
  heldRead = std::max(heldRead, maxRead + maxRead / 4);
  heldHap = std::max(heldHap, maxHap + maxHap / 4);
  edgesRows = edgesCols = 0;
  const size_t rows = static_cast<size_t>(heldRead) + 1, cols = static_cast<size_t>(heldHap) + 1;
  // 64 spare bytes in front of each area so that the data can start on a 64-byte boundary.
  const size_t L = static_cast<size_t>(kernel.lanes), spare = kMaxLanes;
  positions.reset(new float[(kParamArrays + kPriorArrays) * rows * L + spare]);
  codes.reset(new int32_t[(kCodeArrays * rows + 1) * L + spare]);
  matrices.reset(new float[4 * rows * cols * L + spare]);
  lines.reset(new float[(4 * cols + 2 * rows) * L + spare]);
  sums.reset(new double[cols * L]);
  phred.reset(new uint32_t[2 * rows * L + spare]);
}

namespace {

// Lines on cache-line boundaries, so that no whole-line load straddles two.
template <typename T>
T* aligned64(T* p) {
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + 63) & ~static_cast<uintptr_t>(63));
}

}  // namespace

void PairHmmBatch::run(const PairHMM::Model& model, PairHMM::Engine* twin,
                       const std::vector<ReadClip>& reads, const std::vector<Allele>& alleles,
                       const std::vector<int>& order, const uint32_t* rows, int count, double* out, int maxRead,
                       int maxHap, int bufferLength) {
  if (count < 1 || count > kernel.lanes) {
    throw std::invalid_argument("pair-HMM batch of " + std::to_string(count) + " reads");
  }
  reserve(maxRead, maxHap);
  EngineBase<float>* e = &parameters;
  e->resize(maxRead, maxHap, bufferLength);
  const size_t R = static_cast<size_t>(maxRead) + 1, C = static_cast<size_t>(maxHap) + 1;
  // Lines of the kernel's width; lanes past `count` are idle.
  const int L = kernel.lanes;
  float* param = aligned64(positions.get());
  int32_t* code = aligned64(codes.get());
  float* f[8];
  float* b[8];
  for (int k = 0; k < 8; ++k) {
    f[k] = param + k * R * L;
    b[k] = param + (8 + k) * R * L;
  }
  int32_t *fcode = code, *bcode = code + R * L, *block = code + 2 * R * L, *start = code + 3 * R * L;
  int32_t* laneN = code + 4 * R * L;

  int n[kMaxLanes] = {};
  int maxN = 0;
  for (int g = 0; g < count; ++g) {
    const ReadClip& c = reads[rows[g]];
    n[g] = static_cast<int>(c.readEnd - c.readStart);
    maxN = std::max(maxN, n[g]);
  }
  for (int g = 0; g < L; ++g) laneN[g] = n[g];
  // Each read's phred values from the model and its bases, into its lane; the kernel makes the
  // lines of parameters from them.
  int backwardBlockRows = maxN + 1;
  parameters.lines = aligned64(phred.get());
  parameters.backward = parameters.lines + R * L;
  parameters.lanes = L;
  for (int g = 0; g < count; ++g) {
    const ReadClip& c = reads[rows[g]];
    parameters.lane = g;
    model.prepareRead(c, e, false);
    const char* bases = c.read->bases() + c.readStart;
    for (int p = 0; p < n[g]; ++p) {
      const int32_t code = static_cast<uint8_t>(bases[p]);
      fcode[static_cast<size_t>(p) * L + g] = code;
      bcode[static_cast<size_t>(n[g] - p) * L + g] = code;
    }
    // The vector engine's blocks cover the positions above (n - 1) mod 8.
    backwardBlockRows = std::min(backwardBlockRows, n[g] - (n[g] - 1) % 8);
  }
  PairHmmBatchFill fill;
  fill.maxN = maxN;
  fill.n = laneN;
  fill.phred = parameters.lines;
  fill.backwardPhred = parameters.backward;
  fill.fcode = fcode;
  fill.eps = pairhmm::qualToErrorProbabilityF;
  fill.match = pairhmm::matchToMatchTableF;
  for (int k = 0; k < 8; ++k) fill.f[k] = f[k], fill.b[k] = b[k];
  fill.bcode = bcode, fill.block = block, fill.start = start;
  kernel.parameters(fill);

  // Column 0 of the forward matrices and row 0 of backward column 0; the sweeps write row 0 of
  // the columns they make, and never these, so they hold for every batch of the same layout.
  // Each row is its M line then its Y line.
  float* fM = aligned64(matrices.get());
  float* fY = fM + L;
  float* bM = fM + 2 * R * C * L;
  float* bY = bM + L;
  const float boundary = EngineBase<float>::K / static_cast<float>(maxHap);
  if (R != edgesRows || C != edgesCols) {
    std::fill(fM, fM + 2 * R * L, 0.0f);
    std::fill(fY, fY + L, boundary);
    std::fill(bM, bM + L, boundary);
    std::fill(bY, bY + L, 0.0f);
    edgesRows = R, edgesCols = C;
  }

  PairHmmBatchJob job;
  job.rows = static_cast<int32_t>(R);
  job.maxN = maxN;
  job.n = laneN;
  job.fmm = f[0], job.fgm = f[1], job.fmi = f[2], job.fii = f[3], job.fmd = f[4], job.fdd = f[5];
  job.fpm = f[6], job.fpxN = f[7], job.fcode = fcode;
  job.bmm = b[0], job.bgm = b[1], job.bmi = b[2], job.bii = b[3], job.bmd = b[4], job.bdd = b[5];
  job.bpm = b[6], job.bpxN = b[7], job.bcode = bcode, job.block = block, job.start = start;
  job.backwardBlockRows = backwardBlockRows;
  float* priors = param + kParamArrays * R * L;
  job.fprior = priors, job.bprior = priors + 4 * R * L, job.scratch = priors + 8 * R * L;
  kernel.priors(job, priors, priors + 4 * R * L);
  job.fM = fM, job.bM = bM, job.xRows = aligned64(lines.get());
  job.fEnd = job.xRows + 2 * R * L, job.bEnd = job.fEnd + C * L, job.carry = job.bEnd + C * L;
  job.boundary = boundary;

  for (int g = 0; g < L; ++g) sums[g] = 0.0;
  const int nAlleles = static_cast<int>(alleles.size());
  e->prevHap = nullptr;
  int sumsExtent = 0;
  for (int k = 0; k < nAlleles; ++k) {
    const int index = order[k];
    const Allele& h = alleles[index];
    int a, bb, s, w;
    e->split(h.length, h.bases, a, bb, s, w);
    job.m = h.length, job.a = a, job.b = bb, job.s = s, job.w = w, job.hap = h.bases;
    const int known = std::min(a, sumsExtent);
    sumsExtent = s;
    double lk[kMaxLanes];
    {
      FlushToZero ftz;
      kernel.sweeps(job);
      double total[kMaxLanes];
      kernel.sums(job, known, sums.get(), total);
      for (int g = 0; g < count; ++g) {
        lk[g] = std::log10((total[g] / h.length) * maxHap) - static_cast<double>(EngineBase<float>::log10K);
      }
    }
    for (int g = 0; g < count; ++g) {
      if (lk[g] < -64.12 && twin) {
        // Single precision has underflowed here: the engine's own double-precision recompute.
        const ReadClip& c = reads[rows[g]];
        twin->resize(maxRead, maxHap, bufferLength);
        model.prepareRead(c, twin, false);
        lk[g] = twin->compute(n[g], c.read->bases() + c.readStart, h.length, h.bases, false);
      }
      out[static_cast<size_t>(rows[g]) * nAlleles + index] = lk[g];
    }
  }
}
