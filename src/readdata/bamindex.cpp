#include "readdata/bamindex.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/indexcoverage.h"

namespace {

constexpr int kLinearShift = 14;  // 16384-base windows
const unsigned char kBaiMagic[4] = {'B', 'A', 'I', 1};

// Read once at start-up: the writers of the whole run either keep or drop the pseudo-bins.
const bool maxBinDisabled = getenv("disable_bam_max_bin") != nullptr;

bool dumpAdds() {
  static const bool on = getenv("bam_index_dump") != nullptr;
  return on;
}

bool cramPrintForm() {
  static const bool on = getenv("cram_index_print") != nullptr;
  return on;
}

std::string systemError(int code) { return std::strerror(code); }

// The record a message is about: writers that index records they hold no name for pass none.
std::string recordWord(const char* name) { return name ? std::string("Read ") + name : "A record"; }

// Bounds-checked little-endian reader over the whole .bai held in memory. Every count is
// checked against the bytes that remain before anything is sized from it, so a damaged file
// can neither run past its end nor make us allocate more than it could describe.
class BaiParser {
 public:
  BaiParser(const std::string& data, const indexcoverage::Indexed& files)
      : p(reinterpret_cast<const unsigned char*>(data.data())), left(data.size()), files(files) {}

  size_t remaining() const { return left; }

  uint32_t u32(const char* what) {
    need(4, what);
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    left -= 4;
    return v;
  }
  uint64_t u64(const char* what) {
    need(8, what);
    uint64_t lo = u32(what);
    uint64_t hi = u32(what);
    return lo | hi << 32;
  }
  // A count of items of at least `unitBytes` bytes each that must all fit in the rest.
  size_t count(size_t unitBytes, const char* what) {
    int32_t n = static_cast<int32_t>(u32(what));
    if (n < 0) fail(std::string("negative ") + what);
    if (static_cast<uint64_t>(n) * unitBytes > left)
      fail(std::string(what) + " " + std::to_string(n) + " reaches past the end of the file");
    return static_cast<size_t>(n);
  }

  // Named with its BAM and the command that makes it again: a .bai cut short by a full disk or
  // an interrupted copy is mended by indexing the BAM anew.
  [[noreturn]] void fail(const std::string& cause) const {
    throw std::invalid_argument(indexcoverage::refusal(files, cause, indexcoverage::Failure::kDamaged));
  }

 private:
  void need(size_t n, const char* what) const {
    if (left < n) fail(std::string("it is cut short, ending inside its ") + what);
  }

  const unsigned char* p;
  size_t left;
  const indexcoverage::Indexed& files;
};

void put32(std::string& out, uint32_t v) {
  char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.append(b, 4);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

bool chunkLess(const BamChunk& a, const BamChunk& b) {
  return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
}

// The smallest offset of a record that overlaps beg's 16 kb window: its linear entry (the last one
// past the end of the list). An entry of 0 lists no record there, as no record overlaps that
// window: then the nearest entry below that lists one, and with `lookAbove` the nearest above
// (every record reaching beg starts at or after that window then); 0 when none is found.
uint64_t linearFloor(const std::vector<uint64_t>& lin, uint32_t beg, bool lookAbove) {
  if (lin.empty()) return 0;
  const size_t w = beg >> kLinearShift;
  const uint64_t at = w < lin.size() ? lin[w] : lin.back();
  if (at != 0) return at;
  for (size_t j = std::min(w, lin.size()); j-- > 0;) {
    if (lin[j] != 0) return lin[j];
  }
  for (size_t j = w + 1; lookAbove && j < lin.size(); ++j) {
    if (lin[j] != 0) return lin[j];
  }
  return 0;
}

// A virtual offset as a message names it.
std::string placeText(uint64_t v) { return indexcoverage::bgzfPlace(v); }

// A virtual offset as the debug listing prints it.
void printOffset(FILE* out, const char* indent, uint64_t v) {
  if (cramPrintForm())
    fprintf(out, "%s%lld/%d\n", indent, static_cast<long long>(v >> 16), static_cast<int>(v & 0xffff));
  else
    fprintf(out, "%s%lld\n", indent, static_cast<long long>(v));
}

}  // namespace

// ---- BamIndexBase / BamIndex ----

BamIndexBase::BamIndexBase(const std::string& path, const char* mode)
    : path(path), saveOnDestroy(0), mode(static_cast<int32_t>(strtol(mode ? mode : "0", nullptr, 10))) {}

BamIndex::BamIndex(const std::string& path, const char* mode)
    : BamIndexBase(path, mode), nRef(0), nNoCoor(0) {}

BamIndex::BamIndex(const std::string& path, const char* mode, int32_t nRef)
    : BamIndexBase(path, mode), nRef(std::max(nRef, 0)), nNoCoor(0), bins(this->nRef), linear(this->nRef) {
  saveOnDestroy = 1;
}

BamIndex::~BamIndex() {
  if (saveOnDestroy) save(path);
}

int32_t BamIndex::query(int32_t tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) {
  auto* r = dynamic_cast<BamIndex::IndexQueryResult*>(result);
  if (!r) return 1;
  return queryChunks(tid, beg, end, r->chunks);
}

int bam_index_build(BamIndex* index, const std::string& bamPath) {
  std::string candidate = bamPath + ".bai";
  struct stat st;
  if (stat(candidate.c_str(), &st) != 0 && bamPath.size() >= 4 &&
      strcasecmp(bamPath.c_str() + bamPath.size() - 4, ".bam") == 0) {
    candidate = bamPath.substr(0, bamPath.size() - 4) + ".bai";
    // Read under this name, so no output of the run may be it.
    runoutputs::noteInput(candidate);
  }

  InputFilePtr f = openInputFile(candidate, "rb");
  int code = errno;
  std::string data;
  if (f) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
    code = errno;
  }
  if (!f && code == ENOENT) {
    // Name every place looked, and the index form that is not read, so the fix is plain.
    std::string tried = bamPath + ".bai";
    if (candidate != tried) tried += ", " + candidate;
    std::string csi;
    if (stat((bamPath + ".csi").c_str(), &st) == 0) csi = " (" + bamPath + ".csi is a .csi index, which is not read)";
    throw std::invalid_argument("no index found for " + bamPath + ": tried " + tried + csi +
                                "; run `samtools index " + bamPath + "`");
  }
  if (!f || ferror(f.get()))
    throw std::invalid_argument("Failed to load index file " + candidate + ", " + systemError(code));
  f.reset();

  const indexcoverage::Indexed files{bamPath, candidate, indexcoverage::remakeWith("samtools index " + bamPath)};
  if (data.size() < 4 || memcmp(data.data(), kBaiMagic, 4) != 0) {
    throw std::invalid_argument(indexcoverage::refusal(
        files, data.empty() ? "it is empty" : "it does not begin as a BAM index does (BAI\\1)",
        indexcoverage::Failure::kDamaged));
  }

  BaiParser in(data, files);
  in.u32("magic");
  // The index is checked whole as it is read, in what it says of itself: a chunk that ends before
  // it begins, a bin out of range or given twice, linear offsets that go back or past the
  // reference's records. A query would otherwise lead a region's reading past records, or to
  // bytes of no record, without a word. Whether its places lie inside the data file is for the
  // handle to judge, once it has made sure the file is the one indexed (a part's seal).
  auto damaged = [&](size_t ref, const std::string& cause) {
    throw std::invalid_argument(indexcoverage::refusal(files, "reference #" + std::to_string(ref) + " " + cause,
                                                       indexcoverage::Failure::kDamaged));
  };
  // Smallest sizes: a reference is two counts, a bin its number and chunk count.
  const size_t nRef = in.count(8, "reference count");
  std::vector<BamIndex::BinMap> bins(nRef);
  std::vector<std::vector<uint64_t>> linear(nRef);
  for (size_t i = 0; i < nRef; ++i) {
    const size_t nBin = in.count(8, "bin count");
    uint64_t furthest = 0;  // where the reference's chunks end
    for (size_t b = 0; b < nBin; ++b) {
      const uint32_t number = in.u32("bin number");
      const std::string bin = "bin " + std::to_string(number);
      if (number > kBamPseudoBin) damaged(i, "lists " + bin + ", past the last bin number (37450)");
      auto placed = bins[i].emplace(static_cast<int32_t>(number), std::vector<BamChunk>());
      if (!placed.second) damaged(i, "lists " + bin + " twice");
      std::vector<BamChunk>& chunks = placed.first->second;
      const size_t nChunk = in.count(16, "chunk count");
      const bool pseudo = number == kBamPseudoBin;
      if (pseudo && nChunk != 2)
        damaged(i, "has a pseudo-bin (37450) of " + std::to_string(nChunk) + " pairs, where samtools writes 2");
      chunks.resize(nChunk);
      for (size_t k = 0; k < nChunk; ++k) {
        BamChunk& c = chunks[k];
        c.begin = in.u64("chunk");
        c.end = in.u64("chunk");
        // The pseudo-bin's second pair counts records. A chunk of a .bai of CRAM names its last
        // slice as its end, which may be its first.
        if (pseudo && k == 1) continue;
        if (c.end < c.begin) {
          damaged(i, "has " + (pseudo ? std::string("a pseudo-bin") : "a chunk of " + bin) +
                         " that ends before it begins: it begins at " + placeText(c.begin) + " and ends at " +
                         placeText(c.end));
        }
        furthest = std::max(furthest, c.end);
      }
    }
    const size_t nIntv = in.count(8, "linear index size");
    linear[i].resize(nIntv);
    size_t lastWindow = 0;  // the last window that lists a record
    for (size_t w = 0; w < nIntv; ++w) {
      const uint64_t v = in.u64("linear index");
      linear[i][w] = v;
      // 0 lists no record for a window.
      if (v == 0) continue;
      const std::string window = "has the linear index of window " + std::to_string(w);
      const uint64_t last = linear[i][lastWindow];
      if (v < last) {
        damaged(i, window + " before that of window " + std::to_string(lastWindow) + ": " + placeText(v) +
                       ", where window " + std::to_string(lastWindow) + " points at " + placeText(last));
      }
      if (nBin > 0 && v > furthest) {
        damaged(i, window + " past where its chunks end: " + placeText(v) + ", where they end at " +
                       placeText(furthest));
      }
      lastWindow = w;
    }
  }
  // The trailing count is optional; a part of one is a damaged file.
  uint64_t noCoor = 0;
  if (in.remaining() > 0) noCoor = in.u64("count of records without coordinates");

  index->file = candidate;
  index->nRef = static_cast<int32_t>(nRef);
  index->nNoCoor = noCoor;
  index->bins = std::move(bins);
  index->linear = std::move(linear);
  return 0;
}

int BamIndex::save(const std::string& file) const {
  std::string out;
  out.append(reinterpret_cast<const char*>(kBaiMagic), 4);
  put32(out, static_cast<uint32_t>(nRef));
  for (int32_t i = 0; i < nRef; ++i) {
    const BinMap& m = bins[i];
    uint32_t nBin = 0;
    for (const auto& kv : m) nBin += !kv.second.empty();
    put32(out, nBin);
    for (const auto& kv : m) {
      if (kv.second.empty()) continue;
      put32(out, static_cast<uint32_t>(kv.first));
      put32(out, static_cast<uint32_t>(kv.second.size()));
      for (const BamChunk& c : kv.second) {
        put64(out, c.begin);
        put64(out, c.end);
      }
    }
    put32(out, static_cast<uint32_t>(linear[i].size()));
    for (uint64_t v : linear[i]) put64(out, v);
  }
  put64(out, nNoCoor);

  FILE* f = fopen(file.c_str(), "w");
  if (!f)
    throw std::invalid_argument("Failed to create index file " + runoutputs::finalName(file) + ", " +
                                systemError(errno));
  // A .bai cut short by a full disk would mislead every later reader of the BAM file.
  bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
  int code = errno;
  if (fflush(f) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (fclose(f) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (!ok)
    throw std::runtime_error("Failed to write index file " + runoutputs::finalName(file) + ", " + systemError(code));
  runoutputs::noteWritten(file);
  return 0;
}

int32_t BamIndex::queryChunks(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>& chunks) const {
  if (tid < 0 || end < beg || tid >= nRef) return 1;
  if (beg == end) return 0;

  const uint32_t e = end >= (1u << 29) ? (1u << 29) - 1 : end - 1;

  // Records that start before this offset cannot reach the window.
  const uint64_t minOffset = linearFloor(linear[tid], beg, false);

  // The bins of each level that overlap the window; only bins present in the map are visited,
  // so a wide window does not cost a look-up per possible bin.
  const size_t first = chunks.size();
  const BinMap& m = bins[tid];
  auto take = [&](uint32_t lo, uint32_t hi) {
    for (auto it = m.lower_bound(static_cast<int32_t>(lo));
         it != m.end() && static_cast<uint32_t>(it->first) <= hi; ++it) {
      for (const BamChunk& c : it->second)
        if (c.end >= minOffset) chunks.push_back(c);
    }
  };
  take(0, 0);
  take(1 + (beg >> 26), 1 + (e >> 26));
  take(9 + (beg >> 23), 9 + (e >> 23));
  take(73 + (beg >> 20), 73 + (e >> 20));
  take(585 + (beg >> 17), 585 + (e >> 17));
  take(4681 + (beg >> 14), 4681 + (e >> 14));
  if (chunks.size() == first) return 0;

  std::sort(chunks.begin() + first, chunks.end(), chunkLess);
  // Drop chunks inside the last kept one and join those that touch or overlap it.
  size_t kept = first;
  for (size_t i = first + 1; i < chunks.size(); ++i) {
    const BamChunk& c = chunks[i];
    if (c.end <= chunks[kept].end) continue;
    if (c.begin <= chunks[kept].end)
      chunks[kept].end = c.end;
    else
      chunks[++kept] = c;
  }
  chunks.resize(kept + 1);
  return 0;
}

uint64_t BamIndex::readPlace(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>& scratch) const {
  scratch.clear();
  if (tid < 0 || tid >= nRef) return kBamNoOffset;
  queryChunks(tid, beg, std::max(end, beg + 1), scratch);
  // Past the windows of the linear index no record lies (it lists every window a record
  // overlaps): without a chunk there, there is nothing to read.
  const std::vector<uint64_t>& lin = linear[tid];
  if (scratch.empty() && (beg >> kLinearShift) >= lin.size()) return kBamNoOffset;
  const uint64_t floor = linearFloor(lin, beg, true);
  uint64_t place = floor != 0 ? floor : kBamNoOffset;
  if (!scratch.empty()) place = std::min(place, scratch.front().begin);
  return place;
}

std::pair<uint64_t, bool> BamIndex::unmappedStart(int form) const {
  for (int32_t i = nRef - 1; i >= 0; --i) {
    const BinMap& m = bins[i];
    bool any = false;
    uint64_t best = 0;
    for (const auto& kv : m) {
      if (kv.second.empty()) continue;
      if (form != 0 && kv.first == static_cast<int32_t>(kBamPseudoBin)) continue;
      const BamChunk& last = kv.second.back();
      const uint64_t v = form == 0 ? last.end : last.begin;
      if (!any || v > best) best = v;
      any = true;
    }
    if (!any) continue;
    if (form == 0) {
      auto it = m.find(static_cast<int32_t>(kBamPseudoBin));
      if (it != m.end() && !it->second.empty()) return {it->second[0].end, true};
    }
    return {best, false};
  }
  return {kBamNoOffset, true};
}

uint64_t BamIndex::lastListed() const {
  bool any = false;
  uint64_t last = 0;
  for (const BinMap& m : bins) {
    for (const auto& kv : m) {
      // A pseudo-bin's first pair spans the reference's records; its second pair holds counts.
      const size_t n = kv.first == static_cast<int32_t>(kBamPseudoBin) ? std::min<size_t>(kv.second.size(), 1)
                                                                      : kv.second.size();
      for (size_t k = 0; k < n; ++k) {
        last = any ? std::max(last, kv.second[k].end) : kv.second[k].end;
        any = true;
      }
    }
  }
  return any ? last : kBamNoOffset;
}

std::vector<uint64_t> BamIndex::listedEndsBefore() const {
  std::vector<uint64_t> ends(static_cast<size_t>(std::max(nRef, 0)), kBamNoOffset);
  uint64_t sofar = kBamNoOffset;
  for (int32_t i = 0; i < nRef && size_t(i) < bins.size(); ++i) {
    ends[i] = sofar;
    for (const auto& kv : bins[i]) {
      const size_t n = kv.first == static_cast<int32_t>(kBamPseudoBin) ? std::min<size_t>(kv.second.size(), 1)
                                                                      : kv.second.size();
      for (size_t k = 0; k < n; ++k) sofar = sofar == kBamNoOffset ? kv.second[k].end : std::max(sofar, kv.second[k].end);
    }
  }
  return ends;
}

uint64_t BamIndex::readCount() const {
  uint64_t n = nNoCoor;
  for (const BinMap& m : bins) {
    auto it = m.find(static_cast<int32_t>(kBamPseudoBin));
    if (it != m.end() && it->second.size() >= 2) n += it->second[1].begin + it->second[1].end;
  }
  return n;
}

void BamIndex::print(FILE* out) const {
  if (!getenv("bam_index_print")) return;
  const bool cram = cramPrintForm();
  fprintf(out, "n = %d\n", nRef);
  for (int32_t i = 0; i < nRef; ++i) {
    fprintf(out, "i = %d\n", i);
    fprintf(out, "%simap[%d].size = %d\n", "    ", i, static_cast<int>(bins[i].size()));
    for (const auto& kv : bins[i]) {
      fprintf(out, "%skey = %d value = \n", "        ", kv.first);
      for (const BamChunk& c : kv.second) {
        if (cram)
          fprintf(out, "%s%lld/%d %lld/%d\n", "        ", static_cast<long long>(c.begin >> 16),
                  static_cast<int>(c.begin & 0xffff), static_cast<long long>(c.end >> 16),
                  static_cast<int>(c.end & 0xffff));
        else
          fprintf(out, "%s%lld %lld\n", "        ", static_cast<long long>(c.begin),
                  static_cast<long long>(c.end));
      }
    }
    fprintf(out, "%slmap[%d].size() = %d\n", "    ", i, static_cast<int>(linear[i].size()));
    for (uint64_t v : linear[i]) printOffset(out, "        ", v);
  }
}

int BamIndex::compare(const BamIndex& other, FILE* out) const {
  if (nRef != other.nRef) {
    fprintf(out, "< contigs size %d\n", nRef);
    fprintf(out, "> contigs size %d\n", other.nRef);
    return 0;
  }
  // Indexes of the same records written at different places differ by one constant shift,
  // fixed by the first chunk compared.
  bool haveShift = false;
  uint64_t shift = 0;
  auto chunkOff = [&](const BamChunk& a, const BamChunk& b) {
    if (!haveShift) {
      shift = b.begin - a.begin;
      haveShift = true;
    }
    return b.begin - a.begin != shift || b.end - a.end != shift;
  };
  auto linearOff = [&](uint64_t a, uint64_t b) {
    if (a == 0 && b == 0) return false;
    return !haveShift || b - a != shift;
  };
  using ul = unsigned long;
  for (int32_t i = 0; i < nRef; ++i) {
    const BinMap& ma = bins[i];
    const BinMap& mb = other.bins[i];
    if (ma.size() != mb.size()) {
      fprintf(out, "< imap[%d] size %lu\n", i, ul(ma.size()));
      fprintf(out, "> imap[%d] size %lu\n", i, ul(mb.size()));
      return 0;
    }
    for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib) {
      if (ia->first != ib->first) {
        fprintf(out, "< imap[%d] key %d\n", i, ia->first);
        fprintf(out, "> imap[%d] key %d\n", i, ib->first);
        return 0;
      }
      if (ia->first == static_cast<int32_t>(kBamPseudoBin)) continue;
      const std::vector<BamChunk>& ca = ia->second;
      const std::vector<BamChunk>& cb = ib->second;
      if (ca.size() != cb.size()) {
        fprintf(out, "< imap[%d][%d] size %lu\n", i, ia->first, ul(ca.size()));
        fprintf(out, "> imap[%d][%d] size %lu\n", i, ib->first, ul(cb.size()));
        return 0;
      }
      for (size_t k = 0; k < ca.size(); ++k) {
        if (chunkOff(ca[k], cb[k])) {
          fprintf(out, "< imap[%d][%d][%d] %lu %lu\n", i, ia->first, int(k), ul(ca[k].begin), ul(ca[k].end));
          fprintf(out, "> imap[%d][%d][%d] %lu %lu\n", i, ib->first, int(k), ul(cb[k].begin), ul(cb[k].end));
          return 0;
        }
      }
    }
    const std::vector<uint64_t>& la = linear[i];
    const std::vector<uint64_t>& lb = other.linear[i];
    if (la.size() != lb.size()) {
      fprintf(out, "< lmap[%d] size %lu\n", i, ul(la.size()));
      fprintf(out, "> lmap[%d] size %lu\n", i, ul(lb.size()));
      return 0;
    }
    for (size_t k = 0; k < la.size(); ++k) {
      if (linearOff(la[k], lb[k])) {
        fprintf(out, "< lmap[%d][%d] %lu\n", i, int(k), ul(la[k]));
        fprintf(out, "> lmap[%d][%d] %lu\n", i, int(k), ul(lb[k]));
        return 0;
      }
    }
  }
  if (nNoCoor != other.nNoCoor) {
    fprintf(out, "< no_coor %d\n", static_cast<int>(nNoCoor));
    fprintf(out, "> no_coor %d\n", static_cast<int>(other.nNoCoor));
    return 0;
  }
  return 1;
}

// ---- BamIndexHelper ----

BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t startOffset)
    : tidBase(0),
      // An index made for loading has no arrays yet; the builder sees only what exists.
      nRef(static_cast<int32_t>(std::min(index->bins.size(), index->linear.size()))),
      curBin(kBamNoBin),
      saveBin(kBamNoBin),
      firstBin(kBamNoBin),
      lastPos(-1),
      lastTid(-1),
      saveTid(-1),
      saveOffset(startOffset),
      nMapped(0),
      nUnmapped(0),
      refBegin(startOffset),
      refEnd(startOffset),
      nNoCoor(index->nNoCoor),
      firstNoCoorOffset(kBamNoOffset),
      posBase(0),
      noCoorTarget(&index->nNoCoor),
      bins(index->bins.data()),
      linear(index->linear.data()),
      ownsArrays(0) {}

BamIndexHelper::BamIndexHelper(int32_t tid, int32_t posStart)
    : tidBase(tid),
      nRef(1),
      curBin(kBamNoBin),
      saveBin(kBamNoBin),
      firstBin(kBamNoBin),
      lastPos(-1),
      lastTid(-1),
      saveTid(-1),
      saveOffset(0),
      nMapped(0),
      nUnmapped(0),
      refBegin(0),
      refEnd(0),
      nNoCoor(0),
      firstNoCoorOffset(kBamNoOffset),
      posBase(posStart),
      noCoorTarget(nullptr),
      ownsArrays(1),
      ownBins(1),
      ownLinear(1) {
  bins = ownBins.data();
  linear = ownLinear.data();
}

BamIndexHelper::~BamIndexHelper() {
  if (noCoorTarget) *noCoorTarget = nNoCoor;
}

int32_t BamIndexHelper::slot(int32_t tid, const char* name) const {
  const int64_t i = int64_t(tid) - tidBase;
  if (i < 0 || i >= nRef) {
    char msg[1024];
    snprintf(msg, sizeof msg, "%s has refID %d outside the %d references of the index\n", recordWord(name).c_str(),
             tid, nRef);
    throw std::runtime_error(msg);
  }
  return static_cast<int32_t>(i);
}

int32_t BamIndexHelper::add(int32_t tid, uint32_t beg, uint32_t end, uint32_t flag, uint64_t voffset,
                            const char* name) {
  if (dumpAdds())
    fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, static_cast<int>(beg), static_cast<int>(end),
            static_cast<int>(flag), static_cast<long long>(voffset));
  const uint32_t bin = bam_reg2bin(beg, end);

  if (tid < 0) {
    ++nNoCoor;
    if (firstNoCoorOffset == kBamNoOffset) firstNoCoorOffset = voffset;
  }

  if (tid > lastTid || (lastTid >= 0 && tid < 0)) {
    // A new reference, or the records without coordinates begin.
    lastTid = tid;
    curBin = kBamNoBin;
    firstBin = bin;
  } else if ((lastTid >= 0 && tid < lastTid) || (tid < lastTid && lastTid < 0)) {
    char msg[1024];
    snprintf(msg, sizeof msg, "%s is not sorted: refID %d > refID %d\n", recordWord(name).c_str(), lastTid, tid);
    throw std::runtime_error(msg);
  } else if (tid == lastTid && tid >= 0 && beg < static_cast<uint32_t>(lastPos)) {
    char msg[1024];
    snprintf(msg, sizeof msg, "%s is not sorted: %u > %u on refID %d\n", recordWord(name).c_str(),
             static_cast<uint32_t>(lastPos), beg, tid);
    throw std::runtime_error(msg);
  } else if (firstBin == kBamNoBin) {
    firstBin = bin;
  }

  if (tid >= 0) {
    std::vector<uint64_t>& lin = linear[slot(tid, name)];
    int64_t b = (int64_t(beg) - posBase) >> kLinearShift;
    const int64_t w = (int64_t(end) - posBase - 1) >> kLinearShift;
    if (b < 0) b = 0;
    if (w >= 0 && static_cast<uint64_t>(w) >= lin.size()) lin.resize(static_cast<size_t>(w) + 1, kBamNoOffset);
    for (int64_t k = b; k <= w; ++k)
      if (lin[k] == kBamNoOffset) lin[k] = voffset;
  }

  if (bin != curBin) {
    if (saveBin != kBamNoBin && saveTid >= 0)
      bins[slot(saveTid, name)][static_cast<int32_t>(saveBin)].push_back({saveOffset, voffset});
    if (curBin == kBamNoBin && saveTid != -1) {
      // The previous reference is complete.
      refEnd = voffset;
      if (!maxBinDisabled) {
        std::vector<BamChunk>& meta = bins[slot(saveTid, name)][static_cast<int32_t>(kBamPseudoBin)];
        meta.push_back({refBegin, voffset});
        meta.push_back({nMapped, nUnmapped});
      }
      nMapped = nUnmapped = 0;
      refBegin = voffset;
    }
    saveOffset = voffset;
    curBin = saveBin = bin;
    saveTid = tid;
    if (tid < 0) return -1;
  }

  if (flag & 0x4)
    ++nUnmapped;
  else
    ++nMapped;
  lastPos = static_cast<int32_t>(beg);
  return 0;
}

void BamIndexHelper::finish(uint64_t offset, bool keepOpen) {
  const uint64_t endOffset = firstNoCoorOffset != kBamNoOffset ? firstNoCoorOffset : offset;
  if (saveTid >= 0) {
    BamIndex::BinMap& m = bins[slot(saveTid, nullptr)];
    m[static_cast<int32_t>(saveBin)].push_back({saveOffset, endOffset});
    if (!maxBinDisabled) {
      std::vector<BamChunk>& meta = m[static_cast<int32_t>(kBamPseudoBin)];
      meta.push_back({refBegin, endOffset});
      meta.push_back({nMapped, nUnmapped});
    }
  } else if (lastTid >= 0 && !maxBinDisabled) {
    // Only merged parts arrived: the last reference's final run and its pseudo-bin end where
    // the whole file's records end.
    BamIndex::BinMap& m = bins[slot(lastTid, nullptr)];
    auto it = m.find(static_cast<int32_t>(curBin));
    if (it != m.end() && !it->second.empty()) it->second.back().end = endOffset;
    it = m.find(static_cast<int32_t>(kBamPseudoBin));
    if (it != m.end() && !it->second.empty()) it->second[0].end = endOffset;
  }
  if (!keepOpen) {
    compressBins();
    fillLinearIndex();
  }
}

void BamIndexHelper::compressBins() {
  for (int32_t i = 0; i < nRef; ++i) {
    for (auto& kv : bins[i]) {
      if (kv.first == static_cast<int32_t>(kBamPseudoBin)) continue;
      std::vector<BamChunk>& v = kv.second;
      if (v.size() < 2) continue;
      // Chunks that meet inside one BGZF block cost no extra seek when read as one.
      size_t k = 0;
      for (size_t j = 1; j < v.size(); ++j) {
        if (v[k].end >> 16 == v[j].begin >> 16)
          v[k].end = v[j].end;
        else
          v[++k] = v[j];
      }
      v.resize(k + 1);
    }
  }
}

void BamIndexHelper::fillLinearIndex() {
  for (int32_t i = 0; i < nRef; ++i) {
    std::vector<uint64_t>& v = linear[i];
    if (v.empty()) continue;
    if (v[0] == kBamNoOffset) v[0] = 0;
    for (size_t j = 1; j < v.size(); ++j)
      if (v[j] == kBamNoOffset) v[j] = v[j - 1];
  }
}

namespace {

BamIndexHelper* asBamHelper(BamIndexBaseHelper* other) {
  auto* o = dynamic_cast<BamIndexHelper*>(other);
  if (!o) throw std::runtime_error("BamIndexHelper can only merge the data of another BamIndexHelper");
  return o;
}

}  // namespace

void BamIndexHelper::merge_one(BamIndexBaseHelper* otherBase, int32_t tid, uint64_t baseOffset) {
  BamIndexHelper* other = asBamHelper(otherBase);
  nNoCoor += other->nNoCoor;
  if (tid < 0) {
    if (firstNoCoorOffset == kBamNoOffset && other->firstNoCoorOffset != kBamNoOffset)
      firstNoCoorOffset = other->firstNoCoorOffset + baseOffset;
    return;
  }

  if (tid > lastTid) {
    lastTid = tid;
    curBin = kBamNoBin;
  } else if (static_cast<uint32_t>(tid) < static_cast<uint32_t>(lastTid)) {
    char msg[1024];
    snprintf(msg, sizeof msg, "Reads are not sorted: refID %d > refID %d\n", lastTid, tid);
    throw std::runtime_error(msg);
  } else if (static_cast<uint32_t>(other->lastPos) < static_cast<uint32_t>(lastPos)) {
    char msg[1024];
    snprintf(msg, sizeof msg, "Reads are not sorted: %u > %u on refID %d\n", static_cast<uint32_t>(lastPos),
             static_cast<uint32_t>(other->lastPos), tid);
    throw std::runtime_error(msg);
  }
  if (other->nRef < 1) return;
  const int32_t i = slot(tid, nullptr);

  // Linear index: the part's windows start at its posBase.
  const std::vector<uint64_t>& olin = other->linear[0];
  std::vector<uint64_t>& lin = linear[i];
  const size_t shift = static_cast<size_t>(std::max(other->posBase, 0) >> kLinearShift);
  if (lin.size() < olin.size() + shift) lin.resize(olin.size() + shift, kBamNoOffset);
  for (size_t j = 0; j < olin.size(); ++j)
    if (olin[j] != kBamNoOffset && lin[shift + j] == kBamNoOffset) lin[shift + j] = olin[j] + baseOffset;

  BamIndex::BinMap& target = bins[i];
  for (const auto& kv : other->bins[0]) {
    const std::vector<BamChunk>& from = kv.second;
    std::vector<BamChunk>& to = target[kv.first];
    if (kv.first == static_cast<int32_t>(kBamPseudoBin)) {
      if (to.size() >= 2 && from.size() >= 2) {
        to[0].end = from[0].end + baseOffset;
        to[1].begin += from[1].begin;
        to[1].end += from[1].end;
        continue;
      }
      for (size_t k = 0; k < from.size(); ++k)
        to.push_back(k == 0 ? BamChunk{from[k].begin + baseOffset, from[k].end + baseOffset} : from[k]);
      continue;
    }
    size_t k = 0;
    const uint32_t bin = static_cast<uint32_t>(kv.first);
    if (bin == curBin && bin == other->firstBin && !to.empty() && !from.empty()) {
      // The run was cut by the part boundary.
      to.back().end = from[0].end + baseOffset;
      k = 1;
    }
    for (; k < from.size(); ++k) to.push_back({from[k].begin + baseOffset, from[k].end + baseOffset});
  }
  curBin = other->curBin;
  lastPos = other->lastPos;
}

void BamIndexHelper::merge(BamIndexBaseHelper* otherBase, uint64_t baseOffset) {
  BamIndexHelper* other = asBamHelper(otherBase);
  for (int32_t i = 0; i < other->nRef; ++i) {
    if (other->bins[i].empty()) continue;
    BamIndexHelper part(other->tidBase + i, 0);
    part.ownBins[0] = other->bins[i];
    part.ownLinear[0] = other->linear[i];
    part.lastPos = other->lastPos;
    merge_one(&part, other->tidBase + i, baseOffset);
  }
  if (other->nNoCoor != 0) merge_one(other, -1, baseOffset);
}
