// Records and headers that real alignment files carry, through the real driver, judged by
// samtools: each hand-made SAM file (tests/data/make_wild_reads.py) is turned by samtools into
// BAM and CRAM 2.1 and 3.0; the driver must read each as samtools reads it, and samtools must
// read the driver's CRAM as it reads its own. Also: reads past their contig's end, provenance
// header lines, contig names holding ':' and ',', and reads flagged as duplicates on input.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

const auto sh = &testutil::check;

const char* const kKinds[] = {"past_end", "pairs", "iupac", "stored_tags", "names", "preflagged"};

// The fixture directory, made once for the suite.
class WildReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    const std::string d = dir_->path();
    sh("python3 " + kData + "/make_wild_reads.py " + d + " && samtools faidx " + d + "/ref.fa");
    for (const char* kind : {"past_end", "pairs", "iupac", "stored_tags", "names", "preflagged", "provenance",
                             "provenance2"}) {
      const std::string base = d + "/" + kind;
      sh("samtools view --no-PG -b -o " + base + ".bam " + base + ".sam && samtools index " + base + ".bam");
      for (const char* v : {"2.1", "3.0"}) {
        sh("samtools view --no-PG -C -T " + d + "/ref.fa --output-fmt-option version=" + v + " -o " + base + "." +
           v + ".cram " + base + ".sam && samtools index " + base + "." + v + ".cram");
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }
  static std::string ref() { return file("ref.fa"); }

  // The records as samtools reads them (regenerating MD and NM from a CRAM as it does), tags
  // sorted: where a writer puts a regenerated tag is no part of the record.
  static std::string records(const std::string& path, const std::string& region = "") {
    return sh("samtools view --no-PG -T " + ref() + " " + path + " " + region +
              " | perl -lane 'print join(\"\\t\", @F[0..10], sort @F[11..$#F])'");
  }

  static testutil::RunResult driver(const std::string& work, const std::string& args) {
    return testutil::run("cd " + work + " && " + kDriver + " -r " + ref() + " " + args);
  }

  static testutil::TempDir* dir_;
};

testutil::TempDir* WildReads::dir_ = nullptr;

TEST_F(WildReads, DriverReadsAndWritesEveryFormAsSamtoolsDoes) {
  testutil::TempDir work;
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    const std::string base = file(kind);
    // The driver reads samtools' BAM and CRAM of both versions as samtools does.
    for (const char* suffix : {".bam", ".2.1.cram", ".3.0.cram"}) {
      SCOPED_TRACE(suffix);
      sh("rm -f " + work.file("out.bam*"));
      auto r = driver(work.path(), "-i " + base + suffix + " --algo ReadWriter out.bam");
      ASSERT_EQ(r.status, 0) << r.err;
      sh("samtools quickcheck " + work.file("out.bam"));
      EXPECT_EQ(records(work.file("out.bam")), records(base + suffix));
    }
    // samtools reads the driver's CRAM of each version as it reads its own.
    for (const char* version : {"2.1", "3.0"}) {
      SCOPED_TRACE(version);
      sh("rm -f " + work.file("out.cram*"));
      auto r = driver(work.path(), "-i " + base + ".bam --algo ReadWriter --cram_options version=" +
                                       std::string(version) + " out.cram");
      ASSERT_EQ(r.status, 0) << r.err;
      sh("samtools quickcheck " + work.file("out.cram"));
      EXPECT_EQ(records(work.file("out.cram")), records(base + "." + version + ".cram"));
    }
  }
}

TEST_F(WildReads, ReadsPastTheContigEndAreCarriedOrCountedAsSkipped) {
  testutil::TempDir work;
  const std::string in = file("past_end.bam");
  struct Case {
    const char* algo;
    const char* output;
    const char* logLine;
  } cases[] = {
      {"ReadWriter", "out.bam", "ReadWriter: 1 reads past their contig end carried through\n"},
      {"ReadWriter", "out.cram", "ReadWriter: 1 reads past their contig end carried through\n"},
      {"LocusCollector", "score.txt.gz", "LocusCollector: 1 reads past their contig end skipped\n"},
      {"Dedup --score_info score.txt.gz", "dedup.bam", "Dedup: 1 reads past their contig end carried through\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    for (const char* threads : {"1", "4"}) {
      auto r = driver(work.path(), std::string("-t ") + threads + " -i " + in + " --algo " + c.algo + " " + c.output);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(c.logLine), std::string::npos) << r.err;
    }
    const std::string output = c.output;
    if (output.find(".gz") != std::string::npos) continue;
    // samtools regenerates MD and NM from a CRAM: compared with its own CRAM of the input.
    const bool cram = output.find(".cram") != std::string::npos;
    EXPECT_EQ(records(work.file(output)), records(cram ? file("past_end.2.1.cram") : in));
  }
}

TEST_F(WildReads, OutputHeaderKeepsTheInputsProvenance) {
  testutil::TempDir work;
  auto r = driver(work.path(), "-i " + file("provenance.bam") + " -i " + file("provenance2.bam") +
                                   " --algo ReadWriter out.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = sh("samtools view --no-PG -H " + work.file("out.bam"));
  EXPECT_EQ(header.rfind("@HD\tVN:1.6\tSO:coordinate\n", 0), 0u) << header;
  EXPECT_NE(header.find("@SQ\tSN:chr1\tLN:1000\tAS:tiny\tUR:file:/ref.fa\tSP:human\n"), std::string::npos) << header;
  EXPECT_NE(header.find("@SQ\tSN:chr1:100\tLN:300\tAH:*\tAS:tiny\n"), std::string::npos) << header;
  // The chains share an identical-looking bwa line but differ after it, so each input keeps its
  // own: the second's clashing lines renamed and its PP following them (as samtools merge
  // does); the driver's line continues the chain from the last line.
  const std::regex pg(
      "@PG\tID:bwa\tPN:bwa\tVN:0.7.17\n"
      "@PG\tID:sort\tPN:samtools\tPP:bwa\tCL:samtools sort\n"
      "@PG\tID:(bwa-[0-9A-F]{8})\tPN:bwa\tVN:0.7.17\n"
      "@PG\tID:(sort-[0-9A-F]{8})\tPN:samtools\tPP:(bwa-[0-9A-F]{8})\tCL:samtools sort -n\n"
      "@PG\tID:korvalin-ReadWriter\tPP:(sort-[0-9A-F]{8})\tVN:[^\t]*\tCL:[^\n]*\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(header, m, pg)) << header;
  EXPECT_EQ(m[1].str(), m[3].str());
  EXPECT_EQ(m[2].str(), m[4].str());

  // Run again on the output: the driver's own @PG ID is taken, so the new one is made unique.
  auto again = driver(work.path(), "-i out.bam --algo ReadWriter again.bam");
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string header2 = sh("samtools view --no-PG -H " + work.file("again.bam"));
  EXPECT_NE(header2.find("@PG\tID:korvalin-ReadWriter.1\tPP:korvalin-ReadWriter\t"), std::string::npos) << header2;
}

TEST_F(WildReads, RegionsSelectContigsWhoseNamesHoldColonsAndCommas) {
  testutil::TempDir work;
  const std::string in = file("names.bam");
  struct Case {
    const char* option;
    const char* region;
    const char* error;  // null: the run must select what samtools selects for the region
  } cases[] = {
      {"--interval", "{chr1:100}", nullptr},
      {"--interval", "chr1:100:1-30", nullptr},
      {"--interval", "HLA-A*01:01:01:01", nullptr},
      {"--interval", "HLA-A*01:01:01:01:30-40", nullptr},
      {"--interval", "a,b", nullptr},
      {"--interval", "a,b:40-50", nullptr},
      {"--interval", "{chr1}:1-10", nullptr},
      {"--shard", "{chr1:100}", nullptr},
      {"--shard", "a,b", nullptr},
      {"--interval", "chr1:100", "Invalid --interval: region 'chr1:100' is ambiguous"},
      {"--shard", "chr1:100", "Invalid --shard: region 'chr1:100' is ambiguous"},
      {"--interval", "chr1: 1-100", "Invalid --interval: region 'chr1: 1-100' holds a blank"},
      {"--interval", "chr9:1-10", "Invalid --interval: contig 'chr9' of region 'chr9:1-10' is not in the reference"},
      {"--shard", "chr9", "Invalid --shard: contig 'chr9' of region 'chr9' is not in the reference"},
      {"--interval", "chr2:600-700", "region 'chr2:600-700' begins past the end of contig 'chr2' (length 500)"},
      {"--shard", "chr2:501", "region 'chr2:501' begins past the end of contig 'chr2' (length 500)"},
      {"--shard", "", "Invalid --shard '': empty region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.region);
    sh("rm -f " + work.file("out.bam*"));
    auto r = driver(work.path(), "-i " + in + " " + c.option + " '" + c.region + "' --algo ReadWriter out.bam");
    if (c.error) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(sh("ls " + work.path()), "");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want = records(in, "'" + std::string(c.region) + "'");
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(records(work.file("out.bam")), want);
  }

  // Region-list files follow the same rule, one region a line; a BED line names its contig whole.
  sh("printf '{chr1:100}\\nHLA-A*01:01:01:01:30-40\\n' > " + work.file("regions.list"));
  sh("printf 'a,b\\t0\\t200\\nchr1:100\\t0\\t300\\n' > " + work.file("regions.bed"));
  for (const char* list : {"regions.list", "regions.bed"}) {
    SCOPED_TRACE(list);
    auto r = driver(work.path(), "-i " + in + " --interval " + list + " --algo ReadWriter out.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view " + work.file("out.bam") + " | cut -f1 | sort | tr '\\n' ' '"),
              std::string(list) == std::string("regions.list") ? "on_2 on_3 " : "on_2 on_4 ");
  }
  sh("printf 'chr1:100\\n' > " + work.file("ambiguous.list"));
  sh("printf 'chr9\\t0\\t10\\n' > " + work.file("unknown.bed"));
  for (const char* list : {"ambiguous.list", "unknown.bed"}) {
    SCOPED_TRACE(list);
    auto r = driver(work.path(), "-i " + in + " --interval " + list + " --algo ReadWriter out2.bam");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("file ") + list), std::string::npos) << r.err;
  }
}

TEST_F(WildReads, DedupCountsWhatItsOutputHoldsWhenReadsComeInFlagged) {
  testutil::TempDir work;
  const std::string in = file("preflagged.bam");
  auto collect = driver(work.path(), "-i " + in + " --algo LocusCollector score.txt.gz");
  ASSERT_EQ(collect.status, 0) << collect.err;
  auto r = driver(work.path(), "-i " + in + " --algo Dedup --score_info score.txt.gz --metrics metrics.txt out.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Dedup: 4 reads came in flagged as duplicates"), std::string::npos) << r.err;
  // The flag is only ever set: the two copies flagged on input stay flagged, and the copy this
  // run marks joins them.
  const std::string flagged = sh("samtools view -c -f 1024 " + work.file("out.bam"));
  EXPECT_EQ(flagged, "6\n");
  const std::string metrics = sh("sed -n 2p " + work.file("metrics.txt") + " | cut -f3,6");
  EXPECT_EQ(metrics, "4\t3\n");  // pairs examined, duplicate pairs: what the output holds
}

// Unmapped reads that keep a place: two placed on a contig without a position (refID set, POS 0 in
// SAM), which samtools sort puts at the head of chr1 and of chr2, and one that keeps its CIGAR
// (101M) and starts five bases before a shard cut. Every read is written once, in samtools' order,
// whatever the threads and shard sizes; a region reads what samtools reads for it.
TEST(UnmappedReadsWithAPlace, AreReadAndWrittenWhereSamtoolsReadsThem) {
  testutil::TempDir work;
  const std::string ref = kData + "/ref.fa", in = work.file("placed.bam");
  sh("python3 " + kData + "/edit_bam_records.py " + kData + "/sample.bam - " +
     "pair00006:163:copy=head1,refid=0,pos=-1,flag=4,cigar=,mapq=0 "
     "pair00817:163:copy=head2,refid=1,pos=-1,flag=4,cigar=,mapq=0 "
     "pair01461:83:copy=cut1,flag=4,pos=14994,mapq=0 | samtools sort -o " + in + " - && samtools index " + in);
  // The layout as samtools makes it.
  EXPECT_EQ(sh("samtools view " + in + " | awk '$1 ~ /^(head|cut)/ { print NR, $1, $3, $4, $6 }'"),
            "1 head1 chr1 0 *\n870 cut1 chr1 14995 101M\n3433 head2 chr2 0 *\n");
  auto records = [&](const std::string& path, const std::string& region = "") {
    return sh("samtools view --no-PG " + path + " " + region + " | cut -f 1-11");
  };
  const std::string whole = records(in);
  for (const char* threads : {"1", "3"}) {
    for (const char* shards : {"", " --shard_param 5000", " --shard_param 15000/1000"}) {
      SCOPED_TRACE(std::string("-t ") + threads + shards);
      sh("rm -f " + work.file("out.bam*"));
      auto r = testutil::run("cd " + work.path() + " && " + kDriver + " -t " + threads + shards + " -r " + ref +
                             " -i " + in + " --algo ReadWriter out.bam");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("ReadWriter: 2 reads placed on their contig without a position carried through\n"),
                std::string::npos)
          << r.err;
      sh("samtools quickcheck " + work.file("out.bam"));
      EXPECT_EQ(records(work.file("out.bam")), whole);
    }
  }
  // The output reads back through its own index as the input does.
  auto again = testutil::run("cd " + work.path() + " && " + kDriver + " -t 3 --shard_param 5000 -r " + ref +
                             " -i out.bam --algo ReadWriter again.bam");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(records(work.file("again.bam")), whole);

  // Regions take what samtools takes: the reads without a position in none, the unmapped read by
  // its one base.
  for (const char* region : {"chr1:1-20000", "chr2:1-1000", "chr2", "chr1:14990-14995", "chr1:14996-15100"}) {
    SCOPED_TRACE(region);
    sh("rm -f " + work.file("out.bam*"));
    auto r = testutil::run("cd " + work.path() + " && " + kDriver + " -t 3 --shard_param 5000 -r " + ref + " -i " +
                           in + " --interval " + region + " --algo ReadWriter out.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(work.file("out.bam")), records(in, region));
  }
}

// Reads placed on a contig without a position are read by a run without --interval alone, as
// samtools reads them in the whole file and in no region. Parts of such a run and of a run whose
// --interval names every contig whole hold other reads, so their records tell the two scopes
// apart and no join takes them together; a split of either kind joins to its single run.
TEST(UnmappedReadsWithAPlace, PartsTellAWholeRunFromIntervalsOfEveryContig) {
  testutil::TempDir work;
  const std::string ref = kData + "/ref.fa", in = work.file("placed.bam");
  sh("python3 " + kData + "/edit_bam_records.py " + kData + "/sample.bam - " +
     "pair00006:163:copy=head1,refid=0,pos=-1,flag=4,cigar=,mapq=0 "
     "pair00817:163:copy=head2,refid=1,pos=-1,flag=4,cigar=,mapq=0 | samtools sort -o " + in + " - && samtools index " +
     in + " && cd " + work.path() + " && " + kDriver + " -r " + ref + " -i " + in +
     " --skip_no_coor --algo LocusCollector --fun score_info score.gz 2>/dev/null");
  auto run = [&](const std::string& args) {
    return testutil::run("cd " + work.path() + " && " + kDriver + " -t 2 " + args);
  };
  auto made = [&](const std::string& args) {
    const testutil::RunResult r = run("-r " + ref + " -i " + in + " --skip_no_coor " + args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  };
  const std::string every = "--interval chr1,chr2,chrM ";
  const std::string dedup = "--algo Dedup --score_info score.gz --metrics ";
  for (const std::string& scope : {std::string(), every}) {
    const std::string s = scope.empty() ? "w" : "i";
    made(scope + dedup + s + ".txt " + s + ".bam");
    made(scope + "--shard chr1 " + dedup + s + "1.txt " + s + "1.bam");
    made(scope + "--shard chr2,chrM " + dedup + s + "2.txt " + s + "2.bam");
    const testutil::RunResult r = run("-r " + ref + " -i " + s + "1.bam -i " + s + "2.bam --algo ReadWriter " + s + "j.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view " + work.file(s + "j.bam")), sh("samtools view " + work.file(s + ".bam"))) << scope;
    EXPECT_EQ(sh("samtools view " + work.file(s + ".bam") + " | grep -c '^head' || true"), scope.empty() ? "2\n" : "0\n");
  }
  const std::string intervals = "chr1:1-60000,chr2:1-40000,chrM:1-16569";
  const std::string why = " (a run without --interval also reads the reads placed on a contig without a position, "
                          "which no --interval region holds)";
  const struct {
    const char* what;
    std::string args;
    std::string message;
  } refused[] = {
      {"read parts", "-r " + ref + " -i w1.bam -i i2.bam --algo ReadWriter out.bam",
       "Input parts of one --shard split: part i2.bam is not of the split of part w1.bam: it belongs to another split: "
       "its scope is " + intervals + " where the other's is reference" + why},
      {"Dedup metrics", "--algo Dedup --merge out.txt i1.txt w2.txt",
       "Dedup: part w2.txt is not of the split of part i1.txt: it belongs to another split: its scope is reference "
       "where the other's is " + intervals + why},
  };
  for (const auto& c : refused) {
    const testutil::RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
  }
}

}  // namespace
