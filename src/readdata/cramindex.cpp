#include "readdata/cramindex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/bgzfhandle.h"
#include "readdata/pieceledger.h"

#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cramlib.h"

namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Read once per process; the .crai is preferred unless the variable says 0.
long craiFirst() {
  static const long value = [] {
    const char* v = std::getenv("cram_index_crai_first");
    long chosen = 1;
    if (v && !strictparse::parse_integer<long>(v, chosen)) {
      strictparse::throw_invalid_option("environment", "cram_index_crai_first", v);
    }
    return chosen;
  }();
  return value;
}

}  // namespace

CramIndex::CramIndex(const std::string& path, FastaReader* /*reference*/, const char* mode)
    : BamIndexBase(path, mode) {
  saveOnDestroy = 0;
  const std::string crai = path + ".crai";
  auto loadCrai = [&] {
    file = crai;
    std::string why;
    // The lines alone: reading goes by them, and the trees, as large again, are built only for
    // what asks for them.
    if (cram_index_load(nullptr, nullptr, path.c_str(), &why, &lines_) < 0) {
      lines_.clear();
      if (why.rfind("it cannot be opened", 0) == 0) throw std::invalid_argument("failed to load index file " + crai + ": " + why);
      throw std::invalid_argument(indexcoverage::refusal(files(), why, indexcoverage::Failure::kDamaged));
    }
    loaded_ = true;
    static_assert(std::is_trivially_default_constructible<std::atomic<int64_t>>::value &&
                      std::atomic<int64_t>::is_always_lock_free,
                  "the ends are a zeroed block of plain words");
    seenEnds_.reset(static_cast<std::atomic<int64_t>*>(std::calloc(std::max<size_t>(lines_.size(), 1), sizeof(int64_t))));
    if (!seenEnds_) throw std::bad_alloc();
    // Counted first, so that each reference's numbers are one block of their size.
    std::vector<uint32_t> counts;
    for (const cram_index_line& e : lines_) {
      const size_t slot = static_cast<size_t>(e.refid) + 1;
      if (counts.size() <= slot) counts.resize(slot + 1);
      counts[slot]++;
    }
    linesOf_.resize(counts.size());
    for (size_t slot = 0; slot < counts.size(); ++slot) linesOf_[slot].reserve(counts[slot]);
    for (uint32_t i = 0; i < lines_.size(); ++i) linesOf_[static_cast<size_t>(lines_[i].refid) + 1].push_back(i);
  };
  if (craiFirst() != 0 && fileExists(crai)) {
    loadCrai();
    return;
  }
  if (!fileExists(path + ".bai")) {
    if (fileExists(crai)) {
      loadCrai();
      return;
    }
    throw std::invalid_argument("failed to find index file, either .crai or .bai, for " + path + " (tried " + crai +
                                " and " + path + ".bai): run `samtools index " + path + "`");
  }
  baiIndex = new BamIndex(path, "0");
  try {
    bam_index_build(baiIndex, path);
  } catch (...) {
    delete baiIndex;
    baiIndex = nullptr;
    throw;
  }
  file = baiIndex->file;
  baiIndex->print(stderr);
}

CramIndex::CramIndex(const std::string& path) : BamIndexBase(path, "0") { saveOnDestroy = 1; }

CramIndex::~CramIndex() {
  cram_index_free(craiEntries, craiCount);
  delete baiIndex;
}

indexcoverage::Indexed CramIndex::files() const {
  return indexcoverage::Indexed{path, file, indexcoverage::remakeWith("samtools index " + path)};
}

CramIndex::Flaw CramIndex::findFlaw(int32_t nRef, int64_t dataStart, int64_t size) const {
  int64_t lastPlaced = 0;     // the number of the last line of reads with coordinates, from 1
  int64_t firstUnplaced = 0;  // of the first line of reads without
  for (size_t i = 0; i < lines_.size(); ++i) {
    const cram_index_line& e = lines_[i];
    const int64_t number = static_cast<int64_t>(i) + 1;
    auto flaw = [&](Flaw::Kind kind, const std::string& cause) {
      return Flaw{kind, number, 0, "line " + std::to_string(number) + " " + cause};
    };
    // Words of a refusal only: built where one is made, not for every line.
    auto at = [&] { return "byte " + std::to_string(e.offset) + " + " + std::to_string(e.slice); };
    // Containers begin past the header and end within the file; a slice begins within its container.
    if (e.offset < dataStart || e.offset >= size || e.offset + e.slice >= size) {
      return flaw(Flaw::kOutside, "lists a slice at " + at() + ", outside the file's containers (bytes " +
                                      std::to_string(dataStart) + " to " + std::to_string(size) + ")");
    }
    if (i > 0) {
      const cram_index_line& before = lines_[i - 1];
      if (e.offset < before.offset || (e.offset == before.offset && e.slice < before.slice)) {
        return flaw(Flaw::kOffsetOrder, "lists a slice at " + at() + ", before the one of line " +
                                            std::to_string(number - 1) + " (byte " + std::to_string(before.offset) +
                                            " + " + std::to_string(before.slice) +
                                            "): an index lists slices in file order");
      }
    }
    if (e.refid >= nRef) {
      return flaw(Flaw::kUnknownReference, "names reference id " + std::to_string(e.refid) + ", but the file has " +
                                               std::to_string(nRef) + (nRef == 1 ? " reference" : " references"));
    }
    if (e.refid < 0) {
      if (firstUnplaced == 0) firstUnplaced = number;
      continue;
    }
    // Reads with coordinates after reads without, or before those of the line of reads with them
    // before it.
    const int64_t prior = firstUnplaced != 0 ? firstUnplaced : lastPlaced;
    if (prior != 0) {
      const cram_index_line& p = lines_[prior - 1];
      if (p.refid < 0 || e.refid < p.refid || (e.refid == p.refid && e.start < p.start)) {
        return Flaw{Flaw::kSortOrder, number, prior, ""};
      }
    }
    lastPlaced = number;
  }
  return Flaw{};
}

bool CramIndex::placeFor(int32_t tid, int32_t from, int64_t dataStart, Place* place) const {
  if (baiIndex) {
    uint64_t at = kBamNoOffset;
    if (tid < 0) {
      at = baiIndex->unmappedStart(1).first;
      if (at == kBamNoOffset) {
        if (dataStart < 0) return false;
        *place = Place{dataStart, 0, false, -1};
        return true;
      }
    } else {
      std::vector<BamChunk> chunks;
      baiIndex->queryChunks(tid, static_cast<uint32_t>(std::max(from, 0)), uint32_t(INT32_MAX), chunks);
      if (chunks.empty()) return false;
      at = chunks.front().begin;
      const size_t window = static_cast<size_t>(std::max(from, 0)) >> 14;
      // An offset of 0 (the file's definition) fills a window that lists none.
      if (size_t(tid) < baiIndex->linear.size() && window < baiIndex->linear[tid].size() &&
          baiIndex->linear[tid][window] != 0) {
        at = std::min(at, baiIndex->linear[tid][window]);
      }
    }
    // The low 16 bits of a CRAM .bai's offsets number a slice within its container.
    *place = Place{static_cast<int64_t>(at >> 16), static_cast<int32_t>(at & 0xffff), false, -1};
    return true;
  }
  const size_t slot = static_cast<size_t>(int64_t(tid) + 1);
  if (tid < -1 || slot >= linesOf_.size()) return false;
  // The lines follow the file (checked whole when the index was attached): the first that
  // reaches `from` lies first.
  for (uint32_t i : linesOf_[slot]) {
    const cram_index_line& e = lines_[i];
    // From the contig's start on, its reads placed without a position are wanted too: they sort
    // first, in a slice whose line ends before the contig's first base.
    if (tid >= 0 && from > 0 && int64_t(e.end) < int64_t(from) + 1) continue;
    *place = Place{e.offset, e.slice, true, i};
    return true;
  }
  return false;
}

const std::vector<uint32_t>& CramIndex::linesOf(int32_t tid) const {
  static const std::vector<uint32_t> kNone;
  const size_t slot = static_cast<size_t>(int64_t(tid) + 1);
  return tid < -1 || slot >= linesOf_.size() ? kNone : linesOf_[slot];
}

int32_t CramIndex::query(int32_t tid, uint32_t beg, uint32_t end,
                         BamIndexBase::IndexQueryResult* result) {
  auto* r = dynamic_cast<CramIndex::IndexQueryResult*>(result);
  if (!r) return 1;
  if (baiIndex) {
    if (tid < 0) {
      uint64_t offset = baiIndex->unmappedStart(1).first;
      r->chunks.push_back(BamChunk{offset, offset});
      return 0;
    }
    return baiIndex->queryChunks(tid, beg, end, r->chunks);
  }
  buildTrees();
  r->entry = CramLib::queryIndex(craiEntries, craiCount, tid, static_cast<int>(beg));
  return r->entry ? 0 : 1;
}

void CramIndex::buildTrees() const {
  if (!loaded_) return;
  std::call_once(treesBuilt_, [this] {
    if (cram_index_from_lines(lines_, &craiEntries, &craiCount) < 0) {
      cram_index_free(craiEntries, craiCount);
      craiEntries = nullptr;
      craiCount = 0;
      throw std::bad_alloc();
    }
  });
}

cram_fd* CramIndex::attachTo(cram_fd* fd) const {
  buildTrees();
  fd->index_sz = craiCount;
  fd->index = craiEntries;
  return fd;
}

int CramIndex::compare(const CramIndex& other, FILE* out) const {
  if (baiIndex && other.baiIndex) return baiIndex->compare(*other.baiIndex, out);
  buildTrees();
  other.buildTrees();
  if (craiEntries && other.craiEntries) {
    if (craiCount != other.craiCount) {
      std::fprintf(out, "< index size %d\n", craiCount);
      std::fprintf(out, "> index size %d\n", other.craiCount);
      return 0;
    }
    return CramLib::compareIndexes(craiEntries, other.craiEntries, craiCount, out) == 0 ? 1 : 0;
  }
  std::fprintf(out, "different in index format\n");
  return 0;
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {

constexpr size_t kCraiBatch = 1023;   // entries queued before they go to the file
constexpr size_t kCraiLineMax = 1023;  // longest .crai line the conversion reads
// A .bai virtual offset keeps 48 bits for the file offset and 16 for the slice number.
constexpr int64_t kMaxContainerOffset = (int64_t(1) << 48) - 1;

std::string errorText(int err) { return std::strerror(err ? err : EIO); }

}  // namespace

CramIndexHelper::CramIndexHelper(const std::string& cramPath, int32_t nRef)
    : cramPath(cramPath), craiPath(cramPath + ".crai"), nRef(nRef) {
  out = std::fopen(craiPath.c_str(), "w");
  if (!out)
    throw std::invalid_argument("cannot open file " + runoutputs::finalName(craiPath) + ", " + errorText(errno));
}

CramIndexHelper::~CramIndexHelper() {
  if (!out) return;
  try {
    close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

void CramIndexHelper::merge_one(BamIndexBaseHelper*, int32_t, uint64_t) {
  throw std::runtime_error("CramIndexHelper::merge_one not implemented");
}

void CramIndexHelper::merge(BamIndexBaseHelper*, uint64_t) {
  throw std::runtime_error("CramIndexHelper::merge not implemented");
}

void CramIndexHelper::addEntry(const CraiEntry& entry) {
  pending.push_back(entry);
  if (pending.size() > kCraiBatch) writePending();
}

void CramIndexHelper::writePending() {
  // A failed write sets the stream's error flag, which close reports.
  if (out) {
    for (const CraiEntry& e : pending) {
      std::fprintf(out, "%d\t%d\t%d\t%" PRId64 "\t%d\t%d\n", e.refId, e.start + 1, e.span,
                   e.containerOffset, e.sliceOffset, e.sliceSize);
    }
  }
  pending.clear();
}

void CramIndexHelper::close() {
  if (!out) return;
  writePending();
  bool ok = std::ferror(out) == 0 && std::fflush(out) == 0;
  int err = errno;
  FILE* f = out;
  out = nullptr;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw std::runtime_error("Failed to write file " + runoutputs::finalName(craiPath) + ", " + errorText(err));
  bgzipFile(craiPath.c_str(), craiPath.c_str());
  runoutputs::noteWritten(craiPath);
  convertCraiToBai(craiPath, cramPath + ".bai", nRef);
}

void CramIndexHelper::abandon() {
  pending.clear();
  if (!out) return;
  std::fclose(out);
  out = nullptr;
  // A partial index of an output that will not be completed would only mislead a reader.
  std::remove(craiPath.c_str());
}

void convertCraiToBai(const std::string& craiPath, const std::string& baiPath, int32_t nRef) {
  // The compressed .crai is read through the BGZF reader directly; no link named after it is
  // needed to make the stream layer pick decompression.
  std::unique_ptr<BGZFHandle> in(new BGZFHandle());
  if (in->openFile(craiPath.c_str(), "r") != 0) {
    throw std::runtime_error("cannot open file " + runoutputs::finalName(craiPath) + ", " + in->errorString());
  }
  BamIndex index(baiPath, "0", nRef);
  index.saveOnDestroy = 0;  // saved below, where a failure can be reported
  {
    BamIndexHelper builder(&index, 0);
    char line[kCraiLineMax + 1];
    int64_t lastContainer = 0;
    int32_t rememberedSlice = 0;
    int64_t sliceNumber = 0;
    uint64_t voffset = 0;
    for (;;) {
      ssize_t n = in->read_until(line, kCraiLineMax, '\n');
      if (n < 0)
        throw std::runtime_error("Failed to read file " + runoutputs::finalName(craiPath) + ", " + in->errorString());
      if (n == 0) break;
      line[n] = '\0';
      int refId, start, span, sliceOffset, sliceSize;
      int64_t containerOffset;
      if (std::sscanf(line, "%d%d%d%" SCNd64 "%d%d", &refId, &start, &span, &containerOffset,
                      &sliceOffset, &sliceSize) != 6)
        continue;
      // A line of the reads placed on a contig without a position starts at 0: they are filed at
      // the contig's first base, as a .bai of BAM files them.
      const bool unplaced = start == 0 && refId >= 0;
      int64_t end = int64_t(start) - 1 + span;
      start = unplaced ? 0 : start - 1;
      if (unplaced) end = std::max<int64_t>(end, 1);
      if (containerOffset < 0 || containerOffset > kMaxContainerOffset || span < 0 ||
          (refId >= 0 && start < 0) || refId >= nRef) {
        throw std::runtime_error("Corrupted crai file " + runoutputs::finalName(craiPath) +
                                 ": impossible values in line " + std::string(line, strnlen(line, kCraiLineMax)));
      }
      if (containerOffset != lastContainer) {
        lastContainer = containerOffset;
        sliceNumber = 0;
        rememberedSlice = sliceOffset;
      } else if (sliceOffset != rememberedSlice) {
        // Lines of one multi-reference slice share its landmark and so its number.
        ++sliceNumber;
        rememberedSlice = sliceOffset;
      }
      if (sliceNumber > 0xffff) {
        throw std::runtime_error("Corrupted crai file " + runoutputs::finalName(craiPath) +
                                 ": too many slices in container " + std::to_string(containerOffset));
      }
      voffset = static_cast<uint64_t>(containerOffset) << 16 | static_cast<uint64_t>(sliceNumber);
      if (refId < 0) {
        start = 0;
        end = 0;
      }
      builder.add(refId, static_cast<uint32_t>(start), static_cast<uint32_t>(end), 0, voffset, nullptr);
      if (refId < 0) break;
    }
    builder.finish(voffset, false);
  }  // the builder's destructor hands the count of records without coordinates to the index
  in->close();
  index.save(baiPath);
}
