#include "readdata/parallelreadwriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/runoutputs.h"
#include "driver/threadcoop.h"
#include "readdata/bamimpl.h"
#include "readdata/bamindex.h"
#include "readdata/cramwriter.h"
#include "readdata/readwriter.h"

namespace {

constexpr size_t kCopyPiece = 16384;
constexpr int32_t kWriteBufferSize = 262144;
// Bounds the memory in flight (1 MiB): enough for the copy of one part to overlap the reading
// of the next, since the parts are copied block by block without recompression.
constexpr int kWriteBuffers = 4;

std::string systemError(int err) { return std::strerror(err ? err : EIO); }

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A queue of pointers between two threads. A null push closes it; a closed queue still hands
// out what it holds, then null.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(uint32_t capacity) : capacity(capacity) {}

  bool push(T* item) {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) return false;
    if (!item) {
      closed = true;
      notEmpty.notify_all();
      return true;
    }
    notFull.wait(lock, [this] { return items.size() < capacity; });
    items.push_back(item);
    notEmpty.notify_one();
    return true;
  }

  T* pop() {
    std::unique_lock<std::mutex> lock(mutex);
    notEmpty.wait(lock, [this] { return !items.empty() || closed; });
    if (items.empty()) return nullptr;
    T* item = items.front();
    items.pop_front();
    notFull.notify_one();
    return item;
  }

 private:
  std::mutex mutex;
  std::condition_variable notFull;
  std::condition_variable notEmpty;
  uint32_t capacity;
  bool closed = false;
  std::deque<T*> items;
};

}  // namespace

// Writes filled buffers to the output on a thread of its own, in the order they were handed
// over. The thread never raises: a short write is kept in the buffer and reported by whoever
// takes that buffer next, or by finish.
class AsyncWriteHelper {
 public:
  struct Buffer {
    std::unique_ptr<char[]> data{new char[kWriteBufferSize]};
    int32_t capacity = kWriteBufferSize;
    int32_t length = 0;
    int32_t written = 0;  // equal to length unless the write failed
    int error = 0;        // errno of a failed write, taken on the writer thread
  };

  AsyncWriteHelper(FILE* output, const std::string& path)
      : output(output), path(path), freeBuffers(2147483647), fullBuffers(2147483647) {
    // The buffers, not the queues, bound the memory.
    for (int i = 0; i < kWriteBuffers; ++i) {
      buffers.emplace_back(new Buffer());
      freeBuffers.push(buffers.back().get());
    }
    pool.spawn([this] { run(); });
  }

  // Stops the thread if finish did not; nothing is reported.
  ~AsyncWriteHelper() {
    if (!joined) {
      fullBuffers.push(nullptr);
      pool.joinAll();
    }
  }

  // A buffer to fill, waiting while all are in flight.
  Buffer* take() {
    Buffer* b = freeBuffers.pop();
    if (!b) throw std::runtime_error("Failed to write to file " + path + ", writer stopped");
    if (b->written != b->length) {
      int err = b->error;
      b->written = b->length = 0;  // reported once
      freeBuffers.push(b);
      throw std::runtime_error("Failed to write to file " + path + ", " + systemError(err));
    }
    return b;
  }

  void submit(Buffer* b) { fullBuffers.push(b); }

  // Writes what is queued, stops the thread and reports any buffer whose write failed. Every
  // buffer comes back before the check, so a failure among the last ones is not lost.
  void finish() {
    fullBuffers.push(nullptr);
    pool.joinAll();
    joined = true;
    freeBuffers.push(nullptr);
    for (const auto& b : buffers) {
      if (b->written != b->length) {
        throw std::runtime_error("Failed to write to file " + path + ", " + systemError(b->error));
      }
    }
  }

 private:
  void run() {
    while (Buffer* b = fullBuffers.pop()) {
      errno = 0;
      size_t n = std::fwrite(b->data.get(), 1, static_cast<size_t>(b->length), output);
      b->written = static_cast<int32_t>(n);
      b->error = n == static_cast<size_t>(b->length) ? 0 : errno;
      freeBuffers.push(b);  // refused once closed; the buffer stays owned by `buffers`
    }
  }

  FILE* output;
  std::string path;
  std::vector<std::unique_ptr<Buffer>> buffers;
  BoundedQueue<Buffer> freeBuffers;
  BoundedQueue<Buffer> fullBuffers;
  thread_coop pool;  // holds the one writer thread
  bool joined = false;
};

ParallelReadWriterBase::Result::Result() = default;
ParallelReadWriterBase::Result::~Result() = default;

ParallelReadWriterBase::ParallelReadWriterBase(const std::string& path, const Options& options)
    : path(path), options(options) {
  auto it = this->options.find("bam_compression");
  if (it != this->options.end()) level = ReadWriterBase::compressionLevel("ReadWriter", it->second.c_str());
}

ParallelReadWriterBase::~ParallelReadWriterBase() = default;

void ParallelReadWriterBase::addPart(Result* result) {
  std::unique_ptr<Result> owned(result);
  if (!owned) return;
  // After a failure the output cannot be completed; later parts are refused with the same cause.
  if (!failure.empty()) throw std::runtime_error(failure);
  try {
    addPartFile(*owned);
  } catch (const std::exception& e) {
    failure = e.what();
    throw;
  }
}

std::unique_ptr<ParallelReadWriterBase> ParallelReadWriterBase::create(const std::string& path,
                                                                       FastaReader* reference,
                                                                       const Options& options,
                                                                       const std::string& format) {
  if (format == "bam") return std::unique_ptr<ParallelReadWriterBase>(new ParallelBamWriter(path, options));
  return std::unique_ptr<ParallelReadWriterBase>(new ParallelCramWriter(path, reference, options));
}

ParallelBamWriter::ParallelBamWriter(const std::string& path, const Options& options)
    : ParallelReadWriterBase(path, options) {}

ParallelBamWriter::~ParallelBamWriter() {
  // A failure that was raised already has reached the caller; a new one cannot be returned
  // from here, and an output that looks complete must not hide it, so it ends the program.
  if (!closed && failure.empty()) close();
  abandon();
}

void ParallelBamWriter::abandon() {
  writer.reset();
  if (output) {
    std::fclose(output);
    output = nullptr;
  }
  indexBuilder.reset();
  if (index) index->saveOnDestroy = 0;
  index.reset();
}

void ParallelBamWriter::open(BamHeader* header) {
  if (!failure.empty()) throw std::runtime_error(failure);
  try {
    openOutput(header);
  } catch (const std::exception& e) {
    failure = e.what();
    throw;
  }
}

void ParallelBamWriter::openOutput(BamHeader* header) {
  const std::string headerPart = runoutputs::partPath(path, -1);
  std::string indexName = path + ".bai";
  auto it = options.find("output_index_file");
  if (it != options.end()) indexName = it->second;
  runoutputs::track(path);
  runoutputs::track(indexName);

  std::unique_ptr<BAMImpl> handle;
  openBamOutput(headerPart, header, true, level, handle, indexName, index, indexBuilder, true);
  const int eofSize = handle->eofMarkerSize();
  handle->close();
  handle.reset();

  FilePtr in(std::fopen(headerPart.c_str(), "r"));
  if (!in)
    throw std::invalid_argument("cannot open file " + runoutputs::finalName(headerPart) + ", " + systemError(errno));
  if (std::fseek(in.get(), -eofSize, SEEK_END) != 0) {
    throw std::runtime_error("corrupt file " + runoutputs::finalName(headerPart));
  }
  const off_t headerLength = ftello(in.get());
  if (headerLength < 0 || std::fread(eofBlock, 1, sizeof eofBlock, in.get()) != sizeof eofBlock ||
      std::fseek(in.get(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("Failed to read file " + runoutputs::finalName(headerPart) + ", " + systemError(errno));
  }

  FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "w");
  if (!out) throw std::invalid_argument("cannot open file " + runoutputs::finalName(path) + ", " + systemError(errno));
  output = out;
  outputLength = headerLength;

  char piece[kCopyPiece];
  for (off_t left = headerLength; left > 0;) {
    size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(kCopyPiece)));
    size_t got = std::fread(piece, 1, want, in.get());
    if (got == 0) {
      throw std::runtime_error(
          "Failed to read file " + runoutputs::finalName(headerPart) + ", " +
          (std::ferror(in.get()) ? systemError(errno) : std::string("file is shorter than expected")));
    }
    if (std::fwrite(piece, 1, got, output) != got) {
      throw std::runtime_error("Failed to write to file " + runoutputs::finalName(path) + ", " + systemError(errno));
    }
    left -= static_cast<off_t>(got);
  }
  in.reset();
  std::remove(headerPart.c_str());
  writer.reset(new AsyncWriteHelper(output, runoutputs::finalName(path)));
}

void ParallelBamWriter::addPartFile(const Result& result) {
  const std::string& part = result.path;
  if (!writer) throw std::runtime_error("Failed to write to file " + runoutputs::finalName(path) + ", output not open");
  BamIndexData* data = dynamic_cast<BamIndexData*>(result.data.get());
  // A part holds no header, so its offsets move by where the part lands in the output.
  if (indexBuilder) addIndexData(indexBuilder.get(), data, static_cast<uint64_t>(outputLength) * 65536);

  FilePtr in(std::fopen(part.c_str(), "r"));
  if (!in) throw std::invalid_argument("cannot open file " + runoutputs::finalName(part) + ", " + systemError(errno));
  struct stat st;
  if (fstat(fileno(in.get()), &st) != 0) {
    throw std::runtime_error("cannot get stat for file " + runoutputs::finalName(part) + ", " + systemError(errno));
  }
  if (st.st_size < static_cast<off_t>(sizeof eofBlock))
    throw std::runtime_error("corrupt file " + runoutputs::finalName(part));
  int64_t remaining = static_cast<int64_t>(st.st_size) - static_cast<int64_t>(sizeof eofBlock);
  outputLength += remaining;
  while (remaining > 0) {
    AsyncWriteHelper::Buffer* b = writer->take();
    size_t want = static_cast<size_t>(std::min<int64_t>(b->capacity, remaining));
    size_t got = std::fread(b->data.get(), 1, want, in.get());
    if (got == 0) {
      std::string why = std::ferror(in.get()) ? systemError(errno) : std::string("file is shorter than its size");
      b->length = b->written = 0;
      writer->submit(b);  // back into circulation as an empty write
      throw std::runtime_error("Failed to read file " + runoutputs::finalName(part) + ", " + why);
    }
    b->length = static_cast<int32_t>(got);
    b->written = 0;
    remaining -= static_cast<int64_t>(got);
    writer->submit(b);
  }
  in.reset();
  std::remove(part.c_str());
}

void ParallelBamWriter::close() {
  if (closed) return;
  closed = true;
  try {
    if (!failure.empty()) throw std::runtime_error(failure);
    if (writer) {
      writer->finish();
      writer.reset();
    }
    if (output) {
      if (indexBuilder) indexBuilder->finish(static_cast<uint64_t>(outputLength) * 65536, false);
      // stdio buffers the last bytes: only the flush and the close tell whether they arrived.
      bool ok = std::fwrite(eofBlock, 1, sizeof eofBlock, output) == sizeof eofBlock;
      ok = std::fflush(output) == 0 && ok;
      int err = errno;
      FILE* f = output;
      output = nullptr;
      if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
      }
      if (!ok)
        throw std::runtime_error("Failed to write to file " + runoutputs::finalName(path) + ", " + systemError(err));
    }
    indexBuilder.reset();  // hands the count of records without coordinates to the index
    if (index) {
      index->saveOnDestroy = 0;
      if (options.count("output_index_file") || runoutputs::indexable(path)) index->save(index->path);
      index.reset();
    }
  } catch (const std::exception& e) {
    if (failure.empty()) failure = e.what();
    abandon();
    throw;
  }
}
