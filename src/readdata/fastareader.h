// Random access to the bases of a FASTA reference through its existing .fai index.
#pragma once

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
  // Opens the FASTA file, checks its first lines and loads its index (path + ".fai", else the
  // extension replaced by ".fai"). Prints the cause and throws std::invalid_argument
  // ("Invalid input file") on failure.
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
  int fetch(const char* contig, uint32_t start, uint32_t end, char* buffer);

  // The number of N (either case) among the bases of [start, min(end, contig length)), counted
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
  // Refuses (as open() refuses) an index that does not describe the file as it is now: each
  // contig's first base right after its own '>' line, its first and last lines as the index
  // lays them out, and nothing but line ends after the contig that lies last. A few small
  // reads per contig; the lines in between are not read.
  void checkIndex(const std::string& indexPath);
  // Places the stream at byte `first`, the base `start` of `contig`; throws when it cannot seek
  // there.
  void seekTo(const char* contig, uint32_t start, int64_t first);
  // Reads the file's bytes [first, last) of `contig` (base `start` at `first`) in large reads
  // and hands each read to consume(bytes, count); throws when it cannot seek, the read fails or
  // the file ends early.
  template <typename Consume>
  void readSpan(const char* contig, uint32_t start, int64_t first, int64_t last, Consume consume);
  [[noreturn]] void failRead() const;
  [[noreturn]] void failTruncated(const char* contig) const;

  std::string path;                       // as given to the constructor
  const FastaIndex* index = nullptr;      // owned by the opened reader, shared by its copies
  std::unique_ptr<FastaIndex> ownIndex;   // set only in the opened reader
  std::unique_ptr<FILE, FileCloser> file; // own buffered stream, or a copy's positional stream
  FILE* origin = nullptr;                 // the opened reader's stream; copies read through it
  bool isClone = false;
  bool positional = false;                // origin is a regular file: long spans use pread
  std::vector<char> scan;                 // fetch's and countN's reused read buffer
};
