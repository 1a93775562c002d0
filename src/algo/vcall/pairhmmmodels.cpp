// The pair-HMM models: how a read clip becomes per-position qualities for the engine, and how a
// finished row of likelihoods is post-processed.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmmengine.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace {

// Parameter checks shared by the models: a rejected value is reported, leaves the field as it
// was and makes the whole call return false.
void reject(bool& ok, const std::string& key, const char* what, double v) {
  char value[400];
  snprintf(value, sizeof value, "%f", v);
  fprintf(stderr, "%s\n", ("PairHMM param " + key + " value " + value + " is " + what).c_str());
  ok = false;
}

template <typename I>
void takeInteger(const std::map<std::string, double>& params, const char* key, I& field, double lo, double hi,
                 bool& ok) {
  auto it = params.find(key);
  if (it == params.end()) return;
  const double x = it->second;
  const double r = std::round(x);
  if (!(std::fabs(r - x) <= 1e-9)) {
    reject(ok, key, "not an integer", x);
  } else if (r < lo || r > hi) {
    reject(ok, key, "out of range", r);
  } else {
    field = static_cast<I>(r);
  }
}

void takeDouble(const std::map<std::string, double>& params, const char* key, double& field, bool& ok) {
  auto it = params.find(key);
  if (it == params.end()) return;
  const double x = it->second;
  if (x < -DBL_MAX || x > DBL_MAX) {
    reject(ok, key, "out of range", x);
  } else {
    field = x;
  }
}

bool isDefaultIndelQuals(const char* q) { return q == defaultIndelQuals.data(); }

}  // namespace

IndelModel::IndelModel(uint8_t gop, uint8_t gcp) : gopByRunLength(20), gapOpenPenalty(gop), gapContinuationPenalty(gcp) {
  // Homopolymer runs invite slippage: the gap open penalty drops by one per base past three,
  // down to 30.
  for (int k = 0; k < 20; ++k) gopByRunLength[k] = static_cast<uint8_t>(k < 4 ? gop : std::max(gop - (k - 3), 30));
}

bool IndelModel::setParam(const std::map<std::string, double>& params) {
  bool ok = true;
  takeInteger(params, "indelGOP", gapOpenPenalty, 0, 255, ok);
  takeInteger(params, "indelGCP", gapContinuationPenalty, 0, 255, ok);
  return ok;
}

void IndelModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  const Read& read = *clip.read;
  const int len = static_cast<int>(clip.readEnd - clip.readStart);
  const char* bases = read.bases() + clip.readStart;
  const uint8_t* quals = read.quals() + clip.readStart;
  const char* ins = read.insertionQuals();
  const char* del = read.deletionQuals();
  if (isDefaultIndelQuals(ins) || isDefaultIndelQuals(del)) {
    // No qualities of its own: derive them from the homopolymer runs inside the clip.
    char* buffer = reinterpret_cast<char*>(engine->readBuffer.data());
    for (int i = 0; i < len;) {
      int j = i + 1;
      while (j < len && bases[j] == bases[i]) ++j;
      const uint8_t gop = gopByRunLength[std::min(j - i, 19)];
      for (int k = i; k < j; ++k) buffer[k] = static_cast<char>(gop + 33);
      i = j;
    }
    ins = del = buffer;
  } else {
    ins += clip.readStart;
    del += clip.readStart;
  }
  for (int i = 0; i < len; ++i) {
    engine->setReadPosition(len, i, quals[i] & 127, static_cast<uint8_t>(ins[i] - 33) & 127,
                            static_cast<uint8_t>(del[i] - 33) & 127, gapContinuationPenalty & 127);
  }
  if (debug) dumpReadClip(stderr, clip, quals, ins, del);
}

std::vector<uint8_t> HaploModel::gapOpenTable(double rate) {
  std::vector<uint8_t> table(21);
  for (int i = 0; i <= 20; ++i) {
    double v = std::round(1 + (40 - std::exp(i / (M_PI * rate))));
    table[i] = static_cast<uint8_t>(std::max(10.0, v));
  }
  return table;
}

HaploModel::HaploModel(int32_t pcr) : pcrIndelModel(pcr) {
  static const double kRates[] = {0, 1.0, 2.0, 3.0};
  pcrErrorRate = pcr >= 0 && pcr <= 3 ? kRates[pcr] : 0;
  if (pcrErrorRate > 0) gopByRepeatLength = gapOpenTable(pcrErrorRate);
}

bool HaploModel::setParam(const std::map<std::string, double>& params) {
  bool ok = true;
  takeInteger(params, "constantGCP", constantGCP, 0, 255, ok);
  takeInteger(params, "mapQualCap", mapQualCap, 0, 255, ok);
  takeInteger(params, "baseQualThresh", baseQualThresh, 0, 255, ok);
  takeDouble(params, "log10MismapRate", log10MismapRate, ok);
  takeDouble(params, "maxErrorRatePerBase", maxErrorRatePerBase, ok);
  takeDouble(params, "maxErrorsForRead", maxErrorsForRead, ok);
  takeDouble(params, "log10QualPerBase", log10QualPerBase, ok);
  const double oldRate = pcrErrorRate;
  takeDouble(params, "pcrErrorRate", pcrErrorRate, ok);
  if (pcrErrorRate != oldRate) {
    gopByRepeatLength.clear();
    if (pcrErrorRate > 0) gopByRepeatLength = gapOpenTable(pcrErrorRate);
  }
  takeInteger(params, "filterPoorModeledRead", filterPoorModeledRead, -2147483648.0, 2147483647.0, ok);
  return ok;
}

namespace {

// The tandem repeats of a clip by unit length l = 1 to 8, one lane each: at position x, how many
// positions from x on (forward) or from x down (backward) in a row equal the base l further on.
// A unit of l bases starting at j repeats 1 + forward[j] / l times from j (the chained equalities
// make each copy equal the first), and its copies that end at i number backward[i] / l. Counts
// stop at 255: from there on a unit of at most 8 bases has 32 copies, past the table's 20.
typedef int16_t RepeatRuns __attribute__((vector_size(16)));
typedef int8_t RepeatFlags __attribute__((vector_size(8)));
constexpr int16_t kNoBase = -1;  // past the clip: equal to no base
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "unit lengths are read from the low byte up");

// The shortest unit length l with at least l in its lane, or 9 when there is none.
inline int shortestRepeat(RepeatRuns runs) {
  const RepeatFlags found = __builtin_convertvector(runs >= RepeatRuns{1, 2, 3, 4, 5, 6, 7, 8}, RepeatFlags);
  uint64_t bits;
  std::memcpy(&bits, &found, sizeof bits);
  return bits != 0 ? __builtin_ctzll(bits) / 8 + 1 : 9;
}

inline RepeatRuns nextRun(RepeatRuns run, RepeatRuns equal) {
  const RepeatRuns grown = run + 1;
  return (grown - (grown >> 8)) & equal;
}

// Bytes of read buffer for the repeat scan of a clip of len bases: its bases widened (with 8 of
// kNoBase after them) and its forward counts (len + 1 of them, the last zero), from a 16-byte
// boundary.
size_t repeatScratchBytes(int len) {
  return 16 + 2 * (static_cast<size_t>(len) + 8) + 16 * (static_cast<size_t>(len) + 1) + 16;
}

}  // namespace

// The clip's base qualities (where its mate overlaps) come first, then the repeat scan's room.
int HaploModel::bufferLength(int maxReadLen) const {
  return maxReadLen + static_cast<int>(repeatScratchBytes(maxReadLen));
}

void HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  const Read& read = *clip.read;
  const int len = static_cast<int>(clip.readEnd - clip.readStart);
  const bool repeats = !gopByRepeatLength.empty() && len > 1;
  // The repeat scan's room follows the clip's qualities; an engine sized for another model
  // grows here, before the qualities may be written into the buffer.
  const size_t need = static_cast<size_t>(len) + (repeats ? repeatScratchBytes(len) : 0);
  if (engine->readBuffer.size() < need) engine->readBuffer.resize(need);
  const char* bases = read.bases() + clip.readStart;
  const uint8_t* quals = ReadClip::getQuals(engine->readBuffer.data(), clip);
  const char* ins = read.insertionQuals() + clip.readStart;
  const char* del = read.deletionQuals() + clip.readStart;
  const uint8_t cap = mapQualCap != 0 ? mapQualCap : read.mapq;
  const uint8_t gcp = constantGCP & 127;
  int16_t* wide = nullptr;
  RepeatRuns* forward = nullptr;
  if (repeats) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(engine->readBuffer.data() + len);
    forward = reinterpret_cast<RepeatRuns*>((base + 15) & ~static_cast<uintptr_t>(15));
    wide = reinterpret_cast<int16_t*>(forward + len + 1);
    for (int x = 0; x < len; ++x) wide[x] = static_cast<uint8_t>(bases[x]);
    for (int x = len; x < len + 8; ++x) wide[x] = kNoBase;
    forward[len] = RepeatRuns{};
    for (int x = len - 1; x >= 0; --x) {
      RepeatRuns next;
      std::memcpy(&next, wide + x + 1, sizeof next);
      forward[x] = nextRun(forward[x + 1], (RepeatRuns)(next == wide[x]));
    }
  }
  RepeatRuns backward{};
  for (int i = 0; i < len; ++i) {
    const uint8_t bq = quals[i] & 127;
    uint8_t iq = static_cast<uint8_t>(ins[i] - 33) & 127;
    uint8_t dq = static_cast<uint8_t>(del[i] - 33) & 127;
    if (repeats) {
      RepeatRuns next;
      std::memcpy(&next, wide + i + 1, sizeof next);
      backward = nextRun(backward, (RepeatRuns)(next == wide[i]));
    }
    if (repeats && i < len - 1) {
      // The tandem repeat that starts after this base: the shortest unit (up to 8 bases) that
      // repeats at least twice forward, plus its copies ending here; without one, the copies
      // of the next base ending here.
      const RepeatRuns& after = forward[i + 1];
      const int unit = shortestRepeat(after);
      int count;
      if (unit > 8) {
        count = 1 + backward[0];
      } else if (unit == 1) {
        count = 1 + after[0] + backward[0];
      } else {
        count = 1 + after[unit - 1] / unit + backward[unit - 1] / unit;
      }
      const uint8_t gop = gopByRepeatLength[std::min(count, 20)];
      iq = std::min(iq, gop);
      dq = std::min(dq, gop);
    }
    uint8_t q = std::min(bq, cap);
    if (q < baseQualThresh) q = 6;
    engine->setReadPosition(len, i, q, std::max<uint8_t>(iq, 6), std::max<uint8_t>(dq, 6), gcp);
  }
  if (debug) dumpReadClip(stderr, clip, quals, ins, del);
}

void HaploModel::finishRead(const ReadClip& clip, double* row, int nAlleles, int refIndex) const {
  const int len = static_cast<int>(clip.readEnd - clip.readStart);
  const double threshold = std::min(std::ceil(len * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
  double best = -INFINITY;
  for (int a = 0; a < nAlleles; ++a) {
    if (a != refIndex) best = std::max(best, row[a]);
  }
  if (nAlleles > 0) {
    // A read never counts much more against one haplotype than the chance that it is mismapped.
    const double floor = best + log10MismapRate;
    for (int a = 0; a < nAlleles; ++a) {
      if (row[a] < floor) row[a] = floor;
    }
  }
  const double best2 = refIndex >= 0 ? std::max(row[refIndex], best) : best;
  if (threshold > best2 && filterPoorModeledRead != 0) row[0] = NAN;
}

TumorNormalModel::TumorNormalModel(int32_t pcr, uint32_t normalIndex)
    : normalSampleIndex(normalIndex), tumor(pcr), normal(pcr) {
  normal.setParam({{"mapQualCap", 60}});
}

bool TumorNormalModel::setParam(const std::map<std::string, double>& params) {
  std::map<std::string, double> forTumor, forNormal;
  // Keys are taken in sorted order and every parameter name sorts before both prefixes, so a
  // prefixed key overrides the plain one.
  for (const auto& kv : params) {
    if (kv.first.compare(0, 7, "normal:") == 0) {
      forNormal[kv.first.substr(7)] = kv.second;
    } else if (kv.first.compare(0, 6, "tumor:") == 0) {
      forTumor[kv.first.substr(6)] = kv.second;
    } else {
      forTumor[kv.first] = kv.second;
      forNormal[kv.first] = kv.second;
    }
  }
  if (!tumor.setParam(forTumor)) return false;
  return normal.setParam(forNormal);
}

const HaploModel& TumorNormalModel::setOf(const ReadClip& clip) const {
  // Asked twice per read: the exact type first spares most reads the hierarchy walk of a
  // dynamic_cast. Any other class (a realigned read, one derived from BAMRead) takes the cast.
  const Read* read = clip.read;
  const BAMRead* b = &typeid(*read) == &typeid(BAMRead) ? static_cast<const BAMRead*>(read)
                                                         : dynamic_cast<const BAMRead*>(read);
  if (b && b->readGroup && static_cast<uint32_t>(b->readGroup->sampleIndex) == normalSampleIndex) return normal;
  return tumor;
}

int TumorNormalModel::bufferLength(int maxReadLen) const {
  return std::max(tumor.bufferLength(maxReadLen), normal.bufferLength(maxReadLen));
}

void TumorNormalModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  setOf(clip).prepareRead(clip, engine, debug);
}

void TumorNormalModel::finishRead(const ReadClip& clip, double* row, int nAlleles, int refIndex) const {
  setOf(clip).finishRead(clip, row, nAlleles, refIndex);
}
