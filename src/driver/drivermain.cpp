#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/partoptions.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/runsignals.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "base/threadstart.h"
#include "base/version.h"
#include "driver/driverconfig.h"
#include "driver/runfailure.h"
#include "driver/runinputs.h"
#include "driver/shardscheduler.h"
#include "driver/threadcoop.h"
#include "driver/walker.h"
#include "readdata/bamhandle.h"
#include "readdata/cramimpl.h"
#include "readdata/intervallist.h"
#include "readdata/mergedheader.h"
#include "readdata/readcache.h"
#include "readdata/partrecord.h"
#include "readdata/pieceledger.h"
#include "readdata/fastareader.h"

int32_t progress = 1;

// More threads than this is a typo, never a machine: each thread takes a stack and a walker.
constexpr int32_t kMaxThreadCount = 1024;

const OptionDesc kDriverOptions[] = {
    fileName({"reference", 1, 'r', "Reference file (FASTA)"}),
    repeated(fileName({"input", 1, 'i', "Read sequence input file (BAM/CRAM)"})),
    repeated(fileName({"qual_cal", 1, 'q', "Base quality calibration table"})),
    {"thread_count", 1, 't', "Number of threads; without it, one per processor", nullptr, kOptInt, 1, kMaxThreadCount},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals", "0", kOptInt, 0, INT32_MAX},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    {"shard_group_ref_len", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    {"shard_group_chr_num", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    {"inter_shard_group_steal_policy", 1, 0, nullptr},
    {"intra_shard_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    repeated({"shard", 1, 0, "Regions of this part of a split run; join the parts with --merge"}),
    {"shard_param", 1, 0, "Shard size/step size of the traversal, in bases", "1000000/1000"},
    {"debug", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    {"progress", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    // Each use adds its settings; a key given again with another value is refused.
    repeated({"cram_read_options", 1, 0, nullptr}),
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    repeated({"read_filter", 1, 0, "Read filter name and params"}),
    {nullptr, 0, 0, nullptr},
};

namespace {

void printDriverUsage(const char* programName, const OptionParser& parser) {
  fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", programName);
  parser.printUsage(stderr, "\nOptions:");
  fprintf(stderr, "\nFor algo specific help information, type\n");
  fprintf(stderr, "    %s --help --algo <algo_name>\n", programName);
  fprintf(stderr, "\nAvailable algos:\n");
  for (const std::string& name : listAlgos()) fprintf(stderr, "  %s\n", name.c_str());
}

// A whole int32 option value, else "Invalid <option> <value>" and exit status 1: a typo must
// stop the run, never become 0 or the digits before it.
int32_t intOption(const std::string& option, const char* text) {
  int32_t value = 0;
  if (!strictparse::parse_integer<int32_t>(text, value)) {
    fprintf(stderr, "Invalid %s %s\n", option.c_str(), text);
    throw DriverExit{1};
  }
  return value;
}

// "size/step"; a field that is absent keeps its value. Zero or malformed sizes would make the
// traversal loop forever or cut nothing, so they are refused.
bool parseShardParam(const char* text, uint32_t* shardSize, uint32_t* stepSize) {
  std::string before, after;
  splitAtFirst(text, "/", &before, &after);
  auto field = [](const std::string& s, uint32_t* out) {
    return s.empty() || strictparse::parse_integer<uint32_t>(s, *out, 1);
  };
  uint32_t size = *shardSize, step = *stepSize;
  if (!field(before, &size) || !field(after, &step)) return false;
  *shardSize = size;
  *stepSize = step;
  return true;
}

// How `word` names an interval list: a file the run can read, or one it would look for by its
// extension.
bool intervalFile(const std::string& word) {
  for (const char* ext : {".bed", ".bed.gz", ".interval_list", ".intervals", ".list"}) {
    const size_t n = strlen(ext);
    if (word.size() > n && word.compare(word.size() - n, n, ext) == 0) return true;
  }
  return access(word.c_str(), F_OK) == 0;
}

// The fix for two interval lists where the run takes one: regions join with a comma, files
// into one file. Each fix is one the run then takes.
std::string joinIntervalsFix(const std::string& a, const std::string& b) {
  const bool fileA = intervalFile(a), fileB = intervalFile(b);
  if (!fileA && !fileB) return "give one comma-separated list (--interval " + a + "," + b + ")";
  if (fileA && fileB) {
    auto picard = [](const std::string& f) {
      IntervalList list;
      InputFilePtr in = openInputFile(f);
      return in && list.detectFormat(in.get()) && list.kind == IntervalList::kPicard;
    };
    if (picard(a) && picard(b)) {
      return "--interval takes one file: join them with `PicardCommandLine IntervalListTools -I " + a + " -I " + b +
             " -O JOINED.interval_list` and give --interval JOINED.interval_list";
    }
    if (!picard(a) && !picard(b)) {
      return "--interval takes one file: join them with `cat " + a + " " + b +
             " > JOINED.bed` and give --interval JOINED.bed";
    }
    return "--interval takes one file, and " + a + " and " + b +
           " are of two kinds (a Picard-style list and a BED file): write the intervals of both into one file of "
           "one kind and give it";
  }
  return "--interval takes one file or one list of regions, not both: write the regions into the file as lines "
         "of its kind and give the file alone";
}

// A word among the driver options that no option takes: a value meant for an option given
// once (a second input after one -i, a second region after --interval) would otherwise be
// dropped without a word. `option` is the option before it as written ("-i tumor.bam"), with
// `name` its name alone; both empty when it comes first. `repeats`: each use of it adds a value.
[[noreturn]] void refuseStrayWord(const char* word, const std::string& option, const std::string& name,
                                  bool takesValue, bool repeats) {
  std::string msg = std::string("Unexpected word '") + word + "'";
  if (!option.empty()) msg += " after '" + option + "'";
  msg += ": no driver option takes it; ";
  if (name.empty()) {
    msg += "driver options begin with - or --, and each algorithm with its outputs follows --algo";
  } else if (name == "--") {
    msg += "-- ends the driver options";
  } else if (!takesValue) {
    msg += name + " takes no value";
  } else if (name == "--interval") {
    const std::string given = option.substr(option.find(' ') + 1);
    msg += intervalFile(given) || intervalFile(word)
               ? joinIntervalsFix(given, word)
               : "--interval takes one list: join its regions with commas (" + option + "," + word + ")";
  } else if (repeats) {
    msg += "give " + name + " again for each value (" + option + " " + name + " " + word + ")";
  } else {
    msg += name + " takes one value";
  }
  throw std::invalid_argument(msg);
}

void parseDriverOptions(int argc, char** argv, OptionParser& parser, DriverConfig& cfg) {
  int longIndex = 0;
  int c;
  // The last option as written, and its name, for a word that no option takes.
  std::string lastOption, lastName;
  bool lastTakesValue = false, lastRepeats = false;
  parser.returnWordsInOrder();
  parser.quietRefusals();
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    // A second interval list is refused below, with the fix that joins the two.
    if (c == OptionParser::kGivenTwice && strcmp(parser.givenTwice()->name, "interval") == 0) c = 0;
    if (c == 1) refuseStrayWord(optarg, lastOption, lastName, lastTakesValue, lastRepeats);
    if (const OptionDesc* row = c != '?' && c != ':' && c != OptionParser::kGivenTwice ? parser.rowOf(c, longIndex) : nullptr) {
      lastName = c != 0 ? std::string("-") + static_cast<char>(c) : std::string("--") + row->name;
      lastOption = optarg ? lastName + " " + optarg : lastName;
      lastTakesValue = row->hasArg != 0;
      lastRepeats = row->repeats;
    }
    switch (c) {
      case 'r': cfg.referencePath = optarg; break;
      case 'i': cfg.inputPaths.push_back(optarg); break;
      case 'q': cfg.qualCalPaths.push_back(optarg); break;
      case 't':
        if (!strictparse::parse_integer<int32_t>(optarg, cfg.threadCount, 1)) {
          fprintf(stderr, "Invalid thread count %s\n", optarg);
          throw DriverExit{1};
        }
        if (cfg.threadCount > kMaxThreadCount) {
          fprintf(stderr, "Invalid thread count %s, -t takes at most %d\n", optarg, kMaxThreadCount);
          throw DriverExit{1};
        }
        break;
      case 'h': cfg.mode = kModeHelp; break;
      case 0: {
        const OptionDesc& row = parser.options()[longIndex];
        const std::string opt = row.name;
        // A whole int32 is read by intOption, which words its refusal.
        const bool anyInt32 = row.kind == kOptInt && row.lo <= INT32_MIN && row.hi >= INT32_MAX;
        if (optarg && !anyInt32 && !OptionParser::allows(row, optarg)) {
          fprintf(stderr, "Invalid %s %s (must be %s)\n", opt.c_str(), optarg,
                  OptionParser::allowedText(row, optarg).c_str());
          throw DriverExit{1};
        }
        if (opt == "interval") {
          // A second --interval would silently replace the first: the run would cover less
          // than the user asked for.
          if (cfg.intervalText) {
            fprintf(stderr, "--interval given twice (%s, then %s): %s\n", cfg.intervalText->c_str(), optarg,
                    joinIntervalsFix(*cfg.intervalText, optarg).c_str());
            throw DriverExit{1};
          }
          // A dash would be read as a region of a contig named "-": an interval list from a pipe
          // is read by its path.
          if (strcmp(optarg, "-") == 0) {
            fprintf(stderr, "Invalid --interval -: an interval list is read from a file, not from '-'; to read "
                    "one from standard input, give --interval /dev/stdin\n");
            throw DriverExit{1};
          }
          // A name with an interval file's extension that is not there would otherwise be read
          // as a region of a contig of that name.
          if (intervalFile(optarg) && access(optarg, F_OK) != 0) {
            fprintf(stderr, "Invalid --interval %s: the file does not exist\n", optarg);
            throw DriverExit{1};
          }
          cfg.intervalText = std::make_unique<std::string>(optarg);
        } else if (opt == "interval_padding") {
          cfg.intervalPadding = intOption(opt, optarg);
        } else if (opt == "skip_no_coor") {
          cfg.skipNoCoor = 1;
        } else if (opt == "passthru") {
          cfg.mode = kModeNonTraversal;
        } else if (opt == "scheduler_capacity") {
          cfg.schedulerCapacity = intOption(opt, optarg);
        } else if (opt == "shard_group_ref_len") {
          cfg.shardGroupRefLen = intOption(opt, optarg);
        } else if (opt == "shard_group_chr_num") {
          cfg.shardGroupChrNum = intOption(opt, optarg);
        } else if (opt == "inter_shard_group_steal_policy") {
          if (!strcasecmp(optarg, "least")) cfg.interGroupStealPolicy = 0;
          else if (!strcasecmp(optarg, "most")) cfg.interGroupStealPolicy = 1;
          else if (!strcasecmp(optarg, "random")) cfg.interGroupStealPolicy = 2;
          else {
            fprintf(stderr, "Invalid --inter_shard_group_steal_policy %s, least/most/random expected\n", optarg);
            throw DriverExit{1};
          }
        } else if (opt == "intra_shard_group_steal_policy") {
          if (!strcasecmp(optarg, "first")) cfg.intraGroupStealPolicy = 0;
          else if (!strcasecmp(optarg, "last")) cfg.intraGroupStealPolicy = 1;
          else if (!strcasecmp(optarg, "random")) cfg.intraGroupStealPolicy = 2;
          else {
            fprintf(stderr, "Invalid --intra_shard_group_steal_policy %s, first/last/random expected\n", optarg);
            throw DriverExit{1};
          }
        } else if (opt == "scheduler_memory_capacity") {
          if (!strictparse::parse_size(optarg, cfg.schedulerMemoryCapacity)) {
            fprintf(stderr, "Invalid %s %s\n", opt.c_str(), optarg);
            throw DriverExit{1};
          }
        } else if (opt == "shard") {
          if (*optarg == '\0') throw std::invalid_argument("Invalid --shard '': empty region");
          cfg.shardTexts.push_back(optarg);
        } else if (opt == "shard_param") {
          if (!parseShardParam(optarg, &cfg.shardSize, &cfg.stepSize)) {
            fprintf(stderr,
                    "Invalid --shard_param %s: give SIZE/STEP (or SIZE, or /STEP), each a whole number of bases "
                    "from 1 to 4294967295, as 1000000/1000\n",
                    optarg);
            throw DriverExit{1};
          }
          cfg.shardSizeSet = true;
        } else if (opt == "debug") {
          cfg.debugLevel = intOption(opt, optarg);
        } else if (opt == "progress") {
          progress = intOption(opt, optarg);
        } else if (opt == "cram_read_options") {
          CRAMImpl::addSettings("--cram_read_options", optarg, &cfg.cramReadOptions);
        } else if (opt == "version") {
          printf("%s\n", kProductVersion);
          fflush(stdout);
          throw DriverExit{0};
        } else if (opt == "read_filter") {
          cfg.readFilters.push_back(optarg);
        }
        break;
      }
      default: {
        std::string refusal = parser.refusal(argc, argv, c);
        const std::string unknown = "unknown option";
        if (refusal.compare(0, unknown.size(), unknown) == 0) {
          // An algorithm's option given among the driver's is the usual cause.
          fprintf(stderr,
                  "Unknown option%s: no driver option has this name; an algorithm's options go after its --algo "
                  "NAME (`%s --help --algo NAME` lists them)\n",
                  refusal.substr(unknown.size()).c_str(), argv[0]);
          printDriverUsage(argv[0], parser);
        } else {
          fprintf(stderr, "%s\n", refusal.c_str());
        }
        throw DriverExit{1};
      }
    }
  }
  // What follows "--" is left where it stands.
  if (optind < argc) refuseStrayWord(argv[optind], "--", "--", false, false);
}

// Phase bodies: an exception escaping an algorithm's init or finalize fails the run; the driver
// ends it once the phase's threads have stopped (runPhase).
void initAlgos(const std::vector<Algo*>& algos) {
  try {
    for (Algo* a : algos) a->init();
  } catch (const std::exception& e) {
    runfailure::record(e);
  }
}

void finalizeAlgos(const std::vector<Algo*>& algos) {
  try {
    for (Algo* a : algos) a->finalize();
  } catch (const ThreadStartError& e) {
    runfailure::record(e);
  } catch (const std::exception& e) {
    runfailure::record(e, 255);
  }
}

// A thread that cannot be started ends the run: the threads already started would wait for it
// for ever.
[[noreturn]] void threadFailure(const std::system_error& e, int32_t threadCount) {
  threadstart::endRun(e, threadCount);
}

void spawn(thread_coop& pool, std::function<void()> first, int32_t threadCount) {
  try {
    pool.spawn(std::move(first));
  } catch (const std::system_error& e) {
    threadFailure(e, threadCount);
  }
}

// Every file the run reads, named before any output is checked, so that no output is one of
// them: the reference with its index and dictionary, the reads with their indexes, the tables.
void noteDriverInputs(const DriverConfig& cfg) {
  const std::string& ref = cfg.referencePath;
  if (!ref.empty()) {
    runoutputs::noteInput(ref);
    runoutputs::noteInput(ref + ".fai");
    std::string stem = ref;
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".gz") == 0) stem.resize(stem.size() - 3);
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && stem.find('/', dot) == std::string::npos) stem.resize(dot);
    runoutputs::noteInput(stem + ".dict");
  }
  for (const std::string& path : cfg.inputPaths) runoutputs::noteInput(path);
  for (const std::string& path : cfg.qualCalPaths) runoutputs::noteInput(path);
}

// In the pooled phases one thread runs the phase while the others serve what it posts. A failed
// phase ends the run once the jobs it posted have stopped.
void runPhase(int32_t mode, int32_t threadCount, thread_coop& pool, void (*phase)(const std::vector<Algo*>&),
              const std::vector<Algo*>& algos) {
  if (mode == kModeNonTraversal) {
    phase(algos);
  } else {
    for (int32_t i = 0; i + 1 < threadCount; ++i) spawn(pool, [] {}, threadCount);
    std::vector<Algo*> copy = algos;
    spawn(pool, [phase, copy, &pool] {
      phase(copy);
      if (runfailure::failed()) pool.stop();
    }, threadCount);
    pool.joinAll();
  }
  if (runfailure::failed()) runfailure::endRun();
}

// A shard size that cuts a run shorter than kFreeShards shards into about that many, in whole
// steps (four for each of 8 threads); the configured size otherwise. Only for algorithms that
// cut freely. The cut follows the run's length alone, never the thread count: each shard's part
// ends a compressed block of the output, whose bytes would then follow the thread count too.
constexpr uint64_t kFreeShards = 32;
uint32_t balancedShardSize(const std::vector<Shard>& pieces, const DriverConfig& cfg) {
  uint64_t bases = 0;
  for (const Shard& s : pieces) {
    if (strcmp(s.contig, "NO_COOR") != 0) bases += s.end - s.start;
  }
  if (bases >= kFreeShards * cfg.shardSize) return cfg.shardSize;
  const uint64_t step = std::max<uint32_t>(cfg.stepSize, 1);
  const uint64_t want = (bases + kFreeShards - 1) / kFreeShards;
  const uint64_t size = std::max<uint64_t>((want + step - 1) / step * step, step);
  return static_cast<uint32_t>(std::min<uint64_t>(size, cfg.shardSize));
}

using Group = std::pair<int, int>;  // [first, end) of argv; argv[first] is "--algo"

int serveHelp(char** argv, const std::vector<Group>& groups, const OptionParser& parser) {
  if (groups.empty()) {
    printDriverUsage(argv[0], parser);
    return 0;
  }
  AlgoContext helpContext;
  helpContext.mode = kModeHelp;
  // Help for a name that is no algorithm is a failed request, as a run with it would be.
  int status = 0;
  for (size_t k = 0; k < groups.size(); ++k) {
    if (k > 0) fprintf(stderr, "\n");
    const auto [first, end] = groups[k];
    if (end - first < 2) {
      fprintf(stderr, "Missing algo name\n");
      status = 1;
      continue;
    }
    optind = 1;
    auto it = algoRegistry().find(argv[first + 1]);
    if (it == algoRegistry().end()) {
      fprintf(stderr, "%s\n", unknownAlgo(argv[first + 1]).c_str());
      status = 1;
      continue;
    }
    delete it->second->create(&helpContext, end - first - 1, &argv[first + 1]);
  }
  return status;
}

void printRunLog(std::ostringstream& log) {
  fprintf(stderr, "%s", log.str().c_str());
  log.str("");
}

int runDriver(int argc, char** argv, OptionParser& parser) {
  DriverConfig cfg;
  cfg.threadCount = onlineProcessors();

  std::vector<Group> groups;
  int driverArgc = argc;
  for (int i = 1; i < argc; ++i) {
    // Joined to its name, --algo would be read as an unknown option of whatever group it is in.
    if (strncmp(argv[i], "--algo=", 7) == 0) {
      throw std::invalid_argument(std::string("Invalid option ") + argv[i] +
                                  ": the algorithm's name is the word after --algo, not joined to it by '='; write "
                                  "--algo " + (argv[i][7] ? argv[i] + 7 : "NAME"));
    }
    if (strcmp(argv[i], "--algo") != 0) continue;
    if (groups.empty()) driverArgc = i;
    else groups.back().second = i;
    groups.emplace_back(i, argc);
  }

  cfg.commandLine = argv[0];
  for (int i = 1; i < driverArgc; ++i) {
    cfg.commandLine += ' ';
    cfg.commandLine += argv[i];
  }

  parseDriverOptions(driverArgc, argv, parser, cfg);
  noteDriverInputs(cfg);

  const bool haveData = !cfg.inputPaths.empty() || !cfg.referencePath.empty();
  const bool haveShards = !cfg.shardTexts.empty();
  if (cfg.mode < 0) cfg.mode = haveData ? (haveShards ? kModeSharded : kModeTraversal) : kModeNonTraversal;
  if (haveShards && cfg.mode != kModeSharded) {
    fprintf(stderr, "Non-sharded mode with --shard options\n");
    return 1;
  }
  if (cfg.shardGroupRefLen < 1) cfg.shardGroupRefLen = 1;
  if (cfg.mode == kModeHelp) return serveHelp(argv, groups, parser);

  if (groups.empty()) {
    fprintf(stderr, "Please specify at least one algo.\n");
    printDriverUsage(argv[0], parser);
    return 1;
  }
  const bool traversal = cfg.mode == kModeTraversal || cfg.mode == kModeSharded;
  if (cfg.threadCount < 1) cfg.threadCount = 1;
  threadstart::setRunThreadCount(cfg.threadCount);

  std::ostringstream runLog;
  runLog << "sw version: " << kProductVersion << "\n";
  if (const char* desc = systemDescription()) runLog << desc;
  runLog << "threads: " << cfg.threadCount << " max " << onlineProcessors() << "\n";

  thread_coop pool;
  AlgoContext context;
  context.mode = cfg.mode;
  context.commandLine = cfg.commandLine;
  context.pool = &pool;

  RunInputs inputs;
  inputs.open(cfg, context, runLog);
  inputs.readIntervals(cfg);
  if (traversal) inputs.buildContigs(cfg);
  context.intervals = cfg.intervalList.get();
  if (cfg.mode == kModeSharded) context.shards = &cfg.shardRegions;
  // What every part of this run records of the run: the reference by content, the inputs by
  // identity, the scope and the part's regions. Each algorithm adds itself and its options.
  partrecord::Record partBase;
  if (cfg.mode == kModeSharded) {
    std::vector<Contig> contigs;
    std::vector<std::string> md5s;
    if (context.reference) {
      std::map<std::string, int> index;
      context.reference->getContigs(contigs, index);
      md5s = inputs.referenceMd5s(contigs, cfg.threadCount);
    } else if (inputs.cache) {
      contigs = inputs.contigs;
      for (const Contig& c : contigs) {
        auto it = inputs.cache->header.md5s.find(c.name);
        md5s.push_back(it == inputs.cache->header.md5s.end() ? std::string() : it->second);
      }
    }
    std::vector<std::string> identities;
    for (const std::string& path : cfg.inputPaths) identities.push_back(partrecord::identityOf(path));
    // Without the reads that have no coordinates, the scope holds none of them.
    partBase = partrecord::make(contigs, md5s, cfg.intervalList ? &cfg.intervalsByContig : nullptr,
                                cfg.shardRegions, !cfg.skipNoCoor, identities);
    const bool cramInputs =
        std::any_of(cfg.inputs.begin(), cfg.inputs.end(), [](const BAMHandle* h) { return h->type == "CRAM"; });
    partBase.options = partoptions::driverOptions(kDriverOptions, driverArgc, argv,
                                                  std::to_string(cfg.shardSize) + "/" + std::to_string(cfg.stepSize),
                                                  cramInputs);
    context.partRecord = &partBase;
  }

  std::vector<std::unique_ptr<Algo>> owned;
  std::vector<Algo*> algos;
  runLog << "algo:";
  for (const auto& [first, end] : groups) {
    if (end - first < 2) {
      fprintf(stderr, "Missing algo name\n");
      return 1;
    }
    optind = 1;
    Algo* algo = createAlgo(&context, end - first - 1, &argv[first + 1]);
    if (!algo) return 1;
    owned.emplace_back(algo);
    algos.push_back(algo);
    runLog << " " << argv[first + 1];
  }
  runLog << "\n";
  bool wantUnmapped = false;
  for (Algo* a : algos) wantUnmapped |= !a->skipsUnmappedReads();
  if (traversal) inputs.refuseReachPastLoneParts(cfg, wantUnmapped && !cfg.skipNoCoor);
  // Every output is known now, each with the side files named after it.
  runoutputs::refuseIndexesOfOtherData();
  // An input that set-up probed or read whole and whose close failed stops the run before any
  // work.
  if (std::string failure = inputCloseFailure(); !failure.empty()) throw std::runtime_error(failure);
  if (inputs.inputsWithoutReadCount == 0) {
    runLog << "reads: " << (inputs.cache ? inputs.cache->readCount() : 0) << "\n";
  } else if (cfg.debugLevel > 0) {
    // Without read counts the per-shard debug lines leave their count out.
    cfg.debugLevel += 10;
  }
  printRunLog(runLog);

  {
    PROFILE_SCOPE("init");
    runPhase(cfg.mode, cfg.threadCount, pool, initAlgos, algos);
  }

  if (traversal) {
    if (wantUnmapped && !cfg.skipNoCoor) inputs.addNoCoor();
    inputs.buildPieces(cfg, runLog);
    bool cutFreely = !cfg.shardSizeSet;
    for (Algo* a : algos) cutFreely = cutFreely && a->cutsFreely();
    if (cutFreely) cfg.shardSize = balancedShardSize(inputs.pieces, cfg);

    PROFILE_SCOPE("execute");
    int32_t walkerCount = cfg.threadCount;
    for (Algo* a : algos) walkerCount = std::min(walkerCount, a->walkerCount(cfg.threadCount, cfg.shardSize));
    walkerCount = std::max(walkerCount, 1);
    Sharder sharder(inputs.pieces, cfg, walkerCount);
    Merger merger(&sharder, algos, &pool);
    std::thread mergerThread;
    try {
      mergerThread = threadstart::start([&merger] { merger(); });
    } catch (const std::system_error& e) {
      threadFailure(e, cfg.threadCount);
    }
    std::vector<std::unique_ptr<Walker>> walkers;
    try {
      for (int32_t i = 0; i < walkerCount; ++i) {
        walkers.push_back(
            std::make_unique<Walker>(&sharder, &inputs.contigs, &inputs.contigMap, &cfg, algos, &pool, i));
        Walker* w = walkers.back().get();
        pool.spawn([w] { (*w)(); });
      }
      // The other threads serve the pieces that the walkers' engines post.
      for (int32_t i = walkerCount; i < cfg.threadCount; ++i) pool.spawn([] {});
    } catch (const std::system_error& e) {
      // The walkers already started are stopped like any failed run's, not cut off.
      runfailure::record(ThreadStartError(e), 1);
      sharder.abort();
      pool.stop();
    }
    pool.joinAll();
    mergerThread.join();
    // Only now, with every thread stopped, is nothing that a walker's jobs use still in use.
    walkers.clear();
    // Every piece has ended: whether the pieces of each file met, whatever their indexes said.
    if (!runfailure::failed()) {
      try {
        pieceledger::checkAll();
      } catch (const std::runtime_error& e) {
        runfailure::record(e);
      }
    }
    if (runfailure::failed()) runfailure::endRun();
  }

  {
    PROFILE_SCOPE("done");
    runPhase(cfg.mode, cfg.threadCount, pool, finalizeAlgos, algos);
  }

  for (const Algo* a : algos) {
    if (a->pastEndCarried) runLog << a->name << ": " << a->pastEndCarried << " reads past their contig end carried through\n";
    if (a->pastEndSkipped) runLog << a->name << ": " << a->pastEndSkipped << " reads past their contig end skipped\n";
    if (a->unplacedCarried) {
      runLog << a->name << ": " << a->unplacedCarried << " reads placed on their contig without a position carried through\n";
    }
    if (a->unplacedSkipped) {
      runLog << a->name << ": " << a->unplacedSkipped << " reads placed on their contig without a position skipped\n";
    }
  }
  // Destructors close outputs, so they run before the report that ends the run log.
  algos.clear();
  owned.clear();
  try {
    inputs.release(cfg, context);
    runoutputs::commit();
  } catch (const std::runtime_error& e) {
    fprintf(stderr, "%s\n", e.what());
    fflush(stderr);
    runoutputs::abandonRun(255);
  }
  printProfileReport(runLog);
  printRunLog(runLog);
  return 0;
}

// A process started with standard input, output or error closed would hand those numbers to the
// first files it opens, and then write its log or another output's bytes into an output file.
// They are held open on /dev/null before anything else is opened.
bool holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    // The lowest free number: `fd` itself, as every lower one is open.
    if (opened != fd) close(opened);
    // Held, not given: an output to standard output must fail instead of vanishing there.
    if (fd == STDOUT_FILENO) runoutputs::standardOutputWasClosed();
  }
  return true;
}

}  // namespace

int driverMain(int argc, char** argv) {
  settleAllocator();
  if (!holdStandardDescriptors()) return 1;
  installCrashHandlers();
  raiseOpenFileLimit();
  try {
    threadstart::giveSignalStack();
    runsignals::install();
  } catch (const std::system_error& e) {
    fprintf(stderr, "Cannot start the threads of the run: %s\n", e.what());
    return 1;
  }
  OptionParser parser(kDriverOptions);
  OptionParser::setDriverOptions(&parser);
  if (argc < 2) {
    printDriverUsage(argv[0], parser);
    return 0;
  }
  try {
    const int status = runDriver(argc, argv, parser);
    if (status != 0) runoutputs::removeAll();
    return status;
  } catch (const DriverExit& e) {
    if (e.status != 0) runoutputs::removeAll();
    return e.status;
  } catch (const ThreadStartError& e) {
    threadstart::endRun(e);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    runoutputs::removeAll();
    return 1;
  }
}
