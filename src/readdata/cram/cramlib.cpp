/*
 * Forwards the program's calls to the CRAM library and shifts positions between the two numberings
 * where one crosses. What carries over between calls lives in the cram_fd or cram_container passed
 * in. An index from loadIndex has to be attached with setIndex before setRange can seek by it. A
 * container can also be finished apart from its handle: currentContainer fetches it, finishSlice
 * counts its open slice and detachContainer unhooks it. After that come encodeContainer,
 * writeContainerData into a part file, compactWrittenContainer, writeContainerAt to join the part
 * to the output, and freeContainer.
 */
#include "readdata/cram/cramlib.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_stats.h"

namespace {

struct OptionRow {
  const char* name;
  int code;
};

// Searched from the top by exact name.
const OptionRow kOptions[] = {
    {"verbose", CRAM_OPT_VERBOSE},
    {"decode_md", CRAM_OPT_DECODE_MD},
    {"ignore_md5", CRAM_OPT_IGNORE_MD5},
    {"reads_per_slice", CRAM_OPT_READS_PER_SLICE},
    {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER},
    {"range", CRAM_OPT_RANGE},
    {"embed_ref", CRAM_OPT_EMBED_REF},
    {"no_ref", CRAM_OPT_NO_REF},
    {"use_bzip2", CRAM_OPT_USE_BZIP2},
    {"use_rans", CRAM_OPT_USE_RANS},
    {"use_lzma", CRAM_OPT_USE_LZMA},
    {"multi_ref_per_slice", CRAM_OPT_MULTI_REF_PER_SLICE},
    {"version", CRAM_OPT_VERSION},
    {"prefix", CRAM_OPT_PREFIX},
    {"ignore_crc32", CRAM_OPT_IGNORE_CRC32},
    {"use_igzip", CRAM_OPT_USE_IGZIP},
    {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
    {nullptr, 0},
};

// Prints one entry in diff style, '<' for the first index and '>' for the second. The third number
// is a length, not the end: start 100 and end 199, both inclusive, print as 100 100.
void printEntry(FILE* out, char side, int i, const cram_index& e) {
  std::fprintf(out, "%c index[%d] %d %d %d %lld %d %d\n", side, i, e.refid, e.start,
               e.end - e.start + 1, static_cast<long long>(e.offset), e.slice, e.len);
}

// Compares the entries of one reference and their nested entries; offsets of b may be shifted
// by *shift, which the first compared pair fixes.
int compareLists(const cram_index& a, const cram_index& b, int i, FILE* out, bool* haveShift,
                 int64_t* shift) {
  // Equal lengths are settled first, because the loop below uses one subscript for both lists.
  if (a.nslice != b.nslice) {
    std::fprintf(out, "< index[%d] slice size %d\n", i, a.nslice);
    std::fprintf(out, "> index[%d] slice size %d\n", i, b.nslice);
    return -1;
  }
  for (int k = 0; k < a.nslice; k++) {
    const cram_index& x = a.e[k];
    const cram_index& y = b.e[k];
    if (!*haveShift) {
      *shift = y.offset - x.offset;
      *haveShift = true;
    }
    // Offsets may differ by a constant, as when one file's header is longer. If the first pair
    // lies at 1000 and 1040, the shift is 40, and a later pair at 5000 and 5030 counts as a
    // difference.
    if (x.refid != y.refid || x.start != y.start || x.end != y.end || x.slice != y.slice ||
        x.len != y.len || y.offset - x.offset != *shift) {
      printEntry(out, '<', i, x);
      printEntry(out, '>', i, y);
      return -1;
    }
    // Nested entries are held to the same shift, and a difference among them is reported under the
    // top-level number i.
    if (compareLists(x, y, i, out, haveShift, shift) != 0) return -1;
  }
  return 0;
}

}  // namespace

// A file shorter than 26 bytes is refused even if it starts with "CRAM", since the whole
// definition must be readable. The version bytes are not looked at.
bool CramLib::isCram(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  unsigned char def[26];
  size_t n = std::fread(def, 1, sizeof def, f);
  closeInput(f, path);
  return n == sizeof def && std::memcmp(def, "CRAM", 4) == 0;
}

cram_fd* CramLib::open(const char* path, const char* mode) { return cram_open(path, mode); }

cram_fd* CramLib::clone(cram_fd* fd, const char* path) { return cram_clone(fd, path); }

int CramLib::close(cram_fd* fd) { return cram_close(fd); }

int CramLib::abandon(cram_fd* fd) { return cram_abandon(fd); }

int CramLib::checkEnd(cram_fd* fd) { return cram_check_eof(fd); }

int CramLib::error(cram_fd* fd) { return fd->err; }

int64_t CramLib::tell(cram_fd* fd) { return ftello(fd->fp); }

int CramLib::version(cram_fd* fd) { return fd->version; }

const char* CramLib::cause(cram_fd* fd) { return fd->cause; }

// The value after the name is passed on unread as a va_list, so its type must be the one the
// option expects; the compiler cannot check it.
int CramLib::setOption(cram_fd* fd, const char* name, ...) {
  const OptionRow* row = kOptions;
  while (row->name && std::strcmp(row->name, name) != 0) row++;
  // The scan stopped at the null-named last row, so the name is unknown. Returning before va_start
  // leaves no va_end owing.
  if (!row->name) return -1;
  va_list args;
  va_start(args, name);
  int r = cram_set_voption(fd, row->code, args);
  va_end(args);
  return r;
}

void CramLib::setRange(cram_fd* fd, int tid, int start, int end) {
  // Only the start moves, because a 0-based exclusive end equals the 1-based inclusive end: [99,
  // 200) becomes 100 to 200. The caller's -1 for no range becomes the library's -2.
  cram_range r{tid == -1 ? -2 : tid, start + 1, end};
  // The setter also seeks by the index where one is installed; without one it fails, and the
  // reader then filters from where it stands.
  (void)cram_set_option(fd, CRAM_OPT_RANGE, &r);
}

// Returns the handle's own reference table, not a new one; fd->refs must already exist.
cram_refs* CramLib::setReferenceProvider(cram_fd* fd, CramRef* provider) {
  fd->refs->provider = provider;
  return fd->refs;
}

// An index installed earlier is only replaced, not freed, so its owner still has to release it
// with freeIndex.
void CramLib::setIndex(cram_fd* fd, cram_index* entries, int count) {
  fd->index = entries;
  fd->index_sz = count;
}

sam_header* CramLib::readSamHeader(cram_fd* fd) { return cram_read_sam_header(fd); }

sam_header* CramLib::samHeader(cram_fd* fd) { return fd->header; }

int CramLib::setHeader(cram_fd* fd, sam_header* h) { return cram_set_header(fd, h); }

int CramLib::writeSamHeader(cram_fd* fd, sam_header* h) { return cram_write_sam_header(fd, h); }

// The header is rebuilt from its text alone; the reference names and lengths held beside the text
// in the BamHeader are not consulted.
sam_header* CramLib::bamHeaderToSam(const BamHeader* h) {
  return sam_header_parse(h->text, h->textLen);
}

BamHeader* CramLib::samHeaderToBam(sam_header* h) { return cram_header_to_bam(h); }

void CramLib::freeSamHeader(sam_header* h) { sam_header_free(h); }

int CramLib::getBamRecord(cram_fd* fd, BamRecord** b) { return cram_get_record(fd, b); }

int CramLib::reuseCurrentSlice(cram_fd* fd, int tid, int pos) {
  return cram_reuse_slice(fd, tid, pos + 1);
}

int CramLib::seekToSlice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark) {
  return cram_seek_to_slice(fd, containerOffset, slice, byLandmark);
}

int CramLib::seekToIndexEntry(cram_fd* fd, cram_index* entry, int byLandmark) {
  return seekToSlice(fd, entry->offset, entry->slice, byLandmark);
}

int64_t CramLib::dataStart(cram_fd* fd) { return fd->data_start; }

int CramLib::containerSliceCount(cram_container* c) {
  // Only a container made for writing has a record capacity. Its finished slices are those
  // counted in curr_slice; a container read from a file counts slices read there instead, and
  // all of its max_slice slices are complete.
  return c->max_c_rec > 0 ? c->curr_slice : c->max_slice;
}

// The start is shifted only on success. The span is a length and so is the same in both
// numberings: start 100 with span 50 is returned as 99 and 50.
int CramLib::sliceInfo(cram_fd* fd, cram_container* c, int i, int32_t* refId, int32_t* start,
                       int32_t* span, int32_t* sliceOffset, int32_t* sliceSize) {
  if (cram_container_slice_info(fd, c, i, refId, start, span, sliceOffset, sliceSize) != 0)
    return -1;
  *start -= 1;
  return 0;
}

int CramLib::sliceRunCount(cram_container* c, int i) {
  const cram_ref_run* runs = nullptr;
  return cram_container_slice_runs(c, i, &runs);
}

void CramLib::sliceRun(cram_container* c, int i, int k, int32_t* refId, int32_t* start,
                       int32_t* span) {
  const cram_ref_run* runs = nullptr;
  int n = cram_container_slice_runs(c, i, &runs);
  // A run number out of range leaves the three outputs untouched, so callers should keep k below
  // sliceRunCount.
  if (k < 0 || k >= n) return;
  *refId = runs[k].ref_id;
  *start = runs[k].start - 1;
  *span = runs[k].span;
}

int CramLib::buildIndex(cram_fd* fd, const char* path) { return cram_index_build(fd, path); }

int CramLib::loadIndex(cram_index** entries, int32_t* count, const char* path) {
  return cram_index_load(entries, count, path);
}

cram_index* CramLib::queryIndex(cram_index* entries, int count, int tid, int pos,
                                cram_index* from) {
  return cram_index_query(entries, count, tid, pos + 1, from);
}

// Both arrays need at least `count` entries. Each top-level entry contributes only its nested
// list, one offset shift holds across all references, and the comparison ends at the first
// difference.
int CramLib::compareIndexes(cram_index* a, cram_index* b, int count, FILE* out) {
  bool haveShift = false;
  int64_t shift = 0;
  for (int i = 0; i < count; i++)
    if (compareLists(a[i], b[i], i, out, &haveShift, &shift) != 0) return -1;
  return 0;
}

void CramLib::freeIndex(cram_index* entries, int count) { cram_index_free(entries, count); }

int CramLib::putBamRecord(cram_fd* fd, BamRecord* b) { return cram_put_record(fd, b); }

int CramLib::flush(cram_fd* fd) { return cram_flush(fd); }

cram_container* CramLib::currentContainer(cram_fd* fd) { return fd->ctr; }

// The pointer is dropped, not freed: fetch it with currentContainer first or the container is
// lost.
void CramLib::detachContainer(cram_fd* fd) { fd->ctr = nullptr; }

void CramLib::finishSlice(cram_container* c) {
  // Only the open slice counts: a slice the container has already closed must not be counted
  // twice, or the encoder would look at a slot past the last slice.
  if (c->slice && c->curr_slice < c->alloc_slice && c->slices[c->curr_slice] == c->slice)
    c->curr_slice++;
}

bool CramLib::containerFull(cram_container* c) { return c->curr_c_rec >= c->max_c_rec; }

// The copy replaces all metrics of `to`; the two must be different containers, since memcpy does
// not allow overlap.
void CramLib::inheritCodecChoice(cram_container* to, const cram_container* from) {
  std::memcpy(to->metrics, from->metrics, sizeof(cram_metrics) * kCramMetrics);
}

int CramLib::encodeContainer(cram_fd* fd, cram_container* c) { return cram_encode_container(fd, c); }

std::string CramLib::encodeFailure(const cram_container* c) { return c ? c->cause : ""; }

int CramLib::writeContainerData(cram_fd* fd, cram_container* c) {
  return cram_write_container_data(fd, c);
}

int CramLib::writeContainerAt(cram_fd* fd, cram_container* c, int64_t offset, FILE* part) {
  // Numbering comes before the headers are written and continues the output's running counters, so
  // containers must be passed in the order they take in the file.
  if (cram_renumber_records(fd, c) != 0) return -1;
  // A negative offset skips the seek, which lets containers stored one after another in the part
  // be joined by successive calls.
  if (offset >= 0 && fseeko(part, static_cast<off_t>(offset), SEEK_SET) != 0) return -1;
  return cram_write_container_to(fd, c, nullptr, part);
}

void CramLib::freeContainer(cram_container* c) { cram_free_container(c); }

namespace {

void trimBlock(cram_block* b) {
  // An empty block is left alone because realloc to size 0 may free the buffer and return null,
  // which would leave b->data dangling.
  if (!b || !b->data || b->alloc <= b->byte || b->byte == 0) return;
  // A failed shrink keeps the larger buffer, which is still valid.
  if (auto* d = static_cast<unsigned char*>(std::realloc(b->data, b->byte))) {
    b->data = d;
    b->alloc = b->byte;
  }
}

}  // namespace

void CramLib::compactWrittenContainer(cram_container* c) {
  if (!c) return;
  // The parsed header goes, while its serialized bytes in comp_hdr_block stay for the join.
  // Pointers are cleared after release so that freeing the container later does not free them
  // twice.
  cram_free_compression_header(c->comp_hdr);
  c->comp_hdr = nullptr;
  // Taken by reference so that the null lands in the container's array and not in a copy.
  for (cram_stats*& st : c->stats) {
    cram_stats_free(st);
    st = nullptr;
  }
  sam_header_map_free(&c->tags_used);
  trimBlock(c->comp_hdr_block);
  // Runs over the allocated slots, not the finished slices, so a slot may be null; the slice array
  // itself may be missing too.
  for (int32_t i = 0; c->slices && i < c->alloc_slice; i++) {
    if (c->slices[i]) trimBlock(c->slices[i]->hdr_block);
  }
}
