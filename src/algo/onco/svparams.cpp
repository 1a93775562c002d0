/*
 * Turns the option map of a structural-variant run into an SVSettings value and derives a few
 * small tables and thresholds for the caller. parseSVSettings settles syn_mode first, because the
 * default type mask and mapping-quality limit depend on it, then reads the type list, the sample
 * names and the numbers. A numeric option that is absent keeps its default, while one that is
 * present but unusable ends in an exception through refuse.
 */
#include "algo/onco/svparams.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "algo/vcall/calleroptions.h"
#include "base/strictparse.h"

uint32_t parseSVTypeName(const char* text, size_t length) {
  std::string name(text, length);
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == "INV") return kSVInv;
  if (name == "DEL") return kSVDel;
  if (name == "DUP") return kSVDup;
  if (name == "FUS") return kSVFus;
  if (name == "ALL") return kSVAll;
  return 0;
}

bool parseSVTypeMask(const char* text, uint32_t& mask) {
  // Two results are built side by side: `added` grows from nothing, `kept` shrinks from every
  // type, and ALL anywhere in the list picks `kept`. ALL,-INV leaves every bit but INV, while
  // DEL,-INV gives DEL, since without ALL a removal changes nothing.
  uint32_t added = 0, kept = kSVAll;
  bool all = false;
  const char* p = text;
  while (true) {
    const char* comma = std::strchr(p, ',');
    size_t length = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    bool remove = length > 0 && *p == '-';
    uint32_t bits = remove ? parseSVTypeName(p + 1, length - 1) : parseSVTypeName(p, length);
    // An empty item, as in "DEL," or "DEL,,INV", has length 0 and ends here too, as does a lone
    // "-".
    if (bits == 0) return false;
    if (bits == kSVAll)
      all = true;
    else if (remove)
      kept &= ~bits;
    else
      added |= bits;
    if (!comma) break;
    p = comma + 1;
  }
  mask = all ? kept : added;
  return true;
}

std::string svDetectionLine(uint32_t mask) {
  std::string line = "SV detections with ";
  if (mask & kSVDel) line += "DEL ";
  if (mask & kSVInv) line += "INV ";
  if (mask & kSVDup) line += "DUP ";
  if (mask & kSVFus) line += "FUS ";
  return line;
}

namespace {

const char* valueOf(const SVParams& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : it->second;
}

[[noreturn]] void refuse(const char* key, const char* text, const std::string& allowed) {
  strictparse::throw_invalid_option("", key, text ? text : "", allowed);
}

// A whole number of at least `lo`.
void readInt(const SVParams& params, const char* key, int32_t lo, int32_t& out) {
  auto it = params.find(key);
  if (it == params.end()) return;
  if (!it->second || !strictparse::parse_integer<int32_t>(it->second, out, lo)) {
    refuse(key, it->second, strictparse::allowed_text(true, lo, INT32_MAX, INT32_MIN, INT32_MAX, it->second));
  }
}

// A whole number of the range that every caller taking the option shares.
void readSharedInt(const SVParams& params, const char* key, int32_t& out) {
  auto it = params.find(key);
  if (it != params.end() && !callerIntValue(key, it->second, out)) refuse(key, it->second, callerIntRange(key, it->second));
}

}  // namespace

SVSettings parseSVSettings(const SVParams& params) {
  SVSettings s;
  // The presence of the key decides; its value is not looked at.
  s.synMode = params.count("syn_mode") != 0;
  const char* svtype = valueOf(params, "svtype");
  if (svtype) {
    // An unknown or empty type name would leave detectors out without a word.
    if (!parseSVTypeMask(svtype, s.typeMask)) {
      refuse("svtype", svtype, "DEL, DUP, INV, FUS or ALL, comma-separated; -TYPE leaves one out");
    }
  } else {
    s.typeMask = s.synMode ? (kSVDel | kSVInv | kSVDup) : kSVFus;
  }
  s.minMapq = s.synMode ? -1.0f : 6.0f;
  int32_t minMapq = 0;
  // Without this test an absent option would replace the default above with 0.
  if (params.count("min_mapq")) {
    readSharedInt(params, "min_mapq", minMapq);
    s.minMapq = static_cast<float>(minMapq);
  }
  const char* tumor = valueOf(params, "tumor_sample");
  if (!tumor || !*tumor)
    throw std::invalid_argument("Structural-variant calling needs the tumour sample name (--tumor_sample)");
  s.tumorSample = tumor;
  const char* normal = valueOf(params, "normal_sample");
  s.hasNormal = normal != nullptr;
  if (normal) s.normalSample = normal;
  readInt(params, "gaptolinit", 0, s.gaptolinit);
  readInt(params, "MinSVSize", 0, s.MinSVSize);
  readInt(params, "MaxSVSize", 0, s.MaxSVSize);
  readInt(params, "MinMutLen", 0, s.MinMutLen);
  readInt(params, "MinReadSupport", 0, s.MinReadSupport);
  readInt(params, "InitMinMutLen", 0, s.InitMinMutLen);
  readInt(params, "InitMinReadSupport", 0, s.InitMinReadSupport);
  // The one length here that must be at least 1; the other readInt options accept 0.
  readInt(params, "MinSVMatchedLen", 1, s.MinSVMatchedLen);
  readSharedInt(params, "max_isize", s.max_isize);
  readSharedInt(params, "min_isize", s.min_isize);
  readInt(params, "isize_margin", 0, s.isize_margin);
  readInt(params, "MinReadPairSupport", 0, s.MinReadPairSupport);
  readSharedInt(params, "min_read_support", s.min_read_support);
  return s;
}

SVAutoSupport automaticReadSupport(uint64_t n) {
  SVAutoSupport a;
  // The limits are exclusive: 1000000 breakpoints give 5, one more gives 7.
  a.minReadSupport = n > 1800000 ? 12 : n > 1500000 ? 10 : n > 1000000 ? 7 : n > 100000 ? 5 : 3;
  a.pairSupport = n > 1000000 ? 20 : 10;
  a.pointSupport = n > 1000000 ? 5 : 2;
  return a;
}

std::vector<uint32_t> buildContigRanks(const std::vector<Contig>& contigs) {
  // The map sorts the names and a later index overwrites an earlier one. For chr2, chr10, chr1 it
  // runs chr1, chr10, chr2, so the ranks by position are 2, 1, 0.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < contigs.size(); ++i) last[contigs[i].name] = i;
  std::vector<uint32_t> ranks(contigs.size(), 0);
  uint32_t rank = 0;
  for (const auto& [name, index] : last) ranks[index] = rank++;
  return ranks;
}
