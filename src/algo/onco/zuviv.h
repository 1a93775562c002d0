// ZUviv: the pileup somatic SNV caller. It compares the reads of a tumour sample with those of a
// matched normal (or a tumour alone) and writes a VCF of candidate substitutions marked PASS or
// REJECT, optionally a call_stats table and five coverage / power wiggle tracks.
//
// Along one shard: ZUviv::Engine::begin opens the shard's part files; each step of
// Engine::process fetches the reads, the reference window and the known sites (dbSNP, COSMIC,
// panel of normals), then narrows the loci in three stages (zuvivengine.cpp): stage 1 counts the
// bases and writes the wiggle values, keeping loci where an allele reaches min_tumor_allele_frac;
// stage 2 adds an initial LOD per allele, keeping loci above min_init_tumor_lod; stage 3 builds
// the tumour and normal pileups of the survivors, which evaluateLocus scores with the models of
// zuvivmodel.h and the powers of zuvivpower.h, runs the rejection tests on, and hands one allele
// per locus to the call_stats and VCF writers. Engine::end closes the parts; mergeResult appends
// them to the outputs in genome order; finalize completes the outputs and reports any failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/zuvivmodel.h"
#include "algo/onco/zuvivpower.h"
#include "readdata/intervallist.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

class VCFCache;

class ZUviv : public Algo {
 public:
  static constexpr int kSlots = 7;
  enum Slot { kCallStats = 0, kVcf = 1, kStdCov = 2, kQ20Cov = 3, kPower = 4, kTumorDepth = 5, kNormalDepth = 6 };
  static constexpr int kTableDepth = 1024;
  static constexpr double kErrorRate = static_cast<double>(0.001f);
  static constexpr int kTumorAlleleMinQual = 13;  // tumour alt bases must be above it
  static constexpr int kPoorReadMismatchQsum = 100;

  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string parts[kSlots];
    std::string firstContig, lastContig;
    uint32_t firstPos = 0, nextPos = 0;
    bool empty = true;
  };

  class Engine;

  ZUviv(AlgoContext* ctx, int argc, char** argv);
  ~ZUviv() override;

  void init() override;
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Completes the outputs (VCF index included); a failed write or close ends the run here.
  void finalize() override;

  // Options.
  std::string dbsnpPath;
  std::vector<std::string> cosmicPaths, ponPaths;
  std::string tumorName, normalName;
  bool detectPon = false, outOnlyPass = false, outAllLocus = false, outAllAllele = false;
  bool verboseWiggle = false, moreInfo = false;
  float minInitTumorLod = 4.0f, minTumorLod = 6.3f, contaminationFrac = 0.02f, minCellMutationFrac = 0;
  double minNormalLod = static_cast<double>(2.2f);
  float minStrandBiasLod = 2.0f, minStrandBiasPower = 0.9f, minDbsnpNormalLod = 5.5f;
  float minNormalAlleleFrac = 0, minTumorAlleleFrac = 0.005f;
  int32_t minBaseQual = 5, maxIndel = 3;
  float maxReadClipFrac = 0.3f, maxMapq0Frac = 0.5f;
  double minPirMedian = 10, minPirMad = 3;
  uint8_t maxAltMapq = 20;
  int32_t maxNormalAltCnt = 2, maxNormalAltQsum = 20;
  double maxNormalAltFrac = 0.03;
  double powerAlleleFrac = static_cast<double>(0.3f);

  double contaminationFloor = 0;
  int32_t tumorIndex = -1, normalIndex = -1;
  std::string paths[kSlots];  // as given
  runoutputs::Output files[kSlots];

  // Tables and models, built at construction and only read afterwards.
  ZuvivTables tables;
  TumorPowerCalculator tumorPower;
  StrandArtifactPowerCalculator strandPower;
  NormalPowerCalculator normalPower, dbsnpNormalPower;
  std::unique_ptr<VarAlleleDiploidModelWithCache> diploidModel, contaminationModel;

  // dbgloc: regions to trace ("*" stands for every locus) and the level.
  struct DebugRegion {
    std::string contig;
    uint32_t start, end;
  };
  std::vector<DebugRegion> debugRegions;
  uint32_t debugLevel = 0;

  std::unique_ptr<VCFCache> dbsnp;
  std::vector<std::unique_ptr<VCFCache>> cosmic, pon;
  std::unique_ptr<VCFWriter> writer;
  VCFHeader header;
  FILE* outputs[kSlots] = {};

 private:
  void resolveSamples();
  void addCommandLineHeader(int argc, char** argv);
  void buildVcfHeader();
  void appendPart(int slot, const std::string& part);
  bool helpMode = false;
  // Wiggle continuity across merged shards.
  std::string wiggleContig;
  uint32_t wiggleNext = 0;
  bool firstMerge = true;
};
