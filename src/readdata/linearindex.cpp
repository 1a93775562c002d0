#include "readdata/linearindex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/bgzfhandle.h"
#include "readdata/fileprimitives.h"
#include "readdata/indexcoverage.h"
#include "readdata/iohandle.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

const char kDictPrefix[] = "DICT:";
const size_t kDictPrefixLength = sizeof kDictPrefix - 1;

bool isDictKey(const std::string& key) {
  return key.compare(0, kDictPrefixLength, kDictPrefix) == 0;
}

std::string positionText(const std::string& contig, uint32_t pos) {
  return contig + ":" + std::to_string(static_cast<uint64_t>(pos) + 1);
}

// Why a stdio stream stopped.
const char* streamProblem(FILE* f) {
  if (ferror(f)) return strerror(errno);
  if (feof(f)) return "file truncated";
  return "file corrupted";
}

template <typename T>
void putValue(std::string* b, T v) {
  b->append(reinterpret_cast<const char*>(&v), sizeof v);
}

void putString(std::string* b, const std::string& s) { b->append(s.c_str(), s.size() + 1); }

bool readInt32(FILE* f, int32_t* v) {
  uint32_t u;
  if (!readUInt32(f, &u)) return false;
  *v = static_cast<int32_t>(u);
  return true;
}

bool readInt64(FILE* f, int64_t* v) { return fread(v, sizeof *v, 1, f) == 1; }

// One node of an interval-tree index: the records of [start, end] (1-based, inclusive), which
// lie in `size` bytes of the data from `pos`.
struct TreeInterval {
  int32_t start, end;
  int64_t pos;
  int32_t size;
};
const int64_t kTreeIntervalBytes = 4 + 4 + 8 + 4;

// Turns one contig's intervals (in tree order) into linear bins: bin k's offset is the least
// position of the intervals that end at or after the bin's start, and the closing offset is
// where the last interval's bytes end. An interval holds at least one record, so their number
// stands for the contig's count of records, which the tree does not store: readers only ask
// whether a contig has any. Returns why the intervals are damaged, or ""; an interval that
// reaches past the data sets `*beyond` to where it ends instead.
std::string treeToLinear(std::vector<TreeInterval>* intervals, int64_t dataSize, LinearIndex::ChrIndex* ci,
                         int64_t* beyond) {
  const std::string& name = ci->name;
  std::vector<TreeInterval>& iv = *intervals;
  std::stable_sort(iv.begin(), iv.end(), [](const TreeInterval& a, const TreeInterval& b) { return a.pos < b.pos; });
  int64_t maxEnd = 0;
  for (size_t i = 0; i < iv.size(); ++i) {
    const TreeInterval& t = iv[i];
    if (t.start < 1 || t.end < t.start || t.pos < 0 || t.size <= 0) {
      return "its interval " + std::to_string(i) + " of contig " + name + " names no place";
    }
    if (t.pos > dataSize - t.size) {
      *beyond = t.pos + t.size;
      return "";
    }
    // A sorted file's records take their bytes in order of position.
    if (i > 0 && (t.pos < iv[i - 1].pos + iv[i - 1].size || t.start < iv[i - 1].start)) {
      return "its intervals of contig " + name + " overlap or go back in the file";
    }
    maxEnd = std::max<int64_t>(maxEnd, t.end);
  }
  ci->firstBin = 0;
  ci->longestFeature = 0;
  ci->recordCount = static_cast<int32_t>(iv.size());
  if (iv.empty()) return "";
  // Bins no finer than a few per interval, so that a damaged end cannot make a huge table.
  const int64_t n = static_cast<int64_t>(iv.size());
  const int64_t width = std::max<int64_t>(ci->binWidth, (maxEnd + 4 * n - 1) / (4 * n));
  ci->binWidth = static_cast<uint32_t>(width);
  // Bin k starts at 0-based position k * width; an interval ending (1-based) after that reaches it.
  std::vector<int64_t>& offs = ci->offsets;
  offs.assign(static_cast<size_t>((maxEnd - 1) / width + 1), std::numeric_limits<int64_t>::max());
  for (const TreeInterval& t : iv) {
    int64_t& least = offs[static_cast<size_t>((t.end - 1) / width)];
    least = std::min(least, t.pos);
  }
  for (size_t k = offs.size() - 1; k-- > 0;) offs[k] = std::min(offs[k], offs[k + 1]);
  offs.push_back(iv.back().pos + iv.back().size);
  ci->startOffset = offs.front();
  ci->lastOffset = offs.back();
  return "";
}

}  // namespace

void LinearIndex::ChrIndex::add(uint32_t beg, uint32_t end, int64_t offset) {
  // Checked in every build: an unsorted record would make region reads miss records.
  if (beg < lastPos) {
    throw std::runtime_error("LinearIndex: record at " + positionText(name, beg) +
                             " comes after one at " + positionText(name, lastPos) +
                             "; records must be sorted by position");
  }
  int64_t length = static_cast<int64_t>(end) - beg;
  if (length > longestFeature) {
    longestFeature =
        static_cast<int32_t>(std::min<int64_t>(length, std::numeric_limits<int32_t>::max()));
  }
  const uint32_t bin = beg / binWidth;
  if (offsets.empty()) firstBin = bin;
  if (bin >= firstBin && offsets.size() < static_cast<size_t>(bin - firstBin) + 1) {
    // Bins without a record of their own point at the next record that starts after them.
    offsets.resize(static_cast<size_t>(bin - firstBin) + 1, lastOffset);
  }
  lastOffset = offset;
  lastPos = beg;
  ++recordCount;
}

void LinearIndex::ChrIndex::finish() { offsets.push_back(lastOffset); }

int LinearIndex::ChrIndex::query(uint32_t beg, uint32_t, std::vector<Chunk>* chunks) const {
  if (offsets.empty()) return 0;
  // A record overlapping beg starts at most longestFeature before it.
  int64_t from = std::max<int64_t>(static_cast<int64_t>(beg) - std::max(longestFeature, 0), 0);
  int64_t k = from / binWidth - static_cast<int64_t>(firstBin);
  if (k >= static_cast<int64_t>(offsets.size())) return 0;
  chunks->emplace_back(offsets[std::max<int64_t>(k, 0)], offsets.back());
  return 1;
}

void LinearIndex::ChrIndex::seekPlaces(std::vector<int64_t>* out) const {
  if (offsets.size() > 1) out->insert(out->end(), offsets.begin(), offsets.end() - 1);
}

void LinearIndex::ChrIndex::add(const ContigIndex& other, const BlockMap& map) {
  const ChrIndex& part = dynamic_cast<const ChrIndex&>(other);
  if (recordCount == 0) binWidth = part.binWidth;
  if (binWidth != part.binWidth) {
    throw std::runtime_error("LinearIndex: cannot append an index of bin width " +
                             std::to_string(part.binWidth) + " to one of bin width " +
                             std::to_string(binWidth) + " for contig " + name);
  }
  recordCount += part.recordCount;
  longestFeature = std::max(longestFeature, part.longestFeature);
  OffsetRelocator move(map, lastOffset - part.startOffset);

  // The part's closing entry is not a bin.
  if (part.offsets.size() > 1) {
    if (offsets.empty()) firstBin = 0;
    const uint64_t partEnd = static_cast<uint64_t>(part.firstBin) + part.offsets.size() - 1;
    for (uint64_t b = firstBin + offsets.size(); b < partEnd; ++b) {
      int64_t x = b < part.firstBin ? part.offsets.front() : part.offsets[b - part.firstBin];
      offsets.push_back(move(x));
    }
  }
  lastOffset = move(part.lastOffset);
}

void LinearIndex::ChrIndex::removeLeading(uint32_t count, int64_t offset) {
  recordCount -= static_cast<int32_t>(count);
  for (int64_t& x : offsets) {
    if (x >= offset) break;
    x = offset;
  }
  startOffset = offset;
}

void LinearIndex::ChrIndex::optimize(double density) {
  const size_t m = offsets.size();
  if (m < 2 || binWidth == kGvcfBinWidth) return;
  const int64_t span = offsets.back() - offsets.front();
  int64_t gap = 0;
  for (size_t i = 1; i < m; ++i) gap = std::max(gap, offsets[i] - offsets[i - 1]);
  const double perRecord = static_cast<double>(gap) * recordCount;
  if (perRecord == 0) return;
  const double factor = std::floor(density * static_cast<double>(span) / perRecord);
  // A width that the file's int32 field cannot hold is not worth having.
  if (!(factor > 1) || factor * binWidth > std::numeric_limits<int32_t>::max()) return;
  const int64_t f = static_cast<int64_t>(factor);
  const int64_t c = (static_cast<int64_t>(m) + firstBin - 2 + f) / f;
  std::vector<int64_t> widened(static_cast<size_t>(c) + 1);
  for (int64_t i = 0; i < c; ++i) widened[i] = offsets[std::max<int64_t>(i * f - firstBin, 0)];
  widened[c] = offsets.back();
  offsets.swap(widened);
  binWidth = static_cast<uint32_t>(binWidth * f);
  firstBin = 0;
}

LinearIndex::LinearIndex(const IndexOptions& options)
    : GenomeIndex(options),
      binWidth(options.gvcf ? kGvcfBinWidth : kBinWidth),
      density(options.partial ? 0.0 : 100.0) {}

std::vector<std::string> LinearIndex::dictionary() const {
  std::vector<std::string> names;
  for (const auto& p : properties) {
    if (isDictKey(p.first)) names.push_back(p.first.substr(kDictPrefixLength));
  }
  return names;
}

GenomeIndex* LinearIndex::clone() const {
  LinearIndex* l = new LinearIndex(IndexOptions{type, partial, gvcf});
  l->setContigs(contigs);
  memcpy(l->magic, magic, sizeof magic);
  l->indexType = indexType;
  l->version = version;
  l->flags = flags;
  l->dataPath = dataPath;
  l->dataSize = dataSize;
  l->dataTime = dataTime;
  l->md5 = md5;
  l->properties = properties;
  l->binWidth = binWidth;
  for (const auto& kv : contigIndexes) {
    if (kv.second) {
      l->binWidth = static_cast<const ChrIndex&>(*kv.second).binWidth;
      break;
    }
  }
  l->density = density;
  return l;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) const {
  return new ChrIndex(name, binWidth);
}

bool LinearIndex::save(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    fprintf(stderr, "%s: %s\n", runoutputs::finalName(path).c_str(), strerror(errno));
    return false;
  }
  memcpy(magic, "TIDX", 4);
  indexType = 1;
  version = 3;
  // The name the data go by once the run has succeeded, never the unfinished file's.
  dataPath = runoutputs::finalName(path);
  flags = 0;
  dataSize = st.st_size;
  dataTime = static_cast<int64_t>(st.st_mtime) * 1000;

  // Contigs in list order, each once (a list may name a contig twice; both share one entry).
  std::vector<const Contig*> listed;
  std::set<const char*> seen;
  for (const Contig& c : contigs) {
    if (seen.insert(c.name).second) listed.push_back(&c);
  }
  properties.erase(std::remove_if(properties.begin(), properties.end(),
                                  [](const std::pair<std::string, std::string>& p) {
                                    return isDictKey(p.first);
                                  }),
                   properties.end());
  for (const Contig* c : listed) {
    char length[16];
    snprintf(length, sizeof length, "%u", c->length);
    properties.emplace_back(kDictPrefix + std::string(c->name), length);
  }
  for (auto& kv : contigIndexes) {
    if (kv.second) static_cast<ChrIndex&>(*kv.second).optimize(density);
  }

  const std::string indexPath = std::string(path) + ".idx";
  FilePtr f(fopen(indexPath.c_str(), "wb"));
  if (!f) {
    fprintf(stderr, "Failed to create index file %s: %s\n", runoutputs::finalName(indexPath).c_str(), strerror(errno));
    return false;
  }
  auto put = [&](const std::string& b) {
    return fwrite(b.data(), 1, b.size(), f.get()) == b.size();
  };
  auto failed = [&](const char* what) {
    fprintf(stderr, "Failed to save %s index file %s: %s\n", what, runoutputs::finalName(indexPath).c_str(),
            streamProblem(f.get()));
    return false;
  };

  std::string buf(magic, sizeof magic);
  putValue<int32_t>(&buf, indexType);
  putValue<int32_t>(&buf, version);
  putString(&buf, dataPath);
  putValue<int64_t>(&buf, dataSize);
  putValue<int64_t>(&buf, dataTime);
  putString(&buf, md5);
  putValue<int32_t>(&buf, flags);
  putValue<int32_t>(&buf, static_cast<int32_t>(properties.size()));
  for (const auto& p : properties) {
    putString(&buf, p.first);
    putString(&buf, p.second);
  }
  if (!put(buf)) return failed("header to");

  std::vector<const ChrIndex*> written;
  for (const Contig* c : listed) {
    auto it = contigIndexes.find(c->name);
    if (it != contigIndexes.end() && it->second) {
      written.push_back(static_cast<const ChrIndex*>(it->second.get()));
    }
  }
  buf.clear();
  putValue<int32_t>(&buf, static_cast<int32_t>(written.size()));
  if (!put(buf)) return failed("indices to");
  for (const ChrIndex* ci : written) {
    // An index never finished still ends where its data end.
    const std::vector<int64_t> closingOnly{ci->lastOffset};
    const std::vector<int64_t>& offs = ci->offsets.empty() ? closingOnly : ci->offsets;
    const uint32_t first = ci->offsets.empty() ? 0 : ci->firstBin;
    const int64_t bins = static_cast<int64_t>(first) + static_cast<int64_t>(offs.size()) - 1;
    buf.clear();
    putString(&buf, ci->name);
    putValue<int32_t>(&buf, static_cast<int32_t>(ci->binWidth));
    putValue<int32_t>(&buf, static_cast<int32_t>(bins));
    putValue<int32_t>(&buf, ci->longestFeature);
    putValue<int32_t>(&buf, 0);
    putValue<int32_t>(&buf, ci->recordCount);
    for (int64_t i = 0; i <= bins; ++i) {
      putValue<int64_t>(&buf, offs[static_cast<size_t>(std::max<int64_t>(i - first, 0))]);
    }
    if (!put(buf)) return failed("indices to");
  }
  // Closing writes what stdio still buffers; a failure there loses the end of the file.
  FILE* raw = f.release();
  if (fclose(raw) != 0) {
    fprintf(stderr, "Failed to save indices to index file %s: %s\n", runoutputs::finalName(indexPath).c_str(),
            strerror(errno));
    return false;
  }
  runoutputs::noteWritten(indexPath);
  return true;
}

bool LinearIndex::load(const char* path) {
  const std::string indexPath = std::string(path) + ".idx";
  const char* ip = indexPath.c_str();
  InputFilePtr f = openInputFile(indexPath, "rb");
  if (!f) {
    const int code = errno;
    // No other tool writes this index for a VCF: the fix is the form every tool indexes.
    if (code == ENOENT) {
      fprintf(stderr, "Failed to open index file %s: %s: a plain-text VCF is read through its .idx index. %s\n", ip,
              strerror(code), indexcoverage::vcfIndex(path, false).fix.c_str());
    } else {
      fprintf(stderr, "Failed to open index file %s: %s\n", ip, strerror(code));
    }
    return false;
  }
  struct stat ist;
  if (fstat(fileno(f.get()), &ist) != 0) {
    fprintf(stderr, "Failed to open index file %s: %s\n", ip, strerror(errno));
    return false;
  }
  // Counts read from the file are checked against the bytes it has left, so a damaged count
  // can neither drive a huge allocation nor a long futile loop.
  auto remaining = [&]() {
    long at = ftell(f.get());
    return at < 0 ? 0 : static_cast<int64_t>(ist.st_size) - at;
  };

  char m[4];
  int32_t type = 0, ver = 0, fl = 0;
  int64_t size = 0, time = 0;
  std::string storedPath, storedMd5;
  std::vector<std::pair<std::string, std::string>> props;
  auto headerFailed = [&](const char* why) {
    fprintf(stderr, "Failed to load header from index file %s: %s\n", ip, why);
    return false;
  };
  if (fread(m, 1, 4, f.get()) != 4) return headerFailed(streamProblem(f.get()));
  if (memcmp(m, "TIDX", 4) != 0) {
    fprintf(stderr, "File %s is not an index file\n", ip);
    return false;
  }
  if (!readInt32(f.get(), &type) || !readInt32(f.get(), &ver) ||
      !readCString(f.get(), &storedPath) || !readInt64(f.get(), &size) ||
      !readInt64(f.get(), &time) || !readCString(f.get(), &storedMd5) || !readInt32(f.get(), &fl)) {
    return headerFailed(streamProblem(f.get()));
  }
  std::string key, value;
  if (ver > 2) {
    int32_t n;
    if (!readInt32(f.get(), &n)) return headerFailed(streamProblem(f.get()));
    if (n < 0 || n > remaining() / 2) return headerFailed("file corrupted");
    for (int32_t i = 0; i < n; ++i) {
      if (!readCString(f.get(), &key) || !readCString(f.get(), &value)) {
        return headerFailed(streamProblem(f.get()));
      }
      props.emplace_back(key, value);
    }
  } else if (fl & 0x8000) {
    // Older files carry the dictionary as {name, length} pairs instead of properties.
    uint32_t n;
    if (!readUInt32(f.get(), &n)) return headerFailed(streamProblem(f.get()));
    if (n > remaining() / 5) return headerFailed("file corrupted");
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t length;
      if (!readCString(f.get(), &key) || !readUInt32(f.get(), &length)) {
        return headerFailed(streamProblem(f.get()));
      }
      props.emplace_back(kDictPrefix + key, std::to_string(static_cast<int32_t>(length)));
    }
    fl &= ~0x8000;
    ver = 3;
  }
  // Type 1 is the linear index; type 2 the interval tree that Picard writes for a gVCF, read
  // into the same linear form.
  if (type != 1 && type != 2) {
    fprintf(stderr, "File %s is not an index file\n", ip);
    return false;
  }

  struct stat st;
  if (stat(path, &st) != 0) {
    perror(path);
    return false;
  }
  if (size != static_cast<int64_t>(st.st_size)) {
    // The index names the size of the file it was made from, which tells a changed file at once.
    return refuse(indexcoverage::refusal(indexcoverage::vcfIndex(path, false),
                                         "it was made for a file of " + std::to_string(size) +
                                             " bytes, and the file holds " +
                                             std::to_string(static_cast<int64_t>(st.st_size)) + " bytes"));
  }
  // To the millisecond, as the index stores it: Picard stores the time Java reports, which keeps
  // the milliseconds, and an index made at the data's own time is not outdated.
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  if (time > modified) {
    fprintf(stderr, "Warning: outdated index file %s\n", ip);
  }

  const bool bgzf = BGZFHandle::isBgzfFile(path);
  auto damaged = [&](const std::string& why) {
    return refuse(indexcoverage::refusal(indexcoverage::vcfIndex(path, false), why, indexcoverage::Failure::kDamaged));
  };
  auto indicesFailed = [&](const char* why) {
    fprintf(stderr, "Failed to load indices from index file %s: %s\n", ip, why);
    return false;
  };
  int32_t nContigs;
  if (!readInt32(f.get(), &nContigs)) return indicesFailed(streamProblem(f.get()));
  if (type == 2 && bgzf) {
    // Picard writes the tree only beside plain text, where an interval's size says where it ends.
    return indicesFailed("an interval-tree index is read only beside a plain-text file");
  }
  // The least a contig can take: an empty name, five int32 and one offset (linear), or an
  // empty name and a count of intervals (tree).
  const int64_t kMinContigBytes = type == 1 ? 1 + 5 * 4 + 8 : 1 + 4;
  if (nContigs < 0 || nContigs > remaining() / kMinContigBytes) {
    return indicesFailed("file corrupted");
  }
  std::vector<std::unique_ptr<ChrIndex>> loaded;
  std::set<std::string> names;
  int64_t total = 0;
  std::string name;
  for (int32_t i = 0; i < nContigs; ++i) {
    if (type == 2) {
      if (!readCString(f.get(), &name)) return indicesFailed(streamProblem(f.get()));
      auto known = contigIndexes.find(name);
      if (!names.insert(name).second || (known != contigIndexes.end() && known->second)) {
        return indicesFailed("file corrupted (a contig is listed twice)");
      }
      int32_t n;
      if (!readInt32(f.get(), &n)) return indicesFailed(streamProblem(f.get()));
      if (n < 0 || n > remaining() / kTreeIntervalBytes) return indicesFailed("file corrupted");
      std::vector<TreeInterval> intervals(static_cast<size_t>(n));
      for (TreeInterval& t : intervals) {
        if (!readInt32(f.get(), &t.start) || !readInt32(f.get(), &t.end) || !readInt64(f.get(), &t.pos) ||
            !readInt32(f.get(), &t.size)) {
          return indicesFailed(streamProblem(f.get()));
        }
      }
      std::unique_ptr<ChrIndex> ci(new ChrIndex(name.c_str(), kBinWidth));
      int64_t beyond = -1;
      const std::string fault = treeToLinear(&intervals, static_cast<int64_t>(st.st_size), ci.get(), &beyond);
      if (beyond >= 0) {
        const indexcoverage::Finding past{indexcoverage::Past::kBeyondFile, beyond, -1};
        return refuse(indexcoverage::judge(indexcoverage::vcfIndex(path, false), past));
      }
      if (!fault.empty()) return damaged(fault);
      total += ci->recordCount;
      loaded.push_back(std::move(ci));
      continue;
    }
    int32_t width, bins, longest, reserved, count;
    if (!readCString(f.get(), &name) || !readInt32(f.get(), &width) || !readInt32(f.get(), &bins) ||
        !readInt32(f.get(), &longest) || !readInt32(f.get(), &reserved) ||
        !readInt32(f.get(), &count)) {
      return indicesFailed(streamProblem(f.get()));
    }
    (void)reserved;
    if (width <= 0 || bins < 0 || count < 0 || (static_cast<int64_t>(bins) + 1) * 8 > remaining()) {
      return indicesFailed("file corrupted");
    }
    auto known = contigIndexes.find(name);
    if (!names.insert(name).second || (known != contigIndexes.end() && known->second)) {
      return indicesFailed("file corrupted (a contig is listed twice)");
    }
    std::unique_ptr<ChrIndex> ci(new ChrIndex(name.c_str(), static_cast<uint32_t>(width)));
    ci->longestFeature = longest;
    ci->recordCount = count;
    ci->firstBin = 0;
    ci->offsets.resize(static_cast<size_t>(bins) + 1);
    if (fread(ci->offsets.data(), sizeof(int64_t), ci->offsets.size(), f.get()) !=
        ci->offsets.size()) {
      return indicesFailed(streamProblem(f.get()));
    }
    // Each offset a place in the data, in file order: a damaged one would send a region read
    // elsewhere, or end a contig's records before their end. Over a bgzip'd file they are
    // virtual offsets, whose block lies in the upper bits.
    for (size_t k = 0; k < ci->offsets.size(); ++k) {
      const int64_t x = ci->offsets[k];
      if (x < 0) return damaged("its offset of bin " + std::to_string(k) + " of contig " + name + " names no place");
      const int64_t byte = bgzf ? x >> 16 : x;
      if (byte > static_cast<int64_t>(st.st_size) || (bgzf && byte == st.st_size && (x & 0xffff) != 0)) {
        const indexcoverage::Finding beyond{indexcoverage::Past::kBeyondFile, byte, bgzf ? x & 0xffff : -1};
        return refuse(indexcoverage::judge(indexcoverage::vcfIndex(path, false), beyond));
      }
      if (k > 0 && x < ci->offsets[k - 1]) {
        return damaged("its offset of bin " + std::to_string(k) + " of contig " + name + " goes back in the file");
      }
    }
    ci->startOffset = ci->offsets.front();
    ci->lastOffset = ci->offsets.back();
    total += count;
    loaded.push_back(std::move(ci));
  }
  if (total > std::numeric_limits<uint32_t>::max()) return indicesFailed("file corrupted");

  memcpy(magic, m, sizeof magic);
  indexType = type;
  version = ver;
  dataPath = storedPath;
  dataSize = size;
  dataTime = time;
  md5 = storedMd5;
  flags = fl;
  properties = std::move(props);
  for (const auto& p : properties) {
    if (!isDictKey(p.first)) continue;
    auto it = contigIndexes.emplace(p.first.substr(kDictPrefixLength), nullptr).first;
    contigs.push_back(Contig{it->first.c_str(), 0,
                             static_cast<uint32_t>(strtoul(p.second.c_str(), nullptr, 10))});
  }
  for (std::unique_ptr<ChrIndex>& ci : loaded) registerLoaded(std::move(ci));
  recordCount = static_cast<uint32_t>(total);
  return true;
}
