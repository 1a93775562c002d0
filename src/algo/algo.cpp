/*
 * Shared machinery that algorithms inherit: the run mode check, the registry of builders, the
 * registration of outputs, the matching of tumour and normal samples, and the record that parts of
 * a sharded run carry. A builder puts itself into the registry under a name; createAlgo later
 * finds it by argv[0] and hands it the arguments. The helpers for paths and samples report bad
 * input as std::invalid_argument starting with the algorithm's name, whereas init() throws
 * std::runtime_error. Each output is registered with the Algo's own address, by which the
 * destructor has it forgotten.
 */
#include "algo/algo.h"

#include "algo/partoptions.h"
#include "readdata/intervallist.h"
#include "readdata/mergedheader.h"
#include "readdata/readcache.h"

#include "base/optionparser.h"
#include "base/runoutputs.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// Tests the bit numbered by the mode. With the default mask of 1, mode 0 gives 1 & 1 and passes,
// while mode 1 gives 1 & 2 = 0 and yields the "sharded traversal" message. The remainder keeps the
// shift count below the width of the mask whatever the mode, as a larger shift would be undefined.
std::string Algo::unsupportedMode() const {
  const int m = ctx->mode;
  if (modeMask & (1u << (static_cast<uint32_t>(m) % 32))) return std::string();
  static const char* const kModeNames[] = {"traversal", "sharded traversal", "non-traversal"};
  char buf[256];
  // The bounds check protects the name table, which has entries for modes 0 to 2 only; help mode,
  // 31, would be reported by number.
  if (m >= 0 && m < 3) {
    snprintf(buf, sizeof buf, "Algo %s does not support %s mode", name.c_str(), kModeNames[m]);
  } else {
    snprintf(buf, sizeof buf, "Algo %s unknown mode %d", name.c_str(), m);
  }
  return buf;
}

void Algo::init() {
  const std::string unsupported = unsupportedMode();
  if (!unsupported.empty()) throw std::runtime_error(unsupported);
}

void Algo::Engine::begin() {
  windowStart = ctx->shard.start;
  windowEnd = ctx->shard.end;
}

std::string Algo::Engine::shardFileName(const runoutputs::Output& output) const {
  return output.part(ctx->shard.shardNumber);
}

// Example: regions [1000, 2000) and [5000, 6000) on one contig. The step at 5000 returns 2000, so
// a read starting at 3000 goes to the second region and one starting at 1500 stays with the first.
// The step at 5500 returns 5500, and the step at 1000 returns 0.
uint32_t Algo::Engine::ownedStart(uint32_t start) const {
  const Shard& shard = ctx->shard;
  if (!shard.region || start != shard.region->start) return start;
  // Stepping back one element needs the regions to lie in one array in list order; index 0 has no
  // predecessor. A predecessor on another contig says nothing about this one, so the answer is
  // then 0.
  if (shard.regionIndex > 0) {
    const Interval* previous = shard.region - 1;
    if (strcmp(previous->contig, shard.region->contig) == 0) return previous->end;
  }
  return 0;
}

std::map<std::string, AlgoBuilder*>& algoRegistry() {
  // Function-local so that builders registering from any static initialiser find it built.
  static std::map<std::string, AlgoBuilder*> registry;
  return registry;
}

// The registry holds a bare pointer and cannot delete through it, since the base destructor is
// protected, so a builder must outlive every lookup. Registering a name again replaces the earlier
// builder.
void registerAlgoBuilder(const char* name, AlgoBuilder* builder) { algoRegistry()[name] = builder; }

// The lookup is exact and does not ask listed(), so an unlisted builder can still be created by
// its full name.
Algo* createAlgo(AlgoContext* ctx, int argc, char** argv) {
  auto it = algoRegistry().find(argv[0]);
  if (it == algoRegistry().end()) {
    fprintf(stderr, "%s\n", unknownAlgo(argv[0]).c_str());
    return nullptr;
  }
  return it->second->create(ctx, argc, argv);
}

// Both the spelling hint and the list draw on listAlgos(), so an unlisted algorithm is not
// revealed here. The hint comes first and compares without regard to case.
std::string unknownAlgo(const std::string& name) {
  const std::vector<std::string> names = listAlgos();
  for (const std::string& known : names) {
    if (strcasecmp(known.c_str(), name.c_str()) == 0) {
      return "Unknown algo " + name + ": algorithm names are case-sensitive; did you mean " + known + "?";
    }
  }
  std::string list;
  for (const std::string& known : names) list += (list.empty() ? "" : ", ") + known;
  return "Unknown algo " + name + ": the algorithms are " + list;
}

std::vector<std::string> listAlgos() {
  std::vector<std::string> names;
  for (const auto& [name, builder] : algoRegistry()) {
    if (builder->listed()) names.push_back(name);
  }
  return names;
}

Algo::~Algo() { runoutputs::forgetOutputs(this); }

runoutputs::Output Algo::addOutput(const std::string& path) const {
  // An option the parser did not take (a typo, an option of another algorithm) would otherwise
  // become the name of a file nobody asked for; "-" alone is standard output.
  if (path.size() > 1 && path[0] == '-') {
    throw std::invalid_argument(name + ": unknown option " + path + " (an output name may not begin with '-')");
  }
  return runoutputs::Output(name, path, this);
}

// The path is registered before its form is checked, so a mismatch thrown here leaves an entry
// that the destructor removes. Empty outputs and streams return early, having no extension to
// judge.
runoutputs::Output Algo::addOutput(const std::string& path, const outputform::Writes& writes) const {
  runoutputs::Output out = addOutput(path);
  if (out.empty() || out.stream()) return out;
  const std::string mismatch = outputform::mismatch(path, writes, name);
  if (!mismatch.empty()) throw std::invalid_argument(name + ": cannot write " + path + ": " + mismatch);
  // What the writer makes of the name, which decides where readers look for its index.
  auto writesForm = [&writes](outputform::Form f) {
    return std::find(writes.forms.begin(), writes.forms.end(), f) != writes.forms.end();
  };
  const outputform::Form form = outputform::of(path);
  // Writers of neither VCF nor BAM leave the kind of data unset. A CRAM name counts as CRAM only
  // if the writer lists that form.
  if (writesForm(outputform::kVcf)) {
    out.holds(form == outputform::kBgzf ? runoutputs::Data::kBgzipVcf : runoutputs::Data::kPlainVcf);
  } else if (writesForm(outputform::kBam)) {
    out.holds(form == outputform::kCram && writesForm(outputform::kCram) ? runoutputs::Data::kCram
                                                                         : runoutputs::Data::kBam);
  }
  return out;
}

runoutputs::Output Algo::addFileOutput(const std::string& path, const char* reason,
                                       const outputform::Writes& writes) const {
  if (runoutputs::namesStandardOutput(path)) {
    throw std::invalid_argument(name + ": cannot write to standard output (\"" + path + "\"), " + reason);
  }
  return addOutput(path, writes);
}

runoutputs::Output Algo::addPrefixOutput(const std::string& path, const char* reason,
                                         const outputform::Writes& writes) const {
  refuseStreamPrefix(path, reason);
  return addOutput(path, writes);
}

void Algo::refuseStreamPrefix(const std::string& path, const char* reason) const {
  if (runoutputs::namesStandardOutput(path)) {
    throw std::invalid_argument(name + ": cannot write to standard output (\"" + path + "\"), " + reason);
  }
  if (!runoutputs::indexable(path)) {
    throw std::invalid_argument(name + ": cannot write to " + path + ", which is no regular file: " + reason);
  }
}

void Algo::requireInputFile(const char* option, const std::string& path) const {
  if (path.empty() || access(path.c_str(), R_OK) == 0) return;
  // Saved at once, because building the message may allocate and change errno.
  const int err = errno;
  throw std::invalid_argument(name + ": cannot read the --" + option + " file " + path + ": " +
                              (err == ENOENT ? std::string("the file does not exist") : std::string(strerror(err))));
}

namespace {

// The samples of the reads' read groups, quoted, for messages: "'T', 'N'".
std::string heldSamples(const MergedHeader& header) {
  std::string held;
  for (const ReadGroupInfo& rg : header.readGroups) {
    const std::string sm = rg.sample ? rg.sample : "";
    // The quotes are part of the search, so 'T' is not mistaken for a piece of 'T1': groups of T1,
    // T, T1 give "'T1', 'T'".
    if (held.find("'" + sm + "'") == std::string::npos) held += (held.empty() ? "'" : ", '") + sm + "'";
  }
  return held.empty() ? "no sample" : held;
}

}  // namespace

std::invalid_argument Algo::missingSample(const char* which, const char* option, const std::string& given) const {
  return std::invalid_argument(name + ": " + which + " sample SM tag is not present in the bam file: --" + option +
                               " '" + given + "', the inputs hold " + heldSamples(ctx->readCache->header));
}

// Both indices must be negative on entry: they are tested for being already set and never reset
// here. Without a normal name, normalIndex keeps the value it came with.
void Algo::resolveTumorNormal(std::string& tumor, const std::string& normal, bool anyTumor, int32_t& tumorIndex,
                              int32_t& normalIndex) const {
  const std::string held = heldSamples(ctx->readCache->header);
  if (tumor.empty() && !anyTumor) {
    throw std::invalid_argument(name + ": missing option --tumor_sample: name the tumour's sample (the inputs hold " +
                                held + ")");
  }
  // Both names on one sample would read it as "not present" below, though it is.
  if (!anyTumor && tumor == normal) {
    throw std::invalid_argument(name + ": --tumor_sample and --normal_sample both name '" + tumor +
                                "': the normal is another sample; give its name to --normal_sample (the inputs hold " +
                                held + ")");
  }
  std::string stranger;
  for (const ReadGroupInfo& rg : ctx->readCache->header.readGroups) {
    // Further read groups of a sample already matched are passed over, so only a second sample
    // number under a matching name counts as "multiple".
    if (rg.sampleIndex == tumorIndex || rg.sampleIndex == normalIndex) continue;
    const char* sm = rg.sample ? rg.sample : "";
    if (anyTumor || tumor == sm) {
      if (tumorIndex >= 0) {
        throw std::invalid_argument(name + ": multiple tumor sample id: --detect_pon takes the reads of one sample, "
                                    "and the inputs hold " + held);
      }
      tumorIndex = rg.sampleIndex;
      // The sample column must name a sample, also when none was given.
      if (tumor.empty()) tumor = sm;
    } else if (normal == sm) {
      if (normalIndex >= 0) throw std::invalid_argument(name + ": multiple normal sample id");
      normalIndex = rg.sampleIndex;
    } else if (stranger.empty()) {
      stranger = sm;
    }
  }
  // Missing names are reported before strangers: a mistyped tumour name turns the real tumour into
  // a stranger, and the typo is the more useful message.
  if (tumorIndex < 0) throw missingSample("tumor", "tumor_sample", tumor);
  if (!normal.empty() && normalIndex < 0) throw missingSample("normal", "normal_sample", normal);
  if (!stranger.empty()) {
    const std::string cause = normal.empty() ? "' is not --tumor_sample '" + tumor +
                                                   "': name it with --normal_sample if it is the normal, or leave its "
                                                   "reads out"
                                             : "' is neither --tumor_sample '" + tumor + "' nor --normal_sample '" +
                                                   normal + "': give only the tumour's and the normal's reads";
    throw std::invalid_argument(name + ": the input bam file has SM tags that are not being used: sample '" + stranger +
                                cause);
  }
}

std::invalid_argument Algo::extraArgument(char** words) const {
  return std::invalid_argument(name + ": extra argument after output: '" + words[1] + "' follows the output '" +
                               words[0] + "'; " + name + " takes one output, named last: remove the word, or give "
                               "it after the option it belongs to");
}

runoutputs::Output Algo::addVcfOutput(const std::string& path) const {
  return addOutput(path, outputform::kWritesVcf);
}

runoutputs::Output Algo::addTextOutput(const std::string& path) const {
  return addOutput(path, outputform::kWritesText);
}

void Algo::printHelp(const OptionParser* parser, const char* driverArgs, const char* algoArgs) {
  // Without this bit, unsupportedMode() would reject a help run as "unknown mode 31".
  modeMask |= 1u << kModeHelp;
  fprintf(stderr, "Usage for %s:\n  driver %s \\\n         --algo %s %s\n\n", name.c_str(), driverArgs,
          name.c_str(), algoArgs);
  if (!parser) return;
  helpRows = parser->options();
  fprintf(stderr, "Options for %s:\n", name.c_str());
  parser->printUsage(stderr, nullptr);
}

std::unique_ptr<partrecord::Record> Algo::partRecord() const {
  if (!ctx->partRecord) return nullptr;
  // Works on a copy, as the run's record is const and reached by every algorithm through the
  // context.
  auto record = std::make_unique<partrecord::Record>(*ctx->partRecord);
  record->algorithm = name;
  // The driver's options that can change this algorithm's part first, then its own.
  record->options = partoptions::forAlgorithm(ctx->partRecord->options, name, !skipsUnmappedReads());
  record->options.insert(record->options.end(), partOptions.begin(), partOptions.end());
  // An algorithm that skips unmapped reads must not claim them in its part, whatever the run's
  // record says.
  if (skipsUnmappedReads()) {
    record->scopeNoCoor = false;
    record->noCoor = false;
  }
  return record;
}
