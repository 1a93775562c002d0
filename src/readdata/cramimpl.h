// The alignment-file handle of CRAM files: one CRAM library descriptor behind the BAMHandle
// interface, with reference bases from the shared reference cache and region reading through
// the .crai (or CRAM .bai) index.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "readdata/bamhandle.h"
#include "readdata/pieceledger.h"

class CramIndex;
class CramIndexHelper;
class CramRef;
struct CraiEntry;
struct cram_container;
struct cram_fd;
struct cram_probe;

class CRAMImpl : public BAMHandle {
 public:
  class FetchState;

  explicit CRAMImpl(const std::string& path);
  // Closes the file; a failed close cannot reach a caller here, so it is reported on standard
  // error instead.
  ~CRAMImpl() override;

  int open(const char* mode) override;
  int close() override;
  // Closes a writer without completing its file: nothing more is written, no error raised.
  void abandon();
  void setReference(FastaReader* reader) override;
  // Library settings by name, for the mode the handle was opened in; unknown names raise
  // std::invalid_argument after listing the accepted ones.
  bool setOptions(const std::map<std::string, std::string>& options) override;
  // The check setOptions makes, for callers that refuse bad settings before any file is
  // opened: std::invalid_argument for an unknown key, a value its key cannot take, a
  // version the writer cannot produce, or two write settings that cannot go together.
  static void checkOptions(const std::map<std::string, std::string>& options, bool writing);
  // Reads one use of an option of CRAM settings ("key=value,key,..."; a key alone is 1) into
  // `given`, the settings its earlier uses gave (a key keeps the words it was last given), and
  // returns this use's. A key that `given`
  // holds with another value (from an earlier use, or earlier in this one) would take the last
  // and drop the other without a word: std::invalid_argument "<option> gives <key> twice, as
  // <item> and as <item>: ...". The same value in other words (01 for 1) is taken.
  static std::map<std::string, std::string> addSettings(const std::string& option, const char* text,
                                                         std::map<std::string, std::string>* given);
  // The number a checked numeric setting is handed to the library as, the one reading of it
  // for every caller: its value by the strict parser, 1 for a key without a value, `absent`
  // when the key is not given.
  static int setting(const std::map<std::string, std::string>& options, const char* key, int absent = 0);
  std::unique_ptr<BAMHandle> clone() override;
  void setThreadPool(thread_coop*, BlockCallback, void*) override {}
  int readHeader() override;
  int writeHeader() override;
  int skipHeader() override;
  int seekUnmapped() override;
  int readRecord(BamRecord** record) override;
  int writeRecord(const BamRecord* record) override;
  // The byte position of the stream (CRAM has no virtual offsets).
  int64_t tell() override;
  int flush() override;
  // Needs a CramIndex, whose .crai entries the descriptor then uses.
  void setIndex(BamIndexBase* newIndex) override;
  void setHeader(BamHeader* newHeader) override;
  int eofMarkerSize() override { return 38; }
  std::string indexExtension() override { return ".crai"; }

  // The index covers the file when the first and the last slice it lists are where it says,
  // holding what it says, and the containers past the last one it lists hold no reads (a .crai
  // lists every container of reads, a .bai of CRAM those with coordinates). Reads a few
  // container and slice headers.
  void requireIndexCovers() override;

  // For a run whose reference gives `contig` another MD5 than the file's @SQ line: the checksum
  // of the first slice of its reads that the index lists, checked against the run's reference.
  // "" when they agree or nothing can be told (no such slice, none of its own checksum, checks
  // switched off by ignore_md5), else the difference, naming the slice.
  std::string firstSliceMismatch(const std::string& contig);

  // Positions the descriptor where the index says every record of tid that reaches 0-based
  // `from` is found on reading on (tid -1: the records without coordinates); -1 (no failure)
  // when the index lists none, in which case readRecord reports the end until the next seek.
  // Raises "cram seek error" when the place cannot be reached, or a refusal of the index where
  // the file begins no slice there.
  int seek(int32_t tid, int32_t from);

  // Writes an encoded container whose slice data lie in the part file `part` (read from
  // `offset`, or from where the stream stands when it is negative), renumbering its records
  // from this file's running counter. With `index`, one entry per slice (per reference run of
  // a multi-reference slice) is added at the container's offset in this file. 0, or -1.
  int writeContainer(cram_container* container, int64_t offset, FILE* part, CramIndexHelper* index);
  // Appends one entry per slice of `container`, at the stream's current offset, to `entries`;
  // taken just before the container's slice data are written.
  void collectSliceIndex(cram_container* container, std::deque<CraiEntry>& entries);

  cram_fd* fd = nullptr;  // owned; null while closed
  int32_t seekResult = 0;
  bool writing = false;
  bool ownsHeader = false;
  CramRef* cramRef = nullptr;  // not owned

 private:
  // Refuses the .crai as stale when the container that its line `line` (from 0) leads to, found
  // as `there`, holds another reference than the line lists.
  void requireHolds(const CramIndex& cramIndex, int64_t line, const cram_probe& there);

  // Checks a .crai whole before it is believed (std::invalid_argument naming the index, the
  // line and `samtools index`; std::runtime_error where the file itself is found damaged at a
  // line), and gives the index the ledger its readers follow their pieces in.
  void acceptIndex(CramIndex* index);
};

// The region cursor of CRAM files. It moves through the index once for each piece of a run's
// work (the shard its thread is in), to where every record the piece needs is found by reading
// on, and then reads on in file order: later windows of the piece continue from where it stands,
// the first record read past a window kept for the next. It tells the file's ledger what it met,
// so that the run can check that its pieces met. Outside a shard, a window that is not further
// along the same reference moves through the index again.
class CRAMImpl::FetchState : public BAMHandle::FetchState {
 public:
  explicit FetchState(BAMHandle* handle);
  ~FetchState() override;

  // The factory registered under "CRAM".
  static std::unique_ptr<BAMHandle::FetchState> create(BAMHandle* handle);

  void fetch(int32_t tid, int32_t start, int32_t end, int32_t minStart) override;
  bool next() override;
  bool readNext() override { return next(); }
  // Ends the window: for a window with coordinates the current record is kept as look-ahead.
  void release() override;

  BamRecord* saved = nullptr;  // owned; C allocator

 private:
  bool inWindow(const BamRecord* r) const;
  void storeWindow(int32_t tid, int32_t start, int32_t end, int32_t minStart);
  // Reads on into the window from where the cursor stands.
  void readOn(int32_t tid, int32_t start, int32_t end, int32_t minStart);

  CRAMImpl* cram_;                  // the handle, when it is a CRAM handle
  bool positioned_ = false;         // it has moved through the index since it was made
  uint64_t pieceGeneration_ = 0;    // of the shard its piece belongs to
  bool stopped_ = false;            // reading stands before a slice of a later reference
};
