// SVVcfWriter: the structural-variant VCF. Plain VCF 4.1 text, records in the order the caller's
// phases write them (neither sorted nor compressed), the tumour column first and an optional
// empty normal column. Three record forms: imprecise interval calls (DEL, DUP, INV, FUS), the two
// lines of a breakend pair (BND) and insertions (INS).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/onco/svtypes.h"

class FastaReader;

extern const char* const kSVTypeDEL;
extern const char* const kSVTypeINV;
extern const char* const kSVTypeDUP;
extern const char* const kSVTypeFUS;
extern const char* const kSVTypeBND;
extern const char* const kSVTypeINS;

// The fixed header up to and including the "#CHROM ... FORMAT" columns (no line end), with the
// AD, q30 and contig declarations that the records need.
std::string svVcfHeaderText(const std::vector<Contig>& contigs);

// QUAL of a score (already floored at 0) and the FILTER for a threshold: PASS when QUAL reaches
// the rounded threshold, else "q" and that threshold.
int32_t svQual(double score);
std::string svFilter(double score, double threshold);

class SVVcfWriter {
 public:
  // Creates the file; std::runtime_error naming it when it cannot be created.
  explicit SVVcfWriter(const std::string& path);
  // Closes without reporting; use close() on the normal path.
  ~SVVcfWriter();
  SVVcfWriter(const SVVcfWriter&) = delete;
  SVVcfWriter& operator=(const SVVcfWriter&) = delete;

  // Takes REF from this FASTA file: the reference base at each record's POS. Without it (or
  // where the reference has no such position) REF is the base the caller passes.
  // std::invalid_argument when the file cannot be opened.
  void useReference(const std::string& fastaPath);

  // The header and the sample columns; `normal` null: no normal column in the whole file.
  void writeHeader(const char* tumor, const char* normal, const std::vector<Contig>& contigs);

  // Imprecise call from min(a, b) to max(a, b) + 1 (QUAL 100, PASS); counts it in svCount.
  void writeImpreciseSV(const char* type, const std::string& contig, int32_t a, int32_t b, int32_t& svCount,
                        char refBase);
  // Deletion (q > p) or duplication between the two breakpoints, junction shifted by d; nothing
  // outside [minSize, maxSize].
  void writeDelDupCall(const std::string& contig, int32_t p, int32_t q, int32_t d, int32_t& svCount, int32_t minSize,
                       int32_t maxSize, char refBase);
  void writeInversionCandidates(const std::vector<RealignCandidate>& list, const char* type, int32_t& svCount,
                                int32_t minSize, int32_t maxSize);
  void writeDelDupCandidates(const std::vector<RealignCandidate>& list, int32_t& svCount, int32_t minSize,
                             int32_t maxSize);
  // The two records of one breakend pair. leftClip1: the first end's breakpoint is clipped on the
  // left; rightClip2: the second end's is clipped on the right.
  void writeBreakendPair(bool leftClip1, bool rightClip2, const std::string& seq1, const std::string& seq2,
                         const std::string& contig1, const std::string& contig2, int32_t pos1, int32_t pos2,
                         char base1, char base2, int32_t reads1, int32_t depth1, int32_t reads2, int32_t depth2,
                         double score, double threshold);
  // One insertion record numbered by insertionCount, which it increments.
  void writeInsertion(char alleleBase, const std::string& contig, int32_t pos, char refBase, int32_t reads1,
                      int32_t depth1, int32_t reads2, int32_t depth2, int32_t& insertionCount, double score,
                      double threshold);
  // Appends one record line as is (for phases that format their own records).
  void writeLine(const char* text, size_t length);

  // Whether the records carry the empty normal column, and its text for GT and GT:AD records.
  bool normalColumn() const { return normal_; }
  const char* normalSuffixGT() const { return normal_ ? "\t./." : ""; }
  const char* normalSuffixAD() const { return normal_ ? "\t./.:.,." : ""; }

  // Flushes and closes; std::runtime_error naming the file when anything failed.
  void close();
  const std::string& path() const { return path_; }

 private:
  void emit(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The reference base at 1-based `pos` of `contig`, else `fallback`.
  char refBase(const std::string& contig, int32_t pos, char fallback);
  [[noreturn]] void failed(int error);

  std::string path_;
  FILE* file_ = nullptr;
  bool normal_ = false;
  std::unique_ptr<FastaReader> reference_;
  std::mutex referenceMutex_;  // a reader holds one stream position
};
