/*
 * Turns recalibration tables into the lines of a CSV file for plotting. writeQualCalPlotCsv loads
 * one table at a time and passes it with its label to appendQualCalPlotRows, which folds the cells
 * into a map and then formats one line per key. The map's order is the order of the lines within a
 * table, so the layout of the key shapes the file. Errors stay integers until a line is written,
 * while reported qualities are averaged as probabilities.
 */
#include "algo/readproc/qualcalplot.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "algo/readproc/qualcaltable.h"
#include "base/runoutputs.h"
#include "base/sysutils.h"

// The columns must keep the order in which appendQualCalPlotRows writes its fields; the last,
// Recalibration, takes the input's label.
const char kQualCalPlotHeader[] =
    "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
    "AverageReportedQuality,Accuracy,Recalibration\n";

namespace {

// Covariate kinds in the order their lines appear.
enum Kind { kContext = 0, kCycle = 1, kQualityScore = 2 };
// Indexed by Kind, so a change to the enum has to be made here too.
const char* const kKindNames[] = {"Context", "Cycle", "QualityScore"};
const char* const kEventNames[] = {"Base Substitution", "Base Insertion", "Base Deletion"};
// Subtracted from a quality row's slot to give the value printed: slot 78 of an insertion prints
// as 45, a substitution's slot as it is.
constexpr int kEventOffset[kQualCalEvents] = {0, 33, 33};

struct Aggregate {
  double reported = 0;
  int64_t observations = 0;
  int64_t errors = 0;  // units of 2^-24
};

// (read group, kind, covariate value, event)
using Key = std::tuple<std::string, int, std::string, int>;

// The first cell of a key is copied as it is, so a reported quality that stands alone is not
// rounded by a trip through pow and log10.
void add(std::map<Key, Aggregate>* rows, Key&& key, const QualCalCell& cell) {
  auto [it, fresh] = rows->try_emplace(std::move(key));
  Aggregate& a = it->second;
  if (fresh) {
    a.reported = cell.reported;
    a.observations = cell.observations;
    a.errors = cell.errors;
    return;
  }
  const double n0 = static_cast<double>(a.observations);
  const double n1 = static_cast<double>(cell.observations);
  // Rows without observations carry no error rate to weigh in.
  if (n0 + n1 > 0) {
    // Averages error probabilities, weighted by observations: 100 at quality 20 and 100 at 30 give
    // (1 + 0.1) / 200 = 0.0055, about 22.6 and not 25.
    a.reported = -10.0 *
                 std::log10((n0 * std::pow(10.0, -a.reported / 10.0) +
                             n1 * std::pow(10.0, -cell.reported / 10.0)) /
                            (n0 + n1));
  }
  // Comes after the mean, which needs the count from before this cell.
  a.observations += cell.observations;
  a.errors += cell.errors;
}

void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the full length even when it cuts the text, so 256 or more means that the
  // buffer was too small.
  if (static_cast<size_t>(n) < sizeof buf) {
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first call used up the argument list, so it is started anew.
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  out->append(big.data(), static_cast<size_t>(n));
}

}  // namespace

void appendQualCalPlotRows(const QualCalTable& table, const std::string& label, std::string* out) {
  std::map<Key, Aggregate> rows;
  for (const auto& [group, groupRows] : table.rows()) {
    for (int e = 0; e < kQualCalEvents; ++e) {
      const QualCalTable::EventRows& ev = groupRows.events[e];
      for (const auto& [slot, cell] : ev.qualities) {
        // Values are keyed as text, which puts quality 10 ahead of 9.
        add(&rows, Key(group, kQualityScore, std::to_string(slot - kEventOffset[e]), e), cell);
      }
      for (const auto& [slot, byValue] : ev.contexts) {
        // The slot is left out of the key, so one context seen under several quality slots folds
        // into a single line; cycles do the same.
        for (const auto& [value, cell] : byValue) add(&rows, Key(group, kContext, value, e), cell);
      }
      for (const auto& [slot, byValue] : ev.cycles) {
        for (const auto& [value, cell] : byValue) add(&rows, Key(group, kCycle, value, e), cell);
      }
    }
  }
  const int maxQuality = table.args().maxQuality;
  for (const auto& [key, a] : rows) {
    // Back from units of 2^-24: 25165824 becomes 1.5 errors.
    const double errors = static_cast<double>(a.errors) / kQualCalErrorScale;
    const double empirical = estimateEmpiricalQuality(a.observations, maxQuality, a.reported, errors);
    const auto& [group, kind, value, event] = key;
    *out += group;
    *out += ',';
    *out += value;
    *out += ',';
    *out += kKindNames[kind];
    *out += ',';
    *out += kEventNames[event];
    // The Accuracy column is empirical less reported quality: 28 against 30 prints -2.00, so a
    // negative value marks qualities reported too high.
    appendf(out, ",%" PRId64 ",%.2f,%.2f,%.2f,%.2f,", a.observations, errors, empirical,
            a.reported, empirical - a.reported);
    *out += label;
    *out += '\n';
  }
}

void writeQualCalPlotCsv(const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& inputs) {
  OutputFilePtr f(openOutputFile(path, "w"));
  if (!f) throw std::invalid_argument("QualCal: failed to open csv file " + runoutputs::finalName(path) + " for writing");
  auto put = [&](const std::string& text) {
    // Flushing at each call makes a full disk show up here, with its errno, and not at some later
    // write.
    if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() ||
        std::fflush(f.get()) != 0) {
      throw std::runtime_error("QualCal: failed to write csv file " + runoutputs::finalName(path) + ", " +
                               std::strerror(errno));
    }
  };
  put(kQualCalPlotHeader);
  for (const auto& [tablePath, label] : inputs) {
    std::string text;
    {
      // The inner block frees the table before its text is written and the next one is loaded.
      QualCalTable table(tablePath, 1);
      table.load();
      appendQualCalPlotRows(table, label, &text);
    }
    put(text);
  }
  // Closing can still fail after good flushes, so its result is checked too.
  if (!closeChecked(f.release())) {
    throw std::runtime_error("QualCal: failed to write csv file " + runoutputs::finalName(path) + ", " +
                             std::strerror(errno));
  }
}
