// VCFWriter: one VCF output, plain or bgzip-compressed, with its tabix or linear index. Worker
// engines write their shards through clones into part files, each with the index entries of
// its records; the owning writer appends the parts in genome order by copying their bytes
// (whole BGZF blocks as they are) and relocating their entries, without parsing a record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "readdata/genomeindex.h"

class IOHandle;
class VCFHeader;

// Writes out everything an output handle still holds and, for BGZF, ends the file (end-of-file
// block, stdio buffer, close), so that a failure there is reported instead of being lost when
// the handle is deleted. 0, or -1 with the cause in the handle's error state.
int completeOutput(IOHandle* out);

class VCFWriter {
 public:
  // The index of one shard part, handed from a clone to the writer that appends the part.
  class Result {
   public:
    Result() = default;
    virtual ~Result();
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    GenomeIndex::ContigIndex* contig = nullptr;  // owned; null when the part opened no contig
  };

  // Scope of the writing of one record [start, end) (0-based, end exclusive): at its end the
  // entry goes into the open contig index with the output offset after the record, where the
  // next record begins. Nothing is added when no contig is open, or when the scope is left by
  // an exception (a record that failed is not indexed).
  class RecordGuard {
   public:
    RecordGuard(VCFWriter* writer, uint32_t start, uint32_t end);
    // Passes on the index's refusal of a record out of position order.
    ~RecordGuard() noexcept(false);
    RecordGuard(const RecordGuard&) = delete;
    RecordGuard& operator=(const RecordGuard&) = delete;

   private:
    VCFWriter* writer;
    uint32_t start;
    uint32_t end;
    int exceptions;  // uncaught exceptions when the scope began
  };

  // `name` prefixes every error message (the owning algorithm's name).
  explicit VCFWriter(const std::string& name);
  VCFWriter(const std::string& name, const IndexOptions& options);
  // Releases what the writer still holds without saving anything: close() is the normal end.
  virtual ~VCFWriter();
  VCFWriter(const VCFWriter&) = delete;
  VCFWriter& operator=(const VCFWriter&) = delete;

  // A writer for one worker: same name and options, writing through this writer's output
  // kind, sharing its index read-only. Taken after open(); the caller owns it.
  virtual VCFWriter* clone();
  // Opens `path` for writing: a clone in its main writer's format whatever the name, else
  // BGZF for a ".gz" name and plain text otherwise. A main writer also creates its index.
  virtual void open(const std::string& path);
  // Registers the open contig (main writer), completes the output and saves the index. A
  // clone only completes its part file. The writer may be opened again afterwards.
  virtual void close();
  // Opens the index of `contig` at the output's current offset.
  virtual void beginContig(const char* contig);
  // Finishes the open contig index and hands it to `result`.
  virtual void endContig(Result* result);
  // For a part that holds no record and so was never opened: hands `result` the empty index of
  // `contig` that beginContig and endContig would have made, which its merge reads no file for.
  void endEmptyContig(const char* contig, Result* result);
  // Ends the open contig and adds its index entries to this writer's own index, for a writer
  // that writes a whole file itself rather than shard parts.
  void endContigIntoIndex();
  // Appends one part read from `source`, described by `result`'s contig index; a null result,
  // or one without a contig index, only closes the open contig.
  virtual void merge(Result* result, IOHandle* source);
  // Appends a whole indexed VCF file; its header too when the output is still empty.
  virtual void merge(const char* path);

  void writeHeader(VCFHeader& header);
  // Appends the part file `partPath` described by `result`. Removing the file and deleting
  // the result remain the caller's.
  void mergeTempFile(Result* result, const std::string& partPath);

  // Record writers write to the output directly, inside a RecordGuard.
  IOHandle* getOutput() const { return output.get(); }
  // The output's index (shared with the clones); null when the writer is closed.
  GenomeIndex* getIndex() const { return index; }
  const std::string& getName() const { return name; }
  const std::string& getPath() const { return path; }
  const IndexOptions& getOptions() const { return options; }

 protected:
  // Makes `c`, a fresh writer, the clone of this one.
  void initClone(VCFWriter* c) const;
  // Closes the open contig: finished and registered, or dropped when it holds no record and
  // the output is not partial.
  void closeContig();
  // Copies `part`'s records from `source` to the output and appends its relocated entries to
  // the open contig index.
  void appendPart(const GenomeIndex::ContigIndex& part, IOHandle* source);
  // The index of a whole file to append, loaded; null when it holds no record. An output
  // index without records yet is replaced by an empty copy of it first.
  std::unique_ptr<GenomeIndex> loadAppendedIndex(const char* file);
  // Throws unless the writer has an output.
  void requireOutput(const char* what) const;
  [[noreturn]] void fail(const std::string& suffix) const;

  std::string name;
  std::string path;
  std::unique_ptr<IOHandle> output;
  IOHandle* prototype = nullptr;  // a clone's: the main writer's output
  std::unique_ptr<GenomeIndex> ownIndex;  // a main writer's index
  GenomeIndex* index = nullptr;           // ownIndex, or the main writer's in a clone
  std::unique_ptr<GenomeIndex::ContigIndex> contig;
  IndexOptions options;
  bool isClone = false;
};
