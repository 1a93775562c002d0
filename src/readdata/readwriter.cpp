#include "readdata/readwriter.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/bamimpl.h"
#include "readdata/bamindex.h"
#include "readdata/bamrecord.h"
#include "readdata/bgzfhandle.h"
#include "readdata/cramwriter.h"

namespace {

// Entries queued before they are given to the builder in one batch.
constexpr size_t kIndexBatch = 1024;
// Bytes a record takes in the stream besides its variable data: block size and fixed fields.
constexpr size_t kRecordFixedBytes = 36;
constexpr int kBamEofSize = 28;

// Closes a handle on an error path, where its own close failing again must not end the program.
void discardHandle(std::unique_ptr<BAMImpl>& handle) {
  if (!handle) return;
  try {
    handle->close();
  } catch (const std::exception&) {
  }
  handle.reset();
}

}  // namespace

WriterDataImpl::~WriterDataImpl() = default;

BamIndexData::BamIndexData() = default;
BamIndexData::~BamIndexData() = default;

ReadWriterBase::ReadWriterBase(const std::string& path, const Options& options)
    : path(path), options(options) {
  auto it = this->options.find("bam_compression");
  if (it != this->options.end()) level = compressionLevel("ReadWriter", it->second.c_str());
}

int32_t ReadWriterBase::compressionLevel(const std::string& owner, const char* text) {
  return strictparse::option_integer<int32_t>(owner, "bam_compression", text, 0, 9);
}

ReadWriterBase::~ReadWriterBase() = default;

void ReadWriterBase::open(int /*part*/, BamHeader* /*header*/, bool /*writeHeader*/, bool indexed) {
  this->indexed = indexed;
}

std::unique_ptr<ReadWriterBase> ReadWriterBase::create(const std::string& path, FastaReader* reference,
                                                       const Options& options, const std::string& format) {
  if (format == "bam") return std::unique_ptr<ReadWriterBase>(new BamWriter(path, options));
  return std::unique_ptr<ReadWriterBase>(new CramWriter(path, reference, options));
}

void openBamOutput(const std::string& fileName, BamHeader* header, bool writeHeader, int level,
                   std::unique_ptr<BAMImpl>& handle, const std::string& indexName,
                   std::unique_ptr<BamIndex>& index, std::unique_ptr<BamIndexHelper>& indexBuilder,
                   bool indexed) {
  std::unique_ptr<BAMImpl> h(new BAMImpl(fileName));
  const std::string mode = level < 0 ? std::string("w") : "w" + std::to_string(level);
  h->open(mode.c_str());
  std::unique_ptr<BamIndex> newIndex;
  std::unique_ptr<BamIndexHelper> newBuilder;
  if (header && writeHeader) {
    // The header is lent: the handle would free it when destroyed.
    h->setHeader(header);
    try {
      h->writeHeader();
    } catch (...) {
      h->setHeader(nullptr);
      discardHandle(h);
      throw;
    }
    h->setHeader(nullptr);
    if (indexed) {
      newIndex.reset(new BamIndex(indexName, "0", header->nTargets));
      newBuilder.reset(new BamIndexHelper(newIndex.get(), static_cast<uint64_t>(h->tell())));
    }
  }
  handle = std::move(h);
  index = std::move(newIndex);
  indexBuilder = std::move(newBuilder);
}

void addIndexData(BamIndexHelper* target, BamIndexData* data, uint64_t baseOffset) {
  if (!data) return;
  if (data->builder) {
    target->merge_one(data->builder.get(), data->builder->tidBase, baseOffset);
    return;
  }
  for (const BamIndexEntry& e : data->entries) {
    target->add(e.tid, static_cast<uint32_t>(e.beg), static_cast<uint32_t>(e.end), e.flag,
                static_cast<uint64_t>(e.voffset) + baseOffset, nullptr);
  }
}

BamWriter::BamWriter(const std::string& path, const Options& options) : ReadWriterBase(path, options) {}

BamWriter::~BamWriter() { abandon(); }

void BamWriter::abandon() {
  discardHandle(handle);
  indexBuilder.reset();
  // An index of a file that was never completed is not written.
  if (index) index->saveOnDestroy = 0;
  index.reset();
  pending.entries.clear();
  pending.builder.reset();
  blocks.clear();
  pool = nullptr;
}

void BamWriter::writeFailure() {
  const char* why = handle && handle->stream ? handle->stream->errorString() : "file not open";
  throw std::runtime_error("Failed to write to " + runoutputs::finalName(partName) + ": " + why);
}

void BamWriter::open(int part, BamHeader* header, bool writeHeader, bool indexed) {
  // A file left open by a failed shard is dropped, not completed.
  if (handle || index) abandon();
  ReadWriterBase::open(part, header, writeHeader, indexed);
  this->header = header;
  this->writeHeader = writeHeader;
  partName = part < 0 ? path : runoutputs::partPath(path, part);
  std::string indexName = partName + ".bai";
  if (part < 0 && indexed) {
    auto it = options.find("output_index_file");
    if (it != options.end()) indexName = it->second;
  }
  if (part < 0) {
    runoutputs::track(partName);
    if (indexed) runoutputs::track(indexName);
  }
  if (writeHeader && !header) {
    throw std::invalid_argument("Failed to open " + runoutputs::finalName(partName) + ": no header to write");
  }
  pending.entries.clear();
  pending.builder.reset();
  blocks.clear();
  pool = nullptr;
  openBamOutput(partName, header, writeHeader, level, handle, indexName, index, indexBuilder, indexed);
}

void BamWriter::setThreadPool(thread_coop* newPool) {
  if (!handle || !handle->stream) return;  // nothing open to compress
  if (pool) detachPool();
  if (!newPool) return;
  handle->setThreadPool(newPool, &BamWriter::blockCallback, this);
  pool = newPool;
}

void BamWriter::blockCallback(void* arg, int64_t blockNumber, int64_t fileOffset) {
  static_cast<BamWriter*>(arg)->resolveBlock(blockNumber, fileOffset);
}

int BamWriter::write(const BamRecord* record) {
  if (!handle || !handle->stream) writeFailure();
  if (indexed) {
    // The record writer moves a record that does not fit into the current block to a fresh
    // one. Doing that here first makes the position taken below the record's true start; a
    // position taken before the move would lie at the end of the previous block, and no later
    // record tells reliably where the record went (one larger than a block spans several).
    if (record->dataLen >= 0 &&
        handle->stream->flushTry(static_cast<size_t>(record->dataLen) + kRecordFixedBytes) < 0) {
      writeFailure();
    }
    addIndexEntry(record);
  }
  int rc = handle->writeRecord(record);
  // Outside the stream's callback, so that an index error cannot leave a block half-accounted.
  if (pending.entries.size() >= kIndexBatch) flushIndexEntries(-1);
  return rc;
}

void BamWriter::addIndexEntry(const BamRecord* r) {
  BamIndexEntry e;
  e.tid = r->tid;
  // A read placed on its contig without a position is filed at the contig's first base, as
  // samtools files it; every other record by the stretch a region read finds it in.
  e.beg = std::max(r->pos, 0);
  e.end = static_cast<int32_t>(std::max<int64_t>(bam_index_end(r), int64_t(e.beg) + 1));
  e.flag = r->flag;
  if (!pool) {
    e.voffset = handle->tell();
    pending.entries.push_back(e);
    return;
  }
  e.voffset = handle->stream->provisionalOffset();
  const int64_t block = (-e.voffset) >> 16;
  // The current block has the highest number of those in flight.
  auto it = blocks.end();
  if (!blocks.empty() && blocks.rbegin()->first == block) {
    it = std::prev(blocks.end());
  } else {
    it = blocks.emplace_hint(blocks.end(), block, std::deque<BamIndexEntry>());
  }
  it->second.push_back(e);
}

void BamWriter::resolveBlock(int64_t blockNumber, int64_t fileOffset) {
  if (!indexed || blocks.empty()) return;
  auto it = blocks.find(blockNumber);
  if (it == blocks.end()) return;
  for (BamIndexEntry e : it->second) {
    e.voffset = fileOffset * 65536 + ((-e.voffset) & 0xffff);
    pending.entries.push_back(e);
  }
  blocks.erase(it);
}

void BamWriter::flushIndexEntries(int64_t endOffset) {
  if (!indexed) return;
  if (!pending.entries.empty()) {
    BamIndexHelper* builder = indexBuilder.get();
    if (!builder) {
      if (!pending.builder) {
        const BamIndexEntry& first = pending.entries.front();
        pending.builder.reset(new BamIndexHelper(first.tid, std::max(first.beg, 0) & ~0x3fff));
      }
      builder = pending.builder.get();
    }
    for (const BamIndexEntry& e : pending.entries) {
      builder->add(e.tid, static_cast<uint32_t>(e.beg), static_cast<uint32_t>(e.end), e.flag,
                   static_cast<uint64_t>(e.voffset), nullptr);
    }
    pending.entries.clear();
  }
  if (endOffset < 0) return;
  handle->flush();
  // A part's data stay open: its last reference is completed once merged into the whole file.
  if (!indexBuilder && pending.builder) pending.builder->finish(static_cast<uint64_t>(handle->tell()), true);
}

void BamWriter::detachPool() {
  if (handle->stream->setThreadPool(nullptr, nullptr, nullptr) < 0) writeFailure();
  pool = nullptr;
  // Every block handed to the pool has been written; what is left is the block still being
  // filled, which starts at the current end of the file.
  if (!blocks.empty()) resolveBlock(blocks.begin()->first, handle->tell() >> 16);
}

void BamWriter::finishIndex() {
  if (pool) detachPool();
  flushIndexEntries(handle->tell());
}

void BamWriter::close() {
  if (!handle) return;
  int64_t end;
  try {
    finishIndex();
    end = handle->tell();
    handle->close();
    handle.reset();
  } catch (...) {
    abandon();
    throw;
  }
  if (!indexed) return;
  if (writeHeader) {
    if (!indexBuilder) return;
    try {
      addIndexData(indexBuilder.get(), &pending, 0);
      pending.entries.clear();
      pending.builder.reset();
      // The index ends just past the end-of-file block.
      indexBuilder->finish(static_cast<uint64_t>((end & ~int64_t(0xffff)) + int64_t(kBamEofSize) * 65536), false);
      indexBuilder.reset();  // hands the count of records without coordinates to the index
      index->saveOnDestroy = 0;
      index->save(index->path);
      index.reset();
    } catch (...) {
      abandon();
      throw;
    }
    return;
  }
  std::unique_ptr<BamIndexData> part(new BamIndexData());
  part->entries.swap(pending.entries);
  part->builder = std::move(pending.builder);
  data = std::move(part);
}
