// The Smith-Waterman aligners of the assembly layer.
//
// SWPairwiseAlignment aligns one read (a read clip, a haplotype or a dangling graph path) against
// one reference (a reference window or a haplotype) with affine gaps and returns a CIGAR, the
// reference offset where the alignment starts and the score and coordinates of its end cell. It is
// semi-global: the end cell is taken on the last column and the last row of the matrix, and there
// is no floor at zero, so read ends are clipped only where they overhang the reference.
//
// Who calls whom: CigarUtils::alignToReference aligns each assembled haplotype through the prefix
// aligner (swprefix.h), which strips the common prefix and suffix and aligns the middle with the
// alternate-path aligner; CigarUtils::alignToReferenceWithOverhang aligns a sorted batch of
// haplotypes through alignInBatch, which reuses the rows of the prefix shared with the previous
// haplotype and of the suffix shared with the next one; read realignment and dangling-end
// recovery call align directly.
//
// Matrix convention of align: rows are reference positions 0..n, columns read positions 0..m; a
// vertical step consumes a reference base (D), a horizontal one a read base (I), a diagonal one
// both (M). The batch work areas are transposed: one row per haplotype position, one column per
// reference position.
#pragma once

#include <cstdint>

#include "algo/assembler/cigar.h"

struct CpuFeatures;

struct SWParameters {
  int32_t match;
  int32_t mismatch;
  int32_t gapOpen;    // negative: a gap of length k costs gapOpen + (k - 1) * gapExtend
  int32_t gapExtend;  // negative
};

inline constexpr SWParameters defaultSWParameters{200, -150, -260, -11};
// Both sequences of a haplotype-to-window alignment are padded with this on each side, so that
// neither is empty and the haplotype's ends align inside the padded window.
inline constexpr char swPadding[] = "NNNNNNNNNN";
inline constexpr int swPaddingLength = 10;

// Where the read may overhang the reference and how the overhang is reported.
enum OverhangStrategy : int {
  SOFTCLIP = 0,                   // as S elements; the offset is the first aligned reference index
  OVERHANG_AS_INDEL = 1,          // one leading D or I; the alignment ends in the corner; offset 0
  LEADING_OVERHANG_AS_INDEL = 2,  // one leading D or I; the read ends in its last column; offset 0
  OVERHANG_IGNORED = 3,           // counted into the outer M elements; the offset may be negative
};

struct SWAlignmentResult {
  Cigar* cigar = nullptr;  // the caller's, empty; the aligner appends to it
  int32_t alignmentOffset = -1;
  int32_t maxScore = 0;
  int32_t refEnd = -1;   // end cell row
  int32_t readEnd = -1;  // end cell column
  bool kernelFlag = false;
  bool weakAlterPath = false;
  bool alterPath = false;       // the alternate-path traceback crossed a marked cell
  bool ambiguousIndel = false;  // the prefix aligner found an indel whose placement is ambiguous

  explicit SWAlignmentResult(Cigar* c = nullptr) : cigar(c) {}
};

// The caller-owned work areas of alignInBatch, carved out of one block by
// CigarUtils::allocSWBuffers in this order. Every matrix holds `cols` rows (haplotype positions
// 0..m) of `rows` cells (reference positions 0..n), row after row; the lists hold
// span = max(rows, cols) entries.
struct SWBatchWorkAreas {
  int32_t rows = 0;  // padded reference length + 1: the row stride of every matrix
  int32_t cols = 0;  // padded longest haplotype length + 1
  int32_t* fwdH = nullptr;       // forward scores
  int32_t* fwdE = nullptr;       // forward insertion state; row 0 is -2^30
  int32_t* fwdTrace = nullptr;   // forward backtrack: 0 diagonal, +k deletion, -k insertion
  int32_t* colList0 = nullptr;   // span: columns with an optimal state in one row below the join
  int32_t* fwdELen = nullptr;    // forward insertion length
  int32_t* joinLen = nullptr;    // two rolling rows of insertion lengths below the join
  int32_t* bwdH = nullptr;       // backward scores: best continuation to the last row or column
  int32_t* bwdDel = nullptr;     // backward deletion state
  int32_t* bwdE = nullptr;       // backward insertion state
  int32_t* joinColumn = nullptr; // per row below the join: the last-column cell is optimal
  int32_t* spare = nullptr;      // twelve rows of scratch of the vector fills
  int32_t* joinTrace = nullptr;  // backtrack entries of the optimal cells below the join
  int32_t* colList1 = nullptr;   // span: the other row's column list
  int32_t* seeds = nullptr;      // span: candidate columns of a row
  uint8_t* marker = nullptr;     // two rolling rows of state flags; zero between calls
  char* paddedRef = nullptr;     // rows - 1 characters
  char* paddedAlt = nullptr;     // cols - 1 characters
};

namespace SMITHWATERMAN {

// Whether the aligners' fills may run in AVX2 lanes on a processor with these features, and on
// this one (probed once).
bool avx2Fill_with(const CpuFeatures& features);
bool avx2Fill();
// Whether those AVX2 fills may widen to AVX-512 lanes.
bool avx512Fill_with(const CpuFeatures& features);
bool avx512Fill();

class SmithWaterman {
 public:
  virtual ~SmithWaterman() = default;
  // Aligns read against reference and appends the CIGAR to *result.cigar. Throws
  // std::runtime_error for an empty reference ("strlen(reference) == 0", checked first) or read
  // ("strlen(read) == 0") and for sequences whose matrices or scores would not fit; the result is
  // untouched then.
  virtual void align(SWAlignmentResult& result, const char* reference, int32_t refLength,
                     const char* read, int32_t readLength, const SWParameters& parameters) = 0;
};

class SWPairwiseAlignment : public SmithWaterman {
 public:
  explicit SWPairwiseAlignment(int strategy = SOFTCLIP) : overhangStrategy(strategy) {}
  ~SWPairwiseAlignment() override;
  SWPairwiseAlignment(const SWPairwiseAlignment&) = delete;
  SWPairwiseAlignment& operator=(const SWPairwiseAlignment&) = delete;

  // The default fill: eight columns at a time in AVX2 lanes (useAvx2), else four in 128-bit
  // lanes (SSE2 only).
  void align(SWAlignmentResult& result, const char* reference, int32_t refLength, const char* read,
             int32_t readLength, const SWParameters& parameters) override;
  // The same alignment with a plain scalar fill; it writes the same matrices and exists to check
  // the vector fill.
  void alignScalar(SWAlignmentResult& result, const char* reference, int32_t refLength,
                   const char* read, int32_t readLength, const SWParameters& parameters);

  // One SOFTCLIP alignment of a sorted batch (see CigarUtils::alignToReferenceWithOverhang): the
  // forward rows 1..fwdValid in the work areas already hold this haplotype's values and are not
  // recomputed. fwdEnd, bwdValid and bwdRows describe the suffix shared with the next haplotype
  // (fwdEnd + bwdRows = readLength when bwdRows >= 3, else fwdEnd = readLength). Writes only the
  // CIGAR, alignmentOffset and maxScore. Throws std::runtime_error for another strategy ("Should
  // not use overhand_strategy other than SOFTCLIP", before anything else), for empty sequences,
  // for work areas too small for the pair and for inconsistent row counts.
  void alignInBatch(SWAlignmentResult& result, const char* reference, int32_t refLength,
                    const char* read, int32_t readLength, const SWParameters& parameters,
                    const SWBatchWorkAreas& areas, int32_t fwdValid, int32_t fwdEnd,
                    int32_t bwdValid, int32_t bwdRows);

  // Capacity of the reusable working buffer of align, in 32-bit cells.
  int64_t scratchCapacity() const { return scratchCapacity_; }

  int overhangStrategy;
  // align and alignInBatch fill their rows in AVX2 lanes when set (align then leaves out the
  // columns past the read); the results are the same. Tests clear it to drive the other fills.
  bool useAvx2 = avx2Fill();
  // With useAvx2, the rows run in AVX-512 lanes when set; the results are the same.
  bool useAvx512 = avx512Fill();

 private:
  template <bool kVector>
  void alignDefault(SWAlignmentResult& result, const char* reference, int32_t refLength,
                    const char* read, int32_t readLength, const SWParameters& parameters);

  int32_t* scratch_ = nullptr;
  int64_t scratchCapacity_ = 0;
};

}  // namespace SMITHWATERMAN
