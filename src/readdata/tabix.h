// The tabix index of a bgzip-compressed, position-sorted text file: the BGZF-compressed
// ".tbi" file beside the data, in the published tabix byte layout.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "readdata/genomeindex.h"

class Tabix : public GenomeIndex {
 public:
  // The fixed header of a ".tbi" file, as stored.
  struct Header {
    int32_t magic = 0;
    int32_t n_ref = 0;
    int32_t format = 0;
    int32_t col_seq = 0;
    int32_t col_beg = 0;
    int32_t col_end = 0;
    int32_t meta = 0;
    int32_t skip = 0;
    int32_t l_nm = 0;
  };

  // Binning: six levels with shifts 29, 26, ..., 14; positions must stay below 2^29.
  static constexpr int kMinShift = 14;
  static constexpr int kLevels = 5;
  static constexpr uint32_t kMaxPos = 1u << 29;
  static constexpr uint32_t kMaxBin = 37448;     // the last bin of the deepest level
  static constexpr int32_t kMagic = 0x01494254;  // "TBI\1"

  class Index : public GenomeIndex::ContigIndex {
   public:
    explicit Index(const char* contigName) : ContigIndex(contigName) {}

    int query(uint32_t beg, uint32_t end, std::vector<Chunk>* chunks) const override;
    // The linear offset of beg's window, lower or higher than `firstBegin`; `firstBegin` where the
    // window has none.
    int64_t seekPoint(uint32_t beg, int64_t firstBegin) const override;
    // The chunk begins of the bins of positions and the linear offsets (0 is no place).
    void seekPlaces(std::vector<int64_t>* out) const override;
    void add(uint32_t beg, uint32_t end, int64_t offset) override;
    // Throws std::bad_cast for a part of another kind.
    void add(const ContigIndex& part, const BlockMap& map) override;
    void removeLeading(uint32_t count, int64_t offset) override;

    // Folds bins whose chunks span less than `minSpan` (compressed bytes when `byBlock`, else
    // offset units) into their parents.
    void compressBins(int64_t minSpan, bool byBlock);
    // Sorts by begin, then end, and joins overlapping (or, by block, same-block) chunks.
    static void mergeChunks(std::vector<Chunk>* chunks, bool byBlock);

    // The bin of [beg, end): the smallest one that holds the whole record.
    static uint32_t binOf(uint32_t beg, uint32_t end);

    uint32_t firstWindow = 0;     // window of linear[0]; windows are 16 KiB of positions
    std::vector<int64_t> linear;  // smallest offset of a record overlapping each window
    std::map<uint32_t, std::vector<Chunk>> bins;

   private:
    friend class Tabix;
    // The bin that received the latest record, whose last chunk an adjacent record extends.
    uint32_t lastBin = UINT32_MAX;
    std::vector<Chunk>* lastChunks = nullptr;
  };

  explicit Tabix(const IndexOptions& options);

  GenomeIndex* clone() const override;
  ContigIndex* newContigIndex(const char* name) const override;
  bool load(const char* dataPath) override;
  bool save(const char* dataPath) override;

  Header header;
  uint64_t noCoorCount = 0;  // the file's trailing count of records without coordinates
  uint64_t foldSpan;         // bins spanning less are folded on save; 0: never
};
