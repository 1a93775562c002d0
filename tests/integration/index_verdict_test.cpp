// Whether a run refuses an index does not hang on how its work was cut. A place an index gives
// (a chunk begin, a linear offset) that lies inside a line, names no BGZF block or lies past its
// block's data is the index's damage, named with the fix, by a run that reads through that place
// from an earlier piece as by one whose piece is sent there; tabix and bcftools fail a region
// read through such an index. A block whose data fail their CRC-32 stays the data file's fault.
// The inputs are made by tests/data/vcf_index_places.py and tests/data/damage_bai.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

// The cuts every row runs at: one shard per contig on one thread, a few threads, and small shards
// on many threads, whose pieces are sent through the index to most windows.
const char* const kCuts[] = {"-t 1", "-t 3", "-t 8 --shard_param 4100/100"};

class IndexVerdict : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    testutil::check(kData + "/vcf_index_places.py " + kData + "/ref.fa " + dir->path());
    // A .bai whose linear offset of chr1's third window names a block address 5 bytes before its
    // block's, where no block begins: the reads of a piece there are read from that place.
    testutil::check("cp " + kData + "/sample.bam " + in("noblock.bam") + " && " + kData + "/damage_bai.py " + kData +
                    "/sample.bam.bai " + in("noblock.bam.bai") + " linear 0 2 linear:2-0x50000");
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string in(const std::string& name) { return dir->file(name); }

  static testutil::TempDir* dir;
};

testutil::TempDir* IndexVerdict::dir = nullptr;

std::string lineWith(const std::string& text, const std::string& word) {
  const size_t at = text.find(word);
  if (at == std::string::npos) return std::string();
  const size_t begin = text.rfind('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, text.find('\n', at) - (begin + 1));
}

TEST_F(IndexVerdict, EveryCutGivesOneVerdictAndBlamesTheIndexOrTheDataAsTheyAreAtFault) {
  const std::string ref = " -r " + kData + "/ref.fa ";
  // Read processors and callers over a stretch that holds the damaged window and the one before:
  // a reader sent to the window before reads through its place.
  const std::string reads = ref + "-i " + kData + "/sample.bam --interval chr1:30001-36000 ";
  auto gvcftyper = [&](const std::string& sites) {
    return ref + "--algo GVCFtyper -d " + in(sites) + " o.vcf.gz " + in("s.g.vcf.gz");
  };
  auto damaged = [&](const std::string& data, const std::string& index, const std::string& what) {
    return std::vector<std::string>{"Index file " + in(index) + " of data file " + in(data) +
                                        " is damaged: its place of " + what + " (",
                                    "Make the index again with `tabix -f -p vcf " + in(data) + "`"};
  };
  auto tbi = [&](const std::string& data, const std::string& cause) {
    std::vector<std::string> words = damaged(data, data + ".tbi", "records of contig chr1");
    words.push_back(") " + cause);
    return words;
  };
  const std::string inside = "lies inside a line of the data file, where no record begins";
  const struct Case {
    const char* what;
    std::string args;                // run at every cut in an empty directory
    int status;
    std::vector<std::string> words;  // in the message, the same line at every cut
  } cases[] = {
      {"sound sites", gvcftyper("sites.vcf.gz"), 0, {}},
      {"a chunk begin and linear offset inside a record", gvcftyper("inside.vcf.gz"), 255,
       tbi("inside.vcf.gz", inside)},
      // Runs are sent to the lower of the two: before, only tabix went to this chunk begin.
      {"a chunk begin alone inside a record", gvcftyper("chunk.vcf.gz"), 255, tbi("chunk.vcf.gz", inside)},
      {"a linear offset alone inside a record", gvcftyper("linear.vcf.gz"), 255, tbi("linear.vcf.gz", inside)},
      {"a place where no block begins", gvcftyper("noblock.vcf.gz"), 255,
       tbi("noblock.vcf.gz", "starts no compressed block of the data file (corrupted or invalid header")},
      {"a place past its block's data", gvcftyper("pastblock.vcf.gz"), 255,
       tbi("pastblock.vcf.gz", "lies past the data of its block")},
      {"a damaged block where the index leads", gvcftyper("crc.vcf.gz"), 255,
       {"Error reading vcf file " + in("crc.vcf.gz") + ", the BGZF block at byte ", " is damaged: it stores CRC-32 "}},
      {"a gVCF's linear offset inside a record", ref + "--algo GVCFtyper o.vcf.gz " + in("inside.g.vcf.gz"), 255,
       tbi("inside.g.vcf.gz", inside)},
      {"Haplotyper --dbsnp", reads + "--algo Haplotyper --dbsnp " + in("inside.vcf.gz") + " o.vcf.gz", 255,
       tbi("inside.vcf.gz", inside)},
      {"QualCal -k", reads + "--algo QualCal -k " + in("chunk.vcf.gz") + " q.table", 255, tbi("chunk.vcf.gz", inside)},
  };
  std::string sound;  // the sound run's calls, the same at every cut
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string first;  // the refusal at the first cut
    for (const char* cut : kCuts) {
      SCOPED_TRACE(cut);
      testutil::TempDir out;
      const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + c.args);
      EXPECT_EQ(r.status, c.status) << r.err;
      for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
      if (c.status == 0) {
        const std::string calls = testutil::check("bcftools view -H " + out.file("o.vcf.gz") + " | md5sum");
        if (sound.empty()) sound = calls;
        EXPECT_EQ(calls, sound);
        continue;
      }
      if (c.words[0].rfind("Index file ", 0) == 0) {
        EXPECT_EQ(r.err.find("Error reading"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.err.find("Index file "), std::string::npos) << r.err;
      }
      const std::string refusal = lineWith(r.err, c.words[0]);
      if (first.empty()) first = refusal;
      EXPECT_EQ(refusal, first);
    }
  }
  // tabix's own reads of the damaged indexes fail; bcftools reads the file whole.
  const std::string whole = testutil::check("bcftools view -H " + in("sites.vcf.gz") + " | md5sum");
  for (const char* name : {"inside.vcf.gz", "chunk.vcf.gz", "linear.vcf.gz", "noblock.vcf.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(testutil::run("tabix " + in(name) + " chr1:32770-32800").status, 0);
    EXPECT_EQ(testutil::check("bcftools view -H " + in(name) + " | md5sum"), whole);
  }
}

// A .bai place that names no block is the index's fault, where it was the BAM's.
TEST_F(IndexVerdict, ABaiPlaceOnNoBlockIsNamedAsTheDamagedIndex) {
  testutil::TempDir out;
  const testutil::RunResult r =
      testutil::run("cd " + out.path() + " && " + kDriver + " -t 8 --shard_param 4100/100 -r " + kData + "/ref.fa -i " +
                    in("noblock.bam") + " --algo ReadWriter o.bam");
  EXPECT_EQ(r.status, 255) << r.err;
  for (const std::string& w :
       {"Index file " + in("noblock.bam.bai") + " of data file " + in("noblock.bam") + " is damaged: its place of ",
        std::string(" starts no BGZF block of the data file"), "Make the index again with `samtools index " + in("noblock.bam")}) {
    EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("corrupted or truncated"), std::string::npos) << r.err;
}

}  // namespace
