// Reads as every algorithm sees them: a non-owning view of one alignment (`Read`), the read that
// owns a private copy of its BAM record (`BAMRead`), the CIGAR walks that map reference windows
// to read offsets, and the routines that pull mate pairs out of a list of reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <typeinfo>

#include "readdata/bamrecord.h"
#include "readdata/intervallist.h"

struct ReadGroupInfo;

// Insertion and deletion qualities of reads that carry no BI/BD values of their own: 'N' is
// quality 45 in the Phred+33 text of those tags. Constant and shared by every thread; a read of
// the base class reports it only for its first kDefaultIndelQualsLength bases, so reads that can
// be longer provide their own (BAMRead does).
constexpr size_t kDefaultIndelQualsLength = 4096;
extern const std::array<char, kDefaultIndelQualsLength> defaultIndelQuals;

// Class bits of `Read::readClass`. 0x4 and 0x8 exclude each other.
enum : uint8_t {
  kReadClassMateOtherContig = 0x1,  // paired, mate mapped, mate on another reference
  kReadClassMapq255 = 0x4,
  kReadClassMapq0 = 0x8,
};

// Block kinds of AlignmentIterator::opMask / opKind / prevKind / nextKind.
enum : uint32_t {
  kAlignKindMatch = 1,            // M, = and X
  kAlignKindInsert = 2,           // I
  kAlignKindDelete = 4,           // D
  kAlignKindSoftClip = 16,        // S
  kAlignKindOther = 0x80000000u,  // N, H, P or B, reported only as nextKind (their kind is 0)
};

// Position in a walk of a read's CIGAR over a reference window, block by block. A block is one
// CIGAR operation, cut to the window.
struct AlignmentIterator {
  uint32_t blockStart;  // reference start of the current block
  uint32_t refPos;      // reference position after it
  uint32_t winStart;    // window [winStart, winEnd), already cut to the read
  uint32_t winEnd;
  uint32_t blockReadStart;  // read offset of the block's start
  uint32_t readPos;         // read offset after it
  uint32_t cigarIndex;      // next operation to read
  uint32_t opMask;          // operation kinds that form blocks
  uint32_t opKind;          // kind of the operation just read
  uint32_t prevKind;        // kind of the operation before the block (its own when cut)
  uint32_t nextKind;        // kind of the operation after the block (its own when cut)
};

// A view of one alignment. It owns nothing: every pointer leads into storage that a subclass or
// the caller keeps alive. Positions are 0-based; `end` is exclusive.
class Read {
 public:
  Read() = default;
  virtual ~Read() = default;

  // Base letters over "=ACMGRSVTWYHKDBN" in reference orientation, `length` of them, not
  // NUL-terminated. The base class returns `basesPtr`; BAMRead decodes on first request.
  virtual const char* bases() const;
  // `length` Phred values (no offset); writable, recalibration rewrites them in place.
  virtual uint8_t* quals() const;
  // False for a read stored without qualities (QUAL '*': the first byte is 0xFF) and for a read
  // without bases; such a read has no qualities to count, recalibrate or derive from.
  bool hasQuals() const { return length > 0 && quals()[0] != 0xFF; }
  // Insertion / deletion qualities as Phred+33 characters, at least `length` of them for reads
  // that carry their own. The base class returns defaultIndelQuals, which must never be written.
  virtual char* insertionQuals() const;
  virtual char* deletionQuals() const;
  // Sample number of the read's read group, -1 when unknown. Inputs of several samples may
  // reuse read names, so mates are two reads of one name within one sample.
  virtual int32_t sampleIndex() const { return -1; }
  // Gives the read writable insertion and deletion qualities of its own; nothing in the base.
  virtual void addIndelQualTags();
  // Writes the read into `record`, reusing its buffer when large enough. The base writes a
  // record without aux tags from the fields (`bases()` and `quals()` must be set) and throws
  // std::runtime_error for a name that a BAM record cannot hold (over 254 characters).
  virtual void writeTo(BamRecord* record) const;
  // Points the view into `record`, which must outlive it; `basesPtr` becomes null.
  virtual void setFrom(const BamRecord* record);

  // Read offsets [soff, eoff) of the part aligned to the reference interval [start, end); false
  // when the read does not overlap it. Offsets never exceed `length`, also for a read whose
  // CIGAR covers more bases than it holds (a record without stored bases).
  bool getAlignment(Locus start, Locus end, int& soff, int& eoff) const;
  // Walks the CIGAR block by block inside [start, end); each nextAlignmentBlock that returns
  // true leaves one block in `it`. Read offsets follow the CIGAR, so a caller indexing bases
  // with them must know that the CIGAR agrees with `length`.
  void initAlignmentIterator(AlignmentIterator& it, Locus start, Locus end, uint32_t opMask) const;
  bool nextAlignmentBlock(AlignmentIterator& it) const;
  // Numbers of bases of quality >= threshold in the leading and the trailing soft clip.
  void countClippedHighQual(int& leading, int& trailing, uint8_t threshold) const;
  // CIGAR text such as "3S47M"; empty (not "*") without CIGAR.
  std::string cigarString() const;
  // CIGAR word k. The words follow the read name inside the record and are often not 4-byte
  // aligned, so `cigar[k]` is an unaligned load; this reads them safely at the same cost.
  uint32_t cigarWord(int k) const {
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const char*>(cigar) + 4 * static_cast<size_t>(k), 4);
    return w;
  }

  // Exclusive end of the stretch the read is placed over, as the index files it (bam_index_end):
  // one base for an unmapped read, whatever CIGAR it keeps. `end` stays the CIGAR's end, which
  // is where the bases lie for whoever walks them. A read without a position (`pos` -1) ends
  // at 0, before every window.
  uint64_t placedEnd() const {
    return static_cast<uint64_t>(bam_index_end(flag, static_cast<int32_t>(pos), int64_t(end)));
  }

  // A read is excluded by a mask when ((readClass << 16) | flag) & mask is not 0: the low 16
  // bits are flag bits, 0x10000 / 0x40000 / 0x80000 select the class bits.
  bool excludedBy(int mask) const {
    return ((static_cast<uint32_t>(readClass) << 16 | flag) & static_cast<uint32_t>(mask)) != 0;
  }

  // Each moves pairs of reads of one name from `from` to the end of `to` (the earlier read
  // first); unmatched reads stay in `from` in their order.
  // Pairs whose reads each have a mate starting before their own end.
  static void extractOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to);
  // Paired reads (flag 0x1) whose second read starts before the first one ends.
  static void extractOverlappingMates(std::list<Read*>& from, std::list<Read*>& to);
  // Paired reads that `mask` does not exclude.
  static void extractMatePairs(std::list<Read*>& from, std::list<Read*>& to, int mask);

  const char* name = nullptr;              // NUL-terminated
  mutable const char* basesPtr = nullptr;  // what bases() returns; null until produced
  uint8_t* qualsPtr = nullptr;             // what quals() returns
  int32_t length = 0;                      // number of bases
  uint8_t mapq = 0;
  uint8_t readClass = 0;  // kReadClass* bits, recomputed by setFrom
  uint16_t flag = 0;
  int32_t tid = -1;  // in the read cache: index of the merged contig list
  Locus pos = 0;
  Locus end = 0;  // bam_end_position, or pos + 1 without CIGAR
  int32_t mtid = -1;
  int32_t mpos = -1;
  int32_t isize = 0;
  const uint32_t* cigar = nullptr;  // nCigar words in the BamRecord encoding; see cigarWord
  int32_t nCigar = 0;
};

// The read the read cache makes for every record it loads. It owns a copy of the record, so it
// stays valid after the file handle moves on; the view points into that copy. The record's
// buffer always has room for `length` bytes after its used data, where bases() decodes.
class BAMRead : public Read {
 public:
  // Copies `source` (a record that passed the reader's layout checks). With addIndelTags the
  // copy gets BI and BD texts of `length` 'N' characters where the source has none usable, so
  // that recalibration can rewrite them in place. Throws std::bad_alloc when memory runs out.
  BAMRead(const BamRecord* source, ReadGroupInfo* readGroup, bool addIndelTags);
  ~BAMRead() override;
  BAMRead(const BAMRead&) = delete;
  BAMRead& operator=(const BAMRead&) = delete;

  const char* bases() const override;
  // A usable BI / BD tag is a 'Z' text of at least `length` characters; a read without one
  // reports 'N' for every base.
  char* insertionQuals() const override;
  char* deletionQuals() const override;
  // Makes both tags usable in the record, appending 'N' texts where needed (an unusable tag of
  // the same name is replaced). Pointers taken from the view before are invalid afterwards;
  // the view's tid, mtid, flag and readClass are kept.
  void addIndelQualTags() override;
  // Writes the owned record with the view's tid, mtid and flag and without its PG tag.
  void writeTo(BamRecord* out) const override;
  int32_t sampleIndex() const override;

  ReadGroupInfo* readGroup = nullptr;  // not owned; may be null
  BamRecord record{};                  // data owned (malloc family)
  mutable uint32_t biOffset = 0;       // offset in record.data of the BI text; 0 until located
  mutable uint32_t bdOffset = 0;       // the same for BD

 private:
  char* indelQuals(const char* tag, uint32_t& offset) const;
};

// `read` as a BAMRead, or null when it is none (or null). Callers ask per read: the exact type
// is tried first, because a failed dynamic_cast walks the class hierarchy comparing type names.
inline const BAMRead* asBAMRead(const Read* read) {
  if (!read) return nullptr;
  if (&typeid(*read) == &typeid(BAMRead)) return static_cast<const BAMRead*>(read);
  return dynamic_cast<const BAMRead*>(read);
}

// Hash of a read name: h = h * 131 + c over its characters (signed), 64-bit, from 0.
uint64_t readNameHash(const char* name);

// What makes two reads mates: one name within one sample (see Read::sampleIndex).
struct MateKey {
  int32_t sample;
  const char* name;  // NUL-terminated; not owned
  explicit MateKey(const Read& r) : sample(r.sampleIndex()), name(r.name) {}
};
// Hashes the name eight bytes a step: most names share a long instrument prefix, and a
// multiply per byte would cost more than the whole lookup.
struct MateKeyHash {
  size_t operator()(const MateKey& k) const;
};
struct MateKeyEqual {
  bool operator()(const MateKey& a, const MateKey& b) const {
    return a.sample == b.sample && std::strcmp(a.name, b.name) == 0;
  }
};

// CIGAR text of `count` words.
std::string cigarToString(int count, const uint32_t* words);
