#include "algo/demo/locusstat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/algo.h"
#include "base/strictparse.h"
#include "readdata/contig.h"
#include "readdata/readcache.h"

namespace {

constexpr uint32_t kCigarSoftClip = 4;
constexpr uint32_t kCigarHardClip = 5;
constexpr int kMinScoredQual = 15;

constexpr int32_t kSkipMask = 0x90C;         // secondary, supplementary, unmapped, mate unmapped
constexpr int32_t kSkipMaskFixmate = 0x900;  // fixmate also wants reads whose mate is unmapped

// Soft-clipped bases at one end of the CIGAR; hard clips are passed over, anything else ends
// the clip.
int64_t softClipLength(const Read& read, bool leading) {
  int64_t total = 0;
  for (int i = 0; i < read.nCigar; ++i) {
    const uint32_t w = read.cigarWord(leading ? i : read.nCigar - 1 - i);
    const uint32_t op = w & 0xf;
    if (op == kCigarHardClip) continue;
    if (op != kCigarSoftClip) break;
    total += w >> 4;
  }
  return total;
}

int64_t absDistance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// The two placed contigs differ: the distance threshold does not apply.
bool mateOnOtherContig(const Read& read) { return read.tid != read.mtid && read.tid >= 0 && read.mtid >= 0; }

struct ScoreEntry {
  Read* read;
  int32_t fivePrime;
  int32_t mateTid;
  int32_t orientation;  // bit 0: read reverse, bit 1: mate reverse
  int32_t readIndex;

  bool sameKey(const ScoreEntry& o) const {
    return fivePrime == o.fivePrime && mateTid == o.mateTid && orientation == o.orientation;
  }
};

bool scoreEntryLess(const ScoreEntry& a, const ScoreEntry& b) {
  const uint32_t fa = static_cast<uint32_t>(a.fivePrime), fb = static_cast<uint32_t>(b.fivePrime);
  if (fa != fb) return fa < fb;
  if (a.orientation != b.orientation) return a.orientation < b.orientation;
  if (a.mateTid != b.mateTid) return a.mateTid < b.mateTid;
  return a.readIndex < b.readIndex;
}

bool mateInfoLess(const MateInfo& a, const MateInfo& b) {
  if (a.position != b.position) return a.position < b.position;
  if (a.pairKey != b.pairKey) return a.pairKey < b.pairKey;
  return strcmp(a.name, b.name) < 0;
}

bool mateInfoSameKey(const MateInfo& a, const MateInfo& b) {
  return a.position == b.position && a.pairKey == b.pairKey && strcmp(a.name, b.name) == 0;
}

// One number of a score record's INFO column, as the mate table reads it.
struct ScoreField {
  const char* name;
  int32_t* value;
  int32_t lo;  // up to INT32_MAX
};

[[noreturn]] void malformedScoreField(const char* path, const VCFCache::Record& rec, const char* readName,
                                      int number, const ScoreField& field, std::string_view text) {
  const char* line = rec.line;
  std::string msg = "Dedup: --score_info ";
  msg += path ? path : "file";
  msg += ": the score record at ";
  msg.append(line, strcspn(line, "\t"));
  msg += ':' + std::to_string(static_cast<uint64_t>(rec.start) + 1) + " of read " + readName + " has '";
  msg.append(text);
  msg += "' as its " + std::string(field.name) + " (INFO number " + std::to_string(number) + "), which must be " +
         strictparse::allowed_text(true, field.lo, INT32_MAX, INT32_MIN, INT32_MAX) +
         ": the file is damaged or was not written by LocusCollector; make it again with LocusCollector";
  throw std::runtime_error(msg);
}

[[noreturn]] void corruptScoreInfo() {
  throw std::runtime_error("Dedup: score info fie is in incorrect format or corrupted");
}

}  // namespace

int32_t readScore(const Read& read) {
  const uint8_t* q = read.quals();
  if (!q) return 0;
  int32_t score = 0;
  for (int32_t i = 0; i < read.length; ++i) {
    if (q[i] >= kMinScoredQual) score += q[i];
  }
  return score;
}

int32_t fivePrimePosition(const Read& read, int32_t clip) {
  int64_t p;
  if (read.flag & 0x10) {
    p = static_cast<int64_t>(read.end) - 1;
    if (clip) p += softClipLength(read, false);
  } else {
    p = read.pos;
    if (clip) p -= softClipLength(read, true);
  }
  return static_cast<int32_t>(p);
}

void writeScoreInfo(const AlgoContext* ctx, int32_t start, int32_t end, const std::list<Read*>& reads,
                    const LocusStatParams& params, FILE* out, bool fixmateMode) {
  if (start >= end || reads.empty()) return;
  const std::vector<Contig>* contigs = ctx && ctx->readCache ? &ctx->readCache->header.contigs : nullptr;
  if (!contigs) return;
  const int64_t contigCount = static_cast<int64_t>(contigs->size());

  // One list per step on each worker: the buffer is reused rather than allocated every step.
  thread_local std::vector<ScoreEntry> entries;
  entries.clear();
  int32_t index = 0;
  for (Read* r : reads) {
    const int32_t orientation = ((r->flag & 0x10) ? 1 : 0) | ((r->flag & 0x20) ? 2 : 0);
    entries.push_back({r, fivePrimePosition(*r, 1), r->mtid, orientation, ++index});
  }
  std::sort(entries.begin(), entries.end(), scoreEntryLess);

  const int32_t skipMask = fixmateMode ? kSkipMaskFixmate : kSkipMask;
  const bool reduce = !fixmateMode && params.score_info_reduce != 0;
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    const ScoreEntry& e = entries[i];
    const Read& r = *e.read;
    if (classFlagWord(r) & skipMask) continue;
    if (!(r.flag & 0x1)) continue;
    if (!mateOnOtherContig(r) && absDistance(r.pos, r.mpos) < params.pair_start_dist_thr) continue;
    if (static_cast<int64_t>(r.pos) < start || static_cast<int64_t>(r.pos) >= end) continue;
    // A read alone with its key cannot be a duplicate, so its mate never needs its record.
    if (reduce && !(i > 0 && entries[i - 1].sameKey(e)) && !(i + 1 < n && entries[i + 1].sameKey(e))) continue;
    // Only a placed mate can look the record up (fixmate mode admits reads whose mate is
    // unmapped, and such a mate may have no contig).
    if (r.mtid < 0 || r.mtid >= contigCount || r.mpos < 0) continue;
    // A tab or a line break in the name would cut the line into columns or lines of its own
    // and plant made-up records in the file.
    if (strpbrk(r.name, "\t\n\r")) {
      throw std::runtime_error(std::string("LocusCollector: read name holds a tab or a line break, ") +
                               "cannot write its score record");
    }
    fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n", (*contigs)[r.mtid].name,
            static_cast<uint32_t>(r.mpos) + 1, e.fivePrime, static_cast<int32_t>(r.end), readScore(r),
            classFlagWord(r), e.readIndex, r.name);
  }
}

uint32_t mateNameHash(const char* name) {
  uint32_t h = 0;
  for (const char* p = name; *p; ++p) h = h * 131u + static_cast<uint32_t>(static_cast<signed char>(*p));
  return h;
}

MateInfoByVcf::MateInfoByVcf() = default;
MateInfoByVcf::~MateInfoByVcf() = default;

const char* MateInfoByVcf::storeName(const char* name, size_t length) {
  if (length + 1 > kNameBlockSize) corruptScoreInfo();
  if (blocksUsed_ == 0 || blockFill_ + length + 1 > kNameBlockSize) {
    if (blocksUsed_ == blocks_.size()) blocks_.emplace_back(new char[kNameBlockSize]);
    ++blocksUsed_;
    blockFill_ = 0;
  }
  char* dst = blocks_[blocksUsed_ - 1].get() + blockFill_;
  memcpy(dst, name, length);
  dst[length] = '\0';
  blockFill_ += length + 1;
  return dst;
}

void MateInfoByVcf::load(const std::vector<const VCFCache::Record*>& records, const std::vector<Source>& sources) {
  entries_.clear();
  // One block serves most steps; a step with a flood of records keeps no more than it.
  if (blocks_.size() > 1) blocks_.resize(1);
  blocksUsed_ = 0;
  blockFill_ = 0;

  size_t source = 0;
  for (size_t at = 0; at < records.size(); ++at) {
    const VCFCache::Record* rec = records[at];
    while (source < sources.size() && sources[source].end <= at) ++source;
    const char* info = rec->line + rec->offsets[VCFCache::Record::kInfo];
    // Five numbers, then the name. The name is everything after the fifth ';', since a read
    // name may itself hold ';'.
    const char* piece[5];
    const char* p = info;
    int separators = 0;
    piece[0] = info;
    while (separators < 5) {
      const char* semi = strchr(p, ';');
      if (!semi) break;
      p = semi + 1;
      ++separators;
      if (separators < 5) piece[separators] = p;
    }
    // Pieces as a split at ';' counts them: a trailing empty one does not count.
    int pieces;
    if (separators == 5) {
      pieces = *p ? 6 : 5;
    } else {
      pieces = separators + 1;
      if (*p == '\0') --pieces;
    }
    if (pieces == 5) throw std::runtime_error("Dedup: score_info format changed. Please rerun algo LocusCollector.");
    if (pieces != 6) corruptScoreInfo();

    MateInfo m;
    m.position = rec->start;
    // The ranges are those of what the first pass writes: a 5' position may lie before the
    // contig (soft clips counted), an end, a score and a class-flag word never, and read
    // indexes count from 1.
    const ScoreField fields[5] = {
        {"5' position", &m.fivePrime, INT32_MIN}, {"end", &m.end, 0}, {"score", &m.score, 0},
        {"class-flag word", &m.classFlag, 0},     {"read index", &m.readIndex, 1},
    };
    for (int i = 0; i < 5; ++i) {
      const std::string_view text(piece[i], static_cast<size_t>((i < 4 ? piece[i + 1] : p) - 1 - piece[i]));
      if (!strictparse::parse_field_integer<int32_t>(text, *fields[i].value, fields[i].lo, INT32_MAX)) {
        malformedScoreField(source < sources.size() ? sources[source].path : nullptr, *rec, p, i + 1,
                            fields[i], text);
      }
    }
    m.name = storeName(p, strlen(p));
    const uint32_t pairBit = (m.classFlag & 0x40) ? 0 : 1;
    m.pairKey = static_cast<int32_t>(mateNameHash(m.name) << 1 | pairBit);
    entries_.push_back(m);
  }
  // Stable, so that of equal keys the earliest record comes first and is the one kept.
  std::stable_sort(entries_.begin(), entries_.end(), mateInfoLess);
  entries_.erase(std::unique(entries_.begin(), entries_.end(), mateInfoSameKey), entries_.end());
}

const MateInfo* MateInfoByVcf::findMate(const Read* read) const {
  MateInfo key{};
  key.position = read->pos;
  key.pairKey = static_cast<int32_t>(mateNameHash(read->name) << 1 | ((read->flag & 0x40) ? 1u : 0u));
  key.name = read->name;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, mateInfoLess);
  if (it == entries_.end() || !mateInfoSameKey(*it, key)) return nullptr;
  return &*it;
}

std::pair<bool, const MateInfo*> lookupMate(const LocusStatParams& params, const MateInfoBase& table,
                                            const Read* read) {
  const bool needed =
      mateOnOtherContig(*read) || absDistance(read->pos, read->mpos) >= params.pair_start_dist_thr;
  if (!needed) return {false, nullptr};
  return {true, table.findMate(read)};
}
