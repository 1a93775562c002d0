// Random access to the bases of a FASTA reference through its existing .fai index.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/contig.h"

// One line of a .fai index.
struct FastaIndexEntry {
  uint32_t index;      // line number in the .fai, from 0; the CRAM reference id
  uint32_t length;     // bases in the contig
  uint32_t lineBases;  // bases on each full sequence line
  uint32_t lineWidth;  // bytes of each full sequence line, terminator included
  uint64_t offset;     // file offset of the contig's first base
};

// A loaded .fai index; read-only once loaded, so copies of a reader share it without locks.
struct FastaIndex {
  std::vector<std::string> names;  // in .fai order
  // Transparent comparison lets a fetch look a name up without building a string.
  std::map<std::string, FastaIndexEntry, std::less<>> entries;

  // Fills this (empty) index from a .fai file. 0, or -1 after a message on standard error.
  int load(const std::string& path);
};

// One reader serves one thread at a time. Other threads take copies: a copy shares the index
// and reads the same open file through a positional stream of its own, so no reader moves
// another's position. The reader opened from a path must outlive all its copies.
class FastaReader {
 public:
  // Opens the FASTA file, checks its first lines, loads its index (path + ".fai", else the
  // extension replaced by ".fai") and checks that the file ends where the index's last contig
  // does. Prints the cause and throws std::invalid_argument ("Invalid input file") on failure.
  // The lines of each contig are checked against the index where they are read (see fetch()).
  explicit FastaReader(const std::string& path);
  // A reader for another thread; throws std::runtime_error when no positional stream can be
  // made over the file.
  FastaReader(const FastaReader& other);
  FastaReader& operator=(const FastaReader&) = delete;
  ~FastaReader();

  // Copies the bases of [start, min(end, contig length)) into `buffer` in upper case (room for
  // end - start bytes, not terminated) and returns their number; 0 for an empty range; -1 for
  // an unknown contig (silently) or a range too long for the result (with a message). A seek or
  // read failure, or a file that ends before the contig (changed since it was opened), throws
  // std::runtime_error naming the file: bases that cannot be read are never taken for none.
  // So does a file that disagrees with its index, naming both and the fix: a line end among the
  // bytes read where the index puts a base or the reverse, or, at the first read of a contig by
  // any copy of the reader, its header, first or last line elsewhere than the index says.
  // A printable character that is no IUPAC nucleotide code and no digit (a mask such as 'X', a gap
  // such as '-') comes back as 'N', as bcftools reads it. Any other byte among the bases (a space,
  // a NUL, a digit) throws std::runtime_error naming the file, the contig and its 1-based position.
  int fetch(const char* contig, uint32_t start, uint32_t end, char* buffer);
  // As fetch(), but what reads as N comes back as stored (in upper case): the bytes over which
  // samtools takes a CRAM reference's MD5 and against which a CRAM's bases are coded.
  int fetchStored(const char* contig, uint32_t start, uint32_t end, char* buffer);

  // The number of bases of [start, min(end, contig length)) that fetch() hands out as N, counted
  // over the file's bytes without copying the bases out; -1 and failures as for fetch().
  int64_t countN(const char* contig, uint32_t start, uint32_t end);

  // Appends the reference contigs whose names `nameToIndex` does not hold yet, in .fai order;
  // their names point into the index.
  void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& nameToIndex) const;

  const std::string& getPath() const { return path; }
  const FastaIndex* getIndex() const { return index; }

 private:
  struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
  };

  void open(const std::string& fastaPath);
  // Refuses (as open() refuses) a file shorter than the contigs of its index, or one that goes
  // on with bases after the contig that lies last. No read per contig: a start costs the same
  // whatever the number of contigs.
  void checkFileSize();
  // At the first read of a contig through this reader or any copy: throws (as fetch() does)
  // unless its first base follows its own '>' line and its first and last lines are as the
  // index lays them out. A few small reads, once; an atomic load on every later fetch.
  void checkContig(const std::string& name, const FastaIndexEntry& e);
  // The bytes of bases [start, stop) of contig `name`, handed to consume(bytes, count, column of
  // bytes[0] in its line, misplaced) as they are read; consume sets *misplaced when the bytes
  // disagree with the index's line layout, which throws.
  template <typename Consume>
  void readBases(const std::string& name, const FastaIndexEntry& e, uint32_t start, uint32_t stop, Consume consume);
  // "FASTA index ... does not match FASTA file ...: <why>. ...", with the fix.
  std::string mismatchMessage(const std::string& why) const;
  // Places the stream at byte `first`, the base `start` of `contig`; throws when it cannot seek
  // there.
  void seekTo(const char* contig, uint32_t start, int64_t first);
  // Reads the file's bytes [first, last) of `contig` (base `start` at `first`) in large reads
  // and hands each read to consume(bytes, count); throws when it cannot seek, the read fails or
  // the file ends early.
  template <typename Consume>
  void readSpan(const char* contig, uint32_t start, int64_t first, int64_t last, Consume consume);
  int fetchBases(const char* contig, uint32_t start, uint32_t end, char* buffer, bool maskUnknown);
  [[noreturn]] void failUnreadable(const std::string& contig, uint64_t position, unsigned char byte) const;
  [[noreturn]] void failRead() const;
  [[noreturn]] void failTruncated(const char* contig) const;

  std::string path;                       // as given to the constructor
  std::string indexPath;                  // the .fai found for it
  const FastaIndex* index = nullptr;      // owned by the opened reader, shared by its copies
  std::unique_ptr<FastaIndex> ownIndex;   // set only in the opened reader
  // Per contig, in .fai order: checkContig() found it as the index says. Owned by the opened
  // reader, shared by its copies, so that each contig is checked once per run.
  std::unique_ptr<std::atomic<bool>[]> ownChecked;
  std::atomic<bool>* checked = nullptr;
  std::unique_ptr<FILE, FileCloser> file; // own buffered stream, or a copy's positional stream
  FILE* origin = nullptr;                 // the opened reader's stream; copies read through it
  bool isClone = false;
  bool positional = false;                // origin is a regular file: long spans use pread
  std::vector<char> scan;                 // fetch's and countN's reused read buffer
};
