// VariantCallAlgo::Engine: one VCF record per called site, the gVCF reference blocks between
// them, and the shard's temporary part with its edge blocks.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/vcall/annotators.h"
#include "algo/vcall/variantcallalgo.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "readdata/fastareader.h"
#include "readdata/intervallist.h"
#include "readdata/iohandle.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace {

// Start value that marks firstBlock as not yet decided; firstBlockUnset() tests for it.
constexpr uint32_t kUnset = UINT32_MAX;
// A read counts for an allele only with this lead (log10) over the next one.
constexpr double kAlleleMargin = 0.2;

// "./." for ploidy 2: one dot per chromosome.
std::string dottedGenotype(int ploidy) {
  // Builds "/./." for ploidy 2 and cuts the leading slash. The empty string of ploidy 0 is
  // returned as it stands, because substr(1) on it would throw.
  std::string gt;
  for (int i = 0; i < ploidy; ++i) gt += "/.";
  return gt.empty() ? gt : gt.substr(1);
}

// Upper case only: N, lower-case letters and the 0 from baseAtSite fail, so they add nothing to a
// DP that tests the base.
bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// The base the read shows at pos inside its fragment, or 0.
char baseAtSite(const Read* read, uint32_t pos) {
  int offset = readOffsetAtSite(*read, pos);
  if (offset < 0 || offset >= read->length) return 0;
  return read->bases()[offset];
}

}  // namespace

// header, annotators and gqBands point into the algorithm, which must therefore outlive the
// engine. The writer is a clone and the VCF caches are the engine's own, so engines can stand at
// different contigs and positions at the same time.
VariantCallAlgo::Engine::Engine(AlgoContext* c, VariantCallAlgo* a, bool siteResources)
    : Algo::Engine(c, a),
      header(&a->header),
      annotators(&a->annotators),
      output(a->output),
      callConf(a->callConf),
      emitConf(a->emitConf),
      emitMode(a->emitMode),
      writer(a->writer->clone()),
      gqBands(&a->gqBands),
      snpPriorCache(a->snpPriorCache),
      indelPriorCache(a->indelPriorCache) {
  // With siteResources false both caches stay null: fetchDbsnpRecords then leaves its list empty
  // and calcAlleleFrequency passes hasGiven as false.
  if (a->dbsnp && siteResources) dbsnp.reset(new VCFCache(*a->dbsnp));
  if (a->given && siteResources) given.reset(new VCFCache(*a->given));
  // The annotators are shared by every algorithm of the run, so a field that another caller
  // enabled (the VCF's FS next to a gVCF's SB) would reach this output too; the fields its
  // own header does not declare are taken off again.
  std::set<std::string> declared;
  auto info = header->entries.find("INFO");
  if (info != header->entries.end()) {
    for (const VCFHeader::Entry& e : info->second) declared.insert(e.id);
  }
  // Worked out once here; emitVariant erases these fields after the annotators have run. A header
  // without INFO entries puts every registered field on the list.
  for (const auto& kv : Annotator::registry()) {
    if (!declared.count(kv.first)) undeclaredFields.push_back(kv.first);
  }
}

VariantCallAlgo::Engine::~Engine() {}

bool VariantCallAlgo::Engine::firstBlockUnset() const { return firstBlock.start == kUnset; }

// Resets the state that belongs to one shard. An empty tempPath means that no part is open, so a
// shard that writes no record creates no file; end() tells the two cases apart by it.
void VariantCallAlgo::Engine::begin() {
  Algo::Engine::begin();
  tempPath.clear();  // opened by partOutput
  currentBlock.resetAt(0);
  firstBlock.resetAt(kUnset);
  if (dbsnp) dbsnp->setContig(ctx->shard.contig);
  if (given) given->setContig(ctx->shard.contig);
}

// Joins the engine's settings with those of the call. The counts go to the member alleleCounts,
// which emitVariant later hands to the annotators, so this has to run for a site before that site
// is emitted.
int VariantCallAlgo::Engine::calcAlleleFrequency(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                                                 double& qual, int mode, bool isSnp, double call, double emit,
                                                 bool qualOnlyForRecords) {
  AlleleFrequencyInput in;
  in.qualOnlyForRecords = qualOnlyForRecords;
  in.eachAlleleAlone = eachAlleleAlone;
  in.keepBestGenotypeAlleles = keepBestGenotypeAlleles;
  in.emitMode = mode;
  in.isSnp = isSnp;
  in.hasGiven = given != nullptr;
  in.callConf = call;
  in.emitConf = emit;
  return alleleFrequencyStep(alts, gls, in, snpPriorCache, indelPriorCache, alleleCounts, alleleCountScratch, qual);
}

void VariantCallAlgo::Engine::fillSiteRecord(const AnnotationContext& c, VariantContext& r) {
  r.chrom = ctx->shard.contig;
  r.pos = c.pos;
  // The end is exclusive: a REF of 3 bases at 100 gives 103.
  r.end = c.pos + static_cast<uint32_t>(c.ref->length);
  r.ref = *c.ref;
  r.alts.clear();
  for (const Allele& a : *c.alleles) {
    // A dropped ALT has length 0 but keeps its slot in the allele list, so that indexes into
    // likelihoods and counts stay right. It is left out of the written ALT column.
    if (a.length != 0) r.alts.push_back(a);
  }
  r.qual = c.qual;
}

// Picks the genotype with the smallest PL for each sample and writes GT, PL and GQ. It also fills
// calledCounts, gqMean and gqStdDev in the context. A sample that ends without a genotype gets its
// likelihoods cleared in the caller's list, and addDepthColumns then skips it.
void VariantCallAlgo::Engine::addGenotypeColumns(AnnotationContext& c, VariantContext& r) {
  const std::vector<std::string>& samples = header->samples;
  const std::vector<Allele>& alleles = *c.alleles;
  const int numAlts = static_cast<int>(alleles.size());
  const bool hasReads = c.pileup != nullptr || c.clips != nullptr;
  c.calledCounts.resize(samples.size());
  double gqSum = 0, gqSquares = 0;
  int gqCount = 0;
  std::vector<int> pls;
  for (size_t s = 0; s < samples.size() && s < c.gls->size(); ++s) {
    GenotypeLikelihoods& g = (*c.gls)[s];
    const char* name = samples[s].c_str();
    if (g.log10Likelihoods.empty()) {
      std::string gt;
      // Without likelihoods the genotype can come from allele counts that were handed in, one per
      // allele with REF first. Any other size leaves the genotype dotted.
      if (static_cast<int>(g.givenCounts.size()) == numAlts + 1) {
        bool expressible = true;
        int number = 0;
        for (int a = 0; a <= numAlts && expressible; ++a) {
          if (a > 0 && alleles[a - 1].length == 0) {
            // Dropped alleles get no number, so later ones move up: counts 1,0,1 with the first
            // ALT dropped give "0/1". A copy of a dropped allele cannot be written, and the whole
            // genotype becomes dots.
            expressible = g.givenCounts[a] == 0;
            continue;
          }
          for (int k = 0; k < g.givenCounts[a]; ++k) gt += (gt.empty() ? "" : "/") + std::to_string(number);
          ++number;
        }
        if (!expressible) gt.clear();
      }
      if (gt.empty()) {
        r.addFormat(name, "GT", "%s", dottedGenotype(g.ploidy).c_str());
        continue;
      }
      c.calledCounts[s].assign(g.givenCounts.begin(), g.givenCounts.end());
      r.addFormat(name, "GT", "%s", gt.c_str());
      if (c.variantTypeBits && g.givenGQ >= 0) {
        r.addFormatInt(name, "GQ", g.givenGQ);
        gqSum += g.givenGQ;
        gqSquares += static_cast<double>(g.givenGQ) * g.givenGQ;
        ++gqCount;
      }
      continue;
    }
    const int size = static_cast<int>(g.log10Likelihoods.size());
    // A site without ALT entries has the one all-REF genotype.
    GenotypeIndex gi(numAlts > 0 ? numAlts : 1, g.ploidy);
    int best = INT_MAX, second = INT_MAX, scored = 0;
    int64_t sum = 0;
    std::vector<int>& called = c.calledCounts[s];
    pls.clear();
    for (; gi.index >= 0 && gi.index < size; gi.next()) {
      bool dropped = false;
      // A genotype that carries a dropped allele has no place in the record, so it is neither
      // scored nor listed in PL.
      for (int a = 1; a <= numAlts; ++a) dropped |= gi.counts[a] > 0 && alleles[a - 1].length == 0;
      if (dropped) continue;
      int pl = static_cast<int>(std::lround(-10.0 * g.log10Likelihoods[gi.index]));
      // The strict comparison keeps the first of equally good genotypes. The next equal one then
      // lands in second, which is how a tie shows up as second == best.
      if (pl < best) {
        second = best;
        best = pl;
        called.assign(gi.counts.begin(), gi.counts.begin() + numAlts + 1);
      } else if (pl < second) {
        second = pl;
      }
      pls.push_back(pl);
      sum += pl;
      ++scored;
    }
    // If genotypes were skipped, the best remaining PL may lie above 0 and the raw sum says
    // nothing. Taking best off each term helps: kept PLs 20,20,20 give 60 - 60 = 0, which means no
    // information.
    if (scored < size) sum -= static_cast<int64_t>(scored) * best;
    if (sum <= 0 && c.variantTypeBits) {
      // No information: the sample counts as without data from here on.
      g.log10Likelihoods.clear();
      called.clear();
      r.addFormat(name, "GT", "%s", dottedGenotype(g.ploidy).c_str());
      continue;
    }
    // Long PL lists are left out unless the sample is diploid and has reads. In joint genotyping,
    // 13 diploid alleles give 91 genotypes and are listed, while 14 give 105 and are not.
    if (c.variantTypeBits && sum > 0 && (scored <= 100 || (g.ploidy == 2 && hasReads))) {
      for (int pl : pls) r.addFormatInt(name, "PL", pl - best);
    }
    // The PL values are already in the record at this point, so a tied sample keeps them next to
    // its dotted GT.
    if (noCallOnTies && second == best) {
      // The data cannot tell the best genotype from another: no genotype is claimed.
      tiesNoCalled = true;
      g.log10Likelihoods.clear();
      called.clear();
      r.addFormat(name, "GT", "%s", dottedGenotype(g.ploidy).c_str());
      continue;
    }
    std::string gt;
    int number = 0;
    for (int a = 0; a <= numAlts && a < static_cast<int>(called.size()); ++a) {
      // The numbering has to match the ALT column, which leaves out dropped alleles as well.
      if (a > 0 && alleles[a - 1].length == 0) continue;
      for (int k = 0; k < called[a]; ++k) {
        if (!gt.empty()) gt += '/';
        gt += std::to_string(number);
      }
      ++number;
    }
    r.addFormat(name, "GT", "%s", gt.c_str());
    if (c.variantTypeBits) {
      double gq = static_cast<double>(second) - best;
      // The cap applies to the written GQ only. A gap of 120 is written as 99 but enters the mean
      // and the deviation as 120.
      r.addFormatInt(name, "GQ", gq < 99 ? static_cast<int>(gq) : 99);
      gqSum += gq;
      gqSquares += gq * gq;
      ++gqCount;
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  c.gqMean = gqCount > 0 ? gqSum / gqCount : nan;
  // Sample deviation from running sums. GQs 20 and 40 have sum 60, squares 2000 and mean 30: (2000
  // - 30 * 60) / 1 = 200, and the root is about 14.1. Fewer than two values give NaN.
  c.gqStdDev = gqCount > 1 ? std::sqrt((gqSquares - c.gqMean * gqSum) / (gqCount - 1)) : nan;
  // Has to follow the loop, since it relies on the cleared likelihoods and on calledCounts.
  addDepthColumns(c, r);
}

// Takes AD, DP and SB from one of two sources: the clips with their likelihood rows if there are
// clips, otherwise the bases of the pileup. With neither, no depth is written and just PGT may
// change.
void VariantCallAlgo::Engine::addDepthColumns(AnnotationContext& c, VariantContext& r) {
  const std::vector<std::string>& samples = header->samples;
  const std::vector<Allele>& alleles = *c.alleles;
  const size_t numAlts = alleles.size();
  const size_t width = numAlts + 1;
  std::vector<int> ad(width);
  for (size_t s = 0; s < samples.size() && s < c.gls->size(); ++s) {
    GenotypeLikelihoods& g = (*c.gls)[s];
    if (g.log10Likelihoods.empty()) continue;
    const char* name = samples[s].c_str();
    std::fill(ad.begin(), ad.end(), 0);
    int dp = 0;
    int sb[4] = {0, 0, 0, 0};
    bool withSB = false;
    if (c.clips) {
      // For a ploidy other than 2 with a pileup, DP counts the reads that show A, C, G or T at the
      // site, and SB is not written. AD still comes from the likelihoods.
      const bool baseDepth = c.pileup && g.ploidy != 2;
      withSB = !baseDepth && emitMode == kEmitGVCF;
      for (size_t i = 0; i < c.clips->size(); ++i) {
        const ReadClip& clip = (*c.clips)[i];
        if (annot::sampleOf(clip.read, samples.size()) != static_cast<int>(s)) continue;
        // Row i belongs to clip i and holds one value per allele slot, REF first and dropped
        // alleles included.
        const double* row = c.readLikelihoods ? c.readLikelihoods + i * width : nullptr;
        double margin = 0;
        int a = row ? bestPresentAlleleOfRead(alleles, row, &margin) : -1;
        bool counted = a >= 0 && margin > kAlleleMargin;
        if (counted) ++ad[a];
        if (baseDepth) {
          if (isACGT(baseAtSite(clip.read, c.pos))) ++dp;
          continue;
        }
        // With a pileup each clip of the sample counts towards DP, even one that favours no allele
        // clearly. Without it DP holds just the reads counted in AD.
        if (c.pileup || counted) ++dp;
        if (withSB && counted) {
          // This second choice may fall on a dropped allele, hence the length test below. Such a
          // read is missing from SB although it was counted in AD.
          int b = bestAlleleOfRead(alleles, row, &margin);
          if (b >= 0 && margin > kAlleleMargin) {
            bool reverse = (clip.read->flag & 0x10) != 0;
            if (b == 0) {
              // Order of the four counts: REF forward, REF reverse, ALT forward, ALT reverse. All
              // present ALTs share the last two.
              ++sb[reverse ? 1 : 0];
            } else if (alleles[b - 1].length != 0) {
              ++sb[reverse ? 3 : 2];
            }
          }
        }
      }
    } else if (c.pileup) {
      // Allele positions by first base; a later allele with the same first base wins.
      int byBase[256];
      std::fill(byBase, byBase + 256, -1);
      byBase[static_cast<unsigned char>(c.ref->bases[0])] = 0;
      for (size_t a = 0; a < numAlts; ++a) {
        if (alleles[a].length > 0) byBase[static_cast<unsigned char>(alleles[a].bases[0])] = static_cast<int>(a) + 1;
      }
      for (const Read* read : *c.pileup) {
        // Relies on the pileup being sorted by start: no later read can reach the site.
        if (read->pos > c.pos) break;
        if (read->end <= c.pos || annot::sampleOf(read, samples.size()) != static_cast<int>(s)) continue;
        char base = baseAtSite(read, c.pos);
        if (!base) continue;
        int a = byBase[static_cast<unsigned char>(base)];
        // A base that fits no allele adds to DP alone: with REF A and ALT G, a read showing T
        // raises DP and leaves AD as it is.
        if (a >= 0) ++ad[a];
        if (isACGT(base)) ++dp;
      }
    } else {
      // Joint genotyping: no reads; a phased homozygous-ALT call reads as such.
      const std::vector<int>& called = c.calledCounts[s];
      if (g.ploidy == 2 && !called.empty() && called[0] == 0 && !r.getFormat(name, "PGT").empty()) {
        for (size_t a = 1; a < called.size(); ++a) {
          if (called[a] == 2 && alleles[a - 1].length != 0) {
            // Removed first so that the new value replaces the old one; addFormat on a present key
            // is how lists such as PL grow.
            r.removeFormat(name, "PGT");
            r.addFormat(name, "PGT", "%s", "1|1");
            break;
          }
        }
      }
      continue;
    }
    if (c.variantTypeBits) {
      for (size_t a = 0; a < width; ++a) {
        if (a == 0 || alleles[a - 1].length != 0) r.addFormatInt(name, "AD", ad[a]);
      }
    }
    r.addFormatInt(name, "DP", dp);
    if (withSB) {
      for (int v : sb) r.addFormatInt(name, "SB", v);
    }
  }
}

// Loads the known records that addDbsnpId searches, so it has to run before emitVariant for sites
// in this window. The list is cleared first, and without dbsnp it stays empty.
void VariantCallAlgo::Engine::fetchDbsnpRecords(uint32_t start, uint32_t end) {
  dbsnpRecords.clear();
  if (!dbsnp) return;
  PROFILE_SCOPE("fetch_db");
  dbsnp->advance(start, end);
  dbsnp->getRecords(start, end, dbsnpRecords);
}

// Sets ID and DB from the first known record with the same start and REF and at least one shared
// ALT. Records that lie before pos are nulled for good, so sites must come in ascending order
// within one fetched window.
void VariantCallAlgo::Engine::addDbsnpId(uint32_t pos, const Allele& ref, const std::vector<Allele>& alleles) {
  for (const VCFCache::Record*& rec : dbsnpRecords) {
    if (!rec) continue;
    if (rec->start > pos) return;
    if (rec->start < pos) {
      rec = nullptr;
      continue;
    }
    const char* refText = rec->line + rec->offsets[VCFCache::Record::kRef];
    if (Allele(refText) != ref) continue;
    const char* alt = rec->line + rec->offsets[VCFCache::Record::kAlt];
    while (*alt) {
      const char* comma = strchr(alt, ',');
      // Length of one entry of the comma-separated list: "AT,G" is tried as "AT" and then as "G".
      // Empty entries are passed over.
      int32_t len = static_cast<int32_t>(comma ? comma - alt : strlen(alt));
      if (len > 0) {
        Allele candidate(alt, len);
        for (const Allele& a : alleles) {
          if (a.length != 0 && a == candidate) {
            record.id = rec->line + rec->offsets[VCFCache::Record::kId];
            record.setInfoFlag("DB", true);
            return;
          }
        }
      }
      if (!comma) break;
      alt = comma + 1;
    }
  }
}

// Fills, annotates and writes the record of one site. The order matters: the genotype step fills
// calledCounts and the GQ figures and may clear likelihoods in gls, and the annotators get the
// context after that.
void VariantCallAlgo::Engine::emitVariant(uint32_t pos, const Allele& ref, std::vector<Allele>& alleles,
                                          std::vector<GenotypeLikelihoods>* gls, std::list<Read*>* pileup,
                                          std::vector<ReadClip>* clips, const double* readLikelihoods, double qual) {
  static ProfileCounter* annotateCounter = getProfileCounter("annotate");
  AnnotationContext c(pos, &ref, &alleles, gls, pileup, clips, readLikelihoods, &alleleCounts, emitMode, header, ctx,
                      qual);
  {
    ProfileScope scope(annotateCounter);
    fillSiteRecord(c, record);
    tiesNoCalled = false;
    addGenotypeColumns(c, record);
    if (tiesNoCalled) {
      // The most likely allele counts are told over the samples that AN counts: a sample left
      // without a genotype no longer adds its share.
      maximumLikelihoodCounts(static_cast<int>(alleles.size()), *gls, recountedCounts, alleleCountScratch);
      alleleCounts.mleCounts = recountedCounts.mleCounts;
    }
    for (const Annotator* a : *annotators) a->annotate(record, c);
    for (const std::string& id : undeclaredFields) record.info.erase(id);
  }
  // A site can be emitted below the calling threshold: with callConf 30 and qual 12 it is written,
  // but marked.
  if (callConf > qual) record.addFilter("LowQual");
  if (!dbsnpRecords.empty()) addDbsnpId(pos, ref, alleles);

  writeBetweenBlocks(record);
  // record is a member reused from site to site, and fillSiteRecord resets just the site columns,
  // so leftover INFO or FORMAT values would reach the next record.
  record.clear();
}

// Ends the reference block in front of a record. If the shard has had no block so far, firstBlock
// becomes an empty one at pos; later blocks are then written at once and no longer held back.
void VariantCallAlgo::Engine::closeBlockBefore(uint32_t pos) {
  if (!currentBlock.empty()) {
    flushGQBlock();
  } else if (firstBlockUnset()) {
    firstBlock.resetAt(pos);
  }
}

void VariantCallAlgo::Engine::writeBetweenBlocks(VariantContext& r) {
  closeBlockBefore(r.pos);
  flush(r);
  // The next block may not overlap the record: after a deletion over 100 to 103, a reference
  // stretch from 101 is taken up at 103.
  currentBlock.resetAt(r.end);
}

// The same steps as writeBetweenBlocks for a record that is already text. The caller's pos and end
// must match the line, as they drive both the index guard and the start of the next block.
void VariantCallAlgo::Engine::writeFormatted(uint32_t pos, uint32_t end, const char* line, size_t length) {
  closeBlockBefore(pos);
  IOHandle* out = partOutput();
  {
    VCFWriter::RecordGuard guard(writer.get(), pos, end);
    out->write(line, length);
  }
  checkWritten(out);
  currentBlock.resetAt(end);
}

// Adds positions one by one to the open block and starts a new block when the GQ leaves the
// current band. lik holds ploidy + 1 values per position, back to back.
void VariantCallAlgo::Engine::addReferenceBlock(uint32_t start, uint32_t end, const char* refBases, const int* depths,
                                                const double* lik, int ploidy) {
  const uint32_t first = continueBlock(start, end);
  if (first >= end) return;
  const uint32_t skip = first - start;
  refBases += skip;
  depths += skip;
  // Positions the block already covers are passed over in all three inputs: 3 skipped positions at
  // ploidy 2 move lik by 9 values.
  lik += static_cast<size_t>(skip) * (ploidy + 1);
  start = first;
  GQBlock& b = currentBlock;
  const int n = ploidy + 1;
  for (uint32_t p = start; p < end; ++p, lik += n, ++refBases, ++depths) {
    double best = -std::numeric_limits<double>::infinity(), second = best;
    for (int i = 0; i < n; ++i) {
      if (lik[i] > best) {
        second = best;
        best = lik[i];
      } else if (lik[i] > second) {
        second = lik[i];
      }
    }
    double raw = -10.0 * (second - best);
    // The gap to the second best is cut, not rounded: 25.7 becomes 25. Testing against 99 first
    // also keeps an infinite gap away from the cast.
    int gq = raw < 99 ? static_cast<int>(std::trunc(raw)) : 99;
    if (gq < b.bandLow || gq >= b.bandHigh) startBand(p, gq);
    b.gqs.push_back(gq);
    b.depths.push_back(*depths);
    if (b.minPL.empty()) b.minPL.assign(n, INT_MAX);
    for (int i = 0; i < n && i < static_cast<int>(b.minPL.size()); ++i) {
      // Never negative (best is the largest), so adding a half rounds it as lround would.
      int pl = static_cast<int>(-10.0 * (lik[i] - best) + 0.5);
      // The minimum is kept per genotype: positions with PLs 0,30,300 and 0,27,400 leave 0,27,300.
      if (pl < b.minPL[i]) b.minPL[i] = pl;
    }
    b.refBases.push_back(*refBases);
  }
  b.end = end;
}

// Returns the first position still to be added, or end if there is none. With a block that ends at
// 200, the stretch 190-250 yields 200, 150-200 yields 200 and adds nothing, and 210-250 closes the
// block and yields 210.
uint32_t VariantCallAlgo::Engine::continueBlock(uint32_t start, uint32_t end) {
  GQBlock& b = currentBlock;
  if (b.end < b.start) b.end = b.start;
  if (end <= b.end) return end;
  if (start > b.end) {
    if (!b.empty()) flushGQBlock();
    b.start = b.end = start;
  }
  return std::max(start, b.end);
}

void VariantCallAlgo::Engine::startBand(uint32_t p, int gq) {
  GQBlock& b = currentBlock;
  // addReferenceBlock moves the end only after its loop, so the true end has to be set before the
  // block is flushed.
  b.end = p;
  if (!b.empty()) flushGQBlock();
  const std::vector<int>& bands = *gqBands;
  size_t k = 0;
  while (k < bands.size() && bands[k] <= gq) ++k;
  // The band is half-open and needs gqBands in ascending order. With bands 20 and 60, GQ 25 gives
  // 20 to 60, GQ 5 gives 0 to 20, and GQ 70 has no upper limit.
  b.bandHigh = k < bands.size() ? bands[k] : INT_MAX;
  b.bandLow = k > 0 ? bands[k - 1] : 0;
  b.start = b.end = p;
}

// A contig that the index does not know has length 0.
uint32_t VariantCallAlgo::Engine::referenceLength() const {
  const FastaIndex* index = ctx->reference->getIndex();
  auto entry = index->entries.find(ctx->shard.contig);
  return entry == index->entries.end() ? 0 : entry->second.length;
}

char VariantCallAlgo::Engine::referenceBase(uint32_t pos) const {
  char base;
  if (ctx->reference->fetch(ctx->shard.contig, pos, pos + 1, &base) != 1) {
    throw std::runtime_error(ctx->reference->getPath() + ": failed to read the reference bases at " +
                             ctx->shard.contig + ":" + std::to_string(pos + 1));
  }
  return base;
}

void VariantCallAlgo::Engine::addUncoveredReferenceBlock(uint32_t start, uint32_t end, int ploidy) {
  // The same steps as addReferenceBlock, for a stretch of equal positions.
  start = continueBlock(start, end);
  if (start >= end) return;
  GQBlock& b = currentBlock;
  if (0 < b.bandLow || 0 >= b.bandHigh) startBand(start, 0);
  const uint32_t count = end - start;
  b.gqs.append(0, count);
  b.depths.append(0, count);
  const int n = ploidy + 1;
  if (b.minPL.empty()) b.minPL.assign(n, INT_MAX);
  // Without reads all genotypes are equally likely, and as PLs here are not negative, the minimum
  // drops to 0.
  for (int i = 0; i < n && i < static_cast<int>(b.minPL.size()); ++i) b.minPL[i] = std::min(b.minPL[i], 0);
  uint32_t notKept = count;
  if (b.refBases.empty()) {
    // The block's record shows its first base.
    b.refBases.push_back(referenceBase(start));
    --notKept;
  }
  // Placeholders keep refBases at one entry per position without reading the reference for the
  // whole stretch.
  b.refBases.append(GQBlock::kBaseNotKept, notKept);
  b.end = end;
}

// Writes the open block, except for the shard's first one, which goes to firstBlock. Either way
// the current block is emptied.
void VariantCallAlgo::Engine::flushGQBlock() {
  if (firstBlockUnset()) {
    // Held back: the merge joins it with the previous shard's last block.
    firstBlock = currentBlock;
  } else {
    const char* sample = header->samples.empty() ? "" : header->samples[0].c_str();
    VariantContext blockRecord(currentBlock, ctx->shard.contig, sample);
    flush(blockRecord);
  }
  currentBlock.reset();
}

// Opens the part on first use. Callers fetch the output through here before they create a
// RecordGuard, because the guard needs an open writer.
IOHandle* VariantCallAlgo::Engine::partOutput() {
  if (tempPath.empty()) {
    tempPath = shardFileName(output);
    writer->open(tempPath);
    writer->beginContig(ctx->shard.contig);
  }
  return writer->getOutput();
}

void VariantCallAlgo::Engine::flush(VariantContext& r) {
  IOHandle* out = partOutput();
  {
    VCFWriter::RecordGuard guard(writer.get(), r.pos, r.end);
    r.write(out, header->samples);
  }
  checkWritten(out);
}

void VariantCallAlgo::Engine::checkWritten(IOHandle* out) {
  if (out->error()) {
    throw std::runtime_error(algo->name + ": failed to write to temp file " + runoutputs::finalName(tempPath) + ", " +
                             out->errorString());
  }
}

Algo::Result* VariantCallAlgo::Engine::end() {
  const Shard& shard = ctx->shard;
  // The last block normally stays open so that it can be joined with the next shard. At the end of
  // the region nothing follows, so it is closed here.
  if (!currentBlock.empty() && shard.region && shard.end == shard.region->end) flushGQBlock();
  if (firstBlockUnset()) {
    if (currentBlock.empty()) currentBlock.resetAt(shard.end);
    // One block may span the whole shard. It is then handed over as last, with an empty first at
    // its start: for shard 1000-2000, first is empty at 1000 and last covers 1000-2000.
    firstBlock.resetAt(currentBlock.start);
  }
  std::unique_ptr<Result> result(new Result);
  result->tempPath = tempPath;
  result->givenSkipped = givenSkipped;
  givenSkipped = 0;
  std::swap(result->first, firstBlock);
  std::swap(result->last, currentBlock);
  firstBlock.resetAt(kUnset);
  currentBlock.resetAt(0);
  if (tempPath.empty()) {
    // The writer was not opened for this shard, so there is nothing to close.
    writer->endEmptyContig(shard.contig, result.get());
    return result.release();
  }
  writer->endContig(result.get());
  try {
    writer->close();
  } catch (const std::runtime_error& e) {
    // Buffered bytes of the part reach the file only here.
    fprintf(stderr, "%s\n", e.what());
    throw std::runtime_error(algo->name + ": failed to write to temp file " + runoutputs::finalName(tempPath));
  }
  return result.release();
}
