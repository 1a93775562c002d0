// CRAM input through the alignment-file handle and its region cursor, judged against samtools.

#include "readdata/cramimpl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/cramindex.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

const std::string kData = KORV_TEST_DATA;
const std::string kSample = kData + "/sample.bam";
const std::string kRef = kData + "/ref.fa";

const auto shell = &testutil::check;

// name, flag, contig, 1-based position: what `samtools view | cut -f1-4` prints.
void describe(const BamRecord* r, const BamHeader* h, std::string* out) {
  *out += bam_qname(r);
  *out += '\t' + std::to_string(r->flag) + '\t';
  *out += r->tid < 0 ? "*" : h->targetName[r->tid];
  *out += '\t' + std::to_string(r->pos + 1) + '\n';
}

// A CRAM copy of the sample with its .crai, made once for the whole suite.
class CramInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    cram = dir->file("in.cram");
    shell("samtools view -C -T " + kRef + " -o " + cram + " " + kSample);
    shell("samtools index " + cram);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // The CRAM reference cache is kept per reader, by its address, and reads through the reader's
  // file: released here, as a run releases its readers, or the next test's reader, made at the
  // same address, is served by this one's cache over a closed file.
  ~CramInput() override { BAMHandle::releaseReference(&reference); }

  std::unique_ptr<BAMHandle> openCram(const std::string& path = cram) {
    return BAMHandle::create(path.c_str(), &reference, true);
  }
  // Reads the records of [start, end) of reference `tid` of the CRAM at `path`, through a clone of
  // its reader when `clone`, and checks that they are as many as samtools counts in `region`:
  // the bytes read from files meanwhile.
  int64_t regionBytes(const std::string& path, bool clone, int32_t tid, int32_t start, int32_t end, const char* region);

  static testutil::TempDir* dir;
  static std::string cram;
  FastaReader reference{kRef};
};

testutil::TempDir* CramInput::dir = nullptr;
std::string CramInput::cram;

TEST_F(CramInput, CreateGivesACramHandleAndNeedsAReference) {
  std::unique_ptr<BAMHandle> h = openCram();
  EXPECT_EQ(h->type, "CRAM");
  EXPECT_NE(dynamic_cast<CRAMImpl*>(h.get()), nullptr);
  EXPECT_NE(dynamic_cast<CramIndex*>(h->index), nullptr);
  EXPECT_EQ(h->eofMarkerSize(), 38);
  EXPECT_EQ(h->indexExtension(), ".crai");
  EXPECT_FALSE(h->hasReadCount());
  try {
    BAMHandle::create(cram.c_str(), nullptr, true);
    FAIL() << "a CRAM input was opened without a reference";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), "cram input needs reference: " + cram +
                            " is CRAM, whose reads are stored against the reference they were aligned to; pass that "
                            "FASTA file with -r");
  }
  BAMHandle::releaseReference(&reference);
}

TEST_F(CramInput, ReadsEveryRecordInFileOrder) {
  std::unique_ptr<BAMHandle> h = openCram();
  ASSERT_NE(h->getHeader(), nullptr);
  EXPECT_EQ(h->header->nTargets, 3);
  std::string got;
  BamRecord* r = nullptr;
  while (h->readRecord(&r) > 0) {
    const char* why = nullptr;
    ASSERT_EQ(bam_record_check(r, &why), 0) << why;
    describe(r, h->header, &got);
  }
  bam_record_free(r);
  EXPECT_EQ(got, shell("samtools view -T " + kRef + " " + cram + " | cut -f1-4"));
  h.reset();
  BAMHandle::releaseReference(&reference);
}

TEST_F(CramInput, OptionsAreCheckedByMode) {
  std::unique_ptr<BAMHandle> h = openCram();
  struct Case {
    std::map<std::string, std::string> options;
    const char* error;  // null: accepted
  } cases[] = {
      {{{"decode_md", ""}, {"ignore_md5", "1"}}, nullptr},
      {{{"bam_compression", "6"}}, nullptr},
      {{{"use_rans", "1"}}, "Unknown cram read option key: use_rans"},
      {{{"bogus", "1"}, {"verbose", "0"}, {"zz", ""}}, "Unknown cram read option key: bogus zz"},
  };
  for (const Case& c : cases) {
    if (!c.error) {
      EXPECT_TRUE(h->setOptions(c.options));
      continue;
    }
    testing::internal::CaptureStderr();
    try {
      h->setOptions(c.options);
      ADD_FAILURE() << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "supported cram read options as key/value pairs, separated by \",\":\n"
              "\tbam_compression\n\tdecode_md\n\tignore_crc32\n\tignore_md5\n\tverbose\n");
  }
  // A value that is no whole number is refused, never read as its leading digits.
  for (const char* bad : {"abc", "1x", "99999999999", " 1"}) {
    try {
      h->setOptions({{"verbose", bad}});
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("cram read option: invalid verbose ") + bad);
    }
  }
  h.reset();
  BAMHandle::releaseReference(&reference);
}

// Write settings that cannot go together are refused by their values: 0 is off, a key without
// a value is on, and multi_ref_per_slice clashes only when it forces slices of several
// references.
TEST(CramWriteOptions, ClashingPairsAreRefusedNamingBoth) {
  const std::string noRefCause = " cannot be combined: no_ref stores the reads' bases themselves, which leaves no "
                                 "reference to embed; give one of them alone";
  struct Case {
    std::map<std::string, std::string> options;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"embed_ref", "1"}, {"no_ref", "1"}}, "cram write options embed_ref=1 and no_ref=1" + noRefCause},
      {{{"embed_ref", ""}, {"no_ref", "2"}}, "cram write options embed_ref and no_ref=2" + noRefCause},
      {{{"embed_ref", "1"}, {"multi_ref_per_slice", "1"}},
       "cram write options embed_ref=1 and multi_ref_per_slice=1 cannot be combined: a slice of several references "
       "cannot carry a reference; give embed_ref alone to carry the reference, or multi_ref_per_slice=1 alone to let "
       "slices hold several references"},
      {{{"embed_ref", "0"}, {"no_ref", "1"}, {"multi_ref_per_slice", "1"}}, ""},
      {{{"embed_ref", "1"}, {"no_ref", "0"}, {"multi_ref_per_slice", "0"}}, ""},
      {{{"embed_ref", "1"}, {"multi_ref_per_slice", "-1"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error;
    try {
      CRAMImpl::checkOptions(c.options, true);
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

// The sizes of slices and containers are checked as the writer reads them, so that a setting
// taken at set-up never stops the run once it has begun: the base limit is a 64-bit count that
// must be given, the read and slice counts take a bare key as 1.
TEST(CramWriteOptions, SizesAreCheckedAsTheWriterReadsThem) {
  struct Case {
    const char* key;
    const char* value;
    bool taken;
  } cases[] = {
      {"bases_per_container", "", false},          {"bases_per_container", "0", false},
      {"bases_per_container", "10000000000", true}, {"bases_per_container", "1", true},
      {"reads_per_slice", "", true},                {"reads_per_slice", "0", false},
      {"slices_per_container", "3000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    bool taken = true;
    try {
      CRAMImpl::checkOptions({{c.key, c.value}}, true);
    } catch (const std::invalid_argument& e) {
      taken = false;
      EXPECT_NE(std::string(e.what()).find(std::string("cram write option: invalid ") + c.key), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(taken, c.taken);
  }
}

// A container counts its reads in 32 bits: reads_per_slice × slices_per_container (10000 and 1
// unless given) up to 2147483647 is taken, and a product past it refused naming the slice count,
// its bound for the reads per slice in force, and why.
TEST(CramWriteOptions, AContainerCapacityPastWhatItCanCountIsRefusedNamingTheBound) {
  using Map = std::map<std::string, std::string>;
  const std::string why = ", as a container holds at most 2147483647 reads)";
  struct Case {
    Map settings;
    std::string error;  // empty when taken
  } cases[] = {
      {{{"slices_per_container", "214748"}}, ""},
      {{{"slices_per_container", "214749"}},
       "cram write option: invalid slices_per_container 214749 (must be at most 214748 with the default "
       "reads_per_slice of 10000" + why},
      {{{"reads_per_slice", "1"}, {"slices_per_container", "2147483647"}}, ""},
      {{{"reads_per_slice", "2147483647"}}, ""},
      {{{"reads_per_slice", "2147483647"}, {"slices_per_container", ""}}, ""},
      {{{"reads_per_slice", "2147483647"}, {"slices_per_container", "2"}},
       "cram write option: invalid slices_per_container 2 (must be at most 1 with reads_per_slice 2147483647" + why},
      {{{"reads_per_slice", "65536"}, {"slices_per_container", "32767"}}, ""},
      {{{"reads_per_slice", "65536"}, {"slices_per_container", "32768"}},
       "cram write option: invalid slices_per_container 32768 (must be at most 32767 with reads_per_slice 65536" + why},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.settings) label += k + "=" + v + " ";
    SCOPED_TRACE(label);
    std::string error;
    try {
      CRAMImpl::checkOptions(c.settings, true);
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

// The uses of an option of CRAM settings add up key by key; one key given two values, in one use
// or in two, is refused naming both (the later would be taken without a word), while the same
// value in other words is taken in its last words.
TEST(CramSettingsOption, AKeyGivenTwoValuesIsRefusedNamingBoth) {
  using Map = std::map<std::string, std::string>;
  const std::string fix = ": a setting takes one value; give it once";
  struct Case {
    std::vector<const char*> uses;
    Map settings;       // what the uses gave, when taken
    std::string error;  // empty: taken
  } cases[] = {
      {{"version=3.0,use_bzip2", "reads_per_slice=100"},
       {{"version", "3.0"}, {"use_bzip2", ""}, {"reads_per_slice", "100"}},
       ""},
      {{"use_bzip2", "use_bzip2=01", "use_bzip2=1"}, {{"use_bzip2", "1"}}, ""},
      {{"version=3.0", "version=3.0,no_ref=0", "no_ref=00"}, {{"version", "3.0"}, {"no_ref", "00"}}, ""},
      {{"version=3.0", "version=2.1"}, {}, "--x gives version twice, as version=3.0 and as version=2.1" + fix},
      {{"version=3.0,version=2.1"}, {}, "--x gives version twice, as version=3.0 and as version=2.1" + fix},
      {{"version=3.0", "version=3"}, {}, "--x gives version twice, as version=3.0 and as version=3" + fix},
      {{"decode_md=0", "verbose=1,decode_md"}, {}, "--x gives decode_md twice, as decode_md=0 and as decode_md" + fix},
      {{"prefix=a,prefix=1"}, {}, "--x gives prefix twice, as prefix=a and as prefix=1" + fix},
      {{"no_ref=1", "no_ref=1x"}, {}, "--x gives no_ref twice, as no_ref=1 and as no_ref=1x" + fix},
  };
  for (const Case& c : cases) {
    Map given, last;
    std::string error;
    try {
      for (const char* use : c.uses) last = CRAMImpl::addSettings("--x", use, &given);
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.uses[0];
    if (c.error.empty()) {
      EXPECT_EQ(given, c.settings) << c.uses[0];
    }
  }
  // Each use returns its own settings.
  Map given;
  EXPECT_EQ(CRAMImpl::addSettings("--x", "version=3.0,no_ref", &given), (Map{{"version", "3.0"}, {"no_ref", ""}}));
  EXPECT_EQ(CRAMImpl::addSettings("--x", "embed_ref=0", &given), (Map{{"embed_ref", "0"}}));
}

// Adjacent windows along each contig, then the unmapped window: every record exactly once,
// in file order, as a whole-file read gives them; and single windows agree with samtools.
TEST_F(CramInput, CursorWindowsCoverTheFileOnce) {
  std::unique_ptr<BAMHandle> h = openCram();
  h->getHeader();
  std::unique_ptr<BAMHandle::FetchState> cur = fetchStateFactories().at("CRAM")(h.get());
  std::string got;
  const int32_t step = 7000;
  for (int32_t tid = 0; tid < h->header->nTargets; ++tid) {
    int32_t len = static_cast<int32_t>(h->header->targetLen[tid]);
    for (int32_t s = 0; s < len; s += step) {
      cur->fetch(tid, s, std::min(len, s + step), s);
      for (; cur->record; cur->advance()) describe(cur->record, h->header, &got);
    }
  }
  cur->fetch(-1, -1, -1, -1);
  for (; cur->record; cur->advance()) describe(cur->record, h->header, &got);
  EXPECT_EQ(got, shell("samtools view -T " + kRef + " " + cram + " | cut -f1-4"));

  // Windows out of order, each read from a seek: records overlapping the window.
  struct Case {
    int32_t tid, start, end;
    const char* region;
  } cases[] = {{1, 20000, 20100, "chr2:20001-20100"},
               {0, 100, 5000, "chr1:101-5000"},
               {2, 16000, 16569, "chrM:16001-16569"},
               {0, 59990, 60000, "chr1:59991-60000"}};
  for (const Case& c : cases) {
    cur->fetch(c.tid, c.start, c.end, -1);
    int n = 0;
    for (; cur->record; cur->advance()) ++n;
    EXPECT_EQ(std::to_string(n) + "\n",
              shell("samtools view -c -T " + kRef + " " + cram + " " + c.region))
        << c.region;
  }
  cur.reset();
  h.reset();
  BAMHandle::releaseReference(&reference);
}

// The bytes this process has read from files so far, through any descriptor.
int64_t bytesRead() {
  const std::string io = testutil::readFile("/proc/self/io");
  const size_t at = io.find("rchar: ");
  if (at == std::string::npos) throw std::runtime_error("/proc/self/io tells no rchar");
  return std::stoll(io.substr(at + 7));
}

int64_t CramInput::regionBytes(const std::string& path, bool clone, int32_t tid, int32_t start, int32_t end,
                               const char* region) {
  std::unique_ptr<BAMHandle> h = openCram(path);
  h->getHeader();
  std::unique_ptr<BAMHandle> worker = clone ? h->clone() : nullptr;
  if (worker) worker->setReference(&reference);
  std::unique_ptr<BAMHandle::FetchState> cur = fetchStateFactories().at("CRAM")(worker ? worker.get() : h.get());
  const int64_t before = bytesRead();
  cur->fetch(tid, start, end, -1);
  int n = 0;
  for (; cur->record; cur->advance()) ++n;
  const int64_t bytes = bytesRead() - before;
  EXPECT_EQ(std::to_string(n) + "\n", shell("samtools view -c -T " + kRef + " " + path + " " + region));
  cur.reset();
  worker.reset();
  h.reset();
  BAMHandle::releaseReference(&reference);
  return bytes;
}

// A region far along a contig of one read a slice is found by reading the file about once, whether
// each slice has a container of its own or thousands share one: the slices that the walk through
// the index passes over are checked from their headers, each read once with the header of its
// container, and the reader that a worker clones keeps its place and its buffer meanwhile. Beyond
// those headers the reader fills its buffer (4 MiB, here the whole file) where it seeks, and again
// where it steps back before the next contig. The region's records are samtools'.
TEST_F(CramInput, RegionsPastManySmallContainersReadTheFileAboutOnce) {
  struct Layout {
    const char* name;
    const char* options;
  } layouts[] = {
      {"s1.cram", "seqs_per_slice=1"},
      {"s1v21.cram", "seqs_per_slice=1 --output-fmt-option version=2.1"},
      {"s1noref.cram", "seqs_per_slice=1 --output-fmt-option no_ref=1"},
      {"s1c100.cram", "seqs_per_slice=1 --output-fmt-option slices_per_container=100"},
      {"s1c10000.cram", "seqs_per_slice=1 --output-fmt-option slices_per_container=10000"},
  };
  struct Window {
    int32_t tid, start, end;
    const char* region;
  } windows[] = {{0, 59000, 60000, "chr1:59001-60000"},
                 {1, 30000, 30100, "chr2:30001-30100"},
                 {2, 16400, 16569, "chrM:16401-16569"}};
  for (const Layout& l : layouts) {
    const std::string path = dir->file(l.name);
    shell("samtools view -C -T " + kRef + " --output-fmt-option " + l.options + " -o " + path + " " + kSample +
          " && samtools index " + path);
    const int64_t size = static_cast<int64_t>(testutil::readFile(path).size());
    for (const Window& w : windows) {
      SCOPED_TRACE(std::string(l.name) + " " + w.region);
      EXPECT_LT(regionBytes(path, true, w.tid, w.start, w.end, w.region), 3 * size);
    }
  }
}

// What a region read costs does not grow with the .crai lines before it: the walk through the
// index begins at the last line that starts at or before the region (before the first that
// reaches it), and the lines before it are passed over unread, however many containers they
// list. A region at the end of chr1 reads a small part of the file, as one at its start does,
// and finds samtools' records.
TEST_F(CramInput, ARegionsReadsDoNotGrowWithTheIndexLinesBeforeIt) {
  struct Layout {
    const char* name;
    const char* options;
  } layouts[] = {
      {"w1.cram", "seqs_per_slice=1"},
      {"w1c100.cram", "seqs_per_slice=1 --output-fmt-option slices_per_container=100"},
      {"w20.cram", "seqs_per_slice=20"},
  };
  struct Window {
    int32_t start, end;
    const char* region;
  } windows[] = {{0, 1000, "chr1:1-1000"}, {30000, 31000, "chr1:30001-31000"}, {59000, 60000, "chr1:59001-60000"}};
  for (const Layout& l : layouts) {
    const std::string path = dir->file(l.name);
    shell("samtools view -C -T " + kRef + " --output-fmt-option " + l.options + " -o " + path + " " + kSample +
          " && samtools index " + path);
    const int64_t size = static_cast<int64_t>(testutil::readFile(path).size());
    for (const Window& w : windows) {
      SCOPED_TRACE(std::string(l.name) + " " + w.region);
      // The reader fills its buffer from the region on; the walk before it read most of the
      // file at chr1's end.
      EXPECT_LT(regionBytes(path, false, 0, w.start, w.end, w.region), size / 3);
    }
  }
}

// A container of one contig that its header puts before the region has its slices passed over
// unread, their lines known only to end by the container's end. A later region of the same reader
// that begins before that end looks at those slices after all: a .crai line cut short to 10
// bases still leads there to its slice's reads, whichever region was read first.
TEST_F(CramInput, ALineKnownOnlyByItsContainerIsLookedAtWhereALaterRegionNeedsIt) {
  const std::string in = dir->file("s400.cram"), bad = dir->file("s400bad.cram");
  shell("samtools view -C -T " + kRef + " --output-fmt-option seqs_per_slice=400 -o " + in + " " + kSample +
        " && samtools index " + in + " && cp " + in + " " + bad + " && " + testutil::python() + " " + kData +
        "/damage_cram.py " + in + ".crai " + bad + ".crai crai-field 11 3 10");
  struct Window {
    int32_t start, end;
    const char* region;
  } order[] = {{37999, 40000, "chr2:38000-40000"}, {7499, 14000, "chr2:7500-14000"}};
  std::unique_ptr<BAMHandle> h = openCram(bad);
  const BamHeader* header = h->getHeader();
  std::unique_ptr<BAMHandle::FetchState> cur = fetchStateFactories().at("CRAM")(h.get());
  for (const Window& w : order) {
    SCOPED_TRACE(w.region);
    std::string got;
    for (cur->fetch(1, w.start, w.end, -1); cur->record; cur->advance()) describe(cur->record, header, &got);
    const std::string expected = shell("samtools view -T " + kRef + " " + in + " " + w.region + " | cut -f1-4");
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
  }
}

// A damaged file ends with an error naming it, never as a clean end of the records. A file cut
// short (version 2.1 or 3.0) has lost its end-of-file container and is refused when opened: the
// containers before the cut would decode as good records.
TEST_F(CramInput, DamagedFilesFailNamingTheFile) {
  const std::string data = testutil::readFile(cram);
  const std::string cram21 = dir->file("v21.cram");
  shell("samtools view -C --output-fmt-option version=2.1 -T " + kRef + " -o " + cram21 + " " + kSample);
  const std::string data21 = testutil::readFile(cram21);
  const std::string cut = "is incomplete: it has no CRAM end-of-file container, so it was cut short";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expect;  // in the message after the path; empty: the path alone; "-": no error
  } cases[] = {
      {"truncated.cram", data.substr(0, data.size() * 2 / 3), cut},
      {"noeof.cram", data.substr(0, data.size() - 38), cut},
      {"tenbytes.cram", data.substr(0, data.size() - 10), cut},
      {"flipped.cram", [&] {
         std::string d = data;
         for (size_t i = d.size() / 2; i < d.size() / 2 + 64; ++i) d[i] = static_cast<char>(d[i] ^ 0x5a);
         return d;
       }(), ""},
      {"whole21.cram", data21, "-"},
      {"noeof21.cram", data21.substr(0, data21.size() - 30), cut},
      {"truncated21.cram", data21.substr(0, data21.size() / 2), cut},
  };
  for (const Case& c : cases) {
    const std::string path = dir->file(c.name);
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::string message = "-";
    try {
      std::unique_ptr<BAMHandle> h = BAMHandle::create(path.c_str(), &reference, false);
      h->getHeader();
      BamRecord* r = nullptr;
      int n;
      try {
        while ((n = h->readRecord(&r)) > 0) {
        }
      } catch (...) {
        bam_record_free(r);
        throw;
      }
      bam_record_free(r);
    } catch (const std::exception& e) {
      message = e.what();
    }
    if (c.expect == "-") {
      EXPECT_EQ(message, "-") << c.name;
    } else {
      EXPECT_NE(message.find(path + (c.expect.empty() ? "" : " " + c.expect)), std::string::npos)
          << c.name << ": " << message;
    }
  }
  BAMHandle::releaseReference(&reference);
}

}  // namespace
