// `AlignmentStat`: the alignment summary table, one row per read category.
#pragma once

#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

class AlignmentStat : public ReadMetricsAlgo {
 public:
  AlignmentStat(AlgoContext* ctx, int argc, char** argv);

  std::vector<std::string> adapters;
};
