// The read tests that treat tumour and normal differently, the choice of one read per
// overlapping mate pair at a site, and the known-site look-ups (dbSNP ID, germline risk).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/onco/Onco2Algo/dozoengine.h"
#include "readdata/read.h"
#include "readdata/vcfrecord.h"

namespace {

// Decides which clipped reads may speak at a site and what the known-site files say about it.
// filterReads runs before the pair HMM and isPoorlyModelled judges the likelihood rows that come
// out of it. call_region_removeOverlap works later, site by site, on the engine's siteLikelihoods,
// so readLikelihoodsPerAllele must have filled them for the same position and clips. The look-ups
// share knownRecords as a scratch list and clear it before each query.
constexpr uint32_t kMinClipLength = 30;

// Best and second-best column of a row: strictly greater values take the lead.
void strictBestTwo(const double* row, int n, int& best, int& second) {
  best = second = -1;
  for (int i = 0; i < n; ++i) {
    // A tie leaves the earlier column in the lead: {-3, -3, -5} gives best 0 and second 1. With a
    // single column second stays -1, which callers must test before indexing.
    if (best < 0 || row[i] > row[best]) {
      second = best;
      best = i;
    } else if (second < 0 || row[i] > row[second]) {
      second = i;
    }
  }
}

// An allele text of a known-site record: a symbolic allele becomes its one-byte code.
Allele knownAllele(const char* text, int32_t n) {
  if (n >= 3 && text[0] == '<' && text[n - 1] == '>') return Allele(VariantContext::symbolicAllele(text, n), 1);
  return Allele(text, n);
}

}  // namespace

void DOzoduduvodu::Engine::filterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                       std::vector<uint32_t>& clipstatus, std::vector<double>& likelihoods) const {
  const size_t H = haplotypes.size();
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& c = clips[i];
    const bool longEnough = c.readEnd - c.readStart >= kMinClipLength;
    bool pass;
    // Normal clips need only the length; tumour clips must also reach min_mapq and must not carry
    // the flag for a mate on another contig.
    if (isNormal(c.read)) {
      pass = longEnough;
    } else {
      pass = longEnough && c.read->mapq >= min_mapq && !(c.read->readClass & kReadClassMateOtherContig);
    }
    if (pass) {
      clipstatus[i] |= CLIP_PASS_BASE_FILTER;
    } else {
      // NaN in column 0 marks the whole row as unused, and later steps test that column alone.
      // This needs at least one haplotype, which pairhmm ensures by returning early.
      likelihoods[i * H] = std::numeric_limits<double>::quiet_NaN();
    }
  }
}

bool DOzoduduvodu::Engine::isPoorlyModelled(const ReadClip& clip, const double* row, int n) const {
  if (n < 1) return true;
  const double len = static_cast<double>(clip.readEnd - clip.readStart);
  // One error is allowed per 50 bases, rounded up and capped, and each is worth 4 units of
  // likelihood. A clip of 120 bases gives ceil(2.4) = 3 and a floor of -12, if max_error_per_read
  // is at least 3. A single haplotype at or above the floor is enough to keep the read.
  const double maxErrors = std::min(std::ceil(0.02 * len), max_error_per_read);
  const double floor = -4 * maxErrors;
  for (int i = 0; i < n; ++i) {
    if (row[i] >= floor) return false;
  }
  return true;
}

void DOzoduduvodu::Engine::call_region_removeOverlap(uint32_t p, const std::vector<ReadClip>& clips, int32_t debug,
                                                     std::vector<int>& mate, std::vector<uint32_t>& clipstatus) {
  const size_t n = clips.size();
  const int cols = static_cast<int>(siteAlleles.size()) + 1;
  for (size_t i = 0; i < n; ++i) {
    // Only links to an earlier clip survive, so the later mate of a pair does the comparison once
    // the earlier one has been visited.
    if (mate[i] >= static_cast<int>(i)) mate[i] = -1;
  }
  auto covers = [p](const ReadClip& c) { return p >= c.refStart && p < c.refEnd; };
  for (size_t i = 0; i < n; ++i) {
    if (!(clipstatus[i] & CLIP_PASS_CONTAMINATION)) continue;
    const double* ri = siteLikelihoods.data() + i * cols;
    if (std::isnan(ri[0])) throw std::logic_error("!std::isnan(*t)");
    clipstatus[i] |= CLIP_ALLELE_PASS_OVERLAP;
    if (mate[i] < 0) {
      // The link to itself marks this clip as visited and kept. For mates 2 and 5, clip 2 sets
      // mate[2] = 2, and clip 5 then finds k = 2 through it; had clip 2 been skipped, mate[2]
      // would still be -1 and clip 5 would stay unopposed.
      mate[i] = static_cast<int>(i);
      continue;
    }
    const int j = mate[i];
    if (mate[j] < 0) {
      mate[j] = static_cast<int>(i);
      continue;
    }
    const int k = mate[j];
    if (!(clipstatus[k] & CLIP_PASS_CONTAMINATION) || !covers(clips[i]) || !covers(clips[k])) continue;
    const double* rk = siteLikelihoods.data() + static_cast<size_t>(k) * cols;
    int bi, si, bk, sk;
    strictBestTwo(ri, cols, bi, si);
    strictBestTwo(rk, cols, bk, sk);
    // If either mate cannot separate its two best alleles by more than 0.001, the mate with the
    // lower best likelihood is dropped, and on a tie the earlier one.
    const bool undecided = (si >= 0 && ri[bi] - ri[si] <= 0.001) || (sk >= 0 && rk[bk] - rk[sk] <= 0.001);
    uint32_t& loserI = clipstatus[i];
    uint32_t& loserK = clipstatus[k];
    if (cols > 1 && undecided) {
      (rk[bk] > ri[bi] ? loserI : loserK) &= ~CLIP_ALLELE_PASS_OVERLAP;
    } else if (bi != bk) {
      // Mates that favour different alleles cancel out in the tumour. In the normal one stays: the
      // earlier mate if it favours an alternate, otherwise the later one, so support for an
      // alternate is kept.
      if (isTumor(clips[i].read)) {
        loserI &= ~CLIP_ALLELE_PASS_OVERLAP;
        loserK &= ~CLIP_ALLELE_PASS_OVERLAP;
      } else {
        (bk != 0 ? loserI : loserK) &= ~CLIP_ALLELE_PASS_OVERLAP;
      }
    } else {
      (rk[bi] > ri[bi] ? loserI : loserK) &= ~CLIP_ALLELE_PASS_OVERLAP;
    }
  }
  // Restores the links in both directions, since the same vector serves the next site. With
  // mate[5] = 2, clip 2 points to 5 again.
  for (size_t i = 0; i < n; ++i) {
    if (mate[i] >= 0) mate[mate[i]] = static_cast<int>(i);
  }
  if (debug & 0x100) {
    for (int pass = 0; pass < 2; ++pass) {
      fprintf(stderr, pass == 0 ? "tumor read filtered by overlapping reads\n"
                                : "normal read filtered by overlapping reads\n");
      for (size_t i = 0; i < n; ++i) {
        if (isTumor(clips[i].read) != (pass == 0)) continue;
        if (!(clipstatus[i] & CLIP_PASS_CONTAMINATION) || (clipstatus[i] & CLIP_ALLELE_PASS_OVERLAP)) continue;
        const ReadClip& c = clips[i];
        fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", c.read->name, c.refStart + 1, static_cast<int>(c.readEnd - c.readStart),
                c.read->cigarString().c_str(), isNormal(c.read) ? 'N' : 'T');
      }
    }
  }
}

void DOzoduduvodu::Engine::addDbsnpId(uint32_t p, VariantContext& record, const Allele& ref, const Allele& alt) {
  if (!dbsnp) return;
  knownRecords.clear();
  dbsnp->getRecords(p, p + 1, knownRecords);
  for (const VCFCache::Record* rec : knownRecords) {
    // Stopping here relies on records arriving in order of start; those that begin before p and
    // merely reach over it are skipped.
    if (rec->start > p) return;
    if (rec->start < p) continue;
    const char* refText = rec->line + rec->offsets[VCFCache::Record::kRef];
    if (!(knownAllele(refText, static_cast<int32_t>(strlen(refText))) == ref)) continue;
    const char* text = rec->line + rec->offsets[VCFCache::Record::kAlt];
    for (;;) {
      const char* comma = strchr(text, ',');
      const int32_t len = static_cast<int32_t>(comma ? comma - text : strlen(text));
      if (knownAllele(text, len) == alt) {
        record.id = rec->line + rec->offsets[VCFCache::Record::kId];
        record.setInfoFlag("DB", true);
        return;
      }
      if (!comma) break;
      text = comma + 1;
    }
  }
}

bool DOzoduduvodu::Engine::isGermlineAtRisk(uint32_t p, int32_t debug) {
  if (!dbsnp) return false;
  auto startsAt = [&](VCFCache& reader) {
    knownRecords.clear();
    reader.getRecords(p, p + 1, knownRecords);
    for (const VCFCache::Record* r : knownRecords) {
      // Position alone counts here: alleles are not compared, and a record that only spans p is no
      // match.
      if (r->start == p) return true;
    }
    return false;
  };
  const bool known = startsAt(*dbsnp);
  bool inCosmic = false;
  for (auto& r : cosmic) inCosmic = inCosmic || startsAt(*r);
  const bool risk = known && !inCosmic;
  if (debug & 0x100) {
    fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", known ? 't' : 'f', inCosmic ? 't' : 'f', risk ? 't' : 'f');
  }
  return risk;
}
