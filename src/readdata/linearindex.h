// The linear index of a plain, position-sorted text file: the ".idx" file beside the data in
// the "TIDX" version 3 layout of the Tribble linear feature index (little-endian integers,
// NUL-terminated strings): a header naming the data file by path, size and time, properties
// that carry the contig dictionary, and per contig one file offset per bin of positions. The
// interval-tree kind of the same header (type 2, which Picard writes for a gVCF) is loaded into
// the same bins; save always writes the linear kind.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genomeindex.h"

class LinearIndex : public GenomeIndex {
 public:
  static constexpr uint32_t kBinWidth = 8000;
  static constexpr uint32_t kGvcfBinWidth = 128000;  // never widened

  class ChrIndex : public GenomeIndex::ContigIndex {
   public:
    ChrIndex(const char* contigName, uint32_t width) : ContigIndex(contigName), binWidth(width) {}

    // One range from the first bin that a record overlapping [beg, end) can start in, to the
    // contig's closing offset.
    int query(uint32_t beg, uint32_t end, std::vector<Chunk>* chunks) const override;
    // Every offset but the closing one.
    void seekPlaces(std::vector<int64_t>* out) const override;
    // Appends the closing offset: where the contig's data end.
    void finish() override;
    void add(uint32_t beg, uint32_t end, int64_t offset) override;
    // Throws std::bad_cast for a part of another kind, std::runtime_error for a part of
    // another bin width.
    void add(const ContigIndex& part, const BlockMap& map) override;
    void removeLeading(uint32_t count, int64_t offset) override;
    // Widens the bins so that the fullest holds about `density` average records' bytes.
    void optimize(double density);

    uint32_t firstBin = 0;  // bin of offsets[0]; bin k covers [k * binWidth, (k + 1) * binWidth)
    uint32_t binWidth;
    int32_t longestFeature = 0;    // greatest end - start of the records added
    std::vector<int64_t> offsets;  // offset of the first record starting in each bin or later;
                                   // after finish() one more: the end of the contig's data
  };

  explicit LinearIndex(const IndexOptions& options);

  GenomeIndex* clone() const override;
  ContigIndex* newContigIndex(const char* name) const override;
  bool load(const char* dataPath) override;
  bool save(const char* dataPath) override;

  // The contig names of the dictionary the index stores (as read by load), in its order.
  std::vector<std::string> dictionary() const;

  // Header fields, set by save and load.
  char magic[4] = {'T', 'I', 'D', 'X'};
  int32_t indexType = 1;
  int32_t version = 3;
  std::string dataPath;
  int64_t dataSize = 0;
  int64_t dataTime = 0;  // modification time of the data, milliseconds
  std::string md5;       // kept as read
  int32_t flags = 0;
  std::vector<std::pair<std::string, std::string>> properties;  // in file order
  uint32_t binWidth;                                            // for new contig indexes
  double density;                                               // 0: bins are never widened
};
