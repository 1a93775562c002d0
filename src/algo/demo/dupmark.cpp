#include "algo/demo/dupmark.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "algo/demo/locusstat.h"
#include "base/profile.h"
#include "readdata/mergedheader.h"

namespace {

// The step's counts by kind, kept in plain arrays while the reads are walked and added into
// the name-keyed maps once per call. A name enters a map only when counted, as a direct
// increment would do.
enum ReadKind { kReads, kChimericPaired, kSecondarySupplementary, kUnmapped, kUnpaired, kPaired,
                kReadKinds };
const char* const kReadKindNames[kReadKinds] = {"reads",    "chimeric_paired", "secondary_supplementary",
                                                "unmapped", "unpaired",        "paired"};

// Per read of the window: its read index and its library, found by pointer.
struct ReadInfo {
  const Read* read;
  int32_t index;
  int32_t library;
};

// One read without a usable mate. Key: (library, fivePrime, strand).
struct FragmentEntry {
  int32_t library;
  int32_t fivePrime;
  int32_t score;
  int32_t readIndex;
  uint8_t strand;  // 1 = reverse
  uint8_t follows;
  uint8_t paired;  // the read has a placed mate that is not flagged unmapped
  const Read* read;
};

// (library, 5' position, reverse) of an end of a kept pair.
struct KeptEnd {
  int32_t library;
  int32_t fivePrime;
  int32_t reverse;
  bool operator<(const KeptEnd& o) const {
    if (library != o.library) return library < o.library;
    if (fivePrime != o.fivePrime) return fivePrime < o.fivePrime;
    return reverse < o.reverse;
  }
  bool operator==(const KeptEnd& o) const {
    return library == o.library && fivePrime == o.fivePrime && reverse == o.reverse;
  }
};

// Working storage of one worker thread, reused by every call so that a step allocates nothing
// per read once the buffers have grown. Nothing in it carries over from one call to the next.
struct Scratch {
  std::vector<ReadInfo> info;
  std::vector<std::array<int64_t, kReadKinds>> counts;
  std::list<Read*> candidates;
  std::list<Read*> pairs;
  std::list<Read*> spareNodes;  // list nodes kept for the next call
  std::vector<const Read*> singles;
  std::vector<const Read*> fragments;
  std::vector<PairEntry> entries;
  std::vector<int64_t> optical;
  std::vector<KeptEnd> kept;
  std::vector<FragmentEntry> fragmentEntries;

  void clear() {
    spareNodes.splice(spareNodes.end(), candidates);
    spareNodes.splice(spareNodes.end(), pairs);
    info.clear();
    counts.clear();
    singles.clear();
    fragments.clear();
    entries.clear();
    optical.clear();
    kept.clear();
    fragmentEntries.clear();
  }

  // Appends to `candidates`, reusing a spare node when there is one.
  void addCandidate(Read* r) {
    if (spareNodes.empty()) {
      candidates.push_back(r);
    } else {
      candidates.splice(candidates.end(), spareNodes, spareNodes.begin());
      candidates.back() = r;
    }
  }
};

inline uint8_t isReverse(const Read* r) { return (r->flag & 0x10) ? 1 : 0; }
inline uint8_t isMateReverse(const Read* r) { return (r->flag & 0x20) ? 1 : 0; }

// The entry's own position for tie-breaks: its first read's, or, when that end is outside the
// window, the position the second read gives for its mate.
inline int64_t firstEndPosition(const PairEntry& e) {
  return e.firstRead ? int64_t(e.firstRead->pos) : int64_t(e.secondRead->mpos);
}

inline const char* entryName(const PairEntry& e) {
  return e.firstRead ? e.firstRead->name : e.secondRead->name;
}

inline bool sameKey(const PairEntry& a, const PairEntry& b) {
  return a.library == b.library && a.mateContig == b.mateContig && a.orientation == b.orientation &&
         a.firstFivePrime == b.firstFivePrime && a.secondFivePrime == b.secondFivePrime;
}

// Key order, then the best entry last: higher score, then smaller first-end position, then
// smaller read index, then smaller name.
bool pairEntryBefore(const PairEntry& a, const PairEntry& b) {
  if (a.library != b.library) return a.library < b.library;
  if (a.firstFivePrime != b.firstFivePrime) return a.firstFivePrime < b.firstFivePrime;
  if (a.orientation != b.orientation) return a.orientation < b.orientation;
  if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
  if (a.secondFivePrime != b.secondFivePrime) return a.secondFivePrime < b.secondFivePrime;
  if (a.score != b.score) return a.score < b.score;
  const int64_t pa = firstEndPosition(a), pb = firstEndPosition(b);
  if (pa != pb) return pa > pb;
  if (a.readIndex != b.readIndex) return a.readIndex > b.readIndex;
  return std::strcmp(entryName(a), entryName(b)) > 0;
}

bool fragmentEntryBefore(const FragmentEntry& a, const FragmentEntry& b) {
  if (a.library != b.library) return a.library < b.library;
  if (a.fivePrime != b.fivePrime) return a.fivePrime < b.fivePrime;
  if (a.strand != b.strand) return a.strand < b.strand;
  if (a.paired != b.paired) return a.paired < b.paired;
  if (a.score != b.score) return a.score < b.score;
  return a.readIndex > b.readIndex;
}

}  // namespace

int32_t readGroupIndex(const Read& read) {
  const BAMRead* bam = dynamic_cast<const BAMRead*>(&read);
  return bam && bam->readGroup ? bam->readGroup->index : -1;
}

int32_t readLibrary(const Read& read, const std::vector<int32_t>& libraryOfReadGroup) {
  const int32_t group = readGroupIndex(read);
  if (group < 0 || static_cast<size_t>(group) >= libraryOfReadGroup.size()) return 0;
  const int32_t library = libraryOfReadGroup[static_cast<size_t>(group)];
  return library < 0 ? 0 : library;
}

void markDup(const LocusStatParams& params, const AlgoContext* /*ctx*/, const MateInfoBase& mates,
             int32_t lowerBound, int32_t start, int32_t end, const std::list<Read*>& reads,
             DuplicateSet& duplicates, const std::vector<int32_t>& libraryOfReadGroup,
             DedupMetrics& metrics, int32_t pixelDistance, std::vector<Histogram>& opticalHistograms,
             MateFixMap* fixes) {
  if (reads.empty()) return;
  PROFILE_SCOPE("markDup");
  const int32_t exclusion = fixes ? 0x900 : 0x904;
  const int32_t clip = params.clip;

  // Read indices count from the first read at or after the step's start (index 0); reads
  // before it get -1, -2, ...
  int32_t zeroAt = static_cast<int32_t>(reads.size());
  {
    int32_t i = 0;
    for (const Read* r : reads) {
      if (int64_t(r->pos) >= start) {
        zeroAt = i;
        break;
      }
      ++i;
    }
  }

  thread_local Scratch scratch;
  scratch.clear();
  std::vector<ReadInfo>& info = scratch.info;
  int32_t libraries = static_cast<int32_t>(metrics.size());
  {
    int32_t i = 0;
    for (const Read* r : reads) {
      const int32_t library = readLibrary(*r, libraryOfReadGroup);
      libraries = std::max(libraries, library + 1);
      info.push_back(ReadInfo{r, i - zeroAt, library});
      ++i;
    }
  }
  if (metrics.size() < static_cast<size_t>(libraries)) metrics.resize(static_cast<size_t>(libraries));
  if (opticalHistograms.size() < static_cast<size_t>(libraries))
    opticalHistograms.resize(static_cast<size_t>(libraries));

  auto& counts = scratch.counts;
  counts.resize(static_cast<size_t>(libraries));
  for (auto& c : counts) c.fill(0);
  std::list<Read*>& candidates = scratch.candidates;
  {
    auto in = info.begin();
    for (Read* r : reads) {
      const int32_t word = classFlagWord(*r);
      if (isOwnedRead(*r, lowerBound, start, end)) {
        auto& c = counts[static_cast<size_t>(in->library)];
        ++c[kReads];
        if (r->tid != r->mtid && r->tid >= 0 && r->mtid >= 0) ++c[kChimericPaired];
        if (word & 0x900)
          ++c[kSecondarySupplementary];
        else if (word & 0x4)
          ++c[kUnmapped];
        else if ((r->flag & 0x9) != 0x1)
          ++c[kUnpaired];
        else
          ++c[kPaired];
      }
      if (!(word & exclusion)) scratch.addCandidate(r);
      ++in;
    }
  }
  std::sort(info.begin(), info.end(),
            [](const ReadInfo& a, const ReadInfo& b) { return std::less<const Read*>()(a.read, b.read); });
  auto infoOf = [&info](const Read* r) -> const ReadInfo& {
    return *std::lower_bound(info.begin(), info.end(), r, [](const ReadInfo& a, const Read* key) {
      return std::less<const Read*>()(a.read, key);
    });
  };

  std::list<Read*>& pairs = scratch.pairs;
  {
    PROFILE_SCOPE("find_pairEnds");
    Read::extractMatePairs(candidates, pairs, fixes ? 0 : 0x8);
  }
  std::vector<const Read*>& singles = scratch.singles;
  singles.assign(candidates.begin(), candidates.end());

  std::vector<PairEntry>& entries = scratch.entries;
  for (auto it = pairs.begin(); it != pairs.end(); std::advance(it, 2)) {
    const Read* a = *it;
    const Read* b = *std::next(it);
    if (fixes) {
      fixPair(*fixes, a, b, lowerBound, start, end);
      const bool unmappedA = a->flag & 0x4, unmappedB = b->flag & 0x4;
      if (unmappedA && unmappedB) continue;
      if (unmappedA || unmappedB) {
        singles.push_back(unmappedA ? b : a);
        continue;
      }
    }
    const int32_t fivePrimeA = fivePrimePosition(*a, clip), fivePrimeB = fivePrimePosition(*b, clip);
    const bool aFirst = fivePrimeA <= fivePrimeB;
    const Read* f = aFirst ? a : b;
    const Read* s = aFirst ? b : a;
    entries.push_back(PairEntry{int64_t{readScore(*f)} + readScore(*s), infoOf(a).library,
                                aFirst ? fivePrimeA : fivePrimeB, aFirst ? fivePrimeB : fivePrimeA,
                                infoOf(f).index, f->mtid,
                                static_cast<uint8_t>(isReverse(f) + 2 * isReverse(s)), 0, 0, f, s});
  }

  std::vector<const Read*>& fragments = scratch.fragments;
  for (const Read* r : singles) {
    if (!(r->flag & 0x1) || (!fixes && (r->flag & 0x8))) {
      fragments.push_back(r);
      continue;
    }
    const auto [needed, mate] = lookupMate(params, mates, r);
    if (!needed) {  // the mate should have been in the window
      fragments.push_back(r);
      continue;
    }
    const bool unmapped = r->flag & 0x4;
    const ReadInfo& ri = infoOf(r);
    const int32_t fivePrime = fivePrimePosition(*r, clip);
    if (fixes) {
      if (!mate) {
        if (!unmapped) fragments.push_back(r);
        continue;
      }
      fixSingle(*fixes, r, mate->end, mate->classFlag, lowerBound, start, end);
      if (unmapped) continue;
      if (mate->classFlag & 0x4) {
        fragments.push_back(r);
        continue;
      }
    } else if (!mate) {
      // The mate's record is missing: the entry stands alone, never a duplicate, but its end
      // still counts as kept. Seen from the higher contig it is laid out as the mirror image.
      PairEntry e{readScore(*r), ri.library, fivePrime, 0, ri.index, r->mtid,
                  static_cast<uint8_t>(isReverse(r) + 2 * isMateReverse(r)), 0, 1, r, nullptr};
      if (r->tid > r->mtid) {
        e.firstFivePrime = 0;
        e.secondFivePrime = fivePrime;
        e.readIndex = 0;
        e.firstRead = nullptr;
        e.secondRead = r;
        e.orientation = static_cast<uint8_t>(2 * isReverse(r) + isMateReverse(r));
      }
      entries.push_back(e);
      continue;
    }
    // The mate is known from its record. Without clips its 5' end is its last base when it
    // is reverse, else the mate position the read carries.
    const int32_t mateFivePrime = clip != 0 ? mate->fivePrime
                                  : isMateReverse(r) ? mate->end - 1
                                                     : r->mpos;
    PairEntry e{int64_t{readScore(*r)} + mate->score, ri.library, fivePrime, mateFivePrime, ri.index, r->mtid,
                static_cast<uint8_t>(isReverse(r) + 2 * isMateReverse(r)), 0, 0, r, nullptr};
    // Laid out so that the steps of both ends build the same key for the pair.
    if (r->tid > r->mtid || (r->tid == r->mtid && fivePrime > mateFivePrime)) {
      std::swap(e.firstFivePrime, e.secondFivePrime);
      e.orientation = static_cast<uint8_t>(2 * isReverse(r) + isMateReverse(r));
      e.readIndex = mate->readIndex;
      e.firstRead = nullptr;
      e.secondRead = r;
    }
    entries.push_back(e);
  }

  std::stable_sort(entries.begin(), entries.end(), pairEntryBefore);
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    entries[i].follows = sameKey(entries[i], entries[i + 1]) && !entries[i].mateMissing &&
                         !entries[i + 1].mateMissing;
  }

  std::vector<int64_t>& optical = scratch.optical;
  optical.assign(static_cast<size_t>(libraries), 0);
  std::vector<KeptEnd>& kept = scratch.kept;
  size_t groupStart = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PairEntry& e = entries[i];
    if (e.follows) {
      if (e.firstRead) duplicates.insert(e.firstRead);
      if (e.secondRead) duplicates.insert(e.secondRead);
      continue;
    }
    if (e.firstRead) kept.push_back(KeptEnd{e.library, e.firstFivePrime, e.orientation & 1});
    if (e.secondRead) kept.push_back(KeptEnd{e.library, e.secondFivePrime, (e.orientation >> 1) & 1});
    const size_t size = i + 1 - groupStart;
    if (size >= 2 && pixelDistance >= 1) {
      const PairEntry& lead = entries[groupStart];
      const int32_t n = findOpticalDuplicates(&lead, static_cast<int32_t>(size), lowerBound, start,
                                              end, pixelDistance);
      optical[static_cast<size_t>(lead.library)] += n;
      if (n > 0) opticalHistograms[static_cast<size_t>(lead.library)].add(n);
    }
    groupStart = i + 1;
  }
  for (size_t l = 0; l < optical.size(); ++l) metrics[l]["optical_dup"] += optical[l];

  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

  std::vector<FragmentEntry>& fragmentEntries = scratch.fragmentEntries;
  for (const Read* r : fragments) {
    const ReadInfo& ri = infoOf(r);
    const int32_t fivePrime = fivePrimePosition(*r, clip);
    const uint8_t strand = isReverse(r);
    // A read without a placed mate that sits on an end of a kept pair is a duplicate of that
    // pair, whatever its score.
    if ((r->mtid < 0 || (r->flag & 0x8)) &&
        std::binary_search(kept.begin(), kept.end(), KeptEnd{ri.library, fivePrime, strand})) {
      duplicates.insert(r);
      continue;
    }
    const uint8_t paired = (r->mtid >= 0 && !(r->flag & 0x8)) ? 1 : 0;
    fragmentEntries.push_back(
        FragmentEntry{ri.library, fivePrime, readScore(*r), ri.index, strand, 0, paired, r});
  }
  std::stable_sort(fragmentEntries.begin(), fragmentEntries.end(), fragmentEntryBefore);
  for (size_t i = 0; i + 1 < fragmentEntries.size(); ++i) {
    const FragmentEntry& a = fragmentEntries[i];
    const FragmentEntry& b = fragmentEntries[i + 1];
    if (a.library == b.library && a.fivePrime == b.fivePrime && a.strand == b.strand && !a.paired)
      duplicates.insert(a.read);
  }

  for (size_t l = 0; l < counts.size(); ++l) {
    for (size_t k = 0; k < kReadKinds; ++k)
      if (counts[l][k]) metrics[l][kReadKindNames[k]] += counts[l][k];
  }
}
