// Reference access of the CRAM library: the shared reference cache (spans, hits, eviction, its
// limits from the environment), fetching through a handle's table, and the M5 tags a writer adds
// to its header, judged against samtools.

#include "readdata/cramrefcache.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/sam_header.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";

// The bases samtools faidx prints for a 1-based inclusive region.
std::string faidx(const std::string& fasta, const std::string& region) {
  testutil::RunResult r = testutil::run("samtools faidx '" + fasta + "' '" + region + "'");
  EXPECT_EQ(0, r.status) << r.err;
  std::istringstream in(r.out);
  std::string line, seq;
  std::getline(in, line);  // the >name line
  while (std::getline(in, line)) seq += line;
  return seq;
}

// SN → M5 of every @SQ line of a SAM header text.
std::map<std::string, std::string> m5Tags(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "@SQ") != 0) continue;
    std::string sn, m5;
    std::istringstream f(line);
    std::string field;
    while (std::getline(f, field, '\t')) {
      if (field.compare(0, 3, "SN:") == 0) sn = field.substr(3);
      if (field.compare(0, 3, "M5:") == 0) m5 = field.substr(3);
    }
    out[sn] = m5;
  }
  return out;
}

std::map<std::string, std::string> samtoolsDict(const std::string& fasta) {
  testutil::RunResult r = testutil::run("samtools dict '" + fasta + "'");
  EXPECT_EQ(0, r.status) << r.err;
  return m5Tags(r.out);
}

void writeFasta(const std::string& path, const std::vector<std::pair<std::string, std::string>>& contigs) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  for (const auto& c : contigs) {
    std::fprintf(f, ">%s\n", c.first.c_str());
    for (size_t i = 0; i < c.second.size(); i += 60)
      std::fprintf(f, "%s\n", c.second.substr(i, 60).c_str());
  }
  std::fclose(f);
  testutil::RunResult r = testutil::run("samtools faidx '" + path + "'");
  ASSERT_EQ(0, r.status) << r.err;
}

std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() & 3];
  return s;
}

std::string headerFor(const std::vector<std::pair<std::string, int64_t>>& refs) {
  std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
  for (const auto& r : refs) text += "@SQ\tSN:" + r.first + "\tLN:" + std::to_string(r.second) + "\n";
  return text;
}

// A writing handle whose table follows `text` and whose provider reads `reader`.
cram_fd* writerWithHeader(const std::string& path, const std::string& text, FastaReader* reader) {
  cram_fd* fd = cram_open(path.c_str(), "w");
  if (!fd) return nullptr;
  sam_header* h = sam_header_parse(text.c_str(), static_cast<int>(text.size()));
  if (!h || cram_set_header(fd, h) != 0) return nullptr;
  fd->refs->provider = reader ? CramRef::forReader(reader) : nullptr;
  return fd;
}

// The text of a header whose tags may have changed since it was last rebuilt.
std::string headerText(sam_header* h) {
  EXPECT_EQ(0, sam_header_rebuild(h));
  return std::string(sam_header_text(h), sam_header_length(h));
}

// ---- The cache ------------------------------------------------------------------------------

TEST(CramRefCache, SpansEqualSamtoolsFaidx) {
  FastaReader reader(kRef);
  CramRef* ref = CramRef::forReader(&reader);
  EXPECT_EQ(ref, CramRef::forReader(&reader));
  struct Case {
    const char* contig;
    int start, end;  // 1-based, inclusive
  };
  const Case cases[] = {
      {"chr1", 1, 1},          {"chr1", 1, 200},        {"chr1", 59, 62},
      {"chr1", 16380, 16390},  {"chr1", 59990, 60000},  {"chr2", 1, 40000},
      {"chr2", 30001, 30100},  {"chrM", 1, 16569},      {"chrM", 16569, 16569},
  };
  for (const Case& c : cases) {
    std::string want = faidx(kRef, std::string(c.contig) + ":" + std::to_string(c.start) + "-" +
                                        std::to_string(c.end));
    const char* p = cram_ref_get(ref, c.contig, c.start, c.end);
    ASSERT_TRUE(p) << c.contig << ":" << c.start;
    EXPECT_EQ(want, std::string(p, c.end - c.start + 1)) << c.contig << ":" << c.start;
    cram_ref_release(ref, p);
  }
  CramRef::remove(&reader);
}

TEST(CramRefCache, MissesLoadAtLeastTheMinimumCutAtTheContigEnd) {
  FastaReader reader(kRef);
  CramRef* ref = CramRef::forReader(&reader);
  ASSERT_EQ(16, CramRef::limits().cacheSize);
  ASSERT_EQ(16384, CramRef::limits().lenMin);
  ASSERT_EQ(0, CramRef::limits().totalLenMax);

  // 100 bases at 30000 of the 40000 of chr2: the 16384 of a miss are cut to [30000, 40000).
  const char* a = ref->get("chr2", 30000, 30100);
  ASSERT_TRUE(a);
  EXPECT_EQ(1u, ref->entryCount());
  EXPECT_EQ(10000, ref->totalLength());
  // Inside the loaded stretch: a hit into the same bases, even reaching past the contig end.
  const char* b = ref->get("chr2", 35000, 36000);
  const char* c = ref->get("chr2", 39990, 40100);
  EXPECT_EQ(a + 5000, b);
  EXPECT_EQ(a + 9990, c);
  EXPECT_EQ(1u, ref->entryCount());
  // Starting at or past the end, or before the first base, there is nothing to read.
  EXPECT_EQ(nullptr, ref->get("chr2", 40000, 40010));
  EXPECT_EQ(nullptr, ref->get("chr2", 50000, 50010));
  EXPECT_EQ(nullptr, ref->get("chr2", -5, 10));
  EXPECT_EQ(nullptr, cram_ref_get(ref, "chr2", 0, 10));
  for (const char* p : {a, b, c}) ref->release(p);

  // With the default limits a miss first evicts what nobody uses.
  const char* d = ref->get("chr1", 100, 200);
  ASSERT_TRUE(d);
  EXPECT_EQ(1u, ref->entryCount());
  EXPECT_EQ(16384, ref->totalLength());
  // An entry still in use is never evicted.
  const char* e = ref->get("chr1", 50000, 50010);
  EXPECT_EQ(2u, ref->entryCount());
  EXPECT_EQ(16384 + 10000, ref->totalLength());
  EXPECT_EQ(d[0], faidx(kRef, "chr1:101-101")[0]);
  ref->release(d);
  ref->release(e);
  CramRef::remove(&reader);
}

TEST(CramRefCache, WholeContigIsFreedWithItsLastPointer) {
  FastaReader reader(kRef);
  CramRef* ref = CramRef::forReader(&reader);
  const char* a = cram_ref_get(ref, "chrM", 1, 16569);
  const char* b = cram_ref_get(ref, "chrM", 1, 100);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);  // the same address handed out twice
  EXPECT_EQ(1u, ref->entryCount());
  cram_ref_release(ref, a);
  EXPECT_EQ(1u, ref->entryCount());
  cram_ref_release(ref, b);
  EXPECT_EQ(0u, ref->entryCount());
  EXPECT_EQ(0, ref->totalLength());
  CramRef::remove(&reader);
}

TEST(CramRefCache, MisuseRaisesTheCacheErrors) {
  FastaReader reader(kRef);
  CramRef* ref = CramRef::forReader(&reader);
  const char* p = ref->get("chr1", 0, 10);
  ASSERT_TRUE(p);
  ref->release(p);
  char want[96];
  std::snprintf(want, sizeof want, "CramRef: try to release unknown ref ptr %p",
                static_cast<const void*>(p));
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"double release", [&] { ref->release(p); }, want},
      {"unknown contig", [&] { ref->get("chrX", 0, 10); }, "CramRef unknow reference chrX"},
      {"no provider get", [] { cram_ref_get(nullptr, "chr1", 1, 10); }, "CramRef: missing reference"},
      {"no provider release", [&] { cram_ref_release(nullptr, p); }, "CramRef: missing reference"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << " did not raise";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.message, e.what()) << c.name;
    }
  }
  ref->release(nullptr);  // nothing to give back
  CramRef::remove(&reader);
}

TEST(CramRefCache, RemoveReportsWhatIsStillInUseAndCloneStandsAlone) {
  FastaReader reader(kRef);
  CramRef* ref = CramRef::forReader(&reader);
  ASSERT_TRUE(ref->get("chr2", 30000, 30100));

  CramRef* clone = cram_ref_clone(ref);
  ASSERT_TRUE(clone);
  EXPECT_EQ(0u, clone->entryCount());
  const char* q = cram_ref_get(clone, "chr1", 11, 20);
  ASSERT_TRUE(q);
  EXPECT_EQ(faidx(kRef, "chr1:11-20"), std::string(q, 10));
  EXPECT_EQ(1u, ref->entryCount());  // the clone has entries of its own
  EXPECT_EQ(nullptr, cram_ref_clone(nullptr));

  testing::internal::CaptureStderr();
  cram_ref_free(clone);  // still holding chr1 [10, 16394)
  EXPECT_EQ("ref 0:10-16394 refcnt 1\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(ref, CramRef::forReader(&reader));  // freeing a clone leaves the registered one

  testing::internal::CaptureStderr();
  CramRef::remove(&reader);
  EXPECT_EQ("ref 1:30000-40000 refcnt 1\n", testing::internal::GetCapturedStderr());
  testing::internal::CaptureStderr();
  CramRef::remove(&reader);  // nothing registered any more
  cram_ref_free(nullptr);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// A walker's callers fetch through its reader at any time while container jobs of the same
// walker, on other threads, fill the cache set to that reader: the cache must read through a
// reader of its own, or one thread moves the other's stream and a container is encoded against
// bases from elsewhere.
TEST(CramRefCache, ReadsThroughAReaderOfItsOwn) {
  FastaReader reader(kRef);
  std::map<std::string, std::string> contigs;
  for (const char* name : {"chr1", "chr2"}) {
    const uint32_t len = reader.getIndex()->entries.find(name)->second.length;
    std::string bases(len, '\0');
    ASSERT_EQ(static_cast<int>(len), reader.fetch(name, 0, len, &bases[0]));
    contigs[name] = bases;
  }
  CramRef* ref = CramRef::forReader(&reader);
  std::atomic<int> wrong{0};
  std::thread caller([&] {
    std::mt19937 rng(5);
    std::string buf(3000, '\0');
    for (int i = 0; i < 20000; ++i) {
      const char* name = i % 2 ? "chr1" : "chr2";
      const uint32_t start = rng() % 30000, len = 1 + rng() % 3000;
      const int got = reader.fetch(name, start, start + len, &buf[0]);
      if (got != static_cast<int>(len) || buf.compare(0, len, contigs[name], start, len) != 0) ++wrong;
    }
  });
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    const char* name = i % 2 ? "chr2" : "chr1";
    const int start = 1 + static_cast<int>(rng() % 20000), end = start + 100 + static_cast<int>(rng() % 17000);
    const char* p = cram_ref_get(ref, name, start, end);
    if (!p || std::string(p, end - start + 1) != contigs[name].substr(start - 1, end - start + 1)) ++wrong;
    cram_ref_release(ref, p);
  }
  caller.join();
  EXPECT_EQ(0, wrong.load());
  CramRef::remove(&reader);
}

// A CRAM is never encoded or decoded against bases of a FASTA file that disagrees with its .fai:
// the cache, reading through a reader of its own or a clone's, fails where the file's line ends
// are not where the index puts them, even once the walker's reader has read that contig's first
// lines.
TEST(CramRefCache, RefusesBasesOfAFileThatDisagreesWithItsIndex) {
  testutil::TempDir dir;
  const std::string moved = dir.file("moved.fa");
  // chr1's line 100 a base shorter, line 101 a base longer: the file keeps its size.
  testutil::check("perl -pe 'if ($. == 101) { chop; $b = chop; $_ .= \"\\n\" } elsif ($. == 102) { $_ = $b . $_ }' " + kRef +
     " > " + moved + " && cp " + kRef + ".fai " + moved + ".fai");
  FastaReader reader(moved);
  char first[60];
  ASSERT_EQ(60, reader.fetch("chr1", 0, 60, first));
  const std::string want = "FASTA index " + moved + ".fai does not match FASTA file " + moved +
                           ": contig chr1: its line 100 (byte 6055) does not hold 60 bases and then a line end of 1 "
                           "byte. Was the file changed after the index was made? Make the index again with "
                           "`samtools faidx " + moved + "`";
  CramRef* ref = CramRef::forReader(&reader);
  CramRef* clone = cram_ref_clone(ref);
  for (CramRef* r : {ref, clone}) {
    try {
      cram_ref_get(r, "chr1", 5000, 7000);
      ADD_FAILURE() << "bases served";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(want, e.what());
    }
    EXPECT_EQ(0u, r->entryCount());
    const char* p = cram_ref_get(r, "chr2", 1, 100);
    ASSERT_TRUE(p);
    EXPECT_EQ(faidx(kRef, "chr2:1-100"), std::string(p, 100));
    cram_ref_release(r, p);
  }
  cram_ref_free(clone);
  CramRef::remove(&reader);
}

// The limits are read once at start-up, so other values are tried in a child process that runs
// the test below with the environment set.
TEST(CramRefCache, LimitsComeFromTheEnvironmentAtStartUp) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  struct Case {
    const char* env;
    const char* expect;  // size, len_min, total_len_max as the child reports them
  };
  const Case cases[] = {
      {"cram_ref_cache_size=2 cram_ref_cache_len_min=100 cram_ref_cache_total_len_max=1000000",
       "2 100 1000000"},
      {"cram_ref_cache_size=abc", "environment: invalid cram_ref_cache_size abc"},
      {"cram_ref_cache_len_min=100x", "environment: invalid cram_ref_cache_len_min 100x"},
      {"", "16 16384 0"},
  };
  for (const Case& c : cases) {
    std::string cmd = std::string("env ") + c.env + " KORV_CRAMREF_CHILD='" + c.expect + "' '" + exe +
                      "' --gtest_filter=CramRefCacheChild.*";
    testutil::RunResult r = testutil::run(cmd);
    EXPECT_EQ(0, r.status) << c.env << "\n" << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << c.env << "\n" << r.out;
  }
}

TEST(CramRefCacheChild, LimitsAndEviction) {
  const char* expect = std::getenv("KORV_CRAMREF_CHILD");
  if (!expect) GTEST_SKIP() << "runs only as the child of LimitsComeFromTheEnvironmentAtStartUp";
  FastaReader reader(kRef);
  try {
    CramRef::limits();
  } catch (const std::invalid_argument& e) {
    // A malformed limit is refused where a handle would first use the cache.
    EXPECT_EQ(std::string(expect), e.what());
    EXPECT_THROW(CramRef::forReader(&reader), std::invalid_argument);
    return;
  }
  const CramRefLimits& l = CramRef::limits();
  EXPECT_EQ(std::string(expect), std::to_string(l.cacheSize) + " " + std::to_string(l.lenMin) +
                                     " " + std::to_string(l.totalLenMax));
  if (l.cacheSize != 2) return;

  CramRef* ref = CramRef::forReader(&reader);
  // Misses read at least 100 bases; the total stays under its limit, so only the entry count
  // (above 2) makes a release evict, oldest key first, one entry.
  for (int start : {2000, 0, 1000}) ref->release(ref->get("chr1", start, start + 10));
  EXPECT_EQ(2u, ref->entryCount());
  EXPECT_EQ(200, ref->totalLength());
  // [0, 100) went; [1000, 1100) is still there (a hit adds nothing), [0, 100) is read again.
  ref->release(ref->get("chr1", 1000, 1050));
  EXPECT_EQ(2u, ref->entryCount());
  const char* p = ref->get("chr1", 0, 10);
  EXPECT_EQ(3u, ref->entryCount());
  EXPECT_EQ(faidx(kRef, "chr1:1-10"), std::string(p, 10));
  ref->release(p);
  EXPECT_EQ(2u, ref->entryCount());
  CramRef::remove(&reader);
}

// ---- Fetching through a handle --------------------------------------------------------------

TEST(CramFetchRef, GoesToTheProviderByTableIndex) {
  testutil::TempDir tmp;
  FastaReader reader(kRef);
  cram_fd* fd = writerWithHeader(tmp.file("w.cram"),
                                 headerFor({{"chrM", 16569}, {"chr2", 40000}}), nullptr);
  ASSERT_TRUE(fd);
  // Ids outside the table give null without asking for a provider, which is missing here.
  EXPECT_EQ(nullptr, cram_fetch_ref(fd, nullptr, -1, 1, 10));
  EXPECT_EQ(nullptr, cram_fetch_ref(fd, nullptr, 2, 1, 10));
  try {
    cram_fetch_ref(fd, nullptr, 0, 1, 10);
    ADD_FAILURE() << "no provider";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("CramRef: missing reference", e.what());
  }
  cram_release_ref(fd, nullptr, nullptr);

  fd->refs->provider = CramRef::forReader(&reader);
  char* p = cram_fetch_ref(fd, nullptr, 1, 101, 300);
  ASSERT_TRUE(p);
  EXPECT_EQ(faidx(kRef, "chr2:101-300"), std::string(p, 200));
  cram_release_ref(fd, nullptr, p);
  // An explicit provider wins over the table's.
  CramRef* clone = cram_ref_clone(fd->refs->provider);
  p = cram_fetch_ref(fd, clone, 0, 16560, 16569);
  ASSERT_TRUE(p);
  EXPECT_EQ(faidx(kRef, "chrM:16560-16569"), std::string(p, 10));
  EXPECT_EQ(1u, clone->entryCount());
  cram_release_ref(fd, clone, p);
  cram_ref_free(clone);

  // A new header replaces the table's entries but keeps its provider.
  sam_header* h = sam_header_parse("@SQ\tSN:chr1\tLN:60000\n", 0);
  ASSERT_EQ(0, cram_set_header(fd, h));
  EXPECT_EQ(h, fd->header);
  ASSERT_EQ(1, fd->refs->nref);
  EXPECT_STREQ("chr1", fd->refs->entries[0]->name);
  EXPECT_EQ(CramRef::forReader(&reader), fd->refs->provider);
  ASSERT_EQ(0, cram_set_header(fd, nullptr));
  EXPECT_EQ(0, fd->refs->nref);
  EXPECT_EQ(0, cram_close(fd));
  CramRef::remove(&reader);
}

// ---- M5 tags --------------------------------------------------------------------------------

TEST(CramM5, TagsOfTheTestReferenceEqualSamtools) {
  testutil::TempDir tmp;
  // What samtools writes into a CRAM made against the reference.
  std::string cram = tmp.file("s.cram");
  testutil::RunResult r = testutil::run("samtools view -C -T '" + kRef + "' '" + kData +
                                        "/sample.bam' -o '" + cram + "'");
  ASSERT_EQ(0, r.status) << r.err;
  std::map<std::string, std::string> want = m5Tags(testutil::run("samtools view -H '" + cram + "'").out);
  ASSERT_EQ(3u, want.size());
  EXPECT_EQ(want, samtoolsDict(kRef));

  FastaReader reader(kRef);
  // One line with an M5 keeps it, right or wrong.
  std::string text = headerFor({{"chr1", 60000}, {"chr2", 40000}}) +
                     "@SQ\tSN:chrM\tLN:16569\tM5:00000000000000000000000000000000\n" +
                     "@RG\tID:a\tSM:b\n";
  cram_fd* fd = writerWithHeader(tmp.file("w.cram"), text, &reader);
  ASSERT_TRUE(fd);
  ASSERT_EQ(0, cram_add_m5_tags(fd, fd->header));
  std::map<std::string, std::string> got = m5Tags(headerText(fd->header));
  EXPECT_EQ(want["chr1"], got["chr1"]);
  EXPECT_EQ(want["chr2"], got["chr2"]);
  EXPECT_EQ("00000000000000000000000000000000", got["chrM"]);
  // Every line tagged now: a second pass changes nothing.
  std::string before = headerText(fd->header);
  ASSERT_EQ(0, cram_add_m5_tags(fd, fd->header));
  EXPECT_EQ(before, headerText(fd->header));
  EXPECT_EQ(0, cram_close(fd));

  // Without reference the tags are not added.
  fd = writerWithHeader(tmp.file("n.cram"), headerFor({{"chr1", 60000}}), &reader);
  fd->no_ref = 1;
  ASSERT_EQ(0, cram_add_m5_tags(fd, fd->header));
  EXPECT_EQ("", m5Tags(headerText(fd->header))["chr1"]);
  EXPECT_EQ(0, cram_close(fd));
  CramRef::remove(&reader);
}

TEST(CramM5, OneChangedBaseChangesOnlyItsContigsTag) {
  testutil::TempDir tmp;
  std::string changed = tmp.file("changed.fa");
  std::string fa = testutil::readFile(kRef);
  size_t chr2 = fa.find(">chr2");
  size_t pos = fa.find('\n', chr2) + 500;
  fa[pos] = std::toupper(static_cast<unsigned char>(fa[pos])) == 'A' ? 'C' : 'A';
  {
    FILE* f = std::fopen(changed.c_str(), "w");
    std::fwrite(fa.data(), 1, fa.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(0, testutil::run("samtools faidx '" + changed + "'").status);
  std::map<std::string, std::string> orig = samtoolsDict(kRef), mod = samtoolsDict(changed);
  ASSERT_NE(orig["chr2"], mod["chr2"]);

  FastaReader reader(changed);
  cram_fd* fd = writerWithHeader(tmp.file("w.cram"),
                                 headerFor({{"chr1", 60000}, {"chr2", 40000}, {"chrM", 16569}}),
                                 &reader);
  ASSERT_TRUE(fd);
  ASSERT_EQ(0, cram_add_m5_tags(fd, fd->header));
  std::map<std::string, std::string> got = m5Tags(headerText(fd->header));
  EXPECT_EQ(mod, got);
  EXPECT_EQ(orig["chr1"], got["chr1"]);
  EXPECT_EQ(0, cram_close(fd));
  CramRef::remove(&reader);
}

// References long and short, many and few, so that the work is cut into groups in every way:
// a reference longer than one hashing span, sixteen groups with one reference left over for the
// writing thread, a single reference of 10 bases, and a contig shorter than its header says.
TEST(CramM5, EveryWayOfGroupingGivesSamtoolsDigests) {
  testutil::TempDir tmp;
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> contigs;
  };
  std::vector<Case> cases;
  cases.push_back({"long", {{"big", randomBases(rng, 4194305)}, {"small", randomBases(rng, 77)}}});
  Case many{"leftover", {}};
  for (int i = 0; i < 16; i++) many.contigs.push_back({"c" + std::to_string(i), randomBases(rng, 1000)});
  many.contigs.push_back({"last", randomBases(rng, 10)});
  cases.push_back(many);
  Case varied{"varied", {}};
  for (int i = 0; i < 40; i++)
    varied.contigs.push_back({"v" + std::to_string(i), randomBases(rng, 1 + rng() % 5000)});
  cases.push_back(varied);
  cases.push_back({"ten bases", {{"t", "ACGTACGTAC"}}});

  for (const Case& c : cases) {
    std::string fasta = tmp.file(std::string(c.name) + ".fa");
    writeFasta(fasta, c.contigs);
    std::vector<std::pair<std::string, int64_t>> refs;
    for (const auto& ct : c.contigs) refs.push_back({ct.first, static_cast<int64_t>(ct.second.size())});
    FastaReader reader(fasta);
    cram_fd* fd = writerWithHeader(tmp.file("w.cram"), headerFor(refs), &reader);
    ASSERT_TRUE(fd) << c.name;
    ASSERT_EQ(0, cram_add_m5_tags(fd, fd->header)) << c.name;
    EXPECT_EQ(samtoolsDict(fasta), m5Tags(headerText(fd->header))) << c.name;
    EXPECT_EQ(0, cram_close(fd));
    CramRef::remove(&reader);
  }

  // The header claims more bases than the reference holds: the pass fails rather than hash
  // past the bases the cache handed out.
  FastaReader reader(kRef);
  cram_fd* fd = writerWithHeader(tmp.file("w.cram"), headerFor({{"chrM", 20000}}), &reader);
  ASSERT_TRUE(fd);
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, cram_add_m5_tags(fd, fd->header));
  EXPECT_NE("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(0, cram_close(fd));
  CramRef::remove(&reader);
}

TEST(CramM5, MissingTableEntryOrContigFails) {
  testutil::TempDir tmp;
  FastaReader reader(kRef);
  cram_fd* fd = writerWithHeader(tmp.file("w.cram"), headerFor({{"chr1", 60000}}), &reader);
  ASSERT_TRUE(fd);
  // A header the table was not built from has a reference without an entry.
  sam_header* other = sam_header_parse(headerFor({{"chr1", 60000}, {"chr2", 40000}}).c_str(), 0);
  EXPECT_EQ(-1, cram_add_m5_tags(fd, other));
  sam_header_free(other);
  EXPECT_EQ(0, cram_close(fd));

  // A contig the reference does not hold: the cache's error reaches the caller from the
  // hashing thread.
  fd = writerWithHeader(tmp.file("w.cram"), headerFor({{"chr1", 60000}, {"chrZ", 10}}), &reader);
  ASSERT_TRUE(fd);
  try {
    cram_add_m5_tags(fd, fd->header);
    ADD_FAILURE() << "unknown contig";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("CramRef unknow reference chrZ", e.what());
  }
  EXPECT_EQ(0, cram_close(fd));
  CramRef::remove(&reader);
}

}  // namespace
