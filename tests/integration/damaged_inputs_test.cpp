// Inputs that are not whole are refused where they are opened, before anything is written: a
// BGZF file (BAM, VCF, gVCF, read scores) without its end-of-file block, a CRAM file without its
// end-of-file container, a FASTA file shorter or longer than its .fai says. A FASTA file edited
// inside fails the run where its bases are read, and the failed run leaves nothing. Inputs that lack their
// index or come in another format are refused with the fix. The damaged files are made here from
// the bundled sample, as a writer stopped mid-run or an edit after indexing leaves them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

const auto sh = &testutil::check;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file without its last `blocks` BGZF blocks (the end-of-file block counts as one).
std::string withoutLastBlocks(const std::string& bytes, size_t blocks) {
  const std::vector<size_t> starts = testutil::blockStarts(bytes);
  return bytes.substr(0, starts[starts.size() - blocks]);
}

class DamagedInputs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    const std::string ref = in("ref.fa"), bam = in("sample.bam");
    sh("cp " + kData + "/ref.fa " + kData + "/ref.fa.fai " + kData + "/sample.bam " + kData + "/sample.bam.bai " +
       dir->path());
    const std::string reads = " -r " + ref + " -i " + bam + " ";
    sh(kDriver + reads + "--algo Haplotyper " + in("calls.vcf.gz") + " --algo Haplotyper --emit_mode gvcf " +
       in("s.g.vcf.gz") + " --algo LocusCollector --fun score_info " + in("score.gz") + " 2>/dev/null");
    sh("samtools view -C -T " + ref + " -o " + in("sample.cram") + " " + bam + " && samtools index " + in("sample.cram"));

    // Cut short at a block boundary, as a writer killed between two blocks leaves a file, and
    // indexed again: samtools and tabix index what is left.
    const std::string bamBytes = testutil::readFile(bam);
    writeFile(in("cut.bam"), bamBytes.substr(0, testutil::blockStarts(bamBytes)[testutil::blockStarts(bamBytes).size() / 2]));
    sh("samtools index " + in("cut.bam") + " 2>/dev/null");
    writeFile(in("cut.vcf.gz"), withoutLastBlocks(testutil::readFile(in("calls.vcf.gz")), 1));
    writeFile(in("cut.g.vcf.gz"), withoutLastBlocks(testutil::readFile(in("s.g.vcf.gz")), 3));
    writeFile(in("cut_score.gz"), withoutLastBlocks(testutil::readFile(in("score.gz")), 1));
    for (const char* f : {"cut.vcf.gz", "cut.g.vcf.gz", "cut_score.gz"}) sh("tabix -f -p vcf " + in(f) + " 2>/dev/null");
    const std::string cram = testutil::readFile(in("sample.cram"));
    writeFile(in("cut.cram"), cram.substr(0, cram.size() - 38));
    sh("cp " + in("sample.cram.crai") + " " + in("cut.cram.crai"));

    // References edited after their .fai was made, each beside the sample's .fai.
    const std::string fasta = testutil::readFile(ref);
    sh("sed 's/^\\(>[^ ]*\\) .*/\\1/' " + ref + " > " + in("nodesc.fa"));
    sh("awk '/^>/ { if (s != \"\") print s; print; s = \"\"; next } { s = s $0 } END { print s }' " + ref +
       " | fold -w 70 > " + in("wrapped.fa"));
    writeFile(in("cutref.fa"), fasta.substr(0, fasta.find(">chr2") + 20000));
    // As long as before: chr2 renamed; chr1's line 100 a base shorter and line 101 a base longer.
    sh("sed 's/^>chr2/>chrB/' " + ref + " > " + in("renamed.fa"));
    sh("perl -pe 'if ($. == 101) { chop; $b = chop; $_ .= \"\\n\" } elsif ($. == 102) { $_ = $b . $_ }' " + ref +
       " > " + in("moved.fa"));
    // Bytes that are no base in place of chr1's base 5950, line lengths and .fai holding; a '*'
    // there, and a copy in lower case with IUPAC codes, which read.
    sh("perl -pe 'substr($_, 9, 1) = \" \" if $. == 101' " + ref + " > " + in("space.fa"));
    sh("perl -pe 'substr($_, 9, 1) = \"\\0\" if $. == 101' " + ref + " > " + in("nul.fa"));
    sh("perl -pe 'substr($_, 9, 1) = \"*\" if $. == 101' " + ref + " > " + in("star.fa"));
    sh("perl -pe 'substr($_, 9, 1) = \"7\" if $. == 101' " + ref + " > " + in("digit.fa"));
    sh("perl -pe '$_ = lc if $. == 101; tr/ACG/RYK/ if $. == 102' " + ref + " > " + in("iupac.fa"));
    for (const char* f : {"nodesc.fa", "wrapped.fa", "cutref.fa", "renamed.fa", "moved.fa", "space.fa", "nul.fa",
                          "star.fa", "digit.fa", "iupac.fa"}) {
      sh("cp " + ref + ".fai " + in(f) + ".fai");
    }
    // One bit of a block's stored CRC-32 flipped, as a bad copy leaves a file, in the last data
    // block (where the .bai's last place points) and in one amid the file; the .bai is whole.
    const std::vector<size_t> starts = testutil::blockStarts(bamBytes);
    for (const auto& [name, block] : {std::pair<std::string, size_t>{"crclast.bam", starts.size() - 2},
                                      {"crcmid.bam", starts.size() / 2}}) {
      std::string bytes = bamBytes;
      bytes[starts[block + 1] - 8] ^= 1;
      writeFile(in(name), bytes);
      sh("cp " + bam + ".bai " + in(name) + ".bai");
    }
    // A .bai whose place of the reads without coordinates (the last reference's pseudo-bin end)
    // lies a byte before a block: samtools reads the BAM whole; the index is at fault.
    sh("cp " + bam + " " + in("pseudo.bam") + " && " + kData + "/damage_bai.py " + bam + ".bai " + in("pseudo.bam") +
       ".bai chunk 2 37450 0 end 40347911264");
    // Inputs without their index, and SAM where BAM belongs.
    sh("cp " + ref + " " + in("noindex.fa") + " && cp " + in("calls.vcf.gz") + " " + in("notbi.vcf.gz"));
    sh("samtools view -h -o " + in("sample.sam") + " " + bam);
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string in(const std::string& name) { return dir->file(name); }

  static testutil::TempDir* dir;
};

testutil::TempDir* DamagedInputs::dir = nullptr;

TEST_F(DamagedInputs, AreRefusedWhereOpenedAndNothingIsWritten) {
  const std::string ref = in("ref.fa"), bam = in("sample.bam");
  const std::string reads = "-r " + ref + " -i " + bam;
  const std::string cutBgzf = " is incomplete: it has no BGZF end-of-file block, so it was cut short";
  const std::string cutCram = " is incomplete: it has no CRAM end-of-file container, so it was cut short";
  auto indexMismatch = [&](const std::string& fa, const std::string& why) {
    return "FASTA index " + fa + ".fai does not match FASTA file " + fa + ": " + why +
           ". Was the file changed after the index was made? Make the index again with `samtools faidx " + fa + "`";
  };
  // A damaged block is the data file's fault wherever it lies, named by its offset and checksums.
  const std::string bamBytes = testutil::readFile(bam);
  const std::vector<size_t> starts = testutil::blockStarts(bamBytes);
  auto crcDamage = [&](size_t block) {
    return "the BGZF block at byte " + std::to_string(starts[block]) + " (" +
           std::to_string(starts[block + 1] - starts[block]) + " bytes) is damaged: it stores CRC-32 ";
  };
  const struct Case {
    const char* what;
    std::string args;   // run in an empty directory that receives the outputs
    std::string words;  // in the message; empty for a whole input, which must be read
    int status = 1;     // of a refusal
  } cases[] = {
      // A BAM cut short, read by algorithms of every family; an interval that ends before the
      // cut does not let it through either.
      {"BAM", "-r " + ref + " -i " + bam + " --algo ReadWriter o.bam", ""},
      {"BAM cut, ReadWriter", "-r " + ref + " -i " + in("cut.bam") + " --algo ReadWriter o.bam", in("cut.bam") + cutBgzf},
      {"BAM cut, one region", "-r " + ref + " -i " + in("cut.bam") + " --interval chr1:1-1000 --algo ReadWriter o.bam",
       in("cut.bam") + cutBgzf},
      {"BAM cut, AlignmentStat", "-r " + ref + " -i " + in("cut.bam") + " --algo AlignmentStat a.txt",
       in("cut.bam") + cutBgzf},
      {"BAM cut, Haplotyper", "-r " + ref + " -i " + in("cut.bam") + " --algo Haplotyper o.vcf.gz",
       in("cut.bam") + cutBgzf},
      {"BAM cut, LocusCollector", "-r " + ref + " -i " + in("cut.bam") + " --algo LocusCollector --fun score_info s.gz",
       in("cut.bam") + cutBgzf},
      {"BAM with a damaged last block", "-r " + ref + " -i " + in("crclast.bam") + " --algo ReadWriter o.bam",
       "Data file " + in("crclast.bam") + " is damaged: " + crcDamage(starts.size() - 2)},
      {"BAM with a damaged block amid it", "-r " + ref + " -i " + in("crcmid.bam") + " --algo ReadWriter o.bam",
       "Failed to read from " + in("crcmid.bam") + ": the file is damaged: " + crcDamage(starts.size() / 2), 255},
      {"BAM whose .bai misplaces the reads without coordinates",
       "-r " + ref + " -i " + in("pseudo.bam") + " --algo ReadWriter o.bam",
       "Index file " + in("pseudo.bam") + ".bai of data file " + in("pseudo.bam") +
           " is damaged: its place of the reads without coordinates (byte 615660, +17504 in its block) starts no "
           "BGZF block of the data file",
       255},
      // CRAM: the end-of-file container is what tells the cut.
      {"CRAM", "-r " + ref + " -i " + in("sample.cram") + " --interval chr1:1-1000 --algo ReadWriter o.bam", ""},
      {"CRAM cut", "-r " + ref + " -i " + in("cut.cram") + " --algo ReadWriter o.bam", in("cut.cram") + cutCram},
      {"CRAM cut, one region", "-r " + ref + " -i " + in("cut.cram") + " --interval chr1:1-1000 --algo ReadWriter o.bam",
       in("cut.cram") + cutCram},
      // VCF inputs of the callers and the read processors.
      {"VCF, --dbsnp", reads + " --algo Haplotyper --dbsnp " + in("calls.vcf.gz") + " o.vcf.gz", ""},
      {"VCF cut, --dbsnp", reads + " --algo Haplotyper --dbsnp " + in("cut.vcf.gz") + " o.vcf.gz",
       "Haplotyper: " + in("cut.vcf.gz") + cutBgzf},
      {"VCF cut, --given", reads + " --algo Genotyper --given " + in("cut.vcf.gz") + " o.vcf.gz",
       in("cut.vcf.gz") + cutBgzf},
      {"VCF cut, QualCal -k", reads + " --algo QualCal -k " + in("cut.vcf.gz") + " q.table", in("cut.vcf.gz") + cutBgzf},
      {"VCF cut, Realigner -k", reads + " --algo Realigner -k " + in("cut.vcf.gz") + " o.bam", in("cut.vcf.gz") + cutBgzf},
      // The joint caller's gVCF inputs, and the read scores of Dedup.
      {"gVCF", "-r " + ref + " --algo GVCFtyper o.vcf.gz " + in("s.g.vcf.gz"), ""},
      {"gVCF cut", "-r " + ref + " --algo GVCFtyper o.vcf.gz " + in("cut.g.vcf.gz"), in("cut.g.vcf.gz") + cutBgzf},
      {"scores", reads + " --algo Dedup --score_info " + in("score.gz") + " o.bam", ""},
      {"scores cut", reads + " --algo Dedup --score_info " + in("cut_score.gz") + " o.bam", in("cut_score.gz") + cutBgzf},
      // A reference that no longer matches its index, for the callers and the metrics alike.
      {"FASTA without descriptions", "-r " + in("nodesc.fa") + " -i " + bam + " --algo Genotyper o.vcf",
       "Truncated contig chrM in FASTA file " + in("nodesc.fa") + ": the file ends at byte "},
      {"FASTA without descriptions, AlignmentStat", "-r " + in("nodesc.fa") + " -i " + bam + " --algo AlignmentStat a.txt",
       "Truncated contig chrM in FASTA file " + in("nodesc.fa") + ": the file ends at byte "},
      {"FASTA wrapped again", "-r " + in("wrapped.fa") + " -i " + bam + " --algo AlignmentStat a.txt",
       "Truncated contig chrM in FASTA file " + in("wrapped.fa") + ": the file ends at byte "},
      // Edited inside, as long as before: the run fails where it reads the contig, for the callers
      // and for the CRAM encoder's own reader alike.
      {"FASTA with a contig renamed", "-r " + in("renamed.fa") + " -i " + bam + " --algo Genotyper o.vcf",
       indexMismatch(in("renamed.fa"), "contig chr2: its first base (byte 61032) does not follow its header line '>chr2'"),
       255},
      {"FASTA with a line end moved, Genotyper all sites",
       "-r " + in("moved.fa") + " -i " + bam + " --algo Genotyper --emit_mode all o.vcf",
       indexMismatch(in("moved.fa"), "contig chr1: its line 100 (byte 6055) does not hold 60 bases and then a line end "
                                     "of 1 byte"),
       255},
      {"FASTA with a line end moved, CRAM", "-r " + in("moved.fa") + " -i " + bam + " --algo ReadWriter o.cram",
       indexMismatch(in("moved.fa"), "contig chr1: its line 100 (byte 6055) does not hold 60 bases and then a line end "
                                     "of 1 byte"),
       255},
      // A byte that no reader takes for a base among them: the run fails where it fetches that
      // stretch. A gap reads as N.
      {"FASTA with a space among the bases, CRAM", "-r " + in("space.fa") + " -i " + bam + " --algo ReadWriter o.cram",
       "Invalid base in FASTA file " + in("space.fa") +
           ": contig chr1 holds byte 0x20 at position 5950, which no reader takes for a base",
       255},
      {"FASTA with a NUL among the bases, Genotyper",
       "-r " + in("nul.fa") + " -i " + bam + " --interval chr1:5001-7000 --algo Genotyper o.vcf",
       "Invalid base in FASTA file " + in("nul.fa") +
           ": contig chr1 holds byte 0x00 at position 5950, which no reader takes for a base",
       255},
      {"FASTA with a digit among the bases, Haplotyper",
       "-r " + in("digit.fa") + " -i " + bam + " --interval chr1:5001-7000 --algo Haplotyper o.vcf.gz",
       "Invalid base in FASTA file " + in("digit.fa") +
           ": contig chr1 holds '7' at position 5950, which no reader takes for a base",
       255},
      {"FASTA with a '*' among the bases, Haplotyper",
       "-r " + in("star.fa") + " -i " + bam + " --interval chr1:5001-7000 --algo Haplotyper o.vcf.gz", ""},
      {"FASTA in lower case with IUPAC codes, CRAM", "-r " + in("iupac.fa") + " -i " + bam + " --algo ReadWriter o.cram",
       ""},
      {"FASTA cut short", "-r " + in("cutref.fa") + " -i " + bam + " --algo Genotyper o.vcf",
       "Truncated contig chr2 in FASTA file " + in("cutref.fa") + ": the file ends at byte "},
      // Missing indexes and the wrong format, each with its fix.
      {"FASTA without .fai", "-r " + in("noindex.fa") + " -i " + bam + " --algo AlignmentStat a.txt",
       "Failed to find FASTA index file for " + in("noindex.fa") + ": make it with `samtools faidx " + in("noindex.fa") +
           "`"},
      {"VCF without .tbi", reads + " --algo Haplotyper --dbsnp " + in("notbi.vcf.gz") + " o.vcf.gz",
       "Failed to open tabix file " + in("notbi.vcf.gz") + ".tbi: No such file or directory: index the file with "
       "`tabix -p vcf " + in("notbi.vcf.gz") + "`"},
      {"SAM input", "-r " + ref + " -i " + in("sample.sam") + " --algo ReadWriter o.bam",
       in("sample.sam") + " is SAM text, not BAM; convert it with `samtools view -b -o OUT.bam " + in("sample.sam") + "`"},
      {"CRAM without -r", "-i " + in("sample.cram") + " --algo AlignmentStat a.txt",
       "cram input needs reference: " + in("sample.cram") + " is CRAM, whose reads are stored against the reference "
       "they were aligned to; pass that FASTA file with -r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir out;
    const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " -t 2 " + c.args);
    if (c.words.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(testutil::entries(out.path()).empty());
      continue;
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_EQ(testutil::entries(out.path()), std::vector<std::string>{}) << "written by a refused run";
  }
}

}  // namespace
