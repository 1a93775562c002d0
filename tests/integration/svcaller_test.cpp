// The structural-variant caller on planted truth (tests/data/onco/sv/make_sv_planted.sh small, with
// every kind of event), run as the users do: `driver ... --algo Pairvex --sv_only`, which collects
// the evidence with REri and calls the variants in its finalize step. Somatic events must be called
// from the tumour / normal pair and germline ones from a tumour-only run over the normal, in the SV
// VCF and in the final VCF; the output is checked with bcftools, must not depend on threads, on the
// debug switch or on the re-alignment's schedule, and bad input must end the run with nothing
// passed off as complete. The reads are error-free: breakpoints pair only when their junction
// sequences, each copied from one read, agree base for base, so a read error can hide an event;
// that rate is measured on the larger benchmark set, not here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kSim = KORV_SV_PLANTED;
const std::string kRef = kSim + "/ref.fa";
// Inputs before the algorithm's name, then its options.
const std::string kPair = " -i " + kSim + "/tumor.bam -i " + kSim + "/normal.bam --algo Pairvex --tumor_sample T --normal_sample N";
const std::string kNormalAlone = " -i " + kSim + "/normal.bam --algo Pairvex --tumor_sample N";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string f;
  while (std::getline(s, f, sep)) v.push_back(f);
  return v;
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// A planted event; a translocation joins contig:start to contig2:pos2 (and the reverse).
struct Event {
  std::string kind, type, contig;
  long start, end;
  std::string contig2;
  long pos2;
};

struct Call {
  std::string type, contig, filter, alt;
  long pos, end;
};

std::vector<Event> truth(const std::string& kind, const std::vector<std::string>& types) {
  std::vector<Event> v;
  for (const auto& l : split(testutil::readFile(kSim + "/truth.tsv"), '\n')) {
    auto f = split(l, '\t');
    if (f.size() < 6 || f[0] != kind) continue;
    for (const auto& t : types)
      if (f[1] == t) v.push_back({f[0], f[1], f[2], std::stol(f[3]), std::stol(f[4]), f.size() > 7 ? f[6] : "",
                                  f.size() > 7 ? std::stol(f[7]) : 0});
  }
  return v;
}
const std::vector<std::string> kSV1 = {"DEL", "INV", "DUP"}, kSV2 = {"TRA", "INS"};

// The records of VCF text (a record without END ends at POS).
std::vector<Call> calls(const std::string& text) {
  std::vector<Call> v;
  for (const auto& l : split(text, '\n')) {
    if (l.empty() || l[0] == '#') continue;
    auto f = split(l, '\t');
    size_t t = f[7].find("SVTYPE="), e = f[7].find(";END=");
    if (t == std::string::npos) continue;
    const long pos = std::stol(f[1]);
    v.push_back({f[7].substr(t + 7, 3), f[0], f[6], f[4], pos, e == std::string::npos ? pos : std::stol(f[7].substr(e + 5))});
  }
  return v;
}

bool near(long a, long b) { return std::labs(a - b) <= 50; }

// The calls that stand for a planted event: same type with POS and END within 50 bases; for a
// translocation, a breakend at either end naming the other.
std::vector<Call> matching(const Event& e, const std::vector<Call>& found) {
  std::vector<Call> v;
  for (const Call& c : found) {
    if (e.type == "TRA") {
      if (c.type == "BND" && ((c.contig == e.contig && near(c.pos, e.start) && c.alt.find(e.contig2 + ":") != std::string::npos) ||
                              (c.contig == e.contig2 && near(c.pos, e.pos2) && c.alt.find(e.contig + ":") != std::string::npos)))
        v.push_back(c);
    } else if (c.type == e.type && c.contig == e.contig && near(c.pos, e.start) && near(c.end, e.end)) {
      v.push_back(c);
    }
  }
  return v;
}

// Every event has a PASS call (both breakends of a translocation).
void expectCalled(const std::vector<Event>& events, const std::vector<Call>& found, const std::string& what) {
  ASSERT_FALSE(events.empty());
  for (const Event& e : events) {
    bool first = false, second = e.type != "TRA";
    for (const Call& c : matching(e, found)) {
      if (c.filter != "PASS") continue;
      first |= c.contig == e.contig && near(c.pos, e.start);
      second |= e.type == "TRA" && c.contig == e.contig2 && near(c.pos, e.pos2);
    }
    EXPECT_TRUE(first && second) << what << ": " << e.kind << " " << e.type << " " << e.contig << ":" << e.start << "-"
                                 << e.end << " " << e.contig2;
  }
}

class SVPairvexRun : public testing::Test {
 protected:
  static testutil::TempDir* dir;
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    // The two-line bwa wrapper the users are told to write (the planted reference is bwa-indexed).
    std::ofstream(dir->file("bwa.sh")) << "#!/bin/sh\nexec bwa mem -v 0 \"$1\" /dev/stdin\n";
    testutil::check("chmod +x " + dir->file("bwa.sh"));
    for (const auto& [name, inputs, types] : {std::tuple{"pair", kPair, "DEL,INV,DUP"}, {"tonly", kNormalAlone, "DEL,INV,DUP"},
                                              {"pairall", kPair, "ALL"}, {"tonlyall", kNormalAlone, "ALL"}}) {
      auto r = pairvex(name, "-t 4", inputs + " --svtype " + types);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() { delete dir; }
  static testutil::RunResult pairvex(const std::string& name, const std::string& threads, const std::string& args) {
    return testutil::run(kDriver + " " + threads + " -r " + kRef + args + " --sv_only --keep_hap_sv " +
                         dir->file(name + ".vcf.gz"));
  }
  static std::string svVcf(const std::string& name) { return testutil::readFile(dir->file(name + ".vcf.gz_sv.vcf")); }
  static std::string finalVcf(const std::string& name) {
    return testutil::check("bcftools view -H " + dir->file(name + ".vcf.gz"));
  }
};
testutil::TempDir* SVPairvexRun::dir = nullptr;

TEST_F(SVPairvexRun, SomaticEventsFromThePairAndGermlineOnesFromTheNormalAlone) {
  for (std::string run : {"pair", "pairall"}) {
    expectCalled(truth("somatic", kSV1), calls(svVcf(run)), run + " SV VCF");
    expectCalled(truth("somatic", kSV1), calls(finalVcf(run)), run + " final VCF");
  }
  for (std::string run : {"tonly", "tonlyall"}) {
    expectCalled(truth("germline", kSV1), calls(svVcf(run)), run + " SV VCF");
    expectCalled(truth("germline", kSV1), calls(finalVcf(run)), run + " final VCF");
  }
}

// Balanced translocations come out as PASS breakend pairs and novel-sequence insertions as INS
// records (two of them at round coordinates, where REri's 1000-base steps meet); the germline
// ones carried by the normal are not called somatic.
TEST_F(SVPairvexRun, TranslocationsAndInsertionsWithAllTypes) {
  expectCalled(truth("somatic", kSV2), calls(svVcf("pairall")), "pair SV VCF");
  expectCalled(truth("somatic", kSV2), calls(finalVcf("pairall")), "pair final VCF");
  expectCalled(truth("germline", kSV2), calls(svVcf("tonlyall")), "normal alone SV VCF");
  std::vector<Event> germline = truth("germline", kSV1);
  for (const Event& e : truth("germline", kSV2)) germline.push_back(e);
  for (const Event& e : germline) EXPECT_TRUE(matching(e, calls(svVcf("pairall"))).empty()) << e.type << " " << e.start;
  // Without FUS no breakend pair is written.
  for (const Call& c : calls(svVcf("pair"))) EXPECT_NE(c.type, "BND") << c.pos;
}

// Recall over `events` and precision of the PASS calls against every planted event of the same type
// (50 % reciprocal overlap).
struct Score {
  int found = 0, events = 0, good = 0, calls = 0;
};
Score score(const std::vector<Event>& events, const std::vector<Call>& found) {
  auto overlaps = [](const Event& e, const Call& c) {
    if (c.type != e.type || c.contig != e.contig) return false;
    double o = std::min(e.end, c.end) - std::max(e.start, c.pos) + 1;
    return o >= 0.5 * (e.end - e.start + 1) && o >= 0.5 * (c.end - c.pos + 1);
  };
  std::vector<Event> all = truth("somatic", kSV1), germline = truth("germline", kSV1);
  all.insert(all.end(), germline.begin(), germline.end());
  Score s;
  s.events = static_cast<int>(events.size());
  for (const Event& e : events) {
    bool hit = false;
    for (const Call& c : found) hit |= c.filter == "PASS" && overlaps(e, c);
    s.found += hit;
  }
  for (const Call& c : found) {
    if (c.filter != "PASS" || (c.type != "DEL" && c.type != "INV" && c.type != "DUP")) continue;
    ++s.calls;
    bool hit = false;
    for (const Event& e : all) hit |= overlaps(e, c);
    s.good += hit;
  }
  return s;
}

std::vector<Call> dellyCalls(const std::string& bcf) {
  std::vector<Call> v;
  for (const auto& l : split(testutil::check("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\t%INFO/SVTYPE\\t%FILTER\\n' " + bcf), '\n')) {
    auto f = split(l, '\t');
    if (f.size() == 5) v.push_back({f[3], f[0], f[4], "", std::stol(f[1]), std::stol(f[2])});
  }
  return v;
}

TEST_F(SVPairvexRun, RecallAndPrecisionAtLeastDellys) {
  if (std::system("command -v delly >/dev/null 2>&1") != 0) GTEST_SKIP() << "delly is not installed";
  std::ofstream(dir->file("samples.tsv")) << "T\ttumor\nN\tcontrol\n";
  testutil::check("delly call -g " + kRef + " -o " + dir->file("dp.bcf") + " " + kSim + "/tumor.bam " + kSim +
                  "/normal.bam >/dev/null 2>&1 && delly filter -f somatic -s " + dir->file("samples.tsv") + " -o " +
                  dir->file("dps.bcf") + " " + dir->file("dp.bcf") + " >/dev/null 2>&1 && delly call -g " + kRef +
                  " -o " + dir->file("dn.bcf") + " " + kSim + "/normal.bam >/dev/null 2>&1");
  struct Row {
    const char* name;
    Score ours, delly;
  } rows[] = {{"somatic (pair)", score(truth("somatic", kSV1), calls(svVcf("pair"))),
               score(truth("somatic", kSV1), dellyCalls(dir->file("dps.bcf")))},
              {"germline (normal alone)", score(truth("germline", kSV1), calls(svVcf("tonly"))),
               score(truth("germline", kSV1), dellyCalls(dir->file("dn.bcf")))}};
  for (const Row& r : rows) {
    std::cout << r.name << ": recall " << r.ours.found << "/" << r.ours.events << " precision " << r.ours.good << "/"
              << r.ours.calls << "; delly recall " << r.delly.found << "/" << r.delly.events << " precision "
              << r.delly.good << "/" << r.delly.calls << "\n";
    EXPECT_GE(r.ours.found, r.delly.found) << r.name;
    // ours.good / ours.calls >= delly.good / delly.calls
    EXPECT_GE(static_cast<long>(r.ours.good) * r.delly.calls, static_cast<long>(r.delly.good) * r.ours.calls) << r.name;
  }
}

TEST_F(SVPairvexRun, OutputPassesBcftoolsAndCarriesTheSampleColumns) {
  const std::string vcf = dir->file("pairall.vcf.gz_sv.vcf");
  auto r = testutil::run("bcftools view -Ob -o " + vcf + ".bcf " + vcf);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto rows = split(testutil::check("bcftools query -i 'IMPRECISE=1' -f '%SVTYPE\\t%END\\t%SVLEN\\t%CIPOS\\t%CIEND\\n' " +
                                          vcf + ".bcf"),
                          '\n');
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    auto f = split(row, '\t');
    ASSERT_EQ(f.size(), 5u) << row;
    for (const auto& v : f) EXPECT_NE(v, ".") << row;
    EXPECT_EQ(f[3], "-100,100");
    EXPECT_EQ(f[0] == "DEL", f[2][0] == '-') << row;
  }
  for (const auto& [run, columns] : {std::pair{"pairall", 11u}, {"tonlyall", 10u}}) {
    const auto lines = split(svVcf(run), '\n');
    ASSERT_GE(calls(svVcf(run)).size(), 3u) << run;
    for (const auto& l : lines)
      if (!l.empty() && l[0] != '#') {
        EXPECT_EQ(split(l, '\t').size(), columns) << run << ": " << l;
      }
  }
}

// REF is the reference base at POS in every record of every run, whatever base the reads that
// show the breakpoint carry there.
TEST_F(SVPairvexRun, EveryRecordCarriesTheReferenceBaseAtItsPosition) {
  for (const char* run : {"pair", "tonly", "pairall", "tonlyall"}) {
    SCOPED_TRACE(run);
    EXPECT_FALSE(calls(svVcf(run)).empty());
    auto r = testutil::run(std::string(KORV_TEST_DATA) + "/../integration/check_ref_bases.sh " +
                           dir->file(std::string(run) + ".vcf.gz_sv.vcf") + " " + kRef);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// The SV VCF does not depend on the thread count, on the debug switch (its lines go to standard
// error) or, with bwa re-aligning through --sv_map_cmd, on when the re-alignment runs; the
// exchange files are gone after every run. With only the inversion detector (and a support low
// enough for 30x), the deletions' breakpoints are left to the re-alignment, which calls them.
TEST_F(SVPairvexRun, SameVcfWhateverTheThreadsTheDebugSwitchAndTheReAlignment) {
  const std::string realign = " --svtype INV --MinReadSupport 4 --sv_map_cmd " + dir->file("bwa.sh");
  for (const std::string& extra : {std::string(" --svtype ALL"), realign}) {
    std::string first;
    for (std::string threads : {"-t 1", "-t 8", "-t 16"}) {
      for (std::string debug : {"", " --sv_debug"}) {
        if (threads == "-t 1" && !debug.empty()) continue;
        auto r = pairvex("threads", threads, kPair + extra + debug);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!debug.empty()) {
          EXPECT_NE(r.err.find("\rIdentified "), std::string::npos);
        }
        const std::string vcf = svVcf("threads");
        if (first.empty()) first = vcf;
        EXPECT_EQ(vcf, first) << threads << extra << debug;
        EXPECT_FALSE(exists(dir->file("threads.vcf.gz_sv.vcf_map_tmp.fq")));
        EXPECT_FALSE(exists(dir->file("threads.vcf.gz_sv.vcf_map_tmp.sam")));
      }
    }
    if (extra == realign) {
      expectCalled(truth("somatic", {"DEL"}), calls(first), "re-alignment");
    } else {
      EXPECT_GT(calls(first).size(), 8u);
    }
  }
}

// Whoever may write the output folder may move the run's unfinished folder away while the
// re-alignment command runs and put a link to a folder of theirs at its name; here the command's
// first part does it, before its aligner is handed the exchange files. The exchange goes on in the
// folder the run made: put back before the run ends, the calls are those of a run left alone; left
// in place, the link fails the run naming the folder. The folder the link leads to, which holds
// files of the exchange files' names, is never written or read through it.
TEST_F(SVPairvexRun, ALinkPutAtTheUnfinishedFolderDuringTheReAlignmentIsNeverFollowed) {
  const std::string realign = " --svtype INV --MinReadSupport 4 --sv_map_cmd ";
  auto alone = pairvex("alone", "-t 4", kPair + realign + dir->file("bwa.sh"));
  ASSERT_EQ(alone.status, 0) << alone.err;
  for (const bool putBack : {true, false}) {
    testutil::TempDir work;
    const std::string keep = work.file("keep"), swap = work.file("swap.sh"), align = work.file("align.sh");
    testutil::check("mkdir " + keep + " && echo kept > " + keep + "/out.vcf.gz_sv.vcf_map_tmp.fq && echo kept > " +
                    keep + "/out.vcf.gz_sv.vcf_map_tmp.sam");
    const std::string before = testutil::snapshot(keep);
    // The folder is the one of the FASTQ on the command's standard input.
    std::ofstream(swap) << "#!/bin/sh\nf=$(readlink /proc/$$/fd/0) && d=${f%/*} && mv \"$d\" \"$d.moved\" && ln -s "
                        << keep << " \"$d\" && echo \"$d\" > " << work.file("folder") << "\n";
    std::ofstream(align) << "#!/bin/sh\nbwa mem -v 0 \"$1\" /dev/stdin || exit\nd=$(cat " << work.file("folder")
                         << ") && rm \"$d\" && mv \"$d.moved\" \"$d\"\n";
    testutil::check("chmod +x " + swap + " " + align);
    auto r = testutil::run(kDriver + " -t 4 -r " + kRef + kPair + realign + "'" + swap + " && " +
                           (putBack ? align : dir->file("bwa.sh")) + "' --sv_only --keep_hap_sv " +
                           work.file("out.vcf.gz"));
    EXPECT_EQ(testutil::snapshot(keep), before) << putBack;
    if (putBack) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(testutil::readFile(work.file("out.vcf.gz_sv.vcf")), svVcf("alone"));
    } else {
      std::string folder = testutil::readFile(work.file("folder"));
      folder.pop_back();
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find(folder + " is no longer the directory the run made there"), std::string::npos) << r.err;
    }
  }
}

// Each bad input ends the run with a message naming its cause and a non-zero status; neither the
// SV VCF nor the final VCF is left behind as if complete.
TEST_F(SVPairvexRun, BadInputEndsTheRunWithNothingPassedOffAsComplete) {
  const std::string evidence = dir->file("pairall.vcf.gz_sv.data");
  struct Case {
    const char* name;
    std::string setUp, args, message;
  } cases[] = {
      {"MinSVSize abc", "", kPair + " --svtype ALL --MinSVSize abc", "Pairvex: invalid MinSVSize abc"},
      {"no tumour sample", "", " --algo Pairvex --merge_only --svtype ALL", "--tumor_sample"},
      {"missing .data", "rm E.data", "", "E.data"},
      {"missing .data index", "rm E.data.idx", "", "E.data.idx"},
      {"missing .mat", "rm E.mat", "", "E.mat"},
      {"missing .mat index", "rm E.mat.idx", "", "E.mat.idx"},
      {"missing evidence BAM", "rm E.bam", "", "E.bam"},
      {"missing evidence BAM index", "rm E.bam.bai", "", "E.bam"},
      {"truncated evidence BAM", "head -c 20000 " + evidence + ".bam > E.bam", "", "E.bam"},
      {"map command not found", "", kPair + " --merge_only --svtype INV --MinReadSupport 4 --sv_map_cmd /nonexistent/aligner", "/nonexistent/aligner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A merge-only run over a copy of the pair's evidence, unless the case runs the whole pipeline.
    testutil::check("rm -rf " + dir->file("bad") + " && mkdir " + dir->file("bad") + " && cp " + evidence + "* " +
                    dir->file("pairall.vcf.gz_hap.vcf") + "* " + dir->file("bad"));
    const std::string out = dir->file("bad/pairall.vcf.gz"), e = out + "_sv.data";
    std::string setUp = c.setUp;
    for (size_t at; (at = setUp.find(" E.")) != std::string::npos;) setUp.replace(at + 1, 1, e);
    if (!setUp.empty()) testutil::check(setUp);
    std::string args = c.args.empty() ? kPair + " --merge_only --svtype ALL" : c.args;
    auto r = testutil::run(kDriver + " -t 2 -r " + kRef + args + " --keep_hap_sv " + out);
    EXPECT_NE(r.status, 0);
    std::string message = c.message;
    if (message.rfind("E.", 0) == 0) message = e + message.substr(1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out)) << r.err;
    EXPECT_FALSE(exists(out + "_sv.vcf")) << r.err;
    EXPECT_FALSE(exists(out + "_sv.vcf_map_tmp.fq"));
    EXPECT_FALSE(exists(out + "_sv.vcf_map_tmp.sam"));
  }
  // An output in a directory that does not exist is refused before any work.
  auto r = pairvex("missing/dir/out", "-t 2", kPair + " --svtype ALL");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(dir->file("missing/dir/out.vcf.gz")), std::string::npos) << r.err;
}

}  // namespace
