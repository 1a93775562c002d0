#include "algo/onco/Onco2Algo/pairvex.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/vcall/variantcallalgo.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"

namespace {

TemplateAlgoBuilder<Pairvex> pairvexBuilder("Pairvex");

// Row bands of the option table.
constexpr size_t kSvOnlyRows = 17;
constexpr size_t kSharedRowsEnd = 23;
constexpr size_t kOwnRows = 8;

const char* const kSvOnly[kSvOnlyRows] = {
    "max_locus_gap", "min_read_support", "max_seq_padding", "min_mut_len", "init_min_read_support", "min_maq_sv",
    "MinSVSize",     "MaxSVSize",        "MinMutLen",       "MinReadSupport", "InitMinMutLen", "InitMinReadSupport",
    "gaptolinit",    "svtype",           "MinSVMatchedLen", "isize_margin", "MinReadPairSupport",
};

}  // namespace

const std::vector<OptionDesc>& Pairvex::optionTable() {
  static const std::vector<OptionDesc> table = [] {
    std::vector<OptionDesc> t;
    const char* const svtypeHelp =
        "Structural variant types to call: DEL, DUP, INV, FUS or ALL,\n"
        "comma-separated; -TYPE leaves one out";
    // A setting that a caller run as a part reads takes that caller's row, hidden here: its value
    // is checked, and told from another, as that caller does.
    const auto hiddenRow = [](const OptionDesc* table, const char* n) {
      while (table->name && strcmp(table->name, n) != 0) ++table;
      OptionDesc row = table->name ? *table : OptionDesc{n, 1, 0, nullptr};
      row.help = row.defaultValue = nullptr;
      return row;
    };
    for (const char* n : kSvOnly) {
      if (strcmp(n, "svtype") == 0) t.push_back({n, 1, 0, svtypeHelp, "FUS"});
      else {
        OptionDesc row = hiddenRow(REri::optionTable(), n);
        // The structural-variant caller's own counts and lengths.
        if (row.kind == kOptText) row = {n, 1, 0, nullptr, nullptr, kOptInt, strcmp(n, "MinSVMatchedLen") == 0 ? 1.0 : 0.0, INT32_MAX};
        t.push_back(row);
      }
    }
    t.push_back({"normal_sample", 1, 0, "Normal sample name"});
    t.push_back({"tumor_sample", 1, 0, "Tumor sample name"});
    t.push_back({"min_mapq", 1, 0, nullptr, nullptr, kOptInt, 0, 255});
    t.push_back({"syn_mode", 0, 0, nullptr});
    t.push_back({"max_isize", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX});
    t.push_back({"min_isize", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX});
    const OptionDesc small[] = {
        {"min_base_qual", 1, 0, "Minimal base quality to consider", "10", kOptInt, 0, 255},
        {"pcr_indel_model", 1, 0,
         "PCR indel error model: none, hostile, aggressive,\nor conservative", "conservative", kOptChoice, 0, 0,
         "none,hostile,aggressive,conservative"},
        {"phasing", 1, 0, "Disable/enable phasing: 0 or 1", "1", kOptInt, 0, 1},
        {"prune_factor", 1, 0, "Pruning factor in the kmer graph", "2", kOptInt, 1, INT32_MAX},
        fileName({"dbsnp", 1, 'd', "dbSNP file"}),
        repeated(fileName({"cosmic", 1, 0, "Cosmic file"})),
        repeated(fileName({"pon", 1, 0, "Panel-of-normal file"})),
        {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for canidate selection", "4.0", kOptReal, -FLT_MAX, FLT_MAX},
        {"min_init_normal_lod", 1, 0, "Minimum normalLOD for canidate selection", "0.5", kOptReal, -FLT_MAX, FLT_MAX},
        {"min_tumor_lod", 1, 0, "Minimum tumorLOD", "6.3", kOptReal, -FLT_MAX, FLT_MAX},
        {"min_normal_lod", 1, 0, "Minimum normalLOD", "2.2", kOptReal, -FLT_MAX, FLT_MAX},
        {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site", "5.5", kOptReal, -FLT_MAX, FLT_MAX},
        {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction", "0", kOptReal, 0, 1},
        {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction", "0", kOptReal, 0, 1},
        fileName({"given", 1, 0, "Call only the variants given in a vcf file"}),
    };
    for (const OptionDesc& d : small) t.push_back(d);
    for (const char* n :
         {"phmm_chunk_size", "assemble_mode", "resample_depth", "resample_read_len", "fg_min_base_qual", "fg_min_depth",
          "fg_min_indel_support", "fg_min_snp_support", "fg_min_scaffold_support", "fg_max_haplotype",
          "fg_extend_softclip_thresh", "fg_min_indel_ratio", "fg_min_snp_ratio", "fg_extend_softclip", "normal_sample",
          "tumor_sample", "max_normal_alt_cnt", "max_normal_alt_qsum", "max_normal_alt_frac", "min_tumor_allele_frac",
          "contamination_downsample_mode", "kmer_sizes", "no_mapq_cap", "ignore_normal_lod_loc",
          "filter_str_contraction", "max_error_per_read", "clip_by_minbq", "filter_t_alt_frac", "min_noramlLOD_active",
          "max_normalAlt_active"}) {
      t.push_back(hiddenRow(DOzoduduvodu::optionTable(), n));
      // The syn mode's caller also takes 4: the feature graph, by depth where it finds nothing.
      if (strcmp(n, "assemble_mode") == 0) t.back().hi = 4;
    }
    for (const std::string& n : SynTables::optionNames()) {
      t.push_back({n.c_str(), 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX});
    }
    t.push_back({"sv_mask_ext", 1, 0, "Mask range for detected sv", "0", kOptInt, -1, 9223372036854775807.0});
    t.push_back({"sv_map_cmd", 1, 0, "Command to re-align low mapping qual reads"});
    for (const char* n : {"output_sv_pileup", "sv_debug", "merge_only", "sv_only", "snv_indel_only", "keep_hap_sv"}) {
      t.push_back({n, 0, 0, nullptr});
    }
    t.push_back({nullptr, 0, 0, nullptr});
    return t;
  }();
  return table;
}

Pairvex::Pairvex(AlgoContext* c, int argc, char** argv) : Algo(c, argv[0]), files("") {
  addCommandLineEntry(commandLineHeader, ctx->commandLine, name, argc, argv);
  OptionParser parser(optionTable().data(), name);
  if (ctx->mode == kModeHelp) {
    helpMode = true;
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]");
    return;
  }
  const std::vector<OptionDesc>& table = parser.options();
  const size_t ownStart = table.size() - kOwnRows;
  std::vector<std::string> cosmicPaths, ponPaths;
  int longIndex = 0, opt;
  while ((opt = parser.getopt(argc, argv, &longIndex)) != -1) {
    if (opt == 'd') {
      runoutputs::noteInput(optarg);
      smallSettings["dbsnp"] = optarg;
      continue;
    }
    if (opt != 0) throw std::invalid_argument(name + ": unknown option ");
    const size_t row = static_cast<size_t>(longIndex);
    const std::string key = table[row].name;
    const std::string value = optarg ? optarg : "";
    if (row < kSharedRowsEnd) svSettings[key] = value;
    if (row >= kSvOnlyRows && row < ownStart) {
      // Every COSMIC and panel-of-normals file named is used, not only the last one.
      if (key == "cosmic") {
        runoutputs::noteInput(value);
        cosmicPaths.push_back(value);
      } else if (key == "pon") {
        runoutputs::noteInput(value);
        ponPaths.push_back(value);
      } else {
        smallSettings[key] = value;
      }
    }
    if (row < ownStart) continue;
    if (key == "sv_mask_ext") {
      // -1 keeps every small-variant record unmasked.
      sv_mask_ext = strictparse::option_integer<int64_t>(name, key, value.c_str(), -1, INT64_MAX);
      svMaskExtGiven = true;
    } else if (key == "sv_map_cmd") {
      sv_map_cmd = value;
      hasMapCmd = true;
    } else if (key == "output_sv_pileup") {
      output_sv_pileup = true;
    } else if (key == "sv_debug") {
      sv_debug = true;
    } else if (key == "merge_only") {
      merge_only = true;
    } else if (key == "sv_only") {
      sv_only = true;
    } else if (key == "snv_indel_only") {
      snv_indel_only = true;
    } else if (key == "keep_hap_sv") {
      keep_hap_sv = true;
    }
  }
  if (smallSettings.count("given")) snv_indel_only = true;
  const int nargs = argc - optind;
  if (nargs < 1) throw std::invalid_argument(name + ": missing output file");
  if (nargs > 1) throw extraArgument(argv + optind);
  // The output is built at the end from the whole run's intermediates (structural calls over
  // all the evidence, the small calls masked by them): parts of a --shard split would each be a
  // complete output of their regions, and no join puts such outputs together. A split is refused
  // before anything is written.
  if (ctx->mode == kModeSharded) {
    throw std::invalid_argument(name + ": --shard is not supported: its partial outputs have no join; run " + name +
                                " on the whole input");
  }
  files = PairvexFiles(argv[optind]);
  // The callers' outputs, named after the output, are staged with it; a merge-only run reads
  // back those of an earlier run.
  const char* whyFile = "the intermediate files are named after the output";
  output = addPrefixOutput(files.output, whyFile, outputform::kWritesVcf);
  // The structural-variant caller, which every run ends with, writes its VCF by name at the end;
  // it is a file of the run from set-up on, as the callers' own outputs are, also where it
  // replaces that of an earlier run.
  const runoutputs::Output svVcf = output.side("_sv.vcf");
  svVcf.holds(runoutputs::Data::kPlainVcf);
  if (merge_only) {
    // The earlier run's intermediates are where a full run under this name put them: beside the
    // output, or for an output named by a link, beside the link's target.
    const PairvexFiles earlier(runoutputs::committedName(output.writePath()));
    files = earlier;
    files.output = output.writePath();
    files.svVcf = svVcf.writePath();
    // They go once the merged output is in place, and stay should the run fail.
    if (!keep_hap_sv) {
      for (const std::string& path : PairvexMerge::intermediates(earlier)) runoutputs::removeAtCommit(path);
    }
  } else {
    files = PairvexFiles(output.writePath());
  }
  // The final merge orders records by the reference's contigs, and the caller reads it.
  if (merge_only && !ctx->reference) throw std::invalid_argument(name + ": merge_only needs the reference (-r)");
  if (sv_only && snv_indel_only) {
    throw std::invalid_argument(name + ": sv_only cannot be combined with snv_indel_only or given");
  }
  // Outside the syn mode nothing is masked unless asked; a merge-only run decides the same way,
  // so that it rebuilds what the full run wrote.
  if (!svMaskExtGiven && DOzoduduvoduNovo::modeOf(smallSettings) != 4) sv_mask_ext = 0;
  // Every run ends with the structural-variant caller: settings it would refuse end the run
  // now, before the traversal, under this algorithm's name.
  try {
    checkSVSettings(svParams());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(name + ": " + e.what());
  }
  if (merge_only) return;

  char* smallArg = const_cast<char*>(files.smallVcf.c_str());
  novo = std::make_unique<DOzoduduvoduNovo>(ctx, name.c_str(), smallSettings, 1, &smallArg);
  novo->cosmicPaths = cosmicPaths;
  novo->ponPaths = ponPaths;
  std::string commandLine = ctx->commandLine + " --algo";
  for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
  char* prefixArg = const_cast<char*>(files.evidencePrefix.c_str());
  reri = std::make_unique<REri>(ctx, name.c_str(), commandLine, svSettings, 1, &prefixArg, false);
}

Pairvex::~Pairvex() = default;

SVParams Pairvex::svParams() const {
  SVParams params;
  for (const auto& [key, value] : svSettings) params[key] = key == "syn_mode" ? nullptr : value.c_str();
  return params;
}

void Pairvex::init() {
  if (helpMode || merge_only) return;
  novo->init();
  reri->init();
}

int64_t Pairvex::Result::memorySize() const {
  return (small ? small->memorySize() : 0) + (sv ? sv->memorySize() : 0);
}

class Pairvex::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* c, Pairvex* a) : Algo::Engine(c, a), pv(a) {
    if (a->merge_only) return;
    small.reset(a->novo->createEngine(c));
    sv.reset(a->reri->createEngine(c));
  }

  void begin() override {
    if (!small) {
      Algo::Engine::begin();
      return;
    }
    small->begin();
    sv->begin();
    windowStart = std::min(small->windowStart, sv->windowStart);
    windowEnd = std::max(small->windowEnd, sv->windowEnd);
  }

  void process(uint32_t start, uint32_t end) override {
    if (!small) {
      windowStart = start;
      windowEnd = end;
      return;
    }
    eachHalf(start, end, [start, end](Algo::Engine* e) { e->process(start, end); });
  }

  // Stretches without reads pass in one call when every half that walks passes them so.
  bool skipsEmptySteps() const override {
    if (!small) return false;
    for (const Algo::Engine* e : halves()) {
      if (e && !e->skipsEmptySteps()) return false;
    }
    return true;
  }

  void skip(uint32_t start, uint32_t end) override {
    eachHalf(start, end, [start, end](Algo::Engine* e) { e->skip(start, end); });
  }

  Algo::Result* end() override {
    auto result = std::make_unique<Result>();
    if (small) {
      result->small.reset(small->end());
      result->sv.reset(sv->end());
    }
    return result.release();
  }

 private:
  // The halves that walk the shard: sv_only leaves out the small one, snv_indel_only the other.
  std::array<Algo::Engine*, 2> halves() const {
    return {pv->sv_only ? nullptr : small.get(), pv->snv_indel_only ? nullptr : sv.get()};
  }
  // Runs `walk` on every half that walks [start, end); the window spans theirs.
  template <typename Walk>
  void eachHalf(uint32_t start, uint32_t end, Walk walk) {
    windowStart = end;
    windowEnd = start;
    for (Algo::Engine* e : halves()) {
      if (!e) continue;
      walk(e);
      windowStart = std::min(windowStart, e->windowStart);
      windowEnd = std::max(windowEnd, e->windowEnd);
    }
  }

  Pairvex* pv;
  std::unique_ptr<Algo::Engine> small, sv;
};

Algo::Engine* Pairvex::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

void Pairvex::mergeResult(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (merge_only || !r) return;
  novo->mergeResult(shard, r->small.release());
  reri->mergeResult(shard, r->sv.release());
}

void Pairvex::runSvCaller() {
  std::vector<std::string> pileups;
  if (output_sv_pileup) pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
  const std::string workPrefix = files.svVcf + "_map_tmp";
  std::vector<Contig> contigs;
  std::map<std::string, int> index;
  ctx->reference->getContigs(contigs, index);
  SVParams params = svParams();
  // The caller's failures reach the user under this algorithm's name, as the halves' do.
  try {
    callStructuralVariants(ctx->pool, files.evidencePrefix.c_str(), files.svVcf.c_str(), &params,
                           hasMapCmd ? sv_map_cmd.c_str() : nullptr, ctx->reference->getPath().c_str(),
                           workPrefix.c_str(), output_sv_pileup ? &pileups : nullptr, &contigs, sv_debug);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(name + ": " + e.what());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
}

void Pairvex::finalize() {
  if (helpMode) return;
  if (!merge_only) {
    reri->finalize();
    reri.reset();
  }
  runSvCaller();
  if (!merge_only) {
    novo->finalize();
    novo.reset();
  }
  std::vector<Contig> contigs;
  std::map<std::string, int> index;
  ctx->reference->getContigs(contigs, index);
  // A merge-only run reads an earlier run's intermediates, which go with its commit (set up in
  // the constructor), so that a failed run leaves them; only its own VCF is its to remove now.
  PairvexMerge(files, sv_mask_ext, keep_hap_sv || merge_only).mergeVcfs(commandLineHeader, contigs);
  if (merge_only && !keep_hap_sv) runoutputs::removeWritten(files.svVcf);
}
