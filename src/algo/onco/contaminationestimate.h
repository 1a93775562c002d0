// The pieces of the contamination estimate that need no traversal: population and genotype
// site parsing, the per-site evidence with its likelihood per contamination bin, the count of
// sites before a position, and the per-group estimate with its 95 % interval.
//
// The contamination fraction c is estimated on a grid of N bins, bin j standing for
// c_j = 1 - j / N (bin 0 is 100 %, bin N - 1 is 100 / N percent; no bin stands for 0 %). At a
// site where the sample is homozygous for the population's minor allele a, every base of the
// major allele A is evidence that a fraction c of the reads comes from a random member of the
// population.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Counts of events before a position inside a window [start, end].
class SparseEvents {
 public:
  // Keeps the sorted `positions` inside [start, end) and builds the counts; throws
  // std::runtime_error "assertion fail" when the counts disagree with the kept list.
  void init(uint32_t start, uint32_t end, const std::vector<uint32_t>& positions);
  // Events at positions below p; std::out_of_range outside [start, end].
  uint32_t getEventCntBefore(uint32_t p) const;
  const std::vector<uint32_t>& events() const { return events_; }

 private:
  uint32_t start_ = 0, end_ = 0;
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> events_;
};

// The alleles of one population site; the minor allele frequency is at most 0.5.
struct PopulationSite {
  char major = 0, minor = 0;
  double maf = 0;
};

// Reads "<key>?{X,Y=f}" from an INFO column: X with frequency f, Y the other allele. 1 when
// read, 0 when the key is not there, -1 when its value is malformed (missing braces, comma or
// "=", an allele that is no letter, a frequency that is no number in [0, 1]).
int parsePopulationInfo(const char* info, const char* key, PopulationSite& site);

// True when the GT value of the sample column `sample` (its sub-fields in FORMAT order, further
// sample columns after a TAB) is exactly "1/1", or "1|1" phased.
bool isHomAltGenotype(const char* format, const char* sample);

// Evidence of one group of reads at one genotyped site.
struct ContaminationData {
  const char* contig = nullptr;
  uint32_t position = 0;  // 0-based
  std::vector<double> likelihoods;  // natural log, one per bin
  uint64_t basesMatching = 0;       // selected bases of the minor (the sample's) allele
  uint64_t basesMismatching = 0;    // selected bases of the major allele
  uint64_t otherBases = 0;
  double populationFit = 0;
  double p = 0;  // probability that the mismatching fraction is at least 0.5
};

// N = ceil(100 / precision) + 1.
int contaminationBins(double precision);

// 1 - I(0.5; mismatching + 1, matching + 1), the upper tail of the mismatching fraction's
// Beta posterior at 0.5.
double mismatchAtLeastHalf(uint64_t matching, uint64_t mismatching);

// Fills the likelihoods, population fit and p of `d` from the selected bases of one site:
// per-quality counts of the minor and the major allele (index = base quality, up to 256).
void siteLikelihoods(ContaminationData& d, int bins, double maf, const std::vector<uint32_t>& minorByQual,
                     const std::vector<uint32_t>& majorByQual);

struct ContaminationEstimate {
  double contamination = 0, width = 0, low = 0, high = 0;  // percent
  int sites = 0;
  int bestBin = 0, lowBin = 0, highBin = 0;
};

struct EstimateParams {
  int bins = 1001;
  double trimFrac = 0.01;
  double trimThresh = 0.95;
  uint32_t debug = 0;  // bit 1 (value 2) lists the sites, the trimming and the bin weights
};

// The estimate of one group from its sites in genome order (the order is changed). Throws
// std::runtime_error "error in compute contanmination error bar" when the interval cannot
// reach 95 % inside the bins.
ContaminationEstimate estimateContamination(std::vector<ContaminationData*>& sites, const EstimateParams& params);
