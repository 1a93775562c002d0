// The haplotype-based somatic caller run by the real driver on the simulated tumour / normal pair
// (tests/data/onco/make.sh), judged with bcftools and tabix: recall and precision of the planted
// somatic SNVs, the header, records that do not depend on threads or shards, known-site files,
// tumour-only and panel-of-normals runs, debug listings, and the errors of bad inputs and writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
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
const std::string kPair = " -i " + kTumor + " -i " + kNormal;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string l;
  while (std::getline(s, l)) v.push_back(l);
  return v;
}

std::set<std::string> truth(const char* file) {
  std::set<std::string> out;
  for (const std::string& l : lines(testutil::readFile(kData + "/onco/" + file))) {
    std::istringstream in(l);
    std::string c, p, r, a;
    in >> c >> p >> r >> a;
    out.insert(c + ":" + p + ":" + r + ":" + a);
  }
  return out;
}

class DozoRun : public testing::Test {
 protected:
  testutil::TempDir dir;

  testutil::RunResult call(const std::string& out, const std::string& driverOptions = "-t 4",
                           const std::string& extra = "", const std::string& inputs = kPair,
                           const std::string& samples = "--tumor_sample TUMOR --normal_sample NORMAL") {
    return testutil::run(kDriver + " " + driverOptions + " -r " + kRef + inputs + " --algo DOzoduduvodu " + samples +
                         " " + extra + " " + dir.file(out));
  }
  std::vector<std::string> sites(const std::string& out, const std::string& filter = "") {
    return lines(testutil::check("bcftools query " + filter + " -f '%CHROM:%POS:%REF:%ALT\\n' " + dir.file(out)));
  }
  std::string records(const std::string& out) { return testutil::check("bcftools view -H " + dir.file(out)); }
  // A bgzipped, indexed sites VCF over the reference's contigs.
  std::string knownSites(const std::string& name, const std::vector<std::string>& rows) {
    std::string text = "##fileformat=VCFv4.2\n";
    for (const std::string& l : lines(testutil::readFile(kRef + ".fai"))) {
      std::istringstream in(l);
      std::string c, len;
      in >> c >> len;
      text += "##contig=<ID=" + c + ",length=" + len + ">\n";
    }
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& r : rows) text += r + "\n";
    const std::string path = dir.file(name + ".vcf");
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    testutil::check("bgzip -f " + path + " && tabix -p vcf " + path + ".gz");
    return path + ".gz";
  }
};

}  // namespace

TEST_F(DozoRun, CallsThePlantedSomaticSnvsAndNoGermlineSite) {
  auto r = call("pair.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> somatic = truth("truth_somatic.txt"), germline = truth("truth_germline.txt");
  const std::vector<std::string> pass = sites("pair.vcf.gz", "-f PASS");
  const std::vector<std::string> all = sites("pair.vcf.gz");
  size_t found = 0, truePass = 0;
  for (const std::string& s : all) found += somatic.count(s);
  for (const std::string& s : pass) {
    truePass += somatic.count(s);
    EXPECT_EQ(germline.count(s), 0u) << "germline call passed: " << s;
  }
  // Planted fractions 10-50 %: nearly every site is found; many lie within 300 bases of another
  // and are marked clustered, so fewer pass.
  EXPECT_GE(found, 36u) << "of " << somatic.size();
  EXPECT_GE(truePass * 10, pass.size() * 9) << "PASS precision";
  EXPECT_GE(truePass, 15u);
  EXPECT_EQ(found, all.size()) << "every record is a planted site";
  testutil::check("tabix -f -p vcf " + dir.file("pair.vcf.gz"));
  auto norm = testutil::run("bcftools norm --check-ref e -f " + kRef + " -o /dev/null " + dir.file("pair.vcf.gz"));
  EXPECT_EQ(norm.status, 0) << norm.err;
  // The somatic record layout: tumour first, then the normal.
  const std::string first = lines(records("pair.vcf.gz"))[0];
  EXPECT_NE(first.find("\tGT:AD:AF"), std::string::npos) << first;
  EXPECT_NE(first.find("ECNT="), std::string::npos);
  EXPECT_NE(first.find("TLOD="), std::string::npos);
}

// Hand-made reads over chr1:19901-21200 without errors: a tumour SNV that two normal reads also
// carry, a tumour deletion of one TA unit from TATATA, and a clean tumour SNV. The normal's alt
// reads and the repeat counts reach the filters through the site annotations.
TEST_F(DozoRun, NormalAltReadsAndRepeatContractionReachTheFilters) {
  const std::string ref = testutil::readFile(kRef);
  std::string chr1;
  {
    std::istringstream in(ref.substr(0, ref.find(">chr2")));
    std::string l;
    std::getline(in, l);
    while (std::getline(in, l)) chr1 += l;
  }
  const uint32_t kSnv = 20200, kDel = 20506, kClean = 20900;  // 0-based; the deletion drops [kDel, kDel + 2)
  ASSERT_EQ(chr1.substr(kDel - 1, 8), "CTATATAA");
  const char kAlt[] = {'G', 'C'};
  auto sam = [&](const std::string& sample, uint32_t step, bool tumor) {
    std::string text = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:60000\n@SQ\tSN:chr2\tLN:40000\n"
                       "@SQ\tSN:chrM\tLN:16569\n@RG\tID:" + sample + "\tSM:" + sample + "\n";
    int normalCovering = 0;
    for (uint32_t i = 0, s = 19900; s + 100 <= 21200; ++i, s += step) {
      std::string bases;
      std::string cigar = "100M";
      const bool deletion = tumor && i % 2 == 1 && s + 10 <= kDel && kDel + 12 <= s + 102;
      if (deletion) {
        bases = chr1.substr(s, kDel - s) + chr1.substr(kDel + 2, 100 - (kDel - s));
        cigar = std::to_string(kDel - s) + "M2D" + std::to_string(100 - (kDel - s)) + "M";
      } else {
        bases = chr1.substr(s, 100);
      }
      bool altSnv = tumor && i % 2 == 0;
      if (!tumor && s <= kSnv && kSnv < s + 100) {
        ++normalCovering;
        altSnv = normalCovering == 5 || normalCovering == 20;
      }
      if (altSnv && s <= kSnv && kSnv < s + 100) bases[kSnv - s] = kAlt[0];
      if (tumor && i % 2 == 0 && s <= kClean && kClean < s + 100) bases[kClean - s] = kAlt[1];
      const int flag = (i / 2) % 2 ? 16 : 0;
      text += sample + std::to_string(i) + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(s + 1) + "\t60\t" +
              cigar + "\t*\t0\t0\t" + bases + "\t" + std::string(bases.size(), '?') + "\tRG:Z:" + sample + "\n";
    }
    const std::string path = dir.file(sample + ".sam");
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    testutil::check("samtools sort -o " + dir.file(sample + ".bam") + " " + path + " 2>&1 && samtools index " +
                    dir.file(sample + ".bam"));
  };
  sam("TUMOR", 2, true);
  sam("NORMAL", 3, false);
  auto r = call("f.vcf.gz", "-t 2", "", " -i " + dir.file("TUMOR.bam") + " -i " + dir.file("NORMAL.bam"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> got;
  for (const std::string& l : lines(testutil::check(
           "bcftools query -f '%POS:%REF:%ALT\\t%FILTER\\t%RU\\t%RPA\\t[%AD ]\\n' " + dir.file("f.vcf.gz")))) {
    got[l.substr(0, l.find('\t'))] = l.substr(l.find('\t') + 1);
  }
  const std::string snv = std::to_string(kSnv + 1) + ":" + chr1[kSnv] + ":G";
  const std::string del = std::to_string(kDel) + ":CTA:C";
  const std::string clean = std::to_string(kClean + 1) + ":" + chr1[kClean] + ":C";
  ASSERT_EQ(got.size(), 3u) << r.err;
  ASSERT_TRUE(got.count(snv) && got.count(del) && got.count(clean));
  EXPECT_EQ(got[snv].substr(0, got[snv].find('\t')), "alt_allele_in_normal") << got[snv];
  EXPECT_NE(got[snv].find(",2 "), std::string::npos) << "normal AD: " << got[snv];
  EXPECT_EQ(got[del], "str_contraction\tTA\t3,2\t" + got[del].substr(got[del].rfind('\t') + 1)) << got[del];
  EXPECT_EQ(got[clean].substr(0, got[clean].find('\t')), "PASS") << got[clean];
  // Without the contraction filter the deletion passes.
  ASSERT_EQ(call("g.vcf.gz", "-t 2", "--filter_str_contraction 0",
                 " -i " + dir.file("TUMOR.bam") + " -i " + dir.file("NORMAL.bam"))
                .status,
            0);
  EXPECT_EQ(testutil::check("bcftools query -i 'POS==" + std::to_string(kDel) + "' -f '%FILTER' " + dir.file("g.vcf.gz")),
            "PASS");
}

TEST_F(DozoRun, HeaderHoldsTheSomaticDefinitionsOnly) {
  ASSERT_EQ(call("h.vcf.gz", "-t 2").status, 0);
  ASSERT_EQ(call("h0.vcf.gz", "-t 2", "--phasing 0").status, 0);
  auto ids = [&](const std::string& out, const std::string& type) {
    std::set<std::string> v;
    for (const std::string& l : lines(testutil::check("zcat " + dir.file(out)))) {
      const std::string prefix = "##" + type + "=<ID=";
      if (l.compare(0, prefix.size(), prefix) == 0) v.insert(l.substr(prefix.size(), l.find(',') - prefix.size()));
    }
    return v;
  };
  const std::set<std::string> filters = {"PASS", "alt_allele_in_normal", "clustered_events", "germline_risk",
                                         "homologous_mapping_event", "multi_event_alt_allele_in_normal",
                                         "panel_of_normals", "str_contraction", "t_lod_fstar", "triallelic_site",
                                         "low_t_alt_frac"};
  EXPECT_EQ(ids("h.vcf.gz", "FILTER"), filters);
  const std::set<std::string> annotations = {"ALT_F1R2", "ALT_F2R1", "FOXOG", "QSS", "REF_F1R2", "REF_F2R1"};
  std::set<std::string> format = {"AD", "AF", "DP", "GQ", "GT", "PL"};
  format.insert(annotations.begin(), annotations.end());
  EXPECT_EQ(ids("h0.vcf.gz", "FORMAT"), format);
  format.insert({"PGT", "PID"});
  EXPECT_EQ(ids("h.vcf.gz", "FORMAT"), format);
  EXPECT_EQ(ids("h.vcf.gz", "INFO"), (std::set<std::string>{"DB", "ECNT", "HCNT", "MAX_ED", "MIN_ED", "NLOD", "PON",
                                                             "TLOD", "RPA", "RU", "STR"}));
  EXPECT_EQ(lines(testutil::check("bcftools query -l " + dir.file("h.vcf.gz"))),
            (std::vector<std::string>{"TUMOR", "NORMAL"}));
}

TEST_F(DozoRun, RecordsDoNotDependOnThreadsOrShards) {
  ASSERT_EQ(call("t1.vcf.gz", "-t 1").status, 0);
  const std::string one = records("t1.vcf.gz");
  ASSERT_FALSE(one.empty());
  // Regions worked by pool jobs, whether one shard feeds every thread or many shards share
  // them, are called exactly as one thread calls them: byte for byte the same records.
  for (const char* options : {"-t 8", "-t 2", "-t 8 --shard_param 1000", "-t 3 --shard_param 3000"}) {
    ASSERT_EQ(call("t.vcf.gz", options).status, 0) << options;
    EXPECT_EQ(records("t.vcf.gz"), one) << options;
  }
  // Small shards: a region at a shard edge is called by both neighbours, yet every record is
  // written once and in order.
  for (const char* shard : {"1000", "777/100"}) {
    ASSERT_EQ(call("s.vcf.gz", std::string("-t 8 --shard_param ") + shard).status, 0);
    testutil::check("tabix -f -p vcf " + dir.file("s.vcf.gz"));
    EXPECT_EQ(sites("s.vcf.gz"), sites("t1.vcf.gz")) << shard;
  }
}

// A shard that starts inside an active stretch cuts the stretch into the regions the undivided
// run cuts, whatever the shard size, the step and where --shard splits the genome: the record
// lines (headers, which name the command and the date, left out) are the undivided run's.
TEST_F(DozoRun, RecordsDoNotDependOnStepLayoutOrCuts) {
  const auto recordLines = [this](const std::vector<std::string>& outs) {
    std::string text;
    for (const std::string& out : outs) text += testutil::check("zcat " + dir.file(out) + " | grep -v '^#' || true");
    return text;
  };
  ASSERT_EQ(call("whole.vcf.gz", "-t 4").status, 0);
  const std::string whole = recordLines({"whole.vcf.gz"});
  ASSERT_FALSE(whole.empty());
  // Shard sizes whose edges fall inside active stretches (777 at 6993, next to a clustered
  // call at 7015), steps that do not divide them, and steps on their own.
  for (const char* layout : {"777", "20000/500", "313/71", "1000/97", "1000000/71"}) {
    ASSERT_EQ(call("layout.vcf.gz", std::string("-t 4 --shard_param ") + layout).status, 0) << layout;
    EXPECT_EQ(recordLines({"layout.vcf.gz"}), whole) << layout;
  }
  // --shard cuts, one inside the stretch at 6993, joined in genome order.
  const std::vector<std::string> cuts = {"chr1:1-6993", "chr1:6994-7060", "chr1:7061-60000,chr2,chrM"};
  std::vector<std::string> parts;
  for (size_t i = 0; i < cuts.size(); ++i) {
    parts.push_back("part" + std::to_string(i) + ".vcf.gz");
    // The samples named in another order (the same options) make parts of one split.
    const auto r = call(parts.back(), "-t 2 --shard " + cuts[i], "", kPair,
                        i == 1 ? "--normal_sample NORMAL --tumor_sample TUMOR" : "--tumor_sample TUMOR --normal_sample NORMAL");
    ASSERT_EQ(r.status, 0) << cuts[i] << "\n" << r.err;
  }
  EXPECT_EQ(recordLines(parts), whole);
  // A part records its regions and how it was made (every option as the run used it, a default
  // too, in the table's order), and ends its record with its seal.
  EXPECT_EQ(testutil::check("zcat " + dir.file(parts[1]) +
                            " | grep '^##driver_part=' | grep -o 'algo=[^;]*;options=[^;]*;' || true"),
            "algo=DOzoduduvodu;options=min_base_qual:10,pcr_indel_model:hostile,phasing:1,prune_factor:2,"
            "normal_sample:NORMAL,tumor_sample:TUMOR,min_init_tumor_lod:4,min_init_normal_lod:0.5,min_tumor_lod:6.3,"
            "min_normal_lod:2.2,min_dbsnp_normal_lod:5.5,tumor_contamination_frac:0,normal_contamination_frac:0;\n");
  EXPECT_EQ(testutil::check("zcat " + dir.file(parts[1]) + " | grep -c '^##driver_part=.*;body=[0-9a-f]\\{24\\}$' || true"),
            "1\n");
  // The shared VCF join of the parts is the undivided run.
  std::string partList;
  for (const std::string& p : parts) partList += " " + dir.file(p);
  const auto joined = testutil::run(kDriver + " --algo Haplotyper --merge " + dir.file("join.vcf.gz") + partList);
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_NE(joined.err.find("the parts cover chr1:1-60000,chr2:1-40000,chrM:1-16569"), std::string::npos) << joined.err;
  EXPECT_EQ(recordLines({"join.vcf.gz"}), whole);
  EXPECT_EQ(testutil::check("bcftools view -h " + dir.file("join.vcf.gz") + " | grep -c '^##driver_part' || true"), "0\n");

  // Joins that would not be the undivided run are refused, and nothing is written: a part made
  // with other options, a part of another caller among them, and a part missing.
  // A part made with a default spelled out is of the same split as one that left it out.
  ASSERT_EQ(call("lod63.vcf.gz", "-t 2 --shard " + cuts[2], "--min_tumor_lod 6.30").status, 0);
  const auto spelled = testutil::run(kDriver + " --algo Haplotyper --merge " + dir.file("join63.vcf.gz") + " " +
                                     dir.file(parts[0]) + " " + dir.file(parts[1]) + " " + dir.file("lod63.vcf.gz"));
  ASSERT_EQ(spelled.status, 0) << spelled.err;
  EXPECT_EQ(recordLines({"join63.vcf.gz"}), whole);
  ASSERT_EQ(call("lod.vcf.gz", "-t 2 --shard " + cuts[2], "--min_tumor_lod 8").status, 0);
  ASSERT_EQ(testutil::run(kDriver + " -t 2 -r " + kRef + kPair + " --shard " + cuts[0] + " --algo Haplotyper " +
                          dir.file("hap0.vcf.gz"))
                .status,
            0);
  const std::string out = dir.file("refused.vcf.gz");
  const std::string dozoJoin = kDriver + " --algo Haplotyper --merge " + out + " ";
  const struct {
    const char* what;
    std::string command;
    std::string message;
  } refused[] = {
      {"other options", dozoJoin + dir.file(parts[0]) + " " + dir.file(parts[1]) + " " + dir.file("lod.vcf.gz"),
       "Haplotyper: part " + dir.file("lod.vcf.gz") + " is not of the split of part " + dir.file(parts[0]) +
           ": they differ in --min_tumor_lod: 8 against 6.3"},
      // The joint caller's join does not take them, and says which join does.
      {"the joint caller's join", kDriver + " --algo GVCFtyper --merge " + out + " " + dir.file(parts[0]) + " " +
                                      dir.file(parts[1]) + " " + dir.file(parts[2]),
       "GVCFtyper: part " + dir.file(parts[0]) + " was made by DOzoduduvodu: parts of another algorithm; join them "
       "with --algo Haplotyper --merge"},
      {"a part of another caller", dozoJoin + dir.file("hap0.vcf.gz") + " " + dir.file(parts[1]) + " " + dir.file(parts[2]),
       "Haplotyper: part " + dir.file(parts[1]) + " is not of the split of part " + dir.file("hap0.vcf.gz") +
           ": it was made by DOzoduduvodu and the other by Haplotyper"},
      {"missing part", dozoJoin + dir.file(parts[0]) + " " + dir.file(parts[2]),
       "Haplotyper: chr1:6994-7060 is covered by no part"},
  };
  for (const auto& c : refused) {
    const auto r = testutil::run(c.command);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_NE(testutil::run("test -e " + out).status, 0) << c.what;
  }
}

// Thin copies of the pair: the reads over four groups of planted SNVs kept whole and next to
// none elsewhere, so that stretches without reads lie between the groups, at shard starts and
// ends, and over the whole of chr2 and chrM. The walker passes them over in one call unless an
// engine of the run steps through them: a Genotyper emitting every position beside the caller
// makes the stepped baseline. Shard and step edges fall inside the groups and between them.
TEST_F(DozoRun, PassingOverStretchesWithoutReadsKeepsTheRecords) {
  std::string inputs;
  for (const char* sample : {"tumor", "normal"}) {
    const std::string bam = dir.file(std::string("thin_") + sample + ".bam");
    testutil::check(kData + "/make_thin_bam.sh " + kData + "/onco/" + sample + ".bam " + bam +
                    " 5.0001 chr1:2301-2600 chr1:4301-4500 chr1:8501-9100 chr1:11401-11700");
    inputs += " -i " + bam;
  }
  const struct {
    std::string intervals;
    std::string options;  // the caller's
    std::vector<std::string> layouts;
  } cases[] = {
      {"", "", {"-t 1", "-t 8", "-t 1 --shard_param 2900/100", "-t 8 --shard_param 4400/200"}},
      {"--interval chr1:2401-8800,chr2:100-900", "", {"-t 1", "-t 3 --shard_param 2000/500"}},
      {"", "--resample_read_len 200", {"-t 1 --shard_param 2900/100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intervals + c.options);
    auto r = testutil::run(kDriver + " -t 4 " + c.intervals + " -r " + kRef + inputs + " --algo Genotyper --emit_mode all " +
                           dir.file("all.vcf.gz") + " --algo DOzoduduvodu --tumor_sample TUMOR --normal_sample NORMAL " +
                           c.options + " " + dir.file("stepped.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stepped = records("stepped.vcf.gz");
    EXPECT_FALSE(stepped.empty());
    for (const std::string& layout : c.layouts) {
      r = call("skipped.vcf.gz", layout + " " + c.intervals, c.options, inputs);
      ASSERT_EQ(r.status, 0) << layout << "\n" << r.err;
      EXPECT_EQ(records("skipped.vcf.gz"), stepped) << layout;
    }
  }
}

TEST_F(DozoRun, KnownSitesMarkDbsnpPanelAndCosmic) {
  ASSERT_EQ(call("plain.vcf.gz", "-t 2").status, 0);
  const std::vector<std::string> plain = sites("plain.vcf.gz", "-f PASS");
  ASSERT_GE(plain.size(), 3u);
  auto parts = [](const std::string& s) {
    std::vector<std::string> v;
    std::stringstream in(s);
    std::string f;
    while (std::getline(in, f, ':')) v.push_back(f);
    return v;
  };
  const auto a = parts(plain[0]), b = parts(plain[1]), c = parts(plain[2]);
  auto row = [](const std::vector<std::string>& s, const std::string& id, const std::string& alt) {
    return s[0] + "\t" + s[1] + "\t" + id + "\t" + s[2] + "\t" + alt + "\t.\t.\t.";
  };
  const std::string dbsnp = knownSites("dbsnp", {row(a, "rs1", "T," + a[3]), row(b, "rs2", b[3] == "A" ? "C" : "A")});
  const std::string pon1 = knownSites("pon1", {row(c, ".", c[3])});
  const std::string pon2 = knownSites("pon2", {row(a, ".", a[3])});
  ASSERT_EQ(call("known.vcf.gz", "-t 2", "--dbsnp " + dbsnp + " --pon " + pon1 + " --pon " + pon2).status, 0);
  const std::string q = testutil::check("bcftools query -f '%POS %ID %INFO/DB %FILTER\\n' " + dir.file("known.vcf.gz"));
  EXPECT_NE(q.find(a[1] + " rs1 1 panel_of_normals"), std::string::npos) << q;
  EXPECT_NE(q.find(b[1] + " . . "), std::string::npos) << "another ALT is no match\n" << q;
  EXPECT_NE(q.find(c[1] + " . . panel_of_normals"), std::string::npos) << "every panel file is read\n" << q;
  // In panel-of-normals detection mode no panel filter applies.
  ASSERT_EQ(call("detect.vcf.gz", "-t 2", "--pon " + pon1, " -i " + kTumor, "--detect_pon").status, 0);
  EXPECT_EQ(testutil::check("bcftools view -H -i 'FILTER~\"panel_of_normals\"' " + dir.file("detect.vcf.gz")), "");
  EXPECT_EQ(lines(testutil::check("bcftools query -l " + dir.file("detect.vcf.gz"))),
            (std::vector<std::string>{"TUMOR"}));
}

TEST_F(DozoRun, TumourOnlyCallsWithoutNormalValues) {
  ASSERT_EQ(call("to.vcf.gz", "-t 4", "", " -i " + kTumor, "--tumor_sample TUMOR").status, 0);
  EXPECT_EQ(lines(testutil::check("bcftools query -l " + dir.file("to.vcf.gz"))), (std::vector<std::string>{"TUMOR"}));
  const std::vector<std::string> nlod = lines(testutil::check("bcftools query -f '%NLOD\\n' " + dir.file("to.vcf.gz")));
  ASSERT_FALSE(nlod.empty());
  for (const std::string& v : nlod) EXPECT_EQ(v, "0");
  // Germline sites are no longer told apart from somatic ones.
  size_t germline = 0;
  const std::set<std::string> g = truth("truth_germline.txt");
  for (const std::string& s : sites("to.vcf.gz")) germline += g.count(s);
  EXPECT_GE(germline, 15u);
}

TEST_F(DozoRun, DebugRegionListsItsStepsWhole) {
  auto r = testutil::run("dbgloc='chr1:3380-3420,chr1:7400-7450#256' " + kDriver + " -t 8 -r " + kRef + kPair +
                         " --algo DOzoduduvodu --tumor_sample TUMOR --normal_sample NORMAL " + dir.file("d.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Every site listed after a region's "@" line belongs to that region: no other region's lines
  // come between.
  int regions = 0;
  long start = -1, end = -1;
  for (const std::string& l : lines(r.err)) {
    long s = 0, e = 0, p = 0;
    if (sscanf(l.c_str(), "@chr1:%ld-%ld", &s, &e) == 2) {
      start = s;
      end = e;
      ++regions;
    } else if (sscanf(l.c_str(), "Events at loc %ld", &p) == 1) {
      EXPECT_GE(p, start - 100) << l;
      EXPECT_LE(p, end + 100) << l;
    }
  }
  EXPECT_GE(regions, 2);
  EXPECT_NE(r.err.find("numPass 1 call_alt_idx 1"), std::string::npos);
}

// Reads split by --shard: the tumour in three parts and the normal in two. One normal part given
// without the other holds none of the normal's reads before 6001; a run reaching there would call
// without them, so it is refused as a missing tumour part is, and a run within the part's span
// reads it as it is.
TEST_F(DozoRun, AReadPartGivenAloneIsReadOnlyWithinItsSpan) {
  const auto split = [this](const std::string& input, const std::string& stem, const std::vector<std::string>& cuts) {
    std::string inputs;
    for (size_t k = 0; k < cuts.size(); ++k) {
      const std::string part = dir.file(stem + std::to_string(k) + ".bam");
      testutil::check(kDriver + " -t 2 -r " + kRef + " -i " + input + " --shard " + cuts[k] + " --algo ReadWriter " +
                      part + " 2>/dev/null");
      inputs += " -i " + part;
    }
    return inputs;
  };
  const std::string tumour = split(kTumor, "t", {"chr1:1-5000", "chr1:5001-60000", "chr2,chrM,NO_COOR"});
  split(kNormal, "n", {"chr1:1-6000", "chr1:6001-60000,chr2,chrM,NO_COOR"});
  const std::string normalPart = dir.file("n1.bam");
  const std::string missing = "Input file " + normalPart +
                              " is a part of a --shard split, holding chr1:6001-60000,chr2:1-40000,chrM:1-16569,"
                              "NO_COOR alone, and the run reaches ";
  const struct {
    const char* driverOptions;
    const char* beyond;  // empty: the run stays within the part
  } cases[] = {
      {"-t 2", "chr1:1-6000 beyond it: a part of the split is missing"},
      {"-t 2 --shard chr1:5001-7000", "chr1:5001-6000 beyond it"},
      {"-t 2 --interval chr1:1-6001", "chr1:1-6000 beyond it"},
      {"-t 2 --interval chr1:6001-60000", ""},
      {"-t 2 --shard chr1:6001-60000,chr2", ""},
  };
  for (const auto& c : cases) {
    const std::string out = "alone.vcf.gz";
    const auto r = call(out, c.driverOptions, "", tumour + " -i " + normalPart);
    if (*c.beyond) {
      EXPECT_EQ(r.status, 1) << c.driverOptions << "\n" << r.err;
      EXPECT_NE(r.err.find(missing + c.beyond), std::string::npos) << c.driverOptions << "\n" << r.err;
      EXPECT_EQ(testutil::run("test -e " + dir.file(out)).status, 1) << c.driverOptions;
    } else {
      EXPECT_EQ(r.status, 0) << c.driverOptions << "\n" << r.err;
      testutil::check("rm -f " + dir.file(out) + "*");
    }
  }
  // Both normal parts beside the tumour's make the whole normal: the calls of the single run.
  ASSERT_EQ(call("whole.vcf.gz", "-t 2").status, 0);
  ASSERT_EQ(call("parts.vcf.gz", "-t 2", "", tumour + " -i " + dir.file("n0.bam") + " -i " + normalPart).status, 0);
  EXPECT_EQ(sites("parts.vcf.gz"), sites("whole.vcf.gz"));
  EXPECT_FALSE(sites("whole.vcf.gz").empty());
}

TEST_F(DozoRun, BadInputsAndFailedWritesEndTheRun) {
  const std::string mismatched = dir.file("other.vcf");
  testutil::check("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=10>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\t"
                  "QUAL\\tFILTER\\tINFO\\n' > " + mismatched + " && bgzip " + mismatched + " && tabix -p vcf " +
                  mismatched + ".gz");
  struct Case {
    std::string extra;
    std::string message;
    int status;
  } const cases[] = {
      {"--dbsnp " + dir.file("none.vcf.gz"), "none.vcf.gz", 1},
      {"--dbsnp " + mismatched + ".gz", "DOzoduduvodu: Contigs in vcf " + mismatched + ".gz are not compatible", 1},
      // A missing file an option names is an option error, found at set-up like --dbsnp's.
      {"--cosmic " + dir.file("none.vcf.gz"), "none.vcf.gz", 1},
      {"--pon " + dir.file("none.vcf.gz"), "none.vcf.gz", 1},
      {"--kmer_sizes 10,x", "DOzoduduvodu: kmer size list 10,x", 1},
  };
  for (const Case& c : cases) {
    auto r = call("x.vcf.gz", "-t 2", c.extra);
    EXPECT_EQ(r.status, c.status) << c.extra << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.extra << "\n" << r.err;
  }
  const std::string full = dir.file("full.vcf");
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  // A full device fails while writing; a path that cannot be created stops the run at once.
  const std::pair<std::string, std::string> outs[] = {{"full.vcf", "DOzoduduvodu: failed to"},
                                                      {"missing/out.vcf", "DOzoduduvodu: cannot open file "}};
  for (const auto& [out, message] : outs) {
    auto r = call(out, "-t 2");
    EXPECT_NE(r.status, 0) << out;
    EXPECT_NE(r.err.find(message), std::string::npos) << out << "\n" << r.err;
  }
}
