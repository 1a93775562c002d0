/*
 * Keeps the per-position lists of a gVCF reference block in step with its bounds, joins
 * neighbouring blocks, and turns a block into text or a record. The cutting methods change the
 * lists alone, and mergeGQBlock moves start or end to match. writeFgqbLine and readFgqbLine mirror
 * each other, so the field order, the 1-based position and the repeat counts must change in both
 * together. The VariantContext constructor is the other way out: it reduces the lists to summary
 * values for one record and needs the first base to be kept.
 */
#include "readdata/gqblock.h"

#include <algorithm>
#include <array>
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

// Shortens the three lists only; end, the band and minPL stay as they are, so the caller must set
// end to match.
void GQBlock::truncate(uint32_t n) {
  gqs.truncate(n);
  depths.truncate(n);
  refBases.truncate(n);
}

void GQBlock::dropLeading(uint32_t n) {
  gqs.dropLeading(n);
  depths.dropLeading(n);
  refBases.dropLeading(n);
}

// Rebuilds the list as the new base followed by everything from index 1 on, so its length stays
// the same.
void GQBlock::keepFirstBase(char base) {
  RunLengthList kept;
  kept.push_back(base);
  kept.appendFrom(refBases, 1);
  std::swap(refBases, kept);
}

// An empty b1 works as a cut: reset at 150 it has band -1, so a b2 of [100,200) with a real band
// loses its first 50 positions and starts at 150.
bool mergeGQBlock(GQBlock& b1, GQBlock& b2) {
  if (b1.start > b2.end) return false;
  if (b2.start > b1.end) return true;  // a gap: nothing to join
  if (b2.end <= b1.end) {
    // b2 lies inside b1: b1, cut at b2's end, replaces it.
    uint32_t oldStart = b1.start;
    // For b1 [100,200) and b2 [150,180), b1 keeps 80 positions and b2 ends up as [100,180).
    b1.truncate(b2.end - b1.start);
    b1.end = b2.end;
    std::swap(b1, b2);
    b1.resetAt(oldStart);
    return true;
  }
  if (b1.bandLow != b2.bandLow) {
    // With b1 [100,200) and b2 [150,260), b2 drops 50 positions and becomes [200,260). Both blocks
    // remain, now touching.
    b2.dropLeading(b1.end - b2.start);
    b2.start = b1.end;
    return true;
  }
  // Tested before anything is appended, so a false result leaves both blocks as they were.
  if (b1.minPL.size() != b2.minPL.size()) return false;
  // b1 already covers the first `skip` positions of b2, so only the tail is appended, and the list
  // lengths match the bounds again once b1.end moves.
  uint32_t skip = b1.end - b2.start;
  b1.gqs.appendFrom(b2.gqs, skip);
  b1.depths.appendFrom(b2.depths, skip);
  b1.refBases.appendFrom(b2.refBases, skip);
  for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
  b1.end = b2.end;
  std::swap(b1, b2);
  // After the swap b1 holds the old contents of b2; they are dropped, leaving b1 empty where the
  // joined block begins.
  b1.resetAt(b2.start);
  return true;
}

namespace {

void appendRunLengths(std::string& line, const RunLengthList& values) {
  char num[48];
  const std::vector<RunLengthList::Run> runs = values.runs();
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunLengthList::Run& r = runs[i];
    char sep = i + 1 == runs.size() ? '\t' : '+';
    int n = r.count > 1 ? snprintf(num, sizeof num, "%dx%d%c", r.value, static_cast<int>(r.count), sep)
                        : snprintf(num, sizeof num, "%d%c", r.value, sep);
    line.append(num, static_cast<size_t>(n));
  }
  // An empty list still needs its closing TAB, or readRunLengths would run on into the next field.
  if (runs.empty()) line += '\t';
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
  // 0 tells readIntFromHandle that no byte has been read ahead.
  int last = 0;
  *value = readIntFromHandle(in, &last);
  return last == '\t';
}

// The allele points at its bytes without owning them, and the block keeps no base array to
// point into: a table of every byte outlives all records.
const char* oneByte(char c) {
  static const std::array<char, 256> bytes = [] {
    std::array<char, 256> a{};
    for (int i = 0; i < 256; ++i) a[static_cast<size_t>(i)] = static_cast<char>(i);
    return a;
  }();
  // Plain char may be signed, and a negative value must not become the index.
  return &bytes[static_cast<unsigned char>(c)];
}

}  // namespace

bool writeRunLengths(IOHandle* out, const RunLengthList& values) {
  std::string line;
  appendRunLengths(line, values);
  return writeLine(out, line);
}

bool writeFgqbLine(const GQBlock& b, IOHandle* out, const char* contig, const GQBlockBaseFetcher* fetch) {
  // A contig-long block over a varying reference lists a run per base or two: the line goes
  // out in pieces of about this size rather than whole.
  constexpr size_t kPiece = 1u << 16;
  std::string line;
  bool ok = true;
  auto spill = [&](size_t atLeast) {
    if (line.size() < atLeast) return;
    // writeLine stands first, so pieces after a failed one are still attempted while ok stays
    // false.
    ok = writeLine(out, line) && ok;
    line.clear();
  };
  char head[64];
  int n = snprintf(head, sizeof head, "#FGQB\t%d\t%d\t%d\t", static_cast<int>(b.end - b.start), b.bandLow,
                   b.bandHigh);
  line.append(head, static_cast<size_t>(n));
  line += contig;
  n = snprintf(head, sizeof head, "\t%u\t", b.start + 1);
  line.append(head, static_cast<size_t>(n));

  // Bases filled from the reference join the runs beside them, so the line reads as if the
  // block had kept every base.
  int32_t runBase = 0;
  uint64_t runCount = 0;
  // Writes the base and then the number of further repeats: five A's become "A4", a single one
  // just "A". Zeroing runCount marks that no run is open, so a second call writes nothing.
  auto endRun = [&]() {
    if (runCount == 0) return;
    line += static_cast<char>(runBase);
    if (runCount > 1) line += std::to_string(runCount - 1);
    runCount = 0;
    spill(kPiece);
  };
  auto put = [&](int32_t base, uint64_t count) {
    if (runCount > 0 && base == runBase) {
      runCount += count;
      return;
    }
    endRun();
    runBase = base;
    runCount = count;
  };
  std::vector<char> chunk;
  uint64_t p = b.start;
  for (const RunLengthList::Run& r : b.refBases.runs()) {
    if (r.value != GQBlock::kBaseNotKept) {
      put(r.value, r.count);
    } else {
      if (!fetch) {
        throw std::logic_error(std::string("gVCF reference block on ") + contig + " at " + std::to_string(b.start + 1) +
                               " lists bases it does not keep and has no reference to fetch them");
      }
      // Fetches at most kPiece bases at a time: a run of 150000 takes chunks of 65536, 65536 and
      // 18928, which bounds the buffer whatever the run's length.
      for (uint64_t done = 0; done < r.count;) {
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(r.count - done, kPiece));
        chunk.resize(take);
        (*fetch)(static_cast<uint32_t>(p + done), static_cast<uint32_t>(p + done + take), chunk.data());
        for (uint32_t i = 0; i < take; ++i) put(chunk[i], 1);
        done += take;
      }
    }
    p += r.count;
  }
  // put closes a run only when a different base follows, so the last run is closed here.
  endRun();
  line += '\t';
  appendRunLengths(line, b.depths);
  spill(kPiece);
  appendRunLengths(line, b.gqs);
  spill(kPiece);
  for (size_t i = 0; i < b.minPL.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(b.minPL[i]);
  }
  line += '\n';
  spill(0);
  return ok;
}

bool readFgqbLine(GQBlock& b, IOHandle* in, char* contig, int bufferLength) {
  off_t mark = in->tell();
  char head[7] = {0};
  ssize_t got = in->read_until(head, 6, '\t');
  if (got != 6 || std::string(head, 6) != "#FGQB\t") {
    // Going back to the mark lets the caller read the same bytes again as an ordinary line.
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
  // From here on a false return leaves b partly filled, so the caller must not use it then.
  b.bandLow = low;
  b.bandHigh = high;
  b.start = static_cast<uint32_t>(position - 1);
  b.end = b.start + static_cast<uint32_t>(length);
  // A length of zero or less admits no per-position values: the first base listed fails the size
  // test below.
  const uint64_t n = length > 0 ? static_cast<uint64_t>(length) : 0;
  b.refBases.clear();

  int c = nextByte(in);
  while (c >= 0 && c != '\t') {
    char base = static_cast<char>(c);
    int64_t repeats = 0;
    c = nextByte(in);
    while (c >= '0' && c <= '9') {
      // The cap lies far above any int length, so a capped count still fails the size test, and
      // the multiplication by 10 cannot overflow.
      repeats = std::min<int64_t>(repeats * 10 + (c - '0'), int64_t{1} << 40);
      c = nextByte(in);
    }
    // The base itself adds one to its repeats, so "A4" stands for five positions. Earlier passes
    // kept the size within n, so the subtraction cannot wrap.
    if (static_cast<uint64_t>(repeats) + 1 > n - b.refBases.size()) return false;
    b.refBases.append(base, static_cast<uint64_t>(repeats) + 1);
  }
  if (c != '\t' || b.refBases.size() != n) return false;
  if (!readRunLengths(in, &b.depths, n) || !readRunLengths(in, &b.gqs, n)) return false;

  b.minPL.clear();
  int last = nextByte(in);
  if (last == '\n') return true;
  for (;;) {
    if (last < 0) return false;
    // `last` goes in holding the number's first byte, or 0 after a comma, and comes back holding
    // the separator; end of input gives -1, which fails the comma test.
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
  // GQ below is the gap between the two smallest PLs, so one value is not enough.
  if (b.minPL.size() < 2) {
    throw std::runtime_error(std::string("gVCF reference block on ") + contig + " at " + std::to_string(b.start + 1) +
                             " has fewer than two PL values");
  }
  chrom = contig;
  pos = b.start;
  end = b.end;
  if (!b.firstBaseKept()) {
    throw std::logic_error(std::string("gVCF reference block on ") + contig + " at " + std::to_string(b.start + 1) +
                           " written without its first base");
  }
  ref = Allele(oneByte(static_cast<char>(b.refBases.front())), 1);
  alts.push_back(nonRefAllele);
  addInfo("END", "%d", static_cast<int>(b.end));
  addFormatInt(sample, "MIN_DP", b.depths.kthSmallest(0));
  // Index size / 2 picks the median, the upper of the two middle depths for an even count: with 4
  // positions, the third smallest.
  addFormatInt(sample, "DP", b.depths.kthSmallest(b.depths.size() / 2));
  for (int32_t pl : b.minPL) addFormatInt(sample, "PL", pl);
  // With one alternate allele a ploidy of p has p + 1 genotypes, so three PLs give "0/0" and two
  // give "0".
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
  // PLs 0, 30, 400 give GQ 30, and a tie for the smallest gives 0. The subtraction is done in 64
  // bits so that it cannot overflow before the limit of 99 applies.
  addFormatInt(sample, "GQ", static_cast<int>(std::min<int64_t>(99, static_cast<int64_t>(lo2) - lo1)));
}
