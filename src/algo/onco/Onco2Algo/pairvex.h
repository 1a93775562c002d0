// Pairvex: small and structural somatic variants of a tumour/normal pair in one run.
//
// Who calls whom:
//   Pairvex(ctx, argv)     one option table routed to the small-variant caller
//                          (DOzoduduvoduNovo, novo.h), to the structural-variant settings (read by
//                          REri and the structural-variant caller) and to its own fields
//   Engine::process(step)  the Novo engine and the REri engine walk every step of a shard
//   mergeResult            each half's shard part to its own algorithm, in genome order
//   finalize               evidence files completed (REri), callStructuralVariants over them,
//                          the small-variant VCF completed, then PairvexMerge writes the output
//                          and removes the intermediates (output + "_hap.vcf", "_sv.data.*",
//                          "_sv.vcf") unless keep_hap_sv
// Modes: sv_only and snv_indel_only (also implied by given) walk only one half; merge_only
// skips the traversal and rebuilds the output from the intermediates of an earlier run, which
// go when the run succeeds unless keep_hap_sv (its structural-variant VCF is written anew).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/Onco2Algo/novo.h"
#include "algo/onco/Onco2Algo/pairvexmerge.h"
#include "algo/onco/reri.h"
#include "algo/onco/structuralvariants.h"
#include "base/optionparser.h"
#include "readdata/vcfheader.h"

class Pairvex : public Algo {
 public:
  class Engine;
  class Result : public Algo::Result {
   public:
    int64_t memorySize() const override;
    std::unique_ptr<Algo::Result> small, sv;
  };

  Pairvex(AlgoContext* ctx, int argc, char** argv);
  ~Pairvex() override;

  void init() override;
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  void finalize() override;

  // The option table: structural-variant rows, shared rows, small-variant rows, own rows.
  static const std::vector<OptionDesc>& optionTable();
  // The settings handed to the structural-variant caller; the texts live in svSettings.
  SVParams svParams() const;

  std::unique_ptr<DOzoduduvoduNovo> novo;  // both absent with merge_only
  std::unique_ptr<REri> reri;
  runoutputs::Output output;
  PairvexFiles files;
  int64_t sv_mask_ext = 1000;
  bool svMaskExtGiven = false;
  std::string sv_map_cmd;
  bool hasMapCmd = false;
  bool output_sv_pileup = false, sv_debug = false, merge_only = false, sv_only = false, snv_indel_only = false,
       keep_hap_sv = false;
  VCFHeader commandLineHeader;
  std::map<std::string, std::string> svSettings;     // option name -> text ("" for syn_mode)
  std::map<std::string, std::string> smallSettings;  // the small-variant options

 private:
  void runSvCaller();
  bool helpMode = false;
};
