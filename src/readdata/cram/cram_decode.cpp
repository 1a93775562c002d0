#include "readdata/cram/cram_decode.h"


#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/md5digest.h"

const char kCramSubOrder[5][5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};

namespace {

inline int major(int version) { return version >> 8; }

// ---- Compression header ----------------------------------------------------------------------

// Bounded reader over the bytes of a header block.
struct Cursor {
  const unsigned char* cp;
  const unsigned char* end;
  bool ok = true;

  int32_t i32() {
    int32_t v = 0;
    int n = ok ? itf8_get(reinterpret_cast<const char*>(cp), reinterpret_cast<const char*>(end), &v)
               : 0;
    if (n <= 0) ok = false;
    cp += n;
    return v;
  }
  bool has(int64_t n) {
    if (!ok || n < 0 || end - cp < n) ok = false;
    return ok;
  }
  int byte() { return has(1) ? *cp++ : 0; }
};

struct SeriesKey {
  char name[3];
  int series;
  int kind;
};

// What the decoder asks of each data series' codec.
const SeriesKey kSeries[] = {
    {"RN", DS_RN, CRAM_KIND_BYTE_ARRAY_BLOCK}, {"QS", DS_QS, CRAM_KIND_BYTE}, {"IN", DS_IN, CRAM_KIND_BYTE_ARRAY},
    {"SC", DS_SC, CRAM_KIND_BYTE_ARRAY},       {"BF", DS_BF, CRAM_KIND_INT},  {"CF", DS_CF, CRAM_KIND_INT},
    {"AP", DS_AP, CRAM_KIND_INT},              {"RG", DS_RG, CRAM_KIND_INT},  {"MQ", DS_MQ, CRAM_KIND_INT},
    {"NS", DS_NS, CRAM_KIND_INT},              {"MF", DS_MF, CRAM_KIND_INT},  {"TS", DS_TS, CRAM_KIND_INT},
    {"NP", DS_NP, CRAM_KIND_INT},              {"NF", DS_NF, CRAM_KIND_INT},  {"RL", DS_RL, CRAM_KIND_INT},
    {"FN", DS_FN, CRAM_KIND_INT},              {"FC", DS_FC, CRAM_KIND_BYTE}, {"FP", DS_FP, CRAM_KIND_INT},
    {"DL", DS_DL, CRAM_KIND_INT},              {"BA", DS_BA, CRAM_KIND_BYTE}, {"BS", DS_BS, CRAM_KIND_BYTE},
    {"TL", DS_TL, CRAM_KIND_INT},              {"RI", DS_RI, CRAM_KIND_INT},  {"RS", DS_RS, CRAM_KIND_INT},
    {"PD", DS_PD, CRAM_KIND_INT},              {"HC", DS_HC, CRAM_KIND_INT},  {"BB", DS_BB, CRAM_KIND_BYTE_ARRAY},
    {"QQ", DS_QQ, CRAM_KIND_BYTE_ARRAY},       {"TN", DS_TN, CRAM_KIND_INT},  {"TC", DS_TC, CRAM_KIND_BYTE},
};

const SeriesKey* findSeries(int c1, int c2) {
  for (const SeriesKey& k : kSeries)
    if (k.name[0] == c1 && k.name[1] == c2) return &k;
  return nullptr;
}

void setDefaults(cram_compression_header* h) {
  h->ap_delta = 1;
  for (int r = 0; r < 5; r++) std::memcpy(h->substitution_matrix[r], kCramSubOrder[r], 4);
  h->data_series = 2147483647u;
}

bool pmapPut(cram_compression_header* h, const char* key, int i, const unsigned char* p) {
  int absent = 0;
  int64_t k = sam_header_map_put(h->preservation_map, key, &absent);
  if (k < 0) return false;
  h->preservation_map->vals[k] = cram_pmap_value{i, p};
  return true;
}

// The interned two-letter keys of the preservation map: the map keeps the key pointers.
const char* pmapKey(int c1, int c2) {
  static const char* const kKeys[] = {"AP", "MI", "PI", "RN", "RR", "UI", "SM", "TD"};
  for (const char* k : kKeys)
    if (k[0] == c1 && k[1] == c2) return k;
  return nullptr;
}

bool parsePreservation(cram_fd* fd, Cursor& in, cram_compression_header* h) {
  int32_t size = in.i32();
  const unsigned char* start = in.cp;
  int32_t count = in.i32();
  if (!in.ok || size < 0 || count < 0) return false;
  for (int32_t i = 0; i < count; i++) {
    if (!in.has(2)) return false;
    int c1 = in.cp[0], c2 = in.cp[1];
    in.cp += 2;
    const char* key = pmapKey(c1, c2);
    if (key && (c1 != 'S' && c1 != 'T')) {
      if (!in.has(1)) return false;
      int v = static_cast<signed char>(*in.cp++);
      if (c1 == 'R' && c2 == 'R') {
        fd->no_ref = v == 0;
      } else {
        if (c1 == 'M') h->mapped_qs_included = v;
        if (c1 == 'U') h->unmapped_qs_included = v;
        if (c1 == 'P') h->unmapped_placed = v;
        if (c1 == 'R') h->read_names_included = v;
        if (c1 == 'A') h->ap_delta = v;
      }
      if (!pmapPut(h, key, v, nullptr)) return false;
    } else if (key && c1 == 'S') {
      if (!in.has(5)) return false;
      for (int r = 0; r < 5; r++) {
        int bits = in.cp[r];
        for (int j = 0; j < 4; j++)
          h->substitution_matrix[r][(bits >> (6 - 2 * j)) & 3] = kCramSubOrder[r][j];
      }
      if (!pmapPut(h, key, 0, in.cp)) return false;
      in.cp += 5;
    } else if (key && c1 == 'T') {
      int n = cram_parse_tag_dictionary(in.cp, static_cast<int>(in.end - in.cp), h);
      if (n < 0) return false;
      if (!pmapPut(h, key, 0, in.cp)) return false;
      in.cp += n;
    } else {
      std::fprintf(stderr, "Unrecognised preservation map key %c%c\n", c1, c2);
      if (!in.has(1)) return false;
      in.cp++;
    }
  }
  return in.ok && in.cp - start == size;
}

cram_map* newMap(int key, int encoding, int offset, int size) {
  cram_map* m = static_cast<cram_map*>(std::calloc(1, sizeof(cram_map)));
  if (!m) return nullptr;
  m->key = key;
  m->encoding = encoding;
  m->offset = offset;
  m->size = size;
  return m;
}

bool parseSeriesMap(cram_fd* fd, Cursor& in, const unsigned char* base,
                    cram_compression_header* h) {
  int32_t size = in.i32();
  const unsigned char* start = in.cp;
  int32_t count = in.i32();
  if (!in.ok || size < 0 || count < 0) return false;
  for (int32_t i = 0; i < count; i++) {
    if (!in.has(2)) return false;
    int c1 = in.cp[0], c2 = in.cp[1];
    in.cp += 2;
    int32_t encoding = in.i32();
    int32_t psize = in.i32();
    if (!in.ok || psize < 0 || !in.has(psize)) return false;
    if (encoding == CRAM_E_NULL) continue;
    cram_map* m = newMap(c1 << 8 | c2, encoding, static_cast<int>(in.cp - base), psize);
    if (!m) return false;
    int bucket = cram_map_bucket(c1, c2);
    m->next = h->rec_encoding_map[bucket];
    h->rec_encoding_map[bucket] = m;

    const SeriesKey* k = findSeries(c1, c2);
    if (k) {
      cram_codec* codec = cram_decoder_init(encoding, reinterpret_cast<const char*>(in.cp), psize,
                                            k->kind, fd->version);
      if (!codec) return false;
      // A key given twice keeps its last codec.
      if (h->codecs[k->series]) h->codecs[k->series]->free(h->codecs[k->series]);
      h->codecs[k->series] = codec;
    } else if (!(c1 == 'T' && (c2 == 'M' || c2 == 'V'))) {
      char name[2] = {static_cast<char>(c1), static_cast<char>(c2)};
      std::fprintf(stderr, "Unrecognised key: %.2s\n", name);
    }
    in.cp += psize;
  }
  return in.ok && in.cp - start == size;
}

bool parseTagMap(cram_fd* fd, Cursor& in, const unsigned char* base,
                 cram_compression_header* h) {
  int32_t size = in.i32();
  const unsigned char* start = in.cp;
  int32_t count = in.i32();
  if (!in.ok || size < 0 || count < 0) return false;
  for (int32_t i = 0; i < count; i++) {
    if (!in.has(4)) return false;
    int c1 = in.cp[1], c2 = in.cp[2], type = in.cp[3];
    in.cp += 4;
    int32_t encoding = in.i32();
    int32_t psize = in.i32();
    if (!in.ok || psize < 0 || !in.has(psize)) return false;
    cram_map* m = newMap(c1 << 16 | c2 << 8 | type, encoding, static_cast<int>(in.cp - base), psize);
    if (!m) return false;
    int bucket = cram_map_bucket(c1, c2);
    m->next = h->tag_encoding_map[bucket];
    h->tag_encoding_map[bucket] = m;
    m->codec = cram_decoder_init(encoding, reinterpret_cast<const char*>(in.cp), psize,
                                 CRAM_KIND_BYTE_ARRAY_BLOCK, fd->version);
    if (!m->codec) return false;
    in.cp += psize;
  }
  return in.ok && in.cp - start == size;
}

}  // namespace

cram_compression_header* cram_new_compression_header() {
  cram_compression_header* h =
      static_cast<cram_compression_header*>(std::calloc(1, sizeof(cram_compression_header)));
  if (!h) return nullptr;
  setDefaults(h);
  h->TD_blk = cram_new_block(CRAM_CORE, 0);
  h->TD_hash = static_cast<cram_line_map*>(std::calloc(1, sizeof(cram_line_map)));
  h->TD_keys = string_pool_create(8192);
  if (!h->TD_blk || !h->TD_hash || !h->TD_keys) {
    cram_free_compression_header(h);
    return nullptr;
  }
  return h;
}

void cram_free_compression_header(cram_compression_header* h) {
  if (!h) return;
  std::free(h->landmark);
  if (h->preservation_map) {
    sam_header_map_free(h->preservation_map);
    std::free(h->preservation_map);
  }
  for (int b = 0; b < kCramMapBuckets; b++) {
    for (cram_map* lists : {h->rec_encoding_map[b], h->tag_encoding_map[b]}) {
      for (cram_map* m = lists; m;) {
        cram_map* next = m->next;
        if (m->codec) m->codec->free(m->codec);
        std::free(m);
        m = next;
      }
    }
  }
  for (cram_codec* c : h->codecs)
    if (c) c->free(c);
  std::free(h->TL);
  cram_free_block(h->TD_blk);
  if (h->TD_hash) {
    sam_header_map_free(h->TD_hash);
    std::free(h->TD_hash);
  }
  string_pool_destroy(h->TD_keys);
  std::free(h->uncomp);
  std::free(h);
}

int cram_parse_tag_dictionary(const unsigned char* cp, int len, cram_compression_header* h) {
  Cursor in{cp, cp + (len > 0 ? len : 0)};
  int32_t n = in.i32();
  if (!in.ok || n < 0 || !in.has(n)) return -1;
  // A header holds one dictionary; a second TD replaces the first.
  std::free(h->TL);
  h->TL = nullptr;
  h->nTL = 0;
  cram_free_block(h->TD_blk);
  h->TD_blk = nullptr;
  if (n == 0) return static_cast<int>(in.cp - cp);

  cram_block* b = cram_new_block(CRAM_CORE, 0);
  if (!b || cram_block_append(b, in.cp, static_cast<size_t>(n)) < 0 ||
      (in.cp[n - 1] != 0 && cram_block_append(b, "", 1) < 0)) {
    cram_free_block(b);
    return -1;
  }
  b->uncomp_size = static_cast<int32_t>(b->byte);
  h->TD_blk = b;
  int lines = 0;
  for (size_t i = 0; i < b->byte; i++) lines += b->data[i] == 0;
  h->TL = static_cast<unsigned char**>(std::malloc(sizeof(unsigned char*) * lines));
  if (!h->TL) return -1;
  unsigned char* line = b->data;
  for (size_t i = 0; i < b->byte; i++) {
    if (b->data[i] != 0) continue;
    h->TL[h->nTL++] = line;
    line = b->data + i + 1;
  }
  return static_cast<int>(in.cp - cp) + n;
}

cram_compression_header* cram_parse_compression_header(cram_fd* fd, cram_block* b) {
  if (b->method != CRAM_RAW && cram_uncompress_block(b) < 0) return nullptr;
  cram_compression_header* h =
      static_cast<cram_compression_header*>(std::calloc(1, sizeof(cram_compression_header)));
  if (!h) return nullptr;
  setDefaults(h);
  h->preservation_map = static_cast<cram_pmap*>(std::calloc(1, sizeof(cram_pmap)));
  if (!h->preservation_map) {
    cram_free_compression_header(h);
    return nullptr;
  }
  size_t size = b->uncomp_size > 0 ? static_cast<size_t>(b->uncomp_size) : 0;
  if (size > b->alloc) size = b->alloc;
  Cursor in{b->data, b->data + size};

  bool ok = true;
  if (major(fd->version) == 1) {
    h->ref_seq_id = in.i32();
    h->ref_seq_start = in.i32();
    h->ref_seq_span = in.i32();
    h->num_records = in.i32();
    h->num_landmarks = in.i32();
    // Each landmark takes at least one byte of the block.
    ok = in.ok && h->num_landmarks >= 0 && h->num_landmarks <= in.end - in.cp;
    if (ok && h->num_landmarks > 0) {
      h->landmark = static_cast<int32_t*>(
          std::malloc(sizeof(int32_t) * static_cast<size_t>(h->num_landmarks)));
      ok = h->landmark != nullptr;
      for (int32_t i = 0; ok && i < h->num_landmarks; i++) h->landmark[i] = in.i32();
      ok = ok && in.ok;
    }
  }
  ok = ok && parsePreservation(fd, in, h);
  ok = ok && parseSeriesMap(fd, in, b->data, h);
  ok = ok && parseTagMap(fd, in, b->data, h);
  if (!ok) {
    cram_free_compression_header(h);
    if (fd->err == 0) fd->err = EILSEQ;  // a failure, not the end of the data
    return nullptr;
  }
  return h;
}

cram_codec* cram_tag_codec(const cram_compression_header* h, int c1, int c2, int type) {
  int key = c1 << 16 | c2 << 8 | type;
  for (const cram_map* m = h->tag_encoding_map[cram_map_bucket(c1, c2)]; m; m = m->next)
    if (m->key == key) return m->codec;
  return nullptr;
}

// ---- Slice decoding --------------------------------------------------------------------------

namespace {

// The most read positions a record without bases may have features at, and the room a clip or
// an insertion of such a record is decoded into (its length is known only once decoded): far
// more than reads have, so that a damaged length fails the record instead of taking the memory.
constexpr int64_t kMaxSeqlessRoom = int64_t(1) << 28;
constexpr int64_t kSeqlessStretchRoom = int64_t(1) << 20;

// Warnings printed once per process: bases of a gap, and trailing bases, outside the reference.
bool warnedGap = false;
bool warnedTail = false;

// Decoding state of one slice.
struct SliceDecoder {
  cram_fd* fd;
  cram_compression_header* h;
  cram_slice* s;
  cram_block* core;
  sam_header* sh;

  cram_codec* codec(int series) const { return h->codecs[series]; }

  bool ints(int series, int32_t* out, int n) {
    cram_codec* c = codec(series);
    if (!c || !c->decode) return false;
    int got = n;
    return c->decode(s, c, core, reinterpret_cast<char*>(out), &got) == 0;
  }
  bool int1(int series, int32_t* v) { return ints(series, v, 1); }
  bool byte1(int series, char* v) {
    cram_codec* c = codec(series);
    if (!c || !c->decode) return false;
    int got = 1;
    return c->decode(s, c, core, v, &got) == 0;
  }
  // Bytes of a variable-length series into `out`, which has room for `room` bytes: one byte
  // is asked for, unless the codec carries its own length. *n is the count produced.
  bool bytes(int series, char* out, int64_t room, int* n) {
    cram_codec* c = codec(series);
    if (!c || !c->decode || room < 1) return false;
    bool ownLength = c->codec == CRAM_E_BYTE_ARRAY_LEN || c->codec == CRAM_E_BYTE_ARRAY_STOP;
    *n = ownLength ? static_cast<int>(room > INT32_MAX ? INT32_MAX : room) : 1;
    return c->decode(s, c, core, out, n) == 0 && *n >= 0 && *n <= room;
  }
  bool block(cram_codec* c, cram_block* out) {
    if (!c || !c->decode) return false;
    int got = 1;
    return c->decode(s, c, core, reinterpret_cast<char*>(out), &got) == 0;
  }
};

bool sliceRefHas(const cram_slice* s, int64_t pos0, int64_t n) {
  // Held bases cover the 1-based positions ref_start .. ref_end.
  return s->ref && pos0 + 1 >= s->ref_start && pos0 + n <= s->ref_end;
}
inline char refBase(const cram_slice* s, int64_t pos0) { return s->ref[pos0 + 1 - s->ref_start]; }

int64_t refLength(const sam_header* sh, int32_t id) {
  return sh && id >= 0 && id < sh->nref ? static_cast<int64_t>(sh->ref[id].len) : 0;
}

// Decimal text of `v`; MD tags are built from many small numbers per read, where a formatted
// print would cost more than the rest of the tag.
bool appendNumber(cram_block* b, int64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  return cram_block_append(b, p, static_cast<size_t>(end - p)) == 0;
}

// Whether the aux fields in [p, end) hold tag `name`. Stops at the first field that does not
// lie wholly inside.
bool hasTag(const unsigned char* p, const unsigned char* end, const char* name) {
  auto fixed = [](unsigned char t) -> size_t {
    switch (t) {
      case 'A': case 'c': case 'C': return 1;
      case 's': case 'S': return 2;
      case 'i': case 'I': case 'f': return 4;
      case 'd': return 8;
      default: return 0;
    }
  };
  while (end - p >= 3) {
    if (p[0] == name[0] && p[1] == name[1]) return true;
    size_t n;
    if (p[2] == 'Z' || p[2] == 'H') {
      const void* nul = std::memchr(p + 3, 0, static_cast<size_t>(end - p - 3));
      if (!nul) return false;
      n = static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
    } else if (p[2] == 'B') {
      if (end - p < 8) return false;
      uint32_t count = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 |
                       uint32_t(p[7]) << 24;
      n = 8 + fixed(p[3]) * count;
    } else {
      n = 3 + fixed(p[2]);
      if (n == 3) return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    p += n;
  }
  return false;
}

struct CigarBuilder {
  cram_slice* s;
  uint32_t op = BAM_CMATCH;
  uint32_t len = 0;

  bool room() {
    if (s->ncigar + 2 < s->cigar_alloc) return true;
    uint32_t n = s->cigar_alloc ? s->cigar_alloc * 2 : 1024;
    while (s->ncigar + 2 >= n) n *= 2;
    uint32_t* g = static_cast<uint32_t*>(std::realloc(s->cigar, sizeof(uint32_t) * n));
    if (!g) return false;
    s->cigar = g;
    s->cigar_alloc = n;
    return true;
  }
  void close() {
    if (len) s->cigar[s->ncigar++] = len << 4 | op;
    len = 0;
  }
  void become(uint32_t kind) {
    if (op != kind) {
      close();
      op = kind;
    }
  }
};

}  // namespace

int cram_prepare_slice_blocks(cram_fd*, cram_compression_header* h, cram_slice* s) {
  for (int32_t i = 0; i < s->hdr->num_blocks; i++) {
    cram_block* b = s->block[i];
    if (b->method != CRAM_RAW && cram_uncompress_block(b) < 0) return -1;
    b->idx = 0;
    b->byte = 0;
    b->bit = 7;
  }
  if (h) h->data_series = 2147483647u;
  return 0;
}

int cram_decode_record_features(cram_fd* fd, cram_compression_header* h, cram_slice* s,
                                cram_block* core, cram_record* cr, sam_header* sh, int cf,
                                char* seq, char* qual, int noRegen) {
  SliceDecoder d{fd, h, s, core, sh};

  // A multi-reference slice fetches a window for each record: twice its length at first, grown
  // to whatever the record reaches (a deletion or a skip can take it far past its length), since
  // its span is known only once its features are decoded.
  bool ownRef = false;
  const int64_t contigLength = refLength(sh, cr->ref_id);
  auto fetchWindow = [&](int64_t last) {
    char* bases = cram_fetch_ref(fd, nullptr, cr->ref_id, cr->align_start, static_cast<int>(last));
    // Without them the read's matching bases would come out as '=' and pass for data.
    if (!bases) {
      std::fprintf(stderr, "Unable to fetch reference #%d %d..%lld\n", cr->ref_id, cr->align_start,
                   static_cast<long long>(last));
      return false;
    }
    if (ownRef) cram_release_ref(fd, nullptr, s->ref);
    s->ref = bases;
    s->ref_start = cr->align_start;
    s->ref_end = static_cast<int32_t>(last);
    ownRef = true;
    return true;
  };
  if (!s->ref && !fd->no_ref && cr->ref_id >= 0) {
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(cr->align_start) + 2 * static_cast<int64_t>(cr->length),
                                           contigLength);
    if (cr->align_start >= 1 && last >= cr->align_start && !fetchWindow(last)) return -1;
  }
  // Makes the record's own window hold the 0-based positions [pos0, pos0 + n) that lie within
  // the contig; false when they cannot be fetched. A window held for the whole slice is left as
  // it is.
  auto reach = [&](int64_t pos0, int64_t n) {
    const int64_t last = std::min(pos0 + n, contigLength);
    if (!ownRef || last <= s->ref_end) return true;
    // Doubling keeps a read of many skips from fetching once for each.
    const int64_t held = int64_t(s->ref_end) - s->ref_start + 1;
    return fetchWindow(std::min(std::max(last, int64_t(s->ref_start) + 2 * held), contigLength));
  };
  struct Release {
    cram_fd* fd;
    cram_slice* s;
    const bool& own;
    ~Release() {
      if (!own) return;
      cram_release_ref(fd, nullptr, s->ref);
      s->ref = nullptr;
    }
  } release{fd, s, ownRef};

  cram_block* aux = s->ext[CRAM_EXT_AUX];
  // A record whose own tags carry MD or NM keeps them: a second copy would make the record
  // hold the tag twice.
  // Nor does a record without bases get them: there is nothing to compare with the reference.
  // A read wholly past its contig's end meets no reference base, but its tags are still made
  // (MD:Z:0, NM:i:0) whether or not its slice held any reference.
  const bool pastEnd = !fd->no_ref && cr->ref_id >= 0 && contigLength > 0 && cr->align_start > contigLength;
  bool regen = fd->decode_md && (s->ref || pastEnd) && !(cf & kCramNoSeq);
  const unsigned char* own = aux->data ? aux->data + cr->aux_offset : nullptr;
  bool md = regen && !(noRegen & kCramNoMd) && !(own && hasTag(own, own + cr->aux_size, "MD"));
  bool addNm = regen && !(noRegen & kCramNoNm) && !(own && hasTag(own, own + cr->aux_size, "NM"));
  // Missing qualities stay missing (0xFF), as BAM marks them, rather than a made-up value.
  if (!(cf & 1)) std::memset(qual, 0xFF, static_cast<size_t>(cr->length));
  size_t mdStart = aux->byte;
  if (md && cram_block_append(aux, "MDZ", 3) < 0) return -1;
  int64_t matches = 0, edits = 0;
  int64_t reflen = refLength(sh, cr->ref_id);

  int32_t nf = 0;
  if (!d.int1(DS_FN, &nf) || nf < 0) return -1;
  int64_t r = static_cast<int64_t>(cr->align_start) - 1;  // 0-based reference position
  int64_t p = 1;                                          // 1-based read position
  int64_t prev = 0;
  CigarBuilder cig{s};
  cr->cigar_index = static_cast<int32_t>(s->ncigar);
  const int64_t length = cr->length;

  // A record stored without bases (SEQ "*") shows none, but its features still make its CIGAR
  // and its span. Picard stores such a read with no length at all, one substitution for each
  // aligned base and its clips and insertions at their full lengths, so its features lie past
  // its stored length. What they give is decoded into room grown behind the record (the slice's
  // newest, at the end of its base blocks), never read, and given back when the record is done.
  const bool seqless = (cf & kCramNoSeq) != 0;
  int64_t room = length;
  cram_block* seqb = s->ext[CRAM_EXT_SEQ];
  cram_block* qualb = s->ext[CRAM_EXT_QUAL];
  // Whether read positions 1..last have room, growing it for a record without bases.
  auto fits = [&](int64_t last) {
    if (last <= room) return true;
    if (!seqless || last > kMaxSeqlessRoom || seqb->byte != size_t(cr->seq_offset) + size_t(room) ||
        qualb->byte != size_t(cr->qual_offset) + size_t(room))
      return false;
    const int64_t grown = std::min(std::max({last, 2 * room, int64_t(256)}), kMaxSeqlessRoom);
    const size_t more = static_cast<size_t>(grown - room);
    if (cram_block_reserve(seqb, more) < 0 || cram_block_reserve(qualb, more) < 0) return false;
    seq = reinterpret_cast<char*>(seqb->data) + cr->seq_offset;
    qual = reinterpret_cast<char*>(qualb->data) + cr->qual_offset;
    seqb->byte += more;
    qualb->byte += more;
    room = grown;
    return true;
  };

  // The bases of a run of n matches from r that lie within the contig: MD counts no base past
  // its end.
  auto inContig = [&](int64_t n) { return std::max<int64_t>(0, std::min<int64_t>(n, reflen - r)); };
  // Copies n reference bases from r to the read at p, when they lie within the reference.
  auto copyRef = [&](int64_t n, bool& warned) {
    if (n <= 0) return true;
    if (!reach(r, n) || !fits(p - 1 + n)) return false;
    if (s->ref && cr->ref_id >= 0 && r + n <= reflen && sliceRefHas(s, r, n)) {
      std::memcpy(seq + p - 1, s->ref + (r + 1 - s->ref_start), static_cast<size_t>(n));
    } else if (!warned) {
      warned = true;
      std::fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
    }
    return true;
  };

  for (int32_t i = 0; i < nf; i++) {
    if (!cig.room()) return -1;
    char code = 0;
    int32_t fp = 0;
    if (!d.byte1(DS_FC, &code) || !d.int1(DS_FP, &fp)) return -1;
    int64_t f = prev + fp;
    prev = f;
    if (f < 1 || (f > length + 1 && !seqless)) return -1;
    if (f > p) {
      if (!copyRef(f - p, warnedGap)) return -1;
      cig.become(BAM_CMATCH);
      cig.len += static_cast<uint32_t>(f - p);
      matches += inContig(f - p);
      r += f - p;
      p = f;
    }
    // Features before the read position (overlapping ones) would write behind p; only their
    // position must lie within the read. `left` counts the read's bases from f on; a record
    // without bases has room grown for one at least, or for a stretch of them.
    if (seqless && f > room && !fits(f)) return -1;
    int64_t left = room - f + 1;
    if (seqless && (code == 'I' || code == 'S' || code == 'b' || code == 'q')) {
      if (!fits(std::min(f - 1 + kSeqlessStretchRoom, kMaxSeqlessRoom))) return -1;
      left = room - f + 1;
    }
    switch (code) {
      case 'B': {
        if (left < 1 || !reach(r, 1)) return -1;
        cig.become(BAM_CMATCH);
        if (!d.byte1(DS_BA, seq + f - 1) || !d.byte1(DS_QS, qual + f - 1)) return -1;
        // A base stored whole differs from the reference (an ambiguity code, or a base
        // against a reference ambiguity code): it is a mismatch like a substitution.
        if (r < reflen && cr->ref_id >= 0 && sliceRefHas(s, r, 1) && refBase(s, r) != seq[f - 1]) {
          char rb = refBase(s, r);
          if (md && (!appendNumber(aux, matches) || cram_block_append(aux, &rb, 1) < 0)) return -1;
          matches = 0;
          edits++;
        } else {
          matches += inContig(1);
        }
        cig.len++;
        p++;
        r++;
        break;
      }
      case 'X': {
        if (left < 1 || !reach(r, 1)) return -1;
        cig.become(BAM_CMATCH);
        char bs = 0;
        if (!d.byte1(DS_BS, &bs)) return -1;
        if (r >= reflen || cr->ref_id < 0 || !sliceRefHas(s, r, 1)) {
          seq[f - 1] = 'N';
        } else {
          char rb = refBase(s, r);
          seq[f - 1] = h->substitution_matrix[fd->L1[static_cast<unsigned char>(rb)]][bs & 3];
          if (md && (!appendNumber(aux, matches) || cram_block_append(aux, &rb, 1) < 0))
            return -1;
          matches = 0;
        }
        edits++;
        cig.len++;
        p++;
        r++;
        break;
      }
      case 'D': {
        int32_t dl = 0;
        if (!d.int1(DS_DL, &dl) || dl < 0) return -1;
        cig.become(BAM_CDEL);
        // As for matches, MD and NM count no deleted base past the contig's end.
        const int64_t deleted = inContig(dl);
        if (md) {
          if (!reach(r, deleted)) return -1;
          if (!appendNumber(aux, matches) || cram_block_append(aux, "^", 1) < 0) return -1;
          for (int64_t k = 0; k < deleted; k++) {
            char rb = sliceRefHas(s, r + k, 1) ? refBase(s, r + k) : 'N';
            if (cram_block_append(aux, &rb, 1) < 0) return -1;
          }
          matches = 0;
        }
        cig.len += static_cast<uint32_t>(dl);
        r += dl;
        edits += deleted;
        break;
      }
      case 'I':
      case 'S': {
        cram_codec* c = d.codec(code == 'S' && major(fd->version) != 1 ? DS_SC : DS_IN);
        int n = 1;
        if (code == 'S' && !c) {
          if (left < 1) return -1;
          seq[f - 1] = 'N';
        } else {
          if (!d.bytes(code == 'S' && major(fd->version) != 1 ? DS_SC : DS_IN, seq + f - 1, left,
                       &n))
            return -1;
        }
        if (code == 'I') {
          cig.become(BAM_CINS);
          cig.len += static_cast<uint32_t>(n);
        } else {
          cig.close();
          s->cigar[s->ncigar++] = static_cast<uint32_t>(n) << 4 | BAM_CSOFT_CLIP;
          cig.op = BAM_CMATCH;
        }
        p += n;
        edits += code == 'I' ? n : 0;
        break;
      }
      case 'i': {
        if (left < 1) return -1;
        cig.become(BAM_CINS);
        if (!d.byte1(DS_BA, seq + f - 1)) return -1;
        cig.len++;
        p++;
        edits++;
        break;
      }
      case 'H':
      case 'P':
      case 'N': {
        int series = code == 'H' ? DS_HC : code == 'P' ? DS_PD : DS_RS;
        int32_t n = 0;
        if (!d.int1(series, &n) || n < 0) return -1;
        cig.become(code == 'H' ? BAM_CHARD_CLIP : code == 'P' ? BAM_CPAD : BAM_CREF_SKIP);
        cig.len += static_cast<uint32_t>(n);
        if (code == 'N') r += n;
        break;
      }
      case 'b':
      case 'q': {
        cig.become(BAM_CMATCH);
        int n = 1;
        if (!d.bytes(code == 'b' ? DS_BB : DS_QQ, (code == 'b' ? seq : qual) + f - 1, left, &n))
          return -1;
        cig.len += static_cast<uint32_t>(n);
        p += n;
        r += n;
        break;
      }
      case 'Q': {
        if (left < 1 || !d.byte1(DS_QS, qual + f - 1)) return -1;
        break;
      }
      default:
        return -1;
    }
  }

  if (length >= p) {
    int64_t n = length - p + 1;
    if (!copyRef(n, warnedTail)) return -1;
    matches += inContig(n);
    r += n;
    cig.become(BAM_CMATCH);
    cig.len += static_cast<uint32_t>(n);
    p = length + 1;
  }
  if (md && !appendNumber(aux, matches)) return -1;
  if (!cig.room()) return -1;
  cig.close();
  cr->cigar_count = static_cast<int32_t>(s->ncigar) - cr->cigar_index;
  cr->align_end = static_cast<int32_t>(r);
  if (!d.int1(DS_MQ, &cr->mapping_quality)) return -1;
  if (cf & 1) {
    int n = cr->length;
    cram_codec* c = d.codec(DS_QS);
    if (!c || !c->decode || c->decode(s, c, core, qual, &n) != 0) return -1;
  }
  // The next record's bases follow this one's stored length.
  seqb->byte -= static_cast<size_t>(room - length);
  qualb->byte -= static_cast<size_t>(room - length);
  if (md) {
    if (cram_block_append(aux, "", 1) < 0) return -1;
    cr->aux_size += static_cast<int32_t>(aux->byte - mdStart);
  }
  if (addNm) {
    unsigned char nm[7] = {'N', 'M', 'I'};
    uint32_t e = static_cast<uint32_t>(edits);
    for (int k = 0; k < 4; k++) nm[3 + k] = static_cast<unsigned char>(e >> (8 * k));
    if (cram_block_append(aux, nm, 7) < 0) return -1;
    cr->aux_size += 7;
  }
  return 0;
}

namespace {

// When the tag just decoded at `at` of `aux` is an integer "cF", takes its bits into `noRegen`
// and drops it from the block.
bool takeRegenTag(cram_block* aux, size_t at, int* noRegen) {
  const unsigned char* t = aux->data + at;
  if (aux->byte < at + 4 || t[0] != 'c' || t[1] != 'F') return false;
  size_t n = 0;
  switch (t[2]) {
    case 'c': case 'C': n = 1; break;
    case 's': case 'S': n = 2; break;
    case 'i': case 'I': n = 4; break;
    default: return false;
  }
  if (aux->byte - at - 3 != n) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < n; k++) v |= static_cast<uint32_t>(t[3 + k]) << (8 * k);
  *noRegen |= static_cast<int>(v & (kCramNoMd | kCramNoNm));
  aux->byte = at;
  return true;
}

cram_block* blockById(cram_slice* s, int32_t id) {
  if (s->block_by_id) return id >= 0 && id < 1024 ? s->block_by_id[id] : nullptr;
  for (int32_t i = 0; i < s->hdr->num_blocks; i++)
    if (s->block[i]->content_type == CRAM_EXTERNAL && s->block[i]->content_id == id)
      return s->block[i];
  return nullptr;
}

void hex(const unsigned char* md5, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    out[2 * i] = kDigits[md5[i] >> 4];
    out[2 * i + 1] = kDigits[md5[i] & 15];
  }
  out[32] = 0;
}

// Whether a slice that spans no reference base passes its MD5 check: unchecked, unset, or the
// digest of no bytes.
bool emptySpanMd5Matches(const cram_fd* fd, const cram_slice_header* hd) {
  static const unsigned char kZero[16] = {0};
  static const unsigned char kEmpty[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                           0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  return major(fd->version) == 1 || fd->ignore_md5 || std::memcmp(hd->md5, kZero, 16) == 0 ||
         std::memcmp(hd->md5, kEmpty, 16) == 0;
}

// Holds and checks the reference bases of a mapped slice of the container at byte
// `containerOffset`. 0, or -1 when the slice must fail.
int sliceReference(cram_fd* fd, cram_slice* s, sam_header* sh, int64_t containerOffset, bool* fetched) {
  const cram_slice_header* hd = s->hdr;
  *fetched = false;
  s->ref = nullptr;
  if (hd->ref_seq_id < 0) return 0;
  int64_t start = hd->ref_seq_start, last = start + int64_t(hd->ref_seq_span) - 1;
  if (hd->ref_base_id >= 0) {
    cram_block* b = blockById(s, hd->ref_base_id);
    if (!b || (b->method != CRAM_RAW && cram_uncompress_block(b) < 0)) return -1;
    if (b->uncomp_size > 0) {
      s->ref = reinterpret_cast<char*>(b->data);
      s->ref_start = static_cast<int32_t>(start);
      // Only the bases the block really holds are held.
      int64_t held = start + b->uncomp_size - 1;
      s->ref_end = static_cast<int32_t>(held < last ? held : last);
    }
  } else if (!fd->no_ref) {
    if (start < 1) {
      std::fprintf(stderr, "Slice starts before base 1.\n");
      start = 1;
    }
    int64_t len = refLength(sh, hd->ref_seq_id);
    // Other writers put reads that lie wholly past their contig's end in a slice of that contig
    // that spans no reference base: there is nothing to fetch, and its MD5 (if any) is that
    // of no bases at all.
    if (start > len && len > 0) return emptySpanMd5Matches(fd, hd) ? 0 : -1;
    if (last > len) last = len;
    if (last >= start) {
      s->ref = cram_fetch_ref(fd, nullptr, hd->ref_seq_id, static_cast<int>(start),
                              static_cast<int>(last));
      if (s->ref) {
        *fetched = true;
        s->ref_start = static_cast<int32_t>(start);
        s->ref_end = static_cast<int32_t>(last);
      }
    }
  }
  if (!s->ref && !fd->no_ref) {
    std::fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", hd->ref_seq_id,
                 hd->ref_seq_start, hd->ref_seq_start + hd->ref_seq_span - 1);
    return -1;
  }

  static const unsigned char kZero[16] = {0};
  if (major(fd->version) == 1 || fd->ignore_md5 || std::memcmp(hd->md5, kZero, 16) == 0) return 0;
  if (!s->ref) {
    // No bases to check (an embedded reference without any, or reading without a reference):
    // the reader's error says so rather than calling the file damaged.
    std::snprintf(fd->cause, sizeof fd->cause,
                  "slice of reference #%d at %d..%d holds no reference bases to check its MD5 against",
                  hd->ref_seq_id, hd->ref_seq_start, hd->ref_seq_start + hd->ref_seq_span - 1);
    return -1;
  }
  unsigned char digest[16];
  if (!cram_slice_span_md5(hd, s->ref, s->ref_start, s->ref_end, digest, !fd->quiet)) return -1;
  if (std::memcmp(digest, hd->md5, 16) == 0) return 0;
  char want[33], got[33];
  hex(hd->md5, want);
  hex(digest, got);
  std::fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n",
               hd->ref_seq_id, s->ref_start, s->ref_end);
  std::fprintf(stderr, "CRAM: %s\n", want);
  std::fprintf(stderr, "Ref : %s\n", got);
  std::snprintf(fd->cause, sizeof fd->cause, "%s", cram_slice_md5_mismatch(fd, hd, containerOffset, digest).c_str());
  return -1;
}

constexpr int kBatch = 256;

// One batched integer series.
struct Batch {
  explicit Batch(int ds) : series(ds) {}
  int series;
  bool on = false;
  int32_t v[kBatch];
};

int decodeRecords(SliceDecoder& d, int32_t unknownRg) {
  cram_fd* fd = d.fd;
  cram_slice* s = d.s;
  cram_compression_header* h = d.h;
  const int32_t n = s->hdr->num_records;
  const bool v1 = major(fd->version) == 1;
  Batch batch[6] = {Batch(DS_BF), Batch(DS_CF), Batch(DS_RI), Batch(DS_RL), Batch(DS_AP), Batch(DS_RG)};
  for (Batch& b : batch) {
    cram_codec* c = d.codec(b.series);
    b.on = c && c->decode == cram_external_decode_int;
  }
  // Records carry their reference id only in a slice of several references. Writers that
  // declare every data series in the compression header (Picard) also declare it for
  // containers of one reference, whose slices then hold no such values.
  if (!v1 && s->hdr->ref_seq_id != -2) batch[2].on = false;
  auto value = [&](int which, int i, int32_t* v) {
    Batch& b = batch[which];
    if (b.on) {
      *v = b.v[i % kBatch];
      return true;
    }
    return d.int1(b.series, v);
  };
  cram_block* names = s->ext[CRAM_EXT_NAME];
  cram_block* aux = s->ext[CRAM_EXT_AUX];
  cram_block* seqb = s->ext[CRAM_EXT_SEQ];
  cram_block* qualb = s->ext[CRAM_EXT_QUAL];

  for (int32_t i = 0; i < n; i++) {
    cram_record* cr = &s->crecs[i];
    std::memset(cr, 0, sizeof *cr);
    if (i % kBatch == 0) {
      int m = n - i < kBatch ? n - i : kBatch;
      for (Batch& b : batch)
        if (b.on && !d.ints(b.series, b.v, m)) return -1;
    }
    int32_t bf = 0, cf = 0;
    if (!value(0, i, &bf) || static_cast<uint32_t>(bf) > 4095) return -1;
    cr->flags = static_cast<int32_t>(fd->bam_flag_swap[bf]);
    if (!value(1, i, &cf)) return -1;
    if (v1) {
      char c = 0;
      if (!d.byte1(DS_CF, &c)) return -1;
      cf = static_cast<unsigned char>(c);
    }
    cr->cram_flags = cf;
    int32_t ri = s->hdr->ref_seq_id;
    if (batch[2].on || (!v1 && s->hdr->ref_seq_id == -2)) {
      if (!value(2, i, &ri)) return -1;
    }
    cr->ref_id = !v1 && s->hdr->ref_seq_id == -2 ? ri : s->hdr->ref_seq_id;
    if (!value(3, i, &cr->length) || cr->length < 0) return -1;
    int32_t ap = 0;
    if (!value(4, i, &ap)) return -1;
    cr->align_start = h->ap_delta ? static_cast<int32_t>(int64_t(ap) + s->last_apos) : ap;
    s->last_apos = cr->align_start;
    if (!value(5, i, &cr->read_group)) return -1;
    if (cr->read_group == unknownRg) cr->read_group = -1;

    auto readName = [&]() {
      cr->name_offset = static_cast<int32_t>(names->byte);
      if (!d.block(d.codec(DS_RN), names)) return false;
      cr->name_length = static_cast<int32_t>(names->byte - static_cast<size_t>(cr->name_offset));
      return true;
    };
    cr->name_length = 0;
    if (h->read_names_included && !readName()) return -1;

    cr->mate_pos = 0;
    cr->mate_line = -1;
    cr->mate_ref_id = -1;
    if (cf & 2) {
      if (v1) {
        char c = 0;
        if (!d.byte1(DS_MF, &c)) return -1;
        cr->mate_flags = static_cast<unsigned char>(c);
      } else if (!d.int1(DS_MF, &cr->mate_flags)) {
        return -1;
      }
      if (!h->read_names_included && !readName()) return -1;
      if (!d.int1(DS_NS, &cr->mate_ref_id) || !d.int1(DS_NP, &cr->mate_pos) ||
          !d.int1(DS_TS, &cr->template_length))
        return -1;
    } else if (cf & 4) {
      int32_t nf = 0;
      if (!d.int1(DS_NF, &nf)) return -1;
      cr->mate_line = static_cast<int32_t>(int64_t(i) + 1 + nf);
      cr->template_length = INT32_MIN;
    } else {
      cr->mate_flags = 0;
      cr->template_length = INT32_MIN;
    }

    cr->aux_offset = static_cast<int32_t>(aux->byte);
    cr->aux_size = 0;
    int noRegen = 0;
    if (v1) {
      char tc = 0;
      if (!d.byte1(DS_TC, &tc)) return -1;
      cr->tag_count = static_cast<unsigned char>(tc);
      for (int t = 0; t < cr->tag_count; t++) {
        int32_t tn = 0;
        if (!d.int1(DS_TN, &tn)) return -1;
        unsigned char key[3] = {static_cast<unsigned char>(tn >> 16),
                                static_cast<unsigned char>(tn >> 8), static_cast<unsigned char>(tn)};
        cram_codec* c = cram_tag_codec(h, key[0], key[1], key[2]);
        size_t before = aux->byte;
        if (!c || cram_block_append(aux, key, 3) < 0 || !d.block(c, aux)) return -1;
        if (takeRegenTag(aux, before, &noRegen)) continue;
        cr->aux_size += static_cast<int32_t>(aux->byte - before);
      }
    } else {
      int32_t tl = 0;
      if (!d.int1(DS_TL, &tl) || tl < 0 || tl >= h->nTL) return -1;
      const unsigned char* line = h->TL[tl];
      size_t len = std::strlen(reinterpret_cast<const char*>(line));
      cr->tag_count = static_cast<int32_t>(len / 3);
      for (size_t t = 0; t + 3 <= len; t += 3) {
        cram_codec* c = cram_tag_codec(h, line[t], line[t + 1], line[t + 2]);
        size_t before = aux->byte;
        if (!c || cram_block_append(aux, line + t, 3) < 0 || !d.block(c, aux)) return -1;
        if (takeRegenTag(aux, before, &noRegen)) continue;
        cr->aux_size += static_cast<int32_t>(aux->byte - before);
      }
    }

    size_t len = static_cast<size_t>(cr->length);
    if (cram_block_reserve(seqb, len) < 0 || cram_block_reserve(qualb, len) < 0) return -1;
    cr->seq_offset = static_cast<int32_t>(seqb->byte);
    cr->qual_offset = static_cast<int32_t>(qualb->byte);
    char* seq = reinterpret_cast<char*>(seqb->data + seqb->byte);
    char* qual = reinterpret_cast<char*>(qualb->data + qualb->byte);
    seqb->byte += len;
    qualb->byte += len;
    // Bases that no feature or reference gives: '=' without a reference, else 'N'.
    std::memset(seq, s->ref ? 'N' : '=', len);
    std::memset(qual, 0xFF, len);

    if (cr->flags & 4) {
      cr->cigar_index = 0;
      cr->cigar_count = 0;
      cr->align_end = cr->align_start;
      cr->mapping_quality = 0;
      if (len) {
        int m = cr->length;
        cram_codec* c = d.codec(DS_BA);
        if (!c || !c->decode || c->decode(s, c, d.core, seq, &m) != 0) return -1;
        if (cf & 1) {
          m = cr->length;
          c = d.codec(DS_QS);
          if (!c || !c->decode || c->decode(s, c, d.core, qual, &m) != 0) return -1;
        }
      }
    } else if (cr->ref_id < 0 && !fd->no_ref) {
      // A mapped read needs the reference it was aligned to: decoded without one, its bases
      // would come out as '=' and pass for data.
      std::snprintf(fd->cause, sizeof fd->cause,
                    "read%s%.*s is mapped (flag %d) but names no reference, in a slice that says %s: the file is damaged",
                    cr->name_length ? " " : "", cr->name_length,
                    cr->name_length ? reinterpret_cast<const char*>(names->data) + cr->name_offset : "",
                    cr->flags, s->hdr->ref_seq_id == -2 ? "several references" : "no reference");
      return -1;
    } else if (cram_decode_record_features(fd, h, s, d.core, cr, d.sh, cf, seq, qual, noRegen) != 0) {
      return -1;
    }
  }
  return 0;
}

// The template lengths of the linked records that start at record `first`: the links run
// forward through the slice, and the last record is linked back to the first so that every
// record's mate is the next one round the ring. The template spans from the leftmost start to
// the rightmost end of all its records, whatever the strands. A record at the leftmost start
// gets the positive length when it is alone there; when several start there, those marked as
// the first segment get it. Every other record gets the negative length; records on
// different references give 0.
void resolveTemplate(cram_slice* s, int32_t first) {
  const int32_t n = s->hdr->num_records;
  int64_t left = s->crecs[first].align_start, right = s->crecs[first].align_end;
  int leftCount = 0;
  bool oneRef = true;
  int32_t last = first;
  for (int32_t k = first;;) {
    const cram_record& r = s->crecs[k];
    if (r.align_start < left) {
      left = r.align_start;
      leftCount = 0;
    }
    if (r.align_start == left) ++leftCount;
    right = std::max<int64_t>(right, r.align_end);
    if (r.ref_id != s->crecs[first].ref_id) oneRef = false;
    last = k;
    // A link that does not lead forward inside the slice ends the ring here.
    if (r.mate_line <= k || r.mate_line >= n) break;
    k = r.mate_line;
  }
  if (s->crecs[last].mate_line < 0) s->crecs[last].mate_line = first;
  const int64_t span = oneRef ? right - left + 1 : 0;
  const int32_t t = static_cast<int32_t>(std::min<int64_t>(span, INT32_MAX));
  for (int32_t k = first;;) {
    cram_record& r = s->crecs[k];
    const bool positive = r.align_start == left && (leftCount == 1 || (r.flags & 0x40));
    r.template_length = positive ? t : -t;
    if (k == last) break;
    k = r.mate_line;
  }
}

void resolveMates(cram_slice* s) {
  const int32_t n = s->hdr->num_records;
  for (int32_t i = 0; i < n; i++) {
    cram_record* cr = &s->crecs[i];
    if (cr->mate_line < 0) {
      if (cr->mate_flags & 1) cr->flags |= 0x20 | 0x1;
      if (cr->mate_flags & 2) cr->flags |= 0x8;
      if (!(cr->flags & 0x1)) cr->mate_ref_id = -1;
    } else if (cr->mate_line >= n) {
      std::fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", cr->mate_line, n - 1);
    } else {
      cram_record* m = &s->crecs[cr->mate_line];
      if (cr->template_length == INT32_MIN) resolveTemplate(s, i);
      cr->mate_pos = m->align_start;
      cr->mate_ref_id = m->ref_id;
      cr->flags |= 0x1;
      if (m->flags & 0x4) {
        cr->template_length = 0;
        cr->flags |= 0x1 | 0x8;
      }
      if (cr->flags & 0x4) cr->template_length = 0;
      if (m->flags & 0x10) cr->flags |= 0x20;
    }
    if (cr->template_length == INT32_MIN) cr->template_length = 0;
  }
}

}  // namespace

namespace {

int decodeSlice(cram_fd* fd, cram_container* c, cram_slice* s, sam_header* sh) {
  cram_compression_header* h = c ? c->comp_hdr : nullptr;
  if (!h || !s || !s->hdr || !s->block || s->hdr->num_blocks < 1) return -1;
  if (cram_prepare_slice_blocks(fd, h, s) != 0) return -1;
  for (int i = 0; i < kCramSliceBaseBlocks; i++)
    if (!s->ext[i]) return -1;  // the slice reader makes the six base blocks

  int32_t unknownRg = -1;
  if (sh && sh->nrg > 0 && sh->rg[sh->nrg - 1].name &&
      std::strcmp(sh->rg[sh->nrg - 1].name, "UNKNOWN") == 0)
    unknownRg = sh->nrg - 1;

  cram_block* core = s->block[0];
  if (core->content_type != CRAM_CORE) return -1;
  core->byte = 0;
  core->bit = 7;

  const int32_t n = s->hdr->num_records;
  std::free(s->crecs);
  s->crecs = static_cast<cram_record*>(std::calloc(n > 0 ? n : 1, sizeof(cram_record)));
  if (!s->crecs) return -1;
  s->curr_rec = 0;
  s->ncigar = 0;
  s->last_apos = s->hdr->ref_seq_start;
  cram_presize_slice(fd, s);

  bool fetched = false;
  if (sliceReference(fd, s, sh, c->file_offset, &fetched) != 0) {
    if (fetched) cram_release_ref(fd, nullptr, s->ref);
    s->ref = nullptr;
    return -1;
  }
  struct Release {
    cram_fd* fd;
    cram_slice* s;
    bool fetched;
    ~Release() {
      if (fetched) cram_release_ref(fd, nullptr, s->ref);
      s->ref = nullptr;
    }
  } release{fd, s, fetched};

  SliceDecoder d{fd, h, s, core, sh};
  if (decodeRecords(d, unknownRg) != 0) return -1;
  resolveMates(s);
  cram_add_slice_totals(fd, s);
  return 0;
}

}  // namespace

bool cram_slice_span_md5(const cram_slice_header* hd, const char* bases, int64_t start, int64_t end,
                         unsigned char digest[16], bool loud) {
  int64_t offset = hd->ref_seq_start - start;
  if (offset < 0) {
    if (loud) std::fprintf(stderr, "Slice starts before base 1.\n");
    offset = 0;
  }
  const int64_t held = end - start + 1;
  int64_t len = hd->ref_seq_span;
  if (len > held) {
    if (loud) std::fprintf(stderr, "Slice ends beyond reference end.\n");
    len = held;
  }
  if (offset + len > held) len = held - offset;
  if (len < 0) len = 0;
  Md5::of(bases + offset, static_cast<size_t>(len), digest);
  return true;
}

std::string cram_slice_md5_mismatch(const cram_fd* fd, const cram_slice_header* hd, int64_t containerOffset,
                                    const unsigned char digest[16]) {
  char want[33], got[33];
  hex(hd->md5, want);
  hex(digest, got);
  const sam_header* sh = fd->header;
  const int32_t id = hd->ref_seq_id;
  const std::string name = sh && id >= 0 && id < sh->nref && sh->ref[id].name ? sh->ref[id].name : "reference #" + std::to_string(id);
  return "the slice of " + name + ":" + std::to_string(hd->ref_seq_start) + "-" +
         std::to_string(int64_t(hd->ref_seq_start) + hd->ref_seq_span - 1) + " in the container at byte " +
         std::to_string(containerOffset) + " was written against reference bases of MD5 " + want +
         ", where those of the reference given have MD5 " + got;
}

int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s, sam_header* sh) {
  int rc = decodeSlice(fd, c, s, sh);
  // A reader that stops on a slice that did not decode must not look like one at the end of
  // the file.
  if (rc != 0 && fd->err == 0) fd->err = EILSEQ;
  return rc;
}
