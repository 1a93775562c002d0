// DOzoduduvoduNovo: the small-variant half of Pairvex. It is DOzoduduvodu with other defaults,
// an optional given-alleles VCF, and a mode value (novo_mode, 4 with syn_mode) that switches on
// statistics over low-mapping-quality reads and per-class threshold filters.
//
// Along one region (engine: DOzoduduvodu::Engine's flow; this file overrides two steps):
//   filterReads        in modes 1-4 only short clips are dropped, whatever their sample or MAPQ
//   callVariants       haplotypes selected by unique read support (selectHaplotypes), then per
//                      event position the tumour/normal statistics twice (calcTNInfo over the
//                      reads passing min_mapq and over all kept reads), high-confidence counts
//                      (calcAltRefCnt) and one record per passing alternative allele with QUAL
//   TNPhaser           phase sets of the region's records (tnphaser.h)
//   finishNovoRegion   selection, Fisher p-values, event counts and the class thresholds; then
//                      the records are written in order (novocall.cpp, novostats.cpp)
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/onco/Onco2Algo/dozoengine.h"

// The per-class thresholds of the syn mode: 14 values for SNVs, indels, and both on chrX.
enum SynClass : int { kSynSnv = 0, kSynIndel = 1, kSynSnvChrX = 2, kSynIndelChrX = 3 };
enum SynKey : int {
  kSynMinTlodLowmq,
  kSynMinTafLowmq,
  kSynMinNlodfLowmq,
  kSynMinNlodLowmqDb,
  kSynMaxPv,
  kSynMaxPv2,
  kSynAltInNormalQss,
  kSynAltInNormalNafhcLowmq,
  kSynAltInNormalNhcLowmq,
  kSynClusterEcnt,
  kSynClusterMinEd,
  kSynHomologuousEcnt,
  kSynMultieventsAltInNormalEcnt,
  kSynMultieventsAltInNormalNhcLowmq,
  kSynKeyCount
};

struct SynTables {
  SynTables();  // the defaults
  // "snv:", "indel:", "snv:chrx:", "indel:chrx:" followed by a key name.
  static const char* const kPrefixes[4];
  static const char* const kKeys[kSynKeyCount];
  // The 56 option names, class by class.
  static const std::vector<std::string>& optionNames();
  // Sets the value named by `option` (prefix + key) from `text`; false for no such key. A text
  // that is not wholly a finite number throws "<caller>: invalid <option> <text>".
  bool set(std::string_view caller, const std::string& option, const char* text);
  double value[4][kSynKeyCount];
};

// The table of a record: the exact contig names X, x, chrX and chrx select the chrX tables; a
// REF as long as the first ALT is an SNV.
int synClassOf(const std::string& contig, const Allele& ref, const Allele& alt);

// Tumour/normal statistics of one position with nAlt alternative alleles.
struct TNInfo {
  void reset(size_t nAlt);
  int32_t besti = -1, bestj = -1;  // the normal's most likely genotype
  std::vector<double> af;          // per alternative: tumour allele fraction
  std::vector<int32_t> refCount;   // per alternative: tumour clips favouring the reference
  std::vector<int32_t> altCount;   // per alternative: tumour clips favouring it
  std::vector<double> tumorGL;     // [0] all reference, [a] allele a at its fraction
  std::vector<double> normalGL;    // clips with MAPQ > 0: [0] reference, [a] heterozygous
  std::vector<double> normalGLF;   // all normal clips: [0] reference, [a] at a floored fraction
};

// What the per-position routines read: the clips with their status words and sample indices,
// and one row of cols = nAlt + 1 log10 likelihoods per clip (column 0 the reference).
struct NovoSiteView {
  const std::vector<ReadClip>* clips;
  const std::vector<uint32_t>* clipstatus;
  const std::vector<int32_t>* sample;  // per clip
  double* rows;
  size_t cols;
  int32_t tumorIndex;
  int32_t normalIndex;  // -1 without a normal
  double sigFactor = 0.5;
  double tumorAfFloor = 0.0;
  double normalAfFloor = 0.2;
  int32_t mode = 0;
};

// Selects (flag 1) the haplotypes that reads support: first those with at least `minSupport`
// reads preferring them alone, then greedily the one with the largest count of reads not yet
// claimed, while that count reaches `minSupport` (at least 1). `likelihoods` is reads x
// haplotypes; reads whose first value is NaN take no part.
void selectHaplotypes(size_t reads, size_t haplotypes, const double* likelihoods, std::vector<uint32_t>& selected,
                      int32_t minSupport);
// The statistics over the clips holding every bit of `mask`. In modes 1-4, when the normal is
// not homozygous reference, column 0 of every taking-part row is rewritten to the normal's
// genotype.
void calcTNInfo(const NovoSiteView& site, uint32_t mask, TNInfo& info, int32_t debug);
// High-confidence counts of alternative `a` (0-based): [0] tumour alt, [1] tumour ref, [2]
// normal alt, [3] normal ref, [4] normal high-confidence alt, [5] normal high-confidence ref.
// The mask applies to normal clips only.
void calcAltRefCnt(const NovoSiteView& site, uint32_t mask, int a, int32_t counts[6], int32_t debug);
// Debug listing of one clip: prefix, name, start, length, CIGAR and sample, then its row.
void printNovoClipRow(const ReadClip& clip, char sample, const double* row, size_t cols, const char* prefix);
// One-sided upper-tail Fisher exact p-value of the table with rows (x, a) and (y, b).
double fisherExactUpper(uint32_t a, uint32_t b, uint32_t x, uint32_t y);

// QUAL of a record from its TLOD and NLOD margins over their thresholds: -10 log10 of the
// chance that the tumour shows no variant or the normal carries it (ten times the TLOD margin
// when that chance is exactly 0).
double novoQual(double tlodMargin, double nlodMargin, bool hasNormal);

// What the calling step keeps about one record until its region's records are written.
struct NovoCallInfo {
  int32_t normalAltCount = 0;
  double tlod = 0, tlodMargin = 0, tlodLowmq = 0;
  double tumorFrac = 0, tumorFracLowmq = 0;
  double nlod = 0, nlodMargin = 0, nlodLowmq = 0;
  double nlodf = 0, nlodfLowmq = 0;
  double normalFrac = 0, normalFracLowmq = 0;
  int32_t tumorDepth = 0, tumorDepthLowmq = 0;
  int32_t normalDepth = 0, normalDepthLowmq = 0;
  int32_t tumorHcAlt = 0, normalHcAlt = 0, tumorHcAltLowmq = 0, normalHcAltLowmq = 0;
  int32_t normalAltQsum = 0;
  int32_t ecnt = 0, minEd = 0, maxEd = 0;
  double pv = 0, pv2 = 0, pvLowmq = 0, pvLowmq2 = 0;
  bool germline = false;
  int32_t annotationNormalAltCount = 0;
  TandemRepeat repeat;
  std::set<std::string> filters;  // byte order
};

struct NovoRegionSettings {
  int32_t mode = 0;
  bool hasNormal = false;
  bool hasGiven = false;
  const SynTables* tables = nullptr;
};

// The region's step after its last position (phasing aside): in modes 2-4 weak records are
// dropped and the FILTER names reset, in modes 3-4 records with high p-values dropped, elsewhere
// p-values added with a normal; ECNT, MIN_ED and MAX_ED; in mode 4 the class thresholds. The
// kept records get their FILTER column; `infos` stays parallel to `records`.
void finishNovoRegion(std::list<VariantContext>& records, std::vector<NovoCallInfo>& infos,
                      const NovoRegionSettings& settings);

class DOzoduduvoduNovo : public DOzoduduvodu {
 public:
  class Engine;

  // `options` maps long option names to their text; `args` holds the small-variant VCF path.
  DOzoduduvoduNovo(AlgoContext* ctx, const char* name, const std::map<std::string, std::string>& options, int nargs,
                   char** args);
  void parseOptions(const std::map<std::string, std::string>& options, int nargs, char** args);
  // The mode value the options give: 4 with syn_mode, replaced by a `syndbgmode` below 5.
  static int32_t modeOf(const std::map<std::string, std::string>& options);

  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  void initHeader() override;

  double novo_sig_factor = 0.5;
  double novo_tumor_af_floor = 0.0;
  double novo_normal_af_floor = 0.2;
  int32_t novo_mode = 0;
  SynTables synTables;
};

class DOzoduduvoduNovo::Engine : public DOzoduduvodu::Engine {
 public:
  Engine(AlgoContext* ctx, DOzoduduvoduNovo* algo);

  void filterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                   std::vector<uint32_t>& clipstatus, std::vector<double>& likelihoods) const override;
  void callVariants(const Interval& region, std::list<Read*>& reads, const Haplotype& refHaplotype,
                    std::vector<ReadClip>& clips, const std::vector<Haplotype*>& haplotypes, int32_t debug,
                    std::vector<int>& mateIndex, const std::vector<double>& haplotypeLikelihoods, EventMap& events,
                    std::vector<uint32_t>& clipstatus) override;

  bool synMode() const { return novo_mode >= 1 && novo_mode <= 4; }

  double novo_sig_factor;
  double novo_tumor_af_floor;
  double novo_normal_af_floor;
  int32_t novo_mode;
  const SynTables* synTables;

 private:
  void emitRegion(std::list<VariantContext>& records);
};
