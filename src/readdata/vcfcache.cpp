#include "readdata/vcfcache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/allele.h"
#include "readdata/bgzfhandle.h"
#include "readdata/indexcoverage.h"
#include "readdata/iohandle.h"
#include "readdata/linearindex.h"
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

// The 0-based start of a line whose CHROM ends at `tab`, for telling where the line sorts; 0 when
// its POS is no position (the line is refused as a record where it is read as one).
int32_t startAfter(const char* tab) {
  if (!tab) return 0;
  const char* pos = tab + 1;
  uint32_t value;
  if (!strictparse::parse_field_integer<uint32_t>(std::string_view(pos, strcspn(pos, "\t\r\n")), value, 1,
                                                  VCFCache::kMaxPosition)) {
    return 0;
  }
  return static_cast<int32_t>(value - 1);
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
  place = -1;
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

void VCFCache::requireFile(const std::string& path, const char* option) {
  const char* kind = runoutputs::streamKind(path);
  if (!kind) return;
  throw std::runtime_error("cannot read " + (option ? std::string(option) + " " : std::string()) + path + " (" + kind +
                           "): the run fetches variants by region through an index, which a stream has none of; "
                           "write them to a bgzip-compressed file and index it with `tabix -p vcf FILE.vcf.gz`");
}

VCFCache::VCFCache(const char* p, Reading reading, const char* option) : path(p) {
  requireFile(path, option);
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
  if (n >= 3 && memcmp(head, "BCF", 3) == 0) {
    // Variant inputs are read as text; bcftools writes the same records so.
    std::string stem = path;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".bcf") == 0) stem.resize(stem.size() - 4);
    const std::string text = stem + ".vcf.gz";
    throw std::runtime_error("Unrecognized format for vcf file " + path +
                             ": it is BCF, and variant inputs are read as VCF text; convert it with `bcftools view "
                             "-Oz -o " + text + " " + path + " && tabix -p vcf " + text + "` and give " + text);
  }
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
  if (!idx) fail("Failed to load index for %s", p);
  idx->keepRefusal = true;
  if (!idx->load(p)) {
    if (!idx->refusal.empty()) throw std::runtime_error(idx->refusal);
    fail("Failed to load index for %s", p);
  }
  index = idx.release();
  try {
    auto own = std::make_shared<Shared>();
    own->files = indexcoverage::vcfIndex(path, dynamic_cast<Tabix*>(index) != nullptr);
    own->bgzf = dynamic_cast<BGZFHandle*>(file.get()) != nullptr;
    // A header cut inside its #CHROM line would read as a file without records.
    VCFHeader header;
    seekTo(0);
    header.parse(file.get(), path);
    header.warnContigNames(path);
    own->dataStart = file->tell();
    for (const auto& entry : index->contigIndexes) {
      if (!entry.second) continue;
      std::vector<int64_t> at;
      entry.second->seekPlaces(&at);
      for (int64_t x : at) {
        if (x > own->dataStart) own->places.push_back(x);
      }
    }
    std::sort(own->places.begin(), own->places.end());
    own->places.erase(std::unique(own->places.begin(), own->places.end()), own->places.end());
    own->places.shrink_to_fit();
    if (header.columnLine && !header.columnLineWhole) {
      throw std::runtime_error("Truncated vcf file " + path + ": the #CHROM header line is cut");
    }
    headerColumns = header.columnCount;
    checkIndexKind(header);
    for (size_t i = 0; reading == kWholeFile && i < header.lines.size(); ++i) {
      const std::string cause = partrecord::partAsWholeCause(partrecord::Carrier::kVcf, "##" + header.lines[i]);
      if (!cause.empty()) throw std::runtime_error("Vcf file " + path + " " + cause);
    }
    // The first record is read while the file stands at it; an index that does not list its
    // contig is refused once the index is known to cover the file otherwise.
    const std::string unlisted = followPieces(*own);
    checkIndex(own->dataStart);
    if (!unlisted.empty()) throw std::runtime_error(unlisted);
    shared = std::move(own);
    seekTo(0);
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
      headerColumns(master.headerColumns),
      shared(master.shared) {
  setUpFreeList();
  file.reset(master.file->clone());
  if (!file) fail("Failed to open vcf file %s", path.c_str());
  tracker.attach(shared->ledger);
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
    b = static_cast<RecordBlock*>(blockSpares.take(static_cast<size_t>(blockSize)));
    if (!b) b = static_cast<RecordBlock*>(malloc(static_cast<size_t>(blockSize)));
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
  } else if (!blockSpares.keep(b, sizeof(RecordBlock) + static_cast<size_t>(b->capacity))) {
    free(b);
  }
}

void* VCFCache::Spares::take(size_t bytes) {
  if (bytes != size_) {
    trim(0);
    return nullptr;
  }
  if (!head_) return nullptr;
  Chunk* c = head_;
  head_ = c->next;
  --count_;
  return c;
}

bool VCFCache::Spares::keep(void* p, size_t bytes) {
  if (!on || bytes < sizeof(Chunk)) return false;
  if (count_ == 0) size_ = bytes;
  if (bytes != size_) return false;
  Chunk* c = static_cast<Chunk*>(p);
  c->next = head_;
  head_ = c;
  ++count_;
  return true;
}

void VCFCache::Spares::trim(size_t bytes) {
  while (head_ && count_ * size_ > bytes) {
    Chunk* c = head_;
    head_ = c->next;
    --count_;
    release_(c);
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
  blockSpares.on = nodeSpares.on = true;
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
  if (ci != contig) {
    contig = ci;
    windowStart = loadedEnd = 0;
    streamOn = false;
    releaseBlocks();
  }
  if (contigName != name) {
    contigName = name;
    auto number = shared->numbers.find(contigName);
    contigNumber = number == shared->numbers.end() ? -1 : number->second;
  }
  followShard();
}

void VCFCache::followShard() {
  if (!tracker.newScope()) return;
  const pieceledger::Scope& scope = pieceledger::scope();
  if (contigNumber < 0 || contigName != scope.contig) {
    pieceState = kNoPiece;
    return;
  }
  tracker.beginIdle(contigNumber);
  pieceContig = contigNumber;
  pieceStart = scope.start;
  pieceEnd = scope.toContigEnd ? UINT32_MAX : scope.end;
  // A reader whose window holds the piece's start, every record of it read in file order since
  // its last move through the index (and those that reach into the piece still held, with their
  // places), reads on into the piece from where it stands: the piece meets first what the
  // shard before read ahead into it. Any other moves through the index to the piece.
  bool readOn = contig && streamOn && windowStart <= pieceStart && pieceStart <= loadedEnd;
  for (const Record& r : records) readOn = readOn && (r.place >= 0 || r.end <= pieceStart);
  readOnDue = false;
  if (!readOn) {
    pieceState = kToAsk;
    streamOn = false;
    // The move through the index drops what the window holds, so nothing counts as loaded: the
    // next load reads from the window start, not from where the shard before stopped, which
    // would lose the records between them (a walker's earlier shard may have read into this
    // one's window without reaching its piece).
    loadedEnd = 0;
    return;
  }
  readOnDue = true;
  // The index is asked all the same where it leads the piece (no move, no read), and held to it
  // as a reader sent there is: reading on must not spare a damaged index.
  int64_t lead;
  leadPiece(lead);
  for (const Record& r : records) {
    if (r.end > pieceStart) meet(r.place, pieceledger::keyOf(contigNumber, r.start), r.end);
  }
  if (contigDone) meet(contigEnd.offset, contigEnd.key, INT64_MAX);
  pieceState = kReading;
}

uint32_t VCFCache::loadEnd(uint32_t from, uint32_t end) {
  const uint64_t ahead = static_cast<uint64_t>(from) + 2000;
  return std::max<uint32_t>(end, ahead > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ahead));
}

void VCFCache::advance(uint32_t start, uint32_t end) {
  followShard();
  if (start < windowStart) {
    windowStart = start;
    loadedEnd = 0;
    streamOn = false;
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
    const uint32_t from = std::max(windowStart, loadedEnd);
    const uint32_t to = loadEnd(from, end);
    load(from, to);
    loadedEnd = to;
    if (compact) shrinkFileBuffers();
  }
  if (compact) {
    // What the window let go beyond what it holds now goes back: spares carry a window's
    // memory from one advance to the next, not the largest window ever held.
    blockSpares.trim(static_cast<size_t>(blockCount) * static_cast<size_t>(blockSize));
    nodeSpares.trim(records.size() * sizeof(Record));
  }
}

bool VCFCache::mayRead(uint32_t start, uint32_t end) {
  if (!contig) return false;
  if (start < windowStart) return true;  // the window moves back: read again
  if (end <= loadedEnd) return false;
  if (streamOn) return !contigDone;
  // A piece's read asks for its whole region (load), so the index is asked for at least as much.
  const pieceledger::Scope& scope = pieceledger::scope();
  uint32_t from = std::max(windowStart, loadedEnd), to = loadEnd(from, end);
  if (scope.contig && contigName == scope.contig) {
    from = std::min(from, scope.start);
    to = scope.toContigEnd ? UINT32_MAX : std::max(to, scope.end);
  }
  int64_t at;
  return placeFor(from, to, at);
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

void VCFCache::checkIndex(int64_t dataStart) {
  const GenomeIndex::ContigIndex* first = nullptr;
  int64_t last = -1;  // just past the last record listed
  for (const auto& entry : index->contigIndexes) {
    const GenomeIndex::ContigIndex* ci = entry.second.get();
    if (!ci || ci->recordCount <= 0) continue;
    if (!first || ci->startOffset < first->startOffset) first = ci;
    last = std::max(last, ci->lastOffset);
  }
  const bool bgzf = dynamic_cast<BGZFHandle*>(file.get()) != nullptr;
  if (first) {
    // The first indexed record must be a data line of its contig. Some indexers let the first
    // bin of a linear index begin at the start of the file or inside the header, which holds no
    // record: reading from there meets the first record after the header. A tabix index lists
    // where records begin.
    const bool intoHeader = first->startOffset < dataStart && dynamic_cast<Tabix*>(index) == nullptr;
    const int64_t at = intoHeader ? dataStart : first->startOffset;
    char line[4096];
    if (file->seek(at, SEEK_SET) < 0) indexMismatch(first->name, "points at " + indexcoverage::placeText(at, bgzf));
    ssize_t n;
    do {
      n = readLineHead(line, sizeof line - 1);
      if (n < 0) {
        // A block that cannot be read where the index points is a file made again; a failing
        // device is not.
        if (bgzf && !(file->error() & BGZFHandle::kIOError)) {
          indexMismatch(first->name, "points at byte " + std::to_string(at >> 16) +
                                         ", where no compressed block of the file begins");
        }
        readFailed();
      }
      if (n == 0) indexMismatch(first->name, "points at the end of the file");
      line[n] = '\0';
    } while (intoHeader && (line[0] == '#' || line[0] == '\n' || line[0] == '\r'));
    const size_t nameLength = first->name.size();
    if (line[0] == '#' || strncmp(line, first->name.c_str(), nameLength) != 0 || line[nameLength] != '\t') {
      indexMismatch(first->name, "points at " + lineAt(at) + ", which is not a record of that contig");
    }
  } else {
    // An index of no record: the records begin where the header ends.
    last = dataStart;
  }
  // Past the last record listed, only blank lines and comments may follow (tabix skips a line
  // that begins with '#' wherever it lies, as a part's edge blocks do): a record there, as one
  // appended after the index was made, would never be read.
  const indexcoverage::Indexed files = indexcoverage::vcfIndex(path, dynamic_cast<Tabix*>(index) != nullptr);
  indexcoverage::Finding found = indexcoverage::look(files, file.get(), bgzf, last, 1, [](const unsigned char*, size_t) {
    return indexcoverage::Past::kEnd;  // what lies there is judged line by line below
  });
  if (found.past == indexcoverage::Past::kEnd && recordAhead(last)) found.past = indexcoverage::Past::kRecords;
  indexcoverage::require<std::runtime_error>(files, found);
}

namespace {

// The tabix options that made an index with `h`, as a user would give them.
std::string presetText(const Tabix::Header& h) {
  const int kind = h.format & 0xffff;
  const char* name = kind == 0 ? "generic" : kind == 1 ? "sam" : kind == 2 ? "vcf" : "unknown";
  std::string text = std::string(name) + " preset (`";
  if (kind == 1 || (kind == 2 && h.col_seq == 1 && h.col_beg == 2)) {
    text += std::string("-p ") + name;
  } else {
    text += "-s" + std::to_string(h.col_seq) + " -b" + std::to_string(h.col_beg);
    if (kind != 2) text += " -e" + std::to_string(h.col_end);
  }
  if (h.format & 0x10000) text += " -0";
  return text + "`)";
}

}  // namespace

void VCFCache::checkIndexKind(const VCFHeader& header) const {
  if (const Tabix* tbi = dynamic_cast<const Tabix*>(index)) {
    // Only the vcf preset takes a record's end from its REF and INFO END. Made with another, an
    // index places each record by its columns alone (`-s1 -b2 -e2`: by its first base), so a read
    // of a region through it passes by a deletion or a gVCF block that reaches into the region
    // from before, and what a run reads would depend on where its work was cut.
    const Tabix::Header& h = tbi->header;
    if (h.format == 2 && h.col_seq == 1 && h.col_beg == 2) return;
    const indexcoverage::Indexed files = indexcoverage::vcfIndex(path, true);
    throw std::runtime_error("Index file " + files.index + " of data file " + files.data + " was made with tabix's " +
                             presetText(h) + " rather than `-p vcf`, which alone reads where each record ends: a "
                             "region read through it would pass by records that reach into the region from "
                             "before. " + files.fix);
  }
  // A .idx is made from the file's dictionary, which it stores: one that lists records of a contig
  // the header (or, in a header without contig lines, its own dictionary) does not declare names
  // them wrongly, and a run over the declared contigs would pass them by.
  const LinearIndex* idx = dynamic_cast<const LinearIndex*>(index);
  if (!idx) return;
  std::set<std::string> declared;
  for (const auto& group : header.getContigs()) {
    for (const Contig& c : group.second) declared.insert(c.name);
  }
  const bool byHeader = !declared.empty();
  if (!byHeader) {
    for (std::string& name : idx->dictionary()) declared.insert(std::move(name));
  }
  if (declared.empty()) return;
  for (const auto& entry : index->contigIndexes) {
    if (!entry.second || declared.count(entry.first)) continue;
    throw std::runtime_error(indexcoverage::refusal(
        indexcoverage::vcfIndex(path, false),
        "it lists records of contig " + entry.first +
            (byHeader ? ", which the file's header does not declare" : ", which its own dictionary does not hold"),
        indexcoverage::Failure::kDamaged));
  }
}

bool VCFCache::recordAhead(int64_t offset) {
  // However long the comments run: a second file joined on, with a header of thousands of
  // contig lines, still has its records after them.
  if (file->seek(offset, SEEK_SET) < 0) readFailed();
  char buf[4096];
  bool lineStart = true, comment = false;
  for (;;) {
    const ssize_t n = readLine(buf, sizeof buf);
    if (n < 0) readFailed();
    if (n == 0) return false;
    if (lineStart) comment = buf[0] == '#';
    for (ssize_t i = 0; !comment && i < n; ++i) {
      if (buf[i] != '\n' && buf[i] != '\r') return true;
    }
    lineStart = buf[n - 1] == '\n';
  }
}

std::string VCFCache::lineAt(int64_t offset) {
  // Names the line the index points at, so that a user can look at it: the lines before it are
  // counted from the start, which costs a pass only on this way out.
  if (file->seek(0, SEEK_SET) >= 0) {
    char buf[4096];
    int64_t number = 1;
    while (file->tell() < offset) {
      const ssize_t n = readLine(buf, sizeof buf);
      if (n <= 0) break;
      if (buf[n - 1] == '\n') ++number;
    }
    if (file->tell() >= offset) return "line " + std::to_string(number);
  }
  return "the end of the file";
}

void VCFCache::indexMismatch(const std::string& contig, const std::string& cause) {
  const indexcoverage::Indexed files = indexcoverage::vcfIndex(path, dynamic_cast<Tabix*>(index) != nullptr);
  throw std::runtime_error("Index does not match vcf file " + path + ": its first record of contig " + contig + " " +
                           cause + ". Was the file made again after its index " + files.index + "? " + files.fix);
}

std::string VCFCache::followPieces(Shared& s) {
  // Contigs in file order, as the index places them; those it lists no record of after them.
  std::vector<std::pair<int64_t, const std::string*>> order;
  for (const Contig& c : index->contigs) {
    auto it = index->contigIndexes.find(c.name);
    if (it == index->contigIndexes.end()) continue;
    const GenomeIndex::ContigIndex* ci = it->second.get();
    order.emplace_back(ci && ci->recordCount > 0 ? ci->startOffset : INT64_MAX, &it->first);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (const auto& o : order) {
    if (!s.numbers.emplace(*o.second, static_cast<int32_t>(names.size())).second) continue;
    names.push_back(*o.second);
  }
  s.ledger = pieceledger::open(s.files, names, s.bgzf ? pieceledger::PieceLedger::kBgzf : 0);
  tracker.attach(s.ledger);

  // The file's first record, where a read of its first contig from the start must begin. Its place
  // is told as a region read tells it, once the whole line is read, however long it is.
  seekTo(s.dataStart);
  char line[4096];
  for (;;) {
    const int64_t lineStart = file->tell();
    const ssize_t n = readLineHead(line, sizeof line - 1);
    if (n < 0) readFailed();
    if (n == 0) {
      s.ledger->setStart(pieceledger::Place{pieceledger::kEndOffset, pieceledger::kEndOfData});
      return std::string();
    }
    line[n] = '\0';
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\r') continue;
    const int64_t place = s.bgzf ? file->tell() - 1 : lineStart;
    const char* tab = strchr(line, '\t');
    const std::string name(line, tab ? static_cast<size_t>(tab - line) : strcspn(line, "\r\n"));
    auto number = s.numbers.find(name);
    if (number == s.numbers.end()) {
      return indexcoverage::refusal(s.files, "the file holds records of contig " + name + " (" +
                                                 indexcoverage::placeText(lineStart, s.bgzf) +
                                                 "), which it does not list");
    }
    s.ledger->setStart(pieceledger::Place{place, pieceledger::keyOf(number->second, startAfter(tab))});
    return std::string();
  }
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

ssize_t VCFCache::readLineHead(char* buf, size_t room) {
  const ssize_t n = readLine(buf, room);
  if (n <= 0 || buf[n - 1] == '\n' || static_cast<size_t>(n) < room) return n;
  char rest[4096];
  for (;;) {
    const ssize_t k = readLine(rest, sizeof rest);
    if (k < 0) return -1;
    // Short of its room only at the end of the data.
    if (k == 0 || rest[k - 1] == '\n' || static_cast<size_t>(k) < sizeof rest) return n;
  }
}

int64_t VCFCache::placeOf(int64_t lineStart) { return shared->bgzf ? file->tell() - 1 : lineStart; }

bool VCFCache::placeFor(uint32_t from, uint32_t to, int64_t& at) {
  chunks.clear();
  if (!contig->query(from, to, &chunks) || chunks.empty()) return false;
  // The header holds no record, whatever an indexer let its first bin begin at.
  at = std::max(contig->seekPoint(from, chunks[0].first), shared->dataStart);
  return true;
}

bool VCFCache::leadPiece(int64_t& at) {
  const bool listed = contig && placeFor(pieceStart, pieceEnd, at);
  tracker.led(listed ? at : pieceledger::Piece::kNowhere);
  return listed;
}

void VCFCache::requirePlace(int64_t at, const std::string* of, int64_t lineStart) {
  const bool bgzf = shared->bgzf;
  auto refuse = [&](const std::string& what) {
    for (auto entry = index->contigIndexes.begin(); !of && entry != index->contigIndexes.end(); ++entry) {
      std::vector<int64_t> places;
      if (entry->second) entry->second->seekPlaces(&places);
      if (std::find(places.begin(), places.end(), at) != places.end()) of = &entry->first;
    }
    throw std::runtime_error(indexcoverage::refusal(
        shared->files,
        "its place of records of contig " + (of ? *of : std::string("?")) + " (" + indexcoverage::placeText(at, bgzf) +
            ") " + what,
        indexcoverage::Failure::kDamaged));
  };
  const char* inside = "lies inside a line of the data file, where no record begins";
  if (lineStart < 0 && at <= shared->dataStart) return;  // the header ends with a line
  char byte;
  if (!bgzf) {
    if (lineStart >= 0) refuse(inside);  // a byte offset is the one name of its place
    // A place that cannot be read is left to the read itself, which names what failed.
    if (file->seek(at - 1, SEEK_SET) < 0 || file->read(&byte, 1) != 1 || byte == '\n') return;
    // The end of the data ends the last line, which may lack its newline: an index places the end
    // of the last contig's records there, and a piece past them reads nothing from there.
    if (file->read(&byte, 1) <= 0) return;
    refuse(inside);
  }
  // A virtual offset names a block and a byte of its data: the block must be one of the file's.
  if (file->seek(at, SEEK_SET) < 0) readFailed();
  const ssize_t n = file->read(&byte, 1);
  if (n < 0) {
    // A failing device, or a block that starts there but whose data are damaged, is the data
    // file's fault; no block there is the index's.
    if (file->error() & (BGZFHandle::kIOError | BGZFHandle::kZlibError)) readFailed();
    refuse(std::string("starts no compressed block of the data file (") + file->errorString() + ")");
  }
  const int64_t readFrom = file->tell();
  if (n == 0) {
    // Nothing to read and still there: a byte past the data of its block. Elsewhere the data end.
    if ((at & 0xffff) != 0 && readFrom == at) refuse("lies past the data of its block");
    if (lineStart < 0) return;
    refuse(inside);
  }
  if ((at & 0xffff) != 0) {
    if (file->seek(at - 1, SEEK_SET) < 0 || file->read(&byte, 1) != 1) readFailed();
    if (byte == '\n') return;
    refuse(inside);
  }
  // The first byte of a block: its place has a second name, the end of the block before, where
  // a reader sent elsewhere may have begun the line. Not looked at by a reader sent there, whose
  // block before is unknown.
  if (lineStart < 0) return;
  if (file->seek(lineStart, SEEK_SET) < 0 || file->read(&byte, 1) != 1) readFailed();
  if (file->tell() != readFrom) refuse(inside);
}

void VCFCache::passPlaces(int64_t lineStart) {
  const std::vector<int64_t>& places = shared->places;
  const int64_t lineEnd = file->tell();
  bool moved = false;
  for (; placeNext < places.size() && places[placeNext] < lineEnd; ++placeNext) {
    if (places[placeNext] <= lineStart) continue;
    // Strictly after the line's start: only a BGZF place with two names begins a line there.
    requirePlace(places[placeNext], nullptr, lineStart);
    moved = true;
  }
  if (moved) seekTo(lineEnd);
}

void VCFCache::otherContig(const char* text, int64_t lineStart, int64_t place) {
  // Before the place where the index says the contig's records end, a line of another contig
  // means the index describes another file, or the file's contigs are not each in one run.
  const char* tab = strchr(text, '\t');
  const std::string name(text, tab ? static_cast<size_t>(tab - text) : strlen(text));
  // An end that falls inside this very line is no place any file's records end at: the index
  // is damaged, whatever the data hold.
  if (lineStart < contig->lastOffset && contig->lastOffset < file->tell()) {
    throw std::runtime_error(indexcoverage::refusal(
        shared->files,
        "its end of the records of contig " + contig->name + " (" +
            indexcoverage::placeText(contig->lastOffset, shared->bgzf) +
            ") lies inside a line of the data file, where no record ends",
        indexcoverage::Failure::kDamaged));
  }
  if (lineStart < contig->lastOffset) {
    const char* posEnd = tab ? strchr(tab + 1, '\t') : nullptr;
    const std::string pos = tab ? std::string(tab + 1, posEnd ? posEnd : tab + 1 + strlen(tab + 1)) : "";
    refuse(("a record of contig " + name + " among those its index lists for " + contig->name +
            ": the file's contigs are not each in one run, or the index is of another file")
               .c_str(),
           name.c_str(), pos.c_str());
  }
  auto number = shared->numbers.find(name);
  if (number == shared->numbers.end()) {
    throw std::runtime_error(indexcoverage::refusal(
        shared->files, "the file holds records of contig " + name + " (" +
                           indexcoverage::placeText(lineStart, shared->bgzf) + "), which it does not list"));
  }
  contigEnd = pieceledger::Place{place, pieceledger::keyOf(number->second, startAfter(tab))};
}

void VCFCache::load(uint32_t from, uint32_t to) {
  const bool tracked = pieceState != kNoPiece && contigNumber >= 0 && contigNumber == pieceContig;
  if (!contig) {
    if (tracked && pieceState == kToAsk) {
      tracker.listedNothing();
      pieceState = kListedNothing;
    }
    return;
  }
  const char* contigText = contig->name.c_str();
  const size_t contigLength = contig->name.size();
  uint32_t low;
  if (streamOn) {
    if (contigDone) return;
    low = records.empty() ? from : std::max(records.back().start, from);
  } else {
    releaseBlocks();
    lastStart = 0;
    contigDone = false;
    int64_t at;
    if (tracked && pieceState == kToAsk) {
      // The piece's one move through the index: to where a record that reaches its start, or
      // any later one of it, may begin, whatever the window asks for first.
      const uint32_t askFrom = std::min(from, pieceStart);
      const uint32_t askTo = std::max(to, pieceEnd);
      // The piece's own region is asked first, as a reader that reads on into the piece asks it;
      // the window's question again only where it asks for more.
      const bool listed = leadPiece(at);
      const bool wider = askFrom != pieceStart || askTo != pieceEnd;
      if (wider ? !placeFor(askFrom, askTo, at) : !listed) {
        tracker.listedNothing();
        pieceState = kListedNothing;
        return;
      }
      tracker.sought(at, askFrom);
      pieceState = kReading;
    } else if (!placeFor(from, to, at)) {
      return;
    }
    requirePlace(at, &contig->name, -1);
    seekTo(at);
    streamOn = true;
    placeNext = static_cast<size_t>(std::upper_bound(shared->places.begin(), shared->places.end(), at) -
                                    shared->places.begin());
    low = from;
  }
  const bool feed = tracked && pieceState == kReading;

  bool done = false;  // the contig's records ended, or the next line lies beyond the load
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
      const int64_t lineStart = file->tell();
      const int32_t room = b->capacity - 1 - b->used;
      if (room <= 0) break;
      char* text = b->data() + b->used;
      ssize_t n = readLine(text, static_cast<size_t>(room));
      if (n < 0) readFailed();
      if (n == 0) {
        if (feed) meet(pieceledger::kEndOffset, pieceledger::kEndOfData, INT64_MAX);
        contigEnd = pieceledger::Place{pieceledger::kEndOffset, pieceledger::kEndOfData};
        contigDone = done = true;
        break;
      }
      // A final line without a newline is whole: the data ended (bgzip'd files often end so).
      const bool complete = text[n - 1] == '\n';
      if (complete || n < room) {
        if (placeNext < shared->places.size()) passPlaces(lineStart);
        size_t len = complete ? static_cast<size_t>(n) - 1 : static_cast<size_t>(n);
        text[len] = '\0';
        if (len > 0 && text[len - 1] == '\r') text[--len] = '\0';
        if (len == 0 || text[0] == '#') continue;
        if (memchr(text, '\0', len)) refuse("NUL byte in the line", text, nullptr);
        // A line of another contig is judged by its CHROM alone: it may not be one this read takes.
        const bool ours = len >= contigLength && (text[contigLength] == '\t' || text[contigLength] == '\0') &&
                          memcmp(text, contigText, contigLength) == 0;
        if (!ours) {
          if (memchr(text, '\t', len)) {
            otherContig(text, lineStart, placeOf(lineStart));
            if (feed) meet(contigEnd.offset, contigEnd.key, INT64_MAX);
            // Left where the next contig begins, where a move to it lands: no block is read again.
            seekTo(lineStart);
            contigDone = done = true;
            break;
          }
        }
        Record rec;
        parseLine(rec, text);
        if (rec.start < lastStart) {
          throw std::runtime_error("Unsorted vcf file " + path + ": " + contigText + ":" +
                                   std::to_string(rec.start + 1) + " after " + contigText + ":" +
                                   std::to_string(lastStart + 1));
        }
        lastStart = rec.start;
        if (feed) {
          const pieceledger::Key key = pieceledger::keyOf(pieceContig, rec.start);
          // The place costs a call to tell: only for a record the piece notes, or one that
          // reaches past it, which the next piece of this reader may note.
          if (rec.end > pieceEnd || tracker.wants(key, rec.end)) {
            rec.place = placeOf(lineStart);
            meet(rec.place, key, rec.end);
          }
        }
        if (rec.end > low) {
          if (rec.start >= to && b->used == 0) {
            // Read again by the next load, which goes on from here.
            seekTo(lineStart);
            done = true;
            break;
          }
          b->minStart = std::min(b->minStart, rec.start);
          b->maxEnd = std::max(b->maxEnd, rec.end);
          records.push_back(rec);
          b->used += static_cast<int32_t>(complete ? n : n + 1);
          low = rec.start;
        }
        // Otherwise the record ends before the window: it lies between where the reading began
        // and the window.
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

std::unique_ptr<VCFCache> openSiteResource(const std::string& owner, const std::string& path, const char* option) {
  try {
    auto cache = std::make_unique<VCFCache>(path.c_str(), VCFCache::kWholeFile, option);
    cache->requireColumns(8);
    cache->requireHeaderColumns();
    return cache;
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(owner + ": " + e.what());
  }
}
