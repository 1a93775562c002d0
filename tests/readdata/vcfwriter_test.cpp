/*
 * Tests writing VCF files together with their index, merging parts and whole files into one
 * output, and indexing existing VCF text. Seeded random records with known extents are written as
 * shards by clones of a main writer, which merges the parts in genome order; the result is then
 * queried through the repository's loader, through bcftools and tabix, and by a plain scan of the
 * records. The helpers keep the expected extents independent of the index code. Most scenarios run
 * for both bgzip and plain output, which carry different index kinds. The later tests check error
 * messages, a full disk and the input forms of the indexer.
 */
#include "readdata/vcfwriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bgzfhandle.h"
#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/linearindex.h"
#include "readdata/tabix.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfindexer.h"
#include "testutil.h"

namespace {

// A range of file positions: reading starts at `first` and covers the lines that begin before
// `second`. In a bgzip file these are virtual offsets, in plain text byte offsets.
typedef GenomeIndex::ContigIndex::Chunk Chunk;

// One data line with the extent an index gives it: [beg, end), from REF or INFO END.
struct Rec {
  // An empty contig marks a line that is not a data record; parseRecord returns such a value for
  // header lines.
  std::string contig;
  uint32_t beg = 0, end = 0;
  // Holds the full line with its newline, so lists of lines can be compared directly with what
  // readLine and splitLines return.
  std::string line;
};

struct ContigDef {
  const char* name;
  uint32_t length;
};

// chr3 has a shard but no record; chr5 is in the header only.
const ContigDef kContigs[] = {
    {"chr1", 2500000}, {"chr2", 1200000}, {"chr3", 500000}, {"chr4", 300000}, {"chr5", 100000}};
// Cuts chr1 into three shards, chr2 into two, and chr3 and chr4 into one each: seven shards,
// numbered 0 to 6.
const uint32_t kShardSize = 1000000;

// A half-open 0-based stretch of one contig. The number equals the position in the shard list and
// becomes the suffix of the part's file name.
struct Shard {
  std::string contig;
  uint32_t start, end;
  int number;
  std::vector<Rec> records;
};

std::string randomBases(std::mt19937& rng, int n) {
  static const char kBases[] = "ACGT";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kBases[rng() % 4]);
  return s;
}

// A record starting at `beg`: SNVs, deletions of up to 60 bases, and symbolic deletions whose
// INFO END reaches up to 30 kb on (past the shard's end, as real calls do).
Rec makeRecord(std::mt19937& rng, const std::string& contig, uint32_t beg) {
  Rec r;
  r.contig = contig;
  r.beg = beg;
  // Of ten equally likely draws, 0 to 5 give a single-base change, 6 to 8 a deletion spelled out
  // in REF, and 9 a symbolic deletion whose extent is known from INFO END alone.
  const int kind = static_cast<int>(rng() % 10);
  std::string ref, alt, info;
  if (kind < 6) {
    ref = randomBases(rng, 1);
    // The ALT base has to differ from REF, so A is used unless REF is itself A.
    alt = ref == "A" ? "C" : "A";
    info = "DP=" + std::to_string(rng() % 90 + 10);
    r.end = beg + 1;
  } else if (kind < 9) {
    // REF gets 2 to 61 bases. ALT keeps the first one, so 1 to 60 bases are deleted.
    ref = randomBases(rng, 2 + static_cast<int>(rng() % 60));
    alt = ref.substr(0, 1);
    info = "DP=" + std::to_string(rng() % 90 + 10);
    r.end = beg + static_cast<uint32_t>(ref.size());
  } else {
    ref = randomBases(rng, 1);
    alt = "<DEL>";
    // The end lies between beg + 1 and beg + 30000. It is not clamped to the shard or the contig,
    // so a query in the next shard can have to find a record written in this one.
    r.end = beg + 1 + static_cast<uint32_t>(rng() % 30000);
    // END is 1-based and inclusive, which is the same number as the 0-based exclusive end, so no
    // adjustment is made. POS below does need the + 1.
    info = "DP=7;END=" + std::to_string(r.end);
  }
  r.line = contig + "\t" + std::to_string(beg + 1) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" +
           info + "\tGT\t0/1\n";
  return r;
}

// Shards of every contig but chr5, numbered in genome order, with sorted records (some at
// equal positions).
std::vector<Shard> makeShards(uint32_t seed, int recordsPerShard) {
  // The seed fixes the whole data set. Adding, removing or reordering draws from this generator
  // changes all records after that point.
  std::mt19937 rng(seed);
  std::vector<Shard> shards;
  for (const ContigDef& c : kContigs) {
    if (strcmp(c.name, "chr5") == 0) continue;
    for (uint32_t s = 0; s < c.length; s += kShardSize) {
      // The last shard of a contig is cut at the contig's end: the third one of chr1 covers
      // 2000000 to 2500000. The number is the list size before the shard is appended.
      Shard sh{c.name, s, std::min(s + kShardSize, c.length), static_cast<int>(shards.size()), {}};
      // The shard of chr3 stays in the list without records, so the merge also meets an empty
      // part.
      if (strcmp(c.name, "chr3") != 0) {
        std::vector<uint32_t> pos;
        for (int i = 0; i < recordsPerShard; ++i) pos.push_back(sh.start + rng() % (sh.end - sh.start));
        // Starts are drawn at random and may repeat, so they are sorted before the records are
        // made. The index needs non-decreasing starts, and equal ones are allowed.
        std::sort(pos.begin(), pos.end());
        for (uint32_t p : pos) sh.records.push_back(makeRecord(rng, sh.contig, p));
      }
      shards.push_back(std::move(sh));
    }
  }
  return shards;
}

// Builds the same header at each call. The tests rely on that when they compare a file written
// with one copy against headerText(), which uses another.
VCFHeader makeHeader() {
  VCFHeader h;
  for (const ContigDef& c : kContigs) {
    h.addEntry("contig", c.name, "length", std::to_string(c.length).c_str(), nullptr);
  }
  h.addEntry("ALT", "DEL", "Description", "\"Deletion\"", nullptr);
  h.addInfo("END", "1", "Integer", "\"End position\"");
  h.addInfo("DP", "1", "Integer", "\"Depth\"");
  h.addStandardFormat("GT");
  h.addSample("S1");
  return h;
}

// Gets the header's exact bytes by writing it to a plain file and reading that back, so the tests
// need no second spelling of it.
std::string headerText() {
  VCFHeader h = makeHeader();
  testutil::TempDir d;
  std::string p = d.file("h.vcf");
  std::unique_ptr<IOHandle> out(IOHandle::create(p.c_str(), "w"));
  h.write(out.get());
  out->flush();
  // Closes the file before it is read.
  out.reset();
  return testutil::readFile(p);
}

// One whole line, its '\n' included; false at the end of the data.
bool readLine(IOHandle* in, std::string* line) {
  // A line longer than the buffer is collected over several reads of at most 1023 bytes; a
  // 3008-byte line needs at least three. A last line without a newline is still delivered with
  // true, and the next call returns false.
  line->clear();
  char buf[1024];
  for (;;) {
    ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
    if (n <= 0) return !line->empty();
    line->append(buf, n);
    if (buf[n - 1] == '\n') return true;
  }
}

// Returns the text as the handle delivers it, so bgzip and plain files with equal content give
// equal strings. A file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  if (!in) return "";
  std::string all, line;
  while (readLine(in.get(), &line)) all += line;
  return all;
}

// The extent of a data line, parsed independently of the code under test; no contig for a
// header line.
Rec parseRecord(const std::string& line) {
  Rec r;
  if (line.empty() || line[0] == '#') return r;
  std::vector<std::string> f;
  size_t at = 0;
  std::string l = line;
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  // Stops after eight columns, since INFO is the last one needed. Shorter lines end the loop at
  // their last field.
  while (f.size() < 8) {
    size_t tab = l.find('\t', at);
    f.push_back(l.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  if (f.size() < 4) return r;
  r.contig = f[0];
  r.beg = static_cast<uint32_t>(std::stoul(f[1]) - 1);
  // Without an END value, the extent is the length of REF.
  r.end = r.beg + static_cast<uint32_t>(f[3].size());
  if (f.size() == 8) {
    // The key must start INFO or follow a semicolon, so that XEND=5000 is not taken for END. A
    // match at the start has 4 characters to skip, and a match on ";END=" has 5.
    size_t e = f[7].compare(0, 4, "END=") == 0 ? 0 : f[7].find(";END=");
    if (e != std::string::npos) r.end = static_cast<uint32_t>(std::stoul(f[7].substr(e + (e ? 5 : 4))));
  }
  r.line = line;
  return r;
}

// The reference answer for a query: a linear pass that uses no index and keeps file order. Both
// ranges are half-open, so a record ending at 100 does not overlap a query that begins at 100.
std::vector<std::string> overlapScan(const std::vector<Rec>& recs, const std::string& contig,
                                     uint32_t beg, uint32_t end) {
  std::vector<std::string> out;
  for (const Rec& r : recs) {
    if (r.contig == contig && r.beg < end && r.end > beg) out.push_back(r.line);
  }
  return out;
}

// Records overlapping [beg, end) found through the index beside `path`, loaded by our loader.
std::vector<std::string> indexQuery(const std::string& path, const std::string& contig,
                                    uint32_t beg, uint32_t end) {
  std::vector<std::string> out;
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(path.c_str(), IndexOptions()));
  EXPECT_TRUE(idx->load(path.c_str())) << path;
  auto it = idx->contigIndexes.find(contig);
  // A contig can be absent from the map or present with a null index. Both mean that it has no
  // records to find.
  if (it == idx->contigIndexes.end() || !it->second) return out;
  std::vector<Chunk> chunks;
  it->second->query(beg, end, &chunks);
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  std::set<int64_t> seen;  // line ends: one line may be reached from two adjacent chunks
  std::string line;
  for (const Chunk& c : chunks) {
    in->seek(c.first, SEEK_SET);
    // The position is tested before each line, so a record that begins inside the chunk is read
    // whole even if it ends beyond it.
    while (in->tell() < c.second && readLine(in.get(), &line)) {
      if (!seen.insert(in->tell()).second) continue;
      // Chunks cover whole stretches of the file and can include neighbours that miss the query,
      // so each line is parsed and tested again. Comparing the result with overlapScan therefore
      // shows lost records, not surplus chunks.
      Rec r = parseRecord(line);
      if (r.contig == contig && r.beg < end && r.end > beg) out.push_back(line);
    }
  }
  return out;
}

// Keeps the newline on each piece, and keeps a last piece that has none, so tool output can be
// compared with Rec lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t stop = nl == std::string::npos ? text.size() : nl + 1;
    v.push_back(text.substr(at, stop - at));
    at = stop;
  }
  return v;
}

// Sorted because readdir gives names in no particular order. Names that start with a dot are left
// out, and a directory that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

void writeText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The message of the std::runtime_error that `f` throws; "" when it throws none.
template <typename F>
std::string errorOf(F f) {
  // Other exception types pass through and fail the test, so an empty result means that `f`
  // completed.
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A virtual offset at the very end of a BGZF block and one at the start of the next block name
// the same place; an index built while writing and one built by reading may use either form.
// This rewrites offsets into the second form, from the block table of the file itself.
class VirtualOffsets {
 public:
  explicit VirtualOffsets(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    unsigned char h[18];
    int64_t at = 0;
    while (f && fread(h, 1, 18, f) == 18) {
      // Bytes 16 and 17 of the block header hold the block's total size minus one, low byte first;
      // adding it to `at` leads to the next block.
      const int64_t size = (h[16] | h[17] << 8) + 1;
      unsigned char tail[4];
      // The last four bytes of a block hold its uncompressed length. Reading them also leaves the
      // file position at the start of the next block, where the loop goes on.
      if (fseeko(f, at + size - 4, SEEK_SET) != 0 || fread(tail, 1, 4, f) != 4) break;
      length[at] = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<uint32_t>(tail[3]) << 24;
      at += size;
    }
    if (f) fclose(f);
  }
  // The upper bits of an offset are the block's file address and the low 16 bits the place inside
  // it. If block 0 holds 65280 bytes and the next one starts at 20000, then offset 65280 becomes
  // 20000 << 16. The loop repeats because the next block may itself be empty; it stops at the last
  // block, which has no successor.
  int64_t canonical(int64_t v) const {
    for (;;) {
      auto it = length.find(v >> 16);
      if (it == length.end() || (v & 0xffff) != it->second || std::next(it) == length.end()) {
        return v;
      }
      v = std::next(it)->first << 16;
    }
  }
  // Rewrites both ends and joins chunks that now touch or overlap, so that a range split at a
  // block boundary equals the same range in one piece. It compares with the last output chunk
  // only, so the input must be sorted by start.
  std::vector<Chunk> chunks(const std::vector<Chunk>& in) const {
    std::vector<Chunk> out;
    for (const Chunk& c : in) {
      Chunk k{canonical(c.first), canonical(c.second)};
      if (!out.empty() && k.first <= out.back().second) {
        out.back().second = std::max(out.back().second, k.second);
      } else {
        out.push_back(k);
      }
    }
    return out;
  }

 private:
  std::map<int64_t, uint32_t> length;  // block address -> uncompressed bytes
};

struct Region {
  std::string contig;
  uint32_t beg, end;  // 0-based, end exclusive
  // Gives the 1-based inclusive form that tabix expects: beg 99 and end 200 become chr1:100-200.
  std::string text() const {
    return contig + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
  }
};

std::vector<Region> randomRegions(uint32_t seed, int n) {
  std::mt19937 rng(seed);
  std::vector<Region> v;
  for (int i = 0; i < n; ++i) {
    const ContigDef& c = kContigs[rng() % (sizeof kContigs / sizeof kContigs[0])];
    uint32_t beg = rng() % c.length;
    // Every third region is at most 200 bases long, the others up to 300000, so both narrow and
    // wide queries occur. Some fall on chr3 and chr5, where the right answer is empty.
    uint32_t len = 1 + rng() % (i % 3 == 0 ? 200 : 300000);
    v.push_back(Region{c.name, beg, std::min(beg + len, c.length)});
  }
  // Shard edges, where parts meet.
  v.push_back(Region{"chr1", kShardSize - 5, kShardSize + 5});
  v.push_back(Region{"chr1", 2 * kShardSize - 1, 2 * kShardSize});
  return v;
}

// Writes `shards` through clones on four threads while this thread appends the finished parts
// in genome order, as the traversal's walkers and merger do.
void writeSharded(VCFWriter* main, const std::string& partBase, const std::vector<Shard>& shards) {
  const int kThreads = 4;
  // Guards results, ready and error. vector<bool> packs several flags into one word, so even
  // threads that set different elements need the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<VCFWriter::Result>> results(shards.size());
  std::vector<bool> ready(shards.size(), false);
  std::string error;

  std::vector<std::unique_ptr<VCFWriter>> clones;
  // The clones are all made here before a worker starts, so cloning does not run beside the use of
  // the main writer.
  for (int t = 0; t < kThreads; ++t) clones.emplace_back(main->clone());
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads start; the rest is
    // shared by reference and outlives the threads, which are joined below.
    workers.emplace_back([&, t]() {
      VCFWriter* w = clones[t].get();
      // Shards are dealt out in turn: with seven shards, thread 0 writes 0 and 4, and thread 3
      // writes shard 3 alone. Neighbouring shards thus finish in unpredictable order, which is
      // what the merge has to cope with.
      for (size_t i = t; i < shards.size(); i += kThreads) {
        std::unique_ptr<VCFWriter::Result> r(new VCFWriter::Result());
        try {
          const Shard& s = shards[i];
          w->open(partBase + "_" + std::to_string(s.number));
          w->beginContig(s.contig.c_str());
          for (const Rec& rec : s.records) {
            // The guard spans the write of one line and ends with the loop body, so the writer
            // knows the extent of the bytes written in between.
            VCFWriter::RecordGuard guard(w, rec.beg, rec.end);
            IOHandle* o = w->getOutput();
            if (o->write(rec.line.data(), rec.line.size()) < 0 || o->error()) {
              throw std::runtime_error("record write failed");
            }
          }
          // The contig is ended before the part is closed. Its index goes into the result, which
          // the merging thread later passes on together with the part's file name.
          w->endContig(r.get());
          w->close();
        } catch (const std::exception& e) {
          // An exception that left the thread function would end the program. It is stored
          // instead, and the code below still marks the shard as ready, since the merging thread
          // would otherwise wait for it forever. This lock is released with the catch block,
          // before the same mutex is taken again.
          std::lock_guard<std::mutex> lock(mu);
          error += e.what();
        }
        std::lock_guard<std::mutex> lock(mu);
        results[i] = std::move(r);
        ready[i] = true;
        cv.notify_all();
      }
    });
  }
  std::string mergeError;
  // Goes through the shards by number, whatever order they finish in, because the output must stay
  // in genome order.
  for (size_t i = 0; i < shards.size(); ++i) {
    std::unique_ptr<VCFWriter::Result> r;
    {
      // Waits until this shard's flag is set and takes the result out under the lock. The merge
      // itself runs unlocked, so the workers can go on publishing meanwhile.
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&]() { return ready[i]; });
      r = std::move(results[i]);
    }
    const std::string part = partBase + "_" + std::to_string(shards[i].number);
    try {
      // After a failed merge the later ones are skipped, but the loop still waits for each part
      // and removes its file. Leaving early would destroy running threads, which ends the program.
      if (mergeError.empty()) main->mergeTempFile(r.get(), part);
    } catch (const std::exception& e) {
      mergeError = e.what();
    }
    unlink(part.c_str());
  }
  for (std::thread& t : workers) t.join();
  // Thrown only after the join, when no worker can touch `error` any more. A worker's failure
  // comes first, since it may be the cause of the merge failure.
  if (!error.empty()) throw std::runtime_error(error);
  if (!mergeError.empty()) throw std::runtime_error(mergeError);
}

// The shards are in genome order and sorted inside, so joining them gives the record order of the
// final file.
std::vector<Rec> allRecords(const std::vector<Shard>& shards) {
  std::vector<Rec> v;
  for (const Shard& s : shards) v.insert(v.end(), s.records.begin(), s.records.end());
  return v;
}

// ---- Sharded output: parts written on four threads, merged in genome order ----

TEST(VCFWriterTest, ShardPartsMergeIntoOneIndexedFileThatIndependentToolsAccept) {
  // Six of the seven shards have records, so the file holds 9000.
  const std::vector<Shard> shards = makeShards(11, 1500);
  const std::vector<Rec> recs = allRecords(shards);
  const std::vector<Region> regions = randomRegions(5, 50);
  std::string expectedBody;
  for (const Rec& r : recs) expectedBody += r.line;

  for (const char* name : {"out.vcf.gz", "out.vcf"}) {
    SCOPED_TRACE(name);
    const bool bgzip = strstr(name, ".gz") != nullptr;
    testutil::TempDir dir;
    const std::string out = dir.file(name);
    {
      VCFWriter w("Test");
      w.open(out);
      VCFHeader h = makeHeader();
      w.writeHeader(h);
      // The output path itself is the base for the part names, so the parts lie beside it as
      // out.vcf.gz_0 and so on. The directory listing below would show any part left behind.
      writeSharded(&w, out, shards);
      w.close();
    }

    // Only the output and its index remain: every part was removed after its merge.
    const std::string idxName = std::string(name) + (bgzip ? ".tbi" : ".idx");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{name, idxName}));
    EXPECT_EQ(readAll(out), headerText() + expectedBody);
    if (bgzip) {
      EXPECT_TRUE(BGZFHandle::isBgzfFile(out.c_str()));
      testutil::RunResult t = testutil::run("bgzip -t '" + out + "'");
      EXPECT_EQ(t.status, 0) << t.err;
    }
    testutil::RunResult v = testutil::run("bcftools view -H '" + out + "'");
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, expectedBody);

    for (const Region& g : regions) {
      SCOPED_TRACE(g.text());
      const std::vector<std::string> truth = overlapScan(recs, g.contig, g.beg, g.end);
      EXPECT_EQ(indexQuery(out, g.contig, g.beg, g.end), truth);
    }
    if (bgzip) {
      // tabix answers the same through our index and through its own.
      const std::string copy = dir.file("copy.vcf.gz");
      // The copy has its own name so that tabix builds a second index without replacing the one
      // under test.
      ASSERT_EQ(testutil::run("cp '" + out + "' '" + copy + "' && tabix -f -p vcf '" + copy + "'").status, 0);
      for (const Region& g : regions) {
        SCOPED_TRACE(g.text());
        testutil::RunResult ours = testutil::run("tabix '" + out + "' " + g.text());
        testutil::RunResult theirs = testutil::run("tabix '" + copy + "' " + g.text());
        EXPECT_EQ(ours.status, 0) << ours.err;
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(splitLines(ours.out), overlapScan(recs, g.contig, g.beg, g.end));
      }
    }
  }
}

// ---- The indexer of existing files agrees with the writer ----

TEST(VCFWriterTest, IndexingTheWrittenFileGivesTheWritersIndex) {
  const std::vector<Shard> shards = makeShards(23, 800);
  const std::vector<Rec> recs = allRecords(shards);
  for (const char* name : {"out.vcf.gz", "out.vcf"}) {
    SCOPED_TRACE(name);
    const bool bgzip = strstr(name, ".gz") != nullptr;
    testutil::TempDir dir;
    const std::string out = dir.file(name);
    VCFWriter w("Test");
    w.open(out);
    VCFHeader h = makeHeader();
    w.writeHeader(h);
    // Gives the writer's index the contigs and lengths of makeHeader(), chr5 included though no
    // shard covers it, so that the contig lists of both indexes can be compared below.
    w.getIndex()->setContigs({{"chr1", 0, 2500000}, {"chr2", 0, 1200000}, {"chr3", 0, 500000},
                              {"chr4", 0, 300000}, {"chr5", 0, 100000}});
    writeSharded(&w, out, shards);
    w.close();

    const std::string copy = dir.file(std::string("copy.") + name);
    ASSERT_EQ(testutil::run("cp '" + out + "' '" + copy + "'").status, 0);
    // Without an output path the indexer leaves the data alone and writes the index beside it. The
    // copy keeps it from overwriting the writer's index.
    indexVcfFile(copy.c_str(), nullptr, nullptr);

    std::unique_ptr<GenomeIndex> a(GenomeIndex::create(out.c_str(), IndexOptions()));
    std::unique_ptr<GenomeIndex> b(GenomeIndex::create(copy.c_str(), IndexOptions()));
    ASSERT_TRUE(a->load(out.c_str()));
    ASSERT_TRUE(b->load(copy.c_str()));
    ASSERT_EQ(a->contigs.size(), b->contigs.size());
    for (size_t i = 0; i < a->contigs.size(); ++i) {
      // Compares the text of the names, since the two indexes hold different pointers.
      EXPECT_STREQ(a->contigs[i].name, b->contigs[i].name);
      EXPECT_EQ(a->contigs[i].length, b->contigs[i].length);
    }
    for (const auto& kv : a->contigIndexes) {
      SCOPED_TRACE(kv.first);
      auto other = b->contigIndexes.find(kv.first);
      ASSERT_NE(other, b->contigIndexes.end());
      // A contig without records, such as chr3, has a null index. Both sides must agree on that
      // before either one is dereferenced.
      ASSERT_EQ(!kv.second, !other->second);
      if (!kv.second) continue;
      if (bgzip) {
        // Equal up to the two names of a block boundary (the writer's part ends are where
        // its next record would have begun in the same block).
        const Tabix::Index& x = static_cast<const Tabix::Index&>(*kv.second);
        const Tabix::Index& y = static_cast<const Tabix::Index&>(*other->second);
        // One block table serves both indexes because the copy has the same bytes, and therefore
        // the same block addresses.
        VirtualOffsets vo(out);
        ASSERT_EQ(x.linear.size(), y.linear.size());
        for (size_t i = 0; i < x.linear.size(); ++i) {
          EXPECT_EQ(vo.canonical(x.linear[i]), vo.canonical(y.linear[i])) << "window " << i;
        }
        // The sizes are asserted first, since the loop below steps through both containers but
        // tests only the end of the first.
        ASSERT_EQ(x.bins.size(), y.bins.size());
        for (auto xb = x.bins.begin(), yb = y.bins.begin(); xb != x.bins.end(); ++xb, ++yb) {
          EXPECT_EQ(xb->first, yb->first);
          EXPECT_EQ(vo.chunks(xb->second), vo.chunks(yb->second)) << "bin " << xb->first;
        }
      } else {
        // Plain text has one offset for one place, so these values are compared directly without
        // any rewriting.
        const LinearIndex::ChrIndex& x = static_cast<const LinearIndex::ChrIndex&>(*kv.second);
        const LinearIndex::ChrIndex& y = static_cast<const LinearIndex::ChrIndex&>(*other->second);
        EXPECT_EQ(x.offsets, y.offsets);
        EXPECT_EQ(x.binWidth, y.binWidth);
        EXPECT_EQ(x.longestFeature, y.longestFeature);
        EXPECT_EQ(x.recordCount, y.recordCount);
      }
    }
    if (bgzip) {
      for (const Region& g : randomRegions(9, 20)) {
        SCOPED_TRACE(g.text());
        EXPECT_EQ(testutil::run("tabix '" + copy + "' " + g.text()).out,
                  testutil::run("tabix '" + out + "' " + g.text()).out);
      }
    }
  }
}

// ---- Writer protocol details ----

// Writes `records` of one contig as one shard part through `w` (a clone) and returns its result.
std::unique_ptr<VCFWriter::Result> writePart(VCFWriter* w, const std::string& part,
                                             const char* contig, const std::vector<Rec>& records) {
  std::unique_ptr<VCFWriter::Result> r(new VCFWriter::Result());
  // The order is fixed: open the part, begin the contig, write guarded records, end the contig
  // into the result, close. The caller merges afterwards and still owns the part's file.
  w->open(part);
  w->beginContig(contig);
  for (const Rec& rec : records) {
    VCFWriter::RecordGuard guard(w, rec.beg, rec.end);
    w->getOutput()->write(rec.line.data(), rec.line.size());
  }
  w->endContig(r.get());
  w->close();
  return r;
}

std::vector<Rec> someRecords(uint32_t seed, const char* contig, uint32_t from, int n) {
  std::mt19937 rng(seed);
  std::vector<Rec> v;
  // Starts rise by 37, so they are sorted and distinct, while long deletions still reach over
  // their neighbours.
  for (int i = 0; i < n; ++i) v.push_back(makeRecord(rng, contig, from + 37 * i));
  return v;
}

TEST(VCFWriterTest, EmptyPartsKeepTheirContigOnlyInPartialOutput) {
  for (bool partial : {false, true}) {
    for (const char* name : {"o.vcf.gz", "o.vcf"}) {
      SCOPED_TRACE(std::string(name) + (partial ? " partial" : ""));
      testutil::TempDir dir;
      const std::string out = dir.file(name);
      // The second option marks the output as partial, and it alone decides whether a contig
      // without records keeps an entry in the index.
      VCFWriter w("Test", IndexOptions{"vcf", partial, false});
      w.open(out);
      VCFHeader h = makeHeader();
      w.writeHeader(h);
      // One clone writes the three parts in turn, which also shows that a writer can be opened
      // again after close().
      std::unique_ptr<VCFWriter> c(w.clone());
      const std::vector<Rec> a = someRecords(1, "chr1", 1000, 50);
      const std::vector<Rec> b = someRecords(2, "chr4", 1000, 50);
      auto ra = writePart(c.get(), dir.file("p_0"), "chr1", a);
      auto rb = writePart(c.get(), dir.file("p_1"), "chr3", {});
      auto rc = writePart(c.get(), dir.file("p_2"), "chr4", b);
      w.mergeTempFile(ra.get(), dir.file("p_0"));
      w.mergeTempFile(rb.get(), dir.file("p_1"));
      w.mergeTempFile(rc.get(), dir.file("p_2"));
      w.close();

      std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(out.c_str(), IndexOptions()));
      ASSERT_TRUE(idx->load(out.c_str()));
      auto chr3 = idx->contigIndexes.find("chr3");
      // The entry must both exist and be non-null in partial output; otherwise it may be missing
      // or null.
      EXPECT_EQ(chr3 != idx->contigIndexes.end() && chr3->second, partial);
      std::vector<Rec> all = a;
      all.insert(all.end(), b.begin(), b.end());
      EXPECT_EQ(indexQuery(out, "chr1", 0, 1000000), overlapScan(all, "chr1", 0, 1000000));
      EXPECT_EQ(indexQuery(out, "chr4", 0, 1000000), overlapScan(all, "chr4", 0, 1000000));
      testutil::RunResult v = testutil::run("bcftools view -H '" + out + "'");
      EXPECT_EQ(v.status, 0) << v.err;
    }
  }
}

TEST(VCFWriterTest, OutputKindFollowsTheMainWriterAndExistingIndexFiles) {
  testutil::TempDir dir;
  // A leftover ".idx" beside a bgzip output makes its index linear.
  const std::string out = dir.file("o.vcf.gz");
  // The leftover file is empty, so its mere presence must decide the index kind. It has to exist
  // before the writer is opened.
  writeText(out + ".idx", "");
  VCFWriter w("Test");
  w.open(out);
  VCFHeader h = makeHeader();
  w.writeHeader(h);
  std::unique_ptr<VCFWriter> c(w.clone());
  // A clone writes its main writer's format whatever the part's name.
  const std::vector<Rec> a = someRecords(3, "chr2", 500, 200);
  auto r = writePart(c.get(), dir.file("part_0"), "chr2", a);
  EXPECT_TRUE(BGZFHandle::isBgzfFile(dir.file("part_0").c_str()));
  w.mergeTempFile(r.get(), dir.file("part_0"));
  w.close();

  EXPECT_FALSE(exists(out + ".tbi"));
  // The linear kind is loaded by name here instead of through GenomeIndex::create, so the test
  // does not depend on how that function chooses.
  LinearIndex li{IndexOptions()};
  ASSERT_TRUE(li.load(out.c_str()));
  EXPECT_EQ(li.recordCount, 200u);
  EXPECT_EQ(indexQuery(out, "chr2", 0, 100000), overlapScan(a, "chr2", 0, 100000));
  EXPECT_EQ(testutil::run("bgzip -t '" + out + "'").status, 0);
}

TEST(VCFWriterTest, WritingInOrderOnOneThread) {
  // Contigs ended into results and registered by the caller, and a last contig left open
  // that close() registers.
  for (const char* name : {"o.vcf.gz", "o.vcf"}) {
    SCOPED_TRACE(name);
    testutil::TempDir dir;
    const std::string out = dir.file(name);
    VCFWriter w("Test");
    w.open(out);
    VCFHeader h = makeHeader();
    w.writeHeader(h);
    std::vector<Rec> all;
    for (const char* contig : {"chr1", "chr2", "chr4"}) {
      // The digit in the contig's name serves as the seed, so the three contigs get different
      // records.
      const std::vector<Rec> recs = someRecords(static_cast<uint32_t>(contig[3]), contig, 10, 300);
      all.insert(all.end(), recs.begin(), recs.end());
      w.beginContig(contig);
      for (const Rec& rec : recs) {
        VCFWriter::RecordGuard guard(&w, rec.beg, rec.end);
        w.getOutput()->write(rec.line.data(), rec.line.size());
      }
      // Leaves the loop with chr4 begun but not ended, so that close() has to finish and register
      // it.
      if (strcmp(contig, "chr4") == 0) break;
      VCFWriter::Result r;
      w.endContig(&r);
      // The index is handed over to the writer's index. The pointer is cleared right after, so
      // that the result no longer holds what it gave away.
      w.getIndex()->addContigIndex(r.contig);
      r.contig = nullptr;
    }
    w.close();
    for (const char* contig : {"chr1", "chr2", "chr4"}) {
      EXPECT_EQ(indexQuery(out, contig, 0, 100000), overlapScan(all, contig, 0, 100000)) << contig;
    }
    EXPECT_EQ(readAll(out), headerText() + [&]() {
      std::string body;
      for (const Rec& r : all) body += r.line;
      return body;
    }());
  }
}

TEST(VCFWriterTest, FailuresNameTheWriterAndTheCause) {
  testutil::TempDir dir;
  VCFWriter gz("Test");
  gz.open(dir.file("o.vcf.gz"));
  VCFWriter plain("Test");
  plain.open(dir.file("p.vcf"));
  std::unique_ptr<VCFWriter> plainClone(plain.clone());
  // Writes one valid plain part whose file stays on disk. The later cases use it as a part of the
  // wrong format and as a file that has no index.
  auto r = writePart(plainClone.get(), dir.file("p.vcf_0"), "chr1", someRecords(4, "chr1", 5, 10));
  std::unique_ptr<IOHandle> plainPart(IOHandle::create(dir.file("p.vcf_0").c_str(), "r"));

  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  };
  const Case cases[] = {
      {"unopenable output", [&]() { VCFWriter w("Test"); w.open(dir.file("none/o.vcf")); },
       "Test: failed to open output file " + dir.file("none/o.vcf")},
      {"missing part", [&]() { gz.mergeTempFile(r.get(), dir.file("gone_3")); },
       "Test: failed to open temp file " + dir.file("gone_3") + ", No such file or directory"},
      {"plain part into a bgzip output", [&]() { gz.merge(r.get(), plainPart.get()); },
       "Test: Incompatible temp file format"},
      {"file without an index", [&]() { gz.merge(dir.file("p.vcf_0").c_str()); },
       "Test: failed to load index for file " + dir.file("p.vcf_0")},
  };
  // The whole message is compared, including the paths, since that text is what tells a user which
  // file failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf(c.run), c.message);
  }
  // Both writers must still close normally after the failed merges.
  gz.close();
  plain.close();
}

// ---- Appending whole indexed files ----

TEST(VCFWriterTest, AppendingIndexedFilesCopiesOneHeaderAndJoinsContigs) {
  // A header line longer than the copy buffer, to be copied whole.
  const std::string longLine = "##note=" + std::string(3000, 'x') + "\n";
  // The long line goes in just before #CHROM, because the column line has to stay the last line of
  // the header.
  const std::string header = headerText().insert(headerText().find("#CHROM"), longLine);
  const std::vector<Rec> a1 = someRecords(5, "chr1", 100, 400);
  const std::vector<Rec> a2 = someRecords(6, "chr2", 100, 400);
  // The last start in a2 is 100 + 37 * 399 = 14863, so records from 20000 on keep chr2 sorted
  // across the two files. Symbolic deletions of a2 can still reach into the second part.
  const std::vector<Rec> b2 = someRecords(7, "chr2", 20000, 400);
  const std::vector<Rec> b4 = someRecords(8, "chr4", 100, 400);
  std::vector<Rec> all = a1;
  for (const auto* v : {&a2, &b2, &b4}) all.insert(all.end(), v->begin(), v->end());
  auto body = [](std::initializer_list<const std::vector<Rec>*> parts) {
    std::string s;
    for (const auto* p : parts) {
      for (const Rec& r : *p) s += r.line;
    }
    return s;
  };

  for (const char* ext : {".vcf.gz", ".vcf"}) {
    SCOPED_TRACE(ext);
    const bool bgzip = strcmp(ext, ".vcf.gz") == 0;
    testutil::TempDir dir;
    // Inputs made and indexed by the independent tools for bgzip, by our indexer for text.
    auto make = [&](const std::string& stem, const std::string& text) {
      const std::string plain = dir.file(stem + ".vcf");
      writeText(plain, text);
      if (!bgzip) {
        indexVcfFile(plain.c_str(), nullptr, nullptr);
        return plain;
      }
      // bgzip replaces the plain file by its .gz form, whose path is returned. The lambda returns
      // a string, so EXPECT is used where ASSERT would not compile.
      EXPECT_EQ(testutil::run("bgzip '" + plain + "' && tabix -p vcf '" + plain + ".gz'").status, 0);
      return plain + ".gz";
    };
    const std::string e = make("e", header);
    const std::string a = make("a", header + body({&a1, &a2}));
    const std::string b = make("b", header + body({&b2, &b4}));

    const std::string out = dir.file(std::string("out") + ext);
    VCFWriter w("Test");
    w.open(out);
    w.merge(e.c_str());  // no record: not even its header is copied
    // No output yet means that the header is still to come, and it must be taken from the next
    // file, which does have records.
    EXPECT_EQ(w.getOutput()->tell(), 0);
    w.merge(a.c_str());
    w.merge(b.c_str());
    w.merge(e.c_str());
    w.close();

    EXPECT_EQ(readAll(out), header + body({&a1, &a2, &b2, &b4}));
    const std::vector<Region> regions = randomRegions(13, 30);
    for (const Region& g : regions) {
      SCOPED_TRACE(g.text());
      EXPECT_EQ(indexQuery(out, g.contig, g.beg, g.end), overlapScan(all, g.contig, g.beg, g.end));
      if (bgzip) {
        EXPECT_EQ(splitLines(testutil::run("tabix '" + out + "' " + g.text()).out),
                  overlapScan(all, g.contig, g.beg, g.end));
      }
    }
    if (bgzip) {
      testutil::RunResult t = testutil::run("bgzip -t '" + out + "' && tabix -l '" + out + "'");
      EXPECT_EQ(t.status, 0) << t.err;
      // chr2 is listed once although both inputs hold it, so its two indexes were joined. chr3 and
      // chr5 have no records and do not appear.
      EXPECT_EQ(t.out, "chr1\nchr2\nchr4\n");
    }
  }
}

// ---- A failed write is an error ----

// A 64 KiB tmpfs, unmounted at the end; skips when this process may not mount.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : path(dir) {
    mkdir(path.c_str(), 0700);
    // Mounting usually needs privileges. A failure is kept in `mounted` so that the test can skip
    // instead of fail.
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    // A lazy unmount succeeds even if a file on the disk is still open. The disk is declared after
    // the temporary directory in the test, so it is unmounted before that directory is removed.
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  // Frees the space between cases; otherwise a later case would fail on the files of the one
  // before.
  void clear() const {
    for (const std::string& n : listDir(path)) unlink((path + "/" + n).c_str());
  }
  std::string path;
  bool mounted;
};

TEST(VCFWriterTest, AFullDiskIsAnErrorNeverATruncatedSuccess) {
  testutil::TempDir dir;
  SmallDisk disk(dir.file("small"));
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The 9000 records take at least 34 bytes each, so the plain text alone exceeds 300000 bytes
  // against a disk of 65536.
  const std::vector<Shard> shards = makeShards(31, 1500);
  const std::vector<Rec> recs = allRecords(shards);
  std::string text = headerText();
  for (const Rec& r : recs) text += r.line;
  // The input lies outside the small disk, so a failure can come from writing the output alone.
  writeText(dir.file("in.vcf"), text);

  for (const char* name : {"o.vcf.gz", "o.vcf"}) {
    const std::string out = disk.path + "/" + name;
    const std::string index = out + (strstr(name, ".gz") ? ".tbi" : ".idx");
    struct Case {
      const char* how;
      std::function<void()> run;
      const char* prefix;
    };
    const Case cases[] = {
        {"records written in order",
         [&]() {
           VCFWriter w("Test");
           w.open(out);
           VCFHeader h = makeHeader();
           w.writeHeader(h);
           std::string contig;
           for (const Rec& rec : recs) {
             if (rec.contig != contig) {
               VCFWriter::Result r;
               w.endContig(&r);
               // The contig name starts empty, so the first record ends a contig that was never
               // begun. The result then has no index to register.
               if (r.contig) w.getIndex()->addContigIndex(r.contig);
               r.contig = nullptr;
               contig = rec.contig;
               w.beginContig(contig.c_str());
             }
             VCFWriter::RecordGuard guard(&w, rec.beg, rec.end);
             w.getOutput()->write(rec.line.data(), rec.line.size());
             // What a caller does after each record.
             if (w.getOutput()->error()) throw std::runtime_error("Test: failed to write record");
           }
           // Buffered data and the index may reach the disk only here, so close() belongs to the
           // code whose error is caught.
           w.close();
         },
         "Test: "},
        {"shard parts appended",
         [&]() {
           VCFWriter w("Test");
           w.open(out);
           VCFHeader h = makeHeader();
           w.writeHeader(h);
           // The parts go to the roomy directory. The workers succeed, and it is the merge into
           // the small output that runs out of space.
           writeSharded(&w, dir.file("part"), shards);
           w.close();
         },
         "Test: "},
        {"text indexed while copied",
         [&]() { indexVcfFile(dir.file("in.vcf").c_str(), out.c_str(), nullptr); },
         "Failed to write to file "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.how);
      disk.clear();
      const std::string message = errorOf(c.run);
      // A run that wrongly succeeds gives an empty message, which does not match the prefix and so
      // fails here too.
      EXPECT_EQ(message.compare(0, strlen(c.prefix), c.prefix), 0) << message;
      // An index beside a truncated file would make it look complete, so none may be left.
      EXPECT_FALSE(exists(index));
    }
  }
}

// ---- Indexing VCF text ----

const char kTextHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=5000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

TEST(VCFIndexerTest, IndexesInPlaceOrFailsWithTheLineAtFault) {
  const std::string longRef(3000, 'A');
  struct Query {
    const char* contig;
    uint32_t beg, end;
    // The number of records that indexQuery must find in [beg, end).
    int hits;
  };
  struct Case {
    const char* what;
    std::string body;       // data after the header
    std::string error;      // "" for success; "%s" stands for the file's path
    std::vector<Query> queries;
    int records;            // index entries
  };
  const std::vector<Case> cases = {
      {"header only: an index without contigs", "", "", {{"chr1", 0, 100000, 0}}, 0},
      {"END not past POS-1, or an empty REF, gets no entry and no order test",
       "chr1\t100\t.\tA\tC\t.\t.\t.\n"
       "chr1\t50\t.\tA\t<DEL>\t.\t.\tEND=10\n"
       "chr1\t60\t.\t\tC\t.\t.\tDP=3\n"
       "chr1\t200\t.\tA\tC\t.\t.\tXEND=5000\n",
       "", {{"chr1", 199, 200, 1}, {"chr1", 300, 5000, 0}}, 2},
      {"header lines between records are copied and ignored",
       "chr1\t100\t.\tA\tC\t.\t.\t.\n#comment\nchr1\t100\t.\tAC\tA\t.\t.\t.\n"
       "chr2\t7\t.\tA\t<DEL>\t.\t.\tDP=1;END=900\n",
       "", {{"chr1", 100, 101, 1}, {"chr2", 800, 801, 1}}, 3},
      {"CRLF endings, REF last",
       "chr1\t100\t.\tACGT\r\nchr1\t110\t.\tA\tC\t.\t.\tEND=130\r\n",
       "", {{"chr1", 102, 103, 1}, {"chr1", 103, 104, 0}, {"chr1", 129, 130, 1}}, 2},
      {"a long line counts once and keeps its whole extent",
       "chr1\t100\t.\t" + longRef + "\tA\t.\t.\tDP=1\nchr1\t5000\t.\tA\tC\t.\t.\t.\n",
       "", {{"chr1", 2900, 2901, 1}, {"chr1", 3099, 3100, 0}}, 2},
      {"records out of order",
       "chr1\t100\t.\t" + longRef + "\tA\t.\t.\t.\nchr1\t100\t.\tA\tC\t.\t.\t.\n"
       "chr1\t99\t.\tA\tC\t.\t.\t.\n",
       "Input file %s is not sorted at line 7 (chr1:99)", {}, 0},
      {"too few fields", "chr1\t100\t.\tA\tC\t.\t.\t.\nchr1\t200\t.\t\n",
       "Too few fields at line 6", {}, 0},
      {"last line without its newline", "chr1\t100\t.\tA\tC\t.\t.\t.",
       "Truncated file %s", {}, 0},
  };
  for (const Case& c : cases) {
    for (const char* ext : {".vcf", ".vcf.gz"}) {
      SCOPED_TRACE(std::string(c.what) + " " + ext);
      testutil::TempDir dir;
      const std::string path = dir.file(std::string("in") + ext);
      const std::string text = kTextHeader + c.body;
      if (strcmp(ext, ".vcf") == 0) {
        writeText(path, text);
      } else {
        // Made by the copying form itself; a failure there is the case's failure too.
        writeText(dir.file("src.vcf"), text);
        const std::string err = errorOf([&]() {
          indexVcfFile(dir.file("src.vcf").c_str(), path.c_str(), nullptr);
        });
        std::string expected = c.error;
        // For the copying form the message names the source, where the bad line is, and not the
        // output.
        if (expected.find("%s") != std::string::npos) expected.replace(expected.find("%s"), 2, dir.file("src.vcf"));
        EXPECT_EQ(err, expected);
        if (!expected.empty()) {
          EXPECT_FALSE(exists(path + ".tbi"));
          // After an expected failure there is no usable bgzip file to index in place.
          continue;
        }
        EXPECT_EQ(readAll(path), text);
        // Removes the index made while copying, so that the in-place run below has to create its
        // own.
        unlink((path + ".tbi").c_str());
      }
      std::string expected = c.error;
      // Indexed in place, the file is its own source, so the message carries its own path.
      if (expected.find("%s") != std::string::npos) expected.replace(expected.find("%s"), 2, path);
      EXPECT_EQ(errorOf([&]() { indexVcfFile(path.c_str(), nullptr, nullptr); }), expected);
      if (!expected.empty()) continue;
      std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(path.c_str(), IndexOptions()));
      ASSERT_TRUE(idx->load(path.c_str()));
      // A tabix file holds no record count, only chunks.
      if (strcmp(ext, ".vcf") == 0) {
        EXPECT_EQ(idx->recordCount, static_cast<uint32_t>(c.records));
      }
      if (c.records == 0) {
        // The index may still list the contigs of the header, but none of them may have an index
        // of its own.
        for (const auto& kv : idx->contigIndexes) EXPECT_FALSE(kv.second) << kv.first;
      }
      for (const Query& q : c.queries) {
        EXPECT_EQ(static_cast<int>(indexQuery(path, q.contig, q.beg, q.end).size()), q.hits)
            << q.contig << ":" << q.beg << "-" << q.end;
      }
    }
  }
}

TEST(VCFIndexerTest, AContigInTwoSeparateRunsIsAnOrderlyFailure) {
  testutil::TempDir dir;
  const std::string path = dir.file("in.vcf");
  writeText(path, std::string(kTextHeader) + "chr1\t1\t.\tA\tC\t.\t.\t.\nchr2\t1\t.\tA\tC\t.\t.\t.\n"
                                             "chr1\t5\t.\tA\tC\t.\t.\t.\n");
  // The wording is left open; what counts is a runtime_error and no index file, since one contig
  // cannot have two separate stretches in the index.
  EXPECT_NE(errorOf([&]() { indexVcfFile(path.c_str(), nullptr, nullptr); }), "");
  EXPECT_FALSE(exists(path + ".idx"));
}

TEST(VCFIndexerTest, CopiesStreamsAndStandardInputIntoAnIndexedBgzipFile) {
  const std::vector<Shard> shards = makeShards(41, 300);
  const std::vector<Rec> recs = allRecords(shards);
  std::string text = headerText();
  for (const Rec& r : recs) text += r.line;
  testutil::TempDir dir;
  const std::string src = dir.file("src.vcf");
  writeText(src, text);

  struct Case {
    const char* how;
    std::function<void(const std::string& out)> run;
  };
  const Case cases[] = {
      {"from a path", [&](const std::string& out) { indexVcfFile(src.c_str(), out.c_str(), nullptr); }},
      {"from an open stream, whatever it has buffered",
       [&](const std::string& out) {
         FILE* f = fopen(src.c_str(), "r");
         ASSERT_TRUE(f);
         // Takes one byte from the stream, which also fills its buffer. The output is compared
         // with the complete text below, so this first # must not be lost.
         fgetc(f);
         // With a stream given, the name need not be a file; none called "stream" is created here.
         indexVcfFile("stream", out.c_str(), f);
         // The stream is still the caller's to close.
         EXPECT_EQ(fclose(f), 0);
       }},
      {"from standard input",
       [&](const std::string& out) {
         // Standard input is saved, replaced by the source file for the call and then restored, so
         // later tests see the original descriptor.
         int saved = dup(0);
         int fd = open(src.c_str(), O_RDONLY);
         dup2(fd, 0);
         close(fd);
         indexVcfFile("-", out.c_str(), nullptr);
         dup2(saved, 0);
         close(saved);
       }},
  };
  const std::vector<Region> regions = randomRegions(17, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string out = dir.file("out.vcf.gz");
    c.run(out);
    EXPECT_EQ(readAll(out), text);
    const std::string copy = dir.file("copy.vcf.gz");
    // The copy's index from the previous case still exists, so -f is needed to make tabix replace
    // it.
    ASSERT_EQ(testutil::run("cp '" + out + "' '" + copy + "' && tabix -f -p vcf '" + copy + "'").status, 0);
    for (const Region& g : regions) {
      SCOPED_TRACE(g.text());
      EXPECT_EQ(testutil::run("tabix '" + out + "' " + g.text()).out,
                testutil::run("tabix '" + copy + "' " + g.text()).out);
      EXPECT_EQ(indexQuery(out, g.contig, g.beg, g.end), overlapScan(recs, g.contig, g.beg, g.end));
    }
    // The cases share one output path. Removing the file and its index makes sure that the next
    // case is checked on what it wrote itself.
    unlink(out.c_str());
    unlink((out + ".tbi").c_str());
  }
}

}  // namespace
