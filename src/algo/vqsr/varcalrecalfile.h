// The recal VCF (one record per scored variant with its VQSLOD, culprit and training labels,
// read back by the application of the recalibration) and the plot data file (annotation pairs
// of the training data and a grid of model scores, for plotting only).
#pragma once

#include <string>
#include <vector>

#include "readdata/contig.h"

class VariantDatum;
class GaussianMixtureModel;

// The assembly name that the recal VCF's contig lines give for a reference path.
const char* varcalAssemblyName(const std::string& referencePath);

// Writes the header and one record per datum, in order, and the index beside the file. Errors
// of the writer (named `writerName`) leave as exceptions.
void writeRecalVcf(const std::string& writerName, const std::string& path, const std::string& referencePath,
                   const std::vector<Contig>& contigs, const std::vector<std::string>& annotationNames,
                   const std::vector<const VariantDatum*>& data);

struct VarCalPlotSettings {
  std::string path;
  std::vector<std::string> names;  // annotation order of the normalisation
  double maxMq = 0.0;
  int steps = 60;
  std::string varTypeText;
  double badLodThresh = -5.0;
  std::vector<double> mean;
  std::vector<double> sigma;
};

// Puts the sample's values back on the raw scale, scores a grid over each annotation pair with
// both models and writes the file. Throws std::invalid_argument when it cannot be opened and
// std::runtime_error when it cannot be written.
void writePlotFile(const VarCalPlotSettings& settings, std::vector<VariantDatum*>& sample,
                   GaussianMixtureModel& positive, GaussianMixtureModel& negative);
