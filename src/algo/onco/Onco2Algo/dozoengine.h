// DOzoduduvodu::Engine: one walker's engine of the haplotype-based somatic caller. The walker
// finds the regions and fetches their reads; each region's assembly, pair HMM and realignment
// run as one pool job, and the walker calls the regions' sites in genome order as their jobs
// complete.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/onco/Onco2Algo/dozoduduvodu.h"
#include "algo/vcall/haplotyper.h"
#include "algo/vcall/haplotyperactivity.h"
#include "algo/vcall/regiontaskqueue.h"
#include "readdata/allele.h"
#include "readdata/intervallist.h"
#include "readdata/readclip.h"

class AssemblyResultSet;
class PairHMM;
class Read;
class RealignedRead;

// The tandem repeat an indel changes: unit length 0 (and an empty unit) when there is none.
struct TandemRepeat {
  int32_t unitLength = 0;
  std::string unit;
  int32_t refCount = 0;
  int32_t altCount = 0;
};

// What the calling step keeps about one record until the region's records are written.
struct TNCallInfo {
  double tumorAlleleFrac = 0;
  double normalAlleleFrac = 0;
  int32_t normalAltCount = 0;
  int32_t normalAltQsum = 0;
  TandemRepeat repeat;
  std::set<std::string> filters;  // byte order
};

// Per window position: the activity statistics of the tumour and the normal.
struct DozoLocus {
  uint32_t tumorRef = 0;
  uint32_t tumorNonRef = 0;
  double tumorAlleleFrac = 0;
  double tumorLikelihoodRef = 0;   // without variant
  double tumorLikelihoodVar = 0;   // with the variant at the allele fraction
  double tumorLod = 0;
  double normalLikelihoodHom = 0;
  double normalLikelihoodHet = 0;
  double normalLod = 0;
  uint32_t normalNonRef = 0;
  uint32_t depth = 0;
  bool coveredByNormal = false;
  int32_t debug = 0;  // the position's own debug level when the window is traced
};

// Reject codes of a window position; 0 keeps it a candidate.
constexpr uint32_t kRejectRefBase = 1;
constexpr uint32_t kRejectAlleleFrac = 2;
constexpr uint32_t kRejectTumorLod = 4;
constexpr uint32_t kRejectNoTumor = 8;
constexpr uint32_t kRejectNormal = 16;

// The index of the largest and of the second-largest of n values: a value takes the lead only
// when it beats the leader by more than 1e-6 (ties keep the earlier column). -1 when absent.
void bestTwoAlleles(const double* row, int n, int& best, int& second);
// The smallest period p <= n / 2 dividing n with s[i] == s[i + p] throughout, else n.
int repeatPeriod(const char* bases, int n);

// The calling decision's pieces that need no reads.
// Among alternatives 1..n of tlod / nlod (index 0 unused): the number that pass the initial
// thresholds (NLOD only with a normal) and the last passing index, -1 when none.
int dozoChooseAllele(const std::vector<double>& tlod, const std::vector<double>& nlod, bool hasNormal,
                     const DOzoduduvodu::Param& param, int& called);
// The site filters after annotation: tumour LOD and fraction, then (unless detecting a panel)
// panel membership, normal evidence and repeat contraction.
void dozoSiteFilters(const DOzoduduvodu::Param& param, double tlod, bool inPanel, TNCallInfo& info);
// Distances of the records at `positions` (ascending) from the first: -1 and -1 for one record.
void dozoEventDistances(const std::vector<uint32_t>& positions, int64_t& minEd, int64_t& maxEd);
// The region filters of one of n records; `clustered` when the distances spread beyond 2.
void dozoRegionFilters(size_t n, bool clustered, bool detectPon, TNCallInfo& info);

// The work record of one active region from its submission to its completion: what the walker
// fetched, what the region's job made of it (haplotypes, scored and realigned clips), and what
// the ordered completion needs to call its sites. Touched by one thread at a time: the walker
// until the job is posted, the job, then the walker again once the job is done.
struct DozoRegionTask {
  DozoRegionTask();
  ~DozoRegionTask();
  DozoRegionTask(const DozoRegionTask&) = delete;
  DozoRegionTask& operator=(const DozoRegionTask&) = delete;

  std::future<void> job;  // invalid when the walker works the region itself on completion
  bool worked = false;    // assembled, trimmed and scored
  Interval region;        // the active region
  Interval fetched;       // the padded region, cut where the reference ends
  int32_t debug = 0;      // the dbgloc level of `fetched`
  int32_t depth = 0;      // the count window's estimate for the assembler
  std::vector<char> refBases;      // the reference of `fetched`; `ref` points into it
  std::unique_ptr<Haplotype> ref;  // the reference haplotype of `fetched`
  std::list<Read*> reads;          // owned by the read cache, kept there while the task lives
  std::vector<ReadClip> clips;     // the reads clipped to `fetched`: the assembler's input
  Haplotyper::VarMap events;       // the given alleles, then every candidate of the haplotypes
  std::deque<std::string> givenText;  // the bytes the given alleles point into
  std::unique_ptr<AssemblyResultSet> resultSet;
  std::vector<Haplotype*> givenHaplotypes;  // owned
  std::vector<char> givenBuffer;
  std::vector<Haplotype*> haplotypes;  // owned: the trimmed haplotypes
  const Haplotype* refHaplotype = nullptr;  // the reference among them; null: nothing to call
  Interval trimmed;
  Interval paddedTrimmed;
  std::vector<Allele> haplotypeAlleles;
  std::vector<ReadClip> realigned;  // the reads clipped to paddedTrimmed, realigned
  std::vector<int> mateIndex;
  std::vector<uint32_t> clipstatus;
  std::vector<double> likelihoods;  // clips x haplotypes
  std::vector<std::unique_ptr<RealignedRead>> realignedReads;  // what `realigned` points to
};

class DOzoduduvodu::Engine : public VariantCallAlgo::Engine, public DOzoduduvodu::Param {
 public:
  using EventMap = Haplotyper::VarMap;  // position -> {haplotype (or -1), REF, ALT}
  using AlleleText = std::pair<std::string, int>;

  Engine(AlgoContext* ctx, DOzoduduvodu* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t start, uint32_t end) override;
  // Steps without reads add no activity; the regions the profile releases meanwhile are called
  // as the steps would call them. Given alleles make positions active without reads, and a
  // depth window reaching further past a region's end than the profile's margin would see
  // depths that the steps had not stored yet: such runs step through every base.
  bool skipsEmptySteps() const override;
  void skip(uint32_t start, uint32_t end) override;
  Algo::Result* end() override;

  // The base filter: clips that fail get NaN in column 0 of their row (one value per haplotype).
  // Runs in the region's pool job: it reads the engine's settings only.
  virtual void filterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                           std::vector<uint32_t>& clipstatus, std::vector<double>& likelihoods) const;
  // Calls one trimmed region: one record at most per event position inside it.
  virtual void callVariants(const Interval& region, std::list<Read*>& reads, const Haplotype& refHaplotype,
                            std::vector<ReadClip>& clips, const std::vector<Haplotype*>& haplotypes, int32_t debug,
                            std::vector<int>& mateIndex, const std::vector<double>& haplotypeLikelihoods,
                            EventMap& events, std::vector<uint32_t>& clipstatus);

  // --- Region fetch and per-locus statistics ---
  // The reference of the interval into the reference window and the usable reads overlapping it.
  bool fetchRegion(const Interval& region, std::list<Read*>& reads);
  void lociCalcSingleRead1(uint32_t start, uint32_t end, const std::list<Read*>& reads);
  void lociCalcSingleRead2(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                           const std::vector<uint32_t>& prefix, const std::vector<uint32_t>& candidates);
  void lociCalcSingleRead3(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                           const std::vector<uint32_t>& prefix, const std::vector<uint32_t>& candidates);
  void selectTumorCandidates(uint32_t start, uint32_t sentinel);
  void filterTumorLod(uint32_t start, uint32_t sentinel);
  void maskNormalEvidence(uint32_t start);
  // The debug level of the first matching dbgloc location, else 0.
  int32_t isDebugLocation(const Interval& iv) const;

  // --- Flow ---
  void calcActivity(uint32_t start, uint32_t end);
  // The activity probabilities, extents and depths of [start, end) (cut where the reference
  // ends); their number, 0 when the reference has none there. `trace` writes the dbgloc lines.
  uint32_t activityOf(uint32_t start, uint32_t end, bool trace, std::vector<double>& probabilities,
                      std::vector<int32_t>& extents, std::vector<uint32_t>& counts);
  // Where a shard that starts inside its interval begins its profile so that it cuts the regions
  // the undivided run cuts: right after the last quiet position before the shard, found by
  // probing ever further back; `activityStart` moves back to give that profile all it needs.
  // The interval's start, with activity from its first shard's start, when none is found.
  uint32_t leadIn(uint32_t profileStart, uint32_t& activityStart);
  // Submits the regions the profile releases, then completes the finished head tasks (or waits
  // until at most the queue's bound are left; every task when `flushAll`).
  void processRegions(bool flushAll);
  // Walker side of one region: the shard-edge rule, its reference, reads, clips, given alleles
  // and depth into a task, and the task's job posted when the engine posts jobs.
  void submitRegion(const Interval& region);
  // Job side, touching no engine state: assembly, trim and calcRegion's scoring steps.
  void workRegion(DozoRegionTask& task) const;
  // The scoring steps of a trimmed region: events, clips and mates, pair HMM, realignment.
  void calcRegion(DozoRegionTask& task) const;
  // Walker side, in genome order: the known-site readers advanced and the sites called (the
  // region worked here first when it had no job, holding the debug mutex for a traced region).
  void completeRegion(DozoRegionTask& task);

  // --- Assembly, realignment and likelihoods ---
  void assembleRegion(const Interval& region, const Haplotype& refHaplotype, const std::vector<ReadClip>& clips,
                      AssemblyResultSet& resultSet, int32_t depth, const EventMap& given,
                      std::vector<Haplotype*>& givenHaplotypes, std::vector<char>& givenBuffer) const;
  // The region cut to its events; false (nothing appended) when no haplotype is left.
  bool trimRegion(const Interval& region, AssemblyResultSet& resultSet, Interval& trimmed, Interval& padded,
                  std::vector<Haplotype*>& out) const;
  void pairhmm(const Interval& region, const Interval& padded, const std::vector<Allele>& haplotypes,
               const std::vector<ReadClip>& clips, int32_t debug, std::vector<uint32_t>& clipstatus,
               std::vector<double>& likelihoods) const;
  // The clips realigned to the reference through their best haplotypes; the reads they point to
  // are appended to `owned`.
  void realign(const Haplotype& refHaplotype, const std::vector<Haplotype*>& haplotypes,
               const std::vector<Allele>& haplotypeAlleles, const std::vector<double>& likelihoods, int32_t debug,
               std::vector<ReadClip>& clips, std::vector<std::unique_ptr<RealignedRead>>& owned) const;
  void collectEvents(const Haplotype& refHaplotype, const std::vector<Haplotype*>& haplotypes, EventMap& events,
                     std::vector<Allele>& haplotypeAlleles, bool onlyKnownPositions) const;
  size_t alleleTextCapacity(const Interval& region, const EventMap& events) const;
  // Fills siteAlleles, siteEvents, siteHaplotypes, alleleTexts, locusRef and siteLikelihoods for
  // position p; true when some clip covers it.
  bool readLikelihoodsPerAllele(uint32_t p, const std::vector<ReadClip>& clips,
                                const std::vector<double>& haplotypeLikelihoods, size_t numHaplotypes,
                                std::vector<Haplotyper::Var>& events, int32_t debug,
                                std::vector<uint32_t>& clipstatus);

  // --- Contamination downsampling ---
  void contaminationDownsampleReads(const std::vector<ReadClip>& clips, std::vector<uint32_t>& clipstatus,
                                    const std::vector<AlleleText>& alleleTexts, int32_t debug);
  void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<uint32_t>& clipstatus, uint32_t mask,
                               bool isTumor, double fraction, bool debug, const std::vector<AlleleText>& alleleTexts);

  // --- Read filters, mate overlap, known sites ---
  bool isPoorlyModelled(const ReadClip& clip, const double* row, int n) const;
  void call_region_removeOverlap(uint32_t p, const std::vector<ReadClip>& clips, int32_t debug,
                                 std::vector<int>& mateIndex, std::vector<uint32_t>& clipstatus);
  void addDbsnpId(uint32_t p, VariantContext& record, const Allele& ref, const Allele& alt);
  bool isGermlineAtRisk(uint32_t p, int32_t debug);

  // --- Site annotations ---
  // FORMAT AD, QSS, orientation counts (and rank sums), INFO RU/RPA/STR of the record of the
  // called alternative `calledAlt` (0-based among siteAlleles); then the enabled annotators.
  void annotateSite(VariantContext& record, const std::vector<ReadClip>& clips, std::vector<uint32_t>& clipstatus,
                    int calledAlt, const Haplotype& refHaplotype, int32_t& normalAltCount, int32_t& normalAltQsum,
                    TandemRepeat& repeat);
  void addOxoGCounts(VariantContext& record, const std::vector<ReadClip>& clips,
                     const std::vector<uint32_t>& clipstatus, const double* likelihoods, int nAlt, int c,
                     int sampleIndex, const char* sampleName, bool isNormal);
  void addSampleRankSums(VariantContext& record, const std::vector<ReadClip>& clips,
                         const std::vector<uint32_t>& clipstatus, const double* likelihoods, int nAlt, int c,
                         int sampleIndex, const char* sampleName, bool isNormal);

  // --- Read sample ---
  int sampleOf(const Read* read) const;
  bool isTumor(const Read* read) const { return sampleOf(read) == tumorIndex; }
  bool isNormal(const Read* read) const { return normalIndex >= 0 && sampleOf(read) == normalIndex; }

  // Debug listings.
  void printClip(FILE* out, int index, const ReadClip& clip, bool withQuals) const;
  void printRead(FILE* out, int index, const Read& read) const;

  DOzoduduvodu* dozo;
  ActivityProfile activityProfile;
  DepthWindow countWindow;
  const PairHMM* pairHMM;
  std::vector<char> refWindow;
  uint32_t refWindowStart = 0;
  uint32_t refWindowEnd = 0;
  std::vector<DozoLocus> loci;
  std::vector<uint32_t> rejectCodes;
  std::vector<uint32_t> candidates1, candidates2;
  std::vector<uint32_t> prefix1, prefix2;
  std::vector<double> tumorVarTerms;  // two per window position, set at candidates by lociCalcSingleRead2
  // Per site.
  std::vector<Allele> siteAlleles;                      // alternatives; tag = reference bases added
  std::vector<std::pair<Allele, Allele>> siteEvents;    // per alternative: event REF and ALT
  std::vector<std::vector<int>> siteHaplotypes;         // [0] reference, [k] alternative k
  std::vector<AlleleText> alleleTexts;                  // reference first, then sorted
  std::vector<double> siteLikelihoods;                  // clips x (alternatives + 1)
  Allele locusRef;                                      // the longest REF of the site
  std::vector<char> alleleText;
  size_t alleleTextUsed = 0;
  std::vector<const VCFCache::Record*> knownRecords;
  std::vector<std::unique_ptr<VCFCache>> cosmic;
  std::vector<std::unique_ptr<VCFCache>> pon;
  int32_t tumorIndex;
  int32_t normalIndex;
  uint32_t lastRegionStart = 0;
  uint32_t lastRegionEnd = 0;
  int64_t lastWrittenPos = -1;
  RegionTaskQueue<DozoRegionTask> tasks;

 private:
  uint32_t contigLength() const;
  // Whether regions go to pool jobs: a pool of two threads or more.
  bool postsJobs() const;
  std::vector<Interval> pieces_;

 protected:
  // --- Steps the somatic callers' calling steps share (dozoshared.cpp) ---
  // One allele per haplotype, tagged 1 for the reference haplotype, as the phasers expect.
  static void haplotypeAllelesOf(const std::vector<Haplotype*>& haplotypes, std::vector<Allele>& out);
  // CHROM, POS, END, REF and the one ALT of the record of alternative `alt` (0-based among
  // siteAlleles) at position p: an allele extended over the site's longest REF is cut back.
  void setRecordAlleles(VariantContext& record, uint32_t p, size_t alt) const;
  // Marks for annotation (and only them) the clips covering the locus that overlap the record,
  // leaving out those that passed the base filter but fit no haplotype well.
  static void markAnnotationClips(const VariantContext& record, const std::vector<ReadClip>& clips,
                                  std::vector<uint32_t>& clipstatus);
  // Whether some panel of normals holds a record at position p.
  bool inPanelOfNormals(uint32_t p);
};
