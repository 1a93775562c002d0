/*
 * Sets up a tumour/normal somatic variant caller and joins its workers' results into the final
 * outputs. The constructor parses the options, checks the inputs and builds the lookup and power
 * tables; init then opens the site resources and outputs and writes the headers. Engines made by
 * createEngine work on shards, mergeResult appends their temporary parts, and finalize closes the
 * outputs. The arrays paths, files and outputs share one slot index: the VCF slot goes through the
 * VCF writer, the other slots through plain stdio streams. Parts are appended in the order they
 * are merged, so that order becomes the order of the output.
 */
#include "algo/onco/zuviv.h"

#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "algo/onco/zuvivengine.h"
#include "algo/onco/zuvivfiles.h"
#include "algo/onco/zuvivreads.h"
#include "algo/vcall/calleroptions.h"
#include "algo/vcall/haplotyperrefmodel.h"
#include "base/log10.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "base/version.h"
#include "readdata/fastareader.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace {

// The constructor finds the chosen entry by index and dispatches on its name, so a new option
// needs a row here and a branch there; a name without a branch is accepted and has no effect. The
// entry with a null name ends the table.
const OptionDesc kOptions[] = {
    fileName({"dbsnp", 1, 'd', "dbSNP file"}),
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    repeated(fileName({"cosmic", 1, 0, "Cosmic file"})),
    repeated(fileName({"pon", 1, 0, "Panel-of-normal file"})),
    fileName({"call_stats_out", 1, 0, "Call stats output file"}),
    fileName({"stdcov_out", 1, 0, "Standard coverage output file"}),
    fileName({"q20cov_out", 1, 0, "Q20 coverage output file"}),
    fileName({"power_out", 1, 0, "Power output file"}),
    fileName({"tumor_depth_out", 1, 0, "Tumor read depth output file"}),
    fileName({"normal_depth_out", 1, 0, "Normal read depth output file"}),
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    aliasOf("tumor_sample", {"pon_sample", 1, 0, "Sample name used in PON mode"}),
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection", "4.0", kOptReal, -FLT_MAX, FLT_MAX},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD", "6.3", kOptReal, -FLT_MAX, FLT_MAX},
    {"contamination_frac", 1, 0, "Estimated contamination fraction", "0.02", kOptReal, 0, 1},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells", "0", kOptReal, 0, 1},
    {"min_normal_lod", 1, 0, "Minimum normal LOD", "2.2", kOptReal, -FLT_MAX, FLT_MAX},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD", "2.0", kOptReal, -FLT_MAX, FLT_MAX},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power", "0.9", kOptReal, 0, 1},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus", "5.5", kOptReal, -FLT_MAX, FLT_MAX},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction", "0", kOptReal, 0, 1},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac", "0.005", kOptReal, 0, 1},
    {"min_base_qual", 1, 0, "Minimum base quality to consider", "5", kOptInt, 0, 255},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel", "3", kOptInt, 0, INT32_MAX},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of softclip reads", "0.3", kOptReal, 0, 1},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapqual 0 reads", "0.5", kOptReal, 0, 1},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset", "10", kOptReal, -FLT_MAX, FLT_MAX},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset", "3", kOptReal, -FLT_MAX, FLT_MAX},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads", "20", kOptInt, 0, 255},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads", "2", kOptInt, 0, INT32_MAX},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum", "20", kOptInt, 0, INT32_MAX},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction", "0.03", kOptReal, 0, 1},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc", "0.3", kOptReal, 0, 1},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<ZUviv> zuvivBuilder("ZUviv");


}  // namespace

ZUviv::ZUviv(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  // Records the arguments as given, before the parser gets to work on argv.
  addCommandLineHeader(argc, argv);
  OptionParser parser(kOptions, name);
  if (ctx->mode == kModeHelp) {
    // Help returns before the output and input checks, so it needs neither. init and finalize test
    // this flag and do nothing, because nothing has been set up for them.
    helpMode = true;
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]");
    return;
  }
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    // The short form -d arrives as its letter; a return of 0 means a long option, and only then
    // does longIndex select the table entry.
    if (c == 'd') {
      dbsnpPath = optarg;
      continue;
    }
    if (c != 0) {
      char what[32];
      snprintf(what, sizeof what, "option %c", c);
      perror(what);
      throw std::invalid_argument(name + ": unknown option ");
    }
    const std::string opt = parser.options()[longIndex].name;
    const char* v = optarg;
    // These helpers read the opt and v of the current turn of the loop. Bounds passed explicitly
    // here and in the branches below repeat those in the option table, so a change to one has to
    // be made in both.
    auto real = [&](double lo, double hi) { return strictparse::option_real(name, opt, v, lo, hi); };
    auto fraction = [&] { return static_cast<float>(real(0, 1)); };
    if (opt == "dbsnp" || opt == "cosmic" || opt == "pon") runoutputs::noteInput(v);
    // Cosmic and pon paths accumulate over repeated options; for the other valued options the last
    // one wins. tumor_sample and pon_sample set the same name, so they also override each other.
    if (opt == "dbsnp") dbsnpPath = v;
    else if (opt == "normal_sample") normalName = v;
    else if (opt == "tumor_sample" || opt == "pon_sample") tumorName = v;
    else if (opt == "cosmic") cosmicPaths.push_back(v);
    else if (opt == "pon") ponPaths.push_back(v);
    else if (opt == "call_stats_out") paths[kCallStats] = v;
    else if (opt == "stdcov_out") paths[kStdCov] = v;
    else if (opt == "q20cov_out") paths[kQ20Cov] = v;
    else if (opt == "power_out") paths[kPower] = v;
    else if (opt == "tumor_depth_out") paths[kTumorDepth] = v;
    else if (opt == "normal_depth_out") paths[kNormalDepth] = v;
    else if (opt == "detect_pon") detectPon = true;
    else if (opt == "out_only_pass") outOnlyPass = true;
    else if (opt == "min_init_tumor_lod") minInitTumorLod = static_cast<float>(callerRealOption(name, opt, v));
    else if (opt == "min_tumor_lod") minTumorLod = static_cast<float>(callerRealOption(name, opt, v));
    else if (opt == "contamination_frac") contaminationFrac = fraction();
    else if (opt == "min_cell_mutation_frac") minCellMutationFrac = fraction();
    else if (opt == "min_normal_lod") minNormalLod = callerRealOption(name, opt, v);
    else if (opt == "min_strand_bias_lod") minStrandBiasLod = static_cast<float>(real(-FLT_MAX, FLT_MAX));
    else if (opt == "min_strand_bias_power") minStrandBiasPower = fraction();
    else if (opt == "min_dbsnp_normal_lod") minDbsnpNormalLod = static_cast<float>(callerRealOption(name, opt, v));
    else if (opt == "min_normal_allele_frac") minNormalAlleleFrac = fraction();
    else if (opt == "min_tumor_allele_frac") minTumorAlleleFrac = static_cast<float>(callerRealOption(name, opt, v));
    else if (opt == "min_base_qual") minBaseQual = callerIntOption(name, opt, v);
    else if (opt == "max_indel") maxIndel = strictparse::option_integer<int32_t>(name, opt, v, 0, INT32_MAX);
    else if (opt == "max_read_clip_frac") maxReadClipFrac = fraction();
    else if (opt == "max_mapq0_frac") maxMapq0Frac = fraction();
    else if (opt == "min_pir_median") minPirMedian = real(-FLT_MAX, FLT_MAX);
    else if (opt == "min_pir_mad") minPirMad = real(-FLT_MAX, FLT_MAX);
    else if (opt == "max_alt_mapq") maxAltMapq = strictparse::option_integer<uint8_t>(name, opt, v);
    else if (opt == "max_normal_alt_cnt") maxNormalAltCnt = callerIntOption(name, opt, v);
    else if (opt == "max_normal_alt_qsum") maxNormalAltQsum = callerIntOption(name, opt, v);
    else if (opt == "max_normal_alt_frac") maxNormalAltFrac = callerRealOption(name, opt, v);
    else if (opt == "power_allele_frac") powerAlleleFrac = real(0, 1);
    else if (opt == "out_all_locus") outAllLocus = true;
    else if (opt == "out_all_allele") outAllAllele = true;
    else if (opt == "verbose_wiggle_file") verboseWiggle = true;
    else if (opt == "more_info_in_vcf") moreInfo = true;
  }
  // Exactly one positional argument may remain after the options: the output VCF.
  const int remaining = argc - optind;
  if (remaining < 1) throw std::invalid_argument(name + ": missing output file");
  if (remaining > 1) throw extraArgument(argv + optind);
  // The combined test comes first so that a run lacking both inputs gets one message naming both.
  if (!ctx->reference && !ctx->readCache) throw std::invalid_argument(name + ": missing reference and bam input");
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  paths[kVcf] = argv[optind];
  // Slots that were not requested are registered with an empty path as well; init and mergeResult
  // skip them by that empty path.
  for (int s = 0; s < kSlots; ++s) files[s] = s == kVcf ? addVcfOutput(paths[s]) : addTextOutput(paths[s]);
  requireInputFile("dbsnp", dbsnpPath);
  for (const std::string& p : cosmicPaths) requireInputFile("cosmic", p);
  for (const std::string& p : ponPaths) requireInputFile("pon", p);
  // The larger fraction wins: 0.02 and 0 give 0.02, while 0.02 and 0.1 give 0.1. Both the tumour
  // power table and the contamination model below use the result, so it has to be set before them.
  contaminationFloor = std::max(static_cast<double>(contaminationFrac), static_cast<double>(minCellMutationFrac));
  // Its outputs (the VCF, the call stats and the coverage tracks) have no join: parts of a
  // --shard split could only be put together by hand, and the VCF join of the other callers
  // would lose records of them. A split is refused before anything is written.
  if (ctx->mode == kModeSharded) {
    throw std::invalid_argument(name + ": --shard is not supported: its partial outputs have no join; run " + name +
                                " on the whole input");
  }

  {
    PROFILE_SCOPE("algo_cache_init");
    // The tables depend on the parsed thresholds, here the minimum base quality, so this block
    // must stay after option parsing.
    tables.build(minBaseQual);
    // The power tables sum binomial terms up to the tabulated depth; cached factorials make
    // them table look-ups instead of log-gamma calls.
    growLog10Tables(kTableDepth + 1);
    tumorPower.init(kErrorRate, contaminationFloor, minTumorLod, powerAlleleFrac, kTableDepth);
    strandPower.init(kErrorRate, 0, minStrandBiasLod, kTableDepth);
    // The two normal tables differ only in their LOD threshold, the second using the one for dbSNP
    // sites.
    normalPower.init(kErrorRate, minNormalLod, kTableDepth);
    dbsnpNormalPower.init(kErrorRate, minDbsnpNormalLod, kTableDepth);
    // The two models differ only in their first argument: a fixed 0.5 here, and the contamination
    // floor, for example 0.02, in the next.
    diploidModel = std::make_unique<VarAlleleDiploidModelWithCache>(0.5, 0);
    contaminationModel = std::make_unique<VarAlleleDiploidModelWithCache>(contaminationFloor, 0);
  }

  // An unset variable leaves the debug settings alone, but a value that does not parse stops the
  // run rather than being ignored.
  if (const char* dbg = getenv("dbgloc")) {
    DebugSettings parsed;
    if (!parseDebugLocations(dbg, parsed)) throw std::invalid_argument(name + ": invalid dbgloc " + dbg);
    debugLevel = static_cast<uint32_t>(parsed.flags);
    for (const DebugLocation& d : parsed.locations) debugRegions.push_back({d.contig, d.start, d.end});
  }
  // Needs the sample names and the PON switch from the options, and must precede init, where
  // buildVcfHeader turns the names into sample columns.
  resolveSamples();
}

void ZUviv::resolveSamples() { resolveTumorNormal(tumorName, normalName, detectPon, tumorIndex, normalIndex); }

void ZUviv::addCommandLineHeader(int argc, char** argv) {
  const std::string type = "KorvalinCommandLine." + name;
  const std::string version = std::string("\"") + kProductVersion + "\"";
  char date[32];
  const time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  // The value must carry its own double quotes in the header. strftime writes after the opening
  // quote and gets two bytes less than the buffer, which leaves room for the closing quote and the
  // final zero. Its 20 characters put the closing quote at index 21; a result of length 0 would
  // still give a valid pair of quotes.
  date[0] = '"';
  size_t n = strftime(date + 1, sizeof date - 2, "%FT%TZ", &tmv);
  date[n + 1] = '"';
  date[n + 2] = 0;
  // Rebuilds the call from the driver's command line, then --algo and this algorithm's arguments
  // joined by single spaces. The loop starts at 0 because argv[0] is the algorithm's name.
  std::string cl = "\"" + ctx->commandLine + " --algo";
  for (int i = 0; i < argc; ++i) cl += std::string(" ") + argv[i];
  cl += "\"";
  // The argument list ends at a null pointer. The cast matters, since a bare 0 or NULL may be
  // passed through a variadic call as an integer of another size.
  header.addEntry(type.c_str(), name.c_str(), "Version", version.c_str(), "Date", date, "CommandLine", cl.c_str(),
                  static_cast<const char*>(nullptr));
}

// Needs the writer to exist already, because the contigs also go to its index, and has to run
// before writeHeader puts the header into the file.
void ZUviv::buildVcfHeader() {
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ctx->reference->getContigs(contigs, byName);
  // The assembly value is derived from the path of the reference, not from its sequences.
  const char* assembly = assemblyFromPath(ctx->reference->getPath());
  for (const Contig& c : contigs) {
    const std::string len = std::to_string(c.length);
    header.addEntry("contig", c.name, "length", len.c_str(), "assembly", assembly, static_cast<const char*>(nullptr));
  }
  header.addLine("reference", ("file://" + ctx->reference->getPath()).c_str());
  writer->getIndex()->setContigs(contigs);
  header.addEntry("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"",
                  static_cast<const char*>(nullptr));
  header.addEntry("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"",
                  static_cast<const char*>(nullptr));
  if (moreInfo) {
    // Both name and description arrays are read by the same index and need at least 12 entries, in
    // matching order.
    for (int i = 0; i < 12; ++i)
      header.addEntry("FILTER", kZuvivFailureNames[i], "Description", kZuvivFailureDescriptions[i],
                      static_cast<const char*>(nullptr));
    header.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
    header.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
    header.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
  }
  header.addStandardFormat("AD");
  header.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
  header.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
  header.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
  header.addStandardFormat("GQ");
  header.addStandardFormat("GT");
  header.addStandardFormat("PL");
  header.addFormat("SS", "1", "Integer",
                   "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-"
                   "transcriptional modification,5=unknown\"");
  header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
  header.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
  header.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
  header.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
  // These two fields hang on the same switch as the extra filters and ratio formats above, so the
  // header declares the detailed set as a whole or not at all.
  if (moreInfo) {
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
  }
  // Fixes the column order: tumour first, then the normal if one is named. The sample columns of
  // the records have to follow it.
  header.addSample(tumorName.c_str());
  if (!normalName.empty()) header.addSample(normalName.c_str());
}

void ZUviv::init() {
  if (helpMode) return;
  Algo::init();
  // Opened as the run sets up: a resource it cannot take is an input error.
  auto open = [&](const std::string& path) {
    try {
      return openSiteResource(name, path);
    } catch (const std::runtime_error& e) {
      throw InputError(e.what());
    }
  };
  if (!dbsnpPath.empty()) dbsnp = open(dbsnpPath);
  for (const std::string& p : cosmicPaths) cosmic.push_back(open(p));
  for (const std::string& p : ponPaths) pon.push_back(open(p));
  // The VCF writer opens its own file, so outputs[kVcf] is not assigned here; the loops that test
  // outputs rely on that to leave the VCF alone.
  for (int s = 0; s < kSlots; ++s) {
    if (paths[s].empty()) continue;
    if (s == kVcf) {
      IndexOptions options;
      options.partial = ctx->mode == kModeSharded;
      writer = std::make_unique<VCFWriter>(name, options);
      writer->open(files[s].writePath());
      continue;
    }
    // Ownership passes to the raw pointer in the slot. From here either finalize closes the stream
    // or, after a failed run, the destructor does.
    outputs[s] = files[s].open().release();
  }
  if (outputs[kCallStats]) writeCallStatsHeader(outputs[kCallStats]);
  if (writer) {
    // The header is complete only after this call, so it must come before writeHeader.
    buildVcfHeader();
    writer->writeHeader(header);
  }
  // Writes the track line to the coverage, power and depth outputs. Starting at kStdCov works only
  // while the VCF and call-stats slots are numbered below it and the slots from there on are
  // wiggle tracks.
  for (int s = kStdCov; s < kSlots; ++s)
    if (outputs[s]) fputs(kWiggleTrackLine, outputs[s]);
}

// The engine is handed this object, whose options and tables the constructor has finished by then.
Algo::Engine* ZUviv::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

// Copies a whole part to the end of the slot's stream and deletes it only after the copy
// succeeded. On failure the part stays on disk, and the handler in mergeResult removes it.
void ZUviv::appendPart(int slot, const std::string& part) {
  FILE* in = fopen(part.c_str(), "r");
  if (!in) {
    const std::string cause = strerror(errno);
    throw std::runtime_error(name + ": failed to open temp file " + runoutputs::finalName(part) + ", " + cause);
  }
  int rc = fseek(in, 0, SEEK_END);
  // A failed seek is turned into -1, the value ftell itself returns on error, so a single test
  // covers both; a part of length 0 is valid.
  const long length = rc == 0 ? ftell(in) : -1;
  if (length < 0 || copyFileRange(outputs[slot], in, 0, length) != 0) {
    // The text is taken before fclose, which may change errno.
    const std::string cause = strerror(errno);
    fclose(in);
    throw std::runtime_error(name + ": failed to append " + runoutputs::finalName(part) + " to " +
                             files[slot].name() + ", " + cause);
  }
  fclose(in);
  unlink(part.c_str());
}

void ZUviv::mergeResult(const Shard&, Algo::Result* result) {
  if (!result) return;
  // Takes ownership, so the result is freed on return and also when a merge step throws.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  bool newRun = false;
  if (!r->empty) {
    // A fixedStep declaration covers consecutive positions, so a new one is needed only where this
    // shard does not continue the last. If the last ended with next position 5000 on chr1, a shard
    // starting at 5000 on chr1 just adds values, while one starting at 6000 needs a new line. An
    // empty shard leaves this state untouched. The verbose switch forces a declaration for each
    // shard that has data.
    if (firstMerge || verboseWiggle || r->firstContig != wiggleContig || r->firstPos != wiggleNext) newRun = true;
    firstMerge = false;
    wiggleContig = r->lastContig;
    wiggleNext = r->nextPos;
  }
  try {
    for (int s = 0; s < kSlots; ++s) {
      if (paths[s].empty()) continue;
      if (s == kVcf) {
        writer->mergeTempFile(r.get(), r->parts[s]);
        // The writer has taken over the records by this point, so the part can go; an exception in
        // the merge skips this line and leaves the removal to the handler.
        unlink(r->parts[s].c_str());
        continue;
      }
      if (!outputs[s]) continue;
      // An empty shard adds no values to the wiggle tracks, so its parts are dropped unread. Call
      // stats are appended even then.
      if (s != kCallStats && r->empty) {
        unlink(r->parts[s].c_str());
        continue;
      }
      if (s != kCallStats && newRun)
        fprintf(outputs[s], "fixedStep chrom=%s start=%d step=1\n", r->firstContig.c_str(),
                static_cast<int>(r->firstPos + 1));
      appendPart(s, r->parts[s]);
    }
  } catch (...) {
    // The run ends here; the shard's parts would only be litter beside the outputs.
    for (const std::string& part : r->parts)
      if (!part.empty()) unlink(part.c_str());
    // Passes the original error on. Parts merged earlier in the loop are already deleted;
    // unlinking them again merely fails, and that result is ignored.
    throw;
  }
}

void ZUviv::finalize() {
  if (helpMode) return;
  if (writer) {
    // Closed explicitly before the writer is destroyed, ahead of the plain text outputs.
    writer->close();
    writer.reset();
  }
  for (int s = 0; s < kSlots; ++s) {
    if (!outputs[s]) continue;
    OutputFilePtr f(outputs[s]);
    // The slot is cleared before the close, because the smart pointer owns the stream now; if the
    // close throws, the destructor finds a null slot and does not close the stream twice.
    outputs[s] = nullptr;
    files[s].close(f);
  }
}

// After a completed finalize the slots are null and the loop has nothing to do.
ZUviv::~ZUviv() {
  // Outputs still open here belong to a run that failed before finalize; they are only freed.
  for (FILE*& f : outputs)
    if (f) closeUnchecked(f);
}
