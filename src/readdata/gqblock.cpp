#include "readdata/gqblock.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "readdata/iohandle.h"
#include "readdata/fileprimitives.h"
#include "readdata/vcfrecord.h"

void GQBlock::resetAt(uint32_t x) {
  bandLow = bandHigh = -1;
  start = end = x;
  minPL.clear();
  gqs.clear();
  depths.clear();
  refBases.clear();
}

void GQBlock::truncate(uint32_t n) {
  if (gqs.size() > n) gqs.resize(n);
  if (depths.size() > n) depths.resize(n);
  if (refBases.size() > n) refBases.resize(n);
}

void GQBlock::dropLeading(uint32_t n) {
  auto drop = [n](auto& v) { v.erase(v.begin(), v.begin() + std::min<size_t>(n, v.size())); };
  drop(gqs);
  drop(depths);
  drop(refBases);
}

bool mergeGQBlock(GQBlock& b1, GQBlock& b2) {
  if (b1.start > b2.end) return false;
  if (b2.start > b1.end) return true;  // a gap: nothing to join
  if (b2.end <= b1.end) {
    // b2 lies inside b1: b1, cut at b2's end, replaces it.
    uint32_t oldStart = b1.start;
    b1.truncate(b2.end - b1.start);
    b1.end = b2.end;
    std::swap(b1, b2);
    b1.resetAt(oldStart);
    return true;
  }
  if (b1.bandLow != b2.bandLow) {
    b2.dropLeading(b1.end - b2.start);
    b2.start = b1.end;
    return true;
  }
  if (b1.minPL.size() != b2.minPL.size()) return false;
  uint32_t skip = b1.end - b2.start;
  auto appendFrom = [skip](auto& to, const auto& from) {
    if (from.size() > skip) to.insert(to.end(), from.begin() + skip, from.end());
  };
  appendFrom(b1.gqs, b2.gqs);
  appendFrom(b1.depths, b2.depths);
  appendFrom(b1.refBases, b2.refBases);
  for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
  b1.end = b2.end;
  std::swap(b1, b2);
  b1.resetAt(b2.start);
  return true;
}

namespace {

void appendRunLengths(std::string& line, const std::vector<int32_t>& values) {
  char num[32];
  for (size_t i = 0; i < values.size();) {
    size_t j = i + 1;
    while (j < values.size() && values[j] == values[i]) ++j;
    char sep = j == values.size() ? '\t' : '+';
    int n = j - i > 1 ? snprintf(num, sizeof num, "%dx%d%c", values[i], static_cast<int>(j - i), sep)
                      : snprintf(num, sizeof num, "%d%c", values[i], sep);
    line.append(num, static_cast<size_t>(n));
    i = j;
  }
  if (values.empty()) line += '\t';
}

bool writeLine(IOHandle* out, const std::string& line) {
  return out->write(line.data(), line.size()) == static_cast<ssize_t>(line.size()) && out->error() == 0;
}

int nextByte(IOHandle* in) {
  unsigned char c;
  return in->read(&c, 1) == 1 ? c : -1;
}

// Reads a decimal that must be followed by a TAB.
bool readTabbedInt(IOHandle* in, int* value) {
  int last = 0;
  *value = readIntFromHandle(in, &last);
  return last == '\t';
}

}  // namespace

bool writeRunLengths(IOHandle* out, const std::vector<int32_t>& values) {
  std::string line;
  appendRunLengths(line, values);
  return writeLine(out, line);
}

bool writeFgqbLine(const GQBlock& b, IOHandle* out, const char* contig) {
  std::string line;
  char head[64];
  int n = snprintf(head, sizeof head, "#FGQB\t%d\t%d\t%d\t", static_cast<int>(b.end - b.start), b.bandLow,
                   b.bandHigh);
  line.append(head, static_cast<size_t>(n));
  line += contig;
  n = snprintf(head, sizeof head, "\t%u\t", b.start + 1);
  line.append(head, static_cast<size_t>(n));
  for (size_t i = 0; i < b.refBases.size();) {
    size_t j = i + 1;
    while (j < b.refBases.size() && b.refBases[j] == b.refBases[i]) ++j;
    line += b.refBases[i];
    if (j - i > 1) line += std::to_string(j - i - 1);
    i = j;
  }
  line += '\t';
  appendRunLengths(line, b.depths);
  appendRunLengths(line, b.gqs);
  for (size_t i = 0; i < b.minPL.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(b.minPL[i]);
  }
  line += '\n';
  return writeLine(out, line);
}

bool readFgqbLine(GQBlock& b, IOHandle* in, char* contig, int bufferLength) {
  off_t mark = in->tell();
  char head[7] = {0};
  ssize_t got = in->read_until(head, 6, '\t');
  if (got != 6 || std::string(head, 6) != "#FGQB\t") {
    in->seek(mark, SEEK_SET);
    b.reset();
    if (bufferLength > 0) contig[0] = 0;
    return true;
  }
  int length, low, high, position;
  if (!readTabbedInt(in, &length) || !readTabbedInt(in, &low) || !readTabbedInt(in, &high)) return false;
  int used = 0;
  for (;;) {
    int c = nextByte(in);
    if (c < 0) return false;
    if (c == '\t') break;
    if (used >= bufferLength - 2) return false;
    contig[used++] = static_cast<char>(c);
  }
  contig[used] = 0;
  if (!readTabbedInt(in, &position)) return false;
  b.bandLow = low;
  b.bandHigh = high;
  b.start = static_cast<uint32_t>(position - 1);
  b.end = b.start + static_cast<uint32_t>(length);
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  b.refBases.assign(n, 0);
  b.depths.assign(n, 0);
  b.gqs.assign(n, 0);

  size_t filled = 0;
  int c = nextByte(in);
  while (c >= 0 && c != '\t') {
    char base = static_cast<char>(c);
    int64_t repeats = 0;
    c = nextByte(in);
    while (c >= '0' && c <= '9') {
      repeats = std::min<int64_t>(repeats * 10 + (c - '0'), int64_t{1} << 40);
      c = nextByte(in);
    }
    if (static_cast<uint64_t>(repeats) + 1 > n - filled) return false;
    for (int64_t i = 0; i <= repeats; ++i) b.refBases[filled++] = base;
  }
  if (c != '\t' || filled != n) return false;
  if (!readRunLengthArray(in, &b.depths) || !readRunLengthArray(in, &b.gqs)) return false;

  b.minPL.clear();
  int last = nextByte(in);
  if (last == '\n') return true;
  for (;;) {
    if (last < 0) return false;
    b.minPL.push_back(readIntFromHandle(in, &last));
    if (last == '\n') return true;
    if (last != ',') return false;
    last = 0;
  }
}

VariantContext::VariantContext(GQBlock& b, const char* contig, const char* sample) : VariantContext() {
  if (b.empty() || b.refBases.empty() || b.depths.empty() || b.gqs.empty()) {
    throw std::runtime_error(std::string("gVCF reference block on ") + contig + " at " + std::to_string(b.start + 1) +
                             " has no positions");
  }
  if (b.minPL.size() < 2) {
    throw std::runtime_error(std::string("gVCF reference block on ") + contig + " at " + std::to_string(b.start + 1) +
                             " has fewer than two PL values");
  }
  chrom = contig;
  pos = b.start;
  end = b.end;
  ref = Allele(b.refBases.data(), 1);
  alts.push_back(nonRefAllele);
  addInfo("END", "%d", static_cast<int>(b.end));
  std::sort(b.depths.begin(), b.depths.end());
  std::sort(b.gqs.begin(), b.gqs.end());
  addFormatInt(sample, "MIN_DP", b.depths.front());
  addFormatInt(sample, "DP", b.depths[b.depths.size() / 2]);
  for (int32_t pl : b.minPL) addFormatInt(sample, "PL", pl);
  std::string gt = "0";
  for (size_t i = 2; i < b.minPL.size(); ++i) gt += "/0";
  addFormat(sample, "GT", "%s", gt.c_str());
  int32_t lo1 = INT32_MAX, lo2 = INT32_MAX;
  for (int32_t pl : b.minPL) {
    if (pl < lo1) {
      lo2 = lo1;
      lo1 = pl;
    } else if (pl < lo2) {
      lo2 = pl;
    }
  }
  addFormatInt(sample, "GQ", static_cast<int>(std::min<int64_t>(99, static_cast<int64_t>(lo2) - lo1)));
}
