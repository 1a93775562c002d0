// Pairvex run by the real driver on the simulated tumour / normal pair of the somatic caller
// tests (tests/data/onco/make.sh) and on the structural-variant pair (tests/data/onco/sv): the
// merged output read back with bcftools and tabix, recall and precision of the planted SNVs,
// records that do not depend on threads, the syn, given-alleles, sv-only and merge-only modes,
// evidence files equal to REri's own, small variants masked near a called structural variant,
// and the errors of bad requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kPair = " -i " + kData + "/onco/tumor.bam -i " + kData + "/onco/normal.bam";
const std::string kSamples = " --tumor_sample TUMOR --normal_sample NORMAL ";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string l;
  while (std::getline(s, l)) v.push_back(l);
  return v;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> v;
  std::stringstream s(line);
  std::string f;
  while (std::getline(s, f, '\t')) v.push_back(f);
  return v;
}

std::vector<std::string> dataLines(const std::string& text) {
  std::vector<std::string> v;
  for (const std::string& l : lines(text)) {
    if (!l.empty() && l[0] != '#') v.push_back(l);
  }
  return v;
}

std::set<std::string> truth(const char* file) {
  std::set<std::string> out;
  for (const std::string& l : lines(testutil::readFile(kData + "/onco/" + file))) {
    const auto f = fields(l);
    out.insert(f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]);
  }
  return out;
}

class PairvexRun : public testing::Test {
 protected:
  testutil::TempDir dir;

  testutil::RunResult call(const std::string& out, const std::string& extra = "", const std::string& driver = "-t 4",
                           const std::string& env = "") {
    return testutil::run(env + kDriver + " " + driver + " -r " + kRef + kPair + " --algo Pairvex" + kSamples + extra +
                         " " + dir.file(out));
  }
  std::string records(const std::string& out) { return testutil::check("bcftools view -H " + dir.file(out)); }
  // The files of the scratch directory whose names begin with `prefix`.
  std::set<std::string> filesOf(const std::string& prefix) {
    std::set<std::string> s;
    for (const std::string& f : lines(testutil::check("ls " + dir.path()))) {
      if (f.rfind(prefix, 0) == 0) s.insert(f);
    }
    return s;
  }
};

TEST_F(PairvexRun, CallsThePlantedSnvsIntoOneIndexedVcfWhateverTheThreads) {
  auto r = call("a.vcf.gz", "--keep_hap_sv", "-t 8");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string a = dir.file("a.vcf.gz");
  const std::string header = testutil::check("bcftools view -h " + a);
  EXPECT_NE(header.find("##KorvalinCommandLine.Pairvex=<ID=Pairvex"), std::string::npos);
  EXPECT_NE(header.find("##INFO=<ID=PV2,"), std::string::npos);
  EXPECT_EQ(header.find("ID=TLODLOWMQ"), std::string::npos);
  EXPECT_NE(header.find("\tFORMAT\tTUMOR\tNORMAL"), std::string::npos);

  // Recall and precision of the planted SNVs (allele fractions 10-50 %); no germline SNP passes.
  const std::set<std::string> somatic = truth("truth_somatic.txt"), germline = truth("truth_germline.txt");
  int pass = 0, tp = 0, germ = 0;
  const std::string query = "bcftools query -i 'FILTER=\"PASS\"' -f '%CHROM:%POS:%REF:%ALT\\n' ";
  for (const std::string& l : lines(testutil::check(query + a))) {
    ++pass;
    tp += somatic.count(l);
    germ += germline.count(l);
  }
  EXPECT_GE(tp, 0.9 * somatic.size()) << tp << " of " << somatic.size();
  EXPECT_GE(tp, 0.9 * pass) << tp << " of " << pass;
  EXPECT_EQ(germ, 0);

  // Sorted and indexed: a region query answers as a scan does.
  const auto all = dataLines(records("a.vcf.gz"));
  std::vector<std::string> inRegion;
  for (const std::string& l : all) {
    const auto f = fields(l);
    const long pos = std::stol(f[1]);
    if (f[0] == "chr1" && pos >= 4000 && pos <= 8000) inRegion.push_back(l);
  }
  EXPECT_FALSE(inRegion.empty());
  EXPECT_EQ(dataLines(testutil::check("bcftools view -H -r chr1:4000-8000 " + a)), inRegion);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const std::string& x, const std::string& y) {
    return std::stol(fields(x)[1]) < std::stol(fields(y)[1]);
  }));

  // The data lines are the small-variant lines plus the passing structural-variant lines.
  std::vector<std::string> expected = dataLines(testutil::readFile(a + "_hap.vcf"));
  for (const std::string& l : dataLines(testutil::readFile(a + "_sv.vcf"))) {
    const std::string filter = fields(l)[6];
    if (filter == "." || filter == "PASS") expected.push_back(l);
  }
  std::stable_sort(expected.begin(), expected.end(), [](const std::string& x, const std::string& y) {
    return std::stol(fields(x)[1]) < std::stol(fields(y)[1]);
  });
  EXPECT_EQ(dataLines(testutil::check("zcat " + a)), expected);

  // One thread gives the same records; without keep_hap_sv only the output and its index remain.
  r = call("b.vcf.gz", "", "-t 1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records("b.vcf.gz"), records("a.vcf.gz"));
  EXPECT_EQ(filesOf("b.vcf.gz"), (std::set<std::string>{"b.vcf.gz", "b.vcf.gz.tbi"}));

  // merge_only rebuilds the same output from the intermediates, then fails once they are gone
  // (the structural-variant caller, which runs first, misses its evidence).
  const std::string before = records("a.vcf.gz");
  r = testutil::run(kDriver + " -r " + kRef + " --algo Pairvex --merge_only" + kSamples + a);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records("a.vcf.gz"), before);
  EXPECT_EQ(filesOf("a.vcf.gz"), (std::set<std::string>{"a.vcf.gz", "a.vcf.gz.tbi"}));
  r = testutil::run(kDriver + " -r " + kRef + " --algo Pairvex --merge_only" + kSamples + a);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Pairvex: Failed to open "), std::string::npos) << r.err;
}

TEST_F(PairvexRun, SynModeWritesLowMapqStatisticsAndOnlyItsOwnFilters) {
  const std::string region = " --interval chr1:2001-7000 ";
  auto r = call("s8.vcf.gz", "--syn_mode", "-t 8" + region);
  ASSERT_EQ(r.status, 0) << r.err;
  r = call("s1.vcf.gz", "--syn_mode", "-t 1" + region);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string recs = records("s8.vcf.gz");
  EXPECT_EQ(records("s1.vcf.gz"), recs);
  ASSERT_FALSE(dataLines(recs).empty());
  const std::string header = testutil::check("bcftools view -h " + dir.file("s8.vcf.gz"));
  for (const char* id : {"INFO=<ID=NLODLOWMQ", "INFO=<ID=NLODFLOWMQ", "INFO=<ID=TLODLOWMQ", "INFO=<ID=PVLOWMQ,",
                         "INFO=<ID=PVLOWMQ2", "FORMAT=<ID=AFLOWMQ", "FORMAT=<ID=DPHCLOWMQ"}) {
    EXPECT_NE(header.find(id), std::string::npos) << id;
  }
  const std::set<std::string> allowed = {"PASS",          "t_lod_fstar",      "germline_risk",
                                         "alt_allele_in_normal", "clustered_events", "homologous_mapping_event",
                                         "multi_event_alt_allele_in_normal"};
  for (const std::string& l : dataLines(recs)) {
    const auto f = fields(l);
    std::stringstream s(f[6]);
    std::string name;
    while (std::getline(s, name, ';')) EXPECT_TRUE(allowed.count(name)) << l;
    EXPECT_NE(f[7].find("TLODLOWMQ="), std::string::npos) << l;
    EXPECT_NE(f[7].find("PVLOWMQ2="), std::string::npos) << l;
  }

  // syndbgmode 2 switches the low-MAPQ values on without their header lines.
  r = call("d2.vcf.gz", "", "-t 2" + region, "syndbgmode=2 ");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = testutil::check("zcat " + dir.file("d2.vcf.gz"));
  EXPECT_EQ(text.find("##INFO=<ID=TLODLOWMQ"), std::string::npos);
  EXPECT_NE(text.find(";TLODLOWMQ="), std::string::npos);
  EXPECT_EQ(text.find("PVLOWMQ"), std::string::npos);  // no p-values in mode 2
}

TEST_F(PairvexRun, GivenAllelesAreEachCalledAndTheStructuralSideRunsOverEmptyEvidence) {
  std::string text = "##fileformat=VCFv4.2\n";
  for (const std::string& l : lines(testutil::readFile(kRef + ".fai"))) {
    const auto f = fields(l);
    text += "##contig=<ID=" + f[0] + ",length=" + f[1] + ">\n";
  }
  text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  auto base = [](long pos) {
    const auto l = lines(testutil::check("samtools faidx " + kRef + " chr1:" + std::to_string(pos) + "-" +
                                         std::to_string(pos)));
    return l.at(1);
  };
  // Two planted SNVs, a site without any tumour evidence (TLOD 0) and a LowQual site.
  const std::string quiet = base(5000), lowq = base(6000);
  const std::string quietAlt = quiet == "A" ? "C" : "A", lowqAlt = lowq == "T" ? "G" : "T";
  text += "chr1\t2467\t.\tG\tA\t.\tPASS\t.\nchr1\t3401\t.\tC\tA\t.\t.\t.\n";
  text += "chr1\t5000\t.\t" + quiet + "\t" + quietAlt + "\t.\t.\t.\n";
  text += "chr1\t6000\t.\t" + lowq + "\t" + lowqAlt + "\t.\tLowQual\t.\n";
  const std::string given = dir.file("given.vcf");
  FILE* f = fopen(given.c_str(), "w");
  fputs(text.c_str(), f);
  fclose(f);
  testutil::check("bgzip -f " + given + " && tabix -p vcf " + given + ".gz");

  auto r = call("g.vcf.gz", "--keep_hap_sv --given " + given + ".gz");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sites = lines(testutil::check("bcftools query -f '%POS:%REF:%ALT:%TLOD\\n' " + dir.file("g.vcf.gz")));
  ASSERT_EQ(sites.size(), 3u) << testutil::check("zcat " + dir.file("g.vcf.gz"));
  EXPECT_EQ(sites[0].substr(0, 9), "2467:G:A:");
  EXPECT_EQ(sites[1].substr(0, 9), "3401:C:A:");
  EXPECT_EQ(sites[2], "5000:" + quiet + ":" + quietAlt + ":0");
  // No evidence was collected, yet the evidence files exist and the caller ran over them.
  const std::string ev = dir.file("g.vcf.gz_sv.data");
  EXPECT_TRUE(dataLines(testutil::readFile(ev + ".data")).empty());
  EXPECT_TRUE(dataLines(testutil::readFile(ev + ".mat")).empty());
  EXPECT_EQ(testutil::check("samtools view -c " + ev + ".bam"), "0\n");
  EXPECT_FALSE(testutil::readFile(dir.file("g.vcf.gz_sv.vcf")).empty());

  // sv_only: an empty-bodied small-variant VCF, and the evidence of the walk.
  r = call("o.vcf.gz", "--keep_hap_sv --sv_only", "-t 2 --interval chr1:2001-7000");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dataLines(testutil::readFile(dir.file("o.vcf.gz_hap.vcf"))).empty());
  EXPECT_TRUE(dataLines(testutil::check("zcat " + dir.file("o.vcf.gz"))).empty());
}

TEST_F(PairvexRun, EvidenceEqualsREriRunAlone) {
  const std::string sim = KORV_SV_SIM;
  const std::string inputs = " -r " + kRef + " -i " + sim + "/tumor.bam -i " + sim + "/normal.bam";
  auto r = testutil::run(kDriver + " -t 4" + inputs + " --algo Pairvex" + kSamples +
                         "--keep_hap_sv --MinReadPairSupport 4 " + dir.file("p.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = testutil::run(kDriver + " -t 4" + inputs + " --algo REri" + kSamples + dir.file("ev"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string p = dir.file("p.vcf.gz_sv.data");
  EXPECT_EQ(testutil::readFile(p + ".data"), testutil::readFile(dir.file("ev.data")));
  EXPECT_EQ(testutil::readFile(p + ".mat"), testutil::readFile(dir.file("ev.mat")));
  const std::string pairs = testutil::check("samtools view " + p + ".bam");
  EXPECT_FALSE(pairs.empty());
  EXPECT_EQ(pairs, testutil::check("samtools view " + dir.file("ev.bam")));
  EXPECT_NE(testutil::check("samtools view -H " + p + ".bam").find("@PG\tID:korvalin-Pairvex\t"), std::string::npos);
}

// Both halves pass stretches without reads over in one call (with sv_only the structural one
// alone walks); beside a Genotyper that emits every position the run steps through every one.
// On thin copies of the structural-variant pair, with SNVs planted in the tumour's kept islands,
// both write the same calls, small-variant records and evidence.
TEST_F(PairvexRun, PassingOverStretchesWithoutReadsKeepsCallsAndEvidence) {
  const std::string sim = KORV_SV_SIM;
  const std::string planted = dir.file("planted.bam");
  testutil::check(kData + "/onco/plant_snvs.sh " + sim + "/tumor.bam " + kRef + " " + planted +
                  " chr1:19700 chr1:22300 chr1:35500 chr1:49800");
  std::string inputs = " -r " + kRef;
  for (const char* sample : {"tumor", "normal"}) {
    const std::string in = sample == std::string("tumor") ? planted : sim + "/normal.bam";
    const std::string bam = dir.file(std::string("thin_") + sample + ".bam");
    testutil::check(kData + "/make_thin_bam.sh " + in + " " + bam +
                    " 5.005 chr1:19001-23000 chr1:34001-38000 chr1:49001-51000 chr2:19001-21000");
    inputs += " -i " + bam;
  }
  for (const std::string mode : {"--sv_only", ""}) {
    SCOPED_TRACE(mode);
    const std::string algo = " --algo Pairvex" + kSamples + mode + " --keep_hap_sv ";
    auto r = testutil::run(kDriver + " -t 4" + inputs + algo + dir.file("stepped.vcf.gz") +
                           " --algo Genotyper --emit_mode all " + dir.file("all.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stepped = dir.file("stepped.vcf.gz");
    EXPECT_FALSE(records("stepped.vcf.gz").empty());
    if (mode.empty()) {
      EXPECT_FALSE(dataLines(testutil::readFile(stepped + "_hap.vcf")).empty());
    }
    // Shards of whole steps: the evidence classes are counted per step.
    for (const char* layout : {"-t 1", "-t 8 --shard_param 20000", "-t 3 --shard_param 7000"}) {
      SCOPED_TRACE(layout);
      r = testutil::run(kDriver + " " + layout + inputs + algo + dir.file("skipped.vcf.gz"));
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(records("skipped.vcf.gz"), records("stepped.vcf.gz"));
      const std::string p = dir.file("skipped.vcf.gz_sv.data"), q = stepped + "_sv.data";
      EXPECT_EQ(testutil::readFile(p + ".data"), testutil::readFile(q + ".data"));
      EXPECT_EQ(testutil::readFile(p + ".mat"), testutil::readFile(q + ".mat"));
      EXPECT_TRUE(testutil::check("samtools view " + p + ".bam") == testutil::check("samtools view " + q + ".bam"));
      if (mode.empty()) {
        EXPECT_EQ(dataLines(testutil::readFile(dir.file("skipped.vcf.gz_hap.vcf"))),
                  dataLines(testutil::readFile(stepped + "_hap.vcf")));
      }
    }
  }
}

// SNVs planted at 19700 and 22300, within 1 kb of the tumour's 1.8 kb deletion (20038-21837),
// and at 24500, beyond it: the structural-variant caller finds the deletion, and the merge drops
// the near ones only when a mask is asked for (syn_mode asks for 1 kb by default).
TEST_F(PairvexRun, SmallVariantsNearAStructuralVariantAreMaskedOnlyWhenAsked) {
  const std::string sim = KORV_SV_SIM;
  const std::string tumor = dir.file("t.bam");
  testutil::check(kData + "/onco/plant_snvs.sh " + sim + "/tumor.bam " + kRef + " " + tumor +
                  " chr1:19700 chr1:22300 chr1:24500");
  const struct {
    std::string extra;
    std::string svPos;  // the structural record's POS
    std::vector<std::string> small;
  } cases[] = {
      {"--sv_mask_ext 1000", "20037", {"24500"}},
      {"--sv_mask_ext 0", "20037", {"19700", "22300", "24500"}},
      {"", "20037", {"19700", "22300", "24500"}},
      {"--syn_mode", "20038", {"24500"}},
  };
  for (const auto& c : cases) {
    auto r = testutil::run(kDriver + " -t 2 -r " + kRef + " -i " + tumor + " -i " + sim +
                           "/normal.bam --interval chr1:15001-30000 --algo Pairvex" + kSamples + "--keep_hap_sv " +
                           c.extra + " " + dir.file("m.vcf.gz"));
    ASSERT_EQ(r.status, 0) << c.extra << "\n" << r.err;
    std::vector<std::string> small, hap;
    bool sv = false;
    for (const std::string& l : dataLines(records("m.vcf.gz"))) {
      const auto f = fields(l);
      if (f[7].find("SVTYPE=") != std::string::npos) {
        sv = sv || f[1] == c.svPos;
      } else {
        small.push_back(f[1]);
      }
    }
    for (const std::string& l : dataLines(testutil::readFile(dir.file("m.vcf.gz_hap.vcf")))) {
      hap.push_back(fields(l)[1]);
    }
    EXPECT_TRUE(sv) << c.extra;
    // REF is the reference base at POS in the structural records and in the merged output.
    for (const char* vcf : {"m.vcf.gz_sv.vcf", "m.vcf.gz"}) {
      auto norm = testutil::run(kData + "/../integration/check_ref_bases.sh " + dir.file(vcf) + " " + kRef);
      EXPECT_EQ(norm.status, 0) << c.extra << " " << vcf << "\n" << norm.out << norm.err;
    }
    EXPECT_EQ(small, c.small) << c.extra;
    EXPECT_EQ(hap, (std::vector<std::string>{"19700", "22300", "24500"})) << c.extra;
    if (c.small.size() < hap.size()) continue;
    // Unmasked: exactly the small-variant lines and the passing structural ones, in order.
    std::vector<std::string> expected = dataLines(testutil::readFile(dir.file("m.vcf.gz_hap.vcf")));
    for (const std::string& l : dataLines(testutil::readFile(dir.file("m.vcf.gz_sv.vcf")))) {
      if (fields(l)[6] == "." || fields(l)[6] == "PASS") expected.push_back(l);
    }
    std::stable_sort(expected.begin(), expected.end(), [](const std::string& x, const std::string& y) {
      return std::stol(fields(x)[1]) < std::stol(fields(y)[1]);
    });
    EXPECT_EQ(dataLines(testutil::check("zcat " + dir.file("m.vcf.gz"))), expected) << c.extra;
  }
}

TEST_F(PairvexRun, BadRequestsFailClearlyAndLeaveNoOutput) {
  const std::string bad = dir.file("bad.vcf");
  FILE* f = fopen(bad.c_str(), "w");
  fputs("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "chr1\t5\t.\tA\tC\t.\t.\t.\n",
        f);
  fclose(f);
  testutil::check("bgzip -f " + bad + " && tabix -p vcf " + bad + ".gz");
  const struct {
    std::string extra, out;
    int status;
    std::string message;
  } cases[] = {
      {"--no_such_option 1", "e1.vcf.gz", 1, "Pairvex: unknown option"},
      {"e2a.vcf.gz", "e2.vcf.gz", 1, "Pairvex: extra argument after output"},
      {"--given " + bad + ".gz", "e3.vcf.gz", 1, "Pairvex: contigs in vcf " + bad + ".gz are not compatible"},
      {"--prune_factor 0", "e4.vcf.gz", 1, "Pairvex: invalid prune_factor 0 (must be an integer of at least 1)"},
      {"", "missing/e5.vcf.gz", 1, "Pairvex: cannot open file " + dir.file("missing/e5.vcf.gz")},
  };
  for (const auto& c : cases) {
    auto r = call(c.out, c.extra);
    EXPECT_EQ(r.status, c.status) << c.extra << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(filesOf("e"), std::set<std::string>{});
  auto r = testutil::run(kDriver + " --algo Pairvex --merge_only " + dir.file("m.vcf.gz"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Pairvex: merge_only needs the reference"), std::string::npos) << r.err;
  // Without the tumour sample the structural-variant caller could not run: refused up front,
  // for a full run as for a merge.
  for (const std::string& run : {kPair + " --algo Pairvex", std::string(" --algo Pairvex --merge_only")}) {
    r = testutil::run(kDriver + " -r " + kRef + run + " --normal_sample NORMAL " + dir.file("e6.vcf.gz"));
    EXPECT_EQ(r.status, 1) << run << "\n" << r.err;
    EXPECT_NE(r.err.find("Pairvex: Structural-variant calling needs the tumour sample name"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(filesOf("e"), std::set<std::string>{});
}

// The intermediates that --keep_hap_sv keeps are files of the run from set-up on, each with the
// names of its indexes: an input under any of them is refused before anything is written, and an
// old index beside one, such as the CSI of an earlier evidence BAM, goes with its old data as the
// output's own do.
TEST_F(PairvexRun, TheKeptIntermediatesAreFilesOfTheRunWithTheirIndexes) {
  for (const char* name : {"pv.vcf.gz_sv.vcf", "pv.vcf.gz_hap.vcf", "pv.vcf.gz_hap.vcf.idx",
                           "pv.vcf.gz_sv.data.bam.bai", "pv.vcf.gz_sv.data.mat"}) {
    testutil::check("rm -rf " + dir.file("*") + " && printf 'chr1\\t2000\\t7000\\n' > " + dir.file(name));
    const std::string before = testutil::snapshot(dir.path());
    auto r = call("pv.vcf.gz", "--keep_hap_sv", "-t 4 --interval " + dir.file(name));
    EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
    EXPECT_NE(r.err.find(dir.file(name)), std::string::npos) << name << "\n" << r.err;
    EXPECT_NE(r.err.find("input"), std::string::npos) << name << "\n" << r.err;
    EXPECT_EQ(testutil::snapshot(dir.path()), before) << name;
  }

  testutil::check("rm -rf " + dir.file("*") + " && cd " + dir.path() + " && samtools view -b -o pv.vcf.gz_sv.data.bam " +
                  kData + "/onco/normal.bam chr2 && samtools index -c pv.vcf.gz_sv.data.bam && "
                  "cp pv.vcf.gz_sv.data.bam.csi pv.vcf.gz_sv.data.csi && echo stale > pv.vcf.gz_sv.vcf.idx");
  auto r = call("pv.vcf.gz", "--keep_hap_sv");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> kept = filesOf("pv.vcf.gz_sv.");
  EXPECT_EQ(kept, (std::set<std::string>{"pv.vcf.gz_sv.data.bam", "pv.vcf.gz_sv.data.bam.bai", "pv.vcf.gz_sv.data.data",
                                         "pv.vcf.gz_sv.data.data.idx", "pv.vcf.gz_sv.data.mat",
                                         "pv.vcf.gz_sv.data.mat.idx", "pv.vcf.gz_sv.vcf"}));
  // The old data held chr2 reads, which its CSI would still point samtools to.
  const std::string bam = dir.file("pv.vcf.gz_sv.data.bam");
  const std::string chr2 = testutil::check("samtools view " + bam + " | awk '$3==\"chr2\"' | wc -l");
  EXPECT_EQ(testutil::check("samtools view -c " + bam + " chr2"), chr2);
}

// A merge-only run killed (SIGKILL) at any rename, link, unlink or sync of its own leaves the old
// output with its index and every intermediate in its place, the same file under its own name,
// what the unfinished directory keeps only a second name of one, so that the merge can run again;
// or the new output with its new index. Data and index are two names: at the one step between the
// old index leaving its name and the new data taking its own the old data stands without an
// index (the old one then in the unfinished directory alone), and at the one step after it the new
// data does, never beside another's index, every intermediate still in place; the same merge run
// again then puts the new output in with its index.
TEST_F(PairvexRun, AMergeOnlyRunKilledAnywhereLeavesTheOldOutputWithItsIntermediatesOrTheNewOne) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  ASSERT_EQ(call("pv.vcf.gz", "--keep_hap_sv", "-t 4 --interval chr1:2001-7000").status, 0);
  testutil::check("cd " + dir.path() + " && mkdir keep && mv pv.vcf.gz* keep/");
  const std::string intermediates = testutil::check("cd " + dir.path() + "/keep && ls | grep -v '^pv.vcf.gz\\(.tbi\\)\\?$'");
  ASSERT_NE(intermediates.find("pv.vcf.gz_hap.vcf.idx\n"), std::string::npos) << intermediates;
  const std::string merge = kDriver + " -r " + kRef + " --algo Pairvex" + kSamples + "--merge_only pv.vcf.gz";
  const std::string records = testutil::check("bcftools view -H " + dir.file("keep/pv.vcf.gz"));
  const std::string restore = "cd " + dir.path() + " && rm -rf pv.vcf.gz* driver-unfinished.* && cp -p keep/* . && ";
  // Each file in place, and whatever the unfinished directory keeps that is no second name of one.
  const std::string state = "cd " + dir.path() + " && for f in $(ls keep); do if [ ! -e $f ]; then echo $f none; "
                            "elif cmp -s $f keep/$f; then echo $f old; else echo $f new; fi; done; "
                            "for k in driver-unfinished.*/kept.*/*; do [ -e \"$k\" ] || continue; "
                            "[ \"$(stat -c %h \"$k\")\" -gt 1 ] && [ \"$k\" -ef \"${k##*/}\" ] || echo only ${k##*/}; done";
  int kills = 0, oldUnindexed = 0, newUnindexed = 0;
  for (const std::string calls : {"rename,renameat,renameat2", "link,linkat", "unlink,unlinkat", "fsync,fdatasync"}) {
    for (int when = 1;; ++when) {
      ASSERT_LT(when, 200) << calls;
      const std::string what = calls + " " + std::to_string(when);
      auto r = testutil::run(restore + "ulimit -c 0 && strace -f -qq -o /dev/null -e trace=" + calls + " -e inject=" +
                             calls + ":signal=KILL:when=" + std::to_string(when) + " " + merge);
      const std::string left = testutil::check(state);
      if (r.signal != SIGKILL) {
        // Past the last such call: the run ends as a whole, with nothing but its output left.
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_EQ(testutil::check("cd " + dir.path() + " && ls -A | grep -v '^keep$'"), "pv.vcf.gz\npv.vcf.gz.tbi\n")
            << what;
        break;
      }
      ++kills;
      // The old output: each file the same in its place, and kept only as a second name.
      std::string whole;
      for (const std::string& f : lines(testutil::check("ls " + dir.file("keep")))) whole += f + " old\n";
      const bool oldData = left.find("pv.vcf.gz old\n") != std::string::npos;
      const bool indexed = left.find("pv.vcf.gz.tbi none\n") == std::string::npos;
      auto with = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
      };
      const std::string unindexed = with(whole, "pv.vcf.gz.tbi old\n", "pv.vcf.gz.tbi none\n");
      if (oldData && indexed) {
        EXPECT_EQ(left, whole) << what;
        if (testutil::run("ls -d " + dir.file("driver-unfinished.*/kept.*")).status != 0) continue;
      } else if (oldData) {
        ++oldUnindexed;
        EXPECT_EQ(left, unindexed + "only pv.vcf.gz.tbi\n") << what;
      } else {
        EXPECT_NE(left.find("pv.vcf.gz new\n"), std::string::npos) << what << "\n" << left;
        EXPECT_EQ(testutil::check("bcftools view -H " + dir.file("pv.vcf.gz")), records) << what;
        if (indexed) {
          EXPECT_NE(left.find("pv.vcf.gz.tbi new\n"), std::string::npos) << what << "\n" << left;
          EXPECT_EQ(testutil::check("bcftools view -H -r chr1 " + dir.file("pv.vcf.gz")), records) << what;
          continue;
        }
        // Replaced, the old pair is kept alone.
        ++newUnindexed;
        EXPECT_EQ(left, with(unindexed, "pv.vcf.gz old\n", "pv.vcf.gz new\n") + "only pv.vcf.gz\nonly pv.vcf.gz.tbi\n")
            << what;
      }
      // The merge runs again from what a kill during the moves left, and puts the new output in.
      auto again = testutil::run("cd " + dir.path() + " && " + merge);
      EXPECT_EQ(again.status, 0) << what << "\n" << again.err;
      EXPECT_EQ(testutil::check("cd " + dir.path() + " && ls -A | grep -v '^keep$\\|^driver-unfinished\\.'"),
                "pv.vcf.gz\npv.vcf.gz.tbi\n")
          << what;
      EXPECT_EQ(testutil::check("bcftools view -H -r chr1 " + dir.file("pv.vcf.gz")), records) << what;
    }
  }
  EXPECT_EQ(oldUnindexed, 1);
  EXPECT_EQ(newUnindexed, 1);
  EXPECT_GT(kills, 20);
  // An intermediate that cannot be removed, once the new output is in, puts every file back.
  const std::string before = testutil::check(restore + "md5sum pv.vcf.gz*");
  auto r = testutil::run(restore + "strace -f -qq -o /dev/null -P pv.vcf.gz_hap.vcf -e trace=rename,renameat,renameat2 "
                         "-e inject=rename,renameat,renameat2:error=EIO " + merge);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Failed to remove " + dir.file("pv.vcf.gz_hap.vcf") + ": Input/output error; no output was "
                       "replaced"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testutil::check("cd " + dir.path() + " && md5sum pv.vcf.gz* && ls -A | grep -v '^keep$'"),
            before + testutil::check("ls " + dir.file("keep")));
}

// A merge-only run writes its structural-variant VCF as the full run does, staged: a merge that
// fails (a damaged small-variant VCF) leaves every file as it was, the earlier intermediates
// included, which a successful run without keep_hap_sv removes only once its output is in place;
// a link under the VCF's name is replaced, never written through, and a stale .idx beside it goes.
// Beside a link that names the output, files named as the side files are the user's: the run
// writes those beside the link's target, where a merge-only run through the link reads them.
TEST_F(PairvexRun, AMergeOnlyRunChangesNothingUntilItSucceeds) {
  const std::string region = "-t 4 --interval chr1:2001-7000";
  ASSERT_EQ(call("m.vcf.gz", "--keep_hap_sv", region).status, 0);
  const std::string merge = "cd " + dir.path() + " && " + kDriver + " -r " + kRef + " --algo Pairvex" + kSamples +
                            "--merge_only ";
  const std::string merged = records("m.vcf.gz");
  const std::string sv = testutil::readFile(dir.file("m.vcf.gz_sv.vcf"));
  // The user's file differs from what the caller writes, as does the earlier VCF where the merge
  // fails: a file written through, or rewritten, shows.
  testutil::check("cd " + dir.path() + " && mkdir keep && cp m.vcf.gz* keep/ && (echo '##mine' && cat "
                  "m.vcf.gz_sv.vcf) > mine.vcf");
  const std::string mine = testutil::readFile(dir.file("mine.vcf"));
  const struct {
    const char* what;
    std::string layout, extra;
    int status;
    std::string left;  // the files named after the output afterwards, "" when as before
  } cases[] = {
      {"a damaged small-variant VCF", "printf 'chr1\\t5' >> m.vcf.gz_hap.vcf && echo '#earlier' >> m.vcf.gz_sv.vcf",
       "", 255, ""},
      {"a damaged small-variant VCF, intermediates kept",
       "printf 'chr1\\t5' >> m.vcf.gz_hap.vcf && ln -sf mine.vcf m.vcf.gz_sv.vcf", "--keep_hap_sv ", 255, ""},
      {"a link to the user's file and a stale index under the VCF's name, kept",
       "ln -sf mine.vcf m.vcf.gz_sv.vcf && echo stale > m.vcf.gz_sv.vcf.idx", "--keep_hap_sv ", 0,
       "m.vcf.gz m.vcf.gz.tbi m.vcf.gz_hap.vcf m.vcf.gz_hap.vcf.idx m.vcf.gz_sv.data.bam m.vcf.gz_sv.data.bam.bai "
       "m.vcf.gz_sv.data.data m.vcf.gz_sv.data.data.idx m.vcf.gz_sv.data.mat m.vcf.gz_sv.data.mat.idx m.vcf.gz_sv.vcf"},
      {"a link to the user's file and a stale index under the VCF's name",
       "ln -sf mine.vcf m.vcf.gz_sv.vcf && echo stale > m.vcf.gz_sv.vcf.idx", "", 0, "m.vcf.gz m.vcf.gz.tbi"},
  };
  for (const auto& c : cases) {
    testutil::check("cd " + dir.path() + " && rm -f m.vcf.gz* && cp keep/* . && " + c.layout);
    const std::string before = testutil::snapshot(dir.path());
    const auto r = testutil::run(merge + c.extra + "m.vcf.gz");
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(testutil::readFile(dir.file("mine.vcf")), mine) << c.what;
    if (c.left.empty()) {
      EXPECT_NE(r.err.find("m.vcf.gz_hap.vcf:"), std::string::npos) << c.what << "\n" << r.err;
      EXPECT_EQ(testutil::snapshot(dir.path()), before) << c.what;
      continue;
    }
    std::string left;
    for (const std::string& f : filesOf("m.vcf.gz")) left += (left.empty() ? "" : " ") + f;
    EXPECT_EQ(left, c.left) << c.what;
    EXPECT_EQ(records("m.vcf.gz"), merged) << c.what;
    struct stat st;
    if (lstat(dir.file("m.vcf.gz_sv.vcf").c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
      EXPECT_EQ(dataLines(testutil::readFile(dir.file("m.vcf.gz_sv.vcf"))), dataLines(sv)) << c.what;
    }
  }

  // An output named by a link: the side files go beside its target, and the user's files named as
  // them beside the link stay as they were.
  testutil::check("cd " + dir.path() + " && mkdir o r && ln -s ../r/t.vcf.gz o/l.vcf.gz && echo mine > "
                  "o/l.vcf.gz_hap.vcf && ln -s ../mine.vcf o/l.vcf.gz_sv.vcf");
  const std::string linkDir = "cd " + dir.file("o") + " && ls -A && md5sum l.vcf.gz_hap.vcf && readlink l.vcf.gz_sv.vcf";
  const std::string before = testutil::check(linkDir);
  ASSERT_EQ(call("o/l.vcf.gz", "--keep_hap_sv", region).status, 0);
  EXPECT_EQ(testutil::check(linkDir), before);
  EXPECT_EQ(testutil::readFile(dir.file("mine.vcf")), mine);
  EXPECT_EQ(records("r/t.vcf.gz"), merged);
  EXPECT_EQ(dataLines(testutil::readFile(dir.file("r/t.vcf.gz_sv.vcf"))), dataLines(sv));
  // A merge-only run through the same link leaves what the full run left, and without keep_hap_sv
  // what a full run without it leaves.
  const std::string fullRun = testutil::check("ls " + dir.file("r"));
  const struct {
    const char* extra;
    std::string left;
  } throughLink[] = {{"--keep_hap_sv ", fullRun}, {"", "t.vcf.gz\nt.vcf.gz.tbi\n"}};
  for (const auto& c : throughLink) {
    const auto r = testutil::run(merge + c.extra + "o/l.vcf.gz");
    EXPECT_EQ(r.status, 0) << c.extra << "\n" << r.err;
    EXPECT_EQ(testutil::check("ls " + dir.file("r")), c.left) << c.extra;
    EXPECT_EQ(records("r/t.vcf.gz"), merged) << c.extra;
    EXPECT_EQ(testutil::check(linkDir), before) << c.extra;
    EXPECT_EQ(testutil::readFile(dir.file("mine.vcf")), mine) << c.extra;
    if (*c.extra) {
      EXPECT_EQ(dataLines(testutil::readFile(dir.file("r/t.vcf.gz_sv.vcf"))), dataLines(sv));
    }
  }
}

}  // namespace
