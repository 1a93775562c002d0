// An index is believed only where it covers its data. Inputs beside an index made before their
// data changed (records appended, the file made again, an index cut short) are refused where they
// are opened, naming both files, the cause and the fix, before anything is written; inputs whose
// index covers them read as samtools reads them, with samtools' warning when the index is older.
// The stale inputs are made by tests/data/make_stale_indexes.sh from the bundled sample.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

const auto sh = &testutil::check;
// One collector thread and the quick compiler: Picard's default collectors and optimising
// compiler cost it a third more processor time on inputs this small, and what it writes does
// not depend on them.
const std::string kPicard = "JAVA_TOOL_OPTIONS='-XX:+UseSerialGC -XX:TieredStopAtLevel=1' PicardCommandLine";
const std::string kPair = " --algo DOzoduduvodu --tumor_sample TUMOR --normal_sample NORMAL ";

class IndexCoverage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    sh("cp " + kData + "/ref.fa " + kData + "/ref.fa.fai " + kData + "/sample.bam " + kData + "/sample.bam.bai " +
       dir->path());
    const std::string reads = " -r " + in("ref.fa") + " -i " + in("sample.bam") + " ";
    // Variant files of every kind an input takes, and CRAM files written here, which carry a
    // .bai of their own beside the .crai: one with reads without coordinates, one without.
    sh("cd " + dir->path() + " && " + kDriver + reads +
       "--algo Haplotyper calls.vcf.gz --algo Haplotyper calls.vcf --algo Haplotyper --emit_mode gvcf s.g.vcf.gz "
       "--algo LocusCollector --fun score_info score.gz --algo ReadWriter written.cram 2>/dev/null");
    sh("cd " + dir->path() + " && " + kDriver + reads + "--interval chr2 --algo ReadWriter placed.cram 2>/dev/null");
    // The bench pair (and its calls), and the read parts of a split, whose indexes the script
    // damages too.
    sh("cp " + kData + "/onco/tumor.bam " + kData + "/onco/tumor.bam.bai " + kData + "/onco/normal.bam " + kData +
       "/onco/normal.bam.bai " + dir->path());
    sh("cd " + dir->path() + " && " + kDriver + " -r " + in("ref.fa") + " -i tumor.bam -i normal.bam" + kPair +
       "pair.vcf.gz 2>/dev/null");
    const char* shards[] = {"chr1:1-2328", "chr1:2329-60000,chr2:1-3264", "chr2:3265-40000,chrM:1-16569,NO_COOR"};
    for (int k = 0; k < 3; ++k) {
      sh("cd " + dir->path() + " && " + kDriver + reads + "--shard " + shards[k] + " --algo ReadWriter r_p" +
         std::to_string(k + 1) + ".bam 2>/dev/null");
    }
    sh(kData + "/make_stale_indexes.sh " + dir->path() + " 2>&1");
    // A .bai of another indexer.
    sh("cd " + dir->path() + " && cp sample.bam picard.bam && " + kPicard + " BuildBamIndex I=picard.bam "
       "O=picard.bam.bai >/dev/null 2>&1");
    // Valid layouts: the sample in bgzip's 64 KB blocks (the header and the first records share
    // a block, records run across blocks); reads that start late in chr1, and only reads without
    // coordinates; each indexed by samtools.
    sh("cd " + dir->path() + " && gzip -dc sample.bam | bgzip -c > spanned.bam && samtools index spanned.bam");
    sh("cd " + dir->path() + " && samtools view -b -o late.bam sample.bam chr1:40000-60000 chrM && samtools index "
       "late.bam && samtools view -b -o unplaced.bam sample.bam '*' && samtools index unplaced.bam");
    // Indexes older than data they still cover, as a copy that does not keep times leaves them.
    sh("cd " + dir->path() + " && cp sample.bam old.bam && cp sample.bam.bai old.bam.bai && cp calls.vcf.gz "
       "old.vcf.gz && cp calls.vcf.gz.tbi old.vcf.gz.tbi && touch -d '2001-01-01' old.bam.bai old.vcf.gz.tbi");
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string in(const std::string& name) { return dir->file(name); }

  static testutil::TempDir* dir;
};

testutil::TempDir* IndexCoverage::dir = nullptr;

TEST_F(IndexCoverage, StaleIndexesAreRefusedBeforeAnythingIsWritten) {
  const std::string ref = "-r " + in("ref.fa") + " ";
  const std::string reads = ref + "-i " + in("sample.bam") + " ";
  auto refusal = [&](const std::string& data, const std::string& index, const std::string& cause) {
    return "Index file " + in(index) + " does not cover data file " + in(data) + ": " + cause;
  };
  auto samtools = [&](const std::string& data) {
    return "Make the index again with `samtools index " + in(data) + "`";
  };
  // A place in a bgzip'd file is the block and where in it; a CRAM file's places are bytes.
  const std::string appended = "the file holds records past the last place it lists (offset ";
  const std::string appendedCram = "the file holds records past the last place it lists (byte ";
  const struct Case {
    const char* what;
    std::string args;                // run in an empty directory that receives the outputs
    std::vector<std::string> words;  // in the message
  } cases[] = {
      // Reads appended after the .bai was made: every way of reading is refused at set-up.
      {"BAM grown, whole genome", ref + "-i " + in("grown.bam") + " --algo Haplotyper o.vcf.gz",
       {refusal("grown.bam", "grown.bam.bai", appended), samtools("grown.bam")}},
      {"BAM grown, --interval chrM", ref + "-i " + in("grown.bam") + " --interval chrM --algo ReadWriter o.bam",
       {refusal("grown.bam", "grown.bam.bai", appended)}},
      {"BAM grown, --shard chrM", ref + "-i " + in("grown.bam") + " --shard chrM --algo ReadWriter o.bam",
       {refusal("grown.bam", "grown.bam.bai", appended)}},
      // The reads appended begin with one placed on its contig without a position, which no index
      // need list: the records after it are still found.
      {"BAM grown, first a read without a position", ref + "-i " + in("grownnopos.bam") + " --algo ReadWriter o.bam",
       {refusal("grownnopos.bam", "grownnopos.bam.bai", appended + "221 in the block at byte ")}},
      // Made again with other bytes: the index's last place no longer starts a record.
      {"BAM made again", ref + "-i " + in("remade.bam") + " --algo ReadWriter o.bam",
       {refusal("remade.bam", "remade.bam.bai", "the last place it lists (offset "), ") starts no record of the file",
        samtools("remade.bam")}},
      // A .crai that lists fewer containers than the file holds.
      {"CRAM, empty .crai", ref + "-i " + in("emptycrai.cram") + " --algo ReadWriter o.bam",
       {refusal("emptycrai.cram", "emptycrai.cram.crai", appendedCram), samtools("emptycrai.cram")}},
      {"CRAM, first lines of the .crai", ref + "-i " + in("shortcrai.cram") + " --algo ReadWriter o.bam",
       {refusal("shortcrai.cram", "shortcrai.cram.crai", appendedCram), samtools("shortcrai.cram")}},
      // Variant inputs with a record appended after they were indexed.
      {"VCF and .tbi, --dbsnp", reads + "--algo Haplotyper --dbsnp " + in("grown-calls.vcf.gz") + " o.vcf.gz",
       {"Haplotyper: " + refusal("grown-calls.vcf.gz", "grown-calls.vcf.gz.tbi", appended),
        "Make the index again with `tabix -f -p vcf " + in("grown-calls.vcf.gz") + "`"}},
      {"VCF and .tbi, QualCal -k", reads + "--algo QualCal -k " + in("grown-calls.vcf.gz") + " q.table",
       {refusal("grown-calls.vcf.gz", "grown-calls.vcf.gz.tbi", appended)}},
      {"plain VCF and .idx, --dbsnp", reads + "--algo Haplotyper --dbsnp " + in("grown.vcf") + " o.vcf.gz",
       {refusal("grown.vcf", "grown.vcf.idx", "it was made for a file of "),
        "Index a compressed copy instead with `bgzip -k " + in("grown.vcf") + " && tabix -p vcf " + in("grown.vcf") +
            ".gz` and give that"}},
      {"gVCF", ref + "--algo GVCFtyper o.vcf.gz " + in("grown-s.g.vcf.gz"),
       {refusal("grown-s.g.vcf.gz", "grown-s.g.vcf.gz.tbi", appended)}},
      {"read scores", reads + "--algo Dedup --score_info " + in("grown-score.gz") + " o.bam",
       {refusal("grown-score.gz", "grown-score.gz.tbi", appended)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir out;
    const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " -t 2 " + c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    EXPECT_EQ(testutil::entries(out.path()), std::vector<std::string>{}) << "written by a refused run";
  }
}

TEST_F(IndexCoverage, IndexesThatCoverTheirDataAreReadAsSamtoolsReadsThem) {
  const std::string ref = "-r " + in("ref.fa") + " ";
  const std::string older = "Warning: the index file ";
  const struct Case {
    const char* what;
    std::string env;      // before the driver
    std::string input;    // read whole and by region with ReadWriter
    std::string region;   // also read by samtools
    std::string warning;  // on standard error; empty for none
  } cases[] = {
      {"BAM", "", "sample.bam", "chrM", ""},
      {"BAM with a .bai made by picard", "", "picard.bam", "chr2", ""},
      {"CRAM through its .crai", "", "sample.cram", "chr2", ""},
      {"written CRAM through its .bai", "cram_index_crai_first=0 ", "written.cram", "chrM", ""},
      {"written CRAM without unplaced reads through its .bai", "cram_index_crai_first=0 ", "placed.cram", "chr2", ""},
      {"BAM beside an older .bai", "", "old.bam", "chr1", older + in("old.bam.bai") + " is older than the data file " +
                                                              in("old.bam") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& region : {std::string(), c.region}) {
      testutil::TempDir out;
      const std::string interval = region.empty() ? "" : " --interval " + region;
      const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + c.env + kDriver + " -t 2 " + ref +
                                                  "-i " + in(c.input) + interval + " --algo ReadWriter o.bam");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("does not cover"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(older) != std::string::npos, !c.warning.empty()) << r.err;
      if (!c.warning.empty()) {
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      }
      const std::string samtools = "samtools view -T " + in("ref.fa") + " ";
      EXPECT_EQ(sh(samtools + out.file("o.bam") + " | md5sum"),
                sh(samtools + in(c.input) + " " + region + " | md5sum"));
    }
  }

  // A variant input beside an older .tbi: read, with the warning.
  testutil::TempDir out;
  const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " -t 2 " + ref + "-i " +
                                              in("sample.bam") + " --algo Haplotyper --dbsnp " + in("old.vcf.gz") +
                                              " o.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(older + in("old.vcf.gz.tbi") + " is older than the data file " + in("old.vcf.gz")),
            std::string::npos)
      << r.err;
}

// A damaged .bai never makes a run shorter: where it leads a shard of a whole-file run past
// records, the run fails once its pieces have met (status 255, nothing written); what it says of
// itself wrongly is refused where it is loaded, for a region as for the whole file; whatever else
// it gets wrong, the run reads every record. A damaged record where it points is named as such.
// The damaged indexes are made by tests/data/make_stale_indexes.sh.
TEST_F(IndexCoverage, DamagedIndexesNeverShortenARun) {
  const std::string ref = "-r " + in("ref.fa") + " ";
  auto damaged = [&](const std::string& data, const std::string& cause) {
    return "Index file " + in(data) + ".bai of data file " + in(data) + " is damaged: " + cause;
  };
  auto leads = [&](const std::string& data, const std::string& cause) {
    return "Index file " + in(data) + ".bai does not lead to every record of data file " + in(data) + ": " + cause;
  };
  // The read parts of a split joined, the middle one's index damaged.
  auto join = [&](const std::string& middle) {
    return ref + "-i " + in("r_p1.bam") + " -i " + in(middle) + " -i " + in("r_p3.bam") + " --algo ReadWriter o.bam";
  };
  const struct Case {
    const char* what;
    std::string args;  // run in an empty directory that receives the outputs
    int status;
    std::string words;  // in the message; for a run that succeeds, what o.* must equal
  } cases[] = {
      // Bin 4681 of chr1 renumbered: every record is read, through the linear index.
      {"bin renumbered, ReadWriter", ref + "-i " + in("renum.bam") + " --algo ReadWriter o.bam", 0,
       "samtools view " + in("sample.bam")},
      {"bin renumbered, a region", ref + "-i " + in("renum.bam") + " --interval chr1:1-20000 --algo ReadWriter o.bam", 0,
       "samtools view " + in("sample.bam") + " chr1:1-20000"},
      {"bin renumbered, Haplotyper", ref + "-i " + in("renum.bam") + " --algo Haplotyper o.vcf.gz", 0,
       "gzip -dc " + in("calls.vcf.gz")},
      {"bin renumbered in the middle one of the read parts of a split",
       join("renum-r_p2.bam"), 0,
       "samtools view " + in("sample.bam")},
      // The tumour's only bin renumbered: its bins list nothing for chr1's windows.
      {"the tumour's only bin renumbered, DOzoduduvodu",
       ref + "-i " + in("renum-tumor.bam") + " -i " + in("normal.bam") + kPair + "o.vcf.gz", 0,
       "gzip -dc " + in("pair.vcf.gz")},
      // A shard that starts in chr1's third 16 kb window is led past reads that reach into it.
      {"a window listed where the next begins, ReadWriter",
       ref + "-i " + in("lostwindow.bam") + " --shard_param 20000 --algo ReadWriter o.bam", 255,
       leads("lostwindow.bam", "it leads the reading of chr1:40001-60000 to offset ")},
      // One walker that reads every shard in turn moves to each through the index all the same.
      {"a window listed where the next begins, one walker",
       ref + "-t 1 -i " + in("lostwindow.bam") + " --shard_param 20000 --algo ReadWriter o.bam", 255,
       leads("lostwindow.bam", "it leads the reading of chr1:40001-60000 to offset ")},
      {"a window listed where the next begins, Haplotyper",
       ref + "-t 3 -i " + in("lostwindow.bam") + " --shard_param 20000 --algo Haplotyper o.vcf.gz", 255,
       leads("lostwindow.bam", "it leads the reading of chr1:40001-60000 to offset ")},
      // What an index says of itself wrongly is refused where it is loaded.
      {"a chunk that begins past the end of the file", ref + "-i " + in("chunkpast.bam") + " --algo ReadWriter o.bam",
       1, damaged("chunkpast.bam", "reference #0 has a chunk of bin 4681 that ends before it begins: it begins at "
                                   "offset 65535 in the block at byte 281474976710655 and ends at offset ")},
      {"a chunk that begins past the end of the file, a region",
       ref + "-i " + in("chunkpast.bam") + " --interval chr1:20000-45000 --algo ReadWriter o.bam", 1,
       damaged("chunkpast.bam", "reference #0 has a chunk of bin 4681 that ends before it begins")},
      {"a bin given twice, a region", ref + "-i " + in("twice.bam") + " --interval chr1:20000-45000 --algo ReadWriter o.bam",
       1, damaged("twice.bam", "reference #0 lists bin 4681 twice")},
      {"a linear offset past the end of the file, a region",
       ref + "-i " + in("linpast.bam") + " --interval chr1:20000-45000 --algo ReadWriter o.bam", 1,
       damaged("linpast.bam", "reference #0 has the linear index of window 1 past where its chunks end: offset ")},
      {"the driver's own .bai of a CRAM file, a bin given twice",
       "cram_index_crai_first=0 " + kDriver + " -t 2 " + ref + "-i " + in("twice.cram") + " --algo ReadWriter o.bam", 1,
       "Index file " + in("twice.cram.bai") + " of data file " + in("twice.cram") +
           " is damaged: reference #0 lists bin 585 twice"},
      {"a bin given twice in the middle one of the read parts of a split",
       join("twice-r_p2.bam"), 1,
       damaged("twice-r_p2.bam", "reference #0 lists bin 4681 twice")},
      // samtools cannot index this file again: the record is named, not the index.
      {"a damaged record where the index's last place points", ref + "-i " + in("mate.bam") + " --algo ReadWriter o.bam",
       1, "Failed to read from " + in("mate.bam") +
              ": record mate reference id 119 is outside the header's 3 references (the record at offset "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir out;
    const bool driverGiven = c.args.find(kDriver) != std::string::npos;
    // Two threads unless the case names its own count: the driver takes one.
    const std::string threads = c.args.rfind("-t ", 0) == 0 || c.args.find(" -t ") != std::string::npos ? " " : " -t 2 ";
    const testutil::RunResult r =
        testutil::run("cd " + out.path() + " && " + (driverGiven ? "" : kDriver + threads) + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.words), std::string::npos) << c.words << "\n" << r.err;
      // The fix is to make the index again only where the index is at fault.
      EXPECT_EQ(r.err.find("Make the index again with `samtools index ") != std::string::npos,
                c.words.rfind("Index file", 0) == 0)
          << r.err;
      EXPECT_EQ(testutil::entries(out.path()), std::vector<std::string>{}) << "written by a failed run";
      continue;
    }
    const bool bam = c.args.find(" o.bam") != std::string::npos;
    const std::string got = bam ? sh("samtools view " + out.file("o.bam") + " | md5sum")
                                : sh("gzip -dc " + out.file("o.vcf.gz") + " | grep -v '^##' | md5sum");
    const std::string want = bam ? sh(c.words + " | md5sum") : sh(c.words + " | grep -v '^##' | md5sum");
    EXPECT_EQ(got, want);
  }
}

// Valid files with valid indexes are read whole however the run cuts its work: the pieces of every
// file meet for any thread count, shard size and step size.
TEST_F(IndexCoverage, ValidIndexesLeadEveryPieceWhateverTheThreadsShardsAndSteps) {
  const std::string ref = "-r " + in("ref.fa") + " ";
  const char* cuts[] = {"-t 1", "-t 3 --shard_param 5000/300", "-t 8 --shard_param 16384/1000"};
  const struct Case {
    const char* what;
    std::string inputs;
    std::string samtools;  // what samtools views of the same reads
  } cases[] = {
      {"samtools' blocks and index", "-i " + in("sample.bam"), in("sample.bam")},
      {"a .bai made by picard", "-i " + in("picard.bam"), in("picard.bam")},
      {"bgzip's blocks", "-i " + in("spanned.bam"), in("spanned.bam")},
      {"reads from late in chr1 on", "-i " + in("late.bam"), in("late.bam")},
      {"only reads without coordinates", "-i " + in("unplaced.bam"), in("unplaced.bam")},
      {"the read parts of a split", "-i " + in("r_p1.bam") + " -i " + in("r_p2.bam") + " -i " + in("r_p3.bam"),
       in("sample.bam")},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string want = sh("samtools view " + c.samtools + " | md5sum");
    // Two of the cuts each, every cut for several layouts.
    for (const char* cut : {cuts[i % 3], cuts[(i + 1) % 3]}) {
      SCOPED_TRACE(std::string(c.what) + ", " + cut);
      testutil::TempDir out;
      const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + " " + ref +
                                                  c.inputs + " --algo ReadWriter o.bam");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(sh("samtools view " + out.file("o.bam") + " | md5sum"), want);
    }
  }
  // A caller, whose shards read from before their start.
  for (const char* cut : cuts) {
    SCOPED_TRACE(std::string("Haplotyper, ") + cut);
    testutil::TempDir out;
    const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + " " + ref + "-i " +
                                                in("spanned.bam") + " --algo Haplotyper o.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("gzip -dc " + out.file("o.vcf.gz") + " | grep -v '^##' | md5sum"),
              sh("gzip -dc " + in("calls.vcf.gz") + " | grep -v '^##' | md5sum"));
  }
}

// The index of a variant input says where each piece of the work begins, never what is read: it
// is checked whole as it loads, and a whole-file run reads every record, through the index's
// gaps and past where it says a contig's records end, or fails naming the index and its fix
// where the index leads a piece past records it needs. Indexes that other tools write and that
// describe their files are read. The damaged indexes are made by tests/data/vcf_stale_index.py.
TEST_F(IndexCoverage, VcfIndexesAreCheckedWholeAndAWholeFileRunReadsEveryRecord) {
  const std::string script = testutil::python() + " " + kData + "/vcf_stale_index.py ";
  for (const char* mode : {"chunkend0", "chunkpast", "bintwice", "leadpast", "beginshift", "pseudo"}) {
    sh(script + mode + " " + in("s.g.vcf.gz") + " " + in(std::string(mode) + ".g.vcf.gz"));
  }
  // Sites whose IDs show in the joint calls, beside the .idx the run wrote for calls.vcf (the
  // text is as long as it was, so the index describes it).
  sh("cd " + dir->path() + " && awk 'BEGIN { FS = OFS = \"\\t\" } !/^#/ { $3 = \"r\" } 1' calls.vcf > ids.vcf && "
     "cp calls.vcf.idx ids.vcf.idx");
  for (const char* mode : {"idxend0", "idxfirst0", "idxheader", "idxendinside", "idxrename2", "idxrenameM"}) {
    sh(script + mode + " " + in("ids.vcf") + " " + in(std::string(mode) + ".vcf"));
  }
  // The same sites, the first record (or the second) made longer than 64 KiB by a long INFO.
  for (const char* which : {"1", "2"}) {
    sh("cd " + dir->path() + " && awk 'BEGIN { FS = OFS = \"\\t\"; for (pad = \"x\"; length(pad) < 65536;) "
       "pad = pad pad } !/^#/ && ++n == " + which + " { $8 = $8 \";PAD=\" pad } 1' ids.vcf | bgzip -c > long" + which +
       ".vcf.gz && tabix -p vcf long" + which + ".vcf.gz");
  }
  sh(script + "joined " + in("calls.vcf.gz") + " " + in("joined.vcf.gz"));
  // A .idx that Picard writes, which stores the data's time to the millisecond.
  sh("cd " + dir->path() + " && " + kPicard + " SortVcf I=ids.vcf O=picard.vcf CREATE_INDEX=true >/dev/null 2>&1");
  // The sites without the newline of their last line, indexed by htsjdk: chrM's records end at the
  // end of the file. Beside them, that index with chrM's end one byte back, inside the last line.
  sh("cd " + dir->path() + " && head -c -1 ids.vcf > nonewline.vcf && JAVA_TOOL_OPTIONS='-XX:+UseSerialGC "
     "-XX:TieredStopAtLevel=1' java -cp /usr/share/java/htsjdk.jar " + kData + "/IndexVcfLinear.java nonewline.vcf");
  sh(script + "idxlastinside " + in("nonewline.vcf") + " " + in("idxlastinside.vcf"));

  const std::string gvcf = "-r " + in("ref.fa") + " --algo GVCFtyper o.vcf.gz ";
  // Joint calls of the sample's gVCF, taking IDs from sites.
  auto sites = [&](const std::string& file, const std::string& cut = "-t 2") {
    return cut + " -r " + in("ref.fa") + " --algo GVCFtyper -d " + in(file) + " o.vcf.gz " + in("s.g.vcf.gz");
  };
  auto damaged = [&](const std::string& data, const std::string& index, const std::string& cause) {
    return "Index file " + in(index) + " of data file " + in(data) + " is damaged: " + cause;
  };
  auto tabix = [&](const std::string& data) { return "Make the index again with `tabix -f -p vcf " + in(data) + "`"; };
  auto bgzip = [&](const std::string& data) {
    return "Index a compressed copy instead with `bgzip -k " + in(data) + " && tabix -p vcf " + in(data) + ".gz`";
  };
  auto leadpast = [&](const std::string& cut) { return cut + gvcf + in("leadpast.g.vcf.gz"); };
  const std::vector<std::string> leadsPast = {"Index file " + in("leadpast.g.vcf.gz.tbi") +
                                                  " does not lead to every record of data file " +
                                                  in("leadpast.g.vcf.gz") + ": it leads the reading of "
                                                  "chr1:20001-40000 to offset ",
                                              tabix("leadpast.g.vcf.gz")};
  const struct Case {
    const char* what;
    std::string args;
    int status;
    std::vector<std::string> words;  // in the message
    const char* same;                // for a run that reads: the output equals this run's ("good gVCF", ...)
  } cases[] = {
      // Read with a valid index, the work cut in many ways: the outputs the others are held to.
      {"good gVCF", "-t 1 " + gvcf + in("s.g.vcf.gz"), 0, {}, nullptr},
      {"good gVCF, three threads", "-t 3 --shard_param 7777/333 " + gvcf + in("s.g.vcf.gz"), 0, {}, "good gVCF"},
      {"good gVCF, eight threads", "-t 8 --shard_param 5000/500 " + gvcf + in("s.g.vcf.gz"), 0, {}, "good gVCF"},
      {"good sites", sites("ids.vcf"), 0, {}, nullptr},
      // Damage that the whole index shows, found as it loads, for whole-file and region runs.
      {"a .tbi chunk end set to 0", "-t 2 " + gvcf + in("chunkend0.g.vcf.gz"), 1,
       {damaged("chunkend0.g.vcf.gz", "chunkend0.g.vcf.gz.tbi", "a chunk of bin "), " of contig chr1 ends before it begins",
        tabix("chunkend0.g.vcf.gz")}, nullptr},
      {"a .tbi chunk end set to 0, a region", "-t 2 --interval chr1:1-20000 " + gvcf + in("chunkend0.g.vcf.gz"), 1,
       {damaged("chunkend0.g.vcf.gz", "chunkend0.g.vcf.gz.tbi", "a chunk of bin ")}, nullptr},
      {"a .tbi chunk end past the end of the file", "-t 2 " + gvcf + in("chunkpast.g.vcf.gz"), 1,
       {"Index file " + in("chunkpast.g.vcf.gz.tbi") + " does not cover data file " + in("chunkpast.g.vcf.gz") +
            ": it lists data at offset ", ", past the end of the file", tabix("chunkpast.g.vcf.gz")}, nullptr},
      {"a .tbi bin given twice, a region", "-t 2 --interval chr1:20000-45000 " + gvcf + in("bintwice.g.vcf.gz"), 1,
       {damaged("bintwice.g.vcf.gz", "bintwice.g.vcf.gz.tbi", "bin "), " of contig chr1 is given twice"}, nullptr},
      {"the driver's .idx with an end offset 0", sites("idxend0.vcf"), 1,
       {damaged("idxend0.vcf", "idxend0.vcf.idx", "its offset of bin "), " of contig chr1 goes back in the file",
        bgzip("idxend0.vcf")}, nullptr},
      // An end that no file's records could have: the index is at fault, not the data.
      {"the driver's .idx whose chr1 ends inside chr2's first line", sites("idxendinside.vcf"), 255,
       {damaged("idxendinside.vcf", "idxendinside.vcf.idx", "its end of the records of contig chr1 ("),
        ") lies inside a line of the data file", bgzip("idxendinside.vcf")}, nullptr},
      // Another file joined on, with a header longer than 64 KiB.
      {"a file joined on beside the first one's .tbi", sites("joined.vcf.gz"), 1,
       {"Index file " + in("joined.vcf.gz.tbi") + " does not cover data file " + in("joined.vcf.gz") +
        ": the file holds records past the last place it lists"}, nullptr},
      // An index that reads well but leads a shard past its first records fails the run after
      // its pass, whichever walker reads that shard: one walker reads on into it from the shard
      // before, several mostly move to it through the index. Read in one piece per contig, the
      // same index only says where to begin.
      {"a .tbi that leads a shard past records, one walker", leadpast("-t 1 --shard_param 20000/1000 "), 255,
       leadsPast, nullptr},
      {"a .tbi that leads a shard past records, two walkers", leadpast("-t 2 --shard_param 20000/1000 "), 255,
       leadsPast, nullptr},
      {"a .tbi that leads a shard past records, eight walkers, short steps", leadpast("-t 8 --shard_param 20000/100 "),
       255, leadsPast, nullptr},
      {"the same .tbi, a piece per contig", leadpast("-t 3 --shard_param 1000000 "), 0, {}, "good gVCF"},
      // A place that reads well but lies one byte into a record: the index is at fault, not the data.
      {"a .tbi whose chr2 begins a byte into its first record", "-t 2 " + gvcf + in("beginshift.g.vcf.gz"), 255,
       {damaged("beginshift.g.vcf.gz", "beginshift.g.vcf.gz.tbi", "its place of records of contig chr2 ("),
        ") lies inside a line of the data file", tabix("beginshift.g.vcf.gz")}, nullptr},
      // tabix's pseudo-bins hold offsets and counts that no read goes by, as bcftools reads them.
      {"a tabix .tbi with a damaged pseudo-bin", "-t 3 " + gvcf + in("pseudo.g.vcf.gz"), 0, {}, "good gVCF"},
      // Indexes other indexers write for the files they describe.
      {"a .idx whose first bin begins at the start of the file", sites("idxfirst0.vcf"), 0,
       {}, "good sites"},
      {"a .idx whose first bin begins inside the header", sites("idxheader.vcf"), 0, {},
       "good sites"},
      {"a .idx written by Picard", sites("picard.vcf"), 0, {}, "good sites"},
      // A last line without its newline ends at the end of the file, where pieces past the last
      // records are sent; an end inside that line is no end of records.
      {"a .idx of a file whose last line has no newline, short pieces",
       sites("nonewline.vcf", "-t 8 --shard_param 4100/100"), 0, {}, "good sites"},
      {"a .idx of a file whose last line has no newline, a piece per contig",
       sites("nonewline.vcf", "-t 3 --shard_param 1000000"), 0, {}, "good sites"},
      {"the same .idx, chrM's end a byte into the last line", sites("idxlastinside.vcf"), 1,
       {"Index file " + in("idxlastinside.vcf.idx") + " does not cover data file " + in("idxlastinside.vcf") +
        ": the file holds records past the last place it lists", bgzip("idxlastinside.vcf")}, nullptr},
      // Lines longer than a first look at the file reads, first and not first.
      {"a first record longer than 64 KiB", sites("long1.vcf.gz"), 0, {}, "good sites"},
      {"a second record longer than 64 KiB", sites("long2.vcf.gz"), 0, {}, "good sites"},
      // A .idx whose entry of one contig names another, one the file holds nowhere.
      {"a .idx entry of chr2 renamed", sites("idxrename2.vcf"), 1,
       {damaged("idxrename2.vcf", "idxrename2.vcf.idx", "it lists records of contig chs2, which the file's header "
                "does not declare"), bgzip("idxrename2.vcf")}, nullptr},
      {"a .idx entry of chrM renamed", sites("idxrenameM.vcf"), 1,
       {damaged("idxrenameM.vcf", "idxrenameM.vcf.idx", "it lists records of contig chrN")}, nullptr},
  };
  std::map<std::string, std::string> outputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir out;
    const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    if (c.status != 0) {
      EXPECT_EQ(testutil::entries(out.path()), std::vector<std::string>{}) << "written by a refused run";
      continue;
    }
    for (const char* word : {"Warning", "damaged", "does not"}) EXPECT_EQ(r.err.find(word), std::string::npos) << r.err;
    const std::string output = testutil::entries(out.path())[0];
    const std::string body =
        sh("cd " + out.path() + " && (gzip -dc " + output + " 2>/dev/null || cat " + output + ") | grep -v '^##' | md5sum");
    if (c.same) {
      EXPECT_EQ(body, outputs.at(c.same));
    } else {
      outputs[c.what] = body;
    }
  }
}

// A variant input the run cannot take is refused as it sets up, with status 1 and nothing
// written, naming the file (and the option that gave it), the cause and the fix: a file made
// again beside its old index, a stream, a BCF, a plain VCF without its .idx.
TEST_F(IndexCoverage, VariantInputsOfAKindTheRunCannotTakeAreRefusedAtSetUp) {
  sh("cd " + dir->path() + " && gzip -dc calls.vcf.gz | bgzip -l 1 -c > remade.vcf.gz && cp calls.vcf.gz.tbi "
     "remade.vcf.gz.tbi && gzip -dc s.g.vcf.gz | bgzip -l 1 -c > remade.g.vcf.gz && cp s.g.vcf.gz.tbi "
     "remade.g.vcf.gz.tbi && bcftools view -Ob -o calls.bcf calls.vcf.gz && gzip -dc calls.vcf.gz > noidx.vcf");
  sh(testutil::python() + " " + kData + "/vcf_stale_index.py generic " + in("calls.vcf.gz") + " " + in("generic.vcf.gz"));
  const std::string reads = "-r " + in("ref.fa") + " -i " + in("sample.bam") + " ";
  const std::string gvcf = "-r " + in("ref.fa") + " --algo GVCFtyper ";
  auto remade = [&](const std::string& data, const std::string& cause) {
    return std::vector<std::string>{cause, in(data) + ".tbi", "Make the index again with `tabix -f -p vcf " + in(data) + "`"};
  };
  auto varcal = [&](const std::string& input) {
    return "-r " + in("ref.fa") + " --algo VarCal -v " + in(input) + " --resource " + in("calls.vcf.gz") +
           " --resource_param known,known=true,training=true,truth=true,prior=10 --tranches_file t.txt --annotation QD "
           "o.recal.vcf";
  };
  auto stream = [](const std::string& option) {
    return std::vector<std::string>{"cannot read " + option + " /dev/stdin (standard input): the run fetches variants "
                                    "by region through an index, which a stream has none of; write them to a "
                                    "bgzip-compressed file and index it with `tabix -p vcf FILE.vcf.gz`"};
  };
  // Indexed with tabix's generic preset, whose index places records by their first base alone:
  // refused as the run sets up, whatever its threads and shards.
  auto generic = [&](const char* threads) {
    return std::string(threads) + " --shard_param 1000/100 " + reads + "--algo Haplotyper --dbsnp " +
           in("generic.vcf.gz") + " o.vcf.gz";
  };
  const std::vector<std::string> genericWords = {
      "Index file " + in("generic.vcf.gz.tbi") + " of data file " + in("generic.vcf.gz") +
          " was made with tabix's generic preset (`-s1 -b2 -e2`) rather than `-p vcf`",
      "Make the index again with `tabix -f -p vcf " + in("generic.vcf.gz") + "`"};
  const struct Case {
    const char* what;
    std::string args;
    std::vector<std::string> words;
  } cases[] = {
      {"generic preset, one thread", generic("-t 1"), genericWords},
      {"generic preset, two threads", generic("-t 2"), genericWords},
      {"generic preset, three threads", generic("-t 3"), genericWords},
      {"generic preset, eight threads", generic("-t 8"), genericWords},
      {"made again beside its old .tbi, Genotyper -d", reads + "--algo Genotyper -d " + in("remade.vcf.gz") + " o.vcf.gz",
       remade("remade.vcf.gz", "Index does not match vcf file " + in("remade.vcf.gz") + ": its first record of contig "
                               "chr1 points at byte ")},
      {"made again beside its old .tbi, GVCFtyper", gvcf + "o.vcf.gz " + in("remade.g.vcf.gz"),
       remade("remade.g.vcf.gz", "does not cover data file " + in("remade.g.vcf.gz"))},
      {"standard input as -k", "cat " + in("calls.vcf.gz") + " | " + kDriver + " " + reads +
                                   "--algo QualCal -k /dev/stdin q.table", stream("--known_sites")},
      {"standard input as -d", "cat " + in("calls.vcf.gz") + " | " + kDriver + " " + reads +
                                   "--algo Genotyper -d /dev/stdin o.vcf.gz", stream("--dbsnp")},
      {"standard input as GVCFtyper -v", "cat " + in("s.g.vcf.gz") + " | " + kDriver + " " + gvcf +
                                             "-v /dev/stdin o.vcf.gz", stream("--vcf")},
      {"standard input as Dedup --score_info", "cat " + in("score.gz") + " | " + kDriver + " " + reads +
                                                   "--algo Dedup --score_info /dev/stdin o.bam", stream("--score_info")},
      {"a BCF as -d", reads + "--algo Genotyper -d " + in("calls.bcf") + " o.vcf.gz",
       {"Unrecognized format for vcf file " + in("calls.bcf") + ": it is BCF, and variant inputs are read as VCF text; "
        "convert it with `bcftools view -Oz -o " + in("calls.vcf.gz") + " " + in("calls.bcf") + " && tabix -p vcf " +
        in("calls.vcf.gz") + "`"}},
      {"a plain VCF without .idx as -d", reads + "--algo Genotyper -d " + in("noidx.vcf") + " o.vcf.gz",
       {"Failed to open index file " + in("noidx.vcf.idx"), "Index a compressed copy instead with `bgzip -k " +
        in("noidx.vcf") + " && tabix -p vcf " + in("noidx.vcf") + ".gz` and give that"}},
      // Opened as VarCal sets up, after its options.
      {"made again beside its old .tbi, VarCal -v", varcal("remade.vcf.gz"),
       remade("remade.vcf.gz", "VarCal: Index does not match vcf file " + in("remade.vcf.gz"))},
      {"a plain VCF without .idx as VarCal -v", varcal("noidx.vcf"),
       {"Failed to open index file " + in("noidx.vcf.idx"), "`bgzip -k " + in("noidx.vcf") + " && tabix -p vcf " +
        in("noidx.vcf") + ".gz`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir out;
    const std::string command = c.args.rfind("cat ", 0) == 0 ? c.args : kDriver + " " + c.args;
    const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + command);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    EXPECT_EQ(testutil::entries(out.path()), std::vector<std::string>{}) << "written by a refused run";
  }
}

}  // namespace
