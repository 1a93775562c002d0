/*
 * Reads, writes and frees CRAM containers and the slices inside them. On reading,
 * cram_read_container parses one header into a fresh container, and cram_read_slice then takes a
 * slice header block and the data blocks it announces from the same stream. On writing, a
 * container goes out whole through cram_write_container, or in two steps:
 * cram_write_container_data puts the data blocks in a part file and drops them from memory, and
 * cram_write_container_to later writes the headers and copies the data back in between. The handle
 * carries state from one call to the next: `err`, `eof` and `empty_container`, the last of which
 * decides whether the end of the stream counts as clean.
 */
#include "readdata/cram/cram_container.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/crc32dispatch.h"

static_assert(CRAM_EXT_BLOCKS == kCramTotalBlocks,
              "the handle's running totals follow every external block of a slice");

namespace {

constexpr int32_t kEofStart = 4542278;  // "EOF" as the ITF8 bytes E0 45 4F 46
// Room on the stack for a header of up to 203 landmarks, as headerBound gives 64 + 5 * 203 = 1079;
// a container with 204 needs 1084 bytes and goes to the heap.
constexpr int kSmallHeader = 1080;
// The index covers content ids 0 to 1023.
constexpr int kBlockIndexSize = 1024;
constexpr size_t kCopyChunk = 16384;
constexpr size_t kSkipChunk = 65536;
// Content ids of the six external blocks of every slice, by role.
constexpr int kExtContentId[kCramSliceBaseBlocks] = {11, 0, 12, 13, 14, 1};

// Lets a unique_ptr own memory from malloc, which has to go back through free and not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The minor number sits in the low eight bits, so 0x0301 gives 3.
inline int major(int version) { return version >> 8; }

// Upper bound of an encoded container header, CRC-32 included.
inline size_t headerBound(int32_t landmarks) {
  // The fixed fields need at most 53 bytes: seven ITF8 numbers of up to 5 bytes, or a 4-byte
  // length in place of the first, and two LTF8 numbers of up to 9. With the 4 bytes of the CRC-32
  // that makes 57, below the 64 allowed here. Each landmark adds at most 5.
  return 64 + 5 * static_cast<size_t>(landmarks > 0 ? landmarks : 0);
}

// The container header of `version` as written, without the CRC-32. `ref`, `start` and
// `span` are passed apart because a multi-reference container writes -2, 0 and 0.
size_t encodeContainerHeader(int version, const cram_container* c, int32_t ref, int32_t start,
                             int32_t span, unsigned char* buf) {
  char* cp = reinterpret_cast<char*>(buf);
  size_t n = 0;
  // The layout depends on the major version. Version 1 spells the length in ITF8 and has neither
  // record counter nor base count; later versions use four little-endian bytes. Version 2 keeps
  // the counter to 32 bits in ITF8, while 3 and up write it as LTF8. cram_read_container takes the
  // same branches, so a change here needs its counterpart there.
  if (major(version) == 1) {
    n += itf8_put(cp + n, c->length);
  } else {
    cram_put_le32(buf, static_cast<uint32_t>(c->length));
    n = 4;
  }
  n += itf8_put(cp + n, ref);
  n += itf8_put(cp + n, start);
  n += itf8_put(cp + n, span);
  n += itf8_put(cp + n, c->num_records);
  if (major(version) == 2) {
    n += itf8_put(cp + n, static_cast<int32_t>(c->record_counter));
    n += ltf8_put(cp + n, c->num_bases);
  } else if (major(version) >= 3) {
    n += ltf8_put(cp + n, c->record_counter);
    n += ltf8_put(cp + n, c->num_bases);
  }
  n += itf8_put(cp + n, c->num_blocks);
  n += itf8_put(cp + n, c->num_landmarks);
  for (int32_t i = 0; i < c->num_landmarks; i++) n += itf8_put(cp + n, c->landmark[i]);
  return n;
}

cram_container* allocContainer() {
  // Zeroed memory matters: cram_free_container may run on a container at any stage of being
  // filled, and it tells by null pointers what there is to release.
  cram_container* c = static_cast<cram_container*>(std::calloc(1, sizeof(cram_container)));
  if (!c) return nullptr;
  c->curr_ref = -2;
  c->pos_sorted = 1;
  return c;
}

// The stream ended where a container header should start. Files from 2.1 on end with the
// end-of-file container; one that ends without it has lost data.
void noMoreContainers(cram_fd* fd) {
  if (fd->version == CRAM_VERSION_2_0)
    fd->eof = 1;  // 2.0 files have no end-of-file container
  else
    fd->eof = fd->empty_container ? 1 : 2;
  // A 1.0 file without the marker also ends with `eof` at 2, but `err` stays 0 because this test
  // starts at 2.1.
  if (fd->eof == 2 && fd->version >= CRAM_VERSION_2_1) fd->err = EIO;
}

// Reads numbers of a container header, counting the bytes taken and keeping the CRC-32 of the
// bytes as read: writers spell some numbers (reference id -1) in more bytes than others do, and
// the CRC covers the spelling in the file.
struct HeaderReader {
  cram_fd* fd;
  int64_t bytes = 0;
  uint32_t crc = 0;
  bool ok = true;

  void take(const unsigned char* raw, int n) {
    bytes += n;
    crc = crc32_dispatch(crc, raw, static_cast<uint32_t>(n));
  }
  void i32(int32_t* v) {
    // A failed read is sticky: later calls do nothing, so the caller can read a row of fields and
    // test `ok` once at the end. Fields after the failure keep the values they had.
    if (!ok) return;
    unsigned char raw[5];
    int n = itf8_read(fd, v, raw);
    if (n < 0) ok = false;
    else take(raw, n);
  }
  void i64(int64_t* v) {
    if (!ok) return;
    unsigned char raw[9];
    int n = ltf8_read(fd, v, raw);
    if (n < 0) ok = false;
    else take(raw, n);
  }
};

bool readExact(FILE* fp, void* buf, size_t n) { return std::fread(buf, 1, n, fp) == n; }

// Whether `b` is one of the first `n` entries of `list`.
bool listed(cram_block* const* list, int32_t n, const cram_block* b) {
  // `list` may be null while `n` is not 0: a slice whose body was released keeps its header, and
  // with it the block count.
  for (int32_t i = 0; list && i < n; i++)
    if (list[i] == b) return true;
  return false;
}

void releaseSliceBody(cram_slice* s) {
  // The block count lives in the header, so the header has to outlast this function;
  // cram_free_slice releases it only afterwards.
  int32_t nblocks = s->hdr ? s->hdr->num_blocks : 0;
  // The writer files its external blocks among the data blocks too: release each once.
  for (cram_block*& e : s->ext) {
    // Blocks that are also in `block` are left to the loop below. This test has to come first,
    // while `block` still exists to be searched.
    if (e && e != s->hdr_block && !listed(s->block, nblocks, e)) cram_free_block(e);
    e = nullptr;
  }
  if (s->block) {
    for (int32_t i = 0; i < nblocks; i++) cram_free_block(s->block[i]);
    std::free(s->block);
    s->block = nullptr;
  }
  // Only the array goes: its entries point to blocks owned by `block`, which have just been
  // released.
  std::free(s->block_by_id);
  s->block_by_id = nullptr;
  std::free(s->crecs);
  s->crecs = nullptr;
  std::free(s->cigar);
  s->cigar = nullptr;
  s->cigar_alloc = s->ncigar = 0;
  std::free(s->features);
  s->features = nullptr;
  s->nfeatures = s->afeatures = 0;
  std::free(s->TN);
  s->TN = nullptr;
  s->nTN = s->aTN = 0;
  string_pool_destroy(s->pair_keys);
  s->pair_keys = nullptr;
  sam_header_map_free(&s->pair[0]);
  sam_header_map_free(&s->pair[1]);
}

bool makeBaseBlocks(cram_slice* s) {
  for (int i = 0; i < kCramSliceBaseBlocks; i++) {
    s->ext[i] = cram_new_block(CRAM_EXTERNAL, kExtContentId[i]);
    if (!s->ext[i]) return false;
  }
  return true;
}

// The index of external blocks by content id, when every such id fits it.
bool indexBlocks(cram_slice* s) {
  // With no external block at all these start values stay, pass the range test below, and give an
  // index of null entries.
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  int32_t n = s->hdr->num_blocks;
  for (int32_t i = 0; i < n; i++) {
    if (s->block[i]->content_type != CRAM_EXTERNAL) continue;
    if (s->block[i]->content_id < lo) lo = s->block[i]->content_id;
    if (s->block[i]->content_id > hi) hi = s->block[i]->content_id;
  }
  // One id out of range turns the index off for the whole slice: ids 0, 11 and 14 fit, but with
  // 5000 added `block_by_id` stays null. That still counts as success.
  if (hi >= kBlockIndexSize || lo < 0) return true;  // readers search `block` instead
  s->block_by_id = static_cast<cram_block**>(std::calloc(kBlockIndexSize, sizeof(cram_block*)));
  if (!s->block_by_id) return false;
  // If two external blocks share an id, the later one takes the entry.
  for (int32_t i = 0; i < n; i++)
    if (s->block[i]->content_type == CRAM_EXTERNAL)
      s->block_by_id[s->block[i]->content_id] = s->block[i];
  return true;
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------------

cram_container* cram_new_container(int nrec, int nslice) {
  // The product is tested in 64 bits because max_c_rec is a 32-bit number: 100000 records by 30000
  // slices would be 3000000000 and is refused.
  if (nrec < 0 || nslice < 0 || int64_t(nrec) * nslice > INT32_MAX) return nullptr;
  cram_container* c = allocContainer();
  if (!c) return nullptr;
  c->max_rec = nrec;
  c->max_slice = nslice;
  c->max_c_rec = nrec * nslice;
  // One slot to start with, which is all the usual container of one slice needs.
  c->slices = static_cast<cram_slice**>(std::calloc(1, sizeof(cram_slice*)));
  // Set before the allocations are checked; cram_free_container looks at `slices` before it uses
  // this count.
  c->alloc_slice = 1;
  c->comp_hdr = cram_new_compression_header();
  c->metrics = static_cast<cram_metrics*>(std::malloc(sizeof(cram_metrics) * kCramMetrics));
  if (!c->slices || !c->comp_hdr || !c->metrics) {
    cram_free_container(c);
    return nullptr;
  }
  for (int i = 0; i < kCramMetrics; i++) cram_init_metrics(&c->metrics[i]);
  return c;
}

// Returns the place for the slice numbered curr_slice, growing the array when needed, or null when
// the container is full or memory runs out. The pointer goes into an array that a later call may
// move, so it must not be kept across calls. On failure the old array stays valid and owned by the
// container.
cram_slice** cram_container_slice_slot(cram_container* c) {
  const int32_t i = c->curr_slice;
  if (i < 0 || i >= c->max_slice) return nullptr;
  if (i >= c->alloc_slice) {
    // Doubling keeps a container of many small slices at a few copies of the array in all.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(c->max_slice, 2 * int64_t(c->alloc_slice)));
    cram_slice** grown = static_cast<cram_slice**>(std::realloc(c->slices, sizeof(cram_slice*) * size_t(n)));
    if (!grown) return nullptr;
    // New slots have to be null, because cram_free_container walks all alloc_slice slots and takes
    // whatever is not null for a slice. With max_slice at 5, the array of a new container grows
    // from 1 slot to 2, 4 and then 5.
    std::fill(grown + c->alloc_slice, grown + n, nullptr);
    c->slices = grown;
    c->alloc_slice = n;
  }
  return &c->slices[i];
}

void cram_free_container(cram_container* c) {
  if (!c) return;
  std::free(c->landmark);
  cram_free_compression_header(c->comp_hdr);
  cram_free_block(c->comp_hdr_block);
  // `slice` can be one of the listed slices or a separate one. The loop notes which, so that it is
  // released exactly once.
  bool currentListed = false;
  if (c->slices) {
    for (int32_t i = 0; i < c->alloc_slice; i++) {
      if (!c->slices[i]) continue;
      if (c->slices[i] == c->slice) currentListed = true;
      cram_free_slice(c->slices[i], 0);
    }
    std::free(c->slices);
  }
  if (c->slice && !currentListed) cram_free_slice(c->slice, 0);
  sam_header_map_free(&c->tags_used);
  for (cram_stats* st : c->stats) cram_stats_free(st);
  std::free(c->metrics);
  // A container that was never encoded still holds its copied records.
  if (c->bams) {
    for (int32_t i = 0; i < c->alloc_c_rec; i++) bam_record_free(c->bams[i]);
    std::free(c->bams);
  }
  std::free(c);
}

void cram_free_slice_header(cram_slice_header* h) {
  if (!h) return;
  std::free(h->block_content_ids);
  std::free(h);
}

cram_slice* cram_new_slice(int content_type, int nrecs) {
  if (nrecs < 0) return nullptr;
  cram_slice* s = static_cast<cram_slice*>(std::calloc(1, sizeof(cram_slice)));
  if (!s) return nullptr;
  s->hdr = static_cast<cram_slice_header*>(std::calloc(1, sizeof(cram_slice_header)));
  bool ok = s->hdr != nullptr;
  if (ok) {
    s->hdr->content_type = content_type;
    // A slice of no records still asks for one, since calloc of zero elements may return null,
    // which would look like a failure.
    s->crecs = static_cast<cram_record*>(std::calloc(nrecs ? nrecs : 1, sizeof(cram_record)));
    s->pair_keys = string_pool_create(8192);
    ok = s->crecs && s->pair_keys && makeBaseBlocks(s);
  }
  if (!ok) {
    cram_free_slice(s, 0);
    return nullptr;
  }
  return s;
}

// With keep_header set, the slice struct, its header, header block and reference runs survive.
// That is what cram_write_container_to, cram_container_slice_info and cram_container_slice_runs
// need after the data blocks have gone to a part file. The body's pointers are null afterwards, so
// a second call without keep_header finishes the release.
void cram_free_slice(cram_slice* s, int keep_header) {
  if (!s) return;
  releaseSliceBody(s);
  if (keep_header) return;
  std::free(s->ref_runs);
  cram_free_slice_header(s->hdr);
  cram_free_block(s->hdr_block);
  std::free(s);
}

// ---- Container headers -----------------------------------------------------------------------

cram_container* cram_read_container(cram_fd* fd) {
  fd->err = 0;
  fd->eof = 0;
  // Taken before the first byte is read, so that file_offset is the start of the header.
  int64_t offset = ftello(fd->fp);

  int32_t length;
  unsigned char lengthRaw[5];
  int lengthBytes;
  if (major(fd->version) == 1) {
    lengthBytes = itf8_read(fd, &length, lengthRaw);
    if (lengthBytes < 0) {
      noMoreContainers(fd);
      return nullptr;
    }
  } else {
    // A stream that stops after one to three bytes of the length is treated like one that stops
    // before it.
    if (!readExact(fd->fp, lengthRaw, 4)) {
      noMoreContainers(fd);
      return nullptr;
    }
    length = static_cast<int32_t>(cram_get_le32(lengthRaw));
    lengthBytes = 4;
  }

  cram_container* c = allocContainer();
  if (!c) {
    fd->err = errno ? errno : ENOMEM;
    return nullptr;
  }
  // From here on, each early return frees the container and the landmarks read so far; only the
  // release at the end hands it to the caller.
  std::unique_ptr<cram_container, void (*)(cram_container*)> hold(c, cram_free_container);
  c->length = length;
  c->file_offset = offset;

  HeaderReader rd{fd};
  // The length was read before the container existed, so its bytes are fed in now. They have to
  // come first, as the CRC-32 depends on the order of the bytes and starts with the length.
  rd.take(lengthRaw, lengthBytes);
  rd.i32(&c->ref_seq_id);
  rd.i32(&c->ref_seq_start);
  rd.i32(&c->ref_seq_span);
  rd.i32(&c->num_records);
  if (major(fd->version) == 2) {
    int32_t counter = 0;
    rd.i32(&counter);
    c->record_counter = counter;
    rd.i64(&c->num_bases);
  } else if (major(fd->version) >= 3) {
    rd.i64(&c->record_counter);
    rd.i64(&c->num_bases);
  }
  rd.i32(&c->num_blocks);
  rd.i32(&c->num_landmarks);
  // These are signed 32-bit numbers, so a damaged file can yield negative ones. They are refused
  // before any count is used as a size.
  if (rd.ok && (c->length < 0 || c->num_blocks < 0 || c->num_landmarks < 0)) {
    fd->err = EILSEQ;
    return nullptr;
  }
  // The landmark count comes from the file: the array grows with what is really read.
  int32_t cap = 0, want = c->num_landmarks;
  for (int32_t i = 0; rd.ok && i < want; i++) {
    if (i == cap) {
      // Starts at 16 entries at most, doubles, and ends exactly at `want`: 50 landmarks give 16,
      // 32, 50. Comparing with want / 2 first keeps cap * 2 from overflowing.
      cap = cap ? (cap > want / 2 ? want : cap * 2) : (want < 16 ? want : 16);
      size_t bytes = sizeof(int32_t) * static_cast<size_t>(cap);
      int32_t* grown = static_cast<int32_t*>(std::realloc(c->landmark, bytes));
      if (!grown) {
        fd->err = errno ? errno : ENOMEM;
        return nullptr;
      }
      c->landmark = grown;
    }
    rd.i32(&c->landmark[i]);
  }
  if (rd.ok && fd->version >= CRAM_VERSION_3_0) {
    unsigned char b[4];
    rd.ok = readExact(fd->fp, b, 4);
    if (rd.ok) {
      c->crc32 = cram_get_le32(b);
      // Counted by hand and not through take: the stored checksum is part of the header's size but
      // not of the bytes it covers.
      rd.bytes += 4;
    }
  }
  if (!rd.ok) {
    // Cut inside a container header.
    fd->eof = 2;
    fd->err = EIO;
    return nullptr;
  }
  if (fd->version >= CRAM_VERSION_3_0 && !fd->ignore_crc32 && rd.crc != c->crc32) {
    if (!fd->quiet) std::fprintf(stderr, "Container header CRC32 failure\n");
    fd->err = EILSEQ;
    return nullptr;
  }

  c->header_size = rd.bytes;
  c->max_slice = c->num_landmarks;
  c->curr_slice = c->curr_rec = c->max_rec = 0;
  // Reference id -2 marks a container whose records lie on several references. The handle's flag
  // is only ever set here, so one such container leaves it on for those that follow.
  if (c->ref_seq_id == -2) {
    c->multi_seq = 1;
    fd->multi_ref_per_slice = 1;
  }
  // Kept on the handle for the next call: if the stream ends there, noMoreContainers reads it to
  // learn whether the last container was the end-of-file marker.
  fd->empty_container =
      c->ref_seq_id == -1 && c->ref_seq_start == kEofStart && c->num_records == 0 ? 1 : 0;
  return hold.release();
}

int cram_write_container_header(cram_fd* fd, cram_container* c) {
  if (c->num_landmarks < 0 || (c->num_landmarks > 0 && !c->landmark)) return -1;
  unsigned char small[kSmallHeader];
  std::unique_ptr<unsigned char, FreeDeleter> big;
  unsigned char* buf = small;
  if (headerBound(c->num_landmarks) > sizeof small) {
    big.reset(static_cast<unsigned char*>(std::malloc(headerBound(c->num_landmarks))));
    if (!big) return -1;
    buf = big.get();
  }
  // The buffer was sized by headerBound, which has room for the checksum appended below.
  size_t n = c->multi_seq ? encodeContainerHeader(fd->version, c, -2, 0, 0, buf)
                          : encodeContainerHeader(fd->version, c, c->ref_seq_id,
                                                  c->ref_seq_start, c->ref_seq_span, buf);
  // The checksum covers the header exactly as encoded, so it is computed last and then placed
  // behind it. It is also kept in the container.
  if (fd->version >= CRAM_VERSION_3_0) {
    c->crc32 = crc32_dispatch(0, buf, static_cast<uint32_t>(n));
    cram_put_le32(buf + n, c->crc32);
    n += 4;
  }
  return std::fwrite(buf, 1, n, fd->fp) == n ? 0 : -1;
}

// Builds the marker in `out`, which must hold kEofContainerMax bytes, and returns its length. The
// block is made first because the container header states its size. For version 3 the block takes
// 11 + 4 = 15 bytes and the header 19 + 4 = 23, 38 in all; for 2.1 there are no checksums, which
// gives 11 + 19 = 30.
size_t cram_eof_container(int fileVersion, unsigned char* out) {
  // Whatever the minor version, the marker is the 3.0 one for major 3 and the 2.1 one
  // otherwise: an empty container at position 4542278 of reference -1 whose one block is a
  // compression header of three empty maps.
  bool v3 = major(fileVersion) == 3;
  int version = v3 ? CRAM_VERSION_3_0 : CRAM_VERSION_2_1;
  static const unsigned char kEmptyMaps[6] = {1, 0, 1, 0, 1, 0};
  unsigned char block[32];
  size_t bn = 0;
  block[bn++] = CRAM_RAW;
  block[bn++] = CRAM_COMPRESSION_HEADER;
  char* bp = reinterpret_cast<char*>(block);
  // Content id 0, then the compressed and the uncompressed size, which are equal because the block
  // is stored raw.
  bn += itf8_put(bp + bn, 0);
  bn += itf8_put(bp + bn, sizeof kEmptyMaps);
  bn += itf8_put(bp + bn, sizeof kEmptyMaps);
  std::memcpy(block + bn, kEmptyMaps, sizeof kEmptyMaps);
  bn += sizeof kEmptyMaps;
  if (v3) {
    cram_put_le32(block + bn, crc32_dispatch(0, block, static_cast<uint32_t>(bn)));
    bn += 4;
  }

  cram_container c;
  // This container lives on the stack and owns nothing, so it must not go to cram_free_container.
  // Zeroing supplies the fields not set below, such as the record, base and landmark counts.
  std::memset(&c, 0, sizeof c);
  c.length = static_cast<int32_t>(bn);
  c.ref_seq_id = -1;
  c.ref_seq_start = kEofStart;
  c.num_blocks = 1;
  size_t n = encodeContainerHeader(version, &c, c.ref_seq_id, c.ref_seq_start, 0, out);
  if (v3) {
    cram_put_le32(out + n, crc32_dispatch(0, out, static_cast<uint32_t>(n)));
    n += 4;
  }
  std::memcpy(out + n, block, bn);
  return n + bn;
}

int cram_write_eof_container(cram_fd* fd) {
  unsigned char buf[kEofContainerMax];
  const size_t n = cram_eof_container(fd->version, buf);
  return std::fwrite(buf, 1, n, fd->fp) == n ? 0 : -1;
}

// Compares the end of the file with the marker for its version. Gives 1 when it is there, 0 when
// it is not, -1 when the question cannot be answered (a version without marker, or a pipe or other
// non-regular file), and -2 when reading fails.
int cram_check_eof(cram_fd* fd) {
  // 1.0 and 2.0 files end without one.
  if (fd->version < CRAM_VERSION_2_1) return -1;
  struct stat st;
  if (fstat(fileno(fd->fp), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  unsigned char want[kEofContainerMax];
  const size_t n = cram_eof_container(fd->version, want);
  // A file shorter than the marker cannot hold it, and the offset computed below would be
  // negative.
  if (st.st_size < static_cast<off_t>(n)) return 0;
  unsigned char tail[kEofContainerMax];
  if (preadFull(fileno(fd->fp), tail, n, st.st_size - static_cast<off_t>(n)) != n) {
    fd->err = errno ? errno : EIO;
    return -2;
  }
  // Byte 8 ends the five-byte ITF-8 form of reference id -1; only its low four bits are part of
  // the number, and writers differ in the others.
  tail[8] &= 0x0f;
  return std::memcmp(tail, want, n) == 0 ? 1 : 0;
}

// ---- Containers written whole or through a part file -----------------------------------------

int cram_write_container(cram_fd* fd, cram_container* c) {
  // The order is the one the reader expects: container header, compression header block, then for
  // each slice its header block followed by its data blocks.
  if (!c->comp_hdr_block || cram_write_container_header(fd, c) < 0 ||
      cram_write_block(fd, c->comp_hdr_block) < 0)
    return -1;
  for (int32_t i = 0; i < c->curr_slice; i++) {
    cram_slice* s = c->slices ? c->slices[i] : nullptr;
    if (!s || !s->hdr || !s->hdr_block || cram_write_block(fd, s->hdr_block) < 0) return -1;
    for (int32_t j = 0; j < s->hdr->num_blocks; j++)
      if (!s->block || !s->block[j] || cram_write_block(fd, s->block[j]) < 0) return -1;
  }
  return std::fflush(fd->fp) == 0 ? 0 : -1;
}

// First step of writing through a part file: only the data blocks are written, with no headers.
// Each slice's body is freed as soon as it is out, so cram_write_container can no longer write
// this container if its slices had data blocks.
int cram_write_container_data(cram_fd* fd, cram_container* c) {
  for (int32_t i = 0; i < c->curr_slice; i++) {
    cram_slice* s = c->slices ? c->slices[i] : nullptr;
    if (!s || !s->hdr) return -1;
    int64_t bytes = 0;
    for (int32_t j = 0; j < s->hdr->num_blocks; j++) {
      if (!s->block || !s->block[j] || cram_write_block(fd, s->block[j]) < 0) return -1;
      bytes += cram_block_size(s->block[j], fd->version);
    }
    if (bytes > INT32_MAX) return -1;
    // cram_write_container_to has only this number to tell it how many bytes to copy for the
    // slice.
    s->data_bytes = static_cast<int32_t>(bytes);
    cram_free_slice(s, 1);
  }
  return std::fflush(fd->fp) == 0 ? 0 : -1;
}

// Second step: `src` must stand at the start of this container's data in the part file. Before the
// data of slice i, skip[i] bytes of `src` are passed over; a null `skip` means the slices lie back
// to back. The output is not flushed here.
int cram_write_container_to(cram_fd* fd, cram_container* c, const int64_t* skip, FILE* src) {
  if (!c->comp_hdr_block || cram_write_container_header(fd, c) < 0 ||
      cram_write_block(fd, c->comp_hdr_block) < 0)
    return -1;
  for (int32_t i = 0; i < c->curr_slice; i++) {
    cram_slice* s = c->slices ? c->slices[i] : nullptr;
    if (!s || !s->hdr_block || cram_write_block(fd, s->hdr_block) < 0) return -1;
    if (skip && skip[i] > 0 && fseeko(src, skip[i], SEEK_CUR) != 0) {
      // A stream that cannot seek is skipped through by reading.
      if (cram_copy_file_range(src, nullptr, skip[i]) < 0) return -1;
    }
    if (cram_copy_file_range(src, fd->fp, s->data_bytes) < 0) return -1;
  }
  return 0;
}

// ---- Slices ----------------------------------------------------------------------------------

cram_slice_header* cram_parse_slice_header(cram_fd* fd, cram_block* b) {
  if (b->content_type != CRAM_MAPPED_SLICE && b->content_type != CRAM_UNMAPPED_SLICE)
    return nullptr;
  if (b->method != CRAM_RAW && cram_uncompress_block(b) < 0) return nullptr;
  size_t size = static_cast<size_t>(b->uncomp_size > 0 ? b->uncomp_size : 0);
  // The stated size is cut to what the block has allocated, so `end` stays within its memory.
  if (size > b->alloc) size = b->alloc;
  const char* cp = reinterpret_cast<const char*>(b->data);
  const char* end = cp + size;
  bool ok = true;
  // Works like HeaderReader: after the first failure `ok` stays false and `cp` no longer moves, so
  // one test can follow several reads.
  auto i32 = [&](int32_t* v) {
    int n = ok ? itf8_get(cp, end, v) : 0;
    ok = n > 0;
    cp += n;
  };

  std::unique_ptr<cram_slice_header, void (*)(cram_slice_header*)> h(
      static_cast<cram_slice_header*>(std::calloc(1, sizeof(cram_slice_header))),
      cram_free_slice_header);
  if (!h) return nullptr;
  bool mapped = b->content_type == CRAM_MAPPED_SLICE;
  h->content_type = b->content_type;
  // Only mapped slices carry the reference id, start and span, and further down the reference base
  // id. Reading them for an unmapped slice would shift all later fields.
  if (mapped) {
    i32(&h->ref_seq_id);
    i32(&h->ref_seq_start);
    i32(&h->ref_seq_span);
  }
  i32(&h->num_records);
  if (major(fd->version) == 2) {
    int32_t counter = 0;
    i32(&counter);
    h->record_counter = counter;
  } else if (major(fd->version) >= 3 && ok) {
    int n = ltf8_get(cp, end, &h->record_counter);
    ok = n > 0;
    cp += n;
  }
  i32(&h->num_blocks);
  i32(&h->num_content_ids);
  // Counts from the file: each content id takes at least one byte of the block.
  if (!ok || h->num_records < 0 || h->num_blocks < 0 || h->num_content_ids < 0 ||
      h->num_content_ids > end - cp)
    return nullptr;
  if (h->num_content_ids > 0) {
    h->block_content_ids = static_cast<int32_t*>(
        std::malloc(sizeof(int32_t) * static_cast<size_t>(h->num_content_ids)));
    if (!h->block_content_ids) return nullptr;
    for (int32_t i = 0; i < h->num_content_ids; i++) i32(&h->block_content_ids[i]);
  }
  if (mapped) i32(&h->ref_base_id);
  // Version 1 slice headers have no MD5 field; for later versions its 16 bytes must be there in
  // full.
  if (major(fd->version) != 1 && ok) {
    if (end - cp < 16) return nullptr;
    std::memcpy(h->md5, cp, 16);
    cp += 16;
  }
  return ok ? h.release() : nullptr;
}

cram_slice* cram_read_slice(cram_fd* fd) {
  cram_block* b = cram_read_block(fd);
  if (!b) return nullptr;
  if (b->content_type != CRAM_MAPPED_SLICE && b->content_type != CRAM_UNMAPPED_SLICE) {
    std::fprintf(stderr, "Unexpected block of type %s\n", cram_content_type2str(b->content_type));
    cram_free_block(b);
    return nullptr;
  }
  cram_slice* s = static_cast<cram_slice*>(std::calloc(1, sizeof(cram_slice)));
  if (!s) {
    cram_free_block(b);
    return nullptr;
  }
  std::unique_ptr<cram_slice, void (*)(cram_slice*)> hold(s, [](cram_slice* p) {
    cram_free_slice(p, 0);
  });
  // The slice owns the header block from here on, so the failure paths below release it through
  // `hold`.
  s->hdr_block = b;
  s->header_bytes = static_cast<int32_t>(cram_block_size(b, fd->version));
  s->hdr = cram_parse_slice_header(fd, b);
  if (!s->hdr) return nullptr;

  // The block count comes from the file: the array grows with the blocks really read, and
  // the header's count only ever covers entries that hold a block.
  int32_t want = s->hdr->num_blocks;
  // Set to zero and counted up with each block stored, because releaseSliceBody frees as many
  // entries as this count says. If the third of five blocks fails to read, it stands at 2 and the
  // uninitialised entries are left alone.
  s->hdr->num_blocks = 0;
  int32_t cap = 0;
  int64_t dataBytes = 0;
  while (s->hdr->num_blocks < want) {
    if (s->hdr->num_blocks == cap) {
      cap = cap ? (cap > want / 2 ? want : cap * 2) : (want < 16 ? want : 16);
      cram_block** grown = static_cast<cram_block**>(
          std::realloc(s->block, sizeof(cram_block*) * static_cast<size_t>(cap)));
      if (!grown) return nullptr;
      s->block = grown;
    }
    cram_block* d = cram_read_block(fd);
    if (!d) return nullptr;
    s->block[s->hdr->num_blocks++] = d;
    dataBytes += cram_block_size(d, fd->version);
  }
  s->data_bytes = static_cast<int32_t>(dataBytes > INT32_MAX ? INT32_MAX : dataBytes);
  // The six base blocks are separate, new blocks and not those read from the file. The index has
  // to be built after the loop, when `block` is complete.
  if (!indexBlocks(s) || !makeBaseBlocks(s)) return nullptr;
  s->last_apos = s->hdr->ref_seq_start;
  s->curr_rec = 0;
  return hold.release();
}

// Describes slice i from its kept header and the container's landmarks, so it also works after
// cram_write_container_data has dropped the data. On -1 the outputs are left untouched.
int cram_container_slice_info(cram_fd*, cram_container* c, int i, int32_t* ref_id,
                              int32_t* start, int32_t* span, int32_t* landmark, int32_t* size) {
  if (i < 0 || i >= c->curr_slice || i >= c->num_landmarks || !c->slices || !c->slices[i] ||
      !c->slices[i]->hdr)
    return -1;
  const cram_slice_header* h = c->slices[i]->hdr;
  *ref_id = h->ref_seq_id;
  *start = h->ref_seq_start;
  *span = h->ref_seq_span;
  *landmark = c->landmark[i];
  // A slice reaches to the next landmark, and the last one to the end of the container: landmarks
  // 200 and 900 with length 1500 give sizes 700 and 600.
  int32_t next = i + 1 < c->num_landmarks ? c->landmark[i + 1] : c->length;
  *size = next - c->landmark[i];
  return 0;
}

// Returns the number of runs and points `runs` at the slice's own array, which the caller must not
// free. For an index out of range it returns 0 and leaves `runs` as it was.
int cram_container_slice_runs(cram_container* c, int i, const cram_ref_run** runs) {
  if (i < 0 || i >= c->curr_slice || !c->slices || !c->slices[i]) return 0;
  *runs = c->slices[i]->ref_runs;
  return c->slices[i]->n_ref_runs;
}

// Groups neighbouring records on the same reference into runs, replacing earlier ones. Needs
// `crecs`, so it has to be called before the slice's body is released.
int cram_slice_set_ref_runs(cram_slice* s) {
  std::free(s->ref_runs);
  s->ref_runs = nullptr;
  s->n_ref_runs = 0;
  const int32_t n = s->hdr->num_records;
  if (n <= 0) return 0;
  int32_t nruns = 1;
  // One run more than there are changes of reference between neighbours: ids 0, 0, 1, 1, 0 give
  // three runs, as a reference that comes back starts a new one.
  for (int32_t i = 1; i < n; i++) nruns += s->crecs[i].ref_id != s->crecs[i - 1].ref_id;
  s->ref_runs = static_cast<cram_ref_run*>(std::malloc(sizeof(cram_ref_run) * size_t(nruns)));
  if (!s->ref_runs) return -1;
  for (int32_t i = 0; i < n;) {
    const cram_record* first = &s->crecs[i];
    int64_t last = first->align_end;
    int32_t j = i + 1;
    for (; j < n && s->crecs[j].ref_id == first->ref_id; j++)
      last = std::max<int64_t>(last, s->crecs[j].align_end);
    // The start is that of the first record, not the smallest, while the end is the largest seen,
    // since an earlier record can reach further than a later one. Ends are inclusive: a start of
    // 100 with ends 150, 220 and 180 gives a span of 121.
    s->ref_runs[s->n_ref_runs++] = {first->ref_id, first->align_start,
                                    static_cast<int32_t>(last - first->align_start + 1)};
    i = j;
  }
  return 0;
}

// Returns 1 when the slice already in memory covers `pos` on `ref_id`, and rewinds it to its first
// record. The handle's range is changed as soon as there is a current slice, even if the answer is
// then 0.
int cram_reuse_slice(cram_fd* fd, int ref_id, int pos) {
  cram_container* c = fd->ctr;
  if (!c || !c->slice) return 0;
  fd->range.refid = ref_id;
  fd->range.start = pos;
  fd->range.end = INT32_MAX;
  // The slice covers start to start + span - 1: start 1000 and span 500 take positions 1000 to
  // 1499. The sum is made in 64 bits so that it cannot overflow.
  const cram_slice_header* h = c->slice->hdr;
  if (!h || h->ref_seq_id != ref_id || pos < h->ref_seq_start ||
      pos >= int64_t(h->ref_seq_start) + h->ref_seq_span)
    return 0;
  c->curr_rec = 0;
  c->slice->curr_rec = 0;
  return 1;
}

// ---- Positioning -----------------------------------------------------------------------------

int cram_seek(cram_fd* fd, int64_t offset, int whence) {
  fd->ooc = 0;
  // stdio empties a stream's buffer at every seek, even to where it stands, and fills it again
  // from below that place: a slice that begins where the container's compression header ends is
  // read on from there.
  if (whence == SEEK_SET && !std::feof(fd->fp) && ftello(fd->fp) == offset) return 0;
  if (fseeko(fd->fp, offset, whence) == 0) return 0;
  // A forward move on a stream that cannot seek, such as a pipe, is done by reading. Backward and
  // absolute moves fail there.
  if (whence == SEEK_CUR && offset >= 0) return cram_skip_bytes(fd, offset);
  return -1;
}

int cram_skip_bytes(cram_fd* fd, int64_t n) {
  if (n < 0) return -1;
  char buf[kSkipChunk];
  while (n > 0) {
    size_t want = n < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf;
    // A short read fails the call, but the bytes read so far are gone from the stream.
    if (std::fread(buf, 1, want, fd->fp) != want) return -1;
    n -= static_cast<int64_t>(want);
  }
  return 0;
}

// Copies exactly `n` bytes from where `src` stands, or just reads past them when `dst` is null,
// which is how cram_write_container_to skips on a stream that cannot seek. On failure part of the
// data may already have been written.
int cram_copy_file_range(FILE* src, FILE* dst, int64_t n) {
  if (n < 0) return -1;
  char buf[kCopyChunk];
  while (n > 0) {
    size_t want = n < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf;
    if (std::fread(buf, 1, want, src) != want) return -1;
    if (dst && std::fwrite(buf, 1, want, dst) != want) return -1;
    n -= static_cast<int64_t>(want);
  }
  return 0;
}
