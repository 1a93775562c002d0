/*
 * Decides which reads of the evidence BAM count as read-pair support for two breakpoints and
 * collects their names by sample. collectBreakendSupport selects the first contig in both sources,
 * walks its window in steps, loads each step with loadPairWindow and hands the reads to
 * classifyEvidencePair, which checks a read's tags against its mate's line. A contig must be
 * selected before anything is loaded. The loaded reads are replaced at the next load, so names are
 * copied before the window moves on.
 */
#include "algo/onco/svreadpairs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/onco/svbreakends.h"
#include "base/strictparse.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/vcfinput.h"

namespace {

// A whole decimal integer (optional sign) of a text span.
bool parseDecimal(const char* text, int32_t length, int64_t& out) {
  int32_t i = 0;
  bool negative = false;
  if (length > 0 && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Eighteen digits stay below the int64_t limit, so the loop needs no overflow check. A sign
  // without digits is refused, and `out` is written only on success.
  if (i >= length || length - i > 18) return false;
  int64_t v = 0;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = negative ? -v : v;
  return true;
}

// A tag that is missing and one that is not of an integer type both give false and leave `out`
// alone, so callers treat them alike.
bool intTag(const BAMRead* read, const char* tag, int32_t& out) {
  const uint8_t* type = bam_aux_find(&read->record, tag);
  if (!type || !strchr("cCsSiI", static_cast<char>(*type))) return false;
  out = bam_aux_to_int(type);
  return true;
}

// Whether every line is the read's own: the line the evidence collector writes for a read whose
// mate is unmapped stands at the mate's nominal position, which aligners set to the read's own,
// and describes the read itself, not a mate.
bool onlyOwnLines(const std::vector<const VCFCache::Record*>& lines, const Read* read) {
  for (const VCFCache::Record* rec : lines) {
    if (rec->start != read->pos) return false;
    // A line that lacks either key keeps -1 and fails the comparison below, because the caller has
    // already dropped reads with a negative contig.
    int64_t pos = -1, contig = -1, v;
    VCFFieldIterator it;
    for (it.init(rec, -1); it.index >= 0; it.next()) {
      const std::string_view key(it.key, it.keyLength);
      if (key == "aprpos" && parseDecimal(it.value, it.valueLength, v)) pos = v;
      if (key == "aprrname" && parseDecimal(it.value, it.valueLength, v)) contig = v;
    }
    if (pos != read->pos || contig != read->tid) return false;
  }
  return true;
}

// Refuses a .mat line that is not what the evidence collector writes: CHROM, POS, the read
// name, two placeholders, the read's flag, a placeholder and the INFO keys below, each a whole
// number in its range. A line that is skipped instead would silently drop its read pair.
void checkMateLine(const VCFCache::Record* rec, const std::string& path, int32_t contigs) {
  // Starts are held zero-based, so the message adds 1 to show the position as it stands in the
  // file.
  auto bad = [&](const std::string& cause) {
    throw std::runtime_error("Malformed structural-variant evidence in " + path + " at " + rec->line + ":" +
                             std::to_string(static_cast<uint64_t>(rec->start) + 1) + ": " + cause);
  };
  // With exactly eight columns there is an INFO text, and the FORMAT and SAMPLE offsets meet at
  // the same empty string.
  const char* info = rec->line + rec->offsets[VCFCache::Record::kInfo];
  if (*info == '\0' || rec->offsets[VCFCache::Record::kFormat] != rec->offsets[VCFCache::Record::kSample] ||
      rec->line[rec->offsets[VCFCache::Record::kFormat]] != '\0') {
    bad("8 columns expected");
  }
  // The distance between the two offsets counts the name and its separator, so 1 means a name of
  // no characters.
  if (rec->offsets[VCFCache::Record::kRef] - rec->offsets[VCFCache::Record::kId] <= 1) bad("empty read name");
  int32_t flag;
  if (!strictparse::parse_field_integer<int32_t>(rec->line + rec->offsets[VCFCache::Record::kQual], flag, 0, 65535)) {
    bad("invalid flag '" + std::string(rec->line + rec->offsets[VCFCache::Record::kQual]) + "'");
  }
  enum { kAR, kTN, kOR, kRname, kPos, kMapq, kEnd, kKeys };
  static constexpr std::string_view keys[kKeys] = {"AR", "TN", "OR", "aprrname", "aprpos", "aprmapq", "aprend"};
  // Highest value allowed for each key, in the order of `keys`; the lowest is 0 throughout. With
  // 25 contigs, aprrname may run from 0 to 24.
  const int64_t hi[kKeys] = {2, 1, 1, contigs - 1, UINT32_MAX, 255, UINT32_MAX};
  bool seen[kKeys] = {};
  VCFFieldIterator it;
  for (it.init(rec, -1); it.index >= 0; it.next()) {
    for (int k = 0; k < kKeys; ++k) {
      if (std::string_view(it.key, it.keyLength) != keys[k]) continue;
      // A negative length converted to size_t would become huge, so it is raised to 0 first.
      const std::string_view text(it.value, static_cast<size_t>(std::max(it.valueLength, 0)));
      int64_t v;
      if (!strictparse::parse_field_integer<int64_t>(text, v, 0, hi[k])) {
        bad(std::string(keys[k]) + " is invalid: '" + std::string(text) + "'");
      }
      seen[k] = true;
    }
  }
  for (int k = 0; k < kKeys; ++k)
    if (!seen[k]) bad("missing " + std::string(keys[k]));
}

}  // namespace

SVEvidenceReads::SVEvidenceReads(BAMHandle* handle) : handle_(handle) {
  auto factory = fetchStateFactories().find(handle->type);
  if (factory == fetchStateFactories().end())
    throw std::runtime_error("Cannot read structural-variant evidence " + handle->path + ": no reader for " +
                             handle->type);
  state_ = factory->second(handle);
}

SVEvidenceReads::~SVEvidenceReads() = default;

bool SVEvidenceReads::setContig(const char* name) {
  // Deselecting first means that a name not found below leaves no contig selected, and load then
  // returns nothing. The view is emptied along with the reads because it points into them.
  tid_ = -1;
  reads_.clear();
  view_.clear();
  const BamHeader* header = handle_->getHeader();
  if (!header) throw std::runtime_error("Failed to read the header of structural-variant evidence " + handle_->path);
  for (int32_t i = 0; i < header->nTargets; ++i)
    if (strcmp(header->targetName[i], name) == 0) tid_ = i;
  return tid_ >= 0;
}

const std::vector<const Read*>& SVEvidenceReads::load(uint32_t start, uint32_t end) {
  reads_.clear();
  view_.clear();
  if (tid_ < 0 || start >= end) return view_;
  // Positions above INT32_MAX would turn negative in the cast, so both ends are capped there.
  const int32_t lo = static_cast<int32_t>(std::min<uint32_t>(start, INT32_MAX));
  const int32_t hi = static_cast<int32_t>(std::min<uint32_t>(end, INT32_MAX));
  state_->fetch(tid_, lo, hi, lo);
  for (; state_->record; state_->advance()) {
    // `reads_` owns the objects and `view_` points at them. Holding them by unique_ptr keeps their
    // addresses fixed while the vector grows.
    reads_.push_back(std::make_unique<BAMRead>(state_->record, nullptr, false));
    view_.push_back(reads_.back().get());
  }
  state_->release();
  return view_;
}

void groupMateLines(const std::vector<const VCFCache::Record*>& records, uint32_t windowStart, MateLines& out) {
  // Reads are matched to lines with the same start, so a line from before the window could not
  // belong to a read inside it.
  for (const VCFCache::Record* rec : records)
    if (rec->start >= windowStart) out[rec->line + rec->offsets[VCFCache::Record::kId]].push_back(rec);
}

const std::vector<const Read*>& loadPairWindow(const PairEvidence& ev, uint32_t start, uint32_t end,
                                               std::vector<const VCFCache::Record*>& records, MateLines& grouped) {
  records.clear();
  grouped.clear();
  const std::vector<const Read*>& reads = ev.reads->load(start, end);
  ev.mates->advance(start, end);
  ev.mates->getRecords(start, end, records);
  // Checked before grouping, so a malformed line stops the run with its position instead of
  // vanishing as a pair that found no mate.
  if (ev.matePath) {
    const int32_t contigs = static_cast<int32_t>(ev.contigs->size());
    for (const VCFCache::Record* rec : records) checkMateLine(rec, *ev.matePath, contigs);
  }
  groupMateLines(records, start, grouped);
  return reads;
}

// Tests run from cheap to costly: position and flags, then the tags, then the mate's line. `out`
// is filled only after the last test, so a null result leaves it as it was. The returned name
// belongs to the read and lives no longer than the read does.
const char* classifyEvidencePair(const Read* read, uint32_t windowStart, uint32_t lowerBound, uint32_t windowEnd,
                                 const PairEvidence& ev, int32_t requiredClass, int32_t requiredStrand,
                                 const MateLines& mates, EvidenceRead& out) {
  // The lower limit is the later of the step's start and the whole window's start. A read that
  // begins before the current step is left to the step it begins in, so it is not counted twice.
  if (read->pos < windowStart || read->pos < lowerBound || read->pos >= windowEnd) return nullptr;
  const int32_t contigs = static_cast<int32_t>(ev.contigs->size());
  if (read->tid < 0 || read->tid >= contigs || read->mtid < 0 || read->mtid >= contigs) return nullptr;
  // 0x100 marks secondary and 0x800 supplementary alignments; one read name should count through
  // its primary alignment alone.
  if (read->flag & 0x900) return nullptr;
  if (ev.usedReads->count(read->name)) return nullptr;

  // Holds because the reads come from SVEvidenceReads::load, which makes BAMRead objects.
  const BAMRead* bam = static_cast<const BAMRead*>(read);
  int32_t pairClass, sample, strand;
  if (!intTag(bam, "AR", pairClass) || (requiredClass != 4 && requiredClass != pairClass)) return nullptr;
  if (!intTag(bam, "TN", sample)) return nullptr;
  if (!intTag(bam, "OR", strand) || (requiredStrand != -1 && requiredStrand != strand)) return nullptr;

  // Stays 0 for a read with an unmapped mate, which takes no values from a line.
  int64_t mateEnd = 0;
  auto named = mates.find(read->name);
  if (named == mates.end() || (pairClass == 2 && onlyOwnLines(named->second, read))) {
    // A mate without a line of its own is only expected when it is unmapped; such a read has
    // no mate to order it against.
    if (pairClass != 2) return nullptr;
  } else {
    // The tag says the mate is unmapped, yet some line of this name is not the read's own; the two
    // contradict each other, so the read is dropped.
    if (pairClass == 2) return nullptr;
    const char* contigName = (*ev.contigs)[read->tid].name;
    const VCFCache::Record* line = nullptr;
    int matching = 0;
    for (const VCFCache::Record* rec : named->second)
      if (rec->start == read->pos && strcmp(rec->line, contigName) == 0) {
        line = rec;
        ++matching;
      }
    // With no line at the read's place there is nothing to check against, and with two it is
    // undecided which one describes the mate.
    if (matching != 1) return nullptr;

    // Bit 0x10 of the flag means reverse, so it is turned round to match the strand coding of OR,
    // 1 for forward. Class 0 needs the two strands to differ and class 1 needs them equal: strand
    // 1 with a forward mate fails class 0 and passes class 1.
    const int32_t mateForward = (strtol(line->line + line->offsets[VCFCache::Record::kQual], nullptr, 10) & 0x10) ? 0 : 1;
    if (pairClass == 0 && strand == mateForward) return nullptr;
    if (pairClass == 1 && strand != mateForward) return nullptr;

    enum { kAR, kTN, kRname, kPos, kMapq, kEnd, kKeys };
    static constexpr std::string_view keys[kKeys] = {"AR", "TN", "aprrname", "aprpos", "aprmapq", "aprend"};
    int64_t values[kKeys];
    bool seen[kKeys] = {};
    VCFFieldIterator it;
    for (it.init(line, -1); it.index >= 0; it.next())
      for (int k = 0; k < kKeys; ++k)
        if (std::string_view(it.key, it.keyLength) == keys[k]) {
          int64_t v;
          // For a repeated key the last occurrence decides, and a value that does not parse marks
          // the key as missing again.
          seen[k] = parseDecimal(it.value, it.valueLength, v);
          if (seen[k]) values[k] = v;
        }
    if (!seen[kAR] || values[kAR] != pairClass || !seen[kTN] || values[kTN] != sample) return nullptr;
    if (!seen[kMapq] || values[kMapq] < 0 || !seen[kPos] || !seen[kEnd]) return nullptr;
    // The line must name the same mate contig and position as the BAM record; otherwise it
    // describes some other alignment of that name.
    if (!seen[kRname] || values[kRname] != read->mtid || values[kPos] != read->mpos) return nullptr;
    mateEnd = values[kEnd];
    const std::vector<uint32_t>& ranks = *ev.ranks;
    // Keeps the pair from its leftmost end. For a pair at 1000 and 5000 on one contig, the read at
    // 1000 passes and the read at 5000 is dropped here. Across contigs the name rank decides
    // instead of the position.
    if (ranks[read->mtid] < ranks[read->tid]) return nullptr;
    if (read->mtid == read->tid && read->pos >= static_cast<uint32_t>(read->mpos)) return nullptr;
  }

  out.pairClass = pairClass;
  out.sample = sample;
  out.strand = strand;
  out.mateContig = read->mtid;
  out.pos = read->pos;
  out.end = read->end;
  out.matePos = static_cast<uint32_t>(read->mpos);
  out.mateEnd = static_cast<uint32_t>(mateEnd);
  return read->name;
}

// The window lies mostly on the side from which supporting reads come, with about 20 bases of
// slack past the breakpoint. For p = 1000 and reach 100, 'L' gives [979, 1499) and 'R' gives [400,
// 1020).
void supportWindow(int64_t p, char side, int32_t reach, int64_t& lo, int64_t& hi) {
  if (side == 'L') {
    lo = std::max<int64_t>(p - 21, 0);
    hi = p + 499;
  } else {
    lo = std::max<int64_t>(p - 500 - reach, 0);
    hi = p + 20;
  }
}

void collectBreakendSupport(const PairEvidence& ev, int32_t pairClass, char side1, char side2,
                            const std::string& contig1, const std::string& contig2, int64_t pos1, int64_t pos2,
                            PairNames& out, uint32_t step, int32_t reach) {
  int64_t lo1, hi1, lo2, hi2;
  supportWindow(pos1, side1, reach, lo1, hi1);
  supportWindow(pos2, side2, reach, lo2, hi2);
  ev.mates->setContig(contig1.c_str());
  if (!ev.reads->setContig(contig1.c_str())) return;
  if (hi1 <= lo1) return;
  // Before an 'R' breakpoint the reads that point at it are forward; after an 'L' one they are
  // reverse.
  const int32_t strand = side1 == 'R' ? 1 : 0;
  std::vector<const VCFCache::Record*> records;
  MateLines grouped;
  // The last step may run past hi1, and classifyEvidencePair cuts it there. For [400, 1020) with
  // step 250 the steps start at 400, 650 and 900, and reads from 1020 on are refused.
  for (int64_t w = lo1; w < hi1; w += step) {
    const uint32_t ws = static_cast<uint32_t>(w), we = static_cast<uint32_t>(w + step);
    const std::vector<const Read*>& reads = loadPairWindow(ev, ws, we, records, grouped);
    for (const Read* r : reads) {
      EvidenceRead e;
      const char* name = classifyEvidencePair(r, ws, static_cast<uint32_t>(lo1), static_cast<uint32_t>(hi1), ev,
                                              pairClass, strand, grouped, e);
      // The sample number indexes a two-element array below, so other values must not get through.
      if (!name || e.sample < 0 || e.sample > 1) continue;
      // A class 2 read has no mate position to test, so contig2 and pos2 play no part for it.
      if (e.pairClass != 2 &&
          (contig2 != (*ev.contigs)[e.mateContig].name || e.matePos < lo2 || e.matePos >= hi2))
        continue;
      // Stored as a string of its own, since the read holding the name goes away with the next
      // load.
      out.names[e.sample].emplace_back(name);
    }
  }
}

// The result only borrows from the run and must not outlive it. The reader is kept in the phase
// state, so later calls share it, including its selected contig and loaded window. Setting
// matePath turns on the line checks in loadPairWindow.
PairEvidence runPairEvidence(SVRun& run) {
  PairEvidence ev;
  ev.mates = run.mates.get();
  ev.matePath = &run.matePath;
  SVPhaseState& state = phaseState(run);
  if (!state.evidenceReads) state.evidenceReads = std::make_unique<SVEvidenceReads>(run.evidenceBam.get());
  ev.reads = state.evidenceReads.get();
  ev.contigs = &run.contigs;
  ev.usedReads = &run.usedReads;
  ev.ranks = &run.contigRanks;
  return ev;
}
