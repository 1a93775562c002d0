#include "algo/vqsr/applyvarcalrecord.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include "algo/vqsr/varcaldatum.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/iohandle.h"

using Col = VCFCache::Record::Column;

std::string ApplyVarCalFilter::decide(double score) const {
  // Written as "not at least" so that a NaN score fails every bound.
  if (!trancheMode || tranches.empty()) return score >= cutoff ? "PASS" : "LOW_VQSLOD";
  const size_t n = tranches.size();
  if (score >= tranches[n - 1].minVQSLod) return "PASS";
  for (size_t i = n - 1; i-- > 0;) {
    if (score >= tranches[i].minVQSLod) return tranches[i].name;
  }
  return tranches[0].name + "+";
}

std::vector<std::string> ApplyVarCalFilter::headerLines() const {
  std::vector<std::string> lines;
  char buf[1024];
  auto add = [&lines, &buf](int n) {
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
      lines.emplace_back(buf, static_cast<size_t>(n));
    } else {  // a very long tranche name
      lines.emplace_back();
    }
  };
  // Above every tranche the records are judged by the cutoff, where a score that is not a
  // number still gets LOW_VQSLOD: the filter is declared whenever a record can carry it.
  if (sensitivity <= 0 || !trancheMode) {
    add(std::snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", cutoff));
  }
  if (trancheMode) {
    for (size_t i = 0; i + 1 < tranches.size(); ++i) {
      const Tranche& t = tranches[i];
      add(std::snprintf(buf, sizeof buf,
                        "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: "
                        "%f <= x < %f\">\n",
                        t.name.c_str(), varTypeName(static_cast<unsigned>(t.model)), t.minVQSLod,
                        tranches[i + 1].minVQSLod));
    }
    if (!tranches.empty()) {
      const Tranche& t = tranches[0];
      add(std::snprintf(buf, sizeof buf,
                        "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < "
                        "%f\">\n",
                        t.name.c_str(), varTypeName(static_cast<unsigned>(t.model)), t.minVQSLod));
    }
  }
  lines.emplace_back("##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
  for (std::string& line : lines) {
    if (line.empty()) throw std::invalid_argument("tranche name too long for a FILTER line");
  }
  return lines;
}

bool parseVqslod(const std::string& text, double& score) { return strictparse::parse_real(text, score); }

ApplyVarCalRecord::ApplyVarCalRecord(const VCFCache::Record& rec) : record(&rec) {
  const char* line = rec.line;
  variantClass = classifyVariant(line + rec.offsets[Col::kRef], line + rec.offsets[Col::kAlt]);
  filters = splitVarCalText(line + rec.offsets[Col::kFilter], ';', false);
  parseKeyValueList(line + rec.offsets[Col::kInfo], ";", "=", &info);
}

bool ApplyVarCalRecord::applyRecal(const std::vector<const VCFCache::Record*>& candidates) {
  for (const VCFCache::Record* c : candidates) {
    std::map<std::string, std::string> theirs;
    parseKeyValueList(c->line + c->offsets[Col::kInfo], ";", "=", &theirs);
    const auto end = theirs.find("END");
    if (end == theirs.end() || theirs.find("VQSLOD") == theirs.end()) continue;
    // The reader has checked the END text and holds it as the record's end.
    if (c->end != record->end) continue;
    // The recal record's END only describes its own extent; an END the input carries stays.
    theirs.erase(end);
    info.insert(theirs.begin(), theirs.end());
    infoChanged = true;
    return true;
  }
  return false;
}

void ApplyVarCalRecord::mergeFilter(const std::string& decision) {
  if (filters.empty() || filters[0].empty() || filters[0] == "." || strcasecmp(filters[0].c_str(), "PASS") == 0) {
    filters.assign(1, decision);
    return;
  }
  for (const std::string& f : filters) {
    if (f == decision) return;
  }
  filters.push_back(decision);
}

void ApplyVarCalRecord::text(std::string& out) const {
  const char* line = record->line;
  out.assign(line);
  out += '\t';
  out += std::to_string(static_cast<unsigned long>(record->start) + 1);
  int last = Col::kSample;
  while (last > Col::kId && line[record->offsets[last]] == 0) --last;
  for (int c = Col::kId; c <= last; ++c) {
    out += '\t';
    if (c == Col::kFilter) {
      if (filters.empty()) out += "PASS";
      for (size_t i = 0; i < filters.size(); ++i) {
        if (i) out += ';';
        out += filters[i];
      }
    } else if (c == Col::kInfo && !infoChanged) {
      // Nothing was added: the INFO text goes out as it came, in its own order.
      const char* text = line + record->offsets[c];
      out += *text ? text : ".";
    } else if (c == Col::kInfo) {
      if (info.empty()) out += '.';
      bool first = true;
      for (const auto& [key, value] : info) {
        if (!first) out += ';';
        first = false;
        out += key;
        if (!value.empty()) {
          out += '=';
          out += value;
        }
      }
    } else {
      out += line + record->offsets[c];
    }
  }
  out += '\n';
}

namespace {

// Header lines of a VCF, each with its newline, up to and including "#CHROM"; read in pieces so
// that a line of any length is taken whole.
class HeaderLineReader {
 public:
  HeaderLineReader(const std::string& algo, const std::string& path) : algo_(algo), path_(path) {
    errno = 0;
    in_.reset(IOHandle::create(path.c_str(), "r"));
    if (!in_) fail("Failed to open file ");
  }

  // False at the end of the header (or of the file).
  bool next(std::string& line) {
    line.clear();
    if (done_) return false;
    char buf[4096];
    while (true) {
      const ssize_t n = in_->read_until(buf, 4095, '\n');
      if (n < 0) {
        errno = in_->error();
        fail("Failed to read from file ");
      }
      if (n == 0) break;
      line.append(buf, static_cast<size_t>(n));
      if (buf[n - 1] == '\n') break;
    }
    if (line.empty() || line[0] != '#') {
      done_ = true;
      return false;
    }
    if (line.compare(0, 6, "#CHROM") == 0) done_ = true;
    // CRLF files: the CR is no part of the line, which is copied into the output header.
    if (line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line += '\n';
    return true;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(algo_ + ": " + what + path_ + ", " + std::strerror(errno ? errno : EIO));
  }

  std::string algo_;
  std::string path_;
  std::unique_ptr<IOHandle> in_;
  bool done_ = false;
};

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

std::string buildApplyVarCalHeader(const std::string& algo, const std::string& inputPath,
                                   const std::string& recalPath, const std::vector<std::string>& filterLines) {
  std::set<std::string> infoLines;
  std::set<std::string> filterSet(filterLines.begin(), filterLines.end());
  std::vector<std::string> prefixes;
  for (const std::string& f : filterLines) prefixes.push_back(f.substr(0, f.find(',') + 1));

  std::string line;
  HeaderLineReader recal(algo, recalPath);
  while (recal.next(line)) {
    if (startsWith(line, "##INFO")) infoLines.insert(line);
  }

  std::string out;
  HeaderLineReader input(algo, inputPath);
  while (input.next(line)) {
    if (startsWith(line, "##INFO")) {
      infoLines.insert(line);
    } else if (startsWith(line, "##FILTER")) {
      bool replaced = false;
      for (const std::string& p : prefixes) replaced = replaced || startsWith(line, p.c_str());
      if (!replaced) filterSet.insert(line);
    } else if (startsWith(line, "#CHROM")) {
      for (const std::string& f : filterSet) out += f;
      for (const std::string& i : infoLines) out += i;
      out += line;
    } else {
      out += line;
    }
  }
  return out;
}
