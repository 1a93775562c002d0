// The region index of a CRAM input: its `.crai` (through the CRAM library) or a `.bai` whose
// virtual offsets are container offset << 16 | slice number within the container.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/bamindex.h"
#include "readdata/cram/cram_index.h"
#include "readdata/indexcoverage.h"

struct cram_fd;
class FastaReader;
namespace pieceledger {
class PieceLedger;
}

class CramIndex : public BamIndexBase {
 public:
  class IndexQueryResult : public BamIndexBase::IndexQueryResult {
   public:
    cram_index* entry = nullptr;    // found through the .crai; null when none
    std::vector<BamChunk> chunks;   // found through the .bai
  };

  // Locates and loads the index of the CRAM file `path`: path + ".crai", or path + ".bai".
  // The .crai is preferred unless the environment variable cram_index_crai_first is 0.
  // std::invalid_argument when neither exists or the chosen one cannot be loaded; a .crai with
  // a line that is not six numbers is refused as damaged, naming the line.
  CramIndex(const std::string& path, FastaReader* reference, const char* mode);
  // An empty index: nothing loaded, saveOnDestroy set, mode 0.
  explicit CramIndex(const std::string& path);
  ~CramIndex() override;

  // Needs a CramIndex::IndexQueryResult (1 otherwise). Through the .crai: the entry of `tid`
  // covering `beg` or the nearest one (1 when there is none, else 0). Through the .bai: the
  // chunks of [beg, end), or for tid < 0 one empty chunk where the unmapped reads begin.
  int32_t query(int32_t tid, uint32_t beg, uint32_t end,
                BamIndexBase::IndexQueryResult* result) override;

  // Hands the .crai lists to the descriptor (not owned by it), for the library's own range
  // seeks; returns `fd`. Region reading goes by placeFor and needs none of this.
  cram_fd* attachTo(cram_fd* fd) const;

  // 1 when both indexes are of the same kind and equal, else 0 after printing the difference.
  int compare(const CramIndex& other, FILE* out) const;

  bool usesBai() const { return baiIndex != nullptr; }

  // The index file, the CRAM file and the fix, as refusals name them.
  indexcoverage::Indexed files() const;

  // Checks the .crai whole against what it must be for a coordinate-sorted file of `nRef`
  // references whose containers lie in [dataStart, size): places inside the file, its lines in
  // file order (their slices' places never going back), the reads of each reference in order of
  // position, references in order, the reads without coordinates after all others, reference ids
  // below `nRef`. Returns the first line that fails (kind kNone when all pass). Nothing to check
  // for a .bai.
  struct Flaw {
    enum Kind {
      kNone,
      kOutside,           // a place outside the file's containers (`cause` says)
      kOffsetOrder,       // a slice listed before the one of the line before it (`cause` says)
      kUnknownReference,  // a reference the file's header lacks (`cause` says)
      kSortOrder,         // reads listed before those of line `before` in coordinate order
    };
    Kind kind = kNone;
    int64_t line = 0;    // from 1
    int64_t before = 0;  // kSortOrder: the line it is out of order with
    std::string cause;
  };
  Flaw findFlaw(int32_t nRef, int64_t dataStart, int64_t size) const;

  // Where reading must begin for every record of `tid` that reaches 0-based `from` (tid -1: the
  // records without coordinates): the container (byte offset) and its slice, a landmark
  // (byLandmark) or a number. For the .crai, the first slice in file order among those it lists
  // for them that reach `from`; for the .bai, the lower of the first chunk's start and the start
  // of the linear index's window of `from`. False when the index lists none. With a .bai that
  // lists no reference, the records without coordinates begin at `dataStart`.
  struct Place {
    int64_t container = 0;
    int32_t slice = 0;
    bool byLandmark = true;
    int64_t line = -1;  // the .crai line that gave it, from 0
  };
  bool placeFor(int32_t tid, int32_t from, int64_t dataStart, Place* place) const;

  // The lines of the .crai in file order, each the loaded entry of one line.
  const std::vector<cram_index_line>& lines() const { return lines_; }
  // The numbers (from 0) of the lines of reference `tid` (-1: the reads without coordinates), in
  // file order.
  const std::vector<uint32_t>& linesOf(int32_t tid) const;
  // What a reader found line `i`'s slice to reach (its 1-based inclusive end, as its header
  // says), once one has looked: readers of the file share it. kUnseen before.
  static constexpr int64_t kUnseen = INT64_MIN;
  static constexpr int64_t kAtMost = INT64_MIN / 2;  // ends are 32-bit: a bound stays far below
  int64_t seenEnd(uint32_t i) const { return seenEnds_[i].load(std::memory_order_relaxed) ^ kUnseen; }
  void noteEnd(uint32_t i, int64_t end) const { seenEnds_[i].store(end ^ kUnseen, std::memory_order_relaxed); }
  // Line `i`'s slice lies in a container whose header ends at `end`: its own end is known to be
  // no later. seenEnd then reads below every position; boundOf gives `end` back.
  void noteEndAtMost(uint32_t i, int64_t end) const { noteEnd(i, kAtMost + end); }
  static bool isBound(int64_t seen) { return seen != kUnseen && seen < kAtMost / 2; }
  static int64_t boundOf(int64_t seen) { return seen - kAtMost; }

  // The .crai's containment trees, built on first use by query, attachTo or compare (reading
  // needs only the lines).
  mutable int32_t craiCount = 0;
  mutable cram_index* craiEntries = nullptr;  // owned
  BamIndex* baiIndex = nullptr;       // owned
  // Where the pieces of a sharded read of the file meet; shared by every reader of it.
  std::shared_ptr<pieceledger::PieceLedger> ledger;

 private:
  // Builds craiEntries from the lines once; std::bad_alloc when it cannot.
  void buildTrees() const;

  std::vector<cram_index_line> lines_;
  bool loaded_ = false;  // the lines came from a .crai
  mutable std::once_flag treesBuilt_;
  std::vector<std::vector<uint32_t>> linesOf_;  // by reference id + 1: its lines' numbers from 0
  // By line, each end stored XOR kUnseen: the zeroed block reads as kUnseen throughout, and the
  // lines no reader looks at never touch their pages.
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<std::atomic<int64_t>[], FreeDeleter> seenEnds_;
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
