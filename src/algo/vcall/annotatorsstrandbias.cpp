// The strand-bias annotator: FS (Fisher's exact test) and SOR (symmetric odds ratio) of the
// REF/ALT by forward/reverse table, summed over samples.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>

#include "algo/vcall/annotationstats.h"
#include "algo/vcall/annotators.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

namespace {

const AnnotationField kStrandBiasFields[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// A sample's table joins a sum only above a minimum total: tiny samples say nothing about strand.
void addIfAbove(int (&sum)[4], const int (&t)[4], int minTotal) {
  // The total must exceed the limit: 0 drops only empty tables, 2 asks for at least three reads.
  if (t[0] + t[1] + t[2] + t[3] <= minTotal) return;
  for (int i = 0; i < 4; ++i) sum[i] += t[i];
}

}  // namespace

StrandBiasAnnotator::StrandBiasAnnotator() : Annotator(kStrandBiasFields) {}

void StrandBiasAnnotator::addHeaderLines(const char* id, VCFHeader& header) {
  // SB is input here, not output: asking for it turns on FS and SOR, computed from the samples' SB
  // values, while the SB header line goes, as annotate() takes those values out of the record.
  if (std::strcmp(id, "SB") == 0) {
    header.removeFormat("SB");
    enableField("FS", header);
    enableField("SOR", header);
  } else {
    Annotator::addHeaderLines(id, header);
  }
}

// Fills 2x2 tables from one of three sources: the pileup for a pure SNP, the clips with their
// allele likelihoods, or the SB values stored per sample. x sums every non-empty sample and feeds
// SOR; y and z sum only samples of three or more reads and feed FS. z exists on the pileup path
// alone.
void StrandBiasAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  const size_t numSamples = c.gls ? c.gls->size() : 0;
  const std::vector<Allele>& alleles = *c.alleles;
  int x[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0}, z[4] = {0, 0, 0, 0};
  int seen = 0;
  bool withZ = false;
  if (c.variantTypeBits == 1 && c.pileup) {
    withZ = true;
    std::vector<int> tables(numSamples * 8, 0);  // per sample: all reads, then confident reads
    for (const Read* read : *c.pileup) {
      // The pileup must be sorted by start, or this would drop reads that cover the site.
      if (read->pos > c.pos) break;
      if (read->end <= c.pos) continue;
      // Counted before the filters: a site whose reads all fail them still gets FS and SOR, while
      // one that no read overlaps gets neither.
      ++seen;
      int s = annot::sampleOf(read, numSamples);
      if (s < 0 || static_cast<size_t>(s) >= numSamples || read->mapq < 1 || read->mapq > 254) continue;
      int offset = readOffsetAtSite(*read, c.pos);
      if (offset < 0 || offset >= read->length) continue;
      const uint8_t q = read->quals()[offset];
      if (q < 6) continue;
      const char base = read->bases()[offset];
      int row = -1;
      if (base == c.ref->bases[0]) {
        row = 0;
      } else {
        // A base that matches neither REF nor an ALT leaves row at -1 and is not counted.
        for (const Allele& a : alleles) {
          if (a.length != 0 && base == a.bases[0]) row = 1;
        }
      }
      if (row < 0) continue;
      // Cells are REF forward, REF reverse, ALT forward, ALT reverse; flag 0x10 marks a
      // reverse-strand alignment.
      const int cell = row * 2 + ((read->flag & 0x10) ? 1 : 0);
      ++tables[s * 8 + cell];
      // The confident table needs both qualities at 17 or more: base quality 30 with mapping
      // quality 10 enters only the first table.
      if (std::min<int>(q, read->mapq) >= 17) ++tables[s * 8 + 4 + cell];
    }
    if (seen == 0) return;
    for (size_t s = 0; s < numSamples; ++s) {
      int t1[4], t2[4];
      std::copy(&tables[s * 8], &tables[s * 8 + 4], t1);
      std::copy(&tables[s * 8 + 4], &tables[s * 8 + 8], t2);
      addIfAbove(x, t1, 0);
      addIfAbove(y, t1, 2);
      // The limit applies to the confident reads alone, so a sample can count in y and be absent
      // from z.
      addIfAbove(z, t2, 2);
    }
  } else if (c.clips) {
    std::vector<int> tables(numSamples * 4, 0);
    std::vector<char> used(numSamples, 0);
    for (size_t i = 0; i < c.clips->size(); ++i) {
      const Read* read = (*c.clips)[i].read;
      int s = annot::sampleOf(read, numSamples);
      if (s < 0 || static_cast<size_t>(s) >= numSamples) continue;
      ++seen;
      used[s] = 1;
      double margin = 0;
      int a = annot::informativeAllele(c, i, &margin);
      // Allele 0 is REF and allele a is alleles[a - 1]; reads without an informative allele or
      // with a zero-length ALT are left out.
      if (a < 0 || (a > 0 && alleles[a - 1].length == 0)) continue;
      ++tables[s * 4 + (a == 0 ? 0 : 2) + ((read->flag & 0x10) ? 1 : 0)];
    }
    // A given site in a region without clips has the empty tables of one that none of its
    // region's clips reach, so that its record does not depend on where the region was cut.
    if (seen == 0 && !c.clips->empty()) return;
    for (size_t s = 0; s < numSamples; ++s) {
      int t[4];
      std::copy(&tables[s * 4], &tables[s * 4 + 4], t);
      addIfAbove(x, t, 0);
      addIfAbove(y, t, 2);
    }
  } else {
    const std::vector<std::string>& names = c.header->samples;
    for (size_t s = 0; s < numSamples && s < names.size(); ++s) {
      const char* name = names[s].c_str();
      const VariantContext::ValueList& sb = record.getFormat(name, "SB");
      // Only samples that have likelihoods add their table, but the SB value is removed from every
      // sample visited.
      if (!(*c.gls)[s].log10Likelihoods.empty() && !sb.empty()) {
        int t[4] = {0, 0, 0, 0};
        // The merged value is one comma-separated text or four separate values.
        int k = 0;
        // k runs on across the texts, so "10,2,3,0" and the four values "10", "2", "3", "0" fill
        // the same cells. Cells without a value stay 0.
        for (const std::string& v : sb) {
          const char* p = v.c_str();
          while (k < 4 && *p) {
            char* endp = nullptr;
            t[k++] = static_cast<int>(std::strtol(p, &endp, 10));
            if (endp == p) break;
            p = *endp == ',' ? endp + 1 : endp;
          }
        }
        addIfAbove(x, t, 0);
        addIfAbove(y, t, 2);
        ++seen;
      }
      record.removeFormat(name, "SB");
    }
    if (seen == 0) return;
  }
  double p = fisherExactTest(y);
  // The larger p-value wins, so bias must show in both the full and the confident table to give a
  // high FS.
  if (withZ) p = std::max(p, fisherExactTest(z));
  // A p-value of 0.01 gives 20. The clamp keeps rounding slightly above 1 from giving a negative
  // score, and p = 1 from printing as -0.000.
  double fs = std::max(0.0, -10 * std::log10(p));
  addInfo(record, "FS", "%.3f", fs);
  addInfo(record, "SOR", "%.3f", strandOddsRatio(x));
}
