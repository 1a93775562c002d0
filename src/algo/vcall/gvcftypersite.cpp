#include "algo/vcall/gvcftypersite.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/strictparse.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

namespace gvcftyper {

namespace {

bool isNonRef(const Allele& a) { return a.isSymbolicCode() && a.bases[0] == nonRefAllele.bases[0]; }

bool isSpanning(const Allele& a) { return a.length == 1 && a.bases[0] == '*'; }

const char* const kDeletionCode = VariantContext::symbolicAllele("<*:DEL>", 7);

// The ':'-separated pieces of `text` up to its end or a TAB, as (start, length) pairs.
struct Fields {
  const char* start[64];
  int len[64];
  int count = 0;
  std::vector<std::pair<const char*, int>> more;  // beyond 64 keys, rarely used

  void split(const char* text) {
    count = 0;
    more.clear();
    const char* p = text;
    for (;;) {
      const char* q = p;
      while (*q && *q != ':' && *q != '\t') ++q;
      if (count < 64) {
        start[count] = p;
        len[count] = static_cast<int>(q - p);
      } else {
        more.emplace_back(p, static_cast<int>(q - p));
      }
      ++count;
      if (*q != ':') break;
      p = q + 1;
    }
  }
  const char* at(int i, int* n) const {
    if (i < 64) {
      *n = len[i];
      return start[i];
    }
    *n = more[i - 64].second;
    return more[i - 64].first;
  }
};

int keyIndex(const Fields& keys, const char* key) {
  const int klen = static_cast<int>(strlen(key));
  for (int i = 0; i < keys.count; ++i) {
    int n;
    const char* k = keys.at(i, &n);
    if (n == klen && memcmp(k, key, n) == 0) return i;
  }
  return -1;
}

// Appends the non-negative integers of the first `len` bytes split at ','; a likelihood or a
// depth that is no such integer is refused, never read as 0 or narrowed. With `dotIsMissing` a
// '.' element (a missing count) reads as -1.
void parseIntList(const char* what, const char* text, int len, std::vector<int>& out, bool dotIsMissing = false) {
  const char* end = text + len;
  const char* p = text;
  for (;;) {
    const char* q = static_cast<const char*>(memchr(p, ',', end - p));
    if (!q) q = end;
    const std::string_view item(p, static_cast<size_t>(q - p));
    int v = -1;
    if (!(dotIsMissing && item == ".") && !strictparse::parse_field_integer<int>(item, v, 0)) {
      throw BadRecord(std::string(what) + " value '" + std::string(item.substr(0, 24)) +
                      "' is not a non-negative integer");
    }
    out.push_back(v);
    if (q == end) break;
    p = q + 1;
  }
}

// A single non-negative integer (DP, MIN_DP); '.' is -1.
int parseCount(const char* what, const char* text, int len) {
  const std::string_view item(text, static_cast<size_t>(len));
  int v = -1;
  if (item != "." && !strictparse::parse_field_integer<int>(item, v, 0)) {
    throw BadRecord(std::string(what) + " value '" + std::string(item.substr(0, 24)) +
                    "' is not a non-negative integer");
  }
  return v;
}

// The start of the next sample column, or null after the last.
const char* nextColumn(const char* col) {
  const char* tab = strchr(col, '\t');
  return tab ? tab + 1 : nullptr;
}

std::string listError(const char* what, size_t got, int64_t want) {
  return std::string(what) + " list of " + std::to_string(got) + " values where " + std::to_string(want) +
         " are expected";
}

// A whole ".": a missing value.
bool isMissing(const char* text, int len) { return len == 1 && text[0] == '.'; }

// Checks a FORMAT SB list: the declared number of non-negative integers (or '.'), so that a
// short or damaged table never reaches the strand-bias tests.
void checkStrandBias(const char* text, int len, int number) {
  int count = 0;
  const char* end = text + len;
  for (const char* p = text;;) {
    const char* q = static_cast<const char*>(memchr(p, ',', end - p));
    if (!q) q = end;
    const std::string_view item(p, static_cast<size_t>(q - p));
    int v;
    if (item != "." && !strictparse::parse_integer<int>(item, v, 0)) {
      throw BadRecord("SB value '" + std::string(item.substr(0, 24)) + "' is not a non-negative integer");
    }
    ++count;
    if (q == end) break;
    p = q + 1;
  }
  if (number >= 0 && count != number) throw BadRecord(listError("SB", count, number));
}

// The allele numbers of a GT text ('/' or '|' between them) into `out`; false when any is
// missing ("."). Throws BadRecord for a value that is no allele of the record.
bool parseCalledAlleles(const char* gt, int len, int numAlts, std::vector<int>& out) {
  out.clear();
  bool called = true;
  const char* end = gt + len;
  for (const char* p = gt;;) {
    const char* q = p;
    while (q < end && *q != '/' && *q != '|') ++q;
    const std::string_view item(p, static_cast<size_t>(q - p));
    int a = 0;
    if (item == ".") {
      called = false;
    } else if (!strictparse::parse_field_integer<int>(item, a, 0) || a > numAlts) {
      throw BadRecord("GT value '" + std::string(gt, std::min(len, 24)) + "' is not a genotype of the record's " +
                      std::to_string(numAlts + 1) + " alleles");
    } else {
      out.push_back(a);
    }
    if (q == end) break;
    p = q + 1;
  }
  return called;
}

int64_t genotypeCount(int ploidy, int alts) { return GenotypeIndex::count(ploidy, alts + 1); }

// Checks a PL list against the record's ALTs and the sample's ploidy.
void checkPL(const std::vector<int>& vals, int ploidy, int alts) {
  int64_t want = genotypeCount(ploidy, alts);
  if (static_cast<int64_t>(vals.size()) != want) throw BadRecord(listError("PL", vals.size(), want));
}

// Index of the homozygous genotype of ALT a with `ploidy` copies: C(ploidy + a, ploidy) - 1.
int64_t homozygousIndex(int ploidy, int a) { return GenotypeIndex::count(ploidy, a + 1) - 1; }

// Of several spanning ALTs, the number of the one whose homozygous genotype has the smallest PL
// (the first on ties).
int likeliestSpanningAlt(const Event& v, const std::vector<int>& pl, int ploidy) {
  int best = -1, bestPL = 0;
  for (size_t j = 0; j < v.alts.size(); ++j) {
    const Allele& a = v.alts[j];
    if (a.tag != -1 || a.length == 0) continue;
    int p = pl[homozygousIndex(ploidy, static_cast<int>(j) + 1)];
    if (best < 0 || p < bestPL) {
      best = static_cast<int>(j) + 1;
      bestPL = p;
    }
  }
  return best;
}

// Reused by each thread: the pieces of a list, and allele maps.
struct ListScratch {
  std::vector<std::string_view> items;
  std::vector<int> map;
};
thread_local ListScratch listScratch;

}  // namespace

bool selectAlleleValues(FieldNumber per, std::string_view list, const int* map, int to, int from, int ploidy,
                        std::string& out) {
  std::vector<std::string_view>& items = listScratch.items;
  items.clear();
  for (size_t at = 0;;) {
    const size_t comma = list.find(',', at);
    items.push_back(list.substr(at, comma == std::string_view::npos ? comma : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  int64_t want = 0;
  if (per == FieldNumber::kPerAllele) want = from;
  else if (per == FieldNumber::kPerAlt) want = from - 1;
  else if (per == FieldNumber::kPerGenotype && ploidy > 0) want = genotypeCount(ploidy, from - 1);
  if (want <= 0 || static_cast<int64_t>(items.size()) != want) return false;
  const size_t before = out.size();
  auto put = [&](int item) {
    if (out.size() > before) out += ',';
    if (item < 0) out += '.';
    else out.append(items[item].data(), items[item].size());
  };
  if (per == FieldNumber::kPerAllele) {
    for (int i = 0; i < to; ++i) put(map[i]);
  } else if (per == FieldNumber::kPerAlt) {
    for (int i = 1; i < to; ++i) put(map[i] > 0 ? map[i] - 1 : -1);
  } else if (ploidy == 2) {
    for (int b = 0; b < to; ++b) {
      for (int a = 0; a <= b; ++a) {
        const int x = std::min(map[a], map[b]), y = std::max(map[a], map[b]);
        put(x < 0 ? -1 : y * (y + 1) / 2 + x);
      }
    }
  } else {
    // At least one ALT allele for the enumerations; with none, the one genotype is all REF.
    GenotypeIndex target(std::max(to - 1, 1), ploidy), source(std::max(from - 1, 1), ploidy);
    for (; target.index >= 0; target.next()) {
      if (to == 1 && target.counts[1] > 0) break;
      bool none = false;
      for (size_t a = 0; a < source.counts.size(); ++a) source.set(a, 0);
      for (int a = 0; a < to; ++a) {
        if (target.counts[a] == 0) continue;
        if (map[a] < 0) none = true;
        else source.counts[map[a]] += target.counts[a];
      }
      if (none) {
        put(-1);
        continue;
      }
      source.recalc();
      put(source.index);
    }
  }
  return true;
}

std::string_view repeatedFormatKey(const char* format) {
  Fields keys;
  keys.split(format);
  for (int i = 1; i < keys.count; ++i) {
    int n;
    const char* key = keys.at(i, &n);
    for (int j = 0; j < i; ++j) {
      int m;
      const char* earlier = keys.at(j, &m);
      if (m == n && memcmp(key, earlier, n) == 0) return std::string_view(key, static_cast<size_t>(n));
    }
  }
  return std::string_view();
}

namespace {

// The first fault of an INFO column, key by key.
std::string keyFault(const char* info, const InputFields& fields, std::vector<std::string_view>* undeclared) {
  // Declared keys seen so far in the record by their numbers; other keys by their names, in a
  // list each thread reuses, so that a record costs no allocation.
  uint64_t seenDeclared = 0;
  thread_local std::vector<std::string_view> seen;
  seen.clear();
  for (const char* p = info; *p && *p != '\t';) {
    const char* end = p + strcspn(p, ";\t");
    const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    const std::string_view key(p, static_cast<size_t>((eq ? eq : end) - p));
    const bool valued = eq && eq + 1 < end;
    if (!key.empty()) {
      const int index = fields.infoIndex(key);
      bool again;
      if (index >= 0 && index < 64) {
        again = (seenDeclared >> index) & 1;
        seenDeclared |= uint64_t{1} << index;
      } else {
        again = std::find(seen.begin(), seen.end(), key) != seen.end();
        seen.push_back(key);
        if (!again && index < 0 && undeclared) undeclared->push_back(key);
      }
      if (again) return "INFO key " + std::string(key) + " is given twice";
      const InfoKey& facts = fields.infoKey(key, index);
      const FieldSpec& spec = facts.spec;
      if (valued) {
        if (facts.declared && spec.number == 0) {
          return "INFO key " + std::string(key) + " is given a value where the header declares a flag (Number=0)";
        }
      } else if ((facts.declared || (facts.role != InfoKey::kMedian && facts.role != InfoKey::kSkipped)) &&
                 spec.number != 0 && spec.per != FieldNumber::kAny) {
        const char* const kPer[] = {"", "R", "A", "G"};
        return "INFO key " + std::string(key) + " is given no value where the header declares Number=" +
               (spec.number > 0 ? std::to_string(spec.number) : kPer[static_cast<int>(spec.per)]);
      }
    }
    if (*end != ';') break;
    p = end + 1;
  }
  return std::string();
}

}  // namespace

namespace {

// Whether the INFO column [p, end) has the key layout `layout`, walked once without copying:
// each key byte against the layout's, each value skipped whole. A layout holds a '\n' after each
// key, a byte that no line holds, so that the walk over a key stops there at the latest.
bool hasLayout(const char* p, const char* end, const std::string& layout) {
  const char* k = layout.c_str();
  if (p == end) return *k == '\0';
  for (;;) {
    if (*k == '\0') return false;  // the record gives more keys
    while (*k == *p) {
      ++k;
      ++p;
    }
    if (*k != '\n') return false;
    ++k;
    if (p < end && *p == '=') {
      const bool valued = p + 1 < end && p[1] != ';';
      if (*k != (valued ? '=' : ';')) return false;
      const char* semi = static_cast<const char*>(memchr(p + 1, ';', static_cast<size_t>(end - p - 1)));
      p = semi ? semi : end;
    } else if (p == end || *p == ';') {
      if (*k != ';') return false;
    } else {
      return false;  // the record's key goes on
    }
    ++k;
    // A ';' that ends the column starts no key, as the layouts are built.
    if (p == end || p + 1 == end) return *k == '\0';
    ++p;
  }
}

}  // namespace

bool knownInfoLayout(const char* info, InfoLayouts& layouts) {
  return knownInfoLayout(std::string_view(info, strcspn(info, "\t")), layouts);
}

bool knownInfoLayout(std::string_view info, InfoLayouts& layouts) {
  if (info.size() == 1 && info[0] == '.') return true;
  const char* const begin = info.data();
  const char* const end = begin + info.size();
  const std::vector<std::string>& known = layouts.known;
  if (layouts.last < known.size() && hasLayout(begin, end, known[layouts.last])) return true;
  for (size_t k = 0; k < known.size(); ++k) {
    if (k != layouts.last && hasLayout(begin, end, known[k])) {
      layouts.last = k;
      return true;
    }
  }
  return false;
}

std::string infoKeyFault(const char* info, const InputFields& fields, std::vector<std::string_view>* undeclared,
                         InfoLayouts* layouts) {
  if (info[0] == '.' && (info[1] == '\0' || info[1] == '\t')) return std::string();
  if (layouts) {
    // The record's keys, each followed by '\n' and then '=' when given a value, ';' otherwise.
    char layout[512];
    size_t length = 0;
    const char* columnEnd = info + strcspn(info, "\t");
    for (const char* p = info; p < columnEnd && length < sizeof layout;) {
      const char* end = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(columnEnd - p)));
      if (!end) end = columnEnd;
      const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
      const size_t keyLength = static_cast<size_t>((eq ? eq : end) - p);
      if (length + keyLength + 2 > sizeof layout) {
        length = sizeof layout;  // too long to keep: checked key by key
        break;
      }
      memcpy(layout + length, p, keyLength);
      length += keyLength;
      layout[length++] = '\n';
      layout[length++] = eq && eq + 1 < end ? '=' : ';';
      p = end + 1;
    }
    if (length >= sizeof layout) {
      layouts = nullptr;
    } else {
      layouts->scratch.assign(layout, length);
    }
  }
  const size_t undeclaredBefore = undeclared ? undeclared->size() : 0;
  const std::string fault = keyFault(info, fields, undeclared);
  // Only a layout whose every key is declared and right is taken as known: an undeclared key is
  // told for each input, by whichever record gives it first.
  if (layouts && fault.empty() && (!undeclared || undeclared->size() == undeclaredBefore) &&
      layouts->known.size() < kKnownInfoLayouts) {
    layouts->last = layouts->known.size();
    layouts->known.push_back(layouts->scratch);
  }
  return fault;
}

int sampleWithoutGT(const char* format, const char* samples, const std::vector<int>& sampleMap) {
  Fields keys;
  keys.split(format);
  return sampleWithoutGT(keyIndex(keys, "GT"), samples, sampleMap);
}

int sampleWithoutGT(int gtKey, const char* samples, const std::vector<int>& sampleMap) {
  if (gtKey < 0) return -1;
  const char* col = samples;
  for (size_t s = 0; col && s < sampleMap.size(); ++s, col = nextColumn(col)) {
    if (sampleMap[s] < 0) continue;
    // The GT field: after gtKey ':' within the column.
    const char* f = col;
    for (int k = 0; k < gtKey && f; ++k) {
      while (*f && *f != ':' && *f != '\t') ++f;
      f = *f == ':' ? f + 1 : nullptr;
    }
    if (!f || *f == ':' || *f == '\t' || *f == '\0') return static_cast<int>(s);
  }
  return -1;
}

std::string_view altEqualToRef(const char* ref, const char* alts) {
  return altEqualToRef(std::string_view(ref), std::string_view(alts, strcspn(alts, "\t")));
}

std::string_view altEqualToRef(std::string_view ref, std::string_view alts) {
  const size_t n = ref.size();
  // Only an ALT of the REF's length can spell it: most are told by their length alone.
  for (size_t at = 0; at < alts.size();) {
    const char* comma = static_cast<const char*>(memchr(alts.data() + at, ',', alts.size() - at));
    const size_t to = comma ? static_cast<size_t>(comma - alts.data()) : alts.size();
    if (to - at == n && strncasecmp(alts.data() + at, ref.data(), n) == 0) return alts.substr(at, n);
    at = to + 1;
  }
  return std::string_view();
}

bool refMatches(std::string_view ref, const char* bases) {
  // A base of either side as one of A, C, G, T or N; 0 for a REF byte that is no base.
  struct Table {
    char ref[256], reference[256];
    constexpr Table() : ref(), reference() {
      for (int i = 0; i < 256; ++i) reference[i] = 'N';
      const char* upper = "ACGTN";
      const char* lower = "acgtn";
      for (int i = 0; i < 5; ++i) {
        ref[static_cast<unsigned char>(upper[i])] = ref[static_cast<unsigned char>(lower[i])] = upper[i];
        reference[static_cast<unsigned char>(upper[i])] = reference[static_cast<unsigned char>(lower[i])] = upper[i];
      }
    }
  };
  static constexpr Table kTable;
  for (size_t i = 0; i < ref.size(); ++i) {
    if (kTable.ref[static_cast<unsigned char>(ref[i])] != kTable.reference[static_cast<unsigned char>(bases[i])]) {
      return false;
    }
  }
  return true;
}

int countPloidy(const char* gt, size_t len) {
  if (len == 0) return 0;
  int n = 1;
  for (size_t i = 0; i < len; ++i) n += gt[i] == '/' || gt[i] == '|';
  return n;
}

void Event::assign(const VCFCache::Record* r, uint32_t pos) {
  record = r;
  alts.clear();
  if (!r) return;
  starts = r->start == pos;
  ref = Allele(column(VCFCache::Record::kRef));
  const char* alt = column(VCFCache::Record::kAlt);
  if (strcmp(alt, ".") == 0) return;
  while (*alt) {
    const char* comma = strchr(alt, ',');
    int32_t len = static_cast<int32_t>(comma ? comma - alt : strlen(alt));
    // Other callers write "<*>" for what is "<NON_REF>" here.
    if (len == 3 && memcmp(alt, "<*>", 3) == 0) alts.push_back(nonRefAllele);
    else if (len > 0) alts.emplace_back(alt, len);
    if (!comma) break;
    alt = comma + 1;
  }
}

bool SiteMerger::mergeAlleles(std::vector<Event>& events, const char* refBase, int emitMode) {
  alleles.clear();
  isSnp = false;
  refOnly = false;
  ref = Allele(refBase, 1);
  int32_t longest = 0;
  const Event* longestEvent = nullptr;
  for (const Event& e : events) {
    if (e.record && e.starts && e.ref.length > longest) {
      longest = e.ref.length;
      longestEvent = &e;
    }
  }
  // The longest REF is the position's REF whatever its record's ALTs, so that every extended
  // allele reads its tail from it.
  if (longestEvent) ref = Allele(longestEvent->ref.bases, longest);

  int spanning = 0;
  size_t need = 0;
  for (Event& e : events) {
    if (!e.record) continue;
    for (Allele& a : e.alts) {
      if (isNonRef(a)) continue;
      if (a.isSymbolicCode() && a.bases[0] == kDeletionCode[0]) a = spanningDeletionAllele;
      if (!e.starts) {
        if (a.length < e.ref.length) ++spanning;
        else a.length = 0;
      } else if (isSpanning(a)) {
        ++spanning;
      } else {
        need += static_cast<size_t>(a.length) + (longest - e.ref.length);
      }
    }
  }
  alleleBuffer.assign(need, 0);
  size_t used = 0;
  for (Event& e : events) {
    if (!e.record) continue;
    for (Allele& a : e.alts) {
      if (isNonRef(a)) {
        a.tag = 0;
        continue;
      }
      if (!e.starts || isSpanning(a)) {
        a.tag = -1;
        continue;
      }
      const int32_t extend = longest - e.ref.length;
      if (extend > 0) {
        char* out = alleleBuffer.data() + used;
        memcpy(out, a.bases, a.length);
        memcpy(out + a.length, ref.bases + e.ref.length, extend);
        a.bases = out;
        a.length += extend;
        used += a.length;
      }
      auto found = std::find(alleles.begin(), alleles.end(), a);
      if (found != alleles.end()) {
        a.tag = static_cast<int32_t>(found - alleles.begin()) + 1;
      } else {
        alleles.push_back(Allele(a.bases, a.length, extend));
        a.tag = static_cast<int32_t>(alleles.size());
        if (a.length == longest) isSnp = true;
      }
    }
  }
  if (spanning > 0) {
    alleles.push_back(spanningDeletionAllele);
    if (!isSnp) isSnp = longest == 1;
  }
  if (alleles.empty()) {
    if (emitMode == 0) return false;
    alleles.push_back(nonRefAllele);
    refOnly = true;
  }
  return true;
}

void SiteMerger::prune(std::vector<Event>& events, const std::vector<std::vector<int>>& sampleMaps, int maxAlt,
                       const std::vector<int>* ploidies) {
  const size_t count = alleles.size();
  if (maxAlt <= 0 || count <= static_cast<size_t>(maxAlt)) return;
  sums.assign(count + 1, 0);
  for (size_t i = 0; i < events.size(); ++i) {
    if (!events[i].record) continue;
    try {
      sumLikelihoods(events[i], sampleMaps[i], sums, vals, ploidies);
    } catch (BadRecord& e) {
      e.input = static_cast<int>(i);
      throw;
    }
  }
  order.assign(sums.begin() + 1, sums.end());
  std::nth_element(order.begin(), order.begin() + (maxAlt - 1), order.end());
  const int threshold = order[maxAlt - 1];
  int ties = static_cast<int>(std::count(order.begin(), order.begin() + maxAlt, threshold));
  // New number of each old allele, 0 when dropped.
  std::vector<int>& renumber = order;
  renumber.assign(count + 1, 0);
  int kept = 0;
  for (size_t k = 1; k <= count; ++k) {
    bool keep = sums[k] < threshold || (sums[k] == threshold && ties-- > 0);
    if (keep) {
      renumber[k] = ++kept;
      alleles[kept - 1] = alleles[k - 1];
    }
  }
  const bool spanningDropped = renumber[count] == 0;
  for (Event& e : events) {
    if (!e.record) continue;
    for (Allele& a : e.alts) {
      if (a.tag > 0) {
        a.tag = renumber[a.tag];
        if (a.tag == 0) {
          a.length = 0;
          a.tag = -1;
        }
      } else if (a.tag == -1 && a.length > 0 && spanningDropped) {
        a.length = 0;
      }
    }
  }
  alleles.resize(kept);
}

bool SiteMerger::dropSpanning(std::vector<Event>& events, int emitMode) {
  if (alleles.empty() || !isSpanning(alleles.back())) return true;
  alleles.pop_back();
  for (Event& e : events) {
    if (!e.record) continue;
    for (Allele& a : e.alts) {
      if (a.tag == -1) a.length = 0;
    }
  }
  isSnp = std::any_of(alleles.begin(), alleles.end(), [&](const Allele& a) { return a.length == ref.length; });
  if (alleles.empty()) {
    if (emitMode == 0) return false;
    alleles.push_back(nonRefAllele);
    refOnly = true;
  }
  return true;
}

void sumLikelihoods(const Event& v, const std::vector<int>& sampleMap, std::vector<int>& sums, std::vector<int>& vals,
                    const std::vector<int>* ploidies) {
  const int merged = static_cast<int>(sums.size()) - 1;
  const int numAlts = static_cast<int>(v.alts.size());
  Fields keys;
  keys.split(v.column(VCFCache::Record::kFormat));
  const int gtKey = keyIndex(keys, "GT");
  const int plKey = keyIndex(keys, "PL");
  if (plKey < 0) return;

  // Which merged alleles the record carries, the first merged allele it lacks, its spanning ALTs.
  std::vector<char> carried(merged + 1, 0);
  int chosen = -1, spanningAlts = 0;
  for (int j = 0; j < numAlts; ++j) {
    const Allele& a = v.alts[j];
    if (a.tag > 0) carried[a.tag] = 1;
    if (a.tag == -1 && a.length > 0) {
      if (chosen < 0) chosen = j + 1;
      ++spanningAlts;
    }
  }
  int absent = 0;
  for (int k = 1; k <= merged; ++k) {
    if (!carried[k]) {
      absent = k;
      break;
    }
  }
  int nonRef = 0;
  for (int j = 0; j < numAlts; ++j) {
    if (v.alts[j].tag == 0 && v.alts[j].length > 0) {
      nonRef = j + 1;
      break;
    }
  }
  if (numAlts == 0) return;

  Fields sub;
  const char* col = v.column(VCFCache::Record::kSample);
  for (size_t s = 0; col && s < sampleMap.size(); ++s, col = nextColumn(col)) {
    if (sampleMap[s] < 0) continue;
    sub.split(col);
    if (gtKey >= sub.count || plKey >= sub.count) continue;
    int n;
    int ploidy = 2;
    if (gtKey >= 0) {
      const char* gt = sub.at(gtKey, &n);
      ploidy = countPloidy(gt, n);
    } else if (ploidies && sampleMap[s] < static_cast<int>(ploidies->size())) {
      ploidy = (*ploidies)[sampleMap[s]];
    }
    const char* pl = sub.at(plKey, &n);
    if (isMissing(pl, n)) continue;
    vals.clear();
    parseIntList("PL", pl, n, vals);
    if (ploidy == 0) continue;
    checkPL(vals, ploidy, numAlts);

    const int span = spanningAlts > 1 ? likeliestSpanningAlt(v, vals, ploidy) : chosen;
    GenotypeIndex gi(numAlts, ploidy);
    int bestIndex = 0, bestPL = vals[0];
    std::vector<int32_t> bestCounts(gi.counts);
    for (gi.next(); gi.index >= 0; gi.next()) {
      bool usable = false, skip = false;
      for (int j = 1; j <= numAlts; ++j) {
        if (gi.counts[j] == 0) continue;
        const Allele& a = v.alts[j - 1];
        if (j == nonRef) {
          if (absent == 0) skip = true;
          else usable = true;
        } else if ((a.tag > 0 && a.length > 0) || j == span) {
          usable = true;
        }
      }
      if (skip || !usable) continue;
      if (vals[gi.index] < bestPL) {
        bestPL = vals[gi.index];
        bestIndex = gi.index;
        bestCounts = gi.counts;
      }
    }
    if (bestIndex == 0) continue;
    const int delta = bestPL - vals[0];
    for (int j = 1; j <= numAlts; ++j) {
      if (bestCounts[j] == 0) continue;
      const Allele& a = v.alts[j - 1];
      int target = 0;
      if (a.tag > 0 && a.length > 0) target = a.tag;
      else if (j == nonRef) target = absent;
      else if (j == span) target = merged;
      if (target >= 1) sums[target] += delta;
    }
  }
}

int mergeGenotypes(const Event& v, const std::vector<int>& sampleMap, int merged, std::vector<int>& alleleMap,
                   std::vector<int>& vals, std::vector<GenotypeLikelihoods>& gls, std::vector<GenotypeAttr>& attrs,
                   const InputFields* fields, int* withoutGT, std::vector<std::string>* undeclared) {
  const int numAlts = static_cast<int>(v.alts.size());
  const int n = merged + 1;
  // What the FORMAT column says, and what the header declares of each key (how many values, and
  // whether it declares the key at all: a key it does not declare has no definition that the
  // output could write it under), worked out once per distinct column.
  thread_local FormatFacts ownFacts;
  const char* format = v.column(VCFCache::Record::kFormat);
  if (!fields) gvcftyper::formatFacts(format, nullptr, ownFacts);
  const FormatFacts& keys = fields ? fields->formatFacts(format) : ownFacts;
  const int gtKey = keys.gt, adKey = keys.ad, dpKey = keys.dp, plKey = keys.pl, minDpKey = keys.minDp,
            gqKey = keys.gq, sbKey = keys.sb, sbNumber = keys.sbNumber;
  const int keyCount = static_cast<int>(keys.keys.size());
  int withoutPL = 0;
  thread_local std::vector<int> calledAlleles;

  // Merged allele -> the record's allele that stands for it; an allele the record does not list
  // takes its <NON_REF> (or, without one, its REF).
  int nonRef = 0;
  for (int j = 0; j < numAlts; ++j) {
    if (v.alts[j].tag == 0 && v.alts[j].length > 0) {
      nonRef = j + 1;
      break;
    }
  }
  alleleMap.assign(n, nonRef);
  alleleMap[0] = 0;
  int spanningAlts = 0;
  for (int j = 0; j < numAlts; ++j) {
    const Allele& a = v.alts[j];
    if (a.tag > 0 && a.length > 0 && a.tag < n) alleleMap[a.tag] = j + 1;
    if (a.tag == -1 && a.length > 0) {
      if (spanningAlts++ == 0) alleleMap[merged] = j + 1;
    }
  }
  // The values of the per-allele lists: REF stands in for an allele the record lacks in its
  // likelihoods, but a count or a value of REF is none of that allele's, so it has none.
  std::vector<int>& valueMap = listScratch.map;
  valueMap.assign(alleleMap.begin(), alleleMap.end());
  for (int q = 1; q < n; ++q) {
    if (valueMap[q] == 0) valueMap[q] = -1;
  }

  Fields sub;
  const char* col = v.column(VCFCache::Record::kSample);
  for (size_t s = 0; col && s < sampleMap.size(); ++s, col = nextColumn(col)) {
    const int k = sampleMap[s];
    if (k < 0) continue;
    sub.split(col);
    GenotypeLikelihoods& g = gls[k];
    GenotypeAttr& attr = attrs[k];
    int ploidy = 0;
    vals.clear();
    bool hasPL = false;
    const char* gtText = nullptr;
    const char* gqText = nullptr;
    int gtLen = 0, gqLen = 0;
    g.givenCounts.clear();
    g.givenGQ = -1;
    for (int f = 0; f < sub.count && f < keyCount; ++f) {
      int len;
      const char* text = sub.at(f, &len);
      if (f == gtKey) {
        ploidy = countPloidy(text, len);
        gtText = text;
        gtLen = len;
      } else if (f == gqKey) {
        gqText = text;
        gqLen = len;
      } else if (f == dpKey) {
        attr.dp = parseCount("DP", text, len);
      } else if (f == plKey && !isMissing(text, len)) {
        parseIntList("PL", text, len, vals);
        hasPL = true;
      }
    }
    if (gtKey < 0 && hasPL) {
      // Callers that write no GT (bcftools mpileup -g) leave the ploidy to the caller.
      ploidy = g.ploidy;
      if (withoutGT) ++*withoutGT;
    }
    // The called alleles are read only where they stand for the missing likelihoods.
    if (!hasPL && ploidy > 0 && parseCalledAlleles(gtText, gtLen, numAlts, calledAlleles)) {
      // A call without likelihoods (what combining tools write for hom-ref samples) is kept as
      // given when every allele of it is one of the merged ones.
      std::vector<int32_t>& counts = g.givenCounts;
      counts.assign(n, 0);
      for (int a : calledAlleles) {
        // The record's allele a as a merged one: its own tag, or "*" for the spanning ALT that
        // stands for it; "<NON_REF>" and dropped alleles have none.
        int m = a == 0 ? 0 : -1;
        if (a > 0) {
          const Allele& alt = v.alts[a - 1];
          if (alt.length > 0 && alt.tag > 0 && alt.tag < n) m = alt.tag;
          else if (alt.length > 0 && alt.tag == -1 && alleleMap[merged] == a) m = merged;
        }
        if (m < 0) {
          counts.clear();
          break;
        }
        ++counts[m];
      }
      if (!counts.empty() && gqText && !isMissing(gqText, gqLen)) g.givenGQ = parseCount("GQ", gqText, gqLen);
    }
    withoutPL += !hasPL && g.givenCounts.empty();
    if (ploidy > 0) g.ploidy = ploidy;
    attr.ploidy = g.ploidy;
    g.log10Likelihoods.clear();
    if (hasPL && !vals.empty() && ploidy > 0) {
      checkPL(vals, ploidy, numAlts);
      if (spanningAlts > 1) alleleMap[merged] = likeliestSpanningAlt(v, vals, ploidy);
      std::vector<double>& out = g.log10Likelihoods;
      if (ploidy == 2) {
        out.reserve(static_cast<size_t>(n) * (n + 1) / 2);
        for (int b = 0; b < n; ++b) {
          for (int a = 0; a <= b; ++a) {
            int x = alleleMap[a], y = alleleMap[b];
            int hi = std::max(x, y), lo = std::min(x, y);
            out.push_back(-0.1 * vals[hi * (hi + 1) / 2 + lo]);
          }
        }
      } else if (numAlts == 0) {
        out.assign(genotypeCount(ploidy, merged), -0.1 * vals[0]);
      } else {
        GenotypeIndex mergedIndex(merged, ploidy);
        GenotypeIndex recordIndex(numAlts, ploidy);
        for (; mergedIndex.index >= 0; mergedIndex.next()) {
          for (int a = 0; a <= numAlts; ++a) recordIndex.set(a, 0);
          std::vector<int32_t>& c = recordIndex.counts;
          for (int a = 0; a < n; ++a) c[alleleMap[a]] += mergedIndex.counts[a];
          recordIndex.recalc();
          out.push_back(-0.1 * vals[recordIndex.index]);
        }
      }
    }
    for (int f = 0; f < sub.count && f < keyCount; ++f) {
      int len;
      const char* text = sub.at(f, &len);
      const bool dot = len == 1 && text[0] == '.';
      if (f == adKey) {
        // A missing AD ("." or every count ".") is no AD, as in a record without the key.
        if (dot) continue;
        vals.clear();
        parseIntList("AD", text, len, vals, true);
        if (static_cast<int>(vals.size()) != numAlts + 1) throw BadRecord(listError("AD", vals.size(), numAlts + 1));
        if (std::all_of(vals.begin(), vals.end(), [](int x) { return x < 0; })) continue;
        attr.ad.resize(n);
        for (int q = 0; q < n; ++q) attr.ad[q] = valueMap[q] < 0 ? -1 : vals[valueMap[q]];
        continue;
      }
      if (f == gtKey || f == dpKey || f == plKey || f == gqKey || f == adKey || dot || len == 0) continue;
      if (f == minDpKey) attr.dp = parseCount("MIN_DP", text, len);
      if (f == sbKey) checkStrandBias(text, len, sbNumber);
      const std::string& key = keys.keys[f];
      const FieldNumber per = keys.per[f];
      if (!keys.declared[f]) {
        if (undeclared && std::find(undeclared->begin(), undeclared->end(), key) == undeclared->end()) {
          undeclared->push_back(key);
        }
        continue;
      }
      if (per == FieldNumber::kPerAllele || per == FieldNumber::kPerAlt || per == FieldNumber::kPerGenotype) {
        attr.fields.emplace_back();
        PassedField& passed = attr.fields.back();
        passed.per = per;
        // A list that does not fit the record's alleles cannot follow them: it is left out
        // rather than written against alleles it does not describe.
        if (!selectAlleleValues(per, std::string_view(text, static_cast<size_t>(len)), valueMap.data(), n,
                                numAlts + 1, attr.ploidy, passed.value)) {
          attr.fields.pop_back();
          continue;
        }
        passed.key = key;
        continue;
      }
      attr.fields.push_back({key, std::string(text, len), FieldNumber::kFixed});
    }
  }
  return withoutPL;
}

int addSampleFormat(VariantContext& r, const char* sample, GenotypeAttr& attr, const std::vector<Allele>& alleles) {
  const size_t n = alleles.size() + 1;
  // A record without AD has its reads on REF, as a reference block says; without a depth
  // either, AD is as unknown as DP.
  if (attr.ad.empty() && attr.dp >= 0) {
    attr.ad.assign(n, 0);
    attr.ad[0] = attr.dp;
  }
  auto addCount = [&](const char* key, int value) {
    if (value >= 0) r.addFormatInt(sample, key, value);
    else r.addFormat(sample, key, "%s", ".");
  };
  addCount("AD", attr.ad.empty() ? -1 : attr.ad[0]);
  for (size_t q = 1; q < n && q < attr.ad.size(); ++q) {
    if (alleles[q - 1].length > 0) addCount("AD", attr.ad[q]);
  }
  addCount("DP", attr.dp);
  std::vector<int>& kept = listScratch.map;
  kept.clear();
  std::string cut;
  for (const PassedField& f : attr.fields) {
    if (f.per == FieldNumber::kFixed) {
      r.addFormat(sample, f.key.c_str(), "%s", f.value.c_str());
      continue;
    }
    if (kept.empty()) {
      kept.push_back(0);
      for (size_t q = 1; q < n; ++q) {
        if (alleles[q - 1].length > 0) kept.push_back(static_cast<int>(q));
      }
    }
    cut.clear();
    if (selectAlleleValues(f.per, f.value, kept.data(), static_cast<int>(kept.size()), static_cast<int>(n),
                           attr.ploidy, cut)) {
      r.addFormat(sample, f.key.c_str(), "%s", cut.c_str());
    }
  }
  return attr.dp;
}

namespace {

InfoKey::Role roleOf(std::string_view key) {
  static const char* const kSkipped[] = {"AC", "AF", "AN", "MLEAC", "MLEAF", "END", "DB", "ExcessHet"};
  if (key == "DP") return InfoKey::kDepth;
  if (key == "RAW_MQ") return InfoKey::kRawMQ;
  if (key == "RAW_MQandDP") return InfoKey::kRawMQandDP;
  for (const char* skipped : kSkipped) {
    if (key == skipped) return InfoKey::kSkipped;
  }
  return InfoKey::kMedian;
}

// How many values the joint caller reads of a key of `role`.
int widthOf(InfoKey::Role role) { return role == InfoKey::kRawMQandDP ? 2 : 1; }

// The facts of an undeclared key of each role: the depth and mapping-quality keys keep their
// standard Number and Type.
const InfoKey& undeclaredKey(InfoKey::Role role) {
  static const InfoKey kKeys[] = {
      {InfoKey::kMedian, false, false, FieldSpec{1, true, false}},
      {InfoKey::kDepth, false, false, FieldSpec{1, true, true}},
      {InfoKey::kRawMQ, false, false, FieldSpec{1, true, false}},
      {InfoKey::kRawMQandDP, false, false, FieldSpec{2, true, false}},
      {InfoKey::kSkipped, false, false, FieldSpec{1, true, false}},
  };
  return kKeys[role];
}

// The first eight bytes of a key, zero-padded: most keys whole, so that a lookup compares one
// word and the length.
uint64_t keyHead(std::string_view key) {
  uint64_t head = 0;
  if (key.size() >= 8) {
    memcpy(&head, key.data(), 8);
    return head;
  }
  const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i); };
  switch (key.size()) {
    case 7: head |= byte(6); [[fallthrough]];
    case 6: head |= byte(5); [[fallthrough]];
    case 5: head |= byte(4); [[fallthrough]];
    case 4: head |= byte(3); [[fallthrough]];
    case 3: head |= byte(2); [[fallthrough]];
    case 2: head |= byte(1); [[fallthrough]];
    case 1: head |= byte(0); [[fallthrough]];
    default: break;
  }
  return head;
}

size_t infoHash(uint64_t head, size_t length) { return static_cast<size_t>((head ^ length) * 0x9E3779B97F4A7C15ull >> 40); }

// Whether a declaration says what a record gives: `count` numbers for a record of `alts` ALTs.
bool describes(const FieldSpec& spec, int count, int alts) {
  if (!spec.numeric) return false;
  switch (spec.per) {
    case FieldNumber::kFixed:
      return count == spec.number;
    case FieldNumber::kPerAlt:
      return count == alts;
    case FieldNumber::kPerAllele:
      return count == alts + 1;
    case FieldNumber::kPerGenotype:
      return count == (alts + 1) * (alts + 2) / 2;
    case FieldNumber::kAny:
      return true;
  }
  return false;
}

}  // namespace

InputFields::InputFields(const VCFHeader& header) {
  for (const char* type : {"INFO", "FORMAT"}) {
    auto it = header.entries.find(type);
    if (it == header.entries.end()) continue;
    for (const VCFHeader::Entry& e : it->second) {
      FieldSpec spec;
      size_t cursor = 0;
      const char* number = VCFHeader::findAttribute(e.attributes, "Number", &cursor);
      if (!number || !strictparse::parse_integer<int>(number, spec.number, 0)) {
        spec.number = -1;
        const std::string_view kind = number ? number : "";
        spec.per = kind == "R"   ? FieldNumber::kPerAllele
                   : kind == "A" ? FieldNumber::kPerAlt
                   : kind == "G" ? FieldNumber::kPerGenotype
                                 : FieldNumber::kAny;
      }
      cursor = 0;
      const char* t = VCFHeader::findAttribute(e.attributes, "Type", &cursor);
      const std::string kind = t ? t : "";
      spec.integer = kind == "Integer";
      spec.numeric = spec.integer || kind == "Float";
      spec.declared = "Number=" + std::string(number ? number : "") + ",Type=" + kind;
      if (type[0] == 'I') {
        declareInfo(e.id, spec);
      } else {
        declareFormat(e.id, spec);
      }
    }
  }
}

void InputFields::declareInfo(const std::string& id, const FieldSpec& spec) {
  InfoKey key;
  key.role = roleOf(id);
  key.declared = true;
  key.strict = spec.numeric && (spec.number == 1 || spec.number == widthOf(key.role));
  key.spec = spec;
  const int known = infoIndex(id);
  // The first declaration holds, as the header merge keeps it.
  if (known >= 0) return;
  info.emplace_back(id, key);
  infoHeads.push_back(keyHead(id));
  size_t size = 16;
  while (size < 2 * info.size()) size *= 2;
  infoSlots.assign(size, -1);
  for (size_t i = 0; i < info.size(); ++i) {
    size_t slot = infoHash(infoHeads[i], info[i].first.size()) & (size - 1);
    while (infoSlots[slot] >= 0) slot = (slot + 1) & (size - 1);
    infoSlots[slot] = static_cast<int>(i);
  }
}

void InputFields::declareFormat(const std::string& id, const FieldSpec& spec) { format.emplace(id, spec); }

int InputFields::infoIndex(std::string_view key) const {
  if (infoSlots.empty()) return -1;
  const uint64_t head = keyHead(key);
  const size_t mask = infoSlots.size() - 1;
  for (size_t slot = infoHash(head, key.size()) & mask;; slot = (slot + 1) & mask) {
    const int i = infoSlots[slot];
    if (i < 0) return -1;
    const std::string& known = info[i].first;
    if (infoHeads[i] == head && known.size() == key.size() &&
        (key.size() <= 8 || memcmp(known.data() + 8, key.data() + 8, key.size() - 8) == 0)) {
      return i;
    }
  }
}

const InfoKey& InputFields::infoKey(std::string_view key) const { return infoKey(key, infoIndex(key)); }

const InfoKey& InputFields::infoKey(std::string_view key, int index) const {
  return index >= 0 ? info[index].second : undeclaredKey(roleOf(key));
}

const FieldSpec* InputFields::formatSpec(std::string_view key) const {
  auto it = format.find(key);
  return it == format.end() ? nullptr : &it->second;
}

const FormatFacts& InputFields::formatFacts(const char* column) const {
  return formatFacts(std::string_view(column, strcspn(column, "\t")));
}

const FormatFacts& InputFields::formatFacts(std::string_view format) const {
  const char* column = format.data();
  const size_t length = format.size();
  auto same = [&](const FormatFacts* f) { return f->text.size() == length && memcmp(f->text.data(), column, length) == 0; };
  for (const auto& slot : formatSlots) {
    const FormatFacts* f = slot.load(std::memory_order_acquire);
    if (!f) break;
    if (same(f)) return *f;
  }
  std::lock_guard<std::mutex> lock(formatMutex);
  for (auto& slot : formatSlots) {
    const FormatFacts* f = slot.load(std::memory_order_relaxed);
    if (f && same(f)) return *f;
    if (!f) {
      formatOwned.emplace_back();
      gvcftyper::formatFacts(column, this, formatOwned.back());
      slot.store(&formatOwned.back(), std::memory_order_release);
      return formatOwned.back();
    }
  }
  // More distinct columns than slots: worked out again on each call, in the calling thread's own.
  thread_local FormatFacts own;
  gvcftyper::formatFacts(column, this, own);
  return own;
}

void formatFacts(const char* format, const InputFields* fields, FormatFacts& out) {
  Fields keys;
  keys.split(format);
  out.text.assign(format, strcspn(format, "\t"));
  out.keys.clear();
  out.per.clear();
  out.declared.clear();
  for (int f = 0; f < keys.count; ++f) {
    int n;
    const char* key = keys.at(f, &n);
    out.keys.emplace_back(key, static_cast<size_t>(n));
    // Without the header's fields every key passes as one value.
    const FieldSpec* spec = fields ? fields->formatSpec(out.keys.back()) : nullptr;
    out.per.push_back(spec ? spec->per : FieldNumber::kFixed);
    out.declared.push_back(!fields || spec);
  }
  out.gt = keyIndex(keys, "GT");
  out.ad = keyIndex(keys, "AD");
  out.dp = keyIndex(keys, "DP");
  out.pl = keyIndex(keys, "PL");
  out.minDp = keyIndex(keys, "MIN_DP");
  out.gq = keyIndex(keys, "GQ");
  out.sb = keyIndex(keys, "SB");
  const FieldSpec* sb = fields ? fields->formatSpec("SB") : nullptr;
  out.sbNumber = sb ? sb->number : 4;
  out.repeated = std::string(repeatedFormatKey(format));
}

InfoReading readInfoValue(const InfoKey& key, std::string_view name, std::string_view text, int alts, double* values,
                          bool* present, int* count) {
  *count = 0;
  if (text == ".") return InfoReading::kNone;
  const int width = widthOf(key.role);
  const bool standard = key.role != InfoKey::kMedian;
  // A value the key is held to is refused as soon as it breaks it; any other is only looked at.
  const bool held = key.strict || standard;
  const bool integer = key.strict ? key.spec.integer : key.role == InfoKey::kDepth;
  bool numbers = true;
  int n = 0;
  for (size_t from = 0;; ++n) {
    const size_t comma = text.find(',', from);
    const std::string_view item = text.substr(from, comma == std::string_view::npos ? comma : comma - from);
    double x = 0;
    bool ok = item == ".";
    if (!ok && integer) {
      // Sums of squared mapping qualities outgrow 32 bits at depths of some 600,000.
      int64_t v = 0;
      ok = key.role == InfoKey::kRawMQ || key.role == InfoKey::kRawMQandDP
               ? strictparse::parse_int64(item, v)
               : strictparse::parse_integer<int64_t>(item, v, INT32_MIN, INT32_MAX);
      x = static_cast<double>(v);
    } else if (!ok) {
      ok = strictparse::parse_real(item, x);
    }
    if (!ok && held) {
      throw BadRecord("INFO " + std::string(name) + " value '" + std::string(item.substr(0, 24)) + "' is not " +
                      (integer ? "an integer" : "a number"));
    }
    numbers = numbers && ok;
    // Depths and sums of squared mapping qualities are never negative.
    if (ok && x < 0 && standard) {
      throw BadRecord("INFO " + std::string(name) + " value '" + std::string(item.substr(0, 24)) + "' is negative");
    }
    if (n < 2) {
      values[n] = x;
      present[n] = item != ".";
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  *count = ++n;
  if (key.strict) {
    if (key.spec.number >= 0 && n != key.spec.number) {
      throw BadRecord("INFO " + std::string(name) + " has " + std::to_string(n) + " values where the header declares " +
                      std::to_string(key.spec.number));
    }
    return n == width ? InfoReading::kAsDeclared : InfoReading::kNone;
  }
  if (standard && n != width) {
    throw BadRecord("INFO " + std::string(name) + " has " + std::to_string(n) + " values where " +
                    std::to_string(width) + (width == 1 ? " is" : " are") + " read");
  }
  // A list or a text of a key the joint caller does not know is not combined.
  if (!numbers || n != width) return InfoReading::kNone;
  if (key.declared && describes(key.spec, n, alts)) {
    // One number of a per-allele key of one ALT, or of a key of any count: the site takes none.
    return standard ? InfoReading::kAsDeclared : InfoReading::kNone;
  }
  return InfoReading::kAgainstHeader;
}

bool collectInfo(const Event& v, const InputFields& fields, int depthSum, VariantAttr& attrs,
                 std::vector<std::string_view>* againstHeader) {
  bool ownDepth = false;
  int depth = 0;
  bool rawMQ = false, rawMQandDP = false;
  double rawMQValue = 0, pair[2] = {0, 0};
  const int alts = static_cast<int>(v.alts.size());
  for (const char* info = v.column(VCFCache::Record::kInfo); *info;) {
    const char* semi = strchr(info, ';');
    const char* end = semi ? semi : info + strlen(info);
    const char* eq = static_cast<const char*>(memchr(info, '=', static_cast<size_t>(end - info)));
    if (eq && eq + 1 < end) {
      const std::string_view key(info, static_cast<size_t>(eq - info));
      const InfoKey& facts = fields.infoKey(key);
      const bool take = facts.role != InfoKey::kSkipped && (v.starts || facts.role == InfoKey::kDepth) &&
                        (facts.declared || facts.role != InfoKey::kMedian || !fields.outputInfo ||
                         fields.outputInfo->count(key) > 0);
      const std::string_view text(eq + 1, static_cast<size_t>(end - eq - 1));
      double values[2];
      bool present[2];
      int count = 0;
      const InfoReading reading =
          take ? readInfoValue(facts, key, text, alts, values, present, &count) : InfoReading::kNone;
      if (reading == InfoReading::kAgainstHeader && facts.declared && againstHeader &&
          std::find(againstHeader->begin(), againstHeader->end(), key) == againstHeader->end()) {
        againstHeader->push_back(key);
      }
      if (reading == InfoReading::kNone) {
      } else if (facts.role == InfoKey::kRawMQandDP) {
        if (present[0] && present[1]) {
          rawMQandDP = true;
          pair[0] = values[0];
          pair[1] = values[1];
        }
      } else if (facts.role == InfoKey::kRawMQ) {
        if (present[0]) {
          rawMQ = true;
          rawMQValue = values[0];
        }
      } else if (present[0]) {
        auto found = attrs.find(key);
        if (found == attrs.end()) found = attrs.emplace(std::string(key), std::make_pair(true, std::vector<double>())).first;
        auto& entry = found->second;
        if (entry.second.empty()) entry.first = true;
        // A declared type says how the site writes the key, however an input spells a value
        // ("0" for 0.000, as bcftools rewrites it); an undeclared key goes by its text.
        const bool integer = facts.declared && facts.spec.numeric
                                 ? facts.spec.integer
                                 : text.find_first_not_of("0123456789") == std::string_view::npos;
        if (!integer) entry.first = false;
        entry.second.push_back(values[0]);
        if (facts.role == InfoKey::kDepth) {
          ownDepth = true;
          depth = static_cast<int>(values[0]);
        }
      }
    }
    if (!semi) break;
    info = semi + 1;
  }
  if (!ownDepth && depthSum >= 0) {
    auto& entry = attrs["DP"];
    if (entry.second.empty()) entry.first = true;
    entry.second.push_back(depthSum);
    depth = depthSum;
  }
  // Either form gives the record's squared mapping qualities and the depth they were summed
  // over; the pair form wins when a record has both.
  if (rawMQandDP || rawMQ) {
    attrs["RAW_MQ"].second.push_back(rawMQandDP ? pair[0] : rawMQValue);
    attrs["RAW_MQandDP"].second.push_back(rawMQandDP ? pair[1] : depth);
  }
  return rawMQ && !rawMQandDP;
}

void annotateAttributes(VariantContext& r, VariantAttr& attrs) {
  for (auto& kv : attrs) {
    std::vector<double>& values = kv.second.second;
    if (values.empty()) continue;
    if (kv.first == "DP") {
      double sum = 0;
      for (double x : values) sum += x;
      r.addInfoInt("DP", static_cast<int>(sum));
    } else if (kv.first == "RAW_MQ") {
      double sum = 0, depth = 0;
      for (double x : values) sum += x;
      auto depths = attrs.find("RAW_MQandDP");
      if (depths != attrs.end()) {
        for (double x : depths->second.second) depth += x;
      }
      r.addInfoDouble("RAW_MQandDP", sum);
      r.addInfo("RAW_MQandDP", "%.0f", depth);
    } else if (kv.first == "RAW_MQandDP") {
      continue;
    } else {
      std::sort(values.begin(), values.end());
      double median = values[values.size() / 2];
      if (kv.second.first) r.addInfoInt(kv.first.c_str(), static_cast<int>(median));
      else r.addInfoDouble(kv.first.c_str(), median);
    }
  }
}

}  // namespace gvcftyper
