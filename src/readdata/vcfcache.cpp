#include "readdata/vcfcache.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/allele.h"
#include "readdata/bgzfhandle.h"
#include "readdata/indexcoverage.h"
#include "readdata/iohandle.h"
#include "readdata/partrecord.h"
#include "readdata/tabix.h"
#include "readdata/vcfheader.h"

static_assert(sizeof(VCFCache::RecordBlock) == 24, "block header layout");

namespace {

constexpr uint64_t kDefaultRecordSizeLimit = 16777216;

// Read from the environment by the first construction; 0 until then. Threads that construct
// their first caches at the same time may each read it, all with the same result.
std::atomic<uint64_t> gRecordSizeLimit{0};

// The thread's recycled default blocks. Plain data, so that it stays usable even while the
// thread's other thread-local objects are being destroyed.
struct FreeList {
  VCFCache::RecordBlock* head;
  int32_t count;  // -1: not set up yet; -2: the thread is ending, blocks go back to the system
};
thread_local FreeList tFree = {nullptr, -1};

// Returns the recycled blocks to the system when the thread ends.
struct FreeListOwner {
  ~FreeListOwner() {
    while (tFree.head) {
      VCFCache::RecordBlock* b = tFree.head;
      tFree.head = b->next;
      free(b);
    }
    tFree.count = -2;
  }
};
thread_local FreeListOwner tFreeOwner;

void setUpFreeList() {
  if (tFree.count != -1) return;
  tFree.count = 0;
  (void)&tFreeOwner;  // registers its destructor for this thread
}

[[noreturn]] void fail(const char* format, const char* a, const char* b = nullptr) {
  char msg[1024];
  snprintf(msg, sizeof msg, format, a, b);
  throw std::runtime_error(msg);
}

bool within(const char* p, const char* lo, const char* hi) {
  return std::greater_equal<const char*>()(p, lo) && std::less<const char*>()(p, hi);
}

}  // namespace

uint64_t VCFCache::parseRecordSizeLimit(const char* text) {
  if (!text) return kDefaultRecordSizeLimit;
  // Anything beyond 2^40 bytes is no line size; it also keeps the arithmetic from overflowing.
  const uint64_t kCeiling = uint64_t(1) << 40;
  uint64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > kCeiling) return kDefaultRecordSizeLimit;
  }
  int shift = 0;
  if (*p == 'k' || *p == 'K') shift = 10;
  if (*p == 'm' || *p == 'M') shift = 20;
  if (*p == 'g' || *p == 'G') shift = 30;
  if (shift) ++p;
  if (*p != '\0' || value == 0 || value > (kCeiling >> shift)) return kDefaultRecordSizeLimit;
  return value << shift;
}

uint64_t VCFCache::maxRecordSize() {
  uint64_t v = gRecordSizeLimit.load(std::memory_order_relaxed);
  if (v == 0) {
    v = parseRecordSizeLimit(getenv("MAX_VCF_RECORD_SIZE"));
    gRecordSizeLimit.store(v, std::memory_order_relaxed);
  }
  return v;
}

namespace {

// A 1-based position; the text runs to `end` or to the first NUL or ';' before it.
bool parsePosition(const char* text, const char* end, uint32_t& out) {
  return strictparse::parse_field_integer<uint32_t>(std::string_view(text, static_cast<size_t>(end - text)), out, 1,
                                              VCFCache::kMaxPosition);
}

}  // namespace

int VCFCache::Record::parse(char* text, bool infoEnd) {
  line = text;
  columns = 1;
  char* tab = strchr(text, '\t');
  if (!tab) return kNoPosition;
  *tab = '\0';
  char* pos = tab + 1;
  tab = strchr(pos, '\t');
  if (!tab) return kNoPosition;
  *tab = '\0';
  uint32_t position;
  if (!parsePosition(pos, tab, position)) return kBadPos;
  start = position - 1;

  char* col = tab + 1;
  offsets[kId] = static_cast<int32_t>(col - text);
  int k = 1;
  for (; k < kColumns; ++k) {
    tab = strchr(col, '\t');
    if (!tab) break;
    *tab = '\0';
    col = tab + 1;
    offsets[k] = static_cast<int32_t>(col - text);
  }
  columns = 2 + k;
  const int32_t lineEnd = static_cast<int32_t>(col + strlen(col) - text);
  for (; k < kColumns; ++k) offsets[k] = lineEnd;

  // END must start the INFO column or follow a ';' (XEND= is another key).
  const char* info = text + offsets[kInfo];
  const char* value = nullptr;
  if (infoEnd) {
    if (strncmp(info, "END=", 4) == 0) {
      value = info + 4;
    } else if (const char* hit = strstr(info, ";END=")) {
      value = hit + 5;
    }
  }
  if (value) {
    const char* stop = strchr(value, ';');
    if (!stop) stop = value + strlen(value);
    uint32_t last;
    if (!parsePosition(value, stop, last)) return kBadEnd;
    if (last < position) return kEndBeforePos;
    end = last;
  } else {
    // A REF longer than the positions left ends at the last one rather than wrapping.
    const size_t refLength = strlen(text + offsets[kRef]);
    end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(start) + refLength, kMaxPosition));
  }
  return 0;
}

const char* VCFCache::Record::errorText(int error) {
  switch (error) {
    case kNoPosition:
      return "too few columns";
    case kBadPos:
      return "POS is not a position";
    case kBadEnd:
      return "END is not a position";
    case kEndBeforePos:
      return "END before POS";
    default:
      return "malformed line";
  }
}

VCFCache::VCFCache(const char* p, Reading reading) : path(p) {
  runoutputs::noteInput(path);
  maxRecordSize();
  setUpFreeList();

  file.reset(IOHandle::create(p, "r"));
  if (!file) fail("Failed to open vcf file %s", p);
  char head[1024];
  ssize_t n = file->read(head, sizeof head - 1);
  if (n < 0) fail("Failed to read vcf file %s: %s", p, file->errorString());
  if (n == 0) fail("Empty vcf file %s", p);
  head[n] = '\0';
  int major = 0, minor = 0;
  if (sscanf(head, "##fileformat=VCFv%d.%d", &major, &minor) != 2) {
    fail("Unrecognized format for vcf file %s", p);
  }
  if (major != 4) {
    char msg[1024];
    snprintf(msg, sizeof msg, "Unsupported format v%d.%d for vcf file %s", major, minor, p);
    throw std::runtime_error(msg);
  }

  IndexOptions options;
  options.type.clear();
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(p, options));
  if (!idx || !idx->load(p)) fail("Failed to load index for %s", p);
  index = idx.release();
  try {
    checkIndex();
    // A header cut inside its #CHROM line would read as a file without records.
    VCFHeader header;
    readHeader(header);
    if (header.columnLine && !header.columnLineWhole) {
      throw std::runtime_error("Truncated vcf file " + path + ": the #CHROM header line is cut");
    }
    headerColumns = header.columnCount;
    for (size_t i = 0; reading == kWholeFile && i < header.lines.size(); ++i) {
      const std::string cause = partrecord::partAsWholeCause(partrecord::Carrier::kVcf, "##" + header.lines[i]);
      if (!cause.empty()) throw std::runtime_error("Vcf file " + path + " " + cause);
    }
  } catch (...) {
    delete index;  // no destructor runs for a constructor that throws
    throw;
  }
}

VCFCache::VCFCache(const VCFCache& master)
    : path(master.path),
      index(master.index),
      sharedIndex(true),
      blockSize(master.blockSize),
      infoEnd(master.infoEnd),
      minColumns(master.minColumns),
      baseAlleles(master.baseAlleles),
      exactColumns(master.exactColumns),
      headerColumns(master.headerColumns) {
  setUpFreeList();
  file.reset(master.file->clone());
  if (!file) fail("Failed to open vcf file %s", path.c_str());
}

VCFCache::~VCFCache() {
  releaseBlocks();
  if (!sharedIndex) delete index;
}

VCFCache::RecordBlock* VCFCache::allocBlock() {
  RecordBlock* b;
  if (blockSize == 0) {
    if (tFree.head) {
      b = tFree.head;
      tFree.head = b->next;
      --tFree.count;
    } else {
      b = static_cast<RecordBlock*>(malloc(kDefaultBlockSize));
      if (!b) throw std::bad_alloc();
      b->capacity = kDefaultCapacity;
    }
  } else {
    b = static_cast<RecordBlock*>(malloc(static_cast<size_t>(blockSize)));
    if (!b) throw std::bad_alloc();
    b->capacity = blockSize - static_cast<int32_t>(sizeof(RecordBlock));
  }
  b->next = nullptr;
  b->used = 0;
  b->minStart = UINT32_MAX;
  b->maxEnd = 0;
  return b;
}

void VCFCache::releaseBlock(RecordBlock* b) {
  if (b->capacity == kDefaultCapacity && tFree.count >= 0) {
    b->next = tFree.head;
    tFree.head = b;
    ++tFree.count;
  } else {
    free(b);
  }
}

void VCFCache::releaseBlocks() {
  while (blockHead) {
    RecordBlock* b = blockHead;
    blockHead = b->next;
    releaseBlock(b);
  }
  blockTail = nullptr;
  blockCount = 0;
  records.clear();
}

void VCFCache::setCacheBlockSize(size_t size) {
  assert(blockHead == nullptr);
  int bit = -1;  // index of the highest set bit
  for (size_t s = size; s; s >>= 1) ++bit;
  if (bit >= 29) {
    blockSize = kMaxBlockSize;
    return;
  }
  // The smallest power of two above size.
  const int32_t power = int32_t(1) << (bit + 1);
  blockSize = power <= kDefaultBlockSize ? 0 : power;
}

void VCFCache::setCompact() {
  assert(blockHead == nullptr);
  compact = true;
  if (blockSize == 0) blockSize = kCompactBlockSize;
  shrinkFileBuffers();
}

void VCFCache::shrinkFileBuffers() {
  // A plain file's stream buffer is small already.
  if (BGZFHandle* bgzf = dynamic_cast<BGZFHandle*>(file.get())) bgzf->shrinkBuffers(kCompactReadAhead);
}

void VCFCache::setContig(const char* name) {
  GenomeIndex::ContigIndex* ci = nullptr;
  auto it = index->contigIndexes.find(name);
  if (it != index->contigIndexes.end()) ci = it->second.get();
  if (ci == contig) return;
  contig = ci;
  windowStart = loadedEnd = 0;
  continuable = false;
  releaseBlocks();
}

void VCFCache::advance(uint32_t start, uint32_t end) {
  if (start < windowStart) {
    windowStart = start;
    loadedEnd = 0;
    continuable = false;
    releaseBlocks();
  } else if (start > windowStart) {
    // Blocks whose records all end before the window go, and with them exactly their records:
    // a record of a released block may start where the next block begins, so a test on starts
    // alone could keep a record whose line is gone.
    while (blockHead && blockHead->maxEnd <= start) {
      RecordBlock* b = blockHead;
      blockHead = b->next;
      if (!blockHead) blockTail = nullptr;
      --blockCount;
      const char* lo = b->data();
      const char* hi = lo + b->used;
      while (!records.empty() && within(records.front().line, lo, hi)) records.pop_front();
      releaseBlock(b);
    }
    windowStart = start;
  }
  if (end > loadedEnd) {
    uint32_t from = std::max(windowStart, loadedEnd);
    uint64_t ahead = static_cast<uint64_t>(from) + 2000;
    uint32_t to =
        std::max<uint32_t>(end, ahead > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ahead));
    load(from, to);
    loadedEnd = to;
    if (compact) shrinkFileBuffers();
  }
}

void VCFCache::getRecords(uint32_t start, uint32_t end, std::vector<const Record*>& out) const {
  for (const Record& r : records) {
    if (r.start >= end) break;
    if (r.end > start) out.push_back(&r);
  }
}

void VCFCache::readFailed() {
  throw std::runtime_error("Error reading vcf file " + path + ", " + file->errorString());
}

void VCFCache::refuse(const char* cause, const char* line, const char* pos) {
  // The record is named by its position: a region read does not know line numbers. A record
  // without a position of its own is named by the one before it, where there is one.
  std::string where(line, strnlen(line, 64));
  if (pos) where.append(":").append(pos, strnlen(pos, 24));
  if ((!pos || *pos == '\0') && lastStart > 0 && contig) {
    where += " (after " + contig->name + ":" + std::to_string(lastStart + 1) + ")";
  }
  throw std::runtime_error("Corrupted vcf file " + path + ": " + where + ": " + cause);
}

namespace {

// A non-empty run of ACGTN (either case) up to `stop`.
bool isBaseString(const char* p, char stop) {
  if (*p == stop) return false;
  for (; *p != stop; ++p) {
    if (!strchr("ACGTNacgtn", *p) || *p == '\0') return false;
  }
  return true;
}

}  // namespace

void VCFCache::parseLine(Record& rec, char* text) {
  const int error = rec.parse(text, infoEnd);
  if (error == Record::kNoPosition) refuse(Record::errorText(error), text, nullptr);
  const char* pos = text + strlen(text) + 1;
  if (error < 0) refuse(Record::errorText(error), text, pos);
  int columns = rec.columns;
  if ((minColumns > columns || exactColumns) && columns == 2 + Record::kColumns) {
    // The sample columns after the first are still separated by TABs.
    for (const char* p = text + rec.offsets[Record::kSample]; (p = strchr(p, '\t')) != nullptr; ++p) ++columns;
  }
  if (columns < minColumns) {
    const std::string cause = "fewer than " + std::to_string(minColumns) + " columns";
    refuse(cause.c_str(), text, pos);
  }
  if (exactColumns && columns != exactColumns) {
    const std::string cause = std::to_string(columns) + " columns where the header has " +
                              std::to_string(exactColumns);
    refuse(cause.c_str(), text, pos);
  }
  if (minColumns >= 4 && text[rec.offsets[Record::kRef]] == '\0') refuse("empty REF", text, pos);
  if (baseAlleles) {
    if (!isBaseString(text + rec.offsets[Record::kRef], '\0')) refuse("REF is not a string of bases", text, pos);
    const char* alt = text + rec.offsets[Record::kAlt];
    if (strcmp(alt, ".") != 0) {
      for (;;) {
        const char* comma = strchr(alt, ',');
        const char* stop = comma ? comma : alt + strlen(alt);
        const bool symbolic = stop - alt > 2 && alt[0] == '<' && stop[-1] == '>';
        const bool spanning = stop - alt == 1 && alt[0] == '*';
        // Breakends are valid alleles too; the callers skip the records they cannot genotype.
        if (!symbolic && !spanning && !isBaseString(alt, comma ? ',' : '\0') &&
            !isBreakendAllele(std::string_view(alt, static_cast<size_t>(stop - alt)))) {
          refuse("ALT is not a list of alleles", text, pos);
        }
        if (!comma) break;
        alt = comma + 1;
      }
    }
  }
}

void VCFCache::checkIndex() {
  const GenomeIndex::ContigIndex* first = nullptr;
  int64_t last = -1;  // just past the last record listed
  for (const auto& entry : index->contigIndexes) {
    const GenomeIndex::ContigIndex* ci = entry.second.get();
    if (!ci || ci->recordCount <= 0) continue;
    if (!first || ci->startOffset < first->startOffset) first = ci;
    last = std::max(last, ci->lastOffset);
  }
  if (first) {
    // The first indexed record must be a data line of its contig.
    char line[4096];
    if (file->seek(first->startOffset, SEEK_SET) < 0) indexMismatch(first->startOffset, first->name);
    const ssize_t n = readLine(line, sizeof line - 1);
    if (n < 0) readFailed();
    if (n == 0) indexMismatch(first->startOffset, first->name);
    line[n] = '\0';
    const size_t nameLength = first->name.size();
    if (line[0] == '#' || strncmp(line, first->name.c_str(), nameLength) != 0 || line[nameLength] != '\t') {
      indexMismatch(first->startOffset, first->name);
    }
  } else {
    // An index of no record: the records begin where the header ends.
    seekTo(0);
    VCFHeader header;
    header.parse(file.get(), path);
    last = file->tell();
  }
  // Past the last record listed, only blank lines and comments may follow (tabix skips a line
  // that begins with '#' wherever it lies, as a part's edge blocks do): a record there, as one
  // appended after the index was made, would never be read.
  const indexcoverage::Indexed files = indexcoverage::vcfIndex(path, dynamic_cast<Tabix*>(index) != nullptr);
  const bool bgzf = dynamic_cast<BGZFHandle*>(file.get()) != nullptr;
  indexcoverage::Finding found = indexcoverage::look(files, file.get(), bgzf, last, 1, [](const unsigned char*, size_t) {
    return indexcoverage::Past::kEnd;  // what lies there is judged line by line below
  });
  if (found.past == indexcoverage::Past::kEnd && recordWithinReach(last)) found.past = indexcoverage::Past::kRecords;
  indexcoverage::require<std::runtime_error>(files, found);
  seekTo(0);
}

bool VCFCache::recordWithinReach(int64_t offset) {
  constexpr size_t kReach = 64 * 1024;
  if (file->seek(offset, SEEK_SET) < 0) readFailed();
  char buf[4096];
  bool lineStart = true, comment = false;
  for (size_t looked = 0; looked < kReach;) {
    const ssize_t n = readLine(buf, sizeof buf);
    if (n < 0) readFailed();
    if (n == 0) return false;
    looked += static_cast<size_t>(n);
    if (lineStart) comment = buf[0] == '#';
    for (ssize_t i = 0; !comment && i < n; ++i) {
      if (buf[i] != '\n' && buf[i] != '\r') return true;
    }
    lineStart = buf[n - 1] == '\n';
  }
  return false;
}

void VCFCache::indexMismatch(int64_t offset, const std::string& contig) {
  // Names the line the index points at, so that a user can look at it: the lines before it are
  // counted from the start, which costs a pass only on this way out.
  std::string where = "the end of the file";
  if (file->seek(0, SEEK_SET) >= 0) {
    char buf[4096];
    int64_t number = 1;
    while (file->tell() < offset) {
      const ssize_t n = readLine(buf, sizeof buf);
      if (n <= 0) break;
      if (buf[n - 1] == '\n') ++number;
    }
    if (file->tell() >= offset) where = "line " + std::to_string(number);
  }
  throw std::runtime_error("Index does not match vcf file " + path + ": its first record of contig " + contig +
                           " points at " + where + ", which is not a record of that contig");
}

void VCFCache::seekTo(int64_t offset) {
  if (file->seek(offset, SEEK_SET) < 0) readFailed();
}

ssize_t VCFCache::readLine(char* buf, size_t room) {
  size_t got = 0;
  while (got < room) {
    ssize_t n = file->read_until(buf + got, room - got, '\n');
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (buf[got - 1] == '\n') break;
  }
  return static_cast<ssize_t>(got);
}

void VCFCache::load(uint32_t from, uint32_t to) {
  if (!contig) return;
  const int64_t contigEnd = contig->lastOffset;
  const char* contigName = contig->name.c_str();
  chunks.clear();
  uint32_t low;
  bool sequential;
  if (continuable && ((!records.empty() && from <= records.back().start) || from == loadedEnd)) {
    chunks.emplace_back(file->tell(), contigEnd);
    low = records.empty() ? from : std::max(records.back().start, from);
    sequential = true;
  } else {
    releaseBlocks();
    continuable = false;
    lastStart = 0;
    if (!contig->query(from, to, &chunks) || chunks.empty()) return;
    seekTo(chunks[0].first);
    low = from;
    sequential = false;
  }

  size_t chunk = 0;
  bool done = false;  // no chunk left, the data ended, or the next line lies beyond the load
  while (low < to && !done) {
    // The block joins the queue at once, so that every cached record points into a queued
    // block even when a line below turns out to be corrupt.
    RecordBlock* b = allocBlock();
    RecordBlock* before = blockTail;
    if (blockTail)
      blockTail->next = b;
    else
      blockHead = b;
    blockTail = b;
    ++blockCount;

    for (;;) {
      int64_t lineStart = file->tell();
      while (lineStart >= chunks[chunk].second) {
        if (++chunk == chunks.size()) {
          done = true;
          break;
        }
        seekTo(chunks[chunk].first);
        lineStart = file->tell();
      }
      if (done) break;
      const int32_t room = b->capacity - 1 - b->used;
      if (room <= 0) break;
      char* text = b->data() + b->used;
      ssize_t n = readLine(text, static_cast<size_t>(room));
      if (n < 0) readFailed();
      if (n == 0) {
        done = true;
        break;
      }
      // A final line without a newline is whole: the data ended (bgzip'd files often end so).
      const bool complete = text[n - 1] == '\n';
      if (complete || n < room) {
        size_t len = complete ? static_cast<size_t>(n) - 1 : static_cast<size_t>(n);
        text[len] = '\0';
        if (len > 0 && text[len - 1] == '\r') text[--len] = '\0';
        if (len == 0 || text[0] == '#') continue;
        if (memchr(text, '\0', len)) refuse("NUL byte in the line", text, nullptr);
        Record rec;
        parseLine(rec, text);
        if (strcmp(text, contigName) != 0) throw std::runtime_error("Corrupted index for " + path);
        if (rec.start < lastStart) {
          throw std::runtime_error("Unsorted vcf file " + path + ": " + contigName + ":" +
                                   std::to_string(rec.start + 1) + " after " + contigName + ":" +
                                   std::to_string(lastStart + 1));
        }
        lastStart = rec.start;
        if (rec.end > low) {
          if (rec.start >= to && b->used == 0) {
            // Read again by the next load, which goes on from here.
            seekTo(lineStart);
            continuable = true;
            done = true;
            break;
          }
          b->minStart = std::min(b->minStart, rec.start);
          b->maxEnd = std::max(b->maxEnd, rec.end);
          records.push_back(rec);
          b->used += static_cast<int32_t>(complete ? n : n + 1);
          low = rec.start;
          continuable = true;
          if (!sequential) {
            // From the first record in the window on, the file is read straight on.
            chunks.assign(1, GenomeIndex::ContigIndex::Chunk(lineStart, contigEnd));
            chunk = 0;
            sequential = true;
          }
        }
        // Otherwise the record ends before the window (the index may lead to lines below it).
        continue;
      }
      // The line fills the block's room: read it again into the next block, which must grow
      // when even an empty block cannot hold it.
      if (b->used == 0) {
        const int64_t current = blockSize ? blockSize : kDefaultBlockSize;
        const int64_t limit =
            static_cast<int64_t>(std::min<uint64_t>(maxRecordSize(), kMaxBlockSize));
        if (current >= limit) {
          throw std::runtime_error("Cannot handle vcf lines longer than " + std::to_string(room) +
                                   " in file " + path);
        }
        blockSize = static_cast<int32_t>(std::min(2 * current, limit));
      }
      seekTo(lineStart);
      break;
    }

    if (b->used == 0) {
      blockTail = before;
      if (before)
        before->next = nullptr;
      else
        blockHead = nullptr;
      --blockCount;
      releaseBlock(b);
    }
  }
}

std::unique_ptr<VCFCache> openSiteResource(const std::string& owner, const std::string& path) {
  try {
    auto cache = std::make_unique<VCFCache>(path.c_str());
    cache->requireColumns(8);
    cache->requireHeaderColumns();
    return cache;
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(owner + ": " + e.what());
  }
}
