#include "readdata/cram/cram_encode.h"


#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/sam_header.h"
#include "readdata/cramrefcache.h"
#include "readdata/crc32dispatch.h"
#include "readdata/md5digest.h"

namespace {

inline int major(int version) { return version >> 8; }

inline cram_stats* stat_of(cram_container* c, int series) {
  return c->stats[series - kCramFirstStatSeries];
}
inline void stat_add(cram_container* c, int series, int32_t v) {
  cram_stats_add(stat_of(c, series), v);
}
inline void stat_del(cram_container* c, int series, int32_t v) {
  cram_stats_del(stat_of(c, series), v);
}

const char kSeqChars[] = "=ACMGRSVTWYHKDBN";

// The two bases of each packed BAM sequence byte, as characters.
struct SeqPairs {
  char pair[256][2];
  SeqPairs() {
    for (int v = 0; v < 256; v++) {
      pair[v][0] = kSeqChars[v >> 4];
      pair[v][1] = kSeqChars[v & 15];
    }
  }
};
const SeqPairs kSeqPairs;

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The value of an integer tag of BAM type `type`; false for other types.
bool aux_integer(uint8_t type, const uint8_t* val, int64_t* out) {
  switch (type) {
    case 'c': *out = static_cast<int8_t>(val[0]); return true;
    case 'C': *out = val[0]; return true;
    case 's': { int16_t v; std::memcpy(&v, val, 2); *out = v; return true; }
    case 'S': { uint16_t v; std::memcpy(&v, val, 2); *out = v; return true; }
    case 'i': { int32_t v; std::memcpy(&v, val, 4); *out = v; return true; }
    case 'I': { uint32_t v; std::memcpy(&v, val, 4); *out = v; return true; }
    default: return false;
  }
}

// The tag blocks: content ids 2 to 9 live in the slice's ext slots from CRAM_EXT_AUX_TAG on.
cram_block* tag_block(cram_slice* s, int id) {
  cram_block*& b = s->ext[CRAM_EXT_AUX_TAG + id - 2];
  if (!b) b = cram_new_block(CRAM_EXTERNAL, id);
  return b;
}

// The tag block of a string or array tag kept apart from the main aux block; 0 for none.
int tag_block_id(char c1, char c2, char type) {
  auto is = [&](const char* name) { return c1 == name[0] && c2 == name[1]; };
  if (type == 'Z') {
    if (is("OQ")) return 2;
    if (is("BQ")) return 3;
    if (is("BD")) return 4;
    if (is("BI")) return 5;
    if (is("Q2") || is("U2") || is("QT") || is("CQ")) return 7;
    if (is("R2") || is("E2") || is("CS") || is("BC") || is("RT")) return 8;
  }
  if (type == 'B' && (is("FZ") || is("ZM"))) return 6;
  return 0;
}

// Bytes of one element of a B array sub-type; 0 for an unknown sub-type.
int array_elem_size(uint8_t sub) {
  switch (sub) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

int fixed_size(uint8_t type) {
  switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

int add_feature(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, int32_t code,
                int32_t v1, int32_t v2) {
  cram_feature f{pos, code, v1, v2};
  return cram_add_feature(c, s, r, &f);
}

// Appends a run of n bases and its 0 terminator; without bases (a record stored without them)
// the run is n × 'N'.
int append_run(cram_block* b, const char* bases, int32_t n) {
  if (cram_block_reserve(b, size_t(n) + 1) < 0) return -1;
  if (bases) std::memcpy(b->data + b->byte, bases, size_t(n));
  else std::memset(b->data + b->byte, 'N', size_t(n));
  b->data[b->byte + size_t(n)] = 0;
  b->byte += size_t(n) + 1;
  return 0;
}

// Appends n × 'N' (n <= 0: nothing), the bases a carried reference holds past its contig's end.
int append_unknown_bases(cram_block* b, int64_t n) {
  if (n <= 0) return 0;
  if (cram_block_reserve(b, size_t(n)) < 0) return -1;
  std::memset(b->data + b->byte, 'N', size_t(n));
  b->byte += size_t(n);
  return 0;
}

// The MD5 of `n` reference bases followed by `unknown` × 'N'; false when it cannot be made.
bool slice_ref_digest(const char* bases, int64_t n, int64_t unknown, unsigned char md5[16]) {
  Md5 digest;
  if (n > 0) digest.update(bases, size_t(n));
  char run[4096];
  if (unknown > 0) std::memset(run, 'N', sizeof run);
  for (int64_t left = unknown; left > 0; left -= int64_t(sizeof run)) {
    digest.update(run, size_t(std::min<int64_t>(left, int64_t(sizeof run))));
  }
  digest.finish(md5);
  return true;
}

// The substitution code of read base b against reference base r; a reference base outside
// ACGTN takes the N row.
inline int sub_code(const cram_fd* fd, unsigned char r, unsigned char b) {
  if (fd->L2[r] == 5) r = 'N';
  return fd->cram_sub_matrix[r & 31][b & 31];
}

// The CG tag's type pointer ('B', then the subtype 'I', the count, the operations) when the
// record's CIGAR is the placeholder of a longer one: a soft clip of all its bases followed by a
// skip. Null otherwise.
const uint8_t* long_cigar_tag(const BamRecord* b) {
  if (b->nCigar != 2) return nullptr;
  uint32_t ops[2];
  std::memcpy(ops, bam_cigar(b), sizeof ops);
  if (ops[0] != (uint32_t(b->seqLen) << 4 | BAM_CSOFT_CLIP) || bam_cigar_op(ops[1]) != BAM_CREF_SKIP)
    return nullptr;
  const uint8_t* t = bam_aux_find(b, "CG");
  if (!t || t[0] != 'B' || t[1] != 'I') return nullptr;
  // bam_aux_find only returns tags that lie wholly inside the record.
  return t;
}

// Releases the reference span a container holds.
void release_ref(cram_fd* fd, cram_container* c) {
  if (c->ref) cram_release_ref(fd, nullptr, c->ref);
  c->ref = nullptr;
}

uint32_t span_crc(const cram_container* c) {
  const int64_t n = int64_t(c->ref_end) - c->ref_start + 1;
  return n > 0 ? crc32_dispatch(0, c->ref, static_cast<uint32_t>(n)) : 0;
}

// The records and the slice checksums were made from the span the container holds: should the
// span have changed meanwhile, the container would say one reference and hold reads encoded
// against another, which no reader could decode. -1 after naming the cause then.
int check_ref_held(cram_fd* fd, cram_container* c) {
  if (!c->ref || span_crc(c) == c->ref_crc) return 0;
  const char* name = fd->refs && c->ref_id >= 0 && c->ref_id < fd->refs->nref && fd->refs->entries[c->ref_id]
                         ? fd->refs->entries[c->ref_id]->name
                         : "?";
  std::snprintf(c->cause, sizeof c->cause,
                "the reference bases of %s:%d-%d changed while a container was encoded against them", name,
                c->ref_start, c->ref_end);
  return -1;
}

// The mate's 1-based position as the record stores it, 0 for none. A BAM position of INT32_MAX
// (one past what SAM allows, which samtools still writes) wraps to INT32_MIN, as samtools stores
// it; the reader wraps it back.
int32_t cram_mate_pos(const BamRecord* b) {
  return b->mpos < 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(b->mpos) + 1u);
}

}  // namespace

// ---- Read features ----------------------------------------------------------------------------

int cram_add_feature(cram_container* c, cram_slice* s, cram_record* r, const cram_feature* f) {
  if (s->nfeatures >= s->afeatures) {
    int32_t n = s->afeatures ? s->afeatures * 2 : 1024;
    void* p = std::realloc(s->features, size_t(n) * sizeof(cram_feature));
    if (!p) return -1;
    s->features = static_cast<cram_feature*>(p);
    s->afeatures = n;
  }
  if (r->feature_count == 0) {
    r->feature_index = s->nfeatures;
    stat_add(c, DS_FP, f->pos);
  } else {
    stat_add(c, DS_FP, f->pos - s->features[s->nfeatures - 1].pos);
  }
  stat_add(c, DS_FC, f->code);
  s->features[s->nfeatures++] = *f;
  r->feature_count++;
  return 0;
}

int cram_add_quality(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, int32_t qual) {
  unsigned char q = static_cast<unsigned char>(qual);
  if (cram_block_append(s->ext[CRAM_EXT_QUAL], &q, 1) < 0) return -1;
  return add_feature(c, s, r, pos + 1, 'Q', qual, 0);
}

int cram_add_base(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, int32_t base,
                  int32_t qual) {
  stat_add(c, DS_BA, base);
  unsigned char q = static_cast<unsigned char>(qual);
  if (cram_block_append(s->ext[CRAM_EXT_QUAL], &q, 1) < 0) return -1;
  return add_feature(c, s, r, pos + 1, 'B', base, qual);
}

// ---- Aux fields -------------------------------------------------------------------------------

void cram_regen_tags(const cram_container* c, const BamRecord* b, const unsigned char* cigar,
                     uint32_t nCigar, CramRegenTags* out) {
  out->valid = false;
  out->md.clear();
  out->nm = 0;
  if ((b->flag & 4) || nCigar == 0 || b->seqLen <= 0 || !c->ref || b->tid != c->ref_id) return;
  const uint8_t* seq4 = bam_seq(b);
  int64_t apos = b->pos;  // 0-based
  int64_t rpos = 0;
  int64_t matches = 0;
  // The held reference covers 0-based positions [ref_start - 1, ref_end).
  auto held = [&](int64_t pos) { return pos >= int64_t(c->ref_start) - 1 && pos < int64_t(c->ref_end); };
  auto refAt = [&](int64_t pos) { return c->ref[pos - (int64_t(c->ref_start) - 1)]; };
  auto flushMatches = [&]() {
    out->md += std::to_string(matches);
    matches = 0;
  };
  for (uint32_t ci = 0; ci < nCigar; ci++) {
    uint32_t word;
    std::memcpy(&word, cigar + 4 * size_t(ci), sizeof word);
    const uint32_t op = bam_cigar_op(word);
    const int64_t n = bam_cigar_oplen(word);
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        if (rpos + n > b->seqLen) return;
        for (int64_t k = 0; k < n; k++, apos++, rpos++) {
          if (!held(apos)) return;
          const char rb = refAt(apos);
          const char qb = kSeqPairs.pair[seq4[rpos / 2]][rpos & 1];
          if (qb == rb) {
            matches++;
          } else {
            flushMatches();
            out->md += rb;
            out->nm++;
          }
        }
        break;
      case BAM_CINS:
        rpos += n;
        out->nm += n;
        break;
      case BAM_CSOFT_CLIP:
        rpos += n;
        break;
      case BAM_CDEL:
        flushMatches();
        out->md += '^';
        for (int64_t k = 0; k < n; k++, apos++) {
          if (!held(apos)) return;
          out->md += refAt(apos);
        }
        out->nm += n;
        break;
      case BAM_CREF_SKIP:
        apos += n;
        break;
      default:
        break;
    }
  }
  flushMatches();
  out->valid = true;
}

char* cram_encode_aux(BamRecord* b, cram_container* c, cram_slice* s, cram_record* cr,
                      int* failed, bool dropCg, const CramRegenTags* regen) {
  auto fail = [&]() -> char* {
    if (failed) *failed = 1;
    return nullptr;
  };
  int64_t aux_size = int64_t(b->dataLen) - 4 * int64_t(b->nCigar) - b->qnameLen - b->seqLen -
                     (int64_t(b->seqLen) + 1) / 2;
  if (aux_size < 0) {
    std::fprintf(stderr, "Malformed record: aux data out of bounds\n");
    return fail();
  }
  const uint8_t* aux = bam_aux(b);
  const uint8_t* end = aux + aux_size;
  cram_compression_header* h = c->comp_hdr;
  cram_block* td = h->TD_blk;
  cram_block* main = s->ext[CRAM_EXT_AUX];
  size_t td_start = td->byte;
  size_t main_start = main->byte;
  if (cram_block_reserve(main, size_t(1.34 * double(aux_size)) + 1) < 0) return fail();
  char* rg = nullptr;

  while (aux + 3 <= end && aux[0]) {
    const char c1 = static_cast<char>(aux[0]), c2 = static_cast<char>(aux[1]);
    const uint8_t type = aux[2];
    const uint8_t* val = aux + 3;
    // The size of the value in BAM layout.
    int64_t vsize;
    if (type == 'Z' || type == 'H') {
      const void* nul = std::memchr(val, 0, size_t(end - val));
      if (!nul) {
        std::fprintf(stderr, "Malformed record: unterminated aux string\n");
        return fail();
      }
      vsize = static_cast<const uint8_t*>(nul) - val + 1;
    } else if (type == 'B') {
      if (end - val < 5) {
        std::fprintf(stderr, "Malformed record: aux data out of bounds\n");
        return fail();
      }
      int es = array_elem_size(val[0]);
      if (!es) {
        std::fprintf(stderr, "Unknown sub-type '%c' for aux type 'B'\n", val[0]);
        return fail();
      }
      uint32_t count;
      std::memcpy(&count, val + 1, 4);
      vsize = 5 + int64_t(count) * es;
    } else {
      vsize = fixed_size(type);
      if (!vsize) {
        std::fprintf(stderr, "Unknown aux type '%c'\n", type);
        return fail();
      }
    }
    if (vsize > end - val) {
      std::fprintf(stderr, "Malformed record: aux data out of bounds\n");
      return fail();
    }
    aux = val + vsize;

    if (c1 == 'R' && c2 == 'G' && type == 'Z') {
      rg = reinterpret_cast<char*>(const_cast<uint8_t*>(val));
      continue;
    }
    if (c1 == 'M' && c2 == 'D' && type == 'Z' && regen && regen->valid &&
        regen->md == reinterpret_cast<const char*>(val))
      continue;
    if (dropCg && c1 == 'C' && c2 == 'G' && type == 'B') continue;
    if (c1 == 'N' && c2 == 'M') {
      if (!fixed_size(type)) {
        std::fprintf(stderr, "Unhandled type code for NM tag\n");
        return fail();
      }
      int64_t nm;
      if (regen && regen->valid && aux_integer(type, val, &nm) && nm == regen->nm) continue;
    }

    const unsigned char key3[3] = {static_cast<unsigned char>(c1),
                                   static_cast<unsigned char>(c2), type};
    if (cram_block_append(td, key3, 3) < 0) return fail();
    int absent;
    int32_t key = int32_t(uint8_t(c1)) << 16 | int32_t(uint8_t(c2)) << 8 | type;
    if (sam_header_map_put(&c->tags_used, key, &absent) < 0) return fail();

    int id = tag_block_id(c1, c2, static_cast<char>(type));
    if (type == 'Z' || type == 'H') {
      cram_block* tb = tag_block(s, id ? id : 9);
      static const unsigned char tab = 9;
      if (!tb || cram_block_append(tb, val, size_t(vsize)) < 0 ||
          cram_block_append(tb, &tab, 1) < 0)
        return fail();
    } else if (type == 'B') {
      cram_block* tb = id ? tag_block(s, id) : main;
      if (!tb || int64_t(vsize) > INT32_MAX || itf8_put_blk(tb, static_cast<int32_t>(vsize)) < 0 ||
          cram_block_append(tb, val, size_t(vsize)) < 0)
        return fail();
    } else {
      if (cram_block_append(main, val, size_t(vsize)) < 0) return fail();
    }
  }
  if (aux < end && aux[0] && aux + 3 > end) {
    std::fprintf(stderr, "Malformed record: aux data out of bounds\n");
    return fail();
  }

  static const unsigned char zero = 0;
  if (cram_block_append(td, &zero, 1) < 0) return fail();
  // The record's line of the tag dictionary: shared with every record of the container that
  // has the same tags in the same order.
  // The bytes just appended end in that 0, so they are looked up in place; only a new line is
  // copied into the key pool (the block's buffer may move).
  const char* line = reinterpret_cast<const char*>(td->data + td_start);
  uint32_t k = sam_header_map_get(h->TD_hash, line);
  if (k != h->TD_hash->n_buckets) {
    td->byte = td_start;
  } else {
    char* key = string_pool_ndup(h->TD_keys, line, td->byte - td_start - 1);
    int absent;
    int64_t put = key ? sam_header_map_put(h->TD_hash, static_cast<const char*>(key), &absent) : -1;
    if (put < 0) return fail();
    k = static_cast<uint32_t>(put);
    h->TD_hash->vals[k] = h->nTL++;
  }
  cr->tag_line = h->TD_hash->vals[k];
  stat_add(c, DS_TL, cr->tag_line);
  cr->aux_offset = static_cast<int32_t>(main_start);
  cr->aux_size = static_cast<int32_t>(main->byte - main_start);
  return rg;
}

// ---- One record -------------------------------------------------------------------------------

int process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr,
                     BamRecord* b, int rnum) {
  cram_block* seqb = s->ext[CRAM_EXT_SEQ];
  cram_block* qualb = s->ext[CRAM_EXT_QUAL];
  const bool has_bases = b->seqLen > 0;

  cr->length = b->seqLen;
  stat_add(c, DS_RL, cr->length);
  cr->tag_count = 0;
  cr->tag_name_index = 0;

  // A BAM record holds at most 65535 CIGAR operations; a longer CIGAR travels in its CG tag
  // behind the placeholder "<bases>S<span>N". CRAM has no such limit, so the true CIGAR is
  // encoded and the tag dropped.
  const unsigned char* cigar = reinterpret_cast<const unsigned char*>(bam_cigar(b));
  uint32_t n_cigar = b->nCigar;
  const uint8_t* cg = long_cigar_tag(b);
  if (cg) {
    std::memcpy(&n_cigar, cg + 2, 4);
    cigar = cg + 6;
  }

  // Buffers kept across records: no allocation per read once the MD strings have grown.
  // Worked out only where a stored MD or NM may be dropped for it.
  static thread_local CramRegenTags regen;
  regen.valid = false;
  if (!fd->no_ref && (bam_aux_find(b, "MD") || bam_aux_find(b, "NM"))) cram_regen_tags(c, b, cigar, n_cigar, &regen);
  int failed = 0;
  char* rg = cram_encode_aux(b, c, s, cr, &failed, cg != nullptr, &regen);
  // A record whose tags cannot be stored fails the container rather than losing them.
  if (failed) return -1;
  cr->read_group = -1;
  if (rg && fd->header) {
    sam_header_rg* g = sam_header_find_rg(fd->header, rg);
    // CRAM stores a read group as its number in the header: one the header lacks would be
    // lost without a trace.
    if (!g) {
      std::fprintf(stderr, "Read %.*s has a read group (%s) that the CRAM header does not declare\n",
                   int(b->qnameLen), bam_qname(b), rg);
      return -1;
    }
    cr->read_group = g->index;
  }
  stat_add(c, DS_RG, cr->read_group);

  cr->ref_id = b->tid;
  stat_add(c, DS_RI, cr->ref_id);
  cr->flags = b->flag;
  if (n_cigar == 0) cr->flags |= 4;
  stat_add(c, DS_BF, static_cast<int32_t>(fd->cram_flag_swap[cr->flags & 0xfff]));
  cr->cram_flags = fd->no_ref && major(fd->version) < 3 ? 0 : 1;
  // A mapped record stored without bases is marked so: its reader must not take the
  // reference's bases for the read's. CRAM before 3.0 has no such mark.
  if (!has_bases && !(cr->flags & 4) && major(fd->version) >= 3) cr->cram_flags |= kCramNoSeq;
  c->num_bases += cr->length;

  cr->align_start = b->pos + 1;
  if (c->pos_sorted) {
    if (cr->align_start >= s->last_apos) {
      stat_add(c, DS_AP, cr->align_start - s->last_apos);
      s->last_apos = cr->align_start;
    } else {
      c->pos_sorted = 0;
    }
  }
  if (cr->align_start > c->max_apos) c->max_apos = cr->align_start;

  // Names: BAM may pad a name with extra NULs; only the name and one NUL are stored.
  const char* name = bam_qname(b);
  size_t name_len = strnlen(name, b->qnameLen);
  cram_block* nameb = s->ext[CRAM_EXT_NAME];
  cr->name_offset = static_cast<int32_t>(nameb->byte);
  cr->name_length = static_cast<int32_t>(name_len + 1);
  if (cram_block_append(nameb, name, name_len) < 0) return -1;
  static const unsigned char zero = 0;
  if (cram_block_append(nameb, &zero, 1) < 0) return -1;

  cr->seq_offset = static_cast<int32_t>(seqb->byte);
  cr->qual_offset = static_cast<int32_t>(qualb->byte);
  if (cram_block_reserve(seqb, size_t(b->seqLen)) < 0) return -1;
  const uint8_t* seq4 = bam_seq(b);
  char* seq = reinterpret_cast<char*>(seqb->data + seqb->byte);
  for (int32_t i = 0; i < b->seqLen / 2; i++) std::memcpy(seq + 2 * i, kSeqPairs.pair[seq4[i]], 2);
  if (b->seqLen & 1) seq[b->seqLen - 1] = kSeqPairs.pair[seq4[b->seqLen / 2]][0];
  seqb->byte += size_t(b->seqLen);
  const uint8_t* qual = bam_quals(b);

  cr->mate_ref_id = b->mtid;
  int32_t derived;
  if (cr->flags & 4) {
    cr->cram_flags |= 1;
    cr->cigar_index = cr->cigar_count = cr->feature_count = 0;
    cr->feature_index = 0;
    cr->align_end = cr->align_start;
    for (int32_t i = 0; i < b->seqLen; i++) stat_add(c, DS_BA, static_cast<unsigned char>(seq[i]));
    derived = -1;
  } else {
    cr->cigar_index = static_cast<int32_t>(s->ncigar);
    cr->cigar_count = static_cast<int32_t>(n_cigar);
    s->ncigar += n_cigar;
    cr->feature_index = 0;
    cr->feature_count = 0;
    // CIGAR words (after the name, or in the CG tag) need not be aligned.
    int32_t rpos = 0;
    int64_t apos = int64_t(cr->align_start) - 1;
    cram_block* insb = s->ext[CRAM_EXT_INSERT];
    cram_block* scb = s->ext[CRAM_EXT_SOFTCLIP];
    for (uint32_t ci = 0; ci < n_cigar; ci++) {
      uint32_t word;
      std::memcpy(&word, cigar + 4 * size_t(ci), sizeof word);
      const uint32_t op = bam_cigar_op(word);
      const int32_t n = static_cast<int32_t>(bam_cigar_oplen(word));
      switch (op) {
        case BAM_CINS: {
          if (has_bases && rpos + int64_t(n) > b->seqLen) return -1;
          if (n == 1) {
            int32_t base = has_bases ? static_cast<unsigned char>(seq[rpos]) : 'N';
            if (add_feature(c, s, cr, rpos + 1, 'i', base, 0) < 0) return -1;
            stat_add(c, DS_BA, base);
          } else {
            if (add_feature(c, s, cr, rpos + 1, 'I', n, static_cast<int32_t>(insb->byte)) < 0)
              return -1;
            if (append_run(insb, has_bases ? seq + rpos : nullptr, n) < 0) return -1;
          }
          if (fd->no_ref && has_bases)
            for (int32_t k = 0; k < n; k++)
              if (cram_add_quality(c, s, cr, rpos + k, qual[rpos + k]) < 0) return -1;
          rpos += n;
          break;
        }
        case BAM_CDEL:
          stat_add(c, DS_DL, n);
          if (add_feature(c, s, cr, rpos + 1, 'D', n, 0) < 0) return -1;
          apos += n;
          // The held span stops at the contig's end only when some record runs past it.
          if (!fd->no_ref && c->ref && apos > c->ref_end) {
            // A slice of several references cannot carry its own reference.
            if (c->multi_seq) {
              std::fprintf(stderr,
                           "Read %.*s has a deletion past the end of its contig, which CRAM cannot store in a "
                           "slice of several references\n",
                           int(b->qnameLen), bam_qname(b));
              return -1;
            }
            if (apos > s->deletion_reach) s->deletion_reach = static_cast<int32_t>(std::min<int64_t>(apos, INT32_MAX));
          }
          break;
        case BAM_CREF_SKIP:
          stat_add(c, DS_RS, n);
          if (add_feature(c, s, cr, rpos + 1, 'N', n, 0) < 0) return -1;
          apos += n;
          break;
        case BAM_CSOFT_CLIP: {
          if (has_bases && rpos + int64_t(n) > b->seqLen) return -1;
          int32_t offset = static_cast<int32_t>(scb->byte);
          if (append_run(scb, has_bases ? seq + rpos : nullptr, n) < 0) return -1;
          if (add_feature(c, s, cr, rpos + 1, 'S', n, offset) < 0) return -1;
          if (fd->no_ref && !(cr->cram_flags & 1))
            for (int32_t k = 0; k < n; k++)
              if (cram_add_quality(c, s, cr, rpos + k, has_bases ? qual[rpos + k] : -1) < 0) return -1;
          rpos += n;
          break;
        }
        case BAM_CHARD_CLIP:
          stat_add(c, DS_HC, n);
          if (add_feature(c, s, cr, rpos + 1, 'H', n, 0) < 0) return -1;
          break;
        case BAM_CPAD:
          stat_add(c, DS_PD, n);
          if (add_feature(c, s, cr, rpos + 1, 'P', n, 0) < 0) return -1;
          break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF: {
          if (!has_bases) {
            rpos += n;
            apos += n;
            break;
          }
          if (rpos + int64_t(n) > b->seqLen) return -1;
          const int64_t op_end = apos + n;
          int32_t compared = 0;
          if (!fd->no_ref && c->ref && apos >= int64_t(c->ref_start) - 1) {
            int64_t avail = int64_t(c->ref_end) - apos;
            int32_t l = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(n, avail)));
            const char* ref = c->ref + (apos - (c->ref_start - 1));
            for (; compared < l; compared++) {
              // Eight bases at a time while they match the reference; read bases are never 0.
              if (l - compared >= 8) {
                uint64_t d = load64(ref + compared) ^ load64(seq + rpos + compared);
                if (!d) {
                  compared += 7;
                  continue;
                }
                compared += __builtin_ctzll(d) / 8;
              }
              unsigned char rb = static_cast<unsigned char>(ref[compared]);
              unsigned char qb = static_cast<unsigned char>(seq[rpos + compared]);
              if (qb == 0) break;
              if (qb == rb) continue;
              int qc = fd->L2[qb], rc = fd->L2[rb];
              if (qc < 4 || (qc == 4 && rc < 4)) {
                int code = sub_code(fd, rb, qb);
                stat_add(c, DS_BS, code);
                if (add_feature(c, s, cr, rpos + compared + 1, 'X', code, 0) < 0) return -1;
              } else {
                if (cram_add_base(c, s, cr, rpos + compared, qb, qual[rpos + compared]) < 0) return -1;
              }
            }
          }
          rpos += compared;
          apos += compared;
          if (compared < n) {
            int32_t rest = n - compared;
            if (fd->no_ref && major(fd->version) >= 3) {
              if (add_feature(c, s, cr, rpos + 1, 'b', cr->seq_offset + rpos, rest) < 0)
                return -1;
              rpos += rest;
            } else {
              for (int32_t k = 0; k < rest && seq[rpos]; k++, rpos++)
                if (cram_add_base(c, s, cr, rpos, static_cast<unsigned char>(seq[rpos]), qual[rpos]) < 0)
                  return -1;
            }
            apos = op_end;
          }
          break;
        }
        default:
          break;  // B and unknown operations
      }
    }
    cr->align_end = static_cast<int32_t>(std::min<int64_t>(c->ref_end, apos));
    derived = rpos;
  }
  stat_add(c, DS_FN, cr->feature_count);

  // Qualities.
  if (cr->cram_flags & 1) {
    if (has_bases) {
      if (cram_block_append(qualb, qual, size_t(cr->length)) < 0) return -1;
    } else {
      // An unmapped record without bases has no read length to fill; it stays empty.
      cr->length = derived > 0 ? derived : 0;
      stat_add(c, DS_RL, cr->length);
      if (cram_block_reserve(qualb, size_t(cr->length)) < 0) return -1;
      std::memset(qualb->data + qualb->byte, 255, size_t(cr->length));
      qualb->byte += size_t(cr->length);
    }
  } else if (!has_bases) {
    cr->length = derived >= 0 ? derived : cr->align_end - cr->align_start + 1;
    stat_add(c, DS_RL, cr->length);
  }

  // Mates: a pair whose two records sit in the slice and agree with each other is stored as a
  // link; everything else keeps its mate fields.
  bool attached = false;
  if (cr->flags & 1) {
    cram_pair_map* map = &s->pair[(cr->flags & 0x100) ? 1 : 0];
    // A name without its NUL inside the record is looked up through its terminated copy.
    const bool terminated = name_len < b->qnameLen;
    char* key = terminated ? nullptr : string_pool_ndup(s->pair_keys, name, name_len);
    if (!terminated && !key) return -1;
    uint32_t k = sam_header_map_get(map, terminated ? name : static_cast<const char*>(key));
    if (k == map->n_buckets) {
      // The map keeps the key pointer: it must outlive the record's buffer.
      if (!key && !(key = string_pool_ndup(s->pair_keys, name, name_len))) return -1;
      int absent;
      int64_t put = sam_header_map_put(map, static_cast<const char*>(key), &absent);
      if (put < 0) return -1;
      map->vals[put] = rnum;
    } else if (map->vals[k] >= 0) {
      int pidx = map->vals[k];
      cram_record* p = &s->crecs[pidx];
      int sign;
      if (p->align_start > cr->align_start) sign = 1;
      else if (p->align_start < cr->align_start) sign = -1;
      else sign = (cr->flags & 0x40) ? 1 : -1;
      int64_t span = int64_t(std::max(p->align_end, cr->align_end)) -
                     std::min(p->align_start, cr->align_start) + 1;
      const int32_t mate_pos = cram_mate_pos(b);
      // A reader rebuilds a linked pair's fields from the two records alone: the template
      // length is 0 when either is unmapped (whatever its place or CIGAR) and when the two lie
      // on different references, the mate's reference, strand and mapped state are the other
      // record's, and of two records that start together the first segment alone is given
      // the positive length. A pair whose stored fields say otherwise keeps them, so that no
      // record reads back other than it was written, however the slices happen to be cut.
      const bool rebuilt = !(cr->flags & 4) && !(p->flags & 4) && cr->ref_id == p->ref_id &&
                           b->mtid == p->ref_id && p->mate_ref_id == cr->ref_id &&
                           (p->align_start != cr->align_start ||
                            bool(p->flags & 0x40) != bool(cr->flags & 0x40));
      bool ok = rebuilt && int64_t(b->isize) == sign * span && mate_pos == p->align_start &&
                bool(p->flags & 4) == bool(cr->flags & 8) &&
                bool(p->flags & 16) == bool(cr->flags & 32) &&
                int64_t(p->template_length) == -sign * span && p->mate_pos == cr->align_start &&
                bool(p->flags & 8) == bool(cr->flags & 4) &&
                bool(p->flags & 32) == bool(cr->flags & 16) && !(p->flags & 0x800) &&
                !(cr->flags & 0x800);
      if (ok) {
        attached = true;
        cr->mate_pos = p->align_start;
        cr->template_length = b->isize;
        cr->mate_flags = ((p->flags & 8) ? 2 : 0) | ((p->flags & 32) ? 1 : 0);
        if (p->cram_flags & 2) {
          stat_del(c, DS_NP, p->mate_pos);
          stat_del(c, DS_MF, p->mate_flags);
          stat_del(c, DS_TS, p->template_length);
          stat_del(c, DS_NS, p->mate_ref_id);
        }
        cr->cram_flags &= ~2;
        stat_add(c, DS_CF, cr->cram_flags);
        stat_del(c, DS_CF, p->cram_flags);
        p->cram_flags = (p->cram_flags & ~2) | 4;
        stat_add(c, DS_CF, p->cram_flags);
        p->mate_line = rnum - pidx - 1;
        stat_add(c, DS_NF, p->mate_line);
        // Only pairs are linked. A reader rebuilds a longer chain's mate positions and lengths
        // from the whole chain, which the pairwise test above does not check, so a third
        // record of the name keeps its own mate fields.
        map->vals[k] = -1;
      }
    }
  }
  if (!attached) {
    cr->mate_flags = ((cr->flags & 8) ? 2 : 0) | ((cr->flags & 32) ? 1 : 0);
    stat_add(c, DS_MF, cr->mate_flags);
    cr->mate_pos = cram_mate_pos(b);
    stat_add(c, DS_NP, cr->mate_pos);
    cr->template_length = b->isize;
    stat_add(c, DS_TS, cr->template_length);
    cr->cram_flags |= 2;
    stat_add(c, DS_CF, cr->cram_flags);
    stat_add(c, DS_NS, b->mtid);
  }

  cr->mapping_quality = b->qual;
  stat_add(c, DS_MQ, cr->mapping_quality);
  if (!(cr->flags & 4)) {
    if (cr->align_start < c->first_base) c->first_base = cr->align_start;
    if (cr->align_end > c->last_base) c->last_base = cr->align_end;
  }
  return 0;
}

// ---- Collecting records -----------------------------------------------------------------------

namespace {

// Gives the container a record array: a spare one of the handle's, or a new small one. Either
// grows with the records the container takes (grow_record_array).
bool take_record_array(cram_fd* fd, cram_container* c) {
  pthread_mutex_lock(&fd->bam_list_lock);
  if (cram_bam_list* node = fd->bl) {
    fd->bl = node->next;
    c->bams = node->bams;
    c->alloc_c_rec = node->nbams;
    std::free(node);
  }
  pthread_mutex_unlock(&fd->bam_list_lock);
  if (c->bams) return true;
  // A small start: the array doubles as records come, and a spare one keeps its size.
  constexpr int32_t kFirstRecordSlots = 1024;
  const int32_t n = std::max<int32_t>(1, std::min(c->max_c_rec, kFirstRecordSlots));
  c->bams = static_cast<BamRecord**>(std::calloc(size_t(n), sizeof(BamRecord*)));
  c->alloc_c_rec = c->bams ? n : 0;
  return c->bams != nullptr;
}

// Room for the container's next record, up to its capacity.
bool grow_record_array(cram_container* c) {
  if (c->curr_c_rec < c->alloc_c_rec) return true;
  if (c->curr_c_rec >= c->max_c_rec) return false;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(c->max_c_rec, std::max<int64_t>(1, 2 * int64_t(c->alloc_c_rec))));
  BamRecord** grown = static_cast<BamRecord**>(std::realloc(c->bams, sizeof(BamRecord*) * size_t(n)));
  if (!grown) return false;
  std::fill(grown + c->alloc_c_rec, grown + n, nullptr);
  c->bams = grown;
  c->alloc_c_rec = n;
  return true;
}

// Puts a container's record array at the front of the handle's spare arrays.
void return_record_array(cram_fd* fd, cram_container* c) {
  if (!c->bams) return;
  cram_bam_list* node = static_cast<cram_bam_list*>(std::malloc(sizeof(cram_bam_list)));
  if (!node) return;  // the container keeps it and frees it
  node->bams = c->bams;
  node->nbams = c->alloc_c_rec;
  pthread_mutex_lock(&fd->bam_list_lock);
  node->next = fd->bl;
  fd->bl = node;
  pthread_mutex_unlock(&fd->bam_list_lock);
  c->bams = nullptr;
  c->alloc_c_rec = 0;
}

// The length of contig `ref_id` as the reference gives it; -1 when unknown, and when the file is
// written without a reference.
int64_t contig_length(const cram_fd* fd, int32_t ref_id) {
  if (fd->no_ref || ref_id < 0 || !fd->refs || !fd->refs->provider || ref_id >= fd->refs->nref ||
      !fd->refs->entries[ref_id])
    return -1;
  return cram_ref_length(fd->refs->provider, fd->refs->entries[ref_id]->name);
}

// Whether a mapped record starts past the end of its contig. A slice of one reference names the
// reference span its records cover, and a slice that begins there covers none that a reader can
// fetch; such a slice is written as one of several references, whose records each name their own.
bool starts_past_contig_end(const cram_fd* fd, const BamRecord* b) {
  if (b->flag & 4) return false;
  const int64_t length = contig_length(fd, b->tid);
  return length >= 0 && int64_t(b->pos) >= length;
}

// Whether a record flagged unmapped keeps a place past the end of its contig. Unless slices carry
// their reference, a slice that begins there names a span no reader can fetch: such reads are
// written as those placed without a position are.
bool unmapped_past_contig_end(const cram_fd* fd, const BamRecord* b) {
  if (!(b->flag & 4) || b->tid < 0 || fd->embed_ref) return false;
  const int64_t length = contig_length(fd, b->tid);
  return length >= 0 && int64_t(b->pos) >= length;
}

// Whether a mapped record has a deletion that ends past the end of its contig: only a slice of
// its own reference can carry the bases such a deletion needs.
bool deletion_past_contig_end(const cram_fd* fd, const BamRecord* b) {
  if (b->flag & 4) return false;
  const int64_t length = contig_length(fd, b->tid);
  if (length < 0) return false;
  const unsigned char* cigar = reinterpret_cast<const unsigned char*>(bam_cigar(b));
  uint32_t n_cigar = b->nCigar;
  if (const uint8_t* cg = long_cigar_tag(b)) {
    std::memcpy(&n_cigar, cg + 2, 4);
    cigar = cg + 6;
  }
  int64_t apos = b->pos;
  for (uint32_t ci = 0; ci < n_cigar; ci++) {
    uint32_t word;
    std::memcpy(&word, cigar + 4 * size_t(ci), sizeof word);
    const uint32_t op = bam_cigar_op(word);
    if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF)
      apos += bam_cigar_oplen(word);
    if (op == BAM_CDEL && apos > length) return true;
  }
  return false;
}

cram_container* new_writer_container(cram_fd* fd) {
  cram_container* c = cram_new_container(fd->reads_per_slice, fd->slices_per_container);
  if (c) c->record_counter = fd->record_counter;
  return c;
}

}  // namespace

int cram_put_record(cram_fd* fd, BamRecord* b) {
  if (!fd || !b) return -1;
  if (fd->mode != 'w') {
    std::fprintf(stderr, "Cannot add a record to a CRAM file opened for reading\n");
    return -1;
  }
  if (major(fd->version) == 1) {
    std::fprintf(stderr, "Writing CRAM 1.0 is not supported\n");
    return -1;
  }
  if (fd->reads_per_slice <= 0 || fd->slices_per_container <= 0) return -1;
  if (!fd->ctr && !(fd->ctr = new_writer_container(fd))) return -1;
  cram_container* c = fd->ctr;

  // Reads placed on a contig without a position (they sort first on it) lie before any span a
  // slice of that reference can name, and a reader fetches a slice's span from the reference:
  // they are written in a slice of their own that names no reference (as one of several
  // references), whose records each name theirs, and the contig's placed reads start the next.
  // So are unmapped reads placed past the contig's end that would begin a slice. The contig's
  // length is looked up only where a slice may begin or such a slice end.
  const bool starts_slice = !c->slice || c->curr_rec >= c->max_rec || b->tid != c->curr_ref;
  const bool unplaced = (b->tid >= 0 && b->pos < 0) ||
                        ((starts_slice || fd->unplaced_slice) && unmapped_past_contig_end(fd, b));
  const bool leaving_unplaced = fd->unplaced_slice && !unplaced && fd->multi_ref_per_slice != 1;
  if (starts_slice || leaving_unplaced) {
    const int32_t before = c->curr_rec;
    const int32_t limit = c->max_rec / 4 + 10;
    bool multi = false;
    bool own_slice = false;  // a slice of several references for these reads alone
    if (fd->multi_ref_per_slice == 1) {
      multi = true;
    } else if (unplaced) {
      own_slice = true;
    } else if (fd->multi_ref_per_slice == -1 && !leaving_unplaced && (!c->slice || c->curr_rec < limit) &&
               fd->last_slice != 0 && fd->last_slice < limit && !fd->embed_ref &&
               !deletion_past_contig_end(fd, b)) {
      if (fd->verbose && !c->multi_seq) std::fprintf(stderr, "Multi-ref enabled for this container\n");
      multi = true;
    } else if (starts_past_contig_end(fd, b)) {
      multi = true;
    }

    if (fd->multi_ref_per_slice == 1 && c->curr_rec < c->max_rec && c->slice) {
      // A multi-reference slice takes records of any reference until it is full.
    } else {
      if (c->curr_ref == -2) c->curr_ref = b->tid;
      if (c->slice) {
        c->curr_slice++;
        if (c->curr_slice == 1) {
          c->ref_seq_id = c->multi_seq ? -2 : c->curr_ref;
          c->ref_seq_start = c->first_base;
        }
      }
      if (c->curr_slice == c->max_slice || (b->tid != c->curr_ref && !c->multi_seq) ||
          (leaving_unplaced && c->multi_seq)) {
        if (fd->verbose)
          std::fprintf(stderr, "Flush container %d/%d..%d\n", c->ref_seq_id, c->ref_seq_start,
                       fd->last_base);
        if (cram_flush_container(fd, c) < 0) {
          cram_free_container(c);
          fd->ctr = nullptr;
          return -1;
        }
        cram_free_container(c);
        if (!(c = fd->ctr = new_writer_container(fd))) return -1;
        c->curr_ref = b->tid;
      }
      c->first_base = c->last_base = b->pos + 1;
      cram_slice** slot = cram_container_slice_slot(c);
      // Its records are made as the slice is encoded, as many as it then holds.
      cram_slice* s = slot ? cram_new_slice(CRAM_MAPPED_SLICE, 0) : nullptr;
      if (!s) return -1;
      c->slice = *slot = s;
      s->last_apos = c->multi_seq || multi || own_slice ? 1 : b->pos + 1;
      c->curr_rec = 0;
    }
    if (multi) {
      fd->multi_ref_per_slice = 1;
      c->multi_seq = 1;
      c->pos_sorted = 0;
    }
    if (own_slice) {
      c->multi_seq = 1;
      c->pos_sorted = 0;
    }
    // The size of the slice before decides whether small slices are written as one of several
    // references: a slice of reads without a position says nothing of the file's slices.
    if (!leaving_unplaced) fd->last_slice = before - c->slice_rec;
    fd->unplaced_slice = own_slice;
    c->slice_rec = c->curr_rec;
    c->curr_ref = b->tid;
  }

  if (!c->bams && !take_record_array(fd, c)) return -1;
  if (!grow_record_array(c)) return -1;
  try {
    BamRecord*& slot = c->bams[c->curr_c_rec];
    if (!slot) {
      slot = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
      if (!slot) return -1;
    }
    bam_record_copy(slot, b);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  c->curr_rec++;
  c->curr_c_rec++;
  c->slice->hdr->num_records = c->curr_rec;
  fd->record_counter++;
  return 0;
}

// ---- Encoding a container ---------------------------------------------------------------------

int cram_fetch_slice_reference(cram_fd* fd, cram_container* c, int i) {
  const int32_t ref_id = c->bams[i]->tid;
  c->ref_id = ref_id;
  c->ref_seq_id = ref_id;
  int64_t start = INT64_MAX, last = INT64_MIN;
  for (int j = i; j < c->curr_c_rec && c->bams[j]->tid == ref_id; j++) {
    const BamRecord* b = c->bams[j];
    // A read placed on the contig without a position compares no base with it.
    if (b->tid < 0 || b->pos < 0) continue;
    int64_t s = int64_t(b->pos) + 1;
    int64_t e = b->nCigar ? int64_t(bam_end_position(b, bam_cigar(b))) : s;
    start = std::min(start, s);
    last = std::max(last, std::max(e, s));
  }
  if (check_ref_held(fd, c) < 0) {
    release_ref(fd, c);
    return -1;
  }
  release_ref(fd, c);
  if (start == INT64_MAX) {
    c->ref_start = 0;
    c->ref_end = 0;
    return 0;
  }
  c->ref_start = static_cast<int32_t>(start);
  c->ref_end = static_cast<int32_t>(last);
  if (fd->no_ref || ref_id < 0) return 0;
  // The reference serves bases only as far as the contig reaches; reads hanging over its end
  // are compared over the bases that exist.
  const int64_t held = contig_length(fd, ref_id);
  if (held >= 0 && last > held) last = held;
  if (last < start) {
    c->ref_end = c->ref_start - 1;
    return 0;
  }
  c->ref_end = static_cast<int32_t>(last);
  c->ref = cram_fetch_ref(fd, nullptr, ref_id, c->ref_start, c->ref_end);
  if (!c->ref) {
    std::fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", ref_id, c->ref_start,
                 c->ref_end);
    return -1;
  }
  c->ref_crc = span_crc(c);
  return 0;
}

namespace {

// Keys of the data series, by number.
const char* const kSeriesKey[kCramCodecSlots] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, "RN", "QS", "IN", "SC", "BF", "CF", "AP", "RG", "MQ", "NS", "MF", "TS", "NP",
    "NF", "RL", "FN", "FC", "FP", "DL", "BA", "BS", "TL", "RI", "RS", "PD", "HC", "BB", "QQ",
    "TN", nullptr, nullptr, nullptr, nullptr, "TC", "TM", "TV"};

// The order in which the data series map is written.
const int kSeriesOrder[] = {DS_BF, DS_CF, DS_RL, DS_AP, DS_RG, DS_MF, DS_NS, DS_NP,
                            DS_TS, DS_NF, DS_TC, DS_TN, DS_TL, DS_FN, DS_FC, DS_FP,
                            DS_BS, DS_IN, DS_DL, DS_BA, DS_BB, DS_MQ, DS_RN, DS_QS,
                            DS_QQ, DS_RI, DS_SC, DS_RS, DS_PD, DS_HC, DS_TM, DS_TV};

// A codec chosen from the series' statistics; null when the series holds no value.
cram_codec* codec_from_stats(cram_fd* fd, cram_container* c, int series, int kind) {
  cram_stats* st = stat_of(c, series);
  int enc = cram_stats_encoding(fd, st);
  if (st->nvals == 0) return nullptr;
  int32_t id = series;
  return cram_encoder_init(enc, st, kind, enc == CRAM_E_EXTERNAL ? &id : nullptr, fd->version);
}

// Makes the codec of every data series. -1 when memory runs out.
int make_codecs(cram_fd* fd, cram_container* c) {
  cram_compression_header* h = c->comp_hdr;
  for (cram_codec*& codec : h->codecs) {
    cram_codec_free(codec);
    codec = nullptr;
  }
  const int int_series[] = {DS_BF, DS_CF, DS_RL, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP,
                            DS_NF, DS_FN, DS_FP, DS_DL, DS_TL, DS_RI, DS_RS, DS_PD, DS_HC};
  for (int series : int_series) h->codecs[series] = codec_from_stats(fd, c, series, CRAM_KIND_INT);
  if (c->pos_sorted) {
    h->codecs[DS_AP] = codec_from_stats(fd, c, DS_AP, CRAM_KIND_INT);
  } else {
    int32_t range[2] = {0, c->max_apos};
    h->codecs[DS_AP] = cram_encoder_init(CRAM_E_BETA, nullptr, CRAM_KIND_INT, range, fd->version);
    if (!h->codecs[DS_AP]) return -1;
  }
  for (int series : {DS_FC, DS_BA, DS_BS})
    h->codecs[series] = codec_from_stats(fd, c, series, CRAM_KIND_BYTE);
  if (fd->version >= CRAM_VERSION_3_0) {
    int32_t len_id = 42, val_id = 37;
    cram_byte_array_len_params p{CRAM_E_EXTERNAL, CRAM_E_EXTERNAL, &len_id, &val_id};
    h->codecs[DS_BB] =
        cram_encoder_init(CRAM_E_BYTE_ARRAY_LEN, nullptr, CRAM_KIND_BYTE_ARRAY, &p, fd->version);
    if (!h->codecs[DS_BB]) return -1;
  }
  int32_t rn[2] = {0, DS_RN}, in[2] = {0, DS_IN}, sc[2] = {0, DS_SC}, qs = DS_QS;
  h->codecs[DS_RN] =
      cram_encoder_init(CRAM_E_BYTE_ARRAY_STOP, nullptr, CRAM_KIND_BYTE_ARRAY, rn, fd->version);
  h->codecs[DS_QS] = cram_encoder_init(CRAM_E_EXTERNAL, nullptr, CRAM_KIND_BYTE, &qs, fd->version);
  h->codecs[DS_IN] =
      cram_encoder_init(CRAM_E_BYTE_ARRAY_STOP, nullptr, CRAM_KIND_BYTE_ARRAY, in, fd->version);
  h->codecs[DS_SC] =
      cram_encoder_init(CRAM_E_BYTE_ARRAY_STOP, nullptr, CRAM_KIND_BYTE_ARRAY, sc, fd->version);
  if (!h->codecs[DS_RN] || !h->codecs[DS_QS] || !h->codecs[DS_IN] || !h->codecs[DS_SC])
    return -1;
  return 0;
}

int put_int(cram_slice* s, cram_codec* codec, int32_t v) {
  if (!codec) return -1;
  return codec->encode(s, codec, reinterpret_cast<const char*>(&v), 1);
}
int put_byte(cram_slice* s, cram_codec* codec, int32_t v) {
  if (!codec) return -1;
  char ch = static_cast<char>(v);
  return codec->encode(s, codec, &ch, 1);
}

// Writes the slice's records through the codecs.
int encode_records(cram_fd* fd, cram_container* c, cram_slice* s) {
  cram_compression_header* h = c->comp_hdr;
  cram_codec* const* k = h->codecs;
  const bool multi = s->hdr->ref_seq_id == -2;
  const char* seq = reinterpret_cast<const char*>(s->ext[CRAM_EXT_SEQ]->data);
  int32_t last_apos = s->hdr->ref_seq_start;
  for (int32_t i = 0; i < s->hdr->num_records; i++) {
    const cram_record* cr = &s->crecs[i];
    if (put_int(s, k[DS_BF], static_cast<int32_t>(fd->cram_flag_swap[cr->flags & 0xfff])) < 0 ||
        put_int(s, k[DS_CF], cr->cram_flags) < 0)
      return -1;
    if (multi && put_int(s, k[DS_RI], cr->ref_id) < 0) return -1;
    if (put_int(s, k[DS_RL], cr->length) < 0) return -1;
    if (c->pos_sorted) {
      if (put_int(s, k[DS_AP], cr->align_start - last_apos) < 0) return -1;
      last_apos = cr->align_start;
    } else if (put_int(s, k[DS_AP], cr->align_start) < 0) {
      return -1;
    }
    if (put_int(s, k[DS_RG], cr->read_group) < 0) return -1;
    if (cr->cram_flags & 2) {
      if (put_int(s, k[DS_MF], cr->mate_flags) < 0 || put_int(s, k[DS_NS], cr->mate_ref_id) < 0 ||
          put_int(s, k[DS_NP], cr->mate_pos) < 0 || put_int(s, k[DS_TS], cr->template_length) < 0)
        return -1;
    } else if (cr->cram_flags & 4) {
      if (put_int(s, k[DS_NF], cr->mate_line) < 0) return -1;
    }
    if (put_int(s, k[DS_TL], cr->tag_line) < 0) return -1;
    if (cr->flags & 4) {
      for (int32_t j = 0; j < cr->length; j++)
        if (put_byte(s, k[DS_BA], static_cast<unsigned char>(seq[cr->seq_offset + j])) < 0)
          return -1;
      continue;
    }
    if (put_int(s, k[DS_FN], cr->feature_count) < 0) return -1;
    int32_t prev = 0;
    for (int32_t f = 0; f < cr->feature_count; f++) {
      const cram_feature& ft = s->features[cr->feature_index + f];
      if (put_byte(s, k[DS_FC], ft.code) < 0 || put_int(s, k[DS_FP], ft.pos - prev) < 0) return -1;
      prev = ft.pos;
      int r = 0;
      switch (ft.code) {
        case 'B': case 'i': r = put_byte(s, k[DS_BA], ft.v1); break;
        case 'X': r = put_byte(s, k[DS_BS], ft.v1); break;
        case 'D': r = put_int(s, k[DS_DL], ft.v1); break;
        case 'N': r = put_int(s, k[DS_RS], ft.v1); break;
        case 'P': r = put_int(s, k[DS_PD], ft.v1); break;
        case 'H': r = put_int(s, k[DS_HC], ft.v1); break;
        case 'b':
          r = k[DS_BB] ? k[DS_BB]->encode(s, k[DS_BB], seq + ft.v1, ft.v2) : -1;
          break;
        case 'I': case 'S': case 'Q': break;
        default:
          std::fprintf(stderr, "unhandled feature code %c\n", ft.code);
          return -1;
      }
      if (r < 0) return -1;
    }
    if (put_int(s, k[DS_MQ], cr->mapping_quality) < 0) return -1;
  }
  return 0;
}

void set_raw_sizes(cram_block* b) {
  if (b && b->uncomp_size == 0) b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
}

// Whether the slice carries its reference bases in a block of its own: every slice of one
// reference when the reference is embedded, and one whose deletion runs past its contig's end.
bool carries_reference(const cram_fd* fd, const cram_slice* s) {
  const cram_slice_header* hd = s->hdr;
  return (fd->embed_ref && hd->ref_seq_id != -1) || (s->deletion_reach && hd->ref_seq_id >= 0);
}

// How many bases of the slice's span the fetched reference holds, from `*from`: the span up to
// its contig's end, 0 when the slice starts past that end (its reads placed there hold no base).
// A slice that carries its reference carries the rest of its span as N, and its MD5 covers
// what it carries, which is what a reader checks.
int64_t slice_span_fetched(const cram_container* c, const cram_slice_header* hd, const char** from) {
  *from = nullptr;
  if (!c->ref || hd->ref_seq_span <= 0 || hd->ref_seq_start < c->ref_start) return 0;
  const int64_t n = std::min<int64_t>(hd->ref_seq_span, int64_t(c->ref_end) - hd->ref_seq_start + 1);
  if (n <= 0) return 0;
  *from = c->ref + (int64_t(hd->ref_seq_start) - c->ref_start);
  return n;
}

// Encodes one slice into its data blocks and header block.
int encode_slice(cram_fd* fd, cram_container* c, cram_slice* s, int64_t record_counter) {
  cram_compression_header* h = c->comp_hdr;
  cram_slice_header* hd = s->hdr;
  hd->ref_base_id = carries_reference(fd, s) ? 10 : -1;
  hd->record_counter = record_counter;
  c->num_records += hd->num_records;

  // Every block the slice makes, for release when it ends up unused.
  std::vector<cram_block*> made;
  cram_block* core = cram_new_block(CRAM_CORE, 0);
  if (!core) return -1;
  made.push_back(core);
  cram_block* by_id[kCramCodecSlots] = {};
  auto fail = [&]() {
    for (cram_block* b : made) cram_free_block(b);
    return -1;
  };

  if (hd->ref_base_id == 10) {
    cram_block* rb = cram_new_block(CRAM_EXTERNAL, 10);
    if (!rb) return fail();
    made.push_back(rb);
    by_id[10] = rb;
    const char* bases = nullptr;
    const int64_t n = slice_span_fetched(c, hd, &bases);
    if (n > 0 && cram_block_append(rb, bases, size_t(n)) < 0) return fail();
    if (append_unknown_bases(rb, int64_t(hd->ref_seq_span) - n) < 0) return fail();
  }

  for (int series = DS_BF; series <= DS_QQ; series++) {
    cram_codec* codec = h->codecs[series];
    if (!codec) continue;
    if (codec->codec == CRAM_E_EXTERNAL || codec->codec == CRAM_E_BYTE_ARRAY_STOP) {
      cram_block* b = cram_new_block(CRAM_EXTERNAL, series);
      if (!b) return fail();
      made.push_back(b);
      by_id[series] = b;
      if (codec->codec == CRAM_E_EXTERNAL) codec->external.content_id = series;
      else codec->byte_array_stop.content_id = series;
      codec->out = b;
    } else if (codec->codec == CRAM_E_BYTE_ARRAY_LEN) {
      for (cram_codec* inner : {codec->e_byte_array_len.len_codec, codec->e_byte_array_len.val_codec}) {
        if (inner->codec != CRAM_E_EXTERNAL) {
          inner->out = core;
          continue;
        }
        int id = inner->external.content_id;
        if (id < 0 || id >= kCramCodecSlots) return fail();
        if (!by_id[id]) {
          cram_block* b = cram_new_block(CRAM_EXTERNAL, id);
          if (!b) return fail();
          made.push_back(b);
          by_id[id] = b;
        }
        inner->out = by_id[id];
      }
    } else {
      codec->out = core;
    }
  }

  if (encode_records(fd, c, s) < 0) return fail();

  core->uncomp_size = core->comp_size = static_cast<int32_t>(core->byte + (core->bit != 7 ? 1 : 0));
  // The record encoder's blocks join the slice's block set under their content ids.
  const int ext_ids[] = {CRAM_EXT_NAME, CRAM_EXT_QUAL, CRAM_EXT_INSERT, CRAM_EXT_SOFTCLIP,
                         CRAM_EXT_AUX};
  for (int e : ext_ids) by_id[s->ext[e]->content_id] = s->ext[e];
  for (int t = 0; t < 8; t++)
    if (s->ext[CRAM_EXT_AUX_TAG + t]) by_id[2 + t] = s->ext[CRAM_EXT_AUX_TAG + t];
  for (cram_block* b : by_id) set_raw_sizes(b);

  // Compression.
  int L = fd->compression_level;
  int M = kCramMaskGzip | (fd->use_igzip >= 2 ? 0 : kCramMaskGzipRle) |
          (fd->use_bzip2 ? kCramMaskBzip2 : 0) |
          (fd->use_rans ? kCramMaskRans0 | kCramMaskRans1 : 0) | (fd->use_lzma ? kCramMaskLzma : 0);
  int F = L > 5 ? M : M & ~(kCramMaskGzip | kCramMaskBzip2 | kCramMaskLzma);
  cram_metrics* m = c->metrics;
  auto compress = [&](cram_block* b, cram_metrics* metrics, int method, int level) {
    return !b || cram_compress_block(fd, b, metrics, method, level) == 0;
  };
  bool ok = true;
  if (L > 5 && core->uncomp_size > 500) ok = ok && compress(core, nullptr, kCramMaskGzip, 1);
  ok = ok && compress(by_id[DS_IN], &m[DS_IN], M, L);
  cram_block* ba = h->codecs[DS_BA] && h->codecs[DS_BA]->codec == CRAM_E_EXTERNAL ? by_id[DS_BA] : core;
  if (L == 1) {
    ok = ok && compress(by_id[DS_QS], &m[DS_QS], F, 1);
    for (int id = 1; id <= 9; id++) ok = ok && compress(by_id[id], &m[id], M, 1);
  } else if (L == 2) {
    ok = ok && compress(by_id[DS_QS], &m[DS_QS], M, 1) && compress(ba, &m[DS_BA], M, 1) &&
         compress(by_id[DS_BB], &m[DS_BB], M, 1);
    for (int id = 1; id <= 9; id++) ok = ok && compress(by_id[id], &m[id], M, 2);
  } else if (L >= 3) {
    ok = ok && compress(by_id[DS_QS], &m[DS_QS], M, L) && compress(ba, &m[DS_BA], M, L) &&
         compress(by_id[DS_BB], &m[DS_BB], M, L);
    for (int id = 1; id <= 9; id++) ok = ok && compress(by_id[id], &m[id], M, L);
  }
  ok = ok && compress(by_id[DS_RN], &m[DS_RN], M & ~(kCramMaskRans0 | kCramMaskGzipRle), std::min(L, 9));
  ok = ok && compress(by_id[DS_NS], &m[DS_NS], M, L);
  for (int id = 1; id < kCramCodecSlots && ok; id++)
    if (by_id[id] && by_id[id]->method == CRAM_RAW) ok = compress(by_id[id], &m[id], M, L);
  if (!ok) return fail();

  // The block list: the core, then every block with data by content id.
  std::vector<cram_block*> list;
  list.push_back(core);
  for (cram_block* b : by_id)
    if (b && b->uncomp_size > 0) list.push_back(b);
  cram_block** blocks = static_cast<cram_block**>(std::malloc(list.size() * sizeof(cram_block*)));
  int32_t* ids = static_cast<int32_t*>(std::malloc(list.size() * sizeof(int32_t)));
  if (!blocks || !ids) {
    std::free(blocks);
    std::free(ids);
    return fail();
  }
  for (size_t i = 0; i < list.size(); i++) {
    blocks[i] = list[i];
    if (i) ids[i - 1] = list[i]->content_id;
  }
  // Blocks of the record encoder not listed are the slice's to release; of the others, those
  // left out are released here.
  for (cram_block* b : made)
    if (std::find(list.begin(), list.end(), b) == list.end()) cram_free_block(b);
  std::free(s->block);
  s->block = blocks;
  std::free(hd->block_content_ids);
  hd->block_content_ids = ids;
  hd->num_blocks = static_cast<int32_t>(list.size());
  hd->num_content_ids = hd->num_blocks - 1;

  cram_block* hb = cram_encode_slice_header(fd, s);
  if (!hb) return -1;
  cram_free_block(s->hdr_block);
  s->hdr_block = hb;
  s->header_bytes = static_cast<int32_t>(cram_block_size(hb, fd->version));
  return 0;
}

}  // namespace

int cram_encode_container(cram_fd* fd, cram_container* c) {
  if (!fd || !c || !c->bams || c->curr_c_rec <= 0) return -1;
  const int nslices = c->curr_slice;
  int64_t total = 0;
  for (int i = 0; i < nslices; i++) {
    if (!c->slices[i]) return -1;
    total += c->slices[i]->hdr->num_records;
  }
  if (total != c->curr_c_rec) {
    std::fprintf(stderr, "Container records do not fill its finished slices\n");
    return -1;
  }
  for (cram_stats*& st : c->stats) {
    if (!st && !(st = cram_stats_create())) return -1;
  }
  c->first_base = INT32_MAX;
  c->last_base = INT32_MIN;
  c->max_apos = 0;
  c->num_bases = 0;

  if (cram_fetch_slice_reference(fd, c, 0) < 0) return -1;
  const int32_t container_ref = c->ref_id;

  // Records into each slice.
  int r = 0;
  for (int i = 0; i < nslices; i++) {
    cram_slice* s = c->slices[i];
    cram_presize_slice(fd, s);
    s->nfeatures = 0;
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    const int32_t n = s->hdr->num_records;
    std::free(s->crecs);
    s->crecs = static_cast<cram_record*>(std::calloc(n > 0 ? size_t(n) : 1, sizeof(cram_record)));
    if (!s->crecs) {
      release_ref(fd, c);
      return -1;
    }
    for (int32_t j = 0; j < n; j++, r++) {
      BamRecord* b = c->bams[r];
      if (c->multi_seq && !fd->no_ref && b->tid >= 0 && b->tid != c->ref_id &&
          cram_fetch_slice_reference(fd, c, r) < 0) {
        release_ref(fd, c);
        return -1;
      }
      if (process_one_read(fd, c, s, &s->crecs[j], b, j) < 0) {
        release_ref(fd, c);
        return -1;
      }
      lo = std::min(lo, s->crecs[j].align_start);
      hi = std::max(hi, s->crecs[j].align_end);
    }
    if (c->multi_seq) {
      s->hdr->ref_seq_id = -2;
      s->hdr->ref_seq_start = 0;
      s->hdr->ref_seq_span = 0;
      // The index lists such a slice once per reference run; the records are gone by then.
      if (cram_slice_set_ref_runs(s) < 0) {
        release_ref(fd, c);
        return -1;
      }
    } else {
      s->hdr->ref_seq_id = c->ref_id;
      s->hdr->ref_seq_start = n ? lo : 0;
      s->hdr->ref_seq_span = n ? hi - lo + 1 : 0;
      if (n && s->deletion_reach > hi) s->hdr->ref_seq_span = s->deletion_reach - lo + 1;
    }
    cram_add_slice_totals(fd, s);
  }

  return_record_array(fd, c);

  if (cram_stats_distinct(stat_of(c, DS_RI)) > 1) {
    if (fd->verbose) std::fprintf(stderr, "Multi-ref container\n");
    c->ref_seq_id = -2;
    c->ref_seq_start = 0;
    c->ref_seq_span = 0;
  }

  // Reference checksums.
  for (int i = 0; i < nslices; i++) {
    cram_slice_header* hd = c->slices[i]->hdr;
    std::memset(hd->md5, 0, sizeof hd->md5);
    if (hd->ref_seq_id < 0 || c->multi_seq || fd->no_ref || hd->ref_seq_span <= 0) continue;
    const char* bases = nullptr;
    const int64_t n = slice_span_fetched(c, hd, &bases);
    // A slice that carries its own reference is checked against the bases it carries, N past
    // its contig's end; one that does not, against the contig's bases it spans, if any.
    const bool carried = carries_reference(fd, c->slices[i]);
    if (n <= 0 && !carried) continue;
    if (!slice_ref_digest(bases, n, carried ? int64_t(hd->ref_seq_span) - n : 0, hd->md5)) {
      release_ref(fd, c);
      return -1;
    }
  }

  c->num_records = 0;
  c->num_blocks = 0;
  c->length = 0;
  if (make_codecs(fd, c) < 0) {
    release_ref(fd, c);
    return -1;
  }

  int64_t counter = c->record_counter;
  for (int i = 0; i < nslices; i++) {
    if (fd->verbose) std::fprintf(stderr, "Encode slice %d\n", i);
    if (encode_slice(fd, c, c->slices[i], counter) < 0) {
      release_ref(fd, c);
      return -1;
    }
    counter += c->slices[i]->hdr->num_records;
  }

  cram_compression_header* h = c->comp_hdr;
  h->ref_seq_id = c->ref_seq_id;
  h->ref_seq_start = c->ref_seq_start;
  h->ref_seq_span = c->ref_seq_span;
  h->num_records = c->num_records;
  cram_block* chb = cram_encode_compression_header(fd, c, h);
  if (!chb) {
    release_ref(fd, c);
    return -1;
  }
  cram_free_block(c->comp_hdr_block);
  c->comp_hdr_block = chb;

  // Landmarks, header fields.
  std::free(c->landmark);
  c->landmark = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (nslices ? nslices : 1)));
  if (!c->landmark) {
    release_ref(fd, c);
    return -1;
  }
  c->num_landmarks = nslices;
  int64_t length = cram_block_size(chb, fd->version);
  int32_t blocks = 1;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (int i = 0; i < nslices; i++) {
    cram_slice* s = c->slices[i];
    c->landmark[i] = static_cast<int32_t>(length);
    length += s->header_bytes;
    for (int32_t j = 0; j < s->hdr->num_blocks; j++) length += cram_block_size(s->block[j], fd->version);
    blocks += s->hdr->num_blocks + 1;
    lo = std::min<int64_t>(lo, s->hdr->ref_seq_start);
    hi = std::max<int64_t>(hi, int64_t(s->hdr->ref_seq_start) + s->hdr->ref_seq_span);
  }
  if (length > INT32_MAX) {
    release_ref(fd, c);
    return -1;
  }
  c->length = static_cast<int32_t>(length);
  c->num_blocks = blocks;
  if (nslices) {
    c->ref_seq_id = c->slices[0]->hdr->ref_seq_id;
    c->ref_seq_start = c->slices[0]->hdr->ref_seq_start;
    c->ref_seq_span = static_cast<int32_t>(hi - c->ref_seq_start);
  }

  // The mapped records of a single reference lie within the span fetched for them.
  bool inside = true;
  if (!c->multi_seq && container_ref >= 0 && !fd->no_ref && c->first_base <= c->last_base)
    inside = c->first_base >= c->ref_start && c->last_base <= std::max(c->ref_end, c->ref_start);
  const int held = check_ref_held(fd, c);
  release_ref(fd, c);
  if (held < 0) return -1;
  if (!inside) {
    std::fprintf(stderr, "Container records lie outside their reference span\n");
    return -1;
  }
  return 0;
}

int cram_flush_container(cram_fd* fd, cram_container* c) {
  if (cram_encode_container(fd, c) != 0) return -1;
  return cram_write_container(fd, c);
}

// ---- Header rendering -------------------------------------------------------------------------

namespace {

// Appends ITF8(size of count and entries), ITF8(count), then the entries held in `body`.
int append_map(cram_block* out, cram_block* body, int32_t count) {
  int64_t size = itf8_size(count) + int64_t(body->byte);
  if (size > INT32_MAX) return -1;
  if (itf8_put_blk(out, static_cast<int32_t>(size)) < 0 || itf8_put_blk(out, count) < 0) return -1;
  return body->byte ? cram_block_append(out, body->data, body->byte) : 0;
}

struct BlockFree {
  void operator()(cram_block* b) const { cram_free_block(b); }
};
using BlockPtr = std::unique_ptr<cram_block, BlockFree>;

}  // namespace

cram_block* cram_encode_compression_header(cram_fd* fd, cram_container* c,
                                           cram_compression_header* h) {
  BlockPtr out(cram_new_block(CRAM_COMPRESSION_HEADER, 0));
  BlockPtr body(cram_new_block(CRAM_EXTERNAL, 0));
  if (!out || !body) return nullptr;

  // Preservation map.
  int32_t n = 0;
  {
    cram_block* td = h->TD_blk;
    if (cram_block_append(body.get(), "TD", 2) < 0 ||
        itf8_put_blk(body.get(), static_cast<int32_t>(td->byte)) < 0 ||
        (td->byte && cram_block_append(body.get(), td->data, td->byte) < 0))
      return nullptr;
    n++;
    if (fd->no_ref || fd->embed_ref) {
      const unsigned char rr[3] = {'R', 'R', 0};
      if (cram_block_append(body.get(), rr, 3) < 0) return nullptr;
      n++;
    }
    // Each row holds the 2-bit codes of the row's substitutes in their stored order.
    unsigned char sm[7] = {'S', 'M'};
    for (int row = 0; row < 5; row++) {
      unsigned char v = 0;
      for (int k = 0; k < 4; k++) {
        int code = 0;
        for (int j = 0; j < 4; j++)
          if (h->substitution_matrix[row][j] == kCramSubOrder[row][k]) code = j;
        v = static_cast<unsigned char>(v | code << (6 - 2 * k));
      }
      sm[2 + row] = v;
    }
    if (cram_block_append(body.get(), sm, 7) < 0) return nullptr;
    n++;
    const unsigned char rn[3] = {'R', 'N', 1};
    const unsigned char ap[3] = {'A', 'P', static_cast<unsigned char>(c->pos_sorted ? 1 : 0)};
    if (cram_block_append(body.get(), rn, 3) < 0 || cram_block_append(body.get(), ap, 3) < 0) return nullptr;
    n += 2;
    if (append_map(out.get(), body.get(), n) < 0) return nullptr;
  }

  // Data series map.
  body->byte = 0;
  n = 0;
  for (int series : kSeriesOrder) {
    cram_codec* codec = h->codecs[series];
    if (!codec) continue;
    if (codec->store(codec, body.get(), kSeriesKey[series], fd->version) < 0) return nullptr;
    n++;
  }
  if (append_map(out.get(), body.get(), n) < 0) return nullptr;

  // Tag map.
  body->byte = 0;
  n = 0;
  const cram_tag_set* tags = &c->tags_used;
  for (uint32_t i = 0; i < tags->n_buckets; i++) {
    if (!sam_header_map_in_use(tags, i)) continue;
    int32_t key = tags->keys[i];
    const char c1 = static_cast<char>(key >> 16), c2 = static_cast<char>(key >> 8);
    const char type = static_cast<char>(key & 0xff);
    if (itf8_put_blk(body.get(), key) < 0) return nullptr;
    n++;
    static const unsigned char kLen1[] = {4, 9, 3, 4, 1, 1, 1, 0, 1, 1, 1};
    static const unsigned char kLen2[] = {4, 9, 3, 4, 1, 2, 1, 0, 1, 1, 1};
    static const unsigned char kLen4[] = {4, 9, 3, 4, 1, 4, 1, 0, 1, 1, 1};
    static const unsigned char kArray6[] = {4, 6, 1, 1, 6, 1, 1, 6};
    static const unsigned char kArray1[] = {4, 6, 1, 1, 1, 1, 1, 1};
    int r = 0;
    switch (type) {
      case 'A': case 'c': case 'C': r = cram_block_append(body.get(), kLen1, sizeof kLen1); break;
      case 's': case 'S': r = cram_block_append(body.get(), kLen2, sizeof kLen2); break;
      case 'i': case 'I': case 'f': r = cram_block_append(body.get(), kLen4, sizeof kLen4); break;
      case 'B':
        if (tag_block_id(c1, c2, 'B') == 6) r = cram_block_append(body.get(), kArray6, sizeof kArray6);
        else r = cram_block_append(body.get(), kArray1, sizeof kArray1);
        break;
      case 'Z': case 'H': {
        int id = tag_block_id(c1, c2, type);
        const unsigned char stop[4] = {5, 2, 9, static_cast<unsigned char>(id ? id : 9)};
        r = cram_block_append(body.get(), stop, 4);
        break;
      }
      default:
        std::fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
        break;
    }
    if (r < 0) return nullptr;
  }
  if (append_map(out.get(), body.get(), n) < 0) return nullptr;

  out->uncomp_size = out->comp_size = static_cast<int32_t>(out->byte);
  if (fd->verbose) std::fprintf(stderr, "Wrote compression block header in %d bytes\n", out->comp_size);
  return out.release();
}

cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s) {
  const cram_slice_header* h = s->hdr;
  BlockPtr b(cram_new_block(CRAM_MAPPED_SLICE, 0));
  if (!b) return nullptr;
  size_t bound = 16 + 5 * (8 + size_t(h->num_blocks > 0 ? h->num_blocks : 0)) + 16;
  if (cram_block_reserve(b.get(), bound) < 0) return nullptr;
  char* cp = reinterpret_cast<char*>(b->data);
  size_t n = 0;
  n += itf8_put(cp + n, h->ref_seq_id);
  n += itf8_put(cp + n, h->ref_seq_start);
  n += itf8_put(cp + n, h->ref_seq_span);
  n += itf8_put(cp + n, h->num_records);
  if (major(fd->version) == 2) n += itf8_put(cp + n, static_cast<int32_t>(h->record_counter));
  else if (major(fd->version) >= 3) n += ltf8_put(cp + n, h->record_counter);
  n += itf8_put(cp + n, h->num_blocks);
  n += itf8_put(cp + n, h->num_content_ids);
  for (int32_t i = 0; i < h->num_content_ids; i++) n += itf8_put(cp + n, h->block_content_ids[i]);
  n += itf8_put(cp + n, h->ref_base_id);
  if (major(fd->version) != 1) {
    std::memcpy(cp + n, h->md5, 16);
    n += 16;
  }
  b->byte = n;
  b->uncomp_size = b->comp_size = static_cast<int32_t>(n);
  return b.release();
}

int cram_renumber_records(cram_fd* fd, cram_container* c) {
  if (!fd || !c) return -1;
  c->record_counter = fd->record_counter;
  int64_t shift = 0;
  for (int i = 0; i < c->curr_slice; i++) {
    cram_slice* s = c->slices[i];
    if (!s || !s->hdr || !s->hdr_block || i >= c->num_landmarks) return -1;
    c->landmark[i] = static_cast<int32_t>(c->landmark[i] + shift);
    s->hdr->record_counter = fd->record_counter;
    fd->record_counter += s->hdr->num_records;
    int64_t before = cram_block_size(s->hdr_block, fd->version);
    cram_block* hb = cram_encode_slice_header(fd, s);
    if (!hb) return -1;
    cram_free_block(s->hdr_block);
    s->hdr_block = hb;
    int64_t delta = cram_block_size(hb, fd->version) - before;
    s->header_bytes = static_cast<int32_t>(s->header_bytes + delta);
    shift += delta;
  }
  c->length = static_cast<int32_t>(c->length + shift);
  return 0;
}
