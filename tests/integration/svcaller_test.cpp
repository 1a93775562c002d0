// The structural-variant caller on planted truth (tests/data/onco/sv/make_sv_planted.sh small):
// REri collects the evidence through the real driver, then callStructuralVariants runs on it as
// Pairvex's finalize step does. Somatic events must be called from the tumour / normal pair and
// germline ones from a tumour-only run over the normal; the VCF is checked with bcftools and
// must not depend on threads or on the debug switch. The reads are error-free: breakpoints pair
// only when their junction sequences, each copied from one read, agree base for base, so a read
// error can hide an event; that rate is measured on the larger benchmark set, not here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/structuralvariants.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kSim = KORV_SV_PLANTED;
const std::string kRef = kSim + "/ref.fa";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string f;
  while (std::getline(s, f, sep)) v.push_back(f);
  return v;
}

struct Event {
  std::string kind, type, contig;
  long start, end;
};

struct Call {
  std::string type, contig, filter;
  long pos, end;
};

std::vector<Event> truth(const std::string& kind) {
  std::vector<Event> v;
  for (const auto& l : split(testutil::readFile(kSim + "/truth.tsv"), '\n')) {
    auto f = split(l, '\t');
    if (f.size() >= 5 && f[0] == kind) v.push_back({f[0], f[1], f[2], std::stol(f[3]), std::stol(f[4])});
  }
  return v;
}

std::vector<Call> calls(const std::string& vcf) {
  std::vector<Call> v;
  for (const auto& l : split(testutil::readFile(vcf), '\n')) {
    if (l.empty() || l[0] == '#') continue;
    auto f = split(l, '\t');
    size_t t = f[7].find("SVTYPE="), e = f[7].find(";END=");
    if (t == std::string::npos || e == std::string::npos) continue;
    v.push_back({f[7].substr(t + 7, 3), f[0], f[6], std::stol(f[1]), std::stol(f[7].substr(e + 5))});
  }
  return v;
}

class SVCallerRun : public testing::Test {
 protected:
  static testutil::TempDir* dir;
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    collect("pair", "-t 4", " -i " + kSim + "/tumor.bam -i " + kSim + "/normal.bam", "--tumor_sample T --normal_sample N");
    collect("tonly", "-t 4", " -i " + kSim + "/normal.bam", "--tumor_sample N");
  }
  static void TearDownTestSuite() { delete dir; }
  static void collect(const std::string& name, const std::string& threads, const std::string& inputs,
                      const std::string& samples) {
    auto r = testutil::run(kDriver + " " + threads + " -r " + kRef + inputs + " --algo REri " + samples + " " +
                           dir->file(name));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Runs the caller as Pairvex's finalize does; returns what it printed on stderr.
  static std::string call(const std::string& evidence, SVParams params, const std::string& vcf, bool debug = false) {
    FastaReader reference(kRef);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    reference.getContigs(contigs, byName);
    std::vector<std::string> pileups;
    testing::internal::CaptureStderr();
    callStructuralVariants(nullptr, dir->file(evidence).c_str(), vcf.c_str(), &params, nullptr, kRef.c_str(),
                           (vcf + "_map_tmp").c_str(), &pileups, &contigs, debug);
    return testing::internal::GetCapturedStderr();
  }
};
testutil::TempDir* SVCallerRun::dir = nullptr;

// Every planted event of the kind has a call of its type with POS and END within 50 bases.
void expectCalled(const std::vector<Event>& events, const std::vector<Call>& found) {
  ASSERT_FALSE(events.empty());
  for (const Event& e : events) {
    bool hit = false;
    for (const Call& c : found)
      hit |= c.type == e.type && c.contig == e.contig && std::labs(c.pos - e.start) <= 50 &&
             std::labs(c.end - e.end) <= 50;
    EXPECT_TRUE(hit) << e.kind << " " << e.type << " " << e.contig << ":" << e.start << "-" << e.end;
  }
}

TEST_F(SVCallerRun, SomaticEventsFromThePairAndGermlineOnesFromTheNormalAlone) {
  const std::string vcf = dir->file("pair_sv.vcf");
  call("pair", {{"tumor_sample", "T"}, {"normal_sample", "N"}, {"svtype", "DEL,INV,DUP"}}, vcf);
  expectCalled(truth("somatic"), calls(vcf));
  const std::string germline = dir->file("tonly_sv.vcf");
  call("tonly", {{"tumor_sample", "N"}, {"svtype", "DEL,INV,DUP"}}, germline);
  expectCalled(truth("germline"), calls(germline));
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
  std::vector<Event> all = truth("somatic"), germline = truth("germline");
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
    if (f.size() == 5) v.push_back({f[3], f[0], f[4], std::stol(f[1]), std::stol(f[2])});
  }
  return v;
}

TEST_F(SVCallerRun, RecallAndPrecisionAtLeastDellys) {
  if (std::system("command -v delly >/dev/null 2>&1") != 0) GTEST_SKIP() << "delly is not installed";
  const std::string pair = dir->file("cmp_pair_sv.vcf"), tumorOnly = dir->file("cmp_tonly_sv.vcf");
  call("pair", {{"tumor_sample", "T"}, {"normal_sample", "N"}, {"svtype", "DEL,INV,DUP"}}, pair);
  call("tonly", {{"tumor_sample", "N"}, {"svtype", "DEL,INV,DUP"}}, tumorOnly);
  std::ofstream(dir->file("samples.tsv")) << "T\ttumor\nN\tcontrol\n";
  testutil::check("delly call -g " + kRef + " -o " + dir->file("dp.bcf") + " " + kSim + "/tumor.bam " + kSim +
                  "/normal.bam >/dev/null 2>&1 && delly filter -f somatic -s " + dir->file("samples.tsv") + " -o " +
                  dir->file("dps.bcf") + " " + dir->file("dp.bcf") + " >/dev/null 2>&1 && delly call -g " + kRef +
                  " -o " + dir->file("dn.bcf") + " " + kSim + "/normal.bam >/dev/null 2>&1");
  struct Row {
    const char* name;
    Score ours, delly;
  } rows[] = {{"somatic (pair)", score(truth("somatic"), calls(pair)), score(truth("somatic"), dellyCalls(dir->file("dps.bcf")))},
              {"germline (normal alone)", score(truth("germline"), calls(tumorOnly)),
               score(truth("germline"), dellyCalls(dir->file("dn.bcf")))}};
  for (const Row& r : rows) {
    std::cout << r.name << ": recall " << r.ours.found << "/" << r.ours.events << " precision " << r.ours.good << "/"
              << r.ours.calls << "; delly recall " << r.delly.found << "/" << r.delly.events << " precision "
              << r.delly.good << "/" << r.delly.calls << "\n";
    EXPECT_GE(r.ours.found, r.delly.found) << r.name;
    // ours.good / ours.calls >= delly.good / delly.calls
    EXPECT_GE(static_cast<long>(r.ours.good) * r.delly.calls, static_cast<long>(r.delly.good) * r.ours.calls) << r.name;
  }
}

TEST_F(SVCallerRun, OutputPassesBcftoolsAndCarriesTheSampleColumns) {
  const std::string vcf = dir->file("check_sv.vcf");
  std::string err = call("pair", {{"tumor_sample", "T"}, {"normal_sample", "N"}, {"svtype", "ALL"}}, vcf);
  EXPECT_EQ(err, "SV detections with DEL INV DUP FUS \n");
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
  for (const auto& l : split(testutil::readFile(vcf), '\n'))
    if (!l.empty() && l[0] != '#') {
      EXPECT_EQ(split(l, '\t').size(), 11u) << l;
    }
  const std::string tumorOnly = dir->file("tonly_check_sv.vcf");
  call("tonly", {{"tumor_sample", "N"}, {"svtype", "ALL"}}, tumorOnly);
  auto lines = split(testutil::readFile(tumorOnly), '\n');
  ASSERT_GE(calls(tumorOnly).size(), 3u);
  for (const auto& l : lines)
    if (l[0] != '#') {
      EXPECT_EQ(split(l, '\t').size(), 10u) << l;
    }
}

TEST_F(SVCallerRun, SameVcfWhateverTheThreadsAndTheDebugSwitch) {
  collect("pair1", "-t 1", " -i " + kSim + "/tumor.bam -i " + kSim + "/normal.bam", "--tumor_sample T --normal_sample N");
  collect("pair8", "-t 8", " -i " + kSim + "/tumor.bam -i " + kSim + "/normal.bam", "--tumor_sample T --normal_sample N");
  SVParams params{{"tumor_sample", "T"}, {"normal_sample", "N"}, {"svtype", "DEL,INV,DUP"}};
  call("pair1", params, dir->file("t1.vcf"));
  std::string err = call("pair8", params, dir->file("t8.vcf"), true);
  const std::string one = testutil::readFile(dir->file("t1.vcf"));
  EXPECT_GT(calls(dir->file("t1.vcf")).size(), 3u);
  EXPECT_EQ(one, testutil::readFile(dir->file("t8.vcf")));
  EXPECT_NE(err.find("\rIdentified "), std::string::npos);
}

}  // namespace
