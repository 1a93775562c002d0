#include "readdata/tabix.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "base/outputform.h"
#include "base/runoutputs.h"
#include "readdata/bgzfhandle.h"
#include "readdata/indexcoverage.h"
#include "readdata/iohandle.h"

namespace {

// First bin of the level whose bins are 2^shift positions wide.
constexpr uint32_t levelStart(int shift) { return ((1u << (29 - shift)) - 1) / 7; }

// The pseudo-bin some writers add per contig (offsets and record counts, not a region of
// positions); it is kept and written back, but says nothing about where records lie.
constexpr uint32_t kPseudoBin = Tabix::kMaxBin + 2;

// Windows that positions below 2^29 can reach.
constexpr int32_t kMaxWindows = 1 << (29 - Tabix::kMinShift);

void put32(std::string* b, uint32_t v) {
  char c[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  b->append(c, 4);
}

void put64(std::string* b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}

uint32_t get32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t get64(const unsigned char* p) {
  return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

std::string positionText(const std::string& contig, uint32_t pos) {
  return contig + ":" + std::to_string(static_cast<uint64_t>(pos) + 1);
}

// Reads little-endian fields from the decompressed ".tbi" stream.
class TbiReader {
 public:
  explicit TbiReader(BGZFHandle* h) : in(h) {}
  bool bytes(void* buf, size_t n) { return in->read(buf, n) == static_cast<ssize_t>(n); }
  bool i32(int32_t* v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    *v = static_cast<int32_t>(get32(b));
    return true;
  }
  bool u32(uint32_t* v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    *v = get32(b);
    return true;
  }
  // Appends n 8-byte values. The vector grows only with data actually read, so a count that
  // runs past the end of the file costs no more memory than the file holds.
  bool u64s(int64_t n, std::vector<int64_t>* out) {
    unsigned char b[8 * 2048];
    while (n > 0) {
      int k = static_cast<int>(std::min<int64_t>(n, 2048));
      if (!bytes(b, 8 * static_cast<size_t>(k))) return false;
      for (int i = 0; i < k; ++i) out->push_back(static_cast<int64_t>(get64(b + 8 * i)));
      n -= k;
    }
    return true;
  }
  const char* why() { return in->error() ? in->errorString() : "file truncated"; }

 private:
  BGZFHandle* in;
};

struct Preset {
  const char* type;
  int32_t format, col_seq, col_beg, col_end, meta;
};

// The column presets; col_end repeats col_beg for "vcf" and "sam", whose ends come from the
// record itself.
const Preset kPresets[] = {
    {"sam", 1, 3, 4, 4, '@'},
    {"vcf", 2, 1, 2, 2, '#'},
    {"bed", 0x10000, 1, 2, 3, '#'},
    {"gff", 0, 1, 4, 5, '#'},
};

bool endsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string baseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Whether the virtual offset `v` is a place in a BGZF file of `size` bytes: inside a block that
// starts before the end, or the very end.
bool inside(int64_t v, int64_t size) {
  const int64_t block = v >> 16;
  return v >= 0 && (block < size || (block == size && (v & 0xffff) == 0));
}

// Why the contig indexes just read cannot describe the data file of `files`, `size` bytes long:
// the refusal, or "" when they can. A place past the end of the file is what an index of another
// (longer) file lists, as one made before the data were cut; anything else out of place is damage.
std::string damageOf(const std::vector<std::unique_ptr<Tabix::Index>>& loaded, int64_t size,
                     const indexcoverage::Indexed& files) {
  auto beyond = [&](int64_t v) {
    return indexcoverage::judge(files, indexcoverage::Finding{indexcoverage::Past::kBeyondFile, v >> 16, v & 0xffff});
  };
  auto damaged = [&](const std::string& why) {
    return indexcoverage::refusal(files, why, indexcoverage::Failure::kDamaged);
  };
  for (const std::unique_ptr<Tabix::Index>& ci : loaded) {
    for (const auto& kv : ci->bins) {
      if (kv.first == kPseudoBin) continue;  // counts, not places
      for (const Tabix::Index::Chunk& c : kv.second) {
        if (c.first < 0 || c.second < 0) {
          return damaged("a chunk of bin " + std::to_string(kv.first) + " of contig " + ci->name +
                         " names no place of a file");
        }
        if (!inside(c.first, size)) return beyond(c.first);
        if (!inside(c.second, size)) return beyond(c.second);
        if (c.second < c.first) {
          return damaged("a chunk of bin " + std::to_string(kv.first) + " of contig " + ci->name +
                         " ends before it begins");
        }
      }
    }
    int64_t before = 0;
    for (size_t w = 0; w < ci->linear.size(); ++w) {
      const int64_t x = ci->linear[w];
      if (x == 0) continue;  // a window no record reached
      if (x < 0) return damaged("its linear index of contig " + ci->name + " names no place of a file");
      if (!inside(x, size)) return beyond(x);
      if (x < before) {
        return damaged("its linear index of contig " + ci->name + " goes back in the file at window " +
                       std::to_string(w));
      }
      before = x;
    }
  }
  return std::string();
}

}  // namespace

uint32_t Tabix::Index::binOf(uint32_t beg, uint32_t end) {
  uint32_t last = end - 1;
  for (int shift = kMinShift; shift < 29; shift += 3) {
    if (beg >> shift == last >> shift) return levelStart(shift) + (beg >> shift);
  }
  return 0;
}

void Tabix::Index::add(uint32_t beg, uint32_t end, int64_t offset) {
  // Checked in every build: an unsorted or oversized record would silently corrupt the index.
  if (beg < lastPos) {
    throw std::runtime_error("Tabix: record at " + positionText(name, beg) +
                             " comes after one at " + positionText(name, lastPos) +
                             "; records must be sorted by position");
  }
  if (beg >= kMaxPos || end > kMaxPos) {
    throw std::runtime_error("Tabix: record at " + positionText(name, beg) +
                             " reaches beyond position 2^29, which a tabix index cannot hold");
  }
  if (end <= beg) end = beg + 1;  // an empty record still occupies its start position

  const uint32_t lastWindow = (end - 1) >> kMinShift;
  if (linear.empty()) firstWindow = beg >> kMinShift;
  if (lastWindow >= firstWindow && linear.size() < lastWindow - firstWindow + 1) {
    // Windows first reached by this record start where the record starts.
    linear.resize(lastWindow - firstWindow + 1, lastOffset);
  }

  const uint32_t bin = binOf(beg, end);
  if (lastChunks && lastBin == bin && !lastChunks->empty()) {
    lastChunks->back().second = offset;
  } else {
    std::vector<Chunk>& chunks = bins[bin];
    chunks.emplace_back(lastOffset, offset);
    lastBin = bin;
    lastChunks = &chunks;
  }
  lastOffset = offset;
  lastPos = beg;
  ++recordCount;
}

int Tabix::Index::query(uint32_t beg, uint32_t end, std::vector<Chunk>* chunks) const {
  // Open-ended queries (an end of 2^32 - 1) stop at the last position the bins can hold.
  if (end > kMaxPos) end = kMaxPos;
  if (beg >= end) return 0;
  int64_t minOffset = 0;
  if (!linear.empty()) {
    int64_t w = static_cast<int64_t>(beg >> kMinShift) - firstWindow;
    // The linear part has a window for every one that a record reaches, so none reaches past
    // its last: what lies there was read already. Folded bins (a gVCF's) would otherwise send
    // every read of a region past the contig's records to the last window, to read it again.
    if (w >= static_cast<int64_t>(linear.size())) return 0;
    w = std::min(std::max<int64_t>(w, 0), static_cast<int64_t>(linear.size()) - 1);
    minOffset = linear[w];
  }
  const size_t first = chunks->size();
  for (int shift = 29; shift >= kMinShift; shift -= 3) {
    const uint32_t lo = levelStart(shift) + (beg >> shift);
    const uint32_t hi = levelStart(shift) + ((end - 1) >> shift);
    for (auto it = bins.lower_bound(lo); it != bins.end() && it->first <= hi; ++it) {
      for (const Chunk& c : it->second) {
        if (c.second > minOffset) chunks->push_back(c);
      }
    }
  }
  if (chunks->size() == first) return 0;
  std::sort(chunks->begin() + first, chunks->end());
  size_t last = first;
  for (size_t i = first + 1; i < chunks->size(); ++i) {
    Chunk& prev = (*chunks)[last];
    const Chunk& c = (*chunks)[i];
    if (c.first <= prev.second) {
      prev.second = std::max(prev.second, c.second);
    } else {
      (*chunks)[++last] = c;
    }
  }
  chunks->resize(last + 1);
  return 1;
}

int64_t Tabix::Index::seekPoint(uint32_t beg, int64_t firstBegin) const {
  if (linear.empty()) return firstBegin;
  int64_t w = static_cast<int64_t>(beg >> kMinShift) - firstWindow;
  w = std::min(std::max<int64_t>(w, 0), static_cast<int64_t>(linear.size()) - 1);
  // 0 is a window no record reached when the index was made, not a place. Otherwise no record
  // reaching the window lies before its offset (query() drops whole chunks on that word), so a
  // read starts there even inside a chunk: a gVCF's bins are folded into coarse ones, whose one
  // chunk may begin at the contig's first record, and every move into the contig would read
  // from there.
  const int64_t x = linear[static_cast<size_t>(w)];
  return x > 0 ? x : firstBegin;
}

void Tabix::Index::seekPlaces(std::vector<int64_t>* out) const {
  for (const auto& kv : bins) {
    if (kv.first > kMaxBin) continue;  // the pseudo-bin's offsets lead no read
    for (const Chunk& c : kv.second) out->push_back(c.first);
  }
  for (int64_t x : linear) {
    if (x > 0) out->push_back(x);
  }
}

void Tabix::Index::add(const ContigIndex& other, const BlockMap& map) {
  const Index& part = dynamic_cast<const Index&>(other);
  if (part.recordCount < 1) return;
  recordCount += part.recordCount;
  OffsetRelocator move(map, lastOffset - part.startOffset);

  if (!part.linear.empty()) {
    if (linear.empty()) firstWindow = 0;
    const uint64_t partEnd = static_cast<uint64_t>(part.firstWindow) + part.linear.size();
    for (uint64_t w = firstWindow + linear.size(); w < partEnd; ++w) {
      int64_t x = w < part.firstWindow ? part.linear.front() : part.linear[w - part.firstWindow];
      linear.push_back(move(x));
    }
  }
  lastOffset = move(part.lastOffset);

  for (const auto& kv : part.bins) {
    if (kv.second.empty()) continue;
    std::vector<Chunk>& dst = bins[kv.first];
    for (const Chunk& c : kv.second) {
      int64_t b = move(c.first);
      dst.emplace_back(b, move(c.second));
    }
  }
  if (!bins.empty()) {
    lastBin = bins.rbegin()->first;
    lastChunks = &bins.rbegin()->second;
  }
}

void Tabix::Index::removeLeading(uint32_t count, int64_t offset) {
  // A loaded index counts chunks, not records, and one chunk may hold many records: the count
  // can reach zero while records remain, and a contig counted empty is skipped whole. What is
  // left between `offset` and the contig's end decides.
  recordCount -= static_cast<int32_t>(count);
  if (offset < lastOffset && recordCount < 1) recordCount = 1;
  if (offset >= lastOffset) recordCount = 0;
  for (int64_t& x : linear) {
    if (x >= offset) break;
    x = offset;
  }
  for (auto& kv : bins) {
    std::vector<Chunk>& v = kv.second;
    size_t k = 0;
    while (k < v.size() && v[k].second <= offset) ++k;
    v.erase(v.begin(), v.begin() + k);
    if (!v.empty() && v.front().first < offset) v.front().first = offset;
  }
  startOffset = offset;
}

void Tabix::Index::mergeChunks(std::vector<Chunk>* chunks, bool byBlock) {
  if (chunks->empty()) return;
  std::sort(chunks->begin(), chunks->end());
  size_t last = 0;
  for (size_t i = 1; i < chunks->size(); ++i) {
    Chunk& prev = (*chunks)[last];
    const Chunk& c = (*chunks)[i];
    bool joins = byBlock ? (c.first >> 16) <= (prev.second >> 16) : c.first <= prev.second;
    if (joins) {
      prev.second = std::max(prev.second, c.second);
    } else {
      (*chunks)[++last] = c;
    }
  }
  chunks->resize(last + 1);
}

void Tabix::Index::compressBins(int64_t minSpan, bool byBlock) {
  bool removed = false;
  for (int shift = kMinShift; shift < 29; shift += 3) {
    const uint32_t first = levelStart(shift);
    const uint32_t last = 8 * first;
    for (auto it = bins.lower_bound(first); it != bins.end() && it->first <= last;) {
      std::vector<Chunk>& v = it->second;
      if (!v.empty()) {
        int64_t span = byBlock ? (v.back().second >> 16) - (v.front().first >> 16)
                               : v.back().second - v.front().first;
        if (span >= minSpan) {
          ++it;
          continue;
        }
        // The parent lies on the level above, which this loop has not reached yet.
        std::vector<Chunk>& parent = bins[(it->first - 1) >> 3];
        parent.insert(parent.end(), v.begin(), v.end());
        mergeChunks(&parent, byBlock);
      }
      it = bins.erase(it);
      removed = true;
    }
  }
  if (removed) {
    for (auto& kv : bins) kv.second.shrink_to_fit();
  }
  lastBin = UINT32_MAX;
  lastChunks = nullptr;
}

Tabix::Tabix(const IndexOptions& options)
    : GenomeIndex(options), foldSpan(options.partial ? 0 : 0x10000) {}

GenomeIndex* Tabix::clone() const {
  // The copy keeps the file type, so that it saves with the preset of the data it indexes.
  Tabix* t = new Tabix(IndexOptions{type, partial, gvcf});
  t->setContigs(contigs);
  t->header = header;
  t->foldSpan = foldSpan;
  return t;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) const { return new Index(name); }

bool Tabix::save(const char* dataPath) {
  const std::string indexPath = std::string(dataPath) + ".tbi";
  BGZFHandle out;
  if (out.openFile(indexPath.c_str(), "w") < 0) {
    fprintf(stderr, "Failed to create tabix file %s: %s\n", runoutputs::finalName(indexPath).c_str(), strerror(errno));
    return false;
  }

  // The file type: the index's own, else the data name's extension (behind a ".gz").
  std::string name = baseName(dataPath);
  bool bgzip = false;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && outputform::of(name) == outputform::kBgzf) {
    bgzip = true;
    name.resize(dot);
    dot = name.rfind('.');
  }
  std::string fileType = type;
  if (fileType.empty()) fileType = dot == std::string::npos ? "vcf" : name.substr(dot + 1);
  Preset preset{"", 0, 0, 0, 0, 0};
  for (const Preset& p : kPresets) {
    if (strcasecmp(p.type, fileType.c_str()) == 0) preset = p;
  }

  // Contigs in list order, each once (a list may name a contig twice; both share one index).
  std::vector<const Contig*> written;
  std::set<const char*> seen;
  int64_t namesLength = 0;
  for (const Contig& c : contigs) {
    auto it = contigIndexes.find(c.name);
    if (it == contigIndexes.end() || !it->second || !seen.insert(c.name).second) continue;
    written.push_back(&c);
    namesLength += static_cast<int64_t>(strlen(c.name)) + 1;
  }
  header.magic = kMagic;
  header.n_ref = static_cast<int32_t>(written.size());
  header.format = preset.format;
  header.col_seq = preset.col_seq;
  header.col_beg = preset.col_beg;
  header.col_end = preset.col_end;
  header.meta = preset.meta;
  header.skip = 0;
  header.l_nm = static_cast<int32_t>(namesLength);

  if (foldSpan != 0) {
    for (auto& kv : contigIndexes) {
      Index* ci = static_cast<Index*>(kv.second.get());
      if (ci && ci->bins.size() >= 2) ci->compressBins(static_cast<int64_t>(foldSpan), bgzip);
    }
  }

  auto failed = [&](const char* what) {
    fprintf(stderr, "Failed to save %s tabix file %s: %s\n", what, runoutputs::finalName(indexPath).c_str(),
            out.error() ? out.errorString() : "file truncated");
    return false;
  };
  auto put = [&](const std::string& b) {
    return out.write(b.data(), b.size()) == static_cast<ssize_t>(b.size());
  };

  std::string buf;
  for (int32_t v : {header.magic, header.n_ref, header.format, header.col_seq, header.col_beg,
                    header.col_end, header.meta, header.skip, header.l_nm}) {
    put32(&buf, static_cast<uint32_t>(v));
  }
  if (!put(buf)) return failed("header to");

  buf.clear();
  for (const Contig* c : written) buf.append(c->name, strlen(c->name) + 1);
  if (!put(buf)) return failed("indices to");

  for (const Contig* c : written) {
    const Index& ci = static_cast<const Index&>(*contigIndexes.find(c->name)->second);
    buf.clear();
    put32(&buf, static_cast<uint32_t>(ci.bins.size()));
    for (const auto& kv : ci.bins) {
      put32(&buf, kv.first);
      put32(&buf, static_cast<uint32_t>(kv.second.size()));
      for (const Index::Chunk& ch : kv.second) {
        put64(&buf, static_cast<uint64_t>(ch.first));
        put64(&buf, static_cast<uint64_t>(ch.second));
      }
    }
    const uint64_t windows = ci.linear.empty() ? 0 : ci.firstWindow + ci.linear.size();
    put32(&buf, static_cast<uint32_t>(windows));
    for (uint64_t i = 0; i < windows; ++i) {
      uint64_t k = i < ci.firstWindow ? 0 : i - ci.firstWindow;
      put64(&buf, static_cast<uint64_t>(ci.linear[k]));
    }
    if (!put(buf)) return failed("indices to");
  }

  buf.clear();
  put64(&buf, noCoorCount);
  if (!put(buf)) return failed("trailer to");
  // Closing writes the last block; a failure there loses the trailer at least.
  if (out.close() < 0) return failed("trailer to");
  runoutputs::noteWritten(indexPath);
  return true;
}

bool Tabix::load(const char* dataPath) {
  const std::string indexPath = std::string(dataPath) + ".tbi";
  const char* ip = indexPath.c_str();
  BGZFHandle in;
  if (in.openFile(ip, "r") < 0) {
    // Only VCF data (variants, read scores) is read through a tabix index.
    if (errno == ENOENT) {
      fprintf(stderr, "Failed to open tabix file %s: %s: index the file with `tabix -p vcf %s`\n", ip,
              strerror(errno), dataPath);
    } else {
      fprintf(stderr, "Failed to open tabix file %s: %s\n", ip, strerror(errno));
    }
    return false;
  }
  TbiReader r(&in);
  // Damage that reads as an index: refused whole, as a region read through it could not tell.
  // An index cut short (a full disk, a copy stopped) is named with its data and the command
  // that makes it again.
  auto damaged = [&](const std::string& why) {
    return refuse(
        indexcoverage::refusal(indexcoverage::vcfIndex(dataPath, true), why, indexcoverage::Failure::kDamaged));
  };
  auto truncated = [&]() {
    return damaged(in.error() ? "it cannot be read whole (" + std::string(r.why()) + ")" : "it is cut short");
  };

  Header h;
  if (!r.i32(&h.magic)) return truncated();
  if (h.magic != kMagic) return damaged("it does not begin as a tabix index does (TBI\\1)");
  if (!r.i32(&h.n_ref) || !r.i32(&h.format) || !r.i32(&h.col_seq) || !r.i32(&h.col_beg) ||
      !r.i32(&h.col_end) || !r.i32(&h.meta) || !r.i32(&h.skip) || !r.i32(&h.l_nm)) {
    return truncated();
  }

  if (h.n_ref < 0 || h.l_nm < 0) return damaged("negative contig count or name length");

  // Everything is read into local indexes first, so that a failed load leaves this index as
  // it was.
  std::vector<std::unique_ptr<Index>> loaded;
  std::set<std::string> names;
  int64_t used = 0;
  std::string name;
  while (static_cast<int64_t>(loaded.size()) < h.n_ref && used < h.l_nm) {
    name.clear();
    for (;;) {
      if (used >= h.l_nm) return damaged("contig names overrun their length");
      char c;
      if (!r.bytes(&c, 1)) return truncated();
      ++used;
      if (c == 0) break;
      name.push_back(c);
    }
    auto known = contigIndexes.find(name);
    if (!names.insert(name).second || (known != contigIndexes.end() && known->second)) {
      return damaged("contig " + name + " listed twice");
    }
    loaded.emplace_back(new Index(name.c_str()));
    loaded.back()->startOffset = std::numeric_limits<int64_t>::max();
    loaded.back()->lastOffset = 0;
  }
  if (used != h.l_nm || static_cast<int64_t>(loaded.size()) != h.n_ref) {
    return damaged("contig names do not match their count and length");
  }

  int64_t total = 0;
  std::vector<int64_t> values;
  for (std::unique_ptr<Index>& ci : loaded) {
    int32_t nBins;
    if (!r.i32(&nBins)) return truncated();
    if (nBins < 0) return damaged("negative bin count for contig " + ci->name);
    int64_t count = 0;
    for (int32_t i = 0; i < nBins; ++i) {
      uint32_t bin;
      int32_t nChunks;
      if (!r.u32(&bin) || !r.i32(&nChunks)) return truncated();
      if (bin > kMaxBin && bin != kPseudoBin) {
        return damaged("bin " + std::to_string(bin) + " of contig " + ci->name + " is out of range");
      }
      if (nChunks < 0) return damaged("negative chunk count for contig " + ci->name);
      values.clear();
      if (!r.u64s(2 * static_cast<int64_t>(nChunks), &values)) return truncated();
      auto added = ci->bins.emplace(bin, std::vector<Index::Chunk>());
      if (!added.second) return damaged("bin " + std::to_string(bin) + " of contig " + ci->name + " is given twice");
      std::vector<Index::Chunk>& chunks = added.first->second;
      chunks.reserve(nChunks);
      for (int32_t k = 0; k < nChunks; ++k) chunks.emplace_back(values[2 * k], values[2 * k + 1]);
      if (bin > kMaxBin) continue;  // the pseudo-bin holds counts, not record positions
      for (const Index::Chunk& c : chunks) {
        ci->startOffset = std::min(ci->startOffset, c.first);
        ci->lastOffset = std::max(ci->lastOffset, c.second);
      }
      count += nChunks;
    }
    if (count > std::numeric_limits<int32_t>::max()) return damaged("too many chunks");
    ci->recordCount = static_cast<int32_t>(count);
    total += count;

    int32_t nWindows;
    if (!r.i32(&nWindows)) return truncated();
    if (nWindows < 0 || nWindows > kMaxWindows) {
      return damaged("linear index size out of range for contig " + ci->name);
    }
    ci->linear.clear();
    if (!r.u64s(nWindows, &ci->linear)) return truncated();
    ci->firstWindow = 0;
  }

  // Every place the index lists must lie inside the data file, each chunk end after its begin
  // and the linear offsets in file order: a damaged place would send a region read elsewhere.
  struct stat data;
  if (stat(dataPath, &data) == 0) {
    const std::string why = damageOf(loaded, static_cast<int64_t>(data.st_size), indexcoverage::vcfIndex(dataPath, true));
    if (!why.empty()) return refuse(why);
  }

  // The trailing count is optional; a partial one means the file was cut.
  unsigned char tail[8];
  ssize_t got = in.read(tail, sizeof tail);
  if (got < 0 || (got > 0 && got < 8)) return truncated();
  if (total > std::numeric_limits<uint32_t>::max()) return damaged("too many chunks");

  header = h;
  if ((h.format & ~0x10000) == 1) type = "sam";
  if ((h.format & ~0x10000) == 2) type = "vcf";
  const std::string dataName = baseName(dataPath);
  if (type == "vcf" && (endsWith(dataName, ".g.vcf.gz") || endsWith(dataName, ".gvcf.gz"))) {
    gvcf = true;
  }
  noCoorCount = got == 8 ? get64(tail) : 0;
  for (std::unique_ptr<Index>& ci : loaded) {
    // gVCF files have many tiny records; coarser bins keep region reads short.
    if (gvcf && ci->bins.size() >= 2) ci->compressBins(0x40000, true);
    registerLoaded(std::move(ci));
  }
  recordCount = static_cast<uint32_t>(total);
  return true;
}
