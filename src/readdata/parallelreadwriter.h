// Joins the shard parts of one output, written by the engines' ReadWriterBase objects, in
// genome order into one file with one index.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

struct BamHeader;
class BamIndex;
class BamIndexHelper;
class FastaReader;
class WriterDataImpl;
class AsyncWriteHelper;

class ParallelReadWriterBase {
 public:
  using Options = std::map<std::string, std::string>;

  // A finished part: its file and the index data its writer left. Engines' results derive
  // from it.
  class Result {
   public:
    Result();
    virtual ~Result();
    std::string path;
    std::unique_ptr<WriterDataImpl> data;
  };

  // "bam" makes the BAM joiner; any other format the CRAM joiner, which needs `reference`.
  // "bam_compression" sets `level` (ReadWriterBase::compressionLevel; a bad value throws).
  static std::unique_ptr<ParallelReadWriterBase> create(const std::string& path, FastaReader* reference,
                                                        const Options& options, const std::string& format);

  virtual ~ParallelReadWriterBase();
  ParallelReadWriterBase(const ParallelReadWriterBase&) = delete;
  ParallelReadWriterBase& operator=(const ParallelReadWriterBase&) = delete;

  // Starts the output with `header`; once, before any part.
  virtual void open(BamHeader* header) = 0;
  // Appends one part (taking ownership of `result`, which may be null: nothing to add) and
  // removes its file. Parts come one at a time, in output order.
  virtual void addPart(Result* result);
  // Completes the output and its index; raises when anything written to it failed. The
  // destructor completes an output that was not closed, and then a failure ends the program.
  virtual void close() = 0;

  std::string path;
  int32_t level = -1;
  Options options;

 protected:
  ParallelReadWriterBase(const std::string& path, const Options& options);
  // Appends one part's file to the output; addPart wraps it.
  virtual void addPartFile(const Result& result) = 0;

  std::string failure;  // the first error raised; the output can no longer be completed
};

// BGZF blocks can be concatenated: the output is the header part's blocks, each part's blocks
// without its end-of-file block, then one end-of-file block. Parts are copied, never
// recompressed, by a writer thread of its own while the next part is read.
class ParallelBamWriter : public ParallelReadWriterBase {
 public:
  ParallelBamWriter(const std::string& path, const Options& options);
  ~ParallelBamWriter() override;

  // The header goes through header part -1 of `path`; the .bai is `path` + ".bai" or
  // the option "output_index_file". `path` "-" writes to standard output.
  void open(BamHeader* header) override;
  void close() override;

  std::unique_ptr<AsyncWriteHelper> writer;
  FILE* output = nullptr;
  int64_t outputLength = 0;  // bytes written before the end-of-file block; where the next part starts
  unsigned char eofBlock[28] = {};
  std::unique_ptr<BamIndex> index;
  std::unique_ptr<BamIndexHelper> indexBuilder;

 private:
  void openOutput(BamHeader* header);
  void addPartFile(const Result& result) override;
  // Stops the writer thread, closes the output and drops the index without writing it.
  void abandon();

  bool closed = false;
};
