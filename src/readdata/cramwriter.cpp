#include "readdata/cramwriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "driver/threadcoop.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cramlib.h"
#include "readdata/cramimpl.h"

namespace {

constexpr int64_t kDefaultBaseLimit = 10485760;
// Container k of a part chooses its codecs from the statistics that container k - kCodecLag
// ended with. The lag is fixed, so the file is the same however many threads encode, and up
// to kCodecLag containers of one part can be encoded at once.
constexpr size_t kCodecLag = 4;
constexpr size_t kPartNameMax = 1023;

std::string systemError(int err) { return std::strerror(err ? err : EIO); }

// Failures of a container of the part `file`. A failed flush leaves its cause in errno (0 when
// unknown, told as an I/O error).
[[noreturn]] void failEncode(const std::string& file, const std::string& cause) {
  throw std::runtime_error("CramWriter: failed to encode container for file " + runoutputs::finalName(file) +
                           (cause.empty() ? "" : ": " + cause));
}

[[noreturn]] void failFlush(const std::string& file) {
  throw std::runtime_error("CramWriter: failed to flush container to file " + runoutputs::finalName(file) + ", " +
                           systemError(errno));
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Containers handed to the pool (encoding, queued, or encoded and waiting to be written), over
// every writer of the process. Each writer's own thread fills one container and encodes it
// itself when no place is free, so the pool gets only the threads that no writer keeps busy:
// places = pool threads - writers with a worker set (at least one). While every thread writes
// a part, a container is then encoded by the thread that filled it; as parts end, their threads
// take containers of the parts still being written. The containers held in memory then number
// about one per thread instead of growing with the parts open at once.
std::atomic<int> containersInFlight{0};
std::atomic<int> writersWithWorkers{0};

bool reservePlace(int threads) {
  const int cap = std::max(1, threads - writersWithWorkers.load());
  int n = containersInFlight.load();
  while (n < cap) {
    if (containersInFlight.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

}  // namespace

// ---- CramData --------------------------------------------------------------------------------

CramData::~CramData() { clear(); }

void CramData::clear() {
  entries.clear();
  for (cram_container* c : containers) CramLib::freeContainer(c);
  containers.clear();
}

// ---- CramWriter ------------------------------------------------------------------------------

CramWriter::CramWriter(const std::string& path, FastaReader* reference, const Options& options)
    : ReadWriterBase(path, options), reference(reference), baseLimit(kDefaultBaseLimit) {
  auto it = this->options.find("bases_per_container");
  if (it != this->options.end()) {
    baseLimit = strictparse::option_integer<int64_t>("CramWriter", "bases_per_container", it->second.c_str(), 1);
  }
}

CramWriter::~CramWriter() { abandon(); }

void CramWriter::open(int part, BamHeader* header, bool writeHeader, bool indexed) {
  // A CRAM file of its own would need its containers written whole; the engine only writes
  // parts, which the ParallelCramWriter joins.
  if (writeHeader)
    throw std::invalid_argument("CramWriter: only part files can be written: " + runoutputs::finalName(path));
  abandon();
  ReadWriterBase::open(part, header, writeHeader, indexed);
  this->writeHeader = 0;
  this->header = header;
  partName = part < 0 ? path : runoutputs::partPath(path, part);
  if (part < 0) runoutputs::track(partName);
  if (partName.size() > kPartNameMax)
    throw std::invalid_argument("CramWriter: file name too long: " + runoutputs::finalName(partName));

  std::unique_ptr<CRAMImpl> h(new CRAMImpl(partName));
  h->open("w");
  h->setReference(reference);
  h->setOptions(options);
  if (header) {
    // The handle keeps the header it installed in the library; the BamHeader is only lent.
    h->setHeader(header);
    h->setHeader(nullptr);
  }
  marksReadsWithoutBases = CramLib::version(h->fd) >= 0x300;
  handle = std::move(h);
  lastRefId = -2;
  lastUnplaced = false;
  readsGivenReferenceBases = 0;
}

int CramWriter::write(const BamRecord* record) {
  if (!handle) throw std::runtime_error("CramWriter: write to a closed writer of " + runoutputs::finalName(path));
  cram_fd* fd = handle->fd;
  // A container never holds records of two references, nor a contig's reads placed on it
  // without a position with its placed ones (those are written in a slice of their own).
  const bool unplaced = record->tid >= 0 && record->pos < 0;
  if (record->tid != lastRefId || unplaced != lastUnplaced) {
    flush(fd);
    lastRefId = record->tid;
    lastUnplaced = unplaced;
  }
  int r = handle->writeRecord(record);
  baseCount += record->seqLen;
  // As the encoder decides it: a mapped record (it has a CIGAR) without bases.
  if (record->seqLen == 0 && !marksReadsWithoutBases && record->nCigar != 0 && !(record->flag & 4)) {
    ++readsGivenReferenceBases;
  }
  // The library refuses a record only when memory runs out or a container cannot be written;
  // the callers do not look at the result, so a refusal must not pass as a written record.
  if (r < 0) {
    throw std::runtime_error("CramWriter: failed to write record " + std::string(bam_qname(record)) + " to " +
                             runoutputs::finalName(partName));
  }
  cram_container* c = CramLib::currentContainer(fd);
  if (baseCount >= baseLimit || (c && CramLib::containerFull(c))) return flush(fd);
  return r;
}

int CramWriter::flush(cram_fd* fd) {
  cram_container* c = CramLib::currentContainer(fd);
  if (!c) return 0;
  CramLib::finishSlice(c);
  CramLib::detachContainer(fd);
  baseCount = 0;

  size_t index = pending.containers.size() + (workers ? workers->pending.size() : 0);
  if (index >= kCodecLag) {
    size_t from = index - kCodecLag;
    try {
      while (workers && pending.containers.size() <= from) {
        Block* b = takeOldestPending(workers.get());
        finishBlock(b);
        b->status = 0;
        freeSlot(workers.get(), b);
      }
    } catch (...) {
      CramLib::freeContainer(c);
      throw;
    }
    CramLib::inheritCodecChoice(c, pending.containers[from]);
  }

  if (workers) {
    Block* b = nullptr;
    if (!workers->free.empty() && reservePlace(workers->threads)) {
      b = workers->free.front();
      workers->free.pop_front();
      b->reserved = true;
    } else if (!workers->pending.empty()) {
      // The oldest slot passes its place on to the new container.
      try {
        b = takeOldestPending(workers.get());
        finishBlock(b);
      } catch (...) {
        CramLib::freeContainer(c);
        throw;
      }
    }
    if (b) {
      b->status = 0;
      b->fd = fd;
      b->container = c;
      try {
        b->task = workers->pool->submit([b] { encodeBlock(b); });
      } catch (...) {
        b->container = nullptr;
        freeSlot(workers.get(), b);
        CramLib::freeContainer(c);
        throw;
      }
      workers->pending.push_back(b);
      return 0;
    }
    // Every place is taken by other writers and none of this writer's containers is pending:
    // this one is encoded here, in order.
  }

  int encoded;
  try {
    // The reference cache reports a missing reference by an exception through the library.
    encoded = CramLib::encodeContainer(fd, c);
  } catch (...) {
    CramLib::freeContainer(c);
    throw;
  }
  if (encoded != 0) {
    const std::string cause = CramLib::encodeFailure(c);
    CramLib::freeContainer(c);
    failEncode(partName, cause);
  }
  errno = 0;
  if (writeEncoded(c) < 0) failFlush(partName);
  return 0;
}

int CramWriter::writeEncoded(cram_container* c) {
  try {
    if (indexed) handle->collectSliceIndex(c, pending.entries);
    int r = CramLib::writeContainerData(handle->fd, c);
    if (r < 0) {
      CramLib::freeContainer(c);
      return r;
    }
    CramLib::compactWrittenContainer(c);
    pending.containers.push_back(c);
  } catch (...) {
    CramLib::freeContainer(c);
    throw;
  }
  return 0;
}


void CramWriter::releasePlace(Block* b) {
  if (b->reserved) {
    containersInFlight.fetch_sub(1);
    b->reserved = false;
  }
}

void CramWriter::freeSlot(Workers* workers, Block* b) {
  releasePlace(b);
  workers->free.push_back(b);
}

CramWriter::Workers::Workers() { writersWithWorkers.fetch_add(1); }

CramWriter::Workers::~Workers() { writersWithWorkers.fetch_sub(1); }

void CramWriter::encodeBlock(Block* block) {
  block->status = CramLib::encodeContainer(block->fd, block->container);
}

CramWriter::Block* CramWriter::takeOldestPending(Workers* workers) {
  if (workers->pending.empty()) return nullptr;
  Block* b = workers->pending.front();
  workers->pending.pop_front();
  try {
    // Runs the pool's queued jobs (this writer's among them) before blocking, so a pool whose
    // threads are all busy elsewhere cannot stall the writer.
    workers->pool->waitFor(b->task);
    b->task.get();
  } catch (...) {
    b->task = std::future<void>();
    CramLib::freeContainer(b->container);
    b->container = nullptr;
    freeSlot(workers, b);
    throw;
  }
  b->task = std::future<void>();
  return b;
}

void CramWriter::finishBlock(Block* b) {
  cram_container* c = b->container;
  b->container = nullptr;
  if (b->status < 0) {
    const std::string cause = CramLib::encodeFailure(c);
    CramLib::freeContainer(c);
    freeSlot(workers.get(), b);
    failEncode(partName, cause);
  }
  errno = 0;
  if (writeEncoded(c) < 0) {
    freeSlot(workers.get(), b);
    failFlush(partName);
  }
}

void CramWriter::drain() {
  while (Block* b = takeOldestPending(workers.get())) {
    finishBlock(b);
    b->status = 0;
    freeSlot(workers.get(), b);
  }
}

void CramWriter::setThreadPool(thread_coop* pool) {
  if (workers) {
    drain();
    workers.reset();
  }
  if (!handle && pool)
    throw std::runtime_error("CramWriter: thread pool given to a closed writer of " + runoutputs::finalName(path));
  // A pool of one thread has no other thread to encode while this one fills the next
  // container: a handed-over container would only wait, holding its records, until the next
  // flush encodes it here anyway.
  if (!pool || pool->threadCount() == 1) return;
  std::unique_ptr<Workers> w(new Workers());
  w->fd = handle->fd;
  w->pool = pool;
  w->threads = std::max<int>(1, static_cast<int>(pool->threadCount()));
  const int n = blockCount > 0 ? blockCount : std::max<int>(1, static_cast<int>(pool->threadCount()));
  w->blocks.resize(static_cast<size_t>(n));
  for (Block& b : w->blocks) {
    b.fd = w->fd;
    w->free.push_back(&b);
  }
  workers = std::move(w);
}

void CramWriter::close() {
  if (!handle) return;
  try {
    flush(handle->fd);
    setThreadPool(nullptr);
    // Appends the end-of-file container, which nothing reads, and reports a failed close.
    handle->close();
    handle.reset();
  } catch (...) {
    abandon();
    throw;
  }
  std::unique_ptr<CramData> part(new CramData());
  part->entries.swap(pending.entries);
  part->containers.swap(pending.containers);
  part->readsGivenReferenceBases = readsGivenReferenceBases;
  data = std::move(part);
}

void CramWriter::abandon() {
  if (workers) {
    // Tasks point into the worker set: every one must have ended before the set goes.
    for (Block& b : workers->blocks) {
      if (b.task.valid()) {
        try {
          workers->pool->wait(b.task);
        } catch (...) {
        }
        b.task = std::future<void>();
      }
      CramLib::freeContainer(b.container);
      b.container = nullptr;
      releasePlace(&b);
    }
    workers.reset();
  }
  if (handle) {
    // The container being filled is dropped and the part left incomplete.
    handle->abandon();
    handle.reset();
  }
  pending.clear();
  baseCount = 0;
}

// ---- ParallelCramWriter ----------------------------------------------------------------------

ParallelCramWriter::ParallelCramWriter(const std::string& path, FastaReader* reference,
                                       const Options& options)
    : ParallelReadWriterBase(path, options), reference(reference) {}

ParallelCramWriter::~ParallelCramWriter() {
  // A failure that was raised already has reached the caller; a new one cannot be returned
  // from here, and an output that looks complete must not hide it, so it ends the program.
  if (!closed && failure.empty()) close();
  abandon();
}

void ParallelCramWriter::abandon() {
  if (index) index->abandon();
  index.reset();
  // A failed output gets no end-of-file container, so that no reader takes it for complete.
  if (handle) {
    handle->abandon();
    handle.reset();
  }
}

void ParallelCramWriter::open(BamHeader* header) {
  if (!failure.empty()) throw std::runtime_error(failure);
  if (!reference) throw std::invalid_argument("CramWriter: cram output requires reference");
  if (!header) throw std::invalid_argument("CramWriter: cram output requires a header: " + runoutputs::finalName(path));
  try {
    runoutputs::track(path);
    runoutputs::track(path + ".crai");
    std::unique_ptr<CRAMImpl> h(new CRAMImpl(path));
    h->open("w");
    h->setReference(reference);
    h->setOptions(options);
    h->setHeader(header);
    errno = 0;
    if (h->writeHeader() < 0) {
      const std::string cause = systemError(errno);
      // Closing would fail on the same stream and report it once more.
      h->abandon();
      throw std::runtime_error("Failed to write to " + runoutputs::finalName(path) + ", " + cause);
    }
    h->setHeader(nullptr);
    handle = std::move(h);
    // No index can serve a stream, and none may appear beside one.
    if (runoutputs::indexable(path)) index.reset(new CramIndexHelper(path, header->nTargets));
  } catch (const std::exception& e) {
    failure = e.what();
    throw;
  }
}

void ParallelCramWriter::addPartFile(const Result& result) {
  const std::string& part = result.path;
  if (!handle) throw std::runtime_error("Failed to write to " + runoutputs::finalName(path) + ", output not open");
  FilePtr in(std::fopen(part.c_str(), "r"));
  if (!in)
    throw std::invalid_argument("CramWriter: cannot open file " + runoutputs::finalName(part) + ", " +
                                systemError(errno));
  CramData* data = dynamic_cast<CramData*>(result.data.get());
  if (data) readsGivenReferenceBases += data->readsGivenReferenceBases;
  if (data && !data->containers.empty()) {
    size_t k = 0;  // the first slice of the container in the part's entries
    for (cram_container* c : data->containers) {
      // Containers lie back to back in the part, so without entries reading on is right.
      const int64_t offset = k < data->entries.size() ? data->entries[k].containerOffset : -1;
      errno = 0;
      if (handle->writeContainer(c, offset, in.get(), index.get()) < 0) {
        throw std::runtime_error("CramWriter: failed to merge tmp file " + runoutputs::finalName(part) + " into " +
                                 runoutputs::finalName(path) + ", " + systemError(errno));
      }
      k += static_cast<size_t>(CramLib::containerSliceCount(c));
    }
  }
  in.reset();
  std::remove(part.c_str());
}

void ParallelCramWriter::close() {
  if (closed) return;
  closed = true;
  try {
    if (!failure.empty()) throw std::runtime_error(failure);
    // The file is complete (end-of-file container, stream closed) before its index is made.
    int version = 0;
    if (handle) {
      version = CramLib::version(handle->fd);
      handle->close();
      handle.reset();
    }
    if (index) {
      index->close();
      index.reset();
    }
    if (readsGivenReferenceBases > 0) {
      fprintf(stderr,
              "Warning: %lld mapped reads stored without bases (SEQ *) were written to %s with the reference's bases, "
              "as CRAM %d.%d has no mark for a read without bases; to keep them without bases, write CRAM 3.0 "
              "(--cram_options version=3.0)\n",
              static_cast<long long>(readsGivenReferenceBases), runoutputs::finalName(path).c_str(), version >> 8,
              version & 0xff);
    }
  } catch (const std::exception& e) {
    if (failure.empty()) failure = e.what();
    abandon();
    throw;
  }
}
