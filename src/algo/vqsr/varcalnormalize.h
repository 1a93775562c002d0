// Turning collected annotation values into the models' input: jitter of values near zero, the
// MQ cap and logit scale, missing flags, centring and scaling by the training data, outliers,
// and the order of annotations that the models and outputs use.
#pragma once

#include <string>
#include <vector>

#include "algo/vqsr/varcaldatum.h"

namespace JavaUtil {
class Random;
}

namespace vqsr {

// Jitters values within 0.01 of zero of the annotations prone to exact zeros and caps and
// logit-transforms MQ (maxMq > 0) or jitters a zero MQ (maxMq == 0). Returns the largest MQ met.
double prepareValues(std::vector<VariantDatum>& data, const std::vector<std::string>& names, double maxMq,
                     JavaUtil::Random& rng);

// Sizes every datum's missing flags to `n` and flags its NaN values.
void setMissingFlags(std::vector<VariantDatum>& data, size_t n);

// Centres and scales every annotation by the mean and standard deviation of the training data,
// marks outliers, and reorders the annotations by how far the other data lie from the training
// mean. Throws std::runtime_error for an annotation without training values or a constant one.
void normalizeData(std::vector<VariantDatum>& data, std::vector<std::string>& names, std::vector<double>& mean,
                   std::vector<double>& sigma, double stdThresh, const std::string& varTypeText,
                   JavaUtil::Random& rng);

}  // namespace vqsr
