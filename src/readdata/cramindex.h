// The region index of a CRAM input: its `.crai` (through the CRAM library) or a `.bai` whose
// virtual offsets are container offset << 16 | slice number within the container.
#pragma once

#include <cstdint>
#include <cstdio>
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

  int32_t craiCount = 0;
  cram_index* craiEntries = nullptr;  // owned
  BamIndex* baiIndex = nullptr;       // owned
};
