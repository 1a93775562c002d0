// The record of a read part: what a sharded run writes for its part, and which read inputs
// read together are refused as parts of one split that do not add up.
#include "readdata/readpartrecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/intervallist.h"
#include "testutil.h"

namespace {

// Contig order and lengths shape the expected texts below: an open-ended range is clipped at the
// length (chrA:401- becomes chrA:401-1000), a bare name covers the whole contig (chrB is
// chrB:1-500), and regions are listed in this order whatever order the shards were given in.
const std::vector<Contig> kContigs = {{"chrA", 0, 1000}, {"chrB", 0, 500}, {"chrC", 0, 300}};

// The parser is handed a writable buffer, hence the private copy of the const text. A parse
// failure is reported with the text but does not stop the test, so the map comes back either way.
IntervalMap mapOf(const std::string& text) {
  IntervalMap map;
  std::string copy = text;
  EXPECT_TRUE(parseIntervalMap(copy.data(), map)) << text;
  return map;
}

// Each row builds a record, compares scope and regions with literal texts, then writes the record
// as a line and parses it back, so that writer and parser are held to the same format.
TEST(ReadPartRecord, NamesThePartsRegionsWithinTheScopeOfItsRun) {
  const struct {
    const char* intervals;  // null: no --interval
    const char* shards;
    // False drops NO_COOR from scope and regions even when a shard names it. True adds it to the
    // scope of a run without intervals, but a run with intervals has it in scope when the
    // intervals themselves name it.
    bool unmapped;
    const char* scope;
    // The shards cut to the scope: intervals chrA:101-200 with shard chrA:1-150 leave
    // chrA:101-150. A shard wholly outside the intervals gives an empty text, which must still
    // survive the round trip below.
    const char* regions;
  } cases[] = {
      {nullptr, "chrA:1-400", true, "reference,NO_COOR", "chrA:1-400"},
      // Every --shard counts, merged, clipped to the contigs; NO_COOR last.
      {nullptr, "chrB,chrA:401-,NO_COOR,chrA:300-500", true, "reference,NO_COOR", "chrA:300-1000,chrB:1-500,NO_COOR"},
      {nullptr, "chrC,NO_COOR", false, "reference", "chrC:1-300"},
      {"chrA:101-200,chrB", "chrA:1-150,chrB:400-", true, "chrA:101-200,chrB:1-500", "chrA:101-150,chrB:400-500"},
      {"chrA:101-200,NO_COOR", "NO_COOR", true, "chrA:101-200,NO_COOR", "NO_COOR"},
      {"chrA:101-200", "chrC", true, "chrA:101-200", ""},
      // Intervals that cover every contig whole are the whole reference.
      {"chrC,chrB,chrA:1-500,chrA:501-1000", "chrC", true, "reference", "chrC:1-300"},
  };
  for (const auto& c : cases) {
    // With no intervals the map is a mere filler, since the next statement passes a null pointer
    // instead; null is what stands for a run over the whole reference.
    const IntervalMap intervals = mapOf(c.intervals ? c.intervals : "chrA");
    const readpartrecord::Record r = readpartrecord::make(kContigs, c.intervals ? &intervals : nullptr, mapOf(c.shards),
                                                          c.unmapped, {"in.bam"}, {"ReadWriter"});
    EXPECT_EQ(r.scope, c.scope) << c.shards;
    EXPECT_EQ(r.regions, c.regions) << c.shards;
    const std::string line = readpartrecord::line(r);
    EXPECT_TRUE(readpartrecord::isRecordLine(line)) << line;
    readpartrecord::Record back;
    // Fatal, unlike the checks around it: the comparisons that follow read the record this call
    // fills in.
    ASSERT_TRUE(readpartrecord::parseLine(line, &back)) << line;
    EXPECT_EQ(back.split, r.split);
    EXPECT_EQ(back.scope, r.scope);
    EXPECT_EQ(back.regions, r.regions);
  }

  // The split is the run's inputs and algorithms, not its shards.
  auto split = [&](const std::vector<std::string>& inputs, const std::vector<std::string>& algos, const char* shard) {
    return readpartrecord::make(kContigs, nullptr, mapOf(shard), true, inputs, algos).split;
  };
  EXPECT_EQ(split({"t.bam"}, {"Dedup"}, "chrA"), split({"t.bam"}, {"Dedup"}, "chrB"));
  EXPECT_NE(split({"t.bam"}, {"Dedup"}, "chrA"), split({"n.bam"}, {"Dedup"}, "chrA"));
  EXPECT_NE(split({"t.bam"}, {"Dedup"}, "chrA"), split({"t.bam"}, {"ReadWriter"}, "chrA"));

  // One file however its path is written (relative, absolute, through "..", a link) is one
  // split; a path that cannot be resolved is taken as written.
  testutil::TempDir dir;
  // The sub directory has to exist for the sub/../t.bam case to resolve, and the link target is
  // relative to the link's own directory. The path cases mean nothing without this layout, so a
  // failure ends the test.
  ASSERT_EQ(testutil::run("mkdir " + dir.file("sub") + " && touch " + dir.file("t.bam") + " && ln -s t.bam " +
                          dir.file("link.bam")).status, 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The bare name has to be turned into a split while the temporary directory is the working
  // directory. That directory belongs to the whole process, so it is put back before anything else
  // runs.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string relative = split({"t.bam"}, {"Dedup"}, "chrA");
  ASSERT_EQ(chdir(cwd), 0);
  const struct {
    std::string a, b;
    // The false rows include paths that cannot be resolved: gone does not exist, so gone/../x.bam
    // is not folded into x.bam and the two spellings stay different splits.
    bool same;
  } paths[] = {
      {dir.file("t.bam"), "t.bam", true},  // against the relative name above
      {dir.file("t.bam"), dir.file("sub/../t.bam"), true},
      {dir.file("t.bam"), dir.file("link.bam"), true},
      {dir.file("t.bam"), dir.file("sub/t.bam"), false},
      {dir.file("gone/../x.bam"), dir.file("x.bam"), false},
  };
  for (const auto& c : paths) {
    const std::string a = split({c.a}, {"Dedup"}, "chrA");
    // The bare name uses the value computed inside the temporary directory; computing it here
    // would resolve it against the restored working directory, where it is another path.
    const std::string b = c.b == "t.bam" ? relative : split({c.b}, {"Dedup"}, "chrA");
    EXPECT_EQ(a == b, c.same) << c.a << " | " << c.b;
  }

  // A long scope is kept as its digest.
  std::string many;
  // Two bases in every five, chrA:1-2, chrA:6-7 and so on to chrA:996-997. The three-base gaps
  // keep the 200 pieces from merging into a short scope, and the last one still fits in chrA's
  // 1000 bases.
  for (int k = 0; k < 200; ++k) many += "chrA:" + std::to_string(k * 5 + 1) + "-" + std::to_string(k * 5 + 2) + ",";
  const IntervalMap intervals = mapOf(many);
  const std::string scope = readpartrecord::make(kContigs, &intervals, mapOf("chrA"), true, {"in.bam"}, {"ReadWriter"}).scope;
  EXPECT_EQ(scope.rfind("md5:", 0), 0u) << scope;
  // Four characters for the md5: prefix and 32 hexadecimal digits of the digest.
  EXPECT_EQ(scope.size(), 36u);
}

TEST(ReadPartRecord, RefusesMalformedRecordLines) {
  readpartrecord::Record r;
  // In turn: no regions field, fields out of order, a blank inside the regions, an empty split, no
  // blank after the prefix. Empty regions are not what is refused here, as a part outside its
  // intervals writes them. Each line still counts as a record line, so that a damaged record can
  // be told from an absent one.
  for (const char* bad : {"@CO\tdriver-part: split=ab; scope=reference", "@CO\tdriver-part: scope=reference; split=ab; regions=",
                          "@CO\tdriver-part: split=ab; scope=reference; regions=chrA:1-5 x",
                          "@CO\tdriver-part: split=; scope=reference; regions=", "@CO\tdriver-part:split=ab; scope=r; regions="}) {
    EXPECT_TRUE(readpartrecord::isRecordLine(bad)) << bad;
    EXPECT_FALSE(readpartrecord::parseLine(bad, &r)) << bad;
  }
  // The colon belongs to the prefix, so a comment that merely starts with similar letters is not
  // taken for a record.
  EXPECT_FALSE(readpartrecord::isRecordLine("@CO\tdriver-partial results"));
  EXPECT_FALSE(readpartrecord::isRecordLine("@CO\tsplit=ab; scope=reference; regions="));
}

// Goes through the real writer, so hand-made records follow its format; the aggregate is filled in
// the order split, scope, regions.
std::string record(const char* split, const char* scope, const char* regions) {
  return readpartrecord::line(readpartrecord::Record{split, scope, regions});
}

// Runs checkInputs over made-up inputs in0, in1 and so on, the names the expected messages quote.
// A null error means the inputs must be accepted; otherwise the exception text must contain it.
void expectChecked(const std::vector<std::vector<std::string>>& coLines, const std::vector<std::vector<std::string>>& pgLines,
                   const char* error, const std::string& what) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::max(coLines.size(), pgLines.size()); ++i) paths.push_back("in" + std::to_string(i));
  std::vector<std::vector<std::string>> co = coLines, pg = pgLines;
  // Callers may pass an empty list for the kind of header line they do not test; the shorter list
  // is padded with inputs that have no such lines, so all three lists have one entry per path.
  co.resize(paths.size());
  pg.resize(paths.size());
  if (!error) {
    EXPECT_NO_THROW(readpartrecord::checkInputs(paths, co, pg, kContigs)) << what;
    return;
  }
  // Another exception type is not caught here and fails the test by escaping it, so a refusal has
  // to be an invalid_argument.
  try {
    readpartrecord::checkInputs(paths, co, pg, kContigs);
    ADD_FAILURE() << "taken: " << what;
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(strstr(e.what(), error), nullptr) << what << ": " << e.what();
  }
}

TEST(ReadPartRecord, PartsOfOneSplitMustAddUpToItsScope) {
  const std::string ref = "reference,NO_COOR";
  // p1, p2 and p3 tile the scope exactly: chrA in two pieces, chrB and chrC whole, then NO_COOR.
  // The cases below remove, repeat or stretch one of them.
  const std::string p1 = record("s1", ref.c_str(), "chrA:1-400");
  const std::string p2 = record("s1", ref.c_str(), "chrA:401-1000,chrB:1-500");
  const std::string p3 = record("s1", ref.c_str(), "chrC:1-300,NO_COOR");
  const std::string p3NoCoor = record("s1", ref.c_str(), "chrC:1-300");
  // Same region as p1 under another split, so the pair is neither an overlap nor an incomplete
  // split.
  const std::string normal = record("s2", ref.c_str(), "chrA:1-400");
  const std::string iv1 = record("s3", "chrA:101-200,chrC:1-300", "chrA:101-150");
  const std::string iv2 = record("s3", "chrA:101-200,chrC:1-300", "chrA:151-200,chrC:1-300");
  // One base short of iv2, which must be reported as the single-base gap chrC:300-300.
  const std::string iv2Short = record("s3", "chrA:101-200,chrC:1-300", "chrA:151-200,chrC:1-299");
  const std::string otherScope = record("s1", "chrA:1-1000,NO_COOR", "chrA:401-1000,NO_COOR");
  const struct {
    const char* what;
    std::vector<std::string> records;  // the one @CO line of each input, "" for none
    // Where parts both overlap and leave a gap, the overlap is the expected text: chrA:1-900
    // beside chrA:100-120,chrA:950-960 also leaves chrA:901-949 uncovered, yet chrA:100-120 is
    // reported.
    const char* error;                 // part of the message; null: taken
  } cases[] = {
      {"the whole split", {p1, p2, p3}, nullptr},
      {"in any order", {p3, p1, p2}, nullptr},
      {"one part alone is an ordinary input", {p1}, nullptr},
      {"tumour and normal parts of one region", {p1, normal}, nullptr},
      {"a part and a file without record", {p1, ""}, nullptr},
      {"a split over intervals", {iv1, iv2}, nullptr},
      {"the middle part missing", {p1, p3},
       "Input files in0 and in1 are parts of one --shard split, but chrA:401-1000 is covered by no part: a part of the "
       "split is missing (the parts cover chrA:1-400,chrC:1-300,NO_COOR)"},
      {"a whole contig missing", {p1, p2}, "but chrC:1-300 is covered by no part"},
      {"the unmapped reads missing", {p1, p2, p3NoCoor}, "but NO_COOR (the unmapped reads) is covered by no part"},
      {"the end of an interval missing", {iv1, iv2Short}, "but chrC:300-300 is covered by no part"},
      {"NO_COOR in two parts", {p1, p2, p3, record("s1", ref.c_str(), "NO_COOR")},
       "Input files in2 and in3 are parts of one --shard split that overlap at NO_COOR"},
      {"NO_COOR only in two parts", {p1, record("s1", ref.c_str(), "chrA:401-1000,chrB:1-500,NO_COOR"), p3},
       "Input files in1 and in2 are parts of one --shard split that overlap at NO_COOR; their reads would be counted twice"},
      {"a part given twice", {p1, p2, p3, p2}, "overlap at chrA:401-1000"},
      {"an overlap across parts", {record("s1", ref.c_str(), "chrA:1-500,chrB:1-10"), p2, p3},
       "Input files in0 and in1 are parts of one --shard split that overlap at chrA:401-500"},
      {"an overlap past a shorter piece", {record("s1", ref.c_str(), "chrA:1-900"), record("s1", ref.c_str(), "chrA:100-120,chrA:950-960")},
       "overlap at chrA:100-120"},
      {"different scopes", {p1, otherScope},
       "Input files in0 and in1 are parts of one --shard split made over different scopes (reference,NO_COOR and "
       "chrA:1-1000,NO_COOR)"},
      {"a malformed record", {p1, "@CO\tdriver-part: split=s1"}, "Input file in1 has a malformed part record"},
      {"regions of another dictionary", {p1, record("s1", ref.c_str(), "chrZ:1-5")}, "Input file in1 has a malformed part record"},
      {"two records in one file", {p1, p2 + "\n" + p3}, "Input file in1 has more than one part record"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> co;
    for (const std::string& text : c.records) {
      co.emplace_back();
      // Cuts the text at newlines, so one input can carry two records. An empty text skips the
      // loop and leaves an input with no lines; for the last line the missing newline is clamped
      // to the text's end, and stepping past it ends the loop.
      for (size_t from = 0; from < text.size();) {
        const size_t nl = std::min(text.find('\n', from), text.size());
        co.back().push_back(text.substr(from, nl - from));
        from = nl + 1;
      }
    }
    expectChecked(co, {}, c.error, c.what);
  }

  // A long scope known by its digest: the parts must cover exactly what it digests.
  std::string many;
  for (int k = 0; k < 200; ++k) many += "chrA:" + std::to_string(k * 5 + 1) + "-" + std::to_string(k * 5 + 2) + ",";
  const IntervalMap intervals = mapOf(many);
  // Intervals, input and algorithm are fixed, so all parts made here share one split and one
  // digest and differ in their regions alone.
  auto part = [&](const char* shard) {
    return readpartrecord::line(readpartrecord::make(kContigs, &intervals, mapOf(shard), true, {"in.bam"}, {"ReadWriter"}));
  };
  expectChecked({{part("chrA:1-500")}, {part("chrA:501-1000")}}, {}, nullptr, "digest, whole");
  // Starting at 601 loses the intervals from chrA:501-502 to chrA:596-597. The scope is known by
  // its digest alone, so the expected message names no missing region.
  expectChecked({{part("chrA:1-500")}, {part("chrA:601-1000")}}, {}, "they do not cover the --interval regions of their split",
                "digest, a part missing");
}

TEST(ReadPartRecord, PartsWithoutRecordMustNotOverlapByTheirCommandLines) {
  // Builds a program line whose CL field holds the command, from which the shards of a part
  // without a record are taken.
  auto pg = [](const std::string& algo, const std::string& command) {
    return "@PG\tID:korvalin-" + algo + "\tVN:1\tCL:driver -r ref.fa " + command;
  };
  const std::string p1 = pg("Dedup", "-i in.bam -t 8 --shard chrA:1-400 --algo Dedup --metrics m1 p1.bam");
  const std::string p2 = pg("Dedup", "-i in.bam -t 4 --shard chrA:401-1000,chrB --algo Dedup --metrics m2 p2.bam");
  // Overlaps p2 at chrA:401-500 although thread count, metrics file and output differ; those
  // options must not make it a different split.
  const std::string wide = pg("Dedup", "-i in.bam -t 8 --shard chrA:1-500 --algo Dedup --metrics m3 w.bam");
  const std::string normal = pg("Dedup", "-i normal.bam -t 8 --shard chrA:1-400 --algo Dedup --metrics m4 n.bam");
  const std::string copy = pg("ReadWriter", "-i in.bam --algo ReadWriter c.bam");
  // Every --shard of the command counts, however it is written.
  const std::string two = pg("Dedup", "-i in.bam --shard chrC --shard chrB:1-10 --algo Dedup --metrics m5 t.bam");
  // The equals-sign form, with a lone position: chrC:300 means chrC:300-300, which lies inside the
  // whole chrC of the command above.
  const std::string equals = pg("Dedup", "-i in.bam --shard=chrC:300 --algo Dedup --metrics m6 e.bam");
  const std::string noCoor1 = pg("Dedup", "-i in.bam --shard chrC,NO_COOR --algo Dedup --metrics m7 u1.bam");
  const std::string noCoor2 = pg("Dedup", "-i in.bam --shard NO_COOR --algo Dedup --metrics m8 u2.bam");
  // Names NO_COOR but also skips the unmapped reads, so it does not clash with noCoor1, which does
  // hold them.
  const std::string skipped = pg("Dedup", "-i in.bam --skip_no_coor --shard chrA:1-5,NO_COOR --algo Dedup --metrics m9 s.bam");
  const struct {
    std::vector<std::string> pgLines;  // the one @PG line of each input, "" for none
    // Gaps are not refused here: p1 and p2 are accepted although neither covers chrC.
    const char* error;                 // part of the message; null: taken
  } cases[] = {
      {{p1, p2}, nullptr},
      {{p1, normal}, nullptr},  // the same regions of other inputs: a tumour / normal pair
      {{p1, copy}, nullptr},
      {{p1, ""}, nullptr},
      {{p1, two}, nullptr},
      {{noCoor1, skipped}, nullptr},
      {{wide, p2}, "Input files in0 and in1 are parts of one --shard split that overlap at chrA:401-500"},
      {{p1, p1}, "Input files in0 and in1 are parts of one --shard split that overlap at chrA:1-400"},
      {{p2, two}, "Input files in0 and in1 are parts of one --shard split that overlap at chrB:1-10"},
      {{two, equals}, "Input files in0 and in1 are parts of one --shard split that overlap at chrC:300-300"},
      {{noCoor1, noCoor2}, "Input files in0 and in1 are parts of one --shard split that overlap at NO_COOR"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : c.pgLines) {
      // An empty text becomes an input without program lines, not one with a blank line.
      lines.push_back(line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
    }
    expectChecked({}, lines, c.error, c.pgLines[0] + " / " + c.pgLines[1]);
  }
  // A part with a record against one without: their command lines decide.
  expectChecked({{record("s1", "reference", "chrA:1-500")}, {}}, {{wide}, {p2}}, "overlap at chrA:401-500", "mixed");

  // One file under two names is given twice.
  const std::string bam = std::string(KORV_TEST_DATA) + "/sample.bam";
  // Neither input has a record or program line, so the refusal can rest on nothing but both paths
  // leading to the same file.
  EXPECT_THROW(readpartrecord::checkInputs({bam, std::string(KORV_TEST_DATA) + "/../data/sample.bam"}, {{}, {}}, {{}, {}},
                                           kContigs),
               std::invalid_argument);
}

}  // namespace
