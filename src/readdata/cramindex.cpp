#include "readdata/cramindex.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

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
    return v ? std::strtol(v, nullptr, 10) : 1L;
  }();
  return value;
}

}  // namespace

CramIndex::CramIndex(const std::string& path, FastaReader* /*reference*/, const char* mode)
    : BamIndexBase(path, mode) {
  saveOnDestroy = 0;
  const std::string crai = path + ".crai";
  auto loadCrai = [&] {
    if (cram_index_load(&craiEntries, &craiCount, path.c_str()) < 0) {
      cram_index_free(craiEntries, craiCount);
      craiEntries = nullptr;
      craiCount = 0;
      throw std::invalid_argument("failed to load index file " + crai);
    }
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
    throw std::invalid_argument("failed to find index file, either .crai or .bai");
  }
  baiIndex = new BamIndex(path, "0");
  try {
    bam_index_build(baiIndex, path);
  } catch (...) {
    delete baiIndex;
    baiIndex = nullptr;
    throw;
  }
  baiIndex->print(stderr);
}

CramIndex::CramIndex(const std::string& path) : BamIndexBase(path, "0") { saveOnDestroy = 1; }

CramIndex::~CramIndex() {
  cram_index_free(craiEntries, craiCount);
  delete baiIndex;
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
  r->entry = CramLib::queryIndex(craiEntries, craiCount, tid, static_cast<int>(beg));
  return r->entry ? 0 : 1;
}

cram_fd* CramIndex::attachTo(cram_fd* fd) const {
  fd->index_sz = craiCount;
  fd->index = craiEntries;
  return fd;
}

int CramIndex::compare(const CramIndex& other, FILE* out) const {
  if (baiIndex && other.baiIndex) return baiIndex->compare(*other.baiIndex, out);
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
