// One active region's candidate haplotypes: the reference haplotype of the padded region, the
// assemblers chosen by the options and the region, then the trimmer's cut to the variation.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/featuregraph.h"
#include "algo/assembler/readthreadingassembler.h"
#include "algo/assembler/trimmer.h"
#include "algo/vcall/haplotyperengine.h"
#include "base/logger.h"
#include "base/profile.h"

namespace {

// Turns one region into trimmed candidate haplotypes. assembleRegion wraps the loaded bases as a
// reference haplotype, picks the assemblers, lets them add to one shared result set, and hands
// that set to the trimmer, which fills the task's haplotypes and the two intervals that calling
// works from. Sites already in varMap take another path: makeGivenHaplotypes first writes each
// usable allele into a copy of the reference, and these copies go to the read-threading assembler
// along with the reads. The reference haplotype, the base buffer and the given haplotypes live
// until assembleRegion returns, because events and haplotypes point into them.
Logger logger("Haplotyper");

constexpr int kTrimPadding = 100;

}  // namespace

Haplotyper::AssemblyTask::~AssemblyTask() {
  // The task owns these raw pointers. scoreReads and calcRegion just borrow them, so both must be
  // finished before the task is destroyed.
  for (Haplotype* h : haplotypes) delete h;
}

// Builds one full-length haplotype per given allele by splicing the allele into the reference,
// with a matching event. The caller must delete what is added to `haplotypes` and keep `ref` and
// `buffer` alive as long as the haplotypes and events are used.
void makeGivenHaplotypes(const Haplotype& ref, const Haplotyper::VarMap& varMap, std::vector<char>& buffer,
                         std::vector<Haplotype*>& haplotypes, EventMap& events) {
  const int64_t padStart = ref.location.start, padEnd = ref.location.end;
  const int64_t padLen = static_cast<int64_t>(ref.length);
  struct Pending {
    size_t at;
    int64_t length;
  };
  std::vector<Pending> pending;
  std::vector<std::pair<int64_t, const Haplotyper::Var*>> usable;
  for (const auto& site : varMap) {
    for (const Haplotyper::Var& v : site.second) {
      const int64_t pos = site.first;
      // An allele whose reference span leaves the padded region is skipped, since the splice below
      // needs reference bases on both sides of it.
      if (pos < padStart || pos + v.ref.length > padEnd) continue;
      usable.emplace_back(pos, &v);
    }
  }
  // One buffer for every given haplotype: its size is known before any base is placed, so the
  // haplotypes' base pointers stay valid.
  size_t total = 0;
  for (const auto& u : usable) {
    // This must count exactly the alleles that get a haplotype below. An allele without bases gets
    // none, so it adds nothing here.
    if (u.second->alt.length > 0) total += static_cast<size_t>(padLen + u.second->alt.length - u.second->ref.length);
  }
  buffer.assign(total, 0);
  size_t at = 0;
  for (const auto& u : usable) {
    const int64_t pos = u.first, offset = pos - padStart;
    const Haplotyper::Var& v = *u.second;
    const int64_t refLen = v.ref.length, altLen = v.alt.length;
    HaplotypeEvent ev;
    ev.location.contigIndex = 0;
    ev.location.start = static_cast<int32_t>(pos);
    ev.location.end = static_cast<int32_t>(pos + refLen);
    ev.location.contigName = ref.location.contigName;
    ev.offset = static_cast<uint32_t>(offset);
    ev.length = static_cast<uint32_t>(altLen);
    // With no alternate bases there is nothing to splice in, so the event refers to the reference
    // haplotype itself and no new one is made.
    if (altLen == 0) {
      ev.type = HaplotypeEvent::DELETION;
      ev.haplotype = &ref;
      events.push_back(ev);
      continue;
    }
    // With 300 padded bases, an allele at offset 100 that replaces 3 bases by 1 copies 100 bases,
    // then 1, then the 197 after the replaced span: 298 in all.
    const int64_t len = padLen + altLen - refLen;
    char* b = buffer.data() + at;
    std::copy(ref.bases, ref.bases + offset, b);
    std::copy(v.alt.bases, v.alt.bases + altLen, b + offset);
    std::copy(ref.bases + offset + refLen, ref.bases + padLen, b + offset + altLen);
    at += static_cast<size_t>(len);
    std::unique_ptr<Haplotype> h(new Haplotype(b, static_cast<uint64_t>(len)));
    h->location = ref.location;
    const int64_t tail = padEnd - pos - refLen;
    // Zero-length cigar elements are left out, as happens to the tail when an allele ends exactly
    // at the padded end.
    auto add = [&h](int64_t n, const CigarOperator* op) {
      if (n > 0) h->cigar.add(static_cast<int32_t>(n), op);
    };
    // Equal lengths count as SNP even for several bases, because the cigar is then one match over
    // the whole region.
    if (altLen == refLen) {
      ev.type = HaplotypeEvent::SNP;
      add(padLen, &CigarOperator::M);
    } else if (altLen > refLen) {
      // The longer allele is matched over the reference allele's length first, and its surplus
      // follows as the insertion. At offset 100 of 300 bases, 1 base replaced by 4 gives 101M 3I
      // 199M.
      ev.type = HaplotypeEvent::INSERTION;
      add(offset + refLen, &CigarOperator::M);
      add(altLen - refLen, &CigarOperator::I);
      add(tail, &CigarOperator::M);
    } else {
      ev.type = HaplotypeEvent::DELETION;
      // The deletion is placed after the alternate bases: 3 bases replaced by 1 at offset 100 of
      // 300 give 101M 2D 197M.
      add(offset + altLen, &CigarOperator::M);
      add(refLen - altLen, &CigarOperator::D);
      add(tail, &CigarOperator::M);
    }
    // The event keeps the heap address, which does not change when ownership moves into
    // `haplotypes` on release or when that vector grows.
    ev.haplotype = h.get();
    events.push_back(ev);
    haplotypes.push_back(h.release());
  }
}

void Haplotyper::AssemblyTask::assembleRegion() {
  // Set before the early return, so a region that is empty or has no reference bases is marked
  // too, with its haplotypes left as they were.
  state = 1;
  if (region.start >= region.end || refBases.empty()) return;
  const int32_t debug = debugFlagsFor(padded);
  std::unique_lock<std::mutex> debugLock;
  FILE* debugStream = (debug & 4) ? stderr : nullptr;
  if (debug != 0) {
    // Held until the function returns, so the traces of regions assembled on other threads do not
    // interleave. Regions being debugged therefore assemble one at a time.
    debugLock = std::unique_lock<std::mutex>(debugMutex());
    fprintf(stderr, "@%s:%u-%u ", region.contig, region.start + 1, region.end);
    fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
    if (debug & 2) dumpReadClips(stderr, taskClips);
  }

  // The reference may end before the padded region asks (a contig shorter than its header says).
  const uint32_t refEnd = padded.start + static_cast<uint32_t>(refBases.size());
  Haplotype ref(refBases.data(), refBases.size(), true);
  ref.location.contigIndex = 0;
  ref.location.start = static_cast<int32_t>(padded.start);
  ref.location.end = static_cast<int32_t>(refEnd);
  ref.location.contigName = padded.contig;
  ref.cigar.add(static_cast<int32_t>(refBases.size()), &CigarOperator::M);
  if (debug & 4) {
    fprintf(stderr, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, refEnd);
    fprintf(stderr, "refHaplotype : ");
    Haplotype::printWithEvents(stderr, ref, ref);
    fputc('\n', stderr);
  }

  bool doFeature = false, doThreading = false;
  // Given sites override the configured mode, because the read-threading branch is the one that
  // takes their haplotypes.
  if (!varMap.empty()) {
    doThreading = true;
  } else {
    switch (param->assemble_mode) {
      case 0: doThreading = true; break;
      // The depth picks which flag the assignment sets. With resample_depth 30, a minimum depth of
      // 30 selects the feature graph and 29 selects read threading.
      case 1: (minDepth >= param->resample_depth ? doFeature : doThreading) = true; break;
      case 2: doFeature = true; break;
      case 3: doFeature = doThreading = true; break;
      default: break;
    }
  }
  if (debug & 4) {
    logger.log(2, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig,
               static_cast<int>(padded.start), static_cast<int>(refEnd), static_cast<unsigned long>(taskClips.size()),
               doFeature ? 't' : 'f', doThreading ? 't' : 'f');
  }

  AssemblyResultSet resultSet;
  std::vector<char> givenBuffer;
  std::vector<Haplotype*> given;
  EventMap givenEvents;
  // Declared after `givenBuffer` and `given`, so it is destroyed before them: the haplotypes are
  // deleted while their bases and the list still exist, also when an assembler throws.
  struct GivenOwner {
    std::vector<Haplotype*>& v;
    ~GivenOwner() {
      for (Haplotype* h : v) delete h;
    }
  } givenOwner{given};

  if (doFeature) {
    PROFILE_SCOPE("fg_assemble");
    FeatureGraphAssembler fg(&param->fgSettings, debug);
    fg.assemble(ref, taskClips, resultSet);
    if (debug & 4) {
      logger.log(2, "after fg assembler, got %d haplotypes on %s:%d-%d", static_cast<int>(resultSet.haplotypes.size()),
                 padded.contig, static_cast<int>(padded.start), static_cast<int>(refEnd));
    }
  }
  if (doThreading) {
    PROFILE_SCOPE("assemble_region");
    ReadThreadingAssembler rt;
    rt.kmerSizes = param->kmer_sizes;
    rt.pruneFactor = param->prune_factor;
    rt.minBaseQuality = static_cast<int8_t>(param->min_base_qual);
    rt.debug = debug;
    if (!varMap.empty()) makeGivenHaplotypes(ref, varMap, givenBuffer, given, givenEvents);
    std::unique_ptr<KmerGraphInput> input(rt.addReads(taskClips, ref, given, debugStream));
    rt.assemble(*input, ref, resultSet);
    if (debug & 4) {
      logger.log(2, "after hc assembler, got %d haplotypes on %s:%d-%d", static_cast<int>(resultSet.haplotypes.size()),
                 padded.contig, static_cast<int>(padded.start), static_cast<int>(refEnd));
    }
  }
  if (debug & 4) {
    fprintf(stderr, "haplotype after assembleReads:%lu\n", static_cast<unsigned long>(resultSet.haplotypes.size()));
    // Sorting a copy keeps the result set in its own order, so switching the trace on does not
    // change what the trimmer receives.
    std::vector<Haplotype*> sorted = resultSet.haplotypes;
    std::stable_sort(sorted.begin(), sorted.end(), compareHaplotypes);
    for (size_t i = 0; i < sorted.size(); ++i) {
      fprintf(stderr, "%d : ", static_cast<int>(i));
      Haplotype::printWithEvents(stderr, *sorted[i], ref);
      fputc('\n', stderr);
    }
  }

  {
    PROFILE_SCOPE("trim_region");
    Trimmer trimmer;
    trimmer.indelPadding = 150;
    trimmer.snpPadding = 20;
    // Given sites get a much larger extension limit, 300 instead of 25.
    trimmer.maxExtension = varMap.empty() ? 25 : 300;
    GenomeLoc loc;
    loc.start = static_cast<int32_t>(region.start);
    loc.end = static_cast<int32_t>(region.end);
    loc.contigName = region.contig;
    GenomeLoc active, extended;
    trimmer.trimRegion(loc, kTrimPadding, resultSet.refHaplotype, resultSet.haplotypes, givenEvents, active, extended,
                       haplotypes, gvcf, debugStream);
    // When trimming leaves no haplotypes, both intervals keep their earlier values. Otherwise
    // `callable` bounds the sites that may be written and `window` is what the reads are clipped
    // to for scoring.
    if (!haplotypes.empty()) {
      callable = {region.contig, static_cast<uint32_t>(active.start), static_cast<uint32_t>(active.end)};
      window = {region.contig, static_cast<uint32_t>(extended.start), static_cast<uint32_t>(extended.end)};
    }
  }
  if (debug != 0 && !haplotypes.empty()) fprintf(stderr, "#%s:%u-%u\n", callable.contig, callable.start + 1, callable.end);
}
