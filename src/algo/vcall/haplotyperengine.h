// Haplotyper::Engine: one walker's engine of the haplotype caller, with its region tasks and
// the queue that completes them in genome order.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/vcall/haplotyper.h"
#include "algo/vcall/haplotyperactivity.h"
#include "algo/vcall/haplotyperrealign.h"
#include "algo/vcall/regiontaskqueue.h"
#include "readdata/intervallist.h"
#include "readdata/readclip.h"

class FastaReader;
class PairHMM;
class thread_coop;

// Fetches the reference bases of `iv` into `window`, with [start, end) the part the reference
// had; false, with an empty window, where it had none.
bool fetchRefWindow(FastaReader& reference, const Interval& iv, std::vector<char>& window, uint32_t& start,
                    uint32_t& end);

// Per-position evidence of one stretch: likelihood rows per sample, depth (bit 31 marks
// non-reference evidence), and the soft-clip count and mean, later the extent and probability.
struct RefModelBuffers {
  static constexpr uint32_t kEvidenceBit = 0x80000000u;
  void reset(uint32_t n, int samples, int width);
  double* row(int sample, uint32_t k, int stride) {
    return likelihoods.data() + static_cast<size_t>(sample) * capacity * width + static_cast<size_t>(k) * stride;
  }
  std::vector<double> likelihoods;
  std::vector<uint32_t> depth;
  std::vector<int32_t> extents;
  std::vector<double> probabilities;
  uint32_t capacity = 0;
  int samples = 0;
  int width = 0;
};

// One stretch of reference blocks between regions (gVCF), as the walker fetched it for a pool
// job to fill with its evidence; the blocks are written when its task is completed.
struct InactiveStretch {
  uint32_t start = 0;
  uint32_t end = 0;
  Interval window;      // the stretch widened for the reads and bases the evidence needs
  bool fetched = false;  // the reference had bases there
  std::vector<char> ref;  // bases of window
  std::list<Read*> reads;
  RefModelBuffers buffers;
};

// A region's reads scored against its haplotypes and realigned: everything calling needs before
// its site loop, made by the region's pool job right after assembly so that the walker thread
// keeps only the ordered site loop.
struct HaplotyperRegionScores {
  bool done = false;
  std::vector<Allele> haplotypeAlleles;  // one per haplotype, tag 1 for the reference
  std::vector<ReadClip> clips;           // the reads clipped to the window: the rows below
  std::vector<double> readHap;           // clips x haplotypes; NaN in column 0: read takes no part
  size_t usable = 0;                     // clips taking part
  int32_t flags = 0;                     // debug flags of the callable span
  std::vector<ReadClip> realigned;       // clips realigned to their best haplotypes
  std::vector<std::unique_ptr<RealignedRead>> realignedReads;  // the reads `realigned` points to
};

// The work record of one active region from its submission to its completion.
struct Haplotyper::AssemblyTask {
  AssemblyTask() = default;
  ~AssemblyTask();
  AssemblyTask(const AssemblyTask&) = delete;
  AssemblyTask& operator=(const AssemblyTask&) = delete;

  // Assembles the region into `haplotypes` (trimmed to its variation), `callable` and `window`;
  // runs on a pool thread or on the engine's own. Given alleles force the read-threading
  // assembler; otherwise `assemble_mode` and the region's depth choose.
  void assembleRegion();
  // Fills `scores` once the region is assembled: the haplotypes' events enter varMap, the reads
  // are clipped to `window`, scored with `hmm` (in pool chunks when large) and realigned.
  // Nothing when there is no reference haplotype.
  void scoreReads(const PairHMM* hmm, thread_coop* pool, bool givenOnly);

  int32_t state = 0;  // 0 queued, 1 assembled, 2 calculated
  std::future<void> job;
  Interval inactive;  // the gap since the previous region (reference blocks in gVCF mode)
  Interval region;
  Interval padded;    // region widened by 100, clipped to the contig
  Interval callable;
  Interval window;
  std::vector<char> refBases;
  std::list<Read*> reads;
  std::vector<ReadClip> taskClips;
  std::vector<Haplotype*> haplotypes;  // owned
  VarMap varMap;
  std::deque<std::string> givenText;  // the bytes the given alleles of varMap point into
  int32_t minDepth = 0;
  bool gvcf = false;
  const Param* param = nullptr;
  HaplotyperRegionScores scores;
  // In gVCF mode with a posted job: the stretches of `inactive`, filled by the job.
  std::vector<InactiveStretch> stretches;
  bool stretchesPosted = false;
  // A gap task made by a skip: no read covers `inactive` nor its padding.
  bool uncovered = false;
};

// The haplotypes of the given alleles of `varMap` whose REF ends inside the reference
// haplotype `ref` (the padded region), their bases all in `buffer`, and one event each; an
// allele without alternate gives only an event on `ref`. The haplotypes are the caller's.
void makeGivenHaplotypes(const Haplotype& ref, const Haplotyper::VarMap& varMap, std::vector<char>& buffer,
                         std::vector<Haplotype*>& haplotypes, EventMap& events);

// The engine's queue of region tasks, completed strictly in genome order.
using HaplotyperTaskQueue = RegionTaskQueue<Haplotyper::AssemblyTask>;

// The given alleles of one VCF record at pos entered into `varMap`, when the record starts in
// `region`, passes its filter and leaves a usable allele; `store` keeps their bytes. False when
// the record starts in `region` and passes its filter but lists only structural alleles
// (symbolic, breakends), which no caller genotypes: nothing is entered, and the caller counts
// the record as skipped.
bool enterGivenSite(uint32_t pos, const char* ref, const char* alt, const char* filter, const Interval& region,
                    const Interval& padded, Haplotyper::VarMap& varMap, std::deque<std::string>& store);

// The pieces (at most 300 bases) of `active` inside the driver's region list entries that end
// after its start, walking back from `current` (entry number `regionIndex`) on its contig.
void splitRegionAtIntervals(int32_t regionIndex, const Interval* current, const Interval& active,
                            std::vector<Interval>& out);

class Haplotyper::Engine : public VariantCallAlgo::Engine, public Haplotyper::Param {
 public:
  Engine(AlgoContext* ctx, Haplotyper* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t start, uint32_t end) override;
  // Steps without reads add no activity and cut no region; in gVCF mode they leave reference
  // blocks of no reads, which skip() queues as one gap task. Given alleles make positions
  // active without reads, so a run with them steps through every base.
  bool skipsEmptySteps() const override { return given == nullptr; }
  void skip(uint32_t start, uint32_t end) override;
  Algo::Result* end() override;
  void flush(VariantContext& r) override;

  // Submits the regions the profile has made final, queues the gVCF gap up to the first
  // unresolved position (as an uncovered task after a skip), then completes tasks.
  void processRegions(bool flushAll, bool uncoveredGap = false);
  void submitRegion(const Interval& piece);
  void calcRegionTask(AssemblyTask* task);
  // Calls one assembled region from its scored reads (AssemblyTask::scoreReads): every
  // candidate position inside `callable` genotyped, emitted and phased, and in gVCF mode the
  // region's other bases covered by reference blocks. Rewrites varMap's candidates in place.
  void calcRegion(const Interval& region, const Interval& callable, const Interval& window,
                  const std::vector<Haplotype*>& haplotypes, std::vector<ReadClip>& taskClips,
                  std::list<Read*>& reads, VarMap& varMap, HaplotyperRegionScores& scored);
  // Reference bases into refWindow and the usable reads of the interval; false when the
  // reference has nothing there.
  bool fetchRegion(const Interval& iv, std::list<Read*>& reads);

  void calcActivity(uint32_t from, uint32_t to);
  // The activity probabilities, extents and depths of [from, to) (cut where the reference ends)
  // in the engine's buffers; their number, 0 when the reference has none there.
  uint32_t activityOf(uint32_t from, uint32_t to);
  // Where a shard that starts inside its interval begins its profile so that it cuts the regions
  // the undivided run cuts: right after the last quiet position before the shard, found by
  // probing ever further back; `activityStart` moves back to give that profile all it needs.
  // The interval's start, with activity from its first shard's start, when none is found.
  uint32_t leadIn(uint32_t profileStart, uint32_t& activityStart);
  // Readies `b` (the engine's own by default) for n positions of every sample, rows as wide as
  // the ploidy's genotype count.
  void resetRefModelBuffers(RefModelBuffers& b, uint32_t n) const;
  void resetRefModelBuffers(uint32_t n) { resetRefModelBuffers(buffers, n); }
  void calcActiveProbability(uint32_t from, uint32_t to, double* probabilities, int32_t* extents);
  void accumulateActivity(uint32_t start, uint32_t end, const char* refBases, const std::list<Read*>& reads);
  void accumulateReferenceConfidence(uint32_t from, uint32_t to, uint32_t base, uint32_t windowEnd,
                                     const std::vector<ReadClip>& clips);
  // Where one accumulation reads its reference and puts its evidence; the engine's own for the
  // member above, a task's for a pool job.
  struct RefConfidenceTarget {
    RefModelBuffers& buffers;
    const char* ref;
    uint32_t refStart;
    uint32_t refSize;
    std::vector<uint8_t>& quals;       // scratch
    std::vector<int32_t>& informative;  // scratch
  };
  // accumulateReferenceConfidence into `target`; touches no engine state, so pool jobs may run it.
  void accumulateReferenceConfidenceInto(RefConfidenceTarget& target, uint32_t from, uint32_t to, uint32_t base,
                                         uint32_t windowEnd, const std::vector<ReadClip>& clips) const;
  // The reads and reference bases of the gVCF stretch [start, end): its window, widened so that
  // every read fetched lies in it whole; false when the reference has nothing there.
  bool fetchInactive(uint32_t start, uint32_t end, Interval& window, std::list<Read*>& reads);
  // The gVCF stretches of a task's `inactive`, fetched here for its job, unless a debug location
  // asks for their output (then calcInactive writes them on completion).
  void prepareInactive(AssemblyTask& task);
  // Pool job side: the evidence of each fetched stretch of the task.
  void accumulateInactive(AssemblyTask& task) const;
  // Completion side: the reference blocks of one filled stretch.
  void emitInactive(const InactiveStretch& stretch);
  void calcInactive(uint32_t start, uint32_t end);
  // The reference blocks of an uncovered task's gaps (contiguous pieces taken together), as
  // calcInactive would make them without reads.
  void calcUncovered(const std::vector<Interval>& gaps);

  ActivityProfile activityProfile;
  DepthWindow depthWindow;
  const PairHMM* pairHMM;
  const QualLikelihoodTable* qualTable;
  RefModelBuffers buffers;
  std::vector<int32_t> depthSteps;  // the activity pass's coverage changes, one per position + 1
  std::vector<char> refWindow;
  uint32_t refWindowStart = 0;
  uint32_t refWindowEnd = 0;
  std::vector<Allele> siteAlleles;
  std::vector<GenotypeLikelihoods> genotypeLikelihoods;
  std::vector<double> readAlleleLikelihoods;
  std::vector<char> alleleBases;
  uint32_t lastRegionStart = 0;
  uint32_t lastRegionEnd = 0;
  HaplotyperTaskQueue tasks;
  bool holdRecords = false;
  std::list<VariantContext> heldRecords;

 private:
  uint32_t contigLength() const;
  // Whether region work goes to pool jobs: a pool of two threads or more and a queue allowed.
  bool postsJobs() const;
  // The stretch widened by the reference-confidence padding, clipped to the contig.
  Interval inactiveWindow(uint32_t start, uint32_t end) const;
  int sampleOf(const Read* read) const;
  std::vector<int32_t> informative_;   // scratch of the indel-informativeness test
  std::vector<uint8_t> clipQuals_;     // one clip's qualities, indexed like its read
  std::vector<Interval> pieces_;
};
