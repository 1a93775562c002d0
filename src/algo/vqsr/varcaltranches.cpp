/*
 * Derives score cut-offs from truth sites and carries them to and from a comma-separated file.
 * Scored data are sorted by lod, a running metric over the truth sites picks the lowest datum that
 * meets each target, and everything scoring at least as high is counted into that tranche. The
 * writer orders tranches by rising target, because each filter name spans from the previous target
 * to its own. The reader checks each line strictly and returns the tranches by falling target.
 * Both directions share the table of model names.
 */
#include "algo/vqsr/varcaltranches.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/vqsr/varcaldatum.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"

namespace {

// The position in this table is the numeric variant type, so the order matters to both the writer
// and the reader. The reader accepts just the names at 1 to 3.
const char* const kModelNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};

// Targets are percentages, with 0 and 100 themselves allowed.
void checkTarget(double t) {
  if (t < 0 || t > 100) {
    char message[1024];
    std::snprintf(message, sizeof message, "Target false discovery rate(FDS) is unreasonable %f", t);
    throw std::invalid_argument(message);
  }
}

}  // namespace

// An index past the table gives an empty string; a negative type converted to unsigned lands there
// too.
const char* varTypeName(unsigned index) { return index < 5 ? kModelNames[index] : ""; }

// Needs `sorted` in ascending lod order and `numTruth` already set. Walking from the top score
// down, it stores at i the share of truth sites that lie below i. For truth flags 1,1,0,1,1 the
// values are 0, 0.25, 0.5, 0.5, 0.75, so they never fall as i rises. Without truth sites each
// value is 0/0, a NaN.
void TruthSensitivityMetric::calculateRunningMetric() {
  const size_t n = sorted->size();
  runningMetric.assign(n, 0.0);
  int32_t seen = 0;
  for (size_t i = n; i-- > 0;) {
    if ((*sorted)[i]->truth) ++seen;
    runningMetric[i] = 1.0 - static_cast<double>(seen) / numTruth;
  }
}

// May return fewer tranches than targets: a target whose threshold no datum reaches is left out,
// and so is every target when there are no data or no truth sites, as a NaN metric fails each
// comparison.
std::vector<Tranche> computeTranches(const std::vector<const VariantDatum*>& data, std::vector<double> targets,
                                     int32_t varType) {
  std::vector<const VariantDatum*> sorted = data;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const VariantDatum* a, const VariantDatum* b) { return a->lod < b->lod; });
  TruthSensitivityMetric metric;
  metric.sorted = &sorted;
  for (const VariantDatum* d : sorted) metric.numTruth += d->truth ? 1 : 0;
  metric.calculateRunningMetric();

  std::vector<Tranche> tranches;
  std::stable_sort(targets.begin(), targets.end());
  for (double t : targets) {
    if (sorted.empty()) continue;
    const double threshold = metric.getThreshold(t);
    size_t index = sorted.size();
    for (size_t i = 0; i < sorted.size(); ++i) {
      // The metric doesn't fall with i, so the first hit is the lowest score that meets the target
      // and gives the largest set of calls.
      if (metric.getRunningMetric(i) >= threshold) {
        index = i;
        break;
      }
    }
    if (index == sorted.size()) continue;
    Tranche tranche;
    tranche.name = "anonymous";
    tranche.targetTruthSensitivity = t;
    tranche.minVQSLod = sorted[index]->lod;
    int32_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    for (const VariantDatum* d : sorted) {
      // Membership goes by score rather than by index, so data tied with the cut are counted even
      // if they were sorted before it: with lod 2.0 at indexes 3 and 4 and the cut at 4, both
      // count.
      if (!(d->lod >= tranche.minVQSLod)) continue;
      if (d->known) {
        ++tranche.numKnown;
        // Transitions and transversions are counted for SNPs alone, whereas numKnown and numNovel
        // include the other variants as well.
        if (d->snp) (d->transition ? knownTi : knownTv)++;
      } else {
        ++tranche.numNovel;
        if (d->snp) (d->transition ? novelTi : novelTv)++;
      }
      if (d->truth) ++tranche.callsAtTruthSites;
    }
    tranche.accessibleTruthSites = metric.numTruth;
    // A ratio without transversions is given as 0 instead of a division by zero.
    tranche.knownTiTv = knownTv ? static_cast<double>(knownTi) / knownTv : 0.0;
    tranche.novelTiTv = novelTv ? static_cast<double>(novelTi) / novelTv : 0.0;
    tranche.model = varType;
    checkTarget(t);
    tranches.push_back(tranche);
  }
  return tranches;
}

// Takes its own copy to sort, so the caller's order is untouched. The sort is required by the
// names built below, which chain neighbouring targets.
void writeTranchesFile(std::vector<Tranche> tranches, const std::string& path) {
  FILE* out = openOutputFile(path, "w");
  if (!out) throw std::invalid_argument("cannot open file " + runoutputs::finalName(path) + ", " + std::strerror(errno));
  std::stable_sort(tranches.begin(), tranches.end(), [](const Tranche& a, const Tranche& b) {
    return a.targetTruthSensitivity < b.targetTruthSensitivity;
  });
  bool ok = std::fprintf(out,
                         "# Variant quality score tranches file\n# Version number %d\n"
                         "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,"
                         "model,accessibleTruthSites,callsAtTruthSites,truthSensitivity\n",
                         5) >= 0;
  double previous = 0.0;
  for (const Tranche& t : tranches) {
    const char* model = varTypeName(static_cast<unsigned>(t.model & 3));
    const double sensitivity =
        t.accessibleTruthSites ? static_cast<double>(t.callsAtTruthSites) / t.accessibleTruthSites : 0.0;
    // Targets 90, 99 and 100 for SNP give VQSRTrancheSNP0.00to90.00, VQSRTrancheSNP90.00to99.00
    // and VQSRTrancheSNP99.00to100.00. The tranche's own `name` isn't written.
    ok = ok && std::fprintf(out, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n",
                            t.targetTruthSensitivity, t.numKnown, t.numNovel, t.knownTiTv, t.novelTiTv,
                            t.minVQSLod, model, previous, t.targetTruthSensitivity, model,
                            t.accessibleTruthSites, t.callsAtTruthSites, sensitivity) >= 0;
    previous = t.targetTruthSensitivity;
  }
  // The flush comes first in the condition so that it runs even after a failed print, and errno is
  // saved before the close can change it.
  ok = (std::fflush(out) == 0) && ok && !std::ferror(out);
  const int error = errno;
  ok = closeChecked(out) && ok;
  if (!ok) {
    // A short tranches file would pass for the complete list of tranches: the failed run takes
    // the staged file back.
    throw std::runtime_error("failed to write tranches file " + runoutputs::finalName(path) + ", " + std::strerror(error ? error : errno));
  }
}

// Refuses a malformed line with its path and line number instead of skipping it. The result runs
// from the highest target to the lowest.
std::vector<Tranche> readTranchesFile(const std::string& path) {
  runoutputs::noteInput(path);
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
  std::vector<Tranche> tranches;
  // getline allocates and grows this buffer and reuses it for each line, so it is freed once, on
  // both the normal and the throwing path.
  char* line = nullptr;
  size_t capacity = 0;
  int64_t lineNumber = 0;
  try {
    ssize_t length;
    while ((length = ::getline(&line, &capacity, in)) >= 0) {
      // Comment and header lines count too, so that the number in a message matches the line in
      // the file.
      ++lineNumber;
      std::string_view text(line, static_cast<size_t>(length));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      // 22 is the length of "targetTruthSensitivity", the first column's title.
      if (!text.empty() && (text[0] == '#' || text.compare(0, 22, "targetTruthSensitivity") == 0)) continue;
      const std::string where = path + ":" + std::to_string(lineNumber);
      auto refuse = [&](const std::string& cause) {
        throw std::invalid_argument("Unsupported tranche file " + where + ": " + cause);
      };
      // The writer leaves no blank line; one means the file was edited or damaged.
      if (text.empty()) refuse("empty line");
      if (text.find('\0') != std::string_view::npos) refuse("NUL byte in the line");
      std::vector<std::string_view> fields;
      // Empty fields are kept, so "a,,b" splits into three and a trailing comma adds an empty last
      // one; the checks on single fields then see them.
      for (size_t from = 0;;) {
        const size_t comma = text.find(',', from);
        fields.push_back(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      // Must come before the fixed indexes up to 10 below. Fields beyond the eleventh are
      // tolerated and ignored.
      if (fields.size() < 11) refuse(std::to_string(fields.size()) + " fields where 11 are expected");
      Tranche t;
      double sensitivity = 0.0;
      const char* const names[] = {"targetTruthSensitivity", "numKnown", "numNovel", "knownTiTv",
                                   "novelTiTv", "minVQSLod", "filterName", "model",
                                   "accessibleTruthSites", "callsAtTruthSites", "truthSensitivity"};
      auto real = [&](int i, double& out) {
        if (!strictparse::parse_real(fields[i], out)) refuse(std::string(names[i]) + " is not a number");
      };
      auto count = [&](int i, int32_t& out) {
        if (!strictparse::parse_field_integer<int32_t>(fields[i], out, 0)) {
          refuse(std::string(names[i]) + " is not a count");
        }
      };
      real(0, t.targetTruthSensitivity);
      count(1, t.numKnown);
      count(2, t.numNovel);
      real(3, t.knownTiTv);
      real(4, t.novelTiTv);
      real(5, t.minVQSLod);
      if (fields[6].empty()) refuse("empty filterName");
      count(8, t.accessibleTruthSites);
      count(9, t.callsAtTruthSites);
      // Parsed only to validate the column; the value isn't stored in the tranche.
      real(10, sensitivity);
      const std::string model(fields[7]);
      // 0 serves as the mark for no match, which is why the search starts at 1 and NON_VARIANT is
      // refused. Case is ignored.
      t.model = 0;
      for (int i = 1; i <= 3; ++i) {
        if (strcasecmp(model.c_str(), kModelNames[i]) == 0) t.model = i;
      }
      if (t.model == 0) {
        char message[1024];
        std::snprintf(message, sizeof message, "Unsupported model=%s in tranche file %s", model.c_str(), where.c_str());
        throw std::invalid_argument(message);
      }
      t.name = std::string(fields[6]);
      checkTarget(t.targetTruthSensitivity);
      tranches.push_back(t);
    }
    // getline returns a negative value for a read error as well as for the end of the file, so
    // only this test keeps a partly read list from being returned as complete.
    if (std::ferror(in)) throw std::invalid_argument("cannot read file " + path + ", " + std::strerror(errno));
  } catch (...) {
    std::free(line);
    closeInput(in, path);
    throw;
  }
  std::free(line);
  closeInput(in, path);
  // An empty or header-only file would let every record pass unfiltered.
  if (tranches.empty()) throw std::invalid_argument("Unsupported tranche file " + path + ": no tranche in it");
  std::stable_sort(tranches.begin(), tranches.end(), [](const Tranche& a, const Tranche& b) {
    return a.targetTruthSensitivity < b.targetTruthSensitivity;
  });
  // Targets 90, 99, 99.9 and 100 come back as 100, 99.9, 99 and 90; equal targets end up in the
  // reverse of their file order.
  std::reverse(tranches.begin(), tranches.end());
  return tranches;
}
