// GVCFWriter: the VCFWriter of gVCF output. Reference blocks may run across shard edges, so
// every shard part comes with two blocks kept out of its file (its first block and the block
// still open when it ended). Appending the parts in genome order, the writer joins the last
// block of the previous part with the first block of the next, drops the leading records of a
// part that the previous part already covers, writes the joined blocks as reference records
// and keeps the last block of every part pending until the next part arrives.
//
// A partial output of a sharded run cannot join its edge blocks yet: it writes them as
// "#FGQB" lines (the first block of each contig section before its records, the pending block
// at the end of the file), which merge(path) reads back when the partial files are joined.
// Outside gVCF mode the parts carry empty blocks and the writer behaves as a VCFWriter.
//
// Blocks over stretches without reads keep only their first base; the writer fetches the
// others from its own reference reader when it lists them in an "#FGQB" line. A join of
// partial files needs none: blocks read from "#FGQB" lines keep every base.
#pragma once

#include <memory>
#include <string>

#include "readdata/gqblock.h"
#include "readdata/vcfwriter.h"

class FastaReader;

class GVCFWriter : public VCFWriter {
 public:
  class Result : public VCFWriter::Result {
   public:
    GQBlock first;  // the part's first reference block, kept out of the part file
    GQBlock last;   // the block under construction when the part ended
  };

  explicit GVCFWriter(const std::string& name);
  GVCFWriter(const std::string& name, const IndexOptions& options);
  ~GVCFWriter() override;

  // The reader that gives the bases blocks do not keep; used on the thread that appends parts.
  void setReference(std::unique_ptr<FastaReader> reference);
  // For writers whose parts never repeat a record of the part before (each position is called
  // in one shard alone): a part's calls that start inside the span of the previous part's last
  // record are kept, not taken for repeats. Only reference blocks there are covered.
  void keepCallsAfterCuts() { callsAfterCutsKept = true; }

  VCFWriter* clone() override;
  // Appends one part; `result` must be a GVCFWriter::Result to take part (any other result
  // only closes the open contig).
  void merge(VCFWriter::Result* result, IOHandle* source) override;
  // Appends a whole partial gVCF file, joining the blocks of its "#FGQB" lines.
  void merge(const char* path) override;

  // mode 0: a reference record (nothing for an empty block); > 0: an "#FGQB" line; < 0: an
  // "#FGQB" line after which the open contig index restarts. The block is reset at its end.
  void writeGQBlock(GQBlock& b, int mode);

 private:
  void writeBlockLine(const GQBlock& b, const std::string& contigName);
  // Drops the part's leading records that the pending block (from `ps`) already covers; true
  // when it stopped at a call kept by keepCallsAfterCuts.
  bool scanLeadingRecords(GenomeIndex::ContigIndex* part, IOHandle* source, GQBlock& first, uint32_t ps);
  void writeJoined(GQBlock& b);
  [[noreturn]] void failCondition(const char* what) const;

  void fetchBases(const std::string& contigName, uint32_t start, uint32_t end, char* bases);

  GQBlock pending;
  bool boundaryLineDue = false;
  bool callsAfterCutsKept = false;
  std::unique_ptr<FastaReader> reference;
};
