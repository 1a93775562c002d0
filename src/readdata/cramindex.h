// The region index of a CRAM input: its `.crai` (through the CRAM library) or a `.bai` whose
// virtual offsets are container offset << 16 | slice number within the container.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "readdata/bamindex.h"

struct cram_fd;
struct cram_index;
class FastaReader;

class CramIndex : public BamIndexBase {
 public:
  class IndexQueryResult : public BamIndexBase::IndexQueryResult {
   public:
    cram_index* entry = nullptr;    // found through the .crai; null when none
    std::vector<BamChunk> chunks;   // found through the .bai
  };

  // Locates and loads the index of the CRAM file `path`: path + ".crai", or path + ".bai".
  // The .crai is preferred unless the environment variable cram_index_crai_first is 0.
  // std::invalid_argument when neither exists or the chosen one cannot be loaded.
  CramIndex(const std::string& path, FastaReader* reference, const char* mode);
  // An empty index: nothing loaded, saveOnDestroy set, mode 0.
  explicit CramIndex(const std::string& path);
  ~CramIndex() override;

  // Needs a CramIndex::IndexQueryResult (1 otherwise). Through the .crai: the entry of `tid`
  // covering `beg` or the nearest one (1 when there is none, else 0). Through the .bai: the
  // chunks of [beg, end), or for tid < 0 one empty chunk where the unmapped reads begin.
  int32_t query(int32_t tid, uint32_t beg, uint32_t end,
                BamIndexBase::IndexQueryResult* result) override;

  // Hands the .crai lists to the descriptor (not owned by it); returns `fd`.
  cram_fd* attachTo(cram_fd* fd) const;

  // 1 when both indexes are of the same kind and equal, else 0 after printing the difference.
  int compare(const CramIndex& other, FILE* out) const;

  bool usesBai() const { return baiIndex != nullptr; }

  // Byte offset of the last container the .crai lists; -1 when it lists none.
  int64_t lastContainer() const;

  int32_t craiCount = 0;
  cram_index* craiEntries = nullptr;  // owned
  BamIndex* baiIndex = nullptr;       // owned
};

// One .crai line in memory.
struct CraiEntry {
  int32_t refId;            // -1 for records without coordinates
  int32_t start;            // 0-based
  int32_t span;
  int64_t containerOffset;  // byte offset of the slice's container in the file
  int32_t sliceOffset;      // the slice's landmark: its offset within the container's data
  int32_t sliceSize;        // bytes
};

// Writes the .crai of a CRAM file as its containers are written, and on close turns it into
// its lasting form: compressed to BGZF in place, with a CRAM .bai beside it.
class CramIndexHelper : public BamIndexBaseHelper {
 public:
  // Creates cramPath + ".crai"; std::invalid_argument when it cannot be created.
  CramIndexHelper(const std::string& cramPath, int32_t nRef);
  // Completes an index that was not closed; a failure there is reported on standard error.
  ~CramIndexHelper() override;

  // Parts of a CRAM file are never indexed separately, so there is nothing to merge.
  void merge_one(BamIndexBaseHelper* other, int32_t tid, uint64_t baseOffset) override;
  void merge(BamIndexBaseHelper* other, uint64_t baseOffset) override;

  // Queues one entry; the queue goes to the file once more than 1023 entries wait.
  void addEntry(const CraiEntry& entry);
  // Writes every queued entry as one line, in queue order.
  void writePending();
  // Writes the rest, compresses the .crai in place and writes cramPath + ".bai" from it, after
  // the CRAM file itself is complete. std::runtime_error on any failure. Once only.
  void close();
  // Drops the index of an output that failed: the .crai stays as far as it was written and no
  // .bai is made.
  void abandon();

  std::deque<CraiEntry> pending;
  std::string cramPath;
  std::string craiPath;
  int32_t nRef;
  FILE* out = nullptr;
};

// Builds the CRAM .bai `baiPath` from the BGZF-compressed .crai `craiPath`; its virtual offsets
// are container offset << 16 | slice number within the container. std::runtime_error when the
// .crai cannot be read or holds impossible values; order errors of the builder pass through.
void convertCraiToBai(const std::string& craiPath, const std::string& baiPath, int32_t nRef);
