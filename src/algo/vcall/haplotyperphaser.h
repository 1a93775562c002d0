// Physical phasing of one active region's records: sites whose alternate alleles are carried by
// the same (cis) or by complementary (trans) sets of candidate haplotypes share a phase set,
// written as FORMAT PID and PGT into the records the engine holds back for the region.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/allele.h"
#include "readdata/vcfrecord.h"

class Phaser {
 public:
  virtual ~Phaser() = default;
  // Reports the record just appended to the held records: `siteAlleles` are its alternate
  // alleles (length 0: dropped by the model), `support[0]` the haplotypes carrying the
  // reference allele and `support[k + 1]` those carrying site allele k.
  virtual void addVariant(const std::vector<Allele>& siteAlleles, const std::vector<std::vector<int>>& support) = 0;
  // Writes PGT and PID of `sample` into the reported records; once, at the end of the region.
  virtual void assignPhase(const char* sample) = 0;

  // The phaser of one region: `haplotypeAlleles` (a non-zero tag marks the reference haplotype)
  // and `records` must outlive it.
  static std::unique_ptr<Phaser> create(const std::vector<Allele>* haplotypeAlleles,
                                        std::list<VariantContext>* records, bool gvcf);

  // The PID of a phase set led by `lead`: its 1-based position, reference and first alternate.
  static std::string phaseSetId(const VariantContext& lead);
};

// Sites are compared by their haplotype-membership sets against the lowest non-reference
// haplotype L: a set bit marks a haplotype that differs from L in carrying the allele.
class BuggyPhaser : public Phaser {
 public:
  BuggyPhaser(const std::vector<Allele>* haplotypeAlleles, std::list<VariantContext>* records, bool gvcf);
  void addVariant(const std::vector<Allele>& siteAlleles, const std::vector<std::vector<int>>& support) override;
  void assignPhase(const char* sample) override;

  const std::vector<Allele>* haplotypeAlleles;
  std::list<VariantContext>* records;
  bool gvcf;
  int32_t referenceIndex = -1;
  std::vector<bool> scratch;
  std::vector<std::vector<bool>> membership;
  std::vector<int64_t> recordNumbers;  // +/- the 1-based index of the site's record
};
