// Pieces of the per-site calling step that DOzoduduvodu and DOzoduduvoduNovo share: the
// haplotypes as alleles, a record's alleles, the clips its annotations read, and the panel of
// normals.
#include "algo/onco/Onco2Algo/dozoengine.h"
#include "readdata/read.h"
#include "readdata/vcfrecord.h"

void DOzoduduvodu::Engine::haplotypeAllelesOf(const std::vector<Haplotype*>& haplotypes, std::vector<Allele>& out) {
  out.clear();
  for (const Haplotype* h : haplotypes) {
    Allele a(h->bases, static_cast<int32_t>(h->length));
    a.tag = h->isReference ? 1 : 0;
    out.push_back(a);
  }
}

void DOzoduduvodu::Engine::setRecordAlleles(VariantContext& record, uint32_t p, size_t alt) const {
  const Allele& a = siteAlleles[alt];
  const std::pair<Allele, Allele>& event = siteEvents[alt];
  record.chrom = ctx->shard.contig;
  record.pos = p;
  record.end = p + static_cast<uint32_t>(event.first.length);
  // tag counts the reference bases appended to reach the site's longest REF.
  const int32_t k = a.tag;
  if (k > 0) {
    record.ref = Allele(locusRef.bases, locusRef.length - k);
    record.alts.push_back(Allele(a.bases, a.length - k));
  } else {
    record.ref = event.first;
    record.alts.push_back(event.second);
  }
}

void DOzoduduvodu::Engine::markAnnotationClips(const VariantContext& record, const std::vector<ReadClip>& clips,
                                               std::vector<uint32_t>& clipstatus) {
  for (size_t i = 0; i < clips.size(); ++i) {
    // Several records of one site each choose their own clips.
    clipstatus[i] &= ~CLIP_ANNOTATE;
    const uint32_t s = clipstatus[i];
    if (!(s & CLIP_COVERS_LOCUS)) continue;
    if ((s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_WELL_MODELED)) continue;
    const Read* r = clips[i].read;
    if (r->pos < record.end && r->end > record.pos) clipstatus[i] |= CLIP_ANNOTATE;
  }
}

bool DOzoduduvodu::Engine::inPanelOfNormals(uint32_t p) {
  bool inPanel = false;
  for (auto& reader : pon) {
    knownRecords.clear();
    reader->getRecords(p, p + 1, knownRecords);
    inPanel = inPanel || !knownRecords.empty();
  }
  return inPanel;
}
