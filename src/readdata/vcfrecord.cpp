#include "readdata/vcfrecord.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "readdata/iohandle.h"

namespace {

// Code byte i of a symbolic allele is the value i; slots from 26 on have no text and hold 0.
constexpr char kSymbolicCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0,  0,  0,  0,  0,  0};

// Slot 4 is "<*:DEL>", slot 14 "<NON_REF>"; the others have no text.
// clang-format off
const char* const kSymbolicTexts[32] = {
    "", "", "", "", "<*:DEL>", "", "", "", "", "", "", "", "", "", "<NON_REF>", "",
    "", "", "", "", "",        "", "", "", "", "", "", "", "", "", "",          ""};
// clang-format on

// REF bytes as printed: A, C, G and T in either case stay (upper-cased), anything else is N.
struct RefTable {
  char map[256];
  constexpr RefTable() : map() {
    for (int i = 0; i < 256; ++i) map[i] = 'N';
    map['A'] = map['a'] = 'A';
    map['C'] = map['c'] = 'C';
    map['G'] = map['g'] = 'G';
    map['T'] = map['t'] = 'T';
  }
};
constexpr RefTable kRefTable;

void appendFormatted(VariantContext::ValueList& list, const char* format, va_list args) {
  char local[64];
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(local, sizeof local, format, args);
  if (n >= 0 && n < static_cast<int>(sizeof local)) {
    list.emplace_back(local, static_cast<size_t>(n));
  } else if (n >= 0) {
    // Long values are formatted again at their full length, so that they reach the record
    // whole.
    std::unique_ptr<char[]> heap(new char[static_cast<size_t>(n) + 1]);
    vsnprintf(heap.get(), static_cast<size_t>(n) + 1, format, again);
    list.emplace_back(heap.get(), static_cast<size_t>(n));
  }
  va_end(again);
}

// "GT" sorts as the empty text, so that it leads the FORMAT column.
bool formatKeyLess(const std::string* a, const std::string* b) {
  std::string_view x = *a == "GT" ? std::string_view() : std::string_view(*a);
  std::string_view y = *b == "GT" ? std::string_view() : std::string_view(*b);
  if (x != y) return x < y;
  return *a < *b;
}

void appendValues(std::string& line, const VariantContext::ValueList& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) line += ',';
    // Values print up to their first NUL byte.
    line.append(values[i].c_str());
  }
}

void appendText(std::string& line, const std::string& text) {
  if (text.empty()) {
    line += '.';
  } else {
    line.append(text.c_str());
  }
}

}  // namespace

constexpr Allele nonRefAllele(kSymbolicCodes + 14, 1, 0);
constexpr Allele spanningDeletionAllele("*", 1, 0);
const std::vector<std::string> emptyValueList;

VariantContext::VariantContext() : pos(0), end(0), qual(std::numeric_limits<double>::quiet_NaN()) {}

void VariantContext::addInfo(const char* key, const char* format, ...) {
  va_list args;
  va_start(args, format);
  addInfoV(key, format, args);
  va_end(args);
}

void VariantContext::addInfoV(const char* key, const char* format, va_list args) {
  appendFormatted(info[key], format, args);
}

void VariantContext::addInfoInt(const char* key, int value) { addInfo(key, "%d", value); }

void VariantContext::addInfoDouble(const char* key, double value) { addInfo(key, "%.2f", value); }

void VariantContext::setInfoFlag(const char* key, bool on) {
  if (on) {
    info[key].clear();
  } else {
    removeInfo(key);
  }
}

void VariantContext::removeInfo(const char* key) {
  auto it = info.find(key);
  if (it != info.end()) info.erase(it);
}

const VariantContext::ValueList& VariantContext::getInfo(const char* key) const {
  auto it = info.find(key);
  return it == info.end() ? emptyValueList : it->second;
}

void VariantContext::addFormat(const char* sample, const char* key, const char* format, ...) {
  va_list args;
  va_start(args, format);
  addFormatV(sample, key, format, args);
  va_end(args);
}

void VariantContext::addFormatV(const char* sample, const char* key, const char* format,
                                va_list args) {
  appendFormatted(samples[sample][key], format, args);
}

void VariantContext::addFormatInt(const char* sample, const char* key, int value) {
  char text[16];
  int n = snprintf(text, sizeof text, "%d", value);
  samples[sample][key].emplace_back(text, static_cast<size_t>(n));
}

void VariantContext::removeFormat(const char* sample, const char* key) {
  auto s = samples.find(sample);
  if (s == samples.end()) return;
  auto k = s->second.find(key);
  if (k != s->second.end()) s->second.erase(k);
}

const VariantContext::ValueList& VariantContext::getFormat(const char* sample,
                                                           const char* key) const {
  auto s = samples.find(sample);
  if (s == samples.end()) return emptyValueList;
  auto k = s->second.find(key);
  return k == s->second.end() ? emptyValueList : k->second;
}

void VariantContext::addFilter(const char* name) {
  if (filter.empty() || filter == ".") {
    filter = name;
  } else {
    filter += ';';
    filter += name;
  }
}

void VariantContext::clear() {
  alts.clear();
  chrom.clear();
  id.clear();
  filter.clear();
  info.clear();
  samples.clear();
  pos = 0;
  end = 0;
  qual = std::numeric_limits<double>::quiet_NaN();
}

void VariantContext::write(IOHandle* out, const std::vector<std::string>& sampleNames) const {
  // One buffer per thread, so that a line costs one write call and no allocation once the
  // buffer has grown to the longest line.
  thread_local std::string line;
  line.clear();
  format(line, sampleNames);
  out->write(line.data(), line.size());
}

void VariantContext::format(std::string& line, const std::vector<std::string>& sampleNames) const {
  thread_local std::vector<const std::string*> keys;

  char num[512];  // wide enough for any double printed with "%4.2f"
  appendText(line, chrom);
  // Unsigned and 64-bit, so that no position prints negative or wraps.
  int n = snprintf(num, sizeof num, "\t%llu\t", static_cast<unsigned long long>(pos) + 1);
  line.append(num, static_cast<size_t>(n));
  appendText(line, id);
  line += '\t';

  for (int32_t i = 0; i < ref.length; ++i) {
    line += kRefTable.map[static_cast<unsigned char>(ref.bases[i])];
  }
  line += '\t';

  if (alts.empty()) line += '.';
  for (size_t a = 0; a < alts.size(); ++a) {
    const Allele& alt = alts[a];
    if (a) line += ',';
    if (alt.isSymbolicCode()) {
      // A code without a text (an unknown symbolic allele looked up by hand) cannot be
      // printed back; a control byte would corrupt the line, so it prints as missing.
      const char* text = kSymbolicTexts[static_cast<unsigned char>(alt.bases[0])];
      line.append(*text ? text : ".");
    } else if (alt.length > 0) {
      line.append(alt.bases, static_cast<size_t>(alt.length));
    }
    if (alt.tag > 0 && alt.tag < ref.length) {
      line.append(ref.bases + (ref.length - alt.tag), static_cast<size_t>(alt.tag));
    }
  }
  line += '\t';

  if (std::isnan(qual)) {
    line += '.';
  } else {
    n = snprintf(num, sizeof num, "%4.2f", qual);
    line.append(num, std::min(static_cast<size_t>(n), sizeof num - 1));
  }
  line += '\t';
  appendText(line, filter);
  line += '\t';

  if (info.empty()) line += '.';
  bool first = true;
  for (const auto& kv : info) {
    if (!first) line += ';';
    first = false;
    line.append(kv.first.c_str());
    if (!kv.second.empty()) {
      line += '=';
      appendValues(line, kv.second);
    }
  }

  if (!sampleNames.empty()) {
    // Every key held by any sample of the record, also by samples not written.
    keys.clear();
    for (const auto& s : samples) {
      for (const auto& kv : s.second) keys.push_back(&kv.first);
    }
    std::sort(keys.begin(), keys.end(), formatKeyLess);
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const std::string* a, const std::string* b) { return *a == *b; }),
               keys.end());

    line += '\t';
    if (keys.empty()) line += "GT";
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k) line += ':';
      line.append(keys[k]->c_str());
    }

    for (const std::string& name : sampleNames) {
      line += '\t';
      auto s = samples.find(name);
      if (s == samples.end() || s->second.empty()) {
        line += "./.";
        continue;
      }
      for (size_t k = 0; k < keys.size(); ++k) {
        if (k) line += ':';
        auto v = s->second.find(*keys[k]);
        if (v == s->second.end() || v->second.empty()) {
          line += k == 0 ? "./." : ".";
        } else {
          appendValues(line, v->second);
        }
      }
    }
  }
  line += '\n';
}

const char* VariantContext::symbolicAllele(const char* text, int n) {
  if (n > 0) {
    for (int i = 0; i < 32; ++i) {
      const char* slot = kSymbolicTexts[i];
      if (*slot && strlen(slot) == static_cast<size_t>(n) && memcmp(slot, text, n) == 0) {
        return kSymbolicCodes + i;
      }
    }
  }
  return kSymbolicCodes;
}
