// LocusCollector through the real driver: the score file and its index judged by bgzip, tabix
// and samtools, exact records for hand-placed pairs, the same bytes whatever the thread count,
// a name with ';' read back through the region reader, and failures that end as errors.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/demo/locusstat.h"
#include "readdata/vcfcache.h"
#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSample = kData + "/sample.bam";

const auto sh = &testutil::check;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> listDir(const std::string& dir) {
  auto names = lines(sh("ls -A " + dir));
  std::sort(names.begin(), names.end());
  return names;
}

// One SAM record of the fixture; positions 0-based here, written 1-based.
struct Sam {
  std::string name;
  int flag;
  std::string contig;
  int64_t pos;
  std::string mateContig;  // "=" for the same contig, "*" for none
  int64_t matePos;         // -1 for none
};

// A position-sorted BAM (with .bai) of:
//  - background pairs, 149 to 299 bases apart, none of them starting in chr2:16500-38000;
//  - far pairs on chr1 (700 to 8000 bases apart) and pairs across chr1 and chr2, each twice
//    (a duplicate under another name), so that every read shares its key with its copy;
//  - hand-placed groups in the quiet stretch of chr2 whose records are known exactly;
//  - pairs whose mate is unmapped, and unmapped pairs.
// `expected` gets (CHROM, POS, class-flag word, name) of every record a default run writes.
struct Fixture {
  std::vector<Sam> reads;
  std::multiset<std::string> expected;

  uint64_t state = 20240607;
  int64_t rnd(int64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int64_t>((state >> 33) % static_cast<uint64_t>(n));
  }

  void pair(const std::string& name, const std::string& c1, int64_t p1, const std::string& c2, int64_t p2,
            bool record) {
    const bool cross = c1 != c2;
    const int f1 = 0x1 | 0x20 | 0x40 | (cross ? 0 : 0x2), f2 = 0x1 | 0x10 | 0x80 | (cross ? 0 : 0x2);
    reads.push_back({name, f1, c1, p1, cross ? c2 : "=", p2});
    reads.push_back({name, f2, c2, p2, cross ? c1 : "=", p1});
    if (record) {
      const int cls = cross ? 0x10000 : 0;
      expected.insert(c2 + "\t" + std::to_string(p2 + 1) + "\t" + std::to_string(cls | f1) + "\t" + name);
      expected.insert(c1 + "\t" + std::to_string(p1 + 1) + "\t" + std::to_string(cls | f2) + "\t" + name);
    }
  }

  Fixture() {
    for (int i = 0; i < 1500; ++i) {
      const bool one = rnd(10) < 6;
      const std::string c = one ? "chr1" : "chr2";
      int64_t p;
      do p = rnd(one ? 59300 : 39300); while (!one && p >= 16500 && p < 38000);
      const int64_t ins = 250 + rnd(151);
      pair("bg" + std::to_string(i), c, p, c, p + ins - 101, false);
    }
    for (int i = 0; i < 150; ++i) {
      const int64_t p = rnd(50000), q = p + 700 + rnd(7300);
      pair("far" + std::to_string(i), "chr1", p, "chr1", q, true);
      pair("far" + std::to_string(i) + "d", "chr1", p, "chr1", q, true);
    }
    for (int i = 0; i < 40; ++i) {
      const int64_t p = rnd(59000), q = rnd(16000);
      pair("xc" + std::to_string(i), "chr1", p, "chr2", q, true);
      pair("xc" + std::to_string(i) + "d", "chr1", p, "chr2", q, true);
    }
    // The quiet stretch of chr2.
    pair("odd;name;1", "chr2", 21000, "chr2", 25000, true);
    pair("odd;name;2", "chr2", 21000, "chr2", 25000, true);
    pair("near1", "chr2", 23000, "chr2", 23599, false);  // 599 apart
    pair("near2", "chr2", 23000, "chr2", 23599, false);
    pair("c600a", "chr2", 27000, "chr2", 27600, true);  // 600 apart
    pair("c600b", "chr2", 27000, "chr2", 27600, true);
    pair("xq1", "chr2", 31000, "chr1", 45000, true);
    pair("xq2", "chr2", 31000, "chr1", 45000, true);
    pair("solo", "chr2", 33000, "chr2", 36000, false);  // nobody shares its key
    // A secondary alignment ahead of the g6 reads in the file: it takes a read index.
    reads.push_back({"g6sec", 0x1 | 0x20 | 0x40 | 0x100, "chr2", 35000, "=", 37000});
    pair("g6a", "chr2", 35000, "chr2", 37000, true);
    pair("g6b", "chr2", 35000, "chr2", 37000, true);
    for (int i = 0; i < 20; ++i) {
      const int64_t p = rnd(59000);
      reads.push_back({"half" + std::to_string(i), 0x1 | 0x8 | 0x40, "chr1", p, "=", p});
      reads.push_back({"half" + std::to_string(i), 0x1 | 0x4 | 0x80, "chr1", p, "=", p});
      reads.push_back({"unm" + std::to_string(i), 0x1 | 0x4 | 0x8 | 0x40, "*", -1, "*", -1});
      reads.push_back({"unm" + std::to_string(i), 0x1 | 0x4 | 0x8 | 0x80, "*", -1, "*", -1});
    }
  }

  void write(const std::string& bam) const {
    const std::string sam = bam + ".sam";
    std::ofstream out(sam);
    out << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:60000\n@SQ\tSN:chr2\tLN:40000\n"
           "@SQ\tSN:chrM\tLN:16569\n@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n";
    const std::string seq(101, 'A'), qual(101, 'I');
    for (const Sam& r : reads) {
      const bool unmapped = r.flag & 0x4;
      out << r.name << '\t' << r.flag << '\t' << r.contig << '\t' << r.pos + 1 << '\t' << (unmapped ? 0 : 60)
          << '\t' << (unmapped ? "*" : "101M") << '\t' << r.mateContig << '\t' << r.matePos + 1 << "\t0\t" << seq
          << '\t' << qual << "\tRG:Z:rg1\n";
    }
    out.close();
    sh("samtools sort -o " + bam + " " + sam + " && samtools index " + bam + " && rm " + sam);
  }
};

class LocusCollectorRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inputDir = new testutil::TempDir;
    bam = inputDir->file("dup.bam");
    Fixture().write(bam);
  }
  static void TearDownTestSuite() { delete inputDir; }

  static testutil::RunResult collect(const std::string& dir, const std::string& input, const std::string& driverArgs,
                                     const std::string& algoArgs) {
    return testutil::run("cd " + dir + " && " + kDriver + " " + driverArgs + " -r " + kRef + " -i " + input +
                         " --algo LocusCollector " + algoArgs);
  }

  static testutil::TempDir* inputDir;
  static std::string bam;
};
testutil::TempDir* LocusCollectorRun::inputDir = nullptr;
std::string LocusCollectorRun::bam;

// The contigs, then the input the scores were made from, by its size and content digest, and
// that the file holds the scores of the whole reference.
const char* kHeader =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=60000,assembly=unknown>\n"
    "##contig=<ID=chr2,length=40000,assembly=unknown>\n##contig=<ID=chrM,length=16569,assembly=unknown>\n"
    "##driver_inputs=dup\\.bam@[0-9]+:[0-9a-f]{32}\n"
    "##driver_scope=reference\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

TEST_F(LocusCollectorRun, WritesAnIndexedSortedScoreFileIdenticalForAnyThreadCount) {
  testutil::TempDir one, eight;
  for (const auto* d : {&one, &eight}) {
    const std::string threads = d == &one ? "1" : "8";
    auto r = collect(d->path(), bam, "-t " + threads + " --shard_param 7000/1000", "score.txt.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the output and its index: no shard part and no merger file is left.
    EXPECT_EQ(listDir(d->path()), (std::vector<std::string>{"score.txt.gz", "score.txt.gz.tbi"}));
  }
  const std::string out = one.file("score.txt.gz");
  EXPECT_EQ(testutil::readFile(out), testutil::readFile(eight.file("score.txt.gz")));
  EXPECT_EQ(testutil::readFile(out + ".tbi"), testutil::readFile(eight.file("score.txt.gz.tbi")));

  sh("bgzip -t " + out);
  // The index lists the contigs in file order, as tabix would build it.
  EXPECT_EQ(sh("tabix -l " + out), "chr1\nchr2\n");
  EXPECT_EQ(sh("cp " + out + " " + one.file("copy.gz") + " && tabix -p vcf " + one.file("copy.gz") + " && tabix -l " +
               one.file("copy.gz")),
            "chr1\nchr2\n");
  const std::string text = sh("bgzip -dc " + out);
  ASSERT_TRUE(std::regex_search(text, std::regex(std::string("^") + kHeader))) << text.substr(0, 500);
  // Sorted as tabix needs it: by contig in header order, then position.
  EXPECT_EQ(sh("bgzip -dc " + out + " | grep -v '^#' | sort -s -k1,1 -k2,2n -c && echo sorted"), "sorted\n");

  // Exactly the expected reads, each once, addressed to its mate.
  std::multiset<std::string> got;
  const std::regex record(R"(^([^\t]+)\t(\d+)\t\*\t\*\t\*\t\*\t\*\t-?\d+;\d+;4040;(\d+);\d+;([^\t]+)$)");
  for (const std::string& line : lines(text)) {
    if (line[0] == '#') continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    got.insert(m[1].str() + "\t" + m[2].str() + "\t" + m[3].str() + "\t" + m[4].str());
  }
  EXPECT_EQ(got, Fixture().expected);

  // Exact records of the hand-placed pairs, through tabix region queries.
  struct Query {
    const char* region;
    const char* expected;
  };
  const Query queries[] = {
      {"chr2:25001-25001",
       "chr2\t25001\t*\t*\t*\t*\t*\t21000;21101;4040;99;1;odd;name;1\n"
       "chr2\t25001\t*\t*\t*\t*\t*\t21000;21101;4040;99;2;odd;name;2\n"},
      {"chr2:21001-21001",
       "chr2\t21001\t*\t*\t*\t*\t*\t25100;25101;4040;147;1;odd;name;1\n"
       "chr2\t21001\t*\t*\t*\t*\t*\t25100;25101;4040;147;2;odd;name;2\n"},
      {"chr2:23001-23600", ""},
      {"chr2:27001-27601",
       "chr2\t27001\t*\t*\t*\t*\t*\t27700;27701;4040;147;3;c600a\n"
       "chr2\t27001\t*\t*\t*\t*\t*\t27700;27701;4040;147;4;c600b\n"
       "chr2\t27601\t*\t*\t*\t*\t*\t27000;27101;4040;99;1;c600a\n"
       "chr2\t27601\t*\t*\t*\t*\t*\t27000;27101;4040;99;2;c600b\n"},
      {"chr1:45001-45001",
       "chr1\t45001\t*\t*\t*\t*\t*\t31000;31101;4040;65633;1;xq1\n"
       "chr1\t45001\t*\t*\t*\t*\t*\t31000;31101;4040;65633;2;xq2\n"},
      {"chr2:33001-33001", ""},
      {"chr2:36001-36001", ""},
      {"chr2:35001-35001",
       "chr2\t35001\t*\t*\t*\t*\t*\t37100;37101;4040;147;2;g6a\n"
       "chr2\t35001\t*\t*\t*\t*\t*\t37100;37101;4040;147;3;g6b\n"},
      {"chr2:37001-37001",
       "chr2\t37001\t*\t*\t*\t*\t*\t35000;35101;4040;99;2;g6a\n"
       "chr2\t37001\t*\t*\t*\t*\t*\t35000;35101;4040;99;3;g6b\n"},
  };
  for (const Query& q : queries) EXPECT_EQ(sh("tabix " + out + " " + q.region), q.expected) << q.region;
  const std::string xq = sh("tabix " + out + " chr2:31001-31001");
  EXPECT_TRUE(std::regex_match(xq, std::regex("(chr2\t31001\t\\*\t\\*\t\\*\t\\*\t\\*\t45100;45101;4040;65681;\\d+;xq[12]\n){2}")))
      << xq;
}

// No step size or shard size changes the score file, apart from each record's read index (its
// place in the list of reads fetched for the step, which also orders the records of one
// position), nor what Dedup marks with it at that step.
// The far pairs of the fixture come twice with equal scores, so Dedup keeps one of each by the
// read index of the record; it must keep the same pair from either end.
TEST_F(LocusCollectorRun, NoStepSizeChangesTheScoreFileOrWhatDedupMarks) {
  testutil::TempDir dir;
  const char* shardParams[] = {"", "777", "/777", "/33333", "/100000", "5000000/5000000"};
  std::string scores, marked, metrics;
  for (const char* shardParam : shardParams) {
    SCOPED_TRACE(shardParam);
    const std::string driverArgs = std::string("-t 4") + (*shardParam ? " --shard_param " : "") + shardParam;
    auto r = collect(dir.path(), bam, driverArgs, "score.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    r = testutil::run("cd " + dir.path() + " && " + kDriver + " " + driverArgs + " -r " + kRef + " -i " + bam +
                      " --algo Dedup --score_info score.txt --metrics m.txt out.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    // The fifth INFO field, the read index, counts in the step's list.
    const std::string s = sh("awk -F '\\t' 'BEGIN{OFS=FS} /^#/{print; next} {split($8, f, \";\"); f[5] = \"i\"; "
                             "v = f[1]; for (k = 2; k in f; ++k) v = v \";\" f[k]; $8 = v; print}' " +
                             dir.file("score.txt") + " | LC_ALL=C sort");
    const std::string reads = sh("samtools view " + dir.file("out.bam"));
    const std::string m = testutil::readFile(dir.file("m.txt"));
    if (!*shardParam) {
      scores = s, marked = reads, metrics = m;
      EXPECT_NE(sh("samtools view -c -f 0x400 " + dir.file("out.bam")), "0\n");
      // Both reads of a mapped pair are marked alike.
      EXPECT_EQ(sh("samtools view -F 0x90C -f 0x1 " + dir.file("out.bam") +
                   " | awk '{d = int($2 / 1024) % 2; if ($1 in seen && seen[$1] != d) print $1; seen[$1] = d}'"),
                "");
      continue;
    }
    EXPECT_EQ(s, scores);
    EXPECT_EQ(reads, marked);
    EXPECT_EQ(m, metrics);
  }
}

TEST_F(LocusCollectorRun, NamesWithSemicolonsComeBackThroughTheRegionReader) {
  testutil::TempDir dir;
  auto r = collect(dir.path(), bam, "-t 4", "score.txt.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  VCFCache cache(dir.file("score.txt.gz").c_str());
  cache.setContig("chr2");
  cache.advance(20000, 26000);
  std::vector<const VCFCache::Record*> records;
  cache.getRecords(20000, 26000, records);
  ASSERT_EQ(records.size(), 4u);
  MateInfoByVcf table;
  table.load(records);
  // The reverse reads at 25000 (second of their pairs) find what their mates at 21000 wrote.
  for (const char* name : {"odd;name;1", "odd;name;2"}) {
    Read read;
    read.name = name;
    read.flag = 0x1 | 0x2 | 0x10 | 0x80;
    read.tid = read.mtid = 1;
    read.pos = 25000;
    read.mpos = 21000;
    const MateInfo* m = table.findMate(&read);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_STREQ(m->name, name);
    EXPECT_EQ(m->fivePrime, 21000);
    EXPECT_EQ(m->end, 21101);
    EXPECT_EQ(m->classFlag, 99);
  }
}

// Every field but the read index (the read's place in its step's list), computed from samtools'
// view of the input.
const char* kExpectAwk = R"AWK(
function bit(x, b) { return int(x / b) % 2 }
BEGIN { Q = "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~" }
{
  flag = $2
  if (bit(flag, 4) || bit(flag, 8) || bit(flag, 256) || bit(flag, 2048) || !bit(flag, 1)) next
  other = $7 != "="; d = $8 - $4; if (d < 0) d = -d
  if (!other && d < thr) next
  ref = 0; c = $6; lead = 0; trail = 0; first = 1
  while (match(c, /^[0-9]+[MIDNSHP=X]/)) {
    n = substr(c, 1, RLENGTH - 1) + 0; op = substr(c, RLENGTH, 1); c = substr(c, RLENGTH + 1)
    if (op ~ /[MDN=X]/) ref += n
    if (op == "S") { if (first) lead += n; else trail += n } else if (op != "H") { first = 0; trail = 0 }
  }
  end = $4 - 1 + ref
  five = bit(flag, 16) ? end - 1 + trail : $4 - 1 - lead
  score = 0
  for (i = 1; i <= length($11); i++) { q = index(Q, substr($11, i, 1)) - 1; if (q >= 15) score += q }
  cls = (other ? 1 : 0) + ($5 == 255 ? 4 : 0) + ($5 == 0 ? 8 : 0)
  printf "%s\t%d\t%d;%d;%d;%d;%s\n", other ? $7 : $3, $8, five, end, score, cls * 65536 + flag, $1
}
)AWK";

// Also when readbehind is shorter than readahead, by which the examined window trails the step:
// the reads between the two are examined too.
TEST_F(LocusCollectorRun, EveryFarMateGetsItsRecordWithoutReduction) {
  testutil::TempDir dir;
  std::ofstream(dir.file("expect.awk")) << kExpectAwk;
  for (const std::string& input : {kSample, bam}) {
    const std::string want = sh("samtools view " + input + " | awk -F'\\t' -v thr=200 -f " +
                                dir.file("expect.awk") + " | LC_ALL=C sort");
    EXPECT_GT(lines(want).size(), 100u);
    for (const char* margins : {"", "--readbehind 10", "--readbehind 100 --readahead 300"}) {
      SCOPED_TRACE(input + " " + margins);
      auto r = collect(dir.path(), input, "-t 8",
                       std::string(margins) + " --score_info_reduce 0 --pair_start_dist_thr 200 score.txt");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"expect.awk", "score.txt", "score.txt.idx"}));
      // Plain text: strip ID..FILTER and the read index.
      const std::string got =
          sh("grep -v '^#' " + dir.file("score.txt") +
             " | awk -F'\\t' '{split($8, f, \";\"); n = f[6]; for (i = 7; i in f; i++) n = n \";\" f[i];"
             " print $1 \"\\t\" $2 \"\\t\" f[1] \";\" f[2] \";\" f[3] \";\" f[4] \";\" n}' | LC_ALL=C sort");
      EXPECT_EQ(got, want);
      sh("rm " + dir.file("score.txt") + "*");
    }
  }
}

TEST_F(LocusCollectorRun, FailuresAreErrorsWithTheirMessage) {
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"-i " + bam + " --algo LocusCollector /no/such/dir/s.txt.gz", 1,
       "LocusCollector: cannot open file /no/such/dir/s.txt.gz, No such file or directory\n"},
      {"--algo LocusCollector s.txt.gz", 1, "LocusCollector: missing bam input\n"},
      {"-i " + bam + " --interval chr1 --algo LocusCollector s.txt.gz", 1, "LocusCollector: interval not supported.\n"},
      {"-i " + bam + " --algo LocusCollector --fun x s.txt.gz", 1, "LocusCollector: unknown function x\n"},
      {"-i " + bam + " --algo LocusCollector", 1, "LocusCollector: missing output file\n"},
      // The collector is built, then the run stops: the output it created goes again.
      {"-i " + bam + " --algo LocusCollector s.txt.gz --algo NoSuchAlgo x", 1, "Unknown algo NoSuchAlgo: the algorithms are "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testutil::TempDir dir;
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 4 -r " + kRef + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
  }
}

TEST_F(LocusCollectorRun, FullDiskIsAnError) {
  testutil::TempDir dir;
  const std::string mnt = dir.file("small");
  sh("mkdir " + mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=12k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto r = collect(mnt, bam, "-t 4 --shard_param 200000/1000", "--score_info_reduce 0 --pair_start_dist_thr 1 s.txt.gz");
  umount(mnt.c_str());
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

}  // namespace
