// The structural-variant caller after split-read detection: read-pair evidence, translocation
// search, cluster matching, scoring, deferred insertions, read-pair clustering and the
// re-alignment exchange. Evidence files are made here with samtools, bgzip and tabix; the
// caller runs through callStructuralVariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <list>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/onco/structuralvariants.h"
#include "algo/onco/svclustermatch.h"
#include "algo/onco/svclusters.h"
#include "algo/onco/svevidence.h"
#include "algo/onco/svparams.h"
#include "algo/onco/svrealign.h"
#include "algo/onco/svreadpairs.h"
#include "algo/onco/svscoring.h"
#include "algo/onco/svtranslocation.h"
#include "algo/onco/svvcf.h"
#include "driver/threadcoop.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "testutil.h"

namespace {

std::vector<std::string> records(const std::string& vcf) {
  std::vector<std::string> v;
  std::stringstream s(vcf);
  std::string l;
  while (std::getline(s, l))
    if (!l.empty() && l[0] != '#') v.push_back(l);
  return v;
}

std::string randomBases(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

PointMu point(uint32_t pos, char side, const std::string& ref, const std::string& alt, uint32_t rct = 6,
              uint32_t tmapq = 360) {
  PointMu p;
  p.pos = pos;
  p.end = pos + 1;
  p.side = side;
  p.ref = ref;
  p.alt = alt;
  p.rct = rct;
  p.tmapq = tmapq;
  p.rd = 30;
  return p;
}

// Runs `body` on a pool of `threads` threads (null pool for 0).
void onPool(int threads, const std::function<void(thread_coop*)>& body) {
  if (threads == 0) {
    body(nullptr);
    return;
  }
  thread_coop pool;
  std::exception_ptr failure;
  for (int i = 1; i < threads; ++i) pool.spawn([] {});
  pool.spawn([&] {
    try {
      body(&pool);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  pool.joinAll();
  if (failure) std::rethrow_exception(failure);
}

// Evidence files under one prefix: .data split-read breakpoints, the evidence BAM of read pairs
// with their AR/TN/OR tags and the .mat lines of their mates.
class SVEvidence : public testing::Test {
 protected:
  testutil::TempDir dir;
  std::string prefix = dir.file("ev");
  std::string vcfPath = dir.file("out_sv.vcf");
  std::vector<Contig> contigs{{"chr1", 0, 2000000}, {"chr2", 0, 100000}};
  std::vector<std::string> sam, mat, data;
  int serial = 0;

  int32_t index(const std::string& contig) const {
    for (size_t i = 0; i < contigs.size(); ++i)
      if (contig == contigs[i].name) return static_cast<int32_t>(i);
    return -1;
  }
  std::string header(bool vcf) const {
    std::string h = vcf ? "##fileformat=VCFv4.1\n" : "@HD\tVN:1.5\tSO:coordinate\n";
    for (const Contig& c : contigs)
      h += vcf ? "##contig=<ID=" + std::string(c.name) + ",length=" + std::to_string(c.length) + ">\n"
               : "@SQ\tSN:" + std::string(c.name) + "\tLN:" + std::to_string(c.length) + "\n";
    return h + (vcf ? "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" : "@RG\tID:t\tSM:T\n");
  }
  // Sorted by contig order and position, so that tabix takes them.
  void writeIndexedVcf(const std::string& path, std::vector<std::string> lines) {
    std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
      int32_t ca = index(a.substr(0, a.find('\t'))), cb = index(b.substr(0, b.find('\t')));
      if (ca != cb) return ca < cb;
      return std::stol(a.substr(a.find('\t') + 1)) < std::stol(b.substr(b.find('\t') + 1));
    });
    std::ofstream out(path + ".txt");
    out << header(true);
    for (const auto& l : lines) out << l;
    out.close();
    testutil::check("bgzip -c '" + path + ".txt' > '" + path + "' && tabix -f -p vcf '" + path + "'");
  }
  void writeEvidence() {
    writeIndexedVcf(prefix + ".data", data);
    writeIndexedVcf(prefix + ".mat", mat);
    std::ofstream out(prefix + ".sam");
    out << header(false);
    for (const auto& l : sam) out << l;
    out.close();
    testutil::check("samtools sort -o '" + prefix + ".bam' '" + prefix + ".sam' 2>/dev/null && samtools index '" +
                    prefix + ".bam'");
  }

  static std::string dataLine(const std::string& contig, uint32_t pos, char type, const std::string& ref,
                              const std::string& alt, uint32_t rct, uint32_t tmapq) {
    return contig + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\tend=" + std::to_string(pos + 1) +
           ";rct=" + std::to_string(rct) + ";type=" + type + ";ref=" + ref + ";alt=" + alt +
           ";tmapq=" + std::to_string(tmapq) + ";rd=30\n";
  }
  void addPoint(const PointMu& p, const std::string& contig) {
    data.push_back(dataLine(contig, p.pos, p.side, p.ref, p.alt, p.rct, p.tmapq));
  }

  struct End {
    std::string contig;
    uint32_t pos;  // 0-based
    bool forward;
  };
  static int flagOf(const End& self, const End& mate, bool first) {
    return 1 | (self.forward ? 0 : 16) | (mate.forward ? 0 : 32) | (first ? 64 : 128);
  }
  std::string samLine(const std::string& name, int flag, const End& self, const End& mate, int ar, int tn,
                      const std::string& extra = "") const {
    return name + "\t" + std::to_string(flag) + "\t" + self.contig + "\t" + std::to_string(self.pos + 1) +
           "\t60\t50M\t" + (mate.contig == self.contig ? "=" : mate.contig) + "\t" + std::to_string(mate.pos + 1) +
           "\t0\t*\t*\tAR:i:" + std::to_string(ar) + "\tTN:i:" + std::to_string(tn) +
           "\tOR:i:" + std::to_string(self.forward ? 1 : 0) + "\tRG:Z:t" + extra + "\n";
  }
  // The .mat line of `self`: it stands at its mate's position.
  std::string matLine(const std::string& name, int flag, const End& self, const End& mate, int ar, int tn,
                      const std::string& keys = "") const {
    return mate.contig + "\t" + std::to_string(mate.pos + 1) + "\t" + name + "\t*\t*\t" + std::to_string(flag) +
           "\t*\tAR=" + std::to_string(ar) + ";TN=" + std::to_string(tn) + ";OR=" + std::to_string(self.forward) +
           ";aprrname=" + std::to_string(index(self.contig)) + ";aprpos=" + std::to_string(self.pos) +
           (keys.empty() ? ";aprmapq=60" : keys) + ";aprend=" + std::to_string(self.pos + 50) + "\n";
  }
  // One read pair, both reads in the BAM and both .mat lines.
  std::string addPair(const End& a, const End& b, int ar, int tn) {
    std::string name = "p" + std::to_string(++serial);
    sam.push_back(samLine(name, flagOf(a, b, true), a, b, ar, tn));
    sam.push_back(samLine(name, flagOf(b, a, false), b, a, ar, tn));
    mat.push_back(matLine(name, flagOf(a, b, true), a, b, ar, tn));
    mat.push_back(matLine(name, flagOf(b, a, false), b, a, ar, tn));
    return name;
  }
  // A read whose mate is unmapped (class 2); REri keeps no line for an unmapped mate.
  std::string addUnmappedMate(const std::string& contig, uint32_t pos, bool forward, int tn) {
    std::string name = "u" + std::to_string(++serial);
    End self{contig, pos, forward};
    sam.push_back(samLine(name, 1 | 8 | (forward ? 0 : 16) | 64, self, self, 2, tn));
    return name;
  }

  // Runs the caller; the VCF's records, or "error: " and the message.
  std::string call(SVParams params, thread_coop* pool = nullptr, const char* mapCommand = nullptr,
                   const std::string& reference = "ref.fa", std::string* err = nullptr) {
    params.emplace("tumor_sample", "T");
    testing::internal::CaptureStderr();
    std::string out;
    try {
      callStructuralVariants(pool, prefix.c_str(), vcfPath.c_str(), &params, mapCommand, reference.c_str(),
                             (vcfPath + "_map_tmp").c_str(), nullptr, &contigs, false);
      for (const auto& r : records(testutil::readFile(vcfPath))) out += r + "\n";
    } catch (const std::exception& e) {
      out = std::string("error: ") + e.what();
    }
    std::string captured = testing::internal::GetCapturedStderr();
    if (err) *err = captured;
    return out;
  }

  // The run's evidence opened as the pipeline opens it.
  SVRun run;
  SVParams params{{"tumor_sample", "T"}};
  std::unique_ptr<SVVcfWriter> vcf;
  void openRun() {
    run.params = &params;
    run.settings = parseSVSettings(params);
    run.contigs = contigs;
    run.contigRanks = buildContigRanks(contigs);
    openPairEvidence(run, prefix);
    vcf = std::make_unique<SVVcfWriter>(vcfPath);
    vcf->writeHeader("T", nullptr, contigs);
    run.vcf = vcf.get();
  }
  std::string closeRun() {
    vcf->close();
    std::string out;
    for (const auto& r : records(testutil::readFile(vcfPath))) out += r + "\n";
    return out;
  }
};

// ---- evidence pair classification -------------------------------------------------------------

TEST_F(SVEvidence, ClassificationJudgesEachReadAgainstItsMateLine) {
  // chr2 comes first in the list but its name sorts after chr1.
  contigs = {{"chr2", 0, 50000}, {"chr1", 0, 100000}};
  struct Case {
    std::string name;
    bool usable;
  };
  std::vector<Case> cases;
  auto pair = [&](const End& a, const End& b, int ar, const std::string& what, bool firstUsable, bool secondUsable) {
    std::string n = addPair(a, b, ar, 1);
    // Rename to say what the case is.
    for (auto* lines : {&sam, &mat})
      for (size_t i = lines->size() - 2; i < lines->size(); ++i) {
        auto at = (*lines)[i].find(n + "\t");
        (*lines)[i].replace(at, n.size(), what);
      }
    cases.push_back({what + "/1", firstUsable});
    cases.push_back({what + "/2", secondUsable});
  };
  pair({"chr1", 1000, true}, {"chr1", 5000, false}, 0, "far", true, false);  // only from the leftmost end
  pair({"chr1", 1100, true}, {"chr1", 5100, true}, 0, "samestrand0", false, false);
  pair({"chr1", 1200, true}, {"chr1", 5200, false}, 1, "oppositestrand1", false, false);
  pair({"chr1", 1300, false}, {"chr1", 5300, false}, 1, "samestrand1", true, false);
  pair({"chr1", 1400, true}, {"chr2", 3000, false}, 0, "tochr2", true, false);  // chr1 ranks first
  // A secondary and a supplementary record, with mate lines that would fit.
  End s{"chr1", 1500, true}, m{"chr1", 6000, false};
  sam.push_back(samLine("secondary", flagOf(s, m, true) | 0x100, s, m, 0, 1));
  mat.push_back(matLine("secondary", flagOf(m, s, false), m, s, 0, 1));
  cases.push_back({"secondary/1", false});
  s.pos = 1600;
  sam.push_back(samLine("supplementary", flagOf(s, m, true) | 0x800, s, m, 0, 1));
  mat.push_back(matLine("supplementary", flagOf(m, s, false), m, s, 0, 1));
  cases.push_back({"supplementary/1", false});
  // Two mate lines at the read's position.
  s.pos = 1700;
  sam.push_back(samLine("twolines", flagOf(s, m, true), s, m, 0, 1));
  mat.push_back(matLine("twolines", flagOf(m, s, false), m, s, 0, 1));
  mat.push_back(matLine("twolines", flagOf(m, s, false), m, s, 0, 1));
  cases.push_back({"twolines/1", false});
  // A mate line without aprmapq.
  s.pos = 1800;
  sam.push_back(samLine("nomapq", flagOf(s, m, true), s, m, 0, 1));
  mat.push_back(matLine("nomapq", flagOf(m, s, false), m, s, 0, 1, ";other=1"));
  cases.push_back({"nomapq/1", false});
  // Class 2 without and with a line of its name.
  cases.push_back({addUnmappedMate("chr1", 1900, true, 1) + "/1", true});
  End u{"chr1", 1950, true};
  sam.push_back(samLine("unmappedwithline", 1 | 8 | 64, u, u, 2, 1));
  mat.push_back(matLine("unmappedwithline", 1 | 8 | 64, u, u, 2, 1));
  cases.push_back({"unmappedwithline/1", false});
  // A read without its OR tag.
  s.pos = 2000;
  std::string noOr = samLine("noor", flagOf(s, m, true), s, m, 0, 1);
  noOr.erase(noOr.find("\tOR:i:"), 7);
  sam.push_back(noOr);
  mat.push_back(matLine("noor", flagOf(m, s, false), m, s, 0, 1));
  cases.push_back({"noor/1", false});
  // A read already spent on a call.
  s.pos = 2100;
  sam.push_back(samLine("spent", flagOf(s, m, true), s, m, 0, 1));
  mat.push_back(matLine("spent", flagOf(m, s, false), m, s, 0, 1));
  cases.push_back({"spent/1", false});
  writeEvidence();
  openRun();
  run.usedReads["spent"] = 1;
  PairEvidence ev = runPairEvidence(run);

  std::map<std::string, EvidenceRead> usable;
  for (const Contig& c : contigs) {
    ev.reads->setContig(c.name);
    ev.mates->setContig(c.name);
    ev.reads->advance(0, c.length);
    ev.mates->advance(0, c.length);
    std::list<Read*> reads;
    std::vector<const VCFCache::Record*> lines;
    ev.reads->getReads(0, c.length, 0, reads);
    ev.mates->getRecords(0, c.length, lines);
    MateLines grouped;
    groupMateLines(lines, 0, grouped);
    for (const Read* r : reads) {
      EvidenceRead e;
      if (classifyEvidencePair(r, 0, 0, c.length, ev, 4, -1, grouped, e))
        usable[std::string(r->name) + (r->flag & 0x40 ? "/1" : "/2")] = e;
    }
  }
  for (const Case& c : cases) EXPECT_EQ(usable.count(c.name), c.usable ? 1u : 0u) << c.name;
  ASSERT_EQ(usable.count("far/1"), 1u);
  const EvidenceRead& far = usable["far/1"];
  EXPECT_EQ(far.pairClass, 0);
  EXPECT_EQ(far.sample, 1);
  EXPECT_EQ(far.strand, 1);
  EXPECT_EQ(far.pos, 1000u);
  EXPECT_EQ(far.end, 1050u);
  EXPECT_EQ(far.matePos, 5000u);
  EXPECT_EQ(far.mateEnd, 5050u);
  EXPECT_EQ(far.mateContig, 1);
}

}  // namespace
