#include "readdata/intervallist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t kOpen = kIntervalOpenEnd;

// A file with the given content that lives as long as the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string pattern = ::testing::TempDir() + "intervals_XXXXXX";
    int fd = mkstemp(&pattern[0]);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The entries of a list as comparable tuples, contig by contig in index order.
using Row = std::tuple<std::string, uint32_t, uint32_t, int, std::string>;
std::vector<Row> rows(const IntervalList& list) {
  std::vector<Row> out;
  for (const auto& entries : list.targets) {
    for (const IntervalEntry& e : entries) {
      out.emplace_back(e.contig, e.start, e.end, e.strand, e.name);
    }
  }
  return out;
}

// Every entry and header contig must point at the list's own copy of its name.
void expectNamesOwnedByList(const IntervalList& list) {
  for (const auto& entries : list.targets) {
    for (const IntervalEntry& e : entries) {
      auto it = list.contigIndex.find(e.contig);
      ASSERT_NE(it, list.contigIndex.end()) << e.contig;
      EXPECT_EQ(e.contig, it->first.c_str());
      EXPECT_EQ(&entries, &list.targets[static_cast<size_t>(it->second)]);
    }
  }
  for (const Contig& c : list.headerContigs) {
    auto it = list.contigIndex.find(c.name);
    ASSERT_NE(it, list.contigIndex.end()) << c.name;
    EXPECT_EQ(c.name, it->first.c_str());
  }
}

// Loads `content` and returns what the loader printed; `ok` receives load's result.
std::string loadText(IntervalList& list, const std::string& content, bool* ok,
                     std::string* path = nullptr) {
  TempFile file(content);
  if (path) *path = file.path();
  testing::internal::CaptureStderr();
  *ok = list.load(file.path());
  return testing::internal::GetCapturedStderr();
}

TEST(RegionString, EveryFormParsesOrFails) {
  struct Case {
    const char* text;
    bool ok;
    const char* contig;
    uint32_t start, end;
  } cases[] = {
      {"chr1", true, "chr1", 0, kOpen},
      {"chr1:", true, "chr1", 0, kOpen},
      {"chr1:1000", true, "chr1", 999, 1000},
      {"chr1:1000-", true, "chr1", 999, kOpen},
      {"chr1:1000+", true, "chr1", 999, kOpen},
      {"chr1:1000-2000", true, "chr1", 999, 2000},
      {"chr1:1000+50", true, "chr1", 999, 1049},
      {"chr1:10-9", true, "chr1", 9, 9},  // empty, dropped by the merges
      {"chr1:10+0", true, "chr1", 9, 9},
      {"chr1:4294967295", true, "chr1", 4294967294u, 4294967295u},
      {"NO_COOR", true, "NO_COOR", 0, kOpen},
      {"NO_COOR:", true, "NO_COOR", 0, kOpen},
      {"NO_COOR:5-10", true, "NO_COOR", 0, kOpen},
      {"NO_COOR:junk", true, "NO_COOR", 0, kOpen},
      {"", true, "", 0, kOpen},
      {"chr1:0-10", false, nullptr, 0, 0},
      {"chr1:0", false, nullptr, 0, 0},
      {"chr1:abc", false, nullptr, 0, 0},
      {"chr1:10x20", false, nullptr, 0, 0},
      {"chr1:10-8", false, nullptr, 0, 0},
      // Blanks are no part of a region: "chr1: 1-1000" is a typo, not a region.
      {"chr1:1000 -2000", false, nullptr, 0, 0},
      {"chr1: 1000- 2000", false, nullptr, 0, 0},
      {"chr1: 1-1000", false, nullptr, 0, 0},
      {"chr1: \t", false, nullptr, 0, 0},
      {"chr1:1,000-2,000", false, nullptr, 0, 0},  // no thousands separators
      // A name holding ':' cannot be written: the first ':' ends it.
      {"HLA-A*01:01:1-100", false, nullptr, 0, 0},
      // Malformed numbers are refused rather than wrapped into other positions.
      {"chr1:-5", false, nullptr, 0, 0},
      {"chr1:10--5", false, nullptr, 0, 0},
      {"chr1:4294967296", false, nullptr, 0, 0},
      {"chr1:4294967297-4294967298", false, nullptr, 0, 0},
      {"chr1:1-99999999999", false, nullptr, 0, 0},
      {"chr1:10+4294967290", false, nullptr, 0, 0},
      // The whole text must be the region: trailing text, a signed position or coordinates
      // without a contig are refused, never read as another region.
      {"chr1:1000-2000xyz", false, nullptr, 0, 0},
      {"chr1:1000-2000x", false, nullptr, 0, 0},
      {"chr1:1000-abc", false, nullptr, 0, 0},
      {"chr1:1000-2000 ", false, nullptr, 0, 0},
      {"chr1:1-1000\n@CO\tx", false, nullptr, 0, 0},
      {"chr1:1000+5x", false, nullptr, 0, 0},
      {"chr1:1000-+2000", false, nullptr, 0, 0},
      {"chr1:+5", false, nullptr, 0, 0},
      {":5-10", false, nullptr, 0, 0},
      {":", false, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    Interval iv{nullptr, 123, 456};
    int got = parseInterval(&iv, &text[0]);
    ASSERT_EQ(got, c.ok ? 1 : 0) << c.text;
    if (!c.ok) {
      EXPECT_EQ(text, c.text) << "a failed parse must leave the text alone";
      continue;
    }
    EXPECT_EQ(iv.contig, text.c_str()) << c.text;
    EXPECT_STREQ(iv.contig, c.contig) << c.text;
    EXPECT_EQ(iv.start, c.start) << c.text;
    EXPECT_EQ(iv.end, c.end) << c.text;
  }
}

TEST(IntervalListParse, AddsCommaSeparatedPiecesAndStopsAtTheFirstBadOne) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<Row> rows;
    const char* err;
  } cases[] = {
      {"chr1:100-200,,chr2", true, {{"chr1", 99, 200, 0, ""}, {"chr2", 0, kOpen, 0, ""}}, ""},
      {"chr2:5,chr1:1-3,chr2:7-9",
       true,
       {{"chr2", 4, 5, 0, ""}, {"chr2", 6, 9, 0, ""}, {"chr1", 0, 3, 0, ""}},
       ""},
      {"", true, {}, ""},
      // Commas always separate pieces, even inside what looks like a number.
      {"chr1:1,000-2,000",
       true,
       {{"chr1", 0, 1, 0, ""}, {"000-2", 0, kOpen, 0, ""}, {"000", 0, kOpen, 0, ""}},
       ""},
      {"chr1:1-5,chr2:abc,chr3",
       false,
       {{"chr1", 0, 5, 0, ""}},
       "Failed to parse interval string chr2:abc\n"},
  };
  for (const Case& c : cases) {
    IntervalList list;
    const std::string before = c.text;
    testing::internal::CaptureStderr();
    bool ok = list.parse(before.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(before, c.text);
    EXPECT_EQ(rows(list), c.rows) << c.text;
    EXPECT_EQ(list.kind, IntervalList::kRegions);
    EXPECT_EQ(list.count, 0u);
    expectNamesOwnedByList(list);
  }
}

TEST(IntervalListPad, WidensAndNarrowsWithoutWrapping) {
  struct Case {
    int padding;
    uint32_t start, end;
    uint32_t wantStart, wantEnd;
  } cases[] = {
      {100, 50, 500, 0, 600},
      {100, 150, 500, 50, 600},
      {100, 999, kOpen, 899, kOpen},  // an open end stays open
      {100, 0, kOpen - 50, 0, kOpen},
      {-100, 50, 150, 150, 50},  // inverted, left for the merge to drop
      {-100, 50, 80, 150, 0},
      {100, 9, 9, 9, 9},    // empty entries are left alone
      {100, 20, 10, 20, 10},  // so are inverted ones
      {0, 5, 10, 5, 10},
      // Narrowing near the top of the range saturates instead of wrapping round to a small
      // start and a huge interval.
      {-1000, 4294967000u, kOpen, kOpen, kOpen - 1000},
      {INT_MIN, 10, 20, 2147483658u, 0},
      {INT_MAX, 10, 20, 0, 2147483667u},
      {INT_MAX, 10, kOpen - 5, 0, kOpen},
  };
  for (const Case& c : cases) {
    IntervalList list;
    ASSERT_TRUE(list.parse("chr1"));
    list.targets[0][0].start = c.start;
    list.targets[0][0].end = c.end;
    list.pad(c.padding);
    EXPECT_EQ(list.targets[0][0].start, c.wantStart) << c.padding << " " << c.start;
    EXPECT_EQ(list.targets[0][0].end, c.wantEnd) << c.padding << " " << c.start;
  }
}

TEST(IntervalListMerge, SortsMergesAndJoinsNames) {
  struct In {
    uint32_t start, end;
    int strand;
    const char* name;
  };
  struct Case {
    std::vector<In> in;
    std::vector<Row> want;
  } cases[] = {
      // Touching entries merge; an empty name adds no separator.
      {{{0, 10, 0, "a"}, {10, 20, 0, ""}, {15, 30, 0, "c"}}, {{"chr1", 0, 30, 0, "a|c"}}},
      // Unsorted input; a gap keeps entries apart; the first kept entry keeps its strand.
      {{{40, 50, 0, "x"}, {5, 10, 1, "y"}, {8, 12, 0, "z"}},
       {{"chr1", 5, 12, 1, "y|z"}, {"chr1", 40, 50, 0, "x"}}},
      // Empty and inverted entries vanish, also when they would bridge a gap.
      {{{0, 10, 0, "a"}, {10, 10, 0, "e"}, {30, 11, 0, "i"}, {11, 20, 0, "b"}},
       {{"chr1", 0, 10, 0, "a"}, {"chr1", 11, 20, 0, "b"}}},
      // Equal coordinates join in input order; a contained entry joins without growing.
      {{{5, 9, 0, "p"}, {0, 20, 1, "outer"}, {5, 9, 0, "q"}}, {{"chr1", 0, 20, 1, "outer|p|q"}}},
      {{{7, 7, 0, "e"}}, {}},
  };
  for (const Case& c : cases) {
    IntervalList list;
    ASSERT_TRUE(list.parse("chr2:1-5,chr1"));
    list.targets[1].clear();
    for (const In& in : c.in) {
      IntervalEntry e;
      e.contig = list.targets[0][0].contig;
      e.start = in.start;
      e.end = in.end;
      e.strand = static_cast<uint8_t>(in.strand);
      e.name = in.name;
      list.targets[1].push_back(e);
    }
    list.sortAndMerge();
    std::vector<Row> want = c.want;
    for (Row& r : want) std::get<0>(r) = "chr2";
    std::vector<Row> got;
    for (const IntervalEntry& e : list.targets[1]) {
      got.emplace_back(e.contig, e.start, e.end, e.strand, e.name);
    }
    EXPECT_EQ(got, want);
    // The other contig is untouched.
    ASSERT_EQ(list.targets[0].size(), 1u);
    EXPECT_EQ(list.targets[0][0].end, 5u);
  }
}

std::vector<std::tuple<std::string, uint32_t, uint32_t>> flatten(const IntervalMap& map) {
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> out;
  for (const auto& [name, intervals] : map) {
    for (const Interval& iv : intervals) {
      EXPECT_EQ(iv.contig, name.c_str()) << "intervals must point at their map key";
      out.emplace_back(iv.contig, iv.start, iv.end);
    }
  }
  return out;
}

TEST(IntervalMapOps, ParseMergeAndConvert) {
  IntervalMap map;
  EXPECT_TRUE(parseIntervalMap(nullptr, map));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(mergeIntervalMap(map), 0u);

  std::string text = "chr2:100-200,chr1:5-10,,chr1:8-20,chr1:21-30,chr1:40-39,chr3:7-6";
  ASSERT_TRUE(parseIntervalMap(&text[0], map));
  EXPECT_EQ(text.substr(0, 5), std::string("chr2\0", 5)) << "the text is cut in place";
  EXPECT_EQ(mergeIntervalMap(map), 2u);
  using T = std::tuple<std::string, uint32_t, uint32_t>;
  EXPECT_EQ(flatten(map), (std::vector<T>{T{"chr1", 4, 30}, T{"chr2", 99, 200}}));
  // chr3 held only an empty interval: its vector stays, empty, until the next merge.
  ASSERT_EQ(map.count("chr3"), 1u);
  EXPECT_TRUE(map["chr3"].empty());
  EXPECT_EQ(mergeIntervalMap(map), 2u);
  EXPECT_EQ(map.count("chr3"), 0u);

  // A list appends to the vectors the map already has.
  IntervalList list;
  ASSERT_TRUE(list.parse("chr2:150-300,chrM"));
  list.toIntervalMap(map);
  EXPECT_EQ(flatten(map), (std::vector<T>{T{"chr1", 4, 30}, T{"chr2", 99, 200},
                                          T{"chr2", 149, 300}, T{"chrM", 0, kOpen}}));
  EXPECT_EQ(mergeIntervalMap(map), 3u);

  // A bad piece is reported; earlier pieces stay.
  std::string bad = "chr5:1-2,chr5:x";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parseIntervalMap(&bad[0], map));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr5:x\n");
  ASSERT_EQ(map.count("chr5"), 1u);
  EXPECT_EQ(map["chr5"].size(), 1u);
}

const char kPicardHeader[] =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:1000\tM5:abc\n"
    "# a comment among the header lines\n"
    "@SQ\tSN:chr2\tLN:2000\n"
    "@SQ\tSN:chr3\tLN:3000\n";

TEST(IntervalListContigs, HeaderChecksAgainstReferenceAndReads) {
  IntervalList picard;
  bool ok = false;
  std::string path;
  EXPECT_EQ(loadText(picard, kPicardHeader, &ok, &path), "");
  ASSERT_TRUE(ok);
  ASSERT_EQ(picard.headerContigs.size(), 3u);

  // Each names the list's file and the other side, the first contig that differs, and the fix.
  const std::string header = "interval list header and ref contigs have different ";
  const std::string other = ": the header of " + path + " is of another reference than r.fa";
  const std::string remake = "; give an interval list made for r.fa, or, if its intervals lie on the contigs of r.fa, "
                             "give it that header: `(samtools dict r.fa; grep -v '^@' " + path +
                             ") > FIXED.interval_list`\n";
  const std::string reads = ": the header of " + path + " is of another reference than x.bam; give an interval list "
                            "made for the reference the reads were aligned to\n";
  struct Case {
    std::vector<Contig> contigs;
    int fromReads;
    std::string err;
  } cases[] = {
      {{{"chr1", 0, 1000}, {"chr2", 0, 2000}, {"chr3", 0, 3000}}, 0, ""},
      {{{"chr1", 0, 1000}, {"chr2", 0, 2000}},
       0,
       header + "number of contigs, 3 vs 2" + other + ": its contig #3, chr3, is not in r.fa" + remake},
      {{{"chr1", 0, 1000}, {"chr2", 0, 2000}, {"chr3", 0, 3000}, {"chr4", 0, 10}},
       0,
       header + "number of contigs, 3 vs 4" + other + ": r.fa's contig #4, chr4, is not in it" + remake},
      {{{"chr1", 0, 1000}, {"chr3", 0, 3000}}, 0,
       header + "number of contigs, 3 vs 2" + other + ": its contig #2 is chr2 of 2000 bases, r.fa's chr3 of 3000" +
           remake},
      {{{"chr1", 0, 1000}, {"chr3", 0, 3000}, {"chr2", 0, 2000}},
       0,
       header + "contig name for contig 1, chr2 vs chr3" + other + remake},
      {{{"chr1", 0, 1000}, {"chr2", 0, 2001}, {"chr3", 0, 3000}},
       0,
       header + "length for contig chr2, 2000 vs 2001" + other + remake},
      {{{"chr1", 0, 1000}, {"chr3", 0, 3000}}, 1, ""},
      {{}, 1, ""},
      {{{"chr3", 0, 3000}, {"chr1", 0, 1000}},
       1,
       "Contig chr1 in bam files is out of order compared to interval list file header" + reads},
      {{{"chr1", 0, 1000}, {"chrX", 0, 10}}, 1, "Contig chrX in bam files is not in interval list file header" + reads},
      {{{"chr2", 0, 1999}},
       1,
       "Contig chr2 in bam file has different size then in the interval list file header (2000 bases, the reads 1999)" +
           reads},
  };
  IntervalList regions;
  ASSERT_TRUE(regions.parse("chrZ:1-10"));
  for (const Case& c : cases) {
    const std::string source = c.fromReads ? "x.bam" : "r.fa";
    testing::internal::CaptureStderr();
    bool passed = picard.checkContigs(c.contigs, c.fromReads, source);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(passed, c.err.empty()) << c.err;
    // Without header contigs every check passes.
    EXPECT_TRUE(regions.checkContigs(c.contigs, c.fromReads, source));
  }
  EXPECT_EQ(&picard.getTargets(), &picard.targets);
  EXPECT_THROW(
      {
        try {
          regions.getTargets();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Interval list has no target information");
          throw;
        }
      },
      std::runtime_error);
}

TEST(IntervalFile, FormatIsToldByContent) {
  struct Case {
    const char* content;
    int kind;
    std::vector<Row> rows;
    const char* err;
  } cases[] = {
      {"", IntervalList::kRegions, {}, ""},
      {"# only a comment\n", IntervalList::kRegions, {}, ""},
      {"# regions\nchr1:100-200\n\nchr2\nNO_COOR\n",
       IntervalList::kRegions,
       {{"chr1", 99, 200, 0, ""}, {"chr2", 0, kOpen, 0, ""}, {"NO_COOR", 0, kOpen, 0, ""}},
       ""},
      // Both line ends go: a bare name must not keep a carriage return.
      {"chr1:100-200\r\nchr2\r\n",
       IntervalList::kRegions,
       {{"chr1", 99, 200, 0, ""}, {"chr2", 0, kOpen, 0, ""}},
       ""},
      {"chr1\t0\t100\n", IntervalList::kBed, {{"chr1", 0, 100, 0, ""}}, ""},
      {"track name=x\nchr1\t5\t10\textra\tcols\n", IntervalList::kBed, {{"chr1", 5, 10, 0, ""}},
       ""},
      // A column header before the first interval and blank lines are skipped.
      {"browser position chr1\nchrom\tstart\tend\nchr2\t30\t40\n\nchr1\t7\t9\r\n",
       IntervalList::kBed,
       {{"chr2", 30, 40, 0, ""}, {"chr1", 7, 9, 0, ""}},
       ""},
      // Only a track line: a BED file without intervals (the driver refuses the empty set).
      {"track name=x\n", IntervalList::kBed, {}, ""},
      // A Picard-style list without its @HD line is taken for BED by its first tab.
      {"@SQ\tSN:chr1\tLN:100\nchr1\t1\t10\t+\tt\n",
       IntervalList::kBed,
       {{"chr1", 1, 10, 0, ""}},
       ""},
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\nchr1\t1\t100\t+\tt1\n",
       IntervalList::kPicard,
       {{"chr1", 0, 100, 0, "t1"}},
       ""},
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n",
       IntervalList::kPicard,
       {},
       ""},
      // Past the header length: a warning, and the entry is kept.
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\nchr1\t50\t101\t-\tt\n",
       IntervalList::kPicard,
       {{"chr1", 49, 101, 1, "t"}},
       "Warning: target out of bound at line 3\n"},
  };
  for (const Case& c : cases) {
    IntervalList list;
    bool ok = false;
    EXPECT_EQ(loadText(list, c.content, &ok), c.err) << c.content;
    EXPECT_TRUE(ok) << c.content;
    EXPECT_EQ(list.kind, c.kind) << c.content;
    EXPECT_EQ(rows(list), c.rows) << c.content;
    EXPECT_EQ(list.count, c.rows.size()) << c.content;
    expectNamesOwnedByList(list);
  }
}

TEST(IntervalFile, BedAndPicardListOfTheSameTargetsAgree) {
  const std::string bed =
      "track name=targets\n"
      "chr2\t99\t200\tt3\n"
      "chr1\t0\t100\tt1\n"
      "chr1\t150\t175\tt2\n"
      "chr1\t160\t160\tempty\n";
  const std::string picard = std::string(kPicardHeader) +
                             "chr2\t100\t200\t+\tt3\n"
                             "chr1\t1\t100\t+\tt1\n"
                             "chr1\t151\t175\t-\tt2\n"
                             "chr1\t161\t160\t+\tempty\n";
  IntervalList fromBed, fromPicard;
  bool ok1 = false, ok2 = false;
  EXPECT_EQ(loadText(fromBed, bed, &ok1), "");
  EXPECT_EQ(loadText(fromPicard, picard, &ok2), "");
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_EQ(fromBed.kind, IntervalList::kBed);
  EXPECT_EQ(fromPicard.kind, IntervalList::kPicard);
  EXPECT_EQ(fromBed.count, 4u);
  EXPECT_EQ(fromPicard.count, 4u);

  // Same intervals per contig; only the Picard list carries strands and names.
  auto coords = [](const IntervalList& l, const char* contig) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const IntervalEntry& e : l.targets[static_cast<size_t>(l.contigIndex.at(contig))]) {
      out.emplace_back(e.start, e.end);
    }
    return out;
  };
  for (const char* contig : {"chr1", "chr2"}) {
    EXPECT_EQ(coords(fromBed, contig), coords(fromPicard, contig)) << contig;
  }
  EXPECT_TRUE(coords(fromPicard, "chr3").empty());
  EXPECT_EQ(fromPicard.targets[0][1].strand, 1);
  EXPECT_EQ(fromPicard.targets[0][1].name, "t2");
  EXPECT_EQ(fromBed.targets[0][0].name, "");

  // Through the driver's path (sort, merge, convert) both give the same interval map.
  IntervalMap a, b;
  fromBed.sortAndMerge();
  fromPicard.sortAndMerge();
  fromBed.toIntervalMap(a);
  fromPicard.toIntervalMap(b);
  EXPECT_EQ(flatten(a), flatten(b));
  EXPECT_EQ(flatten(a).size(), 3u);
  EXPECT_EQ(fromPicard.count, 4u) << "count is fixed at load time";
  EXPECT_THROW(fromBed.getTargets(), std::runtime_error);
}

TEST(IntervalFile, FailuresPrintTheirCause) {
  const std::string hd = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n";
  const std::string longName(3000, 'n');
  struct Case {
    std::string content;
    std::string err;  // before the closing "Failed to load ..." line
    const char* closing;
    size_t rowsKept;
  } cases[] = {
      {hd + "chr1\t1\t10\t+\tok\nchr1\t1\t10\t+\tt\tsixth\n",
       "5 tab separated columns expected, got 6 at line 4\n", "Picard style interval list", 1},
      {hd + "chr1\t1\t10\t*\tt\n", "Invalid strand flag * at line 3\n",
       "Picard style interval list", 0},
      {hd + "chr9\t1\t10\t+\tt\n", "Cannot find contig chr9 at line 3\n",
       "Picard style interval list", 0},
      // An empty name column is trimmed away with the line end.
      {hd + "chr1\t1\t10\t+\t\n", "5 tab separated columns expected, got 4 at line 3\n",
       "Picard style interval list", 0},
      // A long line counts once: the failure is reported on the line after it.
      {hd + "chr1\t1\t10\t+\t" + longName + "\nchr1\t1\n",
       "5 tab separated columns expected, got 2 at line 4\n", "Picard style interval list", 1},
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n@SQ\tSN:chr1\tLN:100\n@SQ\tSN:chr2\n@SQ\tLN:5\n"
       "chr1\t1\t10\t+\tt\n",
       "Duplicated SN in @SQ line at line 3\nMissing LN in @SQ line at line 4\n"
       "Missing SN in @SQ line at line 5\n",
       "Picard style interval list", 0},
      // Malformed numbers are refused instead of wrapping into huge or inverted intervals.
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:12x\n", "Invalid LN 12x in @SQ line at line 2\n",
       "Picard style interval list", 0},
      {hd + "chr1\t0\t10\t+\tt\n", "Invalid start 0 at line 3\n", "Picard style interval list",
       0},
      {hd + "chr1\t-5\t10\t+\tt\n", "Invalid start -5 at line 3\n", "Picard style interval list",
       0},
      {hd + "chr1\t1\t4294967296\t+\tt\n", "Invalid end 4294967296 at line 3\n",
       "Picard style interval list", 0},
      {hd + "chr1\t1\t1O\t+\tt\n", "Invalid end 1O at line 3\n", "Picard style interval list",
       0},
      {hd + "chr1\t20\t10\t+\tt\n", "Start 20 is after end 10 at line 3\n",
       "Picard style interval list", 0},
      {"chr1\t1\t2\nchr1\t99999999999\t100000000000\n", "Invalid start 99999999999 at line 2\n",
       "BED file", 1},
      // Malformed BED lines stop the load with their line: dropping them would change the
      // traversed region without a word.
      {"chr1\t1\t2\nchr1 1 2\n", "3 tab separated columns expected, got 1 at line 2\n", "BED file", 1},
      {"track x\nchr1\t5\n", "3 tab separated columns expected, got 2 at line 2\n", "BED file", 0},
      {"chr1\t1\t2\nchr1\tabc\tdef\n", "Invalid start abc at line 2\n", "BED file", 1},
      {"chrom\tstart\tend\nchr1\tabc\tdef\n", "Invalid start abc at line 2\n", "BED file", 0},
      {"chr1\t-5\t10\n", "Invalid start -5 at line 1\n", "BED file", 0},
      {"chr1\t5\t+10\n", "Invalid end +10 at line 1\n", "BED file", 0},
      {"chr1\t5\t10x\n", "Invalid end 10x at line 1\n", "BED file", 0},
      {"chr2\t30\t20\n", "Start 30 is after end 20 at line 1\n", "BED file", 0},
      {"chr1:1-2\nchr1:abc\n", "Failed to parse string chr1:abc at line 2\n",
       "intervals from file", 1},
      {"chr1:-1-5\n", "Failed to parse string chr1:-1-5 at line 1\n", "intervals from file", 0},
  };
  for (const Case& c : cases) {
    IntervalList list;
    bool ok = true;
    std::string path;
    std::string err = loadText(list, c.content, &ok, &path);
    EXPECT_FALSE(ok) << c.content;
    EXPECT_EQ(err, c.err + "Failed to load " + c.closing + " " + path + "\n") << c.content;
    EXPECT_EQ(rows(list).size(), c.rowsKept) << c.content;
  }

  IntervalList list;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(list.load("/nonexistent/intervals.bed"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open file /nonexistent/intervals.bed: No such file or directory\n");

  // A directory opens but cannot be read: it is named.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(list.load(::testing::TempDir().c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to read file " + ::testing::TempDir() + ": Is a directory\n");
}

TEST(IntervalFile, TabFieldsAreTrimmedAndKeepEmptyFields) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {" \t\r\n", {""}},
      {"a", {"a"}},
      {"  a\tb c\t\tend \r\n", {"a", "b c", "", "end"}},
      {"\ta\t", {"a"}},
  };
  std::vector<char*> fields;
  for (const Case& c : cases) {
    std::string line = c.line;
    int n = splitTabFields(&line[0], fields);
    std::vector<std::string> got(fields.begin(), fields.end());
    EXPECT_EQ(n, static_cast<int>(c.fields.size())) << c.line;
    EXPECT_EQ(got, c.fields) << c.line;
  }
}

}  // namespace
