// Reading CRAM files record by record as BamRecords, checked against samtools' view of the same
// files: whole files, regions, and damaged files.
#include "readdata/cram/cram_iter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cramlib.h"
#include "readdata/cram/sam_header.h"
#include "readdata/cram/samtext.h"
#include "readdata/cramrefcache.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

// Makes CRAM files from the bundled BAM with samtools, reads them back through CramLib and checks
// the records as SAM text. read() takes one handle through opening, reference provider, header
// conversion, an optional range and the record loop, and returns the lines with the final result
// and error flag. samLine() and appendAux() print a record as samtools view does, so the expected
// side is samtools' own output for the same path. Whole files and regions must agree with that
// output, while damaged copies must end with -1 and a nonzero error flag.
const std::string kData = KORV_TEST_DATA;

// Prints the tag at p and moves p past it, so the caller can loop until the data ends. The caller
// guarantees the three bytes of name and type. SAM text has a single integer type, so all six
// binary ones print as i: the bytes N, M, C, 5 become NM:i:5 and p advances by 4.
void appendAux(std::ostringstream& o, const uint8_t*& p, const uint8_t* end) {
  o << '\t' << char(p[0]) << char(p[1]) << ':';
  char type = char(p[2]);
  p += 3;
  // Values follow the type byte without padding, so they are copied out instead of being read
  // through a cast pointer that might be misaligned.
  auto i32 = [](const uint8_t* q) { int32_t v; std::memcpy(&v, q, 4); return v; };
  auto i16 = [](const uint8_t* q) { int16_t v; std::memcpy(&v, q, 2); return v; };
  switch (type) {
    case 'A': o << "A:" << char(*p++); break;
    case 'c': o << "i:" << int(int8_t(*p++)); break;
    case 'C': o << "i:" << int(*p++); break;
    case 's': o << "i:" << i16(p); p += 2; break;
    // The cast undoes the sign of the shared helper: the bytes FF FF come back as -1 and print as
    // 65535.
    case 'S': o << "i:" << uint16_t(i16(p)); p += 2; break;
    case 'i': o << "i:" << i32(p); p += 4; break;
    case 'I': o << "i:" << uint32_t(i32(p)); p += 4; break;
    case 'f': { float f; std::memcpy(&f, p, 4); o << "f:" << f; p += 4; break; }
    case 'Z': case 'H': {
      // The text runs to its NUL, or to the end of the data if there is none. The step after the
      // loop passes the NUL, so the next tag starts at p.
      o << type << ':';
      while (p < end && *p) o << char(*p++);
      p++;
      break;
    }
    // The length of an unlisted type is not known here, so the next tag cannot be found; moving p
    // to the end stops the caller's loop.
    default: o << "?"; p = end; break;  // no B arrays in the fixtures
  }
}

// The SAM line of a record, as samtools prints it.
std::string samLine(const BamRecord* b, const BamHeader* h) {
  std::ostringstream o;
  auto ref = [&](int tid) { return tid < 0 ? std::string("*") : std::string(h->targetName[tid]); };
  // Positions are 0-based in the record and 1-based in SAM, so an unplaced read at -1 prints as 0.
  o << bam_qname(b) << '\t' << b->flag << '\t' << ref(b->tid) << '\t' << b->pos + 1 << '\t'
    << int(b->qual) << '\t';
  if (b->nCigar == 0) o << '*';
  for (int i = 0; i < b->nCigar; i++) {
    uint32_t word;  // CIGAR words follow the name and need not be aligned
    memcpy(&word, reinterpret_cast<const char*>(bam_cigar(b)) + 4 * i, sizeof word);
    // The operation code indexes the letters. In the BAM layout the word 1600 is 100 << 4 with
    // operation 0, printed as 100M.
    o << bam_cigar_oplen(word) << "MIDNSHP=XB"[bam_cigar_op(word)];
  }
  // The test for no mate reference comes first: when both ids are -1 the column must be *, not =.
  o << '\t' << (b->mtid < 0 ? "*" : b->mtid == b->tid ? "=" : ref(b->mtid)) << '\t' << b->mpos + 1
    << '\t' << b->isize << '\t';
  if (b->seqLen == 0) o << '*';
  // The 4-bit base codes index this string: 1 is A, 2 is C, 4 is G, 8 is T and 15 is N.
  for (int i = 0; i < b->seqLen; i++) o << "=ACMGRSVTWYHKDBN"[bam_seq_code(bam_seq(b), i)];
  o << '\t';
  const uint8_t* q = bam_quals(b);
  // A first quality of 0xFF marks the qualities as absent. The length is tested first, so q[0] is
  // not read for an empty sequence. Otherwise 33 is added, and quality 40 prints as I.
  if (b->seqLen == 0 || q[0] == 0xFF) o << '*';
  else
    for (int i = 0; i < b->seqLen; i++) o << char(q[i] + 33);
  const uint8_t* p = bam_aux(b);
  // A tag needs two name characters and a type, so the loop below stops once fewer than three
  // bytes are left.
  const uint8_t* end = b->data + b->dataLen;
  while (p + 3 <= end) appendAux(o, p, end);
  return o.str();
}

// If the open fails, the other fields keep their defaults, so a zero err alone does not show that
// anything was read.
struct Read {
  std::vector<std::string> sam;
  // It is -1 after a normal end and after damage alike; err tells the two apart. When the limit
  // stops the loop, it keeps the value of the last successful call.
  int result = 0;  // the final getBamRecord result
  int err = 0;     // CramLib::error after it
  bool opened = false;
};

class CramIter : public BundledReferenceTest {
 protected:
  std::string make(const std::string& name, const std::string& opts) {
    std::string path = tmp_.file(name);
    testutil::check("samtools view -C -T '" + kData + "/ref.fa' " + opts + " '" + kData +
                    "/sample.bam' -o '" + path + "'");
    return path;
  }

  // A region can be looked up only after samtools index has run on the path; an empty one lists
  // the whole file.
  std::vector<std::string> samtools(const std::string& path, const std::string& region = "") {
    return samtext::records(testutil::check("samtools view --no-PG -T '" + kData + "/ref.fa' '" + path +
                                    "' " + region));
  }

  // Every record of the file, or of [start, end) of reference tid when tid > -2.
  static Read read(const std::string& path, int tid = -2, int start = 0, int end = 0,
                   size_t limit = SIZE_MAX) {
    Read out;
    cram_fd* fd = CramLib::open(path.c_str(), "r");
    if (!fd) return out;
    out.opened = true;
    // Set before the first record is read, because decoding fetches reference bases through it.
    CramLib::setReferenceProvider(fd, CramRef::forReader(reader_));
    BamHeader* h = CramLib::samHeaderToBam(CramLib::samHeader(fd));
    // The default of -2 means that no range is set at all, which leaves -1 free to be passed on
    // and tested.
    if (tid > -2) CramLib::setRange(fd, tid, start, end);
    // One zeroed record serves the whole loop and goes in by address, so each record is turned
    // into text before the next call overwrites it.
    BamRecord* b = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    while (out.sam.size() < limit && (out.result = CramLib::getBamRecord(fd, &b)) >= 0)
      out.sam.push_back(samLine(b, h));
    out.err = CramLib::error(fd);
    bam_record_free(b);
    // The destroy call leaves the header struct itself allocated, hence the separate free.
    bam_header_destroy(h);
    std::free(h);
    CramLib::close(fd);
    return out;
  }

  static void expectSame(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    samtext::expectSame(want, got);
  }

  testutil::TempDir tmp_;
};

TEST_F(CramIter, WholeFilesReadAsSamtoolsShowsThem) {
  // Small slices give many containers and slices spanning two references.
  const char* options[] = {"", "--output-fmt-option seqs_per_slice=300"};
  for (const char* version : {"2.1", "3.0"}) {
    for (const char* opt : options) {
      std::string path = make(std::string("whole_") + version + (*opt ? "_small" : "") + ".cram",
                              std::string("--output-fmt-option version=") + version + " " + opt);
      SCOPED_TRACE(path);
      Read got = read(path);
      ASSERT_TRUE(got.opened);
      EXPECT_EQ(-1, got.result);
      EXPECT_EQ(0, got.err);
      expectSame(samtools(path), got.sam);
    }
  }
}

TEST_F(CramIter, RangesGiveWhatSamtoolsGivesForTheRegion) {
  struct Case {
    int tid, start, end;  // 0-based, half-open
    const char* region;   // the same as samtools writes it
  };
  // Going to samtools' form adds 1 to the start and keeps the end: 99 to 200 becomes 100-200, and
  // 20000 to 20001 is the single base 20001. The largest int stands for an open end.
  const Case cases[] = {
      {0, 0, 60000, "chr1"},
      {0, 99, 200, "chr1:100-200"},
      {0, 20000, 20001, "chr1:20001-20001"},
      {1, 15000, 30000, "chr2:15001-30000"},
      {1, 39990, 2147483647, "chr2:39991"},
      {2, 0, 16569, "chrM"},
      {2, 5000, 9000, "chrM:5001-9000"},
  };
  for (const char* version : {"2.1", "3.0"}) {
    std::string path = make(std::string("range_") + version + ".cram",
                            std::string("--output-fmt-option version=") + version +
                                " --output-fmt-option seqs_per_slice=300");
    // Only samtools uses this index; read() gives its handle none, so the range has to work
    // without one.
    testutil::check("samtools index '" + path + "'");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(version) + " " + c.region);
      std::vector<std::string> want = samtools(path, c.region);
      Read got = read(path, c.tid, c.start, c.end);
      EXPECT_EQ(0, got.err);
      expectSame(want, got.sam);
    }
    // A range on reference -1 is no range: every record.
    Read all = read(path, -1, 0, 100);
    EXPECT_EQ(samtools(path).size(), all.sam.size());
  }
}

TEST_F(CramIter, DamagedFilesFailWithTheErrorFlagSet) {
  for (const char* version : {"2.1", "3.0"}) {
    std::string path = make(std::string("good_") + version + ".cram",
                            std::string("--output-fmt-option version=") + version +
                                " --output-fmt-option seqs_per_slice=1000");
    std::string bytes = testutil::readFile(path);
    size_t whole = samtools(path).size();
    // The end-of-file container takes 38 bytes in 3.0 and 30 in 2.1; the cuts near the end are
    // measured back from it.
    size_t eofLen = std::strcmp(version, "3.0") == 0 ? 38 : 30;
    struct Damage {
      const char* what;
      size_t cut;    // keep this many bytes (0: keep all)
      size_t flip;   // xor one byte here (0: none)
    };
    const Damage damages[] = {
        {"no end-of-file container", bytes.size() - eofLen, 0},
        {"cut inside the last container", bytes.size() - eofLen - 100, 0},
        {"cut in the middle", bytes.size() / 2, 0},
        {"cut inside the end-of-file container", bytes.size() - eofLen / 2, 0},
        {"corrupt data in the middle", 0, bytes.size() / 2},
        {"corrupt data near the end", 0, bytes.size() - eofLen - 50},
    };
    for (const Damage& d : damages) {
      // 2.1 blocks carry no checksum of their own: a changed byte is only found where it breaks
      // the decoding, so flipped bytes are tried on 3.0 files only.
      if (d.flip && std::strcmp(version, "3.0") != 0) continue;
      SCOPED_TRACE(std::string(version) + ": " + d.what);
      std::string damaged = bytes;
      if (d.cut) damaged.resize(d.cut);
      // Xor with a nonzero constant changes the byte whatever it held.
      if (d.flip) damaged[d.flip] = char(damaged[d.flip] ^ 0x5A);
      std::string p = tmp_.file("damaged.cram");
      FILE* f = std::fopen(p.c_str(), "wb");
      ASSERT_TRUE(f);
      std::fwrite(damaged.data(), 1, damaged.size(), f);
      std::fclose(f);
      testing::internal::CaptureStderr();
      Read got = read(p);
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(got.opened);
      EXPECT_EQ(-1, got.result);
      // An intact file also ends with -1, so this flag is what shows that the damage was noticed.
      EXPECT_NE(0, got.err);
      // Equality with the whole count is allowed: with just the end-of-file container gone, every
      // record can still be read before the error.
      EXPECT_LT(got.sam.size(), whole + 1);
    }
  }
}

}  // namespace
