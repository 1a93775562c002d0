/*
 * Composes SAM header lines and packs finished lines with a contig list into a BamHeader. The @HD
 * and @PG builders choose their fields and pass them to samHeaderLine, which cleans the values;
 * buildBamHeader inserts the lines it is given as they are, so they must be well formed by then.
 * It completes and measures the text before allocating the C structure, which a smart pointer owns
 * until it is fully filled.
 */
#include "readdata/samheader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/contig.h"

namespace {

constexpr const char* kDefaultHdLine = "@HD\tVN:1.5\tSO:coordinate";

// A malloc'ed NUL-terminated copy, as bam_header_destroy frees with free().
char* mallocCopy(const char* s, size_t n) {
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

// Needed only when buildBamHeader throws half way; on success release() passes the object to the
// caller. The object itself comes from calloc, hence free() after its contents are destroyed.
struct HeaderDeleter {
  void operator()(BamHeader* h) const {
    bam_header_destroy(h);
    std::free(h);
  }
};

}  // namespace

std::string samHeaderLine(const char* type,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string line = "@";
  line += type;
  for (const auto& f : fields) {
    line += '\t';
    line += f.first;
    line += ':';
    line += headerSafeText(f.second);
  }
  return line;
}

namespace {

// "MAJOR.MINOR" of an @HD VN value, both parts whole decimal numbers.
bool parseSamVersion(std::string_view text, uint32_t& major, uint32_t& minor) {
  const size_t dot = text.find('.');
  return dot != std::string_view::npos && strictparse::parse_field_integer<uint32_t>(text.substr(0, dot), major) &&
         strictparse::parse_field_integer<uint32_t>(text.substr(dot + 1), minor);
}

}  // namespace

bool samVersionBelow(const std::string& a, const std::string& b) {
  uint32_t am = 0, an = 0, bm = 0, bn = 0;
  const bool aOk = parseSamVersion(a, am, an);
  const bool bOk = parseSamVersion(b, bm, bn);
  // When just one text is a version, the answer is whether that one is b, so an unreadable a sorts
  // below.
  if (aOk != bOk) return bOk;
  // Compared as numbers, so 1.10 is above 1.5, which a comparison of the texts would reverse.
  return am != bm ? am < bm : an < bn;
}

std::string samHdLine(const std::string& inputVersion) {
  // An unreadable input version is never above 1.5, so it falls back to 1.5 here.
  const std::string version = samVersionBelow("1.5", inputVersion) ? inputVersion : "1.5";
  return samHeaderLine("HD", {{"VN", version}, {"SO", "coordinate"}});
}

std::string samChainedPgLine(const std::vector<std::string>& existing, const std::string& id,
                             const std::vector<std::pair<std::string, std::string>>& fields) {
  // The ID field of each line, found as "\tID:" up to the next tab.
  auto idOf = [](const std::string& line) -> std::string {
    size_t at = line.find("\tID:");
    if (at == std::string::npos) return {};
    // Skips the tab and "ID:". When ID is the last field, find returns npos and the oversized
    // length makes substr take the rest of the line.
    at += 4;
    return line.substr(at, line.find('\t', at) - at);
  };
  std::set<std::string> used;
  for (const std::string& line : existing) used.insert(idOf(line));
  std::string unique = id;
  // Tries suffixes until one is free: with "x" and "x.1" taken, "x" becomes "x.2".
  for (int k = 1; used.count(unique); ++k) unique = id + "." + std::to_string(k);
  std::vector<std::pair<std::string, std::string>> all{{"ID", unique}};
  if (!existing.empty()) {
    // Only the last line counts as the predecessor; if it has no ID, PP is left out rather than
    // taken from an earlier line.
    const std::string last = idOf(existing.back());
    if (!last.empty()) all.emplace_back("PP", last);
  }
  all.insert(all.end(), fields.begin(), fields.end());
  return samHeaderLine("PG", all);
}

BamHeader* buildBamHeader(const char* headerLine, const std::vector<Contig>& contigs,
                          const std::map<std::string, std::string>& md5s,
                          const std::vector<std::string>& lines1,
                          const std::vector<std::string>& lines2,
                          const std::vector<std::string>& lines3,
                          const std::map<std::string, std::string>* sqExtras) {
  // The header stores its reference count and text length as int32_t, so both are checked before
  // the casts below could overflow.
  if (contigs.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("too many contigs for a BAM header");
  }
  std::ostringstream text;
  text << (headerLine ? headerLine : kDefaultHdLine) << '\n';
  for (const Contig& c : contigs) {
    text << "@SQ\tSN:" << c.name << "\tLN:" << c.length;
    auto it = md5s.find(c.name);
    if (it != md5s.end()) text << "\tM5:" << it->second;
    if (sqExtras) {
      auto extra = sqExtras->find(c.name);
      // The extra text goes in unchanged after one tab, so it must be complete fields,
      // tab-separated, without a leading tab.
      if (extra != sqExtras->end()) text << '\t' << extra->second;
    }
    text << '\n';
  }
  for (const auto* lines : {&lines1, &lines2, &lines3}) {
    for (const std::string& l : *lines) text << l << '\n';
  }
  const std::string s = text.str();
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("SAM header text too long for a BAM header");
  }

  // Zero-filling leaves every pointer null and the count 0, so the deleter can run at any later
  // point of failure.
  std::unique_ptr<BamHeader, HeaderDeleter> h(static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader))));
  if (!h) throw std::bad_alloc();
  const size_t n = contigs.size();
  if (n > 0) {
    h->targetName = static_cast<char**>(std::calloc(n, sizeof(char*)));
    h->targetLen = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
    if (!h->targetName || !h->targetLen) throw std::bad_alloc();
    for (size_t i = 0; i < n; ++i) {
      h->targetName[i] = mallocCopy(contigs[i].name, std::strlen(contigs[i].name));
      // Raised only once the name is in place, so the count never covers a name that failed to
      // allocate.
      h->nTargets = static_cast<int32_t>(i + 1);  // names so far, for the clean-up on failure
      h->targetLen[i] = contigs[i].length;
    }
  }
  h->text = mallocCopy(s.data(), s.size());
  // The length leaves out the terminating NUL that mallocCopy adds.
  h->textLen = static_cast<int32_t>(s.size());
  return h.release();
}
