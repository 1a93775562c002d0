/*
 * Reads and writes the SAM header of a CRAM stream, and converts the library's header and record
 * fields into BAM structures. The major version, `fd->version >> 8`, selects the layout: version 1
 * keeps length-prefixed text straight in the file, later versions keep the same prefix and text in
 * the first block of a container. Writing emits the file definition first, then completes the
 * tags, rebuilds the text and stores it, so the stored text carries the tags just added. The
 * conversions do no file access and hand their allocations to the caller.
 */
#include "readdata/cram/cram_samheader_io.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "readdata/bamrecord.h"
#include "readdata/partseal.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/sam_header.h"

namespace {

// These deleters let the functions below return early at any failure and still release the blocks
// and containers made so far.
struct BlockFree {
  void operator()(cram_block* b) const { cram_free_block(b); }
};
struct ContainerFree {
  void operator()(cram_container* c) const { cram_free_container(c); }
};
using BlockPtr = std::unique_ptr<cram_block, BlockFree>;
using ContainerPtr = std::unique_ptr<cram_container, ContainerFree>;

// ---- Reading --------------------------------------------------------------------------------

// Reads n bytes in chunks, so that a corrupt length costs no more memory than the file holds.
// A NUL follows the bytes. Null on a short read or when memory runs out.
char* read_text(FILE* fp, uint32_t n) {
  // The buffer grows by at most 1 MiB ahead of the bytes read: a length of 2.5 MiB is read as 1, 1
  // and 0.5 MiB, and a last pass with nothing wanted ends the loop.
  const size_t kChunk = 1 << 20;
  char* buf = nullptr;
  size_t got = 0;
  for (;;) {
    size_t want = n - got < kChunk ? n - got : kChunk;
    char* grown = static_cast<char*>(std::realloc(buf, got + want + 1));
    if (!grown) { std::free(buf); return nullptr; }
    buf = grown;
    // Tested after the allocation, so a length of 0 still yields a one-byte buffer for the NUL and
    // not null, which callers take as failure.
    if (want == 0) break;
    if (std::fread(buf + got, 1, want, fp) != want) { std::free(buf); return nullptr; }
    got += want;
  }
  buf[n] = 0;
  return buf;
}

sam_header* read_header_v1(cram_fd* fd) {
  unsigned char len[4];
  if (std::fread(len, 1, 4, fd->fp) != 4) return nullptr;
  uint32_t n = cram_get_le32(len);
  // The parser takes an int length, so a larger value is refused before anything is allocated for
  // it.
  if (n > INT32_MAX) return nullptr;
  char* text = read_text(fd->fp, n);
  if (!text) return nullptr;
  // The first container follows the 4 length bytes and the text: a text of 1000 bytes moves the
  // offset by 1004.
  fd->first_container += static_cast<int64_t>(n) + 4;
  sam_header* h = sam_header_parse(text, static_cast<int>(n));
  std::free(text);
  return h;
}

// The header container: its first block holds the length-prefixed text; the other blocks and
// whatever the container length covers beyond them are padding that lets the header grow.
sam_header* read_header_container(cram_fd* fd) {
  ContainerPtr c(cram_read_container(fd));
  if (!c || c->num_blocks < 1) return nullptr;
  BlockPtr b(cram_read_block(fd));
  if (!b) return nullptr;
  // Measured before decompression, because the container's length counts its blocks as they are
  // stored.
  int64_t stored = cram_block_size(b.get(), fd->version);
  if (cram_uncompress_block(b.get()) != 0) return nullptr;
  // Ensures that the 4 prefix bytes exist before they are read, and keeps the unsigned subtraction
  // below from wrapping. A block of 100 bytes read from position 0 can hold at most 96 bytes of
  // text.
  if (b->uncomp_size < 0 || b->byte + 4 > static_cast<size_t>(b->uncomp_size)) return nullptr;
  uint32_t n = cram_get_le32(b->data + b->byte);
  if (n > static_cast<uint32_t>(b->uncomp_size) - 4 - b->byte) return nullptr;
  for (int i = 1; i < c->num_blocks; i++) {
    BlockPtr pad(cram_read_block(fd));
    if (!pad) return nullptr;
    stored += cram_block_size(pad.get(), fd->version);
  }
  // Leaves the stream at the next container: with a length of 5000 and blocks that take up 3000,
  // the remaining 2000 bytes are skipped.
  if (c->length > stored && cram_skip_bytes(fd, c->length - stored) != 0) return nullptr;
  // The text in the block need not be NUL-terminated; an empty text must not be taken as a
  // NUL-terminated one.
  const char* text = reinterpret_cast<const char*>(b->data + b->byte + 4);
  return n ? sam_header_parse(text, static_cast<int>(n)) : sam_header_new();
}

// ---- Writing --------------------------------------------------------------------------------

int write_file_def(cram_fd* fd) {
  cram_file_def* def = fd->file_def;
  // A major version of 0 marks a definition not yet filled in; once it is set, further calls write
  // nothing. Version 0x300 is split into major 3 and minor 0.
  if (def->major_version != 0) return 0;
  def->major_version = static_cast<uint8_t>(fd->version >> 8);
  def->minor_version = static_cast<uint8_t>(fd->version & 0xff);
  return std::fwrite(def, 1, 26, fd->fp) == 26 ? 0 : -1;
}

int write_header_v1(cram_fd* fd, const char* text, int len) {
  unsigned char n[4];
  cram_put_le32(n, static_cast<uint32_t>(len));
  if (std::fwrite(n, 1, 4, fd->fp) != 4) return -1;
  if (len && std::fwrite(text, 1, static_cast<size_t>(len), fd->fp) != static_cast<size_t>(len))
    return -1;
  return 0;
}

// A RAW FILE_HEADER block (content id 0) holding `len` bytes of `text` (null: zeros).
cram_block* file_header_block(const char* prefix, size_t prefixLen, const char* text, size_t len) {
  BlockPtr b(cram_new_block(CRAM_FILE_HEADER, 0));
  if (!b || cram_block_reserve(b.get(), prefixLen + len + 1) < 0) return nullptr;
  if (prefixLen) std::memcpy(b->data, prefix, prefixLen);
  if (text)
    std::memcpy(b->data + prefixLen, text, len);
  else
    std::memset(b->data + prefixLen, 0, len);
  // `byte` is the write position here, so it ends up behind the content; the version 2 path
  // appends its padding from there.
  b->byte = prefixLen + len;
  b->comp_size = b->uncomp_size = static_cast<int32_t>(b->byte);
  return b.release();
}

// The text in the first block of a container. A 2.x header block carries 10000 zero bytes of
// room to grow after its text; a 3.0 header is followed by a second, zero-filled block of half
// the first block's stored size, at most 10000 bytes.
int write_header_container(cram_fd* fd, const char* text, int len) {
  const size_t kPad = 10000;
  const bool v3 = (fd->version >> 8) >= 3;
  unsigned char n[4];
  cram_put_le32(n, static_cast<uint32_t>(len));
  // Summed in 64 bits, so the sum cannot wrap. The longest text accepted is 2147473643 bytes,
  // which keeps the padded version 2 block within its 32-bit sizes.
  if (static_cast<int64_t>(len) + 4 + kPad > INT32_MAX) return -1;

  BlockPtr b(file_header_block(reinterpret_cast<const char*>(n), 4, text, static_cast<size_t>(len)));
  if (!b) return -1;
  ContainerPtr c(cram_new_container(0, 0));
  if (!c) return -1;
  BlockPtr pad;

  if (v3) {
    // A part's header holds the placeholder of its seal, replaced in place once the part is
    // complete: that block stays uncompressed.
    const bool sealed = std::string_view(text, static_cast<size_t>(len)).find(partseal::placeholderField()) !=
                        std::string_view::npos;
    if (fd->compression_level > 0 && !sealed &&
        cram_compress_block(fd, b.get(), nullptr, kCramMaskGzip, fd->compression_level) != 0)
      return -1;
    // Must follow the compression, since the padding size, the second landmark and the container
    // length all derive from the stored size. A stored size of 3000 gives 1500 bytes of padding,
    // one of 30000 gives 10000.
    int64_t s = cram_block_size(b.get(), fd->version);
    size_t p = std::min<size_t>(static_cast<size_t>(s * 0.5), kPad);
    pad.reset(file_header_block(nullptr, 0, nullptr, p));
    if (!pad) return -1;
    c->num_blocks = 2;
    c->num_landmarks = 2;
    c->landmark = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t)));
    if (!c->landmark) return -1;
    c->landmark[0] = 0;
    c->landmark[1] = static_cast<int32_t>(s);
    c->length = static_cast<int32_t>(s + cram_block_size(pad.get(), fd->version));
  } else {
    if (cram_block_reserve(b.get(), kPad) < 0) return -1;
    // The zeros count towards the block but not towards the length prefix, so a reader stops at
    // the end of the text: 500 bytes of text make a block of 10504 bytes whose prefix says 500.
    std::memset(b->data + b->byte, 0, kPad);
    b->byte += kPad;
    b->comp_size = b->uncomp_size = static_cast<int32_t>(b->byte);
    c->num_blocks = 1;
    c->num_landmarks = 1;
    c->landmark = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    if (!c->landmark) return -1;
    c->landmark[0] = 0;
    c->length = static_cast<int32_t>(cram_block_size(b.get(), fd->version));
  }

  if (cram_write_container_header(fd, c.get()) != 0 || cram_write_block(fd, b.get()) != 0)
    return -1;
  if (pad && cram_write_block(fd, pad.get()) != 0) return -1;
  return 0;
}

}  // namespace

sam_header* cram_read_sam_header(cram_fd* fd) {
  if ((fd->version >> 8) == 1) return read_header_v1(fd);
  return read_header_container(fd);
}

// Changes the caller's header as well as the file: the read group and M5 tags added here stay in
// `h`.
int cram_write_sam_header(cram_fd* fd, sam_header* h) {
  if (!fd || !h) return -1;
  if (write_file_def(fd) != 0) return -1;
  const int major = fd->version >> 8;
  if (major == 1 && !sam_header_find_rg(h, "UNKNOWN") &&
      sam_header_add(h, "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", nullptr) < 0)
    return -1;
  if (fd->refs && !fd->no_ref && cram_add_m5_tags(fd, h) != 0) return -1;
  // Has to come after the last tag change and before the text and its length are fetched, as both
  // describe the rebuilt header.
  if (sam_header_rebuild(h) != 0) return -1;
  const char* text = sam_header_text(h);
  int len = sam_header_length(h);
  if (len < 0) return -1;

  if (major == 1) {
    if (write_header_v1(fd, text, len) != 0) return -1;
  } else if (write_header_container(fd, text, len) != 0) {
    return -1;
  }
  // Flushing here brings out errors of buffered writes while the caller can still be told.
  return std::fflush(fd->fp) == 0 ? 0 : -1;
}

// ---- Conversions ----------------------------------------------------------------------------

BamHeader* cram_header_to_bam(sam_header* h) {
  struct Destroy {
    void operator()(BamHeader* b) const {
      bam_header_destroy(b);
      std::free(b);
    }
  };
  // Zeroed memory lets the deleter run on a half-built header, whose unset pointers are null.
  std::unique_ptr<BamHeader, Destroy> b(static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader))));
  if (!b) return nullptr;
  int len = sam_header_length(h);
  const char* text = sam_header_text(h);
  if (len < 0) return nullptr;
  b->text = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
  if (!b->text) return nullptr;
  if (len) std::memcpy(b->text, text, static_cast<size_t>(len));
  b->text[len] = 0;
  b->textLen = len;
  if (h->nref > 0) {
    b->targetName = static_cast<char**>(std::calloc(h->nref, sizeof(char*)));
    b->targetLen = static_cast<uint32_t*>(std::calloc(h->nref, sizeof(uint32_t)));
    if (!b->targetName || !b->targetLen) return nullptr;
    // Set only once both arrays exist, but before the names are copied: if a copy fails, the
    // deleter finds the count in place and null in the slots not reached.
    b->nTargets = h->nref;
    for (int i = 0; i < h->nref; i++) {
      b->targetName[i] = strdup(h->ref[i].name ? h->ref[i].name : "");
      if (!b->targetName[i]) return nullptr;
      b->targetLen[i] = h->ref[i].len;
    }
  }
  return b.release();
}

namespace {

// Letter → 4-bit BAM code, either case; everything else is N (15).
struct BaseCodes {
  uint8_t code[256];
  constexpr BaseCodes() : code() {
    const char* letters = "=ACMGRSVTWYHKDBN";
    for (int i = 0; i < 256; i++) code[i] = 15;
    // A letter's position in the string is its code: A is 1, C is 2, G is 4 and T is 8.
    for (int i = 0; i < 16; i++) {
      unsigned char u = static_cast<unsigned char>(letters[i]);
      code[u] = static_cast<uint8_t>(i);
      // Only letters get a second entry; the same shift applied to '=' would land on ']' and give
      // it code 0.
      if (u >= 'A' && u <= 'Z') code[u + ('a' - 'A')] = static_cast<uint8_t>(i);
    }
  }
};
constexpr BaseCodes kBaseCodes;

}  // namespace

// Lays out name, CIGAR, packed bases and qualities in the record's data, in that order, and leaves
// `aux_len` bytes at the end for the caller to fill. A record passed in is reused along with its
// buffer; a null `*bp` receives a new one, which the caller owns even if a later step fails.
int cram_construct_bam_record(BamRecord** bp, int aux_len, const char* name, int name_len,
                              int flags, int ref_id, int start, int end, int mapq,
                              uint32_t ncigar, const uint32_t* cigar, int mate_ref_id,
                              int mate_pos, int tlen, int seq_len, const char* seq,
                              const char* qual) {
  // The BAM layout stores the name length with its NUL in 8 bits and the CIGAR count in 16.
  if (name_len < 0 || name_len > 254 || ncigar > 65535 || seq_len < 0 || aux_len < 0) return -1;
  // A name of 10 characters, 1 CIGAR operation, 101 bases and 20 aux bytes need 11 + 4 + 51 + 101
  // + 20 = 187 bytes, for which a new buffer gets 256.
  const int64_t need = int64_t(name_len) + 1 + 4 * int64_t(ncigar) + (int64_t(seq_len) + 1) / 2 +
                       seq_len + aux_len;
  if (need > INT32_MAX) return -1;

  BamRecord* b = *bp;
  if (!b) {
    b = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    if (!b) return -1;
    *bp = b;
  }
  if (need > b->dataCap) {
    int64_t cap = 1;
    while (cap < need) cap <<= 1;
    // The next power of two above 2^30 does not fit the 32-bit capacity, so the largest buffers
    // are cut to INT32_MAX, which still covers `need`.
    cap = std::min<int64_t>(cap, INT32_MAX);
    // The result is kept apart until it is checked, so a failure leaves the record with its old
    // buffer and capacity.
    void* grown = std::realloc(b->data, static_cast<size_t>(cap));
    if (!grown) return -1;
    b->data = static_cast<uint8_t*>(grown);
    b->dataCap = static_cast<int32_t>(cap);
  }

  b->dataLen = static_cast<int32_t>(need);
  b->tid = ref_id;
  b->pos = start - 1;
  // A 1-based inclusive end equals a 0-based exclusive one, so only the start is shifted: 101 to
  // 200 becomes 100 to 200.
  b->bin = bam_reg2bin(static_cast<uint32_t>(start - 1), static_cast<uint32_t>(end));
  b->qual = static_cast<uint8_t>(mapq);
  b->qnameLen = static_cast<uint8_t>(name_len + 1);
  b->flag = static_cast<uint16_t>(flags);
  b->nCigar = static_cast<uint16_t>(ncigar);
  b->seqLen = seq_len;
  b->mtid = mate_ref_id;
  // Unsigned: the mate position INT32_MIN that a BAM position of INT32_MAX was stored as wraps back.
  b->mpos = static_cast<int32_t>(static_cast<uint32_t>(mate_pos) - 1u);
  b->isize = tlen;
  b->auxLen = aux_len;

  uint8_t* cp = b->data;
  if (name_len) std::memcpy(cp, name, static_cast<size_t>(name_len));
  cp[name_len] = 0;
  cp += name_len + 1;
  if (ncigar) std::memcpy(cp, cigar, 4 * size_t(ncigar));
  cp += 4 * size_t(ncigar);
  // Read as unsigned, so that bytes above 127 index the code table from its start and not before
  // it.
  const unsigned char* s = reinterpret_cast<const unsigned char*>(seq);
  int i = 0;
  // Two bases share a byte, the first in the high half; an odd last base leaves the low half 0.
  // "ACG" becomes 0x12 0x40.
  for (; i + 1 < seq_len; i += 2)
    *cp++ = static_cast<uint8_t>(kBaseCodes.code[s[i]] << 4 | kBaseCodes.code[s[i + 1]]);
  if (i < seq_len) *cp++ = static_cast<uint8_t>(kBaseCodes.code[s[i]] << 4);
  if (qual) {
    if (seq_len) std::memcpy(cp, qual, static_cast<size_t>(seq_len));
  } else {
    // BAM marks absent qualities with 0xFF for the bases, so the field keeps its full length.
    std::memset(cp, 0xFF, static_cast<size_t>(seq_len));
  }
  return 0;
}
