#include "readdata/cramimpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cramlib.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cramindex.h"
#include "readdata/cramrefcache.h"
#include "readdata/indexcoverage.h"

namespace {

// Keys the library accepts, in the order they are handed to it.
const std::vector<std::string> kWriteKeys = {
    "verbose",  "prefix",    "reads_per_slice", "slices_per_container", "bases_per_container",
    "embed_ref", "no_ref",   "use_bzip2",       "use_rans",             "use_lzma",
    "version",  "multi_ref_per_slice", "compression_level", "bam_compression"};
const std::vector<std::string> kReadKeys = {"verbose", "decode_md", "ignore_md5", "ignore_crc32",
                                            "bam_compression"};

void freeBamHeader(BamHeader* h) {
  bam_header_destroy(h);
  std::free(h);
}

// The cause named when a file cannot be read: one newer than CRAM 3.0 most likely uses
// compression methods that cannot be decoded here, and must not pass for a damaged file; its
// version alone is the cause. Otherwise the cause the library named, if any.
std::string unreadableCause(cram_fd* fd, const char* otherwise) {
  const int v = CramLib::version(fd);
  if (v <= 0x300) return *CramLib::cause(fd) ? CramLib::cause(fd) : otherwise;
  return "CRAM version " + std::to_string(v >> 8) + "." + std::to_string(v & 0xff) +
         " is not supported (versions up to 3.0 are)";
}

CramIndex* cramIndexOf(BAMHandle* handle) {
  if (!handle->index) return nullptr;
  CramIndex* index = dynamic_cast<CramIndex*>(handle->index);
  if (!index) throw std::runtime_error("CRAM file " + handle->path + " has an index that is not a CRAM index");
  return index;
}

}  // namespace

CRAMImpl::CRAMImpl(const std::string& path) : BAMHandle(path, "CRAM") {}

CRAMImpl::~CRAMImpl() {
  if (fd && !writing) {
    // Not closed by the run (which reports a failure itself): a failure is told once, where
    // the run checks its inputs.
    cram_fd* closing = fd;
    fd = nullptr;
    errno = 0;
    if (CramLib::close(closing) != 0) noteInputCloseFailure(path, errno);
  }
  try {
    close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

int CRAMImpl::open(const char* mode) {
  fd = CramLib::open(path.c_str(), mode);
  writing = mode[0] != 'r';
  if (!fd) throw std::runtime_error("cannot open cram file " + runoutputs::finalName(path));
  if (!writing) {
    // The containers before a cut decode as good data: only the missing end tells of the loss.
    const int whole = CramLib::checkEnd(fd);
    if (whole == -2) {
      throw std::runtime_error("Failed to read " + runoutputs::finalName(path) + ": " + std::strerror(CramLib::error(fd)));
    }
    if (whole == 0) {
      throw std::runtime_error(runoutputs::finalName(path) +
                               " is incomplete: it has no CRAM end-of-file container, so it was cut short (as by a "
                               "writer stopped before it finished); make it again");
    }
  }
  // One slice per container: a container is the unit of encoding work and of codec choice,
  // so smaller containers spread over more workers and hold less memory in flight, at the
  // cost of one compression header per 10000 records. The user's options may still ask for
  // more slices.
  int r = CramLib::setOption(fd, "slices_per_container", 1);
  if (r < 0) throw std::runtime_error("cannot set cram option slices_per_container = 1");
  return r;
}

int CRAMImpl::close() {
  cramRef = nullptr;
  if (fd) {
    cram_fd* closing = fd;
    fd = nullptr;  // a failed close must not be retried on a freed descriptor
    errno = 0;
    if (CramLib::close(closing) != 0) {
      const std::string cause = std::strerror(errno ? errno : EIO);
      if (!writing) throw std::runtime_error("Failed to close input " + path + ": " + cause);
      throw std::runtime_error("Failed to write to " + runoutputs::finalName(path) + ", " + cause);
    }
  }
  if (ownsHeader && header) {
    freeBamHeader(header);
    header = nullptr;
    ownsHeader = false;
  }
  return 0;
}

void CRAMImpl::abandon() {
  cramRef = nullptr;
  if (fd) {
    cram_fd* closing = fd;
    fd = nullptr;
    CramLib::abandon(closing);
  }
  if (ownsHeader && header) {
    freeBamHeader(header);
    header = nullptr;
    ownsHeader = false;
  }
}

void CRAMImpl::setReference(FastaReader* reader) {
  reference = reader;
  if (!reader) return;
  cramRef = CramRef::forReader(reader);
  if (fd) CramLib::setReferenceProvider(fd, cramRef);
}

namespace {

// The versions the writer produces; the library reads 1.0 as well but cannot write it.
const char* const kWritableVersions[] = {"2.0", "2.1", "3.0"};

// Settings that size the slices and containers: a count below 1 would leave the writer
// without room for a record.
bool isSizeKey(const std::string& key) {
  return key == "reads_per_slice" || key == "slices_per_container" || key == "bases_per_container";
}

}  // namespace

void CRAMImpl::checkOptions(const std::map<std::string, std::string>& options, bool writing) {
  const std::vector<std::string>& keys = writing ? kWriteKeys : kReadKeys;
  const char* modeName = writing ? "write" : "read";
  std::string unknown;
  for (const auto& kv : options) {
    bool known = false;
    for (const std::string& k : keys) known = known || k == kv.first;
    if (!known) unknown += " " + kv.first;
  }
  if (!unknown.empty()) {
    std::fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n",
                 modeName);
    std::vector<std::string> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& k : sorted) std::fprintf(stderr, "\t%s\n", k.c_str());
    throw std::invalid_argument(std::string("Unknown cram ") + modeName + " option key:" + unknown);
  }
  const std::string owner = std::string("cram ") + modeName + " option";
  for (const auto& [key, text] : options) {
    // bam_compression belongs to the BAM side, which checks it; prefix is any text.
    if (key == "bam_compression" || key == "prefix") continue;
    if (key == "version") {
      bool writable = false;
      for (const char* v : kWritableVersions) writable = writable || text == v;
      if (!writable) {
        throw std::invalid_argument(owner + ": invalid version " + text + "; the versions written are " +
                                    kWritableVersions[0] + ", " + kWritableVersions[1] + " and " +
                                    kWritableVersions[2]);
      }
      continue;
    }
    // A key without a value sets it to 1.
    int v = 0;
    if (!text.empty() && (!strictparse::parse_integer<int>(text, v) || (isSizeKey(key) && v < 1))) {
      strictparse::throw_invalid_option(owner, key, text);
    }
  }
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
  checkOptions(options, writing);
  const std::vector<std::string>& keys = writing ? kWriteKeys : kReadKeys;
  for (const std::string& key : keys) {
    // bases_per_container belongs to the CRAM writer; bam_compression to the BAM side.
    if (key == "bases_per_container" || key == "bam_compression") continue;
    auto it = options.find(key);
    if (it == options.end()) continue;
    const std::string value = it->second.empty() ? "1" : it->second;
    int r;
    if (key == "prefix" || key == "version") {
      // The library takes these two as text.
      r = CramLib::setOption(fd, key.c_str(), value.c_str());
    } else {
      int v = 0;
      strictparse::parse_integer<int>(value, v);  // checked above
      r = CramLib::setOption(fd, key.c_str(), v);
    }
    if (r < 0) throw std::runtime_error("cannot set cram option " + key + " = " + it->second);
  }
  return true;
}

std::unique_ptr<BAMHandle> CRAMImpl::clone() {
  cram_fd* second = fd ? CramLib::clone(fd, path.c_str()) : nullptr;
  if (!second) throw std::runtime_error("Failed to clone cram handle for file " + path);
  std::unique_ptr<CRAMImpl> c(new CRAMImpl(path));
  c->fd = second;
  c->writing = writing;
  c->index = index;
  c->ownsIndex = false;
  return c;
}

int CRAMImpl::readHeader() {
  sam_header* own = CramLib::samHeader(fd);
  sam_header* sh = own ? own : CramLib::readSamHeader(fd);
  if (!sh) throw std::runtime_error("Failed to read header from cram file " + path);
  BamHeader* h = CramLib::samHeaderToBam(sh);
  if (sh != own) CramLib::freeSamHeader(sh);
  if (!h) throw std::runtime_error("Failed to read header from cram file " + path);
  header = h;
  ownsHeader = true;
  return 0;
}

int CRAMImpl::writeHeader() {
  sam_header* sh = CramLib::bamHeaderToSam(header);
  if (!sh) throw std::runtime_error("Failed to write to " + runoutputs::finalName(path));
  int r = CramLib::writeSamHeader(fd, sh);
  CramLib::freeSamHeader(sh);
  return r;
}

int CRAMImpl::skipHeader() {
  BamHeader* kept = header;
  bool keptOwned = ownsHeader;
  header = nullptr;
  int r = readHeader();
  freeBamHeader(header);
  header = kept;
  ownsHeader = keptOwned;
  return r;
}

int CRAMImpl::seekUnmapped() { return seek(-1, -1, -1); }

int CRAMImpl::seek(int32_t tid, int32_t start, int32_t end) {
  static ProfileCounter* counter = getProfileCounter("CRAMImpl::seek");
  ProfileScope scope(counter);
  CramIndex* cramIndex = cramIndexOf(this);
  if (!cramIndex) throw std::runtime_error("Region reading of " + path + " needs its index");
  CramLib::setRange(fd, tid, start, 2147483647);
  CramIndex::IndexQueryResult result;
  cramIndex->query(tid, static_cast<uint32_t>(start), static_cast<uint32_t>(end), &result);
  if (result.entry) {
    seekResult = CramLib::seekToIndexEntry(fd, result.entry, 1);
  } else if (!result.chunks.empty()) {
    uint64_t b = result.chunks.front().begin;
    seekResult = CramLib::seekToSlice(fd, static_cast<int64_t>(b >> 16),
                                      static_cast<int>(b & 0xffff), 0);
  } else {
    seekResult = -1;
    return seekResult;
  }
  // The file is named so that a damaged input among several can be found.
  if (seekResult < 0) {
    const std::string cause = unreadableCause(fd, "");
    throw std::runtime_error("cram seek error: " + path + (cause.empty() ? "" : ": " + cause));
  }
  return seekResult;
}

int CRAMImpl::readRecord(BamRecord** record) {
  if (seekResult < 0) return 0;
  if (!*record) {
    *record = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    if (!*record) throw std::bad_alloc();
  }
  int r = CramLib::getBamRecord(fd, record);
  if (r >= 0) {
    BamRecord* b = *record;
    b->auxLen = b->dataLen - 4 * b->nCigar - b->qnameLen - b->seqLen - (b->seqLen + 1) / 2;
    return 56;
  }
  if (r == -1 && CramLib::error(fd)) {
    throw std::runtime_error("Failed to read from " + path + ": " +
                             unreadableCause(fd, "corrupted or truncated"));
  }
  return 0;
}

int CRAMImpl::writeRecord(const BamRecord* record) {
  return CramLib::putBamRecord(fd, const_cast<BamRecord*>(record));
}

int64_t CRAMImpl::tell() { return fd ? CramLib::tell(fd) : 0; }

int CRAMImpl::flush() {
  int r = cram_flush(fd);
  if (r < 0) throw std::runtime_error("Failed to flush cram file " + runoutputs::finalName(path));
  return r;
}

void CRAMImpl::setIndex(BamIndexBase* newIndex) {
  CramIndex* cramIndex = dynamic_cast<CramIndex*>(newIndex);
  if (newIndex && !cramIndex) {
    throw std::invalid_argument("CRAM file " + path + " needs a CRAM index");
  }
  BAMHandle::setIndex(newIndex);
  if (cramIndex && fd) {
    cramIndex->attachTo(fd);
    if (!writing && CramLib::checkIndex(fd) < 0)
      throw std::runtime_error("Failed to read from " + path + ": " + unreadableCause(fd, "corrupted or truncated"));
  }
}

void CRAMImpl::requireIndexCovers() {
  CramIndex* cramIndex = cramIndexOf(this);
  if (!cramIndex || !fd) return;
  using indexcoverage::Past;
  const indexcoverage::Indexed files{path, cramIndex->file, indexcoverage::remakeWith("samtools index " + path)};
  const int64_t size = indexcoverage::fileSize(path);
  // The last container the index lists; the offsets of a .bai of CRAM are container offset << 16 |
  // slice number.
  int64_t last = cramIndex->lastContainer();
  if (cramIndex->usesBai()) {
    const uint64_t listedEnd = cramIndex->baiIndex->lastListed();
    last = listedEnd == kBamNoOffset ? -1 : static_cast<int64_t>(listedEnd >> 16);
  }
  // The first container the index does not list follows the one at `at` when that is `covered`:
  // the last one listed, or from version 2.0 on the header's own container, the file's first,
  // which no index lists. Otherwise it is the one at `at`.
  const bool covered = last >= 0 || CramLib::version(fd) >= 0x200;
  const int64_t at = last >= 0 ? last : fd->first_container;
  indexcoverage::Finding found;
  CramLib::ContainerHead head{};
  auto containerAt = [&](int64_t offset) {
    found.byte = offset;
    if (offset >= size) {
      found.past = offset > size ? Past::kBeyondFile : Past::kEnd;
    } else {
      found.past = CramLib::containerHeadAt(fd, offset, &head) ? Past::kRecords : Past::kNoRecordStart;
    }
  };
  containerAt(at);
  if (covered) {
    // A container listed where the file ends lies past its data.
    if (found.past == Past::kEnd) found.past = Past::kBeyondFile;
    if (found.past == Past::kRecords) containerAt(head.next);
  }
  if (found.past == Past::kRecords &&
      (head.endOfFile || head.records == 0 || (cramIndex->usesBai() && head.refId == -1))) {
    found.past = Past::kEnd;
  }
  indexcoverage::require<std::invalid_argument>(files, found);
}

void CRAMImpl::setHeader(BamHeader* newHeader) {
  header = newHeader;
  if (!newHeader) return;
  sam_header* sh = CramLib::bamHeaderToSam(newHeader);
  if (!sh || CramLib::setHeader(fd, sh) != 0) {
    throw std::runtime_error("Failed to set the header of cram file " + runoutputs::finalName(path));
  }
}

// ---- containers of a writer ----

namespace {

// Calls add(entry) for every slice of the container, all at `containerOffset`; with `byRun`,
// once for every reference run of a multi-reference slice, as the index lists it.
template <typename Add>
void forEachSlice(cram_fd* fd, cram_container* c, int64_t containerOffset, bool byRun, Add add) {
  const int n = CramLib::containerSliceCount(c);
  for (int i = 0; i < n; i++) {
    CraiEntry e{};
    if (CramLib::sliceInfo(fd, c, i, &e.refId, &e.start, &e.span, &e.sliceOffset, &e.sliceSize) < 0)
      break;
    e.containerOffset = containerOffset;
    const int runs = byRun ? CramLib::sliceRunCount(c, i) : 0;
    if (runs == 0) add(e);
    for (int k = 0; k < runs; k++) {
      CramLib::sliceRun(c, i, k, &e.refId, &e.start, &e.span);
      add(e);
    }
  }
}

}  // namespace

int CRAMImpl::writeContainer(cram_container* container, int64_t offset, FILE* part,
                             CramIndexHelper* index) {
  if (!index) return CramLib::writeContainerAt(fd, container, offset, part);
  const int64_t containerOffset = tell();
  int r = CramLib::writeContainerAt(fd, container, offset, part);
  forEachSlice(fd, container, containerOffset, true, [&](const CraiEntry& e) { index->addEntry(e); });
  return r;
}

void CRAMImpl::collectSliceIndex(cram_container* container, std::deque<CraiEntry>& entries) {
  // One entry per slice: the writer finds each container's offset in the part by counting
  // slices.
  forEachSlice(fd, container, tell(), false, [&](const CraiEntry& e) { entries.push_back(e); });
}

// ---- region cursor ----

CRAMImpl::FetchState::~FetchState() {
  bam_record_free(saved);
  saved = nullptr;
  bam_record_free(record);
  record = nullptr;
}

std::unique_ptr<BAMHandle::FetchState> CRAMImpl::FetchState::create(BAMHandle* handle) {
  return std::unique_ptr<BAMHandle::FetchState>(new CRAMImpl::FetchState(handle));
}

bool CRAMImpl::FetchState::inWindow(const BamRecord* r) const {
  if (tid < 0) return r->tid < 0;
  if (r->tid != tid || r->pos >= end || r->pos < minStart) return false;
  int64_t refEnd = r->nCigar ? static_cast<int64_t>(bam_end_position(r, bam_cigar(r)))
                             : static_cast<int64_t>(r->pos) + 1;
  return refEnd > start;
}

void CRAMImpl::FetchState::storeWindow(int32_t t, int32_t s, int32_t e, int32_t m) {
  tid = t;
  start = s;
  end = e;
  minStart = m;
}

bool CRAMImpl::FetchState::next() {
  if (!handle) return false;
  for (;;) {
    if (!readOrdered()) return false;
    const BamRecord* r = record;
    if (tid >= 0) {
      if (r->tid < 0 || r->tid > tid || r->pos >= end) return false;
      if (r->tid < tid || r->pos < minStart) continue;
      int64_t refEnd = r->nCigar ? static_cast<int64_t>(bam_end_position(r, bam_cigar(r)))
                                 : static_cast<int64_t>(r->pos) + 1;
      if (refEnd <= start) continue;
      return true;
    }
    if (r->tid < 0) return true;
  }
}

void CRAMImpl::FetchState::fetch(int32_t newTid, int32_t newStart, int32_t newEnd,
                                 int32_t newMinStart) {
  CRAMImpl* h = dynamic_cast<CRAMImpl*>(handle);
  if (!h) return;
  bool seekless = false;
  if (newTid < 0) {
    if (tid < 0) {
      seekless = true;
    } else if (h->seekUnmapped() >= 0) {
      restartOrder();
      storeWindow(newTid, newStart, newEnd, newMinStart);
      advance();
      return;
    } else {
      release();
      seekless = true;
    }
  } else if (newTid == tid && end == newStart && end == newMinStart) {
    seekless = true;
  } else if (newTid == tid && end <= newStart &&
             CramLib::reuseCurrentSlice(h->fd, newTid, newStart) == 1) {
    // The slice is read again from its first record.
    restartOrder();
    storeWindow(newTid, newStart, newEnd, newMinStart);
    advance();
    return;
  }
  if (seekless) {
    storeWindow(newTid, newStart, newEnd, newMinStart);
    if (saved && inWindow(saved)) {
      bam_record_free(record);
      record = saved;
      saved = nullptr;
    }
    return;
  }
  CramIndex* index = cramIndexOf(h);
  int32_t seekEnd = index && index->usesBai() ? 2147483647 : newEnd;
  restartOrder();
  if (h->seek(newTid, newStart, seekEnd) < 0) release();
  storeWindow(newTid, newStart, newEnd, newMinStart);
  advance();
}

void CRAMImpl::FetchState::release() {
  bam_record_free(saved);
  saved = nullptr;
  if (tid >= 0) {
    saved = record;
  } else {
    bam_record_free(record);
  }
  record = nullptr;
}
