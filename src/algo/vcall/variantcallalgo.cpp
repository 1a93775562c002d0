#include "algo/vcall/variantcallalgo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/log10.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "base/version.h"
#include "readdata/bgzfhandle.h"
#include "readdata/fastareader.h"
#include "readdata/iohandle.h"
#include "readdata/partseal.h"
#include "readdata/readcache.h"
#include "readdata/partrecord.h"
#include "readdata/vcfheader.h"

namespace {

const char* const kDefaultAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum",
    "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet",
};

// The assembly a reference path names, first match wins.
const char* assemblyOf(const std::string& path) {
  struct Marker {
    const char* text;
    const char* assembly;
  } const markers[] = {{"hg18", "hg18"}, {"hg19", "hg19"}, {"b36", "b36"}, {"b37", "b37"},
                       {"v37", "b37"},   {"hg38", "hg38"}, {"h38", "hg38"}};
  for (const Marker& m : markers) {
    if (path.find(m.text) != std::string::npos) return m.assembly;
  }
  return "unknown";
}

}  // namespace

const char VariantCallAlgo::kDefaultGQBands[] = "1-60,60-99/10,99";
const char VariantCallAlgo::kGQBandsForm[] =
    "must be ascending bounds a, ranges a-b (a to b-1) or a-b/step (every step-th from a), comma-separated, "
    "each from 1 to 100: GQ is at most 99";

int64_t VariantCallAlgo::Result::memorySize() const {
  return 1024 + static_cast<int64_t>(first.memoryBytes() + last.memoryBytes());
}

VariantCallAlgo::VariantCallAlgo(AlgoContext* c, const char* n) : Algo(c, n), emitMode(kEmitVariant) {
  if (ctx->reference) {
    ctx->reference->getContigs(referenceContigs, referenceIndex);
    const char* assembly = assemblyOf(ctx->reference->getPath());
    for (const Contig& contig : referenceContigs) {
      // The output's header lists every contig of the reference, and a name that its line cannot
      // carry leaves a file that neither bcftools nor a later run of this program reads.
      const std::string fault = VCFHeader::contigNameFault(contig.name);
      if (!fault.empty()) {
        throw std::invalid_argument(name + ": contig '" + contig.name + "' of the reference " +
                                    ctx->reference->getPath() + " cannot be named in a VCF header: " + fault +
                                    " (bcftools reads no form of it back); rename the contig in the reference, "
                                    "and in the reads aligned to it, to a name without , \" < or >");
      }
      const std::string doubt = VCFHeader::contigNameWarning(contig.name);
      if (!doubt.empty()) {
        std::fprintf(stderr,
                     "Warning: %s: contig '%s' of the reference %s is named in the output's header as it stands, but "
                     "bcftools warns that it is no valid contig name: %s\n",
                     name.c_str(), contig.name, ctx->reference->getPath().c_str(), doubt.c_str());
      }
      std::string length = std::to_string(contig.length);
      header.addEntry("contig", contig.name, "length", length.c_str(), "assembly", assembly, nullptr);
    }
    header.addLine("reference", ("file://" + ctx->reference->getPath()).c_str());
  }
  if (ctx->readCache) {
    for (const char* sample : ctx->readCache->header.samples) header.addSample(sample);
  }
  for (const char* id : kDefaultAnnotations) annotationNames.insert(id);
  callConf = 30;
  emitConf = 30;
  modeMask = 1u << kModeTraversal;
}

// The output is completed by finalize, where a failure still fails the run; a writer left
// open here belongs to a run that failed, and its output is not passed off as complete.
VariantCallAlgo::~VariantCallAlgo() {}

void VariantCallAlgo::finalize() {
  if (givenSkipped > 0) {
    fprintf(stderr, "%s: skipped %lld records of the given vcf with only symbolic or breakend alleles\n",
            name.c_str(), static_cast<long long>(givenSkipped));
  }
  if (!writer) return;
  writer->close();
  writer.reset();
  if (sealOutput) partseal::seal(output.writePath());
}

void addCommandLineEntry(VCFHeader& header, const std::string& runCommandLine, const std::string& name, int argc,
                         char** argv) {
  std::string command = "\"" + runCommandLine + " --algo";
  for (int i = 0; i < argc; ++i) {
    command += ' ';
    command += argv[i];
  }
  command += '"';
  char date[32];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(date, sizeof date, "\"%FT%TZ\"", &utc);
  std::string version = std::string("\"") + kProductVersion + "\"";
  header.addEntry(("KorvalinCommandLine." + name).c_str(), name.c_str(), "Version", version.c_str(), "Date", date,
                  "CommandLine", command.c_str(), nullptr);
}

void VariantCallAlgo::addCommandLineHeader(int argc, char** argv) {
  addCommandLineEntry(header, ctx->commandLine, name, argc, argv);
}

bool VariantCallAlgo::parseGQBands(std::vector<int>& bands, const char* text) {
  bands.clear();
  if (text) {
    std::string items(text);
    size_t from = 0;
    for (;;) {
      size_t comma = items.find(',', from);
      std::string item = items.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      // "a", "a-b" or "a-b/step", each number whole.
      int a = 0, b = 0, step = 1;
      std::string_view rest(item);
      const size_t dash = rest.find('-'), slash = rest.find('/');
      if (slash != std::string_view::npos && (dash == std::string_view::npos || slash < dash)) return false;
      // Every bound is at most kMaxGQBand: a band is a line of the header and an entry of the
      // list each reference block looks through, so a bound past every GQ would cost memory
      // and output for nothing.
      if (!strictparse::parse_integer<int>(rest.substr(0, dash), a, INT_MIN, kMaxGQBand)) return false;
      if (dash == std::string_view::npos) {
        b = a + 1;
      } else {
        const std::string_view to = rest.substr(dash + 1, slash == std::string_view::npos ? std::string_view::npos : slash - dash - 1);
        if (!strictparse::parse_integer<int>(to, b, INT_MIN, kMaxGQBand)) return false;
        if (slash != std::string_view::npos && !strictparse::parse_integer<int>(rest.substr(slash + 1), step)) return false;
      }
      int lastBound = bands.empty() ? 0 : bands.back();
      if (a <= lastBound || b <= a || step < 1) return false;
      for (int64_t v = a; v < b; v += step) bands.push_back(static_cast<int>(v));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  if (bands.empty() || bands.back() != INT_MAX) bands.push_back(INT_MAX);
  return true;
}

int VariantCallAlgo::parseEmitMode(const char* text) {
  const char* const names[] = {"variant", "confident", "all", "gvcf"};
  for (int i = 0; i < 4; ++i) {
    if (strcasecmp(text, names[i]) == 0) return i;
  }
  return -1;
}

void VariantCallAlgo::init() {
  modeMask |= (1u << kModeTraversal) | (1u << kModeSharded) | (1u << kModeNonTraversal);
  Algo::init();
  if (ctx->mode == kModeHelp || ctx->mode == kModeNonTraversal) return;

  growLog10Tables(2 * static_cast<int>(header.samples.size()) + 1);
  // Declared wherever a record can come out below callConf, as every FILTER value written is.
  // QUAL is never negative, so a callConf of 0 marks nothing.
  if (callConf > emitConf || emitMode == kEmitAll || (given && givenAtAnyQuality && callConf > 0)) {
    header.addEntry("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
  }
  if (!dbsnpPath.empty()) {
    try {
      dbsnp.reset(new VCFCache(dbsnpPath.c_str(), VCFCache::kWholeFile, "--dbsnp"));
      dbsnp->requireColumns(8);
    } catch (const std::runtime_error& e) {
      // Opened as the run sets up: a file it cannot take is an input error, whatever the cause.
      throw InputError(name + ": " + e.what());
    }
    if (ctx->reference && !dbsnp->checkContigs(referenceContigs, referenceIndex, false)) {
      throw std::invalid_argument(name + ": contigs in vcf " + dbsnpPath + " are not compatible with the reference");
    }
    header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
  }
  for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(id);

  if (emitMode == kEmitGVCF) {
    if (header.samples.size() != 1) {
      throw std::invalid_argument(name + ": Only a single sample is allowed in GVCF emit mode");
    }
    header.addEntry("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele at this location\"",
                    nullptr);
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    if (gqBands.empty()) parseGQBands(gqBands, kDefaultGQBands);
    int lo = 0;
    for (int b : gqBands) {
      char key[64], value[128];
      snprintf(key, sizeof key, "GVCFBlock%d-%d", lo, b);
      snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, b);
      header.addLine(key, value);
      lo = b;
    }
    if (annotationNames.count("DP")) annotationNames.insert("MIN_DP");
    if (annotationNames.count("MQ")) {
      annotationNames.erase("MQ");
      annotationNames.insert("RAW_MQ");
    }
    if (annotationNames.count("FS") || annotationNames.count("SOR")) {
      annotationNames.erase("FS");
      annotationNames.erase("SOR");
      annotationNames.insert("SB");
    }
  }
  initAnnotators();
  openOutput();
}

namespace {
// The key of the part record's header line.
constexpr char kPartKey[] = "driver_part";
}  // namespace

void VariantCallAlgo::openOutput() {
  IndexOptions options;
  options.type = "vcf";
  options.partial = ctx->mode == kModeSharded;
  if (options.partial && ctx->shards) {
    // The part says what it covers, of which split and made how, so that the join can tell a
    // missing, repeated or foreign part.
    // A stream cannot be sealed afterwards: its part keeps the placeholder, which no join takes.
    if (auto record = partRecord()) {
      header.addLine(kPartKey, partrecord::format(*record).c_str());
      sealOutput = !output.stream();
    }
  }
  options.gvcf = emitMode == kEmitGVCF;
  writer.reset(new GVCFWriter(name, options));
  if (partsAreDisjoint()) writer->keepCallsAfterCuts();
  // The writer's own reader (parts are appended off the walker's threads) gives the bases that
  // blocks over stretches without reads do not keep.
  if (options.gvcf && ctx->reference) writer->setReference(std::make_unique<FastaReader>(*ctx->reference));
  writer->open(output.writePath());
  if (!referenceContigs.empty()) writer->getIndex()->setContigs(referenceContigs);
  writer->writeHeader(header);
}

void VariantCallAlgo::initAnnotators() {
  std::map<std::string, Annotator*>& registry = Annotator::registry();
  for (const std::string& id : annotationNames) {
    auto it = registry.find(id);
    if (it == registry.end() || !it->second) {
      fprintf(stderr, "Unknown annotation %s\n", id.c_str());
      continue;
    }
    it->second->enableField(id, header);
    annotators.insert(it->second);
  }
}

void VariantCallAlgo::addRequestedAnnotation(const char* id) {
  const std::map<std::string, Annotator*>& registry = Annotator::registry();
  auto it = registry.find(id);
  if (it == registry.end() || !it->second) {
    std::string known;
    for (const auto& [key, annotator] : registry) {
      if (annotator) known += (known.empty() ? "" : ", ") + key;
    }
    throw std::invalid_argument(name + ": unknown annotation " + id + " (must be one of " + known + ")");
  }
  annotationNames.insert(id);
}

void VariantCallAlgo::addAnnotator(const char* id) {
  std::map<std::string, Annotator*>& registry = Annotator::registry();
  auto it = registry.find(id);
  if (it == registry.end() || !it->second) return;
  it->second->addHeaderLines(id, header);
  annotators.insert(it->second);
}

void VariantCallAlgo::mergeResult(const Shard& shard, Algo::Result* r) {
  if (writer && lastShardContig && shard.contig && strcmp(lastShardContig, shard.contig) == 0 &&
      shard.start > lastShardEnd) {
    writer->edgeBeforeNextPart();
  }
  lastShardContig = shard.contig;
  lastShardEnd = shard.end;
  if (!r) return;
  std::unique_ptr<Algo::Result> owned(r);
  Result* result = dynamic_cast<Result*>(r);
  if (!result) throw std::runtime_error(name + ": unexpected shard result");
  givenSkipped += result->givenSkipped;
  if (result->tempPath.empty()) {
    writer->merge(result, nullptr);  // no record: its index and blocks alone
    return;
  }
  writer->mergeTempFile(result, result->tempPath);
  unlink(result->tempPath.c_str());
}

namespace {

// What the join needs to know of a part before any byte of it is appended.
struct PartHeader {
  std::vector<std::pair<std::string, std::string>> contigs;  // ID and length as written
  std::vector<std::string> samples;
  bool gvcf = false;
  bool compressed = false;  // BGZF, which the join copies as stored
  bool hasRecord = false;
  partrecord::Record record;
};

PartHeader readPartHeader(const std::string& who, const char* path) {
  std::unique_ptr<IOHandle> in;
  try {
    in.reset(IOHandle::create(path, "r"));
  } catch (const std::runtime_error& e) {
    // A part cut short is told by its seal, which says how much of it is left.
    const std::string cause = partseal::check(path);
    if (!cause.empty() && cause != "has no part record") {
      throw std::invalid_argument(who + ": part " + path + " " + cause);
    }
    throw std::invalid_argument(who + ": " + e.what());
  }
  if (!in) throw std::invalid_argument(who + ": cannot open partial file " + path + ", " + fileErrorText(errno));
  VCFHeader h;
  h.parse(in.get(), path);
  if (in->error()) throw std::invalid_argument(who + ": cannot read partial file " + path + ", " + in->errorString());
  if (!h.columnLine) throw std::invalid_argument(who + ": partial file " + path + " has no #CHROM header line");
  PartHeader part;
  part.compressed = dynamic_cast<BGZFHandle*>(in.get()) != nullptr;
  auto contigs = h.entries.find("contig");
  if (contigs != h.entries.end()) {
    for (const VCFHeader::Entry& e : contigs->second) {
      size_t cursor = 0;
      const char* length = VCFHeader::findAttribute(e.attributes, "length", &cursor);
      part.contigs.emplace_back(e.id, length ? length : "");
    }
  }
  part.samples = h.samples;
  size_t cursor = 0;
  part.gvcf = h.findEntry("ALT", "NON_REF", &cursor) != nullptr;
  const std::string key = std::string(kPartKey) + "=";
  for (const std::string& line : h.lines) {
    if (partrecord::isOldLine(partrecord::Carrier::kVcf, "##" + line)) {
      throw std::invalid_argument(who + ": part " + path + " was " +
                                  partrecord::oldLineCause(partrecord::Carrier::kVcf, "##" + line));
    }
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string cause;
    if (part.hasRecord) throw std::invalid_argument(who + ": part " + path + " has more than one part record");
    if (!partrecord::parse(std::string_view(line).substr(key.size()), &part.record, &cause)) {
      throw std::invalid_argument(who + ": part " + path + " has a malformed part record: " + cause);
    }
    part.hasRecord = true;
  }
  return part;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
  return text.empty() ? "none" : text;
}

}  // namespace

std::vector<std::vector<std::pair<std::string, uint32_t>>> VariantCallAlgo::checkPartialFiles(int argc, char** argv) {
  // Each caller's parts are joined by its own join (DOzoduduvodu's by Haplotyper's), whose
  // checks and boundary rules are that caller's; a part of another kind is named by what made it
  // rather than by what reading it as a VCF would trip over.
  for (int i = 0; i < argc; ++i) partrecord::refuseOthersPart(name, partrecord::Carrier::kVcf, argv[i]);
  std::vector<PartHeader> headers;
  for (int i = 0; i < argc; ++i) headers.push_back(readPartHeader(name, argv[i]));
  // A part cut short or changed, its record included, is refused before its header or record is
  // believed or any of its bytes is read as records. A file without a record is named by the
  // join's check below.
  for (int i = 0; i < argc; ++i) {
    if (headers[i].hasRecord) partseal::require(argv[i], name);
  }
  // Records are copied as they are stored, so the output is compressed as the parts are.
  const bool compressedOutput = IOHandle::namesCompressed(output.writePath().c_str());
  for (int i = 0; i < argc; ++i) {
    if (headers[i].compressed == compressedOutput) continue;
    throw std::invalid_argument(name + ": part " + argv[i] + " is " +
                                (headers[i].compressed ? "bgzip-compressed" : "plain text") + " but the output " +
                                output.name() + " is " +
                                (compressedOutput ? "compressed" : "plain text") +
                                "; parts and output must all be compressed (.gz) or all plain");
  }
  const PartHeader& first = headers[0];
  for (int i = 1; i < argc; ++i) {
    const PartHeader& h = headers[i];
    const std::string pair = " than part " + std::string(argv[0]);
    if (h.contigs != first.contigs) {
      std::string what = "its contig list differs";
      for (size_t k = 0; k < std::min(h.contigs.size(), first.contigs.size()); ++k) {
        if (h.contigs[k] == first.contigs[k]) continue;
        what = "contig " + h.contigs[k].first + " of length " + h.contigs[k].second + " where the other has " +
               first.contigs[k].first + " of length " + first.contigs[k].second;
        break;
      }
      throw std::invalid_argument(name + ": part " + argv[i] + " was made against another reference dictionary" + pair +
                                  " (" + what + ")");
    }
    if (h.gvcf != first.gvcf) {
      throw std::invalid_argument(name + ": part " + argv[i] + " is a " + (h.gvcf ? "gVCF" : "VCF") + " and part " +
                                  argv[0] + " a " + (first.gvcf ? "gVCF" : "VCF") + "; parts must be of one kind");
    }
    if (h.samples != first.samples) {
      std::vector<std::string> mine = h.samples, theirs = first.samples;
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      // A run writes the sample columns in the order of its inputs, so single runs of either
      // order differ, and a join of both would put one sample's calls in two columns.
      if (mine == theirs) {
        throw std::invalid_argument(name + ": part " + argv[i] + " holds samples " + joined(h.samples) + " and part " +
                                    argv[0] + " the same samples in another order, " + joined(first.samples) +
                                    ": they were made from their inputs given in another order, and the sample "
                                    "columns follow the order of the inputs; make every part with the inputs in one "
                                    "order (a list sorted alike on every machine, such as LC_ALL=C ls)");
      }
      throw std::invalid_argument(name + ": part " + argv[i] + " holds samples " + joined(h.samples) + " and part " +
                                  argv[0] + " holds " + joined(first.samples) + "; parts must be of the same samples");
    }
  }
  // One policy for every kind of part; the contigs are the record's own, whose names survive
  // any character that a VCF contig line cannot hold.
  std::vector<std::string> paths(argv, argv + argc);
  std::vector<const partrecord::Record*> records;
  for (const PartHeader& h : headers) records.push_back(h.hasRecord ? &h.record : nullptr);
  // The join merges the parts' records by position, so any order adds up.
  const std::string covered = partrecord::checkJoin(paths, records, name, false);
  fprintf(stderr, "%s: the parts cover %s\n", name.c_str(), covered.empty() ? "nothing" : covered.c_str());
  std::vector<std::vector<std::pair<std::string, uint32_t>>> starts;
  partContigs.clear();
  for (const partrecord::RefContig& c : first.record.reference) partContigs.push_back(c.name);
  for (const PartHeader& h : headers) {
    starts.emplace_back();
    for (const ShardRegion& r : h.record.regions) starts.back().emplace_back(partContigs[r.contig], r.start);
  }
  return starts;
}

void VariantCallAlgo::mergeFromArguments(int count, char** args) {
  if (ctx->mode != kModeNonTraversal) {
    throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
  }
  if (count < 2) throw std::invalid_argument(name + ": no partial files for merge");
  output = addVcfOutput(args[0]);
  mergePartialFiles(count - 1, args + 1);
}

void VariantCallAlgo::mergePartialFiles(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) runoutputs::noteInput(argv[i]);
  const std::vector<std::vector<std::pair<std::string, uint32_t>>> starts = checkPartialFiles(argc, argv);
  writer.reset(new GVCFWriter(name));
  if (partsAreDisjoint()) writer->keepCallsAfterCuts();
  writer->open(output.writePath());
  writer->join(std::vector<std::string>(argv, argv + argc), partContigs, starts);
  writer->close();
  writer.reset();
}

const std::vector<double>& VariantCallAlgo::getLog10Priors(int n, bool isSnp) {
  return isSnp ? cachedLog10Priors(snpPriorCache, n, kSnpHeterozygosity)
               : cachedLog10Priors(indelPriorCache, n, kIndelHeterozygosity);
}
