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

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  // The next part does not continue the previous one on its contig: in a partial output the
  // blocks at that edge go out as a pair of "#FGQB" lines inside the contig section (the last
  // block before the edge, the first after it), at which the join splits the section.
  void edgeBeforeNextPart() { edgeDue = true; }

  VCFWriter* clone() override;
  // Appends one part; `result` must be a GVCFWriter::Result to take part (any other result
  // only closes the open contig).
  void merge(VCFWriter::Result* result, IOHandle* source) override;
  // Appends a whole partial gVCF file, joining the blocks of its "#FGQB" lines.
  void merge(const char* path) override;
  // Joins the partial gVCF files `paths` piece by piece in genome order, whatever the order of
  // the files: `contigOrder` is the contig list of their reference, and regionStarts[i] lists
  // where the regions of paths[i] begin (contig name, 0-based start; in genome order), one per
  // contig section or piece between edges of the file. Without them the files are appended as
  // given.
  void join(const std::vector<std::string>& paths, const std::vector<std::string>& contigOrder,
            const std::vector<std::vector<std::pair<std::string, uint32_t>>>& regionStarts);

  // mode 0: a reference record (nothing for an empty block); > 0: an "#FGQB" line; < 0: an
  // "#FGQB" line after which the open contig index restarts. The block is reset at its end.
  void writeGQBlock(GQBlock& b, int mode);

 private:
  struct Piece;
  // Reads the sections of a partial file from its first line after the header, each split at
  // the edges inside it; fails naming the file for a line that is neither a record of the open
  // section nor a boundary line, and for a file cut short.
  void readPieces(size_t fileNo, const char* file, IOHandle* in, std::map<std::string, size_t>& places,
                  std::vector<Piece>* out);
  // Reads the header of `in` from its current position, copying it to `copy` (when not null)
  // without the part's own record lines; leaves `in` at, and returns, the first line after it.
  int64_t skipHeader(IOHandle* in, IOHandle* copy);
  void writeBlockLine(const GQBlock& b, const std::string& contigName);
  // Drops the part's leading records that the pending block (from `ps`) already covers; true
  // when it stopped at a call kept by keepCallsAfterCuts.
  bool scanLeadingRecords(GenomeIndex::ContigIndex* part, IOHandle* source, GQBlock& first, uint32_t ps);
  void writeJoined(GQBlock& b);
  // The mode of the boundary line due: a section's opening line restarts the contig index, the
  // line after an edge inside the section does not.
  int boundaryMode() const { return boundaryRestarts ? -1 : 1; }
  // Writes the boundary line still due, of an empty block, so that every section and every
  // edge has its lines.
  void writeDueBoundaryLine();
  [[noreturn]] void failCondition(const char* what) const;

  void fetchBases(const std::string& contigName, uint32_t start, uint32_t end, char* bases);

  GQBlock pending;
  bool boundaryLineDue = false;
  bool boundaryRestarts = true;
  bool edgeDue = false;
  bool contigOrderGiven = false;  // in a join: a boundary line of another contig is foreign
  bool callsAfterCutsKept = false;
  std::unique_ptr<FastaReader> reference;
};
