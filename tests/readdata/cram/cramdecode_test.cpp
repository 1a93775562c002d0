// CRAM decoding: compression headers built by hand (defaults, substitution matrix, RR, unknown
// keys, tag dictionary, tag map buckets, maps running past the block) and whole files written
// by samtools, whose slices must decode to the records samtools itself shows.

#include "readdata/cram/cram_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/sam_header.h"
#include "readdata/cram/samtext.h"
#include "readdata/cramrefcache.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

const std::string kData = KORV_TEST_DATA;

// ---- Hand-built compression headers ----------------------------------------------------------

std::string itf8(int32_t v) {
  char buf[5];
  return std::string(buf, static_cast<size_t>(itf8_put(buf, v)));
}

// A map: byte size, entry count, entries.
std::string map(int count, const std::string& entries) {
  std::string body = itf8(count) + entries;
  return itf8(static_cast<int32_t>(body.size())) + body;
}

// EXTERNAL codec parameters for content id `id`.
std::string external(int id) {
  std::string p = itf8(id);
  return itf8(CRAM_E_EXTERNAL) + itf8(static_cast<int32_t>(p.size())) + p;
}

std::string tagKey(char a, char b, char t) { return std::string{char(0xE0), a, b, t}; }

struct HeaderFixture {
  cram_fd fd;
  HeaderFixture() {
    std::memset(&fd, 0, sizeof fd);
    fd.version = CRAM_VERSION_3_0;
  }
  cram_compression_header* parse(const std::string& bytes) {
    cram_block* b = cram_new_block(CRAM_COMPRESSION_HEADER, 0);
    cram_block_append(b, bytes.data(), bytes.size());
    b->uncomp_size = static_cast<int32_t>(bytes.size());
    cram_compression_header* h = cram_parse_compression_header(&fd, b);
    cram_free_block(b);
    return h;
  }
};

const std::string kEmptyMap = map(0, "");

TEST(CramCompressionHeader, AbsentKeysTakeTheirDefaults) {
  HeaderFixture f;
  cram_compression_header* h = f.parse(kEmptyMap + kEmptyMap + kEmptyMap);
  ASSERT_TRUE(h);
  EXPECT_EQ(1, h->ap_delta);
  EXPECT_EQ(0, h->read_names_included);
  EXPECT_EQ(0, std::memcmp(h->substitution_matrix, "CGTNAGTNACTNACGNACGT", 20));
  EXPECT_EQ(0, h->nTL);
  EXPECT_EQ(2147483647u, h->data_series);
  for (cram_codec* c : h->codecs) EXPECT_EQ(nullptr, c);
  cram_free_compression_header(h);
}

TEST(CramCompressionHeader, PreservationMapValues) {
  // SM bytes: for reference A the codes of C, G, T, N are 3, 2, 1, 0 (reversed), for the
  // other rows the identity order 0, 1, 2, 3.
  std::string sm = std::string("SM") + char(0xE4) + char(0x1B) + char(0x1B) +
                   char(0x1B) + char(0x1B);
  std::string entries = std::string("AP") + char(0) + "RN" + char(1) + "MI" + char(1) + sm;
  HeaderFixture f;
  cram_compression_header* h = f.parse(map(4, entries) + kEmptyMap + kEmptyMap);
  ASSERT_TRUE(h);
  EXPECT_EQ(0, h->ap_delta);
  EXPECT_EQ(1, h->read_names_included);
  EXPECT_EQ(1, h->mapped_qs_included);
  EXPECT_EQ(0, std::memcmp(h->substitution_matrix, "NTGCAGTNACTNACGNACGT", 20));
  cram_free_compression_header(h);

  // RR turns reference use off for the file and back on.
  const struct { char rr; int noRef; } rr[] = {{0, 1}, {1, 0}};
  for (const auto& c : rr) {
    HeaderFixture g;
    g.fd.no_ref = 1 - c.noRef;
    h = g.parse(map(1, std::string("RR") + c.rr) + kEmptyMap + kEmptyMap);
    ASSERT_TRUE(h);
    EXPECT_EQ(c.noRef, g.fd.no_ref);
    cram_free_compression_header(h);
  }
}

TEST(CramCompressionHeader, UnknownKeysAndSizesThatDoNotAddUp) {
  // An unknown preservation key is taken to carry one byte: a map whose size says so parses,
  // one whose value is really two bytes fails.
  HeaderFixture f;
  testing::internal::CaptureStderr();
  cram_compression_header* h = f.parse(map(1, std::string("ZZ") + char(7)) + kEmptyMap + kEmptyMap);
  EXPECT_EQ("Unrecognised preservation map key ZZ\n", testing::internal::GetCapturedStderr());
  ASSERT_TRUE(h);
  cram_free_compression_header(h);
  std::string twoBytes = itf8(5) + itf8(1) + "ZZ" + char(7) + char(8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, f.parse(twoBytes + kEmptyMap + kEmptyMap));
  testing::internal::GetCapturedStderr();

  // Data series: an unknown key gets no codec and a message, TM gets none and no message, an
  // encoding of 0 leaves the series without codec, BF gets its EXTERNAL decoder.
  std::string ds = std::string("XY") + external(3) + "TM" + external(4) + "QS" + itf8(0) + itf8(0) +
                   "BF" + external(15);
  testing::internal::CaptureStderr();
  h = f.parse(kEmptyMap + map(4, ds) + kEmptyMap);
  EXPECT_EQ("Unrecognised key: XY\n", testing::internal::GetCapturedStderr());
  ASSERT_TRUE(h);
  EXPECT_EQ(nullptr, h->codecs[DS_QS]);
  ASSERT_TRUE(h->codecs[DS_BF]);
  EXPECT_EQ(cram_external_decode_int, h->codecs[DS_BF]->decode);
  EXPECT_EQ(nullptr, h->codecs[DS_TM]);
  cram_free_compression_header(h);

  // GOLOMB_RICE has no decoder: the header fails, and says so on the handle.
  testing::internal::CaptureStderr();
  f.fd.err = 0;
  EXPECT_EQ(nullptr, f.parse(kEmptyMap + map(1, std::string("BF") + itf8(8) + itf8(1) + itf8(0)) +
                             kEmptyMap));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("Unimplemented codec of type GOLOMB_RICE"));
  EXPECT_NE(0, f.fd.err);

  // Counts and parameter lengths that run past the block are refused, not read.
  const std::string cut[] = {
      kEmptyMap + itf8(40) + itf8(3) + "BF" + itf8(1) + itf8(30),
      kEmptyMap + kEmptyMap + itf8(9) + itf8(1) + tagKey('X', 'Y', 'Z') + itf8(1) + itf8(100),
      itf8(3) + itf8(1) + "TD" + itf8(50) + "AB",
  };
  for (const std::string& bytes : cut) EXPECT_EQ(nullptr, f.parse(bytes)) << bytes.size();
}

TEST(CramCompressionHeader, TagDictionaryAndTagCodecs) {
  struct Case {
    std::string td;  // the TD bytes after their count
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {std::string("NMiRGZ") + '\0' + "XAZ" + '\0', {"NMiRGZ", "XAZ"}},
      {std::string("NMi") + '\0' + "ASc", {"NMi", "ASc"}},  // last line unterminated
  };
  for (const Case& c : cases) {
    std::string td = std::string("TD") + itf8(static_cast<int32_t>(c.td.size())) + c.td;
    HeaderFixture f;
    cram_compression_header* h = f.parse(map(1, td) + kEmptyMap + kEmptyMap);
    ASSERT_TRUE(h);
    ASSERT_EQ(static_cast<int>(c.lines.size()), h->nTL);
    for (size_t i = 0; i < c.lines.size(); i++)
      EXPECT_EQ(c.lines[i], reinterpret_cast<const char*>(h->TL[i]));
    cram_free_compression_header(h);
  }

  // NMi and NMc share a bucket and are told apart by their type.
  std::string tags = tagKey('N', 'M', 'i') + external(100) + tagKey('N', 'M', 'c') + external(101);
  HeaderFixture f;
  cram_compression_header* h = f.parse(kEmptyMap + kEmptyMap + map(2, tags));
  ASSERT_TRUE(h);
  cram_codec* i = cram_tag_codec(h, 'N', 'M', 'i');
  cram_codec* c = cram_tag_codec(h, 'N', 'M', 'c');
  ASSERT_TRUE(i && c);
  EXPECT_EQ(100, i->external.content_id);
  EXPECT_EQ(101, c->external.content_id);
  EXPECT_EQ(nullptr, cram_tag_codec(h, 'N', 'M', 'C'));
  cram_free_compression_header(h);
}

// ---- Hand-built slices ------------------------------------------------------------------------

// One record of a slice without reference, every series EXTERNAL in a block of its own (content
// id = series number): value bytes per series.
struct SliceCase {
  const char* name;
  std::map<int, std::string> series;  // data series → its block bytes
  bool ok;
  const char* cigar;  // when ok
  const char* seq;
  int alignEnd;
};

std::string ints(std::initializer_list<int32_t> v) {
  std::string s;
  for (int32_t x : v) s += itf8(x);
  return s;
}

// With `embedded`, the slice holds those bases as its reference (reference 0 of length 100,
// from position 10) and *aux receives the record's aux bytes; without, the slice names no
// reference and its mapped record decodes as read without one (no_ref), unless `noRef` is false.
// *cause receives the cause a failure names.
int decodeHandBuilt(const SliceCase& c, std::string* cigar, std::string* seq, int* end,
                    const char* embedded = nullptr, std::string* aux = nullptr, bool noRef = true,
                    std::string* cause = nullptr) {
  cram_fd fd;
  std::memset(&fd, 0, sizeof fd);
  fd.version = CRAM_VERSION_3_0;
  fd.decode_md = 1;
  fd.no_ref = !embedded && noRef;
  for (uint32_t i = 0; i < 4096; i++) fd.bam_flag_swap[i] = i;
  for (int i = 0; i < 256; i++) fd.L1[i] = 4;
  fd.L1['A'] = 0;
  fd.L1['C'] = 1;
  fd.L1['G'] = 2;
  fd.L1['T'] = 3;
  // Every series but the one a case leaves out gets a codec.
  std::string ds;
  int n = 0;
  const int series[] = {DS_BF, DS_CF, DS_RI, DS_RL, DS_AP, DS_RG, DS_TL, DS_FN, DS_FC, DS_FP, DS_BS, DS_MQ, DS_DL};
  const char* names[] = {"BF", "CF", "RI", "RL", "AP", "RG", "TL", "FN", "FC", "FP", "BS", "MQ", "DL"};
  for (size_t i = 0; i < sizeof series / sizeof *series; i++) {
    if (!c.series.count(series[i])) continue;
    ds += std::string(names[i]) + external(series[i]);
    n++;
  }
  std::string td = std::string("TD") + itf8(1) + std::string(1, '\0');  // one empty line
  HeaderFixture hf;
  cram_compression_header* h = hf.parse(map(1, td) + map(n, ds) + kEmptyMap);
  if (!h) return -2;
  cram_container ctr;
  std::memset(&ctr, 0, sizeof ctr);
  ctr.comp_hdr = h;

  cram_slice* s = cram_new_slice(CRAM_MAPPED_SLICE, 1);
  s->hdr->num_records = 1;
  s->hdr->ref_seq_id = -1;
  s->hdr->ref_base_id = -1;
  s->hdr->num_blocks = 1 + static_cast<int32_t>(c.series.size()) + (embedded ? 1 : 0);
  const std::string sqText = "@SQ\tSN:c\tLN:100\n";
  sam_header* sh = embedded ? sam_header_parse(sqText.c_str(), static_cast<int>(sqText.size())) : nullptr;
  if (embedded) {
    s->hdr->ref_seq_id = 0;
    s->hdr->ref_seq_start = 10;
    s->hdr->ref_seq_span = static_cast<int32_t>(std::strlen(embedded));
    s->hdr->ref_base_id = 99;
  }
  s->block = static_cast<cram_block**>(std::calloc(s->hdr->num_blocks, sizeof(cram_block*)));
  s->block[0] = cram_new_block(CRAM_CORE, 0);
  int k = 1;
  for (const auto& [id, bytes] : c.series) {
    cram_block* b = cram_new_block(CRAM_EXTERNAL, id);
    cram_block_append(b, bytes.data(), bytes.size());
    b->uncomp_size = static_cast<int32_t>(bytes.size());
    s->block[k++] = b;
  }
  if (embedded) {
    cram_block* b = cram_new_block(CRAM_EXTERNAL, 99);
    cram_block_append(b, embedded, std::strlen(embedded));
    b->uncomp_size = static_cast<int32_t>(std::strlen(embedded));
    s->block[k++] = b;
  }
  testing::internal::CaptureStderr();
  int rc = cram_decode_slice(&fd, &ctr, s, sh);
  testing::internal::GetCapturedStderr();
  // A failed slice leaves an error on the handle, so it never passes for the end of the data.
  EXPECT_EQ(rc != 0, fd.err != 0) << c.name;
  if (cause) *cause = fd.cause;
  if (rc == 0) {
    const cram_record& r = s->crecs[0];
    cigar->clear();
    for (int i = 0; i < r.cigar_count; i++) {
      uint32_t op = s->cigar[r.cigar_index + i];
      *cigar += std::to_string(op >> 4) + "MIDNSHP"[op & 15];
    }
    *seq = std::string(reinterpret_cast<char*>(s->ext[CRAM_EXT_SEQ]->data) + r.seq_offset,
                       static_cast<size_t>(r.length));
    *end = r.align_end;
    if (aux)
      *aux = std::string(reinterpret_cast<char*>(s->ext[CRAM_EXT_AUX]->data) + r.aux_offset,
                         static_cast<size_t>(r.aux_size));
  }
  sam_header_free(sh);
  cram_free_slice(s, 0);
  cram_free_compression_header(h);
  return rc;
}

TEST(CramSliceDecode, FeaturesAndFailures) {
  // A read of 5 bases at 10 with a substitution at 3 and a deletion of 2 after base 4.
  std::map<int, std::string> good = {
      {DS_BF, ints({0})}, {DS_CF, ints({0})}, {DS_RL, ints({5})}, {DS_AP, ints({10})},
      {DS_RG, ints({-1})}, {DS_TL, ints({0})}, {DS_FN, ints({2})}, {DS_FC, "XD"},
      {DS_FP, ints({3, 2})}, {DS_BS, std::string(1, '\0')}, {DS_DL, ints({2})},
      {DS_MQ, ints({20})}};
  auto with = [&](int ds, const std::string& v) {
    auto m = good;
    m[ds] = v;
    return m;
  };
  auto without = [&](int ds) {
    auto m = good;
    m.erase(ds);
    return m;
  };
  const SliceCase cases[] = {
      // Without a reference the bases no feature gives are '=', a substitution 'N'.
      {"features", good, true, "4M2D1M", "==N==", 16},
      // Picard declares the reference id series for every container; a slice of one reference
      // stores none.
      {"reference ids declared, none stored", with(DS_RI, ""), true, "4M2D1M", "==N==", 16},
      {"flag above 4095", with(DS_BF, ints({4096})), false, "", "", 0},
      {"unknown feature code", with(DS_FC, "XZ"), false, "", "", 0},
      {"feature beyond the read", with(DS_FP, ints({3, 4})), false, "", "", 0},
      {"missing codec", without(DS_MQ), false, "", "", 0},
      {"tag line outside the dictionary", with(DS_TL, ints({1})), false, "", "", 0},
      {"series block too short", with(DS_FC, "X"), false, "", "", 0},
  };
  for (const SliceCase& c : cases) {
    std::string cigar, seq;
    int end = 0;
    int rc = decodeHandBuilt(c, &cigar, &seq, &end);
    ASSERT_NE(-2, rc) << c.name;
    EXPECT_EQ(c.ok, rc == 0) << c.name;
    if (c.ok && rc == 0) {
      EXPECT_EQ(c.cigar, cigar) << c.name;
      EXPECT_EQ(c.seq, seq) << c.name;
      EXPECT_EQ(c.alignEnd, end) << c.name;
    }
  }
  // A mapped read in a slice that names no reference, read with the reference at hand: its
  // bases cannot be made, and the slice is refused rather than giving them as '='.
  {
    std::string cigar, seq, cause;
    int end = 0;
    EXPECT_NE(0, decodeHandBuilt(cases[0], &cigar, &seq, &end, nullptr, nullptr, false, &cause));
    EXPECT_EQ(cause, "read is mapped (flag 0) but names no reference, in a slice that says no reference: the file is damaged");
  }

  // With reference bases: the gaps are copied, the substitution on an N of the reference
  // takes row 4 of the matrix (code 0: A), and MD and NM follow (1 substitution + 2 deleted).
  std::string cigar, seq, aux;
  int end = 0;
  SliceCase withRef = cases[0];
  withRef.series[DS_AP] = ints({0});  // a difference to the slice start, 10
  ASSERT_EQ(0, decodeHandBuilt(withRef, &cigar, &seq, &end, "ACNTACGTAC", &aux));
  EXPECT_EQ("4M2D1M", cigar);
  EXPECT_EQ("ACATG", seq);
  EXPECT_EQ(16, end);
  EXPECT_EQ(std::string("MDZ2N1^AC1") + '\0' + "NMI" + std::string("\3\0\0\0", 4), aux);
}

// ---- Whole files written by samtools --------------------------------------------------------

// SAM text of one aux field in samtools' form; the value is checked to lie within [p, end).
// Returns the bytes the field takes, or 0 when it is malformed.
size_t auxField(const uint8_t* p, const uint8_t* end, std::string& out) {
  if (end - p < 3) return 0;
  size_t n = 3;
  uint8_t type = p[2];
  auto fixed = [](uint8_t t) -> size_t {
    switch (t) {
      case 'A': case 'c': case 'C': return 1;
      case 's': case 'S': return 2;
      case 'i': case 'I': case 'f': return 4;
      case 'd': return 8;
      default: return 0;
    }
  };
  if (type == 'Z' || type == 'H') {
    const void* nul = std::memchr(p + 3, 0, static_cast<size_t>(end - p - 3));
    if (!nul) return 0;
    n = static_cast<const uint8_t*>(nul) - p + 1;
  } else if (type == 'B') {
    if (end - p < 8) return 0;
    uint32_t count;
    std::memcpy(&count, p + 4, 4);
    n = 8 + fixed(p[3]) * count;
    std::ostringstream s;
    s << char(p[0]) << char(p[1]) << ":B:" << char(p[3]);
    for (uint32_t k = 0; k < count && fixed(p[3]); k++) {
      const uint8_t* v = p + 8 + k * fixed(p[3]);
      int64_t x = 0;
      switch (p[3]) {
        case 'c': x = static_cast<int8_t>(*v); break;
        case 'C': x = *v; break;
        case 's': { int16_t t; std::memcpy(&t, v, 2); x = t; break; }
        case 'S': { uint16_t t; std::memcpy(&t, v, 2); x = t; break; }
        case 'i': { int32_t t; std::memcpy(&t, v, 4); x = t; break; }
        default: { uint32_t t; std::memcpy(&t, v, 4); x = t; break; }
      }
      s << ',' << x;
    }
    if (static_cast<size_t>(end - p) < n) return 0;
    out = s.str();
    return n;
  } else {
    if (!fixed(type)) return 0;
    n += fixed(type);
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  if (type == 'f') {
    float f;
    std::memcpy(&f, p + 3, 4);
    char g[64];
    std::snprintf(g, sizeof g, "%c%c:f:%g", p[0], p[1], f);
    out = g;
    return n;
  }
  char buf[1024];
  bam_aux_format(buf, sizeof buf, p);
  out = buf;
  return n;
}

struct Decoded {
  std::vector<std::string> sam;  // one line per record, tags without MD and NM
  std::vector<std::string> md;   // "MD:Z:..." or "" per record
  std::vector<std::string> nm;
  int slices = 0;
  int multiRef = 0;  // slices of several references
  int failures = 0;
  std::string err;
};

std::string formatRecord(const cram_slice* s, const cram_record* cr, const sam_header* sh,
                         std::string* md, std::string* nm) {
  auto refName = [&](int id) -> std::string { return id >= 0 && id < sh->nref ? sh->ref[id].name : "*"; };
  std::ostringstream o;
  o << std::string(reinterpret_cast<const char*>(s->ext[CRAM_EXT_NAME]->data) + cr->name_offset,
                   static_cast<size_t>(cr->name_length))
    << '\t' << cr->flags << '\t' << refName(cr->ref_id) << '\t' << cr->align_start << '\t'
    << cr->mapping_quality << '\t';
  if (cr->cigar_count == 0) o << '*';
  for (int i = 0; i < cr->cigar_count; i++) {
    uint32_t c = s->cigar[cr->cigar_index + i];
    o << (c >> 4) << "MIDNSHP=XB"[c & 15];
  }
  o << '\t'
    << (cr->mate_ref_id < 0 ? "*" : cr->mate_ref_id == cr->ref_id ? "=" : refName(cr->mate_ref_id))
    << '\t' << cr->mate_pos << '\t' << cr->template_length << '\t';
  const char* seq = reinterpret_cast<const char*>(s->ext[CRAM_EXT_SEQ]->data) + cr->seq_offset;
  const uint8_t* qual = s->ext[CRAM_EXT_QUAL]->data + cr->qual_offset;
  o << (cr->length ? std::string(seq, static_cast<size_t>(cr->length)) : "*") << '\t';
  if (cr->length == 0 || qual[0] == 0xFF) {
    o << '*';
  } else {
    for (int i = 0; i < cr->length; i++) o << char(qual[i] + 33);
  }
  const uint8_t* p = s->ext[CRAM_EXT_AUX]->data + cr->aux_offset;
  const uint8_t* end = p + cr->aux_size;
  while (p < end) {
    std::string field;
    size_t n = auxField(p, end, field);
    if (!n) {
      o << "\t<malformed aux>";
      break;
    }
    // Collected whole, so that a tag given twice shows.
    if (field.compare(0, 5, "MD:Z:") == 0) *md += field;
    else if (field.compare(0, 5, "NM:i:") == 0) *nm += field;
    else o << '\t' << field;
    p += n;
  }
  // RG is stored as the index of its @RG line, not among the tags.
  if (cr->read_group >= 0 && cr->read_group < sh->nrg) o << "\tRG:Z:" << sh->rg[cr->read_group].name;
  return o.str();
}

Decoded decodeFile(const std::string& path, FastaReader* reader, int ignoreMd5) {
  Decoded out;
  cram_fd* fd = cram_open(path.c_str(), "r");
  if (!fd) {
    out.failures++;
    return out;
  }
  if (reader) fd->refs->provider = CramRef::forReader(reader);
  fd->ignore_md5 = ignoreMd5;
  testing::internal::CaptureStderr();
  for (;;) {
    cram_container* c = cram_read_container(fd);
    if (!c) break;
    if (c->num_records == 0 && c->num_landmarks == 0) {  // the end-of-file container
      if (cram_seek(fd, c->length, SEEK_CUR) != 0) out.failures++;
      cram_free_container(c);
      continue;
    }
    c->comp_hdr_block = cram_read_block(fd);
    c->comp_hdr = c->comp_hdr_block ? cram_parse_compression_header(fd, c->comp_hdr_block) : nullptr;
    if (!c->comp_hdr) {
      out.failures++;
      cram_free_container(c);
      break;
    }
    for (int i = 0; i < c->num_landmarks; i++) {
      cram_slice* s = cram_read_slice(fd);
      if (!s) {
        out.failures++;
        break;
      }
      out.slices++;
      if (s->hdr->ref_seq_id == -2) out.multiRef++;
      if (cram_decode_slice(fd, c, s, fd->header) != 0) {
        out.failures++;
      } else {
        for (int r = 0; r < s->hdr->num_records; r++) {
          std::string md, nm;
          out.sam.push_back(formatRecord(s, &s->crecs[r], fd->header, &md, &nm));
          out.md.push_back(md);
          out.nm.push_back(nm);
        }
      }
      cram_free_slice(s, 0);
    }
    cram_free_container(c);
  }
  out.err = testing::internal::GetCapturedStderr();
  if (fd->eof != 1) out.failures++;
  cram_close(fd);
  return out;
}

class CramDecodeFiles : public BundledReferenceTest {
 protected:
  std::string make(const std::string& name, const std::string& opts, const std::string& ref) {
    std::string path = tmp_.file(name);
    testutil::RunResult r = testutil::run("samtools view -C -T '" + ref + "' " + opts + " '" + kData +
                                          "/sample.bam' -o '" + path + "'");
    EXPECT_EQ(0, r.status) << r.err;
    return path;
  }

  testutil::TempDir tmp_;
};


TEST_F(CramDecodeFiles, SlicesDecodeToWhatSamtoolsShows) {
  const char* options[] = {"", "embed_ref=1", "no_ref=1", "seqs_per_slice=100"};
  int multiRef = 0;
  for (const char* version : {"2.1", "3.0"}) {
    for (const char* opt : options) {
      std::string args = std::string("--output-fmt-option version=") + version;
      if (*opt) args += std::string(" --output-fmt-option ") + opt;
      std::string path = make(std::string("v") + version + "_" + (*opt ? opt : "default") + ".cram",
                              args, kData + "/ref.fa");
      SCOPED_TRACE(path);
      std::vector<std::string> want =
          samtext::records(testutil::run("samtools view --no-PG -T '" + kData + "/ref.fa' '" + path + "'").out);
      Decoded got = decodeFile(path, reader_, 0);
      multiRef += got.multiRef;
      EXPECT_EQ(0, got.failures) << got.err;
      ASSERT_EQ(want.size(), got.sam.size());
      bool noRef = std::strcmp(opt, "no_ref=1") == 0;
      int bad = 0;
      for (size_t i = 0; i < want.size() && bad < 5; i++) {
        std::string md, nm;
        std::string line = samtext::withoutMdNm(want[i], &md, &nm);
        if (line != got.sam[i]) {
          ADD_FAILURE() << "record " << i << "\nwant " << line << "\ngot  " << got.sam[i];
          bad++;
        }
        // MD and NM are regenerated from the reference where the file left them out (so
        // without a reference there is no MD), and a stored NM (kept by the writer where it
        // differs from the computed one) is kept, once, as samtools shows it.
        EXPECT_EQ(md, got.md[i]) << i;
        EXPECT_EQ(nm, got.nm[i]) << i;
        if (noRef) {
          EXPECT_EQ("", got.md[i]) << i;
        }
      }
    }
  }
  // The slices that span two references fetch the reference record by record.
  EXPECT_GT(multiRef, 0);
}

TEST_F(CramDecodeFiles, MissingQualitiesAndTagTypesSurvive) {
  // Reads without qualities (mapped and unmapped), every aux type, and CIGARs with clips,
  // insertions, deletions and skips.
  const std::string sam =
      "@SQ\tSN:chr1\tLN:60000\n@SQ\tSN:chr2\tLN:40000\n@SQ\tSN:chrM\tLN:16569\n"
      "r1\t0\tchr1\t100\t30\t10M\t*\t0\t0\tACGTACGTAC\t*\tXA:A:x\tXC:i:-5\tXS:i:300\t"
      "XF:f:1.5\tXB:B:s,1,-2,3\tXH:H:1AE3\tXZ:Z:hello world\n"
      "r2\t16\tchr1\t200\t60\t3S4M2I3M2D4M3N2M5H\t*\t0\t0\tTTTACGTGGACGACGTAA\tIIIIIIIIIIIIIIIIII\n"
      "r3\t0\tchr2\t300\t10\t8M\t*\t0\t0\tNNNNACGT\t*\tNM:i:7\n"
      "r4\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\t*\n"
      "r5\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\t#####\tXZ:Z:u\n";
  std::string samPath = tmp_.file("small.sam");
  {
    std::ofstream o(samPath, std::ios::binary);
    o << sam;
  }
  for (const char* version : {"2.1", "3.0"}) {
    std::string path = tmp_.file(std::string("small") + version + ".cram");
    testutil::RunResult r = testutil::run("samtools view -C -T '" + kData + "/ref.fa' --output-fmt-option version=" +
                                          version + " '" + samPath + "' -o '" + path + "'");
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> want = samtext::records(testutil::run("samtools view --no-PG -T '" + kData + "/ref.fa' '" + path + "'").out);
    Decoded got = decodeFile(path, reader_, 0);
    EXPECT_EQ(0, got.failures) << got.err;
    ASSERT_EQ(want.size(), got.sam.size());
    for (size_t i = 0; i < want.size(); i++) {
      std::string md, nm;
      EXPECT_EQ(samtext::withoutMdNm(want[i], &md, &nm), got.sam[i]) << version;
      EXPECT_EQ(md, got.md[i]) << i;
      EXPECT_EQ(nm, got.nm[i]) << i;
    }
  }
}

// Templates of more than two records linked within a slice: their template lengths come from
// the whole chain, as samtools rebuilds them.
TEST_F(CramDecodeFiles, TemplateLengthsOfLinkedRecordsMatchSamtools) {
  const std::string head = "@SQ\tSN:chr1\tLN:60000\n";
  const std::string b10(10, 'A'), b14(14, 'A'), q10(10, 'I'), q14(14, 'I');
  struct Case {
    const char* what;
    std::string records;
  } cases[] = {
      {"three records at one position, the third marked first and last segment",
       "t\t65\tchr1\t100\t60\t10M\t=\t100\t14\t" + b10 + "\t" + q10 + "\n" +
           "t\t129\tchr1\t100\t60\t14M\t=\t100\t-14\t" + b14 + "\t" + q14 + "\n" +
           "t\t209\tchr1\t100\t60\t10M\t=\t100\t14\t" + b10 + "\t" + q10 + "\n"},
      {"a pair at one position", "p\t99\tchr1\t200\t60\t10M\t=\t200\t14\t" + b10 + "\t" + q10 + "\n" +
                                     "p\t147\tchr1\t200\t60\t14M\t=\t200\t-14\t" + b14 + "\t" + q14 + "\n"},
      {"three records at three positions",
       "u\t65\tchr1\t300\t60\t10M\t=\t320\t40\t" + b10 + "\t" + q10 + "\n" +
           "u\t129\tchr1\t320\t60\t10M\t=\t300\t-40\t" + b10 + "\t" + q10 + "\n" +
           "u\t209\tchr1\t330\t60\t10M\t=\t300\t-40\t" + b10 + "\t" + q10 + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string samPath = tmp_.file("template.sam");
    {
      std::ofstream o(samPath, std::ios::binary);
      o << head << c.records;
    }
    const std::string path = tmp_.file("template.cram");
    testutil::RunResult r = testutil::run("samtools view -C -T '" + kData + "/ref.fa' '" + samPath + "' -o '" + path + "'");
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> want =
        samtext::records(testutil::run("samtools view --no-PG -T '" + kData + "/ref.fa' '" + path + "'").out);
    Decoded got = decodeFile(path, reader_, 0);
    EXPECT_EQ(0, got.failures) << got.err;
    ASSERT_EQ(want.size(), got.sam.size());
    for (size_t i = 0; i < want.size(); i++) {
      std::string md, nm;
      EXPECT_EQ(samtext::withoutMdNm(want[i], &md, &nm), got.sam[i]) << i;
    }
  }
}

TEST_F(CramDecodeFiles, ReferenceMismatchFailsUnlessIgnored) {
  // The reference with one base of chr1 changed.
  std::string fa = testutil::readFile(kData + "/ref.fa");
  size_t at = fa.find('\n', fa.find(">chr1")) + 1001;
  fa[at] = fa[at] == 'A' ? 'C' : 'A';
  std::string bad = tmp_.file("bad.fa");
  {
    std::ofstream o(bad, std::ios::binary);
    o << fa;
  }
  testutil::run("samtools faidx '" + bad + "'");
  std::string path = make("good.cram", "--output-fmt-option version=3.0", kData + "/ref.fa");
  FastaReader badReader(bad);
  Decoded got = decodeFile(path, &badReader, 0);
  EXPECT_GT(got.failures, 0);
  EXPECT_NE(std::string::npos, got.err.find("ERROR: md5sum reference mismatch for ref 0 pos "));
  EXPECT_NE(std::string::npos, got.err.find("CRAM: "));
  EXPECT_NE(std::string::npos, got.err.find("Ref : "));
  Decoded ignored = decodeFile(path, &badReader, 1);
  EXPECT_EQ(0, ignored.failures) << ignored.err;
  EXPECT_EQ(samtext::records(testutil::run("samtools view --no-PG -T '" + kData + "/ref.fa' '" + path + "'").out).size(), ignored.sam.size());
  CramRef::remove(&badReader);
}

}  // namespace
