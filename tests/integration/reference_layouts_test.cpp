// The same genome written as FASTA files of several line layouts, as samtools indexes and reads
// them: a last line with or without its terminator, full or short, one-line contigs, CRLF line
// ends, blanks after a contig's last bases. On each, the driver decodes a CRAM that samtools wrote, writes a CRAM that samtools
// decodes, counts depth as samtools does (reference N sites left out) and calls the hom-alt SNP
// near the end of the last contig, on the base that samtools extracts there. A genome masked with
// letters that are no base ('X' as RepeatMasker writes it) and gaps reads as the same genome
// masked with N.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const auto sh = &testutil::check;

// SAM text without MD and NM, which a CRAM reader may regenerate.
const char* kNoMdNm = " | perl -lne '@f = split /\\t/; print join(\"\\t\", grep { !/^(MD|NM):/ } @f)'";

struct Layout {
  const char* name;
  uint32_t lineBases;
  const char* eol;
  bool lastEnded;  // the file's last line has its terminator
  const char* blanks = "";  // after each contig's last bases
};

// c3, the last contig, holds 1200 bases: 60 per line fills its last line, 70 leaves it short,
// 5000 puts every contig on one line.
const Layout kLayouts[] = {
    {"lf-ended", 60, "\n", true},
    {"lf-open-full", 60, "\n", false},
    {"lf-open-short", 70, "\n", false},
    {"lf-one-line-open", 5000, "\n", false},
    {"crlf-open-full", 60, "\r\n", false},
    {"crlf-one-line-open", 5000, "\r\n", false},
    {"lf-blanks-after-last-lines", 70, "\n", true, " \t "},
    {"crlf-one-line-blanks-open", 5000, "\r\n", false, "  "},
};

class ReferenceLayouts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    std::mt19937 rng(2027);
    auto randomSeq = [&](size_t n) {
      std::string s(n, 'A');
      for (char& c : s) c = "ACGT"[rng() % 4];
      return s;
    };
    contigs_ = {{"c1", randomSeq(600)}, {"c2", randomSeq(37)}, {"c3", randomSeq(1200)}};
    std::string& c3 = contigs_[2].second;
    // Reference N sites in the last line, two of them under reads: depth leaves them out.
    c3.replace(1185, 2, "NN");
    const char ref = c3[kSnp - 1];
    const char alt = ref == 'A' ? 'C' : 'A';

    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const auto& [name, seq] : contigs_) sam += "@SQ\tSN:" + name + "\tLN:" + std::to_string(seq.size()) + "\n";
    sam += "@RG\tID:rg\tSM:s1\n";
    auto add = [&](const std::string& name, const std::string& contig, const std::string& seq, size_t pos) {
      sam += name + "\t0\t" + contig + "\t" + std::to_string(pos) + "\t60\t50M\t*\t0\t0\t" + seq + "\t" +
             std::string(50, 'I') + "\tRG:Z:rg\n";
    };
    for (size_t pos = 101; pos <= 501; pos += 100) {
      add("a" + std::to_string(pos), "c1", contigs_[0].second.substr(pos - 1, 50), pos);
    }
    // 23 reads carry the SNP; the last ones end on the contig's last base.
    for (size_t k = 0; k < 23; ++k) {
      const size_t pos = std::min<size_t>(kSnp - 40 + 3 * k, 1151);
      std::string seq = c3.substr(pos - 1, 50);
      seq[kSnp - pos] = alt;
      for (char& c : seq) c = c == 'N' ? 'G' : c;
      add("s" + std::to_string(k), "c3", seq, pos);
    }
    const std::string d = dir_->path() + "/";
    std::FILE* f = std::fopen((d + "in.sam").c_str(), "w");
    std::fputs(sam.c_str(), f);
    std::fclose(f);
    sh("cd " + d + " && samtools sort -o in.bam in.sam && samtools index in.bam");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Writes the genome (`contigs`, else the suite's) in `layout` to <dir>/<name>/ref.fa, <name>
  // being `name` or else the layout's, and indexes it with samtools.
  static std::string writeReference(const Layout& layout, const std::vector<std::pair<std::string, std::string>>*
                                    contigs = nullptr, const std::string& name = "") {
    const std::string d = dir_->file(name.empty() ? layout.name : name);
    sh("mkdir -p " + d);
    std::string text;
    if (!contigs) contigs = &contigs_;
    for (size_t c = 0; c < contigs->size(); ++c) {
      const std::string& seq = (*contigs)[c].second;
      text += ">" + (*contigs)[c].first + layout.eol;
      for (size_t i = 0; i < seq.size(); i += layout.lineBases) {
        text += seq.substr(i, layout.lineBases);
        if (i + layout.lineBases >= seq.size()) text += layout.blanks;
        if (c + 1 < contigs->size() || i + layout.lineBases < seq.size() || layout.lastEnded) text += layout.eol;
      }
    }
    std::FILE* f = std::fopen((d + "/ref.fa").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    sh("samtools faidx " + d + "/ref.fa");
    return d;
  }

  static constexpr size_t kSnp = 1160;
  static testutil::TempDir* dir_;
  static std::vector<std::pair<std::string, std::string>> contigs_;
};

testutil::TempDir* ReferenceLayouts::dir_ = nullptr;
std::vector<std::pair<std::string, std::string>> ReferenceLayouts::contigs_;

TEST_F(ReferenceLayouts, CramDepthAndCallsReadTheWholeReferenceAsSamtoolsDoes) {
  const std::string in = dir_->file("in.bam");
  const std::string records = sh("samtools view " + in + std::string(kNoMdNm));
  ASSERT_NE(records, "");
  // The depth samtools counts at every site whose reference base is not N.
  const std::string bases =
      sh("samtools faidx " + writeReference(kLayouts[0]) + "/ref.fa c1 c2 c3 | grep -v '>' | tr -d '\\n'");
  std::string depth;
  {
    const std::string all = sh("samtools depth -aa " + in);
    size_t at = 0, site = 0;
    for (size_t eol; (eol = all.find('\n', at)) != std::string::npos && site < bases.size(); at = eol + 1, ++site) {
      if (bases[site] == 'N') continue;
      std::string line = all.substr(at, eol - at);
      line[line.find('\t')] = ':';
      depth += line + "\n";
    }
    ASSERT_EQ(site, bases.size());
  }
  std::string firstCalls;
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::string d = writeReference(layout);
    const std::string run = "cd " + d + " && " + kDriver + " -r ref.fa ";
    const std::string snpBase = sh("samtools faidx " + d + "/ref.fa c3:" + std::to_string(kSnp) + "-" +
                                   std::to_string(kSnp) + " | tail -1 | tr -d '\\n'");

    // Decoding: a CRAM that samtools wrote against this file.
    sh("cd " + d + " && samtools view -C -T ref.fa -o sam.cram " + in + " && samtools index sam.cram");
    auto r = testutil::run(run + "-i sam.cram --algo ReadWriter back.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view " + d + "/back.bam" + kNoMdNm), records);

    // Encoding: samtools decodes the driver's CRAM against the same file.
    r = testutil::run(run + "-i " + in + " --algo ReadWriter out.cram");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view --input-fmt-option decode_md=0 -T " + d + "/ref.fa " + d + "/out.cram" + kNoMdNm),
              records);

    r = testutil::run(run + "-i " + in + " --algo CoverageMetrics cov");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("tail -n +2 " + d + "/cov | cut -f 1,2"), depth);

    r = testutil::run(run + "-i " + in + " --algo Genotyper calls.vcf");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls = sh("grep -v '^#' " + d + "/calls.vcf | cut -f 1,2,4,10 | cut -d : -f 1");
    EXPECT_NE(calls.find("c3\t" + std::to_string(kSnp) + "\t" + snpBase + "\t1/1\n"), std::string::npos) << calls;
    if (firstCalls.empty()) firstCalls = calls;
    EXPECT_EQ(calls, firstCalls);
  }
}

// Masks under the reads and away from them, in runs longer than a vector and alone: every
// algorithm that reads the reference gives what it gives on the genome masked with N (outputs
// that name the reference file aside), and CRAMs written against the masked file by samtools and
// by the driver decode in the other to the same records.
TEST_F(ReferenceLayouts, LettersAndGapsThatAreNoBaseReadAsN) {
  auto masked = contigs_, asN = contigs_;
  struct Mask {
    size_t contig, at;  // 0-based
    std::string bytes;
  } const masks[] = {
      {0, 119, std::string(40, 'X')}, {0, 199, "-"}, {0, 209, "."}, {0, 219, "*"}, {0, 229, "x"},
      {0, 239, "E"},                  {0, 249, "O"}, {0, 259, "Z"}, {0, 300, "XxXxXxXxXxXxXxXxXxXx"},
      {1, 0, "XXXXX"},                {2, 100, std::string(70, 'X')},
  };
  for (const Mask& m : masks) {
    masked[m.contig].second.replace(m.at, m.bytes.size(), m.bytes);
    asN[m.contig].second.replace(m.at, m.bytes.size(), std::string(m.bytes.size(), 'N'));
  }
  const std::string in = dir_->file("in.bam");
  const std::string records = sh("samtools view " + in + std::string(kNoMdNm));
  // Outputs of each algorithm, without the lines that name the reference or the command.
  const std::string runs[] = {"--algo CoverageMetrics cov", "--algo Genotyper calls.vcf",
                              "--algo Haplotyper hap.vcf", "--algo Haplotyper --emit_mode gvcf hap.g.vcf",
                              "--algo GCBias --summary gc_summary.txt gc.txt", "--algo QualCal table.txt"};
  const char* outputs[] = {"cov", "calls.vcf", "hap.vcf", "hap.g.vcf", "gc_summary.txt", "gc.txt", "table.txt"};
  std::string want[std::size(outputs)];
  for (int twin = 0; twin < 2; ++twin) {
    SCOPED_TRACE(twin == 0 ? "masked with N" : "masked with letters and gaps");
    const std::string d =
        writeReference(kLayouts[3 * twin], twin == 0 ? &asN : &masked, twin == 0 ? "masked-n" : "masked-x");
    const std::string run = "cd " + d + " && " + kDriver + " -r ref.fa -i " + in + " ";
    for (const std::string& algo : runs) {
      const auto r = testutil::run(run + algo);
      ASSERT_EQ(r.status, 0) << algo << ": " << r.err;
    }
    for (size_t k = 0; k < std::size(outputs); ++k) {
      const std::string out =
          sh("grep -v -e '^##reference' -e '^##[A-Za-z]*Command' -e '^#.*ref.fa' " + d + "/" + outputs[k] + " || true");
      ASSERT_NE(out, "") << outputs[k];
      if (twin == 0) {
        want[k] = out;
      } else {
        EXPECT_EQ(out, want[k]) << outputs[k];
      }
    }
    // The masked file's CRAMs: samtools decodes the driver's, the driver samtools'.
    auto r = testutil::run(run + "--algo ReadWriter out.cram");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view --input-fmt-option decode_md=0 -T " + d + "/ref.fa " + d + "/out.cram" + kNoMdNm),
              records);
    sh("cd " + d + " && samtools view -C -T ref.fa -o sam.cram " + in + " && samtools index sam.cram");
    r = testutil::run("cd " + d + " && " + kDriver + " -r ref.fa -i sam.cram --algo ReadWriter back.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view " + d + "/back.bam" + kNoMdNm), records);
  }
  // The mask reaches the outputs as N: the calls' REF and the depth leave the masked sites out.
  EXPECT_EQ(want[0].find("c1:121\t"), std::string::npos);
}

}  // namespace
