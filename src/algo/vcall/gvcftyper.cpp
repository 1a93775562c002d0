#include "algo/vcall/gvcftyper.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

#include "algo/partoptions.h"
#include "algo/vcall/calleroptions.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "driver/threadcoop.h"
#include "readdata/bamhandle.h"
#include "readdata/bgzfhandle.h"
#include "readdata/fastareader.h"
#include "readdata/iohandle.h"
#include "readdata/partrecord.h"
#include "readdata/readcache.h"
#include "readdata/vcfheader.h"

namespace {

const OptionDesc kOptions[] = {
    fileName({"dbsnp", 1, 'd', "dbSNP file"}),
    repeated(fileName({"vcf", 1, 'v', "Input gVCF file"})),
    {"call_conf", 1, 0, "Call confidence level", "30", kOptReal, 0, FLT_MAX},
    {"emit_conf", 1, 0, "Emit confidence level", "30", kOptReal, 0, FLT_MAX},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all", "variant", kOptChoice, 0, 0, "variant,confident,all"},
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles", "100", kOptInt, 1, INT32_MAX},
    {"merge", 0, 0, "Join the partial outputs of --shard runs: --merge output part1 part2 ..."},
    {"uniquify_samples", 0, 0, "Keep a sample met again in a later input, renamed NAME:1, NAME:2, ..."},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<GVCFtyper> gvcftyperBuilder("GVCFtyper");

// Index of `key` among the ':'-separated keys of `format`, -1 when absent.
int formatKeyIndex(const char* format, const char* key) {
  const size_t klen = strlen(key);
  int i = 0;
  for (const char* p = format;; ++i) {
    const char* q = strchr(p, ':');
    size_t n = q ? static_cast<size_t>(q - p) : strlen(p);
    if (n == klen && memcmp(p, key, n) == 0) return i;
    if (!q) return -1;
    p = q + 1;
  }
}

// Descriptors the process holds now; -1 when /proc cannot tell.
int openDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the listing's own
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// A record with a "<NON_REF>" or "<*>" ALT: what a gVCF writes at every position it covers.
bool isGVCFRecord(const VCFCache::Record& r) {
  for (const char* alt = r.line + r.offsets[VCFCache::Record::kAlt]; *alt;) {
    size_t n = strcspn(alt, ",\t");
    if ((n == 9 && strncmp(alt, "<NON_REF>", 9) == 0) || (n == 3 && strncmp(alt, "<*>", 3) == 0)) return true;
    if (alt[n] != ',') break;
    alt += n + 1;
  }
  return false;
}

using gvcftyper::isReferenceBlock;

// Of the records v[from...] (in file order), the one starting at p, else the first covering p.
// A reference block starting inside that block holds for its own span: both say the reference,
// and the inner one looked closer. Of records starting at one position the first holds.
const VCFCache::Record* coveringRecord(const std::vector<const VCFCache::Record*>& v, size_t from, uint32_t p) {
  const VCFCache::Record* covering = nullptr;
  for (size_t j = from; j < v.size() && v[j]->start <= p; ++j) {
    const VCFCache::Record* r = v[j];
    if (r->end <= p) continue;
    if (r->start == p) return r;
    if (!covering) {
      covering = r;
    } else if (r->start > covering->start && isReferenceBlock(*covering) && isReferenceBlock(*r)) {
      covering = r;
    }
  }
  return covering;
}

// Bases for a message: at most 40, then "...".
std::string shownBases(const char* bases, size_t n) {
  return n > 40 ? std::string(bases, 40) + "..." : std::string(bases, n);
}

// Whether the existing file `path` is a gVCF (its header declares the <NON_REF> allele) that no
// GVCFtyper run wrote: an input given where the output belongs, when the output name was left
// out. Reads the header only; a file that cannot be read is left to the output checks.
bool isGVCFInput(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::unique_ptr<IOHandle> in;
  try {
    in.reset(IOHandle::create(path.c_str(), "r"));
  } catch (const std::runtime_error&) {
    // Cut short, as a run stopped while writing it leaves a file: its header still tells whose
    // it is, and a run's own output of before may be replaced.
    std::unique_ptr<BGZFHandle> cut(new BGZFHandle());
    if (cut->openFile(path.c_str(), "r") == 0) in = std::move(cut);
  }
  if (!in) return false;
  VCFHeader header;
  try {
    header.parse(in.get(), path);
  } catch (const std::runtime_error&) {
    return false;  // whatever it holds, no input that a run could read
  }
  size_t cursor = 0;
  if (!header.findEntry("ALT", "NON_REF", &cursor)) return false;
  cursor = 0;
  return header.findEntry("KorvalinCommandLine.GVCFtyper", nullptr, &cursor) == nullptr;
}

// Why the gVCF `path`, whose header lists one set of contigs, was not called against the
// reference `referencePath`: its first contig that the reference lacks or holds at another length,
// in one sentence with the fix. Empty when they agree, or when the header lists contigs of several
// assemblies (the caller's check chooses among them).
std::string otherReferenceCause(const std::string& algo, const VCFHeader& header, const std::string& path,
                                const std::vector<Contig>& contigs, const std::map<std::string, int>& byName,
                                const std::string& referencePath) {
  const std::map<std::string, std::vector<Contig>> groups = header.getContigs();
  if (groups.size() != 1) return std::string();
  for (const Contig& c : groups.begin()->second) {
    auto it = byName.find(c.name);
    std::string how;
    if (it == byName.end() || it->second < 0 || static_cast<size_t>(it->second) >= contigs.size()) {
      how = "its contig " + std::string(c.name) + " is not in " + referencePath;
    } else if (c.length != UINT32_MAX && c.length != contigs[it->second].length) {
      how = "its contig " + std::string(c.name) + " has " + std::to_string(c.length) + " bases, " +
            std::to_string(contigs[it->second].length) + " in " + referencePath;
    } else {
      continue;
    }
    return algo + ": the gVCF " + path + " was called against another reference than " + referencePath + ": " + how +
           " (its ##contig lines list its reference's contigs); give -r the reference it was called against, or "
           "call its reads again against " + referencePath;
  }
  return std::string();
}

}  // namespace

GVCFtyper::GVCFtyper(AlgoContext* c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
  addCommandLineHeader(argc, argv);
  OptionParser parser(kOptions, name);
  if (ctx->mode == kModeHelp) {
    modeMask |= 1u << kModeHelp;
    fprintf(stderr,
            "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s -v input.g.vcf[.gz] "
            "[algo_options] output.vcf[.gz]\n",
            name.c_str(), name.c_str());
    fprintf(stderr, "Or,\n");
    fprintf(stderr,
            "  driver -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output.vcf[.gz] "
            "input.g.vcf[.gz] ...\n\n",
            name.c_str());
    fprintf(stderr, "Options for %s:\n", name.c_str());
    parser.printUsage(stderr, nullptr);
    helpRows = parser.options();
    return;
  }
  int longIndex = 0, opt;
  while ((opt = parser.getopt(argc, argv, &longIndex)) != -1) {
    const std::string o = opt == 'd' ? "dbsnp" : opt == 'v' ? "vcf" : opt == 0 ? kOptions[longIndex].name : "";
    if (o == "dbsnp") {
      dbsnpPath = optarg;
    } else if (o == "vcf") {
      inputFiles.push_back(optarg);
    } else if (o == "call_conf") {
      callConf = callerRealOption(name, o, optarg);
    } else if (o == "emit_conf") {
      emitConf = callerRealOption(name, o, optarg);
    } else if (o == "emit_mode") {
      int mode = parseEmitMode(optarg);
      // gVCF output is not a mode of the joint caller.
      if (mode < 0 || mode > kEmitAll) throw std::invalid_argument(name + ": unknown emit mode " + optarg);
      emitMode = mode;
    } else if (o == "max_alt_alleles") {
      maxAltAlleles = callerIntOption(name, o, optarg);
    } else if (o == "merge") {
      mergeMode = true;
    } else if (o == "uniquify_samples") {
      uniquifySamples = true;
    } else {
      throw std::invalid_argument(name + ": unknown option");
    }
  }
  if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
  const int optionsEnd = optind;
  if (isGVCFInput(argv[optind])) {
    throw std::invalid_argument(name + ": output " + argv[optind] + " is a gVCF: is the output name missing?");
  }
  output = addVcfOutput(argv[optind++]);
  requireInputFile("dbsnp", dbsnpPath);
  if (mergeMode) {
    if (ctx->mode != kModeNonTraversal) {
      throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
    }
    if (optind >= argc) throw std::invalid_argument(name + ": no partial files for merge");
    modeMask |= 1u << kModeNonTraversal;
    mergePartialFiles(argc - optind, argv + optind);
    return;
  }
  size_t byOption = inputFiles.size();
  for (; optind < argc; ++optind) inputFiles.push_back(argv[optind]);
  // Standard input holds one list, read once for the last input: a dash anywhere before it would
  // be taken for a file named "-".
  for (size_t i = 0; i + 1 < inputFiles.size(); ++i) {
    if (inputFiles[i] != "-") continue;
    throw std::invalid_argument(name + ": " + (i < byOption ? "-v -" : "input -") + " is given " +
                                (inputFiles.back() == "-" ? "more than once" : "before another input") +
                                ": standard input holds one list of gVCF files, read once; give - once, as the "
                                "last input (`-v -` or after the output), and the other gVCFs by name");
  }
  if (!inputFiles.empty() && inputFiles.back() == "-") {
    // The dash is the last -v when no input follows the output.
    const bool dashByOption = inputFiles.size() == byOption;
    inputFiles.pop_back();
    if (dashByOption) --byOption;
    runoutputs::noteInput("-");
    readInputList(dashByOption ? "-v -" : "input -");
  }
  // Inputs count by identity, given by -v, after the output or listed on standard input alike.
  partOptions = partrecord::parsedOptions(kOptions, optionsEnd, argv, partoptions::of(name),
                                          std::vector<std::string>(inputFiles.begin() + byOption, inputFiles.end()),
                                          "vcf");
  if (inputFiles.empty()) throw std::invalid_argument(name + ": missing input vcf files");
  for (const std::string& f : inputFiles) runoutputs::noteInput(f);
  std::map<std::string, int> seen;
  for (const std::string& f : inputFiles) ++seen[f];
  for (const auto& kv : seen) {
    if (kv.second > 1) fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(), kv.first.c_str());
  }
  if (uniquifySamples) {
    // Each input's samples become columns of their own: one file twice would call one sample
    // as two. The same file under another name is the same file.
    std::map<std::string, std::string> byFile;
    for (const std::string& f : inputFiles) {
      auto [it, fresh] = byFile.emplace(runoutputs::fileKey(f), f);
      if (!fresh) {
        throw std::invalid_argument(name + ": input file " + f + " is given twice" +
                                    (it->second == f ? std::string() : " (as " + it->second + ")") +
                                    "; with --uniquify_samples its samples would be called twice");
      }
    }
  } else {
    // A file named again adds nothing but its depth a second time: its repeats are not read.
    std::map<std::string, int> kept;
    inputFiles.erase(std::remove_if(inputFiles.begin(), inputFiles.end(),
                                    [&](const std::string& f) { return kept[f]++ > 0; }),
                     inputFiles.end());
  }
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  modeMask |= 1u << kModeSharded;
}

GVCFtyper::~GVCFtyper() {}

void GVCFtyper::readInputList(const std::string& given) {
  std::string list((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::string fix = "; list the gVCF paths one per line, as `ls *.g.vcf.gz | driver -r REF --algo " + name +
                          " -v - OUT.vcf.gz` does, or give each with -v";
  // A gVCF redirected into the list would have its bytes taken for file names.
  const bool compressed = list.size() >= 2 && list[0] == '\x1f' && list[1] == '\x8b';
  if (compressed || list.compare(0, 13, "##fileformat=") == 0 || list.compare(0, 6, "#CHROM") == 0 ||
      list.find('\0') != std::string::npos) {
    throw std::invalid_argument(name + ": " + given + ": standard input holds " +
                                (compressed ? "compressed data (a gVCF?)" : "a VCF") +
                                " where a list of gVCF file names goes" + fix);
  }
  // Whole lines of any length; CR and LF stripped, blank lines skipped.
  const size_t before = inputFiles.size();
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    size_t last = end;
    while (last > at && list[last - 1] == '\r') --last;
    if (last > at) inputFiles.emplace_back(list, at, last - at);
    at = end + 1;
  }
  if (inputFiles.size() == before) {
    throw std::invalid_argument(name + ": " + given + ": the list of gVCF files on standard input " +
                                (list.empty() ? "is empty" : "holds only blank lines") + fix);
  }
}

void GVCFtyper::init() {
  if (ctx->mode != kModeHelp && ctx->mode != kModeNonTraversal) mergeVCFHeaders();
  VariantCallAlgo::init();
  auto info = header.entries.find("INFO");
  if (info != header.entries.end()) {
    for (const VCFHeader::Entry& e : info->second) outputInfo.insert(e.id);
  }
  for (gvcftyper::InputFields& fields : inputFields) fields.outputInfo = &outputInfo;
}

Algo::Engine* GVCFtyper::createEngine(AlgoContext* c) { return new Engine(c, this); }

void GVCFtyper::finalize() {
  // Each position is merged by one engine, so the count does not depend on the threads.
  if (samplesWithoutGT > 0) {
    fprintf(stderr, "%s: %lld sample records without GT were genotyped from their PL at ploidy %d\n", name.c_str(),
            static_cast<long long>(samplesWithoutGT.load()), defaultPloidy);
  }
  if (samplesWithoutPL > 0) {
    fprintf(stderr, "%s: %lld sample records without PL were taken as no-calls\n", name.c_str(),
            static_cast<long long>(samplesWithoutPL.load()));
  }
  for (const auto& [input, key, note] : headerNotes) {
    const char* file = inputFiles[input].c_str();
    if (note == HeaderNote::kUndeclaredFormat) {
      fprintf(stderr, "%s: %s: FORMAT %s is not declared in the header; its values were left out\n", name.c_str(), file,
              key.c_str());
    } else if (note == HeaderNote::kUndeclaredInfo) {
      // Combined values need a definition in the output; the depth and mapping-quality keys have
      // theirs, or feed the annotations that do.
      const bool defined = outputInfo.count(key) || inputFields[input].infoKey(key).role != gvcftyper::InfoKey::kMedian;
      fprintf(stderr, "%s: %s: INFO %s is not declared in the header; %s\n", name.c_str(), file, key.c_str(),
              defined ? "its values were read as the records give them"
                      : "no input declares it either, so its values were left out");
    } else {
      const gvcftyper::InfoKey& facts = inputFields[input].infoKey(key);
      fprintf(stderr, "%s: %s: INFO %s is declared %s, but its records give %s; they were read as given\n",
              name.c_str(), file, key.c_str(), facts.spec.declared.c_str(),
              facts.role == gvcftyper::InfoKey::kRawMQandDP ? "two numbers" : "one number");
    }
  }
  VariantCallAlgo::finalize();
}

void GVCFtyper::noteHeader(size_t input, HeaderNote note, std::string_view key) {
  std::lock_guard<std::mutex> lock(headerNotesMutex);
  headerNotes.emplace(input, std::string(key), note);
}

void GVCFtyper::Engine::note(size_t input, HeaderNote kind, std::string_view key) {
  const char tag = kind == HeaderNote::kUndeclaredFormat ? 'F' : kind == HeaderNote::kUndeclaredInfo ? 'I' : 'A';
  std::vector<std::string>& given = notesGiven[input];
  for (const std::string& g : given) {
    if (g[0] == tag && std::string_view(g).substr(1) == key) return;
  }
  given.push_back(tag + std::string(key));
  typer->noteHeader(input, kind, key);
}

void GVCFtyper::checkOpenFileLimit() {
  // Running short of descriptors midway would fail the run after hours, so what the run holds
  // at once is counted up front, at its thread count:
  //  - each input once: the engines' readers share its descriptor, and its index is read and
  //    closed when it is opened;
  //  - a part file per thread: each walker's engine writes the shard it works on to a part of
  //    its own, open from the shard's beginning to its end (walkers are at most the threads,
  //    and fewer with many inputs, so this is a bound);
  //  - the output, the part that the merger is appending to it, and dbSNP (the output's index
  //    is written once every part is closed);
  //  - what the process holds already (the standard streams, the reference, files of other
  //    algorithms), and a few opened for a moment (a directory listing, a table of /proc).
  constexpr uint64_t kMomentary = 2;
  const uint64_t inputs = inputFiles.size();
  // The run's thread count: this phase runs on the pool with every thread of the run started.
  const size_t poolThreads = ctx->pool ? ctx->pool->threadCount() : 0;
  const uint64_t threads = std::max<uint64_t>(poolThreads, 1);
  const int heldNow = openDescriptorCount();
  const uint64_t own = static_cast<uint64_t>(heldNow >= 0 ? heldNow : 4) + 2 + (dbsnpPath.empty() ? 0 : 1) + kMomentary;
  const uint64_t need = inputs + threads + own;
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : std::min<rlim_t>(lim.rlim_max, need);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need) return;
  std::string fix;
  if (lim.rlim_cur > inputs + own) {
    fix = "run with fewer threads (-t " + std::to_string(lim.rlim_cur - inputs - own) + " fits) or ";
  }
  // Refused before anything is written, as an input that cannot be opened is.
  throw InputError(name + ": " + std::to_string(inputs) + " inputs at " + std::to_string(threads) + " threads need " +
                   std::to_string(need) + " open files (" + std::to_string(inputs) + " inputs, " +
                   std::to_string(threads) + " part files, " + std::to_string(own) +
                   " of the run's own), above the open-file limit of " + std::to_string(lim.rlim_cur) + "; " + fix +
                   "raise the limit (ulimit -n " + std::to_string(need) + ")");
}

void GVCFtyper::openInputs() {
  const size_t n = inputFiles.size();
  const bool many = n > 100;
  inputCaches.clear();
  inputCaches.resize(n);
  sampleMaps.assign(n, std::vector<int>());
  if (!ctx->pool) return;
  if (many) fprintf(stderr, "Preparing input files\n");
  std::vector<std::future<void>> jobs;
  jobs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    jobs.push_back(ctx->pool->submit([this, i] { openInput(i); }));
  }
  ctx->pool->runPending();
  // Every job is waited for before an error leaves, since the jobs write into this object.
  std::exception_ptr error;
  for (std::future<void>& job : jobs) {
    ctx->pool->wait(job);
    try {
      job.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

namespace {

// The file named by the first line of `path` when the file reads as a list of file names (plain
// text, not a VCF, whose first line names a file that exists); empty otherwise.
std::string firstListedFile(const std::string& path) {
  InputFilePtr in = openInputFile(path, "rb");
  if (!in) return std::string();
  char line[4096];
  const size_t n = fread(line, 1, sizeof line - 1, in.get());
  in.reset();
  line[n] = '\0';
  if (n == 0 || line[0] == '#' || memchr(line, '\0', n) || (n >= 2 && line[0] == '\x1f' && line[1] == '\x8b')) {
    return std::string();
  }
  std::string first(line, strcspn(line, "\r\n"));
  struct stat st;
  if (first.empty() || stat(first.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  return first;
}

}  // namespace

void GVCFtyper::openInput(size_t i) {
  const std::string& path = inputFiles[i];
  try {
    inputCaches[i].reset(new VCFCache(path.c_str(), VCFCache::kWholeFile, "--vcf"));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // The reader's own text names the file again; a file that cannot be read at all is told
    // by the system's cause.
    const std::string cause = access(path.c_str(), R_OK) != 0 ? strerror(errno) : e.what();
    if (const std::string listed = firstListedFile(path); !listed.empty()) {
      // A file of gVCF names given as a gVCF: the list is read from standard input, as "-" (the
      // list that already is standard input needs no redirection). A pipe's name (`<(ls ...)`)
      // means nothing to a later command: its list is piped in instead.
      const std::string fix =
          " give -" + (runoutputs::namesStandardInput(path) ? std::string()
                       : runoutputs::streamKind(path)
                           ? " and send the list to standard input, as `ls *.g.vcf.gz | driver -r REF --algo " + name +
                                 " -v - OUT.vcf.gz` does"
                           : " < " + path);
      throw InputError(name + ": " + path + " is a list of files (its first line names " + listed +
                       "), not a gVCF; a list of gVCF files is read from standard input: in place of " + path + fix);
    }
    throw InputError(name + ": " + path + ": " + cause);
  }
}

void GVCFtyper::mergeVCFHeaders() {
  fprintf(stderr, "input file size:");
  for (const std::string& f : inputFiles) fprintf(stderr, " %ld", static_cast<long>(fileSize(f.c_str())));
  fprintf(stderr, "\n");
  inputFields.clear();
  std::map<std::string, size_t> sampleInputs;  // sample -> the input that gave it first
  // The samples of reads given beside the gVCFs have the output's first columns already: a gVCF
  // sample of the same name would find its column taken and be genotyped nowhere.
  std::map<std::string, std::string> readSamples;  // sample -> the read input that gave it first
  if (ctx->readCache) {
    const MergedHeader& reads = ctx->readCache->header;
    for (size_t k = 0; k < reads.inputs.size() && k < reads.inputReadGroups.size(); ++k) {
      for (const auto& group : reads.inputReadGroups[k]) {
        const char* sample = reads.readGroups[static_cast<size_t>(group.second)].sample;
        if (sample) readSamples.emplace(sample, reads.inputs[k]->path);
      }
    }
  }
  checkOpenFileLimit();
  openInputs();
  const bool many = inputFiles.size() > 100;
  std::vector<char> buffer;
  for (size_t i = 0; i < inputFiles.size(); ++i) {
    const std::string& path = inputFiles[i];
    if (many && i % 100 == 0) fprintf(stderr, "Loading input file %d\n", static_cast<int>(i));
    if (!inputCaches[i]) openInput(i);
    VCFHeader input;
    const VCFCache::Record* first = inputCaches[i]->readFirstRecord(input, buffer);
    // A header without its column line was cut; without samples there is nothing to genotype.
    if (!input.columnLine) throw std::invalid_argument(name + ": Input file " + path + " has no #CHROM header line");
    if (input.samples.empty()) throw std::invalid_argument(name + ": Input file " + path + " has no sample columns");
    inputCaches[i]->requireColumns(9 + static_cast<int>(input.samples.size()));
    // An input of another reference is an input error of the set-up, said once.
    const std::string otherReference = otherReferenceCause(name, input, path, referenceContigs, referenceIndex,
                                                           ctx->reference->getPath());
    if (!otherReference.empty()) throw InputError(otherReference);
    if (!inputCaches[i]->checkHeaderContigs(input, referenceContigs, referenceIndex, true)) {
      throw InputError(name + ": contigs in vcf " + path + " are not compatible with the reference " +
                       ctx->reference->getPath());
    }
    size_t cursor = 0;
    std::string missing;
    if (!input.findEntry("ALT", "NON_REF", &cursor)) missing += ", ##ALT=<ID=NON_REF>";
    cursor = 0;
    if (!input.findEntry("INFO", "END", &cursor)) missing += ", ##INFO=<ID=END>";
    if (std::none_of(input.lines.begin(), input.lines.end(),
                     [](const std::string& l) { return startsWith(l, "GVCFBlock"); })) {
      missing += ", ##GVCFBlock";
    }
    // gVCFs at base-pair resolution and those of other callers lack some of the header lines;
    // their records still say what they are.
    if (!missing.empty() && !(first && isGVCFRecord(*first))) {
      throw InputError(name + ": Input file " + path + " is not a gvcf file: its header has no " +
                                  missing.substr(2) + " and its first record has no <NON_REF> or <*> allele");
    }
    inputFields.emplace_back(input);
    if (!uniquifySamples) {
      for (const std::string& sample : input.samples) {
        auto read = readSamples.find(sample);
        if (read != readSamples.end()) {
          throw InputError(name + ": sample " + sample + " is in both the reads of " + read->second + " and " + path +
                           "; give --uniquify_samples to keep both");
        }
        auto known = sampleInputs.emplace(sample, i);
        if (!known.second) {
          throw InputError(name + ": sample " + sample + " is in both " + inputFiles[known.first->second] +
                                      " and " + path + "; give --uniquify_samples to keep both");
        }
      }
    }
    std::vector<int>& map = sampleMaps[i];
    if (!header.merge(input, map, uniquifySamples)) {
      throw std::invalid_argument(name + ": Incompatible input file " + path);
    }
    int largest = -1;
    for (int k : map) largest = std::max(largest, k);
    if (largest >= 0 && static_cast<int>(ploidies.size()) < largest + 1) ploidies.resize(largest + 1, defaultPloidy);
    if (first && first->offsets[VCFCache::Record::kFormat] != first->offsets[VCFCache::Record::kSample]) {
      int gt = formatKeyIndex(first->line + first->offsets[VCFCache::Record::kFormat], "GT");
      const char* col = first->line + first->offsets[VCFCache::Record::kSample];
      for (size_t j = 0; gt >= 0 && col && j < map.size(); ++j) {
        const char* next = strchr(col, '\t');
        if (map[j] >= 0) {
          const char* f = col;
          for (int k = 0; k < gt && f; ++k) {
            f = strpbrk(f, ":\t");
            f = f && *f == ':' ? f + 1 : nullptr;
          }
          if (f) {
            size_t len = strcspn(f, ":\t");
            int p = gvcftyper::countPloidy(f, len);
            if (p > 0) ploidies[map[j]] = p;
          }
        }
        col = next ? next + 1 : nullptr;
      }
    }
  }
  ploidies.resize(header.samples.size(), defaultPloidy);
  // The openers only serve as the engines' models from here.
  for (auto& cache : inputCaches) cache->setCompact();

  header.lines.erase(std::remove_if(header.lines.begin(), header.lines.end(),
                                    [](const std::string& l) { return startsWith(l, "GVCFBlock"); }),
                     header.lines.end());
  header.removeEntry("ALT", "NON_REF");
  header.removeEntry("FILTER", "LowQual");
  header.removeInfo("END");

  annotationNames.clear();
  for (const char* id : {"AC", "AF", "AN"}) addAnnotation(id);
  std::vector<std::string> ids;
  for (const char* type : {"INFO", "FORMAT"}) {
    auto it = header.entries.find(type);
    if (it == header.entries.end()) continue;
    for (const VCFHeader::Entry& e : it->second) ids.push_back(e.id);
  }
  for (const std::string& id : ids) addAnnotator(id.c_str());
  // The mapping-quality sums feed MQ whether or not a header declares them: a record that gives
  // RAW_MQ or RAW_MQandDP undeclared is read as it gives them, and the header is written before
  // any record is read.
  addAnnotator("RAW_MQandDP");
}

int32_t GVCFtyper::walkerCount(int32_t threads, uint32_t shardSize) const {
  if (shardSize < kReadOnShard) return 1;
  const size_t inputs = std::max<size_t>(inputFiles.size(), 1);
  return static_cast<int32_t>(std::clamp<size_t>(kWalkerInputs / inputs, 1, static_cast<size_t>(std::max(threads, 1))));
}

GVCFtyper::Engine::Engine(AlgoContext* c, GVCFtyper* a, Engine* leader)
    : VariantCallAlgo::Engine(c, a, leader == nullptr),
      typer(a),
      lead(leader ? leader : this),
      maxAltAlleles(a->maxAltAlleles),
      sampleMaps(a->sampleMaps),
      ploidies(a->ploidies) {
  eachAlleleAlone = true;
  noCallOnTies = true;
  const size_t n = a->inputCaches.size();
  if (!leader) {
    // Each walker reads every input: the copies hold only their window and a little read-ahead.
    for (const auto& master : a->inputCaches) {
      inputCaches.emplace_back(new VCFCache(*master));
      inputCaches.back()->setCompact();
    }
    records.resize(n);
    reach.resize(n);
    refTails.resize(n);
    infoLayouts.resize(n);
  }
  spanBases = static_cast<uint32_t>(std::clamp<size_t>(kSpanWork / std::max<size_t>(n, 1), 1, kSpanBases));
  const size_t samples = a->header.samples.size();
  gls.resize(samples);
  attrs.resize(samples);
  events.resize(n);
  cursors.resize(n);
  notesGiven.resize(n);
}

GVCFtyper::Engine::~Engine() {}

void GVCFtyper::Engine::begin() {
  VariantCallAlgo::Engine::begin();
  for (auto& cache : inputCaches) cache->setContig(ctx->shard.contig);
}

const VCFCache::Record* GVCFtyper::Engine::recordAt(size_t i, uint32_t p) {
  const std::vector<const VCFCache::Record*>& v = lead->records[i];
  size_t& lb = cursors[i];
  while (lb < v.size() && v[lb]->end <= p) ++lb;
  return coveringRecord(v, lb, p);
}

size_t GVCFtyper::Engine::cursorAt(size_t i, uint32_t p) const {
  const std::vector<uint32_t>& r = lead->reach[i];
  return static_cast<size_t>(std::upper_bound(r.begin(), r.end(), p) - r.begin());
}

void GVCFtyper::Engine::process(uint32_t start, uint32_t end) {
  // Steps are joined into spans, so that the threads helping a walker meet once per span.
  if (spanEnd != start) genotypeSpan();
  if (spanStart == spanEnd) spanStart = start;
  spanEnd = end;
  if (spanEnd - spanStart >= spanBases) genotypeSpan();
}

Algo::Result* GVCFtyper::Engine::end() {
  genotypeSpan();
  finishWrite();
  return VariantCallAlgo::Engine::end();
}

void GVCFtyper::Engine::genotypeSpan() {
  const uint32_t start = spanStart;
  uint32_t end = spanEnd;
  spanStart = spanEnd = 0;
  if (start >= end) return;
  static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
  static ProfileCounter* fetchVc = getProfileCounter("fetch_vc");
  static ProfileCounter* call = getProfileCounter("call");
  {
    ProfileScope scope(fetchRef);
    refBases.resize(end - start);
    int got = ctx->reference->fetch(ctx->shard.contig, start, end, refBases.data());
    if (got < 1) return;
    end = start + static_cast<uint32_t>(got);
    refStart = start;
    windowStart = start;
    windowEnd = end;
  }
  fetchDbsnpRecords(start, end);
  positions.clear();
  const bool share = poolThreads() > 1 && static_cast<size_t>(end - start) * inputCaches.size() >= kShareWork;
  {
    ProfileScope scope(fetchVc);
    // A span that no input's reader reads for (past their records, as in a region's or a
    // panel's gVCFs) is taken on this thread: handing it to others costs more than it does.
    bool reads = false;
    for (size_t i = 0; i < inputCaches.size() && share && !reads; ++i) reads = inputCaches[i]->mayRead(start, end);
    runSharedChunks(reads ? ctx->pool : nullptr, poolThreads(), inputCaches.size(), kInputsPerJob,
                    [this, start, end](size_t from, size_t to) { readInputs(from, to, start, end, start); });
    // A "*" of the span is written only under a deletion written before it; a deletion that
    // starts before the span is judged from every input's records at its start, so those are
    // read too, and the reference from there.
    uint32_t lookback = start;
    for (const std::vector<const VCFCache::Record*>& v : records) {
      for (const VCFCache::Record* r : v) {
        if (r->start < lookback && gvcftyper::recordColumn(*r, VCFCache::Record::kRef).size() > 1) lookback = r->start;
      }
    }
    if (lookback < start) {
      runSharedChunks(share ? ctx->pool : nullptr, poolThreads(), inputCaches.size(), kInputsPerJob,
                      [this, lookback, start, end](size_t from, size_t to) {
                        readInputs(from, to, lookback, end, start);
                      });
      ProfileScope refScope(fetchRef);
      std::vector<char> bases(end - lookback);
      if (ctx->reference->fetch(ctx->shard.contig, lookback, end, bases.data()) == static_cast<int>(end - lookback)) {
        refBases.swap(bases);
        refStart = lookback;
      }
    }
    checkRefTails();
    if (emitMode == kEmitVariant) {
      // A mark per base of the span rather than a sort of every input's starts: this runs on the
      // walker alone while the other threads wait for the span's positions.
      startsHere.assign(end - start, 0);
      for (const std::vector<const VCFCache::Record*>& v : records) {
        for (const VCFCache::Record* r : v) {
          if (r->start >= start && r->start < end) startsHere[r->start - start] = 1;
        }
      }
      for (uint32_t k = 0; k < end - start; ++k) {
        if (startsHere[k]) positions.push_back(start + k);
      }
    } else {
      for (uint32_t p = start; p < end; ++p) positions.push_back(p);
    }
  }
  // Timed only with positions to genotype: a scope costs two clock reads of the kernel's, more
  // than a span without records costs.
  if (positions.empty()) return;
  ProfileScope scope(call);
  genotype(positions.data(), positions.data() + positions.size(), share);
}

size_t GVCFtyper::Engine::poolThreads() const { return ctx->pool ? ctx->pool->threadCount() : 1; }

void GVCFtyper::Engine::readInputs(size_t from, size_t to, uint32_t start, uint32_t end, uint32_t checkFrom) {
  for (size_t i = from; i < to; ++i) {
    inputCaches[i]->advance(start, end);
    records[i].clear();
    inputCaches[i]->getRecords(start, end, records[i]);
    checkRecords(i, checkFrom);
    std::vector<uint32_t>& furthest = reach[i];
    furthest.clear();
    uint32_t last = 0;
    for (const VCFCache::Record* r : records[i]) furthest.push_back(last = std::max(last, r->end));
  }
}

void GVCFtyper::Engine::genotype(const uint32_t* from, const uint32_t* to, bool share) {
  const size_t count = static_cast<size_t>(to - from);
  // Most positions end early; those written cost the most, so small chunks spread them.
  const size_t perJob = std::max<size_t>(kSiteInputsPerJob / std::max<size_t>(events.size(), 1), 1);
  if (!share || count <= perJob) {
    finishWrite();
    std::fill(cursors.begin(), cursors.end(), 0);
    for (const uint32_t* p = from; p < to; ++p) processPosition(*p);
    return;
  }
  {
    // A helper has no dbSNP reader of its own: it takes the span's records as the span begins.
    std::lock_guard<std::mutex> lock(helpersMutex);
    for (auto& idle : idleHelpers) {
      if (idle.second) idle.second->dbsnpRecords = dbsnpRecords;
    }
  }
  // Two sets of pieces: one span's are written while the next span is read and genotyped.
  std::vector<Piece>& pieces = pieceSets[nextSet];
  nextSet ^= 1;
  pieces.resize((count + perJob - 1) / perJob);
  runSharedChunks(ctx->pool, poolThreads(), count, perJob, [this, from, perJob, &pieces](size_t b, size_t e) {
    std::unique_ptr<Engine> helper = takeHelper();
    Piece& piece = pieces[b / perJob];
    piece.text.clear();
    piece.lines.clear();
    helper->piece = &piece;
    // A piece starts where it lies: walking every input from the span's start would make the
    // helpers' work grow with the pieces before theirs.
    for (size_t i = 0; i < helper->cursors.size(); ++i) helper->cursors[i] = cursorAt(i, from[b]);
    try {
      for (size_t k = b; k < e; ++k) helper->processPosition(from[k]);
    } catch (...) {
      returnHelper(std::move(helper));
      throw;
    }
    returnHelper(std::move(helper));
  });
  finishWrite();
  pendingWrite = ctx->pool->submitUrgent([this, &pieces] {
    for (const Piece& piece : pieces) {
      const char* line = piece.text.data();
      for (const Piece::Line& l : piece.lines) {
        writeFormatted(l.pos, l.end, line, l.length);
        line += l.length;
      }
    }
  });
}

void GVCFtyper::Engine::finishWrite() {
  if (!pendingWrite.valid()) return;
  ctx->pool->waitFor(pendingWrite);
  pendingWrite.get();
}

void GVCFtyper::Engine::flush(VariantContext& r) {
  if (!piece) {
    VariantCallAlgo::Engine::flush(r);
    return;
  }
  const size_t before = piece->text.size();
  r.format(piece->text, header->samples);
  piece->lines.push_back({static_cast<uint32_t>(r.pos), static_cast<uint32_t>(r.end), piece->text.size() - before});
}

std::unique_ptr<GVCFtyper::Engine> GVCFtyper::Engine::takeHelper() {
  {
    // Each thread gets back the helper it used last, whose buffers its own allocator arena holds.
    std::lock_guard<std::mutex> lock(helpersMutex);
    auto it = idleHelpers.find(std::this_thread::get_id());
    if (it != idleHelpers.end() && it->second) return std::move(it->second);
  }
  auto helper = std::make_unique<Engine>(ctx, typer, this);
  helper->dbsnpRecords = dbsnpRecords;
  return helper;
}

void GVCFtyper::Engine::returnHelper(std::unique_ptr<Engine> helper) {
  helper->piece = nullptr;
  std::lock_guard<std::mutex> lock(helpersMutex);
  idleHelpers[std::this_thread::get_id()] = std::move(helper);
}

void GVCFtyper::Engine::refuse(size_t i, const VCFCache::Record* r, const std::string& cause) const {
  throw std::runtime_error(typer->name + ": " + typer->inputFiles[i] + ": record at " + ctx->shard.contig + ":" +
                           std::to_string(r->start + 1) + ": " + cause);
}

void GVCFtyper::Engine::checkRef(size_t i, const VCFCache::Record* r, const char* bases, size_t n) const {
  const std::string_view ref = gvcftyper::recordColumn(*r, VCFCache::Record::kRef);
  if (n == ref.size() && gvcftyper::refMatches(ref, bases)) return;
  const std::string shown = "REF " + shownBases(ref.data(), ref.size());
  const std::string reference = shownBases(bases, n);
  if (ref.find_first_not_of("ACGTNacgtn") != std::string_view::npos) {
    refuse(i, r, shown + " is not a string of bases (A, C, G, T or N); the reference has " + reference);
  }
  refuse(i, r, shown + " differs from the reference's " + reference);
}

void GVCFtyper::Engine::checkRecords(size_t i, uint32_t windowStart) {
  const std::string& contig = ctx->shard.contig;
  refTails[i].clear();
  // The reference block reaching furthest among the records before the current one. A block's
  // END claims every position up to it for the reference, so a later record starting inside it
  // says the opposite of the block (a deletion's REF span, by contrast, is followed by records
  // of its own), unless it is a block too.
  const VCFCache::Record* block = nullptr;
  // Windows of a shard run forward, so a record is checked in the window where it starts; the
  // records of a window include every block that covers its start.
  const gvcftyper::InputFields& fields = typer->inputFields[i];
  gvcftyper::InfoLayouts& layouts = infoLayouts[i];
  // Every column's length comes from the record's offsets, and a FORMAT column or INFO layout
  // met before is known by a comparison: a record like those before it is not taken apart.
  for (const VCFCache::Record* r : records[i]) {
    const bool refBlock = isReferenceBlock(*r);
    if (r->start >= windowStart) {
      if (ctx->contig && r->end > ctx->contig->length) {
        refuse(i, r, "END " + std::to_string(r->end) + " past the end of the contig (" +
                         std::to_string(ctx->contig->length) + ")");
      }
      if (block && block->start < r->start && r->start < block->end && !refBlock) {
        refuse(i, block, "END " + std::to_string(block->end) + " runs over the record at " + contig + ":" +
                             std::to_string(r->start + 1));
      }
      const gvcftyper::FormatFacts& format =
          fields.formatFacts(gvcftyper::recordColumn(*r, VCFCache::Record::kFormat));
      if (!format.repeated.empty()) refuse(i, r, "FORMAT key " + format.repeated + " is given twice");
      const char* info = r->line + r->offsets[VCFCache::Record::kInfo];
      if (!gvcftyper::knownInfoLayout(gvcftyper::recordColumn(*r, VCFCache::Record::kInfo), layouts)) {
        // The inputs are checked on several threads at once: what one record tells stays its own.
        std::vector<std::string_view> undeclared;
        const std::string infoFault = gvcftyper::infoKeyFault(info, fields, &undeclared, &layouts);
        if (!infoFault.empty()) refuse(i, r, infoFault);
        for (std::string_view key : undeclared) note(i, HeaderNote::kUndeclaredInfo, key);
      }
      const int withoutGT =
          gvcftyper::sampleWithoutGT(format.gt, r->line + r->offsets[VCFCache::Record::kSample], sampleMaps[i]);
      if (withoutGT >= 0) refuse(i, r, "sample " + header->samples[sampleMaps[i][withoutGT]] + " gives no GT");
      const std::string_view ref = gvcftyper::recordColumn(*r, VCFCache::Record::kRef);
      const std::string_view same = gvcftyper::altEqualToRef(ref, gvcftyper::recordColumn(*r, VCFCache::Record::kAlt));
      if (!same.empty()) refuse(i, r, "ALT " + std::string(same) + " is the REF");
      // The window's reference starts at the window; a REF running past its end is checked on the
      // walker's thread, which may read the reference.
      const size_t length = ref.size();
      if (r->start >= refStart && r->start - refStart + length <= refBases.size()) {
        checkRef(i, r, &refBases[r->start - refStart], length);
      } else {
        refTails[i].push_back(r);
      }
    }
    if (refBlock && (!block || r->end > block->end)) block = r;
  }
}

void GVCFtyper::Engine::checkRefTails() {
  for (size_t i = 0; i < refTails.size(); ++i) {
    for (const VCFCache::Record* r : refTails[i]) {
      const size_t length = gvcftyper::recordColumn(*r, VCFCache::Record::kRef).size();
      tailBases.resize(length);
      const int got =
          ctx->reference->fetch(ctx->shard.contig, r->start, r->start + static_cast<uint32_t>(length), tailBases.data());
      checkRef(i, r, tailBases.data(), got > 0 ? static_cast<size_t>(got) : 0);
    }
    refTails[i].clear();
  }
}

bool GVCFtyper::Engine::spanningDeletionCalled(uint32_t p) {
  const std::vector<std::vector<const VCFCache::Record*>>& all = lead->records;
  upstreamStarts.clear();
  // The records covering p lie from the cursor that recordAt left at p on.
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<const VCFCache::Record*>& v = all[i];
    for (size_t j = cursors[i]; j < v.size(); ++j) {
      const VCFCache::Record* r = v[j];
      if (r->start >= p) break;
      if (r->start < lead->refStart) continue;
      if (r->start + gvcftyper::recordColumn(*r, VCFCache::Record::kRef).size() > p) upstreamStarts.push_back(r->start);
    }
  }
  std::sort(upstreamStarts.begin(), upstreamStarts.end());
  upstreamStarts.erase(std::unique(upstreamStarts.begin(), upstreamStarts.end()), upstreamStarts.end());
  upstreamEvents.resize(all.size());
  upstreamGls.resize(gls.size());
  upstreamAttrs.resize(attrs.size());
  for (uint32_t q : upstreamStarts) {
    // As recordAt would at q.
    for (size_t i = 0; i < all.size(); ++i) upstreamEvents[i].assign(coveringRecord(all[i], cursorAt(i, q), q), q);
    if (!upstreamMerger.mergeAlleles(upstreamEvents, &lead->refBases[q - lead->refStart], kEmitVariant)) continue;
    upstreamMerger.prune(upstreamEvents, sampleMaps, maxAltAlleles, &ploidies);
    std::vector<Allele>& alleles = upstreamMerger.alleles;
    for (size_t k = 0; k < upstreamGls.size(); ++k) {
      upstreamGls[k].ploidy = k < ploidies.size() ? ploidies[k] : 2;
      upstreamGls[k].log10Likelihoods.clear();
      upstreamGls[k].givenCounts.clear();
      upstreamAttrs[k].ad.clear();
      upstreamAttrs[k].dp = -1;
      upstreamAttrs[k].fields.clear();
    }
    for (size_t i = 0; i < all.size(); ++i) {
      if (!upstreamEvents[i].record) continue;
      try {
        gvcftyper::mergeGenotypes(upstreamEvents[i], sampleMaps[i], static_cast<int>(alleles.size()), alleleMap, vals,
                                  upstreamGls, upstreamAttrs, &typer->inputFields[i]);
      } catch (gvcftyper::BadRecord& e) {
        e.input = static_cast<int>(i);
        throw;
      }
    }
    double qual = 0;
    if (calcAlleleFrequency(alleles, upstreamGls, qual, kEmitVariant, upstreamMerger.isSnp, callConf, emitConf) <= 0) {
      continue;
    }
    const int32_t refLength = upstreamMerger.ref.length;
    for (const Allele& a : alleles) {
      if (a.length <= 0 || a.isSymbolicCode() || a == spanningDeletionAllele) continue;
      // Alleles share the site's REF tail, so a deletion removes refLength - length bases after q.
      if (a.length < refLength && p <= q + static_cast<uint32_t>(refLength - a.length)) return true;
    }
  }
  return false;
}

void GVCFtyper::Engine::processPosition(uint32_t p) {
  int starting = 0, covering = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const VCFCache::Record* r = recordAt(i, p);
    events[i].assign(r, p);
    if (!r) continue;
    ++covering;
    starting += r->start == p;
  }
  if (covering == 0 || (starting == 0 && emitMode == kEmitVariant)) return;
  if (!merger.mergeAlleles(events, &lead->refBases[p - lead->refStart], emitMode)) return;

  size_t current = 0;
  try {
    merger.prune(events, sampleMaps, maxAltAlleles, &ploidies);
    // A "*" claims a deletion over the position: without one in the output, the samples are
    // genotyped over the other alleles.
    if (!merger.alleles.empty() && merger.alleles.back() == spanningDeletionAllele && !spanningDeletionCalled(p) &&
        !merger.dropSpanning(events, emitMode)) {
      return;
    }
    std::vector<Allele>& alleles = merger.alleles;
    const int merged = static_cast<int>(alleles.size());
    for (size_t k = 0; k < gls.size(); ++k) {
      gls[k].ploidy = k < ploidies.size() ? ploidies[k] : 2;
      gls[k].log10Likelihoods.clear();
      gls[k].givenCounts.clear();
      gls[k].inRawMQDepth = false;
      attrs[k].ad.clear();
      attrs[k].dp = -1;
      attrs[k].fields.clear();
    }
    for (current = 0; current < events.size(); ++current) {
      if (events[current].record) {
        int noGT = 0;
        const int noPL = gvcftyper::mergeGenotypes(events[current], sampleMaps[current], merged, alleleMap, vals,
                                                   gls, attrs, &typer->inputFields[current], &noGT, &undeclaredKeys);
        if (noPL > 0) typer->samplesWithoutPL += noPL;
        if (noGT > 0) typer->samplesWithoutGT += noGT;
        for (const std::string& key : undeclaredKeys) note(current, HeaderNote::kUndeclaredFormat, key);
        undeclaredKeys.clear();
      }
    }

    double qual = 0;
    int r = calcAlleleFrequency(alleles, gls, qual, emitMode, merger.isSnp, callConf, emitConf);
    if (r == 0) return;

    Allele ref = merger.ref;
    int tail = ref.length - 1;
    int kept = 0;
    for (const Allele& a : alleles) {
      if (a.length <= 0) continue;
      if (!(a.length == 1 && a.bases[0] == '*')) ++kept;
      if (a.isSymbolicCode()) continue;
      int shared = 0;
      while (shared < a.length && shared < ref.length &&
             a.bases[a.length - 1 - shared] == ref.bases[ref.length - 1 - shared]) {
        ++shared;
      }
      tail = std::min({tail, a.length - 1, shared});
    }
    if (kept == 0 && r > 0) return;

    const std::vector<std::string>& names = header->samples;
    for (current = 0; current < events.size(); ++current) {
      const size_t i = current;
      if (!events[i].record) continue;
      // The record's depth from its samples, unknown when none of them gave one.
      int depth = -1;
      for (int k : sampleMaps[i]) {
        if (k >= 0 && (!gls[k].log10Likelihoods.empty() || !gls[k].givenCounts.empty())) {
          const int d = gvcftyper::addSampleFormat(record, names[k].c_str(), attrs[k], alleles);
          if (d >= 0) depth = std::max(depth, 0) + d;
        }
      }
      infoKeys.clear();
      if (gvcftyper::collectInfo(events[i], typer->inputFields[i], depth, infoValues, &infoKeys)) {
        for (int k : sampleMaps[i]) {
          if (k >= 0) gls[k].inRawMQDepth = true;
        }
      }
      for (std::string_view key : infoKeys) note(i, HeaderNote::kInfoAgainstHeader, key);
    }
    gvcftyper::annotateAttributes(record, infoValues);
    infoValues.clear();

    if (merger.refOnly && r < 0) {
      bool anyLeft = false;
      for (GenotypeLikelihoods& g : gls) {
        if (g.log10Likelihoods.empty()) continue;
        double sum = 0;
        for (double x : g.log10Likelihoods) sum += x;
        if (sum > -0.09) g.log10Likelihoods.clear();
        else anyLeft = true;
      }
      if (!anyLeft) {
        if (emitMode != kEmitAll) {
          record.clear();
          return;
        }
        qual = std::numeric_limits<double>::quiet_NaN();
      }
    }

    ref.length -= tail;
    for (Allele& a : alleles) {
      if (a.length <= 0 || a.isSymbolicCode()) continue;
      a.length -= tail;
      a.tag = 0;
    }
    emitVariant(p, ref, alleles, &gls, nullptr, nullptr, nullptr, qual);
  } catch (const gvcftyper::BadRecord& e) {
    record.clear();
    infoValues.clear();
    size_t input = e.input >= 0 ? static_cast<size_t>(e.input) : current;
    throw std::runtime_error(typer->name + ": " + typer->inputFiles[input] + ": record at " + ctx->shard.contig + ":" +
                             std::to_string(p + 1) + ": " + e.what());
  }
}
