#include "readdata/gvcfwriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"
#include "testutil.h"

namespace {

GQBlock block(uint32_t start, uint32_t end, int band, int pl1) {
  GQBlock b;
  b.resetAt(start);
  if (end <= start) return b;
  b.end = end;
  b.bandLow = band;
  b.bandHigh = band + 10;
  for (uint32_t p = start; p < end; ++p) {
    b.gqs.push_back(band);
    b.depths.push_back(10);
    b.refBases.push_back('A');
  }
  b.minPL = {0, pl1, 2 * pl1};
  return b;
}

// Writes shard parts through clones of one gVCF writer and appends them as the merger does.
class GvcfParts : public testing::Test {
 protected:
  void SetUp() override {
    writer.reset(new GVCFWriter("Test", IndexOptions()));
    writer->open(dir.file("out.vcf"));
    VCFHeader h;
    h.addSample("S");
    writer->writeHeader(h);
  }

  // One part of chr1 with variant records at `sites` and its first and last blocks. With
  // `withoutFile`, a part without records is handed over as a caller's engine hands it, never
  // opened: its empty index alone.
  void append(const std::vector<uint32_t>& sites, GQBlock first, GQBlock last, bool withoutFile = false) {
    std::string path = dir.file("part" + std::to_string(parts++));
    std::unique_ptr<VCFWriter> clone(writer->clone());
    if (withoutFile && sites.empty()) {
      GVCFWriter::Result result;
      result.first = std::move(first);
      result.last = std::move(last);
      clone->endEmptyContig("chr1", &result);
      writer->merge(&result, nullptr);
      return;
    }
    clone->open(path);
    clone->beginContig("chr1");
    for (uint32_t pos : sites) {
      VariantContext r;
      r.chrom = "chr1";
      r.pos = pos;
      r.end = pos + 1;
      r.ref = Allele("A");
      r.alts.push_back(Allele("C"));
      VCFWriter::RecordGuard guard(clone.get(), r.pos, r.end);
      r.write(clone->getOutput(), {"S"});
    }
    GVCFWriter::Result result;
    result.first = std::move(first);
    result.last = std::move(last);
    clone->endContig(&result);
    clone->close();
    writer->mergeTempFile(&result, path);
  }

  // "pos-end" of every record of the closed output, blocks by their END.
  std::string records() {
    writer->close();
    std::istringstream in(testutil::readFile(dir.file("out.vcf")));
    std::string line, out;
    while (std::getline(in, line)) {
      if (line[0] == '#') continue;
      std::istringstream f(line);
      std::string chrom, pos, id, ref, alt, qual, filter, info;
      f >> chrom >> pos >> id >> ref >> alt >> qual >> filter >> info;
      out += pos;
      if (info.compare(0, 4, "END=") == 0) out += "-" + info.substr(4);
      out += " ";
    }
    return out;
  }

  testutil::TempDir dir;
  std::unique_ptr<GVCFWriter> writer;
  int parts = 0;
};

TEST_F(GvcfParts, JoinBlocksOfOneBandAcrossPartEdges) {
  append({50}, block(0, 50, 20, 30), block(51, 200, 20, 30));
  append({260}, block(200, 250, 20, 25), block(261, 300, 30, 40));
  EXPECT_EQ(records(), "1-50 51 52-250 261 262-300 ");
  std::string text = testutil::readFile(dir.file("out.vcf"));
  EXPECT_NE(text.find("\t52\t.\tA\t<NON_REF>\t.\t.\tEND=250\tGT:DP:GQ:MIN_DP:PL\t0/0:10:25:10:0,25,50\n"),
            std::string::npos);
}

TEST_F(GvcfParts, CutOverlappingBlocksOfOtherBands) {
  append({}, block(0, 0, -1, 0), block(0, 200, 20, 30));
  append({}, block(150, 250, 30, 40), block(250, 250, -1, 0));
  EXPECT_EQ(records(), "1-200 201-250 ");
}

TEST_F(GvcfParts, ALaterBlockInsideTheEarlierCutsIt) {
  append({}, block(0, 0, -1, 0), block(0, 200, 20, 30));
  append({180}, block(120, 150, 30, 40), block(181, 300, 30, 40));
  EXPECT_EQ(records(), "1-150 181 182-300 ");
}

TEST_F(GvcfParts, APartWithoutRecordsJoinsIntoThePendingBlock) {
  append({}, block(0, 0, -1, 0), block(0, 100, 20, 30));
  append({}, block(100, 150, 20, 30), block(150, 300, 20, 30));
  append({310}, block(300, 310, 40, 50), block(311, 311, -1, 0));
  EXPECT_EQ(records(), "1-300 301-310 311 ");
}

TEST_F(GvcfParts, LeadingRecordsTheEarlierPartCoversAreDropped) {
  append({}, block(0, 0, -1, 0), block(100, 200, 20, 30));
  // The part's first block ends before the pending block starts: its record at 70 lies
  // before what the pending block covers, and its record at 150 cuts the pending block.
  append({70, 150}, block(40, 60, 20, 30), block(151, 300, 30, 40));
  EXPECT_EQ(records(), "101-150 151 152-300 ");
}

// Outside gVCF mode the blocks are empty markers. A part whose records the previous part all
// wrote already (an active region across the cut, then nothing of its own on the contig) adds
// nothing, however far its last marker lies.
TEST_F(GvcfParts, APartOfRepeatedRecordsOnlyAddsNothing) {
  append({70, 90}, block(0, 0, -1, 0), block(91, 91, -1, 0));
  append({70, 90}, block(60, 60, -1, 0), block(400, 400, -1, 0));
  append({450}, block(420, 420, -1, 0), block(451, 451, -1, 0));
  EXPECT_EQ(records(), "71 91 451 ");
}

// A partial output marks each edge of its split inside a contig with a pair of boundary lines;
// the join of two interleaved partial outputs splits the sections there and joins the blocks
// across every edge, whatever the order of the files.
TEST_F(GvcfParts, InterleavedPartialOutputsJoinAcrossEveryEdge) {
  IndexOptions partial;
  partial.partial = true;
  auto start = [&](const std::string& name) {
    writer.reset(new GVCFWriter("Test", partial));
    writer->open(dir.file(name));
    VCFHeader h;
    h.addSample("S");
    writer->writeHeader(h);
  };
  start("a.vcf");
  append({}, block(0, 0, -1, 0), block(0, 100, 20, 30));
  writer->edgeBeforeNextPart();
  append({250}, block(200, 250, 20, 30), block(251, 300, 20, 30));
  writer->close();
  const std::string a = testutil::readFile(dir.file("a.vcf"));
  size_t lines = 0;
  for (size_t at = 0; (at = a.find("\n#FGQB\t", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4u) << a;  // the section's opening line, the pair at the edge, the closing line
  start("b.vcf");
  append({}, block(100, 100, -1, 0), block(100, 200, 20, 30));
  writer->close();
  for (const bool bFirst : {false, true}) {
    writer.reset(new GVCFWriter("Test"));
    writer->open(dir.file("out.vcf"));
    const std::vector<std::pair<std::string, uint32_t>> aStarts{{"chr1", 0}, {"chr1", 200}}, bStarts{{"chr1", 100}};
    if (bFirst) {
      writer->join({dir.file("b.vcf"), dir.file("a.vcf")}, {"chr1"}, {bStarts, aStarts});
    } else {
      writer->join({dir.file("a.vcf"), dir.file("b.vcf")}, {"chr1"}, {aStarts, bStarts});
    }
    EXPECT_EQ(records(), "1-250 251 252-300 ") << (bFirst ? "b, a" : "a, b");
  }
}

// A part without records that was never opened gives the output, its index and a partial
// output's boundary lines the same bytes as one written to an empty file: at the start, between
// and at the end of the parts, in gVCF blocks and in the markers of a VCF.
TEST_F(GvcfParts, APartWithoutRecordsNeedsNoFile) {
  struct Part {
    std::vector<uint32_t> sites;
    GQBlock first, last;
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {"gVCF blocks: empty first, middle and last parts",
       {{{}, block(0, 0, -1, 0), block(0, 100, 20, 30)},
        {{150}, block(100, 150, 20, 30), block(151, 200, 20, 30)},
        {{}, block(200, 250, 20, 30), block(250, 300, 30, 40)},
        {{310}, block(300, 310, 30, 40), block(311, 400, 30, 40)},
        {{}, block(400, 500, 30, 40), block(500, 500, -1, 0)}}},
      {"VCF markers: empty parts between records and at the end",
       {{{70}, block(0, 0, -1, 0), block(71, 71, -1, 0)},
        {{}, block(100, 100, -1, 0), block(200, 200, -1, 0)},
        {{}, block(200, 200, -1, 0), block(300, 300, -1, 0)},
        {{350}, block(300, 300, -1, 0), block(351, 351, -1, 0)},
        {{}, block(400, 400, -1, 0), block(500, 500, -1, 0)}}},
  };
  for (const Case& c : cases) {
    for (const bool partial : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (partial ? ", partial output" : ""));
      std::string bytes[2], index[2];
      for (const bool withoutFile : {false, true}) {
        IndexOptions options;
        options.partial = partial;
        const std::string name = "joined.vcf";  // one name: the index holds it
        writer.reset(new GVCFWriter("Test", options));
        writer->open(dir.file(name));
        VCFHeader h;
        h.addSample("S");
        writer->writeHeader(h);
        for (const Part& p : c.parts) append(p.sites, p.first, p.last, withoutFile);
        writer->close();
        bytes[withoutFile] = testutil::readFile(dir.file(name));
        index[withoutFile] = testutil::readFile(dir.file(name + ".idx"));
      }
      EXPECT_EQ(bytes[1], bytes[0]);
      EXPECT_EQ(index[1], index[0]);
      EXPECT_NE(bytes[0].find("\tA\tC\t"), std::string::npos);  // the records went out
      EXPECT_FALSE(index[0].empty());
    }
  }
}

TEST_F(GvcfParts, BlocksThatCannotBeJoinedFailNamingTheOutput) {
  append({}, block(0, 0, -1, 0), block(100, 200, 20, 30));
  try {
    append({}, block(10, 20, 20, 30), block(150, 160, 20, 30));
    FAIL() << "a part lying wholly before the pending block was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Test: inconsistent gVCF reference blocks"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(dir.file("out.vcf")), std::string::npos) << e.what();
  }
}

TEST_F(GvcfParts, AForeignResultOnlyClosesTheContig) {
  append({10}, block(0, 10, 20, 30), block(11, 100, 20, 30));
  VCFWriter::Result foreign;
  writer->merge(&foreign, nullptr);
  EXPECT_EQ(records(), "1-10 11 12-100 ");
}

}  // namespace
