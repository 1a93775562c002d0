// Writing CRAM through the library's own handle: records put into containers, encoded and
// written, then read back by samtools (an independent decoder) and by our reader.
#include "readdata/cram/cram_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cramlib.h"
#include "readdata/cram/sam_header.h"
#include "readdata/cram/samtext.h"
#include "readdata/cramrefcache.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

const std::string kData = KORV_TEST_DATA;

std::vector<std::string> samtoolsView(const std::string& path, const std::string& region = "") {
  std::vector<std::string> v = samtext::records(testutil::check(
      "samtools view --no-PG -T '" + kData + "/ref.fa' '" + path + "' " + region));
  for (std::string& l : v) l = samtext::withoutMdNm(l);
  return v;
}

using samtext::expectSame;

struct Options {
  const char* version = nullptr;
  int level = -1;
  int bzip2 = 0, lzma = 0, rans = -1, no_ref = 0, embed_ref = 0;
  int reads_per_slice = 0, slices = 0;
};

class CramEncode : public BundledReferenceTest {
 protected:
  // Writes every record of `bam` into a new CRAM file through the library.
  static void write(const std::string& bam, const std::string& out, const Options& o,
                    const std::function<void(BamRecord*)>& edit = nullptr) {
    std::unique_ptr<BAMHandle> in = BAMHandle::create(bam.c_str(), nullptr, false);
    in->open("r");
    ASSERT_EQ(in->readHeader(), 0);
    cram_fd* fd = cram_open(out.c_str(), "wb");
    ASSERT_NE(fd, nullptr);
    if (o.version) {
      ASSERT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, o.version), 0);
    }
    if (o.level >= 0) cram_set_option(fd, CRAM_OPT_COMPRESSION_LEVEL, o.level);
    if (o.bzip2) cram_set_option(fd, CRAM_OPT_USE_BZIP2, 1);
    if (o.lzma) cram_set_option(fd, CRAM_OPT_USE_LZMA, 1);
    if (o.rans >= 0) cram_set_option(fd, CRAM_OPT_USE_RANS, o.rans);
    if (o.no_ref) cram_set_option(fd, CRAM_OPT_NO_REF, 1);
    if (o.embed_ref) cram_set_option(fd, CRAM_OPT_EMBED_REF, 1);
    if (o.reads_per_slice) cram_set_option(fd, CRAM_OPT_READS_PER_SLICE, o.reads_per_slice);
    if (o.slices) cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, o.slices);
    CramLib::setReferenceProvider(fd, CramRef::forReader(reader_));
    sam_header* sh = sam_header_parse(in->header->text, in->header->textLen);
    ASSERT_NE(sh, nullptr);
    ASSERT_EQ(cram_set_header(fd, sh), 0);
    ASSERT_EQ(cram_write_sam_header(fd, sh), 0);
    BamRecord* b = nullptr;
    while (in->readRecord(&b) > 0) {
      if (edit) edit(b);
      ASSERT_EQ(cram_put_record(fd, b), 0);
    }
    bam_record_free(b);
    ASSERT_EQ(cram_close(fd), 0);
  }

  testutil::TempDir tmp_;
};

TEST_F(CramEncode, SamtoolsReadsWhatWeWrite) {
  const std::string bam = kData + "/sample.bam";
  const std::vector<std::string> want = samtoolsView(bam);
  struct Case {
    const char* name;
    Options o;
  };
  std::vector<Case> cases(10);
  cases[0].name = "default";
  cases[1].name = "v30";
  cases[1].o.version = "3.0";
  cases[2].name = "bzip2";
  cases[2].o.bzip2 = 1;
  cases[2].o.level = 7;
  cases[3].name = "lzma";
  cases[3].o.lzma = 1;
  cases[3].o.level = 7;
  cases[4].name = "raw";
  cases[4].o.level = 0;
  cases[5].name = "small-slices";
  cases[5].o.reads_per_slice = 300;
  cases[5].o.slices = 3;
  cases[6].name = "v30-norans";
  cases[6].o.version = "3.0";
  cases[6].o.rans = 0;
  cases[6].o.level = 1;
  cases[7].name = "embed";
  cases[7].o.embed_ref = 1;
  cases[8].name = "noref21";
  cases[8].o.no_ref = 1;
  cases[9].name = "noref30";
  cases[9].o.no_ref = 1;
  cases[9].o.version = "3.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = tmp_.file(std::string(c.name) + ".cram");
    write(bam, out, c.o);
    testutil::check("samtools quickcheck '" + out + "'");
    expectSame(want, samtoolsView(out));
  }
}

// Records that exercise every read feature, tag type and mate case; the only differences
// samtools may show are what CRAM does not keep.
const char kEdgeSam[] =
    "r1\t0\tchr1\t101\t60\t20M\t*\t0\t0\tACGCGAGATGTGCATTCCAA\tIIIIIIIIIIIIIIIIIIII\n"
    "r2\t16\tchr1\t101\t60\t20M\t*\t0\t0\tNRGCGAGATG=GCATTCCAA\tIIIIIIIIII#########+"
    "\tXA:A:x\tXc:i:-5\tXC:i:200\tXs:i:-300\tXS:i:40000\tXi:i:-70000\tXI:i:3000000000"
    "\tXf:f:1.5\tXZ:Z:hello\tXH:H:1AE3\tXB:B:c,-1,2\tXW:B:S,1,65535\tXF:B:f,0.5"
    "\tOQ:Z:IIIIIIIIIIIIIIIIIIII\tFZ:B:S,1,2,3\tMD:Z:20\tNM:i:2\n"
    "r3\t0\tchr1\t103\t60\t2S3M1I4M2D3M1N4M2P3M2H\t*\t0\t0\tTTGCGAGATGTGCATTCCAA"
    "\tIIIIIIIIIIIIIIIIIIII\tRG:Z:rg2\tNM:i:3\n"
    "r4\t0\tchr1\t110\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:rg1\n"
    "p1\t99\tchr1\t120\t60\t10M\t=\t140\t30\tGCGAATGTAT\tIIIIIIIIII\n"
    "p2\t99\tchr1\t121\t60\t10M\t=\t141\t99\tCGAATGTATC\tIIIIIIIIII\n"
    "p1\t355\tchr1\t125\t0\t10M\t=\t140\t25\tTGTATCCCTG\tIIIIIIIIII\n"
    "p1\t147\tchr1\t140\t60\t10M\t=\t120\t-30\tTGGTTATGGG\tIIIIIIIIII\n"
    "p2\t147\tchr1\t141\t60\t10M\t=\t121\t-99\tGGTTATGGGC\tIIIIIIIIII\n"
    "p1\t2145\tchr1\t150\t60\t5M5H\t=\t140\t0\tCGTAA\tIIIII\n"
    "m1\t0\tchrM\t16560\t60\t20M\t*\t0\t0\tTCTCGTGTCTCTGTACGTAC\tIIIIIIIIIIIIIIIIIIII\n"
    "u2\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\tIIIII\n"
    "u1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n";

// The records above as a BAM file in `dir`.
std::string makeEdgeBam(const testutil::TempDir& dir) {
  const std::string sam = dir.file("edge.sam"), bam = dir.file("edge.bam");
  testutil::check("samtools view -H '" + kData + "/sample.bam' | grep -v '^@PG' > '" + sam + "'");
  FILE* f = std::fopen(sam.c_str(), "a");
  if (!f) return "";
  std::fputs(kEdgeSam, f);
  std::fclose(f);
  testutil::check("samtools view -b -o '" + bam + "' '" + sam + "'");
  return bam;
}

TEST_F(CramEncode, EveryFeatureTagAndMateCaseSurvives) {
  const std::string bam = makeEdgeBam(tmp_);
  std::vector<std::string> base = samtoolsView(bam);
  struct Case {
    const char* name;
    Options o;
    // A mapped record without bases keeps "*" from CRAM 3.0 on; CRAM 2.1 has no mark for it,
    // so it reads back with what the reference gives.
    const char* r4seq;
  };
  std::vector<Case> cases(3);
  cases[0] = {"2.1 with reference", Options(), "GTGCATTCCA"};
  cases[1] = {"3.0 without reference", Options(), "*"};
  cases[1].o.version = "3.0";
  cases[1].o.no_ref = 1;
  cases[2] = {"multi-reference slices", Options(), "*"};
  cases[2].o.reads_per_slice = 8;
  cases[2].o.version = "3.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = base;
    for (std::string& l : want)
      if (l.rfind("r4\t", 0) == 0) {
        size_t p = l.find("\t*\t*");
        l.replace(p, 2, std::string("\t") + c.r4seq);
      }
    const std::string out = tmp_.file("edge.cram");
    write(bam, out, c.o);
    testutil::check("samtools quickcheck '" + out + "'");
    expectSame(want, samtoolsView(out));
  }
}

// Records of sample.bam from a window, for hand-built containers.
std::vector<BamRecord*> sampleRecords(size_t n) {
  std::unique_ptr<BAMHandle> in = BAMHandle::create((kData + "/sample.bam").c_str(), nullptr, false);
  in->open("r");
  in->readHeader();
  std::vector<BamRecord*> v;
  BamRecord* b = nullptr;
  while (v.size() < n && in->readRecord(&b) > 0) {
    v.push_back(b);
    b = nullptr;
  }
  bam_record_free(b);  // the record the last read allocated and did not fill
  return v;
}

struct Writer {
  cram_fd* fd = nullptr;
  std::string path;
  Writer(const std::string& p, const char* version, FastaReader* ref, int no_ref = 0) : path(p) {
    fd = cram_open(p.c_str(), "wb");
    if (version) cram_set_option(fd, CRAM_OPT_VERSION, version);
    if (no_ref) cram_set_option(fd, CRAM_OPT_NO_REF, 1);
    CramLib::setReferenceProvider(fd, CramRef::forReader(ref));
    std::string text = testutil::check("samtools view -H --no-PG '" + kData + "/sample.bam'");
    sam_header* sh = sam_header_parse(text.c_str(), static_cast<int>(text.size()));
    cram_set_header(fd, sh);
  }
  // Puts the records and takes the container away from the handle, its slice finished.
  cram_container* fill(const std::vector<BamRecord*>& recs, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) EXPECT_EQ(cram_put_record(fd, recs[i]), 0);
    cram_container* c = fd->ctr;
    fd->ctr = nullptr;
    c->curr_slice++;
    return c;
  }
};

TEST_F(CramEncode, CompressionHeaderMapsHoldWhatTheRecordsUse) {
  std::vector<BamRecord*> recs = sampleRecords(50);
  ASSERT_EQ(recs.size(), 50u);
  // One record carries OQ as text, another as a number: two keys in two blocks.
  bam_aux_append(recs[0], "OQ", 'Z', 4, reinterpret_cast<const uint8_t*>("III"));
  int32_t oq = 7;
  bam_aux_append(recs[1], "OQ", 'i', 4, reinterpret_cast<const uint8_t*>(&oq));
  for (int no_ref : {0, 1}) {
    SCOPED_TRACE(no_ref);
    Writer w(tmp_.file("h.cram"), "3.0", reader_, no_ref);
    cram_container* c = w.fill(recs, 0, recs.size());
    ASSERT_EQ(cram_encode_container(w.fd, c), 0);
    const cram_block* b = c->comp_hdr_block;
    ASSERT_NE(b, nullptr);
    // The preservation map: TD, then RR only without reference, SM, RN and AP.
    const unsigned char* p = b->data;
    const char* end = reinterpret_cast<const char*>(b->data + b->byte);
    int32_t size, count, tdlen;
    p += itf8_get(reinterpret_cast<const char*>(p), end, &size);
    p += itf8_get(reinterpret_cast<const char*>(p), end, &count);
    EXPECT_EQ(count, no_ref ? 5 : 4);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), 2), "TD");
    p += 2;
    p += itf8_get(reinterpret_cast<const char*>(p), end, &tdlen);
    p += tdlen;
    if (no_ref) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 3), std::string("RR\0", 3));
      p += 3;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 7), "SM\x1b\x1b\x1b\x1b\x1b");
    p += 7;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 6), std::string("RN\1AP\1", 6));

    cram_block copy = *b;
    copy.data = static_cast<unsigned char*>(std::malloc(b->byte));
    std::memcpy(copy.data, b->data, b->byte);
    cram_compression_header* h = cram_parse_compression_header(w.fd, &copy);
    std::free(copy.data);
    ASSERT_NE(h, nullptr);
    // Series that received no value have no entry: sample.bam's first reads have no
    // padding or hard clips.
    EXPECT_EQ(h->codecs[DS_PD], nullptr);
    EXPECT_EQ(h->codecs[DS_HC], nullptr);
    EXPECT_NE(h->codecs[DS_BF], nullptr);
    cram_codec* oqz = cram_tag_codec(h, 'O', 'Q', 'Z');
    cram_codec* oqi = cram_tag_codec(h, 'O', 'Q', 'i');
    ASSERT_NE(oqz, nullptr);
    ASSERT_NE(oqi, nullptr);
    EXPECT_EQ(oqz->codec, CRAM_E_BYTE_ARRAY_STOP);
    EXPECT_EQ(oqz->byte_array_stop.content_id, 2);
    EXPECT_EQ(oqi->codec, CRAM_E_BYTE_ARRAY_LEN);
    EXPECT_EQ(cram_tag_codec(h, 'M', 'D', 'Z'), nullptr);
    EXPECT_EQ(cram_tag_codec(h, 'N', 'M', 'i'), nullptr);
    cram_free_compression_header(h);
    cram_free_container(c);
    cram_close(w.fd);
  }
  for (BamRecord* r : recs) bam_record_free(r);
}

// A container whose reference bases change while it is encoded would hold records and slice
// checksums made from different bases: the encoder refuses it, naming the stretch. Another
// thread keeps changing a few cached bases of the stretch the container is encoded against.
TEST_F(CramEncode, ReferenceBasesThatChangeDuringEncodingFailTheContainer) {
  std::vector<BamRecord*> recs = sampleRecords(2000);
  ASSERT_EQ(recs.size(), 2000u);
  Writer w(tmp_.file("changed.cram"), "3.0", reader_);
  // The whole contig is cached once, so the encoder's stretch is served from the same bases.
  char* bases = const_cast<char*>(cram_ref_get(w.fd->refs->provider, "chr1", 1, 60000));
  ASSERT_NE(bases, nullptr);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (unsigned n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      for (int k = 0; k < 64; ++k) __atomic_store_n(&bases[20000 + 97 * k], "ACGT"[(n + k) & 3], __ATOMIC_RELAXED);
    }
  });
  int refused = 0;
  for (int attempt = 0; attempt < 20 && refused == 0; ++attempt) {
    cram_container* c = w.fill(recs, 0, recs.size());
    if (cram_encode_container(w.fd, c) != 0) {
      ++refused;
      EXPECT_NE(CramLib::encodeFailure(c).find("the reference bases of chr1:"), std::string::npos)
          << CramLib::encodeFailure(c);
      EXPECT_NE(CramLib::encodeFailure(c).find("changed while a container was encoded"), std::string::npos);
    }
    cram_free_container(c);
  }
  stop = true;
  changer.join();
  EXPECT_EQ(refused, 1);
  cram_ref_release(w.fd->refs->provider, bases);
  cram_close(w.fd);
  for (BamRecord* r : recs) bam_record_free(r);
}

// Containers encoded apart keep their data in a part file; joined into the output they get
// record counters that run on from the output's, with slice headers and landmarks resized.
TEST_F(CramEncode, RenumberedContainersJoinIntoOneFile) {
  std::vector<BamRecord*> recs = sampleRecords(3000);
  ASSERT_EQ(recs.size(), 3000u);
  for (const char* version : {"2.1", "3.0"}) {
    SCOPED_TRACE(version);
    Writer part(tmp_.file("part"), version, reader_);
    cram_set_option(part.fd, CRAM_OPT_READS_PER_SLICE, 500);
    cram_set_option(part.fd, CRAM_OPT_SLICES_PER_CONTAINER, 4);
    std::vector<cram_container*> cs = {part.fill(recs, 0, 1800), part.fill(recs, 1800, 3000)};
    for (cram_container* c : cs) {
      ASSERT_EQ(cram_encode_container(part.fd, c), 0);
      ASSERT_EQ(cram_write_container_data(part.fd, c), 0);
    }
    ASSERT_EQ(cs[0]->curr_slice, 4);

    // Renumbering with the counter it already has changes nothing.
    std::vector<unsigned char> before(cs[0]->slices[0]->hdr_block->data,
                                      cs[0]->slices[0]->hdr_block->data + cs[0]->slices[0]->hdr_block->byte);
    std::vector<int32_t> marks(cs[0]->landmark, cs[0]->landmark + cs[0]->num_landmarks);
    int32_t length = cs[0]->length;
    Writer out(tmp_.file("out.cram"), version, reader_);
    ASSERT_EQ(cram_write_sam_header(out.fd, out.fd->header), 0);
    ASSERT_EQ(cram_renumber_records(out.fd, cs[0]), 0);
    EXPECT_EQ(out.fd->record_counter, 1800);
    EXPECT_EQ(before, std::vector<unsigned char>(cs[0]->slices[0]->hdr_block->data,
                                                 cs[0]->slices[0]->hdr_block->data + cs[0]->slices[0]->hdr_block->byte));
    EXPECT_EQ(marks, std::vector<int32_t>(cs[0]->landmark, cs[0]->landmark + cs[0]->num_landmarks));
    EXPECT_EQ(length, cs[0]->length);

    // A counter whose encoding is longer grows every slice header after the first.
    int32_t grown_before = cs[1]->length;
    out.fd->record_counter = int64_t(1) << 40 >> (version[0] == '2' ? 10 : 0);
    const int64_t counter = out.fd->record_counter;
    ASSERT_EQ(cram_renumber_records(out.fd, cs[1]), 0);
    EXPECT_EQ(cs[1]->record_counter, counter);
    EXPECT_EQ(cs[1]->slices[2]->hdr->record_counter, counter + 1000);
    EXPECT_GT(cs[1]->length, grown_before);
    // Landmarks are the offsets of each slice header from the end of the container header.
    int64_t at = cram_block_size(cs[1]->comp_hdr_block, out.fd->version);
    for (int i = 0; i < cs[1]->curr_slice; i++) {
      EXPECT_EQ(cs[1]->landmark[i], at) << i;
      at += cs[1]->slices[i]->header_bytes + cs[1]->slices[i]->data_bytes;
    }
    EXPECT_EQ(at, cs[1]->length);

    out.fd->record_counter = 1800;
    ASSERT_EQ(cram_renumber_records(out.fd, cs[1]), 0);
    std::fflush(part.fd->fp);
    FILE* src = std::fopen(part.path.c_str(), "rb");
    ASSERT_NE(src, nullptr);
    for (cram_container* c : cs) ASSERT_EQ(cram_write_container_to(out.fd, c, nullptr, src), 0);
    std::fclose(src);
    for (cram_container* c : cs) cram_free_container(c);
    ASSERT_EQ(cram_close(out.fd), 0);
    cram_close(part.fd);
    std::vector<std::string> got = samtoolsView(out.path);
    std::vector<std::string> want = samtoolsView(kData + "/sample.bam");
    want.resize(3000);
    expectSame(want, got);
  }
  for (BamRecord* r : recs) bam_record_free(r);
}

// A pair whose two records agree is stored as a link from the first to the second; a pair
// whose template lengths disagree, a supplementary record and a secondary one keep their own
// mate fields.
TEST_F(CramEncode, OnlyConsistentPairsAreLinked) {
  const std::string bam = makeEdgeBam(tmp_);
  std::unique_ptr<BAMHandle> in = BAMHandle::create(bam.c_str(), nullptr, false);
  in->open("r");
  in->readHeader();
  std::vector<BamRecord*> recs;
  BamRecord* b = nullptr;
  for (; in->readRecord(&b) > 0; b = nullptr) recs.push_back(b);
  bam_record_free(b);
  Writer w(tmp_.file("pairs.cram"), "3.0", reader_);
  cram_container* c = w.fill(recs, 0, 10);  // the chr1 records
  ASSERT_EQ(cram_encode_container(w.fd, c), 0);
  const cram_record* cr = c->slices[0]->crecs;
  auto name = [&](int i) { return std::string(bam_qname(recs[i])); };
  ASSERT_EQ(name(4) + name(7), "p1p1");
  EXPECT_EQ(cr[4].cram_flags & 6, 4);   // p1 first: the mate follows
  EXPECT_EQ(cr[4].mate_line, 7 - 4 - 1);
  EXPECT_EQ(cr[7].cram_flags & 6, 0);   // p1 second: found through the link
  EXPECT_EQ(cr[5].cram_flags & 6, 2);   // p2: template lengths disagree
  EXPECT_EQ(cr[8].cram_flags & 6, 2);
  EXPECT_EQ(cr[6].cram_flags & 6, 2);   // the secondary p1 has no secondary partner
  EXPECT_EQ(cr[9].cram_flags & 6, 2);   // the supplementary p1 is never linked
  cram_free_container(c);
  cram_close(w.fd);
  for (BamRecord* r : recs) bam_record_free(r);
}

}  // namespace

namespace {

// Index lines (reference id, start, span) that samtools writes for `cram`, in file order.
std::vector<std::vector<int>> samtoolsIndexRuns(const std::string& cram) {
  testutil::check("samtools index '" + cram + "'");
  std::istringstream in(testutil::check("gzip -dc '" + cram + ".crai'"));
  std::vector<std::vector<int>> out;
  int ref, start, span;
  long long container, landmark, size;
  while (in >> ref >> start >> span >> container >> landmark >> size) out.push_back({ref, start, span});
  return out;
}

}  // namespace

// A slice that holds several references is listed once per run of records of one reference,
// and the runs outlive the records, which are gone when the index is written.
TEST_F(CramEncode, MultiReferenceSliceKeepsOneIndexRunPerReference) {
  struct Case {
    const char* name;
    const char* sam;
    std::vector<std::vector<int>> runs;
  } cases[] = {
      {"three references and unmapped reads",
       "a\t0\tchr1\t101\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n"
       "b\t0\tchr1\t120\t60\t51M\t*\t0\t0\t*\t*\n"
       "c\t0\tchr1\t130\t60\t5M\t*\t0\t0\tACGCG\tIIIII\n"
       "d\t0\tchr2\t11\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n"
       "e\t0\tchrM\t500\t60\t4M\t*\t0\t0\tACGC\tIIII\n"
       "u\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\tIIIII\n",
       {{0, 101, 70}, {1, 11, 10}, {2, 500, 4}, {-1, 0, 1}}},
      {"one reference", "a\t0\tchr2\t300\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n",
       {{1, 300, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sam = tmp_.file("m.sam"), bam = tmp_.file("m.bam"), cram = tmp_.file("m.cram");
    testutil::check("samtools view -H --no-PG '" + kData + "/sample.bam' > '" + sam + "'");
    FILE* f = std::fopen(sam.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(c.sam, f);
    std::fclose(f);
    testutil::check("samtools view -b -o '" + bam + "' '" + sam + "'");
    std::unique_ptr<BAMHandle> in = BAMHandle::create(bam.c_str(), nullptr, false);
    in->open("r");
    in->readHeader();
    std::vector<BamRecord*> recs;
    BamRecord* b = nullptr;
    for (; in->readRecord(&b) > 0; b = nullptr) recs.push_back(b);
    bam_record_free(b);

    Writer w(cram, "3.0", reader_);
    ASSERT_EQ(cram_set_option(w.fd, CRAM_OPT_MULTI_REF_PER_SLICE, 1), 0);
    ASSERT_EQ(cram_write_sam_header(w.fd, w.fd->header), 0);
    cram_container* ctr = w.fill(recs, 0, recs.size());
    ASSERT_EQ(cram_encode_container(w.fd, ctr), 0);
    ASSERT_EQ(cram_write_container(w.fd, ctr), 0);
    ASSERT_EQ(CramLib::containerSliceCount(ctr), 1);
    std::vector<std::vector<int>> got;
    for (int k = 0; k < CramLib::sliceRunCount(ctr, 0); k++) {
      int32_t ref = 0, start = 0, span = 0;
      CramLib::sliceRun(ctr, 0, k, &ref, &start, &span);
      got.push_back({ref, start + 1, span});
    }
    cram_free_container(ctr);
    ASSERT_EQ(cram_close(w.fd), 0);
    EXPECT_EQ(got, c.runs);
    EXPECT_EQ(got, samtoolsIndexRuns(cram));
    for (BamRecord* r : recs) bam_record_free(r);
  }
}

// CRAM stores a read group as its number in the header: a record naming one the header does
// not declare fails its container, naming the read group, instead of losing the tag.
TEST_F(CramEncode, UndeclaredReadGroupFailsTheWrite) {
  std::vector<BamRecord*> recs = sampleRecords(5);
  ASSERT_EQ(recs.size(), 5u);
  bam_aux_delete(recs[2], bam_aux_find(recs[2], "RG"));
  bam_aux_append(recs[2], "RG", 'Z', 7, reinterpret_cast<const uint8_t*>("nosuch"));
  Writer w(tmp_.file("rg.cram"), "3.0", reader_);
  ASSERT_EQ(cram_write_sam_header(w.fd, w.fd->header), 0);
  for (BamRecord* r : recs) EXPECT_EQ(cram_put_record(w.fd, r), 0);
  testing::internal::CaptureStderr();
  EXPECT_NE(cram_close(w.fd), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("read group (nosuch)"), std::string::npos);
  for (BamRecord* r : recs) bam_record_free(r);
}

// After short slices of one reference each the writer turns to slices of several references,
// which cannot carry a reference of their own; a read whose deletion runs past its contig's end
// keeps its slice to one reference, and samtools (rebuilding MD over the deletion) reads it.
TEST_F(CramEncode, DeletionPastTheContigEndKeepsItsSliceToOneReference) {
  const std::string sam = tmp_.file("d.sam"), bam = tmp_.file("d.bam"), cram = tmp_.file("d.cram");
  testutil::check("samtools view -H --no-PG '" + kData + "/sample.bam' | grep -v '^@RG' > '" + sam + "'");
  FILE* f = std::fopen(sam.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs("a\t0\tchr1\t101\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n"
             "b\t0\tchr1\t120\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n"
             "c\t0\tchr2\t11\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n"
             "d\t0\tchrM\t16000\t60\t10M5000D\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n"
             "e\t0\tchrM\t16100\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n",
             f);
  std::fclose(f);
  testutil::check("samtools view -b -o '" + bam + "' '" + sam + "'");
  Options o;
  o.reads_per_slice = 5;
  write(bam, cram, o);
  expectSame(samtoolsView(bam), samtoolsView(cram));
}

namespace {

// SAM text `body` under sample.bam's header as a BAM file in `dir` (samtools keeps the order).
std::string bamOf(const testutil::TempDir& dir, const char* body) {
  const std::string sam = dir.file("b.sam"), bam = dir.file("b.bam");
  testutil::check("samtools view -H --no-PG '" + kData + "/sample.bam' > '" + sam + "'");
  FILE* f = std::fopen(sam.c_str(), "a");
  if (!f) return "";
  std::fputs(body, f);
  std::fclose(f);
  testutil::check("samtools view -b -o '" + bam + "' '" + sam + "'");
  return bam;
}

// Every record of `cram` through our reader, as (name, reference, position, mate position).
std::vector<std::string> ourPlaces(const std::string& cram, FastaReader* reader) {
  std::vector<std::string> out;
  cram_fd* fd = cram_open(cram.c_str(), "r");
  if (!fd) return {"cannot open"};
  CramLib::setReferenceProvider(fd, CramRef::forReader(reader));
  BamRecord* b = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  while (cram_get_record(fd, &b) >= 0) {
    out.push_back(std::string(bam_qname(b)) + " " + std::to_string(b->tid) + " " + std::to_string(b->pos) + " " +
                  std::to_string(b->mpos));
  }
  if (fd->err) out.push_back("failed");
  bam_record_free(b);
  cram_close(fd);
  return out;
}

}  // namespace

// Reads placed on a contig without a position sort first on it, before any span a slice of that
// contig can name: whatever the version and however the slices are cut, they are written so
// that samtools decodes every record where it was, and our reader reads them back there.
TEST_F(CramEncode, ReadsPlacedOnAContigWithoutAPositionDecodeWhereTheyWere) {
  // samtools drops the contig of a read without a position: the edit gives it back.
  const std::string bam = bamOf(tmp_,
                                "n1\t77\t*\t0\t0\t*\t*\t0\t0\tACGTA\tIIIII\n"
                                "n2\t141\t*\t0\t0\t*\t*\t0\t0\t*\t*\n"
                                "a\t0\tchr1\t101\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n"
                                "b\t0\tchr1\t120\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n"
                                "n3\t77\t*\t0\t0\t*\t*\t0\t0\tACGTA\tIIIII\n"
                                "c\t0\tchr2\t11\t60\t10M\t*\t0\t0\tACGCGAGATG\tIIIIIIIIII\n"
                                "u\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\tIIIII\n");
  auto place = [](BamRecord* b) {
    const std::string name = bam_qname(b);
    if (name[0] == 'n') b->tid = name == "n3" ? 1 : 0;
  };
  std::vector<std::string> want = samtoolsView(bam);
  for (std::string& l : want) {
    if (l[0] == 'n') l.replace(l.find("\t*\t0\t"), 2, l[1] == '3' ? "\tchr2" : "\tchr1");
  }
  const std::vector<std::string> places = {"n1 0 -1 -1", "n2 0 -1 -1", "a 0 100 -1", "b 0 119 -1",
                                           "n3 1 -1 -1", "c 1 10 -1",  "u -1 -1 -1"};
  struct Case {
    const char* name;
    Options o;
  };
  std::vector<Case> cases(5);
  cases[0].name = "2.1";
  cases[1].name = "3.0";
  cases[1].o.version = "3.0";
  cases[2].name = "3.0 without reference";
  cases[2].o.version = "3.0";
  cases[2].o.no_ref = 1;
  cases[3].name = "embedded reference";
  cases[3].o.embed_ref = 1;
  // Slices of one or two records: the writer turns to slices of several references.
  cases[4].name = "slices of two records, three a container";
  cases[4].o.reads_per_slice = 2;
  cases[4].o.slices = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp_.file("nopos.cram");
    write(bam, out, c.o, place);
    expectSame(want, samtoolsView(out));
    EXPECT_EQ(ourPlaces(out, reader_), places);
    // samtools lists them from the contig's position 0.
    bool listed = false;
    for (const std::vector<int>& line : samtoolsIndexRuns(out)) listed = listed || (line[0] == 0 && line[1] == 0);
    EXPECT_TRUE(listed);
  }
}

// A BAM mate position of INT32_MAX (PNEXT 2147483648, one past what SAM allows, which samtools
// still reads and writes) is stored wrapped to 32 bits as samtools stores it, and read back as it
// was; the positions below it are stored as they are.
TEST_F(CramEncode, MatePositionsAtTheTopOfTheRangeAreStoredAsSamtoolsStoresThem) {
  const std::string bam = bamOf(tmp_,
                                "m1\t65\tchr1\t101\t60\t10M\tchr2\t2147483648\t0\tACGCGAGATG\tIIIIIIIIII\n"
                                "m2\t65\tchr1\t102\t60\t10M\tchr2\t2147483647\t0\tCGCGAGATGT\tIIIIIIIIII\n"
                                "m3\t65\tchr1\t103\t60\t10M\t=\t2147483648\t0\tGCGAGATGTG\tIIIIIIIIII\n");
  const std::string theirs = tmp_.file("theirs.cram");
  testutil::check("samtools view -C --no-PG -T '" + kData + "/ref.fa' -o '" + theirs + "' '" + bam + "'");
  const std::vector<std::string> places = {"m1 0 100 2147483647", "m2 0 101 2147483646", "m3 0 102 2147483647"};
  for (const char* version : {"2.1", "3.0"}) {
    SCOPED_TRACE(version);
    Options o;
    o.version = version;
    const std::string ours = tmp_.file("ours.cram");
    write(bam, ours, o);
    expectSame(samtoolsView(theirs), samtoolsView(ours));
    EXPECT_EQ(ourPlaces(ours, reader_), places);
  }
  EXPECT_EQ(ourPlaces(theirs, reader_), places);
}

namespace {

// Each record's mate fields as "name flag reference position mate-reference mate-position
// template-length".
std::string mateFields(const BamRecord* b) {
  return std::string(bam_qname(b)) + " " + std::to_string(b->flag) + " " + std::to_string(b->tid) + " " +
         std::to_string(b->pos) + " " + std::to_string(b->mtid) + " " + std::to_string(b->mpos) + " " +
         std::to_string(b->isize);
}

std::vector<std::string> bamMates(const std::string& bam) {
  std::vector<std::string> out;
  std::unique_ptr<BAMHandle> in = BAMHandle::create(bam.c_str(), nullptr, false);
  in->open("r");
  if (in->readHeader() != 0) return {"cannot read"};
  BamRecord* b = nullptr;
  while (in->readRecord(&b) > 0) out.push_back(mateFields(b));
  bam_record_free(b);
  return out;
}

std::vector<std::string> ourMates(const std::string& cram, FastaReader* reader) {
  std::vector<std::string> out;
  cram_fd* fd = cram_open(cram.c_str(), "r");
  if (!fd) return {"cannot open"};
  CramLib::setReferenceProvider(fd, CramRef::forReader(reader));
  BamRecord* b = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  while (cram_get_record(fd, &b) >= 0) out.push_back(mateFields(b));
  if (fd->err) out.push_back("failed");
  bam_record_free(b);
  cram_close(fd);
  return out;
}

// samtools' SAM lines without mapping quality and CIGAR (an unmapped record's CIGAR is not kept).
std::vector<std::string> samtoolsMates(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : samtoolsView(path)) {
    std::vector<std::string> f;
    for (size_t b = 0, e; b <= l.size(); b = e + 1) {
      e = std::min(l.find('\t', b), l.size());
      f.push_back(l.substr(b, e - b));
    }
    out.push_back(f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[6] + " " + f[7] + " " + f[8]);
  }
  return out;
}

}  // namespace

// A reader rebuilds a linked pair's template length as 0 when either record is unmapped, the
// mate's reference, strand and mapped state as the other record's, and of two records that
// start together gives the positive length to the first segment. Pairs whose fields say
// otherwise (an unmapped read that keeps a place and a CIGAR, mates named on another reference,
// two starts alike with no first segment, a mate said forward that is reverse) read back as
// they were, whether the slice holds both records or cuts them apart.
TEST_F(CramEncode, PairsReadBackAsTheyWereWhereverTheSlicesAreCut) {
  const std::string bam = bamOf(tmp_,
                                "b\t73\tchr1\t1101\t60\t10M\t=\t1141\t41\tACGCGAGATG\tIIIIIIIIII\n"
                                "b\t133\tchr1\t1141\t0\t10M\t=\t1101\t-41\tACGCGAGATG\tIIIIIIIIII\n"
                                "f\t73\tchr1\t1401\t60\t10M\t=\t1401\t10\tACGCGAGATG\tIIIIIIIIII\n"
                                "f\t133\tchr1\t1401\t0\t*\t=\t1401\t-10\tACGCGAGATG\tIIIIIIIIII\n"
                                "d\t73\tchr1\t1451\t60\t10M\t=\t1451\t0\tACGCGAGATG\tIIIIIIIIII\n"
                                "d\t133\tchr1\t1451\t0\t*\t=\t1451\t0\tACGCGAGATG\tIIIIIIIIII\n"
                                "e\t77\tchr1\t1501\t0\t10M\t=\t1541\t41\tACGCGAGATG\tIIIIIIIIII\n"
                                "e\t141\tchr1\t1541\t0\t10M\t=\t1501\t-41\tACGCGAGATG\tIIIIIIIIII\n"
                                "j\t69\tchr1\t1901\t0\t10M\t=\t1941\t50\tACGCGAGATG\tIIIIIIIIII\n"
                                "j\t137\tchr1\t1941\t60\t10M\t=\t1901\t-50\tACGCGAGATG\tIIIIIIIIII\n"
                                "k\t99\tchr1\t2001\t60\t10M\tchr2\t2041\t50\tACGCGAGATG\tIIIIIIIIII\n"
                                "k\t147\tchr1\t2041\t60\t10M\tchr2\t2001\t-50\tACGCGAGATG\tIIIIIIIIII\n"
                                "m\t33\tchr1\t2201\t60\t10M\t=\t2201\t10\tACGCGAGATG\tIIIIIIIIII\n"
                                "m\t17\tchr1\t2201\t60\t10M\t=\t2201\t-10\tACGCGAGATG\tIIIIIIIIII\n"
                                "p\t99\tchr1\t2301\t60\t10M\t=\t2341\t50\tACGCGAGATG\tIIIIIIIIII\n"
                                "p\t147\tchr1\t2341\t60\t10M\t=\t2301\t-50\tACGCGAGATG\tIIIIIIIIII\n"
                                "r\t67\tchr1\t2401\t60\t10M\t=\t2441\t50\tACGCGAGATG\tIIIIIIIIII\n"
                                "r\t147\tchr1\t2441\t60\t10M\t=\t2401\t-50\tACGCGAGATG\tIIIIIIIIII\n");
  const std::vector<std::string> want = bamMates(bam), wantText = samtoolsMates(bam);
  ASSERT_EQ(want.size(), 18u);
  struct Case {
    const char* name;
    Options o;
  };
  std::vector<Case> cases(5);
  cases[0].name = "one slice";
  cases[1].name = "one slice, 3.0";
  cases[1].o.version = "3.0";
  cases[2].name = "a slice a record";
  cases[2].o.reads_per_slice = 1;
  cases[3].name = "slices of three";
  cases[3].o.reads_per_slice = 3;
  cases[4].name = "slices of two, 3.0";
  cases[4].o.version = "3.0";
  cases[4].o.reads_per_slice = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp_.file("pairs.cram");
    write(bam, out, c.o);
    expectSame(wantText, samtoolsMates(out));
    EXPECT_EQ(ourMates(out, reader_), want);
  }
}
