/*
 * Supplies the format-independent part of reading alignment files: it decides by content whether
 * an input is CRAM or is to be read as BAM, attaches the index on request, and gives default
 * behaviour for handles and cursors. In create() a handle is opened before it gets its reference
 * and index, and its header stays unread until getHeader() or an index step needs it. A cursor
 * fills its `record` through its handle, and a null `record` tells the caller that the window has
 * ended.
 */
#include "readdata/bamhandle.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/runoutputs.h"
#include "readdata/bamimpl.h"
#include "readdata/bamindex.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cramlib.h"
#include "readdata/cramimpl.h"
#include "readdata/cramindex.h"
#include "readdata/cramrefcache.h"

std::map<std::string, FetchStateFactory>& fetchStateFactories() {
  // Constructed on the first call, so code that runs before main finds a ready map whatever the
  // order of static initialization.
  static std::map<std::string, FetchStateFactory> factories;
  return factories;
}

namespace {

// The cursor factories are entered here, in the file that defines the registry, so that every
// program that looks the registry up also links the factories.
const bool factoriesRegistered = [] {
  fetchStateFactories()["BAM"] = &BAMImpl::FetchState::create;
  fetchStateFactories()["CRAM"] = &CRAMImpl::FetchState::create;
  return true;
}();

}  // namespace

BAMHandle::BAMHandle(const std::string& path, const std::string& type) : path(path), type(type) {}

BAMHandle::~BAMHandle() {
  // A BAM clone copies the index pointer with ownsIndex false, so the owning handle must outlive
  // the clones that still read through it.
  if (ownsIndex) delete index;
}

void BAMHandle::setReference(FastaReader* reader) { reference = reader; }

bool BAMHandle::setOptions(const std::map<std::string, std::string>&) { return true; }

void BAMHandle::setIndex(BamIndexBase* newIndex) {
  // An index the handle already owns would otherwise be lost.
  if (ownsIndex && index != newIndex) delete index;
  index = newIndex;
  ownsIndex = true;
}

void BAMHandle::setHeader(BamHeader* newHeader) { header = newHeader; }

int64_t BAMHandle::readCount() { return 0; }

bool BAMHandle::hasReadCount() { return false; }

std::unique_ptr<BAMHandle> BAMHandle::create(const char* path, FastaReader* reference, bool loadIndex,
                                             bool checkIndexLater) {
  // There is no index to ask for: the reads of a stream cannot be fetched by region. Told before
  // a byte is read, which a pipe would not give again.
  if (loadIndex) {
    if (const char* kind = runoutputs::streamKind(path)) {
      throw std::invalid_argument("cannot read -i " + std::string(path) + " (" + kind +
                                  "): the run fetches reads by region through an index, which a stream has none of; "
                                  "write the reads to a file and index it with `samtools index FILE`");
    }
  }
  // Whatever is not recognised as CRAM goes to the BAM code, which then reports a file of neither
  // kind.
  if (CramLib::isCram(path)) {
    std::unique_ptr<BAMHandle> handle(new CRAMImpl(path));
    handle->open("r");
    // CRAM records cannot be decoded without the reference they were compressed against.
    if (!reference) {
      throw std::invalid_argument("cram input needs reference: " + std::string(path) +
                                  " is CRAM, whose reads are stored against the reference they were aligned to; "
                                  "pass that FASTA file with -r");
    }
    handle->setReference(reference);
    if (loadIndex) {
      handle->setIndex(new CramIndex(path, nullptr, "0"));
      if (!checkIndexLater) handle->requireIndexCovers();
    }
    return handle;
  }
  std::unique_ptr<BAMHandle> handle(new BAMImpl(path));
  handle->open("r");
  if (loadIndex) {
    // Held here until setIndex takes it, so a failed load frees the index as well as the handle.
    std::unique_ptr<BamIndex> index(new BamIndex(path, "0"));
    try {
      bam_index_build(index.get(), path);
    } catch (const std::invalid_argument&) {
      // A BAM sorted by name cannot be indexed at all: say so rather than ask for an index.
      const BamHeader* header = handle->getHeader();
      const std::string text = header && header->text ? std::string(header->text, header->textLen) : "";
      if (text.rfind("@HD", 0) == 0) {
        const std::string hd = text.substr(0, text.find('\n'));
        const size_t so = hd.find("\tSO:");
        if (so != std::string::npos) {
          // For "@HD\tVN:1.6\tSO:queryname" the tab before SO is at 10 and the value starts at 14.
          // No later tab exists, so the count becomes huge and substr cuts it at the end of the
          // line, giving "queryname".
          const std::string order = hd.substr(so + 4, hd.find('\t', so + 4) - (so + 4));
          if (order != "coordinate")
            throw std::invalid_argument(std::string(path) + " is not coordinate-sorted (its header says SO:" + order +
                                        "): sort it with `samtools sort` and index it with `samtools index`");
        }
      }
      // With no SO field, or with SO:coordinate, the sort order does not explain the failure, so
      // the index error goes on unchanged.
      throw;
    }
    index->print(stderr);
    handle->setIndex(index.release());
    if (!checkIndexLater) handle->requireIndexCovers();
  }
  return handle;
}

void BAMHandle::releaseReference(FastaReader* reference) {
  if (reference) CramRef::remove(reference);
}

BamHeader* BAMHandle::getHeader() {
  // For BAM this rewinds the file and leaves it just past the header, so a first call in the
  // middle of reading loses the position.
  if (!header) readHeader();
  return header;
}

bool BAMHandle::isValidRecord(const BamRecord* r) const {
  if (r->tid < -1 || r->mtid < -1) return false;
  if (header && (r->tid >= header->nTargets || r->mtid >= header->nTargets)) return false;
  // Keeps the search below inside the record's data and the index of the last name byte from going
  // negative.
  if (r->dataLen < r->qnameLen || r->qnameLen == 0) return false;
  const void* nul = std::memchr(r->data, 0, r->qnameLen);
  // The first NUL must be the last name byte: with qnameLen 5, "read\0" passes, while "re\0d\0"
  // has its first NUL at 2 and fails.
  return nul == r->data + r->qnameLen - 1;
}

// In a destructor this resolves to the release() of this class, not to an override.
BAMHandle::FetchState::~FetchState() { release(); }

void BAMHandle::FetchState::fetch(int32_t, int32_t, int32_t, int32_t) {}

bool BAMHandle::FetchState::next() { return false; }

bool BAMHandle::FetchState::readNext() { return readOrdered(); }

namespace {

// A record's place as a message names it: 1-based, or none.
std::string sortPlace(const BamHeader* h, int32_t tid, int32_t pos) {
  if (tid < 0) return "without coordinates";
  std::string name = h && tid < h->nTargets ? h->targetName[tid] : "reference #" + std::to_string(tid);
  // Widened first so that the largest position does not overflow; position -1 prints as 0.
  return "at " + name + ":" + std::to_string(int64_t(pos) + 1);
}

}  // namespace

void BAMHandle::FetchState::refuseOrder(SortKey last) const {
  const BamRecord* r = record;
  const BamHeader* h = handle->header;
  // Undoes sortKey: reference 2 at position 99 is stored as 2 above 0x80000063, and flipping the
  // top bit of the low half gives 99 back.
  const uint32_t lastTid = static_cast<uint32_t>(last >> 32);
  const int32_t lastPos = static_cast<int32_t>(static_cast<uint32_t>(last) ^ 0x80000000u);
  throw std::runtime_error("Failed to read from " + handle->path + ": read " + bam_qname(r) + " " +
                           sortPlace(h, r->tid, r->pos) + " comes after a read " +
                           sortPlace(h, lastTid == 0xffffffffu ? -1 : static_cast<int32_t>(lastTid), lastPos) +
                           ": the file is not sorted by coordinate or is damaged (a sorted copy is made by "
                           "samtools sort)");
}

void BAMHandle::FetchState::advance() {
  if (!handle) return;
  // A failed read can leave the record that ended the window in `record`, so release() is what
  // makes it null.
  if (tid < 0) {
    if (!readNext()) release();
  } else {
    if (!next()) release();
  }
}

void BAMHandle::FetchState::release() {
  bam_record_free(record);
  record = nullptr;
}
