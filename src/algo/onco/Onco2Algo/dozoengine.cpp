// The engine's construction, shard life cycle, activity and region flow.
#include "algo/onco/Onco2Algo/dozoengine.h"

#include "algo/vcall/haplotyperrealign.h"
#include "readdata/contig.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

DOzoduduvodu::Engine::Engine(AlgoContext* c, DOzoduduvodu* a)
    : VariantCallAlgo::Engine(c, a),
      DOzoduduvodu::Param(a->param),
      dozo(a),
      activityProfile(50, 17.0, 1e-5),
      pairHMM(a->pairHMM.get()),
      tumorIndex(a->tumorIndex),
      normalIndex(a->normalIndex) {
  alleleText.reserve(1024);
  for (const auto& r : a->cosmic) cosmic.emplace_back(new VCFCache(*r));
  for (const auto& r : a->pon) pon.emplace_back(new VCFCache(*r));
}

DOzoduduvodu::Engine::~Engine() = default;

uint32_t DOzoduduvodu::Engine::contigLength() const { return ctx->contig ? ctx->contig->length : 0; }

int DOzoduduvodu::Engine::sampleOf(const Read* read) const {
  const ReadGroupInfo* rg = readGroupOf(read);
  return rg ? rg->sampleIndex : -1;
}

void DOzoduduvodu::Engine::begin() { VariantCallAlgo::Engine::begin(); }
void DOzoduduvodu::Engine::process(uint32_t, uint32_t) {}
Algo::Result* DOzoduduvodu::Engine::end() { return VariantCallAlgo::Engine::end(); }
void DOzoduduvodu::Engine::filterReads(const std::vector<Allele>&, const std::vector<ReadClip>&,
                                       std::vector<uint32_t>&, std::vector<double>&) {}
void DOzoduduvodu::Engine::callVariants(const Interval&, std::list<Read*>&, const Haplotype&, std::vector<ReadClip>&,
                                        const std::vector<Haplotype*>&, int32_t, std::vector<int>&,
                                        const std::vector<double>&, EventMap&, std::vector<uint32_t>&) {}
