/*
 * Turns the text of a VCF record into the numbers that the mixture models train on. A record is
 * classified first, because readVariantDatum derives the snp and transition flags from the
 * variantType and alleleCount already in the datum. It then applies the FILTER test and appends
 * the annotations in the order of the caller's names, with NaN for a missing one.
 */
#include "algo/vqsr/varcaldatum.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/strictparse.h"

// Once flags exist they alone decide, so an annotation that was given a number can still count as
// missing.
bool Datum::isMissing(size_t j) const {
  if (!missing.empty()) return missing[j];
  return std::isnan(annotations[j]);
}

std::vector<std::string> splitVarCalText(const std::string& text, char sep, bool keepTrailing) {
  std::vector<std::string> pieces;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(sep, from);
    if (at == std::string::npos) {
      // "a;b;" gives a and b, plus an empty third piece with keepTrailing. Empty text gives no
      // piece without it and one empty piece with it.
      if (keepTrailing || from < text.size()) pieces.push_back(text.substr(from));
      break;
    }
    pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return pieces;
}

unsigned classifyVariant(const char* ref, const char* alt, uint16_t* alleleCount) {
  const size_t refLength = std::strlen(ref);
  unsigned bits = 0;
  uint16_t count = 0;
  const char* piece = alt;
  while (true) {
    const char* comma = std::strchr(piece, ',');
    const size_t length = comma ? static_cast<size_t>(comma - piece) : std::strlen(piece);
    ++count;
    // REF A with ALT G,AT gives 1 | 2 = 3 and a count of 2. An empty piece or one equal to REF
    // adds no bit but is still counted.
    if (length > 0 && !(length == refLength && std::memcmp(piece, ref, length) == 0)) {
      if (length == refLength) {
        bits |= length == 1 ? 1u : 4u;
      } else {
        bits |= 2u;
      }
    }
    if (!comma) break;
    piece = comma + 1;
  }
  if (alleleCount) *alleleCount = count;
  return bits;
}

namespace {

bool isPassFilter(const char* text, size_t length) {
  if (length == 0) return true;
  if (length == 1 && text[0] == '.') return true;
  return length == 4 && strncasecmp(text, "PASS", 4) == 0;
}

}  // namespace

bool readVariantDatum(const VCFCache::Record& record, VariantDatum& datum,
                      const std::vector<std::string>& annotationNames,
                      const std::map<std::string, int>& contigIndex,
                      const std::set<std::string>& ignoreFilters) {
  const char* line = record.line;
  const char* ref = line + record.offsets[VCFCache::Record::kRef];
  const char* alt = line + record.offsets[VCFCache::Record::kAlt];
  datum.position = record.start;
  datum.refLength = static_cast<uint32_t>(std::strlen(ref));
  // The fields are NUL-terminated inside the line, so the line itself reads as its first field,
  // the contig name.
  const auto it = contigIndex.find(line);
  datum.contigIndex = it == contigIndex.end() ? -1 : it->second;

  datum.snp = datum.variantType == 1 && datum.alleleCount == 1;
  if (datum.snp) {
    // The codes of A and G differ by 6 and those of C and T by 17; the other base pairs give 2, 4,
    // 13 or 19. Both letters must have the same case for this to hold.
    const int diff = std::abs(static_cast<int>(static_cast<unsigned char>(alt[0])) -
                              static_cast<int>(static_cast<unsigned char>(ref[0])));
    datum.transition = diff == 6 || diff == 17;
  }
  // A missing QUAL reads as 0; any other text must be a number.
  const char* qual = line + record.offsets[VCFCache::Record::kQual];
  datum.qual = 0.0;
  if (std::strcmp(qual, ".") != 0 && !strictparse::parse_real(qual, datum.qual, true)) {
    throw std::runtime_error(std::string("QUAL '") + std::string(qual).substr(0, 24) + "' is not a number");
  }

  const char* filter = line + record.offsets[VCFCache::Record::kFilter];
  while (*filter) {
    const char* semi = std::strchr(filter, ';');
    const size_t length = semi ? static_cast<size_t>(semi - filter) : std::strlen(filter);
    // Position, QUAL and the flags are already written here but no annotation is, so after a false
    // return the datum is only partly filled.
    if (!isPassFilter(filter, length) && !ignoreFilters.count(std::string(filter, length))) return false;
    if (!semi) break;
    filter = semi + 1;
  }

  // The last value of a key counts. Values keep their '=', so that a key given as a flag
  // (missing) differs from one given with an empty value (malformed).
  std::map<std::string, std::string> info;
  for (const std::string& item : splitVarCalText(line + record.offsets[VCFCache::Record::kInfo], ';', false)) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      info[item] = std::string();
    } else {
      info[item.substr(0, eq)] = item.substr(eq);
    }
  }
  for (const std::string& name : annotationNames) {
    const auto found = info.find(name);
    if (found == info.end() || found->second.empty()) {
      // Each name appends exactly one value, so index j matches annotationNames[j] as long as the
      // datum arrives without annotations.
      datum.annotations.push_back(std::numeric_limits<double>::quiet_NaN());
    } else {
      // "nan" stays the missing value it stands for; other text, or none, is no number to model.
      const std::string text = found->second.substr(1);
      double value;
      if (text.empty()) throw std::runtime_error(name + " has an empty value");
      if (!strictparse::parse_real(text, value, true)) {
        throw std::runtime_error(name + " value '" + text.substr(0, 24) + "' is not a number");
      }
      datum.annotations.push_back(value);
    }
  }
  return true;
}

double phredPriorToLog10Odds(double phred) {
  const double e = std::pow(10.0, -phred / 10.0);
  // Phred 10 gives e = 0.1 and log10(0.9) - log10(0.1), about 0.954; phred 0 gives minus infinity.
  return std::log10(1.0 - e) - std::log10(1.0 - (1.0 - e));
}
