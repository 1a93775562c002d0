#include "readdata/cram/cram_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_samheader_io.h"
#include "readdata/cram/sam_header.h"

// ---- Lookup tables --------------------------------------------------------------------------

// CRAM 1.0 stores the BAM flags in another bit order.
struct FlagBit {
  uint32_t cram;
  uint32_t bam;
};
static const FlagBit kCram1Flags[] = {
    {0x100, 0x1}, {0x80, 0x2}, {0x40, 0x4}, {0x20, 0x10}, {0x10, 0x40},
    {0x8, 0x80},  {0x4, 0x100}, {0x2, 0x200}, {0x1, 0x400},
};

static void init_flag_tables(cram_fd* fd) {
  if ((fd->version >> 8) != 1) {
    for (uint32_t i = 0; i < 4096; i++) fd->bam_flag_swap[i] = fd->cram_flag_swap[i] = i;
    return;
  }
  // The table entries above 511 stay 0: CRAM 1.0 flags have 9 bits. The BAM bits that CRAM 1.0
  // does not store (mate unmapped, mate reverse, supplementary) map to no CRAM bit.
  for (uint32_t i = 0; i < 4096; i++) {
    uint32_t b = 0, c = 0;
    for (const FlagBit& f : kCram1Flags) {
      if (i & f.cram) b |= f.bam;
      if (i & f.bam) c |= f.cram;
    }
    fd->bam_flag_swap[i] = i < 512 ? b : 0;
    fd->cram_flag_swap[i] = c;
  }
}

static void init_base_tables(cram_fd* fd) {
  std::memset(fd->L1, 4, sizeof fd->L1);
  std::memset(fd->L2, 5, sizeof fd->L2);
  const char* acgt = "ACGT";
  for (int i = 0; i < 4; i++) {
    unsigned char u = acgt[i], l = u + ('a' - 'A');
    fd->L1[u] = fd->L1[l] = fd->L2[u] = fd->L2[l] = static_cast<uint8_t>(i);
  }
  fd->L2['N'] = fd->L2['n'] = 4;

  std::memset(fd->cram_sub_matrix, 4, sizeof fd->cram_sub_matrix);
  const char* bases = "ACGTN";
  for (int r = 0; r < 32; r++)
    for (int i = 0; i < 5; i++) fd->cram_sub_matrix[r][bases[i] & 31] = static_cast<uint8_t>(i);
  // Each reference base lists its four substitutes in code order.
  for (int i = 0; i < 5; i++) {
    uint8_t* row = fd->cram_sub_matrix[bases[i] & 31];
    for (int c = 0; c < 20; c++) row[c] = 3;
    for (int k = 0; k < 4; k++) row[kCramSubOrder[i][k] & 31] = static_cast<uint8_t>(k);
  }
}

// ---- Opening --------------------------------------------------------------------------------

static int first_digit(const char* mode, int dflt) {
  for (const char* p = mode; *p; p++)
    if (*p >= '0' && *p <= '9') return *p - '0';
  return dflt;
}

// Frees everything the handle owns except its stream.
static void release(cram_fd* fd) {
  for (cram_bam_list* node = fd->bl; node;) {
    cram_bam_list* next = node->next;
    for (int i = 0; node->bams && i < node->nbams; i++) {
      if (!node->bams[i]) continue;
      std::free(node->bams[i]->data);
      std::free(node->bams[i]);
    }
    std::free(node->bams);
    std::free(node);
    node = next;
  }
  if (fd->look_fp) std::fclose(fd->look_fp);
  std::free(fd->file_def);
  sam_header_free(fd->header);
  std::free(fd->prefix);
  if (!fd->shared_ref) cram_refs_free(fd->refs);
  std::free(fd);
}

cram_fd* cram_dopen(FILE* fp, const char* name, const char* mode) {
  cram_fd* fd = static_cast<cram_fd*>(std::calloc(1, sizeof(cram_fd)));
  if (!fd) return nullptr;
  fd->compression_level = first_digit(mode, 5);
  fd->fp = fp;
  fd->desc = mode[0] == 'r' ? fileno(fp) : -1;
  fd->mode = mode[0];

  fd->file_def = static_cast<cram_file_def*>(std::calloc(1, sizeof(cram_file_def)));
  if (!fd->file_def) { release(fd); return nullptr; }
  if (fd->mode == 'r') {
    if (std::fread(fd->file_def, 1, 26, fp) != 26 || std::memcmp(fd->file_def->magic, "CRAM", 4)) {
      release(fd);
      return nullptr;
    }
    int major = fd->file_def->major_version, minor = fd->file_def->minor_version;
    if (major < 1 || major > 3) {
      std::fprintf(stderr, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n",
                   major, minor);
      release(fd);
      return nullptr;
    }
    fd->version = major << 8 | minor;
    fd->first_container += 26;
    if (!(fd->header = cram_read_sam_header(fd))) { release(fd); return nullptr; }
    fd->data_start = ftello(fp);  // -1 for a stream that cannot tell
  } else {
    std::memcpy(fd->file_def->magic, "CRAM", 4);
    // The id is the name's first 20 bytes, zero-padded, unterminated when the name is longer;
    // a staged output is named as it will be.
    const std::string id = runoutputs::finalName(name);
    std::memcpy(fd->file_def->file_id, id.data(), std::min(id.size(), sizeof fd->file_def->file_id));
    fd->version = CRAM_VERSION_2_1;
  }

  init_base_tables(fd);
  init_flag_tables(fd);

  const char* base = std::strrchr(name, '/');
  fd->prefix = strdup(base ? base + 1 : name);
  fd->first_base = fd->last_base = -1;
  fd->record_counter = 0;
  fd->ctr = nullptr;
  fd->refs = cram_refs_create();
  if (!fd->prefix || !fd->refs) { release(fd); return nullptr; }

  fd->decode_md = 1;
  fd->verbose = 0;
  fd->reads_per_slice = kCramReadsPerSlice;
  fd->slices_per_container = 1;
  fd->embed_ref = fd->no_ref = fd->ignore_md5 = 0;
  fd->use_igzip = fd->use_bzip2 = fd->use_lzma = 0;
  fd->use_rans = fd->version >= CRAM_VERSION_3_0;
  fd->shared_ref = 0;
  fd->required_fields = 2147483647;
  fd->range = cram_range{-2, 0, 0};
  fd->multi_ref_per_slice = -1;
  fd->unplaced_slice = 0;
  fd->last_ref_wanted = -2;
  fd->stopped_ref = -2;
  fd->stopped_start = 0;
  fd->stopped_place = -1;
  fd->unsorted = 0;
  fd->index = nullptr;
  fd->index_sz = 0;
  fd->eof = 1;
  fd->ignore_crc32 = 0;
  fd->bl = nullptr;
  if (pthread_mutex_init(&fd->bam_list_lock, nullptr) != 0) { release(fd); return nullptr; }
  fd->presize_headroom = 0.25;

  if (cram_refs_from_header(fd->refs, fd, fd->header) < 0) {
    pthread_mutex_destroy(&fd->bam_list_lock);
    release(fd);
    return nullptr;
  }
  return fd;
}

cram_fd* cram_open(const char* path, const char* mode) {
  char fmode[3] = {mode[0], 0, 0};
  if (mode[0] && (mode[1] == 'b' || mode[1] == 'c')) fmode[1] = 'b';
  FILE* fp;
  if (std::strcmp(path, "-") == 0 && mode[0] == 'w') {
    fp = stdout;
  } else {
    fp = std::fopen(path, fmode);
  }
  if (!fp) return nullptr;
  cram_fd* fd = cram_dopen(fp, path, mode);
  if (!fd && fp != stdout) std::fclose(fp);
  return fd;
}

cram_fd* cram_clone(cram_fd* fd, const char* path) {
  // A window of 4 MiB for reading on in order; a seek within it reads nothing again, and one
  // elsewhere reads about what the reading there needs.
  const int at = fileno(fd->fp);
  FILE* fp = at >= 0 ? openWindowFile(at, 4194304, 4096) : nullptr;
  if (!fp) return nullptr;
  cram_fd* c = cram_dopen(fp, path, "r");
  if (!c) {
    std::fclose(fp);
    return nullptr;
  }
  c->desc = fd->desc;
  c->index = fd->index;
  c->index_sz = fd->index_sz;
  c->verbose = fd->verbose;
  c->decode_md = fd->decode_md;
  c->ignore_md5 = fd->ignore_md5;
  c->ignore_crc32 = fd->ignore_crc32;
  return c;
}

// ---- Closing --------------------------------------------------------------------------------

// Encodes and writes a writer's pending container, its open slice counted as finished. The
// container is then released: once written it must not be written again by a later flush or
// by the close.
static int write_pending(cram_fd* fd) {
  cram_container* c = fd->ctr;
  if (c->slice && c->curr_slice < c->alloc_slice && c->slices[c->curr_slice] == c->slice)
    c->curr_slice++;
  if (cram_flush_container(fd, c) != 0) return -1;
  cram_free_container(c);
  fd->ctr = nullptr;
  return 0;
}

int cram_flush(cram_fd* fd) {
  if (!fd) return -1;
  if (fd->mode == 'w' && fd->ctr) return write_pending(fd);
  return 0;
}

// Closes the stream and releases the handle; a writer completes the file first unless
// `complete` is false. The handle is released whatever happens: its owner has let go of it.
static int close_fd(cram_fd* fd, bool complete) {
  if (!fd) return -1;
  int r = 0;
  if (fd->mode == 'w' && fd->ctr && complete && write_pending(fd) < 0) r = -1;
  pthread_mutex_destroy(&fd->bam_list_lock);
  cram_free_container(fd->ctr);
  fd->ctr = nullptr;
  // A file whose last container could not be written must not look complete.
  if (fd->mode == 'w' && complete && r == 0 && cram_write_eof_container(fd) != 0) r = -1;
  // The stream is gone after fclose whatever its result.
  if (std::fclose(fd->fp) != 0) r = -1;
  release(fd);
  return r;
}

int cram_close(cram_fd* fd) { return close_fd(fd, true); }

int cram_abandon(cram_fd* fd) { return close_fd(fd, false); }

// ---- Options --------------------------------------------------------------------------------

static int set_version(cram_fd* fd, const char* s) {
  int major, minor;
  if (std::sscanf(s, "%d.%d", &major, &minor) != 2) {
    std::fprintf(stderr, "Malformed version string %s\n", s);
    return -1;
  }
  if (!((major == 1 && minor == 0) || (major == 2 && (minor == 0 || minor == 1)) ||
        (major == 3 && minor == 0))) {
    std::fprintf(stderr, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
    return -1;
  }
  fd->version = major << 8 | minor;
  if (major == 3) fd->use_rans = 1;
  return 0;
}

int cram_set_voption(cram_fd* fd, int opt, va_list args) {
  if (!fd) return -1;
  switch (opt) {
    case CRAM_OPT_DECODE_MD: fd->decode_md = va_arg(args, int); return 0;
    case CRAM_OPT_PREFIX: {
      char* p = strdup(va_arg(args, const char*));
      if (!p) return -1;
      std::free(fd->prefix);
      fd->prefix = p;
      return 0;
    }
    case CRAM_OPT_VERBOSE: fd->verbose = va_arg(args, int); return 0;
    case CRAM_OPT_READS_PER_SLICE: fd->reads_per_slice = va_arg(args, int); return 0;
    case CRAM_OPT_SLICES_PER_CONTAINER: fd->slices_per_container = va_arg(args, int); return 0;
    case CRAM_OPT_RANGE:
      fd->range = *va_arg(args, cram_range*);
      return cram_seek_to_refpos(fd, &fd->range);
    case CRAM_OPT_VERSION: return set_version(fd, va_arg(args, const char*));
    case CRAM_OPT_EMBED_REF: fd->embed_ref = va_arg(args, int); return 0;
    case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = va_arg(args, int); return 0;
    case CRAM_OPT_MULTI_REF_PER_SLICE: fd->multi_ref_per_slice = va_arg(args, int); return 0;
    case CRAM_OPT_NO_REF: fd->no_ref = va_arg(args, int); return 0;
    case CRAM_OPT_USE_BZIP2: fd->use_bzip2 = va_arg(args, int); return 0;
    case CRAM_OPT_SHARED_REF: {
      cram_refs* r = va_arg(args, cram_refs*);
      if (fd->refs != r && !fd->shared_ref) cram_refs_free(fd->refs);
      fd->shared_ref = 1;
      fd->refs = r;
      return 0;
    }
    case CRAM_OPT_USE_LZMA: fd->use_lzma = va_arg(args, int); return 0;
    case CRAM_OPT_USE_RANS: fd->use_rans = va_arg(args, int); return 0;
    case CRAM_OPT_REQUIRED_FIELDS: fd->required_fields = va_arg(args, int); return 0;
    case CRAM_OPT_IGNORE_CRC32: fd->ignore_crc32 = va_arg(args, int); return 0;
    case CRAM_OPT_USE_IGZIP: fd->use_igzip = va_arg(args, int); return 0;
    case CRAM_OPT_COMPRESSION_LEVEL: fd->compression_level = va_arg(args, int); return 0;
    default:
      std::fprintf(stderr, "Unknown CRAM option code %d\n", opt);
      return -1;
  }
}

int cram_set_option(cram_fd* fd, int opt, ...) {
  va_list args;
  va_start(args, opt);
  int r = cram_set_voption(fd, opt, args);
  va_end(args);
  return r;
}

// ---- Positioning by the index ---------------------------------------------------------------

int cram_seek_to_refpos(cram_fd* fd, cram_range* r) {
  cram_index* e = cram_index_query(fd->index, fd->index_sz, r->refid, r->start, nullptr);
  if (!e) return -1;
  if (fseeko(fd->fp, e->offset, SEEK_SET) != 0 &&
      cram_seek(fd, e->offset - fd->first_container, SEEK_CUR) != 0)
    return -1;
  cram_free_container(fd->ctr);
  fd->ctr = nullptr;
  fd->ooc = 0;
  return 0;
}

FILE* cram_look_stream(cram_fd* fd) {
  // A block holds the headers of a container and its first slice, or of many small containers.
  constexpr int kLookBlock = 65536;
  if (!fd->look_fp && fd->mode == 'r' && fd->desc >= 0) {
    fd->look_fp = openLookupFile(fd->desc, kLookBlock);
    if (!fd->look_fp) fd->desc = -1;  // not asked again
  }
  return fd->look_fp;
}

// ---- Running totals and presizing -----------------------------------------------------------

static void add_total(int64_t* total, int64_t v) { __atomic_fetch_add(total, v, __ATOMIC_RELAXED); }
static int64_t get_total(const int64_t* total) { return __atomic_load_n(total, __ATOMIC_RELAXED); }

// The slice's external blocks in the order of the running totals.
static_assert(CRAM_EXT_BLOCKS == kCramTotalBlocks, "one running total per external block");

// A read feature of the writer takes 16 bytes.
constexpr size_t kCramFeatureBytes = 16;

void cram_add_slice_totals(cram_fd* fd, cram_slice* s) {
  add_total(&fd->total_records, s->hdr->num_records);
  add_total(&fd->total_cigar_ops, s->ncigar);
  add_total(&fd->total_features, s->nfeatures);
  for (int i = 0; i < kCramTotalBlocks; i++)
    if (s->ext[i]) add_total(&fd->total_block_bytes[i], static_cast<int64_t>(s->ext[i]->byte));
}

void cram_presize_slice(cram_fd* fd, cram_slice* s) {
  int64_t total = get_total(&fd->total_records);
  if (total == 0 || s->hdr->num_records == 0) return;
  // Each size is the average per record so far × the slice's records × (1 + headroom).
  double factor = static_cast<double>(s->hdr->num_records) / total * (1 + fd->presize_headroom);
  if (!s->cigar) {
    size_t n = static_cast<size_t>(get_total(&fd->total_cigar_ops) * factor);
    s->cigar = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
    s->cigar_alloc = s->cigar ? static_cast<uint32_t>(n) : 0;
  }
  if (!s->features) {
    size_t n = static_cast<size_t>(get_total(&fd->total_features) * factor);
    s->features = static_cast<cram_feature*>(std::malloc(n * kCramFeatureBytes));
    s->afeatures = s->features ? static_cast<int>(n) : 0;
  }
  for (int i = 0; i < kCramTotalBlocks; i++) {
    cram_block* b = s->ext[i];
    if (!b) continue;
    size_t n = static_cast<size_t>(get_total(&fd->total_block_bytes[i]) * factor);
    unsigned char* data = static_cast<unsigned char*>(std::malloc(n ? n : 1));
    if (!data) continue;
    std::free(b->data);
    b->data = data;
    b->alloc = n;
  }
}
