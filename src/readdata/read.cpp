#include "readdata/read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "readdata/mergedheader.h"

namespace {

constexpr std::array<char, kDefaultIndelQualsLength> makeDefaultIndelQuals() {
  std::array<char, kDefaultIndelQualsLength> a{};
  for (char& c : a) c = 'N';
  return a;
}

// Block kind of a CIGAR operation; operations past B (not valid BAM) have kind 0 and consume
// nothing.
constexpr uint32_t kOpKind[16] = {kAlignKindMatch,
                                  kAlignKindInsert,
                                  kAlignKindDelete,
                                  0,
                                  kAlignKindSoftClip,
                                  0,
                                  0,
                                  kAlignKindMatch,
                                  kAlignKindMatch,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};

// Kind of the operation after a block: the others are told apart from "no operation".
inline uint32_t nextKindOf(uint32_t op) {
  uint32_t k = kOpKind[op];
  return k ? k : kAlignKindOther;
}

inline bool consumesQuery(uint32_t op) { return op <= BAM_CBACK && bam_cigar_consumes_query(op); }
inline bool consumesRef(uint32_t op) { return op <= BAM_CBACK && bam_cigar_consumes_ref(op); }

// Lengths of the leading and trailing soft clips; hard clips are stepped over.
void softClipLengths(const Read& r, int64_t& leading, int64_t& trailing) {
  leading = trailing = 0;
  for (int k = 0; k < r.nCigar; ++k) {
    uint32_t w = r.cigarWord(k), op = bam_cigar_op(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    leading += bam_cigar_oplen(w);
  }
  for (int k = r.nCigar - 1; k >= 0; --k) {
    uint32_t w = r.cigarWord(k), op = bam_cigar_op(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    trailing += bam_cigar_oplen(w);
  }
}

// What a record holds under a BI or BD name. Only a text of at least `length` characters can
// be read and rewritten for every base without running into the next tag.
enum class IndelTag { kMissing, kUsable, kUnusable };

IndelTag findIndelTag(const BamRecord* r, const char* name, int32_t length, const uint8_t** type) {
  const uint8_t* t = bam_aux_find(r, name);
  *type = t;
  if (!t) return IndelTag::kMissing;
  if (*t != 'Z') return IndelTag::kUnusable;
  // bam_aux_find only returns tags lying wholly inside the record, so the text ends in a NUL
  // before dataLen; the bound is a second guard.
  const char* text = reinterpret_cast<const char*>(t + 1);
  size_t room = static_cast<size_t>(r->data + r->dataLen - (t + 1));
  return strnlen(text, room) >= static_cast<size_t>(length) ? IndelTag::kUsable
                                                            : IndelTag::kUnusable;
}

// Removes an unusable tag of that name from `r`; the tags after it move.
void dropUnusableIndelTag(BamRecord* r, const char* name, int32_t length) {
  const uint8_t* type;
  if (findIndelTag(r, name, length, &type) == IndelTag::kUnusable) {
    bam_aux_delete(r, type);
  }
}

// Offset of the text of a usable tag, 0 otherwise.
uint32_t usableIndelTagOffset(const BamRecord* r, const char* name, int32_t length) {
  const uint8_t* type;
  if (findIndelTag(r, name, length, &type) != IndelTag::kUsable) return 0;
  return static_cast<uint32_t>(type + 1 - r->data);
}

// Appends name, 'Z', `length` 'N' characters and a NUL; the caller has made the room
// (length + 4 bytes). Returns the offset of the text.
uint32_t appendDefaultIndelTag(BamRecord* r, const char* name, int32_t length) {
  uint8_t* p = r->data + r->dataLen;
  p[0] = static_cast<uint8_t>(name[0]);
  p[1] = static_cast<uint8_t>(name[1]);
  p[2] = 'Z';
  std::memset(p + 3, 'N', static_cast<size_t>(length));
  p[3 + length] = 0;
  r->dataLen += length + 4;
  r->auxLen += length + 4;
  return static_cast<uint32_t>(p + 3 - r->data);
}

// Buffer sizes are int32 in a record; a read too large for that cannot be held.
int32_t checkedCapacity(int64_t bytes) {
  if (bytes > INT32_MAX) throw std::bad_alloc();
  return static_cast<int32_t>(bytes);
}

using WaitingReads =
    std::unordered_map<MateKey, std::list<Read*>::iterator, MateKeyHash, MateKeyEqual>;

// Moves the waiting read and then `it` to the end of `to`.
void movePair(std::list<Read*>& from, std::list<Read*>& to, std::list<Read*>::iterator waiting,
              std::list<Read*>::iterator it) {
  to.splice(to.end(), from, waiting);
  to.splice(to.end(), from, it);
}

}  // namespace

const std::array<char, kDefaultIndelQualsLength> defaultIndelQuals = makeDefaultIndelQuals();

uint64_t readNameHash(const char* name) {
  uint64_t h = 0;
  for (const char* p = name; *p; ++p) {
    h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
  }
  return h;
}

size_t MateKeyHash::operator()(const MateKey& key) const {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const size_t n = std::strlen(key.name);
  uint64_t h = (n ^ uint64_t(uint32_t(key.sample)) << 32) * kMul;
  size_t i = 0;
  uint64_t w;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&w, key.name + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  w = 0;
  std::memcpy(&w, key.name + i, n - i);
  h = (h ^ w) * kMul;
  return static_cast<size_t>(h ^ (h >> 32));
}

std::string cigarToString(int count, const uint32_t* words) {
  static const char kLetters[] = "MIDNSHP=XB??????";
  std::string s;
  for (int k = 0; k < count; ++k) {
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const char*>(words) + 4 * static_cast<size_t>(k), 4);
    s += std::to_string(bam_cigar_oplen(w));
    s += kLetters[bam_cigar_op(w)];
  }
  return s;
}

// ---- Read ----

const char* Read::bases() const { return basesPtr; }

uint8_t* Read::quals() const { return qualsPtr; }

char* Read::insertionQuals() const { return const_cast<char*>(defaultIndelQuals.data()); }

char* Read::deletionQuals() const { return const_cast<char*>(defaultIndelQuals.data()); }

void Read::addIndelQualTags() {}

void Read::setFrom(const BamRecord* r) {
  tid = r->tid;
  pos = static_cast<Locus>(r->pos);
  mtid = r->mtid;
  mpos = r->mpos;
  isize = r->isize;
  mapq = r->qual;
  flag = r->flag;
  length = r->seqLen;
  nCigar = r->nCigar;
  name = bam_qname(r);
  cigar = bam_cigar(r);
  qualsPtr = bam_quals(r);
  basesPtr = nullptr;
  end = nCigar ? bam_end_position(r, cigar) : pos + 1;
  // The mate test uses the record's own numbering: the read cache translates tid and mtid only
  // after the view is set.
  uint8_t cls = 0;
  if ((flag & 0x1) && !(flag & 0x8) && mtid != tid) cls |= kReadClassMateOtherContig;
  if (mapq == 255) cls |= kReadClassMapq255;
  if (mapq == 0) cls |= kReadClassMapq0;
  readClass = cls;
}

void Read::writeTo(BamRecord* r) const {
  size_t nameLen = std::strlen(name);
  if (nameLen > 254) {
    throw std::runtime_error("Read name " + std::string(name) + " is longer than 254 characters");
  }
  if (bam_record_build(r, name, nameLen, flag, tid, static_cast<int32_t>(pos), end, mapq,
                       static_cast<uint16_t>(nCigar), cigar, mtid, mpos, isize, length, bases(),
                       quals(), 0, nullptr) != 0) {
    throw std::bad_alloc();
  }
}

bool Read::getAlignment(Locus start, Locus stop, int& soff, int& eoff) const {
  if (pos >= stop || end <= start) return false;
  int64_t d = std::max(start, pos) - pos;
  int64_t r = pos, q = 0;
  int k = 0;
  bool stopped = false;
  for (; k < nCigar; ++k) {
    uint32_t w = cigarWord(k), op = bam_cigar_op(w);
    int64_t len = bam_cigar_oplen(w);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
      if (len > d) {
        soff = static_cast<int>(std::min<int64_t>(q + d, length));
        stopped = true;
        break;
      }
      d -= len;
      r += len;
      q += len;
    } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
      q += len;
    } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
      if (len > d) {
        soff = static_cast<int>(std::min<int64_t>(q, length));
        stopped = true;
        break;
      }
      d -= len;
      r += len;
    }
  }
  if (!stopped) soff = static_cast<int>(std::min<int64_t>(q + d, length));

  int64_t e = static_cast<int64_t>(std::min(stop, end)) - r;
  for (; k < nCigar; ++k) {
    uint32_t w = cigarWord(k), op = bam_cigar_op(w);
    int64_t len = bam_cigar_oplen(w);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
      if (e < len) {
        eoff = static_cast<int>(std::min<int64_t>(q + e, length));
        return true;
      }
      e -= len;
      q += len;
    } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
      q += len;
    } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
      if (e < len) {
        eoff = static_cast<int>(std::min<int64_t>(q, length));
        return true;
      }
      e -= len;
    }
  }
  eoff = static_cast<int>(std::clamp<int64_t>(q + e, 0, length));
  return true;
}

void Read::initAlignmentIterator(AlignmentIterator& it, Locus start, Locus stop,
                                 uint32_t opMask) const {
  it = AlignmentIterator{};
  it.winStart = std::max(pos, start);
  it.winEnd = std::min(end, stop);
  it.refPos = pos;
  it.readPos = 0;
  it.cigarIndex = 0;
  it.opKind = 0;
  it.opMask = opMask;
}

bool Read::nextAlignmentBlock(AlignmentIterator& it) const {
  const uint32_t n = static_cast<uint32_t>(std::max(nCigar, 0));
  while (it.cigarIndex < n && it.refPos <= it.winEnd) {
    it.blockStart = it.refPos;
    it.blockReadStart = it.readPos;
    it.prevKind = it.opKind;
    it.nextKind = 0;
    uint32_t w = cigarWord(static_cast<int>(it.cigarIndex++));
    uint32_t op = bam_cigar_op(w), len = bam_cigar_oplen(w);
    uint32_t kind = kOpKind[op];
    bool ref = consumesRef(op), query = consumesQuery(op);
    it.opKind = kind;
    if (ref) it.refPos += len;
    if (query) it.readPos += len;

    if (!(kind & it.opMask)) continue;
    // A block either reaches past the window start, or is an insertion or soft clip sitting
    // exactly at it.
    if (!(it.refPos > it.winStart || (it.refPos == it.winStart && !ref))) continue;

    if (ref && it.blockStart < it.winStart) {
      uint32_t cut = it.winStart - it.blockStart;
      it.blockStart = it.winStart;
      it.prevKind = kind;  // the block continues this operation
      if (query) it.blockReadStart += cut;
    }
    if (it.refPos > it.winEnd) {
      uint32_t over = it.refPos - it.winEnd;
      it.refPos = it.winEnd;
      if (query) it.readPos -= over;
      it.nextKind = kind;
      it.cigarIndex = n;
    } else if (it.cigarIndex < n) {
      it.nextKind = nextKindOf(bam_cigar_op(cigarWord(static_cast<int>(it.cigarIndex))));
    }
    // An operation of length 0 leaves an empty block; the walk goes on rather than ending.
    if (it.refPos > it.blockStart || it.readPos > it.blockReadStart) return true;
  }
  return false;
}

void Read::countClippedHighQual(int& leading, int& trailing, uint8_t threshold) const {
  int64_t lead, trail;
  softClipLengths(*this, lead, trail);
  // A CIGAR may name more bases than the read stores (a record without bases).
  const int64_t n = std::max(length, 0);
  lead = std::min(lead, n);
  trail = std::min(trail, n);
  const uint8_t* q = quals();
  leading = trailing = 0;
  for (int64_t i = 0; i < lead; ++i) leading += q[i] >= threshold;
  for (int64_t i = n - trail; i < n; ++i) trailing += q[i] >= threshold;
}

std::string Read::cigarString() const { return cigarToString(nCigar, cigar); }

void Read::extractOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to) {
  WaitingReads waiting(16);
  for (auto it = from.begin(); it != from.end();) {
    auto next = std::next(it);
    Read* r = *it;
    if (r->mpos != -1 && static_cast<int64_t>(r->mpos) < static_cast<int64_t>(r->end)) {
      // One hash per read: the read waits, or meets the mate that waited.
      auto [found, inserted] = waiting.try_emplace(MateKey(*r), it);
      if (!inserted) {
        auto w = found->second;
        waiting.erase(found);
        movePair(from, to, w, it);
      }
    }
    it = next;
  }
}

void Read::extractOverlappingMates(std::list<Read*>& from, std::list<Read*>& to) {
  WaitingReads waiting(16);
  for (auto it = from.begin(); it != from.end();) {
    auto next = std::next(it);
    Read* r = *it;
    if (r->flag & 0x1) {
      const MateKey key(*r);
      auto [found, inserted] = waiting.try_emplace(key, it);
      if (inserted) {
        // the read waits for its mate
      } else if ((*found->second)->end <= r->pos) {
        // The two do not overlap: the newer read waits instead. The key points into the read
        // that waited, so the entry is replaced rather than updated.
        waiting.erase(found);
        waiting.emplace(key, it);
      } else {
        auto w = found->second;
        waiting.erase(found);
        movePair(from, to, w, it);
      }
    }
    it = next;
  }
}

void Read::extractMatePairs(std::list<Read*>& from, std::list<Read*>& to, int mask) {
  WaitingReads waiting(16);
  for (auto it = from.begin(); it != from.end();) {
    auto next = std::next(it);
    Read* r = *it;
    if ((r->flag & 0x1) && !r->excludedBy(mask)) {
      // One hash per read: the read waits, or meets the mate that waited.
      auto [found, inserted] = waiting.try_emplace(MateKey(*r), it);
      if (!inserted) {
        auto w = found->second;
        waiting.erase(found);
        movePair(from, to, w, it);
      }
    }
    it = next;
  }
}

// ---- BAMRead ----

BAMRead::BAMRead(const BamRecord* source, ReadGroupInfo* group, bool addIndelTags)
    : readGroup(group) {
  const int32_t n = std::max(source->seqLen, 0);
  int64_t cap = int64_t(source->dataLen) + n;  // the room after the data is where bases go
  int missing = 0;
  const uint8_t *biType = nullptr, *bdType = nullptr;
  IndelTag bi = IndelTag::kMissing, bd = IndelTag::kMissing;
  if (addIndelTags) {
    bi = findIndelTag(source, "BI", n, &biType);
    bd = findIndelTag(source, "BD", n, &bdType);
    missing = (bi != IndelTag::kUsable) + (bd != IndelTag::kUsable);
    cap += int64_t(missing) * (n + 4);
  } else if (n > static_cast<int32_t>(kDefaultIndelQualsLength)) {
    // The shared default covers only kDefaultIndelQualsLength bases; a longer read keeps its
    // own run of 'N' behind the bases room for the tags it may lack.
    cap += n;
  }

  record = *source;
  record.data = nullptr;
  record.dataCap = checkedCapacity(cap);
  record.data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<int64_t>(cap, 1))));
  if (!record.data) throw std::bad_alloc();
  if (source->dataLen > 0)
    std::memcpy(record.data, source->data, static_cast<size_t>(source->dataLen));

  if (addIndelTags) {
    if (bi == IndelTag::kUnusable || bd == IndelTag::kUnusable) {
      // A tag too short for the read (or not a text) is replaced, never written past. Removing
      // it moves the tags behind, so both are located afresh.
      dropUnusableIndelTag(&record, "BI", n);
      dropUnusableIndelTag(&record, "BD", n);
      biOffset = usableIndelTagOffset(&record, "BI", n);
      bdOffset = usableIndelTagOffset(&record, "BD", n);
    } else {
      // The copy has the source's layout.
      if (bi == IndelTag::kUsable) biOffset = static_cast<uint32_t>(biType + 1 - source->data);
      if (bd == IndelTag::kUsable) bdOffset = static_cast<uint32_t>(bdType + 1 - source->data);
    }
    if (!biOffset) biOffset = appendDefaultIndelTag(&record, "BI", n);
    if (!bdOffset) bdOffset = appendDefaultIndelTag(&record, "BD", n);
  } else if (n > static_cast<int32_t>(kDefaultIndelQualsLength)) {
    std::memset(record.data + record.dataLen + n, 'N', static_cast<size_t>(n));
  }
  setFrom(&record);
}

BAMRead::~BAMRead() { std::free(record.data); }

int32_t BAMRead::sampleIndex() const { return readGroup ? readGroup->sampleIndex : -1; }

const char* BAMRead::bases() const {
  if (!basesPtr) {
    char* out = reinterpret_cast<char*>(record.data + record.dataLen);
    bam_decode_seq(&record, out, false);
    basesPtr = out;
  }
  return basesPtr;
}

char* BAMRead::indelQuals(const char* tag, uint32_t& offset) const {
  // Only a found tag is remembered: a read without one is never written to here, so readers on
  // several threads may share it once its tags were looked up.
  if (!offset) {
    if (const uint32_t found = usableIndelTagOffset(&record, tag, length)) offset = found;
  }
  if (offset) return reinterpret_cast<char*>(record.data + offset);
  if (length > static_cast<int32_t>(kDefaultIndelQualsLength)) {
    // The constructor reserved this run; dataLen has not changed since, because only
    // addIndelQualTags changes it and that leaves both tags usable.
    return reinterpret_cast<char*>(record.data + record.dataLen + length);
  }
  return const_cast<char*>(defaultIndelQuals.data());
}

char* BAMRead::insertionQuals() const { return indelQuals("BI", biOffset); }

char* BAMRead::deletionQuals() const { return indelQuals("BD", bdOffset); }

void BAMRead::addIndelQualTags() {
  if (biOffset && bdOffset) return;
  const int32_t n = std::max(length, 0);
  // Unusable tags go first: removing them moves the tags behind, so both are located afresh.
  dropUnusableIndelTag(&record, "BI", n);
  dropUnusableIndelTag(&record, "BD", n);
  biOffset = usableIndelTagOffset(&record, "BI", n);
  bdOffset = usableIndelTagOffset(&record, "BD", n);
  int missing = (biOffset == 0) + (bdOffset == 0);
  int64_t need = int64_t(record.dataLen) + int64_t(missing) * (n + 4) + n;
  if (record.dataCap < need) {
    int32_t cap = checkedCapacity(need);
    auto* grown = static_cast<uint8_t*>(std::realloc(record.data, static_cast<size_t>(cap)));
    if (!grown) throw std::bad_alloc();
    record.data = grown;
    record.dataCap = cap;
  }
  if (!biOffset) biOffset = appendDefaultIndelTag(&record, "BI", n);
  if (!bdOffset) bdOffset = appendDefaultIndelTag(&record, "BD", n);
  // The view's pointers must follow the buffer. setFrom takes everything from the record, so
  // what an algorithm changed in the view (flag, tid, mtid) is kept across it.
  const int32_t keepTid = tid, keepMtid = mtid;
  const uint16_t keepFlag = flag;
  const uint8_t keepClass = readClass;
  setFrom(&record);
  tid = keepTid;
  mtid = keepMtid;
  flag = keepFlag;
  readClass = keepClass;
}

void BAMRead::writeTo(BamRecord* out) const {
  uint8_t* data = out->data;
  int32_t cap = out->dataCap;
  if (!data || cap < record.dataLen) {
    std::free(data);
    data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(record.dataLen, 1))));
    if (!data) {
      out->data = nullptr;
      out->dataCap = 0;
      out->dataLen = 0;
      throw std::bad_alloc();
    }
    cap = record.dataLen;
  }
  *out = record;
  out->tid = tid;
  out->mtid = mtid;
  out->flag = flag;
  out->data = data;
  out->dataCap = cap;
  if (record.dataLen > 0) std::memcpy(data, record.data, static_cast<size_t>(record.dataLen));
  bam_aux_remove_pg(out);
}
