/*
 * Exercises the index that maps genome positions to offsets in a VCF, from its parsing primitives
 * up to whole index files. Contig indexes are built by calling start, then add for each record in
 * order, then finish; they are queried, widened and merged, first alone and then within a
 * LinearIndex that is saved and loaded. Answers for whole files are judged by filtering all
 * records directly, or by bcftools for Picard's tree index. The on-disk format is pinned by
 * composing files byte by byte, and damaged ones are made by changing a single field of a valid
 * file. Positions in the code are 0-based and half-open, while VCF text is 1-based and inclusive.
 */
#include "readdata/linearindex.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/fileprimitives.h"
#include "readdata/iohandle.h"
#include "readdata/runlengthlist.h"
#include "testutil.h"
#include "readdata/vcflines.h"

namespace {

// A pair of offsets in the data file: reading starts at first and goes on while the position is
// below second.
typedef GenomeIndex::ContigIndex::Chunk Chunk;

// ASSERT macros return from the function they stand in, hence the void return type. A failure here
// marks the test as failed, but the caller carries on.
void writeText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(fclose(f), 0);
}

// ---- the file primitives ----

std::unique_ptr<IOHandle> textHandle(const testutil::TempDir& dir, const std::string& text) {
  // Each call replaces the same t.txt, so a handle should be done with before the next one is
  // asked for.
  writeText(dir.file("t.txt"), text);
  return std::unique_ptr<IOHandle>(IOHandle::create(dir.file("t.txt").c_str(), "r"));
}

// The text holds value, x and count, joined by + and closed by a TAB; a bare value counts once.
// The counts must add up to exactly the size asked for: 5x3+7 gives 5, 5, 5, 7 and so passes for 4
// but fails for 3 and for 5.
TEST(FilePrimitives, RunLengthListsHoldExactlyTheirSize) {
  testutil::TempDir dir;
  struct Case {
    const char* text;
    size_t size;
    bool ok;
    std::vector<int32_t> values;
  } cases[] = {
      {"5x3+7\t", 4, true, {5, 5, 5, 7}},
      {"5x3+7\t", 5, false, {}},
      {"5x3+7\t", 3, false, {}},  // the run of 7 would pass the end
      {"-1x2+5\tnext", 3, true, {-1, -1, 5}},
      {"\t", 0, true, {}},
      {"5x3+7", 4, false, {}},  // no TAB before the end of input
      {"5x-2+7\t", 1, false, {}},
      {"5x99999999999\t", 4, false, {}},
      {"5;7\t", 2, false, {}},
      {"", 0, false, {}},
  };
  for (const Case& c : cases) {
    auto in = textHandle(dir, c.text);
    RunLengthList out{42};
    EXPECT_EQ(readRunLengths(in.get(), &out, c.size), c.ok) << c.text;
    if (c.ok) {
      std::vector<int32_t> values;
      // Expands each run to single values, so the comparison doesn't depend on how the list splits
      // its runs.
      for (const RunLengthList::Run& r : out.runs()) values.insert(values.end(), r.count, r.value);
      EXPECT_EQ(values, c.values) << c.text;
    }
  }
}

// Text without digits gives 0, just as a real zero would, and a number too large for int is
// clamped to INT_MAX or INT_MIN. The byte left in current is -1 at the end of input.
TEST(FilePrimitives, DecimalsKeepTheByteThatEndsThem) {
  testutil::TempDir dir;
  struct Case {
    const char* text;
    int value;
    int current;
  } cases[] = {
      {"123,4", 123, ','},
      {"-42\t", -42, '\t'},
      {"+7", 7, -1},
      {"x1", 0, 'x'},
      {"", 0, -1},
      {"-", 0, -1},
      {"99999999999999\n", INT_MAX, '\n'},
      {"-99999999999999\n", INT_MIN, '\n'},
  };
  for (const Case& c : cases) {
    auto in = textHandle(dir, c.text);
    // Zero means that no byte has been read ahead; any other start value would be taken as the
    // first byte of the number.
    int current = 0;
    EXPECT_EQ(readIntFromHandle(in.get(), &current), c.value) << c.text;
    EXPECT_EQ(current, c.current) << c.text;
  }
  // A byte already read ahead is the number's first.
  auto in = textHandle(dir, "23x");
  int current = '1';
  EXPECT_EQ(readIntFromHandle(in.get(), &current), 123);
  EXPECT_EQ(current, 'x');
}

TEST(FilePrimitives, BinaryStringsAndIntegers) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(tmpfile(), fclose);
  ASSERT_TRUE(writeCString(f.get(), "chr1"));
  ASSERT_TRUE(writeCString(f.get(), ""));
  // Four different bytes, so a reader that mixed up their order would give another number.
  uint32_t v = 0x01020304;
  fwrite(&v, 4, 1, f.get());
  fwrite("ab", 1, 2, f.get());
  // C requires a reposition or a flush between writing and reading the same stream.
  rewind(f.get());
  std::string s = "old";
  EXPECT_TRUE(readCString(f.get(), &s));
  EXPECT_EQ(s, "chr1");
  EXPECT_TRUE(readCString(f.get(), &s));
  EXPECT_EQ(s, "");
  uint32_t got = 0;
  EXPECT_TRUE(readUInt32(f.get(), &got));
  EXPECT_EQ(got, v);
  // The failed integer read uses up the two remaining bytes, so the place is kept to offer them
  // again to the string read. A failed readUInt32 leaves its output as it was, whereas a failed
  // readCString leaves the bytes it got.
  long at = ftell(f.get());
  EXPECT_FALSE(readUInt32(f.get(), &got));  // only two bytes left
  EXPECT_EQ(got, v);
  fseek(f.get(), at, SEEK_SET);
  EXPECT_FALSE(readCString(f.get(), &s));  // no NUL before the end
  EXPECT_EQ(s, "ab");
}

// ---- building a contig index ----

TEST(LinearChrIndex, BinsWithoutRecordsPointAtTheNextRecord) {
  // The third argument of add is the offset behind the record, so a record starts where the one
  // before it ended. The first record starts at 100 and opens bin 1 (8500 / 8000), the second
  // stays in that bin, and the third starts at 300 and fills bins 2 to 4.
  LinearIndex::ChrIndex ci("chr1", 8000);
  ci.start(100);
  ci.add(8500, 8600, 200);  // bin 1
  ci.add(8700, 9000, 300);
  ci.add(33000, 33001, 400);  // bin 4: bins 2 and 3 take this record's start, 300
  EXPECT_EQ(ci.firstBin, 1u);
  EXPECT_EQ(ci.offsets, (std::vector<int64_t>{100, 300, 300, 300}));
  EXPECT_EQ(ci.longestFeature, 300);
  // Closing appends the end of the last record, 400, so that the last bin also has an entry after
  // it to bound its bytes.
  ci.finish();
  EXPECT_EQ(ci.offsets.back(), 400);
  EXPECT_THROW(ci.add(100, 200, 500), std::runtime_error);
}

TEST(LinearChrIndex, QueriesStartALongestFeatureEarlyAndRunToTheClosingOffset) {
  // Records are filed by their start alone, so one that reaches into a region may sit in an
  // earlier bin. A query therefore steps back by the longest feature, here 5,000 bases, before it
  // picks the bin. The offsets after finish are 0, 10, 20 and 30.
  LinearIndex::ChrIndex ci("chr1", 8000);
  ci.start(0);
  ci.add(1000, 6000, 10);    // bin 0, 5,000 bases long
  ci.add(9000, 9001, 20);    // bin 1
  ci.add(17000, 17001, 30);  // bin 2
  ci.finish();               // closing entry 30
  struct Case {
    uint32_t beg;
    int result;
    Chunk chunk;
  } cases[] = {
      {12000, 1, {0, 30}},                          // 12,000 - 5,000 lies in bin 0
      {14000, 1, {10, 30}},                         // bin 1
      {0, 1, {0, 30}},       {29000, 1, {30, 30}},  // the closing entry: an empty chunk
      {29000 + 8000, 0, {}},                        // beyond it
  };
  // 29,000 - 5,000 = 24,000 falls in bin 3, which is the closing entry, so the chunk is 30 to 30.
  // 37,000 - 5,000 = 32,000 falls in bin 4, which doesn't exist, and the result is 0. A start of 0
  // must stay in bin 0 although the subtraction would go below zero.
  for (const Case& c : cases) {
    std::vector<Chunk> out;
    EXPECT_EQ(ci.query(c.beg, c.beg + 1, &out), c.result) << c.beg;
    if (c.result) {
      EXPECT_EQ(out, std::vector<Chunk>{c.chunk}) << c.beg;
    }
  }
  LinearIndex::ChrIndex empty("chr1", 8000);
  std::vector<Chunk> out;
  EXPECT_EQ(empty.query(0, 100, &out), 0);
}

// In the first case 200 records over 8 bins make 25 a bin, so a density of 100 calls for four bins
// in one. With 800 records a bin already holds 100, and nothing is merged.
TEST(LinearChrIndex, WideningMergesBinsOnlyWhenWorthIt) {
  const std::vector<int64_t> even = {0, 10, 20, 30, 40, 50, 60, 70, 80};
  struct Case {
    const char* what;
    std::vector<int64_t> offsets;
    uint32_t width, firstBin;
    int32_t count;
    double density;
    std::vector<int64_t> expected;
    uint32_t expectedWidth;
  } cases[] = {
      {"f = 4 from bin 2", even, 8000, 2, 200, 100, {0, 20, 60, 80}, 32000},
      {"single offset", {5}, 8000, 0, 200, 100, {5}, 8000},
      {"gVCF bins", even, 128000, 2, 200, 100, even, 128000},
      {"density 0", even, 8000, 2, 200, 0, even, 8000},
      {"f = 1", even, 8000, 2, 800, 100, even, 8000},
      {"no records", even, 8000, 2, 0, 100, even, 8000},
  };
  for (const Case& c : cases) {
    LinearIndex::ChrIndex ci("chr1", c.width);
    ci.offsets = c.offsets;
    ci.firstBin = c.firstBin;
    ci.recordCount = c.count;
    // Counting from bin 2, the nine entries stand for bins 2 to 9 and the closing one. Fours are
    // grouped from bin 0: bins 2 and 3 give 0, bins 4 to 7 start at 20, bins 8 and 9 start at 60,
    // and 80 still closes the list.
    ci.optimize(c.density);
    EXPECT_EQ(ci.offsets, c.expected) << c.what;
    EXPECT_EQ(ci.binWidth, c.expectedWidth) << c.what;
    // Merged bins are numbered from 0 again. If the old first bin were kept, lookups with the new
    // width would land on the wrong entries.
    if (c.expectedWidth != c.width) {
      EXPECT_EQ(ci.firstBin, 0u) << c.what;
    }
  }
}

TEST(LinearChrIndex, MergingPartsRelocatesAndRefusesOtherBinWidths) {
  LinearIndex::ChrIndex part("chr1", 8000);
  // The first record starts at 1000 and the second at 1100, so the part holds 1000 for bin 2, 1100
  // for bin 3 and a closing 1200.
  part.start(1000);
  part.add(17000, 17500, 1100);  // bin 2
  part.add(25000, 25001, 1200);  // bin 3
  part.finish();

  // Into a fresh index through an empty map (plain copy right behind the output's end): the
  // bins fill from 0 and the part's closing entry is no bin.
  LinearIndex::ChrIndex out("chr1", 128000);
  out.start(40);
  out.add(part, BlockMap());
  EXPECT_EQ(out.binWidth, 8000u);  // an index without records takes the part's width
  EXPECT_EQ(out.firstBin, 0u);
  // The part began at 1000 and lands at 40, so each offset drops by 960: 1000 becomes 40, 1100
  // becomes 140 and the end 1200 becomes 240. Bins 0 and 1 have no records and take the 40 of bin
  // 2.
  EXPECT_EQ(out.offsets, (std::vector<int64_t>{40, 40, 40, 140}));
  EXPECT_EQ(out.lastOffset, 240);
  EXPECT_EQ(out.recordCount, 2);
  EXPECT_EQ(out.longestFeature, 500);

  LinearIndex::ChrIndex other("chr1", 16000);
  other.add(0, 1, 10);
  // The output now has records in 8000-base bins, and offsets of 16000-base bins can't be lined up
  // with those, so the merge throws.
  EXPECT_THROW(out.add(other, BlockMap()), std::runtime_error);
}

// ---- whole files ----

struct Rec {
  // One VCF record: its span, 0-based with an exclusive end, and the full text of its line
  // including the newline, so that results can be compared byte for byte.
  std::string chrom;
  uint32_t beg, end;
  std::string line;
};

// Finds the first four tabs, which bound CHROM, POS, ID and REF. The span is POS - 1 plus the
// length of REF: POS 101 with REF AA gives 100 to 102.
Rec parseLine(const std::string& line) {
  Rec r;
  r.line = line;
  size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1),
         t4 = line.find('\t', t3 + 1);
  r.chrom = line.substr(0, t1);
  r.beg = static_cast<uint32_t>(std::stoul(line.substr(t1 + 1, t2 - t1 - 1)) - 1);
  r.end = r.beg + static_cast<uint32_t>(t4 - t3 - 1);
  size_t e = line.find("END=");
  // END is 1-based and inclusive, which is the same number as a 0-based exclusive end, so nothing
  // is subtracted. stoul stops at the first character that is no digit.
  if (e != std::string::npos) r.end = static_cast<uint32_t>(std::stoul(line.substr(e + 4)));
  return r;
}

using vcflines::readLine;

// chr1 is sparse enough for the bins to be widened on save.
const std::vector<Contig> kContigs = {{"chr1", 0, 2000000}, {"chr2", 0, 90000}, {"chrX", 0, 50000}};

// A sorted VCF with short records and some long ones (END up to 30,000 bases on).
std::string makeVcf(uint32_t seed, int perContig) {
  std::mt19937 rng(seed);
  std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const Contig& c : kContigs) {
    std::vector<uint32_t> pos;
    // Starts stay at least 100 bases short of the contig's end, so a REF of up to 4 bases always
    // fits.
    for (int i = 0; i < perContig; ++i) pos.push_back(1 + rng() % (c.length - 100));
    // Records have to be added to an index in position order. Equal positions may occur.
    std::sort(pos.begin(), pos.end());
    for (uint32_t p : pos) {
      std::string ref(1 + rng() % 4, 'A');
      std::string info = "DP=" + std::to_string(rng() % 100);
      // About one record in 30 gets a long span. These make the longest feature large, so region
      // reads have to begin well before the region to find them.
      if (rng() % 30 == 0)
        info += ";END=" + std::to_string(std::min<uint32_t>(c.length, p + 1000 + rng() % 30000));
      vcf += std::string(c.name) + "\t" + std::to_string(p) + "\t.\t" + ref + "\tC\t50\tPASS\t" +
             info + "\n";
    }
  }
  return vcf;
}

std::vector<Rec> recordsOf(const std::string& text) {
  std::vector<Rec> recs;
  size_t at = 0;
  while (at < text.size()) {
    // Each line, the last one included, must end in a newline, since the next line is taken to
    // start right behind it.
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl + 1 - at);
    at = nl + 1;
    if (line[0] != '#') recs.push_back(parseLine(line));
  }
  return recs;
}

// What a region read must yield: the overlapping records in file order.
std::string bruteForce(const std::vector<Rec>& recs, const std::string& chrom, uint32_t beg,
                       uint32_t end) {
  std::string out;
  for (const Rec& r : recs) {
    // Both comparisons are strict because the ends are exclusive: a record at 100 to 102 overlaps
    // a region from 101, but not one from 102.
    if (r.chrom == chrom && r.beg < end && r.end > beg) out += r.line;
  }
  return out;
}

std::string throughIndex(GenomeIndex* idx, IOHandle* in, const std::string& chrom, uint32_t beg,
                         uint32_t end) {
  // A contig can be missing from the map or have a null index; in both cases there is nothing to
  // read.
  auto it = idx->contigIndexes.find(chrom);
  if (it == idx->contigIndexes.end() || !it->second) return "";
  std::vector<Chunk> chunks;
  it->second->query(beg, end, &chunks);
  std::string out, line;
  for (const Chunk& c : chunks) {
    EXPECT_GE(in->seek(c.first, SEEK_SET), 0);
    // The position is checked before each line, so a record that begins before the chunk's end is
    // read whole and one that begins at the end isn't.
    while (in->tell() < c.second && readLine(in, &line)) {
      Rec r = parseLine(line);
      // A chunk only narrows the search. It starts at a bin chosen early and can run to the end of
      // the contig, so it also holds records outside the region, and they are dropped here.
      if (r.chrom == chrom && r.beg < end && r.end > beg) out += line;
    }
  }
  return out;
}

void indexByReading(const std::string& path, GenomeIndex* index) {
  vcflines::indexByReading(path, index, parseLine);
}

void expectSameAnswers(GenomeIndex* idx, const std::string& data, const std::vector<Rec>& recs,
                       uint32_t seed) {
  std::unique_ptr<IOHandle> in(IOHandle::create(data.c_str(), "r"));
  std::mt19937 rng(seed);
  int nonEmpty = 0;
  for (int i = 0; i < 50; ++i) {
    const Contig& c = kContigs[rng() % kContigs.size()];
    // Regions span 1 to 20000 bases and may run past the contig's end.
    uint32_t beg = rng() % c.length, end = beg + 1 + rng() % 20000;
    std::string expected = bruteForce(recs, c.name, beg, end);
    nonEmpty += !expected.empty();
    EXPECT_EQ(throughIndex(idx, in.get(), c.name, beg, end), expected)
        << c.name << ":" << beg << "-" << end;
  }
  // Two empty answers also agree, so most regions must hit records or the comparison would prove
  // little.
  EXPECT_GT(nonEmpty, 40);
}

TEST(LinearIndexFile, SavedIndexLoadsBackAndAnswersRegions) {
  testutil::TempDir dir;
  const std::string data = dir.file("calls.vcf");
  const std::string text = makeVcf(99, 3000);
  writeText(data, text);
  const std::vector<Rec> recs = recordsOf(text);

  LinearIndex built(IndexOptions{});
  built.setContigs(kContigs);
  // One property looks like a dictionary entry of a contig that doesn't exist, the other is
  // unrelated. Saving has to treat them differently.
  built.properties = {{"DICT:old", "5"}, {"kept", "yes"}};
  indexByReading(data, &built);
  // Compares answers before saving, since save changes this object: it widens the bins in memory
  // too. The later comparison thus covers the widened bins, with regions drawn from another seed.
  expectSameAnswers(&built, data, recs, 1);
  ASSERT_TRUE(built.save(data.c_str()));
  // Saving widened the dense bins; region reads still find every record.
  EXPECT_GT(static_cast<LinearIndex::ChrIndex&>(*built.contigIndexes.at("chr1")).binWidth, 8000u);

  // The factory has to pick the linear index for a .vcf name, which the cast below confirms.
  std::unique_ptr<GenomeIndex> loaded(GenomeIndex::create(data.c_str(), IndexOptions{}));
  LinearIndex* li = dynamic_cast<LinearIndex*>(loaded.get());
  ASSERT_TRUE(li);
  ASSERT_TRUE(loaded->load(data.c_str()));
  EXPECT_EQ(loaded->recordCount, 9000u);
  ASSERT_EQ(loaded->contigs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(loaded->contigs[i].name, kContigs[i].name);
    EXPECT_EQ(loaded->contigs[i].length, kContigs[i].length);
    auto& a = static_cast<LinearIndex::ChrIndex&>(*built.contigIndexes.at(kContigs[i].name));
    auto& b = static_cast<LinearIndex::ChrIndex&>(*loaded->contigIndexes.at(kContigs[i].name));
    EXPECT_EQ(a.binWidth, b.binWidth);
    EXPECT_EQ(a.longestFeature, b.longestFeature);
    EXPECT_EQ(a.recordCount, b.recordCount);
    EXPECT_EQ(a.offsets.back(), b.offsets.back());
    // A loaded contig has seen no start call, so its start offset must be filled in from its first
    // bin.
    EXPECT_EQ(b.startOffset, b.offsets.front());
  }
  // Old dictionary entries give way to the contig list; other properties stay.
  EXPECT_EQ(li->properties,
            (std::vector<std::pair<std::string, std::string>>{{"kept", "yes"},
                                                              {"DICT:chr1", "2000000"},
                                                              {"DICT:chr2", "90000"},
                                                              {"DICT:chrX", "50000"}}));
  EXPECT_EQ(li->dataPath, data);
  EXPECT_EQ(li->dataSize, static_cast<int64_t>(text.size()));
  expectSameAnswers(loaded.get(), data, recs, 2);
}

TEST(LinearIndexFile, MergedPlainPartsAnswerAsTheWholeFile) {
  testutil::TempDir dir;
  const std::string text = makeVcf(5, 800);
  const std::vector<Rec> recs = recordsOf(text);
  // Cuts just behind the newline before the first chr1 record, so the header keeps its last line
  // end.
  const std::string header = text.substr(0, text.find("\nchr1") + 1);

  // Parts of 40,000-base shards, each with its own contig index.
  LinearIndex proto(IndexOptions{"vcf", true, false});
  struct Part {
    std::string path;
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
  };
  std::vector<Part> parts;
  std::unique_ptr<IOHandle> w;
  for (size_t i = 0; i < recs.size(); ++i) {
    const Rec& r = recs[i];
    // A part ends where the contig changes or the start moves to another shard: 79999 / 40000 is 1
    // and 80000 / 40000 is 2.
    if (i == 0 || r.chrom != recs[i - 1].chrom || r.beg / 40000 != recs[i - 1].beg / 40000) {
      if (w) {
        parts.back().ci->finish();
        ASSERT_EQ(w->flush(), 0);
      }
      parts.push_back(Part{dir.file("part_" + std::to_string(parts.size())), nullptr});
      w.reset(IOHandle::create(parts.back().path.c_str(), "w"));
      parts.back().ci.reset(proto.newContigIndex(r.chrom.c_str()));
      // start takes the position before the part's first record is written, and each add takes the
      // position after its record. Swapping write and add would file a record under the wrong end.
      parts.back().ci->start(w->tell());
    }
    w->write(r.line.data(), r.line.size());
    parts.back().ci->add(r.beg, r.end, w->tell());
  }
  parts.back().ci->finish();
  // Destroying the last writer brings its buffered records to disk; the merge below opens the part
  // files by name.
  w.reset();

  const std::string out = dir.file("merged.vcf");
  LinearIndex index(IndexOptions{});
  {
    std::unique_ptr<IOHandle> o(IOHandle::create(out.c_str(), "w"));
    o->write(header.data(), header.size());
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    for (Part& p : parts) {
      // Consecutive parts of one contig feed a single index. A new name closes the current index
      // and hands it over, which is why release is used and not get.
      if (!ci || ci->name != p.ci->name) {
        if (ci) {
          ci->finish();
          index.addContigIndex(ci.release());
        }
        ci.reset(index.newContigIndex(p.ci->name.c_str()));
        // The contig starts at the output's current position, behind the header or the contig
        // before it. Merging shifts a part's offsets to the place its bytes are copied to.
        ci->start(o->tell());
      }
      std::unique_ptr<IOHandle> src(IOHandle::create(p.path.c_str(), "r"));
      BlockMap map;
      ASSERT_EQ(o->copyRange(src.get(), p.ci->startOffset, p.ci->lastOffset, &map), 0);
      ci->add(*p.ci, map);
      // The index must end exactly where the output does after each part, because the next part's
      // offsets are placed from there.
      EXPECT_EQ(ci->lastOffset, o->tell());
    }
    // The loop closes a contig only when another one follows, so the last is closed here.
    ci->finish();
    index.addContigIndex(ci.release());
    // The comparisons open the merged file by name, so it must hold all bytes while the writer
    // still exists.
    ASSERT_EQ(o->flush(), 0);
  }
  EXPECT_EQ(testutil::readFile(out), text);
  EXPECT_EQ(index.recordCount, static_cast<uint32_t>(recs.size()));
  expectSameAnswers(&index, out, recs, 3);
  ASSERT_TRUE(index.save(out.c_str()));
  LinearIndex loaded(IndexOptions{});
  ASSERT_TRUE(loaded.load(out.c_str()));
  expectSameAnswers(&loaded, out, recs, 4);
}

template <typename T>
void put(std::string* b, T v) {
  // Appends the value's bytes as they lie in memory, so the expected files have the byte order of
  // the machine that runs the test.
  b->append(reinterpret_cast<const char*>(&v), sizeof v);
}
// The extra byte is the terminating NUL that ends each string in the format.
void putString(std::string* b, const std::string& s) { b->append(s.c_str(), s.size() + 1); }

TEST(LinearIndexFile, FileLayoutIsTheTribbleLinearIndex) {
  testutil::TempDir dir;
  const std::string data = dir.file("small.vcf");
  // The data file's content doesn't matter here, but its size does: it is stored in the header,
  // and the closing offset 700 is its end.
  writeText(data, std::string(700, 'x'));
  LinearIndex idx(IndexOptions{"vcf", true, false});  // partial: no widening
  idx.setContigs({Contig{"chr1", 0, 50000}, Contig{"chr2", 0, 7}});
  GenomeIndex::ContigIndex* ci = idx.newContigIndex("chr1");
  ci->start(100);
  ci->add(9000, 9010, 300);    // bin 1
  ci->add(25000, 25002, 700);  // bin 3
  ci->finish();
  idx.addContigIndex(ci);
  ASSERT_TRUE(idx.save(data.c_str()));

  struct stat st;
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  std::string e("TIDX", 4);
  put<int32_t>(&e, 1);
  put<int32_t>(&e, 3);
  putString(&e, data);
  put<int64_t>(&e, 700);
  // The time is stored in milliseconds but taken from whole seconds, so the expected value ends in
  // three zeros.
  put<int64_t>(&e, static_cast<int64_t>(st.st_mtime) * 1000);
  putString(&e, "");
  put<int32_t>(&e, 0);
  put<int32_t>(&e, 2);
  putString(&e, "DICT:chr1");
  putString(&e, "50000");
  putString(&e, "DICT:chr2");
  putString(&e, "7");
  put<int32_t>(&e, 1);  // chr2 has no records and is not written
  putString(&e, "chr1");
  put<int32_t>(&e, 8000);
  put<int32_t>(&e, 4);  // first bin 1 + four offsets (the closing one included) - 1
  // The longest feature, 9010 - 9000, comes from the first record.
  put<int32_t>(&e, 10);
  put<int32_t>(&e, 0);
  put<int32_t>(&e, 2);
  // Four bins need five offsets. Bin 2 has no records and takes the start of the next one, 300,
  // the same as bin 3, and 700 closes the list.
  for (int64_t v : {100, 100, 300, 300, 700}) put<int64_t>(&e, v);  // bin 0 repeats bin 1
  EXPECT_EQ(testutil::readFile(data + ".idx"), e);
}

// A version 2 file with a sequence dictionary after the flags, written by hand.
std::string version2File(const std::string& data, int64_t size, int64_t time) {
  std::string b("TIDX", 4);
  put<int32_t>(&b, 1);
  put<int32_t>(&b, 2);
  putString(&b, data);
  put<int64_t>(&b, size);
  put<int64_t>(&b, time);
  putString(&b, "");
  // This flag announces the dictionary that follows: a count, then a name and a 32-bit length for
  // each contig. The version 3 layout keeps contig lengths as DICT: properties instead.
  put<int32_t>(&b, 0x8000);
  put<uint32_t>(&b, 1);
  putString(&b, "chr1");
  put<uint32_t>(&b, 1234);
  put<int32_t>(&b, 1);
  putString(&b, "chr1");
  put<int32_t>(&b, 8000);
  // One bin, and so two offsets at the end: 10 where it starts and 90 where the data ends.
  put<int32_t>(&b, 1);
  put<int32_t>(&b, 5);
  put<int32_t>(&b, 0);
  put<int32_t>(&b, 3);
  put<int64_t>(&b, 10);
  put<int64_t>(&b, 90);
  return b;
}

TEST(LinearIndexFile, OlderVersionsStaleAndMismatchedIndexes) {
  testutil::TempDir dir;
  const std::string data = dir.file("d.vcf");
  writeText(data, std::string(90, 'x'));
  // A time with milliseconds, as a file system keeps it and Picard stores it.
  const struct timespec times[2] = {{1700000000, 834000000}, {1700000000, 834567891}};
  ASSERT_EQ(utimensat(AT_FDCWD, data.c_str(), times, 0), 0);
  // The data's time without its fraction. An index that stored whole seconds counts as current
  // just like one that stored the 834 milliseconds, while 835 already brings the warning.
  const int64_t now = int64_t(1700000000) * 1000;
  struct Case {
    const char* what;
    int64_t size, time;
    bool ok;
    std::string message;  // on stderr; empty for none
  } cases[] = {
      {"current", 90, now, true, ""},
      {"current to the millisecond, as Picard stores it", 90, now + 834, true, ""},
      {"a millisecond after the data", 90, now + 835, true, "Warning: outdated index file " + data + ".idx\n"},
      {"stale", 90, now + 5000, true, "Warning: outdated index file " + data + ".idx\n"},
      // A file of another size than the index was made for is one that changed since.
      {"size mismatch", 91, now, false,
       "Index file " + data + ".idx does not cover data file " + data +
           ": it was made for a file of 91 bytes, and the file holds 90 bytes. Was the data file changed after the "
           "index was made? Index a compressed copy instead with `bgzip -k " + data + " && tabix -p vcf " + data +
           ".gz` and give that\n"},
  };
  for (const Case& c : cases) {
    // Only the index is rewritten from case to case, so the data file keeps the time set above.
    writeText(data + ".idx", version2File(data, c.size, c.time));
    LinearIndex idx(IndexOptions{});
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx.load(data.c_str()), c.ok) << c.what;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.message) << c.what;
    if (!c.ok) continue;
    // An older file is brought to the current form on loading: the version becomes 3, the flag is
    // cleared and the dictionary appears as properties.
    EXPECT_EQ(idx.version, 3);
    EXPECT_EQ(idx.flags, 0);
    EXPECT_EQ(idx.properties,
              (std::vector<std::pair<std::string, std::string>>{{"DICT:chr1", "1234"}}));
    ASSERT_EQ(idx.contigs.size(), 1u);
    EXPECT_EQ(idx.contigs[0].length, 1234u);
    EXPECT_EQ(idx.contigIndexes.at("chr1")->startOffset, 10);
    EXPECT_EQ(idx.contigIndexes.at("chr1")->lastOffset, 90);
    EXPECT_EQ(idx.recordCount, 3u);
  }
}

// A current file whose fields can be damaged one by one.
struct RawIdx {
  // The bytes of an index file, together with the byte position of each field that was given a
  // name. A test can then overwrite one field in place and leave the rest intact.
  std::string bytes;
  std::map<std::string, size_t> at;
  template <typename T>
  void field(const char* name, T v) {
    // The position is noted before the value is appended, so it points at the field's first byte.
    // A null name leaves the field out of the map, and set can't reach it.
    if (name) at[name] = bytes.size();
    put<T>(&bytes, v);
  }
  // Writes 4 bytes, so it fits int32 fields only; the 8-byte offsets need set64. A name that was
  // never recorded makes at() throw.
  void set(const char* name, int32_t v) { memcpy(&bytes[at.at(name)], &v, 4); }
  void set64(const char* name, int64_t v) { memcpy(&bytes[at.at(name)], &v, 8); }
};

// Builds a version 3 file for two contigs, each with one bin from 10 to 50 and two records. The
// size given must be that of the data file, or loading would fail for that reason before it
// reached the field under test.
RawIdx validIdx(const std::string& data, int64_t size) {
  RawIdx r;
  r.bytes = "TIDX";
  r.field<int32_t>("type", 1);
  r.field<int32_t>(nullptr, 3);
  putString(&r.bytes, data);
  r.field<int64_t>(nullptr, size);
  r.field<int64_t>(nullptr, 0);
  putString(&r.bytes, "");
  r.field<int32_t>(nullptr, 0);
  r.field<int32_t>("properties", 1);
  putString(&r.bytes, "DICT:chr1");
  putString(&r.bytes, "100");
  r.field<int32_t>("contigs", 2);
  for (const char* name : {"chr1", "chr2"}) {
    putString(&r.bytes, name);
    // Only chr1's fields get the plain names. The comparison goes through std::string because
    // comparing two char pointers would compare addresses.
    r.field<int32_t>(name == std::string("chr1") ? "width" : nullptr, 8000);
    r.field<int32_t>(name == std::string("chr1") ? "bins" : "bins2", 1);
    r.field<int32_t>(nullptr, 5);
    r.field<int32_t>(nullptr, 0);
    r.field<int32_t>(name == std::string("chr1") ? "count" : nullptr, 2);
    r.field<int64_t>(name == std::string("chr1") ? "first" : nullptr, 10);
    r.field<int64_t>(name == std::string("chr1") ? "closing" : nullptr, 50);
  }
  return r;
}

TEST(LinearIndexFile, DamagedFilesFailWithAMessageNamingTheFile) {
  testutil::TempDir dir;
  const std::string data = dir.file("d.vcf");
  writeText(data, std::string(50, 'x'));
  const std::string idxPath = data + ".idx";
  {
    // The undamaged file has to load first, so that each failure below can be put down to the one
    // change made. Two records in each of two contigs give the count of 4.
    writeText(idxPath, validIdx(data, 50).bytes);
    LinearIndex ok(IndexOptions{});
    ASSERT_TRUE(ok.load(data.c_str()));
    EXPECT_EQ(ok.recordCount, 4u);
  }
  // Supplies the places for the cuts. Keeping 6 bytes from the property count on, for instance,
  // leaves the 4-byte count and the first two letters of the name.
  const RawIdx valid = validIdx(data, 50);
  const size_t full = valid.bytes.size();
  struct Case {
    const char* what;
    const char* field;  // null: cut the file
    int32_t value;
    size_t keep;
    const char* message;
  } cases[] = {
      {"wrong magic", nullptr, 0, 0, "is not an index file"},
      {"wrong type", "type", 3, 0, "is not an index file"},
      {"cut in the magic", nullptr, 0, 2, "Failed to load header from index file"},
      {"cut in the path", nullptr, 0, 20, "Failed to load header from index file"},
      {"cut in the properties", nullptr, 0, valid.at.at("properties") + 6,
       "Failed to load header from index file"},
      {"cut in the offsets", nullptr, 0, full - 3, "Failed to load indices from index file"},
      {"cut in the contig count", nullptr, 0, valid.at.at("contigs") + 2,
       "Failed to load indices from index file"},
      {"negative property count", "properties", -1, 0, "Failed to load header from index file"},
      {"property count past the end", "properties", 0x7fffffff, 0,
       "Failed to load header from index file"},
      {"negative contig count", "contigs", -3, 0, "Failed to load indices from index file"},
      {"contig count past the end", "contigs", 0x7fffffff, 0,
       "Failed to load indices from index file"},
      {"negative bin count", "bins", -2, 0, "Failed to load indices from index file"},
      {"bin count past the end", "bins", 0x7ffffffe, 0, "Failed to load indices from index file"},
      {"zero bin width", "width", 0, 0, "Failed to load indices from index file"},
      {"negative record count", "count", -1, 0, "Failed to load indices from index file"},
  };
  for (const Case& c : cases) {
    RawIdx r = validIdx(data, 50);
    // A case names a field to overwrite, or gives a length to cut to, or has neither and gets its
    // magic spoiled.
    if (c.field) {
      r.set(c.field, c.value);
    } else if (c.keep) {
      r.bytes.resize(c.keep);
    } else {
      r.bytes[0] = 'X';
    }
    writeText(idxPath, r.bytes);
    LinearIndex idx(IndexOptions{});
    testing::internal::CaptureStderr();
    bool ok = idx.load(data.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find(idxPath), std::string::npos) << c.what << ": " << err;
    // A failed load must leave nothing behind, even when the damage lies after parts that were
    // already read.
    EXPECT_TRUE(idx.contigs.empty() && idx.contigIndexes.empty()) << c.what;
  }

  // Two contigs of one name.
  RawIdx dup = validIdx(data, 50);
  // Searching from the back finds the contig entry and not some part of the data path at the
  // front. The new name has the same length, so all following fields stay in place.
  dup.bytes.replace(dup.bytes.rfind("chr2"), 4, "chr1");
  writeText(idxPath, dup.bytes);
  LinearIndex idx(IndexOptions{});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(idx.load(data.c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("listed twice"), std::string::npos);
}

// Checked whole as it loads: offsets inside the data and in file order. Some indexers let the first
// bin begin at the start of the file, inside the header: that is a place in the data.
TEST(LinearIndexFile, OffsetsOutOfOrderOrPastTheDataAreRefusedWhole) {
  testutil::TempDir dir;
  const std::string plain = dir.file("d.vcf");
  writeText(plain, std::string(50, 'x'));
  // Over a bgzip'd file the offsets are virtual: the block's place above the place in its data.
  const std::string gz = dir.file("d.vcf.gz");
  testutil::check("bgzip -c " + plain + " > " + gz);
  struct stat st;
  ASSERT_EQ(stat(gz.c_str(), &st), 0);
  const int64_t gzSize = st.st_size;
  // The block's place in the file goes above the low 16 bits, which hold the offset inside the
  // block. For a file of 80 bytes this is 52 << 16, or 3407872.
  const int64_t eofBlock = (gzSize - 28) << 16;  // the empty block that ends a bgzip'd file
  auto fix = [](const std::string& data) {
    return "Index a compressed copy instead with `bgzip -k " + data + " && tabix -p vcf " + data + ".gz` and give that";
  };
  auto damaged = [](const std::string& data) { return "Index file " + data + ".idx of data file " + data + " is damaged: "; };
  // A place of bgzip'd data is named by its block and the offset in it.
  auto past = [&](const std::string& data, int64_t byte, int64_t size) {
    const std::string at = data == gz ? "offset 0 in the block at byte " : "byte ";
    return "Index file " + data + ".idx does not cover data file " + data + ": it lists data at " + at +
           std::to_string(byte) + ", past the end of the file (" + std::to_string(size) +
           " bytes). Was the data file changed after the index was made? " + fix(data);
  };
  const struct Case {
    const char* what;
    const char* field;
    int64_t value;
    std::string message;  // "" when it loads
    bool bgzf = false;
  } cases[] = {
      {"valid", "first", 10, ""},
      {"first bin at the start of the file", "first", 0, ""},
      {"closing offset 0", "closing", 0,
       damaged(plain) + "its offset of bin 1 of contig chr1 goes back in the file. " + fix(plain)},
      {"closing offset before the first", "closing", 9,
       damaged(plain) + "its offset of bin 1 of contig chr1 goes back in the file. " + fix(plain)},
      {"offset past the data", "closing", 60, past(plain, 60, 50)},
      {"negative offset", "first", -1, damaged(plain) + "its offset of bin 0 of contig chr1 names no place. " + fix(plain)},
      {"bgzip'd data, closing at its last block", "closing", eofBlock, "", true},
      {"bgzip'd data, closing past its last block", "closing", (gzSize + 10) << 16, past(gz, gzSize + 10, gzSize), true},
  };
  for (const Case& c : cases) {
    const std::string& data = c.bgzf ? gz : plain;
    // The real size of the chosen file is stored, so these cases get past the size check and reach
    // the checks on offsets.
    RawIdx r = validIdx(data, c.bgzf ? gzSize : 50);
    // Only chr1's entry changes, while chr2 still starts at 10. The valid cases therefore also
    // show that order is required within a contig and not from one contig to the next.
    r.set64(c.field, c.value);
    writeText(data + ".idx", r.bytes);
    LinearIndex idx(IndexOptions{});
    testing::internal::CaptureStderr();
    // An empty message stands for a load that succeeds and prints nothing.
    EXPECT_EQ(idx.load(data.c_str()), c.message.empty()) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message.empty() ? "" : c.message + "\n") << c.what;
  }
}

TEST(LinearIndexFile, SaveAndLoadFailuresAreReported) {
  testutil::TempDir dir;
  LinearIndex idx(IndexOptions{});
  testing::internal::CaptureStderr();
  // Saving stores the size and time of the data file, so without that file there is nothing to
  // write.
  EXPECT_FALSE(idx.save(dir.file("missing.vcf").c_str()));  // no data file to describe
  EXPECT_FALSE(idx.load(dir.file("missing.vcf").c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(dir.file("missing.vcf")), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to open index file " + dir.file("missing.vcf") + ".idx"),
            std::string::npos)
      << err;
}

}  // namespace

// Picard indexes a gVCF with an interval tree (index type 2): each node names the records of a
// span of positions by the bytes they take. Region reads through it find what bcftools finds.
TEST(LinearIndexFile, PicardIntervalTreeAnswersRegionsAsBcftools) {
  if (testutil::run("command -v PicardCommandLine").status != 0) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  const std::string data = dir.file("tree.vcf");
  testutil::make(std::string(KORV_TEST_DATA) + "/make_tree_index.sh " + dir.path(), data + ".idx");
  const std::string picard = testutil::readFile(data + ".idx");
  ASSERT_GT(picard.size(), 8u);
  // The type follows the 4-byte magic, and byte 4 is its lowest byte on a little-endian machine.
  // The size check above keeps this access in range.
  ASSERT_EQ(picard[4], 2) << "Picard wrote another kind of index";

  const char* regions[] = {"c1:1-1",          "c1:49990-50010", "c1:54233-54234", "c1:58460-58470",
                           "c1:60170-60179",  "c1:60180-70000", "c2:1-70000",     "c2:30000-30000",
                           "c2:61300-61313"};
  // One bcftools run answers every region, each answer closed by a line "=".
  std::string script = "cd " + dir.path() + " && bgzip -c tree.vcf > b.vcf.gz && tabix -p vcf b.vcf.gz";
  // The && chain stops at the first command that fails, so a broken step can't pass for an empty
  // answer. The closing lines keep the regions apart, and a record reported for the wrong region
  // shows as a difference.
  for (const char* r : regions) script += std::string(" && bcftools view -H -r ") + r + " b.vcf.gz && echo =";
  const std::string want = testutil::check(script);

  LinearIndex idx(IndexOptions{});
  ASSERT_TRUE(idx.load(data.c_str()));
  EXPECT_EQ(idx.dictionary(), (std::vector<std::string>{"c1", "c2"}));
  std::unique_ptr<IOHandle> in(IOHandle::create(data.c_str(), "r"));
  std::string got;
  for (const char* r : regions) {
    const std::string text(r);
    const size_t colon = text.find(':'), dash = text.find('-');
    // Turns the 1-based inclusive region into a 0-based half-open one: 49990-50010 becomes 49989
    // to 50010, so only the start is lowered.
    const uint32_t beg = static_cast<uint32_t>(std::stoul(text.substr(colon + 1, dash - colon - 1))) - 1;
    const uint32_t end = static_cast<uint32_t>(std::stoul(text.substr(dash + 1)));
    got += throughIndex(&idx, in.get(), text.substr(0, colon), beg, end) + "=\n";
  }
  EXPECT_EQ(got, want);

  // Damaged copies: counts, places and names are checked before any is used.
  size_t at = 12;                             // magic, type, version
  at = picard.find('\0', at) + 1 + 16;        // path, size, time
  at = picard.find('\0', at) + 1 + 4;         // md5, flags
  int32_t props;
  memcpy(&props, &picard[at], 4);
  at += 4;
  // Each property is a name and a value, both ending in a NUL, so twice the count of strings is
  // skipped.
  for (int32_t i = 0; i < 2 * props; ++i) at = picard.find('\0', at) + 1;
  // The 4-byte contig count comes before the first name, and the interval count follows that
  // name's NUL.
  const size_t firstName = at + 4, firstCount = picard.find('\0', firstName) + 1;
  // Takes the bytes by value, so each case damages its own copy and the file Picard wrote stays
  // whole for the next.
  auto put32 = [](std::string b, size_t where, int32_t v) {
    return b.replace(where, 4, reinterpret_cast<char*>(&v), 4);
  };
  std::string dup = picard;
  dup.replace(dup.rfind("c2"), 2, "c1");
  // Behind the 4-byte count each interval takes 20 bytes and has its place in the file 8 bytes in.
  // So firstCount + 12 is the place of the first interval and firstCount + 32 that of the second,
  // which is moved to 400 to collide with its neighbour.
  const struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"interval count past the end", put32(picard, firstCount, 0x7ffffff0), "Failed to load indices from index file"},
      {"negative interval count", put32(picard, firstCount, -1), "Failed to load indices from index file"},
      {"interval past the data", put32(picard, firstCount + 4 + 8, 1 << 30), "past the end of the file"},
      {"intervals sharing their bytes", put32(picard, firstCount + 4 + 20 + 8, 400), "overlap or go back"},
      {"a contig listed twice", dup, "listed twice"},
  };
  for (const Case& c : cases) {
    writeText(data + ".idx", c.bytes);
    LinearIndex damaged(IndexOptions{});
    testing::internal::CaptureStderr();
    const bool ok = damaged.load(data.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_TRUE(damaged.contigIndexes.empty()) << c.what;
  }
}
