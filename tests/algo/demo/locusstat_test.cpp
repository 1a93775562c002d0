/*
 * Checks the round trip of mate information: reads are written as score-record text, and the text
 * is loaded back into a table where a read finds what its mate wrote. TestRead builds the reads,
 * scoreText() captures the writer's output in memory, and RecordLines parses that text into the
 * records MateInfoByVcf loads. Other tests feed hand-written records to the loader to pin which
 * ones it refuses and with what message. Reads and records are passed around as pointers, so the
 * objects holding their storage have to stay alive while they are in use.
 */
#include "algo/demo/locusstat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/bamhandle.h"
#include "readdata/readcache.h"

namespace {

// A read over storage of its own. CIGAR text such as "5S90M"; every base gets quality `qual`.
struct TestRead {
  // The next three members are the memory that `read` points into; changing their size requires
  // another bind().
  std::string nameText;
  std::vector<uint32_t> cigarWords;
  std::vector<uint8_t> qualStore;
  Read read;

  // Parses the CIGAR text and derives the read's end and length from it. "5S90M" becomes the words
  // 5 << 4 | 4 = 84 and 90 << 4 | 0 = 1440, with 90 reference bases and 95 query bases. An empty
  // text gives a read without CIGAR and without bases.
  TestRead(const char* name, int flag, int tid, uint32_t pos, const char* cigar, int mtid, int mpos,
           uint8_t qual = 30)
      : nameText(name) {
    uint32_t refLen = 0;
    int32_t queryLen = 0;
    for (const char* p = cigar; *p;) {
      char* after;
      // strtoul leaves `after` on the operation letter that follows the number.
      const uint32_t len = static_cast<uint32_t>(strtoul(p, &after, 10));
      // The place of the letter in this string is its BAM operation code, M being 0 and S being 4.
      // The letter must be one of these, since strchr gives null for others.
      const uint32_t op = static_cast<uint32_t>(strchr("MIDNSHP=XB", *after) - "MIDNSHP=XB");
      cigarWords.push_back(len << 4 | op);
      // These operations advance along the reference and so move the end; clips and insertions do
      // not.
      if (strchr("MDN=X", *after)) refLen += len;
      // These consume read bases. Soft-clipped bases are among them and get a quality;
      // hard-clipped ones are not stored in a read.
      if (strchr("MIS=X", *after)) queryLen += static_cast<int32_t>(len);
      p = after + 1;
    }
    qualStore.assign(static_cast<size_t>(queryLen), qual);
    read.flag = static_cast<uint16_t>(flag);
    read.tid = tid;
    read.pos = pos;
    // A read that covers no reference base still takes up one position: an empty CIGAR at 1000
    // ends at 1001.
    read.end = pos + (refLen ? refLen : 1);
    read.mtid = mtid;
    read.mpos = mpos;
    read.length = queryLen;
    // Must come after the vectors are filled, because growing them may move their memory.
    bind();
  }
  // Copies point into their own storage.
  TestRead(const TestRead& o) : nameText(o.nameText), cigarWords(o.cigarWords), qualStore(o.qualStore), read(o.read) {
    bind();
  }
  // A member-wise assignment would leave `read` pointing into the other object's storage.
  TestRead& operator=(const TestRead&) = delete;

  // Points the read at this object's own strings and arrays. Overwriting qualities in place needs
  // no new call, as the storage does not move.
  void bind() {
    read.name = nameText.c_str();
    read.cigar = cigarWords.data();
    read.nCigar = static_cast<int32_t>(cigarWords.size());
    read.qualsPtr = qualStore.data();
  }
};

// The run context of a worker over the committed sample: its contigs are chr1, chr2, chrM.
class ScoreContext {
 public:
  // Opens the sample and wires handle, cache and context together. The context keeps a raw pointer
  // to the cache, so it is usable only while this object lives.
  ScoreContext() {
    handle_ = BAMHandle::create((std::string(KORV_TEST_DATA) + "/sample.bam").c_str(), nullptr, true);
    cache_ = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle_.get()});
    ctx.readCache = cache_.get();
  }
  AlgoContext ctx;

 private:
  // Declared before the cache, which was given its raw pointer: members are destroyed in reverse
  // order, so the cache goes first.
  std::unique_ptr<BAMHandle> handle_;
  std::unique_ptr<ReadCache> cache_;
};

// Returns what writeScoreInfo writes for the reads, as a string. An exception of the writer is
// passed on to the caller.
std::string scoreText(const AlgoContext& ctx, int32_t start, int32_t end, std::vector<TestRead>& reads,
                      const LocusStatParams& params, bool fixmate) {
  std::list<Read*> list;
  // The order of `reads` becomes the order of the list, and with it the read index in each record,
  // counted from 1.
  for (TestRead& r : reads) list.push_back(&r.read);
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  try {
    writeScoreInfo(&ctx, start, end, list, params, out, fixmate);
  } catch (...) {
    // Closing the stream and freeing its buffer here keeps the tests that expect a throw from
    // leaking both.
    fclose(out);
    free(buf);
    throw;
  }
  // `buf` and `size` are up to date only after the stream is flushed or closed, so this has to
  // precede the copy. The buffer then belongs to the caller and needs free().
  fclose(out);
  std::string text(buf, size);
  free(buf);
  return text;
}

// Shared settings with a distance threshold of 600; `reduce` selects whether records are limited
// to reads that share a key with a neighbour.
LocusStatParams defaultParams(int32_t reduce) {
  LocusStatParams p;
  p.pair_start_dist_thr = 600;
  p.readahead = 600;
  p.readbehind = 1200;
  p.score_info_reduce = reduce;
  return p;
}

// For a reverse read the 5' end is its last base: 50M5S at 100 gives 149, and 154 with the clip.
// For a forward read the leading clip is subtracted, so 10S40M at 3 gives -7; the result must be
// able to go below zero.
TEST(ReadMeasures, FivePrimePositionAndScore) {
  struct Case {
    const char* what;
    TestRead read;
    int32_t clip;
    int32_t fivePrime;
  };
  Case cases[] = {
      {"reverse, trailing soft clip", TestRead("r", 0x10, 0, 100, "50M5S", 0, 0), 1, 154},
      {"reverse, clips ignored", TestRead("r", 0x10, 0, 100, "50M5S", 0, 0), 0, 149},
      {"forward, leading soft clip", TestRead("r", 0, 0, 3, "10S40M", 0, 0), 1, -7},
      {"forward, clips ignored", TestRead("r", 0, 0, 3, "10S40M", 0, 0), 0, 3},
      {"hard clips passed over, never counted", TestRead("r", 0, 0, 50, "4H6S40M2S3H", 0, 0), 1, 44},
      {"reverse, hard clips around the soft clip", TestRead("r", 0x10, 0, 50, "3H40M2S4H", 0, 0), 1, 91},
      {"a clip after a match is not leading", TestRead("r", 0, 0, 50, "10M5S", 0, 0), 1, 50},
      {"no CIGAR, reverse", TestRead("r", 0x10, 0, 50, "", 0, 0), 1, 50},
  };
  for (Case& c : cases) EXPECT_EQ(fivePrimePosition(c.read.read, c.clip), c.fivePrime) << c.what;

  TestRead r("r", 0, 0, 10, "2S4M", 0, 0);
  const uint8_t quals[] = {15, 14, 40, 0, 2, 20};  // soft-clipped bases count too
  std::copy(quals, quals + 6, r.qualStore.begin());
  // Qualities under 15 add nothing while 15 itself counts, so 14, 0 and 2 drop out and the sum is
  // 75.
  EXPECT_EQ(readScore(r.read), 15 + 40 + 20);
}

struct ScoreCase {
  const char* what;
  std::vector<TestRead> reads;
  // Half-open range that a read's start must fall into to get a record.
  int32_t start, end;
  int32_t reduce;
  bool fixmate;
  // The complete output, byte for byte. A line stands at the mate's contig and 1-based position,
  // then gives the writing read's 5' end, end, score, flag word, index and name. For x, "chr2
  // 1001" is the mate's 0-based 1000 and 97 is 0x1 | 0x20 | 0x40.
  const char* expected;
};

// Covers which reads get a record, in what order and with what text. In the row on the reduction
// key, a and d share 5' end 1000, mate contig chr2 and orientation and are written although their
// mates stand at 5 and 77; b differs by mate contig and c by its mate's strand, so both are
// dropped.
TEST(ScoreRecords, SelectionAndExactText) {
  ScoreContext sc;
  // tid 0 = chr1, 1 = chr2. Quality 30 on 101 bases scores 3030.
  ScoreCase cases[] = {
      {"pair on two contigs: both records, distance does not matter",
       {TestRead("x", 0x1 | 0x20 | 0x40, 0, 1000, "101M", 1, 1000),
        TestRead("x", 0x1 | 0x10 | 0x80, 1, 1000, "101M", 0, 1000)},
       0, 60000, 0, false,
       "chr2\t1001\t*\t*\t*\t*\t*\t1000;1101;3030;97;1;x\n"
       "chr1\t1001\t*\t*\t*\t*\t*\t1100;1101;3030;145;2;x\n"},
      {"599 bases apart: no records",
       {TestRead("p", 0x1 | 0x20 | 0x40, 0, 1000, "101M", 0, 1599),
        TestRead("p", 0x1 | 0x10 | 0x80, 0, 1599, "101M", 0, 1000)},
       0, 60000, 0, false, ""},
      {"600 bases apart: both records",
       {TestRead("p", 0x1 | 0x20 | 0x40, 0, 1000, "101M", 0, 1600),
        TestRead("p", 0x1 | 0x10 | 0x80, 0, 1600, "101M", 0, 1000)},
       0, 60000, 0, false,
       "chr1\t1601\t*\t*\t*\t*\t*\t1000;1101;3030;97;1;p\n"
       "chr1\t1001\t*\t*\t*\t*\t*\t1700;1701;3030;145;2;p\n"},
      {"sorted by unclipped 5' position; the read index is the place in the fetched list",
       {TestRead("b", 0x1 | 0x40, 0, 5000, "10S91M", 0, 9000),
        TestRead("a", 0x1 | 0x40, 0, 4995, "101M", 1, 300)},
       0, 60000, 0, false,
       "chr1\t9001\t*\t*\t*\t*\t*\t4990;5091;3030;65;1;b\n"
       "chr2\t301\t*\t*\t*\t*\t*\t4995;5096;3030;65;2;a\n"},
      {"only reads starting inside [start, end)",
       {TestRead("a", 0x1 | 0x40, 0, 999, "101M", 1, 5), TestRead("b", 0x1 | 0x40, 0, 1000, "101M", 1, 5),
        TestRead("c", 0x1 | 0x40, 0, 1999, "101M", 1, 5), TestRead("d", 0x1 | 0x40, 0, 2000, "101M", 1, 5)},
       1000, 2000, 0, false,
       "chr2\t6\t*\t*\t*\t*\t*\t1000;1101;3030;65;2;b\n"
       "chr2\t6\t*\t*\t*\t*\t*\t1999;2100;3030;65;3;c\n"},
      {"unpaired, unmapped, mate unmapped, secondary and supplementary reads get none",
       {TestRead("a", 0x40, 0, 1000, "101M", 1, 5), TestRead("b", 0x1 | 0x4, 0, 1000, "101M", 1, 5),
        TestRead("c", 0x1 | 0x8, 0, 1000, "101M", 1, 5), TestRead("d", 0x1 | 0x100, 0, 1000, "101M", 1, 5),
        TestRead("e", 0x1 | 0x800, 0, 1000, "101M", 1, 5), TestRead("f", 0x1, 0, 1000, "101M", 1, 5)},
       0, 60000, 0, false, "chr2\t6\t*\t*\t*\t*\t*\t1000;1101;3030;1;6;f\n"},
      {"fixmate mode: reads whose mate is unmapped but placed, or that are unmapped, get records",
       {TestRead("c", 0x1 | 0x8, 0, 1000, "101M", 0, 7000), TestRead("b", 0x1 | 0x4, 0, 1000, "", 1, 5),
        TestRead("d", 0x1 | 0x100, 0, 1000, "101M", 1, 5), TestRead("n", 0x1 | 0x8, 0, 1000, "101M", -1, -1)},
       0, 60000, 1, true,
       "chr1\t7001\t*\t*\t*\t*\t*\t1000;1101;3030;9;1;c\n"
       "chr2\t6\t*\t*\t*\t*\t*\t1000;1001;0;5;2;b\n"},
      {"score_info_reduce: a key no neighbour shares gives no record",
       {TestRead("a", 0x1 | 0x40, 0, 1000, "101M", 1, 5), TestRead("b", 0x1 | 0x40, 0, 1001, "101M", 1, 5),
        TestRead("c", 0x1 | 0x40, 0, 1002, "101M", 0, 9000)},
       0, 60000, 1, false, ""},
      {"score_info_reduce: a key shared with a secondary alignment still gives a record",
       {TestRead("a", 0x1 | 0x40, 0, 1000, "101M", 1, 5), TestRead("s", 0x1 | 0x40 | 0x100, 0, 1000, "101M", 1, 5),
        TestRead("c", 0x1 | 0x40, 0, 1000, "101M", 1, 5), TestRead("c", 0x1 | 0x10 | 0x40, 0, 1000, "101M", 1, 5)},
       0, 60000, 1, false,
       "chr2\t6\t*\t*\t*\t*\t*\t1000;1101;3030;65;1;a\n"
       "chr2\t6\t*\t*\t*\t*\t*\t1000;1101;3030;65;3;c\n"},
      {"score_info_reduce: the key is 5' position, mate contig and orientation",
       {TestRead("a", 0x1 | 0x40, 0, 1000, "101M", 1, 5), TestRead("b", 0x1 | 0x40, 0, 1000, "101M", 0, 9000),
        TestRead("c", 0x1 | 0x20 | 0x40, 0, 1000, "101M", 1, 5), TestRead("d", 0x1 | 0x40, 0, 1000, "101M", 1, 77)},
       0, 60000, 1, false,
       "chr2\t6\t*\t*\t*\t*\t*\t1000;1101;3030;65;1;a\n"
       "chr2\t78\t*\t*\t*\t*\t*\t1000;1101;3030;65;4;d\n"},
      {"fixmate mode ignores score_info_reduce",
       {TestRead("a", 0x1 | 0x40, 0, 1000, "101M", 1, 5)}, 0, 60000, 1, true,
       "chr2\t6\t*\t*\t*\t*\t*\t1000;1101;3030;65;1;a\n"},
      {"a name with ';' is written as it is",
       {TestRead("odd;name;", 0x1 | 0x40, 0, 1000, "101M", 1, 5)}, 0, 60000, 0, false,
       "chr2\t6\t*\t*\t*\t*\t*\t1000;1101;3030;65;1;odd;name;\n"},
  };
  for (ScoreCase& c : cases) {
    // Built per row because the reduction setting varies.
    LocusStatParams p = defaultParams(c.reduce);
    EXPECT_EQ(scoreText(sc.ctx, c.start, c.end, c.reads, p, c.fixmate), c.expected) << c.what;
  }

  // The class byte shows in the flag word: a read whose mate is on another contig has class 1.
  std::vector<TestRead> classed{TestRead("k", 0x1 | 0x40, 0, 1000, "101M", 1, 5)};
  // The class sits above the 16 flag bits: 65601 is 1 << 16 plus 65, the flags 0x1 | 0x40.
  classed[0].read.readClass = 0x1;
  EXPECT_EQ(scoreText(sc.ctx, 0, 60000, classed, defaultParams(0), false),
            "chr2\t6\t*\t*\t*\t*\t*\t1000;1101;3030;65601;1;k\n");
}

TEST(ScoreRecords, NamesThatWouldBreakTheLineAreRefused) {
  ScoreContext sc;
  // A tab would shift the columns and a line break would end the record early. Written as it is,
  // the second name would even add a complete record for a read called "fake".
  for (const char* name : {"a\tb", "a\nchr1\t5\t*\t*\t*\t*\t*\t1;2;3;4;5;fake", "a\rb"}) {
    std::vector<TestRead> reads{TestRead(name, 0x1 | 0x40, 0, 1000, "101M", 1, 5)};
    EXPECT_THROW(scoreText(sc.ctx, 0, 60000, reads, defaultParams(0), false), std::runtime_error);
  }
}

// Score record lines as the region reader hands them over.
class RecordLines {
 public:
  // Splits the text at newlines and parses each line. A last line without a newline is ignored, so
  // callers must end their text with one.
  explicit RecordLines(const std::string& text) {
    size_t p = 0, q;
    while ((q = text.find('\n', p)) != std::string::npos) {
      // Each string gets its own heap object, so its address holds while the vector grows.
      lines_.push_back(std::make_unique<std::string>(text.substr(p, q - p)));
      p = q + 1;
    }
    // Sized once before the loop, since `pointers` takes addresses of the elements.
    records_.resize(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i) {
      // parse() takes a writable buffer and returns 0 on success; a failure is reported with the
      // line but does not stop the loop.
      EXPECT_EQ(records_[i].parse(&(*lines_[i])[0]), 0) << *lines_[i];
      pointers.push_back(&records_[i]);
    }
  }
  // In the order of the text, and valid as long as this object lives.
  std::vector<const VCFCache::Record*> pointers;

 private:
  std::vector<std::unique_ptr<std::string>> lines_;
  std::vector<VCFCache::Record> records_;
};

// Full round trip: four reads write four records, and each read must get back the values computed
// from its mate.
TEST(MateTable, EachReadFindsTheRecordOfItsMate) {
  ScoreContext sc;
  // Far pairs, one of them across contigs and one with ';' in its name; the first read of each
  // pair (0x40) comes first.
  std::vector<TestRead> reads{
      TestRead("far", 0x1 | 0x20 | 0x40, 0, 1000, "5S96M", 0, 8000),
      TestRead("x;y;z", 0x1 | 0x40, 0, 1200, "101M", 1, 300),
      TestRead("far", 0x1 | 0x10 | 0x80, 0, 8000, "99M2S", 0, 1000),
      TestRead("x;y;z", 0x1 | 0x20 | 0x80, 1, 300, "101M", 0, 1200),
  };
  const std::string text = scoreText(sc.ctx, 0, 60000, reads, defaultParams(0), false);
  RecordLines lines(text);
  ASSERT_EQ(lines.pointers.size(), 4u) << text;
  MateInfoByVcf table;
  table.load(lines.pointers);
  EXPECT_EQ(table.size(), 4u);

  // Each read looks up the record that its mate wrote.
  struct Expect {
    // Places in `reads`: the one looking up and the one whose record it should find.
    size_t reader, writer;
    // Place of the writer in the list counted from 1, so the record of reads[2] carries 3.
    int32_t readIndex;
  };
  for (Expect e : {Expect{0, 2, 3}, Expect{2, 0, 1}, Expect{1, 3, 4}, Expect{3, 1, 2}}) {
    const Read& reader = reads[e.reader].read;
    const Read& writer = reads[e.writer].read;
    auto [needed, m] = lookupMate(defaultParams(0), table, &reader);
    EXPECT_TRUE(needed) << reader.name;
    // Stops the test here, as the checks below dereference the pointer.
    ASSERT_NE(m, nullptr) << reader.name << " " << reader.pos;
    EXPECT_STREQ(m->name, writer.name);
    // A record stands at the position of the writer's mate, which is the reader itself.
    EXPECT_EQ(m->position, reader.pos);
    EXPECT_EQ(m->end, static_cast<int32_t>(writer.end));
    EXPECT_EQ(m->fivePrime, fivePrimePosition(writer, 1));
    EXPECT_EQ(m->classFlag, classFlagWord(writer));
    EXPECT_EQ(m->score, readScore(writer));
    EXPECT_EQ(m->readIndex, e.readIndex);
  }

  // The same read looking up its own record finds nothing: the pair bits differ.
  TestRead self("far", 0x1 | 0x10 | 0x40, 0, 8000, "101M", 0, 1000);
  EXPECT_EQ(table.findMate(&self.read), nullptr);
  // Here position and pair bits match and just the name differs.
  TestRead stranger("other", 0x1 | 0x80, 0, 8000, "101M", 0, 1000);
  EXPECT_EQ(table.findMate(&stranger.read), nullptr);

  // A reload replaces everything.
  table.load({});
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.findMate(&reads[2].read), nullptr);
}

// `needed` tells a far mate from one expected in the window. With the empty table the record is
// null either way, so a null record alone does not say which case applies. The distance counts in
// both directions: 1000 to 1600 and 1600 to 1000 are both far, 1000 to 1599 is not, and an
// unplaced mate is never looked up.
TEST(MateTable, LookupIsNeededOnlyForMatesOutsideTheWindow) {
  MateInfoByVcf empty;
  struct Case {
    TestRead read;
    bool needed;
  };
  Case cases[] = {
      {TestRead("a", 0x1, 0, 1000, "101M", 0, 1599), false},
      {TestRead("a", 0x1, 0, 1000, "101M", 0, 1600), true},
      {TestRead("a", 0x1, 0, 1600, "101M", 0, 1000), true},
      {TestRead("a", 0x1, 0, 1000, "101M", 1, 1000), true},
      {TestRead("a", 0x1, 0, 1000, "101M", -1, 1000), false},
  };
  for (Case& c : cases) {
    auto [needed, m] = lookupMate(defaultParams(1), empty, &c.read.read);
    EXPECT_EQ(needed, c.needed) << c.read.read.pos << " " << c.read.read.mtid << ":" << c.read.read.mpos;
    EXPECT_EQ(m, nullptr);
  }
}

TEST(MateTable, MalformedRecordsAndDuplicateKeys) {
  struct Case {
    const char* info;
    // Compared with the exception text in full.
    const char* error;  // null: loads, giving name `name`
    const char* name;
  };
  const char* changed = "Dedup: score_info format changed. Please rerun algo LocusCollector.";
  const char* corrupt = "Dedup: score info fie is in incorrect format or corrupted";
  Case cases[] = {
      {"1;2;3;4;5", changed, nullptr},
      {"1;2;3;4;5;", changed, nullptr},
      {"1;2;3;4", corrupt, nullptr},
      {"1;2;3;4;", corrupt, nullptr},
      {"", corrupt, nullptr},
      {"1;2;3;4;5;n", nullptr, "n"},
      // A read name may hold ';': everything after the fifth one is the name.
      {"1;2;3;4;5;n;7", nullptr, "n;7"},
      {"1;2;3;4;5;n;", nullptr, "n;"},
  };
  for (const Case& c : cases) {
    // Position 101 in the text is 1-based, matching the reader at 100 below.
    RecordLines lines(std::string("chr1\t101\t*\t*\t*\t*\t*\t") + c.info + "\n");
    MateInfoByVcf table;
    if (c.error) {
      // A try block in place of EXPECT_THROW, because the message is checked as well: five numbers
      // without a name read as a changed format, fewer as a corrupt file.
      try {
        table.load(lines.pointers);
        ADD_FAILURE() << c.info << " loaded";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error) << c.info;
      }
      continue;
    }
    table.load(lines.pointers);
    // Field 4 has no 0x40: the record's read is not the first of its pair, so the first read
    // (0x40) finds it.
    TestRead reader(c.name, 0x1 | 0x40, 0, 100, "101M", 0, 5000);
    const MateInfo* m = table.findMate(&reader.read);
    ASSERT_NE(m, nullptr) << c.info;
    EXPECT_STREQ(m->name, c.name);
    EXPECT_EQ(m->fivePrime, 1);
    EXPECT_EQ(m->end, 2);
    EXPECT_EQ(m->score, 3);
    EXPECT_EQ(m->classFlag, 4);
    EXPECT_EQ(m->readIndex, 5);
  }

  // Of equal keys the first wins.
  RecordLines dup(
      "chr1\t101\t*\t*\t*\t*\t*\t-7;0;3;4;9;n\n"
      "chr1\t101\t*\t*\t*\t*\t*\t8;8;8;4;8;n\n"
      "chr1\t101\t*\t*\t*\t*\t*\t8;8;8;64;8;n\n");
  MateInfoByVcf table;
  table.load(dup.pointers);
  // Three records but two keys: name and position agree throughout, and the third differs in 0x40
  // of its flag word (64).
  EXPECT_EQ(table.size(), 2u);
  TestRead first("n", 0x1 | 0x40, 0, 100, "101M", 0, 5000);
  const MateInfo* m = table.findMate(&first.read);
  ASSERT_NE(m, nullptr);
  // Values of the first line, not the 8s of the second; a negative 5' end survives the loading.
  EXPECT_EQ(m->fivePrime, -7);
  EXPECT_EQ(m->end, 0);
  EXPECT_EQ(m->score, 3);
  EXPECT_EQ(m->readIndex, 9);
  // The second read of the pair looks for the record with 0x40 and so reaches the third line.
  TestRead second("n", 0x1 | 0x80, 0, 100, "101M", 0, 5000);
  m = table.findMate(&second.read);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->classFlag, 64);
}

TEST(MateTable, ManyNamesSpanSeveralArenaBlocksAndSurviveReloads) {
  // 30,000 names of ~100 bytes fill three blocks; every one must still be found.
  std::string text;
  std::vector<std::string> names;
  for (int i = 0; i < 30000; ++i) {
    names.push_back(std::string(90, 'q') + std::to_string(i));
    // Fifty positions are shared by 30,000 names, 600 on each, so position and pair bits are not
    // enough to find the right record. The read index i + 1 identifies it in the check.
    text += "chr1\t" + std::to_string(i % 50 + 1) + "\t*\t*\t*\t*\t*\t1;2;3;0;" + std::to_string(i + 1) + ";" +
            names.back() + "\n";
  }
  RecordLines lines(text);
  MateInfoByVcf table;
  // The second round loads into a table that has been filled before, and must give the same size
  // and the same records.
  for (int round = 0; round < 2; ++round) {
    table.load(lines.pointers);
    ASSERT_EQ(table.size(), names.size());
    for (int i = 0; i < 30000; i += 7) {
      TestRead r(names[i].c_str(), 0x1 | 0x40, 0, static_cast<uint32_t>(i % 50), "101M", 0, 9000);
      const MateInfo* m = table.findMate(&r.read);
      ASSERT_NE(m, nullptr) << i;
      EXPECT_EQ(m->readIndex, i + 1);
    }
  }
}

// Each byte is added to 131 times the hash so far, modulo 2^32: "ab" gives 97 * 131 + 98 = 12805.
TEST(MateTable, NameHashIsTheSignedByteHash) {
  EXPECT_EQ(mateNameHash(""), 0u);
  EXPECT_EQ(mateNameHash("ab"), 97u * 131u + 98u);
  // Bytes above 127 count as negative.
  EXPECT_EQ(mateNameHash("\xff"), 0xffffffffu);
  // Must agree with readNameHash in its low 32 bits.
  EXPECT_EQ(mateNameHash("pair00001"), static_cast<uint32_t>(readNameHash("pair00001")));
}

}  // namespace

// A field has to be a plain decimal number from its first character to its last: a leading blank
// or plus sign, a fraction, trailing letters, an empty field and a value too large are all
// refused. Scores below 0 and read indices below 1 are refused too.
TEST(MateTable, NumbersThatNoWriterWritesAreRefusedNamingFileRecordAndField) {
  struct Case {
    const char* info;
    const char* field;  // as the refusal names it
  };
  const Case cases[] = {
      {"1;abc;3;4;5;n", "end"},
      {";2;3;4;5;n", "5' position"},
      {"1;2;1.5;4;5;n", "score"},
      {"1;2;-1;4;5;n", "score"},
      {"1;2;3;4;-1;n", "read index"},
      {"1;2;3;4;0;n", "read index"},
      {"1;2;3;12345678901234567890;5;n", "class-flag word"},
      {"-12345678901234567890;2;3;4;5;n", "5' position"},
      {"1;2;3;+4;5;n", "class-flag word"},
      {"1; 2;3;4;5;n", "end"},
      {"1;2;3;4;5x;n", "read index"},
  };
  for (const Case& c : cases) {
    // A good record of another file first: the refusal names the file of the bad one.
    RecordLines lines(std::string("chr1\t90\t*\t*\t*\t*\t*\t1;2;3;4;5;m\nchr2\t101\t*\t*\t*\t*\t*\t") +
                      c.info + "\n");
    MateInfoByVcf table;
    try {
      // The second argument ties the records to file names: the good first record belongs to
      // a.score.gz, the bad second one to b.score.gz.
      table.load(lines.pointers, {{1, "a.score.gz"}, {2, "b.score.gz"}});
      ADD_FAILURE() << c.info << " loaded";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("b.score.gz"), std::string::npos) << what;
      EXPECT_EQ(what.find("a.score.gz"), std::string::npos) << what;
      // The message gives the position as it stands in the file, 1-based.
      EXPECT_NE(what.find("chr2:101 of read n"), std::string::npos) << what;
      EXPECT_NE(what.find(std::string("as its ") + c.field + " "), std::string::npos) << what;
    }
  }
  // The extremes of each field load.
  RecordLines edges("chr1\t101\t*\t*\t*\t*\t*\t-2147483648;2147483647;0;0;1;n\n");
  // A 5' end and an end at the limits of 32 signed bits, score and flag word at 0 and read index
  // at 1, the smallest one accepted.
  MateInfoByVcf table;
  table.load(edges.pointers, {{1, "a.score.gz"}});
  EXPECT_EQ(table.size(), 1u);
}
