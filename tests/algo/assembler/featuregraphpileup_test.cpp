// The one-base allele counts of feature collection against samtools mpileup on the same
// simulated single-end reads (no overlapping mates, soft-clip extension off).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "featuregraphtestutil.h"

namespace {

// pos -> counts of A, C, G, T from `samtools mpileup` text without reference.
std::map<int, std::array<int, 4>> parsePileup(const std::string& text) {
  // Keys are 0-based like the collector's indexes, while the text counts from 1. Positions without
  // a line get no entry.
  std::map<int, std::array<int, 4>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string chrom, refc, depth, bases;
    int pos = 0;
    f >> chrom >> pos >> refc >> depth >> bases;
    std::array<int, 4> c{};
    for (size_t i = 0; i < bases.size(); ++i) {
      char b = bases[i];
      // The character after ^ can look like a base: quality 32 is written as 32 + 33 = 65, an A,
      // and would be counted if it were not skipped.
      if (b == '^') {
        ++i;  // the mapping quality character
      } else if (b == '+' || b == '-') {
        // For +2GA with i at 0, j stops at 2 and n is 2, so i becomes 3, the last indel base, and
        // the loop's own step moves past it.
        size_t j = i + 1;
        int n = 0;
        while (j < bases.size() && isdigit(static_cast<unsigned char>(bases[j]))) n = n * 10 + (bases[j++] - '0');
        i = j + size_t(n) - 1;
      } else {
        // Upper-casing joins both strands. Other symbols, such as * for a deleted base, find no
        // match, and the test of *k rejects a hit on the string's terminator.
        const char* k = strchr("ACGT", toupper(b));
        if (k && *k) ++c[size_t(k - "ACGT")];
      }
    }
    out[pos - 1] = c;
  }
  return out;
}

// The same simulated reads go to the collector directly and to samtools as a file, and the two
// sets of base counts must agree position by position.
TEST(FeatureGraphPileup, OneBaseCountsMatchSamtools) {
  if (system("command -v samtools >/dev/null 2>&1") != 0) GTEST_SKIP() << "samtools not installed";
  const int kLen = 400;
  const std::string ref = fgtest::randomBases(kLen, 31);
  std::string alt = ref;
  for (int p : {50, 120, 121, 200, 333}) alt[size_t(p)] = ref[size_t(p)] == 'A' ? 'C' : 'A';
  // The values lie on both sides of the cutoffs, 15 and 16 for bases and 19 and 20 for mapping, so
  // an off-by-one in either filter shows up.
  const uint8_t quals[] = {8, 15, 16, 20, 30, 40, 40};
  const uint8_t mapqs[] = {19, 20, 60, 60};
  // A fixed start value makes every run produce the same reads.
  uint64_t x = 12345;
  auto rnd = [&](uint32_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t((x >> 33) % n);
  };
  fgtest::ReadSet reads;
  std::ostringstream sam;
  sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" << kLen << "\n";
  // Marks the base after each insertion. The collector stores it as one allele with the inserted
  // bases, while the pileup still counts it as a plain base, so these positions cannot be
  // compared.
  std::vector<bool> afterInsertion(kLen + 1, false);
  std::vector<std::pair<int, std::string>> rows;
  for (int i = 0; i < 600; ++i) {
    const std::string& hap = rnd(2) ? alt : ref;
    int pos = int(rnd(kLen - 80));
    int len = 40 + int(rnd(40));
    std::string seq = hap.substr(size_t(pos), size_t(len)), cigar = std::to_string(len) + "M";
    const uint32_t kind = rnd(10);
    if (kind == 0) {  // two inserted bases after 20
      seq = seq.substr(0, 20) + "GA" + seq.substr(20);
      cigar = "20M2I" + std::to_string(len - 20) + "M";
      afterInsertion[size_t(pos + 20)] = true;
    } else if (kind == 1) {  // three deleted bases after 20
      seq = seq.substr(0, 20) + hap.substr(size_t(pos + 23), size_t(len - 20));
      cigar = "20M3D" + std::to_string(len - 20) + "M";
    } else if (kind == 2) {  // a soft clip at each end
      cigar = "3S" + std::to_string(len - 6) + "M3S";
      // A SAM position names the first aligned base, so it moves past the three clipped ones.
      pos += 3;
    }
    for (int e = 0; e < 2; ++e) {
      size_t k = rnd(uint32_t(seq.size()));
      seq[k] = "ACGT"[rnd(4)];
    }
    std::vector<uint8_t> q(seq.size());
    for (auto& v : q) v = quals[rnd(sizeof quals)];
    const uint8_t mapq = mapqs[rnd(sizeof mapqs)];
    reads.add({pos, cigar, seq, q, mapq});
    std::string qtext;
    for (uint8_t v : q) qtext.push_back(char(v + 33));
    std::ostringstream row;
    row << "r" << i << "\t0\tchr1\t" << pos + 1 << "\t" << int(mapq) << "\t" << cigar
        << "\t*\t0\t0\t" << seq << "\t" << qtext << "\n";
    rows.emplace_back(pos, row.str());
  }
  // The header promises coordinate order, and mpileup needs its input sorted.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& r : rows) sam << r.second;

  char dir[] = "/tmp/fgpileup_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = std::string(dir) + "/reads";
  {
    FILE* f = fopen((base + ".sam").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string text = sam.str();
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(fclose(f), 0);
  }
  testutil::check("samtools view -b -o " + base + ".bam " + base + ".sam");
  // -Q is inclusive, so 16 equals the collector's "above 15". -B keeps base qualities unadjusted,
  // and -d 0 lifts the depth limit, which could drop reads.
  const auto pileup = parsePileup(
      testutil::check("samtools mpileup -B -Q 16 -q 20 -d 0 -A -x " + base + ".bam 2>/dev/null"));
  testutil::check("rm -rf " + std::string(dir));

  FeatureGraphSettings s;
  s.fg_extend_softclip = false;
  std::vector<FeatureGraphAssembler::Feature> raw;
  std::vector<FeatureGraphAssembler::SoftclipSite> sites;
  FeatureGraphAssembler::collectFeatures(0, kLen, reads.clips, ref.c_str(), raw, sites, s);
  int compared = 0, withCounts = 0;
  for (int p = 0; p < kLen; ++p) {
    if (afterInsertion[size_t(p)]) continue;
    std::array<int, 4> ours{};
    for (const auto& a : raw[size_t(p)].alleles) {
      // Deletions are empty and insertions longer than one base, so only plain bases are compared.
      const char* k = a.bases.size() == 1 ? strchr("ACGT", a.bases[0]) : nullptr;
      if (k && *k) ours[size_t(k - "ACGT")] = a.count;
    }
    auto it = pileup.find(p);
    const std::array<int, 4> theirs = it == pileup.end() ? std::array<int, 4>{} : it->second;
    EXPECT_EQ(ours, theirs) << "position " << p;
    ++compared;
    if (theirs[0] + theirs[1] + theirs[2] + theirs[3] > 0) ++withCounts;
  }
  // Two empty results would also agree, so more than 300 of the 400 positions must have counts,
  // and more than 320 must have been compared.
  EXPECT_GT(withCounts, kLen * 3 / 4);
  EXPECT_GT(compared, kLen * 8 / 10);
}

}  // namespace
