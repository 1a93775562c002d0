#include "readdata/partseal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "testutil.h"

namespace {

using testutil::readFile;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The record of an input's header, taken in, comes before the writer's own.
const std::string kHeader = "##fileformat=VCFv4.2\n##shard_algo=Input; body=00000000000012340123abcd\n"
                            "##shard_algo=Haplotyper -r ref.fa; " + partseal::placeholderField() + "\n#CHROM\tPOS\n";

// Enough records for several BGZF blocks of compressed data.
std::string records() {
  std::string text;
  for (int i = 1; i <= 40000; ++i) text += "chr1\t" + std::to_string(i * 7) + "\tID" + std::to_string(i * 31 % 977) + "\n";
  return text;
}

// A part, plain or BGZF by its name, with header `header`; returns its decompressed text.
std::string writePart(const std::string& path, const std::string& header) {
  std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
  EXPECT_TRUE(out);
  const std::string body = records();
  EXPECT_EQ(partseal::writeHeader(out.get(), header), 0);
  EXPECT_EQ(out->write(body.data(), body.size()), static_cast<ssize_t>(body.size()));
  EXPECT_EQ(out->flush(), 0);
  if (auto* b = dynamic_cast<BGZFHandle*>(out.get())) {
    EXPECT_EQ(b->close(), 0);
  }
  out.reset();
  return header + body;
}

std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
  std::string out = text;
  const size_t at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

std::string decompressed(const std::string& path) {
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = in->read(buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << path;
  return text;
}

}  // namespace

TEST(PartSeal, FieldTextIsFixedWidthAndFoundOnlyAtTheEndOfALine) {
  EXPECT_EQ(partseal::field(0x1234, 0xdeadbeef), "body=0000000000001234deadbeef");
  EXPECT_EQ(partseal::placeholderField().size(), 5 + 24u);
  struct Case {
    std::string line;
    std::string withoutField;
  } cases[] = {
      {"@CO\tdriver-part: split=x; regions=chr1:1-9; body=0000000000001234deadbeef", "@CO\tdriver-part: split=x; regions=chr1:1-9"},
      {"#SHARD_ALGO Dedup; body=0000000000001234deadbeef\n", "#SHARD_ALGO Dedup"},
      {"body=0000000000001234deadbeef", ""},
      // Not a field: short, not hex, or not at the end.
      {"#SHARD_ALGO Dedup; body=000000000000123", "#SHARD_ALGO Dedup; body=000000000000123"},
      {"#SHARD_ALGO Dedup; body=0000000000001234DEADBEEF", "#SHARD_ALGO Dedup; body=0000000000001234DEADBEEF"},
      {"x body=0000000000001234deadbeef y", "x body=0000000000001234deadbeef y"},
  };
  for (const Case& c : cases) EXPECT_EQ(partseal::withoutField(c.line), c.withoutField) << c.line;
}

// Every damage of a part, in each kind of file with a header record, is refused with its cause;
// the part undamaged reads as it was written, the BGZF one by gzip too.
TEST(PartSeal, DamagedPartsAreRefusedWithTheirCause) {
  testutil::TempDir dir;
  for (bool bgzf : {false, true}) {
    const std::string path = dir.file(bgzf ? "part.vcf.gz" : "part.vcf");
    const std::string text = writePart(path, kHeader);
    EXPECT_NE(partseal::check(path), "") << "an unsealed part is no whole part";
    EXPECT_NE(partseal::check(path).find("was never sealed"), std::string::npos);
    partseal::seal(path);
    const std::string sealed = readFile(path);
    ASSERT_EQ(partseal::check(path), "") << path;
    const std::string read = decompressed(path);
    ASSERT_EQ(read.size(), text.size());
    EXPECT_EQ(read.find("body=0000000000000000"), std::string::npos) << "the field is the real value";
    EXPECT_EQ(read.substr(read.find("#CHROM")), text.substr(text.find("#CHROM")));
    if (bgzf) {
      const std::string cmd = "gzip -dc '" + path + "' > '" + path + ".txt'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      EXPECT_EQ(readFile(path + ".txt"), read);
    }

    const size_t lastLine = sealed.rfind('\n', sealed.size() - 2) + 1;
    std::vector<size_t> blocks = bgzf ? testutil::blockStarts(sealed) : std::vector<size_t>{};
    struct Damage {
      const char* name;
      std::string bytes;
      const char* cause;
    };
    std::string changed = sealed;
    changed[sealed.size() - (bgzf ? 40 : 3)] ^= 0x01;
    // The seal covers the record too: the writer's own record edited by hand (in a BGZF file its
    // block compressed again, every other block as it was), and an input's record taken in.
    const std::string ownEdited = bgzf ? testutil::editInBgzfBlock(sealed, "Haplotyper -r", "Haplotypex -r")
                                       : replaced(sealed, "Haplotyper -r", "Haplotypex -r");
    const std::string inputEdited = bgzf ? testutil::editInBgzfBlock(sealed, "Input;", "Inpux;")
                                         : replaced(sealed, "Input;", "Inpux;");
    // Kept for the whole loop: the table holds its text.
    static const char kRewritten[] =
        "was rewritten by another tool, which kept its part record but not its seal: make the part again";
    std::vector<Damage> damages = {
        {"one byte changed", changed, "is changed: its bytes do not match the checksum in its record"},
        {"its own record edited", ownEdited, "is changed: "},
        {"an input's record edited", inputEdited, "is changed: "},
        {"cut in the middle", sealed.substr(0, sealed.size() / 2), "is incomplete: it ends at byte "},
        {"bytes appended", sealed + "chr1\t9\n", "has data past its end: "},
    };
    if (bgzf) {
      ASSERT_GE(blocks.size(), 5u);
      // The end-of-file block is the last; the block before it holds records.
      damages.push_back({"cut at a block boundary", sealed.substr(0, blocks[blocks.size() - 2]), "is incomplete: "});
      damages.push_back({"end-of-file block lost", sealed.substr(0, blocks.back()), "is incomplete: "});
      // Without the seal's own block, or compressed again by another tool, the record lines
      // are still there; a file that never had one has no record.
      damages.push_back({"seal block lost", sealed.substr(0, blocks[1]) + sealed.substr(blocks[2]), kRewritten});
      const std::string again = dir.file("again.vcf.gz");
      ASSERT_EQ(std::system(("gzip -dc '" + path + "' | bgzip > '" + again + "'").c_str()), 0);
      damages.push_back({"compressed again by bgzip", readFile(again), kRewritten});
      ASSERT_EQ(std::system(("gzip -dc '" + path + "' | grep -v shard_algo | bgzip > '" + again + "'").c_str()), 0);
      damages.push_back({"no record at all", readFile(again), "has no part record"});
      // Decompressed: longer than its record says, and not by bytes after the sealed ones.
      damages.push_back({"decompressed", read, "was rewritten by another tool (decompressed, say) or changed: it is "});
    } else {
      damages.push_back({"cut at a line", sealed.substr(0, lastLine), "is incomplete: "});
      std::string noRecord = sealed;
      noRecord.erase(noRecord.find("##shard_algo"), noRecord.find("#CHROM") - noRecord.find("##shard_algo"));
      damages.push_back({"record line removed", noRecord, "has no part record"});
    }
    for (const Damage& d : damages) {
      ASSERT_NE(d.bytes, sealed) << d.name;
      const std::string damaged = dir.file(std::string("damaged") + (bgzf ? ".vcf.gz" : ".vcf"));
      writeFile(damaged, d.bytes);
      const std::string problem = partseal::check(damaged);
      EXPECT_EQ(problem.compare(0, strlen(d.cause), d.cause), 0) << d.name << (bgzf ? " bgzf: " : " plain: ") << problem;
    }
    // The cut names where the part ends and where it should.
    writeFile(path + ".cut", sealed.substr(0, 1000));
    EXPECT_EQ(partseal::check(path + ".cut"),
              "is incomplete: it ends at byte 1000 where its record says " + std::to_string(sealed.size()));
    // The plain part is sealed as a whole file: its length, and the CRC-32 of every byte but the
    // seal's digits.
    if (!bgzf) {
      EXPECT_EQ(testutil::resealed(sealed), sealed);
    }
  }
}

// A trailer record seals every byte of the file, its own line included but for its digits.
TEST(PartSeal, TrailerSealsTheWholeFileItEnds) {
  const std::string body = "#LIBRARY lib1\n0 READ_PAIRS 12\n#SHARD chr1:1-100\n";
  partseal::Digest digest;
  digest.add(body.data(), body.size());
  const std::string rest = partseal::sealTrailer(digest, "#SHARD_ALGO Dedup; " + partseal::placeholderField() + "\n");
  ASSERT_NE(partseal::findField(rest), std::string::npos);
  EXPECT_EQ(rest, testutil::resealed(body + "#SHARD_ALGO Dedup; " + partseal::placeholderField() + "\n").substr(body.size()));
  EXPECT_EQ(partseal::checkTrailer(digest, rest), "");
  EXPECT_EQ(partseal::checkTrailer(digest, "#SHARD_ALGO Dedup\n"), "has no part record");
  EXPECT_THROW(partseal::sealTrailer(digest, "#SHARD_ALGO Dedup\n"), std::logic_error);
  partseal::Digest shorter;
  shorter.add(body.data(), body.size() - 3);
  EXPECT_EQ(partseal::checkTrailer(shorter, rest).compare(0, 15, "is incomplete: "), 0);
  EXPECT_EQ(partseal::checkTrailer(digest, rest.substr(0, rest.size() - 1)).compare(0, 15, "is incomplete: "), 0);
  std::string other = body;
  other[16] = '9';
  partseal::Digest changed;
  changed.add(other.data(), other.size());
  EXPECT_EQ(partseal::checkTrailer(changed, rest), "is changed: its bytes do not match the checksum in its record");
  // The record line itself, edited with its digits kept.
  std::string edited = rest;
  edited[3] = 'X';
  EXPECT_EQ(partseal::checkTrailer(digest, edited), "is changed: its bytes do not match the checksum in its record");
}

TEST(PartSeal, SealOfAFileWithoutPlaceholderIsAnError) {
  testutil::TempDir dir;
  const std::string path = dir.file("plain.vcf");
  writeFile(path, "##fileformat=VCFv4.2\n#CHROM\tPOS\nchr1\t1\n");
  EXPECT_THROW(partseal::seal(path), std::runtime_error);
  EXPECT_THROW(partseal::check(dir.file("missing.vcf")), std::runtime_error);
}
