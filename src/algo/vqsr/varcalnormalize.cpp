/*
 * Turns raw annotation values into the scaled, complete vectors that a mixture model can be fitted
 * to. The steps depend on their order: prepareValues can turn a value into NaN, setMissingFlags
 * records the NaNs, and normalizeData then replaces them with random draws, after which only the
 * flags tell what was missing. Scaling uses training data alone but is applied to all data. Random
 * numbers are taken inside the loops, so a change of loop order changes the values.
 */
#include "algo/vqsr/varcalnormalize.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "algo/vqsr/varcalrandom.h"
#include "base/profile.h"

namespace vqsr {

// Returns the largest MQ value met, including values above the cap, or 0 when there is no MQ
// annotation or maxMq is not positive.
double prepareValues(std::vector<VariantDatum>& data, const std::vector<std::string>& names, double maxMq,
                     JavaUtil::Random& rng) {
  std::vector<size_t> jitter;
  // The outer loop runs over the fixed list, so within a datum the noise is drawn in this order
  // however the caller ordered the annotations.
  for (const char* visited : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"}) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (strcasecmp(names[i].c_str(), visited) == 0) jitter.push_back(i);
    }
  }
  int mq = -1;
  for (size_t i = 0; i < names.size(); ++i) {
    if (strcasecmp(names[i].c_str(), "MQ") == 0) {
      mq = static_cast<int>(i);
      break;
    }
  }
  // The offsets of 0.01 keep both ends finite: with maxMq = 60, a value of 60 maps to log(60.01 /
  // 0.01) = 8.70 and 0 maps to -8.70.
  auto logit = [maxMq](double v) { return std::log((v + 0.01) / (maxMq + 0.01 - v)); };
  const double lmax = logit(maxMq);
  double largest = 0.0;
  for (VariantDatum& datum : data) {
    for (size_t i : jitter) {
      double& v = datum.annotations[i];
      // Noise spreads out values piled up at zero, which would otherwise be exact ties. NaN stays
      // NaN.
      if (!std::isnan(v) && std::fabs(v) < 0.01) v += 0.01 * rng.nextGaussian();
    }
    if (mq < 0) continue;
    double& v = datum.annotations[static_cast<size_t>(mq)];
    if (std::isnan(v) || maxMq < 0) continue;
    if (maxMq > 0) {
      largest = std::max(largest, v);
      // Values over the cap become NaN and are later flagged as missing. The small tolerance lets
      // rounding excess through while the logit's denominator is still positive.
      if (v >= maxMq + 1e-6) {
        v = std::numeric_limits<double>::quiet_NaN();
      } else {
        v = logit(v);
        // Spreads the pile of values at the cap; with a cap of 60, only values within about 0.0001
        // of it are this close after the logit.
        if (std::fabs(v - lmax) < 0.01) v += 0.05 * rng.nextGaussian();
      }
    } else if (std::fabs(v) < 0.01) {
      v += 0.05 * rng.nextGaussian();
    }
  }
  return largest;
}

void setMissingFlags(std::vector<VariantDatum>& data, size_t n) {
  for (VariantDatum& datum : data) {
    datum.missing.resize(n, false);
    for (size_t i = 0; i < n; ++i) datum.missing[i] = std::isnan(datum.annotations[i]);
  }
}

// Reorders names, mean and sigma along with the data, so the caller must use the returned order
// from here on. The checks for unusable annotations follow the scaling, so the data has already
// been overwritten when one of them throws.
void normalizeData(std::vector<VariantDatum>& data, std::vector<std::string>& names, std::vector<double>& mean,
                   std::vector<double>& sigma, double stdThresh, const std::string& varTypeText,
                   JavaUtil::Random& rng) {
  PROFILE_SCOPE("vqsr::normalizeData");
  const size_t n = names.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A mean that is still NaN after the loop marks an annotation without training values, which is
  // what the check further down looks for.
  mean.assign(n, nan);
  sigma.assign(n, nan);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    int64_t count = 0;
    for (const VariantDatum& d : data) {
      if (d.training && !d.missing[i]) {
        sum += d.annotations[i];
        ++count;
      }
    }
    if (count == 0) continue;
    mean[i] = sum / static_cast<double>(count);
    double squares = 0.0;
    for (const VariantDatum& d : data) {
      if (d.training && !d.missing[i]) squares += (d.annotations[i] - mean[i]) * (d.annotations[i] - mean[i]);
    }
    // Divides by the count, not the count minus one: training values 1 and 3 give mean 2 and sigma
    // 1, so a value of 5 is scaled to 3.
    sigma[i] = std::sqrt(squares / static_cast<double>(count));
  }
  for (size_t i = 0; i < n; ++i) {
    for (VariantDatum& d : data) {
      double& v = d.annotations[i];
      // A missing value is drawn close to 0, the position of the training mean after scaling.
      v = d.missing[i] ? 0.1 * rng.nextGaussian() : (v - mean[i]) / sigma[i];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    std::fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", static_cast<int>(i), names[i].c_str(), mean[i],
                 sigma[i]);
    char message[1024];
    if (std::isnan(mean[i])) {
      std::snprintf(message, sizeof message,
                    "There is no training data for annotation %s for var_type %s. Please remove %s from "
                    "annotations\n",
                    names[i].c_str(), varTypeText.c_str(), names[i].c_str());
      throw std::runtime_error(message);
    }
    if (sigma[i] < 1e-5) {
      std::snprintf(message, sizeof message,
                    "Training data is constant for annotation %s for var_tpe %s. Please remove %s from "
                    "annotations\n",
                    names[i].c_str(), varTypeText.c_str(), names[i].c_str());
      throw std::runtime_error(message);
    }
  }
  for (VariantDatum& d : data) {
    for (size_t i = 0; i < n; ++i) {
      if (std::fabs(d.annotations[i]) > stdThresh) d.outlier = true;
    }
  }
  // Annotations whose other data lie farthest from the training mean come first; a key that
  // cannot be computed goes last, so the order never depends on the sort.
  std::vector<double> key(n);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    int64_t count = 0;
    for (const VariantDatum& d : data) {
      if (!d.training && !d.missing[i]) {
        sum += d.annotations[i];
        ++count;
      }
    }
    const double m2 = count ? sum / static_cast<double>(count) : nan;
    key[i] = -std::fabs(mean[i] - m2);
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // NaN keys are handled before the comparison because comparing them directly would break the
  // strict ordering that std::sort requires.
  std::sort(order.begin(), order.end(), [&key](size_t a, size_t b) {
    const bool na = std::isnan(key[a]), nb = std::isnan(key[b]);
    if (na != nb) return nb;
    if (!na && key[a] != key[b]) return key[a] < key[b];
    return a < b;
  });
  // order[k] names the old position of the element that moves to k: {2, 0, 1} turns a, b, c into
  // c, a, b. The copy is needed because the writes would overwrite elements not yet read.
  auto permute = [&order](auto& v) {
    auto copy = v;
    for (size_t k = 0; k < order.size(); ++k) v[k] = copy[order[k]];
  };
  permute(mean);
  permute(sigma);
  permute(names);
  for (VariantDatum& d : data) {
    permute(d.annotations);
    permute(d.missing);
  }
  std::fprintf(stderr, "reorder annotations by order of ");
  for (size_t k = 0; k < n; ++k) std::fprintf(stderr, "%s(%f) ", names[k].c_str(), sigma[k]);
  std::fprintf(stderr, "\n");
}

}  // namespace vqsr
