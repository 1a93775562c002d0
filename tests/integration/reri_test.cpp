// REri run by the real driver on a simulated tumour / normal pair with tumour-only structural
// variants (a deletion, an inversion, a translocation) and a deletion shared with the normal
// (tests/data/onco/sv/make_sv_pair.sh): the evidence BAM checked with samtools against the
// inputs and an awk re-computation of each record's class, the mate file, outputs that do not
// depend on threads or shards, and the errors of bad requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kRef = std::string(KORV_TEST_DATA) + "/ref.fa";
const std::string kSim = KORV_SV_SIM;
const std::string kPair = " -i " + kSim + "/tumor.bam -i " + kSim + "/normal.bam";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string f;
  while (std::getline(s, f, sep)) v.push_back(f);
  return v;
}

class REriRun : public testing::Test {
 protected:
  testutil::TempDir dir;
  testutil::RunResult collect(const std::string& prefix, const std::string& driverOptions = "-t 4",
                              const std::string& options = "--tumor_sample TUMOR --normal_sample NORMAL",
                              const std::string& inputs = kPair) {
    return testutil::run(kDriver + " " + driverOptions + " -r " + kRef + inputs + " --algo REri " + options + " " +
                         prefix);
  }
};

TEST_F(REriRun, EvidenceBamHoldsTheAbnormalPairsOfThePlantedVariants) {
  const std::string p = dir.file("ev");
  auto r = collect(p);
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::check("samtools quickcheck " + p + ".bam");
  const auto header = split(testutil::check("samtools view --no-PG -H " + p + ".bam"), '\n');
  const auto inputSq = split(testutil::check("samtools view --no-PG -H " + kSim + "/tumor.bam | grep '^@SQ'"), '\n');
  ASSERT_EQ(header.size(), inputSq.size() + 2);
  EXPECT_EQ(header[0], "@HD\tVN:1.5\tSO:coordinate");
  for (size_t i = 0; i < inputSq.size(); ++i) EXPECT_EQ(header[i + 1], inputSq[i]);
  EXPECT_EQ(header.back().rfind("@PG\tID:korvalin-REri\tVN:korvalin-genomics-201611.03\tCL:", 0), 0u) << header.back();

  // Every record is an input record with AR, TN and OR appended.
  std::map<std::string, std::string> inputs;
  for (const auto& l : split(testutil::check("samtools view " + kSim + "/tumor.bam; samtools view " + kSim +
                                             "/normal.bam"),
                             '\n')) {
    const auto f = split(l, '\t');
    inputs[f[0] + "/" + f[1]] = l;
  }
  const auto records = split(testutil::check("samtools view " + p + ".bam"), '\n');
  ASSERT_GT(records.size(), 150u);
  for (const auto& l : records) {
    const auto f = split(l, '\t');
    const auto it = inputs.find(f[0] + "/" + f[1]);
    ASSERT_NE(it, inputs.end()) << l;
    const size_t tail = l.find("\tAR:i:");
    ASSERT_NE(tail, std::string::npos);
    EXPECT_EQ(l.substr(0, tail), it->second);
  }
  // The labels recomputed from each record's own fields: AR 2 mate unmapped, 1 same strand,
  // 0 mate on another contig or at an abnormal distance; TN from the read group; OR the strand.
  const std::string awk =
      "samtools view " + p + ".bam | awk -F'\\t' '{"
      " ar = -1; rev = int($2 / 16) % 2; mrev = int($2 / 32) % 2;"
      " if (int($2 / 8) % 2) ar = 2; else if (rev == mrev) ar = 1;"
      " else if ($7 != \"=\") ar = 0;"
      " else { d = rev ? $4 - $8 : $8 - $4; if (d >= 1000 || d <= -500) ar = 0 }"
      " tn = ($0 ~ /\\tRG:Z:tumor/) ? 1 : 0;"
      " want = \"AR:i:\" ar \"\\tTN:i:\" tn \"\\tOR:i:\" (1 - rev);"
      " if (index($0, want) == 0) print \"mismatch \" $0 }'";
  EXPECT_EQ(testutil::check(awk), "");

  // The planted variants' pairs: tumour reads of class 0 around the deletion and the
  // translocation (mates on chr2), of class 1 around the inversion; the shared deletion also
  // shows the normal's reads.
  auto count = [&](const std::string& filter) {
    return std::stoi(testutil::check("samtools view " + p + ".bam | awk -F'\\t' '" + filter + "' | wc -l"));
  };
  EXPECT_GT(count("$3 == \"chr1\" && $4 > 19000 && $4 < 20100 && /AR:i:0\\tTN:i:1/"), 5);
  EXPECT_GT(count("$3 == \"chr1\" && $4 > 34000 && $4 < 37100 && /AR:i:1\\tTN:i:1/"), 10);
  EXPECT_GT(count("$3 == \"chr1\" && $4 > 49000 && $4 < 50100 && $7 == \"chr2\" && /AR:i:0\\tTN:i:1/"), 5);
  EXPECT_GT(count("$3 == \"chr1\" && $4 > 7000 && $4 < 8100 && /AR:i:0\\tTN:i:0/"), 5);
  EXPECT_EQ(count("$3 == \"chr1\" && $4 > 25000 && $4 < 33000"), 0);

  // The mate file: one line per record with a mate contig, sorted by the mate's position.
  const auto mate = split(testutil::check("grep -v '^#' " + p + ".mat"), '\n');
  EXPECT_EQ(mate.size(), static_cast<size_t>(count("$7 != \"*\"")));
  testutil::check("grep -v '^#' " + p + ".mat > " + p + ".body");
  EXPECT_EQ(testutil::check("sort -s -k1,1V -k2,2n " + p + ".body | cmp - " + p + ".body && echo sorted"), "sorted\n");
  const auto first = split(mate.at(0), '\t');
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[3] + first[4] + first[6], "***");
  EXPECT_EQ(split(first[7], ';').size(), 7u);
  EXPECT_EQ(first[7].rfind("AR=", 0), 0u);
}

TEST_F(REriRun, PointFileHasTheTumourOnlyBreakpoints) {
  const std::string p = dir.file("ev");
  auto r = collect(p);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<std::string, long>> lines;
  for (const auto& l : split(testutil::check("grep -v '^#' " + p + ".data"), '\n')) {
    const auto f = split(l, '\t');
    ASSERT_EQ(f.size(), 8u) << l;
    EXPECT_EQ(f[2] + f[3] + f[4] + f[5] + f[6], "*****");
    const auto kv = split(f[7], ';');
    ASSERT_EQ(kv.size(), 7u) << l;
    const char* keys[] = {"end=", "rct=", "type=", "ref=", "alt=", "tmapq=", "rd="};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(kv[i].rfind(keys[i], 0), 0u) << l;
    EXPECT_EQ(std::stol(kv[0].substr(4)), std::stol(f[1]) + 1);
    EXPECT_TRUE(kv[2] == "type=L" || kv[2] == "type=R") << l;
    lines.emplace_back(f[0], std::stol(f[1]));
  }
  for (const auto& t : split(testutil::readFile(kSim + "/truth.txt"), '\n')) {
    const auto f = split(t, '\t');
    const long pos = std::stol(f[1]);
    bool near = false;
    for (const auto& [contig, at] : lines) near |= contig == f[0] && at >= pos - 5 && at <= pos + 5;
    EXPECT_EQ(near, f[2] != "shared") << t;  // the normal's reads rule the shared deletion out
  }
}

TEST_F(REriRun, EverySomaticVariantThatDellyCallsHasEvidence) {
  if (std::system("command -v delly >/dev/null 2>&1") != 0) GTEST_SKIP() << "delly is not installed";
  const std::string p = dir.file("ev");
  ASSERT_EQ(collect(p).status, 0);
  testutil::check("delly call -g " + kRef + " -o " + dir.file("delly.bcf") + " " + kSim + "/tumor.bam " + kSim +
                  "/normal.bam >/dev/null 2>&1");
  const auto calls = split(testutil::check("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\t%INFO/CHR2\\t%INFO/POS2[\\t%GT]\\n' " +
                                           dir.file("delly.bcf")),
                           '\n');
  const std::string points = testutil::check("grep -v '^#' " + p + ".data | cut -f1,2");
  int somatic = 0;
  for (const auto& c : calls) {
    const auto f = split(c, '\t');
    ASSERT_EQ(f.size(), 7u) << c;
    if (f[6] != "0/0") continue;  // in the normal too
    ++somatic;
    // A breakpoint line within 5 bp of either end of the call.
    const std::string other = f[3] == "." ? f[0] : f[3];
    const long a = std::stol(f[1]), b = f[3] == "." ? std::stol(f[2]) : std::stol(f[4]);
    bool found = false;
    for (const auto& l : split(points, '\n')) {
      const auto g = split(l, '\t');
      const long at = std::stol(g[1]);
      found |= (g[0] == f[0] && std::labs(at - a) <= 5) || (g[0] == other && std::labs(at - b) <= 5);
    }
    EXPECT_TRUE(found) << c;
    // And read pairs in the evidence BAM around it.
    EXPECT_NE(testutil::check("samtools view -c " + p + ".bam " + f[0] + ":" + std::to_string(std::max(1L, a - 600)) +
                              "-" + std::to_string(a + 600)),
              "0\n")
        << c;
  }
  EXPECT_GE(somatic, 4);
}

TEST_F(REriRun, OutputsDoNotDependOnThreadsOrShardsAndNoShardFileStays) {
  ASSERT_EQ(collect(dir.file("t1"), "-t 1").status, 0);
  const std::string bam = testutil::check("samtools view " + dir.file("t1.bam"));
  // (Classes are counted per traversal step, so a shard size that moves the step grid may change
  // which classes count near a step boundary; shards of whole steps change nothing.)
  for (const std::string opts : {"-t 8", "-t 3 --shard_param 100000"}) {
    auto r = collect(dir.file("o"), opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::check("samtools view " + dir.file("o.bam")), bam) << opts;
    EXPECT_EQ(testutil::readFile(dir.file("o.mat")), testutil::readFile(dir.file("t1.mat"))) << opts;
    EXPECT_EQ(testutil::readFile(dir.file("o.data")), testutil::readFile(dir.file("t1.data"))) << opts;
  }
  EXPECT_EQ(testutil::check("ls " + dir.path() + " | grep -c _ || true"), "0\n");
}

// The evidence of read pairs is selected per traversal step: a kind of pair counts in a step only
// when the tumour shows more than 2, 2 or 3 such reads on one strand there (the README says so).
// So the step size may change the evidence BAM and the mate file, but only as that rule says:
// both are recomputed here from samtools' view of the inputs for each step grid. Nothing else
// moves with the step; the point file keeps its bytes, as the planted breakpoints' clipped reads
// start in one step of every grid of the table.
const char* kStepEvidenceAwk = R"AWK(
{
  flag = $2; mapq = $5
  if (mapq == 255 || mapq < 6 || int(flag / 1) % 2 == 0 || int(flag / 4) % 2) next
  rev = int(flag / 16) % 2; mrev = int(flag / 32) % 2
  if (int(flag / 8) % 2) c = 2
  else if (rev == mrev) c = 1
  else if ($7 != "=") c = 0
  else { d = rev ? $4 - $8 : $8 - $4; if (d >= 1000 || d <= -500) c = 0; else next }
  k = $3 SUBSEP int(($4 - 1) / step) SUBSEP c
  n[k]++; read[k, n[k]] = $1 "\t" $2
  if ($0 ~ /\tRG:Z:tumor(\t|$)/) tumour[k, 1 - rev]++
}
END {
  for (k in n) {
    split(k, f, SUBSEP); more = f[3] == 2 ? 3 : 2
    if (tumour[k, 0] > more || tumour[k, 1] > more) for (i = 1; i <= n[k]; i++) print read[k, i]
  }
}
)AWK";

TEST_F(REriRun, OnlyThePerStepSelectionOfPairsMovesWithTheStepSize) {
  std::ofstream(dir.file("steps.awk")) << kStepEvidenceAwk;
  const std::string inputs = "samtools view -F 0x604 " + kSim + "/tumor.bam; samtools view -F 0x604 " + kSim +
                             "/normal.bam";
  ASSERT_EQ(collect(dir.file("default")).status, 0);
  const std::string points = testutil::readFile(dir.file("default.data"));
  EXPECT_NE(testutil::check("grep -vc '^#' " + dir.file("default.data") + " || true"), "0\n");
  struct Case {
    const char* shardParam;
    long grid;  // the steps start at every multiple of it on each contig
  } cases[] = {{"", 1000}, {"777", 777}, {"/33333", 33333}, {"/100000", 100000}, {"5000000/5000000", 5000000}};
  std::set<std::string> selections;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shardParam);
    const std::string p = dir.file("s");
    auto r = collect(p, std::string("-t 4") + (*c.shardParam ? " --shard_param " : "") + c.shardParam);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want = testutil::check("(" + inputs + ") | awk -F'\\t' -v step=" + std::to_string(c.grid) +
                                             " -f " + dir.file("steps.awk") + " | LC_ALL=C sort");
    EXPECT_EQ(testutil::check("samtools view " + p + ".bam | cut -f1,2 | LC_ALL=C sort"), want);
    // One mate line per evidence record (every mate here lies on a contig).
    EXPECT_EQ(testutil::check("grep -v '^#' " + p + ".mat | awk -F'\\t' '{print $3 \"\\t\" $6}' | LC_ALL=C sort"),
              want);
    EXPECT_EQ(testutil::readFile(p + ".data"), points);
    selections.insert(want);
  }
  EXPECT_GT(selections.size(), 1u) << "no step of the table changes the selection: the table tests nothing";
}

TEST_F(REriRun, MateAndBamPathsCanBeMovedButThePointFileStaysAtThePrefix) {
  auto r = collect(dir.file("p"), "-t 2",
                   "--tumor_sample TUMOR --normal_sample NORMAL --mate_tmp_output " + dir.file("m.mat") +
                       " --bam_tmp_output " + dir.file("b.bam"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::check("ls " + dir.path() + " | tr '\\n' ' '"), "b.bam b.bam.bai m.mat m.mat.idx p.data p.data.idx ");
}

// Stretches without reads pass in one call; beside a Genotyper that emits every position the
// run steps through every one. On thin copies of the pair (the reads around a few planted events
// kept whole, one in two hundred elsewhere) both write the same evidence, at any thread count.
TEST_F(REriRun, PassingOverStretchesWithoutReadsKeepsTheEvidence) {
  std::string inputs;
  for (const char* sample : {"tumor", "normal"}) {
    const std::string bam = dir.file(std::string("thin_") + sample + ".bam");
    testutil::check(std::string(KORV_TEST_DATA) + "/make_thin_bam.sh " + kSim + "/" + sample + ".bam " + bam +
                    " 5.005 chr1:8000-9600 chr1:20001-24000 chr2:10001-12000 chr2:30500-32000");
    inputs += " -i " + bam;
  }
  const std::string stepped = dir.file("stepped");
  auto r = collect(stepped + " --algo Genotyper --emit_mode all " + dir.file("all.vcf.gz"), "-t 4",
                   "--tumor_sample TUMOR --normal_sample NORMAL", inputs);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string records = testutil::check("samtools view " + stepped + ".bam");
  EXPECT_NE(records, "");
  EXPECT_NE(testutil::check("grep -vc '^#' " + stepped + ".data || true"), "0\n");
  // Shards of whole steps: classes are counted per step.
  for (const char* layout : {"-t 1", "-t 8 --shard_param 20000", "-t 3 --shard_param 3000"}) {
    SCOPED_TRACE(layout);
    const std::string p = dir.file("skipped");
    r = collect(p, layout, "--tumor_sample TUMOR --normal_sample NORMAL", inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testutil::check("samtools view " + p + ".bam") == records);
    EXPECT_EQ(testutil::readFile(p + ".mat"), testutil::readFile(stepped + ".mat"));
    EXPECT_EQ(testutil::readFile(p + ".data"), testutil::readFile(stepped + ".data"));
  }
}

TEST_F(REriRun, BadRequestsFailWithTheirMessages) {
  const std::string tumorOnly = " -i " + kSim + "/tumor.bam";
  struct Case {
    std::string options, inputs, prefix, message;
  } cases[] = {
      {"", kPair, "x", "REri: missing option --tumor_sample: name the tumour's sample (the inputs hold "},
      {"--tumor_sample TUMOR", kPair, "x",
       "REri: the input bam file has SM tags that are not being used: sample 'NORMAL' is not --tumor_sample 'TUMOR': "
       "name it with --normal_sample if it is the normal, or leave its reads out"},
      {"--tumor_sample NORMAL --normal_sample NORMAL", tumorOnly, "x",
       "REri: --tumor_sample and --normal_sample both name 'NORMAL': the normal is another sample"},
      {"--tumor_sample TUMOR --normal_sample OTHER", tumorOnly, "x",
       "REri: normal sample SM tag is not present in the bam file: --normal_sample 'OTHER', the inputs hold 'TUMOR'"},
      {"--tumor_sample TUMOR", tumorOnly, "x y", "REri: extra argument after output"},
      {"--tumor_sample TUMOR", tumorOnly, "", "REri: missing output file"},
      {"--tumor_sample TUMOR", tumorOnly, "''", "REri: missing output file: the output name is empty"},
      {"--tumor_sample TUMOR --syn_mode 1", tumorOnly, "x", "REri: unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.prefix);
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + c.inputs + " --algo REri " +
                           c.options + " " + c.prefix);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(testutil::check("ls " + dir.path() + " | wc -l"), "0\n");
}

}  // namespace
