// The per-position work of joint genotyping: the records of all inputs at one position turned
// into one merged allele list over a common REF, pruned to the strongest alleles, every
// sample's likelihoods and FORMAT values mapped onto that list, and the INFO values combined.
//
// Allele tags while a position is merged: k > 0 the ALT is merged allele k, 0 it is
// "<NON_REF>", -1 it has no allele of its own (a record that started earlier, or "*"). An ALT
// with length 0 takes no further part at the position.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/vcall/allelecount.h"
#include "readdata/allele.h"
#include "readdata/vcfcache.h"

class VariantContext;
class VCFHeader;

namespace gvcftyper {

// A record whose PL or AD list does not fit its alleles and ploidy; the engine adds the input
// and the position to the message.
class BadRecord : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  int input = -1;  // the input's number when known where it was thrown
};

// One input's record at the current position, parsed in place.
struct Event {
  const VCFCache::Record* record = nullptr;
  bool starts = false;  // the record starts at the position
  Allele ref;
  std::vector<Allele> alts;

  // Null clears the event.
  void assign(const VCFCache::Record* r, uint32_t pos);
  const char* column(int c) const { return record->line + record->offsets[c]; }
};

// How many values a header declares of a key: a fixed number, one per allele (R), one per ALT
// allele (A), one per genotype (G), or any (".").
enum class FieldNumber : char { kFixed, kPerAllele, kPerAlt, kPerGenotype, kAny };

// A FORMAT value passed through to the output; a per-allele list holds its values over the
// position's merged alleles until the kept ones are known.
struct PassedField {
  std::string key, value;
  FieldNumber per = FieldNumber::kFixed;
};

// FORMAT values of one output sample at the position. A value the record does not have is -1
// (an AD element "."), written missing.
struct GenotypeAttr {
  std::vector<int> ad;  // REF first; empty when the record had none
  int dp = -1;          // MIN_DP when given, else DP
  int ploidy = 2;       // of the per-genotype lists
  std::vector<PassedField> fields;
};

// INFO key -> (every value written with digits only, the values in order). The mapping
// quality data are kept apart from the medians: "RAW_MQ" holds each record's sum of squared
// mapping qualities and "RAW_MQandDP" the depth of reads behind it, whichever of the two INFO
// forms the record used.
typedef std::map<std::string, std::pair<bool, std::vector<double>>, std::less<>> VariantAttr;

// What one input's header declares of an INFO or FORMAT key the joint caller reads.
struct FieldSpec {
  int number = 1;       // values per record; -1 for A, R, G or "."
  bool numeric = true;  // Integer or Float
  bool integer = false;
  FieldNumber per = FieldNumber::kFixed;
  std::string declared = std::string();  // "Number=A,Type=Float" as the header gives them, for messages
};

// How the joint caller reads an INFO key of one input, worked out once per key from the input's
// header (and for a key it does not declare, from the key's name).
struct InfoKey {
  enum Role : char {
    kMedian,      // one number per record; the site takes the upper median
    kDepth,       // DP, summed
    kRawMQ,       // RAW_MQ, the sum of squared mapping qualities
    kRawMQandDP,  // RAW_MQandDP, that sum and the depth behind it
    kSkipped,     // AC, AF, AN, MLEAC, MLEAF, END, DB, ExcessHet: the output makes its own
  };
  Role role = kMedian;
  bool declared = false;
  // Declared numeric with one value, or with the values its role reads: the records are held to
  // the declaration, and a value that breaks it is refused.
  bool strict = false;
  FieldSpec spec;  // the declaration; for an undeclared key the standard one of its role
};

class InputFields;

// What a FORMAT column says, worked out once per distinct column of an input.
struct FormatFacts {
  std::string text;               // the column
  std::vector<std::string> keys;  // in order
  int gt = -1, ad = -1, dp = -1, pl = -1, minDp = -1, gq = -1, sb = -1;  // positions; -1 absent
  int sbNumber = 4;
  std::string repeated;  // the first key given twice; empty when each is given once
  std::vector<FieldNumber> per;  // per key: how many values its declaration gives
  std::vector<char> declared;    // per key: whether the input's header declares it
};
// The facts of `format` (up to its end or a TAB) against `fields` (null: every key declared as
// one value).
void formatFacts(const char* format, const InputFields* fields, FormatFacts& out);

// The INFO and FORMAT keys of one input's header, and the facts of the FORMAT columns met in its
// records, which any thread may ask for.
class InputFields {
 public:
  InputFields() = default;
  explicit InputFields(const VCFHeader& header);
  InputFields(const InputFields&) = delete;
  InputFields& operator=(const InputFields&) = delete;

  void declareInfo(const std::string& id, const FieldSpec& spec);
  void declareFormat(const std::string& id, const FieldSpec& spec);
  // The facts of an INFO key: its declaration's, or, undeclared, those its name gives.
  const InfoKey& infoKey(std::string_view key) const;
  const InfoKey& infoKey(std::string_view key, int index) const;  // with infoIndex(key)
  // The number of the declared INFO key, in declaration order; -1 when undeclared.
  int infoIndex(std::string_view key) const;
  const FieldSpec* formatSpec(std::string_view key) const;
  // The facts of a record's FORMAT column, worked out the first time the column is met.
  const FormatFacts& formatFacts(const char* format) const;
  // The same for a column of known length.
  const FormatFacts& formatFacts(std::string_view format) const;

  // INFO keys of the joint output: an undeclared key that is not among them has no definition
  // there, so its values are not combined. Null: every key is.
  const std::set<std::string, std::less<>>* outputInfo = nullptr;

 private:
  static constexpr size_t kFormatSlots = 16;
  std::vector<std::pair<std::string, InfoKey>> info;
  std::vector<uint64_t> infoHeads;  // per key of `info`, its first eight bytes
  std::vector<int> infoSlots;       // open addressing over `info` by the heads and lengths
  std::map<std::string, FieldSpec, std::less<>> format;
  // Columns met so far, published whole; readers look without the lock. Beyond the slots a
  // column's facts are worked out on each call.
  mutable std::array<std::atomic<const FormatFacts*>, kFormatSlots> formatSlots{};
  mutable std::mutex formatMutex;
  mutable std::deque<FormatFacts> formatOwned;
};

// The merged alleles of one position.
class SiteMerger {
 public:
  // Builds the REF and merged list from the events at position p; `refBase` is the reference
  // base at p. False when the position gives no record (emit mode variant without an allele).
  bool mergeAlleles(std::vector<Event>& events, const char* refBase, int emitMode);
  // Keeps the maxAlt alleles with the strongest support (0: no limit), renumbering the tags.
  // `ploidies` (per output sample) serve records without GT.
  void prune(std::vector<Event>& events, const std::vector<std::vector<int>>& sampleMaps, int maxAlt,
             const std::vector<int>* ploidies = nullptr);
  // Drops the "*" allele (the last, when present) and the events' ALTs that stood for it; false
  // when no allele is left and `emitMode` writes nothing for such a position.
  bool dropSpanning(std::vector<Event>& events, int emitMode);

  Allele ref;
  std::vector<Allele> alleles;
  bool isSnp = false;
  bool refOnly = false;

 private:
  std::vector<char> alleleBuffer;
  std::vector<int> sums, vals, order;
};

// Takes the values of a per-allele list (`per` R, A or G) over `from` alleles (REF first) for
// `to` alleles, new allele i being old allele map[i] (map[0] is REF's; -1: none, its values
// "."): R one value per allele, A one per ALT allele, G one per genotype of `ploidy` in VCF
// order. Appends them to `out` joined by ','; false, with `out` unchanged, when the list does not
// hold the number of values that `from` alleles give. Both the merge onto the position's alleles
// and the cut to the alleles kept go through here, so that every such list follows AD and PL.
bool selectAlleleValues(FieldNumber per, std::string_view list, const int* map, int to, int from, int ploidy,
                        std::string& out);

// Adds one input record's support for each merged allele to `sums` (index 0 unused; more
// negative is stronger support).
void sumLikelihoods(const Event& v, const std::vector<int>& sampleMap, std::vector<int>& sums,
                    std::vector<int>& vals, const std::vector<int>* ploidies = nullptr);

// Fills the likelihoods and FORMAT values of the output samples that this input feeds, over
// `numMerged` merged ALT alleles (a spanning "*" is always the last). A sample without PL (no
// key, or ".") keeps its called GT as given, with its GQ (GenotypeLikelihoods::givenCounts),
// when every allele of it is a merged one, and is a no-call otherwise; returns how many
// no-calls the record's samples without PL gave. A record without GT takes each sample's
// ploidy from its `gls` entry (the run's default) and counts the samples in *withoutGT. A
// FORMAT key that `fields` (the input's header) does not declare is not passed through: it is
// added once to *undeclared. Throws BadRecord.
int mergeGenotypes(const Event& v, const std::vector<int>& sampleMap, int numMerged, std::vector<int>& alleleMap,
                   std::vector<int>& vals, std::vector<GenotypeLikelihoods>& gls, std::vector<GenotypeAttr>& attrs,
                   const InputFields* fields = nullptr, int* withoutGT = nullptr,
                   std::vector<std::string>* undeclared = nullptr);

// Writes AD (REF and the kept alleles; DP on REF when the record had no AD), DP and the
// pass-through values of one sample that has likelihoods, the per-allele lists cut to the kept
// alleles; returns the sample's depth, -1 when the record gave none (written missing).
int addSampleFormat(VariantContext& r, const char* sample, GenotypeAttr& attr, const std::vector<Allele>& alleles);

// Collects the record's INFO values that the site combines, each read by readInfoValue: DP, the
// mapping-quality sums and the keys of one number; when the record has no DP of its own,
// `depthSum` (the depths of its samples; -1 when none had one) stands for it. Keys read against
// their declaration go to *againstHeader. True when the record's squared mapping qualities came
// as RAW_MQ, whose depth is the record's DP (every sample's reads).
bool collectInfo(const Event& v, const InputFields& fields, int depthSum, VariantAttr& attrs,
                 std::vector<std::string_view>* againstHeader = nullptr);

// How a record's value of an INFO key is read: the one rule for a gVCF's INFO declarations
// against its records. A key declared one number (or the numbers of its role), of Integer or
// Float, is held to that: a value that breaks it is refused. Any other declaration, or none, is
// believed where the record agrees with it, and otherwise the value is read as the record gives
// it: one number is combined (DP, RAW_MQ and RAW_MQandDP are always read as theirs, and refused
// when they are not), a list or a text is not. `alts` is the record's ALT count. The values go to
// `values` and `present` (two at most, "." missing) and their count to *count. Throws BadRecord.
enum class InfoReading : char {
  kNone,            // not combined: missing, or a list or text the key may hold
  kAsDeclared,      // read as the header declares it
  kAgainstHeader,   // read as the record gives it, which the declaration (or its absence) does not say
};
InfoReading readInfoValue(const InfoKey& key, std::string_view name, std::string_view text, int alts, double* values,
                          bool* present, int* count);

// Writes the combined INFO values: DP summed, the mapping-quality data as RAW_MQandDP (the
// summed squares, the summed depth), every other key its upper median.
void annotateAttributes(VariantContext& r, VariantAttr& attrs);

// Ploidy of a GT text: the number of values separated by '/' or '|'.
int countPloidy(const char* gt, size_t len);

// The first key that a FORMAT column (':'-separated up to its end or a TAB) gives a second
// time; empty when each key is given once. The values of a repeated key would be joined into
// one list that reads as neither (a GT of "0/0,0/0").
std::string_view repeatedFormatKey(const char* format);

// The first fault of an INFO column (up to its end or a TAB) against `fields`: a key given twice,
// whose values would be read as one of them; a key declared with values written as a flag (or
// with an empty value); a flag (Number=0) given a value. Empty when there is none. A key of
// Number "." may take either form, and a key the header does not declare is checked only for
// repeats (the mapping-quality and depth keys keep their standard Number); such keys go to
// *undeclared.
// INFO key layouts of an input that its records gave without a fault (each key, then '\n', then
// '=' when given a value, ';' when not), so that a record of a known layout is not looked at key
// by key: infoKeyFault adds the layout of a record it finds right, whose keys are all declared, and
// knownInfoLayout looks a record up among them.
struct InfoLayouts {
  std::vector<std::string> known;
  size_t last = 0;  // the layout met last: records of one kind come in runs
  std::string scratch;
};
constexpr size_t kKnownInfoLayouts = 16;
std::string infoKeyFault(const char* info, const InputFields& fields,
                         std::vector<std::string_view>* undeclared = nullptr, InfoLayouts* layouts = nullptr);
// Whether the INFO column at `info` (up to its end or a TAB) is "." or has one of the known
// layouts, compared in place: such a record has no fault and no undeclared key.
bool knownInfoLayout(const char* info, InfoLayouts& layouts);
// The same over the INFO column whole.
bool knownInfoLayout(std::string_view info, InfoLayouts& layouts);

// The first sample column of `samples` (TAB-separated) with an empty or left-out GT where
// `format` lists GT, among the columns that `sampleMap` maps to an output sample (>= 0); -1
// when every one gives its GT. A GT of "." is given: it says the call is missing.
int sampleWithoutGT(const char* format, const char* samples, const std::vector<int>& sampleMap);
// The same with the position of GT among the FORMAT keys (-1: none).
int sampleWithoutGT(int gtKey, const char* samples, const std::vector<int>& sampleMap);

// The first ALT of a comma-separated `alts` that spells `ref` (case aside); empty when none.
std::string_view altEqualToRef(const char* ref, const char* alts);
// The same over the REF and ALT columns whole.
std::string_view altEqualToRef(std::string_view ref, std::string_view alts);

// Column c (VCFCache::Record::kId to kFormat) of a record, its length known from the offsets
// rather than looked for.
inline std::string_view recordColumn(const VCFCache::Record& r, int c) {
  const int32_t from = r.offsets[c], next = r.offsets[c + 1];
  // A column followed by another ends at the NUL before it; the last one at the line's end.
  const int32_t length = c + 3 < r.columns ? next - from - 1 : next - from;
  return std::string_view(r.line + from, static_cast<size_t>(length));
}

// A reference block: a record whose one ALT is "<NON_REF>" or "<*>".
inline bool isReferenceBlock(const VCFCache::Record& r) {
  const std::string_view alt = recordColumn(r, VCFCache::Record::kAlt);
  return (alt.size() == 9 && memcmp(alt.data(), "<NON_REF>", 9) == 0) ||
         (alt.size() == 3 && memcmp(alt.data(), "<*>", 3) == 0);
}

// Whether the REF bases `ref` stand for the reference's `bases` (as many): in either case, each
// one of A, C, G and T where the reference has that base, N where it has any other (an IUPAC
// code or N). A REF holding anything else matches nothing.
bool refMatches(std::string_view ref, const char* bases);

}  // namespace gvcftyper
