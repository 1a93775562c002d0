// Somatic phasing of one active region: the records that the tumour-normal caller makes from
// the region's selected haplotypes get a common phase set (FORMAT PID) and a phased genotype
// (FORMAT PGT) when they lie on the same haplotypes. Records flagged as anchors (germline-risk
// sites) seed the phase groups; every other group of records joins the nearest anchor group.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "readdata/allele.h"
#include "readdata/vcfrecord.h"

class TNPhaser {
 public:
  virtual ~TNPhaser() = default;
  // Reports the record just appended to the region's records. `siteAlleles` are its alleles
  // after the reference (length 0: failed, not counted); `support[0]` lists the haplotypes
  // carrying the reference allele and `support[k + 1]` those carrying site allele k. An anchor
  // is taken only with exactly one counted allele.
  virtual void addVariant(const std::vector<Allele>& siteAlleles, const std::vector<std::vector<int>>& support,
                          bool anchor) = 0;
  // Writes PID and PGT of `sample` into the phased records; once per sample, at the end of the
  // region.
  virtual void assignPhase(const char* sample) = 0;

  // The phaser of one region. Only the number of `haplotypes` matters here; haplotype 0 is the
  // reference. `selected` holds one flag per haplotype (non-zero: kept by the haplotype
  // selection). All three must outlive the phaser.
  static std::unique_ptr<TNPhaser> create(const std::vector<Allele>* haplotypes, std::list<VariantContext>* records,
                                          const std::vector<uint32_t>* selected);
};

// A variant is described by the selected haplotypes whose carrier status differs from that of
// r, the first selected non-reference haplotype; the sign of its record number tells whether r
// carries it. Variants with equal sets share a phase; a non-anchor group joins, once, the
// anchor group whose set contains or is contained in its own with the fewest differing
// haplotypes.
class BuggyTNPhaser : public TNPhaser {
 public:
  BuggyTNPhaser(const std::vector<Allele>* haplotypes, std::list<VariantContext>* records,
                const std::vector<uint32_t>* selected);
  void addVariant(const std::vector<Allele>& siteAlleles, const std::vector<std::vector<int>>& support,
                  bool anchor) override;
  void assignPhase(const char* sample) override;

 private:
  const std::vector<Allele>* haplotypes;
  std::list<VariantContext>* records;
  const std::vector<uint32_t>* selected;
  int32_t referenceIndex = 0;
  std::vector<bool> scratch;
  std::vector<std::vector<bool>> membership;
  std::vector<int64_t> recordNumbers;  // +/- the 1-based place of the variant's record
  std::vector<bool> anchors;
};
