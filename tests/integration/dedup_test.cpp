// Duplicate marking end to end through the real driver: LocusCollector, then Dedup, on simulated
// read pairs with planted PCR and optical duplicates in two libraries, judged read by read and
// library by library against Picard MarkDuplicates and with samtools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/partrecord.h"
#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kPicard = "/usr/bin/PicardCommandLine";

const auto sh = &testutil::check;

long count(const std::string& cmd) { return std::stol(sh(cmd)); }

// Column name -> value, per library, from a table whose header line starts with "LIBRARY".
using MetricsTable = std::map<std::string, std::map<std::string, std::string>>;

MetricsTable readMetrics(const std::string& path) {
  std::istringstream in(testutil::readFile(path));
  std::vector<std::string> columns;
  MetricsTable table;
  auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
    if (!line.empty() && line.back() == '\t') fields.push_back("");
    return fields;
  };
  for (std::string line; std::getline(in, line);) {
    if (columns.empty()) {
      if (line.rfind("LIBRARY\t", 0) == 0) columns = split(line);
      continue;
    }
    if (line.empty()) break;
    const auto fields = split(line);
    for (size_t i = 0; i < fields.size() && i < columns.size(); ++i) table[fields[0]][columns[i]] = fields[i];
  }
  return table;
}

// The BAM from its first record block on, and its index with offsets taken relative to that
// block: what must not depend on the run when only the @PG command line differs.
struct RecordPart {
  std::string blocks;
  std::string index;
};

uint64_t get(const std::string& s, size_t p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[p + i]);
  return v;
}

RecordPart recordPart(const std::string& bam, std::string bai) {
  std::vector<size_t> offsets;  // places of virtual offsets in the index
  size_t p = 8;
  const uint64_t nRef = get(bai, 4, 4);
  for (uint64_t r = 0; r < nRef; ++r) {
    const uint64_t nBin = get(bai, p, 4);
    p += 4;
    for (uint64_t b = 0; b < nBin; ++b) {
      const uint64_t bin = get(bai, p, 4), nChunk = get(bai, p + 4, 4);
      p += 8;
      for (uint64_t c = 0; c < nChunk; ++c, p += 16) {
        if (bin == 37450 && c == 1) continue;  // counts, not offsets
        offsets.push_back(p);
        offsets.push_back(p + 8);
      }
    }
    const uint64_t nIntv = get(bai, p, 4);
    p += 4;
    for (uint64_t i = 0; i < nIntv; ++i, p += 8) offsets.push_back(p);
  }
  uint64_t first = UINT64_MAX;
  for (size_t q : offsets)
    if (uint64_t v = get(bai, q, 8)) first = std::min(first, v);
  const uint64_t base = (first >> 16) << 16;
  for (size_t q : offsets) {
    const uint64_t v = get(bai, q, 8);
    if (v)
      for (int i = 0; i < 8; ++i) bai[q + i] = static_cast<char>(((v - base) >> (8 * i)) & 0xff);
  }
  return RecordPart{first == UINT64_MAX ? "" : bam.substr(first >> 16), bai};
}

// One simulated BAM and its score file, shared by the tests of this suite.
class DedupRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    sh(kData + "/dedup/make.sh " + bam());
    auto r = testutil::run("cd " + dir_->path() + " && " + kDriver + " -t 8 -r " + kRef + " -i " + bam() +
                           " --algo LocusCollector score.txt.gz");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string bam() { return dir_->file("sim.bam"); }
  static std::string score() { return dir_->file("score.txt.gz"); }

  // Dedup in a directory of its own; returns the run's result.
  static testutil::RunResult dedup(const std::string& workDir, const std::string& driverArgs,
                                   const std::string& algoArgs) {
    return testutil::run("cd " + workDir + " && " + kDriver + " -r " + kRef + " " + driverArgs + " --algo Dedup " +
                         algoArgs);
  }

  static testutil::TempDir* dir_;
};

testutil::TempDir* DedupRun::dir_ = nullptr;

const char* kPicardColumns[] = {"UNPAIRED_READS_EXAMINED", "READ_PAIRS_EXAMINED", "UNMAPPED_READS",
                                 "UNPAIRED_READ_DUPLICATES", "READ_PAIR_DUPLICATES", "READ_PAIR_OPTICAL_DUPLICATES",
                                 "PERCENT_DUPLICATION"};

struct PicardComparison {
  testutil::RunResult dedup;
  MetricsTable mine, theirs;
};

// Marks `bam` with Dedup (score file `score`, output out.bam, metrics metrics.txt) and with
// Picard MarkDuplicates (picard.bam, picard.txt) in `dir`, and expects the same reads flagged and
// the same metrics, library by library.
PicardComparison compareWithPicard(const std::string& dir, const std::string& bam, const std::string& score,
                                   const std::string& dedupArgs = "") {
  PicardComparison c;
  c.dedup = testutil::run("cd " + dir + " && " + kDriver + " -t 8 -i " + bam + " --algo Dedup --score_info " + score +
                          " --metrics metrics.txt " + dedupArgs + " out.bam");
  EXPECT_EQ(c.dedup.status, 0) << c.dedup.err;
  // One collector thread and the quick compiler: on a run this short the default collectors and
  // optimising compiler took a third of Picard's processor time, in threads that crowd a busy
  // machine. What Picard marks does not depend on them.
  sh("cd " + dir + " && JAVA_TOOL_OPTIONS='-XX:+UseSerialGC -XX:TieredStopAtLevel=1' " + kPicard +
     " MarkDuplicates I=" + bam +
     " O=picard.bam M=picard.txt VALIDATION_STRINGENCY=SILENT OPTICAL_DUPLICATE_PIXEL_DISTANCE=100"
     " DUPLICATE_SCORING_STRATEGY=SUM_OF_BASE_QUALITIES REMOVE_DUPLICATES=false QUIET=true");
  const std::string ours = dir + "/out.bam", picard = dir + "/picard.bam";
  sh("samtools quickcheck " + ours);
  EXPECT_EQ(count("samtools view -c -f 0x400 -F 0x900 " + ours), count("samtools view -c -f 0x400 -F 0x900 " + picard));
  // The same reads, not just as many.
  const std::string list = " | cut -f1-4 | sort | md5sum";
  EXPECT_EQ(sh("samtools view -f 0x400 -F 0x900 " + ours + list), sh("samtools view -f 0x400 -F 0x900 " + picard + list));

  c.mine = readMetrics(dir + "/metrics.txt");
  c.theirs = readMetrics(dir + "/picard.txt");
  EXPECT_EQ(c.mine.size(), c.theirs.size());
  for (const auto& [library, theirs] : c.theirs) {
    SCOPED_TRACE(library);
    if (!c.mine.count(library)) {
      ADD_FAILURE() << "no row for the library";
      continue;
    }
    const auto& mine = c.mine.at(library);
    for (const char* column : kPicardColumns) EXPECT_EQ(mine.at(column), theirs.at(column)) << column;
    // Picard truncates its estimate where we round to nearest.
    EXPECT_LE(std::labs(std::stol(mine.at("ESTIMATED_LIBRARY_SIZE")) - std::stol(theirs.at("ESTIMATED_LIBRARY_SIZE"))),
              1);
  }
  return c;
}

TEST_F(DedupRun, AgreesWithPicardReadByReadAndPerLibrary) {
  if (access(kPicard.c_str(), X_OK) != 0) GTEST_SKIP() << "Picard is not installed";
  testutil::TempDir work;
  const PicardComparison c = compareWithPicard(work.path(), bam(), score());
  EXPECT_GT(count("samtools view -c -f 0x400 -F 0x900 " + work.file("out.bam")), 500)
      << "the fixture plants hundreds of duplicates";
  // Nothing else changed: every record as in the input apart from the duplicate flag.
  EXPECT_EQ(sh("samtools view " + work.file("out.bam") +
               " | awk -F'\\t' -v OFS='\\t' '{ if (int($2 / 1024) % 2) $2 -= 1024; print }' | md5sum"),
            sh("samtools view " + bam() + " | md5sum"));
  ASSERT_EQ(c.mine.size(), 2u);
  for (const char* library : {"libA", "libB"}) {
    EXPECT_GT(std::stol(c.mine.at(library).at("UNPAIRED_READ_DUPLICATES")), 0) << library;
    EXPECT_GT(std::stol(c.mine.at(library).at("READ_PAIR_OPTICAL_DUPLICATES")), 0) << library;
  }
  // The report on standard error carries the same counts per library.
  const std::string& err = c.dedup.err;
  EXPECT_NE(err.find("library libA:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\noptical_dup " + c.mine.at("libA").at("READ_PAIR_OPTICAL_DUPLICATES") + "\n"),
            std::string::npos);
  EXPECT_NE(err.find("optical dup clusters "), std::string::npos);
}

// Read names are the last field of a score record's INFO: names that read like an END key, or
// like other INFO text, must neither move their record nor lose it from the score file.
TEST_F(DedupRun, NamesThatReadLikeInfoKeepTheirRecords) {
  if (access(kPicard.c_str(), X_OK) != 0) GTEST_SKIP() << "Picard is not installed";
  testutil::TempDir work;
  const std::string names = work.file("names.bam");
  // Every pair but one in five is renamed, its tile:x:y kept at the end of the name; END values
  // lie before and far beyond the reads.
  sh("samtools view -h " + bam() +
     " | awk -F'\\t' -v OFS='\\t' '/^@/ { print; next } { n = $1; if (!(n in id)) id[n] = ++k; s = id[n] % 5;"
     " if (s == 1) $1 = \"END=\" (id[n] * 37 % 900) \";\" n; else if (s == 2) $1 = \"P\" id[n] \";END=\" (id[n] * 7919 % 5000000) \";\" n;"
     " else if (s == 3) $1 = \"XEND=5;SVTYPE=DEL;\" n; else if (s == 4) $1 = \"END=;\" n; print }'"
     " | samtools view -b -o " + names + " - && samtools index " + names);
  auto lc = testutil::run("cd " + work.path() + " && " + kDriver + " -t 8 -i " + names +
                          " --algo LocusCollector score.txt.gz");
  ASSERT_EQ(lc.status, 0) << lc.err;
  compareWithPicard(work.path(), names, work.file("score.txt.gz"));
}

// The full-size set's density at a twelfth of its size: duplicate sets of up to 30 copies with
// optical clusters in chains, copies whose first read lies on either end, three read groups on
// three lanes, 48 tiles, two libraries. bench/bench_dedup.sh compares the full-size set.
TEST(DedupDense, OpticalDuplicatesAndTheirHistogramAgreeWithPicard) {
  if (access(kPicard.c_str(), X_OK) != 0) GTEST_SKIP() << "Picard is not installed";
  testutil::TempDir work;
  const std::string bam = work.file("dense.bam");
  sh(kData + "/dedup/make_dense.sh " + bam + " 40000 2>/dev/null");
  auto lc = testutil::run("cd " + work.path() + " && " + kDriver + " -t 8 -i " + bam +
                          " --algo LocusCollector score.txt.gz");
  ASSERT_EQ(lc.status, 0) << lc.err;
  const PicardComparison c = compareWithPicard(work.path(), bam, work.file("score.txt.gz"), "--optical_dup_histogram");
  ASSERT_EQ(c.mine.size(), 2u);

  // Per library in the report: the optical counter, the summary line and the histogram, whose
  // bins (value, groups) must add up to the counter and the summary.
  std::istringstream report(c.dedup.err);
  std::map<std::string, long> counter, sum, groups, summaryGroups, summaryTotal, bins, maxdup;
  std::string library;
  bool inHistogram = false;
  for (std::string line; std::getline(report, line);) {
    double value;
    long n, a, b, t;
    if (line.rfind("library ", 0) == 0) {
      library = line.substr(8, line.size() - 9);
      inHistogram = false;
    } else if (line == "optical duplicates histogram:") {
      inHistogram = true;
    } else if (sscanf(line.c_str(), "optical_dup %ld", &n) == 1) {
      counter[library] = n;
    } else if (sscanf(line.c_str(), "optical dup clusters %ld, maxdup %ld, total optical dup pairs %ld", &a, &b, &t) == 3) {
      summaryGroups[library] = a;
      maxdup[library] = b;
      summaryTotal[library] = t;
    } else if (inHistogram && sscanf(line.c_str(), "%lf %ld", &value, &n) == 2) {
      sum[library] += static_cast<long>(value) * n;
      groups[library] += n;
      ++bins[library];
    }
  }
  for (const char* lib : {"libA", "libB"}) {
    SCOPED_TRACE(lib);
    const long optical = std::stol(c.mine.at(lib).at("READ_PAIR_OPTICAL_DUPLICATES"));
    EXPECT_GT(optical, 1000);
    EXPECT_EQ(counter[lib], optical);
    EXPECT_EQ(summaryTotal[lib], optical);
    EXPECT_EQ(sum[lib], optical);
    EXPECT_EQ(groups[lib], summaryGroups[lib]);
    EXPECT_EQ(bins[lib], maxdup[lib]);
    EXPECT_GE(maxdup[lib], 5) << "clusters of several copies";
  }
}

TEST(DedupSparse, FewReadsUnderAWholeGenomeDictionaryAgreeWithPicard) {
  // The stretches, shards and contigs without reads are passed over in one call each; the pairs
  // planted at contig starts are duplicates of each other, and both tools must find them.
  if (access(kPicard.c_str(), X_OK) != 0) GTEST_SKIP() << "Picard is not installed";
  testutil::TempDir work;
  const std::string bam = work.file("sparse.bam");
  sh(kData + "/make_sparse_bam.sh " + bam + " 400 3000");
  auto lc = testutil::run("cd " + work.path() + " && " + kDriver + " -t 8 -i " + bam +
                          " --algo LocusCollector score.txt.gz");
  ASSERT_EQ(lc.status, 0) << lc.err;
  // Read by read; the metrics of a few hundred reads are left out, where Picard prints its
  // figures in a form of its own.
  auto dedup = testutil::run("cd " + work.path() + " && " + kDriver + " -t 8 -i " + bam +
                             " --algo Dedup --score_info score.txt.gz out.bam");
  ASSERT_EQ(dedup.status, 0) << dedup.err;
  sh("cd " + work.path() + " && " + kPicard + " MarkDuplicates I=" + bam +
     " O=picard.bam M=picard.txt VALIDATION_STRINGENCY=SILENT DUPLICATE_SCORING_STRATEGY=SUM_OF_BASE_QUALITIES"
     " REMOVE_DUPLICATES=false QUIET=true");
  const std::string list = " | cut -f1-4 | sort | md5sum";
  EXPECT_GT(count("samtools view -c -f 0x400 " + work.file("out.bam")), 0);
  EXPECT_EQ(sh("samtools view -f 0x400 " + work.file("out.bam") + list),
            sh("samtools view -f 0x400 " + work.file("picard.bam") + list));
  // Nothing else changed: every record as in the input apart from the flag.
  EXPECT_EQ(sh("samtools view " + work.file("out.bam") + " | cut -f1,3- | md5sum"),
            sh("samtools view " + bam + " | cut -f1,3- | md5sum"));
  // No shard left a part file behind.
  EXPECT_EQ(sh("ls " + work.path() + " | grep -c '_-\\?[0-9][0-9]*$' || true"), "0\n");
}

TEST_F(DedupRun, RmdupLeavesOutExactlyTheDuplicates) {
  testutil::TempDir work;
  ASSERT_EQ(dedup(work.path(), "-t 4 -i " + bam(), "--score_info " + score() + " marked.bam").status, 0);
  auto r = dedup(work.path(), "-t 4 -i " + bam(), "--score_info " + score() + " --rmdup --metrics m.txt kept.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string marked = work.file("marked.bam"), kept = work.file("kept.bam");
  const long duplicates = count("samtools view -c -f 0x400 " + marked);
  ASSERT_GT(duplicates, 0);
  EXPECT_EQ(count("samtools view -c " + kept), count("samtools view -c " + bam()) - duplicates);
  EXPECT_EQ(sh("samtools view " + kept + " | md5sum"), sh("samtools view -F 0x400 " + marked + " | md5sum"));
  // Removed reads are still counted as duplicates.
  const MetricsTable m = readMetrics(work.file("m.txt"));
  long counted = 0;
  for (const auto& [library, row] : m)
    counted += std::stol(row.at("UNPAIRED_READ_DUPLICATES")) + 2 * std::stol(row.at("READ_PAIR_DUPLICATES"));
  EXPECT_EQ(counted, duplicates);
  // No part file is left behind.
  EXPECT_EQ(sh("ls " + work.path()), "kept.bam\nkept.bam.bai\nm.txt\nmarked.bam\nmarked.bam.bai\n");
}

// Marking into CRAM flags the same reads as marking into BAM.
TEST_F(DedupRun, CramOutputMarksTheSameReads) {
  testutil::TempDir work;
  ASSERT_EQ(dedup(work.path(), "-t 4 -i " + bam(), "--score_info " + score() + " marked.bam").status, 0);
  auto r = dedup(work.path(), "-t 4 -i " + bam(), "--score_info " + score() + " --output_format CRAM marked.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  sh("samtools quickcheck " + work.file("marked.cram"));
  const std::string flags = " | cut -f1-4 | md5sum";
  EXPECT_EQ(sh("samtools view -T " + kRef + " " + work.file("marked.cram") + flags),
            sh("samtools view " + work.file("marked.bam") + flags));
  EXPECT_GT(count("samtools view -c -f 0x400 -T " + kRef + " " + work.file("marked.cram")), 0);
}

TEST_F(DedupRun, OutputDoesNotDependOnThreadsOrShardLayout) {
  testutil::TempDir work;
  // Many small shards whose steps do not line up with readahead, so that duplicate groups and
  // far mates straddle shard and step boundaries.
  struct Run {
    const char* name;
    const char* args;
  } runs[] = {{"t1", "-t 1 --shard_param 5000/700"}, {"t8", "-t 8 --shard_param 5000/700"}, {"default", "-t 8"}};
  for (const Run& run : runs) {
    const std::string sub = work.file(run.name);
    sh("mkdir " + sub);
    auto r = dedup(sub, std::string(run.args) + " -i " + bam(), "--score_info " + score() + " --metrics m.txt out.bam");
    ASSERT_EQ(r.status, 0) << run.name << r.err;
  }
  const std::string t1 = work.file("t1"), t8 = work.file("t8"), whole = work.file("default");
  EXPECT_EQ(testutil::readFile(t1 + "/m.txt"), testutil::readFile(t8 + "/m.txt"));
  const RecordPart a = recordPart(testutil::readFile(t1 + "/out.bam"), testutil::readFile(t1 + "/out.bam.bai"));
  const RecordPart b = recordPart(testutil::readFile(t8 + "/out.bam"), testutil::readFile(t8 + "/out.bam.bai"));
  ASSERT_FALSE(a.blocks.empty());
  EXPECT_TRUE(a.blocks == b.blocks) << "record blocks differ";
  EXPECT_TRUE(a.index == b.index) << "index differs";
  // The header differs only in the @PG command line, which records the thread count.
  const std::string noPg = " | grep -v '^@PG'";
  EXPECT_EQ(sh("samtools view --no-PG -H " + t1 + "/out.bam" + noPg), sh("samtools view --no-PG -H " + t8 + "/out.bam" + noPg));
  // Shards of 5 kb decide every read as one shard per contig does.
  EXPECT_EQ(testutil::readFile(t1 + "/m.txt"), testutil::readFile(whole + "/m.txt"));
  EXPECT_EQ(sh("samtools view " + t1 + "/out.bam | md5sum"), sh("samtools view " + whole + "/out.bam | md5sum"));
}

TEST_F(DedupRun, ShardRunsMergeIntoTheMetricsOfOneRun) {
  testutil::TempDir work;
  auto whole = dedup(work.path(), "-t 4 -i " + bam(), "--score_info " + score() + " --metrics whole.txt whole.bam");
  ASSERT_EQ(whole.status, 0) << whole.err;
  const char* shards[] = {"--shard chr1 --shard chr2:1-20000", "--shard chr2:20001-40000 --shard chrM --shard NO_COOR"};
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    auto r = dedup(work.path(), std::string("-t 4 ") + shards[i] + " -i " + bam(),
                   "--score_info " + score() + " --metrics part" + n + ".txt part" + n + ".bam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(work.file("part" + n + ".txt")).rfind("#LIBRARY libA\n#LIBRARY libB\n0 ", 0), 0u);
  }
  auto merge = testutil::run("cd " + work.path() + " && " + kDriver + " --algo Dedup --merge merged.txt part0.txt part1.txt");
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(testutil::readFile(work.file("merged.txt")), testutil::readFile(work.file("whole.txt")));
  // The shard outputs together hold every read once, flagged as in the whole run.
  EXPECT_EQ(sh("cd " + work.path() + " && samtools cat part0.bam part1.bam | samtools view | md5sum"),
            sh("samtools view " + work.file("whole.bam") + " | md5sum"));
}

TEST_F(DedupRun, IntervalsWriteTheReadsThatReadWriterWrites) {
  testutil::TempDir work;
  const std::string intervals = " --interval chr1:1001-5000,chr1:5301-9000,chr2:100-2000 ";
  ASSERT_EQ(dedup(work.path(), "-t 3" + intervals + "-i " + bam(), "--score_info " + score() + " out.bam").status, 0);
  sh("cd " + work.path() + " && " + kDriver + " -t 3" + intervals + "-i " + bam() + " --algo ReadWriter plain.bam");
  const std::string fields = " | cut -f1,3-4,6 | md5sum";
  EXPECT_EQ(sh("samtools view " + work.file("out.bam") + fields), sh("samtools view " + work.file("plain.bam") + fields));
  EXPECT_GT(count("samtools view -c -f 0x400 " + work.file("out.bam")), 0);
}

// The reads that start just before an --interval region and reach into it are written once, by
// the region's first examined stretch, whatever the step: steps shorter than the readahead once
// wrote them at every step that had examined nothing yet (a BAM then failed as unsorted, a CRAM
// held them twice). Every step gives the default step's reads, flags and metrics.
TEST_F(DedupRun, NoStepChangesWhatAnIntervalRunWrites) {
  testutil::TempDir work;
  const std::string run = "-t 4 --interval chr1:20001-40000,chr2:10001-30000 -i " + bam();
  const std::string reads = " | samtools view -T " + kRef + " - | md5sum";
  for (const char* format : {"bam", "cram"}) {
    const std::string out = std::string("default.") + format;
    ASSERT_EQ(dedup(work.path(), run, "--score_info " + score() + " --metrics default.txt " + out).status, 0);
    const std::string want = sh("cat " + work.file(out) + reads);
    // Reads that begin before a region and reach into it.
    EXPECT_GT(count("samtools view -T " + kRef + " " + work.file(out) + " | awk '($3 == \"chr1\" && $4 < 20001) || "
                    "($3 == \"chr2\" && $4 < 10001)' | wc -l"),
              0);
    for (const char* step : {"100000/100", "100000/500", "5000/600", "5000/650"}) {
      SCOPED_TRACE(std::string(format) + " --shard_param " + step);
      const std::string stepped = std::string("stepped.") + format;
      const testutil::RunResult r =
          dedup(work.path(), run + " --shard_param " + step, "--score_info " + score() + " --metrics stepped.txt " + stepped);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(sh("cat " + work.file(stepped) + reads), want);
      EXPECT_EQ(testutil::readFile(work.file("stepped.txt")), testutil::readFile(work.file("default.txt")));
    }
  }
}

TEST_F(DedupRun, FixmateRepairsMateFlags) {
  testutil::TempDir work;
  // Flip the mate-reverse bit of every 7th mapped primary read.
  const std::string broken = work.file("broken.bam");
  sh("samtools view -h " + bam() +
     " | awk -F'\\t' -v OFS='\\t' '/^@/ { print; next } "
     "{ if (int($2 / 256) % 2 == 0 && int($2 / 4) % 2 == 0 && ++n % 7 == 0) { $2 = int($2 / 64) % 2 == 1 || int($2 / 128) % 2 == 1 ? "
     "(int($2 / 32) % 2 ? $2 - 32 : $2 + 32) : $2 } print }' | samtools view -b -o " + broken + " - && samtools index " + broken);
  const long flipped = count("cd " + work.path() + " && samtools view " + broken + " | cut -f2 > a && samtools view " +
                             bam() + " | cut -f2 > b && paste a b | awk '$1 != $2' | wc -l");
  ASSERT_GT(flipped, 50);
  auto lc = testutil::run("cd " + work.path() + " && " + kDriver + " -t 4 -i " + broken +
                          " --algo LocusCollector --fun fixmate fix.txt.gz");
  ASSERT_EQ(lc.status, 0) << lc.err;
  auto r = dedup(work.path(), "-t 4 -i " + broken, "--fun fixmate --score_info fix.txt.gz fixed.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("samtools view " + work.file("fixed.bam") + " | md5sum"), sh("samtools view " + bam() + " | md5sum"));
  // Every repair is counted as a mate-reverse error.
  long repaired = 0;
  for (size_t p = 0; (p = r.err.find("\nR_errors ", p)) != std::string::npos; ++p)
    repaired += std::stol(r.err.substr(p + 10));
  EXPECT_EQ(repaired, flipped);
}

TEST_F(DedupRun, BrokenInputsAndOutputsAreErrorsNotSilentResults) {
  testutil::TempDir work;
  // A score file of an older format, whose records lack the read name.
  sh("cd " + work.path() + " && zcat " + score() +
     " | awk -F'\\t' -v OFS='\\t' '/^#/ { print; next } { sub(/;[^;]*$/, \"\", $8); print }' | bgzip > old.txt.gz"
     " && tabix -p vcf old.txt.gz");
  // A score file cut in the middle of its data, with its index intact: refused when opened, as
  // it has lost its end-of-file block. With that block put back the damaged block is met while
  // reading.
  sh("cd " + work.path() + " && head -c $(( $(stat -c %s " + score() + ") / 2 )) " + score() +
     " > cut.txt.gz && cp " + score() + ".tbi cut.txt.gz.tbi");
  sh("cd " + work.path() + " && cat cut.txt.gz > cut_end.txt.gz && tail -c 28 " + score() +
     " >> cut_end.txt.gz && cp " + score() + ".tbi cut_end.txt.gz.tbi");
  // Score files whose first record has a number field that no writer writes: each would pair or
  // mark reads by a made-up value.
  const struct {
    const char* file;
    int field;  // 1-based among the INFO numbers
    const char* value;
    const char* named;
  } badNumbers[] = {
      {"abc.txt.gz", 2, "abc", "as its end "},        {"empty.txt.gz", 3, "", "as its score "},
      {"real.txt.gz", 3, "1.5", "as its score "},     {"negative.txt.gz", 5, "-1", "as its read index "},
      {"long.txt.gz", 1, "12345678901234567890", "as its 5' position "},
  };
  for (const auto& b : badNumbers) {
    sh("cd " + work.path() + " && zcat " + score() + " | awk -F'\\t' -v OFS='\\t' -v f=" + std::to_string(b.field) +
       " -v v='" + b.value + "' '/^#/ { print; next } !done { split($8, n, \";\"); n[f] = v; $8 = n[1];"
       " for (i = 2; i in n; ++i) $8 = $8 \";\" n[i]; done = 1 } { print }' | bgzip > " + b.file +
       " && tabix -p vcf " + b.file);
  }
  struct Case {
    const char* what;
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"older score format", "--score_info old.txt.gz --metrics m.txt out.bam", 255,
       "Dedup: score_info format changed. Please rerun algo LocusCollector.\n"},
      {"score file with a word for a number", "--score_info abc.txt.gz --metrics m.txt out.bam", 255,
       "Dedup: --score_info abc.txt.gz: the score record at chr"},
      {"score file with an empty number", "--score_info empty.txt.gz --metrics m.txt out.bam", 255,
       "Dedup: --score_info empty.txt.gz: the score record at chr"},
      {"score file with a real for a number", "--score_info real.txt.gz --metrics m.txt out.bam", 255,
       "Dedup: --score_info real.txt.gz: the score record at chr"},
      {"score file with a negative read index", "--score_info negative.txt.gz --metrics m.txt out.bam", 255,
       "Dedup: --score_info negative.txt.gz: the score record at chr"},
      {"score file with a number past 32 bits", "--score_info long.txt.gz --metrics m.txt out.bam", 255,
       "Dedup: --score_info long.txt.gz: the score record at chr"},
      {"truncated score file", "--score_info cut.txt.gz --metrics m.txt out.bam", 1,
       "cut.txt.gz is incomplete: it has no BGZF end-of-file block"},
      // Cut inside a block, its end-of-file block put back: the index still lists what was cut off.
      {"damaged block in a score file", "--score_info cut_end.txt.gz --metrics m.txt out.bam", 1,
       "Index file cut_end.txt.gz.tbi does not cover data file cut_end.txt.gz: it lists data at offset "},
      {"metrics file that cannot be opened", "--score_info " + score() + " --metrics nodir/m.txt out.bam", 1,
       "Dedup: cannot open file nodir/m.txt, No such file or directory\n"},
      {"missing score file", "--score_info none.txt.gz --metrics m.txt out.bam", 1, "none.txt.gz"},
      {"no score file", "--metrics m.txt out.bam", 1, "Dedup: missing score_info file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sh("rm -f " + work.path() + "/out.bam* " + work.path() + "/m.txt");
    auto r = dedup(work.path(), "-t 4 -i " + bam(), c.args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    for (const auto& b : badNumbers) {
      if (c.args.rfind(std::string("--score_info ") + b.file + " ", 0) == 0) {
        EXPECT_NE(r.err.find(b.named), std::string::npos) << r.err;
      }
    }
    // No output may look finished.
    EXPECT_NE(testutil::run("samtools quickcheck " + work.file("out.bam")).status, 0);
    EXPECT_NE(access(work.file("out.bam.bai").c_str(), F_OK), 0);
    EXPECT_NE(access(work.file("m.txt").c_str(), F_OK), 0);
  }
}

// Ends a hand-made partial metrics file with the part record `record`, its body field the seal
// of the whole file, as a part's is.
void sealAsPart(const std::string& path, const std::string& record) {
  const std::string body = testutil::readFile(path);
  std::ofstream(path, std::ios::trunc) << testutil::resealed(body + record + ";body=" + std::string(24, '0') + "\n");
}

TEST(DedupMerge, PartialFilesMakeTheFullTable) {
  testutil::TempDir work;
  // One library of 1,000 pairs with 100 duplicate pairs, spread over two partial files.
  // Each ends with its part record: the two halves of one contig.
  const std::string record = "#driver_part=v=" + std::to_string(partrecord::kRecordVersion) +
                             ";algo=Dedup;options=;inputs=;ref=chr1:100:;scope=reference;shards=";
  sh("cd " + work.path() + " && printf '#LIBRARY lib1\\n0 paired 1200\\n0 reads 1200\\n0 duped 120\\n"
     "0 duped_paired 120\\n' > a.txt && printf '#LIBRARY other\\n0 paired 800\\n0 reads 800\\n0 duped 80\\n"
     "0 duped_paired 80\\n' > b.txt && cp a.txt unrecorded.txt");
  sealAsPart(work.file("a.txt"), record + "chr1:1-50;regions=chr1:1-50");
  sealAsPart(work.file("b.txt"), record + "chr1:51-100;regions=chr1:51-100");
  auto r = testutil::run("cd " + work.path() + " && " + kDriver + " --algo Dedup --merge out.txt a.txt b.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = testutil::readFile(work.file("out.txt"));
  EXPECT_EQ(out.substr(out.find('\n') + 1, out.find("\n\n#HISTOGRAM") - out.find('\n') - 1),
            "lib1\t0\t1000\t0\t0\t100\t0\t0.100000\t4661");
  EXPECT_NE(out.find("\n#HISTOGRAM\nBIN\tVALUE\n1.0\t1.0"), std::string::npos) << out;
  EXPECT_NE(r.err.find("library lib1:\nduped 200\nduped_paired 200\npaired 2000\nreads 2000\n"), std::string::npos)
      << r.err;

  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"-i " + kData + "/sample.bam --algo Dedup --merge out2.txt a.txt", "Dedup: --merge must not have input reference or bam files\n"},
      {"--algo Dedup --merge out2.txt", "Dedup: no partial files for merge\n"},
      {"--algo Dedup --merge out2.txt a.txt missing.txt", "Dedup: cannot open file missing.txt, No such file or directory\n"},
      // Its counters could be those of a part cut at a line.
      {"--algo Dedup --merge out2.txt unrecorded.txt b.txt", "Dedup: file unrecorded.txt has no part record"},
  };
  for (const Case& c : cases) {
    auto e = testutil::run("cd " + work.path() + " && " + kDriver + " " + c.args);
    EXPECT_EQ(e.status, 1) << c.args;
    EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
    EXPECT_NE(access(work.file("out2.txt").c_str(), F_OK), 0);
  }
}

}  // namespace
