// The pair-HMM models: how a read clip becomes per-position qualities for the engine, and how a
// finished row of likelihoods is post-processed.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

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

// The tandem repeats of a clip by unit length l = 1 to 8, one byte lane each (lane l - 1): at
// position x, whether the base equals the one l further on (a lane of 255 or 0), and how many
// positions in a row from x on (forward) or from x down (backward) do. A unit of l bases starting
// at j repeats 1 + forward[j] / l times from j (the chained equalities make each copy equal the
// first), and its copies that end at i number backward[i] / l. Counts stop at 255: from there on
// a unit of at most 8 bases has 32 copies, past the table's 20. A clip of at most 256 bases
// never counts past 255, so its counts need no saturation.
typedef uint8_t RepeatLanes __attribute__((vector_size(8)));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "unit lengths are read from the low byte up");
constexpr int kNoSaturationLength = 256;

inline RepeatLanes loadLanes(const uint8_t* p) {
  RepeatLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t lanesAsWord(RepeatLanes v) {
  uint64_t w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}

inline RepeatLanes wordAsLanes(uint64_t w) {
  RepeatLanes v;
  std::memcpy(&v, &w, sizeof v);
  return v;
}

// The equality lanes of a base: the 8 bytes after it, each compared with it.
inline RepeatLanes equalLanes(uint8_t base, RepeatLanes next) {
  return (RepeatLanes)(next == wordAsLanes(base * 0x0101010101010101ULL));
}

template <bool kSaturate>
inline RepeatLanes nextRun(RepeatLanes run, RepeatLanes equal) {
  RepeatLanes grown = run + 1;
  if (kSaturate) grown = grown < run ? run : grown;  // 255 stays
  return grown & equal;
}

// x / (l + 1) for counts x up to 255, by lane l: two loads instead of two divisions per position.
struct UnitQuotients {
  uint8_t of[8][256];
};
constexpr UnitQuotients unitQuotients() {
  UnitQuotients t{};
  for (int l = 0; l < 8; ++l) {
    for (int x = 0; x < 256; ++x) t.of[l][x] = static_cast<uint8_t>(x / (l + 1));
  }
  return t;
}
constexpr UnitQuotients kUnitQuotients = unitQuotients();

// Bytes of read buffer for the repeat scan of a clip of len bases: an 8-byte boundary and the
// counts of every position.
size_t repeatScratchBytes(int len) { return 8 + 8 * static_cast<size_t>(len); }

// Bytes of read buffer for a clip's values: its qualities (where its mate overlaps), then its
// gap open caps and the base, insertion and deletion qualities handed to the engine.
size_t valueBytes(int len) { return 5 * static_cast<size_t>(len); }

// The gap open cap of each position but the last from the tandem repeat that starts after it:
// the shortest unit (up to 8 bases) that repeats at least twice forward, plus its copies ending
// at the position; without one, the copies of the next base ending there (as for a unit of one
// base, whose forward count is then 0). len >= 2; scratch holds repeatScratchBytes(len) bytes.
template <bool kSaturate>
void repeatCaps(const uint8_t* bases, int len, const uint8_t* gopByCount, uint8_t* scratch, uint8_t* caps) {
  uint8_t* backward = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(scratch) + 7) & ~uintptr_t{7});
  // Backward counts from the start. Past the clip no base is equal: the last 8 positions
  // compare against a copy of the clip's tail and drop the lanes that reach past it.
  const int body = std::max(len - 8, 0);
  RepeatLanes run{};
  for (int x = 0; x < body; ++x) {
    const RepeatLanes eq = equalLanes(bases[x], loadLanes(bases + x + 1));
    run = nextRun<kSaturate>(run, eq);
    std::memcpy(backward + 8 * x, &run, 8);
  }
  uint8_t tail[16] = {};
  std::memcpy(tail, bases + body, static_cast<size_t>(len - body));
  for (int x = body; x < len; ++x) {
    const int reach = len - 1 - x;  // lanes 0 .. reach - 1 stay inside the clip; reach < 8
    const RepeatLanes inside = wordAsLanes((1ULL << (8 * reach)) - 1);
    const RepeatLanes eq = equalLanes(bases[x], loadLanes(tail + x + 1 - body)) & inside;
    run = nextRun<kSaturate>(run, eq);
    std::memcpy(backward + 8 * x, &run, 8);
  }
  // Forward counts from the end, each position's cap from the counts after it and at it.
  const RepeatLanes units = {1, 2, 3, 4, 5, 6, 7, 8};
  RepeatLanes after{};  // the forward counts past the clip
  for (int i = len - 2; i >= 0; --i) {
    // A backward count is never 0 where the bases are equal, so the counts at i + 1 give its
    // equalities. The forward counts at i + 1 then take their place, so that the chosen lane
    // is read back from memory rather than shifted out of a register.
    uint8_t* counts = backward + 8 * (i + 1);
    after = nextRun<kSaturate>(after, ~(RepeatLanes)(loadLanes(counts) == 0));
    std::memcpy(counts, &after, 8);
    const uint64_t found = lanesAsWord((RepeatLanes)(after >= units));
    const int lane = found != 0 ? __builtin_ctzll(found) / 8 : 0;  // none: lane 0, counting 0 forward
    const uint32_t f = counts[lane];
    const uint32_t b = backward[8 * i + lane];
    const uint32_t count = 1 + kUnitQuotients.of[lane][f] + kUnitQuotients.of[lane][b];
    caps[i] = gopByCount[std::min<uint32_t>(count, 20)];
  }
}

// Every position's values from its qualities and gap open cap: the base quality capped by the
// mapping quality and raised to 6 below the threshold, the gap qualities capped and at least 6.
// For single bytes and for 16 positions at once.
template <typename V>
inline void positionValues(V qual, V ins, V del, V gapCap, V mapCap, V threshold, V& q, V& iq, V& dq) {
  const V six = V{} + 6;
  q = qual & 127;
  q = q < mapCap ? q : mapCap;
  q = q < threshold ? six : q;
  iq = (ins - 33) & 127;
  iq = iq < gapCap ? iq : gapCap;
  iq = iq < six ? six : iq;
  dq = (del - 33) & 127;
  dq = dq < gapCap ? dq : gapCap;
  dq = dq < six ? six : dq;
}

typedef uint8_t PositionBytes __attribute__((vector_size(16)));

inline PositionBytes loadBytes(const void* p) {
  PositionBytes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

int HaploModel::bufferLength(int maxReadLen) const {
  return static_cast<int>(valueBytes(maxReadLen) + repeatScratchBytes(maxReadLen));
}

void HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  const Read& read = *clip.read;
  const int len = static_cast<int>(clip.readEnd - clip.readStart);
  const bool repeats = !gopByRepeatLength.empty() && len > 1;
  // An engine sized for another model grows here, before the qualities may be written into the
  // buffer.
  const size_t need = valueBytes(len) + (repeats ? repeatScratchBytes(len) : 0);
  if (engine->readBuffer.size() < need) engine->readBuffer.resize(need);
  uint8_t* buffer = engine->readBuffer.data();
  const char* bases = read.bases() + clip.readStart;
  const uint8_t* quals = ReadClip::getQuals(buffer, clip);
  const char* ins = read.insertionQuals() + clip.readStart;
  const char* del = read.deletionQuals() + clip.readStart;
  uint8_t* caps = buffer + len;
  uint8_t* qs = caps + len;
  uint8_t* iqs = qs + len;
  uint8_t* dqs = iqs + len;
  if (repeats) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bases);
    uint8_t* scratch = buffer + valueBytes(len);
    if (len <= kNoSaturationLength) {
      repeatCaps<false>(b, len, gopByRepeatLength.data(), scratch, caps);
    } else {
      repeatCaps<true>(b, len, gopByRepeatLength.data(), scratch, caps);
    }
    // The last position has no repeat after it and keeps its gap qualities uncapped.
    caps[len - 1] = 255;
  } else {
    std::fill(caps, caps + len, uint8_t{255});
  }
  const uint8_t mapCap = mapQualCap != 0 ? mapQualCap : read.mapq;
  const uint8_t threshold = baseQualThresh;
  int i = 0;
  for (; i + 16 <= len; i += 16) {
    PositionBytes q, iq, dq;
    positionValues(loadBytes(quals + i), loadBytes(ins + i), loadBytes(del + i), loadBytes(caps + i),
                   PositionBytes{} + mapCap, PositionBytes{} + threshold, q, iq, dq);
    std::memcpy(qs + i, &q, 16);
    std::memcpy(iqs + i, &iq, 16);
    std::memcpy(dqs + i, &dq, 16);
  }
  for (; i < len; ++i) {
    positionValues<uint8_t>(quals[i], static_cast<uint8_t>(ins[i]), static_cast<uint8_t>(del[i]), caps[i], mapCap,
                            threshold, qs[i], iqs[i], dqs[i]);
  }
  const uint8_t gcp = constantGCP & 127;
  engine->setReadPositions(len, qs, iqs, dqs, gcp);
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
  const BAMRead* b = asBAMRead(clip.read);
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
