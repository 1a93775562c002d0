// Scatter-gather through the real driver: the bundled sample split three ways (cuts inside
// active regions and across contigs), each part run with --shard, the parts joined, and every
// join compared with the single run (records by bcftools and samtools, tables byte for byte).
// Then the joins that must be refused, each with its message, exit status 1 and no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "readdata/partrecord.h"
#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/sample.bam";

const auto sh = &testutil::check;

// chr1:2321-2349 holds four nearby variants and chr2:3263-3265 two: both cuts fall inside an
// active region. The second shard crosses from chr1 into chr2; the last keeps the unmapped reads.
const std::vector<std::string> kShards = {"chr1:1-2328", "chr1:2329-60000,chr2:1-3264",
                                          "chr2:3265-40000,chrM:1-16569,NO_COOR"};

std::string fileExists(const std::string& path) { return testutil::run("test -e " + path).status == 0 ? "yes" : "no"; }

class ScatterGather : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    // The same reads under another sample name, for a second gVCF and for a part of another sample.
    sh("samtools view -H " + kBam + " | sed 's/SM:sample1/SM:other/' > " + file("other.sam") + " && samtools reheader " +
       file("other.sam") + " " + kBam + " > " + file("other.bam") + " && samtools index " + file("other.bam"));
    // The sample under a second name: a hard link of a copy (a link cannot cross file systems).
    sh("cp " + kBam + " " + file("copy.bam") + " && cp " + kBam + ".bai " + file("copy.bam.bai") + " && ln " +
       file("copy.bam") + " " + file("hl.bam") + " && cp " + kBam + ".bai " + file("hl.bam.bai"));
    // The reference with chr2 renamed, and the reads aligned to it.
    sh("sed 's/^>chr2/>chrB/' " + kRef + " > " + file("renamed.fa") + " && samtools faidx " + file("renamed.fa") +
       " && samtools view -H " + kBam + " | sed 's/SN:chr2/SN:chrB/' > " + file("renamed.sam") +
       " && samtools reheader " + file("renamed.sam") + " " + kBam + " > " + file("renamed.bam") +
       " && samtools index " + file("renamed.bam"));
  }
  static void TearDownTestSuite() { delete dir; }

  static std::string file(const std::string& name) { return dir->file(name); }

  // One run of `algo` over the whole input, and one per shard writing `<stem><k><suffix>`.
  static std::vector<std::string> scatter(const std::string& inputs, const std::string& algo, const std::string& stem,
                                          const std::string& suffix) {
    std::vector<std::string> parts;
    for (size_t k = 0; k < kShards.size(); ++k) {
      parts.push_back(file(stem + std::to_string(k + 1) + suffix));
      sh(kDriver + " " + inputs + " -t 3 --shard " + kShards[k] + " --algo " + algo + " " + parts.back() + " 2>/dev/null");
    }
    return parts;
  }
  static std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& p : parts) text += " " + p;
    return text;
  }

  static std::string joinedInputs(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& p : parts) text += " -i " + p;
    return text;
  }

  static testutil::TempDir* dir;
};

testutil::TempDir* ScatterGather::dir = nullptr;

TEST_F(ScatterGather, VariantCallerJoinsEqualTheSingleRun) {
  const std::string reads = "-r " + kRef + " -i " + kBam;
  const struct {
    const char* algo;  // with its options
    const char* joinAlgo;
    const char* suffix;
  } cases[] = {
      {"Haplotyper", "Haplotyper", ".vcf.gz"},
      {"Haplotyper", "Haplotyper", ".vcf"},
      {"Haplotyper --emit_mode gvcf", "Haplotyper", ".g.vcf.gz"},
      {"Haplotyper --emit_mode gvcf", "Haplotyper", ".g.vcf"},
      {"Genotyper --var_type both", "Genotyper", ".vcf.gz"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string stem = "vc" + std::to_string(++n) + "_";
    const std::string single = file(stem + "single" + c.suffix), join = file(stem + "join" + c.suffix);
    sh(kDriver + " " + reads + " -t 3 --algo " + c.algo + " " + single + " 2>/dev/null");
    const std::vector<std::string> parts = scatter(reads, c.algo, stem + "p", c.suffix);
    const testutil::RunResult r =
        testutil::run(kDriver + " -t 2 --algo " + c.joinAlgo + " --merge " + join + joined(parts));
    ASSERT_EQ(r.status, 0) << c.algo << c.suffix << "\n" << r.err;
    EXPECT_NE(r.err.find("the parts cover chr1:1-60000,chr2:1-40000,chrM:1-16569"), std::string::npos) << r.err;
    const std::string want = sh("bcftools view -H " + single);
    EXPECT_GT(want.size(), 0u);
    EXPECT_EQ(sh("bcftools view -H " + join), want) << c.algo << c.suffix;
    // The joined output is one whole run: the parts' records stay behind.
    EXPECT_EQ(sh("bcftools view -h " + join + " | grep -c '^##driver_part=' || true"), "0\n");
    EXPECT_EQ(sh("bcftools view -h " + parts[1] + " | grep '^##driver_part=' | grep -o ';regions=[^;]*'"),
              ";regions=chr1:2329-60000,chr2:1-3264\n");
  }
}

// A gVCF's reference blocks must not depend on where the run was cut: each part walks its own
// steps from its own start, so the stretches between active regions end elsewhere than in the
// single run. Chr1 is cut into parts of 500 bases twice (cuts at every 500 and at every
// 500 + 330 up to 50 kb) and each join compared with the single run.
TEST_F(ScatterGather, GvcfJoinsEqualTheSingleRunWhereverTheCutFalls) {
  const std::string run = kDriver + " -r " + kRef + " -i " + kBam + " -t 2 ";
  const std::string algo = " --algo Haplotyper --emit_mode gvcf ";
  const std::string single = file("sweep_single.g.vcf");
  sh(run + "--interval chr1" + algo + single + " 2>/dev/null");
  const std::string want = sh("bcftools view -H " + single);
  EXPECT_GT(want.size(), 0u);
  for (const uint32_t offset : {500u, 330u}) {
    const std::string stem = "sweep" + std::to_string(offset) + "_";
    std::string parts;
    uint32_t from = 1;
    for (uint32_t cut = offset; from <= 60000; cut += 500) {
      const uint32_t to = cut <= 50000 ? cut : 60000;
      const std::string part = file(stem + std::to_string(from) + ".g.vcf");
      sh(run + "--interval chr1 --shard chr1:" + std::to_string(from) + "-" + std::to_string(to) + algo + part +
         " 2>/dev/null");
      parts += " " + part;
      from = to + 1;
    }
    const std::string join = file(stem + "join.g.vcf");
    sh(kDriver + " -t 2 --algo Haplotyper --merge " + join + parts + " 2>/dev/null");
    EXPECT_EQ(sh("bcftools view -H " + join), want) << "cuts at " << offset << " + 500k";
    // Over a hundred parts under an open-file limit of 24: the same bytes, and the same index
    // past its head (which names the file and the second it was written).
    const std::string limited = file(stem + "limited.g.vcf");
    sh("prlimit --nofile=24:24 " + kDriver + " -t 2 --algo Haplotyper --merge " + limited + parts + " 2>/dev/null");
    EXPECT_EQ(testutil::readFile(limited), testutil::readFile(join)) << "cuts at " << offset << " + 500k";
    const auto body = [](const std::string& idx) { return idx.substr(std::min(idx.find("DICT:"), idx.size())); };
    EXPECT_EQ(body(testutil::readFile(limited + ".idx")), body(testutil::readFile(join + ".idx"))) << offset;
  }
}

TEST_F(ScatterGather, JointCallingJoinEqualsTheSingleRun) {
  const std::string a = file("jc_a.g.vcf.gz"), b = file("jc_b.g.vcf.gz");
  sh(kDriver + " -r " + kRef + " -i " + kBam + " -t 3 --algo Haplotyper --emit_mode gvcf " + a + " 2>/dev/null");
  sh(kDriver + " -r " + kRef + " -i " + file("other.bam") + " -t 3 --algo Haplotyper --emit_mode gvcf " + b +
     " 2>/dev/null");
  for (const char* suffix : {".vcf.gz", ".vcf"}) {
    const std::string single = file(std::string("jc_single") + suffix), join = file(std::string("jc_join") + suffix);
    sh(kDriver + " -r " + kRef + " -t 3 --algo GVCFtyper -v " + a + " -v " + b + " " + single + " 2>/dev/null");
    const std::vector<std::string> parts =
        scatter("-r " + kRef, "GVCFtyper -v " + a + " -v " + b, "jc_p", suffix);
    sh(kDriver + " -t 2 --algo GVCFtyper --merge " + join + joined(parts) + " 2>/dev/null");
    EXPECT_EQ(sh("bcftools view -H " + join), sh("bcftools view -H " + single)) << suffix;
  }
}

TEST_F(ScatterGather, ReadProcessingJoinsEqualTheSingleRun) {
  const std::string reads = "-r " + kRef + " -i " + kBam;
  // QualCal: the joined table is the single run's, byte for byte.
  sh(kDriver + " " + reads + " -t 3 --algo QualCal " + file("qc_single.table") + " 2>/dev/null");
  const std::vector<std::string> qc = scatter(reads, "QualCal", "qc_p", ".part");
  sh(kDriver + " -t 2 --algo QualCal --merge " + file("qc_join.table") + joined(qc) + " 2>/dev/null");
  EXPECT_EQ(testutil::readFile(file("qc_join.table")), testutil::readFile(file("qc_single.table")));

  // LocusCollector and Dedup per shard, every Dedup run with all the score files.
  sh(kDriver + " " + reads + " -t 3 --algo LocusCollector --fun score_info " + file("score.gz") + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --algo Dedup --score_info " + file("score.gz") + " --metrics " +
     file("dd_single.metrics") + " " + file("dd_single.bam") + " 2>/dev/null");
  const std::vector<std::string> scores = scatter(reads, "LocusCollector --fun score_info", "sc_p", ".gz");
  std::string scoreArgs;
  for (const std::string& s : scores) scoreArgs += " --score_info " + s;
  std::vector<std::string> bams, metrics;
  for (size_t k = 0; k < kShards.size(); ++k) {
    const std::string stem = file("dd_p" + std::to_string(k + 1));
    bams.push_back(stem + ".bam");
    metrics.push_back(stem + ".metrics");
    sh(kDriver + " " + reads + " -t 3 --shard " + kShards[k] + " --algo Dedup" + scoreArgs + " --metrics " +
       metrics.back() + " " + bams.back() + " 2>/dev/null");
  }
  sh(kDriver + " -t 2 --algo Dedup --merge " + file("dd_join.metrics") + joined(metrics) + " 2>/dev/null");
  EXPECT_EQ(testutil::readFile(file("dd_join.metrics")), testutil::readFile(file("dd_single.metrics")));
  std::string inputs;
  for (const std::string& b : bams) inputs += " -i " + b;
  sh(kDriver + " -r " + kRef + inputs + " -t 3 --algo ReadWriter " + file("dd_join.bam") + " 2>/dev/null");
  const std::string flagged = sh("samtools view " + file("dd_single.bam"));
  EXPECT_NE(flagged.find("\t1"), std::string::npos);
  EXPECT_EQ(sh("samtools view " + file("dd_join.bam")), flagged);

  // ReadWriter parts read together, the unmapped reads kept by the last shard's NO_COOR.
  sh(kDriver + " " + reads + " -t 3 --algo ReadWriter " + file("rw_single.bam") + " 2>/dev/null");
  const std::vector<std::string> rw = scatter(reads, "ReadWriter", "rw_p", ".bam");
  sh(kDriver + " -r " + kRef + " -i " + rw[0] + " -i " + rw[1] + " -i " + rw[2] + " -t 3 --algo ReadWriter " +
     file("rw_join.bam") + " 2>/dev/null");
  EXPECT_EQ(sh("samtools view " + file("rw_join.bam")), sh("samtools view " + file("rw_single.bam")));
}

// A read part names its regions and the scope of its split in its record, one @CO line that
// samtools reads as any other; a single run and a join of parts carry none, and a part read
// alone is an ordinary input.
TEST_F(ScatterGather, ReadPartsRecordTheirRegionsInTheirHeader) {
  const std::string reads = "-r " + kRef + " -i " + kBam;
  const std::vector<std::string> rw = scatter(reads, "ReadWriter", "rec_p", ".bam");
  const std::string record = "grep '^@CO\tdriver_part=' | grep -o ';scope=[^;]*;shards=[^;]*;regions=[^;]*'";
  const struct {
    size_t part;
    const char* line;
  } cases[] = {
      {0, ";scope=reference,*;shards=chr1:1-2328;regions=chr1:1-2328\n"},
      {1, ";scope=reference,*;shards=chr1:2329-60000,chr2:1-3264;regions=chr1:2329-60000,chr2:1-3264\n"},
      {2, ";scope=reference,*;shards=chr2:3265-40000,chrM:1-16569;regions=chr2:3265-40000,chrM:1-16569,*\n"},
  };
  for (const auto& c : cases) {
    sh("samtools quickcheck " + rw[c.part]);
    EXPECT_EQ(sh("samtools view -H " + rw[c.part] + " | " + record), c.line) << rw[c.part];
  }
  // The reference by its contigs' MD5s, as samtools computes them for @SQ M5.
  const std::string md5 = sh("samtools dict " + kRef + " | grep -o 'SN:chr2.*M5:[0-9a-f]*' | grep -o '[0-9a-f]*$'");
  EXPECT_NE(sh("samtools view -H " + rw[2] + " | grep '^@CO\tdriver_part='").find("chr2:40000:" + md5.substr(0, 32)),
            std::string::npos);
  // A CRAM part carries the same line.
  const std::string cram = file("rec_p.cram");
  sh(kDriver + " " + reads + " -t 2 --shard chrM --algo ReadWriter " + cram + " 2>/dev/null");
  sh("samtools quickcheck " + cram);
  EXPECT_EQ(sh("samtools view -H --reference " + kRef + " " + cram + " | " + record),
            ";scope=reference,*;shards=chrM:1-16569;regions=chrM:1-16569\n");

  // Under --interval the scope is the intervals, and the unmapped reads only when they are named.
  const std::string scoped = file("rec_scoped.bam");
  sh(kDriver + " " + reads + " -t 2 --interval chr1:101-5000,chr2 --shard chr1:1-2000 --algo ReadWriter " + scoped +
     " 2>/dev/null");
  EXPECT_EQ(sh("samtools view -H " + scoped + " | " + record),
            ";scope=chr1:101-5000,chr2:1-40000;shards=chr1:1-2000;regions=chr1:101-2000\n");

  const std::string single = file("rec_single.bam"), join = file("rec_join.bam"), alone = file("rec_alone.bam");
  sh(kDriver + " " + reads + " -t 3 --algo ReadWriter " + single + " 2>/dev/null");
  sh(kDriver + " -r " + kRef + joinedInputs(rw) + " -t 3 --algo ReadWriter " + join + " 2>/dev/null");
  // A part alone is read within its span: whatever starts there, as the part holds it.
  sh(kDriver + " -r " + kRef + " -i " + rw[1] + " -t 3 --interval " + kShards[1] + " --algo ReadWriter " + alone +
     " 2>/dev/null");
  for (const std::string& path : {single, join, alone}) {
    EXPECT_EQ(testutil::run("samtools view -H " + path + " | grep -c driver_part").out, "0\n") << path;
  }
  EXPECT_EQ(sh("samtools view " + join), sh("samtools view " + single));
  EXPECT_EQ(sh("samtools view " + alone), sh("samtools view " + rw[1]));
}

// A split of the --interval regions joins to the single run of those regions; the same parts
// made without --interval are a split of the whole reference and miss the rest of it.
TEST_F(ScatterGather, ASplitOfIntervalsJoinsToTheIntervalRun) {
  const std::string reads = "-r " + kRef + " -i " + kBam;
  const std::string region = "chr1:1-30000,chr2:1001-9000";
  const std::vector<std::string> shards = {"chr1:1-2328", "chr1:2329-60000,chr2"};
  const std::string single = file("iv_single.vcf.gz"), join = file("iv_join.vcf.gz");
  sh(kDriver + " " + reads + " -t 3 --interval " + region + " --algo Haplotyper " + single + " 2>/dev/null");
  std::string scoped, unscoped;
  for (size_t k = 0; k < shards.size(); ++k) {
    const std::string a = file("iv_p" + std::to_string(k) + ".vcf.gz"), b = file("iv_q" + std::to_string(k) + ".vcf.gz");
    sh(kDriver + " " + reads + " -t 3 --interval " + region + " --shard " + shards[k] + " --algo Haplotyper " + a +
       " 2>/dev/null");
    sh(kDriver + " " + reads + " -t 3 --shard " + shards[k] + " --algo Haplotyper " + b + " 2>/dev/null");
    scoped += " " + a;
    unscoped += " " + b;
  }
  testutil::RunResult r = testutil::run(kDriver + " --algo Haplotyper --merge " + join + scoped);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the parts cover chr1:1-30000,chr2:1001-9000"), std::string::npos) << r.err;
  const std::string want = sh("bcftools view -H " + single);
  EXPECT_GT(want.size(), 0u);
  EXPECT_EQ(sh("bcftools view -H " + join), want);
  EXPECT_EQ(sh("bcftools view -h " + join + " | grep -c '^##driver_part' || true"), "0\n");
  EXPECT_EQ(sh("bcftools view -h " + file("iv_p1.vcf.gz") + " | grep '^##driver_part=' | grep -o ';scope=.*;regions=[^;]*'"),
            ";scope=chr1:1-30000,chr2:1001-9000;shards=chr1:2329-60000,chr2:1-40000;regions=chr1:2329-30000,chr2:1001-9000\n");
  r = testutil::run(kDriver + " --algo Haplotyper --merge " + file("iv_refused.vcf.gz") + unscoped);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("chrM:1-16569 is covered by no part: a part of the split is missing"), std::string::npos) << r.err;

  // The same for a QualCal table and Dedup metrics: the join is the --interval run's, byte for byte.
  sh(kDriver + " " + reads + " -t 3 --algo LocusCollector --fun score_info " + file("iv_score.gz") + " 2>/dev/null");
  const struct {
    std::string algo;  // with its options; the output (and for Dedup the reads after it) follows
    std::string stem;
    const char* suffix;
  } tables[] = {
      {"QualCal", file("iv_qc"), ".table"},
      {"Dedup --score_info " + file("iv_score.gz") + " --metrics", file("iv_dd"), ".metrics"},
  };
  for (const auto& t : tables) {
    const std::string joinAlgo = t.algo.substr(0, t.algo.find(' '));
    const std::string& stem = t.stem;
    auto run = [&](const std::string& options, const std::string& out) {
      sh(kDriver + " " + reads + " -t 3 " + options + " --algo " + t.algo + " " + out +
         (joinAlgo == "Dedup" ? " " + out + ".bam" : "") + " 2>/dev/null");
    };
    run("--interval " + region, stem + "_single" + t.suffix);
    std::string parts;
    for (size_t k = 0; k < shards.size(); ++k) {
      parts += " " + stem + "_p" + std::to_string(k) + t.suffix;
      run("--interval " + region + " --shard " + shards[k], stem + "_p" + std::to_string(k) + t.suffix);
    }
    r = testutil::run(kDriver + " --algo " + joinAlgo + " --merge " + stem + "_join" + t.suffix + parts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the parts cover chr1:1-30000,chr2:1001-9000"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::readFile(stem + "_join" + t.suffix), testutil::readFile(stem + "_single" + t.suffix)) << joinAlgo;
  }
}

// Interleaved parts: one holds chr1:1-20000 and chr1:40001-60000, the other the stretch between
// and the other contigs. Given in either order, the VCF, gVCF and joint-calling joins are the
// single run, byte for byte alike: records merged by position, blocks joined across every edge.
TEST_F(ScatterGather, InterleavedPartsJoinInAnyOrder) {
  const std::vector<std::string> shards = {"chr1:1-20000,chr1:40001-60000", "chr1:20001-40000,chr2,chrM,NO_COOR"};
  const std::string gvcf = file("il_gvcf_single.g.vcf.gz");
  const struct {
    const char* stem;
    std::string inputs;
    std::string algo;  // with its options
    const char* joinAlgo;
  } cases[] = {
      {"il_vcf", "-r " + kRef + " -i " + kBam, "Haplotyper", "Haplotyper"},
      {"il_gvcf", "-r " + kRef + " -i " + kBam, "Haplotyper --emit_mode gvcf", "Haplotyper"},
      {"il_joint", "-r " + kRef, "GVCFtyper -v " + gvcf, "GVCFtyper"},
  };
  for (const auto& c : cases) {
    const std::string stem = file(c.stem);
    const std::string single = stem + "_single" + (c.stem == std::string("il_gvcf") ? ".g.vcf.gz" : ".vcf.gz");
    sh(kDriver + " " + c.inputs + " -t 3 --algo " + c.algo + " " + single + " 2>/dev/null");
    const std::string a = stem + "_a.vcf.gz", b = stem + "_b.vcf.gz";
    sh(kDriver + " " + c.inputs + " -t 3 --shard " + shards[0] + " --algo " + c.algo + " " + a + " 2>/dev/null");
    sh(kDriver + " " + c.inputs + " -t 3 --shard " + shards[1] + " --algo " + c.algo + " " + b + " 2>/dev/null");
    const std::string want = sh("bcftools view -H " + single);
    EXPECT_GT(want.size(), 0u);
    const std::string ab = stem + "_ab.vcf.gz", ba = stem + "_ba.vcf.gz";
    for (const auto& [join, parts] : {std::make_pair(ab, a + " " + b), std::make_pair(ba, b + " " + a)}) {
      const testutil::RunResult r = testutil::run(kDriver + " -t 2 --algo " + c.joinAlgo + " --merge " + join + " " + parts);
      ASSERT_EQ(r.status, 0) << c.stem << " " << parts << "\n" << r.err;
      EXPECT_EQ(sh("bcftools view -H " + join), want) << c.stem << " " << parts;
    }
    EXPECT_EQ(testutil::readFile(ab), testutil::readFile(ba)) << c.stem;
    EXPECT_EQ(testutil::readFile(ab + ".tbi"), testutil::readFile(ba + ".tbi")) << c.stem;
  }
}

// Parts make one output whatever order they are given in. Read parts of two splits (the sample,
// and a twin of it under other read-group IDs, whose every read ties with its twin on every sort
// key) read together interleaved in any way give the same records and header, only the run's own
// command line differing; VCF parts joined in any order give the same bytes and .tbi. Parts made
// over the read parts of a split, given to each part in another order, hold the same records and
// join to the run over them.
TEST_F(ScatterGather, PartsGivenInAnyOrderMakeOneOutput) {
  const std::string reads = "-r " + kRef + " -i " + kBam;
  const std::string twin = file("ord_twin.bam");
  sh("samtools view -h " + kBam + " | sed 's/\\(\tID:\\|\tRG:Z:\\)rg\\([12]\\)/\\1twin\\2/' | samtools view -b -o " +
     twin + " - && samtools index " + twin);
  ASSERT_EQ(sh("samtools view -H " + twin + " | grep -c 'ID:twin'"), "2\n");
  const std::vector<std::string> a = scatter(reads, "ReadWriter", "ord_a", ".bam");
  const std::vector<std::string> b = scatter("-r " + kRef + " -i " + twin, "ReadWriter", "ord_b", ".bam");
  const std::vector<std::vector<std::string>> orders = {
      {b[0], a[0], a[1], b[1], a[2], b[2]},
      {b[2], a[0], a[1], b[1], a[2], b[0]},
      {a[0], b[0], a[1], b[1], a[2], b[2]},
      {a[2], a[1], a[0], b[2], b[1], b[0]},
  };
  std::string wantRecords, wantHeader;
  for (size_t k = 0; k < orders.size(); ++k) {
    const std::string out = file("ord_out" + std::to_string(k) + ".bam");
    const testutil::RunResult r = testutil::run(kDriver + " -r " + kRef + joinedInputs(orders[k]) + " -t 3 --algo ReadWriter " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string records = sh("samtools view " + out);
    const std::string header = sh("samtools view -H --no-PG " + out + " | sed 's/\tCL:.*ord_out.*//'");
    if (k == 0) {
      wantRecords = records;
      wantHeader = header;
      EXPECT_EQ(sh("samtools view -c " + out), std::to_string(2 * std::stoul(sh("samtools view -c " + kBam))) + "\n");
      continue;
    }
    EXPECT_EQ(records, wantRecords) << joinedInputs(orders[k]);
    EXPECT_EQ(header, wantHeader) << joinedInputs(orders[k]);
  }

  const std::vector<std::string> p = scatter(reads, "Haplotyper", "ord_p", ".vcf.gz");
  std::string wantVcf, wantIndex;
  for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
    const std::string out = file("ord_join.vcf.gz");
    std::string parts;
    for (size_t k : order) parts += " " + p[k];
    sh("rm -f " + out + "* && " + kDriver + " -t 2 --algo Haplotyper --merge " + out + parts + " 2>/dev/null");
    EXPECT_EQ(sh("tabix -l " + out), "chr1\nchr2\nchrM\n") << parts;
    if (wantVcf.empty()) {
      wantVcf = testutil::readFile(out);
      wantIndex = testutil::readFile(out + ".tbi");
      continue;
    }
    EXPECT_EQ(testutil::readFile(out), wantVcf) << parts;
    EXPECT_EQ(testutil::readFile(out + ".tbi"), wantIndex) << parts;
  }

  // Called from the read parts of the split, given to each part in its own order.
  const std::string single = file("ord_hsingle.vcf.gz"), join = file("ord_hjoin.vcf.gz");
  const std::string h1 = file("ord_h1.vcf.gz"), h2 = file("ord_h2.vcf.gz");
  sh(kDriver + " -r " + kRef + joinedInputs(a) + " -t 3 --algo Haplotyper " + single + " 2>/dev/null");
  sh(kDriver + " -r " + kRef + joinedInputs({a[0], a[1], a[2]}) + " -t 3 --shard chr1 --algo Haplotyper " + h1 +
     " 2>/dev/null");
  sh(kDriver + " -r " + kRef + joinedInputs({a[2], a[0], a[1]}) + " -t 3 --shard chr2,chrM,NO_COOR --algo Haplotyper " +
     h2 + " 2>/dev/null");
  const testutil::RunResult r = testutil::run(kDriver + " -t 2 --algo Haplotyper --merge " + join + " " + h2 + " " + h1);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want = sh("bcftools view -H " + single);
  EXPECT_GT(want.size(), 0u);
  EXPECT_EQ(sh("bcftools view -H " + join), want);
}

// Parts of an older record version may have been cut or filled by other rules: every kind of
// join refuses them, naming the version and that they must be made again.
TEST_F(ScatterGather, PartsOfAnOlderRecordVersionAreRefused) {
  const std::string reads = "-r " + kRef + " -i " + kBam;
  const std::string current = "v=" + std::to_string(partrecord::kRecordVersion) + ";";
  const std::string previous = "v=" + std::to_string(partrecord::kRecordVersion - 1) + ";";
  const std::string cause = "written by an older build (part record version " +
                            std::to_string(partrecord::kRecordVersion - 1) + ", where this build writes version " +
                            std::to_string(partrecord::kRecordVersion) + ")";
  const std::vector<std::string> p = scatter(reads, "Haplotyper", "old_p", ".vcf");
  const std::vector<std::string> rw = scatter(reads, "ReadWriter", "old_rw", ".bam");
  const std::string oldVcf = file("old_p2_edited.vcf"), oldBam = file("old_rw2_edited.bam");
  sh("sed 's/^##driver_part=" + current + "/##driver_part=" + previous + "/' " + p[1] + " > " + oldVcf);
  sh("samtools view -H " + rw[1] + " | sed 's/^\\(@CO\tdriver_part=\\)" + current + "/\\1" + previous + "/' > " +
     file("old_rw2.sam") + " && samtools reheader " + file("old_rw2.sam") + " " + rw[1] + " > " + oldBam +
     " && samtools index " + oldBam);
  const struct {
    const char* what;
    std::string command;
    std::string message;
  } cases[] = {
      {"a VCF part", kDriver + " --algo Haplotyper --merge " + file("old_join.vcf") + " " + p[0] + " " + oldVcf + " " + p[2],
       "Haplotyper: part " + oldVcf + " was " + cause},
      {"a read part", kDriver + " -r " + kRef + " -i " + rw[0] + " -i " + oldBam + " -i " + rw[2] +
                          " --algo ReadWriter " + file("old_join.bam"),
       "Input file " + oldBam + " is a part " + cause},
  };
  for (const auto& c : cases) {
    const testutil::RunResult r = testutil::run(c.command);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("make the part again with this build"), std::string::npos) << c.what << "\n" << r.err;
  }
  EXPECT_EQ(fileExists(file("old_join.vcf")), "no");
  EXPECT_EQ(fileExists(file("old_join.bam")), "no");
}

// A join takes more parts than the process may hold open files: 36 compressed gVCF parts, each
// holding a stretch of chr1's first half and one of its second half (so each part is read, left
// and taken up again), joined under an open-file limit of 24 give the bytes of the join without
// one, and the records of the single run.
TEST_F(ScatterGather, AJoinTakesMorePartsThanTheOpenFileLimit) {
  const std::string run = kDriver + " -r " + kRef + " -i " + kBam + " -t 1 --interval chr1 ";
  const std::string algo = " --algo Haplotyper --emit_mode gvcf ";
  const std::string single = file("many_single.g.vcf.gz");
  sh(run + algo + single + " 2>/dev/null");
  constexpr int kParts = 36, kStretch = 800, kHalf = kParts * kStretch;
  std::string parts;
  for (int k = 0; k < kParts; ++k) {
    const int a = k * kStretch + 1, b = kHalf + a, bEnd = k + 1 == kParts ? 60000 : b + kStretch - 1;
    const std::string part = file("many_p" + std::to_string(k) + ".g.vcf.gz");
    sh(run + "--shard chr1:" + std::to_string(a) + "-" + std::to_string(a + kStretch - 1) + ",chr1:" +
       std::to_string(b) + "-" + std::to_string(bEnd) + algo + part + " 2>/dev/null");
    parts += " " + part;
  }
  const std::string join = file("many_join.g.vcf.gz"), limited = file("many_limited.g.vcf.gz");
  sh(kDriver + " -t 2 --algo Haplotyper --merge " + join + parts + " 2>/dev/null");
  const testutil::RunResult r =
      testutil::run("prlimit --nofile=24:24 " + kDriver + " -t 2 --algo Haplotyper --merge " + limited + parts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools view -H " + join), sh("bcftools view -H " + single));
  EXPECT_EQ(testutil::readFile(limited), testutil::readFile(join));
  EXPECT_EQ(testutil::readFile(limited + ".tbi"), testutil::readFile(join + ".tbi"));

  // Under a limit too low for even one part and its index beside what the run holds itself, the
  // refusal names the part, the limit and how to raise it, and nothing is written: the two
  // highest limits that do not take the join, found from above, since what the run holds itself
  // is not counted here.
  const std::string low = file("many_low.g.vcf.gz");
  const auto joinUnder = [&](int limit) {
    return testutil::run("prlimit --nofile=" + std::to_string(limit) + ":" + std::to_string(limit) + " " + kDriver +
                         " -t 1 --algo Haplotyper --merge " + low + parts);
  };
  int fails = 12;
  while (fails > 4 && joinUnder(fails).status == 0) --fails;
  sh("rm -f " + low + " " + low + ".tbi");
  for (int limit : {fails, fails - 1}) {
    const testutil::RunResult refused = joinUnder(limit);
    EXPECT_EQ(refused.status, 1) << limit << "\n" << refused.err;
    const std::string words[] = {"many_p", "open-file limit of " + std::to_string(limit), "ulimit -n"};
    for (const std::string& w : words) {
      EXPECT_NE(refused.err.find(w), std::string::npos) << limit << " lacks " << w << "\n" << refused.err;
    }
    EXPECT_EQ(fileExists(low), "no") << limit;
  }
}

// A part whose body was changed after it was written (its index no longer matches it) never
// brings its internal "#FGQB" lines into the join's output: the join takes its records from the
// lines themselves, and a line that is neither a record nor where a boundary line belongs stops it.
TEST_F(ScatterGather, AJoinNeverWritesBoundaryLines) {
  const std::vector<std::string> p =
      scatter("-r " + kRef + " -i " + kBam, "Haplotyper --emit_mode gvcf", "leak_p", ".g.vcf.gz");
  const struct {
    const char* what;
    const char* edit;  // awk program over the middle part
  } cases[] = {
      {"a record made longer", "!/^#/ && !done { $9 = $9 \":XX\"; $10 = $10 \":1\"; done = 1 } 1"},
      {"a record made shorter", "!/^#/ && !done { $9 = \"GT\"; $10 = \"0/0\"; done = 1 } 1"},
      {"a boundary line among the records", "{ print } /^#FGQB/ && !line { line = $0 } !/^#/ && ++n == 3 { print line }"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // With the part's own index, now stale, and with one that tabix made for the changed file.
    for (const std::string index : {"cp ", "tabix -f -p vcf "}) {
      const std::string part = file("leak_edit" + std::to_string(++n) + ".g.vcf.gz");
      const std::string join = file("leak_join" + std::to_string(n) + ".g.vcf.gz");
      sh("bgzip -dc " + p[1] + " | awk -F '\t' -v OFS='\t' '" + std::string(c.edit) + "' | bgzip > " + part + " && " +
         index + (index == "cp " ? p[1] + ".tbi " + part + ".tbi" : part));
      const testutil::RunResult r =
          testutil::run(kDriver + " --algo Haplotyper --merge " + join + " " + p[0] + " " + part + " " + p[2]);
      if (r.status == 0) {
        EXPECT_EQ(sh("bgzip -dc " + join + " | grep -c '^#FGQB' || true"), "0\n") << c.what << ", " << index;
        EXPECT_EQ(testutil::run("bcftools view -H " + join + " > /dev/null").status, 0) << c.what << ", " << index;
      } else {
        EXPECT_NE(r.err.find(part), std::string::npos) << c.what << ", " << index << "\n" << r.err;
        EXPECT_EQ(fileExists(join), "no") << c.what << ", " << index;
      }
    }
  }
}

// Two --interval regions, the first cut inside the active region of the deletion at chr1:23223:
// the second part repeats every record the first wrote there and has none of its own in the
// second region. Its join is the interval run's, as VCF and as gVCF.
TEST_F(ScatterGather, ATwoRegionSplitCutAtAnIndelJoins) {
  const std::string run = kDriver + " -r " + kRef + " -i " + kBam + " -t 2 --interval chr1:23170-23270,chr1:30000-30050 ";
  int n = 0;
  for (const char* mode : {"", " --emit_mode gvcf"}) {
    for (const uint32_t cut : {23222u, 23226u}) {
      const std::string stem = file("indel" + std::to_string(++n) + "_");
      const std::string single = stem + "single.vcf.gz", join = stem + "join.vcf.gz";
      sh(run + "--algo Haplotyper" + mode + " " + single + " 2>/dev/null");
      sh(run + "--shard chr1:1-" + std::to_string(cut) + " --algo Haplotyper" + mode + " " + stem + "a.vcf.gz 2>/dev/null");
      sh(run + "--shard chr1:" + std::to_string(cut + 1) + "-60000,chr2,chrM --algo Haplotyper" + mode + " " + stem +
         "b.vcf.gz 2>/dev/null");
      const testutil::RunResult r =
          testutil::run(kDriver + " --algo Haplotyper --merge " + join + " " + stem + "a.vcf.gz " + stem + "b.vcf.gz");
      ASSERT_EQ(r.status, 0) << mode << " cut " << cut << "\n" << r.err;
      const std::string want = sh("bcftools view -H " + single);
      EXPECT_NE(want.find("\t23223\t"), std::string::npos);
      EXPECT_EQ(sh("bcftools view -H " + join), want) << mode << " cut " << cut;
    }
  }
}

TEST_F(ScatterGather, JoinsOfPartsThatAreNotOneRunAreRefused) {
  const std::string reads = "-r " + kRef + " -i " + kBam;
  const std::vector<std::string> p = scatter(reads, "Haplotyper", "mis_p", ".vcf.gz");
  const std::vector<std::string> g = scatter(reads, "Haplotyper --emit_mode gvcf", "mis_g", ".g.vcf.gz");
  const std::string wide = file("mis_wide.vcf.gz"), sample = file("mis_sample.vcf.gz"), other = file("mis_ref.vcf.gz");
  sh(kDriver + " " + reads + " -t 3 --shard chr1:1-3000 --algo Haplotyper " + wide + " 2>/dev/null");
  sh(kDriver + " -r " + kRef + " -i " + file("other.bam") + " -t 3 --shard " + kShards[2] + " --algo Haplotyper " +
     sample + " 2>/dev/null");
  sh(kDriver + " -r " + file("renamed.fa") + " -i " + file("renamed.bam") + " -t 3 --shard chrB:3265-40000,chrM" +
     " --algo Haplotyper " + other + " 2>/dev/null");
  // Whole contigs left out of a split; parts made with other options, by another algorithm or
  // for another scope; a complete output among parts.
  const std::string chr1 = file("mis_chr1.vcf.gz"), chrM = file("mis_chrM.vcf.gz"), conf = file("mis_conf.vcf.gz"),
                    geno = file("mis_geno.vcf.gz"), scoped = file("mis_scoped.vcf.gz"), whole = file("mis_whole.vcf.gz"),
                    wholeG = file("mis_whole.g.vcf.gz");
  sh(kDriver + " " + reads + " -t 3 --shard chr1 --algo Haplotyper " + chr1 + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --shard chrM,NO_COOR --algo Haplotyper " + chrM + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --shard " + kShards[2] + " --algo Haplotyper --call_conf 10 " + conf + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --shard " + kShards[2] + " --algo Genotyper " + geno + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --interval chr2:3265-40000,chrM --shard " + kShards[2] + " --algo Haplotyper " +
     scoped + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --algo Haplotyper " + whole + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --algo Haplotyper --emit_mode gvcf " + wholeG + " 2>/dev/null");
  const std::vector<std::string> qc = scatter(reads, "QualCal", "mis_qc", ".part");
  // QualCal and Dedup parts that leave chr2 out, of another scope, or made with other options.
  const std::string qcChr1 = file("mis_qcchr1.part"), qcChrM = file("mis_qcchrm.part"), qcScoped = file("mis_qcscoped.part");
  sh(kDriver + " " + reads + " -t 3 --shard chr1 --algo QualCal " + qcChr1 + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --shard chrM,NO_COOR --algo QualCal " + qcChrM + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --interval chr2:3265-40000,chrM --shard " + kShards[2] + " --algo QualCal " + qcScoped +
     " 2>/dev/null");
  const std::string score = file("mis_score.gz");
  sh(kDriver + " " + reads + " -t 3 --algo LocusCollector --fun score_info " + score + " 2>/dev/null");
  const struct {
    const char* shard;
    const char* options;
  } ddRuns[] = {{"chr1", ""}, {"chrM,NO_COOR", ""}, {"chr2", " --optical_dup_pix_dist 50"}};
  std::vector<std::string> dd;
  for (const auto& d : ddRuns) {
    dd.push_back(file("mis_dd" + std::to_string(dd.size()) + ".metrics"));
    sh(kDriver + " " + reads + " -t 3 --shard " + d.shard + " --algo Dedup" + d.options + " --score_info " + score +
       " --metrics " + dd.back() + " " + dd.back() + ".bam 2>/dev/null");
  }
  const std::vector<std::string> rw = scatter(reads, "ReadWriter", "mis_rw", ".bam");
  const std::string rwWide = file("mis_rwwide.bam");
  sh(kDriver + " " + reads + " -t 3 --shard chr1:1-3000 --algo ReadWriter " + rwWide + " 2>/dev/null");
  // Read parts that hold the unmapped reads a second time, that were cut with two --shard options,
  // and one made over --interval regions rather than the whole reference.
  const std::string rwNoCoor = file("mis_rwnocoor.bam"), rwTwo = file("mis_rwtwo.bam"), rwChr2 = file("mis_rwchr2.bam");
  const std::string rwScope = file("mis_rwscope.bam");
  sh(kDriver + " " + reads + " -t 3 --shard NO_COOR --algo ReadWriter " + rwNoCoor + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --shard chr1 --shard chr2 --algo ReadWriter " + rwTwo + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --shard chr2 --algo ReadWriter " + rwChr2 + " 2>/dev/null");
  sh(kDriver + " " + reads + " -t 3 --interval chr1,chr2 --shard " + kShards[1] + " --algo ReadWriter " +
     rwScope + " 2>/dev/null");
  const std::string readParts = kDriver + " -r " + kRef + " -t 3";
  // A tumour-normal pair given in either order: the haplotypes, and so some annotations, follow
  // the order in which reads at one position come, the inputs' order.
  const std::string onco = kData + "/onco/", tn = file("mis_tn.vcf.gz"), nt = file("mis_nt.vcf.gz");
  const std::string pair = " --algo DOzoduduvodu --tumor_sample TUMOR --normal_sample NORMAL ";
  sh(kDriver + " -r " + kRef + " -i " + onco + "tumor.bam -i " + onco + "normal.bam -t 3 --shard chr1" + pair + tn + " 2>/dev/null");
  sh(kDriver + " -r " + kRef + " -i " + onco + "normal.bam -i " + onco + "tumor.bam -t 3 --shard chr2,chrM,NO_COOR" + pair + nt +
     " 2>/dev/null");

  const std::string out = file("refused.vcf.gz");
  const std::string hap = kDriver + " -t 2 --algo Haplotyper --merge " + out + " ";
  // The joins of tables write plain text, which a .gz name would refuse before the parts.
  const std::string table = file("refused.txt");
  const struct {
    const char* what;
    std::string command;
    std::string message;
  } cases[] = {
      {"overlap", hap + wide + " " + p[1] + " " + p[2],
       "Haplotyper: parts " + wide + " and " + p[1] + " overlap at chr1:2329-3000"},
      {"repeated part", hap + p[0] + " " + p[1] + " " + p[1] + " " + p[2], "Haplotyper: part " + p[1] + " is given twice"},
      {"missing part", hap + p[0] + " " + p[2],
       "Haplotyper: chr1:2329-60000 is covered by no part: a part of the split is missing"},
      {"other reference", hap + p[0] + " " + p[1] + " " + other,
       "Haplotyper: part " + other + " was made against another reference dictionary than part " + p[0]},
      {"other sample", hap + p[0] + " " + p[1] + " " + sample,
       "Haplotyper: part " + sample + " holds samples other and part " + p[0] + " holds sample1"},
      {"VCF and gVCF", hap + p[0] + " " + p[1] + " " + g[2],
       "Haplotyper: part " + g[2] + " is a gVCF and part " + p[0] + " a VCF"},
      {"compressed parts, plain output", kDriver + " -t 2 --algo Haplotyper --merge " + file("refused.vcf") + joined(p),
       "Haplotyper: part " + p[0] + " is bgzip-compressed but the output " + file("refused.vcf") + " is plain text"},
      {"whole contig missing", hap + chr1 + " " + chrM,
       "Haplotyper: chr2:1-40000 is covered by no part: a part of the split is missing"},
      {"other options", hap + p[0] + " " + p[1] + " " + conf,
       "Haplotyper: part " + conf + " is not of the split of part " + p[0] +
           ": they differ in --call_conf: 10 against 30"},
      {"a tumour-normal pair in another order", hap + tn + " " + nt,
       "Haplotyper: part " + nt + " is not of the split of part " + tn + ": it read the same input files in another "
       "order (normal.bam, tumor.bam against tumor.bam, normal.bam), which the output follows; make every part with "
       "its inputs (-i) in one order"},
      {"an option taken once given twice",
       kDriver + " " + reads + " --shard " + kShards[2] + " --algo Haplotyper --emit_mode gvcf --emit_mode variant " + out,
       "Haplotyper: --emit_mode is given twice, as gvcf and as variant: it takes one value; give it once"},
      {"other algorithm", hap + p[0] + " " + p[1] + " " + geno,
       "Haplotyper: part " + geno + " was made by Genotyper: parts of another algorithm; join them with --algo "
       "Genotyper --merge"},
      {"other scope", hap + p[0] + " " + p[1] + " " + scoped,
       "Haplotyper: part " + scoped + " is not of the split of part " + p[0] +
           ": it belongs to another split: its scope is chr2:3265-40000,chrM:1-16569 where the other's is reference"},
      {"complete VCF among parts", hap + p[0] + " " + p[1] + " " + whole,
       "Haplotyper: file " + whole + " has no part record: it is a complete output, or a part cut short before its record"},
      {"complete gVCF among parts", hap + wholeG + " " + g[1] + " " + g[2],
       "Haplotyper: file " + wholeG + " has no part record: it is a complete output"},
      {"ZUviv split", kDriver + " " + reads + " --shard chr1 --algo ZUviv --tumor_sample sample1 " + out,
       "ZUviv: --shard is not supported"},
      {"Pairvex split", kDriver + " " + reads + " --shard chr1 --algo Pairvex --tumor_sample sample1 " + out,
       "Pairvex: --shard is not supported"},
      {"QualCal repeated part", kDriver + " -t 2 --algo QualCal --merge " + table + joined(qc) + " " + qc[2],
       "QualCal: part " + qc[2] + " is given twice"},
      {"QualCal missing part", kDriver + " -t 2 --algo QualCal --merge " + table + " " + qc[0] + " " + qc[2],
       "QualCal: chr1:2329-60000 is covered by no part"},
      {"QualCal whole contig missing", kDriver + " -t 2 --algo QualCal --merge " + table + " " + qcChr1 + " " + qcChrM,
       "QualCal: chr2:1-40000 is covered by no part: a part of the split is missing"},
      {"QualCal other scope", kDriver + " -t 2 --algo QualCal --merge " + table + " " + qc[0] + " " + qc[1] + " " + qcScoped,
       "QualCal: part " + qcScoped + " is not of the split of part " + qc[0] +
           ": it belongs to another split: its scope is chr2:3265-40000,chrM:1-16569 where the other's is reference"},
      {"Dedup whole contig missing", kDriver + " -t 2 --algo Dedup --merge " + table + " " + dd[0] + " " + dd[1],
       "Dedup: chr2:1-40000 is covered by no part: a part of the split is missing"},
      {"Dedup other options", kDriver + " -t 2 --algo Dedup --merge " + table + joined(dd),
       "Dedup: part " + dd[2] + " is not of the split of part " + dd[0] +
           ": they differ in --optical_dup_pix_dist: 50 against 100"},
      {"REri split", kDriver + " " + reads + " --shard chr1 --algo REri " + out,
       "REri: --shard is not supported: its partial outputs have no join"},
      {"ContaminationAssessment split", kDriver + " " + reads + " --shard chr1 --algo ContaminationAssessment " + out,
       "ContaminationAssessment: --shard is not supported: its partial outputs have no join"},
      {"reads given twice", kDriver + " -r " + kRef + " -i " + rw[0] + " -i " + rw[0] + " --algo ReadWriter " + out,
       "Input file " + rw[0] + " is given twice"},
      {"reads given twice, once through a hard link",
       kDriver + " -r " + kRef + " -i " + file("copy.bam") + " -i " + file("hl.bam") + " --algo ReadWriter " + out,
       "Input file " + file("hl.bam") + " is given twice (as " + file("copy.bam") + ")"},
      {"one read part and the complete file", readParts + " -i " + rw[0] + " -i " + kBam + " --algo ReadWriter " + out,
       "Input file " + kBam + " has no part record: it is a complete file, not a part, beside the part " + rw[0] +
           " of a --shard split, and holds its read group rg1: its reads would be read twice"},
      {"overlapping read parts",
       kDriver + " -r " + kRef + " -i " + rwWide + " -i " + rw[1] + " --algo ReadWriter " + out,
       "Input parts of one --shard split: parts " + rwWide + " and " + rw[1] + " overlap at chr1:2329-3000"},
      {"middle read part missing", readParts + " -i " + rw[0] + " -i " + rw[2] + " --algo ReadWriter " + out,
       "Input parts of one --shard split: chr1:2329-60000 is covered by no part: a part of the split is missing"},
      {"last read part missing", readParts + " -i " + rw[0] + " -i " + rw[1] + " --algo ReadWriter " + out,
       "Input parts of one --shard split: chr2:3265-40000 is covered by no part"},
      {"unmapped reads in two read parts",
       readParts + " -i " + rw[0] + " -i " + rw[1] + " -i " + rw[2] + " -i " + rwNoCoor + " --algo ReadWriter " + out,
       "Input parts of one --shard split: parts " + rw[2] + " and " + rwNoCoor + " overlap at NO_COOR"},
      {"read parts cut with two --shard options", readParts + " -i " + rwTwo + " -i " + rwChr2 + " --algo ReadWriter " + out,
       "Input parts of one --shard split: parts " + rwTwo + " and " + rwChr2 + " overlap at chr2:1-40000"},
      // A part without the rest of its split holds nothing outside its span: a run that reaches
      // past it is refused, be it by the whole reference, --shard or --interval.
      {"a read part alone", readParts + " -i " + rw[1] + " --algo ReadWriter " + file("refused.bam"),
       "Input file " + rw[1] + " is a part of a --shard split, holding chr1:2329-60000,chr2:1-3264 alone, and the run "
       "reaches chr1:1-2328,chr2:3265-40000,chrM:1-16569,NO_COOR beyond it: a part of the split is missing"},
      {"a read part alone under a wider --shard", readParts + " -i " + rw[0] + " --shard chr1:2001-3000 --algo ReadWriter " + file("refused.bam"),
       "Input file " + rw[0] + " is a part of a --shard split, holding chr1:1-2328 alone, and the run reaches "
       "chr1:2329-3000 beyond it"},
      {"a read part alone under a wider --interval",
       readParts + " -i " + rw[2] + " --interval chr2:3001-4000,chrM --algo ReadWriter " + file("refused.bam"),
       "Input file " + rw[2] + " is a part of a --shard split, holding chr2:3265-40000,chrM:1-16569,NO_COOR alone, and "
       "the run reaches chr2:3001-3264 beyond it"},
      {"read parts over different scopes",
       readParts + " -i " + rw[0] + " -i " + rwScope + " -i " + rw[2] + " --algo ReadWriter " + out,
       "Input parts of one --shard split: part " + rwScope + " is not of the split of part " + rw[0] +
           ": it belongs to another split: its scope is chr1:1-60000,chr2:1-40000 where the other's is reference,*"},
  };
  for (const auto& c : cases) {
    const testutil::RunResult r = testutil::run(c.command);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(fileExists(out), "no") << c.what;
    EXPECT_EQ(fileExists(out + ".tbi"), "no") << c.what;
    EXPECT_EQ(fileExists(table), "no") << c.what;
  }
}

// At 30x a gVCF's reference blocks show whether each position's evidence depends only on the
// input: the single run at the default step is compared, line for line, with single runs at odd
// shard sizes and steps and with the joins of splits whose cuts fall off the 1,000-base grid,
// inside a deletion and at a SNP's active region (the header's command line masked).
TEST(GvcfSweep, BlocksDoNotDependOnStepsOrCuts) {
  const std::string deep = kData + "/deep";
  ASSERT_EQ(fileExists(deep + "/sim.bam.bai"), "yes") << "run tests/data/make_fixtures.sh --check";
  testutil::TempDir dir;
  const std::string run = kDriver + " -r " + deep + "/ref.fa -i " + deep + "/sim.bam -t 2 ";
  const std::string algo = " --algo Haplotyper --emit_mode gvcf ";
  auto lines = [&](const std::string& vcf, const std::string& name) {
    sh("grep -v '^##KorvalinCommandLine' " + vcf + " > " + dir.file(name));
    return dir.file(name);
  };
  // The first lines where two texts differ, empty when none do.
  auto differences = [](const std::string& want, const std::string& got) {
    return testutil::run("diff " + want + " " + got + " | head -n 8").out;
  };
  sh(run + algo + dir.file("single.g.vcf") + " 2>/dev/null");
  const std::string want = lines(dir.file("single.g.vcf"), "single.txt");
  ASSERT_NE(sh("grep -c NON_REF " + want), "0\n");

  for (const char* param : {"777", "33333", "100000/333"}) {
    const std::string out = dir.file("step.g.vcf");
    sh(run + "--shard_param " + param + algo + out + " 2>/dev/null");
    EXPECT_EQ(differences(want, lines(out, "step.txt")), "") << "--shard_param " << param;
  }

  auto firstRecord = [&](const char* condition, uint32_t after) {
    const std::string pos = sh("awk -F'\\t' '!/^#/ && $2 > " + std::to_string(after) + " && " + condition +
                               " { print $2; exit }' " + dir.file("single.g.vcf"));
    EXPECT_FALSE(pos.empty()) << condition;
    return pos.empty() ? after : static_cast<uint32_t>(std::stoul(pos));
  };
  // A part ending one base into a deletion's REF, and one ending at a SNP.
  const uint32_t deletion = firstRecord("length($4) >= 3 && $5 !~ /^</", 150000) + 1;
  const uint32_t snp = firstRecord("length($4) == 1 && $5 ~ /^[ACGT],/", 220000);
  const std::vector<uint32_t> splits[] = {{77777}, {33333, deletion, snp}};
  for (const std::vector<uint32_t>& cuts : splits) {
    std::string parts, label;
    uint32_t from = 1;
    for (size_t k = 0; k <= cuts.size(); ++k) {
      const uint32_t to = k < cuts.size() ? cuts[k] : 300000;
      const std::string part = dir.file("p" + std::to_string(k) + ".g.vcf");
      sh(run + "--shard chrA:" + std::to_string(from) + "-" + std::to_string(to) + algo + part + " 2>/dev/null");
      parts += " " + part;
      label += " " + std::to_string(to);
      from = to + 1;
    }
    sh(kDriver + " -t 2 --algo Haplotyper --merge " + dir.file("join.g.vcf") + parts + " 2>/dev/null");
    EXPECT_EQ(differences(want, lines(dir.file("join.g.vcf"), "join.txt")), "") << "parts ending at" << label;
  }
}

// A part records what it was made from: the reference by its contigs' bases, the inputs by
// what they hold, the algorithm with its options as it read them. Parts made alike join however
// their commands were written (and whatever their contigs are named); a part made from other
// data, other options or by another algorithm, a complete output among parts and a damaged
// record are refused, naming the part and the cause.
TEST_F(ScatterGather, PartsJoinByWhatTheyRecord) {
  const std::string reads = "-r " + kRef + " -i " + kBam;
  const std::string dir = file("rec");
  // Another reference of the same names and lengths (one base of chr2 changed), another BAM of
  // the same sample (half of the reads), the reference and reads with chr2 named "c,1", and an
  // interval list long enough to be kept as a digest.
  sh("mkdir -p " + dir + "/sub && cd " + dir + " && awk '/^>/{h=$1; print; n=0; next} h==\">chr2\" && n==0 {n=1; "
     "print (substr($0,1,1)==\"A\" ? \"C\" : \"A\") substr($0,2); next} {print}' " + kRef + " > alt.fa && samtools faidx alt.fa"
     " && samtools view -b -s 7.5 " + kBam + " > half.bam && samtools index half.bam"
     " && sed 's/^>chr2/>c,1/' " + kRef + " > comma.fa && samtools faidx comma.fa && samtools view -H " + kBam +
     " | sed 's/SN:chr2/SN:c,1/' > comma.sam && samtools reheader comma.sam " + kBam + " > comma.bam"
     " && samtools index comma.bam"
     " && awk 'BEGIN{for (i = 0; i < 6000; i++) print \"chr1\\t\" i * 10 \"\\t\" i * 10 + 5; print \"chr2\\t0\\t40000\"}' > many.bed");
  auto at = [&](const std::string& name) { return dir + "/" + name; };
  auto run = [&](const std::string& command) { sh("cd " + dir + " && " + kDriver + " -t 2 " + command + " 2>/dev/null"); };
  auto refused = [&](const std::string& what, const std::string& command, const std::string& message) {
    const std::string out = at("refused.out");
    const testutil::RunResult r = testutil::run("cd " + dir + " && " + kDriver + " -t 2 " + command);
    EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << what << "\n" << r.err;
  };
  auto parts = [&](const std::string& inputs, const std::string& algo, const std::string& stem, const std::string& suffix,
                   const std::vector<std::string>& shards) {
    std::string list;
    for (size_t k = 0; k < shards.size(); ++k) {
      list += " " + at(stem + std::to_string(k) + suffix);
      run(inputs + " --shard '" + shards[k] + "' --algo " + algo + " " + at(stem + std::to_string(k) + suffix));
    }
    return list;
  };

  // Options equal in value but written otherwise, defaults spelled out (those the usage does not
  // show, lists, the feature-graph settings, one that follows the emit mode), options that the
  // emit mode ignores and options that cannot change a part: one split, joined into the single
  // run.
  run(reads + " --algo Haplotyper --emit_mode gvcf --call_conf 20 " + at("single.g.vcf.gz"));
  const char* spellings[] = {
      "--emit_mode gvcf --call_conf 20",
      "--call_conf 20.0 --emit_mode=gvcf --min_map_qual 20 --kmer_sizes 10,25 --phasing 1 --max_alt_alleles 0"
      " --emit_conf 10 --fg_min_indel_ratio 1e-2",
      "--call_conf=2e1 --emit_mode GVCF --gq_bands 1-60,60,70,80,90,99-100 --phmm_chunk_size 64 --assemble_qlen 1"};
  std::string g;
  for (size_t k = 0; k < kShards.size(); ++k) {
    g += " " + at("g" + std::to_string(k) + ".g.vcf.gz");
    run(reads + " --shard " + kShards[k] + " --algo Haplotyper " + spellings[k] + " " + at("g" + std::to_string(k) + ".g.vcf.gz"));
  }
  run("--algo Haplotyper --merge " + at("g_join.g.vcf.gz") + g);
  EXPECT_EQ(sh("bcftools view -H " + at("g_join.g.vcf.gz")), sh("bcftools view -H " + at("single.g.vcf.gz")));
  // Haplotyper's k-mer sizes in any order, one given twice (+30,10 after the default 10,25).
  run(reads + " --algo Haplotyper --kmer_sizes 10,25,30 " + at("k.vcf.gz"));
  const char* kmerSpellings[] = {"30,25,10", "10,25,30", "+30,10"};
  std::string k;
  for (size_t i = 0; i < kShards.size(); ++i) {
    k += " " + at("k" + std::to_string(i) + ".vcf.gz");
    run(reads + " --shard " + kShards[i] + " --algo Haplotyper --kmer_sizes " + kmerSpellings[i] + " " +
        at("k" + std::to_string(i) + ".vcf.gz"));
  }
  run("--algo Haplotyper --merge " + at("k_join.vcf.gz") + k);
  EXPECT_EQ(sh("bcftools view -H " + at("k_join.vcf.gz")), sh("bcftools view -H " + at("k.vcf.gz")));
  // Genotyper's default variant type by its number.
  run(reads + " --shard chr1,chr2 --algo Genotyper " + at("snp0.vcf.gz"));
  run(reads + " --shard chrM,NO_COOR --algo Genotyper --var_type 1 " + at("snp1.vcf.gz"));
  run("--algo Genotyper --merge " + at("snp_join.vcf.gz") + " " + at("snp0.vcf.gz") + " " + at("snp1.vcf.gz"));
  // Every use of a list folded into the list the run takes, sets as sets: k-mer sizes added with
  // +, in any order or one twice, and annotations in any order, given twice or over several uses.
  const struct {
    std::string inputs;
    std::string algo;
    std::vector<std::string> shards;
    std::string whole;
    std::vector<std::string> spellings;
  } lists[] = {
      {reads, "Haplotyper", kShards, "--kmer_sizes 10,25,30 --annotation '!DP,!MQ'",
       {"--kmer_sizes 10,25 --kmer_sizes +30 --annotation '!MQ,!DP'",
        "--kmer_sizes 10,25,30 --annotation '!DP' --annotation '!MQ,!DP'", "--kmer_sizes +30 --annotation '!DP,!MQ'"}},
      {reads, "Genotyper", kShards, "--annotation '!SOR,!FS'",
       {"--annotation '!SOR' --annotation '!FS'", "--annotation '!FS,!SOR,!FS'", "--annotation '!SOR,!FS'"}},
      {"-r " + kRef + " -i " + kData + "/onco/tumor.bam -i " + kData + "/onco/normal.bam",
       "DOzoduduvodu --tumor_sample TUMOR --normal_sample NORMAL", {"chr1", "chr2,chrM,NO_COOR"},
       "--kmer_sizes 10,25,30", {"--kmer_sizes 30,25,10", "--kmer_sizes 10,25,25,30"}},
  };
  int l = 0;
  for (const auto& c : lists) {
    const std::string stem = "list" + std::to_string(++l);
    run(c.inputs + " --algo " + c.algo + " " + c.whole + " " + at(stem + ".vcf.gz"));
    std::string list;
    for (size_t i = 0; i < c.shards.size(); ++i) {
      list += " " + at(stem + "_" + std::to_string(i) + ".vcf.gz");
      run(c.inputs + " --shard " + c.shards[i] + " --algo " + c.algo + " " + c.spellings[i] + " " +
          at(stem + "_" + std::to_string(i) + ".vcf.gz"));
    }
    const std::string joiner = c.algo.substr(0, c.algo.find(' ')) == "Genotyper" ? "Genotyper" : "Haplotyper";
    run("--algo " + joiner + " --merge " + at(stem + "_join.vcf.gz") + list);
    EXPECT_EQ(sh("bcftools view -H " + at(stem + "_join.vcf.gz")), sh("bcftools view -H " + at(stem + ".vcf.gz"))) << c.algo;
  }
  refused("GVCFtyper given Haplotyper parts", "--algo GVCFtyper --merge refused.vcf.gz" + g,
          "GVCFtyper: part " + at("g0.g.vcf.gz") + " was made by Haplotyper: parts of another algorithm");

  // GVCFtyper's inputs by -v or after the output, by another path to the same file; its own
  // options at their defaults spelled out.
  run("-r " + kRef + " -i " + file("other.bam") + " --algo Haplotyper --emit_mode gvcf " + at("other.g.vcf.gz"));
  const std::string gv = " " + at("single.g.vcf.gz") + " " + at("other.g.vcf.gz");
  run("-r " + kRef + " --algo GVCFtyper " + at("joint.vcf.gz") + gv);
  const char* typerInputs[] = {"-v single.g.vcf.gz -v other.g.vcf.gz joint0.vcf.gz",
                               "--max_alt_alleles 100 --emit_conf 3e1 joint1.vcf.gz ./single.g.vcf.gz sub/../other.g.vcf.gz",
                               "-v single.g.vcf.gz joint2.vcf.gz other.g.vcf.gz"};
  for (size_t k = 0; k < kShards.size(); ++k) {
    run("-r " + kRef + " --shard " + kShards[k] + " --algo GVCFtyper " + typerInputs[k]);
  }
  run("--algo GVCFtyper --merge joint_join.vcf.gz joint0.vcf.gz joint1.vcf.gz joint2.vcf.gz");
  EXPECT_EQ(sh("bcftools view -H " + at("joint_join.vcf.gz")), sh("bcftools view -H " + at("joint.vcf.gz")));
  // A joint part carries its own record, and the join none.
  for (const char* part : {"joint0.vcf.gz", "joint1.vcf.gz", "joint2.vcf.gz", "joint_join.vcf.gz"}) {
    EXPECT_EQ(sh("bcftools view -h " + at(part) + " | grep -c '^##driver_part=' || true"),
              std::string(part) == "joint_join.vcf.gz" ? "0\n" : "1\n") << part;
  }
  // The sample columns follow the order of the gVCFs, in single runs too: a part made from them
  // in another order (as `ls` in another locale lists them) is refused for the order.
  run("-r " + kRef + " --algo GVCFtyper -v other.g.vcf.gz -v single.g.vcf.gz joint_ba.vcf.gz");
  EXPECT_EQ(sh("bcftools query -l " + at("joint_ba.vcf.gz")), "other\nsample1\n");
  EXPECT_EQ(sh("bcftools query -l " + at("joint.vcf.gz")), "sample1\nother\n");
  run("-r " + kRef + " --shard " + kShards[1] + " --algo GVCFtyper -v other.g.vcf.gz -v single.g.vcf.gz joint_ba1.vcf.gz");
  refused("gVCFs given in another order", "--algo GVCFtyper --merge refused.vcf.gz joint0.vcf.gz joint_ba1.vcf.gz joint2.vcf.gz",
          "GVCFtyper: part joint_ba1.vcf.gz holds samples other,sample1 and part joint0.vcf.gz the same samples in "
          "another order, sample1,other: they were made from their inputs given in another order");

  // Dedup's score files by any path, in any order; a part made with --rmdup is of another split.
  run(reads + " --shard chr1 --algo LocusCollector --fun score_info sc1.gz");
  run(reads + " --shard chr2,chrM,NO_COOR --algo LocusCollector --fun score_info sc2.gz");
  run(reads + " --algo Dedup --score_info sc1.gz --score_info sc2.gz --metrics dd.metrics dd.bam");
  const std::string scoreSpellings[] = {"--score_info " + at("sc1.gz") + " --score_info " + at("sc2.gz"),
                                        "--score_info ./sc2.gz --score_info ./sc1.gz",
                                        "--score_info sub/../sc1.gz --score_info=sc2.gz"};
  for (size_t k = 0; k < kShards.size(); ++k) {
    const std::string n = std::to_string(k);
    run(reads + " --shard " + kShards[k] + " --algo Dedup " + scoreSpellings[k] + " --metrics dd" + n + ".metrics dd" + n + ".bam");
  }
  run(reads + " --shard " + kShards[1] + " --algo Dedup --rmdup " + scoreSpellings[0] + " --metrics ddr.metrics ddr.bam");
  run("--algo Dedup --merge dd_join.metrics dd0.metrics dd1.metrics dd2.metrics");
  EXPECT_EQ(testutil::readFile(at("dd_join.metrics")), testutil::readFile(at("dd.metrics")));
  run("-r " + kRef + " -i dd0.bam -i dd1.bam -i dd2.bam --algo ReadWriter dd_join.bam");
  EXPECT_EQ(sh("samtools view " + at("dd_join.bam")), sh("samtools view " + at("dd.bam")));
  refused("a read part made with --rmdup", "-r " + kRef + " -i dd0.bam -i ddr.bam -i dd2.bam --algo ReadWriter refused.bam",
          "Input parts of one --shard split: part ddr.bam is not of the split of part dd0.bam: they differ in --rmdup: "
          "(set) against (not given)");
  refused("complete metrics among parts", "--algo Dedup --merge refused.metrics dd0.metrics dd1.metrics dd.metrics",
          "Dedup: file dd.metrics is a complete metrics file, not the partial metrics of a --shard run");
  // Parts of another kind: the message names the algorithm that made them and what joins them.
  const struct {
    const char* what;
    std::string command;
    std::string message;
  } otherKinds[] = {
      {"score parts to the VCF join", "--algo Haplotyper --merge refused.vcf.gz sc1.gz sc2.gz",
       "Haplotyper: part sc1.gz was made by LocusCollector: parts of another algorithm; give Dedup every part: "
       "--score_info PART1 --score_info PART2 ..."},
      {"Dedup metrics parts to the QualCal join", "--algo QualCal --merge refused.table dd0.metrics dd1.metrics dd2.metrics",
       "QualCal: part dd0.metrics was made by Dedup: parts of another algorithm; join them with --algo Dedup --merge"},
  };
  for (const auto& c : otherKinds) refused(c.what, c.command, c.message);
  refused("a complete BAM among read parts", "-r " + kRef + " -i dd0.bam -i dd1.bam -i dd2.bam -i " + kBam +
                                                 " --algo ReadWriter refused.bam",
          "Input file " + kBam + " has no part record: it is a complete file, not a part, among the parts dd0.bam");

  // Parts made against another reference of the same names and lengths, or from another BAM of
  // the same sample; a part whose record lists a region twice.
  const std::string vcf = parts(reads, "Haplotyper", "v", ".vcf.gz", kShards);
  const std::string v0 = at("v0.vcf.gz"), v2 = at("v2.vcf.gz");
  run("-r " + at("alt.fa") + " -i " + kBam + " --shard " + kShards[1] + " --algo Haplotyper alt.vcf.gz");
  run("-r " + kRef + " -i half.bam --shard " + kShards[1] + " --algo Haplotyper half.vcf.gz");
  // The record of a plain part edited to list a region twice, and sealed again.
  const std::string plain = parts(reads, "Haplotyper", "t", ".vcf", kShards);
  sh("cd " + dir + " && sed 's/;regions=chr1:2329-60000,chr2:1-3264;/;regions=chr1:2329-60000,chr1:2400-2500,chr2:1-3264;/'"
     " t1.vcf > twice.vcf && cp t1.vcf.idx twice.vcf.idx");
  const std::string twice = testutil::resealed(testutil::readFile(at("twice.vcf")));
  std::ofstream(at("twice.vcf"), std::ios::binary | std::ios::trunc) << twice;
  refused("another reference", "--algo Haplotyper --merge refused.vcf.gz " + v0 + " alt.vcf.gz " + v2,
          "part alt.vcf.gz is not of the split of part " + v0 +
              ": it was made against another reference: contig chr2 has other bases");
  refused("another BAM", "--algo Haplotyper --merge refused.vcf.gz " + v0 + " half.vcf.gz " + v2,
          "part half.vcf.gz is not of the split of part " + v0 + ": its input 1 (half.bam) is another file than the "
          "other's (sample.bam)");
  refused("a region listed twice", "--algo Haplotyper --merge refused.vcf " + at("t0.vcf") + " twice.vcf " + at("t2.vcf"),
          "part twice.vcf lists its regions overlapping each other at chr1:2400-2500");
  // Read parts, one of them made from another BAM of the same sample: its reads are of the
  // split's read groups, but not the split's reads.
  parts(reads, "ReadWriter", "rw", ".bam", kShards);
  run("-r " + kRef + " -i half.bam --shard " + kShards[1] + " --algo ReadWriter half1.bam");
  refused("a read part made from another BAM of the same sample",
          "-r " + kRef + " -i rw0.bam -i half1.bam -i rw2.bam --algo ReadWriter refused.bam",
          "Input parts of one --shard split: part half1.bam is not of the split of part rw0.bam: its input 1 (half.bam) "
          "is another file than the other's (sample.bam)");
  // A read join's header does not depend on the order of its parts: only its own @PG line,
  // which holds its command line, tells the two apart.
  run("-r " + kRef + " -i rw0.bam -i rw1.bam -i rw2.bam --algo ReadWriter rw_012.bam");
  run("-r " + kRef + " -i rw2.bam -i rw0.bam -i rw1.bam --algo ReadWriter rw_201.bam");
  const auto header = [&](const std::string& bam) {
    return sh("samtools view --no-PG -H " + at(bam) + " | grep -v '^@PG.*CL:.* --algo ReadWriter rw_[0-9]*[.]bam'");
  };
  EXPECT_EQ(sh("samtools view --no-PG -H " + at("rw_201.bam") + " | grep -c '^@PG.*ReadWriter rw_201.bam'"), "1\n");
  EXPECT_EQ(header("rw_201.bam"), header("rw_012.bam"));
  EXPECT_EQ(sh("samtools view " + at("rw_201.bam")), sh("samtools view " + at("rw_012.bam")));
  // How a CRAM input is decoded joins as the reads come out: a setting that changes no read (a
  // check skipped, a default spelled out, any setting with a BAM input) is of the split of parts
  // made without it; decode_md=0, which leaves the MD and NM tags unmade, is another split.
  sh("cd " + dir + " && samtools view -C -T " + kRef + " -o sample.cram " + kBam + " && samtools index sample.cram");
  const char* cramSpellings[] = {" --cram_read_options ignore_md5=1", "", " --cram_read_options verbose=0,decode_md=1"};
  for (size_t k = 0; k < kShards.size(); ++k) {
    run("-r " + kRef + " -i sample.cram" + cramSpellings[k] + " --shard " + kShards[k] + " --algo ReadWriter cr" +
        std::to_string(k) + ".bam");
  }
  run("-r " + kRef + " -i sample.cram --algo ReadWriter cram_single.bam");
  run("-r " + kRef + " -i cr0.bam -i cr1.bam -i cr2.bam --algo ReadWriter cram_join.bam");
  EXPECT_EQ(sh("samtools view " + at("cram_join.bam")), sh("samtools view " + at("cram_single.bam")));
  run("-r " + kRef + " -i sample.cram --cram_read_options decode_md=0 --shard " + kShards[1] + " --algo ReadWriter crmd1.bam");
  refused("a CRAM read without making MD and NM", "-r " + kRef + " -i cr0.bam -i crmd1.bam -i cr2.bam --algo ReadWriter refused.bam",
          "part crmd1.bam is not of the split of part cr0.bam: they differ in --cram_read_options: decode_md=0 against "
          "(not given)");
  run(reads + " --cram_read_options decode_md=0 --shard " + kShards[1] + " --algo ReadWriter rwmd1.bam");
  run("-r " + kRef + " -i rw0.bam -i rwmd1.bam -i rw2.bam --algo ReadWriter rwmd_join.bam");
  EXPECT_EQ(sh("samtools view " + at("rwmd_join.bam")), sh("samtools view " + at("rw_012.bam")));
  // Dedup given the scores that LocusCollector made from another BAM.
  refused("Dedup given the scores of another BAM",
          "-r " + kRef + " -i half.bam --algo Dedup --score_info sc1.gz --score_info sc2.gz refused.bam",
          "Dedup: --score_info sc1.gz was made from sample.bam, not from this run's input half.bam (they differ in size "
          "or content)");
  // Score files that are not the scores of the whole input: a part left out (also where the
  // parts given cover the run's own shard, since a mate may lie anywhere), a part made with other
  // options, a complete file beside a part, a part rewritten by another tool, and a file of a
  // build that did not say whether it is a part. Nothing is written.
  run(reads + " --algo LocusCollector --fun score_info sc.gz");
  run(reads + " --shard chr2,chrM,NO_COOR --algo LocusCollector --readahead 300 sc2r.gz");
  sh("cd " + dir + " && zcat sc2.gz | bgzip > sc2z.gz && tabix -p vcf sc2z.gz"
     " && zcat sc.gz | grep -v '^##driver_scope=' | bgzip > old.gz && tabix -p vcf old.gz");
  const std::string ddRun = reads + " --algo Dedup --metrics refused.metrics";
  const struct {
    const char* what;
    std::string command;
    std::string message;
  } scoreCases[] = {
      {"a score part left out", ddRun + " --score_info sc1.gz refused.bam",
       "Dedup: the score files (--score_info): chr2:1-40000 is covered by no part: a part of the split is missing"},
      {"a score part left out, the run's shard covered",
       reads + " --shard chr1 --algo Dedup --metrics refused.metrics --score_info sc1.gz refused.bam",
       "Dedup: the score files (--score_info): chr2:1-40000 is covered by no part"},
      {"a score part made with other options", ddRun + " --score_info sc1.gz --score_info sc2r.gz refused.bam",
       "part sc2r.gz is not of the split of part sc1.gz: they differ in --readahead: 300 against (not given)"},
      {"a complete score file beside a part", ddRun + " --score_info sc.gz --score_info sc2.gz refused.bam",
       "Dedup: --score_info sc.gz is not a part of a --shard split (it has no part record) but is given beside the "
       "part sc2.gz"},
      {"a score part rewritten by another tool", ddRun + " --score_info sc1.gz --score_info sc2z.gz refused.bam",
       "Dedup: part sc2z.gz was rewritten by another tool"},
      {"a score file of an older build", ddRun + " --score_info old.gz refused.bam",
       "Dedup: --score_info old.gz was written by an older build, which did not record whether it holds the scores of "
       "the whole input or of one part of a --shard split: make it again with LocusCollector"},
  };
  for (const auto& c : scoreCases) {
    refused(c.what, c.command, c.message);
    EXPECT_EQ(fileExists(at("refused.bam")), "no") << c.what;
    EXPECT_EQ(fileExists(at("refused.metrics")), "no") << c.what;
  }
  // A complete score file alone names its inputs and says it is whole.
  EXPECT_EQ(sh("zcat " + at("sc.gz") + " | grep -c '^##driver_scope=reference$'"), "1\n");
  EXPECT_EQ(sh("zcat " + at("sc1.gz") + " | grep '^##driver_' | cut -d';' -f1-2"), "##driver_part=v=" + std::to_string(partrecord::kRecordVersion) + ";algo=LocusCollector\n");
  // dbSNP files of one name and size that differ only near their end (stored uncompressed, so
  // that one changed ID leaves every block's size), one given to a part.
  sh("cd " + dir + " && mkdir -p dba dbb && awk '/^>/{c=substr($1,2); n=0; next} {for (i = 1; i <= length($0); i++) {n++;"
     " if (n % 3 == 0) printf \"%s\\t%d\\trs%09d\\t%s\\t%s\\t.\\t.\\t.\\n\", c, n, n, substr($0,i,1),"
     " (substr($0,i,1) == \"A\" ? \"C\" : \"A\")}}' " + kRef + " > sites.txt"
     " && (printf '##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n'; cat sites.txt) > dbsnp.vcf"
     " && bgzip -l 0 -c dbsnp.vcf > dba/dbsnp.vcf.gz"
     " && sed '/^chrM\\t15840\\t/s/rs000015840/rs999999999/' dbsnp.vcf | bgzip -l 0 -c > dbb/dbsnp.vcf.gz"
     " && tabix -p vcf dba/dbsnp.vcf.gz && tabix -p vcf dbb/dbsnp.vcf.gz");
  ASSERT_EQ(sh("cd " + dir + " && stat -c %s dba/dbsnp.vcf.gz dbb/dbsnp.vcf.gz | uniq | wc -l"), "1\n");
  ASSERT_NE(testutil::readFile(at("dba/dbsnp.vcf.gz")), testutil::readFile(at("dbb/dbsnp.vcf.gz")));
  const std::string dbsnp = parts(reads, "Haplotyper --dbsnp dba/dbsnp.vcf.gz", "db", ".vcf.gz", kShards);
  run(reads + " --shard " + kShards[2] + " --algo Haplotyper --dbsnp dbb/dbsnp.vcf.gz dbb2.vcf.gz");
  refused("a part made with another dbSNP file of the same name and size",
          "--algo Haplotyper --merge refused.vcf.gz " + at("db0.vcf.gz") + " " + at("db1.vcf.gz") + " dbb2.vcf.gz",
          "part dbb2.vcf.gz is not of the split of part " + at("db0.vcf.gz") + ": they differ in --dbsnp: dbsnp.vcf.gz "
          "against dbsnp.vcf.gz (files of the same name that differ in size or content)");
  run("--algo Haplotyper --merge db_join.vcf.gz" + dbsnp);
  const std::string qc = parts(reads, "QualCal", "qc", ".table", kShards);
  run("-r alt.fa -i " + kBam + " --shard " + kShards[1] + " --algo QualCal alt.table");
  run(reads + " --algo QualCal single.table");
  refused("another reference (QualCal)", "--algo QualCal --merge refused.table " + at("qc0.table") + " alt.table " + at("qc2.table"),
          "contig chr2 has other bases");
  refused("a complete table among parts", "--algo QualCal --merge refused.table " + at("qc0.table") + " " + at("qc1.table") + " single.table",
          "part file single.table is a complete recalibration table, not a part of a --shard run");
  refused("QualCal parts to the Dedup join", "--algo Dedup --merge refused.metrics" + qc,
          "Dedup: part " + at("qc0.table") + " was made by QualCal: parts of another algorithm; join them with --algo "
          "QualCal --merge");
  // Every join given the parts of another algorithm, or of its own in another form, names the
  // algorithm that made them and the join that takes them, whatever reading them as its own kind
  // would trip over.
  const std::string vcfJoin = "--algo Haplotyper --merge refused.vcf.gz", tableJoin = "--algo QualCal --merge refused.table",
                    metricsJoin = "--algo Dedup --merge refused.metrics", readJoin = "-r " + kRef + " -i ";
  const std::string ofHaplotyper = "was made by Haplotyper: parts of another algorithm; join them with --algo Haplotyper --merge",
                    ofLocusCollector = "was made by LocusCollector: parts of another algorithm; give Dedup every part",
                    ofReadWriter = "was made by ReadWriter: parts of another algorithm; read its parts together: driver -i "
                                   "PART1 -i PART2 ... --algo ...";
  const struct {
    std::string join, parts, message;
  } joinsOfOtherParts[] = {
      {tableJoin, g, "QualCal: part " + at("g0.g.vcf.gz") + " " + ofHaplotyper},
      {tableJoin, " sc1.gz sc2.gz", "QualCal: part sc1.gz " + ofLocusCollector},
      {tableJoin, " rw0.bam rw1.bam rw2.bam", "QualCal: part rw0.bam " + ofReadWriter},
      {metricsJoin, g, "Dedup: part " + at("g0.g.vcf.gz") + " " + ofHaplotyper},
      {metricsJoin, " sc1.gz sc2.gz", "Dedup: part sc1.gz " + ofLocusCollector},
      {metricsJoin, " rw0.bam rw1.bam rw2.bam", "Dedup: part rw0.bam " + ofReadWriter},
      {metricsJoin, " dd0.bam dd1.bam dd2.bam", "Dedup: part dd0.bam was made by Dedup and holds reads, not a table; read "
                                                 "its parts together: driver -i PART1 -i PART2 ... --algo ..."},
      {vcfJoin, " rw0.bam rw1.bam rw2.bam", "Haplotyper: part rw0.bam " + ofReadWriter},
      {vcfJoin, qc, "Haplotyper: part " + at("qc0.table") + " was made by QualCal: parts of another algorithm; join them "
                    "with --algo QualCal --merge"},
      {vcfJoin, " dd0.metrics dd1.metrics dd2.metrics", "Haplotyper: part dd0.metrics was made by Dedup: parts of another "
                                                        "algorithm; join them with --algo Dedup --merge"},
      {readJoin, at("g0.g.vcf.gz") + " --algo ReadWriter refused.bam",
       "Input file " + at("g0.g.vcf.gz") + " was made by Haplotyper and holds VCF records, not reads; join them with "
       "--algo Haplotyper --merge"},
      {readJoin, "qc0.table --algo ReadWriter refused.bam",
       "Input file qc0.table was made by QualCal and holds a table, not reads; join them with --algo QualCal --merge"},
  };
  for (const auto& c : joinsOfOtherParts) {
    refused(c.join + c.parts, c.join + c.parts, c.message);
    EXPECT_EQ(sh("ls " + dir + " | grep -c '^refused' || true"), "0\n") << c.join + c.parts;
  }
  // A scope kept as a digest: the missing stretch is named all the same.
  const std::string bed = parts(reads + " --interval many.bed", "QualCal", "bed", ".table", {"chr1:1-30000", "chr1:30001-60000", "chr2,chrM"});
  EXPECT_NE(sh("cd " + dir + " && cat bed0.table | strings | grep -o 'scope=digest:[0-9a-f]*'"), "");
  run("--algo QualCal --merge bed.table" + bed);
  refused("a part missing under a digest scope", "--algo QualCal --merge refused.table bed0.table bed2.table",
          "no part's shard covers chr1:30001-60000: a part of the split is missing");

  // A contig named "c,1" through the record of every kind of part that can name it.
  const std::string comma = "-r comma.fa -i comma.bam";
  const std::vector<std::string> commaShards = {"chr1", "{c,1}:1-20000", "{c,1}:20001-40000,chrM,NO_COOR"};
  // No ##contig line can carry the name back, so a caller refuses it as it sets up, whole or in
  // a part.
  for (const std::string& shard : {std::string(), std::string(" --shard '{c,1}:1-20000'")}) {
    refused("a caller over contig c,1" + shard, comma + shard + " --algo Haplotyper comma.vcf.gz",
            "Haplotyper: contig 'c,1' of the reference comma.fa cannot be named in a VCF header");
  }
  run(comma + " --algo QualCal comma.table");
  run("--algo QualCal --merge comma_join.table" + parts(comma, "QualCal", "cq", ".table", commaShards));
  EXPECT_EQ(testutil::readFile(at("comma_join.table")), testutil::readFile(at("comma.table")));
  run(comma + " --algo ReadWriter comma_single.bam");
  parts(comma, "ReadWriter", "cr", ".bam", commaShards);
  run("-r comma.fa -i cr0.bam -i cr1.bam -i cr2.bam --algo ReadWriter comma_join.bam");
  EXPECT_EQ(sh("samtools view " + at("comma_join.bam")), sh("samtools view " + at("comma_single.bam")));
}

// A part records every option and input that can change it, the driver's too: parts made with
// and without a recalibration table, a read filter or --skip_no_coor are refused as made with
// other options, and the joins of parts made alike equal their single runs. A part is never read
// where a whole file is read (a gVCF to call jointly, dbSNP, given alleles, a -q table): the run
// names the join that makes the whole file. Each caller's join takes its own parts only, and each
// message of a join names the file and the cause.
TEST_F(ScatterGather, PartsRecordWhatChangesThemAndAreNeverReadWhole) {
  const std::string reads = "-r " + kRef + " -i " + kBam;
  const std::string dir = file("whole");
  sh("mkdir -p " + dir);
  auto at = [&](const std::string& name) { return dir + "/" + name; };
  auto run = [&](const std::string& command) { sh("cd " + dir + " && " + kDriver + " -t 2 " + command + " 2>/dev/null"); };
  auto parts = [&](const std::string& driverOptions, const std::string& algo, const std::string& stem,
                   const std::string& suffix) {
    std::vector<std::string> list;
    for (size_t k = 0; k < kShards.size(); ++k) {
      list.push_back(at(stem + std::to_string(k) + suffix));
      run(reads + driverOptions + " --shard " + kShards[k] + " --algo " + algo + " " + list.back());
    }
    return list;
  };
  run(reads + " --algo QualCal recal.table");
  const std::string table = at("recal.table"), q = " -q " + at("recal.table");
  const std::string filter = " --read_filter QualCalFilter,table=" + at("recal.table");
  const std::vector<std::string> h = parts("", "Haplotyper", "h", ".vcf.gz");
  const std::vector<std::string> hq = parts(q, "Haplotyper", "hq", ".vcf.gz");
  const std::vector<std::string> gt = parts("", "Genotyper", "gt", ".vcf.gz");
  const std::vector<std::string> g = parts("", "Haplotyper --emit_mode gvcf", "g", ".g.vcf.gz");
  const std::vector<std::string> r = parts("", "ReadWriter", "r", ".bam");
  const std::vector<std::string> rs = parts(" --skip_no_coor", "ReadWriter", "rs", ".bam");
  const std::vector<std::string> qc = parts("", "QualCal", "qc", ".part");
  run(reads + q + " --shard " + kShards[1] + " --algo ReadWriter rq1.bam");
  run(reads + filter + " --shard " + kShards[1] + " --algo ReadWriter rf1.bam");

  // Joins of parts made alike equal their single runs.
  run(reads + q + " --algo Haplotyper hq.vcf.gz");
  run("--algo Haplotyper --merge hq_join.vcf.gz" + joined(hq));
  EXPECT_EQ(sh("bcftools view -H " + at("hq_join.vcf.gz")), sh("bcftools view -H " + at("hq.vcf.gz")));
  // (The table changes the calls: a join that took a part made without it would differ.)
  run("--algo Haplotyper --merge h_join.vcf.gz" + joined(h));
  EXPECT_NE(sh("bcftools view -H " + at("hq.vcf.gz")), sh("bcftools view -H " + at("h_join.vcf.gz")));
  run(reads + " --skip_no_coor --algo ReadWriter rs.bam");
  run("-r " + kRef + joinedInputs(rs) + " --algo ReadWriter rs_join.bam");
  EXPECT_EQ(sh("samtools view " + at("rs_join.bam")), sh("samtools view " + at("rs.bam")));
  EXPECT_EQ(sh("samtools view -c " + at("rs.bam") + " '*'"), "0\n");
  EXPECT_NE(sh("samtools view -c " + kBam + " '*'"), "0\n");

  // The record of a read part removed, and of a QualCal part (its tail from the record's tag on);
  // a VCF part decompressed; the regions of two interval files that differ in one region.
  sh("cd " + dir + " && samtools view -H r1.bam | grep -v driver_part > norec.sam && samtools reheader norec.sam r1.bam > norec1.bam"
     " && samtools index norec1.bam && zcat h1.vcf.gz > unz1.vcf"
     " && head -c $(grep -abo PREC qc1.part | tail -1 | cut -d: -f1) qc1.part > norecqc1.part"
     " && awk 'BEGIN{for (i = 0; i < 40; i++) print \"chr1\\t\" i * 1000 \"\\t\" i * 1000 + 500}' > a.bed"
     " && sed '17s/500$/600/' a.bed > b.bed");
  run(reads + " --interval a.bed --shard chr1:1-30000 --algo QualCal bed_a.part");
  run(reads + " --interval b.bed --shard chr1:30001-60000,chr2,chrM --algo QualCal bed_b.part");

  const std::string out = at("refused.out");
  const std::string readJoin = kDriver + " -r " + kRef + " -i " + r[0] + " -i ";
  const std::string whole = ", not a whole file: join the parts of its split first (driver --algo ";
  const struct {
    const char* what;
    std::string command;
    std::string message;
  } cases[] = {
      {"VCF parts made with and without -q", kDriver + " --algo Haplotyper --merge " + out + ".vcf.gz " + h[0] + " " + hq[1] +
                                                 " " + h[2],
       "Haplotyper: part " + hq[1] + " is not of the split of part " + h[0] + ": they differ in --qual_cal: recal.table "
       "against (not given)"},
      {"read parts made with and without -q", readJoin + at("rq1.bam") + " -i " + r[2] + " --algo ReadWriter " + out + ".bam",
       "Input parts of one --shard split: part " + at("rq1.bam") + " is not of the split of part " + r[0] +
           ": they differ in --qual_cal: recal.table against (not given)"},
      {"read parts made with and without a read filter",
       readJoin + at("rf1.bam") + " -i " + r[2] + " --algo ReadWriter " + out + ".bam",
       "part " + at("rf1.bam") + " is not of the split of part " + r[0] + ": they differ in --read_filter: "
       "QualCalFilter,table="},
      {"read parts made with and without --skip_no_coor",
       readJoin + r[1] + " -i " + rs[2] + " --algo ReadWriter " + out + ".bam",
       "part " + rs[2] + " is not of the split of part " + r[0] + ": they differ in --skip_no_coor: (set) against (not given)"},
      {"a gVCF part called jointly", kDriver + " -r " + kRef + " --algo GVCFtyper -v " + g[1] + " " + out + ".vcf.gz",
       "GVCFtyper: " + g[1] + ": Vcf file " + g[1] + " is a part of a --shard split made by Haplotyper" + whole +
           "Haplotyper --merge OUT PART1 PART2 ...)"},
      {"gVCF parts called jointly per shard",
       kDriver + " -r " + kRef + " --shard " + kShards[1] + " --algo GVCFtyper " + out + ".vcf.gz " + g[1],
       "Vcf file " + g[1] + " is a part of a --shard split made by Haplotyper" + whole + "Haplotyper --merge"},
      {"a part as dbSNP", kDriver + " " + reads + " --algo Haplotyper --dbsnp " + h[1] + " " + out + ".vcf.gz",
       "Haplotyper: Vcf file " + h[1] + " is a part of a --shard split made by Haplotyper" + whole + "Haplotyper --merge"},
      {"a part as given alleles", kDriver + " " + reads + " --algo Genotyper --given " + gt[1] + " " + out + ".vcf.gz",
       "Vcf file " + gt[1] + " is a part of a --shard split made by Genotyper" + whole + "Genotyper --merge"},
      {"a QualCal part as -q", kDriver + " " + reads + " -q " + qc[1] + " --algo ReadWriter " + out + ".bam",
       "QualCal table file " + qc[1] + " is a part of a --shard split made by QualCal" + whole + "QualCal --merge"},
      {"a QualCal part plotted", kDriver + " --algo QualCal --plot --before " + qc[1] + " " + out + ".csv",
       "QualCal: table " + qc[1] + " is a part of a --shard split made by QualCal" + whole + "QualCal --merge"},
      {"Genotyper's join given Haplotyper's parts", kDriver + " --algo Genotyper --merge " + out + ".vcf.gz" + joined(h),
       "Genotyper: part " + h[0] + " was made by Haplotyper: parts of another algorithm; join them with --algo "
       "Haplotyper --merge"},
      {"Haplotyper's join given Genotyper's parts", kDriver + " --algo Haplotyper --merge " + out + ".vcf.gz" + joined(gt),
       "Haplotyper: part " + gt[0] + " was made by Genotyper: parts of another algorithm; join them with --algo "
       "Genotyper --merge"},
      {"a read part whose record was removed", readJoin + at("norec1.bam") + " -i " + r[2] + " --algo ReadWriter " + out + ".bam",
       "Input file " + at("norec1.bam") + " has no part record: it is a complete file, not a part, among the parts " + r[0]},
      {"a QualCal part whose record was removed",
       kDriver + " --algo QualCal --merge " + out + ".table " + qc[0] + " " + at("norecqc1.part") + " " + qc[2],
       "QualCal: file " + at("norecqc1.part") + " has no part record"},
      {"a VCF part decompressed", kDriver + " --algo Haplotyper --merge " + out + ".vcf " + h[0] + " " + at("unz1.vcf") + " " + h[2],
       "Haplotyper: part " + at("unz1.vcf") + " was rewritten by another tool (decompressed, say) or changed"},
      {"parts of interval files that differ in one region",
       kDriver + " --algo QualCal --merge " + out + ".table " + at("bed_a.part") + " " + at("bed_b.part"),
       "QualCal: part " + at("bed_b.part") + " is not of the split of part " + at("bed_a.part") + ": it belongs to another "
       "split: its scope has chr1:16001-16600 where the other's has chr1:16001-16500 (region 17 of 40 against 40)"},
  };
  for (const auto& c : cases) {
    const testutil::RunResult result = testutil::run(c.command);
    EXPECT_EQ(result.status, 1) << c.what << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << "\n" << result.err;
    // A message names what differs, not two lists of regions whole.
    EXPECT_LT(result.err.size(), 4000u) << c.what;
    EXPECT_EQ(sh("ls " + dir + " | grep -c '^refused' || true"), "0\n") << c.what;
  }
}

// Haplotyper's active regions, and so its records, must depend only on the input. On the 5 %
// mixture, a shard that starts at chr2:15541 (a 777-base shard size's, or a split's cut there,
// off the 1,000-base grid) once restarted the activity profile just before the active region
// around chr2:15826 and cut it otherwise, changing that record's annotations.
TEST(HaplotyperShards, RecordsDoNotDependOnShardSizeOrCuts) {
  const std::string mix = std::string(KORV_CONTAMINATION_SIM) + "/mix5.bam";
  ASSERT_EQ(fileExists(mix + ".bai"), "yes");
  testutil::TempDir dir;
  const std::string run = kDriver + " -r " + kRef + " -i " + mix + " -t 2 --interval chr2:1-20000 ";
  auto lines = [&](const std::string& vcf, const std::string& name) {
    sh("grep -v '^##KorvalinCommandLine' " + vcf + " > " + dir.file(name));
    return dir.file(name);
  };
  auto differences = [](const std::string& want, const std::string& got) {
    return testutil::run("diff " + want + " " + got + " | head -n 8").out;
  };
  for (const char* mode : {"", " --emit_mode gvcf"}) {
    const std::string algo = std::string(" --algo Haplotyper") + mode + " ";
    sh(run + algo + dir.file("single.vcf") + " 2>/dev/null");
    const std::string want = lines(dir.file("single.vcf"), "single.txt");
    ASSERT_EQ(sh("awk -F'\\t' '$2 == 15826' " + want + " | wc -l"), "1\n") << mode;

    const std::string step = dir.file("step.vcf");
    sh(run + "--shard_param 777" + algo + step + " 2>/dev/null");
    EXPECT_EQ(differences(want, lines(step, "step.txt")), "") << "--shard_param 777" << mode;

    std::string parts;
    const char* shards[] = {"chr2:1-7777", "chr2:7778-15540", "chr2:15541-20000"};
    for (size_t k = 0; k < 3; ++k) {
      const std::string part = dir.file("p" + std::to_string(k) + ".vcf");
      sh(run + "--shard " + shards[k] + algo + part + " 2>/dev/null");
      parts += " " + part;
    }
    sh(kDriver + " -t 2 --algo Haplotyper --merge " + dir.file("join.vcf") + parts + " 2>/dev/null");
    EXPECT_EQ(differences(want, lines(dir.file("join.vcf"), "join.txt")), "") << "parts ending at 7777 15540" << mode;
  }
}

// Genotyper records must not depend on where steps and shards are cut: every event is anchored
// in one step and read whole there. On the bundled sample and on deletions of 5-19 bases planted
// across multiples of 1,000 and 777 (the steps of the default run and of a 777-base shard size).
TEST(GenotyperEdges, RecordsDoNotDependOnStepsOrShards) {
  testutil::TempDir dir;
  const std::string edges = KORV_GENOTYPER_EDGES;
  const struct {
    std::string bam;
    std::vector<std::string> shards;  // cuts inside events
    size_t minDeletions;              // deletions of 5 bases or more the single run must call
  } sets[] = {
      {kBam, kShards, 0},
      {edges + "/sim.bam", {"chr1:1-1998", "chr1:1999-60000,chr2:1-5999", "chr2:6000-40000,chrM"}, 90},
  };
  int n = 0;
  for (const auto& set : sets) {
    const std::string stem = dir.file("g" + std::to_string(++n));
    const std::string run = kDriver + " -r " + kRef + " -i " + set.bam + " -t 3 ";
    const std::string algo = " --algo Genotyper --var_type both ";
    sh(run + algo + stem + ".vcf.gz 2>/dev/null");
    const std::string want = sh("bcftools view -H " + stem + ".vcf.gz");
    const std::string deletions = sh("bcftools view -H " + stem + ".vcf.gz | awk 'length($4) - length($5) >= 5' | wc -l");
    EXPECT_GE(std::stoul(deletions), set.minDeletions) << set.bam;
    for (const char* param : {"777", "100000", "100000/333"}) {
      const std::string out = stem + "_" + std::to_string(std::hash<std::string>()(param)) + ".vcf.gz";
      sh(run + "--shard_param " + param + algo + out + " 2>/dev/null");
      EXPECT_EQ(sh("bcftools view -H " + out), want) << set.bam << " --shard_param " + std::string(param);
    }
    std::string parts;
    for (size_t k = 0; k < set.shards.size(); ++k) {
      parts += " " + stem + "_p" + std::to_string(k) + ".vcf.gz";
      sh(run + "--shard " + set.shards[k] + algo + stem + "_p" + std::to_string(k) + ".vcf.gz 2>/dev/null");
    }
    sh(kDriver + " --algo Genotyper --merge " + stem + "_join.vcf.gz" + parts + " 2>/dev/null");
    EXPECT_EQ(sh("bcftools view -H " + stem + "_join.vcf.gz"), want) << set.bam;
  }
}

}  // namespace
