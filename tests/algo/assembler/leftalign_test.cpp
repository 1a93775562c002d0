// Indels planted in repeats come out of the haplotype alignment and of the left-alignment of a
// rightmost CIGAR where bcftools norm puts them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/cigarutils.h"

namespace {

std::string randomBases(std::mt19937& rng, int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "ACGT"[rng() % 4];
  return s;
}

// Either delLength is above 0 or ins is filled, not both. hap is ref with that one indel applied.
struct Planted {
  std::string ref, hap;
  int pos;          // 0-based reference index where the indel sits (before ref[pos])
  int delLength;    // > 0 for a deletion
  std::string ins;  // inserted bases for an insertion
};

Planted plant(std::mt19937& rng) {
  const int unit = 1 + int(rng() % 6);  // 1: a homopolymer
  const std::string u = randomBases(rng, unit);
  std::string repeat;
  for (int k = 0, c = 3 + int(rng() % 6); k < c; ++k) repeat += u;
  Planted p;
  const std::string before = randomBases(rng, 20 + int(rng() % 20));
  p.ref = before + repeat + randomBases(rng, 20 + int(rng() % 20));
  // Falls on the second to the last base of the repeat, so a repeat base stands on the left and
  // the indel has room to shift.
  p.pos = int(before.size()) + 1 + int(rng() % (repeat.size() - 1));
  const int d = 1 + int(rng() % 12);
  const bool wholeUnits = rng() % 2 == 0;
  // Rounds to whole units but never to zero: unit 5 with d 12 gives 10, unit 6 with d 4 gives 6.
  const int len = wholeUnits ? std::max(1, d / unit) * unit : d;
  if (rng() % 2 == 0) {
    // Keeps at least 10 reference bases after the deletion. At least 21 remain from pos, so the
    // result stays above 0.
    p.delLength = std::min<int>(len, int(p.ref.size()) - p.pos - 10);
    p.hap = p.ref.substr(0, p.pos) + p.ref.substr(p.pos + p.delLength);
  } else {
    p.delLength = 0;
    // A copy of the bases that follow (a duplication, whole units when len is a multiple of the
    // unit), or random bases.
    p.ins = rng() % 3 ? p.ref.substr(p.pos, len) : randomBases(rng, len);
    p.hap = p.ref.substr(0, p.pos) + p.ins + p.ref.substr(p.pos);
  }
  return p;
}

// pos counts the bases before the indel, which makes it the 1-based position of the anchor base
// ref[pos - 1], so it must be at least 1. For GATTC with pos 2 and a deletion of 1 the line has
// POS 2, REF AT and ALT A.
std::string vcfLine(const std::string& contig, const std::string& ref, int pos, int delLength,
                    const std::string& ins) {
  std::ostringstream os;
  os << contig << '\t' << pos << "\t.\t";
  if (delLength > 0)
    os << ref.substr(pos - 1, delLength + 1) << '\t' << ref[pos - 1];
  else
    os << ref[pos - 1] << '\t' << ref[pos - 1] << ins;
  os << "\t.\t.\t.";
  return os.str();
}

// The one indel of a CIGAR as a VCF line; "" when there is not exactly one.
std::string cigarIndel(const std::string& contig, const Planted& p, const Cigar& c) {
  // r and q are the reference and haplotype offsets reached so far, read before the element
  // advances them: in 40M3D50M the deletion is reported with r = 40.
  int r = 0, q = 0, found = 0;
  std::string line;
  for (const CigarElement& e : c) {
    if (e.op == &CigarOperator::D) {
      ++found;
      line = vcfLine(contig, p.ref, r, e.length, "");
    } else if (e.op == &CigarOperator::I) {
      ++found;
      line = vcfLine(contig, p.ref, r, 0, p.hap.substr(q, e.length));
    }
    if (e.op->consumesReferenceBases) r += e.length;
    if (e.op->consumesReadBases) q += e.length;
  }
  return found == 1 ? line : "";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LeftAlignment, IndelsInRepeatsLandWhereBcftoolsNormPutsThem) {
  std::mt19937 rng(4242);
  const int n = 1000;
  std::vector<Planted> cases;
  for (int k = 0; k < n; ++k) cases.push_back(plant(rng));

  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char dirTemplate[] = "/tmp/leftalign_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dirTemplate));
  const std::string dir = dirTemplate;
  std::ofstream fa(dir + "/ref.fa"), planted(dir + "/planted.vcf");
  planted << "##fileformat=VCFv4.2\n";
  for (int k = 0; k < n; ++k) {
    // Each case has a contig of its own, which lets the k-th record of the output be matched to
    // case k.
    fa << ">c" << k << '\n' << cases[k].ref << '\n';
    planted << "##contig=<ID=c" << k << ",length=" << cases[k].ref.size() << ">\n";
  }
  planted << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::vector<std::string> fromAlign, fromLeftAlign;
  for (int k = 0; k < n; ++k) {
    const Planted& p = cases[k];
    const std::string contig = "c" + std::to_string(k);
    planted << vcfLine(contig, p.ref, p.pos, p.delLength, p.ins) << '\n';

    Cigar aligned;
    ASSERT_TRUE(CigarUtils::alignToReference(p.ref.data(), int(p.ref.size()), p.hap.data(),
                                             int(p.hap.size()), aligned));
    fromAlign.push_back(cigarIndel(contig, p, aligned));

    // The same event at its rightmost equivalent position.
    const int d = p.delLength > 0 ? p.delLength : int(p.ins.size());
    const std::string& shifted = p.delLength > 0 ? p.ref : p.hap;
    int at = p.pos;
    while (at + d < int(shifted.size()) && shifted[at] == shifted[at + d]) ++at;
    Cigar right{{at, &CigarOperator::M},
                {d, p.delLength > 0 ? &CigarOperator::D : &CigarOperator::I},
                {int32_t(p.ref.size()) - at - (p.delLength > 0 ? d : 0), &CigarOperator::M}};
    CigarUtils::leftAlignCigarSequentially(right, p.ref.data(), p.ref.size(), p.hap.data(),
                                           p.hap.size(), 0, 0, right);
    fromLeftAlign.push_back(cigarIndel(contig, p, right));
  }
  // Closing writes out the buffered text before bcftools opens the files.
  fa.close();
  planted.close();
  const std::string cmd = "bcftools norm -f " + dir + "/ref.fa " + dir + "/planted.vcf -o " + dir +
                          "/norm.vcf 2>" + dir + "/norm.log";
  ASSERT_EQ(0, std::system(cmd.c_str())) << readAll(dir + "/norm.log");
  std::istringstream norm(readAll(dir + "/norm.vcf"));
  std::string line;
  int k = 0;
  while (std::getline(norm, line)) {
    if (line.empty() || line[0] == '#') continue;
    ASSERT_LT(k, n);
    // CHROM POS ID REF ALT of bcftools' line against ours.
    std::istringstream fields(line);
    std::string chrom, pos, id, ref, alt;
    fields >> chrom >> pos >> id >> ref >> alt;
    const std::string want = chrom + '\t' + pos + "\t.\t" + ref + '\t' + alt + "\t.\t.\t.";
    EXPECT_EQ(want, fromAlign[k]) << "alignToReference, haplotype " << cases[k].hap;
    EXPECT_EQ(want, fromLeftAlign[k]) << "leftAlignCigarSequentially, haplotype " << cases[k].hap;
    ++k;
  }
  // Catches missing records, which the loop alone would not notice.
  EXPECT_EQ(n, k);
  std::system(("rm -rf " + dir).c_str());
}

TEST(LeftAlignment, SubstitutionsOnlyGiveOneMatchRun) {
  std::mt19937 rng(7);
  for (int k = 0; k < 50; ++k) {
    std::string ref = randomBases(rng, 40 + int(rng() % 200)), hap = ref;
    for (int s = 0, c = 1 + int(rng() % 3); s < c; ++s) {
      size_t i = 15 + rng() % (hap.size() - 30);
      // Differs from the base it replaces, though a second hit on the same place can undo the
      // first: A to C, then C to A.
      hap[i] = hap[i] == 'A' ? 'C' : 'A';
    }
    Cigar out;
    ASSERT_TRUE(CigarUtils::alignToReference(ref.data(), int(ref.size()), hap.data(),
                                             int(hap.size()), out));
    EXPECT_EQ(std::to_string(ref.size()) + "M", CigarUtils::toString(out)) << hap;
  }
}

}  // namespace
