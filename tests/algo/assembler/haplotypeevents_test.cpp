// Events of haplotypes with planted variants, aligned to their windows, against the planted
// truth once bcftools has normalised both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/haplotype.h"

namespace {

// A planted difference in VCF style: an insertion or deletion keeps the unchanged base before it
// as the first base of both ref and alt.
struct Variant {
  int pos;  // 0-based reference position of the first base of REF
  std::string ref, alt;
};

// Returns the standard output of a shell command. If the pipe can't be opened the result is empty,
// and the command's exit status is not reported.
std::string runCommand(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// CHROM POS REF ALT of every record of a normalised VCF.
std::set<std::string> normalised(const std::string& vcf, const std::string& fasta) {
  // Norm shifts indels to their leftmost position and trims shared bases, so two descriptions of
  // the same change become the same record.
  std::string out = runCommand("bcftools norm -f " + fasta + " " + vcf + " 2>/dev/null");
  std::set<std::string> recs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string chrom, pos, id, ref, alt;
    f >> chrom >> pos >> id >> ref >> alt;
    recs.insert(chrom + ":" + pos + ":" + ref + ">" + alt);
  }
  return recs;
}

TEST(HaplotypeEventsVsBcftools, PlantedVariantsComeBackAfterNormalisation) {
  if (system("command -v bcftools >/dev/null 2>&1") != 0) GTEST_SKIP() << "bcftools is not installed";
  std::mt19937 rng(2028);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto bases = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[uni(0, 3)];
    return s;
  };
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/hapevents_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string fasta = std::string(dir) + "/ref.fa";
  const int kWindows = 60, kLen = 300;
  std::ofstream fa(fasta), truth(std::string(dir) + "/truth.vcf"), called(std::string(dir) + "/called.vcf");
  std::string header = "##fileformat=VCFv4.2\n";
  for (int w = 0; w < kWindows; ++w)
    header += "##contig=<ID=w" + std::to_string(w) + ",length=" + std::to_string(kLen) + ">\n";
  header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  truth << header;
  called << header;
  int planted = 0;
  for (int w = 0; w < kWindows; ++w) {
    // Random bases with short tandem repeats, where indel placement is ambiguous.
    std::string ref;
    while (static_cast<int>(ref.size()) < kLen) {
      if (uni(0, 3) == 0) {
        std::string unit = bases(uni(1, 3));
        for (int r = uni(3, 8); r > 0; --r) ref += unit;
      } else {
        ref += bases(uni(5, 20));
      }
    }
    // The last piece can overshoot, so the window is cut back to exactly kLen.
    ref.resize(kLen);
    const std::string contig = "w" + std::to_string(w);
    fa << ">" << contig << "\n" << ref << "\n";

    std::vector<Variant> vars;
    int pos = uni(25, 60);
    for (int n = uni(1, 5); n > 0 && pos < kLen - 45; --n) {
      Variant v;
      v.pos = pos;
      int kind = uni(0, 2), len = uni(1, 20);
      if (kind == 0) {
        v.ref = ref.substr(pos, 1);
        // Moving 1 to 3 places round the four letters cannot return to the same base: G at 2 plus
        // 3 gives 5 % 4 = 1, which is C.
        v.alt = std::string(1, "ACGT"[(std::string("ACGT").find(ref[pos]) + uni(1, 3)) % 4]);
      } else if (kind == 1) {
        v.ref = ref.substr(pos, 1);
        v.alt = v.ref + bases(len);
      } else {
        // Keeps deletions off the window's end: at position 254 at most 16 bases go, up to 270,
        // leaving 29 unchanged bases.
        len = std::min(len, kLen - 30 - pos);
        v.ref = ref.substr(pos, len + 1);
        v.alt = ref.substr(pos, 1);
      }
      vars.push_back(v);
      // Leaves 20 to 60 unchanged bases between neighbours, so the variants don't overlap and stay
      // in ascending order.
      pos += static_cast<int>(v.ref.size()) + uni(20, 60);
    }
    std::string hap;
    int at = 0;
    for (const Variant& v : vars) {
      // Copies the reference from the end of the previous variant, then the alternative allele;
      // moving past v.ref skips the bases it replaces.
      hap += ref.substr(at, v.pos - at) + v.alt;
      at = v.pos + static_cast<int>(v.ref.size());
    }
    hap += ref.substr(at);
    for (const Variant& v : vars)
      truth << contig << "\t" << v.pos + 1 << "\t.\t" << v.ref << "\t" << v.alt << "\t.\t.\t.\n";
    planted += static_cast<int>(vars.size());

    Haplotype refHap(ref.c_str(), ref.size(), true);
    refHap.location = {static_cast<uint32_t>(w), 0, kLen, contig.c_str()};
    Haplotype h(hap.c_str(), hap.size());
    // The cigar and the location must both be in place before extractEvents reads the haplotype.
    ASSERT_TRUE(CigarUtils::alignToReference(ref.c_str(), kLen, hap.c_str(), static_cast<int>(hap.size()), h.cigar));
    h.location = refHap.location;
    EventMap events;
    Haplotype::extractEvents(h, refHap, events);
    // Applying the events to the window rebuilds the haplotype.
    std::string rebuilt = ref;
    // Goes from the last event to the first, so a replacement that changes the length leaves the
    // earlier positions valid.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      rebuilt.replace(it->location.start, it->location.end - it->location.start,
                      std::string(hap.c_str() + it->offset, it->length));
    EXPECT_EQ(hap, rebuilt) << contig << " " << CigarUtils::toString(h.cigar);
    // Locations are 0-based and half-open, so end - start is the length of REF and POS is start +
    // 1.
    for (const HaplotypeEvent& e : events)
      called << contig << "\t" << e.location.start + 1 << "\t.\t"
             << ref.substr(e.location.start, e.location.end - e.location.start) << "\t"
             << std::string(hap.c_str() + e.offset, e.length) << "\t.\t.\t.\n";
  }
  // Closing flushes the streams, so bcftools reads complete files.
  fa.close();
  truth.close();
  called.close();
  // Guards against a run with too few variants to mean much.
  EXPECT_GT(planted, 150);
  std::set<std::string> t = normalised(std::string(dir) + "/truth.vcf", fasta),
                        c = normalised(std::string(dir) + "/called.vcf", fasta);
  // Fails if bcftools printed nothing or if two planted variants normalised to one record, either
  // of which would weaken the comparison of the sets.
  EXPECT_EQ(static_cast<size_t>(planted), t.size());
  EXPECT_EQ(t, c);
  runCommand(std::string("rm -rf ") + dir);
}

}  // namespace
