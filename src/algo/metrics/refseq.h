// The RefSeq gene table (UCSC refGene layout, 16 tab-separated columns) that depth of coverage
// uses to credit intervals to genes. Only coding transcripts whose two CDS ends are complete or
// incomplete are kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class RefSeq {
 public:
  enum CdsStat { kNone = 0, kUnk = 1, kIncmpl = 2, kCmpl = 3 };

  struct Gene;
  struct Transcript {
    std::string contig;
    int32_t txStart = 0, txEnd = 0, cdsStart = 0, cdsEnd = 0, exonCount = 0;
    std::vector<int32_t> exonStarts, exonEnds, exonFrames;
    CdsStat cdsStartStat = kNone, cdsEndStat = kNone;
    Gene* gene = nullptr;
  };
  struct Gene {
    int32_t index = -1;
    std::string name;
    std::vector<Transcript*> transcripts;
  };

  // Reads the table; false after printing the cause to standard error. Every number is checked
  // (exonCount at least 1, no end before its start), and a
  // malformed line fails the load: a gene silently dropped would vanish from the report.
  bool load(const std::string& path);
  // The cause of the last failed load: "<file>:<line>: <cause>", or the open / read failure.
  const std::string& error() const { return error_; }
  // Transcripts of `contig` whose span and one of whose exons overlap [start, end), in file order.
  bool overlappingTranscripts(const std::string& contig, int32_t start, int32_t end,
                              std::vector<const Transcript*>& out) const;
  // The genes of those transcripts, each once, in order of first transcript.
  bool overlappingGenes(const std::string& contig, int32_t start, int32_t end, std::vector<const Gene*>& out) const;
  const std::vector<Gene*>& genes() const { return geneList_; }

 private:
  std::vector<std::unique_ptr<Transcript>> transcripts_;
  std::map<std::string, std::vector<Transcript*>> byContig_;
  std::map<std::string, Gene> byName_;
  std::vector<Gene*> geneList_;
  std::string error_;
};
