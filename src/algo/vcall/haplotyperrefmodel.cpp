/*
 * Builds log10 likelihood rows per base quality, tests whether a read still fits the reference
 * after small shifts, and picks regions for debug output. QualLikelihoodTable::build lays the rows
 * in one block and keeps pointers into it, so it must run before a row is read.
 * indelInformativeOffsets calls mismatchQualSuffixSums for the unshifted pairing and again per
 * shift, then compares the sums. The debug settings are one process-wide object that debugFlagsFor
 * matches intervals against.
 */
#include "algo/vcall/haplotyperrefmodel.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/log10.h"
#include "base/strictparse.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace {

constexpr double kIndelErrorLog10 = -4.5;
constexpr int kInformativeShift = 10;

}  // namespace

void QualLikelihoodTable::build(int p) {
  ploidy_ = p;
  const int width = p + 1;
  const int activityWidth = p <= 1 ? 3 : width;
  // Sized once up front, because rows_ stores raw pointers into the block and a later reallocation
  // would leave them dangling.
  block_.assign(static_cast<size_t>(257) * width + static_cast<size_t>(256) * activityWidth, 0.0);
  const double log10P = log10OfInt(p);
  const double log10Three = std::log10(3.0);
  double* next = block_.data();
  auto fill = [&](double* row, double correct, double wrong) {
    row[0] = correct;
    row[p] = wrong;
    for (int j = 1; j < p; ++j) {
      // Mixes the two likelihoods by copy count: p = 2 and j = 1 give log10((10^correct +
      // 10^wrong) / 2). The pure ends are set directly above, which keeps zero copies out of the
      // logarithm.
      row[j] = log10AddApprox(log10OfInt(p - j) + correct, log10OfInt(j) + wrong) - log10P;
    }
  };
  for (int q = 0; q < 256; ++q, next += width) {
    const double e = std::pow(10.0, -q / 10.0);
    fill(next, std::log10(1 - e), std::log10(e) - log10Three);
    rows_[q] = next;
  }
  // The indel error is not shared among three other bases, so log10Three is not subtracted here.
  fill(next, std::log10(1 - std::pow(10.0, kIndelErrorLog10)), kIndelErrorLog10);
  rows_[kIndelRow] = next;
  next += width;
  for (int q = 0; q < 256; ++q) {
    if (p >= 2) {
      rows_[kActivityRows + q] = rows_[q];
      continue;
    }
    const double e = std::pow(10.0, -q / 10.0);
    const double correct = std::log10(1 - e), wrong = std::log10(e) - log10Three;
    next[0] = correct;
    next[1] = log10AddApprox(correct, wrong) - std::log10(2.0);
    next[2] = wrong;
    rows_[kActivityRows + q] = next;
    next += 3;
  }
}

void mismatchQualSuffixSums(const char* readBases, const uint8_t* quals, uint32_t readOffset, uint32_t readEnd,
                            const char* refBases, uint32_t refOffset, uint32_t refEnd, uint32_t n, int32_t* out) {
  const uint32_t overlap = std::min(readEnd - readOffset, refEnd - refOffset);
  const char* r = readBases + readOffset;
  const char* f = refBases + refOffset;
  const uint8_t* q = quals + readOffset;
  const uint32_t written = std::min(n, overlap);
  // The part past the written offsets only adds to the sum: a plain reduction the compiler can
  // vectorise, then the running sum over the written part.
  int32_t sum = 0;
  for (uint32_t j = written; j < overlap; ++j) sum += r[j] != f[j] ? q[j] : 0;
  // With an overlap of 4, n = 2 and mismatches of quality 20 at offset 1 and 30 at offset 3, the
  // first loop leaves 30 and this one writes 50 to out[1] and out[0].
  for (uint32_t j = written; j-- > 0;) {
    sum += r[j] != f[j] ? q[j] : 0;
    out[j] = sum;
  }
}

void indelInformativeOffsets(const char* readBases, const uint8_t* quals, uint32_t readOffset, uint32_t readEnd,
                             const char* refBases, uint32_t refOffset, uint32_t refEnd, uint32_t n,
                             std::vector<int32_t>& result) {
  result.resize(2 * static_cast<size_t>(n));
  // The last ten offsets of the overlap are given up as -1, so that the largest shift still leaves
  // n bases to compare. An overlap of 50 with n = 45 gives m = 40: offsets 40 to 44 become -1 and
  // n drops to 40.
  const int64_t m = static_cast<int64_t>(std::min(readEnd - readOffset, refEnd - refOffset)) - kInformativeShift;
  if (m < 1) {
    std::fill(result.begin(), result.begin() + n, -1);
    return;
  }
  if (n > m) {
    std::fill(result.begin() + m, result.begin() + n, -1);
    n = static_cast<uint32_t>(m);
  }
  int32_t* base = result.data();
  int32_t* shifted = base + result.size() / 2;
  mismatchQualSuffixSums(readBases, quals, readOffset, readEnd, refBases, refOffset, refEnd, n, base);
  for (uint32_t d = 1; d <= kInformativeShift; ++d) {
    for (int side = 0; side < 2; ++side) {
      if (side == 0) {
        mismatchQualSuffixSums(readBases, quals, readOffset + d, readEnd, refBases, refOffset, refEnd, n, shifted);
      } else {
        mismatchQualSuffixSums(readBases, quals, readOffset, readEnd, refBases, refOffset + d, refEnd, n, shifted);
      }
      for (uint32_t k = 0; k < n; ++k) {
        // One shift that fits as well or better is enough to rule the offset out, ties included.
        if (base[k] >= 0 && shifted[k] <= base[k]) base[k] = -1;
      }
    }
  }
}

DebugSettings& debugSettings() {
  static DebugSettings settings;
  return settings;
}

std::mutex& debugMutex() {
  static std::mutex mutex;
  return mutex;
}

bool parseDebugLocations(const char* text, DebugSettings& out) {
  DebugSettings parsed;
  parsed.locations.clear();
  parsed.flags = 1;
  std::string value(text);
  const size_t hash = value.find('#');
  if (hash != std::string::npos) {
    if (!strictparse::parse_integer<int32_t>(std::string_view(value).substr(hash + 1), parsed.flags)) return false;
    value.resize(hash);
  }
  size_t from = 0;
  // Empty text yields one empty item, which is skipped, so parsing succeeds with no locations.
  while (from <= value.size()) {
    size_t comma = value.find(',', from);
    if (comma == std::string::npos) comma = value.size();
    std::string item = value.substr(from, comma - from);
    from = comma + 1;
    if (item.empty()) continue;
    Interval iv;
    if (!parseInterval(&iv, &item[0]) || *iv.contig == '\0') return false;
    parsed.locations.push_back({iv.contig, iv.start, iv.end});
  }
  out = std::move(parsed);
  return true;
}

int32_t debugFlagsFor(const DebugSettings& settings, const Interval& iv) {
  for (const DebugLocation& loc : settings.locations) {
    if (loc.contig == "*") return settings.flags;
    // Both ranges are half-open: a location 100 to 200 does not match an interval that starts at
    // 200.
    if (iv.contig && loc.contig == iv.contig && loc.start < iv.end && iv.start < loc.end) return settings.flags;
  }
  return 0;
}

int32_t debugFlagsFor(const Interval& iv) { return debugFlagsFor(debugSettings(), iv); }

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips) {
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& c = clips[i];
    const Read* r = c.read;
    fprintf(out, "R%zu\t%s\t%u\t", i, r->name, c.refStart + 1);
    fwrite(r->bases() + c.readStart, 1, c.readEnd - c.readStart, out);
    fputc('\t', out);
    // A read without qualities still gets its tab, leaving the last field empty.
    if (r->quals()) {
      buffer.resize(c.readEnd - c.readStart);
      const uint8_t* q = ReadClip::getQuals(buffer.data(), c);
      for (uint32_t k = 0; k < c.readEnd - c.readStart; ++k) fputc(q[k] + 33, out);
    }
    fputc('\n', out);
  }
}
