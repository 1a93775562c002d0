// Haplotyper calling through the real driver on the simulated genome with a planted diploid
// truth: accuracy, records that do not depend on threads, job sizes or shards, gVCF records
// between reference blocks with phase sets, given alleles at every cut, sites of reads split over
// several alleles, dbSNP IDs as bcftools annotate gives them, and a failed write.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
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
const std::string kRegion = "chr2:1-150000";
const std::string kBundled = KORV_TEST_DATA;

const auto sh = &testutil::check;

void call(const std::string& out, const std::string& driverArgs, const std::string& algoArgs = "") {
  auto r = testutil::run(kDriver + " -r " + kRef + " -i " + kBam + " " + driverArgs + " --algo Haplotyper " +
                         algoArgs + " " + out);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The scorer's figures by class and name, from its "snp tp=N fp=N fn=N precision=X recall=X
// f1=X gt=X" lines.
std::map<std::string, std::map<std::string, double>> score(const std::string& calls, const std::string& truth,
                                                           std::string& text) {
  text = sh(kScripts + "/score_calls.py " + kRef + " " + truth + " " + calls);
  std::map<std::string, std::map<std::string, double>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind, f;
    fields >> kind;
    while (fields >> f) {
      const size_t eq = f.find('=');
      if (eq != std::string::npos) out[kind][f.substr(0, eq)] = std::stod(f.substr(eq + 1));
    }
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A 1200-base contig and error-free 100-base reads, every 4 bases, from two haplotypes: the
// first carries SNPs at 0-based 600 and 606, the second one at 603 — two sites in cis and one
// in trans inside one active region. The sites lie closer than the smallest k-mer, so that no
// assembly graph joins them into haplotypes the reads do not carry (those would leave the
// region unphased). Writes ref.fa(.fai) and reads.bam(.bai) into `dir`.
void writePhasingFixture(const testutil::TempDir& dir) {
  std::string ref(1200, 'A');
  uint64_t x = 12345;
  for (char& c : ref) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = "ACGT"[(x >> 33) & 3];
  }
  auto alt = [&](size_t p) { return "ACGT"[(std::string("ACGT").find(ref[p]) + 1) % 4]; };
  std::string hapA = ref, hapB = ref;
  hapA[600] = alt(600);
  hapA[606] = alt(606);
  hapB[603] = alt(603);
  std::ofstream(dir.file("ref.fa")) << ">chrP\n" << ref << "\n";
  std::ofstream sam(dir.file("reads.sam"));
  sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrP\tLN:1200\n@RG\tID:p\tSM:phase\n";
  int n = 0;
  for (size_t start = 400; start + 102 <= 860; start += 4) {
    for (int h = 0; h < 2; ++h) {
      const size_t at = start + 2 * h;
      sam << "r" << n << "\t" << (n / 2 % 2 ? 16 : 0) << "\tchrP\t" << at + 1 << "\t60\t100M\t*\t0\t0\t"
          << (h == 0 ? hapA : hapB).substr(at, 100) << "\t" << std::string(100, '?') << "\tRG:Z:p\n";
      ++n;
    }
  }
  sam.close();
  sh("cd " + dir.path() + " && samtools faidx ref.fa && samtools view -b -o reads.bam reads.sam && samtools index reads.bam");
}

// The caller-site fixture (tests/data/make_caller_sites.py) in `dir`: ref.fa, reads.bam and
// given.vcf.gz, indexed.
void writeCallerSites(const testutil::TempDir& dir) {
  sh("cd " + dir.path() + " && " + testutil::python() + " " + kBundled +
     "/make_caller_sites.py . && samtools faidx ref.fa && samtools view -b -o reads.bam reads.sam && "
     "samtools index reads.bam && bgzip given.vcf && tabix -p vcf given.vcf.gz");
}

}  // namespace

TEST(HaplotyperCalls, AccurateOnSimulatedTruthAndTheSameForAnyLayout) {
  testutil::TempDir dir;
  const std::string whole = dir.file("whole.vcf.gz");
  call(whole, "-t 8");
  std::string text;
  auto f = score(whole, kTruth, text);
  EXPECT_GE(f["snp"]["f1"], 0.995) << text;
  EXPECT_GE(f["indel"]["f1"], 0.98) << text;
  EXPECT_EQ(testutil::run("bcftools norm --check-ref e -f " + kRef + " " + whole + " -o /dev/null").status, 0);
  EXPECT_EQ(sh("tabix -l " + whole), "chr1\nchr2\n");

  std::string first;
  for (const char* args : {"-t 1", "-t 8 --shard_param 10000", "-t 8 @--phmm_chunk_size 1",
                                  "-t 8 @--assemble_qlen 0"}) {
    const std::string a(args);
    const size_t at = a.find('@');
    const std::string out = dir.file("layout.vcf.gz");
    call(out, a.substr(0, at) + " --interval " + kRegion, at == std::string::npos ? "" : a.substr(at + 1));
    const std::string got = sh("bcftools view -H " + out);
    EXPECT_FALSE(got.empty());
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << args;
  }
}

TEST(HaplotyperCalls, GvcfRecordsSitBetweenBlocksAndArePhased) {
  testutil::TempDir dir;
  const std::string gvcf = dir.file("calls.g.vcf.gz");
  call(gvcf, "-t 8 --interval " + kRegion, "--emit_mode gvcf");
  EXPECT_EQ(testutil::run("bcftools norm --check-ref e -f " + kRef + " " + gvcf + " -o /dev/null").status, 0);
  // Every record carries <NON_REF>; records and blocks tile the interval.
  long next = 0;
  for (const std::string& l : lines(sh("bcftools query -f '%POS\\t%INFO/END\\t%REF\\t%ALT\\n' " + gvcf))) {
    std::istringstream in(l);
    long pos;
    std::string end, ref, alt;
    in >> pos >> end >> ref >> alt;
    EXPECT_NE(alt.find("<NON_REF>"), std::string::npos) << l;
    EXPECT_EQ(pos - 1, next) << l;
    next = end == "." ? pos - 1 + static_cast<long>(ref.size()) : std::stol(end);
  }
  EXPECT_EQ(next, 150000);
  // The non-reference genotypes recover the truth SNPs and indels of the interval.
  const std::string truth = dir.file("truth.vcf.gz");
  sh("bcftools view -r " + kRegion + " -Oz -o " + truth + " " + kTruth);
  std::string text;
  auto f = score(gvcf, truth, text);
  ASSERT_GT(f["snp"]["tp"] + f["snp"]["fn"], 100) << text;
  ASSERT_GT(f["indel"]["tp"] + f["indel"]["fn"], 10) << text;
  EXPECT_GE(f["snp"]["recall"], 0.99) << text;
  EXPECT_GE(f["indel"]["recall"], 0.97) << text;
  // Phased sites come in phase sets of at least two records sharing their PID.
  std::map<std::string, int> sets;
  for (const std::string& l : lines(sh("bcftools query -i 'FMT/PGT!=\".\"' -f '[%PGT %PID]\\n' " + gvcf))) {
    std::istringstream in(l);
    std::string pgt, pid;
    in >> pgt >> pid;
    EXPECT_TRUE(pgt == "0|1" || pgt == "1|0") << l;
    ++sets[pid];
  }
  EXPECT_FALSE(sets.empty());
  for (const auto& kv : sets) EXPECT_GE(kv.second, 2) << kv.first;
}

TEST(HaplotyperCalls, GivenAllelesAndAFailedWrite) {
  testutil::TempDir dir;
  const std::string out = dir.file("given.vcf.gz");
  call(out, "-t 4 --interval " + kRegion, "--given " + kTruth);
  EXPECT_EQ(sh("bcftools query -f '%POS\\n' " + out), sh("bcftools query -r " + kRegion + " -f '%POS\\n' " + kTruth));
  auto r = testutil::run(kDriver + " -t 2 -r " + kRef + " -i " + kBam + " --interval " + kRegion +
                         " --algo Haplotyper /dev/full");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
}

// Every given site inside the run's intervals is written as the whole run writes it, a no-call
// at depth 0 where no read reaches it (11, 21, 31, 896, 6501), whatever the intervals, the step
// size, the thread count or the parts of a split: a region whose reads are all too far from its
// sites for a usable clip once lost its given sites.
TEST(HaplotyperCalls, GivenSitesWrittenAtEveryCutWithOrWithoutReads) {
  testutil::TempDir dir;
  writeCallerSites(dir);
  const std::string given = dir.file("given.vcf.gz");
  auto call = [&](const std::string& driverArgs, const std::string& out) {
    sh(kDriver + " -r " + dir.file("ref.fa") + " -i " + dir.file("reads.bam") + " " + driverArgs +
       " --algo Haplotyper --given " + given + " " + out + " 2>/dev/null");
  };
  const std::string whole = dir.file("whole.vcf.gz");
  call("-t 3", whole);
  EXPECT_EQ(sh("bcftools query -f '%POS\\n' " + whole), sh("bcftools query -f '%POS\\n' " + given));
  EXPECT_EQ(sh("bcftools query -i 'INFO/DP=0' -f '%POS [%GT]\\n' " + whole),
            "11 ./.\n21 ./.\n31 ./.\n896 ./.\n6501 ./.\n");
  const struct {
    const char* args;
    const char* regions;  // the run's intervals, nullptr for the whole contig
  } cuts[] = {
      {"-t 1 --interval chrS:1-40", "chrS:1-40"},
      {"-t 3 --interval chrS:880-905", "chrS:880-905"},
      {"-t 3 --interval chrS:1-40,chrS:850-1100", "chrS:1-40,chrS:850-1100"},
      {"-t 8 --interval chrS:6400-6600", "chrS:6400-6600"},
      {"-t 2 --shard_param 500/100", nullptr},
      {"-t 8 --shard_param 300/50 --interval chrS:1-40,chrS:850-2100,chrS:6400-6600",
       "chrS:1-40,chrS:850-2100,chrS:6400-6600"},
  };
  for (const auto& c : cuts) {
    const std::string out = dir.file("cut.vcf.gz");
    call(c.args, out);
    const std::string expected =
        sh("bcftools view -H " + (c.regions ? "-t " + std::string(c.regions) + " " : std::string()) + whole);
    EXPECT_FALSE(expected.empty()) << c.args;
    EXPECT_EQ(sh("bcftools view -H " + out), expected) << c.args;
  }
  std::string parts;
  for (const char* shard : {"chrS:1-25", "chrS:26-1000", "chrS:1001-6500", "chrS:6501-7000"}) {
    const std::string part = dir.file(std::string("part_") + shard + ".vcf.gz");
    call("-t 2 --shard " + std::string(shard), part);
    parts += " " + part;
  }
  const std::string joined = dir.file("joined.vcf.gz");
  sh(kDriver + " -t 2 --algo Haplotyper --merge " + joined + parts + " 2>/dev/null");
  EXPECT_EQ(sh("bcftools view -H " + joined), sh("bcftools view -H " + whole));
}

// Reads in equal shares over three or four alleles (with and without reads of REF; a run of six
// A read one base short, as it is and one base long; a run of eight G read one base short, one
// base long and two bases short) reject REF although no ALT allele is more likely present than
// absent against the others, or all but one are not. Every mode calls each such site as the
// run's own gVCF joined by GVCFtyper calls it, never 0/0 at QUAL 0 nor with a REF that no read
// holds, and where bcftools calls one; the two-allele site at 5001 is called alike in all of them.
TEST(HaplotyperCalls, SitesOfReadsSplitOverSeveralAllelesCalledInEveryMode) {
  testutil::TempDir dir;
  writeCallerSites(dir);
  const std::string ref = dir.file("ref.fa"), bam = dir.file("reads.bam");
  auto call = [&](const std::string& args, const std::string& out) {
    sh(kDriver + " -t 2 -r " + ref + " -i " + bam + " --algo Haplotyper " + args + " " + out + " 2>/dev/null");
  };
  const std::string sites = "POS=1001 || POS=2001 || POS=3000 || POS=4001 || POS=5001 || POS=6000";
  auto calls = [&](const std::string& vcf) {
    return sh("bcftools query -i '" + sites + "' -f '%POS %REF %ALT %QUAL [%GT %AD %GQ %PL]\\n' " + vcf);
  };
  const std::string gvcf = dir.file("calls.g.vcf.gz"), joint = dir.file("joint.vcf.gz");
  call("--emit_mode gvcf", gvcf);
  sh(kDriver + " -t 2 -r " + ref + " --algo GVCFtyper -v " + gvcf + " " + joint + " 2>/dev/null");
  const std::string expected = calls(joint);
  ASSERT_EQ(sh("bcftools query -f '%POS\\n' " + joint), "1001\n2001\n3000\n4001\n5001\n6000\n");
  EXPECT_EQ(sh("bcftools mpileup -f " + ref + " " + bam + " 2>/dev/null | bcftools call -mv 2>/dev/null | "
               "bcftools query -f '%POS\\n'"),
            "1001\n2001\n3000\n4001\n5001\n6000\n");
  // Where no read holds REF, bcftools calls the same two alleles and genotype.
  const std::string alleles = " | bcftools query -i 'POS=6000' -f '%REF %ALT [%GT]\\n'";
  EXPECT_EQ(sh("bcftools view " + joint + alleles), "CGG C,CGGG 1/2\n");
  EXPECT_EQ(sh("bcftools mpileup -f " + ref + " " + bam + " 2>/dev/null | bcftools call -mv 2>/dev/null | bcftools norm -f " +
               ref + " 2>/dev/null" + alleles),
            "CGG C,CGGG 1/2\n");
  for (const char* mode : {"variant", "confident", "all"}) {
    const std::string out = dir.file(std::string(mode) + ".vcf.gz");
    call(std::string("--emit_mode ") + mode, out);
    EXPECT_EQ(calls(out), expected) << mode;
  }
}

// Breakend and symbolic ALT alleles are valid VCF: a given file holding them is read, and the
// records whose alleles are all structural are skipped with a count in the run log, leaving the
// calls those of the file without them, whatever the thread count.
TEST(HaplotyperCalls, GivenStructuralAllelesSkippedWithACount) {
  testutil::TempDir dir;
  const std::string plain = dir.file("plain.vcf.gz"), sv = dir.file("sv.vcf.gz");
  sh("bcftools view -Oz -o " + plain + " " + kTruth + " " + kRegion + " && tabix -p vcf " + plain);
  auto base = [&](long pos) {
    return sh("samtools faidx " + kRef + " chr2:" + std::to_string(pos) + "-" + std::to_string(pos) +
              " | tail -1 | tr -d '\\n'");
  };
  const std::string b1 = base(20000), b2 = base(40000), b3 = base(60000), b4 = base(80000);
  sh("(bcftools view -h " + plain + "; (bcftools view -H " + plain + "; printf 'chr2\\t20000\\tbnd1\\t" + b1 +
     "\\t" + b1 + "[chr1:3216[\\t.\\t.\\t.\\tGT\\t0/1\\nchr2\\t40000\\tdel1\\t" + b2 +
     "\\t<DEL>\\t.\\t.\\tSVTYPE=DEL;END=40100\\tGT\\t0/1\\nchr2\\t60000\\tbnd2\\t" + b3 + "\\t]chr1:100]" + b3 +
     "," + b3 + ".\\t.\\t.\\t.\\tGT\\t0/1\\nchr2\\t80000\\tins1\\t" + b4 +
     "\\t<INS:ME>\\t.\\t.\\t.\\tGT\\t0/1\\n') | sort -k1,1 -k2,2n) | bgzip > " + sv + " && tabix -p vcf " + sv);
  const std::string expected = dir.file("expected.vcf.gz");
  call(expected, "-t 4 --interval " + kRegion, "--given " + plain);
  for (const char* threads : {"-t 1", "-t 4"}) {
    const std::string out = dir.file(std::string("sv") + threads[3] + ".vcf.gz");
    auto r = testutil::run(kDriver + " " + threads + " -r " + kRef + " -i " + kBam + " --interval " + kRegion +
                           " --algo Haplotyper --given " + sv + " " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Haplotyper: skipped 4 records of the given vcf with only symbolic or breakend alleles\n"),
              std::string::npos)
        << threads << "\n" << r.err;
    EXPECT_EQ(sh("bcftools view -H " + out), sh("bcftools view -H " + expected)) << threads;
  }
}

// A given file out of order, or beside the index of another file, is refused rather than read
// as holding no records.
TEST(HaplotyperCalls, GivenFileOutOfOrderOrWithAForeignIndexRefused) {
  testutil::TempDir dir;
  const std::string given = dir.file("given.vcf.gz");
  sh("bcftools view -Oz -o " + given + " " + kTruth + " " + kRegion + " && tabix -p vcf " + given);
  const std::string script = std::string(KORV_TEST_DATA) + "/vcf_stale_index.py ";
  sh(script + "swap " + given + " " + dir.file("unsorted.vcf.gz"));
  sh(script + "header " + given + " " + dir.file("foreign.vcf.gz"));
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"unsorted.vcf.gz", "Unsorted vcf file " + dir.file("unsorted.vcf.gz") + ": chr2:"},
      {"foreign.vcf.gz", "Haplotyper: Index does not match vcf file " + dir.file("foreign.vcf.gz")},
  };
  for (const auto& c : cases) {
    auto r = testutil::run(kDriver + " -t 2 -r " + kRef + " -i " + kBam + " --interval " + kRegion +
                           " --algo Haplotyper --given " + dir.file(c.file) + " " + dir.file("out.vcf.gz"));
    EXPECT_NE(r.status, 0) << c.file;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Sites carried by the same haplotype share a phase set and its PGT; a site on the other
// haplotype joins the set with the opposite PGT. The PID names the set's first site. (Phasing
// is a gVCF-mode feature.)
TEST(HaplotyperCalls, PlantedHetSnpsShareAPhaseSet) {
  testutil::TempDir dir;
  writePhasingFixture(dir);
  const std::string out = dir.file("phased.g.vcf.gz");
  auto r = testutil::run(kDriver + " -t 2 -r " + dir.file("ref.fa") + " -i " + dir.file("reads.bam") +
                         " --algo Haplotyper --emit_mode gvcf " + out);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sites = lines(sh("bcftools query -i 'GT=\"het\"' -f '%POS %REF %ALT [%PGT %PID]\\n' " + out));
  ASSERT_EQ(sites.size(), 3u) << sh("bcftools view -H -i 'GT=\"het\"' " + out);
  std::vector<std::vector<std::string>> f;
  for (const std::string& l : sites) {
    std::istringstream in(l);
    f.emplace_back(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
    ASSERT_EQ(f.back().size(), 5u) << l;
  }
  EXPECT_EQ(f[0][0] + f[1][0] + f[2][0], "601604607");
  const std::string firstAlt = f[0][2].substr(0, f[0][2].find(','));
  for (const auto& site : f) EXPECT_EQ(site[4], "601_" + f[0][1] + "_" + firstAlt);
  EXPECT_TRUE(f[0][3] == "0|1" || f[0][3] == "1|0") << f[0][3];
  EXPECT_EQ(f[2][3], f[0][3]);
  EXPECT_EQ(f[1][3], f[0][3] == "0|1" ? "1|0" : "0|1");
}

// A pair-HMM or realignment job that throws (the test hook fails the N-th job of its kind) ends
// the run with the job's message and status 255, whatever the thread count and however the
// region's reads are cut into jobs; the output is removed with its parts.
TEST(HaplotyperCalls, AFailedRegionJobEndsTheRunWithItsMessage) {
  struct Case {
    const char* hook;
    const char* algoArgs;
    const char* message;
  };
  const Case cases[] = {
      {"pairhmm:30", "", "pair-HMM job 30 failed"},
      {"pairhmm:400", "--phmm_chunk_size 1", "pair-HMM job 400 failed"},
      {"realign:30", "", "realignment job 30 failed"},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"1", "8"}) {
      testutil::TempDir dir;
      const std::string out = dir.file("failed.vcf.gz");
      auto r = testutil::run(std::string("haplotyper_fail_chunk=") + c.hook + " " + kDriver + " -t " + threads +
                             " -r " + kRef + " -i " + kBam + " --interval chr2:1-100000 --algo Haplotyper " +
                             c.algoArgs + " " + out);
      const std::string what = std::string(c.hook) + " -t " + threads;
      EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
      EXPECT_NE(testutil::run("bcftools view -H " + out).status, 0) << what;
      EXPECT_NE(testutil::run("test -e " + out + ".tbi").status, 0) << what;
      // Neither the output nor a part file is left.
      EXPECT_EQ(testutil::check("ls -A " + dir.path()), "") << what;
    }
  }
}

// Known sites made from the calls of a run without them: a third as called, a third with another
// base as the ALT (no match), a third with that base listed before the called ALT (a match
// through its second ALT). With them, every record gets the ID and DB flag that bcftools annotate
// gives the run without them, and nothing else changes; gVCF reference blocks get none.
TEST(HaplotyperCalls, DbsnpIdsAndFlagsAsBcftoolsAnnotateGivesThem) {
  const char* const kKnownFromCalls = R"({
    split($5, alts, ","); other = "";
    for (i = 1; i <= 4 && other == ""; i++) {
      b = substr("ACGT", i, 1); used = b == $4;
      for (k in alts) used = used || alts[k] == b;
      if (!used) other = b;
    }
    $3 = "rs" NR; $6 = "."; $7 = "."; $8 = ".";
    if (NR % 3 == 1) print;
    else if (NR % 3 == 2) { if (length($4) == 1 && length($5) == 1) { $5 = other; print } }
    else { $5 = other "," $5; print }
  })";
  testutil::TempDir dir;
  auto haplotyper = [&](const std::string& out, const std::string& driverArgs, const std::string& algoArgs) {
    auto r = testutil::run(kDriver + " -r " + kBundled + "/ref.fa -i " + kBundled + "/sample.bam " + driverArgs +
                           " --algo Haplotyper " + algoArgs + " " + out);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  const std::string calls = dir.file("calls.vcf.gz"), known = dir.file("known.vcf.gz");
  haplotyper(calls, "-t 2", "");
  sh("(bcftools view -h " + calls + " | grep -E '^##(fileformat|contig)'; "
     "printf '#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n'; bcftools view -H -G " + calls +
     " | awk -F'\\t' -v OFS='\\t' '" + kKnownFromCalls + "') | bgzip > " + known + " && tabix -p vcf " + known);
  const std::string fields = " -f '%CHROM %POS %REF %ALT %ID %INFO/DB\\n' ";
  struct Case {
    const char* driverArgs;
    const char* algoArgs;
  } const cases[] = {
      {"-t 1", ""},
      {"-t 4 --shard_param 10000", "--emit_mode gvcf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algoArgs);
    const std::string plain = dir.file("plain.vcf.gz"), with = dir.file("with.vcf.gz");
    haplotyper(plain, c.driverArgs, c.algoArgs);
    haplotyper(with, c.driverArgs, std::string(c.algoArgs) + " -d " + known);
    const std::string ours = sh("bcftools query" + fields + with);
    EXPECT_EQ(ours, sh("bcftools annotate -a " + known + " -c ID -m +DB " + plain + " | bcftools query" + fields));
    size_t ids = 0;
    for (const std::string& l : lines(ours)) ids += l.find(" rs") != std::string::npos;
    EXPECT_GE(ids, 30u) << ours;
    // DB exactly where an ID was set, never on a reference block.
    EXPECT_EQ(sh("bcftools query -f '%ID %INFO/DB %ALT\\n' " + with +
                 " | awk '($1 == \".\") != ($2 == \".\") || ($1 != \".\" && $3 == \"<NON_REF>\")'"),
              "");
    EXPECT_EQ(sh("bcftools annotate -x ID,INFO/DB " + with + " | bcftools view -H"), sh("bcftools view -H " + plain));
  }
}
