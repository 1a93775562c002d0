// K-way merge of VCF-form data lines: VcfHandle reads one file of lines that are already in
// record order, in bounded batches, and VcfFileMerger merges several such files into one
// indexed file through a priority queue of VcfHandle iterators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/contig.h"

class IOHandle;
class VCFHeader;

class VcfHandle {
 public:
  // One data line in memory. The line text is NUL-terminated, ends with its '\n' and lives in a
  // buffer that the record does not own.
  struct Record {
    uint32_t contig;  // place of the contig in the contig list
    uint32_t pos;     // POS as written, 1-based
    uint32_t length;  // bytes of the line, line end included
    uint32_t span;    // characters of the third column; at least 1
    const char* line;

    // Record order: contig index, position, then the whole line as unsigned bytes. Identical
    // lines are equal, so any sort gives one byte sequence.
    bool operator<(const Record& o) const;
  };

  // Contig name -> place in the list; a later entry of the same name wins. Looked up with
  // string_view keys so that parsing a line builds no string.
  typedef std::map<std::string, int, std::less<>> ContigMap;
  static void buildContigMap(const std::vector<Contig>& contigs, ContigMap* map);

  // Parses a line of `length` bytes, line end included, with a NUL after it. Returns -1 for a
  // line without a tab, 0 for a line whose contig is not in `map`, 1 for a record. `r->span`
  // gets the third column's length (1 when the line has no or an empty third column).
  static int parseLine(const ContigMap& map, const char* line, uint32_t length, Record* r);

  // The reading state of one handle. Releasing it frees its buffers, not the handle.
  class FetchState {
   public:
    explicit FetchState(VcfHandle* h) : handle(h) {}
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

    VcfHandle* handle;                // null once the input is exhausted
    const Record* current = nullptr;  // null at the end

   private:
    friend class VcfHandle;
    std::unique_ptr<char[]> lineBuf;  // grows for lines that do not fit
    size_t lineCap = 0;
    size_t pendingLen = 0;  // a line read into lineBuf that did not fit into the last batch
    std::unique_ptr<char[]> batch;
    size_t batchCap = 0;
    size_t used = 0;
    std::vector<Record> records;
    size_t nextIndex = 0;
  };

  // Shared ownership of one FetchState; ordered so that a std::priority_queue's top holds the
  // smallest current record.
  class iterator {
   public:
    explicit iterator(std::shared_ptr<FetchState> s) : state(std::move(s)) {}
    bool operator<(const iterator& o) const { return *o.state->current < *state->current; }
    FetchState* operator->() const { return state.get(); }
    FetchState& operator*() const { return *state; }

   private:
    std::shared_ptr<FetchState> state;
  };

  static constexpr size_t kBatchSize = 524288;  // line text per batch
  static constexpr size_t kLineSize = 1024;     // first size of the line buffer

  // Opens `path` for reading; std::runtime_error when it cannot.
  VcfHandle(const std::vector<Contig>* contigs, const std::string& path);
  virtual ~VcfHandle();
  VcfHandle(const VcfHandle&) = delete;
  VcfHandle& operator=(const VcfHandle&) = delete;

  // Reads the next batch; true when it holds a record. At the end of the input the state's
  // buffers are released and its handle becomes null. Throws std::runtime_error on a read
  // failure or a line without a tab.
  bool fill(FetchState& s);
  // Moves to the next record, filling a new batch when this one is used up; 0 at the end.
  int next(FetchState& s);
  // Copies a line of `lenWithNul` bytes (its NUL included) into the batch and parses it;
  // 0 for a line to skip, which takes no batch space.
  int parseRecord(FetchState& s, const char* line, size_t lenWithNul, Record* r);

  const std::string& getPath() const { return path; }

 private:
  // Reads one whole line into s.lineBuf, adding a '\n' to a last line that has none; returns
  // its length, 0 at the end of the input.
  size_t readLine(FetchState& s);
  static void release(FetchState& s);

  IOHandle* input;
  std::string path;
  const std::vector<Contig>* contigs;
  ContigMap contigMap;
};

class VcfFileMerger {
 public:
  // Merges `inputs`, each in record order, into `output` with its index (a linear one unless
  // the name asks for tabix). With a null header the output has no header lines. Throws
  // std::runtime_error for unreadable or malformed inputs and writer failures,
  // std::invalid_argument for a short write of the output.
  static void merge(const std::vector<Contig>* contigs, const std::vector<std::string>& inputs,
                    const std::string& output, VCFHeader* header);
};
