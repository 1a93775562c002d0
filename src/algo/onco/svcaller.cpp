// The pipeline of the structural-variant caller: settings, evidence, split-read detection, the
// breakend-pair, insertion and read-pair phases, and the re-alignment, in a fixed order on the
// calling thread.
#include <cstdio>
#include <stdexcept>

#include "algo/onco/structuralvariants.h"
#include "algo/onco/svdepth.h"
#include "algo/onco/svevidence.h"
#include "algo/onco/svparams.h"
#include "algo/onco/svphases.h"
#include "algo/onco/svsplitread.h"
#include "algo/onco/svvcf.h"
#include "readdata/bamhandle.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

SVRun::SVRun() = default;

// Covers a run that threw partway. After a normal run the pipeline has already closed the same
// caches, so closeDepthCaches has to accept a list it has seen before.
SVRun::~SVRun() { closeDepthCaches(depthCaches); }

// The parsed settings are thrown away and only the exceptions matter. Using the parser that the
// pipeline uses keeps the early check and the later run from disagreeing.
void checkSVSettings(const SVParams& params) { parseSVSettings(params); }

namespace {

// Every live breakpoint whose junction no call has explained yet, by contig.
std::map<std::string, std::vector<PointMu*>> selectRemainingBreakpoints(SVRun& run) {
  std::map<std::string, std::vector<PointMu*>> remaining;
  for (auto& [contig, points] : run.points) {
    for (PointMu& p : points) {
      if (!isPointAlive(p, run.groups)) continue;
      // One overlap is enough: either of the point's two sequences against any recorded junction
      // marks the point as explained.
      auto [joined, reversed] = junctionSequencePair(p);
      bool explained = false;
      for (const JunctionSeq& j : run.junctions) {
        if (junctionsOverlap(joined, j) || junctionsOverlap(reversed, j)) {
          explained = true;
          break;
        }
      }
      // These are pointers into the vectors of run.points, so those vectors must not grow or be
      // reordered while the result is in use.
      if (!explained) remaining[contig].push_back(&p);
    }
  }
  return remaining;
}

void runPipeline(SVRun& run, const char* evidencePrefix, const char* svVcfPath) {
  const SVParams& params = *run.params;
  if (run.debug)
    for (const auto& [key, value] : params) fprintf(stderr, "SV params: %s\t%s\n", key.c_str(), value ? value : "");
  run.depthCaches.resize(run.pileupNames.size());

  run.settings = parseSVSettings(params);
  const SVSettings& s = run.settings;
  fprintf(stderr, "%s\n", svDetectionLine(s.typeMask).c_str());

  loadSVEvidence(run, evidencePrefix);
  run.contigRanks = buildContigRanks(run.contigs);
  if (run.debug) fprintf(stderr, "Read %llu records\n", static_cast<unsigned long long>(run.linesRead));
  openPairEvidence(run, evidencePrefix);

  // Strictly more than 3 reads: a point with rct 3 is not counted, one with 4 is. The total alone
  // sets the three automatic thresholds below.
  uint64_t above3 = 0;
  for (const auto& [contig, points] : run.points)
    for (const PointMu& p : points) above3 += p.rct > 3;
  SVAutoSupport support = automaticReadSupport(above3);
  run.minReadSupport = support.minReadSupport;
  run.clusterPairSupport = support.pairSupport;
  run.clusterPointSupport = support.pointSupport;
  if (run.debug) {
    uint64_t aboveAuto = 0;
    for (const auto& [contig, points] : run.points)
      for (const PointMu& p : points) aboveAuto += p.rct > static_cast<uint32_t>(run.minReadSupport);
    uint32_t loaded = countPoints(run.points);
    fprintf(stderr, "With default min_read_support (3), there are %llu breaking points\n",
            static_cast<unsigned long long>(above3));
    fprintf(stderr, "With min_read_support %d, there are %llu breaking points\n", run.minReadSupport,
            static_cast<unsigned long long>(aboveAuto));
    fprintf(stderr, "With MapQ threshold %g, there are %u breaking points\n", static_cast<double>(s.minMapq), loaded);
    fprintf(stderr, "\rLoad %u.                     \n", loaded);
  }
  if (s.synMode) groupAllBreakpoints(run);
  if (run.debug) fprintf(stderr, "\rDetecting                                 ");

  SVVcfWriter vcf(svVcfPath);
  if (!run.referencePath.empty()) vcf.useReference(run.referencePath);
  // run.vcf doubles as a flag. From here until the normal close it tells callStructuralVariants
  // that an unfinished file may be on disk. The writer is local to this function, so that handler
  // may test the pointer but must not use it.
  run.vcf = &vcf;
  vcf.writeHeader(s.tumorSample.c_str(), s.hasNormal ? s.normalSample.c_str() : nullptr, run.contigs);

  if (s.typeMask & kSVInv) runInversionPasses(run);
  if (s.typeMask & (kSVDel | kSVDup)) runDeletionDuplicationPasses(run);

  // The inversion, deletion and duplication passes above have run with the automatic threshold. A
  // min_read_support of zero or more takes over only from here on, and a negative one keeps the
  // automatic value.
  if (s.min_read_support >= 0) run.minReadSupport = s.min_read_support;
  if (run.debug) fprintf(stderr, "\rmin_read_support = %d                \n", run.minReadSupport);
  if (s.typeMask & kSVFus) {
    prepareJunctionKmers(run);
    searchTranslocationPartners(run);
    evaluateBreakendPairs(run);
  }
  if (run.debug) fprintf(stderr, "\r");
  // With synMode set, the insertion and read-pair phases are skipped as a whole, and so are the
  // rescued breakend pairs.
  if (!s.synMode) {
    callAdjacentInsertions(run);
    if (s.typeMask & kSVFus) writeRescuedBreakendPairs(run, 300, false, 30.0);
    writeDeferredInsertions(run, 300, s.MinReadPairSupport, 30.0);
    if (run.debug) fprintf(stderr, "Cluster pairs\n");
    clusterReadPairs(run);
  }
  if (run.mapCommand) {
    if (run.debug) fprintf(stderr, "\rRealigning...   \r");
    // The selection has to come after every other phase, because it leaves out the breakpoints
    // they consumed and the junctions they recorded.
    realignUnexplainedBreakpoints(run, selectRemainingBreakpoints(run));
  }

  // Close first, clear the pointer second: if closing throws, run.vcf is still set and the
  // incomplete file gets removed.
  vcf.close();
  run.vcf = nullptr;
  closeDepthCaches(run.depthCaches);
  if (run.debug) fprintf(stderr, "\rIdentified %d SVs             \n", run.svCount);
}

}  // namespace

int callStructuralVariants(thread_coop* pool, const char* evidencePrefix, const char* svVcfPath, SVParams* params,
                           const char* mapCommand, const char* referencePath, const char* workPrefix,
                           std::vector<std::string>* pileupNames, std::vector<Contig>* contigs, bool debug) {
  SVRun run;
  run.pool = pool;
  run.params = params;
  run.mapCommand = mapCommand;
  run.referencePath = referencePath ? referencePath : "";
  run.workPrefix = workPrefix ? workPrefix : "";
  if (pileupNames) run.pileupNames = *pileupNames;
  if (contigs) run.contigs = *contigs;
  run.debug = debug;
  // A failure before the writer exists, such as a bad setting or unreadable evidence, leaves
  // run.vcf null, so a file already present at svVcfPath is not deleted by this handler.
  try {
    runPipeline(run, evidencePrefix, svVcfPath);
  } catch (...) {
    // A run that failed leaves no VCF that could pass for a complete one.
    if (run.vcf) std::remove(svVcfPath);
    throw;
  }
  return 0;
}
