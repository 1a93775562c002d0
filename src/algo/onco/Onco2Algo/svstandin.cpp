// Stand-in for the structural-variant caller until it is built: it writes the caller's VCF
// header without records, so that Pairvex runs end to end and its final merge sees a valid
// (empty) structural-variant VCF, and says on standard error that no calling took place.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/onco/structuralvariants.h"

namespace {

const char kSvHeader[] =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise "
    "variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise "
    "variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this "
    "record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

const char* param(const SVParams* params, const char* key) {
  if (!params) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : it->second;
}

}  // namespace

int callStructuralVariants(thread_coop* /*pool*/, const char* /*evidencePrefix*/, const char* svVcfPath,
                           SVParams* params, const char* /*mapCommand*/, const char* /*referencePath*/,
                           const char* /*workPrefix*/, std::vector<std::string>* /*pileupNames*/,
                           std::vector<Contig>* /*contigs*/, bool debug) {
  if (debug && params) {
    for (const auto& p : *params) fprintf(stderr, "SV params: %s\t%s\n", p.first.c_str(), p.second ? p.second : "");
  }
  fprintf(stderr, "Warning: structural-variant calling is not built yet; %s holds no calls\n", svVcfPath);

  FILE* f = fopen(svVcfPath, "w");
  if (!f) throw std::runtime_error(std::string("Failed to open file ") + svVcfPath + ", " + strerror(errno));
  // Without a tumour name there is no sample column to declare: a sites-only header stays valid.
  const char* tumor = param(params, "tumor_sample");
  const char* normal = param(params, "normal_sample");
  int rc;
  if (!tumor) {
    rc = fprintf(f, "%s\n", kSvHeader);
  } else if (normal) {
    rc = fprintf(f, "%s\tFORMAT\t%s\t%s\n", kSvHeader, tumor, normal);
  } else {
    rc = fprintf(f, "%s\tFORMAT\t%s\n", kSvHeader, tumor);
  }
  const int err = rc < 0 ? errno : 0;
  if (fclose(f) != 0 || rc < 0) {
    throw std::runtime_error(std::string("Failed to write file ") + svVcfPath + ", " + strerror(err ? err : errno));
  }
  return 0;
}
