#include "readdata/bamimpl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/indexcoverage.h"
#include "readdata/partseal.h"

namespace {

const unsigned char kBamMagic[4] = {'B', 'A', 'M', 1};
constexpr int kCoreSize = 32;  // fixed record fields after block_size

inline int32_t loadI32(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint32_t loadU32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void storeU32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Releases a header object together with what its fields point to.
void freeHeader(BamHeader* h) {
  bam_header_destroy(h);
  std::free(h);
}

// Sizes read from a file are trusted only as far as data back them: buffers for them grow in
// steps while the bytes arrive, so a damaged length fails at the end of the data instead of
// first demanding gigabytes. Reads below this size take one step.
constexpr size_t kGrowStep = size_t(1) << 20;

// Grows the malloc block *p (of *cap elements) to at least `need` elements, zero-filling the
// new ones; throws std::bad_alloc.
template <class T>
void growArray(T** p, size_t* cap, size_t need) {
  if (need <= *cap) return;
  size_t n = std::max(need, *cap * 2);
  void* grown = std::realloc(*p, n * sizeof(T));
  if (!grown) throw std::bad_alloc();
  *p = static_cast<T*>(grown);
  std::memset(*p + *cap, 0, (n - *cap) * sizeof(T));
  *cap = n;
}

struct HeaderFree {
  void operator()(BamHeader* h) const { freeHeader(h); }
};
struct RecordFree {
  void operator()(BamRecord* r) const { bam_record_free(r); }
};
// An empty record for readRecord to fill, as it allocates one (C allocator).
BamRecord* newRecord() {
  void* r = std::calloc(1, sizeof(BamRecord));
  if (!r) throw std::bad_alloc();
  return static_cast<BamRecord*>(r);
}

// Prints the line on standard error and raises `what`, the way every read failure of this handle
// is reported. A write failure raises its line itself, which names the output as the user gave it.
[[noreturn]] void fail(const std::string& line, const char* what) {
  std::fprintf(stderr, "%s\n", line.c_str());
  throw std::runtime_error(what);
}

// Whether the first bytes of a file, `head`, start as SAM text: a header line ("@HD", "@SQ",
// "@RG", "@PG", "@CO" and a tab) or a first line of at least the eleven tab-separated fields of a
// record.
bool looksLikeSam(const std::string& head) {
  const std::string line = head.substr(0, head.find('\n'));
  for (const char* tag : {"@HD\t", "@SQ\t", "@RG\t", "@PG\t", "@CO\t"}) {
    if (line.compare(0, 4, tag) == 0) return true;
  }
  int tabs = 0;
  for (const char c : line) {
    if (c == '\t') {
      ++tabs;
    } else if (!std::isprint(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return tabs >= 10;
}

// What starts with `b`: a placed record, one without coordinates (which a .bai need not list), or
// no record (a block size below the fixed fields, a reference id below -1).
indexcoverage::Past recordKind(const unsigned char* b, size_t n) {
  if (n < 8) return indexcoverage::Past::kNoRecordStart;
  const int32_t blockSize = loadI32(b), tid = loadI32(b + 4);
  if (blockSize < kCoreSize || tid < -1) return indexcoverage::Past::kNoRecordStart;
  return tid == -1 ? indexcoverage::Past::kEnd : indexcoverage::Past::kRecords;
}

// The cause and fix for variants given where reads belong: `text`, the file's first bytes
// (decompressed where it is bgzip), begins as a VCF. Empty otherwise.
std::string vcfGivenAsReads(const std::string& text, const std::string& path) {
  if (text.compare(0, 16, "##fileformat=VCF") != 0) return std::string();
  return ": " + path + " is a VCF, not BAM or CRAM: -i takes reads; give a VCF to the option of the algorithm that "
         "reads it (such as --vcf, -v, --dbsnp, --given)";
}

std::string format(const char* fmt, const std::string& path, const char* detail = nullptr) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, fmt, path.c_str(), detail);
  return buf;
}

}  // namespace

BAMImpl::BAMImpl(const std::string& path) : BAMHandle(path, "BAM") {}

BAMImpl::~BAMImpl() {
  if (header) {
    freeHeader(header);
    header = nullptr;
  }
  if (!writing) {
    // Not closed by the run (which reports a failure itself): a failure is told once, where
    // the run checks its inputs.
    if (stream && stream->close() < 0) noteInputCloseFailure(path, errno);
    stream.reset();
    return;
  }
  close();  // may raise, which ends the program (destructors are noexcept)
}

int BAMImpl::open(const char* mode) {
  writing = !strpbrk(mode, "rR");
  stream.reset(new BGZFHandle());
  int rc = stream->openFile(path.c_str(), mode);
  if (rc < 0) {
    std::string msg = format("Failed to open %s: %s", runoutputs::finalName(path), stream->errorString());
    stream.reset();
    throw std::runtime_error(msg);
  }
  if (strpbrk(mode, "rR")) {
    try {
      stream->requireEndBlock(path.c_str());
    } catch (...) {
      stream.reset();
      throw;
    }
  }
  return rc;
}

int BAMImpl::close() {
  if (!stream) return 0;
  if (stream->close() < 0) {
    std::string msg = format(writing ? "Failed to write to %s: %s" : "Failed to close input %s: %s",
                             runoutputs::finalName(path), stream->errorString());
    // Reported once, here; the destructor must not fail on the same stream again.
    stream.reset();
    throw std::runtime_error(msg);
  }
  stream.reset();
  return 0;
}

std::unique_ptr<BAMHandle> BAMImpl::clone() {
  if (!stream) return nullptr;
  std::unique_ptr<BAMImpl> copy(new BAMImpl(path));
  copy->stream.reset(static_cast<BGZFHandle*>(stream->clone()));
  if (!copy->stream || copy->stream->error()) {
    // A clone that could not be made leaves the cause on the source stream.
    const char* why = copy->stream ? copy->stream->errorString() : stream->errorString();
    throw std::runtime_error(format("Failed to re-open %s: %s\n", path, why));
  }
  copy->index = index;
  copy->ownsIndex = false;
  copy->ledger = ledger;
  copy->targetCount = targetCount;
  copy->targetNames = targetNames;
  copy->recordsStart = recordsStart;
  copy->contigHeads = contigHeads;
  return copy;
}

void BAMImpl::setThreadPool(thread_coop* pool, BlockCallback callback, void* arg) {
  if (stream) stream->setThreadPool(pool, callback, arg);
}

ssize_t BAMImpl::readFully(void* buf, size_t n) {
  char* out = static_cast<char*>(buf);
  size_t done = 0;
  int64_t emptyAt = -1;  // position after the last read that returned nothing
  while (done < n) {
    ssize_t k = stream->read(out + done, n - done);
    if (k < 0) return -1;
    if (k == 0) {
      // A read stops early at an empty block and moves past it; two empty reads at the same
      // position are the end of the data.
      int64_t here = stream->tell();
      if (here == emptyAt) break;
      emptyAt = here;
      continue;
    }
    emptyAt = -1;
    done += static_cast<size_t>(k);
  }
  return static_cast<ssize_t>(done);
}

void BAMImpl::readFailure() {
  // A block whose data fail their CRC-32 is named, whichever block it is and however it was reached.
  if (stream && stream->damagedBlock()) {
    fail("Failed to read from " + path + ": the file is damaged: " + stream->errorString() +
             "; copy it again or make it again from its source", "file read error");
  }
  fail(format("Failed to read from %s: corrupted or truncated", path), "file read error");
}

void BAMImpl::corrupt(const char* fmt, ...) const {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  const uint64_t at = static_cast<uint64_t>(lastRecordStart);
  throw std::runtime_error("Failed to read from " + path + ": " + buf + " (the record at " +
                           indexcoverage::bgzfPlace(at) + ")");
}

int BAMImpl::readHeader() {
  if (!stream) throw std::runtime_error("Failed to read file " + path + ": file not open");
  if (stream->seek(0, SEEK_SET) < 0) {
    fail(format("Failed to rewind file %s: %s", path, stream->errorString()), "file seek error");
  }
  auto readError = [this] {
    std::string line = format("Failed to read file %s: %s", path, stream->errorString());
    // SAM text given where BAM belongs fails on its first bytes, which are no BGZF block.
    std::string head;
    if (path != "-" && stream->tell() == 0) {
      head.resize(4096);
      head.resize(stream->readFileHead(&head[0], head.size()));
    }
    if (looksLikeSam(head)) {
      line += ": " + runoutputs::finalName(path) + " is SAM text, not BAM; convert it with `samtools view -b -o " +
              "OUT.bam " + runoutputs::finalName(path) + "` and index that with `samtools index OUT.bam`";
    }
    line += vcfGivenAsReads(head, runoutputs::finalName(path));
    fail(line, "file read error");
  };
  // Every size in the header is checked against what the file holds before it is used, so a
  // damaged header ends here instead of yielding garbage names or a runaway allocation.
  auto badHeader = [this](const char* cause) {
    throw std::runtime_error("Invalid BAM header from file " + path + ": " + cause);
  };
  auto readI32 = [&](int32_t* v, const char* what) {
    unsigned char b[4];
    ssize_t n = readFully(b, 4);
    if (n < 0 || stream->error()) readError();
    if (n < 4) badHeader(what);
    *v = loadI32(b);
  };

  unsigned char magic[4];
  ssize_t n = readFully(magic, 4);
  if (n < 0) readError();
  if (n < 4 || std::memcmp(magic, kBamMagic, 4) != 0) {
    // A bgzipped VCF reads as far as its magic; what follows tells it apart.
    std::string head(reinterpret_cast<const char*>(magic), static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 4) {
      char more[12];
      const ssize_t got = readFully(more, sizeof more);
      if (got > 0) head.append(more, static_cast<size_t>(got));
    }
    fail(format("Invalid BAM header from file %s", path) + vcfGivenAsReads(head, runoutputs::finalName(path)),
         "file format error");
  }

  std::unique_ptr<BamHeader, HeaderFree> h(static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader))));
  if (!h) throw std::bad_alloc();
  readI32(&h->textLen, "file ends inside the text length");
  if (h->textLen < 0) badHeader("negative text length");
  // The text is kept NUL-terminated in memory.
  size_t textCap = 0, textRead = 0;
  const size_t textLen = static_cast<size_t>(h->textLen);
  growArray(&h->text, &textCap, std::min(textLen, kGrowStep) + 1);
  while (textRead < textLen) {
    size_t upto = std::min(textLen, std::max(textRead * 2, kGrowStep));
    growArray(&h->text, &textCap, upto + 1);
    n = readFully(h->text + textRead, upto - textRead);
    if (n < 0 || stream->error()) readError();
    if (static_cast<size_t>(n) < upto - textRead) badHeader("text runs past the end of the file");
    textRead = upto;
  }

  int32_t nTargets;
  readI32(&nTargets, "file ends inside the reference count");
  if (nTargets < 0) badHeader("negative reference count");
  size_t nameCap = 0, lenCap = 0;
  for (int32_t i = 0; i < nTargets; ++i) {
    growArray(&h->targetName, &nameCap, static_cast<size_t>(i) + 1);
    growArray(&h->targetLen, &lenCap, static_cast<size_t>(i) + 1);
    // Counted as they are filled, so that a failure part-way frees exactly what was made.
    h->nTargets = i + 1;
    int32_t nameLen;
    readI32(&nameLen, "file ends inside the references");
    if (nameLen < 1) badHeader("reference name length below 1");
    size_t nameRead = 0, cap = 0;
    while (nameRead < static_cast<size_t>(nameLen)) {
      size_t upto = std::min(static_cast<size_t>(nameLen), std::max(nameRead * 2, kGrowStep));
      growArray(&h->targetName[i], &cap, upto);
      n = readFully(h->targetName[i] + nameRead, upto - nameRead);
      if (n < 0 || stream->error()) readError();
      if (static_cast<size_t>(n) < upto - nameRead) {
        badHeader("reference name runs past the end of the file");
      }
      nameRead = upto;
    }
    if (h->targetName[i][nameLen - 1] != '\0') badHeader("reference name not NUL-terminated");
    int32_t len;
    readI32(&len, "file ends inside the references");
    h->targetLen[i] = static_cast<uint32_t>(len);
  }
  if (stream->error()) readError();
  // An earlier header is not freed: it may be one lent through setHeader (skipHeader keeps
  // its own).
  header = h.release();
  targetCount = header->nTargets;
  auto names = std::make_shared<std::vector<std::string>>();
  for (int32_t i = 0; i < header->nTargets; ++i) names->emplace_back(header->targetName[i]);
  targetNames = std::move(names);
  return 0;
}

int BAMImpl::writeHeader() {
  if (!header || !stream) throw std::runtime_error("Failed to write to " + runoutputs::finalName(path) + ": no header");
  const BamHeader* h = header;
  unsigned char b[4];
  stream->write(kBamMagic, 4);
  storeU32(b, static_cast<uint32_t>(h->textLen));
  stream->write(b, 4);
  // A part's record may hold a seal placeholder, which goes into a block of its own.
  if (h->textLen > 0) {
    (void)partseal::writeHeader(stream.get(), std::string_view(h->text, static_cast<size_t>(h->textLen)));
  }
  storeU32(b, static_cast<uint32_t>(h->nTargets));
  stream->write(b, 4);
  for (int32_t i = 0; i < h->nTargets; ++i) {
    size_t nameLen = std::strlen(h->targetName[i]) + 1;
    storeU32(b, static_cast<uint32_t>(nameLen));
    stream->write(b, 4);
    stream->write(h->targetName[i], nameLen);
    storeU32(b, h->targetLen[i]);
    stream->write(b, 4);
  }
  // The first record starts a new block. A failed write above leaves the stream's error set,
  // which is reported here as well.
  if (stream->flush() < 0 || stream->error()) {
    throw std::runtime_error(format("Failed to write to %s: %s", runoutputs::finalName(path), stream->errorString()));
  }
  return 0;
}

int BAMImpl::skipHeader() {
  readOwnHeader();
  return 0;
}

std::unique_ptr<BamHeader, void (*)(BamHeader*)> BAMImpl::readOwnHeader() {
  BamHeader* kept = header;
  header = nullptr;
  try {
    readHeader();
  } catch (...) {
    header = kept;
    throw;
  }
  std::unique_ptr<BamHeader, void (*)(BamHeader*)> own(header, freeHeader);
  header = kept;
  return own;
}

int64_t BAMImpl::unmappedPlace() {
  auto* bai = dynamic_cast<BamIndex*>(index);
  if (!bai) return -1;
  std::pair<uint64_t, bool> where = bai->unmappedStart(0);
  int64_t offset = static_cast<int64_t>(where.first);
  if (offset >= 0) checkIndexPlace(offset, "the reads without coordinates");
  if (where.second && offset < 0) {
    // No reference has index data: the records begin just after the header.
    if (recordsStart >= 0) {
      offset = recordsStart;
    } else {
      skipHeader();
      offset = tell();
    }
  }
  // From there, read on to the first record without a reference: where only the end of the last
  // indexed reference is known, records with coordinates may still follow it; and reads placed on
  // a contig without a position, which an index need not list (Picard's does not, and lists nothing
  // of a file that holds no read with a position), may follow it or begin the records.
  if (stream->seek(offset, SEEK_SET) < 0) return -1;
  const std::unique_ptr<BamRecord, RecordFree> scan(newRecord());
  BamRecord* r = scan.get();
  for (;;) {
    const int rc = readRecord(&r);
    if (rc <= 0) return tell();
    if (r->tid < 0) return recordStart();
  }
}

void BAMImpl::checkIndexPlace(int64_t offset, const char* what) {
  unsigned char byte;
  // Nothing read at a place inside a block, while the stream stays there: past the block's data.
  bool past = false;
  if (stream->seek(offset, SEEK_SET) >= 0) {
    const ssize_t n = readFully(&byte, 1);
    if (n > 0) return;
    past = n == 0 && (offset & 0xffff) != 0 && stream->tell() == offset;
    if (n == 0 && !past) return;  // the end of the data
  }
  if (stream->damagedBlock()) readFailure();
  const indexcoverage::Indexed files =
      ledger ? ledger->files()
             : indexcoverage::Indexed{path, index->file, indexcoverage::remakeWith("samtools index " + path)};
  throw std::runtime_error(indexcoverage::refusal(
      files,
      std::string("its place of ") + what + " (byte " + std::to_string(offset >> 16) + ", +" +
          std::to_string(offset & 0xffff) + " in its block) " +
          (past ? std::string("lies past the data of its block")
                : "starts no BGZF block of the data file: " + std::string(stream->errorString())),
      indexcoverage::Failure::kDamaged));
}

int BAMImpl::seekUnmapped() {
  const int64_t at = unmappedPlace();
  if (at < 0) return -1;
  return static_cast<int>(stream->seek(at, SEEK_SET));
}

int BAMImpl::readRecord(BamRecord** out) {
  if (!*out) *out = newRecord();
  BamRecord* r = *out;
  unsigned char core[4 + kCoreSize];
  // The stream moves on to the next block once it has read one to its end, so that a record
  // that starts a block is placed at that block's start, as an index places it.
  lastRecordStart = stream->tell();
  ssize_t n = readFully(core, 4);
  if (n == 0) return 0;
  if (n != 4) readFailure();
  int32_t blockSize = loadI32(core);
  // The fixed fields alone take 32 bytes; a smaller size would make the data length negative.
  if (blockSize < kCoreSize) {
    corrupt("record block size %d is below the %d fixed bytes", blockSize, kCoreSize);
  }
  if (readFully(core + 4, kCoreSize) != kCoreSize) readFailure();
  const unsigned char* c = core + 4;
  r->tid = loadI32(c);
  r->pos = loadI32(c + 4);
  uint32_t binMqNl = loadU32(c + 8);
  r->bin = static_cast<uint16_t>(binMqNl >> 16);
  r->qual = static_cast<uint8_t>(binMqNl >> 8);
  r->qnameLen = static_cast<uint8_t>(binMqNl);
  uint32_t flagNc = loadU32(c + 12);
  r->flag = static_cast<uint16_t>(flagNc >> 16);
  r->nCigar = static_cast<uint16_t>(flagNc);
  r->seqLen = loadI32(c + 16);
  r->mtid = loadI32(c + 20);
  r->mpos = loadI32(c + 24);
  r->isize = loadI32(c + 28);

  const int32_t dataLen = blockSize - kCoreSize;
  r->dataLen = dataLen;
  int32_t have = 0;
  while (have < dataLen) {
    int32_t upto = static_cast<int32_t>(
        std::min<int64_t>(dataLen, std::max<int64_t>(int64_t(have) * 2, kGrowStep)));
    if (upto > r->dataCap) {
      // Powers of two, so that a reused buffer settles after a few records.
      int64_t cap = 1;
      while (cap < upto) cap <<= 1;
      cap = std::min<int64_t>(cap, INT32_MAX);
      void* grown = std::realloc(r->data, static_cast<size_t>(cap));
      if (!grown) throw std::bad_alloc();
      r->data = static_cast<uint8_t*>(grown);
      r->dataCap = static_cast<int32_t>(cap);
    }
    if (readFully(r->data + have, static_cast<size_t>(upto - have)) != upto - have) readFailure();
    have = upto;
  }

  // The sections of the variable part are addressed from these counts everywhere else, so
  // they must fit the data actually read, and the ids must name references of the header.
  if (r->seqLen < 0) corrupt("record sequence length %d is negative", r->seqLen);
  if (r->qnameLen == 0) corrupt("record read name is empty");
  int64_t fixed = int64_t(r->qnameLen) + 4 * int64_t(r->nCigar) + (int64_t(r->seqLen) + 1) / 2 +
                  int64_t(r->seqLen);
  if (fixed > dataLen) {
    corrupt("record sections need %lld bytes but the record holds %d", static_cast<long long>(fixed),
            dataLen);
  }
  if (r->data[r->qnameLen - 1] != 0) corrupt("record read name is not NUL-terminated");
  if (r->tid < -1 || (targetCount >= 0 && r->tid >= targetCount)) {
    corrupt("record reference id %d is outside the header's %d references", r->tid, targetCount);
  }
  if (r->mtid < -1 || (targetCount >= 0 && r->mtid >= targetCount)) {
    corrupt("record mate reference id %d is outside the header's %d references", r->mtid,
            targetCount);
  }
  r->auxLen = static_cast<int32_t>(dataLen - fixed);
  // What samtools refuses to read, refused here as well, rather than copied into an output
  // that samtools could read no better.
  char why[160];
  if (bam_record_check_fields(r, why, sizeof why) < 0) refuseFields(r, why);
  return blockSize + 4;
}

void BAMImpl::refuseFields(const BamRecord* r, const char* why) const {
  std::string where = "without coordinates";
  if (r->tid >= 0) {
    const std::string contig = targetNames && size_t(r->tid) < targetNames->size()
                                   ? (*targetNames)[size_t(r->tid)]
                                   : "reference #" + std::to_string(r->tid);
    where = "at " + contig + ":" + std::to_string(int64_t(r->pos) + 1);
  }
  corrupt("read %s (flag %u) %s: %s", bam_qname(r), unsigned(r->flag), where.c_str(), why);
}

int BAMImpl::writeRawRecord(const BamRecord* r, int32_t n, const uint8_t* data) {
  // block_size is an int32 that counts the fixed fields too.
  if (n < 0 || n > INT32_MAX - 4 - kCoreSize) return -1;
  unsigned char core[4 + kCoreSize];
  storeU32(core, static_cast<uint32_t>(n + kCoreSize));
  unsigned char* c = core + 4;
  storeU32(c, static_cast<uint32_t>(r->tid));
  storeU32(c + 4, static_cast<uint32_t>(r->pos));
  storeU32(c + 8, uint32_t(r->bin) << 16 | uint32_t(r->qual) << 8 | r->qnameLen);
  storeU32(c + 12, uint32_t(r->flag) << 16 | r->nCigar);
  storeU32(c + 16, static_cast<uint32_t>(r->seqLen));
  storeU32(c + 20, static_cast<uint32_t>(r->mtid));
  storeU32(c + 24, static_cast<uint32_t>(r->mpos));
  storeU32(c + 28, static_cast<uint32_t>(r->isize));
  // A record that fits into one block never spans two, so that its start is a block start or
  // lies inside the block that holds all of it.
  if (stream->flushTry(static_cast<size_t>(n) + sizeof core) < 0) return -1;
  stream->write(core, sizeof core);
  if (n > 0) stream->write(data, static_cast<size_t>(n));
  if (stream->error()) return -1;
  return n + kCoreSize + 4;
}

int BAMImpl::writeRecord(const BamRecord* record) {
  int rc = stream ? writeRawRecord(record, record->dataLen, record->data) : -1;
  if (rc < 0) {
    throw std::runtime_error(format("Failed to write to %s: %s", runoutputs::finalName(path),
                                    stream ? stream->errorString() : "file not open"));
  }
  return rc;
}

int64_t BAMImpl::tell() { return stream ? stream->tell() : 0; }

int BAMImpl::flush() {
  if (!stream) return 0;
  if (stream->flush() < 0) {
    throw std::runtime_error(format("Failed to flush file %s: %s", runoutputs::finalName(path), stream->errorString()));
  }
  return 0;
}

void BAMImpl::requireIndexCovers() {
  auto* bai = dynamic_cast<BamIndex*>(index);
  if (!bai || !stream) return;
  const indexcoverage::Indexed files{path, bai->file, indexcoverage::remakeWith("samtools index " + path)};
  const int64_t back = stream->tell();
  const std::unique_ptr<BamHeader, void (*)(BamHeader*)> own = readOwnHeader();
  const int64_t afterHeader = stream->tell();
  const std::unique_ptr<BamRecord, RecordFree> scan(newRecord());
  BamRecord* r = scan.get();
  // A damaged record is named as such at set-up, as where a reader meets it later: an index made
  // again cannot mend it (samtools cannot index the file either).
  auto readOne = [&] {
    try {
      return readRecord(&r);
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(e.what());
    }
  };

  // The first record of the first reference, where a read of the whole file must begin: the reads
  // placed on it without a position, which sort first, included.
  pieceledger::Place first{pieceledger::kEndOffset, pieceledger::kEndOfData};
  recordsStart = -1;
  while (readOne() > 0) {
    if (recordsStart < 0) recordsStart = recordStart();
    const pieceledger::Key key = pieceledger::keyOf(r->tid, r->pos);
    if (key >= pieceledger::keyOf(0, INT32_MIN)) {
      first = pieceledger::Place{recordStart(), key};
      break;
    }
  }
  if (recordsStart < 0) recordsStart = afterHeader;

  uint64_t last = bai->lastListed();
  // An index of no placed record: the records begin just after the header.
  if (last == kBamNoOffset) last = static_cast<uint64_t>(afterHeader);
  indexcoverage::Finding found =
      indexcoverage::look(files, stream.get(), true, static_cast<int64_t>(last), 8, recordKind);
  if (found.past == indexcoverage::Past::kEnd || found.past == indexcoverage::Past::kRecords) {
    if (stream->seek(static_cast<int64_t>(last), SEEK_SET) < 0) readFailure();
    readOne();
    // Reads placed on a contig without a position need not be listed: Picard's index counts them
    // with the reads without coordinates, and so lists nothing of a last contig that holds only
    // such reads. The first record after them tells.
    while (found.past == indexcoverage::Past::kRecords && r->tid >= 0 && r->pos < 0) {
      if (readOne() <= 0 || r->tid < 0) {
        found.past = indexcoverage::Past::kEnd;
      } else if (r->pos >= 0) {
        found.byte = recordStart() >> 16;
        found.within = recordStart() & 0xffff;
      }
    }
  }
  if (stream->seek(back, SEEK_SET) < 0) readFailure();
  indexcoverage::require<std::invalid_argument>(files, found);

  // Where each reference's records begin at the latest, whatever its own bins say: an index may
  // list a reference from its first placed read on (Picard's does), past the reads placed on it
  // without a position that sort first. Records of earlier references cannot lie past their own
  // chunks in a sorted file, so reading on from there meets the reference's own records first.
  std::vector<uint64_t> heads = bai->listedEndsBefore();
  for (uint64_t& h : heads) {
    if (h == kBamNoOffset) h = static_cast<uint64_t>(recordsStart);
  }
  contigHeads = std::make_shared<const std::vector<uint64_t>>(std::move(heads));

  std::vector<std::string> contigs;
  for (int32_t i = 0; i < own->nTargets; ++i) contigs.emplace_back(own->targetName[i]);
  ledger = pieceledger::open(files, std::move(contigs), 16);
  ledger->setStart(first);
}

int64_t BAMImpl::readCount() {
  auto* bai = dynamic_cast<BamIndex*>(index);
  return bai ? static_cast<int64_t>(bai->readCount()) : 0;
}

bool BAMImpl::isBam(const char* path) {
  if (!BGZFHandle::isBgzfFile(path)) return false;
  BGZFHandle in;
  if (in.openFile(path, "r") < 0) return false;
  unsigned char magic[4];
  bool ok = in.read(magic, 4) == 4 && std::memcmp(magic, kBamMagic, 4) == 0;
  // A probe: the bytes read decide, but a failed close still fails the run.
  if (in.close() < 0) noteInputCloseFailure(path, errno);
  return ok;
}

// ---- region cursor ----

BAMImpl::FetchState::FetchState(BAMHandle* handle)
    : BAMHandle::FetchState(handle), bam(dynamic_cast<BAMImpl*>(handle)) {}

std::unique_ptr<BAMHandle::FetchState> BAMImpl::FetchState::create(BAMHandle* handle) {
  return std::unique_ptr<BAMHandle::FetchState>(new FetchState(handle));
}

uint64_t BAMImpl::FetchState::placeFor(int32_t forTid, int32_t from, int32_t to) {
  const auto* bai = static_cast<const BamIndex*>(handle->index);
  uint64_t place = bai->readPlace(forTid, static_cast<uint32_t>(std::max(from, 0)),
                                  static_cast<uint32_t>(std::max(to, 0)), scratch);
  // Nothing lies before the first record but the header.
  if (place != kBamNoOffset && bam->recordsStart >= 0) place = std::max(place, uint64_t(bam->recordsStart));
  // From the contig's start on, its reads without a position are wanted too, which sort before
  // its first placed read and which an index need not list: the read begins where the contig's
  // records begin, even where the index lists nothing of it.
  if (from <= 0 && bam->contigHeads && forTid >= 0 && size_t(forTid) < bam->contigHeads->size()) {
    place = std::min(place, (*bam->contigHeads)[forTid]);
  }
  return place;
}

bool BAMImpl::FetchState::seekTo(uint64_t place) {
  if (place == kBamNoOffset) return false;
  if (bam->stream->seek(static_cast<off_t>(place), SEEK_SET) < 0) {
    throw std::runtime_error("Failed to read from " + handle->path + ": cannot move to " +
                             indexcoverage::bgzfPlace(place) + ", where its index leads: " +
                             bam->stream->errorString());
  }
  return true;
}

void BAMImpl::FetchState::fetch(int32_t newTid, int32_t newStart, int32_t newEnd, int32_t newMinStart) {
  if (!handle) return;
  auto* bai = dynamic_cast<BamIndex*>(handle->index);
  if (!bai || !bam) {
    fail(format("Index not loaded for BAM file %s", handle->path), "bam seek error");
  }
  const bool fresh = beginsPiece(newTid < 0 ? -1 : newTid);
  if (newTid < 0) {
    // Seek only when coming from a coordinate window: a cursor already on the records without
    // coordinates holds the next one not yet delivered.
    if (tid >= 0) {
      const int64_t place = bam->unmappedPlace();
      if (place < 0 || bam->stream->seek(place, SEEK_SET) < 0) fail("Cannot skip to unmapped reads", "bam seek error");
      tracker.sought(place, 0);
      restartOrder();
      if (!readNext()) release();
    } else if (fresh) {
      tracker.readOn();
      if (record) tracker.met(stopOffset, pieceledger::kUnplaced, 0);
    }
    tid = newTid;
    start = end = minStart = 0;
    reading = false;
    pieceSeek = kBamNoOffset;
    return;
  }

  // Where this window's reading begins: on from the record that ended the window before, which
  // no record this window wants precedes; else through the index (once a piece).
  const bool laterInPiece = !fresh && inPiece() && newTid == tid;
  bool readOn = false;
  uint64_t place = kBamNoOffset;
  if (tid == newTid && !fresh && stopOffset >= 0 && newMinStart >= end && (laterInPiece || newStart <= end)) {
    readOn = true;
  } else if (laterInPiece && pieceSeek != kBamNoOffset) {
    // Back within the piece: again from its own first place, which the ledger checks.
    place = pieceSeek;
    if (newStart < pieceFrom) {
      place = std::min(place, placeFor(newTid, newStart, newEnd));
      pieceSeek = place;
      pieceFrom = newStart;
    }
  } else {
    // A piece is read from its start, whatever the cache kept of the shard before.
    const int32_t from = fresh ? std::min<int64_t>(newStart, pieceledger::scope().start) : newStart;
    place = placeFor(newTid, from, newEnd);
    pieceSeek = place;
    pieceFrom = from;
    if (place != kBamNoOffset) tracker.sought(static_cast<int64_t>(place), from);
  }

  // Windows for which the index gave nothing to read delivered nothing: a later window that does
  // read must not pass over a record that reaches them.
  guardFrom = INT32_MAX;
  if (!readOn && place == kBamNoOffset) {
    if (!(tid == newTid && unreadFrom >= 0 && newMinStart >= end)) unreadFrom = newStart;
  } else {
    if (!readOn && tid == newTid && unreadFrom >= 0 && newMinStart > unreadFrom) guardFrom = unreadFrom;
    unreadFrom = -1;
  }
  tid = newTid;
  start = newStart;
  end = newEnd;
  minStart = newMinStart;
  if (readOn) {
    seekTo(static_cast<uint64_t>(stopOffset));
    restartOrder(stopKey);
    reading = true;
  } else {
    // A place the index gave that names no byte of the data is the index's fault, not the data's.
    if (place != kBamNoOffset) bam->checkIndexPlace(static_cast<int64_t>(place), "these records");
    reading = seekTo(place);
    if (reading) restartOrder();
  }
  stopOffset = -1;
  if (!next()) release();
}

void BAMImpl::FetchState::refuseUnlisted(int64_t at) const {
  const BamHeader* h = handle->header;
  const std::string contig = h && tid < h->nTargets ? h->targetName[tid] : "reference #" + std::to_string(tid);
  const indexcoverage::Indexed files = handle->ledger ? handle->ledger->files()
                                                      : indexcoverage::Indexed{handle->path, handle->index->file,
                                                                               indexcoverage::remakeWith("samtools index " +
                                                                                                         handle->path)};
  throw std::runtime_error(indexcoverage::refusal(
      files,
      "it lists no record of " + contig + " from " + std::to_string(int64_t(guardFrom) + 1) +
          " on, where the file holds one (" + indexcoverage::bgzfPlace(static_cast<uint64_t>(at)) + ")",
      indexcoverage::Failure::kLeadsPastRecords));
}

bool BAMImpl::FetchState::stopAt(int64_t offset) {
  reading = false;
  stopOffset = offset;
  stopKey = lastRead;
  return false;
}

bool BAMImpl::FetchState::next() {
  if (!bam || !reading) return false;
  for (;;) {
    if (!readOrdered()) {
      tracker.metEnd();
      return stopAt(bam->tell());
    }
    const BamRecord* r = record;
    const int64_t at = bam->recordStart();
    if (r->tid != tid) {
      tracker.met(at, pieceledger::keyOf(r->tid, r->pos), 0);
      // Records of a reference before this one (a place the index gave low); the records
      // without coordinates (-1) come after every reference.
      if (static_cast<uint32_t>(r->tid) < static_cast<uint32_t>(tid)) continue;
      return stopAt(at);
    }
    // Measured as the index measures it, so that the index and the pieces agree on what a
    // record reaches (an unmapped read keeps one base, whatever CIGAR it carries).
    const int64_t recEnd = bam_index_end(r);
    tracker.met(at, pieceledger::keyOf(r->tid, r->pos), recEnd);
    if (r->pos < 0) {
      // Placed on the contig without a position (samtools sort puts such reads at its head): a
      // window that takes the contig from its start takes them, before its first base.
      if (minStart <= 0) return true;
      continue;
    }
    if (r->pos >= end) return stopAt(at);
    if (recEnd <= start || r->pos < minStart) {
      // Records before minStart were delivered by the windows before, unless the index gave
      // those nothing to read.
      if (r->pos < minStart && recEnd > guardFrom) refuseUnlisted(at);
      continue;
    }
    return true;
  }
}

bool BAMImpl::FetchState::readNext() {
  if (!bam) return false;
  if (!readOrdered()) {
    tracker.metEnd();
    return false;
  }
  stopOffset = bam->recordStart();
  tracker.met(stopOffset, pieceledger::keyOf(record->tid, record->pos), 0);
  return true;
}
