// Genotyper: options, engine set-up, the window flow and the given alleles.
#include "algo/vcall/genotyper.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/partoptions.h"
#include "algo/vcall/calleroptions.h"
#include "base/optionparser.h"
#include "base/strictparse.h"
#include "base/profile.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/partrecord.h"

namespace {

// The limits repeat those the constructor enforces: callerRealOption() and callerIntOption() for
// the confidences and the base quality, kMaxPloidy for the ploidy. A change to one needs a change
// to the other. The constructor also looks up long options in this table by index.
const OptionDesc kOptions[] = {
    repeated({"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"}),
    fileName({"dbsnp", 1, 'd', "dbSNP file"}),
    {"var_type", 1, 0, "Variant type to call: snp, indel or both", "snp", kOptChoice, 0, 0, "snp,indel,both,1,2,3"},
    {"call_conf", 1, 0, "Call confidence level", "30", kOptReal, 0, FLT_MAX},
    {"emit_conf", 1, 0, "Emit confidence level", "30", kOptReal, 0, FLT_MAX},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all", "variant", kOptChoice, 0, 0, "variant,confident,all"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider", "17", kOptInt, 0, 255},
    {"ploidy", 1, 0, "Sample ploidy", "2", kOptInt, 1, 20},
    fileName({"given", 1, 0, "Call only the variants given in a vcf file"}),
    {"merge", 0, 0, "Join the partial outputs of --shard runs: --merge output part1 part2 ..."},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper");

// Unmapped, secondary, QC-failed and duplicate reads, reads whose mate lies on another contig and
// reads of mapping quality 255 (unknown) take no part. An unmapped read may keep a position and
// a CIGAR (an aligner places it at its mate), but its bases were aligned nowhere.
constexpr int kReadMask =
    0x4 | 0x100 | 0x200 | 0x400 | ((kReadClassMateOtherContig | kReadClassMapq255) << 16);
// The tables and each engine's accumulator grow with C(ploidy + 3, 3) values per quality and
// per window position: ploidy 20 takes some 15 MB each, ploidy 200 would take gigabytes.
constexpr long kMaxPloidy = 20;
// Extra reference on each side of a window, for the indel haplotypes.
constexpr uint32_t kIndelRefPad = 200;

// The variant types by --var_type's names, 1 to 3.
const char* const kVarTypeNames[] = {"snp", "indel", "both"};

// N passes, but other ambiguity codes do not: an ALT holding one is dropped by loadGiven().
bool isCallableBase(char c) {
  switch (c) {
    case 'A': case 'C': case 'G': case 'T': case 'N':
    case 'a': case 'c': case 'g': case 't': case 'n':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The result serves as a bit mask, 1 for SNPs and 2 for indels, with 3 as both. Names are accepted
// in any case and so are the plain numbers; 0 means that the text is neither.
int Genotyper::varTypeOf(const char* text) {
  for (int type = 1; type <= 3; ++type) {
    if (strcasecmp(text, kVarTypeNames[type - 1]) == 0) return type;
  }
  int type = 0;
  return strictparse::parse_integer<int>(text, type, 1, 3) ? type : 0;
}

// Gives each setting one spelling for the part's record: "3" and "BOTH" are both held as "both",
// and a type equal to the default gives nullopt. Options other than the two handled here pass
// through unchanged.
std::optional<std::string> Genotyper::valueAsTaken(const std::vector<partrecord::Option>&,
                                                   const partrecord::Option& given) {
  if (given.name == "annotation") return annotationsAsTaken(given.value);
  if (given.name != "var_type") return given.value;
  const int type = varTypeOf(given.value.c_str());
  if (type == Param().varType) return std::nullopt;
  return type == 0 ? given.value : kVarTypeNames[type - 1];
}

// Parses the options, then checks the inputs, then sets up the model. Help and merge leave early,
// so neither needs a reference or reads, and neither reaches the model set-up. The likelihood
// tables are left to init().
Genotyper::Genotyper(AlgoContext* c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
  OptionParser parser(kOptions, name);
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]");
    return;
  }
  addCommandLineHeader(argc, argv);
  std::vector<std::string> annotationLists;
  std::string givenPath;
  bool merge = false;
  int longIndex = 0, opt;
  while ((opt = parser.getopt(argc, argv, &longIndex)) != -1) {
    // An option given by its short letter arrives as that letter, one without a letter as 0 with
    // longIndex set.
    if (opt == 'd') {
      dbsnpPath = optarg;
      continue;
    }
    if (opt != 0) throw std::invalid_argument(name + ": unknown option");
    const std::string o = kOptions[longIndex].name;
    const char* v = optarg;
    if (o == "annotation") {
      // The lists are only collected here and are applied, in the order given, once the inputs
      // have passed their checks.
      annotationLists.push_back(v);
    } else if (o == "dbsnp") {
      dbsnpPath = v;
    } else if (o == "var_type") {
      param.varType = varTypeOf(v);  // 0 is refused after the inputs are checked
    } else if (o == "call_conf" || o == "emit_conf") {
      (o == "call_conf" ? callConf : emitConf) = callerRealOption(name, o, v);
    } else if (o == "emit_mode") {
      emitMode = parseEmitMode(v);
      // parseEmitMode() also knows the GVCF mode, which this caller does not offer.
      if (emitMode < 0 || emitMode == kEmitGVCF) throw std::invalid_argument(name + ": unknown emit mode " + v);
    } else if (o == "min_base_qual") {
      param.minBaseQual = callerIntOption(name, o, v);
    } else if (o == "ploidy") {
      param.ploidy = static_cast<int>(strictparse::option_integer<long>(name, o, v, 1, kMaxPloidy));
    } else if (o == "given") {
      givenPath = v;
    } else if (o == "merge") {
      merge = true;
    }
  }
  const int remaining = argc - optind;
  if (remaining < 1) throw std::invalid_argument(name + ": missing output file");
  // In a merge the remaining arguments are the output and its parts, so the check for extra
  // arguments must come after this return.
  if (merge) {
    mergeFromArguments(remaining, argv + optind);
    return;
  }
  if (remaining > 1) throw extraArgument(argv + optind);
  partOptions = partrecord::parsedOptions(kOptions, optind, argv, partoptions::of(name), {}, {}, &valueAsTaken);
  output = addVcfOutput(argv[optind]);
  requireInputFile("dbsnp", dbsnpPath);
  if (!ctx->reference && !ctx->readCache) throw std::invalid_argument(name + ": missing reference and bam input");
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  if (param.varType < 1 || param.varType > 3) throw std::invalid_argument(name + ": invalid variant type");

  if (!givenPath.empty()) {
    // A runtime_error raised while the file is opened or checked is turned into an
    // invalid_argument that carries this algorithm's name.
    try {
      given.reset(new VCFCache(givenPath.c_str(), VCFCache::kWholeFile, "--given"));
      given->requireColumns(8);
      given->requireHeaderColumns();
      given->requireBaseAlleles();
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(name + ": " + e.what());
    }
    if (!given->checkContigs(referenceContigs, referenceIndex, false)) {
      throw std::invalid_argument(name + ": contigs in vcf " + givenPath + " are not compatible with the reference");
    }
  }
  for (const std::string& list : annotationLists) {
    size_t from = 0;
    while (from <= list.size()) {
      size_t comma = list.find(',', from);
      if (comma == std::string::npos) comma = list.size();
      std::string item = list.substr(from, comma - from);
      from = comma + 1;
      if (item.empty()) continue;
      // Items act from left to right, so "DP,none,MQ" leaves only MQ from that list.
      // annotationsAsTaken() condenses a list by the same rules; the two have to stay in step, or
      // records of equal runs would differ.
      if (item == "none") annotationNames.clear();
      else if (item[0] == '!') removeAnnotation(item.c_str() + 1);
      else addRequestedAnnotation(item.c_str());
    }
  }
  modeMask |= 1u << kModeSharded;
  pairHMM.reset(new PairHMM(std::unique_ptr<PairHMM::Model>(new IndelModel(45, 10))));
  // Param holds plain pointers to members of this object, and every engine copies them, so the
  // Genotyper must outlive its engines. The tables are still unbuilt at this point; init() fills
  // them in place.
  param.pairHMM = pairHMM.get();
  param.tables = &tables;
}

void Genotyper::init() {
  VariantCallAlgo::init();
  if (ctx->mode == kModeHelp || ctx->mode == kModeNonTraversal) return;
  // A run that walks no reads (help, a merge of parts) needs no tables.
  PROFILE_SCOPE("init_lookup");
  tables.build(param.ploidy);
}

Genotyper::~Genotyper() {}

Algo::Engine* Genotyper::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

// Each engine starts from its own copy of the parameters, with one likelihood entry per sample
// that already carries the ploidy.
Genotyper::Engine::Engine(AlgoContext* c, Genotyper* a)
    : VariantCallAlgo::Engine(c, a),
      Param(a->param),
      stride(a->tables.stride),
      numSamples(static_cast<int>(a->header.samples.size())) {
  gls.resize(numSamples);
  for (GenotypeLikelihoods& g : gls) g.ploidy = ploidy;
  altBases = {'A', 'C', 'G', 'T'};
}

// Uses the sample of the read group when its index is in range. Otherwise the read belongs to the
// only sample if there is just one, and to none (-1) if there are several.
int Genotyper::Engine::sampleOf(const Read* read) const {
  if (const BAMRead* b = dynamic_cast<const BAMRead*>(read)) {
    if (b->readGroup && b->readGroup->sampleIndex >= 0 && b->readGroup->sampleIndex < numSamples) {
      return b->readGroup->sampleIndex;
    }
  }
  return numSamples == 1 ? 0 : -1;
}

// Writes a site that was not scored. The per-sample likelihoods are cleared first, since they may
// still hold those of an earlier site, and the quality is passed as NaN.
void Genotyper::Engine::emitWithoutLikelihoods(uint32_t p, const Allele& ref, std::vector<Allele>& alleles,
                                               std::list<Read*>* reads) {
  for (GenotypeLikelihoods& g : gls) g.log10Likelihoods.clear();
  emitVariant(p, ref, alleles, &gls, reads, nullptr, nullptr, std::nan(""));
}

// Sorts the given records of the window into SNPs, indels and sites without a callable ALT,
// replacing what the previous window left. Returns false when the window holds none of them, which
// lets process() stop before it fetches anything.
bool Genotyper::Engine::loadGiven(uint32_t start, uint32_t end) {
  indelCandidates.clear();
  givenSnps.clear();
  givenNoAlt.clear();
  given->advance(start, end);
  std::vector<const VCFCache::Record*> records;
  given->getRecords(start, end, records);
  std::vector<Allele> altList;
  for (const VCFCache::Record* rec : records) {
    // A record belongs to the window in which it starts; one that merely reaches into this window
    // is left to the other, so that none is handled or counted twice.
    if (rec->start < start || rec->start >= end) continue;
    const char* filter = rec->line + rec->offsets[VCFCache::Record::kFilter];
    // Only records with an unset filter or PASS are called.
    if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
    Allele ref(rec->line + rec->offsets[VCFCache::Record::kRef]);
    if (ref.length <= 0) continue;
    altList.clear();
    const char* alt = rec->line + rec->offsets[VCFCache::Record::kAlt];
    bool structural = false;
    while (*alt) {
      const char* comma = strchr(alt, ',');
      int32_t len = static_cast<int32_t>(comma ? comma - alt : strlen(alt));
      Allele a(alt, len);
      // An ALT that is empty, symbolic, "*" or not made of plain bases is dropped, while the other
      // ALTs of its record stay.
      bool usable = len > 0 && !a.isSymbolicCode() && !(len == 1 && alt[0] == '*');
      for (int32_t i = 0; usable && i < len; ++i) usable = isCallableBase(alt[i]);
      if (usable) altList.push_back(a);
      // Tested on every ALT, usable or not, because the record is skipped only when nothing
      // callable remains beside a structural allele.
      structural = structural || isStructuralAllele(std::string_view(alt, static_cast<size_t>(len)));
      if (!comma) break;
      alt = comma + 1;
    }
    // A structural event is not a reference site: calling it one would claim the event absent.
    if (altList.empty() && structural) {
      ++givenSkipped;
      continue;
    }
    uint32_t pos = rec->start;
    if (!altList.empty()) {
      // Common suffix, then common prefix, each leaving one base in every allele.
      for (;;) {
        // Every allele must share the base and keep at least one. REF ATTC with ALT ATC loses C
        // and then T, leaving AT and A at the same position.
        bool common = ref.length > 1;
        for (const Allele& a : altList) common = common && a.length > 1 && a.bases[a.length - 1] == ref.bases[ref.length - 1];
        if (!common) break;
        --ref.length;
        for (Allele& a : altList) --a.length;
      }
      for (;;) {
        // Each base cut from the front moves the position on: REF GCA with ALT GCT at 100 becomes
        // A and T at 102, a plain SNP.
        bool common = ref.length > 1;
        for (const Allele& a : altList) common = common && a.length > 1 && a.bases[0] == ref.bases[0];
        if (!common) break;
        ++ref.bases;
        --ref.length;
        for (Allele& a : altList) {
          ++a.bases;
          --a.length;
        }
        ++pos;
      }
    }
    const int type = variantTypeBits(ref, altList);
    if (type == 1) {
      // The first SNP record at a position wins; later ones there are ignored.
      if ((varType & 1) && !givenSnps.count(pos)) {
        // An N as ALT base has no genotype to score.
        AllelePairs& pairs = givenSnps[pos];
        for (const Allele& a : altList) {
          if (GenotyperTables::baseCode(a.bases[0]) < 4) pairs.push_back({ref, a});
        }
        if (pairs.empty()) {
          // Only N was offered as ALT, so the entry just created is taken back and the position is
          // treated as one without ALT.
          givenSnps.erase(pos);
          if (!indelCandidates.count(pos)) givenNoAlt.push_back(pos);
        }
      }
    } else if (type & 2) {
      // A record that mixes SNP and indel alleles lands here as a whole, with all its ALTs scored
      // together. As with SNPs, the first record at a position wins.
      if ((varType & 2) && !indelCandidates.count(pos)) {
        AllelePairs& pairs = indelCandidates[pos];
        for (const Allele& a : altList) pairs.push_back({ref, a});
      }
    } else if (altList.empty()) {
      if (!givenSnps.count(pos) && !indelCandidates.count(pos)) givenNoAlt.push_back(pos);
    }
  }
  // process() walks this list with a cursor that only moves forward, so it must be ascending.
  // Prefix trimming can move a position past that of a later record.
  std::sort(givenNoAlt.begin(), givenNoAlt.end());
  givenNoAlt.erase(std::unique(givenNoAlt.begin(), givenNoAlt.end()), givenNoAlt.end());
  // A position listed without ALT that also holds callable alleles is called for those.
  givenNoAlt.erase(std::remove_if(givenNoAlt.begin(), givenNoAlt.end(),
                                  [&](uint32_t p) { return givenSnps.count(p) || indelCandidates.count(p); }),
                   givenNoAlt.end());
  return !givenSnps.empty() || !indelCandidates.empty() || !givenNoAlt.empty();
}

void Genotyper::Engine::skip(uint32_t start, uint32_t end) {
  windowStart = end;
  // The given records of the stretch are still read, so that the structural ones among them are
  // counted as when stepping.
  if (given) loadGiven(start, end);
}

// Handles one window: loads the given alleles, fetches reference and reads, collects indel
// candidates, accumulates the bases for SNPs, and then calls position by position in ascending
// order.
void Genotyper::Engine::process(uint32_t start, uint32_t end) {
  const char* contig = ctx->shard.contig;
  // A step reads only the reads overlapping it: those that end before it are done with.
  windowStart = end;
  if (given) {
    if (!loadGiven(start, end)) return;
    // Narrows the window to the span of the given sites: sites at 1200 and 1500 in a window from
    // 1000 to 2000 leave 1200 to 1501. At least one list is filled here, so first and last are
    // set.
    uint32_t first = UINT32_MAX, last = 0;
    for (const auto& kv : givenSnps) first = std::min(first, kv.first), last = std::max(last, kv.first);
    for (const auto& kv : indelCandidates) first = std::min(first, kv.first), last = std::max(last, kv.first);
    for (uint32_t p : givenNoAlt) first = std::min(first, p), last = std::max(last, p);
    start = std::max(start, first);
    end = std::min(end, last + 1);
  }
  const bool indels = (varType & 2) != 0;
  {
    PROFILE_SCOPE("fetch_ref");
    // The test before the subtraction keeps the unsigned value from wrapping: a start of 150 pads
    // back to 0, a start of 1000 to 800.
    const uint32_t lo = indels ? (start > kIndelRefPad ? start - kIndelRefPad : 0) : start;
    const uint32_t hi = indels ? end + kIndelRefPad : end;
    refBuf.resize(hi - lo);
    int got = ctx->reference->fetch(contig, lo, hi, refBuf.data());
    if (got <= 0) return;
    refStart = lo;
    // The fetch can return fewer bases than asked for, so the window is cut to the reference
    // actually held; refBuf must not be read beyond refEnd.
    refEnd = lo + static_cast<uint32_t>(got);
    end = std::min(end, refEnd);
    if (end <= start) return;
  }
  fetchDbsnpRecords(start, end);
  std::list<Read*> reads;
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(start, end, kReadMask, reads);
  }
  // Without reads there is nothing to call, but emit mode "all" still needs a record for the
  // sites.
  if (reads.empty() && emitMode != kEmitAll) return;
  prepareWindow(start, end);
  if (indels && !given) {
    PROFILE_SCOPE("calc_indel");
    collectIndels(reads);
    // Depth and deletion counts are set back to zero after the indel pass, so that the SNP pass
    // starts its own count and no read enters twice.
    std::fill(depth.begin(), depth.end(), 0);
    std::fill(deletions.begin(), deletions.end(), 0);
  }
  const bool snps = (varType & 1) && (!given || !givenSnps.empty());
  if (snps) {
    // Works on a copy because the pairing moves mates out of the list it is given, while the calls
    // below need all the reads.
    std::list<Read*> singles(reads);
    std::list<Read*> pairs;
    // Only diploid calling treats overlapping mates as a pair; at any other ploidy each mate is
    // accumulated as a single read.
    if (ploidy == 2) {
      PROFILE_SCOPE("find_overlaps");
      Read::extractOverlappingPairs(singles, pairs);
    }
    PROFILE_SCOPE("calc_snp");
    for (const Read* r : singles) accumulateRead(r, sampleOf(r));
    // Mates stand next to each other in the list, so each round consumes two entries. The sample
    // is taken from the first mate.
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      const Read* a = *it++;
      accumulatePair(a, *it, sampleOf(a));
    }
  }
  PROFILE_SCOPE("variant");
  size_t noAlt = 0;
  for (uint32_t p = start; p < end; ++p) {
    while (noAlt < givenNoAlt.size() && givenNoAlt[noAlt] < p) ++noAlt;
    if (given && noAlt < givenNoAlt.size() && givenNoAlt[noAlt] == p) {
      // A given site without a callable ALT is written only in emit mode "all", and in no mode
      // goes on to the SNP or indel calls.
      if (emitMode == kEmitAll) {
        Allele ref(&refBuf[p - refStart], 1);
        alts.clear();
        emitWithoutLikelihoods(p, ref, alts, &reads);
      }
      continue;
    }
    const char r = refAt(p);
    // An N in the reference rules out a SNP call only; an indel candidate at the position is still
    // tried.
    if ((varType & 1) && r != 'N' && r != 'n') {
      const AllelePairs* givenAlleles = nullptr;
      bool skip = false;
      if (given) {
        auto it = givenSnps.find(p);
        if (it == givenSnps.end()) skip = true;
        else givenAlleles = &it->second;
      }
      if (!skip) {
        // Outside the emit-all case without given alleles, a call needs depth and at most 5%
        // deletions: 97 bases with 3 deletions pass (5 >= 3), 90 with 10 do not (5 < 10).
        const int d = depthAt(p), x = deletionsAt(p);
        if (emitMode == kEmitAll && !given) {
          callSnp(p, &reads, nullptr);
        } else if (d > 0 && (d + x) * 0.05 >= x) {
          callSnp(p, &reads, givenAlleles);
        } else if (emitMode == kEmitAll && givenAlleles) {
          // A given SNP that misses the depth or deletion limit is still written in this mode,
          // with its ALTs but without likelihoods.
          Allele ref(&refBuf[p - refStart], 1);
          alts.clear();
          for (const auto& pr : *givenAlleles) alts.push_back(pr.second);
          emitWithoutLikelihoods(p, ref, alts, &reads);
        }
      }
    }
    if (indels) {
      // The candidates come from collectIndels() or, with given alleles, from loadGiven(). This
      // runs after the SNP call, so a SNP at the same position is handled first.
      auto it = indelCandidates.find(p);
      if (it != indelCandidates.end()) callIndel(p, &reads, it->second);
    }
  }
}
