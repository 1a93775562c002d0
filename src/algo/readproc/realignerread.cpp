/*
 * Carries the new alignment of one read from candidate CIGAR to finished BAM record, and prints
 * reads and records for debugging. A caller fills newCigar and newStart, lets acceptRealignment()
 * judge them, has computeEditDistance() count the edits and then fetches the result from
 * getRecord(). An empty newCigar stands for the read's own alignment, and a newStart of -1 for its
 * own start. getRecord() keeps the record it builds, so later changes to these fields show only
 * after acceptRealignment() has dropped it.
 */
#include "algo/readproc/realignerread.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/editdistance.h"
#include "readdata/read.h"

namespace {

bool isClip(uint32_t word) {
  const uint32_t op = bam_cigar_op(word);
  return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD;
}

const char kCigarLetters[] = "MIDNSHP=XB";

}  // namespace

AlignedRead::AlignedRead(const Read* read, int32_t leadingClip, int32_t trailingClip)
    : read(read),
      bases(read->bases()),
      quals(read->quals()),
      leadingClip(leadingClip),
      trailingClip(trailingClip),
      mappingQuality(read->mapq) {}

// A record handed out with detach is no longer held here and is the caller's to free.
AlignedRead::~AlignedRead() {
  if (record) bam_record_free(record);
}

// Copies what lies between the clips at either end: 5S90M5S gives 90M.
void AlignedRead::copyUnclippedCigar() {
  newCigar.clear();
  int k = 0;
  while (k < read->nCigar && isClip(read->cigarWord(k))) ++k;
  for (; k < read->nCigar && !isClip(read->cigarWord(k)); ++k) newCigar.push_back(read->cigarWord(k));
}

// `cigar` describes the unclipped bases alone, and the read's own clips are put back around it:
// 40M2D55M for a read of 5S95M becomes 5S40M2D55M. The result is built aside, so `cigar` may be
// newCigar itself.
void AlignedRead::setCigar(const std::vector<uint32_t>& cigar) {
  if (leadingClip + trailingClip == 0) {
    newCigar = cigar;
    return;
  }
  std::vector<uint32_t> out;
  int k = 0;
  for (; k < read->nCigar && isClip(read->cigarWord(k)); ++k) out.push_back(read->cigarWord(k));
  out.insert(out.end(), cigar.begin(), cigar.end());
  while (k < read->nCigar && !isClip(read->cigarWord(k))) ++k;
  for (; k < read->nCigar && isClip(read->cigarWord(k)); ++k) out.push_back(read->cigarWord(k));
  newCigar.swap(out);
}

// Returns false for an empty or unchanged CIGAR, whatever newStart says, and for a move beyond
// maxMove. A refusal leaves newCigar in place, and getRecord() would still use it.
bool AlignedRead::acceptRealignment(int32_t maxMove) {
  if (record) {
    bam_record_free(record);
    record = nullptr;
  }
  if (newCigar.empty()) return false;
  if (static_cast<int32_t>(newCigar.size()) == read->nCigar) {
    bool same = true;
    for (int k = 0; k < read->nCigar && same; ++k) same = newCigar[k] == read->cigarWord(k);
    if (same) return false;
  }
  if (newStart == -1) {
    newStart = static_cast<int32_t>(read->pos);
    return true;
  }
  const int64_t start = read->pos;
  // Both limits are included: a start of 1000 with maxMove 200 allows 800 to 1200.
  return start - maxMove <= newStart && newStart <= start + maxMove;
}

// W holds reference bases from position S on. j runs along the read and k along W: a start of 1050
// with S at 1000 begins at k = 50. Mismatched, inserted and inner deleted bases each count one, so
// 50M3I47M with one mismatch gives 4.
void AlignedRead::computeEditDistance(const std::string& W, uint32_t S) {
  if (newCigar.empty()) return;
  int64_t j = 0;
  int64_t k = static_cast<int64_t>(newStart != -1 ? static_cast<uint32_t>(newStart) : read->pos) - S;
  int32_t edits = 0;
  const size_t last = newCigar.size() - 1;
  for (size_t e = 0; e < newCigar.size(); ++e) {
    const uint32_t op = bam_cigar_op(newCigar[e]);
    const int64_t n = bam_cigar_oplen(newCigar[e]);
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        for (int64_t i = 0; i < n; ++i) {
          const int64_t w = k + i;
          // Outside W the reference reads as N, so any other base there counts as an edit. k is
          // negative when the read starts before S.
          const char ref = w >= 0 && w < static_cast<int64_t>(W.size()) ? W[w] : 'N';
          // A CIGAR never names more bases than the read holds here, but stay inside it anyway.
          if (j + i < read->length && bases[j + i] != ref) ++edits;
        }
        k += n;
        j += n;
        break;
      case BAM_CDEL:
        // A deletion at either end of the CIGAR adds no edits, though it still moves k.
        if (e != 0 && e != last) edits += static_cast<int32_t>(n);
        k += n;
        break;
      case BAM_CINS:
        edits += static_cast<int32_t>(n);
        j += n;
        break;
      case BAM_CSOFT_CLIP:
        j += n;
        break;
      default:
        break;
    }
  }
  editDistance = edits;
}

// Builds the record on first use and returns the same one afterwards. Without detach it stays
// owned here, and the pointer holds until acceptRealignment() or the destructor frees it; with
// detach the next call builds a new one.
BamRecord* AlignedRead::getRecord(bool detach) {
  if (!record) {
    BamRecord in{};
    read->writeTo(&in);
    auto* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    if (!r) {
      std::free(in.data);
      throw std::bad_alloc();
    }
    if (newCigar.empty()) {
      *r = in;
      r->dataCap = in.dataLen;
    } else {
      const size_t nameLen = in.qnameLen;
      const size_t oldCigarLen = 4 * static_cast<size_t>(in.nCigar);
      // The data block holds the name, the CIGAR at 4 bytes per operation, then bases, qualities
      // and tags. Only the CIGAR changes size: 216 bytes with a 12-byte name and one operation
      // leave a tail of 200, and three operations make 224.
      const size_t tailLen = static_cast<size_t>(in.dataLen) - nameLen - oldCigarLen;
      const size_t len = nameLen + 4 * newCigar.size() + tailLen;
      auto* data = static_cast<uint8_t*>(std::malloc(len ? len : 1));
      if (!data) {
        std::free(in.data);
        std::free(r);
        throw std::bad_alloc();
      }
      std::memcpy(data, in.data, nameLen);
      std::memcpy(data + nameLen, newCigar.data(), 4 * newCigar.size());
      std::memcpy(data + nameLen + 4 * newCigar.size(), in.data + nameLen + oldCigarLen, tailLen);
      std::free(in.data);
      *r = in;
      r->data = data;
      r->dataLen = r->dataCap = static_cast<int32_t>(len);
      r->nCigar = static_cast<uint16_t>(newCigar.size());
      if (newStart != -1) {
        r->pos = newStart;
        // The end is computed from the CIGAR inside the record, so data and nCigar must already be
        // the new ones.
        r->bin = bam_reg2bin(static_cast<uint32_t>(newStart), bam_end_position(r, bam_cigar(r)));
      }
      if (mappingQuality != -1) r->qual = static_cast<uint8_t>(mappingQuality & 0xFF);
      bam_set_edit_distance(r, editDistance);
    }
    record = r;
  }
  BamRecord* out = record;
  if (detach) record = nullptr;
  return out;
}

void AlignedRead::print(FILE* out) const {
  fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t",
          (newStart != -1 ? newStart : static_cast<int32_t>(read->pos)) + 1, mismatchScore, alignedScore,
          mappingQuality);
  fprintf(out, "%s\t", read->name);
  fwrite(bases, 1, static_cast<size_t>(read->length), out);
  fputc('\t', out);
  for (int i = 0; i < read->length; ++i) fputc(quals[i] + 33, out);
  fputc('\t', out);
  if (!newCigar.empty()) {
    printCigar(out, static_cast<int>(newCigar.size()), newCigar.data());
  } else {
    // printCigar() needs a contiguous array, so the words are gathered one by one first.
    std::vector<uint32_t> words(static_cast<size_t>(read->nCigar));
    for (int k = 0; k < read->nCigar; ++k) words[k] = read->cigarWord(k);
    printCigar(out, read->nCigar, words.data());
  }
  fputc('\n', out);
}

void printCigar(FILE* out, int count, const uint32_t* cigar) {
  fputs(count == 0 ? "*" : cigarToString(count, cigar).c_str(), out);
}

// Positions are printed 1-based, so an unset one of -1 shows as 0; qualities get 33 added to
// become printable, 30 showing as '?'.
void printBamRecord(FILE* out, const BamRecord* r, bool withAux) {
  fprintf(out, "%s\t%d\t%d\t%d\t%d\t", bam_qname(r), r->flag, r->tid, r->pos + 1, r->qual);
  printCigar(out, r->nCigar, bam_cigar(r));
  fputc('\t', out);
  if (r->mtid == r->tid) fputc('=', out);
  else fprintf(out, "%d", r->mtid);
  fprintf(out, "\t%d\t%d\t", r->mpos + 1, r->isize);
  std::string seq(static_cast<size_t>(r->seqLen), ' ');
  bam_decode_seq(r, &seq[0], false);
  fwrite(seq.data(), 1, seq.size(), out);
  fputc('\t', out);
  const uint8_t* q = bam_quals(r);
  for (int i = 0; i < r->seqLen; ++i) fputc(q[i] + 33, out);
  if (withAux) {
    std::vector<const uint8_t*> tags;
    bam_aux_list(r, tags);
    char buf[4096];
    for (const uint8_t* t : tags) {
      bam_aux_format(buf, sizeof buf, t);
      fprintf(out, "\t%s", buf);
    }
    fflush(out);
  }
}

void printReadRecord(FILE* out, const Read* read) {
  BamRecord r{};
  read->writeTo(&r);
  printBamRecord(out, &r, false);
  // Only the data block was allocated; the record itself lives on the stack and must not go to
  // bam_record_free().
  std::free(r.data);
}
