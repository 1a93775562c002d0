// The .bai index of BAM files: the index in memory, its file, the region query that turns a
// genomic window into stretches of the BAM file, and the builder that is fed one record at a
// time while a BAM file is written (or that merges the index data of separately written parts).
//
// All offsets are BGZF virtual offsets (block file offset << 16 | offset in the block), compared
// as unsigned numbers. Bins follow the SAM binning scheme: six levels, 16384-base leaves, and
// the pseudo-bin 37450 whose two pairs are (first record offset, offset past the last record)
// and (records without flag 0x4, records with it) of one reference.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A stretch [begin, end) of a BGZF file. In the pseudo-bin the second pair holds two counts.
struct BamChunk {
  uint64_t begin;
  uint64_t end;
};

constexpr uint32_t kBamPseudoBin = 37450;
constexpr uint64_t kBamNoOffset = ~uint64_t(0);  // "none" among offsets and linear entries
constexpr uint32_t kBamNoBin = ~uint32_t(0);       // "none" among bins

// What every region index of the system offers the alignment file handles.
class BamIndexBase {
 public:
  // Filled by a query; each index kind has its own.
  class IndexQueryResult {
   public:
    virtual ~IndexQueryResult() {}
  };

  // `mode` is decimal text read with strtol; every index of the system uses "0": load the
  // index file and fail when it cannot be opened.
  BamIndexBase(const std::string& path, const char* mode);
  virtual ~BamIndexBase() {}
  BamIndexBase(const BamIndexBase&) = delete;
  BamIndexBase& operator=(const BamIndexBase&) = delete;

  virtual int32_t query(int32_t tid, uint32_t beg, uint32_t end, IndexQueryResult* result) = 0;

  std::string path;       // the BAM or CRAM file when loaded, the .bai when built for writing
  std::string file;       // the index file it was loaded from; empty when not loaded
  int32_t saveOnDestroy;  // the BamIndex destructor saves to `path`
  int32_t mode;
};

class BamIndex : public BamIndexBase {
 public:
  using BinMap = std::map<int32_t, std::vector<BamChunk>>;

  class IndexQueryResult : public BamIndexBase::IndexQueryResult {
   public:
    std::vector<BamChunk> chunks;
  };

  // An empty index, to be filled by bam_index_build; never saved on destruction.
  BamIndex(const std::string& path, const char* mode);
  // An empty index of `nRef` references that a builder fills and that is written to `path`
  // (the .bai) when it is destroyed.
  BamIndex(const std::string& path, const char* mode, int32_t nRef);
  // Saves when `saveOnDestroy` is set. There is nobody to report a failed save to, so an
  // error there ends the program (the exception leaves a noexcept destructor).
  ~BamIndex() override;

  // Needs a BamIndex::IndexQueryResult; returns queryChunks into its chunks (1 for any other
  // kind of result).
  int32_t query(int32_t tid, uint32_t beg, uint32_t end,
                BamIndexBase::IndexQueryResult* result) override;

  // Writes the .bai. std::invalid_argument when it cannot be created, std::runtime_error when
  // writing it fails. Returns 0.
  int save(const std::string& path) const;

  // Appends the merged, ascending chunks that hold every record of `tid` overlapping
  // [beg, end). 1 (nothing appended) for a negative tid, a tid beyond the index or end < beg;
  // otherwise 0.
  int32_t queryChunks(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>& chunks) const;

  // Where a read in file order of the records of `tid` overlapping [beg, end) begins: the
  // smallest place that any record reaching `beg` can have (the linear entry of beg's 16 kb
  // window, or of the nearest window that has one), or the first chunk of the window when that
  // lies lower. A window for which the bins list nothing is read from there too (a few records
  // up to the first past the window), so that a bin lost from the index loses no record.
  // kBamNoOffset when the index lists neither a chunk for the window nor a linear entry for its
  // 16 kb window or any after it. `scratch` holds the query's chunks.
  uint64_t readPlace(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>& scratch) const;

  // Where the records without coordinates begin. mode 0 (BAM): the end of the last indexed
  // reference's pseudo-bin (exact), or without one the largest end among that reference's
  // last chunks (not exact: records may follow that still have coordinates). Any other mode
  // (CRAM): the largest begin among the last chunks of the last indexed reference, not exact.
  // No indexed reference: (kBamNoOffset, true), meaning just after the header.
  std::pair<uint64_t, bool> unmappedStart(int mode) const;

  // The furthest virtual offset the index lists: the largest end of a chunk of records (the
  // counts of the pseudo-bins aside). kBamNoOffset when it lists none.
  uint64_t lastListed() const;

  // Per reference, the largest end of a chunk of records (the pseudo-bins' first pairs included)
  // that the index lists for the references before it: where the file's records of that reference
  // begin at the latest. kBamNoOffset where no reference before it lists any.
  std::vector<uint64_t> listedEndsBefore() const;

  // Records the index was built from: nNoCoor plus both counts of every pseudo-bin.
  uint64_t readCount() const;

  // Debug listing; prints only when the environment variable bam_index_print is set.
  void print(FILE* out) const;

  // 1 when both indexes agree up to one constant shift of all offsets, else 0 after printing
  // the first difference ("<" this index, ">" the other).
  int compare(const BamIndex& other, FILE* out) const;

  int32_t nRef;
  uint64_t nNoCoor;                           // records without coordinates at the end
  std::vector<BinMap> bins;                   // nRef maps, bin -> chunks
  std::vector<std::vector<uint64_t>> linear;  // nRef vectors: per 16 kb window, lowest offset
};

// Loads the .bai of `bamPath` into `index`: bamPath + ".bai", or when that does not exist and
// the path ends in ".bam" (any case), the path with that ending replaced by ".bai" (the name
// read goes to index->file).
// std::invalid_argument, naming the file, when it cannot be read or is not a valid .bai
// (including a truncated or inconsistent body). What the index says of itself is checked whole
// as it is read: every chunk ending at or after its begin, bins in range and given once per
// reference (the pseudo-bin with its two pairs), the linear offsets in order and within the
// reference's chunks; a damaged one is refused naming both files, the cause and `samtools index`.
// Whether its places lie inside the data file is the handle's to judge (BAMHandle::
// requireIndexCovers), once it knows the file is the one indexed. Returns 0.
int bam_index_build(BamIndex* index, const std::string& bamPath);

// Builders of index data.
class BamIndexBaseHelper {
 public:
  BamIndexBaseHelper() {}
  virtual ~BamIndexBaseHelper() {}
  BamIndexBaseHelper(const BamIndexBaseHelper&) = delete;
  BamIndexBaseHelper& operator=(const BamIndexBaseHelper&) = delete;

  // Adds the data of a separately written part holding reference `tid` (-1: records without
  // coordinates), placed in the output at virtual offset `baseOffset`.
  virtual void merge_one(BamIndexBaseHelper* other, int32_t tid, uint64_t baseOffset) = 0;
  // Adds the data of a builder whose arrays start at reference 0.
  virtual void merge(BamIndexBaseHelper* other, uint64_t baseOffset) = 0;
};

// Builds .bai data from records given in file order with the virtual offsets of their starts.
// Calling order: construct -> add per record (or merge_one / merge of part builders in genome
// order) -> finish -> destroy -> save the index.
class BamIndexHelper : public BamIndexBaseHelper {
 public:
  // Fills `index` (which must outlive the builder). `startOffset` is where the records begin
  // (just after the header). The destructor stores the count of records without coordinates
  // into the index.
  BamIndexHelper(BamIndex* index, uint64_t startOffset);
  // Owns the data of the single reference `tid`, for a part file whose offsets start at 0.
  // `posStart` (a multiple of 16384) is the first position of its linear index.
  BamIndexHelper(int32_t tid, int32_t posStart);
  ~BamIndexHelper() override;

  void merge_one(BamIndexBaseHelper* other, int32_t tid, uint64_t baseOffset) override;
  void merge(BamIndexBaseHelper* other, uint64_t baseOffset) override;

  // Closes the open chunk and pseudo-bin at `offset` (or at the first record without
  // coordinates). A part keeps its data raw (`keepOpen`) for the builder that merges it;
  // otherwise the bins are compacted and the linear index completed.
  virtual void finish(uint64_t offset, bool keepOpen);
  // One record covering [beg, end) whose start is at `voffset`. Returns -1 for the first record
  // without coordinates (which closes the last reference), else 0. std::runtime_error when the
  // record is out of order or its reference lies outside the index; `name` (may be null)
  // names the read in the message.
  virtual int32_t add(int32_t tid, uint32_t beg, uint32_t end, uint32_t flag, uint64_t voffset,
                      const char* name);

  // The two completion steps of finish.
  void compressBins();
  void fillLinearIndex();

  int32_t tidBase;  // reference id of the first array entry
  int32_t nRef;
  uint32_t curBin;    // bin of the current run of records; kBamNoBin after a change of reference
  uint32_t saveBin;   // bin of the open chunk; kBamNoBin when none
  uint32_t firstBin;  // bin of the latest reference's first record; kBamNoBin when none
  int32_t lastPos;
  int32_t lastTid;
  int32_t saveTid;  // reference of the open chunk, -1 when none
  uint64_t saveOffset;
  uint64_t nMapped;
  uint64_t nUnmapped;
  uint64_t refBegin;
  uint64_t refEnd;
  uint64_t nNoCoor;
  uint64_t firstNoCoorOffset;  // kBamNoOffset when none
  int32_t posBase;             // subtracted before linear-index windows are computed
  uint64_t* noCoorTarget;      // receives nNoCoor at destruction; may be null
  BamIndex::BinMap* bins;      // nRef entries
  std::vector<uint64_t>* linear;
  int32_t ownsArrays;

 private:
  // Index of reference `tid` in the arrays; std::runtime_error when outside them.
  int32_t slot(int32_t tid, const char* name) const;

  std::vector<BamIndex::BinMap> ownBins;
  std::vector<std::vector<uint64_t>> ownLinear;
};
