// Truth-sensitivity tranches of scored variants and the tranches file that records them. The
// training writes the file; the application of the recalibration reads it back.
#pragma once

#include <memory>
#include <string>
#include <vector>

class VariantDatum;

struct Tranche {
  std::string name;
  double targetTruthSensitivity = 0.0;  // percent
  double minVQSLod = 0.0;
  double knownTiTv = 0.0;
  double novelTiTv = 0.0;
  int32_t numKnown = 0;
  int32_t numNovel = 0;
  int32_t model = 0;  // variant type: 1 SNP, 2 INDEL, 3 BOTH
  int32_t accessibleTruthSites = 0;
  int32_t callsAtTruthSites = 0;
};

// Chooses the tranche threshold for a target from the running share of truth sites below each
// rank of the data sorted by score.
class SelectionMetric {
 public:
  explicit SelectionMetric(std::string metricName) : name(std::move(metricName)) {}
  virtual ~SelectionMetric() = default;
  virtual double getThreshold(double target) const = 0;
  virtual void calculateRunningMetric() = 0;
  virtual double getRunningMetric(size_t index) const { return runningMetric[index]; }

  std::string name;
  std::vector<double> runningMetric;
  const std::vector<const VariantDatum*>* sorted = nullptr;
  int32_t numTruth = 0;
};

class TruthSensitivityMetric : public SelectionMetric {
 public:
  TruthSensitivityMetric() : SelectionMetric("TruthSensitivity") {}
  double getThreshold(double target) const override { return 1.0 - target / 100.0; }
  void calculateRunningMetric() override;
};

// Model name of a variant type index ("NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"), or "".
const char* varTypeName(unsigned index);

// One tranche per target that finds a threshold, in increasing target order. Equal scores keep
// the data order. Throws std::invalid_argument for a target outside [0, 100] that finds one.
std::vector<Tranche> computeTranches(const std::vector<const VariantDatum*>& data, std::vector<double> targets,
                                     int32_t varType);

// Throws std::invalid_argument when the file cannot be opened, std::runtime_error when it
// cannot be written completely (the partial file is removed).
void writeTranchesFile(std::vector<Tranche> tranches, const std::string& path);

// The tranches of a file, in decreasing target order; throws std::invalid_argument, naming the
// line of a malformed one, and for a file that holds no tranche.
std::vector<Tranche> readTranchesFile(const std::string& path);
