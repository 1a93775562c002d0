#include "readdata/bgzfhandle.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/cpufeatures.h"
#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "driver/threadcoop.h"
#include "readdata/crc32dispatch.h"
#include "readdata/deflatecodec.h"
#include "readdata/isalstreams.h"

namespace {

// Offsets 0-15 of every block this system writes: gzip magic, deflate, FEXTRA, MTIME 0, XFL 0,
// OS 255, XLEN 6, subfield 'BC' of length 2. BSIZE follows at 16.
const unsigned char kBlockHeader[16] = {0x1f, 0x8b, 0x08, 0x04, 0,   0,   0,    0,
                                        0,    0xff, 0x06, 0,    'B', 'C', 0x02, 0};
const unsigned char kEofBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0,    0, 0,    0, 0, 0xff,
                                     0x06, 0,    0x42, 0x43, 0x02, 0, 0x1b, 0, 3, 0,
                                     0,    0,    0,    0,    0,    0, 0,    0};
constexpr int kHeaderSize = 18;
constexpr int kFrameSize = 26;  // header plus CRC32 and ISIZE

bool processorAllowsIgzip() {
  const CpuFeatures& f = cpuFeatures();
  return f.avx() && f.sse42() && f.ssse3() && f.aes();
}

// Read once at start-up; changing the environment later has no effect.
const bool igzipAllowed = processorAllowsIgzip();
const bool igzipSwitch = getenv("use_igzip") != nullptr;

inline void put16(unsigned char* p, unsigned v) {
  p[0] = v & 0xff;
  p[1] = (v >> 8) & 0xff;
}
inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xff;
}
inline unsigned get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
inline uint32_t get32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The fields a reader insists on; MTIME, XFL and OS may be anything. Returns BSIZE, or -1.
int checkHeader(const unsigned char* h) {
  if (h[0] != 31 || h[1] != 139 || h[2] != 8 || !(h[3] & 4) || get16(h + 10) != 6 || h[12] != 'B' ||
      h[13] != 'C' || get16(h + 14) != 2)
    return -1;
  int bsize = static_cast<int>(get16(h + 16));
  // Anything shorter cannot hold the frame around even empty deflate data.
  return bsize < kFrameSize - 1 ? -1 : bsize;
}

uint32_t freshCrc(const void* data, size_t len) {
  uint32_t crc = crc32_dispatch(0, nullptr, 0);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(len, 1u << 30));
    crc = crc32_dispatch(crc, p, k);
    p += k;
    len -= k;
  }
  return crc;
}

// Puts the frame around `deflated` bytes of deflate data already at buf + 18.
size_t frameBlock(unsigned char* buf, size_t deflated, uint32_t crc, size_t len) {
  size_t total = deflated + kFrameSize;
  memcpy(buf, kBlockHeader, sizeof kBlockHeader);
  put16(buf + 16, static_cast<unsigned>((total - 1) & 0xffff));
  put32(buf + total - 8, crc);
  put32(buf + total - 4, static_cast<uint32_t>(len));
  return total;
}

// One block through the whole-buffer compressor; total size, or -1. A full block of
// incompressible data still fits: the compressor falls back to stored blocks, 5 bytes each.
int deflateBlock(int level, const unsigned char* data, uint32_t len, unsigned char* out) {
  uint32_t crc = freshCrc(data, len);
  size_t deflated = deflate_raw_buffer(level, data, len, out + kHeaderSize,
                                       BGZFHandle::kBufferSize - kFrameSize);
  if (deflated == 0) return -1;
  return static_cast<int>(frameBlock(out, deflated, crc, len));
}

// Compresses one block of at most 64 KiB into `out` (64 KiB); total size, or -1.
int compressData(int level, int useIgzip, const unsigned char* data, uint32_t len,
                 unsigned char* out) {
  if ((useIgzip || igzipSwitch) && igzipAllowed) {
    void* o = out;
    size_t cap = BGZFHandle::kBufferSize;
    if (igzip_compress_buffer(data, len, &o, &cap, nullptr)) return static_cast<int>(cap);
    // igzip's output did not fit one block (or igzip could not be set up): the other
    // compressor's always fits.
  }
  return deflateBlock(level, data, len, out);
}

}  // namespace

void* igzip_compress_buffer(const void* src, size_t len, void** out, size_t* outSize,
                            const uint32_t* crc) {
  if (len > UINT32_MAX) return nullptr;
  // Borrowed for this block only: the process's streams all give the same bytes.
  struct Borrowed {
    isalstreams::Slot* slot = isalstreams::acquire();
    ~Borrowed() {
      if (slot) isalstreams::release(slot);
    }
  } borrowed;
  if (!borrowed.slot) return nullptr;
  isal_zstream* stream = borrowed.slot->stream;
  unsigned char* levelBuffer = borrowed.slot->levelBuffer;
  bool own = *out == nullptr || *outSize <= static_cast<size_t>(kFrameSize);
  size_t cap = own ? static_cast<size_t>(len * 1.05 + 100) : *outSize;
  unsigned char* buf =
      own ? static_cast<unsigned char*>(malloc(cap)) : static_cast<unsigned char*>(*out);
  if (!buf) return nullptr;
  uint32_t sum = crc ? *crc : freshCrc(src, len);
  size_t deflated;
  for (;;) {
    isal_zstream& zs = *stream;
    // The stateless init does not reset the public fields (hist_bits among them): left-over
    // contents there would shrink the window, so the output would depend on history.
    memset(&zs, 0, offsetof(isal_zstream, internal_state));
    isal_deflate_stateless_init(&zs);
    zs.level = 1;
    zs.level_buf = levelBuffer;
    zs.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    zs.end_of_stream = 1;
    zs.flush = NO_FLUSH;
    zs.gzip_flag = IGZIP_DEFLATE;
    zs.next_in = static_cast<uint8_t*>(const_cast<void*>(src));
    zs.avail_in = static_cast<uint32_t>(len);
    zs.next_out = buf + kHeaderSize;
    zs.avail_out = static_cast<uint32_t>(std::min<size_t>(cap - kFrameSize, UINT32_MAX));
    int r = isal_deflate_stateless(&zs);
    clearUpperVectorState();
    if (r == COMP_OK) {
      deflated = zs.total_out;
      break;
    }
    // Only a buffer made here may grow; the caller's capacity is a hard limit.
    if (r != STATELESS_OVERFLOW || !own || cap > UINT32_MAX) {
      if (own) free(buf);
      return nullptr;
    }
    cap *= 2;
    unsigned char* grown = static_cast<unsigned char*>(realloc(buf, cap));
    if (!grown) {
      free(buf);
      return nullptr;
    }
    buf = grown;
  }
  *outSize = frameBlock(buf, deflated, sum, len);
  *out = buf;
  return buf;
}

void* gzip_compress_buffer(const void* src, size_t len, void** out, size_t* outSize, int level,
                           int method, const uint32_t* crc) {
  bool askIgzip = method > 9;
  int strategy = askIgzip ? method - 10 : method;
  if ((askIgzip || igzipSwitch) && igzipAllowed && strategy != Z_RLE)
    return igzip_compress_buffer(src, len, out, outSize, crc);

  if (strategy == Z_DEFAULT_STRATEGY || strategy == Z_FILTERED) {
    // The whole-buffer compressor has no strategies; filtering only tunes zlib's matcher, so
    // both ask for the same plain gzip member.
    bool own = *out == nullptr;
    size_t cap = own ? std::max(static_cast<size_t>(len * 1.05 + 100), deflate_gzip_bound(len))
                     : *outSize;
    unsigned char* buf =
        own ? static_cast<unsigned char*>(malloc(cap)) : static_cast<unsigned char*>(*out);
    if (!buf) return nullptr;
    size_t produced = deflate_gzip_buffer(level, src, len, buf, cap);
    if (produced == 0) {
      fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
      if (own) free(buf);
      return nullptr;
    }
    *outSize = produced;
    *out = buf;
    return buf;
  }

  z_stream zs;
  memset(&zs, 0, sizeof zs);
  int r = deflateInit2(&zs, level, Z_DEFLATED, 31, 9, strategy);
  if (r != Z_OK) {
    fprintf(stderr, "zlib deflateInit2 error: %s\n", zs.msg ? zs.msg : zError(r));
    return nullptr;
  }
  bool own = *out == nullptr;
  size_t cap = own ? static_cast<size_t>(len * 1.05 + 100) : *outSize;
  unsigned char* buf =
      own ? static_cast<unsigned char*>(malloc(cap)) : static_cast<unsigned char*>(*out);
  bool failed = buf == nullptr || len > UINT32_MAX;
  if (!failed) {
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = buf;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(cap, UINT32_MAX));
  }
  while (!failed && zs.avail_in > 0) {
    if (zs.avail_out == 0) {
      fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
      failed = true;
      break;
    }
    r = deflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK) {
      fprintf(stderr, "zlib deflate error: %s\n", zs.msg ? zs.msg : zError(r));
      failed = true;
    }
  }
  if (!failed) {
    r = deflate(&zs, Z_FINISH);
    if (r != Z_STREAM_END) {
      fprintf(stderr, "zlib deflate error: %s\n", zs.msg ? zs.msg : zError(r));
      failed = true;
    }
  }
  size_t produced = zs.total_out;
  r = deflateEnd(&zs);
  if (r != Z_OK && !failed) {
    fprintf(stderr, "zlib deflate error: %s\n", zs.msg ? zs.msg : zError(r));
    failed = true;
  }
  // An unfinished gzip stream is never handed back as if it were the data.
  if (failed) {
    if (own) free(buf);
    return nullptr;
  }
  *outSize = produced;
  *out = buf;
  return buf;
}

BGZFHandle::Block::Block() : length(0), size(0), level(-1), useIgzip(0) {}

BGZFHandle::BGZFHandle()
    : fp(nullptr),
      errorFlags(0),
      level(-1),
      useIgzip(0),
      blockData(new unsigned char[kBufferSize]),
      compressed(new unsigned char[kBufferSize]),
      spare(new unsigned char[kBufferSize]),
      callback(nullptr),
      callbackArg(nullptr) {
  dataCapacity = kBufferSize;
  assert(compressBound(0xff00) < 0x10000);
  clearState();
}

BGZFHandle::~BGZFHandle() {
  // A healthy writer is completed as close() would; a failed one is only released, since
  // writing more after a failure could only add damage.
  try {
    if (fp && rw_mode && errorFlags == 0) (void)close();
  } catch (...) {
  }
  if (blockPool) {
    // Jobs still running refer to their blocks; they must end before the blocks go.
    for (Block* b : blockPool->pending) {
      if (b->done.valid()) {
        try {
          blockPool->coop->wait(b->done);
        } catch (...) {
        }
      }
    }
    blockPool.reset();
  }
  // The stdio buffer of a writer is `spare`, so the file must be closed before it is freed.
  if (fp && !readPath.empty()) closeInput(fp, readPath);
  else if (fp) fclose(fp);
  fp = nullptr;
}

void BGZFHandle::clearState() {
  blockLength = 0;
  blockOffset = 0;
  blockAddress = 0;
  nextAddress = 0;
  cachedLength = 0;
  cachedAddress = 0;
  cachedNext = 0;
  blocksSubmitted = 0;
  blocksWritten = 0;
}

void BGZFHandle::ioFailure() {
  errorFlags |= kIOError;
  // errorCode 0 means a file that ends inside a block; any other failure must not read so.
  errorCode = errno ? errno : EIO;
}

// Compressors and the decompressor belong to the threads that use them (deflatecodec), so a
// handle only settles its level.
void BGZFHandle::initLevel() {
  if (!rw_mode) return;
  if (level == 1) useIgzip = 1;
  if (level < 0 || level > 9) level = -1;
}

int BGZFHandle::openFile(const char* path, const char* mode) {
  if (fp && close() < 0 && !readPath.empty()) noteInputCloseFailure(readPath, errorCode);
  bool reading = strpbrk(mode, "rR") != nullptr;
  if (!reading && !strpbrk(mode, "wW")) {
    errorFlags |= kUsageError;
    return -1;
  }
  rw_mode = !reading;
  shared = 0;
  origin = nullptr;
  useIgzip = 0;
  if (lean) {
    // A shrunk reader opened anew gets the buffers of a fresh handle back.
    lean = false;
    blockData.reset(new unsigned char[kBufferSize]);
    compressed.reset(new unsigned char[kBufferSize]);
    spare.reset(new unsigned char[kBufferSize]);
    dataCapacity = kBufferSize;
    viewStart = 0;
  }
  bool stdStream = strcmp(path, "-") == 0;
  if (reading)
    fp = stdStream ? stdin : fopen(path, "r");
  else
    fp = stdStream ? stdout : fopen(path, "w");
  if (!fp) {
    ioFailure();
    return -1;
  }
  readPath = reading ? path : "";
  if (!reading) {
    if (stdStream) fflush(fp);
    setvbuf(fp, reinterpret_cast<char*>(spare.get()), _IOFBF, kBufferSize);
    const char* digit = strpbrk(mode, "0123456789");
    level = digit ? static_cast<int>(strtol(digit, nullptr, 10)) : -1;
    if (strchr(mode, 'u')) level = 0;
  }
  initLevel();
  errorFlags = 0;
  errorCode = 0;
  clearState();
  return 0;
}

int BGZFHandle::close() {
  if (!fp) return 0;
  if (rw_mode) {
    if (flush() < 0) return -1;
    if (setThreadPool(nullptr, nullptr, nullptr) < 0) return -1;
    if (fwrite(kEofBlock, 1, sizeof kEofBlock, fp) != sizeof kEofBlock || fflush(fp) != 0) {
      ioFailure();
      return -1;
    }
  }
  clearState();
  FILE* f = fp;
  fp = nullptr;
  if (fclose(f) != 0) {
    ioFailure();
    return -1;
  }
  return 0;
}

bool BGZFHandle::isEofBlock(const unsigned char* bytes) {
  static_assert(sizeof kEofBlock == kEofBlockSize, "one end-of-file block");
  return memcmp(bytes, kEofBlock, sizeof kEofBlock) == 0;
}

bool BGZFHandle::isBgzfFile(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  unsigned char h[kHeaderSize];
  size_t got = fread(h, 1, sizeof h, f);
  closeInput(f, path);
  return got == sizeof h && memcmp(h, kBlockHeader, sizeof kBlockHeader) == 0;
}

namespace {

// Reads `n` bytes at `offset` of a regular file's descriptor. False when the file ends first
// (errno 0) or the read fails (errno set).
bool readAt(int fd, unsigned char* buf, size_t n, off_t offset) { return preadFull(fd, buf, n, offset) == n; }

}  // namespace

void BGZFHandle::requireEndBlock(const char* path) {
  if (!fp || rw_mode) return;
  const int fd = fileno(fp);
  struct stat st;
  // Only a regular file has an end that can be read apart from the rest.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A failing device is no proof of a cut.
  auto readFailure = [&] {
    return std::runtime_error("Failed to read " + runoutputs::finalName(path) + ": " + strerror(errno));
  };
  unsigned char head[kHeaderSize];
  if (!readAt(fd, head, sizeof head, 0)) {
    if (errno != 0) throw readFailure();
    return;
  }
  // A file that does not start as BGZF (plain gzip, SAM, text) is no cut BGZF file: its reader
  // names what it is.
  if (checkHeader(head) < 0) return;
  unsigned char tail[sizeof kEofBlock];
  const off_t tailAt = st.st_size - static_cast<off_t>(sizeof tail);
  if (tailAt >= 0 && readAt(fd, tail, sizeof tail, tailAt)) {
    if (isEofBlock(tail)) return;
  } else if (errno != 0) {
    throw readFailure();
  }
  throw std::runtime_error(runoutputs::finalName(path) +
                           " is incomplete: it has no BGZF end-of-file block, so it was cut short (as by a writer "
                           "stopped before it finished); make it again");
}

size_t BGZFHandle::readFileHead(void* buf, size_t n) {
  if (!fp || rw_mode) return 0;
  return preadFull(fileno(fp), buf, n, 0);
}

IOHandle* BGZFHandle::clone() {
  if (rw_mode || !fp) {
    errorFlags |= kUsageError;
    return nullptr;
  }
  FILE* f = openPreadFile(fp, kBufferSize);
  if (!f) {
    ioFailure();
    return nullptr;
  }
  BGZFHandle* c = new BGZFHandle();
  c->fp = f;
  c->origin = shared ? origin : fp;
  c->shared = 1;
  c->level = level;
  c->initLevel();
  return c;
}

IOHandle* BGZFHandle::open(const char* path, const char* mode) {
  std::unique_ptr<BGZFHandle> h(new BGZFHandle());
  h->level = level;
  h->fp = fopen(path, mode);
  if (!h->fp) return nullptr;
  h->rw_mode = mode[0] != 'r';
  if (!h->rw_mode) h->readPath = path;
  if (h->rw_mode) setvbuf(h->fp, reinterpret_cast<char*>(h->spare.get()), _IOFBF, kBufferSize);
  h->initLevel();
  return h.release();
}

// Loads the block at nextAddress, trading places with the cached block when that is the one.
int BGZFHandle::readBlock() {
  if (blockLength > 0) blockOffset = 0;
  if (cachedAddress == nextAddress && cachedLength > 0) {
    std::swap(blockData, spare);
    std::swap(blockLength, cachedLength);
    std::swap(blockAddress, cachedAddress);
    std::swap(nextAddress, cachedNext);
    if (fseeko(fp, nextAddress, SEEK_SET) < 0) {
      ioFailure();
      return -1;
    }
    return 0;
  }
  if (spare && cachedAddress < blockAddress && blockLength >= 1) {
    std::swap(blockData, spare);
    cachedLength = blockLength;
    cachedAddress = blockAddress;
    cachedNext = nextAddress;
  }
  if (lean) {
    if (!compressed) compressed.reset(new unsigned char[kBufferSize]);
    if (dataCapacity < kBufferSize) {
      blockData.reset(new unsigned char[kBufferSize]);
      dataCapacity = kBufferSize;
    }
    viewStart = viewEnd = 0;
  }
  blockAddress = nextAddress;
  unsigned char* h = compressed.get();
  size_t got = fread(h, 1, kHeaderSize, fp);
  if (got == 0 && !ferror(fp)) {
    blockLength = 0;
    return 0;
  }
  if (ferror(fp)) {
    // A failing device is no end of file.
    ioFailure();
    return -1;
  }
  int bsize = got == kHeaderSize ? checkHeader(h) : -1;
  if (bsize < 0) {
    errorFlags |= kHeaderError;
    errorText = "corrupted or invalid header (of the BGZF block at byte " + std::to_string(blockAddress) + ")";
    // gzip itself writes no extra field, where bgzip keeps its block size.
    if (got == kHeaderSize && h[0] == 0x1f && h[1] == 0x8b && h[2] == 8 && !(h[3] & 4)) errorFlags |= kPlainGzip;
    return -1;
  }
  size_t rest = static_cast<size_t>(bsize) + 1 - kHeaderSize;
  if (fread(h + kHeaderSize, 1, rest, fp) != rest) {
    errorFlags |= kIOError;
    errorCode = ferror(fp) ? errno : 0;  // 0: the file ends inside the block
    return -1;
  }
  nextAddress += bsize + 1;
  const long inflated =
      inflate_raw_buffer(h + kHeaderSize, static_cast<size_t>(bsize + 1 - kFrameSize),
                         blockData.get(), kBufferSize);
  const uint32_t isize = get32(h + bsize + 1 - 4);
  // The CRC is what tells a damaged block whose deflate data still happen to decode.
  const uint32_t stored = get32(h + bsize + 1 - 8);
  const bool sized = inflated >= 0 && isize == static_cast<uint32_t>(inflated);
  const uint32_t computed = sized ? freshCrc(blockData.get(), isize) : 0;
  if (!sized || stored != computed) {
    errorFlags |= kZlibError;
    char why[160];
    if (inflated < 0) {
      snprintf(why, sizeof why, "its deflate data do not inflate");
    } else if (!sized) {
      snprintf(why, sizeof why, "its data inflate to %ld bytes where it gives %u", inflated, isize);
    } else {
      snprintf(why, sizeof why, "it stores CRC-32 %08x, its data give %08x", stored, computed);
    }
    errorText = "the BGZF block at byte " + std::to_string(blockAddress) + " (" + std::to_string(bsize + 1) +
                " bytes) is damaged: " + why;
    return -1;
  }
  blockLength = static_cast<int>(isize);
  viewEnd = blockLength;
  return 0;
}

int BGZFHandle::reloadBlock() {
  const int offset = blockOffset;
  nextAddress = blockAddress;
  if (fseeko(fp, blockAddress, SEEK_SET) < 0) {
    ioFailure();
    return -1;
  }
  if (readBlock() < 0) return -1;
  blockOffset = offset;
  return 0;
}

void BGZFHandle::shrinkBuffers(size_t keep) {
  if (rw_mode || !fp) return;
  if (!lean) {
    lean = true;
    spare.reset();
    cachedLength = 0;
    cachedAddress = cachedNext = 0;
    viewEnd = blockLength;
    if (shared && origin) {
      // The stream sits at the next block; a small buffer does, as blocks are read whole.
      FILE* f = openPreadFile(origin, 1024);
      if (f && fseeko(f, nextAddress, SEEK_SET) == 0) {
        fclose(fp);
        fp = f;
      } else if (f) {
        fclose(f);
      }
    }
  }
  compressed.reset();
  const int from = blockOffset;
  const int to = std::min(viewEnd, from + static_cast<int>(std::min<size_t>(keep, kBufferSize)));
  if (blockLength <= 0 || from < viewStart || from >= to) {
    blockData.reset();
    dataCapacity = 0;
    viewStart = viewEnd = 0;
    return;
  }
  const int n = to - from;
  if (dataCapacity >= kBufferSize || dataCapacity < n) {
    std::unique_ptr<unsigned char[]> kept(new unsigned char[n]);
    memcpy(kept.get(), current(), static_cast<size_t>(n));
    blockData = std::move(kept);
    dataCapacity = n;
  } else {
    memmove(blockData.get(), current(), static_cast<size_t>(n));
  }
  viewStart = from;
  viewEnd = to;
}

// A block consumed to its end leaves the position at offset 0 of the next block.
void BGZFHandle::finishBlockAtEnd() {
  if (blockLength > 0 && blockOffset == blockLength) {
    blockAddress = nextAddress;
    blockLength = 0;
    blockOffset = 0;
  }
}

int BGZFHandle::readableBytes() {
  int left = blockLength - blockOffset;
  // A seek past the data of the block it stands in names no byte, as one past a block it loads.
  if (left < 0 && blockLength > 0) return 0;
  if (lean && left > 0 && (blockOffset < viewStart || blockOffset >= viewEnd)) {
    if (reloadBlock() < 0) return -1;
  }
  while (left <= 0) {
    const int64_t before = nextAddress;
    if (readBlock() < 0) return -1;
    left = blockLength - blockOffset;
    if (left < 0) return 0;
    if (left == 0) {
      blockAddress = nextAddress;
      blockLength = 0;
      blockOffset = 0;
      // An empty block inside the file, as where two bgzip files were joined, is no end of the
      // data: only a load that found no block at all is.
      if (nextAddress == before) return 0;
    }
  }
  return lean ? std::min(left, viewEnd - blockOffset) : left;
}

ssize_t BGZFHandle::read(void* buf, size_t n) {
  assert(rw_mode == 0);
  unsigned char* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    const int left = readableBytes();
    if (left < 0) return -1;
    if (left == 0) return done;
    size_t k = std::min(static_cast<size_t>(left), n - done);
    memcpy(out + done, current(), k);
    blockOffset += static_cast<int>(k);
    done += k;
  }
  finishBlockAtEnd();
  return done;
}

ssize_t BGZFHandle::read_until(void* buf, size_t n, char delim) {
  assert(rw_mode == 0);
  unsigned char* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    const int left = readableBytes();
    if (left < 0) return -1;
    if (left == 0) return done;
    size_t k = std::min(static_cast<size_t>(left), n - done);
    const unsigned char* from = current();
    const void* hit = memchr(from, static_cast<unsigned char>(delim), k);
    if (hit) k = static_cast<const unsigned char*>(hit) - from + 1;
    memcpy(out + done, from, k);
    blockOffset += static_cast<int>(k);
    done += k;
    if (hit) break;
  }
  finishBlockAtEnd();
  return done;
}

off_t BGZFHandle::seek(off_t voffset, int whence) {
  if (voffset == 0 && whence == SEEK_CUR) return blockAddress * 65536 + blockOffset;
  if (rw_mode || whence != SEEK_SET || !fp) {
    errorFlags |= kUsageError;
    return -1;
  }
  int64_t address = voffset >> 16;
  int offset = static_cast<int>(voffset & 0xffff);
  if (address == blockAddress) {
    blockOffset = offset;
    return 0;
  }
  if (address == cachedAddress && cachedLength > 0) {
    std::swap(blockData, spare);
    std::swap(blockLength, cachedLength);
    std::swap(blockAddress, cachedAddress);
    std::swap(nextAddress, cachedNext);
    blockOffset = offset;
    if (fseeko(fp, nextAddress, SEEK_SET) < 0) {
      ioFailure();
      return -1;
    }
    return 0;
  }
  if (spare && blockAddress > cachedAddress && blockLength > 0) {
    std::swap(blockData, spare);
    cachedLength = blockLength;
    cachedAddress = blockAddress;
    cachedNext = nextAddress;
  }
  blockAddress = nextAddress = address;
  blockOffset = offset;
  blockLength = 0;
  if (fseeko(fp, address, SEEK_SET) < 0) {
    ioFailure();
    return -1;
  }
  return 0;
}

ssize_t BGZFHandle::write(const void* buf, size_t n) {
  if (!rw_mode || !fp) {
    errorFlags |= kUsageError;
    return -1;
  }
  const unsigned char* in = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    size_t k = std::min(static_cast<size_t>(kBlockDataMax - blockOffset), n - done);
    memcpy(blockData.get() + blockOffset, in + done, k);
    blockOffset += static_cast<int>(k);
    done += k;
    if (blockOffset == kBlockDataMax && flush() < 0) return -1;
  }
  return n;
}

int BGZFHandle::flushTry(size_t n) {
  if (blockOffset + n > static_cast<size_t>(kBlockDataMax)) return flush();
  return 0;
}

int BGZFHandle::flush() {
  if (!rw_mode || !fp) {
    errorFlags |= kUsageError;
    return -1;
  }
  if (blockOffset == 0) return 0;
  if (blockPool && !(blockPool->idle.empty() && blockPool->pending.empty())) return flushPooled();
  // No pool, or a pool none of whose blocks could be set up: compress here.
  int size = compressData(level, useIgzip, blockData.get(), blockOffset, compressed.get());
  if (size < 0) {
    errorFlags |= kZlibError;
    return -1;
  }
  if (fwrite(compressed.get(), 1, size, fp) != static_cast<size_t>(size)) {
    ioFailure();
    return -1;
  }
  if (callback) callback(callbackArg, blocksWritten, blockAddress);
  blockAddress += size;
  blocksWritten += 1;
  blocksSubmitted += 1;
  blockOffset = 0;
  return 0;
}

int BGZFHandle::writeStored(const void* buf, size_t n) {
  if (!rw_mode || !fp || n > static_cast<size_t>(kStoredMax)) {
    errorFlags |= kUsageError;
    return -1;
  }
  // Blocks in flight reach the file before this one.
  if (flush() < 0 || (blockPool && drainPool() < 0)) return -1;
  unsigned char* out = compressed.get();
  // One final deflate block of type 0: BFINAL and BTYPE in one byte, then LEN and NLEN.
  out[kHeaderSize] = 1;
  put16(out + kHeaderSize + 1, static_cast<unsigned>(n));
  put16(out + kHeaderSize + 3, static_cast<unsigned>(~n & 0xffff));
  memcpy(out + kHeaderSize + 5, buf, n);
  const size_t size = frameBlock(out, 5 + n, freshCrc(buf, n), n);
  if (fwrite(out, 1, size, fp) != size) {
    ioFailure();
    return -1;
  }
  if (callback) callback(callbackArg, blocksWritten, blockAddress);
  blockAddress += static_cast<int64_t>(size);
  blocksWritten += 1;
  blocksSubmitted += 1;
  return 0;
}

int BGZFHandle::awaitBlock(Block* block) {
  if (block->done.valid()) {
    blockPool->coop->waitFor(block->done);
    block->done.get();  // passes on an exception thrown by the job
  }
  return 0;
}

int BGZFHandle::writeBlock(Block* block) {
  if (block->size < 0) {
    errorFlags |= kZlibError;
    return -1;
  }
  if (fwrite(block->out.get(), 1, block->size, fp) != static_cast<size_t>(block->size)) {
    ioFailure();
    return -1;
  }
  if (callback) callback(callbackArg, blocksWritten, blockAddress);
  blockAddress += block->size;
  blocksWritten += 1;
  block->size = 0;
  return 0;
}

int BGZFHandle::flushPooled() {
  BlockPool& p = *blockPool;
  Block* b;
  if (!p.idle.empty()) {
    b = p.idle.front();
    p.idle.pop_front();
  } else {
    // Every block is in flight: the oldest reaches the file before its buffers are reused.
    b = p.pending.front();
    awaitBlock(b);
    if (writeBlock(b) < 0) return -1;
    p.pending.pop_front();
  }
  std::swap(blockData, b->data);
  b->length = static_cast<uint32_t>(blockOffset);
  b->done = p.coop->submit([b] { compressBlock(b); });
  p.pending.push_back(b);
  blockOffset = 0;
  blocksSubmitted += 1;
  return 0;
}

// A failed block stays at the front of `pending`, so nothing in flight is lost track of.
int BGZFHandle::drainPool() {
  BlockPool& p = *blockPool;
  while (!p.pending.empty()) {
    Block* b = p.pending.front();
    awaitBlock(b);
    if (writeBlock(b) < 0) return -1;
    p.pending.pop_front();
    p.idle.push_back(b);
  }
  return 0;
}

void BGZFHandle::compressBlock(Block* block) {
  block->size = compressData(block->level, block->useIgzip, block->data.get(), block->length,
                             block->out.get());
}

int BGZFHandle::setThreadPool(thread_coop* pool, BlockCallback cb, void* arg, int blockCount) {
  if (!rw_mode) return 0;
  if (blockPool) {
    if (drainPool() < 0) return -1;
    blockPool.reset();
    callback = nullptr;
    callbackArg = nullptr;
  }
  if (!pool) return 0;
  int n = blockCount > 0 ? blockCount : std::max(2, onlineProcessors() / 2);
  std::unique_ptr<BlockPool> p(new BlockPool);
  p->coop = pool;
  // Sized once: `pending` and `idle` point into it.
  p->blocks = std::vector<Block>(n);
  for (Block& b : p->blocks) {
    b.level = level;
    b.useIgzip = useIgzip;
    b.data.reset(new unsigned char[kBufferSize]);
    b.out.reset(new unsigned char[kBufferSize]);
    p->idle.push_back(&b);
  }
  blockPool = std::move(p);
  callback = cb;
  callbackArg = arg;
  return 0;
}

int BGZFHandle::copyRange(IOHandle* src, off_t begin, off_t end, BlockMap* map) {
  BGZFHandle* s = dynamic_cast<BGZFHandle*>(src);
  if (!s || s->rw_mode || !s->fp || s->lean) {
    errorCode = EINVAL;
    return -1;
  }
  if (s->seek(begin, SEEK_SET) < 0) return -2;
  const int64_t endAddress = end >> 16;
  const int endOffset = static_cast<int>(end & 0xffff);

  if ((begin & 0xffff) > 0) {
    // The first, partial block is recompressed into this stream.
    if (s->blockLength == 0 && s->readBlock() < 0) return -2;
    if (s->blockOffset > s->blockLength) return -2;
    bool endsHere = endAddress == s->blockAddress;
    int stop = endsHere ? std::min(endOffset, s->blockLength) : s->blockLength;
    size_t n = stop > s->blockOffset ? static_cast<size_t>(stop - s->blockOffset) : 0;
    if (flushTry(n) < 0) return -3;
    if (map) map->emplace(begin, tell());
    if (n > 0 && write(s->blockData.get() + s->blockOffset, n) < 0) return -3;
    if (endsHere) {
      s->blockOffset += static_cast<int>(n);
      return 0;
    }
    s->blockAddress = s->nextAddress;
    s->blockLength = 0;
    s->blockOffset = 0;
  }

  if (flush() < 0) return -3;
  if (map) map->emplace(s->blockAddress * 65536, blockAddress * 65536);

  // Whole blocks travel as they are, without inflating or deflating.
  if (fseeko(s->fp, s->blockAddress, SEEK_SET) < 0) {
    s->ioFailure();
    return -2;
  }
  s->blockLength = 0;
  s->blockOffset = 0;
  s->nextAddress = s->blockAddress;
  unsigned char* h = s->compressed.get();
  while (s->blockAddress < endAddress) {
    if (fread(h, 1, kHeaderSize, s->fp) != kHeaderSize) return -2;
    int bsize = checkHeader(h);
    if (bsize < 0) {
      s->errorFlags |= kHeaderError;
      s->errorText = "corrupted or invalid header (of the BGZF block at byte " + std::to_string(s->blockAddress) + ")";
      return -2;
    }
    size_t total = static_cast<size_t>(bsize) + 1;
    if (fread(h + kHeaderSize, 1, total - kHeaderSize, s->fp) != total - kHeaderSize) return -2;
    if (fwrite(h, 1, total, fp) != total) {
      ioFailure();
      return -3;
    }
    s->blockAddress += total;
    s->nextAddress = s->blockAddress;
    blockAddress += total;
    blocksWritten += 1;
    blocksSubmitted += 1;
  }

  if (endOffset > 0) {
    if (s->readBlock() < 0) return -2;
    if (s->blockLength < endOffset) return -2;
    if (write(s->blockData.get(), endOffset) < 0) return -3;
    s->blockOffset = endOffset;
  }
  return 0;
}

const char* BGZFHandle::errorString() {
  if (errorFlags & kIOError) return errorCode == 0 ? "truncated file" : strerror(errorCode);
  if (errorFlags & kPlainGzip) return "the file is gzip, not bgzip: compress it with bgzip (zcat it | bgzip)";
  if (errorFlags & kHeaderError) return errorText.empty() ? "corrupted or invalid header" : errorText.c_str();
  if (errorFlags & kZlibError) return errorText.empty() ? "zlib error" : errorText.c_str();
  if (errorFlags & kUsageError) return "usage error";
  return strerror(0);
}

int bgzipFile(const char* source, const char* destination) {
  const std::string target = destination ? destination : std::string(source) + ".gz";
  struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, FileCloser> in(std::fopen(source, "r"));
  if (!in) throw std::runtime_error("Failed to open file " + runoutputs::finalName(source));

  // In place, the copy is written beside the source under a name of its own, made with
  // O_EXCL, and takes the source's permissions.
  const bool inPlace = target == source;
  std::string writeName = target;
  if (inPlace) {
    std::string tmpl = target + ".XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd < 0) throw std::runtime_error("Failed to open file " + runoutputs::finalName(target));
    struct stat st;
    if (fstat(fileno(in.get()), &st) == 0) (void)fchmod(fd, st.st_mode & 07777);
    ::close(fd);
    writeName = tmpl;
  }
  auto fail = [&](const char* what) {
    if (inPlace) unlink(writeName.c_str());
    throw std::runtime_error(what + runoutputs::finalName(target));
  };

  std::unique_ptr<BGZFHandle> out(new BGZFHandle());
  if (out->openFile(writeName.c_str(), "w") != 0) fail("Failed to open file ");
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in.get());
    if (n > 0 && out->write(buf, n) != static_cast<ssize_t>(n)) fail("Failed to write file ");
    if (n < sizeof buf) break;
  }
  if (std::ferror(in.get())) fail("Failed to write file ");
  if (out->close() != 0) fail("Failed to write file ");
  out.reset();
  if (inPlace && std::rename(writeName.c_str(), target.c_str()) != 0) fail("Failed to write file ");
  return 0;
}
