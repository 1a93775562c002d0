// Whole-file index of a position-sorted text file (VCF above all): its contig list and, per
// contig name, the ContigIndex that maps genomic positions to file positions. The concrete
// kinds are Tabix (".tbi" beside a bgzip file) and LinearIndex (".idx" beside a plain file).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/contig.h"

struct BlockMap;

// The settings a writer hands to GenomeIndex::create.
struct IndexOptions {
  std::string type = "vcf";  // file type of the data; chooses the tabix preset
  bool partial = false;      // partial output of a sharded run: save without folding or widening
  bool gvcf = false;         // gVCF data: a linear index uses 128,000-base bins
};

class GenomeIndex {
 public:
  // The index of one contig. File positions are BGZF virtual offsets for bgzip data and byte
  // offsets for plain files.
  class ContigIndex {
   public:
    typedef std::pair<int64_t, int64_t> Chunk;  // [begin, end) file positions

    explicit ContigIndex(const char* contigName) : name(contigName) {}
    virtual ~ContigIndex() {}
    ContigIndex(const ContigIndex&) = delete;
    ContigIndex& operator=(const ContigIndex&) = delete;

    // Appends file ranges, sorted by begin and merged, that together hold every record
    // overlapping [beg, end); they may hold other records too. 1 when a range was appended.
    virtual int query(uint32_t beg, uint32_t end, std::vector<Chunk>* chunks) const = 0;
    // Where a reader of the records overlapping `beg` and later begins, given the begin of the
    // first range query() gave for them: no later than any such record. A kind of index that
    // knows more than its ranges (the linear part of a tabix index) may name another place,
    // lower, or inside that range past records that end before `beg`.
    virtual int64_t seekPoint(uint32_t beg, int64_t firstBegin) const {
      (void)beg;
      return firstBegin;
    }
    // Appends every place in the data to which query() and seekPoint() may send a reader: each
    // must begin a line (a record) of the data, whichever of them a run's cuts happen to use.
    virtual void seekPlaces(std::vector<int64_t>* out) const = 0;
    // The contig's first record will begin at `offset`.
    virtual void start(int64_t offset) { startOffset = lastOffset = offset; }
    // Closes the index after the contig's last record.
    virtual void finish() {}
    // One record [beg, end) that begins at lastOffset and ends at `offset`. Records come in
    // non-decreasing `beg`; throws std::runtime_error otherwise.
    virtual void add(uint32_t beg, uint32_t end, int64_t offset) = 0;
    // Appends the records of `part`, an index of the same kind over data that copyRange
    // appended to this index's data file, moving each file position through `map`.
    virtual void add(const ContigIndex& part, const BlockMap& map) = 0;
    // Forgets the first `count` records, which end at `offset`.
    virtual void removeLeading(uint32_t count, int64_t offset) = 0;

    std::string name;
    int64_t startOffset = 0;  // where the contig's first record begins
    int64_t lastOffset = 0;   // just past the last record added
    uint32_t lastPos = 0;     // start of the last record added
    int32_t recordCount = 0;  // signed: a "below 1" test must not see a wrapped count
  };

  virtual ~GenomeIndex();
  GenomeIndex(const GenomeIndex&) = delete;
  GenomeIndex& operator=(const GenomeIndex&) = delete;

  // A new, empty index of the same kind over the same contig list, with what save needs.
  virtual GenomeIndex* clone() const = 0;
  // A new, empty, unregistered contig index of the matching kind; the caller owns it.
  virtual ContigIndex* newContigIndex(const char* name) const = 0;
  // Reads the index file of the data file `dataPath`; false after a message on stderr.
  virtual bool load(const char* dataPath) = 0;
  // Writes the index file of `dataPath`; false after a message on stderr.
  virtual bool save(const char* dataPath) = 0;

  // A new, empty index of the kind that fits `path`: an existing ".idx" beside it, else an
  // existing ".tbi", else a ".gz" or ".bgz" name, chooses; the caller owns it.
  static GenomeIndex* create(const char* path, const IndexOptions& options);

  // Copies the list; every name gets an entry in contigIndexes (null when new) and then points
  // at that entry's key.
  void setContigs(const std::vector<Contig>& list);
  // Registers a finished contig index, which this index owns from the call on (also when it
  // throws). A contig that already has one is refused with std::runtime_error.
  void addContigIndex(ContigIndex* index);

  // With keepRefusal set before load(), a refusal of the index as not describing its data file
  // (made for another or a longer file, damaged) goes to `refusal`, for the caller to raise,
  // instead of to standard error.
  bool keepRefusal = false;
  std::string refusal;

  std::string type;
  bool partial;
  bool gvcf;
  std::vector<Contig> contigs;  // file order; names point at the keys of contigIndexes
  std::map<std::string, std::unique_ptr<ContigIndex>> contigIndexes;  // null: no records yet
  uint32_t recordCount = 0;  // sum over the registered contig indexes

 protected:
  explicit GenomeIndex(const IndexOptions& options);

  // Registers a contig index read from an index file; false when the name already has one.
  bool registerLoaded(std::unique_ptr<ContigIndex> index);
  // Refuses the index being loaded with `text` (kept or printed, by keepRefusal); false.
  bool refuse(const std::string& text);
};

// Moves file positions of a part through the BlockMap that copyRange filled: x lands at
// x - k + v for the entry (k, v) with the greatest k not above x. An empty map (plain-file
// copy) shifts every position by `shift`. The range of the last entry used is remembered, so
// a run of positions in one copied run costs no lookup.
class OffsetRelocator {
 public:
  OffsetRelocator(const BlockMap& map, int64_t shift);
  int64_t operator()(int64_t x);

 private:
  const BlockMap& map;
  int64_t shift;
  int64_t lo, hi;  // [lo, hi): positions served by `delta`
  int64_t delta;
};
