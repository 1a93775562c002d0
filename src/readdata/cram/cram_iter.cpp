// The reading loop of a CRAM reader. The handle's current container, its current slice and the
// container's record cursor are the whole reading position: a decoded slice stays in memory
// until its last record has been taken, and the next call releases it and reads on.
#include "readdata/cram/cram_iter.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_samheader_io.h"
#include "readdata/cram/sam_header.h"

namespace {

// The most CIGAR operations a BAM record counts in its 16-bit field.
constexpr uint32_t kBamMaxCigarOps = 65535;

// Failures below the record level that the layers underneath did not already record: a reader
// that stops on them must not look like one that reached the end of the file.
void markFailed(cram_fd* fd, int code) {
  if (fd->err == 0) fd->err = code;
}

// Moves past the container `c`, whose header was just read, and frees it; false, the file
// marked failed, when the seek fails.
bool skipContainer(cram_fd* fd, cram_container* c) {
  const int32_t length = c->length;
  cram_free_container(c);
  if (cram_seek(fd, length, SEEK_CUR) == 0) return true;
  markFailed(fd, EIO);
  return false;
}

int64_t placeOf(const cram_container* c, int64_t ordinal) {
  const int64_t most = (int64_t(1) << kCramPlaceShift) - 1;
  return c->file_offset << kCramPlaceShift | std::min(std::max<int64_t>(ordinal, 0), most);
}

// Decodes a slice; on failure keeps the cause the block layer named, so that the reader's
// error can give it instead of a line of its own on stderr.
int decodeSlice(cram_fd* fd, cram_container* c, cram_slice* s) {
  cram_clear_uncompress_failure();
  if (cram_decode_slice(fd, c, s, fd->header) == 0) return 0;
  if (!fd->cause[0]) std::snprintf(fd->cause, sizeof fd->cause, "%s", cram_uncompress_failure());
  return -1;
}

bool hasRange(const cram_fd* fd) { return fd->range.refid != -2; }

// A reference as a message names it: its name, or its number when the header has none.
std::string refName(const cram_fd* fd, int32_t id) {
  if (id == -1) return "no reference";
  if (id == -2) return "several references";
  if (fd->header && id >= 0 && id < fd->header->nref && fd->header->ref[id].name) return fd->header->ref[id].name;
  return "reference #" + std::to_string(id);
}

std::string span(const cram_fd* fd, int32_t id, int32_t start, int32_t len) {
  std::string at = refName(fd, id);
  if (id >= 0 && len > 0) at += ":" + std::to_string(start) + "-" + std::to_string(int64_t(start) + len - 1);
  return at;
}

// Whether a slice lies where its container says it does. A file that contradicts itself there
// would have the reads of the slice skipped without a word by every reader that goes by the
// container or by an index made from the slices.
bool sliceFitsContainer(const cram_container* c, const cram_slice_header* h) {
  if (c->ref_seq_id == -2) return true;  // a container of several references
  if (h->ref_seq_id != c->ref_seq_id) return false;
  if (c->ref_seq_id < 0 || h->num_records == 0 || c->ref_seq_span <= 0 || h->ref_seq_span <= 0) return true;
  return h->ref_seq_start >= c->ref_seq_start &&
         int64_t(h->ref_seq_start) + h->ref_seq_span <= int64_t(c->ref_seq_start) + c->ref_seq_span;
}

// Adds the records of slice `number` (from 1) to what the container's slices read in a row hold;
// -1 after naming the cause when they hold more than the container says, or, at its last slice,
// another number. A reader would otherwise drop records, or read past a slice's records, without
// a word.
int checkSliceRecords(cram_fd* fd, cram_container* c, const cram_slice_header* h, int number) {
  if (number == 1) c->slice_records = 0;
  c->slice_first = c->slice_records;
  c->slice_records += h->num_records;
  if (c->slice_records <= c->num_records && (number < c->max_slice || c->slice_records == c->num_records))
    return 0;
  std::string after = number < c->max_slice ? " after slice " + std::to_string(number) : "";
  std::snprintf(fd->cause, sizeof fd->cause,
                "the container at byte %lld says it holds %d records, its slices hold %lld%s: their counts "
                "do not add up, the file is damaged",
                static_cast<long long>(c->file_offset), c->num_records, static_cast<long long>(c->slice_records),
                after.c_str());
  markFailed(fd, EILSEQ);
  return -1;
}

// -1 after naming the slice `number` (from 1) of `c`, whose header is `h`, as the cause, when it
// contradicts `c`.
int checkSliceFits(cram_fd* fd, const cram_container* c, const cram_slice_header* h, int number) {
  if (sliceFitsContainer(c, h)) return 0;
  std::snprintf(fd->cause, sizeof fd->cause, "slice %d of the container at byte %lld says %s, its container %s: the file is damaged",
                number, static_cast<long long>(c->file_offset),
                span(fd, h->ref_seq_id, h->ref_seq_start, h->ref_seq_span).c_str(),
                span(fd, c->ref_seq_id, c->ref_seq_start, c->ref_seq_span).c_str());
  markFailed(fd, EILSEQ);
  return -1;
}

int checkSlice(cram_fd* fd, cram_container* c, const cram_slice_header* h, int number) {
  return checkSliceFits(fd, c, h, number) < 0 ? -1 : checkSliceRecords(fd, c, h, number);
}

// The header of the slice whose header block begins at byte `at`; null (nothing noted) when
// none can be read there.
cram_slice_header* readSliceHeaderAt(cram_fd* fd, int64_t at) {
  if (cram_seek(fd, at, SEEK_SET) != 0) return nullptr;
  cram_block* b = cram_read_block(fd);
  if (!b) return nullptr;
  cram_slice_header* h = nullptr;
  if (b->content_type == CRAM_MAPPED_SLICE || b->content_type == CRAM_UNMAPPED_SLICE) h = cram_parse_slice_header(fd, b);
  cram_free_block(b);
  return h;
}

// Counts the records of the slices of `c` before slice `idx` from their headers, each checked
// against `c` as a slice read whole is. 0, or -1 (after naming the cause when the file is at
// fault).
int countSlicesBefore(cram_fd* fd, cram_container* c, int idx) {
  c->slice_records = 0;
  for (int j = 0; j < idx; j++) {
    std::unique_ptr<cram_slice_header, void (*)(cram_slice_header*)> h(
        readSliceHeaderAt(fd, c->file_offset + c->header_size + c->landmark[j]), cram_free_slice_header);
    if (!h) {
      markFailed(fd, EIO);
      return -1;
    }
    if (checkSlice(fd, c, h.get(), j + 1) < 0) return -1;
  }
  return 0;
}

// The next container of non-zero length, or null.
cram_container* readContainer(cram_fd* fd) {
  for (;;) {
    cram_container* c = cram_read_container(fd);
    if (!c || c->length != 0) return c;
    cram_free_container(c);
  }
}

// Reads and parses the compression header block that follows a container header. 0 or -1.
int loadCompressionHeader(cram_fd* fd, cram_container* c) {
  cram_block* b = cram_read_block(fd);
  if (!b) {
    markFailed(fd, EIO);
    return -1;
  }
  if (b->content_type != CRAM_COMPRESSION_HEADER) {
    cram_free_block(b);
    markFailed(fd, EILSEQ);
    return -1;
  }
  cram_free_block(c->comp_hdr_block);
  cram_free_compression_header(c->comp_hdr);
  c->comp_hdr_block = b;
  c->comp_hdr = cram_parse_compression_header(fd, b);
  if (!c->comp_hdr) {
    markFailed(fd, EILSEQ);
    return -1;
  }
  if (fd->version >> 8 == 1) {
    // CRAM 1.0 keeps the container's layout in its compression header.
    cram_compression_header* h = c->comp_hdr;
    c->ref_seq_id = h->ref_seq_id;
    c->ref_seq_start = h->ref_seq_start;
    c->ref_seq_span = h->ref_seq_span;
    c->num_records = h->num_records;
    c->max_slice = h->num_landmarks;
  }
  if (!c->comp_hdr->ap_delta) fd->unsorted = 1;
  return 0;
}

void releaseSlice(cram_container* c) {
  if (!c->slice) return;
  if (c->slices)
    for (int32_t i = 0; i < c->alloc_slice; i++)
      if (c->slices[i] == c->slice) c->slices[i] = nullptr;
  cram_free_slice(c->slice, 0);
  c->slice = nullptr;
  c->curr_rec = c->max_rec = 0;
}

void releaseContainer(cram_fd* fd) {
  cram_free_container(fd->ctr);
  fd->ctr = nullptr;
}

// With no container current (at the start or after a seek), skips the containers that lie
// wholly before the range and enters the first one that may hold some of it. 0, 1 when there is
// nothing more to read, -1 on failure.
int enterFirstContainer(cram_fd* fd) {
  cram_container* c = readContainer(fd);
  if (!c) return 1;
  if (hasRange(fd)) {
    const cram_range& r = fd->range;
    while (c->ref_seq_id != -2 &&
           (c->ref_seq_id < r.refid || int64_t(c->ref_seq_start) + c->ref_seq_span <= r.start)) {
      if (!skipContainer(fd, c)) return -1;
      c = readContainer(fd);
      if (!c) return 1;
    }
    if (c->ref_seq_id != -2 && c->ref_seq_id != r.refid) {
      cram_free_container(c);
      return 1;
    }
  }
  fd->ctr = c;
  return loadCompressionHeader(fd, c) == 0 ? 0 : -1;
}

// Whether the slice `s`, just read as slice number `number` of the current container, is of
// one reference after the last one the reading wants. If so it is not decoded: the reader is
// put back before it (before its container, when it is the first) and the place of its first
// record noted.
bool stopsBefore(cram_fd* fd, cram_slice* s, int number) {
  const int32_t ref = s->hdr->ref_seq_id;
  if (fd->last_ref_wanted == -2 || ref < 0 || ref <= fd->last_ref_wanted) return false;
  cram_container* c = fd->ctr;
  const int64_t before = number == 1 ? 0 : c->slice_records;
  fd->stopped_ref = ref;
  fd->stopped_start = s->hdr->ref_seq_start;
  fd->stopped_place = placeOf(c, before);
  int64_t back;
  if (number == 1) {
    back = c->file_offset;
    cram_free_slice(s, 0);
    releaseContainer(fd);
  } else {
    back = c->file_offset + c->header_size + c->landmark[number - 1];
    cram_free_slice(s, 0);
    c->curr_slice = number - 1;
  }
  if (cram_seek(fd, back, SEEK_SET) != 0) markFailed(fd, EIO);
  return true;
}

// Makes a slice with records current (steps through containers and slices as needed). 0 when
// one is current, 1 at the end of the data or the range, -1 on failure.
int enterNextSlice(cram_fd* fd) {
  fd->stopped_ref = -2;
  if (!fd->ctr) {
    int r = enterFirstContainer(fd);
    if (r != 0) return r;
  }
  releaseSlice(fd->ctr);
  if (fd->ctr->curr_slice >= fd->ctr->max_slice) releaseContainer(fd);

  for (;;) {
    if (fd->ooc) return 1;
    cram_container* c = fd->ctr;
    // A container that says it holds no records still has its slices checked against that.
    if (c && c->curr_slice < c->max_slice) {
      cram_slice* s = cram_read_slice(fd);
      if (!s) {
        markFailed(fd, EIO);
        return -1;
      }
      if (s->hdr->num_records > 0 && c->landmark && c->curr_slice < c->num_landmarks &&
          stopsBefore(fd, s, c->curr_slice + 1)) {
        return fd->err ? -1 : 1;
      }
      c->slice = s;
      c->curr_slice++;
      c->curr_rec = 0;
      c->max_rec = s->hdr->num_records;
      s->curr_rec = 0;
      s->last_apos = s->hdr->ref_seq_start;
      if (checkSlice(fd, c, s->hdr, c->curr_slice) < 0) {
        releaseSlice(c);
        return -1;
      }
      if (s->hdr->num_records == 0) {
        releaseSlice(c);
        continue;
      }
      if (hasRange(fd) && s->hdr->ref_seq_id != -2) {
        const cram_range& r = fd->range;
        if (s->hdr->ref_seq_id != r.refid || s->hdr->ref_seq_start > r.end) {
          fd->eof = 1;
          releaseSlice(c);
          return 1;
        }
        if (int64_t(s->hdr->ref_seq_start) + s->hdr->ref_seq_span <= r.start) {
          releaseSlice(c);
          continue;
        }
      }
      if (decodeSlice(fd, c, s) != 0) {
        releaseSlice(c);
        markFailed(fd, EILSEQ);
        return -1;
      }
      return 0;
    }
    if (c) releaseContainer(fd);

    c = readContainer(fd);
    if (!c) return fd->err ? -1 : 1;
    if (fd->ooc) {
      cram_free_container(c);
      return 1;
    }
    if (fd->empty_container) {
      // An end-of-file container before more data (files joined as they were) holds no
      // records and ends nothing: the reading goes on past it, as samtools reads on.
      if (!skipContainer(fd, c)) return -1;
      continue;
    }
    if (hasRange(fd) && c->ref_seq_id != -2) {
      const cram_range& r = fd->range;
      if (c->ref_seq_id != r.refid || c->ref_seq_start > r.end) {
        cram_free_container(c);
        fd->ooc = 1;
        fd->eof = 1;
        return 1;
      }
      if (int64_t(c->ref_seq_start) + c->ref_seq_span <= r.start) {
        if (!skipContainer(fd, c)) return -1;
        continue;
      }
    }
    fd->ctr = c;
    if (loadCompressionHeader(fd, c) != 0) return -1;
  }
}

}  // namespace

// The next record inside the handle's range, or null (fd->err tells a failure from the end).
// The record stays valid until the next call.
cram_record* cram_next_record(cram_fd* fd) {
  for (;;) {
    cram_container* c = fd->ctr;
    if (!c || !c->slice || c->curr_rec >= c->max_rec) {
      if (enterNextSlice(fd) != 0) return nullptr;
      c = fd->ctr;
    }
    cram_slice* s = c->slice;
    cram_record* cr = &s->crecs[c->curr_rec];
    s->curr_rec = ++c->curr_rec;
    if (!hasRange(fd)) return cr;

    const cram_range& r = fd->range;
    if (r.refid < 0 ? cr->ref_id >= 0 : (cr->ref_id >= 0 && cr->ref_id < r.refid)) continue;
    if (cr->ref_id != r.refid || cr->align_start > r.end) {
      fd->eof = 1;
      releaseSlice(c);
      return nullptr;
    }
    if (cr->align_end >= r.start) return cr;
  }
}

int cram_record_to_bam(sam_header* sh, cram_fd* fd, cram_slice* s, cram_record* cr, int idx,
                       BamRecord** bam) {
  // Name: stored, or generated from the record's number in the file; a read whose mate came
  // earlier in the slice takes the mate's number so that both get the same name.
  char generated[1024];
  const char* name;
  int nameLen;
  if (cr->name_length) {
    cram_block* names = s->ext[CRAM_EXT_NAME];
    if (!names || !names->data || cr->name_offset < 0 || cr->name_length < 0 ||
        size_t(cr->name_offset) + size_t(cr->name_length) > names->byte)
      return -1;
    name = reinterpret_cast<const char*>(names->data) + cr->name_offset;
    nameLen = cr->name_length;
  } else {
    int64_t k = cr->mate_line >= 0 && cr->mate_line < idx ? cr->mate_line : idx;
    nameLen = std::snprintf(generated, sizeof generated, "%s:%" PRId64,
                            fd->prefix ? fd->prefix : "", s->hdr->record_counter + k + 1);
    if (nameLen < 0 || nameLen >= int(sizeof generated)) return -1;
    name = generated;
  }

  int nrg = sh ? sh->nrg : 0;
  if (cr->read_group < -1 || cr->read_group >= nrg) return -1;
  const sam_header_rg* rg = cr->read_group >= 0 ? &sh->rg[cr->read_group] : nullptr;
  if (rg && !rg->name) return -1;
  int rgLen = rg ? rg->name_len + 4 : 0;

  cram_block* seqb = s->ext[CRAM_EXT_SEQ];
  cram_block* qualb = s->ext[CRAM_EXT_QUAL];
  cram_block* auxb = s->ext[CRAM_EXT_AUX];
  if (cr->length < 0 || cr->aux_size < 0 || cr->seq_offset < 0 || cr->qual_offset < 0 ||
      cr->aux_offset < 0)
    return -1;
  if (cr->length > 0) {
    if (!seqb || !seqb->data || size_t(cr->seq_offset) + size_t(cr->length) > seqb->byte) return -1;
    if (!qualb || !qualb->data || size_t(cr->qual_offset) + size_t(cr->length) > qualb->byte)
      return -1;
  }
  if (cr->aux_size > 0 &&
      (!auxb || !auxb->data || size_t(cr->aux_offset) + size_t(cr->aux_size) > auxb->byte))
    return -1;
  if (cr->cigar_count < 0 || cr->cigar_index < 0 ||
      (cr->cigar_count > 0 &&
       (!s->cigar || uint64_t(cr->cigar_index) + uint64_t(cr->cigar_count) > s->ncigar)))
    return -1;
  if (int64_t(cr->aux_size) + rgLen > INT32_MAX) return -1;

  // A record of unknown bases (SEQ "*") has none in BAM either; its length only shaped the
  // CIGAR.
  const int32_t seqLen = (cr->cram_flags & kCramNoSeq) ? 0 : cr->length;
  const char* seq = seqLen > 0 ? reinterpret_cast<const char*>(seqb->data) + cr->seq_offset : "";
  const char* qual =
      seqLen > 0 ? reinterpret_cast<const char*>(qualb->data) + cr->qual_offset : nullptr;

  // More CIGAR operations than BAM's 16-bit count holds: as in BAM files, the CIGAR becomes
  // "<bases>S<span>N" and the operations move into a CG:B,I tag at the end of the tags.
  uint32_t ncigar = uint32_t(cr->cigar_count);
  const uint32_t* cigar = cr->cigar_count > 0 ? s->cigar + cr->cigar_index : nullptr;
  uint32_t placeholder[2];
  int cgLen = 0;
  if (ncigar > kBamMaxCigarOps) {
    int64_t span = int64_t(cr->align_end) - cr->align_start + 1;
    if (span < 0 || span >= (int64_t(1) << 28) || int64_t(ncigar) * 4 + 8 > INT32_MAX) return -1;
    placeholder[0] = uint32_t(seqLen) << 4 | BAM_CSOFT_CLIP;
    placeholder[1] = uint32_t(span) << 4 | BAM_CREF_SKIP;
    cgLen = 8 + 4 * int(ncigar);
    ncigar = 2;
    cigar = placeholder;
  }
  if (int64_t(cr->aux_size) + rgLen + cgLen > INT32_MAX) return -1;
  int auxLen = cr->aux_size + rgLen + cgLen;
  if (cram_construct_bam_record(bam, auxLen, name, nameLen, cr->flags, cr->ref_id,
                                cr->align_start, cr->align_end, cr->mapping_quality, ncigar, cigar,
                                cr->mate_ref_id, cr->mate_pos, cr->template_length, seqLen,
                                seq, qual) != 0)
    return -1;

  BamRecord* b = *bam;
  uint8_t* aux = b->data + b->dataLen - auxLen;
  if (cr->aux_size > 0) std::memcpy(aux, auxb->data + cr->aux_offset, size_t(cr->aux_size));
  uint8_t* p = aux + cr->aux_size;
  if (rg) {
    p[0] = 'R';
    p[1] = 'G';
    p[2] = 'Z';
    std::memcpy(p + 3, rg->name, size_t(rg->name_len));
    p[3 + rg->name_len] = 0;
    p += rgLen;
  }
  if (cgLen) {
    const uint32_t count = uint32_t(cr->cigar_count);
    const uint8_t head[4] = {'C', 'G', 'B', 'I'};
    std::memcpy(p, head, 4);
    std::memcpy(p + 4, &count, 4);
    std::memcpy(p + 8, s->cigar + cr->cigar_index, 4 * size_t(count));
  }
  return auxLen;
}

int cram_get_record(cram_fd* fd, BamRecord** b) {
  cram_record* cr = cram_next_record(fd);
  if (!cr) return -1;
  cram_container* c = fd->ctr;
  int r = cram_record_to_bam(fd->header, fd, c->slice, cr, c->curr_rec - 1, b);
  if (r < 0) markFailed(fd, EILSEQ);
  return r;
}

// ---- Looking at places an index names ----------------------------------------------------------

namespace {

// Keeps what reading a container elsewhere in the file would change of a reader, and puts it
// back: its position, its flags and its error.
struct ReaderState {
  cram_fd* fd;
  int64_t pos;
  int err, eof, ooc, empty, multi;
  char cause[sizeof(cram_fd::cause)];
  explicit ReaderState(cram_fd* f)
      : fd(f), pos(ftello(f->fp)), err(f->err), eof(f->eof), ooc(f->ooc), empty(f->empty_container),
        multi(f->multi_ref_per_slice) {
    std::memcpy(cause, f->cause, sizeof cause);
    fd->quiet = 1;
  }
  // False when the reader cannot be put back where it stood; `moved`: its stream was moved.
  bool restore(bool moved = true) {
    fd->quiet = 0;
    fd->err = err;
    fd->eof = eof;
    fd->empty_container = empty;
    fd->multi_ref_per_slice = multi;
    std::memcpy(fd->cause, cause, sizeof cause);
    const bool back = !moved || (pos >= 0 && fseeko(fd->fp, pos, SEEK_SET) == 0);
    fd->ooc = ooc;
    return back;
  }
};

// Reads through the reader's look stream while it lives, when the reader has one: moving the
// reading stream would empty its buffer, to be filled again, whole, by the next record read.
class LookStream {
 public:
  explicit LookStream(cram_fd* f) : fd_(f), reading_(f->fp) {
    if (FILE* look = cram_look_stream(f)) fd_->fp = look;
  }
  ~LookStream() { end(); }
  LookStream(const LookStream&) = delete;
  LookStream& operator=(const LookStream&) = delete;
  // Whether the reading stream itself is used, and so moved.
  bool movesReader() const { return fd_->fp == reading_; }
  // Gives the reader its reading stream back.
  void end() { fd_->fp = reading_; }

 private:
  cram_fd* fd_;
  FILE* reading_;
};

using ContainerPtr = std::unique_ptr<cram_container, void (*)(cram_container*)>;

// The container whose header begins at byte `offset` when its fields hang together (a 2.x
// header has no checksum, so bytes that begin none can read as one): it lies within the file, its
// slices begin in order within it, and its first block is a compression header. Null otherwise.
ContainerPtr containerAt(cram_fd* fd, int64_t offset, int64_t size) {
  ContainerPtr none(nullptr, cram_free_container);
  if (offset < 0 || offset >= size || cram_seek(fd, offset, SEEK_SET) != 0) return none;
  ContainerPtr c(cram_read_container(fd), cram_free_container);
  if (!c || c->length < 0 || c->num_records < 0 || c->ref_seq_id < -2 ||
      offset + c->header_size + c->length > size || c->num_landmarks > c->num_blocks)
    return none;
  for (int32_t i = 0; i < c->num_landmarks; i++) {
    if (c->landmark[i] < 0 || c->landmark[i] >= c->length || (i > 0 && c->landmark[i] <= c->landmark[i - 1]))
      return none;
  }
  if (c->num_blocks > 0 && !fd->empty_container) {
    cram_block* b = cram_read_block(fd);
    const bool header = b && b->content_type == CRAM_COMPRESSION_HEADER;
    cram_free_block(b);
    if (!header) return none;
  }
  return c;
}

}  // namespace

namespace {

// What the container `c` found at byte `offset` says of itself.
void probeContainer(const cram_fd* fd, const cram_container* c, int64_t offset, cram_probe* out) {
  out->found = cram_probe::kContainer;
  out->ref = c->ref_seq_id;
  out->ref_start = c->ref_seq_start;
  out->ref_span = c->ref_seq_span;
  out->records = c->num_records;
  out->slices = c->num_landmarks;
  out->next = offset + c->header_size + c->length;
  out->end_of_file = fd->empty_container != 0;
  out->next_landmark = -1;
}

// What lies at slice number `idx` of the container `c` at byte `offset` (-1: the slice asked for
// is none of its slices), after probeContainer.
void probeSlice(cram_fd* fd, const cram_container* c, int64_t offset, int idx, cram_probe* out) {
  out->found = cram_probe::kNoSlice;
  out->next_landmark = idx >= 0 && idx + 1 < c->num_landmarks ? c->landmark[idx + 1] : -1;
  if (idx < 0) return;
  std::unique_ptr<cram_slice_header, void (*)(cram_slice_header*)> h(
      readSliceHeaderAt(fd, offset + c->header_size + c->landmark[idx]), cram_free_slice_header);
  if (!h) return;
  out->found = cram_probe::kSlice;
  out->slice_ref = h->content_type == CRAM_UNMAPPED_SLICE ? -1 : h->ref_seq_id;
  out->slice_start = h->ref_seq_start;
  out->slice_span = h->ref_seq_span;
  if (checkSliceFits(fd, c, h.get(), idx + 1) < 0) std::snprintf(out->damage, sizeof out->damage, "%s", fd->cause);
}

}  // namespace

int cram_probe_at(cram_fd* fd, int64_t offset, int slice, int by_landmark, int64_t size, cram_probe* out,
                  bool decode) {
  *out = cram_probe{};
  out->found = cram_probe::kNoContainer;
  ReaderState state(fd);
  LookStream look(fd);
  bool moved = look.movesReader();
  ContainerPtr c = containerAt(fd, offset, size);
  if (c) {
    probeContainer(fd, c.get(), offset, out);
    int idx = -1;
    for (int32_t i = 0; slice >= 0 && i < c->num_landmarks; i++) {
      if (by_landmark ? c->landmark[i] == slice : i == slice) idx = i;
    }
    if (slice >= 0) probeSlice(fd, c.get(), offset, idx, out);
  }
  if (decode && out->found == cram_probe::kSlice && !out->damage[0]) {
    // Positioned there as a reader is, the slice read whole and decoded in a container of its
    // own; the reader's container is kept aside.
    look.end();
    moved = true;
    cram_container* ctr = fd->ctr;
    fd->ctr = nullptr;
    fd->cause[0] = 0;
    if (cram_seek_to_slice(fd, offset, slice, by_landmark) != 0 && fd->cause[0]) {
      std::snprintf(out->damage, sizeof out->damage, "%s", fd->cause);
    }
    releaseContainer(fd);
    fd->ctr = ctr;
  }
  look.end();
  return state.restore(moved) ? 0 : -1;
}

int cram_probe_slices(cram_fd* fd, int64_t offset, const int32_t* landmarks, int n, int64_t size, cram_probe* out,
                      int64_t before) {
  for (int k = 0; k < n; k++) {
    // As cram_probe_at leaves them, but without clearing the whole of `damage` for every slice.
    cram_probe& p = out[k];
    p.found = cram_probe::kNoContainer;
    p.ref = p.ref_start = p.ref_span = p.records = p.slices = p.slice_ref = p.slice_start = p.slice_span = p.next_landmark = 0;
    p.next = 0;
    p.end_of_file = false;
    p.damage[0] = 0;
  }
  ReaderState state(fd);
  LookStream look(fd);
  const bool moved = look.movesReader();
  ContainerPtr c = containerAt(fd, offset, size);
  if (c && c->ref_seq_id >= 0 && c->ref_seq_span > 0 && int64_t(c->ref_seq_start) + c->ref_seq_span <= before) {
    for (int k = 0; k < n; k++) probeContainer(fd, c.get(), offset, &out[k]);
  } else if (c) {
    // The container's landmarks ascend (containerAt checks them): each is found by halving.
    const int32_t* first = c->landmark;
    const int32_t* last = c->landmark + c->num_landmarks;
    for (int k = 0; k < n; k++) {
      probeContainer(fd, c.get(), offset, &out[k]);
      const int32_t* at = std::lower_bound(first, last, landmarks[k]);
      probeSlice(fd, c.get(), offset, at != last && *at == landmarks[k] ? int(at - first) : -1, &out[k]);
    }
  }
  look.end();
  return state.restore(moved) ? 0 : -1;
}

int cram_check_slice_reference(cram_fd* fd, int64_t offset, int slice, int by_landmark, int64_t size,
                               std::string* cause) {
  static const unsigned char kZero[16] = {0};
  if (fd->ignore_md5 || fd->no_ref || fd->version >> 8 < 2) return -1;
  ReaderState state(fd);
  int verdict = -1;
  try {
    ContainerPtr c = containerAt(fd, offset, size);
    int idx = -1;
    for (int32_t i = 0; c && i < c->num_landmarks; i++) {
      if (by_landmark ? c->landmark[i] == slice : i == slice) idx = i;
    }
    std::unique_ptr<cram_slice_header, void (*)(cram_slice_header*)> h(
        idx >= 0 ? readSliceHeaderAt(fd, offset + c->header_size + c->landmark[idx]) : nullptr, cram_free_slice_header);
    const sam_header* sh = fd->header;
    if (h && h->content_type == CRAM_MAPPED_SLICE && h->ref_seq_id >= 0 && sh && h->ref_seq_id < sh->nref &&
        h->ref_base_id < 0 && std::memcmp(h->md5, kZero, 16) != 0) {
      // As decoding fetches them: the span clipped to the contig.
      const int64_t start = h->ref_seq_start;
      const int64_t last = std::min<int64_t>(start + h->ref_seq_span - 1, sh->ref[h->ref_seq_id].len);
      const char* bases = start >= 1 && last >= start
                              ? cram_fetch_ref(fd, nullptr, h->ref_seq_id, static_cast<int>(start), static_cast<int>(last))
                              : nullptr;
      unsigned char digest[16];
      if (bases && cram_slice_span_md5(h.get(), bases, start, last, digest, false)) {
        verdict = std::memcmp(digest, h->md5, 16) == 0 ? 1 : 0;
        if (verdict == 0) *cause = cram_slice_md5_mismatch(fd, h.get(), offset, digest);
      }
      cram_release_ref(fd, nullptr, bases);
    }
  } catch (...) {
    state.restore();
    throw;
  }
  return state.restore() ? verdict : -1;
}

int cram_first_place(cram_fd* fd, int64_t* place, int32_t* ref, int32_t* pos) {
  if (fd->data_start < 0) return -1;
  ReaderState state(fd);
  cram_container* ctr = fd->ctr;
  const cram_range range = fd->range;
  const int32_t wanted = fd->last_ref_wanted;
  fd->ctr = nullptr;
  fd->range.refid = -2;
  fd->last_ref_wanted = -2;
  int found = -1;
  if (cram_seek(fd, fd->data_start, SEEK_SET) == 0) {
    for (;;) {
      ContainerPtr c(readContainer(fd), cram_free_container);
      if (!c) {
        found = fd->err ? -1 : 0;
        break;
      }
      if (fd->empty_container || c->num_records == 0) {
        if (!skipContainer(fd, c.release())) break;
        continue;
      }
      *place = c->file_offset << kCramPlaceShift;
      if (c->ref_seq_id != -2) {
        // The first record of a container of one reference (or none) starts where it starts.
        *ref = c->ref_seq_id;
        *pos = c->ref_seq_id < 0 ? -1 : std::max(c->ref_seq_start - 1, -1);
        found = 1;
        break;
      }
      // Records of several references: the first must be decoded to know its reference.
      if (cram_seek(fd, c->file_offset, SEEK_SET) != 0) break;
      cram_record* cr = cram_next_record(fd);
      if (cr) {
        int64_t end = 0;
        *place = cram_last_place(fd, &end);
        *ref = cr->ref_id;
        *pos = cr->ref_id < 0 ? -1 : cr->align_start - 1;
        found = 1;
      }
      break;
    }
  }
  releaseContainer(fd);
  fd->ctr = ctr;
  fd->range = range;
  fd->last_ref_wanted = wanted;
  return state.restore() ? found : -1;
}


int64_t cram_next_place(const cram_fd* fd) {
  const cram_container* c = fd->ctr;
  if (!c || !c->slice) return -1;
  return placeOf(c, c->slice_first + c->curr_rec);
}

// ---- Positioning at a slice -------------------------------------------------------------------

namespace {

// Index of the slice `slice` names (a landmark or a number); -1 after the landmark message when
// no landmark matches.
int findSlice(const cram_container* c, int64_t offset, int slice, int byLandmark) {
  if (!byLandmark) return slice;
  for (int32_t i = 0; c->landmark && i < c->num_landmarks; i++)
    if (c->landmark[i] == slice) return i;
  std::fprintf(stderr,
               "slice offset within container does not match to numbers in landmarks: container "
               "offset %lld, slice offset %d\n",
               static_cast<long long>(offset), slice);
  return -1;
}

}  // namespace

int cram_seek_to_slice(cram_fd* fd, int64_t offset, int slice, int by_landmark) {
  fd->stopped_ref = -2;
  cram_container* c = fd->ctr;
  int idx;
  if (c && c->file_offset == offset && c->comp_hdr) {
    idx = findSlice(c, offset, slice, by_landmark);
    if (idx < 0 && by_landmark) return -1;
    if (c->slice && c->curr_slice == idx + 1) {
      c->curr_rec = 0;
      c->slice->curr_rec = 0;
      return 0;
    }
    releaseSlice(c);
  } else {
    fd->ooc = 0;
    if (cram_seek(fd, offset, SEEK_SET) != 0) return -1;
    releaseContainer(fd);
    c = cram_read_container(fd);
    if (!c) return -1;
    fd->ctr = c;
    if (loadCompressionHeader(fd, c) != 0) {
      releaseContainer(fd);
      return -1;
    }
    idx = findSlice(c, offset, slice, by_landmark);
    if (idx < 0 && by_landmark) {
      releaseContainer(fd);
      return -1;
    }
  }
  if (idx < 0 || idx >= c->num_landmarks || !c->landmark) return -1;
  // The slices before this one are not read, but their records are counted: a record's place
  // in the file is its number within its container.
  if (countSlicesBefore(fd, c, idx) != 0) return -1;
  if (cram_seek(fd, offset + c->header_size + c->landmark[idx], SEEK_SET) != 0) return -1;
  cram_slice* s = cram_read_slice(fd);
  if (!s || checkSlice(fd, c, s->hdr, idx + 1) < 0 || decodeSlice(fd, c, s) != 0) {
    if (s) cram_free_slice(s, 0);
    return -1;
  }
  c->slice = s;
  c->curr_slice = idx + 1;
  c->curr_rec = 0;
  c->max_rec = s->hdr->num_records;
  s->curr_rec = 0;
  s->last_apos = s->hdr->ref_seq_start;
  return 0;
}
