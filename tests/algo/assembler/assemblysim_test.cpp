// Assembles the simulated active regions (tests/data/assembly) the way the haplotype caller does
// and checks the haplotypes and spans against the planted truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/readthreadingassembler.h"
#include "algo/assembler/trimmer.h"
#include "driver/threadcoop.h"
#include "readdata/bamhandle.h"
#include "readdata/fastareader.h"
#include "readdata/readcache.h"
#include "readdata/readclip.h"

namespace {

const char kContig[] = "sim";

struct Variant {
  // Haplotype and window coordinates are 0-based with an exclusive end, hence the pos - 1 in the
  // comparisons below.
  int pos;  // 1-based
  std::string ref, alt;
  std::string text() const { return std::to_string(pos) + ":" + ref + ":" + alt; }
};

struct SimRegion {
  std::string name;
  int padStart, padEnd, activeStart, activeEnd;
  // The two true sequences over the whole padded span, compared in full with the assembled
  // haplotypes.
  std::string hap[2];
  std::vector<Variant> planted[2];     // as planted
  // Normalizing can move an indel, so the CIGAR events are compared with this list, while the
  // window and cut checks use the planted one.
  std::vector<Variant> normalized[2];  // after bcftools norm
};

std::vector<Variant> parseVariants(const std::string& s) {
  std::vector<Variant> out;
  if (s == ".") return out;
  std::istringstream in(s);
  // Splits comma-separated pos:ref:alt items. For 12:A:AT the colons are at 2 and 4, giving
  // position 12, ref A and alt AT.
  for (std::string item; std::getline(in, item, ',');) {
    size_t a = item.find(':'), b = item.find(':', a + 1);
    out.push_back({std::stoi(item.substr(0, a)), item.substr(a + 1, b - a - 1), item.substr(b + 1)});
  }
  return out;
}

std::vector<SimRegion> loadRegions(const std::string& dir) {
  std::vector<SimRegion> out;
  // Maps a name to an index, which stays valid while the vector grows. It is filled from truth.tsv
  // first because the VCF rows look their region up in it.
  std::map<std::string, size_t> byName;
  std::ifstream truth(dir + "/truth.tsv");
  for (std::string line; std::getline(truth, line);) {
    std::istringstream in(line);
    SimRegion r;
    std::string v1, v2;
    in >> r.name >> r.padStart >> r.padEnd >> r.activeStart >> r.activeEnd >> r.hap[0] >> r.hap[1] >>
        v1 >> v2;
    r.planted[0] = parseVariants(v1);
    r.planted[1] = parseVariants(v2);
    byName[r.name] = out.size();
    out.push_back(r);
  }
  std::ifstream vcf(dir + "/truth.norm.vcf");
  for (std::string line; std::getline(vcf, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string chrom, id, ref, alt, qual, filter, info;
    int pos;
    in >> chrom >> pos >> id >> ref >> alt >> qual >> filter >> info;
    // H=region007_2 becomes region007_2; cutting the last two characters gives the region name,
    // and the final digit minus '1' gives haplotype index 1. An unknown name makes at throw.
    std::string hap = info.substr(2);  // H=regionNNN_h
    SimRegion& r = out[byName.at(hap.substr(0, hap.size() - 2))];
    r.normalized[hap.back() - '1'].push_back({pos, ref, alt});
  }
  return out;
}

// What the harness found in one region.
struct RegionOutcome {
  std::string text;        // haplotypes and spans, as printed
  bool allFound = false;   // every true haplotype is in the result set
  int checkedEvents = 0;   // found haplotypes whose events were compared
  std::vector<std::string> failures;
  size_t haplotypes = 0;
};

// Failures are stored as text while the jobs run; the test reports them with the region name once
// the pool has been joined.
void fail(RegionOutcome& o, const std::string& why) { o.failures.push_back(why); }

// Opens its own reference, BAM and assembler, so that concurrent jobs share only the directory
// name and the read-only region.
RegionOutcome assembleRegion(const std::string& dir, const SimRegion& r) {
  RegionOutcome o;
  FastaReader fasta(dir + "/ref.fa");
  std::unique_ptr<BAMHandle> bam = BAMHandle::create((dir + "/sim.bam").c_str(), nullptr, true);
  // The cache is given a raw pointer, so bam is declared first and destroyed after it.
  ReadCache cache({bam.get()});
  cache.setContig(kContig);
  cache.advance(r.padStart, r.padEnd);
  std::list<Read*> reads;
  cache.getReads(r.padStart, r.padEnd, 0x704, reads);
  std::vector<ReadClip> clips;
  ReadClip::clipReads(r.padStart, r.padEnd, 10, reads, clips, false);
  ReadClip::pairMates(clips);

  // Sized to the full span beforehand, because fetch writes straight into the string's storage.
  std::string refBases(r.padEnd - r.padStart, 'N');
  fasta.fetch(kContig, r.padStart, r.padEnd, refBases.data());
  Haplotype refHap(refBases.data(), refBases.size(), true);
  refHap.location.contigName = kContig;
  refHap.location.start = r.padStart;
  refHap.location.end = r.padEnd;
  // One match element over the full length: the reference aligned to itself.
  refHap.cigar.push_back(CigarElement{static_cast<int32_t>(refBases.size()), &CigarOperator::M});

  ReadThreadingAssembler assembler;
  AssemblyResultSet set;
  std::unique_ptr<KmerGraphInput> input(assembler.addReads(clips, refHap, {}, nullptr));
  assembler.assemble(*input, refHap, set);

  Trimmer trimmer;
  GenomeLoc region, active, window;
  region.contigName = kContig;
  region.start = r.activeStart;
  region.end = r.activeEnd;
  // Filled by the trimmer with haplotypes that this function has to delete, unlike those in set,
  // which the set releases.
  std::vector<Haplotype*> trimmed;
  trimmer.trimRegionWithoutEvents(region, 100, set.refHaplotype, set.haplotypes, active, window,
                                  trimmed, false, nullptr);

  std::ostringstream text;
  text << r.name << " active=" << active.toString() << " window=" << window.toString() << "\n";
  for (Haplotype* h : set.haplotypes) text << "  " << h->toString() << "\n";
  for (Haplotype* h : trimmed) text << "  trimmed " << h->toString() << "\n";
  o.text = text.str();
  o.haplotypes = set.haplotypes.size();

  o.allFound = true;
  for (int k = 0; k < 2; ++k) {
    const Haplotype* found = nullptr;
    for (Haplotype* h : set.haplotypes)
      if (std::string(h->bases, h->length) == r.hap[k]) found = h;
    // Without the haplotype there is nothing to check it against, so only allFound is cleared.
    if (!found) {
      o.allFound = false;
      continue;
    }
    // Despite its name this is the normalized list. When it is empty, the checks of variants are
    // skipped.
    const std::vector<Variant>& planted = r.normalized[k];
    if (planted.empty()) continue;
    // The window covers every planted variant.
    for (const Variant& v : r.planted[k])
      if (v.pos - 1 < window.start || v.pos - 1 + static_cast<int>(v.ref.size()) > window.end)
        fail(o, "window " + window.toString() + " misses " + v.text());
    // The trimmed haplotypes hold the true haplotype cut to the window.
    std::string cut;
    // The next reference position to copy. From 5, a variant at position 11 changing A to AT
    // copies reference 5 to 9, appends AT and moves on to 11.
    int at = window.start;
    for (const Variant& v : r.planted[k]) {
      // Skips a variant that begins before the current position, which would otherwise ask for a
      // negative length.
      if (v.pos - 1 < at) continue;
      cut += refBases.substr(at - r.padStart, v.pos - 1 - at) + v.alt;
      at = v.pos - 1 + static_cast<int>(v.ref.size());
    }
    // A variant reaching past the window leaves no tail to copy.
    if (at <= window.end) cut += refBases.substr(at - r.padStart, window.end - at);
    bool cutFound = false;
    for (Haplotype* h : trimmed) cutFound = cutFound || std::string(h->bases, h->length) == cut;
    if (!cutFound) fail(o, "no trimmed haplotype " + std::to_string(k + 1));
    // With variants far apart, the events of the CIGAR are the planted variants.
    bool apart = true;
    // The gap runs from the end of one ref allele to the next position: after position 100 with
    // two ref bases, 122 is far enough at 20 and 121 is not.
    for (size_t i = 1; i < planted.size(); ++i)
      apart = apart && planted[i].pos - (planted[i - 1].pos + static_cast<int>(planted[i - 1].ref.size())) >= 20;
    if (!apart) continue;
    ++o.checkedEvents;
    EventMap events;
    Haplotype::extractEvents(*found, refHap, events);
    std::vector<std::string> got, want;
    // Converts each event back to the 1-based pos:ref:alt text of Variant::text. The ref bases
    // come from the padded reference and the alt bases from the haplotype at the event's offset.
    for (const HaplotypeEvent& e : events)
      got.push_back(std::to_string(e.location.start + 1) + ":" +
                    refBases.substr(e.location.start - r.padStart, e.location.end - e.location.start) +
                    ":" + std::string(found->bases + e.offset, e.length));
    for (const Variant& v : planted) want.push_back(v.text());
    // Order matters here: the events must come in the order of the normalized variants.
    if (got != want) {
      std::string g, w;
      for (auto& s : got) g += s + " ";
      for (auto& s : want) w += s + " ";
      fail(o, "events [" + g + "] planted [" + w + "] cigar " + CigarUtils::toString(found->cigar));
    }
  }
  for (Haplotype* h : trimmed) delete h;
  return o;
}

// Runs every region as a job on a pool of `threads` threads (one assembler per job).
std::vector<RegionOutcome> assembleAll(const std::string& dir, const std::vector<SimRegion>& regions,
                                       int threads) {
  // Sized before any job starts, so each job writes its own slot without a lock and no slot moves.
  std::vector<RegionOutcome> out(regions.size());
  thread_coop pool;
  // One empty function for each thread beyond the coordinator below, so 8 threads take seven of
  // these.
  for (int i = 1; i < threads; ++i) pool.spawn([] {});
  pool.spawn([&] {
    std::vector<std::future<void>> jobs;
    for (size_t i = 0; i < regions.size(); ++i)
      jobs.push_back(pool.submit([&, i] { out[i] = assembleRegion(dir, regions[i]); }));
    // All jobs are waited for before get, which rethrows a job's exception; otherwise one failure
    // could unwind while other jobs still run.
    for (auto& f : jobs) pool.wait(f);
    for (auto& f : jobs) f.get();
  });
  pool.joinAll();
  return out;
}

TEST(AssemblySimulation, TrueHaplotypesAreAssembledAndTrimmed) {
  const std::string dir = KORV_ASSEMBLY_SIM;
  std::vector<SimRegion> regions = loadRegions(dir);
  // loadRegions returns an empty list when its files cannot be opened, so this stops the test
  // before the rate divides by zero.
  ASSERT_GE(regions.size(), 200u);
  std::vector<RegionOutcome> one = assembleAll(dir, regions, 1);
  std::vector<RegionOutcome> eight = assembleAll(dir, regions, 8);
  size_t found = 0, haplotypes = 0, checked = 0;
  std::string missed;
  for (size_t i = 0; i < regions.size(); ++i) {
    // The thread count must not change a region's printed haplotypes or spans.
    EXPECT_EQ(one[i].text, eight[i].text) << regions[i].name;
    found += one[i].allFound;
    haplotypes += one[i].haplotypes;
    checked += one[i].checkedEvents;
    if (!one[i].allFound) missed += regions[i].name + " ";
    // Failures are taken from the single-threaded run; the text comparison above ties the other
    // run to it.
    for (const std::string& f : one[i].failures) ADD_FAILURE() << regions[i].name << ": " << f << "\n" << one[i].text;
  }
  double rate = static_cast<double>(found) / regions.size();
  printf("[ assembly ] %zu of %zu regions with every true haplotype (%.1f %%), %.2f haplotypes per "
         "region, %zu haplotypes with events compared; missed: %s\n",
         found, regions.size(), 100 * rate, static_cast<double>(haplotypes) / regions.size(), checked,
         missed.c_str());
  // Some regions may miss a haplotype: with 200 regions, at least 190 must have both.
  EXPECT_GE(rate, 0.95);
}

}  // namespace
