/*
 * Checks two mergers: VcfMerger, which spreads unordered lines over temporary part files by contig
 * group and joins them into one sorted, indexed VCF, and VcfFileMerger, which merges inputs that
 * are already sorted. The main tests build shard files together with the body expected from them,
 * run the merge under various thread, block and group settings, and compare text, index and
 * leftover "_tmp_" files. The error tests damage files between addFile and merge, fill a small
 * disk or pass bad inputs, and require the error to reach the caller.
 */
#include "readdata/vcfmerger.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "driver/threadcoop.h"
#include "readdata/vcffilemerger.h"
#include "testutil.h"

namespace {

// A contig list with storage for its names.
struct ContigList {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::vector<Contig> list;

  void add(const std::string& name, uint32_t length) {
    names.push_back(name);
    lengths.push_back(length);
  }
  // Call after the last add: the entries point into `names`.
  void finish() {
    list.clear();
    for (size_t i = 0; i < names.size(); ++i) list.push_back({names[i].c_str(), 0, lengths[i]});
  }
  // The position in the list is the contig's sort rank; an unknown name gives -1.
  int find(const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int>(i);
    return -1;
  }
};

ContigList refContigs() {
  ContigList c;
  std::ifstream fai(std::string(KORV_TEST_DATA) + "/ref.fa.fai");
  std::string name;
  uint32_t length;
  std::string rest;
  while (fai >> name >> length && std::getline(fai, rest)) c.add(name, length);
  c.finish();
  // Returning moves or elides c, and a moved vector keeps its elements in place, so the name
  // pointers in `list` stay valid. A copied ContigList would still point into the names of its
  // source.
  return c;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// The whole text of a plain or gzip-compressed file, read with zlib rather than the code
// under test.
std::string readText(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  // The failure comes back as text, so the caller's comparison fails and shows the path.
  if (!f) return "<cannot open " + path + ">";
  std::string text;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, n);
  gzclose(f);
  return text;
}

std::string bodyOf(const std::string& text) {
  std::string body;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    e = e == std::string::npos ? text.size() : e + 1;
    if (text[p] != '#') body.append(text, p, e - p);
    p = e;
  }
  return body;
}

// The names come in readdir's order, so a caller that expects several of them sorts first.
std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = readdir(d))
    if (strstr(e->d_name, "_tmp_")) found.push_back(e->d_name);
  closedir(d);
  return found;
}

// A pool of real threads, joined however the test leaves its scope.
struct Pool {
  thread_coop coop;
  explicit Pool(int threads) {
    // The threads start with an empty function, which leaves the merger's jobs as the pool's work;
    // Pool(0) starts none.
    for (int i = 0; i < threads; ++i) coop.spawn([] {});
  }
  ~Pool() { coop.joinAll(); }
};

// Score-record-like lines in no order, spread over shard files, with the sorted body that a
// merge of them must produce for the contig order of `contigs`.
struct Shards {
  std::vector<std::string> paths;
  std::string expected;
};

// The seed is fixed by the caller, so a failure can be repeated. Each line goes to a random shard
// and, with its contig rank and position, into `kept`, whose sorted texts make up `expected`.
Shards makeShards(const std::string& dir, const ContigList& contigs, int lineCount,
                  int shardCount, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> texts(shardCount);
  std::vector<std::tuple<int, uint32_t, std::string>> kept;
  std::string prevLine;
  int prevContig = 0;
  uint32_t prevPos = 1;
  for (int i = 0; i < lineCount; ++i) {
    int contig = static_cast<int>(rng() % contigs.names.size());
    uint32_t pos = 1 + rng() % contigs.lengths[contig];
    if (i % 13 == 0) {  // same place as the line before, other text
      contig = prevContig;
      pos = prevPos;
    }
    std::string info = std::to_string(rng() % 1000) + ";" + std::to_string(rng() % 60) + ";r" +
                       std::to_string(i);
    if (i % 500 == 7) info.append(1200 + rng() % 2000, 'A' + rng() % 26);  // over 1 KB
    std::string line = contigs.names[contig] + "\t" + std::to_string(pos) +
                       "\t*\t*\t*\t*\t*\t" + info + "\n";
    if (i % 97 == 0 && !prevLine.empty()) line = prevLine;  // identical lines all stay
    prevLine = line;
    prevContig = contig;
    prevPos = pos;
    // Taken from the text, since `line` may just have been replaced by the previous line, and
    // `contig` and `pos` then do not describe it.
    int c = contigs.find(line.substr(0, line.find('\t')));
    uint32_t p = static_cast<uint32_t>(std::stoul(line.substr(line.find('\t') + 1)));
    kept.emplace_back(c, p, line);
    std::string& shard = texts[rng() % shardCount];
    shard += line;
    // None of these three lines goes into `kept`: a merge has to drop comments, contigs that are
    // not in the list and lines without a tab when it reads a shard.
    if (i % 211 == 0) shard += "#a comment line\nchrUnknown\t5\t*\t*\t*\t*\t*\tx\nno tab here\n";
  }
  // A last line without its line end must still come out as a line of its own.
  std::string last = contigs.names[0] + "\t77\t*\t*\t*\t*\t*\tlast";
  // Must be the last text added to shard 0, or the next line would be joined to it. The expected
  // copy gets the '\n' that the file lacks.
  texts[0] += last;
  kept.emplace_back(0, 77, last + "\n");

  // Tuples compare by contig rank, then position, then the whole line by bytes, so lines at the
  // same place have one fixed order whichever shard they came from.
  std::sort(kept.begin(), kept.end());
  Shards s;
  for (auto& k : kept) s.expected += std::get<2>(k);
  for (int i = 0; i < shardCount; ++i) {
    s.paths.push_back(dir + "/shard_" + std::to_string(i));
    writeFile(s.paths.back(), texts[i]);
  }
  return s;
}

struct MergeConfig {
  int threads;  // -1: no pool
  // Number of lines a part file takes before the next one is begun.
  int blockSize;
  int groups;
};

void runMerge(const ContigList& contigs, const Shards& shards, const std::string& out,
              const MergeConfig& cfg) {
  // Declared before the merger and so destroyed after it: the threads are still there if the
  // merger's destructor has work to do. With -1 the pool is empty and is not handed over.
  Pool pool(std::max(cfg.threads, 0));
  VcfMerger merger(&contigs.list, out, cfg.blockSize, cfg.groups);
  if (cfg.threads >= 0) merger.setThreadPool(&pool.coop);
  for (const std::string& p : shards.paths) merger.addFile(p.c_str());
  merger.merge();
}

}  // namespace

TEST(VcfMergerTest, SortedOutputIsTheSameForAnyPoolAndGrouping) {
  testutil::TempDir dir;
  ContigList contigs = refContigs();
  ASSERT_EQ(contigs.list.size(), 3u);
  Shards shards = makeShards(dir.path(), contigs, 6000, 12, 20240611);

  const MergeConfig configs[] = {
      {-1, 1000000, 256},  // one part per group, groups run on the caller
      {1, 300, 2},         // several parts per group, a k-way merge in each
      {16, 300, 2},
      {16, 97, 256},
      {0, 500, 1},  // a pool without threads of its own: the waiter runs every job
  };
  std::string first;
  for (const MergeConfig& cfg : configs) {
    SCOPED_TRACE("threads " + std::to_string(cfg.threads) + " block " +
                 std::to_string(cfg.blockSize) + " groups " + std::to_string(cfg.groups));
    // The pointer difference is the position in `configs`. The byte comparison further down counts
    // on score_1 and score_2 being the runs with 1 and 16 threads that share block 300 and 2
    // groups.
    std::string out = dir.file("score_" + std::to_string(&cfg - configs) + ".vcf.gz");
    runMerge(contigs, shards, out, cfg);
    std::string text = readText(out);
    ASSERT_EQ(bodyOf(text), shards.expected);
    EXPECT_EQ(text.compare(0, 13, "##fileformat="), 0);
    EXPECT_NE(text.find("##contig=<ID=chr2,length=40000,assembly=unknown>\n"), std::string::npos);
    EXPECT_NE(text.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), std::string::npos);
    // The first run's text, header included, becomes the standard for the later ones. Comparing
    // inside EXPECT_TRUE keeps a failure from printing both files.
    if (first.empty()) first = text;
    EXPECT_TRUE(text == first) << "output differs from the first configuration";
    EXPECT_EQ(tempFilesIn(dir.path()), std::vector<std::string>());
    struct stat st;
    EXPECT_EQ(stat((out + ".tbi").c_str(), &st), 0);
  }

  // With the same grouping, even the compressed bytes do not depend on the threads.
  EXPECT_TRUE(testutil::readFile(dir.file("score_1.vcf.gz")) ==
              testutil::readFile(dir.file("score_2.vcf.gz")));

  // The index answers region queries as one that tabix builds itself.
  std::string out = dir.file("score_2.vcf.gz");
  // The copy has the same bytes, so a differing answer can come only from the index.
  std::string ref = dir.file("reference.vcf.gz");
  testutil::RunResult made =
      testutil::run("cp '" + out + "' '" + ref + "' && tabix -p vcf '" + ref + "'");
  ASSERT_EQ(made.status, 0) << made.err;
  // Two empty answers agree too, so the regions that return lines are counted: at least 6 of the 8
  // must, which leaves room for narrow ones such as chr2:5-5.
  int nonEmpty = 0;
  for (const char* region : {"chr1", "chr2", "chrM", "chr1:1-1000", "chr1:30000-30500",
                             "chr2:39000-40000", "chrM:16000-16569", "chr2:5-5"}) {
    SCOPED_TRACE(region);
    testutil::RunResult ours = testutil::run("tabix '" + out + "' " + region);
    testutil::RunResult theirs = testutil::run("tabix '" + ref + "' " + region);
    ASSERT_EQ(ours.status, 0) << ours.err;
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_EQ(ours.out, theirs.out);
    nonEmpty += !ours.out.empty();
  }
  EXPECT_GE(nonEmpty, 6);
}

// The duplicate-marking score file is named score.txt.gz: its index must still be a VCF
// index, or region reads of it fail.
TEST(VcfMergerTest, ScoreFileIndexAnswersRegionQueries) {
  testutil::TempDir dir;
  ContigList contigs = refContigs();
  Shards shards = makeShards(dir.path(), contigs, 400, 3, 5);
  std::string out = dir.file("score.txt.gz");
  runMerge(contigs, shards, out, {2, 100, 256});
  std::string chr2;
  // Each expected line ends in '\n', so find succeeds and p moves on. The tab in the compared
  // prefix keeps out longer names that begin with chr2.
  for (size_t p = 0; p < shards.expected.size();) {
    size_t e = shards.expected.find('\n', p) + 1;
    if (shards.expected.compare(p, 5, "chr2\t") == 0) chr2.append(shards.expected, p, e - p);
    p = e;
  }
  testutil::RunResult r = testutil::run("tabix '" + out + "' chr2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, chr2);
}

TEST(VcfMergerTest, PlainOutputFollowsTheContigListOrder) {
  testutil::TempDir dir;
  ContigList ref = refContigs();
  ContigList contigs;  // not the order of the names, nor of the reference
  for (const char* name : {"chrM", "chr1", "chr2"}) contigs.add(name, ref.lengths[ref.find(name)]);
  contigs.finish();
  Shards shards = makeShards(dir.path(), contigs, 3000, 5, 7);
  // A name that does not end in .gz gives uncompressed output, with an .idx index instead of a
  // .tbi.
  std::string out = dir.file("evidence.data");
  runMerge(contigs, shards, out, {4, 250, 2});
  EXPECT_EQ(bodyOf(testutil::readFile(out)), shards.expected);
  struct stat st;
  EXPECT_EQ(stat((out + ".idx").c_str(), &st), 0);
  EXPECT_EQ(tempFilesIn(dir.path()), std::vector<std::string>());
}

TEST(VcfMergerTest, MergerWithoutLinesWritesTheHeaderAndIndex) {
  ContigList contigs = refContigs();
  for (const char* name : {"empty.txt.gz", "empty.txt"}) {
    SCOPED_TRACE(name);
    testutil::TempDir dir;
    std::string out = dir.file(name);
    {
      // Built before the merger, so at the end of the block the merger is destroyed first and its
      // merge can still use the pool.
      Pool pool(2);
      VcfMerger merger(&contigs.list, out, 100, 256);
      merger.setThreadPool(&pool.coop);
      // Deleting the merger runs the merge.
    }
    EXPECT_EQ(readText(out),
              "##fileformat=VCFv4.2\n"
              "##contig=<ID=chr1,length=60000,assembly=unknown>\n"
              "##contig=<ID=chr2,length=40000,assembly=unknown>\n"
              "##contig=<ID=chrM,length=16569,assembly=unknown>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    struct stat st;
    std::string index = out + (out.back() == 'z' ? ".tbi" : ".idx");
    EXPECT_EQ(stat(index.c_str(), &st), 0);
    EXPECT_EQ(tempFilesIn(dir.path()), std::vector<std::string>());
  }
}

// The parts are listed after addFile and before merge, since merging removes them. A suffix is the
// group and the part within it: 0_1 is the second part of group 0.
TEST(VcfMergerTest, LinesGoToTheirGroupsPartFiles) {
  struct Case {
    const char* what;
    int contigCount, groups, blockSize;
    std::vector<int> lineContigs;            // one line per entry, on that contig
    std::vector<std::string> partsExpected;  // suffixes after "_tmp_"
  };
  // 600 = 256 * 2 + 88, so the first 88 groups take 3 contigs each (0 to 263) and the other 168
  // take 2. Contig 263 is thus in group 87, 264 and 265 are in 88, and 599 is in 255. With a block
  // of 4, the fifth line opens part 0_1.
  const Case cases[] = {
      {"600 contigs in 256 groups: 88 groups of 3, then groups of 2", 600, 256, 10,
       {0, 2, 3, 263, 264, 265, 599},
       {"0_0", "1_0", "87_0", "88_0", "255_0"}},
      {"fewer contigs than groups: one contig a group", 3, 256, 10, {0, 1, 2},
       {"0_0", "1_0", "2_0"}},
      {"exactly a block of lines: one part", 3, 1, 4, {0, 1, 2, 0}, {"0_0"}},
      {"one line more: a second part", 3, 1, 4, {0, 1, 2, 0, 1}, {"0_0", "0_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    ContigList contigs;
    for (int i = 0; i < c.contigCount; ++i) contigs.add("c" + std::to_string(i), 1000);
    contigs.finish();
    std::string in = dir.file("in"), out = dir.file("out.txt");
    std::string text;
    for (int k : c.lineContigs) text += "c" + std::to_string(k) + "\t10\t*\t*\n";
    writeFile(in, text);
    VcfMerger merger(&contigs.list, out, c.blockSize, c.groups);
    merger.addFile(in.c_str());
    std::vector<std::string> parts = tempFilesIn(dir.path());
    std::sort(parts.begin(), parts.end());
    std::vector<std::string> expected;
    for (const std::string& s : c.partsExpected) expected.push_back("out.txt_tmp_" + s);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(parts, expected);
    merger.merge();
    // Comparing sizes shows lost or added text; the order of the lines is left to the other tests.
    EXPECT_EQ(bodyOf(testutil::readFile(out)).size(), text.size());
  }
}

// A failing group job must end the merge with its error on the calling thread: the jobs of
// later groups, waiting for their turn, must not hang, and no temporary file may stay.
TEST(VcfMergerTest, GroupErrorsReachTheCaller) {
  struct Case {
    const char* what;
    // Called after the shards are added and before merge, when the part files exist.
    std::function<void(const std::string& out)> breakIt;
    std::string message;  // expected within the error
  };
  // With three contigs in three groups, chr2 is group 1, and the large block keeps its lines in
  // one part, _tmp_1_0. A directory of that name can be opened but not read; one named _tmp_1.gz
  // stands where the group's compressed file has to go. A line without a tab is skipped in a shard
  // but is an error in a part file.
  const Case cases[] = {
      {"a part file vanished",
       [](const std::string& out) { unlink((out + "_tmp_1_0").c_str()); },
       "VcfMerger: Cannot open file "},
      {"a part file cannot be read",
       [](const std::string& out) {
         // mkdir fails while the name is taken, so the part file has to go first.
         unlink((out + "_tmp_1_0").c_str());
         mkdir((out + "_tmp_1_0").c_str(), 0755);
       },
       "failed to read from file "},
      {"a part file is corrupt",
       [](const std::string& out) {
         unlink((out + "_tmp_1_0").c_str());
         writeFile(out + "_tmp_1_0", "chr2\t5\t*\t*\nno tab in this line\n");
       },
       "is in incorrect format or corrupted"},
      {"a group file cannot be compressed in the group's turn",
       [](const std::string& out) { mkdir((out + "_tmp_1.gz").c_str(), 0755); },
       "_tmp_1.gz"},
  };
  ContigList contigs = refContigs();
  for (const Case& c : cases) {
    for (int threads : {-1, 1, 16}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      testutil::TempDir dir;
      Shards shards = makeShards(dir.path(), contigs, 600, 3, 99);
      std::string out = dir.file("score.txt.gz");
      std::string error;
      {
        // The inner block destroys the merger and the pool before the checks, so leftover files
        // are looked for once the threads have been joined.
        Pool pool(std::max(threads, 0));
        VcfMerger merger(&contigs.list, out, 1000000, 3);  // group 1 holds chr2
        if (threads >= 0) merger.setThreadPool(&pool.coop);
        for (const std::string& p : shards.paths) merger.addFile(p.c_str());
        c.breakIt(out);
        try {
          merger.merge();
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      // rmdir removes just directories, so it clears those made by breakIt but leaves a real part
      // file for the next check to find.
      rmdir((out + "_tmp_1_0").c_str());
      rmdir((out + "_tmp_1.gz").c_str());
      EXPECT_EQ(tempFilesIn(dir.path()), std::vector<std::string>());
    }
  }
}

// Needs the right to mount and is skipped without it. Each case must end with the system's text
// for ENOSPC and leave no temporary files on the full disk.
TEST(VcfMergerTest, FullDiskIsAnError) {
  testutil::TempDir dir;
  std::string mnt = dir.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  }
  // The destructor unmounts whichever way the test returns. Declared after `dir`, it runs first,
  // so the temporary directory is no longer a mount point's parent when it is removed.
  struct Unmount {
    std::string path;
    ~Unmount() { umount(path.c_str()); }
  } unmount{mnt};

  ContigList contigs = refContigs();
  struct Case {
    const char* what;
    int lines;  // on chr1, about 60 bytes each
  };
  // 40 KB of parts fit, but their sorted copies do not; 90 KB do not even fit as parts.
  const Case cases[] = {{"sorting a group", 700}, {"spreading the lines", 1500}};
  for (const Case& c : cases) {
    for (int threads : {-1, 16}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      std::string in = dir.file("in");
      std::string text;
      // Positions fall from 50000 by 7 a line, so the lines arrive in reverse order; with 1500
      // lines the last is at 39507.
      for (int i = 0; i < c.lines; ++i)
        text += "chr1\t" + std::to_string(50000 - i * 7) + "\t*\t*\t*\t*\t*\t100;20;3;0;1;read" +
                std::to_string(i) + "\n";
      text += "chr2\t5\t*\t*\t*\t*\t*\tx\nchrM\t5\t*\t*\t*\t*\t*\ty\n";
      writeFile(in, text);
      std::string out = mnt + "/score.txt.gz";
      std::string error;
      {
        Pool pool(std::max(threads, 0));
        // The merger is built inside the try because addFile, which spreads the lines, may already
        // run out of space. Its destructor has run by the time the handler starts.
        try {
          VcfMerger merger(&contigs.list, out, 1000000, 3);
          if (threads >= 0) merger.setThreadPool(&pool.coop);
          merger.addFile(in.c_str());
          merger.merge();
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      EXPECT_NE(error.find(strerror(ENOSPC)), std::string::npos) << error;
      EXPECT_EQ(tempFilesIn(mnt), std::vector<std::string>());
      // Frees the space for the next round; unlink just fails if the file was not made.
      unlink(out.c_str());
      unlink((out + ".tbi").c_str());
    }
  }
}

TEST(VcfFileMergerTest, MergesSortedInputsInRecordOrder) {
  testutil::TempDir dir;
  ContigList contigs = refContigs();
  const std::string longInfo(3000, 'L');
  const std::string hugeInfo(600000, 'H');  // longer than a whole batch
  // Header lines and the unlisted chrUn are dropped, and an empty or header-only input adds
  // nothing. At chr1:5 the first input has b and c and the second a and c, which come out as a, b,
  // c, c.
  std::vector<std::string> texts = {
      "##header\nchr1\t5\t*\tb\nchr1\t5\t*\tc\nchrUn\t3\t*\tx\nchr1\t100\tID\t" + longInfo +
          "\nchr2\t1\t*\tx",  // no line end at the end
      "chr1\t5\t*\ta\nchr1\t5\t*\tc\nchr1\t6\t*\t" + hugeInfo + "\nchr2\t7\t*\ty\n",
      "",
      "#only a header\n",
  };
  // Equal places in byte order, identical lines both kept, the missing line end supplied.
  std::string expected = "chr1\t5\t*\ta\nchr1\t5\t*\tb\nchr1\t5\t*\tc\nchr1\t5\t*\tc\n" +
                         std::string("chr1\t6\t*\t") + hugeInfo + "\nchr1\t100\tID\t" + longInfo +
                         "\nchr2\t1\t*\tx\nchr2\t7\t*\ty\n";
  // Inputs of several batches each: 400 lines of about 3 KB per input.
  std::vector<std::tuple<int, uint32_t, std::string>> big;
  // Input f holds positions 1000 + i * 10 + f, so the three take turns: 1000, 1001, 1002, 1010.
  // Each has its own letter and length, so a line in the wrong place shows.
  for (int f = 0; f < 3; ++f) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      std::string line = "chrM\t" + std::to_string(1000 + i * 10 + f) + "\t*\t" +
                         std::string(2900 + f, 'a' + f) + "\n";
      text += line;
      // 2 is chrM's rank; as it is the last contig, these lines can simply follow the expected
      // text built above.
      big.emplace_back(2, 1000 + i * 10 + f, line);
    }
    texts.push_back(text);
  }
  std::sort(big.begin(), big.end());
  for (auto& b : big) expected += std::get<2>(b);

  std::vector<std::string> inputs;
  for (size_t i = 0; i < texts.size(); ++i) {
    inputs.push_back(dir.file("in" + std::to_string(i)));
    writeFile(inputs.back(), texts[i]);
  }
  std::string out = dir.file("group");
  VcfFileMerger::merge(&contigs.list, inputs, out, nullptr);
  EXPECT_TRUE(testutil::readFile(out) == expected);
  struct stat st;
  EXPECT_EQ(stat((out + ".idx").c_str(), &st), 0);
}

TEST(VcfFileMergerTest, BadInputsAreErrors) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::string message;
  };
  const Case cases[] = {
      {"missing input", [](const std::string&) {}, "VcfHandle: Cannot open file "},
      // Reading a directory fails: that must not pass for the end of the input.
      {"read error", [](const std::string& p) { mkdir(p.c_str(), 0755); },
       "VcfHandle: failed to read from file "},
      {"line without a tab", [](const std::string& p) { writeFile(p, "chr1\t5\t*\ta\nchr1 7\n"); },
       " is in incorrect format or corrupted"},
  };
  ContigList contigs = refContigs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    std::string good = dir.file("good"), bad = dir.file("bad");
    // A valid input comes first in the list, so the error has to name the file that failed and not
    // just the first one.
    writeFile(good, "chr1\t1\t*\tg\n");
    c.make(bad);
    try {
      VcfFileMerger::merge(&contigs.list, {good, bad}, dir.file("out"), nullptr);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
      EXPECT_NE(m.find(bad), std::string::npos) << m;
    }
  }
}
