// The structural-variant caller after split-read detection: read-pair evidence, translocation
// search, cluster matching, scoring, deferred insertions, read-pair clustering and the
// re-alignment exchange. Evidence files are made here with samtools, bgzip and tabix; the
// caller runs through callStructuralVariants.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
#include "algo/onco/svdepth.h"
#include "algo/onco/svevidence.h"
#include "algo/onco/svparams.h"
#include "algo/onco/svphases.h"
#include "algo/onco/svrealign.h"
#include "algo/onco/svreadpairs.h"
#include "algo/onco/svscoring.h"
#include "algo/onco/svtranslocation.h"
#include "algo/onco/svvcf.h"
#include "base/sysutils.h"
#include "driver/threadcoop.h"
#include "readdata/read.h"
#include "testutil.h"

namespace {

// Splits a VCF text into lines and keeps those that neither are empty nor start with '#', in file
// order. Tests that index the result, such as r[2], therefore depend on the order in which the
// caller wrote its records.
std::vector<std::string> records(const std::string& vcf) {
  std::vector<std::string> v;
  std::stringstream s(vcf);
  std::string l;
  while (std::getline(s, l))
    if (!l.empty() && l[0] != '#') v.push_back(l);
  return v;
}

// Draws from a generator seeded with the given number, so equal length and seed give equal bases,
// and a shorter draw is a prefix of a longer one with the same seed. Tests use this to build the
// same flank twice, or unrelated flanks by changing the seed.
std::string randomBases(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Builds a one-base breakpoint, its end at pos + 1 and its depth fixed at 30. ref is the anchored
// part and alt the clipped one. tmapq is a sum over the reads: the defaults 360 and 6 stand for a
// mean mapping quality of 60, so a test that changes rct should change tmapq with it.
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
  // Without a pool the body runs on the calling thread and its exceptions leave directly, which
  // gives tests the single-threaded run to compare with.
  if (threads == 0) {
    body(nullptr);
    return;
  }
  // For 8 threads, seven empty jobs are spawned and then the body as the eighth. The body receives
  // the pool it runs on, so the code under test can hand out further jobs from inside a job.
  thread_coop pool;
  std::exception_ptr failure;
  for (int i = 1; i < threads; ++i) pool.spawn([] {});
  // An exception is carried out of the job by hand and rethrown on the test's own thread. Reading
  // failure without a lock is correct just because joinAll comes first.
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
  // Must stay the first member: the initialisers of prefix and vcfPath call dir.file, and members
  // are initialised in the order of their declaration. Being destroyed last, the directory also
  // outlives the writer declared below.
  testutil::TempDir dir;
  std::string prefix = dir.file("ev");
  std::string vcfPath = dir.file("out_sv.vcf");
  // The length of chr1 is chosen so that clustering cuts it into two chunks, starting at 0 and
  // 1000000, while chr2 fits into one. Tests replace the list before they write evidence, because
  // the headers and the sort order are taken from it.
  std::vector<Contig> contigs{{"chr1", 0, 2000000}, {"chr2", 0, 100000}};
  // Lines collected in memory, each ending in a newline, until writeEvidence puts them into files.
  // They may be added in any order.
  std::vector<std::string> sam, mat, data;
  // Counts pairs and lone reads together, so that generated read names are unique within a test:
  // "p1", then "u2".
  int serial = 0;

  // Position of a contig in the list, or -1 when it is not there. The same number is written as
  // aprrname into the .mat lines, so reordering contigs changes the evidence as well.
  int32_t index(const std::string& contig) const {
    for (size_t i = 0; i < contigs.size(); ++i)
      if (contig == contigs[i].name) return static_cast<int32_t>(i);
    return -1;
  }
  // Gives the header of either format from one contig list, which keeps the contig order of the
  // BAM and of the indexed text files equal.
  std::string header(bool vcf) const {
    std::string h = vcf ? "##fileformat=VCFv4.1\n" : "@HD\tVN:1.5\tSO:coordinate\n";
    for (const Contig& c : contigs)
      h += vcf ? "##contig=<ID=" + std::string(c.name) + ",length=" + std::to_string(c.length) + ">\n"
               : "@SQ\tSN:" + std::string(c.name) + "\tLN:" + std::to_string(c.length) + "\n";
    // Like REri's evidence BAM: reads of both samples, no read-group lines.
    return h + (vcf ? "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" : "");
  }
  // Sorted by contig order and position, so that tabix takes them.
  void writeIndexedVcf(const std::string& path, std::vector<std::string> lines) {
    // Contigs are compared by their place in the list and not by name, as a test may list chr2
    // before chr1. The sort is stable, so two lines at one position keep the order in which they
    // were added.
    std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
      int32_t ca = index(a.substr(0, a.find('\t'))), cb = index(b.substr(0, b.find('\t')));
      if (ca != cb) return ca < cb;
      // stol stops at the tab that ends the position column, so the rest of the line needs no
      // cutting.
      return std::stol(a.substr(a.find('\t') + 1)) < std::stol(b.substr(b.find('\t') + 1));
    });
    std::ofstream out(path + ".txt");
    out << header(true);
    for (const auto& l : lines) out << l;
    // The stream has to be closed before the shell command starts, or bgzip could read a file
    // whose last lines are still in the buffer.
    out.close();
    // The plain text stays beside the result as path.txt, and the compressed file takes the path
    // itself. The -f lets tabix replace an index left by an earlier call.
    testutil::check("bgzip -c '" + path + ".txt' > '" + path + "' && tabix -f -p vcf '" + path + "'");
  }
  // Writes all three evidence files from the collected lines. It can be called again after more
  // lines were added, as the files are overwritten and the lines are kept; openRun and call need
  // it to have run before.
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

  // One split-read breakpoint in the .data format. The position is written as given, without the
  // shift by one that samLine makes, and rd is fixed at 30 to agree with point().
  static std::string dataLine(const std::string& contig, uint32_t pos, char type, const std::string& ref,
                              const std::string& alt, uint32_t rct, uint32_t tmapq) {
    return contig + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\tend=" + std::to_string(pos + 1) +
           ";rct=" + std::to_string(rct) + ";type=" + type + ";ref=" + ref + ";alt=" + alt +
           ";tmapq=" + std::to_string(tmapq) + ";rd=30\n";
  }
  void addPoint(const PointMu& p, const std::string& contig) {
    data.push_back(dataLine(contig, p.pos, p.side, p.ref, p.alt, p.rct, p.tmapq));
  }

  // One read of a pair, given by where it aligns and on which strand. Both line builders take
  // reads to be 50 bases long, so a read at 1000 covers [1000, 1050).
  struct End {
    std::string contig;
    uint32_t pos;  // 0-based
    bool forward;
  };
  // Builds the SAM flag of self from both strands. A forward first read with a reverse mate gets 1
  // + 32 + 64 = 97, and that mate gets 1 + 16 + 128 = 145.
  static int flagOf(const End& self, const End& mate, bool first) {
    return 1 | (self.forward ? 0 : 16) | (mate.forward ? 0 : 32) | (first ? 64 : 128);
  }
  // Writes the BAM side of a read and turns the 0-based position into the 1-based one of SAM. ar
  // is the pair class: 0 for mates on opposite strands, 1 for mates on the same strand, 2 for an
  // unmapped mate. tn is 1 for the tumour and 0 for the normal sample; the read-group tag says
  // tumor for both, so the sample has to be taken from TN.
  std::string samLine(const std::string& name, int flag, const End& self, const End& mate, int ar, int tn,
                      const std::string& extra = "") const {
    return name + "\t" + std::to_string(flag) + "\t" + self.contig + "\t" + std::to_string(self.pos + 1) +
           "\t60\t50M\t" + (mate.contig == self.contig ? "=" : mate.contig) + "\t" + std::to_string(mate.pos + 1) +
           "\t0\t*\t*\tAR:i:" + std::to_string(ar) + "\tTN:i:" + std::to_string(tn) +
           "\tOR:i:" + std::to_string(self.forward ? 1 : 0) + "\tRG:Z:tumor" + extra + "\n";
  }
  // The .mat line of `self`: it stands at its mate's position.
  std::string matLine(const std::string& name, int flag, const End& self, const End& mate, int ar, int tn,
                      const std::string& keys = "") const {
    // The first two columns come from the mate and the apr keys from self, so a lookup at one
    // read's position finds the line that describes the other. Column two is 1-based while aprpos
    // stays 0-based: a read at 5000 whose mate is at 1000 stands at 1001 with aprpos=5000 and
    // aprend=5050.
    return mate.contig + "\t" + std::to_string(mate.pos + 1) + "\t" + name + "\t*\t*\t" + std::to_string(flag) +
           "\t*\tAR=" + std::to_string(ar) + ";TN=" + std::to_string(tn) + ";OR=" + std::to_string(self.forward) +
           ";aprrname=" + std::to_string(index(self.contig)) + ";aprpos=" + std::to_string(self.pos) +
           (keys.empty() ? ";aprmapq=60" : keys) + ";aprend=" + std::to_string(self.pos + 50) + "\n";
  }
  // One read pair, both reads in the BAM and both .mat lines.
  std::string addPair(const End& a, const End& b, int ar, int tn) {
    // The four lines share one name, class and sample. Each read therefore finds its mate's line
    // at its own position, which is what makes the pair usable as evidence.
    std::string name = "p" + std::to_string(++serial);
    sam.push_back(samLine(name, flagOf(a, b, true), a, b, ar, tn));
    sam.push_back(samLine(name, flagOf(b, a, false), b, a, ar, tn));
    mat.push_back(matLine(name, flagOf(a, b, true), a, b, ar, tn));
    mat.push_back(matLine(name, flagOf(b, a, false), b, a, ar, tn));
    return name;
  }
  // A read whose mate is unmapped (class 2), placed by the aligner at the read's own position,
  // with the .mat line REri writes for it there (own line = true).
  std::string addUnmappedMate(const std::string& contig, uint32_t pos, bool forward, int tn, bool ownLine = false) {
    std::string name = "u" + std::to_string(++serial);
    End self{contig, pos, forward};
    // Flag 8 marks the mate as unmapped and 64 makes this the first read, so a forward read gets
    // 73 and a reverse one 89. self is passed as its own mate below, which puts the mate columns
    // at the read's position.
    const int flag = 1 | 8 | (forward ? 0 : 16) | 64;
    sam.push_back(samLine(name, flag, self, self, 2, tn));
    if (ownLine) mat.push_back(matLine(name, flag, self, self, 2, tn));
    return name;
  }

  // Runs the caller; the VCF's records, or "error: " and the message.
  std::string call(SVParams params, thread_coop* pool = nullptr, const char* mapCommand = nullptr,
                   const std::string& reference = "", std::string* err = nullptr) {
    // Has an effect when the test gave no tumor_sample, as emplace leaves an existing key alone.
    // params is a copy, so the test's own settings stay unchanged and can be used for several
    // calls.
    params.emplace("tumor_sample", "T");
    // Everything that can throw a std::exception runs inside the try, so the capture is ended on
    // the failing path too. A capture left open would disturb the next test that starts one.
    testing::internal::CaptureStderr();
    std::string out;
    try {
      callStructuralVariants(pool, prefix.c_str(), vcfPath.c_str(), &params, mapCommand, reference.c_str(),
                             (vcfPath + "_map_tmp").c_str(), nullptr, &contigs, false);
      // The result is read back from the file and not from memory, so it covers what was really
      // written. On failure the text is replaced by the message, and a test can compare one string
      // for either outcome.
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
  // run.params points at this member, so it has to live as long as the run. Settings are parsed
  // from it in openRun, and a test must change it before that call.
  SVParams params{{"tumor_sample", "T"}};
  // Owns the writer; run.vcf holds a bare pointer to it. It is created in openRun because the path
  // may be changed until then.
  std::unique_ptr<SVVcfWriter> vcf;
  // Prepares a run for tests that drive single phases. The evidence files must have been written
  // before, and contigs must be final, since ranks, evidence and VCF header are all derived from
  // them here.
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
  // Closes the writer before reading, so that buffered records are in the file. No phase may write
  // to the run's VCF afterwards.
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
  // Names one read as "name/1" or "name/2" and says whether classification should accept it. The
  // two reads of a pair are judged separately.
  struct Case {
    std::string name;
    bool usable;
  };
  std::vector<Case> cases;
  // Adds a pair and gives it a telling name in its two BAM lines and two .mat lines, which are the
  // last two of each list. The search includes the tab after the name, so that p1 is not found
  // inside p10, and it is a search because the name is the first column in one format and the
  // third in the other.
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
  // Rank goes by name here: chr2 has list index 0, yet the read on chr1 is the one that counts. A
  // test with the list in name order could not tell rank from index.
  pair({"chr1", 1400, true}, {"chr2", 3000, false}, 0, "tochr2", true, false);  // chr1 ranks first
  // A secondary and a supplementary record, with mate lines that would fit.
  End s{"chr1", 1500, true}, m{"chr1", 6000, false};
  // The mate line is complete and stands at the read's position, which leaves the flag 0x100 as
  // the one thing that can rule the read out. The same holds for 0x800 below.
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
  // Class 2 without a line of its name, with the line of a mate, and with the line REri writes
  // for the read itself at its mate's nominal position (its own).
  cases.push_back({addUnmappedMate("chr1", 1900, true, 1) + "/1", true});
  End u{"chr1", 1950, true};
  // Both reads of this kind have a line of their own name at their position; what differs is whom
  // it describes. Here it carries 128 and another position and so belongs to the mate. The later
  // case carries 64 and the read's own position, and the read remains usable.
  sam.push_back(samLine("unmappedwithline", 1 | 8 | 64, u, u, 2, 1));
  mat.push_back(matLine("unmappedwithline", 1 | 8 | 128, End{"chr1", 1980, false}, u, 2, 1));
  cases.push_back({"unmappedwithline/1", false});
  u.pos = 1960;
  sam.push_back(samLine("unmappedownline", 1 | 8 | 64, u, u, 2, 1));
  mat.push_back(matLine("unmappedownline", 1 | 8 | 64, u, u, 2, 1));
  cases.push_back({"unmappedownline/1", true});
  // A read without its OR tag.
  s.pos = 2000;
  std::string noOr = samLine("noor", flagOf(s, m, true), s, m, 0, 1);
  // Removes exactly seven characters: the tab, "OR:i:" and the one digit.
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
  // Spent reads are recorded by name, so the entry has to be set before classification and would
  // cover both reads of a pair.
  run.usedReads["spent"] = 1;
  PairEvidence ev = runPairEvidence(run);

  std::map<std::string, EvidenceRead> usable;
  // Follows the order the caches need: choose the contig in both readers, advance the mate cache
  // over the range, fetch its lines, and group them before any read is judged. The grouped lines
  // are built from pointers to cached records, so they are used up within the same contig.
  for (const Contig& c : contigs) {
    ev.reads->setContig(c.name);
    ev.mates->setContig(c.name);
    ev.mates->advance(0, c.length);
    std::vector<const VCFCache::Record*> lines;
    const std::vector<const Read*>& reads = ev.reads->load(0, c.length);
    ev.mates->getRecords(0, c.length, lines);
    MateLines grouped;
    groupMateLines(lines, 0, grouped);
    for (const Read* r : reads) {
      EvidenceRead e;
      // e is filled by the call and kept only when the read is accepted; rejected reads leave no
      // entry, which is what the count below tests.
      if (classifyEvidencePair(r, 0, 0, c.length, ev, 4, -1, grouped, e))
        usable[std::string(r->name) + (r->flag & 0x40 ? "/1" : "/2")] = e;
    }
  }
  // Compares counts and not just presence, so a read accepted against the rules fails the test as
  // clearly as a missing one.
  for (const Case& c : cases) EXPECT_EQ(usable.count(c.name), c.usable ? 1u : 0u) << c.name;
  ASSERT_EQ(usable.count("far/1"), 1u);
  const EvidenceRead& far = usable["far/1"];
  EXPECT_EQ(far.pairClass, 0);
  EXPECT_EQ(far.sample, 1);
  EXPECT_EQ(far.strand, 1);
  EXPECT_EQ(far.pos, 1000u);
  // The end is exclusive: 1000 plus the 50 bases of 50M. The mate's 5050 comes from aprend, and
  // mateContig 1 is chr1's index in this test's reversed list.
  EXPECT_EQ(far.end, 1050u);
  EXPECT_EQ(far.matePos, 5000u);
  EXPECT_EQ(far.mateEnd, 5050u);
  EXPECT_EQ(far.mateContig, 1);
}

// Fixes both ends of the window and its cut at zero. With 100 as the third argument, 'L' gives p -
// 21 to p + 499 and 'R' gives p - 600 to p + 20. So p = 22 on the left gives 1 to 521, while p =
// 20 would start at -1 and is cut to 0.
TEST(SVReadPairs, WindowsOfEachSide) {
  struct Case {
    int64_t p;
    char side;
    int64_t lo, hi;
  } cases[] = {{20, 'L', 0, 519},  {21, 'L', 0, 520},  {22, 'L', 1, 521},
               {599, 'R', 0, 619}, {600, 'R', 0, 620}, {601, 'R', 1, 621}};
  for (const Case& c : cases) {
    int64_t lo, hi;
    supportWindow(c.p, c.side, 100, lo, hi);
    EXPECT_EQ(lo, c.lo) << c.p << c.side;
    EXPECT_EQ(hi, c.hi) << c.p << c.side;
  }
}

TEST_F(SVEvidence, SupportingPairsPointAtBothBreakpoints) {
  // An 'R' breakpoint at 2000 takes forward reads in [1400, 2020); an 'L' one at 8000 mates in
  // [7979, 8499).
  const std::string atLo2 = addPair({"chr1", 1500, true}, {"chr1", 7979, false}, 0, 1);
  // Position 8499 equals the exclusive end of the mate window. Together with the mate at 7979, the
  // first position inside, it pins both borders.
  addPair({"chr1", 1600, true}, {"chr1", 8499, false}, 0, 1);          // mate at hi2
  addPair({"chr1", 1700, false}, {"chr1", 8000, true}, 0, 1);          // wrong strand
  // tn = 0 puts this pair into names[0], the normal sample; the tumour's names go to names[1].
  const std::string normal = addPair({"chr1", 1800, true}, {"chr1", 8100, false}, 0, 0);
  addPair({"chr1", 1900, true}, {"chr2", 8000, false}, 0, 1);          // mate on another contig
  addPair({"chr1", 1399, true}, {"chr1", 8000, false}, 0, 1);          // before the window
  writeEvidence();
  openRun();
  PairNames names;
  // The expected lists hold one name each although both reads of a pair are in the BAM, so this
  // checks as well that a pair is not entered twice.
  collectSupportingPairs(runPairEvidence(run), 0, 'R', 'L', "chr1", "chr1", 2000, 8000, names);
  EXPECT_EQ(names.names[1], std::vector<std::string>{atLo2});
  EXPECT_EQ(names.names[0], std::vector<std::string>{normal});
  // Seen from the right-hand breakpoint, mapped-mate pairs count only from their leftmost read.
  PairNames fromRight;
  collectSupportingPairs(runPairEvidence(run), 0, 'L', 'R', "chr1", "chr1", 8000, 2000, fromRight);
  EXPECT_TRUE(fromRight.names[0].empty() && fromRight.names[1].empty());
}

// ---- junction matching ------------------------------------------------------------------------

TEST(SVClusterMatch, JunctionNeedsTwentyMatchingBasesOnEachSideOfADifference) {
  // The two sequences are 60 bases long and differ in one base at most. With a difference, the
  // junction must leave 20 bases on either side: 20 and 40 pass, while 19 leaves too few on the
  // left and 41 leaves 19 on the right. Without one, even 5 and 58 pass.
  const std::string a = randomBases(60, 7);
  struct Case {
    int mismatchAt;  // -1: none
    int64_t junction;
    bool matched;
  } cases[] = {{-1, 5, true}, {-1, 58, true}, {0, 41, false}, {0, 40, true}, {59, 19, false}, {59, 20, true}};
  for (const Case& c : cases) {
    std::string b = a;
    // Changes the base to one that surely differs: A becomes C, and anything else becomes A.
    if (c.mismatchAt >= 0) b[c.mismatchAt] = b[c.mismatchAt] == 'A' ? 'C' : 'A';
    JunctionMatch m;
    EXPECT_EQ(matchJunctionSequences(a, b, 0, 40, c.junction, 20, m), c.matched) << c.mismatchAt << " " << c.junction;
  }
}

// Two breakpoints of one junction X|Y read from both sides: an 'R' point (anchored X, clipped Y)
// and an 'L' point (clipped X, anchored Y).
struct Junction {
  // Holds the points that the groups and results refer to, so it has to outlive the BNDIndex
  // values taken from it.
  PointMap points;
  PMUGroups groups;
  Junction(const std::string& x, const std::string& y, const std::string& c1, uint32_t p1, const std::string& c2,
           uint32_t p2, uint32_t rct = 6) {
    points[c1].push_back(point(p1, 'R', x, y, rct));
    points[c2].push_back(point(p2, 'L', y, x, rct));
    // Has to follow both insertions, because it computes the joined sequences and k-mers of the
    // points already in the map. The default of 6 reads lies above the 3 given here, so neither
    // point is marked to be skipped.
    prepareJunctionKmers(points, 40, 3);
  }
  // Finds the point of c1 as long as c1 does not sort after c2. With one contig both points sit in
  // the same vector, which is why second() has two ways to look.
  PointMu& first() { return points.begin()->second[0]; }
  PointMu& second() { return points.size() > 1 ? std::next(points.begin())->second[0] : points.begin()->second[1]; }
};

TEST(SVClusterMatch, BreakpointPairsNeedMoreThanMinSVSizeAndTakeTheLargestShift) {
  const std::string x = randomBases(30, 1), y = randomBases(30, 2);
  ClusterMatchSettings s;
  // 150 is refused and 151 accepted, so the distance must exceed the minimum size and not merely
  // reach it.
  for (uint32_t distance : {150u, 151u}) {
    Junction j(x, y, "chr1", 10000, "chr1", 10000 + distance);
    BNDIndex a, b;
    EXPECT_EQ(testJunctionPair(j.first(), j.second(), "chr1", "chr1", j.groups, s, a, b), distance == 151) << distance;
    if (distance == 151) {
      // Both flanks are 30 random bases that agree in full, so no shift and no inserted bases are
      // expected, and each flank matches over its whole length.
      EXPECT_EQ(a.shift, 0);
      EXPECT_EQ(a.position, 9999);  // an 'R' point's breakpoint lies before it
      EXPECT_EQ(b.position, 10151);
      EXPECT_EQ(a.flankMatch, 30);
      EXPECT_EQ(b.flankMatch, 30);
      EXPECT_TRUE(a.insertion.empty());
    }
  }
  // A period-10 sequence matches at every tenth shift: +10 is tried first and wins.
  std::string unit = "ACGTTGCAAT", periodic;
  for (int i = 0; i < 3; ++i) periodic += unit;
  // Two contigs take the distance rule out of play. The joined sequence repeats every 10 bases, so
  // shifts of 10, 0 and -10 all fit; taking +10 turns one whole unit into inserted sequence.
  Junction j(periodic, periodic, "chr1", 10000, "chr2", 500);
  BNDIndex a, b;
  ASSERT_TRUE(testJunctionPair(j.first(), j.second(), "chr1", "chr2", j.groups, s, a, b));
  EXPECT_EQ(a.shift, 10);
  EXPECT_EQ(a.insertion, unit);
  // A consumed breakpoint pairs with nothing.
  consumePoint(j.second(), j.groups);
  EXPECT_FALSE(testJunctionPair(j.first(), j.second(), "chr1", "chr2", j.groups, s, a, b));
}

TEST(SVClusterMatch, InsertionEndsNeedMoreReadsThanTheThreshold) {
  const std::string clip = randomBases(25, 3);
  for (uint32_t rct : {8u, 9u}) {
    // The right-hand point has 9 reads in both rounds, so the result depends on the left-hand one
    // alone: 8 equals the threshold and fails, 9 passes.
    PointMu r = point(1005, 'R', "ACGTACGTAC", clip, 9), l = point(1000, 'L', "TTGACCAGTA", clip, rct);
    std::vector<InsertionEnd> out;
    EXPECT_EQ(makeInsertionEnd(r, l, "chr1", 8, out), rct == 9) << rct;
    if (rct == 9) {
      // The 'L' point becomes point although the 'R' point was passed first, so the roles follow
      // the side and not the argument order. The position is one before the 'L' point: 1000 gives
      // 999.
      EXPECT_EQ(out[0].point, &l);
      EXPECT_EQ(out[0].point2, &r);
      EXPECT_EQ(out[0].position, 999);
    }
  }
  // Both points have 20 reads, well above the threshold, and the shorter clip is a prefix of the
  // longer. That leaves its length, 19, as the reason for the refusal.
  PointMu r = point(1005, 'R', "ACGTACGTAC", clip.substr(0, 19), 20), l = point(1000, 'L', "TTGACCAGTA", clip, 20);
  std::vector<InsertionEnd> out;
  EXPECT_FALSE(makeInsertionEnd(l, r, "chr1", 8, out));  // a 19-base clipped part
}

// ---- translocation search ---------------------------------------------------------------------

std::string describe(const BreakendPairMap& m) {
  // Writes a result map as text, one line per pair, with the contig and index under which the pair
  // is filed. Keeping the list order in the text means that a comparison of two searches also
  // notices a changed order.
  std::string out;
  for (const auto& [contig, byIndex] : m)
    for (const auto& [index, list] : byIndex)
      for (const BNDPair& p : list)
        out += contig + ":" + std::to_string(index) + " " + p.first.contig + ":" + std::to_string(p.first.position) +
               "/" + p.second.contig + ":" + std::to_string(p.second.position) + " shift " +
               std::to_string(p.first.shift) + " flanks " + std::to_string(p.first.flankMatch) + "," +
               std::to_string(p.second.flankMatch) + " ins " + p.first.insertion + "|" + p.second.insertion + "\n";
  return out;
}

// Runs preparation and search with the same read threshold, as the search relies on the skip marks
// and k-mers that preparation leaves in the points. The points must not be moved afterwards while
// the result is in use.
BreakendPairMap searchAll(PointMap& points, PMUGroups& groups, thread_coop* pool, int32_t minReadSupport = 3,
                          int32_t minSVSize = 150) {
  prepareJunctionKmers(points, 40, minReadSupport);
  TranslocationSearch s;
  s.points = &points;
  s.groups = &groups;
  s.minReadSupport = minReadSupport;
  s.minSVSize = minSVSize;
  BreakendPairMap results;
  searchTranslocationPartners(pool, s, results, false);
  return results;
}

TEST(SVTranslocation, PreparationMarksWhatMayNotServeAsPartner) {
  PointMap points;
  // Three points around the limits: reads equal to the threshold of 3, a clip of 19 bases with
  // ample reads, and one read more than the threshold.
  points["chr1"] = {point(100, 'R', randomBases(30, 1), randomBases(30, 2), 3),
                    point(200, 'R', randomBases(30, 1), randomBases(19, 2), 9),
                    point(300, 'L', randomBases(30, 1), randomBases(30, 2), 4)};
  prepareJunctionKmers(points, 40, 3);
  const auto& v = points["chr1"];
  EXPECT_TRUE(v[0].skip);  // rct equal to min_read_support
  // The 40-base k-mer is centred on the junction: with a 30-base anchor it starts at 30 - 20 = 10.
  // A point skipped for its read count still gets one, whereas a clip too short for 20 bases gets
  // -1.
  EXPECT_EQ(v[0].kmerOffset, 10);
  EXPECT_TRUE(v[1].skip);  // 19-base clip
  EXPECT_EQ(v[1].kmerOffset, -1);
  EXPECT_FALSE(v[2].skip);
  EXPECT_EQ(v[2].junctionKmer, v[2].joined.substr(10, 40));
  EXPECT_EQ(v[0].joinedRc, reverseComplement(v[0].ref + v[0].alt));
}

TEST(SVTranslocation, PairsAreFoundOnceFromTheirFirstPoint) {
  const std::string x = randomBases(30, 11), y = randomBases(30, 12);
  // One layout of P, the 'R' point, and Q, the 'L' point, with the text that describe should give.
  // An empty text means no pair.
  struct Case {
    uint32_t distance;  // on one contig; 0: Q on chr1, P on chr2
    uint32_t rctP, rctQ;
    const char* found;
  } cases[] = {
      {120, 6, 6, ""},
      {151, 6, 6, "chr1:0 chr1:4999/chr1:5151 shift 0 flanks 30,30 ins |\n"},
      {0, 6, 6, "chr1:0 chr1:3000/chr2:4999 shift 0 flanks 30,30 ins |\n"},
      {0, 6, 3, ""},  // the chr1 point can neither search nor be found
      {151, 3, 6, ""},
  };
  for (const Case& c : cases) {
    PointMap points;
    // In the two-contig layout P is inserted first but lies on chr2. The pair is still expected
    // under chr1, which shows that the map order decides who searches and not the order of
    // insertion.
    if (c.distance) {
      points["chr1"] = {point(5000, 'R', x, y, c.rctP), point(5000 + c.distance, 'L', y, x, c.rctQ)};
    } else {
      points["chr2"] = {point(5000, 'R', x, y, c.rctP)};
      points["chr1"] = {point(3000, 'L', y, x, c.rctQ)};
    }
    PMUGroups groups;
    // The 'R' point's position is reported one lower and the 'L' point's unchanged, hence 4999 and
    // 5151 for points at 5000 and 5151. One line means that the pair was not filed a second time
    // from its other end.
    EXPECT_EQ(describe(searchAll(points, groups, nullptr)), c.found) << c.distance << " " << c.rctP << " " << c.rctQ;
  }
}

TEST(SVTranslocation, TheRightmostKmerOccurrenceWins) {
  // Period 5: Q's junction k-mer occurs every 5 bases of P's sequence, at shifts -10 to +10.
  std::string periodic;
  // Both parts are 30 bases, so the joined sequence has 60 and the 40-base k-mer starts at 10. It
  // occurs at 0, 5, 10, 15 and 20; the last one gives the shift 20 - 10 = 10 and two inserted
  // repeats.
  for (int i = 0; i < 6; ++i) periodic += "ACGTT";
  PointMap points;
  points["chr1"] = {point(5000, 'R', periodic, periodic)};
  points["chr2"] = {point(7000, 'L', periodic, periodic)};
  PMUGroups groups;
  BreakendPairMap m = searchAll(points, groups, nullptr);
  ASSERT_EQ(m["chr1"][0].size(), 1u);
  EXPECT_EQ(m["chr1"][0][0].first.shift, 10);
  EXPECT_EQ(m["chr1"][0][0].first.insertion, "ACGTTACGTT");
}

// Forty independent junctions between chr1 and chr2, with the sides swapped at every second one.
// The result without a pool is taken first and serves as the reference for the pool.
TEST(SVTranslocation, ThePoolGivesTheSameResultAsTheCallingThread) {
  std::string expected;
  for (int threads : {0, 8}) {
    // The points and groups are built anew for each round, so that nothing a search leaves in them
    // can reach the next one.
    PointMap points;
    for (uint32_t i = 0; i < 40; ++i) {
      // The seeds 100 to 139 and 200 to 239 do not overlap, so no two flanks share a seed. The
      // lengths 30 and 35 make the anchored and clipped parts unequal.
      const std::string x = randomBases(30, 100 + i), y = randomBases(35, 200 + i);
      points["chr1"].push_back(point(1000 + 1000 * i, i % 2 ? 'R' : 'L', i % 2 ? x : y, i % 2 ? y : x));
      points["chr2"].push_back(point(500 + 700 * i, i % 2 ? 'L' : 'R', i % 2 ? y : x, i % 2 ? x : y));
    }
    PMUGroups groups;
    std::string got;
    onPool(threads, [&](thread_coop* pool) { got = describe(searchAll(points, groups, pool)); });
    if (threads == 0) {
      expected = got;
      // Guards the comparison: two empty results would be equal too, so the reference must first
      // show one line for each junction.
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 40);
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

// ---- scores, breakend usage and deferred insertions ------------------------------------------

TEST(SVScoring, InsertionPairTermsAndUsedBreakendDistance) {
  SVScoreModel m;
  PointMu l = point(1000, 'L', randomBases(30, 1), randomBases(30, 2), 8, 480),
          r = point(1004, 'R', randomBases(30, 3), randomBases(30, 4), 8, 480);
  // The score with all four further arguments at zero. The checks below compare against it, so
  // they test single terms and stay valid if the mapping quality or flank terms change.
  const double base = insertionScore(m, l, r, 0, 0, 0, 0);
  // The last two arguments at 100 add 22 together, while 40 and 15 add nothing. A 1 in the
  // argument before them costs 15.
  EXPECT_NEAR(insertionScore(m, l, r, 0, 0, 100, 100) - base, 22.0, 1e-9);
  EXPECT_NEAR(insertionScore(m, l, r, 0, 0, 40, 15), base, 1e-9);
  EXPECT_NEAR(base - insertionScore(m, l, r, 0, 1, 0, 0), 15.0, 1e-9);
  EXPECT_EQ(insertionScore(m, l, r, 2, 2, 0, 0), 0.0);  // floored

  BreakendUsage usage;
  // Both usage maps get the same entries, so the expected distances depend on the direction of the
  // search alone: 100 to 5100 for the left-clipped end and 10 back to 4990 for the right-clipped
  // one.
  usage.used[1]["chr1"] = {{4990, 1}, {5100, 1}};
  usage.used[0]["chr1"] = {{4990, 1}, {5100, 1}};
  PointMu left = point(5000, 'L', "A", "C"), right = point(5000, 'R', "A", "C");
  BNDIndex e{"chr1", "", &left, 5000, 0, 0, 0};
  EXPECT_EQ(distanceToUsedBreakend(e, usage), 100u);
  e.point = &right;
  EXPECT_EQ(distanceToUsedBreakend(e, usage), 10u);
  e.contig = "chr2";
  // Without a used breakend on the contig the constant is returned and not zero, which would mean
  // a direct hit.
  EXPECT_EQ(distanceToUsedBreakend(e, usage), kNoBreakendDistance);
}

// Fills the phase state by hand in place of the translocation search and then runs the two writing
// steps. The evidence is empty on purpose: a near pair can be written without read pairs, while a
// far one has to wait for a rescue.
TEST_F(SVEvidence, BreakendPairsNeedReadPairsOnlyWhenFarAndAreRescuedNearUsedBreakends) {
  writeEvidence();
  openRun();
  PointMap& points = run.points;
  points["chr1"] = {point(9001, 'R', randomBases(40, 1), randomBases(30, 2), 10, 600),
                    point(10000, 'L', randomBases(40, 3), randomBases(30, 4), 10, 600),
                    point(5000, 'R', randomBases(40, 5), randomBases(30, 6), 10, 600)};
  points["chr2"] = {point(3000, 'L', randomBases(40, 7), randomBases(30, 8), 10, 600)};
  // The pairs keep pointers into these vectors, so both are complete before an address is taken
  // and must not grow afterwards.
  auto& v1 = points["chr1"];
  auto& v2 = points["chr2"];
  // Filed under the contig and the index of the pair's first point, as the search files its
  // results.
  auto& pairs = phaseState(run).translocations;
  // Same contig, A clipped on the left at 10000, B on the right at 9000: 1000 apart, not far.
  pairs["chr1"][1].push_back({{"chr1", "", &v1[1], 10000, 20, 0, 0}, {"chr1", "", &v1[0], 9000, 20, 0, 0}});
  // Two contigs: always far.
  pairs["chr1"][2].push_back({{"chr1", "", &v1[2], 4999, 20, 0, 0}, {"chr2", "", &v2[0], 3000, 20, 0, 0}});
  // The near pair is written and its points are consumed, but with 28 against the required 30 it
  // leaves no used breakend. The far pair has no read pairs and keeps its points alive for the
  // rescue step.
  evaluateBreakendPairs(run);
  EXPECT_TRUE(run.usage.used[0].empty() && run.usage.used[1].empty());
  EXPECT_FALSE(isPointAlive(v1[0], run.groups));
  EXPECT_TRUE(isPointAlive(v1[2], run.groups));
  EXPECT_TRUE(isPointAlive(v2[0], run.groups));
  // Far from every used breakend: nothing rescued.
  run.usage.used[0]["chr1"][4000] = 1;
  // The end at 4999 is 999 bases away from the used breakend at 4000, beyond the limit of 300.
  // With 4800 the distance is 199 and the pair is taken.
  writeRescuedBreakendPairs(run, 300, false, 30.0);
  EXPECT_TRUE(isPointAlive(v1[2], run.groups));
  // A used left-clipped breakend 199 bases before the right-clipped end rescues the pair.
  run.usage.used[0]["chr1"][4800] = 1;
  writeRescuedBreakendPairs(run, 300, false, 30.0);
  EXPECT_FALSE(isPointAlive(v2[0], run.groups));
  auto r = records(closeRun());
  // Two records for each pair, in the order of writing: the near pair from the first step, then
  // the rescued one. The file is not sorted at this stage.
  ASSERT_EQ(r.size(), 4u);
  // 11 (MAPQ 60) + 2 (anchored 40) + 14 (flanks 20) + 1 (10 reads), no distance term at 1000.
  EXPECT_EQ(r[0], "chr1\t10000\t.\t" + v1[1].ref.substr(0, 1) + "\t]chr1:9000]" + v1[1].ref.substr(0, 1) +
                      "\t28\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:20,10");
  // The rescue adds 10 x (600 - 199) / 600 for the nearness: 28 + 6.68.
  EXPECT_NE(r[2].find("\t35\tPASS\t"), std::string::npos) << r[2];
  EXPECT_EQ(r[3].rfind("chr2\t3000\t", 0), 0u) << r[3];
}

TEST(SVDeferredInsertions, AShortSideNeedsAUsedBreakendWithin300Bases) {
  // One insertion with a used breakend at a chosen place. support1 belongs to the left side and
  // support2 to the right, and a side counts as short below the 10 reads passed to the writer.
  struct Case {
    int side;  // usage map of the used breakend
    uint32_t used;
    int32_t support1, support2;
    bool rejected, written;
  } cases[] = {
      {0, 9701, 2, 12, true, true},    // 299 bases before
      {0, 9700, 2, 12, true, false},   // 300 bases before
      {1, 10000, 12, 0, true, true},   // right distance 0
      {1, 10300, 12, 0, true, false},
      {0, 9900, 12, 12, false, false},  // not rejected: skipped
      {1, 9999, 2, 12, true, false},    // a right-side breakend does not help the left side
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    // Both points describe the same place, 10000, since an 'L' point lies one past its breakpoint.
    // Distances in the cases are counted from there: 10000 - 9701 = 299 is near enough, and 10000
    // - 9700 = 300 is not.
    PointMu l = point(10001, 'L', "GATTACAGAT", randomBases(30, 5), 9, 540),
            r = point(10000, 'R', "CCGTACAGAT", randomBases(30, 6), 9, 540);
    InsertionMap m;
    InsertionEnd e;
    e.contig = "chr1";
    e.point = &l;
    e.point2 = &r;
    e.position = 10000;
    e.support1 = c.support1;
    e.support2 = c.support2;
    e.rejected = c.rejected;
    m["chr1"][0].push_back(e);
    BreakendUsage usage;
    usage.used[c.side]["chr1"][c.used] = 1;
    PMUGroups groups;
    // Starts above zero so that the contig name in the record, <ctg5>, shows that the running
    // number is taken from the caller.
    int32_t insertions = 5;
    SVVcfWriter vcf(dir.file("d.vcf"));
    vcf.writeHeader("T", nullptr, {});
    writeDeferredInsertions(m, usage, vcf, 300, groups, SVScoreModel(), insertions, 10, 30.0);
    vcf.close();
    auto r2 = records(testutil::readFile(dir.file("d.vcf")));
    ASSERT_EQ(r2.size(), c.written ? 1u : 0u) << c.used;
    if (c.written) {
      // REF is the first anchored base of the left point, G, and the ALT starts with the first
      // base of its clipped part.
      EXPECT_EQ(r2[0].rfind("chr1\t10000\t.\tG\t" + l.alt.substr(0, 1) + "<ctg5>\t", 0), 0u) << r2[0];
      EXPECT_FALSE(isPointAlive(l, groups));
    }
  }
}

// ---- read-pair clustering ---------------------------------------------------------------------

TEST(SVClusters, PairsJoinOnlyWhenBothEndsLieWithin500Bases) {
  // The founder lies at 1000 and 5000, and a pair joins up to 499 bases away in either direction:
  // 501 and 1499 join, while 500 and 1500 do not. Either end alone can keep a pair out.
  struct Case {
    int64_t x, y;
    bool joins;
  } cases[] = {{1499, 5499, true}, {1500, 5499, false}, {1499, 5500, false}, {501, 4501, true}, {500, 5000, false}};
  for (const Case& c : cases) {
    ClusterSlots slots;
    PairCluster founder;
    founder.start1 = 1000;
    founder.chrom2 = 1;
    founder.start2 = 5000;
    mergeCluster(slots, 0, founder, 500);
    EXPECT_EQ(findPairCluster(slots, c.x, 1, c.y, 500) != nullptr, c.joins) << c.x << " " << c.y;
    EXPECT_EQ(findPairCluster(slots, c.x, 0, c.y, 500), nullptr);  // another mate contig
  }
}

// A translocation chr1:jp | chr2:jq with split-read points too weak for the split-read search
// (min_read_support 10) and `pairs` discordant read pairs of the tumour.
class SVClusterRun : public SVEvidence {
 protected:
  // Sets up the read layout of one junction: forward reads on chr1 before jp and reverse mates on
  // chr2 from jq on, both moving by step. The flanks are seeded with the positions, so two
  // translocations in one test do not resemble each other.
  void translocation(uint32_t jp, uint32_t jq, int pairs, uint32_t firstRead, uint32_t step) {
    const std::string x = randomBases(30, jp), y = randomBases(30, jq);
    addPoint(point(jp, 'R', x, y, 5, 300), "chr1");
    addPoint(point(jq, 'L', y, x, 5, 300), "chr2");
    for (int i = 0; i < pairs; ++i)
      addPair({"chr1", firstRead + step * i, true}, {"chr2", jq + step * i, false}, 0, 1);
  }
};

TEST_F(SVClusterRun, ClustersWithTheMinimumPairSupportAreCalledOnceWhateverTheThreads) {
  // Ten pairs meet min_read_support of 10 exactly. The reads start at 499600 to 499690 and the
  // mates at 20000 to 20090, close enough together to form one cluster.
  translocation(500000, 20000, 10, 499600, 10);
  // Across the edge of the first chunk: 15 pairs before it, 5 after.
  translocation(1000200, 60000, 20, 999700, 20);
  writeEvidence();
  const SVParams params{{"svtype", "FUS"}, {"min_read_support", "10"}};
  // The run without a pool is the reference. Its four records, two for each translocation, are
  // checked in detail, and the runs with a pool must then give the same text.
  std::string single = call(params);
  auto r = records(single);
  ASSERT_EQ(r.size(), 4u) << single;
  // POS is 499999 for the point at 500000, as an 'R' breakpoint lies one base before its point;
  // the partner is given unchanged as 20000.
  EXPECT_EQ(r[0].rfind("chr1\t499999\t.\t", 0), 0u) << r[0];
  EXPECT_NE(r[0].find("[chr2:20000["), std::string::npos) << r[0];
  EXPECT_NE(r[0].find("\tPASS\t"), std::string::npos) << r[0];
  EXPECT_EQ(r[2].rfind("chr1\t1000199\t", 0), 0u) << r[2];
  for (int threads : {8, 16})
    onPool(threads, [&](thread_coop* pool) { EXPECT_EQ(call(params, pool), single) << threads; });
  // Without FUS no pair comes from read pairs.
  EXPECT_EQ(call({{"svtype", "DEL"}, {"min_read_support", "10"}}), "");
}

// The limit from below: the same layout with nine pairs gives nothing, so the ten in the test
// before are the true minimum.
TEST_F(SVClusterRun, OnePairFewerThanTheMinimumMakesNoCall) {
  translocation(500000, 20000, 9, 499600, 10);
  writeEvidence();
  EXPECT_EQ(call({{"svtype", "FUS"}, {"min_read_support", "10"}}), "");
}

// An insertion at chr1:300000 framed by forward reads ending at it and reverse reads starting at
// it, their mates unmapped, with an 'L' and an 'R' point too weak for the adjacent-point calls.
TEST_F(SVClusterRun, InsertionClustersNeedBothOrientations) {
  const uint32_t s = 300000;
  addPoint(point(s, 'R', randomBases(30, 1), randomBases(30, 2), 9, 540), "chr1");
  addPoint(point(s + 1, 'L', randomBases(30, 3), randomBases(30, 4), 9, 540), "chr1");
  // The forward reads end at 300000, 299990 and so on down to 299910, so none crosses the
  // insertion point. Their .mat lines are written as well, because these reads stand at their
  // mates' nominal position.
  for (uint32_t i = 0; i < 10; ++i) addUnmappedMate("chr1", s - 50 - 10 * i, true, 1, true);
  writeEvidence();
  const SVParams params{{"svtype", "FUS"}, {"min_read_support", "20"}};
  EXPECT_EQ(call(params), "");  // forward reads alone
  // Reverse reads start at 300000 and move away to the right. With the ten forward reads they make
  // 20, the min_read_support of this run.
  for (uint32_t i = 0; i < 10; ++i) addUnmappedMate("chr1", s + 10 * i, false, 1, true);
  // Rewrites the files with both sets of reads; the breakpoints and the forward reads are still in
  // the collected lines.
  writeEvidence();
  auto r = records(call(params));
  ASSERT_EQ(r.size(), 1u);
  // Both points name the same place: the 'R' point at 300000 and the 'L' point at 300001, whose
  // breakpoint is one lower. The text compared is 14 characters long, tabs included.
  EXPECT_EQ(r[0].substr(0, 14), "chr1\t300000\t.\t");
  EXPECT_NE(r[0].find("<ctg0>"), std::string::npos) << r[0];
  EXPECT_NE(r[0].find("SVTYPE=INS"), std::string::npos) << r[0];
}

// Filled by the hook from several threads at once. Hence the lock in recordChunk, and hence the
// sort before comparing, since the order in which chunks run is not fixed.
std::vector<std::string> chunksSeen;
void recordChunk(const char* contig, uint32_t start) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  chunksSeen.push_back(std::string(contig) + ":" + std::to_string(start));
}
// Throws in one chunk out of three, so the other jobs are healthy and the test shows that a single
// failure is enough to end the run.
void failSecondChunk(const char* contig, uint32_t start) {
  if (std::string(contig) == "chr1" && start == 1000000) throw std::runtime_error("injected chunk failure");
}

TEST_F(SVClusterRun, EveryChunkIsOneJobAndAFailingJobEndsTheRun) {
  translocation(500000, 20000, 10, 499600, 10);
  writeEvidence();
  openRun();
  // A contig of length zero must not produce a job; the expected list below has no entry for chr3.
  std::vector<Contig> withEmpty = contigs;
  withEmpty.push_back({"chr3", 0, 0});
  ClusterInputs in;
  // The inputs are plain pointers into the opened run and into locals of this test, and all of
  // these have to stay in place until findClusterCalls returns. The ranks are built from the
  // extended list so that they cover chr3.
  in.evidenceBam = run.evidenceBam.get();
  in.mates = run.mates.get();
  in.contigs = &withEmpty;
  in.usedReads = &run.usedReads;
  std::vector<uint32_t> ranks = buildContigRanks(withEmpty);
  in.ranks = &ranks;
  in.points = &run.points;
  in.groups = &run.groups;
  ClusterSettings s;
  // The list is global, so entries from an earlier use have to be cleared before the hook is set.
  chunksSeen.clear();
  svClusterChunkHook = recordChunk;
  onPool(4, [&](thread_coop* pool) {
    in.pool = pool;
    findClusterCalls(in, s);
  });
  std::sort(chunksSeen.begin(), chunksSeen.end());
  EXPECT_EQ(chunksSeen, (std::vector<std::string>{"chr1:0", "chr1:1000000", "chr2:0"}));

  svClusterChunkHook = failSecondChunk;
  for (int threads : {0, 8}) {
    std::string out;
    // call turns the exception into text inside the pool's job. The message is the one thrown in
    // the chunk, so it has crossed the job border unchanged, and the unfinished VCF must be gone.
    onPool(threads, [&](thread_coop* pool) { out = call({{"svtype", "FUS"}, {"min_read_support", "10"}}, pool); });
    EXPECT_EQ(out, "error: injected chunk failure") << threads;
    EXPECT_FALSE(std::ifstream(vcfPath).good());
  }
  // The hook is global and would make the clustering of later tests throw.
  svClusterChunkHook = nullptr;
}

// ---- re-alignment exchange --------------------------------------------------------------------

std::string samRecord(const std::string& qname, int flag, const std::string& rname, int pos) {
  // One aligner line with a 1-based position. It ends in a carriage return and newline, so the
  // reader is tested on such line ends in every case that uses this helper.
  return qname + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t60\t100M\t*\t0\t0\tACGT\tIIII\r\n";
}

// Holds everything the read-back step reads or changes. State stays between calls of read(), so a
// candidate moved by one text is the starting point for the next.
struct ReadBack {
  testutil::TempDir dir;
  std::string sam = dir.file("r.sam");
  std::vector<PointMu> points;
  RemainingPoints remaining;
  RemainingHits hits;
  // The query name leads back to these lists: its prefix picks the list and its last number the
  // entry. "IS_chr_1_0" is entry 0 of IS, with a contig name that itself holds an underscore.
  std::vector<RealignCandidate> IS, ID, DS, DD;
  std::vector<DepthCache> caches;
  std::vector<std::string> names;

  int read(const std::string& text, std::string* err = nullptr) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is opened again for reading.
    std::ofstream(sam) << text;
    testing::internal::CaptureStderr();
    FILE* in = fopen(sam.c_str(), "r");
    int rc = readRealignedSam(in, sam, remaining, caches, names, hits, {&IS, &ID, &DS, &DD}, 1000000);
    fclose(in);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return rc;
  }
  // The calls of the remaining points with their hits.
  std::string emit(bool fus, PMUGroups& groups, std::vector<JunctionSeq>& junctions) {
    SVVcfWriter vcf(dir.file("e.vcf"));
    vcf.writeHeader("T", nullptr, {});
    int32_t count = 0;
    emitRealignedBreakpointCalls(remaining, hits, groups, junctions, vcf, count, 150, 1000000, fus);
    vcf.close();
    // Shortens each record to the columns before CIPOS plus its END entry, for example "... PASS
    // END=8000". The search uses ";END=" with the semicolon, since "END=" alone would also match
    // inside CIEND.
    std::string out;
    for (const auto& r : records(testutil::readFile(dir.file("e.vcf")))) out += r.substr(0, r.find("\tCIPOS")) + " " + r.substr(r.find(";END=") + 1, r.find("\tGT") - r.find(";END=") - 1) + "\n";
    return out;
  }
};

TEST(SVRealign, ReadBackMovesCandidatesOnlyForHitsThatCount) {
  ReadBack b;
  RealignCandidate is;
  is.contig = "chr_1";
  is.pos1 = 9000;
  is.pos2 = 5000;
  is.direction = 1;
  b.IS = {is};
  EXPECT_EQ(b.read("@HD\tVN:1.5\n@SQ\tSN:chr_1\tLN:20000\n"), 0);
  EXPECT_EQ(b.IS[0].pos1, 9000);
  // Reverse strand and other contig: ignored; a forward hit on its contig within reach moves it.
  EXPECT_EQ(b.read(samRecord("IS_chr_1_0", 16, "chr_1", 6000) + samRecord("IS_chr_1_0", 0, "chr2", 6000)), 0);
  EXPECT_EQ(b.IS[0].pos1, 9000);
  // The second record is unmapped by flag 4. Its position 5500 would be nearer to pos2, so the
  // expected 6000 shows that the flag is looked at first.
  EXPECT_EQ(b.read(samRecord("IS_chr_1_0", 0, "chr_1", 6000) + samRecord("IS_chr_1_0", 4, "chr_1", 5500)), 0);
  EXPECT_EQ(b.IS[0].pos1, 6000);

  // Deletion candidate with both sides re-aligned: the closest left/right hit pair on one strand.
  RealignCandidate dd;
  dd.contig = "chr_1";
  dd.seq = std::string(30, 'A');
  dd.seq2 = std::string(40, 'C');
  dd.pos1 = 1000;
  dd.pos2 = 9000;
  b.DD = {dd};
  EXPECT_EQ(b.read(samRecord("DD_L_0", 0, "chr2", 2000) + samRecord("DD_L_0", 0, "chr2", 4000) +
                   samRecord("DD_R_0", 0, "chr2", 4500)),
            0);
  // The left hit's end is its start plus the 30 bases of seq. The pair 4000 and 4500 is closer
  // than 2000 and 4500, which gives 4030 and 4500, and the candidate takes the contig of the hits.
  EXPECT_EQ(b.DD[0].contig, "chr2");
  EXPECT_EQ(b.DD[0].pos1, 4030);
  EXPECT_EQ(b.DD[0].pos2, 4500);

  // One side re-aligned: the hit closest to the reliable end; an inversion with both ends.
  RealignCandidate ds, id;
  ds.contig = id.contig = "chr_1";
  ds.pos1 = 1000;
  ds.pos2 = 3000;
  id.seq = std::string(30, 'G');
  id.seq2 = std::string(40, 'T');
  id.junction1 = 10;
  id.junction2 = 15;
  id.pos1 = 1000;
  id.pos2 = 9000;
  b.DS = {ds};
  b.ID = {id};
  EXPECT_EQ(b.read(samRecord("DS_chr_1_0", 16, "chr_1", 1100) + samRecord("DS_chr_1_0", 0, "chr_1", 2500) +
                   samRecord("DS_chr_1_0", 0, "chr_1", 2800) + samRecord("ID_L_0", 16, "chr_1", 2000) +
                   samRecord("ID_R_0", 16, "chr_1", 2500)),
            0);
  // 2500 is nearer to pos1 at 1000 than 2800. The hit at 1100 would be nearer still but lies on
  // the reverse strand.
  EXPECT_EQ(b.DS[0].pos2, 2500);
  // On the reverse strand the junction is counted from the far end of the hit: 2500 + 40 - 15 =
  // 2525 from the right part and 2000 + 30 - 10 = 2020 from the left part.
  EXPECT_EQ(b.ID[0].pos1, 2525);  // reverse: the left hit is the second position
  EXPECT_EQ(b.ID[0].pos2, 2020);

  std::string err;
  // An unknown prefix and an index past the end of the list are reported and skipped, and the
  // result stays 0. A line with too few columns or a name without underscores is a malformed file
  // and gives -1.
  EXPECT_EQ(b.read(samRecord("XX_chr_1_0", 0, "chr_1", 1) + samRecord("IS_chr_1_7", 0, "chr_1", 1), &err), 0);
  EXPECT_EQ(err, "Unrecognized SV prefix: XX\nNo re-alignment candidate named IS_chr_1_7; record skipped\n");
  EXPECT_EQ(b.read("r1\t0\tchr_1\n", &err), -1);
  EXPECT_EQ(err, "Wrong line from: " + b.sam + ": r1 0 chr_1\n");
  EXPECT_EQ(b.read(samRecord("RSchr1", 0, "chr_1", 1), &err), -1);
  EXPECT_EQ(err, "Wrong Qname: RSchr1\n");
}

// Depth files (normal first, tumour second): an inversion end moves to the hit whose tumour /
// normal depth ratio is lowest, and a window past a file's end averages over its full length.
TEST(SVRealign, DepthFilesChooseTheInversionEnd) {
  ReadBack b;
  // Writes one depth file as raw 4-byte numbers in the machine's byte order, position 1 first,
  // with a stretch of 200 positions from dipFrom set to another depth.
  auto bpu = [&](const std::string& name, uint32_t n, uint32_t depth, uint32_t dipFrom, uint32_t dip) {
    std::ofstream out(b.dir.file(name) + "_chr_1.bpu", std::ios::binary);
    for (uint32_t p = 1; p <= n; ++p) {
      uint32_t d = p >= dipFrom && p < dipFrom + 200 ? dip : depth;
      out.write(reinterpret_cast<const char*>(&d), 4);
    }
  };
  bpu("normal", 10000, 30, 0, 0);
  bpu("tumor", 10000, 30, 6000, 10);  // the tumour's depth drops around 6000
  b.names = {b.dir.file("normal"), b.dir.file("tumor")};
  // One cache for each file name, in the same order; the order also decides which value is the
  // normal's and which the tumour's.
  b.caches.resize(2);
  RealignCandidate is;
  is.contig = "chr_1";
  is.pos1 = 9000;
  is.pos2 = 5000;
  is.direction = 1;
  is.ratio1 = 1.0f;
  b.IS = {is};
  EXPECT_EQ(b.read(samRecord("IS_chr_1_0", 0, "chr_1", 5500) + samRecord("IS_chr_1_0", 0, "chr_1", 6100)), 0);
  // At 5500 the ratio is 30 / 30 = 1, and at 6100, inside the drop, it is 10 / 30. The lower one
  // wins although 5500 is nearer to pos2.
  EXPECT_EQ(b.IS[0].pos1, 6100);
  EXPECT_NEAR(b.IS[0].ratio1, 10.0f / 30.0f, 1e-6);
  EXPECT_EQ(b.IS[0].depth2, (std::vector<float>{30.0f, 10.0f}));
  // An inversion with both ends re-aligned pairs the left and right hits of lowest ratio sum.
  RealignCandidate id;
  id.contig = "chr_1";
  id.seq = std::string(30, 'G');
  id.seq2 = std::string(40, 'T');
  id.junction1 = 10;
  id.junction2 = 15;
  id.pos1 = 1000;
  id.pos2 = 9000;
  id.ratio1 = id.ratio2 = 1.0f;
  id.depth1 = {30.0f, 30.0f};
  b.ID = {id};
  EXPECT_EQ(b.read(samRecord("ID_L_0", 0, "chr_1", 6000) + samRecord("ID_R_0", 0, "chr_1", 6100)), 0);
  // On the forward strand the junction offset is added to the start of the hit: 6000 + 10 and 6100
  // + 15.
  EXPECT_EQ(b.ID[0].pos1, 6010);
  EXPECT_EQ(b.ID[0].pos2, 6115);
  EXPECT_EQ(b.ID[0].direction, 1);
  // The tumour value 18 is 0.4 x 30 + 0.6 x 10: part of the averaging window around 6010 lies
  // before the drop that starts at 6000.
  EXPECT_EQ(b.ID[0].depth1, (std::vector<float>{30.0f, 18.0f}));
  // Positions 9990..10000 of a 10000-position file over the window [9990, 10010).
  std::vector<float> past = averageDepth(b.caches, b.names, 9990, 10010, "chr_1", "chr_1");
  // Eleven positions hold data, but the sum is divided by the 20 of the whole window, giving 16.5
  // and not 30.
  EXPECT_NEAR(past[0], 11 * 30.0f / 20, 1e-5);
  closeDepthCaches(b.caches);
}

TEST(SVRealign, RemainingPointsBecomeCallsOfTheirHits) {
  struct Case {
    std::string sam;  // hits of RS_chr_1_0, an 'R' point at 5000
    bool fus;
    std::string calls;
  } cases[] = {
      {samRecord("RS_chr_1_0", 16, "chr_1", 8000), false, "chr_1\t5000\t.\tG\t<DEL>\t100\tPASS END=8000\n"},
      {samRecord("RS_chr_1_0", 0, "chr_1", 5100), false, ""},
      {samRecord("RS_chr_1_0", 0, "chr2", 8000), false, ""},
      {samRecord("RS_chr_1_0", 0, "chr2", 8000), true, "chr_1\t5100\t.\tG\t<FUS>\t100\tPASS END=8000\n"},
      // The first hit on another contig gives way to one on the point's own contig.
      {samRecord("RS_chr_1_0", 0, "chr2", 5001) + samRecord("RS_chr_1_0", 0, "chr_1", 9000), true,
       "chr_1\t5000\t.\tG\t<DEL>\t100\tPASS END=9000\n"},
  };
  for (const Case& c : cases) {
    ReadBack b;
    b.points = {point(5000, 'R', "ACGTACGTAC", "G" + std::string(99, 'T'))};
    // The remaining points are pointers into b.points, so that vector must not grow any more. hits
    // needs one entry for each of them at the same index, which is the number at the end of the
    // query name.
    b.remaining["chr_1"] = {&b.points[0]};
    b.hits["chr_1"].resize(1);
    ASSERT_EQ(b.read(c.sam), 0);
    PMUGroups groups;
    std::vector<JunctionSeq> junctions;
    EXPECT_EQ(b.emit(c.fus, groups, junctions), c.calls) << c.sam;
    // Holds for the cases without a call as well: the point is consumed and its junction sequence
    // recorded whatever the hits were. The junction offset 10 is the length of the anchored part.
    EXPECT_FALSE(isPointAlive(b.points[0], groups));
    ASSERT_EQ(junctions.size(), 1u);
    EXPECT_EQ(junctions[0].junction, 10);
  }
}

// The caller with `bwa mem` behind a wrapper, on a reference whose contig name holds '_': a
// remaining 'R' point at 5000 whose clipped part lies at 8000.
class SVRealignRun : public SVEvidence {
 protected:
  // Seeded like the other sequences, so the bases expected in the records can be taken from this
  // string.
  std::string reference = randomBases(20000, 99);
  std::string wrapper = dir.file("bwa-wrapper.sh");
  std::string refDir;

  void SetUp() override {
    contigs = {{"chr_1", 0, 20000}};
    refDir = dir.file("refs");
    testutil::check("mkdir -p '" + refDir + "'");
    std::ofstream(refDir + "/ref.fa") << ">chr_1\n" << reference << "\n";
    testutil::check("cd '" + refDir + "' && bwa index ref.fa 2>/dev/null && samtools faidx ref.fa");
    // The wrapper shows how the command is used: the reference path is its first argument, the
    // reads come on standard input, and the SAM goes to standard output.
    script(wrapper, "exec bwa mem -v 0 \"$1\" /dev/stdin\n");
    // The anchored part is the 50 bases that end at 1-based position 5000, and the clipped part is
    // the 100 bases that start at 8000. The aligner should thus place the clip at 8000 and the
    // caller report a deletion of 3000.
    addPoint(point(5000, 'R', reference.substr(4950, 50), reference.substr(7999, 100), 10, 600), "chr_1");
    writeEvidence();
  }
  void script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    testutil::check("chmod +x '" + path + "'");
  }
  // Looks for the reads and SAM files next to the VCF, under the temporary prefix that call()
  // passes. Tests expect them to be removed after success and after failure.
  bool exchangeFilesLeft() const {
    return std::ifstream(vcfPath + "_map_tmp.fq").good() || std::ifstream(vcfPath + "_map_tmp.sam").good();
  }
};

TEST_F(SVRealignRun, TheAlignerPlacesTheClippedPart) {
  // REF is the reference base at POS, not the clipped part's first base.
  const std::string expected = "chr_1\t5000\t.\t" + reference.substr(4999, 1) +
                               "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=-3000;SOMATIC;"
                               "CIEND=-100,100;END=8000\tGT\t./.\n";
  // The exact record is compared, including SVLEN = 5000 - 8000 = -3000, and the run on a pool
  // must repeat it.
  std::string single = call({{"svtype", "DEL"}}, nullptr, wrapper.c_str(), refDir + "/ref.fa");
  EXPECT_EQ(single, expected);
  EXPECT_FALSE(exchangeFilesLeft());
  onPool(8, [&](thread_coop* pool) {
    EXPECT_EQ(call({{"svtype", "DEL"}}, pool, wrapper.c_str(), refDir + "/ref.fa"), expected);
  });
}

TEST_F(SVRealignRun, PathsNeverReachAShell) {
  // A directory name with spaces, both kinds of quotes and several shell operators. If a path were
  // pasted into a command line, one of the touch commands would leave a marker file.
  const std::string hostile = "x 'q\" ;touch M1; & touch M2 | touch M3 $(touch M4) `touch M5`";
  const std::string moved = dir.file(hostile);
  std::filesystem::rename(refDir, moved);
  // The wrapper stores its first argument beside itself, which lets the test check that the path
  // arrived whole, as a single argument.
  script(wrapper, "printf '%s' \"$1\" > \"$(dirname \"$0\")/arg1\"\nexec bwa mem -v 0 \"$1\" /dev/stdin\n");
  const std::string evidence = prefix;
  // The temporary reads and SAM files are named after the VCF, so moving the VCF gives their paths
  // the special characters as well.
  vcfPath = moved + "/out_sv.vcf";
  std::string out = call({{"svtype", "DEL"}}, nullptr, wrapper.c_str(), moved + "/ref.fa");
  EXPECT_EQ(records(out).size(), 1u) << out;
  EXPECT_EQ(testutil::readFile(dir.file("arg1")), moved + "/ref.fa");
  for (const char* marker : {"M1", "M2", "M3", "M4", "M5"}) {
    // A marker would land in the working directory of whichever process ran the command, so three
    // candidates are searched: the test's own, the wrapper's directory and the reference's.
    EXPECT_FALSE(std::filesystem::exists(marker)) << marker;
    EXPECT_FALSE(std::filesystem::exists(dir.file(marker))) << marker;
    EXPECT_FALSE(std::filesystem::exists(moved + "/" + marker)) << marker;
  }
  EXPECT_FALSE(exchangeFilesLeft());
}

TEST_F(SVRealignRun, AFailedCommandOrARejectedSamEndsTheRun) {
  const std::string exits3 = dir.file("exits3.sh"), shortLine = dir.file("short.sh"), badName = dir.file("badname.sh");
  // The scripts read all of their input before they end, so the result depends on their exit
  // status or output and not on a broken pipe. The last two exit with success and are refused for
  // what they wrote.
  script(exits3, "cat > /dev/null\nexit 3\n");
  script(shortLine, "cat > /dev/null\nprintf 'a\\tb\\tc\\n'\n");
  script(badName, "cat > /dev/null\nprintf 'RS0\\t0\\tchr_1\\t8000\\t60\\t100M\\t*\\t0\\t0\\tA\\tI\\n'\n");
  struct Case {
    std::string command, message, stderrText;
  } cases[] = {
      {dir.file("no-such-aligner"), "error: Re-alignment command '" + dir.file("no-such-aligner") +
                                        "' failed: command not found (exit status 127)", ""},
      {exits3, "error: Re-alignment command '" + exits3 + "' failed: exit status 3", ""},
      {shortLine, "error: Re-alignment command '" + shortLine + "' wrote a malformed SAM " + vcfPath + "_map_tmp.sam",
       "Wrong line from: " + vcfPath + "_map_tmp.sam: a b c\n"},
      {badName, "error: Re-alignment command '" + badName + "' wrote a malformed SAM " + vcfPath + "_map_tmp.sam",
       "Wrong Qname: RS0\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    // The message has to name the command and the cause, and the reader's own complaint about the
    // line goes to stderr. After each failure neither exchange files nor a VCF may remain.
    EXPECT_EQ(call({{"svtype", "DEL"}}, nullptr, c.command.c_str(), refDir + "/ref.fa", &err), c.message);
    EXPECT_NE(err.find(c.stderrText), std::string::npos) << err;
    EXPECT_FALSE(exchangeFilesLeft()) << c.command;
    EXPECT_FALSE(std::ifstream(vcfPath).good()) << c.command;
  }
}

}  // namespace

namespace {

// The run raises its own open-file limit; the aligner it starts gets the one the user gave, as
// programs that size tables by the limit would otherwise take what the run took.
TEST(SVRealignCommand, RunsWithTheOpenFileLimitTheRunWasStartedWith) {
  struct rlimit start;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &start), 0);
  // The test needs a hard limit clearly above the soft limit of 40 set below, or raising would
  // change too little to be seen.
  if (start.rlim_max < 64) GTEST_SKIP() << "hard open-file limit " << start.rlim_max;
  struct rlimit low = start;
  // Lowers the soft limit and leaves the hard one, so that it can be raised again without special
  // rights. This must come before raiseOpenFileLimit, which should see 40 as the limit the run was
  // started with.
  low.rlim_cur = 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  raiseOpenFileLimit();
  testutil::TempDir dir;
  const std::string fastq = dir.file("in.fq"), sam = dir.file("out.sam"), seen = dir.file("limit");
  std::ofstream(fastq).close();
  const int in = open(fastq.c_str(), O_RDONLY | O_CLOEXEC), out = open(sam.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // The command is shell text: it writes its own soft limit to a file, and the final ':' is a
  // command that ignores whatever arguments are put after it.
  runRealignCommand("ulimit -Sn > '" + seen + "'; :", "ref.fa", in, out, true);
  close(in);
  close(out);
  struct rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max) << "the run keeps its raised limit";
  // The old limit is restored before the last check, because it belongs to the whole test process
  // and later tests would inherit it.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
  EXPECT_EQ(testutil::readFile(seen), "40\n");
}

}  // namespace
