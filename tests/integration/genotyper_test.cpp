// Genotyper through the real driver on a simulated genome with a planted diploid truth, judged
// by bcftools, samtools and tabix: accuracy against the truth and beside bcftools call, output
// that the tools read and index alike, the same records for any thread count, dbSNP IDs, allele
// counts, other ploidies, given alleles, and inputs refused before any output appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kScripts = std::string(KORV_TEST_DATA) + "/genotyper";
const std::string kSim = std::string(KORV_BIG_BAM).substr(0, std::string(KORV_BIG_BAM).rfind('/')) + "/genotyper";
const std::string kRef = kSim + "/ref.fa";
const std::string kBam = kSim + "/sim.bam";
const std::string kTruth = kSim + "/truth.vcf.gz";
// A region of the second contig keeps the runs that write every position short.
const std::string kRegion = "chr2:1-60000";

const auto sh = &testutil::check;

std::string genotype(const std::string& out, const std::string& driverArgs, const std::string& algoArgs,
                     const std::string& bam = kBam) {
  auto r = testutil::run(kDriver + " -r " + kRef + " -i " + bam + " " + driverArgs + " --algo Genotyper " + algoArgs +
                         " " + out);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.err;
}

struct Score {
  double precision = 0, recall = 0, f1 = 0, gt = 0;
};

// "snp tp=.. fp=.. fn=.. precision=X recall=X f1=X gt=X" lines of the scorer.
std::map<std::string, Score> score(const std::string& truth, const std::string& calls, std::string* text = nullptr) {
  std::string out = sh(testutil::python() + " " + kScripts + "/score_calls.py " + kRef + " " + truth + " " + calls);
  if (text) *text = out;
  std::map<std::string, Score> s;
  std::istringstream in(out);
  std::string kind, tp, fp, fn;
  Score v;
  while (in >> kind >> tp >> fp >> fn) {
    std::string p, r, f, g;
    in >> p >> r >> f >> g;
    v.precision = std::stod(p.substr(p.find('=') + 1));
    v.recall = std::stod(r.substr(r.find('=') + 1));
    v.f1 = std::stod(f.substr(f.find('=') + 1));
    v.gt = std::stod(g.substr(g.find('=') + 1));
    s[kind] = v;
  }
  return s;
}

std::string records(const std::string& vcf) { return sh("bcftools view -H " + vcf); }

class GenotyperRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    calls = dir->file("calls.vcf.gz");
    genotype(calls, "-t 8", "--var_type both");
  }
  static void TearDownTestSuite() { delete dir; }
  static testutil::TempDir* dir;
  static std::string calls;
};
testutil::TempDir* GenotyperRun::dir = nullptr;
std::string GenotyperRun::calls;

TEST_F(GenotyperRun, AccuracyAgainstTruthAndBesideBcftools) {
  const std::string theirs = dir->file("bcftools.vcf.gz");
  sh("bcftools mpileup -f " + kRef + " -a AD,DP " + kBam + " 2>/dev/null | bcftools call -mv -Oz -o " + theirs +
     " 2>/dev/null");
  std::string ourText, theirText;
  auto ours = score(kTruth, calls, &ourText);
  auto other = score(kTruth, theirs, &theirText);
  std::cout << "Genotyper:\n" << ourText << "bcftools:\n" << theirText << "both:\n"
            << sh(testutil::python() + " " + kScripts + "/score_calls.py " + kRef + " " + calls + " " + theirs + " --compare");
  EXPECT_GE(ours["snp"].f1, 0.99);
  EXPECT_GE(ours["snp"].f1, other["snp"].f1);
  EXPECT_GE(ours["snp"].gt, 0.99);
  EXPECT_GE(ours["indel"].recall, 0.85);
}

TEST_F(GenotyperRun, OutputReadsCleanChecksAgainstReferenceAndIndexesLikeTabix) {
  auto view = testutil::run("bcftools view " + calls + " > /dev/null");
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
  auto norm = testutil::run("bcftools norm --check-ref e -f " + kRef + " " + calls + " > /dev/null");
  EXPECT_EQ(norm.status, 0) << norm.err;
  const std::string fresh = dir->file("fresh.vcf.gz");
  sh("cp " + calls + " " + fresh + " && tabix -p vcf " + fresh);
  for (const char* region : {"chr1", "chr1:100000-200000", "chr2:1-50000", "chr2:499000-500000", "chr1:1-10"}) {
    SCOPED_TRACE(region);
    EXPECT_EQ(sh("tabix " + calls + " " + region), sh("tabix " + fresh + " " + region));
  }
}

TEST_F(GenotyperRun, SameRecordsForOneAndEightThreadsInEveryEmitMode) {
  for (const char* mode : {"variant", "confident", "all"}) {
    SCOPED_TRACE(mode);
    const std::string one = dir->file(std::string("one_") + mode + ".vcf.gz");
    const std::string eight = dir->file(std::string("eight_") + mode + ".vcf.gz");
    const std::string algo = std::string("--var_type both --emit_mode ") + mode;
    genotype(one, "-t 1 --interval " + kRegion, algo);
    genotype(eight, "-t 8 --shard_param 20000 --interval " + kRegion, algo);
    const std::string a = records(one);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, records(eight));
    if (std::string(mode) == "all") {
      // Every position of the region is considered.
      EXPECT_GE(std::stol(sh("bcftools view -H " + one + " | cut -f2 | sort -u | wc -l")), 60000);
    }
    if (std::string(mode) == "confident") {
      // Reference records only where the reference call passes.
      EXPECT_EQ(sh("bcftools view -H -i 'ALT=\".\" && QUAL<30' " + one + " | wc -l"), "0\n");
      EXPECT_NE(sh("bcftools view -H -i 'ALT=\".\"' " + one + " | wc -l"), "0\n");
    }
  }
}

TEST_F(GenotyperRun, DbsnpIdsAndFlagsAsBcftoolsAnnotateGivesThem) {
  const std::string dbsnp = dir->file("dbsnp.vcf.gz");
  sh("bcftools view -G " + kTruth + " | awk -F'\\t' -v OFS='\\t' '/^#/ { print; next } NR % 3 == 0 { $3 = \"rs\" NR; print }'"
     " | bgzip > " + dbsnp + " && tabix -p vcf " + dbsnp);
  const std::string with = dir->file("with_db.vcf.gz");
  genotype(with, "-t 4 --interval chr2", "--var_type both -d " + dbsnp);
  const std::string ours = sh("bcftools query -f '%CHROM %POS %REF %ALT %ID %INFO/DB\\n' " + with);
  const std::string plain = dir->file("chr2.vcf.gz");
  const std::string theirs = dir->file("annotated.vcf.gz");
  sh("bcftools view -r chr2 -Oz -o " + plain + " " + calls + " && tabix " + plain + " && bcftools annotate -a " + dbsnp +
     " -c ID -m +DB -Oz -o " + theirs + " " + plain);
  EXPECT_TRUE(ours == sh("bcftools query -f '%CHROM %POS %REF %ALT %ID %INFO/DB\\n' " + theirs));
  EXPECT_NE(ours.find(" rs"), std::string::npos);
}

TEST_F(GenotyperRun, AlleleCountsAsFillTagsRecomputesThem) {
  const std::string fmt = "'%CHROM %POS %INFO/AC %INFO/AN %INFO/AF\\n'";
  const std::string ours = sh("bcftools query -f " + fmt + " " + calls);
  const std::string theirs =
      sh("bcftools annotate -x INFO/AC,INFO/AN,INFO/AF " + calls + " | bcftools +fill-tags -- -t AC,AN,AF | "
         "bcftools query -f " + fmt);
  // AF to its three decimals: the recomputed values are rounded alike before comparing.
  auto round3 = [](const std::string& text) {
    std::istringstream in(text);
    std::ostringstream out;
    std::string c, p, ac, an, af;
    while (in >> c >> p >> ac >> an >> af) {
      std::string rounded;
      std::stringstream items(af);
      std::string item;
      while (std::getline(items, item, ',')) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.3f", std::stod(item));
        rounded += (rounded.empty() ? "" : ",") + std::string(buf);
      }
      out << c << ' ' << p << ' ' << ac << ' ' << an << ' ' << rounded << '\n';
    }
    return out.str();
  };
  EXPECT_EQ(round3(ours), round3(theirs));
}

TEST_F(GenotyperRun, DepthColumnsAsSamtoolsMpileupCountsThem) {
  // 200 bi-allelic SNP calls spread over the genome.
  const std::string sites = dir->file("sites.txt");
  const std::string positions = dir->file("positions.txt");
  sh("bcftools view -H -v snps -m2 -M2 " + calls + " | awk 'NR % 6 == 0 { print $1, $2, $5 }' | head -200 > " + sites +
     " && awk -v OFS='\\t' '{ print $1, $2 }' " + sites + " > " + positions);
  ASSERT_EQ(sh("wc -l < " + sites), "200\n");
  const std::string ours =
      sh("bcftools query -R " + positions + " -f '%CHROM %POS [%AD %DP] %INFO/DP %INFO/MQ0\\n' " + calls);
  const std::string theirs = sh("samtools mpileup -A -x -B -Q 0 -q 0 -s -f " + kRef + " -l " + positions + " " + kBam +
                                " 2>/dev/null | " + testutil::python() + " " + kScripts + "/pileup_counts.py " + sites);
  EXPECT_TRUE(ours == theirs) << ours.substr(0, 2000) << "\n--\n" << theirs.substr(0, 2000);
}

TEST(GenotyperPloidy, HaploidCallsOneHaplotypeAndHigherPloidiesWriteFullPLLists) {
  testutil::TempDir dir;
  const std::string haploid = dir.file("p1.vcf.gz");
  genotype(haploid, "-t 4", "--ploidy 1", kSim + "/hap1.bam");
  auto s = score(kSim + "/truth_hap1.vcf.gz", haploid);
  EXPECT_GE(s["snp"].f1, 0.99);
  for (int ploidy : {3, 4}) {
    SCOPED_TRACE(ploidy);
    const std::string out = dir.file("p" + std::to_string(ploidy) + ".vcf.gz");
    genotype(out, "-t 4 --interval chr2:1-100000", "--ploidy " + std::to_string(ploidy));
    auto view = testutil::run("bcftools view " + out + " > /dev/null");
    EXPECT_EQ(view.status, 0);
    EXPECT_EQ(view.err, "");
    // PL holds C(ploidy + alleles - 1, alleles - 1) values; GT has ploidy entries.
    std::istringstream in(sh("bcftools query -f '%ALT [%GT] [%PL]\\n' " + out));
    std::string alt, gt, pl;
    int lines = 0;
    while (in >> alt >> gt >> pl) {
      ++lines;
      const int n = 2 + static_cast<int>(std::count(alt.begin(), alt.end(), ','));
      long want = 1;
      for (int k = 1; k < n; ++k) want = want * (ploidy + k) / k;
      EXPECT_EQ(std::count(pl.begin(), pl.end(), ',') + 1, want) << alt << " " << pl;
      EXPECT_EQ(std::count(gt.begin(), gt.end(), '/') + 1, ploidy) << gt;
    }
    EXPECT_GT(lines, 50);
  }
}

// Two samples whose reads share names (one library split in two): mates pair only within a
// sample, so a sample's likelihoods never depend on the other sample's reads.
TEST(GenotyperSamples, SamplesSharingReadNamesAreCalledApart) {
  testutil::TempDir dir;
  const std::string a = dir.file("a.bam"), b = dir.file("b.bam");
  sh("samtools view -b -o " + a + " " + kBam + " " + kRegion + " && samtools index " + a);
  sh("samtools view -h " + a + " | sed -e '/^@RG/s/ID:sim/ID:copy/' -e '/^@RG/s/SM:sim/SM:copy/' -e 's/RG:Z:sim$/RG:Z:copy/'"
     " | samtools view -b -o " + b +
     " - && samtools index " + b);
  // Sites, genotypes and PLs of sample "sim", one line each.
  const std::string query = "bcftools query -s sim -f '%CHROM:%POS:%REF:%ALT[ %GT %PL]\\n' ";
  const struct {
    const char* algo;
  } cases[] = {{"Genotyper"}, {"Haplotyper"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo);
    const std::string one = dir.file(std::string(c.algo) + "_one.vcf.gz");
    const std::string two = dir.file(std::string(c.algo) + "_two.vcf.gz");
    for (const auto& [out, inputs] : {std::pair{one, " -i " + a}, std::pair{two, " -i " + a + " -i " + b}}) {
      auto r = testutil::run(kDriver + " -t 4 -r " + kRef + " --interval " + kRegion + inputs + " --algo " + c.algo + " " + out);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string single = sh(query + one);
    EXPECT_GT(std::count(single.begin(), single.end(), '\n'), 50);
    // Every site of the single-sample run appears in the joint run with the same PLs.
    sh(query + one + " | sort > " + dir.file("one.txt") + " && " + query + two + " | sort > " + dir.file("two.txt"));
    EXPECT_EQ(sh("comm -23 " + dir.file("one.txt") + " " + dir.file("two.txt") + " | wc -l"), "0\n");
  }
}

TEST(GenotyperGiven, GenotypesGivenAllelesAndSkipsUnusableRecords) {
  testutil::TempDir dir;
  const std::string given = dir.file("given.vcf");
  const std::string base = sh("samtools faidx " + kRef + " chr2:7000-7002 | tail -n +2 | tr -d '\\n'");
  // Two bases that share neither end with the reference's three: a change of bases and length.
  auto other = [](char c) { return c == 'A' ? 'C' : 'A'; };
  const std::string complex = std::string(1, other(base[0])) + other(base[2]);
  const std::string b5000 = sh("samtools faidx " + kRef + " chr2:5000-5000 | tail -1 | tr -d '\\n'");
  const std::string b6000 = sh("samtools faidx " + kRef + " chr2:6000-6000 | tail -1 | tr -d '\\n'");
  sh("(bcftools view -h " + kTruth + " | grep -v '^#CHROM'; echo '##FILTER=<ID=LowQual,Description=\"Low\">';"
     " echo '##ALT=<ID=NON_REF,Description=\"Any other allele\">'; bcftools view -h " + kTruth + " | grep '^#CHROM';"
     " (bcftools view -H " + kTruth + "; printf 'chr2\\t5000\\t.\\t" + b5000 + "\\t" + (b5000 == "T" ? "A" : "T") +
     "\\t.\\tLowQual\\t.\\tGT\\t0/1\\n'; printf 'chr2\\t6000\\t.\\t" + b6000 +
     "\\t<NON_REF>\\t.\\t.\\t.\\tGT\\t0/0\\n'; printf 'chr2\\t7000\\t.\\t" + base +
     "\\t" + complex + "\\t.\\t.\\t.\\tGT\\t0/1\\n'; printf 'chr2\\t8000\\t.\\tN\\t<DEL>\\t.\\t.\\tEND=8100\\tGT\\t0/1\\n"
     "chr2\\t9000\\t.\\tN\\tN[chr1:321[,N.\\t.\\t.\\t.\\tGT\\t0/1\\n') | sort -k1,1 -k2,2n) | bgzip > " + given +
     ".gz && tabix -p vcf " + given + ".gz");
  const std::string out = dir.file("given_calls.vcf.gz");
  const std::string log = genotype(out, "-t 8 --interval chr2", "--var_type both --emit_mode all --given " + given + ".gz");
  // The structural records are read and skipped: no record at their positions.
  EXPECT_NE(log.find("Genotyper: skipped 2 records of the given vcf with only symbolic or breakend alleles\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(sh("bcftools view -H -r chr2:8000,chr2:9000 " + out), "");
  // One record per truth site, plus the <NON_REF> position and the complex allele.
  EXPECT_EQ(std::stol(sh("bcftools view -H " + out + " | wc -l")), std::stol(sh("bcftools view -H -r chr2 " + kTruth + " | wc -l")) + 2);
  EXPECT_EQ(sh("bcftools view -H -r chr2:5000 " + out), "");
  EXPECT_EQ(sh("bcftools query -r chr2:6000 -f '%POS %ALT\\n' " + out), "6000 .\n");
  EXPECT_EQ(sh("bcftools query -r chr2:7000 -f '%POS %REF %ALT\\n' " + out), "7000 " + base + " " + complex + "\n");
  // Genotypes at the truth SNPs.
  const std::string snps = dir.file("snps.vcf.gz");
  sh("bcftools view -v snps -Oz -o " + snps + " " + out + " && tabix " + snps);
  const std::string truth = dir.file("truth_chr2.vcf.gz");
  sh("bcftools view -r chr2 -Oz -o " + truth + " " + kTruth);
  auto s = score(truth, snps);
  EXPECT_GE(s["snp"].recall, 0.99);
  EXPECT_GE(s["snp"].gt, 0.99);
}

// Stretches without reads pass in one call; a run beside a Genotyper that emits every position
// cannot pass them and steps through every one. Both write the same records, and count the
// same unusable given records, on a thin sample (a read every two kilobases or so, and a few
// dense islands), so that reads begin and end everywhere around the skipped steps and shards.
TEST(GenotyperSparse, PassingOverStretchesWithoutReadsKeepsEveryRecord) {
  testutil::TempDir dir;
  const std::string bam = dir.file("thin.bam");
  sh(std::string(KORV_TEST_DATA) + "/make_thin_bam.sh " + kBam + " " + bam +
     " 7.002 chr1:10001-12500 chr1:300500-301200 chr1:699000-700000 chr2:1-1500 chr2:250999-252001");
  const std::string dbsnp = dir.file("dbsnp.vcf.gz");
  sh("bcftools view -G " + kTruth + " | awk -F'\t' -v OFS='\t' '/^#/ { print; next } NR % 3 == 0 { $3 = \"rs\" NR; print }'"
     " | bgzip > " + dbsnp + " && tabix -p vcf " + dbsnp);
  // The truth's sites, and a structural record every 7 kb, most of them where no read lies.
  const std::string given = dir.file("given.vcf.gz");
  sh("(bcftools view -h " + kTruth + " | grep -v '^#CHROM'; echo '##ALT=<ID=DEL,Description=\"Deletion\">';"
     " bcftools view -h " + kTruth + " | grep '^#CHROM'; (bcftools view -H " + kTruth + "; for c in chr1:700000 "
     "chr2:500000; do awk -v c=${c%:*} -v n=${c#*:} 'BEGIN { for (p = 3500; p < n; p += 7000) "
     "printf \"%s\\t%d\\t.\\tN\\t<DEL>\\t.\\t.\\tEND=%d\\tGT\\t0/1\\n\", c, p, p + 50 }'; done)"
     " | sort -k1,1 -k2,2n) | bgzip > " + given + " && tabix -p vcf " + given);
  const std::string run = kDriver + " -r " + kRef + " -i " + bam + " ";
  // The log line that counts the unusable given records, empty when there is none.
  auto givenCount = [](const std::string& log) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("records of the given vcf") != std::string::npos) return line;
    }
    return std::string();
  };
  const std::string algos[] = {
      "--var_type both --emit_conf 0 --call_conf 0",
      "--var_type both --emit_mode confident -d " + dbsnp,
      "--var_type both --given " + given,
      "--ploidy 1 --var_type indel",
  };
  // One stepped pass serves every row: the companion makes each caller beside it step through
  // every position, whatever else the pass holds.
  std::string stepping = run + "-t 8";
  for (size_t n = 0; n < std::size(algos); ++n) {
    stepping += " --algo Genotyper " + algos[n] + " " + dir.file("stepped" + std::to_string(n + 1) + ".vcf.gz");
  }
  auto base = testutil::run(stepping + " --algo Genotyper --emit_mode all " + dir.file("all.vcf.gz"));
  ASSERT_EQ(base.status, 0) << base.err;
  // Only the row with given records counts unusable ones, once.
  const std::string counted = givenCount(base.err);
  EXPECT_NE(counted, "") << base.err;
  EXPECT_EQ(base.err.find(counted), base.err.rfind(counted)) << base.err;
  int n = 0;
  for (const std::string& algo : algos) {
    SCOPED_TRACE(algo);
    const std::string stepped = dir.file("stepped" + std::to_string(++n) + ".vcf.gz");
    const std::string want = records(stepped);
    EXPECT_NE(want, "");
    const std::string wantCount = algo.find("--given") != std::string::npos ? counted : "";
    for (const char* layout : {"-t 1", "-t 8 --shard_param 20000/500", "-t 3 --shard_param 777"}) {
      SCOPED_TRACE(layout);
      const std::string out = dir.file("skipped.vcf.gz");
      auto r = testutil::run(run + layout + " --algo Genotyper " + algo + " " + out);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(records(out) == want);
      EXPECT_EQ(givenCount(r.err), wantCount);
    }
  }
  // The companion stepped through every position: it wrote a record at each.
  EXPECT_EQ(sh("bcftools view -H " + dir.file("all.vcf.gz") + " | cut -f1,2 | uniq | wc -l"), "1200000\n");
}

TEST(GenotyperInput, BadInputsFailBeforeAnyOutput) {
  testutil::TempDir dir;
  const std::string other = dir.file("other.vcf.gz");
  sh("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=5>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
     "chr1\\t1\\t.\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " + other + " && tabix -p vcf " + other);
  const std::string io = "-r " + kRef + " -i " + kBam;
  const std::string out = dir.file("out.vcf.gz");
  struct Case {
    std::string driver, algo, message;
  };
  const std::vector<Case> cases = {
      {io, "--no_such " + out, "Genotyper: unknown option"},
      {io, "--emit_mode gvcf " + out, "Genotyper: invalid emit_mode gvcf (must be one of variant, confident, all)"},
      {io, "--ploidy 0 " + out, "Genotyper: invalid ploidy 0"},
      {io, "--ploidy 2.5 " + out, "Genotyper: invalid ploidy 2.5"},
      {io, "--ploidy 21 " + out, "Genotyper: invalid ploidy 21"},
      {io, "--min_base_qual 256 " + out, "Genotyper: invalid min_base_qual 256"},
      {io, "--min_base_qual 17q " + out, "Genotyper: invalid min_base_qual 17q"},
      {io, "--call_conf 30x " + out, "Genotyper: invalid call_conf 30x"},
      {io, "--var_type 4 " + out, "Genotyper: invalid var_type 4 (must be one of snp, indel, both, 1, 2, 3)"},
      {io, "", "Genotyper: missing output file"},
      {io, out + " extra.vcf.gz", "Genotyper: extra argument after output"},
      {"-i " + kBam, out, "Genotyper: missing reference"},
      {"-r " + kRef, out, "Genotyper: missing bam input"},
      {io, "--given " + other + " " + out,
       "Genotyper: contigs in vcf " + other + " are not compatible with the reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algo);
    auto r = testutil::run(kDriver + " " + c.driver + " --algo Genotyper " + c.algo);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(sh("ls " + dir.path() + " | grep -c out || true"), "0\n");
  }
}

TEST(GenotyperReference, IupacCodesAndDeletionsGetNoSnpCall) {
  testutil::TempDir dir;
  // IUPAC codes over the first planted SNPs of chr2.
  const std::string ref = dir.file("iupac.fa");
  const std::string positions = sh("bcftools query -r chr2:1-60000 -i 'TYPE=\"snp\"' -f '%POS\\n' " + kTruth);
  std::string script = "python3 -c \"import sys\nlines=open('" + kRef +
                       "').read().split('>')[1:]\nout=open('" + ref + "','w')\nfor rec in lines:\n"
                       "  name,_,seq=rec.partition('\\n'); s=list(seq.replace('\\n',''))\n"
                       "  if name=='chr2':\n    for p in sys.argv[1:]: s[int(p)-1]='R'\n"
                       "  out.write('>'+name+'\\n'+'\\n'.join(''.join(s[i:i+60]) for i in range(0,len(s),60))+'\\n')\n\"";
  std::istringstream in(positions);
  std::string p;
  while (in >> p) script += " " + p;
  sh(script + " && samtools faidx " + ref);
  const std::string out = dir.file("iupac.vcf.gz");
  auto r = testutil::run(kDriver + " -r " + ref + " -i " + kBam + " --interval chr2:1-60000 --algo Genotyper " +
                         "--emit_mode confident " + out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools view -H -i 'REF=\"R\"' " + out + " | wc -l"), "0\n");
  EXPECT_NE(sh("bcftools view -H " + out + " | wc -l"), "0\n");
  // Inside planted heterozygous deletions (about half the reads delete) no SNP-site record,
  // not even a reference one, is written in mode confident.
  const std::string inside = sh(
      "bcftools query -r chr2:1-60000 -i 'strlen(REF)>strlen(ALT)' -f '%CHROM\\t%POS\\t%REF\\n' " + kTruth +
      " | awk -F'\\t' '{ for (i = 1; i < length($3); i++) print $1 \"\\t\" $2 + i }'");
  ASSERT_FALSE(inside.empty());
  const std::string targets = dir.file("inside.tsv");
  sh("printf '%s' '" + inside + "' > " + targets);
  EXPECT_EQ(sh("bcftools view -H -T " + targets + " " + out + " | awk 'length($4) == 1 && length($5) <= 1' | wc -l"),
            "0\n");
}

}  // namespace

TEST(GenotyperSamples, AltOrderDoesNotDependOnInputOrder) {
  testutil::TempDir dir;
  const std::string a = dir.file("a.bam"), b = dir.file("b.bam");
  const std::string region = "chr2:1-6000";
  sh("samtools view -b -o " + a + " " + kBam + " " + region + " && samtools index " + a);
  // A second sample whose reads hold C where the first's hold T at the heterozygous A>T of 2326,
  // so the two samples propose different ALT bases at that site.
  sh("samtools view -h " + a +
     " | sed -e '/^@RG/s/ID:sim/ID:copy/' -e '/^@RG/s/SM:sim/SM:copy/' -e 's/RG:Z:sim$/RG:Z:copy/'"
     " | awk -F'\\t' -v OFS='\\t' '!/^@/ && $3 == \"chr2\" && $6 == \"150M\" && $4 <= 2326 && 2326 < $4 + 150 {"
     " i = 2326 - $4 + 1; if (substr($10, i, 1) == \"T\") $10 = substr($10, 1, i - 1) \"C\" substr($10, i + 1) } { print }'"
     " | samtools view -b -o " + b + " - && samtools index " + b);
  std::string text[2];
  for (int k = 0; k < 2; ++k) {
    const std::string out = dir.file("calls" + std::to_string(k) + ".vcf.gz");
    const std::string inputs = k == 0 ? " -i " + a + " -i " + b : " -i " + b + " -i " + a;
    auto r = testutil::run(kDriver + " -r " + kRef + " --interval " + region + inputs + " --algo Genotyper " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    text[k] = sh("bcftools view -H -s sim,copy " + out);
  }
  EXPECT_NE(text[0].find("\t2326\t.\tA\tC,T\t"), std::string::npos) << text[0];
  EXPECT_EQ(text[0], text[1]);
}

// A read flagged unmapped never counts towards a call, whatever place and CIGAR it keeps: over the
// bundled sample with the pairs over a heterozygous site flagged unmapped, the callers call as
// without those pairs; with unmapped mates placed at their mates (the aligners' layout), as when
// those mates keep no CIGAR. The fixtures come from tests/data/genotyper/make_unmapped_reads.py.
TEST(GenotyperUnmapped, ReadsFlaggedUnmappedNeverCountTowardsACall) {
  testutil::TempDir dir;
  testutil::make(kScripts + "/make_unmapped_reads.py " + dir.path(), dir.file("nocigar.bam"));
  const std::string ref = std::string(KORV_TEST_DATA) + "/ref.fa";
  const struct {
    const char* what;
    const char* input;
    const char* without;  // the same reads without those flagged unmapped or without their CIGAR
  } layouts[] = {
      {"the pairs over chr1:13415 flagged unmapped", "flagged.bam", "removed.bam"},
      {"unmapped mates placed at their mates with a CIGAR", "cigar.bam", "nocigar.bam"},
  };
  for (const char* algo : {"Genotyper", "Haplotyper"}) {
    for (const auto& l : layouts) {
      SCOPED_TRACE(std::string(algo) + " over " + l.what);
      std::string calls[2];
      for (int k = 0; k < 2; ++k) {
        const std::string out = dir.file(std::string(algo) + "_" + (k ? l.without : l.input) + ".vcf.gz");
        const auto r = testutil::run(kDriver + " -t 3 -r " + ref + " -i " + dir.file(k ? l.without : l.input) +
                                     " --algo " + algo + " " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        calls[k] = sh("bcftools view -H " + out);
      }
      EXPECT_NE(calls[1], "");
      EXPECT_TRUE(calls[0] == calls[1]) << calls[0] << "\n--\n" << calls[1];
    }
  }
}
