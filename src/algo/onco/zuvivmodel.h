// The likelihood models of the pileup somatic caller: per-quality tables, the ten diploid
// genotypes over A, C, G, T, the diploid model whose heterozygotes carry the non-reference allele
// at a chosen fraction (plain and tabulated), the tumour LOD of an allele fraction over a pileup,
// and the median / MAD of read offsets. Free of driver types; every table belongs to one caller
// object, so two callers in one run never see each other's settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Read;

// One read's contribution to a candidate locus.
struct ZuvivPileupElement {
  uint32_t flags;      // kPe* bits
  double errorProb;    // 10^(-q/10); 1e-6 for a deletion
  const Read* read;    // not owned
  uint8_t base;        // code 0..3 (0 for a deletion)
  uint8_t qual;        // 60 for a deletion
};

enum : uint32_t {
  kPeTumor = 0x1,
  kPeForward = 0x2,
  kPeReverse = 0x4,
  kPeKept = 0x8,        // survives the mate-overlap resolution
  kPeMinQual = 0x10,    // quality at least min_base_qual
  kPeMapq = 0x20,       // read mapping quality not 0
  kPeGoodRead = 0x40,   // the read passes the poor-read test
  kPeBase = 0x80,       // a base, not a deletion
  kPeNearDel = 0x100,
  kPeNearIns = 0x200,
};

// Genotype index of the unordered base pair (i, j), i <= j: j*(j+1)/2 + i, giving
// AA AC CC AG CG GG AT CT GT TT.
inline int genotypeIndex(int i, int j) { return i <= j ? j * (j + 1) / 2 + i : i * (i + 1) / 2 + j; }
// The two allele codes of genotype g.
extern const uint8_t kGenotypeAlleles[10][2];
extern const char kBaseLetters[5];  // "ACGTN"

struct ZuvivTables {
  static constexpr int kQuals = 257;
  uint8_t baseCode[256];
  double errorProb[kQuals];   // 10^(-q/10)
  double otherTerm[kQuals];   // log10(2 e / 3)
  double altNull[kQuals];     // log10(e / 3): an alternate base under fraction 0
  double refNull[kQuals];     // log10(1 - e): a reference base under fraction 0
  uint8_t passMinQual[kQuals];
  uint8_t passQ20[kQuals];
  std::vector<double> nullTable;  // [r][a][b][q]: the per-base log-likelihood of fraction 0

  void build(int minBaseQual);
  double null(int r, int a, int b, int q) const {
    return nullTable[((static_cast<size_t>(r) * 4 + a) * 4 + b) * kQuals + q];
  }
};

class DiploidLikelihoodModel {
 public:
  virtual ~DiploidLikelihoodModel() = default;
  // Adds to out[0..9] the log10 likelihood of observing base b (quality q mod 256) under each
  // genotype at a locus of reference r. r and b are 0..3.
  virtual void addBaseLikelihoods(int r, int b, int q, double* out) const = 0;
};

class VarAlleleDiploidModel : public DiploidLikelihoodModel {
 public:
  // f: fraction of the non-reference allele in reference-carrying heterozygotes; e0: the chance
  // that a read's true base differs from the allele it comes from.
  VarAlleleDiploidModel(double f, double e0);
  void addBaseLikelihoods(int r, int b, int q, double* out) const override;

 private:
  double w1[4][10];
  double w2[4][10];
  double e0;
};

class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
 public:
  VarAlleleDiploidModelWithCache(double f, double e0);
  void addBaseLikelihoods(int r, int b, int q, double* out) const override {
    const double* c = &cache[((static_cast<size_t>(r) * 4 + b) * ZuvivTables::kQuals + (q & 255)) * 10];
    for (int g = 0; g < 10; ++g) out[g] += c[g];
  }

 private:
  std::vector<double> cache;  // [r][b][q][g]
};

// log10 likelihood ratio of allele a at fraction f against fraction 0, over the elements whose
// flags hold every bit of `mask`. 0 for an empty selection.
double fractionLod(const ZuvivTables& t, const ZuvivPileupElement* elems, size_t n, uint32_t mask, int r,
                   int a, double f);

// Median and median absolute deviation (no scale factor) of `values`, which it sorts; both -1
// for an empty list.
void medianAndMad(std::vector<int>& values, double& median, double& mad);

// log10(10^a + 10^b), as M + log10(1 + 10^(m - M)) with M the larger and m the smaller.
double log10SumTwo(double a, double b);
