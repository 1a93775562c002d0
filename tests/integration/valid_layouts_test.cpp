// Files that samtools, bcftools, tabix and Picard write themselves are read exactly as those
// tools read them, whatever the thread count and wherever the work is cut: reads placed every way
// samtools sort keeps them, reads without bases, slices of several references, a contig without
// reads, a reference of one base a line, every index preset and lines of any length. Every
// algorithm that reads reads, known sites or gVCFs reads them so. The layouts are made by
// tests/data/make_valid_layouts.py.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

const auto sh = &testutil::check;

// Each layout is read at two of these, every cut by several layouts.
const char* const kCuts[] = {"-t 1", "-t 3 --shard_param 5000/300", "-t 8 --shard_param 4100/100",
                             "-t 1 --shard_param 1000/100"};

class ValidLayouts : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    sh("cp " + kData + "/ref.fa " + kData + "/ref.fa.fai " + kData + "/sample.bam " + kData + "/sample.bam.bai " +
       dir->path());
    sh("cd " + dir->path() + " && " + kDriver + " -r ref.fa -i sample.bam --algo Haplotyper calls.vcf.gz "
       "--algo Haplotyper --emit_mode gvcf calls.g.vcf.gz 2>/dev/null");
    testutil::make(kData + "/make_valid_layouts.py " + dir->path(), dir->file("geno.vcf.gz"));
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string in(const std::string& name) { return dir->file(name); }
  // Checks a run over a layout that the peers refuse (refusal set: status 1, the message, nothing
  // written) or read (status 0). True when the run wrote outputs to look at.
  static bool ranWhole(const testutil::RunResult& r, const char* refusal, const testutil::TempDir& out) {
    if (refusal) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
      EXPECT_EQ(testutil::entries(out.path()), std::vector<std::string>{}) << "written by a refused run";
      return false;
    }
    EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
    return r.status == 0;
  }

  // Reads `input` at every cut with ReadWriter and AlignmentStat: samtools' records, each once, and
  // its count of primary reads.
  static void readWholeAtEveryCut(const std::string& input);

  static testutil::TempDir* dir;
};

testutil::TempDir* ValidLayouts::dir = nullptr;

// The layouts of reads, each with the reference it is read against. Layouts of the same group
// decode to the same records (samtools view prints the same lines).
const struct ReadLayout {
  const char* what;
  const char* input;
  const char* ref;
  int group;
} kReadLayouts[] = {
    {"reads of every placement, sorted and indexed by samtools", "edge.bam", "ref.fa", 0},
    {"the same, sorted and indexed by Picard", "edge.picard.bam", "ref.fa", 0},
    {"the same as CRAM 3.0 by samtools", "edge.cram", "ref.fa", 1},
    {"the same as CRAM 3.0 by Picard", "edge.picard.cram", "ref.fa", 2},
    {"slices of several references", "multiref.cram", "ref.fa", 3},
    {"a contig without reads", "nochr2.bam", "ref.fa", 4},
    {"a reference of one base a line", "sample.bam", "ref1.fa", 5},
    {"a CRAM decoded against a reference of one base a line", "edge.cram", "ref1.fa", 1},
};

uint32_t le32(const std::string& b, size_t at) {
  return at + 4 > b.size() ? 0 : static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                                     static_cast<unsigned char>(b[at + 2]) << 16 |
                                     static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// What the file `path` holds apart from what records the command line or the date: the records
// of a BAM, the lines of a VCF after its ## header, the lines of any other file not starting
// with '#'. BGZF is read through; a file that does not inflate is "damaged".
std::string content(const std::string& path) {
  std::string bytes = testutil::readFile(path);
  if (bytes.size() > 18 && bytes[0] == '\x1f' && bytes[1] == '\x8b') {
    std::string all, data;
    for (size_t at : testutil::blockStarts(bytes)) {
      if (!testutil::blockData(bytes, at, data)) return "damaged";
      all += data;
    }
    bytes.swap(all);
  }
  const auto endsWith = [&](const char* tail) {
    const std::string t(tail);
    return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
  };
  if (endsWith(".bam")) {
    size_t at = 8 + le32(bytes, 4);  // past the magic and the header text
    const uint32_t contigs = le32(bytes, at);
    at += 4;
    for (uint32_t i = 0; i < contigs && at < bytes.size(); ++i) at += 8 + le32(bytes, at);
    return at <= bytes.size() ? bytes.substr(at) : "damaged";
  }
  const std::string skip = endsWith(".vcf") || endsWith(".vcf.gz") ? "##" : "#";
  std::string kept;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = std::min(bytes.find('\n', at), bytes.size() - 1) + 1;
    if (bytes.compare(at, skip.size(), skip) != 0) kept.append(bytes, at, end - at);
    at = end;
  }
  return kept;
}

// content() of each file of the directory `dir` by name. Indexes are left out; they follow from
// what they index.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : testutil::entries(dir)) {
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const size_t dot = name.rfind('.');
    const std::string suffix = dot == std::string::npos ? "" : name.substr(dot);
    if (suffix != ".bai" && suffix != ".tbi" && suffix != ".idx") files[name] = content(dir + "/" + name);
  }
  return files;
}

// The names of the files that differ between `a` and `b`, or that only one of them holds.
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  std::vector<std::string> names;
  for (const auto& [name, text] : a) {
    if (b.count(name) == 0 || b.at(name) != text) names.push_back(name);
  }
  for (const auto& [name, text] : b) {
    if (a.count(name) == 0) names.push_back(name);
  }
  return names;
}

TEST_F(ValidLayouts, ReadsOfEveryLayoutAreReadAsSamtoolsReadsThem) {
  using Case = ReadLayout;
  const auto& cases = kReadLayouts;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string want = sh("samtools view -T " + in(c.ref) + " " + in(c.input) + " | md5sum");
    const std::string count = sh("samtools view -c -T " + in(c.ref) + " " + in(c.input));
    for (const char* cut : {kCuts[i % 4], kCuts[(i + 1) % 4]}) {
      SCOPED_TRACE(std::string(c.what) + ", " + cut);
      testutil::TempDir out;
      const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + " -r " +
                                                  in(c.ref) + " -i " + in(c.input) + " --algo ReadWriter o.bam");
      EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
      if (r.status != 0) continue;
      EXPECT_EQ(sh("samtools view -c " + out.file("o.bam")), count);
      EXPECT_EQ(sh("samtools view " + out.file("o.bam") + " | md5sum"), want);
    }
  }
  // A caller, whose shards read from before their start, calls the same from every layout of
  // the same reads at every cut.
  std::string calls;
  for (const char* input : {"edge.bam", "edge.picard.bam"}) {
    for (const char* cut : {kCuts[0], kCuts[2]}) {
      SCOPED_TRACE(std::string("Haplotyper over ") + input + ", " + cut);
      testutil::TempDir out;
      const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + " -r " +
                                                  in("ref.fa") + " -i " + in(input) + " --algo Haplotyper o.vcf.gz");
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string body = sh("gzip -dc " + out.file("o.vcf.gz") + " | grep -v '^##' | md5sum");
      if (calls.empty()) calls = body;
      EXPECT_EQ(body, calls);
    }
  }
  // Every other reader of reads reads each layout whole and cut alike, and counts what samtools
  // counts. The readers of reads alone run at both settings of every layout, Dedup after them over
  // their score file; the callers, which cost most, run in one of the passes and are held to the
  // same output from each layout of their group, read at another setting, and at both settings of
  // a layout whose records no other layout holds.
  {
    const std::string readers =
        " --algo AlignmentStat as.txt --algo InsertSizeMetricAlgo is.txt --algo MeanQualityByCycle mq.txt"
        " --algo QualDistribution qd.txt --algo HsMetricAlgo --targets_list " + in("targets.interval_list") +
        " --baits_list " + in("targets.interval_list") + " hs.txt --algo GCBias --summary gs.txt gc.txt"
        " --algo CoverageMetrics cm --algo LocusCollector score.gz --algo RNASplitReadsAtJunction --reassign_mapq "
        "255:60 rna.bam --algo ContaminationAssessment --min_basecount 1 --pop_vcf " + in("pop.vcf.gz") +
        " --genotype_vcf " + in("geno.vcf.gz") + " --base_report ca.bases ca.txt";
    // The somatic callers take the one sample as a tumour without a normal.
    const std::string callers =
        " --algo QualCal c/q.table --algo Genotyper c/g.vcf.gz --algo Haplotyper c/h.vcf.gz --algo Realigner c/r.bam"
        " --algo DOzoduduvodu --tumor_sample sample1 c/dz.vcf.gz --algo ZUviv --tumor_sample sample1 "
        "--call_stats_out c/zu.stats c/zu.vcf.gz --algo Pairvex --tumor_sample sample1 c/pv.vcf.gz";
    std::map<int, int> members;
    for (const ReadLayout& c : kReadLayouts) ++members[c.group];
    std::map<int, std::map<std::string, std::string>> calledIn;
    for (size_t i = 0; i < std::size(kReadLayouts); ++i) {
      const ReadLayout& c = kReadLayouts[i];
      const std::string view = "samtools view -T " + in(c.ref) + " " + in(c.input);
      const std::string records = sh(view + " -c");
      const std::string primary = sh(view + " -c -F 0x900");
      const std::string bases = sh(view + " -F 0x900 | awk '$10 != \"*\" { n += length($10) } END { print n + 0 }'");
      std::map<std::string, std::string> whole;
      // Whole, then cut one of the ways the layouts before and after it are not.
      const char* const cuts[] = {kCuts[0], kCuts[1 + i % 3]};
      for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(std::string(c.what) + ", " + cuts[k]);
        const bool withCallers = members[c.group] == 1 || k == i % 2;
        testutil::TempDir out;
        sh("mkdir " + out.file("c"));
        const std::string driver = "cd " + out.path() + " && " + kDriver + " " + cuts[k] + " -r " + in(c.ref) +
                                   " -i " + in(c.input);
        testutil::RunResult r = testutil::run(driver + readers + (withCallers ? callers : ""));
        EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
        if (r.status != 0) continue;
        r = testutil::run(driver + " --algo Dedup --score_info score.gz --metrics dd.txt dd.bam");
        EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
        // Every primary read in the alignment summary (all reads are paired), every base of them
        // in the quality distribution, every record in the rewrites.
        EXPECT_EQ(sh("awk -F '\\t' '$1 == \"PAIR\" || $1 == \"UNPAIRED\" { n += $2 } END { print n + 0 }' " +
                     out.file("as.txt")), primary);
        EXPECT_EQ(sh("awk 'NR > 1 { n += $2 } END { print n + 0 }' " + out.file("qd.txt")), bases);
        for (const char* bam : {"dd.bam", "rna.bam", "c/r.bam"}) {
          if (withCallers || bam[0] != 'c') {
            EXPECT_EQ(sh("samtools view -c " + out.file(bam)), records) << bam;
          }
        }
        const auto got = contents(out.path());
        EXPECT_EQ(got.size(), 20u);
        if (whole.empty()) whole = got;
        EXPECT_EQ(differing(got, whole), std::vector<std::string>{}) << "read otherwise than whole";
        if (!withCallers) continue;
        const auto called = contents(out.file("c"));
        EXPECT_EQ(called.size(), 8u);
        if (calledIn.count(c.group) == 0) calledIn[c.group] = called;
        EXPECT_EQ(differing(called, calledIn[c.group]), std::vector<std::string>{}) << "called otherwise";
      }
    }
  }
}

// Region runs over many intervals, each starting just past an unmapped read whose CIGAR reaches
// into it (intervals.bed): every reader of reads reads what samtools' region query reads, at every
// cut and on every repeat of a run, from each layout of those reads.
TEST_F(ValidLayouts, RunsOverManyIntervalsReadWhatSamtoolsRegionQueryReads) {
  const std::string bed = in("intervals.bed");
  const std::string readers = " --interval " + bed +
                              " --algo ReadWriter o.bam --algo AlignmentStat as.txt --algo QualDistribution qd.txt"
                              " --algo RNASplitReadsAtJunction rna.bam";
  for (size_t i = 0; i < std::size(kReadLayouts); ++i) {
    const ReadLayout& c = kReadLayouts[i];
    if (std::string(c.input).rfind("edge.", 0) != 0) continue;  // the layouts that hold such reads
    // Whole, cut one of the ways the layouts before and after it are not, and -t 8 twice: its
    // threads race differently on each repeat.
    const char* const cuts[] = {kCuts[0], kCuts[1 + i % 3], "-t 8", "-t 8"};
    const std::string view = "samtools view -M -L " + bed + " -T " + in(c.ref) + " " + in(c.input);
    const std::string records = sh(view + " | md5sum");
    const std::string primary = sh(view + " -c -F 0x900");
    const std::string bases = sh(view + " -F 0x900 | awk '$10 != \"*\" { n += length($10) } END { print n + 0 }'");
    std::map<std::string, std::string> first;
    for (const char* cut : cuts) {
      SCOPED_TRACE(std::string(c.what) + ", " + cut);
      testutil::TempDir out;
      const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + " -r " +
                                                  in(c.ref) + " -i " + in(c.input) + readers);
      EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
      if (r.status != 0) continue;
      for (const char* bam : {"o.bam", "rna.bam"}) {
        EXPECT_EQ(sh("samtools view " + out.file(bam) + " | md5sum"), records) << bam;
      }
      EXPECT_EQ(sh("awk -F '\\t' '$1 == \"PAIR\" || $1 == \"UNPAIRED\" { n += $2 } END { print n + 0 }' " +
                   out.file("as.txt")), primary);
      EXPECT_EQ(sh("awk 'NR > 1 { n += $2 } END { print n + 0 }' " + out.file("qd.txt")), bases);
      const auto got = contents(out.path());
      if (first.empty()) first = got;
      EXPECT_EQ(differing(got, first), std::vector<std::string>{}) << "read otherwise than at " << cuts[0];
    }
  }
}

void ValidLayouts::readWholeAtEveryCut(const std::string& input) {
  const std::string view = "samtools view -T " + in("ref.fa") + " " + in(input);
  const std::string want = sh(view + " | md5sum"), count = sh(view + " -c"), primary = sh(view + " -c -F 0x900");
  for (const char* cut : kCuts) {
    SCOPED_TRACE(input + ", " + cut);
    testutil::TempDir out;
    const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + " -r " +
                                                in("ref.fa") + " -i " + in(input) +
                                                " --algo ReadWriter o.bam --algo AlignmentStat as.txt");
    EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
    if (r.status != 0) continue;
    EXPECT_EQ(sh("samtools view -c " + out.file("o.bam")), count);
    EXPECT_EQ(sh("samtools view " + out.file("o.bam") + " | md5sum"), want);
    EXPECT_EQ(sh("awk -F '\\t' '$1 == \"PAIR\" || $1 == \"UNPAIRED\" { n += $2 } END { print n + 0 }' " +
                 out.file("as.txt")), primary);
  }
}

// CRAMs of reads placed on a contig without a position, in the layouts samtools decodes them
// from (its own without the reference or with it embedded, one read a slice; Picard's), read
// whole at every cut, and counted by AlignmentStat as samtools counts them.
const char* const kCramsWithoutPositions[] = {"nopos.noref.cram", "nopos.embed.cram", "nopos.one.cram",
                                              "nopos.picard.cram"};

TEST_F(ValidLayouts, CramsOfReadsWithoutAPositionAreReadWholeAtEveryCut) {
  for (const char* input : kCramsWithoutPositions) {
    ASSERT_EQ(sh("samtools view -c -T " + in("ref.fa") + " " + in(input)), sh("samtools view -c " + in("edge.bam")));
    readWholeAtEveryCut(input);
  }
}

// A BAM whose last contig holds only reads placed on it without a position, indexed by Picard,
// whose index lists nothing of that contig (it counts such reads with those without coordinates):
// read whole at every cut, as samtools reads it.
TEST_F(ValidLayouts, ALastContigOfReadsWithoutAPositionIsReadWholeAtEveryCut) {
  const std::string input = in("lastnopos.bam");
  ASSERT_EQ(sh("samtools view " + input + " chrM | wc -l"), "0\n");
  ASSERT_NE(sh("samtools view " + input + " | awk '$3 == \"chrM\" && $4 == 0' | wc -l"), "0\n");
  readWholeAtEveryCut("lastnopos.bam");
}

// BAMs that hold no read with a position, only reads placed on a contig without one (on the first,
// a middle or the last contig, on two or every contig, with and without reads without coordinates
// after them), indexed by Picard, whose index lists nothing but their count: each read once at
// every cut, as samtools reads them.
TEST_F(ValidLayouts, FilesOfNoReadWithAPositionAreReadWholeAtEveryCut) {
  testutil::make(kData + "/make_valid_layouts.py " + dir->path() + " onlynopos", in("onlynopos.every.bam"));
  for (const char* layout : {"first", "middle", "last", "two", "every"}) {
    const std::string input = std::string("onlynopos.") + layout + ".bam";
    ASSERT_EQ(sh("samtools view " + in(input) + " | awk '$4 != 0' | wc -l"), "0\n");
    readWholeAtEveryCut(input);
  }
}

// Every layout of reads, read at one of the cuts and as a shard that begins the first contig, is
// written as CRAM by each algorithm that writes reads (edge.bam and the CRAMs above hold reads
// placed on a contig without a position): samtools decodes each CRAM to the records of the same
// run's BAM output as it decodes its own CRAM of them (it moves RG after the other tags), but
// for what CRAM does not keep alike everywhere (MD and NM, an unmapped read's mapping quality
// and CIGAR, template lengths, the bases that mapped reads lack).
TEST_F(ValidLayouts, CramOutputsOfEveryLayoutDecodeToTheBamOutputsRecords) {
  std::vector<std::pair<std::string, std::string>> layouts;  // input, reference
  for (const ReadLayout& c : kReadLayouts) layouts.emplace_back(c.input, c.ref);
  // One read a slice is a layout of the input alone, and cut into many pieces the slowest.
  for (const char* input : kCramsWithoutPositions) {
    if (std::string(input) != "nopos.one.cram") layouts.emplace_back(input, "ref.fa");
  }
  const std::string kept =
      " | perl -lne '@f = grep { !/^(MD|NM):/ } split /\\t/; print join(\"\\t\", @f[0..3, 6, 7], @f[10..$#f])'";
  for (size_t i = 0; i < layouts.size(); ++i) {
    const auto& [input, ref] = layouts[i];
    for (const std::string cut : {kCuts[i % 4], "--shard chr1:1-30000"}) {
      SCOPED_TRACE(input + ", " + cut);
      testutil::TempDir out;
      const std::string whole = "cd " + out.path() + " && " + kDriver + " -r " + in(ref) + " -i " + in(input);
      const std::string driver = whole + " " + cut;
      testutil::RunResult r = testutil::run(driver + " --algo ReadWriter o.cram --algo ReadWriter o.bam "
                                            "--algo Realigner r.cram --algo Realigner r.bam");
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status != 0) continue;
      // Dedup's scores cover the whole file, whatever part of it is written.
      r = testutil::run(whole + " --algo LocusCollector s.gz");
      EXPECT_EQ(r.status, 0) << r.err;
      r = testutil::run(driver + " --algo Dedup --score_info s.gz d.cram --algo Dedup --score_info s.gz d.bam");
      EXPECT_EQ(r.status, 0) << r.err;
      for (const char* name : {"o", "r", "d"}) {
        const std::string bam = out.file(std::string(name) + ".bam"), cram = out.file(std::string(name) + ".cram");
        // With the reference embedded, which samtools decodes reads without a position from.
        const std::string want = sh("samtools view -C -T " + in(ref) + " --output-fmt-option embed_ref=1 " + bam +
                                    " | samtools view --input-fmt-option decode_md=0 -T " + in(ref) + " -" + kept);
        EXPECT_NE(want, "") << name;
        EXPECT_TRUE(sh("samtools view --input-fmt-option decode_md=0 -T " + in(ref) + " " + cram + kept) == want)
            << name << ".cram decodes otherwise than " << name << ".bam";
      }
    }
  }
}

// A plain VCF whose last line has no newline, indexed by htsjdk, whose last contig's records end
// at the end of the file, where a piece past them is sent: read at every cut as bcftools reads it,
// as the same file with its newline is read.
TEST_F(ValidLayouts, APlainVcfWithoutItsLastNewlineIsReadAtEveryCut) {
  testutil::make(kData + "/make_valid_layouts.py " + dir->path() + " nonewline", in("nonewline.vcf"));
  const std::string records = sh("bcftools view -H " + in("nonewline.vcf") + " | md5sum");
  ASSERT_EQ(records, sh("bcftools view -H " + in("picard.vcf") + " | md5sum"));
  const std::string ids = sh("bcftools view -H " + in("nonewline.vcf") + " | cut -f 1-3 | md5sum");
  for (const char* cut : kCuts) {
    std::map<std::string, std::string> first;
    for (const char* input : {"picard.vcf", "nonewline.vcf"}) {
      SCOPED_TRACE(std::string(input) + ", " + cut);
      testutil::TempDir out;
      const testutil::RunResult r = testutil::run(
          "cd " + out.path() + " && " + kDriver + " " + cut + " -r " + in("ref.fa") + " -i " + in("sample.bam") +
          " --algo Haplotyper --dbsnp " + in(input) + " o.vcf.gz --algo QualCal -k " + in(input) + " o.table");
      EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
      if (r.status != 0) continue;
      for (const char* word : {"Warning", "damaged"}) EXPECT_EQ(r.err.find(word), std::string::npos) << r.err;
      // Every call is a site of the file, with its ID.
      EXPECT_EQ(sh("bcftools view -H " + out.file("o.vcf.gz") + " | cut -f 1-3 | md5sum"), ids);
      const auto got = contents(out.path());
      if (first.empty()) first = got;
      EXPECT_EQ(differing(got, first), std::vector<std::string>{}) << "read otherwise than with its newline";
    }
  }
}

TEST_F(ValidLayouts, VariantFilesOfEveryLayoutAreReadAsBcftoolsReadsThem) {
  const struct Case {
    const char* what;
    const char* input;
    const char* refusal;  // for a file refused at set-up, what the message says
  } cases[] = {
      {"indexed by tabix -p vcf", "sites.vcf.gz", nullptr},
      // Placed by their first base alone, records that reach into a piece from before it would
      // be found or not by where the work was cut: refused whatever the cut.
      {"indexed by tabix's generic preset", "generic.vcf.gz", "`tabix -f -p vcf "},
      {"lines of 64 KiB (the first) and 1 MiB", "long.vcf.gz", nullptr},
      {"written and indexed by bcftools", "bcftools.vcf.gz", nullptr},
      {"plain, indexed by Picard", "picard.vcf", nullptr},
  };
  // Known sites as a caller and as recalibration read them, in one pass: the IDs the calls take
  // and the table show every record read.
  std::map<std::string, std::string> want;
  // Every other reader of known sites, in the same pass: each output the same from every layout.
  // (ContaminationAssessment's population sites need the frequencies these records lack.)
  const auto readers = [](const std::string& vcf) {
    return " --algo Genotyper --dbsnp " + vcf + " g.vcf.gz --algo Haplotyper --given " + vcf + " given.vcf.gz" +
           " --algo Realigner -k " + vcf + " r.bam --algo ZUviv --tumor_sample sample1 --dbsnp " + vcf + " --cosmic " +
           vcf + " --pon " + vcf + " --call_stats_out zu.stats zu.vcf.gz --algo DOzoduduvodu --tumor_sample sample1 "
           "--dbsnp " + vcf + " --cosmic " + vcf + " --pon " + vcf + " dz.vcf.gz";
  };
  std::map<std::string, std::string> all;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string ids = sh("bcftools view -H " + in(c.input) + " | cut -f 1-3 | md5sum");
    for (const char* cut : {kCuts[(i + 2) % 4], kCuts[(i + 3) % 4]}) {
      SCOPED_TRACE(std::string(c.what) + ", " + cut);
      testutil::TempDir out;
      testutil::RunResult r = testutil::run(
          "cd " + out.path() + " && " + kDriver + " " + cut + " -r " + in("ref.fa") + " -i " + in("sample.bam") +
          " --algo Haplotyper --dbsnp " + in(c.input) + " o.vcf.gz --algo QualCal -k " + in(c.input) + " o.table" +
          readers(in(c.input)));
      if (!ranWhole(r, c.refusal, out)) continue;
      for (const char* word : {"Warning", "damaged", "does not"}) {
        EXPECT_EQ(r.err.find(word), std::string::npos) << r.err;
      }
      // Every call is a site of the file, with its ID.
      EXPECT_EQ(sh("bcftools view -H " + out.file("o.vcf.gz") + " | cut -f 1-3 | md5sum"), ids);
      const std::string table = sh("md5sum < " + out.file("o.table"));
      if (want.count("table") == 0) want["table"] = table;
      EXPECT_EQ(table, want["table"]);
      // The given sites are called, each of them; recalibration trained on the file as its own
      // resource, and applied to it, keeps each record.
      const std::string sites = sh("bcftools view -H " + in(c.input) + " | cut -f 1,2 | md5sum");
      EXPECT_EQ(sh("bcftools view -H " + out.file("given.vcf.gz") + " | cut -f 1,2 | md5sum"), sites);
      const std::string recal = "cd " + out.path() + " && " + kDriver + " " + cut + " -r " + in("ref.fa");
      r = testutil::run(recal + " --algo VarCal -v " + in(c.input) + " --resource " + in(c.input) +
                        " --resource_param dbsnp,known=false,training=true,truth=true,prior=10 --annotation QD "
                        "--annotation MQ --annotation FS --max_gaussians 2 --tranches_file tranches.txt recal.vcf");
      EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
      r = testutil::run(recal + " --algo ApplyVarCal --vcf " + in(c.input) + " --recal recal.vcf --tranches_file "
                        "tranches.txt --sensitivity 99 applied.vcf.gz");
      EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
      EXPECT_EQ(sh("bcftools view -H " + out.file("applied.vcf.gz") + " | cut -f 1-5 | md5sum"),
                sh("bcftools view -H " + in(c.input) + " | cut -f 1-5 | md5sum"));
      auto got = contents(out.path());
      EXPECT_EQ(got.size(), 11u);
      // The applied recalibration copies the records as the file spells them: the same at every
      // cut of one file.
      const std::string applied = got["applied.vcf.gz"];
      got.erase("applied.vcf.gz");
      if (want.count(c.input) == 0) want[c.input] = applied;
      EXPECT_TRUE(applied == want[c.input]) << "applied.vcf.gz read otherwise at another cut";
      if (all.empty()) all = got;
      EXPECT_EQ(differing(got, all), std::vector<std::string>{}) << "read otherwise than from " << cases[0].input;
    }
  }
  // A gVCF of every layout is joined alike whole and cut, and each joint call is a record of it that
  // holds an allele.
  {
    const Case gvcfs[] = {
        {"indexed by tabix -p vcf", "sites.g.vcf.gz", nullptr},
        {"written and indexed by bcftools", "bcftools.g.vcf.gz", nullptr},
        {"indexed by tabix's generic preset", "generic.g.vcf.gz", "`tabix -f -p vcf "},
        // Picard indexes a gVCF with an interval tree.
        {"plain, indexed by Picard", "picard.g.vcf", nullptr},
    };
    std::string called;
    for (size_t i = 0; i < std::size(gvcfs); ++i) {
      const Case& c = gvcfs[i];
      // Each line after a newline, so that a site is found only whole.
      const std::string records =
          "\n" + sh("bcftools view -H " + in(c.input) + " | awk '$5 != \"<NON_REF>\"' | cut -f 1,2");
      std::map<std::string, std::string> whole;
      for (const char* cut : {kCuts[0], kCuts[1 + i % 3]}) {
        SCOPED_TRACE(std::string(c.what) + ", " + cut);
        testutil::TempDir out;
        const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + " -r " +
                                                    in("ref.fa") + " --algo GVCFtyper --call_conf 0 --emit_conf 0 -v " +
                                                    in(c.input) + " o.vcf.gz");
        if (!ranWhole(r, c.refusal, out)) continue;
        const std::string sites = sh("bcftools view -H " + out.file("o.vcf.gz") + " | cut -f 1,2");
        EXPECT_NE(sites, "");
        for (size_t at = 0; at < sites.size(); at = sites.find('\n', at) + 1) {
          const std::string site = sites.substr(at, sites.find('\n', at) + 1 - at);
          EXPECT_NE(records.find("\n" + site), std::string::npos)
              << "not a record of the gVCF holding an allele: " << site;
        }
        // bcftools writes the numbers of the records its own way; the calls are the same.
        const std::string joint = sh("bcftools view -H " + out.file("o.vcf.gz") + " | cut -f 1-6,10 | md5sum");
        if (called.empty()) called = joint;
        EXPECT_EQ(joint, called);
        const auto got = contents(out.path());
        if (whole.empty()) whole = got;
        EXPECT_EQ(differing(got, whole), std::vector<std::string>{}) << "read otherwise than whole";
      }
    }
  }
}

}  // namespace
