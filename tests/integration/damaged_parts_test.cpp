// Parts of a --shard split that were cut short, changed or written again after they were written,
// their records too: every join refuses them, naming the part and what is wrong with it, while a
// sealed part still reads in bcftools and samtools as any VCF, BAM or CRAM.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/sample.bam";
const std::string kReads = "-r " + kRef + " -i " + kBam;

const auto sh = &testutil::check;

const std::vector<std::string> kShards = {"chr1:1-2328", "chr1:2329-60000,chr2:1-3264",
                                          "chr2:3265-40000,chrM:1-16569,NO_COOR"};

std::string fileExists(const std::string& path) { return testutil::run("test -e " + path).status == 0 ? "yes" : "no"; }

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using Damage = std::function<std::string(const std::string&)>;

// Cut at the start of the last line.
std::string cutAtLine(const std::string& b) { return b.substr(0, b.rfind('\n', b.size() - 2) + 1); }
// Cut where the last block with data begins: what is left is whole BGZF blocks.
std::string cutAtBlock(const std::string& b) {
  const std::vector<size_t> s = testutil::blockStarts(b);
  return b.substr(0, s[s.size() - 2]);
}
std::string cutMidBlock(const std::string& b) {
  const std::vector<size_t> s = testutil::blockStarts(b);
  return b.substr(0, s[s.size() - 2] + 20);
}
// One byte of the last block with data, flipped.
std::string flipInLastBlock(const std::string& b) {
  std::string d = b;
  d[testutil::blockStarts(b).back() - 12] ^= 0x10;
  return d;
}
// The BGZF block of the seal (a stored block: "body=" appears in the raw bytes) dropped.
std::string dropSealBlock(const std::string& b) {
  const size_t at = b.find("body=");
  for (size_t s : testutil::blockStarts(b)) {
    if (s < at && at < s + 60) return b.substr(0, s) + b.substr(s + 60);
  }
  return b;
}
// The last ten bytes (the end-of-file container's) cut off; the file cut in half; a byte in its
// middle flipped.
std::string cutBytes(const std::string& b) { return b.substr(0, b.size() - 10); }
std::string cutInHalf(const std::string& b) { return b.substr(0, b.size() / 2); }
std::string flipInMiddle(const std::string& b) {
  std::string d = b;
  d[b.size() / 2] ^= 0x10;
  return d;
}
// The CRAM part as samtools writes it again: the same records and header, its header compressed.
std::string rewrittenBySamtools(const std::string& b) {
  testutil::TempDir tmp;
  writeFile(tmp.file("in.cram"), b);
  testutil::check("samtools view -C -T " + kRef + " -o " + tmp.file("out.cram") + " " + tmp.file("in.cram"));
  return testutil::readFile(tmp.file("out.cram"));
}
std::string replaced(const std::string& b, const std::string& from, const std::string& to) {
  std::string d = b;
  const size_t at = d.find(from);
  if (at != std::string::npos) d.replace(at, from.size(), to);
  return d;
}
// The file as another tool writes it again (`command` from standard input to standard output):
// the same header and records, compressed anew.
std::string rewrittenBy(const std::string& command, const std::string& b) {
  testutil::TempDir tmp;
  writeFile(tmp.file("in"), b);
  testutil::check("(" + command + ") < " + tmp.file("in") + " > " + tmp.file("out"));
  return testutil::readFile(tmp.file("out"));
}
// The part's record edited by hand where it is stored: the name of its input, which identifies
// nothing and which no record check reads. A BGZF part has the block that holds it compressed
// again, every other block as it was.
std::string inputNameEdited(const std::string& b) { return replaced(b, "inputs=sample.bam@", "inputs=sampleXbam@"); }
std::string inputNameEditedInBlock(const std::string& b) {
  return testutil::editInBgzfBlock(b, "inputs=sample.bam@", "inputs=sampleXbam@");
}
const std::string kRewritten = "was rewritten by another tool, which kept its part record but not its seal: make the part again";
std::string partPlaceholder() { return "body=" + std::string(24, '0'); }
std::string removeLineStarting(const std::string& b, const std::string& prefix) {
  const size_t at = b.find("\n" + prefix);
  if (at == std::string::npos) return b;
  return b.substr(0, at + 1) + b.substr(b.find('\n', at + 1) + 1);
}
std::string removeLineWith(const std::string& b, const std::string& text) {
  const size_t at = b.find(text);
  if (at == std::string::npos) return b;
  const size_t start = b.rfind('\n', at) + 1;
  return b.substr(0, start) + b.substr(b.find('\n', at) + 1);
}

class DamagedParts : public testing::Test {
 protected:
  // The parts that both tests read, made once.
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    vcf = scatter("Haplotyper", "v_p", ".vcf.gz");
    plain = scatter("Haplotyper", "t_p", ".vcf");
    bam = scatter("ReadWriter", "r_p", ".bam");
    cram = scatter("ReadWriter", "c_p", ".cram");
    cram3 = scatter("ReadWriter --cram_options version=3.0", "c3_p", ".cram");
    // The middle part made with another option, whose record is then edited to be the middle
    // part's: another part's record on a body.
    sh(kDriver + " " + kReads + " -t 3 --shard " + kShards[1] + " --algo Haplotyper --call_conf 10 " +
       file("v_conf.vcf.gz") + " 2>/dev/null");
    sh(kDriver + " " + kReads + " -t 3 --shard " + kShards[1] + " --algo Haplotyper --call_conf 10 " + file("t_conf.vcf") +
       " 2>/dev/null");
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string file(const std::string& name) { return dir->file(name); }

  static std::vector<std::string> scatter(const std::string& algo, const std::string& stem, const std::string& suffix,
                                          const std::string& extra = "") {
    std::vector<std::string> parts;
    for (size_t k = 0; k < kShards.size(); ++k) {
      parts.push_back(file(stem + std::to_string(k + 1) + suffix));
      sh(kDriver + " " + kReads + " -t 3 --shard " + kShards[k] + " --algo " + algo + " " +
         (extra.empty() ? "" : extra + std::to_string(k + 1) + " ") + parts.back() + " 2>/dev/null");
    }
    return parts;
  }

  static testutil::TempDir* dir;
  static std::vector<std::string> vcf, plain, bam, cram, cram3;
};

testutil::TempDir* DamagedParts::dir = nullptr;
std::vector<std::string> DamagedParts::vcf, DamagedParts::plain, DamagedParts::bam, DamagedParts::cram,
    DamagedParts::cram3;

TEST_F(DamagedParts, SealedPartsReadAsBefore) {
  for (size_t k = 0; k < kShards.size(); ++k) {
    const std::string contig = kShards[k].substr(0, kShards[k].find(':'));
    const std::string header = sh("bcftools view -h " + vcf[k]);
    EXPECT_NE(header.find(";body="), std::string::npos) << vcf[k];
    EXPECT_EQ(header.find(partPlaceholder()), std::string::npos) << vcf[k] << " is sealed";
    // The index still leads to the records, which are the plain part's. (Read from end to end, a
    // part stops at its internal block lines, sealed or not.)
    const std::string records = sh("tabix " + vcf[k] + " " + contig);
    EXPECT_NE(records, "") << vcf[k];
    EXPECT_TRUE(records == sh("awk '$1 == \"" + contig + "\"' " + plain[k])) << vcf[k];
    EXPECT_EQ(sh("bcftools view -H " + vcf[k] + " " + contig + " | wc -l"), sh("tabix " + vcf[k] + " " + contig + " | wc -l"));
    const std::string bamHeader = sh("samtools view -H " + bam[k]);
    EXPECT_NE(bamHeader.find(";body="), std::string::npos) << bam[k];
    EXPECT_EQ(bamHeader.find(partPlaceholder()), std::string::npos) << bam[k] << " is sealed";
    sh("samtools quickcheck " + bam[k]);
    EXPECT_EQ(sh("samtools view " + bam[k] + " " + contig + " | wc -l"),
              sh("samtools view " + bam[k] + " | awk '$3 == \"" + contig + "\"' | wc -l"));
    // CRAM parts, 2.1 and 3.0 (whose header block samtools checks against its CRC-32), read as
    // the BAM part does.
    for (const std::string& part : {cram[k], cram3[k]}) {
      const std::string cramHeader = sh("samtools view -H " + part);
      EXPECT_NE(cramHeader.find(";body="), std::string::npos) << part;
      EXPECT_EQ(cramHeader.find(partPlaceholder()), std::string::npos) << part << " is sealed";
      sh("samtools quickcheck " + part);
      EXPECT_EQ(sh("samtools view --no-PG -T " + kRef + " " + part + " | cut -f 1-11"),
                sh("samtools view " + bam[k] + " | cut -f 1-11"))
          << part;
    }
  }
  // The parts, sealed, still join to the single run.
  sh(kDriver + " " + kReads + " -t 3 --algo Haplotyper " + file("read_single.vcf.gz") + " 2>/dev/null");
  sh(kDriver + " -t 2 --algo Haplotyper --merge " + file("read_join.vcf.gz") + " " + vcf[0] + " " + vcf[1] + " " +
     vcf[2] + " 2>/dev/null");
  EXPECT_EQ(sh("bcftools view -H " + file("read_join.vcf.gz")), sh("bcftools view -H " + file("read_single.vcf.gz")));
  EXPECT_EQ(sh("bcftools view -h " + file("read_join.vcf.gz") + " | grep -c 'body=' || true"), "0\n");
}

// A table of damages for each kind of part: the middle part of a three-part split is damaged,
// and the join refuses it with the cause.
TEST_F(DamagedParts, EveryJoinRefusesAPartCutShortOrChanged) {
  sh(kDriver + " " + kReads + " -t 3 --algo LocusCollector --fun score_info " + file("score.gz") + " 2>/dev/null");
  // The joins of parts, and of read parts read together.
  const auto vcfJoin = [](const std::vector<std::string>& p, const std::string& out) {
    return kDriver + " -t 2 --algo Haplotyper --merge " + out + " " + p[0] + " " + p[1] + " " + p[2];
  };
  const auto readJoin = [](const std::vector<std::string>& p, const std::string& out) {
    return kDriver + " -r " + kRef + " -i " + p[0] + " -i " + p[1] + " -i " + p[2] + " --algo ReadWriter " + out;
  };
  const struct Kind {
    const char* name;
    std::vector<std::string> parts;
    std::function<std::string(const std::vector<std::string>&, const std::string&)> join;  // parts, output
    std::string output;
    std::string who;  // the message's prefix
    std::vector<std::tuple<const char*, Damage, std::string>> damages;
  } kinds[] = {
      {"VCF, bgzip",
       vcf,
       vcfJoin,
       file("v_out.vcf.gz"),
       "Haplotyper: part ",
       {{"cut at a block boundary", cutAtBlock, "is incomplete: it ends at byte "},
        {"cut inside a block", cutMidBlock, "is incomplete: "},
        {"one byte changed", flipInLastBlock, "is changed: its bytes do not match the checksum in its record"},
        {"seal removed", dropSealBlock, "has a malformed part record"},
        {"its record edited", inputNameEditedInBlock, "is changed: "},
        {"the body of a part made with --call_conf 10, its record made the middle part's",
         [](const std::string&) {
           return testutil::editInBgzfBlock(testutil::readFile(file("v_conf.vcf.gz")), "call_conf:10,", "call_conf:30,");
         },
         "is changed: "},
        {"written again by bgzip", [](const std::string& b) { return rewrittenBy("bgzip -dc | bgzip -c", b); }, kRewritten}}},
      {"gVCF, bgzip",
       scatter("Haplotyper --emit_mode gvcf", "g_p", ".g.vcf.gz"),
       vcfJoin,
       file("g_out.g.vcf.gz"),
       "Haplotyper: part ",
       {{"cut at a block boundary", cutAtBlock, "is incomplete: "},
        {"one byte changed", flipInLastBlock, "is changed: "}}},
      {"VCF, plain",
       plain,
       vcfJoin,
       file("t_out.vcf"),
       "Haplotyper: part ",
       {{"cut at a line", cutAtLine, "is incomplete: "},
        {"cut inside a line", [](const std::string& b) { return b.substr(0, b.size() - 5); }, "is incomplete: "},
        // The undeclared FORMAT key of the same length as the one it replaces.
        {"one record given an undeclared FORMAT key",
         [](const std::string& b) { return replaced(b, "\tGT:AD:DP:GQ:PL\t", "\tGT:AD:DP:GQ:XL\t"); },
         "is changed: its bytes do not match the checksum in its record"},
        {"record line removed", [](const std::string& b) { return removeLineWith(b, "##driver_part="); },
         "has no part record"},
        {"its record edited", inputNameEdited, "is changed: its bytes do not match the checksum in its record"},
        {"the body of a part made with --call_conf 10, its record made the middle part's",
         [](const std::string&) { return replaced(testutil::readFile(file("t_conf.vcf")), "call_conf:10,", "call_conf:30,"); },
         "is changed: "}}},
      {"BAM",
       bam,
       readJoin,
       file("r_out.bam"),
       "part ",
       {{"cut at a block boundary", cutAtBlock, "is incomplete: "},
        {"cut inside a block", cutMidBlock, "is incomplete: "},
        {"one byte changed", flipInLastBlock, "is changed: "},
        {"its record edited", inputNameEditedInBlock, "is changed: "},
        {"written again by samtools", [](const std::string& b) { return rewrittenBy("samtools view -b -", b); },
         kRewritten}}},
      {"CRAM 2.1",
       cram,
       readJoin,
       file("c_out.bam"),
       "part ",
       {{"end cut off", cutBytes, "is incomplete: "},
        {"cut in the middle", cutInHalf, "is incomplete: "},
        {"one byte changed", flipInMiddle, "is changed: "},
        {"its record edited", inputNameEdited, "is changed: "}}},
      {"CRAM 3.0",
       cram3,
       readJoin,
       file("c3_out.bam"),
       "part ",
       {{"end cut off", cutBytes, "is incomplete: "},
        {"one byte changed", flipInMiddle, "is changed: "},
        // (A record edited in place fails the header block's own CRC-32 when the file is opened.)
        {"written again by samtools", rewrittenBySamtools, kRewritten}}},
      {"QualCal table",
       scatter("QualCal", "q_p", ".table"),
       [](const std::vector<std::string>& p, const std::string& out) {
         return kDriver + " -t 2 --algo QualCal --merge " + out + " " + p[0] + " " + p[1] + " " + p[2];
       },
       file("q_out.table"),
       "QualCal: part ",
       {{"record cut off", [](const std::string& b) { return b.substr(0, b.rfind("PREC")); }, "has no part record"},
        {"one count changed",
         [](const std::string& b) {
           std::string d = b;
           d[b.rfind("PREC") - 9] ^= 0x01;
           return d;
         },
         "is changed: its bytes do not match the checksum in its record"},
        {"its record edited", inputNameEdited, "is changed: "}}},
      {"Dedup metrics",
       scatter("Dedup --score_info " + file("score.gz"), "d_p", ".bam", "--metrics " + file("d_m")),
       [](const std::vector<std::string>&, const std::string& out) {
         return kDriver + " -t 2 --algo Dedup --merge " + out + " " + file("d_m1") + " " + file("d_m2") + " " +
                file("d_m3");
       },
       file("d_out.metrics"),
       "Dedup: part ",
       {{"cut at a line", cutAtLine, "has no part record"},
        {"a counter line removed",
         [](const std::string& b) { return removeLineStarting(b, "0 "); },
         "is incomplete: "},
        {"one counter changed",
         [](const std::string& b) {
           std::string d = b;
           const size_t at = b.find_last_of("0123456789", b.find("#driver_part=") - 2);
           d[at] = d[at] == '9' ? '8' : '9';
           return d;
         },
         "is changed: "},
        {"its record edited", inputNameEdited, "is changed: "}}},
  };
  for (const Kind& kind : kinds) {
    // The Dedup join reads the metrics parts, which sit beside its read parts.
    const bool metrics = std::string(kind.name) == "Dedup metrics";
    const std::string middle = metrics ? file("d_m2") : kind.parts[1];
    const std::string original = testutil::readFile(middle);
    ASSERT_FALSE(original.empty()) << kind.name;
    {
      const testutil::RunResult r = testutil::run(kind.join(kind.parts, kind.output));
      ASSERT_EQ(r.status, 0) << kind.name << " undamaged\n" << r.err;
      sh("rm -f " + kind.output + " " + kind.output + ".tbi " + kind.output + ".bai");
    }
    for (const auto& [what, damage, cause] : kind.damages) {
      const std::string damaged = damage(original);
      ASSERT_NE(damaged, original) << kind.name << ", " << what;
      writeFile(middle, damaged);
      const testutil::RunResult r = testutil::run(kind.join(kind.parts, kind.output));
      EXPECT_EQ(r.status, 1) << kind.name << ", " << what << "\n" << r.err;
      // A part without its record reads as a complete file ("file X has no part record").
      EXPECT_NE(r.err.find(middle + " " + cause), std::string::npos) << kind.name << ", " << what << "\n" << r.err;
      EXPECT_NE(r.err.find(kind.who.substr(0, kind.who.find(':') + 1)), std::string::npos) << r.err;
      EXPECT_EQ(fileExists(kind.output), "no") << kind.name << ", " << what;
    }
    writeFile(middle, original);
  }
}

}  // namespace
