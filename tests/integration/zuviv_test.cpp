// The somatic caller run by the real driver on a simulated tumour / normal pair with planted
// somatic SNVs and germline SNPs (tests/data/onco/make.sh), judged with bcftools and samtools:
// recall and precision of the PASS calls, the call_stats table against the VCF, the depth tracks
// against samtools depth, outputs that do not depend on threads or shards, tumour-only and
// panel-of-normals runs, and the errors of bad requests and failed writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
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
const std::string kTumor = kData + "/onco/tumor.bam";
const std::string kNormal = kData + "/onco/normal.bam";
const char* const kTracks[] = {"stdcov", "q20cov", "power", "tumor_depth", "normal_depth"};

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

class ZuvivRun : public testing::Test {
 protected:
  testutil::TempDir dir;

  // Runs a tumour-normal call with every output in dir/<tag>.*, and `after` (more algorithms)
  // after its output; returns the run.
  testutil::RunResult call(const std::string& tag, const std::string& driverOptions = "-t 4",
                           const std::string& extra = "", const std::string& inputs = "",
                           const std::string& after = "") {
    std::string cmd = kDriver + " " + driverOptions + " -r " + kRef +
                      (inputs.empty() ? " -i " + kTumor + " -i " + kNormal : inputs) +
                      " --algo ZUviv --tumor_sample TUMOR " + extra + " --call_stats_out " + dir.file(tag + ".cs");
    if (inputs.empty()) cmd += " --normal_sample NORMAL";
    for (const char* t : kTracks) cmd += std::string(" --") + t + "_out " + dir.file(tag + "." + t);
    return testutil::run(cmd + " " + dir.file(tag + ".vcf.gz") + after);
  }
  std::string records(const std::string& tag, const std::string& filter = "") {
    return testutil::check("bcftools view -H " + filter + " " + dir.file(tag + ".vcf.gz"));
  }
};

std::set<std::string> truth(const std::string& file, double minAf) {
  std::set<std::string> s;
  for (const auto& l : lines(testutil::readFile(kData + "/onco/" + file))) {
    const auto f = fields(l);
    if (f.size() < 4 || (f.size() > 4 && std::stod(f[4]) < minAf)) continue;
    s.insert(f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]);
  }
  return s;
}

TEST_F(ZuvivRun, PairCallsPlantedSomaticSnvsAndWritesMatchingTables) {
  auto r = call("pair");
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> pass;
  for (const auto& l : lines(testutil::check("bcftools norm -f " + kRef + " " + dir.file("pair.vcf.gz") +
                                             " 2>/dev/null | bcftools query -i 'FILTER=\"PASS\"' -f '%CHROM:%POS:%REF:%ALT\\n'")))
    pass.insert(l);
  const auto planted = truth("truth_somatic.txt", 0.1), germline = truth("truth_germline.txt", 0);
  int found = 0;
  for (const auto& v : planted) found += pass.count(v);
  int correct = 0, germlinePass = 0;
  for (const auto& v : pass) {
    correct += planted.count(v);
    germlinePass += germline.count(v);
  }
  EXPECT_GE(found, 0.9 * planted.size()) << "recall " << found << "/" << planted.size();
  EXPECT_GE(correct, 0.9 * pass.size()) << "precision " << correct << "/" << pass.size();
  EXPECT_EQ(germlinePass, 0);

  // call_stats: the header lines, then one 51-column row per VCF record, in the same order.
  const auto cs = lines(testutil::readFile(dir.file("pair.cs")));
  const auto vcf = lines(records("pair"));
  ASSERT_EQ(cs.size(), vcf.size() + 2);
  EXPECT_EQ(cs[0], "##korvlin onco1Algo");
  EXPECT_EQ(fields(cs[1]).size(), 51u);
  for (size_t i = 0; i < vcf.size(); ++i) {
    const auto row = fields(cs[i + 2]), rec = fields(vcf[i]);
    ASSERT_EQ(row.size(), 51u) << cs[i + 2];
    EXPECT_EQ(row[1], rec[1]);
    EXPECT_EQ(row[4], rec[4]);
    EXPECT_EQ(row[50] == "KEEP", rec[6] == "PASS") << cs[i + 2];
  }

  // The depth tracks against samtools depth with the same base and mapping quality limits.
  for (const std::string s : {"tumor", "normal"}) {
    std::map<long, long> depth;
    for (const auto& l : lines(testutil::check("samtools depth -a -q 5 -Q 1 -s -r chr1 " + kData + "/onco/" + s + ".bam"))) {
      const auto f = fields(l);
      depth[std::stol(f[1])] = std::stol(f[2]);
    }
    long pos = 0, n = 0, close = 0;
    for (const auto& l : lines(testutil::readFile(dir.file("pair." + s + "_depth")))) {
      if (l.rfind("track", 0) == 0) continue;
      if (l.rfind("fixedStep", 0) == 0) {
        pos = std::stol(l.substr(l.find("start=") + 6));
        continue;
      }
      ++n;
      close += std::labs(std::stol(l) - depth[pos++]) <= 2;
    }
    EXPECT_GT(n, 9000);
    EXPECT_GE(close, 0.99 * n) << s;
  }
}

TEST_F(ZuvivRun, OutputsDoNotDependOnThreadsOrShards) {
  ASSERT_EQ(call("t1", "-t 1").status, 0);
  const auto header = [&](const std::string& tag) {
    std::string h;
    for (const auto& l : lines(testutil::check("bcftools view -h --no-version " + dir.file(tag + ".vcf.gz"))))
      if (l.find("KorvalinCommandLine") == std::string::npos) h += l + "\n";
    return h;
  };
  for (const std::string opts : {"-t 8", "-t 3 --shard_param 3000/700", "-t 2 --shard_param 100000"}) {
    ASSERT_EQ(call("other", opts).status, 0) << opts;
    EXPECT_EQ(records("other"), records("t1")) << opts;
    EXPECT_EQ(header("other"), header("t1")) << opts;
    EXPECT_EQ(testutil::readFile(dir.file("other.cs")), testutil::readFile(dir.file("t1.cs"))) << opts;
    for (const char* t : kTracks)
      EXPECT_EQ(testutil::readFile(dir.file(std::string("other.") + t)), testutil::readFile(dir.file(std::string("t1.") + t)))
          << opts << " " << t;
  }
  // With verbose_wiggle_file every value has its own fixedStep line.
  ASSERT_EQ(call("verbose", "-t 2", "--verbose_wiggle_file").status, 0);
  const auto v = lines(testutil::readFile(dir.file("verbose.tumor_depth")));
  size_t steps = 0;
  for (const auto& l : v) steps += l.rfind("fixedStep", 0) == 0;
  EXPECT_EQ(steps * 2 + 1, v.size());
}

// Stretches without reads pass in one call; beside a Genotyper that emits every position the
// run steps through every one. On thin copies of the pair (the reads around every third planted
// SNV kept whole, two in a hundred elsewhere) both write the same calls, statistics and tracks, at
// any thread count and step.
TEST_F(ZuvivRun, PassingOverStretchesWithoutReadsKeepsEveryOutput) {
  std::string islands, inputs;
  int n = 0;
  for (const auto& l : lines(testutil::readFile(kData + "/onco/truth_somatic.txt"))) {
    const auto f = fields(l);
    const long pos = std::stol(f[1]);
    if (n++ % 3 == 0) islands += " " + f[0] + ":" + std::to_string(pos - 150) + "-" + std::to_string(pos + 150);
  }
  for (const std::string& bam : {kTumor, kNormal}) {
    const std::string thin = dir.file("thin_" + bam.substr(bam.rfind('/') + 1));
    testutil::check(kData + "/make_thin_bam.sh " + bam + " " + thin + " 3.02" + islands);
    inputs += " -i " + thin;
  }
  const std::string pair = "--normal_sample NORMAL";
  ASSERT_EQ(call("stepped", "-t 4", pair, inputs, " --algo Genotyper --emit_mode all " + dir.file("all.vcf.gz")).status,
            0);
  EXPECT_NE(records("stepped"), "");
  for (const std::string opts : {"-t 1", "-t 8 --shard_param 20000/500", "-t 3 --shard_param 777"}) {
    SCOPED_TRACE(opts);
    ASSERT_EQ(call("skipped", opts, pair, inputs).status, 0);
    EXPECT_EQ(records("skipped"), records("stepped"));
    EXPECT_EQ(testutil::readFile(dir.file("skipped.cs")), testutil::readFile(dir.file("stepped.cs")));
    for (const char* t : kTracks) {
      EXPECT_EQ(testutil::readFile(dir.file(std::string("skipped.") + t)),
                testutil::readFile(dir.file(std::string("stepped.") + t)))
          << t;
    }
  }
  // Asked for every locus, it steps through the stretches without reads: a statistics line each.
  ASSERT_EQ(call("all", "-t 4", pair + " --out_all_locus", inputs).status, 0);
  const long loci = std::stol(testutil::check("awk '{ n += $2 } END { print n }' " + kRef + ".fai"));
  EXPECT_EQ(static_cast<long>(lines(testutil::readFile(dir.file("all.cs"))).size()), loci + 2);
}

// dbgloc traces the named loci on standard error without changing any output.
TEST_F(ZuvivRun, DebugLociAreTracedWithoutChangingOutputs) {
  ASSERT_EQ(call("plain", "-t 2").status, 0);
  const auto rows = lines(testutil::readFile(dir.file("plain.cs")));
  ASSERT_GT(rows.size(), 2u);
  const std::string pos = fields(rows[2])[1];
  auto r = testutil::run("dbgloc='chr1:" + pos + "#3' " + kDriver + " -t 2 -r " + kRef + " -i " + kTumor + " -i " + kNormal +
                    " --algo ZUviv --tumor_sample TUMOR --normal_sample NORMAL --call_stats_out " +
                    dir.file("traced.cs") + " " + dir.file("traced.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("debugLevel=3 at chr1:" + std::to_string(std::stol(pos) - 1) + "\n"), std::string::npos);
  EXPECT_NE(r.err.find("c final tumor pileup at"), std::string::npos);
  EXPECT_NE(r.err.find("refHetHom[]="), std::string::npos);
  EXPECT_EQ(testutil::readFile(dir.file("traced.cs")), testutil::readFile(dir.file("plain.cs")));
}

// Overlapping mates count once per position: the better of two agreeing bases, neither of two
// disagreeing tumour bases, the non-reference one of a normal pair, none where the other mate
// deletes the position; a read of mapping quality 0 reaches positions but counts nowhere.
TEST_F(ZuvivRun, OverlappingMatesCountOnce) {
  const std::string ref = testutil::check("samtools faidx " + kRef + " chr1:1001-1060 | tail -n +2 | tr -d '\\n'");
  ASSERT_EQ(ref.size(), 60u);
  const std::string q(60, 'I');
  std::string disagree = ref;
  disagree[10] = ref[10] == 'A' ? 'C' : 'A';  // 1011
  const std::string del = ref.substr(0, 30) + ref.substr(32);
  std::string sam;
  for (const std::string s : {"TUMOR", "NORMAL"}) {
    sam += "@RG\tID:" + s + "\tSM:" + s + "\n";
  }
  auto pair = [&](const std::string& name, const std::string& rg, const std::string& cigar2, const std::string& seq2,
                  int mapq2) {
    sam += name + "\t99\tchr1\t1001\t60\t60M\t=\t1001\t60\t" + ref + "\t" + q + "\tRG:Z:" + rg + "\n";
    sam += name + "\t147\tchr1\t1001\t" + std::to_string(mapq2) + "\t" + cigar2 + "\t=\t1001\t-60\t" + seq2 + "\t" +
           std::string(seq2.size(), 'I') + "\tRG:Z:" + rg + "\n";
  };
  for (const std::string s : {"TUMOR", "NORMAL"}) {
    pair("a" + s, s, "60M", disagree, 60);
    pair("b" + s, s, "30M2D28M", del, 60);
  }
  sam += "z\t0\tchr1\t1101\t0\t20M\t*\t0\t0\t" + std::string(20, 'A') + "\t" + std::string(20, 'I') + "\tRG:Z:TUMOR\n";
  std::ofstream(dir.file("ov.sam")) << "@SQ\tSN:chr1\tLN:60000\n@SQ\tSN:chr2\tLN:40000\n@SQ\tSN:chrM\tLN:16569\n" << sam;
  testutil::check("samtools sort -o " + dir.file("ov.bam") + " " + dir.file("ov.sam") + " && samtools index " +
                  dir.file("ov.bam"));
  auto r = testutil::run(kDriver + " -r " + kRef + " -i " + dir.file("ov.bam") +
                         " --algo ZUviv --tumor_sample TUMOR --normal_sample NORMAL --tumor_depth_out " +
                         dir.file("ov.t") + " --normal_depth_out " + dir.file("ov.n") + " " + dir.file("ov.vcf"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto track = [&](const std::string& file) {
    std::map<long, int> depth;
    long pos = 0;
    for (const auto& l : lines(testutil::readFile(file))) {
      if (l.rfind("track", 0) == 0) continue;
      if (l.rfind("fixedStep", 0) == 0) {
        pos = std::stol(l.substr(l.find("start=") + 6));
        continue;
      }
      depth[pos++] = std::stoi(l);
    }
    return depth;
  };
  const auto t = track(dir.file("ov.t")), n = track(dir.file("ov.n"));
  EXPECT_EQ(t.at(1001), 2);
  EXPECT_EQ(t.at(1011), 1);  // the tumour pair that disagrees counts neither mate
  EXPECT_EQ(n.at(1011), 2);  // the normal pair counts its non-reference mate
  EXPECT_EQ(t.at(1031), 1);  // a base where the other mate deletes counts nowhere
  EXPECT_EQ(n.at(1032), 1);
  EXPECT_EQ(t.at(1060), 2);
  EXPECT_EQ(t.at(1101), 0);  // mapping quality 0: reached, never counted
  EXPECT_EQ(t.count(1121), 0u);
}

TEST_F(ZuvivRun, TumourOnlyRun) {
  auto r = call("solo", "-t 2", "", " -i " + kTumor);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::check("bcftools query -l " + dir.file("solo.vcf.gz")), "TUMOR\n");
  const auto cs = lines(testutil::readFile(dir.file("solo.cs")));
  ASSERT_GT(cs.size(), 2u);
  for (size_t i = 2; i < cs.size(); ++i) EXPECT_EQ(fields(cs[i])[6], "none");
  const auto q20 = lines(testutil::readFile(dir.file("solo.q20cov")));
  ASSERT_GT(q20.size(), 1000u);
  for (const auto& l : q20) ASSERT_TRUE(l == "0" || l.rfind("fixedStep", 0) == 0 || l.rfind("track", 0) == 0) << l;
}

TEST_F(ZuvivRun, PanelOfNormalsMarksItsSitesUnlessCosmicListsThem) {
  const std::string pon = dir.file("pon.vcf.gz");
  auto r = testutil::run(kDriver + " -r " + kRef + " -i " + kNormal + " --algo ZUviv --detect_pon " + pon);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sites = lines(testutil::check("bcftools query -f '%POS\\n' " + pon));
  ASSERT_GE(sites.size(), 10u);
  // COSMIC lists the first panel site.
  const std::string cosmic = dir.file("cosmic.vcf.gz");
  testutil::check("bcftools view -h " + pon + " > " + dir.file("c.vcf") + " && bcftools view -H " + pon +
                  " | head -1 >> " + dir.file("c.vcf") + " && bgzip -c " + dir.file("c.vcf") + " > " + cosmic +
                  " && tabix -p vcf " + cosmic);
  r = call("withpon", "-t 2", "--pon " + pon + " --cosmic " + cosmic);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> ponSites(sites.begin(), sites.end());
  int marked = 0;
  for (const auto& l : lines(testutil::readFile(dir.file("withpon.cs")))) {
    const auto f = fields(l);
    if (f.size() != 51 || !ponSites.count(f[1])) continue;
    const bool flagged = f[49].find("seen_in_panel_of_normals") != std::string::npos;
    EXPECT_EQ(flagged, f[1] != sites[0]) << l;
    marked += flagged;
  }
  EXPECT_GE(marked, 5);
}

// A panel out of order, or beside the index of another file, is refused rather than leaving its
// sites unmarked.
TEST_F(ZuvivRun, PanelOutOfOrderOrWithAForeignIndexRefused) {
  const std::string pon = dir.file("pon.vcf.gz");
  auto r = testutil::run(kDriver + " -r " + kRef + " -i " + kNormal + " --algo ZUviv --detect_pon " + pon);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string script = kData + "/vcf_stale_index.py ";
  testutil::check(script + "swap " + pon + " " + dir.file("unsorted.vcf.gz"));
  testutil::check(script + "header " + pon + " " + dir.file("foreign.vcf.gz"));
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"unsorted.vcf.gz", "Unsorted vcf file " + dir.file("unsorted.vcf.gz") + ": "},
      {"foreign.vcf.gz", "ZUviv: Index does not match vcf file " + dir.file("foreign.vcf.gz")},
  };
  for (const auto& c : cases) {
    r = call("bad", "-t 2", "--pon " + dir.file(c.file));
    EXPECT_NE(r.status, 0) << c.file;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// dbSNP sites carry their identifier and the DB flag, and a germline site needs the stricter
// normal LOD.
TEST_F(ZuvivRun, DbsnpSitesAreAnnotated) {
  const std::string dbsnp = dir.file("dbsnp.vcf.gz");
  testutil::check("(printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=60000>\\n"
                  "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n';"
                  " awk -v OFS='\\t' '{ print $1, $2, \"rs\" $2, $3, $4, \".\", \".\", \".\" }' " +
                  kData + "/onco/truth_germline.txt) | bgzip > " + dbsnp + " && tabix -p vcf " + dbsnp);
  ASSERT_EQ(call("db", "-t 2", "--dbsnp " + dbsnp).status, 0);
  const auto germline = truth("truth_germline.txt", 0);
  int annotated = 0;
  for (const auto& l : lines(testutil::check("bcftools query -f '%CHROM:%POS:%REF:%ALT\\t%ID\\t%INFO/DB\\t%POS\\n' " +
                                             dir.file("db.vcf.gz")))) {
    const auto f = fields(l);
    if (!germline.count(f[0])) continue;
    ++annotated;
    EXPECT_EQ(f[1], "rs" + f[3]);
    EXPECT_EQ(f[2], "1");
  }
  EXPECT_GE(annotated, 10);
  for (const auto& l : lines(testutil::readFile(dir.file("db.cs")))) {
    const auto f = fields(l);
    if (f.size() == 51 && f[8] == "DBSNP") {
      EXPECT_NE(f[49].find("germline_risk"), std::string::npos) << l;
    }
  }
}

TEST_F(ZuvivRun, OnlyPassingCallsWithOutOnlyPass) {
  ASSERT_EQ(call("onlypass", "-t 2", "--out_only_pass").status, 0);
  const auto vcf = lines(records("onlypass"));
  ASSERT_FALSE(vcf.empty());
  for (const auto& l : vcf) EXPECT_EQ(fields(l)[6], "PASS");
  EXPECT_EQ(lines(testutil::readFile(dir.file("onlypass.cs"))).size(), vcf.size() + 2);
}

TEST_F(ZuvivRun, RequestErrors) {
  const std::string pair = " -i " + kTumor + " -i " + kNormal;
  struct Case {
    std::string command;
    std::string message;
  } cases[] = {
      {"-r " + kRef + pair + " --algo ZUviv --tumor_sample TUMOR --bogus x.vcf", "ZUviv: unknown option "},
      {"-r " + kRef + pair + " --algo ZUviv --tumor_sample TUMOR", "ZUviv: missing output file"},
      {"-r " + kRef + pair + " --algo ZUviv --tumor_sample TUMOR a.vcf b.vcf", "ZUviv: extra argument after output"},
      {pair + " --algo ZUviv --tumor_sample TUMOR x.vcf", "ZUviv: missing reference"},
      {"-r " + kRef + pair + " -i " + kData + "/sample.bam --algo ZUviv --tumor_sample TUMOR --normal_sample NORMAL x.vcf",
       "ZUviv: the input bam file has SM tags that are not being used"},
      {"-r " + kRef + pair + " --algo ZUviv --tumor_sample NOPE --normal_sample NORMAL x.vcf",
       "ZUviv: tumor sample SM tag is not present in the bam file"},
      {"-r " + kRef + " -i " + kTumor + " --algo ZUviv --tumor_sample TUMOR --normal_sample NORMAL x.vcf",
       "ZUviv: normal sample SM tag is not present in the bam file"},
      {"-r " + kRef + pair + " --algo ZUviv --detect_pon x.vcf", "ZUviv: multiple tumor sample id"},
  };
  for (const auto& c : cases) {
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " " + c.command);
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << "\n" << r.err;
  }
}

// An output that cannot be created, or a table or track on a full device, ends the run with an
// error instead of leaving a short file that looks finished.
TEST_F(ZuvivRun, FailedWritesEndTheRun) {
  const std::string full = dir.file("full");
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  const std::string base = kDriver + " -t 2 -r " + kRef + " -i " + kTumor + " --algo ZUviv --tumor_sample TUMOR ";
  const std::pair<std::string, std::string> cases[] = {
      {"--call_stats_out " + full + " " + dir.file("a.vcf"), "ZUviv: failed to"},
      {"--power_out " + full + " " + dir.file("b.vcf"), "ZUviv: failed to"},
      // A path that cannot be created stops the run before the traversal.
      {"--tumor_depth_out " + dir.path() + "/missing/dir.wig " + dir.file("c.vcf"), "ZUviv: cannot open file "},
      {dir.path() + "/missing/out.vcf", "ZUviv: cannot open file "},
  };
  for (const auto& [c, message] : cases) {
    auto r = testutil::run(base + c);
    EXPECT_NE(r.status, 0) << c;
    EXPECT_NE(r.err.find(message), std::string::npos) << c << "\n" << r.err;
  }
}

}  // namespace
