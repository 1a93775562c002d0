// The per-worker engine of Realigner: targets, read separation, cleaning and output of one
// shard at a time. See realigner.h for the road of one shard.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/readproc/realigner.h"
#include "algo/readproc/realignermatefixer.h"
#include "algo/readproc/realignerread.h"
#include "algo/readproc/realignertarget.h"

class Read;
class VCFCache;

class Realigner::Engine : public ReadWriter::Engine {
 public:
  static constexpr uint32_t kMargin = 3500;
  static constexpr int32_t kMaxInsertSize = 3000;
  static constexpr int32_t kMaxMove = 200;
  static constexpr int32_t kMaxBuffered = 150000;
  // Pairs whose mates lie farther apart may fall into shards that never see the other read. A
  // read moves only while its mate starts within kMoveReach of it, and the output buffer joins
  // the mates of a pair only while the first to arrive, moved or not, starts within kMargin of
  // the other's input start: the reads of a joined pair lie in the window of every shard that
  // writes one of them, and no mate field points at a place the mate has left.
  static constexpr int32_t kMoveReach = static_cast<int32_t>(kMargin) - kMaxMove;
  static constexpr size_t kMaxTargetReads = 20000;
  // Bases of known sites loaded at a time while passing over a stretch without reads.
  static constexpr uint64_t kKnownSitesChunk = 1 << 20;

  Engine(AlgoContext* ctx, Realigner* algo);
  ~Engine() override;
  void begin() override;
  void process(uint32_t start, uint32_t end) override;
  // Whatever the engine holds back from reads (a target they made, a read not yet handed on)
  // keeps a read in the window, so the walker passes over no stretch while it matters. The
  // copies waiting in the mate fixer change only when reads are added, or at the shard's end,
  // which skip() flushes as the last step would; the targets of known indels skip() makes as
  // the steps would. The debug lines of targets and steps (bits 4, 8, 16 and 64) come per
  // step: then every step is visited.
  bool skipsEmptySteps() const override { return !(mask_ & (4 | 8 | 16 | 64)); }
  void skip(uint32_t start, uint32_t end) override;

 private:
  using CleanedMap = std::unordered_map<const Read*, std::unique_ptr<AlignedRead>>;

  void emitReadsBefore(uint32_t pos, std::list<Read*>& reads);
  // Moves the window start past the step ending at `e`; allHandedOn: no read fetched by the
  // step is left to hand on.
  void moveWindow(uint32_t e, uint32_t oldWindowStart, bool allHandedOn);
  // Records `read` as the last one handed on.
  void noteEmitted(const Read* read);
  void separateReadsToClean(const RealignTarget& target, std::list<Read*>& reads);
  void cleanReads(const RealignTarget& target, const std::vector<Read*>& reads, CleanedMap& cleaned);
  void outputCleanedReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                          CleanedMap& cleaned);
  // Hands an unchanged read to the buffer as a copy of its record.
  void addUnchanged(const Read* read, bool mayFlush);
  // Whether a read may take the new start: never behind what was written. A read may cross the
  // shard's edges, the shard holding its new start writes it; not so the edges of the regions of
  // a debug run on intervals.
  bool mayMoveTo(const Read* read, int64_t newStart) const;
  // Loads the known sites of [lo, hi) into the caches when a lookup reaches past their window.
  void coverKnownSites(uint32_t lo, uint32_t hi);

  Realigner* realigner_;
  RealignMateFixer fixer_;
  RealignTargetFinder finder_;
  uint32_t lastTargetPos_ = 0;
  std::vector<RealignTarget> pending_;
  std::vector<std::unique_ptr<VCFCache>> caches_;
  uint32_t cacheStart_ = 0, cacheEnd_ = 0;
  const Read* lastEmitted_ = nullptr;
  // The farthest end (a read of no length covering its start) of the reads handed on in this shard.
  uint64_t emittedEnd_ = 0;
  uint32_t ownedStart_ = 0, shardStart_ = 0, shardEnd_ = 0;
  bool noCoor_ = false;
  FILE* debug_ = nullptr;  // standard error when any debug bit is set
  int32_t mask_ = 0;
  std::vector<const VCFCache::Record*> records_;  // reused per step
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // known sites of a skipped stretch, reused
};

// Whether a read that reaches a target must keep its alignment: it ends before the indel span,
// it is unmapped, secondary, QC-failed or of mapping quality 0, its mate lies on another contig
// or more than 3000 bases away by the template length, its mate starts more than kMoveReach
// bases away, or it comes from a flow-based platform.
bool readStaysFixed(const Read& read, int64_t indelStart, bool allFlowBased, bool someFlowBased);
