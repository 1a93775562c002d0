/*
 * Turns the scored data of a training run into a VCF with its index and, separately, into a text
 * file for plotting. The VCF side only reads the data: it builds the header, then streams records
 * contig by contig through one writer. The plot side changes its sample in place, taking the value
 * ranges on the normalised scale before it puts the values back on the raw one. It then reuses one
 * grid of points for each annotation pair, scored by the positive and then the negative model.
 * Failed writes surface as exceptions.
 */
#include "algo/vqsr/varcalrecalfile.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/vqsr/varcaldatum.h"
#include "algo/vqsr/varcalmodel.h"
#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

// The whole path is searched, directories included, case matters and the first match wins: a path
// holding both "b37" and "hg38" gives b37. A path that matches nothing, an empty one included,
// gives hg19.
const char* varcalAssemblyName(const std::string& path) {
  if (path.find("hg18") != std::string::npos) return "hg18";
  if (path.find("hg19") != std::string::npos) return "hg19";
  if (path.find("b36") != std::string::npos) return "b36";
  if (path.find("b37") != std::string::npos || path.find("v37") != std::string::npos) return "b37";
  if (path.find("hg38") != std::string::npos) return "hg38";
  return "hg19";
}

// The data must come grouped by contig, because a change of contigIndex closes the running contig
// in the index and begins the next one; a contig that came back later would be begun twice.
void writeRecalVcf(const std::string& writerName, const std::string& path, const std::string& referencePath,
                   const std::vector<Contig>& contigs, const std::vector<std::string>& annotationNames,
                   const std::vector<const VariantDatum*>& data) {
  VCFHeader header;
  header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the negative training set of bad variants\"");
  header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the positive training set of good variants\"");
  header.addInfo("VQSLOD", "1", "Float",
                 "\"Log odds ratio of being a true variant versus being false under the trained gaussian "
                 "mixture model\"");
  header.addInfo("culprit", "1", "String",
                 "\"The annotation which was the worst performing in the Gaussian mixture model, likely the "
                 "reason why the variant was filtered out\"");
  const char* assembly = varcalAssemblyName(referencePath);
  for (const Contig& c : contigs) {
    const std::string length = std::to_string(c.length);
    header.addEntry("contig", c.name, "length", length.c_str(), "assembly", assembly, nullptr);
  }
  header.addLine("reference", ("file://" + referencePath).c_str());

  VCFWriter writer(writerName);
  writer.open(path);
  writer.getIndex()->setContigs(contigs);
  writer.writeHeader(header);
  IOHandle* out = writer.getOutput();
  int32_t contig = -1;
  std::string line;
  char number[64];
  for (const VariantDatum* d : data) {
    // This check must precede the lookups below, which index `contigs` without a bound of their
    // own.
    if (d->contigIndex < 0 || static_cast<size_t>(d->contigIndex) >= contigs.size()) {
      throw std::runtime_error(writerName + ": variant at position " + std::to_string(d->position + 1) +
                               " lies on no reference contig");
    }
    if (d->contigIndex != contig) {
      if (contig >= 0) writer.endContigIntoIndex();
      contig = d->contigIndex;
      writer.beginContig(contigs[static_cast<size_t>(contig)].name);
    }
    line = contigs[static_cast<size_t>(contig)].name;
    // Positions are held 0-based and printed 1-based, while END is the last base covered: position
    // 99 with refLength 3 gives POS 100 and END 102.
    std::snprintf(number, sizeof number, "\t%d\t.\tN\t<VQSR>\t.\t.\tEND=%d", static_cast<int>(d->position + 1),
                  static_cast<int>(d->position + d->refLength));
    line += number;
    if (d->bad) line += ";NEGATIVE_TRAIN_SITE";
    if (d->training) line += ";POSITIVE_TRAIN_SITE";
    std::snprintf(number, sizeof number, ";VQSLOD=%.4f", d->lod);
    line += number;
    line += ";culprit=";
    // A negative culprit means that no annotation was chosen; the field is still written, as NULL.
    line += d->culprit >= 0 ? annotationNames[static_cast<size_t>(d->culprit)] : std::string("NULL");
    line += '\n';
    // The guard gets the 0-based half-open span, 99 to 102 in the example above, and lives to the
    // end of the loop body, so it encloses the write.
    VCFWriter::RecordGuard guard(&writer, d->position, d->position + d->refLength);
    if (out->write(line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error(writerName + ": failed to write to file " + runoutputs::finalName(path) + ", " +
                               out->errorString());
    }
  }
  writer.close();
}

// The sample must hold each datum once: toRaw works through the pointers, so a repeated one would
// be scaled twice. The caller's data stay on the raw scale afterwards and can't be scored by the
// models again.
void writePlotFile(const VarCalPlotSettings& s, std::vector<VariantDatum*>& sample, GaussianMixtureModel& positive,
                   GaussianMixtureModel& negative) {
  const size_t n = s.names.size();
  std::vector<std::string> names = s.names;
  // With a cap set, MQ was logit-transformed before normalisation, so undoing the scaling yields
  // logit values and the column is labelled accordingly.
  if (s.maxMq > 0) {
    for (std::string& name : names) {
      if (strcasecmp(name.c_str(), "MQ") == 0) name = "logit_MQ";
    }
  }
  // The ranges are taken before toRaw runs, since the grid has to lie on the normalised scale that
  // the models were trained on.
  std::vector<double> hi(n, -std::numeric_limits<double>::infinity());
  std::vector<double> lo(n, std::numeric_limits<double>::infinity());
  for (const VariantDatum* d : sample) {
    for (size_t k = 0; k < n; ++k) {
      hi[k] = std::max(hi[k], d->annotations[k]);
      lo[k] = std::min(lo[k], d->annotations[k]);
    }
  }
  auto toRaw = [&s, n](Datum& d) {
    for (size_t k = 0; k < n; ++k) d.annotations[k] = d.annotations[k] * s.sigma[k] + s.mean[k];
  };
  for (VariantDatum* d : sample) toRaw(*d);

  const int steps = s.steps;
  // Both ends of a range are grid points: 60 steps give 61 points a side and 3721 in the grid,
  // with a = 0 at lo and a = 60 at hi.
  const size_t side = static_cast<size_t>(steps) + 1;
  std::vector<VariantDatum> grid(side * side);
  std::vector<Datum*> gridPointers;
  for (VariantDatum& g : grid) {
    g.resize(n);
    gridPointers.push_back(&g);
  }

  FILE* out = openOutputFile(s.path, "w");
  if (!out) throw std::invalid_argument("cannot open file " + runoutputs::finalName(s.path) + ", " + std::strerror(errno));
  bool ok = true;
  // The cause of the first failed write: the model's arithmetic between the writes may set errno.
  int error = 0;
  // The parameter is the result of fprintf and hides the annotation count `n` of the outer scope.
  auto wrote = [&error](int n) {
    if (n < 0 && error == 0) error = errno;
    return n >= 0;
  };
  // An empty sample has no ranges to draw a grid over: the file stays empty.
  for (size_t i = 0; i < n && !sample.empty(); ++i) {
    // Starting j after i takes each unordered pair once: three annotations give (0,1), (0,2) and
    // (1,2), and a single one gives no section.
    for (size_t j = i + 1; j < n; ++j) {
      const double dx = (hi[i] - lo[i]) / steps;
      const double dy = (hi[j] - lo[j]) / steps;
      for (size_t a = 0; a < side; ++a) {
        for (size_t b = 0; b < side; ++b) {
          VariantDatum& g = grid[a * side + b];
          // Every value is set afresh for each pair, because the previous pair's toRaw left the
          // grid on the raw scale. Annotations outside the pair are flagged missing.
          g.prior = 0.0;
          for (size_t k = 0; k < n; ++k) {
            g.annotations[k] = 0.0;
            g.missing[k] = k != i && k != j;
          }
          g.annotations[i] = static_cast<double>(a) * dx + lo[i];
          g.annotations[j] = static_cast<double>(b) * dy + lo[j];
        }
      }
      // The same order and flags as in recalibrate, positive with false and then negative with
      // true, so that the grid's lod is comparable to that of the variants.
      VBEM::evaluateData(positive, gridPointers, false);
      VBEM::evaluateData(negative, gridPointers, true);
      for (VariantDatum& g : grid) toRaw(g);

      const int ii = static_cast<int>(i), jj = static_cast<int>(j);
      // Once a write has failed, `ok` short-circuits the later ones, so `error` keeps the first
      // cause.
      ok = ok && wrote(std::fprintf(out, "#%s_vqsr_data_%d_%d\n%s,%s,outcome,traning,known\n", s.varTypeText.c_str(),
                                    ii, jj, names[i].c_str(), names[j].c_str()));
      for (const VariantDatum* d : sample) {
        if (!d->training && !d->bad) continue;
        // The third column compares the final lod with the threshold, while the fourth reflects
        // the `bad` label: a datum that is both training and bad prints -1 there.
        ok = ok && wrote(std::fprintf(out, "%.4f,%.4f,%d,%d,%d\n", d->annotations[i], d->annotations[j],
                                      d->lod < s.badLodThresh ? -1 : 1, d->bad ? -1 : 1, d->known ? 1 : -1));
      }
      ok = ok && wrote(std::fprintf(out, "#%s_vqsr_simu_%d_%d\n%s,%s,lod\n", s.varTypeText.c_str(), ii, jj,
                                    names[i].c_str(), names[j].c_str()));
      for (const VariantDatum& g : grid) {
        double lod = g.lod;
        if (lod < -4) lod = -4;
        // The negated test also catches NaN, which is drawn as 4 just like a score of 7.3.
        if (!(lod <= 4)) lod = 4;
        ok = ok && wrote(std::fprintf(out, "%.4f,%.4f,%.4f\n", g.annotations[i], g.annotations[j], lod));
      }
    }
  }
  // Clearing errno keeps a stale value from the model code out of the message. The flush and the
  // close stand first in their conditions so that they run even after a failed write.
  errno = 0;
  ok = (std::fflush(out) == 0) && ok && !std::ferror(out);
  if (error == 0) error = errno;
  ok = closeChecked(out) && ok;
  if (!ok) {
    throw std::runtime_error("failed to write plot file " + runoutputs::finalName(s.path) + ", " +
                             std::strerror(error ? error : errno));
  }
}
