#include "readdata/vcfcache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "readdata/fastareader.h"
#include "readdata/iohandle.h"
#include "readdata/linearindex.h"
#include "readdata/pieceledger.h"
#include "readdata/tabix.h"
#include "testutil.h"

namespace {

typedef VCFCache::Record Record;

const std::string kRef = std::string(KORV_TEST_DATA) + "/ref.fa";

struct RefContig {
  std::string name;
  uint32_t length;
};

std::vector<RefContig> refContigs() {
  FastaReader ref(kRef);
  std::vector<Contig> list;
  std::map<std::string, int> byName;
  ref.getContigs(list, byName);
  std::vector<RefContig> out;
  for (const Contig& c : list) out.push_back(RefContig{c.name, c.length});
  return out;
}

std::string randomText(std::mt19937& rng, size_t n, const char* alphabet) {
  const size_t k = strlen(alphabet);
  std::string s(n, ' ');
  for (char& c : s) c = alphabet[rng() % k];
  return s;
}

// A sorted two-sample VCF over the reference's contigs: SNVs, deletions written out in REF,
// symbolic deletions with END (some reaching over several 16 KiB windows, END first or last in
// INFO), runs of records at one position, and a few lines longer than 32 KiB whose FORMAT
// column begins beyond the reach of 16-bit offsets.
std::string makeVcf(uint32_t seed, int records) {
  const std::vector<RefContig> contigs = refContigs();
  std::mt19937 rng(seed);
  std::string vcf = "##fileformat=VCFv4.2\n";
  uint64_t total = 0;
  for (const RefContig& c : contigs) {
    vcf += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n";
    total += c.length;
  }
  vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
  int serial = 0;
  for (const RefContig& c : contigs) {
    const int n = static_cast<int>(static_cast<uint64_t>(records) * c.length / total);
    std::vector<uint32_t> pos;
    for (int k = 0; k < n; ++k) {
      pos.push_back(k > 0 && rng() % 12 == 0 ? pos.back() : 1 + rng() % (c.length - 10));
    }
    std::sort(pos.begin(), pos.end());
    for (uint32_t p : pos) {
      ++serial;
      const int kind = rng() % 100;
      const uint32_t refLen = kind < 75   ? 1
                              : kind < 90 ? 2 + rng() % 9
                              : kind < 93 ? 200 + rng() % 1300
                                          : 1;
      const std::string ref = randomText(rng, std::min(refLen, c.length + 1 - p), "ACGT");
      std::string alt = ref.size() == 1 ? (ref == "A" ? "C" : "A") : ref.substr(0, 1);
      std::string info = "DP=" + std::to_string(rng() % 200);
      if (kind >= 93) {
        const uint32_t span = kind >= 98 ? 16000 + rng() % 20000 : 50 + rng() % 3000;
        const uint32_t end = std::min(c.length, p + span);
        alt = "<DEL>";
        info = kind % 2 ? "END=" + std::to_string(end) + ";" + info
                        : info + ";END=" + std::to_string(end);
      }
      const size_t pad = serial % 1500 == 700 ? 40000 + rng() % 20000 : 20 + rng() % 60;
      info += ";XS=" + randomText(rng, pad, "abcdefghijklmnopqrstuvwxyz");
      vcf += c.name + "\t" + std::to_string(p) + "\trs" + std::to_string(serial) + "\t" + ref +
             "\t" + alt + "\t" + std::to_string(rng() % 100) + "\tPASS\t" + info +
             "\tGT:DP\t0/1:" + std::to_string(rng() % 50) + "\t1/1:" + std::to_string(rng() % 50) +
             "\n";
    }
  }
  return vcf;
}

void writeText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(fclose(f), 0);
}

// bgzip + tabix, as a user would make an indexed input.
void bgzipAndIndex(const std::string& plain, const std::string& gz) {
  testutil::RunResult r =
      testutil::run("bgzip -c '" + plain + "' > '" + gz + "' && tabix -f -p vcf '" + gz + "'");
  ASSERT_EQ(r.status, 0) << r.err;
}

// CHROM, 0-based start and exclusive end of a data line, worked out independently of the reader.
struct Span {
  std::string chrom;
  uint32_t beg, end;
};

Span spanOf(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  while (f.size() < 8) {
    size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  Span s{f[0], static_cast<uint32_t>(std::stoul(f[1]) - 1), 0};
  s.end = s.beg + static_cast<uint32_t>(f[3].size());
  const std::string& info = f[7];
  size_t e = info.compare(0, 4, "END=") == 0 ? 0 : info.find(";END=");
  if (e != std::string::npos)
    s.end = static_cast<uint32_t>(std::stoul(info.substr(e + (e ? 5 : 4))));
  return s;
}

// A linear ".idx" index beside a plain file, fed with the offset where each record ends, as the
// writers do.
void linearIndex(const std::string& path) {
  LinearIndex index(IndexOptions{});
  std::vector<Contig> list;
  std::vector<RefContig> contigs = refContigs();
  for (const RefContig& c : contigs) list.push_back(Contig{c.name.c_str(), 0, c.length});
  index.setContigs(list);
  const std::string text = testutil::readFile(path);
  std::unique_ptr<GenomeIndex::ContigIndex> ci;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    if (text[at] != '#') {
      Span s = spanOf(text.substr(at, nl - at));
      if (!ci || ci->name != s.chrom) {
        if (ci) {
          ci->finish();
          index.addContigIndex(ci.release());
        }
        ci.reset(index.newContigIndex(s.chrom.c_str()));
        ci->start(static_cast<int64_t>(at));
      }
      ci->add(s.beg, s.end, static_cast<int64_t>(nl + 1));
    }
    at = nl + 1;
  }
  ASSERT_TRUE(ci);
  ci->finish();
  index.addContigIndex(ci.release());
  ASSERT_TRUE(index.save(path.c_str()));
}

// Rewrites the index beside `data` after `change` has changed it as loaded: bins and offsets are
// saved as they are (not folded, not widened).
template <class Index>
void damageIndex(const std::string& data, const std::function<void(Index&)>& change) {
  Index index(IndexOptions{"vcf", true, false});
  ASSERT_TRUE(index.load(data.c_str()));
  change(index);
  ASSERT_TRUE(index.save(data.c_str()));
}

// The line of a cached record as it was in the file.
std::string lineOf(const Record* r) {
  const char* sample = r->line + r->offsets[Record::kSample];
  std::string s(static_cast<const char*>(r->line), sample + strlen(sample));
  std::replace(s.begin(), s.end(), '\0', '\t');
  return s + "\n";
}

struct Query {
  uint32_t beg, end;  // 0-based, end exclusive
};

// One step of a worker: select the contig, advance the window, then ask for ranges in it.
struct Step {
  std::string chrom;
  uint32_t start, end;
  std::vector<Query> queries;
};

std::string regionText(const std::string& chrom, const Query& q) {
  return chrom + ":" + std::to_string(q.beg + 1) + "-" + std::to_string(q.end);
}

// Steps forward through each contig with backward jumps and contig switches, as shards and
// their steps do, plus a contig that the file does not have.
std::vector<Step> makeWalk(uint32_t seed, int n) {
  std::vector<RefContig> contigs = refContigs();
  contigs.push_back(RefContig{"chrUn", 30000});
  std::mt19937 rng(seed);
  std::vector<Step> walk = {
      // A fresh window loads 2000 bases ahead of its start at least.
      {"chr1", 100, 200, {{100, 2100}, {100, 200}}},
      {"chr1", 150, 2500, {{150, 2500}, {2000, 2400}}},
      {"chr1", 50, 60, {{50, 60}}},
      // A first window at 0, then at 0 again after another contig.
      {"chr2", 0, 5000, {{0, 5000}}},
      {"chr1", 30000, 30010, {{30000, 30010}}},
      {"chr2", 0, 9000, {{0, 9000}}},
      {"chr2", 0, 3000, {{0, 3000}}},
  };
  size_t c = 0;
  uint32_t pos = 0;
  const uint32_t widths[] = {1, 300, 3000, 25000};
  for (int i = 0; i < n; ++i) {
    const int r = rng() % 100;
    if (r < 8) {
      c = rng() % contigs.size();
      pos = rng() % 2 ? 0 : rng() % contigs[c].length;
    } else if (r < 18) {
      pos = pos ? rng() % pos : 0;
    } else {
      pos += rng() % 6000;
    }
    if (pos >= contigs[c].length) {
      c = (c + 1) % contigs.size();
      pos = 0;
    }
    Step s{contigs[c].name, pos, pos + 1 + static_cast<uint32_t>(rng() % widths[rng() % 4]), {}};
    s.queries.push_back(Query{s.start, s.end});
    const uint32_t a = s.start + rng() % (s.end - s.start);
    s.queries.push_back(Query{a, a + 1 + static_cast<uint32_t>(rng() % (s.end - a))});
    walk.push_back(s);
  }
  return walk;
}

// What the tabix command prints for every query of the walk, in order.
std::vector<std::string> tabixAnswers(const std::string& gz, const std::vector<Step>& walk,
                                      const testutil::TempDir& dir) {
  std::string script;
  for (const Step& s : walk) {
    for (const Query& q : s.queries) {
      script += "tabix '" + gz + "' '" + regionText(s.chrom, q) + "' 2>/dev/null; echo @@@\n";
    }
  }
  writeText(dir.file("queries.sh"), script);
  testutil::RunResult r = testutil::run("sh '" + dir.file("queries.sh") + "'");
  std::vector<std::string> answers;
  size_t at = 0;
  for (;;) {
    size_t mark = r.out.find("@@@\n", at);
    if (mark == std::string::npos) break;
    answers.push_back(r.out.substr(at, mark - at));
    at = mark + 4;
  }
  return answers;
}

std::vector<std::string> walkAnswers(VCFCache& cache, const std::vector<Step>& walk) {
  std::vector<std::string> answers;
  std::vector<const Record*> found;
  for (const Step& s : walk) {
    cache.setContig(s.chrom.c_str());
    cache.advance(s.start, s.end);
    for (const Query& q : s.queries) {
      found.clear();
      cache.getRecords(q.beg, q.end, found);
      std::string text;
      for (const Record* r : found) text += lineOf(r);
      answers.push_back(text);
    }
  }
  return answers;
}

void expectSameAnswers(const std::vector<std::string>& got, const std::vector<std::string>& want,
                       const std::vector<Step>& walk, const char* who) {
  ASSERT_EQ(got.size(), want.size()) << who;
  size_t k = 0;
  for (const Step& s : walk) {
    for (const Query& q : s.queries) {
      EXPECT_EQ(got[k], want[k]) << who << ": window " << s.chrom << " " << s.start << "-" << s.end
                                 << ", query " << regionText(s.chrom, q);
      ++k;
    }
  }
}

class VcfRegions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    const std::string plain = dir->file("calls.vcf");
    writeText(plain, makeVcf(7, 4000));
    bgzipAndIndex(plain, dir->file("calls.vcf.gz"));
    linearIndex(plain);
    walk = new std::vector<Step>(makeWalk(11, 220));
    expected = new std::vector<std::string>(tabixAnswers(dir->file("calls.vcf.gz"), *walk, *dir));
  }
  static void TearDownTestSuite() {
    delete expected;
    delete walk;
    delete dir;
  }
  static testutil::TempDir* dir;
  static std::vector<Step>* walk;
  static std::vector<std::string>* expected;
};

testutil::TempDir* VcfRegions::dir = nullptr;
std::vector<Step>* VcfRegions::walk = nullptr;
std::vector<std::string>* VcfRegions::expected = nullptr;

TEST_F(VcfRegions, WindowsOverBgzipWithTabixEqualTheTabixCommand) {
  int nonEmpty = 0;
  for (const std::string& a : *expected) nonEmpty += !a.empty();
  ASSERT_GT(nonEmpty, 250);  // the walk really meets records

  VCFCache cache(dir->file("calls.vcf.gz").c_str());
  expectSameAnswers(walkAnswers(cache, *walk), *expected, *walk, "master");
}

TEST_F(VcfRegions, WindowsOverPlainFileWithLinearIndexEqualTheTabixCommand) {
  VCFCache cache(dir->file("calls.vcf").c_str());
  expectSameAnswers(walkAnswers(cache, *walk), *expected, *walk, "plain");
}

TEST_F(VcfRegions, CopiesOnOtherThreadsReadTheirOwnWindows) {
  for (const char* name : {"calls.vcf.gz", "calls.vcf"}) {
    VCFCache master(dir->file(name).c_str());
    // The master has moved its handle before the copies are made; they start on their own.
    master.setContig("chr2");
    master.advance(20000, 21000);
    std::vector<std::string> got[3];
    std::vector<std::thread> threads;
    std::atomic<int> copied{0};
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        // Copies are made before anyone reads, as workers take theirs at set-up.
        VCFCache copy(master);
        ++copied;
        try {
          got[t] = walkAnswers(copy, *walk);
        } catch (const std::exception& e) {
          got[t].assign(1, e.what());
        }
      });
    }
    while (copied < 2) std::this_thread::yield();
    got[2] = walkAnswers(master, *walk);
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 3; ++t) expectSameAnswers(got[t], *expected, *walk, name);
  }
}

// Compact caches (small blocks, the file's block dropped between loads but for a little
// read-ahead) answer as the others; a copy of a compact master too.
TEST_F(VcfRegions, CompactCachesAnswerAsTheTabixCommand) {
  for (const char* name : {"calls.vcf.gz", "calls.vcf"}) {
    VCFCache master(dir->file(name).c_str());
    master.setCompact();
    VCFCache copy(master);
    copy.setCompact();
    expectSameAnswers(walkAnswers(copy, *walk), *expected, *walk, name);
    expectSameAnswers(walkAnswers(master, *walk), *expected, *walk, name);
  }
}

// A load that meets only records ending before its range must not leave the next load to
// read on from where it stopped: records after that point may still lie before the window. Here
// a deletion spanning the 16384 boundary sits in a coarse tabix bin while the SNVs right after
// it sit in the bin of the first 16 KiB, which a query at 20000 does not visit.
TEST(VcfRegionsAfterAGap, ReadingGoesOnOnlyFromLoadedRecords) {
  testutil::TempDir dir;
  std::mt19937 rng(5);
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  auto snv = [&](uint32_t pos) {
    // Random padding keeps a bin's data larger than a BGZF block even compressed, so that
    // tabix cannot fold that bin into the deletion's.
    text += "chr1\t" + std::to_string(pos) +
            "\t.\tA\tC\t.\t.\tXS=" + randomText(rng, 100, "abcdefghijklmnopqrstuvwxyz0123456789") +
            "\n";
  };
  for (uint32_t p = 1; p < 16001; p += 8) snv(p);
  text += "chr1\t16001\t.\tA\t<DEL>\t.\t.\tEND=16500\n";
  for (uint32_t p = 16101; p < 16384; p += 8) snv(p);
  // Enough data in the window of 49152 too, so that its bin is not folded into the deletion's.
  for (uint32_t p = 49153; p < 65536; p += 12) snv(p);
  const std::string plain = dir.file("gap.vcf");
  writeText(plain, text);
  bgzipAndIndex(plain, plain + ".gz");

  const std::vector<Step> walk = {
      {"chr1", 20000, 20001, {{20000, 20001}}}, {"chr1", 22000, 22001, {{22000, 22001}}},
      {"chr1", 24000, 50000, {{24000, 50000}}}, {"chr1", 60000, 60001, {{60000, 60001}}},
      {"chr1", 16300, 16450, {{16300, 16450}}},
  };
  const std::vector<std::string> want = tabixAnswers(plain + ".gz", walk, dir);
  ASSERT_EQ(want.size(), 5u);
  ASSERT_FALSE(want[2].empty());
  ASSERT_FALSE(want[4].empty());
  for (const std::string& path : {plain + ".gz", plain}) {
    if (path == plain) linearIndex(plain);
    VCFCache cache(path.c_str());
    expectSameAnswers(walkAnswers(cache, walk), want, walk, path.c_str());
  }
}

TEST(VcfRecord, ParseSplitsColumnsInPlace) {
  const std::string longInfo = "DP=1;XS=" + std::string(40000, 'x');
  struct Case {
    std::string line;
    int result;
    uint32_t start, end;
    std::vector<std::string> columns;  // ID .. first sample
  } cases[] = {
      {"chr1\t1000\t.\tA\t<DEL>\t.\t.\tEND=1500",
       0,
       999,
       1500,
       {".", "A", "<DEL>", ".", ".", "END=1500", "", ""}},
      {"chr1\t1000\t.\tACG\tA\t.\t.\tXEND=5;DP=3",
       0,
       999,
       1002,
       {".", "ACG", "A", ".", ".", "XEND=5;DP=3", "", ""}},
      {"chr1\t1000\t.\tAC\tA\t.\t.\tDP=3;END=2000;X=1",
       0,
       999,
       2000,
       {".", "AC", "A", ".", ".", "DP=3;END=2000;X=1", "", ""}},
      {"chr1\t5\trs1", 0, 4, 4, {"rs1", "", "", "", "", "", "", ""}},
      {"chr1\t10\t.\tA\tC\t50\tPASS\tDP=1\tGT:DP\t0/1:3\t1/1:4",
       0,
       9,
       10,
       {".", "A", "C", "50", "PASS", "DP=1", "GT:DP", "0/1:3\t1/1:4"}},
      {"chr1\t7\t.\tG\tT\t.\t.\t" + longInfo + "\tGT\t0/1",
       0,
       6,
       7,
       {".", "G", "T", ".", ".", longInfo, "GT", "0/1"}},
      {"chr1\t7\t.\tG\tT\t.\t.\t" + longInfo, 0, 6, 7, {".", "G", "T", ".", ".", longInfo, "", ""}},
      {"chr1\t5", -1, 0, 0, {}},
      {"chr1 5 rs1 A C", -1, 0, 0, {}},
      // Positions are whole numbers from 1 to 2^31 - 1: no garbage read as 0, no wrap.
      {"chr1\tabc\t.\tA\tC", Record::kBadPos, 0, 0, {}},
      {"chr1\t0\t.\tA\tC", Record::kBadPos, 0, 0, {}},
      {"chr1\t-5\t.\tA\tC", Record::kBadPos, 0, 0, {}},
      {"chr1\t12x\t.\tA\tC", Record::kBadPos, 0, 0, {}},
      {"chr1\t99999999999\t.\tA\tC", Record::kBadPos, 0, 0, {}},
      {"chr1\t\t.\tA\tC", Record::kBadPos, 0, 0, {}},
      {"chr1\t10\t.\tA\t<DEL>\t.\t.\tEND=abc", Record::kBadEnd, 0, 0, {}},
      {"chr1\t10\t.\tA\t<DEL>\t.\t.\tDP=1;END=99999999999", Record::kBadEnd, 0, 0, {}},
      {"chr1\t10\t.\tA\t<DEL>\t.\t.\tEND=-7;DP=1", Record::kBadEnd, 0, 0, {}},
      {"chr1\t10\t.\tA\t<DEL>\t.\t.\tEND=", Record::kBadEnd, 0, 0, {}},
      {"chr1\t10\t.\tA\t<DEL>\t.\t.\tEND=9", Record::kEndBeforePos, 0, 0, {}},
      {"chr1\t10\t.\tA\t<*>\t.\t.\tEND=10;DP=1", 0, 9, 10, {".", "A", "<*>", ".", ".", "END=10;DP=1", "", ""}},
      {"chr1\t2147483647\t.\tACGT\tA", 0, 2147483646, 2147483647, {".", "ACGT", "A", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    std::vector<char> text(c.line.begin(), c.line.end());
    text.push_back('\0');
    Record r;
    ASSERT_EQ(r.parse(text.data()), c.result) << c.line.substr(0, 80);
    if (c.result < 0) continue;
    EXPECT_STREQ(r.line, "chr1");
    EXPECT_EQ(r.start, c.start) << c.line.substr(0, 80);
    EXPECT_EQ(r.end, c.end) << c.line.substr(0, 80);
    for (int k = 0; k < Record::kColumns; ++k) {
      EXPECT_EQ(std::string(r.line + r.offsets[k]), c.columns[k])
          << c.line.substr(0, 80) << " column " << k;
    }
  }
}

// Files whose INFO ends in free text (the read names of duplicate-marking score records) take no
// END from it: such a record covers its REF alone.
TEST(VcfRecord, ParseCanLeaveInfoEndUnread) {
  for (const char* info : {"END=5", "7;8;9;10;11;END=5", "7;8;9;10;11;P1;END=99999999;x", "END=1500;DP=3"}) {
    std::string line = std::string("chr1\t1000\t*\t*\t*\t*\t*\t") + info;
    Record r;
    ASSERT_EQ(r.parse(&line[0], false), 0);
    EXPECT_EQ(r.start, 999u) << info;
    EXPECT_EQ(r.end, 1000u) << info;
    EXPECT_STREQ(r.line + r.offsets[Record::kInfo], info);
  }
}

TEST(VcfRecordSizeLimit, EnvironmentTextGivesBytes) {
  const struct {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {"64K", 65536},        {"64k", 65536}, {"2M", 2097152}, {"1G", 1073741824},
      {"3g", 3221225472ull}, {"100", 100},   {"0", 16777216}, {"12X", 16777216},
      {"64KB", 16777216},    {"", 16777216}, {"K", 16777216}, {"-5", 16777216},
      {"99999999999G", 16777216}, {nullptr, 16777216},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VCFCache::parseRecordSizeLimit(c.text), c.bytes) << (c.text ? c.text : "(unset)");
  }
}

// A file of short lines around one long line, indexed with tabix.
std::string longLineVcf(const testutil::TempDir& dir, size_t infoLength) {
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (int p = 1; p <= 40; ++p)
    text += "chr1\t" + std::to_string(p * 10) + "\t.\tA\tC\t.\t.\tDP=1\n";
  text += "chr1\t405\t.\tA\tC\t.\t.\tXS=" + std::string(infoLength, 'z') + "\n";
  for (int p = 41; p <= 80; ++p)
    text += "chr1\t" + std::to_string(p * 10) + "\t.\tA\tC\t.\t.\tDP=1\n";
  const std::string plain = dir.file("long" + std::to_string(infoLength) + ".vcf");
  writeText(plain, text);
  bgzipAndIndex(plain, plain + ".gz");
  return plain + ".gz";
}

TEST(VcfLongLines, BlocksGrowForLinesLongerThanADefaultBlock) {
  testutil::TempDir dir;
  for (size_t length : {20000, 100000}) {
    const std::string gz = longLineVcf(dir, length);
    VCFCache cache(gz.c_str());
    cache.setContig("chr1");
    cache.advance(0, 1000);
    std::vector<const Record*> found;
    cache.getRecords(0, 1000, found);
    ASSERT_EQ(found.size(), 81u) << length;
    EXPECT_EQ(found[40]->start, 404u);
    EXPECT_EQ(strlen(found[40]->line + found[40]->offsets[Record::kInfo]), length + 3);
    EXPECT_EQ(found[80]->start, 799u);
  }
}

// A compact cache keeps the memory its window lets go for its next load, whichever thread reads
// it: windows stepped over lines that fit its small blocks, over one that makes them grow and
// back again, each load on a thread of its own, hold the records a plain cache holds.
TEST(VcfLongLines, CompactCachesReuseTheirBlocksAcrossWindowsAndThreads) {
  testutil::TempDir dir;
  for (size_t length : {1000, 3000, 20000}) {
    const std::string gz = longLineVcf(dir, length);
    VCFCache plain(gz.c_str()), master(gz.c_str());
    master.setCompact();
    VCFCache compact(master);
    compact.setCompact();
    plain.setContig("chr1");
    compact.setContig("chr1");
    std::vector<std::pair<uint32_t, uint32_t>> windows;
    for (uint32_t s = 0; s < 900; s += 60) windows.emplace_back(s, s + 90);
    windows.emplace_back(0, 1000);
    windows.emplace_back(350, 460);
    for (const auto& [start, end] : windows) {
      plain.advance(start, end);
      std::thread([&compact, start = start, end = end] { compact.advance(start, end); }).join();
      std::vector<const Record*> want, got;
      plain.getRecords(start, end, want);
      compact.getRecords(start, end, got);
      ASSERT_EQ(got.size(), want.size()) << length << " at " << start;
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k]->start, want[k]->start) << length << " at " << start;
        EXPECT_STREQ(got[k]->line + got[k]->offsets[Record::kInfo], want[k]->line + want[k]->offsets[Record::kInfo])
            << length << " at " << start;
      }
    }
  }
}

// The failure of reading the first 1000 bases of chr1, or "" when it succeeds.
std::string longLineFailure(const std::string& path, size_t blockSize) {
  try {
    VCFCache cache(path.c_str());
    if (blockSize) cache.setCacheBlockSize(blockSize);
    cache.setContig("chr1");
    cache.advance(0, 1000);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Run in a child process with MAX_VCF_RECORD_SIZE=16K; the number of mismatches.
int checkWithLimit16K(const std::string& line20k, const std::string& line300k) {
  int bad = 0;
  auto expect = [&bad](const std::string& got, const std::string& want) {
    if (got != want) fprintf(stderr, "got [%s] want [%s]\n", got.c_str(), want.c_str()), ++bad;
  };
  expect(longLineFailure(line20k, 0),
         "Cannot handle vcf lines longer than 16359 in file " + line20k);
  if (VCFCache::maxRecordSize() != 16384) fprintf(stderr, "limit not read\n"), ++bad;
  // A block size set by the caller holds lines up to its room whatever the limit; the room in
  // the message shows the size chosen.
  const struct {
    size_t size;
    const char* room;
  } sizes[] = {{10000, "16359"}, {16384, "32743"}, {40000, "65511"}};
  for (const auto& s : sizes) {
    expect(longLineFailure(line300k, s.size),
           std::string("Cannot handle vcf lines longer than ") + s.room + " in file " + line300k);
  }
  expect(longLineFailure(line20k, 40000), "");
  return bad;
}

// Run in a child process with MAX_VCF_RECORD_SIZE=64K: blocks grow up to the limit and no further.
int checkWithLimit64K(const std::string& line20k, const std::string& line100k) {
  int bad = 0;
  const std::string got = longLineFailure(line100k, 0);
  const std::string want = "Cannot handle vcf lines longer than 65511 in file " + line100k;
  if (got != want) fprintf(stderr, "got [%s] want [%s]\n", got.c_str(), want.c_str()), ++bad;
  if (!longLineFailure(line20k, 0).empty()) ++bad;
  return bad;
}

// The limit is read once per process, so each setting runs in a fresh process.
TEST(VcfLongLinesDeathTest, LimitFromTheEnvironmentStopsLongLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::TempDir dir;
  const std::string line20k = longLineVcf(dir, 20000);
  const std::string line100k = longLineVcf(dir, 100000);
  const std::string line300k = longLineVcf(dir, 300000);
  // The child process leaves by _exit, which skips the directory's destructor.
  auto leave = [&dir](int code) {
    if (std::system(("rm -rf '" + dir.path() + "'").c_str()) != 0) code = 99;
    _exit(code);
  };
  EXPECT_EXIT(
      (setenv("MAX_VCF_RECORD_SIZE", "16K", 1), leave(checkWithLimit16K(line20k, line300k))),
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      (setenv("MAX_VCF_RECORD_SIZE", "64K", 1), leave(checkWithLimit64K(line20k, line100k))),
      ::testing::ExitedWithCode(0), "");
}

// Damaged inputs: each is walked over all its contigs and must end in the reader's message,
// never in a crash or a read out of bounds.
TEST(VcfBadInput, FailuresGiveTheirMessages) {
  testutil::TempDir dir;
  const std::string header =
      "##fileformat=VCFv4.1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::string body;
  for (int p = 100; p <= 3000; p += 100)
    body += "chr1\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\tDP=1\n";
  for (int p = 100; p <= 900; p += 100)
    body += "chr2\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\tDP=1\n";
  const std::string good = header + body;
  const std::string big = makeVcf(3, 3000);

  // How a case's files are made: plain text indexed (".idx") before `damage` changes the text in
  // place, or bgzip + tabix before `damage` changes the compressed bytes.
  enum Kind { kPlainNoIndex, kPlainIndexed, kBgzipIndexed };
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    std::function<void(std::string&)> damage;
    std::string message;  // "{}" stands for the path; a message ending in ", " is a prefix
  };
  auto replaceOnce = [](std::string from, std::string to) {
    return [from, to](std::string& s) {
      size_t at = s.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      ASSERT_EQ(from.size(), to.size());
      s.replace(at, from.size(), to);
    };
  };
  // Offsets of the BGZF blocks of a compressed file.
  auto blocks = [](const std::string& gz) {
    std::vector<size_t> starts;
    for (size_t at = 0; at + 18 <= gz.size();) {
      starts.push_back(at);
      const unsigned char* bsize = reinterpret_cast<const unsigned char*>(gz.data() + at + 16);
      at += (bsize[0] | bsize[1] << 8) + 1u;  // BSIZE is the block's size - 1
    }
    return starts;
  };
  const Case cases[] = {
      {"v4.1", kBgzipIndexed, good, nullptr, ""},
      {"v3.3", kPlainNoIndex, "##fileformat=VCFv3.3\n" + body, nullptr,
       "Unsupported format v3.3 for vcf file {}"},
      {"no fileformat", kPlainNoIndex, header.substr(header.find('#', 2)) + body, nullptr,
       "Unrecognized format for vcf file {}"},
      {"empty", kPlainNoIndex, "", nullptr, "Empty vcf file {}"},
      {"no index", kPlainNoIndex, good, nullptr, "Failed to load index for {}"},
      {"unsorted", kPlainIndexed, good, replaceOnce("chr1\t1700\t", "chr1\t0170\t"),
       "Unsorted vcf file {}: chr1:170 after chr1:1600"},
      // Out of order by start although it ends inside the window.
      {"unsorted overlap", kPlainIndexed, good,
       replaceOnce("chr1\t1700\t.\tA\tC\t.\t.\tDP=1", "chr1\t1590\t\t\t\t\t\tEND=01800"),
       "Unsorted vcf file {}: chr1:1590 after chr1:1600"},
      {"one tab", kPlainIndexed, good,
       replaceOnce("chr1\t1200\t.\tA\tC\t.\t.\t", "chr1\t1200 . A C . . "),
       "Corrupted vcf file {}: chr1 (after chr1:1100): too few columns"},
      {"POS not a number", kPlainIndexed, good, replaceOnce("chr1\t1700\t", "chr1\t17x0\t"),
       "Corrupted vcf file {}: chr1:17x0: POS is not a position"},
      {"POS with a plus", kPlainIndexed, good, replaceOnce("chr1\t1700\t", "chr1\t+170\t"),
       "Corrupted vcf file {}: chr1:+170: POS is not a position"},
      {"END with a plus", kPlainIndexed, good,
       replaceOnce("chr1\t1200\t.\tA\tC\t.\t.\tDP=1", "chr1\t1200\t\tA\tC\t\t\tEND=+13"),
       "Corrupted vcf file {}: chr1:1200: END is not a position"},
      {"END of minus zero", kPlainIndexed, good,
       replaceOnce("chr1\t1200\t.\tA\tC\t.\t.\tDP=1", "chr1\t1200\t.\tA\tC\t\t\tEND=-0"),
       "Corrupted vcf file {}: chr1:1200: END is not a position"},
      {"END not a number", kPlainIndexed, good,
       replaceOnce("chr1\t1200\t.\tA\tC\t.\t.\tDP=1", "chr1\t1200\t.\tA\tC\t.\t\tEND=x"),
       "Corrupted vcf file {}: chr1:1200: END is not a position"},
      {"END before POS", kPlainIndexed, good,
       replaceOnce("chr1\t1200\t.\tA\tC\t.\t.\tDP=1", "chr1\t1200\t.\tA\tC\t.\t\tEND=9"),
       "Corrupted vcf file {}: chr1:1200: END before POS"},
      {"NUL", kPlainIndexed, good,
       replaceOnce("chr1\t1200\t.\tA\tC\t.\t.\tDP=1", std::string("chr1\t1200\t.\tA\tC\t.\t.\tD\0=1", 24)),
       "Corrupted vcf file {}: chr1\t1200\t.\tA\tC\t.\t.\tD (after chr1:1100): NUL byte in the line"},
      {"other contig", kPlainIndexed, good, replaceOnce("chr1\t2300\t", "chr2\t2300\t"),
       "Corrupted vcf file {}: chr2:2300: a record of contig chr2 among those its index lists for chr1: the file's "
       "contigs are not each in one run, or the index is of another file"},
      // Read on past the end of chr1, the records of a contig the index does not list.
      {"contig renamed", kPlainIndexed, good,
       [](std::string& t) {
         for (size_t at; (at = t.find("chr2\t")) != std::string::npos;) t.replace(at, 5, "chrZ\t");
       },
       "Index file {}.idx does not cover data file {}: the file holds records of contig chrZ (byte "},
      // Checked whole as it loads, the index of a longer file lists places past this one's end.
      {"index of a longer file", kBgzipIndexed, good, nullptr,
       "Index file {}.tbi does not cover data file {}: it lists data at offset "},
      {"index of a longer header", kBgzipIndexed, good, nullptr,
       "Index does not match vcf file {}: its first record of contig chr1 points at line 6, which is not a record "
       "of that contig. Was the file made again after its index {}.tbi? Make the index again with `tabix -f -p vcf "
       "{}`"},
      // Cut short, the file has lost its end-of-file block: refused at open, since its blocks up
      // to the cut would read as good records.
      {"cut at a block", kBgzipIndexed, big, [&](std::string& gz) { gz.resize(blocks(gz)[3]); },
       "{} is incomplete: it has no BGZF end-of-file block, "},
      // With the end-of-file block put back, the index still lists the data that was cut off:
      // refused at open as an index that does not cover its file.
      {"cut in a block", kBgzipIndexed, big,
       [&](std::string& gz) { gz = gz.substr(0, blocks(gz)[3] + 200) + gz.substr(gz.size() - 28); },
       "Index file {}.tbi does not cover data file {}: it lists data at offset "},
      {"bad block header", kBgzipIndexed, big, [&](std::string& gz) { gz[blocks(gz)[4]] = 'x'; },
       "Error reading vcf file {}, "},
      {"garbage tabix file", kBgzipIndexed, good, nullptr, "Index file {}.tbi of data file {} is damaged: "},
      // Another file joined on after the indexed one: however long its header, its records are
      // found past the last place the index lists.
      {"a file with a long header joined on", kBgzipIndexed, good,
       [&](std::string& gz) {
         std::string second = "##fileformat=VCFv4.1\n";
         for (int i = 0; second.size() < 100000; ++i) {
           second += "##contig=<ID=chrUn" + std::to_string(i) + ",length=1000>\n";
         }
         writeText(dir.file("second.vcf"), second + header.substr(header.find("#CHROM")) + body);
         bgzipAndIndex(dir.file("second.vcf"), dir.file("second.vcf.gz"));
         gz += testutil::readFile(dir.file("second.vcf.gz"));
       },
       "Index file {}.tbi does not cover data file {}: the file holds records past the last place it lists (offset "},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = dir.file("bad" + std::to_string(++serial) + ".vcf");
    std::string path = plain;
    writeText(plain, c.text);
    if (c.kind == kPlainIndexed) {
      linearIndex(plain);
      std::string text = c.text;
      c.damage(text);
      writeText(plain, text);
    } else if (c.kind == kBgzipIndexed) {
      path = plain + ".gz";
      bgzipAndIndex(plain, path);
      if (c.damage) {
        std::string gz = testutil::readFile(path);
        c.damage(gz);
        writeText(path, gz);
      }
      if (std::string(c.name) == "garbage tabix file")
        writeText(path + ".tbi", std::string(300, 'q'));
      // The index of another file put beside this one.
      std::string other;
      if (std::string(c.name) == "index of a longer file") other = big;
      if (std::string(c.name) == "index of a longer header") other = header + "##extra=" + std::string(50, 'x') + "\n" + body;
      if (!other.empty()) {
        const std::string otherPlain = dir.file("other" + std::to_string(serial) + ".vcf");
        writeText(otherPlain, other);
        bgzipAndIndex(otherPlain, otherPlain + ".gz");
        writeText(path + ".tbi", testutil::readFile(otherPlain + ".gz.tbi"));
      }
    }

    std::string got;
    try {
      VCFCache cache(path.c_str());
      std::vector<const Record*> found;
      for (const RefContig& rc : refContigs()) {
        cache.setContig(rc.name.c_str());
        for (uint32_t s = 0; s < rc.length; s += 5000) {
          cache.advance(s, s + 5000);
          cache.getRecords(s, s + 5000, found);
        }
      }
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    std::string want = c.message;
    for (size_t brace; (brace = want.find("{}")) != std::string::npos;) want.replace(brace, 2, path);
    if (!want.empty() && want.back() == ' ') {
      EXPECT_EQ(got.compare(0, want.size(), want), 0) << got;
      EXPECT_GT(got.size(), want.size()) << "the handle's error text is missing";
    } else {
      EXPECT_EQ(got, want);
    }
  }

  std::string got;
  try {
    VCFCache cache(dir.file("missing.vcf.gz").c_str());
  } catch (const std::runtime_error& e) {
    got = e.what();
  }
  EXPECT_EQ(got, "Failed to open vcf file " + dir.file("missing.vcf.gz"));
}

// Every record of a file, as "CHROM POS start end columns..." texts, read region by region.
std::vector<std::string> readAll(const std::string& path, int requiredColumns = 2, bool headerColumns = false,
                                 bool baseAlleles = false) {
  VCFCache cache(path.c_str());
  cache.requireColumns(requiredColumns);
  if (headerColumns) cache.requireHeaderColumns();
  if (baseAlleles) cache.requireBaseAlleles();
  std::vector<std::string> out;
  for (const RefContig& rc : refContigs()) {
    cache.setContig(rc.name.c_str());
    for (uint32_t s = 0; s < rc.length; s += 700) {
      cache.advance(s, s + 700);
      std::vector<const Record*> found;
      cache.getRecords(s, s + 700, found);
      for (const Record* r : found) {
        if (r->start < s) continue;  // reported by the window where it starts
        std::string text = std::string(r->line) + " " + std::to_string(r->start) + " " + std::to_string(r->end);
        for (int k = 0; k < Record::kColumns; ++k) text += std::string("|") + (r->line + r->offsets[k]);
        out.push_back(text);
      }
    }
  }
  return out;
}

// Harmless variations of the text are read as the plain file is: CRLF line ends, blank lines
// and a last line without its newline (as bgzip'd files often end).
TEST(VcfTolerated, LineEndsAndBlankLinesReadAsThePlainFile) {
  testutil::TempDir dir;
  const std::string header = "##fileformat=VCFv4.1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  std::string body;
  for (int p = 100; p <= 3000; p += 100) {
    body += "chr1\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\tDP=1\tGT\t0/1\n";
    if (p % 700 == 0) body += "chr1\t" + std::to_string(p) + "\t.\tA\t<*>\t.\t.\tEND=" + std::to_string(p + 650) + "\tGT\t0/0\n";
  }
  body += "chr2\t5\t.\tAC\tA\t.\t.\t.\tGT\t1/1\n";
  auto crlf = [](std::string t) {
    std::string out;
    for (char c : t) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  auto blanks = [](std::string t) {
    std::string out;
    int n = 0;
    for (char c : t) {
      out += c;
      if (c == '\n' && ++n % 5 == 0) out += "\n";
    }
    return out;
  };
  const std::string good = header + body;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"CRLF", crlf(good)},
      {"blank lines", header + blanks(body)},
      {"no last newline", good.substr(0, good.size() - 1)},
      {"all three", crlf(header + blanks(body)).substr(0, crlf(header + blanks(body)).size() - 2)},
  };
  writeText(dir.file("good.vcf"), good);
  bgzipAndIndex(dir.file("good.vcf"), dir.file("good.vcf.gz"));
  const std::vector<std::string> want = readAll(dir.file("good.vcf.gz"), 10);
  ASSERT_EQ(want.size(), 35u);
  int serial = 0;
  for (const auto& c : cases) {
    const std::string plain = dir.file("t" + std::to_string(++serial) + ".vcf");
    writeText(plain, c.text);
    bgzipAndIndex(plain, plain + ".gz");
    std::vector<std::string> got;
    try {
      got = readAll(plain + ".gz", 10);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

// Some indexers let the first bin of a linear index begin at the start of the file or inside the
// header (even inside a header line): the header holds no record, and every record is read.
TEST(VcfTolerated, LinearIndexWhoseFirstBinBeginsInTheHeader) {
  testutil::TempDir dir;
  const std::string header = "##fileformat=VCFv4.1\n##source=test\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::string body;
  for (int p = 100; p <= 30000; p += 100) body += "chr1\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\tDP=1\n";
  for (int p = 100; p <= 9000; p += 100) body += "chr2\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\tDP=1\n";
  const std::string good = dir.file("good.vcf");
  writeText(good, header + body);
  linearIndex(good);
  const std::vector<std::string> want = readAll(good, 8);
  ASSERT_EQ(want.size(), 390u);
  for (const int64_t first : {int64_t(0), int64_t(25), int64_t(header.size() - 3)}) {
    SCOPED_TRACE(first);
    const std::string plain = dir.file("first" + std::to_string(first) + ".vcf");
    writeText(plain, header + body);
    linearIndex(plain);
    damageIndex<LinearIndex>(plain, [first](LinearIndex& l) {
      static_cast<LinearIndex::ChrIndex&>(*l.contigIndexes.at("chr1")).offsets[0] = first;
    });
    std::vector<std::string> got;
    try {
      got = readAll(plain, 8);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(got, want);
  }
}

// Inputs of a kind the reader cannot take are refused before anything is read from them, naming
// the option that gave them, why, and the fix.
TEST(VcfInputKinds, StreamsAndBcfAreRefusedWithTheirFix) {
  testutil::TempDir dir;
  const std::string fifo = dir.file("pipe.vcf.gz");
  ASSERT_EQ(testutil::run("mkfifo " + fifo).status, 0);
  const std::string plain = dir.file("calls.vcf");
  writeText(plain, "##fileformat=VCFv4.1\n##contig=<ID=chr1,length=60000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t5\t.\tA\tC\t.\t.\t.\n");
  ASSERT_EQ(testutil::run("bcftools view -Ob -o " + dir.file("calls.bcf") + " " + plain).status, 0);
  const std::string stream =
      "the run fetches variants by region through an index, which a stream has none of; write them to a "
      "bgzip-compressed file and index it with `tabix -p vcf FILE.vcf.gz`";
  const struct Case {
    std::string path;
    const char* option;
    std::string message;
  } cases[] = {
      {"-", "--dbsnp", "cannot read --dbsnp - (standard input): " + stream},
      {"/dev/stdin", "--known_sites", "cannot read --known_sites /dev/stdin (standard input): " + stream},
      {fifo, nullptr, "cannot read " + fifo + " (a pipe): " + stream},
      {"/dev/null", "--vcf", "cannot read --vcf /dev/null (not a regular file): " + stream},
      {dir.file("calls.bcf"), nullptr,
       "Unrecognized format for vcf file " + dir.file("calls.bcf") +
           ": it is BCF, and variant inputs are read as VCF text; convert it with `bcftools view -Oz -o " +
           dir.file("calls.vcf.gz") + " " + dir.file("calls.bcf") + " && tabix -p vcf " + dir.file("calls.vcf.gz") +
           "` and give " + dir.file("calls.vcf.gz")},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      VCFCache cache(c.path.c_str(), VCFCache::kWholeFile, c.option);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message) << c.path;
  }
}

// A reader that needs the fixed columns, or a sample column per header sample, refuses a line
// without them instead of reading empty text as the value.
TEST(VcfRequiredColumns, ShortLinesRefused) {
  testutil::TempDir dir;
  const std::string header = "##fileformat=VCFv4.1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
  const struct {
    const char* line;
    int required;
    const char* error;  // after "Corrupted vcf file <path>: "; null: read
  } cases[] = {
      {"chr1\t100\t.\tA\tC\t.\t.\tDP=1\tGT\t0/1\t1/1", 11, nullptr},
      {"chr1\t100\t.\tA\tC\t.\t.\tDP=1\tGT\t0/1", 11, "chr1:100: fewer than 11 columns"},
      {"chr1\t100\t.\tA\tC\t.\t.\tDP=1", 11, "chr1:100: fewer than 11 columns"},
      {"chr1\t100\t.\tA\tC\t.\t.\tDP=1", 8, nullptr},
      {"chr1\t100\t.\tA\tC\t.\t.", 8, "chr1:100: fewer than 8 columns"},
      {"chr1\t100\t.\tA", 8, "chr1:100: fewer than 8 columns"},
      {"chr1\t100\t.\t\tC\t.\t.\tDP=1", 8, "chr1:100: empty REF"},
      {"chr1\t100\t.\tA", 2, nullptr},
  };
  int serial = 0;
  for (const auto& c : cases) {
    const std::string plain = dir.file("c" + std::to_string(++serial) + ".vcf");
    writeText(plain, header + c.line + "\n");
    bgzipAndIndex(plain, plain + ".gz");
    std::string got;
    try {
      readAll(plain + ".gz", c.required);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error ? "Corrupted vcf file " + plain + ".gz: " + c.error : "") << c.line;
  }
}

// Readers that take a record's columns by the header's count, or its alleles as given, refuse
// a shifted record; a header cut inside its #CHROM line is refused at opening.
TEST(VcfHeaderColumns, ShiftedRecordsAndCutHeadersRefused) {
  testutil::TempDir dir;
  const std::string meta = "##fileformat=VCFv4.1\n";
  const std::string samples = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  const std::string sites = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const struct {
    const char* name;
    std::string header;
    const char* line;
    bool exact, bases;
    std::string error;  // "" when read; after "Corrupted vcf file <path>: " unless it starts with '!'
  } cases[] = {
      {"whole", samples, "chr1\t100\t.\tA\tC,*,<DEL>\t.\t.\tDP=1\tGT\t0/1", true, true, ""},
      {"sites only", sites, "chr1\t100\trs1\tACGTN\t.\t.\t.\tDP=1", true, true, ""},
      {"column dropped", samples, "chr1\t100\tA\tC\t.\t.\tDP=1\tGT\t0/1", true, false,
       "chr1:100: fewer than 10 columns"},
      {"column added", samples, "chr1\t100\t.\tA\tC\t.\t.\tDP=1\tGT\t0/1\textra", true, false,
       "chr1:100: 11 columns where the header has 10"},
      {"sample on a sites file", sites, "chr1\t100\t.\tA\tC\t.\t.\tDP=1\tGT", true, false,
       "chr1:100: 9 columns where the header has 8"},
      {"count not asked for", samples, "chr1\t100\t.\tA\tC\t.\t.\tDP=1\tGT\t0/1\textra", false, false, ""},
      {"ID in REF", sites, "chr1\t100\tA\t.\tC\t.\t.\tDP=1", false, true, "chr1:100: REF is not a string of bases"},
      {"QUAL in ALT", sites, "chr1\t100\t.\tA\t50.3\t.\t.\tDP=1", false, true,
       "chr1:100: ALT is not a list of alleles"},
      {"empty ALT allele", sites, "chr1\t100\t.\tA\tC,\t.\t.\tDP=1", false, true,
       "chr1:100: ALT is not a list of alleles"},
      {"alleles not asked for", sites, "chr1\t100\tA\t.\tC\t.\t.\tDP=1", false, false, ""},
      {"cut #CHROM line", "#CHROM\tPOS\tID\tREF\tAL\n", "chr1\t100\t.\tA\tC\t.\t.\tDP=1", false, false,
       "!Truncated vcf file %: the #CHROM header line is cut"},
      {"cut after INFO", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORM\n",
       "chr1\t100\t.\tA\tC\t.\t.\tDP=1", false, false, "!Truncated vcf file %: the #CHROM header line is cut"},
  };
  int serial = 0;
  for (const auto& c : cases) {
    const std::string plain = dir.file("h" + std::to_string(++serial) + ".vcf");
    writeText(plain, meta + c.header + c.line + "\n");
    bgzipAndIndex(plain, plain + ".gz");
    std::string got;
    try {
      readAll(plain + ".gz", 2, c.exact, c.bases);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    std::string want = c.error;
    if (!want.empty() && want[0] == '!') {
      want = want.substr(1).replace(want.find('%') - 1, 1, plain + ".gz");
    } else if (!want.empty()) {
      want = "Corrupted vcf file " + plain + ".gz: " + want;
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

// The data lines of a VCF text, in file order.
std::vector<std::string> dataLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (text[at] != '#') lines.push_back(text.substr(at, nl - at + 1));
    at = nl + 1;
  }
  return lines;
}

// Reads a whole file as a run's walkers do: shards of `shardSize` bases taken in turn by
// `readerCount` readers (copies of `master`; one reads on from each shard into the next), each
// shard walked in steps, the shards of a contig in order or `backwards`; every record once, at
// the step where it starts. The pieces the readers met are then checked: the ledger's refusal,
// or "".
std::string walkShards(VCFCache& master, uint32_t shardSize, int readerCount, bool backwards,
                       std::vector<std::string>& lines) {
  constexpr uint32_t kStep = 1000;
  VCFCache readers[2] = {VCFCache(master), VCFCache(master)};
  int turn = 0;
  for (const RefContig& rc : refContigs()) {
    const uint32_t shards = (rc.length - 1) / std::min(shardSize, rc.length) + 1;
    for (uint32_t k = 0; k < shards; ++k) {
      const uint32_t s = (backwards ? shards - 1 - k : k) * std::min(shardSize, rc.length);
      const uint32_t e = std::min(rc.length, s + shardSize);
      VCFCache& cache = readers[turn++ % readerCount];
      pieceledger::enter(rc.name.c_str(), s, e, e == rc.length);
      cache.setContig(rc.name.c_str());
      for (uint32_t p = s; p < e; p += kStep) {
        const uint32_t q = std::min(e, p + kStep);
        cache.advance(p, q);
        std::vector<const Record*> found;
        cache.getRecords(p, q, found);
        for (const Record* r : found) {
          if (r->start >= p) lines.push_back(lineOf(r));
        }
      }
      pieceledger::leave();
    }
  }
  try {
    pieceledger::checkAll();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A whole-file read reads every record whatever the index says, as the index only says where each
// piece of the work begins: an index that forgets where records end is read past, and one that
// leads a piece past records it needs fails the run, naming the index and the fix, while an
// index that is valid is never refused, however the work is cut.
TEST(VcfPieces, EveryRecordOfAWholeFileReadIsReadOrTheIndexRefused) {
  testutil::TempDir dir;
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const RefContig& rc : refContigs()) {
    for (uint32_t p = 1; p < rc.length; p += 97) {
      // Deletions now and then that reach over shard edges.
      const bool del = p % 1067 < 97;
      text += rc.name + "\t" + std::to_string(p) + "\t.\tA\t" + (del ? "<DEL>\t.\t.\tEND=" + std::to_string(p + 2500) : "C\t.\t.\tDP=1") +
              "\n";
    }
  }
  const std::vector<std::string> all = dataLines(text);
  using Chunk = GenomeIndex::ContigIndex::Chunk;
  const struct Case {
    const char* what;
    bool tabix;
    std::function<void(const std::string&)> damage;
    uint32_t shardSize;
    const char* refusal;  // words of the ledger's refusal; null: every record read, nothing refused
    int readers = 2;
    bool backwards = false;
  } cases[] = {
      {"valid .tbi, small shards", true, nullptr, 3000, nullptr},
      {"valid .tbi, small shards, one reader", true, nullptr, 3000, nullptr, 1},
      {"valid .tbi, shards across windows", true, nullptr, 17000, nullptr},
      {"valid .tbi, one reader taking the shards backwards", true, nullptr, 5000, nullptr, 1, true},
      {"valid .tbi, a shard per contig", true, nullptr, 1u << 30, nullptr},
      {"valid .idx, small shards", false, nullptr, 3000, nullptr},
      {"valid .idx, small shards, one reader", false, nullptr, 1500, nullptr, 1},
      {"valid .idx, a shard per contig", false, nullptr, 1u << 30, nullptr},
      // Chunks that end too early (still after they begin): read past, to the contig's end.
      {"chunk ends cut short, a shard per contig", true,
       [](const std::string& d) {
         damageIndex<Tabix>(d, [](Tabix& t) {
           for (auto& kv : static_cast<Tabix::Index&>(*t.contigIndexes.at("chr1")).bins) {
             for (Chunk& c : kv.second) c.second = c.first + 1;
           }
         });
       },
       1u << 30, nullptr},
      {"the .idx end of a contig cut short", false,
       [](const std::string& d) {
         damageIndex<LinearIndex>(d, [](LinearIndex& l) {
           auto& offsets = static_cast<LinearIndex::ChrIndex&>(*l.contigIndexes.at("chr1")).offsets;
           for (size_t k = offsets.size() / 2; k < offsets.size(); ++k) offsets[k] = offsets[offsets.size() / 2];
         });
       },
       1u << 30, nullptr},
      // Bins that lead a shard past the first records it needs.
      {"bins of the .idx moved on", false,
       [](const std::string& d) {
         damageIndex<LinearIndex>(d, [](LinearIndex& l) {
           auto& offsets = static_cast<LinearIndex::ChrIndex&>(*l.contigIndexes.at("chr2")).offsets;
           offsets[1] = offsets[2] = offsets[3];
         });
       },
       8000, "does not lead to every record of data file"},
      // One reader reads on from shard to shard, without moving through the index: it is held to
      // where the index would have led it all the same, so the verdict is that of two readers.
      {"bins of the .idx moved on, one reader", false,
       [](const std::string& d) {
         damageIndex<LinearIndex>(d, [](LinearIndex& l) {
           auto& offsets = static_cast<LinearIndex::ChrIndex&>(*l.contigIndexes.at("chr2")).offsets;
           offsets[1] = offsets[2] = offsets[3];
         });
       },
       8000, "does not lead to every record of data file", 1},
      {"the .tbi's places of a window moved on", true,
       [](const std::string& d) {
         damageIndex<Tabix>(d, [](Tabix& t) {
           auto& ci = static_cast<Tabix::Index&>(*t.contigIndexes.at("chr2"));
           const int64_t later = ci.linear[2];
           ci.linear[1] = later;
           for (auto& kv : ci.bins) {
             for (Chunk& c : kv.second) {
               if (c.first < later && c.second > later) c.first = later;
             }
           }
         });
       },
       16384, "does not lead to every record of data file"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string plain = dir.file("w" + std::to_string(++serial) + ".vcf");
    writeText(plain, text);
    std::string data = plain;
    if (c.tabix) {
      data = plain + ".gz";
      bgzipAndIndex(plain, data);
    } else {
      linearIndex(plain);
    }
    if (c.damage) c.damage(data);
    VCFCache master(data.c_str());
    std::vector<std::string> lines;
    const std::string why = walkShards(master, c.shardSize, c.readers, c.backwards, lines);
    if (c.backwards) {
      // Back in file order: by contig (as walked), then position; one position's records are
      // read by one shard, in file order.
      auto order = [](const std::string& line) {
        const Span span = spanOf(line);
        return std::make_pair(span.chrom, span.beg);
      };
      std::stable_sort(lines.begin(), lines.end(),
                       [&](const std::string& a, const std::string& b) { return order(a) < order(b); });
    }
    if (!c.refusal) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(lines, all);
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      EXPECT_NE(why.find(c.tabix ? "tabix -f -p vcf " + data : "bgzip -k " + data), std::string::npos) << why;
    }
  }
}

// Walkers widen their shards by a margin, as the realigner does, and take turns: the shard a
// reader had before may have read into this shard's margin and stopped short of the shard. Every
// step, from the margin before a shard to the one after it, finds every record it overlaps,
// whichever shard its reader had before.
TEST(VcfPieces, ShardMarginsHoldEveryRecordWhicheverShardTheReaderHadBefore) {
  testutil::TempDir dir;
  const RefContig rc = refContigs().front();
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::vector<uint32_t> starts;  // 0-based
  for (uint32_t p = 1; p < rc.length; p += 97) {
    text += rc.name + "\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\tDP=1\n";
    starts.push_back(p - 1);
  }
  const std::string plain = dir.file("margins.vcf");
  writeText(plain, text);
  bgzipAndIndex(plain, plain + ".gz");
  VCFCache master((plain + ".gz").c_str());
  constexpr uint32_t kShard = 4000, kMargin = 3500, kStep = 100;
  for (int readerCount : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(readerCount) + " readers");
    VCFCache readers[3] = {VCFCache(master), VCFCache(master), VCFCache(master)};
    int turn = 0, wrongSteps = 0;
    std::string first;
    for (uint32_t s = 0; s < rc.length; s += kShard) {
      const uint32_t e = std::min(rc.length, s + kShard);
      VCFCache& cache = readers[turn++ % readerCount];
      pieceledger::enter(rc.name.c_str(), s, e, e == rc.length);
      cache.setContig(rc.name.c_str());
      for (uint32_t p = s; p < e; p += kStep) {
        const uint32_t from = p - std::min(p, kMargin);
        const uint32_t to = std::min(rc.length, p + kStep < e ? p + kStep : e + kMargin);
        cache.advance(from, to);
        std::vector<const Record*> found;
        cache.getRecords(from, to, found);
        const auto want = std::lower_bound(starts.begin(), starts.end(), to) -
                          std::lower_bound(starts.begin(), starts.end(), from);
        if (static_cast<long>(found.size()) != want && wrongSteps++ == 0) {
          first = "shard " + std::to_string(s) + ", step [" + std::to_string(from) + ", " + std::to_string(to) +
                  "): " + std::to_string(found.size()) + " records of " + std::to_string(want);
        }
      }
      pieceledger::leave();
    }
    EXPECT_EQ(wrongSteps, 0) << first;
    std::string refusal;
    try {
      pieceledger::checkAll();
    } catch (const std::runtime_error& err) {
      refusal = err.what();
    }
    EXPECT_EQ(refusal, "");
  }
}

// A line's length is no limit of a whole-file read: a record of 4 KiB, 64 KiB or 1 MiB, as the
// first of the file (where the file's records begin) or the first of a later contig (met reading
// on from the contig before), is read with every other record, and the pieces meet.
TEST(VcfPieces, LongLinesAreReadWhereverTheyLie) {
  testutil::TempDir dir;
  const std::string header = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const struct Case {
    size_t length;  // of the INFO column of the long line
    bool first;     // the file's first record, else chr2's first
  } cases[] = {{4096, true}, {4096, false}, {65536, true}, {65536, false}, {1 << 20, true}, {1 << 20, false}};
  int serial = 0;
  for (const Case& c : cases) {
    std::string text = header;
    for (const RefContig& rc : refContigs()) {
      for (uint32_t p = 1; p < rc.length; p += 211) {
        const bool longLine = p == 1 && (c.first ? rc.name == "chr1" : rc.name == "chr2");
        const std::string info = longLine ? "PAD=" + std::string(c.length, 'x') : "DP=1";
        text += rc.name + "\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t" + info + "\n";
      }
    }
    const std::vector<std::string> all = dataLines(text);
    for (const bool tabix : {true, false}) {
      SCOPED_TRACE(std::to_string(c.length) + (c.first ? " bytes, first" : " bytes, not first") +
                   (tabix ? ", .tbi" : ", .idx"));
      const std::string plain = dir.file("long" + std::to_string(++serial) + ".vcf");
      writeText(plain, text);
      std::string data = plain;
      if (tabix) {
        data = plain + ".gz";
        bgzipAndIndex(plain, data);
      } else {
        linearIndex(plain);
      }
      VCFCache master(data.c_str());
      std::vector<std::string> lines;
      EXPECT_EQ(walkShards(master, 3000, 2, false, lines), "");
      EXPECT_EQ(lines, all);
    }
  }
}

// A .tbi is read only as tabix's vcf preset makes it, which alone takes a record's end from its
// REF and INFO END: made with another, it would lead a region's reading past a deletion that
// reaches into the region. Refused as the file is opened, naming the preset and the fix.
TEST(VcfPieces, TabixIndexesOfAnotherPresetAreRefused) {
  testutil::TempDir dir;
  const std::string plain = dir.file("p.vcf");
  writeText(plain, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                   "chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=20000\nchr1\t17000\t.\tA\tC\t.\t.\tDP=1\n");
  const struct Case {
    const char* options;
    const char* preset;  // in the refusal; null when read
  } cases[] = {
      {"-p vcf", nullptr},
      {"", nullptr},  // the preset of the name
      {"-s1 -b2 -e2", "generic preset (`-s1 -b2 -e2`)"},
      {"-0 -s1 -b2 -e2", "generic preset (`-s1 -b2 -e2 -0`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string gz = dir.file("p.vcf.gz");
    const testutil::RunResult r =
        testutil::run("bgzip -c '" + plain + "' > '" + gz + "' && tabix -f " + c.options + " '" + gz + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got;
    try {
      VCFCache cache(gz.c_str());
      cache.setContig("chr1");
      cache.advance(16384, 17000);
      std::vector<const Record*> found;
      cache.getRecords(16384, 17000, found);
      EXPECT_EQ(found.size(), 2u);  // the deletion reaching in, and the record at 17000
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    if (!c.preset) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got, "Index file " + gz + ".tbi of data file " + gz + " was made with tabix's " + c.preset +
                         " rather than `-p vcf`, which alone reads where each record ends: a region read through it "
                         "would pass by records that reach into the region from before. Make the index again with "
                         "`tabix -f -p vcf " + gz + "`");
    }
  }
}

// A .idx whose entry of one contig is renamed to a name the file holds nowhere would leave that
// contig's records unread by a whole-file run: it is refused as it loads, judged by the header's
// contig lines, or by the dictionary the index stores when the header has none.
TEST(VcfPieces, ALinearIndexListingAContigTheFileDoesNotDeclareIsRefused) {
  testutil::TempDir dir;
  std::string contigs, body;
  for (const RefContig& rc : refContigs()) {
    contigs += "##contig=<ID=" + rc.name + ",length=" + std::to_string(rc.length) + ">\n";
    for (uint32_t p = 1; p < rc.length; p += 997) body += rc.name + "\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\tDP=1\n";
  }
  const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const struct Case {
    const char* what;
    bool contigLines;
    const char* mode;   // of vcf_stale_index.py; null: the index as made
    const char* cause;  // null: read
  } cases[] = {
      {"as made", true, nullptr, nullptr},
      {"as made, no contig lines", false, nullptr, nullptr},
      {"chr2 renamed", true, "idxrename2", "it lists records of contig chs2, which the file's header does not declare"},
      {"chr2 renamed, no contig lines", false, "idxrename2",
       "it lists records of contig chs2, which its own dictionary does not hold"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string made = dir.file("made" + std::to_string(++serial) + ".vcf");
    writeText(made, "##fileformat=VCFv4.2\n" + (c.contigLines ? contigs : std::string()) + columns + body);
    linearIndex(made);
    std::string data = made;
    if (c.mode) {
      data = dir.file("renamed" + std::to_string(serial) + ".vcf");
      testutil::check(std::string(KORV_TEST_DATA) + "/vcf_stale_index.py " + c.mode + " " + made + " " + data);
    }
    std::string got;
    try {
      VCFCache master(data.c_str());
      std::vector<std::string> lines;
      EXPECT_EQ(walkShards(master, 1u << 30, 1, false, lines), "");
      EXPECT_EQ(lines, dataLines(body));
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    if (!c.cause) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got, "Index file " + data + ".idx of data file " + data + " is damaged: " + c.cause +
                         ". Index a compressed copy instead with `bgzip -k " + data + " && tabix -p vcf " + data +
                         ".gz` and give that");
    }
  }
}

}  // namespace
