// The structural-variant caller's settings, evidence loading and grouping, the SV VCF writers,
// and split-read detection, run through callStructuralVariants on small evidence files made with
// bgzip, tabix and samtools.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/structuralvariants.h"
#include "algo/onco/svdepth.h"
#include "algo/onco/svevidence.h"
#include "algo/onco/svparams.h"
#include "algo/onco/svsplitread.h"
#include "algo/onco/svvcf.h"
#include "testutil.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
  // A final newline adds no empty entry, so back() is the last line of text.
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string l;
  while (std::getline(s, l)) v.push_back(l);
  return v;
}

std::vector<std::string> records(const std::string& vcf) {
  // Header lines and blank lines are dropped, which leaves the variant records in file order.
  std::vector<std::string> v;
  for (const auto& l : lines(vcf))
    if (!l.empty() && l[0] != '#') v.push_back(l);
  return v;
}

// --- settings ---------------------------------------------------------------------------------

TEST(SVSettings, TypeListsSelectDetectors) {
  // Serves twice: in the table it marks a text that must be refused, and it is the value the mask
  // holds before parsing, so a refused text can be seen to leave the mask untouched.
  const uint32_t kRefused = 0xdeadu;
  // A list that opens with ALL starts from all four types and a minus takes one away. "-INV" alone
  // is valid and selects nothing, whereas an unknown name or an empty item, even after a trailing
  // comma, refuses the whole text. Letter case does not matter, and the printed line keeps the
  // order DEL INV DUP FUS whatever the order in the text.
  struct Case {
    const char* text;
    uint32_t mask;  // the four detector bits
    const char* line;
  } cases[] = {
      {"ALL,-INV", kSVDel | kSVDup | kSVFus, "SV detections with DEL DUP FUS "},
      {"-DEL,INV", kSVInv, "SV detections with INV "},
      {"ALL", kSVDel | kSVInv | kSVDup | kSVFus, "SV detections with DEL INV DUP FUS "},
      {"DEL,DUP", kSVDel | kSVDup, "SV detections with DEL DUP "},
      {"-INV", 0, "SV detections with "},
      {"del,Inv", kSVDel | kSVInv, "SV detections with DEL INV "},
      {"xyz", kRefused, ""},
      {"", kRefused, ""},
      {"DEL,,INV", kRefused, ""},
      {"DEL,", kRefused, ""},
      {"-", kRefused, ""},
  };
  for (const Case& c : cases) {
    uint32_t mask = kRefused;
    EXPECT_EQ(parseSVTypeMask(c.text, mask), c.mask != kRefused) << c.text;
    if (c.mask == kRefused) {
      EXPECT_EQ(mask, kRefused) << c.text;
      continue;
    }
    // Just the four detector bits are compared; the mask may carry others.
    EXPECT_EQ(mask & 15u, c.mask) << c.text;
    EXPECT_EQ(svDetectionLine(mask), c.line) << c.text;
  }
}

// Without svtype the mode picks the detectors: fusions alone by default, the three other types in
// syn_mode. The mode also changes the mapping-quality limit from 6 to -1, which no mean quality
// can fall below.
TEST(SVSettings, DefaultsAndModes) {
  SVParams p{{"tumor_sample", "T"}};
  SVSettings s = parseSVSettings(p);
  EXPECT_EQ(s.typeMask, kSVFus);
  EXPECT_FLOAT_EQ(s.minMapq, 6.0f);
  EXPECT_FALSE(s.hasNormal);
  EXPECT_EQ(s.MinSVSize, 150);
  EXPECT_EQ(s.MaxSVSize, 1000000);
  EXPECT_EQ(s.min_read_support, -1);
  // The key counts by being present; its value may be null.
  p["syn_mode"] = nullptr;
  p["normal_sample"] = "N";
  p["MinReadPairSupport"] = "4";
  s = parseSVSettings(p);
  EXPECT_EQ(s.typeMask, kSVDel | kSVInv | kSVDup);
  EXPECT_FLOAT_EQ(s.minMapq, -1.0f);
  EXPECT_TRUE(s.hasNormal);
  EXPECT_EQ(s.MinReadPairSupport, 4);
}

TEST(SVSettings, BadValuesAreRefused) {
  // Each message must name the setting and repeat the refused text. The numbers fail in different
  // ways: no digits at all, trailing text after digits, a negative gap, a value too large for 32
  // bits, and a mapping quality of 300. The last case leaves out the one setting that has to be
  // given.
  struct Case {
    SVParams params;
    const char* message;
  } cases[] = {
      {{{"tumor_sample", "T"}, {"MinSVSize", "abc"}}, "invalid MinSVSize abc"},
      {{{"tumor_sample", "T"}, {"MaxSVSize", "12x"}}, "invalid MaxSVSize 12x"},
      {{{"tumor_sample", "T"}, {"gaptolinit", "-1"}}, "invalid gaptolinit -1"},
      {{{"tumor_sample", "T"}, {"min_read_support", "99999999999"}}, "invalid min_read_support 99999999999"},
      {{{"tumor_sample", "T"}, {"min_mapq", "high"}}, "invalid min_mapq high"},
      {{{"tumor_sample", "T"}, {"min_mapq", "300"}}, "invalid min_mapq 300"},
      {{{"tumor_sample", "T"}, {"svtype", "xyz"}}, "invalid svtype xyz"},
      {{{"tumor_sample", "T"}, {"svtype", ""}}, "invalid svtype "},
      {{{"tumor_sample", "T"}, {"svtype", "DEL,,INV"}}, "invalid svtype DEL,,INV"},
      {{{"normal_sample", "N"}}, "needs the tumour sample name (--tumor_sample)"},
  };
  for (const Case& c : cases) {
    try {
      checkSVSettings(c.params);
      // Reached when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Accepted settings must neither throw nor print. A negative min_isize is allowed, unlike a
  // negative gaptolinit, and so is a min_mapq of 0.
  testing::internal::CaptureStderr();
  checkSVSettings({{"tumor_sample", "T"}, {"svtype", "del,-inv"}, {"min_isize", "-800"}, {"min_mapq", "0"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SVSettings, AutomaticReadSupport) {
  // The upper limit of a band still belongs to it: 100000 gives a read support of 3 and 100001
  // gives 5; 1000000 gives 5 and 1000001 gives 7. At that second limit the pair support also rises
  // from 10 to 20 and the point support from 2 to 5.
  struct Case {
    uint64_t n;
    int32_t support, pairs, points;
  } cases[] = {{0, 3, 10, 2},         {100000, 3, 10, 2},     {100001, 5, 10, 2},  {1000000, 5, 10, 2},
               {1000001, 7, 20, 5},   {1500001, 10, 20, 5},   {1800001, 12, 20, 5}};
  for (const Case& c : cases) {
    SVAutoSupport a = automaticReadSupport(c.n);
    EXPECT_EQ(a.minReadSupport, c.support) << c.n;
    EXPECT_EQ(a.pairSupport, c.pairs) << c.n;
    EXPECT_EQ(a.pointSupport, c.points) << c.n;
  }
}

TEST(SVSettings, ContigRanksCountDistinctNamesAndRankARepeatOnlyAtItsLastPlace) {
  // Names are ranked as text, so chr10 comes before chr2: chr1 is 0, chr10 is 1, chr2 is 2 and
  // chrX is 3. The repeated chr10 gets its 1 at the last place, while its first place keeps 0, the
  // same number as chr1's real rank.
  std::vector<Contig> contigs{{"chr2", 0, 10}, {"chr10", 0, 10}, {"chr1", 0, 10}, {"chrX", 0, 10}, {"chr10", 0, 10}};
  EXPECT_EQ(buildContigRanks(contigs), (std::vector<uint32_t>{2, 0, 0, 3, 1}));
}

// --- writers ----------------------------------------------------------------------------------

class SVWriter : public testing::Test {
 protected:
  // Must be declared before path, whose initializer calls dir.file(); members are initialized in
  // declaration order.
  testutil::TempDir dir;
  std::string path = dir.file("sv.vcf");
  std::vector<Contig> contigs{{"chr1", 0, 100000}, {"chr2", 0, 50000}};

  // Writes one complete VCF at path and returns its records without the header. A null normal
  // leaves out the normal's column. Callers that want the header read the file again afterwards.
  std::string body(const std::function<void(SVVcfWriter&)>& write, const char* normal = nullptr) {
    SVVcfWriter w(path);
    w.writeHeader("T", normal, contigs);
    write(w);
    // Closing first makes sure that buffered records have reached the file before it is read back.
    w.close();
    auto recs = records(testutil::readFile(path));
    std::string out;
    for (const auto& r : recs) out += r + "\n";
    return out;
  }
};

TEST_F(SVWriter, HeaderIsTheFixedTextWithTheDeclarationsTheRecordsUse) {
  std::string h = svVcfHeaderText(contigs);
  // The fixed part without the added AD, q30 and contig declarations.
  std::string fixed;
  for (const auto& l : lines(h))
    if (l.rfind("##FORMAT=<ID=AD", 0) != 0 && l.rfind("##FILTER", 0) != 0 && l.rfind("##contig", 0) != 0)
      fixed += l + "\n";
  // The loop puts a newline after each kept line; the last one is not part of the 1179 characters.
  fixed.pop_back();
  EXPECT_EQ(fixed.size(), 1179u);
  EXPECT_NE(h.find("\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=50000>\n#CHROM"), std::string::npos);
  EXPECT_NE(h.find("##FORMAT=<ID=AD,Number=R,Type=Integer,"), std::string::npos);
  EXPECT_NE(h.find("##FILTER=<ID=q30,"), std::string::npos);
  // An empty callback gives a file with nothing but the header, so its last line is the column
  // line.
  body([](SVVcfWriter&) {});
  auto l = lines(testutil::readFile(path));
  EXPECT_EQ(l.back(), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT");
  body([](SVVcfWriter&) {}, "N");
  l = lines(testutil::readFile(path));
  EXPECT_EQ(l.back(), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN");
}

TEST_F(SVWriter, DeletionDuplicationAndInversionCalls) {
  // The counter is shared by all five calls and grows by one for each record written. Two calls
  // write nothing: the duplication from 1000 to 900 is shorter than 150, and the second inversion
  // misses a minimum of 151 by one base. That leaves 3.
  int32_t count = 0;
  std::string out = body([&](SVVcfWriter& w) {
    // The order of the two positions chooses the type. 1000 to 1300 runs forward and is a deletion
    // with END 1301 and length 1301 - 1000 = 301, written as negative. 1000 to 700 runs backward
    // and is a duplication from 701 to 1000, length 299.
    w.writeDelDupCall("chr1", 1000, 1300, 0, count, 150, 1000000, 'A');
    w.writeDelDupCall("chr1", 1000, 700, 0, count, 150, 1000000, 'C');
    w.writeDelDupCall("chr1", 1000, 900, 0, count, 150, 1000000, 'G');
    RealignCandidate inv;
    inv.contig = "chr2";
    // The ends are given in descending order and must be exchanged: POS is 5000, END is 5149 + 1 =
    // 5150, and the length of 150 just meets the minimum.
    inv.pos1 = 5149;
    inv.pos2 = 5000;
    inv.refBase = 'T';
    w.writeInversionCandidates({inv}, kSVTypeINV, count, 150, 1000000);
    w.writeInversionCandidates({inv}, kSVTypeINV, count, 151, 1000000);
  });
  EXPECT_EQ(out,
            "chr1\t1000\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=-301;SOMATIC;CIEND=-100,100;"
            "END=1301\tGT\t./.\n"
            "chr1\t701\t.\tC\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=299;SOMATIC;CIEND=-100,100;"
            "END=1000\tGT\t./.\n"
            "chr2\t5000\t.\tT\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=150;SOMATIC;CIEND=-100,100;"
            "END=5150\tGT\t./.\n");
  EXPECT_EQ(count, 3);
}

TEST_F(SVWriter, DelDupCandidatesExchangeTheirEndsByDirection) {
  int32_t count = 0;
  RealignCandidate forward, backward;
  forward.contig = backward.contig = "chr1";
  forward.pos1 = 1000;  // the 'R' side, reliable
  forward.pos2 = 1500;
  forward.direction = 1;
  backward.pos1 = 1500;  // the 'L' side, reliable
  backward.pos2 = 1000;
  backward.direction = -1;
  // With direction -1 the record starts at pos2 and ends at pos1. The offset of -2 then moves END
  // two bases on: 1500 + 1 + 2 = 1503, against 1501 for the forward candidate. No refBase is set
  // on either, so REF is N.
  backward.junction1 = -2;
  std::string out = body([&](SVVcfWriter& w) { w.writeDelDupCandidates({forward, backward}, count, 150, 1000000); });
  auto r = records(out);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[0].find("chr1\t1000\t.\tN\t<DEL>"), std::string::npos) << r[0];
  EXPECT_NE(r[0].find(";END=1501\t"), std::string::npos) << r[0];
  EXPECT_NE(r[1].find(";END=1503\t"), std::string::npos) << r[1];
}

TEST_F(SVWriter, QualityFilterDepthsAndInsertionNumbers) {
  int32_t insertions = 0;
  std::string out = body(
      [&](SVVcfWriter& w) {
        // The depths come in pairs of supporting reads and total: 5 of 3 gives AD 0,5, because the
        // reference count stops at zero, and 4 of 10 gives 6,4. Quality is rounded before it meets
        // the limit of 30, so 29.4 is written as 29 with q30, while 29.5 in the next call becomes
        // 30 and passes.
        w.writeBreakendPair(true, false, "AC", "G", "chr1", "chr2", 100, 200, 'A', 'C', 5, 3, 4, 10, 29.4, 30.0);
        w.writeBreakendPair(false, true, "", "", "chr1", "chr2", 100, 200, 'A', 'C', 5, 30, 4, 10, 29.5, 30.0);
        // An insertion adds up both sides: support 3 + 2 = 5, and a total of 1 + 1 leaves no
        // reference reads, hence 0,5. The next call has 10 + 10 - 5 = 15. The counter numbers the
        // contigs from ctg0 and goes up after each insertion.
        w.writeInsertion('G', "chr1", 500, 'G', 3, 1, 2, 1, insertions, 45.2, 30.0);
        w.writeInsertion('T', "chr2", 700, 'T', 3, 10, 2, 10, insertions, 0, 30.0);
      },
      "N");
  EXPECT_EQ(out,
            "chr1\t100\t.\tA\t[chr2:200[ACA\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5\t./.:.,.\n"
            "chr2\t200\t.\tC\t[chr1:100[GC\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:6,4\t./.:.,.\n"
            "chr1\t100\t.\tA\tA]chr2:200]\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:25,5\t./.:.,.\n"
            "chr2\t200\t.\tC\tC]chr1:100]\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:6,4\t./.:.,.\n"
            "chr1\t500\t.\tG\tG<ctg0>\t45\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,5\t./.:.,.\n"
            "chr2\t700\t.\tT\tT<ctg1>\t0\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:15,5\t./.:.,.\n");
  EXPECT_EQ(insertions, 2);
}

TEST(SVWriterErrors, FailedWritesAndUncreatableFilesAreErrors) {
  try {
    // On Linux /dev/full opens normally but fails each write for lack of space, so the error can
    // first show when a buffer is flushed.
    SVVcfWriter w("/dev/full");
    w.writeHeader("T", nullptr, {});
    int32_t n = 0;
    // Enough records to overflow a usual stream buffer; the error may come from here or from
    // close(), and the catch below covers both.
    for (int i = 0; i < 2000; ++i) w.writeImpreciseSV(kSVTypeDEL, "chr1", 100, 1000, n, 'A');
    w.close();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to write structural-variant VCF /dev/full"), std::string::npos)
        << e.what();
  }
  try {
    // The constructor creates the file, so a missing directory is reported before anything is
    // written.
    SVVcfWriter w("/nonexistent-dir/sv.vcf");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/sv.vcf"), std::string::npos) << e.what();
  }
}

// --- sequence tools and grouping --------------------------------------------------------------

PointMu point(uint32_t pos, char side, const std::string& ref, const std::string& alt, uint32_t rct = 4,
              uint32_t tmapq = 240) {
  // The default rct and tmapq give a mean mapping quality of 240 / 4 = 60. The group is left as
  // PointMu sets it, and grouping counts such a point as ungrouped.
  PointMu p;
  p.pos = pos;
  p.end = pos + 1;
  p.side = side;
  p.ref = ref;
  p.alt = alt;
  p.rct = rct;
  p.tmapq = tmapq;
  return p;
}

TEST(SVSequence, ReverseComplementKeepsUnknownBasesAndSaysSo) {
  testing::internal::CaptureStderr();
  // The lower-case a is kept as it is and reported, while N passes silently. complementBase
  // differs: for an unknown letter it returns N, and reports it too.
  EXPECT_EQ(reverseComplement("ACGTNa"), "aNACGT");
  EXPECT_EQ(complementBase('x'), 'N');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base a\nunrecognized base x\n");
}

TEST(SVGrouping, ShiftedAndReversedOverlapsJoinOnlyUngroupedPoints) {
  const std::string seq = "TTGACCATGCAGGTCAATCGGATCCATTGCAAGTCCGTAGGCTA";  // 44 bases
  PointMap points;
  // Groups refer to points by contig and index, so points must not be moved or removed from this
  // vector once grouping has begun.
  auto& v = points["chr1"];
  // Two 'R' points at the same junction (after base 20), their reads shifted by 3 bases.
  v.push_back(point(100, 'R', seq.substr(0, 20), seq.substr(20, 20), 3));
  // The reference part is shorter than the first point's (17 bases against 20) and the clipped
  // part longer (24 against 20). After the join both points must hold the longer version of each
  // part: 20 and 24 bases.
  v.push_back(point(100, 'R', seq.substr(3, 17), seq.substr(20, 24), 5));
  // The same junction read from the other strand.
  v.push_back(point(100, 'L', reverseComplement(seq.substr(2, 18)), reverseComplement(seq.substr(20, 20)), 7));
  // A point of its own group, and one that overlaps nothing.
  v.push_back(point(900, 'R', seq.substr(0, 20), seq.substr(20, 10), 11));
  v.push_back(point(950, 'R', "AAAAAAAAAAAAAAAAAAAA", "CCCCCCCCCCCCCC", 13));
  PMUGroups groups;
  ASSERT_TRUE(groupBreakpointPair(v[0], v[1], groups, {"chr1", 0}, {"chr1", 1}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(v[0].ref, seq.substr(0, 20));
  EXPECT_EQ(v[0].alt, seq.substr(20));  // the longer union
  EXPECT_EQ(v[1].ref, seq.substr(0, 20));
  EXPECT_EQ(v[1].alt, seq.substr(20));
  // Support is the sum of rct over the group, 3 + 5 = 8, whichever member is asked about. Naming
  // two members of one group does not count it twice, and a null pointer is skipped.
  EXPECT_EQ(groupSupport(groups, points, {&v[0]}), 8);
  EXPECT_EQ(groupSupport(groups, points, {&v[0], &v[1], nullptr}), 8);
  ASSERT_TRUE(groupBreakpointPair(v[0], v[2], groups, {"chr1", 0}, {"chr1", 2}));
  EXPECT_EQ(v[2].group, 0);
  // The joined sequence is written back in the point's own orientation, so an 'L' point receives
  // the reverse complement of what the 'R' points hold.
  EXPECT_EQ(v[2].ref, reverseComplement(seq.substr(0, 20)));
  EXPECT_EQ(v[2].alt, reverseComplement(seq.substr(20)));
  EXPECT_EQ(groupSupport(groups, points, {&v[1]}), 15);
  // A second group, then no merge across groups however well they overlap.
  PointMu other = point(900, 'R', seq.substr(0, 20), seq.substr(20, 12), 1);
  // The second group is set up by hand. The group number in the point and the member entry in
  // groups have to agree, because the code can go from either one to the other.
  v[3].group = 1;
  groups.push_back({true, {{"chr1", 3}}});
  EXPECT_FALSE(groupBreakpointPair(v[0], v[3], groups, {"chr1", 0}, {"chr1", 3}));
  EXPECT_FALSE(groupBreakpointPair(v[0], v[4], groups, {"chr1", 0}, {"chr1", 4}));
  // Group 0 gives 3 + 5 + 7 = 15, group 1 gives 11, and the point without a group adds its own 13.
  EXPECT_EQ(groupSupport(groups, points, {&v[0], &v[3], &v[4]}), 15 + 11 + 13);
  // Consuming one member consumes the group.
  consumePoint(v[1], groups);
  EXPECT_FALSE(isPointAlive(v[2], groups));
  EXPECT_TRUE(isPointAlive(v[3], groups));
}

// --- evidence files and the caller ------------------------------------------------------------

// Evidence files under one prefix: a .data file from the given lines, an empty evidence BAM and
// an empty .mat file, each indexed.
class SVEvidenceFiles : public testing::Test {
 protected:
  // Declared first because prefix and vcfPath below are built from it.
  testutil::TempDir dir;
  std::string prefix = dir.file("ev");
  std::string vcfPath = dir.file("out_sv.vcf");
  std::vector<Contig> contigs{{"chr1", 0, 100000}, {"chr2", 0, 50000}};

  static std::string vcfHeader() {
    return "##fileformat=VCFv4.1\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=50000>\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  }
  void writeIndexedVcf(const std::string& path, const std::string& body) {
    // The stream is a temporary that is closed at the end of this statement, so bgzip sees the
    // whole text. The body's lines must be sorted by position within each contig, or tabix refuses
    // to index them.
    std::ofstream(path + ".tmp") << vcfHeader() << body;
    testutil::check("bgzip -c " + path + ".tmp > " + path + " && rm " + path + ".tmp && tabix -f -p vcf " + path);
  }
  static std::string dataLine(const char* contig, uint32_t pos, char type, const std::string& ref,
                              const std::string& alt, uint32_t rct, uint32_t tmapq, const char* refColumn = "*") {
    // The INFO field end is pos + 1 whatever refColumn holds. The REF column matters by its
    // length, which tells tabix how many bases the line spans.
    return std::string(contig) + "\t" + std::to_string(pos) + "\t*\t" + refColumn + "\t*\t*\t*\tend=" +
           std::to_string(pos + 1) + ";rct=" + std::to_string(rct) + ";type=" + type + ";ref=" + ref +
           ";alt=" + alt + ";tmapq=" + std::to_string(tmapq) + ";rd=30\n";
  }
  void writeEvidence(const std::string& data) {
    writeIndexedVcf(prefix + ".data", data);
    writeIndexedVcf(prefix + ".mat", "");
    // A header without reads is a valid BAM, which lets the split-read tests run on the .data file
    // alone.
    std::ofstream(prefix + ".sam") << "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n"
                                 "@RG\tID:t\tSM:T\n";
    testutil::check("samtools view -b -o " + prefix + ".bam " + prefix + ".sam && samtools index -o " + prefix + ".bam.bai " + prefix + ".bam");
  }
  // Runs the caller; the VCF's records, or the exception's message after "error: ".
  std::string call(SVParams params, std::string* err = nullptr) {
    // gtest allows one stderr capture at a time, so a test must not call this while its own
    // capture is open. Exceptions are caught inside, so the capture is ended on failure as well.
    testing::internal::CaptureStderr();
    std::string out;
    try {
      callStructuralVariants(nullptr, prefix.c_str(), vcfPath.c_str(), &params, nullptr, "",
                             (vcfPath + "_map_tmp").c_str(), nullptr, &contigs, false);
      for (const auto& r : records(testutil::readFile(vcfPath))) out += r + "\n";
    } catch (const std::exception& e) {
      out = std::string("error: ") + e.what();
    }
    std::string captured = testing::internal::GetCapturedStderr();
    if (err) *err = captured;
    return out;
  }
  SVRun run;
  // Fills run without calling variants, so that a test can start single passes and look at their
  // results. run keeps a pointer to params, which must therefore outlive its use. Settings and
  // contigs are set before loading, which needs both.
  void load(const SVParams& params) {
    run.params = &params;
    run.settings = parseSVSettings(params);
    run.contigs = contigs;
    loadSVEvidence(run, prefix);
  }
};

TEST_F(SVEvidenceFiles, LoadingFiltersByMeanMappingQualityAndReadsEachLineOnce) {
  writeEvidence(dataLine("chr1", 500, 'R', "ACGT", "TTTT", 4, 24) +    // mean exactly 6: dropped
                dataLine("chr1", 600, 'L', "ACGT", "TTTT", 100, 601) +  // 6.01: kept
                dataLine("chr1", 998, 'R', "ACGT", "GG", 5, 200, "ACGTACG") +  // spans two windows
                dataLine("chr2", 10, 'L', "CCCC", "GG", 2, 0) +
                dataLine("chrUn", 10, 'L', "CCCC", "GG", 9, 900));  // no reference contig
  SVParams params{{"tumor_sample", "T"}};
  load(params);
  // The chrUn line is never fetched, and the line at 998 counts once although two windows overlap
  // it. The chr2 line is read but has a mean quality of 0, so its contig gets no entry in points.
  EXPECT_EQ(run.linesRead, 4u);
  ASSERT_EQ(run.points.size(), 1u);
  const auto& v = run.points["chr1"];
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].pos, 600u);
  EXPECT_EQ(v[0].end, 601u);
  EXPECT_EQ(v[0].side, 'L');
  EXPECT_EQ(v[0].rd, 30u);
  EXPECT_EQ(v[1].pos, 998u);
  // The end follows from the seven bases in the REF column, 998 + 7 = 1005, and not from end=999
  // in INFO.
  EXPECT_EQ(v[1].end, 1005u);

  SVRun synRun;
  SVParams syn{{"tumor_sample", "T"}, {"syn_mode", nullptr}, {"min_mapq", "50"}};
  synRun.params = &syn;
  synRun.settings = parseSVSettings(syn);
  synRun.contigs = contigs;
  loadSVEvidence(synRun, prefix);
  // In syn_mode the given min_mapq of 50 has no effect: the means are 6, 6.01, 40 and 0, and yet
  // all four points stay.
  EXPECT_EQ(countPoints(synRun.points), 4u);
}

TEST_F(SVEvidenceFiles, MalformedDataLinesNameFileContigAndPosition) {
  // Covers fields that are missing, empty, zero, not a number or out of range. Missing fields are
  // reported together in one message, and the largest 32-bit value is refused as a count.
  struct Case {
    std::string line, cause;
  } cases[] = {
      {"chr1\t700\t*\t*\t*\t*\t*\tend=701;type=R;ref=A;alt=C;tmapq=9;rd=3\n", "chr1:700: missing rct"},
      {dataLine("chr1", 700, 'R', "A", "C", 0, 9), "chr1:700: rct is 0"},
      {dataLine("chr1", 700, 'X', "A", "C", 2, 9), "chr1:700: type is neither L nor R: 'X'"},
      {"chr1\t700\t*\t*\t*\t*\t*\tend=701;rct=2x;type=R;ref=A;alt=C;tmapq=9;rd=3\n", "rct is not a count: '2x'"},
      {"chr1\t700\t*\t*\t*\t*\t*\tend=701;rct=2;type=R;alt=C;rd=3\n", "missing ref, tmapq"},
      {"chr1\t700\t*\t*\t*\t*\t*\tend=701;rct=4294967295;type=R;ref=A;alt=C;tmapq=9;rd=3\n",
       "rct is not a count: '4294967295'"},
      {"chr1\t700\t*\t*\t*\t*\t*\tend=701;rct=2;type=LR;ref=A;alt=C;tmapq=9;rd=3\n", "type is neither L nor R: 'LR'"},
      {"chr1\t700\t*\t*\t*\t*\t*\tend=701;rct=2;type=R;ref=;alt=C;tmapq=9;rd=3\n", "chr1:700: ref is empty"},
  };
  for (const Case& c : cases) {
    writeEvidence(c.line);
    std::string out = call({{"tumor_sample", "T"}, {"svtype", "DEL"}});
    EXPECT_NE(out.find("error: Malformed structural-variant evidence in " + prefix + ".data at " ), std::string::npos)
        << out;
    EXPECT_NE(out.find(c.cause), std::string::npos) << out;
    // The evidence is read before the VCF is created, so a bad line leaves no output file that
    // could pass for a result.
    EXPECT_FALSE(std::ifstream(vcfPath).good());
  }
}

TEST_F(SVEvidenceFiles, MissingOrBrokenEvidenceFilesAreErrors) {
  const std::string good = dataLine("chr1", 1000, 'R', "ACGTACGTAC", "GGTTCCAAGT", 4, 240);
  // Each damage is a shell command run inside the test directory, paired with the text the message
  // must contain.
  struct Case {
    std::string damage, message;
  } cases[] = {
      {"rm ev.data", "ev.data"},
      {"rm ev.bam", "ev.bam"},
      {"rm ev.mat", "ev.mat"},
      {"rm ev.data.tbi", "Failed to load index for " + prefix + ".data"},
      {"rm ev.mat.tbi", "Failed to load index for " + prefix + ".mat"},
      {"rm ev.bam.bai", "no index found for " + prefix + ".bam"},
      {"head -c 60 ev.bam > t && mv t ev.bam", "ev.bam"},
  };
  for (const Case& c : cases) {
    // All files are made anew for each case, so the damage of one does not carry over to the next.
    writeEvidence(good);
    testutil::check("cd " + dir.path() + " && " + c.damage);
    std::string out = call({{"tumor_sample", "T"}, {"svtype", "DEL"}});
    EXPECT_EQ(out.rfind("error: ", 0), 0u) << c.damage << ": " << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.damage << ": " << out;
    EXPECT_FALSE(std::ifstream(vcfPath).good()) << c.damage;
  }
  writeEvidence(good);
  // Here the evidence is intact and the output directory is missing, which shows that the error
  // comes from creating the VCF.
  vcfPath = dir.file("missing/out_sv.vcf");
  std::string out = call({{"tumor_sample", "T"}});
  EXPECT_NE(out.find("error: Failed to create structural-variant VCF " + vcfPath), std::string::npos) << out;
}

// The deletion of the examples: an 'R' point at 1000 and an 'L' point at 1500 whose reads join
// the same two sequences.
TEST_F(SVEvidenceFiles, SplitReadDeletion) {
  // Both points spell the same 20 bases: ref + alt for the 'R' point, alt + ref for the 'L' point.
  // END is 1500 + 1 and the length 1501 - 1000 = 501.
  writeEvidence(dataLine("chr1", 1000, 'R', "ACGTACGTAC", "GGTTCCAAGT", 4, 240) +
                dataLine("chr1", 1500, 'L', "GGTTCCAAGT", "ACGTACGTAC", 4, 240));
  std::string err;
  std::string out = call({{"tumor_sample", "T"}, {"svtype", "DEL"}}, &err);
  EXPECT_EQ(out,
            "chr1\t1000\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=-501;SOMATIC;"
            "CIEND=-100,100;END=1501\tGT\t./.\n");
  EXPECT_EQ(err, "SV detections with DEL \n");
  auto l = lines(testutil::readFile(vcfPath));
  EXPECT_EQ(l[0], "##fileformat=VCFv4.1");
  EXPECT_EQ(l[l.size() - 2], "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT");
  // With the normal column every record carries the empty normal sample.
  out = call({{"tumor_sample", "T"}, {"normal_sample", "N"}, {"svtype", "DEL"}});
  EXPECT_EQ(out.substr(out.size() - 12), "\tGT\t./.\t./.\n");
  // Debug lines go to stderr only; the VCF is the same.
  std::string plain = testutil::readFile(vcfPath);
  // The same settings as in the call above, since the two files are compared byte by byte. The
  // plain text was read beforehand because this run writes to the same path.
  SVParams params{{"tumor_sample", "T"}, {"normal_sample", "N"}, {"svtype", "DEL"}};
  testing::internal::CaptureStderr();
  callStructuralVariants(nullptr, prefix.c_str(), vcfPath.c_str(), &params, nullptr, "", "w", nullptr,
                         &contigs, true);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testutil::readFile(vcfPath), plain);
  EXPECT_NE(err.find("SV params: svtype\tDEL\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Read 2 records\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\rIdentified 1 SVs             \n"), std::string::npos) << err;
}

TEST_F(SVEvidenceFiles, LowQualitySideIsQueuedForRealignmentInsteadOfCalled) {
  writeEvidence(dataLine("chr1", 1000, 'R', "ACGTACGTAC", "GGTTCCAAGT", 4, 240) +
                dataLine("chr1", 1500, 'L', "GGTTCCAAGT", "ACGTACGTAC", 4, 8));
  // The 'L' point has a mean quality of 8 / 4 = 2. syn_mode lets it through loading, where the
  // default limit of 6 would have dropped it and left nothing to queue.
  SVParams params{{"tumor_sample", "T"}, {"syn_mode", nullptr}, {"svtype", "DEL"}};
  EXPECT_EQ(call(params), "");
  load(params);
  // call() showed that no record is written. The queued candidate lives in the run and not in the
  // VCF, so the passes are repeated here on the fixture's run, with a writer of their own.
  SVVcfWriter vcf(vcfPath);
  run.vcf = &vcf;
  runDeletionDuplicationPasses(run);
  ASSERT_EQ(run.DS.size(), 1u);
  EXPECT_TRUE(run.DD.empty());
  const RealignCandidate& c = run.DS[0];
  // The sequence to place again is the clipped part of the reliable 'R' point, whose position is
  // pos1. The doubtful position goes into pos2, and its mean quality is the 2.0 checked below.
  EXPECT_EQ(c.seq, "GGTTCCAAGT");
  EXPECT_EQ(c.pos1, 1000);
  EXPECT_EQ(c.pos2, 1500);
  EXPECT_EQ(c.direction, 1);
  EXPECT_EQ(c.junction1, 0);
  EXPECT_EQ(c.support, 4);
  EXPECT_DOUBLE_EQ(c.mapq[2], 2.0);
  EXPECT_EQ(run.svCount, 0);
  ASSERT_EQ(run.junctions.size(), 1u);
  EXPECT_EQ(run.junctions[0].sequence, "ACGTACGTACGGTTCCAAGT");
}

TEST_F(SVEvidenceFiles, JunctionShiftsUpToTenBases) {
  const std::string s1 = "ACGTACGTACGGTTCCAAGT";
  // The 'L' read starts k bases before the 'R' read's sequence.
  for (int k : {10, 11}) {
    // Ten bases of the longer sequence go to the 'L' point's clipped part, so its junction lies k
    // bases before that of the 'R' point. A shift of 10 is still joined, and at 11 the points stay
    // apart and no record is written.
    std::string lead = std::string("TGCATGCATGCA").substr(0, k);
    std::string s2 = lead + s1;
    writeEvidence(dataLine("chr1", 1000, 'R', s1.substr(0, 10), s1.substr(10), 4, 240) +
                  dataLine("chr1", 3000, 'L', s2.substr(10), s2.substr(0, 10), 4, 240));
    std::string out = call({{"tumor_sample", "T"}, {"svtype", "DEL"}});
    if (k == 10)
      EXPECT_NE(out.find("chr1\t1000\t.\t"), std::string::npos) << out;
    else
      EXPECT_EQ(out, "");
  }
}

// Planted inversions on a random reference: the four breakpoints that reads across both junctions
// of ref[S..E] inverted give (1-based positions).
class SVInversion : public SVEvidenceFiles {
 protected:
  std::string ref;
  void SetUp() override {
    // The fixed seed gives the same reference on each run; mt19937's output is set by the C++
    // standard.
    std::mt19937 rng(7);
    for (int i = 0; i < 6000; ++i) ref += "ACGT"[rng() % 4];
  }
  // Both positions are 1-based and inclusive: at(980, 1019) has 40 bases and at(1000, 1000) has
  // one.
  std::string at(int64_t from, int64_t to) const { return ref.substr(from - 1, to - from + 1); }
  // cut: bases lost right of S at the first junction (S..S+cut-1 deleted).
  std::string points(int64_t S, int64_t E, int64_t cut, uint32_t tmapq1 = 240) const {
    // Two points lie at the start and two at E + 1, in ascending order as the index needs. An 'R'
    // point stands one past its last aligned base, so the one at S holds the bases up to S - 1.
    // Clipped parts are reverse complements from the other end, as a read running into inverted
    // sequence shows them. tmapq1 applies to the two points at the start; those at the far end
    // keep a mean quality of 60.
    return dataLine("chr1", S, 'R', at(S - 20, S - 1), reverseComplement(at(E - 9, E)), 4, tmapq1) +
           dataLine("chr1", S + cut, 'L', at(S + cut, S + cut + 19), reverseComplement(at(E + 1, E + 10)), 4, tmapq1) +
           dataLine("chr1", E + 1, 'L', at(E + 1, E + 20), reverseComplement(at(S + cut, S + cut + 9)), 4, 240) +
           dataLine("chr1", E + 1, 'R', at(E - 19, E), reverseComplement(at(S - 10, S - 1)), 4, 240);
  }
};

TEST_F(SVInversion, TightEndsAreCalledAndShortOnesOnlyConsumed) {
  writeEvidence(points(1000, 2999, 0) + points(4000, 4099, 0));
  std::string out = call({{"tumor_sample", "T"}, {"svtype", "INV,DEL,DUP"}});
  // The points at E + 1 = 3000 give END 3001 and a length of 2001. The second inversion would have
  // 4101 - 4000 = 101 bases, below the minimum of 150. Its points must not come back as a deletion
  // or duplication either, although those detectors are on.
  EXPECT_EQ(out, "chr1\t1000\t.\t" + at(1000, 1000) +
                     "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=2001;SOMATIC;CIEND=-100,100;"
                     "END=3001\tGT\t./.\n");
}

TEST_F(SVInversion, EndsFurtherApartPairOnlyWithinGaptolinit) {
  // 25 bases lost at the first junction: its two points lie 25 apart.
  writeEvidence(points(1000, 2999, 25));
  // The 'R' point is at 1000 and the 'L' point at 1025. A limit of 30 lets them pair, and the call
  // then starts at the 'L' point.
  std::string out = call({{"tumor_sample", "T"}, {"svtype", "INV"}, {"gaptolinit", "30"}});
  EXPECT_EQ(out.substr(0, 9), "chr1\t1025") << out;
  EXPECT_NE(out.find(";END=3001\t"), std::string::npos) << out;
  // Not paired at 20: the single 'R' point and the far end make the call instead.
  out = call({{"tumor_sample", "T"}, {"svtype", "INV"}});
  EXPECT_EQ(out.substr(0, 9), "chr1\t1000") << out;
}

TEST_F(SVInversion, UnreliableEndIsQueued) {
  writeEvidence(points(1000, 2999, 0, 8));
  // The two points at the start have a mean quality of 8 / 4 = 2, so syn_mode is needed to keep
  // them through loading.
  SVParams params{{"tumor_sample", "T"}, {"syn_mode", nullptr}, {"svtype", "INV"}};
  EXPECT_EQ(call(params), "");
  load(params);
  SVVcfWriter vcf(vcfPath);
  run.vcf = &vcf;
  runInversionPasses(run);
  ASSERT_EQ(run.IS.size(), 1u);
  const RealignCandidate& c = run.IS[0];
  // pos1 is the doubtful start and pos2 the reliable far end, E + 1 = 3000. The junction lies 20
  // bases into the sequence, after 980 to 999. Support adds up all four points, 4 * 4 = 16.
  EXPECT_EQ(c.pos1, 1000);
  EXPECT_EQ(c.pos2, 3000);
  EXPECT_EQ(c.direction, -1);
  EXPECT_EQ(c.junction1, 20);
  // The first end as the reference reads it, to be placed again by the aligner.
  EXPECT_EQ(c.seq, at(980, 1019));
  EXPECT_EQ(c.support, 16);
  EXPECT_EQ(run.junctions.size(), 2u);
}

TEST(SVDepth, WindowsAverageWhatTheFileHoldsOverTheFullLength) {
  testutil::TempDir dir;
  std::string name = dir.file("tumor");
  {
    // Each depth takes four bytes with the lowest first, written one by one so that the file does
    // not depend on the machine's byte order. The enclosing block closes the stream before the
    // file is read.
    std::ofstream f(name + "_chr1.bpu", std::ios::binary);
    for (uint32_t d = 1; d <= 10; ++d) {
      uint8_t b[4] = {static_cast<uint8_t>(d), 0, 0, 0};
      f.write(reinterpret_cast<char*>(b), 4);
    }
  }
  std::vector<DepthCache> caches(2);
  // The normal has no file, which counts as depth 0 and is not an error.
  std::vector<std::string> names{dir.file("normal"), name};
  // The ends may come in either order and the upper one is left out: 55 / 10 = 5.5.
  auto d = averageDepth(caches, names, 11, 1, "chr1", "chr1");  // positions 1..10
  EXPECT_EQ(d, (std::vector<float>{0.0f, 5.5f}));
  // The window of 50 bases to each side is cut off at 0. Positions beyond the file's end add
  // nothing to the sum but still count in the length.
  d = depthAround(caches, names, 8, "chr1");  // [0, 58): positions 1..10 over 58
  EXPECT_FLOAT_EQ(d[1], 55.0f / 58);
  // Two different contigs span no interval, so each sample gets -1. A second contig of "=" means
  // the same one: positions 3 and 4 average 3.5.
  EXPECT_EQ(averageDepth(caches, names, 1, 5, "chr1", "chr2"), (std::vector<float>{-1.0f, -1.0f}));
  EXPECT_EQ(averageDepth(caches, names, 3, 5, "chr1", "=")[1], 3.5f);
  closeDepthCaches(caches);
}

}  // namespace
