// The record that every partial output of a --shard run carries, whatever its format, and the
// one policy by which the join of parts checks them.
//
// A record is one line of text, carried in its format's own comment line (kVcf: "##driver_part=",
// kSam: "@CO<TAB>driver_part=", kTable: "#driver_part=") and made of ";"-separated fields:
//
//   v=4;algo=NAME;options=O,...;inputs=I,...;ref=C,...;scope=S;shards=R,...;regions=R,...;body=B
//
// - options: the algorithm's options as the run used them, "name:value" by long name in the
//   order of its option table (a repeated option in the order given), an option left out by its
//   default value, numbers in one canonical form, input files by identity; output names and
//   --shard are not options of the split.
// - inputs: the run's read inputs, each by its identity (identityOf): "name@size:digest"; only
//   the size and digest identify it, the name is for messages.
// - ref: every contig of the reference, "name:length:md5" (the MD5 of its bases as @SQ M5
//   holds it; empty when no reference was read).
// - scope: "reference", the --interval regions, or "digest:HEX" of them when they are many.
// - shards: the run's --shard regions within the contigs; regions: the part's own regions
//   (its shards within the scope). A region is "name:start-end", 1-based and inclusive; "*"
//   stands for the reads without coordinates (NO_COOR).
// - body: last, a fixed-width field that the writer of the part fills in once the part is
//   complete (kBodyPlaceholder until then): the seal of the whole part, this record included
//   (partseal).
// Names and values are %XX-escaped wherever they hold a character that the record or its
// carrier uses, so that any contig name the reference allows comes back as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/contig.h"
#include "readdata/partseal.h"
#include "readdata/shardcoverage.h"

struct IntervalMap;
struct OptionDesc;
class FastaReader;

namespace partrecord {

enum class Carrier { kVcf, kSam, kTable };

// An option by its long name; an input file's value is its identity (identityOf), whose name
// serves messages only.
struct Option {
  std::string name;
  std::string value;
  bool input = false;
  // Same option and value, inputs by what they hold.
  bool sameAs(const Option& o) const;
};

struct RefContig {
  std::string name;
  uint32_t length = 0;
  std::string md5;
};

struct Record {
  std::string algorithm;
  std::vector<Option> options;
  std::vector<std::string> inputs;  // "name@size:digest"
  std::vector<RefContig> reference;
  enum ScopeKind { kReference, kRegions, kDigest } scopeKind = kReference;
  std::vector<ShardRegion> scope;  // kRegions: sorted, merged
  std::string scopeDigest;         // kDigest
  bool scopeNoCoor = false;
  std::vector<ShardRegion> shards;
  std::vector<ShardRegion> regions;  // as the part lists them
  bool noCoor = false;
  std::string body = partseal::kBodyPlaceholder;
};

// The record text (without carrier) and its reading; parse is false, with the cause, for text
// that format() would not have written.
std::string format(const Record& record);
bool parse(std::string_view text, Record* out, std::string* cause);

// The carrier's line (without line feed), whether a line is a record line of that carrier, and
// its reading (false, with the cause, for a malformed record).
std::string line(Carrier carrier, const Record& record);
bool isLine(Carrier carrier, std::string_view text);
bool parseLine(Carrier carrier, std::string_view text, Record* out, std::string* cause);
// The kTable line that ends a part, with its seal: `before` saw every byte of the part before
// the line, and `after` are the bytes that follow it (its line feed, if the part ends with one).
std::string trailerLine(const Record& record, const partseal::Digest& before, std::string_view after);
// The record's version ("v=" field). Raised once for every change of what a part holds or of what
// its record says (which reads a part of a given scope takes, how scopes are told apart, ...):
// a part of an older version may have been cut or filled by other rules, so that a join with this
// build's parts would lose or double reads without a word.
constexpr int kRecordVersion = 4;
// Whether a line is the record of a part written by an older build: before parts carried this
// record, or of a version below kRecordVersion.
bool isOldLine(Carrier carrier, std::string_view text);
// Why such a line's part is refused, to follow "was " or "is a part ": "written by an older
// build (part record version 3, where this build writes version 4), whose parts ...: make the
// part again with this build".
std::string oldLineCause(Carrier carrier, std::string_view text);

// The algorithm whose --merge joins the VCF parts that `algorithm` wrote: Haplotyper's join takes
// DOzoduduvodu's parts too; every other algorithm joins its own.
std::string joiningAlgorithm(const std::string& algorithm);
// How the parts that `algorithm` wrote in `carrier`'s form are made one whole file, for messages:
// "driver --algo Haplotyper --merge OUT PART1 PART2 ...".
std::string joinCommand(const std::string& algorithm, Carrier carrier);
// What to do with parts that `algorithm` wrote in `carrier`'s form, for a join given them in
// error, to follow "parts of another algorithm; ": "join them with --algo Haplotyper --merge",
// "give Dedup every part: --score_info PART1 ..." for score files, which no join makes whole.
std::string joinAdvice(const std::string& algorithm, Carrier carrier);
// The record of the part `path`, whatever kind of file it is, known by its content: a BAM's (its
// @CO line), a VCF's (a header line; plain or bgzip-compressed), else a table's (its last line,
// as trailingRecord reads it). False for a file that carries none of this build, or that cannot
// be read: the reader of its own kind then says what is wrong with it.
bool anyRecord(const std::string& path, Record* out, Carrier* carrier);
// Why a join that takes parts of `joiner` in `takes`' form refuses a part that `made` in
// `carrier`'s form, to follow "part NAME ": empty when the join takes it. A join of reads (an
// empty `joiner`, kSam) takes the read parts of any algorithm. Names the algorithm that made the
// part and the join that takes it: "was made by LocusCollector: parts of another algorithm;
// give Dedup every part: ...", or, for the form another join of its algorithm takes (Dedup's
// reads, given to its join of metrics), "was made by Dedup and holds reads, not a table; read its
// parts together: ...".
std::string otherPartCause(const std::string& joiner, Carrier takes, const Record& made, Carrier carrier);
// The join `joiner` (an algorithm's --merge, which takes its parts in `takes`' form) given `path`:
// throws std::invalid_argument "<joiner>: part <path> <otherPartCause>" when it is a part that
// another join takes. A file without a record passes, to be judged by the join's own reading.
void refuseOthersPart(const std::string& joiner, Carrier takes, const std::string& path);
// The record that ends a part carried in a table (a kTable line: the last line of partial Dedup
// metrics, the end of a QualCal part file), read from the file's tail alone; false when it ends
// with none or cannot be read. A join of tables reads it first, so that a part of another kind
// is named by the algorithm that made it rather than by what reading it as its own kind would
// trip over (a "cut short" count table, a line that is no counter).
bool trailingRecord(const std::string& path, Record* out);
// Where a file is read whole (a dbSNP or given VCF, a gVCF to call jointly, a -q table, ...):
// empty unless `text`, a header or comment line of the file in `carrier`'s form, says that the
// file is a part of a --shard split (of this build or an older one), and then the cause to
// refuse it for, worded to follow the file's name: "is a part of a --shard split made by
// Haplotyper, not a whole file: join the parts of its split first (driver --algo ...)". Such a
// file holds only its part's regions, so read whole it would lose every other site.
std::string partAsWholeCause(Carrier carrier, std::string_view text);

// What identifies an input file wherever it is: "name@size:digest", the MD5 of its whole content
// (up to 1 MiB) or of its first and last 64 KiB ("-" and files that are not regular are
// identified by their name only). The name serves messages only. Every check of whether two
// files are the same content uses it; whether two names are one file on this machine is
// runoutputs::sameFile. Throws std::invalid_argument when it cannot be read.
std::string identityOf(const std::string& path);
// The inputs a file was made from, for a file that is no part but is read with the inputs it was
// made from (a score file read with its BAM): a header line "##driver_inputs=I,..." holding their
// identities as a record's inputs field does. inputsText is that list; parseInputs reads it
// (false for text that inputsText would not have written).
constexpr char kInputsKey[] = "driver_inputs";
// Such a file that holds what a whole run makes says so beside its inputs, "##driver_scope=
// reference": a file of a build before parts of it carried their record has its inputs line
// alone, and may be a part of a --shard split that cannot be told from a whole file. A part of
// it carries its record as a header line "##driver_part=..." (kPartKey) instead of both.
constexpr char kScopeKey[] = "driver_scope";
constexpr char kWholeReference[] = "reference";
constexpr char kPartKey[] = "driver_part";
std::string inputsText(const std::vector<std::string>& identities);
bool parseInputs(std::string_view text, std::vector<std::string>* out);
// Whether two lists of identities name the same files, in any order.
bool sameInputs(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The names of the files, for messages: "a.bam, b.bam".
std::string inputNames(const std::vector<std::string>& identities);
// The MD5 of every contig's bases, in upper case, as @SQ M5 holds it, hashed by up to `threads`
// threads, one contig at a time each, every thread but the caller's through its own copy of the
// reader. Throws std::runtime_error when the reference cannot be read: the failure of the first
// contig in `contigs` that fails, as one thread would meet it.
std::vector<std::string> contigMd5s(FastaReader& reference, const std::vector<Contig>& contigs, int threads = 1);

// The part of a record that the run decides: reference, inputs, scope, shards and regions.
// `md5s` runs parallel to `contigs` (empty texts when unknown); `intervals` null means no
// --interval; `unmapped` whether the algorithm traverses the reads without coordinates.
Record make(const std::vector<Contig>& contigs, const std::vector<std::string>& md5s, const IntervalMap* intervals,
            const IntervalMap& shards, bool unmapped, const std::vector<std::string>& inputIdentities);

// What a part's record holds of each option of a table: every option is in it, by its value,
// but those named here. Files that are read are compared by identity (in the order given, or as
// a set for `inputSets`, whose order does not change the result); output names and the form of
// an output (which any join reads alike), options that cannot change a part's bytes (threads,
// verbosity, the options of a join or of another mode, which write no part) and the options
// that the record holds in fields of their own (the reference, the read inputs, the scope and
// the shards) are left out. An option is taken once unless it is an input set or `repeats`
// names it (a list that each use adds to: annotations, inputs in order, tables).
struct OptionRoles {
  std::vector<std::string> inputs;
  std::vector<std::string> inputSets;
  std::vector<std::string> outputs;
  std::vector<std::string> unchanging;
  std::vector<std::string> fields;
  std::vector<std::string> repeats;
  // Whether the record leaves `option` out.
  bool leavesOut(const std::string& option) const;
};
// An algorithm's reading of an option given once, in its run of the options `run` (every option
// as the record holds it, those left out at their defaults): nullopt when the run takes `given`
// as it takes the option's absence (a default, or a value that the run's mode ignores), which
// the record then holds as left out; otherwise the value as the run takes it, in one form for
// every spelling of it (a synonym, a list written otherwise, a number of a row without a kind),
// so that parts that spell one value otherwise join. A default that its row does not show, one
// that follows other settings, and what a mode ignores are known to the algorithm alone.
using ValueAsTaken = std::optional<std::string> (*)(const std::vector<Option>& run, const Option& given);
// The options of argv[1, optionsEnd) (as the algorithm's getopt loop left them: options first)
// parsed again through `table`, in canonical form, with every option left out that has a default
// (OptionDesc::defaultValue) at that value. `positional` input files are added to the
// option `positionalAs` (an algorithm that takes its inputs either way). An option given once
// is recorded as `valueAsTaken` reads it; with `valueAsTaken`, the uses of a repeated option
// that names no file are first folded into one comma-separated value (a use that begins with
// its row's OptionDesc::addsWith prefix joined without it), the list the run takes, and recorded
// as it reads that. An option taken once (OptionRoles::repeats) that is
// given again with the same value is recorded once; given again with another value, the run
// would take the last alone while the record judged the others by the first, so it is refused:
// std::invalid_argument "<argv[0]>: --NAME is given twice, as A and as B: ...". Leaves optind and
// optarg as they were.
std::vector<Option> parsedOptions(const OptionDesc* table, int optionsEnd, char** argv, const OptionRoles& roles,
                                  const std::vector<std::string>& positional = {},
                                  const std::string& positionalAs = std::string(),
                                  ValueAsTaken valueAsTaken = nullptr);
// A number as a record holds it: the shortest text that reads back as `x` (6.3, not
// 6.2999999999999998), an integer without a point.
std::string numberText(double x);

// The one join policy. Throws std::invalid_argument, prefixed with `who` and naming the part and
// the cause, when the parts `paths` (with their records, same order; null for a file without
// one) are not the pieces of one run: a file without a record, another algorithm, options
// (the first differing one with both values), reference (the contig), inputs (the input) or
// scope, a region listed twice in one part, a part given twice, parts that overlap, a stretch
// of the scope that no part covers, and with `inOrder` parts out of genome order. Returns the
// text of what they cover together.
std::string checkJoin(const std::vector<std::string>& paths, const std::vector<const Record*>& records,
                      const std::string& who, bool inOrder);

// Read inputs of one run (paths, each input's @CO lines, the read-group IDs of each): a file
// given twice (by any name: runoutputs::sameFile) is refused; parts made from the same inputs or
// holding a read group in common are one split and are checked by checkJoin (without order); a
// complete file that holds a read group of a part, or of a split's parts, is refused, since its
// reads would be read twice. Returns the order in which to take the inputs (order[k] is the input
// to take k-th): every complete file where it was given, and in the places that parts hold among
// the inputs, the parts split by split in one order of the splits, each split's in genome order,
// so that the order in which parts were given changes nothing: neither the reads that tie on
// every sort key nor the header.
// `lone`, when given, receives every part that no other part of its split is given beside.
struct LonePart {
  std::string path;
  Record record;
};
std::vector<size_t> checkReadInputs(const std::vector<std::string>& paths, const std::vector<std::vector<std::string>>& coLines,
                     const std::vector<std::vector<std::string>>& readGroups, std::vector<LonePart>* lone = nullptr);
// A part read without the rest of its split holds the reads of its own regions only: a run that
// reaches past them would find nothing there, and lose the reads of the other parts without a
// word. The stretches of the run's reach that `part` does not hold, as text ("chr1:20001-60000,
// NO_COOR"; empty when it holds all of them); the reach is the run's --interval regions (null:
// every contig of the part's reference), within its --shard regions (null: not split), with
// NO_COOR when `unmapped` and neither list leaves it out.
std::string reachBeyond(const Record& part, const IntervalMap* intervals, const IntervalMap* shards, bool unmapped);
// The regions a part holds, as messages name them: "chr1:1-20000,NO_COOR".
std::string spanText(const Record& part);

}  // namespace partrecord
